#include "internal/site/dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/php/build.h"
#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::site {
namespace {

namespace fs = std::filesystem;
using system::testing::InSandbox;
using system::testing::ReadText;
using system::testing::WriteFile;

struct stat statOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

TEST(PathWithinTest, LexicalAndResolved) {
  system::testing::TempDir dir("site-test");
  std::string home = dir / "bob";
  fs::create_directories(home + "/www/a");
  fs::create_directories(dir / "bob2/www");
  fs::create_symlink("/etc", home + "/www/out");
  fs::create_symlink(home + "/www/a", home + "/www/in");
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {home, true},
      {home + "/", true},
      {home + "/www/a", true},
      {home + "/www/new/deeper", true},  // not there yet: judged by its parents
      {home + "/www/../www/a", true},
      {home + "/../bob2/www", false},
      {dir / "bob2/www", false},   // shares the home's name as a prefix
      {home + "/www/out", false},  // a link out of the home
      {home + "/www/out/passwd", false},
      {home + "/www/in/x", true},  // a link that stays inside
      {"/etc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(PathWithin(home, c.path), c.want);
  }
  EXPECT_FALSE(PathWithin(dir / "missing", dir / "missing/x"));
}

TEST(CGIFlagsTest, OrderAndQuoting) {
  model::PHPSettings p;
  EXPECT_EQ(CGIPHPFlags(p), " -d display_errors=\"Off\"");
  p.UploadMaxMB = 64;
  p.MemoryLimitMB = 256;
  p.DisplayErrors = true;
  p.DateTimezone = "Europe/Berlin";
  EXPECT_EQ(CGIPHPFlags(p),
            " -d upload_max_filesize=\"64M\" -d memory_limit=\"256M\" -d display_errors=\"On\" "
            "-d date.timezone=\"Europe/Berlin\"");
}

model::Site siteFor(const std::string& owner, const std::string& domain) {
  model::Site s;
  s.ID = domain;
  s.Owner = owner;
  s.Domain = domain;
  s.Root = "/home/" + owner + "/www/" + domain;
  s.Backend.Type = "php-fpm";
  s.Backend.PHPHandler = "fpm";
  s.Logs.Access = system::AccountLogDir(owner) + "/" + domain + "-access.log";
  return s;
}

TEST(ProvisionTest, CreatesOwnsAndRepeats) {
  InSandbox([] {
    ASSERT_TRUE(system::CreateUser("bob", "/bin/sh", "/home/bob"));
    ::chmod("/home/bob", 0700);
    auto ids = *system::Lookup("bob");
    model::Site s = siteFor("bob", "a.example");
    base::StringWriter log;
    ASSERT_TRUE(ProvisionSiteDir(s, log, {}));
    EXPECT_EQ(statOf("/home/bob").st_mode & 07777, 0711u);
    EXPECT_EQ(statOf("/home/bob/www").st_mode & 07777, 0751u);
    auto root = statOf(s.Root);
    EXPECT_EQ(root.st_mode & 07777, 0755u);
    EXPECT_EQ(root.st_uid, (uid_t)ids.UID);
    auto page = statOf(s.Root + "/index.html");
    EXPECT_EQ(page.st_uid, (uid_t)ids.UID);
    EXPECT_EQ(page.st_mode & 07777, 0644u);
    std::string html = ReadText(s.Root + "/index.html");
    EXPECT_NE(html.find("<title>a.example is live</title>"), std::string::npos);
    EXPECT_NE(html.find("Replace this page with your own content."), std::string::npos);
    EXPECT_EQ(html.find("http"), std::string::npos);  // loads nothing from elsewhere
    EXPECT_EQ(statOf("/home/bob/tmp").st_uid, (uid_t)ids.UID);
    EXPECT_TRUE(fs::is_directory(system::AccountLogDir("bob")));

    // The owner's own page survives the second run; modes and owners come back.
    WriteFile(s.Root + "/index.html", "mine");
    ::chmod(s.Root.c_str(), 0700);
    ASSERT_TRUE(ProvisionSiteDir(s, log, {}));
    EXPECT_EQ(ReadText(s.Root + "/index.html"), "mine");
    EXPECT_EQ(statOf(s.Root).st_mode & 07777, 0755u);
    EXPECT_EQ(log.str(), "");

    model::Site ghost = siteFor("no-such-user-q", "g.example");
    EXPECT_FALSE(ProvisionSiteDir(ghost, log, {}));
  });
}

TEST(ProvisionTest, PlantedLinksChangeNothingOutsideTheHome) {
  InSandbox([] {
    ASSERT_TRUE(system::CreateUser("eve", "/bin/sh", "/home/eve"));
    auto etc = statOf("/etc");
    auto passwd = statOf("/etc/passwd");
    // The account replaces its www and tmp with links to /etc and plants an index link.
    fs::remove_all("/home/eve/www");
    fs::remove_all("/home/eve/tmp");
    fs::create_symlink("/etc", "/home/eve/www");
    fs::create_symlink("/etc", "/home/eve/tmp");
    model::Site s = siteFor("eve", "e.example");
    base::StringWriter log;
    auto r = ProvisionSiteDir(s, log, {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("symbolic link"), std::string::npos);
    EXPECT_FALSE(fs::exists("/etc/e.example"));
    EXPECT_EQ(statOf("/etc").st_uid, etc.st_uid);
    EXPECT_EQ(statOf("/etc").st_mode, etc.st_mode);

    // A root deeper down whose last element is a link: the same refusal.
    fs::remove("/home/eve/www");
    fs::create_directories("/home/eve/www");
    fs::create_symlink("/etc", "/home/eve/www/e.example");
    EXPECT_FALSE(ProvisionSiteDir(s, log, {}));
    EXPECT_EQ(statOf("/etc/passwd").st_uid, passwd.st_uid);
    EXPECT_FALSE(fs::exists("/etc/index.html"));

    // An empty root with a dangling index.html link: the placeholder replaces the link.
    fs::remove("/home/eve/www/e.example");
    fs::create_directories(s.Root);
    s.Backend.PHPHandler = "cgi";
    s.Backend.PHPVersion = "8.2";
    fs::create_directories("/home/eve/configs/php");
    fs::create_symlink("/etc", "/home/eve/configs/php/cgi");
    ASSERT_TRUE(ProvisionSiteDir(s, log, {}));
    EXPECT_NE(log.str().find("!! cgi wrapper: "), std::string::npos);
    EXPECT_FALSE(fs::exists("/etc/php-cgi-e.example"));
  });
}

TEST(ProvisionTest, CGIWrapperRunsTheBuild) {
  auto build = php::ResolveBuild("8.2");
  if (!build || !fs::exists(build->CGI)) GTEST_SKIP() << "no php-cgi for 8.2";
  InSandbox([&] {
    ASSERT_TRUE(system::CreateUser("carol", "/bin/sh", "/home/carol"));
    auto ids = *system::Lookup("carol");
    model::Site s = siteFor("carol", "c.example");
    s.Backend.PHPHandler = "cgi";
    s.Backend.PHPVersion = "8.2";
    s.PHP.MemoryLimitMB = 96;
    base::StringWriter log;
    model::PHPSettings defaults;
    defaults.UploadMaxMB = 8;
    ASSERT_TRUE(ProvisionSiteDir(s, log, defaults));
    EXPECT_EQ(log.str(), "");
    std::string wrapper = CGIWrapperPath("/home/carol", "c.example");
    auto st = statOf(wrapper);
    EXPECT_EQ(st.st_uid, (uid_t)ids.UID);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(statOf(CGIWrapperDir("/home/carol")).st_uid, (uid_t)ids.UID);
    std::string text = ReadText(wrapper);
    EXPECT_TRUE(text.starts_with("#!/bin/sh\n# Generated by Panel — suEXEC php-cgi wrapper."));
    EXPECT_NE(text.find("-d open_basedir=\"/home/carol/:/tmp/\" -d cgi.fix_pathinfo=1"),
              std::string::npos);

    WriteFile(s.Root + "/info.php",
              "<?php echo ini_get('memory_limit'), ' ', ini_get('upload_max_filesize'), ' ', "
              "ini_get('open_basedir');");
    auto out = system::RunOutput(wrapper, {"-q", s.Root + "/info.php"});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, "96M 8M /home/carol/:/tmp/");

    // A caged home confines PHP to the home as seen inside the cage.
    fs::create_directories("/var/lib/cage/home/carol");
    ASSERT_TRUE(
        WriteCGIWrapper("/var/lib/cage/./home/carol", ids.UID, ids.GID, "j.example", "8.2", {}));
    EXPECT_NE(ReadText("/var/lib/cage/./home/carol/configs/php/cgi/php-cgi-j.example")
                  .find("open_basedir=\"/home/carol/:/tmp/\""),
              std::string::npos);
    auto missing = WriteCGIWrapper("/home/carol", ids.UID, ids.GID, "m.example", "5.6", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "PHP 5.6 is not installed");
  });
}

}  // namespace
}  // namespace panel::site
