#pragma once
// The certificate library as pages show it: one group per site or service with its
// certificate rows (CertLibRow, built by certRow from an entry), the body of the SSL overview
// and of the service certificates page. Each certificate file is read and parsed once per
// request through a CertCache.
//
//   CertCache cache;
//   CertLibRow row = certRow(T, cache, entry, /*active=*/true, host);

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/certs/sitecerts.h"
#include "internal/httpd/http.h"
#include "internal/i18n/i18n.h"
#include "internal/model/cert.h"
#include "internal/tlsutil/tlsutil.h"
#include "internal/tmpl/tmpl.h"

namespace panel::server {

struct CertLibRow {
  std::string CertID, Type, Label;
  std::vector<std::string> Hostnames;
  std::string From, To;  // YYYY-MM-DD; empty when the file gives nothing
  bool Expired = false;
  bool Active = false;
  bool IsCSR = false;
  bool Wildcard = false;
  bool HasKey = false, HasChain = false, HasCSR = false;
  std::string DropLabel;
  bool MailEligible = false;
  std::string MailReason;
};

struct SiteCertGroup {
  std::string SiteID, SiteDomain, Owner;
  std::vector<std::string> Aliases;
  std::string Desc;
  bool Stub = false;
  bool WildcardOK = false;
  bool SSLOn = false;
  std::vector<CertLibRow> Certs;
  std::string ActiveType, ActiveLabel;
  std::vector<std::string> ActiveHosts;
  std::string ActiveFrom, ActiveTo;
  bool ActiveExpired = false, ActiveWild = false;
  // Certificates of the owner's other sites that can serve this site.
  std::vector<certs::ReuseRow> Reusable;
};

struct CertLibView {
  bool IsAdmin = false;
  std::vector<std::string> Users;
  std::string User;
  std::vector<SiteCertGroup> Sites;
  std::string JobID, JobTitle;
};

// A template list of the strings.
tmpl::List stringList(const std::vector<std::string>& v);
// The plain 404 of the certificate endpoints.
void certNotFound(httpd::ResponseWriter& w);

tmpl::Value ToValue(const CertLibRow& r);
tmpl::Value ToValue(const SiteCertGroup& g);
tmpl::Value ToValue(const CertLibView& v);

// The parsed certificate files of one request, by path. read gives a file's text (the default
// follows no rule of its own; callers that read files an account controls pass a reader that
// follows no link).
class CertCache {
 public:
  using Reader = std::function<base::Result<std::string>(const std::string& path)>;
  explicit CertCache(Reader read = {});
  // The first certificate of the file, or nothing when it cannot be read or parsed.
  const std::optional<tlsutil::Info>& info(const std::string& path);

 private:
  Reader read;
  std::map<std::string, std::optional<tlsutil::Info>, std::less<>> seen;
};

// YYYY-MM-DD of t in UTC.
std::string ymd(const base::Time& t);

// One row of entry e: active tells whether it is the group's active entry, host is the name
// shown when the certificate file gives none.
CertLibRow certRow(const i18n::Catalog& T, CertCache& cache, const model::SiteCert& e, bool active,
                   std::string_view host);

// Copies the active row's facts into the group; clears them when no row is active.
void fillActive(SiteCertGroup& g);

}  // namespace panel::server
