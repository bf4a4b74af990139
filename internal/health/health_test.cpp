/*
 * Drives the health checks against fake sources and asserts which notifications come out. Inbox
 * supplies the notify callbacks and records the messages, while Tables carries the last known
 * state from pass to pass. The usual course is a first pass that sets the baseline, a change to
 * the source, another pass and a comparison of titles. The sources are lambdas that read the
 * test's own objects at call time, so those objects have to outlive the checker. Tests that need
 * real mounts or fixed ports run inside private namespaces, away from the host's own.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/temp_dir_testing.h"
#include "internal/health/host.h"
#include "internal/health/subsystem.h"
#include "internal/health/uptime.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/process.h"
#include "internal/system/system.h"

namespace panel::health {
namespace {

// The fake host tools below stand for systemctl and journalctl too, which the build tree's
// service-manager stand-in would otherwise answer first.
const bool kNoServiceManagerStandIn = (system::SetServiceManagerStandIn(""), true);

using ::testing::HasSubstr;

struct Sent {
  std::string user, category, level, title, body;
};

// Collects what the checks announce.
struct Inbox {
  std::vector<Sent> sent;
  // The returned callback holds this, so the Inbox must stay in place for as long as a checker can
  // call it.
  NotifyAdmins admins() {
    return [this](std::string_view c, std::string_view l, std::string_view t, std::string_view b) {
      sent.push_back({"*admins", std::string(c), std::string(l), std::string(t), std::string(b)});
    };
  }
  NotifyUser user() {
    return [this](std::string_view u, std::string_view c, std::string_view l, std::string_view t,
                  std::string_view b) {
      sent.push_back(
          {std::string(u), std::string(c), std::string(l), std::string(t), std::string(b)});
    };
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const Sent& s : sent) out.push_back(s.title);
    return out;
  }
};

// Traced for the levels 1, 1, 0, 0, 2, 1, 2: the first 1 warns, its repeat and the fall to 0 are
// silent, 2 is critical, the fall to 1 is silent, and the last 2 is a new rise.
TEST(HealthAlerts, EdgeTriggersOncePerChange) {
  // Levels notify on every rise only; on/off states notify on every change after the first
  // observation, the return to normal included.
  Tables tables;
  Inbox inbox;
  Alerts alerts(tables, inbox.admins());
  for (int level : {1, 1, 0, 0, 2, 1, 2}) alerts.fireHealth("k", "disk_low", "Disk", level, "d");
  EXPECT_THAT(inbox.titles(), ::testing::ElementsAre("Disk \u2014 warning", "Disk \u2014 critical",
                                                     "Disk \u2014 critical"));
  EXPECT_EQ(inbox.sent[0].body, "Disk: d");
  EXPECT_EQ(inbox.sent[1].level, "error");

  struct Case {
    const char* name;
    std::vector<bool> good;
    std::vector<std::string> want;
  } cases[] = {
      {"bad at start is a silent baseline", {false, false, true, true}, {"up"}},
      {"bad, bad, good, good after a good start", {true, false, false, true, true}, {"down", "up"}},
      {"steady good says nothing", {true, true, true}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tables t;
    Inbox in;
    Alerts a(t, in.admins());
    // The first message goes with a change to bad, the second with a change to good. For true,
    // false, false, true, true that gives down at the second value and up at the fourth.
    for (bool g : c.good)
      a.transition("x", g, "web_problem", {"error", "down", ""}, {"info", "up", ""});
    EXPECT_EQ(in.titles(), c.want);
  }
}

// Settable sources for a HostHealth. The lambdas set up in make() read these members at call time,
// so a test may change fs, info, jobs, th or now between passes without building a new checker.
// The fixture has to outlive the checkers made from it and must not move. The store is passed as a
// raw pointer, so it has to be opened before make() is called.
struct HostFixture {
  base::TempDir root{"health-test"};
  Tables tables;
  Inbox inbox;
  std::vector<sysinfo::FS> fs;
  sysinfo::Info info;
  config::NotifyConfig th;
  std::vector<job::Info> jobs;
  base::Time now = base::Time::Now();
  std::unique_ptr<state::Store> store;

  HostHealth make() {
    HostDeps d;
    d.notifyAdmins = inbox.admins();
    d.notifyUser = inbox.user();
    d.thresholds = [this] { return th; };
    d.services = [] { return std::vector<PanelSvcGroup>(); };
    d.filesystems = [this] { return fs; };
    // No inode figures, so checkServerDisk() skips its inode half and the disk test sees only the
    // free-space titles.
    d.inodes = [](const std::string&) { return std::optional<std::pair<uint64_t, uint64_t>>(); };
    d.facts = [this] { return info; };
    d.jobs = [this] { return jobs; };
    d.root = root.path();
    d.procDir = root / "proc";
    d.now = [this] { return now; };
    d.store = store.get();
    return HostHealth(tables, std::move(d));
  }
};

// One checker runs through all steps, so each level is judged against the one before. With a
// threshold of 10, 6% free warns and 4% is critical; 20% resets the level silently, which lets 8%
// warn again, and 5% shows that half the threshold already counts as critical.
TEST(HostHealth, DiskLevelsFollowTheFreeThreshold) {
  HostFixture f;
  f.th.DiskFreePct = 10;
  HostHealth hh = f.make();
  struct Step {
    uint64_t freePct;
    std::vector<std::string> want;  // titles announced by this pass
  } steps[] = {{11, {}},
               {6, {"Low disk space on / \u2014 warning"}},
               {4, {"Low disk space on / \u2014 critical"}},
               {20, {}},
               {8, {"Low disk space on / \u2014 warning"}},
               {5, {"Low disk space on / \u2014 critical"}}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.freePct);
    f.inbox.sent.clear();
    // /var is never watched, however full.
    f.fs = {{"/dev/a", "/", 1024000, 1024000 - 10240 * s.freePct},
            {"/dev/b", "/var", 1024000, 1024000}};
    hh.checkServerDisk();
    EXPECT_EQ(f.inbox.titles(), s.want);
  }
  // Worked from the last step: 5% of 1024000 KB is 51200 KB free, or 50 MB; used is 972800 KB,
  // exactly 95%, and the total is 1000 MB.
  EXPECT_EQ(f.inbox.sent.back().body, "Low disk space on /: 5% free (50 MB of 1000 MB)");
}

// The limits are 3 per core and 5% memory. Load 9.0 on 2 cores is 4.5, exactly 1.5 times 3, while
// 5.9 gives 2.95 and stays quiet. The last row has zero cores and zero memory, which must neither
// divide by zero nor count as a shortage.
TEST(HostHealth, LoadAndMemoryLevels) {
  struct Case {
    const char* name;
    double load;
    int64_t cpus;
    uint64_t totalKB, usedKB;
    std::vector<std::string> want;
  } cases[] = {
      {"1.5 times the threshold is critical",
       9.0,
       2,
       100,
       10,
       {"High load average \u2014 critical"}},
      {"under the threshold is fine", 5.9, 2, 100, 10, {}},
      {"2% available is critical", 0, 1, 100, 98, {"Low free memory \u2014 critical"}},
      {"3% available is a warning", 0, 1, 100, 97, {"Low free memory \u2014 warning"}},
      {"no memory figure is fine", 0, 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostFixture f;
    f.th.LoadPerCore = 3;
    f.th.MemFreePct = 5;
    f.info.Load1 = c.load;
    f.info.CPUs = c.cpus;
    f.info.MemTotalKB = c.totalKB;
    f.info.MemUsedKB = c.usedKB;
    HostHealth hh = f.make();
    hh.checkLoadMem();
    EXPECT_EQ(f.inbox.titles(), c.want);
  }
  HostFixture f;
  f.info.Load1 = 9.0;
  f.info.CPUs = 2;
  f.th.LoadPerCore = 3;
  HostHealth hh = f.make();
  hh.checkLoadMem();
  EXPECT_EQ(f.inbox.sent.at(0).body,
            "High load average: load1 9.00 over 2 core(s) = 4.5\u00d7 per core");
}

// Covers the two checks run at start, then the one for stuck jobs. Each f.make() stands for
// another panel process, so what the checks know about earlier starts has to come from the files
// and the store.
TEST(HostHealth, StartChecksAndStuckJobs) {
  HostFixture f;
  f.store = std::move(*state::Store::Open(f.root / "st"));
  f.root.write("proc/stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n");
  ASSERT_EQ(f.make().bootTimeUnix(), 1700000000);
  // First start ever: the boot time is only written down.
  f.make().rebootCheck();
  EXPECT_TRUE(f.inbox.sent.empty());
  EXPECT_EQ(system::testing::ReadText(f.root / "var/notify-boot"), "1700000000");
  f.root.write("proc/stat", "btime 1700000900\n");
  f.make().rebootCheck();
  ASSERT_EQ(f.inbox.titles(), std::vector<std::string>{"Server rebooted"});
  EXPECT_THAT(f.inbox.sent[0].body, HasSubstr("it came up at "));

  f.inbox.sent.clear();
  // Starts fall at 2, 4, 6 and 8 minutes, all within the 600-second window. The first two stay
  // below the limit of three; the third and the fourth each send a message with their own count.
  for (int i = 0; i < 4; ++i) {
    f.now = f.now.Add(std::chrono::minutes(2));
    f.make().panelStartCheck();
  }
  ASSERT_EQ(f.inbox.sent.size(), 2u);
  EXPECT_THAT(f.inbox.sent[0].body, HasSubstr("started 3 times"));
  EXPECT_THAT(f.inbox.sent[1].body, HasSubstr("started 4 times"));

  f.inbox.sent.clear();
  job::Info stuck;
  stuck.ID = "j1";
  stuck.Title = "Backup";
  stuck.State = "running";
  // One minute past the 30-minute limit. The queued job is far older, but only the state running
  // is looked at.
  stuck.Started = f.now.Add(-std::chrono::minutes(31));
  job::Info queued;
  queued.ID = "j2";
  queued.Title = "Wait";
  queued.State = "queued";
  queued.Started = f.now.Add(-std::chrono::hours(3));
  f.jobs = {stuck, queued};
  HostHealth hh = f.make();
  hh.checkStuckJobs();
  hh.checkStuckJobs();
  ASSERT_EQ(f.inbox.sent.size(), 1u);
  EXPECT_EQ(f.inbox.sent[0].body,
            "Job \"Backup\" has been running for over 31 minutes \u2014 it may be hung and "
            "holding the job queue.");
}

// Writes name.key and name.crt into dir, self-signed and valid for the given days from now, with
// cn as subject and DNS name. A failed ASSERT leaves only this helper, not the calling test.
void makeCert(const base::TempDir& dir, const std::string& name, const std::string& cn, int days) {
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (dir / (name + ".key")) +
                    " -out " + (dir / (name + ".crt")) + " -days " + std::to_string(days) +
                    " -subj /CN=" + cn + " -addext subjectAltName=DNS:" + cn + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST(HostHealth, CertificateExpirySelfSignedAndHostName) {
  HostFixture f;
  // An hour before the certificates are made: whole days left must not hang on the seconds
  // between the fixture's clock and openssl's.
  f.now = f.now.Add(-std::chrono::hours(1));
  f.th.CertExpiryDays = 14;
  makeCert(f.root, "panel", "panel.test", 10);
  makeCert(f.root, "far", "far.test", 400);
  std::string host = "panel.test";
  std::vector<certTarget> targets = {{"panel service", f.root / "panel.crt", "panel.test"},
                                     {"webmail", f.root / "far.crt", "far.test"},
                                     {"missing", f.root / "none.crt", ""}};
  HostDeps d;
  d.notifyAdmins = f.inbox.admins();
  d.thresholds = [&] { return f.th; };
  // Sets the host name anew at each call, so assigning to host between passes changes what the
  // certificate is held against while its path, and with it the table key, stays the same.
  d.certTargets = [&] {
    targets[0].host = host;
    return targets;
  };
  d.now = [&] { return f.now; };
  HostHealth hh(f.tables, std::move(d));

  // The self-signed flags are only learnt at the first pass; the near expiry is a warning.
  hh.checkCertExpiry();
  ASSERT_EQ(f.inbox.titles(), std::vector<std::string>{"panel service certificate \u2014 warning"});
  EXPECT_THAT(f.inbox.sent[0].body, HasSubstr("expires in 10 day(s), on "));

  f.inbox.sent.clear();
  host = "other.test";
  hh.checkCertExpiry();
  EXPECT_EQ(f.inbox.titles(),
            std::vector<std::string>{"panel service certificate hostname mismatch"});
  host = "panel.test";
  f.inbox.sent.clear();
  hh.checkCertExpiry();
  EXPECT_EQ(f.inbox.titles(), std::vector<std::string>{"Certificate issue cleared"});

  // Eleven days on, both certificates of the panel service have gone past their end.
  f.inbox.sent.clear();
  // With the clock an hour back, about 241 hours remained, which is 10 whole days. Moving it on by
  // 264 hours leaves about -23, which truncates to 0 days and is treated as expired. The webmail
  // certificate still has some 389 days and stays silent.
  f.now = f.now.Add(std::chrono::hours(24 * 11));
  hh.checkCertExpiry();
  ASSERT_EQ(f.inbox.titles(),
            std::vector<std::string>{"panel service certificate \u2014 critical"});
  EXPECT_THAT(f.inbox.sent[0].body, HasSubstr("has EXPIRED ("));
}

// Answers DNS queries on a loopback UDP port: NOERROR with one answer for good.test., SERVFAIL
// for every other name.
class SOAResponder {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname() then reads back for addr(). The
  // thread starts last, when the socket, its port and its time-out are in place.
  SOAResponder() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    // Wakes the blocked receive after 100 ms so that serve() can look at stop; without it the
    // destructor's join could wait for ever.
    timeval tv{.tv_sec = 0, .tv_usec = 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread = std::thread([this] { serve(); });
  }
  // The order matters: the loop must have ended before the descriptor is closed, or the thread
  // could still be receiving on a closed or reused number.
  ~SOAResponder() {
    stop = true;
    thread.join();
    ::close(fd);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  std::atomic<bool> failAll{false};

 private:
  void serve() {
    while (!stop) {
      uint8_t buf[512];
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
      // A DNS header has 12 bytes. This also catches the -1 of a time-out, after which the loop
      // condition is tested again.
      if (n < 12) continue;
      // What follows the header is the question, whose name is written as length-prefixed labels:
      // 4, good, 4, test. The match must be at the very start.
      std::string q(reinterpret_cast<char*>(buf) + 12, static_cast<size_t>(n) - 12);
      bool good = !failAll && q.find("\x04good\x04test") == 0;
      // The query is sent back as its own reply with a few header bytes changed, so the ID and
      // question match. The high bit of byte 2 marks a response.
      buf[2] |= 0x80;
      // The low four bits hold the response code: 0 is NOERROR, 2 is SERVFAIL. Byte 7 below is the
      // low half of the answer count; it says one, but no record is appended.
      buf[3] = good ? 0 : 2;
      buf[7] = good ? 1 : 0;
      ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), len);
    }
  }
  int fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
};

TEST(SubsystemHealth, DNSZonesAnswerOrNot) {
  SOAResponder dns;
  EXPECT_TRUE(soaResolves("good.test.", dns.addr()));
  EXPECT_FALSE(soaResolves("bad.test.", dns.addr()));
  // Nothing listens on the port: the refusal or the time-out both mean "not resolving".
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(soaResolves("good.test.", "127.0.0.1:9", std::chrono::milliseconds(300)));
  // Proves the query's time-out (300 ms here; the bound is ten times it).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  Tables tables;
  Inbox inbox;
  std::vector<std::string> zones = {"good.test", "bad.test"};
  SubsystemDeps d;
  d.notifyAdmins = inbox.admins();
  d.dnsZones = [&] { return zones; };
  d.dnsServer = dns.addr();
  SubsystemHealth sh(tables, std::move(d));
  sh.checkDNSZones();
  EXPECT_TRUE(inbox.sent.empty());
  dns.failAll = true;
  sh.checkDNSZones();
  dns.failAll = false;
  sh.checkDNSZones();
  EXPECT_EQ(inbox.titles(), (std::vector<std::string>{"DNS zone not resolving: good.test",
                                                      "DNS zone resolving: good.test"}));
}

// An option has to match as a whole, so errors=remount-ro is not read as ro, while a trailing ro
// is found after other options.
TEST(SubsystemHealth, ParsersOfHostOutput) {
  struct Case {
    const char* options;
    bool ro;
  } mounts[] = {
      {"rw,errors=remount-ro", false}, {"ro,relatime", true}, {"rw,noatime,ro", true}, {"", false}};
  for (const Case& c : mounts) {
    SCOPED_TRACE(c.options);
    EXPECT_EQ(mountIsReadOnly(c.options), c.ro);
  }
  EXPECT_THAT(failedServices("b.service loaded failed failed B\nx.socket loaded failed failed X\n"
                             "a.service loaded failed failed A\n"),
              ::testing::ElementsAre("a.service", "b.service"));
  // Port 80 appears on two addresses and is listed once. The port is what follows the last colon,
  // as [::]:8443 shows, and a line with too few fields is passed over.
  EXPECT_THAT(listeningPorts("LISTEN 0 511 0.0.0.0:80 0.0.0.0:*\nLISTEN 0 4096 [::]:8443 [::]:*\n"
                             "LISTEN 0 5 *:80 *:*\nshort line\n"),
              ::testing::ElementsAre("80", "8443"));
  // Only Inst lines from a security source count: libssl3 and openssl make 2. tzdata comes from
  // the plain stable source, and the Conf line would count libssl3 a second time.
  EXPECT_EQ(
      securityUpdates(
          "Reading package lists...\n"
          "Inst libssl3 [3.0.11-1~deb12u1] (3.0.13-1~deb12u2 Debian-Security:12/stable-security "
          "[amd64])\n"
          "Inst tzdata [2024a-0+deb12u1] (2024b-0+deb12u1 Debian:12.8/stable [all])\n"
          "Inst openssl [3.0.11-1~deb12u1] (3.0.13-1~deb12u2 Debian-Security:12/stable-security "
          "[amd64])\n"
          "Conf libssl3 (3.0.13-1~deb12u2 Debian-Security:12/stable-security [amd64])\n"),
      2);
  EXPECT_EQ(securityUpdates("Reading package lists...\n0 upgraded, 0 newly installed.\n"), 0);
}

TEST(SubsystemHealth, SystemChecksOverProcFixtures) {
  base::TempDir proc("health-test");
  Tables tables;
  Inbox inbox;
  SubsystemDeps d;
  d.notifyAdmins = inbox.admins();
  d.procDir = proc.path();
  // A broken source never stops the pass: the connection counter throws, the rest runs on.
  d.mysqlConns = []() -> std::optional<DBConns> { throw std::runtime_error("socket gone"); };
  d.pgConns = [] { return std::optional<DBConns>(DBConns{.used = 80, .max = 100}); };
  d.unit = [](std::string_view) { return UnitState(); };
  d.rebootRequired = proc / "reboot-required";
  SubsystemHealth sh(tables, std::move(d));
  proc.write("sys/net/netfilter/nf_conntrack_count", "950\n");
  proc.write("sys/net/netfilter/nf_conntrack_max", "1000\n");
  proc.write("mounts", "/dev/sda1 / ext4 ro,relatime 0 0\n/dev/sdb1 /var ext4 ro 0 0\n");
  proc.write("reboot-required", "");
  sh.checkSubsystems();
  auto titles = inbox.titles();
  EXPECT_THAT(titles, ::testing::Contains("PostgreSQL connections \u2014 warning"));
  EXPECT_THAT(titles, ::testing::Contains("Connection-tracking table \u2014 critical"));
  EXPECT_THAT(titles, ::testing::Contains("Reboot required"));
  // The read-only root at start is the baseline; its recovery is announced.
  EXPECT_THAT(titles, ::testing::Not(::testing::Contains(HasSubstr("Filesystem"))));
  inbox.sent.clear();
  proc.write("mounts", "/dev/sda1 / ext4 rw,errors=remount-ro 0 0\n");
  sh.checkReadOnlyFS();
  sh.checkUpdates();  // the reboot notice waits twelve hours
  EXPECT_EQ(inbox.titles(), std::vector<std::string>{"Filesystem writable again: /"});
}

// The fake timedatectl would print yes only after 30 seconds, so the limit cuts it off; the clock
// check is expected to announce nothing when it gets no answer.
TEST(SubsystemHealth, HungCommandIsBoundedByTheTimeout) {
  system::testing::FakeTools tools;
  tools.Add("timedatectl", "sleep 30; echo yes");
  tools.Add("journalctl", "echo 'Out of memory: Killed process 42 (php-fpm)'");
  Tables tables;
  Inbox inbox;
  SubsystemDeps d;
  d.notifyAdmins = inbox.admins();
  d.commandTimeout = std::chrono::milliseconds(500);
  SubsystemHealth sh(tables, std::move(d));
  auto start = std::chrono::steady_clock::now();
  sh.checkOOM();
  sh.checkClockSync();
  sh.checkOOM();  // within 25 minutes of the first report
  // Proves the command time-out (500 ms here) ends a command that would run 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(inbox.titles(), std::vector<std::string>{"Out-of-memory kill"});
}

// Swaps the host's nginx configuration for a temporary one, which takes root and a mount namespace
// of its own. The file goes bad, good, bad, and the two changes after the baseline each give one
// message.
TEST(SubsystemHealth, BrokenNginxConfigIsReportedOnChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a private mount namespace";
  system::testing::InPrivateNamespaces([] {
    base::TempDir etc("health-test");
    base::TempDir logs("health-test");
    std::string good = "events {}\nhttp { access_log off; server { listen 127.0.0.1:1; } }\npid " +
                       (logs / "nginx.pid") + ";\nerror_log " + (logs / "error.log") + ";\n";
    std::string bad = good + "this is not a directive;\n";
    etc.write("nginx.conf", bad);
    // The directory is bound, not the single file, so later writes to etc show up under /etc/nginx
    // without another mount.
    ASSERT_EQ(::mount(etc.path().c_str(), "/etc/nginx", nullptr, MS_BIND, nullptr), 0);
    system::testing::MountTmpfs("/var/log");
    Tables tables;
    Inbox inbox;
    SubsystemDeps d;
    d.notifyAdmins = inbox.admins();
    d.unit = [](std::string_view u) {
      UnitState st;
      st.ID = std::string(u) + ".service";
      st.Found = u == "nginx";
      st.Active = "active";
      return st;
    };
    SubsystemHealth sh(tables, std::move(d));
    ASSERT_FALSE(system::RunOutputFull("nginx", {"-t"}).err)
        << "expected the broken config to fail";
    sh.checkWebConfig();  // broken at start: only the baseline
    EXPECT_TRUE(inbox.sent.empty());
    etc.write("nginx.conf", good);
    sh.checkWebConfig();
    etc.write("nginx.conf", bad);
    sh.checkWebConfig();
    EXPECT_EQ(inbox.titles(),
              (std::vector<std::string>{"Nginx config valid again", "Nginx config test FAILED"}));
  });
}

// In a network namespace of its own: no other program's listener comes or goes meanwhile.
TEST(SubsystemHealth, NewListeningPortIsReportedOnce) {
  base::TempDir dir("health-test");
  auto opened = state::Store::Open(dir / "st");
  ASSERT_TRUE(opened);
  state::Store& store = **opened;
  system::testing::InPrivateNamespaces(
      [&] {
        Tables tables;
        Inbox inbox;
        SubsystemDeps d;
        d.notifyAdmins = inbox.admins();
        d.store = &store;
        SubsystemHealth sh(tables, std::move(d));
        // A host always listens somewhere; the baseline holds one port.
        auto serve = [&](int port) {
          // The trailing & puts the server in the background, so std::system() returns before the
          // server is up; the loop below is what tells that it listens.
          std::string cmd = "cd " + dir.path() + " && python3 -m http.server --bind 127.0.0.1 " +
                            std::to_string(port) + " >/dev/null 2>&1 &";
          ASSERT_EQ(std::system(cmd.c_str()), 0);
          bool listening = false;
          // Up to 300 tries 100 ms apart, about 30 seconds. The space after the port in the grep
          // pattern keeps a longer number from matching.
          for (int i = 0; i < 300 && !listening; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            listening =
                std::system(("ss -tlnH | grep -q ':" + std::to_string(port) + " '").c_str()) == 0;
          }
          ASSERT_TRUE(listening) << port;
        };
        serve(8079);
        sh.checkListeningPorts();  // the baseline
        EXPECT_TRUE(inbox.sent.empty());

        const int port = 8080;
        serve(port);
        sh.checkListeningPorts();
        sh.checkListeningPorts();
        ASSERT_EQ(inbox.sent.size(), 1u);
        EXPECT_EQ(inbox.sent[0].title, "New listening port(s)");
        EXPECT_NE(inbox.sent[0].body.find(std::to_string(port)), std::string::npos)
            << inbox.sent[0].body;
      },
      /*net=*/true);
}

