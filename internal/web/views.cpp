/*
 * Turns view records into template maps whose keys are the names templates look up, formats build
 * versions for display and builds the language lists. The vector overload in the header calls the
 * single-record conversions here for each element. Both language lists start from the codes that
 * i18n reports as available and take their display names from LanguageName.
 */
#include "internal/web/views.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "internal/i18n/i18n.h"

namespace panel::web {
namespace {

// Empty text is refused explicitly, as all_of is true for an empty range; a build of just "1."
// thus counts as no number.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string VerBuild(std::string_view version) {
  if (version.empty() || version == "dev") return std::string(version);
  // The first dash splits the version, so "1.2-3-4" has the build "3-4", which is not all digits
  // and comes back unchanged.
  size_t dash = version.find('-');
  if (dash == std::string_view::npos || dash + 1 == version.size()) return std::string(version);
  std::string_view build = version.substr(dash + 1);
  // One leading "1." is dropped: "1.42" becomes "42" and prints as "042". A second is not, so
  // "1.1.5" leaves "1.5" and the version stays as it was.
  if (build.starts_with("1.")) build.remove_prefix(2);
  if (!allDigits(build)) return std::string(version);
  uint64_t number = 0;
  auto [end, ec] = std::from_chars(build.data(), build.data() + build.size(), number);
  // With digits only, what can still fail is a number too large for 64 bits; the version is then
  // returned unchanged.
  if (ec != std::errc() || end != build.data() + build.size()) return std::string(version);
  // Three is a minimum width: 5 gives "005", while 1234 keeps its four digits.
  return fmt::format("{}-{:03d}", version.substr(0, dash), number);
}

tmpl::Value ToValue(const EngineStrip& s) {
  return tmpl::Map{{"Name", s.Name},
                   {"Running", s.Running},
                   {"Version", s.Version},
                   {"LogSource", s.LogSource},
                   {"LogHref", s.LogHref()}};
}

tmpl::Value ToValue(const SelectOption& o) {
  return tmpl::Map{{"Value", o.Value}, {"Label", o.Label}, {"Selected", o.Selected}};
}

tmpl::Value ToValue(const ImpactRow& r) {
  return tmpl::Map{{"Label", r.Label}, {"Count", r.Count}, {"Href", r.Href}};
}

tmpl::Value ToValue(const SectionView& v) {
  return tmpl::Map{{"Description", v.Description},
                   {"Icon", v.Icon},
                   {"PerUser", v.PerUser},
                   {"AdminOnly", v.AdminOnly}};
}

tmpl::Value ToValue(const LangOption& o) { return tmpl::Map{{"Code", o.Code}, {"Name", o.Name}}; }

tmpl::Value ToValue(const LangPackRow& r) {
  return tmpl::Map{
      {"Code", r.Code}, {"Name", r.Name}, {"Installed", r.Installed}, {"Package", r.Package}};
}

std::string LanguageName(std::string_view code) {
  if (code == "en") return "English";
  if (code == "ru") return "Русский";
  if (code == "uk") return "Українська";
  if (code == "pl") return "Polski";
  return std::string(code);
}

std::vector<LangOption> LanguageOptions() {
  std::vector<LangOption> out;
  for (const std::string& code : i18n::Available()) out.push_back({code, LanguageName(code)});
  return out;
}

std::vector<LangPackRow> LangPacks() {
  std::vector<std::string> available = i18n::Available();
  std::vector<LangPackRow> out;
  // The fixed list gives a pack its row even when it is not installed, and sets the order of the
  // rows.
  for (const char* code : {"ru", "uk", "pl"}) {
    bool installed = std::find(available.begin(), available.end(), code) != available.end();
    out.push_back({code, LanguageName(code), installed, std::string("brelvane-lang-") + code});
  }
  return out;
}

}  // namespace panel::web
