/*
 * Checks a template engine by rendering short templates and comparing the exact text or error
 * message. Many tests are tables of name, template and expected result; a shared helper turns a
 * failed rendering into an "error: ..." string, so successes and failures are compared alike.
 * Other tests drive a Set directly: templates are parsed under names, then executed into a string
 * or a writer. Parsing has to come first, because an execution freezes the set. The last tests
 * cover what rendering stands on: field lookup in maps and records, the ordered Map, and the
 * conversion of values from and to JSON and text.
 */
#include "internal/tmpl/tmpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "internal/tmpl/json.h"
#include "internal/tmpl/tmpl_testing.h"

namespace panel::tmpl {
namespace {

// Expected strings throughout the tests spell out these values, so changing one here changes
// results far away. The keys of Map are out of order on purpose: printing them as alpha, mid, zeta
// shows that sorting took place. Big is written with a decimal point so that it is read as a float
// and prints as 1e+06, while Count is an integer. Zero, Empty, None, Null and No supply the values
// that count as false.
Value testData() {
  return FromJSON(nlohmann::json::parse(R"J({
    "Name": "web01", "Count": 3, "Zero": 0, "Ratio": 0.25, "Big": 1000000.0, "Empty": "",
    "List": ["a", "b", "c"], "None": [], "Null": null, "Yes": true, "No": false,
    "Map": {"zeta": 1, "alpha": 2, "mid": 3},
    "Site": {"Domain": "example.org", "Owner": {"Name": "alice"}}
  })J"));
}

using testing::Case;

// Renders text in text mode, or returns the error message prefixed by "error: ".
std::string render(std::string_view text, const Value& data = testData(), FuncMap funcs = {}) {
  // The fixed name t.tmpl is what the expected error messages quote, as in "template: t.tmpl:1:".
  // The default data is built again for each call, so no case can see changes made by another.
  return testing::Render(Mode::kText, "t.tmpl", text, data, std::move(funcs));
}

// The cases run against the default data with no custom functions; a table that needs its own
// functions has to call testing::RunCases with its own lambda, as the test of values outliving
// their sources does.
void runCases(std::span<const Case> cases) {
  testing::RunCases(cases, [](std::string_view text) { return render(text); });
}

// Some rows rest on fine points of the syntax. Assigning with = inside an if changes the outer $x,
// so 2 is printed after the end. A character literal is a number, so 'a' prints 97. Trimming
// removes line breaks as well as spaces, on the side where the marker stands. In {{3 -1}} the
// minus is not next to a delimiter, so it belongs to the number -1, and the action becomes the
// literal 3 given an argument, which is an error.
TEST(TextMode, ActionsFieldsAndVariables) {
  const Case cases[] = {
      {"field", "{{.Name}}", "web01"},
      {"nested fields", "{{.Site.Owner.Name}}", "alice"},
      {"dot", "{{.List}}", "[a b c]"},
      {"map prints sorted", "{{.Map}}", "map[alpha:2 mid:3 zeta:1]"},
      {"missing key prints no value", "{{.Nope}}", "<no value>"},
      {"field of missing key", "{{.Nope.Deeper}}", "<no value>"},
      {"null prints nil", "{{.Null}}", "<nil>"},
      {"float shortest", "{{.Ratio}} {{.Big}}", "0.25 1e+06"},
      {"dollar is the data", "{{with .Site}}{{$.Name}}/{{.Domain}}{{end}}", "web01/example.org"},
      {"declare and assign", "{{$x := 1}}{{if .Yes}}{{$x = 2}}{{end}}{{$x}}", "2"},
      {"variable fields", "{{$s := .Site}}{{$s.Owner.Name}}", "alice"},
      {"parenthesised chain", "{{(index .Site \"Owner\").Name}}", "alice"},
      {"literals", "{{1}} {{-2}} {{0x1F}} {{1.5}} {{'a'}} {{\"q\\\"\"}} {{`raw\\n`}} {{true}}",
       "1 -2 31 1.5 97 q\" raw\\n true"},
      {"comment", "a{{/* nothing */}}b", "ab"},
      {"trim markers", "a  {{- .Name -}}  \n b", "aweb01b"},
      {"trim around comment", "a \n{{- /* x */ -}}\n b", "ab"},
      {"no trim without space", "{{3 -1}}",
       "error: template: t.tmpl:1: executing \"t.tmpl\" at <3 -1>: can't give argument to "
       "non-function 3 -1"},
  };
  runCases(cases);
}

// In the break and continue row, a is printed, b is skipped by continue, and c reaches break
// before the print, which leaves "a". Ranging over Map without variables gives 2, 1 and 3 sorted
// by their keys alpha, mid, zeta, hence "231". The undefined $v after its range is found in
// parsing, so its message lacks the "executing" part that the range over a string has.
TEST(TextMode, ControlStructures) {
  const Case cases[] = {
      {"if else", "{{if .Zero}}y{{else}}n{{end}}", "n"},
      {"else if chain", "{{if .No}}1{{else if .Empty}}2{{else if .Count}}3{{else}}4{{end}}", "3"},
      {"with sets dot", "{{with .Site.Owner}}{{.Name}}{{end}}", "alice"},
      {"with else", "{{with .Empty}}x{{else}}empty{{end}}", "empty"},
      {"else with", "{{with .Empty}}x{{else with .Name}}{{.}}{{end}}", "web01"},
      {"range list", "{{range .List}}<{{.}}>{{end}}", "<a><b><c>"},
      {"range index", "{{range $i, $v := .List}}{{$i}}={{$v}} {{end}}", "0=a 1=b 2=c "},
      {"range map in key order", "{{range $k, $v := .Map}}{{$k}}:{{$v}},{{end}}",
       "alpha:2,mid:3,zeta:1,"},
      {"range map values", "{{range .Map}}{{.}}{{end}}", "231"},
      {"range else on empty", "{{range .None}}x{{else}}none{{end}}", "none"},
      {"range over null", "{{range .Null}}x{{else}}none{{end}}", "none"},
      {"range over int", "{{range $i := 3}}{{$i}}{{end}}", "012"},
      {"break and continue",
       "{{range .List}}{{if eq . \"b\"}}{{continue}}{{end}}{{if eq . "
       "\"c\"}}{{break}}{{end}}{{.}}{{end}}",
       "a"},
      {"range variable scope", "{{range $v := .List}}{{end}}{{$v}}",
       "error: template: t.tmpl:1: undefined variable \"$v\""},
      {"range over string fails", "{{range .Name}}{{end}}",
       "error: template: t.tmpl:1: executing \"t.tmpl\": range can't iterate over web01"},
  };
  runCases(cases);
}

// The operators and and or return an operand, not a boolean: .Count and .Empty yield the empty
// string, so nothing stands before the bar, and or with no true operand yields its last one, 0.
// The last row proves lazy evaluation: index 9 of a list of three would be an error, so printing
// "false" means that the operand was not evaluated.
TEST(TextMode, Truthiness) {
  const Case cases[] = {
      {"false", "{{if .No}}t{{else}}f{{end}}", "f"},
      {"zero", "{{if .Zero}}t{{else}}f{{end}}", "f"},
      {"empty string", "{{if .Empty}}t{{else}}f{{end}}", "f"},
      {"null", "{{if .Null}}t{{else}}f{{end}}", "f"},
      {"missing", "{{if .Nope}}t{{else}}f{{end}}", "f"},
      {"empty list", "{{if .None}}t{{else}}f{{end}}", "f"},
      {"zero float", "{{if 0.0}}t{{else}}f{{end}}", "f"},
      {"true", "{{if .Yes}}t{{else}}f{{end}}", "t"},
      {"list", "{{if .List}}t{{else}}f{{end}}", "t"},
      {"map", "{{if .Map}}t{{else}}f{{end}}", "t"},
      {"not", "{{not .Empty}} {{not .Count}}", "true false"},
      {"and returns the deciding value", "{{and .Count .Empty .Name}}|{{and .Count .Name}}",
       "|web01"},
      {"or returns the deciding value", "{{or .Empty .Zero .Name}}|{{or .Empty .Zero}}", "web01|0"},
      {"and stops early", "{{and .No (index .List 9)}}", "false"},
  };
  runCases(cases);
}

// Here eq with several arguments is true when the first equals one of the others, so "x" does not
// spoil the match with "web01". The print function puts a space between two neighbours when
// neither is a string, which turns 1 2 "a" 3 "b" into "1 2a3b". The long print has 14 arguments.
// Bounds of slice are half open, so 1 to 3 of "web01" is "eb". In the pipeline row, 3 arrives
// after the written 1 and lands on %s, which reports an integer of the wrong kind in the output
// instead of failing.
TEST(TextMode, Builtins) {
  const Case cases[] = {
      {"eq", "{{eq .Count 3}} {{eq .Name \"x\" \"web01\"}} {{eq .Ratio 0.25}} {{eq 2 2.0}}",
       "true true true true"},
      {"ne lt le gt ge", "{{ne 1 2}} {{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1 2}}",
       "true true true true false"},
      {"incompatible comparison", "{{lt .Name 1}}",
       "error: template: t.tmpl:1: executing \"t.tmpl\" at <lt .Name 1>: error calling lt: "
       "incompatible types for comparison"},
      {"len", "{{len .List}} {{len .Name}} {{len .Map}}", "3 5 3"},
      {"index", "{{index .List 1}} {{index .Map \"mid\"}} {{index .Site \"Owner\" \"Name\"}}",
       "b 3 alice"},
      {"index out of range", "{{index .List 3}}",
       "error: template: t.tmpl:1: executing \"t.tmpl\" at <index .List 3>: error calling index: "
       "index out of range: 3"},
      {"slice", "{{slice .List 1}} {{slice .List 0 2}} {{slice .Name 1 3}}", "[b c] [a b] eb"},
      {"print", "{{print 1 2 \"a\" 3 \"b\"}}", "1 2a3b"},
      {"more arguments than a call holds in place",
       "{{print 1 \"a\" .Name 2 3 4 5 \"b\" .Count 6 7 8 9 10}} {{print 1 2 3 4 5 6}}",
       "1aweb012 3 4 5b3 6 7 8 9 10 1 2 3 4 5 6"},
      {"println", "{{println 1 \"a\"}}", "1 a\n"},
      {"printf verbs",
       "{{printf \"%s|%d|%v|%q|%x|%05d|%.1f|%5s|%-4d|\" .Name .Count .List .Name 255 42 .Ratio "
       "\"ab\" 7}}",
       "web01|3|[a b c]|\"web01\"|ff|00042|0.2|   ab|7   |"},
      {"printf bad verb and missing", "{{printf \"%d %s\" \"x\"}}", "%!d(string=x) %!s(MISSING)"},
      {"printf whole number as float", "{{printf \"%.2f\" 3}}", "3.00"},
      {"printf types", "{{printf \"%T %T %T\" .Count .Name .Map}}",
       "int string map[string]interface {}"},
      {"html", "{{html \"<a href='x'>&</a>\"}}", "&lt;a href=&#39;x&#39;&gt;&amp;&lt;/a&gt;"},
      {"js", "{{js \"it's <b>\"}}", "it\\'s \\u003Cb\\u003E"},
      {"urlquery", "{{urlquery \"a b&c=d/é\"}}", "a+b%26c%3Dd%2F%C3%A9"},
      {"pipeline passes last argument", "{{.Count | printf \"%d-%s\" 1}}", "1-%!s(int=3)"},
      {"parenthesised", "{{printf \"%d\" (len .List)}}", "3"},
  };
  runCases(cases);
}

TEST(TextMode, CustomFunctionsAndCall) {
  FuncMap funcs = {
      {"upper",
       [](std::span<const Value> a) -> base::Result<Value> {
         // A call without arguments gives an empty string, since reading a[0] of an empty span
         // would be undefined.
         std::string s = a.empty() ? "" : a[0].AsString();
         // The cast to unsigned char comes first because std::toupper is undefined for negative
         // values other than EOF, and a plain char can be negative for bytes above 127.
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return Value(s);
       }},
      {"fail", [](std::span<const Value>) -> base::Result<Value> { return base::Err("boom"); }},
  };
  // The same function is reached by a written argument and by a piped one; both must arrive as
  // a[0].
  EXPECT_EQ(render("{{upper .Name}} {{.Name | upper}}", testData(), funcs), "WEB01 WEB01");
  // Once the function fails, the expected result is the message alone: the "ok " before the action
  // does not show up in what render returns.
  EXPECT_EQ(render("ok {{fail}} never", testData(), funcs),
            "error: template: t.tmpl:1: executing \"t.tmpl\" at <fail>: error calling fail: boom");

  // Here the function is a value in the data and not an entry of the FuncMap. The builtin call
  // takes it as its first argument and passes the rest on, so 2 and 3 become a[0] and a[1] and the
  // sum prints as 5. The lambda reads both places without looking at the size, so a template that
  // uses Add has to give two arguments.
  Map data = {{"Add", Value(Func([](std::span<const Value> a) -> base::Result<Value> {
                 return Value(a[0].AsInt() + a[1].AsInt());
               }))}};
  EXPECT_EQ(render("{{call .Add 2 3}}", Value(data)), "5");
  // A missing key gives call nothing to run. The error is reported as one of call itself, with the
  // whole command quoted.
  EXPECT_EQ(render("{{call .Nope}}", Value(data)),
            "error: template: t.tmpl:1: executing \"t.tmpl\" at <call .Nope>: error calling call: "
            "call of nil");
}

// A call's arguments are held in place up to a dozen and in a list of their own beyond: a
// function gets each in its order, with the pipeline's value last, however many there are.
TEST(TextMode, AFunctionGetsEveryArgumentInOrder) {
  // The comma goes in front of an item once s has text, so a leading argument with empty text
  // would leave no trace. The arguments used below all print as something, which keeps the count
  // of items visible in the result.
  FuncMap funcs = {{"join", [](std::span<const Value> a) -> base::Result<Value> {
                      std::string s;
                      for (const Value& v : a) s += (s.empty() ? "" : ",") + v.Text();
                      return Value(s);
                    }}};
  // Counts from 0 to 20 pass the dozen from both sides. In the piped form the function gets n + 1
  // arguments, so there the boundary is crossed one step earlier, at n = 12.
  for (int n = 0; n <= 20; n++) {
    SCOPED_TRACE(n);
    std::string args, want;
    // For n = 4 the loop builds the arguments " 0 .Name $v 3" and expects "0,web01,web01,3", as
    // .Name and $v hold the same text.
    for (int i = 0; i < n; i++) {
      // Literals, fields and variables in turn.
      args += i % 3 == 0 ? " " + std::to_string(i) : i % 3 == 1 ? " .Name" : " $v";
      want += (want.empty() ? "" : ",") + (i % 3 == 0 ? std::to_string(i) : "web01");
    }
    // Every argument is written in the call; with n = 0 the function gets an empty span and the
    // result is empty.
    EXPECT_EQ(render("{{$v := .Name}}{{join" + args + "}}", testData(), funcs), want);
    // The piped Count has to come out last. With n = 0 it is the sole argument, so the expected
    // text is "3" without a comma.
    EXPECT_EQ(render("{{$v := .Name}}{{.Count | join" + args + "}}", testData(), funcs),
              want + (want.empty() ? "" : ",") + "3");
  }
}

// Execution hands values on without copying them where their owner outlives the use; these
// are the places where the owner goes away or changes while the value is still in use.
TEST(TextMode, ValuesOutliveTheirSources) {
  // The template calls site for a value that no variable and no data holds on to, so a reference
  // into it is good just as long as the execution keeps the map alive.
  FuncMap funcs = {
      // A new map at every call, owned by nothing but the pipeline that called it.
      {"site",
       [](std::span<const Value>) -> base::Result<Value> {
         // Forty characters are more than the usual std::string implementations keep inside the
         // object, so the text lies in memory of its own, and reading it after the map is gone
         // would touch freed memory. The cases print its length, 40.
         return Value(Map{{"Owner", Value(Map{{"Name", Value(std::string(40, 'o'))}})}});
       }},
  };
  // Each row uses a value after its variable was changed, its list of variables grew, or its
  // temporary could have ended. In the row with $s = 2 as an argument, the piped example.org was
  // taken from $s.Domain before the assignment: printf gets 2 first and example.org last, and the
  // later {{$s}} shows the new 2. The row with 18 declarations prints their values, 1 to 9, 0,
  // then 1 to 8, followed by the alice that was piped in before they were made.
  const Case cases[] = {
      {"with over a variable that is reassigned in the body",
       "{{$s := .Site}}{{with $s.Owner}}{{$s = 0}}{{.Name}}{{end}}", "alice"},
      {"with over a variable while the body declares many more",
       "{{$s := .Site}}{{with $s.Owner}}{{$a := 1}}{{$b := 2}}{{$c := 3}}{{$d := 4}}"
       "{{$e := 5}}{{$f := 6}}{{$g := 7}}{{$h := 8}}{{$i := 9}}{{.Name}}{{end}}",
       "alice"},
      {"range over a variable that is reassigned in the body",
       "{{$l := .List}}{{range $l}}{{$l = 0}}{{.}}{{end}}", "abc"},
      {"field of a function's value", "{{with (site).Owner}}{{len .Name}}{{end}}", "40"},
      {"function's value as dot of a template",
       "{{define \"n\"}}{{$x := 1}}{{$y := 2}}{{len .Owner.Name}}{{end}}{{template \"n\" site}}",
       "40"},
      {"or keeps the pipeline's value", "{{site | or false | len}}", "1"},
      {"and keeps a variable's value after the variable changes",
       "{{$s := .Site}}{{with and true $s}}{{$s = 0}}{{.Domain}}{{end}}", "example.org"},
      {"a parenthesised declaration between a variable and its use",
       "{{$s := .Name}}{{$s | printf \"%s %v\" (($t := 1) | print)}}", "1 web01"},
      {"an argument that reassigns the variable the pipeline's value came from",
       "{{$s := .Site}}{{$s.Domain | printf \"%v %v\" ($s = 2)}} {{$s}}", "2 example.org 2"},
      {"arguments that declare enough variables to move them all",
       "{{$s := .Site.Owner}}{{$s.Name | printf \"%v%v%v%v%v%v%v%v%v%v%v%v%v%v%v%v%v%v %v\" "
       "($a := 1) ($b := 2) ($c := 3) ($d := 4) ($e := 5) ($f := 6) ($g := 7) ($h := 8) ($i := 9) "
       "($j := 0) ($k := 1) ($l := 2) ($m := 3) ($n := 4) ($o := 5) ($p := 6) ($q := 7) "
       "($r := 8)}}",
       "123456789012345678 alice"},
      {"a variable's field printed after the variable changes in the same block",
       "{{$s := .Site}}{{with $s.Owner}}{{$s.Domain}}{{$s = .}}{{$s.Name}}{{end}}",
       "example.orgalice"},
  };
  // The cases need the site function, so they go past runCases; the lambda supplies the functions
  // and new data for every case.
  testing::RunCases(cases, [&](std::string_view text) { return render(text, testData(), funcs); });
}

// Names are shared by the whole set: a template defined while one file is parsed can be called
// from another file, and a file itself is executed by the name given to Parse.
TEST(TextMode, DefineTemplateAndBlockAcrossFiles) {
  Set set(Mode::kText);
  // A block defines the template body and calls it on the spot with the dot it is given, so this
  // file also works with no other definition of body.
  ASSERT_TRUE(set.Parse("base.tmpl", "[{{block \"body\" .}}default {{.Name}}{{end}}]"));
  ASSERT_TRUE(set.Parse("parts.tmpl",
                        "{{define \"row\"}}<{{.}}>{{end}}{{define \"rows\"}}{{range .}}{{template "
                        "\"row\" .}}{{end}}{{end}}"));
  // The second call of row passes no argument, so its dot is missing and prints as "<no value>".
  // Together with the angle brackets of row itself that becomes "<<no value>>".
  ASSERT_TRUE(set.Parse("page.tmpl", "{{template \"rows\" .List}}|{{template \"row\"}}"));
  // Lookup knows templates made by define, not just the names given to Parse.
  EXPECT_TRUE(set.Lookup("row"));
  EXPECT_FALSE(set.Lookup("nope"));

  std::string out;
  ASSERT_TRUE(set.Execute(out, "page.tmpl", testData()));
  EXPECT_EQ(out, "<a><b><c>|<<no value>>");
  // The string is emptied between executions so that each comparison is about one page.
  out.clear();
  ASSERT_TRUE(set.Execute(out, "base.tmpl", testData()));
  EXPECT_EQ(out, "[default web01]");

  // A later definition replaces the block's default.
  Set over(Mode::kText);
  // A second set is needed, as the first one was frozen by the executions above and would refuse
  // another Parse.
  ASSERT_TRUE(over.Parse("base.tmpl", "[{{block \"body\" .}}default{{end}}]"));
  ASSERT_TRUE(over.Parse("page.tmpl", "{{define \"body\"}}page {{.Name}}{{end}}"));
  out.clear();
  // The file executed is still base.tmpl: its brackets stay, and just the call of body leads to
  // the text from page.tmpl, with the dot that the block hands on.
  ASSERT_TRUE(over.Execute(out, "base.tmpl", testData()));
  EXPECT_EQ(out, "[page web01]");

  EXPECT_FALSE(over.Parse("late.tmpl", "x")) << "a set is frozen once executed";
}

TEST(TextMode, ParseErrorsNameFileLineAndProblem) {
  const Case cases[] = {
      {"unknown function", "line1\n{{foo 1}}",
       "error: template: t.tmpl:2: function \"foo\" not defined"},
      {"unclosed action", "{{.Name", "error: template: t.tmpl:1: unclosed action"},
      {"missing end", "{{if .Yes}}x", "error: template: t.tmpl:1: unexpected EOF in input"},
      {"stray end", "x{{end}}", "error: template: t.tmpl:1: unexpected {{end}}"},
      {"undefined variable", "\n\n{{$nope}}",
       "error: template: t.tmpl:3: undefined variable \"$nope\""},
      {"break outside range", "{{break}}",
       "error: template: t.tmpl:1: {{break}} outside {{range}}"},
      {"unterminated string", "{{\"abc}}", "error: template: t.tmpl:1: unterminated quoted string"},
      {"bad comment", "{{/* x */ .Name}}",
       "error: template: t.tmpl:1: comment ends before closing delimiter"},
      {"empty pipeline", "{{}}", "error: template: t.tmpl:1: missing value for command"},
      {"literal in later stage", "{{.Name | 3}}",
       "error: template: t.tmpl:1: non executable command in pipeline stage 2"},
      {"bad number", "{{3x}}", "error: template: t.tmpl:1: bad number syntax: \"3x\""},
      {"nil command", "{{nil}}",
       "error: template: t.tmpl:1: executing \"t.tmpl\" at <nil>: nil is not a command"},
      {"unknown template", "a{{template \"nope\"}}",
       "error: template: t.tmpl:1: executing \"t.tmpl\": no such template \"nope\""},
  };
  runCases(cases);
}

TEST(TextMode, ExecutionErrorsStopTheOutput) {
  Set set(Mode::kText);
  // The failing action stands between two pieces of plain text, so the output shows exactly how
  // far the execution came.
  ASSERT_TRUE(set.Parse("t.tmpl", "before\n{{.Name.Deep}}\nafter"));
  std::string out;
  auto r = set.Execute(out, "t.tmpl", testData());
  ASSERT_FALSE(r);
  // The message comes straight from the Set here, so it has no "error: " in front, which is
  // something render adds.
  EXPECT_EQ(
      r.error().message(),
      "template: t.tmpl:2: executing \"t.tmpl\" at <.Name.Deep>: can't evaluate field Deep in "
      "type string");
  // Text written before the failure stays in the string, including the line break. A caller that
  // must not show half a page has to drop the string itself when Execute fails.
  EXPECT_EQ(out, "before\n");

  out.clear();
  // An unknown name is an error of Execute with nothing written, not an empty page.
  r = set.Execute(out, "missing.tmpl", testData());
  ASSERT_FALSE(r);
  EXPECT_EQ(out, "");

  Set loop(Mode::kText);
  // Template a calls itself with no condition to stop it. Parsing accepts that, since recursion is
  // allowed, so the limit on depth during execution is what ends it with an error in place of an
  // exhausted stack.
  ASSERT_TRUE(loop.Parse("t.tmpl", "{{define \"a\"}}{{template \"a\"}}{{end}}{{template \"a\"}}"));
  r = loop.Execute(out, "t.tmpl", Value());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("exceeded maximum template depth"), std::string::npos);
}

// Where an execution stops and what it says: the output up to the failing action, and the
// file, line, template and command of the failure, wherever in the walk it happens (a range's
// row or else, a called template, a function's argument, a later command of a pipeline, a
// lazily evaluated operand), in both modes.
TEST(Set, ExecutionErrorsNameTheirPlaceAndKeepWhatCameBefore) {
  // The message is written without its leading "template: ", which the comparison adds. An empty
  // message means that the row must succeed, and out is then the complete output.
  struct Row {
    const char* name;
    const char* text;
    const char* out;  // what was written before the failure
    const char* message;
  };
  const Row rows[] = {
      {"field of a text", "a{{.Name}}\n{{.Name.Deep}}b", "aweb01\n",
       "t.tmpl:2: executing \"t.tmpl\" at <.Name.Deep>: can't evaluate field Deep in type string"},
      {"in a range row", "{{range $i, $e := .List}}{{$i}}{{if eq $i 1}}\n{{$e.X}}{{end}}{{end}}",
       "01\n", "t.tmpl:2: executing \"t.tmpl\" at <$e.X>: can't evaluate field X in type string"},
      {"in a range's else", "{{range .None}}x{{else}}e{{.Null.X}}{{end}}", "e",
       "t.tmpl:1: executing \"t.tmpl\" at <.Null.X>: nil pointer evaluating interface {}.X"},
      {"in a called template",
       "{{define \"row\"}}[{{.Domain}}]\n\n{{.Owner.Name.X}}{{end}}s{{template \"row\" .Site}}e",
       "s[example.org]\n\n",
       "t.tmpl:3: executing \"row\" at <.Owner.Name.X>: can't evaluate field X in type string"},
      {"back in the caller after a call",
       "{{define \"row\"}}[{{.}}]{{end}}{{template \"row\" .Name}}\n{{.Count.X}}", "[web01]\n",
       "t.tmpl:2: executing \"t.tmpl\" at <.Count.X>: can't evaluate field X in type int"},
      {"no such template", "a{{template \"nowhere\" .}}b", "a",
       "t.tmpl:1: executing \"t.tmpl\": no such template \"nowhere\""},
      {"in a function's argument", "{{printf \"%s\" (.Site.Domain.X)}}", "",
       "t.tmpl:1: executing \"t.tmpl\" at <.Site.Domain.X>: can't evaluate field X in type "
       "string"},
      {"a failing function", "a{{with .Site}}{{.Domain}}{{fail .Domain}}{{end}}", "aexample.org",
       "t.tmpl:1: executing \"t.tmpl\" at <fail .Domain>: error calling fail: boom"},
      {"a later command of a pipeline", "{{.Name | printf \"%s-%s\" .Count | fail}}", "",
       "t.tmpl:1: executing \"t.tmpl\" at <fail>: error calling fail: boom"},
      {"a variable's field", "{{$s := .Site}}{{$s.Domain}} {{$s.Domain.X}}", "example.org ",
       "t.tmpl:1: executing \"t.tmpl\" at <$s.Domain.X>: can't evaluate field X in type string"},
      {"a field given arguments", "{{.Site.Domain 1}}", "",
       "t.tmpl:1: executing \"t.tmpl\" at <.Site.Domain 1>: Domain is not a method but has "
       "arguments"},
      {"and with nothing", "{{and}}", "",
       "t.tmpl:1: executing \"t.tmpl\" at <and>: wrong number of args for and: want at least 1 "
       "got 0"},
      {"and reaching the failing operand", "{{and .Name .Name.X}}", "",
       "t.tmpl:1: executing \"t.tmpl\" at <and .Name .Name.X>: can't evaluate field X in type "
       "string"},
      {"or stopping before it", "{{or .Name .Name.X}}|{{and .Zero .Zero.X}}", "web01|0", ""},
      {"range over a text", "a{{range .Name}}x{{end}}", "a",
       "t.tmpl:1: executing \"t.tmpl\": range can't iterate over web01"},
      {"missing keys and nil read on",
       "{{.Nope}}{{.Nope.Deeper}}|{{with .Null}}x{{end}}|{{$.Name}}", "<no value><no value>||web01",
       ""},
  };
  FuncMap funcs = {
      {"fail", [](std::span<const Value>) -> base::Result<Value> { return base::Err("boom"); }}};
  // The place and wording of an error must not depend on the mode, so each row runs in both; the
  // two exceptions are picked out by the row's name, and renaming those rows would break the test.
  for (Mode mode : {Mode::kText, Mode::kHTML}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (mode == Mode::kHTML ? " (HTML)" : " (text)"));
      // Every row gets a set of its own: several define a template called row, all use the file
      // name t.tmpl, and a set that was executed takes no more files.
      Set set(mode, funcs);
      ASSERT_TRUE(set.Parse("t.tmpl", row.text));
      std::string out;
      auto r = set.Execute(out, "t.tmpl", testData());
      // HTML mode refuses a call of an unknown template before it writes anything.
      if (mode == Mode::kHTML && std::string_view(row.name) == "no such template") continue;
      std::string want = row.out;
      // HTML mode prints a missing key as nothing.
      if (mode == Mode::kHTML && std::string_view(row.name).starts_with("missing"))
        want = "||web01";
      // The output is compared for failing rows too, before the result is looked at, so a wrong
      // text and a wrong message are both reported.
      EXPECT_EQ(out, want);
      if (*row.message == '\0') {
        EXPECT_TRUE(r) << r.error().message();
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), std::string("template: ") + row.message);
      }
    }
  }
}

