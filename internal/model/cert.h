#pragma once
// Stored certificates: SiteCert, one entry of a certificate library (a site's `certs` or the
// services' library), and ServicesTLS, the library of the panel's own services kept as the
// `services_tls` table of the configuration file.

#include <map>
#include <string>
#include <vector>

#include "internal/base/time.h"

namespace panel::model {

struct SiteCert {
  std::string ID;    // identifier within its library
  std::string Type;  // "letsencrypt", "selfsigned", "custom" or "csr"
  std::string Label;
  std::string CertFile;
  std::string KeyFile;
  std::string ChainFile;
  std::string CSRFile;  // for "csr": the request awaiting its certificate
  base::Time Created;

  template <class V>
  void fields(V& v) {
    v("ID", ID, "id");
    v("Type", Type, "type");
    v("Label", Label, "label");
    v("CertFile", CertFile, "cert_file");
    v("KeyFile", KeyFile, "key_file");
    v("ChainFile", ChainFile, "chain_file");
    v("CSRFile", CSRFile, "csr_file");
    v("Created", Created, "created");
  }
};

struct ServicesTLS {
  std::vector<SiteCert> Certs;
  std::map<std::string, std::string> Active;  // service ("panel", "mail", ...) to certificate id

  template <class V>
  void fields(V& v) {
    v("Certs", Certs, "certs");
    v("Active", Active, "active");
  }
};

}  // namespace panel::model
