/*
 * Drives the database server page over HTTP against a real MariaDB inside a sandbox, as one long
 * scenario whose steps build on each other. Forms go to the page's single address; an action that
 * starts a job answers with the job's id, and the test waits for that job before it looks at the
 * settings, the files or the server. The order matters: the restore needs the snapshot taken
 * before it, and the uninstall is tried first with a PowerDNS configuration in place and then
 * without it.
 */
#include "internal/server/databases/dbserver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/base/strings.h"
#include "internal/db/manager.h"
#include "internal/db/server_testing.h"
#include "internal/server/server_test_fixture.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/process.h"

namespace panel::server {
namespace {

using servertest::Panel;
using servertest::Reply;
using system::testing::WriteFile;

using servertest::jobOf;

// The administrator installs Debian's MariaDB from the page (apt and dpkg recorded, the unit run
// by the service-manager stand-in), tunes it, takes, downloads, restores and deletes a snapshot,
// and uninstalls it once PowerDNS no longer keeps its zones there.
TEST(DBServerPageTest, InstallTuneSnapshotAndUninstallOnARealServer) {
  if (!db::testing::HaveMariaDB()) GTEST_SKIP() << "mariadb-server is not installed";
  base::TempDir dir("dbserver-test");
  system::testing::InSandbox(
      [&] {
        db::testing::MountServerDirs();
        system::SetServiceManagerStandIn(SVCMAN_BIN_DIR);
        ::setenv("SVCMAN_STATE", (dir.path() + "/svcman").c_str(), 1);
        system::testing::FakeTools tools;
        db::testing::RecordingPackageTools(tools);
        Panel p;
        std::string admin = p.Cookie("root", "admin");
        // The CSRF value is fetched anew for each post. The X-Requested-With header marks a
        // script's request, which gets the job id as JSON; the snapshot deletion further down is
        // posted without it and is answered by a redirect.
        auto post = [&](const std::string& form) {
          return p.Do("POST", "/app/dbserver",
                      {"-H", "Cookie: " + admin, "-H", "X-Requested-With: fetch", "--data",
                       "csrf=" + p.CSRF(admin) + "&" + form});
        };
        // Posts a form, takes the job id from the reply and blocks until that job has ended. The
        // job's outcome is returned rather than checked, since one caller expects a failure; the
        // log comes along so that a failed check can print it.
        auto run = [&](const std::string& form) {
          Reply r = post(form);
          EXPECT_EQ(r.status, 200) << form;
          std::string id = jobOf(r);
          EXPECT_FALSE(id.empty()) << r.body;
          auto done = p.srv->jobs->Wait(id);
          return std::make_pair(done, p.srv->jobs->Log(id).value_or(""));
        };
        // The text is appended to the path as it stands, so a caller with parameters brings its
        // own question mark.
        auto get = [&](const std::string& q) {
          return p.Do("GET", "/app/dbserver" + q, {"-H", "Cookie: " + admin});
        };

        Reply fresh = get("");
        EXPECT_EQ(fresh.status, 200);
        EXPECT_NE(fresh.body.find("MariaDB (Debian package)"), std::string::npos);
        EXPECT_NE(fresh.body.find(R"(name="engine" value="mariadb")"), std::string::npos);
        // An engine the catalog does not have starts nothing.
        EXPECT_EQ(base::TrimSpace(post("action=install&engine=nosuch").body), "{\"job\":\"\"}");

        auto [installed, log] = run("action=install&engine=mariadb");
        // ASSERT returns from this lambda only, which is enough to skip the later steps: none of
        // them makes sense without an installed server.
        ASSERT_TRUE(installed) << installed.error().message() << log;
        EXPECT_NE(log.find("ready (server version 10.11"), std::string::npos) << log;
        // An exact comparison with mode 0600: one more bit, such as group read, fails it.
        EXPECT_EQ(std::filesystem::status("/root/.my.cnf").permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        // An unknown tab still renders the page. It names the credentials file but must not
        // contain the root password itself.
        Reply page = get("?tab=bogus");
        EXPECT_NE(page.body.find("MariaDB (Debian package)"), std::string::npos);
        EXPECT_NE(page.body.find("/root/.my.cnf"), std::string::npos);
        EXPECT_EQ(page.body.find(db::RootPassword()), std::string::npos);

        // Numbers beyond the limits are moved to them.
        auto [tuned, tlog] =
            run("action=save-tuning&tab=tuning&max_connections=250000&"
                "max_allowed_packet_mb=-3&wait_timeout_sec=x");
        ASSERT_TRUE(tuned) << tuned.error().message() << tlog;
        // 250000 is lowered to 100000 and -3 is raised to 0, while the non-numeric timeout in the
        // same form does not make the job fail.
        EXPECT_EQ(p.srv->mysql->LoadSettings().MaxConnections, 100000);
        EXPECT_EQ(p.srv->mysql->LoadSettings().MaxAllowedPacketMB, 0);
        // The server itself may cap the value by its open-files limit.
        EXPECT_NE(system::testing::ReadText(db::DropinPath()).find("max_connections = 100000\n"),
                  std::string::npos);
        // 151 is MariaDB's built-in default, so a larger value shows that the running server has
        // read the drop-in file.
        auto conns = db::Manager::runSQLRoot("mariadb", "SELECT @@max_connections > 151;");
        ASSERT_TRUE(conns);
        EXPECT_EQ(base::TrimSpace(*conns), "1");
        auto [repl, rlog] = run("action=save-replication&server_id=5000000000&binlog_format=row");
        // 5000000000 would not even fit 32 bits, whose largest value is 4294967295; it is stored
        // as 4000000000.
        EXPECT_EQ(p.srv->mysql->LoadSettings().ServerID, 4000000000) << rlog;
        EXPECT_EQ(p.srv->mysql->LoadSettings().BinlogFormat, "row");
        EXPECT_EQ(p.srv->mysql->LoadSettings().MaxConnections, 100000);  // kept from before

        ASSERT_TRUE(p.srv->mysql->CreateDatabase("bob", "shop", ""));
        auto [snapped, slog] = run("action=snapshot-create&tab=snapshots&note=first");
        ASSERT_TRUE(snapped) << snapped.error().message() << slog;
        auto snaps = p.srv->mysql->Snapshots();
        ASSERT_EQ(snaps.size(), 1u);
        EXPECT_NE(get("?tab=snapshots").body.find(">first<"), std::string::npos);
        // Byte ranges include both ends, so 0-9 asks for ten bytes and a partial answer, 206.
        Reply dl = p.Do("GET", "/app/dbserver?download=" + snaps[0].ID,
                        {"-H", "Cookie: " + admin, "-H", "Range: bytes=0-9"});
        EXPECT_EQ(dl.status, 206);
        EXPECT_EQ(dl.body.size(), 10u);
        EXPECT_EQ(dl.header.Get("Content-Disposition"),
                  "attachment; filename=\"mariadb-" + snaps[0].ID + ".sql.gz\"");
        // The id in slavedl exists, yet the unknown download id decides the answer.
        Reply missing = get("?download=nosuch&slavedl=" + snaps[0].ID);
        EXPECT_EQ(missing.status, 404);
        EXPECT_EQ(base::TrimSpace(missing.body), "404 page not found");

        // With the database dropped, only the restore can make the count of bob's databases one
        // again.
        ASSERT_TRUE(db::Manager::runSQLRoot("mariadb", "DROP DATABASE bob_shop;"));
        auto [restored, relog] =
            run("action=snapshot-restore&tab=snapshots&snap_id=" + snaps[0].ID);
        ASSERT_TRUE(restored) << restored.error().message() << relog;
        auto back = p.srv->mysql->Databases("bob");
        ASSERT_TRUE(back) << back.error().message();  // the panel keeps its access
        EXPECT_EQ(back->size(), 1u);
        // The form names no tab, but the redirect still leads back to the snapshots.
        Reply del =
            p.Do("POST", "/app/dbserver",
                 {"-H", "Cookie: " + admin, "--data",
                  "csrf=" + p.CSRF(admin) + "&action=snapshot-delete&snap_id=" + snaps[0].ID});
        EXPECT_EQ(del.status, 303);
        EXPECT_EQ(del.header.Get("Location"), "/app/dbserver?tab=snapshots");
        EXPECT_TRUE(p.srv->mysql->Snapshots().empty());

        // An unknown action renders the page.
        EXPECT_NE(post("action=nosuch").body.find("<html"), std::string::npos);

        // While PowerDNS keeps its zones here, the uninstall job fails and removes nothing.
        std::filesystem::create_directories("/etc/powerdns");
        // This launch line selects PowerDNS's MySQL backend, which is what blocks the uninstall.
        WriteFile("/etc/powerdns/pdns.conf", "launch=gmysql\n", 0644);
        EXPECT_NE(get("").body.find("Blocked: PowerDNS uses this database for its zones"),
                  std::string::npos);
        // The request itself is accepted and gets a job id; the refusal appears as the job's
        // outcome and in its log.
        auto [blocked, blog] = run("action=uninstall");
        ASSERT_FALSE(blocked);
        EXPECT_EQ(blocked.error().message(), "blocked: PowerDNS uses the MySQL backend");
        EXPECT_NE(blog.find("Switch PowerDNS to another backend first, then retry."),
                  std::string::npos);
        EXPECT_TRUE(p.srv->mysql->Installed().second);
        // Removing the configuration lifts the block, so the same action now succeeds.
        std::filesystem::remove("/etc/powerdns/pdns.conf");
        auto [gone, glog] = run("action=uninstall");
        ASSERT_TRUE(gone) << gone.error().message() << glog;
        EXPECT_FALSE(p.srv->mysql->Installed().second);
      },
      true);
}

}  // namespace
}  // namespace panel::server