// A writer that fails: the execution stops at the piece it refused and says the writer's error.
TEST(TextMode, AWritersFailureEndsTheExecution) {
  struct Refusing : base::Writer {
    // Counts the attempts, with the refused one included.
    int pieces = 0;
    base::Result<void> Write(std::string_view) override {
      // The first piece is accepted, so the failure comes in the middle of the output and not at
      // its start.
      if (++pieces > 1) return base::Err("connection closed");
      return {};
    }
  } w;
  Set set(Mode::kText);
  // The full text would be 428,890 bytes, enough to be handed over in more than one piece; a short
  // page might reach the writer in a single call and never meet the refusal.
  ASSERT_TRUE(set.Parse("t.tmpl", "{{range $i := 40000}}line {{$i}}\n{{end}}"));
  auto r = set.Execute(w, "t.tmpl", Value());
  ASSERT_FALSE(r);
  // The writer's error comes back unchanged, without a template name or line, as no action of the
  // template is at fault.
  EXPECT_EQ(r.error().message(), "connection closed");
  // One accepted and one refused piece: after the refusal the execution neither tries again nor
  // sends what is left.
  EXPECT_EQ(w.pieces, 2);
}

TEST(TextMode, StreamsToAWriter) {
  // Keeps a copy of each piece, because a string_view does not own its bytes and says nothing
  // about how long they last after the call.
  struct Chunks : base::Writer {
    std::vector<std::string> parts;
    base::Result<void> Write(std::string_view d) override {
      parts.emplace_back(d);
      return {};
    }
  } w;
  Set set(Mode::kText);
  ASSERT_TRUE(set.Parse("t.tmpl", "{{range $i := 12000}}line {{$i}}\n{{end}}"));
  ASSERT_TRUE(set.Execute(w, "t.tmpl", Value()));
  // Asks for more than one piece but not for a certain number, so the flush size can change
  // without breaking the test.
  EXPECT_GT(w.parts.size(), 1u);
  // Pieces may end in the middle of a line, so they are joined before the text is checked; the
  // first and last lines show that neither end was lost.
  std::string all;
  for (const auto& p : w.parts) all += p;
  EXPECT_TRUE(all.starts_with("line 0\nline 1\n"));
  EXPECT_TRUE(all.ends_with("line 11999\n"));
}

