#include "internal/migration/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/temp_dir_testing.h"
#include "internal/dns/manager.h"
#include "internal/httpd/test_server.h"
#include "internal/restore/accounthold.h"

namespace panel::migration {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A source panel in small: alice's manifest, her archive, her state bundle, an empty home.
struct engineSource {
  // The directory comes before the server and so outlives it. The constructor fills bundle while
  // the server is already up, which works because nothing asks for it until the fixture has its
  // URL.
  base::TempDir dir{"migration-engine-src"};
  std::string bundle;
  std::atomic<int> bundles{0};
  httpd::httptest::TestServer srv{[this](httpd::ResponseWriter& w, httpd::Request& r) {
    // Only the path picks the answer: the account and exclusions a request names are not looked
    // at.
    const std::string& p = r.URL.Path;
    if (p == "/api/v1/migration/manifest") {
      (void)w.Write(R"({"kind":"account","account":"alice","databases":["alice_shop"]})");
    } else if (p == "/api/v1/migration/backup") {
      (void)w.Write("ARCHIVE BYTES");
    } else if (p == "/api/v1/migration/state") {
      // Lets a test count how many starts fetched the state anew.
      bundles++;
      (void)w.Write(bundle);
    } else if (p == "/api/v1/migration/files") {
      (void)w.Write(R"({"files":[]})");
    } else {
      w.WriteHeader(404);
    }
  }};
  // Builds the bundle the per-file mode needs: a manifest naming the account, its descriptor under
  // state/accounts, and a checksum for that descriptor. Without a matching checksum verifyMembers
  // would end the run before the store is opened.
  engineSource() {
    fs::create_directories(dir / "b/state/accounts");
    std::ofstream(dir / "b/state/accounts/alice.toml") << "username = \"alice\"\n";
    // sha256sum prints the 64 hex digits first and the file name after them, so the first 64
    // characters are the digest.
    std::string sum =
        httpd::httptest::RunCommand("sha256sum " + (dir / "b/state/accounts/alice.toml"))
            .out.substr(0, 64);
    std::ofstream(dir / "b/manifest.json")
        << R"({"schema":1,"kind":"account","account":"alice","checksums":{"state/accounts/alice.toml":")"
        << sum << "\"}}";
    EXPECT_EQ(
        httpd::httptest::RunCommand("tar -czf " + (dir / "b.tgz") + " -C " + (dir / "b") + " .")
            .status,
        0);
    bundle = slurp(dir / "b.tgz");
  }
  std::string url() const { return "https://127.0.0.1:" + srv.Port(); }
};

// The engine and all it refers to, over one temporary root. Members are built in the order
// declared, so store and root come before the managers that use them. The callbacks capture this
// and read members declared further down, which is fine because the engine is made in the
// constructor's body, when all of them exist.
struct engineFixture {
  engineSource src;
  base::TempDir root{"migration-engine"};
  std::unique_ptr<state::Store> store = *state::Store::Open(root.path());
  dns::Manager dns{*store};
  job::Manager jobs{int64_t{0}};
  PanelConns conns{*store, std::string(32, 's')};
  MigrationRuns runs{
      {.store = *store, .root = root.path(), .sessionSecret = std::string(32, 'k'), .jobs = jobs}};
  // Has no installers, so tests that run as root take the "dbengine" install answer out of the
  // decisions first.
  InstallQueue installs{Installers{}};
  // One entry for each restore that was reached, in either mode, even when it then failed or was
  // refused. An empty list therefore proves that the run stopped earlier.
  std::vector<restore::RestoreOptions> restored;
  std::vector<std::string> archives;
  std::string analyzeErr;
  int foreign = 0;
  std::unique_ptr<MigrationEngine> engine;
  std::string connID;

