/*
 * Builds signed tokens from a key that LoadKey reads or creates. Mint signs the plain payload text
 * and encodes payload and signature separately afterwards, so a reader must decode the payload
 * before recomputing the signature.
 */
#include "internal/ssotoken/ssotoken.h"

#include <fmt/format.h>

#include "internal/auth/secret.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace panel::ssotoken {
namespace {

std::string encode(std::string_view data) {
  return base::Base64Encode(data, base::Base64Alphabet::kURL, base::Padding::kNone);
}

}  // namespace

base::Result<std::string> LoadKey(const std::string& root) {
  return auth::LoadOrCreateSecret(fmt::format("{}/{}", root, kKeyFile));
}

std::string Mint(std::string_view key, std::string_view subject, std::chrono::seconds lifetime) {
  // The lifetime is whole seconds, so flooring the sum drops only the clock's fraction: 100.9 s
  // plus 60 s gives 160.
  auto expiry =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + lifetime);
  std::string payload = fmt::format("{}|{}", subject, expiry.time_since_epoch().count());
  return fmt::format("{}.{}", encode(payload), encode(sign(key, payload)));
}

std::string sign(std::string_view key, std::string_view payload) {
  return base::HMACSHA256(key, payload);
}

}  // namespace panel::ssotoken
