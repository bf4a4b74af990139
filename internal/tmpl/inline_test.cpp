// Component calls written into their callers: each shape of call prints what the plain call
// prints, in every context and with any data, and only the shapes that allow it are written in
// place.

#include <gtest/gtest.h>

#include <functional>

#include "internal/tmpl/escapers.h"
#include "internal/tmpl/tmpl.h"
#include "internal/tmpl/tree.h"

namespace panel::tmpl {
namespace {

using detail::Node;
using detail::NodeList;

// The components, after the interface's own: fields read in with and if, a dot passed on to
// parts, a component calling another, and callees whose reading of their dot allows no copy.
constexpr std::string_view kComponents =
    R"({{define "pill"}}<span class="pill{{with .tone}} {{.}}{{end}}"{{with .title}} title="{{.}}"{{end}}>{{.label}}</span>{{end}})"
    R"({{define "cls"}}btn{{with .tone}} {{.}}{{end}}{{if .loading}} loading{{end}}{{end}})"
    R"({{define "inner"}}{{if .loading}}<i></i>{{end}}{{.label}}{{end}})"
    R"({{define "btn"}}{{if .href}}<a class="{{template "cls" .}}" href="{{.href}}">{{template "inner" .}}</a>)"
    R"({{- else}}<button type="{{if eq .type "submit"}}submit{{else}}button{{end}}" class="{{template "cls" .}}">{{template "inner" .}}</button>{{end}}{{end}})"
    R"({{define "v"}}{{.v}}{{end}})"
    R"({{define "opt"}}<b{{if .v}} value="{{.v}}"{{end}}>{{if .v}}<i> {{.v}}</i>{{else}}-{{end}}{{if .v}}{{.l}}{{end}}</b>{{end}})"
    R"({{define "row"}}<td>{{template "pill" (dict "label" .name "tone" .tone)}}</td>{{end}})"
    R"({{define "else"}}{{with .a}}[{{.}}]{{else}}{{.b}}{{end}}{{$.b}}{{end}})"
    R"({{define "each"}}{{range .xs}}<{{.}}>{{else}}{{.none}}{{end}}{{end}})"
    R"({{define "fails"}}<i>{{index .l 5}}</i>{{end}})"
    R"({{define "whole"}}{{.}}{{end}})"
    R"({{define "below"}}{{.a.b}}{{end}})"
    R"({{define "own"}}{{$x := .v}}{{$x}}{{end}})"
    R"({{define "inwith"}}{{with .a}}{{$.b}}{{end}}{{end}})"
    R"({{define "onward"}}{{template "whole" .v}}{{end}})"
    R"({{define "rec"}}{{if .n}}{{template "rec" (dict "n" false)}}{{end}}x{{end}})"
    R"({{define "either"}}{{if or .a .b}}<{{or .a .b}}>{{end}}[{{and .a .b "x"}}]{{end}})";

struct Shape {
  const char* name;
  const char* text;  // the page, after the components
  bool inPlace;      // the page's calls are all written in place
};

const Shape kShapes[] = {
    {"fields of the data", R"({{template "pill" (dict "label" .Name "tone" .Tone)}})", true},
    {"literals beside a field",
     R"({{template "pill" (dict "label" .Name "tone" "on" "title" "a <b> & \"c\"")}})", true},
    {"a key the call leaves out", R"({{template "pill" (dict "label" .Name)}})", true},
    {"a key the data lacks", R"({{template "pill" (dict "label" .Nope "tone" .Nope)}})", true},
    {"a later pair of the same name", R"({{template "pill" (dict "label" "a" "label" .Name)}})",
     true},
    {"a link button with its dot passed on",
     R"({{template "btn" (dict "label" .Name "href" (print "/x/" .Name) "loading" .Y)}})", true},
    {"a link of no text of its own",
     R"({{template "btn" (dict "label" .Name "href" (print "" .Nope))}})", true},
    {"a submit button", R"({{template "btn" (dict "label" .Name "type" "submit" "tone" .Tone)}})",
     true},
    {"a component calling another", R"(<tr>{{template "row" (dict "name" .Name "tone" .Tone)}})",
     true},
    {"in a quoted attribute", R"(<p title="{{template "v" (dict "v" .Name)}}">)", true},
    {"in an unquoted attribute", R"(<p title={{template "v" (dict "v" .Name)}}>)", true},
    {"in a URL's path", R"(<a href="/d/{{template "v" (dict "v" .Name)}}">)", true},
    {"in a URL's query", R"(<a href="/d?q={{template "v" (dict "v" .Name)}}">)", true},
    {"in a whole URL", R"(<a href="{{template "v" (dict "v" .Link)}}">)", true},
    {"in a script", R"(<script>var x = {{template "v" (dict "v" .Name)}};</script>)", true},
    {"in a script string", R"(<script>var x = "{{template "v" (dict "v" .Name)}}";</script>)",
     true},
    {"in a style", R"(<p style="color: {{template "v" (dict "v" .Tone)}}">)", true},
    {"with's else and $", R"({{template "else" (dict "a" .Nope "b" .Name)}})", true},
    {"a range over a key", R"({{template "each" (dict "xs" .List "none" .Name)}})", true},
    {"an empty range", R"({{template "each" (dict "xs" .Nope "none" .Name)}})", true},
    {"a variable of the caller",
     R"({{range $i, $e := .List}}{{template "pill" (dict "label" $e "tone" $.Tone)}}{{end}})",
     true},
    {"a call failing inside", R"(<b>{{template "fails" (dict "l" .List)}}</b>)", true},
    {"a call of itself", R"({{template "rec" (dict "n" .Y)}})", true},
    {"a printed link in pieces",
     R"({{template "btn" (dict "label" .Name "href" (print "/x/" .Name "?t=" .Y "#" .List))}})",
     true},
    {"a printed link of a full URL",
     R"({{template "btn" (dict "label" "x" "href" (print "https://h/" .Name))}})", true},
    {"a printed link of an unsafe scheme",
     R"({{template "btn" (dict "label" "x" "href" (print "javascript:" .Name))}})", true},
    {"a printed link starting with data",
     R"({{template "btn" (dict "label" "x" "href" (print .Link "/x"))}})", true},
    {"a printed link with no scheme yet",
     R"({{template "btn" (dict "label" "x" "href" (print "javascript" .Colon "alert"))}})", true},
    {"an escape split across pieces",
     R"({{template "btn" (dict "label" "x" "href" (print "/a%" .Hex "/b" .Pct "41" "/%4" .Hex))}})",
     true},
    {"a printed link led by a variable",
     R"({{$l := "/a?"}}{{template "btn" (dict "label" "x" "href" (print $l "b=" .Name))}})", true},
    {"a printed link led by data of no scheme yet",
     R"({{template "btn" (dict "label" "x" "href" (print .Hex ":x"))}})", true},
    {"and, or of operands left out", R"({{template "either" (dict)}})", true},
    {"and, or decided by a literal", R"({{template "either" (dict "a" "on" "b" .Name)}})", true},
    {"and, or of a false literal and data", R"({{template "either" (dict "a" 0 "b" .Name)}})",
     true},
    {"and, or of data first", R"({{template "either" (dict "a" .Zero "b" "y")}})", true},
    {"a value tested and printed", R"({{template "opt" (dict "v" .Name "l" .Tone)}})", true},
    {"a false value tested", R"({{template "opt" (dict "v" .Zero "l" .Tone)}})", true},
    {"a missing value tested", R"({{template "opt" (dict "v" .Nope)}})", true},
    {"a pipeline tested and printed", R"({{template "opt" (dict "v" (len .List))}})", true},
    {"printed text in an attribute",
     R"(<b title="{{template "v" (dict "v" (print "Drop " .Name "?"))}}">)", true},
    {"printed text of other kinds",
     R"({{template "v" (dict "v" (print "n=" .Num " " .Y "," .Nope "," .Safe "," .M))}})", true},
    {"printed operands side by side",
     R"({{template "v" (dict "v" (print "a" .Num .Num .Name .Y))}})", true},
    {"a printed link of a query part",
     R"({{template "btn" (dict "label" "x" "href" (print "/q?a=" (urlquery .Name) "&n=" (urlquery .Num)))}})",
     true},
    {"a printed query part in a query",
     R"(<a href="/q?v={{template "v" (dict "v" (print "a" (urlquery .Name)))}}">)", true},
    {"printed pieces in a query",
     R"(<a href="/q?v={{template "v" (dict "v" (print "a&b " .Name))}}">)", true},
    {"printed pieces in a script string",
     R"(<script>var x = "{{template "v" (dict "v" (print "a'" .Name))}}";</script>)", true},
    {"printed pieces in an unquoted attribute",
     R"(<p title={{template "v" (dict "v" (print "" .Nope))}}>)", true},
    {"a printed call of no pieces", R"({{template "v" (dict "v" (print))}})", true},
    {"an impure operand", R"({{template "pill" (dict "label" "x" "tone" (tick))}})", false},
    {"the dot itself", R"({{template "whole" (dict "v" .Name)}})", false},
    {"a field below a key", R"({{template "below" (dict "a" .M)}})", false},
    {"variables of its own", R"({{template "own" (dict "v" .Name)}})", false},
    {"$ where dot is another", R"({{template "inwith" (dict "a" .Name "b" .Tone)}})", false},
    {"a key passed on as a dot", R"({{template "onward" (dict "v" .Nope)}})", false},
    {"a name that is no literal", R"({{template "pill" (dict .Name "x")}})", false},
    {"a dot that is no map", R"({{template "v" .Name}})", false},
};

