/*
 * Exercises the SSH guard from pure text helpers up to whole port changes on a running sshd. The
 * live tests enter a sandbox, build a Host, start the ssh unit, and then drive one or more guards
 * through apply, confirm, revert, deadline check and recovery at start, comparing listening ports,
 * configuration files and notices after the steps. Guards made by one Host share its configuration
 * store, pending directory and clock, so a second guard can take over what an earlier one left on
 * disk. The last test replaces the commands with canned answers and looks at the socket override
 * instead of a live listener.
 */
#include "internal/sshd/guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/sshd/options.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::sshd {
namespace {

using system::testing::ReadText;
using system::testing::WriteFile;

// These helpers are checked on plain strings, so this test needs neither root nor a sandbox.
TEST(SSHGuard, MainConfigEdits) {
  EXPECT_TRUE(sshdIncludesDropInDir("  INCLUDE /etc/ssh/sshd_config.d/*.conf\n"));
  EXPECT_FALSE(sshdIncludesDropInDir("# Include /etc/ssh/sshd_config.d/*.conf\n"));
  EXPECT_FALSE(sshdIncludesDropInDir("Include /etc/other/*.conf\n"));
  // Keyword matching ignores case and accepts a blank, a tab or "=" after the word. A line already
  // commented stays as it is, and PortX is left alone because it is a different keyword. The
  // original spacing survives behind the added "# ", as the indented port line shows.
  EXPECT_EQ(
      commentOutPortLines("#Port 22\nPort 22\n  port\t2200\nPort=2201\nPortX 1\nListenAddress x\n"),
      "#Port 22\n# Port 22   # commented by Panel — port is set in sshd_config.d\n"
      "#   port\t2200   # commented by Panel — port is set in sshd_config.d\n"
      "# Port=2201   # commented by Panel — port is set in sshd_config.d\nPortX 1\n"
      "ListenAddress x\n");
  EXPECT_EQ(normSSHBind(" main ", {}), "main");
  EXPECT_EQ(normSSHBind("10.0.0.2", {"10.0.0.2"}), "10.0.0.2");
  EXPECT_EQ(normSSHBind("10.0.0.3", {"10.0.0.2"}), "");
}

// A fixture inside a private mount and network namespace: a copy of the host's /etc (with
// /etc/ssh and its host keys), Debian's ssh unit run by the service-manager stand-in, and a
// guard over a configuration whose firewall is on.
struct Host {
  system::testing::TempDir root{"sshd-guard"};
  config::Store cfg;
  // Time stands still unless a test moves it, so confirmation windows can be checked to the second
  // without waiting.
  std::chrono::system_clock::time_point clock = std::chrono::system_clock::now();
  int fwApplies = 0;
  std::vector<std::string> notices;

  Host() {
    ::mkdir("/run/sshd", 0755);
    system::SetServiceManagerStandIn(SVCMAN_BIN_DIR);
    ::setenv("SVCMAN_STATE", (root.path() + "/svcman").c_str(), 1);
    auto loaded = config::Load(root.path());
    EXPECT_TRUE(loaded) << loaded.error().message();
    cfg.Set(*loaded);
    EXPECT_TRUE(cfg.Update([](config::Config& c) {
      c.Firewall.Enabled = true;
      c.Firewall.Preset = "balanced";
    }));
    ::unlink(kDropIn);
    // A short main file with a known text lets tests compare the edited file in full, and the
    // drop-in is removed first so that its existence later proves an apply wrote it.
    WriteFile(kMainConfig, "Port 22\nListenAddress 127.0.0.1\nUsePAM no\n");
  }

  // Each call builds a new guard over the same store and pending directory, which is how the tests
  // imitate a panel restart. The callbacks hold a pointer to this Host, so a guard must not
  // outlive it. With watch off, the tests call checkDeadline themselves.
  std::unique_ptr<Guard> guard() {
    return std::make_unique<Guard>(
        GuardDeps{.cfg = cfg,
                  .fwBootApply = [this] { ++fwApplies; },
                  .notifyAdmins =
                      [this](std::string_view, std::string_view title, std::string_view text) {
                        notices.push_back(std::string(title) + ": " + std::string(text));
                      },
                  .serverIPs = [] { return std::vector<std::string>{"127.0.0.1"}; },
                  .pendingDir = root.path() + "/var/ssh-pending",
                  .now = [this] { return clock; },
                  .verifyPause = std::chrono::milliseconds(250),
                  .watch = false});
  }

