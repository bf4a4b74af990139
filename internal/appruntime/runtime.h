#pragma once
// The Node.js and Python runtimes that applications run on: the catalogue of installable series
// read from the two projects' release lists (cached for an hour), and the installer and
// remover of one series under the runtimes root, where each series is a relative link to its
// current patch directory (node/22 -> node-22.11.0, python/3.12 -> cpython-3.12.7).
// Downloaded archives are used only after their SHA-256 matches the checksum the project
// publishes beside them.
//
//   appruntime::Catalogs catalogs(appruntime::Sources::From(cfg.Applications));
//   auto cat = catalogs.Catalog("node", false);
//   TRY(appruntime::Install(cfg.Path("runtimes"), "node", log, s.Series, s.LatestPatch, s.URL,
//                           s.SumsURL));

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/model/account.h"

namespace panel::appruntime {

// One installable series of a catalogue.
struct Series {
  std::string Series{};       // "3.12", "22"
  std::string LatestPatch{};  // "3.12.7", "22.11.0"
  std::string URL{};          // the release archive of LatestPatch
  std::string LTS{};          // Node.js: the LTS codename of LatestPatch, else empty
  std::string SumsURL{};      // the published SHA-256 list (or single checksum) of the archive
};

inline constexpr std::string_view kNodeDist = "https://nodejs.org";
inline constexpr std::string_view kPythonRelease =
    "https://api.github.com/repos/astral-sh/python-build-standalone/releases/latest";

// The two source addresses.
struct Sources {
  std::string NodeDist = std::string(kNodeDist);
  std::string PythonRelease = std::string(kPythonRelease);
  // The configured addresses, the projects' own where empty.
  static Sources From(const config::ApplicationsConfig& apps);
};

// "Node.js" for "node", "Python" otherwise.
std::string DisplayName(std::string_view key);

// Whether version a is older than b (dot-separated whole numbers; see the catalogue rules).
bool less(std::string_view a, std::string_view b);
// The entries newest series first.
std::vector<Series> mapSeries(const std::map<std::string, Series>& m);
// The catalogues from the sources' JSON replies.
base::Result<std::vector<Series>> pythonCatalog(std::string_view body);
base::Result<std::vector<Series>> nodeCatalog(std::string_view body, std::string_view dist);

// Whether a series or patch can name a path: ^\d+(\.\d+){0,2}$.
bool validVersion(std::string_view v);

struct CatalogResult {
  std::vector<Series> list;
  base::Result<void> err;
};

// The catalogue cache, shared by every page and job; one mutex guards it.
class Catalogs {
 public:
  using Fetch = std::function<base::Result<std::vector<Series>>(std::string_view key)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Fetches from the sources (the current ones on every call).
  explicit Catalogs(std::function<Sources()> sources);
  // Fetches through fetch; for tests, with a clock.
  Catalogs(Fetch fetch, Clock clock);

  // The catalogue of "node" or "python": the cached one when under an hour old and refresh is
  // not set, else fetched afresh. A failed fetch returns the cached list (if any) and the error.
  CatalogResult Catalog(std::string_view key, bool refresh);

 private:
  struct entry {
    std::chrono::system_clock::time_point at;
    std::vector<Series> list;
  };
  Fetch fetch;
  Clock clock;
  std::mutex mu;
  std::map<std::string, entry> cache;
};

// One JSON fetch: GET with a 25 s limit, redirects followed, the system's trust store; a status
// other than 200 is "<url>: HTTP <status>". Returns the body.
base::Result<std::string> httpJSON(const std::string& url);

// <dir>/bin/python3 for "python", <dir>/bin/node otherwise.
std::string InterpreterPath(const std::string& dir, std::string_view key);
// The patch directory's name: "cpython-<patch>" or "node-<patch>".
std::string PatchDirName(std::string_view key, std::string_view patch);

// Downloads, checks, extracts and links one patch release of a series.
base::Result<void> Install(const std::string& root, std::string_view key, base::Writer& log,
                           std::string_view series, std::string_view patch, std::string_view url,
                           std::string_view sumsURL);
// Deletes the series link and (when patch is set) its patch directory.
base::Result<void> Remove(const std::string& root, std::string_view key, std::string_view series,
                          std::string_view patch, base::Writer& log);
// Points link at target (a bare name) through a temporary link renamed over it.
base::Result<void> repoint(const std::string& link, const std::string& target);

// The published SHA-256 of file name in a checksum list ("<hex>  <name>" lines, or one bare
// checksum); empty when it is not there.
std::string publishedSum(std::string_view list, std::string_view name);

// Whether an account on plan may run applications of runtime ("node" or "python") now: the
// master switch, the runtime's switch, then the plan's permission. The one rule behind the web
// configuration's placeholder, the site page, static builds and the governance jobs.
bool appAllowedFor(const config::ApplicationsConfig& apps, const model::Plan& plan,
                   std::string_view runtime);

// Configuration changes for config::Store::Update.
void recordSeries(config::Config& c, std::string_view key, std::string_view series,
                  std::string_view patch);
void forgetSeries(config::Config& c, std::string_view key, std::string_view series);
config::RuntimeConfig& runtimePtrOf(config::Config& c, std::string_view key);

}  // namespace panel::appruntime
