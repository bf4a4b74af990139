/*
 * Renders the kernel settings page and turns its two forms into apply jobs. A GET shows view(),
 * with the tab and job taken from the query. A POST becomes one map of sysctl entries, from the
 * form fields or the raw text, and startApply checks the whole map before it starts a job. The
 * reply's URL carries the job's id, which the next GET looks up to show that job.
 */
#include "internal/server/system/syssettings.h"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/codec/json.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/tmpl/json.h"

namespace panel::server {
namespace {

constexpr std::string_view kCoreURL = "/app/syssettings?tab=core";
constexpr std::string_view kFormJobTitle = "Apply kernel settings";
constexpr std::string_view kRawJobTitle = "Apply kernel settings (raw)";

tmpl::Value coreBody(const CoreSettingsView& v) { return tmpl::FromJSON(codec::TemplateData(v)); }

// The first entry of values the drop-in may not hold, as its refusal.
std::string refusalOf(const kernel::SysctlMap& values) {
  for (const auto& [k, v] : values)
    if (auto ok = kernel::validSysctlEntry(k, v); !ok) return ok.error().message();
  return "";
}

}  // namespace

// The lambda keeps a reference to cfg, so the store must outlive the returned ops.
// hardware_concurrency may return 0 when the count is unknown.
CoreSettingsOps CoreSettingsOps::Host(config::Store& cfg) {
  return {.host = kernel::Host::Real(),
          .apply = [&cfg] { return kernel::ApplyDeps::Host(cfg); },
          .cores = [] { return static_cast<int64_t>(std::thread::hardware_concurrency()); },
          .kernelRelease = [] { return kernel::kernelRelease(); }};
}

CoreSettingsView CoreSettingsPage::view(std::string_view lang) {
  auto catalog = i18n::For(lang);
  CoreSettingsView v;
  v.ActiveTab = "core";
  // Not a pure read: the first view also records the running values in the configuration as
  // Kernel.Defaults.
  kernel::CoreRows rows = kernel::coreParamRows(
      [&catalog](std::string_view key) { return catalog->T(key); }, deps.cfg, deps.ops.host);
  v.Rows = std::move(rows.Rows);
  v.BBRAvail = rows.BBR;
  v.Conntrack = rows.Conntrack;
  for (auto& [k, val] : kernel::coreExtraKV(*deps.cfg.Get())) v.Extra.push_back({k, val});
  // ramKB counts KiB, and 1048576 KiB make one GiB: 4194304 gives "4.0".
  v.RAMGiB = fmt::format("{:.1f}", static_cast<double>(deps.ops.host.ramKB()) / 1048576.0);
  v.Cores = deps.ops.cores();
  v.Kernel = deps.ops.kernelRelease();
  return v;
}

void CoreSettingsPage::handleCoreSettings(httpd::ResponseWriter& w, httpd::Request& r,
                                          web::Page page) {
  page.Title = i18n::For(page.Lang)->T("core.title");
  if (r.Method != "POST") {
    httpd::Values q = r.URL.Query();
    CoreSettingsView v = view(page.Lang);
    if (std::string tab = q.Get("tab"); !tab.empty()) v.ActiveTab = tab;
    if (std::string id(base::TrimSpace(q.Get("job"))); !id.empty()) {
      if (auto j = deps.jobs.Get(id)) {
        v.JobID = j->ID;
        v.JobTitle = j->Title;
      }
    }
    page.Body = coreBody(v);
    return deps.kit.render(w, "syssettings", page);
  }
  if (!r.ParseForm()) return httpd::Error(w, "bad form", 400);
  std::string action = r.FormValue("action");
  if (action == "apply-form") {
    // The result is the full set to apply, not just the posted fields: a cleared field drops its
    // key, while a saved key without a field, such as vm.swappiness, stays.
    kernel::SysctlMap values = kernel::coreFormSysctl(
        [&r](std::string_view field) { return r.FormValue(std::string(field)); }, deps.cfg,
        deps.ops.host);
    return startApply(w, r, page, values, false);
  }
  // Raw text replaces the whole set, so a saved key absent from it is dropped.
  if (action == "apply-raw")
    return startApply(w, r, page, kernel::parseSysctl(r.FormValue("raw")), true);
  httpd::Redirect(w, r, std::string(kCoreURL), 303);
}

void CoreSettingsPage::startApply(httpd::ResponseWriter& w, httpd::Request& r, web::Page& page,
                                  const kernel::SysctlMap& values, bool raw) {
  if (std::string refused = refusalOf(values); !refused.empty()) {
    CoreSettingsView v = view(page.Lang);
    v.Err = refused;
    if (raw) {
      v.RawOpen = true;
      v.Raw = r.FormValue("raw");
    } else {
      // Browsers do not submit disabled inputs, so copying the form value there would blank the
      // row.
      for (kernel::CoreParamRow& row : v.Rows)
        if (!row.Disabled) row.Cur = r.FormValue(row.Field);
    }
    page.Body = coreBody(v);
    // The page script reads a refusal from 422 as htmx does; a plain form post shows the page.
    if (isAjax(r) && !isHX(r)) {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(422);
    }
    return deps.kit.rejectForm(w, r, "syssettings", "syssettings", page);
  }
  CoreSettingsOps& ops = deps.ops;
  // The job can outlast this request, so values is captured by copy. ops is a reference into the
  // page, which must therefore outlive the job; ops.apply() is called only when the job runs.
  auto j = deps.jobs.StartRef(raw ? kRawJobTitle : kFormJobTitle, "kernel",
                              [&ops, values](job::Job& log) -> base::Result<void> {
                                return kernel::applySysctl(values, log, ops.apply());
                              });
  jobResponse(w, r, j->ID, std::string(kCoreURL) + "&job=" + j->ID);
}

}  // namespace panel::server
