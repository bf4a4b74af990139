#pragma once
// The per-user two-factor record and the panel's two-factor policy. TwoFA keeps the record of
// each login (state kind "twofa", named by the login) with its TOTP secret encrypted at rest,
// answers whether a login has two-factor authentication on, and reads the enrolment policy of
// security.twofa. The sign-in step (login2fa.h) and the profile actions (profile_twofa.h)
// work through it.
//
//   TwoFA twofa(twoFADepsOf(srv));
//   if (twofa.twoFALocked(user)) refuse();            // cannot be checked: never "no 2FA"
//   else if (twofa.twoFAActive(user)) askForCode();
//
// Secret at rest: the record's "secret" holds "enc1:" and the unpadded base64url form of a
// 12-byte nonce followed by the AES-256-GCM sealing of the base32 secret, under a key derived
// from the session secret for this use alone and bound to the login's name, so that a record
// copied to another login does not open. A plain base32 secret (written before encryption
// came in) is read as it is and written encrypted at the next save.
//
// A record that exists but cannot be read, or whose enabled secret does not decrypt (the
// session secret was replaced, the file was damaged), is locked: it counts as two-factor
// authentication that is on but cannot be passed, so that a damaged record never lets a
// password alone sign in. Only twoFADisable (with the password) or an administrator removing
// the record file clears it.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/server/access/signin_throttle.h"
#include "internal/state/state.h"

namespace panel::server {

class Server;

inline constexpr std::string_view kTwoFAKind = "twofa";

// A login's two-factor record.
struct twoFARecord {
  bool Enabled = false;               // enrolment confirmed with a valid code
  std::string Secret;                 // base32 TOTP secret, plain in memory, sealed on disk
  std::vector<std::string> Recovery;  // hex SHA-256 of each unused recovery code
  base::Time Updated;                 // set on every save
  // Not stored: the record could not be read or its secret could not be opened. A locked
  // record has no Secret and cannot be saved.
  bool Locked = false;

  // Whether sign-in asks for a second factor: enabled with a secret, or locked.
  bool Active() const { return Locked || (Enabled && !Secret.empty()); }

  template <class V>
  void fields(V& v) {
    v("Enabled", Enabled, "enabled");
    v("Secret", Secret, "secret");
    v("Recovery", Recovery, "recovery");
    v("Updated", Updated, "updated");
  }
};

// What an authenticator app needs to enrol: the secret, its otpauth URI and that URI as a QR
// image ("data:image/svg+xml;base64,..."; empty when the image cannot be made).
struct twoFASetup {
  std::string Secret;
  std::string URI;
  std::string QR;
};

// What the two-factor code uses of the rest of the panel.
struct TwoFADeps {
  state::Store* store = nullptr;
  const config::Store* cfg = nullptr;
  std::string sessionSecret;  // the bytes of etc/session.key

  // The PAM check of the profile actions; empty means auth::Authenticate.
  PasswordCheck authenticate;
  // The password guesses of the whole panel, which the checks count in; null: the store's own.
  SignInThrottle* guesses = nullptr;
  // notifyUser of the notification service; empty sends nothing.
  std::function<void(std::string_view user, std::string_view category, std::string_view level,
                     std::string_view title, std::string_view text)>
      notifyUser;
  // The clock; empty means the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

// TwoFADeps over the application object's state store, configuration and session secret. The
// notification hook stays empty until the application object has a notifier to give it.
TwoFADeps twoFADepsOf(Server& s);

class TwoFA {
 public:
  explicit TwoFA(TwoFADeps deps);
  TwoFA(const TwoFA&) = delete;
  TwoFA& operator=(const TwoFA&) = delete;

  // The login's record with its secret opened; an empty record when there is none; a locked
  // one when it exists but cannot be read or opened.
  twoFARecord load2FA(std::string_view user) const;
  // Stamps Updated and writes the record with its secret sealed. A locked record is refused.
  base::Result<void> save2FA(std::string_view user, twoFARecord rec) const;
  // Removes the record (no record is no error).
  base::Result<void> clear2FA(std::string_view user) const;
  // Loads the record, lets change edit it and saves it when change returns true, as one step
  // against every other update2FA: a recovery code consumed at sign-in cannot come back through
  // a profile action that loaded the record before.
  base::Result<void> update2FA(std::string_view user,
                               const std::function<bool(twoFARecord&)>& change);

  // Whether sign-in asks the login for a second factor (twoFARecord::Active).
  bool twoFAActive(std::string_view user) const;
  // Whether the login's record exists but cannot be checked.
  bool twoFALocked(std::string_view user) const;
  // Whether a login may enrol: administrators always; others when security.twofa is
  // "enabled" or "required".
  bool twoFAAllowed(bool isAdmin) const;
  // Whether a login must enrol before using anything else: account users under "required".
  bool twoFARequired(bool isAdmin) const;
  // "Brelvane Panel", or "Brelvane (<host name>)" when panel.hostname is set.
  std::string twoFAIssuer() const;
  twoFASetup twoFASetupData(std::string_view user, std::string_view secret) const;

  // The PAM check of a signed-in login's password under auth.pam_service, counted as a guess of
  // the login from r's client address.
  auth::PasswordVerdict checkPassword(const httpd::Request& r, std::string_view user,
                                      std::string_view password) const;
  // An "acct_security" warning to the login; a failure is the notifier's to log.
  void notifySecurity(std::string_view user, std::string_view title, std::string_view text) const;
  std::chrono::system_clock::time_point clock() const;

 private:
  base::Result<std::string> sealSecret(std::string_view user, std::string_view plain) const;
  base::Result<std::string> openSecret(std::string_view user, std::string_view stored) const;

  TwoFADeps deps;
  std::unique_ptr<SignInThrottle> ownGuesses;  // when deps bring none
  std::string atRestKey;  // AES-256 key of the secrets, derived from the session secret
  // Serialises the load-change-save sequences of update2FA, so that checking and consuming a
  // recovery code is one step for a login's record.
  std::mutex updateMu;
};

// The hashes of codes, in order.
std::vector<std::string> hashRecovery(const std::vector<std::string>& codes);

}  // namespace panel::server
