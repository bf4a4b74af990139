// HTML mode: every context a value can land in, with attacker strings, trusted values, and the
// templates the escaper must refuse.

#include <gtest/gtest.h>

#include <cctype>

#include "internal/tmpl/tmpl.h"
#include "internal/tmpl/tmpl_testing.h"

namespace panel::tmpl {
namespace {

// One data map serves the whole suite, built on the first call and handed out by const reference,
// so a changed entry shifts the expected strings of several tests at once. Null is present but
// holds nil, while the key Nope, which some templates read, is deliberately left absent, so nil
// and missing are told apart.
const Value& data() {
  // T opens with a quote and an angle bracket, so unescaped it would close a double-quoted
  // attribute and its tag. The two hex escapes in P are the UTF-8 bytes of one letter, which is
  // why the URL cases expect %c3%bc for it. U and Upper differ in case and in a leading space, and
  // the link cases refuse both.
  static const Value v(Map{
      {"T", Value("\"><script>alert(1)</script>")},
      {"U", Value("javascript:alert(1)")},
      {"Upper", Value(" JavaScript:alert(1)")},
      {"Q", Value("a b&c=d")},
      {"P", Value("/path with space/\xC3\xBC?x=1")},
      {"LS", Value("x\u2028y\u2029z")},
      {"S", Value("</script><script>alert(1)</script>")},
      {"N", Value(42)},
      {"C", Value("red")},
      {"Expr", Value("expression(alert(1))")},
      {"TH", Value::HTML("<b>ok</b>")},
      {"TJ", Value::JS("alert(1)")},
      {"TU", Value::URL("javascript:void(0)")},
      {"Attr", Value("onclick")},
      {"Title", Value("title")},
      {"Bind", Value("@click")},
      {"JSON", Value::JS(R"({"a":"</b>"})")},
      {"Null", Value()},
      {"Y", Value(true)},
      {"List", Value(List{Value("<a>"), Value(1)})},
  });
  return v;
}

using testing::Case;

// Compiles and runs one template text under the fixed name p.html, the name the expected error
// messages spell out. Tests that need functions declare a local lambda of the same name, which
// hides this one.
std::string render(std::string_view text) {
  return testing::Render(Mode::kHTML, "p.html", text, data());
}

TEST(HTMLEscape, TextAndAttributes) {
  // A row is a label, the template and the exact output. Q, "a b&c=d", shows how the place
  // decides: unquoted, the space, ampersand and equals sign are replaced, giving
  // a&#32;b&amp;c&#61;d, while as element text the ampersand alone changes. An empty unquoted
  // value becomes ZgotmplZ because HTML would otherwise take whatever follows the equals sign as
  // the value.
  const Case cases[] = {
      {"text", "<p>{{.T}}</p>", "<p>&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"quoted attribute", "<a title=\"{{.T}}\">",
       "<a title=\"&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">"},
      {"single-quoted attribute", "<a title='{{.T}}'>",
       "<a title='&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;'>"},
      {"unquoted attribute", "<a title={{.Q}}>", "<a title=a&#32;b&amp;c&#61;d>"},
      {"empty unquoted attribute", "<a title={{.Null}}>", "<a title=ZgotmplZ>"},
      {"title is RCDATA", "<title>{{.T}}</title>",
       "<title>&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</title>"},
      {"trusted HTML in text", "<div>{{.TH}}</div>", "<div><b>ok</b></div>"},
      {"trusted HTML in attribute loses its tags", "<a title=\"{{.TH}}\">", "<a title=\"ok\">"},
      {"trusted HTML in textarea", "<textarea>{{.TH}}</textarea>",
       "<textarea>&lt;b&gt;ok&lt;/b&gt;</textarea>"},
      {"nil and missing print nothing", "<p>{{.Null}}{{.Nope}}</p>", "<p></p>"},
      {"list", "<p>{{.List}}</p>", "<p>[&lt;a&gt; 1]</p>"},
      {"dynamic attribute name", "<input {{.Title}}=\"x\">", "<input title=\"x\">"},
      {"event handler name refused", "<input {{.Attr}}=\"x\">", "<input ZgotmplZ=\"x\">"},
      {"comment dropped", "a<!-- secret {{.T}} -->b", "ab"},
      {"stray less-than", "a < b {{.N}}", "a &lt; b 42"},
      {"doctype kept", "<!DOCTYPE html><p>", "<!DOCTYPE html><p>"},
      {"html builtin not applied twice", "<p>{{.Q | html}}</p>", "<p>a b&amp;c=d</p>"},
      {"non-script type is text", "<script type=\"text/template\">{{.T}}</script>",
       "<script type=\"text/template\">&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</script>"},
  };
  testing::RunCases(cases, render);
}

TEST(HTMLEscape, HookAttributesGoWhereATagsAttributesGo) {
  // attrs makes trusted attributes of data- and aria- names alone, their values escaped; they
  // are written as they are in a tag and escaped as text anywhere else.
  FuncMap funcs{{"attrs", Attrs}};
  // Hides the file's render so that attrs is known to the template; funcs is captured by reference
  // and outlives the calls made below.
  auto render = [&](std::string_view text) {
    return testing::Render(Mode::kHTML, "p.html", text, data(), funcs);
  };
  // attrs writes its own leading space before a name, so the templates put the action directly
  // after <b, and with no arguments the tag stays <b>. True gives the bare name, false drops the
  // pair. A Value::HTML is refused as a value, whereas a Value::JS is taken as plain text and
  // escaped. A plain string in the same place turns into ZgotmplZ, so it is the type attrs returns
  // that lets markup through.
  const Case cases[] = {
      {"values escaped", R"(<b{{attrs "data-id" .N "data-title" .T}}>)",
       R"(<b data-id="42" data-title="&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;">)"},
      {"a flag alone and a false one left out",
       R"(<b{{attrs "data-open" true "aria-busy" false "aria-controls" "x"}}>)",
       R"(<b data-open aria-controls="x">)"},
      {"trusted markup refused", R"(<b{{attrs "data-v" .TH}}>)", "error: the value of data-v"},
      {"a script's JSON written as its text", R"(<b{{attrs "data-preset" .JSON}}>)",
       R"(<b data-preset="{&#34;a&#34;:&#34;&lt;/b&gt;&#34;}">)"},
      {"none", R"(<b{{attrs}}>)", "<b>"},
      {"a plain string in a tag is refused", R"(<b {{.T}}>)", "<b ZgotmplZ>"},
      {"escaped as text in text", R"(<p>{{attrs "data-x" "1"}}</p>)", "<p> data-x=&#34;1&#34;</p>"},
      {"an event handler refused", R"(<b{{attrs "onclick" "x"}}>)",
       "error: onclick is no data- or aria- attribute"},
      {"a name with markup refused", R"(<b{{attrs "data-a\"b" "x"}}>)",
       "error: is no data- or aria- attribute"},
      {"a name without its value refused", R"(<b{{attrs "data-a"}}>)",
       "error: a name without its value"},
      {"a list value refused", R"(<b{{attrs "data-a" .List}}>)", "error: the value of data-a"},
  };
  // The error rows here give just the telling part of a message, without template name and line,
  // so they need this runner rather than RunCases, whose rows hold the full text.
  testing::RunCasesNamingErrors(cases, render);
}

TEST(HTMLEscape, QueryLinksKeepTheirSetPairsEscaped) {
  // query builds a list's link from its pairs whose value is set; the link is then escaped as
  // any link of its place is.
  FuncMap funcs{{"query", Query}};
  auto render = [&](std::string_view text) {
    return testing::Render(Mode::kHTML, "p.html", text, data(), funcs);
  };
  // Two encodings follow one another. Query turns Q into a+b%26c%3Dd and joins the pairs with an
  // ampersand; the attribute escaper then writes the plus as &#43; and the joining ampersand as
  // &amp;, but leaves the percent signs alone, so nothing is encoded twice. Empty, false, nil and
  // missing values drop their pair, name included. The scheme check sees the finished link, so a
  // script address given as the path is still refused.
  const Case cases[] = {
      {"pairs in their order, unset ones left out",
       R"(<a href="{{query "/l" "q" .Q "owner" "" "dir" false "page" .N "gone" .Null "x" .Nope}}">)",
       R"(<a href="/l?q=a&#43;b%26c%3Dd&amp;page=42">)"},
      {"a name escaped as its value is", R"(<a href="{{query "/l" "a b" "<&>"}}">)",
       R"(<a href="/l?a&#43;b=%3C%26%3E">)"},
      {"no pair set: the path alone", R"(<a href="{{query "/l" "q" ""}}">)", R"(<a href="/l">)"},
      {"a value beyond ASCII", R"(<a href="{{query "/l" "p" .P}}">)",
       R"(<a href="/l?p=%2Fpath&#43;with&#43;space%2F%C3%BC%3Fx%3D1">)"},
      {"a script address refused", R"(<a href="{{query .U "q" "x"}}">)", R"(<a href="#ZgotmplZ">)"},
      {"a name without its value refused", R"({{query "/l" "q"}})",
       "error: want a path and name, value pairs"},
  };
  testing::RunCasesNamingErrors(cases, render);
}

TEST(HTMLEscape, ScriptBindingsAreLiteralsOfTheTemplate) {
  // scriptAttrs writes code the page's script runs: only what the template itself spells out
  // (or a constant function makes of it) reaches those attributes, never a value of the data.
  FuncMap funcs{{"scriptAttrs", ScriptAttrs},
                {"dict", Dict},
                {"up", [](std::span<const Value> a) -> base::Result<Value> {
                   // Accepts a call without arguments, since indexing an empty span would be
                   // undefined.
                   std::string s = a.empty() ? "" : a[0].Text();
                   for (char& c : s) c = static_cast<char>(std::toupper(c));
                   return Value(std::move(s));
                 }}};
  // Stands in for a component that receives its bindings ready made: s is written inside the tag
  // when set, and l is the label, escaped as ordinary text. It shows that bindings built by the
  // caller keep their right to be markup on the way through dict and a template call.
  const std::string button = R"({{define "btn"}}<b{{with .s}}{{.}}{{end}}>{{.l}}</b>{{end}})";
  // Builds its own Set instead of calling testing::Render, because up has to be named as a
  // constant function and the same set has to run twice.
  auto render = [&](std::string_view text) {
    Set set(Mode::kHTML, funcs, {"up"});
    // The component's definition is put before the case's text, so btn is available to all rows,
    // including those that don't call it.
    auto parsed = set.Parse("p.html", button + std::string(text));
    if (!parsed) return "error: " + parsed.error().message();
    std::string first, again;
    auto r = set.Execute(first, "p.html", data());
    if (!r) return "error: " + r.error().message();
    // EXPECT is used because the fatal ASSERT macros return without a value, which a lambda that
    // returns a string can't do. The second run checks that whatever the first one prepared or
    // evaluated ahead gives the same page when reused.
    EXPECT_TRUE(set.Execute(again, "p.html", data()));
    EXPECT_EQ(again, first) << "a second run";
    return first;
  };
  // What counts is where an argument comes from, not what it holds. (up "msg") passes, as a
  // constant function of a literal, while (up .T) fails because its input is known at execution.
  // Even the literal "copy" is refused when it arrives through a pipe. The check also reaches
  // scriptAttrs calls nested inside dict in the arguments of a template call.
  const Case cases[] = {
      {"a handler and a flag", R"(<b{{scriptAttrs "@click" "open = true" "x-cloak" true}}>)",
       R"(<b @click="open = true" x-cloak>)"},
      {"the code's quotes escaped", R"(<b{{scriptAttrs ":disabled" "typed !== \"a\""}}>)",
       R"(<b :disabled="typed !== &#34;a&#34;">)"},
      {"with modifiers and hooks beside",
       R"(<b{{scriptAttrs "@keydown.escape" "open = false" "x-on:click.outside" "x" "data-id" "7"}}>)",
       R"(<b @keydown.escape="open = false" x-on:click.outside="x" data-id="7">)"},
      {"a constant function's value of a literal", R"(<b{{scriptAttrs "x-text" (up "msg")}}>)",
       R"(<b x-text="MSG">)"},
      {"handed to a component",
       R"({{template "btn" (dict "l" .T "s" (scriptAttrs "@click" "copy"))}})",
       R"(<b @click="copy">&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</b>)"},
      {"a value of the data refused", R"(<b{{scriptAttrs "@click" .T}}>)",
       "error: literals of the template alone"},
      {"a value made at execution refused", R"(<b{{scriptAttrs "x-text" (up .T)}}>)",
       "error: literals of the template alone"},
      {"a value piped in refused", R"(<b{{"copy" | scriptAttrs "@click"}}>)",
       "error: literals of the template alone"},
      {"a name of the data refused", R"(<b{{scriptAttrs .Bind "x"}}>)",
       "error: literals of the template alone"},
      {"a row's value handed to a component refused",
       R"({{template "btn" (dict "l" "x" "s" (scriptAttrs "@click" .T))}})",
       "error: literals of the template alone"},
      {"an event handler attribute refused", R"(<b{{scriptAttrs "onclick" "x"}}>)",
       "error: onclick is no binding"},
      {"a name with markup refused", R"(<b{{scriptAttrs "@a\"b" "x"}}>)", "error: is no binding"},
      {"a name without its value refused", R"(<b{{scriptAttrs "@click"}}>)",
       "error: a name without its value"},
  };
  testing::RunCasesNamingErrors(cases, render);
}

// Text and URLs are scanned eight bytes at a time: a byte that must be replaced or encoded is
// so wherever it stands (first, last, either side of an eight-byte step, in the short tail),
// alone or beside another, in each place that escapes it.
TEST(HTMLEscape, ABytesReplacementDoesNotDependOnWhereItStands) {
  struct Place {
    const char* name;
    const char* text;  // the template, the value at {{.V}}
    // Must not be a lower-case letter: the filler is made of those, and the expected text is built
    // by replacing each occurrence of this byte.
    char byte;
    const char* replaced;
  };
  // In URL places the percent encoding comes out in place of the HTML entity: a quote in a path
  // becomes %22 rather than &#34;, and an ampersand in a query %26 rather than &amp;. The slash is
  // tested in the query, where it is data, and not in the path, where it separates segments.
  const Place places[] = {
      {"text", "<p>{{.V}}</p>", '<', "&lt;"},
      {"text, ampersand", "<p>{{.V}}</p>", '&', "&amp;"},
      {"quoted attribute", "<a title=\"{{.V}}\">", '"', "&#34;"},
      {"unquoted attribute", "<a title={{.V}}>", ' ', "&#32;"},
      {"unquoted attribute, backquote", "<a title={{.V}}>", '`', "&#96;"},
      {"URL path", "<a href=\"/p/{{.V}}\">", ' ', "%20"},
      {"URL path, quote", "<a href=\"/p/{{.V}}\">", '"', "%22"},
      {"URL query", "<a href=\"/p?q={{.V}}\">", '&', "%26"},
      {"URL query, slash", "<a href=\"/p?q={{.V}}\">", '/', "%2f"},
  };
  for (const Place& place : places) {
    // Parsed once per place and then executed for all 729 values of that place, so a replacement
    // that left something behind in the set would show up in a later run.
    Set set(Mode::kHTML);
    ASSERT_TRUE(set.Parse("p.html", place.text));
    std::string_view t = place.text;
    size_t cut = t.find("{{.V}}");
    // 6 is the length of {{.V}}. The text on both sides is expected to come out unchanged, so the
    // templates in places must not contain anything the escaper rewrites.
    std::string before(t.substr(0, cut)), after(t.substr(cut + 6));
    // Lengths up to 27 cover values shorter than one eight-byte step, whole steps at 8, 16 and 24,
    // and tails after three full steps.
    for (size_t n = 1; n <= 27; n++) {
      for (size_t at = 0; at < n; at++) {
        for (bool pair : {false, true}) {
          // Two side by side need a second position: with n = 3, at = 2 is the last index, and
          // writing at + 1 would run past the string.
          if (pair && at + 1 >= n) continue;
          SCOPED_TRACE(std::string(place.name) + ": " + std::to_string(at) + " of " +
                       std::to_string(n) + (pair ? ", two side by side" : ""));
          std::string v(n, 'x'), want;
          // Differing letters, rather than one repeated, make a lost or swapped byte visible in
          // the comparison. At i = 26 the alphabet starts again.
          for (size_t i = 0; i < n; i++) v[i] = static_cast<char>('a' + i % 26);
          v[at] = place.byte;
          if (pair) v[at + 1] = place.byte;
          // Works out the expected value byte by byte, independent of the scan under test: for '<'
          // with n = 3 and at = 1 the value a<c gives a&lt;c, and the pair a<< gives a&lt;&lt;.
          for (char c : v) {
            if (c == place.byte)
              want += place.replaced;
            else
              want += c;
          }
          std::string out;
          ASSERT_TRUE(set.Execute(out, "p.html", Value(Map{{"V", Value(v)}})));
          EXPECT_EQ(out, before + want + after);
        }
      }
    }
  }
}

TEST(HTMLEscape, URLs) {
  // The same value is treated by its position. P as the whole link keeps its slashes and question
  // mark and has just the space and non-ASCII bytes encoded; after ?q= or &p= it is one piece of
  // data, so / ? = are encoded too. Q in the path keeps its ampersand, which is then HTML-escaped.
  // A Value::URL skips the scheme check but is still normalised, hence %28 and %29. In srcset and
  // CSS url() a refusal replaces the value and leaves the text around it.
  const Case cases[] = {
      {"javascript scheme refused", "<a href=\"{{.U}}\">", "<a href=\"#ZgotmplZ\">"},
      {"scheme check ignores case", "<a href=\"{{.Upper}}\">", "<a href=\"#ZgotmplZ\">"},
      {"htmx URL attribute", "<button hx-post=\"{{.U}}\">", "<button hx-post=\"#ZgotmplZ\">"},
      {"form action", "<form action=\"{{.U}}\">", "<form action=\"#ZgotmplZ\">"},
      {"url-like custom attribute", "<div data-url=\"{{.U}}\">", "<div data-url=\"#ZgotmplZ\">"},
      {"whole URL is normalised", "<a href=\"{{.P}}\">",
       "<a href=\"/path%20with%20space/%c3%bc?x=1\">"},
      {"query part is escaped", "<a href=\"/s?q={{.Q}}&p={{.P}}\">",
       "<a href=\"/s?q=a%20b%26c%3dd&p=%2fpath%20with%20space%2f%c3%bc%3fx%3d1\">"},
      {"path part is normalised", "<a href=\"/u/{{.Q}}\">", "<a href=\"/u/a%20b&amp;c=d\">"},
      {"trusted URL passes the scheme check", "<a href=\"{{.TU}}\">",
       "<a href=\"javascript:void%280%29\">"},
      {"unquoted URL", "<a href={{.P}}>", "<a href=/path%20with%20space/%c3%bc?x&#61;1>"},
      {"srcset", "<img srcset=\"{{.U}} 2x\">", "<img srcset=\"#ZgotmplZ 2x\">"},
      {"css url", "<p style=\"background: url('{{.U}}')\">",
       "<p style=\"background: url('#ZgotmplZ')\">"},
  };
  testing::RunCases(cases, render);
}

TEST(HTMLEscape, ScriptsAndStyles) {
  // Bare in a script a value becomes a JSON literal with its own quotes; inside a string, template
  // literal or regexp it gets escapes but no quotes. Numbers and null are padded with spaces so
  // they can't fuse with a neighbouring token. A handler attribute is escaped twice, for script
  // and then for HTML, so the literal's quotes appear as &#34;. In CSS strings a space ends an
  // escape when a hex digit follows or the value ends: \3e alert needs it, \3cscript doesn't.
  const Case cases[] = {
      {"script value is JSON", "<script>var x = {{.T}};</script>",
       "<script>var x = "
       "\"\\\"\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\";</script>"},
      {"script string", "<script>var s = \"{{.T}}\";</script>",
       "<script>var s = "
       "\"\\u0022\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e\";</script>"},
      {"end tag in a value", "<script>var s = '{{.S}}';</script>",
       "<script>var s = "
       "'\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e';</script>"},
      {"line separators", "<script>var s = {{.LS}}, t = '{{.LS}}';</script>",
       "<script>var s = \"x\\u2028y\\u2029z\", t = 'x\\u2028y\\u2029z';</script>"},
      {"numbers are padded", "<script>var n = {{.N}};</script>", "<script>var n =  42 ;</script>"},
      {"null", "<script>var n = {{.Null}};</script>", "<script>var n =  null ;</script>"},
      {"trusted script", "<script>{{.TJ}}</script>", "<script>alert(1)</script>"},
      {"template literal", "<script>var s = `{{.T}}${x}`;</script>",
       "<script>var s = "
       "`\\u0022\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e${x}`;</script>"},
      {"regexp", "<script>var r = /{{.Q}}/;</script>", "<script>var r = /a b\\u0026c=d/;</script>"},
      {"event handler", "<a onclick=\"f({{.T}})\">",
       "<a "
       "onclick=\"f(&#34;\\&#34;\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e&#34;)\">"},
      {"alpine expression", "<div x-data=\"{q: '{{.T}}'}\" @click=\"go({{.N}})\">",
       "<div x-data=\"{q: '\\u0022\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e'}\" "
       "@click=\"go( 42 )\">"},
      {"end tag in script text", "<script>var s = \"</script>\";</script>",
       "<script>var s = \"\\x3C/script>\";</script>"},
      {"script comments dropped", "<script>a = 1; // {{.T}}\nb = /* {{.T}} */ 2;</script>",
       "<script>a = 1; \nb =    2;</script>"},
      {"style value", "<p style=\"color: {{.C}}\">", "<p style=\"color: red\">"},
      {"unsafe style refused", "<p style=\"color: {{.Expr}}\">", "<p style=\"color: ZgotmplZ\">"},
      {"quote in style refused", "<style>p { color: {{.T}} }</style>",
       "<style>p { color: ZgotmplZ }</style>"},
      {"css string", "<style>p::after { content: \"{{.T}}\" }</style>",
       "<style>p::after { content: \"\\22\\3e\\3cscript\\3e alert\\28 1\\29\\3c\\2fscript\\3e \" "
       "}</style>"},
  };
  testing::RunCases(cases, render);
}

TEST(HTMLEscape, TemplatesTakeTheirCallersContext) {
  Set set(Mode::kHTML);
  // The template has no markup of its own, so its output can differ between the four calls below
  // only through the place it is called from: a quoted attribute, a URL query, a script expression
  // and element text.
  ASSERT_TRUE(set.Parse("parts.html", "{{define \"v\"}}{{.}}{{end}}"));
  ASSERT_TRUE(set.Parse("page.html",
                        "<a title=\"{{template \"v\" .T}}\" href=\"/x?q={{template \"v\" .Q}}\" "
                        "onclick=\"f({{template \"v\" .N}})\">{{template \"v\" .T}}</a>"));
  std::string out;
  ASSERT_TRUE(set.Execute(out, "page.html", data()));
  EXPECT_EQ(
      out,
      "<a title=\"&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\" href=\"/x?q=a%20b%26c%3dd\" "
      "onclick=\"f( 42 )\">&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</a>");

  // A recursive template (a navigation tree) escapes once per context.
  Set tree(Mode::kHTML);
  // node calls itself from within its own list, in the same text context it was entered in.
  // Working out its contexts must therefore stop at a call already being worked on, or it would go
  // on without end.
  ASSERT_TRUE(tree.Parse("nav.html",
                         "{{define \"node\"}}<li>{{.Name}}{{if .Kids}}<ul>{{range .Kids}}"
                         "{{template \"node\" .}}{{end}}</ul>{{end}}</li>{{end}}"
                         "<ul>{{template \"node\" .}}</ul>"));
  // The empty Kids list makes the if false, which ends the recursion and omits the inner ul. The
  // name <b> sits at the second level, so the test also proves that the nested calls escape.
  Map leaf = {{"Name", Value("<b>")}, {"Kids", Value(List{})}};
  Map root = {{"Name", Value("root")}, {"Kids", Value(List{Value(leaf), Value(leaf)})}};
  // out still holds the page rendered above.
  out.clear();
  ASSERT_TRUE(tree.Execute(out, "nav.html", Value(root)));
  EXPECT_EQ(out, "<ul><li>root<ul><li>&lt;b&gt;</li><li>&lt;b&gt;</li></ul></li></ul>");
}

TEST(HTMLEscape, RefusesTemplatesWhoseContextIsUnclear) {
  // Contexts are checked over both branches whatever the data says: Y is true, yet the URL row
  // fails, because without the branch Q would start the link and with it Q would be a query value.
  // In the range row the body first goes from text into an open title attribute; entered again
  // from there, its own quote closes that attribute and leaves the tag state, and these two end
  // states are the pair in the message.
  const Case cases[] = {
      {"branches end differently", "<a {{if .Y}}href=\"/x\"{{else}}title=\"{{end}}>",
       "error: template: p.html:1: {{if}} branches end in different contexts: {stateTag}, "
       "{stateAttr delimDoubleQuote}"},
      {"ends inside an attribute", "<a href=\"{{.U}}",
       "error: template: p.html: ends in a non-text context: {stateURL delimDoubleQuote attrURL}"},
      {"ambiguous URL part", "<a href=\"{{if .Y}}/x?{{end}}{{.Q}}\">",
       "error: template: p.html:1: {{.Q}} appears in an ambiguous context within a URL"},
      {"range body changes context", "{{range .List}}<a title=\"{{end}}\">",
       "error: template: p.html:1: {{range}} branches end in different contexts: {stateAttr "
       "delimDoubleQuote}, "
       "{stateTag} (on range loop re-entry)"},
      {"ambiguous slash", "<script>{{if .Y}}x{{end}}/1</script>",
       "error: template: p.html:1: '/' could start a division or regexp: \"/1\""},
  };
  testing::RunCases(cases, render);

  // The error belongs to the failing template only, and nothing is written.
  Set set(Mode::kHTML);
  ASSERT_TRUE(set.Parse("good.html", "<p>{{.N}}</p>"));
  // Parsing succeeds although the link is left open; the context error is reported by Execute. A
  // caller that checks Parse alone won't learn of it.
  ASSERT_TRUE(set.Parse("bad.html", "<a href=\"{{.U}}"));
  std::string out;
  EXPECT_FALSE(set.Execute(out, "bad.html", data()));
  EXPECT_EQ(out, "");
  ASSERT_TRUE(set.Execute(out, "good.html", data()));
  EXPECT_EQ(out, "<p>42</p>");
}

// Calls of a constant function with literal arguments are evaluated once, when the set is
// frozen, whether an action prints them or they feed a declaration, a condition or another
// call; what the page prints must be what an execution prints, in every context.
TEST(HTMLEscape, ConstantActionsPrintAsExecutionDoes) {
  // Hides testing::Case within this test, since the rows carry a flag instead of an expected
  // output: the expectation comes from running the same text without folding.
  struct Case {
    const char* name;
    const char* text;
    bool foldsAll;  // every call has literal arguments
  };
  // One argument from the data is enough to keep a call from folding, as in c "x" .N. A literal
  // piped into c isn't folded either, whereas c "a<b" | html is, because there c itself has the
  // literal. A failing call stays in place and fails again at each execution, so that its error
  // appears where it did before.
  const Case cases[] = {
      {"text", "<p>{{c \"<b>&'\\\"\"}} {{c 5}} {{c true}} {{h \"<i>x</i>\"}}</p>", true},
      {"attributes",
       "<a title={{c \"a b=c\"}} class=\"{{c \"x\\\"y\"}}\" {{c \"data-x\"}}=\"1\">t</a>", true},
      {"URLs",
       "<a href=\"{{c \"javascript:alert(1)\"}}\">x</a><a href=\"{{c \"/p a/?x=1\"}}?q={{c "
       "\"a&b c\"}}#{{c \"f g\"}}\">y</a><img srcset=\"{{c \"a.png 1x, b c.png 2x\"}}\">",
       true},
      {"scripts",
       "<script>var s = \"{{c \"</script>\\\"x\"}}\", v = {{c \"x\"}}, n = {{c 5}}, "
       "r = /{{c \"a/b\"}}/, t = `{{c \"${x}\"}}`;</script><a onclick=\"f({{c \"a'b\"}})\">x</a>",
       true},
      {"styles", "<style>p { color: {{c \"red\"}}; } a { font: \"{{c \"x\\\"y\"}}\" }</style>",
       true},
      {"title and comment", "<title>{{c \"a<b\"}} {{h \"<i>i</i>\"}}</title><!-- {{c \"x\"}} -->",
       true},
      {"builtins folded into the escaping",
       "{{c \"a<b\" | html}} <a href=\"/?q={{c \"a b\" | "
       "urlquery}}\">x</a>",
       true},
      {"inside control structures and templates",
       "{{define \"part\"}}{{c \"<q>\"}}{{end}}{{if .Y}}<p>{{template \"part\"}}</p>{{end}}"
       "{{range .List}}<a title=\"{{template \"part\"}}\">{{c \"r\"}}{{.}}</a>{{end}}",
       true},
      {"arguments from the data", "<p>{{c .T}} {{c \"x\" .N}}</p>", false},
      {"a declaration", "{{$x := c \"<v>\"}}<p>{{$x}}</p>", true},
      {"constant arguments of other calls",
       "<p>{{k (c \"<v>\") .N}} {{c (c \"w\")}} {{if c \"y\"}}y{{end}}{{range c (c 2)}}r{{end}}"
       " {{template \"part\" (c \"<t>\")}}</p>{{define \"part\"}}{{.}}{{end}}",
       true},
      {"trusted constants handed on",
       "<script>{{$x := j \"f(1)\"}}var x = {{$x}};</script>{{template \"part\" (h \"<i>x</i>\")}}"
       "<a href=\"{{template \"u\" (u \"/a?b=<c>\")}}\">x</a>{{define \"part\"}}<p>{{.}}</p>{{end}}"
       "{{define \"u\"}}{{.}}{{end}}",
       true},
      {"a pipeline", "<p>{{\"v\" | c}}</p>", false},
      {"a failing call", "<p>a{{bad \"x\"}}b</p>", false},
  };
  // Shared by the plain and the folded set through the reference captures, so it is meaningful
  // only as a difference between two points in time.
  int calls = 0;
  FuncMap funcs = {
      {"c",
       [&](std::span<const Value> a) -> base::Result<Value> {
         calls++;
         return a.empty() ? Value() : a.back();
       }},
      {"h",
       [&](std::span<const Value> a) -> base::Result<Value> {
         calls++;
         // Reads its first argument without a check, as j and u do; a new row must pass them at
         // least one.
         return Value::HTML(a[0].AsString());
       }},
      {"j",
       [&](std::span<const Value> a) -> base::Result<Value> {
         calls++;
         return Value::JS(a[0].AsString());
       }},
      {"u",
       [&](std::span<const Value> a) -> base::Result<Value> {
         calls++;
         return Value::URL(a[0].AsString());
       }},
      {"bad",
       [&](std::span<const Value>) -> base::Result<Value> {
         calls++;
         return base::Err("no");
       }},
      // Not constant, and not counted: what it receives shows whether its arguments folded.
      {"k",
       [](std::span<const Value> a) -> base::Result<Value> { return List(a.begin(), a.end()); }},
  };
  // On failure, what was already written is returned ahead of the message, so a folded page must
  // also stop at the same point as a plain one.
  auto run = [&](const Set& set) {
    std::string out;
    auto r = set.Execute(out, "p.html", data());
    return r ? out : out + " error: " + r.error().message();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // plain names no constant functions and thus gives the reference output. folded names those
    // that count their calls; k stays out, so its calls run at execution while their inner calls
    // may fold.
    Set plain(Mode::kHTML, funcs), folded(Mode::kHTML, funcs, {"c", "h", "j", "u", "bad"});
    ASSERT_TRUE(plain.Parse("p.html", c.text));
    ASSERT_TRUE(folded.Parse("p.html", c.text));
    std::string want = run(plain);
    EXPECT_EQ(run(folded), want);
    // Taken after the folded set's first run, because evaluating the constants ahead raises the
    // counter as well. From here on a fully folded page must add nothing.
    int before = calls;
    EXPECT_EQ(run(folded), want);
    if (c.foldsAll)
      EXPECT_EQ(calls, before) << "a constant action was evaluated again";
    else
      EXPECT_GT(calls, before) << "an action reading more than literals was folded";
  }

  // A long page reaches a writer in the same pieces.
  struct Pieces : base::Writer {
    std::vector<std::string> parts;
    // The bytes are copied into a string of their own, since a view may not outlive the call.
    // Keeping the pieces apart, rather than joining them, records where each write ended.
    base::Result<void> Write(std::string_view d) override {
      parts.emplace_back(d);
      return {};
    }
  };
  // A round writes 69 bytes plus the digits of $i, so 3000 rounds come to more than 200,000 bytes,
  // enough for the output to be handed over in several writes. The constant calls stand both
  // inside the paragraph and directly before the next round.
  std::string page = "{{range $i := 3000}}<p>{{$i}} " + std::string(50, 'x') +
                     " {{c \"<y>\"}}</p>{{c \"z\"}}{{end}}";
  Set plain(Mode::kHTML, funcs), folded(Mode::kHTML, funcs, {"c"});
  ASSERT_TRUE(plain.Parse("p.html", page));
  ASSERT_TRUE(folded.Parse("p.html", page));
  Pieces want, got;
  ASSERT_TRUE(plain.Execute(want, "p.html", data()));
  ASSERT_TRUE(folded.Execute(got, "p.html", data()));
  // Guards the comparison below: with the page in one or two pieces, equal lists would say little
  // about where the output is split.
  EXPECT_GT(want.parts.size(), 2u);
  EXPECT_EQ(got.parts, want.parts);
}

}  // namespace
}  // namespace panel::tmpl
