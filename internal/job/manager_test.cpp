/*
 * Drives the job manager with real threads and checks lane order, joining of waiting jobs, crash
 * reports, retention and recovery from the store. Gates keep a job running while a test inspects
 * the state around it, which replaces timing assumptions in the lane tests. Wait returns once a
 * job is finished and stored, but the finish hook runs after that point, so tests that need the
 * hook to have run use Stored or let the manager's destructor join the tasks. That destructor
 * blocks until the started jobs end, so a gate has to be opened before its manager goes out of
 * scope.
 */
#include "internal/job/manager.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/temp_dir_testing.h"
#include "internal/jobstore/store.h"
#include "internal/testkit/regex.h"

namespace panel::job {
namespace {

using testkit::Regex;

using Lines = std::vector<std::string>;

// Work that blocks until the test opens its gate.
struct Gate {
  // Must stay declared before opened, whose initialiser takes the future from it. A promise can be
  // fulfilled once, so a gate opens once and stays open.
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  Work work(std::function<void()> then = {}) {
    // The shared future is copied into the work, so one gate can hold several jobs and they are
    // released together. The optional callback runs on the job's task after the gate opens.
    return [f = opened, then](Job&) -> base::Result<void> {
      f.wait();
      if (then) then();
      return {};
    };
  }
};

Work succeed() {
  return [](Job&) -> base::Result<void> { return {}; };
}

// The log's lines with the "▸ HH:MM:SS  " stamp of step lines reduced to "▸ ".
Lines steps(const Job& j) {
  Lines out;
  static const Regex stamp(R"(^▸ \d\d:\d\d:\d\d  )");
  // Lines without a stamp, such as command output or "ERROR: exit status 2", pass through
  // unchanged, so expected logs can be written without times.
  for (const auto& line : j.Snapshot(0).Lines) out.push_back(stamp.Replace(line, "▸ "));
  return out;
}

TEST(JobManager, LaneRunsJobsOneAfterAnotherInStartOrder) {
  std::mutex orderMu;
  std::vector<std::string> order;
  auto record = [&](std::string name) {
    return [&, name] {
      std::scoped_lock lock(orderMu);
      order.push_back(name);
    };
  };
  // When a job's hook runs, the next job of the lane must still be waiting.
  std::promise<std::shared_ptr<Job>> second;
  // The hook has to be set before any job starts, when the second job does not exist yet. The
  // future hands that job over later, and get() blocks the hook until it is there.
  std::shared_future<std::shared_ptr<Job>> secondJob = second.get_future().share();
  std::string secondStateInFirstHook;
  Gate a, b, c;
  Manager m;
  m.SetOnFinish([&](const Job& j) {
    if (j.Title == "Install") secondStateInFirstHook = secondJob.get()->Info().State;
  });

  auto ja = m.StartRef("Install", "mail", a.work(record("a")));
  auto jb = m.StartRef("Regenerate", "mail", b.work(record("b")));
  second.set_value(jb);
  auto jc = m.StartRef("Remove", "mail", c.work(record("c")));
  EXPECT_EQ(ja->Info().State, kRunning);
  EXPECT_EQ(jb->Info().State, kQueued);
  EXPECT_EQ(jc->Info().State, kQueued);
  EXPECT_EQ(steps(*jb), Lines{"▸ Queued — waiting for an earlier mail to finish…"});
  // The three jobs are j1, j2 and j3 and none has finished. RunningRef walks the table in
  // identifier order, so the first match is j1.
  EXPECT_EQ(*m.RunningRef("mail"), ja->ID);

  // The gates open in reverse order, so "a", "b", "c" below can come only from the lane: c's work
  // is free to go first but has not been called yet.
  c.open.set_value();
  b.open.set_value();
  a.open.set_value();
  // Waiting for the lane's last job covers the earlier ones and their hooks, since a job's
  // successor is released after its hook returns. That is why the order and the state recorded in
  // the hook can be read here without a lock.
  ASSERT_TRUE(m.Wait(jc->ID).has_value());
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(secondStateInFirstHook, kQueued);
  EXPECT_EQ(steps(*jb),
            (Lines{"▸ Queued — waiting for an earlier mail to finish…", "▸ Regenerate"}));
  // A queued job's start time is taken when it begins, not when it was submitted, so it cannot
  // precede the end of the job ahead of it.
  EXPECT_GE(jb->Info().Started, ja->Info().Finished);

  EXPECT_FALSE(m.RunningRef("mail").has_value());
}

// Work that records the value it was started with, the way a save's work carries its form; the
// value "bad" fails.
Work apply(std::mutex& mu, std::vector<std::string>& applied, std::string value) {
  // The mutex and the vector are captured by reference and must outlive the jobs, while the value
  // is copied so that each request keeps its own.
  return [&mu, &applied, value](Job&) -> base::Result<void> {
    std::scoped_lock lock(mu);
    // Recorded before the check for "bad", so a failing request still shows its place in the
    // order.
    applied.push_back(value);
    if (value == "bad") return base::Err("bad value");
    return {};
  };
}

TEST(JobManager, ARepeatedStartOfARunningJobRunsAfterItAndLaterOnesJoinIt) {
  // Each row starts "Apply mail settings" in lane "mail" while the first such job (value "A")
  // still runs, and names what the host sees applied, in order, once the lane is idle.
  struct Case {
    std::string name;
    std::vector<std::string> starts;  // values of the starts after the running one
    std::vector<std::string> applied;
    std::string err;  // of the job that answered the last start
  };
  const Case cases[] = {
      {"second start runs after the first", {"B"}, {"A", "B"}, ""},
      {"later starts run in order in one waiting job", {"B", "C", "D"}, {"A", "B", "C", "D"}, ""},
      {"a failing request fails the job and the next still runs",
       {"bad", "C"},
       {"A", "bad", "C"},
       "bad value"},
  };
  // In the failing row "A" runs as the first job, "bad" queues as the second and "C" joins that
  // second job. Its works run in turn whatever the earlier one returned, so applied is A, bad, C
  // and the job's error is just "bad value".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::string> applied;
    Gate gate;
    // Numbering continues after the given value, so the first job is j57. The manager is declared
    // after the gate, the mutex and the vector so that its destructor joins the tasks while these
    // still exist.
    Manager m(56);
    auto first = m.StartOwnedRef("Apply mail settings", "mail", "alice",
                                 [&, w = apply(mu, applied, "A"), f = gate.opened](Job& j) {
                                   // The gate is awaited before "A" is recorded, so the first job
                                   // is still running during the later starts.
                                   f.wait();
                                   return w(j);
                                 });
    EXPECT_EQ(first->ID, "j57");
    // Holds the distinct jobs by pointer, so a size of one proves that the starts were answered
    // with the same job and not with equal-looking ones.
    std::set<std::shared_ptr<Job>> answered;
    for (const std::string& value : c.starts)
      answered.insert(
          m.StartOwnedRef("Apply mail settings", "mail", "alice", apply(mu, applied, value)));
    // Every later start is answered with the one job that waits behind the running one.
    ASSERT_EQ(answered.size(), 1u);
    std::shared_ptr<Job> waiting = *answered.begin();
    EXPECT_NE(waiting, first);
    EXPECT_EQ(waiting->Info().State, kQueued);
    EXPECT_EQ(waiting->Owner, "alice");
    gate.open.set_value();
    (void)m.Wait(waiting->ID);
    // The last job has ended by now, so no work still touches the vector and it is read without
    // the mutex. The outcome of the wait is ignored above because one row fails on purpose; the
    // job's error is compared instead.
    EXPECT_EQ(applied, c.applied);
    EXPECT_EQ(waiting->Info().Err, c.err);
    EXPECT_FALSE(m.RunningRef("mail").has_value());
  }
}

TEST(JobManager, AWaitingJobIsJoinedOnlyByItsOwnOwnerWhileItIsTheLanesLast) {
  std::mutex mu;
  std::vector<std::string> applied;
  Gate gate;
  Manager m;
  // The lane fills up as j1 running, j2 with A1, j3 with B and j4 with A2. The A3 start then finds
  // j4 last in the lane, still waiting and with the same title and owner, and joins it.
  auto running = m.StartRef("Regenerate", "mail", gate.work());
  auto waiting = m.StartOwnedRef("Apply mail settings", "mail", "alice", apply(mu, applied, "A1"));
  // Another owner's start is a job of its own: it never runs in alice's.
  auto bobs = m.StartOwnedRef("Apply mail settings", "mail", "bob", apply(mu, applied, "B"));
  EXPECT_NE(bobs, waiting);
  // alice's job no longer waits last in the lane: joining it would run her newer values before
  // bob's start, so they wait behind it.
  auto newer = m.StartOwnedRef("Apply mail settings", "mail", "alice", apply(mu, applied, "A2"));
  EXPECT_NE(newer, waiting);
  EXPECT_EQ(m.StartOwnedRef("Apply mail settings", "mail", "alice", apply(mu, applied, "A3")),
            newer);
  gate.open.set_value();
  ASSERT_TRUE(m.Wait(newer->ID).has_value());
  EXPECT_EQ(applied, (std::vector<std::string>{"A1", "B", "A2", "A3"}));
  // The join is logged at once, while the job still waits, so it stands before the title step that
  // marks the beginning. The second request is announced by its own step between the two works.
  EXPECT_EQ(steps(*newer),
            (Lines{"▸ Queued — waiting for an earlier mail to finish…",
                   "▸ A newer request joins this job and runs after the earlier one",
                   "▸ Apply mail settings", "▸ Apply mail settings — the next request"}));
}

TEST(JobManager, AStartOnceWhileItsTitleIsUnfinishedIsAnsweredWithThatJob) {
  std::mutex mu;
  std::vector<std::string> applied;
  Gate gate;
  Manager m;
  auto running = m.StartRefOnce("Install language pack (pl)", "lang", gate.work());
  // Unlike StartRef, which would queue a second job behind the running one, the once variant
  // returns the unfinished job and discards the new work. The "again" value must therefore not
  // turn up in applied.
  EXPECT_EQ(m.StartRefOnce("Install language pack (pl)", "lang", apply(mu, applied, "again")),
            running);
  // Another title waits its turn; a repeat of a waiting one is that one too.
  auto other = m.StartRefOnce("Install language pack (de)", "lang", apply(mu, applied, "de"));
  EXPECT_NE(other, running);
  EXPECT_EQ(m.StartRefOnce("Install language pack (de)", "lang", apply(mu, applied, "de again")),
            other);
  gate.open.set_value();
  ASSERT_TRUE(m.Wait(other->ID).has_value());
  EXPECT_EQ(applied, std::vector<std::string>{"de"});
  // The first job ended before the "de" job could begin, so its title no longer matches an
  // unfinished job and the same request gets a job of its own.
  auto again = m.StartRefOnce("Install language pack (pl)", "lang", apply(mu, applied, "pl"));
  EXPECT_NE(again, running);
  ASSERT_TRUE(m.Wait(again->ID).has_value());
  EXPECT_EQ(applied, (std::vector<std::string>{"de", "pl"}));
}

TEST(JobManager, JobsWithoutALaneAreNeverJoinedAndAFinishedTitleStartsAfresh) {
  Gate gate;
  Manager m;
  auto x = m.Start("Rotate logs", gate.work());
  // Both jobs hang on the same gate. The second is already in the running state although the first
  // has not ended, because without a lane there is no predecessor to wait for.
  auto y = m.StartOwned("Rotate logs", "bob", gate.work());
  EXPECT_NE(x, y);
  EXPECT_EQ(y->Ref, "");
  EXPECT_EQ(y->Info().State, kRunning);
  gate.open.set_value();

  auto first = m.StartRef("Apply mail settings", "mail", succeed());
  ASSERT_TRUE(m.Wait(first->ID).has_value());
  // The wait above can return before the worker has removed the lane's tail, so this job may be
  // queued for a moment. It cannot join the first one, which has no entry among the waiting works.
  auto again = m.StartRef("Apply mail settings", "mail", succeed());
  EXPECT_NE(again, first);
  ASSERT_TRUE(m.Wait(again->ID).has_value());
  ASSERT_TRUE(m.Wait(x->ID).has_value());
  ASSERT_TRUE(m.Wait(y->ID).has_value());
}

TEST(JobManager, LiveLineReachesOnlyTheLiveStreamWhileTheJobRuns) {
  base::TempDir dir("job-live");
  auto store = jobstore::Store::New(dir.path(), "secret", 90);
  ASSERT_TRUE(store);
  Manager m(store->get());
  Gate gate;
  std::promise<void> written;
  auto j = m.Start("Make mailbox", [&](Job& log) -> base::Result<void> {
    // The first text is what the log keeps, the second what a live reader sees while the job runs.
    log.PrintLive("::cred:: admin@example.test", "::cred:: admin@example.test s3cretPass");
    log.Printf("after");
    written.set_value();
    gate.opened.wait();
    return {};
  });
  // Both lines are written before this returns and the gate still holds the job, so the two
  // snapshots see the same three lines: the title step, the credential line and "after".
  written.get_future().wait();
  Lines live = j->Snapshot(0, /*live=*/true).Lines;
  Lines kept = j->Snapshot(0).Lines;
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[1], "::cred:: admin@example.test s3cretPass");
  EXPECT_EQ(live[2], "after");
  EXPECT_EQ(kept[1], "::cred:: admin@example.test");
  EXPECT_EQ(j->Log().find("s3cret"), std::string::npos);

