/*
 * Posts the plans page's actions to a panel built afresh for each test and looks for the outcome
 * in the returned page, then in the stores. The replies have status 200, as the page is rendered
 * in answer to the POST. Accounts are bare records without a system user, which is enough to count
 * a plan's users and makes a re-apply fail in a known way.
 */
#include "internal/server/accounts/plans.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "internal/server/server_test_fixture.h"
#include "internal/testkit/regex.h"

namespace panel::server {
namespace {

using testkit::Regex;

using servertest::Panel;
using servertest::Reply;

class PlansPageTest : public ::testing::Test {
 protected:
  PlansPageTest() {
    panel = std::make_unique<Panel>();
    cookie = panel->Cookie("root", "admin");
    csrf = panel->CSRF(cookie);
  }
  // Sends the session's cookie and csrf token along; form has to be URL-encoded already.
  Reply Post(const std::string& form) {
    return panel->Do("POST", "/app/plans",
                     {"-H", "Cookie: " + cookie, "--data", "csrf=" + csrf + "&" + form});
  }
  void AddPlan(const std::string& name) {
    model::Plan p;
    p.Name = name;
    ASSERT_TRUE(panel->srv->plans->Save(p));
  }
  // Writes the record straight to the store, past the account manager, so nothing is created on
  // the host.
  void AddAccountOn(const std::string& user, const std::string& plan) {
    model::Account a;
    a.Username = user;
    a.Plan = plan;
    ASSERT_TRUE(state::Save(*panel->srv->store, "accounts", user, a));
  }
  std::unique_ptr<Panel> panel;
  std::string cookie, csrf;
};

TEST_F(PlansPageTest, DuplicateNamesTheCopyAfterTheOnesThatExist) {
  AddPlan("Gold");
  Reply rep = Post("action=duplicate&name=Gold");
  EXPECT_EQ(rep.status, 200);
  EXPECT_NE(rep.body.find("Plan copied as Gold copy."), std::string::npos);
  // The first copy has taken the plain name, so the same request now has to count on to 2.
  rep = Post("action=duplicate&name=Gold");
  EXPECT_NE(rep.body.find("Plan copied as Gold copy 2."), std::string::npos);
  EXPECT_TRUE(panel->srv->plans->Exists("Gold copy 2"));
  rep = Post("action=duplicate&name=Platinum");
  EXPECT_NE(rep.body.find("There is no plan named Platinum."), std::string::npos);
}

TEST_F(PlansPageTest, DeleteRefusesPlansInUseAndTheDefault) {
  AddPlan("Gold");
  AddPlan("Spare");
  // Six users, more than the refusal lists: it gives the full count, four names and an ellipsis.
  for (const char* u : {"ann", "bea", "cid", "dan", "eve", "fay"}) AddAccountOn(u, "Gold");
  Reply rep = Post("action=delete&name=Gold");
  EXPECT_NE(rep.body.find(
                "Plan Gold is used by 6 account(s) (ann, bea, cid, dan, …); nothing was deleted."),
            std::string::npos);
  EXPECT_TRUE(panel->srv->plans->Exists("Gold"));
  // No account was put on Default here, so this refusal comes from the rule about its name and not
  // from its users.
  rep = Post("action=delete&name=Default");
  EXPECT_NE(rep.body.find("the Default plan cannot be deleted"), std::string::npos);
  EXPECT_TRUE(panel->srv->plans->Exists("Default"));
  rep = Post("action=delete&name=Spare");
  EXPECT_NE(rep.body.find("Plan Spare deleted."), std::string::npos);
  EXPECT_FALSE(panel->srv->plans->Exists("Spare"));
}

TEST_F(PlansPageTest, SaveChecksTheDefaultIPAndReadsNumbersAsLimits) {
  // Without all_ips and without an allowed address, no default IP can pass, and the plan must not
  // be stored.
  Reply rep = Post("action=save&tab=basics&name=Bronze&default_ip=192.0.2.10");
  EXPECT_NE(rep.body.find("The default IP 192.0.2.10 is not one of the plan&#39;s allowed IPs."),
            std::string::npos);
  EXPECT_FALSE(panel->srv->plans->Exists("Bronze"));

  rep = Post(
      "action=save&tab=limits&name=Bronze&default_ip=192.0.2.10&all_ips=on&disk_mb=-5&max_sites="
      "word&traffic_mb=300&allow_mysql=on");
  EXPECT_NE(rep.body.find("Plan Bronze saved."), std::string::npos);
  auto p = panel->srv->plans->Get("Bronze");
  ASSERT_TRUE(p);
  // A negative number and a word both read as 0, while the plain 300 is kept.
  EXPECT_EQ(p->DiskMB, 0);
  EXPECT_EQ(p->MaxSites, 0);
  EXPECT_EQ(p->TrafficMB, 300);
  // The form says what is allowed and the record what is off, so allow_mysql=on gives false.
  EXPECT_FALSE(p->MySQLOff);
  EXPECT_EQ(p->DefaultIP, "192.0.2.10");
  // The form opens the saved plan on the tab it was sent from.
  EXPECT_NE(rep.body.find(R"(name="name" value="Bronze" required)"), std::string::npos);
}

// Re-applying a plan to its accounts is a job in the plan's lane that the page follows: the
// request answers while an earlier job of the lane still holds it.
TEST_F(PlansPageTest, SaveReappliesThePlanInAJobOfItsLane) {
  AddPlan("Gold");
  AddAccountOn("ann", "Gold");
  std::mutex mu;
  std::condition_variable cv;
  bool hold = true;
  // Occupies the plan's lane until hold is cleared. A request that waited for its own job would
  // not return from the Post below.
  auto blocker = panel->srv->jobs->StartRef("Hold", "plan:Gold", [&](job::Job&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !hold; });
    return base::Result<void>();
  });
  Reply rep = Post("action=save&tab=basics&name=Gold&max_sites=3");
  EXPECT_EQ(rep.status, 200);
  EXPECT_NE(rep.body.find("Plan Gold saved. Its accounts take the change in the job below."),
            std::string::npos);
  testkit::Groups m = Regex(R"re(data-job-id="(j[0-9]+)")re").Search(rep.body);
  ASSERT_FALSE(m.empty()) << rep.body;
  std::string id = m[1];
  auto j = panel->srv->jobs->Get(id);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->Title, "Apply plan Gold");
  // The plan is stored already although its job is still queued behind the blocker.
  EXPECT_EQ(panel->srv->plans->Get("Gold")->MaxSites, 3);
  {
    // Changed under the mutex, so the waiting job cannot miss it between its check and its sleep.
    std::lock_guard lock(mu);
    hold = false;
  }
  cv.notify_all();
  // The blocker uses mu, cv and hold by reference, so its end is awaited while they still exist.
  ASSERT_TRUE(panel->srv->jobs->Wait(blocker->ID));
  // ann is a record without a system user: the job fails and says where.
  auto done = panel->srv->jobs->Wait(id);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message().find("ann"), std::string::npos) << done.error().message();
  // The page follows the job by its address too.
  Reply page = panel->Do("GET", "/app/plans?job=" + id, {"-H", "Cookie: " + cookie});
  EXPECT_NE(page.body.find(R"(data-job-id=")" + id + R"(")"), std::string::npos);
}

}  // namespace
}  // namespace panel::server
