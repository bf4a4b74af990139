#include "internal/site/dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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
    // The web servers' group may pass through the home and read the web tree; nobody else.
    auto web = static_cast<gid_t>(system::WebServerGID());
    auto h = statOf("/home/bob");
    EXPECT_EQ(h.st_mode & 07777, 0710u);
    EXPECT_EQ(h.st_gid, web);
    auto www = statOf("/home/bob/www");
    EXPECT_EQ(www.st_mode & 07777, 0750u);
    EXPECT_EQ(www.st_gid, web);
    auto root = statOf(s.Root);
    EXPECT_EQ(root.st_mode & 07777, 0750u);
    EXPECT_EQ(root.st_uid, (uid_t)ids.UID);
    EXPECT_EQ(root.st_gid, web);
    auto page = statOf(s.Root + "/index.html");
    EXPECT_EQ(page.st_uid, (uid_t)ids.UID);
    EXPECT_EQ(page.st_mode & 07777, 0644u);
    std::string html = ReadText(s.Root + "/index.html");
    EXPECT_NE(html.find("<title>a.example is live</title>"), std::string::npos);
    EXPECT_NE(html.find("Replace this page with your own content."), std::string::npos);
    EXPECT_EQ(html.find("http"), std::string::npos);  // loads nothing from elsewhere
    EXPECT_EQ(statOf("/home/bob/tmp").st_uid, (uid_t)ids.UID);
    EXPECT_EQ(statOf("/home/bob/tmp").st_mode & 0007, 0u);
    EXPECT_TRUE(fs::is_directory(system::AccountLogDir("bob")));

    // The owner's own page survives the second run; modes and owners come back.
    WriteFile(s.Root + "/index.html", "mine");
    ::chmod(s.Root.c_str(), 0700);
    ASSERT_TRUE(ProvisionSiteDir(s, log, {}));
    EXPECT_EQ(ReadText(s.Root + "/index.html"), "mine");
    EXPECT_EQ(statOf(s.Root).st_mode & 07777, 0750u);
    EXPECT_EQ(log.str(), "");

    model::Site ghost = siteFor("no-such-user-q", "g.example");
    EXPECT_FALSE(ProvisionSiteDir(ghost, log, {}));
  });
}