// A writer that keeps what it is handed, as a response keeps a page as its own buffer: a page
// shorter than the flush size comes whole, a longer one in pieces, and what the writer gives
// back in exchange leaves no trace in what follows.
TEST(TextMode, HandsAWriterItsBuffer) {
  struct Taker : base::Writer {
    std::vector<std::string> parts;
    // Counts calls of the plain Write, the path on which the writer has to copy the bytes.
    int copied = 0;
    base::Result<void> Write(std::string_view d) override {
      copied++;
      parts.emplace_back(d);
      return {};
    }
    // Swapping with a new empty string takes over the buffer without copying the text. The string
    // is then filled with other words on purpose: the engine has to clear what it gets back before
    // it writes on, or "left by the writer" would turn up in the joined text.
    base::Result<void> WriteTaking(std::string& d) override {
      parts.emplace_back();
      parts.back().swap(d);
      d = "left by the writer";
      return {};
    }
  };
  // Hides the testing::Case used elsewhere for the length of this test.
  struct Case {
    int lines;
    bool whole;
  };
  // A hundred lines are 790 bytes and must come in one piece; 12,000 lines are 120,890 bytes and
  // must be split.
  for (Case c : {Case{100, true}, Case{12000, false}}) {
    SCOPED_TRACE(c.lines);
    Set set(Mode::kText);
    // The dot is the integer passed to Execute, so one template gives pages of any length.
    ASSERT_TRUE(set.Parse("t.tmpl", "{{range $i := .}}line {{$i}}\n{{end}}"));
    std::string want;
    // The same page executed into a string serves as the reference, so the two kinds of output are
    // held against each other.
    ASSERT_TRUE(set.Execute(want, "t.tmpl", Value(c.lines)));
    Taker w;
    ASSERT_TRUE(set.Execute(w, "t.tmpl", Value(c.lines)));
    // Compares two booleans, so the test also fails if the long page comes in one piece.
    EXPECT_EQ(w.parts.size() == 1, c.whole);
    // With no call of Write, every piece, the last one included, went through WriteTaking.
    EXPECT_EQ(w.copied, 0);
    std::string all;
    for (const auto& p : w.parts) all += p;
    EXPECT_EQ(all, want);
  }
}

