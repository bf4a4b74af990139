#pragma once
// The SSL overview (section "ssl", "/app/ssl"): every site of an account (or, for an
// administrator, of all accounts) with its certificates, and the certificate manager, which
// lists each distinct certificate once and edits, deactivates or deletes it across the
// owner's sites ("cert-" actions posted to "/app/sites"). "/app/ssl/content" returns the PEM
// texts of one site certificate, "/app/ssl/download" downloads them; both answer 404 for
// anything the user may not see, so they do not tell whether a site exists.
//
//   SSLPages ssl({.cfg = cfg, .kit = kit, .jobs = jobs, .sites = sites, ...});
//   section("ssl", page(ssl, &SSLPages::handleSSL));

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/session.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/certs/inventory.h"
#include "internal/certs/renewal.h"
#include "internal/certs/sitecerts.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/job/manager.h"
#include "internal/server/certs/certlib.h"
#include "internal/site/lifecycle.h"
#include "internal/site/manager.h"
#include "internal/web/page.h"

namespace panel::server {

class PageKit;

struct AutoRenewInfo {
  bool Show = false;
  int64_t Certs = 0;
  std::string LastCheck, NextExpiry;
  int64_t DaysLeft = 0;
  std::string Err;
  std::string Failed;  // the certificates whose renewal failed in the last pass, joined
};

struct SSLOverview {
  CertLibView lib;  // IsAdmin, Users, User, Sites
  std::vector<certs::CertManagerRow> Manager;
  AutoRenewInfo Renew;
};
tmpl::Value ToValue(const SSLOverview& v);

// "never", or t as "2 Jan 15:04 UTC".
std::string renewCheckText(const base::Time& t);
// t as "2 Jan 2006".
std::string renewExpiryText(const base::Time& t);

struct SSLPagesDeps {
  const config::Store& cfg;
  PageKit& kit;
  job::Manager& jobs;
  site::Manager& sites;
  site::Lifecycle& life;
  certs::SiteCerts& siteCerts;
  // The user names of all hosting accounts.
  std::function<std::vector<std::string>()> accountNames;
  // The renewal state; unset shows no renewal card.
  std::function<certs::renewState::Snapshot()> renewSnapshot;
  std::function<certs::Expiry()> soonestExpiry;
  std::function<base::Result<void>(base::Writer&)> applyWeb;
};

class SSLPages {
 public:
  explicit SSLPages(SSLPagesDeps d) : deps(std::move(d)) {}

  void handleSSL(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleSSLContent(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  void handleSSLDownload(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  // The "cert-" actions posted to the sites page; false for one it does not know.
  bool handleCertManager(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page);

  // The page body for user (empty: all accounts; isAdmin shows the renewal card).
  SSLOverview overview(const i18n::Catalog& T, const std::string& user, bool isAdmin);
  // The distinct certificates of user's sites and mail domains (all for an empty user).
  std::vector<certs::CertManagerRow> userCerts(
      const std::function<std::string(std::string_view)>& T, const std::string& user);
  // As above, over files read once for the request and the sites already listed.
  std::vector<certs::CertManagerRow> userCerts(
      const std::function<std::string(std::string_view)>& T, const std::string& user,
      certs::SiteCerts::Files& files, const std::vector<model::Site>* listed = nullptr);
  // The jobs' bodies. certMutate switches every site of the owner serving certFile to a new
  // self-signed certificate and, with remove, drops the entries pointing at it; each site's
  // change runs in its lane.
  base::Result<void> certMutate(base::Writer& log, const std::string& owner,
                                const std::string& certFile, bool remove);
  base::Result<void> removeCertFiles(base::Writer& log, const model::Site& site,
                                     const model::SiteCert& e);

 private:
  // The site and entry named by the query when the session may see them.
  std::optional<std::pair<model::Site, model::SiteCert>> lookup(httpd::Request& r,
                                                                const auth::Session& s);
  // Runs change on the site in its lane as an edit job and waits for it; its log joins log.
  base::Result<void> inLane(base::Writer& log, const std::string& siteID, const std::string& owner,
                            const std::string& title, site::Lifecycle::Change change);

  SSLPagesDeps deps;
};

}  // namespace panel::server
