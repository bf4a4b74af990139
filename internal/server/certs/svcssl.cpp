/*
 * Draws the administrator's view of the service certificate pool, turns posted forms into
 * background jobs and hands out the stored PEM texts. A POST goes first to handleSvcSSLAction,
 * which picks a body for the action and gives it to svcJob; the job runs the body and then
 * rebuilds the web configuration. A request that this step does not answer falls through to
 * svcView and is rendered as the page. The pool is the state shared by requests and jobs, so each
 * reader here takes its lock, and a job body either runs under that lock or takes it itself.
 */
#include "internal/server/certs/certlib.h"
#include "internal/server/certs/svcssl.h"

#include <map>
#include <string>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/certs/challenge.h"
#include "internal/httpd/mux.h"
#include "internal/server/certs/pem_file.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"

namespace panel::server {
namespace {

// Trimmed, so a host name of blanks counts as unset; callers test the result for empty.
std::string hostnameOf(const config::Store& cfg) {
  return std::string(base::TrimSpace(cfg.Get()->Panel.Hostname));
}

// An unset path and an unreadable file both give an empty text, so one lost file does not keep the
// dialog from showing the others.
std::string readOrEmpty(const std::string& path) {
  if (path.empty()) return "";
  auto text = base::ReadFile(path);
  return text ? std::move(*text) : "";
}

// An administrator's request for an entry the pool does not hold.
void noEntry(httpd::ResponseWriter& w) { httpd::Error(w, "no such certificate", 404); }

}  // namespace

// The comparison is exact, so an absent form field, which arrives as an empty string, is refused.
bool isService(std::string_view svc) {
  if (svc == "all") return true;
  for (const char* t : certs::panelServices)
    if (svc == t) return true;
  return false;
}

CertLibView SvcSSLPage::svcView(const i18n::Catalog& T, std::string_view host) {
  CertLibView v;
  v.IsAdmin = true;
  v.User = std::string(host);
  // Looked up before the pool's lock is taken. Without a host name the lookup is skipped and no
  // wildcard is offered.
  bool wildcardOK = !host.empty() && certs::findACMEZone(deps.dns, host).Found;
  std::string shownHost = host.empty() ? T.T("svs.this_server") : std::string(host);
  // Held until the return, so the record and the rows built from it show one state of the pool.
  auto guard = deps.pool.lock();
  model::ServicesTLS rec = deps.pool.svcPoolRead();
  // Shared by all groups, because each of them lists the same entries.
  CertCache cache;
  // Builds one group over the whole pool. on is passed separately from the rows: an active ID that
  // the pool no longer holds leaves the group switched on with no row marked.
  auto group = [&](std::string key, std::string activeID, bool on) {
    SiteCertGroup g;
    g.SiteID = key;
    g.SiteDomain = T.T("svs.svc_" + key + "_title");
    g.Desc = T.T("svs.svc_" + key + "_desc", {"host", shownHost});
    g.Owner = std::string(host);
    g.WildcardOK = wildcardOK;
    g.SSLOn = on;
    for (const model::SiteCert& e : rec.Certs)
      g.Certs.push_back(certRow(T, cache, e, !activeID.empty() && e.ID == activeID, host));
    // Must follow the loop, since the active entry is found through the rows already in g.
    fillActive(g);
    return g;
  };
  // Empty unless the targets agree: with ftp on "bbb" and the other three on "aaa" the "all" group
  // shows as off.
  std::string common = certs::Pool::commonActive(rec);
  v.Sites.push_back(group("all", common, !common.empty()));
  for (const char* t : certs::panelServices) {
    auto it = rec.Active.find(t);
    std::string id = it == rec.Active.end() ? "" : it->second;
    v.Sites.push_back(group(t, id, !id.empty()));
  }
  return v;
}

// Returns as soon as the job is started, without waiting for it. If the body fails, TRY ends the
// job there and the web configuration is not rebuilt.
std::string SvcSSLPage::svcJob(std::string_view title, bool withLock, Body body) {
  auto j = deps.jobs.Start(
      title, [this, withLock, body = std::move(body)](job::Job& log) -> base::Result<void> {
        {
          // Owns nothing until assigned, and is declared outside the if so that the lock lasts
          // through the body. std::mutex is not recursive, so a body that locks the pool itself
          // must come with withLock false.
          std::unique_lock<std::mutex> guard;
          if (withLock) guard = deps.pool.lock();
          TRY(body(log));
        }
        // Outside the lock: the rebuild asks the pool for the host name's certificate.
        TRY(deps.applyWeb(log));
        return {};
      });
  return j->ID;
}

bool SvcSSLPage::handleSvcSSLAction(httpd::ResponseWriter& w, httpd::Request& r,
                                    const web::Page& page) {
  std::string action = r.PostFormValue("action");
  // Also the list of known actions. A new one needs its own branch below, because the last else
  // treats whatever is left as a Let's Encrypt request.
  static const std::map<std::string, std::string, std::less<>> titles = {
      {"svc-activate", "Switch certificate"},
      {"svc-deactivate", "Deactivate certificate"},
      {"svc-save", "Save certificate"},
      {"svc-delete", "Delete certificate"},
      {"svc-custom", "Install certificate"},
      {"svc-selfsigned", "Generate self-signed certificate"},
      {"svc-csr", "Generate signing request"},
      {"svc-complete", "Install issued certificate"},
      {"svc-letsencrypt", "Get Let's Encrypt certificate"},
  };
  auto title = titles.find(action);
  if (title == titles.end()) return false;
  std::string svc = r.PostFormValue("svc");
  // No job is started; the empty job ID gives a script {"job":""} and sends a plain form back to
  // the page.
  if (!page.IsAdmin || !isService(svc)) {
    jobResponse(w, r, "", "/app/svcssl");
    return true;
  }
  std::string host = hostnameOf(deps.cfg);
  std::string id = r.PostFormValue("cert_id");
  std::string cert = r.PostFormValue("cert"), key = r.PostFormValue("key"),
              chain = r.PostFormValue("chain");
  // The bodies run after this request is over, so they copy the form values and refer only to the
  // pool and the sources, which outlast it.
  certs::Pool& pool = deps.pool;
  certs::Sources& src = deps.sources;
  Body body;
  bool withLock = true;
  if (action == "svc-activate") {
    body = [&pool, svc, id](base::Writer& log) { return pool.svcActivate(svc, id, log); };
  } else if (action == "svc-deactivate") {
    body = [&pool, svc](base::Writer& log) { return pool.svcDeactivate(svc, log); };
  } else if (action == "svc-save") {
    body = [&pool, id, cert, key, chain](base::Writer& log) {
      return pool.svcSaveRun(log, id, cert, key, chain);
    };
  } else if (action == "svc-delete") {
    body = [&pool, host, id](base::Writer& log) { return pool.svcDeleteRun(log, host, id); };
  } else {
    withLock = false;  // the sources take the lock where they touch the pool
    if (action == "svc-custom") {
      body = [&src, cert, key, chain, svc](base::Writer& log) {
        return src.svcCustomJob(log, cert, key, chain, svc);
      };
    } else if (action == "svc-selfsigned") {
      body = [&src, host, svc](base::Writer& log) { return src.svcSelfSignedJob(log, host, svc); };
    } else if (action == "svc-csr") {
      body = [&src, host, org = r.PostFormValue("org"), country = r.PostFormValue("country")](
                 base::Writer& log) { return src.svcCSRJob(log, host, org, country); };
    } else if (action == "svc-complete") {
      body = [&src, svc, id, cert, chain](base::Writer& log) {
        return src.svcCompleteRun(log, svc, id, cert, chain);
      };
    } else {
      // An unticked checkbox is not sent by the browser and so reads as false.
      certs::LERequest le{.Service = svc,
                          .Host = host,
                          .Wildcard = r.PostFormValue("wildcard") == "on",
                          .Activate = r.PostFormValue("activate") == "on",
                          .AutoRenew = r.PostFormValue("autorenew") == "on"};
      body = [&src, le](base::Writer& log) { return src.svcLECertRun(log, le); };
    }
  }
  std::string jobID = svcJob(title->second, withLock, std::move(body));
  // A plain form is redirected to this address, where handleSvcSSL reads the job parameter and
  // shows that job.
  jobResponse(w, r, jobID, "/app/svcssl?job=" + jobID);
  return true;
}

void SvcSSLPage::handleSvcSSL(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  if (r.Method == "POST" && handleSvcSSLAction(w, r, page)) return;
  auto T = i18n::For(page.Lang);
  CertLibView v = svcView(*T, hostnameOf(deps.cfg));
  std::string jobID(base::TrimSpace(r.URL.Query().Get("job")));
  // An unknown job ID is ignored and the page is drawn without a job.
  if (auto j = jobID.empty() ? nullptr : deps.jobs.Get(jobID)) {
    v.JobID = j->ID;
    v.JobTitle = j->Title;
  }
  page.Body = ToValue(v);
  deps.kit.render(w, "svcssl", page);
}

void SvcSSLPage::handleSvcContent(httpd::ResponseWriter& w, httpd::Request& r,
                                  const auth::Session& s) {
  if (!s.IsAdmin()) return certNotFound(w);
  // Covers the file reads too, so a save or delete job cannot change the entry between its four
  // texts.
  auto guard = deps.pool.lock();
  auto e = deps.pool.find(r.URL.Query().Get("cert"));
  if (!e) return noEntry(w);
  writeJSON(w, std::map<std::string, std::string>{{"cert", readOrEmpty(e->CertFile)},
                                                  {"key", readOrEmpty(e->KeyFile)},
                                                  {"chain", readOrEmpty(e->ChainFile)},
                                                  {"csr", readOrEmpty(e->CSRFile)}});
}

void SvcSSLPage::handleSvcDownload(httpd::ResponseWriter& w, httpd::Request& r,
                                   const auth::Session& s) {
  if (!s.IsAdmin()) return certNotFound(w);
  // A copy that outlives the lock, so sending a file to a slow client does not hold up the pool.
  std::optional<model::SiteCert> e;
  {
    auto guard = deps.pool.lock();
    e = deps.pool.find(r.URL.Query().Get("cert"));
  }
  if (!e) return noEntry(w);
  std::string part = r.URL.Query().Get("part");
  // The certificate is the default: a missing or unknown part downloads it as .crt.
  std::string path = e->CertFile, suffix = "crt";
  if (part == "csr") {
    path = e->CSRFile;
    suffix = "csr";
  } else if (part == "key") {
    path = e->KeyFile;
    suffix = "key";
  } else if (part == "chain") {
    path = e->ChainFile;
    suffix = "ca-bundle";
  }
  std::string host = hostnameOf(deps.cfg);
  servePEMDownload(w, r, path, (host.empty() ? "service" : host) + "." + suffix,
                   "application/x-pem-file");
}

}  // namespace panel::server
