#include "internal/backup/tar.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "internal/backup/blockgzip.h"
#include "internal/backup/checksum.h"
#include "internal/base/cpus.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/sysinfo/walk.h"
#include "internal/system/dirfd.h"

namespace panel::backup {

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kCopyBuffer = 128 * 1024;

using system::Fd;

// ---- header encoding ----

// Writes v as a NUL-terminated octal field of n bytes; false when it does not fit.
bool putOctal(char* field, size_t n, int64_t v) {
  if (v < 0) return false;
  std::string s = fmt::format("{:0{}o}", v, n - 1);
  if (s.size() > n - 1) return false;
  std::memcpy(field, s.data(), s.size());
  field[n - 1] = '\0';
  return true;
}

// One pax record: "<length> <key>=<value>\n", the length counting itself.
std::string paxRecord(std::string_view key, std::string_view value) {
  size_t rest = key.size() + value.size() + 3;  // blank, "=", line end
  size_t len = rest + 1;
  while (std::to_string(len).size() + rest != len) len = std::to_string(len).size() + rest;
  return fmt::format("{} {}={}\n", len, key, value);
}

void setChecksum(std::array<char, kBlock>& b) {
  std::memset(b.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  putOctal(b.data() + 148, 7, sum);
  b[155] = ' ';
}

// Splits a name into the ustar prefix and name fields; false when it cannot be split.
bool splitUstarName(std::string_view name, std::string& prefix, std::string& base) {
  if (name.size() <= 100) {
    prefix.clear();
    base = name;
    return true;
  }
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] != '/') continue;
    if (i <= 155 && name.size() - i - 1 <= 100 && name.size() - i - 1 > 0) {
      prefix = name.substr(0, i);
      base = name.substr(i + 1);
      return true;
    }
  }
  return false;
}

struct TarEntry {
  std::string name;  // directory names end with "/"
  std::string linkname;
  char type = '0';
  struct stat st {};
  int64_t size = -1;     // the data's size when it is not the file's (a sparse member)
  std::string extraPax;  // records the member needs beyond those of its fields
};

// The header blocks of one member: a pax extended header first when a name, link target or
// number does not fit the plain ustar fields, so that GNU tar reads every value unchanged.
std::string buildTarHeader(const TarEntry& e) {
  std::array<char, kBlock> b{};
  std::string pax;
  std::string prefix, base;
  if (!splitUstarName(e.name, prefix, base)) {
    pax += paxRecord("path", e.name);
    base = e.name.substr(0, 100);
    prefix.clear();
  }
  std::memcpy(b.data(), base.data(), std::min<size_t>(base.size(), 100));
  putOctal(b.data() + 100, 8, e.st.st_mode & 07777);
  auto number = [&](size_t off, size_t n, std::string_view key, int64_t v) {
    if (!putOctal(b.data() + off, n, v)) {
      pax += paxRecord(key, std::to_string(v));
      putOctal(b.data() + off, n, 0);
    }
  };
  pax += e.extraPax;
  int64_t size = e.type != '0' ? 0 : e.size >= 0 ? e.size : static_cast<int64_t>(e.st.st_size);
  number(108, 8, "uid", e.st.st_uid);
  number(116, 8, "gid", e.st.st_gid);
  number(124, 12, "size", size);
  number(136, 12, "mtime", e.st.st_mtim.tv_sec);
  b[156] = e.type;
  if (e.linkname.size() > 100) {
    pax += paxRecord("linkpath", e.linkname);
  } else {
    std::memcpy(b.data() + 157, e.linkname.data(), e.linkname.size());
  }
  std::memcpy(b.data() + 257,
              "ustar\0"
              "00",
              8);
  if (e.type == '3' || e.type == '4') {
    putOctal(b.data() + 329, 8, major(e.st.st_rdev));
    putOctal(b.data() + 337, 8, minor(e.st.st_rdev));
  }
  std::memcpy(b.data() + 345, prefix.data(), prefix.size());
  setChecksum(b);
  std::string out;
  if (!pax.empty()) {
    std::array<char, kBlock> x{};
    std::string xname = "PaxHeaders/" + std::string(base).substr(0, 80);
    std::memcpy(x.data(), xname.data(), xname.size());
    putOctal(x.data() + 100, 8, 0644);
    putOctal(x.data() + 108, 8, 0);
    putOctal(x.data() + 116, 8, 0);
    putOctal(x.data() + 124, 12, static_cast<int64_t>(pax.size()));
    putOctal(x.data() + 136, 12, e.st.st_mtim.tv_sec);
    x[156] = 'x';
    std::memcpy(x.data() + 257,
                "ustar\0"
                "00",
                8);
    setChecksum(x);
    out.append(x.data(), kBlock);
    out += pax;
    out.append((kBlock - pax.size() % kBlock) % kBlock, '\0');
  }
  out.append(b.data(), kBlock);
  return out;
}

// ---- writing ----

// A file with fewer allocated bytes than this below its size is archived whole: a sparse member
// saves nothing worth its map.
constexpr int64_t kSparseFrom = 64 * 1024;
// More data regions than this and the file is archived whole: the map must stay small.
constexpr size_t kMaxRegions = 1 << 16;

// The data regions (offset, length) of a file with holes, the last one ending at its size
// (empty when the file ends in a hole); none when the file is better archived whole.
std::vector<std::pair<int64_t, int64_t>> dataRegions(int fd, const struct stat& st) {
  std::vector<std::pair<int64_t, int64_t>> out;
  int64_t size = st.st_size;
  if (size < kSparseFrom || static_cast<int64_t>(st.st_blocks) * 512 + kSparseFrom > size)
    return out;
  int64_t pos = 0, data = 0;
  while (pos < size) {
    off_t d = ::lseek(fd, pos, SEEK_DATA);
    if (d < 0 && errno == ENXIO) break;
    if (d < 0) return {};
    off_t h = ::lseek(fd, d, SEEK_HOLE);
    if (h < 0) return {};
    int64_t end = std::min<int64_t>(h, size);
    if (d >= end) break;
    out.emplace_back(d, end - d);
    data += end - d;
    if (out.size() > kMaxRegions) return {};
    pos = end;
  }
  if (data + kSparseFrom > size) return {};
  if (out.empty() || out.back().first + out.back().second < size) out.emplace_back(size, 0);
  (void)::lseek(fd, 0, SEEK_SET);
  return out;
}

