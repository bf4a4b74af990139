#include "internal/reconcile/account.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "embedded/reconcile_templates.h"
#include "internal/base/log.h"
#include "internal/codec/json.h"
#include "internal/system/admin.h"
#include "internal/tmpl/json.h"
#include "internal/tmpl/tmpl.h"

namespace panel::reconcile {
namespace {

constexpr mode_t kSliceMode = 0644;

// Every "templates/*.tmpl" of the package, parsed once; a template that does not parse is a
// build fault and stops the program.
const tmpl::Set& templates() {
  static const tmpl::Set set = [] {
    tmpl::Set s(tmpl::Mode::kText);
    const embed::FS& fs = embed::trees::reconcile_templates();
    auto entries = fs.ReadDir(".");
    if (!entries) base::Fatalf("reconcile: templates: {}", entries.error().message());
    for (const embed::FileInfo& info : *entries) {
      if (info.isDir || !info.name.ends_with(".tmpl")) continue;
      auto text = fs.ReadFile(info.name);
      if (!text) base::Fatalf("reconcile: templates: {}", text.error().message());
      if (auto parsed = s.Parse(info.name, *text); !parsed) {
        base::Fatalf("reconcile: templates: {}", parsed.error().message());
      }
    }
    return s;
  }();
  return set;
}

// Executes one template of the set with data.
base::Result<std::string> render(std::string_view name, const tmpl::Value& data) {
  std::string out;
  TRY(templates().Execute(out, name, data));
  return out;
}

}  // namespace

std::string SlicePath(std::string_view user) {
  return fmt::format("{}/hosting-{}.slice", kUnitDir, user);
}

namespace {

bool seriesUnitTail(std::string_view tail) {
  if (!tail.ends_with(".service")) return false;
  tail.remove_suffix(8);
  if (tail.ends_with("-zts")) tail.remove_suffix(4);
  size_t dot = tail.find('.');
  auto digits = [](std::string_view d) {
    return !d.empty() &&
           std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return dot != std::string_view::npos && digits(tail.substr(0, dot)) &&
         digits(tail.substr(dot + 1));
}

}  // namespace

std::vector<std::string> PoolUnits(std::string_view user) {
  const std::string prefix = "phpfpm-" + std::string(user) + "-";
  std::vector<std::string> units;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(std::string(kUnitDir), ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix) && seriesUnitTail(std::string_view(name).substr(prefix.size())))
      units.push_back(name);
  }
  std::sort(units.begin(), units.end());
  return units;
}

base::Result<std::string> RenderSlice(const model::Account& acct) {
  TRY(system::ValidUsername(acct.Username));
  return render("slice.tmpl", tmpl::FromJSON(codec::TemplateData(acct)));
}

base::Result<Artifact> SliceUnit(const model::Account& acct) {
  std::string content = TRY(RenderSlice(acct));
  return Artifact{SlicePath(acct.Username), kSliceMode, std::move(content)};
}

base::Result<Plan> AccountPlan(const model::Account& acct) {
  Artifact unit = TRY(SliceUnit(acct));
  Plan plan;
  plan.Files.push_back(std::move(unit));
  plan.DaemonReload = true;
  return plan;
}

}  // namespace panel::reconcile
