/*
 * Builds, stores and checks X.509 certificates and private keys as PEM text through OpenSSL.
 * Certificate creation starts from a fresh key: selfSigned fills in and signs the certificate, and
 * certPEM and keyPEM turn both into text, which is either returned or written to disk by
 * ensurePair. The checks go the other way, parsing PEM into owning pointers and asking OpenSSL
 * about names, times or the key. Failures are worded from OpenSSL's per-thread error queue, so
 * sslError has to run on the failing thread before another OpenSSL call. The one state that
 * outlives a call is what ReloadingCert's callback keeps behind a lock.
 */
#include "internal/tlsutil/tlsutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "internal/base/crypto.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace panel::tlsutil {
namespace {

// Makes an OpenSSL free function part of the pointer's type, so the owning pointers below carry no
// extra data and release their object on every return path. Free must return void, which is why
// BioPtr uses BIO_free_all: BIO_free returns an int and would not fit.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

std::string sslError() {
  // ERR_get_error hands out the oldest queued code, usually the root cause. The rest is cleared,
  // or a later failure would be reported with this one's leftovers.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The passphrase callback of keys read unattended: none is given, so an encrypted key fails.
int noPassphrase(char*, int, int, void*) { return -1; }

// Reading the reason empties the queue, so a failure can be worded once; a second call for the
// same failure would say "unknown error".
base::Error sslFailure(std::string_view what) {
  return base::Error(fmt::format("{}: {}", what, sslError()));
}

// The canonical text of an IP address, or "" when text is not one.
std::string canonicalIP(const std::string& text) {
  // Sixteen bytes hold an IPv6 address; an IPv4 address fills the first four. Equal addresses come
  // out as equal text: "0:0:0:0:0:0:0:1" gives "::1". A short form such as "127.1" is not accepted
  // and gives "".
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return inet_ntop(AF_INET, buf, out, sizeof out);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return inet_ntop(AF_INET6, buf, out, sizeof out);
  return "";
}

// Names sorted by the kind of entry they become, since a certificate stores a DNS name as text and
// an address as raw bytes, and verifiers look each up separately.
struct Names {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
};

Names splitNames(const std::vector<std::string>& names) {
  Names out;
  for (const std::string& raw : names) {
    std::string n(base::TrimSpace(raw));
    if (n.empty()) continue;
    (canonicalIP(n).empty() ? out.dns : out.ips).push_back(n);
  }
  return out;
}

// Builds the list that both certificates and signing requests carry. The returned pointer owns the
// stack with its entries, so an early return on a bad address also frees the entries already
// pushed.
base::Result<NamesPtr> subjectAltNames(const Names& names) {
  NamesPtr gens(sk_GENERAL_NAME_new_null());
  for (const std::string& d : names.dns) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, d.data(), static_cast<int>(d.size()));
    // The set0 call passes s to g, and the push passes g to the stack; freeing either here as well
    // would be a double free.
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(gens.get(), g);
  }
  for (const std::string& ip : names.ips) {
    // Parsed before the GENERAL_NAME is allocated, so a refused address leaves nothing loose to
    // free.
    ASN1_OCTET_STRING* a = a2i_IPADDRESS(ip.c_str());
    if (a == nullptr) return base::Err("invalid IP address {}", ip);
    GENERAL_NAME* g = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(g, GEN_IPADD, a);
    sk_GENERAL_NAME_push(gens.get(), g);
  }
  return gens;
}

// Both key makers give a null pointer when OpenSSL fails, and their callers test for it before
// use. The pairs kept on disk use the EC key, the pairs returned as text the RSA one.
KeyPtr newECKey() { return KeyPtr(EVP_EC_gen("P-256")); }
KeyPtr newRSAKey() { return KeyPtr(EVP_RSA_gen(2048)); }

// Appends at the end of the name (-1) as a component of its own (0), so the order of calls is the
// order in the subject. The length is passed along, so value needs no terminating NUL.
void addEntry(X509_NAME* name, const char* field, std::string_view value) {
  X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(value.data()),
                             static_cast<int>(value.size()), -1, 0);
}