// In text mode the name "a<b&c" must reach the unit file as it is, where HTML mode would escape
// it. The quota line is written because 150 is greater than 0; with a quota of 0 the whole line
// would be left out, line break included.
TEST(TextMode, SliceUnitRendersUnescaped) {
  Set set(Mode::kText);
  ASSERT_TRUE(set.Parse("slice.tmpl",
                        "# Resource limits for hosting account \"{{.Username}}\".\n[Unit]\n"
                        "Description=Hosting account {{.Username}}\n{{if gt .CPUQuota 0}}"
                        "CPUQuota={{.CPUQuota}}%\n{{end}}"));
  std::string out;
  Map account = {{"Username", Value("a<b&c")}, {"CPUQuota", Value(150)}};
  ASSERT_TRUE(set.Execute(out, "slice.tmpl", Value(account)));
  EXPECT_EQ(out,
            "# Resource limits for hosting account \"a<b&c\".\n[Unit]\nDescription=Hosting "
            "account a<b&c\nCPUQuota=150%\n");
}

// How many of rounds executions of name on each of threads threads at once fail or give other
// than want.
int wrongOfConcurrent(const Set& set, std::string_view name, const std::function<Value()>& data,
                      const std::string& want, int threads, int rounds) {
  std::vector<std::thread> running;
  // All threads add to this counter, so it is atomic. Failures are counted and not asserted in the
  // threads, which leaves one check for the caller to make.
  std::atomic<int> bad = 0;
  for (int t = 0; t < threads; t++) {
    // The lambda refers to the caller's set, data and want; that holds because the threads are
    // joined before the function returns. The function data is called from several threads at
    // once, so it must not change shared state.
    running.emplace_back([&] {
      for (int i = 0; i < rounds; i++) {
        std::string out;
        // The output string is new in each round, so one failed execution cannot spoil the next
        // comparison.
        if (!set.Execute(out, name, data()) || out != want) bad++;
      }
    });
  }
  // Joining comes before the counter is read, so the result is final; it is also required, as
  // destroying a std::thread that is still joinable ends the program.
  for (auto& t : running) t.join();
  return bad;
}

