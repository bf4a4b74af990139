/*
 * Drives the Backups page with requests to a test panel and compares the HTML, the redirects and
 * the stored records with what is expected; the last tests call the page's text and form helpers
 * directly. Each test builds its own BackupsPanel, so no records pass from one test to the next.
 * Long lists are saved straight into the panel's store, which tests paging without running a task.
 * Form posts that succeed answer with a redirect, so most tests follow it before they look for the
 * message; refused posts answer with the page itself.
 */
#include "internal/server/backups/backups.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/backup/runs.h"
#include "internal/backup/task.h"
#include "internal/backupdest/conns.h"
#include "internal/i18n/i18n.h"
#include "internal/server/page_kit.h"
#include "internal/server/server_test_fixture.h"
#include "internal/state/state.h"

namespace panel::server {
namespace {

namespace fs = std::filesystem;
using servertest::has;
using servertest::jobOf;
using servertest::Panel;
using servertest::Reply;
using system::testing::ReadText;
using system::testing::WriteFile;

// The panel with a Backups page whose account archives are small files, so that tasks run
// through to their destination.
struct BackupsPanel {
  // Has to stay the first member: the cookies, the destination directory and the tasks below are
  // all made from it, and members are initialised in the order they are declared. It is also
  // destroyed last, after the tasks that hold raw pointers to its store and connections.
  Panel panel;
  std::string admin = panel.Cookie("root", "admin");
  std::string bob = panel.Cookie("bob", "user");
  std::string dest = panel.tmp / "dest";
  // Stands in for real account backups: the account list is fixed, and backupAccount writes a
  // one-line file at the path it is given and reports success. The rest of a run, from the job to
  // the files in the destination, is the real code.
  backup::BackupTasks tasks{{.store = panel.srv->store.get(),
                             .root = panel.srv->cfg.Root(),
                             .conns = panel.srv->remoteConns.get(),
                             .accounts =
                                 [] {
                                   return std::vector<std::string>{"alice", "bob"};
                                 },
                             .backupAccount = [](const std::string& user, const std::string& path,
                                                 base::Writer&) -> base::Result<void> {
                               WriteFile(path, "archive of " + user);
                               return {};
                             }}};

  // Gives the server a page built on this object's own tasks, so a test can post a form and then
  // read the result through p.tasks. Only bob is added as an account of the panel, although the
  // stub above also lists alice.
  BackupsPanel() {
    panel.AddAccount("bob");
    panel.srv->backupsPage = std::make_unique<BackupsPage>(
        BackupsPageDeps{.tasks = tasks,
                        .conns = *panel.srv->remoteConns,
                        .accounts = *panel.srv->accountMgr,
                        .jobs = *panel.srv->jobs,
                        .kit = *panel.srv->kit,
                        .ownAddrs = [] { return std::vector<std::string>{"192.0.2.10"}; }});
  }
  // script: as the page's script sends it, which takes a job's id in JSON.
  Reply post(const std::string& cookie, const std::string& path, std::vector<std::string> fields,
             bool script = false) {
    return servertest::PostForm(panel, cookie, path, std::move(fields), script);
  }
  Reply get(const std::string& cookie, const std::string& path) {
    return panel.Do("GET", path, {"-H", "Cookie: " + cookie});
  }
  // Records n runs of one task, a minute apart; run i ran job "job<i>".
  void saveRuns(int n) {
    // The number in the ID is padded to six digits so that sorting IDs as text agrees with sorting
    // runs by start time: run 9 is 000009 and comes before 000010. Run 2 starts at 1717200120 and
    // finishes 42 seconds later.
    for (int i = 0; i < n; ++i) {
      backup::backupRun run;
      run.ID = fmt::format("20240601-{:06}.000", i);
      run.TaskName = "Nightly";
      run.Kind = "accounts";
      run.Started = base::Time::FromUnix(1717200000 + i * 60);
      run.Finished = run.Started.Add(std::chrono::seconds(42));
      run.Status = "ok";
      run.JobID = fmt::format("job{}", i);
      // A failed ASSERT leaves only this function, not the test that called it. Callers therefore
      // wrap saveRuns in ASSERT_NO_FATAL_FAILURE, or they would go on with too few runs.
      ASSERT_TRUE(state::Save(*panel.srv->store, backup::kRunsKind, run.ID, run));
    }
  }
};

// Takes one task through its whole life: refused forms, a save, a run, its line in the history,
// the editor and the deletion. The steps depend on each other, since the id and the job come from
// earlier replies.
TEST(BackupsPage, TasksRunAndShowInTheRunHistory) {
  BackupsPanel p;
  EXPECT_EQ(p.get(p.bob, "/app/backups").status, 403);

  Reply page = p.get(p.admin, "/app/backups?tab=tasks&new=1");
  ASSERT_EQ(page.status, 200) << page.body;
  // A new task's form starts with a retention of 7; TabsAndScheduleTexts checks the same default
  // on the form object.
  EXPECT_TRUE(has(page, "name=\"retention\" value=\"7\"")) << page.body;

  // Refusals keep the editor open with what was typed.
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    // Searched for in the HTML, so it is written as the page escapes it: the quotes around FTP are
    // character references here. The cases mostly supply what the others lack, so that the message
    // shown belongs to the fault named.
    std::string want;
  } refused[] = {
      {"no name", {"action=task-save", "name=", "dest_type=local"}, "Give the task a name."},
      {"no accounts",
       {"action=task-save", "name=Nightly", "dest_type=local", "dest_path=/x"},
       "Pick at least one account (or choose “All accounts”)."},
      {"no passphrase",
       {"action=task-save", "name=Nightly", "all_accounts=1", "encrypt=1", "dest_type=local",
        "dest_path=/x"},
       "Enter a passphrase to encrypt the backup (or turn encryption off)."},
      {"bad type",
       {"action=task-save", "name=Nightly", "all_accounts=1", "dest_type=FTP"},
       "unknown destination type &#34;FTP&#34;"},
      {"missing saved",
       {"action=task-save", "name=Nightly", "all_accounts=1", "dest_type=saved",
        "dest_conn=0123456789ab"},
       "saved connection not found"},
      {"forged id",
       {"action=task-save", "id=0123456789ab", "name=Nightly", "all_accounts=1", "dest_type=local",
        "dest_path=/x"},
       "no such backup task"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Reply r = p.post(p.admin, "/app/backups", c.fields);
    // A refusal is answered with 200 and the form itself, while a save redirects. Looking for the
    // hidden action field as well proves that the editor is still open and not merely that the
    // message was printed.
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(r, c.want)) << r.body;
    EXPECT_TRUE(has(r, "name=\"action\" value=\"task-save\""));
  }
  // None of the refused forms left a task behind, the one with an unknown id included: an id that
  // is not stored is refused, not used for a new task.
  EXPECT_TRUE(p.tasks.backupTasks().empty());

