#pragma once
// The re-check of the acting administrator's own password before a disruptive change (turning
// application runtimes off, removing a series in use, replacing a web-server module). Every page
// that asks for it calls this one function with the form's "admin_password".
//
//   if (std::string msg = confirmAdminPassword(r, page, deps.checkPassword); !msg.empty())
//     return renderWithNotice(msg);

#include <functional>
#include <string>
#include <string_view>

#include "internal/auth/pam.h"
#include "internal/httpd/http.h"
#include "internal/web/render.h"

namespace panel::server {

// The password check (counted with the login's other guesses from the request's address).
using AdminPasswordCheck = std::function<auth::PasswordVerdict(
    const httpd::Request&, std::string_view user, std::string_view password)>;

// Empty when the posted "admin_password" is the acting user's password; otherwise the message
// to show in the page's language ("guard.pw_required", "guard.pw_wrong", "guard.pw_throttled").
// Without a check nothing is ever confirmed.
std::string confirmAdminPassword(httpd::Request& r, const web::Page& page,
                                 const AdminPasswordCheck& check);

}  // namespace panel::server
