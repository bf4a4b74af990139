/*
 * Moves a login's two-factor record between the state store and memory, where the secret is plain.
 * Loading opens the sealed secret and saving seals it again, both with the key the constructor
 * derives and the login's name. Edits that depend on the current record go through update2FA,
 * which holds one mutex across load, change and save. The policy and issuer answers read the
 * current configuration on each call, and password checks count in the sign-in throttle.
 */
#include "internal/server/access/twofa_store.h"

#include <fmt/format.h>

#include <utility>

#include "internal/auth/pam.h"
#include "internal/auth/secret.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/go_format.h"
#include "internal/server/access/login.h"
#include "internal/twofa/twofa.h"

namespace panel::server {
namespace {

// Separates the at-rest key from every other key derived from the session secret.
constexpr std::string_view kAtRestLabel = "brelvane twofa secret at rest v1";

// The additional data of a login's sealed secret: it ties the ciphertext to the record name.
std::string boundTo(std::string_view user) { return fmt::format("twofa:{}", user); }

}  // namespace

// The key is derived from deps.sessionSecret because d has been moved from by then. This relies on
// deps being declared before atRestKey in the class, as members are initialised in declaration
// order.
TwoFA::TwoFA(TwoFADeps d)
    : deps(std::move(d)), atRestKey(base::HMACSHA256(deps.sessionSecret, kAtRestLabel)) {
  if (!deps.authenticate) deps.authenticate = auth::Authenticate;
  if (!deps.guesses) {
    // ownGuesses keeps the throttle alive for as long as deps.guesses points to it.
    ownGuesses = std::make_unique<SignInThrottle>(deps.now);
    deps.guesses = ownGuesses.get();
  }
}

std::chrono::system_clock::time_point TwoFA::clock() const {
  return deps.now ? deps.now() : std::chrono::system_clock::now();
}

base::Result<std::string> TwoFA::sealSecret(std::string_view user, std::string_view plain) const {
  // A base32 secret can never start with the sealed prefix.
  return auth::SealAtRest(atRestKey, plain, boundTo(user));
}

base::Result<std::string> TwoFA::openSecret(std::string_view user, std::string_view stored) const {
  return auth::OpenAtRest(atRestKey, stored, boundTo(user));
}

twoFARecord TwoFA::load2FA(std::string_view user) const {
  if (!deps.store->Exists(kTwoFAKind, user)) return {};
  auto loaded = state::Load<twoFARecord>(*deps.store, kTwoFAKind, user);
  if (!loaded) {
    // Removed since Exists looked: then there is no record. Anything else is a record that
    // may well say "enabled" and cannot be read.
    if (base::IsNotExist(loaded.error())) return {};
    // Locked makes Active() true, so an unreadable record still asks for a second factor.
    twoFARecord locked;
    locked.Enabled = true;
    locked.Locked = true;
    return locked;
  }
  twoFARecord rec = std::move(*loaded);
  if (rec.Secret.empty()) return rec;
  auto plain = openSecret(user, rec.Secret);
  if (plain) {
    rec.Secret = std::move(*plain);
  } else if (rec.Enabled) {
    // Secret still holds the sealed text here, which must not reach a caller as if it were a
    // usable secret.
    rec.Secret.clear();
    rec.Locked = true;
  } else {
    // An enrolment that was never confirmed guards nothing; the next begin replaces it.
    rec.Secret.clear();
  }
  return rec;
}

base::Result<void> TwoFA::save2FA(std::string_view user, twoFARecord rec) const {
  // Locked is not stored, so saving such a record would write it as enabled with an empty secret,
  // and the next load would find it inactive.
  if (rec.Locked) {
    return base::Err("the two-factor record of {} cannot be read and is left as it is",
                     base::Quote(user));
  }
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(clock().time_since_epoch());
  rec.Updated = base::Time::FromUnix(0, nanos.count()).Local();
  // TRY returns before the write when sealing fails, so the plain text is not stored instead. rec
  // is a copy, and the caller's record keeps its plain secret.
  if (!rec.Secret.empty()) rec.Secret = TRY(sealSecret(user, rec.Secret));
  return state::Save(*deps.store, kTwoFAKind, user, rec);
}

base::Result<void> TwoFA::clear2FA(std::string_view user) const {
  return deps.store->Delete(kTwoFAKind, user);
}

base::Result<void> TwoFA::update2FA(std::string_view user,
                                    const std::function<bool(twoFARecord&)>& change) {
  // One mutex serves all logins and is not recursive, so change must not call update2FA on the
  // same object.
  std::scoped_lock lock(updateMu);
  twoFARecord rec = load2FA(user);
  // Declining the change counts as success with nothing written, not even a new Updated time.
  if (!change(rec)) return {};
  return save2FA(user, std::move(rec));
}

bool TwoFA::twoFAActive(std::string_view user) const { return load2FA(user).Active(); }

bool TwoFA::twoFALocked(std::string_view user) const { return load2FA(user).Locked; }

bool TwoFA::twoFAAllowed(bool isAdmin) const {
  if (isAdmin) return true;
  const std::string& policy = deps.cfg->Get()->Security.TwoFA;
  // The comparison is exact: "Required" with a capital matches neither word and leaves enrolment
  // to administrators.
  return policy == "enabled" || policy == "required";
}

bool TwoFA::twoFARequired(bool isAdmin) const {
  return !isAdmin && deps.cfg->Get()->Security.TwoFA == "required";
}

std::string TwoFA::twoFAIssuer() const {
  const std::string& host = deps.cfg->Get()->Panel.Hostname;
  if (host.empty()) return "Brelvane Panel";
  return fmt::format("Brelvane ({})", host);
}

twoFASetup TwoFA::twoFASetupData(std::string_view user, std::string_view secret) const {
  twoFASetup setup;
  setup.Secret = std::string(secret);
  setup.URI = twofa::ProvisioningURI(twoFAIssuer(), user, secret);
  if (auto svg = twofa::QRSVG(setup.URI)) {
    setup.QR = fmt::format("data:image/svg+xml;base64,{}", base::Base64Encode(*svg));
  }
  return setup;
}

auth::PasswordVerdict TwoFA::checkPassword(const httpd::Request& r, std::string_view user,
                                           std::string_view password) const {
  // One configuration is held for the whole call, so the PAM service and the proxy setting come
  // from the same version of it.
  auto cfg = deps.cfg->Get();
  return recheckPassword(*deps.guesses, deps.authenticate, cfg->Auth.PAMService, user, password,
                         clientIP(r, cfg->Panel.FrontProxy));
}

void TwoFA::notifySecurity(std::string_view user, std::string_view title,
                           std::string_view text) const {
  if (deps.notifyUser) deps.notifyUser(user, "acct_security", "warning", title, text);
}

std::vector<std::string> hashRecovery(const std::vector<std::string>& codes) {
  std::vector<std::string> hashes;
  hashes.reserve(codes.size());
  for (const std::string& c : codes) hashes.push_back(twofa::HashRecoveryCode(c));
  return hashes;
}

}  // namespace panel::server
