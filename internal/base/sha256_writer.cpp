/*
 * Feeds each chunk to an OpenSSL digest context before handing it on, until Hex finishes the
 * digest and turns it into text.
 */
#include "internal/base/sha256_writer.h"

#include <openssl/evp.h>

#include "internal/base/encoding.h"

namespace panel::base {

struct SHA256Writer::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

SHA256Writer::SHA256Writer(Writer* next) : st(std::make_unique<State>()), next(next) {
  EVP_DigestInit_ex(st->ctx, EVP_sha256(), nullptr);
}

// Defined here because unique_ptr can delete State only where the type is complete.
SHA256Writer::~SHA256Writer() = default;

Result<void> SHA256Writer::Write(std::string_view data) {
  EVP_DigestUpdate(st->ctx, data.data(), data.size());
  if (next) return next->Write(data);
  return {};
}

std::string SHA256Writer::Hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(st->ctx, md, &n);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

}  // namespace panel::base