  // Saves the same source twice, once for alice and once for root, since a run's connection is
  // looked up by its owner together with its ID.
  engineFixture() {
    model::PanelConn c;
    c.Owner = "alice";
    c.URL = src.url();
    c.Token = "k";
    c.Fingerprint = *probeFingerprint(src.url());
    connID = conns.savePanelConn(c)->ID;
    model::PanelConn admin = c;
    // Cleared so that the copy is stored as a second connection and not over the first.
    admin.ID.clear();
    admin.Owner = "root";
    rootConn = conns.savePanelConn(admin)->ID;
    engine = std::make_unique<MigrationEngine>(MigrationEngineDeps{
        .conns = conns,
        .runs = runs,
        .installs = installs,
        .dns = dns,
        .panelIPs = [] { return std::vector<std::string>{"192.0.2.10"}; },
        .uploadDir = root / "var/restore-uploads",
        .downloads = {.waits = {}, .minFreeBytes = 0},
        .fetchWaits = {},
        .isAdmin = [](const std::string& u) { return u == "root"; },
        .allowedIPs = [](const std::string&) { return std::vector<std::string>{"192.0.2.10"}; },
        .loadAccount = [this](const std::string& u) -> std::optional<model::Account> {
          auto it = local.find(u);
          if (it == local.end()) return std::nullopt;
          return it->second;
        },
        .localExists = [this](const std::string& u) { return local.contains(u); },
        .restoreAccount = [this](const std::string& archive, base::Writer&,
                                 restore::RestoreOptions o) -> base::Result<void> {
          // Read now, because migrateArchive removes the file as it returns.
          archives.push_back(slurp(archive));
          restored.push_back(o);
          // The options are recorded above before this can fail, so a refused restore leaves its
          // entry too.
          TRY(accountFor(o));
          // Fails with the account already in local and recorded in the run, as a restore that
          // breaks off halfway would.
          if (!failAfterMade.empty()) return base::Err("{}", failAfterMade);
          return {};
        },
        .bundle = {.analyze = [this](const backup::Manifest& m,
                                     const std::string&) -> base::Result<restore::RestoreReport> {
                     if (!analyzeErr.empty()) return base::Err("{}", analyzeErr);
                     restore::RestoreReport r;
                     r.Manifest = m;
                     return r;
                   },
                   .foreignNames = [this](const restore::Stage&,
                                          const std::string&) { return foreign; },
                   .accountRecord = [this](const restore::Stage& st, const model::Account& source,
                                           const restore::RestoreOptions& o,
                                           base::Writer&) -> base::Result<model::Account> {
                     // Kept so that a test can check afterwards that the stage was removed; it
                     // stays empty when a run stops before this step.
                     stageSeen = st.Dir;
                     EXPECT_EQ(source.Username, "alice");
                     EXPECT_TRUE(fs::exists(st.Dir + "/state/accounts/alice.toml"));
                     restored.push_back(o);
                     return accountFor(o);
                   },
                   .components = [this](const restore::Stage&, const model::Account&,
                                        const model::Account&, const restore::RestoreOptions&,
                                        base::Writer& log) -> base::Result<void> {
                     (void)log.Write("components restored\n");
                     // The per-file counterpart of failing after the account is made:
                     // accountRecord has finished by now.
                     if (!failAfterMade.empty()) return base::Err("{}", failAfterMade);
                     return {};
                   }}});
  }
  // The account as the restore engine makes or takes it: made when the name is free (handed to
  // NewAccount), refused when NewAccount asks for a new one and the name is taken.
  base::Result<model::Account> accountFor(const restore::RestoreOptions& o) {
    // Runs before the name is looked up, so a test can slip an account in between the engine's own
    // check and this one.
    if (beforeAccount) beforeAccount();
    if (!failBeforeMade.empty()) return base::Err("{}", failBeforeMade);
    if (auto it = local.find(o.AsUser); it != local.end()) {
      // NewAccount is set only when the engine found the name free or not its own to use, so an
      // account found here came in after that look.
      if (o.NewAccount) return base::Err("account {} was made here meanwhile", o.AsUser);
      return it->second;
    }
    model::Account a = accountNamed(o.AsUser, nextUID++);
    // Stored before NewAccount is called, so the account is there by the time the run records it.
    local[a.Username] = a;
    if (o.NewAccount) o.NewAccount(a);
    return a;
  }
  // Makes an account value and its home directory but does not add it to local. The creation time
  // follows from the uid, 4000 giving 1700004000 and 4001 giving 1700004001, so a test can pair
  // one account's uid with another's time. It may use only members declared before local, whose
  // initializer calls it.
  model::Account accountNamed(const std::string& name, int64_t uid) {
    model::Account a;
    a.Username = name;
    a.UID = a.GID = uid;
    a.Plan = "Bronze";
    a.Home = root / ("home-" + std::to_string(uid));
    a.Created = base::Time::FromUnix(1700000000 + uid);
    fs::create_directories(a.Home);
    return a;
  }
  // A saved run with an answer of each sort: some an owner may give, some only an administrator,
  // and an address outside the allowed list. Merge is among them because alice exists here from
  // the start; tests about existing accounts erase it.
  model::MigrationRun run(const std::string& owner, const std::string& method) {
    model::MigrationRun r;
    r.Owner = owner;
    r.ConnID = owner == "root" ? rootConn : connID;
    r.SourceAccount = "alice";
    r.LocalAccount = "alice";
    r.Method = method;
    r.Override = true;
    r.Resolutions = {{"dbengine", "install:mysql"},
                     {"plan.name", "gold"},
                     {"plan.mode", "existing"},
                     {"ip.alice.example", "203.0.113.99"},
                     {"pass", "set"},
                     {"passval", "pw"},
                     {"existing", "merge"}};
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function must return a
    // run.
    EXPECT_TRUE(runs.saveMigrationRun(r));
    return r;
  }
  std::string rootConn, stageSeen;
  // The accounts that exist here.
  std::map<std::string, model::Account> local{{"alice", accountNamed("alice", 4000)}};
  // Accounts made by a restore count up from here, clear of the 4000 that alice starts with.
  int64_t nextUID = 5000;
  // Set: the restore fails with it before it comes to the account, or once the account is there.
  std::string failBeforeMade, failAfterMade;
  // Called as the restore comes to the account.
  std::function<void()> beforeAccount;
};

