#pragma once
// The Files page ("/app/files") and its file API ("/app/files/<op>"): a signed-in user browses
// and changes the files of a hosting account (an administrator of any account) in the browser.
// A jailed account's root is its whole cage, writable only in its home; otherwise its home.
// Every operation goes through files::Tree, which keeps it inside the root and does it with the
// account's own filesystem ids; the explorer in the browser is static/files.js.
//
//   FilesPage files({.accounts = accounts, .kit = kit});
//   section("files", page(filesPage, &FilesPage::handleFilesPage));
//   handle("/app/files/", requireAuth(guarded(filesPage, &FilesPage::handleFilesSub)));

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/session.h"
#include "internal/base/error.h"
#include "internal/files/files.h"
#include "internal/httpd/http.h"
#include "internal/model/account.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::account {
class Manager;
}

namespace panel::server {

class PageKit;

// The body of the template "files".
struct FilesView {
  bool IsAdmin = false;
  std::vector<std::string> Accounts;
  std::string Selected;
  std::string User;  // the account the file API is asked for; administrators only
  std::string Label;
  std::string Start;
  bool Jailed = false;
  bool Have = false;
};
tmpl::Value ToValue(const FilesView& v);

// The file root of an account: the cage (writable in the home) when jailed and the cage is
// built, else the home; none without a home.
std::optional<files::Root> fileRootsFor(const model::Account& a);
// The browser's first folder in that root: "home/<user>" in a cage, else "".
std::string fileStartFor(const model::Account& a);

// Starts a virus scan of target labelled label for owner; the scan's id.
using StartScanFunc = std::function<base::Result<std::string>(
    const std::string& target, const std::string& label, const std::string& owner)>;

// The file API over one root of the account label, for the Files page and a site's Files tab
// alike: "list", "read", "avscan", "upload", "op"; anything else is 404. An upload streams into
// the root as the account, and its body may bring no more than the account's plan has left of
// its disk space.
void serveFiles(httpd::ResponseWriter& w, httpd::Request& r, std::string_view op,
                const std::string& label, const files::Root& root, const StartScanFunc& scan,
                PageKit& kit);

struct FilesPageDeps {
  const account::Manager& accounts;
  PageKit& kit;
  // Absent until the antivirus exists: a scan then says the scanner is not installed.
  StartScanFunc startScan;
};

class FilesPage {
 public:
  explicit FilesPage(FilesPageDeps deps) : deps(std::move(deps)) {}

  void handleFilesPage(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleFilesSub(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);

 private:
  FilesPageDeps deps;
};

}  // namespace panel::server
