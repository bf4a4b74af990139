#include "internal/server/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "internal/base/file.h"
#include "internal/server/server_test_fixture.h"

namespace panel::server {
namespace {

using httpd::httptest::TempDir;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(New, PreparesAFreshRoot) {
  servertest::Panel p;
  std::string root = p.dir.path.string();
  for (const char* key : {"/etc/session.key", "/etc/api.key"}) {
    SCOPED_TRACE(key);
    auto bytes = base::ReadFile(root + key);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 32u);
    EXPECT_EQ(modeOf(root + key), 0600u);
  }
  EXPECT_EQ(p.srv->sessionSecret, *base::ReadFile(root + "/etc/session.key"));
  EXPECT_EQ(p.srv->apiKeyPepper, *base::ReadFile(root + "/etc/api.key"));
  EXPECT_EQ(modeOf(root + "/etc"), 0750u);
  EXPECT_TRUE(p.srv->plans->Exists("Default"));
  EXPECT_TRUE(base::IsDir(root + "/var/log/jobs"));
  EXPECT_EQ(p.srv->acmeDNSToken.size(), 32u);
}

TEST(New, KeepsALongSessionSecretAndReplacesAShortOne) {
  struct Case {
    const char* name;
    size_t size;
    bool kept;
  };
  const Case cases[] = {{"short", 20, false}, {"long", 64, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string old(c.size, 'k');
    ASSERT_TRUE(base::MkdirAll(dir / "etc", 0750));
    ASSERT_TRUE(base::WriteFileAtomic(dir / "etc/session.key", old, 0600));
    auto cfg = config::Load(dir.path.string());
    ASSERT_TRUE(cfg);
    cfg->Panel.IPs = {"192.0.2.10"};
    auto srv = New(std::move(*cfg));
    ASSERT_TRUE(srv) << srv.error().message();
    EXPECT_EQ((*srv)->sessionSecret == old, c.kept);
    EXPECT_EQ((*srv)->sessionSecret.size(), c.kept ? c.size : 32u);
  }
}

TEST(New, FailsWithoutASessionSecretItCanWrite) {
  TempDir dir;
  auto cfg = config::Load(dir.path.string());
  ASSERT_TRUE(cfg);
  // A directory where the key file should be cannot be read or replaced.
  ASSERT_TRUE(base::MkdirAll(dir / "etc/session.key", 0750));
  EXPECT_FALSE(New(std::move(*cfg)));
}

TEST(RandToken, GivesDistinctLowerCaseHexTokens) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string t = randToken();
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(BuildVersion, IsDevUntilTheEntryStoresOne) {
  EXPECT_EQ(BuildVersion(), "dev");
  SetBuildVersion("0.7.0-5");
  EXPECT_EQ(BuildVersion(), "0.7.0-5");
  SetBuildVersion("dev");
}

}  // namespace
}  // namespace panel::server
