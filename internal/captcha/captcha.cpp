#include "internal/captcha/captcha.h"

#include <algorithm>
#include <charconv>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/strings.h"
#include "internal/codec/codec.h"

namespace panel::captcha {
namespace {

// What the browser sends back; it also sends "algorithm", which proves nothing and is ignored.
struct Solution {
  std::string Challenge;
  int64_t Number = 0;
  std::string Salt;
  std::string Signature;

  template <class V>
  void fields(V& v) {
    v("Challenge", Challenge, "", {.json = "challenge"});
    v("Number", Number, "", {.json = "number"});
    v("Salt", Salt, "", {.json = "salt"});
    v("Signature", Signature, "", {.json = "signature"});
  }
};

// A number in [0, n) from 4 random bytes read big-endian; the slight bias of the modulo is of
// no consequence for a work factor.
int64_t randInt(int64_t n) {
  std::string b = base::RandomBytes(4);
  uint32_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return static_cast<int64_t>(v % static_cast<uint64_t>(n));
}

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The signed text of a challenge: the salt with its expiry and the hash. Signing the hash alone
// would let digits move between the number and the salt's expiry (the hash input is the same),
// giving one solution a far expiry that outlives the memory of accepted challenges.
std::string signedText(std::string_view salt, std::string_view challenge) {
  return std::string(salt) + "|" + std::string(challenge);
}

}  // namespace

std::string hashHex(std::string_view salt, int64_t number) {
  return base::HexEncode(base::SHA256(std::string(salt) + std::to_string(number)));
}

Verifier::Verifier(std::string key, Clock now) : key(std::move(key)), now(std::move(now)) {}

std::chrono::system_clock::time_point Verifier::clock() const {
  return now ? now() : std::chrono::system_clock::now();
}

std::string Verifier::sign(std::string_view text) const {
  return base::HexEncode(base::HMACSHA256(key, text));
}

base::Result<Challenge> Verifier::Issue() const {
  std::string salt = base::HexEncode(base::RandomBytes(12)) + "." +
                     std::to_string(unixSeconds(clock() + kLifetime));
  Challenge c;
  c.Algorithm = "SHA-256";
  c.Challenge = hashHex(salt, randInt(kMaxNumber));
  c.Salt = std::move(salt);
  c.MaxNumber = kMaxNumber;
  c.Signature = sign(signedText(c.Salt, c.Challenge));
  return c;
}

bool Verifier::saltValid(std::string_view salt) const {
  size_t dot = salt.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view tail = salt.substr(dot + 1);
  if (tail.starts_with('+')) tail.remove_prefix(1);
  int64_t expiry = 0;
  auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), expiry);
  if (tail.empty() || ec != std::errc() || end != tail.data() + tail.size()) return false;
  return expiry >= unixSeconds(clock());
}

bool Verifier::consume(const std::string& challenge) {
  auto t = clock();
  std::scoped_lock lock(mu);
  std::erase_if(used, [&](const auto& entry) { return t - entry.second > kLifetime; });
  return used.emplace(challenge, t).second;
}

bool Verifier::Verify(std::string_view solution) {
  // Line breaks a form may add are dropped; the decoder itself accepts only canonical base64.
  std::string text(base::TrimSpace(solution));
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  auto json = base::Base64Decode(text);
  if (!json) return false;
  Solution s;
  if (!codec::DecodeJSON(*json, s)) return false;
  if (!base::ConstantTimeEqual(sign(signedText(s.Salt, s.Challenge)), s.Signature)) return false;
  if (!base::ConstantTimeEqual(hashHex(s.Salt, s.Number), s.Challenge)) return false;
  if (!saltValid(s.Salt)) return false;
  return consume(s.Challenge);
}

}  // namespace panel::captcha
