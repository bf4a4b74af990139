#include "internal/antivirus/antivirus.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/config/config.h"
#include "internal/state/state.h"
#include "internal/sysinfo/deep_tree_testing.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::antivirus {
namespace {

namespace fs = std::filesystem;

const char kVirus[] = "panel antivirus test body\n";

void write(const std::string& path, std::string_view text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

std::string read(const std::string& path) {
  auto t = base::ReadFile(path);
  return t ? *t : std::string("<missing>");
}

bool haveClamAV() { return ::access("/usr/bin/clamscan", X_OK) == 0; }

// A panel root with its stores, a signature database that knows one test file, and a search
// path whose clamscan loads only that database.
struct AV {
  base::TempDir root{"antivirus-test"};
  std::unique_ptr<state::Store> store = std::move(*state::Store::Open(root.path()));
  config::Store cfg;
  std::string bin = root.path() + "/bin";
  std::string db = root.path() + "/db/test.hdb";
  std::string oldPath = ::getenv("PATH") ? ::getenv("PATH") : "";
  std::unique_ptr<Manager> av;
  std::mutex mu;  // guards completed
  std::vector<ScanResult> completed;

  explicit AV(Options o = {}) {
    ::chmod(root.path().c_str(), 0755);
    cfg.Set(config::Default(root.path()));
    write(root.path() + "/sample", kVirus);
    std::string md5 = run("md5sum " + root.path() + "/sample").substr(0, 32);
    write(db, md5 + ":" + std::to_string(sizeof kVirus - 1) + ":Panel.Test.Sig\n");
    ::chmod((root.path() + "/db").c_str(), 0755);
    fs::create_directories(bin);
    wrapper("clamscan", "exec /usr/bin/clamscan -d " + db + " \"$@\"\n");
    ::setenv("PATH", (bin + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
    o.host.onPath = [this](std::string_view name) {
      return ::access((bin + "/" + std::string(name)).c_str(), X_OK) == 0;
    };
    av = std::make_unique<Manager>(cfg, *store, std::move(o));
    av->OnComplete = [this](ScanResult r) {
      std::scoped_lock lock(mu);
      completed.push_back(std::move(r));
    };
  }
  ~AV() {
    av.reset();
    ::setenv("PATH", oldPath.c_str(), 1);
  }
  void wrapper(const std::string& name, const std::string& body) {
    write(bin + "/" + name, "#!/bin/sh\n" + body, 0755);
  }
  static std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
  }
  // The scan once it has ended.
  ScanResult finished(const std::string& id) {
    for (int i = 0; i < 600; ++i) {
      auto s = av->ScanState(id);
      if (s && s->Status != "running") return *s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "scan " << id << " did not end";
    return {};
  }
  // The scan of path as owner ("" for an administrator's) once it has ended.
  ScanResult scanned(const std::string& path, const std::string& owner) {
    auto started = av->StartScan(path, owner.empty() ? "homes" : owner, owner);
    EXPECT_TRUE(started) << started.error().message();
    return started ? finished(started->ID) : ScanResult{};
  }
  void set(const std::function<void(config::Config&)>& f) {
    config::Config c = *cfg.Get();
    f(c);
    cfg.Set(c);
  }
};

TEST(GlobMatch, ShellFormBaseNameAndCore) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  } cases[] = {
      {"*/node_modules/*", "/home/a/www/node_modules/x/y.js", true},
      {"*/node_modules/*", "/home/a/www/node_modules", false},
      {"*.log", "/var/www/error.log", true},
      {"*.log", "/srv/x.logger/file", true},  // the core ".log" anywhere
      {"cache", "/home/a/cache", true},
      {"cache", "/home/a/cache2", false},
      {"cache", "/home/a/cache/x", false},
      {"/home/*/tmp", "/home/a/tmp", true},
      {"/home/*", "/home/a/b", true},      // by its core "/home/"
      {"/home/a*b", "/home/ax/b", false},  // "*" never crosses "/"
      {"/home/a*b", "/home/axb", true},
      {"  ", "/x", false},
      {"[", "/x/[", false},  // malformed: no shell match, no core
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.path);
    EXPECT_EQ(globMatch(c.pattern, c.path), c.want);
  }
}

TEST(ScanEngineParts, BatchSizesOutputAndQuarantineTest) {
  for (auto [total, want] : {std::pair<int64_t, int64_t>{0, 20},
                             {100, 20},
                             {500, 20},
                             {1000, 40},
                             {12500, 500},
                             {30000, 500}}) {
    EXPECT_EQ(batchSize(total), want) << total;
  }
  std::vector<std::string> batch = {"/h/we:ird FOUND name.txt", "/h/ok", "/h/gone", "/h/a",
                                    "/h/silent"};
  BatchOutput out = scanBatch(
      "/h/we:ird FOUND name.txt: Panel.Test.Sig FOUND\r\n/h/ok: OK\n"
      "/h/gone: lstat() failed: No such file. ERROR\n/h/other: Elsewhere FOUND\n"
      ": x FOUND\n/h/a: Old FOUND\n/h/a: New FOUND\nLibClamAV Warning: noise\n",
      batch);
  EXPECT_EQ(out.found.size(), 2u);
  EXPECT_EQ(out.found["/h/we:ird FOUND name.txt"], "Panel.Test.Sig");
  EXPECT_EQ(out.found["/h/a"], "New");
  EXPECT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors["/h/gone"], "lstat() failed: No such file.");
  EXPECT_EQ(out.named, 4u);
  // A name that holds a line break and, after it, another file's name is that name's report
  // alone; the other file's own report follows.
  std::vector<std::string> spoof = {"/h/b: x\n/h/a", "/h/a", "/h/a: OK\n/h/c"};
  BatchOutput spoofed =
      scanBatch("/h/b: x\n/h/a: Panel.Test.Sig FOUND\n/h/a: OK\n/h/a: OK\n/h/c: OK\n", spoof);
  EXPECT_EQ(spoofed.found,
            (std::map<std::string, std::string>{{"/h/b: x\n/h/a", "Panel.Test.Sig"}}));
  EXPECT_EQ(spoofed.named, 3u);

  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"/etc", false},
      {"/etc/passwd", false},
      {"/etcetera/x", true},
      {"/var/lib/mysql/x", false},
      {"/home/bob/x.php", true},
      {"/var/lib/panel/jails/bob/etc/x", false},
      {"/var/lib/panel/jails/bob/home/bob/x", true},
      {"/var/lib/panel/jails/bob", false},
      {"/opt/panel/var/quarantine/abc/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(quarantinable(c.path, "/opt/panel/var/quarantine"), c.want);
  }
}

