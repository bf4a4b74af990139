/*
 * Builds rows of stacks and packages from dpkg-query answers and runs the migrate, unfreeze and
 * update jobs. Free functions parse listings, filter names and decide what an update covers;
 * StackJobs feeds them with data from the host and passes the outcome to an engine that engineOver
 * makes for each call. The runner in deps.op is shared by them all. buildMigrationRows puts a
 * dpkgSnapshot in front of it, while the jobs ask the host directly.
 */
#include "internal/updates/stacks.h"

#include <fmt/format.h>
#include <fnmatch.h>

#include <algorithm>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"

namespace panel::updates {
namespace {

// A failed write is ignored, so a lost log line does not fail the job.
void stackLog(base::Writer& log, const std::string& line) { base::Ignore(log.Write(line + "\n")); }

// Hands the engine a command runner that others share.
class sharedOper : public stackmig::oper {
 public:
  explicit sharedOper(std::shared_ptr<stackmig::oper> o) : inner(std::move(o)) {}
  system::Output out(const std::string& name, const std::vector<std::string>& args) override {
    return inner->out(name, args);
  }
  base::Result<void> run(base::Writer& w, const std::string& name,
                         const std::vector<std::string>& args) override {
    return inner->run(w, name, args);
  }
  base::Result<void> shell(base::Writer& w, const std::string& line) override {
    return inner->shell(w, line);
  }

 private:
  // The engine is given a unique_ptr, so each one gets its own wrapper, while this shared pointer
  // keeps the runner alive under all of them.
  std::shared_ptr<stackmig::oper> inner;
};

// Answers the status questions of the catalogue and the engine ("dpkg-query -W
// -f=${db:Status-Abbrev} <pkg>" and the listing of a pattern) from one listing of every package
// dpkg knows, so that a page view asks dpkg once; anything else goes to the host.
class dpkgSnapshot : public sharedOper {
 public:
  explicit dpkgSnapshot(std::shared_ptr<stackmig::oper> o) : sharedOper(std::move(o)) {
    // The qualified call goes straight to the wrapped runner. The query names no package, which
    // makes dpkg-query list them all.
    std::string text =
        sharedOper::out("dpkg-query", {"-W", "-f=${Package} ${db:Status-Abbrev}\\n"}).text;
    for (std::string_view line : base::Lines(text)) {
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        // The split is at the first space only, so the status keeps its trailing blank: "nginx ii
        // " becomes "nginx" and "ii ", the form in which dpkg-query prints it.
        status.emplace_back(std::string(line.substr(0, sp)), std::string(line.substr(sp + 1)));
      }
    }
  }
  system::Output out(const std::string& name, const std::vector<std::string>& args) override {
    // The formats below must match the callers' strings exactly. A query worded differently still
    // gets its answer, but from the host, at the cost of another dpkg-query run.
    if (name == "dpkg-query" && args.size() == 3 && args[0] == "-W") {
      if (args[1] == "-f=${db:Status-Abbrev}") {
        for (const auto& [pkg, st] : status)
          if (pkg == args[2]) return {st, {}};
        // dpkg-query also exits with 1 when it does not know the package.
        return {"", base::Err("exit status 1")};
      }
      if (args[1] == "-f=${Package} ${db:Status-Abbrev}\\n") {
        std::string text;
        for (const auto& [pkg, st] : status)
          if (::fnmatch(args[2].c_str(), pkg.c_str(), 0) == 0) text += pkg + " " + st + "\n";
        return {text, {}};
      }
    }
    return sharedOper::out(name, args);
  }

 private:
  // Name and status in the listing's order, filled by the constructor and not changed later, so a
  // snapshot shows the moment it was made.
  std::vector<std::pair<std::string, std::string>> status;
};

}  // namespace

std::vector<dpkgRow> dpkgRowsFrom(std::string_view output) {
  std::vector<dpkgRow> rows;
  for (std::string_view line : base::Lines(output)) {
    std::vector<std::string> words = base::Fields(line);
    // Splitting into words drops the blank after "ii". Other states, such as "rc" (removed,
    // configuration left) or "iU" (unpacked only), do not count as installed.
    if (words.size() == 3 && words[2] == "ii") rows.push_back({words[0], words[1]});
  }
  return rows;
}

