// The applications area: the runtime catalogue (cached an hour) and the Applications page.

#include "internal/appruntime/runtime.h"
#include "internal/appsvc/governance.h"
#include "internal/server/apps/applications.h"
#include "internal/server/page_kit.h"
#include "internal/server/server.h"
#include "internal/server/wire/wire.h"

namespace panel::server {

// Builds the runtime catalogue first and the Applications page second, because the page takes the
// catalogue by reference. The kit, jobs and governance objects are dereferenced here, so they must
// exist before the call. The callbacks hold the server by reference and read the configuration,
// the owner's plan and applyWeb when they run.
void wireApps(Server& s) {
  s.runtimeCatalogs = std::make_unique<appruntime::Catalogs>(
      [&s] { return appruntime::Sources::From(s.cfg.Get()->Applications); });
  s.applicationsPage = std::make_unique<ApplicationsPage>(ApplicationsPageDeps{
      .cfg = s.cfg,
      .kit = *s.kit,
      .jobs = *s.jobs,
      .catalogs = *s.runtimeCatalogs,
      .governance = *s.governance,
      .allowed =
          [&s](const model::Site& site) {
            return appruntime::appAllowedFor(s.cfg.Get()->Applications, s.kit->userPlan(site.Owner),
                                             site.App.Runtime);
          },
      .applyWeb = [&s](base::Writer& log) { return s.applyWeb(log); },
      .checkPassword = passwordRecheck(s)});
}

}  // namespace panel::server
