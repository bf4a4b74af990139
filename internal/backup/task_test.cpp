#include "internal/backup/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/backup/runs.h"
#include "internal/backup/schedule.h"
#include "internal/backupdest/mount_testing.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::backup {
namespace {

namespace fs = std::filesystem;
using system::testing::ReadText;
using system::testing::WriteFile;

// A destination of type with a connection id (type "saved") or a path.
model::BackupDest Dest(std::string type, std::string conn, std::string path = "") {
  model::BackupDest d;
  d.Type = std::move(type);
  d.ConnID = std::move(conn);
  d.Path = std::move(path);
  return d;
}

// A task store over a temporary root whose clock moves one second on each reading, so every
// archive of a run gets a stamp of its own.
struct Tasks {
  base::TempDir root{"backup-task"};
  base::TempDir dest{"backup-task"};
  base::TempDir scratch{"backup-task"};
  std::unique_ptr<state::Store> store = *state::Store::Open(root.path());
  std::atomic<int64_t> clock{1717200000};  // 2024-06-01 00:00:00 UTC
  std::vector<std::string> accounts{"alice", "bob", "bob-x", "carol"};
  std::string failFor;
  std::function<void()> duringArchive;
  BackupTasks tasks{{.store = store.get(),
                     .root = root.path(),
                     .accounts = [this] { return accounts; },
                     .backupAccount = [this](const std::string& user, const std::string& path,
                                             base::Writer&) -> base::Result<void> {
                       if (duringArchive) duringArchive();
                       if (user == failFor) return base::Err("boom");
                       WriteFile(path, "archive of " + user);
                       return {};
                     },
                     .now = [this] { return base::Time::FromUnix(clock++); }}};

  Tasks() {
    if (const char* old = std::getenv("TMPDIR")) oldTmp = old;
    ::setenv("TMPDIR", scratch.path().c_str(), 1);
  }
  ~Tasks() {
    if (oldTmp.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", oldTmp.c_str(), 1);
    }
  }
  std::string oldTmp;

  model::BackupTask task(std::vector<std::string> users, int64_t retention) {
    model::BackupTask t;
    t.Name = "Nightly";
    t.Kind = "accounts";
    t.Accounts = std::move(users);
    t.Dest.Type = "local";
    t.Dest.Path = dest.path();
    t.Retention = retention;
    t.Enabled = true;
    t.Schedule.Freq = "daily";
    t.Schedule.Hour = 2;
    return t;
  }
  std::string saved(model::BackupTask t) {
    EXPECT_TRUE(tasks.saveBackupTask(t));
    return tasks.backupTasks().front().ID;
  }
  std::vector<backupRun> runs() const { return tasks.runs().newest(0, SIZE_MAX); }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dest.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(BackupTask, RetentionKeepsTheNewestOfEachSeriesOnly) {
  Tasks t;
  std::string id = t.saved(t.task({"bob", "bob-x"}, 2));
  base::StringWriter log;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.tasks.runBackupTask(id, log, "j7"));
  std::vector<std::string> names = t.files();
  EXPECT_EQ(names, (std::vector<std::string>{
                       "bob-20240601-000007.tar.gz", "bob-20240601-000011.tar.gz",
                       "bob-x-20240601-000008.tar.gz", "bob-x-20240601-000012.tar.gz"}))
      << log.str();
  EXPECT_NE(log.str().find("==> retention: removed old bob-20240601-000003.tar.gz\n"),
            std::string::npos)
      << log.str();
  EXPECT_NE(log.str().find("==> retention: removed old bob-x-20240601-000004.tar.gz\n"),
            std::string::npos);
  EXPECT_NE(
      log.str().find("==> backup task \"Nightly\" → Local " + t.dest.path() + " · 2 account(s)"),
      std::string::npos);
  EXPECT_EQ(ReadText(t.dest.path() + "/" + names.front()), "archive of bob");
  // Scratch files never stay behind.
  EXPECT_TRUE(fs::is_empty(t.scratch.path()));

