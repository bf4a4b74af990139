#pragma once
// The service control page (section "svccontrol", "/app/svccontrol"): the catalogued services
// of this host with their live state, each with start, stop and restart, its settings page and
// its recent journal. Every action is a small form posted to the same path; the reply is a
// redirect back with the outcome read from the service manager afterwards. The page repaints
// its rows from the "svc" event topic, whose pictures this page also makes (livePayload).
//
//   ServiceControlPage page({.kit = kit, .ops = ServiceControlOps::Host()});
//   section("svccontrol", page(serviceControlPage, &ServiceControlPage::handleServiceControl));

#include <cstdint>
#include <functional>
#include <mutex>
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
  int64_t Read = 0;  // when Groups began to be read, on the clock of ServiceControlPicture

  template <class V>
  void fields(V& v) {
    v("Groups", Groups, "");
    v("Flash", Flash, "");
    v("Err", Err, "");
    v("Read", Read, "");
  }
};

// One picture of the "svc" topic: the rows, and when the pass that read them began, in
// microseconds of the host's monotonic clock. A pass may begin while a unit restarts and end
// after the page that started the restart has drawn its own, newer rows; the page paints a
// picture only when it began no earlier than what it shows already.
struct ServiceControlPicture {
  int64_t Began = 0;
  std::vector<health::PanelSvcGroup> Groups;

  template <class V>
  void fields(V& v) {
    v("Began", Began, "", {.json = "began"});
    v("Groups", Groups, "", {.json = "groups"});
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
  // The "svc" topic's picture of the rows now, in English (the page shows its own words for
  // the states), as one line of JSON. While the rows read are those of the last picture, that
  // picture comes back as it was, its start included, so that the topic publishes nothing new;
  // but a page drawn since is always sent a picture begun after its rows were read, which it
  // paints whatever happened to the units between.
  std::string livePayload();

  ServiceControlOps& ops() { return deps.ops; }

 private:
  ServiceControlPageDeps deps;
  std::mutex liveMu;  // guards what follows
  std::string lastGroups, lastPicture;
  int64_t lastBegan = 0;
  int64_t lastPageRead = 0;  // when the newest page drawn read its rows
};

}  // namespace panel::server
