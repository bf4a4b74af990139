// The SSL tab of the site editor: its view (fillSSLView) and its "ssl-" actions. Every change
// of the site record runs as an edit job in the site's lane; the Let's Encrypt issue runs
// outside it (it may take minutes) and hands the record change to a job of the lane, which it
// awaits, so that no edit loses the issued entry nor the issue an edit.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "internal/acme/acme.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/certs/label.h"
#include "internal/certs/pasted.h"
#include "internal/certs/pool.h"
#include "internal/server/jobreply.h"
#include "internal/server/sites/sites.h"
#include "internal/tlsutil/tlsutil.h"

namespace panel::server {
namespace {

// 15552000 seconds are 180 days of 86400 seconds. The value stands in both for an unusable posted
// max-age and, in the view, for a stored one that is not above zero.
constexpr int64_t kHSTSDefault = 15552000;
constexpr std::string_view kSitesURL = "/app/sites";

// A zero time gives an empty string, so a row without a known date shows nothing. Other times are
// cut to their UTC day.
std::string ymdOf(const base::Time& t) { return t.IsZero() ? "" : t.UTC().Date(); }

bool on(httpd::Request& r, const char* name) { return r.FormValue(name) == "on"; }

// The HSTS max-age as posted: a whole number of seconds; anything else, and a negative
// number, stores the default.
int64_t hstsMaxAge(std::string_view posted) {
  std::string_view t = base::TrimSpace(posted);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || n < 0) return kHSTSDefault;
  return n;
}

}  // namespace

// Builds one row per certificate entry, then the tab's options. Without siteCerts the files are
// read directly, and the fields that depend on it keep the values they came in with.
void SitePages::fillSSLView(SiteEditView& v, const model::Site& s) {
  certs::SiteCerts* sc = deps.siteCerts;
  const model::SiteTLS& t = s.TLS;
  v.SSLMode = t.Mode.empty() ? "none" : t.Mode;
  v.SSLActiveID = t.ActiveID;
  std::vector<model::SiteCert> entries = t.Certs;
  // A record may name a certificate file while its entry list is empty. It then gets a made-up row
  // in the local copy of the list; the record itself is not changed here.
  if (entries.empty() && !t.CertFile.empty()) {
    model::SiteCert e;
    e.ID = "legacy";
    e.Type = t.Mode.empty() || t.Mode == "none" ? "custom" : t.Mode;
    e.Label = "Existing certificate";
    e.CertFile = t.CertFile;
    e.KeyFile = t.KeyFile;
    entries.push_back(e);
    // An explicit ActiveID wins, and mode "none" leaves the made-up row inactive.
    if (t.ActiveID.empty() && t.Mode != "none") v.SSLActiveID = "legacy";
  }
  // Taken once, so that the expiry of each row is judged against the same instant.
  base::Time now = base::Time::Now();
  for (const model::SiteCert& e : entries) {
    SSLCertRow row;
    row.ID = e.ID;
    row.Type = e.Type;
    row.Created = ymdOf(e.Created);
    // The check for an empty active ID keeps an entry with an empty ID from matching a site that
    // has no active certificate.
    row.Active = !v.SSLActiveID.empty() && e.ID == v.SSLActiveID;
    row.IsCSR = e.Type == "csr";
    if (!e.CertFile.empty()) {
      // Set in advance: it stays when the read or the parse fails, and the mail check below
      // replaces it.
      row.MailReason = "certificate not readable";
      auto text = sc ? sc->readFile(s, e.CertFile) : base::ReadFile(e.CertFile);
      // A failed read is turned into an error result, so it takes the same path as a failed parse.
      // The "-" text is not shown.
      auto info = text ? tlsutil::CertInfo(*text) : base::Result<tlsutil::Info>(base::Err("-"));
      if (info) {
        row.Subject = info->CommonName;
        row.Expires = ymdOf(info->NotAfter);
        row.Expired = info->NotAfter < now;
        row.Wildcard = std::any_of(info->DNSNames.begin(), info->DNSNames.end(),
                                   [](const std::string& n) { return n.starts_with("*."); });
        if (sc) {
          certs::MailCheck m = sc->d().mail.suitable(info->DNSNames, s.Domain);
          row.MailEligible = m.OK;
          row.MailReason = m.Reason;
        }
      }
    }
    if (!e.CSRFile.empty() && sc) {
      if (auto csr = sc->readFile(s, e.CSRFile)) row.CSR = *csr;
    }
    // Must come after the certificate was parsed, because the label depends on row.Wildcard.
    row.Label = certs::displayCertLabel(e.Label, row.Wildcard);
    v.SSLCerts.push_back(std::move(row));
  }
  v.SSLHSTS = t.HSTS;
  v.SSLHSTSMaxAge = t.HSTSMaxAge > 0 ? t.HSTSMaxAge : kHSTSDefault;
  v.SSLMinTLS = t.MinVersion;
  v.SSLAliases = s.Aliases;
  if (!sc) return;
  v.ReusableCerts = sc->reusableCerts(s);
  v.ACMEStaging = deps.cfg.Get()->ACME.Staging;
  // Registration is asked for the environment the configuration selects, so ACMEStaging has to be
  // set first.
  v.ACMEReady = sc->d().client.Installed() && sc->d().client.Registered(v.ACMEStaging);
  v.LEWildcardOK = sc->wildcardOK(s);
  v.MailCheckbox = sc->d().mail.checkbox(s);
}

