/*
 * Runs both downloads against a local HTTPS server that answers 502 a chosen number of times
 * before it serves a body. One counter in that server counts requests, so a test can tell a
 * retried failure from one that ended at once. Each scenario sets the counter, the number of
 * failures and the body, then looks at the returned error, the log and what is left on disk. The
 * waits are zero, so four attempts take no time.
 */
#include "internal/migration/downloads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/temp_dir_testing.h"
#include "internal/httpd/test_server.h"

namespace panel::migration {
namespace {

namespace fs = std::filesystem;

std::string fileText(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A source whose first answers fail, then serves the body the test gives.
struct flakySource {
  // Counts failed requests too, so it equals the attempts made. The tests set it back to 0 before
  // each new scenario.
  std::atomic<int> calls{0};
  int failures = 0;
  std::string body;
  // Declared last, since its handler reads the members above through this: they exist before the
  // server starts and outlive it.
  httpd::httptest::TestServer srv{[this](httpd::ResponseWriter& w, httpd::Request&) {
    // Compares the count before this request: with failures at 2, requests 0 and 1 get the 502 and
    // the third gets the body.
    if (calls++ < failures) {
      w.WriteHeader(502);
      (void)w.Write("<html>Bad Gateway</html>");
      return;
    }
    (void)w.Write(body);
  }};
  std::unique_ptr<migClient> client() {
    std::string url = "https://127.0.0.1:" + srv.Port();
    return std::move(*newMigClient(url, "k", *probeFingerprint(url)));
  }
};

const DownloadOptions kQuick{.waits = {std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                       std::chrono::milliseconds(0)},
                             .minFreeBytes = 0};

TEST(MigrationDownloads, TheArchiveIsRetriedAndKeepsItsFreeSpace) {
  flakySource src;
  src.failures = 2;
  src.body = std::string(100000, 'a');
  base::TempDir dir("migration-dl");
  base::StringWriter log;
  auto c = src.client();
  std::string path = dir / "up.tar.gz";
  ASSERT_TRUE(downloadArchiveRetry(*c, "alice", nullptr, path, log, kQuick));
  EXPECT_EQ(fileText(path), src.body);
  EXPECT_NE(log.str().find("==> downloading archive of alice (attempt 3) …"), std::string::npos);
  size_t failed = 0;
  // Stepping at by one past each hit keeps find from returning the same line for ever.
  for (size_t at = 0;
       (at = log.str().find("!! archive download failed: remote panel: 502 Bad Gateway", at)) !=
       std::string::npos;
       at++)
    failed++;
  EXPECT_EQ(failed, 2u);

  src.calls = 0;
  // More failures than the four attempts, so the last error comes back to the caller.
  src.failures = 10;
  base::StringWriter gaveUp;
  auto down = downloadArchiveRetry(*c, "alice", nullptr, path, gaveUp, kQuick);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "download failed: remote panel: 502 Bad Gateway");
  EXPECT_EQ(src.calls, 4);

  src.calls = 0;
  src.failures = 0;
  DownloadOptions full = kQuick;
  // 2^60 bytes is more than the disk has free, so the space check must stop the download.
  full.minFreeBytes = int64_t(1) << 60;
  auto noSpace = downloadArchiveRetry(*c, "alice", nullptr, path, gaveUp, full);
  ASSERT_FALSE(noSpace);
  EXPECT_EQ(noSpace.error().message(), "download failed: not enough free space");
  EXPECT_EQ(src.calls, 1);
}

TEST(MigrationDownloads, TheStateBundleUnpacksWithinItsBudgetsAndNoLinks) {
  base::TempDir dir("migration-bundle");
  // A bundle as the source sends it, and one with a link planted in it.
  fs::create_directories(dir / "src/state/accounts");
  std::ofstream(dir / "src/manifest.json") << "{\"kind\":\"account\"}";
  std::ofstream(dir / "src/state/accounts/alice.toml") << "username = \"alice\"\n";
  ASSERT_EQ(
      httpd::httptest::RunCommand("tar -czf " + (dir / "good.tgz") + " -C " + (dir / "src") + " .")
          .status,
      0);
  // Planted after good.tgz is packed, so only link.tgz holds the link.
  fs::create_symlink("/etc", dir / "src/etc");
  ASSERT_EQ(
      httpd::httptest::RunCommand("tar -czf " + (dir / "link.tgz") + " -C " + (dir / "src") + " .")
          .status,
      0);

  flakySource src;
  src.failures = 1;
  src.body = fileText(dir / "good.tgz");
  auto c = src.client();
  fs::create_directories(dir / "stage");
  base::StringWriter log;
  auto got = downloadStateBundle(*c, "alice", nullptr, dir / "stage", log, kQuick);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(fileText(dir / "stage/state/accounts/alice.toml"), "username = \"alice\"\n");
  EXPECT_FALSE(fs::exists(dir / "stage/_bundle.tar.gz"));
  EXPECT_NE(log.str().find("!! state bundle download failed: "), std::string::npos);

  struct Case {
    const char* name;
    std::string archive;
    DownloadOptions opts;
  } cases[] = {
      {"a link member", dir / "link.tgz", kQuick},
      {"over the byte budget", dir / "good.tgz",
       DownloadOptions{.waits = kQuick.waits, .minFreeBytes = 0, .bundleMaxBytes = 100}},
  };
  // The two files in good.tgz hold 18 + 19 = 37 bytes, under the limit of 100: the refusal needs
  // the tar's own 512-byte blocks counted too.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    src.calls = 0;
    src.failures = 0;
    src.body = fileText(k.archive);
    std::string stage = dir / ("stage-" + std::to_string(&k - cases));
    fs::create_directories(stage);
    auto refused = downloadStateBundle(*c, "alice", nullptr, stage, log, k.opts);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("unpack state bundle: "))
        << refused.error().message();
    EXPECT_EQ(src.calls, 1);  // not retried
    EXPECT_FALSE(fs::exists(stage + "/_bundle.tar.gz"));
    // is_symlink looks at the link itself, where exists would follow it to the real /etc.
    EXPECT_FALSE(fs::is_symlink(stage + "/etc"));
  }
}

}  // namespace
}  // namespace panel::migration
