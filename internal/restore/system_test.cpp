/*
 * Exercises the system restore and the full-server restore end to end on archives built on the
 * spot with tar. ArchiveMaker stages members and packs them; Target supplies the panel root a
 * restore lands in, plus fakes that append each re-provisioning call to one list, so a test can
 * compare what ran and in which order. The tests then check that list, the log text and the files
 * left on disk. One test restores into the real system paths inside a sandbox; the other restores
 * redirect the host paths to a temporary folder or are refused. Target changes TMPDIR for the
 * whole process while it lives.
 */
#include "internal/restore/system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/backup/manifest.h"
#include "internal/backup/task.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/config/config.h"
#include "internal/job/manager.h"
#include "internal/model/backup.h"
#include "internal/state/state.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/process.h"

namespace panel::restore {
namespace {

namespace fs = std::filesystem;
using system::testing::ReadText;
using system::testing::WriteFile;

// Runs args[0] with the remaining entries as its arguments, so the list must not be empty. Output
// and errors go to one writer, which lets the failure message show what the tool printed. A
// failure is only an EXPECT: the caller carries on and gets the text back.
std::string runTool(std::vector<std::string> args) {
  base::StringWriter out;
  system::Cmd cmd{
      .Path = args[0], .Args = {args.begin() + 1, args.end()}, .Stdout = &out, .Stderr = &out};
  auto r = system::RunCmd(cmd);
  EXPECT_TRUE(r.has_value()) << args[0] << ": " << out.str();
  return out.str();
}

// A hand-made server archive, put together with GNU tar as another panel's would be.
struct ArchiveMaker {
  // Must stay declared before stage, whose initializer reads dir.path(). The packed archives are
  // written into dir itself, beside stage, so tar never reads the archive it is writing.
  base::TempDir dir{"restore-system-src"};
  std::string stage = dir.path() + "/stage";

  ArchiveMaker() { fs::create_directories(stage); }
  void file(const std::string& rel, std::string_view text, mode_t mode = 0600) {
    WriteFile(stage + "/" + rel, text, mode);
  }
  // The tree at src as the nested member rel.
  void nested(const std::string& rel, const std::string& src) {
    // tar does not create the folder of its output file, and a member such as "apt/etc-apt.tar.gz"
    // lies one level below the stage.
    fs::create_directories(fs::path(stage + "/" + rel).parent_path());
    runTool({"tar", "-czf", stage + "/" + rel, "-C", src, "."});
  }
  // ASSERT_TRUE returns from this function only; a failed write marks the test as failed, but the
  // caller goes on to pack the stage.
  void manifest(const backup::Manifest& m) { ASSERT_TRUE(m.Write(stage)); }
  // The stage is left as it is, so a test may change members and pack again under another name, as
  // the full-server test does with "full.tar.gz" and "full2.tar.gz".
  std::string pack(const std::string& name) {
    std::string out = dir.path() + "/" + name;
    runTool({"tar", "-czf", out, "-C", stage, "."});
    return out;
  }
};

// Without the system block the manifest still says "system", but names no web stack, PHP series or
// database engine; restores of such an archive must get by on the configuration and the state
// records alone.
backup::Manifest systemManifest(bool withSystem) {
  backup::Manifest m;
  m.Kind = "system";
  m.SourceHost = "old.example.test";
  m.Created = base::Time::FromUnix(1717243200).UTC();  // 2024-06-01 12:00 UTC
  if (withSystem) {
    backup::SystemInfo s;
    s.WebStack = "nginx";
    // Each series takes another way through the PHP step: 8.2 is already reported as installed by
    // Target, 8.3 gets installed, 8.3-zts is tried and fails in the fake, and the last is refused
    // by its form before it can become a package name.
    s.PHPSeries = {"8.2", "8.3", "8.3-zts", "8.4;rm -rf /"};
    s.DBEngine = "mariadb 11.4";
    m.System = s;
  }
  return m;
}

// The configuration the archive restores: mail, services, runtimes and webmail all asked for.
void writeRestoredConfig(const std::string& root) {
  // The configuration is saved below root, from where the caller packs the etc folder. Its host
  // name differs from the one Target sets, so a test can tell which of the two configurations is
  // live.
  config::Config c = config::Default(root);
  c.Panel.Hostname = "old.example.test";
  c.Mail.Installed = true;
  c.Mail.Stack = "postfix-lean";
  c.Memcached.Installed = true;
  // A single entry, which the fake records by count as "sysctl 1".
  c.Kernel.Sysctl = {{"vm.swappiness", "10"}};
  c.Firewall.Enabled = true;
  c.FTP.Installed = true;
  c.Antivirus.Installed = true;
  c.Webmail.Enabled = true;
  // The fake catalogue offers node 20 and 22, so of these two series only 22 can lead to an
  // install.
  c.Applications.Node.Series.resize(2);
  c.Applications.Node.Series[0].Series = "22";
  c.Applications.Node.Series[1].Series = "16";  // no longer offered
  ASSERT_TRUE(c.Save());
}

// The panel root a restore lands in, and recording fakes of every manager it re-provisions.
struct Target {
  // The order of the members matters: store opens on root.path(), and sys, declared after store,
  // cfg and jobs, is built from references and a pointer to them.
  base::TempDir root{"restore-system-dst"};
  base::TempDir scratch{"restore-system-tmp"};
  std::unique_ptr<state::Store> store = *state::Store::Open(root.path());
  config::Store cfg;
  std::unique_ptr<job::Manager> jobs = std::make_unique<job::Manager>(int64_t{0});
  std::mutex mu;  // guards calls
  std::vector<std::string> calls;
  // What this host runs before a restore; empty means nothing. The fakes read these when they are
  // called, so a test can set them after Target is built.
  std::string hostWeb, hostDB, hostPG, hostDNS;
  // Holds install keys such as "postgres-15" or "bind", not the engine names the log uses.
  std::set<std::string> failInstall;
  std::vector<std::string> restoredAccounts;
  // The file name of the archive whose account restore fails, for example "bob.tar.gz".
  std::string failAccount;
  backup::HostPaths host;
  std::unique_ptr<SystemRestorer> sys;
  std::string oldTmp;

