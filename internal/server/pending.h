#pragma once
// Stand-ins for the pages, routes and facts of subsystems that are not built yet, all in one
// place. Their routes answer 501 or, for pages, the section scaffold; their facts give what a
// fresh host without that subsystem shows. The issue that builds a subsystem adds its page
// class, removes its rows here and swaps the stand-in of its facts for its manager.
//
//   PendingPages pending(kit);
//   pending.routes(routes);

#include <map>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/plan/plan.h"
#include "internal/server/facts.h"
#include "internal/server/routing.h"

namespace panel::server {

// The plain answer (501) of a route whose subsystem is not built yet.
extern const char kNotBuiltText[];

class PageKit;

class PendingPages {
 public:
  explicit PendingPages(PageKit& kit) : kit(kit) {}

  // Registers every route of a subsystem that is not built yet.
  void routes(const Routes& r);

 private:
  // A guarded page of its own path that shows the scaffold of section key.
  httpd::Handler scaffold(const Routes& r, std::string key, std::string title,
                          bool adminOnly = false);

  PageKit& kit;
};

// The facts of subsystems that are not built yet.
std::unique_ptr<HostProtectionFacts> pendingHostProtectionFacts();

}  // namespace panel::server
