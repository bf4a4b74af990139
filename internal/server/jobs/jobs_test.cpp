// The jobs pages through a started panel: who sees which job, the log at the caller's level,
// the feed and its clearing, deletion, the paging of the history, and the live log stream as
// curl receives it.

#include "internal/server/jobs/jobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "internal/job/logview.h"
#include "internal/job/signal.h"
#include "internal/notify/notify.h"
#include "internal/server/accounts/account_pick.h"
#include "internal/server/server_test_fixture.h"
#include "internal/server/userprefs.h"

namespace panel::server {
namespace {

using namespace std::chrono_literals;
using servertest::Panel;
using servertest::Reply;

// Makes a job record without a running panel. Times left out stay zero, and a zero finish time
// stands for a job that has not ended.
job::Info info(std::string state, std::string result, base::Time started = {},
               base::Time finished = {}, std::string owner = "", std::string err = "") {
  job::Info i;
  i.ID = "j1";
  i.Title = "T";
  i.Owner = std::move(owner);
  i.State = std::move(state);
  i.Result = std::move(result);
  i.Err = std::move(err);
  i.Started = started;
  i.Finished = finished;
  return i;
}

TEST(JobsPage, DurationsRowsAndStatusTexts) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {"zero", 0s, "0s"},
      {"rounds half up", 1499ms, "1s"},
      {"seconds", 45s, "45s"},
      {"minutes", 65s, "1m5s"},
      {"ninety seconds", 90s, "1m30s"},
      {"hours keep zero units", 3600s, "1h0m0s"},
  };
  // 1499ms lies just below the half second and gives 1s. Units above the largest one in use are
  // left out and those below it are kept: 45s stays 45s, 3600s becomes 1h0m0s.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jobDuration(c.d), c.want);
  }

  base::Time start = base::Time::FromUnix(1700000000);
  JobRow row = jobRow(info("queued", "queued", start), start.Add(10s));
  EXPECT_TRUE(row.Running);
  EXPECT_EQ(row.Duration, "10s");
  EXPECT_EQ(row.Owner, "admin");
  // The start is printed in UTC: 1700000000 seconds after the epoch is 22:13:20 of that day.
  EXPECT_EQ(row.Started, "2023-11-14 22:13:20");
  // With a finish time the second argument no longer counts: it is an hour past the start, yet the
  // duration is the 90 seconds the job ran.
  row = jobRow(info("success", "warning", start, start.Add(90s), "alice"), start.Add(1h));
  EXPECT_FALSE(row.Running);
  EXPECT_EQ(row.Duration, "1m30s");
  EXPECT_EQ(row.Owner, "alice");

  struct Status {
    const char* state;
    const char* result;
    const char* err;
    const char* want;
  } statuses[] = {
      {"failed", "error", "disk full", "disk full"},
      {"failed", "error", "", "Failed"},
      {"queued", "queued", "", "Queued\u2026"},
      {"running", "running", "", "Running\u2026"},
      {"success", "warning", "", "Completed with warnings"},
      {"success", "success", "", "Done"},
  };
  // An error text wins over the general wording. For a job that ended well the result decides:
  // both last rows have the state "success", and only their results tell the two texts apart.
  for (const Status& s : statuses) {
    SCOPED_TRACE(s.want);
    EXPECT_EQ(jobStatusText(info(s.state, s.result, {}, {}, "", s.err)), s.want);
  }
}

// A page has 25 rows, from start up to but not including end. 26 rows make 2 pages, the second
// being 25 to 26; a request for page 7 lands there, page 0 on the first. No rows still give one
// empty page, and 50 rows give no third.
TEST(JobsPage, PagingClampsTheRequestedPage) {
  struct Case {
    size_t total;
    int64_t requested;
    size_t page, pages, start, end;
  } cases[] = {
      {0, 1, 1, 1, 0, 0},   {26, 1, 1, 2, 0, 25},  {26, 2, 2, 2, 25, 26},
      {26, 0, 1, 2, 0, 25}, {26, 7, 2, 2, 25, 26}, {50, 2, 2, 2, 25, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << " rows, page " << c.requested);
    JobPaging p = paginateJobs(c.total, c.requested);
    EXPECT_EQ(p.page, c.page);
    EXPECT_EQ(p.pages, c.pages);
    EXPECT_EQ(p.start, c.start);
    EXPECT_EQ(p.end, c.end);
  }
}