TEST(MigrationEngine, AnArchiveRunRestoresWithTheOwnersRules) {
  engineFixture f;
  base::StringWriter log;
  // The empty method goes by archive: only "files" chooses the per-file way.
  model::MigrationRun owners = f.run("alice", "");
  auto done = f.engine->runMigration(owners, log);
  ASSERT_TRUE(done) << done.error().message() << log.str();
  ASSERT_EQ(f.restored.size(), 1u);
  EXPECT_EQ(f.archives[0], "ARCHIVE BYTES");
  const restore::RestoreOptions& o = f.restored[0];
  EXPECT_TRUE(o.AsOwner);
  EXPECT_FALSE(o.Override);
  EXPECT_EQ(o.PlanMap, "Bronze");  // the account's own plan, not the form's
  EXPECT_TRUE(o.RemapIP.empty());  // an address the account may not use
  // restoreOptionsFor opens the run's stored password through openPassval, so the restore gets the
  // plain text.
  EXPECT_EQ(o.NewPassword, "pw");
  // The run names no clean mode, which alone would mean "replace"; merging into an account the run
  // did not make overrides it.
  EXPECT_EQ(o.CleanMode, "merge");
  EXPECT_NE(log.str().find("==> downloading archive of alice (attempt 1) …"), std::string::npos);
  EXPECT_EQ(owners.Phase, "restore");
  // The upload file went with the start.
  EXPECT_TRUE(fs::is_empty(f.root / "var/restore-uploads"));

  // The same answers from an administrator pass unrestricted, so override stands and the plan is
  // the chosen one.
  model::MigrationRun admins = f.run("root", "archive");
  admins.Resolutions.erase("dbengine");
  ASSERT_TRUE(f.engine->runMigration(admins, log));
  EXPECT_FALSE(f.restored[1].AsOwner);
  EXPECT_TRUE(f.restored[1].Override);
  EXPECT_EQ(f.restored[1].PlanMap, "gold");
}

