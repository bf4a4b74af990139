// The panel program in development mode driven by headless Chromium: the page script of
// internal/web/e2e/pages_test.mjs loads the sign-in page and, with an administrator's session,
// the UI kit page, and fails on any console error or error status. Skipped when Node.js,
// Chromium or playwright-core is missing.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "cmd/panel/program_testing.h"

namespace {

using namespace panel::entry::testing;

TEST(Browser, LoadsTheSignInAndUIKitPagesCleanly) {
  if (std::string(NODE_EXECUTABLE).empty()) GTEST_SKIP() << "node missing (run scripts/setup)";
  Root root;
  std::string source = PANEL_SOURCE_DIR;
  ::setenv("PANEL_DEV", (source + "/internal/web").c_str(), 1);
  Program dev(root.logs, {"-root", root.dir.path.string()});
  ::unsetenv("PANEL_DEV");
  ASSERT_TRUE(dev.WaitForLog("panel listening on")) << dev.Log();

  auto run = RunCommand("cd '" + source + "' && PANEL_URL='" + root.URL("") + "' PANEL_COOKIE='" +
                        adminCookie(root) + "' '" + NODE_EXECUTABLE +
                        "' --test-reporter=spec --test-timeout=60000 internal/web/e2e/pages_test.mjs 2>&1");
  if (run.status == 77) GTEST_SKIP() << run.out;
  EXPECT_EQ(run.status, 0) << run.out << "\npanel log:\n" << dev.Log();
}

}  // namespace
