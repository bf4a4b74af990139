// Lists of the page templates that hold nothing: each says so in the shared empty state, with
// the action that adds the first entry where the page has one, instead of a bare table head.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/web/templates_testing.h"

namespace panel::web {
namespace {

using tmpl::List;
using tmpl::Map;
using webtest::contains;
using webtest::render;

// Each case draws one template with no entries and looks for fixed pieces of markup, so rewording
// an empty state in a template means changing the text here too.
TEST(EmptyStates, AnEmptyListSaysWhatToDoFirst) {
  const Map onePage = {{"Total", 0}, {"Page", 1}, {"Pages", 1}};
  struct Case {
    const char* name;
    const char* file;
    // The template source to run. The network cases wrap their data with dict, because those
    // templates look for it under the key b.
    const char* call;
    // Only what the template needs to draw is given. The VLAN case passes an empty map and the
    // routes case leaves out rules and tables, so an absent list has to read as an empty one.
    tmpl::Value data;
    std::vector<std::string> want;
    // Text that must not appear: a table head without rows, or, when the search Q is set, the
    // large empty state, since a search without hits does not mean that there are no users.
    std::vector<std::string> absent;
  } cases[] = {
      {"MySQL users",
       "databases.html",
       R"({{template "databases/tab_users" .}})",
       Map{{"Body", Map{{"ActiveTab", "users"},
                        {"Users", List{}},
                        {"Form", Map{}},
                        {"UserPage", onePage}}}},
       {R"(<p class="empty-text">No database users yet — add one)", R"(href="#db-user-form")",
        R"(id="db-user-form")"},
       {}},
      {"MySQL users matching no search",
       "databases.html",
       R"({{template "databases/tab_users" .}})",
       Map{{"Body", Map{{"ActiveTab", "users"},
                        {"Users", List{}},
                        {"Form", Map{}},
                        {"UserPage", onePage},
                        {"Q", "zz"}}}},
       {R"(<p class="muted">No database users yet.</p>)"},
       {R"(class="empty")"}},
      {"MySQL snapshots",
       "dbserver.html",
       R"({{template "dbserver/snapshots" .}})",
       Map{{"Body", Map{{"Snapshots", List{}}}}},
       {R"(<p class="empty-text">No snapshots yet — take one above)"},
       {"<table"}},
      {"static routes",
       "network.html",
       R"({{template "net/routing" (dict "b" .)}})",
       Map{{"Routes", List{}}},
       {R"(<p class="empty-text">No static routes.</p>)",
        R"(<p class="empty-text">No policy rules.</p>)",
        R"(<p class="empty-text">No named routing tables.</p>)"},
       {"<table"}},
      {"VLANs",
       "network.html",
       R"({{template "net/vlan" (dict "b" .)}})",
       Map{},
       {R"(<p class="empty-text">No VLAN interfaces.</p>)"},
       {"<table"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Just the file that defines the called template is named for the render.
    std::string html = render(c.call, c.data, {c.file});
    // The whole page is printed on a failure, because the piece looked for says little without the
    // markup around it.
    for (const std::string& s : c.want) EXPECT_TRUE(contains(html, s)) << s << "\n" << html;
    for (const std::string& s : c.absent) EXPECT_FALSE(contains(html, s)) << s << "\n" << html;
  }
}

}  // namespace
}  // namespace panel::web
