#pragma once
// The webmail pages: the single sign-on route "/app/webmail-sso" (a mailbox link lands signed in
// at the webmail program with a 60-second token), the webmail hosts page (section
// "webmailhosts", "/app/webmailhosts") where an account registers and removes its own webmail
// host names, and the webmail tab of the mail server page (its view and its actions "webmail",
// "webmail-port", "webmail-cert" and "ai", each saved first and then run as a job in lane "web").
//
//   WebmailPages pages({.cfg = cfg, .mail = mail, .webmail = webmail, ...});
//   // the mail server page, for its webmail tab:
//   page.Body["Webmail"] = ToValue(pages.webmailTabView());
//   if (pages.handleWebmailTabAction(w, r, action)) return;

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/auth/session.h"
#include "internal/base/error.h"
#include "internal/httpd/http.h"
#include "internal/i18n/i18n.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"
#include "internal/webrender/webapply.h"

namespace panel::config {
class Store;
}
namespace panel::job {
class Manager;
}
namespace panel::mail {
class Manager;
class Webmail;
class WebmailHosts;
}  // namespace panel::mail
namespace panel::certs {
class WebmailHostCerts;
}

namespace panel::server {

class MailScope;
class PageKit;

// The web front's view of the webmail host records.
class WebmailHostRecords : public webrender::WebmailHostSource {
 public:
  explicit WebmailHostRecords(const mail::WebmailHosts& hosts) : hosts(hosts) {}
  std::vector<webrender::WebmailHostRecord> List() const override;

 private:
  const mail::WebmailHosts& hosts;
};

struct WebmailHostRow {
  std::string Host, Domain, CertMode;
  bool Enabled = false;
  bool CertOK = false;  // mode "default", or both certificate files exist
};

// The body of the template "webmailhosts".
struct WebmailHostsView {
  bool IsAdmin = false;
  std::string SelectedUser;
  std::vector<std::string> Accounts;
  bool WebmailOn = false;
  bool Allowed = false;
  std::vector<std::string> Domains;
  std::string Suggest;
  std::string PrimaryHost;
  std::string MainIP;
  std::vector<WebmailHostRow> Hosts;
  std::string Flash, Err;
  std::map<std::string, std::string> Form;  // what a refused add sent
};
tmpl::Value ToValue(const WebmailHostsView& v);

// The webmail tab of the mail server page.
struct WebmailTabView {
  bool WebmailOn = false;
  std::string WebmailHost;
  int64_t WebmailPort = 0;
  std::string WebmailCertMode;  // "le" when not stored
  bool AIEnabled = false;
  std::string WebmailCaptcha, WebmailTwoFA;
  bool ProgramPresent = false;  // the webmail program is in place
};
tmpl::Value ToValue(const WebmailTabView& v);

struct WebmailPagesDeps {
  config::Store& cfg;
  mail::Manager& mail;
  mail::Webmail& webmail;
  mail::WebmailHosts& hosts;
  certs::WebmailHostCerts& hostCerts;
  MailScope& scope;
  PageKit& kit;
  job::Manager& jobs;
  // Runs "systemctl" with the arguments into the job log.
  std::function<base::Result<void>(base::Writer& log, const std::vector<std::string>& args)>
      systemctl;
  // Rebuilds the web front.
  std::function<base::Result<void>(base::Writer& log)> applyWeb;
  std::string program;  // the webmail program's path
};

class WebmailPages {
 public:
  explicit WebmailPages(WebmailPagesDeps deps) : deps(std::move(deps)) {}

  void handleWebmailSSO(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  void handleWebmailHostsPage(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);

  std::vector<WebmailHostRow> webmailHostRows(std::string_view owner) const;

  struct Outcome {
    std::string jobID, back, err;
  };
  Outcome webmailHostAction(const i18n::Catalog& T, const std::string& owner, bool isAdmin,
                            httpd::Request& r);
  Outcome webmailHostAddAction(const i18n::Catalog& T, const std::string& owner,
                               const std::string& back, httpd::Request& r);
  Outcome webmailHostRemoveAction(const i18n::Catalog& T, const std::string& owner,
                                  const std::string& back, bool isAdmin, httpd::Request& r);
  struct CertFields {
    std::string mode, cert, key, err;
  };
  static CertFields webmailHostCertFields(const i18n::Catalog& T, httpd::Request& r);

  // The mail server page's webmail tab.
  WebmailTabView webmailTabView() const;
  // Answers the POST when action is one of the webmail tab's; false otherwise.
  bool handleWebmailTabAction(httpd::ResponseWriter& w, httpd::Request& r, std::string_view action);

 private:
  WebmailPagesDeps deps;
};

}  // namespace panel::server
