// The certificates area: the site certificate store, the ACME callbacks, the service
// certificates' sources and page, the SSL overview and the certificate manager.

#include "internal/acme/acme.h"
#include "internal/base/strings.h"
#include "internal/certs/challenge.h"
#include "internal/certs/inuse.h"
#include "internal/certs/pool.h"
#include "internal/certs/renewal.h"
#include "internal/certs/sitecerts.h"
#include "internal/certs/sources.h"
#include "internal/dns/manager.h"
#include "internal/mail/manager.h"
#include "internal/server/certs/acme_callbacks.h"
#include "internal/server/certs/ssl.h"
#include "internal/server/certs/svcssl.h"
#include "internal/server/facts.h"
#include "internal/server/page_kit.h"
#include "internal/server/server.h"
#include "internal/server/wire/wire.h"
#include "internal/site/lifecycle.h"
#include "internal/site/manager.h"

namespace panel::server {

// Builds the server's certificate objects in the order they need each other: the site certificate
// store, the ACME callbacks, the service certificates' sources and their page, then the SSL pages.
// What is dereferenced here, such as the ACME client, the challenges, the pool, the kit and the
// jobs, must exist before wireCerts runs. The callbacks look up the rest through the server when
// called, so the server has to outlive these objects. Certificate manager requests go straight to
// the SSL pages and need the wiring done first.
bool handleCertManager(Server& s, httpd::ResponseWriter& w, httpd::Request& r,
                       const web::Page& page) {
  return s.sslPages->handleCertManager(w, r, page);
}

void wireCerts(Server& s) {
  s.siteCerts = std::make_unique<certs::SiteCerts>(certs::SiteCertsDeps{
      .cfg = s.cfg,
      .client = *s.acme,
      .dns = siteZones(s),
      .challenges = *s.acmeChallenges,
      .callback = [&s] { return acmeCallback(s); },
      .getSite = [&s](std::string_view id) { return siteRecords(s).Get(id); },
      .sites =
          [&s](std::string_view owner) {
            // An empty owner stands for every site, not for the sites without an owner.
            return owner.empty() ? siteRecords(s).List() : siteRecords(s).ListByOwner(owner);
          },
      .homeOf = [&s](const std::string& user) -> base::Result<std::string> {
        // A failed lookup is handed on as the error, so the caller can tell it from an empty home.
        return TRY(s.kit->homeOf(user)).home;
      },
      .groupOf = [&s](const std::string& user) -> base::Result<int64_t> {
        return TRY(s.kit->homeOf(user)).gid;
      },
      // The pool's Let's Encrypt entries are all for the panel's host name.
      .acmeOthers =
          [&s](const std::string& domain) {
            // Mail's claims come first because they can hold for any domain, while the pool counts
            // for one name alone.
            if (webmailHostRelies(s, domain) || mailDomainRelies(s, domain)) return true;
            // With the domain known to be the panel's host name, a single letsencrypt entry
            // settles it, without comparing the names in that entry. The configured name is
            // trimmed, so stray spaces around it do not hide a match.
            if (domain != base::TrimSpace(s.cfg.Get()->Panel.Hostname)) return false;
            for (const model::SiteCert& c : s.svcPool->svcPoolRead().Certs)
              if (c.Type == "letsencrypt") return true;
            return false;
          },
      .mail = siteMailOf(s),
      .sslDir = {}});
  // The redeploy callback keeps the pool pointer taken here, so the pool must not be replaced
  // afterwards; the mail callback looks up its manager at each call.
  s.acmeCallbacks = std::make_unique<ACMECallbacks>(ACMECallbacksDeps{
      .token = s.acmeDNSToken,
      .dns = siteZones(s),
      .challenges = *s.acmeChallenges,
      .reloadWeb = certs::reloadWebServers,
      // The mail certificates' renewals: their staged copies follow.
      .applyMail =
          [&s] {
            base::NullWriter discard;
            // Does nothing while mail is not installed; otherwise both the output and the outcome
            // are dropped, so a failed apply goes unreported here.
            if (s.cfg.Get()->Mail.Installed) (void)s.mail->Apply(discard);
          },
      .redeployServiceCerts =
          [pool = s.svcPool.get()](base::Writer& w) { pool->redeployServiceCerts(w); }});
  s.svcSources = std::make_unique<certs::Sources>(
      certs::SourcesDeps{.cfg = s.cfg,
                         .pool = *s.svcPool,
                         .client = *s.acme,
                         .challenges = *s.acmeChallenges,
                         .dns = siteZones(s),
                         .callback = [&s] { return acmeCallback(s); }});
  s.svcSSLPage = std::make_unique<SvcSSLPage>(SvcSSLPageDeps{.cfg = s.cfg,
                                                             .kit = *s.kit,
                                                             .jobs = *s.jobs,
                                                             .pool = *s.svcPool,
                                                             .sources = *s.svcSources,
                                                             .dns = siteZones(s),
                                                             .applyWeb = s.applyWeb});
  s.sslPages = std::make_unique<SSLPages>(
      SSLPagesDeps{.cfg = s.cfg,
                   .kit = *s.kit,
                   .jobs = *s.jobs,
                   .sites = siteRecords(s),
                   .life = siteLife(s),
                   .siteCerts = *s.siteCerts,
                   .accountNames =
                       [&s] {
                         auto names = s.accounts->accountNames();
                         // A failed listing becomes an empty list.
                         return names ? *names : std::vector<std::string>{};
                       },
                   .renewSnapshot = [&s] { return s.renewal->snapshot(); },
                   .soonestExpiry = [] { return certs::soonestCertExpiry(); },
                   .applyWeb = s.applyWeb});
}

}  // namespace panel::server