  gate.open.set_value();
  ASSERT_TRUE(m.Wait(j->ID));
  // A replay of the finished job, its log in memory and the stored one hold the address alone.
  Lines replay = j->Snapshot(0, /*live=*/true).Lines;
  // Once the job has ended, even a live snapshot yields the kept text.
  EXPECT_EQ(replay[1], "::cred:: admin@example.test");
  // The wait returned after the final save, so the stored body is the complete log and not the one
  // saved at the start.
  std::optional<std::string> stored = (*store)->Read(j->ID);
  ASSERT_TRUE(stored);
  for (const std::string& text : {j->Log(), *stored}) {
    EXPECT_NE(text.find("::cred:: admin@example.test\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
}

TEST(JobManager, FailedWorkEndsLogWithError) {
  Manager m;
  auto j = m.Start("Build", [](Job& j) -> base::Result<void> {
    // The text has no newline, so the error line has to end this open part first; otherwise the
    // log would read "abcERROR: exit status 2".
    base::Ignore(j.Write("abc"));
    return base::Err("exit status {}", 2);
  });
  auto waited = m.Wait(j->ID);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().message(), "exit status 2");
  EXPECT_EQ(steps(*j), (Lines{"▸ Build", "abc", "ERROR: exit status 2"}));
  job::Info info = *m.JobInfo(j->ID);
  EXPECT_EQ(info.State, kFailed);
  EXPECT_EQ(info.Result, "error");
  EXPECT_EQ(info.Err, "exit status 2");
  EXPECT_FALSE(info.Finished.IsZero());
  EXPECT_EQ(m.JobResult(j->ID), "error");
  // An identifier that is not in memory counts as success for Wait, while JobResult answers with
  // an empty word.
  EXPECT_TRUE(m.Wait("j999").has_value());
  EXPECT_EQ(m.JobResult("j999"), "");
}

TEST(JobManager, ExceptionInWorkFailsJobAsPanic) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string message;
    std::string type;
  } cases[] = {
      {"standard exception", [] { throw std::runtime_error("boom"); }, "boom",
       "std::runtime_error"},
      {"string", [] { throw std::string("bad state"); }, "bad state", "std::__cxx11::basic_string"},
      {"any other value", [] { throw 42; }, "exception of type int", "int"},
  };
  Manager m;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = m.Start("Crash", [&c](Job& j) -> base::Result<void> {
      j.Step("working");
      // The exception leaves the work here and is caught around it on the job's task. A thrown int
      // matches none of the typed handlers, so its message is built from the type: "exception of
      // type int".
      c.raise();
      return {};
    });
    auto waited = m.Wait(j->ID);
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().message(), "job panicked: " + c.message);
    Lines lines = steps(*j);
    // The lines are the title, "working", the panic step, the exception type and the closing
    // error. Panic and type are written as one step with a newline inside, so the type line
    // carries no marker.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "▸ Crash");
    EXPECT_EQ(lines[1], "▸ working");
    EXPECT_EQ(lines[2], "▸ PANIC: " + c.message);
    // Compared by prefix because the demangled name of std::string goes on with its template
    // arguments.
    EXPECT_TRUE(lines[3].starts_with("exception type: " + c.type)) << lines[3];
    EXPECT_EQ(lines[4], "ERROR: job panicked: " + c.message);
    EXPECT_EQ(j->Info().State, kFailed);
  }
}

