#pragma once
// The navigation tree: every section of the interface in one constant tree (blocks, groups
// and pages), the lookup the section dispatcher uses, and BuildNav, which turns the tree into
// the sidebar of one user: what the user may not or cannot use is hidden, titles are
// translated, and the blocks and groups that hold the current page are open.
//
//   auto nav = web::BuildNav(translate, isAdmin, hasShell, "mailboxes", installed, perms);
//   web::SetBlockSubtitle(nav, session.User);

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/tmpl/tmpl.h"

namespace panel::web {

// One entry of the static tree.
struct NavSection {
  std::string ID;     // identifier of a block or group; empty for a page
  std::string Key;    // section key of a page (the path after "/app/"); empty otherwise
  std::string Title;  // English title
  std::string Icon;
  bool Block = false;
  bool Accordion = false;
  bool PerUser = false;
  bool AdminOnly = false;
  bool NeedsShell = false;
  std::string Perm;  // "mysql" or "postgres": a permission the user must hold
  std::vector<NavSection> Children;
};

// One node of a user's sidebar.
struct NavNode {
  std::string Key;
  std::string Title;
  std::string Icon;
  bool Link = false;
  bool Active = false;
  bool Open = false;
  std::string ID;
  bool Block = false;
  bool Accordion = false;
  int64_t Count = 0;  // page links below a block or group, at any depth
  std::string Subtitle;
  std::vector<NavNode> Items;
};
tmpl::Value ToValue(const NavNode& n);
tmpl::Value ToValue(const std::vector<NavNode>& nodes);

// The whole tree: dashboard, the account block, the administration block.
const std::vector<NavSection>& navTree();

// The section keys shown only when their web server software is installed.
const std::set<std::string, std::less<>>& webServerSections();

// The entry whose Key is key exactly, searched depth-first in tree order.
std::optional<NavSection> SectionByKey(std::string_view key);

// A catalog lookup: key to text (no substitution arguments here). May be empty.
using Translate = std::function<std::string(std::string_view key)>;
// A name-to-flag map; a missing name counts as false.
using Flags = std::map<std::string, bool, std::less<>>;

// The translated title of an entry: "nav.b.<id>" for blocks, "nav.<key>" for pages,
// "nav.g.<id>" for groups; the English title without a translation function.
std::string navTitle(const Translate& translate, const NavSection& s);

// The sidebar of one user.
std::vector<NavNode> BuildNav(const Translate& translate, bool isAdmin, bool hasShell,
                              std::string_view active, const Flags& installed, const Flags& perms);

// Puts the user name under the account block's title.
void SetBlockSubtitle(std::vector<NavNode>& nav, std::string_view user);

// The sidebars as template data (ToValue of BuildNav), each built once for a set of translations,
// a role, a section set and a current page and then shared by every page that shows it; only the
// account block, which carries the user name, is copied per call. Markup gives the same sidebar
// as markup, rendered once per sidebar but for the account block, as drawing a sidebar of a
// hundred links costs more than the rest of most pages. Safe for concurrent use.
//
//   web::NavCache cache;
//   tmpl::Value nav = cache.Get(catalog, translate, isAdmin, hasShell, "sites", installed, perms,
//                               session.User);
class NavCache {
 public:
  // translations identifies what translate returns (the catalog it reads) and is kept while its
  // sidebars are.
  tmpl::Value Get(std::shared_ptr<const void> translations, const Translate& translate,
                  bool isAdmin, bool hasShell, std::string_view active, const Flags& installed,
                  const Flags& perms, std::string_view user);

  // Turns a list of nodes into markup, each node on its own (the template set's "navnodes"), so
  // that the markup of a list is that of its parts one after the other, and a block's items as
  // the markup in its "ItemsHTML" when it has one. It must give the same markup for the same
  // nodes while translations lives.
  using RenderNodes = std::function<base::Result<std::string>(const tmpl::Value& nodes)>;
  // The markup of what Get answers, as trusted HTML; fails as render does.
  base::Result<tmpl::Value> Markup(std::shared_ptr<const void> translations,
                                   const Translate& translate, bool isAdmin, bool hasShell,
                                   std::string_view active, const Flags& installed,
                                   const Flags& perms, std::string_view user,
                                   const RenderNodes& render);

 private:
  struct Built {
    std::shared_ptr<const void> translations;
    tmpl::List nodes;
    size_t account = SIZE_MAX;  // the account block's index in nodes; SIZE_MAX: none
    std::mutex mu;              // guards the markup
    bool rendered = false;
    // The markup of the nodes before and after the account block, and of its items.
    std::string before, after, accountItems;
    // The whole markup for the users who opened these pages last, so that a user's next page
    // draws and copies nothing of the sidebar.
    std::map<std::string, tmpl::Value, std::less<>> byUser;
  };
  // The users whose markup a sidebar keeps: an administrator or two, and an account user
  // going from page to page; more start the list again.
  static constexpr size_t kUsersKept = 4;
  // More sidebars than a host's languages, roles and pages make mean something keys them
  // wrongly; the cache then starts again rather than grow.
  static constexpr size_t kMaxEntries = 4096;

  std::shared_ptr<Built> entry(std::shared_ptr<const void> translations, const Translate& translate,
                               bool isAdmin, bool hasShell, std::string_view active,
                               const Flags& installed, const Flags& perms);
  // The account block of b with the user name under its title.
  static tmpl::Value accountBlock(const Built& b, std::string_view user);

  std::mutex mu;
  std::map<std::string, std::shared_ptr<Built>, std::less<>> built;
};

}  // namespace panel::web
