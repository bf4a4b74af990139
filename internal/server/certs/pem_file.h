#pragma once
// Serving one certificate file as a download: the file is read once (through the caller's
// reader, which may refuse links) and answered as a static file, so conditional and range
// requests are honoured; a file that cannot be read answers 404.

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/httpd/http.h"

namespace panel::server {

struct PEMFile {
  std::string data;
  int64_t mtimeSec = 0;
};
using PEMReader = std::function<base::Result<PEMFile>(const std::string& path)>;

// The file at path, following links as the system does.
base::Result<PEMFile> readPEMFile(const std::string& path);

// Sets "Content-Disposition: attachment; filename=<name quoted>" and contentType, then serves
// the file read by read.
void servePEMDownload(httpd::ResponseWriter& w, httpd::Request& r, const std::string& path,
                      const std::string& filename, const std::string& contentType,
                      const PEMReader& read = readPEMFile);

}  // namespace panel::server