TEST(JobManager, ResultWordReflectsStateAndWarnings) {
  struct Case {
    const char* name;
    std::string output;
    std::string result;
  } cases[] = {
      {"plain success", "all good\n", "success"},
      {"warning word in any case", "PHP Warning: deprecated\n", "warning"},
      {"warn marker", "[WARN] low disk\n", "warning"},
      {"warn colon", "warn: retrying\n", "warning"},
      {"warning in an unterminated last part", "ok\nwarning", "warning"},
  };
  Manager m;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = m.Start("T", [&c](Job& j) { return j.Write(c.output); });
    // A warning is not a failure: Wait still reports success and just the result word differs.
    ASSERT_TRUE(m.Wait(j->ID).has_value());
    EXPECT_EQ(m.JobResult(j->ID), c.result);
  }
}

TEST(JobManager, FinishHookGetsEachFinishedJobOnce) {
  std::promise<std::pair<job::Info, std::string>> finished;
  std::atomic<int> calls{0};
  {
    Manager m;
    m.SetOnFinish([&](const Job& j) {
      // A promise accepts one value and a second set_value would throw, so further calls are
      // merely counted and show up in the check of calls.
      if (calls++ == 0) finished.set_value({j.Info(), j.Log()});
    });
    m.StartOwnedRef("Jail bob", "jail:bob", "bob", [](Job& j) { return j.Write("copied\n"); });
  }  // the manager waits for its jobs, hooks included
  auto [info, log] = finished.get_future().get();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(info.Owner, "bob");
  EXPECT_EQ(info.Ref, "jail:bob");
  EXPECT_EQ(info.State, kSuccess);
  // The log begins with the marker and a time that varies, so just the end is compared, from the
  // two spaces after the stamp.
  EXPECT_TRUE(log.ends_with("  Jail bob\ncopied\n")) << log;
}

