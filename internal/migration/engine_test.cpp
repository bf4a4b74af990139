#include "internal/migration/engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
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
  httpd::httptest::TestServer srv{[this](httpd::ResponseWriter& w, httpd::Request& r) {
    const std::string& p = r.URL.Path;
    if (p == "/api/v1/migration/manifest") {
      (void)w.Write(R"({"kind":"account","account":"alice","databases":["alice_shop"]})");
    } else if (p == "/api/v1/migration/backup") {
      (void)w.Write("ARCHIVE BYTES");
    } else if (p == "/api/v1/migration/state") {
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
    r.Resolutions = {
        {"dbengine", "install:mysql"},        {"plan.name", "gold"}, {"plan.mode", "existing"},
        {"ip.alice.example", "203.0.113.99"}, {"pass", "set"},       {"passval", "pw"}};
    EXPECT_TRUE(runs.saveMigrationRun(r));
    return r;
  }
  std::string rootConn, stageSeen;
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
  EXPECT_EQ(o.CleanMode, "replace");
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
  r.Resolutions.clear();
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

}  // namespace
}  // namespace panel::migration