  model::BackupTask after = *t.tasks.loadTask(id);
  EXPECT_EQ(after.LastStatus, "ok");
  EXPECT_EQ(after.LastJobID, "j7");
  EXPECT_FALSE(after.NextRun.IsZero());
  auto runs = t.runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].Status, "ok");
  EXPECT_EQ(runs[0].JobID, "j7");
  EXPECT_EQ(runs[0].TaskName, "Nightly");
  EXPECT_LT(runs[0].Started, runs[0].Finished);

  // bob's retention neither counts nor touches bob-x's archives.
  std::string bobOnly = t.saved(t.task({"bob"}, 1));
  ASSERT_TRUE(t.tasks.runBackupTask(bobOnly, log));
  names = t.files();
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.starts_with("bob-x-"); }),
            2);
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.starts_with("bob-2024"); }),
            1);
}

TEST(BackupTask, EncryptedArchivesJoinTheirSeries) {
  Tasks t;
  model::BackupTask task = t.task({"bob"}, 2);
  task.Passphrase = "correct horse";
  std::string id = t.saved(task);
  EXPECT_EQ(ReadText(t.root.path() + "/state/backuptasks/" + id + ".toml").find("correct horse"),
            std::string::npos);
  base::StringWriter log;
  ASSERT_TRUE(t.tasks.runBackupTask(id, log));
  // A plain archive of the same user is of the same series and ordered by its stamp.
  WriteFile(t.dest.path() + "/bob-20200101-000000.tar.gz", "old");
  ASSERT_TRUE(t.tasks.runBackupTask(id, log)) << log.str();
  std::vector<std::string> names = t.files();
  ASSERT_EQ(names.size(), 2u);
  for (const std::string& n : names) EXPECT_TRUE(n.ends_with(".tar.gz.enc")) << n;
  EXPECT_EQ(ReadText(t.dest.path() + "/" + names[0]).substr(0, 8), "Salted__");
}

TEST(BackupTask, FailuresAreRecordedAndTheOthersGoOn) {
  Tasks t;
  t.failFor = "bob";
  std::string id = t.saved(t.task({"alice", "bob", "carol"}, 0));
  base::StringWriter log;
  auto r = t.tasks.runBackupTask(id, log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "1 of 3 account(s) failed: bob");
  EXPECT_NE(log.str().find("!! bob: boom"), std::string::npos);
  EXPECT_NE(log.str().find("==> task finished with errors: 1 of 3 account(s) failed: bob"),
            std::string::npos);
  EXPECT_EQ(t.files().size(), 2u);
  EXPECT_EQ(t.tasks.loadTask(id)->LastError, "1 of 3 account(s) failed: bob");

  // Listed accounts that are gone are skipped; none left fails the run and records it.
  std::string gone = t.saved(t.task({"dave"}, 0));
  r = t.tasks.runBackupTask(gone, log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "task \"Nightly\" has no accounts to back up");
  EXPECT_EQ(t.runs().front().Error, "no accounts to back up");
  EXPECT_EQ(t.tasks.loadTask(gone)->LastStatus, "error");

  // An unknown destination fails before anything is written.
  model::BackupTask bad = t.task({"alice"}, 0);
  bad.Dest.Type = "saved";
  EXPECT_EQ(t.tasks.saveBackupTask(bad).error().message(), "saved connection not found");
  // As stored before the save checked it.
  std::string badID = "0000000000bd";
  bad.ID = badID;
  ASSERT_TRUE(state::Save(*t.store, kTasksKind, badID, bad));
  r = t.tasks.runBackupTask(badID, log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "saved connection not found");
  EXPECT_EQ(t.tasks.runBackupTask("000000000000", log).error().message(), "no such backup task");
  EXPECT_EQ(t.runs().size(), 3u);

  // Server-wide kinds run as one archive and say so when they cannot.
  model::BackupTask sys = t.task({}, 0);
  sys.Kind = "system";
  r = t.tasks.runBackupTask(t.saved(sys), log);
  ASSERT_FALSE(r);
  EXPECT_NE(log.str().find("==> task failed: system archives are not available"),
            std::string::npos);
}

