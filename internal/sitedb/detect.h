#pragma once
// Which databases a site uses: the engine and database names named by its application's
// environment or by the configuration file of a known web application in its document root
// (WordPress, Laravel-style .env, Piwigo, Nextcloud, MediaWiki, phpBB-style config.php,
// Magento, Drupal, Rails, Joomla). The files are the account's: they are read through a
// reader the caller gives, which opens them as the owner does, beneath the account's root,
// and only their first 64 KiB. The patterns are RE2, linear in the length of the text.
//
//   auto read = sitedb::treeReader(tree, "www/shop.example");
//   sitedb::siteDBScope scope = sitedb::detectSiteDB(site, read);
//   if (scope.MySQL && scope.matches("bob_shop")) ...

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/site.h"

namespace panel::files {
class Tree;
}

namespace panel::sitedb {

struct siteDBScope {
  bool MySQL = false;
  bool PG = false;
  std::set<std::string> Names;
  std::string Source;  // "app environment", a file's path relative to the document root, or ""

  // Every database without names; else one equal to a name, ending in "_" and a name, or
  // holding a name.
  bool matches(std::string_view db) const;
  bool hasEngine() const { return MySQL || PG; }
};

// The first 64 KiB of the file at a path relative to the document root, or nothing when it
// cannot be opened as a regular file or gives no bytes.
using ReadCap = std::function<std::optional<std::string>(const std::string& rel)>;
inline constexpr size_t kReadCap = 65536;

// A reader of the files below rootRel (the document root relative to the tree's root), with
// one read of at most 64 KiB each.
ReadCap treeReader(const files::Tree& tree, std::string rootRel);

// What the site's environment and files say.
siteDBScope detectSiteDB(const model::Site& site, const ReadCap& read);

// The steps, for tests.
void detectFromEnvVars(const std::vector<model::AppEnvVar>& vars, siteDBScope& s);
bool detectInDir(const ReadCap& read, const std::string& dir, siteDBScope& s);
// An engine word ("mysqli", "postgres", ...) set on the scope; others are ignored.
void engineWord(std::string_view word, siteDBScope& s);

void parseWPConfig(std::string_view text, siteDBScope& s);
void parseDotEnv(std::string_view text, siteDBScope& s);
void parsePiwigo(std::string_view text, siteDBScope& s);
void parseNextcloud(std::string_view text, siteDBScope& s);
void parseMediaWiki(std::string_view text, siteDBScope& s);
void parseGenericPHP(std::string_view text, siteDBScope& s);
void parseMagento(std::string_view text, siteDBScope& s);
void parseDrupal(std::string_view text, siteDBScope& s);
void parseRailsYML(std::string_view text, siteDBScope& s);
void parseJoomla(std::string_view text, siteDBScope& s);

}  // namespace panel::sitedb
