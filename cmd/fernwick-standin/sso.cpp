/*
 * Checks sign-in tokens and picks them out of a request target. QueryValue hands over the decoded
 * token, or an empty string when there is none, which CheckToken refuses as malformed. CheckToken
 * decodes both halves, compares the HMAC and only then takes the payload apart into address and
 * expiry. Neither function keeps state or reads the clock; the caller passes the time.
 */
#include "cmd/fernwick-standin/sso.h"

#include <charconv>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace fernwick {

using panel::base::Base64Alphabet;
using panel::base::Padding;

panel::base::Result<std::string> CheckToken(std::string_view key, std::string_view token,
                                            int64_t now) {
  size_t dot = token.find('.');
  if (dot == std::string_view::npos || key.empty()) return panel::base::Err("malformed token");
  auto payload =
      panel::base::Base64Decode(token.substr(0, dot), Base64Alphabet::kURL, Padding::kNone);
  auto sig = panel::base::Base64Decode(token.substr(dot + 1), Base64Alphabet::kURL, Padding::kNone);
  if (!payload || !sig) return panel::base::Err("malformed token");
  // The signature first: nothing of an unsigned payload is trusted.
  if (!panel::base::ConstantTimeEqual(panel::base::HMACSHA256(key, *payload), *sig)) {
    return panel::base::Err("bad signature");
  }
  size_t bar = payload->rfind('|');
  if (bar == std::string::npos || bar == 0) return panel::base::Err("malformed token");
  std::string_view exp = std::string_view(*payload).substr(bar + 1);
  int64_t expiry = 0;
  auto [end, ec] = std::from_chars(exp.data(), exp.data() + exp.size(), expiry);
  // from_chars stops at the first character that is no digit without an error, so the end is
  // compared too: "170x" is refused.
  if (ec != std::errc() || end != exp.data() + exp.size()) {
    return panel::base::Err("malformed token");
  }
  if (now >= expiry) return panel::base::Err("token expired");
  return payload->substr(0, bar);
}

std::string QueryValue(std::string_view target, std::string_view name) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name || eq == std::string_view::npos) continue;
    std::string out;
    std::string_view v = pair.substr(eq + 1);
    for (size_t i = 0; i < v.size(); ++i) {
      // An escape needs two characters after the percent sign: "%41" gives "A", while a trailing
      // "%4" stays as written.
      if (v[i] == '%' && i + 2 < v.size()) {
        int byte = 0;
        auto [e, ec] = std::from_chars(v.data() + i + 1, v.data() + i + 3, byte, 16);
        if (ec == std::errc() && e == v.data() + i + 3) {
          out += static_cast<char>(byte);
          i += 2;
          continue;
        }
      }
      out += v[i] == '+' ? ' ' : v[i];
    }
    return out;
  }
  return "";
}

}  // namespace fernwick
