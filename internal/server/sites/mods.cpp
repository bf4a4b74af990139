/*
 * Serves the page on which an account's PHP extensions and php.ini are set for each installed PHP
 * series. Every request first settles which account it concerns; a valid save then starts a job
 * owned by that account, and the reply leads back to the page with the job's id. The job writes
 * the settings first and hands the account's FPM pools to applyMaster afterwards, so that the
 * pools are applied with the new settings in place. An account without a site on that series keeps
 * its settings, and the job only logs that they apply later.
 */
#include "internal/server/sites/mods.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/php/build.h"
#include "internal/php/ext.h"
#include "internal/server/facts.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"
#include "internal/server/sites/php.h"
#include "internal/system/admin.h"
#include "internal/webrender/panel.h"

namespace panel::server {
namespace {

// Extensions that have to load before every other Zend extension; their ini file goes into the
// build's own directory, which every account of the series reads.
bool loadsFirst(std::string_view ext) { return ext == "ioncube_loader"; }

tmpl::List strings(const std::vector<std::string>& v) {
  tmpl::List out;
  for (const auto& s : v) out.emplace_back(s);
  return out;
}

}  // namespace

tmpl::Value ToValue(const PHPModsView& v) {
  tmpl::List series;
  for (const auto& s : v.Series) {
    tmpl::List rows;
    for (const auto& e : s.Exts) {
      rows.emplace_back(tmpl::Map{{"Name", e.Name}, {"On", e.On}, {"Server", e.Server}});
    }
    series.emplace_back(tmpl::Map{{"Series", s.Series}, {"Exts", std::move(rows)}, {"Ini", s.Ini}});
  }
  return tmpl::Map{{"Installed", v.Installed},
                   {"HasPHP", v.HasPHP},
                   {"IsAdmin", v.IsAdmin},
                   {"Accounts", strings(v.Accounts)},
                   {"SelectedUser", v.SelectedUser},
                   {"Series", std::move(series)},
                   {"JobID", v.JobID},
                   {"JobTitle", v.JobTitle},
                   {"ActiveSeries", v.ActiveSeries}};
}

// The name must be well formed and also resolve to a build. Both save actions call this before
// they use the posted series in a job.
bool validPHPSeries(const std::string& series) {
  return php::ValidSeries(series) && php::ResolveBuild(series).has_value();
}

// Walks the allowed extensions, not the ticked ones: an allowed extension that is not ticked is
// switched off, and a posted name that is not allowed is never looked at. With allowed {gd, redis}
// and ticked {redis, foo}, gd goes off, redis goes on and foo is ignored.
void applyUserExts(const std::string& user, const std::string& series,
                   const std::set<std::string>& allowed, const std::set<std::string>& ticked,
                   base::Writer& log) {
  std::set<std::string> server;
  if (auto b = php::ResolveBuild(series)) server = php::ServerEnabled(*b);
  for (const std::string& ext : allowed) {
    bool want = ticked.contains(ext);
    if (loadsFirst(ext)) {
      // The hint is logged only if the extension was asked for and the server does not load it
      // already; either way the user's own setting is left alone.
      if (want && !server.contains(ext)) {
        base::Ignore(log.Write(fmt::format(
            "!! {} loads before every other extension and so only server-wide, for every "
            "account of PHP {}; ask the administrator to switch it on\n",
            ext, series)));
      }
      continue;
    }
    // An extension the server already loads is switched off for the user even when ticked, since
    // PHP warns about a module that is loaded twice.
    base::Ignore(php::EnableUser(user, series, ext, want && !server.contains(ext)));
  }
}

// Works out the pools from the account's current sites, so the result follows what is stored when
// the job runs. A failed site lookup and an account with no site on the series both give an empty
// list.
std::vector<phpfpm::Pool> ModsPage::userFPMPools(const std::string& user,
                                                 const std::string& series) {
  auto list = deps.sites.ListByOwner(user);
  if (!list) return {};
  // neededFPM takes these as maps keyed by account; only this one account is ever entered, and
  // only if it is suspended or jailed.
  std::map<std::string, bool> suspended;
  if (deps.suspended && deps.suspended(user)) suspended[user] = true;
  std::map<std::string, std::string> jailed;
  if (std::string home = deps.jailedHome ? deps.jailedHome(user) : ""; !home.empty()) {
    jailed[user] = home;
  }
  auto masters = webrender::neededFPM(*list, suspended, jailed, deps.cfg.Get()->Web.PHP.Defaults);
  auto it = masters.find({user, series});
  return it == masters.end() ? std::vector<phpfpm::Pool>{} : it->second;
}

// The last step of both save jobs. noneLine is a format string used at run time, so it must have
// room for the user and then the series, in that order.
base::Result<void> ModsPage::applyPools(const std::string& user, const std::string& series,
                                        std::string_view noneLine, base::Writer& log) {
  std::vector<phpfpm::Pool> pools = userFPMPools(user, series);
  if (pools.empty()) {
    base::Ignore(log.Write(fmt::format(fmt::runtime(noneLine), user, series)));
    return {};
  }
  return deps.applyMaster(user, series, pools, log);
}

// Only an administrator can choose the account through the "user" field; for anyone else the field
// is ignored. An administrator who names none gets the first account, or their own name if there
// are no accounts.
std::string ModsPage::targetUser(httpd::Request& r, const web::Page& page) {
  if (!page.IsAdmin) return page.ActingAs;
  std::string asked(base::TrimSpace(r.FormValue("user")));
  if (!asked.empty()) return asked;
  if (auto names = deps.accounts.accountNames(); names && !names->empty()) return names->front();
  return page.User;
}

// The user is added only when an administrator had named one, so that the page reopens on the same
// account: "/app/mods?ver=8.3&job=ab12&user=bob".
std::string ModsPage::answerURL(const web::Page& page, httpd::Request& r, const std::string& series,
                                const std::string& user, const std::string& job) {
  std::string url = "/app/mods?ver=" + httpd::QueryEscape(series) + "&job=" + job;
  if (page.IsAdmin && !base::TrimSpace(r.FormValue("user")).empty()) {
    url += "&user=" + httpd::QueryEscape(user);
  }
  return url;
}

void ModsPage::phpUserExtSaveAction(httpd::ResponseWriter& w, httpd::Request& r,
                                    const web::Page& page, const std::string& user) {
  std::string series(base::TrimSpace(r.FormValue("series")));
  if (!validPHPSeries(series)) return httpd::Error(w, "invalid PHP series", 400);
  std::vector<std::string> enabled = formValues(r, "enabled");
  std::set<std::string> ticked(enabled.begin(), enabled.end());
  // The allowed set is read now and copied into the job together with the ticked one, because the
  // job must not depend on the request once the handler has returned.
  std::set<std::string> allowed = phpAllowed(deps.store, series);
  auto j = deps.jobs.StartOwned(
      "Apply PHP " + series + " mods for " + user, user,
      [this, user, series, allowed, ticked](job::Job& log) -> base::Result<void> {
        applyUserExts(user, series, allowed, ticked, log);
        return applyPools(user, series, "==> saved — applies once {} has a PHP {} site\n", log);
      });
  jobResponse(w, r, j->ID, answerURL(page, r, series, user, j->ID));
}

void ModsPage::phpIniSaveAction(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page,
                                const std::string& user) {
  std::string series(base::TrimSpace(r.FormValue("series")));
  if (!validPHPSeries(series)) return httpd::Error(w, "invalid PHP series", 400);
  // A browser sends a text area's line breaks as CR LF; those become line feeds, while a
  // carriage return of any other kind stays, for the check to refuse (PHP ends a line there).
  std::string text;
  const std::string content = r.FormValue("content");
  for (size_t i = 0; i < content.size(); ++i) {
    // Skips only a carriage return directly before a line feed: "a\r\nb\rc" becomes "a\nb\rc". The
    // length test keeps the look-ahead inside the text when the last character is a carriage
    // return.
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    text += content[i];
  }
  auto j = deps.jobs.StartOwned(
      "Save PHP " + series + " php.ini for " + user, user,
      [this, user, series, text](job::Job& log) -> base::Result<void> {
        // A refused or failed write ends the job here, so the pools are not applied and no success
        // line is logged.
        TRY(php::WriteUserIni(user, series, text));
        base::Ignore(log.Write(fmt::format("==> php.ini saved for {} (PHP {})\n", user, series)));
        return applyPools(user, series, "==> applies once {} has a PHP {} site\n", log);
      });
  jobResponse(w, r, j->ID, answerURL(page, r, series, user, j->ID));
}

// For an account that was not found, the per-user reads are skipped: only server-wide extensions
// show as on, and the php.ini text is empty.
PHPModSeries ModsPage::phpModSeriesView(const std::string& user, bool found,
                                        const std::string& series,
                                        const std::set<std::string>& allowed) {
  PHPModSeries s;
  s.Series = series;
  std::set<std::string> mine = found ? php::UserEnabled(user, series) : std::set<std::string>{};
  std::set<std::string> server;
  if (auto b = php::ResolveBuild(series)) server = php::ServerEnabled(*b);
  for (const std::string& ext : allowed) {  // a set: already sorted by name
    // An extension counts as on if either the user or the server enables it; the third value lets
    // the page tell a server-wide one apart.
    s.Exts.push_back({ext, mine.contains(ext) || server.contains(ext), server.contains(ext)});
  }
  s.Ini = found ? php::ReadUserIni(user, series) : "";
  return s;
}

PHPModsView ModsPage::buildPHPModsView(httpd::Request& r, const web::Page& page,
                                       const std::string& user, bool found) {
  PHPModsView v;
  v.IsAdmin = page.IsAdmin;
  v.SelectedUser = user;
  if (page.IsAdmin) {
    if (auto names = deps.accounts.accountNames()) v.Accounts = *names;
  }
  std::vector<std::string> listed;
  for (const std::string& series : phpfpm::InstalledSeries()) {
    // HasPHP means that some series is installed, Installed that at least one of them has
    // extensions to offer. A series with none is not listed at all.
    v.HasPHP = true;
    std::set<std::string> allowed = phpAllowed(deps.store, series);
    if (allowed.empty()) continue;
    v.Installed = true;
    v.Series.push_back(phpModSeriesView(user, found, series, allowed));
    listed.push_back(series);
  }
  std::string ver = r.URL.Query().Get("ver");
  // The requested series is used only if it is listed; otherwise the first listed one is active,
  // or none when the list is empty.
  v.ActiveSeries = std::find(listed.begin(), listed.end(), ver) != listed.end() ? ver
                   : listed.empty()                                             ? ""
                                                                                : listed.front();
  std::string jobID(base::TrimSpace(r.URL.Query().Get("job")));
  if (auto j = jobID.empty() ? nullptr : deps.jobs.Get(jobID)) {
    // Job details are shown only to an administrator or the job's owner; for anyone else the id in
    // the query has no effect.
    if (page.IsAdmin || j->Info().Owner == page.User) {
      v.JobID = j->ID;
      v.JobTitle = j->Title;
    }
  }
  return v;
}

void ModsPage::handlePHPMods(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  if (r.Method == "POST" && !r.ParseForm()) return httpd::Error(w, "bad form", 400);
  std::string user = targetUser(r, page);
  // The account must exist on the system before a save is accepted, since the settings are written
  // for a system user. A post for an unknown account, or with an unknown action, just shows the
  // page again.
  bool found = !user.empty() && system::Lookup(user).has_value();
  if (r.Method == "POST" && found) {
    std::string action = r.FormValue("action");
    if (action == "user-ext-save") return phpUserExtSaveAction(w, r, page, user);
    if (action == "ini-save") return phpIniSaveAction(w, r, page, user);
  }
  page.Title = "PHP settings";
  page.Body = ToValue(buildPHPModsView(r, page, user, found));
  deps.kit.render(w, "phpmods", page);
}

}  // namespace panel::server
