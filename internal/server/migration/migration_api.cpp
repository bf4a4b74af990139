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
  firstByteWriter(httpd::ResponseWriter& w, std::string type, std::string attachment)
      : w(w), type(std::move(type)), attachment(std::move(attachment)) {}
  base::Result<void> Write(std::string_view data) override {
    if (started) return w.Write(data);
    held.append(data);
    if (held.size() < kHold) return {};
    return flush();
  }
  // Sends what is held; for a producer that ended well.
  base::Result<void> flush() {
    if (!started) {
      started = true;
      w.Header().Set("Content-Type", type);
      if (!attachment.empty())
        w.Header().Set("Content-Disposition", "attachment; filename=\"" + attachment + "\"");
      w.WriteHeader(200);
    }
    if (held.empty()) return {};
    std::string out = std::move(held);
    held.clear();
    return w.Write(out);
  }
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
  std::string path;
  ~stageRemover() {
    if (path.empty()) return;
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

}  // namespace

void MigrationAPI::routes(const Handle& handle, const APIRoute& apiRoute) {
  using M = void (MigrationAPI::*)(httpd::ResponseWriter&, httpd::Request&, const apiSession&);
  auto add = [&](const char* path, M m, bool write) {
    handle(path, apiRoute([this, m](httpd::ResponseWriter& w, httpd::Request& r,
                                    const apiSession& a) { (this->*m)(w, r, a); },
                          write));
  };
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

std::optional<std::string> MigrationAPI::confine(httpd::ResponseWriter& w, const apiSession& a,
                                                 std::string_view account) const {
  std::string name = trimmed(account);
  if (!migration::mayNameAccount(a.Admin, a.User, name)) {
    apiError(w, 403, "not permitted for this account");
    return std::nullopt;
  }
  return name;
}

std::optional<model::Account> MigrationAPI::existing(httpd::ResponseWriter& w,
                                                     const std::string& user) const {
  auto acct = deps.accounts.Get(user);
  if (!acct) {
    apiError(w, 404, "no such account");
    return std::nullopt;
  }
  return std::move(*acct);
}

void MigrationAPI::apiMigrationServer(httpd::ResponseWriter& w, httpd::Request&,
                                      const apiSession&) {
  apiJSON(w, 200, collectServerInfo());
}

void MigrationAPI::apiMigrationAccounts(httpd::ResponseWriter& w, httpd::Request&,
                                        const apiSession& a) {
  std::vector<std::string> names;
  if (a.Admin) {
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
  migration::migReqAccount req;
  (void)apiDecode(r, req);  // an undecodable body leaves the account empty: refused below
  auto user = confine(w, a, req.Account);
  if (!user) return;
  auto m = manifestOnly(*user);
  if (!m) return apiError(w, 404, m.error().message());
  apiJSON(w, 200, *m);
}

void MigrationAPI::exportStage(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a,
                               bool withHome) {
  migration::migReqAccount req;
  (void)apiDecode(r, req);  // an undecodable body leaves the account empty: refused below
  auto user = confine(w, a, req.Account);
  if (!user) return;
  if (withHome && !existing(w, *user)) return;
  std::optional<backup::excludeSet> ex = excludeOf(req);
  base::NullWriter discard;
  backup::AccountStage stage =
      deps.stager.buildAccountStage(*user, withHome, ex ? &*ex : nullptr, discard);
  stageRemover remove{stage.Path};
  if (!stage.Err) return apiError(w, 500, stage.Err.error().message());
  if (!stage.Failed.empty())
    return apiError(w, 500,
                    "database dump failed: " + fmt::format("{}", fmt::join(stage.Failed, "; ")));
  std::string ip = deps.clientIP(r);
  if (withHome) {
    base::Logf("api migration: key {} ({}) exporting account {} to {}", base::Quote(a.Key.ID),
               a.User, base::Quote(*user), ip);
  } else {
    base::Logf("api migration: key {} ({}) exporting state bundle of {} to {}",
               base::Quote(a.Key.ID), a.User, base::Quote(*user), ip);
  }
  firstByteWriter out(w, "application/gzip", *user + (withHome ? ".tar.gz" : "-state.tar.gz"));
  auto sent = backup::TarGzWith(stage.Path, &out, {.First = {backup::kManifestName}});
  if (sent) sent = out.flush();
  if (!sent) {
    if (withHome) {
      base::Logf("api migration: export of {} failed mid-stream: {}", base::Quote(*user),
                 sent.error().message());
    } else {
      base::Logf("api migration: state bundle of {} failed mid-stream: {}", base::Quote(*user),
                 sent.error().message());
    }
  }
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
  migration::migReqDB req;
  (void)apiDecode(r, req);  // an undecodable body leaves the account empty: refused below
  auto user = confine(w, a, req.Account);
  if (!user) return;
  std::string db = trimmed(req.DB);
  std::vector<std::string> names;
  if (auto all = deps.accounts.Names()) names = std::move(*all);
  if (!migration::dbInNamespace(*user, db, names))
    return apiError(w, 403, "database not in the account namespace");
  firstByteWriter out(w, "application/gzip", db + ".sql.gz");
  auto dumped = deps.mysql.DumpForBackup(db, out);
  if (dumped) dumped = out.flush();
  if (dumped) return;
  if (!out.wrote()) return apiError(w, 500, "database dump failed: " + dumped.error().message());
  base::Logf("api migration: db dump {} failed mid-stream: {}", base::Quote(db),
             dumped.error().message());
}

void MigrationAPI::apiMigrationFiles(httpd::ResponseWriter& w, httpd::Request& r,
                                     const apiSession& a) {
  migration::migReqAccount req;
  (void)apiDecode(r, req);  // an undecodable body leaves the account empty: refused below
  auto user = confine(w, a, req.Account);
  if (!user) return;
  auto acct = existing(w, *user);
  if (!acct) return;
  readerIDs ids = readerFor(a, *acct);
  base::Result<std::vector<migration::syncFile>> list = std::vector<migration::syncFile>{};
  {
    files::AsOwner as(ids.uid, ids.gid);
    list = migration::listHome(acct->Home, true);
  }
  if (!list) return apiError(w, 500, list.error().message());
  migration::dropSiteFolders(*list, req.SkipSites);
  writeJSONText(w, 200, migration::listingJSON(*list));
}

void MigrationAPI::apiMigrationFile(httpd::ResponseWriter& w, httpd::Request& r,
                                    const apiSession& a) {
  migration::migReqFile req;
  (void)apiDecode(r, req);  // an undecodable body leaves the account empty: refused below
  auto user = confine(w, a, req.Account);
  if (!user) return;
  auto acct = existing(w, *user);
  if (!acct) return;
  std::string rel = trimmed(req.Path);
  if (!migration::safeHomePath(acct->Home, rel).second) return apiError(w, 400, "invalid path");
  readerIDs ids = readerFor(a, *acct);
  migration::SyncOpen f;
  {
    files::AsOwner as(ids.uid, ids.gid);
    f = migration::openSyncable(acct->Home, rel);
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
  migration::migReqFiles req;
  (void)apiDecode(r, req);  // an undecodable body leaves the account empty: refused below
  auto user = confine(w, a, req.Account);
  if (!user) return;
  auto acct = existing(w, *user);
  if (!acct) return;
  if (req.Paths.size() > migration::kBatchMaxPaths)
    return apiError(w, 400, fmt::format("at most {} paths", migration::kBatchMaxPaths));
  std::vector<std::string> paths;
  for (const std::string& p : req.Paths) {
    std::string rel = trimmed(p);
    if (!migration::safeHomePath(acct->Home, rel).second) return apiError(w, 400, "invalid path");
    paths.push_back(std::move(rel));
  }
  readerIDs ids = readerFor(a, *acct);
  w.Header().Set("Content-Type", "application/x-tar");
  w.WriteHeader(200);
  // Each file is opened with the reader's rights; a failure only ends the reply early, which
  // the destination tells by the missing end marker.
  files::AsOwner as(ids.uid, ids.gid);
  (void)migration::sendFilesTar(acct->Home, paths, w);
}

void MigrationAPI::apiMigrationSuspend(httpd::ResponseWriter& w, httpd::Request& r,
                                       const apiSession& a) {
  migration::migReqAccount req;
  (void)apiDecode(r, req);  // an undecodable body leaves the account empty: refused below
  auto user = confine(w, a, req.Account);
  if (!user) return;
  if (!existing(w, *user)) return;
  account::Change change;
  change.Suspended = true;
  if (auto done = deps.accounts.Update(*user, change); !done)
    return apiError(w, 500, done.error().message());
  if (deps.applySuspend) deps.applySuspend(*user);
  base::Logf("api migration: key {} ({}) suspended account {} from {}", base::Quote(a.Key.ID),
             a.User, base::Quote(*user), deps.clientIP(r));
  apiJSON(w, 200, migration::migSuspended{.Suspended = *user});
}

std::pair<std::string, std::string> MigrationAPI::zoneAndLabel(const std::string& account,
                                                               std::string_view domain) const {
  return migration::zoneAndLabel(deps.dns.Zones(account), domain);
}

base::Result<int> MigrationAPI::appendZoneIPs(const std::string& zone, const std::string& label,
                                              const std::vector<std::string>& ips) {
  return migration::appendZoneIPs(deps.dns, zone, label, ips);
}

void MigrationAPI::apiMigrationSiteDNS(httpd::ResponseWriter& w, httpd::Request& r,
                                       const apiSession& a) {
  migration::migReqSiteDNS req;
  (void)apiDecode(r, req);  // an undecodable body leaves the account empty: refused below
  auto user = confine(w, a, req.Account);
  if (!user) return;
  std::string domain = base::ToLower(trimmed(req.Domain));
  if (domain.empty() || req.IPs.empty()) return apiError(w, 400, "domain and ips are required");
  auto [zone, label] = zoneAndLabel(*user, domain);
  if (zone.empty()) return apiError(w, 404, "this server is not authoritative for " + domain);
  auto added = appendZoneIPs(zone, label, req.IPs);
  if (!added) return apiError(w, 500, added.error().message());
  apiJSON(w, 200, migration::migAddedIPs{.Zone = zone, .Added = *added});
}

void MigrationAPI::apiMigrationAccess(httpd::ResponseWriter& w, httpd::Request& r,
                                      const apiSession& a) {
  auto user = confine(w, a, r.URL.Query().Get("account"));
  if (!user) return;
  auto rep = accessReportFor(*user);
  if (!rep) return apiError(w, 404, "no such account");
  apiJSON(w, 200, *rep);
}

}  // namespace panel::server
