#include "internal/backup/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/backup/fdstream.h"
#include "internal/backup/tar.h"
#include "internal/base/file.h"
#include "internal/base/json_parse.h"
#include "internal/codec/codec.h"

namespace panel::backup {

namespace {
constexpr size_t kManifestLimit = 1 << 20;
constexpr int64_t kBlock = 512;  // a tar stream's unit: a header, or a member's data padded

int64_t padded(int64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }
}  // namespace

base::Result<void> Manifest::Write(const std::string& dir) const {
  // The codec's JSON leaves out the empty fields; re-indenting it keeps the key order.
  std::string compact = codec::EncodeJSON(*this);
  std::string text = base::ParseOrderedJSONText(compact).dump(2);
  return base::WriteFileAtomic(dir + "/" + kManifestName, text, 0600);
}

DeclaredBounds declaredBounds(const Manifest& m) {
  if (m.Sizes.empty() || m.Entries <= 0) return {};
  // Each member may take a header block and an extended header of up to two blocks (long
  // names); the manifest takes about what it encodes to (keys this panel does not read add to
  // it, hence the margin); two zero blocks end the stream.
  constexpr int64_t kHeaders = 3 * kBlock;
  int64_t manifest = static_cast<int64_t>(codec::EncodeJSON(m).size());
  manifest = std::min<int64_t>(2 * manifest + 64 * 1024, kManifestLimit);
  int64_t bytes = m.Entries * kHeaders + manifest + 2 * kBlock;
  for (const auto& [name, size] : m.Sizes) {
    if (size < 0) return {.MaxBytes = 1, .MaxMembers = 1};  // refuses the archive
    bytes += padded(size);
  }
  return {.MaxBytes = bytes, .MaxMembers = 2 * m.Entries};
}

base::Result<void> CheckArchiveEnd(int fd, const Manifest& m) {
  if (m.Sizes.empty() || m.Entries <= 0) return {};
  auto cut = [] {
    return base::Err(
        "the archive does not end where its manifest says (a download or copy cut short?) — "
        "nothing can be restored from it");
  };
  // The manifest's own size, from its header: the first one in the panel's archives, a few
  // folders on in one packed again by hand.
  if (::lseek(fd, 0, SEEK_SET) < 0) return base::Err(base::ErrnoError("seek archive"));
  FdReader head(fd);
  TarGzReader tr(head);
  int64_t manifestSize = -1;
  for (int64_t seen = 0; manifestSize < 0 && seen <= m.Entries; ++seen) {
    auto h = tr.Next();
    if (!h || !*h) return cut();
    if (base::CleanPath((*h)->Name) == kManifestName) manifestSize = (*h)->Size;
  }
  if (manifestSize < 0) return cut();
  // Each member takes a header block, and may take an extended header of two more (a long
  // name); two zero blocks end the stream.
  int64_t least = 2 * kBlock + m.Entries * kBlock + padded(manifestSize);
  for (const auto& [name, size] : m.Sizes) least += padded(std::max<int64_t>(size, 0));
  int64_t slack = m.Entries * 2 * kBlock;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Err(base::ErrnoError("stat archive"));
  unsigned char trailer[4];
  if (st.st_size < 18 || ::pread(fd, trailer, 4, st.st_size - 4) != 4) return cut();
  uint32_t isize = uint32_t(trailer[0]) | uint32_t(trailer[1]) << 8 | uint32_t(trailer[2]) << 16 |
                   uint32_t(trailer[3]) << 24;
  // The trailer holds the size modulo 2^32: compared as the distance from the least size.
  uint64_t above = (uint64_t(isize) - uint64_t(least)) & 0xffffffffULL;
  if (above > uint64_t(slack)) return cut();
  return {};
}

base::Result<Manifest> ReadManifest(const std::string& dir) {
  std::string text = TRY(base::ReadFile(dir + "/" + kManifestName));
  Manifest m;
  TRY(codec::DecodeJSON(text, m));
  return m;
}

base::Result<Manifest> InspectManifest(system::Reader& in) {
  TarGzReader tr(in);
  for (;;) {
    auto h = TRY(tr.Next());
    if (!h) {
      return base::Err(base::Error(fmt::format("open {}: no such file or directory", kManifestName),
                                   std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    if (base::CleanPath(h->Name) != kManifestName || h->Type != '0') continue;
    std::string text;
    std::vector<char> buf(64 * 1024);
    while (text.size() < kManifestLimit) {
      size_t want = std::min(buf.size(), kManifestLimit - text.size());
      size_t n = TRY(tr.Read(std::span<char>(buf.data(), want)));
      if (n == 0) break;
      text.append(buf.data(), n);
    }
    Manifest m;
    TRY_WRAP(codec::DecodeJSON(text, m), "decode {}", kManifestName);
    return m;
  }
}

base::Result<Manifest> InspectManifestFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Err(base::ErrnoError("open " + path));
  FdReader r(fd);
  auto m = InspectManifest(r);
  ::close(fd);
  return m;
}

}  // namespace panel::backup
