// The certificate manager's actions ("cert-save", "cert-deactivate", "cert-delete"): each acts
// on a certificate's files across all sites of the owning account. The jobs run unlaned, but
// every site record they change is changed by an edit job in that site's lane, awaited, so
// they never lose an edit of the SSL tab nor an issued certificate.

#include <fmt/format.h>
#include <unistd.h>

#include "internal/base/strings.h"
#include "internal/server/certs/ssl.h"
#include "internal/server/jobreply.h"

namespace panel::server {
namespace {

constexpr std::string_view kBack = "/app/ssl";

}  // namespace

// Starts the change as a job of its own under the site's reference and blocks until it has ended.
// The job's log is copied to the caller's before the result is returned, so the output of a failed
// edit is seen as well.
base::Result<void> SSLPages::inLane(base::Writer& log, const std::string& siteID,
                                    const std::string& owner, const std::string& title,
                                    site::Lifecycle::Change change) {
  site::Lifecycle* life = &deps.life;
  auto j = deps.jobs.StartOwnedRef(title, "site:" + siteID, owner,
                                   [life, siteID, change = std::move(change)](job::Job& l) {
                                     return life->RunEdit(siteID, change, l);
                                   });
  auto done = deps.jobs.Wait(j->ID);
  if (auto text = deps.jobs.Log(j->ID)) TRY(log.Write(*text));
  return done;
}

// Works on the entry as it was before certMutate ran, because by then the records no longer list
// it.
base::Result<void> SSLPages::removeCertFiles(base::Writer& log, const model::Site& site,
                                             const model::SiteCert& e) {
  // Only files of the site's certificate directory are the panel's to remove; a certificate
  // from before the list that still lies elsewhere stays.
  std::string dir = deps.siteCerts.sslDirOf(site);
  // The last component of the site's directory is cut off and the slash kept: "/x/ssl/a.test"
  // gives "/x/ssl/".
  std::string root = dir.substr(0, dir.rfind('/') + 1);  // the account's certificate tree
  // The result of unlink is not looked at, so a file that is already gone does not keep the others
  // from being removed.
  for (const std::string* p : {&e.CertFile, &e.KeyFile, &e.ChainFile, &e.CSRFile}) {
    if (p->empty() || !p->starts_with(root)) continue;
    std::string_view rest = std::string_view(*p).substr(root.size());
    size_t slash = rest.find('/');
    // What follows the root must be exactly one directory and one name. "a.test/cert.pem" passes;
    // "cert.pem", "a.test/old/cert.pem", "../cert.pem" and "a.test/.." do not. The directory may
    // be that of another site of the account.
    bool inSiteDir = slash != std::string_view::npos && slash > 0 &&
                     rest.find('/', slash + 1) == std::string_view::npos &&
                     rest.substr(0, slash) != ".." && rest.substr(slash + 1) != "..";
    if (inSiteDir) ::unlink(p->c_str());
  }
  if (e.Type == "letsencrypt") deps.siteCerts.acmeRemoveUnused(site.Domain, site.ID, e.ID);
  return log.Write("==> certificate files removed from disk\n");
}

// The certificate is identified by its file path, so one call reaches each of the owner's sites
// that uses or lists that file. The sites are changed one after another, and the first failure
// ends the loop with the earlier sites already changed.
base::Result<void> SSLPages::certMutate(base::Writer& log, const std::string& owner,
                                        const std::string& certFile, bool remove) {
  // An empty path would equal the empty CertFile of a site without a certificate.
  // handleCertManager passes one when cert_id matched no entry, and the job then fails here.
  if (certFile.empty()) return base::Err("certificate not found");
  auto sites = TRY(deps.siteCerts.d().sites(owner));
  certs::SiteCerts* sc = &deps.siteCerts;
  for (const model::Site& listed : sites) {
    bool touches = listed.TLS.CertFile == certFile;
    for (const model::SiteCert& c : listed.TLS.Certs) touches = touches || c.CertFile == certFile;
    if (!touches) continue;
    // Shared with the closure, which is handed on to a job. Reading it after inLane is sound
    // because inLane waits for that job.
    auto switched = std::make_shared<bool>(false);
    TRY(inLane(log, listed.ID, owner, remove ? "Delete certificate" : "Deactivate certificate",
               [sc, certFile, remove, switched](model::Site& s) -> base::Result<void> {
                 // Asked again on the record the edit hands in, since the listed copy may be out
                 // of date by the time the lane is free. The switch comes before the erase, so
                 // when it fails the entry is still listed.
                 if (s.TLS.CertFile == certFile) {
                   TRY(sc->fallbackSelfSigned(s));
                   *switched = true;
                 }
                 if (remove) {
                   // Drops each entry with this file, duplicates too; a deactivation leaves the
                   // list as it is.
                   std::erase_if(s.TLS.Certs,
                                 [&](const model::SiteCert& c) { return c.CertFile == certFile; });
                 }
                 return {};
               }));
    if (*switched) {
      TRY(log.Write(fmt::format("==> {}: switched to a self-signed certificate\n", listed.Domain)));
    }
  }
  return {};
}

// Returns false only for an action that is not one of these three, so the caller can try other
// handlers; true means the reply has been written.
bool SSLPages::handleCertManager(httpd::ResponseWriter& w, httpd::Request& r,
                                 const web::Page& page) {
  std::string action = r.FormValue("action");
  if (action != "cert-save" && action != "cert-deactivate" && action != "cert-delete") return false;
  auto site = deps.sites.Get(r.FormValue("id"));
  // An unknown site and a site of another account get the same reply, one without a job.
  if (!site || (!page.IsAdmin && site->Owner != page.ActingAs)) {
    jobResponse(w, r, "", kBack);
    return true;
  }
  // Copied out of the request and the site because the jobs below capture by value and may run
  // after this call has returned.
  std::string certID = r.FormValue("cert_id");
  std::string owner = site->Owner;
  std::string siteID = site->ID;
  bool isAdmin = page.IsAdmin;
  certs::SiteCerts* sc = &deps.siteCerts;
  std::shared_ptr<job::Job> j;
  if (action == "cert-save") {
    std::string cert = r.FormValue("cert"), key = r.FormValue("key"), chain = r.FormValue("chain");
    bool useMail = r.FormValue("use_for_mail") == "on";
    // The mail assignment follows the awaited edit, so it is skipped when saving failed. When only
    // the assignment is refused, the job still succeeds and logs the reason as a note.
    j = deps.jobs.StartOwned(
        "Edit certificate", owner, [=, this](job::Job& log) -> base::Result<void> {
          TRY(inLane(log, siteID, owner, "Edit certificate",
                     [sc, certID, cert, key, chain](model::Site& s) -> base::Result<void> {
                       auto store = TRY(sc->storeFor(s));
                       return store.saveCertEdit(s, certID, cert, key, chain);
                     }));
          if (useMail) {
            std::string why = sc->d().mail.bind(owner, isAdmin, siteID, certID);
            TRY(log.Write(why.empty()
                              ? std::string("certificate also assigned to mail (SNI)\n")
                              : "note: certificate saved but not assigned to mail: " + why + "\n"));
          }
          return {};
        });
  } else {
    bool remove = action == "cert-delete";
    std::optional<model::SiteCert> entry;
    for (const model::SiteCert& e : certs::siteCertList(*site))
      if (e.ID == certID) entry = e;
    // Without a match the entry is empty, and the job reports the missing certificate through
    // certMutate.
    model::SiteCert e = entry.value_or(model::SiteCert{});
    model::Site rep = *site;
    j = deps.jobs.StartOwned(remove ? "Delete certificate" : "Deactivate certificate", owner,
                             [=, this](job::Job& log) -> base::Result<void> {
                               // Records first, files second: if a site cannot be switched, the
                               // job stops here and no file that a site still names has been
                               // removed.
                               TRY(certMutate(log, owner, e.CertFile, remove));
                               if (remove) TRY(removeCertFiles(log, rep, e));
                               // Each site's lane job applied its change already; this apply
                               // covers the files just removed.
                               return deps.applyWeb(log);
                             });
  }
  jobResponse(w, r, j->ID, std::string(kBack) + "?tab=manager&job=" + j->ID);
  return true;
}

}  // namespace panel::server
