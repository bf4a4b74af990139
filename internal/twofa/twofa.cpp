/*
 * Derives login codes from a shared secret and the clock, and builds the strings and image a user
 * needs to enrol. Both code and Verify pass the secret through decodeSecret and then hotp, so they
 * agree on how a secret is read; Verify alone brings in the time. Recovery codes take a separate
 * path: the typed text is normalised, hashed and compared with stored digests. No state is kept
 * between calls, so storing secrets and digests, and striking out a used recovery code, is left to
 * the caller.
 */
#include "internal/base/strings.h"
#include "internal/twofa/twofa.h"

#include <fmt/format.h>
#include <qrencode.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace panel::twofa {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";


// Takes unsigned char because std::isalnum is undefined for negative values, which a plain char
// holding a non-ASCII byte can have.
bool isUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Percent-encoding of one URL path segment: besides the unreserved characters, "$&+:=@" stay
// as they are; "/", ";", "," and everything else are escaped.
std::string escapePathSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (isUnreserved(c) ||
        std::string_view("$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Form encoding of a query value: a blank becomes "+", everything but the unreserved
// characters is escaped.
std::string escapeQueryValue(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // A literal plus ends up here as "%2B", since a bare one would read back as a blank;
      // escapePathSegment keeps it.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

base::Result<std::string> decodeSecret(std::string_view secret) {
  std::string text(base::TrimSpace(secret));
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return base::Base32Decode(text, base::Padding::kNone);
}

// RFC 4226 dynamic truncation of the MAC of counter under key, as kDigits decimal digits.
std::string hotp(std::string_view key, uint64_t counter) {
  // The counter is hashed as eight bytes, most significant first: counter 1 becomes seven zero
  // bytes and then 0x01.
  std::string msg(8, '\0');
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<char>(counter & 0xff);
    counter >>= 8;
  }
  std::string mac = base::HMACSHA1(key, msg);
  // The low four bits of the last byte give 0 to 15, so the four bytes read end at index 18 at
  // most, inside the 20-byte SHA-1 MAC.
  size_t offset = static_cast<unsigned char>(mac.back()) & 0x0f;
  uint32_t value = (static_cast<uint32_t>(static_cast<unsigned char>(mac[offset]) & 0x7f) << 24) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(mac[offset + 1])) << 16) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(mac[offset + 2])) << 8) |
                   static_cast<uint32_t>(static_cast<unsigned char>(mac[offset + 3]));
  // The modulus and the width are written out for six digits and must change together with
  // kDigits, the length Verify insists on. A value of 94287082 gives "287082"; a remainder of 5924
  // is padded to "005924".
  return fmt::format("{:06d}", value % 1000000);
}

struct qrDeleter {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

}  // namespace

std::string GenerateSecret() {
  return base::Base32Encode(base::RandomBytes(kSecretBytes), base::Padding::kNone);
}

base::Result<std::string> code(std::string_view secret, uint64_t counter) {
  std::string key = TRY(decodeSecret(secret));
  return hotp(key, counter);
}

bool Verify(std::string_view secret, std::string_view submitted,
            std::chrono::system_clock::time_point now) {
  submitted = base::TrimSpace(submitted);
  if (submitted.size() != kDigits) return false;
  auto key = decodeSecret(secret);
  if (!key) return false;
  // Rounding down rather than toward zero turns half a second before the epoch into -1, which the
  // next check refuses, instead of 0.
  int64_t unix = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (unix < 0) return false;
  uint64_t step = static_cast<uint64_t>(unix) / kPeriod.count();
  // At 59 seconds step is 1, so counters 1, 0 and 2 are tried in that order.
  for (uint64_t s : {step, step - 1, step + 1}) {
    if (base::ConstantTimeEqual(hotp(*key, s), submitted)) return true;
  }
  return false;
}

std::string ProvisioningURI(std::string_view issuer, std::string_view account,
                            std::string_view secret) {
  // Joining before escaping works because escapePathSegment leaves ":" alone, so the separator
  // survives.
  std::string label = escapePathSegment(fmt::format("{}:{}", issuer, account));
  return fmt::format("otpauth://totp/{}?algorithm=SHA1&digits={}&issuer={}&period={}&secret={}",
                     label, kDigits, escapeQueryValue(issuer), kPeriod.count(),
                     escapeQueryValue(secret));
}

base::Result<std::string> QRSVG(std::string_view text) {
  // Cleared so that a value left by an earlier call is not taken for the encoder's reason below.
  errno = 0;
  std::unique_ptr<QRcode, qrDeleter> qr(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  if (!qr) {
    int err = errno;
    if (err == ERANGE) return base::Err("qr: text of {} bytes is too long", text.size());
    return base::Err("qr: encode: {}", std::strerror(err != 0 ? err : EINVAL));
  }
  int n = qr->width;
  std::string svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" "
      "shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"QR code\">"
      "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>",
      n);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Bit 0 of each module byte is its colour; the other bits describe its role.
      if (qr->data[y * n + x] & 1) {
        svg += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"1\" height=\"1\"/>", x, y);
      }
    }
  }
  svg += "</svg>";
  return svg;
}

std::vector<std::string> GenerateRecoveryCodes(size_t count) {
  std::vector<std::string> codes;
  codes.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string bytes = base::RandomBytes(10);
    std::string c;
    for (size_t j = 0; j < bytes.size(); ++j) {
      if (j == 5) c += '-';
      // One random byte picks one symbol: with 31 symbols, byte 33 gives index 2, "c".
      c += kRecoveryAlphabet[static_cast<unsigned char>(bytes[j]) % kRecoveryAlphabet.size()];
    }
    codes.push_back(std::move(c));
  }
  return codes;
}

std::string NormalizeRecoveryCode(std::string_view text) {
  std::string out;
  for (char c : base::TrimSpace(text)) {
    if (c == '-' || c == ' ') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Stored digests depend on NormalizeRecoveryCode, so changing its rules would stop codes already
// handed out from matching.
std::string HashRecoveryCode(std::string_view text) {
  return base::HexEncode(base::SHA256(NormalizeRecoveryCode(text)));
}

// Returns the stored digest itself, which tells the caller which entry was used; the list is left
// unchanged.
std::optional<std::string> MatchRecoveryCode(std::string_view code,
                                             const std::vector<std::string>& hashes) {
  std::string h = HashRecoveryCode(code);
  for (const std::string& stored : hashes) {
    if (base::ConstantTimeEqual(h, stored)) return stored;
  }
  return std::nullopt;
}

}  // namespace panel::twofa