Value pageData() {
  return Map{
      {"Name", Value("<b>\"Tom\" & 'Jerry'</b>")},
      {"Tone", Value("on\" onclick=\"x")},
      {"Link", Value("javascript:alert(1)")},
      {"Y", Value(true)},
      {"Colon", Value(":")},
      {"Hex", Value("4a")},
      {"Pct", Value("x%")},
      {"Num", Value(42)},
      {"Safe", Value::HTML("<i>it</i>")},
      {"Zero", Value(0)},
      {"M", Value(Map{{"b", Value("deep")}})},
      {"List", Value(List{Value("<a>"), Value(7)})},
  };
}

// The functions of a page's set; dict is the engine's own where calls may be written in place,
// and a function of the same result the engine does not know where they may not.
FuncMap funcs(bool known, int& ticks) {
  FuncMap m;
  if (known)
    m["dict"] = Dict;
  else
    m["dict"] = [](std::span<const Value> a) { return Dict(a); };
  m["tick"] = [&ticks](std::span<const Value>) -> base::Result<Value> { return ++ticks; };
  return m;
}

std::string run(bool known, std::string_view page) {
  int ticks = 0;
  Set set(Mode::kHTML, funcs(known, ticks), {"dict"});
  std::string text = std::string(kComponents) + std::string(page);
  if (auto r = set.Parse("p.html", text); !r) return "error: " + r.error().message();
  std::string out;
  auto r = set.Execute(out, "p.html", pageData());
  if (!r) out += " error: " + r.error().message();
  return out;
}

