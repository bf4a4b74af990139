#pragma once
// The FTP pages. The administrators' FTP server page (section "ftpserver", "/app/ftpserver")
// installs, configures and removes ProFTPD, each change a job in the lane "ftp" that the page
// follows. The FTP accounts page (section "ftp", "/app/ftp") lets an account owner, or an
// administrator for any owner, create, re-password and delete virtual FTP logins locked into a
// folder of the owner's home; each change is done in the request and answered with the page
// (422 with the form kept when refused), and ProFTPD's files are rewritten after it.
//
//   FTPPages pages({.ftp = ftp, .accounts = accounts, .cfg = cfg, .jobs = jobs, .kit = kit});
//   section("ftpserver", page(ftpPages, &FTPPages::handleFTPServer));
//   section("ftp", page(ftpPages, &FTPPages::handleFTPUsers));

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/job/manager.h"
#include "internal/server/respond.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"
#include "internal/web/views.h"

namespace panel::account {
class Manager;
}
namespace panel::ftp {
class Manager;
}

namespace panel::server {

class PageKit;

// The body of the template "ftpserver".
struct FTPServerView {
  bool Installed = false;
  // ProFTPD is on the host but the panel has not set it up (its configuration, logins and
  // service): the page offers "Set up" instead of the settings.
  bool NeedsSetup = false;
  bool Running = false;
  std::string Version;
  std::string Engine;
  bool TLS = false, AllowPlain = false;
  std::string PassiveMin, PassiveMax;  // as shown: a refused form keeps what was typed
  std::string MasqIP, Umask;
  std::string FTPBind;
  std::vector<std::string> ServerIP4s;
  std::string JobID, JobTitle;
  std::string Err;

  web::EngineStrip Strip() const { return {Engine, Running, Version, "ftp"}; }
};
tmpl::Value ToValue(const FTPServerView& v);

struct FTPUserRow {
  std::string Name, Dir;
};

// The body of the template "ftp": the logins the search finds, in natural order, a page at a
// time.
struct FTPUsersView {
  std::vector<FTPUserRow> Users;  // the rows of the page shown
  int64_t Count = 0;              // every login of the owner, before the search
  ListSearch Search;
  Paging Pager;  // over the logins the search finds
  int64_t Max = 0;
  std::string Home, Prefix;
  bool Installed = false;
  bool IsAdmin = false;
  std::string SelectedUser;
  std::vector<std::string> Accounts;
  std::string Flash, Err;
  std::map<std::string, std::string> Form;  // what a refused create form sent (no password)
};
tmpl::Value ToValue(const FTPUsersView& v);

// The first version-like token (digits and dots, starting with a digit) of text.
std::string firstVersion(std::string_view text);

// What the pages do to the host; Host() is the real thing, tests replace single entries.
struct FTPHostOps {
  std::function<bool()> installed, running;
  std::function<std::string(const std::string& engine)> version;
  std::function<std::vector<std::string>()> serverIPs;
  // Re-applies the firewall after the FTP ports may have changed.
  std::function<void(base::Writer&)> fwReapply;

  static FTPHostOps Host();
};

struct FTPPagesDeps {
  ftp::Manager& ftp;
  const account::Manager& accounts;
  config::Store& cfg;
  job::Manager& jobs;
  PageKit& kit;
  FTPHostOps ops = FTPHostOps::Host();
};

class FTPPages {
 public:
  explicit FTPPages(FTPPagesDeps deps) : deps(std::move(deps)) {}

  void handleFTPServer(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleFTPUsers(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);

  using Outcome = std::pair<std::string, std::string>;  // notice, error text
  Outcome ftpUsersAction(const std::string& owner, httpd::Request& r, const web::Page& page);
  Outcome ftpCreate(const std::string& owner, httpd::Request& r);
  // The account names an administrator may pick; empty for an account user.
  std::vector<std::string> ftpAccounts(const web::Page& page) const;

 private:
  // The save action: the settings written and applied by a job, or the refusal text.
  std::string ftpServerSave(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page);
  void renderFTP(httpd::ResponseWriter& w, httpd::Request& r, const std::string& errText,
                 web::Page page);
  void startJob(httpd::ResponseWriter& w, httpd::Request& r, const std::string& title,
                job::Work work);

  FTPPagesDeps deps;
};

}  // namespace panel::server
