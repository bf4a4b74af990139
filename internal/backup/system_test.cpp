/*
 * Runs server archives end to end: builds them from a throwaway panel root, unpacks them with GNU
 * tar, and checks members, manifest and log. It also covers the local archive directory, retention
 * at a destination and the background job. ServerRoot supplies the configuration, store, host
 * paths and clock, and points TMPDIR at a directory of its own so that leftover scratch files can
 * be found. TMPDIR belongs to the whole process, so fixtures alive together must be destroyed in
 * reverse order, each putting back the value it found.
 */
#include "internal/backup/system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/backup/archive_testing.h"
#include "internal/backup/fdstream.h"
#include "internal/backup/manifest.h"
#include "internal/backupdest/transport.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/config/config.h"
#include "internal/job/manager.h"
#include "internal/state/state.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::backup {
namespace {

namespace fs = std::filesystem;
using system::testing::ReadText;
using system::testing::WriteFile;
using testing::run;

// A panel root with a state store and a configuration, host paths of its own (ACME home, apt
// tree, root's home) and a scratch area; the clock moves one second on each reading.
struct ServerRoot {
  base::TempDir root{"backup-system"};
  base::TempDir host{"backup-system"};
  base::TempDir scratch{"backup-system"};
  std::unique_ptr<state::Store> store = *state::Store::Open(root.path());
  config::Store cfg;
  // Atomic because a backup job may read the clock while the test's own thread is running. Each
  // reading returns the old value and then adds one, so the first is 00:00:00 and the second
  // 00:00:01.
  std::atomic<int64_t> clock{1717200000};  // 2024-06-01 00:00:00 UTC
  std::vector<std::string> users;
  // The account whose archive fails; left empty, it matches no real user and every account
  // succeeds.
  std::string failFor;
  std::unique_ptr<job::Manager> jobs = std::make_unique<job::Manager>(int64_t{0});
  std::unique_ptr<ServerArchives> archives;
  // The TMPDIR found at construction; empty stands for unset.
  std::string oldTmp;

  // The default host name is in mixed case on purpose: the manifest keeps it as written, while
  // archive file names use its lower-case form.
  explicit ServerRoot(std::string hostname = "Panel.Example.Test") {
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TMPDIR")) oldTmp = old;
    ::setenv("TMPDIR", scratch.path().c_str(), 1);
    auto c = config::Load(root.path());
    EXPECT_TRUE(c) << c.error().message();
    c->Panel.Hostname = hostname;
    c->Panel.IPs = {"192.0.2.10"};
    c->Mail.Stack = "postfix-lean";
    c->Firewall.Enabled = true;
    c->Applications.Node.Series.resize(1);
    c->Applications.Node.Series[0].Series = "22";
    c->Applications.Python.Series.resize(1);
    c->Applications.Python.Series[0].Series = "3.12";
    // Save puts config.toml into the etc tree, where the archive picks it up; Set then hands the
    // same values to the configuration store that ServerArchives reads. Both are needed.
    EXPECT_TRUE(c->Save());
    cfg.Set(*c);
    // The lambdas capture this, so the fixture must outlive any job using them. The database
    // engine text ends in a blank, which lets the manifest check show that it is trimmed.
    archives = std::make_unique<ServerArchives>(ServerArchivesDeps{
        .store = *store,
        .cfg = cfg,
        .jobs = jobs.get(),
        .webVariant = [] { return std::string("nginx-apache"); },
        .phpSeries =
            [] {
              return std::vector<std::string>{"8.2", "8.3"};
            },
        .dbEngine = [] { return std::string("mariadb 11.4 "); },
        .accounts = [this] { return users; },
        .backupAccount = [this](const std::string& user, base::Writer& out,
                                base::Writer&) -> base::Result<void> {
          if (user == failFor) return base::Err("dump of {} failed", user);
          base::TempDir tree{"backup-system-acct"};
          WriteFile(tree.path() + "/manifest.json", R"({"schema":1,"kind":"account"})");
          return TarGz(tree.path(), &out);
        },
        .resolveDest = [](const model::BackupDest& d) { return backupdest::newBackupTransport(d); },
        .host = {.acmeHome = host.path() + "/acme.sh",
                 .aptDir = host.path() + "/etc-apt",
                 .rootHome = host.path() + "/root"},
        .now = [this] { return base::Time::FromUnix(clock++); }});
  }
  ~ServerRoot() {
    // Reset by hand because members are destroyed in reverse order: archives would otherwise go
    // before the job manager whose jobs use it. It also comes before TMPDIR is put back.
    jobs.reset();
    if (oldTmp.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", oldTmp.c_str(), 1);
    }
  }