// Whether list holds a call outside the copies written in place.
bool holdsCall(const NodeList& list) {
  for (const auto& n : list) {
    if (n->kind == Node::Kind::kTemplate) return true;
    if (n->kind != Node::Kind::kInlined && (holdsCall(n->list) || holdsCall(n->elseList)))
      return true;
  }
  return false;
}

// Whether check holds of the page's tree once its calls are written in place.
bool afterInlining(std::string_view page, const std::function<bool(const NodeList&)>& check) {
  int ticks = 0;
  std::string text = std::string(kComponents) + std::string(page);
  FuncMap known = funcs(true, ticks);  // the trees point at its functions
  auto trees = detail::ParseFile("p.html", text, known);
  EXPECT_TRUE(trees) << trees.error().message();
  if (!trees) return false;
  detail::TreeMap parsed, escaped;
  for (auto& t : *trees) {
    std::string name = t->name;
    parsed[name] = std::move(t);
  }
  std::map<std::string, std::string, std::less<>> errors;
  detail::EscapeSet(parsed, escaped, errors);
  EXPECT_TRUE(errors.empty());
  auto pure = [](const detail::Pipe& p) {
    for (const auto& c : p.cmds)
      for (const auto& a : c.args)
        if (a.kind == detail::Arg::Kind::kIdent && a.name == "tick") return false;
    return true;
  };
  detail::InlineCalls(escaped, pure);
  return check(escaped.at("p.html")->root);
}

bool writtenInPlace(std::string_view page) {
  return afterInlining(page, [](const NodeList& l) { return !holdsCall(l); });
}

// Whether list writes a printed text in pieces anywhere, within the copies too.
bool writesPieces(const NodeList& list) {
  for (const auto& n : list)
    if (n->plainText || writesPieces(n->list) || writesPieces(n->elseList)) return true;
  return false;
}

// Whether list calls print anywhere, within the copies too.
bool callsPrint(const NodeList& list) {
  auto inPipe = [](const detail::Pipe& p, auto& self) -> bool {
    for (const auto& c : p.cmds)
      for (const auto& a : c.args)
        if ((a.kind == detail::Arg::Kind::kIdent && a.name == "print") ||
            (a.pipe && self(*a.pipe, self)))
          return true;
    return false;
  };
  for (const auto& n : list)
    if ((n->pipe && inPipe(*n->pipe, inPipe)) || callsPrint(n->list) || callsPrint(n->elseList))
      return true;
  return false;
}

TEST(InlineCalls, EachShapePrintsWhatItsCallPrints) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.name);
    std::string plain = run(false, s.text);
    EXPECT_EQ(run(true, s.text), plain) << s.text;
    EXPECT_EQ(writtenInPlace(s.text), s.inPlace) << s.text;
  }
}

