#pragma once
// The mail server page (section "mailserver", "/app/mailserver", administrators only): install,
// regenerate, switch and remove the mail stack, the server-wide mail settings (host name,
// policies, relay, trusted networks, the address mail is bound to, ManageSieve) and the DNS
// blocklist check of the sending address. A change is saved to the configuration first and then
// applied by a job in the lane "mail"; the reply is the job reply. The page's tabs are overview,
// stack, settings, webmail, queue and blacklists; the webmail and queue tabs come from their own
// pages (MailServerPageDeps::extraTabs and extraPost).
//
//   MailServerPage page({.mail = mail, .cfg = cfg, .jobs = jobs, .kit = kit, ...});
//   page.handleMailServer(w, r, kit.appPageFor(&r, s, "mailserver", "Mail"));

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/mail/blocklist.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::job {
class Manager;
}
namespace panel::mail {
class Manager;
}

namespace panel::server {

class PageKit;

// The trusted networks of a posted text: addresses in canonical form and networks with their
// host bits cleared, and the entries that are neither, in order.
std::pair<std::vector<std::string>, std::vector<std::string>> cleanTrustedNets(
    std::string_view text);
// The version word of an MTA's version text: the first word that, stripped of "v", ",", "("
// and ")" at its ends, begins with a digit and holds a "."; "" when none does.
std::string mailStackVersion(std::string_view output);
// Whether s is a host name with an optional ":port" (1 to 65535).
bool validSmarthost(std::string_view s);

struct MailServerPageDeps {
  mail::Manager& mail;
  config::Store& cfg;
  job::Manager& jobs;
  PageKit& kit;
  // Whether the stack is installed and running.
  std::function<bool()> installed, running;
  // The output of a command (the MTA's version).
  std::function<base::Result<std::string>(const std::string& cmd,
                                          const std::vector<std::string>& args)>
      run;
  std::function<std::vector<std::string>()> hostIPs;
  // The administrator's own password, through PAM.
  std::function<bool(httpd::Request& r, const std::string& user, const std::string& password)>
      checkPassword;
  std::function<base::Result<void>(base::Writer&log)> install, apply, uninstall;
  std::function<base::Result<void>(const std::string& key, base::Writer& log)> switchStack;
  // Re-publishes every mail domain's records; re-applies the firewall.
  std::function<void(base::Writer&log)> reapplyMailDNS, reapplyFirewall;
  std::function<std::string()> sendIP;
  std::function<std::vector<mail::BLRow>(const std::vector<std::string>& ips,
                                         const std::vector<std::string>& zones)>
      checkBlacklists;
  // Tabs whose bodies other pages build ("webmail", "queue"), and their actions: whether it
  // answered the request.
  std::vector<std::string> extraTabs;
  // The body of the webmail tab ("Webmail" in the page's body); absent: no webmail tab.
  std::function<tmpl::Value()> webmailView;
  std::function<bool(httpd::ResponseWriter& w, httpd::Request& r, const std::string& action,
                     const web::Page& page)>
      extraPost;
};

class MailServerPage {
 public:
  explicit MailServerPage(MailServerPageDeps deps) : deps(std::move(deps)) {}

  void handleMailServer(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);

  // The outcome of a blocklist action, shown on the page.
  struct BLResult {
    bool checked = false;
    std::vector<mail::BLRow> rows;
  };
  // Whether it answered the request; blocklist actions fill bl and leave the page to render.
  bool handleMailServerPost(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page,
                            BLResult& bl, std::string& tab);

 private:
  void startJob(httpd::ResponseWriter& w, httpd::Request& r, const std::string& title,
                std::function<base::Result<void>(base::Writer&)> work, const std::string& back);
  bool saveThenApply(httpd::ResponseWriter& w, httpd::Request& r,
                     const std::function<void(config::Config&)>& change, const std::string& back);
  void mailBindAction(httpd::ResponseWriter& w, httpd::Request& r);
  void saveMailRelay(httpd::ResponseWriter& w, httpd::Request& r, const std::string& lang);

  MailServerPageDeps deps;
};

}  // namespace panel::server