  // Writes the server archive into file and extracts it with GNU tar into dir.
  std::string writeAndExtract(bool full, const std::string& dir, base::StringWriter& log) {
    // The file lies in the scratch area under a fixed name, which lets a test list its members
    // again after this returns.
    std::string file = scratch.path() + (full ? "/full.tar.gz" : "/system.tar.gz");
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FdWriter w(fd);
    auto r = full ? archives->backupFull(w, log) : archives->backupSystem(w, log);
    ::close(fd);
    // EXPECT and not ASSERT, since ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(r) << (r ? "" : r.error().message()) << "\n" << log.str();
    fs::create_directories(dir);
    run({"tar", "-xzf", file, "-C", dir});
    return file;
  }
};

// Splits text at newlines without a final empty element: "a\nb\n" gives "a" and "b", so back() is
// the last real log line. Blank lines in between are kept, and empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The rows pin two rules: each replaced character gives its own hyphen, so "a__b" is "a--b" and
// not "a-b", and the ends are trimmed only after replacement.
TEST(SystemArchive, SanitizeHost) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"mixed case with a trailing dot", " Panel.Example.COM. ", "panel.example.com"},
      {"underscore inside", "web_01.example", "web-01.example"},
      {"trailing exclamation mark", "host!", "host"},
      {"only hyphens and dots", "-.-..", "server"},
      {"empty", "", "server"},
      {"one non-ASCII letter", "h\xc3\xa9te", "h-te"},
      {"runs of hyphens kept", "a__b", "a--b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitizeHost(c.in), c.want);
  }
}