std::vector<dpkgRow> dpkgListInstalled(stackmig::oper& op, const std::string& pattern) {
  return dpkgRowsFrom(
      op.out("dpkg-query", {"-W", "-f=${Package} ${Version} ${db:Status-Abbrev}\\n", pattern})
          .text);
}

bool isBrelvaneStackPkg(std::string_view name) {
  return name.starts_with("brelvane-") && name != "brelvane-panel" && name != "brelvane-fernwick" &&
         !name.starts_with("brelvane-lang-");
}

bool stackOwnsAny(const stackmig::Stack& st, const std::set<std::string>& pkgs) {
  for (const std::string& p : st.BrelvanePkgs)
    if (pkgs.contains(p)) return true;
  return false;
}

std::string migrateLane(std::string_view key) { return "migrate:" + std::string(key); }

std::string updateBrelvaneLane(std::string_view pkg) {
  // An empty name stands for an update of everything and gets the lane "update_brelvane:all".
  return "update_brelvane:" + (pkg.empty() ? std::string("all") : std::string(pkg));
}

StackUpdatePlan planStackUpdate(const std::vector<UpdatePkg>& upgradable, std::string_view named,
                                const std::vector<stackmig::Stack>& catalogue) {
  StackUpdatePlan plan;
  // The set drops duplicates and gives the plan its sorted order.
  std::set<std::string> pending;
  for (const UpdatePkg& p : upgradable)
    if (isBrelvaneStackPkg(p.Name)) pending.insert(p.Name);
  if (!named.empty()) {
    // pending already holds stack packages only, so "brelvane-panel" ends here even when it is
    // upgradable.
    if (!pending.contains(std::string(named))) {
      plan.note = fmt::format("{} is already up to date.", named);
      return plan;
    }
    pending = {std::string(named)};
  }
  if (pending.empty()) {
    plan.note = "All Brelvane service packages are already up to date.";
    return plan;
  }
  plan.packages.assign(pending.begin(), pending.end());  // a set iterates in byte order
  // With brelvane-openssl pending the whole catalogue is picked, whether or not a stack lists that
  // package as its own.
  bool all = pending.contains("brelvane-openssl");
  // Stacks keep the catalogue's order. A package that no stack owns stays in plan.packages and
  // adds no stack.
  for (const stackmig::Stack& st : catalogue)
    if (all || stackOwnsAny(st, pending)) plan.stacks.push_back(st);
  return plan;
}

StackJobs::StackJobs(StackJobsDeps d) : deps(std::move(d)) {
  if (!deps.op) deps.op = std::shared_ptr<stackmig::oper>(stackmig::sysOper());
}

stackmig::Engine StackJobs::engineOver(std::shared_ptr<stackmig::oper> op) const {
  return stackmig::Engine(deps.store, std::make_unique<sharedOper>(std::move(op)), deps.paths,
                          deps.sleep);
}

