// The engine's life: installation of BIND or a local PowerDNS, connection of a remote PowerDNS,
// removal, the listen addresses and the engine settings with their bounds.

#include <algorithm>
#include <filesystem>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/dns/install.h"
#include "internal/dns/manager.h"
#include "internal/dns/pdns.h"
#include "internal/dns/powerdns.h"
#include "internal/ledger/ledger.h"
#include "internal/state/state.h"
#include "internal/system/brelvane.h"
#include "internal/system/system.h"

namespace panel::dns {

namespace {

// Installs, connects, reconfigures and removes the DNS engine behind Manager. The public calls
// look at the record under "dns"/"server" first, then hand over to lower-case workers; a worker
// that sets an engine up saves that record as its last step, and uninstall deletes it as its last.
// Settings go into the stored configuration before applyBind or applyPDNS runs. Zone records
// outlive an engine: Uninstall writes them to the carry file before anything is removed, and
// Install and ConnectRemote import them once the new engine is in place. The engine lock is
// counted per thread, so nested calls don't lock twice.
struct engineRow {
  std::string_view key, family, title;
  std::vector<std::string> stock;
  std::string_view service;
};

// Built on the first call and constant afterwards, so the row pointers engineByKey returns stay
// valid for the life of the process.
const std::vector<engineRow>& engineTable() {
  static const std::vector<engineRow> t = {
      {"bind", "bind", "BIND 9", {"bind9", "bind9-utils"}, "named"},
      {"powerdns", "powerdns", "PowerDNS", {"pdns-server", "pdns-backend-mysql"}, "pdns"},
  };
  return t;
}

// Matches the key exactly, case included. An unknown key gives null, which callers that take a key
// from outside must check.
const engineRow* engineByKey(std::string_view key) {
  for (const auto& r : engineTable()) {
    if (r.key == key) return &r;
  }
  return nullptr;
}

thread_local int engineHeld = 0;  // engine locks this thread holds, of any manager

void say(base::Writer& log, const std::string& line) { base::Ignore(log.Write(line)); }

// The error_code overload keeps a failed removal from throwing: it is logged and the uninstall
// goes on. A path that doesn't exist counts as removed, without a message.
void removeTree(base::Writer& log, const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) say(log, "!! could not remove " + path + ": " + ec.message() + "\n");
}

// Needs lo <= hi. For example, clamp(-5, 0, 86400) gives 0 and clamp(90000, 0, 86400) gives 86400.
int64_t clamp(int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); }

bool loopbackHost(std::string_view url) {
  auto rest = url.substr(url.find("://") + 3);
  return rest.starts_with("127.") || rest.starts_with("localhost") || rest.starts_with("[::1]");
}

}  // namespace

std::string normalizeAPIURL(std::string_view url) {
  std::string u(base::TrimSpace(url));
  if (!u.empty() && !u.starts_with("http://") && !u.starts_with("https://")) u = "https://" + u;
  return u;
}

std::vector<std::string> enginePackages(std::string_view key) {
  const engineRow* row = engineByKey(key);
  if (!row) return {};
  return system::BrelvaneStackPkgs(row->stock);
}

// An installed package counts at once, without asking apt. Otherwise the answer hangs on the
// candidate version in apt-cache's policy output, which is "(none)" when no source offers the
// package.
bool pkgInstallable(std::string_view pkg) {
  if (pkgInstalled(pkg)) return true;
  // The "--" ends the options, so a name that starts with a dash is still read as a package name.
  auto out = system::RunOutput("apt-cache", {"policy", "--", std::string(pkg)});
  if (!out) return false;
  auto pos = out->find("Candidate:");
  if (pos == std::string::npos) return false;
  auto end = out->find('\n', pos);
  // 10 is the length of "Candidate:". When the line has no newline after it, end is npos and the
  // length becomes huge; substr then cuts it to the end of the text.
  auto cand = base::TrimSpace(std::string_view(*out).substr(pos + 10, end - pos - 10));
  return !cand.empty() && cand != "(none)";
}

// A null mutex makes an empty lock: it takes nothing, and the destructor then releases nothing and
// leaves the count alone. The count goes up only once the mutex is held.
Manager::EngineLock::EngineLock(std::shared_mutex* m, bool ex) : mu(m), exclusive(ex) {
  if (!mu) return;
  if (exclusive) {
    mu->lock();
  } else {
    mu->lock_shared();
  }
  ++engineHeld;
}

// Must run on the thread that built the lock, since both the count and the ownership of the mutex
// belong to that thread.
Manager::EngineLock::~EngineLock() {
  if (!mu) return;
  --engineHeld;
  if (exclusive) {
    mu->unlock();
  } else {
    mu->unlock_shared();
  }
}

