// Migration runs between two hosts (twohost_testing.h) that end in each phase, failed or with a
// warning: none leaves a staged directory or a downloaded archive behind, and the new password
// they were given is in no file, log or page of the destination.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/migration/launch.h"
#include "internal/restore/restore_testing.h"
#include "internal/server/access/apikey.h"
#include "internal/server/migration/source_panel_testing.h"
#include "internal/server/migration/twohost_runs_testing.h"
#include "internal/server/migration/twohost_testing.h"

namespace panel::server {
namespace {

namespace fs = std::filesystem;
using servertest::has;
using servertest::Reply;

constexpr const char* kNewPassword = "Quietly-Sealed-9431";

// The files under dir whose bytes hold text.
std::vector<std::string> filesHolding(const std::string& dir, const std::string& text) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it =
           fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec || !it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.find(text) != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

// A small disk mounted over dir while it lives: a download there would leave less free space
// than the engine keeps.
struct smallDisk {
  std::string dir;
  explicit smallDisk(std::string d) : dir(std::move(d)) {
    if (dir.empty()) return;
    fs::create_directories(dir);
    EXPECT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m"), 0) << dir;
  }
  ~smallDisk() {
    if (!dir.empty()) ::umount2(dir.c_str(), MNT_DETACH);
  }
};

TEST(MigrationPhasesTwoHosts, EveryEndingLeavesNoScratchAndThePasswordNowhere) {
  servertest::InUserSandbox(
      45000,
      [] {
        servertest::TempDir scratchDir;
        std::string scratch = scratchDir.path.string();
        servertest::SourceHost src([](servertest::Panel& p) {
          auto texts = servertest::hostAlice(p);
          auto ro = p.srv->apiKeys->createAPIKey("root", "look only", "ro", {});
          EXPECT_TRUE(ro);
          texts["rokey"] = ro ? ro->Token : "";
          return texts;
        });
        servertest::Panel dest;
        servertest::MigrateAdmin admin(dest);
        std::string rw = admin.save(src.URL(), src.text("rootkey"));
        std::string ro = admin.save(src.URL(), src.text("rokey"));
        std::string uploads = dest.srv->cfg.Path("var/restore-uploads");
        // From here a scratch area of the test's own, which nothing else stages into (the
        // panels' own directories made above lie outside it).
        ::setenv("TMPDIR", scratch.c_str(), 1);

        struct Case {
          const char* name;
          const std::string& conn;
          const char* method;
          const char* local;
          std::vector<std::string> extra;
          std::string smallDiskAt;
          const char* status;
          const char* phase;  // where the run ended
          std::vector<std::string> want;
        } cases[] = {
            {"an install the run cannot do",
             rw,
             "archive",
             "alice-a",
             {"res.php.7.4=install:7.4"},
             "",
             "failed",
             "install",
             {"!! migration failed: install (php:7.4): install PHP 7.4 under Web Stack → PHP, "
              "then re-run the migration"}},
            {"the archive's download onto a full disk",
             rw,
             "archive",
             "alice-b",
             {},
             uploads,
             "failed",
             "download",
             {"!! migration failed: download failed: ", "not enough free space"}},
            {"the state bundle's download onto a full disk",
             rw,
             "files",
             "alice-c",
             {},
             scratch,
             "failed",
             "state",
             {"!! migration failed: state bundle: ", "not enough free space"}},
            {"a file-by-file run to its end",
             rw,
             "files",
             "alice-d",
             {},
             "",
             "done",
             "components",
             {" in place, 0 failed", "set a new login password", "migration complete"}},
            {"a suspension the source refuses after a verified archive",
             ro,
             "archive",
             "alice-e",
             {"verify=1", "suspend=1"},
             "",
             "done",
             "suspend",
             {"set a new login password", "verify: repaired 0 file(s)",
              "source account \"alice\" is STILL LIVE on the old server — suspend failed: ",
              "migration complete"}},
        };
        std::vector<std::string> logs, cards;
        for (const Case& c : cases) {
          SCOPED_TRACE(c.name);
          smallDisk disk(c.smallDiskAt);
          std::vector<std::string> fields = {std::string("method=") + c.method, "res.pass=set",
                                             std::string("res.passval=") + kNewPassword};
          fields.insert(fields.end(), c.extra.begin(), c.extra.end());
          auto started = admin.start(c.conn, "alice", c.local, fields);
          std::string log = admin.finish(started.job);
          for (const std::string& w : c.want)
            EXPECT_NE(log.find(w), std::string::npos) << w << "\n" << log;
          auto run = dest.srv->migrationRuns->getMigrationRun("", started.run);
          ASSERT_TRUE(run) << started.url;
          EXPECT_EQ(run->Status, c.status) << log;
          EXPECT_EQ(run->Phase, c.phase);
          EXPECT_EQ(run->Resolutions.count("passval"), 1u) << "the run keeps the password sealed";
          EXPECT_TRUE(restore::testing::entriesWithPrefix(scratch, "migstage-").empty());
          EXPECT_TRUE(restore::testing::entriesWithPrefix(uploads, "").empty());
          logs.push_back(log);
          cards.push_back(admin.Get(started.url).body);
        }
        cards.push_back(admin.Get("/app/migrate").body);

        for (const std::string& log : logs) EXPECT_EQ(log.find(kNewPassword), std::string::npos);
        for (const std::string& page : cards) EXPECT_EQ(page.find(kNewPassword), std::string::npos);
        for (const std::string& dir :
             {dest.dir.path.string(), dest.tmp.path.string(), scratch, std::string("/var/log")})
          EXPECT_TRUE(filesHolding(dir, kNewPassword).empty())
              << dir << ": " << filesHolding(dir, kNewPassword).front();
        EXPECT_FALSE(filesHolding(dest.dir.path.string(), "enc1:").empty())
            << "the run records hold the password sealed";
      },
      /*net=*/true);
}

// A source whose listing of the home fails ends a file-by-file run in its home transfer: the
// run fails naming the listing, and its stage goes with it.
// A source panel in this process with alice and her page, its API open, and root's key.
struct aliceSource {
  servertest::Panel panel;
  std::string key;
  aliceSource() {
    servertest::OpenMigrationAPI(panel);
    model::Account alice = servertest::AddSourceAccount(panel, "alice");
    system::testing::WriteFile(alice.Home + "/www/index.html", "alice's page\n");
    auto made = panel.srv->apiKeys->createAPIKey("root", "move", "rw", {});
    EXPECT_TRUE(made);
    if (made) key = made->Token;
  }
};

TEST(MigrationPhasesTwoHosts, AFailedHomeListingEndsTheRunWithoutItsStage) {
  servertest::InUserSandbox(
      45000,
      [] {
        servertest::TempDir scratchDir;
        std::string scratch = scratchDir.path.string();
        aliceSource source;
        // The source as another server, answering everything but the listing.
        httpd::Handler served = source.panel.srv->Handler();
        servertest::ForeignListener foreign([served](httpd::ResponseWriter& w, httpd::Request& r) {
          if (r.URL.Path != "/api/v1/migration/files") return served(w, r);
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(500);
          (void)w.Write(R"({"error":"the home cannot be read"})");
        });
        servertest::Panel dest;
        servertest::MigrateAdmin admin(dest);
        std::string conn = admin.save(foreign.URL(), source.key);
        ::setenv("TMPDIR", scratch.c_str(), 1);

        auto started = admin.start(conn, "alice", "alice2", {"method=files"});
        std::string log = admin.finish(started.job);
        EXPECT_NE(log.find("!! migration failed: file manifest: remote panel: the home cannot be "
                           "read"),
                  std::string::npos)
            << log;
        auto run = dest.srv->migrationRuns->getMigrationRun("", started.run);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->Status, "failed");
        EXPECT_EQ(run->Phase, "files");
        EXPECT_TRUE(restore::testing::entriesWithPrefix(scratch, "migstage-").empty());
      },
      /*net=*/true);
}

// After the source's certificate changes (the source host set up anew), a run over the
// connection pinned to the old one fails before anything is asked of the source.
TEST(MigrationPhasesTwoHosts, ASourceWhoseCertificateChangedIsRefused) {
  servertest::InUserSandbox(
      45000,
      [] {
        std::optional<servertest::SourceHost> before;
        before.emplace([](servertest::Panel& p) { return servertest::hostAlice(p); });
        servertest::Panel dest;
        servertest::MigrateAdmin admin(dest);
        std::string url = before->URL(), pin = *migration::probeFingerprint(url);
        std::string conn = admin.save(url, before->text("rootkey"));
        before.reset();
        // The old pair goes with the source's namespace, which the kernel frees in its own time.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::system("ip link show mig0 >/dev/null 2>&1") == 0 &&
               std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));

        servertest::SourceHost after([](servertest::Panel& p) { return servertest::hostAlice(p); });
        ASSERT_NE(*migration::probeFingerprint(url), pin) << "the new source has a new certificate";
        auto started = admin.start(conn, "alice", "alice", {"method=archive"});
        std::string log = admin.finish(started.job);
        size_t failed = log.find("!! migration failed: ");
        ASSERT_NE(failed, std::string::npos) << log;
        EXPECT_NE(log.find("remote certificate fingerprint changed", failed), std::string::npos)
            << log;
        EXPECT_EQ(log.find("downloading archive"), std::string::npos) << log;
        EXPECT_TRUE(has(admin.Get(started.url), ">failed<"));
        EXPECT_FALSE(state::Load<model::Account>(*dest.srv->store, "accounts", "alice"));
      },
      /*net=*/true);
}

