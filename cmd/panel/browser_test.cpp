// The panel program driven by headless Chromium through the page scripts of internal/web/e2e,
// which fail on any console error or error status: in development mode, the sign-in page and,
// with a minted administrator's session, the UI kit page and six tabs of one administrator
// sharing one event stream for a minute; inside a private mount namespace with throw-away
// system users, an administrator signing in through the form and out again; and on a host of
// its own, the main path from an empty web stack to a served PHP site, switching the
// web server arrangement, every page of the shell for either role (audited for accessibility and
// layout, with screenshots kept under build/e2e-screens), the first-run wizard and the first run on
// a host without web servers, the Users pages, the Backups page, the Application tab's chart and
// the Monitoring page's tabs over both database engines and the mail stack.
// Skipped when Node.js, Chromium or playwright-core is missing.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/panel/program_testing.h"
#include "internal/backup/runs.h"
#include "internal/backup/task.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/gzip.h"
#include "internal/db/manager.h"
#include "internal/dns/zone.h"
#include "internal/metrics/dbcounters.h"
#include "internal/model/account.h"
#include "internal/model/backup.h"
#include "internal/model/mail.h"
#include "internal/model/site.h"
#include "internal/model/user.h"
#include "internal/pg/manager.h"
#include "internal/state/state.h"

