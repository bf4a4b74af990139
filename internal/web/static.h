#pragma once
// The handler for "/static/": the panel's stylesheet, scripts, vendor libraries, fonts and
// logos. A URL that carries a version (?v=<asset version>) is cached for a year as immutable,
// any other for an hour; scripts, stylesheets and SVG images are gzip-compressed on the fly for
// clients that accept it.
//
//   mux.Handle("/static/", web::StaticHandler());

#include <memory>

#include "internal/embed/embed.h"
#include "internal/httpd/http.h"

namespace panel::web {

// The handler over the default static tree (development mode or the compiled-in tree).
httpd::Handler StaticHandler();
// The handler over the given tree.
httpd::Handler StaticHandler(std::shared_ptr<const embed::FS> statics);

}  // namespace panel::web