TEST(ScanEngine, ScansWithTheRealScannerAndQuarantinesWithoutFollowingLinks) {
  if (!haveClamAV()) GTEST_SKIP() << "clamav is not installed";
  AV t;
  std::string home = t.root.path() + "/home/bob";
  write(home + "/www/we:ird FOUND name.txt", kVirus);
  write(home + "/www/index.php", "<?php echo 1;\n");
  write(home + "/mail/x", kVirus);  // the same base name twice: both quarantined apart
  write(home + "/mail2/x", kVirus);
  write(home + "/www/node_modules/dep/bad.js", kVirus);
  write(t.root.path() + "/elsewhere/x", kVirus);
  fs::create_symlink(t.root.path() + "/elsewhere", home + "/linked");
  // A link to a file outside the tree is no file of it: the scanner, given it, would read what
  // it names.
  fs::create_symlink(t.root.path() + "/elsewhere/x", home + "/www/x-link");
  t.set([](config::Config& c) { c.Antivirus.Excludes = "*/node_modules/*\n*.bak"; });

  auto started = t.av->StartScan("  " + home + " ", "bob", "");
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->Status, "running");
  ScanResult s = t.finished(started->ID);
  EXPECT_EQ(s.Status, "done");
  EXPECT_EQ(s.Total, 4) << "four files, no link; node_modules left out";
  EXPECT_EQ(s.Scanned, 4);
  ASSERT_EQ(s.Infected, 3);
  std::set<std::string> files;
  for (const Finding& f : s.Findings) {
    files.insert(f.File);
    EXPECT_EQ(f.Threat, "Panel.Test.Sig.UNOFFICIAL");
    EXPECT_TRUE(f.Quarantinable);
  }
  EXPECT_TRUE(files.contains(home + "/www/we:ird FOUND name.txt"));
  EXPECT_FALSE(files.contains(t.root.path() + "/elsewhere/x")) << "never through the link";
  EXPECT_FALSE(files.contains(home + "/www/x-link")) << "never through the link";
  EXPECT_NE(s.Log.front().find("clamscan --no-summary  ·  4 files under " + home),
            std::string::npos)
      << s.Log.front();
  EXPECT_EQ(s.Log.back(), "Infected files: 3");
  EXPECT_NE(std::find(s.Log.begin(), s.Log.end(), home + "/www/index.php: OK"), s.Log.end());
  t.av->waitIdle();
  {
    std::scoped_lock lock(t.mu);
    ASSERT_EQ(t.completed.size(), 1u);
    EXPECT_EQ(t.completed[0].ID, s.ID);
  }
  // The record survives a restart of the engine.
  Manager again(t.cfg, *t.store, {});
  ASSERT_TRUE(again.ScanState(s.ID));
  EXPECT_EQ(again.ScanState(s.ID)->Infected, 3);

  // Quarantine: two files of one base name keep apart, and each comes back.
  std::string q = t.av->QuarantineDir() + "/" + s.ID;
  ASSERT_TRUE(t.av->QuarantineFinding(s.ID, home + "/mail/x"));
  ASSERT_TRUE(t.av->QuarantineFinding(s.ID, home + "/mail2/x"));
  EXPECT_FALSE(fs::exists(home + "/mail/x"));
  EXPECT_EQ(read(q + "/x"), kVirus);
  EXPECT_EQ(read(q + "/x.1"), kVirus);
  EXPECT_EQ(fs::status(q).permissions() & fs::perms::all, fs::perms::owner_all);
  auto held = t.av->ScanState(s.ID);
  for (const Finding& f : held->Findings) {
    if (f.File.ends_with("/x")) {
      EXPECT_TRUE(f.Quarantined) << f.File;
    }
  }
  ASSERT_TRUE(t.av->RestoreFinding(s.ID, home + "/mail2/x"));
  EXPECT_EQ(read(home + "/mail2/x"), kVirus);
  EXPECT_TRUE(fs::exists(q + "/x"));

  struct Refusal {
    const char* name;
    std::string file;
    std::string err;
  } refusals[] = {
      {"not a finding of the scan", home + "/www/index.php", "not found"},
      {"already back in place", home + "/mail2/x", "exists"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    auto res = r.name[0] == 'n' ? t.av->QuarantineFinding(s.ID, r.file)
                                : t.av->RestoreFinding(s.ID, r.file);
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().message().find(r.err), std::string::npos) << res.error().message();
  }
  EXPECT_TRUE(fs::exists(home + "/www/index.php"));

  // A folder swapped for a link after the scan: neither the quarantine nor the restore reach
  // through it.
  fs::rename(home + "/www", home + "/www.old");
  write(t.root.path() + "/victim/we:ird FOUND name.txt", "precious\n");
  fs::create_symlink(t.root.path() + "/victim", home + "/www");
  auto through = t.av->QuarantineFinding(s.ID, home + "/www/we:ird FOUND name.txt");
  ASSERT_FALSE(through);
  EXPECT_EQ(read(t.root.path() + "/victim/we:ird FOUND name.txt"), "precious\n");
  fs::remove(home + "/mail");
  fs::create_symlink(t.root.path() + "/victim", home + "/mail");
  EXPECT_FALSE(t.av->RestoreFinding(s.ID, home + "/mail/x"));
  EXPECT_FALSE(fs::exists(t.root.path() + "/victim/x"));
  EXPECT_TRUE(fs::exists(q + "/x"));

  // Archive, then clear: the record and its quarantine folder go.
  t.av->ArchiveScan(s.ID);
  EXPECT_TRUE(t.av->listScans(false, "").empty());
  ASSERT_EQ(t.av->listScans(true, "").size(), 1u);
  t.av->ClearArchived("");
  EXPECT_FALSE(t.av->ScanState(s.ID));
  EXPECT_FALSE(fs::exists(q));
  EXPECT_FALSE(t.store->Exists(kScanKind, s.ID));
}

