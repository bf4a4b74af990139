#include "internal/certs/pasted.h"

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <set>

#include "internal/tlsutil/tlsutil.h"

namespace panel::certs {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool isKeyType(std::string_view type) { return type.ends_with("PRIVATE KEY"); }

X509Ptr parseCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  return X509Ptr(x, X509_free);
}

// The subject's common name (or the whole subject) for messages.
std::string subjectOf(X509* x) {
  X509_NAME* name = X509_get_subject_name(x);
  char buf[256] = "";
  if (X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf) > 0) return buf;
  char* line = X509_NAME_oneline(name, nullptr, 0);
  std::string out = line ? line : "?";
  OPENSSL_free(line);
  return out;
}

// The certificate blocks of text, each parsed; what refuses the field otherwise.
base::Result<std::vector<std::pair<std::string, X509Ptr>>> certBlocks(std::string_view text,
                                                                      std::string_view what) {
  std::vector<std::pair<std::string, X509Ptr>> out;
  auto blocks = pemBlocks(text);
  for (const PEMBlock& b : blocks) {
    if (isKeyType(b.type)) {
      return base::Err(
          "That is a private key, not {}: paste the key into the key field only, and keep it "
          "out of certificate fields",
          what);
    }
  }
  int n = 0;
  for (const PEMBlock& b : blocks) {
    if (b.type != "CERTIFICATE") continue;
    ++n;
    X509Ptr x = parseCert(b.text);
    if (!x) {
      return base::Err("That is not {}: its certificate block {} is damaged or incomplete", what,
                       n);
    }
    out.emplace_back(b.text, std::move(x));
  }
  if (out.empty()) {
    return base::Err(
        "That is not {}: no block from \"-----BEGIN CERTIFICATE-----\" to "
        "\"-----END CERTIFICATE-----\" was found",
        what);
  }
  return out;
}

// The base64 body of a block without line breaks: two pastes of one certificate compare equal.
std::string body(const std::string& block) {
  std::string out;
  size_t start = block.find('\n');
  size_t end = block.rfind(kEnd);
  for (size_t i = start; i < end; ++i) {
    char c = block[i];
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') out += c;
  }
  return out;
}

}  // namespace

std::vector<PEMBlock> pemBlocks(std::string_view text) {
  std::vector<PEMBlock> out;
  size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    size_t typeStart = pos + kBegin.size();
    size_t typeEnd = text.find(kDashes, typeStart);
    size_t eol = text.find('\n', typeStart);
    if (typeEnd == std::string_view::npos || (eol != std::string_view::npos && typeEnd > eol)) {
      pos = typeStart;
      continue;
    }
    std::string type(text.substr(typeStart, typeEnd - typeStart));
    std::string endLine = std::string(kEnd) + type + std::string(kDashes);
    size_t end = text.find(endLine, typeEnd);
    // A block that begins again before it ends is no block: the inner one may be.
    size_t again = text.find(kBegin, typeEnd);
    if (end == std::string_view::npos || (again != std::string_view::npos && again < end)) {
      pos = typeStart;
      continue;
    }
    std::string block;
    for (char c : text.substr(pos, end + endLine.size() - pos)) {
      if (c != '\r') block += c;
    }
    out.push_back({type, block + "\n"});
    pos = end + endLine.size();
  }
  return out;
}

base::Result<std::string> cleanCertificatePEM(std::string_view text) {
  auto certs = TRY(certBlocks(text, "a certificate"));
  std::string out;
  for (const auto& [pem, x] : certs) out += pem;
  return out;
}

base::Result<std::string> cleanKeyPEM(std::string_view text) {
  for (const PEMBlock& b : pemBlocks(text)) {
    if (!isKeyType(b.type)) continue;
    if (b.type == "ENCRYPTED PRIVATE KEY") {
      return base::Err(
          "That private key is protected by a passphrase: paste it without one "
          "(openssl pkey -in key.pem)");
    }
    BIO* bio = BIO_new_mem_buf(b.text.data(), static_cast<int>(b.text.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!key) return base::Err("That is not a private key: its key block is damaged or incomplete");
    EVP_PKEY_free(key);
    return b.text;
  }
  return base::Err(
      "That is not a private key: no block from \"-----BEGIN PRIVATE KEY-----\" "
      "(or RSA/EC PRIVATE KEY) to its END line was found");
}

base::Result<std::string> cleanChainPEM(std::string_view text, std::string_view certPEM) {
  if (pemBlocks(text).empty() && text.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return std::string();
  auto chain = TRY(certBlocks(text, "a CA chain"));
  auto leaf = TRY(certBlocks(certPEM, "a certificate"));
  X509* below = leaf.back().second.get();
  std::string out;
  for (size_t i = 0; i < chain.size(); ++i) {
    X509* ca = chain[i].second.get();
    if (X509_check_ca(ca) <= 0) {
      return base::Err(
          "The CA chain holds a certificate that is not a CA certificate: {} "
          "(certificate {} of the chain)",
          subjectOf(ca), i + 1);
    }
    EVP_PKEY* pub = X509_get0_pubkey(ca);
    if (X509_check_issued(ca, below) != X509_V_OK || pub == nullptr ||
        X509_verify(below, pub) != 1) {
      return base::Err(
          "The CA chain does not fit: certificate {} of the chain ({}) did not sign "
          "{}; paste the chain in order, starting with the issuer of the certificate",
          i + 1, subjectOf(ca), subjectOf(below));
    }
    out += chain[i].first;
    below = ca;
  }
  return out;
}

base::Result<PastedPair> cleanPastedPair(std::string_view cert, std::string_view key,
                                         std::string_view chain) {
  PastedPair out;
  out.cert = TRY(cleanCertificatePEM(cert));
  out.key = TRY(cleanKeyPEM(key));
  if (!tlsutil::ValidatePair(out.cert, out.key)) {
    return base::Err(
        "The private key does not belong to this certificate: paste the key that was made "
        "together with it");
  }
  out.chain = TRY(cleanChainPEM(chain, out.cert));
  return out;
}

std::string fullChainPEM(std::string_view certPEM, std::string_view chainPEM) {
  std::string out;
  std::set<std::string> have;
  for (std::string_view part : {certPEM, chainPEM}) {
    for (const PEMBlock& b : pemBlocks(part)) {
      if (b.type != "CERTIFICATE" || !have.insert(body(b.text)).second) continue;
      out += b.text;
    }
  }
  return out;
}

}  // namespace panel::certs
