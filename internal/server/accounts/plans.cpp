/*
 * Answers the plans page for administrators, for reading and for changes alike: handlePlans runs a
 * posted action through applyPlanAction first and then renders the page from the stores, so the
 * table and the form already show the result. A POST is answered with the page itself, not with a
 * redirect. Saving a plan also starts a job that carries the new settings to its accounts, and the
 * page follows that job by its ID.
 */
#include "internal/server/accounts/plans.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "internal/base/go_format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/codec/codec.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/plan/catalog.h"
#include "internal/server/accounts/account.h"
#include "internal/server/page_kit.h"
#include "internal/server/userprefs.h"
#include "internal/system/system.h"
#include "internal/web/views.h"

namespace panel::server {
namespace {

using base::Quote;

const std::vector<std::string> kPlanTabs = {"basics", "limits", "perms",
                                            "res",    "mysql",  "postgres"};

// Keeps the tab name from a form or an address within the known tabs: " limits " gives limits,
// while an empty or unknown name gives basics.
std::string planTab(std::string_view tab) {
  std::string t(base::TrimSpace(tab));
  return std::find(kPlanTabs.begin(), kPlanTabs.end(), t) != kPlanTabs.end() ? t : "basics";
}

// The map keys are the names the page's template reads, so renaming one here means renaming it
// there too.
tmpl::Value planRows(const std::vector<plan::SettingRow>& rows) {
  tmpl::List out;
  for (const plan::SettingRow& row : rows)
    out.push_back(tmpl::Map{{"Key", std::string(row.S.Key)},
                            {"Kind", std::string(row.S.Kind)},
                            {"Max", row.S.Max},
                            {"Label", row.Label},
                            {"Hint", row.Hint},
                            {"HintPre", row.HintPre},
                            {"HintMono", row.HintMono},
                            {"HintPost", row.HintPost},
                            {"Val", row.Val},
                            {"On", row.On},
                            {"Name", row.Name}});
  return out;
}

// The configured addresses stand in when the host reports none, so the form can still offer a
// choice.
std::vector<std::string> serverIPs(const config::Config& cfg) {
  std::vector<std::string> ips = system::ServerIPs();
  return ips.empty() ? cfg.Panel.IPs : ips;
}

}  // namespace

// Runs one posted action and reports it in an ActionResult; failures come back as flash text too,
// never as an HTTP error. An action it does not know changes nothing and leaves the flash empty.
PlansPage::ActionResult PlansPage::applyPlanAction(httpd::Request& r, std::string_view actor,
                                                   const web::Translate& T) {
  auto tr = [&T](std::string_view key,
                 std::initializer_list<std::pair<std::string_view, std::string>> args) {
    // Fills the {name} marks of a translated text.
    std::string text = T(key);
    for (const auto& [name, value] : args) {
      std::string mark = "{" + std::string(name) + "}";
      // The search resumes behind the inserted value, so a value that itself contains the mark is
      // not expanded again and the loop ends.
      for (size_t at = text.find(mark); at != std::string::npos;
           at = text.find(mark, at + value.size()))
        text.replace(at, mark.size(), value);
    }
    return text;
  };
  std::string action = r.FormValue("action");
  std::string editParam(base::TrimSpace(r.URL.Query().Get("edit")));
  ActionResult out;
  out.edit = editParam;
  out.tab = planTab(r.FormValue("tab"));
  if (action == "save") {
    model::Plan p = plan::ParsePlanForm(formValuesOf(r));
    // A default IP has to be among the allowed ones unless the plan allows all. The check comes
    // before the save, so a refused plan leaves the store as it was.
    if (!p.DefaultIP.empty() && !p.AllIPs &&
        std::find(p.AllowedIPs.begin(), p.AllowedIPs.end(), p.DefaultIP) == p.AllowedIPs.end()) {
      out.flash = tr("pln.default_ip_not_allowed", {{"ip", p.DefaultIP}});
      return out;
    }
    out.edit = p.Name;
    base::Result<void> saved;
    // save hands its result out through saved, which is read right after the hook returns; the
    // hook therefore has to run the change before it returns, not queue it.
    auto save = [&] { saved = deps.plans.Save(p); };
    if (deps.governReconcile) {
      deps.governReconcile("Reconcile applications (" + p.Name + " plan)", save);
    } else {
      save();
    }
    if (!saved) {
      out.flash = tr("pln.save_failed", {{"err", saved.error().message()}});
      return out;
    }
    out.edit = p.Name;
    base::Logf("plans: {} saved by {}", Quote(p.Name), actor);
    out.flash = tr("pln.saved_reapplying", {{"plan", p.Name}});
    // Started after the save has succeeded, because the job works from the stored plan and not
    // from p.
    out.job = startReapply(p.Name);
    return out;
  }
  if (action == "duplicate") {
    std::string name(base::TrimSpace(r.FormValue("name")));
    auto src = deps.plans.Get(name);
    if (!src) {
      out.flash = tr("pln.dup_missing", {{"plan", name}});
      return out;
    }
    model::Plan copy = *src;
    // UniqueName picks a free name against this list: with Gold and Gold copy present, another
    // copy of Gold becomes Gold copy 2.
    std::vector<model::Plan> all;
    if (auto list = deps.plans.List()) all = std::move(*list);
    copy.Name = plan::UniqueName(name + " copy", all);
    if (auto saved = deps.plans.Save(copy); !saved) {
      out.flash = tr("pln.save_failed", {{"err", saved.error().message()}});
      return out;
    }
    base::Logf("plans: {} duplicated to {} by {}", Quote(name), Quote(copy.Name), actor);
    out.flash = tr("pln.duplicated", {{"plan", copy.Name}});
    // Opens the form on the copy, ready to be changed.
    out.edit = copy.Name;
    return out;
  }
  if (action == "delete") {
    std::string name(base::TrimSpace(r.FormValue("name")));
    auto users = deps.accounts.PlanUsersChecked(name);
    // Names the accounts in the refusal when they can be listed. A failed listing passes on to
    // DeletePlan below, which decides.
    if (users && !users->empty()) {
      std::vector<std::string> names;
      for (const model::Account& a : *users) names.push_back(a.Username);
      out.flash = tr("pln.delete_in_use", {{"plan", name},
                                           {"n", std::to_string(names.size())},
                                           {"users", plan::NamesPreview(names)}});
      // Keeps the form on the plan that was not deleted.
      out.edit = name;
      return out;
    }
    out.edit.clear();
    // DeletePlan counts again and refuses when the accounts cannot be listed: such a plan may
    // well be in use.
    auto deleted = deps.accounts.DeletePlan(name);
    if (!deleted) {
      out.flash = tr("pln.delete_failed", {{"err", deleted.error().message()}});
      return out;
    }
    base::Logf("plans: {} deleted by {}", Quote(name), actor);
    out.flash = tr("pln.deleted", {{"plan", name}});
    return out;
  }
  return out;
}

// The lambda holds its own copy of the name, since the job can run after the request has ended.
std::string PlansPage::startReapply(const std::string& plan) {
  // Saves of one plan queue in its lane: each run reads the plan as it is then.
  auto j = deps.jobs.StartRef(
      "Apply plan " + plan, "plan:" + plan, [this, plan](job::Job& log) -> base::Result<void> {
        // n counts the accounts done even when the run fails, so the error can say how far it got.
        auto [n, reapplied] = deps.accounts.ReapplyPlan(plan, &log);
        if (!reapplied)
          return base::Err(reapplied.error().Wrap(
              fmt::format("plan {} re-applied to {} account(s), then", plan, n)));
        log.Printf("Plan {} re-applied to {} account(s).", plan, n);
        return {};
      });
  return j->ID;
}

// Needs page.IsAdmin and answers 403 otherwise, before any form is read.
void PlansPage::handlePlans(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  if (!page.IsAdmin) return httpd::Error(w, "forbidden", 403);
  auto catalog = i18n::For(page.Lang);
  web::Translate T = [&catalog](std::string_view key) { return catalog->T(key); };
  std::string edit(base::TrimSpace(r.URL.Query().Get("edit")));
  std::string tab = planTab(r.URL.Query().Get("tab"));
  std::string jobID(base::TrimSpace(r.URL.Query().Get("job")));
  if (r.Method == "POST") {
    if (!r.ParseForm()) return httpd::Error(w, "bad form", 400);
    ActionResult res = applyPlanAction(r, page.User, T);
    edit = res.edit;
    tab = res.tab;
    page.Flash = res.flash;
    // A job started by this POST takes the place of one named in the address.
    if (!res.job.empty()) jobID = res.job;
  }
  std::string jobTitle;
  if (auto j = jobID.empty() ? nullptr : deps.jobs.Get(jobID)) {
    jobTitle = j->Title;
  } else {
    // An ID the job manager does not know is dropped, so the page does not try to follow it.
    jobID.clear();
  }
  std::vector<model::Plan> plans;
  if (auto list = deps.plans.List()) {
    plans = std::move(*list);
  } else {
    base::Logf("plans: list: {}", list.error().message());
  }
  model::Plan edited;
  bool isNew = true;
  // An empty name and a plan that is not found take the same way: the form opens for a new plan
  // with English as its language.
  if (auto p = edit.empty() ? base::Result<model::Plan>(base::Err("new")) : deps.plans.Get(edit)) {
    edited = *p;
    isNew = false;
  } else {
    edited.Language = "en";
  }
  auto cfg = deps.cfg.Get();
  plan::Gates gates = plan::MakeGates(cfg->Applications.Enabled, cfg->Applications.Python.Enabled,
                                      cfg->Applications.Node.Enabled);
  // Builds one group of settings for the edited plan; a new plan goes through the same call with
  // its default values.
  auto rows = [&](std::string_view g) {
    return planRows(plan::RowsFor(T, g, edited, edited, {}, gates, false));
  };

  tmpl::List planList;
  for (const model::Plan& p : plans) {
    // The whole plan goes to the template as a node tree, so its fields need no list here.
    tmpl::Value v = nodeValue(codec::ToNode(p));
    tmpl::Map row{{"Plan", v},
                  {"Accounts", static_cast<int64_t>(deps.accounts.PlanUsers(p.Name).size())},
                  {"IsDefault", p.Name == "Default"}};
    planList.push_back(std::move(row));
  }
  tmpl::List ipOptions;
  // Marks the edited plan's allowed addresses as checked among those of the server.
  for (const plan::IPOption& o : plan::IPOptions(serverIPs(*cfg), edited.AllowedIPs))
    ipOptions.push_back(tmpl::Map{{"IP", o.IP}, {"Checked", o.Checked}});
  tmpl::List languages;
  for (const web::LangOption& l : web::LanguageOptions()) languages.push_back(web::ToValue(l));
  page.Body = tmpl::Map{{"Plans", std::move(planList)},
                        {"Languages", std::move(languages)},
                        {"Edit", nodeValue(codec::ToNode(edited))},
                        {"IsNew", isNew},
                        {"ActiveTab", tab},
                        {"IPOptions", std::move(ipOptions)},
                        {"AppsPython", gates["python"]},
                        {"AppsNode", gates["node"]},
                        {"LimitRows", rows("limits")},
                        {"PermRows", rows("perms")},
                        {"MySQLRows", rows("mysql")},
                        {"PGRows", rows("postgres")},
                        {"JobID", jobID},
                        {"JobTitle", jobTitle},
                        {"CSRF", page.CSRF}};
  deps.kit.render(w, "plans", page);
}

}  // namespace panel::server
