/*
 * Collects stored modes, host facts and the two-factor count into one view for a GET, and writes
 * posted modes to the configuration for a POST. handleLoginProtect checks for an administrator
 * ahead of both branches, so loginProtectPost expects to be reached through it. A post answers
 * with a redirect or a job reply, and its outcome travels to the next GET in the query string as
 * tab, message or job identifier. Modes are stored before the webmail restart is queued, so the
 * restarted service finds the new ones.
 */
#include "internal/server/access/loginprotect.h"

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/server/facts.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/server/access/twofa_store.h"
#include "internal/system/system.h"

namespace panel::server {
namespace {

constexpr std::string_view kPage = "/app/loginprotect";
constexpr std::string_view kWebmailJob = "Update webmail sign-in protection";

// An unknown tab falls back to "panel": a post with tab=nowhere is redirected to ?tab=panel.
std::string loginProtectTab(httpd::Request& r) {
  return tabOf(r, "panel", {"panel", "webmail", "protocols"});
}

}  // namespace

tmpl::Value ToValue(const LoginProtectView& v) {
  return tmpl::Map{{"ActiveTab", v.ActiveTab},
                   {"Captcha", v.Captcha},
                   {"TwoFA", v.TwoFA},
                   {"ShellTimeout", v.ShellTimeout},
                   {"Enrolled", v.Enrolled},
                   {"PanelUsers", v.PanelUsers},
                   {"WebmailOn", v.WebmailOn},
                   {"WebmailCaptcha", v.WebmailCaptcha},
                   {"WebmailTwoFA", v.WebmailTwoFA},
                   {"Fail2ban", v.Fail2ban},
                   {"FirewallOn", v.FirewallOn},
                   {"SSHRootLogin", v.SSHRootLogin},
                   {"JobID", v.JobID},
                   {"JobTitle", v.JobTitle}};
}

std::string protectMode(std::string_view posted) {
  // Nothing is trimmed or case-folded, so " required" is stored as off, and so is a field absent
  // from the form.
  return posted == "enabled" || posted == "required" ? std::string(posted) : std::string();
}

std::string permitRootLogin(
    const base::Result<std::map<std::string, std::string, std::less<>>>& settings) {
  if (!settings) return "";
  // The lookup is case-sensitive, so the settings have to arrive with lower-case keys.
  auto it = settings->find("permitrootlogin");
  return it == settings->end() ? "" : std::string(base::TrimSpace(it->second));
}

void LoginProtectPage::handleLoginProtect(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  if (!page.IsAdmin) return httpd::Error(w, "forbidden", 403);
  if (r.Method == "POST") {
    // The lambda borrows catalog by reference. That holds because loginProtectPost uses T only
    // before it returns; a job, which can outlive the request, must not capture it.
    auto catalog = i18n::For(page.Lang);
    return loginProtectPost(w, r, [&catalog](std::string_view key) { return catalog->T(key); });
  }
  pageNotice(r, page);
  auto c = deps.cfg.Get();
  LoginProtectView view;
  view.ActiveTab = loginProtectTab(r);
  view.Captcha = c->Security.Captcha;
  view.TwoFA = c->Security.TwoFA;
  view.ShellTimeout = c->Panel.ShellTimeout;
  view.Enrolled = twoFAEnrolled();
  // Accounts alice and bob give 3.
  if (auto names = deps.accounts.accountNames()) view.PanelUsers = static_cast<int64_t>(names->size()) + 1;
  view.WebmailOn = c->Webmail.Enabled;
  view.WebmailCaptcha = c->Webmail.Captcha;
  view.WebmailTwoFA = c->Webmail.TwoFA;
  view.Fail2ban = deps.protection.f2bActive();
  view.FirewallOn = c->Firewall.Enabled;
  view.SSHRootLogin = permitRootLogin(deps.protection.sshEffective());
  std::string jobID(base::TrimSpace(r.URL.Query().Get("job")));
  // An unknown identifier leaves both job fields empty, and the page then shows no job card.
  if (auto j = jobID.empty() ? nullptr : deps.jobs.Get(jobID)) {
    view.JobID = j->ID;
    view.JobTitle = j->Title;
  }
  page.Body = ToValue(view);
  deps.kit.render(w, "loginprotect", page);
}

// A failed save is reported on the page rather than hidden behind the saved notice, and a
// webmail form whose modes could not be stored restarts nothing: the restart would only sign
// everyone out of webmail for settings that did not change.
void LoginProtectPage::loginProtectPost(httpd::ResponseWriter& w, httpd::Request& r,
                                        const web::Translate& T) {
  std::string form = r.FormValue("form");
  // Both forms use the same field names; the value of "form" alone decides which section receives
  // the modes.
  std::string captcha = protectMode(r.FormValue("captcha"));
  std::string twofaMode = protectMode(r.FormValue("twofa"));
  if (form == "panel") {
    auto saved = deps.cfg.Update([&](config::Config& c) {
      c.Security.Captcha = captcha;
      c.Security.TwoFA = twofaMode;
    });
    // Runs only once the modes are stored, and its result replaces theirs, so the check below
    // reports a failure of either write.
    if (saved) saved = saveShellTimeout(r);
    if (!saved)
      return deps.kit.redirect(w, r, kPage, "panel", "", "Could not save: " + saved.error().message(), "");
    return deps.kit.redirect(w, r, kPage, "panel", T("lp.saved"), "", "");
  }
  if (form == "webmail") {
    auto saved = deps.cfg.Update([&](config::Config& c) {
      c.Webmail.Captcha = captcha;
      c.Webmail.TwoFA = twofaMode;
    });
    if (!saved) {
      httpd::Values q;
      q.Set("tab", "webmail");
      q.Set("err", "Could not save: " + saved.error().message());
      // The empty job identifier tells a scripted caller that nothing was started and that the URL
      // holds the error.
      return jobResponseURL(w, r, "", std::string(kPage) + "?" + q.Encode());
    }
    // The job captures nothing from the request. If systemctl fails, the job fails but the stored
    // modes stay.
    auto j = deps.jobs.StartRef(kWebmailJob, "web", [](job::Job& jobLog) -> base::Result<void> {
      return system::RunStream(jobLog, "systemctl", {"restart", "fernwick"});
    });
    return jobResponse(w, r, j->ID, std::string(kPage) + "?tab=webmail&job=" + j->ID);
  }
  deps.kit.redirect(w, r, kPage, loginProtectTab(r), "", "", "");
}

base::Result<void> LoginProtectPage::saveShellTimeout(httpd::Request& r) {
  // 5000 becomes 1440, -5 becomes 0, and text such as "soon" reads as 0.
  int64_t minutes = std::clamp<int64_t>(atoi(r.FormValue("shell_timeout")), 0, kMaxShellTimeout);
  return deps.cfg.Update([minutes](config::Config& c) { c.Panel.ShellTimeout = minutes; });
}

int64_t LoginProtectPage::twoFAEnrolled() {
  auto names = deps.store.List(kTwoFAKind);
  if (!names) return 0;
  return std::count_if(names->begin(), names->end(), [this](const std::string& name) {
    twoFARecord rec = deps.twofa.load2FA(name);
    // A record counts only when it is switched on and also holds a secret.
    return rec.Enabled && !rec.Secret.empty();
  });
}

}  // namespace panel::server
