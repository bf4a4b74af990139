#pragma once
// The service control page (section "svccontrol", "/app/svccontrol"): the catalogued services
// of this host with their live state, each with start, stop and restart, its settings page and
// its recent journal. Every action is a small form posted to the same path; the reply is a
// redirect back with the outcome read from the service manager afterwards. The page repaints
// its rows from the "svc" event topic.
//
//   ServiceControlPage page({.kit = kit, .ops = ServiceControlOps::Host()});
//   section("svccontrol", page(serviceControlPage, &ServiceControlPage::handleServiceControl));

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/health/services.h"
#include "internal/httpd/http.h"
#include "internal/i18n/i18n.h"
#include "internal/web/page.h"

namespace panel::server {

class PageKit;

// The body of the template "svccontrol".
struct ServiceControlView {
  std::vector<health::PanelSvcGroup> Groups;
  std::string Flash;
  std::string Err;

  template <class V>
  void fields(V& v) {
    v("Groups", Groups, "");
    v("Flash", Flash, "");
    v("Err", Err, "");
  }
};

// What the page asks of the service manager; Host() is the real thing, tests replace entries.
struct ServiceControlOps {
  std::function<std::vector<health::PanelSvcGroup>(const health::Translate&)> services;
  std::function<health::UnitState(std::string_view unit)> unit;
  std::function<void(std::string_view action, std::string_view unit, bool kill)> act;

  static ServiceControlOps Host();
};

struct ServiceControlPageDeps {
  PageKit& kit;
  ServiceControlOps ops;
};

class ServiceControlPage {
 public:
  explicit ServiceControlPage(ServiceControlPageDeps deps) : deps(std::move(deps)) {}

  // POST goes to svcControlAction; any other method renders the page.
  void handleServiceControl(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  // One action of the posted form, then a redirect back with its outcome.
  void svcControlAction(httpd::ResponseWriter& w, httpd::Request& r, const i18n::Catalog& lang);

  ServiceControlOps& ops() { return deps.ops; }

 private:
  ServiceControlPageDeps deps;
};

}  // namespace panel::server