// Parses value in the syntax of OpenSSL's configuration files. The certificate stands as both
// issuer and subject in the context because it signs itself, and no configuration database is
// attached, so value cannot refer to a section of one.
bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so ext is freed here whether or not it was added.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Parts of the certificate's subject. Callers set the ones they need by name, and selfSigned
// leaves an empty part out instead of writing an empty entry.
struct Subject {
  std::string commonName{};
  std::string organisation{};
  std::string country{};
};

// Creates a certificate for key, signed by that same key, valid for the given number of calendar
// years. The key stays the caller's. With no names at all the alternative-names extension is left
// out.
base::Result<X509Ptr> selfSigned(EVP_PKEY* key, const Subject& subject, const Names& names,
                                 int years) {
  X509Ptr cert(X509_new());
  // The field counts from zero, so 2 means version 3, the version that allows the extensions added
  // below.
  X509_set_version(cert.get(), 2);

  std::string serialBytes = base::RandomBytes(16);  // uniform in [0, 2^128)
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serialBytes.data()), 16, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);

  base::Time now = base::Time::Now().UTC();
  base::Time::Civil until = now.ToCivil();
  // Counting on the calendar takes leap days into account, which adding multiples of 365 days
  // would not.
  until.year += years;
  // Starts one hour (3600 seconds) in the past, so a client whose clock runs a little behind does
  // not see a certificate that is not yet valid.
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(now.Unix() - 3600));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()),
                static_cast<time_t>(base::Time::FromCivil(until).Unix()));

  // The name still belongs to the certificate: entries go straight into it, and it must not be
  // freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!subject.country.empty()) addEntry(name, "C", subject.country);
  if (!subject.organisation.empty()) addEntry(name, "O", subject.organisation);
  if (!subject.commonName.empty()) addEntry(name, "CN", subject.commonName);
  // Copies the subject as it stands, so it has to follow the last addEntry; issuer and subject
  // must be equal in a self-signed certificate.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);

  if (!addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !addExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE"))
    return base::Err(sslFailure("x509: build extensions"));
  if (!names.dns.empty() || !names.ips.empty()) {
    NamesPtr san = TRY(subjectAltNames(names));
    // The list is encoded into the certificate, so san keeps its ownership and is freed at the end
    // of the block.
    if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, san.get(), 0, X509V3_ADD_DEFAULT) != 1)
      return base::Err(sslFailure("x509: subject alternative names"));
  }
  // Signing comes last because the signature covers the fields and extensions above; a change
  // after it would invalidate the certificate. The call returns the signature's size, and 0 on
  // failure.
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) return base::Err(sslFailure("x509: sign"));
  return cert;
}

// Copies by length, as the memory belongs to the BIO, goes away with it and is not NUL-terminated.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

base::Result<std::string> certPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(bio.get(), cert) != 1) return base::Err(sslFailure("pem"));
  return bioText(bio.get());
}

// SEC 1 for EC keys and PKCS #1 for RSA keys, under their traditional labels.
base::Result<std::string> keyPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase are given, so the key is written unencrypted and can be read
  // unattended.
  if (PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) !=
      1)
    return base::Err(sslFailure("pem"));
  return bioText(bio.get());
}

// Writes a PEM file as the ensure operations do: create or truncate; mode only on creation.
base::Result<void> writePEM(const std::string& path, base::Result<std::string> pem, mode_t mode) {
  // An encoding failure arrives inside pem and is returned before the file is opened, because
  // O_TRUNC would already have emptied an existing one.
  if (!pem) return base::Err(pem.error().Wrap(fmt::format("encode pem {}", path)));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Err(base::ErrnoError("open " + path));
  std::string_view rest = *pem;
  // write may take fewer bytes than offered, so the loop goes on with the remainder. Empty text
  // writes nothing and leaves an empty file.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return base::Err(base::ErrnoError("write " + path, err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return base::Err(base::ErrnoError("close " + path));
  return {};
}

// The first PEM block of text, whatever its label, parsed as a certificate.
base::Result<X509Ptr> firstCertificate(std::string_view text) {
  // The BIO reads text in place without copying, so text must stay alive while it is in use.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* label = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &label, &header, &der, &len) != 1) {
    // The message needs no OpenSSL reason, and one left in the queue would turn up in a later
    // sslError.
    ERR_clear_error();
    return base::Err("not a PEM certificate");
  }
  // d2i_X509 moves the pointer it is given, so it gets a copy and der still marks the start of the
  // block to free.
  const unsigned char* p = der;
  X509Ptr cert(d2i_X509(nullptr, &p, len));
  OPENSSL_free(label);
  OPENSSL_free(header);
  OPENSSL_free(der);
  if (!cert) return base::Err(sslFailure("x509: parse certificate"));
  return cert;
}

