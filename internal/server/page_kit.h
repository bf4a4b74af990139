#pragma once
// What every page of the interface shares: the page frame built for the signed-in user (the
// sidebar, language, CSRF token and frame switches), the reply conventions that tell htmx
// requests apart from browser navigation (respond, respondFragment, redirect, rejectForm), the
// scaffold page of a section that has no page yet, and the account facts many pages look up
// (the effective plan, the home directory). Page classes receive one PageKit by reference
// instead of reaching into the application object. The free reply helpers that need no state
// (toast, writeJSON, jobResponse, ...) stay in respond.h and jobreply.h.
//
//   void LoginProtectPage::handle(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
//     page.Body = ToValue(view);
//     deps.kit.respond(w, r, "loginprotect", "", page);
//   }

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/auth/pam.h"
#include "internal/auth/session.h"
#include "internal/base/error.h"
#include "internal/base/watch.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/model/account.h"
#include "internal/model/user.h"
#include "internal/server/userprefs.h"
#include "internal/state/decoded.h"
#include "internal/state/state.h"
#include "internal/system/process.h"
#include "internal/web/page.h"
#include "internal/web/render.h"

namespace panel::server {

class AccountFacts;
class DatabaseFacts;
class WebServerFacts;

using auth::Session;

struct PageKitDeps {
  const config::Store& cfg;
  const auth::Manager& sessions;
  web::Renderer& render;
  state::Store& store;
  AccountFacts& accounts;
  WebServerFacts& webServers;
  DatabaseFacts& databases;
};

// What a request body may bring besides the files it uploads: the multipart framing and the
// form's values.
inline constexpr int64_t kUploadFraming = 64 << 10;

class PageKit {
 public:
  explicit PageKit(PageKitDeps deps)
      : deps(deps),
        profiles(deps.store, std::string(kProfileKind)),
        prefs(deps.store, std::string(kUserPrefsKind)) {}
  PageKit(const PageKit&) = delete;
  PageKit& operator=(const PageKit&) = delete;

  // Writes the named template with page; what the renderer already wrote stands, so a failed
  // render is not reported further.
  void render(httpd::ResponseWriter& w, std::string_view name, const web::Page& page);
  // fragment for an htmx request when there is one, else full.
  void respond(httpd::ResponseWriter& w, httpd::Request& r, std::string_view full,
               std::string_view fragment, const web::Page& page);
  // fragment only when htmx will swap it into target ("#users-table"), else full.
  void respondFragment(httpd::ResponseWriter& w, httpd::Request& r, std::string_view full,
                       std::string_view fragment, const web::Page& page, std::string_view target);
  // respond with status 422 for htmx, so that the form swaps in with its errors.
  void rejectForm(httpd::ResponseWriter& w, httpd::Request& r, std::string_view full,
                  std::string_view fragment, const web::Page& page);
  // url with tab, err (or else flash) and job in its query: "HX-Redirect" with 204 for htmx,
  // a 303 otherwise.
  void redirect(httpd::ResponseWriter& w, httpd::Request& r, std::string_view url,
                std::string_view tab, std::string_view flash, std::string_view err,
                std::string_view job);
  // The scaffold page of a section that has no page of its own yet.
  void renderSection(httpd::ResponseWriter& w, web::Page page);

  // The page frame of section key for the signed-in user.
  web::Page appPageFor(const httpd::Request* r, const Session& s, std::string_view key,
                       std::string_view title);
  // The sidebar's permission switches ("mysql", "postgres") of the user.
  std::map<std::string, bool, std::less<>> navPerms(const Session& s);
  // Whether the job-log modal follows the user's jobs: only at the raw log level of the user's
  // plan (administrators: always raw), and only when the user has not switched it off.
  bool jobModalOn(const Session& s, const model::Plan& plan);
  // Whether the user may open the browser shell: administrators always, an account user when
  // the login shell is a real one (of the record the session carries, else read now).
  bool hasShellAccess(const Session& s);
  // The effective plan of the signed-in user (any plan for an administrator), over the account
  // record the session carries when it carries one.
  model::Plan sessionPlan(const Session& s);
  // The interface language of the user (profile, then the panel's default, then "en").
  std::string userLang(const Session* s);
  std::string reqLang(const httpd::Request& r);
  // The CSRF token of the request's session; "" without a request.
  std::string csrfFor(const httpd::Request* r) const;
  // As csrfFor, the token the session carries when it carries one.
  std::string csrfFor(const httpd::Request* r, const Session& s) const;