// Without a store the jobs in memory are all there is, so nothing may drop them.
TEST(JobManager, RetentionRunsOnlyOverAStore) {
  Manager memoryOnly;
  EXPECT_FALSE(memoryOnly.StartRetention());
  base::TempDir dir("job-retention");
  auto store = jobstore::Store::New(dir / "jobs", std::string(32, 's'), 90);
  ASSERT_TRUE(store) << store.error().message();
  Manager persisted(store->get());
  EXPECT_TRUE(persisted.StartRetention());
  // The task is already there, so the second call starts nothing and reports true again.
  // Destroying the manager does not wait out the pause between passes, since the stop request
  // wakes the sleep.
  EXPECT_TRUE(persisted.StartRetention());
}

TEST(JobManager, RetentionDropsOnlyFinishedJobsPastTheirAge) {
  Gate gate;
  Manager m;
  auto running = m.Start("Long", gate.work());
  auto done = m.Start("Short", succeed());
  ASSERT_TRUE(m.Wait(done->ID).has_value());

  m.reapFinished(std::chrono::hours(1));
  EXPECT_EQ(m.Get(done->ID), done);
  // With an age of zero the finished job is past its limit as soon as any time has gone by. The
  // running job stays at either age, because an active job is not dropped.
  m.reapFinished(std::chrono::nanoseconds(0));
  EXPECT_EQ(m.Get(done->ID), nullptr);
  EXPECT_FALSE(m.Log(done->ID).has_value());
  EXPECT_EQ(m.Get(running->ID), running);
  // A reader that kept the job can still read it.
  EXPECT_EQ(done->Info().Result, "success");

  // Lets the long job end, as the manager's destructor joins it.
  gate.open.set_value();
}

