/*
 * Adapts compiled-in file trees to the interface the HTTP file server reads, and lays one tree
 * over another. FilesOf wraps a tree so that opening, reading and listing are answered from it,
 * with each file's details converted on the way. OverlayFS asks its top tree first and the lower
 * one for what the top lacks.
 */
#include "internal/web/files.h"

#include <algorithm>
#include <cstring>

namespace panel::web {
namespace {

httpd::FileInfo convert(const embed::FileInfo& info) {
  return {.Name = info.name, .Size = info.size, .IsDir = info.isDir, .ModTime = info.modTime};
}

// Holds the opened file by value and keeps no read position: each read names its own offset.
class embeddedFile : public httpd::File {
 public:
  explicit embeddedFile(embed::File f) : file(std::move(f)) {}
  base::Result<httpd::FileInfo> Stat() override { return convert(file.info()); }
  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    std::string_view data = file.data();
    // Checked before the cast below, which would turn -1 into a huge number and report the end of
    // the file instead of an error.
    if (off < 0) return base::Err("read {}: negative offset", file.info().name);
    // An offset at or past the end reads 0 bytes. This also keeps the subtraction below from
    // wrapping: with 10 bytes, offset 8 and n 5, count is min(5, 2) = 2.
    if (static_cast<uint64_t>(off) >= data.size()) return size_t{0};
    size_t count = std::min(n, data.size() - static_cast<size_t>(off));
    std::memcpy(buf, data.data() + off, count);
    return count;
  }

 private:
  embed::File file;
};

class embeddedFiles : public httpd::FileSystem {
 public:
  explicit embeddedFiles(const embed::FS& fs) : fs(fs) {}

  base::Result<std::unique_ptr<httpd::File>> Open(std::string_view name) const override {
    // The file server opens directories too; an embed tree only opens files.
    auto info = TRY(fs.Stat(name));
    // A directory is answered with a file of empty contents whose details still say that it is a
    // directory.
    if (info.isDir) {
      return std::unique_ptr<httpd::File>(
          std::make_unique<embeddedFile>(embed::File(std::move(info), std::string())));
    }
    return std::unique_ptr<httpd::File>(std::make_unique<embeddedFile>(TRY(fs.Open(name))));
  }

  base::Result<std::vector<httpd::FileInfo>> ReadDir(std::string_view name) const override {
    std::vector<httpd::FileInfo> out;
    for (const auto& e : TRY(fs.ReadDir(name))) out.push_back(convert(e));
    return out;
  }

 private:
  // Not owned, so the tree has to outlive this object and the shared pointer that FilesOf returns.
  const embed::FS& fs;
};

}  // namespace

std::shared_ptr<const httpd::FileSystem> FilesOf(const embed::FS& fs) {
  return std::make_shared<embeddedFiles>(fs);
}

base::Result<embed::File> OverlayFS::Open(std::string_view path) const {
  auto f = top->Open(path);
  // Only "does not exist" falls through to the lower tree. Any other error is returned, so a file
  // that cannot be read on disk is not silently replaced by its compiled-in copy.
  if (f || !base::IsNotExist(f.error())) return f;
  return below.Open(path);
}

base::Result<embed::FileInfo> OverlayFS::Stat(std::string_view path) const {
  auto info = top->Stat(path);
  if (info || !base::IsNotExist(info.error())) return info;
  return below.Stat(path);
}

base::Result<std::vector<embed::FileInfo>> OverlayFS::ReadDir(std::string_view path) const {
  auto upper = top->ReadDir(path);
  auto lower = below.ReadDir(path);
  // Unlike Open and Stat, a listing fails only when both trees fail, and then with the top's
  // error; one readable side is enough.
  if (!upper && !lower) return upper;
  std::vector<embed::FileInfo> out = upper ? std::move(*upper) : std::vector<embed::FileInfo>{};
  if (lower) {
    for (auto& e : *lower) {
      // An entry of the top hides the lower one of the same name, so a name is listed once, with
      // the details of the file that Open would return.
      bool shadowed = std::any_of(out.begin(), out.end(),
                                  [&](const embed::FileInfo& u) { return u.name == e.name; });
      if (!shadowed) out.push_back(std::move(e));
    }
  }
  // The lower entries were appended after the upper ones, so the names have to be put in order
  // again.
  std::sort(out.begin(), out.end(),
            [](const embed::FileInfo& a, const embed::FileInfo& b) { return a.name < b.name; });
  return out;
}

}  // namespace panel::web
