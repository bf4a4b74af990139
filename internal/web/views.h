#pragma once
// Small view records that page templates and components take, with their template values,
// and the display form of a build version (VerBuild). The language lists feed the language
// pickers of the profile, account, plan and settings pages.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tmpl/tmpl.h"

namespace panel::web {

// The display form of a version: "0.7.0-5" and "0.7.0-1.5" give "0.7.0-005"; "dev", "" and
// versions whose build part is not a number come back unchanged.
std::string VerBuild(std::string_view version);

// The head line of a service ("engine") page.
struct EngineStrip {
  std::string Name;
  bool Running = false;
  std::string Version;
  std::string LogSource;  // the log viewer's source key of the service

  // The log viewer filtered to this service.
  std::string LogHref() const { return "/app/observability?tab=logs&src=" + LogSource; }
};
// Its template value; LogHref is a member of the map.
tmpl::Value ToValue(const EngineStrip& s);

// One choice of a select field.
struct SelectOption {
  std::string Value;
  std::string Label;
  bool Selected = false;
};
tmpl::Value ToValue(const SelectOption& o);

// One line of what a destructive action takes with it ("4 sites").
struct ImpactRow {
  std::string Label;
  int64_t Count = 0;
  std::string Href;
};
tmpl::Value ToValue(const ImpactRow& r);

// Lists of records as template lists.
template <class T>
tmpl::Value ToValue(const std::vector<T>& items) {
  tmpl::List out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(ToValue(item));
  return out;
}

// The body of the scaffold page of a section that has no page of its own yet.
struct SectionView {
  std::string Description;
  std::string Icon;
  bool PerUser = false;
  bool AdminOnly = false;
};
tmpl::Value ToValue(const SectionView& v);

struct LangOption {
  std::string Code;
  std::string Name;
};
tmpl::Value ToValue(const LangOption& o);

struct LangPackRow {
  std::string Code;
  std::string Name;
  bool Installed = false;
  std::string Package;  // the host package that installs the pack
};
tmpl::Value ToValue(const LangPackRow& r);

// The display name of a language code ("Polski"), or the code itself.
std::string LanguageName(std::string_view code);

// Every available interface language, "en" first.
std::vector<LangOption> LanguageOptions();

// The installable language packs (ru, uk, pl), whether each is loaded, and its package.
std::vector<LangPackRow> LangPacks();

}  // namespace panel::web