TEST(Set, ExecutesConcurrently) {
  Set set(Mode::kHTML);
  ASSERT_TRUE(set.Parse("p.html", "{{range .List}}<li title=\"{{.}}\">{{.}}</li>{{end}}"));
  std::string want;
  // This execution on one thread gives the reference text and also freezes the set before the
  // threads start.
  ASSERT_TRUE(set.Execute(want, "p.html", testData()));
  // Eight threads with 200 rounds make 1,600 executions, each with data built for it alone.
  EXPECT_EQ(wrongOfConcurrent(set, "p.html", testData, want, 8, 200), 0);
}

// A template called with a literal dot, reading nothing but its dot and pure functions, prints
// the same at every execution and is printed once, when the set is frozen. Each row is
// rendered by a set that folds nothing and by one that does, in both modes, for two states
// of the data and of what an impure function answers: the texts must be the same, and the
// counted constant function inside the template must run again exactly where a call cannot
// be printed once.
TEST(Set, ConstantTemplateCallsPrintAsExecutionDoes) {
  // The flag once decides which way the count of calls is checked; the text must match in either
  // case.
  struct Row {
    const char* name;
    const char* text;
    bool once;  // the call is printed when the set is frozen
  };
  // The rows marked false each break one condition: the argument comes from the data or a
  // variable, an impure function is called directly or further down, or the call recurs or fails.
  // The row with len shows that a function of the set takes the place of the builtin of that name
  // and with it loses the builtin's purity. The recursive row ends by itself, printing 1 and then
  // 3, and is still left to the execution.
  const Row rows[] = {
      {"literal map",
       "{{define \"b\"}}<b title=\"{{c .t}}\">{{c .l}}</b>{{end}}"
       "<p>{{template \"b\" (dict \"l\" \"<x>\" \"t\" (c \"a\\\"b\"))}}</p>",
       true},
      {"in an attribute and a script",
       "{{define \"b\"}}{{c .l}}{{end}}<a title=\"{{template \"b\" (dict \"l\" \"<q>\")}}\" "
       "href=\"/x?q={{template \"b\" (dict \"l\" \"a&b\")}}\">x</a>"
       "<script>var v = \"{{template \"b\" (dict \"l\" \"</script>\")}}\";</script>",
       true},
      {"nested calls, control, own variables and $",
       "{{define \"b\"}}{{$v := .l}}{{range $i, $x := .xs}}{{template \"i\" $}}{{$i}}{{$x}}"
       "{{$v}}{{end}}{{with .t}}{{c .}}{{else}}none{{end}}{{end}}"
       "{{define \"i\"}}[{{c $.l}}]{{end}}{{template \"b\" (dict \"l\" \"v\" \"xs\" (list 1 2))}}",
       true},
      {"no dot", "{{define \"b\"}}<i>{{c .}}</i>{{end}}{{template \"b\"}}", true},
      {"pure builtins",
       "{{define \"b\"}}{{if eq .t \"submit\"}}{{printf \"%s!\" (c .l)}}{{end}}"
       "{{index .m \"k\"}}{{and .t (not .u)}}{{end}}"
       "{{template \"b\" (dict \"l\" \"x\" \"t\" \"submit\" \"m\" (dict \"k\" 5))}}",
       true},
      {"an argument from the data",
       "{{define \"b\"}}{{c .l}}{{end}}{{template \"b\" (dict \"l\" .X)}}", false},
      {"an argument from a variable",
       "{{define \"b\"}}{{c .l}}{{end}}{{$v := .X}}{{template \"b\" (dict \"l\" $v)}}", false},
      {"the dot handed on", "{{define \"b\"}}{{c .X}}{{end}}{{template \"b\" .}}", false},
      {"an impure function inside",
       "{{define \"b\"}}{{c .l n}}{{end}}{{template \"b\" (dict \"l\" \"v\")}}", false},
      {"an impure function in a template it calls",
       "{{define \"b\"}}{{template \"i\" .}}{{end}}{{define \"i\"}}{{if n}}{{c .l n}}{{end}}{{end}}"
       "{{template \"b\" (dict \"l\" \"v\")}}",
       false},
      {"a function of the set named as a builtin",
       "{{define \"b\"}}{{c (len .l)}}{{end}}{{template \"b\" (dict \"l\" \"v\")}}", false},
      {"a call that recurs",
       "{{define \"r\"}}{{c .}}{{if lt . 3}}{{template \"r\" 3}}{{end}}{{end}}{{template \"r\" 1}}",
       false},
      {"a call that fails",
       "{{define \"b\"}}{{c .l}}{{.l.x}}{{end}}{{template \"b\" (dict \"l\" \"s\")}}", false},
  };
  // Counts the runs of c, the sole evidence of whether a call was executed or had been printed in
  // advance.
  int calls = 0;
  // What n and the set's own len answer; the loop changes it between executions, so output that
  // was printed too early would show the old number.
  int64_t now = 0;
  // The functions c, n and len refer to the two variables above, which therefore have to live as
  // long as the sets that hold the functions.
  FuncMap funcs = {
      {"c",
       [&](std::span<const Value> a) -> base::Result<Value> {
         calls++;
         // Gives back the last argument: {{c .l n}} prints the answer of n, so the text changes
         // with the state as well as the count.
         return a.empty() ? Value() : a.back();
       }},
      {"dict",
       [](std::span<const Value> a) -> base::Result<Value> {
         Map m;
         // Arguments are read in pairs, key then value: "l" "v" gives {l: v}. The bound i + 1
         // leaves out a last key that has no value, and emplace keeps the first of equal keys.
         for (size_t i = 0; i + 1 < a.size(); i += 2) m.emplace(a[i].AsString(), a[i + 1]);
         return m;
       }},
      {"list",
       [](std::span<const Value> a) -> base::Result<Value> { return List(a.begin(), a.end()); }},
      {"n", [&](std::span<const Value>) -> base::Result<Value> { return Value(now); }},
      {"len", [&](std::span<const Value>) -> base::Result<Value> { return Value(now); }},
  };
  // Puts the error message behind the output, so the row with a failing call compares what was
  // written and why it stopped in one string.
  auto run = [](const Set& set, const Value& data) {
    std::string out;
    auto r = set.Execute(out, "p", data);
    return r ? out : out + " error: " + r.error().message();
  };
  for (Mode mode : {Mode::kText, Mode::kHTML}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (mode == Mode::kHTML ? " (HTML)" : " (text)"));
      // The third argument names the functions whose results depend on their arguments alone. The
      // plain set gets no such list and is the reference; n and len are left out of the list for
      // the other because they read the changing number.
      Set plain(mode, funcs), folded(mode, funcs, {"c", "dict", "list"});
      ASSERT_TRUE(plain.Parse("p", row.text));
      ASSERT_TRUE(folded.Parse("p", row.text));
      // Both sets live through the two states, so in the second one the folded set is already
      // frozen with what it printed in the first.
      for (int64_t state : {1, 2}) {
        now = state;
        // The second text needs escaping in HTML, so a value kept from the first state or escaped
        // differently would show.
        Value data = Map{{"X", state == 1 ? "one" : "<two>"}};
        std::string want = run(plain, data);
        run(folded, data);  // the first execution freezes the set
        // Taken after the plain set and the freezing execution have run c, so the difference below
        // comes from a single execution of the folded set.
        int before = calls;
        EXPECT_EQ(run(folded, data), want);
        if (row.once)
          EXPECT_EQ(calls, before) << "a constant call was executed again";
        else
          EXPECT_GT(calls, before) << "a call reading more than its literal dot was printed once";
      }
    }
  }
}