TEST(JobManager, AllJobsListsNewestFirst) {
  Manager m;
  std::vector<std::string> ids;
  for (const char* title : {"one", "two", "three"}) {
    auto j = m.Start(title, succeed());
    ASSERT_TRUE(m.Wait(j->ID).has_value());
    // Each job is waited for before the next starts, so start times follow the loop and inserting
    // at the front yields the newest-first order that AllJobs sorts by.
    ids.insert(ids.begin(), j->ID);
  }
  std::vector<std::string> listed;
  for (const auto& info : m.AllJobs()) listed.push_back(info.ID);
  EXPECT_EQ(listed, ids);
  m.Delete({ids[0]});
  EXPECT_EQ(m.AllJobs().size(), 2u);
}

// A store in a temporary directory, removed with the fixture.
struct TempStore {
  // Declared before the store, so the store is destroyed first, while its directory still exists.
  base::TempDir dir{"job-test"};
  std::unique_ptr<jobstore::Store> store;
  TempStore() { reopen(); }
  void reopen() {
    // The old store is closed before a new one opens the same directory. A manager keeps a plain
    // pointer to its store, so it has to be gone before this is called.
    store.reset();
    store = std::move(*jobstore::Store::New(dir.path(), std::string(32, 'k'), 90));
  }
};

