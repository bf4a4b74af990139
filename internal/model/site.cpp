#include "internal/model/site.h"

#include <fmt/format.h>

#include "internal/base/file.h"

namespace panel::model {
namespace {

constexpr int64_t kDefaultRotateKeep = 5;

}  // namespace

PHPSettings PHPSettings::WithDefaults(const PHPSettings& defaults) const {
  PHPSettings out = *this;
  auto fill = [](auto& value, const auto& fallback) {
    if (value == std::remove_reference_t<decltype(value)>{}) value = fallback;
  };
  fill(out.UploadMaxMB, defaults.UploadMaxMB);
  fill(out.PostMaxMB, defaults.PostMaxMB);
  fill(out.MemoryLimitMB, defaults.MemoryLimitMB);
  fill(out.ErrorReporting, defaults.ErrorReporting);
  fill(out.MaxInputTime, defaults.MaxInputTime);
  fill(out.DefaultCharset, defaults.DefaultCharset);
  fill(out.OpcacheRevalidate, defaults.OpcacheRevalidate);
  fill(out.DateTimezone, defaults.DateTimezone);
  fill(out.FPMMaxChildren, defaults.FPMMaxChildren);
  return out;
}

std::vector<PHPDirective> PHPSettings::Directives() const {
  std::vector<PHPDirective> out;
  auto megabytes = [&](const char* key, int64_t mb) {
    if (mb > 0) out.push_back({key, fmt::format("{}M", mb)});
  };
  auto number = [&](const char* key, int64_t n) {
    if (n > 0) out.push_back({key, std::to_string(n)});
  };
  auto text = [&](const char* key, const std::string& s) {
    if (!s.empty()) out.push_back({key, s});
  };
  megabytes("upload_max_filesize", UploadMaxMB);
  megabytes("post_max_size", PostMaxMB);
  megabytes("memory_limit", MemoryLimitMB);
  out.push_back({"display_errors", DisplayErrors ? "On" : "Off"});
  text("error_reporting", ErrorReporting);
  number("max_input_time", MaxInputTime);
  text("default_charset", DefaultCharset);
  number("opcache.revalidate_freq", OpcacheRevalidate);
  text("date.timezone", DateTimezone);
  return out;
}

std::chrono::nanoseconds SiteLogs::RotateEvery() const {
  using namespace std::chrono_literals;
  if (RotatePeriod == "hour") return 1h;
  if (RotatePeriod == "day") return 24h;
  if (RotatePeriod == "month") return 30 * 24h;
  return 7 * 24h;
}

int64_t SiteLogs::KeepN() const { return RotateKeep > 0 ? RotateKeep : kDefaultRotateKeep; }

bool Site::IsApp() const { return Backend.Type == "proxy" && !App.Runtime.empty(); }

bool Site::IsStaticBuild() const { return Backend.Type == "static" && !Build.Command.empty(); }

std::string Site::ServedRoot() const {
  if (Backend.Type == "static" && !Build.Output.empty())
    return base::CleanPath(Root + "/" + Build.Output);
  return Root;
}

bool Site::AppReady() const {
  return Backend.Type == "proxy" && !App.Runtime.empty() && !App.Series.empty() &&
         !App.Entry.empty();
}

Site::Site() = default;
Site::Site(const Site&) = default;
Site::Site(Site&&) noexcept = default;
Site& Site::operator=(const Site&) = default;
Site& Site::operator=(Site&&) noexcept = default;
Site::~Site() = default;

std::vector<std::string> Site::ServerNames() const {
  std::vector<std::string> names{Domain};
  names.insert(names.end(), Aliases.begin(), Aliases.end());
  return names;
}

}  // namespace panel::model

PANEL_CODEC_INSTANTIATE(panel::model::Site);
