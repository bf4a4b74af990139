#pragma once
// The administrators' memcached page (section "memcached", "/app/memcached"): install, remove
// and settings of the server's one memcached, and the PHP extension switch for every installed
// series. Every change runs as a job in the lane "memcached"; the page follows its log.
//
//   MemcachedPage page({.cfg = cfg, .jobs = jobs, .kit = kit, .ops = MemcachedOps::Host(cfg)});
//   section("memcached", page(memcachedPage, &MemcachedPage::handleMemcached));

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/job/manager.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::server {

class PageKit;

// The body of the template "memcached".
struct MemcachedView {
  bool Installed = false;  // the program is on the host
  bool Running = false;
  int64_t Port = 0, MemoryMB = 0, MaxConn = 0;
  bool ExtEnabled = false;
  std::string JobID, JobTitle;
};
tmpl::Value ToValue(const MemcachedView& v);

// What the page does to the host; Host() is the real thing, tests replace single entries.
struct MemcachedOps {
  std::function<base::Result<void>(base::Writer&)> install, uninstall, apply;
  std::function<void(bool on, base::Writer&)> setExt;
  std::function<bool()> extEnabled, programInstalled, running;

  static MemcachedOps Host(config::Store& cfg);
};

// The "save" form's settings applied to c: a field that reads as a decimal integer above 0
// replaces its value, anything else leaves it. Fails, leaving c as it was, when the settings
// would be out of memcached's bounds (a port above 65535, ...).
base::Result<void> applyMemcachedForm(config::MemcachedConfig& c, const std::string& port,
                                      const std::string& memoryMB, const std::string& maxConn);

struct MemcachedPageDeps {
  config::Store& cfg;
  job::Manager& jobs;
  PageKit& kit;
  MemcachedOps ops;
};

class MemcachedPage {
 public:
  explicit MemcachedPage(MemcachedPageDeps deps) : deps(std::move(deps)) {}

  // A POST goes to memcachedAction; anything it does not answer renders the page.
  void handleMemcached(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  // The four actions; whether the request was answered.
  bool memcachedAction(httpd::ResponseWriter& w, httpd::Request& r);

  MemcachedOps& ops() { return deps.ops; }

 private:
  void startJob(httpd::ResponseWriter& w, httpd::Request& r, const std::string& title,
                job::Work work);

  MemcachedPageDeps deps;
};

}  // namespace panel::server
