/*
 * Carries out the two-factor forms of the profile page and answers each with a profileOutcome. The
 * dispatcher sends a disable straight to its handler and the other three actions through the
 * policy check first. The handlers share only the stored record, and begin, confirm and regen
 * change it in an update2FA callback that looks at the current record again and returns false when
 * it must stay. A local flag set in the callback tells that refusal from a failed save. Fresh
 * recovery codes reach the outcome only once their hashes are saved.
 */
#include "internal/server/access/profile_twofa.h"

#include <fmt/format.h>

#include <utility>

#include "internal/twofa/twofa.h"

namespace panel::server {
namespace {

// The outcomes built through onTab name this tab, errors included, so the answer opens where the
// form was sent from.
constexpr std::string_view kTab = "security";

profileOutcome onTab() {
  profileOutcome res;
  res.Tab = std::string(kTab);
  return res;
}

// key is a catalogue key that T turns into text. Errors of the store do not come through here:
// their own message goes into Err untranslated.
profileOutcome refused(const web::Translate& T, std::string_view key) {
  profileOutcome res = onTab();
  res.Err = T(key);
  return res;
}

// The refusal of a wrong password, or of one more guess than the throttle allows.
profileOutcome refusedPassword(const web::Translate& T, const auth::PasswordVerdict& verdict) {
  // A zero Wait means the password itself was wrong. A throttle refusal has at least 1 second,
  // since waitOf rounds a remaining 0.2 seconds up.
  if (verdict.Wait.count() == 0) return refused(T, "sec2fa.bad_password");
  profileOutcome res = onTab();
  res.Err = fmt::format("Too many wrong passwords. Try again in {}.", waitText(verdict.Wait));
  return res;
}

// Begin passes the secret it has just saved, confirm the one already stored, so a mistyped code
// shows the same setup again and the authenticator entry stays usable.
void fillSetup(profileOutcome& res, const twoFASetup& setup) {
  res.TwoFASecret = setup.Secret;
  res.TwoFAURI = setup.URI;
  res.TwoFAQR = setup.QR;
}

}  // namespace

std::optional<profileOutcome> twoFAProfileAction(TwoFA& twofa, httpd::Request& r,
                                                 std::string_view user, bool isAdmin,
                                                 const web::Translate& T) {
  std::string action = r.FormValue("action");
  // Goes past the policy check in profile2FA, so a login that enrolled before the policy was
  // switched off can still turn two-factor off.
  if (action == "twofa-disable") return twoFADisable(twofa, r, user, T);
  if (action == "twofa-begin" || action == "twofa-regen" || action == "twofa-confirm") {
    return profile2FA(twofa, r, user, isAdmin, T);
  }
  return std::nullopt;
}

profileOutcome profile2FA(TwoFA& twofa, httpd::Request& r, std::string_view user, bool isAdmin,
                          const web::Translate& T) {
  if (!twofa.twoFAAllowed(isAdmin)) return refused(T, "sec2fa.not_allowed");
  std::string action = r.FormValue("action");
  if (action == "twofa-begin") return twoFABegin(twofa, user);
  if (action == "twofa-regen") return twoFARegen(twofa, r, user, T);
  if (action == "twofa-confirm") return twoFAConfirm(twofa, r, user, T);
  // Reached only by a direct call with some other action, as twoFAProfileAction passes on just the
  // three above.
  return {};
}

profileOutcome twoFABegin(TwoFA& twofa, std::string_view user) {
  profileOutcome res = onTab();
  // Made outside the callback so that the value saved and the value shown are the same. Each new
  // begin replaces the secret of an unfinished enrolment, and codes from the earlier QR image then
  // stop matching.
  std::string secret = twofa::GenerateSecret();
  bool wasActive = false;
  auto saved = twofa.update2FA(user, [&](twoFARecord& rec) {
    // An enrolment that is on is only replaced after twoFADisable, which asks for the password.
    if (rec.Active()) {
      wasActive = true;
      return false;
    }
    rec.Enabled = false;
    rec.Secret = secret;
    return true;
  });
  // Tested before saved, because the callback's false is a decision and not a store error. The
  // outcome has the tab but neither a setup nor an error.
  if (wasActive) return res;
  if (!saved) {
    res.Err = saved.error().message();
    return res;
  }
  fillSetup(res, twofa.twoFASetupData(user, secret));
  return res;
}

profileOutcome twoFAConfirm(TwoFA& twofa, httpd::Request& r, std::string_view user,
                            const web::Translate& T) {
  // The code is checked against this copy, outside the update. The callback therefore compares
  // secrets again before it turns anything on.
  twoFARecord rec = twofa.load2FA(user);
  if (rec.Secret.empty()) return refused(T, "sec2fa.begin_first");
  if (!twofa::Verify(rec.Secret, r.FormValue("code"), twofa.clock())) {
    profileOutcome res = refused(T, "sec2fa.bad_code");
    fillSetup(res, twofa.twoFASetupData(user, rec.Secret));
    return res;
  }
  std::vector<std::string> codes = twofa::GenerateRecoveryCodes(twofa::kRecoveryCodeCount);
  bool replaced = false;
  auto saved = twofa.update2FA(user, [&](twoFARecord& current) {
    // A begin in another tab since the code was checked has put a secret in place that this
    // code says nothing about.
    if (current.Secret != rec.Secret) {
      replaced = true;
      return false;
    }
    current.Enabled = true;
    // The record gets only the hashes. The plain codes stay in the local vector until they are
    // moved into the outcome below.
    current.Recovery = hashRecovery(codes);
    return true;
  });
  if (replaced) return refused(T, "sec2fa.begin_first");
  if (!saved) {
    profileOutcome res = onTab();
    res.Err = saved.error().message();
    return res;
  }
  // Sent after the save, so a failed save announces nothing.
  twofa.notifySecurity(user, "Two-factor authentication enabled",
                       "2FA was enabled on your account. If this wasn't you, contact your "
                       "administrator.");
  profileOutcome res = onTab();
  res.Flash = T("sec2fa.enabled");
  res.TwoFARecovery = std::move(codes);
  return res;
}

profileOutcome twoFARegen(TwoFA& twofa, httpd::Request& r, std::string_view user,
                          const web::Translate& T) {
  // Comes before the password check, so a login without two-factor neither uses up a guess nor
  // reaches PAM.
  if (!twofa.load2FA(user).Enabled) return refused(T, "sec2fa.not_enabled");
  if (auto verdict = twofa.checkPassword(r, user, r.FormValue("password")); !verdict.Right) {
    return refusedPassword(T, verdict);
  }
  std::vector<std::string> codes = twofa::GenerateRecoveryCodes(twofa::kRecoveryCodeCount);
  bool enabled = true;
  auto saved = twofa.update2FA(user, [&](twoFARecord& rec) {
    // Two-factor may have been turned off since the check at the top, and saving codes then would
    // write to a record that is no longer on.
    enabled = rec.Enabled;
    if (!enabled) return false;
    rec.Recovery = hashRecovery(codes);
    return true;
  });
  if (!enabled) return refused(T, "sec2fa.not_enabled");
  profileOutcome res = onTab();
  if (!saved) {
    res.Err = saved.error().message();
    return res;
  }
  res.Flash = T("sec2fa.regen");
  res.TwoFARecovery = std::move(codes);
  return res;
}

profileOutcome twoFADisable(TwoFA& twofa, httpd::Request& r, std::string_view user,
                            const web::Translate& T) {
  if (auto verdict = twofa.checkPassword(r, user, r.FormValue("password")); !verdict.Right) {
    return refusedPassword(T, verdict);
  }
  // Telling the user it is off while the record stays would be worse than the error.
  if (auto cleared = twofa.clear2FA(user); !cleared) {
    profileOutcome res = onTab();
    res.Err = cleared.error().message();
    return res;
  }
  twofa.notifySecurity(user, "Two-factor authentication disabled",
                       "2FA was disabled on your account. If this wasn't you, contact your "
                       "administrator.");
  profileOutcome res = onTab();
  res.Flash = T("sec2fa.disabled");
  // Set only here: the outcomes with a secret or recovery codes must be rendered in this very
  // reply, while a disable has nothing to show but its message.
  res.Finished = true;
  return res;
}

}  // namespace panel::server