// A field is looked for first where it was found last; rows of other kinds hold the same
// name at other places, or not at all, and threads render them at once.
TEST(Set, FindsFieldsOfRecordsThatHoldThemAtOtherPlaces) {
  Set set(Mode::kHTML);
  ASSERT_TRUE(set.Parse("rows.html", "{{range .}}<td title=\"{{.Name}}\">{{.Name}}</td>{{end}}"));
  List rows;
  std::string want;
  // The position of Name goes 0, 2, absent, 0 from row to row, so the place remembered from the
  // row before is often wrong for the next.
  for (int i = 0; i < 60; i++) {
    std::string name = "n" + std::to_string(i);
    switch (i % 4) {
      case 0:
        rows.push_back(Map{{"Name", name}});
        break;
      case 1:
        rows.push_back(Map{{"A", 1}, {"B", 2}, {"Name", name}, {"Z", 3}});
        break;
      case 2:
        // One key is a letter longer than Name and the other a letter shorter, so a comparison
        // that stopped early would print one of the two texts.
        rows.push_back(Map{{"Names", "not this"}, {"Nam", "nor this"}});
        name.clear();  // no such field: nothing in HTML
        break;
      case 3:
        rows.push_back(Map{{"Name", name}, {"Other", "x"}});
        break;
    }
    // The names consist of a letter and digits, so the expected text needs no escaping of its own.
    want += "<td title=\"" + name + "\">" + name + "</td>";
  }
  Value data(std::move(rows));
  // No execution came before this one, so the four threads also meet at the first execution of the
  // set, the one that freezes it.
  EXPECT_EQ(wrongOfConcurrent(
                set, "rows.html", [&] { return data; }, want, 4, 100),
            0);
}

