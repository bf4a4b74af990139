#pragma once
// The home listing and the single-file reads of a per-file migration. Both ends list a home
// the same way: depth-first, names in byte order, links reported and never followed, the home
// archives' exclusion rule applied, and every regular file with its MD5 unless the listing is
// a quick one (a continue's, judged by size and time, which then asks for the digests of what
// changed alone). A file is opened from the home's directory handle without passing through any
// link, so a live account cannot steer a read outside its home by swapping a folder for a link.
//
//   files::AsOwner as(acct.UID, acct.GID);  // an owner's request reads with the owner's rights
//   auto list = migration::listHome(acct.Home, /*withMD5=*/true);

#include <openssl/types.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/migration/records.h"

namespace panel::migration {

// The listing of home: regular files and links, the exclusion rule applied to each path (an
// excluded directory is not entered). An unreadable home lists as empty; an unreadable entry is
// left out. withMD5 hashes every regular file ("" for one that cannot be read).
base::Result<std::vector<syncFile>> listHome(const std::string& home, bool withMD5);

// The listed files at paths with their digests, each opened as openSyncable opens it; a path
// that is not a syncable file is left out. A destination asks for at most kSumsPerAsk paths
// and kSumsAskBytes of them at once, which the source refuses above the first.
inline constexpr size_t kSumsPerAsk = 1000;
inline constexpr size_t kSumsAskBytes = size_t{256} << 10;
std::vector<syncFile> homeFileSums(const std::string& home, const std::vector<std::string>& paths);

// The listing endpoint's reply for home as req asks it (see migReqListing), with the source's
// clock at the start of its walk; fails with the listing.
base::Result<std::string> listingReply(const std::string& home, const migReqListing& req);

// MD5 over pieces, the digest both ends of the home sync compare.
class md5Sum {
 public:
  md5Sum();
  ~md5Sum();
  md5Sum(const md5Sum&) = delete;
  md5Sum& operator=(const md5Sum&) = delete;

  void add(std::string_view piece);
  // 32 lowercase hexadecimal digits of what was added since the last hex, which starts the next
  // sum; "" when this system offers no MD5.
  std::string hex();

 private:
  EVP_MD_CTX* ctx;
  bool ready = false;
};

// 32 lowercase hexadecimal digits of the MD5 of the open file's content from its start; "" when
// it cannot be read.
std::string fileMD5(int fd);

// home joined with rel after rel is cleaned as if it began with "/", so ".." never climbs above
// the home; refused (false) for an empty rel. Lexical only: links are not looked at.
std::pair<std::string, bool> safeHomePath(std::string_view home, std::string_view rel);

// Why openSyncable refused a path.
enum class SyncOpenFailure { kNotSyncable, kCannotOpen };

// A regular file below home opened for reading without following any link on the way (the
// home itself included), after the exclusion rule is applied to the cleaned path. A link, a
// missing part, any other kind of entry or an excluded path is kNotSyncable; a file the caller
// may not read is kCannotOpen. The caller closes the descriptor.
struct SyncOpen {
  int fd = -1;
  SyncOpenFailure failure = SyncOpenFailure::kNotSyncable;
  bool ok() const { return fd >= 0; }
};
SyncOpen openSyncable(const std::string& home, std::string_view rel);

// Copies the open file from its start into w, in pieces; stops at the first failed write.
base::Result<void> sendFile(int fd, base::Writer& w);

// Drops the entries of the named sites' folders ("www/<domain>" and below).
void dropSiteFolders(std::vector<syncFile>& files, const std::vector<std::string>& domains);

}  // namespace panel::migration