// No fake tools are installed here, so dpkg-query and apt-mark are the host's own and the test
// needs a Debian-like system with packages.
TEST(SystemArchive, WritesConfigStateAptAndRootFiles) {
  ServerRoot s;
  WriteFile(s.root.path() + "/etc/credentials.key", "key", 0600);
  WriteFile(s.root.path() + "/etc/branding/logo", "png");
  ASSERT_TRUE(s.store->SaveText("plans", "gold", "name = \"gold\"\n"));
  ASSERT_TRUE(s.store->SaveText("plans", "silver", "name = \"silver\"\n"));
  ASSERT_TRUE(s.store->SaveText("jailprofiles", "strict", "name = \"strict\"\n"));
  // The password field is compared further down exactly as stored, which shows that records are
  // copied without being interpreted.
  ASSERT_TRUE(s.store->SaveText("remoteconns", "c1", "password = \"enc1:abc\"\n"));
  // Per-account records never go into a system archive.
  ASSERT_TRUE(s.store->SaveText("accounts", "alice", "username = \"alice\"\n"));
  WriteFile(s.host.path() + "/etc-apt/sources.list",
            "deb http://deb.debian.org/debian bookworm main\n");
  WriteFile(s.host.path() + "/root/.my.cnf", "[client]\npassword=secret\n", 0600);
  WriteFile(s.host.path() + "/root/.ssh/authorized_keys", "ssh-ed25519 AAAA admin\n", 0600);

  base::StringWriter log;
  std::string out = s.scratch.path() + "/x";
  s.writeAndExtract(false, out, log);

  // The manifest leads the archive.
  std::string listing = run({"tar", "-tzf", s.scratch.path() + "/system.tar.gz"});
  EXPECT_TRUE(listing.starts_with("manifest.json\n")) << listing;
  auto m = ReadManifest(out);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Kind, "system");
  EXPECT_EQ(m->SourceHost, "Panel.Example.Test");
  EXPECT_EQ(m->SourceIPs, std::vector<std::string>{"192.0.2.10"});
  EXPECT_EQ(m->MailStack, "postfix-lean");
  EXPECT_TRUE(m->Checksums.empty());
  // Reads the JSON with jq, independently of ReadManifest. The leading "false" shows that the
  // checksums key is absent and not merely empty. Python comes before Node because systemInfo adds
  // it first, and the 2 and 1 are the two plans and one jail profile saved above.
  EXPECT_EQ(run({"jq", "-r",
                 "has(\"checksums\"), .system.web_stack, .system.db_engine, "
                 "(.system.runtimes|map(.lang+\" \"+.series)|join(\",\")), "
                 ".system.plans, .system.jail_profiles, .system.firewall",
                 out + "/manifest.json"}),
            "false\nnginx-apache\nmariadb 11.4\npython 3.12,node 22\n2\n1\ntrue\n");
  ASSERT_TRUE(m->System);
  // The package count is the line count of the list that the host's dpkg-query printed.
  std::string packages = ReadText(out + "/apt/packages.tsv");
  ASSERT_FALSE(packages.empty());
  // The number of installed packages varies by host, so the expected count is taken from the
  // archived list itself.
  EXPECT_EQ(m->System->Packages, std::count(packages.begin(), packages.end(), '\n'));
  // The tab ends the name column, so a package such as dpkg-dev cannot satisfy this.
  EXPECT_NE(packages.find("dpkg\t"), std::string::npos);
  EXPECT_EQ(lines(packages).front().find('\t') != std::string::npos, true);
  // The file exists even when no package is held: empty output from a successful command is still
  // written.
  EXPECT_TRUE(fs::exists(out + "/apt/holds.txt"));
  EXPECT_EQ(
      run({"tar", "-tzf", out + "/apt/etc-apt.tar.gz"}).find("sources.list") != std::string::npos,
      true);

  EXPECT_EQ(ReadText(out + "/state/plans/gold.toml"), "name = \"gold\"\n");
  EXPECT_EQ(ReadText(out + "/state/remoteconns/c1.toml"), "password = \"enc1:abc\"\n");
  EXPECT_TRUE(fs::exists(out + "/state/jailprofiles/strict.toml"));
  EXPECT_FALSE(fs::exists(out + "/state/accounts"));
  // A kind without records contributes no directory.
  EXPECT_FALSE(fs::exists(out + "/state/cloudapps"));
  // Masking with perms::all compares just the nine permission bits, here 0600.
  EXPECT_EQ(fs::status(out + "/state/plans/gold.toml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  std::string etc = run({"tar", "-tzf", out + "/etc.tar.gz"});
  EXPECT_NE(etc.find("credentials.key"), std::string::npos);
  EXPECT_NE(etc.find("config.toml"), std::string::npos);
  EXPECT_NE(etc.find("branding/logo"), std::string::npos);
  EXPECT_EQ(ReadText(out + "/secrets/my.cnf"), "[client]\npassword=secret\n");
  EXPECT_EQ(ReadText(out + "/secrets/authorized_keys"), "ssh-ed25519 AAAA admin\n");
  // The directory must be 0700, as it holds the database password and root's keys.
  EXPECT_EQ(fs::status(out + "/secrets").permissions() & fs::perms::all, fs::perms::owner_all);

  // No ACME home: no member and no line.
  EXPECT_FALSE(fs::exists(out + "/acme.tar.gz"));
  EXPECT_EQ(log.str().find("acme.sh state"), std::string::npos);
  EXPECT_EQ(lines(log.str()).front(), "==> system backup: Panel.Example.Test");
  EXPECT_EQ(lines(log.str()).back(), "==> system backup complete");
  EXPECT_NE(
      log.str().find(fmt::format("==> package versions ({}) + apt sources", m->System->Packages)),
      std::string::npos);
  // The scratch directory is gone.
  for (const auto& e : fs::directory_iterator(s.scratch.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("panelsys-")) << e.path();
  }
}

// Both package tools fail while the ACME home exists, the reverse of the test before: the archive
// must still succeed, without the two lists and with acme.tar.gz.
TEST(SystemArchive, FailingPackageToolsAndAnACMEHome) {
  ServerRoot s;
  WriteFile(s.host.path() + "/acme.sh/account.conf", "ACCOUNT_EMAIL=a@example.test\n");
  system::testing::FakeTools tools;
  tools.Add("dpkg-query", "exit 2");
  tools.Add("apt-mark", "exit 1");
  base::StringWriter log;
  std::string out = s.scratch.path() + "/x";
  s.writeAndExtract(false, out, log);
  EXPECT_FALSE(fs::exists(out + "/apt/packages.tsv"));
  EXPECT_FALSE(fs::exists(out + "/apt/holds.txt"));
  // A package count of 0 is left out of the JSON, so the key itself must be missing.
  EXPECT_EQ(run({"jq", "-r", ".system | has(\"packages\")", out + "/manifest.json"}), "false\n");
  // The line is logged even when both commands failed, with 0 as the count.
  EXPECT_NE(log.str().find("==> package versions (0) + apt sources"), std::string::npos);
  EXPECT_NE(log.str().find("==> acme.sh state"), std::string::npos);
  EXPECT_NE(run({"tar", "-tzf", out + "/acme.tar.gz"}).find("account.conf"), std::string::npos);
}

// Touches path with a modification time sec seconds after the epoch.
void writeAt(const std::string& path, int64_t sec) {
  // The write comes first because writing afterwards would move the modification time to the
  // present.
  WriteFile(path, "x");
  struct utimbuf t {
    .actime = static_cast<time_t>(sec), .modtime = static_cast<time_t>(sec)
  };
  ::utime(path.c_str(), &t);
}

TEST(SystemArchive, LocalArchivesAreListedResolvedAndDeleted) {
  ServerRoot s;
  std::string dir = s.archives->backupDir();
  // The times 100, 300 and 200 disagree with the dates in the names, so the expected order below
  // can only come from sorting by modification time.
  writeAt(dir + "/system-a-20240101-000000.tar.gz", 100);
  writeAt(dir + "/full-a-20240102-000000.TAR.GZ", 300);
  writeAt(dir + "/system-a-20240103-000000.tar.gz.enc", 200);
  // This file and the next two carry the latest time, 400, and would head the list if the name
  // rule let them through.
  writeAt(dir + "/notes.txt", 400);
  writeAt(dir + "/account-alice-20240101-000000.tar.gz", 400);
  writeAt(dir + "/System-a-20240104-000000.tar.gz", 400);
  // A directory with a fitting name: it passes the name rule and is dropped because it is not a
  // regular file.
  fs::create_directories(dir + "/system-dir-20240101-000000.tar.gz");
  std::vector<std::string> names;
  std::vector<std::string> kinds;
  for (const BackupFileRow& r : s.archives->listSystemBackups()) {
    names.push_back(r.Name);
    kinds.push_back(r.Kind);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"full-a-20240102-000000.TAR.GZ",
                                             "system-a-20240103-000000.tar.gz.enc",
                                             "system-a-20240101-000000.tar.gz"}));
  EXPECT_EQ(kinds, (std::vector<std::string>{"Full server", "System", "System"}));

  struct Case {
    const char* name;
    std::string in;
    // Whether the name is acceptable, not whether the file exists; full-a-1.tar.gz.ENC, for one,
    // was never created.
    bool ok;
  } cases[] = {
      {"plain", "system-a-20240101-000000.tar.gz", true},
      {"blanks around", "  full-a-1.tar.gz.ENC ", true},
      {"directory parts reduced", "../../x/system-a-1.tar.gz", true},
      {"the password file", "../../etc/passwd", false},
      {"another suffix", "system-a-1.zip", false},
      {"capital S", "System-a-1.tar.gz", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [path, ok] = s.archives->systemBackupPath(c.in);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      // Whatever directory parts the input had, the result must lie directly in the backup
      // directory.
      EXPECT_EQ(fs::path(path).parent_path(), fs::path(base::CleanPath(dir)));
    } else {
      EXPECT_EQ(path, "");
    }
  }
  EXPECT_EQ(s.archives->deleteSystemBackup("../../etc/passwd"), "Invalid backup file.");
  EXPECT_EQ(s.archives->deleteSystemBackup("system-a-20240101-000000.tar.gz"), "");
  EXPECT_FALSE(fs::exists(dir + "/system-a-20240101-000000.tar.gz"));
  // The name is still acceptable the second time, so the refusal comes from the failed unlink and
  // not from the name check.
  EXPECT_TRUE(s.archives->deleteSystemBackup("system-a-20240101-000000.tar.gz")
                  .starts_with("Could not delete: "));
}

