// Rendering cost of a typical page: the frame (head, sidebar, top bar, foot) and a list of 200
// accounts with five escaped fields per row, in text, attribute, URL and script contexts.

#include <benchmark/benchmark.h>

#include "internal/tmpl/tmpl.h"

namespace panel::tmpl {
namespace {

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

constexpr std::string_view kPage =
    R"HTML({{template "doc_head" .}}<div class="layout">{{template "sidebar" .}}<main>{{template "topbar" .}}
<div id="content"><h1>{{.Title}}</h1>
<table class="tbl"><thead><tr><th>Account</th><th>Domain</th><th>Plan</th><th>Usage</th><th></th></tr></thead><tbody>
{{range .Body.Rows}}<tr data-user="{{.User}}"><td data-label="Account"><a href="/app/accounts/{{.User}}?tab=overview">{{.User}}</a></td>
<td>{{.Domain}}</td><td title="{{.Plan}}">{{.Plan}}</td><td class="{{if .Over}}over{{end}}">{{.Usage}}</td>
<td><button hx-post="/app/accounts?action=suspend&amp;u={{.User}}" onclick="return confirm({{.Confirm}})">Suspend</button></td></tr>
{{end}}</tbody></table></div></main></div>{{template "doc_foot" .}})HTML";

Value pageData() {
  List nav;
  for (int i = 0; i < 30; i++)
    nav.push_back(Value(Map{{"Title", Value("Section " + std::to_string(i))},
                            {"Href", Value("/app/section-" + std::to_string(i))},
                            {"Active", Value(i == 3)}}));
  List rows;
  for (int i = 0; i < 200; i++) {
    std::string user = "user" + std::to_string(i);
    rows.push_back(Value(Map{{"User", Value(user)},
                             {"Domain", Value(user + ".example.org")},
                             {"Plan", Value(i % 3 ? "Basic & <more>" : "Pro \"plus\"")},
                             {"Usage", Value("1.5 GB / 10 GB")},
                             {"Over", Value(i % 17 == 0)},
                             {"Confirm", Value("Suspend " + user + "?")}}));
  }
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
                   {"Body", Value(Map{{"Rows", Value(std::move(rows))}})}});
}

void BM_RenderAccountsPage(benchmark::State& state) {
  Set set(Mode::kHTML);
  if (!set.Parse("partials.html", kFrame) || !set.Parse("accounts.html", kPage)) {
    state.SkipWithError("parse failed");
    return;
  }
  Value data = pageData();
  std::string out;
  if (!set.Execute(out, "accounts.html", data)) {
    state.SkipWithError("execute failed");
    return;
  }
  size_t bytes = out.size();
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(set.Execute(out, "accounts.html", data));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RenderAccountsPage);

}  // namespace
}  // namespace panel::tmpl
