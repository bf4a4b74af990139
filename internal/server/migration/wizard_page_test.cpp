#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "internal/db/manager.h"
#include "internal/db/server_testing.h"
#include "internal/job/manager.h"
#include "internal/migration/client.h"
#include "internal/model/account.h"
#include "internal/restore/restore_testing.h"
#include "internal/server/access/apikey.h"
#include "internal/server/migration/migrate.h"
#include "internal/server/migration/source_panel_testing.h"
#include "internal/server/migration/twohost_testing.h"
#include "internal/server/server_test_fixture.h"
#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/process.h"

namespace panel::server {
namespace {

using servertest::has;
using servertest::Reply;

// The source host of the wizard (inside its child, twohost_testing.h): a real MariaDB holding
// carol's database with two rows; alice (one site), carol, dave (a site whose name erin owns
// on the destination) and bea (on the plan gold of 1000 MB, which has 500 MB on the
// destination); root's key handed back as "rootkey".
std::map<std::string, std::string> hostWizardAccounts(servertest::Panel& source) {
  db::testing::StartMariaDBAsInstalled();
  db::Record rec{"mariadb", "mariadb", "", "mariadb", base::Time::Now()};
  EXPECT_TRUE(state::Save(*source.srv->store, "db", "server", rec));
  for (const char* user : {"alice", "carol", "dave"}) servertest::AddSourceAccount(source, user);
  model::Plan gold;
  gold.Name = "gold";
  gold.DiskMB = 1000;
  EXPECT_TRUE(state::Save(*source.srv->store, "plans", "gold", gold));
  model::Account bea = servertest::AddSourceAccount(source, "bea");
  bea.Plan = "gold";
  EXPECT_TRUE(state::Save(*source.srv->store, "accounts", "bea", bea));
  EXPECT_TRUE(state::Save(*source.srv->store, "sites", "alice-example",
                          restore::testing::siteRecord("alice-example", "alice.example", "alice")));
  EXPECT_TRUE(
      state::Save(*source.srv->store, "sites", "shared-example",
                  restore::testing::siteRecord("shared-example", "shared.example", "dave")));
  EXPECT_TRUE(db::Manager::runSQLRoot(
      "mariadb",
      "CREATE DATABASE carol_shop; CREATE TABLE carol_shop.orders (id INT PRIMARY KEY, item "
      "VARCHAR(40)); INSERT INTO carol_shop.orders VALUES (1, 'teapot'), (2, 'kettle');"));
  auto k = source.srv->apiKeys->createAPIKey("root", "migration", "rw", {});
  EXPECT_TRUE(k);
  return {{"rootkey", k ? k->Token : ""}};
}

// The destination of the wizard, the test's own host: no SQL server (its directories empty, no
// record), apt and dpkg recorded with an install laying out the data directory as the
// package's scripts do, and the packaged unit run by the service-manager stand-in, so that an
// install through the panel starts a real MariaDB; erin owns shared.example here, and the plan
// gold has 500 MB. Its
// administrator root walks the wizard on a connection to src.
struct wizardPanels {
  struct withoutSQLServer {
    servertest::TempDir svc;
    withoutSQLServer() {
      db::testing::MountServerDirs();
      system::SetServiceManagerStandIn(SVCMAN_BIN_DIR);
      ::setenv("SVCMAN_STATE", (svc.path.string() + "/svcman").c_str(), 1);
    }
  } host;
  system::testing::FakeTools tools;
  servertest::Panel target;
  std::string key, cookie, csrf, conn;

