#pragma once
// What a login's password is at present, as a short keyed digest ("stamp") of the password field
// of its shadow entry. Any change of the password, wherever it is made (the profile page,
// chpasswd, passwd, usermod -L), changes the stamp; Generations ends the login's sessions when it
// sees that. The digest is keyed, so that a stamp kept on disk says nothing about the hash.
//
// The guard asks on every request. The file is looked at only when the watch says it may have
// changed (base::PathWatch: one empty read of the kernel's queue while it has not), and read
// again only when its device, inode, size or times moved.
//
//   auth::ShadowStamps stamps(secret);
//   if (auto s = stamps.Stamp("alice"); s && *s != known) endSessions("alice");

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/file.h"
#include "internal/base/watch.h"

namespace panel::auth {

// The stamp of a login that has no shadow entry (its password is kept elsewhere, or it is gone).
inline constexpr std::string_view kNoShadowEntry = "-";

class ShadowStamps {
 public:
  // key keys the digests; path is the shadow file.
  explicit ShadowStamps(std::string key, std::string path = "/etc/shadow");
  ShadowStamps(const ShadowStamps&) = delete;
  ShadowStamps& operator=(const ShadowStamps&) = delete;

  // The login's stamp: kNoShadowEntry when the file has no entry for it, nullopt when the file
  // cannot be read (then nothing is known of any password). Safe for concurrent use.
  std::optional<std::string> Stamp(std::string_view user) const;

 private:
  const std::string key;
  const std::string path;
  const base::PathWatch::Id followed;
  mutable std::mutex mu;                        // guards what follows
  mutable std::optional<uint64_t> looked;       // the watch's version when seen was looked at
  mutable std::optional<base::FileStamp> seen;  // the file's stamp then
  mutable bool stampsRead = false;              // whether stamps are of that version
  mutable std::map<std::string, std::string, std::less<>> stamps;  // by login
};

}  // namespace panel::auth
