/*
 * Checks the vhost renderers at two levels. Inside a sandbox, a table of site variants is
 * rendered, written to the paths the artifacts name together with the directories, logs and
 * certificate they refer to, and then handed to the real nginx and Apache syntax checks. Outside
 * it, a second table edits one plain PHP site per case, renders it for one server role and
 * searches the text for lines that must or must not appear. The first level shows that the servers
 * accept the output, the second that it says the right thing. In the sandbox tests the files have
 * to be in place before the server check runs.
 */
#include "internal/webrender/vhost.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "internal/system/admin.h"
#include "internal/webrender/sandbox_testing.h"

namespace panel::webrender {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::PHPSite;
using testing::WriteFile;

using testing::kCert;
using testing::kKey;

// Sets the mode and both files together, because TLS counts as on with all three; the "TLS mode
// without key" case clears one again to show this.
void withTLS(model::Site& s, const char* mode) {
  s.TLS.Mode = mode;
  s.TLS.CertFile = kCert;
  s.TLS.KeyFile = kKey;
}

// Fills the three fields that together make an app startable. Cases that want the "not started
// yet" page set the runtime alone instead.
void withApp(model::Site& s, const char* runtime, const char* series, const char* entry) {
  s.App.Runtime = runtime;
  s.App.Series = series;
  s.App.Entry = entry;
}

// A named change to the base site. The name becomes the site's domain with ".test" added, so it
// has to be valid in a host name and differ from the others, since the domain also names the
// directory the vhost is written to.
struct Variant {
  const char* name;
  std::function<void(model::Site&)> edit;
};

// Site variants that together reach every branch of the per-site texts.
std::vector<Variant> variants() {
  // The order matters: the sandbox tests pick their suspended site by index, 3 for "tls-hsts" and
  // 4 for "tls-forced". An entry inserted before those two would give the suspended vhosts a site
  // without TLS, so add new ones at the end.
  return {
      {"php", [](model::Site&) {}},
      {"php-extras",
       [](model::Site& s) {
         s.Aliases = {"www.php-extras.test", "*.wild.php-extras.test"};
         // The percent sign is deliberate: Apache reads one in a header value as the start of a
         // format, so it has to come out doubled there.
         s.HTTP.Headers = {{"X-Frame-Options", "DENY"}, {"X-Note", "100% fine"}};
         // Listed out of order, since the rendered lines are sorted by code: 404 comes before 500.
         s.HTTP.ErrorPages = {{500, "/500.html"}, {404, "/404.html"}};
         // A redirect code of 0 means no choice was made and is rendered as 301; the second entry
         // keeps its 302.
         s.HTTP.Redirects = {{"/old", "/new", 0}, {"/gone", "https://example.org/", 302}};
         // The unit differs between the servers: Apache gets bytes, 64 * 1024 * 1024 = 67108864,
         // while nginx gets the number with an "m".
         s.HTTP.MaxBodyMB = 64;
         s.HTTP.Indexing = true;
         s.HTTP.AllowOverride = "None";
         s.Logs.Format = "common";
         s.Limits.Gzip = true;
         s.Limits.StaticNginx = true;
         // The dot in "tar.gz" has to be escaped in the location's regular expression, or it would
         // match any character.
         s.Limits.StaticExts = "css|tar.gz";
         s.Limits.ProxyConnectTimeout = 5;
         s.Limits.ProxyReadTimeout = 60;
         s.Limits.ProxyBufferSize = "16k";
         s.Limits.ProxyBuffers = "8 16k";
       }},
      {"spa",
       [](model::Site& s) {
         s.Backend.Type = "static";
         s.Build.Command = "npm run build";
         s.Build.Output = "dist";
         s.Build.SPA = true;
       }},
      {"tls-hsts",
       [](model::Site& s) {
         withTLS(s, "custom");
         s.TLS.HSTS = true;
         s.BindIPs = {"127.0.0.2"};
       }},
      {"tls-forced",
       [](model::Site& s) {
         withTLS(s, "letsencrypt");
         s.TLS.ForceHTTPS = s.TLS.HSTS = true;
         // An explicit age, against "tls-hsts", which leaves it at 0 and so gets the default of
         // 15552000 seconds.
         s.TLS.HSTSMaxAge = 600;
         s.TLS.MinVersion = "1.3";
         s.Aliases = {"www.tls-forced.test"};
         s.BindIPs = {"::1"};
       }},
      {"app-ws",
       [](model::Site& s) {
         s.Backend.Type = "proxy";
         s.Backend.ProxyWebsockets = true;
         withApp(s, "node", "20", "server.js");
         // The second entry has an empty URL: the rendered vhost must still pass the server's
         // check with such an entry in the list.
         s.App.StaticDirs = {{"/static/", "/var/www/test/app-ws.test/static/"}, {"", "/x"}};
       }},
      {"app-plain",
       [](model::Site& s) {
         s.Backend.Type = "proxy";
         withApp(s, "python", "3.11", "app:app");
       }},
      {"app-not-started",
       [](model::Site& s) {
         s.Backend.Type = "proxy";
         // A runtime without series and entry is an app that was never set up to run, which gives
         // the placeholder page and no proxying.
         s.App.Runtime = "node";
       }},
      {"app-disabled",
       [](model::Site& s) {
         s.Backend.Type = "proxy";
         withApp(s, "node", "20", "server.js");
         // The app is complete here, so the flag alone has to turn proxying into the 503 answer.
         s.AppDisabled = true;
       }},
      {"redirect-type",
       [](model::Site& s) {
         s.Backend.Type = "redirect";
         s.Backend.RedirectTo = "https://example.org/";
       }},
      {"custom",
       [](model::Site& s) {
         // Each snippet is valid for its own server only. Rendered into the other server's vhost,
         // it would fail that server's syntax check.
         s.Custom.NginxCustom = "location /ping { return 200 \"pong\"; }";
         s.Custom.ApacheCustom = "<Location /ping>\n    Require all granted\n</Location>";
       }},
      {"cgi", [](model::Site& s) { s.Backend.PHPHandler = "cgi"; }},
      {"itk",
       [](model::Site& s) {
         s.Backend.PHPHandler = "itk";
         s.PHP.MemoryLimitMB = 256;
         s.PHP.DateTimezone = "Europe/Berlin";
         s.PHP.ErrorReporting = "E_ALL & ~E_NOTICE";
       }},
  };
}

// Builds the PHP base first and edits it afterwards, so a variant can override any default.
// "php-extras" becomes "php-extras.test", the domain its aliases are written for.
model::Site variantSite(const Variant& v) {
  model::Site s = PHPSite(std::string(v.name) + ".test");
  v.edit(s);
  return s;
}

// The owner's custom include of a site, as the apply writes it.
std::string customInclude(const model::Site& s, const char* server) {
  // The renderers are given this path and prepareHost writes the file there, so both have to take
  // it from here for the include to resolve.
  return system::AccountWebDir(s.Owner, s.Domain) + "/custom/" + server + ".conf";
}

// Writes the artifacts and the directories, logs and certificate they name.
void prepareHost(const std::vector<model::Site>& sites, const std::vector<Artifact>& arts) {
  // The sandbox's /etc is a throw-away layer, so the owner can be a real user there.
  if (!system::Exists("alice")) {
    // ASSERT_EQ can stand only in a function returning void, and on failure it leaves this
    // function, not its caller.
    ASSERT_EQ(std::system("useradd -M -d /home/alice alice"), 0);
  }
  std::filesystem::create_directories("/etc/ssl/panel-test");
  // The TLS variants name this pair, and the server checks load it, so a real certificate with its
  // matching key is needed, not just two files.
  testing::SelfSigned(kCert, kKey);
  // nginx -t opens the log files the vhosts name and fails if their directory is missing.
  std::filesystem::create_directories(system::AccountLogDir("alice"));
  for (const auto& s : sites) {
    // Apache's check warns about a DocumentRoot that does not exist. The served root is used
    // because it can differ from the site's plain root, as for a build with an output directory.
    std::filesystem::create_directories(s.ServedRoot());
    WriteFile(customInclude(s, "nginx"), "# Your custom nginx.conf directives for this site.\n");
    WriteFile(customInclude(s, "apache"), "# Your custom apache.conf directives for this site.\n");
  }
  for (const auto& a : arts) WriteFile(a.Path, a.Content, a.Mode);
}

// Runs a host command, printing its output on failure.
int run(const std::string& cmd) {
  // The parentheses send the output of a whole "a && b" chain to the file, not just that of its
  // last command. Each run overwrites the file.
  int rc = std::system((cmd + " >/tmp/webrender-cmd.out 2>&1").c_str());
  if (rc != 0)
    std::fprintf(stderr, "%s:\n%s\n", cmd.c_str(),
                 testing::ReadText("/tmp/webrender-cmd.out").c_str());
  // This is the raw status from std::system, not an exit code, so callers compare it with 0 and
  // nothing else.
  return rc;
}

// Definitions that belong at nginx's http level, outside a server block. They go before the
// includes because nginx looks up a log format while it parses the access_log line that names it.
// The map gives "upgrade" when the request has an Upgrade header and an empty value when it has
// none.
std::string nginxBase() {
  return "log_format brelvane '$remote_addr - $remote_user [$time_local] \"$request\" '\n"
         "                    '$status $body_bytes_sent \"$http_referer\" '\n"
         "                    '\"$http_user_agent\" $request_time';\n"
         "map $http_upgrade $connection_upgrade { default upgrade; '' ''; }\n";
}

// Loads all variants into one configuration, so that clashes between sites show up as well as
// errors inside one vhost. The second pass replaces the include list and checks the same sites in
// the front role.
TEST(NginxVhosts, EveryVariantPassesNginxTest) {
  testing::InWebSandbox([] {
    std::vector<model::Site> sites;
    std::vector<Artifact> arts;
    std::string includes;
    for (const auto& v : variants()) {
      model::Site s = variantSite(v);
      sites.push_back(s);
      auto art = NginxStandalone(s, "/home/alice", customInclude(s, "nginx"));
      ASSERT_TRUE(art) << v.name << ": " << art.error().message();
      includes += "include " + art->Path + ";\n";
      arts.push_back(*art);
    }
    model::Site sus = variantSite(variants()[4]);
    // A new domain and ID move this copy to its own directory; under the old name its file would
    // overwrite the vhost of "tls-forced".
    sus.Domain = sus.ID = "suspended-tls.test";
    auto art = NginxSuspended(sus);
    ASSERT_TRUE(art);
    arts.push_back(*art);
    includes += "include " + art->Path + ";\n";
    // The suspended site is in the artifacts but not in the site list, so its vhost has to load
    // without a served root or custom includes being made for it.
    prepareHost(sites, arts);
    WriteFile("/etc/nginx/conf.d/panel-test.conf", nginxBase() + includes);
    EXPECT_EQ(run("nginx -t"), 0);

    // The same sites as nginx front vhosts before Apache.
    includes.clear();
    for (const auto& s : sites) {
      // No Apache needs to run on 8080: nginx -t does not connect to the address a vhost proxies
      // to.
      auto front = NginxFront(s, "/home/alice", 8080, customInclude(s, "nginx"));
      ASSERT_TRUE(front) << s.Domain << ": " << front.error().message();
      WriteFile(front->Path, front->Content);
      includes += "include " + front->Path + ";\n";
    }
    WriteFile("/etc/nginx/conf.d/panel-test.conf", nginxBase() + includes);
    EXPECT_EQ(run("nginx -t"), 0);
  });
}

// Works like the nginx test, with the modules for all PHP handlers switched on first, since Apache
// rejects a directive whose module is not loaded.
TEST(ApacheVhosts, EveryVariantPassesConfigtest) {
  testing::InWebSandbox([] {
    // Prefork with mpm-itk and mod_php for the "itk" site, suEXEC and CGI for "cgi".
    ASSERT_EQ(run("a2dismod -q -f mpm_event && a2enmod -q mpm_prefork mpm_itk php8.2 ssl rewrite "
                  "headers proxy proxy_fcgi proxy_http remoteip suexec actions cgi"),
              0);
    std::vector<model::Site> sites;
    std::vector<Artifact> arts;
    std::string includes;
    for (const auto& v : variants()) {
      model::Site s = variantSite(v);
      sites.push_back(s);
      auto art = ApacheStandalone(s, "/home/alice", customInclude(s, "apache"));
      ASSERT_TRUE(art) << v.name << ": " << art.error().message();
      // Apache skips an IncludeOptional whose file is missing without an error. Each artifact must
      // therefore be written to exactly this path, or the check would pass without having read it.
      includes += "IncludeOptional \"" + art->Path + "\"\n";
      arts.push_back(*art);
    }
    model::Site sus = variantSite(variants()[3]);
    // Renamed for the same reason as in the nginx test: the copy must not share a directory with
    // "tls-hsts".
    sus.Domain = sus.ID = "suspended-tls.test";
    auto art = ApacheSuspended(sus);
    ASSERT_TRUE(art);
    arts.push_back(*art);
    includes += "IncludeOptional \"" + art->Path + "\"\n";
    prepareHost(sites, arts);
    WriteFile("/etc/apache2/sites-enabled/zz-panel-test.conf", includes);
    EXPECT_EQ(run("apache2ctl configtest"), 0);

    // Behind HAProxy: a loopback vhost and a TLS vhost that takes the PROXY protocol.
    includes.clear();
    for (const auto& s : sites) {
      auto back = ApacheBackend(s, "/home/alice", true, 8080, 8443, customInclude(s, "apache"));
      ASSERT_TRUE(back) << s.Domain << ": " << back.error().message();
      WriteFile(back->Path, back->Content);
      includes += "IncludeOptional \"" + back->Path + "\"\n";
    }
    // Replaces the listeners with the two loopback ports passed to ApacheBackend above; the
    // numbers have to be changed together.
    WriteFile("/etc/apache2/ports.conf", "Listen 127.0.0.1:8080\nListen 127.0.0.1:8443\n");
    WriteFile("/etc/apache2/sites-enabled/zz-panel-test.conf", includes);
    ::unlink("/etc/apache2/sites-enabled/000-default.conf");
    EXPECT_EQ(run("apache2ctl configtest"), 0);
  });
}

// What the texts say for the cases that matter, as lines present in or absent from the output.
TEST(Vhosts, RenderTheDocumentedLines) {
  // One row: the edit is applied to a fresh PHP site "x.test" of alice, the result is rendered,
  // and the text is searched.
  struct Case {
    const char* name;
    std::function<void(model::Site&)> edit;
    // Chooses the server and its role; the lambdas below cover the combinations in use.
    std::function<base::Result<Artifact>(const model::Site&)> render;
    // Matched as substrings, so leading spaces and a closing "\n" pin down indentation and line
    // ends, and a string with several lines also fixes their order.
    std::vector<std::string> present;
    // Kept short on purpose where a whole feature must be missing: "443" catches a TLS listener in
    // whatever form it is written.
    std::vector<std::string> absent;
  };
  auto nginx = [](const model::Site& s) { return NginxStandalone(s, "/home/alice", ""); };
  auto apache = [](const model::Site& s) { return ApacheStandalone(s, "/home/alice", ""); };
  auto front = [](const model::Site& s) { return NginxFront(s, "/home/alice", 8080, ""); };
  auto backTLS = [](const model::Site& s) {
    return ApacheBackend(s, "/home/alice", true, 8080, 8443, "");
  };
  auto back = [](const model::Site& s) { return ApacheBackend(s, "/home/alice", false, 0, 0, ""); };
  auto tls = [](model::Site& s) { withTLS(s, "custom"); };
  // Shared by three cases which show that the header is sent by the server that ends TLS: nginx
  // when it is in front, Apache when HAProxy passes the TLS connection on.
  auto hsts = [](model::Site& s) {
    withTLS(s, "custom");
    s.TLS.HSTS = true;
  };
  const Case cases[] = {
      {"HSTS from the front server behind nginx", hsts, front, {"Strict-Transport-Security"}, {}},
      {"no second HSTS from Apache behind nginx", hsts, back, {}, {"Strict-Transport-Security"}},
      {"HSTS from Apache behind HAProxy", hsts, backTLS, {"Strict-Transport-Security"}, {}},
      {"no bind address: both families",
       [](model::Site&) {},
       nginx,
       {"    listen 80;\n    listen [::]:80;\n"},
       {"443"}},
      {"no bind address in Apache", [](model::Site&) {}, apache, {"<VirtualHost *:80>\n"}, {"443"}},
      {"IPv4 bind",
       [](model::Site& s) {
         // Only the first address is used, and naming one drops the listener for all addresses.
         // These are documentation addresses, which is fine here because nothing is bound.
         s.BindIPs = {"192.0.2.7", "192.0.2.8"};
       },
       nginx,
       {"    listen 192.0.2.7:80;\n"},
       {"[::]", "192.0.2.8"}},
      {"IPv6 bind in Apache",
       [](model::Site& s) { s.BindIPs = {"2001:db8::1"}; },
       apache,
       {"<VirtualHost [2001:db8::1]:80>"},
       {}},
      {"TLS mode without key",
       [](model::Site& s) {
         withTLS(s, "letsencrypt");
         // With one file missing TLS is off as a whole, so neither the port nor HSTS may appear,
         // although the mode and the HSTS switch are set.
         s.TLS.KeyFile.clear();
         s.TLS.HSTS = true;
       },
       nginx,
       {},
       {"443", "Strict-Transport-Security"}},
      {"HSTS age 0",
       [&](model::Site& s) {
         tls(s);
         // The age stays 0, which stands for the default: 180 days * 86400 = 15552000 seconds.
         s.TLS.HSTS = true;
       },
       apache,
       {"Header always set Strict-Transport-Security \"max-age=15552000; includeSubDomains\"\n"},
       {}},
      {"default log format",
       [](model::Site& s) { s.Logs.Format = "combined"; },
       apache,
       {R"(CustomLog ")" + system::AccountLogDir("alice") +
        R"(/x.test-access.log" "%h %l %u %t \"%r\" %>s %O \"%{Referer}i\" \"%{User-Agent}i\" %D")"},
       {}},
      {"nickname log format",
       [](model::Site& s) { s.Logs.Format = "common"; },
       apache,
       {"-access.log\" common\n"},
       {}},
      {"free log format is quoted",
       [](model::Site& s) { s.Logs.Format = "%h \"%r\""; },
       apache,
       {"-access.log\" \"%h \\\"%r\\\"\"\n"},
       {}},
      {"redirect codes",
       [](model::Site& s) {
         s.HTTP.Redirects = {{"/a", "/b", 0}, {"/c", "/d", 302}};
       },
       apache,
       {"    Redirect 301 /a /b\n    Redirect 302 /c /d\n"},
       {}},
      {"nginx redirects",
       [](model::Site& s) {
         s.HTTP.Redirects = {{"/a", "/b", 0}};
       },
       nginx,
       {"    location /a { return 301 /b; }\n"},
       {}},
      {"error pages by code",
       [](model::Site& s) {
         s.HTTP.ErrorPages = {{500, "/e500.html"}, {404, "/e404.html"}};
       },
       nginx,
       {"    error_page 404 /e404.html;\n    error_page 500 /e500.html;\n"},
       {}},
      {"blank handler is FPM",
       [](model::Site& s) { s.Backend.PHPHandler = "  "; },
       apache,
       {"SetHandler \"proxy:unix:/run/panel/php/alice/x.test.sock|fcgi://localhost\""},
       {}},
      {"static site",
       [](model::Site& s) { s.Backend.Type = "static"; },
       nginx,
       {"        try_files $uri $uri/ =404;\n"},
       {"fastcgi_pass"}},
      {"PHP site",
       [](model::Site&) {},
       nginx,
       {"        try_files $uri $uri/ /index.php?$query_string;\n",
        "        fastcgi_pass unix:/run/panel/php/alice/x.test.sock;\n"},
       {}},
      {"app not started",
       [](model::Site& s) {
         s.Backend.Type = "proxy";
         s.App.Runtime = "node";
       },
       nginx,
       {"<h2>Application not started yet</h2>", "acme-challenge"},
       {"proxy_pass"}},
      {"running app answers for a stopped socket",
       [](model::Site& s) {
         s.Backend.Type = "proxy";
         withApp(s, "node", "20", "x.js");
       },
       nginx,
       {"    error_page 502 @app_stopped;\n", "    error_page 504 @app_stopped;\n",
        "<h2>This application is stopped</h2>", "proxy_pass http://unix:"},
       {}},
      {"a site's own 502 page stays",
       [](model::Site& s) {
         s.Backend.Type = "proxy";
         withApp(s, "node", "20", "x.js");
         // The site's own page for 502 wins over the "stopped" page, while 504, for which it has
         // none, keeps the fallback.
         s.HTTP.ErrorPages = {{502, "/down.html"}};
       },
       front,
       {"    error_page 504 @app_stopped;\n"},
       {"error_page 502 @app_stopped"}},
      {"running app in Apache",
       [](model::Site& s) {
         s.Backend.Type = "proxy";
         withApp(s, "node", "20", "x.js");
       },
       apache,
       {"    ErrorDocument 503 \"This application is stopped: its owner can start it again on "
        "the Application tab in the panel.\"\n"},
       {}},
      {"app disabled in Apache",
       [](model::Site& s) {
         s.Backend.Type = "proxy";
         withApp(s, "node", "20", "x.js");
         // Takes precedence over a complete app: requests are answered with 503 and the ProxyPass
         // for "/" must be gone.
         s.AppDisabled = true;
       },
       apache,
       {"    ErrorDocument 503 \"This application was disabled by the administrator.\"\n",
        "    RewriteRule ^ - [R=503,L]\n"},
       {"ProxyPass \"/\""}},
      {"body limit",
       [](model::Site& s) { s.HTTP.MaxBodyMB = 64; },
       apache,
       {"    LimitRequestBody 67108864\n"},
       {}},
      {"body limit in nginx",
       [](model::Site& s) { s.HTTP.MaxBodyMB = 10; },
       front,
       {"    client_max_body_size 10m;\n"},
       {}},
      {"forced HTTPS keeps the host in nginx",
       [&](model::Site& s) {
         tls(s);
         s.TLS.ForceHTTPS = true;
       },
       nginx,
       {"    location / { return 301 https://$host$request_uri; }\n"},
       {}},
      {"forced HTTPS goes to the domain in Apache",
       [&](model::Site& s) {
         tls(s);
         s.TLS.ForceHTTPS = true;
         // The alias is there to show that Apache's redirect names the domain whichever name was
         // asked for, unlike nginx, which keeps $host.
         s.Aliases = {"www.x.test"};
       },
       apache,
       {"    RewriteRule ^ https://x.test%{REQUEST_URI} [L,R=301]\n"},
       {}},
      {"front without TLS",
       [](model::Site&) {},
       front,
       {"        proxy_pass http://127.0.0.1:8080;\n"},
       {"ssl_protocols", "443"}},
      {"front static extensions",
       [](model::Site& s) {
         s.Limits.StaticNginx = true;
         s.Limits.StaticExts = "css|tar.gz";
       },
       front,
       {"    location ~* \\.(css|tar\\.gz)$ {\n"},
       {}},
      {"backend behind HAProxy has the PROXY TLS vhost",
       tls,
       backTLS,
       {"<VirtualHost 127.0.0.1:8443>\n    RemoteIPProxyProtocol On\n    SSLEngine on\n"},
       {}},
      {"backend behind nginx has one vhost",
       tls,
       back,
       {"<VirtualHost 127.0.0.1:0>\n    RemoteIPHeader X-Forwarded-For\n"},
       {"SSLEngine"}},
      {"htaccess keeps rewrites but no handlers",
       [](model::Site&) {},
       apache,
       {"        AllowOverride AuthConfig Indexes Limit "
        "Options=Indexes,MultiViews,SymLinksIfOwnerMatch\n"
        "        AllowOverrideList AcceptPathInfo ",
        " RewriteRule ", "        Options SymLinksIfOwnerMatch\n"},
       {"AllowOverride All", "AddHandler", "ProxyFCGISetEnvIf \"true\" PHP", "Action",
        "FollowSymLinks"}},
      {"htaccess may not follow any link",
       [](model::Site& s) { s.HTTP.AllowOverride = "Options=FollowSymLinks,Indexes"; },
       apache,
       {"        AllowOverride Options=SymLinksIfOwnerMatch,Indexes\n"},
       {"FollowSymLinks"}},
      {"htaccess classes but FileInfo",
       [](model::Site& s) { s.HTTP.AllowOverride = "AuthConfig Options=Indexes,ExecCGI,Includes"; },
       apache,
       {"        AllowOverride AuthConfig Options=Indexes\n"},
       {"AllowOverrideList", "ExecCGI"}},
      {"htaccess off",
       [](model::Site& s) { s.HTTP.AllowOverride = "None"; },
       back,
       {"        AllowOverride None\n"},
       {"AllowOverrideList"}},
      {"FastCGI reaches the site's own pool only, without PHP settings",
       [](model::Site&) {},
       backTLS,
       {"        ProxyFCGISetEnvIf \"true\" !PHP_VALUE\n"
        "        ProxyFCGISetEnvIf \"true\" !PHP_ADMIN_VALUE\n"
        "        ProxyFCGISetEnvIf \"note('uds_path') != '/run/panel/php/alice/x.test.sock'\" "
        "SCRIPT_FILENAME \"/panel-refused\"\n"},
       {}},
      {"a site without PHP refuses FastCGI too",
       [](model::Site& s) { s.Backend.Type = "static"; },
       apache,
       {"!PHP_ADMIN_VALUE", "SCRIPT_FILENAME \"/panel-refused\""},
       {"SetHandler"}},
      {"Apache percent in header value",
       [](model::Site& s) {
         s.HTTP.Headers = {{"X-Note", "100%"}};
       },
       apache,
       {"    Header set X-Note \"100%%\"\n"},
       {}},
  };
  for (const auto& c : cases) {
    // Adds the case's name to each failure message in this round, which would otherwise point at
    // the same few lines for every row.
    SCOPED_TRACE(c.name);
    // A new site for each round, so that no edit carries over to the next case.
    model::Site s = PHPSite("x.test");
    c.edit(s);
    auto art = c.render(s);
    ASSERT_TRUE(art) << art.error().message();
    // Group access lets a server read the file, while other accounts on the host cannot.
    EXPECT_EQ(art->Mode, 0640u);
    for (const auto& p : c.present) EXPECT_THAT(art->Content, HasSubstr(p));
    for (const auto& a : c.absent) EXPECT_THAT(art->Content, Not(HasSubstr(a)));
  }
}

// The path is built from the owner and the domain. The suspended vhost uses the plain name
// nginx.conf, so it takes the place of a site's vhost instead of standing beside it.
TEST(Vhosts, GoInTheRootOwnedTree) {
  model::Site s = PHPSite("a.test", "bob");
  EXPECT_EQ(NginxSuspended(s)->Path, "/etc/panel/accounts/bob/web/a.test/nginx.conf");
  EXPECT_EQ(ApacheStandalone(s, "/home/bob", "")->Path,
            "/etc/panel/accounts/bob/web/a.test/apache.conf");
}

// The "|" between extensions is kept as the regular expression's alternation and only the dots are
// escaped; a list of blanks counts as not set.
TEST(Vhosts, StaticExtsRegexEscapesDots) {
  EXPECT_EQ(staticExtsRegex("css|tar.gz"), "css|tar\\.gz");
  EXPECT_EQ(staticExtsRegex("  "),
            "ttf|jpg|jpeg|png|ico|css|bmp|swf|js|txt|tar|zip|pdf|tar\\.gz|woff|woff2");
}

}  // namespace
}  // namespace panel::webrender