// Records of other types hold a field of the same name at other places, or do not hold it;
// what was found in a record of one type never answers for a record of another.
TEST(Set, FindsFieldsOfRecordsOfOtherTypesByTheirOwnType) {
  // The three types put the field at index 2, at index 1 and nowhere, and at different distances
  // from the start of the object, so a place remembered for one type would read the wrong bytes in
  // another.
  struct Wide {
    std::string a, b, name;
  };
  struct Narrow {
    int64_t n;
    std::string name;
  };
  struct Without {
    std::string names;
  };
  // A reader is handed the address of the member, not of the record, and casts it back to the
  // member's type. Pairing a member with the wrong reader compiles without complaint, so the lists
  // below have to match the structs.
  auto text = [](const void* m) { return Value::View(*static_cast<const std::string*>(m)); };
  auto number = [](const void* m) { return Value(*static_cast<const int64_t*>(m)); };
  // These objects are there to be measured: the distance between a member and the start of its
  // record is the offset that the type descriptions need.
  static const Wide w;
  static const Narrow n{};
  static const Without o;
  // Works in bytes by way of char pointers, and is right just for a member of the very record
  // passed with it.
  auto at = [](const auto& record, const auto& member) {
    return static_cast<size_t>(reinterpret_cast<const char*>(&member) -
                               reinterpret_cast<const char*>(&record));
  };
  const RecordType wide{
      {{"A", at(w, w.a), text}, {"B", at(w, w.b), text}, {"Name", at(w, w.name), text}}};
  const RecordType narrow{{{"N", at(n, n.n), number}, {"Name", at(n, n.name), text}}};
  const RecordType without{{{"Names", at(o, o.names), text}}};

  Set set(Mode::kHTML);
  ASSERT_TRUE(set.Parse("rows.html", "{{range .}}<td title=\"{{.Name}}\">{{.Name}}</td>{{end}}"));
  List rows;
  std::string want;
  // Rows go through wide, narrow and without in turn, 20 of each, so neighbouring rows are of
  // different types.
  for (int i = 0; i < 60; i++) {
    std::string name = "n" + std::to_string(i);
    switch (i % 3) {
      case 0:
        rows.push_back(Value::Record(wide, std::make_shared<const Wide>(Wide{"x", "y", name})));
        break;
      case 1:
        rows.push_back(Value::Record(narrow, std::make_shared<const Narrow>(Narrow{7, name})));
        break;
      case 2:
        // The field is called Names and holds "not": a lookup that took it for Name would print
        // that word where nothing is expected.
        rows.push_back(Value::Record(without, std::make_shared<const Without>(Without{"not"})));
        name.clear();  // no such field: nothing in HTML
        break;
    }
    want += "<td title=\"" + name + "\">" + name + "</td>";
  }
  Value data(std::move(rows));
  EXPECT_EQ(wrongOfConcurrent(
                set, "rows.html", [&] { return data; }, want, 4, 100),
            0);
}

// One field of a value is read at once, a longer chain by walking it: the same field reached
// either way (as .F of the value, and as .V.F of a map holding it) prints the same and fails
// with the same cause, for every kind of value a field can be asked of, row after row of
// alternating kinds so that each place a name was found last is wrong for the next row.
TEST(Set, OneFieldReadsAsAChainOfFieldsDoes) {
  struct Rec {
    std::string f;
    int64_t n;
  };
  struct Other {
    int64_t pad;
    std::string g, f;
  };
  auto text = [](const void* m) { return Value::View(*static_cast<const std::string*>(m)); };
  auto number = [](const void* m) { return Value(*static_cast<const int64_t*>(m)); };
  // A field that is listed in the type but answers that it has no value, which differs from a name
  // the type does not list at all.
  auto missing = [](const void*) { return Value::Missing(); };
  // The position of F differs between the types: first here, second in the other one, after
  // Absent.
  const RecordType rec{{{"F", offsetof(Rec, f), text}, {"N", offsetof(Rec, n), number}}};
  const RecordType other{{{"Absent", offsetof(Other, g), missing},
                          {"F", offsetof(Other, f), text},
                          {"G", offsetof(Other, g), text}}};
  struct Row {
    const char* name;
    Value v;
  };
  // The values cover maps, records, nil, scalars, a list and a missing value. The second record
  // has the type of the first but an empty F, so it takes the other way through with.
  const Row rows[] = {
      {"map", Value(Map{{"F", Value("a&b")}, {"N", Value(1)}})},
      {"map of other names", Value(Map{{"A", Value(1)}, {"B", Value(2)}, {"F", Value("<f>")}})},
      {"map without it", Value(Map{{"G", Value("g")}})},
      {"map holding nil", Value(Map{{"F", Value()}})},
      {"empty map", Value(Map{})},
      {"record", Value::Record(rec, std::make_shared<const Rec>(Rec{"r\"s", 4}))},
      {"record of another type",
       Value::Record(other, std::make_shared<const Other>(Other{0, "g", "o'f"}))},
      {"record", Value::Record(rec, std::make_shared<const Rec>(Rec{"", 0}))},
      {"nil", Value()},
      {"text", Value("t")},
      {"number", Value(3)},
      {"list", Value(List{Value(1)})},
      {"missing", Value::Missing()},
  };
  // Keeps what follows the last ": ", as the part before it names the file and the field as
  // written, .F or .V.F, which differ between the two templates by design.
  auto cause = [](const std::string& message) { return message.substr(message.rfind(": ") + 2); };
  // F is in most rows; Absent only in the other type, whose reader finds no value there.
  for (Mode mode : {Mode::kText, Mode::kHTML}) {
    for (std::string field : {"F", "Absent"}) {
      Set set(mode);
      std::string f = "." + field;
      // The field is read in three settings: inside an attribute, as the content of an element,
      // and as the condition of with, where a value that counts as false prints no plus sign.
      ASSERT_TRUE(set.Parse(
          "one.html", "<b title=\"{{" + f + "}}\">{{" + f + "}}</b>{{with " + f + "}}+{{end}}"));
      ASSERT_TRUE(set.Parse("chain.html", "<b title=\"{{.V" + f + "}}\">{{.V" + f +
                                              "}}</b>{{with .V" + f + "}}+{{end}}"));
      // In the second round the first row follows the last one of the table, so it starts from
      // whatever place the whole first round left behind.
      for (int round = 0; round < 2; round++) {
        for (const Row& row : rows) {
          SCOPED_TRACE(std::string(row.name) + ", " + field +
                       (mode == Mode::kHTML ? " (HTML)" : " (text)"));
          std::string one, chain;
          auto a = set.Execute(one, "one.html", row.v);
          // Wrapping the value in a map under V makes .V.F reach the very field that .F reads
          // directly.
          auto b = set.Execute(chain, "chain.html", Value(Map{{"V", row.v}}));
          // Compared even when both fail, so the two forms have to stop at the same point of the
          // output.
          EXPECT_EQ(one, chain);
          // Has to hold before the messages are compared, since asking a successful result for its
          // error would be wrong.
          ASSERT_EQ(a.has_value(), b.has_value());
          if (!a) {
            EXPECT_EQ(cause(a.error().message()), cause(b.error().message()));
          }
        }
      }
    }
  }
}