// Installs itself as the finish hook, which runs after a job is stored, and lets a test wait
// until a job has got that far.
struct Stored {
  std::mutex mu;  // guards ids
  std::condition_variable cv;
  std::set<std::string> ids;
  explicit Stored(Manager& m) {
    // The hook captures this object, and the tests declare it after the manager, so it is
    // destroyed first. A test therefore waits here for its jobs before leaving the scope.
    m.SetOnFinish([this](const Job& j) {
      std::scoped_lock lock(mu);
      ids.insert(j.ID);
      cv.notify_all();
    });
  }
  void wait(const std::string& id) {
    std::unique_lock lock(mu);
    // The identifier is remembered in the set, so a hook that ran before this call is not missed.
    cv.wait(lock, [&] { return ids.contains(id); });
  }
};

TEST(JobManager, FinishedJobsAreStoredAndReadThroughAfterLeavingMemory) {
  TempStore ts;
  std::string id, logged;
  {
    Manager m(ts.store.get());
    Stored stored(m);
    auto j = m.StartOwnedRef("Apply mail", "mail", "bob", [](Job& j) -> base::Result<void> {
      (void)j.Write("postfix check\n");
      return base::Err("boom");
    });
    id = j->ID;
    EXPECT_FALSE(m.Wait(id).has_value());
    stored.wait(id);
    logged = j->Log();
    // Empties memory, so the reads that follow have to come from the store; the log copied just
    // before is what they are compared with.
    m.reapFinished(std::chrono::nanoseconds(0));
    ASSERT_EQ(m.Get(id), nullptr);

    EXPECT_EQ(m.Log(id), logged);
    EXPECT_EQ(m.RefLog("mail"), logged);
    EXPECT_TRUE(m.HasRefLog("mail"));
    EXPECT_FALSE(m.HasRefLog("web"));
    EXPECT_EQ(m.JobResult(id), "error");
    auto info = m.JobInfo(id);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->State, kFailed);
    EXPECT_EQ(info->Err, "boom");
    EXPECT_EQ(info->Owner, "bob");
    // The three lines are the title step, "postfix check" and "ERROR: boom".
    EXPECT_EQ(ts.store->Get(id)->Lines, 3);
  }
  // After a restart numbering continues after the stored job.
  ts.reopen();
  Manager m(ts.store.get());
  Stored stored(m);
  auto next = m.Start("Next", succeed());
  // The number after the "j" goes up by one, so a stored j1 is followed by j2.
  EXPECT_EQ(next->ID, "j" + std::to_string(std::stoi(id.substr(1)) + 1));
  stored.wait(next->ID);
  EXPECT_EQ(m.History().size(), 2u);
}

