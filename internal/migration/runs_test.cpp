/*
 * Runs the migration store against a temporary root, a real state store and a real job manager;
 * only the transfer is replaced by each test. The first two tests cover the records with their
 * sealed password and the journal file. The last two start jobs, wait for them to end and then
 * load the run again, since a job works on its own copy and its results reach the test through the
 * store.
 */
#include "internal/migration/runs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/temp_dir_testing.h"

namespace panel::migration {
namespace {

// A panel root with its state store, a job manager and a transfer the test chooses.
struct runsRoot {
  base::TempDir dir{"migration-runs"};
  std::unique_ptr<state::Store> store = *state::Store::Open(dir.path());
  job::Manager jobs{int64_t{0}};
  // The lambda given to runs below looks this member up at each call, so a test can set it after
  // construction and change it between two starts.
  std::function<base::Result<void>(model::MigrationRun&, job::Job&)> transfer;
  // Declared last because it holds references to the store and the job manager; members are
  // destroyed in reverse order, so it goes before they do.
  MigrationRuns runs{
      {.store = *store,
       .root = dir.path(),
       .sessionSecret = std::string(32, 'k'),
       .jobs = jobs,
       .runMigration = [this](model::MigrationRun& r, job::Job& log) { return transfer(r, log); }}};

  // Waits until the job has ended; false when it did not within 30 s.
  bool waitDone(const std::string& id) {
    // The steady clock is not moved by changes of the system time, so the limit holds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto j = jobs.Get(id);
      if (j && j->Done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

model::MigrationRun newRun(std::string owner) {
  model::MigrationRun r;
  r.Owner = std::move(owner);
  r.SourceAccount = "alice";
  r.LocalAccount = "alice";
  r.Method = "files";
  return r;
}

TEST(MigrationRunStore, KeepsOwnersApartAndThePasswordSealed) {
  runsRoot f;
  model::MigrationRun a = newRun("alice");
  a.Resolutions = {{"passval", "N3w-pass word"}, {"plan.name", "gold"}};
  ASSERT_TRUE(f.runs.saveMigrationRun(a));
  // Six random bytes written as hex give twelve characters.
  ASSERT_EQ(a.ID.size(), 12u);
  EXPECT_TRUE(a.Resolutions["passval"].starts_with("enc1:"));
  // Reads the raw text of the record. The password must not be in it, while "plan.name" must be,
  // which shows that the search ran over the real record and that only the password is sealed.
  std::string onDisk = *f.store->LoadText("migrations", a.ID);
  EXPECT_EQ(onDisk.find("N3w-pass word"), std::string::npos);
  EXPECT_NE(onDisk.find("plan.name"), std::string::npos);
  EXPECT_EQ(*f.runs.openPassval(*f.runs.getMigrationRun("", a.ID)), "N3w-pass word");
  // Saved again, it stays sealed once.
  ASSERT_TRUE(f.runs.saveMigrationRun(a));
  // Had the second save sealed the value again, opening it once would give the sealed text and not
  // the password.
  EXPECT_EQ(*f.runs.openPassval(a), "N3w-pass word");

  model::MigrationRun b = newRun("bob");
  b.Created = base::Time::Now();
  ASSERT_TRUE(f.runs.saveMigrationRun(b));
  // The run exists, but bob is not its owner, so he can neither load it nor, in the next step,
  // delete it.
  EXPECT_FALSE(f.runs.getMigrationRun("bob", a.ID));
  f.runs.deleteMigrationRun("bob", a.ID);
  EXPECT_TRUE(f.runs.getMigrationRun("alice", a.ID));
  EXPECT_EQ(f.runs.listMigrationRuns("alice").size(), 1u);
  EXPECT_EQ(f.runs.listMigrationRuns("").size(), 2u);
  // The empty owner may see every run, so it is the slash in the id that makes this fail.
  EXPECT_FALSE(f.runs.getMigrationRun("", "../accounts/alice"));
}

TEST(MigrationRunStore, JournalReadsWhatItWrote) {
  runsRoot f;
  f.runs.migProgressAppend("r1", "www/a b.txt", 12, "0123456789abcdef0123456789abcdef");
  f.runs.migProgressAppend("r1", "x", 3, "ffffffffffffffffffffffffffffffff");
  struct stat st {};
  ASSERT_EQ(::stat((f.dir.path() + "/var/migrations").c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode holds as well.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(f.runs.migProgressPath("r1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    // The block closes the stream, so its lines are in the file before the journal is loaded.
    std::ofstream more(f.runs.migProgressPath("r1"), std::ios::app);
    more << "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa many y\n"
         << "short line\n"
         << "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee 7 x\n";
  }
  auto j = f.runs.migProgressLoad("r1");
  // Five lines give three entries: x occurs twice, and "short line" has only one space and is
  // passed over.
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j["www/a b.txt"].Size, 12);
  EXPECT_EQ(j["www/a b.txt"].MD5, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(j["y"].Size, 0);                                  // not a number: fetched again
  EXPECT_EQ(j["x"].MD5, "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee");  // the later line wins
  // Only the last element, "r1", names the file, so the path stays inside the journal directory.
  EXPECT_EQ(f.runs.migProgressPath("../../etc/r1"), f.dir.path() + "/var/migrations/r1.log");
  f.runs.migProgressReset("r1");
  EXPECT_TRUE(f.runs.migProgressLoad("r1").empty());
}

// Removing a run whose job still runs would only last until the job's end saved it again.
TEST(MigrationRunStore, ARunIsRemovedOnlyOnceItsJobHasEnded) {
  runsRoot f;
  model::MigrationRun run = newRun("alice");
  ASSERT_TRUE(f.runs.saveMigrationRun(run));
  // The transfer waits on this promise, so the job is certain to be still running when the first
  // delete is tried.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  f.transfer = [released](model::MigrationRun&, job::Job&) -> base::Result<void> {
    released.wait();
    return {};
  };
  std::string job = f.runs.startMigration(run);
  EXPECT_FALSE(f.runs.deleteMigrationRun("alice", run.ID));
  EXPECT_TRUE(f.runs.getMigrationRun("alice", run.ID));
  release.set_value();
  // The record may only be deleted after the job has ended, because finishMigration saves it once
  // more.
  ASSERT_TRUE(f.waitDone(job));
  EXPECT_TRUE(f.runs.deleteMigrationRun("alice", run.ID));
  EXPECT_FALSE(f.runs.getMigrationRun("alice", run.ID));
  EXPECT_TRUE(f.runs.deleteMigrationRun("alice", run.ID));  // already gone
}

TEST(MigrationRunStore, AStartEndsDoneOrFailedWithItsLogLine) {
  runsRoot f;
  model::MigrationRun run = newRun("alice");
  ASSERT_TRUE(f.runs.saveMigrationRun(run));
  f.transfer = [](model::MigrationRun&, job::Job&) -> base::Result<void> {
    return base::Err("remote panel: boom");
  };
  std::string first = f.runs.startMigration(run);
  ASSERT_TRUE(f.waitDone(first));
  // The local run still holds what it had before the start, so the outcome has to be loaded.
  auto failed = f.runs.getMigrationRun("alice", run.ID);
  EXPECT_EQ(failed->Status, "failed");
  EXPECT_EQ(failed->Error, "remote panel: boom");
  EXPECT_NE(f.jobs.Get(first)->Log().find("!! migration failed: remote panel: boom\n"),
            std::string::npos);
  EXPECT_EQ(f.jobs.Get(first)->Title, "Migrate alice → alice (files)");
  EXPECT_EQ(f.jobs.Get(first)->Ref, "migrun:" + run.ID);
  EXPECT_EQ(f.jobs.Get(first)->Owner, "alice");

  f.transfer = [](model::MigrationRun& r, job::Job&) -> base::Result<void> {
    // More files done than expected, 5 of 4, would be 125 percent; Pct must stop at 100.
    r.FilesTotal = 4;
    r.FilesDone = 5;
    return {};
  };
  // Starts again from the failed record with the same id, so the checks below also show that the
  // old error is cleared.
  std::string second = f.runs.startMigration(*failed);
  ASSERT_TRUE(f.waitDone(second));
  auto done = f.runs.getMigrationRun("alice", run.ID);
  EXPECT_EQ(done->Status, "done");
  EXPECT_EQ(done->Error, "");
  // A time of 0 would mean that no successful sync was recorded.
  EXPECT_FALSE(done->LastSync.Unix() == 0);
  EXPECT_EQ(done->Pct(), 100);
  // The log stamps its "==> " lines with the time.
  std::string log = f.jobs.Get(second)->Log();
  // The time stands between the marker and the text, so the two parts are searched for separately.
  EXPECT_TRUE(log.find("==> ") != std::string::npos &&
              log.find("  migration complete\n") != std::string::npos)
      << log;
}

}  // namespace
}  // namespace panel::migration
