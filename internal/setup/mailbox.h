#pragma once
// The administrator's mailbox of first-run setup: its Maildir under the mail identity's home
// and its generated password. The Maildir is made and owned step by step from the home's
// directory handle, never following a link and never touching anything it did not make: the
// mail tree belongs to the mail identity, which could have planted a link anywhere in it.
//
//   TRY(makeSetupMaildir(id.home, "example.test", "admin", id.uid, id.gid));
//   std::string pw = TRY(genSetupPassword());

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace panel::setup {

// Creates home/mail/<domain>/<local> with new, cur and tmp (missing parents included, mode
// 0700); every directory it creates, and only those, goes to uid:gid. A link on the way is
// refused.
base::Result<void> makeSetupMaildir(const std::string& home, std::string_view domain,
                                    std::string_view local, int64_t uid, int64_t gid);

// A source of n random bytes that can fail.
using RandomSource = std::function<base::Result<std::string>(size_t n)>;

// An 18-character password from genSecret's alphabet. Without random bytes there is no
// password: "no random bytes for the mailbox password: ...".
base::Result<std::string> genSetupPassword(const RandomSource& random = {});

}  // namespace panel::setup