// An account's folder named with a line break and the path of another account's file after it,
// an infected file at its end: the scanner writes that file's report as two lines, the second
// of which reads as the other file's. An administrator's scan of the homes finds the account's
// file, and the other account's clean file stays clean.
TEST(ScanEngine, ANameWithALineBreakReportsOnlyItsOwnFile) {
  if (!haveClamAV()) GTEST_SKIP() << "clamav is not installed";
  AV t;
  std::string homes = t.root.path() + "/home";
  std::string victim = homes + "/alice/www/index.php";
  write(victim, "<?php echo 1;\n");
  struct Case {
    const char* name;
    std::string folder;
  } cases[] = {
      {"a line break", "A\n"},
      {"a report and a line break", "A: OK\n"},
      {"a carriage return and a line break", "A\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string crafted = homes + "/bob/" + c.folder + victim;
    write(crafted, kVirus);
    ScanResult s = t.scanned(homes, "");
    EXPECT_EQ(s.Status, "done");
    EXPECT_EQ(s.Total, 2);
    ASSERT_EQ(s.Findings.size(), 1u);
    EXPECT_EQ(s.Findings[0].File, crafted);
    EXPECT_EQ(s.Infected, 1);
    EXPECT_NE(std::find(s.Log.begin(), s.Log.end(), victim + ": OK"), s.Log.end());
    fs::remove_all(homes + "/bob");
  }
}

// A pipe or a socket an account leaves among its files is no file the scanner reads, and the
// scanner fails the run of a batch that holds one and nothing infected: it is not handed over,
// so that it cannot end the scan before the later batches (the infected file among them) are
// scanned.
TEST(ScanEngine, APipeOrSocketIsNotHandedToTheScanner) {
  if (!haveClamAV()) GTEST_SKIP() << "clamav is not installed";
  AV t;
  std::string home = t.root.path() + "/home/bob";
  fs::create_directories(home);
  ASSERT_EQ(::mkfifo((home + "/a-pipe").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string sockPath = home + "/b-socket";
  ASSERT_LT(sockPath.size(), sizeof sa.sun_path);
  std::memcpy(sa.sun_path, sockPath.c_str(), sockPath.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  for (int i = 0; i < 40; ++i) write(fmt::format("{}/c{:02}.php", home, i), "ok\n");
  write(home + "/z-bad.php", kVirus);
  ScanResult s = t.scanned(home, "");
  ::close(sock);
  EXPECT_EQ(s.Status, "done") << s.Err;
  EXPECT_EQ(s.Total, 41);
  ASSERT_EQ(s.Findings.size(), 1u);
  EXPECT_EQ(s.Findings[0].File, home + "/z-bad.php");
}

// A scan lists its tree beside the scanner, a batch ahead of it at most, and never holds the
// whole listing: a file made while the first batch is scanned, in a folder the listing has not
// reached yet, is scanned too.
TEST(ScanEngine, TheListingKeepsABatchAheadOfTheScanner) {
  AV t;
  std::string home = t.root.path() + "/home/bob";
  for (int i = 0; i < 60; ++i) write(fmt::format("{}/a/f{:02}", home, i), "x");
  fs::create_directories(home + "/z");
  std::string flag = t.root.path() + "/first-run";
  t.wrapper("clamscan", fmt::format("[ -e {0} ] || {{ : > {0}; echo late > {1}/z/late.php; }}\n"
                                    "for f; do case $f in -*) ;; *) echo \"$f: OK\";; esac; done\n",
                                    flag, home));
  ScanResult s = t.scanned(home, "");
  EXPECT_EQ(s.Status, "done");
  EXPECT_EQ(s.Total, 60) << "counted before the scanner ran";
  EXPECT_EQ(s.Scanned, 61);
  EXPECT_NE(std::find(s.Log.begin(), s.Log.end(), home + "/z/late.php: OK"), s.Log.end());
}

TEST(ScanEngine, EndsErrorStoppedOrEmptyAsTheScannerRunDid) {
  if (!haveClamAV()) GTEST_SKIP() << "clamav is not installed";
  AV t;
  std::string dir = t.root.path() + "/files";
  for (int i = 0; i < 45; ++i) write(dir + "/f" + std::to_string(100 + i), "clean\n");
  fs::create_directories(t.root.path() + "/empty");

  struct Case {
    const char* name;
    std::string scanner;  // the clamscan wrapper's body; empty keeps the real one
    std::string path;
    std::string status, err;
    int64_t scanned;
  } cases[] = {
      {"empty directory", "", t.root.path() + "/empty", "done", "", 0},
      {"excluded root", "", t.root.path() + "/files", "done", "", 0},
      {"daemon unreachable", "echo 'ERROR: Could not connect to clamd'; exit 2\n", dir, "error",
       "scanner run failed (exit status 2): ERROR: Could not connect to clamd", 0},
      {"exit 0 naming no file", "exit 0\n", dir, "error", "scanner run failed (no file reported)",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.scanner.empty()) t.wrapper("clamscan", c.scanner);
    t.set([&](config::Config& cfg) {
      cfg.Antivirus.Excludes = std::string(c.name) == "excluded root" ? "files" : "";
    });
    auto started = t.av->StartScan(c.path, "x", "");
    ASSERT_TRUE(started) << started.error().message();
    ScanResult s = t.finished(started->ID);
    EXPECT_EQ(s.Status, c.status);
    EXPECT_EQ(s.Err, c.err);
    EXPECT_EQ(s.Scanned, c.scanned);
    EXPECT_EQ(s.Log.back(), "Infected files: 0");
  }

  // Stopped in its third batch (of 20): the first two stand, the third is dropped, and the
  // completion hook does not hear of it.
  std::string third = t.root.path() + "/third-batch";
  t.wrapper("clamscan",
            "for f; do case $f in -*) ;; *) echo \"$f: OK\";; esac; done\n"
            "case \"$*\" in *f140*) touch " +
                third + "; sleep 30;; esac\n");
  t.av->waitIdle();
  size_t before = t.completed.size();
  auto started = t.av->StartScan(dir, "x", "");
  ASSERT_TRUE(started);
  // Stopped once the third batch runs.
  for (int i = 0; i < 1500 && !fs::exists(third); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(third));
  t.av->StopScan(started->ID);
  ScanResult s = t.finished(started->ID);
  EXPECT_EQ(s.Status, "stopped");
  EXPECT_EQ(s.Scanned, 40);
  EXPECT_NE(std::find(s.Log.begin(), s.Log.end(), "----------- SCAN STOPPED -----------"),
            s.Log.end());
  t.av->waitIdle();
  EXPECT_EQ(t.completed.size(), before);
  auto gone = t.av->StartScanMulti({"/no/such", " "}, "x", "");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "no scannable paths");
  EXPECT_FALSE(t.av->StartScan("/no/such/path", "x", ""));
}

// Options whose one account, bob, has its root at home (as it is when asked) and uid:gid.
Options bobsRoot(const std::string& home, int64_t uid, int64_t gid) {
  Options o;
  o.ownerRoot = [&home, uid, gid](std::string_view owner) -> base::Result<OwnerRoot> {
    if (owner != "bob") return base::Err("no account {}", owner);
    return OwnerRoot{home, uid, gid};
  };
  return o;
}

TEST(ScanEngine, AnAccountsScanStaysInItsRootWithItsIds) {
  if (!haveClamAV()) GTEST_SKIP() << "clamav is not installed";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
  const int64_t uid = 65534, gid = 65534;
  std::string home;
  AV t(bobsRoot(home, uid, gid));
  home = t.root.path() + "/home/bob";
  write(home + "/www/bad.php", kVirus);
  write(home + "/www/ok.php", "ok\n");
  write(home + "/private/secret", kVirus, 0600);  // root's own, unreadable to bob
  for (const char* p : {"", "/www", "/www/bad.php", "/www/ok.php"}) {
    ASSERT_EQ(::chown((home + p).c_str(), uid, gid), 0);
  }
  ::chmod((t.root.path() + "/home").c_str(), 0755);
  ::chmod(home.c_str(), 0755);
  ::chmod((home + "/private").c_str(), 0700);

  EXPECT_FALSE(t.av->StartScan(t.root.path() + "/elsewhere", "bob", "bob"));
  EXPECT_FALSE(t.av->StartScan(home + "/../../sample", "bob", "bob"));
  auto started = t.av->StartScan(home, "bob", "bob");
  ASSERT_TRUE(started) << started.error().message();
  ScanResult s = t.finished(started->ID);
  EXPECT_EQ(s.Status, "done");
  EXPECT_EQ(s.Total, 2) << "the folder bob cannot read is not listed";
  ASSERT_EQ(s.Infected, 1);
  EXPECT_NE(s.Log.front().find("setpriv --reuid=65534 --regid=65534 --clear-groups -- clamscan"),
            std::string::npos)
      << s.Log.front();

  ASSERT_TRUE(t.av->QuarantineFinding(s.ID, home + "/www/bad.php"));
  ASSERT_TRUE(t.av->RestoreFinding(s.ID, home + "/www/bad.php"));
  struct stat st {};
  ASSERT_EQ(::stat((home + "/www/bad.php").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(t.av->listScans(false, "bob").size(), 1u);
  EXPECT_TRUE(t.av->listScans(false, "ann").empty());
}

// An account's home holding 30,000 nested folders is listed as the account with a few
// descriptors (under a descriptor limit far below the depth): a file 1,500 levels down is
// scanned, and what lies deeper than a path the scanner can open is named in the log instead
// of listed.
TEST(ScanEngine, AnAccountsDeepTreeIsListedWithAFewDescriptors) {
  const int64_t uid = 65534, gid = 65534;
  system::testing::InPrivateNamespaces([&] {
    std::string home;
    AV t(bobsRoot(home, uid, gid));
    // Every file the scanner is given is clean.
    t.wrapper("clamscan", "for f; do case $f in -*) ;; *) echo \"$f: OK\";; esac; done\n");
    std::string homes = t.root.path() + "/home";
    fs::create_directories(homes);
    system::testing::MountTmpfs(homes);
    ::chmod(homes.c_str(), 0755);
    home = homes + "/bob";
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home.c_str(), uid, gid), 0);
    write(home + "/index.php", "ok\n");
    ASSERT_TRUE(sysinfo::testing::MakeDeepTree(home, 30000, "bottom.php", uid, gid));
    // A file 1,500 levels down, its path well within what the scanner opens.
    int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; fd >= 0 && i < 1500; ++i) {
      int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    ASSERT_GE(fd, 0);
    int file = ::openat(fd, "mid.php", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::fchownat(fd, "mid.php", uid, gid, 0), 0);
    ::close(file);
    ::close(fd);

    struct rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    struct rlimit tight = was;
    tight.rlim_cur = static_cast<rlim_t>(sysinfo::testing::OpenFDs() + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto started = t.av->StartScan(home, "bob", "bob");
    ASSERT_TRUE(started) << started.error().message();
    ScanResult s = t.finished(started->ID);
    ::setrlimit(RLIMIT_NOFILE, &was);
    EXPECT_EQ(s.Status, "done") << s.Err;
    EXPECT_EQ(s.Total, 2) << "index.php and mid.php";
    EXPECT_EQ(s.Scanned, 2);
    EXPECT_NE(std::find(s.Log.begin(), s.Log.end(),
                        "WARNING: 1 entries not scanned: their paths are longer than the scanner "
                        "can open"),
              s.Log.end());
  });
}

// Each scan runs a scanner process and a task of its own: an account has one scan running at
// a time, however often it asks.
TEST(ScanEngine, AnAccountRunsOneScanAtATime) {
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
  Options o;
  std::string home;
  o.ownerRoot = [&](std::string_view) -> base::Result<OwnerRoot> {
    return OwnerRoot{home, 65534, 65534};
  };
  AV t(std::move(o));
  home = t.root.path() + "/home/bob";
  write(home + "/a", "clean\n");
  ::chmod((t.root.path() + "/home").c_str(), 0755);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  t.wrapper("clamscan", "sleep 30\n");
  auto first = t.av->StartScan(home, "bob", "bob");
  ASSERT_TRUE(first) << first.error().message();
  auto second = t.av->StartScan(home, "bob", "bob");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "a scan of bob's files is running already");
  EXPECT_TRUE(t.av->StartScan(home, "admin", "")) << "the administrators' scans are not held";
  t.av->StopScan(first->ID);
  EXPECT_EQ(t.finished(first->ID).Status, "stopped");
  t.wrapper("clamscan", "exit 0\n");
  EXPECT_TRUE(t.av->StartScan(home, "bob", "bob"));
}

// Inside an account's root lie folders the account may read but not change (a cage's log
// folder that the web server writes as root): a finding there stays where it is, and a file
// goes back only into a folder the account may write to.
TEST(ScanEngine, AnAccountsQuarantineMovesOnlyWhatTheAccountMayMove) {
  if (!haveClamAV()) GTEST_SKIP() << "clamav is not installed";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
  const int64_t uid = 65534, gid = 65534;
  Options o;
  std::string cage;
  o.ownerRoot = [&](std::string_view) -> base::Result<OwnerRoot> {
    return OwnerRoot{cage, uid, gid};
  };
  AV t(std::move(o));
  cage = t.root.path() + "/jails/bob";
  write(cage + "/logs/site-access.log", kVirus);  // root's, readable to bob
  write(cage + "/home/bob/www/bad.php", kVirus, 0640);
  ::chmod((t.root.path() + "/jails").c_str(), 0755);
  ::chmod(cage.c_str(), 0755);
  ::chmod((cage + "/logs").c_str(), 0755);
  for (const char* p : {"/home/bob", "/home/bob/www", "/home/bob/www/bad.php"})
    ASSERT_EQ(::chown((cage + p).c_str(), uid, gid), 0);

  auto started = t.av->StartScan(cage, "bob", "bob");
  ASSERT_TRUE(started) << started.error().message();
  ScanResult s = t.finished(started->ID);
  ASSERT_EQ(s.Infected, 2) << s.Err;

  auto log = t.av->QuarantineFinding(s.ID, cage + "/logs/site-access.log");
  EXPECT_FALSE(log) << "bob may not remove a file of root's folder";
  EXPECT_EQ(read(cage + "/logs/site-access.log"), kVirus);
  EXPECT_FALSE(fs::exists(t.av->QuarantineDir() + "/" + s.ID + "/site-access.log"));

  std::string bad = cage + "/home/bob/www/bad.php";
  ASSERT_TRUE(t.av->QuarantineFinding(s.ID, bad));
  EXPECT_FALSE(fs::exists(bad));
  ASSERT_EQ(::chown((cage + "/home/bob/www").c_str(), 0, 0), 0);
  EXPECT_FALSE(t.av->RestoreFinding(s.ID, bad)) << "bob may not write into root's folder";
  EXPECT_FALSE(fs::exists(bad));
  ASSERT_EQ(::chown((cage + "/home/bob/www").c_str(), uid, gid), 0);
  ASSERT_TRUE(t.av->RestoreFinding(s.ID, bad));
  struct stat st {};
  ASSERT_EQ(::stat(bad.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_mode & 0777, 0640) << "the file comes back with its own mode";
}

// clamd in the foreground on a socket of the test, and clamdscan passing the open files.
TEST(ScanEngine, ClamdscanPassesDescriptorsToTheDaemon) {
  if (!haveClamAV() || ::access("/usr/sbin/clamd", X_OK) != 0 ||
      ::access("/usr/bin/clamdscan", X_OK) != 0)
    GTEST_SKIP() << "clamd or clamdscan is not installed";
  AV t;
  std::string sock = t.root.path() + "/clamd.sock";
  std::string conf = t.root.path() + "/clamd.conf";
  write(conf, "LocalSocket " + sock + "\nDatabaseDirectory " + t.root.path() +
                  "/db\nForeground yes\nLogFile " + t.root.path() + "/clamd.log\n");
  pid_t clamd = ::fork();
  if (clamd == 0) {
    ::execl("/usr/sbin/clamd", "clamd", "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 300 && !fs::exists(sock); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(sock)) << read(t.root.path() + "/clamd.log");
  t.wrapper("clamdscan", "exec /usr/bin/clamdscan --config-file=" + conf + " \"$@\"\n");
  write(t.root.path() + "/scan/we:ird FOUND name.txt", kVirus);
  write(t.root.path() + "/scan/clean", "x\n");
  auto started = t.av->StartScan(t.root.path() + "/scan", "x", "");
  ASSERT_TRUE(started);
  ScanResult s = t.finished(started->ID);
  ::kill(clamd, SIGTERM);
  ::waitpid(clamd, nullptr, 0);
  EXPECT_EQ(s.Status, "done") << s.Err;
  EXPECT_NE(s.Log.front().find("clamdscan --fdpass --no-summary"), std::string::npos);
  ASSERT_EQ(s.Findings.size(), 1u);
  EXPECT_EQ(s.Findings[0].File, t.root.path() + "/scan/we:ird FOUND name.txt");
}

}  // namespace
}  // namespace panel::antivirus
