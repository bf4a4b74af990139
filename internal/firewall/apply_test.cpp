/*
 * Drives a Manager through apply, confirm, roll-back and start-up apply, and checks its answers
 * against the table nft holds, the saved configuration, the script files and real connections.
 * Each test builds a Rig, which supplies a temporary panel root, adjustable ports, recorded
 * notifications and a clock moved by hand, so a roll-back happens inside Advance or fwRevert and
 * its results can be checked on the next line. Tests that load a table run in private namespaces.
 * Steps within a test build on each other: the saved section, the loaded table and the pending
 * change left by one step are the starting point of the next.
 */
#include "internal/firewall/apply.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/firewall/traffic_testing.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::firewall {
namespace {

using namespace std::chrono_literals;
using testing::connections;
using testing::joinClientNamespace;
using testing::listenOn;

// Time moves only when the test says so; due timers fire on the test's thread.
class FakeClock : public Clock {
 public:
  time_point Now() override { return now; }
  // The entry is shared between the clock's list and the returned handle, so the Manager may drop
  // its handle at any moment, even during the callback, while Advance still holds a valid entry.
  std::unique_ptr<Timer> AfterFunc(std::chrono::steady_clock::duration d,
                                   std::function<void()> fire) override {
    auto t = std::make_shared<Entry>(Entry{now + d, std::move(fire), false});
    timers.push_back(t);
    return std::make_unique<Handle>(t);
  }
  // Fires due timers in the order they were armed, not by deadline. A timer set for exactly the
  // new time counts as due.
  void Advance(std::chrono::steady_clock::duration d) {
    now += d;
    // Iterates over a copy because a callback may arm another timer, and growing the list would
    // invalidate the loop's iterators. A timer armed that way waits for a later Advance.
    auto due = timers;
    for (auto& t : due) {
      if (!t->stopped && t->at <= now) {
        // Marked before the call so that the timer fires once, even if the callback moves the
        // clock again.
        t->stopped = true;
        t->fire();
      }
    }
  }

 private:
  struct Entry {
    time_point at;
    std::function<void()> fire;
    bool stopped;
  };
  struct Handle : Timer {
    explicit Handle(std::shared_ptr<Entry> e) : e(std::move(e)) {}
    // Keeps the Clock contract that destroying a timer stops it; without this, a change the
    // Manager has already dropped would still be rolled back by a later Advance.
    ~Handle() override { Stop(); }
    void Stop() override { e->stopped = true; }
    std::shared_ptr<Entry> e;
  };
  time_point now{};
  std::vector<std::shared_ptr<Entry>> timers;
};

struct Note {
  std::string category, level, title, body;
};

// A panel root with its configuration, and a Manager on the fake clock.
struct Rig {
  system::testing::TempDir root{"fw-apply"};
  config::Store cfg;
  FakeClock clock;
  std::vector<Note> notes;
  // Read afresh on each call of the ports callback; a test changes this list to alter what the
  // next render sees.
  std::vector<std::string> tcp{"22", "8443"};
  std::unique_ptr<Manager> fw;

