#pragma once
// File trees for the handlers of the web interface: the compiled-in trees (embed::FS) as the
// file system the HTTP file server reads, and an overlay that reads a tree from disk with a
// compiled-in tree below it. Development mode serves the source tree's static files through
// the overlay, so the vendor files, which only exist in the build, still load.

#include <memory>

#include "internal/embed/embed.h"
#include "internal/httpd/fileserver.h"

namespace panel::web {

// fs as the file server's file system; fs must outlive the result.
std::shared_ptr<const httpd::FileSystem> FilesOf(const embed::FS& fs);

// A tree that answers from top and, for paths top does not have, from below. Directory
// listings hold the entries of both.
class OverlayFS : public embed::FS {
 public:
  OverlayFS(std::shared_ptr<const embed::FS> top, const embed::FS& below)
      : top(std::move(top)), below(below) {}

  base::Result<embed::File> Open(std::string_view path) const override;
  base::Result<embed::FileInfo> Stat(std::string_view path) const override;
  base::Result<std::vector<embed::FileInfo>> ReadDir(std::string_view path) const override;

 private:
  std::shared_ptr<const embed::FS> top;
  const embed::FS& below;
};

}  // namespace panel::web
