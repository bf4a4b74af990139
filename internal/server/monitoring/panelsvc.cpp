/*
 * Answers the monitoring page and its two data endpoints. A page request's tab parameter is mapped
 * to a tab or a marker; POSTs, markers and mail-queue views end in a redirect before a view is
 * built, and the rest become a PanelServicesView with translated log groups. The log and ports
 * endpoints check for an administrator before they touch their data. That data comes from
 * functions held in deps, shared by the handlers.
 */
#include "internal/server/monitoring/panelsvc.h"

#include <optional>
#include <set>
#include <utility>

#include "internal/base/strings.h"
#include "internal/codec/json.h"
#include "internal/health/services.h"
#include "internal/httpd/mux.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/system/system.h"
#include "internal/tmpl/json.h"

namespace panel::server {
namespace {

// The markers of the tabs that moved to pages of their own.
const std::string kMovedTab = std::string(1, '\0') + "moved";
// Appended to a one-character string because a literal starting with a NUL would convert to an
// empty string, making both markers equal.
const std::string kHealthTab = std::string(1, '\0') + "health";

// The sources whose labels the catalog holds.
const std::set<std::string, std::less<>>& labelledSources() {
  // An ID listed here needs a catalog key obs.log.<ID>.label, since translateLogSource takes that
  // label without testing for a miss.
  static const std::set<std::string, std::less<>> ids = {
      "auth",          "kern",         "mail",          "panel",       "syslog",
      "dovecot",       "journal",      "mail-err",      "mysql-error", "nginx-error",
      "apache-error",  "nginx-access", "apache-access", "fernwick",    "apache-modsec",
      "apache-vhosts"};
  return ids;
}

std::string trimmedQuery(const httpd::Request& r, std::string_view key) {
  return std::string(base::TrimSpace(r.URL.Query().Get(key)));
}

// Changes only the bytes A to Z, so the result does not depend on the locale and UTF-8 sequences
// pass through intact.
std::string lowerASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// What the ports endpoint answers: the rows, or null for none.
struct PortsReply {
  // Stays unset for an empty inventory, which is written as null rather than as an empty array.
  std::optional<std::vector<netports::PortRow>> rows;

