#include "internal/webstack/detect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/system/host_sandbox_test.h"

namespace panel::webstack {
namespace {

using system::testing::InPrivateNamespaces;
using system::testing::MountTmpfs;
using system::testing::WriteFile;

// Runs body with empty program and configuration directories, in which the case's paths are
// made: a path starting with "@" becomes a dangling symbolic link.
void OnHostWith(const std::vector<std::string>& paths, const std::function<void()>& body) {
  InPrivateNamespaces([&] {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/bin", "/etc"}) MountTmpfs(dir);
    for (const std::string& p : paths) {
      if (p[0] == '@') {
        ASSERT_EQ(::symlink("/nowhere/at/all", p.c_str() + 1), 0) << p;
      } else {
        WriteFile(p, "x");
      }
    }
    body();
  });
}

TEST(Detect, KeepsOnlyTheInstalledServersOfTheVariant) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    const char* variant;
    const char* front;
    const char* back;
  } cases[] = {
      {"front missing", {"/usr/sbin/apache2"}, "nginx-apache", "", "apache"},
      {"traefik from /usr/bin",
       {"/usr/bin/traefik", "/usr/sbin/apache2"},
       "traefik-apache",
       "traefik",
       "apache"},
      {"neither installed", {}, "haproxy-apache", "", ""},
      {"haproxy and apache",
       {"/usr/sbin/haproxy", "/usr/sbin/apache2"},
       "haproxy-apache",
       "haproxy",
       "apache"},
      {"case matters", {"/usr/sbin/nginx", "/usr/sbin/apache2"}, "Nginx", "", ""},
      {"empty variant", {"/usr/sbin/nginx"}, "", "", ""},
      {"dangling nginx link", {"@/usr/sbin/nginx"}, "nginx", "", ""},
      {"nginx from /usr/bin", {"/usr/bin/nginx"}, "nginx", "nginx", ""},
      {"apache by its configuration alone", {"/etc/apache2/apache2.conf"}, "apache", "", "apache"},
      {"apache names no front", {"/usr/sbin/nginx", "/usr/sbin/apache2"}, "apache", "", "apache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnHostWith(c.paths, [&] {
      Detected d = Detect(c.variant);
      EXPECT_EQ(d.variant, c.variant);
      EXPECT_EQ(d.front, c.front);
      EXPECT_EQ(d.back, c.back);
    });
  }
}

TEST(Detect, InstalledTestsFollowTheDiskWithoutCaching) {
  OnHostWith({}, [] {
    EXPECT_FALSE(ApacheInstalled());
    EXPECT_FALSE(NginxInstalled());
    EXPECT_FALSE(HAProxyInstalled());
    EXPECT_FALSE(TraefikInstalled());
    WriteFile("/usr/sbin/haproxy", "x");
    WriteFile("/usr/local/bin/traefik", "x");
    EXPECT_TRUE(HAProxyInstalled());
    EXPECT_TRUE(TraefikInstalled());
    ::unlink("/usr/sbin/haproxy");
    EXPECT_FALSE(HAProxyInstalled());
  });
}

TEST(DefaultErrorPage, ShowsNumberAndReason) {
  struct Case {
    int code;
    const char* title;
    const char* reason;
  } cases[] = {{502, "502 Bad Gateway", "Bad Gateway"}, {418, "418 Error", "Error"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::string page = DefaultErrorPage(c.code);
    EXPECT_NE(page.find("<title>" + std::string(c.title) + "</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>" + std::to_string(c.code) + "</h1>"), std::string::npos);
    EXPECT_NE(page.find("<p>" + std::string(c.reason) + "</p>"), std::string::npos);
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_EQ(page.back(), '\n');
    // Self-contained: nothing is fetched from elsewhere.
    EXPECT_EQ(page.find("src="), std::string::npos);
    EXPECT_EQ(page.find("href="), std::string::npos);
  }
}

TEST(ErrorCodes, EveryCodeHasAReasonInOrder) {
  EXPECT_EQ(ErrorCodes, (std::vector<int>{403, 404, 500, 501, 502}));
  ASSERT_EQ(ErrorReasons.size(), ErrorCodes.size());
  for (int code : ErrorCodes) EXPECT_TRUE(ErrorReasons.count(code)) << code;
}

}  // namespace
}  // namespace panel::webstack