// A job is in the store from its start, so one that the panel's end cuts short (a backup killed
// with the panel) is in the history after the restart, failed as interrupted with its log so
// far; a second restart leaves it as it is, and jobs that ended stay as they ended.
TEST(JobManager, AJobCutShortByTheEndOfThePanelIsInterruptedAfterTheRestart) {
  TempStore ts;
  std::string cut, queued, done;
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  {
    Manager m(ts.store.get());
    Stored stored(m);
    auto ok = m.Start("Earlier", succeed());
    done = ok->ID;
    stored.wait(done);
    auto running = m.StartRef("Back up bob", "backup", [gone](Job& j) -> base::Result<void> {
      (void)j.Write("archiving home\n");
      gone.wait();
      return {};
    });
    cut = running->ID;
    queued = m.StartRef("Back up carol", "backup", succeed())->ID;
    // The entry of a queued job is written by its own task, shortly after the start has returned.
    // The loop polls for it for up to 500 times 10 ms, about five seconds.
    for (int i = 0; i < 500 && !ts.store->Get(queued); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(ts.store->Get(cut));
    ASSERT_TRUE(ts.store->Get(queued));
    // What a killed panel leaves: the store as it is now.
    std::filesystem::copy(ts.dir.path(), ts.dir.path() + ".killed",
                          std::filesystem::copy_options::recursive);
    // The copy is taken, so the original jobs may now end normally and let the manager be
    // destroyed. What they store from here on is discarded when the copy takes the directory's
    // place.
    go.set_value();
    stored.wait(cut);
    stored.wait(queued);
  }
  std::filesystem::remove_all(ts.dir.path());
  std::filesystem::rename(ts.dir.path() + ".killed", ts.dir.path());
  // The first pass turns the "running" and "queued" entries into errors and appends the marker
  // line. The second finds the result "error" and skips them, so the marker must not appear twice.
  for (int restart = 0; restart < 2; restart++) {
    SCOPED_TRACE(restart == 0 ? "the restart" : "the restart after");
    ts.reopen();
    Manager m(ts.store.get());
    for (const std::string& id : {cut, queued}) {
      SCOPED_TRACE(id);
      auto info = m.JobInfo(id);
      ASSERT_TRUE(info.has_value());
      EXPECT_EQ(info->State, kFailed);
      EXPECT_EQ(info->Err, kInterrupted);
      EXPECT_EQ(m.JobResult(id), "error");
    }
    std::string log = m.Log(cut).value_or("");
    // The entry saved at the start holds the title step, which is logged before the task is
    // launched. Output of the work is saved when the job ends, so "archiving home" is not looked
    // for.
    EXPECT_NE(log.find("Back up bob"), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with(fmt::format("!! {}\n", kInterrupted))) << log;
    // The first full marker line and the last "!! " sit at the same position just when there is a
    // single one.
    EXPECT_EQ(log.find(fmt::format("!! {}\n", kInterrupted)), log.rfind("!! ")) << log;
    EXPECT_EQ(m.JobInfo(done)->State, kSuccess);
  }
}

TEST(JobManager, AllJobsMergesMemoryAndStoreAndDeleteReachesBoth) {
  TempStore ts;
  Manager m(ts.store.get());
  Stored stored(m);
  auto a = m.Start("one", succeed());
  stored.wait(a->ID);
  // From here the first job exists in the store alone, while the second will be in both places. It
  // must still be listed once, as the two sources are merged by identifier.
  m.reapFinished(std::chrono::nanoseconds(0));
  auto b = m.Start("two", succeed());
  stored.wait(b->ID);

  std::vector<std::string> listed;
  for (const auto& info : m.AllJobs()) listed.push_back(info.ID);
  EXPECT_EQ(listed, (std::vector<std::string>{b->ID, a->ID}));
  m.Delete({a->ID, b->ID});
  EXPECT_TRUE(m.AllJobs().empty());
  // Log falls back to the store when memory has no such job, so an empty answer shows that both
  // copies are gone.
  EXPECT_FALSE(m.Log(a->ID).has_value());
}

TEST(JobManager, StoredEntriesBecomeSummariesByResult) {
  struct Case {
    const char* result;
    State state;
  } cases[] = {{"error", State(kFailed)},
               {"running", State(kRunning)},
               {"warning", State(kSuccess)},
               {"success", State(kSuccess)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    jobstore::Meta meta;
    meta.ID = "j4";
    meta.Result = c.result;
    // The state is derived from the result word, and "warning" counts as success. The word itself
    // is kept, so a summary can still tell a warning from a plain success.
    EXPECT_EQ(metaInfo(meta).State, c.state);
    EXPECT_EQ(metaInfo(meta).Result, c.result);
  }
}

}  // namespace
}  // namespace panel::job