TEST(MigrationEngine, APerFileRunStopsOnAFailedAnalysisUnlessOverridden) {
  engineFixture f;
  base::StringWriter log;
  model::MigrationRun r = f.run("root", "files");
  r.Resolutions = {{"existing", "merge"}};
  // The analysis is asked for only without override.
  r.Override = false;
  f.analyzeErr = "cannot read the plan";
  auto blocked = f.engine->runMigration(r, log);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(),
            "migration blocked — the compatibility analysis failed: cannot read the plan");
  f.analyzeErr.clear();
  // The foreign name check comes after the analysis and does not depend on override.
  f.foreign = 2;
  auto refused = f.engine->runMigration(r, log);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "migration refused — 2 domain(s)/address(es) already belong to another account here");
  f.foreign = 0;
  // The same run starts a third time after two refusals, which shows that neither left anything in
  // its way.
  auto done = f.engine->runMigration(r, log);
  ASSERT_TRUE(done) << done.error().message() << log.str();
  EXPECT_NE(log.str().find("==> files: 0/0 in place, 0 failed"), std::string::npos);
  EXPECT_NE(log.str().find("components restored"), std::string::npos);
  // With no cut-over asked for, the last phase saved by the per-file transfer stays.
  EXPECT_EQ(r.Phase, "components");
  ASSERT_FALSE(f.stageSeen.empty());
  EXPECT_TRUE(fs::path(f.stageSeen).filename().string().starts_with("migstage-"));
  // The stage goes after a successful start as well.
  EXPECT_FALSE(fs::exists(f.stageSeen));
}

