#include "internal/server/migration/migration_values.h"

#include <string>
#include <utility>
#include <vector>

namespace panel::server {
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

}  // namespace panel::server