TEST(InlineCalls, PrintedOperandsAreWrittenInPieces) {
  // A text the caller builds with print is written piece by piece where that prints the same
  // bytes, and built whole where the escaping or print's spacing hangs on the whole text. A
  // link led by data is written in pieces once that lead is checked, and whole where it fails.
  const struct {
    const char* name;
    const char* page;
    bool apart, whole;
  } cases[] = {
      {"a link from its path",
       R"({{template "btn" (dict "label" "x" "href" (print "/x/" .Name "?t=" .Y))}})", true, false},
      {"a confirm text in an attribute",
       R"(<b title="{{template "v" (dict "v" (print "Drop " .Name "?"))}}">)", true, false},
      {"text of the page", R"({{template "v" (dict "v" (print "n=" .Num))}})", true, false},
      {"a link led by data", R"({{template "btn" (dict "label" "x" "href" (print .Link "/x"))}})",
       true, true},
      {"a link led by a call",
       R"({{template "btn" (dict "label" "x" "href" (print (print .Link) "/x"))}})", false, true},
      {"a link whose scheme is not yet known",
       R"({{template "btn" (dict "label" "x" "href" (print "javascript" .Colon))}})", false, true},
      {"a % before a piece", R"({{template "btn" (dict "label" "x" "href" (print "/a%" .Hex))}})",
       false, true},
      {"a piece before hex digits",
       R"({{template "btn" (dict "label" "x" "href" (print "/a/" .Pct "41"))}})", false, true},
      {"two operands side by side", R"({{template "v" (dict "v" (print "a" .Num .Num))}})", false,
       true},
      {"a script string",
       R"(<script>var x = "{{template "v" (dict "v" (print "a" .Name))}}";</script>)", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(writtenInPlace(c.page));
    EXPECT_EQ(afterInlining(c.page, writesPieces), c.apart);
    EXPECT_EQ(afterInlining(c.page, callsPrint), c.whole);
  }
}

// The number of ifs in list, within the copies too.
int ifs(const NodeList& list) {
  int n = 0;
  for (const auto& m : list) n += (m->kind == Node::Kind::kIf) + ifs(m->list) + ifs(m->elseList);
  return n;
}

TEST(InlineCalls, AValueTestedAndPrintedIsFoundOnce) {
  // An if printing nothing but what it tests reads it once, as a with; one printing more stays.
  const struct {
    const char* name;
    const char* page;
    int ifs;
  } cases[] = {
      {"a field", R"({{template "opt" (dict "v" .Name "l" .Tone)}})", 1},
      {"a pipeline", R"({{template "opt" (dict "v" (len .List) "l" .Tone)}})", 1},
      {"a variable", R"({{$n := .Name}}{{template "opt" (dict "v" $n "l" .Tone)}})", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(afterInlining(c.page, [&](const NodeList& l) { return ifs(l) == c.ifs; }));
  }
}

TEST(InlineCalls, AFailingPieceFailsThePage) {
  // The pieces before it are written, as any text before a failing action is; the page fails.
  std::string out = run(true, R"({{template "v" (dict "v" (print "a" (index .List 5)))}})");
  EXPECT_NE(out.find("error calling index: index out of range: 5"), std::string::npos) << out;
}

TEST(InlineCalls, TheCopiesHoldTheCallsEscapedOutput) {
  // Pinned bytes for the shapes the rows of the interface use, so that a copy escaping as its
  // call does not hide an escaping both got wrong.
  const struct {
    const char* name;
    const char* page;
    const char* want;
  } cases[] = {
      {"a pill of a literal tone", R"({{template "pill" (dict "label" .Name "tone" "on")}})",
       "<span class=\"pill on\">&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39;&lt;/b&gt;</span>"},
      {"a tone from the data", R"({{template "pill" (dict "label" "x" "tone" .Tone)}})",
       "<span class=\"pill on&#34; onclick=&#34;x\">x</span>"},
      {"a link button", R"({{template "btn" (dict "label" "Edit" "href" (print "/x/" .Name))}})",
       "<a class=\"btn\" href=\"/x/%3cb%3e%22Tom%22%20&amp;%20%27Jerry%27%3c/b%3e\">Edit</a>"},
      {"an unsafe URL", R"(<a href="{{template "v" (dict "v" .Link)}}">)",
       "<a href=\"#ZgotmplZ\">"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(true, c.page), c.want);
    EXPECT_EQ(run(false, c.page), c.want);
  }
}

TEST(InlineCalls, ACopyRunsAgainWithOtherData) {
  // The copy reads the caller's operands at each execution: nothing of the first data stays.
  int ticks = 0;
  Set set(Mode::kHTML, funcs(true, ticks), {"dict"});
  ASSERT_TRUE(set.Parse("p.html", std::string(kComponents) +
                                      R"({{range .}}{{template "pill" (dict "label" .)}}{{end}})"));
  const struct {
    const char* label;
    const char* want;
  } runs[] = {
      {"one", "<span class=\"pill\">one</span>"},
      {"<two>", "<span class=\"pill\">&lt;two&gt;</span>"},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.label);
    std::string out;
    ASSERT_TRUE(set.Execute(out, "p.html", Value(List{Value(r.label)})));
    EXPECT_EQ(out, r.want);
  }
}

}  // namespace
}  // namespace panel::tmpl