// An administrator may point a site at a tree outside the home: it is served as it stands,
// never made, handed to the account, opened up or given a start page; a missing one fails.
TEST(ProvisionTest, ARootOutsideTheHomeIsLeftAsItIs) {
  InSandbox([] {
    ASSERT_TRUE(system::CreateUser("carl", "/bin/sh", "/home/carl"));
    fs::create_directories("/var/www/shared");
    ::chmod("/var/www/shared", 0750);
    auto shared = statOf("/var/www/shared");
    auto etc = statOf("/etc");
    struct Case {
      const char* root;
      bool ok;
    } cases[] = {{"/var/www/shared", true}, {"/etc", true}, {"/var/www/missing", false}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.root);
      model::Site s = siteFor("carl", "c.example");
      s.Root = c.root;
      base::StringWriter log;
      auto r = ProvisionSiteDir(s, log, {});
      EXPECT_EQ(bool(r), c.ok);
      if (!c.ok) {
        EXPECT_EQ(r.error().message(),
                  "the document root /var/www/missing is outside the home of carl and is not a "
                  "directory");
      }
    }
    EXPECT_FALSE(fs::exists("/var/www/missing"));
    auto after = statOf("/var/www/shared");
    EXPECT_EQ(after.st_uid, shared.st_uid);
    EXPECT_EQ(after.st_gid, shared.st_gid);
    EXPECT_EQ(after.st_mode, shared.st_mode);
    EXPECT_FALSE(fs::exists("/var/www/shared/index.html"));
    EXPECT_EQ(statOf("/etc").st_uid, etc.st_uid);
    EXPECT_EQ(statOf("/etc").st_mode, etc.st_mode);
    EXPECT_FALSE(fs::exists("/etc/index.html"));
    // The home around the site is still made ready.
    EXPECT_TRUE(fs::is_directory("/home/carl/www"));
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

struct Shell {
  int status = 0;
  std::string out;  // standard output and standard error together
};

Shell sh(const std::string& cmd) {
  Shell r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

// Two accounts with sites on one host, laid out as the panel lays them out: neither account's
// shell, cron jobs or PHP reads the other's files, while nginx (www-data) still serves bob's
// static files and bob's PHP-FPM pool (running as bob) still runs his scripts.
TEST(ProvisionTest, AccountsCannotReadEachOthersFiles) {
  if (!fs::exists("/usr/sbin/nginx") || !fs::exists("/usr/sbin/php-fpm8.2")) {
    GTEST_SKIP() << "nginx and php-fpm8.2 are installed by scripts/setup";
  }
  InSandbox(
      [] {
        for (std::string u : {"alice", "bob"}) {
          ASSERT_TRUE(system::CreateUser(u, "/bin/sh", "/home/" + u));
          auto ids = *system::Lookup(u);
          ASSERT_TRUE(system::HomeLayout(ids.Home, ids.UID, ids.GID));
          base::StringWriter log;
          ASSERT_TRUE(ProvisionSiteDir(siteFor(u, u + "-site.test"), log, {})) << log.str();
        }
        const std::string root = "/home/bob/www/bob-site.test";
        // bob's files as an upload or a careless umask leaves them: readable by everybody.
        auto bob = *system::Lookup("bob");
        auto asBob = [&bob](const std::string& file, const std::string& text) {
          WriteFile(file, text, 0644);
          ASSERT_EQ(::chown(file.c_str(), bob.UID, bob.GID), 0) << file;
        };
        asBob(root + "/wp-config.php",
              "<?php define('DB_PASSWORD', 'bob-secret-pw'); return DB_PASSWORD;");
        asBob(root + "/index.html", "bob's static page");
        asBob(root + "/info.php",
              "<?php $pw = include __DIR__ . '/wp-config.php'; echo posix_getpwuid(posix_geteuid())"
              "['name'], ' ', strlen($pw);");
        asBob("/home/bob/notes.txt", "bob's notes");

        // alice's shell (and cron, which runs the same way) and alice's PHP.
        struct Case {
          std::string cmd;
        } reads[] = {
            {"cat " + root + "/wp-config.php"},
            {"cat /home/bob/notes.txt"},
            {"ls /home/bob"},
            {"ls /home/bob/www"},
            {"php -r 'exit(@file_get_contents(\"" + root +
             "/wp-config.php\") === false ? 1 : 0);'"},
        };
        for (const auto& c : reads) {
          SCOPED_TRACE(c.cmd);
          Shell r = sh("runuser -u alice -- " + c.cmd);
          EXPECT_NE(r.status, 0) << r.out;
          EXPECT_EQ(r.out.find("bob-secret-pw"), std::string::npos) << r.out;
          EXPECT_EQ(r.out.find("bob's notes"), std::string::npos) << r.out;
        }

        // bob's pool as the panel runs it (as bob, its socket for the web servers' group), and
        // nginx as www-data in front of it.
        fs::create_directories("/run/panel/php/bob");
        WriteFile("/run/tenancy-fpm.conf",
                  "[global]\npid = /run/tenancy-fpm.pid\nerror_log = /run/tenancy-fpm.log\n"
                  "[bob]\nuser = bob\ngroup = bob\nlisten = /run/panel/php/bob/bob.sock\n"
                  "listen.owner = www-data\nlisten.group = www-data\nlisten.mode = 0660\n"
                  "pm = static\npm.max_children = 1\n");
        WriteFile("/run/tenancy-nginx.conf",
                  "user www-data;\npid /run/tenancy-nginx.pid;\nerror_log /run/tenancy-nginx.log;\n"
                  "events {}\nhttp {\n  access_log off;\n  server {\n"
                  "    listen 127.0.0.1:8088;\n    server_name bob-site.test;\n    root " +
                      root +
                      ";\n    location ~ \\.php$ {\n      include /etc/nginx/fastcgi_params;\n"
                      "      fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n"
                      "      fastcgi_pass unix:/run/panel/php/bob/bob.sock;\n    }\n  }\n}\n");
        Shell fpm = sh("php-fpm8.2 -y /run/tenancy-fpm.conf");
        ASSERT_EQ(fpm.status, 0) << fpm.out;
        Shell nginx = sh("nginx -c /run/tenancy-nginx.conf");
        ASSERT_EQ(nginx.status, 0) << nginx.out;
        for (int i = 0; i < 600 && !fs::exists("/run/panel/php/bob/bob.sock"); ++i) ::usleep(50000);
        auto get = [](const std::string& path) {
          return sh("curl -sS --max-time 5 -H 'Host: bob-site.test' http://127.0.0.1:8088" + path);
        };
        Shell page = get("/index.html");
        EXPECT_EQ(page.out, "bob's static page") << ReadText("/run/tenancy-nginx.log");
        Shell php = get("/info.php");
        EXPECT_EQ(php.out, "bob 13")
            << ReadText("/run/tenancy-nginx.log") << ReadText("/run/tenancy-fpm.log");
        (void)!std::system(
            "for p in /run/tenancy-nginx.pid /run/tenancy-fpm.pid; do [ -s $p ] && "
            "kill $(cat $p); done");
      },
      /*net=*/true);
}

}  // namespace
}  // namespace panel::site
