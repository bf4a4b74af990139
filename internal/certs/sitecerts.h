#pragma once
// The certificates of an account's sites as the pages use them: a site's store with its
// directory, group and home looked up (storeFor), reuse of another site's certificate of the
// same account, the Let's Encrypt issue of a site, the self-signed fallback and the
// account-wide inventory of the certificate manager. Record changes stay with the caller, who
// saves them in the site's lane; nothing here saves a site.
//
//   certs::SiteCerts sc({.cfg = cfg, .client = acme, .dns = dns, ...});
//   auto store = TRY(sc.storeFor(site));
//   TRY(sc.reuseCert(site, "other", "lk2v0q8x1a3b"));

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/acme/acme.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"
#include "internal/certs/challenge.h"
#include "internal/certs/sitestore.h"
#include "internal/config/config.h"
#include "internal/dns/manager.h"
#include "internal/model/site.h"
#include "internal/tlsutil/tlsutil.h"

namespace panel::certs {

// Whether a certificate can serve mail, and why not.
struct MailCheck {
  bool OK = false;
  std::string Reason;
};

// A mail domain's certificate, as the inventory lists it.
struct MailCertUse {
  std::string Domain, Owner, CertFile;
  base::Time Updated;
};

// What the site certificates need of mail. Until the mail pages set these, the stand-in
// (mailStandIn) answers every assignment with "mail is not installed on this server".
struct SiteMail {
  // Whether a certificate for names can serve the mail host of domain's mail domain.
  std::function<MailCheck(const std::vector<std::string>& names, std::string_view domain)> suitable;
  // Gives domain's mail host the files; empty when assigned, else the reason why not.
  std::function<std::string(std::string_view domain, const std::string& cert,
                            const std::string& key, const std::string& chain,
                            std::string_view label)>
      setForDomain;
  // Binds a site's entry to mail; empty when assigned, else the reason why not.
  std::function<std::string(std::string_view owner, bool isAdmin, std::string_view siteID,
                            std::string_view certID)>
      bind;
  // Whether the site's names can serve the mail host of its mail domain.
  std::function<bool(const model::Site&)> checkbox;
  // The mail domains of user (all for an empty user) that have a certificate path.
  std::function<std::vector<MailCertUse>(std::string_view user)> domainCerts;
};
SiteMail mailStandIn();

// One certificate of another site that can serve a site.
struct ReuseRow {
  std::string SourceID, SourceDomain, CertID, Label, Subject, Expires;
  bool Wildcard = false;
};

struct SiteCertsDeps {
  const config::Store& cfg;
  acme::Client& client;
  const dns::Manager& dns;
  Challenges& challenges;
  std::function<acme::Callback()> callback;
  std::function<base::Result<model::Site>(std::string_view id)> getSite;
  // The sites of owner in the store's order; all sites for an empty owner.
  std::function<base::Result<std::vector<model::Site>>(std::string_view owner)> sites;
  std::function<base::Result<std::string>(const std::string& user)> homeOf;
  std::function<base::Result<int64_t>(const std::string& user)> groupOf;
  // Whether a service pool entry, a mail domain or a webmail host relies on acme.sh's
  // registration of the domain.
  std::function<bool(const std::string& domain)> acmeOthers;
  SiteMail mail = mailStandIn();
  // The site's certificate directory; system::AccountSSLDir when unset.
  std::function<std::string(const std::string& user, const std::string& domain)> sslDir;
};

// The site's Let's Encrypt entry whose files lie in its certificate directory dir (the active
// one first, else the last listed) that a new Let's Encrypt certificate of the site replaces;
// nullptr when there is none.
const model::SiteCert* earlierLECert(const model::Site& site, const std::string& dir);

// Gives the certificate, key and chain files acme.sh installed to root and the group gid, the key
// readable by the group alone (0640), the others 0644, without following a link; failures are
// ignored.
void ownInstalledCert(const std::string& cert, const std::string& key, const std::string& chain,
                      int64_t gid);

// Whether a site of sites other than siteID uses path as its certificate path or in an entry.
bool certFileSharedElsewhere(const std::vector<model::Site>& sites, std::string_view siteID,
                             const std::string& path);

// The names of a Let's Encrypt request: the domain and "*."+domain when a wildcard is asked
// for and zoneOwned, else the domain and the asked aliases that are the site's, in the asked
// order. wildcard tells which.
std::vector<std::string> leNames(const model::Site& site, const std::vector<std::string>& asked,
                                 bool wantWildcard, bool zoneOwned, bool& wildcard);

// A certificate file's text and what its first certificate says.
struct CertFacts {
  std::string text;
  std::optional<tlsutil::Info> info;
};
// Gives the facts of a file of a site's owner; nullptr when it cannot be read.
using FactsOf = std::function<const CertFacts*(const model::Site& owner, const std::string& path)>;

// Whether one of the certificate's DNS names matches host, as the TLS check matches them (a
// wildcard stands for exactly one leading label; the subject is not looked at).
bool infoCoversHost(const tlsutil::Info& info, std::string_view host);

// The reuse candidates for site among the owner's other sites (in order): certificates that
// cover the site's domain, are not expired, are no request and are not used by site already;
// a file shared by several sites is offered once.
std::vector<ReuseRow> reuseCandidates(const model::Site& site,
                                      const std::vector<model::Site>& ownerSites,
                                      const FactsOf& facts, base::Time now);

class SiteCerts {
 public:
  class Files;
  explicit SiteCerts(SiteCertsDeps d) : deps(std::move(d)) {}