// The map that begins a sparse member's data: the count, then offset and length of each
// region, one number a line, padded to a block.
std::string sparseMap(const std::vector<std::pair<int64_t, int64_t>>& regions) {
  std::string m = fmt::format("{}\n", regions.size());
  for (auto [off, len] : regions) m += fmt::format("{}\n{}\n", off, len);
  m.append((kBlock - m.size() % kBlock) % kBlock, '\0');
  return m;
}

// Regular files at least this large that begin with the gzip magic are stored, not deflated.
constexpr int64_t kStoreGzipFrom = 64 * 1024;

bool isGzipData(int fd, int64_t size) {
  if (size < kStoreGzipFrom) return false;
  unsigned char magic[2];
  ssize_t n;
  do n = ::pread(fd, magic, sizeof magic, 0);
  while (n < 0 && errno == EINTR);
  return n == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

struct TarWriter {
  BlockGzipWriter gz;
  const ExcludeFunc& exclude;
  base::Writer* log;
  const std::vector<std::string>& first;
  std::vector<char> buf = std::vector<char>(kCopyBuffer);

  base::Result<void> note(std::string_view line) {
    if (!log) return {};
    return log->Write(fmt::format("{}\n", line));
  }

  // Copies exactly the header's size from fd: a file that shrank is padded with zero bytes, one
  // that grew is cut, since the member must match its recorded size.
  base::Result<void> copyRegularFile(int fd, const std::string& rel, int64_t size) {
    int64_t left = size;
    while (left > 0) {
      ssize_t n = ::read(fd, buf.data(), std::min<int64_t>(left, buf.size()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Err(base::ErrnoError("read " + rel));
      }
      if (n == 0) break;
      TRY(gz.Write(std::string_view(buf.data(), n)));
      left -= n;
    }
    if (left > 0) {
      TRY(note(fmt::format("!! {}: shrank while archiving; padded to {} bytes", rel, size)));
      std::fill(buf.begin(), buf.end(), '\0');
      while (left > 0) {
        size_t n = std::min<int64_t>(left, buf.size());
        TRY(gz.Write(std::string_view(buf.data(), n)));
        left -= n;
      }
    } else {
      char one;
      ssize_t n;
      do n = ::read(fd, &one, 1);
      while (n < 0 && errno == EINTR);
      if (n > 0) TRY(note(fmt::format("!! {}: grew while archiving; cut to {} bytes", rel, size)));
    }
    if (size % kBlock) TRY(gz.Write(std::string(kBlock - size % kBlock, '\0')));
    return {};
  }

  // Writes a file with holes as a GNU sparse member (format 1.0, which GNU tar reads and
  // extracts with its holes): the regions' data alone after the map, each cut or padded to the
  // length the map gives it.
  base::Result<void> copySparseFile(int fd, TarEntry& e,
                                    const std::vector<std::pair<int64_t, int64_t>>& regions) {
    std::string map = sparseMap(regions);
    int64_t data = 0;
    for (auto [off, len] : regions) data += len;
    std::string rel = e.name;
    size_t slash = rel.rfind('/');
    std::string dir = slash == std::string::npos ? "" : rel.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? rel : rel.substr(slash + 1);
    e.extraPax = paxRecord("GNU.sparse.major", "1") + paxRecord("GNU.sparse.minor", "0") +
                 paxRecord("GNU.sparse.name", rel) +
                 paxRecord("GNU.sparse.realsize", std::to_string(e.st.st_size));
    e.name = dir + "GNUSparseFile.0/" + base;
    e.size = static_cast<int64_t>(map.size()) + data;
    TRY(gz.Write(buildTarHeader(e)));
    TRY(gz.Write(map));
    bool shrank = false;
    for (auto [off, len] : regions) {
      int64_t done = 0;
      while (done < len) {
        ssize_t n = ::pread(fd, buf.data(), std::min<int64_t>(len - done, buf.size()), off + done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Err(base::ErrnoError("read " + rel));
        if (n == 0) {
          shrank = true;
          std::fill(buf.begin(), buf.end(), '\0');
          n = std::min<int64_t>(len - done, buf.size());
        }
        TRY(gz.Write(std::string_view(buf.data(), n)));
        done += n;
      }
    }
    if (shrank)
      TRY(note(
          fmt::format("!! {}: shrank while archiving; padded to {} bytes", rel, e.st.st_size)));
    if (e.size % kBlock) TRY(gz.Write(std::string(kBlock - e.size % kBlock, '\0')));
    return {};
  }

  // Writes the entry name of the directory handle dir (walked as st): a folder's header, or a
  // whole file. true for a folder whose contents are to be written next.
  base::Result<bool> writeOne(int dir, const std::string& name, const std::string& rel,
                              const struct stat& walked) {
    if (exclude && exclude(rel, walked)) return false;
    TarEntry e;
    e.name = rel;
    e.st = walked;
    switch (walked.st_mode & S_IFMT) {
      case S_IFSOCK:
        TRY(note(fmt::format("-- {}: socket left out", rel)));
        return false;
      case S_IFLNK: {
        std::string target(PATH_MAX, '\0');
        ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
        if (n < 0 && (errno == EINVAL || errno == ENOENT)) {
          TRY(note(fmt::format("!! {}: replaced while archiving; left out", rel)));
          return false;
        }
        if (n < 0) return base::Err(base::ErrnoError("readlink " + rel));
        target.resize(n);
        e.type = '2';
        e.linkname = std::move(target);
        TRY(gz.Write(buildTarHeader(e)));
        return false;
      }
      case S_IFIFO:
        e.type = '6';
        TRY(gz.Write(buildTarHeader(e)));
        return false;
      case S_IFCHR:
        e.type = '3';
        TRY(gz.Write(buildTarHeader(e)));
        return false;
      case S_IFBLK:
        e.type = '4';
        TRY(gz.Write(buildTarHeader(e)));
        return false;
      case S_IFDIR:
      case S_IFREG:
        break;
      default:
        TRY(note(fmt::format("-- {}: unknown file type left out", rel)));
        return false;
    }
    bool isDir = S_ISDIR(walked.st_mode);
    int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (isDir ? O_DIRECTORY : 0);
    Fd fd(::openat(dir, name.c_str(), flags));
    struct stat opened {};
    auto replaced = [&]() -> base::Result<bool> {
      TRY(note(fmt::format("!! {}: replaced while archiving; left out", rel)));
      return false;
    };
    if (!fd.ok() && (errno == ELOOP || errno == ENOTDIR || errno == ENOENT)) return replaced();
    if (!fd.ok()) return base::Err(base::ErrnoError("open " + rel));
    if (::fstat(fd.get(), &opened) != 0) return base::Err(base::ErrnoError("stat " + rel));
    if (opened.st_dev != walked.st_dev || opened.st_ino != walked.st_ino ||
        (opened.st_mode & S_IFMT) != (walked.st_mode & S_IFMT))
      return replaced();
    e.st = opened;
    if (!isDir) {
      // Reads block again now that the handle is known to be this regular file.
      int fl = ::fcntl(fd.get(), F_GETFL);
      if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
      if (auto regions = dataRegions(fd.get(), opened); !regions.empty()) {
        TRY(copySparseFile(fd.get(), e, regions));
        return false;
      }
      TRY(gz.Write(buildTarHeader(e)));
      if (!isGzipData(fd.get(), opened.st_size)) {
        TRY(copyRegularFile(fd.get(), rel, opened.st_size));
        return false;
      }
      TRY(gz.SetLevel(Z_NO_COMPRESSION));
      TRY(copyRegularFile(fd.get(), rel, opened.st_size));
      TRY(gz.SetLevel(Z_DEFAULT_COMPRESSION));
      return false;
    }
    e.type = '5';
    e.name += '/';
    TRY(gz.Write(buildTarHeader(e)));
    return true;
  }

  // The entry name of dir and, for a folder, everything below it. Below the first level the
  // tree is walked with a few descriptors whatever its depth (an account decides the depth of
  // its home), each folder entered only as the folder its listing saw.
  base::Result<void> writeTree(int dir, const std::string& name, const struct stat& walked) {
    if (!TRY(writeOne(dir, name, name, walked))) return {};
    Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    struct stat opened {};
    if (!sub.ok() || ::fstat(sub.get(), &opened) != 0 || opened.st_dev != walked.st_dev ||
        opened.st_ino != walked.st_ino)
      return note(fmt::format("!! {}: replaced while archiving; left out", name));
    base::Result<void> failed;
    sysinfo::WalkResult res =
        sysinfo::WalkTree(sub.get(), {.StopOnError = true}, [&](const sysinfo::WalkEntry& e) {
          auto wrote = writeOne(e.Dir, e.Name, name + "/" + std::string(e.Rel), e.St);
          if (!wrote) {
            failed = base::Err(wrote.error());
            return sysinfo::Visit::Stop;
          }
          return *wrote ? sysinfo::Visit::Next : sysinfo::Visit::Skip;
        });
    TRY(failed);
    if (res.End == sysinfo::WalkEnd::Failed)
      return base::Err("read {}: a folder or entry below it could not be read", name);
    if (res.End == sysinfo::WalkEnd::Changed)
      return base::Err("read {}: the tree was moved while it was archived", name);
    return {};
  }

  // Writes the entries of the start folder dir, first those named in first, then the others in
  // byte order of their names, each with what it holds.
  base::Result<void> walkTop(int dir) {
    int copy = ::dup(dir);
    if (copy < 0) return base::Err(base::ErrnoError("dup"));
    DIR* d = ::fdopendir(copy);
    if (!d) {
      ::close(copy);
      return base::Err(base::ErrnoError("open ."));
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* de = ::readdir(d)) {
      std::string_view n = de->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    int err = errno;
    ::closedir(d);
    if (err) return base::Err(base::ErrnoError("read .", err));
    std::sort(names.begin(), names.end());
    if (!first.empty()) {
      std::vector<std::string> ordered;
      for (const std::string& f : first)
        if (std::binary_search(names.begin(), names.end(), f)) ordered.push_back(f);
      for (const std::string& n : names)
        if (std::find(first.begin(), first.end(), n) == first.end()) ordered.push_back(n);
      names = std::move(ordered);
    }
    for (const std::string& n : names) {
      struct stat st {};
      if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since the listing
        return base::Err(base::ErrnoError("lstat " + n));
      }
      TRY(writeTree(dir, n, st));
    }
    return {};
  }
};

}  // namespace

base::Result<void> TarGz(const std::string& root, base::Writer* out, const ExcludeFunc& exclude,
                         base::Writer* log) {
  return TarGzWith(root, out, {.Exclude = exclude, .Log = log});
}

base::Result<void> TarGzWith(const std::string& root, base::Writer* out, const TarOptions& opts) {
  std::string clean = base::CleanPath(root);
  Fd dir(::open(clean.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return base::Err(base::ErrnoError("open " + clean));
  TarWriter w{BlockGzipWriter(out, opts.Workers > 0 ? opts.Workers : base::UsableCPUs()),
              opts.Exclude, opts.Log, opts.First};
  TRY(w.walkTop(dir.get()));
  TRY(w.gz.Write(std::string(2 * kBlock, '\0')));
  return w.gz.Finish();
}

// ---- reading ----

struct TarGzReader::State {
  system::Reader& in;
  UntarLimits limits;
  z_stream zs{};
  bool inited = false;
  bool zEnd = false;
  std::vector<char> inBuf = std::vector<char>(64 * 1024);
  int64_t total = 0;    // uncompressed bytes so far
  int64_t members = 0;  // headers so far
  int64_t left = 0;     // data bytes of the current member not yet read
  int64_t pad = 0;      // padding after them
  bool done = false;
  // A sparse member: its data regions (offset, length) in order, the logical size, and the
  // logical offset read so far; Read gives the holes as zero bytes.
  std::vector<std::pair<int64_t, int64_t>> regions{};
  size_t region = 0;
  int64_t logicalSize = -1;  // -1: not a sparse member
  int64_t logicalPos = 0;

  // Fills exactly n bytes, or fewer at the end of the stream.
  base::Result<size_t> raw(char* dst, size_t n) {
    if (!inited) {
      if (inflateInit2(&zs, 15 + 16) != Z_OK) return base::Err("gzip: cannot start inflater");
      inited = true;
    }
    size_t got = 0;
    while (got < n && !zEnd) {
      if (zs.avail_in == 0) {
        size_t r = TRY(in.Read(std::span<char>(inBuf.data(), inBuf.size())));
        if (r == 0) return base::Err("gzip: unexpected EOF");
        zs.next_in = reinterpret_cast<Bytef*>(inBuf.data());
        zs.avail_in = static_cast<uInt>(r);
      }
      zs.next_out = reinterpret_cast<Bytef*>(dst + got);
      zs.avail_out = static_cast<uInt>(n - got);
      int rc = inflate(&zs, Z_NO_FLUSH);
      got = n - zs.avail_out;
      if (rc == Z_STREAM_END) {
        zEnd = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return base::Err("gzip: invalid {}", zs.msg ? zs.msg : "stream");
      }
    }
    total += static_cast<int64_t>(got);
    if (limits.MaxBytes > 0 && total > limits.MaxBytes)
      return base::Err("untar: archive exceeds its limit of {} bytes", limits.MaxBytes);
    return got;
  }

  base::Result<void> skip(int64_t n) {
    std::array<char, 16 * 1024> junk;
    while (n > 0) {
      size_t want = std::min<int64_t>(n, junk.size());
      size_t got = TRY(raw(junk.data(), want));
      if (got < want) return base::Err("untar: unexpected EOF");
      n -= static_cast<int64_t>(got);
    }
    return {};
  }

  // Reads the map of data regions that begins a sparse member's data (decimal numbers, one a
  // line: the count, then offset and length of each region, padded to a block), and makes the
  // member read as its logical content of realSize bytes.
  base::Result<void> readSparseMap(int64_t realSize) {
    std::vector<int64_t> nums;
    int64_t want = -1;
    std::string cur;
    while (want < 0 || static_cast<int64_t>(nums.size()) < want) {
      if (left < static_cast<int64_t>(kBlock)) return base::Err("untar: invalid sparse map");
      std::array<char, kBlock> b;
      if (TRY(raw(b.data(), kBlock)) < kBlock) return base::Err("untar: unexpected EOF");
      left -= kBlock;
      for (char c : b) {
        if (want >= 0 && static_cast<int64_t>(nums.size()) >= want) break;
        if (c == '\n') {
          if (cur.empty() || cur.size() > 18) return base::Err("untar: invalid sparse map");
          nums.push_back(std::stoll(cur));
          cur.clear();
          if (want < 0) {
            want = nums.back() * 2;
            if (want > (1 << 20)) return base::Err("untar: invalid sparse map");
            nums.clear();
          }
        } else if (c >= '0' && c <= '9') {
          cur += c;
        } else {
          return base::Err("untar: invalid sparse map");
        }
      }
    }
    return useRegions(nums, realSize);
  }

  // Makes the member read as its logical content of realSize bytes from the regions nums
  // (offset and length, in turn) of its data.
  base::Result<void> useRegions(const std::vector<int64_t>& nums, int64_t realSize) {
    regions.clear();
    int64_t end = 0, data = 0;
    for (size_t i = 0; i + 1 < nums.size(); i += 2) {
      if (nums[i] < end || nums[i + 1] < 0 || nums[i] + nums[i + 1] > realSize)
        return base::Err("untar: invalid sparse map");
      end = nums[i] + nums[i + 1];
      data += nums[i + 1];
      regions.emplace_back(nums[i], nums[i + 1]);
    }
    if (data != left) return base::Err("untar: sparse map does not match the member's size");
    region = 0;
    logicalSize = realSize;
    logicalPos = 0;
    return {};
  }

  base::Result<std::string> readAll(int64_t size) {
    if (size > (1 << 20)) return base::Err("untar: extended header too large");
    std::string s(size, '\0');
    if (TRY(raw(s.data(), s.size())) < s.size()) return base::Err("untar: unexpected EOF");
    TRY(skip((kBlock - size % kBlock) % kBlock));
    return s;
  }
};

namespace {

std::string field(const char* p, size_t n) {
  size_t len = strnlen(p, n);
  return std::string(p, len);
}

base::Result<int64_t> octal(const char* p, size_t n) {
  if (static_cast<unsigned char>(p[0]) & 0x80) {  // GNU base-256
    int64_t v = static_cast<unsigned char>(p[0]) & 0x7f;
    for (size_t i = 1; i < n; i++) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
  }
  int64_t v = 0;
  size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == '\0')) i++;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; i++) v = v * 8 + (p[i] - '0');
  for (; i < n; i++)
    if (p[i] != ' ' && p[i] != '\0') return base::Err("untar: invalid header number");
  return v;
}

// The whole seconds of a pax time ("1700000000.25" gives 1700000000); 0 when it has none.
int64_t wholeSeconds(std::string_view v) {
  int64_t out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') break;
    out = out * 10 + (c - '0');
  }
  return out;
}

// The GNU sparse format 1.0 of a pax member: the real name and size in the extended header,
// the map of data regions at the start of the member's data.
struct SparseExt {
  bool major1 = false;
  std::string name;
  int64_t realSize = -1;
};

void applyPax(std::string_view recs, TarGzReader::Header& h, bool& sizeSet, SparseExt& sparse) {
  while (!recs.empty()) {
    size_t sp = recs.find(' ');
    if (sp == std::string_view::npos) return;
    size_t len = 0;
    for (size_t i = 0; i < sp; i++) {
      if (recs[i] < '0' || recs[i] > '9') return;
      len = len * 10 + (recs[i] - '0');
    }
    if (len <= sp + 1 || len > recs.size()) return;
    std::string_view rec = recs.substr(sp + 1, len - sp - 2);  // without the line end
    recs.remove_prefix(len);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = rec.substr(0, eq), val = rec.substr(eq + 1);
    auto num = [&](int64_t& out) {
      int64_t v = 0;
      for (char c : val) {
        if (c < '0' || c > '9') return;
        v = v * 10 + (c - '0');
      }
      out = v;
    };
    if (key == "path")
      h.Name = val;
    else if (key == "linkpath")
      h.Linkname = val;
    else if (key == "uid")
      num(h.Uid);
    else if (key == "gid")
      num(h.Gid);
    else if (key == "size")
      num(h.Size), sizeSet = true;
    else if (key == "mtime")
      h.Mtime = wholeSeconds(val);
    else if (key == "GNU.sparse.major")
      sparse.major1 = val == "1";
    else if (key == "GNU.sparse.name")
      sparse.name = val;
    else if (key == "GNU.sparse.realsize")
      num(sparse.realSize);
  }
}

}  // namespace