  // Waits for sshd to listen on exactly port (restarts are asynchronous to the caller).
  bool listensOn(int port) {
    // Up to 300 tries with a pause of 100 ms give a restart about 30 seconds, plus the time the
    // port queries take.
    for (int i = 0; i < 300; ++i) {
      // all_of is true for an empty list, so a stopped sshd has to be ruled out separately. Ports
      // {22, 2222} do not count as listening on 2222, which makes a leftover old port fail the
      // test.
      auto live = sshLivePorts();
      if (!live.empty() && std::all_of(live.begin(), live.end(), [&](int p) { return p == port; }))
        return true;
      ::usleep(100000);
    }
    return false;
  }
};

// The map is moved into the returned function, so the field reader stays valid after the call. A
// field that was not given reads as an empty string.
FormField form(std::map<std::string, std::string> f) {
  return [f = std::move(f)](std::string_view name) {
    auto it = f.find(std::string(name));
    return it == f.end() ? std::string() : it->second;
  };
}

bool haveSshd() { return ::geteuid() == 0 && ::access("/usr/sbin/sshd", X_OK) == 0; }

// Two applies follow each other before the window runs out, to show which state a timeout returns
// to.
TEST(SSHGuard, PortMoveListensThenRevertsWhenNotConfirmed) {
  if (!haveSshd()) GTEST_SKIP() << "needs root and openssh-server";
  system::testing::InSandbox(
      [] {
        // The Host has to be built inside the sandbox, because its constructor overwrites the main
        // sshd configuration.
        Host h;
        ASSERT_TRUE(system::Systemctl({"start", "ssh"}));
        ASSERT_TRUE(h.listensOn(22));
        auto g = h.guard();
        const std::string before = ReadText(kMainConfig);

        // Refusals change nothing.
        EXPECT_EQ(g->sshApply(form({{"maxauthtries", "0"}})),
                  "Max auth tries must be between 1 and 20");
        EXPECT_EQ(g->sshApply(form({{"port", "70000"}})),
                  "Port must be a number between 1 and 65535.");
        EXPECT_EQ(g->sshPendingSecs(), 0);
        EXPECT_FALSE(system::testing::PathExists(kDropIn));

        // An empty string from sshApply means success; otherwise it holds the message for the
        // user.
        ASSERT_EQ(g->sshApply(form({{"port", "2222"}, {"maxauthtries", "4"}})), "");
        EXPECT_TRUE(h.listensOn(2222));
        EXPECT_EQ(h.fwApplies, 2) << "opened before the move, settled after it";
        EXPECT_EQ(g->pendingSSHPort(), "");
        // The full window is left because the test clock has not moved since the apply.
        EXPECT_EQ(g->sshPendingSecs(), 120);
        std::string dropIn = ReadText(kDropIn);
        EXPECT_NE(dropIn.find("Port 2222\n"), std::string::npos) << dropIn;
        EXPECT_NE(dropIn.find("MaxAuthTries 4\n"), std::string::npos) << dropIn;
        // sshd adds up Port lines, so the old one must be commented out or port 22 would stay open
        // too. For most other keywords the first value wins, which is why the Include stands at
        // the top.
        EXPECT_EQ(ReadText(kMainConfig),
                  "Include /etc/ssh/sshd_config.d/*.conf\n# Port 22   # commented by Panel — "
                  "port is set in sshd_config.d\nListenAddress 127.0.0.1\nUsePAM no\n");

        // An apply that keeps the moved port still writes it, or sshd would fall back to 22.
        ASSERT_EQ(g->sshApply(form({{"maxauthtries", "5"}})), "");
        EXPECT_NE(ReadText(kDropIn).find("Port 2222\n"), std::string::npos);
        EXPECT_TRUE(h.listensOn(2222));

        // The second apply started its own 120 seconds at the same clock time. After 119 seconds
        // one is left and nothing is reverted; two more make 121, past the deadline.
        h.clock += std::chrono::seconds(119);
        g->checkDeadline();
        EXPECT_EQ(g->sshPendingSecs(), 1);
        h.clock += std::chrono::seconds(2);
        g->checkDeadline();
        EXPECT_EQ(g->sshPendingSecs(), 0);
        // The second apply replaced the first: its revert point is the moved port.
        EXPECT_TRUE(h.listensOn(2222));
        // The rollback restores the drop-in of the first apply, with 4 tries instead of 5, rather
        // than removing the file.
        EXPECT_NE(ReadText(kDropIn).find("MaxAuthTries 4\n"), std::string::npos);
        // Only the timeout sends a notice; replacing the first pending change sent none.
        ASSERT_EQ(h.notices.size(), 1u);
        EXPECT_EQ(h.notices[0],
                  "SSH change auto-reverted: An SSH configuration change was rolled back "
                  "(confirmation timed out) — it wasn't confirmed in time, so the previous "
                  "settings were restored.");
      },
      true);
}

// Covers the two rollbacks that do not wait for the deadline, then a confirmed change that must
// survive both the deadline and a restart.
TEST(SSHGuard, ExplicitRevertAndRestartRollBackToThePort) {
  if (!haveSshd()) GTEST_SKIP() << "needs root and openssh-server";
  system::testing::InSandbox(
      [] {
        Host h;
        ASSERT_TRUE(system::Systemctl({"start", "ssh"}));
        ASSERT_TRUE(h.listensOn(22));
        const std::string before = ReadText(kMainConfig);
        {
          auto g = h.guard();
          ASSERT_EQ(g->sshApply(form({{"port", "2222"}, {"ssh_bind", "127.0.0.1"}})), "");
          ASSERT_TRUE(h.listensOn(2222));
          // The bind address lives in the panel's configuration rather than just in sshd's files,
          // so a revert has to restore both.
          EXPECT_EQ(h.cfg.Get()->Network.SSHBind, "127.0.0.1");
          g->sshRevert("rolled back by the administrator");
          EXPECT_TRUE(h.listensOn(22));
          EXPECT_EQ(ReadText(kMainConfig), before);
          // No drop-in existed before the apply, so going back means deleting it.
          EXPECT_FALSE(system::testing::PathExists(kDropIn));
          EXPECT_EQ(h.cfg.Get()->Network.SSHBind, "");
          g->sshRevert("again");  // nothing pending: nothing happens
          EXPECT_EQ(h.notices.size(), 1u);
          // Confirming reports false when no change is pending, here because the revert has
          // already ended it.
          EXPECT_FALSE(g->sshConfirm());

          ASSERT_EQ(g->sshApply(form({{"port", "2222"}})), "");
          ASSERT_TRUE(h.listensOn(2222));
        }  // the panel stops with the change unconfirmed
        auto next = h.guard();
        // The clock has not moved since the apply, so this rollback comes from the restart itself
        // and not from an expired window.
        next->recoverAtStart();
        EXPECT_TRUE(h.listensOn(22));
        EXPECT_EQ(ReadText(kMainConfig), before);
        EXPECT_EQ(h.notices.size(), 2u);

        // A confirmed change stays, and is not rolled back by the next start.
        ASSERT_EQ(next->sshApply(form({{"port", "2222"}})), "");
        EXPECT_TRUE(next->sshConfirm());
        EXPECT_FALSE(next->sshConfirm());
        // 500 seconds is well past the 120-second window, so a change still pending would be
        // rolled back here.
        h.clock += std::chrono::seconds(500);
        next->checkDeadline();
        h.guard()->recoverAtStart();
        EXPECT_TRUE(h.listensOn(2222));
      },
      true);
}

TEST(SSHGuard, RefusedConfigurationChangesNothing) {
  if (!haveSshd()) GTEST_SKIP() << "needs root and openssh-server";
  system::testing::InSandbox(
      [] {
        Host h;
        // sshd starts while the file is still valid; the bad directive is written afterwards, so
        // the failure belongs to the apply alone.
        ASSERT_TRUE(system::Systemctl({"start", "ssh"}));
        // An unknown directive in the main file makes sshd's own test fail.
        WriteFile(kMainConfig, "Port 22\nListenAddress 127.0.0.1\nNoSuchDirective yes\n");
        const std::string before = ReadText(kMainConfig);
        auto g = h.guard();
        std::string msg = g->sshApply(form({{"port", "2222"}}));
        EXPECT_TRUE(msg.starts_with("sshd rejected the configuration (nothing was changed): "))
            << msg;
        // The message carries sshd's own output, so the administrator can see which directive is
        // at fault.
        EXPECT_NE(msg.find("NoSuchDirective"), std::string::npos) << msg;
        EXPECT_EQ(ReadText(kMainConfig), before);
        EXPECT_FALSE(system::testing::PathExists(kDropIn));
        EXPECT_EQ(g->sshPendingSecs(), 0);
        // The refusal comes before the firewall is touched, unlike a successful move, which
        // applies it twice.
        EXPECT_EQ(h.fwApplies, 0);
      },
      true);
}

// Socket activation cannot run here: the override and the unit commands are checked against a
// recording runner.
TEST(SSHGuard, SocketModeWritesTheOverride) {
  // No check for root or an installed sshd comes first, since the guard's commands go to the
  // runner below.
  system::testing::InSandbox([] {
    system::testing::TempDir root("sshd-guard");
    config::Store cfg;
    cfg.Set(*config::Load(root.path()));
    ASSERT_TRUE(cfg.Update([](config::Config& c) {
      // With the bind set to "main", the address in the override comes from MainIP.
      c.Network.SSHBind = "main";
      c.Panel.MainIP = "10.9.9.9";
    }));
    ::mkdir("/etc/ssh", 0755);
    WriteFile(kMainConfig, "Include /etc/ssh/sshd_config.d/*.conf\n");
    std::vector<std::string> calls;
    // Name and arguments are joined into one line so that a command can be matched and searched
    // for as text. Commands without a canned answer, such as the daemon reload and the socket
    // restart, are still recorded but return an error.
    Runner run = [&](std::string_view name, const std::vector<std::string>& args) {
      std::string line(name);
      for (const std::string& a : args) line += " " + a;
      calls.push_back(line);
      if (line == "systemctl list-unit-files ssh.service") return system::Output{"ssh.service", {}};
      // An active ssh.socket beside an installed ssh.service is what presents this host as
      // socket-activated.
      if (line == "systemctl is-active ssh.socket") return system::Output{"active\n", {}};
      if (line == "ss -H -tlnp")
        return system::Output{
            "LISTEN 0 4096 0.0.0.0:22 0.0.0.0:* users:((\"systemd\",pid=1,fd=3))\n", {}};
      if (line == "sshd -t") return system::Output{"", {}};
      return system::Output{"", base::Err("exit status 1")};
    };
    Guard g({.cfg = cfg, .run = run, .pendingDir = root.path() + "/p", .watch = false});
    std::string msg = g.sshApply([](std::string_view name) -> std::string {
      if (name == "port") return "2222";
      if (name == "keep_old_port") return "1";
      return "";
    });
    // The port check sees systemd's listener on 22 only, so the move is refused and undone.
    EXPECT_NE(msg.find("still not listening on port 2222"), std::string::npos) << msg;
    EXPECT_FALSE(system::testing::PathExists(kSocketOverride));
    EXPECT_NE(std::find(calls.begin(), calls.end(), "systemctl restart ssh.socket"), calls.end());

    base::StringWriter log;
    // Clearing the record makes the searches below prove that the re-bind itself reloaded and
    // restarted the socket, not the earlier apply.
    calls.clear();
    g.reapplySSHForMainChange(log);
    // The port stays 22, the one systemd is shown listening on, because the refused move to 2222
    // left nothing behind.
    EXPECT_EQ(ReadText(kSocketOverride), RenderSocketOverride({22}, "10.9.9.9"));
    EXPECT_NE(log.str().find("==> SSH re-bound to the new Main IP 10.9.9.9"), std::string::npos);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "systemctl daemon-reload"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "systemctl restart ssh.socket"), calls.end());
  });
}

}  // namespace
}  // namespace panel::sshd
