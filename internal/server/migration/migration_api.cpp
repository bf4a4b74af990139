/*
 * Each handler that takes an account follows the same path: decode the request, hold the named
 * account to what the key may name, load its record where needed, then answer with JSON or a
 * stream. The helpers answer their own refusals and return nothing, so a handler that gets an
 * empty optional must return without writing again. Archives and database dumps are sent through a
 * writer that holds back the first bytes, so a late failure can still get an error status; home
 * files are checked first and then sent directly. The listing and the home files are read under
 * files::AsOwner with the ids chosen for the key.
 */
#include "internal/server/migration/migration_api.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "internal/account/account.h"
#include "internal/backup/account.h"
#include "internal/backup/tar.h"
#include "internal/base/go_format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/db/manager.h"
#include "internal/dns/manager.h"
#include "internal/files/files.h"
#include "internal/migration/filetar.h"
#include "internal/migration/homesync.h"
#include "internal/migration/listing.h"
#include "internal/migration/source.h"
#include "internal/server/facts.h"

namespace panel::server {
namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The exclude set of a request's skip lists; none when all three are empty.
std::optional<backup::excludeSet> excludeOf(const migration::migReqAccount& req) {
  backup::excludeSet ex;
  // The maps serve as sets: a name sent twice counts once, and names are taken as sent, untrimmed.
  for (const std::string& n : req.SkipDBs) ex.DBs[n] = true;
  for (const std::string& n : req.SkipPGDBs) ex.PGDBs[n] = true;
  for (const std::string& n : req.SkipSites) ex.Sites[n] = true;
  if (ex.empty()) return std::nullopt;
  return ex;
}

// Sends the stream's status and headers once its first 64 KiB are in (or it ended), so that a
// producer that fails before that (a dump tool that writes its compressed header first and
// then fails) can still be answered with an error.
class firstByteWriter : public base::Writer {
 public:
  // The response writer is held by reference and must outlive this object. An empty attachment
  // means no Content-Disposition header.
  firstByteWriter(httpd::ResponseWriter& w, std::string type, std::string attachment)
      : w(w), type(std::move(type)), attachment(std::move(attachment)) {}
  base::Result<void> Write(std::string_view data) override {
    if (started) return w.Write(data);
    held.append(data);
    // Success here means held, not sent. With writes of 40,000 and 30,000 bytes the first stays in
    // memory; the second brings the total to 70,000, past 65,536, and all of it goes out in one
    // write after the headers.
    if (held.size() < kHold) return {};
    return flush();
  }
  // Sends what is held; for a producer that ended well.
  base::Result<void> flush() {
    if (!started) {
      // Set before anything is sent, so that wrote() is true even when the write below fails and
      // no caller then tries a second status.
      started = true;
      w.Header().Set("Content-Type", type);
      if (!attachment.empty())
        w.Header().Set("Content-Disposition", "attachment; filename=\"" + attachment + "\"");
      w.WriteHeader(200);
    }
    // A producer that wrote nothing still gets its status and headers above; a second flush ends
    // here.
    if (held.empty()) return {};
    std::string out = std::move(held);
    // A moved-from string has no guaranteed content, so it is cleared explicitly.
    held.clear();
    return w.Write(out);
  }
  // True once status 200 is committed; until then the caller can still answer with an error.
  bool wrote() const { return started; }