  Reply saved = servertest::Followed(
      p.panel, p.admin,
      p.post(p.admin, "/app/backups",
             {"action=task-save", "name=Nightly", "accounts=bob", "retention=2", "freq=daily",
              "hour=2", "enabled=1", "dest_type=local", "dest_path=" + p.dest}));
  EXPECT_TRUE(has(saved, "Backup task saved.")) << saved.body;
  ASSERT_EQ(p.tasks.backupTasks().size(), 1u);
  std::string id = p.tasks.backupTasks()[0].ID;
  // The form sent hour=2 and no minute, which reads as 02:00 in the list.
  EXPECT_TRUE(has(saved, "Daily 02:00"));
  EXPECT_TRUE(has(saved, "1 account(s)"));

  EXPECT_TRUE(has(p.post(p.admin, "/app/backups", {"action=task-run", "id=000000000000"}),
                  "No such task."));
  // Sent as the page's script sends it, because the test needs the job's id to wait for it.
  Reply run = p.post(p.admin, "/app/backups", {"action=task-run", "id=" + id}, true);
  std::string job = jobOf(run);
  ASSERT_FALSE(job.empty()) << run.status << run.body;
  // The task runs as a background job. Without this wait the destination could still be empty when
  // its files are counted below.
  ASSERT_TRUE(p.panel.srv->jobs->Wait(job));
  // One account was chosen, so one run leaves exactly one entry in the destination. The retention
  // of 2 is not reached yet, so nothing has been pruned.
  ASSERT_EQ(std::distance(fs::directory_iterator(p.dest), fs::directory_iterator()), 1);
  Reply runs = p.get(p.admin, "/app/backups?tab=runs");
  EXPECT_TRUE(has(runs, "href=\"/app/jobs/" + job + "\"")) << runs.body;
  EXPECT_TRUE(has(runs, ">ok<"));
  // The task itself remembers the job that ran it last, apart from the record in the run history.
  EXPECT_EQ(p.tasks.loadTask(id)->LastJobID, job);

