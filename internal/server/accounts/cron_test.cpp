/*
 * Checks the wording of schedules directly and the cron page end to end: forms are posted through
 * a panel, and the outcome is read back from the replies, the cron engine's records, the files on
 * the host and the job manager. The page tests share CronPanel, whose answer() gives the bare
 * reply to a form and whose post() follows it to the page shown. Whatever builds a CronPanel runs
 * in InSandbox, because the fixture adds a real system user. Steps within a test depend on their
 * order, as later ones use the jobs and the on or off state that earlier ones left.
 */
#include "internal/server/accounts/cron.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/cron/cron.h"
#include "internal/i18n/i18n.h"
#include "internal/model/user.h"
#include "internal/plan/plan.h"
#include "internal/server/accounts/users.h"
#include "internal/server/server_test_fixture.h"
#include "internal/state/state.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/process.h"

namespace panel::server {
namespace {

using servertest::Panel;
using servertest::Reply;

// The rows from "0 0 1 1 *" on must come back unchanged: a day of the month tied to a month,
// ranges, four fields instead of five, and a macro in capitals, since macros match by case. Among
// the worded ones, weekday 7 is Sunday and numbers are padded, so minute 5 reads ":05".
TEST(CronHuman, WordsTheSchedulesItKnowsAndShowsTheRestAsTyped) {
  auto en = i18n::For("en");
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"@daily", "Every day at midnight"},
      {"@midnight", "Every day at midnight"},
      {"@annually", "Every year (Jan 1, midnight)"},
      {"@reboot", "At server startup"},
      {"0 3 * * *", "Every day at 03:00"},
      {"5 * * * *", "Every hour at :05"},
      {"*/10 * * * *", "Every 10 minutes"},
      {"* * * * *", "Every minute"},
      {"30 4 * * 1", "Every Mondays at 04:30"},
      {"30 4 * * 7", "Every Sundays at 04:30"},
      {"30 4 15 * *", "Monthly on day 15 at 04:30"},
      {"0 0 1 1 *", "0 0 1 1 *"},
      {"*/15 9-17 * * 1-5", "*/15 9-17 * * 1-5"},
      {"0 3 * *", "0 3 * *"},
      {"@DAILY", "@DAILY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cronHuman(*en, c.in), c.want);
  }
}

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses lstat, so a symbolic link would be judged itself and not its target. The mask drops the
// file type and keeps the permission bits with setuid, setgid and sticky. After a failed lstat the
// zeroed struct gives mode 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The panel with the account "alice" on a plan with cron jobs (a limit of 60 minutes), whose
// system user exists in the sandbox it runs in, and "dave" on the default plan without them.
struct CronPanel {
  // Must stay the first member: members are initialised in the order declared, and the cookies
  // below are made with it.
  Panel p;
  std::string admin = p.Cookie("root", "admin");
  std::string alice = p.Cookie("alice", "user");
  std::string dave = p.Cookie("dave", "user");
  // Serves as both the user id and the group id of alice, on the host and in her record.
  int64_t uid = 64000;

  CronPanel() {
    model::Plan plan;
    plan.Name = "Cron";
    plan.AllowCron = true;
    plan.CronMaxTimeoutMin = 60;
    EXPECT_TRUE(p.srv->plans->Save(plan));
    std::string id = std::to_string(uid);
    // The group comes first because useradd -g needs one that exists. The && makes the exit status
    // non-zero when either command fails.
    EXPECT_EQ(std::system(("groupadd -g " + id + " alice && useradd -m -u " + id + " -g " + id +
                           " -s /bin/sh alice >/dev/null 2>&1")
                              .c_str()),
              0);
    // The record is written straight to the store, with the same ids as the system user made above
    // and the plan saved before it.
    model::Account a;
    a.Username = "alice";
    a.UID = uid;
    a.GID = uid;
    a.Plan = "Cron";
    EXPECT_TRUE(state::Save(*p.srv->store, "accounts", "alice", a));
    p.AddAccount("dave");
  }

