/*
 * Checks the posted admin password and returns the message to show, empty on success; a blank
 * field never reaches the check.
 */
#include "internal/server/admin_password.h"

#include "internal/i18n/i18n.h"

namespace panel::server {

std::string confirmAdminPassword(httpd::Request& r, const web::Page& page,
                                 const AdminPasswordCheck& check) {
  auto catalog = i18n::For(page.Lang);
  std::string password = r.PostFormValue("admin_password");
  if (password.empty()) return catalog->T("guard.pw_required");
  std::string user = page.ActingAs.empty() ? page.User : page.ActingAs;
  if (!check) return catalog->T("guard.pw_wrong");
  auth::PasswordVerdict checked = check(r, user, password);
  // The wait is tested before the verdict, so even a right password is turned down while it lasts.
  if (checked.Wait.count() > 0) return catalog->N("guard.pw_throttled", checked.Wait.count());
  if (!checked.Right) return catalog->T("guard.pw_wrong");
  return "";
}

}  // namespace panel::server
