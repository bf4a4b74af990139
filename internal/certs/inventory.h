#pragma once
// The distinct certificates of an account (or of all accounts): every site entry and mail
// domain certificate grouped by the certificate's fingerprint, so one file used by several
// sites, and identical copies of one certificate, form one row; entries whose file cannot be
// read or parsed form rows of their own. Each certificate file is parsed once.
//
//   auto cls = TRY(parseCertClass(pem));          // issuer, names, dates, fingerprint
//   std::vector<CertManagerRow> rows = buildInventory(sites, mailCerts, in);

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/certs/sitecerts.h"
#include "internal/model/site.h"

namespace panel::certs {

// What a certificate says of itself.
struct CertClass {
  std::string Issuer;  // display name: first organisation, else common name; "Self-signed"
  std::vector<std::string> DNSNames;
  base::Time NotBefore, NotAfter;
  bool SelfSigned = false, Staging = false;
  std::string Fingerprint;  // SHA-256 of the DER bytes, 64 lower-case hex digits
};
base::Result<CertClass> parseCertClass(std::string_view pem);

struct CertSiteRef {
  std::string Domain;
  bool Active = false;
};

struct CertManagerRow {
  std::string Key, Type, Issuer;
  std::vector<std::string> Hostnames;
  std::string From, To, Created, Status;
  bool Trusted = false, Warn = false, Expired = false, IsCSR = false;
  std::string Owner;
  std::vector<CertSiteRef> Sites;
  bool ActiveOnAny = false;
  std::string RepSiteID, RepCertID;
  bool HasKey = false, HasChain = false, HasCSR = false;
  bool MailEligible = false;
  std::string MailReason;
  bool MailOnly = false;
  std::string MailDomain;
};

struct InventoryInputs {
  // The class of a certificate file of a site's owner, or an error (parsed once per path).
  std::function<base::Result<CertClass>(const model::Site& site, const std::string& path)> classOf;
  // The class of a mail domain's certificate file.
  std::function<base::Result<CertClass>(const MailCertUse& m)> mailClassOf;
  // The catalog text of a key.
  std::function<std::string(std::string_view key)> T;
  std::function<MailCheck(const std::vector<std::string>& names, std::string_view domain)> suitable;
  base::Time now;
};

// The grouping key of an entry: the fingerprint when its certificate file can be classified,
// else "x|" type "|" request path "|" certificate path.
std::string certMetaKey(const model::SiteCert& e, const base::Result<CertClass>* cls);

// The rows, newest first by the earliest creation time of their entries; rows without one
// come last; ties keep the order of discovery.
std::vector<CertManagerRow> buildInventory(const std::vector<model::Site>& sites,
                                           const std::vector<MailCertUse>& mail,
                                           const InventoryInputs& in);

}  // namespace panel::certs