 private:
  static constexpr size_t kHold = 64 << 10;
  httpd::ResponseWriter& w;
  std::string type, attachment;
  std::string held;
  bool started = false;
};

// Removes an export's stage when the request ends, whatever its outcome.
struct stageRemover {
  // Keep this as one named local: a copy would remove the same directory when it goes out of
  // scope.
  std::string path;
  ~stageRemover() {
    if (path.empty()) return;
    // The error_code overload reports a failed removal instead of throwing it, since an exception
    // leaving a destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The ids a non-administrator's request reads the home with; none (root) for an administrator.
struct readerIDs {
  int64_t uid = -1, gid = -1;
};
readerIDs readerFor(const apiSession& a, const model::Account& acct) {
  if (a.Admin) return {};
  return {acct.UID, acct.GID};
}

// The trimmed account when a may name it, else the 403 is answered and nothing returned. The API's
// answers are named in full: the wizard's apiError of one text stands beside them in a unity build.
std::optional<std::string> confine(httpd::ResponseWriter& w, const apiSession& a,
                                   std::string_view account) {
  // The name that is checked is the name returned, so " bob " is both judged and used as "bob".
  std::string name = trimmed(account);
  if (!migration::mayNameAccount(a.Admin, a.User, name)) {
    server::apiError(w, 403, "not permitted for this account");
    return std::nullopt;
  }
  return name;
}

// The account record, else 404 "no such account" is answered.
std::optional<model::Account> existing(httpd::ResponseWriter& w, const account::Manager& accounts,
                                       const std::string& user) {
  // Whatever makes the lookup fail, not only a missing record, is answered as 404.
  auto acct = accounts.Get(user);
  if (!acct) {
    server::apiError(w, 404, "no such account");
    return std::nullopt;
  }
  return std::move(*acct);
}

// A request's body and the account it names, as the key may name it.
template <class Req>
struct asked {
  Req req;
  // The trimmed and permitted name. Handlers use this one; req.Account is still as the caller sent
  // it.
  std::string user;
};
template <class Req>
std::optional<asked<Req>> askedOf(httpd::ResponseWriter& w, httpd::Request& r,
                                  const apiSession& a) {
  asked<Req> q;
  (void)apiDecode(r, q.req);  // an undecodable body leaves the account empty: refused here
  auto user = confine(w, a, q.req.Account);
  if (!user) return std::nullopt;
  q.user = std::move(*user);
  return q;
}

// A request that reads an account's home: its body, the account's record and the ids the home
// is read with; nothing when refused (403 or 404, answered).
template <class Req>
struct askedHome {
  Req req;
  model::Account acct;
  readerIDs ids;
};
template <class Req>
std::optional<askedHome<Req>> askedHomeOf(httpd::ResponseWriter& w, httpd::Request& r,
                                          const apiSession& a, const account::Manager& accounts) {
  // Permission comes before existence, so an owner's key gets the same 403 for another account
  // whether or not it exists.
  auto q = askedOf<Req>(w, r, a);
  if (!q) return std::nullopt;
  auto acct = existing(w, accounts, q->user);
  if (!acct) return std::nullopt;
  // Taken before the record is moved into the result on the next line.
  readerIDs ids = readerFor(a, *acct);
  return askedHome<Req>{std::move(q->req), std::move(*acct), ids};
}

}  // namespace

void MigrationAPI::routes(const Handle& handle, const APIRoute& apiRoute) {
  using M = void (MigrationAPI::*)(httpd::ResponseWriter&, httpd::Request&, const apiSession&);
  // The registered handlers capture this, so the MigrationAPI object must outlive the routes.
  auto add = [&](const char* path, M m, bool write) {
    handle(path, apiRoute([this, m](httpd::ResponseWriter& w, httpd::Request& r,
                                    const apiSession& a) { (this->*m)(w, r, a); },
                          write));
  };
  // The last argument marks endpoints that need a key with write access. Only suspend and
  // dns/addip set it, so a read-only key can still fetch manifests, archives, dumps and files.
  add("/api/v1/migration/server", &MigrationAPI::apiMigrationServer, false);
  add("/api/v1/migration/accounts", &MigrationAPI::apiMigrationAccounts, false);
  add("/api/v1/migration/manifest", &MigrationAPI::apiMigrationManifest, false);
  add("/api/v1/migration/backup", &MigrationAPI::apiMigrationBackup, false);
  add("/api/v1/migration/state", &MigrationAPI::apiMigrationState, false);
  add("/api/v1/migration/files", &MigrationAPI::apiMigrationFiles, false);
  add("/api/v1/migration/file", &MigrationAPI::apiMigrationFile, false);
  add("/api/v1/migration/files/tar", &MigrationAPI::apiMigrationFilesTar, false);
  add("/api/v1/migration/db", &MigrationAPI::apiMigrationDB, false);
  add("/api/v1/migration/suspend", &MigrationAPI::apiMigrationSuspend, true);
  add("/api/v1/migration/dns/addip", &MigrationAPI::apiMigrationSiteDNS, true);
  add("/api/v1/migration/access", &MigrationAPI::apiMigrationAccess, false);
}

void MigrationAPI::apiMigrationServer(httpd::ResponseWriter& w, httpd::Request&,
                                      const apiSession&) {
  apiJSON(w, 200, collectServerInfo());
}

void MigrationAPI::apiMigrationAccounts(httpd::ResponseWriter& w, httpd::Request&,
                                        const apiSession& a) {
  std::vector<std::string> names;
  if (a.Admin) {
    // If the names cannot be read, the administrator gets an empty list with status 200, not an
    // error.
    if (auto all = deps.accounts.Names()) names = std::move(*all);
    std::sort(names.begin(), names.end());
  } else {
    names.push_back(a.User);
  }
  migration::migAccountList list;
  for (const std::string& n : names) list.Accounts.push_back(migAccountInfo(n));
  apiJSON(w, 200, list);
}

void MigrationAPI::apiMigrationManifest(httpd::ResponseWriter& w, httpd::Request& r,
                                        const apiSession& a) {
  auto q = askedOf<migration::migReqAccount>(w, r, a);
  if (!q) return;
  // No separate record check is needed: manifestOnly reports an unreadable record itself, and its
  // message becomes the 404 text.
  auto m = manifestOnly(q->user);
  if (!m) return apiError(w, 404, m.error().message());
  apiJSON(w, 200, *m);
}

// Builds the complete stage on disk before the first byte is sent, so a staging failure can be
// answered with a plain 500; only the packing of the finished stage is streamed.
void MigrationAPI::exportStage(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a,
                               bool withHome) {
  auto q = askedOf<migration::migReqAccount>(w, r, a);
  if (!q) return;
  // Only the full archive looks the record up first. For an unknown account the state bundle fails
  // during staging instead, with 500 rather than 404.
  if (withHome && !existing(w, deps.accounts, q->user)) return;
  std::optional<backup::excludeSet> ex = excludeOf(q->req);
  base::NullWriter discard;
  // The stager gets a pointer into ex, or null when nothing is skipped, so ex must live through
  // this call.
  backup::AccountStage stage =
      deps.stager.buildAccountStage(q->user, withHome, ex ? &*ex : nullptr, discard);
  // Declared before the error returns below, so that a partly built stage is removed too; on
  // success it goes after the stream has ended.
  stageRemover remove{stage.Path};
  if (!stage.Err) return apiError(w, 500, stage.Err.error().message());
  // One failed dump refuses the whole export, so the destination never takes an archive without
  // that database for a complete one.
  if (!stage.Failed.empty())
    return apiError(w, 500,
                    "database dump failed: " + fmt::format("{}", fmt::join(stage.Failed, "; ")));
  // Names the key by its ID, never by its token, and is logged before streaming so that a broken
  // transfer leaves a trace as well.
  base::Logf("api migration: key {} ({}) exporting {} {} to {}", base::Quote(a.Key.ID), a.User,
             withHome ? "account" : "state bundle of", base::Quote(q->user), deps.clientIP(r));
  firstByteWriter out(w, "application/gzip", q->user + (withHome ? ".tar.gz" : "-state.tar.gz"));
  // The manifest goes first, so that a reader meets it before the larger members.
  auto sent = backup::TarGzWith(stage.Path, &out, {.First = {backup::kManifestName}});
  // An archive below 64 KiB is still held in full at this point, and only this call sends it.
  if (sent) sent = out.flush();
  if (!sent)
    base::Logf("api migration: {} of {} failed mid-stream: {}",
               withHome ? "export" : "state bundle", base::Quote(q->user), sent.error().message());
}

void MigrationAPI::apiMigrationBackup(httpd::ResponseWriter& w, httpd::Request& r,
                                      const apiSession& a) {
  exportStage(w, r, a, true);
}

void MigrationAPI::apiMigrationState(httpd::ResponseWriter& w, httpd::Request& r,
                                     const apiSession& a) {
  exportStage(w, r, a, false);
}

void MigrationAPI::apiMigrationDB(httpd::ResponseWriter& w, httpd::Request& r,
                                  const apiSession& a) {
  auto q = askedOf<migration::migReqDB>(w, r, a);
  if (!q) return;
  std::string db = trimmed(q->req.DB);
  std::vector<std::string> names;
  // Every account's name is needed, because the longest matching account prefix decides the owner:
  // with accounts bob and bob_x, bob_x_shop belongs to bob_x and is refused to bob.
  if (auto all = deps.accounts.Names()) names = std::move(*all);
  if (!migration::dbInNamespace(q->user, db, names))
    return apiError(w, 403, "database not in the account namespace");
  firstByteWriter out(w, "application/gzip", db + ".sql.gz");
  auto dumped = deps.mysql.DumpForBackup(db, out);
  if (dumped) dumped = out.flush();
  if (dumped) return;
  // While nothing has been sent the failure becomes a 500; after that the status is gone and it
  // can only be logged.
  if (!out.wrote()) return apiError(w, 500, "database dump failed: " + dumped.error().message());
  base::Logf("api migration: db dump {} failed mid-stream: {}", base::Quote(db),
             dumped.error().message());
}

void MigrationAPI::apiMigrationFiles(httpd::ResponseWriter& w, httpd::Request& r,
                                     const apiSession& a) {
  auto q = askedHomeOf<migration::migReqListing>(w, r, a, deps.accounts);
  if (!q) return;
  // Refused before the home is read; exactly the limit is still allowed.
  if (q->req.Paths.size() > migration::kSumsPerAsk)
    return apiError(w, 400, fmt::format("at most {} files at once", migration::kSumsPerAsk));
  // Declared outside the block so that the reader's ids apply only while the home is read, not
  // while the answer is written.
  base::Result<std::string> reply = std::string();
  {
    files::AsOwner as(q->ids.uid, q->ids.gid);
    reply = migration::listingReply(q->acct.Home, q->req);
  }
  if (!reply) return apiError(w, 500, reply.error().message());
  writeJSONText(w, 200, *reply);
}

void MigrationAPI::apiMigrationFile(httpd::ResponseWriter& w, httpd::Request& r,
                                    const apiSession& a) {
  auto q = askedHomeOf<migration::migReqFile>(w, r, a, deps.accounts);
  if (!q) return;
  std::string rel = trimmed(q->req.Path);
  // A path that is unusable in itself, such as an empty one, is 400. One that is well formed but
  // may not be served passes here and is refused by openSyncable with 404.
  if (!migration::safeHomePath(q->acct.Home, rel).second) return apiError(w, 400, "invalid path");
  migration::SyncOpen f;
  {
    files::AsOwner as(q->ids.uid, q->ids.gid);
    // Access rights are tested at this open; sending needs only the descriptor, so it can happen
    // after the block.
    f = migration::openSyncable(q->acct.Home, rel);
  }
  if (!f.ok()) {
    return apiError(w, 404,
                    f.failure == migration::SyncOpenFailure::kCannotOpen ? "cannot open file"
                                                                         : "not a syncable file");
  }
  w.Header().Set("Content-Type", "application/octet-stream");
  w.WriteHeader(200);
  // A failure here only ends the reply early: the destination checks what it received.
  (void)migration::sendFile(f.fd, w);
  ::close(f.fd);
}

void MigrationAPI::apiMigrationFilesTar(httpd::ResponseWriter& w, httpd::Request& r,
                                        const apiSession& a) {
  auto q = askedHomeOf<migration::migReqFiles>(w, r, a, deps.accounts);
  if (!q) return;
  if (q->req.Paths.size() > migration::kBatchMaxPaths)
    return apiError(w, 400, fmt::format("at most {} paths", migration::kBatchMaxPaths));
  std::vector<std::string> paths;
  // Every path is checked before the status is sent, because one unusable path refuses the whole
  // batch with 400.
  for (const std::string& p : q->req.Paths) {
    std::string rel = trimmed(p);
    if (!migration::safeHomePath(q->acct.Home, rel).second) return apiError(w, 400, "invalid path");
    paths.push_back(std::move(rel));
  }
  // From here on, a path that cannot be served is left out of the tar instead of being reported.
  w.Header().Set("Content-Type", "application/x-tar");
  w.WriteHeader(200);
  // Each file is opened with the reader's rights; a failure only ends the reply early, which
  // the destination tells by the missing end marker.
  files::AsOwner as(q->ids.uid, q->ids.gid);
  (void)migration::sendFilesTar(q->acct.Home, paths, w);
}

void MigrationAPI::apiMigrationSuspend(httpd::ResponseWriter& w, httpd::Request& r,
                                       const apiSession& a) {
  auto q = askedOf<migration::migReqAccount>(w, r, a);
  if (!q) return;
  if (!existing(w, deps.accounts, q->user)) return;
  account::Change change;
  change.Suspended = true;
  if (auto done = deps.accounts.Update(q->user, change); !done)
    return apiError(w, 500, done.error().message());
  // The record is changed first, so a failed update leaves the host side untouched. The hook is
  // optional, and calling an empty std::function would throw.
  if (deps.applySuspend) deps.applySuspend(q->user);
  base::Logf("api migration: key {} ({}) suspended account {} from {}", base::Quote(a.Key.ID),
             a.User, base::Quote(q->user), deps.clientIP(r));
  apiJSON(w, 200, migration::migSuspended{.Suspended = q->user});
}

std::pair<std::string, std::string> MigrationAPI::zoneAndLabel(const std::string& account,
                                                               std::string_view domain) const {
  // Only this account's own zones are searched, so a domain held in another account's zone counts
  // as not found.
  return migration::zoneAndLabel(deps.dns.Zones(account), domain);
}

base::Result<int> MigrationAPI::appendZoneIPs(const std::string& zone, const std::string& label,
                                              const std::vector<std::string>& ips) {
  return migration::appendZoneIPs(deps.dns, zone, label, ips);
}

void MigrationAPI::apiMigrationSiteDNS(httpd::ResponseWriter& w, httpd::Request& r,
                                       const apiSession& a) {
  auto q = askedOf<migration::migReqSiteDNS>(w, r, a);
  if (!q) return;
  std::string domain = base::ToLower(trimmed(q->req.Domain));
  if (domain.empty() || q->req.IPs.empty()) return apiError(w, 400, "domain and ips are required");
  auto [zone, label] = zoneAndLabel(q->user, domain);
  if (zone.empty()) return apiError(w, 404, "this server is not authoritative for " + domain);
  auto added = appendZoneIPs(zone, label, q->req.IPs);
  if (!added) return apiError(w, 500, added.error().message());
  apiJSON(w, 200, migration::migAddedIPs{.Zone = zone, .Added = *added});
}

void MigrationAPI::apiMigrationAccess(httpd::ResponseWriter& w, httpd::Request& r,
                                      const apiSession& a) {
  // This endpoint takes the account from the query rather than from a body, so it calls confine
  // directly.
  auto user = confine(w, a, r.URL.Query().Get("account"));
  if (!user) return;
  auto rep = accessReportFor(*user);
  if (!rep) return apiError(w, 404, "no such account");
  apiJSON(w, 200, *rep);
}

}  // namespace panel::server
