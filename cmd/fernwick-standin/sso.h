#pragma once
// The single sign-on of the webmail stand-in: a token is payload "." signature, both base64url
// without padding, where payload is the address, "|" and the expiry in Unix seconds and the
// signature its HMAC-SHA256 under the panel's single-sign-on key.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fernwick {

// The address the token signs in, when its signature is key's (compared in constant time) and
// now (Unix seconds) lies before its expiry. Errors: "malformed token", "bad signature",
// "token expired".
panel::base::Result<std::string> CheckToken(std::string_view key, std::string_view token,
                                            int64_t now);

// The value of name in the query part of target ("/sso?token=..."), percent-decoded; empty
// when absent.
std::string QueryValue(std::string_view target, std::string_view name);

}  // namespace fernwick