Manager::EngineLock Manager::LockEngine() {
  // A shared_mutex must not be locked again by a thread that already holds it, so a nested call
  // gets an empty lock and works under the outer one.
  if (engineHeld > 0) return EngineLock();
  return EngineLock(&engineMu, true);
}

Manager::EngineLock Manager::sharedEngine() {
  // A thread inside a lane job or another zone change holds the engine already.
  if (engineHeld > 0) return EngineLock();
  return EngineLock(&engineMu, false);
}

std::optional<std::vector<std::string>> Manager::serverIPs() const { return serverIPsOverride; }

// Replaces URL and token together. A caller that wants to change just one has to pass the other as
// well, as UpdateRemote does with the stored values.
base::Result<void> Manager::SetPowerDNS(std::string_view url, std::string_view key) {
  return UpdateConfig([&](dns::Config& c) { c.PowerDNS = {std::string(url), std::string(key)}; });
}

base::Result<void> Manager::SetListenIPs(const std::vector<std::string>& ips) {
  return UpdateConfig([&](dns::Config& c) { c.ListenIPs = ips; });
}

// Stores the values as given. The bounds are applied in ApplyPDNSSettings, so another caller has
// to pass values that are already in range.
base::Result<void> Manager::SetPDNSTuning(const PDNSSettings& s) {
  return UpdateConfig([&](dns::Config& c) { c.PDNS = s; });
}

base::Result<void> Manager::SetBindSettings(const BindSettings& s) {
  return UpdateConfig([&](dns::Config& c) { c.Bind = s; });
}

// The records kept by an earlier Uninstall are imported only after install has succeeded; a failed
// install returns before the import.
base::Result<void> Manager::Install(std::string_view key, base::Writer& log) {
  if (auto rec = Installed()) {
    return base::Err("{} is already active — switch or uninstall it first", rec->Title());
  }
  TRY(install(key, log));
  return importCarried(log);
}

base::Result<void> Manager::install(std::string_view key, base::Writer& log) {
  const engineRow* row = engineByKey(key);
  if (!row) return base::Err("unknown DNS engine {}", base::Quote(key));
  // The choice goes by family, but installBind and installPowerDNSLocal look their packages up
  // under the fixed keys "bind" and "powerdns". A second row of the same family would still
  // install the first row's packages.
  if (row->family == "bind") return installBind(log);
  if (row->family == "powerdns") return installPowerDNSLocal(log);
  return base::Err("unsupported engine {}", base::Quote(row->family));
}

base::Result<void> Manager::installBind(base::Writer& log) {
  auto pkgs = system::BrelvaneStackPkgs(engineByKey("bind")->stock);
  // The returned restore has to be called on every way out of the package step, which is why both
  // error branches call it before returning. It must also come before applyBind, which restarts
  // the service.
  auto restore = denyServiceStart();
  if (auto r = shc(log, "apt-get update"); !r) {
    restore();
    return base::Err(r.error().Wrap("apt update"));
  }
  if (auto r = system::AptInstall(log, pkgs); !r) {
    restore();
    return base::Err(r.error().Wrap("installing BIND"));
  }
  restore();
  base::Ignore(SetBindSettings(BindSettings::Defaults()));
  TRY(applyBind(log, serverIPs()));
  // Enabling concerns the start at boot, so a failure here is logged and doesn't undo an engine
  // that applyBind has just brought up.
  if (!sh(log, "systemctl", {"enable", "named"}))
    say(log, "!! could not enable named (continuing)\n");
  say(log, "==> BIND is up.\n");
  ledger::Entry e;
  e.Component = "dns";
  e.Title = "BIND 9";
  e.Packages = pkgs;
  e.Services = {"named"};
  e.Dirs = {"/etc/bind", "/var/lib/bind", "/var/cache/bind"};
  base::Ignore(ledger::Record(e));
  // Saved last: if the packages or applyBind fail, the function returns without a record, so no
  // half-installed engine is marked active here.
  return state::Save(store, "dns", "server", Record{"bind", "local", "named", base::Time::Now()});
}

