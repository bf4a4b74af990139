// The component library of ui.html: small calls and the markup a caller relies on.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/tmpl/escapers.h"
#include "internal/tmpl/tree.h"
#include "internal/web/templates_testing.h"
#include "internal/web/views.h"

namespace panel::web {
namespace {

using tmpl::Value;
using webtest::contains;
using webtest::render;

// One row of a table test: call is the text of a template, rendered as a page of its own, and want
// is the whole output, compared character by character, so that spaces, line breaks and the order
// of attributes count. The members are bare pointers; the rows fill them with string literals,
// which outlive the test.
struct Case {
  const char* name;
  // Where a call or its markup holds a closing parenthesis followed by a quote, as after
  // downloadURL() or (MB), the raw string needs a delimiter such as R"c( or R"~(, or it would end
  // at that point.
  const char* call;
  const char* want;
};

// A row whose want starts "error: " expects the page to fail with the rest in its message.
void expectExact(std::span<const Case> cases, const Value& data = tmpl::Map{}) {
  // A failing row does not stop the ones after it, as the checks are EXPECT and not ASSERT, so one
  // run lists every row that a change of a component has touched.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // render builds a new template set for each row and parses partials.html and ui.html again, so
    // the rows share nothing but data, and a template defined by one row cannot reach another.
    std::string got = render(c.call, data);
    // The prefix "error: " is 7 characters, so substr(7) leaves the text to look for: "error:
    // scriptAttrs" passes on an execution error that mentions scriptAttrs. A row whose template
    // does not parse cannot pass this way, because render then answers "parse error: ", which does
    // not start with "error: ".
    if (std::string_view want = c.want; want.starts_with("error: "))
      EXPECT_TRUE(got.starts_with("error: ") && contains(got, want.substr(7))) << got;
    else
      EXPECT_EQ(got, c.want) << c.call;
  }
}

// ui/btn draws all of these controls from one dict, and the operands choose the element: href
// gives a link, summary a summary element, file a label around a file input, and with none of them
// it is a button. One row here belongs to ui/pill, which becomes a button as well when it is given
// a type.
TEST(Components, Buttons) {
  // These rows use literals alone. Without a type the button says type="button", since a button
  // inside a form submits it by default in HTML. A link drops the type it is given, so "submit"
  // beside href leaves no trace. The class names come in one order, tone, size and then the
  // caller's own class, as in "btn primary sm wide".
  const Case cases[] = {
      {"plain button", R"({{template "ui/btn" (dict "label" "Save")}})",
       R"(<button type="button" class="btn">Save</button>)"},
      {"primary submit with icon",
       R"({{template "ui/btn" (dict "label" "Save" "tone" "primary" "size" "sm" "type" "submit" "icon" "✓" "class" "wide")}})",
       R"(<button type="submit" class="btn primary sm wide"><span class="btn-icon" aria-hidden="true">✓</span>Save</button>)"},
      {"loading and disabled",
       R"({{template "ui/btn" (dict "label" "Wait" "loading" true "disabled" true "name" "action" "value" "go")}})",
       R"(<button type="button" class="btn loading" name="action" value="go" aria-busy="true" disabled><span class="spinner" aria-hidden="true"></span>Wait</button>)"},
      {"href makes a link even for submit",
       R"({{template "ui/btn" (dict "label" "Open" "href" "/app/x?a=1&b=2" "type" "submit" "tone" "ghost")}})",
       R"(<a class="btn ghost" href="/app/x?a=1&amp;b=2">Open</a>)"},
      {"label is escaped", R"({{template "ui/btn" (dict "label" "<b>")}})",
       R"(<button type="button" class="btn">&lt;b&gt;</button>)"},
  };
  // No data is given, so the dot is an empty map and the rows have only their literals to work
  // with.
  expectExact(cases);

  // A row's buttons carry the row's name, which reaches every attribute escaped.
  const Case rows[] = {
      {"a submit of the list's one form, asked first",
       R"({{template "ui/btn" (dict "label" "Delete" "sr" .N "tone" "danger" "size" "sm" "type" "submit" "form" "rows-delete" "name" "name" "value" .N "confirm" (print "Delete " .N "?"))}})",
       R"(<button type="submit" class="btn danger sm" form="rows-delete" name="name" value="a&#34;&lt;b" data-confirm="Delete a&#34;&lt;b?">Delete<span class="sr-only"> a&#34;&lt;b</span></button>)"},
      {"a link whose answer replaces an element with script",
       R"({{template "ui/btn" (dict "label" "Clear" "size" "sm" "tone" "ghost" "href" (print "/app/users?sort=" (urlquery .N)) "hx" "users-table")}})",
       R"(<a class="btn ghost sm" href="/app/users?sort=a%22%3Cb" hx-get="/app/users?sort=a%22%3Cb" hx-target="#users-table" hx-swap="outerHTML" hx-push-url="true">Clear</a>)"},
      {"a script address is refused in both of its attributes",
       R"({{template "ui/btn" (dict "label" "x" "href" .JS "hx" "t")}})",
       R"(<a class="btn" href="#ZgotmplZ" hx-get="#ZgotmplZ" hx-target="#t" hx-swap="outerHTML" hx-push-url="true">x</a>)"},
      {"a control its script finds by id, named for what it acts on",
       R"({{template "ui/btn" (dict "label" "×" "id" "x-close" "tone" "ghost" "size" "sm" "type" "submit" "aria" (print "Remove " .N))}})",
       R"(<button type="submit" class="btn ghost sm" id="x-close" aria-label="Remove a&#34;&lt;b">×</button>)"},
      {"a file link saving what it fetches",
       R"({{template "ui/btn" (dict "label" "Download" "size" "sm" "download" true "href" (print "/dl?cert=" (urlquery .N)) "aria" "Save")}})",
       R"(<a class="btn sm" href="/dl?cert=a%22%3Cb" download aria-label="Save">Download</a>)"},
      {"a link with words for screen readers",
       R"({{template "ui/btn" (dict "label" "Manage" "sr" .N "size" "sm" "href" (print "/app/x?edit=" (urlquery .N)))}})",
       R"(<a class="btn sm" href="/app/x?edit=a%22%3Cb">Manage<span class="sr-only"> a&#34;&lt;b</span></a>)"},
      {"a link its script finds by id and holds back",
       R"({{template "ui/btn" (dict "label" "Open" "href" "/app/dashboard" "id" "open" "attrs" (attrs "aria-disabled" "true" "data-disabled" true))}})",
       R"(<a class="btn" id="open" href="/app/dashboard" aria-disabled="true" data-disabled>Open</a>)"},
      {"a button carrying its script's hooks",
       R"({{template "ui/btn" (dict "label" "Run" "size" "sm" "attrs" (attrs "data-av" "run" "data-id" .N))}})",
       R"(<button type="button" class="btn sm" data-av="run" data-id="a&#34;&lt;b">Run</button>)"},
      {"a submit its script shows when the last step is reached",
       R"({{template "ui/btn" (dict "label" "Finish" "type" "submit" "id" "finish" "hidden" true)}})",
       R"(<button type="submit" class="btn" id="finish" hidden>Finish</button>)"},
      {"a submit that leaves the form's own checks out",
       R"({{template "ui/btn" (dict "label" "Cancel" "type" "submit" "name" "action" "value" "cancel" "formnovalidate" true "confirm" .N)}})",
       R"(<button type="submit" class="btn" name="action" value="cancel" data-confirm="a&#34;&lt;b" formnovalidate>Cancel</button>)"},
      {"a button bound to the page's script",
       R"({{template "ui/btn" (dict "label" "Close" "tone" "ghost" "script" (scriptAttrs "@click" "open = false") "attrs" (attrs "data-id" .N))}})",
       R"(<button type="button" class="btn ghost" data-id="a&#34;&lt;b" @click="open = false">Close</button>)"},
      {"a link whose address the script keeps",
       R"c({{template "ui/btn" (dict "label" "Get" "href" "/log?download=1" "script" (scriptAttrs ":href" "downloadURL()"))}})c",
       R"c(<a class="btn" href="/log?download=1" :href="downloadURL()">Get</a>)c"},
      {"a row's value never reaches the script",
       R"({{template "ui/btn" (dict "label" "x" "script" (scriptAttrs "@click" .N))}})",
       "error: literals of the template alone"},
      {"the button that opens a details element",
       R"({{template "ui/btn" (dict "label" "Edit" "size" "sm" "sr" .N "summary" true)}})",
       R"(<summary class="btn sm">Edit<span class="sr-only"> a&#34;&lt;b</span></summary>)"},
      {"a link whose answer fills a part of the page and keeps its address",
       R"({{template "ui/btn" (dict "label" "Details" "size" "sm" "href" (print "/d?a=" (urlquery .N)) "hxTarget" (print "#" .N "-body") "hxSwap" "innerHTML" "script" (scriptAttrs "@click" "open = true"))}})",
       R"(<a class="btn sm" href="/d?a=a%22%3Cb" @click="open = true" hx-get="/d?a=a%22%3Cb" hx-target="#a&#34;&lt;b-body" hx-swap="innerHTML">Details</a>)"},
      {"a link that replaces its target, with a spinner while it loads",
       R"({{template "ui/btn" (dict "label" "Check" "spinner" true "href" "/v" "hxTarget" "closest .card")}})",
       R"(<a class="btn" href="/v" hx-get="/v" hx-target="closest .card" hx-swap="outerHTML"><span class="spinner" aria-hidden="true"></span>Check</a>)"},
      {"the button that picks files, its input carrying the hooks",
       R"({{template "ui/btn" (dict "label" "Upload" "size" "sm" "class" "up" "file" true "accept" ".sql,.gz" "multiple" true "attrs" (attrs "data-db-name" .N) "aria" (print "Upload " .N))}})",
       R"(<label class="btn sm up">Upload<input class="sr-only" type="file" accept=".sql,.gz" multiple data-db-name="a&#34;&lt;b" aria-label="Upload a&#34;&lt;b"></label>)"},
      {"a pill that submits its form",
       R"({{template "ui/pill" (dict "label" "On" "tone" "on" "title" .N "type" "submit")}})",
       R"(<button type="submit" class="pill on" title="a&#34;&lt;b">On</button>)"},
      {"a link opening in a new tab",
       R"({{template "ui/btn" (dict "label" "Preview" "tone" "ghost" "href" (print "/preview/" .N) "target" "_blank" "rel" "noopener")}})",
       R"(<a class="btn ghost" href="/preview/a%22%3cb" target="_blank" rel="noopener">Preview</a>)"},
  };
  // N is a"<b, which would end an attribute or open a tag if it were written raw. Text and
  // attributes show it as a&#34;&lt;b. In an address the case of the hex digits tells who escaped
  // it: urlquery in the call gives a%22%3Cb, while a bare .N printed into the address is escaped
  // by the template engine as a%22%3cb. JS is an address with a script scheme, which must come out
  // as #ZgotmplZ in href and hx-get alike.
  expectExact(rows, tmpl::Map{{"N", "a\"<b"}, {"JS", "javascript:alert(1)"}});

  // A state of the row decides the control's flags, each side of it.
  struct FlagCase {
    // Both outcomes of one call: it is rendered twice, with On true and with On false, and each
    // output is compared whole with its own text.
    const char* name;
    const char* call;
    const char* whenOn;
    const char* whenOff;
  };
  // A flag given as false must leave its attribute out altogether, since HTML takes the mere
  // presence of disabled as yes, even in disabled="false". In the second row On true makes (not
  // .On) false, so neither disabled nor formnovalidate is written; On false makes it true and both
  // appear.
  const FlagCase flags[] = {
      {"held back and hidden while on",
       R"({{template "ui/btn" (dict "label" "Start" "type" "submit" "disabled" .On "hidden" .On)}})",
       R"(<button type="submit" class="btn" disabled hidden>Start</button>)",
       R"(<button type="submit" class="btn">Start</button>)"},
      {"the opposite of the state",
       R"({{template "ui/btn" (dict "label" "Stop" "disabled" (not .On) "formnovalidate" (not .On))}})",
       R"(<button type="button" class="btn">Stop</button>)",
       R"(<button type="button" class="btn" disabled formnovalidate>Stop</button>)"},
      {"a pill shown only while on",
       R"({{template "ui/pill" (dict "label" "Primary" "hidden" (not .On))}})",
       R"(<span class="pill">Primary</span>)", R"(<span class="pill" hidden>Primary</span>)"},
  };
  for (const FlagCase& c : flags) {
    SCOPED_TRACE(c.name);
    // The data is built anew for each side, so On is the one difference between the two calls and
    // the markup may differ by the flags only.
    EXPECT_EQ(render(c.call, tmpl::Map{{"On", true}}), c.whenOn);
    EXPECT_EQ(render(c.call, tmpl::Map{{"On", false}}), c.whenOff);
  }
}

// An account picker is a select up to kPickSelectMax accounts and a suggesting text field past
// that, which keeps the account chosen and never lists the accounts.
TEST(Components, AccountPicker) {
  // many gets kPickSelectMax + 1 names, shop1 and upwards, which is the shortest list that no
  // longer fits a select. few stays at two names, which the rows can write out in full.
  tmpl::List few{"alice", "bob"}, many;
  for (size_t i = 1; i <= kPickSelectMax + 1; ++i) many.push_back("shop" + std::to_string(i));
  // AtMost is Many without its last name, so it holds exactly kPickSelectMax accounts and stands
  // on the other side of the limit. The two lists differ by one entry: if the comparison moved by
  // one in either direction, a row on Many or the check of AtMost below would fail.
  Value data =
      tmpl::Map{{"Few", few}, {"Many", many}, {"AtMost", tmpl::List(many.begin(), many.end() - 1)}};
  // The select marks value as selected and writes blank as a first option; the field keeps value
  // as its text and uses blank as its placeholder. The field's datalist starts empty, and its id
  // is the control's id with -suggest added, so o gives o-suggest and g gives g-suggest. A call
  // with many true needs no accounts, as src names where the suggestions come from. The defaults
  // of 64 characters and the typing hint give way to maxlength and placeholder when the call has
  // them.
  const Case cases[] = {
      {"a select of few",
       R"({{template "ui/account_pick" (dict "id" "o" "name" "owner" "value" "bob" "accounts" .Few "kind" "accounts")}})",
       R"(<select class="input" id="o" name="owner"><option value="alice">alice</option><option value="bob" selected>bob</option></select>)"},
      {"with its empty choice and hooks",
       R"({{template "ui/account_pick" (dict "id" "o" "name" "owner" "accounts" .Few "kind" "accounts" "blank" "All" "aria" "Account" "class" "input sm" "db" "filter-owner")}})",
       R"(<select class="input sm" id="o" name="owner" data-db="filter-owner" aria-label="Account"><option value="">All</option><option value="alice">alice</option><option value="bob">bob</option></select>)"},
      {"a field past the most a select lists",
       R"({{template "ui/account_pick" (dict "id" "o" "name" "owner" "value" "shop7" "accounts" .Many "kind" "owners" "required" true)}})",
       R"(<input class="input" type="text" id="o" name="owner" value="shop7" list="o-suggest" data-account-suggest="owners" autocomplete="off" spellcheck="false" maxlength="64" placeholder="Type to search the accounts" required><datalist id="o-suggest"></datalist>)"},
      {"its placeholder the empty choice",
       R"({{template "ui/account_pick" (dict "id" "o" "name" "user" "accounts" .Many "kind" "accounts" "blank" "All accounts")}})",
       R"(<input class="input" type="text" id="o" name="user" value="" list="o-suggest" data-account-suggest="accounts" autocomplete="off" spellcheck="false" maxlength="64" placeholder="All accounts"><datalist id="o-suggest"></datalist>)"},
      {"a field of a page's own source, sent with no names",
       R"({{template "ui/account_pick" (dict "id" "g" "name" "db" "value" "x" "many" true "src" "/app/databases?suggest=databases" "db" "grant-db" "maxlength" 300 "placeholder" "Type a database" "invalid" true)}})",
       R"(<input class="input" type="text" id="g" name="db" value="x" list="g-suggest" data-suggest-src="/app/databases?suggest=databases" data-db="grant-db" autocomplete="off" spellcheck="false" maxlength="300" placeholder="Type a database" aria-invalid="true"><datalist id="g-suggest"></datalist>)"},
      {"a choice that applies at once, after the page's own choices",
       R"({{template "ui/account_pick" (dict "id" "j" "name" "user" "value" "mine" "accounts" .Few "options" (list (dict "value" "all" "label" "Everyone") (dict "value" "mine" "label" "Mine")) "submit" true)}})",
       R"(<select class="input" id="j" name="user" data-pick-submit><option value="all">Everyone</option><option value="mine" selected>Mine</option><option value="alice">alice</option><option value="bob">bob</option></select>)"},
      {"and as a field",
       R"({{template "ui/account_pick" (dict "id" "j" "name" "user" "accounts" .Many "kind" "accounts" "submit" true)}})",
       R"(<input class="input" type="text" id="j" name="user" value="" list="j-suggest" data-account-suggest="accounts" data-pick-submit autocomplete="off" spellcheck="false" maxlength="64" placeholder="Type to search the accounts"><datalist id="j-suggest"></datalist>)"},
  };
  // value is matched against both sorts of choice: "mine" is selected among the page's own
  // options, which come first, and "bob" among the accounts. submit adds data-pick-submit to the
  // select and to the field, so a script can treat both shapes alike.
  expectExact(cases, data);
  // Rendered apart from the table, because the names in this list depend on kPickSelectMax and
  // cannot be written out in a literal row.
  std::string atMost = render(
      R"({{template "ui/account_pick" (dict "id" "o" "name" "owner" "accounts" .AtMost "kind" "accounts")}})",
      data);
  std::string last = "shop" + std::to_string(kPickSelectMax);
  // The last name being an option shows that the select lists the accounts right up to the limit,
  // and the missing data-account-suggest shows that no text field took its place. No value was
  // given, so the option carries no selected.
  EXPECT_TRUE(contains(atMost, "<option value=\"" + last + "\">" + last + "</option>")) << atMost;
  EXPECT_FALSE(contains(atMost, "data-account-suggest"));
}

// ui/field writes the label, its marks, the control, the hint and the error in one call, and kind
// chooses the control: a text input without it, then select, textarea and number. The parts are
// looked for one by one, so the markup between them may change without failing this test.
TEST(Components, Fields) {
  // The value in the call is a template string with an escaped quote, so the field receives a"b
  // and has to write it as a&#34;b. error does two things at once: it puts has-error on the
  // wrapper and writes the message itself.
  std::string text = render(
      R"({{template "ui/field" (dict "name" "domain" "label" "Domain" "required" true "hint" "Main name" "error" "Taken" "value" "a\"b")}})");
  EXPECT_TRUE(contains(text, R"(<label class="field-wrap has-error">)")) << text;
  // The star is hidden from screen readers, which learn the same from the control's required
  // attribute, checked below; dropping either half would leave one group of users without the
  // mark.
  EXPECT_TRUE(contains(text, R"(Domain <span class="req" aria-hidden="true">*</span>)"));
  EXPECT_TRUE(contains(text, R"(<span class="field-hint">Main name</span>)"));
  EXPECT_TRUE(contains(
      text, R"(<input class="input" type="text" name="domain" value="a&#34;b" required>)"));
  EXPECT_TRUE(contains(text, R"(<span class="field-error">Taken</span>)"));

  // ToValue turns the typed options into values a template can walk. The third member marks the
  // selected one, so of A and B only B carries selected.
  Value data =
      tmpl::Map{{"Opts", ToValue(std::vector<SelectOption>{{"a", "A", false}, {"b", "B", true}})}};
  std::string sel = render(
      R"({{template "ui/field" (dict "kind" "select" "name" "m" "label" "Mode" "opts" .Opts)}})",
      data);
  EXPECT_TRUE(contains(
      sel,
      R"(<select class="input" name="m"><option value="a">A</option><option value="b" selected>B</option></select>)"))
      << sel;

  // A mono text area carries the classes mono and code-area and turns spell checking off. Its
  // value stands between the tags and not in an attribute, so a<b must be written as a&lt;b, and
  // rows is 3 when the call does not say.
  std::string area = render(
      R"({{template "ui/field" (dict "kind" "textarea" "name" "x" "label" "X" "mono" true "value" "a<b")}})");
  EXPECT_TRUE(contains(
      area,
      R"(<textarea class="input mono code-area" name="x" rows="3" spellcheck="false">a&lt;b</textarea>)"))
      << area;

  // size "sm" ends up as a class and not as the HTML attribute of that name, and a missing value
  // is still written as value="". min and max are numbers in the call and reach the attributes as
  // 1 and 65535.
  std::string num = render(
      R"({{template "ui/field" (dict "kind" "number" "name" "port" "label" "Port" "min" 1 "max" 65535 "size" "sm")}})");
  EXPECT_TRUE(contains(
      num, R"(<input class="input sm" type="number" name="port" value="" min="1" max="65535">)"))
      << num;
}

// A field around a control the page writes itself: the wrapper, the label and its marks, the
// hint and the error come from the component, whatever the control binds.
TEST(Components, FieldAroundAPagesControl) {
  // ui/field_open and ui/field_close stand around the caller's control as two separate calls, so
  // the close must be told the shape again: legend ends a fieldset, for ends a div, and a plain
  // close ends a label. A mismatch would end the field with another element's tag. The hint given
  // to the open call comes before the control, the error given to the close call after it. The
  // class has-error follows invalid on the open, not the error's text, so a message the script
  // shows later starts without it.
  const Case cases[] = {
      {"a label and its hint",
       R"({{template "ui/field_open" (dict "label" "Plan" "hint" "Which plan")}}<select name="p"></select>{{template "ui/field_close"}})",
       R"(<label class="field-wrap"><span class="field-label">Plan</span><span class="field-hint">Which plan</span><select name="p"></select></label>)"},
      {"a required field of a row's name, escaped",
       R"({{template "ui/field_open" (dict "label" .N "required" true)}}<input name="n">{{template "ui/field_close"}})",
       R"(<label class="field-wrap"><span class="field-label">a&#34;&lt;b <span class="req" aria-hidden="true">*</span></span><input name="n"></label>)"},
      {"the wrapper's own attributes and the script's bindings",
       R"({{template "ui/field_open" (dict "label" "L" "class" "wide" "id" "w" "invalid" true "hidden" true "attrs" (attrs "data-show" .N) "script" (scriptAttrs "x-show" "mode === 'a'" "x-cloak" true))}}{{template "ui/field_close"}})",
       R"(<label class="field-wrap wide has-error" id="w" data-show="a&#34;&lt;b" x-show="mode === &#39;a&#39;" x-cloak hidden><span class="field-label">L</span></label>)"},
      {"a label for screen readers alone",
       R"({{template "ui/field_open" (dict "label" "Action" "sr" true)}}<select></select>{{template "ui/field_close"}})",
       R"(<label class="field-wrap"><span class="sr-only">Action</span><select></select></label>)"},
      {"the marks after a label, in their order",
       R"~({{template "ui/field_open" (dict "label" "Size" "code" "max_size" "pill" "restart" "note" "(MB)" "required" true)}}{{template "ui/field_close"}})~",
       R"(<label class="field-wrap"><span class="field-label">Size <code class="mono muted">max_size</code> <span class="pill warn">restart</span> <span class="muted">(MB)</span> <span class="req" aria-hidden="true">*</span></span></label>)"},
      {"a label the script rewrites",
       R"({{template "ui/field_open" (dict "label" "Folder" "labelAttrs" (attrs "data-arg-label" true "data-address" .N))}}{{template "ui/field_close"}})",
       R"(<label class="field-wrap"><span class="field-label" data-arg-label data-address="a&#34;&lt;b">Folder</span></label>)"},
      {"a group of choices is a fieldset with a legend",
       R"({{template "ui/field_open" (dict "label" "Kind" "legend" true)}}<label class="check"><input type="radio" name="k"> A</label>{{template "ui/field_close" (dict "legend" true)}})",
       R"(<fieldset class="field-wrap"><legend class="field-label">Kind</legend><label class="check"><input type="radio" name="k"> A</label></fieldset>)"},
      {"a label that names the control it is for",
       R"({{template "ui/field_open" (dict "label" "Port" "for" "ssh-port" "class" "ssh-opt")}}<input id="ssh-port">{{template "ui/field_close" (dict "for" true)}})",
       R"(<div class="field-wrap ssh-opt"><label class="field-label" for="ssh-port">Port</label><input id="ssh-port"></div>)"},
      {"a hint a control is described by",
       R"({{template "ui/field_open" (dict "label" "Delay" "hint" "Minutes" "hintId" "d-h")}}{{template "ui/field_close"}})",
       R"(<label class="field-wrap"><span class="field-label">Delay</span><span class="field-hint" id="d-h">Minutes</span></label>)"},
      {"a hint holding markup, wherever the page puts it",
       R"({{template "ui/field_open" (dict "label" "Command")}}<textarea></textarea>{{template "ui/field_hint_open" (dict "id" "c-h")}}Run by <code>sh</code>{{template "ui/field_hint_close"}}{{template "ui/field_close"}})",
       R"(<label class="field-wrap"><span class="field-label">Command</span><textarea></textarea><span class="field-hint" id="c-h">Run by <code>sh</code></span></label>)"},
      {"the error the server found",
       R"({{template "ui/field_open" (dict "label" "Domain" "invalid" true)}}<input>{{template "ui/field_close" (dict "error" .N "errorId" "d-err" "alert" true)}})",
       R"(<label class="field-wrap has-error"><span class="field-label">Domain</span><input><span class="field-error" id="d-err" role="alert">a&#34;&lt;b</span></label>)"},
      {"an error the script shows",
       R"({{template "ui/field_open" (dict "label" "Email")}}<input>{{template "ui/field_close" (dict "error" "Required" "errorId" "e-err" "errorHidden" true)}})",
       R"(<label class="field-wrap"><span class="field-label">Email</span><input><span class="field-error" id="e-err" hidden>Required</span></label>)"},
      {"no error, nothing written for it",
       R"({{template "ui/field_open" (dict "label" "Email")}}<input>{{template "ui/field_close" (dict "error" false "errorId" "e-err" "alert" true)}})",
       R"(<label class="field-wrap"><span class="field-label">Email</span><input></label>)"},
      {"an error written outside its field",
       R"({{template "ui/field_error" (dict "text" "Bad address" "id" "ip-err" "hidden" true)}})",
       R"(<span class="field-error" id="ip-err" hidden>Bad address</span>)"},
      {"a form's own error slot, empty until the script fills it",
       R"({{template "ui/field_error" (dict "id" "f-err" "alert" true "hidden" true "block" true)}})",
       R"(<p class="field-error" id="f-err" role="alert" hidden></p>)"},
      {"an inline field of a bar, hooked and hidden until the script shows it",
       R"({{template "ui/field_open" (dict "label" .N "inline" true "attrs" (attrs "data-owner" true) "hidden" true)}}<select></select>{{template "ui/field_close"}})",
       R"(<label class="field-inline" data-owner hidden><span class="field-label">a&#34;&lt;b</span><select></select></label>)"},
      {"a label laid out apart from its control",
       R"({{template "ui/field_label" (dict "label" .N "for" (print "core-" "somaxconn"))}} <code>k</code>)",
       R"(<label class="field-label" for="core-somaxconn">a&#34;&lt;b</label> <code>k</code>)"},
      {"a group of the page's own look with its legend",
       R"({{template "ui/field_set_open" (dict "class" "wiz-choices" "id" "g" "label" .N)}}<label><input type="radio"></label>{{template "ui/field_set_close"}})",
       R"(<fieldset class="wiz-choices" id="g"><legend class="field-label">a&#34;&lt;b</legend><label><input type="radio"></label></fieldset>)"},
      {"a hint of text, of a field or of a section",
       R"({{template "ui/field_hint" (dict "text" .N "id" "h")}}{{template "ui/field_hint" (dict "text" "Order" "block" true)}})",
       R"(<span class="field-hint" id="h">a&#34;&lt;b</span><p class="field-hint">Order</p>)"},
      {"a hint of a section holding markup",
       R"({{template "ui/field_hint_open" (dict "block" true)}}No <a href="/x">link</a>{{template "ui/field_hint_close" (dict "block" true)}})",
       R"(<p class="field-hint">No <a href="/x">link</a></p>)"},
      {"a binding that is no literal of the template is refused",
       R"({{template "ui/field_open" (dict "label" "L" "script" (scriptAttrs "x-show" .N))}})",
       "error: scriptAttrs"},
  };
  // The last row uses the error form of expectExact: x-show is given .N, a value from the data,
  // and the page must fail instead of writing it. A literal binding is still escaped for its
  // attribute, so mode === 'a' is written with &#39; for each quote. error false writes no error
  // element, even though errorId and alert are given with it.
  expectExact(cases, tmpl::Map{{"N", "a\"<b"}});
}

// The components a page's rows call often enough that a call must cost what a copy costs, and
// the parts of bars, pagers, column heads, dialogs and rows that a page writes between markup of
// its own, where a call must cost no more than that markup written by hand.
constexpr std::string_view kWrittenInPlace[] = {"ui/field",
                                                "ui/check",
                                                "ui/switch",
                                                "ui/stat",
                                                "ui/setting_hint",
                                                "ui/sort_th",
                                                "ui/table_bar_search",
                                                "ui/table_bar_count",
                                                "ui/table_bar_actions",
                                                "ui/table_pager_label",
                                                "ui/modal_body",
                                                "ui/modal_actions",
                                                "ui/status_links",
                                                "ui/confirm_impact",
                                                "ui/override_row"};

// Whether name is one of those components or one of its parts (ui/stat_open, not ui/status).
bool writtenInPlace(std::string_view name) {
  // The name must equal the component's or go on with an underscore: "ui/field_hint_open" has '_'
  // after "ui/field" and counts, while "ui/status_strip" has 'u' after "ui/stat" and does not. The
  // index stays inside name, because it is read only when name starts with component and has
  // another length, and is therefore longer.
  return std::ranges::any_of(kWrittenInPlace, [&](std::string_view component) {
    return name.starts_with(component) &&
           (name.size() == component.size() || name[component.size()] == '_');
  });
}

// Whether list still calls a template outside the calls written in place; named, those of
// the components written in place, with where they stand.
bool holdsCall(const tmpl::detail::NodeList& list, std::vector<std::string>* leftCalls = nullptr,
               std::string_view where = "") {
  // Searches the tree from the top down, both a node's own list and its else branch, so a call in
  // a branch that some data would skip counts like the others. A list with no nodes answers false.
  bool holds = false;
  for (const auto& n : list) {
    if (n->kind == tmpl::detail::Node::Kind::kTemplate) {
      // The answer covers calls to any template, while leftCalls takes only those of the listed
      // components. A caller that passes no vector reads the answer alone.
      holds = true;
      // An entry gives the tree searched, the line of the call and the template called, for
      // example "page.html:1: ui/check".
      if (leftCalls && writtenInPlace(n->text))
        leftCalls->push_back(fmt::format("{}:{}: {}", where, n->line, n->text));
      continue;
    }
    // An inlined node is the copy that took a call's place. It is passed over whole, so a call
    // that still stands inside the copy is not counted against the template being searched.
    if (n->kind == tmpl::detail::Node::Kind::kInlined) continue;
    // The recursive call comes first and | does not short-circuit, so both lists are searched even
    // after a call has been found. Stopping at the first would give the same answer but leave the
    // later entries out of leftCalls.
    holds = holdsCall(n->list, leftCalls, where) | holds;
    holds = holdsCall(n->elseList, leftCalls, where) | holds;
  }
  return holds;
}

// The shipped files and a page of the given text, escaped and with their calls written in
// place, as a set is when it is frozen.
tmpl::detail::TreeMap frozen(const std::vector<std::string>& files, std::string_view page = "") {
  // The steps are run one by one here, so that the trees themselves can be examined and not only
  // their output. The functions get the same arguments as in render, which keeps the two views of
  // a component comparable.
  tmpl::FuncMap funcs = FuncsFor(i18n::For("en"), "cafe0123");
  const embed::FS& fs = embed::trees::web_templates();
  // parsed holds the trees as written and escaped what EscapeSet makes of them; only the second is
  // returned.
  tmpl::detail::TreeMap parsed, escaped;
  // Parses one text and stores its trees under their own names, since a file may define many
  // templates. A name met again replaces the earlier tree. A text that does not parse is reported
  // and left out while the rest go on; the message asks for the error only when the expectation
  // has failed.
  auto add = [&](std::string_view name, std::string_view text) {
    auto trees = tmpl::detail::ParseFile(name, text, funcs);
    EXPECT_TRUE(trees) << name << ": " << trees.error().message();
    if (trees)
      for (auto& t : *trees) parsed[t->name] = std::move(t);
  };
  // Each name must be one the tree holds, because the contents are dereferenced at once. All the
  // files are parsed before anything is escaped, so a template may call one that is defined in a
  // later file.
  for (const std::string& file : files) add(file, *fs.ReadFile(file));
  // An empty text adds no page.html, so a caller that looks the page up by that name must have
  // given one.
  if (!page.empty()) add("page.html", page);
  std::map<std::string, std::string, std::less<>> errors;
  // Escaping has to come before the inlining: it reads parsed and fills escaped, and InlineCalls
  // then works on escaped. The other way round there would be nothing in escaped to copy.
  tmpl::detail::EscapeSet(parsed, escaped, errors);
  // Errors come back under the name of their template, and each becomes a failure of the running
  // test. The trees are returned all the same, so the caller's own checks still run.
  for (const auto& [name, error] : errors) ADD_FAILURE() << name << ": " << error;
  // The callback is asked about a pipe and agrees to each one, so no call is kept back on its
  // account.
  tmpl::detail::InlineCalls(escaped, [](const tmpl::detail::Pipe&) { return true; });
  return escaped;
}

// A page holds a field for every control of its forms, and a list's rows may hold one each: a
// field that stayed a call would cost a map and a lookup where its copy costs nothing more.
TEST(Components, FieldsAreWrittenInPlace) {
  // Nothing is executed in this test, so .L, .H and the other fields need no data. The rows mix
  // operands that the template fixes, such as "required" true, with ones known only when a page
  // runs, such as "hidden" .H, and add nested dicts, attrs and scriptAttrs, as each of them is an
  // operand that inlining has to carry into the copy. A new operand of a listed component belongs
  // in one of these rows.
  const char* calls[] = {
      R"({{template "ui/field" (dict "name" "n" "label" .L "hint" .H "required" true "mono" true)}})",
      R"({{template "ui/field" (dict "kind" "select" "name" "n" "label" .L "opts" .O "error" .E)}})",
      R"({{template "ui/field_open" (dict "label" .L "hint" .H "hintId" "h")}}<input>{{template "ui/field_close"}})",
      R"({{template "ui/field_open" (dict "label" .L "required" true "class" "wide" "id" "w" "invalid" .E "hidden" .H "attrs" (attrs "data-a" .L) "script" (scriptAttrs "x-show" "a"))}}<input>{{template "ui/field_close" (dict "error" .E "errorId" "e" "alert" true)}})",
      R"({{template "ui/field_open" (dict "label" .L "legend" true)}}<input>{{template "ui/field_close" (dict "legend" true)}})",
      R"({{template "ui/field_open" (dict "label" .L "for" "f" "sr" .S "labelAttrs" (attrs "data-l" true))}}<input id="f">{{template "ui/field_close" (dict "for" true)}})",
      R"({{template "ui/field_open" (dict "label" .L "code" .C "pill" .P "note" .N)}}{{template "ui/field_hint_open" (dict "id" "h")}}<b>a</b>{{template "ui/field_hint_close"}}{{template "ui/field_close" (dict "error" .E "errorHidden" true)}})",
      R"({{template "ui/field_error" (dict "text" .E "id" "e" "hidden" true)}})",
      R"({{template "ui/field_error" (dict "id" "e" "alert" true "hidden" true "block" true)}})",
      R"({{template "ui/field_open" (dict "label" .L "inline" true "attrs" (attrs "data-a" true) "hidden" .H)}}<select></select>{{template "ui/field_close"}})",
      R"({{template "ui/field_label" (dict "label" .L "for" (print "core-" .C))}})",
      R"({{template "ui/field_set_open" (dict "class" "g" "id" "i" "label" .L)}}<input>{{template "ui/field_set_close"}})",
      R"({{template "ui/field_hint" (dict "text" .H "id" "h")}}{{template "ui/field_hint" (dict "text" .H "block" true)}})",
      R"({{template "ui/field_hint_open" (dict "block" true)}}<b>a</b>{{template "ui/field_hint_close" (dict "block" true)}})",
      R"({{template "ui/check" (dict "type" "radio" "name" "n" "value" .L "checked" .H "label" .L "hint" .H "mono" true "pill" .P "title" .L "id" "c" "attrs" (attrs "data-a" .L) "script" (scriptAttrs "x-model" "a"))}})",
      R"({{template "ui/check" (dict "name" "n" "label" .L "sr" true "labelAttrs" (attrs "data-l" true))}})",
      R"({{template "ui/check_open" (dict "name" "n" "labelled" true)}}<b>a</b>{{template "ui/check_close" (dict "labelled" true)}})",
      R"({{template "ui/check" (dict "compact" true "mono" true "value" .L "checked" .H "attrs" (attrs "data-m" true) "label" .L)}})",
      R"({{template "ui/switch" (dict "label" .L "desc" .H "name" "n" "value" "on" "id" "s" "rowId" "r" "checked" .H "attrs" (attrs "data-a" .L) "script" (scriptAttrs "@change" "follow"))}})",
      R"({{template "ui/switch" (dict "label" .L "pill" (and .H .P) "desc" .H "name" "n")}})",
      R"({{template "ui/switch_open" (dict "label" .L "pill" .P)}}{{template "ui/switch_desc_open"}}<b>a</b>{{template "ui/switch_desc_close"}}{{template "ui/switch_close" (dict "name" "n" "disabled" true)}})",
      R"({{template "ui/switch_list_open"}}{{template "ui/switch" (dict "label" .L "name" "n")}}{{template "ui/switch_list_close"}})",
      R"({{template "ui/stat" (dict "value" .L "label" .L "sub" .H "tone" "warn" "href" "/x" "valueAttrs" (attrs "data-v" true) "subAttrs" (attrs "data-s" true))}})",
      R"({{template "ui/stat_open" (dict "value" .L "label" .L "compact" true "icon" .C "class" "g" "attrs" (attrs "data-g" .L) "hidden" .H)}}<b>a</b>{{template "ui/stat_close"}})",
      R"({{template "ui/setting_hint" (dict "text" .H "block" true)}})",
      R"({{template "ui/setting_hint" (dict "text" .H "pre" .L "mono" .C "post" .P)}})",
      R"({{template "ui/sort_th" (dict "key" "ip" "label" .L "class" .C "sort" .S "desc" .H "base" "/b" "q" .Q "filter" (dict "name" "owner" "value" .O) "target" "#t")}})",
      R"({{template "ui/table_bar_search_open" (dict "action" "/b" "target" "#t" "trigger" "change" "attrs" (attrs "data-a" true))}}<input>{{template "ui/table_bar_search_close"}})",
      R"({{template "ui/table_bar_count" (dict "text" .L "id" "c" "attrs" (attrs "data-a" true) "hidden" .H)}})",
      R"({{template "ui/table_bar_count_open"}}<b>a</b>{{template "ui/table_bar_count_close"}}{{template "ui/table_bar_actions_open"}}<b>a</b>{{template "ui/table_bar_actions_close"}})",
      R"({{template "ui/table_pager_label" (dict "text" (print "Page " .P) "attrs" (attrs "data-a" .L))}})",
      R"({{template "ui/modal_body_open"}}<b>a</b>{{template "ui/modal_body_close"}}{{template "ui/modal_actions_open" (dict "class" "wrap")}}<b>a</b>{{template "ui/modal_actions_close"}})",
      R"({{template "ui/status_links_open" (dict "tag" "p")}}<a href="/x">x</a>{{template "ui/status_links_close" (dict "tag" "p")}})",
      R"({{template "ui/confirm_impact" (dict "items" .I)}})",
      R"({{range .I}}{{template "ui/override_row_open" (dict "followsPlan" (not .Override))}}<td></td>{{template "ui/override_row_close"}}{{end}})",
  };
  for (const char* call : calls) {
    SCOPED_TRACE(call);
    // The component files are parsed again for each row, so a row is judged with nothing but the
    // components beside it. The trace names the call, as the check itself says only true or false.
    tmpl::detail::TreeMap trees = frozen({"partials.html", "ui.html"}, call);
    // Only the root of page.html is searched, and holdsCall passes over what has been copied in. A
    // true answer therefore means that one of the row's own calls was left standing. at() throws
    // if the row did not parse and there is no such tree, which ends the test.
    EXPECT_FALSE(holdsCall(trees.at("page.html")->root));
  }

  // And so is every call the shipped pages make, whatever operands they give.
  std::vector<std::string> files;
  auto entries = embed::trees::web_templates().ReadDir(".");
  // The loop below dereferences entries, so a tree that cannot be listed ends the test here with
  // its reason.
  ASSERT_TRUE(entries) << entries.error().message();
  for (const embed::FileInfo& info : *entries)
    if (info.name.ends_with(".html")) files.push_back(info.name);
  // Filled by holdsCall over all the pages together, so the check at the end can show the whole
  // list and not just the first page with a call left.
  std::vector<std::string> left;
  // All the shipped files are frozen as one set, as the pages and the components call across
  // files. The trees of the listed components are skipped, and the other templates are the ones
  // judged. The answer of holdsCall is ignored on purpose: a page may call templates that are not
  // on the list, and only what lands in left decides.
  for (const auto& [name, tree] : frozen(files))
    if (!writtenInPlace(name)) holdsCall(tree->root, &left, name);
  // The calls are joined into one message, one to a line, so a single run shows each place that
  // needs a change.
  EXPECT_TRUE(left.empty()) << fmt::format("{}", fmt::join(left, "\n"));
}

// Covers the pieces that report a state: pills, key-value rows, flashes, notices, the loading
// skeleton, the copyable value, the empty state, and the strip that shows whether a service runs.
TEST(Components, StatusAndNotices) {
  // The brackets around the empty flash make an output of nothing visible and would also show a
  // stray space or line break. flash gives an output element in the ok tone, err a div with
  // role="alert". notice_open and notice_close must name the same tag, as the close writes the end
  // tag: ul in one row and section in the other. A notice without text is still written, hidden
  // and empty, so that a script has a place for its message. A number in attrs is written as text,
  // 90 as data-secs="90".
  const Case cases[] = {
      {"pill", R"({{template "ui/pill" (dict "label" "up" "tone" "on" "title" "t")}})",
       R"(<span class="pill on" title="t">up</span>)"},
      {"kv", R"({{template "ui/kv" (dict "k" "Host" "v" "web01" "mono" true)}})",
       R"(<div class="kv"><span class="kv-k">Host</span><strong class="kv-v mono">web01</strong></div>)"},
      {"flash", R"({{template "ui/flash" (dict "flash" "Saved")}})",
       R"(<output class="notice ok">Saved</output>)"},
      {"error", R"({{template "ui/flash" (dict "err" "No")}})",
       R"(<div class="notice err" role="alert">No</div>)"},
      {"nothing to say", R"([{{template "ui/flash" (dict)}}])", "[]"},
      {"plain notice", R"({{template "ui/notice" (dict "text" "a<b" "tag" "p")}})",
       R"(<p class="notice">a&lt;b</p>)"},
      {"notice the page's script shows",
       R"({{template "ui/notice" (dict "tone" "err" "class" "form-wide" "id" "e" "attrs" (attrs "data-st-err" true) "role" "alert" "hidden" true)}})",
       R"(<div class="notice err form-wide" id="e" data-st-err role="alert" hidden></div>)"},
      {"notice holding markup",
       R"({{template "ui/notice_open" (dict "tone" "warn" "tag" "ul" "script" (scriptAttrs "x-data" "copyField"))}}<li>x</li>{{template "ui/notice_close" (dict "tag" "ul")}})",
       R"(<ul class="notice warn" x-data="copyField"><li>x</li></ul>)"},
      {"card that is itself the notice, counting down for the page's script",
       R"({{template "ui/notice_open" (dict "tone" "warn" "tag" "section" "class" "card" "role" "status" "attrs" (attrs "data-secs" 90))}}<p>x</p>{{template "ui/notice_close" (dict "tag" "section")}})",
       R"(<section class="notice warn card" data-secs="90" role="status"><p>x</p></section>)"},
      {"skeleton defaults to three lines", R"({{template "ui/skeleton" (dict)}})",
       R"(<div class="skeleton" aria-hidden="true"><span class="skeleton-line"></span><span class="skeleton-line"></span><span class="skeleton-line"></span></div>)"},
      {"copyable value named for what it copies",
       R"({{template "ui/copy" (dict "value" "v=DKIM1; k=rsa; p=MIIB" "label" "DKIM")}})",
       R"(<div class="rec"><code class="rec-val">v=DKIM1; k=rsa; p=MIIB</code><button type="button" class="btn sm" data-panel-action="copy-rec" aria-label="Copy the DKIM value">Copy</button></div>)"},
      {"empty state", R"({{template "ui/empty" (dict "text" "None yet.")}})",
       R"(<div class="empty"><p class="empty-text">None yet.</p></div>)"},
  };
  expectExact(cases);

  // href turns the pill from a span into a link and keeps its tone and title. dataRole is written
  // as data-role, and a hook given as true becomes a bare attribute, data-state, without a value.
  // A pill without a label is still written, so the script that looks it up by its role finds an
  // element to fill.
  const Case pills[] = {
      {"a link to what it counts",
       R"({{template "ui/pill" (dict "label" "Overrides" "tone" "info" "title" "t" "href" (print "/app/users/" .N "?sec=overrides"))}})",
       R"(<a class="pill info" href="/app/users/a%22%3cb?sec=overrides" title="t">Overrides</a>)"},
      {"hooks of the page's script",
       R"({{template "ui/pill" (dict "label" .N "tone" "on" "id" "jobstatus" "dataRole" "up")}})",
       R"(<span class="pill on" id="jobstatus" data-role="up">a&#34;&lt;b</span>)"},
      {"a flag its script looks for",
       R"({{template "ui/pill" (dict "label" "x" "tone" "off" "attrs" (attrs "data-state" true))}})",
       R"(<span class="pill off" data-state>x</span>)"},
      {"a state the script writes",
       R"({{template "ui/pill" (dict "label" "Off" "script" (scriptAttrs ":class" "pill" "x-text" "state"))}})",
       R"(<span class="pill" :class="pill" x-text="state">Off</span>)"},
      {"a link shown by the script",
       R"({{template "ui/pill" (dict "label" "Live" "href" "/live" "script" (scriptAttrs "x-show" "live"))}})",
       R"(<a class="pill" href="/live" x-show="live">Live</a>)"},
      {"a tag of the page's styles, shown by its script",
       R"({{template "ui/pill" (dict "label" .N "class" "tag" "hidden" true "attrs" (attrs "data-tag" true))}})",
       R"(<span class="pill tag" data-tag hidden>a&#34;&lt;b</span>)"},
      {"empty until the script fills it", R"({{template "ui/pill" (dict "dataRole" "logstatus")}})",
       R"(<span class="pill" data-role="logstatus"></span>)"},
  };
  // N stands once in a path, where it becomes a%22%3cb, and twice as a label, where it becomes
  // a&#34;&lt;b.
  expectExact(pills, tmpl::Map{{"N", "a\"<b"}});

  // The strip takes an EngineStrip, converted by ToValue, as its whole dot instead of a dict made
  // in the call. The false in it is what leads to the Stopped pill in the err tone.
  Value strip = tmpl::Map{{"S", ToValue(EngineStrip{"nginx", false, "1.26.2", "nginx"})}};
  std::string text = render(R"({{template "ui/engine_strip" .S}})", strip);
  EXPECT_TRUE(contains(text, R"(<span class="pill err">Stopped</span>)")) << text;
  EXPECT_TRUE(contains(text, R"(<a href="/app/svccontrol">Service control</a>)"));
  // The address already has a parameter, tab=logs, so the next one is joined by an &, which must
  // appear as &amp; inside the attribute.
  EXPECT_TRUE(contains(text, R"(<a href="/app/observability?tab=logs&amp;src=nginx">Logs</a>)"));

  // The strips contain line breaks and indentation, which the comparison counts, so the wanted
  // text is spelled with \n in ordinary strings and split wherever the line gets long. running
  // picks runningLabel in the on tone; without it stoppedLabel appears in the err tone. The
  // element for the links is written even when there is no log to link to, and the version only
  // when it is given. status_links_open and its close share the tag, here a paragraph.
  const Case links[] = {
      {"a strip's links",
       R"({{template "ui/status_strip" (dict "name" "exim" "running" true "runningLabel" "Up" "logsHref" "/logs?a=1&b=2" "logsLabel" .N)}})",
       "<div class=\"status-strip\">\n  <strong class=\"status-name\">exim</strong><span "
       "class=\"pill on\">Up</span>\n  <span class=\"status-links\"><a "
       "href=\"/logs?a=1&amp;b=2\">a&#34;&lt;b</a></span>\n</div>"},
      {"a strip without a log has an empty place for them",
       R"({{template "ui/status_strip" (dict "name" "exim" "stoppedLabel" "Down" "version" "4.96")}})",
       "<div class=\"status-strip\">\n  <strong class=\"status-name\">exim</strong><span "
       "class=\"pill err\">Down</span><span class=\"status-version mono\">4.96</span>\n  <span "
       "class=\"status-links\"></span>\n</div>"},
      {"links on a line of their own below a card's text",
       R"({{template "ui/status_links_open" (dict "tag" "p")}}<a href="/app/jobs">Jobs</a>{{template "ui/status_links_close" (dict "tag" "p")}})",
       R"(<p class="status-links"><a href="/app/jobs">Jobs</a></p>)"},
  };
  expectExact(links, tmpl::Map{{"N", "a\"<b"}});
}

// ui/sort_th builds a column heading whose link asks the server for the order the next click
// should give. The table covers both states of the current column, a column that is not current,
// and what else the link has to carry along.
TEST(Components, SortableHeadings) {
  // A column is current when key equals sort. Ascending is the default and is left out of the
  // address: a current ascending column links with dir=desc, and a current descending one with
  // sort alone, which turns it back. The query keeps one order: sort, dir, q and then the filter.
  // Only the current column has aria-sort and the arrow. With a target the same address is
  // repeated in hx-get, so the link works with and without script.
  const Case cases[] = {
      {"current ascending links to descending",
       R"({{template "ui/sort_th" (dict "key" "user" "label" "Account" "sort" "user" "base" "/app/users" "q" "a b")}})",
       R"(<th class="sortable" aria-sort="ascending"><a href="/app/users?sort=user&amp;dir=desc&amp;q=a%20b">Account <span class="sort-ind" aria-hidden="true">▲</span></a></th>)"},
      {"current descending links to ascending",
       R"({{template "ui/sort_th" (dict "key" "user" "label" "Account" "sort" "user" "desc" true "base" "/app/users")}})",
       R"(<th class="sortable" aria-sort="descending"><a href="/app/users?sort=user">Account <span class="sort-ind" aria-hidden="true">▼</span></a></th>)"},
      {"other column links to ascending",
       R"({{template "ui/sort_th" (dict "key" "plan" "label" "Plan" "sort" "user" "base" "/app/users" "target" "#users-table")}})",
       R"(<th class="sortable"><a href="/app/users?sort=plan" hx-get="/app/users?sort=plan" hx-target="#users-table" hx-swap="outerHTML" hx-push-url="true">Plan</a></th>)"},
      {"the choice the list keeps travels escaped, after the search",
       R"({{template "ui/sort_th" (dict "key" "ip" "label" "IP" "sort" "ip" "desc" true "base" "/app/sites" "q" "x" "filter" (dict "name" "owner" "value" .Owner) "target" "#sites-table" "class" "num")}})",
       R"(<th class="sortable num" aria-sort="descending"><a href="/app/sites?sort=ip&amp;q=x&amp;owner=a%26b%20c" hx-get="/app/sites?sort=ip&amp;q=x&amp;owner=a%26b%20c" hx-target="#sites-table" hx-swap="outerHTML" hx-push-url="true">IP <span class="sort-ind" aria-hidden="true">▼</span></a></th>)"},
      {"an unset choice not at all",
       R"({{template "ui/sort_th" (dict "key" "ip" "label" "IP" "sort" "domain" "base" "/app/sites" "filter" (dict "name" "owner" "value" ""))}})",
       R"(<th class="sortable"><a href="/app/sites?sort=ip">IP</a></th>)"},
  };
  // Owner is a&b c. Its & and its space must be percent-escaped, a%26b%20c, or the address would
  // gain a second parameter. The & that joins the parameters is a different matter: it stays an &
  // of the address and is only written as &amp; for the attribute.
  expectExact(cases, tmpl::Map{{"Owner", "a&b c"}});

  // The same heading, reached through ui/table_open: a column marked sortable becomes a sorting
  // link, and one without the mark a plain heading with its own class.
  Value cols = tmpl::Map{
      {"Cols", tmpl::List{tmpl::Map{{"key", "user"}, {"label", "Account"}, {"sortable", true}},
                          tmpl::Map{{"key", "x"}, {"label", "Notes"}, {"class", "ta-right"}}}}};
  std::string table = render(
      R"({{template "ui/table_open" (dict "cols" .Cols "sort" "user" "base" "/b" "class" "wide")}}<tr></tr>{{template "ui/table_close"}})",
      cols);
  EXPECT_TRUE(contains(table, R"(<table class="tbl wide">)")) << table;
  // sort and base are given once for the whole table and handed down to the heading. The user
  // column is current and no desc is given, so it counts as ascending and its link asks for
  // dir=desc.
  EXPECT_TRUE(contains(table, R"(<a href="/b?sort=user&amp;dir=desc">Account)"));
  EXPECT_TRUE(contains(table, R"(<th class="ta-right">Notes</th></tr></thead>)"));
  // table_open leaves the body open and table_close ends both the body and the table, so the
  // caller writes nothing but rows between them.
  EXPECT_TRUE(contains(table, "<tbody><tr></tr></tbody>\n</table>"));
}

// ui/table_pager links to the pages next to the current one and has to keep the list's search,
// filter and order in the address, or turning the page would show another list.
TEST(Components, Pager) {
  // The brackets show that nothing at all is written, not even white space. A call without page
  // and pages is treated like a list of one page.
  const Case cases[] = {
      {"one page renders nothing", R"([{{template "ui/table_pager" (dict "page" 1 "pages" 1)}}])",
       "[]"},
      {"no pages renders nothing", R"([{{template "ui/table_pager" (dict)}}])", "[]"},
  };
  expectExact(cases);
  // fmt::format halves doubled braces, so the four written on each side leave the two that a
  // template action needs, and the single {} takes the page number. The range is fixed at 3 pages,
  // which gives one page at each end and one in the middle.
  auto pager = [](int page) {
    return render(fmt::format(
        R"({{{{template "ui/table_pager" (dict "base" "/b" "q" "x" "sort" "user" "page" {} "pages" 3 "prevLabel" "Prev" "nextLabel" "Next" "pageLabel" "Page")}}}})",
        page));
  };
  std::string first = pager(1), middle = pager(2), last = pager(3);
  // The ends of the range: page 1 has no link back and page 3 none forward, while page 2 links to
  // both neighbours, 1 and 3.
  EXPECT_FALSE(contains(first, "pager-prev")) << first;
  // page comes last in the address, after q and sort, and is the current page plus one: from page
  // 1 the link asks for page=2. The address has no dir, since the list is ascending.
  EXPECT_TRUE(contains(first, R"(href="/b?q=x&amp;sort=user&amp;page=2">Next</a>)")) << first;
  EXPECT_TRUE(contains(middle, R"(href="/b?q=x&amp;sort=user&amp;page=1">Prev</a>)")) << middle;
  EXPECT_TRUE(contains(middle, "page=3"));
  EXPECT_FALSE(contains(last, "pager-next")) << last;
  // The order travels as the tables write it in their header links.
  std::string descending = render(
      R"({{template "ui/table_pager" (dict "base" "/b" "sort" "user" "desc" true "page" 1 "pages" 2 "nextLabel" "Next")}})");
  // dir=desc stands between sort and page, so the next page continues the descending order instead
  // of starting over in the default one.
  EXPECT_TRUE(contains(descending, R"(href="/b?sort=user&amp;dir=desc&amp;page=2">Next</a>)"))
      << descending;
  // A search and a filter travel escaped, and an unset filter not at all.
  std::string searched = render(
      R"({{template "ui/table_pager" (dict "base" "/b" "filter" (dict "name" "owner" "value" .Owner) "q" "a&b c/\"" "page" 1 "pages" 2 "nextLabel" "Next" "hx" "t")}})",
      tmpl::Map{{"Owner", "<o>"}});
  // The search is a&b c/" and goes through two escapes. The first, for the query, gives
  // a%26b+c%2F%22, with a plus for the space; the second, for the attribute, turns that plus into
  // &#43;. The sorting headings write a space as %20 instead, so the two tests expect different
  // text for the same sign. hx is the bare id of an element, t, and the # is added in hx-target.
  // hx-get must repeat href exactly.
  EXPECT_TRUE(contains(
      searched,
      R"(href="/b?owner=%3Co%3E&amp;q=a%26b&#43;c%2F%22&amp;page=2" hx-get="/b?owner=%3Co%3E&amp;q=a%26b&#43;c%2F%22&amp;page=2" hx-target="#t")"))
      << searched;
  std::string unfiltered = render(
      R"({{template "ui/table_pager" (dict "base" "/b" "filter" (dict "name" "owner" "value" "") "page" 2 "pages" 2 "prevLabel" "Prev")}})");
  // Page 2 is the last of 2, so the link to check is the one back, and 2 minus 1 gives page=1.
  EXPECT_TRUE(contains(unfiltered, R"(href="/b?page=1">Prev</a>)")) << unfiltered;
}

// Components are drawn by their templates in ui.html alone: a page that writes their markup itself
// would miss the component's next change. Each row names the markup only its component writes.
TEST(Components, NoTemplateWritesAComponentsMarkupItself) {
  // Hides the Case of the table tests inside this function. A row here pairs the name of a
  // component with pieces of markup that only its own templates may contain.
  struct Case {
    const char* component;
    // The pieces are plain substrings, and their end decides how much they catch. class="btn" with
    // its closing quote matches the class alone, and the piece ending in a space matches it with
    // others after it, as in "btn primary"; "btn-icon" is caught by neither. A piece cut off in
    // the middle of a name, such as the one ending in page-head-, catches each class that starts
    // so. The piece ending in two braces catches a class completed by a template action.
    std::vector<std::string_view> markup;
  } cases[] = {
      {"ui/btn", {R"(class="btn")", R"(class="btn )"}},
      {"ui/pill", {R"(class="pill")", R"(class="pill )"}},
      {"ui/kv", {R"(class="kv")", R"(class="kv-k")", R"(class="kv-v)", R"(<dl class="kv)"}},
      {"ui/page_head", {R"(class="page-head")", R"(class="page-head-)"}},
      {"ui/empty", {R"(class="empty")", R"(class="empty-)", R"(class="empty )"}},
      {"ui/tab",
       {R"(class="tabs")", R"(class="tabs )", R"(class="tab")", R"(class="tab{{)",
        R"(role="tab")"}},
      {"ui/modal",
       {R"(class="modal")", R"(class="modal )", R"(class="modal-overlay")", R"(class="modal-box)",
        R"(class="modal-head")", R"(class="modal-x")", R"(class="modal-actions)",
        R"(class="modal-body)"}},
      {"ui/confirm", {R"(class="impact")"}},
      {"ui/field",
       {R"(class="field-wrap)", R"(<span class="req")", R"(class="field-label")",
        R"(class="field-hint")", R"(class="field-error")"}},
      {"ui/table", {R"(class="tbl")", R"(class="tbl )"}},
      {"ui/sort_th", {R"(class="sortable)"}},
      {"ui/table_bar",
       {R"(class="table-bar")", R"(class="table-count)", R"(class="table-search")",
        R"(class="table-actions")"}},
      {"ui/table_pager", {R"(class="pager")", R"(class="pager-label)"}},
      {"ui/status_links", {R"(class="status-links")"}},
      {"ui/override_row", {R"(class="ov-row)"}},
      {"ui/stat", {R"(class="stat")", R"(class="stat )", R"(class="stat-value")"}},
      // A check label in the code face is the same markup: the row stops at its class's name.
      {"ui/check", {R"(class="check")", R"(class="check-label)"}},
      {"ui/switch",
       {R"(class="switch-row")", R"(class="switch")", R"(class="switch-slider")",
        R"(class="switch-label")", R"(class="switch-desc")", R"(class="switch-list")"}},
      {"ui/setting_hint", {R"(class="setting-hint")"}},
      {"ui/notice",
       {R"(class="notice")", R"(class="notice )", R"( notice ok)", R"( notice err)",
        R"( notice warn)"}},
      {"ui/flash", {R"({{template "ui/refusal")"}},
  };
  const embed::FS& fs = embed::trees::web_templates();
  auto entries = fs.ReadDir(".");
  // Without the list of files there is nothing to check, and the loop dereferences it, so a
  // failure ends the test here.
  ASSERT_TRUE(entries) << entries.error().message();
  for (const embed::FileInfo& info : *entries) {
    if (!info.name.ends_with(".html")) continue;
    // A copy that the views below point into. It has to live as long as row and defining do, which
    // is this file's turn of the loop.
    std::string text = *fs.ReadFile(info.name);
    // The template being defined, from its define to the next: a component writes its own
    // markup, and the forms of it (ui/btn_class, ui/btn_inner) with it.
    std::string_view defining;
    // line counts from 1, as editors do, and serves the message only; start is the offset at which
    // the current line begins.
    size_t line = 1, start = 0;
    // Goes through the text line by line, stepping over the line break with end + 1. An empty line
    // gives an empty row and still counts, so the numbers in the messages stay right.
    for (size_t end; start < text.size(); start = end + 1, ++line) {
      // The last line may lack its line break: find then gives npos, and min brings end back to
      // the size of the text. With "ab\ncd" the rows are "ab", from 0 to 2, and "cd", from 3 to 5,
      // after which start is 6 and the loop ends.
      end = std::min(text.find('\n', start), text.size());
      std::string_view row = std::string_view(text).substr(start, end - start);
      // The opening searched for, two braces, define, a space and a quote, is 10 characters long,
      // so substr(10) begins at the name and the next quote ends it. Only a define at the very
      // start of a line is noticed; after an indented one the previous name would stay in force.
      if (row.starts_with("{{define \"")) {
        defining = row.substr(10);
        defining = defining.substr(0, defining.find('"'));
      }
      for (const Case& c : cases) {
        // The exemption holds in ui.html alone and goes by plain prefix: inside ui/btn_inner the
        // pieces of ui/btn are allowed and those of ui/pill are not. Lines before the first define
        // have an empty name, which starts with no component, so they are checked against every
        // row.
        if (info.name == "ui.html" && defining.starts_with(c.component)) continue;
        // Each piece is looked for on its own, so a line with two of them fails twice, and the
        // message names the component to call along with the file and the line. A piece must fit
        // on one line to be found.
        for (std::string_view markup : c.markup)
          EXPECT_FALSE(contains(std::string(row), markup))
              << c.component << ": " << info.name << ":" << line << ": " << row;
      }
    }
  }
}

// ui/confirm is a dialog around a posting form. With typed it also wants a name entered before its
// button works; without it the dialog is a plain question.
TEST(Components, ConfirmDialog) {
  // An ImpactRow gives what is affected and how many: "sites" and 4 are shown as 4 sites, with the
  // number emphasised.
  Value data = tmpl::Map{{"Impact", ToValue(std::vector<ImpactRow>{{"sites", 4, ""}})}};
  std::string typed = render(
      R"({{template "ui/confirm" (dict "id" "del" "title" "Delete?" "intro" "Gone:" "items" .Impact "typed" "alice" "typedLabel" "Type" "confirmLabel" "Delete" "cancelLabel" "Cancel" "action" "delete" "formAction" "/app/users")}})",
      data);
  // Pieces of the dialog, each of which must be present. The name to type goes into x-data as a
  // quoted script string, escaped for the attribute, so alice appears between two &#34;. The
  // submit button is disabled in the markup from the start, and :disabled lets it go only while
  // typed equals want; without the first it could be pressed before the script has loaded. The
  // piece with the Cancel button includes a line break and its indentation, so that spacing is
  // fixed here too.
  const char* want[] = {
      R"(<div class="modal sm" id="del" role="dialog" aria-modal="true" aria-labelledby="del-title")",
      R"(<h2 id="del-title">Delete?</h2>)",
      R"(<form class="confirm-form" method="post" action="/app/users" x-data="{typed: '', want: &#34;alice&#34;}">)",
      R"(<input type="hidden" name="action" value="delete">)",
      R"(<ul class="impact"><li><strong>4</strong> sites</li></ul>)",
      R"(name="confirm_name")",
      "<div class=\"modal-actions\">\n    <button type=\"button\" class=\"btn ghost\" "
      "@click=\"open = false\">Cancel</button>",
      R"(<button type="submit" class="btn danger" :disabled="typed !== want" disabled>Delete</button>)",
  };
  // The message prints the piece and then the whole dialog, since a missing piece alone does not
  // show what was written in its place.
  for (const char* w : want) EXPECT_TRUE(contains(typed, w)) << w << "\n" << typed;

  std::string plain = render(
      R"({{template "ui/confirm" (dict "id" "d" "confirmLabel" "Delete" "action" "x" "formAction" "/f")}})");
  // Without typed there must be no field for the name.
  EXPECT_FALSE(contains(plain, "confirm_name")) << plain;
  // Nothing would ever enable the button in this form, as there is no name to compare, so it must
  // be written without disabled and without the binding.
  EXPECT_TRUE(contains(plain, R"(<button type="submit" class="btn danger">Delete</button>)"));
  // The call gives no items, and the list must then be missing altogether, not written empty.
  EXPECT_FALSE(contains(plain, "impact")) << plain;

  // The list alone, as the account's danger zone shows it above its own form.
  Value rows =
      tmpl::Map{{"Impact", ToValue(std::vector<ImpactRow>{{"sites", 4, ""}, {"a<b", 2, "/x"}})}};
  // The label is escaped, a<b to a&lt;b, and the rows keep the order of the list. The third
  // member, /x in the second row, leaves no trace in this markup.
  EXPECT_EQ(
      render(R"({{template "ui/confirm_impact" (dict "items" .Impact)}})", rows),
      R"(<ul class="impact"><li><strong>4</strong> sites</li><li><strong>2</strong> a&lt;b</li></ul>)");
}

// ui/form_open writes the start of a posting form together with its hidden inputs, and
// ui/form_close the end tag. The last three rows call the opening alone, so their wanted text
// stops with the opening tag.
TEST(Components, Forms) {
  // name is not the name of the form: it becomes the value of a hidden input called action, and
  // tab that of an input called tab. hx true repeats the address in hx-post and lets the answer
  // replace the closest card. job and confirm each add one data attribute and leave the form an
  // ordinary one. The job row holds escaped quotes in its template string, so Install "x" reaches
  // the attribute with &#34; around the x.
  const Case cases[] = {
      {"plain",
       R"({{template "ui/form_open" (dict "action" "/app/cron" "name" "add" "tab" "jobs")}}{{template "ui/form_close"}})",
       R"(<form method="post" action="/app/cron"><input type="hidden" name="action" value="add"><input type="hidden" name="tab" value="jobs"></form>)"},
      {"htmx", R"({{template "ui/form_open" (dict "action" "/a" "hx" true)}})",
       R"(<form method="post" action="/a" hx-post="/a" hx-target="closest .card" hx-swap="outerHTML">)"},
      {"job", R"({{template "ui/form_open" (dict "action" "/a" "job" "Install \"x\"")}})",
       R"(<form method="post" action="/a" data-job="Install &#34;x&#34;">)"},
      {"confirm", R"({{template "ui/form_open" (dict "action" "/a" "confirm" "Sure?")}})",
       R"~(<form method="post" action="/a" data-confirm="Sure?">)~"},
  };
  expectExact(cases);
}

// ui/tabs draws a whole bar of Alpine tabs from a list, and ui/page_head the title of a page with
// a line under it.
TEST(Components, TabsAndHeads) {
  // The second tab alone has a count, and it is also the active one, so one call shows a bare tab
  // and a fully marked one side by side.
  Value data =
      tmpl::Map{{"Tabs", tmpl::List{tmpl::Map{{"key", "a"}, {"label", "A"}},
                                    tmpl::Map{{"key", "b"}, {"label", "B"}, {"count", 3}}}}};
  std::string tabs = render(R"({{template "ui/tabs" (dict "tabs" .Tabs "active" "b")}})", data);
  // The state is drawn twice: by the server, as aria-selected and the class active, so the bar is
  // right before any script has run, and by Alpine through :class afterwards. The first tab is not
  // active, so its class is tab alone.
  EXPECT_TRUE(contains(tabs, R"(aria-selected="false" class="tab" :class)")) << tabs;
  // The key stands in the Alpine expression as a quoted string and is escaped for the attribute,
  // so the comparison with b is written with &#34; on both sides of it.
  EXPECT_TRUE(contains(
      tabs, R"(aria-selected="true" class="tab active" :class="{active: tab === &#34;b&#34;}")"));
  // The count follows the label inside the button, set apart by a space, in a pill without a tone.
  EXPECT_TRUE(contains(tabs, R"(B <span class="pill">3</span></button>)"));

  std::string head =
      render(R"({{template "ui/page_head" (dict "title" "Sites" "sub" "All sites")}})");
  // Compared whole, line breaks included: the title and the line below it share the text block,
  // and no block for actions is written when the page gives none.
  EXPECT_EQ(head,
            "<div class=\"page-head\">\n  <div class=\"page-head-text\"><h1>Sites</h1><p "
            "class=\"muted\">All sites</p></div>\n</div>");
}

// The shapes of the tab bars the pages write: links, the Alpine tabs on another variable or
// drawn by the script alone, and tabs the page's script drives by their hooks.
TEST(Components, TabShapes) {
  // A bar of links is a nav and the others are a div with role="tablist", so links must be given
  // to tabs_open and to tabs_close alike. aria-current appears only where current and active are
  // both set: the tab Two has current alone and goes without it. sub makes the Alpine variable sub
  // instead of tab, which lets a second bar live inside the first. bound leaves out the server's
  // own aria-selected and active, so the state comes from the script's bindings alone.
  const Case cases[] = {
      {"a bar of links, the page shown marked",
       R"({{template "ui/tabs_open" (dict "links" true "aria" "Tabs")}}{{template "ui/tab" (dict "label" "One" "href" (print "/p?tab=" .N) "active" true "current" true)}}{{template "ui/tab" (dict "label" "Two" "href" "/p?tab=two" "current" true)}}{{template "ui/tabs_close" (dict "links" true)}})",
       R"(<nav class="tabs" aria-label="Tabs"><a class="tab active" href="/p?tab=a%22%3cb" aria-current="page">One</a><a class="tab" href="/p?tab=two">Two</a></nav>)"},
      {"a sub-bar of links, none the page itself",
       R"({{template "ui/tabs_open" (dict "links" true "class" "sub")}}{{template "ui/tab" (dict "label" "8.2" "href" (query "/p" "tab" "ext" "v" .N) "active" true)}}{{template "ui/tabs_close" (dict "links" true)}})",
       R"(<nav class="tabs sub"><a class="tab active" href="/p?tab=ext&amp;v=a%22%3Cb">8.2</a></nav>)"},
      {"the Alpine tabs switching another variable",
       R"({{template "ui/tabs" (dict "tabs" (list (dict "key" "x" "label" "X")) "active" "x" "sub" true "aria" "Sections")}})",
       "<div class=\"tabs\" role=\"tablist\" aria-label=\"Sections\">\n  <button type=\"button\" "
       "role=\"tab\" aria-selected=\"true\" class=\"tab active\" :class=\"{active: sub === "
       "&#34;x&#34;}\" :aria-selected=\"sub === &#34;x&#34;\" @click=\"sub = "
       "&#34;x&#34;\">X</button>\n</div>"},
      {"an Alpine tab whose state the script alone draws",
       R"({{template "ui/tab" (dict "key" "site" "label" "Sites" "bound" true)}})",
       R"(<button type="button" role="tab" class="tab" :class="{active: tab === &#34;site&#34;}" :aria-selected="tab === &#34;site&#34;" @click="tab = &#34;site&#34;">Sites</button>)"},
      {"a count shown at zero when printed",
       R"({{template "ui/tab" (dict "key" "b" "label" "Blocked" "count" (print 0))}})",
       R"(<button type="button" role="tab" aria-selected="false" class="tab" :class="{active: tab === &#34;b&#34;}" :aria-selected="tab === &#34;b&#34;" @click="tab = &#34;b&#34;">Blocked <span class="pill">0</span></button>)"},
      {"a tablist its script drives, out of the tab order unless active",
       R"({{template "ui/tabs_open" (dict "aria" "Top" "attrs" (attrs "data-subtabs" true) "script" (scriptAttrs "@keydown" "tabKey"))}}{{template "ui/tab" (dict "label" "CPU" "id" "m-cpu" "active" true "roving" true "attrs" (attrs "data-metric" .N))}}{{template "ui/tab" (dict "label" "Disk" "id" "m-disk" "roving" true "script" (scriptAttrs "@click" "metric"))}}{{template "ui/tabs_close"}})",
       R"(<div class="tabs" role="tablist" aria-label="Top" data-subtabs @keydown="tabKey"><button type="button" role="tab" id="m-cpu" aria-selected="true" class="tab active" data-metric="a&#34;&lt;b">CPU</button><button type="button" role="tab" id="m-disk" aria-selected="false" class="tab" tabindex="-1" @click="metric">Disk</button></div>)"},
  };
  // roving takes the inactive tab out of the tab order with tabindex="-1" and leaves the active
  // one as it is, so the keyboard reaches the bar in one stop. The tabs in that row have no key
  // and get none of the Alpine bindings. print makes the count the text "0", which is drawn in its
  // pill. N is put into an address once bare and once through query, which gives a%22%3cb and
  // a%22%3Cb.
  expectExact(cases, tmpl::Map{{"N", "a\"<b"}});
}

// The key-value rows as a page writes them: spans, a definition list, a list that is one box,
// a value holding markup, a link to change it, and the script's hook on the value.
TEST(Components, KeyValueShapes) {
  // dl decides the elements of a row, dt and dd in place of span and strong. box leaves the
  // classes kv-k and kv-v out, as the list itself carries the class kv. kv_close has to be given
  // the same dl as kv_open, because it writes the end tag of the value: dd in the first pair and
  // strong in the second. v may be a number, as 22 is.
  const Case cases[] = {
      {"a row of a definition list",
       R"({{template "ui/kv_list_open"}}{{template "ui/kv" (dict "k" "Host" "v" .N "dl" true)}}{{template "ui/kv_list_close"}})",
       R"(<dl class="kv-list"><div class="kv"><dt class="kv-k">Host</dt><dd class="kv-v">a&#34;&lt;b</dd></div></dl>)"},
      {"rows of a list that is one box",
       R"({{template "ui/kv_list_open" (dict "box" true)}}{{template "ui/kv" (dict "k" "Port" "v" 22 "box" true "mono" true)}}{{template "ui/kv" (dict "k" "Via" "v" "socket" "box" true)}}{{template "ui/kv_list_close"}})",
       R"(<dl class="kv"><div><dt>Port</dt><dd class="mono">22</dd></div><div><dt>Via</dt><dd>socket</dd></div></dl>)"},
      {"a value holding markup",
       R"({{template "ui/kv_open" (dict "k" "PHP" "dl" true)}}<b>8.2</b>{{template "ui/kv_close" (dict "dl" true)}}{{template "ui/kv_open" (dict "k" "Result")}}<i>ok</i>{{template "ui/kv_close"}})",
       R"(<div class="kv"><dt class="kv-k">PHP</dt><dd class="kv-v"><b>8.2</b></dd></div><div class="kv"><span class="kv-k">Result</span><strong class="kv-v"><i>ok</i></strong></div>)"},
      {"a fact with the link that changes it",
       R"({{template "ui/kv" (dict "k" "Name" "v" "web01" "mono" true "href" (print "/set?f=" .N) "link" "Edit")}})",
       R"(<div class="kv"><span class="kv-k">Name</span><strong class="kv-v mono">web01</strong> <a href="/set?f=a%22%3cb">Edit</a></div>)"},
      {"a value the script fills",
       R"({{template "ui/kv" (dict "k" .N "v" "—" "attrs" (attrs "data-pool-v" .N))}})",
       R"(<div class="kv"><span class="kv-k">a&#34;&lt;b</span><strong class="kv-v" data-pool-v="a&#34;&lt;b">—</strong></div>)"},
  };
  // The link that changes a fact follows the value's element and is not part of it, so a script
  // that rewrites the value leaves the link alone. attrs belongs to the value as well, not to the
  // row, because the value is what such a script looks up.
  expectExact(cases, tmpl::Map{{"N", "a\"<b"}});
}

// Tiles the page's script fills, links to the list behind them and the dashboard's tiles.
TEST(Components, StatShapes) {
  // The plain tile puts the value before the label, both in div elements; compact turns this round
  // and writes icon, label and then a strong value. The line under the figure is written when it
  // has text or hooks, so a page that gives subAttrs has an element to fill even though it starts
  // empty. attrs goes on the tile, valueAttrs and subAttrs on the parts inside. href makes the
  // tile itself the link, and its & is escaped.
  const Case cases[] = {
      {"a figure with its line",
       R"({{template "ui/stat" (dict "value" 7 "label" .N "sub" "of 9" "tone" "warn")}})",
       R"(<div class="stat warn"><div class="stat-value">7</div><div class="stat-label">a&#34;&lt;b</div><div class="stat-sub muted">of 9</div></div>)"},
      {"no line without text or hooks", R"({{template "ui/stat" (dict "value" 1 "label" "L")}})",
       R"(<div class="stat"><div class="stat-value">1</div><div class="stat-label">L</div></div>)"},
      {"the value and the line the script fills",
       R"({{template "ui/stat" (dict "value" "—" "label" "Load" "valueAttrs" (attrs "data-load" true) "subAttrs" (attrs "data-t" .N))}})",
       R"(<div class="stat"><div class="stat-value" data-load>—</div><div class="stat-label">Load</div><div class="stat-sub muted" data-t="a&#34;&lt;b"></div></div>)"},
      {"a tile that links to its list",
       R"({{template "ui/stat" (dict "value" 3 "label" "Queue" "href" "/app/q?a=1&b=2")}})",
       R"(<a class="stat" href="/app/q?a=1&amp;b=2"><div class="stat-value">3</div><div class="stat-label">Queue</div></a>)"},
      {"a compact tile with its icon",
       R"({{template "ui/stat" (dict "value" 12 "label" "Sites" "compact" true "icon" "▣" "class" "dash-stat")}})",
       R"(<div class="stat dash-stat"><span class="stat-icon" aria-hidden="true">▣</span><span class="stat-label">Sites</span><strong class="stat-value">12</strong></div>)"},
      {"a hidden tile holding more, shown by the script",
       R"({{template "ui/stat_open" (dict "value" "—" "label" "Swap" "compact" true "subAttrs" (attrs "data-d" "swap") "attrs" (attrs "data-show" "swap") "hidden" true)}}<i>m</i>{{template "ui/stat_close"}})",
       R"(<div class="stat" data-show="swap" hidden><span class="stat-label">Swap</span><strong class="stat-value">—</strong><span class="stat-sub muted" data-d="swap"></span><i>m</i></div>)"},
  };
  // stat_open leaves the tile open for more markup, which lands after the value and its line, and
  // stat_close ends it. hidden is on the tile, so the added markup is hidden and shown along with
  // it.
  expectExact(cases, tmpl::Map{{"N", "a\"<b"}});
}

// Check boxes and choices of one, bound to the page's script, with a label holding markup.
TEST(Components, CheckShapes) {
  // type is checkbox unless the call says radio. A box without a value is written with no value
  // attribute, and a browser then sends "on" for it. The text follows the box, and the hint or the
  // pill comes after the text, set apart by a space. title goes on the label around the box, so it
  // covers the text too; id and attrs go on the box itself, and labelAttrs on the element of the
  // text.
  const Case cases[] = {
      {"a box with its hint",
       R"({{template "ui/check" (dict "name" "n" "value" .N "checked" true "label" "Keep" "hint" "Old")}})",
       R"(<label class="check"><input type="checkbox" name="n" value="a&#34;&lt;b" checked><span class="check-label">Keep</span> <span class="check-hint muted">Old</span></label>)"},
      {"a choice of one bound to the script",
       R"({{template "ui/check" (dict "type" "radio" "name" "scope" "value" "full" "script" (scriptAttrs "x-model" "scope") "label" "All" "mono" true)}})",
       R"(<label class="check"><input type="radio" name="scope" value="full" x-model="scope"><span class="check-label mono">All</span></label>)"},
      {"a box of a row, its label for screen readers",
       R"({{template "ui/check" (dict "name" (print "ov_" "ssh") "label" .N "sr" true "disabled" true)}})",
       R"(<label class="check"><input type="checkbox" name="ov_ssh" disabled><span class="sr-only">a&#34;&lt;b</span></label>)"},
      {"a box the script reads by id and hooks, with its title and pill",
       R"({{template "ui/check" (dict "id" "force" "title" .N "attrs" (attrs "data-all" true) "required" true "label" "x" "pill" "built in")}})",
       R"(<label class="check" title="a&#34;&lt;b"><input type="checkbox" required id="force" data-all><span class="check-label">x</span> <span class="pill">built in</span></label>)"},
      {"a label the script fills",
       R"({{template "ui/check" (dict "name" "alias" "checked" true "mono" true "labelAttrs" (attrs "data-name" true))}})",
       R"(<label class="check"><input type="checkbox" name="alias" checked><span class="check-label mono" data-name></span></label>)"},
      {"a label holding markup, in its span",
       R"({{template "ui/check_open" (dict "name" "w" "value" "on" "labelled" true)}}Any <b>x</b>{{template "ui/check_close" (dict "labelled" true)}})",
       R"(<label class="check"><input type="checkbox" name="w" value="on"><span class="check-label">Any <b>x</b></span></label>)"},
      {"a compact box of a grid, the label itself the check label",
       R"({{template "ui/check" (dict "compact" true "mono" true "value" .N "checked" true "attrs" (attrs "data-member" true) "label" .N)}})",
       R"(<label class="check-label mono"><input type="checkbox" value="a&#34;&lt;b" checked data-member>a&#34;&lt;b</label>)"},
      {"a label holding markup, bare after the box",
       R"({{template "ui/check_open" (dict "type" "radio" "name" "v" "value" "full" "checked" true)}} <strong>Full</strong>{{template "ui/check_close"}})",
       R"(<label class="check"><input type="radio" name="v" value="full" checked> <strong>Full</strong></label>)"},
  };
  // labelled must be given to check_open and check_close alike: the first opens an element for the
  // text and the second has to end it. Without it the caller's markup follows the box directly.
  // compact drops that element and puts the classes check-label and mono on the label itself. With
  // labelAttrs the element is there even when no label is given, so a script can fill it.
  expectExact(cases, tmpl::Map{{"N", "a\"<b"}});
}

// Switches bound to the page's script, and a row whose label or description holds markup.
TEST(Components, SwitchShapes) {
  // The whole row is one label, so a click on the text works the box. The text comes first and the
  // box after it, together with its slider. id names the box and rowId the row, which must not be
  // the same, as an id may stand only once in a page. In the pair form switch_open writes the
  // label's text and switch_close writes the box, which is why name and disabled are given to the
  // close.
  const Case cases[] = {
      {"a switch with its description",
       R"({{template "ui/switch" (dict "label" "On" "desc" .N "name" "enabled" "checked" true)}})",
       R"(<label class="switch-row"><span class="switch-text"><span class="switch-label">On</span><span class="switch-desc">a&#34;&lt;b</span></span><span class="switch"><input type="checkbox" name="enabled" checked><span class="switch-slider" aria-hidden="true"></span></span></label>)"},
      {"a switch the script follows and asks about",
       R"({{template "ui/switch" (dict "label" "On" "name" "stats" "value" "1" "script" (scriptAttrs "@change" "follow") "attrs" (attrs "data-confirm-on" .N))}})",
       R"(<label class="switch-row"><span class="switch-text"><span class="switch-label">On</span></span><span class="switch"><input type="checkbox" name="stats" value="1" data-confirm-on="a&#34;&lt;b" @change="follow"><span class="switch-slider" aria-hidden="true"></span></span></label>)"},
      {"a row and its box the script finds by id",
       R"({{template "ui/switch" (dict "label" "Mail" "name" "mail" "value" "on" "rowId" "mail-row" "id" "mail")}})",
       R"(<label class="switch-row" id="mail-row"><span class="switch-text"><span class="switch-label">Mail</span></span><span class="switch"><input type="checkbox" name="mail" value="on" id="mail"><span class="switch-slider" aria-hidden="true"></span></span></label>)"},
      {"a description holding markup",
       R"({{template "ui/switch_open" (dict "label" .N)}}{{template "ui/switch_desc_open"}}See <a href="/x">cert</a>{{template "ui/switch_desc_close"}}{{template "ui/switch_close" (dict "name" "tls" "disabled" true)}})",
       R"(<label class="switch-row"><span class="switch-text"><span class="switch-label">a&#34;&lt;b</span><span class="switch-desc">See <a href="/x">cert</a></span></span><span class="switch"><input type="checkbox" name="tls" disabled><span class="switch-slider" aria-hidden="true"></span></span></label>)"},
      {"a label with its warning pill, none when the row gives false",
       R"({{template "ui/switch" (dict "label" "rewrite" "pill" "installs" "desc" "URLs" "name" "mod" "value" "rewrite")}}{{template "ui/switch" (dict "label" "ssl" "pill" false "name" "mod")}})",
       R"(<label class="switch-row"><span class="switch-text"><span class="switch-label">rewrite <span class="pill warn">installs</span></span><span class="switch-desc">URLs</span></span><span class="switch"><input type="checkbox" name="mod" value="rewrite"><span class="switch-slider" aria-hidden="true"></span></span></label><label class="switch-row"><span class="switch-text"><span class="switch-label">ssl</span></span><span class="switch"><input type="checkbox" name="mod"><span class="switch-slider" aria-hidden="true"></span></span></label>)"},
      {"a list of switches",
       R"({{template "ui/switch_list_open"}}{{template "ui/switch" (dict "label" "On" "name" "a")}}{{template "ui/switch_list_close"}})",
       R"(<div class="switch-list"><label class="switch-row"><span class="switch-text"><span class="switch-label">On</span></span><span class="switch"><input type="checkbox" name="a"><span class="switch-slider" aria-hidden="true"></span></span></label></div>)"},
      {"a hint as text, on its own line or in the flow",
       R"({{template "ui/setting_hint" (dict "text" .N "block" true)}}{{template "ui/setting_hint" (dict "text" "b")}})",
       R"(<div class="setting-hint">a&#34;&lt;b</div><span class="setting-hint">b</span>)"},
      {"a hint with a name in the code face",
       R"({{template "ui/setting_hint" (dict "text" "unused" "pre" "Use " "mono" .N "post" " in.")}})",
       R"(<span class="setting-hint">Use <code class="mono">a&#34;&lt;b</code> in.</span>)"},
  };
  // pill false draws no pill, so a page can hand over the result of a condition as it is. When
  // setting_hint is given mono, its text is made of pre, mono and post and the operand text is
  // ignored: the word "unused" must not appear in the output. block chooses a div over a span for
  // the same content.
  expectExact(cases, tmpl::Map{{"N", "a\"<b"}});
}

// Heads and empty states whose text holds markup or that the page's script shows.
TEST(Components, HeadAndEmptyShapes) {
  // page_head_actions ends the text block and opens one for the actions, and page_head_close ends
  // the block that is open together with the head, so the same close serves both rows. The call
  // for the actions must therefore come after the heading, and whatever is written after it lands
  // among the actions. class, role and attrs in it describe the actions' block, not the head.
  const Case cases[] = {
      {"a head whose title holds markup",
       R"({{template "ui/page_head_open"}}<h1>{{.N}} <i>x</i></h1>{{template "ui/page_head_close"}})",
       "<div class=\"page-head\">\n  <div class=\"page-head-text\"><h1>a&#34;&lt;b "
       "<i>x</i></h1></div>\n</div>"},
      {"a head with the page's actions",
       R"({{template "ui/page_head_open"}}<h1>T</h1>{{template "ui/page_head_actions" (dict "class" "range" "role" "group" "attrs" (attrs "data-range" true "aria-label" .N))}}<b>act</b>{{template "ui/page_head_close"}})",
       "<div class=\"page-head\">\n  <div class=\"page-head-text\"><h1>T</h1></div>\n  <div "
       "class=\"page-head-actions range\" role=\"group\" data-range "
       "aria-label=\"a&#34;&lt;b\"><b>act</b></div>\n</div>"},
      {"an empty state in a card's flow", R"({{template "ui/empty" (dict "text" .N "line" true)}})",
       R"(<p class="empty">a&#34;&lt;b</p>)"},
      {"the empty text its script shows",
       R"({{template "ui/empty" (dict "text" "None" "bare" true "class" "fm-empty" "attrs" (attrs "data-none" true) "role" "status" "hidden" true)}})",
       R"(<p class="empty-text fm-empty" data-none role="status" hidden>None</p>)"},
      {"an empty state with its first step",
       R"({{template "ui/empty" (dict "text" "None" "href" "#new" "actionLabel" "Add")}})",
       R"(<div class="empty"><p class="empty-text">None</p><div class="empty-action"><a class="btn primary sm" href="#new">Add</a></div></div>)"},
  };
  // ui/empty has three forms: a block around its text; with line, one paragraph of the class
  // empty; with bare, the text's paragraph alone, which can take hooks and be hidden. The first
  // step is a link drawn like a small primary ui/btn, in a block of its own after the text.
  expectExact(cases, tmpl::Map{{"N", "a\"<b"}});
}

// Tables whose head holds markup, or that the page's script finds by id or data attribute, and
// the bars and pagers around them whose controls the page writes.
TEST(Components, TableShapes) {
  // Without ownHead the open call writes the head from cols and starts the body. With it the call
  // stops right after the table's own tag, and the caller must write the head and start the body,
  // because table_close ends a body in both cases. A bar or search with an action is a GET form to
  // that address; without one only role="search" and the hooks remain. form has to be repeated on
  // table_bar_close, as it decides between the end of a form and of a div.
  const Case cases[] = {
      {"a plain head from its labels",
       R"({{template "ui/table_open" (dict "cols" (list (dict "label" .N) (dict "label" "Size" "class" "num")))}}<tr></tr>{{template "ui/table_close"}})",
       "<table class=\"tbl\">\n<thead><tr><th>a&#34;&lt;b</th><th "
       "class=\"num\">Size</th></tr></thead>\n"
       "<tbody><tr></tr></tbody>\n</table>"},
      {"the id the script finds it by",
       R"({{template "ui/table_open" (dict "class" "ftp-users" "id" "ftp-table" "cols" (list (dict "label" "User")))}})",
       "<table class=\"tbl ftp-users\" "
       "id=\"ftp-table\">\n<thead><tr><th>User</th></tr></thead>\n<tbody>"},
      {"the script's hooks",
       R"({{template "ui/table_open" (dict "ownHead" true "attrs" (attrs "data-db" .N) "hidden" true)}})",
       R"(<table class="tbl" data-db="a&#34;&lt;b" hidden>)"},
      {"a head of the caller's own",
       R"({{template "ui/table_open" (dict "ownHead" true "class" "rec")}}<thead><tr><th><span class="sr-only">Act</span></th></tr></thead><tbody id="rows">{{template "ui/table_close"}})",
       "<table class=\"tbl rec\"><thead><tr><th><span "
       "class=\"sr-only\">Act</span></th></tr></thead>"
       "<tbody id=\"rows\"></tbody>\n</table>"},
      {"a bar of the page's own controls",
       R"({{template "ui/table_bar_open"}}<b>n</b>{{template "ui/table_bar_close"}})",
       R"(<div class="table-bar"><b>n</b></div>)"},
      {"a bar that is the server's search",
       R"({{template "ui/table_bar_open" (dict "form" true "action" .N)}}{{template "ui/table_bar_close" (dict "form" true)}})",
       R"(<form class="table-bar" method="get" action="a%22%3cb" role="search"></form>)"},
      {"a bar the script searches with",
       R"({{template "ui/table_bar_open" (dict "form" true "attrs" (attrs "data-st-db-form" true))}}{{template "ui/table_bar_close" (dict "form" true)}})",
       R"(<form class="table-bar" role="search" data-st-db-form></form>)"},
      {"a pager the page writes",
       R"({{template "ui/table_pager_open" (dict "aria" .N)}}<span>1</span>{{template "ui/table_pager_close"}})",
       R"(<nav class="pager" aria-label="a&#34;&lt;b"><span>1</span></nav>)"},
      {"a pager the script fills",
       R"({{template "ui/table_pager_open" (dict "attrs" (attrs "data-ssl-pager" true "data-page-of" .N) "hidden" true)}}{{template "ui/table_pager_close"}})",
       R"(<nav class="pager" data-ssl-pager data-page-of="a&#34;&lt;b" hidden></nav>)"},
      {"the label of a pager the page writes",
       R"({{template "ui/table_pager_label" (dict "text" (print "Page " 2 " · " .N))}})",
       R"(<span class="pager-label muted">Page 2 · a&#34;&lt;b</span>)"},
      {"the label the script writes from its pattern",
       R"({{template "ui/table_pager_label" (dict "attrs" (attrs "data-fm-page" true "data-fm-page-of" .N))}})",
       R"(<span class="pager-label muted" data-fm-page data-fm-page-of="a&#34;&lt;b"></span>)"},
      {"a search the server answers in place, sent on every change",
       R"({{template "ui/table_bar_search_open" (dict "action" "/app/sites" "target" "#sites-table" "trigger" "submit, change")}}<input>{{template "ui/table_bar_search_close"}})",
       R"(<form class="table-search" method="get" action="/app/sites" role="search" hx-get="/app/sites" hx-trigger="submit, change" hx-target="#sites-table" hx-swap="outerHTML" hx-push-url="true"><input></form>)"},
      {"a search the server answers with the whole page",
       R"({{template "ui/table_bar_search_open" (dict "action" .N)}}{{template "ui/table_bar_search_close"}})",
       R"(<form class="table-search" method="get" action="a%22%3cb" role="search"></form>)"},
      {"a search the script runs",
       R"({{template "ui/table_bar_search_open" (dict "attrs" (attrs "data-fm-search" true))}}{{template "ui/table_bar_search_close"}})",
       R"(<form class="table-search" role="search" data-fm-search></form>)"},
      {"what the list holds", R"({{template "ui/table_bar_count" (dict "text" .N)}})",
       R"(<span class="table-count muted">a&#34;&lt;b</span>)"},
      {"a count the script fills and shows",
       R"({{template "ui/table_bar_count_open" (dict "id" "c" "attrs" (attrs "data-quota" true) "hidden" true)}}Quota <strong data-v></strong>{{template "ui/table_bar_count_close"}})",
       R"(<span class="table-count muted" id="c" data-quota hidden>Quota <strong data-v></strong></span>)"},
      {"the buttons at the end of a bar",
       R"({{template "ui/table_bar_actions_open"}}<b>x</b>{{template "ui/table_bar_actions_close"}})",
       R"(<div class="table-actions"><b>x</b></div>)"},
      {"a whole bar, answered in its card, with its actions",
       R"({{template "ui/table_bar" (dict "base" "/b" "q" .N "hx" true "filter" (dict "name" "owner" "value" "al") "searchLabel" "Find" "count" "3" "actions" .Act)}})",
       "<div class=\"table-bar\">\n  <form class=\"table-search\" method=\"get\" action=\"/b\" "
       "role=\"search\" hx-get=\"/b\" hx-target=\"closest .card\" hx-swap=\"outerHTML\" "
       "hx-push-url=\"true\"><input type=\"hidden\" name=\"owner\" value=\"al\">\n    <input "
       "class=\"input sm\" type=\"search\" name=\"q\" value=\"a&#34;&lt;b\" "
       "aria-label=\"Find\">\n    <button type=\"submit\" class=\"btn sm\">Find</button>\n  "
       "</form>\n  <span class=\"table-count muted\">3</span>\n  <div "
       "class=\"table-actions\"><b>act</b></div>\n</div>"},
      {"a whole bar that loads the page",
       R"({{template "ui/table_bar" (dict "base" "/b" "count" "0")}})",
       "<div class=\"table-bar\">\n  <form class=\"table-search\" method=\"get\" action=\"/b\" "
       "role=\"search\">\n    <input class=\"input sm\" type=\"search\" name=\"q\" value=\"\">\n "
       "   <button type=\"submit\" class=\"btn sm\"></button>\n  </form>\n  <span "
       "class=\"table-count muted\">0</span>\n</div>"},
  };
  // Act is marked as HTML and is written as it stands, while N is escaped wherever it goes. In the
  // whole bar hx true sends the search through htmx and replaces the closest card, where
  // table_bar_search_open takes its own target instead. The filter travels as a hidden input,
  // owner with the value al, so a new search keeps it. Without hx the same form loads the page,
  // and without actions their block is not written.
  expectExact(cases, tmpl::Map{{"N", "a\"<b"}, {"Act", Value::HTML("<b>act</b>")}});
}

// The dialogs: opened by Alpine, by the page's script by id, locked while work runs, with a
// body of the caller's own, and the native dialog element.
TEST(Components, ModalShapes) {
  // By default the dialog belongs to Alpine: x-show opens it, and escape, the overlay and the ×
  // set open to false. byId drops these bindings, and closeAttrs then goes on both closing
  // controls. locked leaves nothing to close it with: the overlay is a div and the × is not
  // written. The title's id is the dialog's id with -title added, d-title for d, unless titleId
  // names another, and aria-labelledby has to point at the same one. titleCode follows the title
  // in the code face.
  const Case cases[] = {
      {"opened by Alpine",
       R"({{template "ui/modal_open" (dict "id" "d" "title" .N "closeLabel" "Close" "size" "sm")}}body{{template "ui/modal_close"}})",
       "<div class=\"modal sm\" id=\"d\" role=\"dialog\" aria-modal=\"true\" "
       "aria-labelledby=\"d-title\" x-show=\"open\" x-cloak @keydown.escape=\"open = false\">\n  "
       "<button type=\"button\" class=\"modal-overlay\" aria-label=\"Close\" @click=\"open = "
       "false\"></button>\n  <div class=\"modal-box\">\n    <div class=\"modal-head\">\n      <h2 "
       "id=\"d-title\">a&#34;&lt;b</h2>\n      <button type=\"button\" class=\"modal-x\" "
       "aria-label=\"Close\" @click=\"open = false\">×</button>\n    </div>\n    <div "
       "class=\"modal-body\">body</div>\n  </div>\n</div>"},
      {"opened by its script, closed on its hooks",
       R"({{template "ui/modal_open" (dict "id" "ed" "closeLabel" "Close" "size" "lg" "boxSize" "wide" "byId" true "hidden" true "closeAttrs" (attrs "data-close" true) "attrs" (attrs "data-active" .N) "titleClass" "mono" "titleAttrs" (attrs "data-name" true) "titleCode" "/etc/x.conf")}}body{{template "ui/modal_close"}})",
       "<div class=\"modal lg\" id=\"ed\" role=\"dialog\" aria-modal=\"true\" "
       "aria-labelledby=\"ed-title\" data-active=\"a&#34;&lt;b\" hidden>\n  <button "
       "type=\"button\" class=\"modal-overlay\" aria-label=\"Close\" data-close></button>\n  <div "
       "class=\"modal-box wide\">\n    <div class=\"modal-head\">\n      <h2 id=\"ed-title\" "
       "class=\"mono\" data-name> <span class=\"mono muted\">/etc/x.conf</span></h2>\n      "
       "<button type=\"button\" class=\"modal-x\" aria-label=\"Close\" data-close>×</button>\n    "
       "</div>\n    <div class=\"modal-body\">body</div>\n  </div>\n</div>"},
      {"shown from the start, locked, its body the caller's",
       R"({{template "ui/modal_open" (dict "id" "su" "titleId" "su-t" "title" "Update" "byId" true "locked" true "ownBody" true)}}<form></form>{{template "ui/modal_close" (dict "ownBody" true)}})",
       "<div class=\"modal\" id=\"su\" role=\"dialog\" aria-modal=\"true\" "
       "aria-labelledby=\"su-t\">\n  <div class=\"modal-overlay\"></div>\n  <div "
       "class=\"modal-box\">\n    <div class=\"modal-head\">\n      <h2 id=\"su-t\">Update</h2>\n  "
       "  </div><form></form></div>\n</div>"},
      {"a body and buttons of the caller's own, in its form",
       R"({{template "ui/modal_open" (dict "id" "raw" "title" "Raw" "byId" true "ownBody" true)}}<form>{{template "ui/modal_body_open"}}<p>{{.N}}</p>{{template "ui/modal_body_close"}}{{template "ui/modal_actions_open"}}<b>ok</b>{{template "ui/modal_actions_close"}}</form>{{template "ui/modal_close" (dict "ownBody" true)}})",
       "<div class=\"modal\" id=\"raw\" role=\"dialog\" aria-modal=\"true\" "
       "aria-labelledby=\"raw-title\">\n  <button type=\"button\" class=\"modal-overlay\" "
       "aria-label=\"\"></button>\n  <div class=\"modal-box\">\n    <div class=\"modal-head\">\n   "
       "   "
       "<h2 id=\"raw-title\">Raw</h2>\n      <button type=\"button\" class=\"modal-x\" "
       "aria-label=\"\">×</button>\n    </div><form><div "
       "class=\"modal-body\"><p>a&#34;&lt;b</p></div><div "
       "class=\"modal-actions\"><b>ok</b></div></form></div>\n</div>"},
      {"more buttons than a line holds",
       R"({{template "ui/modal_actions_open" (dict "class" "wrap")}}<b>a</b><b>b</b>{{template "ui/modal_actions_close"}})",
       R"(<div class="modal-actions wrap"><b>a</b><b>b</b></div>)"},
      {"a native dialog",
       R"({{template "ui/modal_open" (dict "native" true "class" "st-dialog" "attrs" (attrs "data-st-dialog" true) "titleId" "st-t" "title" .N "closeLabel" "Close")}}body{{template "ui/modal_close" (dict "native" true)}})",
       "<dialog class=\"st-dialog\" data-st-dialog aria-labelledby=\"st-t\">\n    <form "
       "method=\"dialog\" class=\"modal-head\"><h2 id=\"st-t\">a&#34;&lt;b</h2>\n      <button "
       "type=\"submit\" class=\"btn ghost sm\" "
       "aria-label=\"Close\">×</button></form>body</dialog>"},
  };
  // ownBody leaves out the modal-body wrapper, so the caller's form can enclose both the body and
  // the buttons. modal_close must be told ownBody or native again, since it would otherwise write
  // end tags for elements that were never opened. The native dialog closes through a form with
  // method="dialog", which the browser handles without a script.
  expectExact(cases, tmpl::Map{{"N", "a\"<b"}});
}

// Renders one list of settings in two ways: ui/plan_rows as inputs for the values, and
// ui/override_rows as table rows that show the plan's value and a box saying whether it is
// overridden.
TEST(Components, PlanAndOverrideRows) {
  // The number row is overridden and has a plan value of 0. The bool row is not overridden, and
  // its plan has it off while its own On is true. Between them they reach both sides of each case
  // checked below.
  Value rows = tmpl::Map{{"Rows", tmpl::List{tmpl::Map{{"Kind", "int"},
                                                       {"Key", "sites"},
                                                       {"Name", "max_sites"},
                                                       {"Label", "Sites"},
                                                       {"Hint", "How many"},
                                                       {"Val", 5},
                                                       {"Max", 100},
                                                       {"PlanVal", 0},
                                                       {"Default", 0},
                                                       {"Override", true}},
                                             tmpl::Map{{"Kind", "bool"},
                                                       {"Key", "ssh"},
                                                       {"Name", "ssh"},
                                                       {"Label", "SSH"},
                                                       {"HintPre", "Use "},
                                                       {"HintMono", "ssh"},
                                                       {"HintPost", " in."},
                                                       {"On", true},
                                                       {"PlanOn", false},
                                                       {"Override", false}}}}};
  std::string plan =
      render(R"({{template "ui/plan_rows" (dict "rows" .Rows "kind" "int")}})", rows);
  // Val and Max become value="5" and max="100", and Name, not Key, is the name of the input. min
  // is 0, though the row gives none.
  EXPECT_TRUE(contains(
      plan,
      R"(<input class="input sm" type="number" name="max_sites" value="5" min="0" max="100">)"))
      << plan;
  // kind keeps the rows of that Kind, so with "int" the bool row is left out. The next call gives
  // no kind and writes both.
  EXPECT_FALSE(contains(plan, "SSH"));

  std::string all = render(R"({{template "ui/plan_rows" (dict "rows" .Rows)}})", rows);
  // The bool row has no Hint but HintPre, HintMono and HintPost, which are joined into one hint
  // with the middle part in the code face.
  EXPECT_TRUE(
      contains(all, R"(<div class="setting-hint">Use <code class="mono">ssh</code> in.</div>)"))
      << all;
  // On decides checked here. PlanOn is false in the same row, so a mix-up of the two would leave
  // the box empty.
  EXPECT_TRUE(contains(all, R"(<input type="checkbox" name="ssh" checked>)"));

  std::string ov = render(
      R"({{template "ui/override_rows" (dict "rows" .Rows "overrideLabel" "Override" "onLabel" "on" "offLabel" "off")}})",
      rows);
  // The two rows divide the classes between them: sites has Override true and gets a plain row,
  // ssh has it false and its row is marked follows-plan.
  EXPECT_TRUE(contains(ov, R"(<tr class="ov-row">)")) << ov;
  EXPECT_TRUE(contains(ov, R"(<tr class="ov-row follows-plan">)"));
  // The box of a row is named ov_ with the row's Key, so sites gives ov_sites although the input
  // of the value is called max_sites. It is checked because Override is true.
  EXPECT_TRUE(contains(ov, R"(name="ov_sites" checked>)"));
  // A plan value of 0 is shown as ∞ and not as the number.
  EXPECT_TRUE(contains(ov, R"(<td class="ov-plan">∞</td>)"));
  // PlanOn is false, so the cell takes its text from offLabel.
  EXPECT_TRUE(contains(ov, R"(<td class="ov-plan">off</td>)"));
  EXPECT_TRUE(contains(ov, "</td>\n</tr>")) << ov;

  // A row whose cells the page writes (a choice of its own in the value cell).
  const Case cases[] = {
      {"a row whose box the script keeps",
       R"({{template "ui/override_row_open"}}<td>x</td>{{template "ui/override_row_close"}})",
       R"(<tr class="ov-row"><td>x</td></tr>)"},
      {"a row following the plan",
       R"({{template "ui/override_row_open" (dict "followsPlan" (not .On))}}<td>x</td>{{template "ui/override_row_close"}})",
       R"(<tr class="ov-row follows-plan"><td>x</td></tr>)"},
  };
  // On is false, so (not .On) is true and the second row is marked as following the plan. The
  // first gives no dict at all and gets no mark, which leaves the class to the script.
  expectExact(cases, tmpl::Map{{"On", false}});
}

// ui/island writes what a script module needs to start on a page: its stylesheet, its data, its
// mount point and the module itself.
TEST(Components, IslandMount) {
  // Boot is marked as JS, so its JSON is written as it stands inside its script element; a plain
  // string would be written there in quotes. ID names the mount point, and the element with the
  // data takes the same name with -boot added, so the two belong together by their ids. CSS is a
  // list, and its one entry gives one link.
  Value data = tmpl::Map{{"M", tmpl::Map{{"ID", "island-transfer"},
                                         {"Boot", Value::JS("{\"a\":1}")},
                                         {"JS", "assets/transfer.js"},
                                         {"CSS", tmpl::List{"assets/transfer.css"}}}}};
  // JS and CSS are relative paths, and /static/islands/ is put before each of them. The data and
  // the mount point stand before the module, so both are there when it runs.
  EXPECT_EQ(render(R"({{template "ui/island" .M}})", data),
            "<link rel=\"stylesheet\" href=\"/static/islands/assets/transfer.css\">\n"
            "<script type=\"application/json\" id=\"island-transfer-boot\">{\"a\":1}</script>\n"
            "<div id=\"island-transfer\"></div>\n"
            "<script type=\"module\" src=\"/static/islands/assets/transfer.js\"></script>");
}

TEST(Components, HealthSwitchesInOrder) {
  // Only DiskLow is in the map. The switches of the settings that are missing from it must be
  // drawn all the same.
  Value data = tmpl::Map{{"N", tmpl::Map{{"DiskLow", true}}}};
  std::string text = render(R"({{template "ui/health_switches" .N}})", data);
  // The names in the order the page must show them. A switch that is renamed or moved in the
  // template has to be changed here as well.
  const char* names[] = {"service_down", "disk_low",     "load_high",      "cert_expiry",
                         "reboot",       "virus_any",    "admin_security", "account_audit",
                         "job_failed",   "panel_health", "web_problem",    "db_problem",
                         "dns_problem",  "mail_problem", "system_health",  "updates"};
  size_t at = 0;
  for (const char* name : names) {
    // The search starts where the last name was found, so a switch that stands too early in the
    // text is not found again and fails the test. The quotes are part of what is searched for, so
    // a name cannot match as a part of a longer one.
    size_t found = text.find(std::string("name=\"") + name + "\"", at);
    // Ends the test at the first name out of place: at would have no position to go on from.
    ASSERT_NE(found, std::string::npos) << name;
    at = found;
  }
  // DiskLow in the data belongs to the input disk_low, and checked right after the name shows that
  // the setting reached its own box.
  EXPECT_TRUE(contains(text, R"(name="disk_low" checked>)")) << text;
  EXPECT_TRUE(contains(text, R"(<span class="switch-label">Administrator sign-in</span>)"));
  EXPECT_FALSE(contains(text, "profile.h.")) << "every caption and hint is in the catalog";
}

// Every custom-directive field says what the directives can do; a plan without them says why.
TEST(SiteEditor, CustomDirectiveFieldsCarryTheirNote) {
  // site/custom is defined in site_edit.html and not in the component files, so that page is
  // parsed beside them. can is the one thing that changes between the two calls, so each
  // difference in the output comes from it.
  auto field = [](bool can) {
    return render(
        R"({{template "site/custom" (dict "can" .can "field" "nginx_custom" "label" "Custom" "tab" "options" "action" "save-nginxcfg" "job" "j")}})",
        webtest::dataOf({{"can", can}}), {"site_edit.html"});
  };
  std::string allowed = field(true), refused = field(false);
  EXPECT_TRUE(contains(allowed, "Custom directives run with the web server")) << allowed;
  EXPECT_TRUE(contains(allowed, R"(name="nginx_custom")")) << allowed;
  // The refused form must not hold the field's name anywhere, neither in an input nor in a hidden
  // copy of it; only the reason is shown in its place.
  EXPECT_FALSE(contains(refused, "nginx_custom")) << refused;
  EXPECT_TRUE(contains(refused, "Not enabled on your plan")) << refused;
}

}  // namespace
}  // namespace panel::web
