#pragma once
// The two-factor actions of the profile page: starting an enrolment (a new secret with its QR
// image), confirming it with a first code (which turns it on and hands out ten recovery
// codes), making new recovery codes and turning two-factor authentication off. The profile
// page (profile.h) calls twoFAProfileAction for every POST before its own forms.
//
//   if (auto res = twoFAProfileAction(twofa, r, user, isAdmin, T)) return *res;
//   return page.profileAction(r, user, isAdmin, T);
//
// The secret and the recovery codes are shown on the page rendered in reply to the action that
// made them, never put into a redirect address, and never shown again: a later visit offers a
// new setup. Turning the factor off or making new codes asks for the password first.

#include <optional>
#include <string>
#include <string_view>

#include "internal/httpd/http.h"
#include "internal/server/access/profile.h"
#include "internal/server/access/twofa_store.h"
#include "internal/web/nav.h"

namespace panel::server {

// The result of the "twofa-begin", "twofa-confirm", "twofa-regen" and "twofa-disable" actions
// (form value "action"); nullopt for every other action, which the profile page handles.
std::optional<profileOutcome> twoFAProfileAction(TwoFA& twofa, httpd::Request& r,
                                                 std::string_view user, bool isAdmin,
                                                 const web::Translate& T);

// "twofa-begin", "twofa-regen" and "twofa-confirm" for a login the policy lets enrol
// ("sec2fa.not_allowed" otherwise).
profileOutcome profile2FA(TwoFA& twofa, httpd::Request& r, std::string_view user, bool isAdmin,
                          const web::Translate& T);
// A new secret for an enrolment in progress; nothing changes while two-factor is on.
profileOutcome twoFABegin(TwoFA& twofa, std::string_view user);
// Turns the enrolment on when the form's "code" matches, with ten new recovery codes.
profileOutcome twoFAConfirm(TwoFA& twofa, httpd::Request& r, std::string_view user,
                            const web::Translate& T);
// Ten new recovery codes in place of the old ones, after the form's "password" is checked.
profileOutcome twoFARegen(TwoFA& twofa, httpd::Request& r, std::string_view user,
                          const web::Translate& T);
// Removes the record after the form's "password" is checked, whatever the policy says.
profileOutcome twoFADisable(TwoFA& twofa, httpd::Request& r, std::string_view user,
                            const web::Translate& T);

}  // namespace panel::server