TEST(BackupTask, ADeletedTaskStaysDeletedAndEditsSurviveARun) {
  Tasks t;
  std::string id = t.saved(t.task({"alice"}, 0));
  t.duringArchive = [&] { ASSERT_TRUE(t.tasks.deleteTask(id)); };
  base::StringWriter log;
  ASSERT_TRUE(t.tasks.runBackupTask(id, log));
  EXPECT_FALSE(t.store->Exists(kTasksKind, id));
  EXPECT_EQ(t.runs().size(), 1u);

  id = t.saved(t.task({"alice"}, 0));
  t.duringArchive = [&] {
    model::BackupTask edit = *t.tasks.loadTask(id);
    edit.Name = "Renamed";
    edit.Dest.Password = "";
    ASSERT_TRUE(t.tasks.saveBackupTask(edit));
  };
  ASSERT_TRUE(t.tasks.runBackupTask(id, log));
  EXPECT_EQ(t.tasks.loadTask(id)->Name, "Renamed");
  EXPECT_EQ(t.tasks.loadTask(id)->LastStatus, "ok");

  // A never scheduled task still gets its outcome, with no next run.
  t.duringArchive = nullptr;
  model::BackupTask off = t.task({"alice"}, 0);
  off.Schedule.Freq = "off";
  std::string offID = t.saved(off);
  ASSERT_TRUE(t.tasks.runBackupTask(offID, log));
  EXPECT_TRUE(t.tasks.loadTask(offID)->NextRun.IsZero());
  EXPECT_FALSE(t.tasks.loadTask(offID)->LastRun.IsZero());
}