  Rig() {
    auto loaded = config::Load(root.path());
    EXPECT_TRUE(loaded);
    cfg.Set(*loaded);
    fw = std::make_unique<Manager>(ManagerDeps{
        .cfg = cfg,
        .ports =
            [this] {
              return Ports{tcp, {"53"}};
            },
        .withBindRules = {},
        .notifyAdmins =
            [this](std::string_view c, std::string_view l, std::string_view t, std::string_view b) {
              notes.push_back({std::string(c), std::string(l), std::string(t), std::string(b)});
            },
        .xdpReconcile = {},
        .f2bActive = [] { return true; },
        .blocked = [](const config::FirewallConfig& c) { return fwBlockedRowsOf(c); },
        .xdpInfo =
            [] {
              return XDPInfo{true, {"eth0"}, "native", 7};
            },
        .tableLoaded = {},
        .clock = &clock,
        .dir = ""});
  }
  // Lists the block-list alone, without asking fail2ban, so that the expected count depends only
  // on the configuration. It is static so that a test building its own Manager can use it too.
  static std::vector<FirewallBlockedRow> fwBlockedRowsOf(const config::FirewallConfig& c) {
    std::vector<FirewallBlockedRow> rows;
    for (const auto& b : c.Blocklist) rows.push_back({b, "manual", "permanent"});
    return rows;
  }
};

// A failed nft call gives an empty string, which is how the tests recognise that the table is
// gone.
std::string listTable() {
  auto out = system::RunOutput("nft", {"list", "table", "inet", "panel_fw"});
  return out ? *out : "";
}

config::FirewallConfig balanced() {
  config::FirewallConfig c;
  c.Enabled = true;
  c.Preset = "balanced";
  c.Blocklist = {"203.0.113.7"};
  return c;
}

// Takes one Manager through time-out, confirmation and cancellation. The order matters: the
// time-out runs while the saved section is still disabled, the cancellation after an enabled one
// has been saved, so the two roll-backs end in opposite states.
TEST(FirewallApply, ConfirmWindowAndRollBack) {
  system::testing::InPrivateNamespaces(
      [] {
        Rig rig;
        base::StringWriter log;
        // An unconfirmed change is loaded, then rolled back to the saved (disabled) section.
        ASSERT_TRUE(rig.fw->fwApply("192.0.2.50", log, balanced()));
        EXPECT_NE(log.str().find("==> added your address 192.0.2.50 to the allowlist"),
                  std::string::npos);
        EXPECT_NE(log.str().find("==> applying preset \"balanced\" (open TCP: 22 8443)"),
                  std::string::npos);
        EXPECT_NE(log.str().find("confirm within 60s"), std::string::npos);
        EXPECT_NE(listTable().find("203.0.113.7"), std::string::npos);
        EXPECT_TRUE(rig.fw->fwActive());
        struct stat st {};
        ASSERT_EQ(::stat(rig.fw->pendingPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        EXPECT_EQ(rig.fw->fwPendingSecs(), 60);
        // Whole seconds are rounded down: after 1 ms, 59.999 s remain and the answer is 59.
        rig.clock.Advance(1ms);
        EXPECT_EQ(rig.fw->fwPendingSecs(), 59);
        // The clock now stands at 60.001 s, past the deadline of 60 s, so the roll-back runs
        // inside this call.
        rig.clock.Advance(60s);
        EXPECT_EQ(rig.fw->fwPendingSecs(), 0);
        EXPECT_EQ(listTable(), "");
        EXPECT_FALSE(rig.fw->fwActive());
        ASSERT_EQ(rig.notes.size(), 1u);
        EXPECT_EQ(rig.notes[0].category, "admin_security");
        EXPECT_EQ(rig.notes[0].level, "warning");
        EXPECT_EQ(rig.notes[0].title, "Firewall change auto-reverted");
        EXPECT_EQ(rig.notes[0].body,
                  "A firewall change was rolled back (confirmation timed out) — it was not "
                  "confirmed in time, so the previous ruleset was restored.");
        // The pending change never reached the saved section, which is why the roll-back had a
        // disabled configuration to return to.
        EXPECT_FALSE(rig.cfg.Get()->Firewall.Enabled);

        // A confirmed change is saved with the address, and its timer never fires.
        ASSERT_TRUE(rig.fw->fwApply("192.0.2.50", log, balanced()));
        ASSERT_TRUE(rig.fw->fwConfirm());
        // Twice the window, so a timer that survived the confirmation would have fired and added a
        // second note.
        rig.clock.Advance(120s);
        EXPECT_EQ(rig.notes.size(), 1u);
        auto saved = rig.cfg.Get()->Firewall;
        EXPECT_TRUE(saved.Enabled);
        EXPECT_EQ(saved.Allowlist, std::vector<std::string>{"192.0.2.50"});
        // After confirmation current.nft holds the very script that was loaded from pending.nft.
        EXPECT_EQ(system::testing::ReadText(rig.fw->currentPath()),
                  system::testing::ReadText(rig.fw->pendingPath()));
        ASSERT_TRUE(rig.fw->fwConfirm());  // nothing pending: nothing happens
        rig.fw->fwRevert("cancelled by admin");
        EXPECT_EQ(rig.notes.size(), 1u);

        // Cancelling a change restores the saved table; a covered address is not added again.
        auto next = saved;
        next.Blocklist.push_back("198.51.100.9");
        next.Allowlist = {"192.0.2.0/24"};
        base::StringWriter log2;
        ASSERT_TRUE(rig.fw->fwApply("192.0.2.50", log2, next));
        EXPECT_EQ(log2.str().find("added your address"), std::string::npos);
        EXPECT_NE(listTable().find("198.51.100.9"), std::string::npos);
        rig.fw->fwRevert("cancelled by admin");
        EXPECT_EQ(listTable().find("198.51.100.9"), std::string::npos);
        EXPECT_NE(listTable().find("203.0.113.7"), std::string::npos);
        ASSERT_EQ(rig.notes.size(), 2u);
        EXPECT_NE(rig.notes[1].body.find("(cancelled by admin)"), std::string::npos);
        // Still active, unlike after the first roll-back, because the section restored here is
        // enabled.
        EXPECT_TRUE(rig.fw->fwActive());
      },
      true);
}

TEST(FirewallApply, RefusalsAndRemoval) {
  system::testing::InPrivateNamespaces(
      [] {
        Rig rig;
        base::StringWriter log;
        ASSERT_TRUE(rig.fw->fwApply("", log, balanced()));
        ASSERT_TRUE(rig.fw->fwConfirm());
        // The confirmed table is the reference for showing that a refused change leaves the
        // listing identical.
        std::string before = listTable();

        // A script nft refuses changes nothing: no load, nothing armed.
        auto bad = balanced();
        // One rule names both an IPv4 and an IPv6 address, a combination that nft's check is
        // expected to refuse.
        bad.Rules = {{"deny", "tcp", "10.0.0.1", "2001:db8::1", "", "", ""}};
        auto r = rig.fw->fwApply("", log, bad);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with("nft check failed: "));
        EXPECT_EQ(rig.fw->fwPendingSecs(), 0);
        EXPECT_EQ(listTable(), before);

        // A client address from a forwarded header that is no address stays out of the list.
        base::StringWriter log2;
        ASSERT_TRUE(rig.fw->fwApply("192.0.2.1, 10.0.0.1", log2, balanced()));
        EXPECT_EQ(log2.str().find("added your address"), std::string::npos);
        // Clears the pending change and brings the saved table back, so the removal below has a
        // loaded table to remove.
        rig.fw->fwRevert("cancelled by admin");

        // Disabling loads the removal script and still arms a window.
        auto off = balanced();
        off.Enabled = false;
        base::StringWriter log3;
        ASSERT_TRUE(rig.fw->fwApply("", log3, off));
        EXPECT_NE(log3.str().find("==> firewall disabled — removing the panel ruleset"),
                  std::string::npos);
        // Removal takes effect at once; confirmation only decides whether it stays.
        EXPECT_EQ(listTable(), "");
        EXPECT_FALSE(rig.fw->fwActive());
        EXPECT_GT(rig.fw->fwPendingSecs(), 0);
        ASSERT_TRUE(rig.fw->fwConfirm());
        EXPECT_FALSE(rig.cfg.Get()->Firewall.Enabled);

        // A roll-back that nft refuses raises the critical notification and leaves the
        // panel's belief as it was.
        ASSERT_TRUE(rig.cfg.Update([](config::Config& c) { c.Firewall = balanced(); }));
        ASSERT_TRUE(rig.fw->fwApply("", log3, off));
        // Ports end at 65535, so the script rendered for the roll-back is one nft refuses.
        rig.tcp = {"70000"};
        rig.fw->fwRevert("cancelled by admin");
        ASSERT_FALSE(rig.notes.empty());
        EXPECT_EQ(rig.notes.back().level, "critical");
        EXPECT_EQ(rig.notes.back().title, "Firewall revert FAILED");
        EXPECT_TRUE(rig.notes.back().body.starts_with(
            "Rolling back an unconfirmed firewall change FAILED (cancelled by admin): "))
            << rig.notes.back().body;
        // The apply of the disabled section had already set this to false, and the failed
        // roll-back must not claim that the old table is back.
        EXPECT_FALSE(rig.fw->fwActive());
        // The pending change is gone even though the roll-back failed, so no second attempt is
        // waiting on the timer.
        EXPECT_EQ(rig.fw->fwPendingSecs(), 0);
        rig.tcp = {"22", "8443"};
        ASSERT_TRUE(rig.cfg.Update([](config::Config& c) { c.Firewall.Enabled = false; }));

        // With the saved section disabled, the start-up apply leaves a loaded table alone.
        system::testing::WriteFile(rig.fw->pendingPath(), Render({"22"}, {}, balanced()));
        ASSERT_TRUE(system::RunOutput("nft", {"-f", rig.fw->pendingPath()}));
        rig.fw->fwBootApply();
        EXPECT_NE(listTable().find("203.0.113.7"), std::string::npos);
      },
      true);
}

// The start-up apply refreshes a pending change with the current ports, keeps its timer, and a
// later confirmation saves what it loaded.
TEST(FirewallApply, BootApplyDuringAPendingChange) {
  system::testing::InPrivateNamespaces(
      [] {
        Rig rig;
        base::StringWriter log;
        ASSERT_TRUE(rig.fw->fwApply("", log, balanced()));
        rig.clock.Advance(10s);
        rig.tcp.push_back("2222");
        rig.fw->fwBootApply();
        EXPECT_NE(listTable().find("2222"), std::string::npos);
        // 60 s less the 10 s already passed: the start-up apply neither restarts nor extends the
        // window.
        EXPECT_EQ(rig.fw->fwPendingSecs(), 50);
        ASSERT_TRUE(rig.fw->fwConfirm());
        // The added port 2222 shows that the refreshed script was kept, not the one first armed.
        // The ports stand in the order of the list, unsorted.
        EXPECT_NE(system::testing::ReadText(rig.fw->currentPath()).find("22, 8443, 2222"),
                  std::string::npos);
        // This reaches 70 s after arming, beyond the original deadline of 60 s, so silence proves
        // that the timer was stopped.
        rig.clock.Advance(60s);
        EXPECT_TRUE(rig.notes.empty());

        // Without a pending change the saved section is loaded, and current.nft follows.
        rig.tcp.push_back("2223");
        rig.fw->fwBootApply();
        EXPECT_NE(listTable().find("2223"), std::string::npos);
        EXPECT_NE(system::testing::ReadText(rig.fw->currentPath()).find("2223"), std::string::npos);
      },
      true);
}

// Needs no namespaces because the host's answers are all injected. The JSON is compared as a whole
// string, so key order and omitted keys are part of what is checked.
TEST(FirewallApply, StatusSnapshot) {
  Rig rig;
  // A loaded table with the saved section disabled: nothing counted, the XDP switch off.
  bool loaded = true;
  // Replaces the Rig's Manager with one whose table check reads the local variable loaded by
  // reference, so the test can flip the answer later.
  rig.fw = std::make_unique<Manager>(ManagerDeps{
      .cfg = rig.cfg,
      .ports = {},
      .withBindRules = {},
      .notifyAdmins = {},
      .xdpReconcile = {},
      .f2bActive = [] { return true; },
      .blocked = [](const config::FirewallConfig& c) { return Rig::fwBlockedRowsOf(c); },
      .xdpInfo =
          [] {
            return XDPInfo{true, {"eth0", "eth1"}, "skb", 7};
          },
      .tableLoaded = [&] { return loaded; },
      .clock = &rig.clock,
      .dir = ""});
  ASSERT_TRUE(rig.cfg.Update([](config::Config& c) { c.Firewall.Blocklist = {"192.0.2.1"}; }));
  // "active" follows the table check, not the saved switch. With the section disabled, the one
  // block-list entry, the running fail2ban and the available XDP data are all left out.
  EXPECT_EQ(rig.fw->fwStatusSnapshot(),
            R"({"active":true,"blocked":0,"enabled":false,"f2b":false,"mem":false,)"
            R"("pendingSecs":0,"preset":"balanced","xdp":{"active":false}})");
  ASSERT_TRUE(rig.cfg.Update([](config::Config& c) {
    c.Firewall.Enabled = true;
    c.Firewall.XDP = true;
    c.Firewall.Preset = "strict";
  }));
  loaded = false;
  // The reverse case: the section is enabled but no table is loaded, so "active" is false while
  // the block-list, fail2ban and XDP details appear.
  EXPECT_EQ(rig.fw->fwStatusSnapshot(),
            R"({"active":false,"blocked":1,"enabled":true,"f2b":true,"mem":false,)"
            R"("pendingSecs":0,"preset":"strict","xdp":{"dropped":7,"ifaces":["eth0","eth1"],)"
            R"("mode":"skb","on":true}})");
}

// --- traffic through the loaded table, between two network namespaces -------------------------

TEST(FirewallTraffic, BlockedAllowedAndConnectionLimit) {
  system::testing::InPrivateNamespaces(
      [] {
        joinClientNamespace();
        // Port 9999 has a listener too, so a failed connection to it later is the firewall's doing
        // and not an absent service.
        int open = listenOn(8443), closed = listenOn(9999);
        EXPECT_EQ(connections("192.0.2.2", 9999, 1), 1);  // no table yet

        Rig rig;
        rig.tcp = {"8443"};
        auto c = balanced();
        c.Blocklist = {"192.0.2.3"};
        c.Protection.ConnLimit = 2;
        base::StringWriter log;
        ASSERT_TRUE(rig.fw->fwApply("", log, c)) << log.str();
        EXPECT_EQ(connections("192.0.2.2", 8443, 1), 1);
        EXPECT_EQ(connections("192.0.2.3", 8443, 1), 0);  // blocked
        EXPECT_EQ(connections("192.0.2.2", 9999, 1), 0);  // not an open port
        // Two at a time: the listener never accepts, so a closed connection stays counted too,
        // and the limit is tried from an address that has not connected before.
        EXPECT_EQ(connections("192.0.2.4", 8443, 4), 2);

        // An address on both lists is let through.
        c.Allowlist = {"192.0.2.3"};
        ASSERT_TRUE(rig.fw->fwApply("", log, c));
        // Port 9999 is not open, so this shows the allow-list overriding both the block-list and
        // the closed port.
        EXPECT_EQ(connections("192.0.2.3", 9999, 1), 1);
        ::close(open);
        ::close(closed);
      },
      true);
}

// A saved allow-list or block-list entry that is no address no longer keeps the whole ruleset
// out: the start-up apply loads the rest and logs the entry, an apply from the page says so in
// its job log, and the valid entries are in force for real traffic both times.
TEST(FirewallTraffic, BrokenListEntriesAreLeftOutAndTheRestLoads) {
  system::testing::InPrivateNamespaces(
      [] {
        joinClientNamespace();
        int open = listenOn(8443), closed = listenOn(9999);
        std::vector<std::string> logged;
        // The sink refers to the local vector and is removed right after the start-up apply,
        // before that vector goes out of scope.
        base::SetLogSink([&](std::string_view line) { logged.emplace_back(line); });
        Rig rig;
        rig.tcp = {"8443"};
        auto c = balanced();
        c.Allowlist = {"192.0.2.2", "0.0.0.0/99"};
        c.Blocklist = {"192.0.2.3", "example.com"};
        ASSERT_TRUE(rig.cfg.Update([&](config::Config& cfg) { cfg.Firewall = c; }));

        rig.fw->fwBootApply();
        base::SetLogSink({});
        EXPECT_TRUE(rig.fw->fwActive());
        EXPECT_NE(listTable().find("192.0.2.2"), std::string::npos) << listTable();
        auto said = [&](std::string_view text) {
          return std::any_of(logged.begin(), logged.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
          });
        };
        EXPECT_TRUE(said(R"(firewall: allow-list entry "0.0.0.0/99" is not an address or )"
                         R"(network; it is left out)"));
        EXPECT_TRUE(said(R"(firewall: block-list entry "example.com" is not an address or )"
                         R"(network; it is left out)"));
        EXPECT_FALSE(said("boot ruleset invalid"));
        struct Probe {
          const char* from;
          int want;
        };
        const Probe probes[] = {{"192.0.2.2", 1}, {"192.0.2.4", 0}};
        for (const Probe& p : probes) {
          SCOPED_TRACE(p.from);
          EXPECT_EQ(connections(p.from, 9999, 1), p.want);
        }
        EXPECT_EQ(connections("192.0.2.4", 8443, 1), 1);
        EXPECT_EQ(connections("192.0.2.3", 8443, 1), 0);  // blocked

        // A change from the page carries the broken entries along: applied, and named.
        c.Blocklist.push_back("192.0.2.4");
        base::StringWriter log;
        ASSERT_TRUE(rig.fw->fwApply("", log, c)) << log.str();
        EXPECT_NE(log.str().find(R"(!! allow-list entry "0.0.0.0/99" is not an address or )"
                                 R"(network; it is left out)"),
                  std::string::npos)
            << log.str();
        EXPECT_EQ(connections("192.0.2.4", 8443, 1), 0);
        EXPECT_EQ(connections("192.0.2.2", 9999, 1), 1);
        ::close(open);
        ::close(closed);
      },
      true);
}

TEST(FirewallApply, LargeConfiguration) {
  system::testing::InPrivateNamespaces(
      [] {
        Rig rig;
        auto c = balanced();
        for (int i = 0; i < 10000; ++i)
          c.Blocklist.push_back(
              fmt::format("10.{}.{}.{}", i / 65536, (i / 256) % 256, i % 256 + 0));
        // The networks repeat after 256 rules, but each rule has its own port, 20000 to 20999, so
        // no two are the same.
        for (int i = 0; i < 1000; ++i)
          c.Rules.push_back({i % 2 ? "deny" : "allow", "tcp",
                             fmt::format("172.16.{}.0/24", i % 256), "", std::to_string(20000 + i),
                             "", ""});
        base::StringWriter log;
        auto applied = rig.fw->fwApply("", log, c);
        ASSERT_TRUE(applied) << applied.error().message();
        EXPECT_NE(listTable().find("10.0.39.15"), std::string::npos);
      },
      true);
}

// The status snapshot asks nft for the table and reads fail2ban's answer with 1,000 bans.
TEST(FirewallApply, StatusSnapshotWithThousandBans) {
  system::testing::InPrivateNamespaces(
      [] {
        std::string banned = "[{'sshd': [";
        for (int i = 0; i < 1000; ++i)
          banned += fmt::format("{}'198.51.{}.{}'", i ? ", " : "", i / 250, i % 250);
        banned += "]}, {'recidive': []}]";
        Rig rig;
        ManagerDeps d{.cfg = rig.cfg,
                      .ports =
                          [] {
                            return Ports{{"22"}, {}};
                          },
                      .withBindRules = {},
                      .notifyAdmins = {},
                      .xdpReconcile = {},
                      .f2bActive = [] { return true; },
                      .blocked =
                          [&](const config::FirewallConfig& c) {
                            std::vector<FirewallBlockedRow> rows;
                            for (const auto& b : c.Blocklist)
                              rows.push_back({b, "manual", "permanent"});
                            for (auto& r : parseBanned(banned)) rows.push_back(std::move(r));
                            return rows;
                          },
                      .xdpInfo = {},
                      .tableLoaded = {},
                      .clock = &rig.clock,
                      .dir = ""};
        Manager fw(d);
        base::StringWriter log;
        ASSERT_TRUE(fw.fwApply("", log, balanced()));
        // The count is taken from the saved section, which stays disabled, and so counts nothing,
        // until the change is confirmed.
        ASSERT_TRUE(fw.fwConfirm());
        std::string snap = fw.fwStatusSnapshot();
        // One block-list entry plus 1,000 bans.
        EXPECT_NE(snap.find(R"("active":true,"blocked":1001,)"), std::string::npos) << snap;
      },
      true);
}

}  // namespace
}  // namespace panel::firewall
