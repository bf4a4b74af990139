#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/antivirus/antivirus.h"
#include "internal/antivirus/schedule.h"
#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/config/config.h"
#include "internal/ledger/ledger.h"
#include "internal/state/state.h"
#include "internal/system/system.h"

namespace panel::antivirus {
namespace {

namespace fs = std::filesystem;

struct StringWriter : base::Writer {
  std::string text;
  base::Result<void> Write(std::string_view s) override {
    text += s;
    return {};
  }
};

void put(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

std::string slurp(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

// The engine over a temporary ClamAV tree, with systemctl, apt-get, freshclam and sigtool
// recorded (they would change the host); curl and clamscan are the real ones.
struct Engine {
  base::TempDir root{"clamav-test"};
  std::unique_ptr<state::Store> store = std::move(*state::Store::Open(root.path()));
  config::Store cfg;
  std::vector<std::string> calls;
  bool daemonActive = true;
  std::string sigtool;
  std::unique_ptr<Manager> av;

  Engine() {
    cfg.Set(config::Default(root.path()));
    Options o;
    o.host.clamd = root.path() + "/usr/sbin/clamd";
    o.host.dbDir = root.path() + "/var/lib/clamav";
    o.host.clamdConf = root.path() + "/etc/clamav/clamd.conf";
    o.host.homes = root.path() + "/home";
    o.host.systemdDir = root.path() + "/systemd";
    fs::create_directories(o.host.dbDir);
    put(o.host.clamd, "");
    auto recorded = [this](std::string_view name, const std::vector<std::string>& args) {
      std::string line(name);
      for (const std::string& a : args) line += " " + a;
      calls.push_back(line);
      return line;
    };
    o.host.runStream = [this, recorded](
                           base::Writer&, std::string_view name,
                           const std::vector<std::string>& args) -> base::Result<void> {
      std::string line = recorded(name, args);
      if (line == "freshclam") return base::Err("exit status 1");
      return {};
    };
    o.host.runOutput = [this, recorded](
                           std::string_view name, const std::vector<std::string>& a,
                           const base::Context& ctx) -> std::pair<std::string, base::Result<void>> {
      if (name == "systemctl") {
        recorded(name, a);
        if (a[0] == "is-active") return {daemonActive ? "active\n" : "inactive\n", {}};
        return {"", {}};
      }
      if (name == "sigtool") {
        if (sigtool.empty() || !a[1].ends_with("daily.cld"))
          return {"", base::Err("exit status 1")};
        return {sigtool, {}};
      }
      system::Output out = system::RunOutputFull(name, a, ctx);
      return {out.text, out.err};
    };
    av = std::make_unique<Manager>(cfg, *store, std::move(o));
  }
  void set(const std::function<void(config::Config&)>& f) {
    config::Config c = *cfg.Get();
    f(c);
    cfg.Set(c);
  }
  void feeds(const std::string& rfxn) {
    Feeds f;
    f.RFXNURL = rfxn;
    ASSERT_TRUE(state::Save(*store, kFeedsKind, kFeedsName, f));
  }
  std::string db(const std::string& name) { return root.path() + "/var/lib/clamav/" + name; }
  size_t count(std::string_view call) {
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), std::string(call)));
  }
};

// An HTTPS server on loopback serving dir, on a port the kernel picks, trusted through
// CURL_CA_BUNDLE while it lives. It is ready once it has said its port: it says it after it
// listens.
struct FeedServer {
  base::TempDir dir{"feeds"};
  pid_t pid = -1;
  int port = 0;
  std::string url;

