#pragma once
// The page renderer: one parsed template set per interface language, each with the template
// functions every page relies on (asset version, byte formatting, dict/list/seq helpers,
// JSON for scripts, and t/tn/jkDesc/i18nJS bound to its language). Pages are rendered by the
// name of their definition ("section", "dashboard", "login").
//
//   auto renderer = TRY(web::NewRenderer());
//   (void)renderer->Render(w, "section", page);   // errors are not acted on by pages
//
// Sets are parsed once (at start and on Reload) and executed concurrently; in development mode
// they are rebuilt from disk at every render. A set prints its translations and the asset
// version as text it worked out once, so the sets are rebuilt when the catalogs are reloaded.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/httpd/http.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/devmode.h"
#include "internal/web/page.h"

namespace panel::i18n {
class Catalog;
}  // namespace panel::i18n

namespace panel::web {

// The asset version: CRC-32 over static/app.css, app.js, htmx.min.js and alpine.min.js in
// that order as one stream (a file that cannot be read is skipped), as 8 hex digits.
std::string AssetVer(const embed::FS& statics);

// A picker (ui/account_pick) lists up to this many names as a select; past it, it is a search
// field. Templates read it as pickSelectMax; a page that sends no names past it says many.
inline constexpr size_t kPickSelectMax = 50;

// The 14 functions every set has; assetVer returns assetVersion.
tmpl::FuncMap BaseFuncs(std::string assetVersion);
// The base functions plus t, tn, jkDesc and i18nJS over one catalog, for a set that lives no
// longer than it.
tmpl::FuncMap FuncsFor(std::shared_ptr<const i18n::Catalog> catalog, std::string assetVersion);

class Renderer {
 public:
  explicit Renderer(Sources sources) : sources(std::move(sources)) {}

  // Writes the named template executed with the page, in the page's language (English when
  // the language has no set). Sets "Content-Type" and no status: the first write answers 200.
  base::Result<void> Render(httpd::ResponseWriter& w, std::string_view name, const Page& page);
  // The same for a fragment with its own view record, always in English.
  base::Result<void> Render(httpd::ResponseWriter& w, std::string_view name,
                            const tmpl::Value& data);

  // Executes into out instead of a response.
  base::Result<void> Execute(base::Writer& out, std::string_view lang, std::string_view name,
                             const tmpl::Value& data);
  // Executes into a string, for markup a page keeps and inserts again (NavCache::Markup).
  base::Result<std::string> ExecuteText(std::string_view lang, std::string_view name,
                                        const tmpl::Value& data);
  // Whether the sets are read again at every render (development mode), so that what they
  // render may change from one render to the next and must not be kept.
  bool Rebuilds() const { return sources.dev; }

  // Rebuilds every set from the sources; on error the old sets stay.
  base::Result<void> Reload();

  // The asset version of the current sets.
  std::string AssetVersion() const;

 private:
  struct Built {
    std::map<std::string, std::shared_ptr<const tmpl::Set>, std::less<>> sets;
    std::string assetVer;
    uint64_t catalogs = 0;  // the i18n::Generation the sets were built from
  };
  base::Result<Built> build() const;
  std::shared_ptr<const tmpl::Set> setFor(std::string_view lang);

  const Sources sources;
  mutable std::shared_mutex mu;  // guards current
  Built current;
  // current.catalogs, readable without the lock at every render.
  std::atomic<uint64_t> currentCatalogs = 0;
};

// A renderer over the default sources (development mode or the compiled-in trees).
base::Result<std::unique_ptr<Renderer>> NewRenderer();
// A renderer over the given sources.
base::Result<std::unique_ptr<Renderer>> NewRenderer(Sources sources);

}  // namespace panel::web