  // The answer to the form as sent, a redirect not followed.
  Reply answer(const std::string& cookie, const std::string& form,
               std::vector<std::string> extra = {}) {
    // The form is joined to the token as it stands, so callers write any encoding themselves, such
    // as %40 for "@". The token has to belong to the same session cookie.
    std::vector<std::string> args = {"-H", "Cookie: " + cookie, "--data",
                                     "csrf=" + p.CSRF(cookie) + "&" + form};
    args.insert(args.end(), extra.begin(), extra.end());
    return p.Do("POST", "/app/cron", args);
  }
  // The page the form's answer shows, as a browser follows it.
  Reply post(const std::string& cookie, const std::string& form,
             std::vector<std::string> extra = {}) {
    return servertest::Followed(p, cookie, answer(cookie, form, std::move(extra)));
  }
  Reply get(const std::string& cookie, const std::string& path) {
    return p.Do("GET", path, {"-H", "Cookie: " + cookie});
  }
  // Reads the engine's records and not the page, so that a test can tell what was stored from what
  // was shown.
  std::vector<model::CronJob> jobs(const std::string& owner) {
    return p.srv->crons->listCronJobs(owner);
  }
};

TEST(CronPage, SavesTogglesAndRunsAJobThroughThePanel) {
  system::testing::InSandbox([] {
    CronPanel c;
    // The schedule has a leading, a doubled and a trailing blank, and the description is padded
    // too; both are stored tidied. The 500 minutes asked for exceed the plan's 60 and are cut to
    // it.
    Reply r =
        c.post(c.alice,
               "action=save&schedule=+*/15++9-17 * * 1-5+&command=echo+hello&description=+greet+"
               "&enabled=on&timeout_min=500");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("Cron job saved."), std::string::npos) << r.body;
    auto jobs = c.jobs("alice");
    ASSERT_EQ(jobs.size(), 1u);
    model::CronJob j = jobs[0];
    EXPECT_EQ(j.Schedule, "*/15 9-17 * * 1-5");
    EXPECT_EQ(j.Description, "greet");
    EXPECT_EQ(j.TimeoutSec, 3600);  // the plan's 60 minutes
    EXPECT_EQ(j.ID.size(), 12u);

    std::string file = "/etc/cron.d/panel-alice";
    EXPECT_EQ(modeOf(file), 0600);
    // The cron line starts the wrapper as root and hands it the account and the job ID. The blank
    // after the ID is part of the match, so a longer ID would not pass.
    EXPECT_NE(readFile(file).find("*/15 9-17 * * 1-5 root " + c.p.srv->crons->cronWrapperPath() +
                                  " alice " + j.ID + " "),
              std::string::npos);
    std::string meta = c.p.srv->crons->cronVarDir("alice") + "/" + j.ID + ".meta";
    // The whole file is compared, so a further key would fail here. The fixture's account isn't
    // jailed, hence jailed=0.
    EXPECT_EQ(readFile(meta), "jailed=0\ntimeout_s=3600\nslice='hosting-alice.slice'\n");
    EXPECT_EQ(modeOf(meta), 0600);
    EXPECT_EQ(modeOf(c.p.srv->crons->cronVarDir("alice")), 0700);

    // The list shows it in words; an invalid schedule comes back with the form as typed.
    r = c.get(c.alice, "/app/cron");
    EXPECT_NE(r.body.find("greet"), std::string::npos);
    r = c.post(c.alice, "action=save&schedule=60+*+*+*+*&command=echo+typed");
    // The message is looked for in its escaped form, where a double quote is &#34;.
    EXPECT_NE(r.body.find("minute field &#34;60&#34;: must be 0-59"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("echo typed"), std::string::npos);
    EXPECT_EQ(c.jobs("alice").size(), 1u);

    // Off: the cron file goes, the job files stay.
    r = c.post(c.alice, "action=toggle&id=" + j.ID);
    EXPECT_NE(r.body.find("Cron job updated."), std::string::npos);
    EXPECT_FALSE(c.jobs("alice")[0].Enabled);
    // This was alice's only job, so with it off no line is left for the file.
    EXPECT_NE(::access(file.c_str(), F_OK), 0);
    EXPECT_EQ(::access(meta.c_str(), F_OK), 0);
    // Its row's switch says so and submits the next toggle.
    auto listed = [&](std::string_view markup) {
      return c.get(c.alice, "/app/cron").body.find(markup) != std::string::npos;
    };
    EXPECT_TRUE(listed(R"(<button type="submit" class="pill off" title=")"));

    // Run now answers with the job, owned by the account.
    r = c.post(c.alice, "action=run&id=" + j.ID, {"-H", "X-Requested-With: fetch"});
    ASSERT_EQ(r.status, 200);
    // Cuts out the text between "job":" and the next quote; 7 is the length of that prefix. The
    // job is switched off at this point, so a manual run works on a paused job too.
    std::string id = r.body.substr(r.body.find("\"job\":\"") + 7);
    id = id.substr(0, id.find('"'));
    // The run goes on in the background; its title, log and run record are read only after it has
    // ended.
    ASSERT_TRUE(c.p.srv->jobs->Wait(id));
    auto info = c.p.srv->jobs->JobInfo(id);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Title, "Cron: greet");
    EXPECT_EQ(info->Owner, "alice");
    Reply raw = c.get(c.admin, "/app/jobs/" + id + "/log");
    EXPECT_NE(raw.body.find("manual run as alice (timeout 3600s)"), std::string::npos) << raw.body;
    EXPECT_NE(raw.body.find("\nhello\n"), std::string::npos) << raw.body;
    // The default job-log level of alice's plan is the outcome only.
    Reply mine = c.get(c.alice, "/app/jobs/" + id + "/log?fmt=raw");
    EXPECT_EQ(mine.status, 200);
    EXPECT_EQ(mine.body.find("hello"), std::string::npos) << mine.body;

    // The run is in the run list and its log, for alice and only for her.
    Reply runs = c.get(c.alice, "/app/cron/runs?id=" + j.ID);
    EXPECT_EQ(runs.header.Get("Content-Type"), "application/json");
    // A run is identified by its Epoch: the JSON list gives it as "epoch", and the log endpoint
    // takes it back as "run".
    auto rows = c.p.srv->crons->cronRuns("alice", j.ID);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(runs.body.find("\"epoch\":" + std::to_string(rows[0].Epoch) + ",\"when\":\""),
              std::string::npos)
        << runs.body;
    EXPECT_NE(runs.body.find("\"rc\":0"), std::string::npos);
    Reply log =
        c.get(c.alice, "/app/cron/log?id=" + j.ID + "&run=" + std::to_string(rows[0].Epoch));
    EXPECT_EQ(log.status, 200);
    EXPECT_NE(log.body.find("\nhello\n"), std::string::npos);
    EXPECT_EQ(c.get(c.alice, "/app/cron/log?id=" + j.ID + "&run=1").body, "no such run log\n");
    EXPECT_TRUE(listed("data-cron-log=\"" + j.ID + "\" data-run=\"\">Logs (1)</button>"));
    // For an account user the owner value is ignored, so dave's requests look for the job under
    // dave and get an empty list and a 404. The administrator's owner value is honoured, and the
    // same log request succeeds.
    EXPECT_EQ(c.get(c.dave, "/app/cron/runs?id=" + j.ID + "&owner=alice").body, "{\"runs\":[]}\n");
    EXPECT_EQ(c.get(c.dave, "/app/cron/log?id=" + j.ID +
                                "&owner=alice&run=" + std::to_string(rows[0].Epoch))
                  .status,
              404);
    EXPECT_EQ(c.get(c.admin, "/app/cron/log?id=" + j.ID +
                                 "&owner=alice&run=" + std::to_string(rows[0].Epoch))
                  .status,
              200);

    // Deleting the account removes its cron file and job files; the records are the users
    // page's to drop.
    c.post(c.alice, "action=toggle&id=" + j.ID);
    // The toggle has switched the job on again, so there is a cron file to remove; without it the
    // check after the removal would pass with nothing done.
    ASSERT_EQ(::access(file.c_str(), F_OK), 0);
    EXPECT_TRUE(listed(
        R"(<button type="submit" class="pill on" title="Enabled — click to pause">on</button>)"));
    base::StringWriter removal;
    ASSERT_TRUE(c.p.srv->accountWork->removeCron(removal, "alice"));
    EXPECT_NE(::access(file.c_str(), F_OK), 0);
    EXPECT_NE(::access(c.p.srv->crons->cronVarDir("alice").c_str(), F_OK), 0);
    EXPECT_EQ(c.jobs("alice").size(), 1u);
  });
}

// Each change answers with a redirect to the list, which says what was done; loading it again
// (a reload) shows the same and saves nothing more.
TEST(CronPage, ChangesAnswerWithTheListWhichReloadsWithoutPostingAgain) {
  system::testing::InSandbox([] {
    CronPanel c;
    struct Case {
      const char* name;
      bool admin;
      // Built when its row runs, since the ID in it belongs to a job that an earlier row saved.
      // The rows therefore can't be reordered freely.
      std::function<std::string()> form;
      std::string lands;  // the list and its query before the notice
      const char* said;
    } cases[] = {
        {"Save", false, [] { return std::string("action=save&schedule=0+3+*+*+*&command=true"); },
         "/app/cron?", "Cron job saved."},
        {"the administrator's Save for an account", true,
         [] { return std::string("action=save&schedule=%40hourly&command=true&owner=alice"); },
         "/app/cron?owner=alice&", "Cron job saved."},
        {"Save of an existing job", false,
         [&c] { return "action=save&schedule=0+4+*+*+*&command=true&id=" + c.jobs("alice")[0].ID; },
         "/app/cron?", "Cron job saved."},
        {"Delete", false, [&c] { return "action=delete&id=" + c.jobs("alice")[0].ID; },
         "/app/cron?", "Cron job deleted."},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      std::string who = k.admin ? c.admin : c.alice;
      // Takes the bare answer, because the redirect itself is under test here and post() would
      // have followed it.
      Reply r = c.answer(who, k.form());
      ASSERT_EQ(r.status, 303) << r.body;
      std::string at = r.header.Get("Location");
      // Keeps what stands before the notice: "/app/cron?owner=alice&flash=..." becomes
      // "/app/cron?owner=alice&".
      EXPECT_EQ(at.substr(0, at.find("flash=")), k.lands);
      // Counted after the post, so that the comparison below sees only what the two loads did.
      std::vector<model::CronJob> saved = c.jobs("alice");
      for (int load = 0; load < 2; ++load) {
        Reply shown = c.get(who, at);
        EXPECT_EQ(shown.status, 200);
        EXPECT_NE(shown.body.find(k.said), std::string::npos) << shown.body;
      }
      EXPECT_EQ(c.jobs("alice").size(), saved.size());
    }
    // Two saves added a job each, the save with an ID changed one in place, and the delete took
    // one away: 1 + 1 - 1 = 1.
    EXPECT_EQ(c.jobs("alice").size(), 1u);
  });
}

TEST(CronPage, TimeoutsFollowThePlanForUsersAndTheCapForAdministrators) {
  system::testing::InSandbox([] {
    CronPanel c;
    struct Case {
      const char* name;
      bool admin;
      const char* minutes;
      // In seconds. 500 minutes are 30000, which the administrator gets, while alice is held to
      // her plan's 60 minutes, 3600. 5000 minutes would be 300000 and are cut to 86400, one day.
      int64_t want;
    } cases[] = {
        {"user above the plan", false, "500", 3600},
        {"user not a number", false, "soon", 3600},
        {"administrator", true, "500", 30000},
        {"administrator above the cap", true, "5000", 86400},
        {"administrator nothing", true, "", 3600},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      std::string form = std::string("action=save&schedule=0+3+*+*+*&command=true&timeout_min=") +
                         k.minutes + (k.admin ? "&owner=alice" : "");
      Reply r = c.post(k.admin ? c.admin : c.alice, form);
      ASSERT_NE(r.body.find("Cron job saved."), std::string::npos) << r.body;
      // Each form comes without an ID and so adds a job; back() relies on the new one being listed
      // last.
      EXPECT_EQ(c.jobs("alice").back().TimeoutSec, k.want);
    }
    // No job was enabled: no cron file.
    EXPECT_NE(::access("/etc/cron.d/panel-alice", F_OK), 0);
  });
}

TEST(CronPage, PlansWithoutCronAndAdministratorsWithoutAccounts) {
  {
    // A panel of its own, because CronPanel always adds accounts. It needs no system user and so
    // no sandbox.
    Panel empty;
    std::string admin = empty.Cookie("root", "admin");
    Reply r = empty.Do("GET", "/app/cron", {"-H", "Cookie: " + admin});
    EXPECT_NE(r.body.find("No hosting accounts exist yet."), std::string::npos);
  }
  system::testing::InSandbox([] {
    CronPanel c;
    Reply r = c.post(c.dave, "action=save&schedule=0+3+*+*+*&command=true");
    EXPECT_NE(r.body.find("Cron jobs aren&#39;t included in this account&#39;s plan."),
              std::string::npos)
        << r.body;
    EXPECT_TRUE(c.jobs("dave").empty());
    r = c.get(c.dave, "/app/cron");
    EXPECT_NE(r.body.find("Ask your provider to enable them."), std::string::npos);
    // An account user's owner value is ignored: dave's post acts on dave.
    r = c.post(c.alice, "action=save&schedule=0+3+*+*+*&command=true&owner=dave");
    EXPECT_NE(r.body.find("Cron job saved."), std::string::npos);
    // The post came from alice, so the job is added to her account although the form names dave.
    EXPECT_TRUE(c.jobs("dave").empty());
    EXPECT_EQ(c.jobs("alice").size(), 1u);
    // An administrator may add jobs for any account.
    r = c.post(c.admin, "action=save&schedule=%40hourly&command=true&owner=dave");
    // The plan that refused dave's own post above doesn't bind the administrator.
    EXPECT_NE(r.body.find("Cron job saved."), std::string::npos);
    ASSERT_EQ(c.jobs("dave").size(), 1u);
    r = c.get(c.admin, "/app/cron?owner=dave");
    EXPECT_NE(r.body.find("Every hour"), std::string::npos);
    // Actions on a job of another account change nothing and say nothing.
    std::string daves = c.jobs("dave")[0].ID;
    // The ID is real but is looked up under alice's account, where no such job exists. With dave
    // as owner, the administrator's same action below does delete it.
    r = c.post(c.alice, "action=delete&id=" + daves);
    EXPECT_EQ(r.body.find("Cron job deleted."), std::string::npos);
    EXPECT_EQ(c.jobs("dave").size(), 1u);
    r = c.post(c.admin, "action=delete&owner=dave&id=" + daves);
    EXPECT_NE(r.body.find("Cron job deleted."), std::string::npos);
    EXPECT_TRUE(c.jobs("dave").empty());
  });
}

}  // namespace
}  // namespace panel::server
