#pragma once
// The Monitoring page's frame (section "observability", "/app/observability"): which of its six
// tabs opens (system, web, mail, databases, ports, logs; mysql and pg open the databases tab),
// the redirects of the old services and integrity tabs and of the mail-queue views, the log
// sources the logs tab lists in the reader's language, and two small endpoints: the recent
// journal of one catalogued service ("/app/observability-log", plain text) and the listening
// ports ("/app/observability-ports", JSON). The tabs' own data come from their subsystems.
//
//   ObservabilityPage obs({.kit = kit, .logSourceGroups = groups, .ports = ports});
//   section("observability", page(observabilityPage, &ObservabilityPage::handleObservability));

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/session.h"
#include "internal/httpd/http.h"
#include "internal/i18n/i18n.h"
#include "internal/logview/logview.h"
#include "internal/netports/netports.h"
#include "internal/web/page.h"

namespace panel::server {

class PageKit;

// The log viewer's sources, grouped, as the logs tab lists them.
using LogSourceRow = logview::LogSourceRow;
using LogGroup = logview::LogGroup;

// The body of the template "observability".
struct PanelServicesView {
  std::string ActiveTab;
  std::string ActiveEngine;  // "mysql" or "pg"
  std::string ActiveSub;
  std::vector<LogGroup> LogGroups;
  std::string Flash;

  template <class V>
  void fields(V& v) {
    v("ActiveTab", ActiveTab, "");
    v("ActiveEngine", ActiveEngine, "");
    v("ActiveSub", ActiveSub, "");
    v("LogGroups", LogGroups, "");
    v("Flash", Flash, "");
  }
};

// The requested tab to the tab it opens, or to a marker (a NUL byte first, so no tab name can
// be one) that sends the request to another page.
const std::map<std::string, std::string, std::less<>>& obsTabMap();
// The tab of the query's "tab" (trimmed), "system" when missing or unknown.
std::string obsTabOf(const httpd::Request& r);
// "mysql" or "pg": the query's "eng" when it is one, "pg" for the tab pg, else "mysql".
std::string obsEngineOf(const httpd::Request& r);

// The groups' names, the labels of the known sources, every description and the kinds in the
// reader's language; groups translated in place and returned.
std::vector<LogGroup>& translateLogGroups(const i18n::Catalog& lang, std::vector<LogGroup>& groups);
void translateLogSource(const i18n::Catalog& lang, LogSourceRow& src);

struct ObservabilityPageDeps {
  PageKit& kit;
  // The log sources that exist on this host, by group, in English (the log viewer's).
  std::function<std::vector<LogGroup>()> logSourceGroups;
  // The listening-port inventory.
  std::function<std::vector<netports::PortRow>()> ports;
  // Runs the journal tool with its arguments and answers what it printed, errors included.
  std::function<std::string(const std::vector<std::string>& args)> journal = {};
};

class ObservabilityPage {
 public:
  explicit ObservabilityPage(ObservabilityPageDeps deps);

  // The section: a POST changes nothing and goes to the service control page.
  void handleObservability(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  // Administrators only; query parameter "unit", a catalogued service.
  void handleObsLog(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  // Administrators only: {"rows": [...]} with each row's exposure in the reader's language.
  void handleObsPorts(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);

  // The sources of the page's data (tests replace them).
  ObservabilityPageDeps& inputs() { return deps; }

 private:
  ObservabilityPageDeps deps;
};

}  // namespace panel::server