// Returns false, with no response written, when siteCerts is absent or the action is unknown; true
// means the request was answered. Each branch only picks a title and a change, and siteEditJob at
// the end takes both. The changes capture form values by copy, because they must not depend on the
// request when the job runs.
bool SitePages::handleSiteSSL(httpd::ResponseWriter& w, httpd::Request& r,
                              const std::string& action, const web::Page& page) {
  certs::SiteCerts* sc = deps.siteCerts;
  if (!sc) return false;
  std::string id = r.FormValue("id");
  if (action == "ssl-letsencrypt") {
    handleSSLLetsEncrypt(w, r, page);
    return true;
  }
  std::string certID = r.FormValue("cert_id");
  std::string cert = r.FormValue("cert"), key = r.FormValue("key"), chain = r.FormValue("chain");
  bool useMail = on(r, "use_for_mail");
  // The store is looked up from the record the job passes in, not from one read while the request
  // was handled.
  auto storeOf = [sc](const model::Site& s) { return sc->storeFor(s); };
  std::string title;
  Change change;
  if (action == "ssl-csr") {
    title = "Generate signing request";
    std::string org = r.FormValue("org"), country = r.FormValue("country");
    change = [storeOf, org, country](model::Site& s) -> base::Result<void> {
      auto store = TRY(storeOf(s));
      // fillSSLView shows a bare certificate file only while the entry list is empty, so the old
      // certificate is seeded before anything new is stored.
      TRY(store.seedLegacyCert(s));
      TRY(store.storeCSR(s, org, country));
      return {};
    };
  } else if (action == "ssl-save") {
    title = "Save certificate";
    change = [sc, storeOf, certID, cert, key, chain,
              useMail](model::Site& s) -> base::Result<void> {
      auto store = TRY(storeOf(s));
      TRY(store.saveCertEdit(s, certID, cert, key, chain));
      // Runs after the save and searches the updated list, so mail gets the entry's current paths.
      // The result of setForDomain is dropped: a refusal does not fail the job.
      if (useMail) {
        for (const model::SiteCert& e : certs::siteCertList(s)) {
          if (e.ID != certID) continue;
          (void)sc->d().mail.setForDomain(s.Domain, e.CertFile, e.KeyFile, e.ChainFile,
                                          e.Label.empty() ? "certificate" : e.Label);
        }
      }
      return {};
    };
  } else if (action == "ssl-reuse") {
    title = "Reuse certificate";
    std::string source = r.FormValue("source");
    change = [sc, source, certID](model::Site& s) { return sc->reuseCert(s, source, certID); };
  } else if (action == "ssl-custom") {
    title = "Install certificate";
    change = [sc, storeOf, cert, key, chain, useMail](model::Site& s) -> base::Result<void> {
      auto store = TRY(storeOf(s));
      TRY(store.seedLegacyCert(s));
      // The chain may be blank; the certificate and the key may not.
      if (base::TrimSpace(cert).empty() || base::TrimSpace(key).empty())
        return base::Err("both a certificate and a private key are required");
      auto pasted = TRY(certs::cleanPastedPair(cert, key, chain));
      // Checked before storeCert, so a certificate that does not cover the site's domain is not
      // stored.
      TRY(tlsutil::CertCoversHost(pasted.cert, s.Domain));
      auto e = TRY(store.storeCert(s, "custom", "Custom certificate", pasted.cert, pasted.key,
                                   pasted.chain));
      TRY(certs::activateCert(s, e.ID));
      if (useMail) {
        (void)sc->d().mail.setForDomain(s.Domain, e.CertFile, e.KeyFile, e.ChainFile,
                                        "Custom certificate");
      }
      return {};
    };
  } else if (action == "ssl-delete") {
    title = "Delete certificate";
    change = [storeOf, certID](model::Site& s) -> base::Result<void> {
      auto store = TRY(storeOf(s));
      store.deleteCert(s, certID);
      return {};
    };
  } else if (action == "ssl-disable") {
    title = "Disable SSL";
    // Clears the active certificate but leaves TLS.Certs alone, so listed entries remain and can
    // be activated later. ForceHTTPS goes off too, since a redirect would lead to a site without
    // TLS.
    change = [](model::Site& s) -> base::Result<void> {
      s.TLS.Mode = "none";
      s.TLS.CertFile.clear();
      s.TLS.KeyFile.clear();
      s.TLS.ChainFile.clear();
      s.TLS.ActiveID.clear();
      s.TLS.ForceHTTPS = false;
      return {};
    };
  } else if (action == "ssl-options") {
    title = "Apply TLS options";
    // Any non-empty value counts here, unlike on(), which wants exactly "on".
    bool hsts = !r.FormValue("hsts").empty();
    int64_t maxAge = hstsMaxAge(r.FormValue("hsts_max_age"));
    std::string minTLS = r.FormValue("min_tls");
    // The renderer takes "1.3" for TLS 1.3 only and anything else for 1.2 and 1.3; only the
    // tab's choices are stored.
    if (minTLS != "1.2" && minTLS != "1.3") minTLS.clear();
    change = [hsts, maxAge, minTLS](model::Site& s) -> base::Result<void> {
      s.TLS.HSTS = hsts;
      s.TLS.HSTSMaxAge = maxAge;
      s.TLS.MinVersion = minTLS;
      return {};
    };
  } else if (action == "ssl-activate") {
    title = "Switch certificate";
    change = [storeOf, certID](model::Site& s) -> base::Result<void> {
      auto store = TRY(storeOf(s));
      TRY(store.seedLegacyCert(s));
      return certs::activateCert(s, certID);
    };
  } else if (action == "ssl-complete") {
    title = "Install issued certificate";
    change = [storeOf, certID, cert, chain](model::Site& s) -> base::Result<void> {
      auto store = TRY(storeOf(s));
      return store.completeCSR(s, certID, cert, chain);
    };
  } else if (action == "ssl-deactivate" || action == "ssl-selfsigned") {
    // Both actions make the same change, a fallback to a self-signed certificate; only the job
    // title differs.
    title =
        action == "ssl-deactivate" ? "Deactivate certificate" : "Generate self-signed certificate";
    change = [sc](model::Site& s) -> base::Result<void> {
      TRY(sc->fallbackSelfSigned(s));
      return {};
    };
  } else {
    return false;
  }
  siteEditJob(w, r, id, title, std::move(change), page, "ssl");
  return true;
}

