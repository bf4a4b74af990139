/*
 * Runs the jobs that create, save, edit and delete a site as ordered steps over injected services.
 * The record is stored first, then the directories are provisioned and the web configuration is
 * applied; address records and the application or static build come last. TRY leaves a function at
 * its first error, so a refused check costs nothing that comes after it. ApplySite and RunEdit
 * undo in different ways: a failed creation deletes its record, while a failed edit stores the
 * earlier record and applies again.
 */
#include "internal/site/lifecycle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <vector>

#include "internal/base/go_format.h"
#include "internal/job/job.h"
#include "internal/site/dirs.h"
#include "internal/system/admin.h"
#include "internal/system/remove_tree.h"

namespace panel::site {
namespace {

// The directory path below base, each step opened without following a link; -1 when one is
// missing or a link.
int openBelowNoFollow(const std::string& base, std::initializer_list<const char*> steps) {
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const char* step : steps) {
    if (fd < 0) return -1;
    // Resolving each step against the directory already held open means that renaming a parent
    // meanwhile cannot redirect the walk. One descriptor is held between steps, and the caller
    // closes the last.
    int next = ::openat(fd, step, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

}  // namespace

std::string Lane(std::string_view domainOrID) { return "site:" + Slug(domainOrID); }

Lifecycle::Lifecycle(LifecycleDeps deps) : d(std::move(deps)) {}

base::Result<void> Lifecycle::provision(const model::Site& s, base::Writer& log) {
  model::PHPSettings defaults = d.PHPDefaults ? d.PHPDefaults() : model::PHPSettings{};
  if (d.Provision) return d.Provision(s, log, defaults);
  return ProvisionSiteDir(s, log, defaults);
}

base::Result<void> Lifecycle::CreateSiteRecord(model::Site& s, bool isAdmin, base::Writer& log) {
  if (isAdmin) {
    d.DNS->AutoSiteDNS(s);
  } else {
    model::Plan p = d.Plan(s.Owner);
    // Zero or less means no limit. With a limit of 1 and one site owned, 1 >= 1 refuses the
    // second.
    if (p.MaxSites > 0) {
      auto owned = d.Sites->ListByOwner(s.Owner);
      if (owned && static_cast<int64_t>(owned->size()) >= p.MaxSites) {
        return base::Err("you've reached your site limit ({}) — contact the administrator",
                         p.MaxSites);
      }
    }
    // The aliases first: the domain check may create a zone, which a refused alias would leave.
    TRY(d.DNS->CheckNameZones(s, /*withDomain=*/false));
    TRY(d.DNS->EnsureSiteDomain(s, log));
    // Each alias as the domain of a site of its own would be.
    TRY(d.DNS->EnsureAliasDomains(s, {}, log));
  }
  // Both branches reach this check, so an administrator's site is held to it as well.
  if (s.DNS) TRY(d.DNS->CheckAddressConflict(s));
  return d.Sites->Create(s);
}

base::Result<void> Lifecycle::ApplySite(model::Site s, bool create, bool isAdmin, base::Writer& log,
                                        const Seed& seed) {
  if (create) {
    TRY(CreateSiteRecord(s, isAdmin, log));
  } else {
    if (!isAdmin) {
      TRY(d.DNS->CheckNameZones(s, /*withDomain=*/false));
      auto stored = d.Sites->Get(s.ID);
      // The stored aliases are handed over so that only added ones are judged; with no readable
      // record, each alias counts as added.
      TRY(d.DNS->EnsureAliasDomains(s, stored ? stored->Aliases : std::vector<std::string>{}, log));
    }
    d.DNS->AutoSiteDNS(s);
    TRY(d.Sites->Save(s));
  }
  if (auto stored = d.Sites->Get(s.ID)) s = std::move(*stored);
  bool applied = false;
  // The steps sit in a lambda so that a TRY inside leaves only the lambda, and the undo below
  // still runs.
  auto rest = [&]() -> base::Result<void> {
    job::Stepf(log, "Creating site directory");
    TRY(provision(s, log));
    if (seed) seed(s, log);
    TRY(d.ApplyWeb(log));
    applied = true;
    if (s.DNS) job::Stepf(log, "Configuring DNS records");
    d.DNS->SyncSiteDNS(s, /*remove=*/false, log);
    return ApplyBuildStep(s, create, log);
  };
  auto done = rest();
  if (!done && create) undoCreate(s, applied, log);
  return done;
}

// The results of the clean-up are dropped, so the job reports the error that stopped the creation.
// A failed build step arrives here with applied true, a failed provisioning or web apply with it
// false.
void Lifecycle::undoCreate(const model::Site& s, bool applied, base::Writer& log) {
  base::Ignore(
      log.Write("!! creation failed — removing the new site so it can be created again\n"));
  if (applied) d.DNS->SyncSiteDNS(s, /*remove=*/true, log);
  (void)d.Sites->Delete(s.ID);
  removeGeneratedConfig(s);
  // The failed apply restored the previous files itself; one that succeeded serves the site
  // and has to be applied again without it.
  if (applied) {
    // The revert's second apply writes nothing to the job's log.
    base::NullWriter quiet;
    (void)d.ApplyWeb(quiet);
  }
}

base::Result<void> Lifecycle::ApplyBuildStep(const model::Site& s, bool create, base::Writer& log) {
  if (s.Backend.Type == "proxy" && !s.App.Runtime.empty()) {
    // Lacking an entry point is a success, so the new site is kept; RunAppEdit starts the
    // application later.
    if (!s.AppReady()) {
      job::Stepf(log,
                 "Application created — set the entry point on the Application tab to start it");
      return {};
    }
    job::Stepf(log, "Provisioning {} application", s.App.Runtime);
    if (!d.ProvisionApp)
      return base::Err("{} applications are not available on this server", s.App.Runtime);
    return d.ProvisionApp(s, create, log);
  }
  if (s.Backend.Type == "static" && !s.Build.Command.empty()) {
    job::Stepf(log, "Building the site");
    if (!d.BuildStatic) return base::Err("static site builds are not available on this server");
    return d.BuildStatic(s, log);
  }
  return {};
}

base::Result<void> Lifecycle::RunEdit(const std::string& id, const Change& change,
                                      base::Writer& log) {
  model::Site s = TRY(d.Sites->Get(id));
  // Copied before change runs, since this is the record the revert stores.
  model::Site before = s;
  TRY(change(s));
  TRY(d.Sites->Save(s));
  if (auto stored = d.Sites->Get(id)) s = std::move(*stored);
  TRY(provision(s, log));
  auto applied = d.ApplyWeb(log);
  if (applied) return {};
  base::Ignore(log.Write("!! apply failed — reverting the change so the server stays healthy\n"));
  base::NullWriter quiet;
  // The second apply makes sense only once the old record is back, because ApplyWeb works from the
  // stored sites.
  if (d.Sites->Save(before)) {
    if (auto stored = d.Sites->Get(id)) before = std::move(*stored);
    (void)provision(before, quiet);
    (void)d.ApplyWeb(quiet);
  }
  // The first apply's error is returned even when the revert worked, as the change did not take
  // effect.
  return applied;
}

base::Result<void> Lifecycle::RunAppEdit(const std::string& id, const Change& change,
                                         base::Writer& log) {
  TRY(RunEdit(id, change, log));
  model::Site s = TRY(d.Sites->Get(id));
  if (!s.AppReady()) {
    base::Ignore(log.Write("==> saved. Set an entry point to start the application.\n"));
    return {};
  }
  if (!d.ProvisionApp)
    return base::Err("{} applications are not available on this server", s.App.Runtime);
  return d.ProvisionApp(s, /*isNew=*/false, log);
}

void Lifecycle::removeGeneratedConfig(const model::Site& s) {
  // The domain is used as one path component: an empty one, "." or ".." would name the web
  // directory or its parent, and a slash would reach elsewhere. The owner is part of the path too.
  if (s.Domain.empty() || s.Domain.find('/') != std::string::npos || s.Domain == "." ||
      s.Domain == ".." || !system::ValidUsername(s.Owner)) {
    return;
  }
  auto removeBelow = [&s](const std::string& base, std::initializer_list<const char*> parts) {
    if (int web = openBelowNoFollow(base, parts); web >= 0) {
      // The owner's tree, as deep as it likes; nothing on another file system goes.
      struct stat st {};
      if (::fstat(web, &st) == 0)
        base::Ignore(system::RemoveTreeAt(web, s.Domain, s.Domain, st.st_dev, {}));
      ::close(web);
    }
  };
  // The vhosts of the root-owned tree, and those an older layout kept in the home.
  removeBelow(system::AccountConfigDir(s.Owner), {"web"});
  if (auto home = d.Sites->OwnerHome(s.Owner)) removeBelow(*home, {"configs", "web"});
}

base::Result<void> Lifecycle::DeleteSite(const std::string& id, base::Writer& log) {
  // Read before the deletion, because the later steps need the domain and owner. If the read
  // fails, the deletion and the apply still go ahead and those steps are skipped.
  auto s = d.Sites->Get(id);
  if (s && s->IsApp() && d.RemoveApp) d.RemoveApp(*s, log);
  TRY(d.Sites->Delete(id));
  if (s) removeGeneratedConfig(*s);
  // Must follow the record's deletion, or the rebuilt configuration would still contain the site.
  TRY(d.ApplyWeb(log));
  if (s) d.DNS->SyncSiteDNS(*s, /*remove=*/true, log);
  return {};
}

}  // namespace panel::site
