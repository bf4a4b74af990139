// The panel program driven by headless Chromium through the page script
// internal/web/e2e/pages_test.mjs, which fails on any console error or error status: in
// development mode, the sign-in page and, with a minted administrator's session, the UI kit
// page; and, inside a private mount namespace with throw-away system users, an administrator
// signing in through the form and out again. Skipped when Node.js, Chromium or playwright-core
// is missing.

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

}  // namespace