TEST(BackupTask, IdsAreMadeHere) {
  Tasks t;
  model::BackupTask forged = t.task({"alice"}, 0);
  forged.ID = "0123456789ab";
  EXPECT_EQ(t.tasks.saveBackupTask(forged).error().message(), "no such backup task");
  forged.ID = "../../config";
  EXPECT_FALSE(t.tasks.saveBackupTask(forged));
  EXPECT_TRUE(t.tasks.backupTasks().empty());
  // A snapshot task's id says its kind.
  model::BackupTask snap = t.task({}, 0);
  snap.Kind = "pg-snapshot";
  ASSERT_TRUE(t.tasks.saveBackupTask(snap));
  auto all = t.tasks.backupTasks();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].ID.starts_with("pgsnap-")) << all[0].ID;
  EXPECT_TRUE(validTaskID(all[0].ID));
  EXPECT_FALSE(all[0].Created.IsZero());
  EXPECT_TRUE(validTaskID("pgsnap-0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(validTaskID("0123456789AB"));
}

// bob's saved connections as an administrator's task meets them: one whose name has come to
// point at the loopback, one with a key file that is not bob's, an NFS export. A task through
// one of them runs with bob's rules, whoever made it; the save takes only connections of the
// task's own owner or of an administrator; a task an account's archive brings back is that
// account's.
TEST(BackupTask, AnAccountsConnectionKeepsTheAccountsRules) {
  Tasks t;
  backupdest::RemoteConns conns(*t.store, t.root.path());
  // bob is a hosting account whose uid is not root's; root is an administrator.
  conns.setAccountRules([](std::string_view owner) -> std::optional<backupdest::AccountRules> {
    if (owner != "bob") return std::nullopt;
    return backupdest::AccountRules{.uid = 4321, .ownAddrs = {"192.0.2.10"}};
  });
  backupdest::testing::BindMounter mounter(t.dest.path());
  mounter.failMount = true;
  BackupTasks tasks{{.store = t.store.get(),
                     .root = t.root.path(),
                     .conns = &conns,
                     .accounts =
                         [] {
                           return std::vector<std::string>{"bob", "bob-x"};
                         },
                     .backupAccount = [](const std::string& user, const std::string& path,
                                         base::Writer&) -> base::Result<void> {
                       WriteFile(path, "archive of " + user);
                       return {};
                     },
                     .mounter = &mounter,
                     .now = [&t] { return base::Time::FromUnix(t.clock++); }}};
  std::string rootKey = t.root.path() + "/root_key";
  WriteFile(rootKey, "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  auto conn = [&](const std::string& owner, model::BackupDest d) {
    model::RemoteConn c{
        .ID = "", .Owner = owner, .Label = "L", .Dest = std::move(d), .Created = {}};
    EXPECT_TRUE(conns.saveRemoteConn(c));
    return conns.listRemoteConns(owner).front().ID;
  };
  auto dest = [](std::string type, std::string host) {
    model::BackupDest d;
    d.Type = std::move(type);
    d.Host = std::move(host);
    d.User = "u";
    d.Password = "p";
    d.Export = "/srv/export";
    return d;
  };
  model::BackupDest keyed = dest("sftp", "192.0.2.50");
  keyed.Password.clear();
  keyed.KeyFile = rootKey;
  struct Case {
    std::string name;
    model::BackupDest dest;
    std::string want;  // in the run's error
  } cases[] = {
      {"SFTP rebound to the loopback", dest("sftp", "localhost"),
       "points at a private or internal address"},
      {"FTP rebound to the loopback", dest("ftp", "localhost"),
       "points at a private or internal address"},
      {"a key file that is not bob's", keyed, "must be a file of your own"},
      {"NFS mounted as bob's", dest("nfs", "192.0.2.51"), "access denied by server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mounter.calls.clear();
    std::string id = conn("bob", c.dest);
    // An administrator's task for bob-x through bob's connection, as stored before the save
    // checked whose connection it is.
    model::BackupTask task = t.task({"bob-x"}, 0);
    task.ID = backupdest::newRecordID();
    task.Dest = model::BackupDest{};
    task.Dest.Type = "saved";
    task.Dest.ConnID = id;
    ASSERT_TRUE(state::Save(*t.store, kTasksKind, task.ID, task));
    base::StringWriter log;
    auto r = tasks.runBackupTask(task.ID, log);
    ASSERT_FALSE(r);
    std::string said = r.error().message() + "\n" + log.str();
    EXPECT_NE(said.find(c.want), std::string::npos) << said;
    if (c.dest.Type == "nfs") {
      ASSERT_EQ(mounter.calls.size(), 1u);
      for (const char* opt : {"nosuid", "nodev", "noexec"}) {
        EXPECT_NE(mounter.calls[0].find(opt), std::string::npos) << mounter.calls[0];
      }
    }
    // Saved afresh, the same task is refused: bob's connection is not the administrators'.
    task.ID.clear();
    EXPECT_EQ(tasks.saveBackupTask(task).error().message(),
              "that connection is another account's: a task uses its own account's connections "
              "or an administrator's");
  }
  // An administrator's own connection stays the administrators' to use, unrestricted.
  std::string rootConn = conn("root", dest("sftp", "localhost"));
  model::BackupTask own = t.task({"bob"}, 0);
  own.Dest = model::BackupDest{};
  own.Dest.Type = "saved";
  own.Dest.ConnID = rootConn;
  EXPECT_TRUE(tasks.saveBackupTask(own));
  EXPECT_FALSE(tasks.scopeOf(own).restricted);

  // From bob's archive: bob's task, with bob's rules; a local directory, the administrator's
  // connection or rclone remotes never come back, nor a task over one stored here.
  std::string bobsConn = conn("bob", dest("sftp", "192.0.2.52"));
  struct Restored {
    std::string name;
    model::BackupDest dest;
    std::string want;  // the refusal, empty when restored
  } restored[] = {
      {"bob's connection", Dest("saved", bobsConn), ""},
      {"SFTP with a public host", dest("sftp", "192.0.2.53"), ""},
      {"a local directory", Dest("local", "", "/etc/cron.d"),
       "this destination type is for administrators only"},
      {"the home directory default", Dest("", "", "/root"),
       "this destination type is for administrators only"},
      {"an rclone remote", Dest("rclone", "", "admin:x"),
       "this destination type is for administrators only"},
      {"the administrator's connection", Dest("saved", rootConn),
       "that connection is another account's: a task uses its own account's connections or an "
       "administrator's"},
  };
  for (const Restored& c : restored) {
    SCOPED_TRACE(c.name);
    model::BackupTask a = t.task({"alice"}, 0);
    a.ID = backupdest::newRecordID();
    a.AllAccounts = true;
    a.Passphrase = "kept?";
    a.Dest = c.dest;
    auto r = tasks.restoreAccountTask(a, "bob");
    if (!c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_FALSE(t.store->Exists(kTasksKind, a.ID));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    model::BackupTask back = *tasks.loadTask(a.ID);
    EXPECT_EQ(back.Owner, "bob");
    EXPECT_EQ(back.Accounts, std::vector<std::string>{"bob"});
    EXPECT_FALSE(back.AllAccounts);
    EXPECT_EQ(back.Passphrase, "");
    EXPECT_EQ(back.Dest.Password, "");
    EXPECT_TRUE(tasks.scopeOf(back).restricted);
    EXPECT_EQ(tasks.scopeOf(back).ownerUID, 4321u);
    // Edited by an administrator, it stays bob's.
    back.Name = "Renamed";
    ASSERT_TRUE(tasks.saveBackupTask(back));
    EXPECT_EQ(tasks.loadTask(a.ID)->Owner, "bob");
    EXPECT_EQ(tasks.restoreAccountTask(a, "bob").error().message(),
              "a backup task of that id exists here");
  }
}

TEST(ParseBackupDest, ReadsTheFormFields) {
  std::map<std::string, std::string, std::less<>> form = {
      {"dest_type", " sftp"},   {"dest_host", " h "},      {"dest_port", " 2222 "},
      {"dest_password", " p "}, {"dest_secret_key", " s"}, {"dest_conn", " c "}};
  auto field = [&](std::string_view k) {
    auto it = form.find(k);
    return it == form.end() ? std::string() : it->second;
  };
  model::BackupDest d = parseBackupDest(field);
  EXPECT_EQ(d.Type, " sftp");
  EXPECT_EQ(d.Host, "h");
  EXPECT_EQ(d.Port, 2222);
  EXPECT_EQ(d.Password, " p ");
  EXPECT_EQ(d.SecretKey, " s");
  EXPECT_EQ(d.ConnID, "c");
  form["dest_port"] = "22x";
  EXPECT_EQ(parseBackupDest(field).Port, 0);
}

TEST(BackupScheduler, StartsDueEnabledTasksOnce) {
  Tasks t;
  std::vector<std::string> started;
  BackupScheduler sched(
      t.tasks, [&](const std::string& title, const std::string&) { started.push_back(title); });
  model::BackupTask due = t.task({"alice"}, 0);
  due.Name = "Due";
  std::string dueID = t.saved(due);
  model::BackupTask disabled = t.task({"alice"}, 0);
  disabled.Name = "Disabled";
  disabled.Enabled = false;
  std::string disabledID = t.saved(disabled);
  model::BackupTask unscheduled = t.task({"alice"}, 0);
  unscheduled.Name = "Never";
  std::string neverID = t.saved(unscheduled);
  // A missed start (the panel was down) and an old next run of a disabled task.
  for (const std::string& id : {dueID, disabledID}) {
    auto rec = *state::Load<model::BackupTask>(*t.store, kTasksKind, id);
    rec.NextRun = base::Time::FromUnix(1000);
    ASSERT_TRUE(state::Save(*t.store, kTasksKind, id, rec));
  }
  auto never = *state::Load<model::BackupTask>(*t.store, kTasksKind, neverID);
  never.NextRun = base::Time();
  ASSERT_TRUE(state::Save(*t.store, kTasksKind, neverID, never));

  base::Time now = base::Time::FromUnix(1717200000);
  sched.catchUp(now);
  EXPECT_FALSE(state::Load<model::BackupTask>(*t.store, kTasksKind, neverID)->NextRun.IsZero());
  EXPECT_EQ(sched.tick(now), 1);
  EXPECT_EQ(started, (std::vector<std::string>{"Scheduled backup: Due"}));
  EXPECT_GT(state::Load<model::BackupTask>(*t.store, kTasksKind, dueID)->NextRun, now);
  // Moved on before the job ran: the next ticks start nothing.
  EXPECT_EQ(sched.tick(now.Add(std::chrono::minutes(1))), 0);
}

}  // namespace
}  // namespace panel::backup
