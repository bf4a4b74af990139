/*
 * Turns the migration structs into the maps and lists that templates read by key, adding the few
 * values a page needs beyond plain copies, such as which option is selected. The functions keep no
 * state and work from their arguments alone. Several are flat copies of one row type, while
 * migPreviewValue nests migCompatDetailValue, which in turn nests migDetailListsValue, so a change
 * to an inner map shows in the outer ones. The keys are plain strings that the compiler cannot
 * check, so renaming one here means renaming it in whatever reads it.
 */
#include "internal/server/migration/migration_values.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/migration/workrows.h"

namespace panel::server {
namespace {

// The certificate rows of one side: the sites' or the other scopes'. A certificate less than
// 30 days from its expiry is marked, as one past it.
tmpl::List certRows(const std::vector<migration::MigrateCert>& certs, bool sites) {
  tmpl::List out;
  for (const migration::MigrateCert& c : certs) {
    // Keeps a row when "its scope is site" agrees with the side asked for, so one call with true
    // and one with false split a list with no certificate in both halves or in neither. With sites
    // false, "mail" and "webmail" rows pass and "site" rows are skipped.
    if ((c.Scope == "site") != sites) continue;
    // An empty Expiry leaves both marks below false whatever Days holds; without this test, a Days
    // of 0 on a row with no date would show as expiring soon.
    bool known = !c.Expiry.empty();
    // Expired and Soon exclude each other: Days of -1 sets Expired, 0 and 29 set Soon, and 30 sets
    // neither.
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

// The braces around Pct fix the stored type as int64_t and reject a narrowing conversion at
// compile time. Warnings is copied into a list, so a run without warnings still has the key,
// holding an empty list.
tmpl::Value migRunRowValue(const migration::MigrateRunRow& r) {
  return tmpl::Map{{"ID", r.ID},
                   {"ConnLabel", r.ConnLabel},
                   {"SourceAccount", r.SourceAccount},
                   {"LocalAccount", r.LocalAccount},
                   {"Method", r.Method},
                   {"Status", r.Status},
                   {"Phase", r.Phase},
                   {"LastSync", r.LastSync},
                   {"ErrorMsg", r.ErrorMsg},
                   {"Pct", int64_t{r.Pct}},
                   {"FilesDone", r.FilesDone},
                   {"FilesTotal", r.FilesTotal},
                   {"Live", r.Live},
                   {"Resumable", r.Resumable},
                   {"SourceStopped", r.SourceStopped},
                   {"Warnings", tmpl::List(r.Warnings.begin(), r.Warnings.end())}};
}

// Each list keeps the order of its source vector, and its key is set even when the list is empty,
// so a template can loop over any of the six without first testing that it exists.
tmpl::Value migDetailListsValue(const migration::MigrateDetailLists& l) {
  tmpl::List sites, boxes, domains, dbs, pgdbs, zones;
  for (const auto& s : l.Sites)
    sites.push_back(tmpl::Map{{"Domain", s.Domain},
                              {"Aliases", tmpl::List(s.Aliases.begin(), s.Aliases.end())},
                              {"Runtime", s.Runtime},
                              {"Handler", s.Handler},
                              {"IPs", s.IPs},
                              {"TLS", s.TLS},
                              {"SizeMB", s.SizeMB},
                              {"Custom", s.Custom},
                              {"ModSec", s.ModSec}});
  for (const auto& b : l.Mailboxes)
    boxes.push_back(
        tmpl::Map{{"Address", b.Address}, {"SizeMB", b.SizeMB}, {"QuotaMB", b.QuotaMB}});
  for (const auto& d : l.MailDomains)
    domains.push_back(tmpl::Map{
        {"Domain", d.Domain}, {"Mode", d.Mode}, {"DKIM", d.DKIM}, {"CatchAll", d.CatchAll}});
  for (const auto& d : l.Databases)
    dbs.push_back(tmpl::Map{{"Name", d.Name}, {"SizeMB", d.SizeMB}});
  for (const auto& d : l.PGDatabases)
    pgdbs.push_back(tmpl::Map{{"Name", d.Name}, {"SizeMB", d.SizeMB}});
  for (const auto& z : l.Zones)
    zones.push_back(tmpl::Map{{"Name", z.Name},
                              {"DNSSEC", z.DNSSEC},
                              {"Vanity", z.Vanity},
                              {"Slave", z.Slave},
                              {"Records", z.Records}});
  return tmpl::Map{{"Sites", std::move(sites)},         {"Mailboxes", std::move(boxes)},
                   {"MailDomains", std::move(domains)}, {"Databases", std::move(dbs)},
                   {"PGDatabases", std::move(pgdbs)},   {"Zones", std::move(zones)}};
}

tmpl::Value migCompatDetailValue(const migration::MigrateCompatDetail& d) {
  tmpl::List modules;
  // The series and its module names become a row with named keys, so a template can walk the
  // series in the container's order without knowing them beforehand.
  for (const auto& [series, names] : d.PHPModules)
    modules.push_back(
        tmpl::Map{{"Series", series}, {"Modules", tmpl::List(names.begin(), names.end())}});
  return tmpl::Map{{"SourceHost", d.SourceHost},
                   {"PanelVer", d.PanelVer},
                   {"Plan", d.Plan},
                   {"PlanExists", d.PlanExists},
                   {"SrcStack", d.SrcStack},
                   {"CurStack", d.CurStack},
                   {"SrcDBEngine", d.SrcDBEngine},
                   {"MySQLCount", d.MySQLCount},
                   {"CurDBEngine", d.CurDBEngine},
                   {"SrcPGEngine", d.SrcPGEngine},
                   {"PGCount", d.PGCount},
                   {"CurPGEngine", d.CurPGEngine},
                   {"Sites", d.Sites},
                   {"Mailboxes", d.Mailboxes},
                   {"MailDomains", d.MailDomains},
                   {"Zones", d.Zones},
                   {"DNSSEC", d.DNSSEC},
                   {"Runtimes", tmpl::List(d.Runtimes.begin(), d.Runtimes.end())},
                   {"PHPSeries", tmpl::List(d.PHPSeries.begin(), d.PHPSeries.end())},
                   {"PHPModules", std::move(modules)},
                   {"Cron", d.Cron},
                   {"SizeMB", d.SizeMB},
                   {"Lists", migDetailListsValue(d.Lists)}};
}

// Unlike migConnFormValue, the rows put no token in the value, so a page built from this list has
// none to print.
tmpl::Value migConnRowsValue(const std::vector<migration::MigrateConnRow>& rows) {
  tmpl::List out;
  for (const migration::MigrateConnRow& c : rows)
    out.push_back(tmpl::Map{
        {"ID", c.ID}, {"Label", c.Label}, {"URL", c.URL}, {"Role", c.Role}, {"Access", c.Access}});
  return out;
}

tmpl::Value migConnFormValue(const migration::MigrateConnForm& f) {
  return tmpl::Map{{"Label", f.Label},
                   {"URL", f.URL},
                   {"Token", f.Token},
                   {"Fingerprint", f.Fingerprint},
                   {"Probed", f.Probed}};
}

tmpl::List migDivergencesValue(const std::vector<migration::MigrateDivergence>& rows) {
  tmpl::List out;
  for (const migration::MigrateDivergence& d : rows)
    out.push_back(tmpl::Map{{"Dimension", d.Dimension},
                            {"Source", d.Source},
                            {"Here", d.Here},
                            {"Level", d.Level},
                            {"Note", d.Note},
                            {"Action", d.Action}});
  return out;
}

// A row carries two outcomes side by side, as-is and converted, each a flag with its error text.
// Blocked and Verdict arrive already decided; nothing is judged here.
tmpl::Value migVerifyValue(const std::vector<migration::MigrateVerifyResult>& rows) {
  tmpl::List out;
  for (const migration::MigrateVerifyResult& v : rows)
    out.push_back(tmpl::Map{{"Name", v.Name},
                            {"Kind", v.Kind},
                            {"AsIsOK", v.AsIsOK},
                            {"AsIsErr", v.AsIsErr},
                            {"ConvertOK", v.ConvertOK},
                            {"ConvertErr", v.ConvertErr},
                            {"Changes", tmpl::List(v.Changes.begin(), v.Changes.end())},
                            {"Blocked", v.Blocked},
                            {"Verdict", v.Verdict}});
  return out;
}

// The area narrows only the checks and the decisions; the plan, detail and access parts are filled
// in full either way. No area means no filter, but an area that is given and empty still filters,
// keeping just the categories for which stackArea returns an empty name.
tmpl::Map migPreviewValue(const migration::MigratePreview& p,
                          std::optional<std::string_view> area) {
  tmpl::List checks, decisions, fit, limits, caps, planOpts, sites;
  for (const migration::MigrateCheck& c : p.Checks) {
    if (area && migration::stackArea(c.Category) != *area) continue;
    checks.push_back(tmpl::Map{
        {"Label", c.Label}, {"Level", c.Level}, {"Detail", c.Detail}, {"Action", c.Action}});
  }
  for (const migration::MigrateResolution& r : p.Resolutions) {
    if (area && migration::stackArea(r.Category) != *area) continue;
    tmpl::List opts;
    for (const migration::ResolutionOption& o : r.Options) {
      // An administrator's option is left out of the list, not shown as disabled. If r.Default
      // names an option dropped here, none of those left is marked as selected.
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
  // Marks an option by comparing its value with chosen. Mode "existing" wins over a filled
  // NewName: with Selected "gold", chosen is "plan:gold". Without that mode or a new name, chosen
  // is empty and matches no option. The "plan:" prefix keeps local plans apart from the fixed
  // choices, so a plan that is itself called "newname" has the value "plan:newname".
  auto option = [&](std::string value, std::string label) {
    bool sel = value == chosen;
    planOpts.push_back(tmpl::Map{{"Value", value}, {"Label", std::move(label)}, {"Selected", sel}});
  };
  // The source plan is offered first in both cases, under its own name; only the value tells
  // whether the local plan is taken or a new one made. Being first matters when nothing is marked,
  // since an HTML drop-down then starts on its first entry.
  if (v.LocalExists)
    option("plan:" + v.SourcePlan, v.SourcePlan);
  else
    option("recreate", v.SourcePlan);
  // The label is empty, so the wording of this choice is left to whatever renders the list.
  option("newname", "");
  // The source plan has its entry already, so it is skipped here to avoid a second one. With
  // "basic" as a source plan that exists here and "basic" and "gold" as local plans, the values
  // are "plan:basic", "newname", "plan:gold".
  for (const std::string& name : v.LocalPlans)
    if (name != v.SourcePlan) option("plan:" + name, name);
  // Each site gets its own list of addresses with its default marked; a Default that is not among
  // the Options leaves none marked.
  for (const auto& s : v.Sites) {
    tmpl::List opts;
    for (const std::string& ip : s.Options)
      opts.push_back(tmpl::Map{{"Value", ip}, {"Label", ip}, {"Selected", ip == s.Default}});
    sites.push_back(
        tmpl::Map{{"Domain", s.Domain}, {"SourceIP", s.SourceIP}, {"Options", std::move(opts)}});
  }
  // Only the type and comment of a key are passed on to the page.
  tmpl::List keys;
  for (const auto& k : p.Access.SSHKeys)
    keys.push_back(tmpl::Map{{"Type", k.Type}, {"Comment", k.Comment}});
  // NewName falls back to SuggestName when empty, which fills the name field in advance. The
  // suggestion does not select the "newname" choice, because chosen was worked out from NewName
  // alone.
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
                   {"Plan", tmpl::Map{{"Name", v.Selected},
                                      {"SourcePlan", v.SourcePlan},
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

}  // namespace panel::server
