#pragma once
// The stand-in's IMAP client: one login, the inbox selected, its Subject lines fetched.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace fernwick {

struct Inbox {
  int Count = 0;
  std::vector<std::string> Subjects;  // "Subject: ..." of each message, in order
};

// Logs in as login with password at hostPort ("127.0.0.1:143", plain IMAP on loopback) and
// reads the inbox. Fails when the server cannot be reached or refuses the login, and for a
// login or password that an IMAP quoted string cannot carry (CR, LF, NUL).
panel::base::Result<Inbox> OpenInbox(std::string_view hostPort, std::string_view login,
                                     std::string_view password);

// text as an IMAP quoted string; nullopt when it holds CR, LF or NUL.
std::optional<std::string> Quoted(std::string_view text);

}  // namespace fernwick
