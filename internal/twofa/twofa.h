#pragma once
// Time-based one-time codes (TOTP, RFC 6238) for the second sign-in step, and what goes with
// them: new secrets, the otpauth provisioning URI an authenticator app reads, its QR image as
// SVG, and the single-use recovery codes that stand in when the app is lost.
//
//   std::string secret = twofa::GenerateSecret();
//   std::string uri = twofa::ProvisioningURI("Brelvane Panel", "alice", secret);
//   if (twofa::Verify(secret, form.code, std::chrono::system_clock::now())) signIn();
//
// Codes are HMAC-SHA1, 6 digits, 30-second steps from the Unix epoch; a check accepts the
// current step and the one just before and after it, to allow for clock drift. Secrets are 20
// random bytes in unpadded base32 (32 characters). Recovery codes read "abcde-fgh23": ten
// symbols of an alphabet without the look-alikes i, l, o, 0 and 1; only their SHA-256 digests
// are stored, and every comparison of codes or digests runs in constant time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace panel::twofa {

inline constexpr int kDigits = 6;
inline constexpr std::chrono::seconds kPeriod{30};
inline constexpr size_t kSecretBytes = 20;
// Recovery codes made at a time.
inline constexpr size_t kRecoveryCodeCount = 10;
inline constexpr std::string_view kRecoveryAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";

// A new TOTP secret: 20 random bytes in unpadded base32. A failing random source ends the
// process (base::RandomBytes), so there is no error to return.
std::string GenerateSecret();

// The 6-digit code of secret (base32; case and surrounding white space do not matter) for the
// step counter, with leading zeros; an error when the secret does not decode.
base::Result<std::string> code(std::string_view secret, uint64_t counter);

// Whether submitted (surrounding white space ignored) is the code of secret for the step of now
// or the step before or after it. A secret that does not decode accepts nothing.
bool Verify(std::string_view secret, std::string_view submitted,
            std::chrono::system_clock::time_point now);

// "otpauth://totp/<issuer>:<account>?algorithm=SHA1&digits=6&issuer=...&period=30&secret=...",
// the label escaped as one path segment and the values form-encoded.
std::string ProvisioningURI(std::string_view issuer, std::string_view account,
                            std::string_view secret);

// An SVG image of text as a QR symbol (error correction M, one unit per module, no quiet zone:
// the page adds the margin). Fails when the text does not fit a QR symbol.
base::Result<std::string> QRSVG(std::string_view text);

// count new recovery codes, "xxxxx-xxxxx" each.
std::vector<std::string> GenerateRecoveryCodes(size_t count);

// The code as typed, reduced to the form that is hashed: surrounding white space removed,
// lower case, without "-" and blanks, so that "ABCDE FGH23" matches "abcde-fgh23".
std::string NormalizeRecoveryCode(std::string_view text);

// Lower-case hex SHA-256 of the normalised code (64 characters): the form in which recovery
// codes are stored.
std::string HashRecoveryCode(std::string_view text);

// The first of hashes that is the hash of code, if any.
std::optional<std::string> MatchRecoveryCode(std::string_view code,
                                             const std::vector<std::string>& hashes);

}  // namespace panel::twofa
