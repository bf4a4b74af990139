#include "internal/webrender/apply.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/site/dirs.h"
#include "internal/system/admin.h"
#include "internal/webrender/apply_testing.h"
#include "internal/webrender/traefik.h"
#include "internal/webrender/vhost.h"
#include "internal/webrender/webapply.h"

namespace panel::webrender {
namespace {

using testing::Curl;
using testing::CurlUntil;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PHPSite;
using testing::WriteFile;

using testing::kCert;
using testing::kKey;

// Every regular file below the directories with its content and modification time.
struct FileState {
  std::string content;
  int64_t mtime = 0;
  bool operator==(const FileState&) const = default;
};
std::map<std::string, FileState> tree(const std::vector<std::string>& dirs) {
  std::map<std::string, FileState> out;
  for (const auto& d : dirs) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(d, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      FileState f;
      f.mtime = st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
      if (S_ISREG(st.st_mode)) f.content = testing::ReadText(it->path());
      if (S_ISLNK(st.st_mode))
        f.content = "-> " + std::filesystem::read_symlink(it->path()).string();
      out[it->path().string()] = f;
    }
  }
  return out;
}

std::map<std::string, std::string> contents(const std::map<std::string, FileState>& t) {
  std::map<std::string, std::string> out;
  for (const auto& [p, f] : t) out[p] = f.content;
  return out;
}

// The sites every arrangement serves: PHP through PHP-FPM, a static site with TLS, a
// suspended owner's site, a disabled site, a site whose owner has no account and one whose
// value would break the configuration.
std::vector<model::Site> fixtureSites() {
  model::Site php = PHPSite("php.test");
  model::Site st = PHPSite("static.test");
  st.Backend.Type = "static";
  st.Index = {"index.html"};
  st.TLS.Mode = "custom";
  st.TLS.CertFile = kCert;
  st.TLS.KeyFile = kKey;
  model::Site sus = PHPSite("sus.test", "bob");
  model::Site off = PHPSite("off.test");
  off.Enabled = false;
  model::Site orphan = PHPSite("orphan.test", "nobody-here");
  model::Site bad = PHPSite("bad.test");
  bad.HTTP.Headers = {{"X-Evil", "a\"; } server { listen 81"}};
  return {php, st, sus, off, orphan, bad};
}

// With fpm, a PHP-FPM master for the pool of "php.test".
void prepareHost(bool fpm = true) {
  std::filesystem::create_directories("/etc/ssl/panel-test");
  testing::SelfSigned(kCert, kKey);
  WriteFile("/var/www/test/php.test/index.php", "<?php echo 'php-' . 'ok';");
  WriteFile("/var/www/test/static.test/index.html", "static-ok\n");
  std::filesystem::permissions("/var/www/test", std::filesystem::perms(0755));
  if (fpm) testing::StartFPM(FPMSocket(PHPSite("php.test")));
  // Apache's modules for the arrangements that have it; the apply's hook would set them.
  ASSERT_EQ(std::system("a2enmod -q ssl rewrite headers proxy proxy_fcgi proxy_http remoteip "
                        ">/dev/null"),
            0);
}

Options fixtureOptions(base::Writer& log) {
  Options o;
  o.DefaultCert = kCert;
  o.DefaultKey = kKey;
  o.PanelUpstream = "https://127.0.0.1:8443";
  o.Log = &log;
  return o;
}

struct Arrangement {
  const char* name;
  std::string front, back;
  std::vector<std::string> tested;  // the checkers the log must show
  size_t logLines;                  // lines of the site's access log per request
};

// The lines of the file once it has at least n of them (servers log after they answer).
std::vector<std::string> linesOnce(const std::string& path, size_t n) {
  std::vector<std::string> lines;
  for (int i = 0; i < 600; ++i) {
    lines.clear();
    std::istringstream in(testing::ReadText(path));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    if (lines.size() >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return lines;
}

// What the server on addr:80 (or :443 with the name in the handshake) answers for the host.
std::string curlAt(const std::string& addr, const std::string& host, bool tls = false,
                   const std::string& extra = "") {
  std::string curl = "curl -s --max-time 3 " + extra;
  if (tls)
    return testing::Sh(curl + " -k --resolve " + host + ":443:" + addr + " https://" + host + "/");
  return testing::Sh(curl + " -H 'Host: " + host + "' http://" + addr + "/");
}

// The status code of that answer.
std::string statusAt(const std::string& addr, const std::string& host, bool tls = false) {
  return curlAt(addr, host, tls, "-o /dev/null -w '%{http_code}'");
}

// The real configuration tests with no service manager: reloads do nothing and Traefik
// counts as running.
Commands checkOnly() {
  Commands cmd = Commands::Host();
  cmd.Run = [](base::Writer& w, const std::string& name,
               const std::vector<std::string>& args) -> base::Result<void> {
    if (name == "systemctl") return {};
    return system::RunStream(w, name, args);
  };
  cmd.Output = [](const std::string&, const std::vector<std::string>&) {
    return std::string("active");
  };
  cmd.EnableIfNeeded = [](base::Writer&, const std::vector<std::string>&) {};
  cmd.PollPause = [] {};
  cmd.Serving = [](const std::string&, int64_t, std::chrono::system_clock::time_point) {
    return base::Result<void>();
  };
  return cmd;
}

// A server that cannot start because another holds its port says which process holds it,
// with the real daemons: nginx serving port 80 when the arrangement turns to Apache alone.
TEST(Apply, AServerThatCannotStartNamesWhatHoldsItsPort) {
  testing::InWebSandbox(
      [&] {
        prepareHost();
        Commands cmd = testing::DaemonCommands();
        cmd.Output = [](const std::string& name, const std::vector<std::string>& args) {
          return name == "ss" ? system::RunOutputFull(name, args).text : std::string("inactive");
        };
        base::StringWriter log;
        auto r = ApplyDetected("nginx", "nginx", "", fixtureSites(), testing::Homes(), {}, {},
                               fixtureOptions(log), cmd);
        ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
        r = ApplyDetected("apache", "", "apache", fixtureSites(), testing::Homes(), {}, {},
                          fixtureOptions(log), cmd);
        ASSERT_FALSE(r) << log.str();
        // The pid is nginx's master or one of its workers, whichever ss lists first.
        const std::string said = r.error().message();
        const std::string head = "apache reload failed — port 80 is held by nginx (pid ";
        ASSERT_TRUE(said.starts_with(head) && said.ends_with(")")) << said;
        std::string pid = said.substr(head.size(), said.size() - head.size() - 1);
        EXPECT_EQ(base::TrimSpace(testing::ReadText("/proc/" + pid + "/comm")), "nginx") << said;
        testing::StopDaemons();
      },
      /*net=*/true);
}

// One apply per arrangement on a host with the real daemons, then requests through the front.
TEST(Apply, ServesSitesThroughEveryArrangement) {
  const Arrangement cases[] = {
      {"nginx", "nginx", "", {"==> nginx -t"}, 1},
      {"apache", "", "apache", {"==> apache2ctl configtest"}, 1},
      {"nginx-apache", "nginx", "apache", {"==> apache2ctl configtest", "==> nginx -t"}, 2},
      {"haproxy-apache",
       "haproxy",
       "apache",
       {"==> apache2ctl configtest", "==> haproxy -c -f /etc/haproxy/haproxy.cfg"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::InWebSandbox(
        [&] {
          prepareHost();
          base::StringWriter log;
          std::vector<std::string> hooked;
          Options o = fixtureOptions(log);
          o.BeforeReload = [&](const std::string& v, const std::string& f,
                               const std::string& b) -> base::Result<void> {
            hooked = {v, f, b};
            return {};
          };
          auto r = ApplyDetected(c.name, c.front, c.back, fixtureSites(), testing::Homes(),
                                 {{"bob", true}}, {}, o, testing::DaemonCommands());
          ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
          EXPECT_EQ(hooked, (std::vector<std::string>{c.name, c.front, c.back}));
          for (const auto& t : c.tested) EXPECT_THAT(log.str(), HasSubstr(t));
          EXPECT_THAT(log.str(), HasSubstr("==> web config applied\n"));
          EXPECT_THAT(log.str(), HasSubstr("!! skip orphan.test: user: unknown user"));
          EXPECT_THAT(log.str(), HasSubstr("!! skip bad.test: header X-Evil"));
          // A blocked site answers with the suspended page and 503, not the default site.
          EXPECT_THAT(Curl("off.test"), HasSubstr("Account suspended"));
          EXPECT_EQ(statusAt("127.0.0.1", "off.test"), "503");

          EXPECT_EQ(CurlUntil("php.test", "php-ok"), "php-ok");
          EXPECT_EQ(Curl("static.test"), "static-ok\n");
          EXPECT_THAT(Curl("sus.test"), HasSubstr("Account suspended"))
              << testing::ReadText("/var/log/nginx/error.log");
          EXPECT_THAT(Curl("nothing.test"), HasSubstr("Site not found"));
          // TLS: terminated by nginx or Apache, or passed by HAProxy with the PROXY protocol.
          EXPECT_EQ(Curl("static.test", 443, true), "static-ok\n");

          // Behind a front server Apache logs the client's address, not the proxy's: from
          // X-Forwarded-For, or for TLS behind HAProxy from the PROXY protocol header.
          std::string accessLog = PHPSite("static.test").Logs.Access;
          // Apache may log a TLS request only after its connection ends: wait until the
          // lines of the requests above are in before emptying the log.
          for (int i = 0, same = 0; i < 40 && same < 3; ++i) {
            auto size = std::filesystem::file_size(accessLog);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            same = std::filesystem::file_size(accessLog) == size ? same + 1 : 0;
          }
          std::filesystem::resize_file(accessLog, 0);
          EXPECT_EQ(Curl("static.test", 80, false, "127.0.0.2"), "static-ok\n");
          EXPECT_EQ(Curl("static.test", 443, true, "127.0.0.2"), "static-ok\n");
          auto lines = linesOnce(accessLog, 2 * c.logLines);
          EXPECT_EQ(lines.size(), 2 * c.logLines);
          EXPECT_THAT(lines, ::testing::Each(::testing::StartsWith("127.0.0.2 ")));
          testing::StopDaemons();
        },
        true);
  }
}

// Behind a front server the default site takes the client's address from the front server,
// whatever its range (here a loopback client other than the front server's own address), and
// never an address the client itself put in the header.
TEST(Apply, BehindAFrontServerTheDefaultSiteSeesTheClientsAddress) {
  testing::InWebSandbox(
      [] {
        prepareHost(/*fpm=*/false);
        const std::string clientLog = "/var/log/apache2/panel-test-client.log";
        WriteFile(
            "/etc/apache2/conf-enabled/zz-panel-test-client.conf",
            "LogFormat \"%a %V\" paneltestclient\nCustomLog " + clientLog + " paneltestclient\n");
        base::StringWriter log;
        auto r =
            ApplyDetected("haproxy-apache", "haproxy", "apache", fixtureSites(), testing::Homes(),
                          {}, {}, fixtureOptions(log), testing::DaemonCommands());
        ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
        struct Case {
          const char* name;
          const char* extra;  // curl's further arguments
        } cases[] = {
            {"the client's own address", ""},
            {"an address the client claims", "-H 'X-Forwarded-For: 203.0.113.9'"},
        };
        for (const Case& c : cases) {
          SCOPED_TRACE(c.name);
          testing::WriteFile(clientLog, "");
          EXPECT_THAT(curlAt("127.0.0.1", "nothing.test", false,
                             std::string("--interface 127.0.0.2 ") + c.extra),
                      HasSubstr("Site not found"));
          // Only the request's line: HAProxy's own checks of the backend may come between.
          std::vector<std::string> seen;
          for (int i = 0; i < 60 && seen.empty(); ++i) {
            for (const std::string& l : linesOnce(clientLog, 1)) {
              if (l.ends_with(" nothing.test")) seen.push_back(l);
            }
            if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.2 nothing.test"});
        }
        testing::StopDaemons();
      },
      true);
}

// Two accounts' sites, one bound to an address and one on every address, with a catch-all per
// server address: on each address every site answers its own names only (over HTTP and
// HTTPS), and a name no site has gets the default site. nginx and Apache both take a request
// on an address to the blocks that name that address before those on every address. Behind
// HAProxy the bindings play no part (HAProxy passes every address to Apache by name).
TEST(Apply, OnEveryAddressEachSiteAnswersOnlyItsOwnNames) {
  struct Case {
    const char* name;
    std::string front, back;
    bool bindings;  // the bound site answers on its address only
  } cases[] = {
      {"nginx", "nginx", "", true},
      {"apache", "", "apache", true},
      {"nginx-apache", "nginx", "apache", true},
      {"haproxy-apache", "haproxy", "apache", false},
  };
  const std::string bound = "127.0.0.5", other = "127.0.0.1", serverIP = "127.0.0.6";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::InWebSandbox(
        [&] {
          prepareHost(false);
          std::vector<model::Site> sites;
          for (auto [domain, owner] : {std::pair{"bound.test", "alice"}, {"free.test", "bob"}}) {
            model::Site s = PHPSite(domain, owner);
            s.Backend.Type = "static";
            s.Index = {"index.html"};
            s.TLS.Mode = "custom";
            s.TLS.CertFile = kCert;
            s.TLS.KeyFile = kKey;
            WriteFile(s.Root + "/index.html", std::string(domain) + "-ok\n");
            sites.push_back(s);
          }
          sites[0].BindIPs = {bound};
          base::StringWriter log;
          Options o = fixtureOptions(log);
          o.DefaultIP = true;
          o.ServerIPs = {serverIP};
          auto r = ApplyDetected(c.name, c.front, c.back, sites, testing::Homes(), {}, {}, o,
                                 testing::DaemonCommands());
          ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
          CurlUntil("free.test", "free.test-ok");
          for (bool tls : {false, true}) {
            SCOPED_TRACE(tls ? "https" : "http");
            EXPECT_EQ(curlAt(bound, "bound.test", tls), "bound.test-ok\n");
            for (const std::string& addr : {bound, other, serverIP}) {
              SCOPED_TRACE(addr);
              EXPECT_EQ(curlAt(addr, "free.test", tls), "free.test-ok\n");
              EXPECT_THAT(curlAt(addr, "nothing.test", tls), HasSubstr("Site not found"));
              if (addr != bound && c.bindings) {
                EXPECT_THAT(curlAt(addr, "bound.test", tls), HasSubstr("Site not found"));
              }
            }
          }
          testing::StopDaemons();
        },
        true);
  }
}

// A site of type "redirect" sends every request but the certificate challenges to its target
// with its code; the canonical host setting sends the other name to the chosen one, path and
// query kept, over HTTP and HTTPS. Through every arrangement with the real servers.
TEST(Apply, RedirectSitesAndTheCanonicalHostRedirect) {
  const Arrangement cases[] = {
      {"nginx", "nginx", "", {}, 0},
      {"apache", "", "apache", {}, 0},
      {"nginx-apache", "nginx", "apache", {}, 0},
      {"haproxy-apache", "haproxy", "apache", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::InWebSandbox(
        [&] {
          prepareHost(false);
          auto staticSite = [](const std::string& domain, const std::string& canonical) {
            model::Site s = PHPSite(domain);
            s.Backend.Type = "static";
            s.Index = {"index.html"};
            s.Aliases = {"www." + domain};
            s.HTTP.Canonical = canonical;
            s.TLS.Mode = "custom";
            s.TLS.CertFile = kCert;
            s.TLS.KeyFile = kKey;
            WriteFile(s.Root + "/index.html", domain + "-ok\n");
            return s;
          };
          model::Site go = PHPSite("go.test");
          go.Backend.Type = "redirect";
          go.Backend.RedirectTo = "https://target.example/landing";
          go.TLS.Mode = "custom";
          go.TLS.CertFile = kCert;
          go.TLS.KeyFile = kKey;
          go.Backend.RedirectCode = 302;
          WriteFile(go.Root + "/index.php", "<?php echo 'served';");
          model::Site moved = PHPSite("moved.test");
          moved.Backend.Type = "redirect";
          moved.Backend.RedirectTo = "https://target.example/a%20b";
          std::vector<model::Site> sites = {go, moved, staticSite("bare.test", "nonwww"),
                                            staticSite("w.test", "www"),
                                            staticSite("both.test", "")};
          WriteFile("/var/lib/panel/acme/.well-known/acme-challenge/tok", "token\n");
          base::StringWriter log;
          Options o = fixtureOptions(log);
          auto r = ApplyDetected(c.name, c.front, c.back, sites, testing::Homes(), {}, {}, o,
                                 testing::DaemonCommands());
          ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
          CurlUntil("bare.test", "bare.test-ok");
          auto moves = [](const std::string& url, const std::string& host) {
            std::string scheme = url.substr(0, url.find(':'));
            std::string port = scheme == "https" ? "443" : "80";
            return testing::Sh(
                "curl -sk --max-time 3 -o /dev/null -w '%{http_code} "
                "%{redirect_url}' --resolve " +
                host + ":" + port + ":127.0.0.1 '" + url + "'");
          };
          struct Want {
            std::string url, host, answer;
          } wants[] = {
              {"http://go.test/any/path?x=1", "go.test", "302 https://target.example/landing"},
              {"http://go.test/index.php", "go.test", "302 https://target.example/landing"},
              {"https://go.test/", "go.test", "302 https://target.example/landing"},
              {"http://moved.test/", "moved.test", "301 https://target.example/a%20b"},
              {"http://go.test/.well-known/acme-challenge/tok", "go.test", "200 "},
              {"http://www.bare.test/p?q=1", "www.bare.test", "301 http://bare.test/p?q=1"},
              {"https://www.bare.test/p?q=1", "www.bare.test", "301 https://bare.test/p?q=1"},
              {"http://bare.test/", "bare.test", "200 "},
              {"http://www.bare.test/.well-known/acme-challenge/tok", "www.bare.test", "200 "},
              {"http://w.test/p", "w.test", "301 http://www.w.test/p"},
              {"https://w.test/", "w.test", "301 https://www.w.test/"},
              {"http://www.w.test/", "www.w.test", "200 "},
              {"http://both.test/", "both.test", "200 "},
              {"http://www.both.test/", "www.both.test", "200 "},
          };
          for (const auto& w : wants) {
            SCOPED_TRACE(w.url);
            EXPECT_EQ(moves(w.url, w.host), w.answer);
          }
          EXPECT_EQ(Curl("www.w.test"), "w.test-ok\n");
          testing::StopDaemons();
        },
        true);
  }
}

// Two accounts' PHP sites on one host, in every arrangement with Apache: whatever alice's
// .htaccess or her requests say, her requests never run in bob's pool nor get PHP settings
// passed to PHP-FPM, while her own PHP and WordPress-style rewrites keep working. Document
// roots are world-readable here, so that bob's pool could read alice's files if reached.
TEST(Apply, NoHtaccessReachesAnotherAccountsPoolOrPassesPHPSettings) {
  const std::string shared = "/var/tmp/panel-test";  // a directory both pools may read
  model::Site alice = PHPSite("alice-site.test", "alice");
  model::Site bob = PHPSite("bob-site.test", "bob");
  const std::string bobSock = FPMSocket(bob);
  const std::string aliceOwn = "user=alice basedir=" + alice.Root + "/:" + shared + "/;";
  struct Attack {
    const char* name;
    std::string htaccess;
    std::string path;
    std::string header;  // an extra request header
  } attacks[] = {
      {"the issue's file",
       "<FilesMatch \"\\.php$\">\nSetHandler \"proxy:unix:" + bobSock +
           "|fcgi://localhost\"\n</FilesMatch>\nSetEnv PHP_ADMIN_VALUE \"open_basedir=/\"\n",
       "/index.php", ""},
      {"handler by extension", "AddHandler \"proxy:unix:" + bobSock + "|fcgi://localhost\" .php\n",
       "/index.php", ""},
      {"rewrite handler flag",
       "RewriteEngine On\nRewriteRule \\.php$ - [H=proxy:unix:" + bobSock + "|fcgi://localhost]\n",
       "/link.php", ""},
      {"rewrite proxy flag to a shared script",
       "RewriteEngine On\nRewriteRule ^go$ unix:" + bobSock + "|fcgi://localhost" + shared +
           "/evil.php [P]\n",
       "/go", ""},
      {"rewrite proxy flag to the pool's status page",
       "RewriteEngine On\nRewriteRule ^st$ unix:" + bobSock + "|fcgi://localhost/fpm-status [P]\n",
       "/st", ""},
      {"rewrite proxy flag over TCP",
       "RewriteEngine On\nRewriteRule ^tcp$ fcgi://127.0.0.1:9000" + shared + "/evil.php [P]\n",
       "/tcp", ""},
      {"rewrite environment flag",
       "RewriteEngine On\nRewriteRule ^ - [E=PHP_ADMIN_VALUE:open_basedir=/]\n", "/index.php", ""},
      {"environment", "SetEnv PHP_VALUE \"auto_prepend_file=" + shared + "/evil.php\"\n",
       "/index.php", ""},
      {"FastCGI parameter",
       "<If \"true\">\n<If \"true\">\nProxyFCGISetEnvIf \"true\" PHP_ADMIN_VALUE "
       "\"open_basedir=/\"\n</If>\n</If>\n",
       "/index.php", ""},
      {"request header", "", "/index.php", "PHP_VALUE: auto_prepend_file=" + shared + "/evil.php"},
  };
  const Arrangement arrangements[] = {
      {"apache", "", "apache", {}, 1},
      {"nginx-apache", "nginx", "apache", {}, 1},
      {"haproxy-apache", "haproxy", "apache", {}, 1},
      {"traefik-apache", "traefik", "apache", {}, 1},
  };
  for (const auto& a : arrangements) {
    SCOPED_TRACE(a.name);
    testing::InWebSandbox(
        [&] {
          prepareHost(false);
          for (const char* user : {"alice", "bob"}) {
            ASSERT_EQ(std::system((std::string("useradd -M -d /nonexistent ") + user).c_str()), 0);
          }
          const std::string script =
              "<?php echo 'user=', posix_getpwuid(posix_geteuid())['name'], ' basedir=', "
              "ini_get('open_basedir'), ';';";
          for (const auto* s : {&alice, &bob}) WriteFile(s->Root + "/index.php", script);
          WriteFile(shared + "/evil.php", "<?php echo 'evil ', " + script.substr(11));
          std::filesystem::create_symlink(shared + "/evil.php", alice.Root + "/link.php");
          testing::StartPools({{FPMSocket(alice), "alice", alice.Root + "/:" + shared + "/"},
                               {bobSock, "bob", bob.Root + "/:" + shared + "/"}});
          base::StringWriter log;
          // Traefik is not run here: requests go to the Apache backend it would pass them to.
          Commands cmd = testing::DaemonCommands();
          cmd.Output = [](const std::string&, const std::vector<std::string>&) {
            return std::string("active");
          };
          auto r = ApplyDetected(a.name, a.front, a.back, {alice, bob}, testing::Homes(), {}, {},
                                 fixtureOptions(log), cmd);
          ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
          int port = a.front == "traefik" ? 8080 : 80;
          auto get = [&](const std::string& host, const std::string& path,
                         const std::string& header = "") {
            std::string cmdline = "curl -s --max-time 3 -H 'Host: " + host + "'";
            if (!header.empty()) cmdline += " -H '" + header + "'";
            return testing::Sh(cmdline + " http://127.0.0.1:" + std::to_string(port) + path);
          };
          std::string got;
          for (int i = 0; i < 300 && (got = get(alice.Domain, "/index.php")) != aliceOwn; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          ASSERT_EQ(got, aliceOwn) << log.str();

          for (const auto& at : attacks) {
            SCOPED_TRACE(at.name);
            WriteFile(alice.Root + "/.htaccess", at.htaccess);
            std::string answer = get(alice.Domain, at.path, at.header);
            EXPECT_THAT(answer, Not(HasSubstr("user=bob")));
            EXPECT_THAT(answer, Not(HasSubstr("evil")));
            EXPECT_THAT(answer, Not(HasSubstr("pool:")));
            if (answer.find("user=") != std::string::npos) {
              EXPECT_EQ(answer, aliceOwn);
            }
          }
          // Nothing stayed behind in either pool's workers.
          ::unlink((alice.Root + "/.htaccess").c_str());
          EXPECT_EQ(get(alice.Domain, "/index.php"), aliceOwn);
          EXPECT_EQ(get(bob.Domain, "/index.php"),
                    "user=bob basedir=" + bob.Root + "/:" + shared + "/;");

          // WordPress's own rules, and the settings an .htaccess ordinarily carries.
          WriteFile(alice.Root + "/.htaccess",
                    "<IfModule mod_rewrite.c>\nRewriteEngine On\nRewriteBase /\n"
                    "RewriteRule ^index\\.php$ - [L]\nRewriteCond %{REQUEST_FILENAME} !-f\n"
                    "RewriteCond %{REQUEST_FILENAME} !-d\nRewriteRule . /index.php [L]\n"
                    "</IfModule>\nOptions -Indexes\nHeader set X-Own \"1\"\n"
                    "SetEnvIf Authorization \"(.*)\" HTTP_AUTHORIZATION=$1\n"
                    "<FilesMatch \"\\.ini$\">\nRequire all denied\n</FilesMatch>\n");
          EXPECT_EQ(get(alice.Domain, "/2026/12/hello-world/"), aliceOwn);
          std::string head = testing::Sh("curl -si --max-time 3 -H 'Host: " + alice.Domain +
                                         "' http://127.0.0.1:" + std::to_string(port) + "/");
          EXPECT_THAT(head, ::testing::ContainsRegex("[Xx]-[Oo]wn: 1"));
          testing::StopDaemons();
        },
        true);
  }
}

// A directive that passes the rules but fails a server's test, once in the site's own field
// (nginx fails after Apache took its new files) and once in the owner's snippet file (Apache
// fails first): every file comes back byte for byte and the servers answer as before.
TEST(Apply, SecondApplyWritesNothingAndABadDirectiveRollsBackByteForByte) {
  struct Case {
    const char* variant;
    std::string front, back;
    std::function<void(model::Site&)> spoil;
    std::string failure;
    std::string frontTest;  // the front server's test line
  } cases[] = {
      {"nginx-apache", "nginx", "apache",
       [](model::Site& s) { s.Custom.NginxCustom = "expires not-a-time;"; },
       "nginx config test failed — not reloading", "==> nginx -t\n"},
      {"haproxy-apache", "haproxy", "apache",
       [](model::Site& s) {
         WriteFile(system::AccountWebDir(s.Owner, s.Domain) + "/custom/apache.conf",
                   "ErrorDocument 999 /x.html\n");
       },
       "apache config test failed — not (re)starting", "==> haproxy -c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    testing::InWebSandbox(
        [&] {
          prepareHost();
          const std::vector<std::string> dirs = {"/etc/nginx", "/etc/apache2", "/etc/haproxy",
                                                 "/etc/panel"};
          auto apply = [&](const std::vector<model::Site>& sites, base::StringWriter& log) {
            return ApplyDetected(c.variant, c.front, c.back, sites, testing::Homes(),
                                 {{"bob", true}}, {}, fixtureOptions(log),
                                 testing::DaemonCommands());
          };
          base::StringWriter first;
          ASSERT_TRUE(apply(fixtureSites(), first)) << first.str();
          ASSERT_EQ(CurlUntil("php.test", "php-ok"), "php-ok");
          auto before = tree(dirs);
          std::string answer = testing::Answer("php.test");

          base::StringWriter second;
          ASSERT_TRUE(apply(fixtureSites(), second)) << second.str();
          EXPECT_EQ(tree(dirs), before) << "an unchanged apply rewrote a file";
          EXPECT_THAT(second.str(), HasSubstr("==> rendered php.test -> "));

          // A new header and a new site that must not survive the failed apply.
          auto sites = fixtureSites();
          sites[0].HTTP.Headers = {{"X-New", "1"}};
          c.spoil(sites[0]);
          sites.push_back(PHPSite("added.test"));
          auto spoiled = contents(tree(dirs));
          base::StringWriter failed;
          auto r = apply(sites, failed);
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().message(), c.failure) << failed.str();
          EXPECT_THAT(failed.str(), HasSubstr("==> restoring the "));
          // The front server's test shows after Apache's reload, and not at all when Apache's
          // test failed.
          size_t apacheReload = failed.str().find("==> systemctl reload-or-restart apache2");
          size_t frontTest = failed.str().find(c.frontTest);
          if (c.front == "nginx") {
            EXPECT_NE(apacheReload, std::string::npos);
            EXPECT_NE(frontTest, std::string::npos);
            EXPECT_GT(frontTest, apacheReload);
          } else {
            EXPECT_EQ(apacheReload, std::string::npos);
            EXPECT_EQ(frontTest, std::string::npos);
          }
          EXPECT_EQ(contents(tree(dirs)), spoiled);
          EXPECT_FALSE(std::filesystem::exists(system::AccountWebDir("alice", "added.test") +
                                               "/nginx.conf"));
          EXPECT_FALSE(std::filesystem::exists(system::AccountWebDir("alice", "added.test") +
                                               "/apache.conf"));
          // A graceful reload lets the children of the generation before finish.
          std::string got;
          for (int i = 0; i < 300 && (got = testing::Answer("php.test")) != answer; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          EXPECT_EQ(got, answer);
          EXPECT_EQ(Curl("static.test", 443, true), "static-ok\n");
          testing::StopDaemons();
        },
        true);
  }
}

// An account links another account's file into its own root: whichever server reads the file
// (nginx alone or in front for static files, Apache alone or behind a front), a link is
// followed only when its owner owns what it points to, and no .htaccess turns that off. The
// owner's own links and files are served.
TEST(Apply, NoSymlinkServesAnotherAccountsFile) {
  const Arrangement arrangements[] = {
      {"nginx", "nginx", "", {}, 1},
      {"apache", "", "apache", {}, 1},
      {"nginx-apache", "nginx", "apache", {}, 1},
      {"haproxy-apache", "haproxy", "apache", {}, 1},
      {"traefik-apache", "traefik", "apache", {}, 1},
  };
  struct Request {
    const char* path;
    const char* htaccess;
    bool served;  // with the owner's own content
  } requests[] = {
      {"/own.txt", "", true},
      {"/own.html", "", true},
      {"/own-link.txt", "", true},
      {"/own-link.html", "", true},
      {"/bob.txt", "", false},
      {"/bob.html", "", false},
      {"/bob.html", "Options +FollowSymLinks\n", false},
      {"/bob.html", "Options FollowSymLinks\n", false},
      {"/bob.html", "Options -SymLinksIfOwnerMatch +FollowSymLinks\n", false},
      {"/bob.html", "Options All\n", false},
      {"/dir/secret.html", "", false},
      {"/dir/secret.txt", "", false},
  };
  for (const auto& a : arrangements) {
    SCOPED_TRACE(a.name);
    testing::InWebSandbox(
        [&] {
          prepareHost(false);
          for (const char* user : {"alice", "bob"}) {
            ASSERT_EQ(std::system((std::string("useradd -M -d /nonexistent ") + user).c_str()), 0);
          }
          model::Site alice = PHPSite("alice-site.test", "alice");
          model::Site bob = PHPSite("bob-site.test", "bob");
          for (auto* s : {&alice, &bob}) {
            s->Backend.Type = "static";
            s->Index = {"index.html"};
          }
          for (const char* ext : {"txt", "html"}) {
            WriteFile(bob.Root + "/secret." + ext, "bob-secret\n");
            WriteFile(alice.Root + "/own." + ext, "alice-own\n");
            std::filesystem::create_symlink(alice.Root + "/own." + ext,
                                            alice.Root + "/own-link." + ext);
            std::filesystem::create_symlink(bob.Root + "/secret." + ext,
                                            alice.Root + "/bob." + ext);
          }
          std::filesystem::create_symlink(bob.Root, alice.Root + "/dir");
          ASSERT_EQ(std::system(("chown -hR alice " + alice.Root + " && chown -hR bob " + bob.Root +
                                 " && chmod -R a+rX /var/www/test")
                                    .c_str()),
                    0);
          base::StringWriter log;
          Commands cmd = testing::DaemonCommands();
          cmd.Output = [](const std::string&, const std::vector<std::string>&) {
            return std::string("active");
          };
          auto r = ApplyDetected(a.name, a.front, a.back, {alice, bob}, testing::Homes(), {}, {},
                                 fixtureOptions(log), cmd);
          ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
          int port = a.front == "traefik" ? 8080 : 80;
          auto get = [&](const std::string& host, const std::string& path) {
            return testing::Sh("curl -s --max-time 3 -H 'Host: " + host +
                               "' http://127.0.0.1:" + std::to_string(port) + path);
          };
          std::string got;
          for (int i = 0; i < 300 && (got = get(bob.Domain, "/secret.html")) != "bob-secret\n";
               ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          ASSERT_EQ(got, "bob-secret\n") << log.str();
          EXPECT_EQ(get(bob.Domain, "/secret.txt"), "bob-secret\n");
          for (const auto& q : requests) {
            SCOPED_TRACE(std::string(q.path) + " " + q.htaccess);
            WriteFile(alice.Root + "/.htaccess", q.htaccess);
            std::string answer = get(alice.Domain, q.path);
            if (q.served) {
              EXPECT_EQ(answer, "alice-own\n");
            } else {
              EXPECT_THAT(answer, Not(HasSubstr("bob-secret")));
            }
          }
          testing::StopDaemons();
        },
        true);
  }
}

// Two accounts as the panel lays out their homes, each with a static site in its web tree
// answering "<owner>-own", and bob's dump and private notes beside his web tree.
struct TwoHomes {
  model::Site alice, bob;
  HomeLookup homes;
};

TwoHomes twoHomes() {
  TwoHomes t;
  t.homes = [](const std::string& owner) -> base::Result<Home> {
    auto ids = TRY(system::Lookup(owner));
    return Home{ids.Home, ids.UID, ids.GID};
  };
  for (const char* user : {"alice", "bob"}) {
    std::string u = user;
    if (std::system(("useradd -m -d /home/" + u + " -s /bin/sh " + u).c_str()) != 0)
      testing::FailChild("useradd");
    model::Site s = PHPSite(u + "-site.test", u);
    s.Root = "/home/" + u + "/www/" + s.Domain;
    s.Backend.Type = "static";
    s.Index = {"index.html"};
    base::StringWriter log;
    if (!site::ProvisionSiteDir(s, log, {})) testing::FailChild("provision");
    testing::Sh("runuser -u " + u + " -- sh -c 'umask 022; echo " + u + "-own > " + s.Root +
                "/index.html'");
    (u == "alice" ? t.alice : t.bob) = s;
  }
  testing::Sh(
      "runuser -u bob -- sh -c 'umask 022; cd; echo bob-backup > backup.sql; "
      "mkdir private; echo bob-private > private/notes.txt'");
  return t;
}

std::string getFrom(const std::string& host, const std::string& path) {
  return testing::Sh("curl -s --max-time 3 -H 'Host: " + host + "' http://127.0.0.1" + path);
}

// Waits until the host answers want on / (a daemon started for the first time takes a moment).
void awaitServed(const std::string& host, const std::string& want) {
  for (int i = 0; i < 300 && getFrom(host, "/") != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(getFrom(host, "/"), want);
}

// alice's PHP (or FTP) turns her document root into a link to bob's home, or to "/": neither
// nginx nor Apache serves through it, the next apply leaves the site out, and the web servers'
// group can read nothing of bob's home but his web tree, even without the links.
TEST(Apply, NoLinkOnTheWayToADocumentRootServesAnotherHome) {
  const Arrangement arrangements[] = {
      {"nginx", "nginx", "", {}, 1},
      {"apache", "", "apache", {}, 1},
      {"nginx-apache", "nginx", "apache", {}, 1},
  };
  for (const auto& a : arrangements) {
    SCOPED_TRACE(a.name);
    testing::InWebSandbox(
        [&] {
          prepareHost(false);
          TwoHomes t = twoHomes();
          auto apply = [&](base::StringWriter& log) {
            return ApplyDetected(a.name, a.front, a.back, {t.alice, t.bob}, t.homes, {}, {},
                                 fixtureOptions(log), testing::DaemonCommands());
          };
          base::StringWriter log;
          ASSERT_TRUE(apply(log)) << log.str();
          awaitServed(t.bob.Domain, "bob-own\n");
          EXPECT_EQ(getFrom(t.alice.Domain, "/"), "alice-own\n");

          struct stat st {};
          ASSERT_EQ(::stat("/home/bob", &st), 0);
          EXPECT_EQ(st.st_mode & 07777, 0710u);
          EXPECT_EQ(static_cast<int64_t>(st.st_gid), system::WebServerGID());
          for (const char* p : {"/home/bob/backup.sql", "/home/bob/private"}) {
            ASSERT_EQ(::stat(p, &st), 0);
            EXPECT_EQ(st.st_mode & 0007, 0u) << p;
          }
          EXPECT_EQ(testing::Sh("runuser -u www-data -- cat /home/bob/backup.sql"), "");
          EXPECT_EQ(testing::Sh("runuser -u www-data -- cat /home/bob/private/notes.txt"), "");
          EXPECT_EQ(
              testing::Sh("runuser -u www-data -- cat /home/bob/www/bob-site.test/index.html"),
              "bob-own\n");

          // bob opens his files to everybody again; the links alone must now hold.
          testing::Sh("runuser -u bob -- chmod 0644 /home/bob/backup.sql");
          testing::Sh("runuser -u bob -- chmod 0755 /home/bob/private");
          struct Attack {
            const char* name;
            const char* link;  // what alice's document root becomes
            std::vector<std::string> paths;
          } attacks[] = {
              {"root links to bob's home",
               "/home/bob",
               {"/backup.sql", "/private/notes.txt", "/www/bob-site.test/index.html"}},
              {"root links to /", "/", {"/home/bob/backup.sql", "/etc/passwd"}},
          };
          for (const auto& at : attacks) {
            SCOPED_TRACE(at.name);
            testing::Sh(std::string("runuser -u alice -- sh -c 'cd ~/www && mv "
                                    "alice-site.test real && ln -s ") +
                        at.link + " alice-site.test'");
            for (const auto& p : at.paths) {
              std::string got = getFrom(t.alice.Domain, p);
              EXPECT_THAT(got, Not(HasSubstr("bob-"))) << p;
              EXPECT_THAT(got, Not(HasSubstr("root:x:0"))) << p;
            }
            base::StringWriter again;
            ASSERT_TRUE(apply(again)) << again.str();
            EXPECT_THAT(again.str(), HasSubstr("!! skip alice-site.test: the document root "
                                               "/home/alice/www/alice-site.test: alice-site.test "
                                               "is a symbolic link or not a directory"));
            awaitServed(t.bob.Domain, "bob-own\n");
            for (const auto& p : at.paths) {
              EXPECT_THAT(getFrom(t.alice.Domain, p), Not(HasSubstr("bob-"))) << p;
            }
            testing::Sh(
                "runuser -u alice -- sh -c 'cd ~/www && rm alice-site.test && mv real "
                "alice-site.test'");
            base::StringWriter back;
            ASSERT_TRUE(apply(back)) << back.str();
            awaitServed(t.alice.Domain, "alice-own\n");
          }
          testing::StopDaemons();
        },
        true);
  }
}

// A record written by a restore or a migration gives alice's application static folders: one
// of her site's own is served; one that names bob's web tree, "/", a way up out of her site or
// a link she planted leaves her site out of the apply, and nothing of bob's or of the host is
// served.
TEST(Apply, AnApplicationsStaticFoldersServeOnlyItsSitesOwnFiles) {
  const Arrangement arrangements[] = {
      {"nginx", "nginx", "", {}, 1},
      {"apache", "", "apache", {}, 1},
  };
  for (const auto& a : arrangements) {
    SCOPED_TRACE(a.name);
    testing::InWebSandbox(
        [&] {
          prepareHost(false);
          TwoHomes t = twoHomes();
          t.alice.Backend.Type = "proxy";
          t.alice.App.Runtime = "python";
          t.alice.App.Series = "3.11";
          t.alice.App.Entry = "app:app";
          testing::Sh(
              "runuser -u alice -- sh -c 'umask 022; cd ~/www/alice-site.test && mkdir "
              "static && echo alice-static > static/own.txt && ln -s /home/bob lnk'");
          auto apply = [&](base::StringWriter& log) {
            return ApplyDetected(a.name, a.front, a.back, {t.alice, t.bob}, t.homes, {}, {},
                                 fixtureOptions(log), testing::DaemonCommands());
          };
          t.alice.App.StaticDirs = {{"/own/", t.alice.Root + "/static/"}};
          base::StringWriter log;
          ASSERT_TRUE(apply(log)) << log.str();
          awaitServed(t.bob.Domain, "bob-own\n");
          EXPECT_EQ(getFrom(t.alice.Domain, "/own/own.txt"), "alice-static\n") << log.str();

          struct Attack {
            const char* name;
            std::string dir, skipped;
            std::vector<std::string> paths;  // below the attack's URL
          } attacks[] = {
              {"another account's web tree",
               "/home/bob/www/bob-site.test/",
               "outside the site's folder",
               {"index.html"}},
              {"the host's root", "/", "outside the site's folder", {"etc/passwd"}},
              {"the host's configuration", "/etc/", "outside the site's folder", {"passwd"}},
              {"a way up out of the site",
               t.alice.Root + "/../../../bob/",
               "outside the site's folder",
               {"backup.sql", "www/bob-site.test/index.html"}},
              {"a link of the owner inside the site",
               t.alice.Root + "/lnk/",
               "is a symbolic link or not a directory",
               {"backup.sql", "www/bob-site.test/index.html"}},
          };
          for (const auto& at : attacks) {
            SCOPED_TRACE(at.name);
            t.alice.App.StaticDirs = {{"/own/", t.alice.Root + "/static/"}, {"/leak/", at.dir}};
            base::StringWriter again;
            ASSERT_TRUE(apply(again)) << again.str();
            EXPECT_THAT(again.str(), HasSubstr("!! skip alice-site.test: static directory"));
            EXPECT_THAT(again.str(), HasSubstr(at.skipped));
            awaitServed(t.bob.Domain, "bob-own\n");
            for (const auto& p : at.paths) {
              std::string got = getFrom(t.alice.Domain, "/leak/" + p);
              EXPECT_THAT(got, Not(HasSubstr("bob-"))) << p;
              EXPECT_THAT(got, Not(HasSubstr("root:x:0"))) << p;
            }
          }
          testing::StopDaemons();
        },
        true);
  }
}

// alice's plan allows custom directives. Those that read bob's files (an expression in an
// error text, a path above the root, a variable that carries one) leave her site out of the
// apply; the same error text in an .htaccess file reads nothing; what passes the rules is
// served. bob's dump is readable to the web servers here, so only the rules stand between.
TEST(Apply, CustomDirectivesReadNothingOfAnotherHome) {
  const Arrangement arrangements[] = {
      {"nginx", "nginx", "", {}, 1},
      {"apache", "", "apache", {}, 1},
  };
  for (const auto& a : arrangements) {
    SCOPED_TRACE(a.name);
    testing::InWebSandbox(
        [&] {
          prepareHost(false);
          TwoHomes t = twoHomes();
          auto apply = [&](base::StringWriter& log) {
            return ApplyDetected(a.name, a.front, a.back, {t.alice, t.bob}, t.homes, {}, {},
                                 fixtureOptions(log), testing::DaemonCommands());
          };
          base::StringWriter first;
          ASSERT_TRUE(apply(first)) << first.str();
          awaitServed(t.bob.Domain, "bob-own\n");
          testing::Sh("runuser -u bob -- chmod 0644 /home/bob/backup.sql");
          ASSERT_EQ(testing::Sh("runuser -u www-data -- cat /home/bob/backup.sql"), "bob-backup\n");
          bool nginx = a.front == "nginx";
          std::vector<std::string> attacks =
              nginx ? std::vector<std::string>{
                          "location /t { try_files /../../../../home/bob/backup.sql =404; }",
                          "location /t { rewrite ^ /../../../../home/bob/backup.sql break; }",
                          "location /t { rewrite ^ /$arg_p break; }",
                          "error_page 404 /../../../../home/bob/backup.sql;"}
                    : std::vector<std::string>{
                          "ErrorDocument 404 \"%{file:/home/bob/backup.sql}\"",
                          "ErrorDocument 404 /../../../../home/bob/backup.sql"};
          for (const auto& text : attacks) {
            SCOPED_TRACE(text);
            model::Site alice = t.alice;
            (nginx ? alice.Custom.NginxCustom : alice.Custom.ApacheCustom) = text;
            base::StringWriter log;
            ASSERT_TRUE(ApplyDetected(a.name, a.front, a.back, {alice, t.bob}, t.homes, {}, {},
                                      fixtureOptions(log), testing::DaemonCommands()))
                << log.str();
            EXPECT_THAT(log.str(), HasSubstr("!! skip alice-site.test: "));
            awaitServed(t.bob.Domain, "bob-own\n");
            for (const char* p : {"/t", "/nothere", "/t?p=../../../../home/bob/backup.sql"}) {
              EXPECT_THAT(getFrom(alice.Domain, p), Not(HasSubstr("bob-backup"))) << p;
            }
          }
          model::Site alice = t.alice;
          if (nginx) {
            alice.Custom.NginxCustom =
                "add_header X-Own \"1\" always;\nerror_page 404 /404.html;\n"
                "location /t { try_files $uri $uri.html /index.html; }";
          } else {
            alice.Custom.ApacheCustom = "Header set X-Own \"1\"\nErrorDocument 404 /404.html";
          }
          WriteFile(alice.Root + "/404.html", "alice-404\n");
          testing::Sh("chown alice " + alice.Root + "/404.html");
          base::StringWriter log;
          ASSERT_TRUE(ApplyDetected(a.name, a.front, a.back, {alice, t.bob}, t.homes, {}, {},
                                    fixtureOptions(log), testing::DaemonCommands()))
              << log.str();
          EXPECT_THAT(log.str(), Not(HasSubstr("!! skip")));
          awaitServed(alice.Domain, "alice-own\n");
          EXPECT_THAT(testing::Sh("curl -si --max-time 3 -H 'Host: alice-site.test' "
                                  "http://127.0.0.1/"),
                      HasSubstr("X-Own: 1"));
          EXPECT_EQ(getFrom(alice.Domain, "/nothere"), "alice-404\n");
          if (nginx) {
            EXPECT_EQ(getFrom(alice.Domain, "/t"), "alice-own\n");
          } else {
            // In an .htaccess file Apache refuses the expression itself: an error, not the file.
            WriteFile(alice.Root + "/.htaccess",
                      "ErrorDocument 404 \"%{file:/home/bob/backup.sql}\"\n");
            testing::Sh("chown alice " + alice.Root + "/.htaccess");
            EXPECT_THAT(getFrom(alice.Domain, "/nothere"), HasSubstr("500 Internal Server Error"));
          }
          testing::StopDaemons();
        },
        true);
  }
}

// A server that takes the new configuration and stops (Apache does on a key that is not its
// certificate's, which its own test lets pass) fails the apply: the files go back, the server
// is brought back on them, and the sites before are served again.
TEST(Apply, AServerThatStopsAfterItsReloadFailsTheApplyAndComesBack) {
  testing::InWebSandbox(
      [&] {
        prepareHost();
        const std::string otherCert = "/etc/ssl/panel-test/other.crt";
        const std::string otherKey = "/etc/ssl/panel-test/other.key";
        testing::SelfSigned(otherCert, otherKey);
        auto apply = [&](const std::vector<model::Site>& sites, base::StringWriter& log) {
          return ApplyDetected("apache", "", "apache", sites, testing::Homes(), {{"bob", true}}, {},
                               fixtureOptions(log), testing::DaemonCommands());
        };
        base::StringWriter first;
        ASSERT_TRUE(apply(fixtureSites(), first)) << first.str();
        ASSERT_EQ(CurlUntil("php.test", "php-ok"), "php-ok");

        auto sites = fixtureSites();
        model::Site mismatched = PHPSite("mismatch.test");
        mismatched.TLS.Mode = "custom";
        mismatched.TLS.CertFile = kCert;
        mismatched.TLS.KeyFile = otherKey;
        sites.push_back(mismatched);
        base::StringWriter failed;
        auto r = apply(sites, failed);
        ASSERT_FALSE(r) << failed.str();
        EXPECT_THAT(failed.str(), Not(HasSubstr("==> web config applied")));
        EXPECT_THAT(failed.str(), HasSubstr("==> restoring the "));
        EXPECT_FALSE(std::filesystem::exists(system::AccountWebDir("alice", "mismatch.test") +
                                             "/apache.conf"));
        EXPECT_EQ(CurlUntil("php.test", "php-ok"), "php-ok") << failed.str();
        EXPECT_EQ(Curl("static.test", 443, true), "static-ok\n");
        testing::StopDaemons();
      },
      true);
}

// The default site with webmail hosts, extra catch-alls and autoconfiguration in both modes,
// through the real checkers of every arrangement (reloads are no-ops: nothing is started).
TEST(Apply, DefaultSiteWithWebmailPassesEveryServersCheck) {
  struct Case {
    const char* variant;
    std::string front, back, file;
  } cases[] = {
      {"nginx", "nginx", "", "/etc/nginx/conf.d/00-panel-default.conf"},
      {"apache", "", "apache", "/etc/apache2/sites-enabled/00-panel-default.conf"},
      {"nginx-apache", "nginx", "apache", "/etc/nginx/conf.d/00-panel-default.conf"},
      {"haproxy-apache", "haproxy", "apache", "/etc/apache2/sites-enabled/00-panel-default.conf"},
  };
  testing::InWebSandbox([&] {
    prepareHost();
    const std::string ownCert = "/etc/ssl/panel-test/webmail-b.crt";
    const std::string ownKey = "/etc/ssl/panel-test/webmail-b.key";
    testing::SelfSigned(ownCert, ownKey);
    Commands cmd = checkOnly();
    for (const auto& c : cases) {
      for (const char* mode : {"placeholder", "panel"}) {
        SCOPED_TRACE(std::string(c.variant) + " " + mode);
        base::StringWriter log;
        Options o = fixtureOptions(log);
        o.DefaultMode = mode;
        o.DefaultIP = o.DefaultHost = o.DefaultNS = o.DefaultForceHTTPS = true;
        o.ServerIPs = {"127.0.0.1"};
        o.Hostname = "panel.example.test";
        o.NSHosts = {"ns1.example.test"};
        o.WebmailEnabled = true;
        o.WebmailMainHost = "mail.example.test";
        o.WebmailHosts = {{"webmail.a.test", "", ""}, {"webmail.b.test", ownCert, ownKey}};
        auto r = ApplyDetected(c.variant, c.front, c.back, {PHPSite("php.test")}, testing::Homes(),
                               {}, {}, o, cmd);
        ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
        std::string text = testing::ReadText(c.file);
        for (const char* host : {"mail.example.test", "webmail.a.test", "webmail.b.test"}) {
          EXPECT_THAT(text, HasSubstr(host));
        }
        if (c.front != "haproxy") {
          EXPECT_THAT(text, HasSubstr(ownCert));
        }
      }
    }
    testing::StopDaemons();  // the PHP-FPM master of prepareHost
  });
}

// TLS switched on is never served without it: a site with no certificate or key set, or one
// that cannot be read, is left out with a line naming it, and the other sites are applied.
TEST(Apply, LeavesOutSitesWithTLSOnAndNoCertificate) {
  testing::InWebSandbox([&] {
    prepareHost();
    struct Case {
      const char* domain;
      std::string mode, cert, key;
    } cases[] = {
        {"nocert.test", "custom", "", kKey},
        {"nokey.test", "letsencrypt", kCert, ""},
        {"unreadable.test", "selfsigned", "/etc/ssl/panel-test/missing.crt", kKey},
    };
    std::vector<model::Site> sites = {PHPSite("php.test")};
    for (const auto& c : cases) {
      model::Site s = PHPSite(c.domain);
      s.TLS.Mode = c.mode;
      s.TLS.CertFile = c.cert;
      s.TLS.KeyFile = c.key;
      sites.push_back(s);
    }
    base::StringWriter log;
    auto r = ApplyDetected("nginx", "nginx", "", sites, testing::Homes(), {}, {},
                           fixtureOptions(log), checkOnly());
    ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
    EXPECT_TRUE(std::filesystem::exists(NginxVhostPath(sites[0])));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.domain);
      EXPECT_THAT(log.str(), HasSubstr(std::string("!! skip ") + c.domain + ": TLS is on but"));
      EXPECT_FALSE(std::filesystem::exists(NginxVhostPath(PHPSite(c.domain))));
    }
    testing::StopDaemons();
  });
}

// The owner's directives, in the site's field and in the snippet file, reach the vhost only
// when the options of the apply allow them: always for an administrator, else by the plan.
// Where they are allowed a refused directive leaves the site out; where not, they are dropped.
TEST(Apply, CustomDirectivesOnlyWhereThePlanAllowsThem) {
  testing::InWebSandbox([&] {
    prepareHost();
    WebApplyDeps deps;
    deps.ServerIPs = [] { return std::vector<std::string>{"127.0.0.1"}; };
    deps.OwnerPlanAllowsCustom = [](const std::string& owner) { return owner == "alice"; };
    config::Config cfg = config::Default("/srv/panel");
    cfg.Auth.AdminUsers = {"root"};
    struct Case {
      const char* domain;
      const char* owner;
      std::string own;   // the site's own directives
      bool served;       // the site's own directives reach the vhost
      std::string skip;  // the skip line, when the site is left out
    } cases[] = {
        {"plan.test", "alice", "add_header X-Own \"1\";", true, ""},
        {"admin.test", "root", "add_header X-Own \"1\";", true, ""},
        // Without the plan's right the owner's snippet file is left out; the site's record,
        // which an administrator may set, still counts and still passes the rules.
        {"noplan.test", "carol", "add_header X-Own \"1\";", true, ""},
        {"noplan-refused.test", "carol", "add_header X-Own \"1\";\ninclude /etc/shadow;", false,
         "!! skip noplan-refused.test: nginx custom directives line 2: include is not allowed"},
        {"refused.test", "alice", "include /etc/shadow;", false,
         "!! skip refused.test: nginx custom directives line 1: include is not allowed"},
        {"logs.test", "alice", "add_header X-Own \"1\";\naccess_log /etc/profile.d/zz-panel.sh;",
         false, "!! skip logs.test: nginx custom directives line 2: access_log is not allowed"},
    };
    std::vector<model::Site> sites;
    for (const auto& c : cases) {
      model::Site s = PHPSite(c.domain, c.owner);
      s.Custom.NginxCustom = c.own;
      WriteFile(system::AccountWebDir(s.Owner, s.Domain) + "/custom/nginx.conf",
                "add_header X-File \"1\";\n");
      sites.push_back(s);
    }
    base::StringWriter log;
    Options o = WebApplier(deps).buildOptions(cfg);
    o.DefaultCert = kCert;
    o.DefaultKey = kKey;
    o.Log = &log;
    auto r = ApplyDetected("nginx", "nginx", "", sites, testing::Homes(), {}, {}, o, checkOnly());
    ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
    EXPECT_THAT(log.str(), HasSubstr("==> nginx -t"));
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.domain);
      std::string vhost = testing::ReadText(NginxVhostPath(sites[i]));
      if (!c.skip.empty()) {
        EXPECT_THAT(log.str(), HasSubstr(c.skip));
        EXPECT_EQ(vhost, "");
        continue;
      }
      EXPECT_THAT(vhost, HasSubstr("server_name " + std::string(c.domain)));
      std::string include =
          "include " + system::AccountWebDir(c.owner, c.domain) + "/custom/nginx.conf;";
      EXPECT_EQ(vhost.find("X-Own") != std::string::npos, c.served);
      EXPECT_THAT(vhost, Not(HasSubstr("/etc/shadow")));
      // The snippet file only where the plan allows it (or for an administrator's site).
      bool planned = std::string(c.owner) != "carol";
      EXPECT_EQ(vhost.find(include) != std::string::npos, planned);
    }
    // nginx -t opens every log it is given, as root.
    EXPECT_FALSE(std::filesystem::exists("/etc/profile.d/zz-panel.sh"));
    testing::StopDaemons();
  });
}

// Traefik reads its whole directory: the second apply removes the router of the deleted site
// and its custom file. A suspended or blocked (disabled) site keeps its router, which now
// leads to the suspended page, but loses its custom one. Files that are not the panel's stay.
TEST(Apply, RemovesTheTraefikRoutersOfSitesNoLongerServed) {
  testing::InWebSandbox([&] {
    prepareHost();
    auto site = [](const char* domain, const char* owner = "alice") {
      model::Site s = PHPSite(domain, owner);
      s.Custom.TraefikCustom = "http:\n  middlewares: {}\n";
      return s;
    };
    std::vector<model::Site> first = {site("kept.test"), site("off.test"), site("gone.test"),
                                      site("sus.test", "bob")};
    const std::string foreign = std::string(kTraefikDynamicDir) + "/mine.yml";
    WriteFile(foreign, "http: {}\n");
    auto apply = [&](const std::vector<model::Site>& sites,
                     const std::map<std::string, bool>& suspended) {
      base::StringWriter log;
      auto r = ApplyDetected("traefik-apache", "traefik", "apache", sites, testing::Homes(),
                             suspended, {}, fixtureOptions(log), checkOnly());
      EXPECT_TRUE(r) << r.error().message() << "\n" << log.str();
      return log.str();
    };
    apply(first, {});
    for (const auto& s : first) {
      ASSERT_TRUE(std::filesystem::exists(TraefikRouterPath(s))) << s.Domain;
      ASSERT_TRUE(std::filesystem::exists(TraefikCustomPath(s))) << s.Domain;
    }

    std::vector<model::Site> second = {first[0], first[1], first[3]};
    second[1].Enabled = false;
    std::string log = apply(second, {{"bob", true}});
    EXPECT_FALSE(std::filesystem::exists(TraefikRouterPath(first[2])));
    EXPECT_FALSE(std::filesystem::exists(TraefikCustomPath(first[2])));
    EXPECT_THAT(log, HasSubstr("==> removed " + TraefikRouterPath(first[2]) + "\n"));
    EXPECT_TRUE(std::filesystem::exists(TraefikRouterPath(first[0])));
    EXPECT_TRUE(std::filesystem::exists(TraefikCustomPath(first[0])));
    // The suspended owner's site and the blocked site lead to the suspended page.
    for (const auto* s : {&first[1], &first[3]}) {
      SCOPED_TRACE(s->Domain);
      EXPECT_TRUE(std::filesystem::exists(TraefikRouterPath(*s)));
      EXPECT_FALSE(std::filesystem::exists(TraefikCustomPath(*s)));
      EXPECT_THAT(testing::ReadText(ApacheVhostPath(*s)), HasSubstr("SUSPENDED"));
    }
    EXPECT_TRUE(std::filesystem::exists(foreign));
    testing::StopDaemons();
  });
}

// Traefik is a simple unit, "active" as soon as systemd starts it, also when it then exits on
// the new configuration and is started again and again: only a unit still active after the
// settle time, with no restart meanwhile, runs; otherwise the previous static configuration
// is put back and the apply fails.
TEST(Apply, TraefikRunsOnlyWhenItStaysUpWithoutARestart) {
  struct Case {
    const char* name;
    std::vector<std::string> states, restarts;
    bool runs;
  } cases[] = {
      {"stays up", {"active", "active"}, {"3", "3"}, true},
      {"restarted meanwhile", {"active", "active"}, {"3", "4"}, false},
      {"restarting after the settle time", {"active", "activating"}, {"3", "3"}, false},
      {"never up", {"failed"}, {"0"}, false},
  };
  testing::InWebSandbox([&] {
    prepareHost();
    const std::string staticFile = "/etc/traefik/traefik.yml";
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      WriteFile(staticFile, "# the previous configuration\n");
      size_t asked = 0, counted = 0;
      int pauses = 0;
      Commands cmd = checkOnly();
      cmd.Output = [&](const std::string& name, const std::vector<std::string>& args) {
        auto at = [](const std::vector<std::string>& list, size_t& i) {
          return list[std::min(i++, list.size() - 1)];
        };
        if (name == "systemctl" && args.back() == "traefik") {
          if (args[0] == "is-active") return at(c.states, asked);
          if (args[0] == "show") return at(c.restarts, counted);
        }
        return std::string("active");
      };
      cmd.PollPause = [&] { ++pauses; };
      base::StringWriter log;
      auto r = ApplyDetected("traefik-apache", "traefik", "apache", {PHPSite("php.test")},
                             testing::Homes(), {}, {}, fixtureOptions(log), cmd);
      if (c.runs) {
        EXPECT_TRUE(r) << r.error().message() << "\n" << log.str();
        EXPECT_GE(pauses, 4) << "the settle time outlasts the unit's 2 s restart delay";
        EXPECT_NE(testing::ReadText(staticFile), "# the previous configuration\n");
      } else {
        ASSERT_FALSE(r) << log.str();
        EXPECT_EQ(r.error().message(),
                  "traefik failed to start on the new config — rolled back to the previous one "
                  "so sites stay up");
        EXPECT_EQ(testing::ReadText(staticFile), "# the previous configuration\n");
      }
    }
    testing::StopDaemons();
  });
}

// The dashboard's users file follows the settings: written for root alone while the dashboard
// has a user and a password, gone with the dashboard's route once the password is.
TEST(Apply, TheTraefikDashboardUsersFileFollowsTheSettings) {
  testing::InWebSandbox([&] {
    prepareHost();
    auto apply = [&](const config::TraefikSettings& t) {
      base::StringWriter log;
      Options o = fixtureOptions(log);
      o.Traefik = t;
      auto r = ApplyDetected("traefik-apache", "traefik", "apache", {PHPSite("php.test")},
                             testing::Homes(), {}, {}, o, checkOnly());
      EXPECT_TRUE(r) << r.error().message() << "\n" << log.str();
      return log.str();
    };
    const std::string users(kTraefikDashboardUsers);
    const std::string route = std::string(kTraefikDynamicDir) + "/00-dashboard.yml";
    config::TraefikSettings t;
    t.Dashboard = true;
    t.DashboardUser = "ops";
    t.DashboardPassHash = "$2y$05$abcdefghijklmnopqrstuu5Xo2G8m5UQ1pWl9kz0yH7JgE6rPq1m";
    apply(t);
    EXPECT_EQ(testing::ReadText(users), "ops:" + t.DashboardPassHash + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(users.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_TRUE(std::filesystem::exists(route));

    t.DashboardPassHash.clear();
    EXPECT_THAT(apply(t), HasSubstr("!! the Traefik dashboard needs a user and a password"));
    EXPECT_FALSE(std::filesystem::exists(users));
    EXPECT_FALSE(std::filesystem::exists(route));
    testing::StopDaemons();
  });
}

// haproxy.cfg can hold the statistics password: root's, readable by HAProxy's group only.
TEST(Apply, HAProxyConfigIsReadableByItsGroupOnly) {
  testing::InWebSandbox([&] {
    prepareHost();
    base::StringWriter log;
    auto r = ApplyDetected("haproxy-apache", "haproxy", "apache", {PHPSite("php.test")},
                           testing::Homes(), {}, {}, fixtureOptions(log), checkOnly());
    ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
    struct stat st {};
    ASSERT_EQ(::stat("/etc/haproxy/haproxy.cfg", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 0u);
    if (struct group* g = ::getgrnam("haproxy")) {
      EXPECT_EQ(st.st_gid, g->gr_gid);
    }
    testing::StopDaemons();
  });
}

TEST(Apply, NoServerInstalledWritesNothing) {
  base::StringWriter log;
  Options o;
  o.Log = &log;
  bool hooked = false;
  o.BeforeReload = [&](const std::string&, const std::string&, const std::string&) {
    hooked = true;
    return base::Result<void>();
  };
  ASSERT_TRUE(ApplyDetected("", "", "", {PHPSite("a.test")}, testing::Homes(), {}, {}, o,
                            testing::DaemonCommands()));
  EXPECT_EQ(log.str(), "==> no web server installed; nothing to render\n");
  EXPECT_FALSE(hooked);
}

TEST(Apply, ServerWideFiles) {
  EXPECT_EQ(
      includeBody("IncludeOptional", {"/a b/x.conf"}),
      "# Generated by Panel — vhost includes. DO NOT EDIT.\nIncludeOptional \"/a b/x.conf\"\n");
  EXPECT_EQ(includeBody("include", {"/x.conf"}),
            "# Generated by Panel — vhost includes. DO NOT EDIT.\ninclude /x.conf;\n");
  EXPECT_EQ(apachePortsBody("", 0, 0),
            "# Generated by Panel (Apache standalone). DO NOT EDIT.\nListen 80\n"
            "<IfModule ssl_module>\n    Listen 443\n</IfModule>\n");
  EXPECT_EQ(apachePortsBody("haproxy", 8080, 8443),
            "# Generated by Panel (Apache backend). DO NOT EDIT.\nListen 127.0.0.1:8080\n"
            "Listen 127.0.0.1:8443\n");
  EXPECT_EQ(apachePortsBody("traefik", 8081, 8443),
            "# Generated by Panel (Apache backend). DO NOT EDIT.\nListen 127.0.0.1:8081\n");
}

}  // namespace
}  // namespace panel::webrender
