#pragma once
// Archives on the server's disk for the Restore tab: the JSON folder browser
// ("/app/backups/browse?dir=<folder>", administrators only) and the analysis of the archive an
// administrator picks there. Any folder the panel can read may be listed; only folders and
// archive names are shown, newest archive names first.
//
//   ServerFilesPage files({.analyzeByKind = ...});
//   auto a = files.analyzeServerFile("/home/bob/backups/account-bob-20240101-000000.tar.gz", "");

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/auth/session.h"
#include "internal/httpd/http.h"
#include "internal/server/backups/restore_tab.h"

namespace panel::server {

// One listed entry of the browser.
struct browseEntry {
  std::string Name{};
  std::string Path{};
  bool IsDir = false;
  std::string Size{};

  template <class V>
  void fields(V& v) {
    v("Name", Name, "name", {.json = "name"});
    v("Path", Path, "path", {.json = "path"});
    v("IsDir", IsDir, "is_dir", {.json = "is_dir"});
    v("Size", Size, "size", {.json = "size", .jsonOmitEmpty = true});
  }
};

struct ServerFilesDeps {
  // Analyses an archive by its kind: (path, reference, target account, passphrase, name).
  std::function<KindAnalysis(const std::string&, const std::string&, const std::string&,
                                const std::string&, const std::string&)>
      analyzeByKind{};
  // Whether a file name is a PostgreSQL cluster snapshot's (kind "pgsnap"); absent until those
  // snapshots exist: then no file is listed for that kind.
  std::function<bool(std::string_view)> isPGSnapshotFile{};
};

class ServerFilesPage {
 public:
  explicit ServerFilesPage(ServerFilesDeps d) : deps(std::move(d)) {}

  // GET /app/backups/browse?dir=<folder>&kind=<pgsnap>.
  void handleBackupBrowse(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  // The analysis of the archive at an absolute server path ("analyze-server").
  KindAnalysis analyzeServerFile(std::string_view path, const std::string& passphrase) const;

 private:
  ServerFilesDeps deps;
};

// The browser's listing of dir: folders by name, then the files that pass isArchive by name
// descending; err is set when the folder cannot be read.
std::vector<browseEntry> browseFolder(const std::string& dir,
                                      const std::function<bool(std::string_view)>& isArchive,
                                      std::string* err);

}  // namespace panel::server