TarGzReader::TarGzReader(system::Reader& in, const UntarLimits& limits)
    : st(std::make_unique<State>(State{.in = in, .limits = limits})) {}

TarGzReader::~TarGzReader() {
  if (st->inited) inflateEnd(&st->zs);
}

base::Result<std::optional<TarGzReader::Header>> TarGzReader::Next() {
  State& s = *st;
  if (s.done) return std::nullopt;
  TRY(s.skip(s.left + s.pad));
  s.left = s.pad = 0;
  s.logicalSize = -1;
  Header ext;
  SparseExt sparse;
  bool haveExt = false, sizeSet = false;
  for (;;) {
    std::array<char, kBlock> b;
    size_t got = TRY(s.raw(b.data(), kBlock));
    if (got == 0 && !haveExt) {
      s.done = true;  // a stream without end-of-archive blocks, as some writers leave it
      return std::nullopt;
    }
    if (got < kBlock) return base::Err("untar: unexpected EOF");
    if (std::all_of(b.begin(), b.end(), [](char c) { return c == '\0'; })) {
      s.done = true;
      return std::nullopt;
    }
    unsigned sum = 0;
    for (size_t i = 0; i < kBlock; i++)
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(b[i]);
    if (TRY(octal(b.data() + 148, 8)) != static_cast<int64_t>(sum))
      return base::Err("untar: invalid tar header");
    if (s.limits.MaxMembers > 0 && ++s.members > s.limits.MaxMembers)
      return base::Err("untar: archive exceeds its limit of {} members", s.limits.MaxMembers);
    Header h;
    h.Type = b[156] == '\0' ? '0' : b[156];
    h.Name = field(b.data(), 100);
    h.Linkname = field(b.data() + 157, 100);
    h.Mode = TRY(octal(b.data() + 100, 8));
    h.Uid = TRY(octal(b.data() + 108, 8));
    h.Gid = TRY(octal(b.data() + 116, 8));
    h.Size = TRY(octal(b.data() + 124, 12));
    h.Mtime = TRY(octal(b.data() + 136, 12));
    if (std::memcmp(b.data() + 257, "ustar", 5) == 0) {
      std::string prefix = field(b.data() + 345, 155);
      if (!prefix.empty() && std::memcmp(b.data() + 257, "ustar\0", 6) == 0)
        h.Name = prefix + "/" + h.Name;
    }
    if (h.Size < 0) return base::Err("untar: invalid member size");
    switch (h.Type) {
      case 'x':
        applyPax(TRY(s.readAll(h.Size)), ext, sizeSet, sparse);
        haveExt = true;
        continue;
      case 'g':
        TRY(s.skip(h.Size + (kBlock - h.Size % kBlock) % kBlock));
        continue;
      case 'L': {  // GNU long name
        std::string n = TRY(s.readAll(h.Size));
        ext.Name = n.substr(0, strnlen(n.data(), n.size()));
        haveExt = true;
        continue;
      }
      case 'K': {
        std::string n = TRY(s.readAll(h.Size));
        ext.Linkname = n.substr(0, strnlen(n.data(), n.size()));
        haveExt = true;
        continue;
      }
      default:
        break;
    }
    if (!ext.Name.empty()) h.Name = ext.Name;
    if (!ext.Linkname.empty()) h.Linkname = ext.Linkname;
    if (haveExt && ext.Uid) h.Uid = ext.Uid;
    if (haveExt && ext.Gid) h.Gid = ext.Gid;
    if (haveExt && ext.Mtime) h.Mtime = ext.Mtime;
    if (sizeSet) h.Size = ext.Size;
    // Only regular files, and the types tar carries data for, have data blocks.
    bool hasData = h.Type == '0' || h.Type == '7' || h.Type == 'S';
    if (!hasData && h.Type != '1' && h.Type != '2' && h.Type != '3' && h.Type != '4' &&
        h.Type != '5' && h.Type != '6')
      hasData = true;  // unknown types: skip their data
    if (!hasData) h.Size = 0;
    s.left = h.Size;
    s.pad = (kBlock - h.Size % kBlock) % kBlock;
    if (sparse.major1 && (h.Type == '0' || h.Type == '7') && sparse.realSize >= 0) {
      if (!sparse.name.empty()) h.Name = sparse.name;
      TRY(s.readSparseMap(sparse.realSize));
      h.Size = sparse.realSize;
    }
    if (h.Type == 'S') {
      // GNU tar's own sparse member ("tar --sparse"): four regions in the header, more in the
      // extension blocks that follow it before the data; an unused entry is all zero bytes.
      std::vector<int64_t> nums;
      auto entries = [&](const char* p, int n) -> base::Result<void> {
        for (int i = 0; i < n && p[24 * i] != '\0'; ++i) {
          nums.push_back(TRY(octal(p + 24 * i, 12)));
          nums.push_back(TRY(octal(p + 24 * i + 12, 12)));
        }
        return {};
      };
      TRY(entries(b.data() + 386, 4));
      int64_t realSize = TRY(octal(b.data() + 483, 12));
      for (bool more = b[482] != '\0'; more;) {
        std::array<char, kBlock> ext;
        if (TRY(s.raw(ext.data(), kBlock)) < kBlock) return base::Err("untar: unexpected EOF");
        if (nums.size() > (1 << 20)) return base::Err("untar: invalid sparse map");
        TRY(entries(ext.data(), 21));
        more = ext[504] != '\0';
      }
      TRY(s.useRegions(nums, realSize));
      h.Size = realSize;
      h.Type = '0';
    }
    return h;
  }
}

