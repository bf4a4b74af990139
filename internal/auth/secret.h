#pragma once
// Key files: the session secret "etc/session.key", the API-key pepper "etc/api.key" and the
// key files of other subsystems hold raw random bytes. LoadOrCreateSecret makes one on first
// use and hands back the same bytes on every later start, so everything keyed by it (session
// cookies, CSRF tokens, captcha challenges, encrypted job logs and two-factor secrets, API-key
// digests) survives restarts.
//
//   std::string secret = TRY(auth::LoadOrCreateSecret(cfg.Path("etc/session.key")));
//
// Secrets kept in records (two-factor secrets, stored credentials) are sealed with SealAtRest:
// "enc1:" and the unpadded base64url form of a 12-byte nonce followed by the AES-256-GCM
// sealing, under a 32-byte key and bound to additional data that names where the value lives.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace panel::auth {

// The size of a newly created secret, and the least an existing file must hold to be used.
constexpr size_t kSecretSize = 32;

// The whole content of the key file at path when it holds at least 32 bytes. When the file does
// not exist or is shorter, 32 new random bytes replace it (file 0600, missing directories 0750)
// and are returned. A missing file is created exclusively and complete: of two first users at
// the same moment, the one that loses reads the winner's key instead of writing its own. Any other
// read error is returned as it is and the file is left alone: replacing a key that merely could not
// be read would silently invalidate everything keyed by it.
base::Result<std::string> LoadOrCreateSecret(const std::string& path);

// Marks a sealed value; plain values written before sealing came in never start with it.
inline constexpr std::string_view kSealedPrefix = "enc1:";

// The sealed form of plain under key (32 bytes), bound to aad.
base::Result<std::string> SealAtRest(std::string_view key, std::string_view plain,
                                     std::string_view aad);
// The plain value of what SealAtRest made; a value without the prefix is returned as it is.
base::Result<std::string> OpenAtRest(std::string_view key, std::string_view stored,
                                     std::string_view aad);

}  // namespace panel::auth
