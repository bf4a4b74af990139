#include "internal/server/migration/migrate_detail.h"

#include <string>

#include "internal/base/strings.h"
#include "internal/server/jobreply.h"
#include "internal/server/migration/migration_values.h"
#include "internal/server/page_kit.h"

namespace panel::server {
namespace {

tmpl::List detailTexts(const std::vector<std::string>& v) { return tmpl::List(v.begin(), v.end()); }

// The certificate rows of one side: the sites' or the other scopes'. A certificate less than
// 30 days from its expiry is marked, as one past it.
tmpl::List certRows(const std::vector<migration::MigrateCert>& certs, bool sites) {
  tmpl::List out;
  for (const migration::MigrateCert& c : certs) {
    if ((c.Scope == "site") != sites) continue;
    bool known = !c.Expiry.empty();
    out.push_back(tmpl::Map{{"Domain", c.Domain},
                            {"Scope", c.Scope},
                            {"Mode", c.Mode},
                            {"Expiry", c.Expiry},
                            {"Days", c.Days},
                            {"Expired", known && c.Days < 0},
                            {"Soon", known && c.Days >= 0 && c.Days < 30}});
  }
  return out;
}

}  // namespace

tmpl::Value previewValue(const migration::MigratePreview& p) {
  tmpl::List checks, decisions, fit, limits, caps, planOpts, sites;
  std::string area = p.Stack;
  for (const migration::MigrateCheck& c : p.Checks) {
    if (migration::stackArea(c.Category) != area) continue;
    checks.push_back(tmpl::Map{
        {"Label", c.Label}, {"Level", c.Level}, {"Detail", c.Detail}, {"Action", c.Action}});
  }
  for (const migration::MigrateResolution& r : p.Resolutions) {
    if (migration::stackArea(r.Category) != area) continue;
    tmpl::List opts;
    for (const migration::ResolutionOption& o : r.Options) {
      if (o.AdminOnly && !p.IsAdmin) continue;
      opts.push_back(
          tmpl::Map{{"Value", o.Value}, {"Label", o.Label}, {"Selected", o.Value == r.Default}});
    }
    decisions.push_back(tmpl::Map{{"Key", r.Key},
                                  {"Label", r.Label},
                                  {"Detail", r.Detail},
                                  {"Level", r.Level},
                                  {"Options", std::move(opts)}});
  }
  const migration::MigratePlanView& v = p.Plan;
  for (const auto& f : v.Fit)
    fit.push_back(
        tmpl::Map{{"Metric", f.Metric}, {"Used", f.Used}, {"Limit", f.Limit}, {"OK", f.OK}});
  for (const auto& l : v.Limits)
    limits.push_back(
        tmpl::Map{{"Key", l.Key}, {"Label", l.Label}, {"Value", l.Value}, {"Unit", l.Unit}});
  for (const auto& c : v.Caps)
    caps.push_back(tmpl::Map{{"Key", c.Key}, {"Label", c.Label}, {"On", c.On}, {"Used", c.Used}});
  // The plan choice: the source plan recreated (or taken as it is here), under a new name, or
  // another local plan.
  std::string chosen = v.Mode == "existing" ? "plan:" + v.Selected
                       : !v.NewName.empty() ? std::string("newname")
                                            : std::string();
  auto option = [&](std::string value, std::string label) {
    bool sel = value == chosen;
    planOpts.push_back(tmpl::Map{{"Value", value}, {"Label", std::move(label)}, {"Selected", sel}});
  };
  if (v.LocalExists)
    option("plan:" + v.SourcePlan, v.SourcePlan);
  else
    option("recreate", v.SourcePlan);
  option("newname", "");
  for (const std::string& name : v.LocalPlans)
    if (name != v.SourcePlan) option("plan:" + name, name);
  for (const auto& s : v.Sites) {
    tmpl::List opts;
    for (const std::string& ip : s.Options)
      opts.push_back(tmpl::Map{{"Value", ip}, {"Label", ip}, {"Selected", ip == s.Default}});
    sites.push_back(
        tmpl::Map{{"Domain", s.Domain}, {"SourceIP", s.SourceIP}, {"Options", std::move(opts)}});
  }
  tmpl::List keys;
  for (const auto& k : p.Access.SSHKeys)
    keys.push_back(tmpl::Map{{"Type", k.Type}, {"Comment", k.Comment}});
  return tmpl::Map{{"Account", p.Account},
                   {"ConnID", p.ConnID},
                   {"Target", p.Target},
                   {"Stack", p.Stack},
                   {"Pass", p.Pass},
                   {"Feasible", p.Feasible},
                   {"IsAdmin", p.IsAdmin},
                   {"Detail", migCompatDetailValue(p.Detail)},
                   {"Checks", std::move(checks)},
                   {"Decisions", std::move(decisions)},
                   {"Plan", tmpl::Map{{"SourcePlan", v.SourcePlan},
                                      {"Options", std::move(planOpts)},
                                      {"NewName", v.NewName.empty() ? v.SuggestName : v.NewName},
                                      {"Fit", std::move(fit)},
                                      {"FitOK", v.FitOK},
                                      {"CanOverride", v.CanOverride},
                                      {"Limits", std::move(limits)},
                                      {"Caps", std::move(caps)},
                                      {"SingleIP", v.SingleIP},
                                      {"Sites", std::move(sites)}}},
                   {"Access", tmpl::Map{{"Shell", p.Access.Shell},
                                        {"ShellAccess", p.Access.ShellAccess},
                                        {"SSHKeys", std::move(keys)},
                                        {"SiteCerts", certRows(p.Access.Certs, true)},
                                        {"OtherCerts", certRows(p.Access.Certs, false)},
                                        {"Err", p.Access.Err}}}};
}

void MigrateDetail::handleMigrateDetail(httpd::ResponseWriter& w, httpd::Request& r,
                                        const auth::Session& s) {
  web::Page page = deps.kit.appPageFor(&r, s, "migrate", "Migration");
  httpd::Values q = r.URL.Query();
  std::string stack(base::TrimSpace(q.Get("stack")));
  if (stack == "verify") {
    std::string account(base::TrimSpace(q.Get("account")));
    std::vector<migration::MigrateVerifyResult> rows;
    if (deps.verifier)
      rows = deps.verifier->migVerifyFor(page.User, base::TrimSpace(q.Get("conn")), account,
                                         page.IsAdmin);
    page.Body = tmpl::Map{{"Stack", stack}, {"Account", account}, {"Verify", migVerifyValue(rows)}};
    deps.kit.render(w, isAjax(r) ? "mig_verify_frag" : "migrate_detail", page);
    return;
  }
  std::optional<migration::MigratePreview> preview;
  if (deps.wizard)
    preview = deps.wizard->drawerPreview(page.User, base::TrimSpace(q.Get("conn")),
                                         base::TrimSpace(q.Get("account")), page.IsAdmin, stack,
                                         page.Lang);
  page.Body = preview ? previewValue(*preview) : tmpl::Value();
  // The pages load the fragment with their script; a link followed without it gets a page.
  deps.kit.render(w, isAjax(r) ? "mig_stack" : "migrate_detail", page);
}

}  // namespace panel::server