TEST(FullServerArchive, HoldsTheSystemArchiveAndEveryAccountThatCouldBeWritten) {
  ServerRoot s;
  // Listed out of order on purpose: the manifest is expected to name its members alphabetically.
  s.users = {"carol", "alice", "bob"};
  // One failing account must cost only its own member: bob is logged and missing, while the
  // archive as a whole succeeds.
  s.failFor = "bob";
  base::StringWriter log;
  std::string out = s.scratch.path() + "/x";
  s.writeAndExtract(true, out, log);
  auto m = ReadManifest(out);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Kind, "full");
  EXPECT_EQ(m->Members, (std::vector<std::string>{"alice", "carol"}));
  ASSERT_TRUE(m->System);
  EXPECT_GT(m->System->Packages, 0);
  // The outer manifest leaves the mail stack empty, unlike the one that backupSystem writes for
  // the inner archive.
  EXPECT_TRUE(m->MailStack.empty());
  EXPECT_TRUE(fs::exists(out + "/accounts/alice.tar.gz"));
  EXPECT_TRUE(fs::exists(out + "/accounts/carol.tar.gz"));
  EXPECT_FALSE(fs::exists(out + "/accounts/bob.tar.gz"));
  EXPECT_EQ(fs::status(out + "/accounts").permissions() & fs::perms::all, fs::perms::owner_all);
  // The member is a complete system archive with its own manifest, whose kind is "system" while
  // the outer one is "full".
  auto inner = InspectManifestFile(out + "/system.tar.gz");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->Kind, "system");
  EXPECT_NE(log.str().find("==> system backup complete"), std::string::npos);
  EXPECT_NE(log.str().find("!! account bob: dump of bob failed"), std::string::npos);
  EXPECT_NE(log.str().find("==> writing full archive (2 account(s))"), std::string::npos);
  EXPECT_EQ(lines(log.str()).back(), "==> full server backup complete");

  // With no accounts at all the archive must still be written. This fixture is built second and
  // destroyed first, so TMPDIR returns to the first one's scratch directory and then to its
  // original value.
  ServerRoot empty;
  base::StringWriter log2;
  empty.writeAndExtract(true, empty.scratch.path() + "/x", log2);
  EXPECT_NE(log2.str().find("==> writing full archive (0 account(s))"), std::string::npos);
}

