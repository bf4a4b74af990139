#pragma once
// What a login's password is at present, as a short keyed digest ("stamp") of the password field
// of its shadow entry. Any change of the password, wherever it is made (the profile page,
// chpasswd, passwd, usermod -L), changes the stamp; Generations ends the login's sessions when it
// sees that. The digest is keyed, so that a stamp kept on disk says nothing about the hash.
//
// The file is read again only when it changes (its device, inode, size or times), so that asking
// costs one stat: the guard asks on every request.
//
//   auth::ShadowStamps stamps(secret);
//   if (auto s = stamps.Stamp("alice"); s && *s != known) endSessions("alice");

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/file.h"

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
  mutable std::mutex mu;                        // guards seen and stamps
  mutable std::optional<base::FileStamp> seen;  // the version stamps were read from
  mutable std::map<std::string, std::string, std::less<>> stamps;  // by login
};

}  // namespace panel::auth