// Addresses and host names need different checks, because X509_check_host does not look at IP
// entries. Both checks return negative numbers on internal errors, so the result is compared with
// 1 rather than used as a truth value.
bool hostMatches(X509* cert, std::string_view host) {
  std::string ip = canonicalIP(std::string(host));
  if (!ip.empty()) return X509_check_ip_asc(cert, ip.c_str(), 0) == 1;
  // The flags refuse wildcards inside a label, such as w*.example.com, and keep the common name
  // from counting even when the certificate has no DNS entry.
  return X509_check_host(cert, host.data(), host.size(),
                         X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                         nullptr) == 1;
}

// Lists the DNS entries in certificate order and passes over the other kinds; a certificate
// without alternative names gives an empty list. X509_get_ext_d2i decodes a fresh copy, which is
// freed before returning.
std::vector<std::string> dnsNames(X509* cert) {
  std::vector<std::string> out;
  auto* gens =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (gens == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(gens); i++) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type != GEN_DNS) continue;
    const ASN1_STRING* s = g->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(gens);
  return out;
}

// The first common name as the bytes stored, or "" when there is none. Starting from -1 makes the
// search include entry 0.
std::string commonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// Follows symbolic links, so a link to a regular file counts; a missing path or a directory does
// not.
bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the certificate file still serves: readable, unexpired, covering host (when asked) and
// every given address that parses.
bool stillCovers(const std::string& certPath, std::string_view host,
                 const std::vector<std::string>& ips) {
  auto text = base::ReadFile(certPath);
  if (!text) return false;
  auto cert = firstCertificate(*text);
  if (!cert) return false;
  // The comparison gives -1 for a time that has passed, 1 for one ahead and 0 for one it cannot
  // read, so an unreadable expiry counts as expired.
  if (X509_cmp_current_time(X509_get0_notAfter(cert->get())) <= 0) return false;
  if (!host.empty() && !hostMatches(cert->get(), host)) return false;
  for (const std::string& raw : ips) {
    std::string ip = canonicalIP(raw);
    // An address that does not parse is passed over because listenerNames leaves it out too;
    // demanding it would make a new pair at every call.
    if (!ip.empty() && X509_check_ip_asc(cert->get(), ip.c_str(), 0) != 1) return false;
  }
  return true;
}

// Keeps the pair on disk if it still serves, else replaces both files. names goes into a new
// certificate, while host and ips are what an existing one is tested for, so names must cover
// them, or the next call would replace the pair again.
base::Result<void> ensurePair(const std::string& certPath, const std::string& keyPath,
                              const Subject& subject, const Names& names, std::string_view host,
                              const std::vector<std::string>& ips) {
  if (isRegularFile(certPath) && isRegularFile(keyPath) && stillCovers(certPath, host, ips))
    return {};
  // Keeps the part up to the last slash: "tls/panel.crt" gives "tls/". Without a slash npos + 1
  // wraps to 0, dir is empty and no directory is made.
  std::string dir = certPath.substr(0, certPath.find_last_of('/') + 1);
  if (!dir.empty()) TRY(base::MkdirAll(dir, 0750));
  // Key and certificate are made in memory first, so a failure to generate or sign leaves the
  // files untouched.
  KeyPtr key = newECKey();
  if (!key) return base::Err(sslFailure("generate key"));
  X509Ptr cert = TRY(selfSigned(key.get(), subject, names, 10));
  TRY(writePEM(certPath, certPEM(cert.get()), 0644));
  return writePEM(keyPath, keyPEM(key.get()), 0600);
}

Names listenerNames(std::string_view host, const std::vector<std::string>& ips) {
  Names names;
  if (!host.empty()) names.dns.emplace_back(host);
  names.dns.emplace_back("localhost");
  names.ips = {"127.0.0.1", "::1"};
  for (const std::string& ip : ips)
    if (!canonicalIP(ip).empty()) names.ips.push_back(ip);
  return names;
}

}  // namespace