TEST(ServerBackupToDest, RetentionCountsOnlyThisHostsSeriesOfTheKind) {
  ServerRoot s("web1.example.test");
  base::TempDir dest{"backup-system-dest"};
  // Four archives of this host's system series, one of them encrypted, plus one of another host
  // and one of another kind that retention must not count.
  for (const char* n : {"system-web1.example.test-20240101-000000.tar.gz",
                        "system-web1.example.test-20240102-000000.tar.gz.enc",
                        "system-web1.example.test-20240103-000000.tar.gz",
                        "system-web1.example.test-20240104-000000.tar.gz",
                        "system-web2.example.test-20240101-000000.tar.gz",
                        "full-web1.example.test-20240101-000000.tar.gz"}) {
    WriteFile(dest.path() + "/" + n, "old");
  }
  model::BackupDest d;
  d.Type = "local";
  d.Path = dest.path();
  auto transport = backupdest::newBackupTransport(d);
  ASSERT_TRUE(transport);
  base::StringWriter log;
  // Keeps three. With the new archive the series has five, so 20240101 and the encrypted 20240102
  // go: the .enc ending does not put a file in a series of its own.
  ASSERT_TRUE(s.archives->backupServerToDest("system", **transport, 3, "  ", log)) << log.str();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dest.path())) names.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  // Five of this host's system series with the new one (2024-06-01, unencrypted: the
  // passphrase is blank): the two oldest go, the other host's and kind's stay.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "full-web1.example.test-20240101-000000.tar.gz",
                       "system-web1.example.test-20240103-000000.tar.gz",
                       "system-web1.example.test-20240104-000000.tar.gz",
                       "system-web1.example.test-20240601-000001.tar.gz",
                       "system-web2.example.test-20240101-000000.tar.gz",
                   }))
      << log.str();
  for (const auto& e : fs::directory_iterator(s.scratch.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("panelsrv-")) << e.path();
  }
}