TEST(JobsPage, TrayVisibilityAndLogLevels) {
  base::Time now = base::Time::FromUnix(1800000000);
  // The first argument below is the oldest finish time still shown, the second the moment the tray
  // was last cleared, zero for never.
  base::Time cutoff = now.Add(-24h);
  auto finishedAt = [](base::Time t) { return info("success", "success", {}, t); };
  EXPECT_TRUE(jobNotifVisible(cutoff, {}, info("running", "running", now.Add(-48h))));
  EXPECT_TRUE(jobNotifVisible(cutoff, {}, finishedAt(now.Add(-1h))));
  EXPECT_FALSE(jobNotifVisible(cutoff, {}, finishedAt(now.Add(-25h))));
  // Both limits apply: a job finished an hour ago passes the 24 hour cutoff but is hidden by a
  // clearing 30 minutes ago. On the next line the clearing came 2 hours ago, before the finish, so
  // the job shows.
  EXPECT_FALSE(jobNotifVisible(cutoff, now.Add(-30min), finishedAt(now.Add(-1h))));
  EXPECT_TRUE(jobNotifVisible(cutoff, now.Add(-2h), finishedAt(now.Add(-1h))));

  struct Case {
    const char* level;
    const char* pref;
    bool showLog, canRaw;
    const char* fmt;
  } cases[] = {
      {"raw", "", true, true, "raw"},
      {"raw", "short", true, true, "short"},
      {"short", "", true, false, "short"},
      {"short", "raw", true, false, "short"},
      {"status", "short", false, false, "status"},
  };
  // The level is a ceiling that a preference can lower but not raise: "raw" with "short" gives
  // "short", "short" with "raw" stays "short". An empty preference takes the level itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.level << "/" << c.pref);
    JobLevelView v = jobLevelView(c.level, c.pref);
    EXPECT_EQ(v.ShowLog, c.showLog);
    EXPECT_EQ(v.CanRaw, c.canRaw);
    EXPECT_EQ(v.LogFmt, c.fmt);
  }
}

// A panel with an administrator, two account users and a few finished jobs.
class JobsPanel : public testing::Test {
 protected:
  void SetUp() override {
    p.AddAccount("alice");
    p.AddAccount("bob");
    admin = p.Cookie("root", "admin");
    alice = p.Cookie("alice", "user");
    bob = p.Cookie("bob", "user");
  }
  // The view is set for the whole process, not for one panel, so without this reset it would
  // change the log levels of tests run later.
  void TearDown() override { job::SetPlanJobLogView(nullptr); }

  // One notification in user's feed.
  void notice(std::string_view user, std::string title) {
    // The record starts empty and holds one event, so events stored earlier for the user are not
    // carried over.
    notify::notifyLog feed;
    feed.Events.push_back({.ID = "k1",
                           .Kind = "info",
                           .Title = std::move(title),
                           .Body = "All sites saved",
                           .Time = base::Time::Now()});
    ASSERT_TRUE(state::Save(*p.srv->store, "notifications", user, feed));
  }

  // Waits for the job to end before returning its ID, so callers can count on a finished job. The
  // log begins with the manager's own step line, then the command, the step and "unpacking"; a
  // failing job writes these lines too before it returns its error.
  std::string finished(std::string_view title, std::string_view owner, bool fail = false) {
    auto j = p.srv->jobs->StartOwned(title, owner, [fail](job::Job& j) -> base::Result<void> {
      j.Printf("$ apt-get install thing");
      j.Step("Installing the thing");
      j.Printf("unpacking");
      if (fail) return base::Err("disk full");
      return {};
    });
    (void)p.srv->jobs->Wait(j->ID);
    return j->ID;
  }

  Reply get(const std::string& cookie, const std::string& path) {
    return p.Do("GET", path, {"-H", "Cookie: " + cookie});
  }
  Reply post(const std::string& cookie, const std::string& path, const std::string& body,
             bool csrf = true) {
    std::vector<std::string> args = {"-H", "Cookie: " + cookie, "--data", body};
    if (csrf) args.insert(args.end(), {"-H", "X-CSRF-Token: " + p.CSRF(cookie)});
    return p.Do("POST", path, args);
  }

  Panel p;
  std::string admin, alice, bob;
};

