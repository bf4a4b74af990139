/*
 * Turns the built browser bundle into page data and a file handler. Page reads the manifest, takes
 * the script and style names from its index.html entry and adds the boot record as escaped JSON;
 * Assets serves the bundle's files, which those names point into. Both have a form that takes a
 * bundle and one that passes it the compiled-in bundle.
 */
#include "internal/sqlstudio/sqlstudio.h"

#include <nlohmann/json.hpp>

#include "embedded/sqlstudio_bundle.h"
#include "internal/base/json_parse.h"
#include "internal/codec/codec.h"
#include "internal/httpd/fileserver.h"
#include "internal/httpd/mux.h"
#include "internal/web/files.h"

namespace panel::sqlstudio {
namespace {

constexpr std::string_view kManifest = "manifest.json";
constexpr std::string_view kEntry = "index.html";
constexpr std::string_view kPrefix = "/static/sqlstudio/";

struct manifestEntry {
  std::string file;
  std::vector<std::string> css;
};

// Values of the wrong type are skipped rather than reported; a missing or non-string "file" leaves
// e.file empty, which Page turns into its error.
manifestEntry readEntry(const nlohmann::json& j) {
  manifestEntry e;
  if (!j.is_object()) return e;
  if (auto f = j.find("file"); f != j.end() && f->is_string()) e.file = f->get<std::string>();
  if (auto c = j.find("css"); c != j.end() && c->is_array()) {
    for (const auto& s : *c) {
      if (s.is_string()) e.css.push_back(s.get<std::string>());
    }
  }
  return e;
}

// from must not be empty. The search goes on after the inserted text, so a replacement is not
// searched again.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

std::string BootJSON(const Boot& b) {
  std::string out = codec::EncodeJSON(b);
  replaceAll(out, "<", "\\u003c");
  replaceAll(out, ">", "\\u003e");
  replaceAll(out, "&", "\\u0026");
  replaceAll(out, "\xE2\x80\xA8", "\\u2028");
  replaceAll(out, "\xE2\x80\xA9", "\\u2029");
  return out;
}

base::Result<StudioPage> Page(const embed::FS& bundle, const Boot& boot) {
  auto text = bundle.ReadFile(kManifest);
  if (!text) {
    return base::Err(
        "SQL Studio bundle missing — build the application bundle (scripts/build runs Vite in "
        "internal/sqlstudio/ui): {}",
        text.error().message());
  }
  nlohmann::json manifest = base::ParseJSONText(*text, false);
  if (manifest.is_discarded() || !manifest.is_object()) {
    return base::Err("SQL Studio manifest parse: not a JSON object");
  }
  auto it = manifest.find(kEntry);
  manifestEntry e = it == manifest.end() ? manifestEntry{} : readEntry(*it);
  if (e.file.empty()) return base::Err("SQL Studio manifest has no index.html entry");
  return StudioPage{.Boot = BootJSON(boot), .JS = std::move(e.file), .CSS = std::move(e.css)};
}

base::Result<StudioPage> Page(const Boot& boot) {
  return Page(embed::trees::sqlstudio_bundle(), boot);
}

httpd::Handler Assets(const embed::FS& bundle) {
  if (!bundle.Stat(".")) return httpd::NotFound;
  httpd::Handler files = httpd::FileServer(web::FilesOf(bundle));
  return [files](httpd::ResponseWriter& w, httpd::Request& r) {
    // The slash at the end of kPrefix matters: the prefix stripped below has none, so this check
    // is what turns away /static/sqlstudioassets/index-1.js.
    if (!r.URL.Path.starts_with(kPrefix)) return httpd::NotFound(w, r);
    return httpd::StripPrefix("/static/sqlstudio", files)(w, r);
  };
}

httpd::Handler Assets() { return Assets(embed::trees::sqlstudio_bundle()); }

}  // namespace panel::sqlstudio