// A run whose local account is here already restores nothing, in either mode, unless merge was
// chosen (and then into it, keeping what it has) or the run's own restore made that very
// account (its uid and creation time recorded).
TEST(MigrationEngine, AnExistingLocalAccountIsRestoredOverOnlyWhenMergeWasChosen) {
  // Each row pairs an answer with what the run remembers of an account it made; alice is always
  // here, with uid 4000 and creation time 1700004000.
  struct Case {
    const char* name;
    const char* method;
    const char* answer;  // the "existing" decision; "" for none
    int64_t madeUID;     // the run's record of the account it made; 0: none
    int64_t madeAtUID;   // whose creation time it recorded
    bool restored;
    const char* clean;
  } cases[] = {
      {"archive, no answer", "archive", "", 0, 0, false, ""},
      {"archive, skip", "archive", "skip", 0, 0, false, ""},
      {"archive, rename kept the name", "archive", "rename", 0, 0, false, ""},
      {"per file, no answer", "files", "", 0, 0, false, ""},
      {"archive, merge", "archive", "merge", 0, 0, true, "merge"},
      {"per file, merge", "files", "merge", 0, 0, true, "merge"},
      {"archive, the run made it", "archive", "", 4000, 4000, true, "replace"},
      {"per file, the run made it", "files", "", 4000, 4000, true, "replace"},
      {"made without a uid recorded", "archive", "", -1, 4000, false, ""},
      // Deleted, and a customer of the name made since with the freed uid.
      {"another account with the uid it made", "files", "", 4000, 4001, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engineFixture f;
    base::StringWriter log;
    model::MigrationRun r = f.run("root", c.method);
    r.Resolutions.erase("dbengine");
    // The fixture answers merge by default; without this the rows with no answer would restore.
    r.Resolutions.erase("existing");
    if (*c.answer) r.Resolutions["existing"] = c.answer;
    if (c.madeUID != 0) {
      r.MadeLocal = true;
      // The row's -1 becomes a recorded uid of 0 with MadeLocal set, which madeByRun must not take
      // as a match.
      r.MadeUID = c.madeUID < 0 ? 0 : c.madeUID;
      // With madeAtUID 4001 the recorded time is 1700004001 against 1700004000 here, so an equal
      // uid is not enough.
      r.MadeAt = f.accountNamed("alice", c.madeAtUID).Created;
    }
    auto done = f.engine->runMigration(r, log);
    EXPECT_EQ(bool(done), c.restored) << log.str();
    if (!c.restored) {
      EXPECT_EQ(done.error().message(),
                "account alice already exists here — nothing was restored; choose another name, "
                "merge or skip");
      EXPECT_TRUE(f.restored.empty());
      // The guard comes before both transfers, so a per-file run has no stage yet either.
      EXPECT_TRUE(f.stageSeen.empty());
      continue;
    }
    ASSERT_EQ(f.restored.size(), 1u);
    EXPECT_EQ(f.restored[0].CleanMode, c.clean);
    // NewAccount is set only when the run has no account to go into, and here it either made this
    // one or was told to merge.
    EXPECT_FALSE(f.restored[0].NewAccount) << "goes into the account that is there";
  }
}

// A run records the account as its own only once its restore has made it, with its uid, and
// every start checks the account of the name against that record.
TEST(MigrationEngine, ARunGoesOnIntoTheAccountItsRestoreMadeAndNoOther) {
  for (const char* method : {"archive", "files"}) {
    SCOPED_TRACE(method);
    struct Case {
      const char* name;
      bool failsBeforeAccount;   // the first start fails before its restore comes to the account
      bool customerMadeBetween;  // an administrator makes alice before the continue
      bool continued;
      const char* err;
    } cases[] = {
        {"failed before the account, a customer made since", true, true, false,
         "account alice already exists here — nothing was restored; choose another name, merge "
         "or skip"},
        {"failed before the account, still free", true, false, true, ""},
        {"failed after the account was made", false, false, true, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      engineFixture f;
      // The name has to be free, so that the first start's restore is asked to make the account.
      f.local.clear();
      base::StringWriter log;
      model::MigrationRun r = f.run("root", method);
      r.Resolutions.erase("dbengine");
      r.Resolutions.erase("existing");
      ASSERT_TRUE(f.runs.saveMigrationRun(r));
      (c.failsBeforeAccount ? f.failBeforeMade : f.failAfterMade) = "the first start fails";
      ASSERT_FALSE(f.engine->runMigration(r, log)) << log.str();
      // Read back from the store, since a continue works from what was saved and not from the
      // first start's memory. It also proves that the NewAccount callback saved the run despite
      // the later failure.
      model::MigrationRun saved = *f.runs.getMigrationRun("", r.ID);
      EXPECT_EQ(saved.MadeLocal, !c.failsBeforeAccount);
      if (!c.failsBeforeAccount) {
        // The first uid the fixture hands out.
        EXPECT_EQ(saved.MadeUID, 5000);
        EXPECT_EQ(saved.MadeAt.Unix(), f.local.at("alice").Created.Unix());
      }
      // Stands for a customer made by hand; the run has recorded no account, so nothing ties it to
      // this one.
      if (c.customerMadeBetween) f.local["alice"] = f.accountNamed("alice", 6000);
      f.failBeforeMade.clear();
      f.failAfterMade.clear();
      // The first start left its entry even though it failed.
      f.restored.clear();
      base::StringWriter again;
      // With the name still free the restore makes the account now; when the first start made it,
      // its uid and time match and the run goes on into it without a merge answer.
      auto done = f.engine->runMigration(saved, again);
      EXPECT_EQ(bool(done), c.continued) << again.str();
      if (!c.continued) {
        EXPECT_EQ(done.error().message(), c.err);
        EXPECT_TRUE(f.restored.empty()) << "nothing restored over the customer";
        EXPECT_EQ(f.local.at("alice").UID, 6000);
      }
    }
  }
}

// While a restore into the account runs elsewhere, a start of a run into it is refused in
// words naming that restore, before anything is fetched or restored; once it ends, the run goes.
TEST(MigrationEngine, ARunWaitsForNoRestoreOfItsAccountAndSaysWhichHoldsIt) {
  for (const char* method : {"archive", "files"}) {
    SCOPED_TRACE(method);
    engineFixture f;
    model::MigrationRun r = f.run("root", method);
    r.Resolutions.erase("dbengine");
    ASSERT_TRUE(f.runs.saveMigrationRun(r));
    // held tells the test that the other thread has the account; release lets that thread give it
    // up.
    std::promise<void> held, release;
    // The hold needs a thread of its own: a restore on the thread that already holds the account
    // may take it again, so a hold taken here would not refuse the run.
    std::jthread other([&] {
      auto hold = restore::HoldAccount(r.LocalAccount, "job j7 “Restore my account”");
      ASSERT_TRUE(hold);
      held.set_value();
      release.get_future().wait();
    });
    held.get_future().wait();
    base::StringWriter log;
    // Returns while the other hold still stands: the run is turned away and not queued behind it.
    auto refused = f.engine->runMigration(r, log);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("job j7 “Restore my account”"), std::string::npos)
        << refused.error().message();
    EXPECT_TRUE(f.restored.empty());
    release.set_value();
    // Waits for the thread's end, where its hold is given up; release alone does not mean that
    // this has happened yet.
    other.join();
    base::StringWriter again;
    auto ran = f.engine->runMigration(r, again);
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().message()) << again.str();
  }
}

