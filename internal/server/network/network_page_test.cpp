/*
 * Drives the administrator's network page with requests to a whole test panel and checks the
 * replies, the jobs' outcomes, the stored configuration and the written files. The fixture gives
 * the page callbacks that record commands and answer queries from its own fields, points the file
 * paths into a temporary directory, and puts that page in place of the server's. A test sets those
 * fields, posts a form action, waits for the job it started, and then looks at the configuration,
 * the recorded calls or a freshly rendered page. Jobs run beside the test, so the records they
 * share sit behind one mutex, which must be free while a job is awaited.
 */
#include "internal/server/network/network_page.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>

#include "internal/base/file.h"
#include "internal/httpd/http.h"
#include "internal/server/server_test_fixture.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::server {
namespace {

using servertest::has;
using servertest::Panel;
using servertest::Reply;

// Builds an interface with at most one address. An empty addr leaves the list empty and len
// unused, so that a caller can append its own. The address is entered as "inet" with scope
// "global", so callers that want loopback or IPv6 overwrite Scope or Family afterwards.
netinv::Iface iface(std::string name, int64_t index, bool up, std::string addr, int64_t len) {
  netinv::Iface f;
  f.Name = name;
  f.Index = index;
  f.Up = up;
  f.State = up ? "UP" : "DOWN";
  f.MTU = 1500;
  if (!addr.empty()) f.Addrs.push_back({name, addr, len, "inet", "global", name});
  return f;
}

// A panel whose network page sees two interfaces, whose host commands are only recorded (the
// timer counts as active once scheduled), whose routing and kernel files live in a temporary
// directory, and whose sites (three of alice's on 192.0.2.10), web apply, grants and hosts file
// are the test's.
struct NetPanel {
  // The callbacks capture this, so the fixture has to stay where it was built; its mutex already
  // rules out copying and moving. The order matters: callbacks and hooks first, then the page made
  // from them, then the configuration and the session the requests use.
  NetPanel() {
    Server& s = *panel.srv;
    NetworkOps ops;
    // Joins the name and its arguments with single spaces, so a test can look for a whole line
    // such as "ip link set eth1 down". Every command succeeds and, apart from the timer flag, has
    // no effect: whatever the kernel should show afterwards must be set in ipShow by the test.
    ops.run = [this](base::Writer&, const std::string& name,
                     const std::vector<std::string>& args) -> base::Result<void> {
      std::scoped_lock lock(mu);
      std::string line = name;
      for (const auto& a : args) line += " " + a;
      calls.push_back(line);
      // Mirrors the timed revert. A systemd-run whose first argument starts with "--on-active"
      // arms it and a systemctl "stop", whatever the unit, clears it; the systemctl query below
      // answers from this flag. Without it an armed change would not look pending.
      if (name == "systemd-run" && !args.empty() && args[0].rfind("--on-active", 0) == 0)
        timer = true;
      if (name == "systemctl" && !args.empty() && args[0] == "stop") timer = false;
      return {};
    };
    // The checks run from the specific to the general: systemctl, then "ip route" with exactly
    // three arguments, then an interface found by the word after "dev", then any other ip command.
    // The route answer is empty, meaning that no route was found.
    ops.query = [this](const std::string& name,
                       const std::vector<std::string>& args) -> base::Result<std::string> {
      std::scoped_lock lock(mu);
      if (name == "systemctl") return std::string(timer ? "active" : "inactive");
      if (name == "ip" && args.size() == 3 && args[0] == "route") return std::string("");
      // What the kernel shows of one interface ("ip -json ... dev <name> ...").
      if (auto dev = std::find(args.begin(), args.end(), "dev");
          name == "ip" && dev != args.end() && dev + 1 != args.end())
        if (auto it = ipShow.find(*(dev + 1)); it != ipShow.end()) return it->second;
      // An empty JSON list stands for "no such interface". ConfigureInterfaceOnIfupdown relies on
      // it: until ipShow has an entry for eth0, the job finds no eth0 even though ifup succeeded.
      if (name == "ip") return std::string("[]");
      // A command the fixture does not know fails instead of returning something empty, so a new
      // query in the page shows up as an error that names it.
      return base::Err("unexpected query {}", name);
    };
    ops.inventory = [this] {
      ++inventoryReads;
      if (!bigInventory.empty()) return bigInventory;
      netinv::Iface lo = iface("lo", 1, true, "127.0.0.1", 8);
      lo.Loop = true;
      lo.Addrs[0].Scope = "host";
      return std::vector<netinv::Iface>{lo, iface("eth0", 2, true, "192.0.2.10", 24),
                                        iface("eth1", 3, false, "198.51.100.20", 24)};
    };
    // Reads the field at the time of the call, so a test may change the backend after the page is
    // built, as long as it does so before the request. The installed flags below work the same
    // way, whereas ops itself is copied into the page.
    ops.backend = [this] { return backend; };
    ops.dnsListen =
        [this](const std::vector<std::string>& ips) -> std::optional<std::vector<std::string>> {
      if (!dnsInstalled) return std::nullopt;
      std::vector<std::string> set{"127.0.0.1"};
      set.insert(set.end(), ips.begin(), ips.end());
      return set;
    };
    ops.webInstalled = [this] { return webInstalled; };
    ops.mailInstalled = [] { return false; };
    ops.sshPorts = [] { return std::vector<std::string>{"22"}; };
    ops.fwReapply = [this](base::Writer&) { ++fwApplies; };
    ops.sysctlFile = files.path() + "/sysctl.d/99-panel-net.conf";
    ops.ifupdownMain = files.path() + "/interfaces";
    ops.netplanDir = files.path() + "/netplan";
    ops.routingFiles = {files.path() + "/rt_tables.d/panel.conf", files.path() + "/sbin/apply.sh",
                        files.path() + "/system/panel-net.service"};
    // The server's own record hooks, with the sites, the web apply, the grants and the hosts
    // file of the test's.
    netcfg::IPMoveHooks moves = s.networkPage->ipMoves().hooks();
    // Returns a copy made under the lock, so the caller can walk the list while updateSite changes
    // the stored sites.
    moves.listSites = [this] {
      std::scoped_lock lock(mu);
      return base::Result<std::vector<model::Site>>(sites);
    };
    // Runs change on the stored site itself, with mu held. The mutex is not recursive, so change
    // must not call another hook or callback that locks it. The result of change is passed on, and
    // an ID that matches no site is an error.
    moves.updateSite =
        [this](
            const std::string& id,
            const std::function<base::Result<void>(model::Site&)>& change) -> base::Result<void> {
      std::scoped_lock lock(mu);
      for (model::Site& site : sites)
        if (site.ID == id) return change(site);
      return base::Err("no such site");
    };
    // The hooks write into the same list as the host commands, so one search covers both kinds of
    // effect.
    moves.applyWeb = [this](base::Writer&) -> base::Result<void> {
      std::scoped_lock lock(mu);
      calls.push_back("apply web");
      return {};
    };
    moves.grantIP = [this](const std::string& owner, const std::string& ip) -> base::Result<void> {
      std::scoped_lock lock(mu);
      calls.push_back("grant " + ip + " " + owner);
      return {};
    };
    moves.revokeIPEverywhere = [this](const std::string& ip) -> base::Result<void> {
      std::scoped_lock lock(mu);
      calls.push_back("revoke " + ip);
      return {};
    };
    moves.setHostIdentity = [this](const std::string& ip,
                                   const std::string&) -> base::Result<void> {
      std::scoped_lock lock(mu);
      calls.push_back("hosts " + ip);
      return {};
    };
    // The host's mail server, if any, is not the test's; nor are its zones.
    moves.masterZones = [this] {
      std::scoped_lock lock(mu);
      return zoneRRs.empty() ? std::vector<std::string>{} : std::vector<std::string>{"example.org"};
    };
    // The zone name can be ignored because masterZones names at most one zone. While zoneRRs is
    // empty there is no zone at all, so an address's uses then list no DNS records.
    moves.zoneRecords = [this](const std::string&) {
      std::scoped_lock lock(mu);
      return base::Result<std::vector<dns::RR>>(zoneRRs);
    };
    // These sites are the "3 sites" in the usage texts that the tests compare; adding one here
    // changes those texts.
    for (int i = 0; i < 3; ++i)
      addSite("site" + std::to_string(i) + ".example.com", "alice", "192.0.2.10");
    // The assignment destroys the server's own page, which is why its hooks were taken beforehand.
    // The new page holds references to the server's configuration, jobs and kit, so what a job
    // stores can be read back through the server.
    s.networkPage = std::make_unique<NetworkPage>(
        NetworkPageDeps{.cfg = s.cfg, .jobs = *s.jobs, .kit = *s.kit, .ops = ops, .moves = moves});
    base::Ignore(s.cfg.Update([](config::Config& c) {
      c.Panel.MainIP = "192.0.2.10";
      c.Network.SourceRoute = false;
    }));
    // The token is made for this session, so the cookie has to come first.
    admin = panel.Cookie("root", "admin");
    csrf = panel.CSRF(admin);
  }
  // The domain doubles as the site's ID, so it is copied into ID before being moved into Domain.
  // The method locks mu itself, and a caller must not already hold it.
  void addSite(std::string domain, std::string owner, std::string ip) {
    model::Site site;
    site.ID = domain;
    site.Domain = std::move(domain);
    site.Owner = std::move(owner);
    site.BindIPs = {std::move(ip)};
    std::scoped_lock lock(mu);
    sites.push_back(std::move(site));
  }
  Reply Post(const std::string& fields) {
    return panel.Do("POST", "/app/network",
                    {"-H", "Cookie: " + admin, "-H", "X-Requested-With: fetch", "--data",
                     "csrf=" + csrf + fields});
  }
  Reply Get(const std::string& target) {
    return panel.Do("GET", "/app/network" + target, {"-H", "Cookie: " + admin});
  }
  // Waits for the job a reply names and returns its outcome.
  job::Info Finish(const Reply& r) {
    // A reply without a job fails the test here but does not stop it: the lookup then finds
    // nothing and the caller goes on with a default Info. The reply's body is printed to show why
    // no job started.
    std::string id = servertest::jobOf(r);
    EXPECT_FALSE(id.empty()) << r.body;
    auto j = panel.srv->jobs->Get(id);
    if (!j) return {};
    // Polls every 10 ms, at most 3000 times, so for about 30 seconds. After that the log and
    // outcome are taken as they stand, even from a job that is still running.
    for (int i = 0; i < 3000 && !j->Done(); ++i) ::usleep(10000);
    lastLog = j->Log();
    return j->Info();
  }