  template <class V>
  void fields(V& v) {
    v("rows", rows, "");
  }
};

}  // namespace

const std::map<std::string, std::string, std::less<>>& obsTabMap() {
  // mysql and pg both become databases here, so obsEngineOf reads the raw query again to tell them
  // apart.
  static const std::map<std::string, std::string, std::less<>> tabs = {
      {"system", "system"},       {"web", "web"},         {"databases", "databases"},
      {"mail", "mail"},           {"ports", "ports"},     {"logs", "logs"},
      {"mysql", "databases"},     {"pg", "databases"},    {"services", kMovedTab},
      {"integrity", kHealthTab}};
  return tabs;
}

std::string obsTabOf(const httpd::Request& r) {
  auto it = obsTabMap().find(trimmedQuery(r, "tab"));
  return it == obsTabMap().end() ? "system" : it->second;
}

std::string obsEngineOf(const httpd::Request& r) {
  std::string eng = trimmedQuery(r, "eng");
  // An explicit engine wins over the tab: tab=pg with eng=mysql gives mysql. Another value, such
  // as oracle, is ignored and the tab decides.
  if (eng == "mysql" || eng == "pg") return eng;
  return trimmedQuery(r, "tab") == "pg" ? "pg" : "mysql";
}

void translateLogSource(const i18n::Catalog& lang, LogSourceRow& src) {
  if (labelledSources().contains(src.ID)) src.Label = lang.T("obs.log." + src.ID + ".label");
  if (!src.Desc.empty()) {
    // A description the catalog does not hold stays the log viewer's English one rather than
    // showing its key.
    std::string key = "obs.log." + src.ID + ".desc";
    if (std::string text = lang.T(key); text != key) src.Desc = std::move(text);
  }
  // Other kinds pass through unchanged. The translated word replaces the raw kind, so code that
  // tests for file or journal must run before this.
  if (src.Kind == "file" || src.Kind == "journal") src.Kind = lang.T("obs.kind." + src.Kind);
}

std::vector<LogGroup>& translateLogGroups(const i18n::Catalog& lang, std::vector<LogGroup>& groups) {
  for (LogGroup& g : groups) {
    // The key is built from the English name, Web giving obs.loggroup.web, and the name is then
    // overwritten. Translate a group once only: a second pass would build its key from translated
    // text.
    g.Name = lang.T("obs.loggroup." + lowerASCII(g.Name));
    for (LogSourceRow& src : g.Sources) translateLogSource(lang, src);
  }
  return groups;
}

ObservabilityPage::ObservabilityPage(ObservabilityPageDeps d) : deps(std::move(d)) {
  // handleObsLog calls this function without testing it, unlike the other two sources, so it must
  // be set.
  if (!deps.journal) {
    deps.journal = [](const std::vector<std::string>& args) {
      return system::RunOutputFull("journalctl", args).text;
    };
  }
}

void ObservabilityPage::handleObservability(httpd::ResponseWriter& w, httpd::Request& r,
                                            web::Page page) {
  if (r.Method == "POST") return deps.kit.redirect(w, r, "/app/svccontrol", "", "", "", "");
  std::string tab = obsTabOf(r);
  // Both markers must be caught before the tab is stored in the view, or a NUL-prefixed name would
  // reach the template.
  if (tab == kMovedTab) return deps.kit.redirect(w, r, "/app/svccontrol", "", "", "", "");
  if (tab == kHealthTab) return deps.kit.redirect(w, r, "/app/healthcheck", "", "", "", "");
  std::string sub = trimmedQuery(r, "sub");
  if (tab == "mail" && (sub == "queue" || sub == "deferred"))
    return deps.kit.redirect(w, r, "/app/mailserver?tab=queue&view=" + sub, "", "", "", "");
  auto lang = i18n::For(page.Lang);
  PanelServicesView v;
  v.ActiveTab = tab;
  v.ActiveEngine = obsEngineOf(r);
  v.ActiveSub = sub;
  if (deps.logSourceGroups) {
    v.LogGroups = deps.logSourceGroups();
    translateLogGroups(*lang, v.LogGroups);
  }
  v.Flash = trimmedQuery(r, "flash");
  page.Title = lang->T("obs.title");
  page.Body = tmpl::FromJSON(codec::TemplateData(v));
  deps.kit.render(w, "observability", page);
}

void ObservabilityPage::handleObsLog(httpd::ResponseWriter& w, httpd::Request& r,
                                     const auth::Session& s) {
  if (!s.IsAdmin()) return httpd::Error(w, "forbidden", 403);
  std::string unit = r.URL.Query().Get("unit");
  // Drops the eight characters of ".service", so nginx and nginx.service name the same unit in the
  // check and the journal call.
  if (unit.ends_with(".service")) unit.resize(unit.size() - 8);
  if (!health::knownPanelUnit(unit)) return httpd::Error(w, "unknown unit", 400);
  std::string out =
      deps.journal({"-u", unit + ".service", "-n", "400", "--no-pager", "--output=short-iso"});
  if (base::TrimSpace(out).empty()) out = "No log entries for " + unit + ".";
  writeText(w, out);
}

void ObservabilityPage::handleObsPorts(httpd::ResponseWriter& w, httpd::Request& r,
                                       const auth::Session& s) {
  (void)r;
  if (!s.IsAdmin()) return httpd::Error(w, "forbidden", 403);
  auto lang = i18n::For(deps.kit.userLang(&s));
  PortsReply reply;
  std::vector<netports::PortRow> rows = deps.ports ? deps.ports() : std::vector<netports::PortRow>();
  // The raw exposure stays in the row beside its label; local, for example, looks up
  // obs.ports_local.
  for (netports::PortRow& row : rows) row.ExposureLabel = lang->T("obs.ports_" + row.Exposure);
  if (!rows.empty()) reply.rows = std::move(rows);
  writeJSON(w, reply);
}

}  // namespace panel::server
