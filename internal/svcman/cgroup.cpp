/*
 * Finds the control group hierarchies that can be written, works out where a unit's group lies in
 * them, makes and removes its directories and reads its memory and block I/O figures back. Detect
 * settles the hierarchies and the parent; the other methods take a relative path, as CgroupOf
 * builds it, and join it below each hierarchy. On the unified hierarchy memoryDir and ioDir can be
 * the same directory, which Dirs and Make then handle once. Make has to come before a process
 * joins through a file from ProcsFiles, and Remove has an effect once the group is empty.
 */
#include "internal/svcman/cgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>

namespace panel::svcman {

namespace {

// Empty parts are dropped, so a leading, doubled or lone slash adds nothing: "/sys/fs/cgroup"
// joined with "/" stays as it is.
std::string cgJoin(const std::string& dir, const std::string& rel) {
  std::string out = dir;
  std::istringstream parts(rel);
  for (std::string part; std::getline(parts, part, '/');) {
    if (!part.empty()) out += "/" + part;
  }
  return out;
}

bool cgHasWord(const std::string& text, std::string_view word) {
  std::istringstream in(text);
  for (std::string w; in >> w;) {
    if (w == word) return true;
  }
  return false;
}

// The cgroup.procs file tells a mounted hierarchy from an ordinary directory; making groups needs
// write access to the directory itself.
bool cgWritable(const std::string& dir) {
  return access((dir + "/cgroup.procs").c_str(), F_OK) == 0 && access(dir.c_str(), W_OK) == 0;
}

// After trailing blanks and line feeds the whole text must be one number: "73400320\n" gives
// 73400320, while "max" or an empty file gives nothing.
std::optional<uint64_t> cgReadNumber(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  std::string_view s = *text;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Takes the leading digits; text without any, or a number too large for 64 bits, counts as 0.
uint64_t cgNumber(std::string_view s) {
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

base::Result<void> cgWrite(const std::string& path, std::string_view text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return base::Err(base::ErrnoError("open " + path));
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Taken before close, which may change errno.
  auto err = base::ErrnoError("write " + path);
  close(fd);
  if (!ok) return base::Err(err);
  return {};
}

// Creates every directory of rel below dir; on the unified hierarchy each directory first lets
// its children have the memory and io controllers.
base::Result<void> cgMakeBelow(const std::string& dir, const std::string& rel, bool unified) {
  std::string cur = dir;
  std::istringstream parts(rel);
  for (std::string part; std::getline(parts, part, '/');) {
    if (part.empty()) continue;
    // cur is still the directory above the one about to be made, so the last group of the path is
    // not itself switched over: the kernel refuses processes in a group that hands such
    // controllers to its children.
    if (unified) {
      // Already enabled or not there to enable: the group's figures tell.
      Ignore(cgWrite(cur + "/cgroup.subtree_control", "+memory +io"));
    }
    cur += "/" + part;
    // Slices are shared between units, so a directory that already exists is as good as a new one.
    if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Err(base::ErrnoError("mkdir " + cur));
    }
  }
  return {};
}

}  // namespace

Cgroups Cgroups::Detect(const std::string& mountBase, const std::string& parent) {
  Cgroups cg;
  if (parent.empty()) return cg;
  cg.parent = parent;
  auto controllers = ReadFile(mountBase + "/cgroup.controllers");
  if (controllers && cgHasWord(*controllers, "memory")) {
    // A unified hierarchy that cannot be written ends the search with no group used; the legacy
    // directories are not tried.
    if (!cgWritable(mountBase)) return cg;
    cg.unified = true;
    cg.memoryDir = mountBase;
    if (cgHasWord(*controllers, "io")) cg.ioDir = mountBase;
    return cg;
  }
  if (cgWritable(mountBase + "/memory")) cg.memoryDir = mountBase + "/memory";
  if (cgWritable(mountBase + "/blkio")) cg.ioDir = mountBase + "/blkio";
  return cg;
}

std::string Cgroups::path(const std::string& hierarchy, const std::string& rel) const {
  return cgJoin(cgJoin(hierarchy, parent), rel);
}

std::vector<std::string> Cgroups::Dirs(const std::string& rel) const {
  std::vector<std::string> out;
  if (!memoryDir.empty()) out.push_back(path(memoryDir, rel));
  // Without the comparison the unified hierarchy would list the same directory twice.
  if (!ioDir.empty() && ioDir != memoryDir) out.push_back(path(ioDir, rel));
  return out;
}

base::Result<void> Cgroups::Make(const std::string& rel) const {
  // The parent goes in as part of the relative path, so its directories are created too when they
  // are missing.
  if (!memoryDir.empty()) TRY(cgMakeBelow(memoryDir, cgJoin(parent, rel), unified));
  if (!ioDir.empty() && ioDir != memoryDir) TRY(cgMakeBelow(ioDir, cgJoin(parent, rel), unified));
  return {};
}

std::vector<std::string> Cgroups::ProcsFiles(const std::string& rel) const {
  std::vector<std::string> out;
  for (const std::string& d : Dirs(rel)) out.push_back(d + "/cgroup.procs");
  return out;
}

void Cgroups::Remove(const std::string& rel) const {
  // rmdir fails on a group that still has processes or child groups, and that result is ignored.
  // The slices above stay.
  for (const std::string& d : Dirs(rel)) rmdir(d.c_str());
}

std::optional<uint64_t> Cgroups::Memory(const std::string& rel) const {
  if (memoryDir.empty()) return std::nullopt;
  return cgReadNumber(path(memoryDir, rel) +
                      (unified ? "/memory.current" : "/memory.usage_in_bytes"));
}

std::optional<IOCounters> Cgroups::IO(const std::string& rel) const {
  if (ioDir.empty()) return std::nullopt;
  auto text = ReadFile(path(ioDir, rel) +
                       (unified ? "/io.stat" : "/blkio.throttle.io_service_bytes_recursive"));
  if (!text) return std::nullopt;
  return unified ? ParseIOStat(*text) : ParseBlkioBytes(*text);
}

std::string CgroupOf(const UnitName& unit, const std::string& slice) {
  // "a-b-c.slice" lies in "a.slice/a-b.slice/a-b-c.slice"; "-.slice" is the top.
  auto ancestry = [](const std::string& sliceName) {
    std::string stem = sliceName.substr(0, sliceName.size() - std::string_view(".slice").size());
    if (stem == "-" || stem.empty()) return std::string();
    std::string out;
    // Each dash ends one ancestor: "a-b-c" yields "a.slice/" and then "a-b.slice/", before the
    // full name is added.
    for (size_t dash = stem.find('-'); dash != std::string::npos; dash = stem.find('-', dash + 1))
      out += stem.substr(0, dash) + ".slice/";
    return out + sliceName;
  };
  if (unit.suffix == "slice") return ancestry(unit.full);
  // A slice that is empty or lacks the ".slice" ending falls back to system.slice.
  std::string in = slice.ends_with(".slice") ? ancestry(slice) : ancestry("system.slice");
  return in.empty() ? unit.full : in + "/" + unit.full;
}

IOCounters ParseIOStat(const std::string& text) {
  IOCounters out;
  std::istringstream in(text);
  for (std::string w; in >> w;) {
    if (w.starts_with("rbytes=")) out.read += cgNumber(std::string_view(w).substr(7));
    if (w.starts_with("wbytes=")) out.written += cgNumber(std::string_view(w).substr(7));
  }
  return out;
}

IOCounters ParseBlkioBytes(const std::string& text) {
  IOCounters out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string dev, op, n;
    // The closing "Total 12291" line has two fields, so reading the third fails and the line is
    // skipped.
    if (!(f >> dev >> op >> n)) continue;
    if (op == "Read") out.read += cgNumber(n);
    if (op == "Write") out.written += cgNumber(n);
  }
  return out;
}

}  // namespace panel::svcman
