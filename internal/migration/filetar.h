#pragma once
// The batch form of the home sync: many small home files carried in one answer as one
// uncompressed POSIX tar stream. Each member is a regular file, its name and size given by a PAX
// header before it (so names of any length and sizes past 8 GiB need nothing else), followed
// by the end marker. The source writes it from the home the way the single-file read opens a
// file; the destination reads it as it arrives and hands each member's bytes to a writer of its
// choosing, which puts it in place through the same no-follow writer as a single file.
//
//   TRY(migration::sendFilesTar(acct.Home, req.Paths, w));        // the source's answer
//   migration::TarReader in({.member = ..., .done = ...});       // the destination's writer
//   TRY(client.filesTar("alice", paths, in));
//   TRY(in.finish());

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace panel::migration {

// The most paths one batch request may name.
inline constexpr size_t kBatchMaxPaths = 1000;

// The headers of one member: the PAX header with path and size, then the file's own header.
// Its size bytes follow, then tarPad(size) zero bytes; tarEnd() closes the stream.
std::string tarMemberHead(std::string_view path, int64_t size, uint32_t mode, int64_t mtime);
std::string tarPad(int64_t size);
std::string tarEnd();

// Writes the members of paths below home into w, in the order given: each opened as
// openSyncable opens it (a path that is not a syncable regular file, or cannot be opened, is
// left out), its size as it is when opened (a file that grows is cut there, one that shrinks
// is padded with zero bytes: the destination's checksum tells either), then the end marker.
// Stops at the first failed write.
base::Result<void> sendFilesTar(const std::string& home, const std::vector<std::string>& paths,
                                base::Writer& w);

// Reads a tar stream as sendFilesTar writes it, fed as it arrives. A member is announced to
// member with its path and size; its bytes go to the writer member gives (none: they are read
// and dropped), and done says whether that writer took all of them. Anything but a regular
// file member with a PAX name, a PAX header over 64 KiB, a stream that ends inside a member or
// without the end marker, and a failed member or done call (which end the reading) fail the
// stream.
class TarReader : public base::Writer {
 public:
  struct Callbacks {
    std::function<base::Result<base::Writer*>(const std::string& path, int64_t size)> member;
    std::function<base::Result<void>(const std::string& path, bool whole)> done;
  };
  explicit TarReader(Callbacks cb);
  ~TarReader() override;
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  base::Result<void> Write(std::string_view data) override;
  // After the last Write: fails unless the end marker was read.
  base::Result<void> finish() const;

 private:
  struct state;
  std::unique_ptr<state> s;
};

}  // namespace panel::migration
