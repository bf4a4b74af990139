// The apply routines, the revert slot and routing against the real ip, sh and sysctl inside a
// private network and mount namespace; the service manager is a recording stand-in.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "internal/base/file.h"
#include "internal/netcfg/netcfg_testing.h"
#include "internal/netcfg/revert.h"
#include "internal/netcfg/routing.h"
#include "internal/netcfg/srcroute.h"
#include "internal/netinv/netinv.h"

namespace panel::netcfg {
namespace {

using system::testing::PathExists;
using system::testing::ReadText;
using system::testing::WriteFile;
using testing::InNetSandbox;
using testing::RecordingRunner;
using testing::Sh;
using testing::StoreFixture;

mode_t modeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(NetcfgWriteArtifact, WritesOnlyChangesAndKeepsTheMode) {
  system::testing::TempDir dir("netcfg");
  std::string path = dir.path() + "/new/sub/file.conf";
  auto wrote = writeArtifact(path, "a\n");
  ASSERT_TRUE(wrote) << wrote.error().message();
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(modeOf(dir.path() + "/new/sub"), 0755u);
  EXPECT_EQ(modeOf(path), 0644u);
  wrote = writeArtifact(path, "a\n");
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote) << "identical bytes are not written";
  ::chmod(path.c_str(), 0600);
  wrote = writeArtifact(path, "b\n");
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(ReadText(path), "b\n");
  EXPECT_EQ(modeOf(path), 0600u) << "a replaced file keeps its mode";
}

TEST(NetcfgRevert, ArmQuerySettleAndRefuse) {
  StoreFixture fx;
  RecordingRunner rec;
  // The clock the deadline is counted by, half a second into a second; the test moves it.
  std::chrono::system_clock::time_point now{std::chrono::seconds(1'800'000'000) +
                                            std::chrono::milliseconds(500)};
  RevertSlot slot(fx.store, rec.runner(), rec.query(), kRevertDelaySecs, kSysctlFile,
                  [&] { return now; });
  base::StringWriter log;
  EXPECT_EQ(slot.revertPending(), (std::pair<std::string, int64_t>{"", 0}));
  auto none = slot.revertNow(log);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no network change is awaiting confirmation");
  EXPECT_TRUE(rec.recorded().empty()) << "nothing runs without a pending change";

  ASSERT_TRUE(slot.armRevert("routing", "echo first > " + fx.root.path() + "/ran", log));
  std::string script = ReadText(slot.scriptPath());
  EXPECT_EQ(modeOf(slot.scriptPath()), 0700u);
  EXPECT_EQ(script.substr(script.rfind("rm -f")),
            "rm -f " + slot.scriptPath() + " " + slot.markerPath() + " " + slot.backupPath() + " " +
                slot.cascadePath() + " " + slot.optionsPath() + "\n");
  EXPECT_TRUE(rec.called("systemd-run --on-active=60s --unit=panel-netrevert --collect /bin/sh " +
                         slot.scriptPath()));
  auto [kind, secs] = slot.revertPending();
  EXPECT_EQ(kind, "routing");
  EXPECT_EQ(secs, 60);
  now += std::chrono::seconds(30);
  EXPECT_EQ(slot.revertPending(), (std::pair<std::string, int64_t>{"routing", 30}));
  now += std::chrono::seconds(45);
  EXPECT_EQ(slot.revertPending(), (std::pair<std::string, int64_t>{"routing", 1}))
      << "past the deadline while the timer still runs: about to revert";

  auto refused = slot.armRevert("options", "true", log);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kPendingRefusal);
  EXPECT_NE(ReadText(slot.scriptPath()).find("echo first"), std::string::npos);

  // Deadlines as the marker may hold them.
  WriteFile(slot.markerPath(), "routing|1000\n");
  EXPECT_EQ(slot.revertPending(), (std::pair<std::string, int64_t>{"routing", 1}));
  WriteFile(slot.markerPath(), "odd");
  EXPECT_EQ(slot.revertPending(), (std::pair<std::string, int64_t>{"odd", 0}));

  rec.fire(slot.scriptPath());
  EXPECT_EQ(ReadText(fx.root.path() + "/ran"), "first\n");
  EXPECT_FALSE(PathExists(slot.scriptPath()));
  EXPECT_EQ(slot.revertPending().first, "");
  EXPECT_TRUE(slot.RequireIdle());

  // After a reboot the timer is gone while the files stay: settled as confirmed, but the
  // remaps queued with the change were never confirmed and go.
  ASSERT_TRUE(slot.armRevert("iface:eth1", "true", log));
  WriteFile(slot.backupPath(), "old");
  WriteFile(slot.cascadePath(), "192.0.2.10 198.51.100.7\n");
  rec.setTimer(false);
  EXPECT_EQ(slot.revertPending().first, "");
  for (const std::string& p :
       {slot.scriptPath(), slot.markerPath(), slot.backupPath(), slot.cascadePath()})
    EXPECT_FALSE(PathExists(p)) << p;
}

TEST(NetcfgRevert, AFailedScheduleLeavesNothingArmed) {
  StoreFixture fx;
  RecordingRunner rec;
  rec.failOn("systemd-run");
  RevertSlot slot(fx.store, rec.runner(), rec.query());
  base::StringWriter log;
  auto r = slot.armRevert("routing", "true", log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not schedule the safety auto-revert: exit status 1");
  EXPECT_FALSE(PathExists(slot.scriptPath()));
  EXPECT_FALSE(PathExists(slot.markerPath()));
}

TEST(NetcfgOptions, ArmedApplyRevertsThenConfirmsIntoTheConfiguration) {
  InNetSandbox([] {
    StoreFixture fx;
    RecordingRunner rec;
    RevertSlot slot(fx.store, rec.runner(), rec.query());
    base::StringWriter log;
    ASSERT_TRUE(slot.applyNetOptionsArmed(true, true, log)) << log.str();
    EXPECT_EQ(ReadText(kSysctlFile), netSysctlText(true, true));
    EXPECT_EQ(Sh("sysctl -n net.ipv4.ip_forward"), "1\n") << log.str();
    EXPECT_FALSE(PathExists(slot.backupPath())) << "no previous file, no backup";
    EXPECT_EQ(ReadText(slot.optionsPath()), "1 1");
    EXPECT_NE(ReadText(slot.scriptPath())
                  .find("rm -f /etc/sysctl.d/99-panel-net.conf && "
                        "sysctl --system >/dev/null 2>&1"),
              std::string::npos);
    rec.fire(slot.scriptPath());
    EXPECT_FALSE(PathExists(kSysctlFile));
    EXPECT_FALSE(PathExists(slot.optionsPath())) << "a revert drops the staged options";

    ASSERT_TRUE(slot.applyNetOptionsArmed(true, false, log)) << log.str();
    ASSERT_TRUE(slot.applyNetOptionsArmed(false, false, log).error().message() == kPendingRefusal);
    slot.commitNetOptions();
    slot.confirmRevert();
    EXPECT_TRUE(fx.store.Get()->Network.IPv6Enabled);
    EXPECT_FALSE(fx.store.Get()->Network.Forwarding);
    EXPECT_EQ(ReadText(kSysctlFile), netSysctlText(true, false));
    EXPECT_EQ(slot.revertPending().first, "");

    // A backup is kept when the file existed; a staged file of one word commits nothing.
    ASSERT_TRUE(slot.applyNetOptionsArmed(false, true, log));
    EXPECT_EQ(ReadText(slot.backupPath()), netSysctlText(true, false));
    WriteFile(slot.optionsPath(), "1");
    slot.commitNetOptions();
    EXPECT_FALSE(PathExists(slot.optionsPath()));
    EXPECT_TRUE(fx.store.Get()->Network.IPv6Enabled);
    base::StringWriter rlog;
    ASSERT_TRUE(slot.revertNow(rlog)) << rlog.str();
    EXPECT_EQ(ReadText(kSysctlFile), netSysctlText(true, false));
  });
}

TEST(NetcfgOptions, AnUnarmableRevertRestoresThePreviousFile) {
  InNetSandbox([] {
    StoreFixture fx;
    RecordingRunner rec;
    rec.failOn("systemd-run");
    RevertSlot slot(fx.store, rec.runner(), rec.query());
    WriteFile(kSysctlFile, netSysctlText(false, false));
    base::StringWriter log;
    EXPECT_FALSE(slot.applyNetOptionsArmed(true, true, log));
    EXPECT_EQ(ReadText(kSysctlFile), netSysctlText(false, false));
    EXPECT_EQ(Sh("sysctl -n net.ipv4.ip_forward"), "0\n");
    EXPECT_FALSE(PathExists(slot.optionsPath()));
  });
}

struct RoutingFixture {
  StoreFixture fx;
  RecordingRunner rec;
  RevertSlot slot{fx.store, rec.runner(), rec.query()};
  Routing routing{fx.store, slot, rec.runner(), [this] {
                    return sourceRouteConfig(*fx.store.Get(), netinv::Collect(),
                                             liveDefaultGateways(rec.query()));
                  }};
  base::StringWriter log;
};

TEST(NetcfgRouting, AddRouteThenRevertNowRemovesRouteAndEntry) {
  InNetSandbox([] {
    RoutingFixture t;
    ASSERT_TRUE(t.fx.store.Update([](config::Config& c) { c.Network.SourceRoute = false; }));
    ASSERT_TRUE(t.routing.addTable(100, "vpn", t.log)) << t.log.str();
    EXPECT_EQ(t.slot.revertPending().first, "") << "a table edit arms nothing";
    EXPECT_TRUE(t.rec.called("systemctl daemon-reload"));
    EXPECT_TRUE(t.rec.called("systemctl enable panel-net.service"));
    std::string scriptBefore = ReadText(t.routing.files().script);

    auto r = t.routing.addRoute(t.log, "10.8.0.0/16", "192.0.2.254", "", 0, "vpn");
    ASSERT_TRUE(r) << r.error().message() << t.log.str();
    EXPECT_EQ(ReadText(t.routing.files().rtTables),
              "# Managed by Brelvane Panel \u2014 do not edit.\n100\tvpn\n");
    EXPECT_NE(ReadText(t.routing.files().script)
                  .find("ip route replace 10.8.0.0/16 via 192.0.2.254 table vpn || true\n"),
              std::string::npos);
    EXPECT_EQ(ReadText(t.routing.files().unit), netUnitText(t.routing.files().script));
    EXPECT_EQ(Sh("ip route show table vpn"), "10.8.0.0/16 via 192.0.2.254 dev pn0 \n");
    EXPECT_EQ(t.slot.revertPending().first, "routing");

    auto refused = t.routing.addRule(t.log, "192.0.2.10", "", "", "vpn", 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kPendingRefusal);

    ASSERT_TRUE(t.slot.revertNow(t.log)) << t.log.str();
    EXPECT_EQ(Sh("ip route show table vpn"), "");
    EXPECT_TRUE(t.fx.store.Get()->Network.Routes.empty());
    EXPECT_EQ(t.fx.store.Get()->Network.Tables.size(), 1u);
    EXPECT_EQ(ReadText(t.routing.files().script), scriptBefore);
    EXPECT_EQ(t.slot.revertPending().first, "");
  });
}

TEST(NetcfgRouting, TimedRevertOfARemovalPutsTheRouteAndEntryBack) {
  InNetSandbox([] {
    RoutingFixture t;
    ASSERT_TRUE(t.routing.addRoute(t.log, "10.9.0.0/16", "192.0.2.254", "", 0, ""));
    t.slot.confirmRevert();
    ASSERT_TRUE(t.routing.addRule(t.log, "192.0.2.10", "", "", "main", 9000)) << t.log.str();
    t.slot.confirmRevert();
    ASSERT_NE(Sh("ip rule show").find("9000:\tfrom 192.0.2.10 lookup main"), std::string::npos);

    ASSERT_TRUE(t.routing.removeRoute(0, t.log)) << t.log.str();
    EXPECT_EQ(Sh("ip route show 10.9.0.0/16"), "") << "removed live at once";
    EXPECT_TRUE(t.fx.store.Get()->Network.Routes.empty());
    t.rec.fire(t.slot.scriptPath());
    EXPECT_EQ(Sh("ip route show 10.9.0.0/16"), "10.9.0.0/16 via 192.0.2.254 dev pn0 \n");
    EXPECT_EQ(t.slot.revertPending().first, "");
    ASSERT_EQ(t.fx.store.Get()->Network.Routes.size(), 1u) << "the entry comes back";
    EXPECT_EQ(t.fx.store.Get()->Network.Routes[0].To, "10.9.0.0/16");

    auto missing = t.routing.removeRule(-1, t.log);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "no such rule");
    auto bad = t.routing.addRoute(t.log, "10.0.0.0/33", "192.0.2.254", "", 0, "");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message().rfind("destination must be a CIDR or 'default': ", 0), 0u);
  });
}