  const SiteCertsDeps& d() const { return deps; }
  std::string sslDirOf(const model::Site& site) const;
  // The store of site's certificate directory.
  base::Result<SiteCertStore> storeFor(const model::Site& site) const;
  // The text of a certificate file of site's owner: below the owner's home no link is
  // followed.
  base::Result<std::string> readFile(const model::Site& site, const std::string& path) const;

  // Whether the zone covering site's domain is managed here and belongs to the site's owner.
  bool wildcardOK(const model::Site& site) const;
  // Another site of the owner, or a mail domain record, uses path.
  bool sharedElsewhere(const model::Site& site, const std::string& path) const;

  base::Result<void> reuseCert(model::Site& site, std::string_view sourceID,
                               std::string_view certID) const;
  // With files, the certificate files of a request are read and parsed once across calls.
  std::vector<ReuseRow> reusableCerts(const model::Site& site, Files* files = nullptr) const;
  // Seeds the site's certificate from before the list, stores a new self-signed certificate
  // for its names and activates it.
  base::Result<model::SiteCert> fallbackSelfSigned(model::Site& site) const;
  // Issues through acme.sh and installs the files in the site's certificate directory; the
  // new entry (not yet in the site's list).
  base::Result<model::SiteCert> issueLECert(const model::Site& site,
                                            const std::vector<std::string>& names, bool autorenew,
                                            bool wildcard, base::Writer& log) const;
  // acme.sh forgets domain unless another entry relies on its registration (site entries
  // other than certID of siteID, the service pool, mail domains, webmail hosts).
  void acmeRemoveUnused(const std::string& domain, std::string_view siteID,
                        std::string_view certID) const;

 private:
  SiteCertsDeps deps;
};

// The certificate files of one request: each account's home looked up once, each file of an
// account read and parsed once.
class SiteCerts::Files {
 public:
  explicit Files(const SiteCerts& sc) : sc(sc) {}
  const CertFacts* get(const model::Site& owner, const std::string& path);
  FactsOf fn() {
    return [this](const model::Site& o, const std::string& p) { return get(o, p); };
  }

 private:
  const SiteCerts& sc;
  std::map<std::string, std::optional<std::string>, std::less<>> homes;
  std::map<std::string, std::optional<CertFacts>, std::less<>> files;
};

}  // namespace panel::certs
