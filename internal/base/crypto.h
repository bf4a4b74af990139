#pragma once
// Cryptographic primitives over OpenSSL and zlib: random bytes from the system's CSPRNG,
// SHA-1 and SHA-256 digests, HMAC-SHA-1 and HMAC-SHA-256, AES-256-GCM sealing in the layout of
// Go's cipher.AEAD (the 16-byte tag follows the ciphertext), CRC-32 and the constant-time
// comparison that every token, MAC and code check uses. Byte strings are std::string; digests
// and MACs are raw bytes (HexEncode them for display).
//
//   std::string key = base::RandomBytes(32);
//   std::string sealed = TRY(base::SealAESGCM(key, nonce, body));

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace panel::base {

// n bytes from the operating system's CSPRNG. A failing source cannot be worked around safely:
// it is logged and ends the process.
std::string RandomBytes(size_t n);
// n bytes from the CSPRNG, or the error of a source that cannot deliver them.
Result<std::string> TryRandomBytes(size_t n);

// A random text of n characters from a 56-character alphabet without look-alikes (no l, o, I,
// O, 0, 1), drawn from the system's cryptographic source without modulo bias.
std::string genSecret(size_t n);
// genSecret over a random source that may fail; its first error is returned.
Result<std::string> genSecretFrom(size_t n,
                                  const std::function<Result<std::string>(size_t)>& random);

// Raw digests: 20 and 32 bytes.
std::string SHA1(std::string_view data);
std::string SHA256(std::string_view data);

// Raw MACs: 20 and 32 bytes.
std::string HMACSHA1(std::string_view key, std::string_view data);
std::string HMACSHA256(std::string_view key, std::string_view data);

// An HMAC-SHA-256 key made ready once for the many MACs it gives (the session cookies' key,
// checked on every request): its padded blocks are hashed here, not at every MAC, which takes
// most of the time a short message's MAC costs. Safe for concurrent use.
class HMACSHA256Key {
 public:
  explicit HMACSHA256Key(std::string_view key);
  ~HMACSHA256Key();
  HMACSHA256Key(const HMACSHA256Key&) = delete;
  HMACSHA256Key& operator=(const HMACSHA256Key&) = delete;

  // HMACSHA256(key, data).
  std::string MAC(std::string_view data) const;

 private:
  struct Prepared;
  std::unique_ptr<const Prepared> prepared;
};

constexpr size_t kAESGCMKeySize = 32;
constexpr size_t kAESGCMNonceSize = 12;
constexpr size_t kAESGCMTagSize = 16;

// AES-256-GCM: the ciphertext with the tag appended. The key must be 32 bytes and the nonce 12;
// a nonce must never be used twice with one key. additional is authenticated, not encrypted.
Result<std::string> SealAESGCM(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view additional = {});
// The plaintext of what SealAESGCM produced; "cipher: message authentication failed" when the
// ciphertext, tag, nonce, key or additional data do not match.
Result<std::string> OpenAESGCM(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view additional = {});

// CRC-32 (IEEE, as zlib and gzip use). Pass the previous value to continue over more data:
// CRC32(b, CRC32(a)) == CRC32(a + b).
uint32_t CRC32(std::string_view data, uint32_t crc = 0);

// Whether a and b are equal, in time that depends only on their lengths (unequal lengths are
// unequal at once, as the lengths of tokens and MACs are not secret).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace panel::base