// A run onto an account that is here already asks before it touches it: without an answer the
// run restores nothing and the local account keeps its files; with merge it is restored into,
// its own files kept beside the source's.
TEST(MigrationPhasesTwoHosts, ARunOntoAnAccountHereAsksBeforeItTouchesIt) {
  servertest::InUserSandbox(
      45000,
      [] {
        servertest::SourceHost src([](servertest::Panel& p) { return servertest::hostAlice(p); });
        servertest::Panel dest;
        servertest::MigrateAdmin admin(dest);
        model::Account bob = servertest::AddSourceAccount(dest, "bob");
        system::testing::WriteFile(bob.Home + "/keep.txt", "bob's own\n");
        std::string conn = admin.save(src.URL(), src.text("rootkey"));
        std::string page = bob.Home + "/www/alice.example/index.html";
        for (const char* method : {"method=archive", "method=files"}) {
          SCOPED_TRACE(method);
          auto held = admin.start(conn, "alice", "bob", {method});
          std::string log = admin.finish(held.job);
          EXPECT_NE(log.find("!! migration failed: account bob already exists here — nothing was "
                             "restored; choose another name, merge or skip"),
                    std::string::npos)
              << log;
          EXPECT_EQ(log.find("restoring"), std::string::npos) << log;
          EXPECT_EQ(system::testing::ReadText(bob.Home + "/keep.txt"), "bob's own\n");
          EXPECT_FALSE(fs::exists(page));
        }
        auto merged = admin.start(conn, "alice", "bob", {"method=archive", "res.existing=merge"});
        std::string log = admin.finish(merged.job);
        EXPECT_NE(log.find("migration complete"), std::string::npos) << log;
        EXPECT_EQ(system::testing::ReadText(bob.Home + "/keep.txt"), "bob's own\n");
        EXPECT_EQ(system::testing::ReadText(page), "alice's page\n");
      },
      /*net=*/true);
}

