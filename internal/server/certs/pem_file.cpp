/*
 * Answers a download from memory by wrapping one loaded file in a tiny file system and handing
 * that to the general file server. servePEMDownload loads the file through the reader, sets the
 * headers and points the request at the single name the file system knows. The server then opens
 * it as a MemFile, which reads from the text held by OneFile.
 */
#include "internal/server/certs/pem_file.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/httpd/fileserver.h"
#include "internal/httpd/mux.h"

namespace panel::server {
namespace {

// Borrows the PEMFile of the OneFile that opened it and must not outlive that.
class MemFile : public httpd::File {
 public:
  MemFile(const PEMFile& f, std::string name) : file(f), name(std::move(name)) {}
  base::Result<httpd::FileInfo> Stat() override {
    return httpd::FileInfo{
        name, static_cast<int64_t>(file.data.size()), false,
        std::chrono::system_clock::time_point(std::chrono::seconds(file.mtimeSec))};
  }
  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    // An offset at or past the end reads zero bytes, which means end of file. The sign is tested
    // first because a negative offset would become a huge number in the cast.
    if (off < 0 || static_cast<size_t>(off) >= file.data.size()) return size_t{0};
    size_t k = std::min(n, file.data.size() - static_cast<size_t>(off));
    std::memcpy(buf, file.data.data() + off, k);
    return k;
  }
  std::optional<std::string_view> Contents() override { return file.data; }

 private:
  const PEMFile& file;
  std::string name;
};

// A file system of one file named "f".
class OneFile : public httpd::FileSystem {
 public:
  explicit OneFile(PEMFile f) : file(std::move(f)) {}
  // Other names get the system's "no such file" code, so the error can be recognised as a missing
  // file.
  base::Result<std::unique_ptr<httpd::File>> Open(std::string_view name) const override {
    if (name != "f")
      return base::Err(base::Error("open: file does not exist",
                                   std::make_error_code(std::errc::no_such_file_or_directory)));
    return std::unique_ptr<httpd::File>(std::make_unique<MemFile>(file, "f"));
  }
  base::Result<std::vector<httpd::FileInfo>> ReadDir(std::string_view) const override {
    return base::Err("not a directory");
  }

 private:
  PEMFile file;
};

}  // namespace

base::Result<PEMFile> readPEMFile(const std::string& path) {
  PEMFile f;
  f.data = TRY(base::ReadFile(path));
  struct stat st {};
  // When stat fails the time stays 0 and the data is still returned.
  if (::stat(path.c_str(), &st) == 0) f.mtimeSec = st.st_mtim.tv_sec;
  return f;
}

void servePEMDownload(httpd::ResponseWriter& w, httpd::Request& r, const std::string& path,
                      const std::string& filename, const std::string& contentType,
                      const PEMReader& read) {
  // An empty path fails without calling the reader and ends in the same 404 as an unreadable file.
  auto file = path.empty() ? base::Result<PEMFile>(base::Err("no file")) : read(path);
  if (!file) {
    httpd::Error(w, "404 page not found", 404);
    return;
  }
  // Both headers are set before the file server runs, since it sends the header block itself.
  w.Header().Set("Content-Disposition", "attachment; filename=" + base::Quote(filename));
  w.Header().Set("Content-Type", contentType);
  auto fs = std::make_shared<OneFile>(std::move(*file));
  // The file server picks the file by the request's path, so the path is swapped for the one known
  // name and put back afterwards for whoever reads the request next.
  std::string saved = r.URL.Path;
  r.URL.Path = "/f";
  httpd::FileServer(fs)(w, r);
  r.URL.Path = saved;
}

}  // namespace panel::server
