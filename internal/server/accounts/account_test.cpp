/*
 * Drives the page of a single account, "/app/users/<name>", through real requests: which paths
 * open it, which forms it shows, and what posting them changes. A post answers with a redirect
 * whose query carries the outcome, as flash, err or job, so the tests decode the Location and then
 * compare the stored record and the host with it. Jail changes run as jobs and must be waited for
 * before anything is checked. The tests that create real host users run inside InUserSandbox and
 * start the panel there.
 */
#include "internal/server/accounts/account.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/account/account.h"
#include "internal/base/strings.h"
#include "internal/httpd/test_server.h"
#include "internal/jail/cage.h"
#include "internal/jail/profiles.h"
#include "internal/model/account.h"
#include "internal/model/user.h"
#include "internal/server/accounts/users_testing.h"
#include "internal/server/server_test_fixture.h"
#include "internal/server/userprefs.h"
#include "internal/system/admin.h"
#include "internal/system/apt_sandbox_test.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/process.h"

namespace panel::server {
namespace {

using servertest::Panel;
using servertest::Reply;
using userstest::FakeHostTools;
using userstest::InUserSandbox;

// Parses the Location as a request so that the value comes back decoded: "Account+updated." reads
// as "Account updated.". The tests take an empty result to mean the key is absent.
std::string queryOf(const std::string& location, const std::string& key) {
  return httpd::httptest::NewRequest("GET", location, {})->URL.Query().Get(key);
}

// Holds a panel with an administrator's session. A test calls Start first, from its own body,
// because the sandboxed tests must build the panel inside the sandbox; Get and Post use the cookie
// and token that Start leaves behind.
class AccountPageTest : public ::testing::Test {
 protected:
  void Start() {
    panel = std::make_unique<Panel>();
    cookie = panel->Cookie("root", "admin");
    // The token is made for this session's cookie, so the cookie has to exist first.
    csrf = panel->CSRF(cookie);
  }
  Reply Get(const std::string& path) { return panel->Do("GET", path, {"-H", "Cookie: " + cookie}); }
  // The form is appended as it stands, so a caller encodes it itself, as in "al%40example.com".
  Reply Post(const std::string& user, const std::string& form) {
    return panel->Do("POST", "/app/users/" + user,
                     {"-H", "Cookie: " + cookie, "--data", "csrf=" + csrf + "&" + form});
  }