  // Takes the lock because a restore started as a job can call the fakes while the test is waiting
  // in finish. The tests read calls without the lock, once the restore has ended.
  void called(std::string what) {
    std::scoped_lock l(mu);
    calls.push_back(std::move(what));
  }
  // Builds a fake for any step that takes nothing but the log: it records the given text and
  // succeeds. The text is captured by value, so it outlives this call.
  auto ok(std::string what) {
    return [this, what](base::Writer&) -> base::Result<void> {
      called(what);
      return {};
    };
  }

  explicit Target(backup::HostPaths paths = {}) : host(std::move(paths)) {
    // Kept for the destructor. An unset TMPDIR and an empty one both leave oldTmp empty, and the
    // destructor then unsets the variable.
    if (const char* old = std::getenv("TMPDIR")) oldTmp = old;
    ::setenv("TMPDIR", scratch.path().c_str(), 1);
    auto c = config::Load(root.path());
    EXPECT_TRUE(c);
    // Mixed case on purpose: the confirmation test types the same name in lower case and must be
    // refused.
    c->Panel.Hostname = "New.Example.Test";
    EXPECT_TRUE(c->Save());
    // Save wrote the file below root; the live store needs the same configuration set as well,
    // since the restorer is handed cfg.
    cfg.Set(*c);
    Reprovisioners re;
    re.webStack = [this] { return hostWeb; };
    re.dbEngine = [this] { return hostDB; };
    re.installWebStack = [this](const std::string& v, base::Writer&) -> base::Result<void> {
      called("web " + v);
      return {};
    };
    re.connectPHPRepo = ok("php repo");
    // With 8.2 present here, an archive that lists 8.2 must cause no "php panel-php82" call.
    re.phpInstalled = [] { return std::vector<std::string>{"8.2"}; };
    re.installPHP = [this](const std::string& pkg, base::Writer&) -> base::Result<void> {
      called("php " + pkg);
      // The call is recorded before the failure, so the list shows the attempt and the log shows
      // the reason.
      if (pkg == "panel-php83-zts") return base::Err("no such package");
      return {};
    };
    // Each engine's restored key is a field of its restored record; an install of a key in
    // failInstall fails.
    auto engine = [this](std::string name, std::string kind, std::string field, std::string* here) {
      // The pointer here leads to one of the host strings of this Target, so current gives the
      // value at the time of the call. The closures also hold this; a Target therefore has to stay
      // where it was built.
      return EngineReprovisioner{
          .name = name,
          .current = [here] { return *here; },
          .restoredKey = [this, kind, field]() -> std::string {
            // Reads the record from the store at call time, so it finds a key only after the
            // restore has put the archive's state records in place.
            auto text = store->LoadText(kind, "server");
            // The leading line break ties the match to the start of a line. The text searched gets
            // one in front too, so that a field on the first line is found.
            std::string lead = "\n" + field + " = \"";
            size_t at = text ? ("\n" + *text).find(lead) : std::string::npos;
            if (at == std::string::npos) return "";
            // Moves from the match to the value in the text without the added line break. For
            // field "key", lead has 8 characters; in a record starting with key = "mariadb-11.4"
            // the match is at 0, at becomes 7, the closing quote is at 19, and 12 characters are
            // taken.
            at += lead.size() - 1;
            return text->substr(at, text->find('"', at) - at);
          },
          .install = [this, kind](const std::string& key, base::Writer&) -> base::Result<void> {
            called(kind + " " + key);
            if (failInstall.contains(key)) return base::Err("{} did not start", key);
            return {};
          }};
    };
    // The order given here is the order of the installs that the tests expect. The DNS record is
    // keyed by its "family" field, the other two by "key".
    re.engines = {engine("database engine", "db", "key", &hostDB),
                  engine("PostgreSQL", "pg", "key", &hostPG),
                  engine("DNS engine", "dns", "family", &hostDNS)};
    re.installMail = ok("mail install");
    re.switchMail = [this](const std::string& stack, base::Writer&) -> base::Result<void> {
      called("mail switch " + stack);
      return {};
    };
    re.applyMemcached = ok("memcached");
    re.applySysctl = [this](const std::map<std::string, std::string>& kv,
                            base::Writer&) -> base::Result<void> {
      called("sysctl " + std::to_string(kv.size()));
      return {};
    };
    re.applyFirewall = [this](base::Writer&) { called("firewall"); };
    // Fails every time. The expected calls hold "ftp install" but no "ftp apply": after a failed
    // install the apply is left out, while the antivirus, whose install succeeds, gets both.
    re.installFTP = [this](base::Writer&) -> base::Result<void> {
      called("ftp install");
      return base::Err("proftpd missing");
    };
    re.applyFTP = [this](base::Writer&) { called("ftp apply"); };
    re.installAntivirus = ok("antivirus install");
    re.applyAntivirus = [this](base::Writer&) { called("antivirus apply"); };
    re.runtimeCatalog =
        [](const std::string& lang) -> base::Result<std::vector<appruntime::Series>> {
      // Any language other than node gets an empty list, which is a successful answer and not an
      // unreadable catalogue.
      if (lang == "node")
        return std::vector<appruntime::Series>{{.Series = "20"}, {.Series = "22"}};
      return std::vector<appruntime::Series>{};
    };
    re.installRuntime = [this](const std::string& lang, const appruntime::Series& e,
                               base::Writer&) -> base::Result<void> {
      called("runtime " + lang + " " + e.Series);
      return {};
    };
    re.applyDBSettings = ok("db settings");
    re.applyWeb = [this](base::Writer&) { called("apply web"); };
    re.accounts = [] {
      // One jailed and one unjailed account: the cage is rebuilt for alice only, the apps are
      // reapplied for both.
      return std::vector<std::pair<std::string, bool>>{{"alice", true}, {"bob", false}};
    };
    re.applyJail = [this](const std::string& u, base::Writer&) -> base::Result<void> {
      called("jail " + u);
      return {};
    };
    re.reapplyOwnerApps = [this](const std::string& u, base::Writer&) { called("apps " + u); };
    re.enableWebmail = ok("webmail");
    re.scheduleRestart = [this](base::Writer&) { called("restart"); };
    sys = std::make_unique<SystemRestorer>(SystemRestorerDeps{
        .live = *store,
        .cfg = cfg,
        .jobs = jobs.get(),
        .restoreAccount = [this](const std::string& archive, base::Writer&,
                                 RestoreOptions opts) -> base::Result<void> {
          std::string name = fs::path(archive).filename();
          // The suffix is added only when the options ask for a full restore under the account's
          // own name, so comparing the calls checks the options as well.
          called("account " + name + (opts.Full && opts.AsUser.empty() ? " full" : ""));
          // Checked after the call is recorded, so a failing account still shows up in calls.
          if (name == failAccount) return base::Err("broken archive");
          return {};
        },
        .re = re,
        .host = host,
        .osHostname = [] { return std::string("os-host"); }});
  }
  ~Target() {
    // Goes first on purpose. By declaration order sys would be destroyed before jobs; resetting
    // jobs here ends the manager while the restorer, the store and the fakes it may still reach
    // exist.
    jobs.reset();
    // Targets may be nested: a second one saves the scratch folder of the first as its oldTmp.
    // Destruction in reverse order then leads back to the value the process started with.
    if (oldTmp.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", oldTmp.c_str(), 1);
    }
  }
};

// A system archive with every member: the etc tree (its configuration, the credential key), a
// plan, the database install record and a backup task whose passphrase is sealed under that
// key, an ACME home, an apt tree with an empty sources list, the package list and root's files.
std::string fullSystemArchive(ArchiveMaker& a, bool withSystem = true) {
  base::TempDir src{"restore-system-etc"};
  writeRestoredConfig(src.path());
  // Has to be in place before the etc folder is packed and before the task below is saved: the
  // archive must carry the very key the passphrase is sealed under, or the restored task could not
  // be opened.
  WriteFile(src.path() + "/etc/credentials.key", std::string(32, 'k'), 0600);
  a.nested("etc.tar.gz", src.path() + "/etc");
  // A task sealed under the archived key, so that it opens only with that key.
  {
    auto store = *state::Store::Open(src.path());
    // Works on the same root as the key file above, which is how the task comes to be sealed under
    // it.
    backup::BackupTasks tasks({.store = store.get(), .root = src.path()});
    model::BackupTask t;
    t.Name = "Offsite";
    t.Kind = "system";
    t.Dest.Type = "local";
    t.Dest.Path = "/srv/x";
    t.Passphrase = "correct horse";
    EXPECT_TRUE(tasks.saveBackupTask(t));
    // The record's file name comes from the task store, so the folder is listed instead of
    // guessing it. The text is copied as stored, with the passphrase still sealed.
    for (const auto& e : fs::directory_iterator(src.path() + "/state/backuptasks")) {
      a.file("state/backuptasks/" + e.path().filename().string(), ReadText(e.path()));
    }
  }
  a.file("state/plans/gold.toml", "name = \"gold\"\n");
  // These three records are what the engine fakes read their install keys from: mariadb-11.4,
  // postgres-15 and bind.
  a.file("state/db/server.toml", "key = \"mariadb-11.4\"\nfamily = \"mariadb\"\n");
  a.file("state/pg/server.toml", "key = \"postgres-15\"\nmajor = \"15\"\n");
  a.file("state/dns/server.toml", "family = \"bind\"\nmode = \"local\"\n");
  a.file("state/accounts/mallory.toml", "username = \"mallory\"\n");  // not a system kind
  base::TempDir acme{"restore-system-acme"};
  WriteFile(acme.path() + "/account.conf", "ACCOUNT_EMAIL=a@example.test\n");
  a.nested("acme.tar.gz", acme.path());
  base::TempDir apt{"restore-system-apt"};
  WriteFile(apt.path() + "/sources.list", "# no sources\n");
  a.nested("apt/etc-apt.tar.gz", apt.path());
  // Ten lines that give three pins: mariadb-server, php8.2-fpm and nginx in its later version. The
  // names nginx-evil and postfix fail on a blank in the version, php;evil on its name; all three
  // are reported. No pin comes from bash, which has no pinned prefix, from PHPX, or from the line
  // with a single field.
  a.file("apt/packages.tsv",
         "nginx\t1.22.1-9\tamd64\n"
         "bash\t5.2.15-2+b2\tamd64\n"
         "php8.2-fpm\t8.2.7-1~deb12u1\tamd64\n"
         "mariadb-server\t1:10.11.4-1~deb12u1\tamd64\n"
         "nginx\t1.22.1-9+deb12u1\tamd64\n"
         "nginx-evil\t1.0 Pin: release\tamd64\n"
         "php;evil\t1\tamd64\n"
         "postfix\t3.7.10 -1\tamd64\n"
         "PHPX\t1.0\tamd64\n"
         "short\n",
         0644);
  a.file("secrets/my.cnf", "[client]\nuser=root\npassword=s3cret\n");
  a.file("secrets/authorized_keys", "ssh-ed25519 AAAA admin\n");
  // withSystem changes the manifest alone; the members are the same either way. A difference in
  // the calls therefore comes from the system block.
  a.manifest(systemManifest(withSystem));
  return a.pack("system-old.example.test-20240601-120000.tar.gz");
}

// The package name is built for series that are not valid too: "8.3;x" becomes "panel-php83;x".
// Nothing in phpPkgForSeries filters, so validPHPSeries has to be asked before such a name is
// used.
TEST(SystemRestore, Tables) {
  struct PHP {
    std::string series, pkg;
    bool valid;
  } php[] = {
      {"8.3", "panel-php83", true}, {"8.3-zts", "panel-php83-zts", true},
      {"7.4", "panel-php74", true}, {"8.3-debug", "panel-php83-debug", false},
      {"8", "panel-php8", false},   {"8.3;x", "panel-php83;x", false},
  };
  for (const PHP& c : php) {
    SCOPED_TRACE(c.series);
    EXPECT_EQ(phpPkgForSeries(c.series), c.pkg);
    EXPECT_EQ(validPHPSeries(c.series), c.valid);
  }
  base::TempDir d{"restore-system-tsv"};
  // Line by line: a gets 1, b gets 2, the third line has no name, c has no version, "only" has one
  // field, and the last line replaces a's 1 with 4. That leaves a and b.
  WriteFile(d.path() + "/p.tsv", "a\t1\tx\nb\t2\n\t3\nc\t\td\nonly\na\t4\tx\n");
  EXPECT_EQ(readPackageVersions(d.path() + "/p.tsv"),
            (std::map<std::string, std::string>{{"a", "4"}, {"b", "2"}}));
  EXPECT_TRUE(readPackageVersions(d.path() + "/missing.tsv").empty());
}

TEST(SystemRestore, WizardViewAndConfirmation) {
  Target t;
  t.hostWeb = "apache";
  t.hostDB = "mysql 8.0";
  ArchiveMaker a;
  // The archive holds nothing but its manifest, which is enough for the wizard's view.
  a.manifest(systemManifest(true));
  std::string sysArchive = a.pack("system.tar.gz");
  auto [view, err] = t.sys->buildSystemRestore(sysArchive, "upload:ab");
  ASSERT_TRUE(view) << err;
  EXPECT_EQ(view->Hostname, "New.Example.Test");
  EXPECT_EQ(view->SourceHost, "old.example.test");
  // The count covers all notes of this pairing, while only three texts are compared. The first two
  // appear because both the web stack and the engine here differ from the archive's.
  ASSERT_EQ(view->Notes.size(), 5u);
  EXPECT_EQ(view->Notes[0], "This server's web stack (apache) will be switched to nginx.");
  EXPECT_EQ(view->Notes[1],
            "This server runs mysql 8.0; the backup expects mariadb 11.4 — the settings are "
            "applied, but an already-installed engine is not swapped.");
  EXPECT_TRUE(view->Notes[4].starts_with("This restores SERVER configuration only."));

  ArchiveMaker acct;
  backup::Manifest am;
  am.Kind = "account";
  am.Account = "alice";
  acct.manifest(am);
  // Used twice: the view and the start of the job each refuse an account archive, with different
  // texts.
  std::string accountArchive = acct.pack("account.tar.gz");
  EXPECT_EQ(t.sys->buildSystemRestore(accountArchive, "x").second,
            "This is an account backup, not a system or full-server backup.");
  ArchiveMaker newer;
  backup::Manifest nm = systemManifest(false);
  // One above the schema this panel accepts, as the "2 > 1" in the refusal shows.
  nm.Schema = 2;
  newer.manifest(nm);
  EXPECT_EQ(t.sys->buildSystemRestore(newer.pack("n.tar.gz"), "x").second,
            "Archive is from a newer panel (schema 2 > 1) — upgrade first.");

  // The blanks around the name in the second and third use of it matter less than its letters: "
  // New.Example.Test " passes the confirmation and is refused for the archive only, while the
  // lower-case form is refused at once.
  struct Case {
    const char* name;
    std::string confirm;
    std::optional<std::string> archive;
    std::string want;
  } cases[] = {
      {"other case", "new.example.test", sysArchive,
       "Type this server's hostname exactly to confirm a system restore."},
      {"unknown ref", " New.Example.Test ", std::nullopt,
       "Backup archive not found (it may have expired — re-analyze)."},
      {"account archive", "New.Example.Test", accountArchive,
       "That archive is not a system or full-server backup."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [id, refusal] = t.sys->startSystemRestore(c.confirm, c.archive);
    // A refusal comes with an empty id, meaning that no job was started.
    EXPECT_EQ(id, "");
    EXPECT_EQ(refusal, c.want);
  }
  // Without a configured host name the operating system's is asked for.
  ASSERT_TRUE(t.cfg.Update([](config::Config& c) { c.Panel.Hostname = ""; }));
  EXPECT_EQ(t.sys->systemRestoreHostname(), "os-host");
}

// Waits for a job to end (a polled state, with a deadline far beyond what a restore needs).
std::string finish(job::Manager& jobs, const std::string& id) {
  // An unknown id fails the test and returns an empty log, so the loop below never follows a null
  // job.
  auto j = jobs.Get(id);
  EXPECT_TRUE(j);
  if (!j) return "";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!j->Done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // When the deadline passes this fails, and the log gathered so far is still returned for the
  // messages of the caller.
  EXPECT_TRUE(j->Done());
  return j->Log();
}

TEST(SystemRestore, RestoresAFreshRootInASandbox) {
  // Target is built here without host paths, so the restore writes to the real /etc/apt, /root and
  // /var/lib/panel. The sandbox and the two mounts keep these writes off the machine that runs the
  // test.
  system::testing::InSandbox([] {
    // An empty apt tree and root home; /var/lib/panel lies in the sandbox's /var.
    system::testing::MountTmpfs("/etc/apt");
    system::testing::MountTmpfs("/root");
    Target t;
    t.hostWeb = "apache";  // another web stack; no database engine yet
    ArchiveMaker a;
    std::string archive = fullSystemArchive(a);
    // Goes through the job as the wizard does, so the confirmation must match Target's host name
    // letter for letter.
    auto [id, err] = t.sys->startSystemRestore("New.Example.Test", archive);
    ASSERT_EQ(err, "");
    std::string log = finish(*t.jobs, id);
    EXPECT_NE(log.find("system restore from old.example.test (2024-06-01 12:00)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("pinned 3 stack package version(s)"), std::string::npos) << log;
    EXPECT_NE(log.find("system restore complete — the panel will restart to load the restored "
                       "config"),
              std::string::npos);
    EXPECT_NE(log.find("!! version pin of \"nginx-evil\" skipped"), std::string::npos) << log;
    EXPECT_NE(log.find("!! version pin of \"postfix\" skipped"), std::string::npos) << log;
    EXPECT_NE(log.find("!! version pin of \"php;evil\" skipped"), std::string::npos) << log;
    EXPECT_NE(log.find("!! php \"8.4;rm -rf /\": not a PHP series"), std::string::npos) << log;
    EXPECT_NE(log.find("!! php 8.3-zts: no such package"), std::string::npos) << log;
    EXPECT_NE(log.find("!! ftp install: proftpd missing"), std::string::npos);
    // A PHP series and the FTP server failed above, yet neither counts here: the closing warning
    // names engines only.
    EXPECT_EQ(log.find("not set up"), std::string::npos) << log;

    // The pin file, byte for byte: the later nginx line wins, sorted by name.
    EXPECT_EQ(ReadText("/etc/apt/preferences.d/99-panel-clone.pref"),
              "Package: mariadb-server\nPin: version 1:10.11.4-1~deb12u1\nPin-Priority: 1001\n\n"
              "Package: nginx\nPin: version 1.22.1-9+deb12u1\nPin-Priority: 1001\n\n"
              "Package: php8.2-fpm\nPin: version 8.2.7-1~deb12u1\nPin-Priority: 1001\n\n");
    EXPECT_EQ(ReadText("/etc/apt/sources.list"), "# no sources\n");
    EXPECT_EQ(ReadText("/root/.my.cnf"), "[client]\nuser=root\npassword=s3cret\n");
    // The mask leaves exactly the permission bits to compare: 0600 for the credential file, and
    // 0700 for the .ssh folder below.
    EXPECT_EQ(fs::status("/root/.my.cnf").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ReadText("/root/.ssh/authorized_keys"), "ssh-ed25519 AAAA admin\n");
    EXPECT_EQ(fs::status("/root/.ssh").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(ReadText("/var/lib/panel/acme.sh/account.conf"), "ACCOUNT_EMAIL=a@example.test\n");

    // The etc tree and the state kinds; the live configuration is the restored one.
    EXPECT_EQ(t.cfg.Get()->Panel.Hostname, "old.example.test");
    EXPECT_EQ(t.cfg.Get()->Mail.Stack, "postfix-lean");
    EXPECT_EQ(ReadText(t.root.path() + "/etc/credentials.key"), std::string(32, 'k'));
    EXPECT_EQ(*t.store->LoadText("plans", "gold"), "name = \"gold\"\n");
    // The archive carried a record of this account. A system restore must not bring accounts into
    // being that way.
    EXPECT_FALSE(t.store->Exists("accounts", "mallory"));
    // The restored task opens its passphrase with the restored credential key.
    backup::BackupTasks tasks({.store = t.store.get(), .root = t.root.path()});
    // The id is not known to the test, so the list supplies it; loadTask then gives the task with
    // its passphrase opened.
    auto all = tasks.backupTasks();
    ASSERT_EQ(all.size(), 1u);
    auto task = tasks.loadTask(all[0].ID);
    ASSERT_TRUE(task) << task.error().message();
    EXPECT_EQ(task->Passphrase, "correct horse");

    // Re-provisioning, in order: a differing web stack is switched, PHP series missing here
    // installed, the engines (none here before) installed, then mail, services, runtimes, the
    // database settings, the web, accounts, webmail; the panel restart comes last.
    EXPECT_EQ(t.calls, (std::vector<std::string>{"web nginx",
                                                 "php repo",
                                                 "php panel-php83",
                                                 "php panel-php83-zts",
                                                 "db mariadb-11.4",
                                                 "pg postgres-15",
                                                 "dns bind",
                                                 "mail install",
                                                 "mail switch postfix-lean",
                                                 "memcached",
                                                 "sysctl 1",
                                                 "firewall",
                                                 "ftp install",
                                                 "antivirus install",
                                                 "antivirus apply",
                                                 "runtime node 22",
                                                 "db settings",
                                                 "apply web",
                                                 "jail alice",
                                                 "apps alice",
                                                 "apps bob",
                                                 "webmail",
                                                 "restart"}));
    // No stage is left in the scratch area.
    for (const auto& e : fs::directory_iterator(t.scratch.path())) {
      // Only names that begin with "panel" are looked at, as other entries may rightly lie in this
      // folder.
      EXPECT_FALSE(e.path().filename().string().starts_with("panel")) << e.path();
    }
  });
}

constexpr const char* kDone =
    "==> system restore complete — the panel will restart to load the restored config\n";

// Each engine the archive's records name is installed where this host ran none of it; what
// could not be set up is named, and the restore ends with a warning naming it.
TEST(SystemRestore, ReprovisionsRestOnTheHostAsItWas) {
  // Web stack and PHP calls need the system block, whereas the engines follow the state records
  // and are set up without it. Any engine already here blocks its own install even when the
  // archive names another: with mysql 8.0 present, mariadb-11.4 is not installed. An equal web
  // stack gives no call.
  struct Case {
    const char* name;
    bool withSystem;
    std::string hostWeb, hostDB, hostPG, hostDNS;
    std::set<std::string> failInstall;
    std::vector<std::string> stack;  // the calls before "mail install"
    std::string last;                // the log's last line
  } cases[] = {
      {"no system block",
       false,
       "",
       "",
       "",
       "",
       {},
       {"db mariadb-11.4", "pg postgres-15", "dns bind"},
       kDone},
      {"same web stack, engines installed",
       true,
       "nginx",
       "mysql 8.0",
       "postgres-16",
       "bind",
       {},
       {"php repo", "php panel-php83", "php panel-php83-zts"},
       kDone},
      {"nothing installed",
       true,
       "",
       "",
       "",
       "",
       {},
       {"web nginx", "php repo", "php panel-php83", "php panel-php83-zts", "db mariadb-11.4",
        "pg postgres-15", "dns bind"},
       kDone},
      {"only the DNS engine installed",
       false,
       "",
       "",
       "",
       "powerdns",
       {},
       {"db mariadb-11.4", "pg postgres-15"},
       kDone},
      {"two installs fail",
       false,
       "",
       "",
       "",
       "",
       {"postgres-15", "bind"},
       {"db mariadb-11.4", "pg postgres-15", "dns bind"},
       "==> system restore complete with a warning — not set up: PostgreSQL, DNS engine; the "
       "panel will restart to load the restored config\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three host paths point below this folder, so these restores need no sandbox.
    base::TempDir host{"restore-system-host"};
    Target t({.acmeHome = host.path() + "/lib/acme.sh",
              .aptDir = host.path() + "/apt",
              .rootHome = host.path() + "/root"});
    t.hostWeb = c.hostWeb;
    t.hostDB = c.hostDB;
    t.hostPG = c.hostPG;
    t.hostDNS = c.hostDNS;
    t.failInstall = c.failInstall;
    // Stands in for apt-get and records its command line, so no real package tool is started.
    system::testing::FakeTools tools;
    tools.Add("apt-get");
    ArchiveMaker a;
    std::string archive = fullSystemArchive(a, c.withSystem);
    base::StringWriter log;
    // Failed engine installs do not fail the restore. Even the case with two of them returns
    // success and reports them in the last line of the log.
    ASSERT_TRUE(t.sys->restoreSystem(archive, log)) << log.str();
    // Everything from "mail install" on is the same in each case and is cut off. If that call were
    // missing, the whole list would be compared and the case would fail.
    std::vector<std::string> got(t.calls.begin(),
                                 std::find(t.calls.begin(), t.calls.end(), "mail install"));
    EXPECT_EQ(got, c.stack) << log.str();
    EXPECT_TRUE(log.str().ends_with(c.last)) << log.str();
    for (const std::string& key : c.failInstall)
      EXPECT_NE(log.str().find(key + " did not start\n"), std::string::npos) << log.str();
    // The configuration-driven steps run with or without a system block.
    EXPECT_NE(std::find(t.calls.begin(), t.calls.end(), "webmail"), t.calls.end());
    // The exact match means apt-get ran once, to refresh the lists after the apt tree was
    // restored; installs go through the re-provisioning functions.
    EXPECT_EQ(tools.calls(), "apt-get update\n");
    EXPECT_EQ(ReadText(host.path() + "/lib/acme.sh/account.conf"),
              "ACCOUNT_EMAIL=a@example.test\n");
  }
}

TEST(SystemRestore, RefusesLinksAndForeignArchives) {
  base::TempDir host{"restore-system-host"};
  Target t({.acmeHome = host.path() + "/acme.sh",
            .aptDir = host.path() + "/apt",
            .rootHome = host.path() + "/root"});
  // A link member in the outer container.
  ArchiveMaker a;
  a.manifest(systemManifest(false));
  // tar stores the link itself, so the outer container holds a link where the etc archive is
  // expected. The "extract: " prefix checked below shows that it was stopped in the first stage.
  fs::create_symlink("/etc/shadow", a.stage + "/etc.tar.gz");
  base::StringWriter log;
  auto r = t.sys->restoreSystem(a.pack("link.tar.gz"), log);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("extract: ")) << r.error().message();
  // A link inside the etc tree.
  ArchiveMaker b;
  base::TempDir etc{"restore-system-etc"};
  // This link sits one level deeper, inside the nested tree. The outer container extracts without
  // complaint, and the refusal comes from the etc step instead.
  fs::create_symlink("/etc/shadow", etc.path() + "/config.toml");
  b.nested("etc.tar.gz", etc.path());
  b.manifest(systemManifest(false));
  r = t.sys->restoreSystem(b.pack("etclink.tar.gz"), log);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("restore etc: ")) << r.error().message();
  // is_symlink looks at the entry itself and does not follow it, so this fails if the archive's
  // link had taken the place of the configuration file.
  EXPECT_FALSE(fs::is_symlink(t.root.path() + "/etc/config.toml"));
  // A member that outgrows what the manifest declares (an archive of a few MB that would
  // unpack to GB) is refused before the stage fills.
  ArchiveMaker big;
  // 8 MiB of zeros, 8388608 bytes, pack down to very little, while the manifest below declares
  // 1000 bytes for the member.
  big.file("etc.tar.gz", std::string(8 << 20, '\0'));
  backup::Manifest declared = systemManifest(false);
  declared.Sizes = {{"etc.tar.gz", 1000}};
  declared.Entries = 3;
  big.manifest(declared);
  r = t.sys->restoreSystem(big.pack("big.tar.gz"), log);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("does not end where its manifest says"), std::string::npos)
      << r.error().message();
  // A full-server archive handed to the system restore, and the other way round.
  ArchiveMaker full;
  backup::Manifest fm;
  fm.Kind = "full";
  full.manifest(fm);
  r = t.sys->restoreSystem(full.pack("f.tar.gz"), log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not a system backup");
  ArchiveMaker sys;
  sys.manifest(systemManifest(false));
  r = t.sys->restoreFullServer(sys.pack("s.tar.gz"), log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not a full-server backup");
  // Covers all five refusals above: each came before the first re-provisioning call.
  EXPECT_TRUE(t.calls.empty());
}

TEST(FullServerRestore, RestoresTheSystemPartThenEveryValidAccount) {
  base::TempDir host{"restore-system-host"};
  Target t({.acmeHome = host.path() + "/acme.sh",
            .aptDir = host.path() + "/apt",
            .rootHome = host.path() + "/root"});
  system::testing::FakeTools tools;
  tools.Add("apt-get");
  t.failAccount = "bob.tar.gz";
  ArchiveMaker inner;
  std::string sysArchive = fullSystemArchive(inner);
  ArchiveMaker a;
  fs::create_directories(a.stage + "/accounts");
  // The system part is a complete system archive of its own, nested as a member of the outer one.
  fs::copy_file(sysArchive, a.stage + "/system.tar.gz");
  // The content need not be an archive, since the account restore is a fake that looks at the file
  // name alone. The names are written out of order to show that the accounts are restored sorted,
  // and "notes" lacks the archive suffix.
  for (const char* n : {"carol.tar.gz", "alice.tar.gz", "bob.tar.gz", "Eve_x.tar.gz", "notes"}) {
    a.file(std::string("accounts/") + n, "archive");
  }
  backup::Manifest m;
  m.Kind = "full";
  m.SourceHost = "old.example.test";
  m.Members = {"alice", "bob", "carol"};
  a.manifest(m);
  base::StringWriter log;
  auto r = t.sys->restoreFullServer(a.pack("full.tar.gz"), log);
  // The accounts that were not restored in full fail the restore, each named with its reason.
  ASSERT_FALSE(r) << log.str();
  // The exact text also shows that "notes" is passed over and not counted as a failure. An archive
  // refused for its name is listed by file name, a failed account by its account name with the
  // reason in brackets.
  EXPECT_EQ(r.error().message(),
            "full server restore incomplete — account(s) not restored in full: Eve_x.tar.gz; bob "
            "(broken archive)");
  EXPECT_NE(log.str().find("==> full server restore from old.example.test (3 account(s))"),
            std::string::npos);
  EXPECT_NE(log.str().find("==> system restore complete"), std::string::npos);
  EXPECT_NE(log.str().find("!! account bob.tar.gz: broken archive"), std::string::npos);
  EXPECT_NE(log.str().find("!! account Eve_x.tar.gz: not an account archive name"),
            std::string::npos);
  std::vector<std::string> accounts;
  for (const std::string& c : t.calls) {
    if (c.starts_with("account ")) accounts.push_back(c);
  }
  // carol comes after the failing bob, so one broken account does not stop the ones behind it.
  // Eve_x never reaches the account restore.
  EXPECT_EQ(accounts,
            (std::vector<std::string>{"account alice.tar.gz full", "account bob.tar.gz full",
                                      "account carol.tar.gz full"}));
  EXPECT_EQ(log.str().find("full server restore complete"), std::string::npos) << log.str();

  // Without a system part only the accounts are restored; each restored, the restore is.
  Target t2({.acmeHome = host.path() + "/acme2",
             .aptDir = host.path() + "/apt2",
             .rootHome = host.path() + "/root2"});
  // Reuses the stage of the first archive without its system part and without the refused name. As
  // t2 has no failAccount, bob succeeds this time.
  fs::remove(a.stage + "/system.tar.gz");
  fs::remove(a.stage + "/accounts/Eve_x.tar.gz");
  base::StringWriter log2;
  ASSERT_TRUE(t2.sys->restoreFullServer(a.pack("full2.tar.gz"), log2)) << log2.str();
  EXPECT_TRUE(log2.str().ends_with("==> full server restore complete\n")) << log2.str();
  EXPECT_EQ(log2.str().find("system restore"), std::string::npos);
  // Three accounts and nothing else: without a system part no service is touched and no restart is
  // scheduled.
  EXPECT_EQ(t2.calls.size(), 3u);
}

// What an archive hands the re-provisioning is checked before it reaches a host tool: a jail
// profile that would give jailkit an option or copy a host file that is no program into the
// cages builds no cage, a runtime series that is no version installs nothing, and a catalogue
// that cannot be read is named instead of skipped in silence.
TEST(SystemRestore, ReprovisioningRefusesHostileArchiveValues) {
  // Holds one executable file and one plain file, so the cases can tell a program from a file that
  // merely exists.
  base::TempDir files{"restore-system-jail"};
  WriteFile(files.path() + "/tool", "#!/bin/sh\n", 0755);
  WriteFile(files.path() + "/secret.key", "k", 0600);
  // A program that does not exist here is accepted, since there is nothing to copy. The climb is
  // refused for its ".." and the line break for its control character, whether or not such a file
  // exists.
  struct Case {
    const char* name;
    std::vector<std::string> sections, extras;
    std::string problem;  // a part of the refusal; empty: the cage is built
  } cases[] = {
      {"offered sections and a program", {"basicshell", "git"}, {files.path() + "/tool"}, ""},
      {"a program this server lacks", {"basicshell"}, {"/usr/bin/no-such-program"}, ""},
      {"an option as section", {"basicshell", "-v"}, {}, "jailkit section \"-v\""},
      {"an unknown section", {"rootshell"}, {}, "jailkit section \"rootshell\""},
      {"a key file", {"basicshell"}, {files.path() + "/secret.key"}, "not a program file"},
      {"a folder", {"basicshell"}, {files.path()}, "not a program file"},
      {"an option as program", {"basicshell"}, {"-f"}, "not a program file"},
      {"a relative path", {"basicshell"}, {"bin/sh"}, "not a program file"},
      {"a climb", {"basicshell"}, {files.path() + "/../tool"}, "not a program file"},
      {"a line break", {"basicshell"}, {"/bin/sh\n-j"}, "not a program file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::JailProfile p{.Name = "web", .Sections = c.sections, .Extra = c.extras};
    std::string got = cageProfileProblem(p);
    if (c.problem.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_NE(got.find(c.problem), std::string::npos) << got;
    }
  }

  Target t;
  model::JailProfile hostile{
      .Name = "evil", .Sections = {"basicshell"}, .Extra = {files.path() + "/secret.key"}};
  // Drops the restorer built by Target. The one made below has only the functions set here; the
  // others are empty, so their steps are skipped and stay out of calls.
  t.sys = nullptr;
  Reprovisioners re;
  re.accounts = [] {
    return std::vector<std::pair<std::string, bool>>{{"alice", true}, {"mallory", true}};
  };
  // The two accounts differ only in their profile, so a missing "jail mallory" can come from the
  // profile check alone.
  re.jailProfile = [&](const std::string& user) -> std::optional<model::JailProfile> {
    if (user == "mallory") return hostile;
    return model::JailProfile{.Name = "default", .Sections = {"basicshell"}, .Extra = {}};
  };
  re.applyJail = [&](const std::string& u, base::Writer&) -> base::Result<void> {
    t.called("jail " + u);
    return {};
  };
  re.reapplyOwnerApps = [&](const std::string& u, base::Writer&) { t.called("apps " + u); };
  re.runtimeCatalog = [](const std::string& lang) -> base::Result<std::vector<appruntime::Series>> {
    // An error for one language must not keep the other from being installed.
    if (lang == "python") return base::Err("api.example: HTTP 503");
    return std::vector<appruntime::Series>{{.Series = "22"}};
  };
  re.installRuntime = [&](const std::string& lang, const appruntime::Series& e,
                          base::Writer&) -> base::Result<void> {
    t.called("runtime " + lang + " " + e.Series);
    return {};
  };
  t.sys = std::make_unique<SystemRestorer>(
      SystemRestorerDeps{.live = *t.store, .cfg = t.cfg, .jobs = t.jobs.get(), .re = re});
  ASSERT_TRUE(t.cfg.Update([](config::Config& c) {
    c.Applications.Node.Series.resize(2);
    // Would lead out of the runtimes folder if it were used as a path. The log has to name it as
    // no runtime series, which is a refusal of its form and not of its absence from the catalogue.
    c.Applications.Node.Series[0].Series = "22/../../../bin";
    c.Applications.Node.Series[1].Series = "22";
    c.Applications.Python.Series.resize(1);
    c.Applications.Python.Series[0].Series = "3.12";
  }));
  base::StringWriter log;
  // Runs the last step alone, without an archive, on the live configuration changed above.
  t.sys->restoreReprovisionFinal(log);
  // Refusing mallory's cage does not skip the rest of the account: the apps are still reapplied,
  // and the closing log line counts both accounts.
  EXPECT_EQ(t.calls, (std::vector<std::string>{"runtime node 22", "jail alice", "apps alice",
                                               "apps mallory"}));
  for (const char* line :
       {"!! python catalogue: api.example: HTTP 503",
        "!! node \"22/../../../bin\": not a runtime series", "==> rebuilding the cage of alice",
        "!! jail mallory: profile \"evil\" names the extra program",
        "==> reconciled 2 account(s): jails + app runtimes"})
    EXPECT_NE(log.str().find(line), std::string::npos) << line << "\n" << log.str();
}

}  // namespace
}  // namespace panel::restore