  FeedServer() {
    std::string d = dir.path();
    if (std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                     "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                     d + "/key.pem -out " + d + "/cert.pem 2>/dev/null")
                        .c_str()) != 0)
      return;
    put(d + "/serve.py",
        "import http.server, ssl, sys, os\n"
        "os.chdir(sys.argv[1] + '/www')\n"
        "h = http.server.HTTPServer(('127.0.0.1', 0), http.server.SimpleHTTPRequestHandler)\n"
        "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "c.load_cert_chain(sys.argv[1] + '/cert.pem', sys.argv[1] + '/key.pem')\n"
        "h.socket = c.wrap_socket(h.socket, server_side=True)\n"
        "print(h.server_address[1], flush=True)\n"
        "h.serve_forever()\n");
    fs::create_directories(d + "/www/sane");
    fs::create_directories(d + "/www/rfxn");
    int said[2];
    if (::pipe2(said, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::dup2(said[1], 1);
      ::execl("/usr/bin/python3", "python3", (d + "/serve.py").c_str(), d.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(said[1]);
    std::string line;
    char c;
    while (::read(said[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(said[0]);
    port = std::atoi(line.c_str());
    url = "https://127.0.0.1:" + std::to_string(port) + "/";
    ::setenv("CURL_CA_BUNDLE", (d + "/cert.pem").c_str(), 1);
  }
  ~FeedServer() {
    ::unsetenv("CURL_CA_BUNDLE");
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  void file(const std::string& rel, std::string_view text) {
    put(dir.path() + "/www/" + rel, text);
  }
};

TEST(Signatures, FeedsOverHTTPSReplaceOnlyWhatTheScannerLoads) {
  if (::access("/usr/bin/clamscan", X_OK) != 0) GTEST_SKIP() << "clamav is not installed";
  Engine e;
  put(e.db("daily.cld"), "signatures");  // ClamAV's own databases are there
  FeedServer feeds;
  ASSERT_GT(feeds.port, 0) << "the feed server did not start";
  // A body signature that loads, and a hash list that does not.
  feeds.file("rfxn/rfxn.ndb", "Panel.Test.Body:0:*:70616e656c2d626f6479\n");
  feeds.file("rfxn/rfxn.hdb", "not a signature line\n");
  put(e.db("rfxn.hdb"), "0123456789abcdef0123456789abcdef:4:Old.Sig\n");
  put(e.db("phish.ndb"), "left from before\n");
  e.set([](config::Config& c) { c.Antivirus.RFXN = true; });
  e.feeds(feeds.url + "rfxn");
  StringWriter log;
  ASSERT_TRUE(e.av->UpdateSignatures(log));
  EXPECT_EQ(slurp(e.db("rfxn.ndb")), "Panel.Test.Body:0:*:70616e656c2d626f6479\n");
  EXPECT_EQ(slurp(e.db("rfxn.hdb")), "0123456789abcdef0123456789abcdef:4:Old.Sig\n")
      << "a file the scanner refuses leaves the old copy";
  EXPECT_NE(log.text.find("!! rfxn.hdb: the scanner does not load it"), std::string::npos)
      << log.text;
  EXPECT_NE(log.text.find("==> loaded 1 third-party signature file(s)"), std::string::npos);
  EXPECT_FALSE(fs::exists(e.db("phish.ndb"))) << "the feed that is off is removed";
  EXPECT_EQ(e.count("systemctl reload clamav-daemon"), 1u);
  for (const auto& entry : fs::directory_iterator(e.root.path() + "/var/lib/clamav"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".panel-feed")) << entry.path();

  struct Case {
    const char* name;
    std::string base;
    std::string err;
  } cases[] = {
      {"plain http is never fetched", "http://127.0.0.1:1/x", "only https feeds are fetched"},
      {"a missing file", feeds.url + "nowhere", "404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e.feeds(c.base);
    StringWriter l;
    ASSERT_TRUE(e.av->UpdateSignatures(l));
    EXPECT_NE(l.text.find("!! rfxn.ndb: "), std::string::npos) << l.text;
    EXPECT_NE(l.text.find(c.err), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("==> loaded"), std::string::npos);
    EXPECT_TRUE(fs::exists(e.db("rfxn.ndb"))) << "the copy from before stays";
  }

  // Both feeds off: every feed file goes, nothing is fetched, the daemon is still reloaded.
  e.set([](config::Config& c) { c.Antivirus.RFXN = false; });
  e.calls.clear();
  StringWriter off;
  ASSERT_TRUE(e.av->UpdateSignatures(off));
  EXPECT_FALSE(fs::exists(e.db("rfxn.ndb")));
  EXPECT_FALSE(fs::exists(e.db("rfxn.hdb")));
  EXPECT_EQ(off.text, "");
  EXPECT_EQ(e.count("systemctl reload clamav-daemon"), 1u);
}

TEST(OnAccess, TheBlockFollowsTheHomesAndRestartsOnlyOnChange) {
  Engine e;
  std::string conf = e.root.path() + "/etc/clamav/clamd.conf";
  put(conf, "LocalSocket /run/clamav/clamd.ctl\nUser clamav\n\n\n");
  fs::create_directories(e.root.path() + "/home/bob");
  fs::create_directories(e.root.path() + "/home/ann");
  put(e.root.path() + "/home/notes.txt", "");
  fs::create_directories(e.root.path() + "/home/bad\nname");
  e.set([](config::Config& c) { c.Antivirus.Realtime = true; });
  StringWriter log;
  ASSERT_TRUE(e.av->Apply(log));
  std::string h = e.root.path() + "/home/";
  EXPECT_EQ(slurp(conf),
            "LocalSocket /run/clamav/clamd.ctl\nUser clamav\n# panel-onaccess\n"
            "OnAccessMaxFileSize 25M\nOnAccessPrevention false\n"
            "OnAccessExtraScanning true\nOnAccessIncludePath " +
                h +
                "ann\n"
                "OnAccessIncludePath " +
                h + "bob\nOnAccessExcludeUname clamav\n");
  EXPECT_TRUE(fs::is_directory(e.root.path() + "/etc/clamav/clamd.conf.d"));
  EXPECT_EQ(e.count("systemctl restart clamav-daemon"), 1u);
  EXPECT_EQ(e.count("systemctl enable clamav-clamonacc"), 1u);
  // Debian's unit moves detections to /root/quarantine; the panel's drop-in replaces its command.
  std::string dropIn = e.root.path() + "/systemd/clamav-clamonacc.service.d/panel.conf";
  EXPECT_EQ(slurp(dropIn),
            "# Generated by Brelvane Panel. DO NOT EDIT.\n[Service]\nExecStart=\n"
            "ExecStart=/usr/sbin/clamonacc -F --log=/var/log/clamav/clamonacc.log\n");
  EXPECT_EQ(e.count("systemctl daemon-reload"), 1u);
  EXPECT_EQ(e.count("systemctl restart clamav-clamonacc"), 1u);
  EXPECT_EQ(e.av->Status().RealtimeState, "active");

  e.calls.clear();
  ASSERT_TRUE(e.av->Apply(log));
  EXPECT_EQ(e.count("systemctl restart clamav-daemon"), 0u) << "same block, daemon running";
  EXPECT_EQ(e.count("systemctl start clamav-clamonacc"), 1u) << "same drop-in: started only";
  e.set([](config::Config& c) { c.Antivirus.Quarantine = true; });
  ASSERT_TRUE(e.av->Apply(log));
  EXPECT_NE(slurp(dropIn).find(" --move=" + e.av->QuarantineDir() + "/on-access\n"),
            std::string::npos)
      << slurp(dropIn);
  EXPECT_TRUE(fs::is_directory(e.av->QuarantineDir() + "/on-access"));
  EXPECT_EQ(e.count("systemctl restart clamav-clamonacc"), 1u);
  // A folder a unit file would read as more than one path is not handed to clamonacc.
  e.set([](config::Config& c) { c.Antivirus.QuarantineDir = "/srv/q uar%n"; });
  ASSERT_TRUE(e.av->Apply(log));
  EXPECT_EQ(slurp(dropIn).find("--move"), std::string::npos) << slurp(dropIn);
  fs::create_directories(e.root.path() + "/home/cid");
  e.set([](config::Config& c) { c.Antivirus.MaxFileMB = 40; });
  ASSERT_TRUE(e.av->Apply(log));
  EXPECT_EQ(e.count("systemctl restart clamav-daemon"), 1u);
  EXPECT_NE(slurp(conf).find("OnAccessMaxFileSize 40M\n"), std::string::npos);
  EXPECT_NE(slurp(conf).find("OnAccessIncludePath " + h + "cid\n"), std::string::npos);
  EXPECT_EQ(slurp(conf).find("# panel-onaccess"), slurp(conf).rfind("# panel-onaccess"));

  e.set([](config::Config& c) { c.Antivirus.Realtime = false; });
  e.calls.clear();
  ASSERT_TRUE(e.av->Apply(log));
  EXPECT_EQ(e.count("systemctl disable --now clamav-clamonacc"), 1u);
  EXPECT_NE(slurp(conf).find("# panel-onaccess"), std::string::npos) << "the block stays";

  // Without the engine nothing happens.
  fs::remove(e.root.path() + "/usr/sbin/clamd");
  e.calls.clear();
  ASSERT_TRUE(e.av->Apply(log));
  EXPECT_TRUE(e.calls.empty());
}

TEST(Install, RecordsTheEngineAndGoesOnPastTheFirstDownload) {
  Engine e;
  ledger::Init(*e.store);
  StringWriter log;
  ASSERT_TRUE(e.av->Install(log));
  EXPECT_EQ(e.calls[0],
            "apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends clamav "
            "clamav-daemon clamav-freshclam clamdscan");
  EXPECT_NE(log.text.find("!! initial freshclam: exit status 1 (the updater service will retry)"),
            std::string::npos)
      << log.text;
  // freshclam failed and left no database: the job says so instead of "running".
  EXPECT_NE(log.text.find("!! no virus signatures are on this host yet"), std::string::npos)
      << log.text;
  EXPECT_NE(log.text.find("==> ClamAV installed — waiting for its signatures"), std::string::npos);
  EXPECT_EQ(log.text.find("==> ClamAV installed and running"), std::string::npos);
  antivirus::Status offline = e.av->Status();
  EXPECT_FALSE(offline.Signatures);
  EXPECT_EQ(offline.LastUpdate.Error, "exit status 1");
  EXPECT_FALSE(offline.LastUpdate.At.empty());
  // Updating signatures fetches the missing databases first and fails while it cannot.
  e.calls.clear();
  StringWriter update;
  auto updated = e.av->UpdateSignatures(update);
  ASSERT_FALSE(updated);
  EXPECT_NE(updated.error().message().find("scans cannot run until a signature update succeeds"),
            std::string::npos);
  EXPECT_EQ(e.count("freshclam"), 1u);
  EXPECT_EQ(e.count("systemctl start clamav-freshclam"), 1u) << "the updater service runs again";

  put(e.db("daily.cld"), "signatures");
  StringWriter again;
  ASSERT_TRUE(e.av->Install(again));
  EXPECT_NE(again.text.find("==> ClamAV installed and running"), std::string::npos) << again.text;
  e.daemonActive = false;
  StringWriter down;
  ASSERT_TRUE(e.av->Install(down));
  EXPECT_NE(down.text.find("==> ClamAV installed — the engine is not running"), std::string::npos);
  e.daemonActive = true;
  EXPECT_TRUE(e.av->Status().Signatures);
  EXPECT_TRUE(e.cfg.Get()->Antivirus.Installed);
  EXPECT_EQ(e.cfg.Get()->Antivirus.MaxFileMB, 25);
  auto entries = ledger::List();
  ASSERT_TRUE(entries);
  ASSERT_GE(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Component, "antivirus");
  EXPECT_EQ((*entries)[0].Services,
            (std::vector<std::string>{"clamav-daemon", "clamav-freshclam"}));

  e.sigtool =
      "File: daily.cld\nBuild time: 16 Dec 2026 08:21 -0500\nVersion: 27856\n"
      "Signatures: 2071334\nFunctionality level: 90\n";
  antivirus::Status st = e.av->Status();
  EXPECT_TRUE(st.Installed);
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.DBVersion, "27856");
  EXPECT_EQ(st.DBDate, "16 Dec 2026 08:21 -0500");
  EXPECT_EQ(st.SigCount, "2071334");
  e.sigtool.clear();
  EXPECT_EQ(e.av->Status().DBVersion, "");
}

TEST(NextRun, OnceForEveryFrequency) {
  auto at = [](const char* text) { return *base::Time::ParseRFC3339(text); };
  struct Case {
    const char* name;
    model::BackupSchedule s;
    const char* now;
    const char* want;  // empty: never
  } cases[] = {
      {"weekly, a minute before",
       {"weekly", 3, 0, 1, 0},
       "2026-03-09T02:59:00Z",
       "2026-03-09T03:00:00Z"},
      {"weekly, at the time",
       {"weekly", 3, 0, 1, 0},
       "2026-03-09T03:00:00Z",
       "2026-03-16T03:00:00Z"},
      {"weekly, later in the week",
       {"weekly", 3, 0, 1, 0},
       "2026-03-11T12:00:00Z",
       "2026-03-16T03:00:00Z"},
      {"monthly on the 31st is the 28th",
       {"monthly", 1, 30, 0, 31},
       "2026-02-10T00:00:00Z",
       "2026-02-28T01:30:00Z"},
      {"monthly on day 0 is the 1st",
       {"monthly", 0, 0, 0, 0},
       "2026-02-10T00:00:00Z",
       "2026-03-01T00:00:00Z"},
      {"monthly across the year",
       {"monthly", 0, 0, 0, 5},
       "2026-12-06T00:00:00Z",
       "2027-01-05T00:00:00Z"},
      {"hourly", {"hourly", 7, 15, 0, 0}, "2026-03-09T10:20:00Z", "2026-03-09T11:15:00Z"},
      {"daily", {"daily", 3, 0, 0, 0}, "2026-03-09T10:20:31Z", "2026-03-10T03:00:00Z"},
      {"off", {"off", 3, 0, 0, 0}, "2026-03-09T10:20:00Z", ""},
      {"unknown", {"sometimes", 3, 0, 0, 0}, "2026-03-09T10:20:00Z", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Time got = model::nextBackupRun(c.s, at(c.now));
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(got.IsZero());
    } else {
      EXPECT_EQ(got.Unix(), at(c.want).Unix());
    }
  }
}

TEST(Schedules, DueSchedulesStartTheirScansAndLearnTheOutcome) {
  Engine e;
  base::Time now = *base::Time::ParseRFC3339("2026-03-09T02:59:30Z");
  struct Job {
    std::string title, lane;
    std::function<base::Result<void>(base::Writer&)> work;
  };
  std::vector<Job> jobs;
  fs::create_directories(e.root.path() + "/home/bob");
  fs::create_directories(e.root.path() + "/home/ann");
  Schedules s({.store = *e.store,
               .cfg = e.cfg,
               .av = *e.av,
               .homes =
                   [&] {
                     return std::vector<std::pair<std::string, std::string>>{
                         {"ann", e.root.path() + "/home/ann"},
                         {"bob", e.root.path() + "/home/bob"}};
                   },
               .startJob =
                   [&](std::string title, std::string lane,
                       std::function<base::Result<void>(base::Writer&)> work) {
                     jobs.push_back({std::move(title), std::move(lane), std::move(work)});
                   },
               .now = [&] { return now; }});
  // Two schedules of one name, due at 03:00, and one paused.
  auto schedule = [](std::string name, std::string target, std::string user,
                     model::BackupSchedule when) {
    model::AVScanSchedule s;
    s.Name = std::move(name);
    s.Enabled = true;
    s.Target = std::move(target);
    s.User = std::move(user);
    s.Schedule = std::move(when);
    return s;
  };
  model::AVScanSchedule a = schedule("nightly", "user", "bob", {"daily", 3, 0, 0, 0});
  model::AVScanSchedule b = a;
  b.Target = "homes";
  model::AVScanSchedule paused = a;
  paused.Enabled = false;
  for (auto* x : {&a, &b, &paused}) ASSERT_TRUE(s.saveAVScanSched(*x));
  EXPECT_EQ(a.ID.size(), 12u);
  EXPECT_EQ(a.NextRun.Unix(), now.Unix() + 30);
  EXPECT_EQ(s.avSchedPaths(b).size(), 2u);

  s.tick();
  EXPECT_TRUE(jobs.empty()) << "not due yet";
  now = *base::Time::ParseRFC3339("2026-03-09T03:00:10Z");
  s.tick();
  ASSERT_EQ(jobs.size(), 2u) << "both schedules of one name run";
  EXPECT_NE(jobs[0].title, jobs[1].title);
  EXPECT_EQ(jobs[0].lane, "avscan-sched");
  std::set<std::string> titles{jobs[0].title, jobs[1].title};
  EXPECT_TRUE(titles.contains("Scheduled scan: nightly (" + a.ID + ")"));
  for (auto& r : s.avScanScheds()) {
    if (r.Enabled) {
      EXPECT_EQ(r.NextRun.Unix(), now.Unix() - 10 + 86400);
    }
  }
  s.tick();
  EXPECT_EQ(jobs.size(), 2u) << "a slot runs once";

  StringWriter log;
  for (Job& j : jobs) ASSERT_TRUE(j.work(log)) << log.text;
  EXPECT_NE(log.text.find("==> Scanning Home of bob"), std::string::npos) << log.text;
  EXPECT_NE(log.text.find("==> Scanning All home directories"), std::string::npos);
  auto stored = *state::Load<model::AVScanSchedule>(*e.store, kScheduleKind, a.ID);
  EXPECT_EQ(stored.LastStatus, "running");
  ASSERT_FALSE(stored.LastScanID.empty());
  e.av->waitIdle();
  s.updateSchedSnapshot(stored.LastScanID, "done", 4);
  stored = *state::Load<model::AVScanSchedule>(*e.store, kScheduleKind, a.ID);
  EXPECT_EQ(stored.LastStatus, "done");
  EXPECT_EQ(stored.LastFound, 4);

  model::AVScanSchedule nothing = schedule("ghost", "user", "x", {"off", 0, 0, 0, 0});
  ASSERT_TRUE(s.saveAVScanSched(nothing));
  EXPECT_TRUE(nothing.NextRun.IsZero());
  auto none = s.startSchedScan(nothing.ID);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "schedule ghost has nothing to scan");

  // The former single schedule becomes a record once, and its timer goes.
  e.set([](config::Config& c) {
    c.Antivirus.Schedule = "weekly";
    c.Antivirus.ScheduleHour = 4;
  });
  put(e.root.path() + "/systemd/panel-avscan.timer", "");
  s.migrateAVSchedule();
  s.migrateAVSchedule();
  EXPECT_EQ(e.cfg.Get()->Antivirus.Schedule, "");
  EXPECT_FALSE(fs::exists(e.root.path() + "/systemd/panel-avscan.timer"));
  int migrated = 0;
  for (auto& r : s.avScanScheds()) {
    if (r.Name != "All home directories") continue;
    ++migrated;
    EXPECT_EQ(r.Target, "homes");
    EXPECT_EQ(r.Schedule.Freq, "weekly");
    EXPECT_EQ(r.Schedule.Hour, 4);
    EXPECT_EQ(r.Schedule.Weekday, 1);
  }
  EXPECT_EQ(migrated, 1);
}

}  // namespace
}  // namespace panel::antivirus
