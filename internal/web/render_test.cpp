/*
 * Tests the template functions, the asset version, the renderer and the choice of development
 * sources. Some tests render the embedded templates against a temporary static directory, which
 * makes the asset version predictable; others write small templates of their own to isolate one
 * behaviour. Catalogs are loaded through i18n::Load, which changes state the whole process shares,
 * so the tests that load a pack finish by loading a directory that does not exist, which leaves
 * English alone. Responses are captured in a Recorder and compared as text.
 */
#include "internal/web/render.h"

#include <gtest/gtest.h>

#include "embedded/web_templates.h"
#include "internal/base/crypto.h"
#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/httpd/test_server.h"
#include "internal/i18n/i18n.h"
#include "internal/testkit/regex.h"
#include "internal/web/templates_testing.h"
#include "internal/web/views.h"

namespace panel::web {
namespace {

using testkit::Regex;

using httpd::httptest::Recorder;
using tmpl::Value;
using webtest::contains;
using webtest::dataOf;
using webtest::render;

// Each row is a small template and the exact text it must print, so a function is tested through
// the template engine, with its arguments parsed and its result escaped as on a page.
TEST(Funcs, BehaveAsPagesExpect) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // Limits are tested from both sides: 89, 90 and 100 of 100 for usageClass, and 200 and 201 for
  // seq. Brackets around a call make an empty result visible.
  const Case cases[] = {
      {"assetVer", "{{assetVer}}", "cafe0123"},
      {"hbytes", "{{hbytes 1536}}", "1.5 KiB"},
      {"verBuild", "{{verBuild \"0.7.0-5\"}}", "0.7.0-005"},
      {"dict skips pairs without a string key", "{{dict \"a\" 1 2 3 \"b\"}}", "map[a:1]"},
      {"dict: a later pair of a key wins", "{{dict \"b\" 1 \"a\" 2 \"b\" 3}}", "map[a:2 b:3]"},
      {"usedAllowed unlimited", "{{usedAllowed 500 0}}", "500 B / ∞"},
      {"usedAllowed", "{{usedAllowed 1024 2048}}", "1.0 KiB / 2.0 KiB"},
      {"usageClass near", "{{usageClass 90 100}}", "near"},
      {"usageClass below", "[{{usageClass 89 100}}]", "[]"},
      {"usageClass over", "{{usageClass 100 100}}", "over"},
      {"usageClass unlimited", "[{{usageClass 5000 0}}]", "[]"},
      {"has", "{{has (list \"a\" \"b\") \"b\"}} {{has (list \"a\") \"A\"}}", "true false"},
      {"weekdayNames", "{{index weekdayNames 0}} {{len weekdayNames}}", "Sunday 7"},
      {"default of zero", "{{default \"x\" 0}}", "x"},
      {"default of empty string", "{{default \"x\" \"\"}}", "x"},
      {"default keeps false", "{{default \"x\" false}}", "false"},
      {"default keeps a value", "{{default \"x\" \"y\"}}", "y"},
      {"seq 200", "{{len (seq 200)}}", "200"},
      {"seq 201", "{{len (seq 201)}}", "0"},
      {"seq -1", "{{len (seq -1)}}", "0"},
      {"add", "{{add 2 -3}}", "-1"},
      {"list", "{{len (list 1 \"a\" true)}}", "3"},
      {"t", "{{t \"nav.dashboard\"}}", "Dashboard"},
      {"t with values", "{{t \"common.page\" \"page\" 2 \"pages\" 5}}", "Page 2 of 5"},
      {"t of a missing key", "{{t \"no.such\"}}", "no.such"},
      {"tn", "{{tn \"demo.sites\" 1}}/{{tn \"demo.sites\" 3}}", "1 site/3 sites"},
      {"jkDesc known", "{{jkDesc \"git\"}}", "git version-control client"},
      {"jkDesc unknown", "[{{jkDesc \"nope\"}}]", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.text), c.want);
  }
}

