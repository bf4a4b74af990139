#pragma once
// A self-hosted proof-of-work check for the sign-in form. The server hands out a challenge: the
// SHA-256 of a salt (with its expiry) followed by a secret number below 100000, signed with the
// server's key together with the salt. The browser finds the number by trying them all and sends it
// back; the server checks signature, hash and expiry with no per-challenge state, and remembers
// accepted challenges for their lifetime so that each solution works once.
//
//   captcha::Verifier v(sessionSecret);
//   captcha::Challenge c = TRY(v.Issue());   // served as JSON on "/login/captcha"
//   if (!v.Verify(r.FormValue("captcha"))) refuse();

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace panel::captcha {

inline constexpr int64_t kMaxNumber = 100000;
inline constexpr std::chrono::minutes kLifetime{10};

// A challenge as the browser receives it: its JSON form (codec::EncodeJSON) has the members
// in field order.
struct Challenge {
  std::string Algorithm;  // always "SHA-256"
  std::string Challenge;  // hex SHA-256 of Salt followed by the secret number in decimal
  std::string Salt;       // 24 hex digits, ".", expiry in Unix seconds
  int64_t MaxNumber = 0;  // always 100000
  std::string Signature;  // hex HMAC-SHA256 of Salt, "|" and Challenge under the key

  template <class V>
  void fields(V& v) {
    v("Algorithm", Algorithm, "", {.json = "algorithm"});
    v("Challenge", Challenge, "", {.json = "challenge"});
    v("Salt", Salt, "", {.json = "salt"});
    v("MaxNumber", MaxNumber, "", {.json = "maxnumber"});
    v("Signature", Signature, "", {.json = "signature"});
  }
};

// Lower-case hex SHA-256 of salt followed by number in decimal.
std::string hashHex(std::string_view salt, int64_t number);

class Verifier {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // key signs the challenges (the session secret); now is the clock, empty for the system's.
  explicit Verifier(std::string key, Clock now = {});

  // A new challenge valid for 10 minutes.
  base::Result<Challenge> Issue() const;
  // Whether solution (standard base64 of the JSON {challenge, number, salt, signature}) solves
  // an unexpired challenge of this key that was not accepted before; marks it accepted. Never
  // says why it refused.
  bool Verify(std::string_view solution);

 private:
  std::string sign(std::string_view text) const;
  bool saltValid(std::string_view salt) const;
  bool consume(const std::string& challenge);
  std::chrono::system_clock::time_point clock() const;

  const std::string key;
  const Clock now;
  std::mutex mu;  // guards used
  std::map<std::string, std::chrono::system_clock::time_point, std::less<>> used;
};

}  // namespace panel::captcha