// The rules of std::map, which the pages build their data by.
// Names are compared a word at a time: a name found where it was found last, or by search,
// is the same name at every length, and one that differs in any single byte (the first, the
// last, either side of a word's end) or in its length is another.
TEST(Map, FindsANameOnlyByAllOfItsBytes) {
  // Lengths from 1 to 26 put the end of the name at each position within a word of eight bytes and
  // reach over several words.
  for (size_t n = 1; n <= 26; n++) {
    std::string name;
    for (size_t i = 0; i < n; i++) name += static_cast<char>('a' + i % 26);
    // The tilde sorts after the letters, so the name is at index 0 and the other key at index 1.
    Map m{{name, Value(1)}, {"~", Value(2)}};
    // Guess 0 is right, 1 points at the other key, and 9 lies past the end of a map of two, which
    // FindFrom must accept as a starting point.
    for (size_t guess : {size_t{0}, size_t{1}, size_t{9}}) {
      SCOPED_TRACE(name + " looked for first at " + std::to_string(guess));
      size_t at = guess;
      const Value* found = m.FindFrom(name, at);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->AsInt(), 1);
      for (size_t i = 0; i < n; i++) {
        std::string other = name;
        // Flips a single bit, which turns a letter into its capital: "abc" becomes "Abc", "aBc"
        // and "abC" in turn.
        other[i] = static_cast<char>(other[i] ^ 0x20);
        // FindFrom takes the guess by reference and may change it, so it is set again before each
        // lookup.
        at = guess;
        EXPECT_EQ(m.FindFrom(other, at), nullptr) << "changed at " << i;
        at = guess;
        // The same lookup through a Value holding the map; the temporary is gone after the line,
        // which is fine as the result is compared with null and not followed.
        EXPECT_EQ(Value(m).FindFrom(other, at), nullptr) << "changed at " << i;
      }
      at = guess;
      // For a name of one letter this looks up the empty string, which must not match either.
      EXPECT_EQ(m.FindFrom(name.substr(0, n - 1), at), nullptr);
      at = guess;
      EXPECT_EQ(m.FindFrom(name + "a", at), nullptr);
    }
  }
}

TEST(Map, KeepsTheRulesOfAnOrderedMap) {
  auto keys = [](const Map& m) {
    std::string s;
    for (const auto& [k, v] : m) s += k + "=" + v.Text() + ";";
    return s;
  };
  // With a and b given twice, the values 2 and 1 that came first win over 5 and 3.
  Map m = {{"b", 1}, {"a", 2}, {"b", 3}, {"c", 4}, {"a", 5}};
  EXPECT_EQ(keys(m), "a=2;b=1;c=4;") << "sorted, the first of equal keys kept";
  // Both emplace and insert leave an existing entry alone and say so with false, so a stays 2 here
  // and c stays 4 below.
  EXPECT_FALSE(m.emplace("a", 9).second);
  EXPECT_TRUE(m.emplace("ab", 6).second);
  EXPECT_FALSE(m.insert({"c", 9}).second);
  EXPECT_TRUE(m["d"].IsNull()) << "operator[] inserts a null value";
  m["b"] = 7;
  // The false means that the key was there already, not that nothing happened: the value of c is
  // now 8.
  EXPECT_FALSE(m.insert_or_assign("c", 8).second);
  m.emplace_hint(m.end(), "0", 0);  // a wrong hint still puts it in its place
  m.emplace_hint(m.end(), "e", 10);
  // The digit sorts before the letters, so "0" comes first although the hint pointed at the end,
  // and "a" comes before "ab", which is longer.
  EXPECT_EQ(keys(m), "0=0;a=2;ab=6;b=7;c=8;d=<nil>;e=10;");
  // The return value is the number of entries removed, so erasing the same key again gives 0 and
  // is no error.
  EXPECT_EQ(m.erase("ab"), 1u);
  EXPECT_EQ(m.erase("ab"), 0u);
  EXPECT_EQ(m.count("a"), 1u);
  EXPECT_FALSE(m.contains("ab"));
  EXPECT_EQ(m.at("e").AsInt(), 10);
  // As with std::map, at throws for an absent key, whereas operator[] would insert it.
  EXPECT_THROW((void)m.at("zz"), std::out_of_range);
  std::vector<Map::value_type> unordered;
  // The entries come in falling order with a second k5 at the end, so the constructor has to sort
  // 101 entries and drop one.
  for (int i = 99; i >= 0; i--) unordered.emplace_back("k" + std::to_string(i), i);
  unordered.emplace_back("k5", -1);
  Map big(std::move(unordered));
  EXPECT_EQ(big.size(), 100u);
  EXPECT_EQ(big.begin()->first, "k0");
  EXPECT_EQ(big.at("k5").AsInt(), 5) << "the first of equal keys kept";
  size_t at = 0;
  // The guess 0 is wrong, so the name is found by search and the place is written back to at. In
  // text order k42 stands at index 37, after k0, k1, k10 to k19, k2 and so on up to k41.
  EXPECT_EQ(big.FindFrom("k42", at)->AsInt(), 42);
  EXPECT_EQ(big.begin()[static_cast<ptrdiff_t>(at)].first, "k42");
  // Now the guess is right and must give the same answer as the search did.
  EXPECT_EQ(big.FindFrom("k42", at)->AsInt(), 42);
  // The remembered place holds k42, so a wrong name must not be answered from it.
  EXPECT_EQ(big.FindFrom("nope", at), nullptr);
}

TEST(Value, FromRecordJSON) {
  // An ordered_json keeps its keys as written, Zone first, so the sorted output below shows that
  // FromJSON puts them in order itself. UINT64_MAX does not fit a signed 64-bit integer and is
  // expected as a float, 1.8446744073709552e+19.
  nlohmann::ordered_json j = {{"Zone", "b"},       {"Alpha", 1},         {"Ratio", 0.5},
                              {"Big", UINT64_MAX}, {"Tags", {"x", "y"}}, {"None", nullptr}};
  Value v = FromJSON(j);
  EXPECT_EQ(render("{{range $k, $v := .}}{{$k}}={{$v}};{{end}}", v),
            "Alpha=1;Big=1.8446744073709552e+19;None=<nil>;Ratio=0.5;Tags=[x y];Zone=b;");
  // Small whole numbers stay integers, which the printed "1" alone would not prove, as a float 1.0
  // could print the same.
  EXPECT_EQ(v.Find("Alpha")->kind(), Value::Kind::kInt);
}

TEST(Value, JSONAndText) {
  Value v = testData();
  std::string json;
  ASSERT_TRUE(
      Value(Map{{"s", Value("<a>&\u2028")}, {"f", Value(1e21)}, {"n", Value()}}).AppendJSON(json));
  EXPECT_EQ(json, R"({"f":1e+21,"n":null,"s":"\u003ca\u003e\u0026\u2028"})");
  // Floats print in their shortest form: small ones with an exponent of at least two digits, whole
  // ones without a decimal point.
  EXPECT_EQ(Value(0.000001).Text(), "1e-06");
  EXPECT_EQ(Value(123456.0).Text(), "123456");
  EXPECT_EQ(Value(-2.5).Text(), "-2.5");
  std::string bad;
  EXPECT_FALSE(Value(Func()).AppendJSON(bad));
}

}  // namespace
}  // namespace panel::tmpl
