/*
 * Read-only file trees behind one interface, served either from entries compiled into the program
 * or from a directory on disk. Paths are relative, separated by slashes, with "." as the root, and
 * each lookup validates its path before using it. The compiled tree holds only files in a sorted
 * list and infers directories from path prefixes. The disk tree asks the system each time and
 * hides names that begin with a dot. Both report failures as errno codes with the operation and
 * path, and list directories by name.
 */
#include "internal/embed/embed.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "internal/base/file.h"

namespace panel::embed {
namespace {

base::Error pathError(std::string_view op, std::string_view path, int errnum) {
  return base::ErrnoError(fmt::format("{} {}", op, path), errnum);
}

std::string_view lastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether any element of a valid path begins with "."; such names are never part of a tree.
bool hidden(std::string_view path) {
  // The root is itself spelled with a dot, so it has to be let through first.
  if (path == ".") return false;
  // path[0] needs a non-empty path, which ValidPath has ensured by the time the callers get here.
  return path[0] == '.' || path.find("/.") != std::string_view::npos;
}

// The sub-path that a tree path names under a directory on disk.
std::string diskPath(const std::string& root, std::string_view path) {
  return path == "." ? root : root + "/" + std::string(path);
}

// Lets unique_ptr close the directory stream on every return path.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

FileInfo infoFromStat(std::string_view name, const struct stat& st) {
  FileInfo info;
  info.name = std::string(name);
  info.isDir = S_ISDIR(st.st_mode);
  // A directory's size on disk depends on the file system, so it is reported as 0, as in the
  // compiled tree.
  info.size = info.isDir ? 0 : static_cast<int64_t>(st.st_size);
  info.modTime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

}  // namespace

base::Result<std::string> FS::ReadFile(std::string_view path) const {
  File file = TRY(Open(path));
  return std::string(file.data());
}

// Refusing empty, "." and ".." elements rules out absolute paths, trailing or doubled slashes and
// climbing above the root by name: "/a", "a/", "a//b" and "a/../b" all fail.
bool ValidPath(std::string_view path) {
  if (path == ".") return true;
  if (path.empty()) return false;
  for (;;) {
    size_t slash = path.find('/');
    // Without a slash left, the count is npos and the element is the whole rest.
    std::string_view element = path.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

CompiledFS::CompiledFS(std::span<const CompiledEntry> entries, Clock::time_point modTime)
    : files(entries.begin(), entries.end()), modTime(modTime) {
  // find and under search by halves, so the list must stay in byte order of the paths.
  std::sort(files.begin(), files.end(), [](const CompiledEntry& a, const CompiledEntry& b) {
    return std::string_view(a.path) < std::string_view(b.path);
  });
}

// The files below dir, at any depth. They share a prefix and are therefore one run in the sorted
// list, which lower_bound finds the start of. The slash in the prefix keeps "css" from matching
// "css.map". The span points into files and is empty when dir is no directory.
std::span<const CompiledEntry> CompiledFS::under(std::string_view dir) const {
  if (dir == ".") return files;
  std::string prefix = std::string(dir) + "/";
  auto first = std::lower_bound(
      files.begin(), files.end(), prefix,
      [](const CompiledEntry& e, const std::string& p) { return std::string_view(e.path) < p; });
  auto last = std::find_if(first, files.end(), [&](const CompiledEntry& e) {
    return !std::string_view(e.path).starts_with(prefix);
  });
  return {first, last};
}

const CompiledEntry* CompiledFS::find(std::string_view path) const {
  auto it = std::lower_bound(
      files.begin(), files.end(), path,
      [](const CompiledEntry& e, std::string_view p) { return std::string_view(e.path) < p; });
  return it != files.end() && std::string_view(it->path) == path ? &*it : nullptr;
}

base::Result<FileInfo> CompiledFS::Stat(std::string_view path) const {
  if (!ValidPath(path)) return base::Err(pathError("stat", path, EINVAL));
  FileInfo info{std::string(lastElement(path)), 0, false, modTime};
  if (const CompiledEntry* e = find(path)) {
    info.size = static_cast<int64_t>(e->size);
    return info;
  }
  // A directory exists only through the files below it; the root is the exception and exists even
  // in an empty tree.
  if (path != "." && under(path).empty()) return base::Err(pathError("stat", path, ENOENT));
  info.isDir = true;
  return info;
}

base::Result<File> CompiledFS::Open(std::string_view path) const {
  if (!ValidPath(path)) return base::Err(pathError("open", path, EINVAL));
  if (const CompiledEntry* e = find(path)) {
    FileInfo info{std::string(lastElement(path)), static_cast<int64_t>(e->size), false, modTime};
    return File(std::move(info), std::string_view(reinterpret_cast<const char*>(e->data), e->size));
  }
  // No file has this path, so what remains is to tell a directory from a name that does not exist.
  bool isDir = path == "." || !under(path).empty();
  return base::Err(pathError("open", path, isDir ? EISDIR : ENOENT));
}

base::Result<std::vector<FileInfo>> CompiledFS::ReadDir(std::string_view path) const {
  if (!ValidPath(path)) return base::Err(pathError("readdir", path, EINVAL));
  std::span<const CompiledEntry> entries = under(path);
  if (entries.empty() && path != ".") {
    return base::Err(pathError("readdir", path, find(path) ? ENOTDIR : ENOENT));
  }
  // Cuts the directory and its slash: for "css", 4 characters go and "css/a/b.css" leaves
  // "a/b.css", whose first element "a" is listed as a directory.
  size_t skip = path == "." ? 0 : path.size() + 1;
  std::vector<FileInfo> out;
  for (const CompiledEntry& e : entries) {
    std::string_view rest = std::string_view(e.path).substr(skip);
    size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    // The files of one subdirectory are adjacent in path order: one entry stands for them.
    if (!out.empty() && out.back().isDir && out.back().name == name) continue;
    bool isDir = slash != std::string_view::npos;
    out.push_back(
        FileInfo{std::string(name), isDir ? 0 : static_cast<int64_t>(e.size), isDir, modTime});
  }
  // Path order is not name order: "a-b" sorts before "a/x" because "-" precedes "/", but the
  // directory "a" belongs before "a-b".
  std::sort(out.begin(), out.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

base::Result<FileInfo> DirFS::Stat(std::string_view path) const {
  if (!ValidPath(path)) return base::Err(pathError("stat", path, EINVAL));
  // Hidden names answer as missing, in line with ReadDir leaving them out.
  if (hidden(path)) return base::Err(pathError("stat", path, ENOENT));
  struct stat st;
  if (::stat(diskPath(root, path).c_str(), &st) != 0) {
    return base::Err(pathError("stat", path, errno));
  }
  return infoFromStat(lastElement(path), st);
}

base::Result<File> DirFS::Open(std::string_view path) const {
  if (!ValidPath(path)) return base::Err(pathError("open", path, EINVAL));
  // Stat also applies the hidden-name rule. Its error is rebuilt with the same code so that the
  // message names the open.
  base::Result<FileInfo> info = Stat(path);
  if (!info) return base::Err(pathError("open", path, info.error().code().value()));
  if (info->isDir) return base::Err(pathError("open", path, EISDIR));
  base::Result<std::string> data = base::ReadFile(diskPath(root, path));
  if (!data) return base::Err(pathError("open", path, data.error().code().value()));
  // The size is what was read: the file may have changed since the status query.
  info->size = static_cast<int64_t>(data->size());
  return File(std::move(*info), std::move(*data));
}

base::Result<std::vector<FileInfo>> DirFS::ReadDir(std::string_view path) const {
  if (!ValidPath(path)) return base::Err(pathError("readdir", path, EINVAL));
  if (hidden(path)) return base::Err(pathError("readdir", path, ENOENT));
  std::string dirPath = diskPath(root, path);
  std::unique_ptr<DIR, DirCloser> dir(::opendir(dirPath.c_str()));
  if (!dir) return base::Err(pathError("readdir", path, errno));
  std::vector<FileInfo> out;
  while (struct dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    // This drops the "." and ".." entries too.
    if (name.starts_with('.')) continue;
    // Flag 0 follows symbolic links, so a link is listed with its target's type, size and time.
    struct stat st;
    // An entry that vanished or is a dangling link is not part of the tree.
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, 0) != 0) continue;
    out.push_back(infoFromStat(name, st));
  }
  // readdir returns entries in no set order.
  std::sort(out.begin(), out.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

}  // namespace panel::embed