TEST(Funcs, ScriptDataCannotCloseTheScript) {
  // U+2028 is a line separator that older JavaScript does not accept raw inside a string literal,
  // so it has to be escaped too.
  Value data = dataOf({{"V", "</script><b>&\u2028"}});
  std::string out = render("<script>var v = {{toJSON .V}};</script>", data);
  EXPECT_EQ(out,
            "<script>var v = \"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\\u2028\";</script>");

  // A function has no JSON form, so this reaches the branch of toJSON that writes null.
  std::string fn = render(
      "<script>{{toJSON .F}}</script>",
      dataOf({{"F", Value(tmpl::Func([](auto) -> base::Result<Value> { return Value(); }))}}));
  EXPECT_EQ(fn, "<script>null</script>") << "a value that cannot be encoded";

  std::string i18n = render("<script>window.I18N = {{i18nJS}};</script>");
  EXPECT_TRUE(contains(i18n, "\"mail.js.copied\":\"Copied\"")) << i18n;
  // The catalog sent to scripts is a selection: mail.js.copied is in it, while a text used by
  // templates alone stays out.
  EXPECT_FALSE(contains(i18n, "nav.dashboard"));
}

// A page renders with its language's catalog as it is now: the sets are built anew when the
// catalogs are loaded again, and a language that is gone renders in English.
TEST(Renderer, TranslatesWithTheCatalogOfTheMomentInItsLanguage) {
  base::TempDir dir("render-i18n");
  base::TempDir templates("render-i18n-templates");
  // Takes four ways through t: a plain key, a key with one odd argument, a filled-in pair, and a
  // key no catalog has. Without a define block the template goes by its file name, t.html.
  templates.write("t.html", R"({{t "nav.dashboard"}}|{{t "nav.sites" "odd"}}|)"
                            R"({{t "common.page" "page" 2 "pages" 5}}|{{t "no.such"}})");
  // An ASSERT in here leaves only the lambda, so after a failed load the test goes on and fails at
  // the next comparison.
  auto load = [&](const char* pack) {
    ASSERT_TRUE(base::WriteFileAtomic(dir.path() + "/xx.json", pack, 0644));
    ASSERT_TRUE(i18n::Load(dir.path()));
  };
  load(R"({"nav.dashboard": "Panneau", "common.page": "P {page}/{pages}"})");
  auto fs = std::make_shared<embed::DirFS>(templates.path());
  // Development mode is off, so it is the changed catalog generation alone that makes the later
  // renders rebuild.
  auto renderer = NewRenderer({fs, fs, false});
  ASSERT_TRUE(renderer) << renderer.error().message();
  // Returns the error as text, so a failed render shows its reason in the comparison.
  auto run = [&] {
    auto out = (*renderer)->ExecuteText("xx", "t.html", Value());
    return out ? *out : "error: " + out.error().message();
  };
  // The pack has no nav.sites, so that text falls back to English within an otherwise translated
  // page.
  EXPECT_EQ(run(), "Panneau|Sites|P 2/5|no.such");
  load(R"({"nav.dashboard": "Neu <b>", "nav.sites": "Seiten"})");
  // Translations are escaped like other text, so <b> does not become markup. The pack no longer
  // has common.page, and the English text must show, not the one from the previous pack.
  EXPECT_EQ(run(), "Neu &lt;b&gt;|Seiten|Page 2 of 5|no.such");
  (void)i18n::Load(dir.path() + "/gone");  // English alone again
  // With the pack gone "xx" has no set of its own, and setFor answers with the English one.
  EXPECT_EQ(run(), "Dashboard|Sites|Page 2 of 5|no.such");
}

// Builds the expected checksum by chaining CRC32 by hand, so a change in the order of the files or
// in how they are joined fails here.
TEST(AssetVer, IsTheChecksumOfTheFourFilesInOrder) {
  base::TempDir dir("web-test");
  dir.write("app.css", "body{}");
  dir.write("app.js", "x()");
  dir.write("alpine.min.js", "alpine");
  dir.write("other.js", "ignored");
  embed::DirFS fs(dir.path());
  // Reads from the inside out: app.css first, then app.js, then alpine.min.js. The text of
  // other.js is left out because the version does not cover it.
  uint32_t want = base::CRC32("alpine", base::CRC32("x()", base::CRC32("body{}")));
  EXPECT_EQ(AssetVer(fs), fmt::format("{:08x}", want)) << "the missing htmx file is skipped";

  base::TempDir empty("web-test");
  // With no file to read, the checksum keeps its starting value of zero, still printed as eight
  // digits.
  EXPECT_EQ(AssetVer(embed::DirFS(empty.path())), "00000000");
}

