#pragma once
// Certificate primitives shared by the panel: self-signed pairs kept on disk for the panel's own
// listener and the placeholder default host, self-signed certificates and signing requests for
// sites and services, checks of uploaded pairs and of the names a certificate covers, a summary
// of a certificate, and the listener's certificate callback that picks up a replaced certificate
// file at the next handshake. Everything is PEM text, on disk or in memory.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/httpd/server.h"

namespace panel::tlsutil {

// A PEM certificate (or signing request) with its PEM private key.
struct PEMPair {
  std::string cert;
  std::string key;
};

// Keeps a ten-year self-signed ECDSA P-256 pair at the two paths that covers host, "localhost",
// 127.0.0.1, ::1 and every address of ips that parses; an existing covering, unexpired pair is
// left alone.
base::Result<void> EnsureSelfSigned(const std::string& certPath, const std::string& keyPath,
                                    std::string_view host, const std::vector<std::string>& ips);

// The same for the default virtual host: common name "default", addresses only.
base::Result<void> EnsureDefaultCert(const std::string& certPath, const std::string& keyPath,
                                     const std::vector<std::string>& ips);

// A one-year self-signed RSA 2048 certificate for the names (addresses among them become IP
// entries); the first name, untrimmed, is the common name. Fails with "no domain" for no names.
base::Result<PEMPair> GenerateSelfSigned(const std::vector<std::string>& names);

// A signing request with a fresh RSA 2048 key, built like GenerateSelfSigned; organisation and
// country go into the subject only when not empty.
base::Result<PEMPair> GenerateCSR(const std::vector<std::string>& names, std::string_view org,
                                  std::string_view country);

// Whether the private key (PKCS #1, PKCS #8 or SEC 1) belongs to the first certificate of the
// chain: "certificate and key do not match: ..." otherwise.
base::Result<void> ValidatePair(std::string_view certPEM, std::string_view keyPEM);

// Whether the pair of files would load in a web server: the certificate file's first
// certificate and the key file's private key parse, and the key is the certificate's.
// Errors: "cannot read <path>: ...", "certificate <path> does not load: ...", "key <path> does
// not load: ...", "the key <key> does not belong to the certificate <cert>".
base::Result<void> CheckPairFiles(const std::string& certPath, const std::string& keyPath);

// Whether the certificate (the first PEM block) covers host by the usual host-name rules.
base::Result<void> CertCoversHost(std::string_view certPEM, std::string_view host);

struct Info {
  std::string CommonName;
  base::Time NotAfter;
  std::vector<std::string> DNSNames;
  base::Time NotBefore;
};

// The common name, expiry and DNS names of the first PEM block.
base::Result<Info> CertInfo(std::string_view certPEM);

// The listener's certificate callback over the two files: the pair is loaded again whenever the
// certificate file's modification time changes; a pair that fails to load leaves the previous
// one in service.
httpd::GetCertificateFunc ReloadingCert(std::string certPath, std::string keyPath);

}  // namespace panel::tlsutil
