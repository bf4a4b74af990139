#pragma once
// Single-sign-on tokens for the webmail program: a signed, short-lived statement "this
// browser may open the mailbox <subject> until <expiry>". The panel mints them; the webmail
// program reads the same key file, checks the signature in constant time and refuses an expired
// token. Nothing is stored: a token is valid because of its signature alone, so its lifetime is
// kept short (60 s for webmail).
//
//   std::string key = TRY(ssotoken::LoadKey(cfg->Root()));
//   std::string token = ssotoken::Mint(key, mailbox.Address, ssotoken::kWebmailLifetime);
//
// Token form: base64url(payload) "." base64url(HMAC-SHA256(key, payload)), both unpadded, where
// payload is subject "|" expiry in Unix seconds. The subject is not escaped: a verifier splits
// the payload at its last "|".

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace panel::ssotoken {

// The key file under the panel root, shared with the webmail program.
inline constexpr std::string_view kKeyFile = "etc/webmail-sso.key";
inline constexpr std::chrono::seconds kWebmailLifetime{60};

// The key of kKeyFile under root, created (32 random bytes, file 0600) when it is missing or
// shorter than 32 bytes.
base::Result<std::string> LoadKey(const std::string& root);

// A token for subject that expires lifetime from now, rounded down to the whole second. Tokens
// minted for one subject within the same second are identical.
std::string Mint(std::string_view key, std::string_view subject, std::chrono::seconds lifetime);

// The 32-byte HMAC-SHA256 of payload under key.
std::string sign(std::string_view key, std::string_view payload);

}  // namespace panel::ssotoken