// A frame as the server builds it for an administrator on the mailboxes page.
Page adminPage() {
  Page p;
  p.Title = "Mailboxes";
  p.Active = "mailboxes";
  p.IsAdmin = true;
  p.User = p.ActingAs = "root";
  p.Nav = BuildNav(nullptr, true, true, "mailboxes", {}, {{"mysql", true}});
  SetBlockSubtitle(p.Nav, "root");
  // Appears in two forms below: unchanged in the boot data and with a padded build number,
  // 0.7.0-005, in the sidebar.
  p.Version = "0.7.0-5";
  // An empty language must give the English set and lang="en" on the html element.
  p.Lang = "";
  // Holds a quote and a closing script tag, which would break out of the boot JSON if it were
  // written unescaped.
  p.CSRF = "tok\"en</script>";
  // The angle brackets must arrive in the notice as &lt; and &gt;.
  p.Flash = "Saved <now>";
  p.JobModal = true;
  return p;
}

// Takes the real templates but static files from the test's directory, so the asset version
// follows from what the test writes there.
Sources testSources(const base::TempDir& statics) {
  return {EmbeddedSources().templates, std::make_shared<embed::DirFS>(statics.path()), false};
}

// Renders a whole administrator's page through the embedded templates and looks for the pieces
// that depend on the page's fields: boot data, navigation, notices and the job window.
TEST(Renderer, DrawsTheFrame) {
  base::TempDir statics("web-test");
  statics.write("app.css", "body{}");
  auto renderer = NewRenderer(testSources(statics));
  ASSERT_TRUE(renderer) << renderer.error().message();
  std::string ver = (*renderer)->AssetVersion();
  // app.css is the only one of the four versioned files present, so its checksum is the whole
  // version.
  EXPECT_EQ(ver, fmt::format("{:08x}", base::CRC32("body{}")));

  Page page = adminPage();
  page.Body = ToValue(SectionView{"", "✉", true, false});
  Recorder w;
  auto done = (*renderer)->Render(w, "section", page);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(w.Sent.Get("Content-Type"), "text/html; charset=utf-8");
  // Render sets no status itself; the 200 comes from the first write.
  EXPECT_EQ(w.Code, 200);
  const std::string& html = w.Body;

  const char* want[] = {
      "<html lang=\"en\">",
      "<title>Mailboxes · Brelvane</title>",
      "<script type=\"application/json\" id=\"panel-boot\">{\"i18n\": {",
      "\"csrf\": \"tok\\\"en\\u003c/script\\u003e\"",
      "\"isAdmin\":  true ,",
      "\"version\": \"0.7.0-5\"",
      "<script src=\"/static/boot.js?v=",
      "\"mail.js.copied\":\"Copied\"",
      "href=\"/static/app.css?v=",
      "<script defer src=\"/static/alpine.min.js?v=",
      "<div class=\"layout\">",
      "<div id=\"content\" class=\"content\">",
      "<h1>Mailboxes</h1>",
      "<p>This part of the panel is not available on this server yet.</p>",
      "Per-user section — operates within the current user context; administrators act for the "
      "account they choose.",
      "<a href=\"/app/dashboard\">",
      "<a class=\"nav-link active\" href=\"/app/mailboxes\" aria-current=\"page\">",
      "data-nav-block=\"account\" x-data=\"navBlock(&#34;account&#34;, true, false)\"",
      "x-data=\"navBlock(&#34;administration&#34;, false, true)\"",
      "<span class=\"nav-sub\">root</span>",
      "title=\"20 pages\"",  // no PostgreSQL: the two pages of it are hidden
      "Brelvane Panel &amp; Webmail <span class=\"sidebar-ver\">v0.7.0-005</span>",
      "src=\"/static/brelvane-dark.svg?v=",
      "aria-label=\"Server status\"",
      "id=\"sb-disk-pop\"",
      "<span class=\"role-tag admin\">admin</span>",
      "<div class=\"notice ok\" role=\"status\">Saved &lt;now&gt;</div>",
      "id=\"page-notice\" hx-swap-oob=\"true\"",
      "\"jobModal\":  true }</script>",
      "<div class=\"jobmodal\" id=\"jobmodal\" hidden>",
      "<h2 class=\"jobmodal-title\" id=\"jm-title\">Working…</h2>",
      "</body>\n</html>",
  };
  // Checks with EXPECT and names the fragment, so one run lists all that are absent.
  for (const char* s : want) EXPECT_TRUE(contains(html, s)) << s;
  EXPECT_FALSE(contains(html, "Administrator-only section."));
  EXPECT_FALSE(contains(html, "Section scaffold")) << "a developer's word on a user's page";
  EXPECT_FALSE(contains(html, "nav-link active\" href=\"/app/dashboard"));
  EXPECT_FALSE(contains(html, "/branding/logo"));
  EXPECT_FALSE(contains(html, "sb-mem-bar")) << "meters are for account users";
  // The security policy runs no inline script or event attribute.
  EXPECT_FALSE(contains(html, "<script>"));
  // Looks for a space, "on", lower-case letters and an equals sign, the shape of attributes such
  // as onclick=. It scans the whole page, so ordinary text of that shape would fail the test too.
  EXPECT_FALSE(Regex(R"( on[a-z]+=)").Finds(html));
}