namespace {

using namespace panel::entry::testing;

// Runs the page script (pages_test.mjs unless named) against the panel of root with the
// environment assignments env (shell words), each of its tests given timeoutMS. The result's
// status is 77 when the script skipped.
panel::httpd::httptest::Output runPageScript(const Root& root, const std::string& env,
                                             const std::string& script = "pages_test.mjs",
                                             int timeoutMS = 60000) {
  return RunCommand("cd " + shellQuote(PANEL_SOURCE_DIR) + " && PANEL_URL=" +
                    shellQuote(root.URL("")) + " " + env + " " + shellQuote(NODE_EXECUTABLE) +
                    " --test-reporter=spec --test-timeout=" + std::to_string(timeoutMS) +
                    " internal/web/e2e/" + script + " 2>&1");
}

TEST(Browser, LoadsTheSignInAndUIKitPagesCleanly) {
  if (std::string(NODE_EXECUTABLE).empty()) GTEST_SKIP() << "node missing (run scripts/setup)";
  Root root;
  std::string source = PANEL_SOURCE_DIR;
  ::setenv("PANEL_DEV", (source + "/internal/web").c_str(), 1);
  Program dev(root.logs, {"-root", root.dir.path.string()});
  ::unsetenv("PANEL_DEV");
  ASSERT_TRUE(dev.WaitForLog("panel listening on")) << dev.Log();

  auto run = runPageScript(root, "PANEL_COOKIE=" + shellQuote(adminCookie(root)));
  if (run.status == 77) GTEST_SKIP() << run.out;
  EXPECT_EQ(run.status, 0) << run.out << "\npanel log:\n" << dev.Log();
}

// Six tabs of one administrator held open for a minute share one event stream (in development
// mode, for the UI kit page among them).
TEST(Browser, SixTabsOfOneUserShareOneEventStream) {
  if (std::string(NODE_EXECUTABLE).empty()) GTEST_SKIP() << "node missing (run scripts/setup)";
  Root root;
  std::string source = PANEL_SOURCE_DIR;
  ::setenv("PANEL_DEV", (source + "/internal/web").c_str(), 1);
  Program panel(root.logs, {"-root", root.dir.path.string()});
  ::unsetenv("PANEL_DEV");
  ASSERT_TRUE(panel.WaitForLog("panel listening on")) << panel.Log();

  auto run =
      runPageScript(root, "PANEL_COOKIE=" + shellQuote(adminCookie(root)), "tabs_test.mjs", 240000);
  if (run.status == 77) GTEST_SKIP() << run.out;
  EXPECT_EQ(run.status, 0) << run.out << "\npanel log:\n" << panel.Log();
}

// Chromium runs outside the panel's mount namespace; the loopback interface is the same.
TEST(Browser, AnAdministratorSignsInThroughTheFormAndOut) {
  if (std::string(NODE_EXECUTABLE).empty()) GTEST_SKIP() << "node missing (run scripts/setup)";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for throw-away users in a mount namespace";
  Root root("[auth]\nadmin_users = [\"e2eadmin\"]\n");
  TempDir etc;
  Program panel(root.logs, {"-root", root.dir.path.string()}, sandboxSetup(), etc.path.string());
  ASSERT_TRUE(panel.WaitForLog("panel listening on")) << panel.Log();

  auto run =
      runPageScript(root, "PANEL_USER=e2eadmin PANEL_PASSWORD=" + shellQuote(kAdminPassword));
  if (run.status == 77) GTEST_SKIP() << run.out;
  EXPECT_EQ(run.status, 0) << run.out << "\npanel log:\n" << panel.Log();
}

// The browser shell: the administrator's root shell in the terminal of /app/shell, with the
// panel in a private mount namespace whose /root is empty.
TEST(Browser, TheWebShellRunsWhatTheAdministratorTypes) {
  if (std::string(NODE_EXECUTABLE).empty()) GTEST_SKIP() << "node missing (run scripts/setup)";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for throw-away users in a mount namespace";
  Root root("[auth]\nadmin_users = [\"e2eadmin\"]\n");
  TempDir etc;
  Program panel(root.logs, {"-root", root.dir.path.string()},
                sandboxSetup() + "; mount -t tmpfs tmpfs /root", etc.path.string());
  ASSERT_TRUE(panel.WaitForLog("panel listening on")) << panel.Log();
  auto run = RunCommand("cd " + shellQuote(PANEL_SOURCE_DIR) +
                        " && PANEL_URL=" + shellQuote(root.URL("")) +
                        " PANEL_USER=e2eadmin PANEL_PASSWORD=" + shellQuote(kAdminPassword) + " " +
                        shellQuote(NODE_EXECUTABLE) +
                        " --test-reporter=spec --test-timeout=60000 internal/web/e2e/shell_test.mjs"
                        " 2>&1");
  if (run.status == 77) GTEST_SKIP() << run.out;
  EXPECT_EQ(run.status, 0) << run.out << "\npanel log:\n" << panel.Log();
}

// A page script of internal/web/e2e run against the panel on a host of its own (private
// mount, network and process namespaces over copies of /etc, /var and /usr), where the jobs it
// starts really install, create accounts and start the web servers; the script runs inside the
// same network namespace and reaches the web servers there. env holds more assignments (shell
// words) for the script; seed, when given, records what the panel starts with on its root, and
// prep (shell commands) changes the host before the panel starts. beside, when given, starts
// what else the script talks to on that host once the panel listens (it is given the panel's
// process ID) and returns more assignments for the script; check looks at the panel's root
// after the script passed.
void runOnOwnHost(const std::string& script, const std::string& env = "",
                  const std::function<void(const Root&)>& seed = nullptr,
                  const std::string& prep = "",
                  const std::function<std::string(pid_t)>& beside = nullptr,
                  const std::function<void(const Root&)>& check = nullptr) {
  if (std::string(NODE_EXECUTABLE).empty()) GTEST_SKIP() << "node missing (run scripts/setup)";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a host of its own";
  for (const char* tool : {"/usr/sbin/nginx", "/usr/sbin/apache2", "/usr/sbin/php-fpm8.2"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " missing (run scripts/setup)";
  Root root("[auth]\nadmin_users = [\"e2eadmin\"]\n");
  if (seed) seed(root);
  if (::testing::Test::HasFatalFailure()) return;
  TempDir scratch;
  std::string setup = ownHostSetup() + (prep.empty() ? "" : "; " + prep);
  Program panel(root.logs, {"-root", root.dir.path.string()}, setup, scratch.path.string(), true);
  ASSERT_TRUE(panel.WaitForLog("panel listening on")) << panel.Log();

  std::string host = "nsenter -t " + std::to_string(panel.ProgramPID());
  std::string more = beside ? beside(panel.ProgramPID()) : "";
  if (::testing::Test::HasFatalFailure()) return;
  auto run = RunCommand("cd " + shellQuote(PANEL_SOURCE_DIR) + " && " + host +
                        " -n env PANEL_URL=" + shellQuote(root.URL("")) +
                        " PANEL_ROOT=" + shellQuote(root.dir.path.string()) +
                        " PANEL_USER=e2eadmin PANEL_PASSWORD=" + shellQuote(kAdminPassword) + " " +
                        env + " " + more + " " + shellQuote(NODE_EXECUTABLE) +
                        " --test-reporter=spec internal/web/e2e/" + script + " 2>&1");
  if (run.status == 77) GTEST_SKIP() << run.out;
  if (run.status == 0) {
    if (check) check(root);
    return;
  }
  // What the web servers were given, as the panel's host sees it.
  auto web = RunCommand(
      host + " -m -n -p sh -c " +
      shellQuote(
          "tail -n +1 /etc/nginx/conf.d/panel-sites.conf "
          "/etc/panel/accounts/*/web/*/*.conf; nginx -T 2>&1 | grep -n listen; "
          "apache2ctl -S 2>&1; ps -eo pid,lstart,args | grep -e nginx -e apache -e php-fpm") +
      " 2>&1");
  ADD_FAILURE() << run.out << "\npanel log:\n" << panel.Log() << "\nweb servers:\n" << web.out;
}

// The main path of a new administrator: from an empty web stack to a served PHP site.
TEST(Browser, AnAdministratorServesANewAccountsPHPSite) { runOnOwnHost("mainpath_test.mjs"); }

TEST(Browser, AnAdministratorSwitchesTheWebServerArrangement) { runOnOwnHost("stack_test.mjs"); }

// The folder of build/e2e-screens where the page script named keeps its screenshots, emptied.
std::string shotsFor(const std::string& name) {
  std::string shots = std::string(PANEL_SHOTS_DIR) + "/" + name;
  RunCommand("rm -rf " + shellQuote(shots));
  return shots;
}

// One walk per role, each on a host of its own; the screenshots of every page in each theme and
// width are kept in the build tree.
TEST(Browser, EveryPageOfTheShellLoadsCleanlyForAnAdministrator) {
  std::string shots = shotsFor("walk-admin");
  runOnOwnHost("walk_test.mjs", "PANEL_ROLE=admin PANEL_SHOTS=" + shellQuote(shots));
  std::cout << "screenshots of every page: " << shots << "\n";
}

TEST(Browser, EveryPageOfTheShellLoadsCleanlyForAnAccountUser) {
  std::string shots = shotsFor("walk-user");
  runOnOwnHost("walk_test.mjs", "PANEL_ROLE=user PANEL_SHOTS=" + shellQuote(shots));
  std::cout << "screenshots of every page: " << shots << "\n";
}

// The web servers' programs and Apache's configuration, removed from a host's copy: a fresh
// host, which the panel does not take for one already in use.
constexpr const char* kNoWebServers =
    "rm -rf /usr/sbin/nginx /usr/bin/nginx /usr/sbin/apache2 /etc/apache2 /usr/sbin/haproxy "
    "/usr/local/bin/traefik /usr/bin/traefik";

// The first-run wizard of a fresh host under the panel's security policy: its screens and rules,
// Finish over a scripted job stream (setup_test.mjs answers the submission itself), and then a
// set-up with everything off run to its end for real.
TEST(Browser, TheSetupWizardFollowsTheSetupJob) {
  runOnOwnHost("setup_test.mjs", "", nullptr, kNoWebServers);
}

// A fresh host without any web server: the administrator's first minutes reach a usable
// dashboard.
TEST(Browser, ANewAdministratorOnAHostWithoutWebServersReachesTheDashboard) {
  std::string shots = shotsFor("firstrun");
  runOnOwnHost("firstrun_test.mjs", "PANEL_SHOTS=" + shellQuote(shots), nullptr, kNoWebServers);
  std::cout << "screenshots of the first run: " << shots << "\n";
}

// The SQL studio as an account user, over a MariaDB started on the panel's host with the
// server's record in the panel's store.
TEST(Browser, AnAccountUserEditsAndQueriesItsDatabaseInTheSQLStudio) {
  if (::access("/usr/sbin/mariadbd", X_OK) != 0) GTEST_SKIP() << "mariadb-server missing";
  runOnOwnHost(
      "sqlstudio_test.mjs", "",
      [](const Root& root) {
        auto store = panel::state::Store::Open(root.dir.path.string());
        ASSERT_TRUE(store) << store.error().message();
        panel::db::Record rec{"mariadb", "mariadb", "", "mariadb", panel::base::Time::Now()};
        ASSERT_TRUE(panel::state::Save(**store, "db", "server", rec));
      },
      "mount -t tmpfs tmpfs /root; mount -t tmpfs tmpfs /var/lib/mysql; mkdir -p /run/mysqld; "
      "chown mysql:mysql /var/lib/mysql /run/mysqld; "
      "mariadb-install-db --user=mysql --datadir=/var/lib/mysql --skip-test-db "
      "--tmpdir=/run/mysqld >/dev/null 2>&1; "
      "(mariadbd --user=mysql --datadir=/var/lib/mysql --socket=/run/mysqld/mysqld.sock "
      "--skip-networking --tmpdir=/run/mysqld --log-error=/run/mysqld/error.log &); "
      "for i in $(seq 200); do mariadb -u root -e 'SELECT 1' >/dev/null 2>&1 && break; "
      "sleep 0.1; done; "
      "mariadb -u root -e \"ALTER USER root@localhost IDENTIFIED BY 'e2e-root-pw'\"; "
      "printf '[client]\\nuser=root\\npassword=e2e-root-pw\\n' > /root/.my.cnf; "
      "chmod 600 /root/.my.cnf");
}

// The Users list starts with more accounts than fit on one page.
TEST(Browser, AnAdministratorManagesAccountsOnTheUsersPages) {
  constexpr int kSeeded = 30;
  runOnOwnHost("users_test.mjs", "PANEL_SEEDED=" + std::to_string(kSeeded), [](const Root& root) {
    auto store = panel::state::Store::Open(root.dir.path.string());
    ASSERT_TRUE(store) << store.error().message();
    for (int i = 1; i <= kSeeded; ++i) {
      panel::model::Account a;
      a.Username = fmt::format("seed{:02}", i);
      a.UID = a.GID = 20000 + i;
      a.Home = "/home/" + a.Username;
      a.Plan = "Default";
      a.Created = panel::base::Time::FromUnix(1'700'000'000 + i * 3600);
      ASSERT_TRUE(panel::state::Save(**store, "accounts", a.Username, a));
    }
  });
}

// The Backups page over a run history and account tasks longer than a page, recorded before the
// panel starts.
TEST(Browser, TheBackupsPageLoadsItsTabsWhenShownAndSavesANewTask) {
  constexpr int kRuns = 60, kTasks = 60;
  runOnOwnHost("backups_test.mjs",
               fmt::format("PANEL_RUNS={} PANEL_NEWEST_RUN='Seeded run {}' PANEL_TASKS={} "
                           "PANEL_OLDEST_TASK='Seeded task 0'",
                           kRuns, kRuns - 1, kTasks),
               [](const Root& root) {
                 auto store = panel::state::Store::Open(root.dir.path.string());
                 ASSERT_TRUE(store) << store.error().message();
                 for (int i = 0; i < kRuns; ++i) {
                   panel::backup::backupRun run;
                   run.ID = fmt::format("20240601-{:06}.000", i);
                   run.TaskName = fmt::format("Seeded run {}", i);
                   run.Kind = "accounts";
                   run.Started = panel::base::Time::FromUnix(1'717'200'000 + i * 60);
                   run.Finished = panel::base::Time::FromUnix(1'717'200'000 + i * 60 + 42);
                   run.Status = i % 7 == 0 ? "error" : "ok";
                   ASSERT_TRUE(panel::state::Save(**store, panel::backup::kRunsKind, run.ID, run));
                 }
                 for (int i = 0; i < kTasks; ++i) {
                   panel::model::BackupTask t;
                   t.ID = fmt::format("{:012x}", 0xe2e000 + i);
                   t.Name = fmt::format("Seeded task {}", i);
                   t.Kind = "accounts";
                   t.AllAccounts = true;
                   t.Dest.Type = "local";
                   t.Dest.Path = "/var/backups/seeded";
                   t.Created = panel::base::Time::FromUnix(1'717'000'000 + i);
                   ASSERT_TRUE(panel::state::Save(**store, panel::backup::kTasksKind, t.ID, t));
                 }
               });
}

// The file manager over a folder of 120 entries in the home of an account recorded before the
// panel starts.
TEST(Browser, TheFileManagerPagesABigFolder) {
  constexpr int kOwner = 20900;
  runOnOwnHost(
      "files_test.mjs", "PANEL_FM_ACCOUNT=fmowner",
      [](const Root& root) {
        auto store = panel::state::Store::Open(root.dir.path.string());
        ASSERT_TRUE(store) << store.error().message();
        panel::model::Account a;
        a.Username = "fmowner";
        a.UID = a.GID = kOwner;
        a.Home = "/var/tmp/fm-e2e/fmowner";
        a.Plan = "Default";
        a.Created = panel::base::Time::Now();
        ASSERT_TRUE(panel::state::Save(**store, "accounts", a.Username, a));
      },
      fmt::format("d=/var/tmp/fm-e2e/fmowner/many; mkdir -p $d/sub9 $d/Sub10; "
                  "for i in $(seq 1 118); do head -c $i /dev/zero > $d/f$i.txt; done; "
                  "chown -R {0}:{0} /var/tmp/fm-e2e/fmowner",
                  kOwner));
}

// The certificate dialogs of the SSL overview (an account owner's site, its record put in place
// once the script has made the account: a name that owns records is never given to a new
// account) and of the service certificates open from their rows' buttons.
TEST(Browser, TheCertificateDialogsOpenFromTheirRows) {
  runOnOwnHost("certdialogs_test.mjs", "PANEL_OWNER=certowner PANEL_SITE=dialogs.example.test",
               [](const Root& root) {
                 auto store = panel::state::Store::Open((root.dir.path / "later").string());
                 ASSERT_TRUE(store) << store.error().message();
                 panel::model::Site site;
                 site.ID = site.Domain = "dialogs.example.test";
                 site.Owner = "certowner";
                 site.Enabled = true;
                 site.Created = site.Updated = panel::base::Time::Now();
                 ASSERT_TRUE(panel::state::Save(**store, "sites", site.ID, site));
               });
}

// The mail queue console over the host's real Exim queue, holding one message queued before
// the panel starts, and the filter editor of an administrator's mailbox recorded beforehand.
TEST(Browser, TheMailQueueConsoleAndTheFilterEditorWorkAMessageAndARule) {
  if (::access("/usr/sbin/exim4", X_OK) != 0) GTEST_SKIP() << "exim4 missing";
  std::string shots = shotsFor("mail");
  RunCommand("mkdir -p " + shellQuote(shots));
  runOnOwnHost(
      "mail_test.mjs",
      "PANEL_QUEUE_SENDER=queued-e2e@example.test PANEL_MAILBOX=info@e2e-mail.test "
      "PANEL_SHOTS=" +
          shellQuote(shots),
      [](const Root& root) {
        auto store = panel::state::Store::Open(root.dir.path.string());
        ASSERT_TRUE(store) << store.error().message();
        panel::model::MailDomain d;
        d.Domain = "e2e-mail.test";
        d.Owner = "admin";
        d.Mode = "server";
        ASSERT_TRUE(panel::state::Save(**store, "maildomains", d.Domain, d));
        panel::model::Mailbox b;
        b.Address = "info@e2e-mail.test";
        b.Local = "info";
        b.Domain = d.Domain;
        b.Owner = "admin";
        b.Maildir = "/var/vmail/mail/e2e-mail.test/info";
        b.PassHash = "{CRYPT}$6$salt$hash";
        ASSERT_TRUE(panel::state::Save(**store, "mailboxes", "info_at_e2e-mail.test", b));
      },
      "mkdir -p /var/vmail/mail/e2e-mail.test/info; "
      "printf 'Subject: queued e2e\n\nhi\n' | /usr/sbin/exim4 -odq "
      "-f queued-e2e@example.test far@remote.test");
}

// The statistics charts: the account chartowner with database storage in the account metrics'
// day file of today, and a static site of the administrator, recorded before the panel starts,
// with a country table placed and an access log of visits from two countries in its root-owned
// log directory, which the collector's first pass counts.
constexpr const char* kChartsLog =
    "/var/log/panel/accounts/e2eadmin/charts.example.test.access.log";

// Shell commands that write the charts site's access log: five human visits of the last minutes
// from Britain, one from Australia, and a bot.
std::string chartsLogLines() {
  std::time_t now = std::time(nullptr) - 300;
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%d/%b/%Y:%H:%M:%S +0000", std::gmtime(&now));
  std::string lines;
  auto add = [&](const std::string& ip, const std::string& ua) {
    lines += ip + " - - [" + stamp + "] \"GET /p HTTP/1.1\" 200 512 \"-\" \"" + ua + "\" 0.012\n";
  };
  for (int i = 1; i <= 5; i++)
    add("81.2.69." + std::to_string(i), "Mozilla/5.0 (X11; Linux x86_64) Firefox/121.0");
  add("1.1.1.1", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) Mobile Safari/604.1");
  add("81.2.69.9", "Mozilla/5.0 (compatible; Googlebot/2.1)");
  std::string dir = std::string(kChartsLog).substr(0, std::string(kChartsLog).rfind('/'));
  return "mkdir -p " + shellQuote(dir) + " && printf %s " + shellQuote(lines) + " > " +
         shellQuote(kChartsLog);
}

TEST(Browser, TheStatisticsTabsDrawTheirCharts) {
  std::string shots = shotsFor("stats");
  RunCommand("mkdir -p " + shellQuote(shots));
  runOnOwnHost(
      "stats_test.mjs",
      "PANEL_OWNER=chartowner PANEL_SITE=charts.example.test PANEL_COUNTRY=GB PANEL_SHOTS=" +
          shellQuote(shots),
      [](const Root& root) {
        auto store = panel::state::Store::Open(root.dir.path.string());
        ASSERT_TRUE(store) << store.error().message();
        panel::model::Account a;
        a.Username = "chartowner";
        a.UID = a.GID = 20500;
        a.Home = "/home/chartowner";
        a.Plan = "Default";
        ASSERT_TRUE(panel::state::Save(**store, "accounts", a.Username, a));
        panel::model::Site site;
        site.ID = site.Domain = "charts.example.test";
        site.Owner = "e2eadmin";
        site.Root = "/var/www/charts-e2e";
        site.Enabled = true;
        site.Backend.Type = "static";
        site.Logs.Access = kChartsLog;
        site.Created = site.Updated = panel::base::Time::Now();
        ASSERT_TRUE(panel::state::Save(**store, "sites", site.ID, site));
        int64_t t = panel::base::Time::Now().Unix() - 3600;
        std::time_t tt = t;
        char date[16];
        std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&tt));
        ASSERT_TRUE(panel::base::MkdirAll(root.dir / "var/metrics", 0750));
        ASSERT_TRUE(panel::base::WriteFileAtomic(
            root.dir / "var/metrics" + "/" + date + ".jsonl",
            fmt::format("{{\"t\":{},\"u\":{{\"chartowner\":{{\"s\":5242880}}}}}}\n", t), 0640));
        // The country table, placed before the panel starts, which reads it once.
        ASSERT_TRUE(panel::base::MkdirAll(root.dir / "var/analytics/geo", 0750));
        ASSERT_TRUE(panel::base::WriteFileAtomic(
            root.dir / "var/analytics/geo/dbip-country.csv.gz",
            panel::base::GzipBytes("1.0.0.0,1.255.255.255,AU\n81.0.0.0,81.255.255.255,GB\n"),
            0640));
      },
      "mkdir -p /var/www/charts-e2e && : > /var/www/charts-e2e/index.html && "
      "chown -R e2eadmin /var/www/charts-e2e; " +
          chartsLogLines());
}

// A site's Application tab: two Node application sites of e2eadmin recorded before the panel
// starts, one with the last hour of its collector's samples in the application day files, one
// without any.
TEST(Browser, TheApplicationTabChartsItsServiceOverTheLastHour) {
  runOnOwnHost(
      "appchart_test.mjs", "PANEL_CHARTED=node.example.test PANEL_UNCHARTED=fresh.example.test",
      [](const Root& root) {
        auto store = panel::state::Store::Open(root.dir.path.string());
        ASSERT_TRUE(store) << store.error().message();
        for (const char* id : {"node.example.test", "fresh.example.test"}) {
          panel::model::Site site;
          site.ID = site.Domain = id;
          site.Owner = "e2eadmin";
          site.Root = std::string("/var/www/") + id;
          site.Enabled = true;
          site.Backend.Type = "proxy";
          site.App.Runtime = "node";
          site.App.Series = "20";
          site.App.Entry = "server.js";
          site.Created = site.Updated = panel::base::Time::Now();
          ASSERT_TRUE(panel::state::Save(**store, "sites", site.ID, site));
        }
        // A sample a minute, as the collector writes them, each in the file of its UTC
        // date.
        std::map<std::string, std::string> days;
        const int64_t now = panel::base::Time::Now().Unix();
        for (int m = 55; m >= 1; --m) {
          const int64_t t = now - m * 60;
          std::time_t tt = t;
          char date[16];
          std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&tt));
          days[date] += fmt::format(
              "{{\"t\":{},\"a\":{{\"node.example.test\":{{\"c\":{:.1f},\"m\":{},\"r\":0,"
              "\"up\":1}}}}}}\n",
              t, 5 + (m % 7) * 3.5, (40 + m % 5) << 20);
        }
        ASSERT_TRUE(panel::base::MkdirAll(root.dir / "var/appmetrics", 0750));
        for (const auto& [date, lines] : days)
          ASSERT_TRUE(panel::base::WriteFileAtomic(
              root.dir / "var/appmetrics" + "/" + date + ".jsonl", lines, 0640));
      },
      "for d in node fresh; do mkdir -p /var/www/$d.example.test && "
      "chown e2eadmin /var/www/$d.example.test; done");
}

// The Monitoring page over a host with both database engines, the mail stack and a log being
// written: a MariaDB and a PostgreSQL 15 cluster started on the panel's host, each with a
// database of its own and recorded in the panel's store, an Exim queue holding one message,
// the system log (a file source) with a line in it, an account's storage in the account
// metrics and an hour of database counters in the trend store, all before the panel starts.
// The script appends to the log in the panel's mount namespace once its stream is open.
TEST(Browser, TheMonitoringTabsShowTheHostsLiveData) {
  if (::access("/usr/sbin/mariadbd", X_OK) != 0) GTEST_SKIP() << "mariadb-server missing";
  if (::access("/usr/lib/postgresql/15/bin/postgres", X_OK) != 0 ||
      ::access("/usr/bin/pg_createcluster", X_OK) != 0)
    GTEST_SKIP() << "postgresql-15 missing";
  if (::access("/usr/sbin/exim4", X_OK) != 0 || ::access("/usr/sbin/dovecot", X_OK) != 0)
    GTEST_SKIP() << "the mail stack is missing";
  std::string shots = shotsFor("observability");
  RunCommand("mkdir -p " + shellQuote(shots));
  runOnOwnHost(
      "observability_test.mjs",
      "PANEL_LOG=/var/log/syslog PANEL_LOG_SRC=syslog PANEL_MYSQL_DB=obs_e2e_my "
      "PANEL_PG_DB=obs_e2e_pg PANEL_PROCESS=mariadbd PANEL_QUEUED=1 PANEL_SHOTS=" +
          shellQuote(shots),
      [](const Root& root) {
        auto store = panel::state::Store::Open(root.dir.path.string());
        ASSERT_TRUE(store) << store.error().message();
        panel::db::Record my{"mariadb", "mariadb", "", "mariadb", panel::base::Time::Now()};
        ASSERT_TRUE(panel::state::Save(**store, "db", "server", my));
        panel::pg::Record pg{"postgres-15", "15", "postgresql@15-main",
                             "/var/lib/postgresql/15/main", panel::base::Time::Now()};
        ASSERT_TRUE(panel::state::Save(**store, "pg", "server", pg));
        panel::model::Account a;
        a.Username = "obsowner";
        a.UID = a.GID = 20600;
        a.Home = "/home/obsowner";
        a.Plan = "Default";
        ASSERT_TRUE(panel::state::Save(**store, "accounts", a.Username, a));
        // A sample a minute over the last hour, each in the day file of its UTC date.
        std::map<std::string, std::string> accountDays, dbDays;
        const int64_t now = panel::base::Time::Now().Unix();
        for (int m = 60; m >= 1; --m) {
          const int64_t t = now - m * 60;
          std::time_t tt = t;
          char date[16];
          std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&tt));
          accountDays[date] +=
              fmt::format("{{\"t\":{},\"u\":{{\"obsowner\":{{\"s\":{}}}}}}}\n", t, 5242880 + m);
          panel::metrics::DBSample s;
          s.T = t;
          s.MyUp = s.PgUp = 1;
          s.MyQuestions = 1000 + (60 - m) * 600;
          s.MyConns = 2;
          s.PgXacts = 50 + (60 - m) * 120;
          s.PgConns = 3;
          dbDays[date] += panel::metrics::encodeDBSample(s) + "\n";
        }
        for (const auto& [dir, days] :
             {std::pair{"var/metrics", &accountDays}, std::pair{"var/dbmetrics", &dbDays}}) {
          ASSERT_TRUE(panel::base::MkdirAll(root.dir / dir, 0750));
          for (const auto& [date, lines] : *days)
            ASSERT_TRUE(
                panel::base::WriteFileAtomic(root.dir / dir + "/" + date + ".jsonl", lines, 0640));
        }
      },
      // MariaDB as the SQL studio's test starts it.
      "mount -t tmpfs tmpfs /root; mount -t tmpfs tmpfs /var/lib/mysql; mkdir -p /run/mysqld; "
      "chown mysql:mysql /var/lib/mysql /run/mysqld; "
      "mariadb-install-db --user=mysql --datadir=/var/lib/mysql --skip-test-db "
      "--tmpdir=/run/mysqld >/dev/null 2>&1; "
      "(mariadbd --user=mysql --datadir=/var/lib/mysql --socket=/run/mysqld/mysqld.sock "
      "--skip-networking --tmpdir=/run/mysqld --log-error=/run/mysqld/error.log &); "
      "for i in $(seq 200); do mariadb -u root -e 'SELECT 1' >/dev/null 2>&1 && break; "
      "sleep 0.1; done; "
      "mariadb -u root -e 'CREATE DATABASE obs_e2e_my; CREATE TABLE obs_e2e_my.t (id INT PRIMARY "
      "KEY); INSERT INTO obs_e2e_my.t VALUES (1), (2)'; "
      "mariadb -u root -e \"ALTER USER root@localhost IDENTIFIED BY 'e2e-root-pw'\"; "
      "printf '[client]\\nuser=root\\npassword=e2e-root-pw\\n' > /root/.my.cnf; "
      "chmod 600 /root/.my.cnf; "
      // A PostgreSQL 15 cluster of its own, as the package's scripts create it.
      "for d in /etc/postgresql /var/lib/postgresql /var/log/postgresql; do "
      "mount -t tmpfs tmpfs $d; done; mkdir -p /run/postgresql; "
      "chown postgres:postgres /etc/postgresql /var/lib/postgresql /var/log/postgresql "
      "/run/postgresql; chmod 2775 /run/postgresql; "
      "pg_createcluster 15 main >/dev/null 2>&1; pg_ctlcluster 15 main start; "
      "sudo -u postgres createdb obs_e2e_pg; "
      // One message waiting in Exim's queue, and the system log with a line in it.
      "printf 'Subject: queued e2e\\n\\nhi\\n' | /usr/sbin/exim4 -odq "
      "-f queued-obs@example.test far@remote.test; "
      "echo 'seeded line of the system log' > /var/log/syslog",
      [](pid_t pid) { return "PANEL_PID=" + std::to_string(pid); });
}

// The migration wizard's client island on /app/migrate: a source panel on the same host (its
// own root, started inside the host's namespaces once the destination listens) lists alice,
// whose site's Node.js application the destination has no runtime for and whose zone it has
// no DNS engine for, and bob; its API key is recorded on its root before it starts. The script
// saves the connection, walks the island to the launch with suspend ticked, and checks that the
// server-rendered wizard works alone when the island's bundle cannot load. The runs recorded
// afterwards carry the cut-over chosen in the island and the decision saved in the detail;
// screenshots of the steps are kept in the build tree.
TEST(Browser, TheMigrationWizardRunsInItsIsland) {
  Root src(
      "[auth]\nadmin_users = [\"root\"]\n[api]\nenabled = true\n"
      "allowed_cidrs = [\"127.0.0.0/8\"]\n");
  const std::string pepper(32, 'p'), id = "00aa11bb22cc", secret(64, '7');
  {
    ASSERT_TRUE(panel::base::WriteFileAtomic(src.dir / "etc/api.key", pepper, 0600));
    auto store = panel::state::Store::Open(src.dir.path.string());
    ASSERT_TRUE(store) << store.error().message();
    panel::model::APIKey key;
    key.ID = id;
    key.Owner = "root";
    key.Label = "migration";
    key.Hash = panel::base::HexEncode(panel::base::HMACSHA256(pepper, secret));
    key.Access = "rw";
    key.Created = panel::base::Time::Now();
    ASSERT_TRUE(panel::state::Save(**store, "apikeys", id, key));
    for (const char* user : {"alice", "bob"}) {
      panel::model::Account a;
      a.Username = user;
      a.Plan = "Default";
      a.Home = std::string("/home/") + user;
      ASSERT_TRUE(panel::state::Save(**store, "accounts", user, a));
    }
    panel::model::Site site;
    site.ID = "alice-example";
    site.Domain = "alice.example";
    site.Owner = "alice";
    site.Enabled = true;
    site.Backend.Type = "proxy";
    site.App.Runtime = "node";
    site.App.Series = "20";
    site.Created = site.Updated = panel::base::Time::Now();
    ASSERT_TRUE(panel::state::Save(**store, "sites", site.ID, site));
    panel::dns::Zone zone;
    zone.Name = "alice.example";
    zone.Owner = "alice";
    zone.Type = "master";
    ASSERT_TRUE(panel::state::Save(**store, "dnszones", zone.Name, zone));
  }
  std::optional<Program> source;
  auto startSource = [&](pid_t host) -> std::string {
    source.emplace(src.logs, std::vector<std::string>{"-root", src.dir.path.string()},
                   "exec nsenter -t " + std::to_string(host) + " -m -n -- \"$@\"");
    EXPECT_TRUE(source->WaitForLog("panel listening on")) << source->Log();
    return "PANEL_SOURCE_URL=" + shellQuote(src.URL("")) +
           " PANEL_SOURCE_TOKEN=" + shellQuote("bvp_" + id + "_" + secret);
  };
  auto runs = [](const Root& root) {
    auto store = panel::state::Store::Open(root.dir.path.string());
    ASSERT_TRUE(store) << store.error().message();
    auto names = (*store)->List("migrations");
    ASSERT_TRUE(names);
    ASSERT_EQ(names->size(), 2u);
    for (const std::string& name : *names) {
      auto run = panel::state::Load<panel::model::MigrationRun>(**store, "migrations", name);
      ASSERT_TRUE(run);
      SCOPED_TRACE(run->SourceAccount);
      EXPECT_TRUE(run->Suspend);
      EXPECT_EQ(run->Resolutions["dns"], "record");
      if (run->SourceAccount == "alice") {
        EXPECT_EQ(run->Resolutions["app.alice.example"], "skip");
        EXPECT_EQ(run->SiteRemap, std::vector<std::string>{"alice.example"});
      } else {
        EXPECT_TRUE(run->SiteRemap.empty());
      }
    }
  };
  std::string shots = shotsFor("migrate");
  runOnOwnHost("migrate_test.mjs", "PANEL_SHOTS=" + shellQuote(shots), nullptr, "", startSource,
               runs);
  std::cout << "screenshots of the wizard's steps: " << shots << "\n";
  if (source && ::testing::Test::HasFailure()) std::cout << "source log:\n" << source->Log();
}

// An owner restores a stored archive of My Backups (by "Restore now", then by the dry run's
// "Restore with these choices") and an administrator the same archive from the Restore tab;
// the script reads the home through the panel's mount namespace.
TEST(Browser, AnOwnerAndAnAdministratorRestoreAStoredArchive) {
  runOnOwnHost("restore_test.mjs", "", nullptr, "",
               [](pid_t panel) { return "PANEL_PID=" + std::to_string(panel); });
}

}  // namespace
