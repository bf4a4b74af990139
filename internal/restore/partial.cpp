// The partial restore: only the items chosen in the selection (sites, mailboxes, forwarders,
// databases, PostgreSQL databases, zones, FTP users) over an account that exists here. It never
// creates the account nor changes its plan, password, limits or extras, and it touches only the
// home subdirectories of the chosen items. Every item is checked against this server's owners
// of names before it is written: a name another account holds here is skipped with a "-- " line.

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/db/dump.h"
#include "internal/db/manager.h"
#include "internal/dns/manager.h"
#include "internal/dns/zone.h"
#include "internal/pg/manager.h"
#include "internal/restore/restore.h"
#include "internal/system/dirfd.h"

namespace panel::restore {
namespace {

// A failed log write is dropped, so a broken log never stops a restore halfway through its items.
void partSay(base::Writer& log, std::string_view line) {
  base::Ignore(log.Write(std::string(line) + "\n"));
}

// The match is exact, with no case folding or trimming, so an item must be chosen under the
// spelling its archive record carries. An empty list selects nothing.
bool selected(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The subpaths restored with "replace" and those restored with "merge".
struct subpathLists {
  std::vector<std::string> replace, merge;
  // Anything but "merge" counts as replace, an empty mode included. The callers therefore have to
  // turn "skip" away before they add a path.
  void add(std::string_view mode, std::string path) {
    (mode == "merge" ? merge : replace).push_back(std::move(path));
  }
};

// The dumps under both "db" and "pgdb" end this way; what stands before the ending is the
// database's name in the archive.
constexpr std::string_view kPartDumpSuffix = ".sql.gz";

}  // namespace

// The sections return nothing: an item they refuse or fail to save becomes a log line and the next
// one goes on. Only a missing account, or an error from everyItemRestored at the end, makes the
// whole call fail.
base::Result<void> Engine::restorePartial(const Stage& st, const std::string& target,
                                          base::Writer& log, const RestoreOptions& opts) {
  auto acct = d.accounts.Get(target);
  if (!acct)
    return base::Err(
        "account {} does not exist here — a partial restore can only overlay an existing account",
        base::Quote(target));
  // Built once, before the first write, so the site, mail and zone sections all judge names
  // against the same picture of this server.
  occupancyMap here = occupancy->build();
  partSay(log, fmt::format("==> partial restore into {}", target));
  const RestoreSel& sel = opts.Sel;
  // Mailboxes and forwarders share one section because both need the record of their mail domain
  // restored first.
  bool mail = !sel.Mailboxes.empty() || !sel.Forwards.empty();
  // The mark has to be taken before the first section saves something, since reconcile receives it
  // after the last one to tell what this run touched.
  ReconcileMark mark = markReconcile();
  if (!sel.Sites.empty()) restorePartialSites(st, *acct, here, log, opts);
  if (mail) restorePartialMail(st, *acct, here, log, opts);
  if (!sel.Databases.empty()) restorePartialDatabases(st, target, log, opts);
  if (!sel.PGDatabases.empty()) restorePartialPGDatabases(st, target, sel.PGDatabases, log);
  if (!sel.Zones.empty()) restorePartialZones(st, *acct, here, sel.Zones, log);
  if (!sel.FTP.empty()) restorePartialFTP(st, *acct, sel.FTP, log);
  // A partial restore changes no jail.
  model::Account unjailed = *acct;
  unjailed.Jailed = false;
  reconcile(mark, false, unjailed, log);
  // An error leaves here, so the closing line below appears only when this check has passed.
  TRY(everyItemRestored(st, target, opts, log));
  partSay(log, "==> partial restore complete");
  return {};
}

// Works in two passes: the loop saves the site records and collects their folders, then the
// folders are copied. A site that is refused, skipped or not saved adds no folder, so its files
// here stay as they are.
void Engine::restorePartialSites(const Stage& st, const model::Account& target,
                                 const occupancyMap& here, base::Writer& log,
                                 const RestoreOptions& opts) {
  subpathLists paths;
  eachStaged<model::Site>(*st.Store, "sites", [&](const std::string&, model::Site s) {
    if (!selected(opts.Sel.Sites, s.Domain)) return;
    // The domain names the site's folder in the home: only a plain name may.
    if (!plainName(s.Domain)) {
      partSay(log, fmt::format("!! skipping site {} (its domain is not a plain name)",
                               base::Quote(s.Domain)));
      return;
    }
    if (!here.restorableBy(s.Domain, target.Username)) {
      partSay(log, fmt::format("-- skip site {} (not one of your sites here)", s.Domain));
      return;
    }
    // The identifier comes from this server's state, not from the archive: a record stored there
    // as "alice-example" for the domain alice.example may be saved here under another ID. Without
    // one the site cannot be saved, so it is dropped.
    auto id = restoredSiteID(d.live, s, target.Username);
    if (!id) {
      partSay(log, fmt::format("!! site {} not restored: {}", s.Domain, id.error().message()));
      return;
    }
    s.ID = *id;
    // The mode is asked for each site and settled before certificates or records are written, so
    // "skip" leaves no trace but its log line.
    std::string mode = opts.cleanFor("site", s.Domain);
    if (mode == "skip") {
      partSay(log, fmt::format("-- skip site {} (keep existing — restore mode = skip)", s.Domain));
      return;
    }
    // The owner is replaced before the checks and the save below, which would otherwise work with
    // the account name from the archive.
    s.Owner = target.Username;
    holdSiteToHome(s, target, log);
    // Certificates live outside the home: they go back through the certificate store.
    restoreSiteCertFiles(st, s, target, log);
    // The plan is applied only when the account's owner runs the restore; a site that does not fit
    // ends here, before it is saved.
    if (opts.AsOwner && !holdSiteToPlan(s, target, log)) return;
    if (!d.svc.saveSite) return;
    if (auto r = d.svc.saveSite(s); !r) {
      partSay(log, fmt::format("!! site {} not restored: {}", s.Domain, r.error().message()));
      return;
    }
    // Added only after a successful save. For alice.example this is "www/alice.example", relative
    // to the home both in the archive and here.
    paths.add(mode, "www/" + s.Domain);
    partSay(log, fmt::format("==> restored site {}", s.Domain));
  });
  // The flag is true for the replace list and false for the merge list; each call handles only the
  // folders collected above.
  restoreHomeSubtree(st, target.Home, target.UID, target.GID, true, paths.replace, log);
  restoreHomeSubtree(st, target.Home, target.UID, target.GID, false, paths.merge, log);
}

// The order is domains, mailboxes, forwarders, then files, so that an address is saved after its
// domain and mail is copied only for mailboxes whose record was accepted.
void Engine::restorePartialMail(const Stage& st, const model::Account& target,
                                const occupancyMap& here, base::Writer& log,
                                const RestoreOptions& opts) {
  std::set<std::string> domains;
  for (const auto* list : {&opts.Sel.Mailboxes, &opts.Sel.Forwards})
    for (const std::string& addr : *list)
      if (size_t at = addr.rfind('@'); at != std::string::npos) domains.insert(addr.substr(at + 1));
  eachStaged<model::MailDomain>(
      *st.Store, "maildomains", [&](const std::string&, model::MailDomain md) {
        if (!domains.contains(md.Domain)) return;
        // Ownership is judged on the canonical form, while the selection above compares the domain
        // as it is written in the record.
        std::string name = dns::canon(md.Domain);
        if (!plainName(name) || !here.restorableBy(name, target.Username)) {
          partSay(log, fmt::format("-- skip mail domain {} (not yours here)", md.Domain));
          return;
        }
        restoreMailDomain(st, std::move(md), target, opts, log);
      });
  auto [replace, merge] = restorePartialMailboxes(st, target, here, log, opts);
  restorePartialForwards(st, here, target.Username, log, opts.Sel);
  restoreHomeSubtree(st, target.Home, target.UID, target.GID, true, replace, log);
  restoreHomeSubtree(st, target.Home, target.UID, target.GID, false, merge, log);
}

// Saves the records and returns the maildirs as a replace list and a merge list, in that order. It
// copies no files itself; the caller does so once the forwarders are done.
std::pair<std::vector<std::string>, std::vector<std::string>> Engine::restorePartialMailboxes(
    const Stage& st, const model::Account& target, const occupancyMap& here, base::Writer& log,
    const RestoreOptions& opts) {
  subpathLists paths;
  eachStaged<model::Mailbox>(*st.Store, "mailboxes", [&](const std::string&, model::Mailbox mb) {
    if (!selected(opts.Sel.Mailboxes, mb.Address)) return;
    // The local part and the domain name the maildir below the home: plain names only, and
    // the address must be made of them, or "../../bob" would lead outside the mail folder.
    if (!plainName(mb.Local) || !plainName(mb.Domain) || mb.Address != mb.Local + "@" + mb.Domain) {
      partSay(log, fmt::format("!! skipping mailbox {} (its address is not a plain name)",
                               base::Quote(mb.Address)));
      return;
    }
    if (!here.restorableBy(mb.Address, target.Username)) {
      partSay(log, fmt::format("-- skip mailbox {} (not yours here)", mb.Address));
      return;
    }
    std::string mode = opts.cleanFor("mailbox", mb.Address);
    if (mode == "skip") {
      partSay(log,
              fmt::format("-- skip mailbox {} (keep existing — restore mode = skip)", mb.Address));
      return;
    }
    mb.Owner = target.Username;
    mb.UID = target.UID;
    mb.GID = target.GID;
    mb.Maildir = target.Home + "/mail/" + mb.Domain + "/" + mb.Local;
    if (!d.svc.saveMailbox) return;
    if (auto r = d.svc.saveMailbox(mb); !r) {
      partSay(log, fmt::format("!! mailbox {} not restored: {}", mb.Address, r.error().message()));
      return;
    }
    // This must name the same folder as the maildir above, only relative to the home, or the
    // messages would land where the mailbox does not look.
    paths.add(mode, "mail/" + mb.Domain + "/" + mb.Local);
    partSay(log, fmt::format("==> restored mailbox {}", mb.Address));
  });
  return {std::move(paths.replace), std::move(paths.merge)};
}

// Only the owner changes: source and destinations are saved as archived. There are no files behind
// a forwarder, so no restore mode is consulted.
void Engine::restorePartialForwards(const Stage& st, const occupancyMap& here,
                                    const std::string& target, base::Writer& log,
                                    const RestoreSel& sel) {
  eachStaged<model::Forward>(*st.Store, "forwards", [&](const std::string&, model::Forward f) {
    if (!selected(sel.Forwards, f.Source)) return;
    if (!here.restorableBy(f.Source, target)) {
      partSay(log, fmt::format("-- skip forward {} (not yours here)", f.Source));
      return;
    }
    f.Owner = target;
    if (!d.svc.saveForward) return;
    if (auto r = d.svc.saveForward(f); !r)
      partSay(log, fmt::format("!! forward {} not restored: {}", f.Source, r.error().message()));
    else
      partSay(log, fmt::format("==> restored forward {}", f.Source));
  });
}

void Engine::restorePartialDatabases(const Stage& st, const std::string& target, base::Writer& log,
                                     const RestoreOptions& opts) {
  if (!d.mysql || !stagedDirExists(st.Dir, "db")) return;
  // Holds only names the target itself owns here; restoreOneDatabase gets the set to tell
  // databases that are already present from new ones.
  std::set<std::string> existing;
  if (auto dbs = d.mysql->Databases(target)) {
    for (const db::Database& x : *dbs)
      if (x.Owner == target) existing.insert(x.Name);
  }
  const std::string& source = st.Manifest.Account;
  for (const std::string& file : listStaged(st.Dir, "db")) {
    if (file.size() <= 6 || !file.ends_with(kPartDumpSuffix)) continue;
    restorePartialOneDB(st, file, source, target, opts, existing, log);
  }
  // The users of the archive come back whole: a user may hold grants on several databases.
  restoreDBUsers(st, source, target, log);
}

void Engine::restorePartialOneDB(const Stage& st, const std::string& file,
                                 const std::string& source, const std::string& target,
                                 const RestoreOptions& opts, const std::set<std::string>& existing,
                                 base::Writer& log) {
  // The selection lists names as they stand in the archive, so the file name is compared before
  // any renaming: "alice_shop.sql.gz" is looked up as "alice_shop".
  std::string archiveName = file.substr(0, file.size() - kPartDumpSuffix.size());
  if (!selected(opts.Sel.Databases, archiveName)) return;
  // A name that cannot be carried over from the source account to the target is left out before
  // its dump is opened.
  if (!db::RemapIdent(archiveName, source, target).second) return;
  // A partial restore imports the dumps as they are.
  RestoreOptions plain = opts;
  // Only the conversion list is emptied, and on a copy; the other options, the restore modes among
  // them, still reach the import.
  plain.ConvertDBs.clear();
  restoreOneDatabase(st, file, source, target, plain, existing, log);
}

// The order matters: roles first, then the databases, then the grants, because a grant needs both
// its role and its database to exist.
void Engine::restorePartialPGDatabases(const Stage& st, const std::string& target,
                                       const std::vector<std::string>& names, base::Writer& log) {
  if (!d.pg || !d.pg->Installed().second || !stagedDirExists(st.Dir, "pgdb")) return;
  std::vector<pg::BackupRole> roles = pgReadBackupRoles(st);
  if (!roles.empty()) {
    base::NullWriter quiet;
    // The role step writes to a null log and its result is dropped, so trouble with one role does
    // not keep the databases from being restored.
    base::Ignore(d.pg->RestoreRoles(target, roles, quiet));
  }
  std::vector<std::string> dumps = listStaged(st.Dir, "pgdb");
  // Walks the selection rather than the dumps, so databases come back in the order chosen. A name
  // needs a matching file, "alice_shop.sql.gz" for "alice_shop"; others are passed over.
  for (const std::string& name : names) {
    if (!plainName(name) || !selected(dumps, name + std::string(kPartDumpSuffix))) continue;
    pgRestoreOneDB(st, target, name, log, roles);
  }
  if (!roles.empty()) d.pg->RestoreGrants(target, roles, log);
}

void Engine::restorePartialZones(const Stage& st, const model::Account& target,
                                 const occupancyMap& here, const std::vector<std::string>& zones,
                                 base::Writer& log) {
  if (!d.dns) return;
  eachStaged<dns::Zone>(*st.Store, "dnszones", [&](const std::string&, const dns::Zone& z) {
    if (!selected(zones, z.Name)) return;
    if (!here.restorableBy(z.Name, target.Username)) {
      partSay(log, fmt::format("-- skip DNS zone {} (not yours here)", z.Name));
      return;
    }
    // The success line depends on the result, so a zone that was not restored is never reported as
    // restored.
    if (restoreOneZone(st, z, target.Username, log))
      partSay(log, fmt::format("==> restored DNS zone {}", z.Name));
  });
}

void Engine::restorePartialFTP(const Stage& st, const model::Account& target,
                               const std::vector<std::string>& names, base::Writer& log) {
  const std::string& source = st.Manifest.Account;
  std::string sourceHome;
  // If the archive holds no account record the source home stays empty; the folder check further
  // down still confines each login to the target's home.
  if (auto a = state::Load<model::Account>(*st.Store, account::kKind, source)) sourceHome = a->Home;
  HomeRemap remap{sourceHome, target.Home};
  eachStaged<model::FTPUser>(*st.Store, "ftpusers", [&](const std::string&, model::FTPUser u) {
    if (!selected(names, u.Name)) return;
    // The login takes the target's prefix, as in the full restore.
    std::string rest = u.Name;
    // At most one prefix is removed. From alice to bob, "alice_web" gives "web" and then
    // "bob_web", "bob_up" stays "bob_up", and "carol_x" would become "bob_carol_x".
    for (const std::string& prefix : {source + "_", target.Username + "_"})
      if (rest.starts_with(prefix)) {
        rest = rest.substr(prefix.size());
        break;
      }
    // Checked after the prefix is gone, because this remainder is the part of the archive's name
    // that goes into the new login.
    if (!plainName(rest) || rest.find('+') != std::string::npos) {
      partSay(log, fmt::format("!! skipping FTP user {} (not a plain name)", base::Quote(u.Name)));
      return;
    }
    std::string name = target.Username + "_" + rest;
    // The lookup uses the final name, not the archived one, since that is the record about to be
    // written. A login the target already owns is overwritten; one of another owner is kept.
    if (auto live = state::Load<model::FTPUser>(d.live, "ftpusers", name);
        live && live->Owner != target.Username) {
      partSay(log, fmt::format("-- skip FTP user {} (not yours here)", name));
      return;
    }
    // The FTP server serves only folders inside the account's home.
    std::string home = base::CleanPath(remap(u.Home));
    // The path is remapped and cleaned first, so ".." parts are resolved before the comparison.
    // /home/alice/www becomes /home/bob/www and passes, while /etc falls back to /home/bob.
    if (!system::InHome(target.Home, home)) home = target.Home;
    u.Name = name;
    u.Owner = target.Username;
    u.UID = target.UID;
    u.GID = target.GID;
    u.Home = home;
    // FTP users are written straight to the live state, without a service hook, so every field
    // that ties the login to an account must be set above.
    if (state::Save(d.live, "ftpusers", name, u))
      partSay(log, fmt::format("==> restored FTP user {}", name));
  });
}

}  // namespace panel::restore