void SitePages::handleSSLLetsEncrypt(httpd::ResponseWriter& w, httpd::Request& r,
                                     const web::Page& page) {
  certs::SiteCerts* sc = deps.siteCerts;
  auto s = ownedSite(r.FormValue("id"), page);
  // Without a site from ownedSite no job is started, and the response carries an empty job ID.
  if (!s) return jobResponse(w, r, "", kSitesURL);
  std::vector<std::string> asked;
  // The field may repeat, so all its values are collected: alias=a&alias=b asks for both names.
  for (const auto& [k, vals] : r.Form.Map())
    if (k == "alias") asked.insert(asked.end(), vals.begin(), vals.end());
  bool wildcard = false;
  std::vector<std::string> names =
      certs::leNames(*s, asked, on(r, "wildcard"), sc->wildcardOK(*s), wildcard);
  bool autorenew = on(r, "autorenew"), activate = on(r, "activate"),
       useMail = on(r, "use_for_mail");
  // The job can outlive this request, so the lambda copies these pointers, the owner and a
  // snapshot of the site, and must not touch w, r or page.
  job::Manager* jobs = &deps.jobs;
  site::Lifecycle* life = &deps.life;
  std::string owner = page.ActingAs;
  model::Site site = *s;
  // Started without a lane key. Inside the site's lane, the wait below would be for a job queued
  // behind this one, and neither could finish.
  auto j = deps.jobs.StartOwned(
      "Get Let's Encrypt certificate", owner, [=](job::Job& log) -> base::Result<void> {
        // A failed issue ends the job here, before any record change is queued.
        model::SiteCert e = TRY(sc->issueLECert(site, names, autorenew, wildcard, log));
        // The record change and the web apply run in the site's lane, after any edit queued
        // before them; the issue waits for them.
        auto rec =
            jobs->StartOwnedRef("Add Let's Encrypt certificate", "site:" + site.ID, owner,
                                [life, sc, id = site.ID, e, activate](job::Job& l) {
                                  // Works on cur, the record as RunEdit supplies it, not on the
                                  // snapshot, which may be minutes old by now.
                                  return life->RunEdit(
                                      id,
                                      [sc, e, activate](model::Site& cur) -> base::Result<void> {
                                        auto store = TRY(sc->storeFor(cur));
                                        TRY(store.seedLegacyCert(cur));
                                        // A renewal of an earlier entry keeps its place.
                                        auto same = std::find_if(
                                            cur.TLS.Certs.begin(), cur.TLS.Certs.end(),
                                            [&](const model::SiteCert& c) { return c.ID == e.ID; });
                                        // With entries A, B, C and an issued ID equal to B's, the
                                        // second is overwritten in position; an unknown ID is
                                        // appended as the fourth.
                                        if (same != cur.TLS.Certs.end()) {
                                          *same = e;
                                        } else {
                                          cur.TLS.Certs.push_back(e);
                                        }
                                        // activateCert gets only the ID, so the entry must already
                                        // be in the list. With the box unticked the certificate is
                                        // recorded and the active one stays.
                                        if (activate) TRY(certs::activateCert(cur, e.ID));
                                        return {};
                                      },
                                      l);
                                });
        TRY(log.Write(
            fmt::format("==> recording the certificate on {} (job {})\n", site.Domain, rec->ID)));
        // The outcome is held back until the inner job's log has been copied, so that a failure
        // still shows its details here before TRY(done) ends the job.
        auto done = jobs->Wait(rec->ID);
        if (auto text = jobs->Log(rec->ID)) TRY(log.Write(*text));
        TRY(done);
        // Reached only when the record change succeeded. An empty answer means mail took the
        // certificate; otherwise the reason is logged as a note and the job still succeeds.
        if (useMail) {
          std::string why = sc->d().mail.setForDomain(site.Domain, e.CertFile, e.KeyFile,
                                                      e.ChainFile, "Let's Encrypt");
          TRY(log.Write(why.empty()
                            ? std::string("certificate also assigned to mail (SNI)\n")
                            : "note: certificate issued but not assigned to mail: " + why + "\n"));
        }
        return {};
      });
  // Answers at once while the job runs on. For site s1 and job 7 the address is
  // /app/sites/s1?tab=ssl&job=7.
  jobResponse(w, r, j->ID, std::string(kSitesURL) + "/" + s->ID + "?tab=ssl&job=" + j->ID);
}

}  // namespace panel::server
