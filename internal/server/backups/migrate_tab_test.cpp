/*
 * Drives the migrate tab of the backups page from its form posts to the job log, the stored run
 * and the files on disk. The first test only renders templates from a preview filled by hand; the
 * others enter a sandbox with a network of its own, start a source host, put a destination panel
 * beside it and talk to the page as bob, alice or root. Their flow has one order: save a
 * connection, take its id from the redirect, start a migration with that id, wait for the job, and
 * only then read the log, the run and the disk. Page and stores are both checked, since a right
 * message alone does not prove that nothing was written.
 */
#include "internal/server/backups/migrate_tab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "internal/migration/client.h"
#include "internal/migration/launch.h"
#include "internal/model/backup.h"
#include "internal/restore/restore_testing.h"
#include "internal/server/migration/migrate_detail.h"
#include "internal/server/server_test_fixture.h"
#include "internal/server/migration/twohost_testing.h"
#include "internal/web/templates_testing.h"

namespace panel::server {
namespace {

using servertest::has;
using servertest::Reply;
using web::webtest::contains;

// The destination: alice and bob hosted here, root its administrator.
struct tabDestination {
  servertest::AccountsPanel dest;
  // Root's rights must be in the configuration before its first request: the page takes the owner
  // field only from an administrator, so root's posts for bob would otherwise land on root's own
  // account.
  tabDestination() {
    EXPECT_TRUE(
        dest.panel.srv->cfg.Update([](config::Config& c) { c.Auth.AdminUsers = {"root"}; }));
  }
  // A POST to the backups page as who; script: as the page script sends a job form.
  Reply Post(const std::string& who, std::vector<std::string> fields, bool script = false) {
    // Each post carries the session cookie and the CSRF token of the same user; a pair mixed from
    // two users would test the session checks instead of the tab.
    std::vector<std::string> args = {"-H", "Cookie: " + dest.cookies[who], "-H",
                                     "X-CSRF-Token: " + dest.csrfs[who]};
    // A script's post that starts a job is answered with 200 and a body that jobOf reads the job
    // from; tests that wait for a job therefore pass script = true.
    if (script) args.insert(args.end(), {"-H", "X-Requested-With: fetch"});
    // In a name=value argument curl encodes only what follows the first equals sign, so a URL or
    // key with reserved characters arrives whole.
    for (std::string& f : fields) args.insert(args.end(), {"--data-urlencode", f});
    return dest.panel.Do("POST", "/app/mybackups", args);
  }
  Reply Get(const std::string& who, const std::string& target) { return dest.Get(who, target); }
  // Saves a connection on the tab (of owner, when root posts it); the redirect's Location.
  std::string save(const std::string& who, const std::string& url, const std::string& key,
                   const std::string& owner = "") {
    // The probe's result is used without a check, so the panel at url must already be answering
    // when save is called.
    std::string pin = *migration::probeFingerprint(url);
    std::vector<std::string> fields = {"action=mig-save", "tab=migrate",  "label=old box",
                                       "url=" + url,      "token=" + key, "fingerprint=" + pin,
                                       "role=user",       "access=rw"};
    // The field goes out only when given. For an account user the page works on the session's own
    // account and does not look at it.
    if (!owner.empty()) fields.push_back("owner=" + owner);
    Reply r = Post(who, fields);
    // A 303 means the connection was stored; a refused save draws the form again, so the body is
    // printed for its reason.
    EXPECT_EQ(r.status, 303) << r.body;
    return r.header.Get("Location");
  }
};

// Takes the value as it stands, without decoding. In "?tab=migrate&migconn=c1" the key "tab" is
// found at 1, its value starts at 5 and the next ampersand is at 12, which gives 7 characters,
// "migrate". For "migconn" no ampersand follows, and the huge count left by npos is cut by substr
// at the end, giving "c1". The search is plain text, so a key that ends another parameter's name
// would match there if that one came first.
std::string queryParam(const std::string& url, const std::string& key) {
  size_t at = url.find(key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 1;
  return url.substr(at, url.find('&', at) - at);
}

// The owner's preview shows the source account's checks and decisions of every area at once,
// with no choice that only an administrator may make, and the plan as the tab's account has
// it; the administrator's detail of the same account offers those choices, an area at a time.
TEST(MigrateTab, ThePreviewOffersOnlyAnOwnersChoices) {
  // One preview feeds both halves of the test, so what differs between the two renderings comes
  // from who looks at it and not from the data.
  MigrateTabPreview p;
  p.Account = "alice";
  p.Target = "bob";
  p.Feasible = true;
  // The three checks are of different areas and include one at level ok: a tab that drew a single
  // area, or warnings alone, would miss one of the labels expected below.
  p.Checks = {{.Category = "php", .Label = "PHP 7.4 runs as 8.2", .Level = "warn"},
              {.Category = "mailstack", .Label = "Mail moves to Exim", .Level = "warn"},
              {.Category = "cron", .Label = "Three cron jobs", .Level = "ok"}};
  // Each decision pairs an option open to an owner with an AdminOnly one and has the open one as
  // its default. The first is at level block, so the test also covers a blocking decision that the
  // owner can settle alone.
  p.Resolutions = {{.Key = "dbengine",
                    .Category = "dbengine",
                    .Label = "MySQL 8.0 databases",
                    .Level = "block",
                    .Options = {{.Value = "convert", .Label = "Convert the dumps"},
                                {.Value = "install", .Label = "Install MySQL 8.0", .AdminOnly = true}},
                    .Default = "convert"},
                   {.Key = "php.7.4",
                    .Category = "php",
                    .Label = "PHP 7.4 sites",
                    .Level = "warn",
                    .Options = {{.Value = "remap", .Label = "Run them on 8.2"},
                                {.Value = "install", .Label = "Install PHP 7.4", .AdminOnly = true}},
                    .Default = "remap"}};
  // The two plans differ on purpose: the tab must offer Silver, the selected plan, and would give
  // itself away by showing the source's Gold.
  p.Plan.Selected = "Silver";
  p.Plan.SourcePlan = "Gold";
  MigrateTabView v{.LocalAccount = "bob", .SelID = "c1"};
  v.Preview = p;
  // Renders one block by name under Body.Migrate, going through the same ToValue as the real page.
  // The other files are loaded along with mybackups.html.
  std::string tab = web::webtest::render(
      R"({{template "mybackups/mig_preview" .}})",
      tmpl::Map{{"Body", tmpl::Map{{"Migrate", ToValue(v)}}}, {"CSRF", "tok"}},
      {"mybackups.html", "migrate.html", "mig_verify.html", "mig_stack.html"});
  // A field is named "res." and the decision's key, so php.7.4 becomes res.php.7.4. The word
  // checked after convert shows that the default is chosen in advance.
  for (const char* shown :
       {"PHP 7.4 runs as 8.2", "Mail moves to Exim", "Three cron jobs",
        "name=\"res.dbengine\" value=\"convert\" checked", "name=\"res.php.7.4\" value=\"remap\"",
        "name=\"res.plan.mode\" value=\"existing\"", "name=\"res.plan.name\" value=\"Silver\""})
    EXPECT_TRUE(contains(tab, shown)) << shown << "\n" << tab;
  // Both decisions call their AdminOnly option install, so this one check covers the two.
  EXPECT_FALSE(contains(tab, "value=\"install\"")) << tab;

  // The detail takes the same data with two changes: IsAdmin opens the AdminOnly options, and
  // Stack picks the area. The area is called mysql although its decision has the category
  // dbengine.
  migration::MigratePreview admin = p;
  admin.IsAdmin = true;
  admin.Stack = "mysql";
  std::string detail = web::webtest::render(
      R"({{template "mig_stack" .}})",
      tmpl::Map{{"Body", previewValue(admin)}, {"CSRF", "tok"}}, {"mig_stack.html"});
  EXPECT_TRUE(contains(detail, "Install MySQL 8.0")) << detail;
  EXPECT_FALSE(contains(detail, "PHP 7.4 sites"))
      << "the detail shows one area at a time";
}

// Sends each address twice, first as a probe and then as a save with an invented fingerprint,
// because a client can save without probing and both actions must hold to the rule by themselves.
TEST(MigrateTab, RefusesPanelsThatAreNotAnotherServer) {
  servertest::InUserSandbox(
      45000,
      [] {
        servertest::SourceHost src([](servertest::Panel& p) { return servertest::hostAlice(p); });
        tabDestination d;
        // The names must be in place before the requests that resolve them. twofaced.test has the
        // source's address and ::1, so a check that stopped at the first good address would let it
        // pass.
        std::ofstream(std::string("/etc/hosts"), std::ios::app)
            << servertest::kSourceIP << " oldbox.test\n"
            << servertest::kSourceIP << " twofaced.test\n::1 twofaced.test\n";
        struct Case {
          const char* name;
          std::string url;
        } cases[] = {
            {"loopback", "https://127.0.0.1:8443"},
            {"loopback by name", "https://localhost:8443"},
            {"loopback as a number", "https://2130706433:8443"},
            {"IPv6 loopback", "https://[::1]:8443"},
            {"IPv4 loopback inside IPv6", "https://[::ffff:127.0.0.1]:8443"},
            {"unspecified", "https://0.0.0.0:8443"},
            {"link-local", "https://169.254.10.1:8443"},
            {"IPv6 link-local", "https://[fe80::1]:8443"},
            {"this server's interface", std::string("https://") + servertest::kDestIP + ":8443"},
            {"this server's configured address", "https://192.0.2.10:8443"},
            {"a name with loopback among its addresses", "https://twofaced.test:8443"},
        };
        for (const Case& c : cases) {
          SCOPED_TRACE(c.name);
          Reply probe = d.Post("bob", {"action=mig-probe", "tab=migrate", "label=old box",
                                       "url=" + c.url, "token=k1"});
          // The expected text starts in the middle of a word, so the match does not depend on how
          // the page writes the characters before it.
          EXPECT_TRUE(has(probe, "t reach the panel: the panel URL must name another server"))
              << probe.body;
          EXPECT_TRUE(has(probe, "value=\"" + c.url + "\"")) << "the form keeps the address";
          Reply save = d.Post("bob", {"action=mig-save", "tab=migrate", "label=old box",
                                      "url=" + c.url, "token=k1", "fingerprint=AB"});
          // A refused plain form post gets the page again with 200; the same refusal of a script's
          // post would be 422.
          EXPECT_EQ(save.status, 200);
          EXPECT_TRUE(has(save, "the panel URL must name another server")) << save.body;
          EXPECT_TRUE(has(save, "value=\"AB\"")) << "the probed fingerprint stays in the form";
        }
        // One look after the loop covers the saves of all cases: a single row here means that an
        // address was stored in spite of the message.
        EXPECT_TRUE(d.dest.panel.srv->panelConns->listPanelConns("bob").empty());

        // Another server by name passes, and the client dials the address that was checked:
        // a name nothing resolves reaches the source at the address it is given.
        Reply named =
            d.Post("bob", {"action=mig-probe", "tab=migrate", "label=old box",
                           "url=https://oldbox.test:8443", "token=" + src.text("alicekey")});
        EXPECT_TRUE(has(named, "The key belongs to alice (user, rw)")) << named.body;
        auto pinned = migration::newMigClient("https://nowhere.invalid:8443", src.text("alicekey"),
                                              *migration::probeFingerprint(src.URL()), {},
                                              servertest::kSourceIP);
        ASSERT_TRUE(pinned);
        auto who = (*pinned)->whoami();
        ASSERT_TRUE(who) << who.error().message();
        EXPECT_EQ(who->User, "alice");
        // An administrator's own connections on the migration page are not held to the rule.
        Reply admin = d.dest.panel.Do(
            "POST", "/app/migrate",
            {"-H", "Cookie: " + d.dest.cookies["root"], "-H",
             "X-CSRF-Token: " + d.dest.csrfs["root"], "--data-urlencode", "action=panel-probe",
             "--data-urlencode", "label=x", "--data-urlencode",
             "url=" + d.dest.panel.https->URL(""), "--data-urlencode", "token=k1"});
        // The address is the destination's own, which bob may not use. Only the rule's message is
        // ruled out, because the probe may still fail for another reason, such as its invented key
        // k1.
        EXPECT_FALSE(has(admin, "must name another server")) << admin.body;
      },
      /*net=*/true);
}

// One connection runs through the whole test: probed, saved, previewed, tried by another account,
// refused three times and then pulled. The order counts, since the refused starts expect an empty
// list of runs and the good start expects exactly one.
TEST(MigrateTab, OwnersPullTheirOwnAccountIntoTheTabsAccount) {
  servertest::InUserSandbox(
      45000,
      [] {
        servertest::SourceHost src([](servertest::Panel& p) { return servertest::hostAlice(p); });
        tabDestination d;

        // The probe answers in the page itself with the fingerprint and the key's identity; the
        // connection comes into being only with the save further down.
        Reply probe = d.Post("bob", {"action=mig-probe", "tab=migrate", "label=old box",
                                     "url=" + src.URL(), "token=" + src.text("alicekey")});
        ASSERT_EQ(probe.status, 200);
        EXPECT_TRUE(has(probe, *migration::probeFingerprint(src.URL()))) << probe.body;
        EXPECT_TRUE(has(probe, "The key belongs to alice (user, rw)")) << probe.body;
        // Looks for the prefixes of catalogue keys right after a quote or a closing angle bracket,
        // where an attribute's value or a tag's text begins. A host name with the same letters
        // elsewhere does not count.
        for (const char* raw : {"migu.", "migp.", "migpl.", "mig."})
          EXPECT_FALSE(has(probe, std::string("\"") + raw) || has(probe, std::string(">") + raw))
              << "every text of the overview from the catalogue: " << raw;

        std::string loc = d.save("bob", src.URL(), src.text("alicekey"));
        ASSERT_TRUE(loc.starts_with("/app/mybackups?tab=migrate&migconn=")) << loc;
        std::string conn = queryParam(loc, "migconn");

        // A key of an account owner previews that owner's account at once; migacct is ignored.
        Reply tab = d.Get("bob", loc + "&migacct=carol");
        ASSERT_EQ(tab.status, 200);
        EXPECT_TRUE(has(tab, "Moving alice into bob")) << tab.body;
        EXPECT_FALSE(has(tab, "Moving carol"));
        EXPECT_TRUE(has(tab, "name=\"res.plan.mode\" value=\"existing\""));
        // bob is an account here: the tab asks, merge or skip with neither chosen, and another
        // name is the administrator's.
        EXPECT_TRUE(has(tab, "An account of this name exists here: bob")) << tab.body;
        // The closing bracket directly after the value is part of the match: a choice made in
        // advance would have checked in between and fail here.
        EXPECT_TRUE(has(tab, "name=\"res.existing\" value=\"merge\">"));
        EXPECT_TRUE(has(tab, "name=\"res.existing\" value=\"skip\">"));
        EXPECT_FALSE(has(tab, "value=\"rename\""));
        EXPECT_TRUE(has(tab, "Start migration"));
        for (const char* raw : {"migu.", "migp.", "migpl.", "migsk.", "mig."})
          EXPECT_FALSE(has(tab, std::string(">") + raw)) << "every text of the preview: " << raw;
        EXPECT_FALSE(has(tab, "value=\"mig-verify\""))
            << "an account without database decisions is offered no verification";

        // Another account never sees bob's connection, nor overwrites it: the tab takes no id,
        // so a save naming bob's adds one of alice's own.
        Reply other = d.Get("alice", "/app/mybackups?tab=migrate&migconn=" + conn);
        EXPECT_TRUE(has(other, "no such panel connection")) << other.body;
        Reply forged = d.Post("alice", {"action=mig-save", "tab=migrate", "id=" + conn,
                                        "label=taken", "url=" + src.URL(), "token=k2",
                                        "fingerprint=" + *migration::probeFingerprint(src.URL())});
        // The save itself succeeds, even with the untried key k2; what counts is that its id is a
        // new one.
        EXPECT_EQ(forged.status, 303) << forged.body;
        EXPECT_NE(queryParam(forged.header.Get("Location"), "migconn"), conn);
        // Read back under bob's name: had alice's post reached his row, its label would now be
        // "taken".
        auto bobs = d.dest.panel.srv->panelConns->getPanelConn("bob", conn);
        ASSERT_TRUE(bobs);
        EXPECT_EQ(bobs->Label, "old box");
        EXPECT_EQ(d.dest.panel.srv->panelConns->listPanelConns("alice").size(), 1u);

        // bob's account is where the pull restores to: nothing starts until he chooses to merge
        // into it, and skipping is no choice to start with.
        for (const char* answer : {"", "res.existing=skip", "res.existing=rename"}) {
          // The three answers are none at all, skip, and rename, which the owner's tab does not
          // offer; each has to be held back like the others.
          SCOPED_TRACE(answer);
          Reply held = d.Post("bob", {"action=mig-start", "tab=migrate", "conn=" + conn,
                                      "method=archive", answer});
          EXPECT_TRUE(has(held, "choose to merge into it to start")) << held.body;
          // The refusal comes before a run is recorded. The check for exactly one run after the
          // good start depends on this too.
          EXPECT_TRUE(d.dest.panel.srv->migrationRuns->listMigrationRuns("bob").empty());
        }
        // Forged fields change nothing: the key's own user lands in bob, on bob's plan,
        // without the override.
        Reply started = d.Post(
            "bob",
            {"action=mig-start", "tab=migrate", "conn=" + conn, "account=carol", "method=archive",
             "override=1", "res.plan.mode=existing", "res.plan.name=Gold", "res.lim.disk_mb=1",
             "res.ip.alice.example=203.0.113.99", "res.install.php=install",
             "res.existing=merge"},
            /*script=*/true);
        ASSERT_EQ(started.status, 200) << started.body;
        std::string job = servertest::jobOf(started);
        ASSERT_FALSE(job.empty()) << started.body;
        // The address to follow is accepted with the ampersand written out or as its JSON escape.
        EXPECT_TRUE(has(started, "tab=migrate\\u0026migrun=") ||
                    has(started, "tab=migrate&migrun="))
            << started.body;
        (void)d.dest.panel.srv->jobs->Wait(job);
        // The log is read after the wait, when the job has ended. The end alone says nothing of
        // success, so the text has to.
        std::string log = d.dest.panel.srv->jobs->Log(job).value_or("");
        EXPECT_TRUE(log.find("migration complete") != std::string::npos) << log;
        EXPECT_EQ(system::testing::ReadText("/home/bob/www/alice.example/index.html"),
                  "alice's page\n")
            << "the source account's files land in the tab's account";
        auto runs = d.dest.panel.srv->migrationRuns->listMigrationRuns("bob");
        ASSERT_EQ(runs.size(), 1u);
        // The forged account=carol is not found in the run: the source is the key's own user,
        // alice, and the target is the account whose tab was posted.
        const model::MigrationRun& run = runs.front();
        EXPECT_EQ(run.SourceAccount, "alice");
        EXPECT_EQ(run.LocalAccount, "bob");
        EXPECT_EQ(run.Owner, "bob");
        EXPECT_FALSE(run.Override);
        // The forged answers are missing from the stored run, not merely passed over at the
        // restore. That includes plan.mode, which the tab's own form posts too.
        for (const char* key : {"plan.name", "plan.mode", "lim.disk_mb", "ip.alice.example"})
          EXPECT_EQ(run.Resolutions.count(key), 0u) << key;
        // Searches the values under whatever key, so res.install.php=install could not slip in
        // under a changed name.
        EXPECT_TRUE(std::none_of(run.Resolutions.begin(), run.Resolutions.end(),
                                 [](const auto& kv) { return kv.second.starts_with("install"); }));

        // The run card after the start.
        Reply card = d.Get("bob", "/app/mybackups?tab=migrate&migrun=" + run.ID);
        EXPECT_TRUE(has(card, "alice → bob")) << card.body;
        EXPECT_TRUE(has(card, "name=\"action\" value=\"mig-run-delete\""));
      },
      /*net=*/true);
}

// Root works on bob's tab through the owner field. The connection must end up with bob and not
// with root, and the addresses the tab hands back must keep owner=bob, or the next click would
// leave his tab.
TEST(MigrateTab, AnAdministratorStaysOnTheAccountsTab) {
  servertest::InUserSandbox(
      45000,
      [] {
        servertest::SourceHost src([](servertest::Panel& p) { return servertest::hostAlice(p); });
        tabDestination d;
        std::string loc = d.save("root", src.URL(), src.text("rootkey"), "bob");
        ASSERT_TRUE(loc.starts_with("/app/mybackups?owner=bob&tab=migrate&migconn=")) << loc;
        std::string conn = queryParam(loc, "migconn");
        EXPECT_TRUE(d.dest.panel.srv->panelConns->getPanelConn("bob", conn))
            << "the connection belongs to the tab's account";

        // An administrator's key at the source lists its accounts; nothing is previewed yet,
        // and each check link stays on bob's tab.
        Reply tab = d.Get("root", loc);
        ASSERT_EQ(tab.status, 200);
        EXPECT_TRUE(has(tab, "Accounts on the source panel")) << tab.body;
        EXPECT_FALSE(has(tab, "Moving alice"));
        // The link is read out of HTML, where the ampersand is written as an entity; the redirect
        // above had it plain.
        EXPECT_TRUE(has(tab, "/app/mybackups?owner=bob&amp;tab=migrate&amp;migconn=" + conn +
                                 "&amp;migacct=alice"))
            << tab.body;
        // With an administrator's key migacct picks the account, whereas with an owner's key it is
        // ignored.
        Reply preview = d.Get("root", loc + "&migacct=alice");
        EXPECT_TRUE(has(preview, "Moving alice into bob")) << preview.body;

        // A key that lists several accounts does not settle which one to pull, so an empty account
        // is refused where an owner's start needs no such field.
        Reply refused = d.Post(
            "root", {"action=mig-start", "tab=migrate", "owner=bob", "conn=" + conn, "account="});
        EXPECT_TRUE(has(refused, "Choose which account to pull.")) << refused.body;

        // Deleting names the connection in id, while starting names it in conn. The redirect drops
        // migconn, because that connection is gone.
        Reply removed =
            d.Post("root", {"action=mig-delete", "tab=migrate", "owner=bob", "id=" + conn});
        EXPECT_EQ(removed.status, 303);
        EXPECT_EQ(removed.header.Get("Location"), "/app/mybackups?owner=bob&tab=migrate");
        EXPECT_TRUE(d.dest.panel.srv->panelConns->listPanelConns("bob").empty());

        // Nothing was started in this test, so the id matches no run, and the answer is a page
        // with the reason instead of a job.
        Reply gone = d.Post(
            "root", {"action=mig-run-continue", "tab=migrate", "owner=bob", "id=000000000000"});
        EXPECT_TRUE(has(gone, "No such migration.")) << gone.body;
      },
      /*net=*/true);
}

// A pull that the destination refuses (the source's site is another account's here) fails after
// its download in either method (the archive at the restore, the state bundle at the
// compatibility gate) and leaves neither a staged directory nor a downloaded archive behind.
TEST(MigrateTab, AFailedPullLeavesNoScratch) {
  servertest::InUserSandbox(
      45000,
      [] {
        // A scratch area of the test's own, which nothing else stages into.
        servertest::TempDir scratchDir;
        ::setenv("TMPDIR", scratchDir.path.c_str(), 1);
        // TMPDIR is set before the two panels are built, so that what they stage goes to this
        // directory from the start.
        std::string scratch = scratchDir.path.string();
        // hostAlice's set-up gets a site record on top, so that the pulled account brings the site
        // alice.example with it.
        servertest::SourceHost src([](servertest::Panel& p) {
          auto texts = servertest::hostAlice(p);
          EXPECT_TRUE(
              state::Save(*p.srv->store, "sites", "alice-example",
                          restore::testing::siteRecord("alice-example", "alice.example", "alice")));
          return texts;
        });
        tabDestination d;
        Server& s = *d.dest.panel.srv;
        // The counterpart at the destination: the same site under the same name, owned by the
        // alice hosted here. Pulling it into bob would take it from her, and that is what both
        // methods have to refuse.
        ASSERT_TRUE(
            state::Save(*s.store, "sites", "alice-example",
                        restore::testing::siteRecord("alice-example", "alice.example", "alice")));
        std::string conn = queryParam(d.save("bob", src.URL(), src.text("alicekey")), "migconn");
        // Both rounds use the same connection and the same pair of accounts, so the second starts
        // with the first one's failed run already on record.
        for (const char* method : {"archive", "files"}) {
          SCOPED_TRACE(method);
          Reply started = d.Post(
              "bob",
              {"action=mig-start", "tab=migrate", "conn=" + conn, std::string("method=") + method,
               "res.existing=merge"},
              /*script=*/true);
          std::string job = servertest::jobOf(started);
          ASSERT_FALSE(job.empty()) << started.body;
          (void)s.jobs->Wait(job);
          std::string log = s.jobs->Log(job).value_or("");
          // The start is still answered with a job: the refusal comes while the job runs and shows
          // in its log and in the run's status.
          EXPECT_TRUE(log.find("!! migration failed") != std::string::npos) << log;
          // The run is looked up by owner, connection, source account and local account. It
          // outlives the failure, so the card can still show it.
          auto run = migration::migRunFind(*s.migrationRuns, "bob", conn, "alice", "bob");
          ASSERT_TRUE(run);
          EXPECT_EQ(run->Status, "failed");
          // Two places are searched: the scratch area for staged directories, and
          // var/restore-uploads for what was downloaded.
          EXPECT_TRUE(restore::testing::entriesWithPrefix(scratch, "migstage-").empty());
          EXPECT_TRUE(
              restore::testing::entriesWithPrefix(s.cfg.Path("var/restore-uploads"), "").empty());
        }
        EXPECT_EQ(system::testing::ReadText("/home/bob/www/alice.example/index.html"), "")
            << "nothing of the refused account reached bob";
      },
      /*net=*/true);
}

// A pull with the suspension ticked stops the account at the source once it is in place: the
// owner's own key is refused there afterwards, and the run card says so.
TEST(MigrateTab, APullThatSuspendsStopsTheSourceAccount) {
  servertest::InUserSandbox(
      45000,
      [] {
        servertest::SourceHost src([](servertest::Panel& p) { return servertest::hostAlice(p); });
        tabDestination d;
        Server& s = *d.dest.panel.srv;
        std::string conn = queryParam(d.save("bob", src.URL(), src.text("alicekey")), "migconn");
        // Apart from suspend=1 this is an ordinary archive pull. The key has to work throughout
        // the pull and stop working after it.
        Reply started = d.Post(
            "bob",
            {"action=mig-start", "tab=migrate", "conn=" + conn, "method=archive", "suspend=1",
             "res.existing=merge"},
            /*script=*/true);
        std::string job = servertest::jobOf(started);
        ASSERT_FALSE(job.empty()) << started.body;
        (void)s.jobs->Wait(job);
        std::string log = s.jobs->Log(job).value_or("");
        EXPECT_TRUE(log.find("suspended alice on the source panel") != std::string::npos) << log;
        // A new client with the same address and key, made after the job has ended. Making it
        // still succeeds; the source refuses only the call.
        auto c = migration::newMigClient(src.URL(), src.text("alicekey"),
                                         *migration::probeFingerprint(src.URL()), {},
                                         servertest::kSourceIP);
        ASSERT_TRUE(c);
        auto who = (*c)->whoami();
        ASSERT_FALSE(who);
        // The text tells the refusal of a suspended account from a call that failed for another
        // reason, such as a lost connection.
        EXPECT_TRUE(who.error().message().find("the key's account is inactive") !=
                    std::string::npos)
            << who.error().message();
        // The lookup finds the run that the start created, whose id the card's address needs.
        auto run = migration::migRunFind(*s.migrationRuns, "bob", conn, "alice", "bob");
        ASSERT_TRUE(run);
        Reply card = d.Get("bob", "/app/mybackups?tab=migrate&migrun=" + run->ID);
        EXPECT_TRUE(has(card, "The account is suspended on the source panel.")) << card.body;
      },
      /*net=*/true);
}

}  // namespace
}  // namespace panel::server
