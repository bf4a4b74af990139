#pragma once
// Certificates, keys and CA chains that people paste into a form. Whatever surrounds the PEM
// blocks (a greeting, a web page, a second key) is dropped, only blocks of the field's kind
// are kept, and each one must parse; a CA chain must consist of CA certificates that sign the
// leaf and one another in the order given. Refusals say in plain words what is wrong with the
// field ("That is not a certificate: …"), never the TLS library's error codes.
//
//   auto cert = TRY(certs::cleanCertificatePEM(form.cert));
//   auto chain = TRY(certs::cleanChainPEM(form.chain, cert));
//   std::string served = certs::fullChainPEM(cert, chain);  // what the web servers send

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace panel::certs {

// One PEM block: its type ("CERTIFICATE", "PRIVATE KEY", ...) and its text from the BEGIN line
// to the END line, with a newline.
struct PEMBlock {
  std::string type;
  std::string text;
};
// The complete PEM blocks of text in order; anything between and around them is left out.
std::vector<PEMBlock> pemBlocks(std::string_view text);

// The certificate blocks of a certificate field (the first is the leaf; intermediates pasted
// after it stay). A private key, no certificate or one that does not parse is refused.
base::Result<std::string> cleanCertificatePEM(std::string_view text);
// The private key block of a key field; anything else, or a key that does not parse, is
// refused.
base::Result<std::string> cleanKeyPEM(std::string_view text);
// The certificates of a CA chain field (empty stays empty): each a CA certificate, the first
// signing the leaf of certPEM (the last certificate of certPEM when it holds intermediates),
// each further one signing the one before it. A private key is refused.
base::Result<std::string> cleanChainPEM(std::string_view text, std::string_view certPEM);

// A pasted certificate, key and chain, each cleaned as above, the key checked to belong to the
// certificate.
struct PastedPair {
  std::string cert, key, chain;
};
base::Result<PastedPair> cleanPastedPair(std::string_view cert, std::string_view key,
                                         std::string_view chain);

// The certificate file a TLS server sends from: the certificates of certPEM followed by those
// of chainPEM that it does not hold already, so that no certificate is sent twice.
std::string fullChainPEM(std::string_view certPEM, std::string_view chainPEM);

}  // namespace panel::certs
