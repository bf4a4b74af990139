/*
 * Creates DKIM key pairs and puts the domains' private keys where Exim reads them. GenerateDKIM
 * makes an RSA key with OpenSSL and returns the private half as PEM and the public half as base64.
 * stageDKIM writes one key file per domain that has a key, then an index from domain to file, and
 * finally removes key files that no longer belong to a domain.
 */
#include <dirent.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/mail/files.h"
#include "internal/mail/manager.h"

namespace panel::mail {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

}  // namespace

base::Result<DKIMKeyPair> GenerateDKIM() {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0 ||
      EVP_PKEY_keygen(ctx.get(), &raw) <= 0) {
    return base::Err("generate DKIM key: RSA key generation failed");
  }
  // Ownership is taken at once, so the error returns below free the key.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);

  // PKCS #1: the traditional "RSA PRIVATE KEY" form.
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0,
                                                   nullptr, nullptr) != 1) {
    return base::Err("generate DKIM key: encode private key");
  }
  char* data = nullptr;
  // data points into the buffer of the BIO, so the text is copied before the BIO is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  DKIMKeyPair pair;
  pair.PrivatePEM.assign(data, static_cast<size_t>(len));

  // The first call only measures the length. The second writes and advances the pointer it is
  // given, which is why p is separate from der.
  int derLen = i2d_PUBKEY(key.get(), nullptr);
  if (derLen <= 0) return base::Err("generate DKIM key: encode public key");
  std::string der(static_cast<size_t>(derLen), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_PUBKEY(key.get(), &p) != derLen) return base::Err("generate DKIM key: encode public key");
  pair.PublicB64 = base::Base64Encode(der);
  return pair;
}

base::Result<void> Manager::stageDKIM() const {
  unsigned gid = eximGID(opts.EximGroup);
  std::string dir = opts.EximDir + "/dkim";
  TRY(base::MkdirAll(dir, 0750));
  if (::chown(dir.c_str(), 0, gid) != 0) return base::Err(base::ErrnoError("chown " + dir));
  std::string index;
  std::set<std::string, std::less<>> written;
  for (const model::MailDomain& d : AllDomains()) {
    if (d.DKIMKey.empty()) continue;
    // Only a host name may name a file; anything else would leave the directory.
    if (!ValidHostName(d.Domain)) continue;
    std::string name = d.Domain + ".key";
    std::string path = dir + "/" + name;
    TRY(writeAtomicOwned(path, d.DKIMKey, 0640, gid));
    written.insert(name);
    index += d.Domain + ": " + path + "\n";
  }
  // The index follows the key files it names and precedes the removal of old ones, so neither the
  // old nor the new index loses a file it still needs while it is in place.
  TRY(writeAtomicOwned(opts.EximDir + "/dkim_keys", index, 0640, gid));
  if (DIR* dd = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(dd)) {
      std::string name = e->d_name;
      if (!name.ends_with(".key") || written.contains(name)) continue;
      // lstat does not follow links, so only regular files are removed and a symbolic link is left
      // alone.
      struct stat st {};
      std::string path = dir + "/" + name;
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
    }
    ::closedir(dd);
  }
  return {};
}

}  // namespace panel::mail
