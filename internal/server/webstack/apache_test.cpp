// The Apache page through the started panel: what each form stores before its job, which
// toolkit operation the job runs and where the answer sends the browser, the tabs and the view
// of each arrangement, and who may use the page.

#include "internal/server/webstack/apache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "internal/server/respond.h"
#include "internal/server/webstack/apache_testing.h"

namespace panel::server {
namespace {

using apachetest::ApacheBench;
using apachetest::Reply;
using Calls = std::vector<std::string>;

using stacktest::has;
using stacktest::T;

// Each row checks the resolver directly and then the page served for the same query, so the
// mapping and the rendered tab cannot drift apart. An unknown name and an empty one both fall back
// to the overview instead of giving an error.
TEST(ApachePage, TabsResolveToTheirPage) {
  struct Case {
    const char* tab;
    const char* page;
    const char* shows;  // a form only that page tab has
  } cases[] = {
      {"compression", "performance", "id=\"apa-compression\""},
      {"resources", "performance", "id=\"apa-mpm-tune\""},
      {"headers", "security", "id=\"apa-headers\""},
      {"advanced", "advanced", "id=\"apa-directives\""},
      {"directives", "advanced", "id=\"apa-directives\""},
      {"bogus", "overview", "value=\"apachemods\""},
      {"", "overview", "value=\"apachemods\""},
  };
  ApacheBench b;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tab);
    EXPECT_EQ(resolveApacheTab(c.tab), c.page);
    Reply r = b.get(std::string("/app/apache?tab=") + c.tab);
    // Without a 200 the search for the form below would say nothing about tabs, so the test stops
    // here.
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(has(r.body, c.shows));
  }
}

// The rows also fix the order of the redirects: tab=php leads to the PHP page even when Apache is
// not installed, so that redirect has to be decided before the missing Apache sends the browser to
// /app/stack.
TEST(ApachePage, PreflightSendsElsewhere) {
  ApacheBench b;
  struct Case {
    const char* name;
    bool installed;
    std::string method, path, location;
  } cases[] = {
      {"php tab", true, "GET", "/app/apache?tab=php", "/app/php?tab=handlers"},
      {"php tab without Apache", false, "GET", "/app/apache?tab=php", "/app/php?tab=handlers"},
      {"waf tab", true, "GET", "/app/apache?tab=waf", "/app/waf"},
      {"no Apache", false, "GET", "/app/apache", "/app/stack"},
      {"no Apache, a form", false, "POST", "/app/apache", "/app/stack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bench is shared by the rows, so the flag is set for each one; a value left from the row
    // before would change the expected address.
    b.installed = c.installed;
    Reply r = c.method == "GET" ? b.get(c.path) : b.post(c.path, "action=headers&enabled=on");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header.Get("Location"), c.location);
  }
  // Counted once over all rows. It matters most for the POST row, whose body is a valid headers
  // form: without Apache it must be redirected before a job starts.
  EXPECT_EQ(b.jobCount(), 0u);
  // The firewall page keeps its address and shows why it is empty.
  b.installed = false;
  Reply r = b.get("/app/waf");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, T("waf.no_apache")));
}