std::vector<MigrationRow> StackJobs::buildMigrationRows() const {
  // The catalogue and the engine must share this one snapshot, or each would list the packages for
  // itself. Commands other than dpkg-query pass through it to deps.op.
  auto snapshot = std::make_shared<dpkgSnapshot>(deps.op);
  stackmig::CatalogueDeps cd = deps.catalogue;
  cd.op = snapshot;
  stackmig::Engine eng = engineOver(snapshot);
  std::vector<MigrationRow> rows;
  for (const stackmig::Stack& st : stackmig::Catalogue(cd).migrationStacks()) {
    stackmig::ProviderState s = eng.State(st);
    MigrationRow row{.Key = st.Key,
                     .Title = st.Title,
                     .Provider = s.Provider,
                     .Frozen = s.Frozen,
                     .Running = s.Running};
    // Without the callback RunningJob stays empty, and the row is treated as having no job.
    if (deps.runningRef) row.RunningJob = deps.runningRef(migrateLane(st.Key)).value_or("");
    // "mixed" is included so that a half-finished move can be completed. With "brelvane" there is
    // nothing left to move, and with "absent" nothing to move from.
    row.CanMigrate =
        row.RunningJob.empty() && (row.Provider == "distro" || row.Provider == "mixed");
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<stackmig::Stack> StackJobs::stackByKey(std::string_view key) const {
  stackmig::CatalogueDeps cd = deps.catalogue;
  cd.op = deps.op;
  for (stackmig::Stack& st : stackmig::Catalogue(cd).migrationStacks())
    if (st.Key == key) return std::move(st);
  return std::nullopt;
}

base::Result<void> StackJobs::runStackMigration(std::string_view key, base::Writer& log) const {
  // The key is looked up in a freshly built catalogue when the job runs, so a stack that has gone
  // since the page was shown ends in this error.
  std::optional<stackmig::Stack> st = stackByKey(key);
  if (!st) return base::Err("stack {} is not installed", base::Quote(key));
  return engineOver(deps.op).Migrate(log, *st);
}

base::Result<void> StackJobs::runStackUnfreeze(std::string_view key, base::Writer& log) const {
  std::optional<stackmig::Stack> st = stackByKey(key);
  if (!st) return base::Err("stack {} is not installed", base::Quote(key));
  return engineOver(deps.op).Unfreeze(log, *st);
}

base::Result<void> StackJobs::runBrelvaneStackUpdate(std::string_view pkg,
                                                     base::Writer& log) const {
  // Without the callback the list is empty, and the job ends with an "already up to date" note.
  std::vector<UpdatePkg> upgradable =
      deps.upgradable ? deps.upgradable() : std::vector<UpdatePkg>{};
  stackmig::CatalogueDeps cd = deps.catalogue;
  cd.op = deps.op;
  StackUpdatePlan plan =
      planStackUpdate(upgradable, pkg, stackmig::Catalogue(cd).migrationStacks());
  // A note means there is nothing to do: it goes to the log and the job succeeds without creating
  // an engine.
  if (!plan.note.empty()) {
    stackLog(log, plan.note);
    return {};
  }
  return engineOver(deps.op).UpdateStacks(plan.stacks, plan.packages, log);
}

std::vector<UpdatePkg> StackJobs::installedBrelvaneStack(
    const std::map<std::string, std::string>& candidates) const {
  std::vector<UpdatePkg> rows;
  for (const dpkgRow& r : dpkgListInstalled(*deps.op, "brelvane-*")) {
    // The pattern also matches the panel, the webmail and the language packs, which are left out
    // here.
    if (!isBrelvaneStackPkg(r.Name)) continue;
    auto it = candidates.find(r.Name);
    rows.push_back(UpdatePkg{.Name = r.Name,
                             .Current = r.Version,
                             .Candidate = it == candidates.end() ? "" : it->second,
                             .Ours = true});
  }
  std::sort(rows.begin(), rows.end(),
            [](const UpdatePkg& a, const UpdatePkg& b) { return a.Name < b.Name; });
  return rows;
}

std::vector<LangUpdRow> StackJobs::installedLangRows(
    const std::map<std::string, std::string>& candidates) const {
  constexpr std::string_view kPrefix = "brelvane-lang-";
  std::vector<LangUpdRow> rows;
  for (const dpkgRow& r : dpkgListInstalled(*deps.op, "brelvane-lang-*")) {
    if (!r.Name.starts_with(kPrefix)) continue;
    // "brelvane-lang-pl" gives "pl"; the candidates are still looked up by the full package name.
    std::string code = r.Name.substr(kPrefix.size());
    auto it = candidates.find(r.Name);
    rows.push_back(LangUpdRow{.Code = code,
                              .Name = deps.langName ? deps.langName(code) : code,
                              .Installed = r.Version,
                              .Candidate = it == candidates.end() ? "" : it->second});
  }
  std::sort(rows.begin(), rows.end(),
            [](const LangUpdRow& a, const LangUpdRow& b) { return a.Code < b.Code; });
  return rows;
}

}  // namespace panel::updates