  // Declared before the panel, so the fake tools are there before it is built and outlast it when
  // the fixture is destroyed.
  FakeHostTools host;
  std::unique_ptr<Panel> panel;
  std::string cookie, csrf;
};

TEST_F(AccountPageTest, PathNamesOneAccount) {
  Start();
  panel->AddAccount("alice");
  // A trailing slash still names the account, while a further segment, an empty name, an unknown
  // one and an encoded slash all give 404.
  struct Case {
    const char* path;
    int status;
  } cases[] = {
      {"/app/users/alice", 200},  {"/app/users/alice/", 200}, {"/app/users/alice/x", 404},
      {"/app/users/nobody", 404}, {"/app/users/", 404},       {"/app/users/a%2Fb", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reply rep = Get(c.path);
    EXPECT_EQ(rep.status, c.status);
    if (c.status == 404) {
      EXPECT_NE(rep.body.find("404 page not found"), std::string::npos);
    }
  }
  Reply rep = Get("/app/users/alice?sec=overrides&tab=res");
  EXPECT_NE(rep.body.find("<title>Edit alice"), std::string::npos) << rep.body.substr(0, 400);
  EXPECT_NE(rep.body.find(R"(name="ov_traffic_mb")"), std::string::npos);
  // The field of the deletion form is in the page too, although the query opens the overrides.
  EXPECT_NE(rep.body.find(R"(name="confirm_name")"), std::string::npos);
  // The health tab is for administrator accounts only ("root" while admin_users is empty).
  EXPECT_EQ(rep.body.find(R"(value="notify-health")"), std::string::npos);
}

// The jail profile chooser offers every profile of the Jails page, and keeps an account's own
// profile that is gone.
TEST_F(AccountPageTest, JailProfileChooserListsEveryProfile) {
  Start();
  panel->AddAccount("alice");
  for (const char* name : {"default", "Web Dev"}) {
    model::JailProfile prof;
    prof.Name = name;
    // Stored under the slug but offered by Name, so the option must read "Web Dev" with its
    // capitals and space.
    ASSERT_TRUE(state::Save(*panel->srv->store, "jailprofiles", jail::jailSlug(name), prof));
  }
  Reply rep = Get("/app/users/alice");
  ASSERT_EQ(rep.status, 200);
  EXPECT_NE(rep.body.find(R"(<option value="default" selected>default</option>)"),
            std::string::npos);
  EXPECT_NE(rep.body.find(R"(<option value="Web Dev">Web Dev</option>)"), std::string::npos);

  auto acct = state::Load<model::Account>(*panel->srv->store, "accounts", "alice");
  ASSERT_TRUE(acct);
  // Set straight in the store, as no profile named "Retired" was saved. Without an option of its
  // own, the chooser would show another profile and the next save would change the account's.
  acct->JailProfile = "Retired";
  ASSERT_TRUE(state::Save(*panel->srv->store, "accounts", "alice", *acct));
  rep = Get("/app/users/alice");
  EXPECT_NE(rep.body.find(R"(<option value="Retired" selected>Retired</option>)"),
            std::string::npos);
  EXPECT_NE(rep.body.find(R"(<option value="Web Dev">)"), std::string::npos);
}

TEST_F(AccountPageTest, ProfileFormsSaveOrSayWhyNot) {
  Start();
  panel->AddAccount("alice");
  // One bad field refuses the whole form: the valid first name sent with it must not be saved
  // either.
  Reply rep = Post("alice", "action=profile&email=not-an-address&first_name=Al");
  EXPECT_EQ(rep.status, 303);
  EXPECT_EQ(queryOf(rep.header.Get("Location"), "err"), "That email address doesn't look valid.");
  EXPECT_EQ(userProfile(*panel->srv->store, "alice").FirstName, "");

  // "+Al+" decodes to the name with a space on each side, which must be trimmed before it is
  // stored.
  rep = Post("alice", "action=profile&email=al%40example.com&first_name=+Al+");
  EXPECT_EQ(queryOf(rep.header.Get("Location"), "flash"), "Profile saved.");
  EXPECT_EQ(queryOf(rep.header.Get("Location"), "sec"), "profile");
  model::Profile p = userProfile(*panel->srv->store, "alice");
  EXPECT_EQ(p.FirstName, "Al");
  EXPECT_EQ(p.Email, "al@example.com");

  // Only site_down is sent; a box missing from the form counts as off, so LimitsWarn must read
  // false.
  rep = Post("alice", "action=notify&site_down=on");
  EXPECT_EQ(queryOf(rep.header.Get("Location"), "flash"), "Notification settings saved.");
  EXPECT_TRUE(userProfile(*panel->srv->store, "alice").Notify.SiteDown);
  EXPECT_FALSE(userProfile(*panel->srv->store, "alice").Notify.LimitsWarn);
}

TEST_F(AccountPageTest, AFailedUpdateIsReportedAsAnError) {
  Start();
  // A record whose user is the host's own root account: the manager refuses to touch it.
  model::Account planted;
  planted.Username = "root";
  planted.Plan = "Default";
  // Saved directly, which plants a record that bypasses the manager's Create.
  ASSERT_TRUE(state::Save(*panel->srv->store, "accounts", "root", planted));
  Reply rep = Post("root", "suspended=on&sec=overrides&tab=res");
  EXPECT_EQ(rep.status, 303);
  std::string loc = rep.header.Get("Location");
  EXPECT_FALSE(queryOf(loc, "err").empty()) << loc;
  EXPECT_TRUE(queryOf(loc, "flash").empty()) << loc;
  // The redirect returns to the tab and section the form was posted from, also when the update
  // failed.
  EXPECT_NE(loc.find("&tab=res&sec=overrides"), std::string::npos) << loc;
  // The refusal must come before any effect: the record stays unsuspended and no kill is among the
  // recorded tool calls.
  EXPECT_FALSE(state::Load<model::Account>(*panel->srv->store, "accounts", "root")->Suspended);
  EXPECT_EQ(host.tools.calls().find("kill"), std::string::npos);
}

TEST_F(AccountPageTest, JailAndSuspensionChangesReachTheHost) {
  InUserSandbox(40000, [&] {
    Start();
    ASSERT_TRUE(panel->srv->accountMgr->Create("alice", "", false, ""));

    // Nothing changed: no job, the plain notice.
    Reply rep = Post("alice", "plan=Default");
    EXPECT_EQ(queryOf(rep.header.Get("Location"), "flash"), "Account updated.");
    // A form that changes nothing about the jail must not queue work on the host.
    EXPECT_TRUE(panel->srv->jobs->AllJobs().empty());

    rep = Post("alice", "jailed=on");
    std::string job = queryOf(rep.header.Get("Location"), "job");
    ASSERT_FALSE(job.empty()) << rep.header.Get("Location");
    // The redirect is sent while the job may still be running, so its log and the record are read
    // only after the wait.
    ASSERT_TRUE(panel->srv->jobs->Wait(job));
    EXPECT_EQ(panel->srv->jobs->Get(job)->Title, "Jail alice");
    // The Default plan has no shell access: the account is not caged, so nothing is built.
    EXPECT_NE(panel->srv->jobs->Log(job)->find("alice runs without a cage"), std::string::npos)
        << *panel->srv->jobs->Log(job);
    // The record keeps the wish to be jailed even though no cage was built.
    EXPECT_TRUE(panel->srv->accountMgr->Get("alice")->Jailed);
    EXPECT_NE(Get("/app/users/alice?job=" + job).body.find(R"(id="jobcard")"), std::string::npos);

    // jailed=on is sent again so that suspension is the only change; the answer is then the plain
    // notice and not another job.
    rep = Post("alice", "jailed=on&suspended=on");
    EXPECT_EQ(queryOf(rep.header.Get("Location"), "flash"), "Account updated.");
    // Suspension acts on the host twice: the login shell is closed to new sessions, and the
    // account's slice is killed to end what is running.
    EXPECT_EQ(system::CurrentShell("alice"), "/usr/sbin/nologin");
    EXPECT_NE(host.tools.calls().find("systemctl kill hosting-alice.slice"), std::string::npos)
        << host.tools.calls();
  });
}

// A process of the account keeps it where it is: the cage is refused naming it, and the login
// shell, the home and the record are the uncaged account's again, so SSH and SFTP still work and
// the page does not show a cage. Once the process is gone, the same change cages the account.
TEST_F(AccountPageTest, ACageRefusedByARunningProcessPutsTheShellAndTheRecordBack) {
  InUserSandbox(40000, [&] {
    Start();
    host.tools.Add("apt-get", "exit 1");  // LXCFS is not installed by a test
    auto plan = panel->srv->plans->Get("Default");
    ASSERT_TRUE(plan);
    // Shell access is what makes a jailed account a caged one; with the plan as it was, the job
    // would build nothing and there would be no move to refuse.
    plan->ShellAccess = true;
    ASSERT_TRUE(panel->srv->plans->Save(*plan));
    ASSERT_TRUE(panel->srv->accountMgr->Create("alice", "", false, ""));
    auto ids = system::Lookup("alice");
    ASSERT_TRUE(ids);
    const std::string shell = system::CurrentShell("alice");
    // If the account already had the cage's shell, finding the old shell back after the refusal
    // would prove nothing.
    ASSERT_NE(shell, jail::kJkChrootsh);
    // Starts a long sleep under alice's ids. Each program replaces itself with the next, so the
    // pid echoed is that of the sleep itself, and its output goes to /dev/null so that it does not
    // hold the pipe open and keep ReadPipe waiting.
    std::string pid = system::testing::ReadPipe(
        "setpriv --reuid=" + std::to_string(ids->UID) + " --regid=" + std::to_string(ids->GID) +
        " --clear-groups sh -c 'exec sleep 100000' >/dev/null 2>&1 & echo $!");
    // The newline after the pid has to go, as the pid is matched inside the error message below.
    pid = std::string(base::TrimSpace(pid));
    ASSERT_FALSE(pid.empty());

    struct Case {
      const char* name;
      bool processRuns;
    } cases[] = {{"a process runs", true}, {"the process has ended", false}};
    // The order matters: the second case posts the same form for the same account, so it also
    // shows that the refused attempt left nothing behind that blocks a later one.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // SIGKILL cannot be caught or ignored, so the sleep has no way to stay on.
      if (!c.processRuns) ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
      std::string job = queryOf(Post("alice", "jailed=on").header.Get("Location"), "job");
      ASSERT_FALSE(job.empty());
      auto done = panel->srv->jobs->Wait(job);
      std::string log = panel->srv->jobs->Log(job).value_or("");
      auto acct = panel->srv->accountMgr->Get("alice");
      ASSERT_TRUE(acct);
      if (c.processRuns) {
        ASSERT_FALSE(done) << log;
        EXPECT_NE(done.error().message().find("alice cannot move while it runs process " + pid),
                  std::string::npos)
            << done.error().message();
        // The old state must be back in each place that holds it: shell and home on the host,
        // Jailed and Shell in the record, and no cage on disk.
        EXPECT_EQ(system::CurrentShell("alice"), shell) << log;
        EXPECT_EQ(system::Lookup("alice")->Home, ids->Home);
        EXPECT_FALSE(acct->Jailed);
        EXPECT_EQ(acct->Shell, shell);
        EXPECT_FALSE(jail::CageExists("alice")) << log;
        EXPECT_NE(
            log.find("alice stays uncaged: login shell " + shell + " and the record put back\n"),
            std::string::npos)
            << log;
      } else {
        ASSERT_TRUE(done) << done.error().message() << "\n" << log;
        EXPECT_EQ(system::CurrentShell("alice"), jail::kJkChrootsh);
        EXPECT_TRUE(acct->Jailed);
        // The record and the host must name the same shell once the account is caged.
        EXPECT_EQ(acct->Shell, jail::kJkChrootsh);
        EXPECT_TRUE(jail::CageExists("alice"));
      }
    }
  });
}

}  // namespace
}  // namespace panel::server
