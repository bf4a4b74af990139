/*
 * Checks how permission changes turn into lists of applications and into jobs, using in-memory
 * sites and lambdas in place of the real dependencies. The first test feeds governDelta a table of
 * snapshots and permission functions. The second drives one Governance through a plan change and
 * then queries it, so its steps build on each other: the later expectations rely on the permission
 * withdrawn earlier.
 */
#include "internal/appsvc/governance.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace panel::appsvc {
namespace {

// The default entry makes the site ready; an empty one makes it unready, which the n3 case depends
// on.
model::Site appSite(const std::string& id, const std::string& owner, const std::string& runtime,
                    const std::string& entry = "node server.js") {
  model::Site s;
  s.ID = id, s.Domain = id, s.Owner = owner;
  s.Backend.Type = "proxy";
  s.App.Runtime = runtime, s.App.Series = runtime == "node" ? "22" : "3.12", s.App.Entry = entry;
  return s;
}

std::vector<std::string> ids(const std::vector<model::Site>& sites) {
  std::vector<std::string> out;
  for (const auto& s : sites) out.push_back(s.ID);
  return out;
}

TEST(Governance, DeltaOfAPermissionChange) {
  model::Site php;
  // This site and the next appear in no snapshot and must turn up in no expected list.
  php.ID = "php.test", php.Backend.Type = "php-fpm", php.App.Runtime = "node";
  model::Site noRuntime;
  noRuntime.ID = "proxy.test", noRuntime.Backend.Type = "proxy";
  std::vector<model::Site> sites = {
      appSite("n1", "alice", "node"),
      appSite("n2", "alice", "node"),
      appSite("n3", "alice", "node", ""),  // not ready
      appSite("p1", "alice", "python"),
      php,
      noRuntime,
  };
  struct Case {
    const char* name;
    std::map<std::string, bool> before;
    std::function<bool(const model::Site&)> now;
    std::vector<std::string> disable, reenable;
  };
  auto nodeOff = [](const model::Site& s) { return s.App.Runtime != "node"; };
  auto allOn = [](const model::Site&) { return true; };
  std::map<std::string, bool> allAllowed = {{"n1", true}, {"n2", true}, {"n3", true}, {"p1", true}};
  std::map<std::string, bool> nodeRefused = {
      {"n1", false}, {"n2", false}, {"n3", false}, {"p1", true}};
  // In the second row n3 goes from refused to allowed but has no entry, so only n1 and n2 return,
  // while p1 was allowed all along. In the first and last rows n3 is disabled all the same.
  const Case cases[] = {
      {"node permission taken away", allAllowed, nodeOff, {"n1", "n2", "n3"}, {}},
      {"node permission back: ready ones only", nodeRefused, allOn, {}, {"n1", "n2"}},
      {"no change", allAllowed, allOn, {}, {}},
      {"everything off",
       allAllowed,
       [](const model::Site&) { return false; },
       {"n1", "n2", "n3", "p1"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Delta got = governDelta(sites, c.before, c.now);
    EXPECT_EQ(ids(got.disable), c.disable);
    EXPECT_EQ(ids(got.reenable), c.reenable);
  }
}

TEST(Governance, ReconcileStartsOneJobOnlyForAChange) {
  std::vector<model::Site> sites = {appSite("n1", "alice", "node"), appSite("n2", "bob", "node"),
                                    appSite("p1", "alice", "python")};
  bool planAllowsNode = true;
  std::vector<std::string> started;
  Governance gov({.Apps = nullptr,
                  .Allowed =
                      [&](const model::Site& s) {
                        // Only alice's node sites depend on the flag, which is captured by
                        // reference so that the change callback can flip it between the two
                        // permission checks.
                        return s.App.Runtime != "node" || s.Owner != "alice" || planAllowsNode;
                      },
                  .ListSites = [&] { return sites; },
                  .ApplyWeb = [](base::Writer&) { return base::Result<void>{}; },
                  .StartJob =
                      [&](const std::string& title, auto) {
                        // The title is recorded and the job body dropped, so no application is
                        // ever touched and Apps can stay null.
                        started.push_back(title);
                        return std::string("j1");
                      }});
  EXPECT_EQ(gov.governReconcile("Reconcile applications (Basic plan)", [] {}), "");
  EXPECT_TRUE(started.empty());
  // Only n1 goes from allowed to refused; n2 belongs to bob and p1 is python, so one job starts.
  EXPECT_EQ(
      gov.governReconcile("Reconcile applications (Basic plan)", [&] { planAllowsNode = false; }),
      "j1");
  EXPECT_EQ(started, std::vector<std::string>{"Reconcile applications (Basic plan)"});
  // The flag is still false here, so n1 is filtered out; the empty key below also lets the python
  // site through.
  EXPECT_EQ(ids(gov.affectedApps(gov.reenableCandidates("node"))), std::vector<std::string>{"n2"});
  EXPECT_EQ(ids(gov.affectedApps(gov.reenableCandidates(""))),
            (std::vector<std::string>{"n2", "p1"}));
  // An empty list returns before StartJob is called, so the count of started jobs stays at one.
  EXPECT_EQ(gov.startGovernJob("Disable applications", {}, true), "");
  EXPECT_EQ(started.size(), 1u);
}

}  // namespace
}  // namespace panel::appsvc