// Two runs aimed at one new name: the one whose restore comes second finds the account the
// first made, and restores nothing over it, whether it started before or after that.
TEST(MigrationEngine, TwoRunsIntoOneNewNameRestoreOnlyOnce) {
  for (const char* method : {"archive", "files"}) {
    SCOPED_TRACE(method);
    for (bool startedBefore : {true, false}) {
      SCOPED_TRACE(startedBefore ? "the second started while the name was free"
                                 : "the second started after");
      engineFixture f;
      f.local.clear();
      base::StringWriter log;
      model::MigrationRun first = f.run("root", method), second = f.run("root", method);
      for (model::MigrationRun* r : {&first, &second}) {
        r->Resolutions.erase("dbengine");
        r->Resolutions.erase("existing");
      }
      // The hook fires inside the second run's restore, after guardExisting found the name free,
      // so only the restore's own check can stop it. Otherwise the first run completes before the
      // second starts, and guardExisting does.
      if (startedBefore) {
        // The first run's restore makes the account while the second is on its way to its own.
        f.beforeAccount = [&f] {
          f.beforeAccount = nullptr;
          f.local["alice"] = f.accountNamed("alice", 4500);
        };
      } else {
        ASSERT_TRUE(f.engine->runMigration(first, log)) << log.str();
        EXPECT_TRUE(first.MadeLocal);
      }
      // The uid of the account that must still be there afterwards: 4500 from the hook, or 5000 as
      // the first the fixture makes.
      int64_t uid = startedBefore ? 4500 : 5000;
      auto done = f.engine->runMigration(second, log);
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(),
                startedBefore ? "account alice was made here meanwhile"
                              : "account alice already exists here — nothing was restored; "
                                "choose another name, merge or skip");
      // A run that was refused must not claim the other's account, or its next start would restore
      // into it without asking.
      EXPECT_FALSE(f.runs.getMigrationRun("", second.ID)->MadeLocal);
      EXPECT_EQ(f.local.at("alice").UID, uid);
      EXPECT_EQ(f.local.size(), 1u);
    }
  }
}

// Every start of a per-file run, a continue or a cut-over of a completed one among them,
// restores the state bundle again: what the source wrote since the first copy comes too.
TEST(MigrationEngine, EveryPerFileStartRestoresTheStateAgain) {
  engineFixture f;
  base::StringWriter log;
  model::MigrationRun r = f.run("root", "files");
  r.Resolutions = {{"existing", "merge"}};
  ASSERT_TRUE(f.engine->runMigration(r, log)) << log.str();
  EXPECT_EQ(f.src.bundles, 1);
  // Makes the run look completed, to show that runMigration does not skip work for such a run.
  r.LastSync = base::Time::Now();
  r.Status = "done";
  for (bool cutover : {false, true}) {
    SCOPED_TRACE(cutover ? "cut-over" : "continue");
    // Turns on both parts of the cut-over at once. The source answers 404 to requests outside its
    // four paths, but runMigration does not let the cut-over's outcome fail the run.
    r.Suspend = r.DNSCutover = cutover;
    base::StringWriter again;
    int bundles = f.src.bundles;
    ASSERT_TRUE(f.engine->runMigration(r, again)) << again.str();
    // Exactly one more download for each start, so the state is neither reused nor fetched twice.
    EXPECT_EQ(f.src.bundles, bundles + 1);
    EXPECT_NE(again.str().find("components restored"), std::string::npos) << again.str();
    EXPECT_NE(again.str().find("==> files: 0/0 in place, 0 failed"), std::string::npos);
  }
}

}  // namespace
}  // namespace panel::migration