TEST_F(JobsPanel, EachCallerSeesOnlyTheJobsItMay) {
  std::string own = finished("Alice job", "alice");
  std::string other = finished("Bob job", "bob");
  std::string panelJob = finished("Panel job", "");
  // Another's job answers 404 on its detail page but 403 on its log and stream. No job has run in
  // the lane "web" here, yet alice gets 403 and not 404: the role decides before the lane is
  // looked up.
  struct Case {
    const char* name;
    std::string cookie;
    std::string path;
    int status;
  } cases[] = {
      {"own detail", alice, "/app/jobs/" + own, 200},
      {"other's detail is not found", alice, "/app/jobs/" + other, 404},
      {"ownerless detail is not found", alice, "/app/jobs/" + panelJob, 404},
      {"admin sees any detail", admin, "/app/jobs/" + other, 200},
      {"own log", alice, "/app/jobs/" + own + "/log", 200},
      {"other's log", alice, "/app/jobs/" + other + "/log", 403},
      {"ownerless log", alice, "/app/jobs/" + panelJob + "/log", 403},
      {"other's stream", alice, "/app/jobs/" + other + "/stream", 403},
      {"unknown job's log", admin, "/app/jobs/j999999/log", 404},
      {"lane log for users", alice, "/app/jobs/ref/web/log", 403},
      {"missing lane log", admin, "/app/jobs/ref/nolane/log", 404},
      {"delete read with GET is a detail", admin, "/app/jobs/delete", 404},
      {"trailing slash", admin, "/app/jobs/" + own + "/", 404},
      {"empty rest", admin, "/app/jobs/", 404},
      {"four parts", admin, "/app/jobs/ref/a/b/log", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get(c.cookie, c.path).status, c.status);
  }
  Reply missing = get(admin, "/app/jobs/j999999/log");
  EXPECT_EQ(missing.body, "No log available.");
  Reply forbidden = get(alice, "/app/jobs/" + other + "/log");
  EXPECT_EQ(forbidden.body, "forbidden\n");

  // The history of an account user holds its own job only; the administrator's holds all.
  Reply page = get(alice, "/app/jobs");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Alice job"), std::string::npos);
  EXPECT_EQ(page.body.find("Bob job"), std::string::npos);
  EXPECT_EQ(page.body.find("Panel job"), std::string::npos);
  page = get(admin, "/app/jobs?user=mine");
  EXPECT_NE(page.body.find("Panel job"), std::string::npos);
  EXPECT_EQ(page.body.find("Bob job"), std::string::npos);
  page = get(admin, "/app/jobs");
  EXPECT_NE(page.body.find("Bob job"), std::string::npos);
}

// The administrator's owner filter is a select of the accounts while a select lists them all;
// past that a search field that names none of them, empty for every owner.
TEST_F(JobsPanel, TheOwnerFilterIsASearchFieldPastTheMostASelectLists) {
  Reply few = get(admin, "/app/jobs");
  ASSERT_EQ(few.status, 200);
  EXPECT_NE(few.body.find(R"(<option value="bob">bob</option>)"), std::string::npos) << few.body;
  EXPECT_EQ(few.body.find(R"(list="jobs-user-suggest")"), std::string::npos);

  // Fills up to the limit exactly: alice and bob are two, so kPickSelectMax - 2 accounts are
  // added. For a limit of 5 the loop would end with shop3, and the next account would be one too
  // many.
  for (size_t i = 1; i + 2 <= kPickSelectMax; ++i) p.AddAccount("shop" + std::to_string(i));
  Reply most = get(admin, "/app/jobs");
  EXPECT_NE(most.body.find(R"(<option value="shop1">shop1</option>)"), std::string::npos);

  p.AddAccount("extra");
  Reply many = get(admin, "/app/jobs");
  EXPECT_NE(many.body.find(R"(id="jobs-user" name="user" value="" list="jobs-user-suggest")"),
            std::string::npos)
      << many.body;
  EXPECT_EQ(many.body.find(R"(<option value="shop1")"), std::string::npos);
}