  explicit wizardPanels(const servertest::SourceHost& src) : key(src.text("rootkey")) {
    db::testing::RecordingPackageTools(tools);
    EXPECT_TRUE(target.srv->cfg.Update([](config::Config& c) { c.Auth.AdminUsers = {"root"}; }));
    target.AddAccount("erin");
    model::Plan gold;
    gold.Name = "gold";
    gold.DiskMB = 500;
    EXPECT_TRUE(state::Save(*target.srv->store, "plans", "gold", gold));
    EXPECT_TRUE(
        state::Save(*target.srv->store, "sites", "shared-example",
                    restore::testing::siteRecord("shared-example", "shared.example", "erin")));
    cookie = target.Cookie("root", "admin");
    csrf = target.CSRF(cookie);
    Reply saved =
        Post({"action=panel-save", "label=old box", "url=" + src.URL(), "token=" + key,
              "fingerprint=" + *migration::probeFingerprint(src.URL()), "role=admin", "access=rw"});
    EXPECT_EQ(saved.status, 303) << saved.body;
    std::string loc = saved.header.Get("Location");
    conn = loc.substr(loc.find('=') + 1);
  }
  Reply Post(std::vector<std::string> fields) {
    std::vector<std::string> args = {"-H", "Cookie: " + cookie, "-H", "X-CSRF-Token: " + csrf};
    for (std::string& f : fields) args.insert(args.end(), {"--data-urlencode", f});
    return target.Do("POST", "/app/migrate", args);
  }
  // A wizard action: the step its redirect names.
  std::string Act(std::vector<std::string> fields) {
    fields.push_back("conn=" + conn);
    Reply r = Post(std::move(fields));
    EXPECT_EQ(r.status, 303) << r.body.substr(0, 400);
    std::string loc = r.header.Get("Location");
    size_t at = loc.find("step=");
    return at == std::string::npos ? loc : loc.substr(at + 5);
  }
  Reply Step(const std::string& step) {
    return target.Do("GET", "/app/migrate?conn=" + conn + "&step=" + step,
                     {"-H", "Cookie: " + cookie});
  }
  // The log of the run's job once the job has ended and is stored.
  std::string runLog(const std::string& runID) {
    for (const job::Info& j : target.srv->jobs->AllJobs()) {
      if (j.Ref != "migrun:" + runID) continue;
      (void)target.srv->jobs->Wait(j.ID);
      return target.srv->jobs->Log(j.ID).value_or("");
    }
    ADD_FAILURE() << "no job of run " << runID;
    return "";
  }
  model::MigrationBatch batch() {
    auto b = state::Load<model::MigrationBatch>(*target.srv->store, "migbatches", "root-" + conn);
    return b ? *b : model::MigrationBatch{};
  }
};

// The row of account in a step's table (the review's: its summary and verdict cells).
Reply rowOf(const Reply& r, const std::string& account) {
  Reply row;
  size_t at = r.body.find("<strong>" + account + "</strong>");
  if (at != std::string::npos) row.body = r.body.substr(at, r.body.find("</tr>", at) - at);
  return row;
}

TEST(MigrateWizard, WalksSelectToLaunch) {
  if (!db::testing::HaveMariaDB()) GTEST_SKIP() << "mariadb-server is not installed";
  servertest::InUserSandbox(
      45000,
      [] {
        servertest::SourceHost src(hostWizardAccounts);
        wizardPanels p(src);
        ASSERT_FALSE(p.target.srv->mysql->Installed().second);

        Reply first = p.Step("");
        ASSERT_EQ(first.status, 200);
        for (const char* label : {"Select", "Compatibility", "Configure", "Migrate"})
          EXPECT_TRUE(has(first, label)) << label;
        // Nothing assessed: only Select is a link.
        EXPECT_TRUE(has(first, "&amp;step=select\">"));
        EXPECT_FALSE(has(first, "&amp;step=compat\">"));
        EXPECT_TRUE(has(first, "value=\"carol\""));
        EXPECT_TRUE(p.batch().ID.empty());  // showing a step saves nothing

        EXPECT_EQ(p.Act({"action=wiz-assess", "sel=alice", "sel=carol", "sel=dave", "sel=bea"}),
                  "compat");
        model::MigrationBatch b = p.batch();
        EXPECT_EQ(b.Assessed["alice"].Verdict(), "ready");
        EXPECT_EQ(b.Assessed["carol"].Verdict(), "blocked");
        EXPECT_TRUE(b.Assessed["carol"].NeedsPrereq);
        EXPECT_EQ(b.Assessed["dave"].Verdict(), "blocked");  // erin owns shared.example here

        Reply compat = p.Step("compat");
        EXPECT_TRUE(has(compat, "&amp;step=review\">"));
        EXPECT_TRUE(has(compat, "MySQL · 1 database")) << compat.body.substr(0, 2000);

        // The review before any answer: alice restores as she is, carol and dave are blocked.
        Reply review = p.Step("review");
        EXPECT_TRUE(has(rowOf(review, "alice"), "no changes — restores directly"));
        EXPECT_TRUE(has(rowOf(review, "carol"), ">blocked<"));
        EXPECT_TRUE(has(rowOf(review, "dave"), ">blocked<"));
        EXPECT_TRUE(has(review, "disabled>"));

        Reply configure = p.Step("configure");
        // bea's tighter plan here leaves her account area at a choice, said in its detail.
        Reply beaRow = rowOf(configure, "bea");
        EXPECT_TRUE(has(beaRow, ">decide<")) << beaRow.body;
        EXPECT_TRUE(has(beaRow, "&amp;account=bea&amp;stack=account\" hx-get")) << beaRow.body;
        EXPECT_TRUE(has(beaRow, "title=\"a choice is open\"")) << beaRow.body;
        Reply beaAccount =
            p.target.Do("GET", "/app/migrate/detail?conn=" + p.conn + "&account=bea&stack=account",
                        {"-H", "Cookie: " + p.cookie, "-H", "HX-Request: true"});
        EXPECT_TRUE(has(beaAccount, "Local plan is tighter: Disk 500 MB (was 1000 MB)."))
            << beaAccount.body;
        EXPECT_TRUE(has(configure, "name=\"prq.dbengine\""));
        EXPECT_TRUE(has(configure, "Install MariaDB"));
        // The account's answers, its password among them, are asked in its detail alone.
        EXPECT_FALSE(has(configure, "name=\"ov.passval\""));
        EXPECT_TRUE(has(configure, "&amp;account=alice&amp;stack=account"));
        EXPECT_EQ(p.Act({"action=wiz-prereqs", "next=configure", "prq.dbengine=install:mariadb"}),
                  "configure");
        EXPECT_EQ(p.batch().Assessed["carol"].Verdict(), "ready");

        // Answers through the account's form; an empty target keeps the one saved.
        EXPECT_EQ(p.Act({"action=wiz-account", "account=alice", "ov.target=alice2", "ov.pass=set",
                         "ov.passval=S3cret-pass-1"}),
                  "configure");
        EXPECT_EQ(p.Act({"action=wiz-account", "account=alice", "ov.target="}), "configure");
        // A new password shorter than the field takes changes nothing of the password answer.
        EXPECT_EQ(p.Act({"action=wiz-account", "account=alice", "ov.passval=Short-7"}),
                  "configure");
        EXPECT_EQ(p.Act({"action=wiz-account", "account=bea", "ov.pass=set", "ov.passval=Short-7",
                         "ov.target=bea2"}),
                  "configure");
        b = p.batch();
        EXPECT_EQ(b.Overrides["bea"], (std::map<std::string, std::string>{{"target", "bea2"}}));
        EXPECT_EQ(b.Overrides["alice"]["target"], "alice2");
        EXPECT_TRUE(b.Overrides["alice"]["passval"].starts_with("enc1:"));
        std::string onDisk = *p.target.srv->store->LoadText("migbatches", b.ID);
        EXPECT_EQ(onDisk.find("S3cret-pass-1"), std::string::npos);
        EXPECT_FALSE(has(p.Step("configure"), "S3cret-pass-1"));

        // The override does not open a run the ownership guard refuses.
        EXPECT_EQ(p.Act({"action=wiz-decisions", "next=review", "method=archive", "override=1"}),
                  "review");
        review = p.Step("review");
        EXPECT_TRUE(has(rowOf(review, "alice"), "alice2"));
        // No per-database rows while there is no engine here: only the installation.
        EXPECT_TRUE(
            has(rowOf(review, "carol"), "<td data-label=\"What changes\">install dbengine"));
        EXPECT_TRUE(has(rowOf(review, "carol"), ">ready<"));
        EXPECT_TRUE(has(rowOf(review, "dave"), ">blocked<"));

        // Launch alice and carol: the prerequisite installs MariaDB here for carol's database.
        EXPECT_EQ(p.Act({"action=wiz-decisions", "next=review", "method=archive"}), "review");
        EXPECT_EQ(p.Act({"action=wiz-assess", "sel=alice", "sel=carol"}), "compat");
        review = p.Step("review");
        EXPECT_FALSE(has(review, "disabled>")) << review.body.substr(0, 3000);
        Reply launched = p.Post({"action=wiz-launch", "conn=" + p.conn, "remap=alice|alice.example",
                                 "remap=|x", "remap=carol"});
        ASSERT_EQ(launched.status, 303) << launched.body.substr(0, 400);
        EXPECT_NE(launched.header.Get("Location").find("flash=started"), std::string::npos);
        EXPECT_TRUE(
            has(p.target.Do("GET", launched.header.Get("Location"), {"-H", "Cookie: " + p.cookie}),
                "Migration started — watch the progress below."));
        EXPECT_FALSE(state::Load<model::MigrationBatch>(*p.target.srv->store, "migbatches",
                                                        "root-" + p.conn));
        auto runs = p.target.srv->migrationRuns->listMigrationRuns("");
        ASSERT_EQ(runs.size(), 2u);
        std::string logs;
        for (const model::MigrationRun& launchedRun : runs) {
          SCOPED_TRACE(launchedRun.SourceAccount);
          std::string log = p.runLog(launchedRun.ID);
          logs += log;
          auto run = p.target.srv->migrationRuns->getMigrationRun("root", launchedRun.ID);
          ASSERT_TRUE(run);
          EXPECT_EQ(run->Status, "done") << run->Error << "\n" << log;
          if (run->SourceAccount == "alice") {
            EXPECT_EQ(run->LocalAccount, "alice2");
            EXPECT_EQ(run->Resolutions.at("plan.mode"), "recreate");
            EXPECT_EQ(run->Resolutions.at("pass"), "set");
            EXPECT_TRUE(run->Resolutions.at("passval").starts_with("enc1:"));
            EXPECT_EQ(*p.target.srv->migrationRuns->openPassval(*run), "S3cret-pass-1");
            EXPECT_EQ(run->SiteRemap, std::vector<std::string>{"alice.example"});
            EXPECT_EQ(log.find("S3cret-pass-1"), std::string::npos);
          } else {
            EXPECT_EQ(run->LocalAccount, "carol");
            EXPECT_EQ(run->Resolutions.at("dbengine"), "install:mariadb");
            EXPECT_EQ(run->Resolutions.at("db.carol_shop"), "convert");
            EXPECT_TRUE(run->SiteRemap.empty());
            EXPECT_NE(log.find("restored database carol_shop\n"), std::string::npos) << log;
          }
        }
        // The server-wide answer reaches both runs: one installs MariaDB here through the
        // panel's installer while the other waits, then finds it there; carol's database
        // crossed the wire into it.
        auto times = [&logs](const std::string& line) {
          size_t n = 0;
          for (size_t at = logs.find(line); at != std::string::npos; at = logs.find(line, at + 1))
            ++n;
          return n;
        };
        EXPECT_EQ(times("installing database engine mariadb"), 1u) << logs;
        EXPECT_EQ(times("-- a database engine is already installed"), 1u) << logs;
        EXPECT_NE(p.tools.calls().find("apt-get install -y --no-install-recommends -o "
                                       "Dpkg::Options::=--force-confold mariadb-server "
                                       "mariadb-client"),
                  std::string::npos)
            << p.tools.calls();
        EXPECT_EQ(p.target.srv->mysql->Installed().first.Key, "mariadb");
        auto rows = db::Manager::runSQLRoot("mariadb",
                                            "SELECT id, item FROM carol_shop.orders ORDER BY id;");
        ASSERT_TRUE(rows) << rows.error().message();
        EXPECT_EQ(*rows, "1\tteapot\n2\tkettle\n");

        // The account detail: the administrator's contents card, and an account owner who
        // finds only their own connections and whose analysis is for their own account.
        Reply files =
            p.target.Do("GET", "/app/migrate/detail?conn=" + p.conn + "&account=alice&stack=files",
                        {"-H", "Cookie: " + p.cookie});
        EXPECT_TRUE(has(files, "alice.example")) << files.body.substr(0, 2000);
        EXPECT_TRUE(has(files, "</html>"));  // a link followed without the script: a page
        EXPECT_FALSE(has(files, "wiz-account"));
        p.target.AddAccount("bob");
        // An account owner's connection names another server: the source host.
        model::PanelConn own;
        own.Owner = "bob";
        own.Label = "mine";
        own.URL = src.URL();
        own.Token = p.key;
        own.Fingerprint = *migration::probeFingerprint(own.URL);
        auto mine = p.target.srv->panelConns->savePanelConn(own);
        ASSERT_TRUE(mine);
        model::MigrationBatch ob;
        ob.ID = "bob-" + mine->ID;
        ob.Owner = "bob";
        ob.ConnID = mine->ID;
        ob.Overrides["alice"]["target"] = "alice9";
        ASSERT_TRUE(state::Save(*p.target.srv->store, "migbatches", ob.ID, ob));
        std::string bob = p.target.Cookie("bob", "user");
        Reply others = p.target.Do(
            "GET", "/app/migrate/detail?conn=" + p.conn + "&account=alice&stack=account",
            {"-H", "Cookie: " + bob, "-H", "HX-Request: true"});
        ASSERT_EQ(others.status, 200);
        EXPECT_FALSE(has(others, "</html>"));  // the fragment alone
        EXPECT_TRUE(has(others, "<p class=\"muted\" aria-label=\"No details\">—</p>"));
        EXPECT_FALSE(has(others, "alice"));
        Reply ownDetail = p.target.Do(
            "GET", "/app/migrate/detail?conn=" + mine->ID + "&account=alice&stack=account",
            {"-H", "Cookie: " + bob, "-H", "HX-Request: true"});
        EXPECT_TRUE(has(ownDetail, "name=\"ov.target\" list=\"localaccts\" value=\"bob\""))
            << ownDetail.body.substr(0, 3000);
        EXPECT_FALSE(has(ownDetail, "alice9"));
        EXPECT_TRUE(has(ownDetail, "Only an administrator can override"));
      },
      /*net=*/true);
}

TEST(MigrateWizard, ASourceThatStopsShowsNoSteps) {
  servertest::InUserSandbox(46000, [] {
    servertest::Panel source, target;
    servertest::OpenMigrationAPI(source);
    ASSERT_TRUE(target.srv->cfg.Update([](config::Config& c) { c.Auth.AdminUsers = {"root"}; }));
    std::string url = source.https->URL("");
    auto k = source.srv->apiKeys->createAPIKey("root", "migration", "rw", {});
    ASSERT_TRUE(k);
    std::string cookie = target.Cookie("root", "admin");
    Reply saved = servertest::PostForm(
        target, cookie, "/app/migrate",
        {"action=panel-save", "label=old box", "url=" + url, "token=" + k->Token,
         "fingerprint=" + *migration::probeFingerprint(url), "role=admin", "access=rw"});
    std::string loc = saved.header.Get("Location");
    std::string conn = loc.substr(loc.find('=') + 1);
    Reply up = target.Do("GET", "/app/migrate?conn=" + conn, {"-H", "Cookie: " + cookie});
    EXPECT_TRUE(has(up, "aria-current=\"step\""));
    source.https.reset();  // the source stops mid-wizard
    for (const char* step : {"", "compat", "review"}) {
      SCOPED_TRACE(step);
      Reply down = target.Do("GET", "/app/migrate?conn=" + conn + "&step=" + step,
                             {"-H", "Cookie: " + cookie});
      ASSERT_EQ(down.status, 200);
      EXPECT_TRUE(has(down, "Couldn&#39;t reach old box: ")) << down.body.substr(0, 3000);
      EXPECT_FALSE(has(down, "aria-current=\"step\""));
    }
    Reply unknown = target.Do("GET", "/app/migrate?conn=nope", {"-H", "Cookie: " + cookie});
    EXPECT_TRUE(has(unknown, "no such panel connection"));
  });
}

}  // namespace
}  // namespace panel::server
