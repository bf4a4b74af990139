/*
 * Follows a log file through the self-update stream, with a recorder in the browser's place: a
 * plain user is refused, an administrator gets the lines as the file appears and grows. The file
 * is looked at every 20 ms, so the test polls the recorded stream for each text instead of
 * expecting it at once.
 */
#include "internal/server/system/selfupdate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "internal/base/temp_dir_testing.h"
#include "internal/httpd/test_server.h"

namespace panel::server {
namespace {

// Waits (up to 20 s on a loaded machine) until the stream holds text.
bool streamHolds(const httpd::httptest::RecordedStream& st, const std::string& text) {
  for (int i = 0; i < 2000; ++i) {
    if (st.Body().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(SelfUpdateStream, FollowsTheLogForAdministratorsOnly) {
  base::TempDir dir("selfupdate-page");
  SelfUpdatePage page({.logPath = dir / "self-update.log", .poll = std::chrono::milliseconds(20)});

  auth::Session user;
  user.Role = "user";
  httpd::httptest::Recorder denied;
  page.handleSelfUpdateStream(
      denied, *httpd::httptest::NewRequest("GET", "/app/updates/selfupdate-stream"), user);
  EXPECT_EQ(denied.Code, 403);
  EXPECT_EQ(denied.Body, "forbidden\n");
  // The role must be checked before the response is detached, as a plain 403 is no longer possible
  // afterwards.
  EXPECT_FALSE(denied.Detached);

  auth::Session admin;
  admin.Role = "admin";
  httpd::httptest::Recorder w;
  page.handleSelfUpdateStream(
      w, *httpd::httptest::NewRequest("GET", "/app/updates/selfupdate-stream"), admin);
  ASSERT_TRUE(w.Detached);
  // The log does not exist yet: nothing is sent until the updater writes it.
  dir.write("self-update.log", "==> starting panel self-update…\r\n\n");
  // The match includes the blank line that ends an event, so it needs a finished event whose
  // carriage return is gone.
  ASSERT_TRUE(streamHolds(*w.Detached, "data: ==> starting panel self-update…\n\n"))
      << w.Detached->Body();
  std::ofstream(dir / "self-update.log", std::ios::app) << "  health 1: 303\n";
  // Three blanks follow the colon: one belongs to the event format and is dropped by the browser,
  // the other two are the log line's own indent.
  ASSERT_TRUE(streamHolds(*w.Detached, "data:   health 1: 303\n\n")) << w.Detached->Body();
  EXPECT_EQ(w.Detached->Body().find("\r"), std::string::npos);
  w.Detached->Gone();
}

}  // namespace
}  // namespace panel::server
