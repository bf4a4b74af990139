/*
 * Wraps OpenSSL and zlib behind functions that take string views and mostly return byte strings.
 * Failures go two ways: the HMAC and RandomBytes paths end the process through Fatalf, while the
 * AES-GCM functions, TryRandomBytes and genSecretFrom hand an error Result to the caller. Sealing
 * and opening share gcmContext for the checked setup, then feed the additional data, then the
 * body, and deal with the tag last, an order GCM needs. HMACSHA256Key keeps two digest states from
 * its constructor, and MAC copies them instead of advancing them.
 */
#include "internal/base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "internal/base/log.h"

namespace panel::base {
namespace {

// The view need not end in a NUL, so callers must pass its size along with this pointer.
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// ERR_get_error removes the oldest entry from the calling thread's error queue, so call this once
// per failure: a second call reports the next entry or none.
std::string opensslError() {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return buf;
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  // The buffer starts at the largest digest size because the length depends on md; HMAC reports
  // the real one in len, 20 for SHA-1 or 32 for SHA-256, and the string is cut to it.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  if (!HMAC(md, key.data(), static_cast<int>(key.size()), bytes(data), data.size(), bytes(out),
            &len)) {
    Fatalf("crypto: HMAC failed: {}", opensslError());
  }
  out.resize(len);
  return out;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// A context set up for AES-256-GCM with key and nonce, for encryption or decryption.
Result<CipherCtx> gcmContext(std::string_view key, std::string_view nonce, bool encrypt) {
  if (key.size() != kAESGCMKeySize) return Err("crypto/aes: invalid key size {}", key.size());
  if (nonce.size() != kAESGCMNonceSize) {
    return Err("crypto/cipher: incorrect nonce length given to GCM");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // The first init only selects the cipher, so that the nonce length can be set before the second
  // init reads the nonce. A null ctx stops the chain before it is used.
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce), encrypt) != 1) {
    return Err("crypto/cipher: {}", opensslError());
  }
  return ctx;
}

// Feeds input through the context in chunks that fit its int lengths; appends to out at offset.
bool cipherUpdate(EVP_CIPHER_CTX* ctx, std::string_view input, unsigned char* out) {
  // A piece of 2^30 bytes fits an int: an input of 2.5 GiB goes in as 1, 1 and 0.5 GiB. The
  // context carries the cipher state from one piece to the next.
  constexpr size_t kChunk = 1 << 30;
  while (!input.empty()) {
    size_t n = std::min(input.size(), kChunk);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, bytes(input), static_cast<int>(n)) != 1) return false;
    out += written;
    input.remove_prefix(n);
  }
  return true;
}

// A null output pointer tells OpenSSL that these bytes only count towards the tag. This must run
// before cipherUpdate; empty data needs no call and counts as success.
bool additionalData(EVP_CIPHER_CTX* ctx, std::string_view additional) {
  int ignored = 0;
  return additional.empty() || EVP_CipherUpdate(ctx, nullptr, &ignored, bytes(additional),
                                                static_cast<int>(additional.size())) == 1;
}

}  // namespace

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int count, so a larger n is refused before the cast could change it.
  if (n > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      RAND_bytes(bytes(out), static_cast<int>(n)) != 1) {
    Fatalf("crypto/rand: cannot read random bytes: {}", opensslError());
  }
  return out;
}

Result<std::string> TryRandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      RAND_bytes(bytes(out), static_cast<int>(n)) != 1)
    return Err("crypto/rand: cannot read random bytes: {}", opensslError());
  return out;
}

Result<std::string> genSecretFrom(size_t n,
                                  const std::function<Result<std::string>(size_t)>& random) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  static_assert(kAlphabet.size() == 56);
  // 224 = 4 * 56: bytes at or above it are drawn again so that every character is equally likely.
  constexpr unsigned kLimit = 224;
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    // One byte in eight is rejected (32 of 256), so eight spare bytes are requested: for n = 32,
    // 40 are drawn and about 35 are usable. If too few remain, the loop draws again. TRY returns a
    // source error at once and drops the characters gathered so far.
    std::string drawn = TRY(random(n - out.size() + 8));
    for (unsigned char b : drawn) {
      if (b >= kLimit) continue;
      // Byte 223 gives index 55, the last character; 224 would give index 0 a fifth byte value
      // where the others have four.
      out += kAlphabet[b % kAlphabet.size()];
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string genSecret(size_t n) {
  // Dereferencing without a check holds because RandomBytes either returns or ends the process, so
  // this source never yields an error.
  return *genSecretFrom(n, [](size_t k) -> Result<std::string> { return RandomBytes(k); });
}

std::string SHA1(std::string_view data) {
  std::string out(SHA_DIGEST_LENGTH, '\0');
  ::SHA1(bytes(data), data.size(), bytes(out));
  return out;
}

std::string SHA256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  ::SHA256(bytes(data), data.size(), bytes(out));
  return out;
}

std::string HMACSHA1(std::string_view key, std::string_view data) {
  return hmac(EVP_sha1(), key, data);
}

std::string HMACSHA256(std::string_view key, std::string_view data) {
  return hmac(EVP_sha256(), key, data);
}