// The counterpart for an account user: resource meters and the uploaded logo appear, and what
// belongs to administrators must be absent.
TEST(Renderer, AccountUserFrameWithLogo) {
  // Left empty on purpose: the frame has to render without any static file to read.
  base::TempDir statics("web-test");
  auto renderer = NewRenderer(testSources(statics));
  ASSERT_TRUE(renderer);
  Page page;
  page.Title = "Cron Jobs";
  page.User = "alice";
  page.Lang = "pl";  // no Polish set: English
  page.HasLogo = true;
  page.Nav = BuildNav(nullptr, false, false, "cron", {}, {});
  page.Body = ToValue(SectionView{"", "◷", true, false});
  page.Err = "Broken";
  Recorder w;
  ASSERT_TRUE((*renderer)->Render(w, "section", page));
  // The lang attribute repeats the page's own code, pl, even though the texts come from the
  // English set.
  const char* want[] = {
      "<html lang=\"pl\">",
      "Per-user section — operates within the current user context.</p>",
      "<img class=\"brand-logo\" src=\"/branding/logo\" alt=\"\">",
      "aria-label=\"Your resource usage\"",
      "id=\"sb-mem-bar\"",
      "<span class=\"role-tag user\">user</span>",
      "<div class=\"notice err\" role=\"alert\">Broken</div>",
      "\"csrf\": \"\"",
      "<h2 class=\"jobmodal-title\" id=\"jm-title\">Working…</h2>",
  };
  for (const char* s : want) EXPECT_TRUE(contains(w.Body, s)) << s;
  // Searches the whole page for the word, so a leftover navigation block or a hint in the text
  // would both be caught.
  EXPECT_FALSE(contains(w.Body, "administration"));
  EXPECT_FALSE(contains(w.Body, "brelvane.svg"));
  // The panel's updates are the administrators' page: the foot names the version only.
  EXPECT_TRUE(contains(w.Body, "<span class=\"sidebar-foot\">"));
  EXPECT_FALSE(contains(w.Body, "/app/updates"));
}

// An unknown name must fail before any output, so the caller is not left with half a page already
// sent.
TEST(Renderer, UnknownTemplateFailsBeforeWriting) {
  base::TempDir statics("web-test");
  auto renderer = NewRenderer(testSources(statics));
  ASSERT_TRUE(renderer);
  Recorder w;
  // The content type is already set by the time Execute fails; it is the body that must stay
  // empty.
  EXPECT_FALSE((*renderer)->Render(w, "no-such-page", Page{}));
  EXPECT_EQ(w.Body, "");
}

// The overload that takes a plain Value has no page to read a language from, so it renders with
// the English set.
TEST(Renderer, FragmentsWithTheirOwnDataRenderInEnglish) {
  base::TempDir templates("web-test"), statics("web-test");
  // The define block names the template "frag", and that name is what Render is given, not
  // frag.html.
  templates.write("frag.html", "{{define \"frag\"}}{{t \"nav.dashboard\"}} {{.X}}{{end}}");
  auto renderer = NewRenderer({std::make_shared<embed::DirFS>(templates.path()),
                               std::make_shared<embed::DirFS>(statics.path()), false});
  ASSERT_TRUE(renderer) << renderer.error().message();
  Recorder w;
  ASSERT_TRUE((*renderer)->Render(w, "frag", dataOf({{"X", "<i>"}})));
  // The text from the catalog and the value from the data meet in one line; the value is escaped.
  EXPECT_EQ(w.Body, "Dashboard &lt;i&gt;");
}

