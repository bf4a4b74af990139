/*
 * Works out a site's database engines and names by running RE2 patterns over configuration text.
 * For a proxied application the environment is tried first, then a fixed list of files in a fixed
 * list of directories, until something names a known engine. All steps add to one siteDBScope and
 * none takes anything back, so names found before the engine stay in the result. Files are reached
 * only through the ReadCap given by the caller.
 */
#include "internal/sitedb/detect.h"

#include <re2/re2.h>
#include <unistd.h>

#include <cctype>

#include "internal/base/strings.h"
#include "internal/files/files.h"

namespace panel::sitedb {
namespace {

// The first group of the pattern's first match, or nothing.
std::optional<std::string> group1(std::string_view text, const RE2& re) {
  std::string g;
  if (!RE2::PartialMatch(text, re, &g)) return std::nullopt;
  return g;
}

// A blank name must not get in: every database name contains the empty string, so matches would
// accept them all.
void addName(std::string_view name, siteDBScope& s) {
  if (!base::TrimSpace(name).empty()) s.Names.emplace(name);
}

void engineOf(std::string_view text, const RE2& re, siteDBScope& s) {
  if (auto w = group1(text, re)) engineWord(*w, s);
}

void nameOf(std::string_view text, const RE2& re, siteDBScope& s) {
  if (auto n = group1(text, re)) addName(*n, s);
}

const RE2& urlPattern() {
  static const RE2 re(R"(^(\w+)://[^/\s]*/([^\s?]+))");
  return re;
}

struct knownFile {
  const char* rel;
  void (*parse)(std::string_view, siteDBScope&);
};

// Order decides: detectInDir stops at the first file that yields an engine, so an earlier entry
// wins over a later one in the same directory.
const knownFile kKnownFiles[] = {
    {"wp-config.php", parseWPConfig},
    {".env", parseDotEnv},
    {"local/config/database.inc.php", parsePiwigo},
    {"config/config.php", parseNextcloud},
    {"LocalSettings.php", parseMediaWiki},
    {"config.php", parseGenericPHP},
    {"app/etc/env.php", parseMagento},
    {"sites/default/settings.php", parseDrupal},
    {"config/database.yml", parseRailsYML},
    {"configuration.php", parseJoomla},
};

}  // namespace

bool siteDBScope::matches(std::string_view db) const {
  // No names means nothing to narrow by, so every database counts as a match.
  if (Names.empty()) return true;
  for (const std::string& n : Names) {
    if (db == n) return true;
    if (db.size() > n.size() && db.ends_with(n) && db[db.size() - n.size() - 1] == '_') return true;
    if (db.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// Flags are only ever set, so a scope can end up with both engines. A word such as "sqlite" sets
// neither, and the search goes on.
void engineWord(std::string_view word, siteDBScope& s) {
  std::string w = base::ToLower(word);
  if (w == "mysql" || w == "mysqli" || w == "mysql2" || w == "mariadb") s.MySQL = true;
  if (w == "pg" || w == "pgsql" || w == "postgres" || w == "postgresql") s.PG = true;
}

void detectFromEnvVars(const std::vector<model::AppEnvVar>& vars, siteDBScope& s) {
  for (const model::AppEnvVar& v : vars) {
    std::string key = v.Key;
    // Keys match in any letter case. The cast to unsigned char is needed because toupper is
    // undefined for negative values.
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (key == "DB_CONNECTION" || key == "DB_DRIVER" || key == "DB_ENGINE") {
      engineWord(v.Value, s);
    } else if (key == "DB_NAME" || key == "DB_DATABASE") {
      addName(v.Value, s);
    } else if (key == "MYSQL_DATABASE") {
      // The variable's own name tells the engine, so the flag is set even when the value is blank
      // and gives no name.
      s.MySQL = true;
      addName(v.Value, s);
    } else if (key == "POSTGRES_DB") {
      s.PG = true;
      addName(v.Value, s);
    } else if (key == "DATABASE_URL" || key == "DB_URL") {
      std::string scheme, path;
      if (RE2::PartialMatch(v.Value, urlPattern(), &scheme, &path)) {
        engineWord(scheme, s);
        addName(path, s);
      }
    }
  }
}

void parseWPConfig(std::string_view text, siteDBScope& s) {
  static const RE2 name(R"(define\(\s*['"]DB_NAME['"]\s*,\s*['"]([^'"]+)['"])");
  // The engine is set before the name is looked for, so the file settles the search even if it
  // holds no DB_NAME.
  s.MySQL = true;
  nameOf(text, name, s);
}

void parseDotEnv(std::string_view text, siteDBScope& s) {
  static const RE2 conn(R"((?m)^\s*DB_CONNECTION\s*=\s*["']?(\w+))");
  static const RE2 url(R"((?m)DATABASE_URL\s*=\s*["']?(\w+)://[^/\s]*/([^\s"'?]+))");
  static const RE2 name(R"((?m)^\s*DB_DATABASE\s*=\s*["']?([^\s"']+))");
  engineOf(text, conn, s);
  std::string scheme, path;
  if (RE2::PartialMatch(text, url, &scheme, &path)) {
    engineWord(scheme, s);
    addName(path, s);
  }
  // Runs whether or not a URL matched, so a file with both can add two names.
  nameOf(text, name, s);
}

void parsePiwigo(std::string_view text, siteDBScope& s) {
  static const RE2 layer(R"(\$conf\[['"]dblayer['"]\]\s*=\s*['"](\w+)['"])");
  static const RE2 name(R"(\$conf\[['"]db_base['"]\]\s*=\s*['"]([^'"]+)['"])");
  // MySQL is assumed only when no layer is found; a layer with an unknown word leaves the engine
  // unset.
  if (auto w = group1(text, layer))
    engineWord(*w, s);
  else
    s.MySQL = true;
  nameOf(text, name, s);
}

