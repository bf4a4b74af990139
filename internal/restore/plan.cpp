// The dry run of a restore: a read-only plan of what a restore of an archive with the chosen
// options would do, one step per decision and per restorable item, with the items the guard
// would leave out marked, and the warnings and findings of the analysis. Nothing is written.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/db/manager.h"
#include "internal/restore/restore.h"

namespace panel::restore {
namespace {

// Both Engine methods below return this one text for whatever keeps the manifest from being read,
// so the cause itself isn't passed on.
constexpr char kNotABackup[] = "This file isn't a valid backup archive.";

// The item's size as " (1.5 MiB)"; empty for a size of 0.
std::string planSizeSuffix(const backup::Item& it) {
  // The suffix carries its own leading space, so callers join it straight to a phrase: 1536 bytes
  // turn "custom vhost" into "custom vhost (1.5 KiB)".
  return it.Size > 0 ? " (" + base::humanBytes(it.Size) + ")" : "";
}

std::string planHost(const backup::Manifest& m) {
  return m.SourceHost.empty() ? "unknown host" : m.SourceHost;
}

// What the plan needs to know about this server for the item steps. clean is the chosen mode
// of items restored one by one, null in a full restore (the home step says it for all).
struct planContext {
  // The members other than clean are references to the caller's locals and arguments, so a context
  // must not outlive the call that made it.
  const occupancyMap& here;
  const std::set<std::string>& databases;
  const std::string& source;
  const std::string& target;
  const RestoreOptions* clean;
  // For one item at most one of add and skip is called, so an item never fills two steps.
  const Engine::planStepFunc& add;
  const Engine::planStepFunc& skip;
};

// What a restore of an item with files does to the files here, by its mode: "" in a full
// restore; false when the mode is skip, and the item is left as it is.
bool planFilesMode(const planContext& c, std::string_view kind, const std::string& name,
                   std::string& detail) {
  if (!c.clean) return true;
  // The mode is looked up per item: with the general mode "skip" and an entry "site:bob.example"
  // set to "merge", that site gives "merge" and a mailbox without an entry gives "skip".
  std::string mode = c.clean->cleanFor(kind, name);
  if (mode == "skip") return false;
  // Whatever isn't "skip" or "merge" reads as a replacement, which is also how options without a
  // mode come out.
  detail += mode == "merge" ? "; merged into its files here, nothing set aside"
                            : "; its files here set aside first, then replaced";
  return true;
}

// A site, zone, forwarder or mailbox: skipped when another account owns its name here.
void appendPlanDomainItem(const planContext& c, const backup::Item& it, const std::string& label,
                          const std::string& ownedDetail, const std::string& skipPrefix,
                          const std::string& skipSuffix = "”") {
  // A null occupant means the name is free here, which counts like one the target owns. For target
  // bob, a site held by carol is skipped, while his own and an unused name are added.
  const occupant* who = c.here.find(it.Name);
  if (who && who->Owner != c.target) {
    // The prefix ends in the opening quote and the suffix begins with the closing one, so the
    // owner's name is all that goes between them.
    c.skip(label, skipPrefix + who->Owner + skipSuffix);
    return;
  }
  c.add(label, ownedDetail);
}

// Looks the database up under the name it would get here, not the archived one: alice_shop
// restored from alice to bob becomes bob_shop, and it is bob_shop that decides between overwriting
// and creating.
void appendPlanDatabaseItem(const planContext& c, const backup::Item& it) {
  auto [name, ok] = db::RemapIdent(it.Name, c.source, c.target);
  // A name that can't be carried over, such as "shop" without the prefix of alice, yields no step
  // at all, not even a skipped one.
  if (!ok || c.source.empty() || c.target.empty()) return;
  std::string detail =
      c.databases.contains(name)
          ? "import the dump" + planSizeSuffix(it) + " — overwrites the current contents"
          : "create it, then import the dump" + planSizeSuffix(it);
  c.add("Database " + name, detail);
}

constexpr char kSkipMode[] = "SKIPPED — kept as it is here (mode: skip)";

// Turns one item into its step by kind; a kind not named here adds nothing. For sites and
// mailboxes the mode is asked before the owner, so an item set to skip gives the mode as the
// reason even when another account holds its name.
void appendPlanItemStep(const planContext& c, const backup::Item& it) {
  // Only sites and mailboxes use the verb; it says "restore" when the target already owns the name
  // here and "re-create" otherwise.
  std::string verb = c.here.ownedByTarget(it.Name, c.target) ? "restore" : "re-create";
  if (it.Kind == "ftp") {
    c.add("FTP user " + it.Name, "restore");
  } else if (it.Kind == "site") {
    // The detail must be complete before planFilesMode, which appends the mode's wording to its
    // end.
    std::string detail = verb + " — docroot + TLS certificate + custom vhost" + planSizeSuffix(it);
    if (!planFilesMode(c, "site", it.Name, detail)) return c.skip("Site " + it.Name, kSkipMode);
    appendPlanDomainItem(c, it, "Site " + it.Name, detail, "SKIPPED — this domain is owned by “",
                         "” here (anti-hijack)");
  } else if (it.Kind == "zone") {
    // Zones and forwards have no mode lookup, so only the owner check can skip them.
    appendPlanDomainItem(c, it, "DNS zone " + it.Name, "recreate + re-import its records",
                         "SKIPPED — owned by “");
  } else if (it.Kind == "forward") {
    appendPlanDomainItem(c, it, "Forward " + it.Name, "restore → " + it.Domain,
                         "SKIPPED — owned by “");
  } else if (it.Kind == "mailbox") {
    std::string detail = verb + " — Maildir + settings" + planSizeSuffix(it) +
                         "; its mail domain " + it.Domain + " is included";
    if (!planFilesMode(c, "mailbox", it.Name, detail))
      return c.skip("Mailbox " + it.Name, kSkipMode);
    appendPlanDomainItem(c, it, "Mailbox " + it.Name, detail, "SKIPPED — owned by “");
  } else if (it.Kind == "database") {
    appendPlanDatabaseItem(c, it);
  } else if (it.Kind == "pgdatabase") {
    // The archive names a PostgreSQL database by its name without the account's prefix.
    c.add("PostgreSQL database " + c.target + "_" + it.Name,
          "create it, then import the dump" + planSizeSuffix(it));
  }
}

}  // namespace

// Matches by exact, case-sensitive name within the list of the item's own kind: "A.example"
// doesn't select "a.example", and a site's name doesn't select a mailbox.
bool restoreItemSelected(bool full, std::string_view kind, std::string_view name,
                         const RestoreSel& sel) {
  // Full is tested before the kind, so even a kind without a list, such as "cron", is selected
  // then; in a partial restore it ends at the null pointer below and isn't.
  if (full) return true;
  const std::vector<std::string>* list = kind == "site"         ? &sel.Sites
                                         : kind == "mailbox"    ? &sel.Mailboxes
                                         : kind == "forward"    ? &sel.Forwards
                                         : kind == "database"   ? &sel.Databases
                                         : kind == "pgdatabase" ? &sel.PGDatabases
                                         : kind == "zone"       ? &sel.Zones
                                         : kind == "ftp"        ? &sel.FTP
                                                                : nullptr;
  return list && std::find(list->begin(), list->end(), name) != list->end();
}

// Takes one snapshot of the names and databases in use here, then walks the manifest in its own
// order, so steps appear as the archive lists the items. An item that isn't selected leaves no
// trace, unlike a skipped one.
void Engine::appendAccountPlanItems(const backup::Manifest& m, const std::string& target,
                                    const RestoreOptions& opts, const planStepFunc& add,
                                    const planStepFunc& skip) const {
  occupancyMap here = occupancy->build();
  std::set<std::string> databases;
  // Without a MySQL manager, or when the listing fails, the set stays empty and each database step
  // says "create it".
  if (d.mysql) {
    if (auto dbs = d.mysql->Databases(target))
      for (const db::Database& x : *dbs)
        if (x.Owner == target) databases.insert(x.Name);
  }
  planContext c{here, databases, m.Account, target, opts.Full ? nullptr : &opts, add, skip};
  for (const backup::Item& it : m.Items)
    if (restoreItemSelected(opts.Full, it.Kind, it.Name, opts.Sel)) appendPlanItemStep(c, it);
}

// Reads the manifest first because its kind decides the route: server archives go to
// buildSystemPlan, the rest through analyzeRestore, whose report supplies the target, the
// conflicts and the warnings.
base::Result<RestorePlanView> Engine::buildRestorePlan(const std::string& archive,
                                                       const RestoreOptions& opts) const {
  auto m = backup::InspectManifestFile(archive);
  if (!m) return base::Err(kNotABackup);
  if (m->Kind == "system" || m->Kind == "full") return buildSystemPlan(archive);
  // AsUser names the target; left empty, an archive of alice is planned for alice herself.
  RestoreReport r = TRY(analyzeRestore(archive, opts.AsUser));
  const std::string& target = r.Target;
  RestorePlanView v;
  v.Kind = "account";
  v.Title = "Restore " + target;
  v.Meta = fmt::format("from {} · {} · {} MB", planHost(r.Manifest),
                       r.Manifest.Created.Local().Wall(), r.ArchiveMB);
  // Being blocked doesn't cut the plan short: the steps are still built, so the reader sees them
  // next to the warning that explains the refusal.
  v.Blocked = r.Blocked();
  auto add = [&v](std::string label, std::string detail) {
    v.Steps.push_back({std::move(label), std::move(detail)});
  };
  auto skip = [&v](std::string label, std::string detail) {
    v.Steps.push_back({std::move(label), std::move(detail), true});
  };
  add("Account " + target,
      r.UserExists ? "exists here → restored over it; the password and plan limits stay as they "
                     "are"
                   : "doesn't exist here → CREATE it, with the login password from the backup");
  const std::string& plan = r.Manifest.Plan;
  // A plan that exists here needs no step, and PlanMap isn't mentioned then.
  if (!r.PlanExists) {
    if (!opts.PlanMap.empty())
      add("Plan", "map the backup's plan “" + plan + "” onto the existing “" + opts.PlanMap + "”");
    else
      add("Plan “" + plan + "”", "not on this server → recreate it from the backup");
  }
  // The home follows the chosen mode; only items restored one by one can be skipped.
  if (opts.Full && !r.UserExists)
    add("Home directory", "create it from the backup");
  else if (opts.Full && normalCleanMode(opts.CleanMode) == "merge")
    add("Home directory",
        "merge — the backup's files are written over those of the same name here; the others "
        "stay, and nothing is set aside");
  else if (opts.Full)
    add("Home directory",
        "replace — the current home is set aside as home.restore-old-…, then the backup's is "
        "written (your ~/backups are kept)");
  appendAccountPlanItems(r.Manifest, target, opts, add, skip);
  // The selection decides this, not the steps made above: choosing a database whose name can't be
  // carried over still brings the users step.
  if (opts.Full || !opts.Sel.Databases.empty())
    add("Database users", "restore the account's DB users + grants (password hashes replayed)");
  if (opts.Full && r.Manifest.Cron > 0)
    add("Cron jobs", fmt::format("restore {} cron job(s)", r.Manifest.Cron));
  // An owner restoring their own account gets a shorter list, without the backup schedules and
  // jail profiles.
  if (opts.Full)
    add("Settings", opts.AsOwner ? "restore the profile, notification and PHP settings and the "
                                   "webmail hosts"
                                 : "restore the profile, notification and PHP settings, the "
                                   "webmail hosts, the backup schedules and jail profiles");
  add("Reconcile",
      "re-render web vhosts + PHP-FPM pools and apply mail & FTP — no other account is touched");
  for (const std::string& s : r.MissingPHP)
    v.Warnings.push_back(
        "PHP " + s + " isn't installed here — sites using it won't start until you install it.");
  for (const std::string& ip : r.MissingIPs)
    v.Warnings.push_back("Source IP " + ip +
                         " isn't on this server — sites bound to it will need re-pointing to a "
                         "local IP.");
  for (const std::string& n : r.Notes) v.Warnings.push_back(n);
  // Conflicts are listed for partial restores too, which is why the text speaks of a full one.
  for (const DomainConflict& c : r.DomainConflicts)
    v.Warnings.push_back(c.Domain + " (" + c.Kind + ") is owned by “" + c.Owner +
                         "” — a full restore is BLOCKED until that's resolved.");
  v.Compat = r.Compat;
  return v;
}

base::Result<RestorePlanView> Engine::buildSystemPlan(const std::string& archive) const {
  auto m = backup::InspectManifestFile(archive);
  if (!m) return base::Err(kNotABackup);
  // The qualifier is needed because the member of the same name hides the free function. Without a
  // webStack callback the stack here counts as unknown.
  return restore::buildSystemPlan(*m, d.svc.webStack ? d.svc.webStack() : "");
}

RestorePlanView buildSystemPlan(const backup::Manifest& m, std::string_view webStack) {
  // A manifest without system details falls back to defaults, which drops the optional steps and
  // leaves "pin 0 captured package versions".
  backup::SystemInfo sys = m.System.value_or(backup::SystemInfo{});
  RestorePlanView v;
  v.Kind = m.Kind;
  v.Full = m.Kind == "full";
  v.Title = v.Full ? "Restore full server" : "Restore system";
  v.Meta = fmt::format("from {} · {}", planHost(m), m.Created.Local().Wall());
  // The third member, the skip mark, is fixed at false: no step of a server plan is left out by a
  // guard.
  auto add = [&v](std::string label, std::string detail, bool warn = false, bool sub = false) {
    v.Steps.push_back({std::move(label), std::move(detail), false, warn, sub});
  };
  add("Panel config, keys, TLS, branding",
      "restore the whole etc/ tree — the panel restarts and every current session is signed out");
  add("Server state",
      "restore plans, jail profiles, web/DB/DNS install records, backup tasks, cloud OAuth apps");
  add("Package versions",
      fmt::format("restore apt sources/keys and pin {} captured package versions", sys.Packages));
  // The warning needs both stacks known and different, as with apache here and nginx archived. The
  // same stack, or none known here, gives the plain install step, and none archived gives no step.
  if (!webStack.empty() && !sys.WebStack.empty() && webStack != sys.WebStack)
    add("Web stack", "switch this server from " + std::string(webStack) + " to " + sys.WebStack,
        true);
  else if (!sys.WebStack.empty())
    add("Web stack " + sys.WebStack, "install / re-apply");
  if (!sys.PHPSeries.empty())
    add("PHP", fmt::format("install series {} (pinned)", fmt::join(sys.PHPSeries, ", ")));
  if (!sys.DBEngine.empty())
    add("Database " + sys.DBEngine, "install + apply settings; restore the DB root credential");
  if (!sys.MailStack.empty()) add("Mail stack " + sys.MailStack, "provision + apply");
  add("FTP · Antivirus · Webmail · App runtimes",
      "provision each subsystem that was installed on the source");
  if (sys.Firewall) add("Firewall", "apply the captured ruleset");
  add("ACME / Let's Encrypt", "restore accounts + issued certificates");
  add("Root SSH keys", "restore /root/.ssh/authorized_keys");
  if (v.Full) {
    add(fmt::format("{} hosting account(s)", m.Members.size()),
        "restore each in full (files, databases, mail, DNS, cron jobs)");
    // The account names follow their heading as sub-steps, so three members make four steps.
    for (const std::string& u : m.Members) add(u, "full account restore", false, true);
  }
  v.Warnings.push_back(
      "This re-provisions the whole server. Run it on a rebuilt / fresh server — not on a "
      "production box you want to keep as-is.");
  return v;
}

}  // namespace panel::restore
