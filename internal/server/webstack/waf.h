#pragma once
// The web firewall page (section "waf"): ModSecurity's settings with the OWASP Core Rule Set and
// its per-file switches, overrides of single CRS rule files, and the panel's own rule and data
// files (written, uploaded, downloaded, switched off, deleted, or only tested). It is a view of
// ApachePage (apache.h): same handler, same view, forms posting to "/app/apache".
//
//   auto table = parseModSec(r, cfg.Get()->Web.Apache.ModSecurity, webstack::CRSAllFiles());

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"

namespace panel::server {

// The firewall form over the stored table. With the `crs` switch set, the switched-off CRS files
// are every file of crsAll (but the initialization file) whose `crsfile` box was not sent; without
// it the stored list stays.
config::ModSecuritySettings parseModSec(httpd::Request& r,
                                        const config::ModSecuritySettings& stored,
                                        const std::vector<std::string>& crsAll);

struct UploadedFile {
  std::string name;  // as the client named it
  std::string content;
};
// The uploaded file of the form field: nothing when the request has none, an error when it is
// larger than the panel stores (a file is never cut short) or cannot be read.
base::Result<std::optional<UploadedFile>> readUpload(httpd::Request& r, std::string_view field);

}  // namespace panel::server
