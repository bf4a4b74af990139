// Rendering cost of a typical page: the frame (head, sidebar, top bar, foot) and a list of 200
// accounts with five escaped fields per row, in text, attribute, URL and script contexts, its
// rows made into a map each or read in place.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "internal/tmpl/tmpl.h"

namespace panel::tmpl {
namespace {

// Apart from line breaks this holds only definitions, the four templates that kPage calls by name.
// I18N stands bare in the script, so pageData marks it as Value::JS, while CSRF is a plain string
// written between quotes.
constexpr std::string_view kFrame = R"HTML(
{{define "doc_head"}}<!DOCTYPE html>
<html lang="{{.Lang}}" data-theme="{{.Theme}}"><head><meta charset="utf-8">
<title>{{.Title}} · {{.Host}}</title>
<link rel="stylesheet" href="/static/app.css?v={{.AssetVer}}">
<script src="/static/htmx.min.js?v={{.AssetVer}}" defer></script>
<script>window.I18N = {{.I18N}}; window.CSRF = "{{.CSRF}}";</script>
</head><body>{{end}}
{{define "sidebar"}}<nav aria-label="Main navigation" class="sidebar">
<a class="brand" href="/app/dashboard"><img src="/static/brelvane.svg?v={{.AssetVer}}" alt=""></a>
<ul>{{range .Nav}}<li class="{{if .Active}}active{{end}}"><a href="{{.Href}}" hx-get="{{.Href}}" hx-target="#content">{{.Title}}</a></li>{{end}}</ul>
</nav>{{end}}
{{define "topbar"}}<header class="topbar"><span>{{.User}}</span><form method="post" action="/logout"><input type="hidden" name="csrf" value="{{.CSRF}}"><button>Sign out</button></form></header>{{end}}
{{define "doc_foot"}}<footer>v{{.Version}}</footer></body></html>{{end}}
)HTML";

// The page passes its own dot to the frame's templates, but inside the range the dot is a row:
// .User is the row's account there and the page's User in the top bar.
constexpr std::string_view kPage =
    R"HTML({{template "doc_head" .}}<div class="layout">{{template "sidebar" .}}<main>{{template "topbar" .}}
<div id="content"><h1>{{.Title}}</h1>
<table class="tbl"><thead><tr><th>Account</th><th>Domain</th><th>Plan</th><th>Usage</th><th></th></tr></thead><tbody>
{{range .Body.Rows}}<tr data-user="{{.User}}"><td data-label="Account"><a href="/app/accounts/{{.User}}?tab=overview">{{.User}}</a></td>
<td>{{.Domain}}</td><td title="{{.Plan}}">{{.Plan}}</td><td class="{{if .Over}}over{{end}}">{{.Usage}}</td>
<td><button hx-post="/app/accounts?action=suspend&amp;u={{.User}}" onclick="return confirm({{.Confirm}})">Suspend</button></td></tr>
{{end}}</tbody></table></div></main></div>{{template "doc_foot" .}})HTML";

// A row as a handler holds it before it becomes template data.
struct Row {
  // kRowType finds these members by offset, so their order is free, but text and flag cast from
  // void* unchecked: a member whose type changes needs a matching reader.
  std::string User, Domain, Plan, Usage, Confirm;
  bool Over = false;
};

std::vector<Row> rowsOf(int n) {
  std::vector<Row> rows;
  for (int i = 0; i < n; i++) {
    std::string user = "user" + std::to_string(i);
    // Markup characters and quotes in Plan give the escaper work in every row. Row 0 gets the
    // quoted plan and Over set, row 1 the plan with & and <more>; of 200 rows, 12 have Over set
    // (0, 17, up to 187).
    rows.push_back({user, user + ".example.org", i % 3 ? "Basic & <more>" : "Pro \"plus\"",
                    "1.5 GB / 10 GB", "Suspend " + user + "?", i % 17 == 0});
  }
  return rows;
}

// The rows as a map each, their texts copied.
Value rowMaps(const std::vector<Row>& rows) {
  List out;
  out.reserve(rows.size());
  for (const Row& r : rows)
    out.push_back(Value(Map{{"User", Value(r.User)},
                            {"Domain", Value(r.Domain)},
                            {"Plan", Value(r.Plan)},
                            {"Usage", Value(r.Usage)},
                            {"Over", Value(r.Over)},
                            {"Confirm", Value(r.Confirm)}}));
  return out;
}