namespace {

using DigestCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The context has no algorithm yet: the caller must initialise it or copy another state into it
// before hashing.
DigestCtx newDigest() {
  DigestCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) Fatalf("crypto: no memory for a digest");
  return ctx;
}

}  // namespace

// The SHA-256 states after the key's inner and outer padded blocks (RFC 2104).
struct HMACSHA256Key::Prepared {
  DigestCtx inner = newDigest(), outer = newDigest();
};

HMACSHA256Key::HMACSHA256Key(std::string_view key) {
  constexpr size_t kBlock = 64;
  // A key over 64 bytes is replaced by its 32-byte digest, and a shorter one is filled with zeros:
  // 131 bytes become 32 of digest and 32 zeros. A key of exactly 64 bytes is used unchanged.
  std::string block = key.size() > kBlock ? SHA256(key) : std::string(key);
  block.resize(kBlock, '\0');
  std::string ipad = block, opad = block;
  for (size_t i = 0; i < kBlock; ++i) {
    ipad[i] = static_cast<char>(ipad[i] ^ 0x36);
    opad[i] = static_cast<char>(opad[i] ^ 0x5c);
  }
  auto p = std::make_unique<Prepared>();
  if (EVP_DigestInit_ex(p->inner.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(p->inner.get(), ipad.data(), kBlock) != 1 ||
      EVP_DigestInit_ex(p->outer.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(p->outer.get(), opad.data(), kBlock) != 1) {
    Fatalf("crypto: HMAC key: {}", opensslError());
  }
  // These blocks reveal the key. OPENSSL_cleanse is used because a compiler may drop a plain
  // memset on memory that is about to be freed.
  OPENSSL_cleanse(block.data(), block.size());
  OPENSSL_cleanse(ipad.data(), ipad.size());
  OPENSSL_cleanse(opad.data(), opad.size());
  prepared = std::move(p);
}

// Defined here because unique_ptr needs the complete Prepared to delete it, and the header only
// declares that type.
HMACSHA256Key::~HMACSHA256Key() = default;

std::string HMACSHA256Key::MAC(std::string_view data) const {
  DigestCtx ctx = newDigest();
  unsigned char inner[SHA256_DIGEST_LENGTH];
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  unsigned int len = 0;
  // Computes H(opad block, H(ipad block, data)). One local context serves both passes: the second
  // copy replaces the finished inner state with the outer one, and the stored states stay as the
  // constructor left them.
  if (EVP_MD_CTX_copy_ex(ctx.get(), prepared->inner.get()) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), inner, &len) != 1 ||
      EVP_MD_CTX_copy_ex(ctx.get(), prepared->outer.get()) != 1 ||
      EVP_DigestUpdate(ctx.get(), inner, sizeof inner) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), bytes(out), &len) != 1) {
    Fatalf("crypto: HMAC failed: {}", opensslError());
  }
  return out;
}

Result<std::string> SealAESGCM(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view additional) {
  CipherCtx ctx = TRY(gcmContext(key, nonce, true));
  std::string out(plaintext.size() + kAESGCMTagSize, '\0');
  int final = 0;
  // The tag exists only after EVP_CipherFinal_ex, so it is fetched last, into the 16 bytes behind
  // the ciphertext.
  if (!additionalData(ctx.get(), additional) || !cipherUpdate(ctx.get(), plaintext, bytes(out)) ||
      EVP_CipherFinal_ex(ctx.get(), bytes(out) + plaintext.size(), &final) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAESGCMTagSize,
                          bytes(out) + plaintext.size()) != 1) {
    return Err("crypto/cipher: {}", opensslError());
  }
  return out;
}

Result<std::string> OpenAESGCM(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view additional) {
  CipherCtx ctx = TRY(gcmContext(key, nonce, false));
  // Without this check the subtraction below would wrap around. Exactly 16 bytes is an empty body
  // whose tag is still verified.
  if (sealed.size() < kAESGCMTagSize) return Err("cipher: message authentication failed");
  std::string_view body = sealed.substr(0, sealed.size() - kAESGCMTagSize);
  // Copied because the ctrl call takes a non-const pointer.
  std::string tag(sealed.substr(body.size()));
  std::string out(body.size(), '\0');
  int final = 0;
  // out already holds decrypted bytes before the tag is compared in EVP_CipherFinal_ex, so it must
  // not leave this function unless that call succeeds.
  if (!additionalData(ctx.get(), additional) || !cipherUpdate(ctx.get(), body, bytes(out)) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAESGCMTagSize, tag.data()) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), bytes(out) + body.size(), &final) != 1) {
    // Emptying the queue keeps a later opensslError on this thread from reporting this failure as
    // its own.
    ERR_clear_error();
    return Err("cipher: message authentication failed");
  }
  return out;
}

uint32_t CRC32(std::string_view data, uint32_t crc) {
  uLong value = crc;
  while (!data.empty()) {
    // zlib takes a uInt length, so longer data goes in pieces, each continuing from the last
    // value. Empty data returns crc unchanged.
    size_t n = std::min<size_t>(data.size(), std::numeric_limits<uInt>::max());
    value = ::crc32(value, bytes(data), static_cast<uInt>(n));
    data.remove_prefix(n);
  }
  return static_cast<uint32_t>(value);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The size test comes first, as CRYPTO_memcmp would otherwise read past the shorter string.
  // Unlike memcmp, it does not stop at the first difference.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace panel::base
