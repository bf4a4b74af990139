#pragma once
// The reboot page (section "sysreboot", "/app/sysreboot"): a reboot now or after a delay, once
// at a date and time, or on a daily, weekly or monthly schedule, each handed to the service
// manager as a timer (package reboot); the uptime, the running kernel, the pending one-time
// reboot and the reasons to wait (running jobs, waiting package updates). Every form posts
// `action` and comes back as a 303 to the page with `flash` or `err`.
//
//   RebootPage page({.kit = kit, .cfg = cfg, .jobs = jobs, .reboots = mgr, .ops = ...});
//   section("sysreboot", page(rebootPage, &RebootPage::handleSysReboot));

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/job/manager.h"
#include "internal/reboot/reboot.h"
#include "internal/updates/upgrade.h"
#include "internal/web/page.h"
#include "internal/web/views.h"

namespace panel::server {

class PageKit;

// The body of the template "sysreboot" (Preflight is added to the template data by hand).
struct RebootView {
  bool PendingOnce = false;
  std::string PendingWhen;
  bool Recurring = false;
  std::string Freq;
  std::string Time;
  int64_t Weekday = 0;
  int64_t Dom = 0;
  std::string RecurringNext;
  std::string Uptime;
  std::string KernelVer;
  std::vector<web::ImpactRow> Preflight;
  std::string Flash;
  std::string Err;

  template <class V>
  void fields(V& v) {
    v("PendingOnce", PendingOnce, "");
    v("PendingWhen", PendingWhen, "");
    v("Recurring", Recurring, "");
    v("Freq", Freq, "");
    v("Time", Time, "");
    v("Weekday", Weekday, "");
    v("Dom", Dom, "");
    v("RecurringNext", RecurringNext, "");
    v("Uptime", Uptime, "");
    v("KernelVer", KernelVer, "");
    v("Flash", Flash, "");
    v("Err", Err, "");
  }
};

// What the page reads besides the timers; tests replace entries.
struct RebootOps {
  // The upgradable packages; empty when the listing fails.
  std::function<std::vector<updates::UpdatePkg>()> listUpgradable;
  std::function<std::string()> uptime;
  std::function<std::string()> kernelRelease;
  std::function<std::chrono::system_clock::time_point()> now;
};

struct RebootPageDeps {
  PageKit& kit;
  const config::Store& cfg;
  job::Manager& jobs;
  reboot::Manager& reboots;
  RebootOps ops;
};

// A notice and an error text, at most one of them non-empty.
using RebootNotice = std::pair<std::string, std::string>;

class RebootPage {
 public:
  explicit RebootPage(RebootPageDeps deps) : deps(std::move(deps)) {}

  void handleSysReboot(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void rebootAction(httpd::ResponseWriter& w, httpd::Request& r);
  RebootNotice armRebootNow(httpd::Request& r);
  RebootNotice armRebootAt(httpd::Request& r);
  RebootNotice saveRecurringReboot(httpd::Request& r);
  RebootView rebootView();
  std::vector<web::ImpactRow> rebootPreflight();

  RebootOps& ops() { return deps.ops; }

 private:
  RebootPageDeps deps;
};

}  // namespace panel::server
