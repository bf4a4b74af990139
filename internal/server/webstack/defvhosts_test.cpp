// The default site and the system pages through the started panel: the redirect of the old
// address, the settings form, saving and resetting the pages, and the preview.

#include <gtest/gtest.h>

#include <string>

#include "internal/config/config.h"
#include "internal/dns/config.h"
#include "internal/server/server_test_fixture.h"
#include "internal/server/webstack/stack.h"
#include "internal/server/webstack/stack_testing.h"
#include "internal/state/state.h"
#include "internal/webrender/defaults.h"
#include "internal/webstack/detect.h"

namespace panel::server {
namespace {

using stacktest::Bench;
using stacktest::Reply;

// Each case gives the query of the old address and the Location it must lead to. A missing tab and
// "default" both become "stub", while "a%26b%3Dc" must come out still encoded: decoded, its "&"
// and "=" would add a parameter b to the new address.
TEST(DefVhosts, SystemPagesSendIntoTheDefaultSitePage) {
  Bench b;
  struct Case {
    const char* query;
    const char* location;
  } cases[] = {
      {"", "/app/defvhosts?tab=stub"},
      {"?tab=default", "/app/defvhosts?tab=stub"},
      {"?tab=errors", "/app/defvhosts?tab=errors"},
      {"?tab=a%26b%3Dc", "/app/defvhosts?tab=a%26b%3Dc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = b.get(std::string("/app/syspages") + c.query);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header.Get("Location"), c.location);
    EXPECT_EQ(r.header.Get("Set-Cookie"), "");
  }
  // Decoded, this tab holds a carriage return and a line feed. Put raw into Location, they would
  // end that header and turn the rest into a Set-Cookie of its own, so the answer must be 400
  // without that header.
  Reply split = b.get("/app/syspages?tab=x%0D%0ASet-Cookie:+a=b");
  EXPECT_EQ(split.status, 400);
  EXPECT_EQ(split.header.Get("Set-Cookie"), "");
  // The tab names are also checked without a request. " notfound " is trimmed, and an unknown or
  // empty name gives "targets", unlike the redirect above, where a missing tab gives "stub".
  for (auto [tab, want] : {std::pair{"default", "stub"},
                           {"errors", "errors"},
                           {" notfound ", "notfound"},
                           {"bogus", "targets"},
                           {"", "targets"}}) {
    SCOPED_TRACE(tab);
    EXPECT_EQ(defSiteTab(tab), want);
  }
}

TEST(DefVhosts, AnUnknownModeKeepsTheStoredOneButTheSwitchesAreStored) {
  Bench b;
  // A known mode is stored first, so that the checks below can show it outlived the post of
  // "weird".
  ASSERT_TRUE(b.panel.srv->cfg.Update([](config::Config& c) { c.Web.DefaultMode = "panel"; }));
  std::string id = Bench::jobOf(
      b.post("/app/stack", "action=defaultmode&mode=weird&vhost_ip=on&force_https=on", true));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(b.title(id), "Apply default vhosts");
  EXPECT_TRUE(b.wait(id));
  // The settings are loaded again from disk, which shows that the post reached the file and not
  // just the store in memory.
  config::Config disk = *config::Load(b.panel.srv->cfg.Root());
  EXPECT_EQ(disk.Web.DefaultMode, "panel");
  EXPECT_TRUE(disk.Web.DefaultIP);
  // The post has no field for these two switches. Browsers leave unticked boxes out of a form, so
  // a missing field has to be stored as off.
  EXPECT_FALSE(disk.Web.DefaultHostname);
  EXPECT_FALSE(disk.Web.DefaultNS);
  EXPECT_TRUE(disk.Web.DefaultForceHTTPS);
  EXPECT_EQ(b.noted(), std::vector<std::string>{"applyWeb"});
}

// Posts with true as the last argument are answered with a status or the page text, the one
// without it with a redirect. Saving must change the stored override, the published file and the
// preview alike.
TEST(DefVhosts, ErrorPagesAreSavedResetAndPreviewed) {
  Bench b;
  Reply r = b.post("/app/stack", "action=saveerror&code=404&html=%3Cp%3Emine%3C%2Fp%3E", true);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(b.override("error-404"), "<p>mine</p>");
  EXPECT_EQ(b.publishedPage("error-404"), "<p>mine</p>");
  EXPECT_EQ(b.get("/app/webstack/preview/error?code=404").body, "<p>mine</p>");
  // Without a code the preview is the 404 page; any other path the index page.
  EXPECT_EQ(b.get("/app/webstack/preview/error").body, "<p>mine</p>");
  // Only 404 was saved, so the preview of 500 still has to be the built-in page.
  EXPECT_EQ(b.get("/app/webstack/preview/error?code=500").body, webstack::DefaultErrorPage(500));
  Reply idx = b.get("/app/webstack/preview/whatever");
  EXPECT_EQ(idx.body, webrender::BuiltinIndexPage());
  EXPECT_EQ(idx.header.Get("Content-Type"), "text/html; charset=utf-8");

  // Resetting a code such as 418 gives an empty body and must leave the saved 404 page alone.
  r = b.post("/app/stack", "action=reseterror&code=418", true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(b.override("error-404"), "<p>mine</p>");

  // A reset answers with the built-in text, drops the override and publishes the built-in page in
  // its place.
  r = b.post("/app/stack", "action=reseterror&code=404", true);
  EXPECT_EQ(r.body, webstack::DefaultErrorPage(404));
  EXPECT_EQ(b.override("error-404"), "<none>");
  EXPECT_EQ(b.publishedPage("error-404"), webstack::DefaultErrorPage(404));

  r = b.post("/app/stack", "action=saveerror&code=502&html=x");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header.Get("Location"), "/app/defvhosts?tab=errors&code=502&saved=1");
  // Error pages are published within the request, so none of these posts may have started a job.
  EXPECT_EQ(b.jobCount(), 0u);
}

TEST(DefVhosts, TheIndexPageAndTheRenderedPagesChangeAsTheySay) {
  Bench b;
  EXPECT_EQ(b.post("/app/stack", "action=savedefault&html=hello", true).status, 204);
  EXPECT_EQ(b.get("/app/webstack/preview/index").body, "hello");
  Reply r = b.post("/app/stack", "action=resetdefault");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header.Get("Location"), "/app/defvhosts?tab=stub&saved=1");
  // After the reset both the preview and the published file must be back at the built-in page,
  // again without a job.
  EXPECT_EQ(b.get("/app/webstack/preview/index").body, webrender::BuiltinIndexPage());
  EXPECT_EQ(b.publishedPage("index"), webrender::BuiltinIndexPage());
  EXPECT_EQ(b.jobCount(), 0u);

  // The not-found and suspended pages live in the web configuration: they need the apply.
  EXPECT_EQ(b.post("/app/stack", "action=savenotfound&html=gone", true).status, 204);
  EXPECT_EQ(b.override("notfound"), "gone");
  r = b.post("/app/stack", "action=resetnotfound", true);
  EXPECT_EQ(r.body, webrender::BuiltinNotFoundPage());
  EXPECT_EQ(b.override("notfound"), "<none>");
  r = b.post("/app/stack", "action=savesuspended&html=later");
  EXPECT_EQ(r.status, 303);
  std::string loc = r.header.Get("Location");
  ASSERT_TRUE(loc.starts_with("/app/defvhosts?tab=suspended&job=")) << loc;
  // The 4 is the length of "job=", so a Location ending in "&job=7" would give the id "7".
  std::string id = loc.substr(loc.find("job=") + 4);
  EXPECT_EQ(b.title(id), "Apply suspended page");
  EXPECT_TRUE(b.wait(id));
  EXPECT_EQ(b.override("suspended"), "later");

  // The editor tab must show the text just saved, not the built-in suspended page.
  Reply page = b.get("/app/defvhosts?tab=suspended");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("later"), std::string::npos);
}

// The page lists the name servers of the DNS settings, as the default site's page gets them.
TEST(DefVhosts, TheTargetsTabNamesTheSystemNameServers) {
  servertest::Panel panel;
  dns::Config c;
  c.Nameservers = {{.Hostname = "ns1.host.test", .IP = "192.0.2.53"},
                   {.Hostname = "ns2.host.test", .IP = "192.0.2.54"}};
  // The DNS settings are saved before the request, since the page is expected to read them from
  // the state store.
  ASSERT_TRUE(state::Save(*panel.srv->store, "dns", "config", c));
  servertest::Reply rep = panel.Do("GET", "/app/defvhosts?tab=targets",
                                   {"-H", "Cookie: " + panel.Cookie("root", "admin")});
  ASSERT_EQ(rep.status, 200);
  EXPECT_NE(rep.body.find("ns1.host.test, ns2.host.test"), std::string::npos);
}

}  // namespace
}  // namespace panel::server
