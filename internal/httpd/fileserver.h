#pragma once
// A static file server over a small read-only file-system interface, answering as Go's
// http.FileServer does: content type by extension, else sniffed; Last-Modified with
// If-Modified-Since, If-None-Match (against an ETag the caller set), If-Match,
// If-Unmodified-Since and If-Range; single and multiple byte ranges; index.html for a
// directory, else a listing of its entries; redirects to the canonical form of directory
// and file paths.
//
//   auto files = std::make_shared<httpd::DirFS>("/srv/static");
//   mux.Handle("/static/", httpd::StripPrefix("/static", httpd::FileServer(files)));

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpd/http.h"

namespace panel::httpd {

struct FileInfo {
  std::string Name;  // base name
  int64_t Size = 0;
  bool IsDir = false;
  std::chrono::system_clock::time_point ModTime;  // the epoch when unknown
};

class File {
 public:
  virtual ~File() = default;
  virtual Result<FileInfo> Stat() = 0;
  // Reads up to n bytes at offset off; 0 at the end of the file.
  virtual Result<size_t> ReadAt(char* buf, size_t n, int64_t off) = 0;
  // The whole content, when the file system holds it in memory: served without a copy.
  virtual std::optional<std::string_view> Contents() { return std::nullopt; }
};

// Names are slash-separated and unrooted ("css/app.css"); "." is the root. Errors for names
// that do not exist satisfy base::IsNotExist.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<std::unique_ptr<File>> Open(std::string_view name) const = 0;
  // The entries of a directory.
  virtual Result<std::vector<FileInfo>> ReadDir(std::string_view name) const = 0;
};

// Whether name is a valid FileSystem name: no empty, "." or ".." segments, no leading or
// trailing slash ("." alone is the root). Go's fs.ValidPath.
bool ValidPath(std::string_view name);

// A directory on disk as a FileSystem. Small files are kept in memory and checked against the
// disk at most every 100 ms: a file changed, replaced or removed is served as it is then
// (see fileserver.cpp).
class DirFS : public FileSystem {
 public:
  explicit DirFS(std::string root);
  ~DirFS() override;
  Result<std::unique_ptr<File>> Open(std::string_view name) const override;
  Result<std::vector<FileInfo>> ReadDir(std::string_view name) const override;

 private:
  struct Cache;
  std::string root;
  std::unique_ptr<Cache> cache;
};

// Serves the open regular file fd (taken over: closed when done) as FileServer serves a file
// named name: content type, conditional requests and byte ranges. Go's http.ServeContent.
void ServeFD(ResponseWriter& w, Request& r, int fd, std::string name);

// Serves the tree of fs under the request path.
Handler FileServer(std::shared_ptr<const FileSystem> fs);

// Removes prefix from the request path (and from its escaped form) before calling h; a path
// without it is answered 404. Go's http.StripPrefix.
Handler StripPrefix(std::string prefix, Handler h);

// The MIME type for a file extension (".css"), "" when unknown.
std::string_view TypeByExtension(std::string_view ext);

}  // namespace panel::httpd
