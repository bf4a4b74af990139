#pragma once
// Where the interface's templates and static files come from. Normally both trees are
// compiled into the program. In development mode (PANEL_DEV names a source tree) they are read
// from the source tree on disk at every use, so that an edited template or stylesheet shows at
// the next reload; vendor files, which only the build assembles, still come from the program.
//
//   PANEL_DEV=1 panel ...              # the internal/web above the working directory
//   PANEL_DEV=/src/brelvane panel ...  # that tree's internal/web (or the directory itself)

#include <memory>
#include <string>
#include <string_view>

#include "internal/embed/embed.h"

namespace panel::web {

// The development source directory (a directory holding templates/partials.html and
// static/app.css), or "" when development mode is off. Decided once per process from PANEL_DEV.
const std::string& DevDir();

// The decision DevDir makes, for the value env of PANEL_DEV and the working directory cwd
// ("" when it cannot be determined).
std::string ResolveDevDir(std::string_view env, std::string_view cwd);

// The trees a renderer and the static handler read.
struct Sources {
  std::shared_ptr<const embed::FS> templates;  // the *.html files at its root
  std::shared_ptr<const embed::FS> statics;    // the files under /static/
  bool dev = false;  // read from disk: rebuild the templates at every render
};

// The compiled-in trees.
Sources EmbeddedSources();
// The trees of the development directory dir, with the compiled-in static files below.
Sources DevSources(const std::string& dir);
// DevSources(DevDir()) in development mode, else EmbeddedSources().
Sources DefaultSources();

}  // namespace panel::web