// Both records hold text that is not TOML. A check that took them for empty would save a new
// record over them, so the files are compared with what was written at first.
TEST(HealthRecords, UnreadableRecordsAreNeitherTakenForEmptyNorSavedOver) {
  HostFixture f;
  f.store = std::move(*state::Store::Open(f.root / "st"));
  SubsystemDeps d;
  d.notifyAdmins = f.inbox.admins();
  d.store = f.store.get();
  SubsystemHealth sh(f.tables, std::move(d));
  auto path = [&f](const char* name) {
    return f.root / ("st/state/notifystate/" + std::string(name) + ".toml");
  };
  std::filesystem::create_directories(f.root / "st/state/notifystate");
  for (const char* name : {"ports", "panelstarts"})
    system::testing::WriteFile(path(name), "times = [[[ not toml\n");
  sh.checkListeningPorts();
  // With an empty log the third and fourth start would have sent a message, so silence here shows
  // that the starts were not counted.
  for (int i = 0; i < 4; ++i) f.make().panelStartCheck();
  EXPECT_TRUE(f.inbox.sent.empty());
  for (const char* name : {"ports", "panelstarts"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(system::testing::ReadText(path(name)), "times = [[[ not toml\n");
  }
}

// In a network namespace of its own, so that the fixed ports are free whatever else runs.
TEST(Uptime, ProbesAnySiteThatAnswers) {
  base::TempDir dir("health-test");
  makeCert(dir, "site", "site.test", 1);
  system::testing::InPrivateNamespaces(
      [&] {
        const int tlsPort = 8443, httpPort = 8080, closedPort = 8081;
        // A TLS server with a self-signed certificate and a plain HTTP server.
        std::string cmd =
            "openssl s_server -quiet -www -accept 127.0.0.1:" + std::to_string(tlsPort) +
            " -cert " + (dir / "site.crt") + " -key " + (dir / "site.key") +
            " >/dev/null 2>&1 & cd " + dir.path() + " && python3 -m http.server --bind 127.0.0.1 " +
            std::to_string(httpPort) + " >/dev/null 2>&1 &";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        auto up = [](int p) {
          return std::system(("ss -tlnH | grep -q ':" + std::to_string(p) + " '").c_str()) == 0;
        };
        for (int i = 0; i < 300 && !(up(tlsPort) && up(httpPort)); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));

        // The certificate is self-signed, so verifying it would turn a site that answers into one
        // that does not.
        httpc::Client client(
            {.tls = {.verify = httpc::Verify::kNone},
             .timeouts = {.connect = std::chrono::seconds(3), .total = std::chrono::seconds(3)}});
        EXPECT_TRUE(siteReachable(client, "127.0.0.1:" + std::to_string(tlsPort)));
        EXPECT_TRUE(siteReachable(client, "127.0.0.1:" + std::to_string(httpPort)));
        EXPECT_FALSE(siteReachable(client, "127.0.0.1:" + std::to_string(closedPort)));

        Inbox inbox;
        std::string domain = "127.0.0.1:" + std::to_string(closedPort);
        // The callback reads domain anew on each pass while the ID stays s1, so moving from the
        // closed port to the HTTP server looks like the same site coming back.
        Uptime uptime(
            inbox.user(),
            [&] {
              return base::Result<std::vector<SiteProbe>>(
                  std::vector<SiteProbe>{{.ID = "s1", .Owner = "alice", .Domain = domain}});
            },
            std::chrono::seconds(3));
        uptime.checkSiteUptime();  // down at the first probe: the baseline
        domain = "127.0.0.1:" + std::to_string(httpPort);
        uptime.checkSiteUptime();
        uptime.checkSiteUptime();
        ASSERT_EQ(inbox.sent.size(), 1u);
        EXPECT_EQ(inbox.sent[0].user, "alice");
        EXPECT_EQ(inbox.sent[0].title, "Site recovered: " + domain);
        // The servers end with the namespace.
      },
      /*net=*/true);
}