// Each check runs twice, on the stored settings and on the table the toolkit received, which
// catches a job that applies the posted form instead of what was stored. The rows share one bench,
// so settings saved by one row are still there for the next.
TEST(ApachePage, DropinFormsStoreFirstAndApplyTheStoredTable) {
  ApacheBench b;
  // The first row needs a family that is on and has a max age other than the posted one; otherwise
  // a cleared switch and an ignored field could not be told from an untouched default.
  ASSERT_TRUE(b.panel.srv->cfg.Update([](config::Config& c) {
    c.Web.Apache.Headers.HSTSMaxAge = 63072000;
    c.Web.Apache.Headers.On = true;
  }));
  struct Case {
    const char* name;
    std::string form;
    std::string title, tab;
    std::function<void(const config::ApacheSettings&)> check;
  } cases[] = {
      {"headers switched off keep their fields", "action=headers&hsts_max_age=15768000",
       "Apply headers", "security",
       [](const config::ApacheSettings& a) {
         // The form has no enabled field, so only the switch changes: the posted 15768000 is
         // dropped and the seeded 63072000 stays.
         EXPECT_FALSE(a.Headers.On);
         EXPECT_EQ(a.Headers.HSTSMaxAge, 63072000);
       }},
      {"level that is no number", "action=compression&enabled=on&level=abc&gzip=1",
       "Apply compression", "performance",
       [](const config::ApacheSettings& a) {
         // A level that cannot be read becomes 5 and does not refuse the form; the other fields
         // are still taken. The next row shows that a readable number is stored without a range
         // check, so -3 stays -3.
         EXPECT_TRUE(a.Compression.On);
         EXPECT_TRUE(a.Compression.Gzip);
         EXPECT_EQ(a.Compression.Level, 5);
       }},
      {"negative level", "action=compression&enabled=yes&level=-3", "Apply compression",
       "performance", [](const config::ApacheSettings& a) { EXPECT_EQ(a.Compression.Level, -3); }},
      {"empty counts", "action=evasive&enabled=on&page_count=&site_count=&blocking_sec=",
       "Apply anti-DoS", "security",
       [](const config::ApacheSettings& a) {
         // A count posted empty takes its default, here 20, 50 and 30, and does not turn into
         // zero.
         EXPECT_EQ(a.Evasive.PageCount, 20);
         EXPECT_EQ(a.Evasive.SiteCount, 50);
         EXPECT_EQ(a.Evasive.BlockingSec, 30);
       }},
      {"status", "action=status&enabled=on&allowed=10.0.0.1&extended=on", "Apply server status",
       "security",
       [](const config::ApacheSettings& a) {
         EXPECT_EQ(a.Status.Allowed, "10.0.0.1");
         EXPECT_TRUE(a.Status.Extended);
       }},
      {"process model", "action=mpm-tune&enabled=on&server_limit=64", "Apply Apache MPM tuning",
       "performance",
       [](const config::ApacheSettings& a) {
         // Only server_limit was posted. The worker limit is absent from the form and still comes
         // out as 400, so a missing number behaves like an empty one.
         EXPECT_TRUE(a.MPM.On);
         EXPECT_EQ(a.MPM.ServerLimit, 64);
         EXPECT_EQ(a.MPM.MaxRequestWorkers, 400);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = b.post("/app/apache", c.form);
    ASSERT_EQ(r.status, 303) << r.body;
    std::string id = ApacheBench::jobIn(r);
    // The browser returns to the page tab, not to the form's own name: the mpm-tune form answers
    // with tab=performance.
    EXPECT_EQ(r.header.Get("Location"), "/app/apache?tab=" + c.tab + "&job=" + id);
    EXPECT_EQ(b.title(id), c.title);
    // lastApplied is written by the job, so reading it earlier could show the table of the row
    // before.
    ASSERT_TRUE(b.wait(id));
    c.check(b.stored());
    c.check(b.lastApplied);  // the job applies what was stored
  }
}

TEST(ApachePage, ModulesAndDirectivesReachTheToolkit) {
  ApacheBench b;
  b.arrangement("nginx-apache");
  // CGI is switched on so that the set of allowed handler modules is not empty; it appears as
  // allowed=cgi in the toolkit call expected at the end.
  ASSERT_TRUE(b.panel.srv->cfg.Update([](config::Config& c) { c.Web.PHP.CGIEnabled = true; }));
  Reply r = b.post("/app/apache", "action=apachemods&mod=dav&mod=geoip", /*script=*/true);
  std::string id = ApacheBench::jobOf(r);
  ASSERT_FALSE(id.empty()) << r.body;
  EXPECT_EQ(b.title(id), "Apply Apache modules");
  // Jobs of this page run without a lane, so the first has to finish before the next form is
  // posted; the calls are compared in order below.
  ASSERT_TRUE(b.wait(id));

  // The plus sign is a space in a form body, so the stored text and the toolkit's argument are
  // both KeepAlive On.
  r = b.post("/app/apache", "action=apacheextra&extra=KeepAlive+On");
  EXPECT_EQ(r.header.Get("Location"), "/app/apache?tab=advanced&job=" + ApacheBench::jobIn(r));
  ASSERT_TRUE(b.wait(ApacheBench::jobIn(r)));
  EXPECT_EQ(b.panel.srv->cfg.Get()->Web.ApacheExtra, "KeepAlive On");
  EXPECT_EQ(b.noted(), (Calls{"modules dav,geoip mpm=event role=backend-plain allowed=cgi",
                              "extra KeepAlive On"}));
}

// The refusal has to come while the request is handled: the answer is the form again with status
// 422, and neither a job nor a toolkit call may follow. The second post shows that the same check
// lets an acceptable choice through.
TEST(ApachePage, AModuleChoiceThatTakesAModuleFromASiteIsRefusedWithTheInputKept) {
  ApacheBench b;
  b.arrangement("apache");
  ApachePageDeps d = b.apacheDeps();
  std::vector<std::string> checked;
  // Only the check is replaced, the rest of the bench's toolkit stays. It refuses a selection
  // without dav, so posting geoip alone fails and posting dav passes.
  d.tk.checkModules = [&](const std::vector<std::string>& selected, std::string_view,
                          const webstack::Role&) -> base::Result<void> {
    checked = selected;
    if (std::find(selected.begin(), selected.end(), "dav") == selected.end()) {
      return base::Err("WebDAV cannot be switched off: the site a.example uses it");
    }
    return {};
  };
  b.useApache(std::move(d));

  Reply r = b.post("/app/apache", "action=apachemods&mod=geoip", /*script=*/true);
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_TRUE(ApacheBench::jobOf(r).empty());
  EXPECT_EQ(checked, (std::vector<std::string>{"geoip"}));
  EXPECT_TRUE(has(r.body, "WebDAV cannot be switched off: the site a.example uses it")) << r.body;
  EXPECT_TRUE(has(r.body, "value=\"geoip\" checked")) << "the posted switch stays on";
  // The switches are drawn from the posted selection, so dav, which was not posted, stays
  // unchecked even though the refusal is about it.
  EXPECT_FALSE(has(r.body, "value=\"dav\" checked"));
  EXPECT_TRUE(b.noted().empty());

  r = b.post("/app/apache", "action=apachemods&mod=dav", /*script=*/true);
  std::string id = ApacheBench::jobOf(r);
  ASSERT_FALSE(id.empty()) << r.body;
  ASSERT_TRUE(b.wait(id));
  // No PHP handler is switched on in this test, so allowed is empty. The standalone arrangement
  // gives the role public, where the nginx one above gives backend-plain.
  EXPECT_EQ(b.noted(), (Calls{"modules dav mpm=event role=public allowed="}));
}

// In both directions the web apply runs while the handler is in place: after the toolkit when
// switching on, before it when switching off. The rows must keep their order, since the version
// 7.4 stored by the third is what the later ones expect.
TEST(ApachePage, HandlerJobsOrderTheWebApplyAroundTheToolkit) {
  ApacheBench b;
  struct Case {
    const char* name;
    std::vector<std::string> modPHP;
    std::string form;
    std::string storedVersion;
    Calls calls;
  } cases[] = {
      {"ITK on, newest mod_php",
       {"8.2", "7.4"},
       "action=phpitk&enabled=on",
       "8.2",
       {"itk on 8.2", "applyWeb"}},
      {"ITK on, nothing installable",
       {},
       "action=phpitk&enabled=on",
       "8.3",
       {"itk on 8.3", "applyWeb"}},
      {"ITK on, chosen",
       {"8.2"},
       "action=phpitk&enabled=on&mod_php_version=+7.4+",
       "7.4",
       {"itk on 7.4", "applyWeb"}},
      {"ITK off keeps the version",
       {"8.2"},
       "action=phpitk&mod_php_version=8.1",
       "7.4",
       {"applyWeb", "itk off 7.4"}},
      {"CGI on", {}, "action=phpcgi&enabled=on", "7.4", {"cgi on", "applyWeb"}},
      {"CGI off", {}, "action=phpcgi", "7.4", {"applyWeb", "cgi off"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The version is the posted one, trimmed, else the first available, else 8.3. The second row
    // gets 8.3 although the first stored 8.2, so the stored version is not reused when switching
    // on; the third gets 7.4 although only 8.2 is offered.
    b.modPHP = c.modPHP;
    // The list of calls grows over all rows, so each row compares only what was added after this
    // point.
    size_t before = b.noted().size();
    Reply r = b.post("/app/apache", c.form);
    std::string id = ApacheBench::jobIn(r);
    // Both forms are posted to /app/apache, but the answer leads back to the PHP page's handlers
    // tab.
    EXPECT_EQ(r.header.Get("Location"), "/app/php?tab=handlers&job=" + id);
    ASSERT_TRUE(b.wait(id));
    Calls now = b.noted();
    EXPECT_EQ(Calls(now.begin() + static_cast<long>(before), now.end()), c.calls);
    // Switching ITK off ignores the posted 8.1 and leaves 7.4, which is also the version passed to
    // the toolkit.
    EXPECT_EQ(b.panel.srv->cfg.Get()->Web.PHP.ModPHPVersion, c.storedVersion);
  }
  EXPECT_FALSE(b.panel.srv->cfg.Get()->Web.PHP.CGIEnabled);
  EXPECT_FALSE(b.panel.srv->cfg.Get()->Web.PHP.ITKEnabled);
}

// What is shown depends on Apache's place in the arrangement: TLS settings appear where the table
// says Apache handles TLS, client address settings only when it stands alone, and the backend form
// only behind a proxy.
TEST(ApachePage, TheViewFollowsTheArrangement) {
  struct Case {
    const char* variant;
    bool tls, clientIP, backendForm, tlsPort;
  } cases[] = {
      {"apache", true, true, false, false},
      {"nginx-apache", false, false, true, false},
      {"haproxy-apache", true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    ApacheBench b;
    b.arrangement(c.variant);
    Reply over = b.get("/app/apache");
    Reply sec = b.get("/app/apache?tab=security");
    ASSERT_EQ(over.status, 200);
    // The overview row and the form on the security tab are checked against the same flag, so
    // neither may appear without the other.
    EXPECT_EQ(has(over.body, "<strong>" + T("apa.cfg_ssl_title") + "</strong>"), c.tls);
    EXPECT_EQ(has(over.body, "<strong>" + T("apa.cfg_remoteip_title") + "</strong>"), c.clientIP);
    EXPECT_EQ(has(sec.body, "id=\"apa-ssl\""), c.tls);
    EXPECT_EQ(has(sec.body, "id=\"apa-remoteip\""), c.clientIP);
    EXPECT_EQ(has(over.body, "value=\"backendport\""), c.backendForm);
    EXPECT_EQ(has(over.body, "type=\"number\" name=\"backend_tls_port\""), c.tlsPort);
    // The panel listens on 8443, so the TLS backend moved up.
    EXPECT_EQ(has(over.body, "moved to 8444 because 8443 collides"), c.backendForm);
    // Module rows: the locked and the recommended one are required, the role module the role
    // needs is managed, the one it does not need and the drop-in's module are not listed.
    EXPECT_TRUE(has(over.body, "mod_mime"));
    EXPECT_TRUE(has(over.body, T("apa.status_enabled_recommended")));
    EXPECT_TRUE(has(over.body, T("apa.status_enabled_managed")));
    EXPECT_FALSE(has(over.body, "mod_http2"));
    EXPECT_FALSE(has(over.body, "mod_headers"));
    EXPECT_TRUE(has(over.body, "name=\"mod\" value=\"geoip\""));
    EXPECT_TRUE(has(over.body, T("apa.needs_install")));
    EXPECT_TRUE(has(over.body, "2.4.62"));
  }
}

// The banner may stand on a later line, and the version ends at the first space, so the
// distribution name is dropped. A banner with nothing after the slash gives an empty string, the
// same as no banner.
TEST(ApachePage, VersionOfTheServerBanner) {
  struct Case {
    const char* output;
    const char* version;
  } cases[] = {
      {"Server version: Apache/2.4.62 (Debian)\nServer built:   2024-07-18\n", "2.4.62"},
      {"something else\nServer version: Apache/2.4.72\n", "2.4.72"},
      {"Server version: Apache/\n", ""},
      {"no banner here\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(apacheVersionOf(c.output), c.version);
  }
}

// The tab=php address is listed because it redirects an administrator; an ordinary user must get
// 403 there, so the permission check comes before any redirect.
TEST(ApachePage, OnlyAdministratorsWithTheirTokenChangeAnything) {
  ApacheBench b;
  for (const char* path : {"/app/apache", "/app/waf", "/app/apache?tab=php",
                           "/app/waf?crsfile=REQUEST-913-SCANNER-DETECTION.conf"}) {
    SCOPED_TRACE(path);
    Reply r = b.get(path, b.user);
    EXPECT_EQ(r.status, 403);
    EXPECT_TRUE(has(r.body, "forbidden"));
  }
  EXPECT_EQ(b.post("/app/apache", "action=headers&enabled=on", false, b.user).status, 403);
  // Sent with the administrator's cookie but without the form token, which shows that the session
  // alone is not enough to change settings.
  Reply r = b.panel.Do("POST", "/app/apache",
                       {"-H", "Cookie: " + b.admin, "--data", "action=headers&enabled=on"});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(b.jobCount(), 0u);
  // The settings are stored before a job starts, so counting jobs alone would miss a refused form
  // that was saved anyway.
  EXPECT_FALSE(b.stored().Headers.On);
}

// With the host's toolkit in a sandbox: every drop-in the pages write passes Apache's own
// configuration test, a directive Apache refuses is reverted, and switching a family off
// removes its file.
TEST(ApachePage, WhatTheFormsWriteApacheAccepts) {
  apachetest::InApacheSandbox([] {
    ApacheBench b;
    ApachePageDeps d = b.apacheDeps();
    // Only the toolkit is the real one; the other dependencies stay those of the bench.
    d.tk = realApacheToolkit();
    b.useApache(std::move(d));
    struct Case {
      std::string form, file;
    } cases[] = {
        {"action=headers&enabled=on&hsts=on&hsts_max_age=63072000&hsts_sub=on&nosniff=on"
         "&frame_options=DENY&referrer_policy=no-referrer&permissions=on&hide_powered=on",
         "00-panel-headers.conf"},
        {"action=compression&enabled=on&gzip=on&level=6&preset=extended",
         "00-panel-compression.conf"},
        {"action=cache&enabled=on&images=1+month&cssjs=1+week&fonts=1+year&html=off",
         "00-panel-cache.conf"},
        {"action=timeouts&enabled=on&preset=custom&header_to=10-20&body_to=15",
         "00-panel-timeouts.conf"},
        {"action=status&enabled=on&allowed=127.0.0.1+%3A%3A1&extended=on&status_user=status&"
         "status_pass=s3cret",
         "00-panel-status.conf"},
        {"action=evasive&enabled=on&page_count=&whitelist=10.0.0.1", "00-panel-evasive.conf"},
        {"action=mpm-tune&enabled=on&max_request_workers=150&server_limit=16", "00-panel-mpm.conf"},
        {"action=apacheextra&extra=ServerSignature+Off%0D%0A%0D%0A", "00-panel-custom.conf"},
    };
    const std::string dir = "/etc/apache2/conf-enabled/";
    for (const Case& c : cases) {
      SCOPED_TRACE(c.form);
      std::string id = ApacheBench::jobIn(b.post("/app/apache", c.form));
      ASSERT_FALSE(id.empty());
      auto done = b.wait(id);
      EXPECT_TRUE(done) << b.log(id);
      EXPECT_TRUE(fileExists(dir + c.file)) << b.log(id);
      // The files of earlier rows stay enabled, so each pass tests the new drop-in together with
      // all those written before it.
      EXPECT_TRUE(apachetest::configAccepted());
    }
    // The form sent two CRLF line ends after the directive; the file must hold plain newlines and
    // no blank line at the end. The text is also kept for comparison after the refused directive
    // below.
    std::string extra = system::testing::ReadText(dir + "00-panel-custom.conf");
    EXPECT_EQ(extra,
              "# Generated by Panel — additional Apache directives. Edit in the panel.\n"
              "ServerSignature Off\n");

    // A directive Apache does not know is stored, but the file keeps what Apache accepted.
    std::string id =
        ApacheBench::jobIn(b.post("/app/apache", "action=apacheextra&extra=NoSuchThing+1"));
    auto done = b.wait(id);
    ASSERT_FALSE(done);
    EXPECT_TRUE(has(done.error().message(), "apache config test failed")) << b.log(id);
    EXPECT_EQ(system::testing::ReadText(dir + "00-panel-custom.conf"), extra);
    EXPECT_EQ(b.panel.srv->cfg.Get()->Web.ApacheExtra, "NoSuchThing 1");
    // The next job tests the whole configuration too, so a refused file left in place would make
    // switching the headers off fail as well.
    EXPECT_TRUE(apachetest::configAccepted());

    id = ApacheBench::jobIn(b.post("/app/apache", "action=headers"));
    EXPECT_TRUE(b.wait(id)) << b.log(id);
    EXPECT_FALSE(fileExists(dir + "00-panel-headers.conf"));
    EXPECT_TRUE(b.stored().Headers.HSTS);  // kept for the next time it is switched on
  });
}

}  // namespace
}  // namespace panel::server