  // The editor of a stored task shows its values, never its secrets.
  Reply edit = p.get(p.admin, "/app/backups?edit=" + id);
  EXPECT_TRUE(has(edit, "value=\"Nightly\"")) << edit.body;
  EXPECT_TRUE(has(edit, "name=\"id\" value=\"" + id + "\""));
  EXPECT_TRUE(
      has(servertest::Followed(p.panel, p.admin,
                               p.post(p.admin, "/app/backups", {"action=task-delete", "id=" + id})),
          "Backup task deleted."));
  EXPECT_TRUE(p.tasks.backupTasks().empty());
}

// The number after each occurrence of marker in body, in the page's order: the runs or
// tasks a paged list shows.
std::vector<int> numbersAfter(const std::string& body, const std::string& marker) {
  std::vector<int> out;
  for (size_t at = body.find(marker); at != std::string::npos; at = body.find(marker, at + 1))
    out.push_back(std::stoi(body.substr(at + marker.size())));
  return out;
}

// Count numbers down from first: a page of a list shown newest first.
std::vector<int> newestFirst(int first, int count) {
  std::vector<int> want;
  for (int i = first; i > first - count; --i) want.push_back(i);
  return want;
}

// The run history is paged: a page reads and shows its fifty runs, newest first, however many
// the history holds, and links to its neighbours on the Runs tab.
TEST(BackupsPage, TheRunHistoryShowsAPageOfRunsNewestFirst) {
  BackupsPanel p;
  // 110 runs at fifty a page make three pages: 109 to 60, 59 to 10, and 9 to 0. The last page is
  // partly filled on purpose, to show that it is not padded or shifted to fifty rows.
  ASSERT_NO_FATAL_FAILURE(p.saveRuns(110));
  // The ampersand is written as HTML escapes it inside an attribute, since this is matched against
  // the page's source. The targets in the cases below are real request paths and use it plain.
  const std::string pageLink = "href=\"/app/backups?tab=runs&amp;page=";
  // A page number past the end shows the last page, and one that is no number shows the first,
  // both with status 200. Their pager links follow from the page shown and not from the number
  // asked for: page 99 links back to page 2.
  struct Case {
    const char* name;
    std::string target;
    std::vector<int> want;
    std::string label, prevPage, nextPage;  // "" where the pager has no such link
  } cases[] = {
      {"first", "/app/backups?tab=runs", newestFirst(109, 50), "Page 1 of 3", "", "2"},
      {"middle", "/app/backups?tab=runs&page=2", newestFirst(59, 50), "Page 2 of 3", "1", "3"},
      {"last", "/app/backups?tab=runs&page=3", newestFirst(9, 10), "Page 3 of 3", "2", ""},
      {"past the end", "/app/backups?tab=runs&page=99", newestFirst(9, 10), "Page 3 of 3", "2", ""},
      {"bad page", "/app/backups?tab=runs&page=x", newestFirst(109, 50), "Page 1 of 3", "", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = p.get(p.admin, c.target);
    ASSERT_EQ(r.status, 200) << r.body;
    // Compares the whole sequence, so a missing, repeated or misplaced run fails the case.
    // saveRuns gives run i the job named job followed by i, which is why the number after the
    // marker identifies the run.
    EXPECT_EQ(numbersAfter(r.body, "href=\"/app/jobs/job"), c.want);
    EXPECT_TRUE(has(r, c.label)) << r.body;
    for (const std::string& link : {c.prevPage, c.nextPage}) {
      // The closing quote is part of the match, so that a link to page 2 is not found in one to
      // page 20.
      if (!link.empty()) EXPECT_TRUE(has(r, pageLink + link + "\"")) << link;
    }
    // Checked in both directions: the first page must have no link back and the last none forward,
    // so a pager that always draws both links fails.
    EXPECT_EQ(has(r, "pager-prev"), !c.prevPage.empty());
    EXPECT_EQ(has(r, "pager-next"), !c.nextPage.empty());
  }
}

// Each row of the run history shows its task, result, error (a dash for none), how long it took
// and a link to its job's log, each escaped for its place: a run that failed says so, one
// without a job has no link.
TEST(BackupsPage, ARunRowShowsItsResultDetailAndLog) {
  BackupsPanel p;
  struct Case {
    const char* name;
    const char* status;
    const char* error;
    const char* job;
    // The history shows whole minutes, rounded down: 42 seconds is 0m, and 3 * 3600 + 5 * 60 =
    // 11100 seconds is 3h 5m.
    int seconds;
    // Matched as one run of text, including the line breaks and indentation between cells, so that
    // the order of the cells is tested too. Changing the indentation of the row's template means
    // changing these strings.
    std::string cells;  // from the result cell to the log cell
  } cases[] = {
      {"succeeded", "ok", "", "job-a", 42,
       "<td data-label=\"Took\">0m</td>\n        <td data-label=\"Result\"><span class=\"pill "
       "on\">ok</span></td>\n        <td data-label=\"Detail\">—</td>\n        <td><a "
       "href=\"/app/jobs/job-a\">Log</a></td>"},
      {"failed, with markup in its error", "error", "bob: <b>upload</b> & \"refused\"", "job-b",
       3 * 3600 + 5 * 60,
       "<td data-label=\"Took\">3h 5m</td>\n        <td data-label=\"Result\"><span "
       "class=\"pill err\">failed</span></td>\n        <td data-label=\"Detail\">bob: "
       "&lt;b&gt;upload&lt;/b&gt; &amp; &#34;refused&#34;</td>\n        <td><a "
       "href=\"/app/jobs/job-b\">Log</a></td>"},
      {"a result neither ok nor error", "cancelled", "stopped", "", 0,
       "<td data-label=\"Took\">0m</td>\n        <td data-label=\"Result\"><span class=\"pill "
       "err\">failed</span></td>\n        <td data-label=\"Detail\">stopped</td>\n        "
       "<td></td>"},
  };
  int i = 0;
  for (const Case& c : cases) {
    backup::backupRun run;
    // Each run needs an ID of its own, as the ID is the key it is saved under: with the same one,
    // later cases would replace earlier ones.
    run.ID = fmt::format("20240601-{:06}.000", i++);
    run.TaskName = c.name;
    run.Kind = "accounts";
    run.Started = base::Time::FromUnix(1717200000);
    run.Finished = run.Started.Add(std::chrono::seconds(c.seconds));
    // Only ok gives the "on" pill. The third case has the status cancelled, which the page shows
    // as failed, just like error.
    run.Status = c.status;
    run.Error = c.error;
    run.JobID = c.job;
    ASSERT_TRUE(state::Save(*p.panel.srv->store, backup::kRunsKind, run.ID, run));
  }
  Reply r = p.get(p.admin, "/app/backups?tab=runs");
  ASSERT_EQ(r.status, 200) << r.body;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Finds the row by its task cell, which holds the case's name. The names therefore have to
    // differ from each other and contain nothing that HTML would escape.
    size_t row =
        r.body.find(fmt::format("<td data-label=\"Task\">{} <span class=\"muted\">"
                                "accounts</span></td>",
                                c.name));
    ASSERT_NE(row, std::string::npos) << r.body;
    // Cuts the text at the end of this row. Otherwise the cells of a later row could satisfy the
    // check for this one.
    size_t end = r.body.find("</tr>", row);
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(r.body.substr(row, end - row).find(c.cells), std::string::npos)
        << r.body.substr(row, end - row);
  }
}

// The Accounts backup tab shows a page of the account tasks, newest created first, with the
// count of them all; the server tasks are the System tab's, neither shown nor counted here. With
// script a page link's answer is the tab alone, which takes the tab's place; without, the link
// loads the page. An account user reaches no page of it.
TEST(BackupsPage, TheAccountsTabShowsAPageOfTasks) {
  BackupsPanel p;
  auto save = [&](int i, const char* kind) {
    model::BackupTask t;
    // Twelve hex digits, the shape of the task ids used elsewhere in these tests: task 0 gets
    // 000000a00000 and task 10 gets 000000a0000a.
    t.ID = fmt::format("{:012x}", 0xa00000 + i);
    t.Name = fmt::format("{} task {}", kind, i);
    t.Kind = kind;
    t.AllAccounts = true;
    t.Dest.Type = "local";
    t.Dest.Path = p.dest;
    // One second apart, so a higher number means created later and newestFirst describes the
    // expected order.
    t.Created = base::Time::FromUnix(1717000000 + i);
    ASSERT_TRUE(state::Save(*p.panel.srv->store, backup::kTasksKind, t.ID, t));
  };
  for (int i = 0; i < 110; ++i) ASSERT_NO_FATAL_FAILURE(save(i, "accounts"));
  // The system tasks are the newest of all. If the tab failed to filter by kind, they would head
  // its first page and the count would be 113 instead of 110.
  for (int i = 200; i < 203; ++i) ASSERT_NO_FATAL_FAILURE(save(i, "system"));
  const std::string link = "/app/backups?tab=tasks&amp;page=";
  struct Case {
    const char* name;
    std::string target;
    std::vector<int> want;
    std::string label, prevPage, nextPage;  // "" where the pager has no such link
  } cases[] = {
      {"first", "/app/backups?tab=tasks", newestFirst(109, 50), "Page 1 of 3", "", "2"},
      {"the page's first view", "/app/backups", newestFirst(109, 50), "Page 1 of 3", "", "2"},
      {"middle", "/app/backups?tab=tasks&page=2", newestFirst(59, 50), "Page 2 of 3", "1", "3"},
      {"last", "/app/backups?tab=tasks&page=3", newestFirst(9, 10), "Page 3 of 3", "2", ""},
      {"past the end", "/app/backups?tab=tasks&page=99", newestFirst(9, 10), "Page 3 of 3", "2",
       ""},
      {"bad page", "/app/backups?tab=tasks&page=-1", newestFirst(109, 50), "Page 1 of 3", "", "2"},
  };
  for (const Case& c : cases) {
    // Each target is loaded twice, once as a plain link and once with the headers htmx sends when
    // it swaps a tab. The rows, count and pager must be the same both ways; only what surrounds
    // them differs.
    for (bool script : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (script ? ", with script" : ""));
      std::vector<std::string> headers = {"-H", "Cookie: " + p.admin};
      if (script)
        headers.insert(headers.end(), {"-H", "HX-Request: true", "-H", "HX-Target: bka-tab-tasks"});
      Reply r = p.panel.Do("GET", c.target, headers);
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(numbersAfter(r.body, "<td data-label=\"Task\">accounts task "), c.want);
      EXPECT_TRUE(has(r, "<span class=\"pill\">110</span>")) << r.body;
      EXPECT_TRUE(has(r, c.label));
      for (const std::string& page : {c.prevPage, c.nextPage}) {
        if (page.empty()) continue;
        // The link carries the same address twice: href serves a browser without script, and
        // hx-get fetches the tab for a swap. The swap replaces the tab's outer element, so the
        // answer has to bring that element with it.
        EXPECT_TRUE(has(r, "href=\"" + link + page + "\" hx-get=\"" + link + page +
                               "\" hx-target=\"#bka-tab-tasks\" hx-swap=\"outerHTML\""))
            << page;
      }
      EXPECT_EQ(has(r, "pager-prev"), !c.prevPage.empty());
      EXPECT_EQ(has(r, "pager-next"), !c.nextPage.empty());
      EXPECT_FALSE(has(r, "system task"));
      // With script the answer starts with the tab's own element; without it something else, the
      // page around the tab, comes first. White space before the first tag does not count.
      EXPECT_EQ(std::string(base::TrimSpace(r.body)).starts_with("<div id=\"bka-tab-tasks\">"),
                script);
    }
  }