TEST_F(JobsPanel, LogsAtTheCallersLevel) {
  job::SetPlanJobLogView([](std::string_view) { return std::string("short"); });
  std::string id = finished("Install thing", "alice");
  // Asking for more than the plan allows gets the plan's level.
  Reply r = get(alice, "/app/jobs/" + id + "/log?fmt=raw");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
  // The "short" log drops the commands and keeps the step titles, so the apt-get line is gone
  // while the step remains.
  EXPECT_EQ(r.body.find("apt-get"), std::string::npos);
  EXPECT_NE(r.body.find("Installing the thing"), std::string::npos);
  // Less is granted: the administrator's status line.
  r = get(admin, "/app/jobs/" + id + "/log?fmt=status");
  EXPECT_EQ(r.body, "Done\n");
  r = get(admin, "/app/jobs/" + id + "/log?fmt=bogus");
  EXPECT_NE(r.body.find("$ apt-get install thing"), std::string::npos);

  // The lane route hands administrators the lane's latest log unfiltered.
  auto j = p.srv->jobs->StartRef("Apply web", "web", [](job::Job& j) -> base::Result<void> {
    j.Printf("$ nginx -t");
    return {};
  });
  (void)p.srv->jobs->Wait(j->ID);
  r = get(admin, "/app/jobs/ref/web/log");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("$ nginx -t"), std::string::npos);
}

TEST_F(JobsPanel, FeedClearAndDelete) {
  std::string own = finished("Alice job", "alice", /*fail=*/true);
  std::string mine = finished("Panel job", "");
  std::string bobs = finished("Bob job", "bob");
  notice("alice", "Backup done");

  Reply feed = get(alice, "/app/jobs/feed");
  ASSERT_EQ(feed.status, 200);
  EXPECT_EQ(feed.header.Get("Content-Type"), "application/json");
  // The pattern fixes the order of the fields and stops before the value of "fin", which differs
  // from run to run.
  EXPECT_NE(feed.body.find(R"("id":")" + own +
                           R"(","title":"Alice job","result":"error",)"
                           R"("status":"disk full","running":false,"fin":)"),
            std::string::npos)
      << feed.body;
  EXPECT_EQ(feed.body.find("Bob job"), std::string::npos);
  EXPECT_NE(feed.body.find(R"("now":)"), std::string::npos);
  // Administrators get the ownerless jobs, not the account users'.
  Reply adminFeed = get(admin, "/app/jobs/feed");
  EXPECT_NE(adminFeed.body.find("Panel job"), std::string::npos);
  EXPECT_EQ(adminFeed.body.find("Alice job"), std::string::npos);

  // Clearing changes state: a GET or a POST without the token does nothing.
  EXPECT_EQ(get(alice, "/app/jobs/clear").status, 405);
  EXPECT_EQ(post(alice, "/app/jobs/clear", "", /*csrf=*/false).status, 403);
  // Both refused requests must have left the feed as it was, which their status codes alone do not
  // show.
  EXPECT_NE(get(alice, "/app/jobs/feed").body.find("Alice job"), std::string::npos);
  Reply cleared = post(alice, "/app/jobs/clear", "");
  ASSERT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, "{\"ok\":true}\n");
  EXPECT_NE(get(alice, "/app/jobs/feed").body.find(R"({"jobs":[],"now":)"), std::string::npos);

  // Deleting: administrators only; "mine" takes the finished ownerless and own jobs and keeps
  // the running ones and the account users'.
  job::Signal release;
  // The job blocks on release and so counts as running through both deletions. It holds release by
  // reference, so the test must close the signal and wait for the job before it returns.
  auto running = p.srv->jobs->Start("Long job", [&release](job::Job&) -> base::Result<void> {
    release.Wait();
    return {};
  });
  EXPECT_EQ(post(alice, "/app/jobs/delete", "all=1&user=all").status, 403);
  // Of the three finished jobs only the panel's has no owner, and root owns none, so exactly one
  // is deleted.
  Reply del = post(admin, "/app/jobs/delete", "all=1&user=mine");
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "{\"deleted\":1}\n");
  EXPECT_FALSE(p.srv->jobs->JobInfo(mine));
  EXPECT_TRUE(p.srv->jobs->JobInfo(bobs));
  EXPECT_TRUE(p.srv->jobs->JobInfo(running->ID));
  // Named ids: a running job is left out, an unknown one still counts.
  del = post(admin, "/app/jobs/delete", "id=" + running->ID + "&id=" + bobs + "&id=j424242");
  EXPECT_EQ(del.body, "{\"deleted\":2}\n");
  EXPECT_FALSE(p.srv->jobs->JobInfo(bobs));
  EXPECT_TRUE(p.srv->jobs->JobInfo(running->ID));
  release.Close();
  (void)p.srv->jobs->Wait(running->ID);
}

