/*
 * Turns handler results into HTTP replies for a web panel: full pages, htmx fragments, redirects,
 * rejected forms and error pages. A page begins in appPageFor, which gathers the session's
 * language, plan, shell access, navigation and CSRF token, and then leaves through one of the
 * render helpers. Plan and login facts are looked up once per page and handed on to the helpers
 * that take them as arguments. Per-user login facts are kept in a map shared between requests
 * under a mutex. The rest answers smaller questions for handlers: home directory, disk space left,
 * password confirmation and reading an upload.
 */
#include "internal/server/page_kit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/job/logview.h"
#include "internal/server/facts.h"
#include "internal/server/jobreply.h"
#include "internal/server/respond.h"
#include "internal/server/userprefs.h"
#include "internal/server/version.h"
#include "internal/system/admin.h"
#include "internal/system/system.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/nav.h"

namespace panel::server {
namespace {

// The sections that show only with their web server, and the web firewall only with Apache.
web::Flags webServersInstalled(WebServerFacts& servers) {
  bool apache = servers.ApacheInstalled();
  bool nginx = servers.NginxInstalled();
  bool traefik = servers.TraefikInstalled();
  bool haproxy = servers.HAProxyInstalled();
  // With only nginx installed this gives nginx and defvhosts true and waf false, since waf follows
  // Apache alone while defvhosts needs just one of the four.
  return {{"apache", apache},   {"nginx", nginx},
          {"traefik", traefik}, {"haproxy", haproxy},
          {"waf", apache},      {"defvhosts", apache || nginx || traefik || haproxy}};
}

}  // namespace

void PageKit::render(httpd::ResponseWriter& w, std::string_view name, const web::Page& page) {
  (void)deps.render.Render(w, name, page);
}

// An error wins over a flash message, so the target page gets at most one of them. For url
// "/app/x?y=1" and tab "logs" the target becomes "/app/x?y=1&tab=logs"; without a query in the url
// the joiner is "?", and with no parameters the url stays as given.
void PageKit::redirect(httpd::ResponseWriter& w, httpd::Request& r, std::string_view url,
                       std::string_view tab, std::string_view flash, std::string_view err,
                       std::string_view job) {
  httpd::Values q;
  if (!tab.empty()) q.Set("tab", tab);
  if (!err.empty())
    q.Set("err", err);
  else if (!flash.empty())
    q.Set("flash", flash);
  if (!job.empty()) q.Set("job", job);
  std::string target(url);
  if (!q.Map().empty()) target += (target.find('?') != std::string::npos ? "&" : "?") + q.Encode();
  // A script request would follow a 303 by itself and htmx would swap the new page into the old
  // one. The HX-Redirect header makes the browser navigate instead, and it must be set before the
  // status is written.
  if (isHX(r)) {
    w.Header().Set("HX-Redirect", target);
    w.WriteHeader(204);
    return;
  }
  // 303 makes the browser fetch the target with GET, so reloading it does not post the form again.
  httpd::Redirect(w, r, target, 303);
}

// An empty fragment name means there is no partial version, so even htmx requests get the full
// page.
void PageKit::respond(httpd::ResponseWriter& w, httpd::Request& r, std::string_view full,
                      std::string_view fragment, const web::Page& page) {
  render(w, isHX(r) && !fragment.empty() ? fragment : full, page);
}

// Stricter than respond: the fragment goes out only when the request aims at the given target
// element, and other htmx requests get the full template.
void PageKit::respondFragment(httpd::ResponseWriter& w, httpd::Request& r, std::string_view full,
                              std::string_view fragment, const web::Page& page,
                              std::string_view target) {
  render(w, isHXTarget(r, target) ? fragment : full, page);
}

// Only htmx requests get status 422; a plain form post gets the page again without an explicit
// status here. The status has to be written before respond produces the body.
void PageKit::rejectForm(httpd::ResponseWriter& w, httpd::Request& r, std::string_view full,
                         std::string_view fragment, const web::Page& page) {
  if (isHX(r)) {
    // The renderer's Content-Type must go out with the 422.
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(422);
  }
  respond(w, r, full, fragment, page);
}

void PageKit::renderSection(httpd::ResponseWriter& w, web::Page page) {
  // An unknown key is not an error: the icon is then empty and both flags are false.
  std::optional<web::NavSection> section = web::SectionByKey(page.Active);
  tmpl::Map view{{"Description", "Section scaffold."},
                 {"Icon", section ? section->Icon : ""},
                 {"PerUser", section && section->PerUser},
                 {"AdminOnly", section && section->AdminOnly}};
  page.Body = tmpl::Value(std::move(view));
  render(w, "section", page);
}

// Fails closed: an account that cannot be loaded, or a shell that is blank after trimming, counts
// as no access. The account attached to the session is used when there is one, which saves a load.
bool PageKit::hasShellAccess(const Session& s) {
  if (s.IsAdmin()) return true;
  std::string shellOf;
  if (s.Account) {
    shellOf = s.Account->Shell;
  } else {
    auto acct = deps.accounts.loadAccount(s.User);
    if (!acct) return false;
    shellOf = std::move(acct->Shell);
  }
  std::string_view shell = base::TrimSpace(shellOf);
  return !shell.empty() && shell != "/usr/sbin/nologin" && shell != "/bin/false" &&
         shell != "/sbin/nologin";
}

// Admins get a default plan, not an unlimited one, so code that reads plan limits must test
// IsAdmin first, as navPermsFor and jobModalOf do.
model::Plan PageKit::sessionPlan(const Session& s) {
  if (s.IsAdmin()) return {};
  return s.Account ? deps.accounts.accountPlan(*s.Account) : userPlan(s.User);
}

std::map<std::string, bool, std::less<>> PageKit::navPerms(const Session& s) {
  return navPermsFor(s, sessionPlan(s));
}

std::map<std::string, bool, std::less<>> PageKit::navPermsFor(const Session& s,
                                                              const model::Plan& p) {
  bool pg = deps.databases.pgInstalled();
  if (s.IsAdmin()) return {{"mysql", true}, {"postgres", pg}};
  // Postgres needs both the plan's permission and an installed server; for admins the installed
  // server alone decides.
  return {{"mysql", !p.MySQLOff}, {"postgres", p.AllowPostgres && pg}};
}

// Returns the language and job modal choice from two stored records, with defaults where a record
// is absent. For followed names, read is handed to the kept entry together with the watch and the
// files.
PageKit::LoginFacts PageKit::loginFacts(std::string_view user) {
  auto read = [&] {
    LoginFacts f;
    if (auto profile = profiles.Get(user)) f.language = std::move(profile->Language);
    auto p = prefs.Get(user);
    f.jobModalOff = p && p->JobModalOff;
    return f;
  };
  // Only a name that stays inside its kind's directory is followed; the store refuses others.
  if (user.empty() || user == "." || user == ".." || user.find('/') != std::string_view::npos)
    return read();
  base::PathWatch& watch = base::PathWatch::Process();
  std::unique_lock lock(keptMu);
  auto it = kept.find(user);
  if (it == kept.end()) {
    it = kept.try_emplace(std::string(user)).first;
    // These are the two records that read draws on. A further source added to read needs its file
    // listed here too.
    it->second.files = {watch.Follow(deps.store.RecordFile(kProfileKind, user)),
                        watch.Follow(deps.store.RecordFile(kUserPrefsKind, user))};
  }
  KeptFacts& k = it->second;  // map entries stay where they are
  // The mutex guards the map only, so it is released before the facts are fetched and a slow read
  // for one user does not hold up the others.
  lock.unlock();
  return k.facts.Get(watch, k.files, read);
}

std::string PageKit::userLang(const Session* s) {
  return langOf(s != nullptr ? loginFacts(s->User) : LoginFacts{});
}

// The order is the user's own language, then the panel's, then "en". A null session reaches this
// with empty facts and so starts at the panel's language.
std::string PageKit::langOf(const LoginFacts& f) {
  if (!f.language.empty()) return f.language;
  std::string lang = deps.cfg.Get()->Panel.Language;
  return lang.empty() ? "en" : lang;
}

std::string PageKit::reqLang(const httpd::Request& r) {
  std::optional<Session> s = deps.sessions.FromRequest(r);
  return userLang(s ? &*s : nullptr);
}

std::string PageKit::csrfFor(const httpd::Request* r) const {
  return r == nullptr ? std::string() : deps.sessions.CSRFToken(*r);
}

// The token held in the session saves a lookup, but without a request the result is empty even if
// the session has one.
std::string PageKit::csrfFor(const httpd::Request* r, const Session& s) const {
  if (r != nullptr && !s.CSRF.empty()) return s.CSRF;
  return csrfFor(r);
}

bool PageKit::jobModalOn(const Session& s, const model::Plan& plan) {
  return jobModalOf(s, plan, loginFacts(s.User));
}

// The plan can only take the modal away, and the user's own choice applies to admins as well.
bool PageKit::jobModalOf(const Session& s, const model::Plan& plan, const LoginFacts& f) {
  // The job log's own rule of who reads it whole, so that the modal never shows more.
  if (!s.IsAdmin() && job::jobLogLevelOfView(plan.JobLogView) != job::kLevelRaw) return false;
  return !f.jobModalOff;
}

web::Page PageKit::appPageFor(const httpd::Request* r, const Session& s, std::string_view key,
                              std::string_view title) {
  LoginFacts facts = loginFacts(s.User);
  std::string lang = langOf(facts);
  std::shared_ptr<const i18n::Catalog> catalog = i18n::For(lang);
  // The lambda holds its own shared pointer, so the catalog lives as long as any copy of the
  // function.
  web::Translate translate = [catalog](std::string_view k) { return catalog->T(k); };
  bool isAdmin = s.IsAdmin();
  model::Plan plan = sessionPlan(s);
  bool shell = hasShellAccess(s);
  web::Flags installed = webServersInstalled(deps.webServers);
  web::Flags perms = navPermsFor(s, plan);
  web::Page page;
  // Templates read from disk at every render may change between two pages.
  if (!deps.render.Rebuilds()) {
    auto drawn = [&](const tmpl::Value& nodes) {
      return deps.render.ExecuteText(lang, "navnodes", nodes);
    };
    if (auto html = navCache.Markup(catalog, translate, isAdmin, shell, key, installed, perms,
                                    s.User, drawn))
      page.NavHTML = std::move(*html);
  }
  // Reached when templates are rebuilt at each render or when no markup came back; the template
  // then gets the navigation as a value to draw.
  if (page.NavHTML.IsNull())
    page.NavValue = navCache.Get(catalog, translate, isAdmin, shell, key, installed, perms, s.User);
  auto current = deps.cfg.Get();
  page.Title = std::string(title);
  page.Active = std::string(key);
  page.IsAdmin = isAdmin;
  page.User = s.User;
  page.ActingAs = s.User;
  page.Hostname = current->Panel.Hostname;
  page.HasLogo = !current->Panel.LogoType.empty();
  page.JobModal = jobModalOf(s, plan, facts);
  page.Version = BuildVersion();
  page.Lang = lang;
  page.CSRF = csrfFor(r, s);
  return page;
}

// The user must exist in the system, or the lookup error is returned. The account record can
// replace the home directory, but uid and gid stay those of the system user.
base::Result<PageKit::Home> PageKit::homeOf(std::string_view user) {
  system::UserIDs ids = TRY(system::Lookup(user));
  Home h{.home = ids.Home, .uid = ids.UID, .gid = ids.GID};
  // A missing or unreadable account record is no error here: the system home stands.
  if (auto acct = deps.accounts.loadAccount(user); acct && !acct->Home.empty()) h.home = acct->Home;
  return h;
}

model::Plan PageKit::userPlan(std::string_view user) { return deps.accounts.userPlan(user); }

std::optional<int64_t> PageKit::diskLeft(std::string_view user) {
  return diskLeftOf(user, userPlan(user));
}

std::optional<int64_t> PageKit::diskLeft(const Session& s) {
  return diskLeftOf(s.User, sessionPlan(s));
}

// No value means the plan sets no limit, while 0 means it is used up. With DiskMB 500 the limit is
// 524288000 bytes: 500000000 used leaves 24288000, and 600000000 used gives 0 instead of a
// negative number.
std::optional<int64_t> PageKit::diskLeftOf(std::string_view user, const model::Plan& p) {
  int64_t mb = p.DiskMB;
  if (mb <= 0) return std::nullopt;
  return std::max<int64_t>(0, (mb << 20) - deps.accounts.usageDiskBytes(user));
}

void renderError(PageKit& kit, httpd::ResponseWriter& w, const httpd::Request& r,
                 const auth::Session* s, int status) {
  // Every status other than 403 is reported as 404, so a 500 passed in also goes out as 404. The
  // message keys below are built from this number, as in "err.403.title".
  if (status != 403) status = 404;
  std::string_view plain = status == 403 ? "forbidden" : "404 page not found";
  std::string accept = r.Header.Get("Accept");
  bool boosted = r.Header.Get("HX-Boosted") == "true";
  // Scripts, partial htmx swaps and clients that do not accept HTML get plain text. A boosted htmx
  // request is a whole page navigation, so it gets the HTML page unless isAjax holds.
  if (isAjax(r) || (isHX(r) && !boosted) ||
      (!boosted && accept.find("text/html") == std::string::npos)) {
    return httpd::Error(w, plain, status);
  }
  // Without a session argument the request may still carry one, and reqLang then uses that user's
  // language.
  std::string lang = s ? kit.userLang(s) : kit.reqLang(r);
  auto catalog = i18n::For(lang);
  std::string code = std::to_string(status);
  web::Page page;
  if (s) {
    page = kit.appPageFor(&r, *s, "", catalog->T("err." + code + ".title"));
  } else {
    page.Title = catalog->T("err." + code + ".title");
    page.Lang = lang;
  }
  page.Body = tmpl::Map{{"Status", status},
                        {"Text", catalog->T("err." + code + ".text")},
                        {"Back", s ? "/app/dashboard" : "/login"},
                        {"BackLabel", catalog->T(s ? "err.back" : "err.signin")}};
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  kit.render(w, s ? "error" : "error_page", page);
}

// Rebuilds just enough of a session from the page to use the overload above. With no account
// attached, plan and shell lookups go by user name.
void renderError(PageKit& kit, httpd::ResponseWriter& w, const httpd::Request& r,
                 const web::Page& page, int status) {
  auth::Session s{.User = page.User,
                  .Role = page.IsAdmin ? "admin" : "user",
                  .Expires = {},
                  .CSRF = page.CSRF,
                  .Account = nullptr};
  renderError(kit, w, r, &s, status);
}

// An empty string means the password was confirmed; anything else is a translated message to show,
// and the caller must stop.
std::string confirmAdminPassword(httpd::Request& r, const web::Page& page,
                                 const AdminPasswordCheck& check) {
  auto catalog = i18n::For(page.Lang);
  std::string password = r.PostFormValue("admin_password");
  if (password.empty()) return catalog->T("guard.pw_required");
  std::string user = page.ActingAs.empty() ? page.User : page.ActingAs;
  if (!check) return catalog->T("guard.pw_wrong");
  auth::PasswordVerdict checked = check(r, user, password);
  // The wait is tested before the verdict, so a throttled attempt reports the delay whatever Right
  // says.
  if (checked.Wait.count() > 0) return catalog->N("guard.pw_throttled", checked.Wait.count());
  if (!checked.Right) return catalog->T("guard.pw_wrong");
  return "";
}

// A failed open is not reported here; the first Read returns the error.
UploadReader::UploadReader(const httpd::FileHeader& f) : f(f) {
  if (!f.tmpPath.empty()) fd = ::open(f.tmpPath.c_str(), O_RDONLY | O_CLOEXEC);
}

UploadReader::~UploadReader() {
  if (fd >= 0) ::close(fd);
}

// Returns 0 at the end of the upload, and also for an empty buffer. Ten bytes held in memory, read
// with a buffer of four, come back as 4, 4, 2 and then 0.
base::Result<size_t> UploadReader::Read(std::span<char> buf) {
  if (f.tmpPath.empty()) {
    size_t n = std::min(buf.size(), f.content.size() - pos);
    f.content.copy(buf.data(), n, pos);
    pos += n;
    return n;
  }
  if (fd < 0) return base::Err("reading the upload: cannot open it");
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    // A read interrupted by a signal has delivered nothing, so it is tried again; other errors end
    // the upload.
    if (errno != EINTR) return base::Err(base::ErrnoError("reading the upload", errno));
  }
}

}  // namespace panel::server
