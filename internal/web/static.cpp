#include "internal/web/static.h"

#include "internal/httpd/fileserver.h"
#include "internal/httpd/gzip.h"
#include "internal/httpd/mux.h"
#include "internal/web/devmode.h"
#include "internal/web/files.h"

namespace panel::web {
namespace {

// Only text types shrink; fonts and images are compressed already.
bool compressible(std::string_view path) {
  std::string_view last = path.substr(path.rfind('/') + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = last.substr(dot);
  return ext == ".js" || ext == ".css" || ext == ".svg";
}

// The first Accept-Encoding value names gzip anywhere. Weights are not read: every browser
// that sends gzip at all accepts it.
bool wantsGzip(const httpd::Request& r) {
  return r.Header.Get("Accept-Encoding").find("gzip") != std::string::npos;
}

}  // namespace

httpd::Handler StaticHandler(std::shared_ptr<const embed::FS> statics) {
  httpd::Handler files = httpd::StripPrefix("/static", httpd::FileServer(FilesOf(*statics)));
  return [statics, files](httpd::ResponseWriter& w, httpd::Request& r) {
    bool versioned = !r.URL.Query().Get("v").empty();
    w.Header().Set("Cache-Control",
                   versioned ? "public, max-age=31536000, immutable" : "public, max-age=3600");
    if (!r.URL.Path.starts_with("/static/")) {
      httpd::NotFound(w, r);
      return;
    }
    if (!compressible(r.URL.Path) || !wantsGzip(r)) {
      files(w, r);
      return;
    }
    httpd::GzipResponseWriter gz(w);
    files(gz, r);
    (void)gz.Close();  // the client sees a truncated body if the trailer cannot be written
  };
}

httpd::Handler StaticHandler() { return StaticHandler(DefaultSources().statics); }

}  // namespace panel::web