// The same broken template is met in two ways: a running renderer refuses it and goes on, while a
// new one has no older sets to keep and is not created.
TEST(Renderer, BrokenTemplatesFailTheBuildAndReloadKeepsTheOldSets) {
  base::TempDir templates("web-test"), statics("web-test");
  templates.write("a.html", "{{define \"a\"}}one{{end}}");
  Sources src{std::make_shared<embed::DirFS>(templates.path()),
              std::make_shared<embed::DirFS>(statics.path()), false};
  auto renderer = NewRenderer(src);
  ASSERT_TRUE(renderer);

  // An if without a condition does not parse, so the failure comes at build time and not at a
  // render.
  templates.write("a.html", "{{define \"a\"}}{{if}}{{end}}");
  EXPECT_FALSE((*renderer)->Reload());
  EXPECT_FALSE(NewRenderer(src));
  Recorder w;
  ASSERT_TRUE((*renderer)->Render(w, "a", Value()));
  // The text from before the failed reload shows that current was not touched.
  EXPECT_EQ(w.Body, "one");
}

// Calls no Reload: each change of catalog has to be noticed by the next render itself.
TEST(Renderer, ShowsReloadedCatalogsAtTheNextRender) {
  base::TempDir templates("web-test"), statics("web-test"), lang("web-test");
  // Puts translations into an attribute, element text, a script and a paragraph with a filled-in
  // number, since a set works out its fixed texts once and each of these places could keep an old
  // one.
  templates.write("a.html",
                  "{{define \"a\"}}<a title=\"{{t \"nav.dashboard\"}}\">{{tn \"demo.sites\" 2}}"
                  "</a><script>var i = {{i18nJS}};</script>"
                  "<p>{{t \"common.page\" \"page\" .Body \"pages\" 5}}</p>{{end}}");
  auto renderer = NewRenderer({std::make_shared<embed::DirFS>(templates.path()),
                               std::make_shared<embed::DirFS>(statics.path()), false});
  ASSERT_TRUE(renderer);
  // Hides webtest::render inside this test and renders through the one long-lived renderer, which
  // is what carries the sets from one catalog to the next.
  auto render = [&](const char* code) {
    Page page;
    page.Lang = code;
    page.Body = 2;  // a text filled in at each render, from the catalog of the moment
    Recorder w;
    (void)(*renderer)->Render(w, "a", page);
    return w.Body;
  };
  // No pack is loaded yet, so "xx" must give the English page. The script part is compared with
  // the catalog's own JSON.
  EXPECT_EQ(render("xx"), "<a title=\"Dashboard\">2 sites</a><script>var i = " +
                              *i18n::For("en")->ClientJSON() + ";</script><p>Page 2 of 5</p>");

  // The quote in the title must become &#34; inside the attribute, and a count of 2 takes the
  // "other" form with {n} filled in.
  lang.write("xx.json", R"({"nav.dashboard": "Pa\"nneau", "demo.sites": {"other": "{n} x"},
                           "mail.js.copied": "Kopiert", "common.page": "S {page}/{pages}"})");
  ASSERT_TRUE(i18n::Load(lang.path()));
  std::string xx = render("xx");
  EXPECT_TRUE(contains(xx, "<a title=\"Pa&#34;nneau\">2 x</a>")) << xx;
  EXPECT_TRUE(contains(xx, "<p>S 2/5</p>")) << xx;
  EXPECT_TRUE(contains(xx, "\"mail.js.copied\":\"Kopiert\"")) << xx;

  // The smaller pack replaces the first one entirely. The three texts it lacks must return to
  // English, in the markup and in the script data alike.
  lang.write("xx.json", R"({"nav.dashboard": "Neu"})");
  ASSERT_TRUE(i18n::Load(lang.path()));
  xx = render("xx");
  EXPECT_TRUE(contains(xx, "<a title=\"Neu\">2 sites</a>")) << xx;
  EXPECT_TRUE(contains(xx, "<p>Page 2 of 5</p>")) << xx;
  EXPECT_TRUE(contains(xx, "\"mail.js.copied\":\"Copied\"")) << xx;

  // Tests the loss of the language and also leaves the shared catalogs with English alone for the
  // tests that follow.
  ASSERT_TRUE(i18n::Load(lang.path() + "/gone"));  // English alone again
  EXPECT_TRUE(contains(render("xx"), "<a title=\"Dashboard\">")) << render("xx");
}

