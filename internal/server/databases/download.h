#pragma once
// Downloads that are made while they are sent (database dumps): the status and headers go out
// with the first byte, so that a dump that fails before it answers an error instead of an
// empty file, and one that fails later ends the transfer as failed (the connection or stream
// is cut without the body's proper end), never as a complete file.
//
//   Download d(w, "application/gzip", "shop.sql.gz");
//   d.Finish(m.DumpDatabase("shop", d));

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/go_format.h"
#include "internal/base/io.h"
#include "internal/httpd/http.h"
#include "internal/server/respond.h"

namespace panel::server {

// Thrown out of a handler to cut a download short: the server then ends the response
// without its proper end, so that the client sees a failed transfer.
class DownloadFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Download : public base::Writer {
 public:
  Download(httpd::ResponseWriter& w, std::string contentType, std::string fileName)
      : w(w), contentType(std::move(contentType)), fileName(std::move(fileName)) {}

  base::Result<void> Write(std::string_view data) override {
    start();
    return w.Write(data);
  }

  // Whether anything went out yet.
  bool started() const { return begun; }

  // Ends the download by the dump's outcome: a success sends the headers if no byte did; a
  // failure before the first byte answers the error as JSON ({"error": ...}) with status 500;
  // a failure after it throws DownloadFailed.
  void Finish(const base::Result<void>& outcome) {
    if (outcome) {
      start();
      return;
    }
    if (begun) throw DownloadFailed("download " + fileName + ": " + outcome.error().message());
    writeJSONStatus(w, 500,
                    std::map<std::string, std::string>{{"error", outcome.error().message()}});
  }

 private:
  void start() {
    if (begun) return;
    begun = true;
    w.Header().Set("Content-Type", contentType);
    w.Header().Set("Content-Disposition", "attachment; filename=" + base::Quote(fileName));
    w.WriteHeader(200);
  }

  httpd::ResponseWriter& w;
  std::string contentType, fileName;
  bool begun = false;
};

}  // namespace panel::server
