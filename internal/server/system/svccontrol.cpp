/*
 * Serves the service control page and the picture that keeps its rows live. A GET reads the rows
 * and renders them, while a POST runs one action, reads the unit's state again and redirects back
 * with a message chosen from that state. livePayload reads the same rows for the event topic. The
 * two paths meet in the fields under liveMu: a page draw records when its read began, and
 * livePayload uses that to decide whether its last picture may be repeated.
 */
#include "internal/server/system/svccontrol.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/base/strings.h"
#include "internal/codec/codec.h"
#include "internal/codec/json.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/server/page_kit.h"
#include "internal/tmpl/json.h"

namespace panel::server {
namespace {

constexpr std::string_view kControlURL = "/app/svccontrol";

// Cuts the eight characters of ".service", so "nginx.service" and "nginx" are the same unit to the
// checks and messages of svcControlAction.
std::string withoutUnitSuffix(std::string unit) {
  if (unit.ends_with(".service")) unit.resize(unit.size() - 8);
  return unit;
}

// The host's monotonic clock (steady_clock is CLOCK_MONOTONIC here), which a restarted panel
// process reads on as before, so that a page drawn by one process and a picture made by the next
// compare.
int64_t monotonicMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

ServiceControlOps ServiceControlOps::Host() {
  return {.services = [](const health::Translate& tr) { return health::buildPanelServicesTr(tr); },
          .unit = health::queryUnit,
          .act = [](std::string_view action, std::string_view unit,
                    bool kill) { health::svcAction(action, unit, kill); }};
}

void ServiceControlPage::handleServiceControl(httpd::ResponseWriter& w, httpd::Request& r,
                                              web::Page page) {
  auto catalog = i18n::For(page.Lang);
  health::Translate tr = [&catalog](std::string_view key) { return catalog->T(key); };
  if (r.Method == "POST") return svcControlAction(w, r, *catalog);
  ServiceControlView v;
  // Stamped before the rows are read; a stamp taken afterwards could make old rows look newer than
  // a picture begun during the read.
  v.Read = monotonicMicros();
  v.Groups = deps.ops.services(tr);
  {
    std::scoped_lock lock(liveMu);
    // Draws can overlap and arrive here out of order, so a read begun at 100 must not replace one
    // begun at 200.
    lastPageRead = std::max(lastPageRead, v.Read);
  }
  httpd::Values q = r.URL.Query();
  v.Flash = std::string(base::TrimSpace(q.Get("flash")));
  v.Err = std::string(base::TrimSpace(q.Get("err")));
  page.Flash = v.Flash;
  page.Err = v.Err;
  page.Title = catalog->T("svc.title");
  page.Body = tmpl::FromJSON(codec::TemplateData(v));
  deps.kit.render(w, "svccontrol", page);
}

std::string ServiceControlPage::livePayload() {
  auto en = i18n::For("en");
  ServiceControlPicture pic;
  pic.Began = monotonicMicros();
  // Read before the lock is taken, so a slow pass doesn't hold up a page draw that needs liveMu.
  pic.Groups = deps.ops.services([&en](std::string_view key) { return en->T(key); });
  std::string groups = codec::EncodeJSON(pic.Groups);
  std::scoped_lock lock(liveMu);
  // Groups are compared without Began, which differs from pass to pass. With a page read at 150, a
  // pass begun at 120 leaves lastBegan below it, so the next call makes a new picture even from
  // equal rows.
  if (groups != lastGroups || lastPicture.empty() || lastBegan < lastPageRead) {
    lastGroups = std::move(groups);
    lastPicture = codec::EncodeJSON(pic);
    lastBegan = pic.Began;
  }
  return lastPicture;
}

void ServiceControlPage::svcControlAction(httpd::ResponseWriter& w, httpd::Request& r,
                                          const i18n::Catalog& lang) {
  auto tr = [&lang](std::string_view key) { return lang.T(key); };
  auto back = [&](std::string_view flash, std::string_view err) {
    deps.kit.redirect(w, r, kControlURL, "", flash, err, "");
  };
  if (!r.ParseForm()) return httpd::Error(w, "bad form", 400);
  std::string action = r.FormValue("action");
  std::string unit = withoutUnitSuffix(r.FormValue("unit"));
  if (!health::knownPanelUnit(unit)) return back("", tr("svc.flash.unknown"));
  // Relies on the suffix being gone already, or "panel.service" would slip past this comparison.
  if (action == "stop" && unit == "panel") return back("", tr("obs.nostop_t"));
  bool kill = r.FormValue("force") == "1";
  deps.ops.act(action, unit, kill);
  // act returns nothing, so the outcome is judged by the state read after it. A unit still active
  // after a stop is reported as running, and an inactive one counts as success for "stop" alone.
  health::UnitState st = deps.ops.unit(unit);
  auto named = [&](std::string_view key) { return lang.T(key, {"unit", unit}); };
  if (!st.Found) return back("", named("svc.flash.gone"));
  if (st.Active == "active") return back(named("svc.flash.running"), "");
  if (action == "stop") return back(named("svc.flash.stopped"), "");
  back("", named("svc.flash.notrunning"));
}

}  // namespace panel::server
