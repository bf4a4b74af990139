// The sign-in road end to end: the panel program started on a temporary root, inside a private
// mount namespace whose copy of /etc holds two throw-away system users, driven over HTTPS with
// curl as a browser would be: the sign-in form, the session cookie, the CSRF check, sign-out,
// an account user without a record, and the API with a key made on the profile page.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/panel/program_testing.h"
#include "internal/testkit/regex.h"

namespace {

using panel::testkit::Groups;
using panel::testkit::Regex;

using namespace panel::entry::testing;

struct Reply {
  int status = 0;
  std::string headers;  // the last response's header lines
  std::string body;

  std::string Header(const std::string& name) const {
    Groups m = Regex("(?:^|\n)" + name + ": ([^\r\n]*)", true).Search(headers);
    return m.empty() ? "" : m[1];
  }
};

// curl against the panel with a cookie jar, as one browser.
class Browser {
 public:
  explicit Browser(const Root& root) : root(root) {}

  Reply Do(const std::string& method, const std::string& path,
           const std::vector<std::string>& extra = {}) {
    std::string cmd = "curl -sk --http1.1 -o " + (tmp / "body") + " -D " + (tmp / "headers") +
                      " -b " + (tmp / "jar") + " -c " + (tmp / "jar") + " -X " + method;
    for (const std::string& e : extra) cmd += " " + shellQuote(e);
    cmd += " " + shellQuote(root.URL(path));
    EXPECT_EQ(RunCommand(cmd).status, 0) << cmd;
    Reply rep;
    rep.headers = panel::base::ReadFile(tmp / "headers").value_or("");
    rep.body = panel::base::ReadFile(tmp / "body").value_or("");
    size_t last = rep.headers.rfind("HTTP/");
    if (last != std::string::npos) {
      rep.headers = rep.headers.substr(last);
      rep.status = std::stoi(rep.headers.substr(rep.headers.find(' ') + 1));
    }
    return rep;
  }
  Reply SignIn(const std::string& user, const std::string& password) {
    return Do("POST", "/login",
              {"--data-urlencode", "username=" + user, "--data-urlencode", "password=" + password});
  }
  // The CSRF token the page at path hands its script.
  std::string CSRF(const std::string& path) {
    std::string body = Do("GET", path).body;
    static const Regex re(R"re("csrf": "([^"]+)")re");
    Groups m = re.Search(body);
    return m.empty() ? "" : m[1];
  }

 private:
  const Root& root;
  TempDir tmp;
};

TEST(SignIn, ThroughTheLoginPageWithSystemUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for throw-away users in a mount namespace";
  Root root("[auth]\nadmin_users = [\"e2eadmin\"]\n");
  TempDir etc;
  Program panel(root.logs, {"-root", root.dir.path.string()}, sandboxSetup(), etc.path.string());
  ASSERT_TRUE(panel.WaitForLog("panel listening on")) << panel.Log();

  Browser admin(root);
  Reply page = admin.Do("GET", "/login");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("action=\"/login\""), std::string::npos);

  Reply signedIn = admin.SignIn("e2eadmin", kAdminPassword);
  ASSERT_EQ(signedIn.status, 303) << panel.Log();
  EXPECT_EQ(signedIn.Header("Location"), "/app/dashboard");
  EXPECT_NE(signedIn.Header("Set-Cookie").find("panel_session="), std::string::npos);
  EXPECT_EQ(admin.Do("GET", "/app/dashboard").status, 200);

  Reply refused = admin.Do("POST", "/app/sites", {"--data", "action=save"});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            "This request could not be verified \u2014 reload the page and try again.\n");
  std::string token = admin.CSRF("/app/sites");
  ASSERT_FALSE(token.empty());
  // With the token the save gets through to the sites page, which refuses the empty form in
  // the request (422, the form back with the reason) rather than with a failing job.
  EXPECT_EQ(admin.Do("POST", "/app/sites", {"--data", "action=save&csrf=" + token}).status, 422);

  // A key made on the profile page works only once the administrator turns the API on.
  std::string profileToken = admin.CSRF("/app/profile?tab=api");
  Reply created =
      admin.Do("POST", "/app/profile",
               {"--data", "action=apikey-create&tab=api&label=e2e&access=rw&csrf=" + profileToken});
  EXPECT_EQ(created.status, 200);
  Groups key = Regex("bvp_[0-9a-f]{12}_[0-9a-f]{64}").Search(created.body);
  ASSERT_FALSE(key.empty());
  Browser script(root);
  std::vector<std::string> bearer = {"-H", "Authorization: Bearer " + key[0]};
  Reply disabled = script.Do("GET", "/api/v1/whoami", bearer);
  EXPECT_EQ(disabled.status, 403);
  EXPECT_EQ(disabled.body,
            "{\"code\":\"forbidden\",\"error\":\"the API is disabled on this panel\"}\n");
  Reply saved = admin.Do("POST", "/app/api",
                         {"--data", "action=api-settings&enabled=1&allowed_cidrs=127.0.0.1&csrf=" +
                                        admin.CSRF("/app/api")});
  EXPECT_EQ(saved.status, 303) << saved.body;
  Reply whoami = script.Do("GET", "/api/v1/whoami", bearer);
  EXPECT_EQ(whoami.status, 200);
  EXPECT_NE(whoami.body.find("\"user\":\"e2eadmin\""), std::string::npos) << whoami.body;
  EXPECT_NE(whoami.body.find("\"role\":\"admin\""), std::string::npos) << whoami.body;
  EXPECT_EQ(script.Do("GET", "/api/v1/whoami").status, 401);

  EXPECT_EQ(admin.Do("GET", "/logout").status, 405);
  Reply out = admin.Do("POST", "/logout", {"--data", "csrf=" + admin.CSRF("/app/dashboard")});
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.Header("Location"), "/login");
  Reply after = admin.Do("GET", "/app/dashboard");
  EXPECT_EQ(after.status, 303);
  EXPECT_EQ(after.Header("Location"), "/login");

  Browser user(root);
  Reply noRecord = user.SignIn("e2euser", kUserPassword);
  EXPECT_EQ(noRecord.status, 403);
  EXPECT_NE(noRecord.body.find("This account has no panel access."), std::string::npos);
  EXPECT_EQ(user.Do("GET", "/app/dashboard").Header("Location"), "/login");
  EXPECT_NE(panel.Log().find("auth: \"e2euser\" authenticated but is not a panel user"),
            std::string::npos);
}

}  // namespace