void parseNextcloud(std::string_view text, siteDBScope& s) {
  static const RE2 type(R"(['"]dbtype['"]\s*=>\s*['"](\w+)['"])");
  static const RE2 name(R"(['"]dbname['"]\s*=>\s*['"]([^'"]+)['"])");
  engineOf(text, type, s);
  nameOf(text, name, s);
}

void parseMediaWiki(std::string_view text, siteDBScope& s) {
  static const RE2 type(R"(\$wgDBtype\s*=\s*['"](\w+)['"])");
  static const RE2 name(R"(\$wgDBname\s*=\s*['"]([^'"]+)['"])");
  engineOf(text, type, s);
  nameOf(text, name, s);
}

void parseGenericPHP(std::string_view text, siteDBScope& s) {
  static const RE2 dbms(R"(\$dbms\s*=\s*['"](\w+)['"])");
  static const RE2 type(R"(\$dbtype\s*=\s*['"](\w+)['"])");
  static const RE2 name(R"(\$dbname\s*=\s*['"]([^'"]+)['"])");
  if (auto w = group1(text, dbms))
    engineWord(*w, s);
  else
    engineOf(text, type, s);
  nameOf(text, name, s);
}

void parseMagento(std::string_view text, siteDBScope& s) {
  static const RE2 name(R"(['"]dbname['"]\s*=>\s*['"]([^'"]+)['"])");
  s.MySQL = true;
  nameOf(text, name, s);
}

void parseDrupal(std::string_view text, siteDBScope& s) {
  static const RE2 driver(R"(['"]driver['"]\s*=>\s*['"](\w+)['"])");
  static const RE2 name(R"(['"]database['"]\s*=>\s*['"]([^'"]+)['"])");
  engineOf(text, driver, s);
  nameOf(text, name, s);
}

void parseRailsYML(std::string_view text, siteDBScope& s) {
  static const RE2 adapter(R"((?m)adapter:\s*(\w+))");
  static const RE2 name(R"((?m)database:\s*(\S+))");
  engineOf(text, adapter, s);
  if (auto n = group1(text, name)) {
    // The pattern takes the value up to the next blank, quotes included, so 'bob_r' is stripped to
    // bob_r here. The view points into n, which outlives its use.
    std::string_view v = *n;
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    addName(v, s);
  }
}

void parseJoomla(std::string_view text, siteDBScope& s) {
  static const RE2 type(R"(\$dbtype\s*=\s*['"](\w+)['"])");
  static const RE2 name(R"(\$db\s*=\s*['"]([^'"]+)['"])");
  engineOf(text, type, s);
  nameOf(text, name, s);
}

bool detectInDir(const ReadCap& read, const std::string& dir, siteDBScope& s) {
  for (const knownFile& f : kKnownFiles) {
    const std::string rel = dir.empty() ? f.rel : dir + "/" + f.rel;
    std::optional<std::string> text = read(rel);
    if (!text || text->empty()) continue;
    f.parse(*text, s);
    // Without an engine the loop moves on to the next file, but names this one added stay in the
    // scope.
    if (s.hasEngine()) {
      s.Source = rel;
      return true;
    }
  }
  return false;
}

siteDBScope detectSiteDB(const model::Site& site, const ReadCap& read) {
  siteDBScope s;
  // Only a proxied site with a runtime has its environment read; other sites start with the files.
  if (site.Backend.Type == "proxy" && !site.App.Runtime.empty()) {
    detectFromEnvVars(site.App.EnvVars, s);
    if (s.hasEngine()) {
      s.Source = "app environment";
      return s;
    }
  }
  // The document root itself comes first, and the first directory that settles an engine ends the
  // search.
  for (const char* dir : {"", "public", "htdocs", "web", "current"})
    if (detectInDir(read, dir, s)) break;
  return s;
}

// The reader holds the tree by reference, so the tree must outlive it; rootRel is moved in and
// belongs to the reader.
ReadCap treeReader(const files::Tree& tree, std::string rootRel) {
  return
      [&tree, rootRel = std::move(rootRel)](const std::string& rel) -> std::optional<std::string> {
        auto fd = tree.OpenFile(rootRel.empty() ? rel : rootRel + "/" + rel);
        if (!fd) return std::nullopt;
        std::string buf(kReadCap, '\0');
        // One read only, so a short read gives just the bytes that came.
        ssize_t n = ::read(fd->get(), buf.data(), buf.size());
        // An empty file and a failed read both count as nothing, and the caller tries the next
        // file.
        if (n <= 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
      };
}

}  // namespace panel::sitedb
