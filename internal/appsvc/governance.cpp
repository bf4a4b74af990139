// Application governance: disabling and re-enabling applications as permissions change.

#include "internal/appsvc/governance.h"

#include <fmt/format.h>

namespace panel::appsvc {

// Asks allowedNow once for each application site and compares the answer with the snapshot; a site
// whose answer is unchanged lands in neither list.
Delta governDelta(const std::vector<model::Site>& sites,
                  const std::map<std::string, bool>& snapshot,
                  const std::function<bool(const model::Site&)>& allowedNow) {
  Delta out;
  for (const auto& s : sites) {
    if (!s.IsApp()) continue;
    bool now = allowedNow(s);
    auto before = snapshot.find(s.ID);
    // An ID missing from the snapshot counts as refused before, so such a site is re-enabled if it
    // is allowed now and ready, and is never disabled.
    bool was = before != snapshot.end() && before->second;
    if (now == was) continue;
    // Readiness is not asked when disabling: an application with incomplete settings is still
    // taken down. One that becomes allowed but is not ready is left out of both lists.
    if (!now) {
      out.disable.push_back(s);
    } else if (s.AppReady()) {
      out.reenable.push_back(s);
    }
  }
  return out;
}

std::vector<model::Site> Governance::affectedApps(
    const std::function<bool(const model::Site&)>& pred) const {
  std::vector<model::Site> out;
  if (!d.ListSites) return out;
  for (auto& s : d.ListSites()) {
    if (s.IsApp() && pred(s)) out.push_back(std::move(s));
  }
  return out;
}

std::function<bool(const model::Site&)> Governance::reenableCandidates(std::string key) const {
  // The predicate holds this, so it must not outlive the Governance. It asks d.Allowed at each
  // call, so it follows permission changes made after it was built; with no Allowed function it
  // matches nothing.
  return [this, key = std::move(key)](const model::Site& s) {
    return (key.empty() || s.App.Runtime == key) && s.AppReady() && d.Allowed && d.Allowed(s);
  };
}

base::Result<void> Governance::appGovernDisable(const model::Site& site, base::Writer& log) const {
  base::Ignore(
      log.Write(fmt::format("==> disabling application {} (configuration kept)\n", site.Domain)));
  d.Apps->appRemove(site, log);
  return {};
}

base::Result<void> Governance::appGovernReenable(const model::Site& site, base::Writer& log) const {
  base::Ignore(log.Write(fmt::format("==> re-enabling application {}\n", site.Domain)));
  // Applying works on a copy, so the caller's site stays as it was.
  model::Site copy = site;
  return d.Apps->appApply(copy, /*force=*/true, log);
}

// A site that fails is logged as a problem line and the loop goes on; the result is that of
// ApplyWeb alone, which runs once after the last site.
base::Result<void> Governance::governAppsApply(const std::vector<model::Site>& sites, bool disable,
                                               base::Writer& log) const {
  for (const auto& s : sites) {
    auto r = disable ? appGovernDisable(s, log) : appGovernReenable(s, log);
    if (!r) base::Ignore(log.Write(fmt::format("!! {}: {}\n", s.Domain, r.error().message())));
  }
  return d.ApplyWeb(log);
}

std::string Governance::startGovernJob(const std::string& title, std::vector<model::Site> sites,
                                       bool disable) const {
  if (sites.empty() || !d.StartJob) return "";
  // The job body owns its list of sites but only points to this object, which must still exist
  // when the job runs.
  return d.StartJob(title, [this, sites = std::move(sites), disable](base::Writer& log) {
    return governAppsApply(sites, disable, log);
  });
}

base::Result<void> Governance::governCascadeJob(const std::vector<model::Site>& disable,
                                                const std::vector<model::Site>& reenable,
                                                base::Writer& log) const {
  for (const auto& s : disable) {
    if (auto r = appGovernDisable(s, log); !r)
      base::Ignore(log.Write(fmt::format("!! {}: {}\n", s.Domain, r.error().message())));
  }
  for (const auto& s : reenable) {
    if (auto r = appGovernReenable(s, log); !r)
      base::Ignore(log.Write(fmt::format("!! {}: {}\n", s.Domain, r.error().message())));
  }
  return d.ApplyWeb(log);
}

// The order matters: the snapshot has to be taken before change runs, and governDelta asks
// d.Allowed again afterwards. Both use the list read at the start, so a site that change adds is
// not considered. d.Allowed must be set if the list holds an application, and must answer from
// current state, or no difference shows.
std::string Governance::governReconcile(const std::string& title,
                                        const std::function<void()>& change) const {
  std::vector<model::Site> sites = d.ListSites ? d.ListSites() : std::vector<model::Site>{};
  std::map<std::string, bool> snapshot;
  for (const auto& s : sites) {
    if (s.IsApp()) snapshot[s.ID] = d.Allowed(s);
  }
  change();
  Delta delta = governDelta(sites, snapshot, d.Allowed);
  if (delta.disable.empty() && delta.reenable.empty()) return "";
  // By now change has been made; without StartJob it stays in force and the empty id is returned.
  if (!d.StartJob) return "";
  return d.StartJob(title, [this, delta = std::move(delta)](base::Writer& log) {
    return governCascadeJob(delta.disable, delta.reenable, log);
  });
}

}  // namespace panel::appsvc
