#pragma once
// The root password change of the settings and SSH pages: the form's rules (at least eight
// characters, counted as code points; the confirmation equal to the byte), the current password
// checked first, then the change. One message for every outcome; no password is ever logged.
//
//   std::string msg = changeRootPassword(
//       {.current = cur, .next = pw, .confirm = again},
//       [&](std::string_view p) { return recheck(r, "root", p).Right; }, system::SetPassword, actor);

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace panel::auth {

struct RootPasswordForm {
  std::string_view current, next, confirm;  // as posted, untrimmed
};

// The number of code points of UTF-8 text (a byte that does not continue a sequence counts).
size_t codePoints(std::string_view text);

// Checks the form, then the current password (currentRight), then sets the new one for "root";
// the message the page shows. The setter is not called unless everything before passed.
std::string changeRootPassword(
    const RootPasswordForm& form, const std::function<bool(std::string_view current)>& currentRight,
    const std::function<base::Result<void>(std::string_view user, std::string_view password)>& set,
    std::string_view actor);

}  // namespace panel::auth
