#pragma once
// Keeping applications in line with what may run: when a switch, a series removal or a plan
// change takes the permission away, each affected application is disabled (service, Python
// environment and environment file removed; its settings kept); when the permission comes
// back, each ready application is re-enabled by a full apply. The web configuration is applied
// afterwards. Whether an application may run is never stored: the allowed function decides.
//
//   appsvc::Governance gov({.Apps = &apps, .Allowed = ..., .ListSites = ..., ...});
//   gov.governReconcile("Reconcile applications (Basic plan)", [&] { saved = plans.Save(p); });

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/appsvc/lifecycle.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/model/site.h"

namespace panel::appsvc {

struct GovernanceDeps {
  const Lifecycle* Apps = nullptr;
  // appAllowedFor(site owner, site runtime) on the configuration and plans of this moment.
  std::function<bool(const model::Site&)> Allowed;
  std::function<std::vector<model::Site>()> ListSites;
  std::function<base::Result<void>(base::Writer& log)> ApplyWeb;
  // Starts a job of that title in the lane "runtimes" without owner; its id.
  std::function<std::string(const std::string& title,
                            std::function<base::Result<void>(base::Writer& log)> body)>
      StartJob;
};

// The applications to disable and to re-enable after a change.
struct Delta {
  std::vector<model::Site> disable;
  std::vector<model::Site> reenable;
};

// The application sites of sites whose permission differs from the snapshot (site ID ->
// allowed before): refused now -> disable; allowed now and ready -> re-enable.
Delta governDelta(const std::vector<model::Site>& sites,
                  const std::map<std::string, bool>& snapshot,
                  const std::function<bool(const model::Site&)>& allowedNow);

class Governance {
 public:
  explicit Governance(GovernanceDeps deps) : d(std::move(deps)) {}

  // The application sites, in list order, for which pred holds.
  std::vector<model::Site> affectedApps(const std::function<bool(const model::Site&)>& pred) const;
  // Ready, allowed and of runtime key (any runtime when empty).
  std::function<bool(const model::Site&)> reenableCandidates(std::string key) const;
  // Starts the disable or re-enable job of sites; nothing (an empty id) for no sites.
  std::string startGovernJob(const std::string& title, std::vector<model::Site> sites,
                             bool disable) const;
  base::Result<void> governAppsApply(const std::vector<model::Site>& sites, bool disable,
                                     base::Writer& log) const;
  base::Result<void> appGovernDisable(const model::Site& site, base::Writer& log) const;
  base::Result<void> appGovernReenable(const model::Site& site, base::Writer& log) const;
  // Runs change, then starts a job for the applications whose permission it changed; the id
  // of the job, empty when none was needed.
  std::string governReconcile(const std::string& title, const std::function<void()>& change) const;
  base::Result<void> governCascadeJob(const std::vector<model::Site>& disable,
                                      const std::vector<model::Site>& reenable,
                                      base::Writer& log) const;

 private:
  GovernanceDeps d;
};

}  // namespace panel::appsvc