  // The run history's pager swaps the tab with script the same way.
  ASSERT_NO_FATAL_FAILURE(p.saveRuns(60));
  const std::string runs = "/app/backups?tab=runs&amp;page=2";
  EXPECT_TRUE(has(p.get(p.admin, "/app/backups?tab=runs"),
                  "href=\"" + runs + "\" hx-get=\"" + runs + "\" hx-target=\"#bka-tab-runs\""));

  for (const std::string& target :
       {"/app/backups?tab=tasks&page=2", "/app/backups?tab=runs&page=2"}) {
    SCOPED_TRACE(target);
    // Bob sends the headers that ask for a tab alone, to show that the shorter answer is refused
    // to him like the full page. The body is searched too, as a 403 that still carried the rows
    // would give them away.
    Reply r = p.panel.Do(
        "GET", target,
        {"-H", "Cookie: " + p.bob, "-H", "HX-Request: true", "-H", "HX-Target: bka-tab-tasks"});
    EXPECT_EQ(r.status, 403);
    EXPECT_FALSE(has(r, "accounts task"));
    EXPECT_FALSE(has(r, "/app/jobs/job"));
  }
}

// Each tab of the page carries its own lists alone; another tab holds what asks for it when it
// is first shown (and, without script, a link to the page on that tab), and that request gets
// the tab's content without the page around it.
TEST(BackupsPage, ATabCarriesItsOwnListsAndLoadsTheOthersWhenShown) {
  BackupsPanel p;
  // Three runs and one task fit on one page each. Larger lists would bring in pager links, and
  // their hx-get would break the last check of this test, which expects none in the fragment.
  ASSERT_NO_FATAL_FAILURE(p.saveRuns(3));
  ASSERT_TRUE(
      has(servertest::Followed(p.panel, p.admin,
                               p.post(p.admin, "/app/backups",
                                      {"action=task-save", "kind=accounts", "name=Marker task",
                                       "all_accounts=1", "dest_type=local", "dest_path=" + p.dest,
                                       "freq=daily", "hour=2", "retention=3"})),
          "Backup task saved."));
  const std::vector<std::string> tabs = {"tasks", "system", "restore", "storage", "runs"};
  struct Case {
    const char* tab;
    // Each text must occur in one tab only, as the loop below demands its absence from the pages
    // of the other tabs. The System tab has no such text here, so it is checked only as a tab yet
    // to be loaded.
    const char* own;  // what only that tab's content holds
  } cases[] = {
      {"tasks", "Marker task"},
      {"restore", "action\" value=\"analyze-upload\""},
      {"storage", "action\" value=\"conn-save\""},
      {"runs", "href=\"/app/jobs/job2\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tab);
    Reply page = p.get(p.admin, std::string("/app/backups?tab=") + c.tab);
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(has(page, c.own)) << page.body;
    // The tag ends right after the id when the tab carries its content. A tab still to be loaded
    // has hx-get there instead, so this one match tells the two states apart.
    EXPECT_TRUE(has(page, std::string("id=\"bka-tab-") + c.tab + "\">"));
    for (const Case& other : cases) {
      // Through std::string_view the names are compared as text; two const char pointers would be
      // compared by address.
      if (std::string_view(other.tab) == c.tab) continue;
      EXPECT_FALSE(has(page, other.own)) << other.tab;
    }
    for (const std::string& other : tabs) {
      if (other == c.tab) continue;
      std::string load = "/app/backups?tab=" + other;
      EXPECT_TRUE(has(page, "id=\"bka-tab-" + other + "\" hx-get=\"" + load + "\"")) << other;
      EXPECT_TRUE(has(page, "<a href=\"" + load + "\">")) << other;
    }

    Reply shown = p.panel.Do("GET", std::string("/app/backups?tab=") + c.tab,
                             {"-H", "Cookie: " + p.admin, "-H", "HX-Request: true", "-H",
                              std::string("HX-Target: bka-tab-") + c.tab});
    ASSERT_EQ(shown.status, 200);
    EXPECT_TRUE(has(shown, c.own));
    // rfind with position 0 can match only at the very start, which makes this a test for a
    // prefix.
    EXPECT_EQ(std::string(base::TrimSpace(shown.body))
                  .rfind(std::string("<div id=\"bka-tab-") + c.tab + "\">", 0),
              0u)
        << shown.body.substr(0, 300);
    EXPECT_FALSE(has(shown, "hx-get=")) << "the fragment holds another tab";
  }
}

// An administrator's task takes the administrators' own connections, never an account's: bob's
// connection keeps bob's rules, and a task of the administrators' would use it with theirs.
TEST(BackupsPage, ATaskTakesNoConnectionOfAnAccount) {
  BackupsPanel p;
  // Saves a connection for the owner and reads its id back from the list. Taking the front is
  // right only while the owner has a single connection, so call it once per owner. It uses EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  auto conn = [&](const std::string& owner) {
    model::RemoteConn c;
    c.Owner = owner;
    c.Label = owner + "'s SFTP";
    c.Dest.Type = "sftp";
    c.Dest.Host = "192.0.2.60";
    c.Dest.User = "u";
    c.Dest.Password = "p";
    EXPECT_TRUE(p.panel.srv->remoteConns->saveRemoteConn(c));
    return p.panel.srv->remoteConns->listRemoteConns(owner).front().ID;
  };
  std::string bobs = conn("bob");
  std::string roots = conn("root");
  Reply refused = p.post(
      p.admin, "/app/backups",
      {"action=task-save", "name=Via bob", "accounts=bob", "dest_type=saved", "dest_conn=" + bobs});
  EXPECT_TRUE(has(refused, "that connection is another account")) << refused.body;
  EXPECT_TRUE(p.tasks.backupTasks().empty());
  // The same form with root's own connection is accepted, so the refusal above came from the owner
  // and not from another field. The reply is not looked at; the stored task is.
  p.post(p.admin, "/app/backups",
         {"action=task-save", "name=Via root", "accounts=bob", "dest_type=saved",
          "dest_conn=" + roots});
  ASSERT_EQ(p.tasks.backupTasks().size(), 1u);
  EXPECT_EQ(p.tasks.backupTasks()[0].Dest.ConnID, roots);
}

