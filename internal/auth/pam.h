#pragma once
// The password check of the panel: a PAM transaction against the panel's own service file
// ("/etc/pam.d/panel" unless configured otherwise). Sign-in and every password re-check before
// a dangerous action go through Authenticate.
//
//   if (auto ok = auth::Authenticate(cfg->Auth.PAMService, user, password); !ok) refuse();

#include <chrono>
#include <string_view>

#include "internal/base/error.h"

namespace panel::auth {

// The answer to a password re-check that a guess throttle may refuse before PAM is asked.
struct PasswordVerdict {
  bool Right = false;            // PAM accepted the password
  std::chrono::seconds Wait{0};  // above zero: refused without asking PAM; the time left to wait
};

// Checks user's password through PAM service (empty: "panel"): pam_authenticate, then account
// management (expired or locked accounts fail there). The error names the PAM status of the
// failing step; it is for the operator's log, never for the person signing in. An empty
// password, and a user name or password holding a NUL byte, are refused before PAM is asked:
// some stacks accept an empty password for an account without one, and PAM would see only the
// text before a NUL.
base::Result<void> Authenticate(std::string_view service, std::string_view user,
                                std::string_view password);

}  // namespace panel::auth
