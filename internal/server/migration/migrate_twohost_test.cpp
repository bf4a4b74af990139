// Migration runs between two hosts (twohost_testing.h) whose destination is stopped by force
// in the middle of a pull and started again on the same root.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "internal/config/config.h"
#include "internal/migration/client.h"
#include "internal/migration/conns.h"
#include "internal/migration/launch.h"
#include "internal/migration/runs.h"
#include "internal/model/account.h"
#include "internal/server/migration/twohost_testing.h"
#include "internal/server/server.h"
#include "internal/server/server_test_fixture.h"
#include "internal/state/state.h"
#include "internal/system/admin.h"

namespace panel::server {
namespace {

// The destination's application object on root, bob hosted there.
std::unique_ptr<Server> destinationOn(const std::string& root) {
  auto cfg = config::Load(root);
  EXPECT_TRUE(cfg);
  cfg->Setup.Complete = true;
  cfg->Panel.IPs = {"192.0.2.10"};
  auto built = New(std::move(*cfg), {.SocketFixer = PANEL_BINARY});
  EXPECT_TRUE(built) << (built ? "" : built.error().message());
  return built ? std::move(*built) : nullptr;
}

// The inode of every file the journal lists, by its path in bob's home.
std::map<std::string, ino_t> journalledInodes(const std::string& journal) {
  std::map<std::string, ino_t> out;
  std::istringstream lines(system::testing::ReadText(journal));
  for (std::string line; std::getline(lines, line);) {
    size_t sp = line.find(' '), sp2 = line.find(' ', sp + 1);
    if (sp == std::string::npos || sp2 == std::string::npos) continue;
    std::string rel = line.substr(sp2 + 1);
    struct stat st {};
    if (::lstat(("/home/bob/" + rel).c_str(), &st) == 0) out[rel] = st.st_ino;
  }
  return out;
}

TEST(MigrationTwoHosts, ADestinationKilledMidTransferResumesWithTheUnjournalledFiles) {
  servertest::InUserSandbox(
      45000,
      [] {
        constexpr int kFiles = 3000;
        // The killed destination's staged directory stays behind (the scratch sweep's to
        // remove): in a scratch area of this test's own.
        servertest::TempDir scratch;
        ::setenv("TMPDIR", scratch.path.c_str(), 1);
        servertest::SourceHost src(
            [](servertest::Panel& p) { return servertest::hostAlice(p, kFiles); });
        ASSERT_TRUE(system::CreateUser("bob", "/bin/bash", "/home/bob"));
        auto ids = system::Lookup("bob");
        servertest::TempDir root;
        std::string url = src.URL(), key = src.text("alicekey");
        std::string pin = *migration::probeFingerprint(url);

        // The first destination: it starts the pull, says which run, and is killed.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t dest = ::fork();
        if (dest == 0) {
          ::close(fds[0]);
          auto srv = destinationOn(root.path.string());
          model::Account bob;
          bob.Username = "bob";
          bob.Plan = "Default";
          bob.Home = "/home/bob";
          bob.UID = ids->UID;
          bob.GID = ids->GID;
          std::string line = "\n";
          if (srv && state::Save(*srv->store, "accounts", "bob", bob)) {
            model::PanelConn c;
            c.Owner = "bob";
            c.Label = "old box";
            c.URL = url;
            c.Token = key;
            c.Fingerprint = pin;
            auto conn = srv->panelConns->savePanelConn(c);
            auto launched = conn
                                ? migration::launchMigration(
                                      *srv->migrationRuns, {.owner = "bob",
                                                            .ownerFilter = "bob",
                                                            .connID = conn->ID,
                                                            .connLabel = "old box",
                                                            .sourceAccount = "alice",
                                                            .localAccount = "bob",
                                                            .method = "files",
                                                            .resolutions = {{"existing", "merge"}}})
                                : base::Result<migration::Launched>(base::Err("no connection"));
            if (launched) line = launched->run.ID + "\n";
          }
          (void)!::write(fds[1], line.data(), line.size());
          for (;;) ::pause();
        }
        ::close(fds[1]);
        char buf[64] = {};
        ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
        ::close(fds[0]);
        std::string id(buf, n > 0 ? static_cast<size_t>(n) : 0);
        if (!id.empty() && id.back() == '\n') id.pop_back();
        ASSERT_FALSE(id.empty()) << "the first destination did not start the pull";
        std::string journal = root.path.string() + "/var/migrations/" + id + ".log";
        // Killed once a tenth of the files are journalled; polled, as the pace of the transfer
        // is the machine's.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (journalledInodes(journal).size() < kFiles / 10 &&
               std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::kill(dest, SIGKILL);
        ::waitpid(dest, nullptr, 0);
        std::map<std::string, ino_t> before = journalledInodes(journal);
        ASSERT_GE(before.size(), size_t{kFiles / 10});
        ASSERT_LT(before.size(), size_t{kFiles}) << "the pull ended before the kill";

        // The destination again, on the same root: the run is interrupted and continues.
        auto srv = destinationOn(root.path.string());
        ASSERT_TRUE(srv);
        auto run = srv->migrationRuns->getMigrationRun("bob", id);
        ASSERT_TRUE(run);
        EXPECT_EQ(migration::migRunRow(*srv->migrationRuns, *run).Status, "interrupted");
        auto job =
            migration::migRunAgain(*srv->migrationRuns, "bob", id, migration::RunAction::resume);
        ASSERT_TRUE(job && !job->empty());
        (void)srv->jobs->Wait(*job);
        std::string log = srv->jobs->Log(*job).value_or("");
        EXPECT_TRUE(log.find(" in place, 0 failed") != std::string::npos) << log;
        for (int i = 0; i < kFiles; i += 97) {
          std::string rel = "www/alice.example/f/" + std::to_string(i);
          std::string name = std::to_string(i);
          EXPECT_EQ(system::testing::ReadText("/home/bob/" + rel),
                    name + std::string(4096 - name.size(), 'x'))
              << rel;
        }
        // What the first destination had journalled stayed as it was: not fetched again.
        size_t refetched = 0;
        for (const auto& [rel, ino] : before) {
          struct stat st {};
          if (::lstat(("/home/bob/" + rel).c_str(), &st) != 0 || st.st_ino != ino) ++refetched;
        }
        EXPECT_EQ(refetched, 0u) << "of " << before.size() << " journalled files";
      },
      /*net=*/true);
}

}  // namespace
}  // namespace panel::server
