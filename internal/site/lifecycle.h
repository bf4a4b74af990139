#pragma once
// The bodies of the site jobs: create or save a site (checks, record, directories, web apply,
// address records, build step), change one aspect of a stored site with an automatic revert
// when the web configuration does not apply, and delete a site. The server's site pages start
// these as jobs in the site's lane ("site:" + ID) and pass the job as the log.
//
//   site::Lifecycle life(deps);
//   auto j = jobs.StartOwnedRef("Apply site " + s.Domain, site::Lane(s.Domain), user,
//                               [&, s](job::Job& log) mutable {
//                                 return life.ApplySite(s, /*create=*/true, isAdmin, log);
//                               });

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/model/account.h"
#include "internal/model/site.h"
#include "internal/site/dnscheck.h"
#include "internal/site/manager.h"

namespace panel::site {

// The job lane of the site with this domain (or identifier): "site:" and its slug.
std::string Lane(std::string_view domainOrID);

struct LifecycleDeps {
  Manager* Sites = nullptr;                                  // required
  DomainChecks* DNS = nullptr;                               // required
  std::function<model::Plan(const std::string& user)> Plan;  // required
  // The server-wide PHP defaults of the web configuration.
  std::function<model::PHPSettings()> PHPDefaults;
  // Rebuilds and applies the web configuration of every site; its lines go to log.
  std::function<base::Result<void>(base::Writer& log)> ApplyWeb;  // required
  // Provisions the site's directories; ProvisionSiteDir when unset.
  std::function<base::Result<void>(const model::Site&, base::Writer&, const model::PHPSettings&)>
      Provision;
  // The application and static-build services; a site that needs one that is absent fails
  // its build step with a message saying so.
  std::function<base::Result<void>(const model::Site&, bool isNew, base::Writer&)> ProvisionApp;
  std::function<void(const model::Site&, base::Writer&)> RemoveApp;
  std::function<base::Result<void>(const model::Site&, base::Writer&)> BuildStatic;
};

class Lifecycle {
 public:
  using Change = std::function<base::Result<void>(model::Site&)>;
  // What the site's folder receives once it exists, before the build step reads it (a new
  // Python application's requirements.txt, typed into the create form); it logs its own
  // failures, which do not stop the job.
  using Seed = std::function<void(const model::Site&, base::Writer& log)>;

  explicit Lifecycle(LifecycleDeps deps);

  // The create-or-save job. A failed creation removes what it stored (record, generated
  // configuration) so that the same creation can simply be tried again.
  base::Result<void> ApplySite(model::Site s, bool create, bool isAdmin, base::Writer& log,
                               const Seed& seed = {});
  // The creation checks (plan limit, domain check, address conflict) and the first store.
  base::Result<void> CreateSiteRecord(model::Site& s, bool isAdmin, base::Writer& log);
  base::Result<void> ApplyBuildStep(const model::Site& s, bool create, base::Writer& log);
  // The edit job: change the stored record, provision, apply; a failed apply puts the old
  // record back and applies again.
  base::Result<void> RunEdit(const std::string& id, const Change& change, base::Writer& log);
  // The edit job of the application settings: the edit, then the application's apply when it
  // has a series and an entry point.
  base::Result<void> RunAppEdit(const std::string& id, const Change& change, base::Writer& log);
  // The delete job: record, generated configuration, web apply, address records. The document
  // root, the logs and the CGI wrapper stay.
  base::Result<void> DeleteSite(const std::string& id, base::Writer& log);

 private:
  base::Result<void> provision(const model::Site& s, base::Writer& log);
  // Drops a record created by a failed creation, with what was generated for it.
  void undoCreate(const model::Site& s, bool applied, base::Writer& log);
  void removeGeneratedConfig(const model::Site& s);

  LifecycleDeps d;
};

}  // namespace panel::site