// With the development flag set, changes to templates and static files must show at the next
// render without a call to Reload.
TEST(Renderer, DevelopmentModeRebuildsAtEveryRender) {
  base::TempDir templates("web-test"), statics("web-test");
  templates.write("a.html", "{{define \"a\"}}one {{assetVer}}{{end}}");
  auto renderer = NewRenderer({std::make_shared<embed::DirFS>(templates.path()),
                               std::make_shared<embed::DirFS>(statics.path()), true});
  ASSERT_TRUE(renderer);
  auto renderA = [&] {
    Recorder w;
    (void)(*renderer)->Render(w, "a", Value());
    return w.Body;
  };
  // The static directory is still empty, hence a version of zeros.
  EXPECT_EQ(renderA(), "one 00000000");
  templates.write("a.html", "{{define \"a\"}}two {{assetVer}}{{end}}");
  // Changes the asset version together with the template, which shows that the rebuild reads the
  // static files again too.
  statics.write("app.js", "x");
  EXPECT_EQ(renderA(), "two " + fmt::format("{:08x}", base::CRC32("x")));
  // The action is never closed, so parsing fails. setFor drops that error and renders from the
  // sets it still has.
  templates.write("a.html", "{{define \"a\"}}{{end");
  EXPECT_EQ(renderA(), "two " + fmt::format("{:08x}", base::CRC32("x")))
      << "a broken template on disk keeps the last good sets";
}

// Covers the three readings of the setting: off, a switch that searches upward from the working
// directory, and a path given outright. Environment and directory are passed as arguments, so the
// process's own are not touched.
TEST(DevDir, DecidesFromTheEnvironment) {
  base::TempDir src("web-test");
  src.write("internal/web/templates/partials.html", "");
  src.write("internal/web/static/app.css", "");
  // Creates templates/x, a directory below the web tree from which the upward search can start.
  src.write("internal/web/templates/x/y", "");
  // Has the templates but no static/app.css, so it must not count as a frontend.
  base::TempDir half("web-test");
  half.write("internal/web/templates/partials.html", "");
  // Each successful case gives the internal/web directory, even when the setting names the root of
  // the source tree.
  std::string web = src.path() + "/internal/web";
  struct Case {
    const char* name;
    std::string env;
    std::string cwd;
    std::string want;
  };
  // The words are matched in lower case only: "TRUE" is taken as a path, and since no frontend
  // lies there the answer is empty.
  const Case cases[] = {
      {"unset", "", src.path(), ""},
      {"zero", "0", src.path(), ""},
      {"false", "false", src.path(), ""},
      {"switch finds the tree above the working directory", "1", web + "/templates/x", web},
      {"true", "true", src.path(), web},
      {"yes", "yes", src.path(), web},
      {"switch without a tree", "1", half.path(), ""},
      {"switch without a working directory", "1", "", ""},
      {"path to the source tree", src.path(), "/", web},
      {"path to the web directory", web, "/", web},
      {"path without a frontend", half.path(), "/", ""},
      {"upper case is a path", "TRUE", src.path(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveDevDir(c.env, c.cwd), c.want);
  }
}

// In development the panel's own files come from the source tree, and files that tree does not
// hold are looked for in what the build supplies.
TEST(DevSources, ReadTheSourceTreeWithVendorFilesBelow) {
  Sources dev = DevSources(PANEL_WEB_SOURCE_DIR);
  EXPECT_TRUE(dev.dev);
  auto own = dev.statics->ReadFile("brelvane.svg");
  ASSERT_TRUE(own);
  auto vendor = dev.statics->Stat("htmx.min.js");
  auto embedded = EmbeddedSources().statics->Stat("htmx.min.js");
  // Compares presence and does not demand the file, so the test also passes in a build without
  // vendor files, as long as both sources agree.
  EXPECT_EQ(vendor.has_value(), embedded.has_value()) << "vendor files come from the build";
  EXPECT_TRUE(dev.templates->ReadFile("partials.html"));
}

}  // namespace
}  // namespace panel::web