TEST_F(JobsPanel, HistoryPagesAndPreferences) {
  // 26 jobs are one more than a page holds. Each ends before the next starts, so job 0 is the
  // oldest and comes last in the newest-first list.
  for (int i = 0; i < 26; ++i) finished("Numbered job " + std::to_string(i), "alice");
  Reply first = get(alice, "/app/jobs");
  ASSERT_EQ(first.status, 200);
  EXPECT_NE(first.body.find("Page 1 of 2 \u00b7 26 jobs"), std::string::npos);
  Reply last = get(alice, "/app/jobs?page=7");
  EXPECT_NE(last.body.find("Page 2 of 2"), std::string::npos);
  // The oldest job is the one row of the second page.
  EXPECT_NE(last.body.find("Numbered job 0<"), std::string::npos);
  // The "<" marks the end of the title, so titles such as "Numbered job 10" do not match.
  EXPECT_EQ(last.body.find("Numbered job 1<"), std::string::npos);
  // The page links of a list shown for one account keep showing that account's jobs.
  Reply filtered = get(admin, "/app/jobs?user=alice");
  EXPECT_NE(filtered.body.find(R"(href="/app/jobs?user=alice&amp;page=2")"), std::string::npos)
      << filtered.body;

  // An account user below the raw level keeps its log settings whatever it posts.
  Reply saved = post(alice, "/app/jobs", "notifications=off&log_format=short&job_modal=off");
  EXPECT_EQ(saved.status, 303);
  std::string to = saved.header.Get("Location");
  EXPECT_TRUE(to.starts_with("/app/jobs?")) << to;
  EXPECT_NE(to.find("tab=settings"), std::string::npos) << to;
  EXPECT_NE(to.find("flash=Preferences+saved."), std::string::npos) << to;
  // Read back from the store to see what was saved: notifications went off as posted, while the
  // format is still empty and JobModalOff still false despite "job_modal=off".
  model::UserPrefs prefs = userPrefs(*p.srv->store, "alice");
  EXPECT_TRUE(prefs.NotificationsOff);
  EXPECT_EQ(prefs.LogFormat, "");
  EXPECT_FALSE(prefs.JobModalOff);
  // With notifications off the tray still lists the user's notifications, but no jobs.
  notice("alice", "Backup done");
  Reply feed = get(alice, "/app/jobs/feed");
  EXPECT_EQ(feed.body.find("Numbered job"), std::string::npos);
  EXPECT_NE(feed.body.find("Backup done"), std::string::npos);

  // The body leaves out job_modal, and JobModalOff is true afterwards: for an administrator a
  // missing field counts as off, like an unticked box.
  post(admin, "/app/jobs", "notifications=on&log_format=short");
  prefs = userPrefs(*p.srv->store, "root");
  EXPECT_EQ(prefs.LogFormat, "short");
  EXPECT_TRUE(prefs.JobModalOff);
  EXPECT_NE(get(admin, "/app/jobs").body.find(R"(data-fmt="short")"), std::string::npos);
}

// curl -N on a job's stream in the background; the body once the stream ends.
std::future<std::string> follow(Panel& p, const std::string& cookie, const std::string& id,
                                const std::string& lastID = "") {
  // -N turns off curl's output buffering and -k its certificate check. --max-time ends a stream
  // that does not close by itself, so the test fails after 20 seconds instead of hanging.
  std::string cmd =
      "curl -skN --http1.1 --max-time 20 -H " + servertest::shellQuote("Cookie: " + cookie);
  if (!lastID.empty()) cmd += " -H " + servertest::shellQuote("Last-Event-ID: " + lastID);
  cmd += " " + servertest::shellQuote(p.https->URL("/app/jobs/" + id + "/stream"));
  // The command is copied into the task, as cmd is gone once follow returns. std::launch::async
  // starts curl at once; a deferred task would open the stream only at get().
  return std::async(std::launch::async, [cmd] { return httpd::httptest::RunCommand(cmd).out; });
}

// The same stream read as it comes, for a test that waits for what it reads.
std::unique_ptr<httpd::httptest::Follow> followLive(Panel& p, const std::string& cookie,
                                                    const std::string& id) {
  return std::make_unique<httpd::httptest::Follow>(
      "curl -skN --http1.1 -H " + servertest::shellQuote("Cookie: " + cookie) + " " +
      servertest::shellQuote(p.https->URL("/app/jobs/" + id + "/stream")));
}