// A run that failed before its restore made the account, continued after an administrator made
// a customer of that name here, restores nothing over that customer.
TEST(MigrationPhasesTwoHosts, AContinueAfterACustomerOfTheNameWasMadeLeavesHimAlone) {
  servertest::InUserSandbox(
      45000,
      [] {
        aliceSource source;
        // The first state bundle the source sends cannot be unpacked; later ones are its own.
        std::atomic<bool> spoiled{false};
        httpd::Handler served = source.panel.srv->Handler();
        servertest::ForeignListener foreign([&](httpd::ResponseWriter& w, httpd::Request& r) {
          if (r.URL.Path != "/api/v1/migration/state" || spoiled.exchange(true))
            return served(w, r);
          w.Header().Set("Content-Type", "application/gzip");
          w.WriteHeader(200);
          (void)w.Write("not a bundle");
        });
        servertest::Panel dest;
        servertest::MigrateAdmin admin(dest);
        std::string conn = admin.save(foreign.URL(), source.key);
        auto started = admin.start(conn, "alice", "zed", {"method=files"});
        std::string log = admin.finish(started.job);
        EXPECT_NE(log.find("!! migration failed: unpack state bundle"), std::string::npos) << log;
        auto failed = dest.srv->migrationRuns->getMigrationRun("", started.run);
        ASSERT_TRUE(failed);
        EXPECT_FALSE(failed->MadeLocal);

        model::Account zed = servertest::AddSourceAccount(dest, "zed");
        system::testing::WriteFile(zed.Home + "/www/index.html", "zed's own page\n");
        std::string again = admin.again("run-continue", started.run);
        EXPECT_NE(again.find("!! migration failed: account zed already exists here — nothing was "
                             "restored; choose another name, merge or skip"),
                  std::string::npos)
            << again;
        EXPECT_EQ(again.find("restoring over it"), std::string::npos) << again;
        EXPECT_EQ(system::testing::ReadText(zed.Home + "/www/index.html"), "zed's own page\n");
        EXPECT_FALSE(fs::exists(zed.Home + "/www/index.html.sync-tmp"));
        auto acct = state::Load<model::Account>(*dest.srv->store, "accounts", "zed");
        ASSERT_TRUE(acct);
        EXPECT_EQ(acct->UID, zed.UID);
      },
      /*net=*/true);
}

