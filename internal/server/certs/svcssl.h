#pragma once
// The service certificates page (section "svcssl", "/app/svcssl"): an administrator gives the
// panel's listener, the host name's default virtual host, FTP and mail their certificates from
// one pool, issues Let's Encrypt certificates for the host name, generates self-signed ones and
// signing requests, and installs pasted or issued ones. Every change is a job without lane or
// owner that holds the pool's lock while its body runs and then rebuilds the web
// configuration. "/app/svcssl/content" and "/app/svcssl/download" serve one entry's texts to
// the page's dialog; account users get 404 from both.
//
//   SvcSSLPage svc({.cfg = cfg, .kit = kit, .jobs = jobs, .pool = pool, .sources = sources, ...});
//   svc.handleSvcSSL(w, r, kit.appPageFor(&r, s, "svcssl", "Services SSL"));

#include <functional>
#include <string>
#include <string_view>

#include "internal/auth/session.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/certs/pool.h"
#include "internal/certs/sources.h"
#include "internal/config/config.h"
#include "internal/dns/manager.h"
#include "internal/httpd/http.h"
#include "internal/job/manager.h"
#include "internal/server/certs/certlib.h"
#include "internal/web/page.h"

namespace panel::server {

class PageKit;

struct SvcSSLPageDeps {
  const config::Store& cfg;
  PageKit& kit;
  job::Manager& jobs;
  certs::Pool& pool;
  certs::Sources& sources;
  const dns::Manager& dns;
  // Rebuilds and applies the whole web configuration.
  std::function<base::Result<void>(base::Writer&)> applyWeb;
};

class SvcSSLPage {
 public:
  explicit SvcSSLPage(SvcSSLPageDeps d) : deps(std::move(d)) {}

  void handleSvcSSL(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleSvcContent(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  void handleSvcDownload(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);

  // The page body; takes the pool's lock.
  CertLibView svcView(const i18n::Catalog& T, std::string_view host);

  // A body of a service certificate job. withLock: the body works on the pool directly and
  // runs under its lock; the sources take the lock themselves where they touch the pool.
  using Body = std::function<base::Result<void>(base::Writer&)>;
  // Starts the job; its ID.
  std::string svcJob(std::string_view title, bool withLock, Body body);

 private:
  // Answers a POST that names a known action; false leaves the request to the page.
  bool handleSvcSSLAction(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page);

  SvcSSLPageDeps deps;
};

// Whether svc is "all" or one of the four service targets.
bool isService(std::string_view svc);

}  // namespace panel::server
