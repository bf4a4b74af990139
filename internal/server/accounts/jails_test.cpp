/*
 * Drives the jails page over HTTP against a panel built afresh for each test, and checks the
 * redirect it answers with, the records left in the store and the log of the job it started.
 * Outcomes travel in the redirect's query, so the tests read err, flash, tab and job from the
 * Location header. A job runs apart from the request, so its log is read after waiting for its
 * end.
 */
#include "internal/server/accounts/jails.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/jail/profiles.h"
#include "internal/server/server_test_fixture.h"

namespace panel::server {
namespace {

using servertest::Panel;
using servertest::Reply;

// Wraps the address in a fake GET so that the server's own query parser undoes the escapes, and
// the expected texts can be written plainly.
std::string queryOf(const std::string& location, const std::string& key) {
  return httpd::httptest::NewRequest("GET", location, {})->URL.Query().Get(key);
}

class JailsPageTest : public ::testing::Test {
 protected:
  JailsPageTest() {
    panel = std::make_unique<Panel>();
    cookie = panel->Cookie("root", "admin");
    csrf = panel->CSRF(cookie);
  }
  // The cookie and the csrf token made from it go out together; form has to be URL-encoded
  // already.
  Reply Post(const std::string& form) {
    return panel->Do("POST", "/app/jails",
                     {"-H", "Cookie: " + cookie, "--data", "csrf=" + csrf + "&" + form});
  }
  // A jailed account on the Default plan (no shell access, so its cage apply builds nothing).
  void AddJailed(const std::string& user, const std::string& profile) {
    model::Account a;
    a.Username = user;
    a.Plan = "Default";
    a.Jailed = true;
    a.JailProfile = profile;
    ASSERT_TRUE(state::Save(*panel->srv->store, "accounts", user, a));
  }
  // Waits before reading, as an earlier read could lack the lines the tests look for; the wait
  // also expects the job to succeed.
  std::string logOf(const std::string& job) {
    EXPECT_TRUE(panel->srv->jobs->Wait(job));
    return panel->srv->jobs->Log(job).value_or("");
  }
  std::unique_ptr<Panel> panel;
  std::string cookie, csrf;
};

TEST_F(JailsPageTest, ProfileFormsRefuseBadInputWithTheReason) {
  // Seeded in lower case: Web Dev comes to the same slug, web-dev, and is refused below although
  // the spelling differs.
  ASSERT_EQ(Post("action=save-profile&name=web+dev&section=git").status, 303);
  struct Case {
    const char* name;
    const char* form;
    const char* err;
  } cases[] = {
      {"no letters", "action=save-profile&name=---&section=git", "Profile name is required."},
      {"only unknown sections", "action=save-profile&name=Ops&section=jk_lsh",
       "Pick at least one section for the cage toolchain."},
      {"a new profile over an old one", "action=save-profile&name=Web+Dev&section=git",
       "A profile named Web Dev already exists — edit it, or pick another name."},
      {"the default", "action=delete-profile&name=DEFAULT",
       "The default profile can't be deleted."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply rep = Post(c.form);
    EXPECT_EQ(rep.status, 303);
    EXPECT_EQ(queryOf(rep.header.Get("Location"), "err"), c.err) << rep.header.Get("Location");
  }
  Reply rep = Post("action=apply-updates");
  EXPECT_EQ(queryOf(rep.header.Get("Location"), "err"), "Tick at least one update to apply.");
  EXPECT_EQ(queryOf(rep.header.Get("Location"), "tab"), "users");
}

TEST_F(JailsPageTest, SavingAProfileRebuildsTheCagesOfItsAccounts) {
  Reply rep = Post(
      "action=save-profile&name=+Web+Dev+&section=git&section=jk_lsh&section=basicshell"
      "&extra=%2Fusr%2Fbin%2Fconvert%0A++%0A+%2Fusr%2Fbin%2Fgs+");
  ASSERT_EQ(rep.status, 303);
  std::string job = queryOf(rep.header.Get("Location"), "job");
  ASSERT_FALSE(job.empty()) << rep.header.Get("Location");
  EXPECT_NE(logOf(job).find("no jailed accounts use Web Dev — nothing to rebuild"),
            std::string::npos);
  auto saved = state::Load<model::JailProfile>(*panel->srv->store, "jailprofiles", "web-dev");
  ASSERT_TRUE(saved);
  // Posted as " Web Dev " and trimmed, while the record's key is the slug.
  EXPECT_EQ(saved->Name, "Web Dev");
  EXPECT_EQ(saved->Sections, (std::vector<std::string>{"git", "basicshell"}));
  // The field held three lines, the second of them blank: that one is dropped and the others lose
  // their outer spaces.
  EXPECT_EQ(saved->Extra, (std::vector<std::string>{"/usr/bin/convert", "/usr/bin/gs"}));

  // In use by the exact name only; the slug's other spellings build from it but do not count.
  AddJailed("ann", "Web Dev");
  AddJailed("bob", "web-dev");
  // The editing field names the profile being changed, which lets the save replace the existing
  // record where a new profile would be refused.
  rep = Post("action=save-profile&editing=Web+Dev&name=Web+Dev&section=git");
  job = queryOf(rep.header.Get("Location"), "job");
  ASSERT_FALSE(job.empty());
  EXPECT_EQ(panel->srv->jobs->Get(job)->Title, "Rebuild 1 cage(s) on profile Web Dev");
  std::string log = logOf(job);
  EXPECT_NE(log.find("rebuilding ann"), std::string::npos) << log;
  EXPECT_NE(log.find("1 cage(s) rebuilt"), std::string::npos) << log;

  rep = Post("action=delete-profile&name=Web+Dev");
  EXPECT_EQ(queryOf(rep.header.Get("Location"), "err"),
            "Web Dev is used by 1 account(s). Move them to another profile first.");
  // Saving under the same key replaces ann's record, so no account carries the exact name Web Dev
  // any more; bob's web-dev does not hold the deletion back.
  AddJailed("ann", "default");
  rep = Post("action=delete-profile&name=Web+Dev");
  EXPECT_EQ(queryOf(rep.header.Get("Location"), "flash"), "Profile Web Dev deleted.");
  EXPECT_FALSE(state::Load<model::JailProfile>(*panel->srv->store, "jailprofiles", "web-dev"));
}

TEST_F(JailsPageTest, ThePageListsProfilesAndJailedAccounts) {
  AddJailed("carol", "");
  Reply rep = panel->Do("GET", "/app/jails?tab=users", {"-H", "Cookie: " + cookie});
  ASSERT_EQ(rep.status, 200);
  EXPECT_NE(rep.body.find("basicshell, editors, extendedshell, netutils, git"), std::string::npos);
  EXPECT_NE(rep.body.find(R"(name="jail_carol")"), std::string::npos);
  EXPECT_NE(rep.body.find(R"(href="/app/users/carol")"), std::string::npos);
  EXPECT_TRUE(state::Load<model::JailProfile>(*panel->srv->store, "jailprofiles", "default"));

  rep = Post("action=set-default&default_profile=Web+Dev");
  EXPECT_EQ(queryOf(rep.header.Get("Location"), "flash"), "Default profile for new accounts set.");
  // The setting keeps the slug, not the name that was posted.
  EXPECT_EQ(panel->srv->cfg.Get()->Provisioning.DefaultJailProfile, "web-dev");
}

}  // namespace
}  // namespace panel::server
