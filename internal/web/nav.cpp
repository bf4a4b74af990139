/*
 * Builds the navigation menu and keeps it ready for reuse. One fixed tree of sections describes
 * all pages; BuildNav walks it for a visitor, drops what the role, the shell access, the installed
 * servers and the permissions rule out, and marks the active page and the groups to open. NavCache
 * keeps the result per combination of those inputs, first as template values and then as markup.
 * The user's name is no part of that key: it is put into the account block afterwards, so users
 * with the same rights share one entry.
 */
#include "internal/web/nav.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace panel::web {
namespace {

// A page has a Key and no ID, which is how the rest of the code tells it from a group; sectionID
// falls back to the Key.
NavSection page(std::string key, std::string title, std::string icon, bool perUser, bool adminOnly,
                std::string perm = "") {
  NavSection s;
  s.Key = std::move(key);
  s.Title = std::move(title);
  s.Icon = std::move(icon);
  s.PerUser = perUser;
  s.AdminOnly = adminOnly;
  s.Perm = std::move(perm);
  return s;
}

// Pages of the account block are about the user's own data; administration pages are for
// administrators only.
NavSection mine(std::string key, std::string title, std::string icon, std::string perm = "") {
  return page(std::move(key), std::move(title), std::move(icon), true, false, std::move(perm));
}
NavSection admin(std::string key, std::string title, std::string icon) {
  return page(std::move(key), std::move(title), std::move(icon), false, true);
}

// A group has an ID and no Key, so it can be neither the active page nor a result of SectionByKey,
// and walk drops it when none of its children is visible.
NavSection group(std::string id, std::string title, std::string icon, bool adminOnly,
                 std::vector<NavSection> children) {
  NavSection s;
  s.ID = std::move(id);
  s.Title = std::move(title);
  s.Icon = std::move(icon);
  s.AdminOnly = adminOnly;
  s.Children = std::move(children);
  return s;
}

// Keys and IDs are also parts of the translation names that navTitle builds, so renaming one here
// needs the translations to follow. The order of the entries is the order of the menu.
std::vector<NavSection> buildTree() {
  // Built ahead of the tree because mine has no parameter for NeedsShell.
  NavSection shell = mine("shell", "Shell", "❯_");
  shell.NeedsShell = true;

  NavSection account = group("account", "Account", "☺", false,
                             {
                                 group("www", "WWW", "❒", false,
                                       {
                                           mine("sites", "Sites", "❒"),
                                           mine("mods", "Site PHP settings", "❮❯"),
                                           mine("ssl", "SSL Certificates", "🔒"),
                                       }),
                                 mine("domains", "Domains", "❖"),
                                 group("db", "Databases", "▤", false,
                                       {
                                           mine("databases", "MySQL", "▤", "mysql"),
                                           mine("sql", "MySQL UI", "⌗", "mysql"),
                                           mine("pgdatabases", "PostgreSQL", "▤", "postgres"),
                                           mine("pgsql", "PostgreSQL UI", "⌗", "postgres"),
                                       }),
                                 group("mail", "Mail", "✉", false,
                                       {
                                           mine("mailsettings", "Settings", "⚙"),
                                           mine("mailboxes", "Mailboxes", "✉"),
                                           mine("forwarders", "Forwarders", "↪"),
                                           mine("mail-auth", "SPF / DKIM / DMARC", "✓"),
                                           mine("mail-health", "Mail health", "❤"),
                                           mine("webmailhosts", "Webmail", "◍"),
                                       }),
                                 mine("ftp", "FTP", "⇅"),
                                 mine("files", "Files", "▢"),
                                 shell,
                                 mine("cron", "Cron Jobs", "◷"),
                                 mine("statistics", "Statistics", "▦"),
                                 mine("jobs", "Panel Jobs", "⚙"),
                                 mine("profile", "Profile", "☺"),
                                 mine("mybackups", "Backups", "⤓"),
                             });
  // Block marks a top-level part of the menu: it selects the "nav.b." titles, and BuildNav opens
  // one when no page inside is active.
  account.Block = true;

  NavSection administration =
      group("administration", "Administration", "⚙", true,
            {
                group("accounts", "Accounts", "♟", true,
                      {
                          admin("users", "Users", "♟"),
                          admin("plans", "Plans", "▣"),
                          admin("jails", "Shell jails", "▦"),
                      }),
                group("webstack", "Web stack", "⚙", true,
                      {
                          admin("stack", "Server profile", "⚙"),
                          admin("defvhosts", "Default site", "◎"),
                          admin("apache", "Apache", "❡"),
                          admin("nginx", "Nginx", "◇"),
                          admin("traefik", "Traefik", "⬡"),
                          admin("haproxy", "HAProxy", "⇄"),
                          admin("php", "PHP versions & defaults", "ϕ"),
                          admin("applications", "Applications", "▷"),
                      }),
                group("services", "Services", "◈", true,
                      {
                          admin("svccontrol", "Service control", "◉"),
                          admin("mailserver", "Mail", "✉"),
                          admin("dnssys", "DNS System", "⊚"),
                          admin("dbserver", "MySQL", "▤"),
                          admin("pgserver", "PostgreSQL", "▤"),
                          admin("ftpserver", "FTP", "⇅"),
                          admin("memcached", "Memcached", "▥"),
                          admin("svcssl", "Services SSL", "🔒"),
                      }),
                group("security", "Security", "⊘", true,
                      {
                          admin("firewall", "Firewall", "⛨"),
                          admin("waf", "Web firewall", "◫"),
                          admin("loginprotect", "Sign-in protection", "🛡"),
                          admin("mailav", "Antivirus", "🛡"),
                      }),
                group("system", "System", "▣", true,
                      {
                          admin("settings", "Settings", "✦"),
                          admin("network", "Network", "⇄"),
                          admin("ssh", "SSH", "⌨"),
                          admin("syssettings", "Kernel tuning", "✦"),
                          admin("api", "API", "⇆"),
                      }),
                group("maintenance", "Maintenance", "⟳", true,
                      {
                          admin("healthcheck", "Health check", "✚"),
                          admin("updates", "Updates", "⟳"),
                          admin("backups", "Backups", "⤓"),
                          admin("migrate", "Migration", "⇅"),
                          admin("sysreboot", "Reboot", "⏻"),
                      }),
                admin("observability", "Monitoring", "◉"),
            });
  administration.Block = true;
  administration.Accordion = true;

  // The order counts beyond display: BuildNav opens the last visible block by default, which is
  // administration for administrators and account for others.
  return {page("dashboard", "Dashboard", "◧", false, false), std::move(account),
          std::move(administration)};
}

// Depth first, so a key used twice would give the earlier section. Groups are passed over by their
// empty Key but still searched inside. The pointer leads into list and lives as long as it does.
const NavSection* find(const std::vector<NavSection>& list, std::string_view key) {
  for (const NavSection& s : list) {
    if (!s.Key.empty() && s.Key == key) return &s;
    if (const NavSection* hit = find(s.Children, key)) return hit;
  }
  return nullptr;
}

// A name that is absent counts as off, the same as one set to false.
bool holds(const Flags& flags, std::string_view name) {
  auto it = flags.find(name);
  return it != flags.end() && it->second;
}

// Holds references to the arguments of BuildNav, so it must not be kept beyond that call.
struct navContext {
  const Translate& translate;
  bool isAdmin;
  bool hasShell;
  std::string_view active;
  const Flags& installed;
  const Flags& perms;
};

// Administrators skip the shell check, but not the last two: a web server page needs its installed
// flag and a database page its permission whoever is asking.
bool navHidden(const navContext& c, const NavSection& s) {
  if (s.AdminOnly && !c.isAdmin) return true;
  if (s.NeedsShell && !c.isAdmin && !c.hasShell) return true;
  if (webServerSections().contains(s.Key) && !holds(c.installed, s.Key)) return true;
  if (!s.Perm.empty() && !holds(c.perms, s.Perm)) return true;
  return false;
}

const std::string& sectionID(const NavSection& s) { return s.ID.empty() ? s.Key : s.ID; }

// Hidden sections are skipped together with everything below them, so the children of a hidden
// block are not looked at.
std::vector<NavNode> walk(const navContext& c, const std::vector<NavSection>& list) {
  std::vector<NavNode> out;
  for (const NavSection& s : list) {
    if (navHidden(c, s)) continue;
    NavNode n;
    n.Key = s.Key;
    n.Title = navTitle(c.translate, s);
    n.Icon = s.Icon;
    n.ID = sectionID(s);
    n.Active = !s.Key.empty() && s.Key == c.active;
    if (s.Children.empty()) {
      // Only sections without children become links, and only links are counted by the groups
      // above.
      n.Link = true;
      out.push_back(std::move(n));
      continue;
    }
    n.Items = walk(c, s.Children);
    // A group left without visible children would be an empty heading, so it is dropped. With both
    // database permissions off, for example, the whole Databases group goes.
    if (n.Items.empty() && s.Key.empty()) continue;
    n.Block = s.Block;
    n.Accordion = s.Accordion;
    n.Open = n.Active;
    for (const NavNode& child : n.Items) {
      // The open state travels upwards: with "ssl" active its link is Active, which opens the www
      // group, which in turn opens the account block.
      n.Open = n.Open || child.Active || child.Open;
      // Counts visible links at any depth. With the shell page and only the mysql permission, the
      // account block gets 3 + 1 + 2 + 6 for www, domains, db and mail, plus 8 single pages: 20.
      n.Count += child.Link ? 1 : child.Count;
    }
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace

const std::vector<NavSection>& navTree() {
  // Built on the first call and never freed, so references to it and to its sections hold until
  // the process ends.
  static const auto* tree = new std::vector<NavSection>(buildTree());
  return *tree;
}

// Pages that show only when the installed flags hold their key as true. An entry here has to equal
// the Key of a page in the tree.
const std::set<std::string, std::less<>>& webServerSections() {
  static const auto* keys = new std::set<std::string, std::less<>>{
      "apache", "nginx", "traefik", "haproxy", "defvhosts", "waf"};
  return *keys;
}

// Returns a copy with its children; an empty or unknown key gives no section.
std::optional<NavSection> SectionByKey(std::string_view key) {
  if (key.empty()) return std::nullopt;
  if (const NavSection* s = find(navTree(), key)) return *s;
  return std::nullopt;
}

// Without a translate function the titles written in the tree are used. Otherwise the name depends
// on the kind: "nav.b.account" for a block, "nav.ssl" for a page, "nav.g.www" for a group.
std::string navTitle(const Translate& translate, const NavSection& s) {
  if (!translate) return s.Title;
  const std::string& id = sectionID(s);
  if (s.Block) return translate("nav.b." + id);
  if (!s.Key.empty()) return translate("nav." + s.Key);
  return translate("nav.g." + id);
}

std::vector<NavNode> BuildNav(const Translate& translate, bool isAdmin, bool hasShell,
                              std::string_view active, const Flags& installed, const Flags& perms) {
  navContext c{translate, isAdmin, hasShell, active, installed, perms};
  std::vector<NavNode> nav = walk(c, navTree());
  // On the dashboard, or with an unknown active key, no block holds the active page and the whole
  // menu would be folded.
  bool anyOpen =
      std::any_of(nav.begin(), nav.end(), [](const NavNode& n) { return n.Block && n.Open; });
  if (!anyOpen) {
    // Searched from the end, so the last visible block is opened and no other.
    for (auto it = nav.rbegin(); it != nav.rend(); ++it) {
      if (it->Block) {
        it->Open = true;
        break;
      }
    }
  }
  return nav;
}

void SetBlockSubtitle(std::vector<NavNode>& nav, std::string_view user) {
  for (NavNode& n : nav) {
    if (n.Block && n.ID == "account") {
      n.Subtitle = user;
      return;
    }
  }
}

// Works in turn with the overload for lists, which calls it for each child; the recursion ends at
// links, whose Items are empty.
tmpl::Value ToValue(const NavNode& n) {
  return tmpl::Map{{"Key", n.Key},     {"Title", n.Title},       {"Icon", n.Icon},
                   {"Link", n.Link},   {"Active", n.Active},     {"Open", n.Open},
                   {"ID", n.ID},       {"Block", n.Block},       {"Accordion", n.Accordion},
                   {"Count", n.Count}, {"Subtitle", n.Subtitle}, {"Items", ToValue(n.Items)}};
}

// Returns the shared entry for these inputs and builds it on a miss. Anything BuildNav starts to
// read must also enter the key, or visitors with different rights would get each other's menu.
std::shared_ptr<NavCache::Built> NavCache::entry(std::shared_ptr<const void> translations,
                                                 const Translate& translate, bool isAdmin,
                                                 bool hasShell, std::string_view active,
                                                 const Flags& installed, const Flags& perms) {
  // The key holds everything BuildNav reads; the flag names are fixed words of this program.
  std::string key = std::to_string(reinterpret_cast<uintptr_t>(translations.get()));
  // After the address, an administrator with shell access on "sites", with nginx installed and
  // mysql permitted, gets "|as|sites|nginx,|mysql,|". Flags that are off are left out, since they
  // hide pages just as absent ones do.
  key += isAdmin ? "|a" : "|-";
  key += hasShell ? "s|" : "-|";
  key.append(active).push_back('|');
  for (const Flags* flags : {&installed, &perms}) {
    for (const auto& [name, on] : *flags) {
      if (on) key.append(name).push_back(',');
    }
    key.push_back('|');
  }
  {
    // Held for the lookup only, so a slow build does not stop other requests. Two threads may then
    // build the same entry; the later one replaces the earlier, and both results are equal.
    std::scoped_lock lock(mu);
    if (auto it = built.find(key); it != built.end()) return it->second;
  }
  auto fresh = std::make_shared<Built>();
  // The key holds the address of the translations, so the entry keeps them alive. Were they freed,
  // new translations could land at the same address and match an old menu.
  fresh->translations = std::move(translations);
  std::vector<NavNode> nav = BuildNav(translate, isAdmin, hasShell, active, installed, perms);
  fresh->nodes.reserve(nav.size());
  for (size_t i = 0; i < nav.size(); ++i) {
    // SIZE_MAX stands for no account block; otherwise this is its index in nodes, which the other
    // methods use to find it.
    if (nav[i].Block && nav[i].ID == "account" && fresh->account == SIZE_MAX) fresh->account = i;
    fresh->nodes.push_back(ToValue(nav[i]));
  }
  std::scoped_lock lock(mu);
  // A full cache is emptied at once instead of entry by entry. Callers still using an old entry
  // hold it through their shared pointer.
  if (built.size() >= kMaxEntries) built.clear();
  built.insert_or_assign(std::move(key), fresh);
  return fresh;
}

// Callers must first check that account is not SIZE_MAX, as it is used as an index unchecked. The
// block is copied before the name goes in, because the entry is shared between users.
tmpl::Value NavCache::accountBlock(const Built& b, std::string_view user) {
  if (user.empty()) return b.nodes[b.account];
  tmpl::Map block = b.nodes[b.account].AsMap();
  block.insert_or_assign("Subtitle", tmpl::Value(user));
  return block;
}

tmpl::Value NavCache::Get(std::shared_ptr<const void> translations, const Translate& translate,
                          bool isAdmin, bool hasShell, std::string_view active,
                          const Flags& installed, const Flags& perms, std::string_view user) {
  std::shared_ptr<const Built> b =
      entry(std::move(translations), translate, isAdmin, hasShell, active, installed, perms);
  // With no block to name or no name to show, the kept nodes are the answer as they stand.
  if (b->account == SIZE_MAX || user.empty()) return b->nodes;
  tmpl::List nodes = b->nodes;
  nodes[b->account] = accountBlock(*b, user);
  return nodes;
}

// Works in three steps: a result kept for this user is returned at once, the parts common to all
// users are rendered once per entry, and the account block's head is rendered for the user and set
// between them.
base::Result<tmpl::Value> NavCache::Markup(std::shared_ptr<const void> translations,
                                           const Translate& translate, bool isAdmin, bool hasShell,
                                           std::string_view active, const Flags& installed,
                                           const Flags& perms, std::string_view user,
                                           const RenderNodes& render) {
  std::shared_ptr<Built> b =
      entry(std::move(translations), translate, isAdmin, hasShell, active, installed, perms);
  {
    // Held while the common parts are rendered, so a second request for the same entry waits and
    // then finds them done. The render callback must therefore not ask for this entry itself.
    std::scoped_lock lock(b->mu);
    if (auto kept = b->byUser.find(user); kept != b->byUser.end()) return kept->second;
    if (!b->rendered) {
      // With dashboard, account and administration, split is 1: before holds the dashboard and
      // after the administration block. Without an account block, SIZE_MAX is cut to the list's
      // size, so everything goes into before and after is empty.
      size_t split = std::min(b->account, b->nodes.size());
      auto first = b->nodes.begin() + static_cast<ptrdiff_t>(split);
      auto rest = split < b->nodes.size() ? first + 1 : first;
      b->before = TRY(render(tmpl::List(b->nodes.begin(), first)));
      b->after = TRY(render(tmpl::List(rest, b->nodes.end())));
      if (split < b->nodes.size()) {
        const tmpl::Value* items = b->nodes[split].Find("Items");
        b->accountItems = TRY(render(items ? *items : tmpl::Value(tmpl::List{})));
      }
      // Set last: if one of the renders fails, TRY returns its error, the flag stays false and the
      // next call renders the parts again.
      b->rendered = true;
    }
  }
  tmpl::Value markup;
  if (b->account == SIZE_MAX) {
    // The common parts are read without the lock from here on, which works because they are not
    // written again once rendered is set.
    markup = tmpl::Value::HTML(b->before + b->after);
  } else {
    // Only the block's head, which names the user, differs from user to user.
    tmpl::Map block = accountBlock(*b, user).AsMap();
    // The pages inside the block go in as finished markup, so that the template need not draw them
    // again for each user.
    block.insert_or_assign("ItemsHTML", tmpl::Value::HTML(b->accountItems));
    std::string account = TRY(render(tmpl::List{tmpl::Value(std::move(block))}));
    std::string out;
    out.reserve(b->before.size() + account.size() + b->after.size());
    out.append(b->before).append(account).append(b->after);
    markup = tmpl::Value::HTML(std::move(out));
  }
  std::scoped_lock lock(b->mu);
  // The kept results are bounded like the entries: at the limit all are dropped, and the common
  // parts stay, so a dropped user costs only the rendering of one head.
  if (b->byUser.size() >= kUsersKept) b->byUser.clear();
  b->byUser.insert_or_assign(std::string(user), markup);
  return markup;
}

tmpl::Value ToValue(const std::vector<NavNode>& nodes) {
  tmpl::List out;
  out.reserve(nodes.size());
  for (const NavNode& n : nodes) out.push_back(ToValue(n));
  return out;
}

}  // namespace panel::web
