/*
 * Decides whether templates and static files are read from a source tree on disk or from the trees
 * compiled into the program. The environment value and the working directory go through
 * ResolveDevDir, DevDir keeps the answer for the life of the process, and DefaultSources picks the
 * matching pair of trees from it.
 */
#include "internal/web/devmode.h"

#include <cstdlib>
#include <filesystem>

#include "embedded/web_static.h"
#include "embedded/web_templates.h"
#include "internal/base/file.h"
#include "internal/web/files.h"

namespace panel::web {
namespace {

bool isFile(const std::string& path) { return base::Exists(path) && !base::IsDir(path); }

// Both files must be there, so an unrelated directory that happens to be called internal/web is
// passed over.
bool holdsFrontend(const std::string& dir) {
  return isFile(dir + "/templates/partials.html") && isFile(dir + "/static/app.css");
}

// A failure gives an empty string, which ResolveDevDir takes as no place to search from.
std::string workingDir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// A compiled-in tree held by a shared pointer that does not own it.
std::shared_ptr<const embed::FS> unowned(const embed::FS& fs) {
  // The deleter does nothing because the tree belongs to the program; the default one would delete
  // an object that was not allocated for this pointer.
  return std::shared_ptr<const embed::FS>(&fs, [](const embed::FS*) {});
}

}  // namespace

std::string ResolveDevDir(std::string_view env, std::string_view cwd) {
  if (env.empty() || env == "0" || env == "false") return "";
  if (env == "1" || env == "true" || env == "yes") {
    if (cwd.empty()) return "";
    // Climbs from cwd to the root: from /src/p/build it tries /src/p/build/internal/web, then
    // /src/p/internal/web. The root is its own parent, which ends the loop.
    for (std::filesystem::path dir = cwd;; dir = dir.parent_path()) {
      std::string candidate = (dir / "internal/web").string();
      if (holdsFrontend(candidate)) return candidate;
      if (dir == dir.parent_path()) return "";
    }
  }
  // Any other value is a path, tried first as the frontend directory itself and then as the top of
  // a source tree.
  std::string path(env);
  if (holdsFrontend(path)) return path;
  if (holdsFrontend(path + "/internal/web")) return path + "/internal/web";
  return "";
}

const std::string& DevDir() {
  // Initialised on the first call only, so a later change of the variable or of the working
  // directory has no effect.
  static const std::string dir = [] {
    const char* env = std::getenv("PANEL_DEV");
    return ResolveDevDir(env ? env : "", workingDir());
  }();
  return dir;
}

Sources EmbeddedSources() {
  return {unowned(embed::trees::web_templates()), unowned(embed::trees::web_static()), false};
}

Sources DevSources(const std::string& dir) {
  // Only the static files get a compiled-in layer below; a template missing on disk stays missing.
  auto disk = std::make_shared<const embed::DirFS>(dir + "/static");
  return {std::make_shared<const embed::DirFS>(dir + "/templates"),
          std::make_shared<const OverlayFS>(disk, embed::trees::web_static()), true};
}

Sources DefaultSources() {
  if (const std::string& dir = DevDir(); !dir.empty()) return DevSources(dir);
  return EmbeddedSources();
}

}  // namespace panel::web