TEST_F(JobsPanel, LiveLogStream) {
  // A finished job: every line at once (the first is the manager's own step line), then
  // "done", and no state event.
  std::string id = finished("Failing job", "alice", /*fail=*/true);
  std::string body = follow(p, admin, id).get();
  // The ids are line numbers from 1. The manager's line takes 1, so the command is 2, the step 3
  // and "unpacking" 4.
  EXPECT_NE(body.find("id: 2\ndata: $ apt-get install thing\n\n"), std::string::npos) << body;
  EXPECT_NE(body.find("id: 4\ndata: unpacking\n\n"), std::string::npos);
  EXPECT_NE(body.find("event: done\ndata: failed: disk full\n\n"), std::string::npos);
  EXPECT_EQ(body.find("event: state"), std::string::npos);
  // Resumed after line 2; a non-number starts at the first line.
  body = follow(p, admin, id, "2").get();
  EXPECT_EQ(body.find("id: 1\n"), std::string::npos);
  EXPECT_NE(body.find("id: 3\n"), std::string::npos);
  EXPECT_NE(follow(p, admin, id, "x").get().find("id: 1\n"), std::string::npos);

  // A running job of a short-level user: the step line only, with its place in the whole log.
  job::SetPlanJobLogView([](std::string_view) { return std::string("short"); });
  job::Signal go;
  auto j = p.srv->jobs->StartOwned("Slow job", "alice", [&go](job::Job& j) -> base::Result<void> {
    j.Printf("$ first");
    go.Wait();
    j.Printf("$ second");
    j.Step("Writing files");
    return {};
  });
  auto live = followLive(p, alice, j->ID);
  // This wait must come before go is closed: it proves that the client is connected while the job
  // runs. Closed earlier, the job could end first, and a finished job's stream has no state event.
  EXPECT_TRUE(live->WaitFor("event: state\ndata: running\n\n")) << live->Text();
  go.Close();
  EXPECT_TRUE(live->WaitFor("event: done\n")) << live->Text();
  body = live->Stop();
  EXPECT_EQ(body.find("$ first"), std::string::npos);
  // The id counts the hidden lines too: 1 is the manager's, 2 and 3 are the commands, 4 is the
  // step.
  size_t step = body.find("id: 4\ndata: ");
  ASSERT_NE(step, std::string::npos) << body;
  // "id: 4", a newline and "data: " are 5 + 1 + 6 = 12 characters, so the text runs from step + 12
  // to the next newline.
  std::string data = body.substr(step + 12, body.find('\n', step + 12) - step - 12);
  EXPECT_TRUE(data.ends_with("Writing files")) << data;
  EXPECT_FALSE(data.starts_with("\u25b8")) << data;
  EXPECT_NE(body.find("event: done\ndata: success\n\n"), std::string::npos);
  // A job that has left memory is not streamed.
  EXPECT_EQ(get(admin, "/app/jobs/j999999/stream").status, 404);
}

TEST_F(JobsPanel, StreamKeepaliveReachesTheClientWhileTheJobWaits) {
  // The page is replaced before the stream is opened, with an interval short enough for a test to
  // wait for. It works on the running panel's own job manager, so it finds the job started below.
  p.srv->jobsPage = std::make_unique<JobsPage>(JobsPageDeps{.store = *p.srv->store,
                                                            .jobs = *p.srv->jobs,
                                                            .kit = *p.srv->kit,
                                                            .accounts = *p.srv->accounts,
                                                            .notifier = *p.srv->notifier,
                                                            .keepalive = 200ms});
  job::Signal go;
  auto j = p.srv->jobs->Start("Quiet job", [&go](job::Job&) -> base::Result<void> {
    go.Wait();
    return {};
  });
  auto live = followLive(p, admin, j->ID);
  // A line that starts with a colon is a comment in an event stream, which clients skip. It has to
  // arrive before go is closed, while the job sends nothing that could push it out of a buffer.
  EXPECT_TRUE(live->WaitFor(": keepalive\n\n")) << live->Text();
  go.Close();
  EXPECT_TRUE(live->WaitFor("event: done\ndata: success")) << live->Text();
}

}  // namespace
}  // namespace panel::server
