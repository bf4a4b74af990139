/*
 * Runs the server tests against real files in freshly mounted directories, and checks the error
 * page as plain text. OnHostWith sets up the directories and the starting files, and the test body
 * then asks the functions from inside it. Two of the tests go on to change the disk while the body
 * runs, to see that the answers follow.
 */
#include "internal/webstack/detect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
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
  // The mounts hide the host's own files, so a server installed on the test machine cannot change
  // a result. They come first, since files made earlier would be covered by them.
  InPrivateNamespaces([&] {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/bin", "/etc"}) MountTmpfs(dir);
    for (const std::string& p : paths) {
      if (p[0] == '@') {
        // The link path skips the "@", so "@/usr/sbin/nginx" makes /usr/sbin/nginx point at a path
        // that does not exist.
        ASSERT_EQ(::symlink("/nowhere/at/all", p.c_str() + 1), 0) << p;
      } else {
        WriteFile(p, "x");
      }
    }
    body();
  });
}

// Each case starts from its own empty directories, so only the listed paths decide. Among the
// cases are a missing front that leaves the back alone, a second path that counts as well as the
// first, and "Nginx", which matches no table row although both servers are there.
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

// All four servers are first seen as absent, so the later true answers can only come from noticing
// the new files. HAProxy then goes through absent, present and absent again.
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

// The cases form one sequence on the same disk: a change starts from what the earlier ones left,
// and the four flags give the whole state after it. They cannot be reordered or run alone; the
// haproxy program renamed away at the end, for example, is the one renamed in by the case before.
TEST(Detect, EachChangeOnDiskShowsAtTheNextAsk) {
  OnHostWith({}, [] {
    // ASSERT_EQ returns from the function it stands in, so here it leaves only the lambda; the
    // case goes on and its expectations still run.
    auto must = [](int rc, const char* what) { ASSERT_EQ(rc, 0) << what << ": " << errno; };
    struct Case {
      const char* name;
      std::function<void()> change;
      bool apache, nginx, haproxy, traefik;
    } cases[] = {
        {"nothing installed", [] {}, false, false, false, false},
        {"a program made where there was none", [] { WriteFile("/usr/sbin/nginx", "x"); }, false,
         true, false, false},
        {"the program deleted", [&] { must(::unlink("/usr/sbin/nginx"), "unlink"); }, false, false,
         false, false},
        {"a dangling link made",
         [&] { must(::symlink("/usr/local/bin/nginx.real", "/usr/bin/nginx"), "symlink"); }, false,
         false, false, false},
        {"the link's target made", [] { WriteFile("/usr/local/bin/nginx.real", "x"); }, false, true,
         false, false},
        {"the link's target deleted",
         [&] { must(::unlink("/usr/local/bin/nginx.real"), "unlink"); }, false, false, false,
         false},
        {"a configuration made with its directory",
         [] { WriteFile("/etc/apache2/apache2.conf", "x"); }, true, false, false, false},
        {"the configuration's directory renamed away",
         [&] { must(::rename("/etc/apache2", "/etc/apache2.old"), "rename"); }, false, false, false,
         false},
        {"a program renamed into place",
         [&] {
           WriteFile("/usr/sbin/.haproxy.new", "x");
           must(::rename("/usr/sbin/.haproxy.new", "/usr/sbin/haproxy"), "rename");
         },
         false, false, true, false},
        {"one program renamed in, another renamed away",
         [&] {
           // Both renames happen before the next ask, so two servers must change their answers at
           // once.
           must(::rename("/usr/local/bin/traefik.new", "/usr/local/bin/traefik"), "rename");
           must(::rename("/usr/sbin/haproxy", "/usr/sbin/haproxy.old"), "rename");
         },
         false, false, false, true},
    };
    // Made before the loop because the last case renames it into place; under this name it counts
    // as no server.
    WriteFile("/usr/local/bin/traefik.new", "x");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      c.change();
      // The second ask has no change before it, so it checks that a repeated answer agrees with
      // the first.
      for (int ask = 0; ask < 2; ++ask) {
        EXPECT_EQ(ApacheInstalled(), c.apache);
        EXPECT_EQ(NginxInstalled(), c.nginx);
        EXPECT_EQ(HAProxyInstalled(), c.haproxy);
        EXPECT_EQ(TraefikInstalled(), c.traefik);
      }
    }
  });
}

// 418 is not in ErrorReasons and so shows the fallback, "418 Error" in the title and "Error" in
// the text.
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
    // rfind with position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_EQ(page.back(), '\n');
    // Self-contained: nothing is fetched from elsewhere.
    EXPECT_EQ(page.find("src="), std::string::npos);
    EXPECT_EQ(page.find("href="), std::string::npos);
  }
}

TEST(ErrorCodes, EveryCodeHasAReasonInOrder) {
  EXPECT_EQ(ErrorCodes, (std::vector<int>{403, 404, 500, 501, 502}));
  // With equal sizes and distinct codes, finding each code in the map shows that the two hold the
  // same set.
  ASSERT_EQ(ErrorReasons.size(), ErrorCodes.size());
  for (int code : ErrorCodes) EXPECT_TRUE(ErrorReasons.count(code)) << code;
}

}  // namespace
}  // namespace panel::webstack
