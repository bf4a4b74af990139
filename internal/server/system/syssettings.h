#pragma once
// The kernel tuning page (section "syssettings", "/app/syssettings"): the twelve tuned sysctl
// keys with the value in force, the kernel's default and the three suggestions sized for this
// machine, the raw editor over the whole applied set, and the applies, which run as jobs in the
// lane "kernel". An entry the drop-in may not hold is refused before any job starts: the page
// comes back at once with what was typed and the refusal above the form.
//
//   CoreSettingsPage page({.kit = kit, .cfg = cfg, .jobs = jobs, .ops =
//   CoreSettingsOps::Host(cfg)}); section("syssettings", page(coreSettingsPage,
//   &CoreSettingsPage::handleCoreSettings));

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/job/manager.h"
#include "internal/kernel/kernel.h"
#include "internal/web/page.h"

namespace panel::server {

class PageKit;

// One extra key of the applied set.
struct CoreKV {
  std::string Key;
  std::string Val;

  template <class V>
  void fields(V& v) {
    v("Key", Key, "");
    v("Val", Val, "");
  }
};

// The body of the template "syssettings".
struct CoreSettingsView {
  std::string ActiveTab;
  std::string RAMGiB;
  int64_t Cores = 0;
  std::string Kernel;
  bool BBRAvail = false;
  bool Conntrack = false;
  std::vector<kernel::CoreParamRow> Rows;
  std::vector<CoreKV> Extra;
  std::string JobID;
  std::string JobTitle;
  // A refused apply: the reason, and for the raw editor the text as typed (the editor opens).
  std::string Err;
  bool RawOpen = false;
  std::string Raw;

  template <class V>
  void fields(V& v) {
    v("ActiveTab", ActiveTab, "");
    v("RAMGiB", RAMGiB, "");
    v("Cores", Cores, "");
    v("Kernel", Kernel, "");
    v("BBRAvail", BBRAvail, "");
    v("Conntrack", Conntrack, "");
    v("Rows", Rows, "");
    v("Extra", Extra, "");
    v("JobID", JobID, "");
    v("JobTitle", JobTitle, "");
    v("Err", Err, "");
    v("RawOpen", RawOpen, "");
    v("Raw", Raw, "");
  }
};

// What the page reads of the host and how an apply reaches it; Host() is the machine itself,
// tests replace entries.
struct CoreSettingsOps {
  kernel::Host host;
  std::function<kernel::ApplyDeps()> apply;
  std::function<int64_t()> cores;
  std::function<std::string()> kernelRelease;

  static CoreSettingsOps Host(config::Store& cfg);
};

struct CoreSettingsPageDeps {
  PageKit& kit;
  config::Store& cfg;
  job::Manager& jobs;
  CoreSettingsOps ops;
};

class CoreSettingsPage {
 public:
  explicit CoreSettingsPage(CoreSettingsPageDeps deps) : deps(std::move(deps)) {}

  void handleCoreSettings(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);

  // The page body in the catalog of lang.
  CoreSettingsView view(std::string_view lang);

  CoreSettingsOps& ops() { return deps.ops; }

 private:
  // Starts the apply job of values, or shows the page again with the refusal of its first
  // entry the drop-in may not hold.
  void startApply(httpd::ResponseWriter& w, httpd::Request& r, web::Page& page,
                  const kernel::SysctlMap& values, bool raw);

  CoreSettingsPageDeps deps;
};

}  // namespace panel::server
