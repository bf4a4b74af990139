#pragma once
// Loading the panel's ruleset with a confirmation window. The saved firewall section always
// holds the last confirmed configuration; a change that waits for confirmation lives only in
// the pending record, and an unconfirmed change is rolled back after 60 seconds by loading the
// saved section again, so a rule that locks the administrator out cannot outlive the window.
//
//   firewall::Manager fw(deps);
//   TRY(fw.fwApply(clientIP, jobLog, next));  // loaded and armed
//   TRY(fw.fwConfirm());                      // saved; or fw.fwRevert("cancelled by admin")

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/firewall/clock.h"
#include "internal/firewall/fail2ban.h"
#include "internal/firewall/firewall.h"
#include "internal/firewall/xdp.h"

namespace panel::firewall {

inline constexpr std::chrono::seconds kConfirmWindow{60};

struct ManagerDeps {
  config::Store& cfg;
  // The ports that stay open (firewallPorts of the host's inventory).
  std::function<Ports()> ports;
  // The configuration with the service-binding rules appended; empty: the rules unchanged.
  std::function<config::FirewallConfig(const config::FirewallConfig&)> withBindRules;
  // notifyAdmins(category, level, title, body); empty sends nothing.
  std::function<void(std::string_view, std::string_view, std::string_view, std::string_view)>
      notifyAdmins;
  // The XDP reconcile after a start-up apply (output discarded, nothing installed).
  std::function<void()> xdpReconcile;
  // What the status snapshot asks of the host; empty entries use the real host.
  std::function<bool()> f2bActive;
  std::function<std::vector<FirewallBlockedRow>(const config::FirewallConfig&)> blocked;
  std::function<XDPInfo()> xdpInfo;
  std::function<bool()> tableLoaded;
  // nullptr: the steady clock.
  Clock* clock = nullptr;
  // The directory of pending.nft and current.nft; empty: var/firewall under the panel root.
  std::string dir;
};

class Manager {
 public:
  explicit Manager(ManagerDeps deps);
  ~Manager();

  // Writes pending.nft (0640) and loads it with "systemd-run --pipe --quiet --collect nft -f".
  base::Result<void> nftApply(std::string_view script, base::Writer& log);

  // Renders (or, disabled or "off", removes), checks, loads and arms a change. A client address
  // that is an IP address and that the allow-list does not cover joins the allow-list first.
  base::Result<void> fwApply(std::string_view clientIP, base::Writer& log,
                             const config::FirewallConfig& next);
  // Makes the pending change the saved one; nothing pending: nothing happens.
  base::Result<void> fwConfirm();
  // Rolls the pending change back to the saved section and tells the administrators.
  void fwRevert(std::string_view reason);
  // Whole seconds left in the confirmation window; 0 when nothing is pending.
  int64_t fwPendingSecs();
  // The configuration a change waits with for confirmation; nothing when none waits. A further
  // change builds on it, so that confirming keeps both.
  std::optional<config::FirewallConfig> fwPendingConfig();
  // Re-applies without a confirmation window: the pending change when one waits (its timer
  // kept), otherwise the saved section unless it is disabled or "off".
  void fwBootApply();

  void setFWActive(bool on);
  bool fwActive();

  // The script the saved section gives with the current ports and binding rules.
  std::string renderWithBindings(const config::FirewallConfig& fw);
  // The status snapshot as one line of JSON (the topic "fw" and the status endpoint).
  std::string fwStatusSnapshot();

  std::string pendingPath() const { return dir + "/pending.nft"; }
  std::string currentPath() const { return dir + "/current.nft"; }

 private:
  struct Pending {
    std::string applied;
    config::FirewallConfig cfg;
    std::unique_ptr<Timer> timer;
    Clock::time_point deadline;
  };
  void fwArm(std::string script, config::FirewallConfig cfg);
  void writeCurrent(std::string_view script);

  ManagerDeps deps;
  Clock& clock;
  std::string dir;
  std::mutex fwMu;  // guards fwPend and active
  std::unique_ptr<Pending> fwPend;
  bool active = false;
};

}  // namespace panel::firewall