// Saves, edits, refuses and removes connections of the administrator, and checks at each point
// what the page reveals and what the store still holds.
TEST(BackupsPage, ConnectionsKeepTheirSecrets) {
  BackupsPanel p;
  Reply saved = servertest::Followed(
      p.panel, p.admin,
      p.post(p.admin, "/app/backups",
             {"action=conn-save", "conn_label=Offsite", "dest_type=ftp",
              "dest_host=ftp.example.com", "dest_user=u", "dest_password=hunter2"}));
  EXPECT_TRUE(has(saved, "Connection saved.")) << saved.body;
  auto conns = p.panel.srv->remoteConns->listRemoteConns("root");
  ASSERT_EQ(conns.size(), 1u);
  std::string id = conns[0].ID;
  Reply edit = p.get(p.admin, "/app/backups?editconn=" + id);
  EXPECT_TRUE(has(edit, "Edit connection")) << edit.body;
  EXPECT_FALSE(has(edit, "hunter2"));
  EXPECT_FALSE(has(saved, "hunter2"));
  // The type local is allowed as a task's destination but not as a saved connection.
  EXPECT_TRUE(has(p.post(p.admin, "/app/backups",
                         {"action=conn-save", "conn_label=Bad", "dest_type=local", "dest_path=/"}),
                  "unsupported connection type &#34;local&#34;"));
  // A form never picks the id of a new connection.
  Reply forged = p.post(p.admin, "/app/backups",
                        {"action=conn-save", "conn_id=0123456789ab", "conn_label=Mine",
                         "dest_type=ftp", "dest_host=h", "dest_user=u", "dest_password=x"});
  EXPECT_TRUE(has(forged, "no such connection")) << forged.body;
  EXPECT_EQ(p.panel.srv->remoteConns->listRemoteConns("root").size(), 1u);
  // The page never showed the password, yet the store still has it, and the refused forms in
  // between did not change it.
  EXPECT_EQ(p.panel.srv->remoteConns->getRemoteConn("root", id)->Dest.Password, "hunter2");
  EXPECT_TRUE(
      has(servertest::Followed(p.panel, p.admin,
                               p.post(p.admin, "/app/backups", {"action=conn-delete", "id=" + id})),
          "Connection removed."));
  EXPECT_TRUE(p.panel.srv->remoteConns->listRemoteConns("root").empty());
}