// A running per-file run is offered a stop on its card and on its job's page; the stop ends it
// "failed" with the stop as its error, and it stays resumable.
TEST(MigrationPhasesTwoHosts, ARunningRunIsStoppedFromItsPages) {
  servertest::InUserSandbox(
      45000,
      [] {
        aliceSource source;
        // The batch of home files is held until the test has stopped the run, then refused.
        std::promise<void> asked, stopped;
        std::shared_future<void> release = stopped.get_future().share();
        std::atomic<bool> once{false};
        httpd::Handler served = source.panel.srv->Handler();
        servertest::ForeignListener foreign([&](httpd::ResponseWriter& w, httpd::Request& r) {
          if (r.URL.Path != "/api/v1/migration/files/tar") return served(w, r);
          if (!once.exchange(true)) asked.set_value();
          release.wait();
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(500);
          (void)w.Write(R"({"error":"held"})");
        });
        servertest::Panel dest;
        servertest::MigrateAdmin admin(dest);
        std::string conn = admin.save(foreign.URL(), source.key);
        auto started = admin.start(conn, "alice", "alice2", {"method=files"});
        // A run that never gets that far fails here with its log, instead of waiting on.
        ASSERT_EQ(asked.get_future().wait_for(std::chrono::minutes(2)), std::future_status::ready)
            << admin.finish(started.job);

        Reply card = admin.Get(started.url);
        EXPECT_TRUE(has(card, "name=\"action\" value=\"run-stop\"")) << card.body;
        Reply job = admin.Get("/app/jobs/" + started.job);
        EXPECT_TRUE(has(job, "name=\"id\" value=\"" + started.run + "\"")) << job.body;
        EXPECT_TRUE(has(job, "value=\"run-stop\"")) << job.body;
        Reply stop = admin.Post({"action=run-stop", "id=" + started.run});
        EXPECT_EQ(stop.status, 303);
        EXPECT_TRUE(stop.header.Get("Location").ends_with("&flash=run_stopping"))
            << stop.header.Get("Location");
        stopped.set_value();

        std::string log = admin.finish(started.job);
        EXPECT_NE(log.find("!! migration failed: stopped on request"), std::string::npos) << log;
        auto run = dest.srv->migrationRuns->getMigrationRun("", started.run);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->Status, "failed");
        EXPECT_TRUE(run->Resumable());
        Reply after = admin.Get(started.url);
        EXPECT_FALSE(has(after, "value=\"run-stop\"")) << "nothing runs to be stopped";
        EXPECT_FALSE(has(admin.Get("/app/jobs/" + started.job), "value=\"run-stop\""));
      },
      /*net=*/true);
}

// A per-file copy onto a disk without the room for the listed files does not start: the run
// fails naming the space, and nothing of the home is written.
TEST(MigrationPhasesTwoHosts, APerFileCopyWithoutTheSpaceDoesNotStart) {
  servertest::InUserSandbox(
      45000,
      [] {
        servertest::SourceHost src(
            [](servertest::Panel& p) { return servertest::hostAlice(p, 2000); });
        servertest::Panel dest;
        servertest::MigrateAdmin admin(dest);
        // The local account's home to be: the source's own is the same path on this machine.
        smallDisk disk("/home/alice2");
        std::string conn = admin.save(src.URL(), src.text("rootkey"));
        auto started = admin.start(conn, "alice", "alice2", {"method=files"});
        std::string log = admin.finish(started.job);
        EXPECT_NE(log.find("!! migration failed: not enough free space: the home copy needs"),
                  std::string::npos)
            << log;
        EXPECT_FALSE(fs::exists("/home/alice2/www/alice.example/f"));
        auto run = dest.srv->migrationRuns->getMigrationRun("", started.run);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->Status, "failed");
        EXPECT_TRUE(run->Resumable());
      },
      /*net=*/true);
}

}  // namespace
}  // namespace panel::server
