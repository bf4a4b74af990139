/*
 * Checks uptimeSites against a real panel fixture: site records are saved straight to the state
 * store, then read back as probes through the site manager.
 */
#include "internal/server/watchers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/model/site.h"
#include "internal/server/server_test_fixture.h"
#include "internal/server/sites/site_facts.h"
#include "internal/state/state.h"

namespace panel::server {
namespace {

// The uptime probes see every site the sites pages list, disabled ones too, with its owner.
TEST(UptimeSites, ListsEverySiteRecordWithItsOwner) {
  servertest::Panel panel;
  const site::Manager& sites = static_cast<SiteServices&>(*panel.srv->sites).sites;
  // A fresh panel has no sites, and that is an empty list, not an error.
  EXPECT_TRUE(uptimeSites(sites)->empty());
  // The three records cover an enabled site, a disabled one and one without an owner.
  for (auto [id, owner, enabled] : {std::tuple{"a.example", "alice", true},
                                    {"b.example", "bob", false},
                                    {"c.example", "", true}}) {
    model::Site site;
    site.ID = site.Domain = id;
    site.Owner = owner;
    site.Enabled = enabled;
    ASSERT_TRUE(state::Save(*panel.srv->store, "sites", id, site));
  }
  auto probes = uptimeSites(sites);
  ASSERT_TRUE(probes) << probes.error().message();
  std::vector<std::string> got;
  for (const health::SiteProbe& p : *probes) got.push_back(p.ID + " " + p.Owner + " " + p.Domain);
  // The double space in the last entry is the empty owner between ID and domain.
  EXPECT_EQ(got, (std::vector<std::string>{"a.example alice a.example", "b.example bob b.example",
                                           "c.example  c.example"}));
}

}  // namespace
}  // namespace panel::server
