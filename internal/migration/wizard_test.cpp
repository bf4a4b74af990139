/*
 * Checks the wizard in two layers. The first tests call the pure helpers with hand-built batches
 * and compare whole results, so an extra or missing key fails as much as a wrong one. The later
 * tests drive a Wizard over a store in a temporary directory and a source on loopback. Their state
 * passes through the stored batch: a test saves it, calls a wizard action, then reads it again,
 * because its own copy does not follow what the action stored. Which accounts exist on this server
 * is decided by the fixture's set of names, read at each analysis.
 */
#include "internal/migration/wizard.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/base/temp_dir_testing.h"
#include "internal/codec/codec.h"
#include "internal/httpd/test_server.h"
#include "internal/i18n/i18n.h"

namespace panel::migration {
namespace {

// Two databases and two sites, so a batch-wide answer has to fan out into one decision per item
// while an answer for a single item replaces just its own.
backup::Manifest shopManifest() {
  backup::Manifest m;
  m.Account = "alice";
  m.Items = {{.Kind = "database", .Name = "alice_shop"},
             {.Kind = "database", .Name = "alice_blog"},
             {.Kind = "site", .Name = "shop.example"},
             {.Kind = "site", .Name = "node.example"}};
  return m;
}

// Compares the complete decision map for each mix of defaults, prerequisites and account answers.
// In the fourth case the app default "skip" reaches app.node.example, but app.other.example takes
// "install" from the prerequisites, and the account's "ip" answer goes to shop.example while
// node.example keeps its own 192.0.2.6. The "target" answer is expected to stay out of the map,
// whereas "pass" is carried over.
TEST(WizardExpansion, BatchAnswersBecomeTheRunsDecisions) {
  // other.example is not a site of the manifest, so its expected decision shows that app decisions
  // follow these rows rather than the manifest's sites.
  std::vector<MigrateResolution> rows = {{.Key = "app.node.example", .Category = "app"},
                                         {.Key = "app.other.example", .Category = "app"}};
  struct Case {
    const char* name;
    std::map<std::string, std::string> defaults, prereqs, answers;
    Decisions want;
  } cases[] = {
      {"no defaults: every database converts, the source plan is recreated",
       {},
       {},
       {},
       {{"plan.mode", "recreate"}, {"db.alice_shop", "convert"}, {"db.alice_blog", "convert"}}},
      {"db per leaves the databases to their own answers",
       {{"db", "per"}},
       {},
       {{"db.alice_blog", "skip"}},
       {{"plan.mode", "recreate"}, {"db.alice_blog", "skip"}}},
      {"newname without a name",
       {},
       {},
       {{"plan", "newname"}, {"plannewname", "  "}},
       {{"plan.mode", "recreate"},
        {"db.alice_shop", "convert"},
        {"db.alice_blog", "convert"},
        {"plannewname", "  "}}},
      {"a local plan, one address, the app default where nothing else answers",
       {{"plan", "plan:gold"}, {"app", "skip"}, {"db", "asis"}},
       {{"app.other.example", "install"}, {"dbengine", "install:mariadb"}},
       {{"ip", "192.0.2.5"},
        {"ip.node.example", "192.0.2.6"},
        {"target", "alice2"},
        {"pass", "set"}},
       {{"plan.mode", "existing"},
        {"plan.name", "gold"},
        {"db.alice_shop", "asis"},
        {"db.alice_blog", "asis"},
        {"ip.shop.example", "192.0.2.5"},
        {"ip.node.example", "192.0.2.6"},
        {"app.node.example", "skip"},
        {"app.other.example", "install"},
        {"dbengine", "install:mariadb"},
        {"pass", "set"}}},
      {"newname with a name; ip any keeps the sites' own",
       {{"ip", "any"}},
       {},
       {{"plan", "newname"}, {"plannewname", " silver2 "}},
       {{"plan.mode", "recreate"},
        {"plan.newname", "silver2"},
        {"db.alice_shop", "convert"},
        {"db.alice_blog", "convert"},
        {"plannewname", " silver2 "}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::MigrationBatch b;
    b.Defaults = c.defaults;
    b.ServerPrereqs = c.prereqs;
    // A case without answers leaves the account with no entry at all, which the expansion must
    // accept like an empty one.
    if (!c.answers.empty()) b.Overrides["alice"] = c.answers;
    EXPECT_EQ(expandBatchAccount(b, "alice", shopManifest(), rows), c.want);
  }
}

TEST(WizardExpansion, SummariesStepsAndRemaps) {
  auto T = i18n::For("en");
  model::MigrationBatch b;
  std::vector<MigrateResolution> dbRows = {{.Key = "db.a", .Category = "db"},
                                           {.Key = "db.b", .Category = "db"}};
  EXPECT_EQ(reviewSummary(b, "alice", {}, *T), "no changes — restores directly");
  b.Overrides["alice"]["plan"] = "plan:gold";
  b.Defaults["db"] = "asis";
  b.ServerPrereqs = {{"php.7.4", "install:7.4"}, {"dns", "record"}};
  // The database count comes from the decision rows passed in, here two. The "dns" prerequisite
  // adds nothing to the line, while the "install:" one does.
  EXPECT_EQ(reviewSummary(b, "alice", dbRows, *T), "plan gold · 2 dbs asis · install 7.4");
  b.Overrides["alice"]["plan"] = "newname";
  // "newname" without a name drops the plan item, and a single row switches the text to the
  // singular.
  EXPECT_EQ(reviewSummary(b, "alice", {dbRows[0]}, *T), "1 db asis · install 7.4");

  auto steps = wizardSteps("configure", false, *T);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[3].Label, "Migrate");
  // Nothing is assessed, so the first step alone is enabled. Done depends just on position: with
  // configure current, select and compat are done even though compat is not enabled.
  EXPECT_TRUE(steps[0].Enabled && steps[0].Done && steps[1].Done);
  EXPECT_FALSE(steps[2].Enabled || steps[2].Done);
  // The current step is active even when it is not enabled.
  EXPECT_TRUE(steps[2].Active);
  EXPECT_TRUE(wizardSteps("review", true, *T)[1].Enabled);

  // Values split at the first bar, so "alice|b.example|c" gives alice the site "b.example|c". An
  // empty account, an empty site or a missing bar drops that value alone: "bob|" is lost but
  // "bob|x.example" still counts.
  EXPECT_EQ(launchRemapByAccount(
                {"alice|a.example", "|x", "bob|", "carol", "alice|b.example|c", "bob|x.example"}),
            (std::map<std::string, std::vector<std::string>>{
                {"alice", {"a.example", "b.example|c"}}, {"bob", {"x.example"}}}));

  // One name for each rule: alice is selected twice and appears once, bob is selected but not
  // done, dave is done but not selected. The result is sorted, not in the order of selection.
  model::MigrationBatch sel;
  sel.Selected = {"carol", "alice", "bob", "alice"};
  sel.Assessed = {{"alice", {.Done = true}},
                  {"bob", {.Done = false}},
                  {"carol", {.Done = true}},
                  {"dave", {.Done = true}}};
  EXPECT_EQ(selectedAssessed(sel), (std::vector<std::string>{"alice", "carol"}));
}

// A source that serves the manifest of every account but bob.
struct launchFixture {
  // Members are built in the order they are declared and later ones hold references to earlier
  // ones, so the directory and store must stay ahead of what uses them, and are destroyed after
  // it.
  base::TempDir dir{"migration-wizard"};
  std::unique_ptr<state::Store> store = *state::Store::Open(dir.path());
  std::string secret = std::string(32, 'k');
  httpd::httptest::TestServer source{[](httpd::ResponseWriter& w, httpd::Request& r) {
    std::string body = httpd::ReadAll(*r.Body).value_or("");
    w.Header().Set("Content-Type", "application/json");
    // The account's name travels in the request body, and matching it with its JSON quotes keeps a
    // longer name such as "bobby" from failing too.
    if (r.URL.Path == "/api/v1/migration/manifest" && body.find("\"bob\"") != std::string::npos) {
      w.WriteHeader(500);
      (void)w.Write(R"({"error":"stage the account: no such user"})");
      return;
    }
    w.WriteHeader(200);
    // Other requests, whatever their path, get this same one-site manifest.
    backup::Manifest m;
    m.Items = {{.Kind = "site", .Name = "shop.example"}};
    (void)w.Write(codec::EncodeJSON(m));
  }};
  PanelConns conns{*store, secret};
  MigrationBatches batches{{.store = *store, .sessionSecret = secret}};
  job::Manager jobs{int64_t{0}};
  // The run's work succeeds at once without a transfer, so the tests see what the launch records
  // and not a migration.
  MigrationRuns runs{
      {.store = *store,
       .root = dir.path(),
       .sessionSecret = secret,
       .jobs = jobs,
       .runMigration = [](model::MigrationRun&, job::Job&) -> base::Result<void> { return {}; }}};
  // Just the analysis is supplied, and the functions that describe this server stay empty. The
  // lambda looks names up through this when it is called, so a test can fill the set after the
  // fixture is built.
  Wizard wiz{{.conns = conns,
              .batches = batches,
              .runs = runs,
              .analyze = [this](const backup::Manifest& m,
                                std::string_view t) -> base::Result<restore::RestoreReport> {
                restore::RestoreReport r;
                r.Manifest = m;
                r.Target = std::string(t);
                // The lookup uses the target and not the source account, so a rename to a free
                // name clears the conflict and a rename to a taken one raises it again.
                r.UserExists = local.contains(r.Target);
                return r;
              }}};
  // The accounts that exist here.
  std::set<std::string> local;
  std::string connID;
  launchFixture() {
    model::PanelConn c;
    // The tests must act as this owner to reach the connection.
    c.Owner = "root";
    c.Label = "old box";
    c.URL = source.URL("");
    c.Token = "k";
    // Probing needs the source to be answering already, which holds because members are built
    // before the constructor's body runs.
    c.Fingerprint = *probeFingerprint(c.URL);
    connID = conns.savePanelConn(c)->ID;
  }
};

TEST(WizardLaunch, NamesWhatDidNotStartAndKeepsOnlyThat) {
  launchFixture f;
  model::MigrationBatch b = f.batches.getBatch("root", f.connID);
  b.Selected = {"alice", "bob"};
  b.Assessed = {{"alice", {.Done = true}}, {"bob", {.Done = true}}};
  b.Overrides["alice"] = {{"pass", "set"}, {"passval", "S3cret-pass-1"}};
  ASSERT_TRUE(f.batches.saveBatch(b));

  // The spaces around the connection ID must be tolerated, and the remap value must reach alice's
  // run as the bare site name.
  auto out = f.wiz.wizLaunch("root", " " + f.connID + " ", true, {"alice|shop.example"});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->started.size(), 1u);
  const model::MigrationRun& run = out->started[0].run;
  EXPECT_EQ(run.SourceAccount, "alice");
  EXPECT_TRUE(run.Suspend);
  EXPECT_EQ(run.SiteRemap, std::vector<std::string>{"shop.example"});
  // The password is read back from the stored run through openPassval, which shows that the
  // account's answer reached the run and can be recovered from it.
  EXPECT_EQ(*f.runs.openPassval(*f.runs.getMigrationRun("", run.ID)), "S3cret-pass-1");
  ASSERT_EQ(out->failed.size(), 1u);
  EXPECT_EQ(out->failed[0].first, "bob");
  // Only the prefix is fixed here; the text after it depends on how the source's reply is
  // reported.
  EXPECT_TRUE(out->failed[0].second.starts_with("fetch source manifest: remote panel: "))
      << out->failed[0].second;
  model::MigrationBatch left = f.batches.getBatch("root", f.connID);
  // alice started and leaves the batch, while bob stays selected so that the launch can be tried
  // again for him.
  EXPECT_EQ(left.Selected, std::vector<std::string>{"bob"});

  // Once bob is dropped the next launch starts nothing, and the batch goes.
  left.Selected = {};
  ASSERT_TRUE(f.batches.saveBatch(left));
  auto none = f.wiz.wizLaunch("root", f.connID, false, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->started.empty() && none->failed.empty());
  // With no account left to keep, the stored batch itself must be gone.
  EXPECT_TRUE(f.store->List("migbatches")->empty());
  // An unknown connection is an error of the whole launch, unlike an account that fails, which is
  // listed in a successful result.
  EXPECT_FALSE(f.wiz.wizLaunch("root", "nope", false, {}));
  EXPECT_FALSE(f.wiz.wizLaunch("ops", f.connID, false, {}));  // another administrator's
}

// Answers stay until another replaces them, but choosing to keep the source's password takes
// back a new one chosen before.
TEST(WizardAccountAnswers, KeepingTheSourcePasswordTakesBackANewOne) {
  launchFixture f;
  f.wiz.wizAccountApply("root", f.connID, true, "alice",
                        {{"target", "alice2"}, {"pass", "set"}, {"passval", "S3cret-pass-1"}});
  model::MigrationBatch b = f.batches.getBatch("root", f.connID);
  EXPECT_EQ(b.Overrides["alice"]["pass"], "set");
  // The "pass" key is absent here, so the empty values change nothing.
  f.wiz.wizAccountApply("root", f.connID, true, "alice", {{"target", ""}, {"passval", ""}});
  b = f.batches.getBatch("root", f.connID);
  EXPECT_EQ(b.Overrides["alice"]["pass"], "set") << "an answer left empty keeps the one saved";
  // Now "pass" is present and empty, which means keeping the source's password. Both "pass" and
  // "passval" must go, while the target chosen earlier stays.
  f.wiz.wizAccountApply("root", f.connID, true, "alice", {{"pass", ""}, {"passval", ""}});
  b = f.batches.getBatch("root", f.connID);
  EXPECT_EQ(b.Overrides["alice"], (std::map<std::string, std::string>{{"target", "alice2"}}));
}

// A source account whose name is taken here is held at every step until an answer for that
// account settles it: the assessment, the review and the launch, override or not.
TEST(WizardExistingAccount, ATakenNameHoldsTheAccountUntilAnAnswerSettlesIt) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> answers;
    bool override;
    bool feasible;
    std::string verdict, summary;
    bool canReview;
    // What the launch does: "started" (with the answer in the run), "failed" or "skipped".
    std::string launch;
  } cases[] = {
      {"no answer",
       {},
       false,
       false,
       "decide",
       "an account carol exists here: choose another name, merge or skip",
       false,
       "failed"},
      {"no answer, override on",
       {},
       true,
       false,
       "decide",
       "an account carol exists here: choose another name, merge or skip",
       false,
       "failed"},
      {"another name chosen but the name kept",
       {{"existing", "rename"}},
       true,
       false,
       "decide",
       "an account carol exists here: choose another name, merge or skip",
       false,
       "failed"},
      {"another name that is free",
       {{"existing", "rename"}, {"target", "carol2"}},
       false,
       true,
       "ready",
       "no changes — restores directly",
       true,
       "started"},
      {"another name that is taken too",
       {{"existing", "rename"}, {"target", "dave"}},
       false,
       false,
       "decide",
       "an account dave exists here: choose another name, merge or skip",
       false,
       "failed"},
      {"merge",
       {{"existing", "merge"}},
       false,
       true,
       "ready",
       "merges into the existing account carol",
       true,
       "started"},
      {"skip",
       {{"existing", "skip"}},
       false,
       true,
       "ready",
       "skipped — the account carol here is left as it is",
       true,
       "skipped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case, since a launch changes the stored batch and adds runs.
    launchFixture f;
    f.local = {"carol", "dave"};
    model::MigrationBatch b = f.batches.getBatch("root", f.connID);
    b.Override = c.override;
    if (!c.answers.empty()) b.Overrides["carol"] = c.answers;
    // Saved before the assessment, which works on the stored batch and not on this copy.
    ASSERT_TRUE(f.batches.saveBatch(b));
    EXPECT_EQ(f.wiz.wizAssessApply("root", f.connID, true, {"carol"}), "compat");
    b = f.batches.getBatch("root", f.connID);
    EXPECT_EQ(b.Assessed["carol"].Feasible, c.feasible);

    MigrateWizard w = f.wiz.buildWizard("root", f.connID, "review", "en", true);
    ASSERT_EQ(w.Review.size(), 1u) << w.Err;
    EXPECT_EQ(w.Review[0].Verdict, c.verdict);
    EXPECT_EQ(w.Review[0].Summary, c.summary);
    EXPECT_EQ(w.CanReview, c.canReview);

    auto out = f.wiz.wizLaunch("root", f.connID, false, {});
    ASSERT_TRUE(out);
    // A skipped account appears in neither list, so two empty lists mean it was skipped.
    std::string did = !out->started.empty()  ? "started"
                      : !out->failed.empty() ? "failed"
                                             : "skipped";
    EXPECT_EQ(did, c.launch);
    if (did == "started") {
      auto it = c.answers.find("existing");
      // Both cases that start carry an "existing" answer, so the iterator is valid; a new started
      // case needs one as well.
      EXPECT_EQ(out->started[0].run.Resolutions["existing"], it->second);
      // The case with target dave never gets here because it fails, so a target in a started case
      // is carol2.
      EXPECT_EQ(out->started[0].run.LocalAccount,
                c.answers.contains("target") ? "carol2" : "carol");
    }
    // The launch must give the same reason as the review line showed.
    if (did == "failed") EXPECT_EQ(out->failed[0].second, c.summary);
  }
}

}  // namespace
}  // namespace panel::migration
