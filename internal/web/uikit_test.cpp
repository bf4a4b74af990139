/*
 * Sends the same request to a mux set up with and without a development directory, then renders
 * the sample page through the templates of the source tree. The second test looks for markup
 * fragments, so it ties the sample data, the view conversions and the templates together.
 */
#include "internal/web/uikit.h"

#include <gtest/gtest.h>

#include "internal/httpd/test_server.h"
#include "internal/web/templates_testing.h"

namespace panel::web {
namespace {

using httpd::httptest::NewRequest;
using httpd::httptest::Recorder;
using webtest::contains;

TEST(UIKit, IsRegisteredOnlyInDevelopmentMode) {
  auto handler = [](httpd::ResponseWriter& w, httpd::Request&) { (void)w.Write("kit"); };
  // Each pass builds a new mux, so a route registered in one mode cannot leak into the other.
  for (bool dev : {false, true}) {
    SCOPED_TRACE(dev ? "development" : "production");
    httpd::ServeMux mux;
    RegisterUIKit(mux, dev ? "/src/internal/web" : "", handler);
    Recorder w;
    auto r = NewRequest("GET", "/app/ui-kit");
    mux.ServeHTTP(w, *r);
    EXPECT_EQ(w.Code, dev ? 200 : 404);
  }
}

TEST(UIKit, DrawsEveryComponentInTheFrame) {
  auto renderer = NewRenderer(DevSources(PANEL_WEB_SOURCE_DIR));
  ASSERT_TRUE(renderer) << renderer.error().message();
  Page frame;
  frame.Title = "UI kit";
  frame.Active = "ui-kit";
  frame.User = "alice";
  frame.Nav = BuildNav(nullptr, false, false, "ui-kit", {}, {});
  Recorder w;
  ServeUIKit(**renderer, w, frame);
  const std::string& html = w.Body;
  // The closing tag is checked first because a render error cuts the page short. On failure the
  // last 400 bytes show where it stopped; a shorter page is printed from 0, as the unsigned
  // subtraction would wrap.
  ASSERT_TRUE(contains(html, "</html>")) << html.substr(html.size() > 400 ? html.size() - 400 : 0);
  // Several fragments repeat values of UIKitSample, such as the selected "on" option and the count
  // 12, so a change there needs one here. The link has "&amp;" although LogHref returns a plain
  // "&".
  const char* want[] = {
      "<h1>UI kit</h1>",
      "Served only when PANEL_DEV is set.",
      "<option value=\"on\" selected>Enabled</option>",
      "<span class=\"status-version mono\">1.26.2</span>",
      "<a href=\"/app/observability?tab=logs&amp;src=nginx\">Logs</a>",
      "<th class=\"sortable ta-right cw-90\">",
      "aria-sort=\"ascending\"",
      "page=1\">Previous</a>",
      "<li><strong>12</strong> mailboxes</li>",
      "<input type=\"hidden\" name=\"action\" value=\"noop\">",
      "action=\"/app/ui-kit\"",
  };
  for (const char* s : want) EXPECT_TRUE(contains(html, s)) << s;
}

}  // namespace
}  // namespace panel::web