base::Result<void> EnsureSelfSigned(const std::string& certPath, const std::string& keyPath,
                                    std::string_view host, const std::vector<std::string>& ips) {
  return ensurePair(certPath, keyPath, {.commonName = std::string(host), .organisation = "Panel"},
                    listenerNames(host, ips), host, ips);
}

base::Result<void> EnsureDefaultCert(const std::string& certPath, const std::string& keyPath,
                                     const std::vector<std::string>& ips) {
  Names names = listenerNames("", ips);
  // With an empty host the list holds just "localhost", which is dropped here; the loopback
  // addresses stay.
  names.dns.clear();
  return ensurePair(certPath, keyPath, {.commonName = "default"}, names, "", ips);
}

base::Result<PEMPair> GenerateSelfSigned(const std::vector<std::string>& names) {
  if (names.empty()) return base::Err("no domain");
  KeyPtr key = newRSAKey();
  if (!key) return base::Err(sslFailure("generate key"));
  // The common name is the first name as given, while splitNames trims the names that clients are
  // matched against.
  X509Ptr cert = TRY(selfSigned(key.get(), {.commonName = names.front()}, splitNames(names), 1));
  return PEMPair{TRY(certPEM(cert.get())), TRY(keyPEM(key.get()))};
}

base::Result<PEMPair> GenerateCSR(const std::vector<std::string>& names, std::string_view org,
                                  std::string_view country) {
  if (names.empty()) return base::Err("no domain");
  KeyPtr key = newRSAKey();
  if (!key) return base::Err(sslFailure("generate key"));
  ReqPtr req(X509_REQ_new());
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  if (!country.empty()) addEntry(name, "C", country);
  if (!org.empty()) addEntry(name, "O", org);
  // Country, organisation, then common name: the order selfSigned uses as well.
  addEntry(name, "CN", names.front());
  X509_REQ_set_pubkey(req.get(), key.get());
  Names split = splitNames(names);
  if (!split.dns.empty() || !split.ips.empty()) {
    NamesPtr san = TRY(subjectAltNames(split));
    // A request has no extension field of its own; they travel as one attribute, which
    // X509_REQ_add_extensions encodes from this stack. The stack and its extension are therefore
    // freed whatever the outcome.
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, san.get());
    sk_X509_EXTENSION_push(exts, ext);
    int ok = X509_REQ_add_extensions(req.get(), exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (ok != 1) return base::Err(sslFailure("csr: subject alternative names"));
  }
  // Signed with the key it asks a certificate for, which proves possession of that key. Subject,
  // public key and extensions have to be in place by now.
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) == 0)
    return base::Err(sslFailure("csr: sign"));
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) return base::Err(sslFailure("pem"));
  // The cert member carries the signing request here.
  return PEMPair{bioText(bio.get()), TRY(keyPEM(key.get()))};
}

base::Result<void> ValidatePair(std::string_view certPEMText, std::string_view keyPEMText) {
  auto mismatch = [](std::string cause) {
    return base::Err("certificate and key do not match: {}", cause);
  };
  BioPtr certBio(BIO_new_mem_buf(certPEMText.data(), static_cast<int>(certPEMText.size())));
  // Skips PEM blocks with other labels until it meets a certificate, unlike firstCertificate,
  // which takes the first block whatever it is.
  X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!cert) return mismatch("no certificate: " + sslError());
  BioPtr keyBio(BIO_new_mem_buf(keyPEMText.data(), static_cast<int>(keyPEMText.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) return mismatch("no private key: " + sslError());
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    return mismatch("private key does not match public key");
  return {};
}

// Both files are read before either is parsed, so an unreadable key is reported ahead of a
// certificate that does not load.
base::Result<void> CheckPairFiles(const std::string& certPath, const std::string& keyPath) {
  auto certText = base::ReadFile(certPath);
  if (!certText) return base::Err("cannot read {}: {}", certPath, certText.error().message());
  auto keyText = base::ReadFile(keyPath);
  if (!keyText) return base::Err("cannot read {}: {}", keyPath, keyText.error().message());
  BioPtr certBio(BIO_new_mem_buf(certText->data(), static_cast<int>(certText->size())));
  X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!cert) return base::Err("certificate {} does not load: {}", certPath, sslError());
  BioPtr keyBio(BIO_new_mem_buf(keyText->data(), static_cast<int>(keyText->size())));
  // No passphrase callback: a key the server could not read unattended does not load here.
  KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
  if (!key) return base::Err("key {} does not load: {}", keyPath, sslError());
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    // The failed comparison leaves its own reason in the queue; the message below does not use it,
    // and a later sslError would pick it up.
    ERR_clear_error();
    return base::Err("the key {} does not belong to the certificate {}", keyPath, certPath);
  }
  return {};
}

