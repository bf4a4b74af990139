/*
 * Creates a mailbox's Maildir through directory handles, from the home down to the mailbox and its
 * subfolders, stopping at the first failure without undoing earlier steps, and draws a random
 * password.
 */
#include "internal/setup/mailbox.h"

#include <fmt/format.h>

#include <string>

#include "internal/base/crypto.h"
#include "internal/system/dirfd.h"

namespace panel::setup {

base::Result<void> makeSetupMaildir(const std::string& home, std::string_view domain,
                                    std::string_view local, int64_t uid, int64_t gid) {
  // An empty part or a slash would change the depth of mail/domain/local, so both are refused
  // before the home is opened.
  for (std::string_view part : {domain, local})
    if (part.empty() || part.find('/') != std::string_view::npos)
      return base::Err("invalid directory name {}", part);
  system::Fd homeDir = TRY(system::OpenDir(home));
  std::string box = fmt::format("mail/{}/{}", domain, local);
  system::Fd dir = TRY(system::OpenBelow(homeDir.get(), box, true, 0700, box, uid, gid));
  for (const char* sub : {"new", "cur", "tmp"})
    TRY(system::OpenBelow(dir.get(), sub, true, 0700, box + "/" + sub, uid, gid));
  return {};
}

base::Result<std::string> genSetupPassword(const RandomSource& random) {
  // An empty std::function tests false, so the header's default argument picks
  // base::TryRandomBytes.
  auto pw = base::genSecretFrom(18, random ? random : base::TryRandomBytes);
  if (!pw) return base::Err("no random bytes for the mailbox password: {}", pw.error().message());
  return pw;
}

}  // namespace panel::setup