// Each save answers with the tab to load and what was done (post, redirect, get): loading it
// again, as "Run now" does, saves nothing twice.
TEST(BackupsPage, ASaveAnswersWithItsTabSoAReloadSavesNothingTwice) {
  BackupsPanel p;
  auto tasks = [&] { return p.tasks.backupTasks().size(); };
  auto conns = [&] { return p.panel.srv->remoteConns->listRemoteConns("root").size(); };
  auto taskID = [&] { return p.tasks.backupTasks().at(0).ID; };
  auto connID = [&] { return p.panel.srv->remoteConns->listRemoteConns("root").at(0).ID; };
  struct Case {
    const char* name;
    // A function rather than a list, because the ids it puts in the form do not exist when the
    // table is built. It is called just before the post, when the earlier cases have created the
    // task or connection.
    std::function<std::vector<std::string>()> fields;
    // The location carries the message in its query, with spaces written as plus signs, while
    // flash is what the loaded page must show. For the edited task that is its new name, which
    // proves the change was stored.
    std::string location, flash;
    size_t tasks, conns;
  } cases[] = {
      {"a new task",
       [&] {
         return std::vector<std::string>{"action=task-save", "tab=tasks",          "name=Nightly",
                                         "accounts=bob",     "freq=daily",         "enabled=1",
                                         "dest_type=local",  "dest_path=" + p.dest};
       },
       "/app/backups?tab=tasks&flash=Backup+task+saved.", "Backup task saved.", 1, 0},
      {"the task edited",
       [&] {
         return std::vector<std::string>{"action=task-save", "tab=tasks",          "id=" + taskID(),
                                         "name=Weekly",      "accounts=bob",       "freq=weekly",
                                         "dest_type=local",  "dest_path=" + p.dest};
       },
       "/app/backups?tab=tasks&flash=Backup+task+saved.", "Weekly", 1, 0},
      {"a new connection",
       [] {
         return std::vector<std::string>{
             "action=conn-save",          "tab=storage", "conn_label=Offsite",   "dest_type=ftp",
             "dest_host=ftp.example.com", "dest_user=u", "dest_password=hunter2"};
       },
       "/app/backups?tab=storage&flash=Connection+saved.", "Connection saved.", 1, 1},
      {"the connection removed",
       [&] {
         return std::vector<std::string>{"action=conn-delete", "id=" + connID()};
       },
       "/app/backups?tab=storage&flash=Connection+removed.", "Connection removed.", 1, 0},
      {"the task deleted",
       [&] {
         return std::vector<std::string>{"action=task-delete", "id=" + taskID()};
       },
       "/app/backups?tab=tasks&flash=Backup+task+deleted.", "Backup task deleted.", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply saved = p.post(p.admin, "/app/backups", c.fields());
    ASSERT_EQ(saved.status, 303) << saved.body;
    EXPECT_EQ(saved.header.Get("Location"), c.location);
    // Loads the target twice, as a browser does on reload. The counts after the loop must still be
    // those of a single save; for the edit they also show that no second task was made.
    for (int load = 0; load < 2; ++load) {
      Reply page = p.get(p.admin, c.location);
      ASSERT_EQ(page.status, 200);
      EXPECT_TRUE(has(page, c.flash)) << page.body;
    }
    EXPECT_EQ(tasks(), c.tasks);
    EXPECT_EQ(conns(), c.conns);
  }
}

// An account user may test destinations too, but within limits. The answers are JSON with ok, and
// err when it failed, and are compared as text with the final line break.
TEST(BackupsPage, TestDestAnswersAsTheUserMayUseIt) {
  BackupsPanel p;
  Reply local = p.post(p.bob, "/app/backups/test-dest", {"dest_type=local"});
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.body, "{\"ok\":true}\n");
  EXPECT_EQ(local.header.Get("Content-Type"), "application/json");
  // The address is the machine itself, which an account user may not reach through this test. Only
  // the start and the end of the answer are compared, so the rest of the message may change.
  Reply sftp = p.post(p.bob, "/app/backups/test-dest",
                      {"dest_type=sftp", "dest_host=127.0.0.1", "dest_user=u", "dest_password=p"});
  EXPECT_TRUE(sftp.body.starts_with("{\"err\":\"127.0.0.1 points at a private or internal "))
      << sftp.body;
  EXPECT_TRUE(sftp.body.ends_with(",\"ok\":false}\n"));
  Reply rclone = p.post(p.bob, "/app/backups/test-dest", {"dest_type=rclone", "dest_path=r:x"});
  EXPECT_TRUE(has(rclone, "for administrators only")) << rclone.body;
  EXPECT_EQ(p.get(p.bob, "/app/backups/test-dest").status, 405);
}

