/*
 * Runs the form's checks first, then the current password, then the setter, and stops at the first
 * failure; a setter error's details go only to the log.
 */
#include "internal/auth/root_password.h"

#include "internal/base/log.h"

namespace panel::auth {

// A UTF-8 continuation byte has the top bits 10, so "é" (C3 A9) counts C3, skips A9 and gives 1.
size_t codePoints(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string changeRootPassword(
    const RootPasswordForm& form, const std::function<bool(std::string_view current)>& currentRight,
    const std::function<base::Result<void>(std::string_view user, std::string_view password)>& set,
    std::string_view actor) {
  if (codePoints(form.next) < 8) return "New password must be at least 8 characters.";
  if (form.next != form.confirm) return "New password and confirmation do not match.";
  // An empty currentRight counts as a wrong password.
  if (!currentRight || !currentRight(form.current)) return "Current root password is incorrect.";
  if (!set) return "Could not change the root password.";
  if (auto done = set("root", form.next); !done) {
    base::Logf("settings: chpasswd root failed: {}", done.error().message());
    return "Could not change the root password.";
  }
  base::Logf("settings: root password changed by {}", actor);
  return "Root password changed.";
}

}  // namespace panel::auth
