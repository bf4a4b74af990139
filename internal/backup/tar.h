#pragma once
// The container of every backup archive: one gzip-compressed POSIX tar stream. TarGz writes a
// directory tree as such a stream; UntarGzSelect extracts one into a directory.
//
// Both run as root over trees and archives an account controls, so neither trusts a path: the
// writer walks by directory handles and reads an entry only through a handle that is the entry
// it walked, and the extractor resolves every member below a handle of the destination, never
// following a symbolic link and never writing through an existing name.
//
//   base::StringWriter log;
//   TRY(backup::TarGz(home, &sink, exclude, &log));
//   TRY(backup::UntarGzSelect(source, dest, remap, nullptr, {.MaxBytes = 1 << 30}));

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/system/process.h"

namespace panel::backup {

// Returns true to leave an entry (a directory: its whole subtree) out of the archive; gets the
// entry's path relative to the root and its status as walked.
using ExcludeFunc = std::function<bool(std::string_view rel, const struct stat& st)>;

// Writes the tree under root as a gzip-compressed tar stream into out: directories before their
// contents, each directory's entries in byte order of their names, names relative to root.
// A file with holes is written as a GNU sparse member (format 1.0), which GNU tar extracts
// with its holes.
// A regular file that changes size while it is copied is stored at the size of its header (cut
// or padded with zero bytes), an entry replaced between the walk and its opening is left out,
// and a socket is left out; each is reported on log (when given) with a "!! " or "-- " line.
// A large file that is gzip data already is stored in the stream without compressing it again,
// which costs the archive nothing in size and saves the time of a second deflate.
// Any other walk, open or read error aborts with that error; out then holds an incomplete stream.
base::Result<void> TarGz(const std::string& root, base::Writer* out,
                         const ExcludeFunc& exclude = nullptr, base::Writer* log = nullptr);

// TarGz with its choices spelled out, for the writers that need more than the defaults.
struct TarOptions {
  ExcludeFunc Exclude{};
  base::Writer* Log = nullptr;
  // Entries of the root written first, in this order (those that exist), before the rest of
  // the tree in byte order: an account archive's manifest leads, so that a reader of the
  // manifest stops after its first member.
  std::vector<std::string> First{};
  // The threads that compress (see BlockGzipWriter); 0: every processor the process may use.
  int Workers = 0;
};
base::Result<void> TarGzWith(const std::string& root, base::Writer* out, const TarOptions& opts);

// Given a member's numeric owner and group, the owner and group to give the extracted entry.
using RemapFunc = std::function<std::pair<uid_t, gid_t>(int64_t uid, int64_t gid)>;
// Given a member's name without one trailing "/", true to extract the member.
using FilterFunc = std::function<bool(std::string_view name)>;

// Bounds on what one extraction accepts, for archives from outside (uploads, downloads,
// the outer container of an account archive). Zero means no bound.
struct UntarLimits {
  // Bytes of the uncompressed tar stream.
  int64_t MaxBytes = 0;
  // Members, extended headers included.
  int64_t MaxMembers = 0;
  // Fail on a symbolic-link or hard-link member instead of extracting or skipping it.
  bool RefuseLinks = false;
  // When set, receives the lower-case hexadecimal SHA-256 of each regular file extracted, by
  // its placed name (PlacedName), taken as it is written: no second read of the files.
  std::map<std::string, std::string>* Digests = nullptr;
};

// The path below the destination at which a member of that name is extracted: "\" read as "/",
// cleaned as a rooted path, without the leading "/"; empty for the destination itself.
std::string PlacedName(std::string_view member);

// Extracts the gzip-compressed tar stream in into dest (created with its parents, mode 0755).
// Member names are cleaned as rooted paths ("\" read as "/"), so no member lands outside dest;
// no component below dest is followed when it is a symbolic link; regular files are written
// under a fresh name and renamed over their target, so an existing link, pipe or device at the
// name is replaced and never written through. Hard links, devices and pipes are skipped.
// Every entry gets the member's permission bits (& 0777, whatever the umask: set-ID and sticky
// bits are never restored) and its modification time, directories after all their contents;
// folders a member implies without listing them are given the owner remap gives the member.
// Whole zero blocks of a file (and the holes of a GNU sparse member) become holes. The first
// failing member stops the extraction with its error; members written before it stay.
base::Result<void> UntarGzSelect(system::Reader& in, const std::string& dest,
                                 const RemapFunc& remap = nullptr,
                                 const FilterFunc& filter = nullptr,
                                 const UntarLimits& limits = {});

// UntarGzSelect into the open directory dest, for a caller that opened it without following a
// link (a directory an account owns).
base::Result<void> UntarGzSelectAt(system::Reader& in, int dest, const RemapFunc& remap = nullptr,
                                   const FilterFunc& filter = nullptr,
                                   const UntarLimits& limits = {});

// A reader of the members of a gzip-compressed tar stream, for the callers that look at an
// archive without extracting it.
class TarGzReader {
 public:
  struct Header {
    std::string Name;
    std::string Linkname;
    char Type = '0';
    int64_t Mode = 0;
    int64_t Uid = 0;
    int64_t Gid = 0;
    int64_t Size = 0;
    int64_t Mtime = 0;
  };

  explicit TarGzReader(system::Reader& in, const UntarLimits& limits = {});
  ~TarGzReader();
  TarGzReader(const TarGzReader&) = delete;
  TarGzReader& operator=(const TarGzReader&) = delete;

  // The next member's header (extended headers applied), or no value at the end of the archive.
  base::Result<std::optional<Header>> Next();
  // Reads up to buf.size() bytes of the current member's data; 0 at its end.
  base::Result<size_t> Read(std::span<char> buf);

  struct State;  // implementation detail

 private:
  std::unique_ptr<State> st;
};

}  // namespace panel::backup