// A listening socket on a free loopback port, its address as a probe's domain.
struct LoopbackListener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string addr;
  LoopbackListener() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  ~LoopbackListener() { ::close(fd); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  // The next connection, or -1 when none came within the wait.
  int Accept(std::chrono::milliseconds wait) const {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

// A stopping panel does not wait for its uptime pass: the stop ends the probe in flight, the
// sites after it are not probed, and the cut probe is not taken for a site gone down.
TEST(Uptime, AStopEndsThePassWithoutJudgingTheSiteItCut) {
  LoopbackListener answering, silent;
  std::atomic<bool> answer{true};
  std::jthread answerer([&] {
    // The 50 ms wait bounds how long the join takes once answer is false: no connection gives -1
    // and the flag is read again.
    while (answer) {
      int c = answering.Accept(std::chrono::milliseconds(50));
      if (c < 0) continue;
      char buf[2048];
      (void)::recv(c, buf, sizeof buf, 0);
      static constexpr std::string_view kOK = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
      (void)::send(c, kOK.data(), kOK.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  });
  Inbox inbox;
  std::string domain = answering.addr;
  // Longer than ctest's time-out: a stop that did not end the probe fails the test.
  constexpr auto kProbeTimeout = std::chrono::hours(1);
  Uptime uptime(
      inbox.user(),
      [&] {
        std::vector<SiteProbe> sites;
        for (const char* id : {"s1", "s2", "s3"})
          sites.push_back({.ID = id, .Owner = "alice", .Domain = domain});
        return base::Result<std::vector<SiteProbe>>(std::move(sites));
      },
      kProbeTimeout);
  uptime.checkSiteUptime();  // every site up: the baseline
  answer = false;
  answerer.join();

  domain = silent.addr;  // takes the connection, never answers
  auto [ctx, cancel] = base::Context().WithCancel();
  std::jthread pass([&, ctx = ctx] { uptime.checkSiteUptime(ctx); });
  // Blocks until the pass has connected, so the cancel below hits a probe in flight and not a pass
  // that has yet to begin. Keeping the connection open leaves the probe waiting for an answer.
  int held = silent.Accept(std::chrono::minutes(5));
  ASSERT_GE(held, 0) << "the first probe never connected";
  cancel();
  // Joined first, as a pass still running could connect later. With it over, a probe of s2 would
  // already sit in the listener's queue, and a wait of 0 ms is enough to see it.
  pass.join();
  EXPECT_EQ(silent.Accept(std::chrono::milliseconds(0)), -1) << "a site after the stop was probed";
  // s1 was up in the baseline, so taking the cut probe for a failure would give a message. The
  // title is read only when the expectation fails, that is, when sent has an entry.
  EXPECT_TRUE(inbox.sent.empty()) << inbox.sent[0].title;
  ::close(held);
}

}  // namespace
}  // namespace panel::health
