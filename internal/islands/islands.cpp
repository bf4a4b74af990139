/*
 * Looks up a browser module in the bundle's manifest and gathers what a page needs to place it.
 * Page reads the manifest on each call, chooses an entry and encodes the payload; ToValue then
 * turns the resulting Mount into a template value. Assets serves the files that the Mount's paths
 * refer to. The overloads without a bundle argument work on the compiled-in tree.
 */
#include "internal/islands/islands.h"

#include <nlohmann/json.hpp>

#include "embedded/islands_bundle.h"
#include "internal/base/go_format.h"
#include "internal/base/json_parse.h"
#include "internal/httpd/fileserver.h"
#include "internal/httpd/mux.h"
#include "internal/web/files.h"

namespace panel::islands {
namespace {

constexpr std::string_view kManifest = "manifest.json";
constexpr std::string_view kEntryExt = ".ts";

struct manifestEntry {
  std::string file;
  std::vector<std::string> css;
  std::string name;
};

// An entry of the manifest; members of other shapes read as empty.
manifestEntry readEntry(const nlohmann::json& j) {
  // A missing or misshapen "file" stays empty, which both lookups in Page treat as no entry.
  manifestEntry e;
  if (!j.is_object()) return e;
  if (auto f = j.find("file"); f != j.end() && f->is_string()) e.file = f->get<std::string>();
  if (auto n = j.find("name"); n != j.end() && n->is_string()) e.name = n->get<std::string>();
  if (auto c = j.find("css"); c != j.end() && c->is_array()) {
    for (const auto& s : *c) {
      if (s.is_string()) e.css.push_back(s.get<std::string>());
    }
  }
  return e;
}

}  // namespace

// Boot is handed over as script text, so it must already hold JSON escaped the way Page encodes
// it; the file paths go in as ordinary values.
tmpl::Value ToValue(const Mount& m) {
  tmpl::List css(m.CSS.begin(), m.CSS.end());
  return tmpl::Map{
      {"ID", m.ID}, {"Boot", tmpl::Value::JS(m.Boot)}, {"JS", m.JS}, {"CSS", std::move(css)}};
}

httpd::Handler Assets(const embed::FS& bundle) {
  // Checked once, when the handler is made: a bundle without a root then answers every request
  // with not found.
  if (!bundle.Stat(".")) return httpd::NotFound;
  // With the prefix removed, "/static/islands/assets/t.js" is looked up as "/assets/t.js" in the
  // bundle.
  return httpd::StripPrefix("/static/islands", httpd::FileServer(web::FilesOf(bundle)));
}

httpd::Handler Assets() { return Assets(embed::trees::islands_bundle()); }

base::Result<Mount> Page(const embed::FS& bundle, std::string_view name,
                         const tmpl::Value& payload) {
  auto text = bundle.ReadFile(kManifest);
  if (!text) {
    return base::Err(text.error().Wrap(
        "islands bundle missing (build it with the bundler in internal/islands/ui)"));
  }
  nlohmann::json manifest = base::ParseJSONText(*text, false);
  // Valid JSON of another shape, such as an array, is refused here too, because the lookups below
  // need an object.
  if (manifest.is_discarded() || !manifest.is_object()) {
    return base::Err("islands manifest parse: not a JSON object");
  }
  std::optional<manifestEntry> chosen;
  for (const auto& [key, value] : manifest.items()) {
    manifestEntry e = readEntry(value);
    // An entry without a file does not end the search, so a later entry of the same name can still
    // be chosen.
    if (e.name == name && !e.file.empty()) {
      chosen = std::move(e);
      break;
    }
  }
  // The entry's own name takes precedence; the key is tried only when no name matches. An entry
  // for "transfer" that is named "main" is found this way, under "src/transfer/main.ts".
  if (!chosen) {
    std::string key = "src/" + std::string(name) + "/main" + std::string(kEntryExt);
    if (auto it = manifest.find(key); it != manifest.end()) {
      manifestEntry e = readEntry(*it);
      if (!e.file.empty()) chosen = std::move(e);
    }
  }
  if (!chosen) return base::Err("islands manifest has no entry named {}", base::Quote(name));
  std::string boot;
  // Some values have no JSON form, a function for one; the whole call then fails and no Mount is
  // returned.
  if (auto encoded = payload.AppendJSON(boot); !encoded) {
    return base::Err(encoded.error().Wrap("island boot payload"));
  }
  return Mount{.ID = "island-" + std::string(name),
               .Boot = std::move(boot),
               .JS = std::move(chosen->file),
               .CSS = std::move(chosen->css)};
}

base::Result<Mount> Page(std::string_view name, const tmpl::Value& payload) {
  return Page(embed::trees::islands_bundle(), name, payload);
}

}  // namespace panel::islands