base::Result<size_t> TarGzReader::Read(std::span<char> buf) {
  State& s = *st;
  if (s.logicalSize >= 0) {
    if (s.logicalPos >= s.logicalSize || buf.empty()) return 0;
    while (s.region < s.regions.size() &&
           s.logicalPos >= s.regions[s.region].first + s.regions[s.region].second)
      s.region++;
    int64_t next = s.region < s.regions.size() ? s.regions[s.region].first : s.logicalSize;
    if (s.logicalPos < next) {  // a hole
      size_t n = std::min<int64_t>(next - s.logicalPos, buf.size());
      std::memset(buf.data(), 0, n);
      s.logicalPos += static_cast<int64_t>(n);
      return n;
    }
    int64_t regionLeft = next + s.regions[s.region].second - s.logicalPos;
    size_t want = std::min<int64_t>(regionLeft, buf.size());
    size_t got = TRY(s.raw(buf.data(), want));
    if (got == 0) return base::Err("untar: unexpected EOF");
    s.left -= static_cast<int64_t>(got);
    s.logicalPos += static_cast<int64_t>(got);
    return got;
  }
  if (s.left == 0) return 0;
  size_t want = std::min<int64_t>(s.left, buf.size());
  size_t got = TRY(s.raw(buf.data(), want));
  if (got == 0) return base::Err("untar: unexpected EOF");
  s.left -= static_cast<int64_t>(got);
  return got;
}