base::Result<void> CertCoversHost(std::string_view certPEMText, std::string_view host) {
  X509Ptr cert = TRY(firstCertificate(certPEMText));
  if (hostMatches(cert.get(), host)) return {};
  // From here on the names serve the message alone. The common name stands in when there are no
  // DNS entries, although hostMatches does not accept it as cover.
  std::vector<std::string> names = dnsNames(cert.get());
  std::string issuedFor;
  if (names.empty()) {
    issuedFor = commonName(cert.get());
  } else {
    for (size_t i = 0; i < names.size(); i++) issuedFor += (i ? ", " : "") + names[i];
  }
  return base::Err("certificate does not cover {} (it is issued for: {})", host, issuedFor);
}

base::Result<Info> CertInfo(std::string_view certPEMText) {
  X509Ptr cert = TRY(firstCertificate(certPEMText));
  // struct tm counts years from 1900 and months from 0, while Civil takes them as written: tm_year
  // 125 and tm_mon 0 become year 2025, month 1.
  auto timeOf = [](const ASN1_TIME* t) {
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    ASN1_TIME_to_tm(t, &tm);
    return base::Time::FromCivil(
        {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0});
  };
  return Info{commonName(cert.get()), timeOf(X509_get0_notAfter(cert.get())), dnsNames(cert.get()),
              timeOf(X509_get0_notBefore(cert.get()))};
}

// Returns a callback that ignores the requested server name and serves one pair. It loads on the
// first call rather than here, so missing files show up as an error of that call.
httpd::GetCertificateFunc ReloadingCert(std::string certPath, std::string keyPath) {
  // Held through a shared_ptr so that copies of the callback share one cache and one lock, and the
  // state lives as long as the last copy.
  struct State {
    std::string certPath, keyPath;
    std::shared_mutex mu;  // guards pair and loadedAt
    std::shared_ptr<const httpd::Certificate> pair;
    struct timespec loadedAt = {0, 0};
  };
  auto st = std::make_shared<State>();
  st->certPath = std::move(certPath);
  st->keyPath = std::move(keyPath);
  return [st](std::string_view) -> base::Result<std::shared_ptr<const httpd::Certificate>> {
    struct timespec mtime = {0, 0};
    struct stat info;
    // Taken before the load: if the file is replaced in between, the older time is stored and the
    // next call loads again. A failed stat leaves zero, which leads to a load attempt unless zero
    // is the time recorded.
    if (::stat(st->certPath.c_str(), &info) == 0) mtime = info.st_mtim;
    auto same = [&](const timespec& a) {
      return a.tv_sec == mtime.tv_sec && a.tv_nsec == mtime.tv_nsec;
    };
    std::shared_ptr<const httpd::Certificate> cached;
    {
      // Handshakes that find the file unchanged share this lock and do not wait for each other.
      std::shared_lock lock(st->mu);
      if (st->pair && same(st->loadedAt)) return st->pair;
      cached = st->pair;
    }
    // Loads with no lock held, so a slow disk does not stall the other callers. Several may load
    // at once, and the last to finish sets the cache.
    auto loaded = httpd::Certificate::LoadFiles(st->certPath, st->keyPath);
    if (!loaded) {
      // loadedAt stays as it was, so the following calls try again until the files load. This
      // bridges the moment when a new certificate is in place and its key is not.
      if (cached) return cached;
      return base::Err(loaded.error());
    }
    std::unique_lock lock(st->mu);
    st->pair = *loaded;
    st->loadedAt = mtime;
    return *loaded;
  };
}

}  // namespace panel::tlsutil
