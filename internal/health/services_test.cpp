/*
 * Pins down the service catalogue from parsing "systemctl show" text up to acting on running
 * units. The first four tests are pure: they hand literal text, hand-built UnitState values or a
 * recording runner to the functions and compare what comes back. The last three go through
 * StandInUnits, which redirects the commands by environment variables, so its object has to exist
 * before a unit is written, started or queried, and they are skipped where systemd itself runs.
 * Each of those writes unit files first, starts them next and only then reads states.
 */
#include "internal/health/services.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/codec/json.h"
#include "internal/health/services_testing.h"
#include "internal/i18n/i18n.h"
#include "internal/system/system.h"

namespace panel::health {
namespace {

using testing::StandInUnits;

std::string english(std::string_view key) { return i18n::For("en")->T(key); }

// Returns the first match as a pointer into groups, so groups must outlive it. The unit to look
// for is the row's own name, which for an alias is the real unit: "ssh", not "sshd".
const PanelSvcRow* findRow(const std::vector<PanelSvcGroup>& groups, std::string_view unit) {
  for (const PanelSvcGroup& g : groups)
    for (const PanelSvcRow& r : g.Svcs)
      if (r.Unit == unit) return &r;
  return nullptr;
}

std::vector<std::string> groupNames(const std::vector<PanelSvcGroup>& groups) {
  std::vector<std::string> out;
  for (const PanelSvcGroup& g : groups) out.push_back(g.Name);
  return out;
}

// Waits (tens of seconds at most) until the unit's active state is want.
bool waitActiveState(const StandInUnits& units, const std::string& unit, const std::string& want) {
  // The steady clock keeps the limit true if the wall clock is changed. The state is read before
  // each sleep, so a unit already in the wanted state costs no wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (units.Property(unit, "ActiveState") == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Blocks have to be matched by the names they carry, not by their position among the requested
// units, because a block may be absent. The second case shows it: without ssh's block, ghost's
// comes second, where a match by position would give it to sshd.
TEST(ServiceCatalogue, ShowOutputPairsBlocksWithTheUnitsTheyName) {
  std::vector<std::string> units = {"nginx", "sshd", "ghost", "cron"};
  const std::string nginx =
      "Id=nginx.service\nNames=nginx.service\nLoadState=loaded\n"
      "UnitFileState=enabled\nActiveState=active\n";
  // The request says sshd but the Id is ssh.service; only the Names line links the two. The result
  // is still keyed by the requested name, with the real one in ID.
  const std::string ssh =
      "Id=ssh.service\nNames=ssh.service sshd.service\nLoadState=loaded\n"
      "UnitFileState=enabled\nActiveState=activating\n";
  // A not-found unit has a block of its own yet must not show up among the states, so no case
  // below expects ghost.
  const std::string ghost =
      "Id=ghost.service\nNames=ghost.service\nLoadState=not-found\n"
      "ActiveState=inactive\n";
  // A masked unit counts as found, unlike a not-found one: it exists and the page shows it as
  // disabled.
  const std::string cron =
      "Id=cron.service\nNames=cron.service\nLoadState=masked\n"
      "UnitFileState=masked\nActiveState=inactive\n";
  struct Case {
    const char* name;
    std::string out;
    std::vector<std::string> found;
  };
  // The expected names are in alphabetical order, the order in which the states are walked, not in
  // the order of the request. Each block ends in a newline, so the extra one between two blocks
  // makes the blank line that separates them.
  const Case cases[] = {
      {"every block", nginx + "\n" + ssh + "\n" + ghost + "\n" + cron, {"cron", "nginx", "sshd"}},
      {"ssh's block left out", nginx + "\n" + ghost + "\n" + cron, {"cron", "nginx"}},
      {"the first block left out", ssh + "\n" + ghost + "\n" + cron, {"cron", "sshd"}},
      {"nothing", "", {}},
      {"a failing command's message", "Failed to connect to bus\n", {}},
  };
  for (const Case& c : cases) {
    auto states = parseUnitShow(c.out, units);
    std::vector<std::string> found;
    for (const auto& [unit, st] : states) found.push_back(unit);
    EXPECT_EQ(found, c.found) << c.name;
    // Asked with contains first, because indexing a missing key would add an empty state and then
    // compare against that.
    if (states.contains("sshd")) {
      EXPECT_EQ(states["sshd"].ID, "ssh.service") << c.name;
      EXPECT_EQ(states["sshd"].Active, "") << c.name << ": activating is not active";
    }
    if (states.contains("nginx")) {
      EXPECT_EQ(states["nginx"].Active, "active") << c.name;
    }
  }
  // First value of a property wins; lines without "=" are skipped; an empty Id is the name.
  auto props = parseUnitShowBlock("  Id=a.service \nnoise\nId=b.service\nX=1=2\n");
  // The blanks around the line are trimmed as well: "  Id=a.service " gives a.service.
  EXPECT_EQ(props["Id"], "a.service");
  // Only the first "=" splits name from value, so the rest of "X=1=2" stays in the value.
  EXPECT_EQ(props["X"], "1=2");
  // With neither Id nor Names to go by, the only block belongs to the only unit asked for.
  auto st = parseUnitShow("LoadState=loaded\nActiveState=active\n", {"web"});
  EXPECT_EQ(st["web"].ID, "web.service");
}

TEST(ServiceCatalogue, RowsStatusesAndLinks) {
  struct Case {
    const char* def;
    UnitState st;
    std::string unit, status, cls, url;
    bool active, noStop;
  };
  // An active unit is Running even if its unit file is disabled, as with nginx here; a masked one
  // is Disabled rather than Stopped, and other inactive ones are Stopped. The order matters:
  // cases[3] and cases[4] are used again below the loop.
  const Case cases[] = {
      {"nginx",
       {"nginx.service", "loaded", "active", "disabled", true},
       "nginx",
       "Running",
       "ok",
       "/app/nginx",
       true,
       false},
      {"exim4",
       {"exim4.service", "masked", "", "masked", true},
       "exim4",
       "Disabled",
       "off",
       "/app/mailserver",
       false,
       false},
      {"sshd",
       {"ssh.service", "loaded", "", "enabled", true},
       "ssh",
       "Stopped",
       "err",
       "/app/ssh",
       false,
       false},
      {"redis-server",
       {"redis-server.service", "loaded", "active", "enabled", true},
       "redis-server",
       "Running",
       "ok",
       "",
       true,
       false},
      {"panel",
       {"panel.service", "loaded", "active", "enabled", true},
       "panel",
       "Running",
       "ok",
       "/app/settings",
       true,
       true},
      {"phpfpm-bob",
       {"phpfpm-bob.service", "loaded", "", "static", true},
       "phpfpm-bob",
       "Stopped",
       "err",
       "/app/php",
       false,
       false},
  };
  for (const Case& c : cases) {
    PanelSvcRow r = svcRow(english, c.def, "Label", c.st);
    EXPECT_EQ(r.Unit, c.unit) << c.def;
    EXPECT_EQ(r.Status, c.status) << c.def;
    EXPECT_EQ(r.StatusClass, c.cls) << c.def;
    EXPECT_EQ(r.ConfigURL, c.url) << c.def;
    EXPECT_EQ(r.Active, c.active) << c.def;
    EXPECT_EQ(r.NoStop, c.noStop) << c.def;
  }
  // For these two units the label passed in, "x", is replaced by a translated one.
  EXPECT_EQ(svcRow(english, "panel", "x", cases[4].st).Label, "Control panel");
  EXPECT_EQ(svcRow(english, "fernwick", "x", {"fernwick.service", "loaded", "", "", true}).Label,
            "Webmail");
  // A row without a settings page has no configURL member; a plain group no collapsible one.
  std::string json = codec::EncodeJSON(PanelSvcGroup{
      .Name = "Database", .Svcs = {svcRow(english, "redis-server", "Redis", cases[3].st)}});
  EXPECT_EQ(json.find("configURL"), std::string::npos) << json;
  EXPECT_EQ(json.find("collapsible"), std::string::npos) << json;
}

// One ".service" suffix is accepted and removed, so "ssh.service.service" is still refused, as are
// a bare ".service" and other unit types. A pool is known by its "phpfpm-" prefix with a name
// after it; this test creates no pool called nobody.
TEST(ServiceCatalogue, KnownUnits) {
  for (const char* ok : {"panel.service", "bind9", "phpfpm-nobody", "sshd", "fail2ban"})
    EXPECT_TRUE(knownPanelUnit(ok)) << ok;
  for (const char* bad : {"", ".service", "cron", "phpfpm", "nginx.socket", "ssh.service.service"})
    EXPECT_FALSE(knownPanelUnit(bad)) << bad;
  // These totals change with the catalogue. The benchmark in services_bench.cpp also uses 27, as
  // the index where the pools begin.
  size_t n = 0;
  for (const SvcGroupDef& g : panelServiceGroups()) n += g.Defs.size();
  EXPECT_EQ(n, 27u);
  EXPECT_EQ(serviceSettingsPages().size(), 26u);
}

// What the page's actions hand to the service manager.
TEST(ServiceCatalogue, ActionCommands) {
  using Argv = std::vector<std::string>;
  // want lists whole command lines in order; an empty list means that nothing may run.
  struct Case {
    const char* action;
    const char* unit;
    bool kill;
    std::vector<Argv> want;
  };
  // The word "sh" after the script fills $0, so the unit is $1 and the action $2, passed as
  // arguments instead of being pasted into the script. The semicolon runs the action even if the
  // kill fails.
  const std::string script = "systemctl kill --signal=SIGKILL \"$1\"; systemctl \"$2\" \"$1\"";
  // The kill flag alters a restart but not a start, which stays a plain "systemctl start".
  // Stopping the panel is refused with or without the suffix, and unknown or empty actions run
  // nothing.
  const Case cases[] = {
      {"start",
       "nginx.service",
       true,
       {{"systemd-run", "--pipe", "--quiet", "--collect", "systemctl", "start", "nginx"}}},
      {"stop",
       "nginx",
       false,
       {{"systemd-run", "--pipe", "--quiet", "--collect", "systemctl", "stop", "nginx"}}},
      {"restart",
       "panel",
       true,
       {{"systemd-run", "--pipe", "--quiet", "--collect", "sh", "-c", script, "sh", "panel",
         "restart"}}},
      {"stop", "panel", true, {}},
      {"stop", "panel.service", false, {}},
      {"reload", "nginx", false, {}},
      {"", "nginx", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<Argv> ran;
    // The last argument takes the place of the real runner, so the commands are recorded and not
    // executed.
    svcAction(c.action, c.unit, c.kill, [&](const std::string& name, const Argv& args) {
      Argv all = {name};
      all.insert(all.end(), args.begin(), args.end());
      ran.push_back(all);
    });
    EXPECT_EQ(ran, c.want) << c.action << " " << c.unit;
  }
}

// The catalogue over the service-manager stand-in: an alias, a masked unit, an activating one
// and two PHP-FPM pools, all from one "systemctl show".
TEST(ServiceCatalogue, GroupsOverTheServiceManager) {
  if (!StandInUnits::Usable()) GTEST_SKIP() << "needs the service-manager stand-in";
  StandInUnits units;
  units.Unit("nginx.service", StandInUnits::Sleeper());
  units.Unit("ssh.service", StandInUnits::Sleeper() + "[Install]\nAlias=sshd.service\n");
  // Starting a unit does not create the link its Alias= line asks for, enabling does, so the test
  // makes the link itself.
  units.Alias("sshd.service", "ssh.service");
  units.Mask("exim4.service");
  units.Unit("dovecot.service",
             "[Service]\nExecStartPre=/bin/sleep 100000\nExecStart=/bin/sleep 100000\n"
             "TimeoutStartSec=5\n");
  units.Unit("phpfpm-bob.service", StandInUnits::Sleeper());
  units.Unit("phpfpm-alice.service", StandInUnits::Sleeper());
  // A pool file with an empty name must not become a row; the count of two pools below depends on
  // that.
  units.Unit("phpfpm-.service", StandInUnits::Sleeper());
  units.Systemctl({"start", "nginx", "ssh"});
  // dovecot stays activating while its first step sleeps, and fails after 5 s (the stand-in
  // stops a starting unit only once its start has timed out).
  ASSERT_TRUE(system::RunOutput("sh", {"-c", "systemctl start dovecot >/dev/null 2>&1 &"}));
  // The start runs in the background, so without this wait the groups could be built before
  // dovecot has begun to start.
  ASSERT_TRUE(waitActiveState(units, "dovecot.service", "activating"));

  auto groups = buildPanelServicesTr(english, units.EtcDir());
  // Groups in which no unit was found are left out, which fixes the indexes used below: 2 is SSH
  // and 3 the pools.
  EXPECT_EQ(groupNames(groups),
            (std::vector<std::string>{"Web services", "Mail", "SSH", "PHP-FPM pools"}));
  const PanelSvcRow* nginx = findRow(groups, "nginx");
  ASSERT_NE(nginx, nullptr);
  EXPECT_EQ(nginx->Status, "Running");
  const PanelSvcRow* ssh = findRow(groups, "ssh");
  ASSERT_NE(ssh, nullptr);
  EXPECT_EQ(ssh->Label, "OpenSSH");
  EXPECT_EQ(groups[2].Svcs.size(), 1u) << "sshd is ssh";
  EXPECT_EQ(findRow(groups, "exim4")->Status, "Disabled");
  EXPECT_EQ(findRow(groups, "exim4")->StatusClass, "off");
  // A unit that is still activating is not yet active and so reads as Stopped.
  EXPECT_EQ(findRow(groups, "dovecot")->Status, "Stopped");
  EXPECT_EQ(findRow(groups, "dovecot")->StatusClass, "err");
  ASSERT_EQ(groups[3].Svcs.size(), 2u);
  // The pools come sorted by name, although bob was created first.
  EXPECT_EQ(groups[3].Svcs[0].Label, "PHP-FPM alice");
  EXPECT_EQ(groups[3].Svcs[1].Label, "PHP-FPM bob");
  EXPECT_TRUE(groups[3].Collapsible);
  EXPECT_FALSE(groups[0].Collapsible);

  UnitState one = queryUnit("sshd");
  EXPECT_TRUE(one.Found);
  EXPECT_EQ(one.ID, "ssh.service");
  EXPECT_EQ(one.Active, "active");
  EXPECT_FALSE(queryUnit("cron").Found);
  EXPECT_FALSE(queryUnit("nonesuch.service").Found);
}

// With BIND and PowerDNS both installed and running, only the engine the panel's record names is
// a service the panel shows and acts on.
TEST(ServiceCatalogue, TheDNSEngineIsTheRecordsNotTheInstalledOnes) {
  if (!StandInUnits::Usable()) GTEST_SKIP() << "needs the service-manager stand-in";
  StandInUnits units;
  units.Unit("named.service", StandInUnits::Sleeper());
  units.Unit("pdns.service", StandInUnits::Sleeper());
  units.Systemctl({"start", "named", "pdns"});
  struct Case {
    const char* family;
    std::vector<std::string> shown, refused;
  };
  // An empty family stands for no recorded engine: then neither server is shown or accepted,
  // though both are running.
  const Case cases[] = {
      {"bind", {"named"}, {"pdns", "pdns.service"}},
      {"powerdns", {"pdns"}, {"named", "bind9.service"}},
      {"", {}, {"named", "pdns", "bind9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    // The callback refers to the current case, so it must not stay installed once the cases are
    // gone; the reset after the loop sees to that.
    SetDNSEngine([&] { return std::string(c.family); });
    std::vector<std::string> shown;
    for (const PanelSvcGroup& g : buildPanelServicesTr(english, units.EtcDir())) {
      for (const PanelSvcRow& r : g.Svcs) shown.push_back(r.Unit);
    }
    EXPECT_EQ(shown, c.shown);
    for (const std::string& u : c.shown) EXPECT_TRUE(knownPanelUnit(u)) << u;
    for (const std::string& u : c.refused) EXPECT_FALSE(knownPanelUnit(u)) << u;
  }
  SetDNSEngine({});
  // With no callback set, the engines are not narrowed and pdns is known again.
  EXPECT_TRUE(knownPanelUnit("pdns"));
}

// A forced restart kills the unit's processes and starts it again, both from a transient unit
// that outlives whoever asked; a stop of the panel runs nothing.
TEST(ServiceCatalogue, ActionsOverTheServiceManager) {
  if (!StandInUnits::Usable()) GTEST_SKIP() << "needs the service-manager stand-in";
  StandInUnits units;
  units.Unit("nginx.service", StandInUnits::Sleeper());
  units.Unit("panel.service", StandInUnits::Sleeper());
  svcAction("start", "nginx", false);
  ASSERT_EQ(queryUnit("nginx").Active, "active");
  // A new main PID is what proves that the forced restart replaced the process; the active state
  // alone would look the same had nothing happened.
  std::string before = units.Property("nginx.service", "MainPID");
  svcAction("restart", "nginx.service", true);
  EXPECT_EQ(queryUnit("nginx").Active, "active");
  std::string after = units.Property("nginx.service", "MainPID");
  EXPECT_NE(after, before);
  // MainPID is 0 when a unit has no main process, which would also differ from the old PID.
  EXPECT_NE(after, "0");
  svcAction("stop", "nginx", false);
  EXPECT_EQ(queryUnit("nginx").Active, "");

  svcAction("start", "panel", false);
  ASSERT_EQ(queryUnit("panel").Active, "active");
  // The panel is running at this point, so its staying active shows that the stop was refused.
  svcAction("stop", "panel", true);
  EXPECT_EQ(queryUnit("panel").Active, "active");
}

}  // namespace
}  // namespace panel::health
