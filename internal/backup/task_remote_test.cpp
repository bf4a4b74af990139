// A backup task whose destination is a real SFTP server on another host (OpenSSH's sshd in a
// network namespace of its own): its runs reach the server, keep one archive of each account
// there, and end as "ok" in the run history.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/backup/runs.h"
#include "internal/backup/task.h"
#include "internal/backupdest/remote_host_testing.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::backup {
namespace {

namespace fs = std::filesystem;
using backupdest::testing::have;
using backupdest::testing::kRemote;
using backupdest::testing::RemoteHost;
using system::testing::ReadText;
using system::testing::WriteFile;

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BackupTaskRemote, SFTPTaskRunsToARealServer) {
  for (const char* tool : {"/usr/sbin/sshd", "sshpass"}) {
    if (!have(tool)) GTEST_SKIP() << "no " << tool;
  }
  system::testing::InSandbox(
      [] {
        RemoteHost remote;
        remote.sshd();
        fs::create_directories("/opt/panel/etc");
        auto store = *state::Store::Open("/opt/panel");
        std::atomic<int64_t> clock{1717200000};
        BackupTasks tasks{{.store = store.get(),
                           .root = "/opt/panel",
                           .accounts =
                               [] {
                                 return std::vector<std::string>{"alice", "bob"};
                               },
                           .backupAccount = [](const std::string& user, const std::string& path,
                                               base::Writer&) -> base::Result<void> {
                             WriteFile(path, "archive of " + user);
                             return {};
                           },
                           .now = [&clock] { return base::Time::FromUnix(clock += 60); }}};
        model::BackupTask t;
        t.Name = "Offsite";
        t.Kind = "accounts";
        t.AllAccounts = true;
        t.Dest.Type = "sftp";
        t.Dest.Host = kRemote;
        t.Dest.Port = 2222;
        t.Dest.User = "remote";
        t.Dest.Password = "secret";
        t.Dest.Path = "/srv/home/backups/task";
        t.Retention = 1;
        t.Enabled = true;
        t.Schedule.Freq = "daily";
        ASSERT_TRUE(tasks.saveBackupTask(t));
        std::string id = tasks.backupTasks().front().ID;
        // The password is stored sealed.
        std::string text = *store->LoadText(kTasksKind, id);
        EXPECT_EQ(text.find("password = \"secret\""), std::string::npos) << text;
        EXPECT_NE(text.find("password = \"enc1:"), std::string::npos) << text;

        base::StringWriter log;
        ASSERT_TRUE(tasks.runBackupTask(id, log, "j1")) << log.str();
        ASSERT_TRUE(tasks.runBackupTask(id, log, "j2")) << log.str();
        std::vector<std::string> names = namesIn("/srv/home/backups/task");
        ASSERT_EQ(names.size(), 2u) << log.str();
        EXPECT_TRUE(names[0].starts_with("alice-")) << names[0];
        EXPECT_TRUE(names[1].starts_with("bob-")) << names[1];
        EXPECT_EQ(ReadText("/srv/home/backups/task/" + names[1]), "archive of bob");
        EXPECT_NE(log.str().find("==> retention: removed old bob-"), std::string::npos)
            << log.str();

        auto runs = tasks.runs().newest(0, SIZE_MAX);
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[0].Status, "ok") << runs[0].Error;
        EXPECT_EQ(runs[0].JobID, "j2");
        EXPECT_EQ(tasks.loadTask(id)->LastStatus, "ok");

        // A wrong password ends the run in error, recorded with the server's refusal.
        model::BackupTask stored = *tasks.loadTask(id);
        stored.Dest.Password = "wrong";
        ASSERT_TRUE(tasks.saveBackupTask(stored));
        EXPECT_FALSE(tasks.runBackupTask(id, log, "j3"));
        runs = tasks.runs().newest(0, SIZE_MAX);
        ASSERT_EQ(runs.size(), 3u);
        EXPECT_EQ(runs[0].Status, "error");
        EXPECT_EQ(runs[0].Error.find("wrong"), std::string::npos) << runs[0].Error;
        EXPECT_EQ(tasks.loadTask(id)->LastStatus, "error");
      },
      /*net=*/true);
}

}  // namespace
}  // namespace panel::backup
