#pragma once
// The Updates page's rows of the panel's own packages and the work of the stack jobs: one row per
// service stack that can move to "brelvane-*" packages (its provider, pin and running job), one
// per installed own stack package and one per installed language pack; and the migrate, unfreeze
// and stack-update jobs, which go through the stack migration engine.
//
//   updates::StackJobs jobs(deps);
//   std::vector<updates::MigrationRow> rows = jobs.buildMigrationRows();

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/stackmig/catalogue.h"
#include "internal/stackmig/engine.h"
#include "internal/state/state.h"
#include "internal/updates/upgrade.h"

namespace panel::updates {

// One row of the Migrations tab.
struct MigrationRow {
  std::string Key{};
  std::string Title{};
  std::string Provider{};  // "brelvane", "mixed", "distro" or "absent"
  bool Frozen = false;
  bool Running = false;
  std::string RunningJob{};  // the unfinished job in the stack's lane
  bool CanMigrate = false;

  template <class V>
  void fields(V& v) {
    v("Key", Key, "key");
    v("Title", Title, "title");
    v("Provider", Provider, "provider");
    v("Frozen", Frozen, "frozen");
    v("Running", Running, "running");
    v("RunningJob", RunningJob, "running_job");
    v("CanMigrate", CanMigrate, "can_migrate");
  }
};

// One row of the language-pack table.
struct LangUpdRow {
  std::string Code{};
  std::string Name{};
  std::string Installed{};
  std::string Candidate{};  // empty when there is no newer version

  template <class V>
  void fields(V& v) {
    v("Code", Code, "code");
    v("Name", Name, "name");
    v("Installed", Installed, "installed");
    v("Candidate", Candidate, "candidate");
  }
};

// One installed package.
struct dpkgRow {
  std::string Name;
  std::string Version;
};

// The installed packages ("ii") matching the dpkg-query pattern, in dpkg's order.
std::vector<dpkgRow> dpkgListInstalled(stackmig::oper& op, const std::string& pattern);
// The same over "${Package} ${Version} ${db:Status-Abbrev}" lines.
std::vector<dpkgRow> dpkgRowsFrom(std::string_view output);

// A service-stack build: "brelvane-" but not the panel, its webmail or a language pack.
bool isBrelvaneStackPkg(std::string_view name);
// Whether one of the stack's own packages is in pkgs.
bool stackOwnsAny(const stackmig::Stack& st, const std::set<std::string>& pkgs);

// The job lanes: a stack's migrate and unfreeze share one; a stack update has one per package.
std::string migrateLane(std::string_view key);
std::string updateBrelvaneLane(std::string_view pkg);

// What a stack update does: the sorted packages and the stacks to bring up again, or (in note)
// the line that says there is nothing to do.
struct StackUpdatePlan {
  std::vector<std::string> packages;
  std::vector<stackmig::Stack> stacks;
  std::string note;
};
StackUpdatePlan planStackUpdate(const std::vector<UpdatePkg>& upgradable, std::string_view named,
                                const std::vector<stackmig::Stack>& catalogue);

struct StackJobsDeps {
  state::Store& store;
  // The catalogue's facts; its op is replaced by this object's.
  stackmig::CatalogueDeps catalogue{};
  // Empty: the host's commands.
  std::shared_ptr<stackmig::oper> op{};
  stackmig::HostPaths paths{};
  std::function<void(std::chrono::milliseconds)> sleep{};
  // The unfinished job of a lane.
  std::function<std::optional<std::string>(const std::string& lane)> runningRef{};
  // The upgradable packages (Manager::listUpgradable).
  std::function<std::vector<UpdatePkg>()> upgradable{};
  // The display name of a language code.
  std::function<std::string(const std::string& code)> langName{};
};

class StackJobs {
 public:
  explicit StackJobs(StackJobsDeps deps);

  // One row per stack of the catalogue; dpkg is asked once for every package of every stack.
  std::vector<MigrationRow> buildMigrationRows() const;
  // The stack of the catalogue with that key.
  std::optional<stackmig::Stack> stackByKey(std::string_view key) const;

  // The work of the migrate, unfreeze and stack-update jobs.
  base::Result<void> runStackMigration(std::string_view key, base::Writer& log) const;
  base::Result<void> runStackUnfreeze(std::string_view key, base::Writer& log) const;
  base::Result<void> runBrelvaneStackUpdate(std::string_view pkg, base::Writer& log) const;

  // The installed own stack packages with their candidates (name → candidate), by name.
  std::vector<UpdatePkg> installedBrelvaneStack(
      const std::map<std::string, std::string>& candidates) const;
  // The installed language packs with their candidates (package name → candidate), by code.
  std::vector<LangUpdRow> installedLangRows(
      const std::map<std::string, std::string>& candidates) const;

 private:
  stackmig::Engine engineOver(std::shared_ptr<stackmig::oper> op) const;

  StackJobsDeps deps;
};

}  // namespace panel::updates
