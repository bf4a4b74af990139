#include "internal/migration/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "internal/base/temp_dir_testing.h"
#include "internal/dns/manager.h"
#include "internal/httpd/test_server.h"

namespace panel::migration {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A source panel in small: alice's manifest, her archive, her state bundle, an empty home.
struct engineSource {
  base::TempDir dir{"migration-engine-src"};
  std::string bundle;
  std::atomic<int> bundles{0};
  httpd::httptest::TestServer srv{[this](httpd::ResponseWriter& w, httpd::Request& r) {
    const std::string& p = r.URL.Path;
    if (p == "/api/v1/migration/manifest") {
      (void)w.Write(R"({"kind":"account","account":"alice","databases":["alice_shop"]})");
    } else if (p == "/api/v1/migration/backup") {
      (void)w.Write("ARCHIVE BYTES");
    } else if (p == "/api/v1/migration/state") {
      bundles++;
      (void)w.Write(bundle);
    } else if (p == "/api/v1/migration/files") {
      (void)w.Write(R"({"files":[]})");
    } else {
      w.WriteHeader(404);
    }
  }};
  engineSource() {
    fs::create_directories(dir / "b/state/accounts");
    std::ofstream(dir / "b/state/accounts/alice.toml") << "username = \"alice\"\n";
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

struct engineFixture {
  engineSource src;
  base::TempDir root{"migration-engine"};
  std::unique_ptr<state::Store> store = *state::Store::Open(root.path());
  dns::Manager dns{*store};
  job::Manager jobs{int64_t{0}};
  PanelConns conns{*store, std::string(32, 's')};
  MigrationRuns runs{
      {.store = *store, .root = root.path(), .sessionSecret = std::string(32, 'k'), .jobs = jobs}};
  InstallQueue installs{Installers{}};
  std::vector<restore::RestoreOptions> restored;
  std::vector<std::string> archives;
  std::string analyzeErr;
  int foreign = 0;
  std::unique_ptr<MigrationEngine> engine;
  std::string connID;

  engineFixture() {
    model::PanelConn c;
    c.Owner = "alice";
    c.URL = src.url();
    c.Token = "k";
    c.Fingerprint = *probeFingerprint(src.url());
    connID = conns.savePanelConn(c)->ID;
    model::PanelConn admin = c;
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
        .loadAccount = [](const std::string& u) -> std::optional<model::Account> {
          model::Account a;
          a.Username = u;
          a.Plan = "Bronze";
          a.Home = "/nonexistent";
          return a;
        },
        .localExists = [this](const std::string& u) { return local.contains(u); },
        .restoreAccount = [this](const std::string& archive, base::Writer&,
                                 restore::RestoreOptions o) -> base::Result<void> {
          archives.push_back(slurp(archive));
          restored.push_back(std::move(o));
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
                                           const restore::RestoreOptions&,
                                           base::Writer&) -> base::Result<model::Account> {
                     stageSeen = st.Dir;
                     EXPECT_EQ(source.Username, "alice");
                     EXPECT_TRUE(fs::exists(st.Dir + "/state/accounts/alice.toml"));
                     model::Account a;
                     a.Username = "alice";
                     a.Home = (root / "home");
                     fs::create_directories(a.Home);
                     return a;
                   },
                   .components = [](const restore::Stage&, const model::Account&,
                                    const model::Account&, const restore::RestoreOptions&,
                                    base::Writer& log) -> base::Result<void> {
                     (void)log.Write("components restored\n");
                     return {};
                   }}});
  }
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
    EXPECT_TRUE(runs.saveMigrationRun(r));
    return r;
  }
  std::string rootConn, stageSeen;
  // The accounts that exist here.
  std::set<std::string> local{"alice"};
};

TEST(MigrationEngine, AnArchiveRunRestoresWithTheOwnersRules) {
  engineFixture f;
  base::StringWriter log;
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
  EXPECT_EQ(o.NewPassword, "pw");
  EXPECT_EQ(o.CleanMode, "merge");
  EXPECT_NE(log.str().find("==> downloading archive of alice (attempt 1) …"), std::string::npos);
  EXPECT_EQ(owners.Phase, "restore");
  // The upload file went with the start.
  EXPECT_TRUE(fs::is_empty(f.root / "var/restore-uploads"));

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
  r.Override = false;
  f.analyzeErr = "cannot read the plan";
  auto blocked = f.engine->runMigration(r, log);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(),
            "migration blocked — the compatibility analysis failed: cannot read the plan");
  f.analyzeErr.clear();
  f.foreign = 2;
  auto refused = f.engine->runMigration(r, log);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "migration refused — 2 domain(s)/address(es) already belong to another account here");
  f.foreign = 0;
  auto done = f.engine->runMigration(r, log);
  ASSERT_TRUE(done) << done.error().message() << log.str();
  EXPECT_NE(log.str().find("==> files: 0/0 in place, 0 failed"), std::string::npos);
  EXPECT_NE(log.str().find("components restored"), std::string::npos);
  EXPECT_EQ(r.Phase, "components");
  ASSERT_FALSE(f.stageSeen.empty());
  EXPECT_TRUE(fs::path(f.stageSeen).filename().string().starts_with("migstage-"));
  EXPECT_FALSE(fs::exists(f.stageSeen));
}