  struct Home {
    std::string home;
    int64_t uid = 0;
    int64_t gid = 0;
  };
  // The user's home (the account record's when it names one) with the system ids.
  base::Result<Home> homeOf(std::string_view user);

  // The facts of the accounts subsystem, for pages that only need the effective plan.
  model::Plan userPlan(std::string_view user);
  // The bytes of disk space the user's plan has left (its disk less the use last measured, at
  // least 0); nullopt when the plan sets no disk space.
  std::optional<int64_t> diskLeft(std::string_view user);
  // As diskLeft, for the signed-in user of s.
  std::optional<int64_t> diskLeft(const Session& s);

 private:
  // navPerms over a plan already looked up (any plan for an administrator).
  std::map<std::string, bool, std::less<>> navPermsFor(const Session& s, const model::Plan& p);
  // What is left of the disk space of plan p for user.
  std::optional<int64_t> diskLeftOf(std::string_view user, const model::Plan& p);

  // What the frame of every page reads of a login's own records: its profile's language and its
  // job-window switch.
  struct LoginFacts {
    std::string language;  // empty: the panel's default
    bool jobModalOff = false;
  };
  // The login's facts, read again only when the watch says one of its record files may have
  // changed, so that a record changed by another process shows at the next page.
  LoginFacts loginFacts(std::string_view user);
  // userLang and jobModalOn over facts already read.
  std::string langOf(const LoginFacts& f);
  bool jobModalOf(const Session& s, const model::Plan& plan, const LoginFacts& f);

  PageKitDeps deps;
  web::NavCache navCache;
  state::DecodedRecords<model::Profile> profiles;
  state::DecodedRecords<model::UserPrefs> prefs;
  struct KeptFacts {
    std::array<base::PathWatch::Id, 2> files;  // the profile's and the preferences' record files
    base::WatchedAnswer<LoginFacts> facts;
  };
  std::mutex keptMu;  // guards kept
  std::map<std::string, KeptFacts, std::less<>> kept;
};

// Error answers (403 and 404; any other status answers as 404) as pages a browser can show: in the
// page frame, with a heading and the way back to the dashboard, for a signed-in user; a small
// standalone page leading to the sign-in page without one. Script requests (fetch, htmx other than
// boosted navigation) and clients that do not ask for HTML get the plain-text error, as before.
//
//   if (!s.IsAdmin()) return renderError(deps.kit, w, r, &s, 403);
void renderError(PageKit& kit, httpd::ResponseWriter& w, const httpd::Request& r,
                 const auth::Session* s, int status);
// renderError for a handler that holds the page frame rather than the session: the frame's
// signed-in user.
void renderError(PageKit& kit, httpd::ResponseWriter& w, const httpd::Request& r,
                 const web::Page& page, int status);

// The re-check of the acting administrator's own password before a disruptive change (turning
// application runtimes off, removing a series in use, replacing a web-server module); every page
// that asks for it calls this one function with the form's "admin_password".
// The password check (counted with the login's other guesses from the request's address).
using AdminPasswordCheck = std::function<auth::PasswordVerdict(
    const httpd::Request&, std::string_view user, std::string_view password)>;

// Empty when the posted "admin_password" is the acting user's password; otherwise the message
// to show in the page's language ("guard.pw_required", "guard.pw_wrong", "guard.pw_throttled").
// Without a check nothing is ever confirmed.
std::string confirmAdminPassword(httpd::Request& r, const web::Page& page,
                                 const AdminPasswordCheck& check);

// An uploaded file of a multipart form as a stream of its bytes: from memory, or from the
// temporary file the form spilled it to. Pages hand it to imports and file stores.
class UploadReader : public system::Reader {
 public:
  explicit UploadReader(const httpd::FileHeader& f);
  ~UploadReader() override;
  UploadReader(const UploadReader&) = delete;
  UploadReader& operator=(const UploadReader&) = delete;

  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  const httpd::FileHeader& f;
  size_t pos = 0;
  int fd = -1;
};

}  // namespace panel::server
