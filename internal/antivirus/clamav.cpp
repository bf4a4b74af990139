// The ClamAV engine: installation, the community signature feeds, on-access scanning through
// clamd's on-access block and the clamonacc service, the engine's status and the removal of the
// former scan timer. Every step that changes the host writes its progress into the job log.

#include <dirent.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <span>

#include "internal/antivirus/antivirus.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/ledger/ledger.h"
#include "internal/system/admin.h"

namespace panel::antivirus {
namespace {

constexpr std::string_view kMarker = "# panel-onaccess";
// A feed file larger than this is refused.
constexpr int64_t kFeedMax = 100 << 20;

constexpr std::string_view kSaneFiles[] = {
    "sanesecurity.ftm", "sigwhitelist.ign2", "foxhole_generic.cdb", "foxhole_filename.cdb",
    "foxhole_js.cdb",   "winnow_malware.hdb", "winnow_malware_links.ndb", "winnow.attachments.hdb",
    "malwarehash.hsb",  "rogue.hdb",          "jurlbl.ndb",               "phish.ndb",
    "scam.ndb",         "junk.ndb"};
constexpr std::string_view kRFXNFiles[] = {"rfxn.ndb", "rfxn.hdb"};

struct LogLine {
  base::Writer& w;
  void operator()(std::string_view line) { base::Ignore(w.Write(std::string(line) + "\n")); }
};

std::string withSlash(std::string s) {
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

// A path that a unit file's ExecStart= takes as one argument, as systemd reads it: no blank,
// quote, backslash, specifier (%) or variable ($).
bool plainUnitPath(std::string_view p) {
  if (!p.starts_with('/')) return false;
  for (unsigned char c : p)
    if (c <= ' ' || c == 0x7f || std::string_view("\"'\\%$;").find(static_cast<char>(c)) !=
                                     std::string_view::npos)
      return false;
  return true;
}

}  // namespace

std::string parseSigtoolField(std::string_view out, std::string_view key);

bool Manager::Running() {
  auto [out, err] = opts.host.runOutput("systemctl", {"is-active", "clamav-daemon"}, {});
  return base::TrimSpace(out) == "active";
}

bool Manager::hasDatabase() const {
  for (const char* db : {"main.cvd", "main.cld", "daily.cvd", "daily.cld"}) {
    struct stat st {};
    if (::stat((opts.host.dbDir + "/" + db).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size > 0)
      return true;
  }
  return false;
}

base::Result<void> Manager::runFreshclam(base::Writer& w) {
  base::Ignore(opts.host.runStream(w, "systemctl", {"stop", "clamav-freshclam"}));
  auto fresh = opts.host.runStream(w, "freshclam", {});
  SignatureUpdate rec{.At = base::Time::Now().UTC().RFC3339(),
                      .Error = fresh ? "" : fresh.error().message()};
  base::Ignore(state::Save(store, kFeedsKind, kSignatureUpdateName, rec));
  return fresh;
}

base::Result<void> Manager::Install(base::Writer& w) {
  LogLine log{w};
  const Host& h = opts.host;
  log("==> installing ClamAV (engine + signature updater)");
  if (auto done = h.runStream(w, "apt-get",
                              {"-o", "DPkg::Lock::Timeout=300", "install", "-y",
                               "--no-install-recommends", "clamav", "clamav-daemon",
                               "clamav-freshclam", "clamdscan"});
      !done) {
    return base::Err(done.error().Wrap("apt install clamav"));
  }
  log("==> downloading initial virus database (this can take a few minutes)…");
  if (auto fresh = runFreshclam(w); !fresh)
    log(fmt::format("!! initial freshclam: {} (the updater service will retry)",
                    fresh.error().message()));
  base::Ignore(h.runStream(w, "systemctl", {"enable", "--now", "clamav-freshclam"}));
  base::Ignore(h.runStream(w, "systemctl", {"enable", "--now", "clamav-daemon"}));
  TRY(cfg.Update([](config::Config& c) {
    c.Antivirus.Installed = true;
    if (c.Antivirus.MaxFileMB == 0) c.Antivirus.MaxFileMB = 25;
  }));
  if (auto applied = Apply(w); !applied) log("!! apply: " + applied.error().message());
  ledger::Entry entry;
  entry.Component = "antivirus";
  entry.Title = "ClamAV";
  entry.Packages = {"clamav", "clamav-daemon", "clamav-freshclam", "clamdscan"};
  entry.Services = {"clamav-daemon", "clamav-freshclam"};
  entry.Dirs = {"/etc/clamav"};
  entry.DataDirs = {h.dbDir};
  base::Ignore(ledger::Record(entry));
  if (!hasDatabase()) {
    log("!! no virus signatures are on this host yet: clamd cannot start and no scan can run "
        "until a signature update succeeds (Update signatures, or the updater service once the "
        "host reaches ClamAV's mirrors)");
    log("==> ClamAV installed — waiting for its signatures");
    return {};
  }
  if (!Running()) {
    log("!! clamd is not running: see its log with journalctl -u clamav-daemon");
    log("==> ClamAV installed — the engine is not running");
    return {};
  }
  log("==> ClamAV installed and running");
  return {};
}

base::Result<void> Manager::Apply(base::Writer& w) {
  if (!EngineInstalled()) return {};
  if (auto up = UpdateSignatures(w); !up)
    LogLine{w}("!! signature update: " + up.error().message());
  base::Ignore(applyRealtime(w));
  return {};
}

base::Result<void> Manager::download(const std::string& url, const std::string& target) {
  // Signatures decide what the scanner trusts: only over verified TLS.
  if (!url.starts_with("https://")) return base::Err("{}: only https feeds are fetched", url);
  std::string dir = opts.host.dbDir + "/.panel-feed-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr)
    return base::Err(base::ErrnoError("make a download folder in " + opts.host.dbDir));
  auto cleanup = [&dir] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  std::string name = target.substr(target.rfind('/') + 1);
  std::string tmp = dir + "/" + name;
  auto [out, got] = opts.host.runOutput(
      "curl",
      {"--proto", "=https", "--proto-redir", "=https", "-fsSL", "--max-time", "60",
       "--max-filesize", std::to_string(kFeedMax), "-o", tmp, url},
      {});
  if (!got) {
    cleanup();
    std::string text(base::TrimSpace(out));
    return base::Err("{}", text.empty() ? got.error().message() : text);
  }
  struct stat st {};
  if (::stat(tmp.c_str(), &st) != 0 || st.st_size > kFeedMax) {
    cleanup();
    return base::Err("larger than {} MB or missing", kFeedMax >> 20);
  }
  // The new file replaces the live one only once the scanner loads it.
  std::string probe = dir + "/probe.txt";
  base::Ignore(base::WriteFileAtomic(probe, "panel feed check\n", 0600));
  auto [checkOut, checked] =
      opts.host.runOutput("clamscan", {"--no-summary", "-d", tmp, probe}, {});
  if (!checked && checked.error().message().find("exit status 1") == std::string::npos) {
    cleanup();
    std::string why(base::TrimSpace(checkOut));
    size_t nl = why.rfind('\n');
    if (nl != std::string::npos) why = why.substr(nl + 1);
    return base::Err("the scanner does not load it: {}", why.empty() ? "error" : why);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    base::Error err = base::ErrnoError("rename " + target);
    cleanup();
    return base::Err(err);
  }
  cleanup();
  return {};
}

base::Result<void> Manager::UpdateSignatures(base::Writer& w) {
  LogLine log{w};
  // Without ClamAV's own databases clamd is down and every scan fails: fetch them first.
  if (EngineInstalled() && !hasDatabase()) {
    log("==> no virus signatures yet: downloading ClamAV's databases");
    if (auto fresh = runFreshclam(w); !fresh) {
      base::Ignore(opts.host.runStream(w, "systemctl", {"start", "clamav-freshclam"}));
      return base::Err("freshclam: {} — scans cannot run until a signature update succeeds",
                       fresh.error().message());
    }
    base::Ignore(opts.host.runStream(w, "systemctl", {"start", "clamav-freshclam"}));
    base::Ignore(opts.host.runStream(w, "systemctl", {"restart", "clamav-daemon"}));
  }
  int64_t uid = 0, gid = 0;
  if (auto ids = system::Lookup("clamav")) {
    uid = ids->UID;
    gid = ids->GID;
  }
  auto settings = cfg.Get()->Antivirus;
  Feeds feeds;
  if (store.Exists(kFeedsKind, kFeedsName)) {
    if (auto saved = state::Load<Feeds>(store, kFeedsKind, kFeedsName)) feeds = *saved;
  }
  struct Group {
    bool on;
    std::string base;
    std::span<const std::string_view> files;
  } groups[] = {
      {settings.SaneSecurity, withSlash(std::string(base::TrimSpace(feeds.SaneSecurityURL))),
       kSaneFiles},
      {settings.RFXN, withSlash(std::string(base::TrimSpace(feeds.RFXNURL))), kRFXNFiles},
  };
  int fetched = 0;
  for (const Group& g : groups) {
    if (!g.on) continue;
    for (std::string_view f : g.files) {
      std::string target = opts.host.dbDir + "/" + std::string(f);
      if (auto got = download(g.base + std::string(f), target); !got) {
        log(fmt::format("!! {}: {}", f, got.error().message()));
        continue;
      }
      int rc;
      do {
        rc = ::chown(target.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
      } while (rc != 0 && errno == EINTR);
      ++fetched;
    }
  }
  // pruneDisabledFeeds
  for (const Group& g : groups) {
    if (g.on) continue;
    for (std::string_view f : g.files) ::unlink((opts.host.dbDir + "/" + std::string(f)).c_str());
  }
  if (fetched > 0) log(fmt::format("==> loaded {} third-party signature file(s)", fetched));
  if (Running()) base::Ignore(opts.host.runStream(w, "systemctl", {"reload", "clamav-daemon"}));
  return {};
}

bool Manager::writeOnAccessConf() {
  int64_t mb = cfg.Get()->Antivirus.MaxFileMB;
  std::string block = fmt::format("OnAccessMaxFileSize {}M\n", mb > 0 ? mb : 25);
  block += "OnAccessPrevention false\nOnAccessExtraScanning true\n";
  std::vector<std::string> homes;
  if (DIR* d = ::opendir(opts.host.homes.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      // Only plain names, one directive a line: a name clamd would read otherwise is left out.
      if (n.find_first_of("\n\r\t #") != std::string::npos) continue;
      struct stat st {};
      std::string full = opts.host.homes + "/" + n;
      if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) homes.push_back(full);
    }
    ::closedir(d);
  }
  std::sort(homes.begin(), homes.end());
  for (const std::string& h : homes) block += "OnAccessIncludePath " + h + "\n";
  block += "OnAccessExcludeUname clamav\n";
  std::string confDir = opts.host.clamdConf.substr(0, opts.host.clamdConf.rfind('/')) +
                        "/clamd.conf.d";
  base::Ignore(base::MkdirAll(confDir, 0755));
  auto current = base::ReadFile(opts.host.clamdConf);
  if (!current) return false;
  std::string head = current->substr(0, std::min(current->find(kMarker), current->size()));
  while (!head.empty() && head.back() == '\n') head.pop_back();
  std::string next = head + "\n" + std::string(kMarker) + "\n" + block;
  if (next == *current) return false;
  base::Ignore(base::WriteFileAtomic(opts.host.clamdConf, next, 0644));
  return true;
}

std::string Manager::onAccessDropIn() const {
  std::string cmd = "/usr/sbin/clamonacc -F --log=/var/log/clamav/clamonacc.log";
  // Debian's unit moves detections into /root/quarantine, which nothing makes and the panel
  // never shows: they go to the panel's quarantine folder when the switch asks for it.
  std::string qdir = QuarantineDir() + "/on-access";
  if (cfg.Get()->Antivirus.Quarantine && plainUnitPath(qdir)) cmd += " --move=" + qdir;
  return "# Generated by Brelvane Panel. DO NOT EDIT.\n[Service]\nExecStart=\nExecStart=" + cmd +
         "\n";
}

base::Result<void> Manager::applyRealtime(base::Writer& w) {
  const Host& h = opts.host;
  if (!cfg.Get()->Antivirus.Realtime) {
    base::Ignore(h.runStream(w, "systemctl", {"disable", "--now", "clamav-clamonacc"}));
    return {};
  }
  bool changed = writeOnAccessConf();
  if (changed || !Running()) base::Ignore(h.runStream(w, "systemctl", {"restart", "clamav-daemon"}));
  std::string dropDir = h.systemdDir + "/clamav-clamonacc.service.d";
  std::string dropIn = onAccessDropIn();
  if (cfg.Get()->Antivirus.Quarantine)
    base::Ignore(base::MkdirAll(QuarantineDir() + "/on-access", 0700));
  base::Ignore(base::MkdirAll(dropDir, 0755));
  auto current = base::ReadFile(dropDir + "/panel.conf");
  bool unitChanged = !current || *current != dropIn;
  if (unitChanged) {
    TRY(base::WriteFileAtomic(dropDir + "/panel.conf", dropIn, 0644));
    base::Ignore(h.runStream(w, "systemctl", {"daemon-reload"}));
  }
  auto [enabled, err] = h.runOutput("systemctl", {"is-enabled", "clamav-clamonacc"}, {});
  if (base::TrimSpace(enabled) != "enabled")
    base::Ignore(h.runStream(w, "systemctl", {"enable", "clamav-clamonacc"}));
  base::Ignore(h.runStream(w, "systemctl", {unitChanged ? "restart" : "start", "clamav-clamonacc"}));
  return {};
}

antivirus::Status Manager::Status() {
  antivirus::Status st;
  st.Installed = EngineInstalled();
  st.Running = Running();
  st.Realtime = cfg.Get()->Antivirus.Realtime;
  if (!st.Installed) return st;
  st.Signatures = hasDatabase();
  if (store.Exists(kFeedsKind, kSignatureUpdateName))
    if (auto rec = state::Load<SignatureUpdate>(store, kFeedsKind, kSignatureUpdateName))
      st.LastUpdate = *rec;
  if (st.Realtime) {
    auto [active, err] = opts.host.runOutput("systemctl", {"is-active", "clamav-clamonacc"}, {});
    st.RealtimeState = std::string(base::TrimSpace(active));
    if (st.RealtimeState.empty()) st.RealtimeState = "unknown";
  }
  for (const char* db : {"daily.cld", "daily.cvd"}) {
    auto [out, err] = opts.host.runOutput("sigtool", {"--info", opts.host.dbDir + "/" + db}, {});
    if (err) {
      st.DBVersion = parseSigtoolField(out, "Version:");
      st.DBDate = parseSigtoolField(out, "Build time:");
      st.SigCount = parseSigtoolField(out, "Signatures:");
      break;
    }
  }
  return st;
}

std::string parseSigtoolField(std::string_view out, std::string_view key) {
  std::string value;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = base::TrimSpace(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (line.starts_with(key)) value = std::string(base::TrimSpace(line.substr(key.size())));
  }
  return value;
}

void Manager::RemoveScheduleTimer() {
  base::Ignore(opts.host.runOutput("systemctl", {"disable", "--now", "panel-avscan.timer"}, {})
                   .second);
  ::unlink((opts.host.systemdDir + "/panel-avscan.timer").c_str());
  ::unlink((opts.host.systemdDir + "/panel-avscan.service").c_str());
  base::Ignore(opts.host.runOutput("systemctl", {"daemon-reload"}, {}).second);
}

}  // namespace panel::antivirus