base::Result<void> Manager::installPowerDNSLocal(base::Writer& log) {
  // Checked before any package is touched, because setupPDNSDatabase further down needs a server
  // that answers.
  if (!sqlServerAnswers()) {
    return base::Err("PowerDNS (local) needs the SQL server — install MySQL/MariaDB first");
  }
  auto pkgs = system::BrelvaneStackPkgs(engineByKey("powerdns")->stock);
  auto restore = denyServiceStart();
  if (auto r = shc(log, "apt-get update"); !r) {
    restore();
    return base::Err(r.error().Wrap("apt update"));
  }
  if (auto r = system::AptInstall(log, pkgs); !r) {
    restore();
    return base::Err(r.error().Wrap("installing PowerDNS"));
  }
  restore();
  std::string dbPassword = TRY(setupPDNSDatabase(log));
  std::string apiKey = base::genSecret(32);
  // The values are positional, so reordering the fields of PDNSSettings would silently change what
  // a new installation starts with.
  base::Ignore(SetPDNSTuning(PDNSSettings{3600, true, 20, 60, 20, "", "", 4, false}));
  TRY(applyPDNS(log, dbPassword, apiKey, serverIPs()));
  if (!sh(log, "systemctl", {"enable", "pdns"}))
    say(log, "!! could not enable pdns (continuing)\n");
  // The connection is stored only after applyPDNS has accepted the same key, so the panel's client
  // and the server's configuration agree on it.
  TRY(SetPowerDNS(kPDNSLocalURL, apiKey));
  // The API comes up a while after the service; what follows (zones) needs it.
  if (auto r = waitPDNS(kPDNSLocalURL, apiKey, log); !r) {
    // A slow API is only a warning: the package, database and configuration are in place, so the
    // installation goes on and is recorded.
    say(log, "!! PowerDNS API not reachable yet: " + r.error().message() + "\n");
  } else {
    say(log, "==> PowerDNS API is up on 127.0.0.1:8081\n");
  }
  say(log, "==> PowerDNS (local) is up.\n");
  ledger::Entry e;
  e.Component = "dns";
  e.Title = "PowerDNS";
  e.Packages = pkgs;
  e.Services = {"pdns"};
  e.Dirs = {kPDNSDir, kPDNSDropInDir};
  base::Ignore(ledger::Record(e));
  return state::Save(store, "dns", "server",
                     Record{"powerdns", "local", "pdns", base::Time::Now()});
}

base::Result<void> Manager::ConnectRemote(std::string_view url, std::string_view key,
                                          base::Writer& log) {
  if (auto rec = Installed()) {
    return base::Err("{} is already active — switch or uninstall it first", rec->Title());
  }
  TRY(connectRemote(url, key, log));
  return importCarried(log);
}

// Blank fields keep their stored values: an empty key with a new URL tests that URL with the
// stored token. Having no engine at all is accepted too, but unlike ConnectRemote this imports no
// carried records.
base::Result<void> Manager::UpdateRemote(std::string_view url, std::string_view key,
                                         base::Writer& log) {
  auto rec = Installed();
  if (rec && !(rec->Family == "powerdns" && rec->Mode == "remote")) {
    return base::Err("{} is already active — switch or uninstall it first", rec->Title());
  }
  auto stored = Config().PowerDNS;
  std::string u(base::TrimSpace(url)), k(base::TrimSpace(key));
  if (u.empty()) u = stored.URL;
  if (k.empty()) k = stored.Token;
  return connectRemote(u, k, log);
}

base::Result<void> Manager::connectRemote(std::string_view rawURL, std::string_view rawKey,
                                          base::Writer& log) {
  std::string url = normalizeAPIURL(rawURL);
  std::string key(base::TrimSpace(rawKey));
  if (url.empty() || key.empty()) return base::Err("both the API URL and token are required");
  say(log, "==> testing PowerDNS API at " + url + "\n");
  if (url.starts_with("http://") && !loopbackHost(url)) {
    say(log, "!! " + url + " is plain HTTP: the API key travels unencrypted to that host\n");
  }
  // The ping comes before either save, so a wrong address or key leaves the stored connection and
  // the engine record as they were.
  if (auto r = pdnsClient(url, key).Ping(); !r) {
    return base::Err(r.error().Wrap("connection failed"));
  }
  say(log, "==> connection OK.\n");
  TRY(SetPowerDNS(url, key));
  return state::Save(store, "dns", "server", Record{"powerdns", "remote", "", base::Time::Now()});
}

base::Result<void> Manager::Uninstall(base::Writer& log) {
  auto rec = Installed();
  if (!rec) return base::Err("no DNS engine is active");
  // The zones stay listed: their records wait in the carry file for the next engine.
  auto snaps = snapshotZones(log);
  if (!snaps.empty()) {
    // Has to succeed before uninstall runs, because that deletes the zone files or drops the
    // database the records came from.
    if (auto r = saveCarry(snaps); !r) {
      return base::Err(r.error().Wrap("keeping the zones' records — engine NOT removed"));
    }
    say(log, fmt::format("==> the records of {} zone(s) are kept in {} until an engine is "
                         "installed again\n",
                         snaps.size(), carryFile));
  }
  return uninstall(*rec, log);
}