TEST(ServerBackupJob, StoresLocallyUnlessEncryptedAndNamesItsDestination) {
  ServerRoot s;
  struct Case {
    const char* name;
    // refusal is a piece of the expected message; empty means that the job must start.
    std::string type, path, pass, refusal;
  } cases[] = {
      {"no destination", "", "", "", ""},
      {"home", "home", "", "", ""},
      {"local with a blank path", "local", "  ", "", ""},
      {"another local folder in the clear", "local", "/srv/x", "", "encrypt"},
      {"a remote server in the clear", "sftp", "", " ", "encrypt"},
  };
  // The first three destinations all mean the local backup directory and need no passphrase. The
  // last two leave it, and a passphrase of one blank counts as none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::BackupDest dest;
    dest.Type = c.type;
    dest.Path = c.path;
    dest.Host = "192.0.2.1";
    auto [id, err] = s.archives->startServerBackup("system", c.pass, dest);
    // A refused request has no job id and writes nothing, which the row count after the loop
    // confirms.
    if (!c.refusal.empty()) {
      EXPECT_EQ(id, "");
      EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
      continue;
    }
    ASSERT_EQ(err, "");
    auto j = s.jobs->Get(id);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->Title, "System backup");
    // A polled state with a deadline far beyond what one archive needs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Each job is awaited before the next case starts, so the archives are written one after
    // another.
    while (!j->Done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(j->Done());
    EXPECT_NE(j->Log().find("system backup complete"), std::string::npos) << j->Log();
  }
  std::string dir = s.archives->backupDir();
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  auto rows = s.archives->listSystemBackups();
  // One archive for each accepted case. They do not overwrite each other because the clock moves
  // on with every reading, which gives each name its own stamp.
  ASSERT_EQ(rows.size(), 3u);
  // The prefix stops before the last digit of the day, as the exact stamp depends on how often the
  // clock was read.
  EXPECT_TRUE(rows[0].Name.starts_with("system-panel.example.test-2024060"));
  EXPECT_EQ(fs::status(dir + "/" + rows[0].Name).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace panel::backup