  // Declared before panel, so the directory exists first and is destroyed after the panel whose
  // page writes into it.
  system::testing::TempDir files{"netpage"};
  Panel panel;
  std::string admin, csrf;
  std::string lastLog;  // of the job Finish waited for
  std::mutex mu;        // guards calls, timer, sites and ipShow
  std::vector<std::string> calls;
  std::map<std::string, std::string> ipShow;  // the JSON "ip" shows of an interface, by name
  std::vector<model::Site> sites;
  bool timer = false;
  int fwApplies = 0;
  std::string backend = "netplan";
  std::vector<netinv::Iface> bigInventory;
  // Atomic because requests raise it while the test resets and reads it without taking mu.
  std::atomic<int> inventoryReads = 0;
  std::vector<dns::RR> zoneRRs;  // the records of the one zone of the test's, if any
  bool dnsInstalled = false, webInstalled = false;
};

// The padded " shared " shows that blanks are trimmed before the alias is looked up; the unknown
// and the empty value both fall back to "interfaces".
TEST(NetworkPage, TabsOfTheRequest) {
  struct Case {
    const char* tab;
    const char* want;
  } cases[] = {{"inventory", "interfaces"}, {" shared ", "addresses"},
               {"routing", "routing"},      {"vlan", "vlan"},
               {"bogus", "interfaces"},     {"", "interfaces"}};
  for (const Case& c : cases) EXPECT_EQ(netTabOf(c.tab), c.want) << c.tab;
  std::vector<netinv::Iface> live{iface("a", 1, true, "10.0.0.2", 8),
                                  iface("b", 2, true, "10.0.0.10", 8)};
  EXPECT_EQ(serverIPv4s(live), (std::vector<std::string>{"10.0.0.10", "10.0.0.2"}));
}

TEST(NetworkPage, AdministratorsOnlyShowsTheInterfacesAndTabs) {
  NetPanel t;
  t.panel.AddAccount("alice");
  std::string user = t.panel.Cookie("alice", "user");
  Reply denied = t.panel.Do("GET", "/app/network", {"-H", "Cookie: " + user});
  EXPECT_EQ(denied.status, 403);
  Reply page = t.Get("?tab=shared");
  ASSERT_EQ(page.status, 200) << page.body;
  for (const char* text : {"Interfaces", "Addresses", "Reachability", "Routing", "VLAN", "Options",
                           "eth0", "eth1", "192.0.2.10/24", "Add route", "netplan"})
    EXPECT_TRUE(has(page, text)) << text;
  // The angle brackets limit the search to an element holding just "lo"; the bare letters would
  // match inside many other words.
  EXPECT_FALSE(has(page, ">lo<")) << "the loopback interface is not listed";
  Reply unknown = t.Post("&action=nothing");
  EXPECT_EQ(unknown.status, 200) << "an unknown action renders the page";
}

TEST(NetworkPage, AddRouteShowsTheBannerAndRevertNowRemovesTheEntry) {
  NetPanel t;
  job::Info added =
      t.Finish(t.Post("&action=add-route&to=10.8.0.0%2F16&via=192.0.2.254&table=vpn"));
  ASSERT_EQ(added.Err, "");
  EXPECT_EQ(added.Title, "Add route");
  // The route is stored as soon as the job ends, before anyone confirms it. The revert therefore
  // has to take it out of the configuration again, as well as undo it on the host.
  EXPECT_EQ(t.panel.srv->cfg.Get()->Network.Routes.size(), 1u);
  auto script = base::ReadFile(t.files.path() + "/sbin/apply.sh");
  ASSERT_TRUE(script);
  // The "|| true" lets the script carry on when one route cannot be set.
  EXPECT_NE(script->find("ip route replace 10.8.0.0/16 via 192.0.2.254 table vpn || true"),
            std::string::npos);
  EXPECT_TRUE(base::Exists(t.files.path() + "/system/panel-net.service"));

  Reply banner = t.Get("?tab=routing");
  EXPECT_TRUE(has(banner, "Pending network change: routing change")) << banner.body;
  EXPECT_TRUE(has(banner, "Revert now"));

  // While one change awaits its confirmation, a second risky one is refused. The request still
  // starts a job, and the refusal is that job's error, not the reply's status.
  job::Info refused = t.Finish(t.Post("&action=add-vlan&parent=eth0&id=100"));
  EXPECT_EQ(refused.Err, "confirm or revert the pending network change first");

  job::Info reverted = t.Finish(t.Post("&action=revert-net&tab=routing"));
  EXPECT_EQ(reverted.Err, "");
  EXPECT_TRUE(t.panel.srv->cfg.Get()->Network.Routes.empty());
  EXPECT_FALSE(has(t.Get(""), "Pending network change"));

  // Posted with nothing pending, so the error concerns the destination: /33 is longer than an IPv4
  // address's 32 bits. Just the start of the message is compared, since the parser's own text
  // follows the colon.
  job::Info bad = t.Finish(t.Post("&action=add-route&to=10.0.0.0%2F33&via=192.0.2.254"));
  EXPECT_EQ(bad.Err.rfind("destination must be a CIDR or 'default': ", 0), 0u) << bad.Err;
  job::Info none = t.Finish(t.Post("&action=remove-rule"));
  EXPECT_EQ(none.Err, "no such rule");
}

// Options differ from routes: the kernel file is written when the job runs, while the
// configuration keeps its old values until the change is confirmed.
TEST(NetworkPage, OptionsAreStoredOnlyWhenConfirmed) {
  NetPanel t;
  job::Info applied = t.Finish(t.Post("&action=save-options&ipv6=on"));
  ASSERT_EQ(applied.Err, "");
  auto text = base::ReadFile(t.files.path() + "/sysctl.d/99-panel-net.conf");
  ASSERT_TRUE(text);
  // The kernel's key is worded the other way round, so IPv6 switched on is written as disable_ipv6
  // = 0.
  EXPECT_NE(text->find("net.ipv6.conf.all.disable_ipv6 = 0\n"), std::string::npos);
  EXPECT_FALSE(t.panel.srv->cfg.Get()->Network.IPv6Enabled);
  Reply confirmed = t.Post("&action=confirm-net&tab=options");
  EXPECT_TRUE(has(confirmed, "flash=Change+confirmed.")) << confirmed.body;
  EXPECT_TRUE(t.panel.srv->cfg.Get()->Network.IPv6Enabled);
  // The form did not send forwarding. An unticked checkbox is absent from a posted form, so
  // absence is stored as off.
  EXPECT_FALSE(t.panel.srv->cfg.Get()->Network.Forwarding);
}

TEST(NetworkPage, InterfaceStateAndServiceBinds) {
  NetPanel t;
  // "%3B" decodes to a semicolon, making the name "eth0;reboot". It is refused with status 400 in
  // the reply itself, whereas the unknown operation below gets as far as a job and fails there.
  Reply bad = t.Post("&action=iface-state&iface=eth0%3Breboot&op=down");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(has(bad, "invalid interface"));
  // Operations are matched exactly, so "Up" is not "up".
  job::Info odd = t.Finish(t.Post("&action=iface-state&iface=eth0&op=Up"));
  EXPECT_EQ(odd.Title, "Up eth0");
  EXPECT_EQ(odd.Err, "unknown operation \"Up\"");
  job::Info down = t.Finish(t.Post("&action=iface-state&iface=eth1&op=down"));
  EXPECT_EQ(down.Err, "");
  {
    // The lock covers just this search and is released before the next request. Held across
    // Finish, it would block the callbacks of the job being waited for, and the wait would run to
    // its limit.
    std::scoped_lock lock(t.mu);
    EXPECT_NE(std::find(t.calls.begin(), t.calls.end(), "ip link set eth1 down"), t.calls.end());
  }
  EXPECT_TRUE(has(t.Get(""), "Pending network change: eth1 taken down"));

  // This save succeeds although eth1's change is still pending, so it does not go through the
  // refusal that a second risky change meets.
  job::Info saved =
      t.Finish(t.Post("&action=save-service-binds&panel_off=192.0.2.10&panel_off=198.51.100.20&"
                      "panel_off=203.0.113.1"
                      "&gw_eth0=192.0.2.254&gw_eth1=bad"));
  EXPECT_EQ(saved.Err, "");
  const config::NetworkConfig& n = t.panel.srv->cfg.Get()->Network;
  EXPECT_EQ(n.PanelOffIPs, std::vector<std::string>{"198.51.100.20"});
  EXPECT_FALSE(n.SourceRoute);
  EXPECT_EQ(n.SrcGateways, (std::map<std::string, std::string>{{"eth0", "192.0.2.254"}}));
  EXPECT_EQ(t.fwApplies, 1);
  // bindRules() returns a function, which is called here with an empty firewall configuration. The
  // single rule that comes back is therefore derived from the address stored above.
  auto rules = t.panel.srv->networkPage->bindRules()(config::FirewallConfig{});
  ASSERT_EQ(rules.Rules.size(), 1u);
  EXPECT_EQ(rules.Rules[0].Dest, "198.51.100.20");
  EXPECT_EQ(rules.Rules[0].Note, "panel disabled on this IP");
}

// One page reads the host's inventory (an "ip" command) once, whatever its parts need of it:
// every tab, the addresses' bindings and the service overview share that reading.
TEST(NetworkPage, OneViewReadsTheInventoryOnce) {
  // Both interfaces are given configured addresses so that the bindings have something to look up
  // in the inventory.
  NetPanel t;
  t.backend = "ifupdown";
  system::testing::WriteFile(t.files.path() + "/interfaces",
                             "auto eth0\niface eth0 inet static\n    address 192.0.2.10/24\n"
                             "auto eth1\niface eth1 inet static\n    address 198.51.100.20/24\n");
  for (const char* tab : {"", "?tab=addresses", "?tab=reachability"}) {
    SCOPED_TRACE(tab);
    // Reset before each request, so the count belongs to one page and not to the tabs fetched
    // earlier.
    t.inventoryReads = 0;
    Reply page = t.Get(tab);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(t.inventoryReads.load(), 1);
  }
}

// 50 interfaces with 10 addresses each and 2,000 sites spread over them render.
TEST(NetworkPage, RendersALargeHost) {
  NetPanel t;
  for (int i = 0; i < 50; ++i) {
    netinv::Iface f = iface("eth" + std::to_string(i), i + 2, true, "", 0);
    for (int a = 0; a < 10; ++a)
      f.Addrs.push_back({f.Name, "10." + std::to_string(i) + ".0." + std::to_string(a + 1), 24,
                         "inet", "global", f.Name});
    t.bigInventory.push_back(f);
  }
  // The interface number s % 50 also fixes s % 10, since 10 divides 50: sites 7, 57 and 107 all
  // land on 10.7.0.8. The 2,000 sites thus sit on 50 addresses, 40 on each, and the other 450
  // addresses carry none.
  for (int s = 0; s < 2000; ++s)
    t.addSite("s" + std::to_string(s) + ".example.com", "alice",
              "10." + std::to_string(s % 50) + ".0." + std::to_string(s % 10 + 1));
  Reply page = t.Get("");
  ASSERT_EQ(page.status, 200);
  // The last address of the last interface, so a list cut short would fail here.
  EXPECT_TRUE(has(page, "10.49.0.10/24"));
}

TEST(NetworkPage, ConfigureInterfaceOnIfupdown) {
  NetPanel t;
  t.backend = "ifupdown";
  system::testing::WriteFile(t.files.path() + "/interfaces",
                             "auto eth0\niface eth0 inet dhcp\n    hwaddress 52:54:00:00:00:01\n");
  Reply page = t.Get("");
  EXPECT_TRUE(has(page, "configure-iface"));
  // Refusals come back inline: the dialog open, what was typed kept, the reason beside it.
  Reply bad = t.Post(
      "&action=configure-iface&name=eth0&method4=manual&addresses=192.0.2.50"
      "&gateway4=192.0.2.1&mtu=1400");
  EXPECT_EQ(bad.status, 422);
  EXPECT_TRUE(has(bad, "&#34;192.0.2.50&#34; must be CIDR (e.g. 203.0.113.5/27)")) << bad.body;
  EXPECT_TRUE(has(bad, ">192.0.2.50</textarea>"));
  EXPECT_TRUE(has(bad, "value=\"1400\""));
  Reply exists =
      t.Post("&action=configure-iface&name=eth0&create=1&iftype=bridge&members=eth1&method4=dhcp");
  EXPECT_EQ(exists.status, 422);
  EXPECT_TRUE(has(exists, "interface eth0 already exists")) << exists.body;
  EXPECT_TRUE(has(exists, "x-init=\"show()\"")) << "the create dialog opens again";

  // ifup's success is no verdict of its own: the kernel shows no eth0 here yet.
  const char* configure =
      "&action=configure-iface&name=eth0&method4=manual&addresses=192.0.2.50%2F24&"
      "gateway4=192.0.2.1";
  job::Info unseen = t.Finish(t.Post(configure));
  EXPECT_EQ(unseen.Err, "ifup reported success, but eth0 does not exist");
  // The failed attempt leaves the file exactly as it was, DHCP and hardware address included.
  EXPECT_EQ(system::testing::ReadText(t.files.path() + "/interfaces"),
            "auto eth0\niface eth0 inet dhcp\n    hwaddress 52:54:00:00:00:01\n");
  {
    // The kernel shows what the recorded ifup would have made.
    std::scoped_lock lock(t.mu);
    t.ipShow["eth0"] =
        R"([{"ifname":"eth0","flags":["BROADCAST","UP"],"addr_info":[{"family":"inet",)"
        R"("local":"192.0.2.50","prefixlen":24,"scope":"global"}]}])";
  }
  job::Info done = t.Finish(t.Post(configure));
  ASSERT_EQ(done.Err, "");
  EXPECT_EQ(done.Title, "Configure eth0");
  // The method changes from dhcp to static, while the hwaddress line, which the form does not
  // mention, is kept.
  EXPECT_EQ(system::testing::ReadText(t.files.path() + "/interfaces"),
            "auto eth0\niface eth0 inet static\n    address 192.0.2.50/24\n    gateway 192.0.2.1\n"
            "    hwaddress 52:54:00:00:00:01\n");
  {
    std::scoped_lock lock(t.mu);
    // ifup is given the file by name because the fixture moved it away from the system's usual
    // place.
    EXPECT_NE(
        std::find(t.calls.begin(), t.calls.end(), "ifup -i " + t.files.path() + "/interfaces eth0"),
        t.calls.end());
  }
  EXPECT_TRUE(has(t.Get(""), "Pending network change: interface eth0"));
}

TEST(NetworkPage, CreatesABridgeAndWarnsWhereAnAddressIsInUse) {
  NetPanel t;
  system::testing::WriteFile(t.files.path() + "/netplan/50-cloud.yaml",
                             "network:\n  version: 2\n  ethernets:\n    eth0:\n"
                             "      addresses: [192.0.2.10/24]\n    eth1:\n      dhcp4: true\n");
  // Two A records on eth0's address complete the usage text: Main IP, 3 sites and 2 DNS records.
  t.zoneRRs = {{"www", "A", 0, "192.0.2.10"}, {"mail", "A", 0, "192.0.2.10"}};
  Reply page = t.Get("");
  ASSERT_EQ(page.status, 200);
  for (const char* text : {"&#43; New bond", "&#43; New bridge", "active-backup", "802.3ad",
                           "192.0.2.10 is in use (Main IP \u00b7 3 sites \u00b7 2 DNS records)",
                           "name=\"cascade\" value=\"on\" checked"})
    EXPECT_TRUE(has(page, text)) << text;

  Reply refused =
      t.Post("&action=configure-iface&create=1&iftype=bond&name=bond0&bond_mode=802.3ad");
  EXPECT_EQ(refused.status, 422);
  EXPECT_TRUE(has(refused, "a bond needs at least one member interface")) << refused.body;
  EXPECT_TRUE(has(refused, "value=\"bond0\" placeholder=\"bond0\"")) << "the typed name is kept";
  EXPECT_TRUE(has(refused, "<option value=\"802.3ad\" selected>"));
  // eth9 does not exist and lo does, yet both get the same refusal: loopback does not count as a
  // possible member.
  for (const char* member : {"eth9", "lo"}) {
    SCOPED_TRACE(member);
    Reply unknown = t.Post(std::string("&action=configure-iface&create=1&iftype=bond&name=bond0") +
                           "&bond_mode=802.3ad&members=" + member);
    EXPECT_EQ(unknown.status, 422);
    EXPECT_TRUE(has(unknown, std::string("there is no interface ") + member + " on this host"))
        << unknown.body;
  }

  // eth0's address goes with it into a bond that does not take it over.
  Reply lost = t.Post(
      "&action=configure-iface&create=1&iftype=bond&name=bond0&members=eth0&method4=manual"
      "&addresses=198.51.100.5%2F24");
  EXPECT_EQ(lost.status, 422);
  EXPECT_TRUE(has(lost,
                  "eth0 holds 192.0.2.10, which is in use (Main IP \u00b7 3 sites \u00b7 "
                  "2 DNS records): give the bond that address"))
      << lost.body;

  // eth1 can join under a different address because nothing in the test uses the one it holds. Its
  // "dhcp4: true" disappears from the file, leaving "eth1: {}", and the bridge carries the static
  // address.
  job::Info made =
      t.Finish(t.Post("&action=configure-iface&create=1&iftype=bridge&name=br0"
                      "&members=eth1&method4=manual&addresses=198.51.100.5%2F24"));
  ASSERT_EQ(made.Err, "");
  EXPECT_EQ(made.Title, "Create br0");
  // Written where the member is configured, whose own settings the bridge takes over.
  EXPECT_EQ(
      system::testing::ReadText(t.files.path() + "/netplan/50-cloud.yaml"),
      "network:\n    bridges:\n        br0:\n            addresses:\n"
      "                -   198.51.100.5/24\n            interfaces:\n                -   eth1\n"
      "    ethernets:\n        eth0:\n            addresses:\n                -   192.0.2.10/24\n"
      "        eth1: {}\n    version: 2\n");
  EXPECT_FALSE(base::Exists(t.files.path() + "/netplan/90-panel.yaml"));
  {
    std::scoped_lock lock(t.mu);
    // Both commands must have run; these searches say nothing about their order.
    EXPECT_NE(std::find(t.calls.begin(), t.calls.end(), "netplan generate"), t.calls.end());
    EXPECT_NE(std::find(t.calls.begin(), t.calls.end(), "netplan apply"), t.calls.end());
  }
  EXPECT_TRUE(has(t.Get(""), "Pending network change: interface br0"));

  t.panel.AddAccount("alice");
  Reply user =
      t.panel.Do("POST", "/app/network",
                 {"-H", "Cookie: " + t.panel.Cookie("alice", "user"), "--data",
                  "csrf=x&action=configure-iface&create=1&iftype=bridge&name=br1&members=eth1"});
  EXPECT_EQ(user.status, 403);
}

TEST(NetworkPage, ServiceOverviewShowsDNSAndWebWhenInstalled) {
  NetPanel t;
  Reply without = t.Get("?tab=reachability");
  EXPECT_FALSE(has(without, "<td>DNS</td>"));
  EXPECT_FALSE(has(without, "Web (HTTP/HTTPS)"));
  // Flipping the flags is enough, with no new page needed, because the callbacks read them on each
  // call.
  t.dnsInstalled = t.webInstalled = true;
  Reply with = t.Get("?tab=reachability");
  // eth1 is down, but its address is listed all the same: the listen set is built from the
  // server's addresses whatever the link state.
  EXPECT_TRUE(has(with,
                  "<td>DNS</td><td class=\"mono\">127.0.0.1, 192.0.2.10, 198.51.100.20</td><td><a "
                  "href=\"/app/dnssys\">"))
      << with.body;
  EXPECT_TRUE(has(with, "per site</td><td><a href=\"/app/sites\">"));
  EXPECT_TRUE(has(with, "<td>Web (HTTP/HTTPS)</td><td class=\"mono\">per site</td>"));
}

TEST(NetworkPage, MainIPForm) {
  NetPanel t;
  t.panel.AddAccount("alice");
  std::string user = t.panel.Cookie("alice", "user");
  // The token is the user's own, so the 403 comes from the role and not from a bad token.
  Reply denied =
      t.panel.Do("POST", "/app/network",
                 {"-H", "Cookie: " + user, "--data",
                  "csrf=" + t.panel.CSRF(user) + "&action=save-main-ip&main_ip=198.51.100.20"});
  EXPECT_EQ(denied.status, 403);

  // "+" is an encoded blank. The value is trimmed before it is compared, so it equals the current
  // Main IP and no job starts.
  Reply same = t.Post("&action=save-main-ip&main_ip=+192.0.2.10+");
  EXPECT_EQ(servertest::jobOf(same), "");
  EXPECT_TRUE(has(same, "flash=Main+IP+unchanged.")) << same.body;
  Reply foreign = t.Post("&action=save-main-ip&main_ip=203.0.113.1");
  EXPECT_EQ(servertest::jobOf(foreign), "");
  EXPECT_TRUE(has(foreign, "err=Main+IP+must+be+one+of+the+server")) << foreign.body;
  // The refusal travels in the address as "err"; "%27" decodes to an apostrophe, which the page
  // then shows escaped as "&#39;".
  Reply shown = t.Get("?tab=addresses&err=Main+IP+must+be+one+of+the+server%27s+addresses.");
  EXPECT_TRUE(has(shown, "role=\"alert\">Main IP must be one of the server&#39;s addresses."))
      << shown.body;
  EXPECT_EQ(t.panel.srv->cfg.Get()->Panel.MainIP, "192.0.2.10");

  job::Info changed = t.Finish(t.Post("&action=save-main-ip&main_ip=198.51.100.20"));
  EXPECT_EQ(changed.Title, "Change Main IP");
  EXPECT_EQ(changed.Err, "");
  EXPECT_EQ(t.panel.srv->cfg.Get()->Panel.MainIP, "198.51.100.20");
  // No zone is set up in this test, hence 0 records.
  EXPECT_NE(t.lastLog.find("Main IP is now 198.51.100.20 (0 main-following record(s) re-pointed)"),
            std::string::npos)
      << t.lastLog;
  // No request follows, so the lock can be held to the end of the test.
  std::scoped_lock lock(t.mu);
  EXPECT_NE(std::find(t.calls.begin(), t.calls.end(), "hosts 198.51.100.20"), t.calls.end());
  EXPECT_NE(std::find(t.calls.begin(), t.calls.end(), "apply web"), t.calls.end());
}

// Unticking an address that sites use shows the card that moves them, which refuses a
// destination it does not offer and keeps the other choices; the move pins the sites to the
// chosen address and retires the old one.
TEST(NetworkPage, SharedPoolAndTheMoveCard) {
  NetPanel t;
  // A second owner, so that the card has to offer one destination per owner.
  t.addSite("bob.example.org", "bob", "192.0.2.10");
  // An IPv6 address is never offered as a destination.
  netinv::Iface v6 = iface("eth2", 4, true, "2001:db8::5", 64);
  v6.Addrs[0].Family = "inet6";
  // Replaces the default inventory, so eth0 and eth1 are repeated here beside the IPv6 interface.
  t.bigInventory = {iface("eth0", 2, true, "192.0.2.10", 24),
                    iface("eth1", 3, false, "198.51.100.20", 24), v6};
  Reply saved = t.Post("&action=save-shared&shared=192.0.2.10&shared=198.51.100.20");
  EXPECT_TRUE(has(saved, "flash=Shared+IPs+updated.")) << saved.body;
  EXPECT_EQ(t.panel.srv->cfg.Get()->Network.SharedIPs,
            (std::vector<std::string>{"192.0.2.10", "198.51.100.20"}));

  Reply card = t.Post("&action=save-shared&shared=198.51.100.20");
  ASSERT_EQ(card.status, 200);
  for (const char* text : {"Move sites off 192.0.2.10", "site0.example.com", "bob.example.org",
                           "name=\"target_alice\"", "name=\"target_bob\"",
                           "Move sites &amp; remove IP", "href=\"/app/network?tab=addresses\""})
    EXPECT_TRUE(has(card, text)) << text << "\n" << card.body;
  EXPECT_FALSE(has(card, "<option value=\"192.0.2.10\"")) << "the old address is no destination";
  EXPECT_FALSE(has(card, "<option value=\"2001:db8::5\""));
  EXPECT_EQ(t.panel.srv->cfg.Get()->Network.SharedIPs,
            (std::vector<std::string>{"192.0.2.10", "198.51.100.20"}))
      << "nothing is stored while sites use the address";

  Reply refused = t.Post(
      "&action=apply-ipchange&old_ip=192.0.2.10&target_alice=203.0.113.99"
      "&target_bob=198.51.100.20");
  ASSERT_EQ(refused.status, 200);
  EXPECT_EQ(servertest::jobOf(refused), "");
  EXPECT_TRUE(has(refused, "&#34;203.0.113.99&#34; is not another IPv4 address of this server"))
      << refused.body;
  // Alice's destination is refused, but bob's valid choice stays selected when the card is shown
  // again.
  EXPECT_TRUE(has(refused, "<option value=\"198.51.100.20\" selected>")) << refused.body;

  std::string user = t.panel.Cookie("alice", "user");
  t.panel.AddAccount("alice");
  Reply denied =
      t.panel.Do("POST", "/app/network",
                 {"-H", "Cookie: " + user, "--data",
                  "csrf=" + t.panel.CSRF(user) +
                      "&action=apply-ipchange&old_ip=192.0.2.10&target_alice=198.51.100.20"});
  EXPECT_EQ(denied.status, 403);

  // Both owners need a destination: alice has three sites on the old address and bob has one.
  job::Info moved =
      t.Finish(t.Post("&action=apply-ipchange&old_ip=192.0.2.10&target_alice=198.51.100.20&target_"
                      "bob=198.51.100.20"));
  EXPECT_EQ(moved.Title, "Move sites off 192.0.2.10");
  EXPECT_EQ(moved.Err, "") << t.lastLog;
  EXPECT_EQ(t.panel.srv->cfg.Get()->Network.SharedIPs, std::vector<std::string>{"198.51.100.20"});
  std::scoped_lock lock(t.mu);
  for (const model::Site& site : t.sites)
    EXPECT_EQ(site.BindIPs, std::vector<std::string>{"198.51.100.20"}) << site.ID;
  // Access to the new address is granted to each owner, and the old one is revoked everywhere. The
  // search shows that the calls were made, not in which order.
  for (const char* call :
       {"grant 198.51.100.20 alice", "grant 198.51.100.20 bob", "apply web", "revoke 192.0.2.10"})
    EXPECT_NE(std::find(t.calls.begin(), t.calls.end(), call), t.calls.end()) << call;
}

// An interface edit that drops the Main IP queues its remap; keeping the change runs it.
TEST(NetworkPage, KeepingAnEditRunsTheQueuedRemaps) {
  NetPanel t;
  system::testing::WriteFile(
      t.files.path() + "/netplan/50-cloud.yaml",
      "network:\n  version: 2\n  ethernets:\n    eth0:\n      addresses: [192.0.2.10/24]\n", 0600);
  // "cascade=on" asks for the uses of the dropped address to follow it. The edit itself moves
  // nothing yet; the log says what is queued.
  job::Info edited = t.Finish(t.Post(
      "&action=configure-iface&name=eth0&method4=manual&addresses=192.0.2.50%2F24&cascade=on"));
  ASSERT_EQ(edited.Err, "") << t.lastLog;
  EXPECT_NE(t.lastLog.find("queued: remap 192.0.2.10 (Main IP \u00b7 3 sites) \u2192 192.0.2.50 "
                           "when you confirm\n"),
            std::string::npos)
      << t.lastLog;
  Reply banner = t.Get("?tab=routing");
  EXPECT_TRUE(has(banner, "also moves the sites")) << banner.body;

  // Sent as a plain browser form, so that the reply names where it lands.
  Reply confirm = t.panel.Do(
      "POST", "/app/network",
      {"-H", "Cookie: " + t.admin, "--data", "csrf=" + t.csrf + "&action=confirm-net&tab=routing"});
  EXPECT_EQ(confirm.status, 303);
  std::string to = confirm.header.Get("Location");
  // The form posted the routing tab, but a confirmation that starts a remap job leads to the
  // interfaces tab with the job's ID.
  EXPECT_EQ(to.rfind("/app/network?tab=interfaces&job=", 0), 0u) << to;
  // Skips the four characters of "job=". The wait below is the one Finish does, written out
  // because the ID is taken from the Location header.
  std::string id = to.substr(to.find("job=") + 4);
  auto j = t.panel.srv->jobs->Get(id);
  ASSERT_TRUE(j) << id;
  for (int i = 0; i < 3000 && !j->Done(); ++i) ::usleep(10000);
  job::Info kept = j->Info();
  t.lastLog = j->Log();
  EXPECT_EQ(kept.Title, "Confirm change + remap");
  EXPECT_EQ(kept.Err, "") << t.lastLog;
  EXPECT_EQ(t.panel.srv->cfg.Get()->Panel.MainIP, "192.0.2.50");
  EXPECT_FALSE(has(t.Get(""), "Pending network change"));
  // The queue must be empty as well as the banner gone, or a later confirmation could run the same
  // remap again.
  EXPECT_FALSE(t.panel.srv->networkPage->ipMoves().cascadePending());
  std::scoped_lock lock(t.mu);
  for (const model::Site& site : t.sites)
    EXPECT_EQ(site.BindIPs, std::vector<std::string>{"192.0.2.50"}) << site.ID;
}

}  // namespace
}  // namespace panel::server