// RecordType::Read has already added the field's offset, so m points at the member itself.
Value text(const void* m) { return Value::View(*static_cast<const std::string*>(m)); }
Value flag(const void* m) { return Value(*static_cast<const bool*>(m)); }
// The fields must stay sorted by byte order, as RecordType requires: "Usage" comes before "User"
// because 'a' is less than 'e'.
const RecordType kRowType{{{"Confirm", offsetof(Row, Confirm), text},
                           {"Domain", offsetof(Row, Domain), text},
                           {"Over", offsetof(Row, Over), flag},
                           {"Plan", offsetof(Row, Plan), text},
                           {"Usage", offsetof(Row, Usage), text},
                           {"User", offsetof(Row, User), text}}};

// The rows read in place.
Value rowRecords(const std::vector<Row>& rows) {
  List out;
  out.reserve(rows.size());
  // An empty shared_ptr aliased to the row carries its address with no control block, so no count
  // is kept and nothing is freed. The vector must therefore outlive the values and not reallocate
  // meanwhile.
  for (const Row& r : rows)
    out.push_back(
        Value::Record(kRowType, std::shared_ptr<const void>(std::shared_ptr<const void>(), &r)));
  return out;
}

// Takes the rows as a finished value, so both benchmarks share the rest of the page. Of the 30
// navigation entries only the one with i == 3 is active.
Value pageData(Value rows) {
  List nav;
  for (int i = 0; i < 30; i++)
    nav.push_back(Value(Map{{"Title", Value("Section " + std::to_string(i))},
                            {"Href", Value("/app/section-" + std::to_string(i))},
                            {"Active", Value(i == 3)}}));
  return Value(Map{{"Lang", Value("en")},
                   {"Theme", Value("dark")},
                   {"Title", Value("Accounts")},
                   {"Host", Value("web01.example.org")},
                   {"AssetVer", Value("1a2b3c4d")},
                   {"I18N", Value::JS(R"({"ok":"OK","cancel":"Cancel"})")},
                   {"CSRF", Value("c2VjcmV0LXRva2Vu")},
                   {"User", Value("admin")},
                   {"Version", Value("0.7.0-042")},
                   {"Nav", Value(std::move(nav))},
                   {"Body", Value(Map{{"Rows", std::move(rows)}})}});
}

// Renders the page of 200 rows, its data made from the handler's rows each time by rowsValue.
void renderAccountsPage(benchmark::State& state, Value (*rowsValue)(const std::vector<Row>&)) {
  Set set(Mode::kHTML);
  // Both files go in before the first Execute, since that freezes the set and later Parse calls
  // fail.
  if (!set.Parse("partials.html", kFrame) || !set.Parse("accounts.html", kPage)) {
    state.SkipWithError("parse failed");
    return;
  }
  std::vector<Row> rows = rowsOf(200);
  std::string out;
  // This untimed run freezes the set, keeping the escaping analysis out of the measurement, and
  // yields the output size used for throughput.
  if (!set.Execute(out, "accounts.html", pageData(rowsValue(rows)))) {
    state.SkipWithError("execute failed");
    return;
  }
  size_t bytes = out.size();
  for (auto _ : state) {
    out.clear();
    // Built inside the timed loop on purpose, so that making and destroying the row values counts
    // as well as rendering them.
    Value data = pageData(rowsValue(rows));
    benchmark::DoNotOptimize(set.Execute(out, "accounts.html", data));
  }
  // Every iteration renders equal data, so the size of the first output holds for each.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_RenderAccountsPageFromMaps(benchmark::State& state) { renderAccountsPage(state, rowMaps); }
void BM_RenderAccountsPageFromRecords(benchmark::State& state) {
  renderAccountsPage(state, rowRecords);
}
// The two differ only in how rows become values, so the gap between their times is the cost of
// that choice.
BENCHMARK(BM_RenderAccountsPageFromMaps);
BENCHMARK(BM_RenderAccountsPageFromRecords);

}  // namespace
}  // namespace panel::tmpl