TEST(NetcfgRouting, ARouteWhoseRevertCannotBeArmedIsRolledBack) {
  InNetSandbox([] {
    RoutingFixture t;
    t.rec.failOn("systemd-run");
    auto r = t.routing.addRoute(t.log, "10.8.0.0/16", "192.0.2.254", "", 0, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(Sh("ip route show 10.8.0.0/16"), "");
    EXPECT_TRUE(t.fx.store.Get()->Network.Routes.empty());
    EXPECT_EQ(t.log.str().find("confirm within"), std::string::npos) << t.log.str();
  });
}

TEST(NetcfgRouting, VLANScriptAndUndo) {
  InNetSandbox([] {
    RoutingFixture t;
    // The VLAN is taken as made, whether or not this kernel can make one.
    t.rec.stubOn("sh -c ip link show");
    ASSERT_TRUE(t.routing.addVLAN("pn0", 100, "", t.log)) << t.log.str();
    EXPECT_NE(ReadText(t.routing.files().script)
                  .find("ip link show pn0.100 >/dev/null 2>&1 || ip link add link pn0 name "
                        "pn0.100 type vlan id 100\n"),
              std::string::npos);
    EXPECT_NE(ReadText(t.slot.scriptPath()).find("ip link del pn0.100 2>/dev/null || true\n"),
              std::string::npos);
    t.slot.confirmRevert();
    ASSERT_TRUE(t.routing.removeVLAN(0, t.log));
    EXPECT_TRUE(t.rec.called("ip link del pn0.100"));
    EXPECT_FALSE(t.routing.removeVLAN(0, t.log)) << "pending";
  });
}

// A VLAN the kernel refuses (here: its parent does not exist; a kernel without 8021q refuses
// every VLAN the same way) fails the change: nothing is saved or armed and no apply claims
// that routing was applied; the real kernel makes the VLAN otherwise.
TEST(NetcfgRouting, AVLANTheKernelRefusesFailsTheChange) {
  InNetSandbox([] {
    RoutingFixture t;
    auto refused = t.routing.addVLAN("pnmissing", 7, "", t.log);
    ASSERT_FALSE(refused) << t.log.str();
    EXPECT_NE(refused.error().message().find(
                  "the kernel refused the VLAN pnmissing.7 on pnmissing (VLANs need the 8021q "
                  "kernel module)"),
              std::string::npos)
        << refused.error().message();
    EXPECT_TRUE(t.fx.store.Get()->Network.VLANs.empty());
    EXPECT_EQ(t.slot.revertPending().first, "");
    EXPECT_EQ(t.log.str().find("routing applied"), std::string::npos) << t.log.str();
    EXPECT_NE(std::system("ip link show pnmissing.7 >/dev/null 2>&1"), 0);

    // On a VLAN of a real parent the kernel has the last word: made with VLAN support, refused
    // ("Unknown device type") without the 8021q module.
    bool kernelVLANs = std::system(
                           "ip link add link pn0 name pnprobe type vlan id 9 >/dev/null 2>&1 && "
                           "ip link del pnprobe") == 0;
    base::StringWriter log;
    auto made = t.routing.addVLAN("pn0", 8, "", log);
    if (kernelVLANs) {
      ASSERT_TRUE(made) << log.str();
      EXPECT_EQ(std::system("ip -d link show pn0.8 | grep -q 'vlan protocol 802.1Q id 8'"), 0)
          << log.str();
      t.slot.confirmRevert();
    } else {
      ASSERT_FALSE(made) << log.str();
      EXPECT_NE(log.str().find("Unknown device type"), std::string::npos) << log.str();
      EXPECT_EQ(log.str().find("routing applied"), std::string::npos) << log.str();
      EXPECT_TRUE(t.fx.store.Get()->Network.VLANs.empty());
    }
  });
}

// Source routing guesses no gateway and never routes through this host's own address; the
// table it builds keeps the interface's neighbours on the link, and turning it off takes its
// rules and routes away.
TEST(NetcfgSourceRoute, RuleSendsTheAddressToItsTable) {
  InNetSandbox([] {
    RoutingFixture t;
    ASSERT_EQ(std::system("ip addr add 192.0.2.11/24 dev pn0"), 0);
    auto gateway = [&](std::string gw) {
      ASSERT_TRUE(t.fx.store.Update([&](config::Config& c) {
        c.Network.SourceRoute = true;
        c.Network.SrcGateways = {{"pn0", gw}};
      }));
      ASSERT_TRUE(t.routing.applyRouting(t.log)) << t.log.str();
    };
    for (const char* gw : {"", "192.0.2.10"}) {
      SCOPED_TRACE(gw);
      gateway(gw);
      EXPECT_EQ(Sh("ip rule show").find("panel_src"), std::string::npos) << Sh("ip rule show");
    }

    gateway("192.0.2.1");
    std::string rules = Sh("ip rule show");
    EXPECT_NE(rules.find("10000:\tfrom 192.0.2.10 lookup panel_src_pn0"), std::string::npos)
        << rules << t.log.str() << ReadText(t.routing.files().script);
    EXPECT_NE(rules.find("10001:\tfrom 192.0.2.11 lookup panel_src_pn0"), std::string::npos);
    std::string table = Sh("ip route show table panel_src_pn0");
    EXPECT_NE(table.find("default via 192.0.2.1 dev pn0"), std::string::npos) << table;
    EXPECT_NE(table.find("192.0.2.0/24 dev pn0"), std::string::npos) << table;
    EXPECT_EQ(Sh("ip route get 203.0.113.5 from 192.0.2.11 | head -1"),
              "203.0.113.5 from 192.0.2.11 via 192.0.2.1 dev pn0 table panel_src_pn0 uid 0 \n");
    // A neighbour on the link is reached directly, not through the gateway.
    ASSERT_EQ(std::system("nsenter -t $(pgrep -o -x sleep) -n ip addr add 192.0.2.50/24 "
                          "dev pn1"),
              0);
    EXPECT_EQ(Sh("ip route get 192.0.2.50 from 192.0.2.11 | head -1"),
              "192.0.2.50 from 192.0.2.11 dev pn0 table panel_src_pn0 uid 0 \n");
    EXPECT_EQ(std::system("ping -c1 -W5 -I 192.0.2.11 192.0.2.50 >/dev/null"), 0);

    ASSERT_TRUE(t.fx.store.Update([](config::Config& c) { c.Network.SourceRoute = false; }));
    ASSERT_TRUE(t.routing.applyRouting(t.log)) << t.log.str();
    EXPECT_EQ(Sh("ip rule show").find("from 192.0.2.1"), std::string::npos) << Sh("ip rule show");
    EXPECT_EQ(Sh("ip route show table 200 2>&1 | grep via"), "") << "the old table is emptied";
  });
}

}  // namespace
}  // namespace panel::netcfg
