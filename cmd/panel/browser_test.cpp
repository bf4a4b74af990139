// The panel program driven by headless Chromium through the page script
// internal/web/e2e/pages_test.mjs, which fails on any console error or error status: in
// development mode, the sign-in page and, with a minted administrator's session, the UI kit
// page; inside a private mount namespace with throw-away system users, an administrator
// signing in through the form and out again; and on a host of its own, the main path from an
// empty web stack to a served PHP site. Skipped when Node.js, Chromium or playwright-core is
// missing.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "cmd/panel/program_testing.h"

namespace {

using namespace panel::entry::testing;

// Runs the page script against the panel of root with the environment assignments env
// (shell words). The result's status is 77 when the script skipped.
panel::httpd::httptest::Output runPageScript(const Root& root, const std::string& env) {
  return RunCommand("cd " + shellQuote(PANEL_SOURCE_DIR) + " && PANEL_URL=" +
                    shellQuote(root.URL("")) + " " + env + " " + shellQuote(NODE_EXECUTABLE) +
                    " --test-reporter=spec --test-timeout=60000 internal/web/e2e/pages_test.mjs "
                    "2>&1");
}

TEST(Browser, LoadsTheSignInAndUIKitPagesCleanly) {
  if (std::string(NODE_EXECUTABLE).empty()) GTEST_SKIP() << "node missing (run scripts/setup)";
  Root root;
  std::string source = PANEL_SOURCE_DIR;
  ::setenv("PANEL_DEV", (source + "/internal/web").c_str(), 1);
  Program dev(root.logs, {"-root", root.dir.path.string()});
  ::unsetenv("PANEL_DEV");
  ASSERT_TRUE(dev.WaitForLog("panel listening on")) << dev.Log();

  auto run = runPageScript(root, "PANEL_COOKIE=" + shellQuote(adminCookie(root)));
  if (run.status == 77) GTEST_SKIP() << run.out;
  EXPECT_EQ(run.status, 0) << run.out << "\npanel log:\n" << dev.Log();
}

// Chromium runs outside the panel's mount namespace; the loopback interface is the same.
TEST(Browser, AnAdministratorSignsInThroughTheFormAndOut) {
  if (std::string(NODE_EXECUTABLE).empty()) GTEST_SKIP() << "node missing (run scripts/setup)";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for throw-away users in a mount namespace";
  Root root("[auth]\nadmin_users = [\"e2eadmin\"]\n");
  TempDir etc;
  Program panel(root.logs, {"-root", root.dir.path.string()}, sandboxSetup(), etc.path.string());
  ASSERT_TRUE(panel.WaitForLog("panel listening on")) << panel.Log();

  auto run =
      runPageScript(root, "PANEL_USER=e2eadmin PANEL_PASSWORD=" + shellQuote(kAdminPassword));
  if (run.status == 77) GTEST_SKIP() << run.out;
  EXPECT_EQ(run.status, 0) << run.out << "\npanel log:\n" << panel.Log();
}

// The main path of a new administrator. The panel runs as on a host of its own (private mount,
// network and process namespaces over copies of /etc and /var), where the jobs it starts really
// install, create the account and start nginx and PHP-FPM; the page script runs inside the same
// network namespace and fetches the new site from the web server there.
TEST(Browser, AnAdministratorServesANewAccountsPHPSite) {
  if (std::string(NODE_EXECUTABLE).empty()) GTEST_SKIP() << "node missing (run scripts/setup)";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a host of its own";
  for (const char* tool : {"/usr/sbin/nginx", "/usr/sbin/php-fpm8.2"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " missing (run scripts/setup)";
  Root root("[auth]\nadmin_users = [\"e2eadmin\"]\n");
  TempDir scratch;
  Program panel(root.logs, {"-root", root.dir.path.string()}, ownHostSetup(), scratch.path.string(),
                true);
  ASSERT_TRUE(panel.WaitForLog("panel listening on")) << panel.Log();

  auto run = RunCommand("cd " + shellQuote(PANEL_SOURCE_DIR) + " && nsenter -t " +
                        std::to_string(panel.ProgramPID()) +
                        " -n env PANEL_URL=" + shellQuote(root.URL("")) +
                        " PANEL_USER=e2eadmin PANEL_PASSWORD=" + shellQuote(kAdminPassword) + " " +
                        shellQuote(NODE_EXECUTABLE) +
                        " --test-reporter=spec internal/web/e2e/mainpath_test.mjs 2>&1");
  if (run.status == 77) GTEST_SKIP() << run.out;
  if (run.status == 0) return;
  // What the web server was given, as the panel's host sees it.
  auto web = RunCommand(
      "nsenter -t " + std::to_string(panel.ProgramPID()) + " -m -n -p sh -c " +
      shellQuote("tail -n +1 /etc/nginx/conf.d/panel-sites.conf "
                 "/etc/panel/accounts/*/web/*/nginx.conf; nginx -T 2>&1 | grep -n listen; "
                 "ps -eo pid,lstart,args | grep -e nginx -e php-fpm; cat /run/nginx.pid; "
                 "curl -s -H 'Host: shop.example.test' http://127.0.0.1/ | head -12") +
      " 2>&1");
  ADD_FAILURE() << run.out << "\npanel log:\n" << panel.Log() << "\nweb server:\n" << web.out;
}

}  // namespace
