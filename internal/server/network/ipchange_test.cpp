/*
 * Exercises the whole move of sites off an address, from site records and DNS zones to the shared
 * pool, against real interfaces and system users. MoveRig builds the world: it adds a link with
 * two addresses, fills the config, then replaces the panel's NetworkPage with one whose hooks
 * reach its own DNS manager and recorders. A test first creates users, then sites and zones, and
 * then calls move, which runs the job and waits for it. Afterwards it reads back bindings, record
 * contents, log lines and recorded calls. The job runs beside the test's thread, so a mutex guards
 * what both touch.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <mutex>

#include "internal/dns/memory_engine_testing.h"
#include "internal/server/network/network_page.h"
#include "internal/server/server_test_fixture.h"
#include "internal/server/sites/site_facts.h"
#include "internal/system/admin.h"

namespace panel::server {
namespace {

using servertest::Panel;

// A panel in a network namespace of its own, whose veth link carries the server's
// addresses 192.0.2.10 (the Main IP) and 198.51.100.7, with the site records of real system
// users and zones kept by a DNS manager over the memory engine. The web apply, the grants and
// the hosts file are recorded.
struct MoveRig {
  // Declared first, so that the store exists before the DNS manager below is built on it and is
  // still there when that manager is destroyed.
  Panel p;
  // The zone texts, the mutex and the counter are handed to each engine the manager creates, so
  // they must be declared before the manager and outlive it.
  std::map<std::string, std::string> zoneText;
  std::mutex mu;  // guards zoneText (the engine's) and the records below
  int engineCalls = 0;
  dns::Manager dns{*p.srv->store,
                   [this](const dns::Record&,
                          const dns::Config&) -> base::Result<std::unique_ptr<dns::Provider>> {
                     return std::unique_ptr<dns::Provider>(
                         std::make_unique<dns::testing::MemoryEngine>(zoneText, mu, engineCalls));
                   }};
  std::vector<std::string> calls;
  int webApplies = 0;

  MoveRig() {
    // Both ends of the pair are set up, because a veth end has no carrier while its peer is down.
    if (std::system("ip link add mv0 type veth peer name mv1 && ip addr add 192.0.2.10/24 dev mv0 && "
                    "ip addr add 198.51.100.7/24 dev mv0 && ip link set mv1 up && ip link set mv0 up") != 0)
      ADD_FAILURE() << "the veth link mv0";
    dns::Record rec;
    rec.Family = "bind";
    EXPECT_TRUE(state::Save(*p.srv->store, "dns", "server", rec));
    EXPECT_TRUE(dns.AddNameserver("ns1.panel.test", "192.0.2.1"));
    EXPECT_TRUE(dns.AddNameserver("ns2.panel.test", "192.0.2.2"));
    EXPECT_TRUE(p.srv->cfg.Update([](config::Config& c) {
      c.Panel.MainIP = "192.0.2.10";
      c.Network.SharedIPs = {"192.0.2.10", "198.51.100.7"};
    }));
    // Starts from a copy of the hooks the panel's own page uses; those not replaced below keep
    // their behaviour.
    netcfg::IPMoveHooks h = p.srv->networkPage->ipMoves().hooks();
    h.masterZones = [this] {
      std::vector<std::string> out;
      for (const dns::Zone& z : dns.Zones(""))
        if (z.Type == "master") out.push_back(z.Name);
      return out;
    };
    h.zoneRecords = [this](const std::string& z) { return dns.ZoneRecords(z); };
    h.modifyRecords = [this](const std::string& z, const netcfg::RecordsChange& change) {
      return dns.ModifyRecords(z, change);
    };
    // Only counts, so that a test can tell one apply for the whole move from one per site.
    h.applyWeb = [this](base::Writer&) -> base::Result<void> {
      std::scoped_lock lock(mu);
      ++webApplies;
      return {};
    };
    h.grantIP = [this](const std::string& owner, const std::string& ip) -> base::Result<void> {
      record("grant " + ip + " " + owner);
      return {};
    };
    h.revokeIPEverywhere = [this](const std::string& ip) -> base::Result<void> {
      record("revoke " + ip);
      return {};
    };
    h.setHostIdentity = [this](const std::string& ip, const std::string&) -> base::Result<void> {
      record("hosts " + ip);
      return {};
    };
    NetworkOps ops = NetworkOps::Host();
    // Commands that would change the host succeed without running. Queries do run, so addresses
    // and routes are read from the sandbox, except that systemctl reports each unit as inactive.
    ops.run = [](base::Writer&, const std::string&, const std::vector<std::string>&)
        -> base::Result<void> { return {}; };
    ops.query = [](const std::string& name, const std::vector<std::string>& args)
        -> base::Result<std::string> {
      if (name == "systemctl") return std::string("inactive");
      return netcfg::runOutputTrim(name, args);
    };
    // The hooks and operations are handed over at construction, so the page is replaced as a
    // whole; from here on the panel's networkPage is the one that uses them.
    p.srv->networkPage = std::make_unique<NetworkPage>(NetworkPageDeps{
        .cfg = p.srv->cfg, .jobs = *p.srv->jobs, .kit = *p.srv->kit, .ops = ops, .moves = h});
  }
  void record(std::string call) {
    std::scoped_lock lock(mu);
    calls.push_back(std::move(call));
  }
  bool called(const std::string& call) {
    std::scoped_lock lock(mu);
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  site::Manager& sites() { return static_cast<SiteServices&>(*p.srv->sites).sites; }
  // The assertion in this and the next helpers leaves only the helper, not the test that called
  // it; the test goes on with the failure recorded.
  void user(const std::string& name) {
    ASSERT_TRUE(system::CreateUser(name, "/bin/bash", "/home/" + name)) << name;
  }
  void site(const std::string& domain, const std::string& owner, std::vector<std::string> binds) {
    model::Site s;
    s.Domain = domain;
    s.Owner = owner;
    s.BindIPs = std::move(binds);
    ASSERT_TRUE(sites().Create(s)) << domain;
  }
  // A site that cannot be read yields a list no test expects, so the comparison fails visibly
  // instead of passing for a site with no bindings.
  std::vector<std::string> bindsOf(const std::string& id) {
    auto s = sites().Get(id);
    return s ? s->BindIPs : std::vector<std::string>{"(unreadable)"};
  }
  void zone(const std::string& name, const std::string& owner, const std::vector<dns::RR>& rows) {
    ASSERT_TRUE(dns.CreateMasterZone(name, owner)) << name;
    ASSERT_TRUE(dns.ApplyRecords(name, rows)) << name;
  }
  // Returns the first row that matches both name and type. A zone that cannot be read and a row
  // that is not there both give an empty string.
  std::string content(const std::string& zone, const std::string& name, const std::string& type) {
    auto rows = dns.ZoneRecords(zone);
    if (rows)
      for (const dns::RR& r : *rows)
        if (r.Name == name && r.Type == type) return r.Content;
    return "";
  }
  // Runs the move as the card's job does and returns its outcome and log.
  std::pair<std::string, std::string> move(const std::string& oldIP,
                                           std::map<std::string, std::string> dest) {
    netcfg::IPMoves* m = &p.srv->networkPage->ipMoves();
    // The lambda copies the destinations along with the other values, and the inner callback
    // refers to that copy.
    auto j = p.srv->jobs->StartRef("Move sites off " + oldIP, "network", [=](job::Job& log) {
      return m->runIPChange(oldIP, [&dest](const ipplan::Site& s) {
        auto it = dest.find(s.Owner);
        return it == dest.end() ? std::string() : it->second;
      }, log);
    });
    // However long a loaded machine makes the job, the rig it works on must outlive it.
    base::Ignore(p.srv->jobs->Wait(j->ID));
    // An empty first value means the job succeeded; otherwise it is the job's error text.
    return {j->Info().Err, j->Log()};
  }
};

TEST(NetworkIPChange, MovesSitesAndRecordsAndAFailedSaveKeepsTheOldAddress) {
  servertest::InUserSandbox(84000, [] {
    MoveRig rig;
    for (const char* u : {"alice", "bob"}) rig.user(u);
    rig.site("www.example.com", "alice", {"192.0.2.10"});
    // This site already has the destination beside the old address; after the move the destination
    // must be listed once, not twice.
    rig.site("shop.example.com", "alice", {"192.0.2.10", "198.51.100.7"});
    rig.site("bob.example.org", "bob", {});  // no account: follows the Main IP
    rig.site("outside.test", "bob", {"192.0.2.10"});
    // The TXT row carries the old address inside its text. Only A records may be rewritten, so it
    // has to come through unchanged.
    rig.zone("example.com", "alice",
             {{"www", "A", 0, "192.0.2.10", false},
              {"shop", "A", 0, "192.0.2.10", false},
              {"www", "TXT", 0, "\"moved from 192.0.2.10\"", false}});
    rig.zone("example.org", "bob", {{"bob", "A", 0, "192.0.2.10", false}});

    // All four sites are affected: three name the address, and bob.example.org follows it as the
    // Main IP. Only outside.test lies in no zone kept here, so it alone draws the DNS warning.
    auto [err, log] = rig.move("192.0.2.10", {{"alice", "198.51.100.7"}, {"bob", "198.51.100.7"}});
    ASSERT_EQ(err, "") << log;
    for (const char* id : {"www.example.com", "shop.example.com", "bob.example.org", "outside.test"})
      EXPECT_EQ(rig.bindsOf(id), std::vector<std::string>{"198.51.100.7"}) << id;
    EXPECT_EQ(rig.content("example.com", "www", "A"), "198.51.100.7");
    EXPECT_EQ(rig.content("example.com", "shop", "A"), "198.51.100.7");
    EXPECT_EQ(rig.content("example.com", "www", "TXT"), "\"moved from 192.0.2.10\"");
    EXPECT_EQ(rig.content("example.org", "bob", "A"), "198.51.100.7");
    for (const char* line :
         {"moving 4 site(s) off 192.0.2.10\n", "granted 198.51.100.7 to alice\n",
          "example.com: www A 192.0.2.10 \u2192 198.51.100.7\n",
          "!! DNS for outside.test is not managed here \u2014 its A record still points at "
          "192.0.2.10; update it at your DNS provider or the site will stop working.\n",
          "192.0.2.10 removed from shared hosting and all allowances\n"})
      EXPECT_NE(log.find(line), std::string::npos) << line << log;
    // Every site has left, so the address loses its allowances and drops out of the pool of two,
    // leaving one.
    EXPECT_TRUE(rig.called("revoke 192.0.2.10"));
    EXPECT_EQ(rig.p.srv->cfg.Get()->Network.SharedIPs, std::vector<std::string>{"198.51.100.7"});

    // alice's system user is gone, so her sites cannot be saved: bob's site moves with its
    // record, hers stay with theirs, and 198.51.100.7 stays allowed and shared.
    ASSERT_TRUE(system::DeleteUser("alice"));
    std::tie(err, log) = rig.move("198.51.100.7", {{"alice", "192.0.2.10"}, {"bob", "192.0.2.10"}});
    EXPECT_EQ(err, "2 site(s) could not be moved off 198.51.100.7") << log;
    EXPECT_EQ(rig.bindsOf("www.example.com"), std::vector<std::string>{"198.51.100.7"});
    EXPECT_EQ(rig.bindsOf("bob.example.org"), std::vector<std::string>{"192.0.2.10"});
    // The record must stay with the site that could not be saved, or the name would point at an
    // address the site does not answer on.
    EXPECT_EQ(rig.content("example.com", "www", "A"), "198.51.100.7");
    EXPECT_EQ(rig.content("example.org", "bob", "A"), "192.0.2.10");
    EXPECT_NE(log.find("!! www.example.com: owner \"alice\" is not a system user\n"),
              std::string::npos)
        << log;
    // Sites remain on the address, so its allowances must not be revoked.
    EXPECT_FALSE(rig.called("revoke 198.51.100.7"));
    auto shared = rig.p.srv->cfg.Get()->Network.SharedIPs;
    EXPECT_NE(std::find(shared.begin(), shared.end(), "198.51.100.7"), shared.end());
  }, true);
}

// 1,000 sites in 100 zones, each with its A record, move with a single web apply.
TEST(NetworkIPChange, MovesAThousandSites) {
  servertest::InUserSandbox(84000, [] {
    MoveRig rig;
    std::vector<std::string> owners = {"ann", "ben", "cat", "dan"};
    for (const std::string& u : owners) rig.user(u);
    // The zone number modulo 4 picks the owner, so each of the four owns 25 zones and 250 sites;
    // z57.test goes to ben and z99.test to dan.
    for (int z = 0; z < 100; ++z) {
      std::string zone = "z" + std::to_string(z) + ".test";
      std::vector<dns::RR> rows;
      for (int s = 0; s < 10; ++s) {
        std::string label = "s" + std::to_string(s);
        rig.site(label + "." + zone, owners[z % owners.size()], {"192.0.2.10"});
        rows.push_back({label, "A", 0, "192.0.2.10", false});
      }
      rig.zone(zone, owners[z % owners.size()], rows);
    }
    auto [err, log] = rig.move("192.0.2.10", {{"ann", "198.51.100.7"}, {"ben", "198.51.100.7"},
                                              {"cat", "198.51.100.7"}, {"dan", "198.51.100.7"}});
    ASSERT_EQ(err, "") << log;
    // The job has ended by now, so the counter can be read without the lock.
    EXPECT_EQ(rig.webApplies, 1);
    // Spot checks: the last site created, and one record from the middle of the run.
    EXPECT_EQ(rig.bindsOf("s9.z99.test"), std::vector<std::string>{"198.51.100.7"});
    EXPECT_EQ(rig.content("z57.test", "s3", "A"), "198.51.100.7");
    EXPECT_NE(log.find("moving 1000 site(s) off 192.0.2.10\n"), std::string::npos);
  }, true);
}

}  // namespace
}  // namespace panel::server
