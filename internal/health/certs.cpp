// Reading the certificates that the health checks watch.

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "internal/health/host.h"

namespace panel::health {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BIOPtr = std::unique_ptr<BIO, BIOFree>;

// Prints the name into a memory BIO in RFC 2253 form; empty when that fails.
std::string nameText(const X509_NAME* name) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return {};
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before bio frees it.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The BIO reads pem's bytes in place without a copy, so pem has to outlive it, as it does here.
// Null when no certificate can be read.
X509Ptr parse(const std::string& pem) {
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace

std::optional<certFacts> readCert(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // The first CERTIFICATE block that parses; other blocks (a key, a broken block) are passed over.
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string::npos) {
    size_t end = text.find(kEnd, pos);
    // A block without its end marker stops the search, as nothing after it can be delimited.
    if (end == std::string::npos) return std::nullopt;
    std::string block = text.substr(pos, end + kEnd.size() - pos) + "\n";
    // Moved on before parsing, so that each continue below goes to the next block instead of
    // finding this one again.
    pos = end + kEnd.size();
    X509Ptr cert = parse(block);
    if (!cert) continue;
    struct tm tm {};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) continue;
    certFacts f;
    f.NotAfter = base::Time::FromUnix(static_cast<int64_t>(timegm(&tm)));
    // Decided by comparing the two names as text; no signature is checked.
    f.SelfSigned =
        nameText(X509_get_issuer_name(cert.get())) == nameText(X509_get_subject_name(cert.get()));
    // Kept so that coversHost can parse the certificate again without reading the file.
    f.pem = std::move(block);
    return f;
  }
  return std::nullopt;
}

bool certFacts::coversHost(std::string_view host) const {
  X509Ptr cert = parse(pem);
  if (!cert) return false;
  // X509_check_host returns 1 for a match, 0 for none and a negative value on an error, so errors
  // count as not covered.
  return X509_check_host(cert.get(), host.data(), host.size(), 0, nullptr) == 1;
}

}  // namespace panel::health
