#pragma once
// Key files: the session secret "etc/session.key", the API-key pepper "etc/api.key" and the
// key files of other subsystems hold raw random bytes. LoadOrCreateSecret makes one on first
// use and hands back the same bytes on every later start, so everything keyed by it (session
// cookies, CSRF tokens, captcha challenges, encrypted job logs and two-factor secrets, API-key
// digests) survives restarts.
//
//   std::string secret = TRY(auth::LoadOrCreateSecret(cfg.Path("etc/session.key")));

#include <string>

#include "internal/base/error.h"

namespace panel::auth {

// The size of a newly created secret, and the least an existing file must hold to be used.
constexpr size_t kSecretSize = 32;

// The whole content of the key file at path when it holds at least 32 bytes. When the file does
// not exist or is shorter, 32 new random bytes replace it (file 0600, missing directories 0750)
// and are returned. Any other read error is returned as it is and the file is left alone:
// replacing a key that merely could not be read would silently invalidate everything keyed by it.
base::Result<std::string> LoadOrCreateSecret(const std::string& path);

}  // namespace panel::auth