// A run whose local account is here already restores nothing, in either mode, unless merge was
// chosen (and then into it, keeping what it has) or the run made that account itself.
TEST(MigrationEngine, AnExistingLocalAccountIsRestoredOverOnlyWhenMergeWasChosen) {
  struct Case {
    const char* name;
    const char* method;
    const char* answer;  // the "existing" decision; "" for none
    bool madeLocal;
    bool restored;
    const char* clean;
  } cases[] = {
      {"archive, no answer", "archive", "", false, false, ""},
      {"archive, skip", "archive", "skip", false, false, ""},
      {"archive, rename kept the name", "archive", "rename", false, false, ""},
      {"per file, no answer", "files", "", false, false, ""},
      {"archive, merge", "archive", "merge", false, true, "merge"},
      {"per file, merge", "files", "merge", false, true, "merge"},
      {"archive, the run made it", "archive", "", true, true, "replace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engineFixture f;
    base::StringWriter log;
    model::MigrationRun r = f.run("root", c.method);
    r.Resolutions.erase("dbengine");
    r.Resolutions.erase("existing");
    if (*c.answer) r.Resolutions["existing"] = c.answer;
    r.MadeLocal = c.madeLocal;
    auto done = f.engine->runMigration(r, log);
    EXPECT_EQ(bool(done), c.restored) << log.str();
    if (!c.restored) {
      EXPECT_EQ(done.error().message(),
                "account alice already exists here — nothing was restored; choose another name, "
                "merge or skip");
      EXPECT_TRUE(f.restored.empty());
      EXPECT_TRUE(f.stageSeen.empty());
      continue;
    }
    if (std::string(c.method) == "archive") {
      ASSERT_EQ(f.restored.size(), 1u);
      EXPECT_EQ(f.restored[0].CleanMode, c.clean);
    }
  }
}

// A run into a free name marks the account as its own before it makes it, so that a later start
// (a continue) goes on into it.
TEST(MigrationEngine, ARunGoesOnIntoTheAccountItMade) {
  engineFixture f;
  f.local.clear();
  base::StringWriter log;
  model::MigrationRun r = f.run("root", "archive");
  r.Resolutions.erase("dbengine");
  r.Resolutions.erase("existing");
  ASSERT_TRUE(f.engine->runMigration(r, log)) << log.str();
  EXPECT_TRUE(r.MadeLocal);
  EXPECT_TRUE(f.runs.getMigrationRun("", r.ID)->MadeLocal);
  f.local.insert("alice");
  model::MigrationRun again = *f.runs.getMigrationRun("", r.ID);
  ASSERT_TRUE(f.engine->runMigration(again, log)) << log.str();
  ASSERT_EQ(f.restored.size(), 2u);
  EXPECT_EQ(f.restored[1].CleanMode, "replace");
}

// A per-file run that has completed once comes back for the home alone: no state bundle, no
// component restored again.
TEST(MigrationEngine, APerFileResyncBringsOnlyTheHome) {
  engineFixture f;
  base::StringWriter log;
  model::MigrationRun r = f.run("root", "files");
  r.Resolutions = {{"existing", "merge"}};
  ASSERT_TRUE(f.engine->runMigration(r, log)) << log.str();
  EXPECT_EQ(f.src.bundles, 1);
  EXPECT_NE(log.str().find("components restored"), std::string::npos);
  r.LastSync = base::Time::Now();
  base::StringWriter again;
  ASSERT_TRUE(f.engine->runMigration(r, again)) << again.str();
  EXPECT_EQ(f.src.bundles, 1);
  EXPECT_EQ(again.str().find("components restored"), std::string::npos) << again.str();
  EXPECT_NE(again.str().find("==> files: 0/0 in place, 0 failed"), std::string::npos);
}

}  // namespace
}  // namespace panel::migration