// Stops the service first, then purges the packages, then removes what they left behind. These
// steps are best effort, so one failure doesn't block the rest; the result returned is that of
// deleting the engine record.
base::Result<void> Manager::uninstall(const Record& rec, base::Writer& log) {
  if (rec.Family == "bind") {
    base::Ignore(sh(log, "systemctl", {"disable", "--now", "named"}));
    base::Ignore(aptPurge(log, {"bind9", "bind9-utils", "brelvane-bind"}));
    for (const char* d :
         {"/etc/bind", "/var/lib/bind", "/var/cache/bind", "/etc/systemd/system/named.service.d"}) {
      removeTree(log, d);
    }
    base::Ignore(sh(log, "systemctl", {"daemon-reload"}));
    // Any PowerDNS mode other than "remote" is treated as a local installation, with its packages,
    // directories and database to remove.
    say(log, "==> removed BIND config, zones and keys\n");
  } else if (rec.Family == "powerdns" && rec.Mode != "remote") {
    base::Ignore(sh(log, "systemctl", {"disable", "--now", "pdns"}));
    base::Ignore(aptPurge(log, {"pdns-server", "pdns-backend-mysql", "brelvane-powerdns"}));
    removeTree(log, kPDNSDir);
    removeTree(log, kPDNSDropInDir);
    base::Ignore(sh(log, "systemctl", {"daemon-reload"}));
    dropPDNSDatabase(log);
    say(log, "==> removed PowerDNS config and dropped its database\n");
  } else {
    say(log, "==> forgetting the remote PowerDNS connection.\n");
  }
  base::Ignore(shc(log, "env DEBIAN_FRONTEND=noninteractive apt-get autoremove -y --purge"));
  // Needed after a local PowerDNS as well, since installPowerDNSLocal stores its own URL and key
  // in the same place.
  base::Ignore(SetPowerDNS("", ""));
  return store.Delete("dns", "server");
}

// Reads the database password and API key back from the existing configuration, so applying new
// settings keeps both instead of generating new ones.
base::Result<void> Manager::applyLocalPDNS(base::Writer& log) {
  auto [pw, key] = readPDNSSecrets();
  if (pw.empty() || key.empty()) {
    return base::Err("PowerDNS credentials missing from {}", kPDNSConf);
  }
  return applyPDNS(log, pw, key, serverIPs());
}

base::Result<void> Manager::ApplyListen(base::Writer& log) {
  auto rec = Installed();
  if (!rec) return base::Err("no DNS engine is active");
  if (rec->Family == "bind") return applyBind(log, serverIPs());
  if (rec->Family == "powerdns" && rec->Mode == "local") return applyLocalPDNS(log);
  say(log, "==> remote PowerDNS — nothing to bind locally.\n");
  return {};
}

base::Result<void> Manager::ApplyPDNSSettings(base::Writer& log, PDNSSettings s) {
  auto rec = Installed();
  if (!rec || rec->Family != "powerdns" || rec->Mode != "local") {
    return base::Err("PowerDNS (local) is not active");
  }
  // Out-of-range values are pulled to the nearest bound rather than refused: 0 for
  // MaxTCPConnections becomes 1, and 12 for LogLevel becomes 9.
  s.DefaultTTL = clamp(s.DefaultTTL, 0, 2147483);
  s.QueryCacheTTL = clamp(s.QueryCacheTTL, 0, 86400);
  s.NegqueryCacheTTL = clamp(s.NegqueryCacheTTL, 0, 86400);
  s.MaxTCPConnections = clamp(s.MaxTCPConnections, 1, 10000);
  s.LogLevel = clamp(s.LogLevel, 0, 9);
  s.AllowAXFRIPs = sanitizeIPList(s.AllowAXFRIPs, true);
  s.AlsoNotify = sanitizeIPList(s.AlsoNotify, false, true);
  // Saved before applying, because applyLocalPDNS is handed no settings. If applying fails,
  // nothing here puts the previous values back.
  TRY(SetPDNSTuning(s));
  return applyLocalPDNS(log);
}

base::Result<void> Manager::ApplyBindSettings(base::Writer& log, BindSettings s) {
  auto rec = Installed();
  if (!rec || rec->Family != "bind") return base::Err("BIND is not active");
  // Both numbers may be 0, unlike the PowerDNS connection limit, whose lower bound is 1.
  s.RateLimit = clamp(s.RateLimit, 0, 1000000);
  s.TCPClients = clamp(s.TCPClients, 0, 100000);
  s.AllowTransfer = sanitizeIPList(s.AllowTransfer, true);
  s.AlsoNotify = sanitizeIPList(s.AlsoNotify, false);
  TRY(SetBindSettings(s));
  return applyBind(log, serverIPs());
}

}  // namespace panel::dns