// A run's time as the history shows it: the server's local minute, its digits padded.
TEST(BackupsPage, RunTimesShowTheLocalMinute) {
  // Copied into a string, since the pointer from getenv may no longer hold after setenv. The flag
  // beside it tells an unset TZ from an empty one, so that the end of the test can restore either.
  std::string before = std::getenv("TZ") ? std::getenv("TZ") : "";
  bool had = std::getenv("TZ") != nullptr;
  struct Case {
    const char* name;
    // POSIX zones count westwards, so the sign is the reverse of the usual one. IST-5:30 is ahead
    // of UTC: 18:45 plus 5:30 is 00:15 on the next day. EST5 is behind: 02:00 less 5 hours is
    // 21:00 on the day before.
    const char* tz;
    const char* utc;  // RFC 3339
    const char* want;
  } cases[] = {
      {"every field of one digit", "UTC0", "2026-01-02T03:04:59Z", "2026-01-02 03:04"},
      {"every field of two digits", "UTC0", "2026-12-31T23:59:00Z", "2026-12-31 23:59"},
      {"a zone half an hour off, into the next year", "IST-5:30", "2026-12-31T18:45:00Z",
       "2027-01-01 00:15"},
      {"a zone behind, into the day before", "EST5", "2026-03-01T02:00:00Z", "2026-02-28 21:00"},
      {"a year of three digits", "UTC0", "0999-06-07T08:09:00Z", "0999-06-07 08:09"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    // The new zone counts only from tzset on, which is why it is called after each setenv before a
    // time is turned into local fields. TZ belongs to the whole process, so no other thread should
    // format times meanwhile.
    auto t = base::Time::ParseRFC3339(c.utc);
    ASSERT_TRUE(t);
    EXPECT_EQ(localMinute(*t), c.want);
  }
  // A time that was never set gives an empty text and not a date.
  EXPECT_EQ(localMinute(base::Time{}), "");
  if (had) {
    ::setenv("TZ", before.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(BackupsPage, TabsAndScheduleTexts) {
  BackupTaskForm server;
  server.Kind = "full-server";
  BackupTaskForm pg;
  pg.Kind = "pg-snapshot";
  // Shows what wins when the inputs disagree. The outcome of an action beats the tab asked for,
  // and so does an open editor, which leads to the tab of its task's kind: pg-snapshot to tasks,
  // full-server to system. Two other names lead to storage, and an unknown one to tasks.
  struct Case {
    const char* requested;
    const char* outcome;
    const BackupTaskForm* editor;
    const char* want;
  } tabs[] = {
      {"cloud", "", nullptr, "storage"},       {"connections", "", nullptr, "storage"},
      {"runs", "", nullptr, "runs"},           {"nonsense", "", nullptr, "tasks"},
      {"runs", "storage", nullptr, "storage"}, {"runs", "", &pg, "tasks"},
      {"runs", "", &server, "system"},         {"system", "", nullptr, "system"},
  };
  for (const Case& c : tabs) {
    SCOPED_TRACE(c.requested);
    std::string got = backupResolveTab(c.requested, c.outcome, c.editor);
    EXPECT_EQ(got, c.want);
  }
  auto cat = i18n::For("en");
  struct Sched {
    const char* freq;
    // The weekday wraps around the week with Sunday as 0: 7 is Sunday again and -1 is Saturday.
    // Fields that a frequency does not use are 0 here and leave no trace in the text.
    int64_t hour, minute, weekday, dom;
    const char* want;
  } scheds[] = {
      {"daily", 2, 0, 0, 0, "Daily 02:00"},
      {"hourly", 0, 5, 0, 0, "Hourly at :05"},
      {"weekly", 3, 30, 7, 0, "Sunday 03:30"},
      {"weekly", 3, 0, -1, 0, "Saturday 03:00"},
      {"monthly", 4, 0, 0, 15, "Monthly day 15 04:00"},
      {"off", 0, 0, 0, 0, "Off (manual)"},
      {"", 0, 0, 0, 0, "Off (manual)"},
  };
  for (const Sched& s : scheds) {
    SCOPED_TRACE(s.want);
    EXPECT_EQ(scheduleLabel(*cat, s.freq, s.hour, s.minute, s.weekday, s.dom), s.want);
  }
  model::BackupTask full;
  full.Kind = "full";
  EXPECT_EQ(taskScopeLabel(*cat, full), "Whole server + accounts");
  EXPECT_TRUE(serverTaskKind(full.Kind));
  // The task is enabled and has a next run stored, but its schedule is off, so the row shows no
  // next run: the frequency decides, not the stored time.
  model::BackupTask off;
  off.Enabled = true;
  off.Schedule.Freq = "off";
  off.NextRun = base::Time::FromUnix(1000);
  EXPECT_EQ(taskRow(*cat, off).NextRun, "");
  // With no task to edit, the form gets its defaults: an enabled task for accounts to a local
  // destination, with no schedule but hour 2 already filled in, keeping 7 backups.
  BackupTaskForm fresh = buildTaskForm(nullptr, {"bob"}, {});
  EXPECT_EQ(fresh.Kind, "accounts");
  EXPECT_EQ(fresh.Dest.Type, "local");
  EXPECT_EQ(fresh.Freq, "off");
  EXPECT_EQ(fresh.Hour, 2);
  EXPECT_EQ(fresh.Retention, 7);
  EXPECT_TRUE(fresh.Enabled);
}

}  // namespace
}  // namespace panel::server