// ---- extracting ----

namespace {

// The member name as a path below the destination: "\\" read as "/", "." and empty names
// dropped, and ".." taking away the name before it but never climbing above the destination.
// Empty for the destination itself. One pass over the text: a deep member's name is as long
// as its depth, and an archive holds one such name per level.
std::string safeJoin(std::string_view member) {
  bool plain = !member.empty() && member.front() != '/' && member.front() != '.' &&
               member.find('\\') == std::string_view::npos &&
               member.find("//") == std::string_view::npos &&
               member.find("/.") == std::string_view::npos;
  if (plain)
    return std::string(member.ends_with('/') ? member.substr(0, member.size() - 1) : member);
  std::string out;
  out.reserve(member.size());
  for (size_t start = 0; start <= member.size();) {
    size_t end = std::min(member.find_first_of("/\\", start), member.size());
    std::string_view part = member.substr(start, end - start);
    if (part == "..") {
      size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
    } else if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out;
}

using Owner = std::optional<std::pair<uid_t, gid_t>>;

// The folders from dest down to the one holding the member being written, kept open from one
// member to the next. The writer puts a folder's members together, so the next member's walk
// only climbs out of and opens the levels where its name differs from the last one's: n nested
// folders cost n steps, not n²/2. The cursor holds two descriptors at any depth, follows no
// symbolic link on the way down, and on the way up checks that each folder is still the one it
// came down through; when one was moved meanwhile the walk starts again from dest.
class MemberDirs {
 public:
  explicit MemberDirs(int dest) : dest(dest) { at.emplace(dest); }

  // The open folder holding the last component of rel (a cleaned relative path, as safeJoin
  // gives), and that component; missing folders are made (0755, given to owner when there is
  // one). The handle stays valid until the next call. Names are compared as whole texts, not
  // split, since a deep member's name is as long as its depth.
  base::Result<std::pair<int, std::string>> parentOf(std::string_view rel, const Owner& owner) {
    if (rel.empty()) return base::Err("untar: empty member name");
    size_t slash = rel.rfind('/');
    std::string_view dir = slash == std::string_view::npos ? "" : rel.substr(0, slash);
    std::string_view last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    size_t m = std::mismatch(held.begin(), held.end(), dir.begin(), dir.end()).first - held.begin();
    bool boundary = (m == held.size() || held[m] == '/') && (m == dir.size() || dir[m] == '/');
    size_t keep = boundary ? m : 0;
    if (!boundary && m > 0) {
      size_t prev = held.rfind('/', m - 1);
      keep = prev == std::string::npos ? 0 : prev;
    }
    while (!ends.empty() && ends.back() > keep) {
      if (!at->Up()) {  // moved meanwhile: from dest again
        at.emplace(dest);
        ends.clear();
        break;
      }
      ends.pop_back();
    }
    if (!at->ok()) return base::Err(base::ErrnoError("dup"));
    held.resize(ends.empty() ? 0 : ends.back());
    for (size_t from = held.size(); from < dir.size();) {
      if (dir[from] == '/') from++;
      size_t to = std::min(dir.find('/', from), dir.size());
      std::string part(dir.substr(from, to - from));
      auto walked = [&] { return std::string(dir.substr(0, to)); };
      bool made = ::mkdirat(at->fd(), part.c_str(), 0755) == 0;
      if (int err = errno; !made && err != EEXIST)
        return base::Err(base::ErrnoError("mkdir " + walked(), err));
      if (int err = at->Down(part); err != 0)
        return base::Err(base::ErrnoError("open " + walked(), err));
      held.append(dir.substr(held.size(), to - held.size()));
      ends.push_back(to);
      // A folder the archive only implies is the owner's like its members: root's would be one
      // the owner could not remove.
      if (made && owner) (void)::fchown(at->fd(), owner->first, owner->second);
      from = to;
    }
    return std::pair{at->fd(), std::string(last)};
  }

 private:
  int dest;
  std::optional<sysinfo::DirCursor> at;
  std::string held;          // the path below dest the cursor stands in
  std::vector<size_t> ends;  // where each of its levels ends in held
};

// The directories extracted, in archive order, kept until all their contents are in. Each name
// is kept as the part in which it differs from the next one's (the last one whole), so 30,000
// nested folders keep about the length of the deepest name, not 30,000 names of up to 60,000
// bytes; they are given back the last first.
class DirFixes {
 public:
  struct Fix {
    mode_t mode;
    int64_t mtime;
  };

  void add(std::string rel, Fix fix) {
    if (!entries.empty()) {
      size_t shared =
          std::mismatch(last.begin(), last.end(), rel.begin(), rel.end()).first - last.begin();
      entries.back().shared = shared;
      entries.back().tail = last.substr(shared);
    }
    entries.push_back({fix, 0, {}});
    last = std::move(rel);
  }

  // fn for each directory with its name, the last added first; stops at fn's first failure.
  base::Result<void> eachFromLast(
      const std::function<base::Result<void>(const std::string&, const Fix&)>& fn) const {
    std::string rel = last;
    for (size_t i = entries.size(); i-- > 0;) {
      if (i + 1 < entries.size()) {
        rel.resize(entries[i].shared);
        rel += entries[i].tail;
      }
      TRY(fn(rel, entries[i].fix));
    }
    return {};
  }

 private:
  struct Entry {
    Fix fix;
    size_t shared;     // the length of the name it shares with the next one's
    std::string tail;  // the rest of its name
  };
  std::vector<Entry> entries;
  std::string last;
};

// Whether the n bytes at p are all zero.
bool allZero(const char* p, size_t n) {
  return n == 0 || (p[0] == '\0' && std::memcmp(p, p + 1, n - 1) == 0);
}

// The size of the blocks a zero run must cover to become a hole on extraction.
constexpr size_t kHoleBlock = 4096;

struct Extractor {
  TarGzReader& tr;
  const RemapFunc& remap;
  const UntarLimits& limits;
  MemberDirs walk;
  std::vector<char> buf = std::vector<char>(kCopyBuffer);
  // The directories extracted: their modes and times are set after all their contents, since
  // writing into a folder changes its time and a folder without write permission would refuse
  // its contents to an owner's writes.
  DirFixes dirs{};

  Owner ownerOf(const TarGzReader::Header& h) const {
    if (!remap) return std::nullopt;
    return remap(h.Uid, h.Gid);
  }

  void applyOwner(int dir, const std::string& name, const TarGzReader::Header& h) {
    if (auto o = ownerOf(h))
      (void)::fchownat(dir, name.c_str(), o->first, o->second, AT_SYMLINK_NOFOLLOW);
  }

  static struct timespec mtimeOf(int64_t mtime) {
    return {.tv_sec = static_cast<time_t>(mtime), .tv_nsec = 0};
  }

  // Writes n bytes at the file's offset, skipping whole zero blocks as holes; true in hole when
  // the last bytes were skipped, so the end needs a truncate to give the file its size.
  base::Result<void> writeSparse(int fd, const char* p, size_t n, int64_t& off, bool& hole,
                                 const std::string& rel) {
    while (n > 0) {
      size_t run = std::min(n, kHoleBlock - static_cast<size_t>(off % kHoleBlock));
      if (run == kHoleBlock && allZero(p, run)) {
        if (::lseek(fd, static_cast<off_t>(run), SEEK_CUR) < 0)
          return base::Err(base::ErrnoError("seek " + rel));
        hole = true;
      } else {
        for (size_t done = 0; done < run;) {
          ssize_t w = ::write(fd, p + done, run - done);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) return base::Err(base::ErrnoError("write " + rel));
          done += static_cast<size_t>(w);
        }
        hole = false;
      }
      p += run;
      n -= run;
      off += static_cast<int64_t>(run);
    }
    return {};
  }

  // Writes the file under a fresh name in the parent and renames it over the target, so a link,
  // pipe or device planted at the name is replaced rather than written through or blocked on.
  // The file gets the member's permission bits (never set-ID: those would be the archive's to
  // choose) and its modification time; zero blocks stay holes.
  base::Result<void> writeFile(int dir, const std::string& name, const std::string& rel,
                               const TarGzReader::Header& h) {
    struct stat old {};
    bool exists = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISLNK(old.st_mode)) return base::Err(base::ErrnoError("open " + rel, ELOOP));
    if (exists && S_ISDIR(old.st_mode)) return base::Err(base::ErrnoError("open " + rel, EISDIR));
    std::string tmp;
    Fd fd;
    for (int attempt = 0; attempt < 16 && !fd.ok(); attempt++) {
      tmp = ".untar-" + base::HexEncode(base::RandomBytes(8));
      fd = Fd(
          ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd.ok() && errno != EEXIST) return base::Err(base::ErrnoError("open " + rel));
    }
    if (!fd.ok()) return base::Err(base::ErrnoError("open " + rel));
    auto fail = [&](base::Error e) -> base::Result<void> {
      ::unlinkat(dir, tmp.c_str(), 0);
      return base::Err(std::move(e));
    };
    int64_t off = 0;
    bool hole = false;
    std::optional<SHA256Writer> digest;
    if (limits.Digests) digest.emplace();
    for (;;) {
      auto n = tr.Read(std::span<char>(buf.data(), buf.size()));
      if (!n) return fail(n.error());
      if (*n == 0) break;
      if (digest) base::Ignore(digest->Write(std::string_view(buf.data(), *n)));
      if (auto w = writeSparse(fd.get(), buf.data(), *n, off, hole, rel); !w)
        return fail(w.error());
    }
    if (hole && ::ftruncate(fd.get(), static_cast<off_t>(off)) != 0)
      return fail(base::ErrnoError("truncate " + rel));
    if (auto o = ownerOf(h)) (void)::fchown(fd.get(), o->first, o->second);
    // fchmod after fchown, and not the mode of creation: the umask would strip group and other
    // write from it.
    if (::fchmod(fd.get(), static_cast<mode_t>(h.Mode & 0777)) != 0)
      return fail(base::ErrnoError("chmod " + rel));
    struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, mtimeOf(h.Mtime)};
    if (::futimens(fd.get(), times) != 0) return fail(base::ErrnoError("set time " + rel));
    if (::close(fd.get()) != 0) {
      (void)fd.release();
      return fail(base::ErrnoError("close " + rel));
    }
    (void)fd.release();
    if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0)
      return fail(base::ErrnoError("rename " + rel));
    if (digest) (*limits.Digests)[rel] = digest->Hex();
    return {};
  }

  base::Result<void> writeEntry(int dir, const std::string& name, const std::string& rel,
                                const TarGzReader::Header& h) {
    switch (h.Type) {
      case '0':
      case '7':
        return writeFile(dir, name, rel, h);
      case '2': {
        if (limits.RefuseLinks)
          return base::Err("untar {}: link members are not accepted", base::Quote(h.Name));
        (void)::unlinkat(dir, name.c_str(), 0);
        if (::symlinkat(h.Linkname.c_str(), dir, name.c_str()) != 0)
          return base::Err(base::ErrnoError("symlink " + rel));
        applyOwner(dir, name, h);
        struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, mtimeOf(h.Mtime)};
        (void)::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
        return {};
      }
      case '5':
        if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST)
          return base::Err(base::ErrnoError("mkdir " + rel));
        applyOwner(dir, name, h);
        dirs.add(rel, {static_cast<mode_t>(h.Mode & 0777), h.Mtime});
        return {};
      case '1':
        if (limits.RefuseLinks)
          return base::Err("untar {}: link members are not accepted", base::Quote(h.Name));
        return {};
      default:
        return {};  // devices, pipes and unknown types are never created
    }
  }

  base::Result<void> extractOne(const TarGzReader::Header& h, const FilterFunc& filter) {
    std::string_view judged = h.Name;
    if (!judged.empty() && judged.back() == '/') judged.remove_suffix(1);
    if (filter && !filter(judged)) return {};
    std::string rel = safeJoin(h.Name);
    if (rel.empty()) return {};
    auto [parent, name] = TRY(walk.parentOf(rel, ownerOf(h)));
    return writeEntry(parent, name, rel, h);
  }

  // The modes and times of the extracted directories, the deepest first, each reached again
  // below dest without following a link (an entry extracted later may have replaced it).
  base::Result<void> fixDirs() {
    return dirs.eachFromLast(
        [&](const std::string& rel, const DirFixes::Fix& fix) -> base::Result<void> {
          auto [parent, name] = TRY(walk.parentOf(rel, std::nullopt));
          Fd d(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          if (!d.ok()) return {};  // replaced by a later member
          if (::fchmod(d.get(), fix.mode) != 0) return base::Err(base::ErrnoError("chmod " + rel));
          struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, mtimeOf(fix.mtime)};
          if (::futimens(d.get(), times) != 0)
            return base::Err(base::ErrnoError("set time " + rel));
          return {};
        });
  }
};

}  // namespace

std::string PlacedName(std::string_view member) { return safeJoin(member); }

base::Result<void> UntarGzSelect(system::Reader& in, const std::string& dest,
                                 const RemapFunc& remap, const FilterFunc& filter,
                                 const UntarLimits& limits) {
  std::string clean = base::CleanPath(dest);
  TRY(base::MkdirAll(clean, 0755));
  Fd dir(::open(clean.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return base::Err(base::ErrnoError("open " + clean));
  return UntarGzSelectAt(in, dir.get(), remap, filter, limits);
}

base::Result<void> UntarGzSelectAt(system::Reader& in, int dest, const RemapFunc& remap,
                                   const FilterFunc& filter, const UntarLimits& limits) {
  TarGzReader tr(in, limits);
  Extractor x{.tr = tr, .remap = remap, .limits = limits, .walk = MemberDirs(dest)};
  for (;;) {
    auto h = TRY(tr.Next());
    if (!h) return x.fixDirs();
    TRY(x.extractOne(*h, filter));
  }
}

}  // namespace panel::backup
