#pragma once
// The guarded change of the SSH server. An apply snapshots the host files it touches, writes the
// managed drop-in (and, where needed, the socket override and the main sshd_config), lets sshd
// test the result, reloads or restarts the daemon, checks that a moved port really listens, and
// keeps the old files until the administrator confirms. Without a confirmation within 120
// seconds the old files come back and the daemon is reloaded or restarted. The pending change is
// also written to disk, so that a panel that stops before the deadline rolls it back when it
// starts again. Applies, confirmations and rollbacks are serialised with each other.
//
//   sshd::Guard guard({.cfg = cfg, .fwBootApply = fw, .notifyAdmins = notify,
//                      .serverIPs = system::ServerIPs, .pendingDir = cfg.Path("var/ssh-pending")});
//   guard.recoverAtStart();
//   std::string msg = guard.sshApply(field);  // "" means applied and waiting for confirmation

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/sshd/probes.h"

namespace panel::sshd {

struct GuardDeps {
  config::Store& cfg;
  Runner run = hostRunner();
  // Re-applies the saved firewall without a confirmation window (the firewall's boot apply).
  std::function<void()> fwBootApply = [] {};
  // Notifies every administrator in the category "admin_security".
  std::function<void(std::string_view level, std::string_view title, std::string_view text)>
      notifyAdmins = [](std::string_view, std::string_view, std::string_view) {};
  std::function<std::vector<std::string>()> serverIPs = system::ServerIPs;
  // Where the pending change is kept on disk (a directory of the panel's own).
  std::string pendingDir;
  // The clock of the confirmation deadline; tests advance their own and call checkDeadline.
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  std::chrono::milliseconds verifyPause{250};
  // Whether a background task watches the deadline (tests drive checkDeadline themselves).
  bool watch = true;
};

// The form of the apply: a field's posted value, "" when absent.
using FormField = std::function<std::string(std::string_view name)>;

class Guard {
 public:
  static constexpr std::chrono::seconds kConfirmWindow{120};

  explicit Guard(GuardDeps deps);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // The whole transaction; "" means success and a pending confirmation, else the message.
  std::string sshApply(const FormField& field);
  // Keeps the pending change; false when nothing was pending.
  bool sshConfirm();
  // Restores the pending change's files now; nothing when nothing is pending.
  void sshRevert(std::string_view reason);
  // Whole seconds left to confirm; 0 without a pending change.
  int64_t sshPendingSecs() const;
  // The port the firewall must open while a move is in flight, in decimal; "" when none.
  std::string pendingSSHPort() const;
  void setPendingSSHPort(int port);
  // Re-binds a socket-activated sshd pinned to the main IP after that address changed.
  void reapplySSHForMainChange(base::Writer& log);
  // Rolls back a change that a previous run of the panel left unconfirmed on disk.
  void recoverAtStart();
  // Rolls back the pending change when its deadline has passed (the watch task calls it).
  void checkDeadline();

  struct Pending {
    std::string prevDropIn;
    bool hadDropIn = false;
    std::string prevSocket;
    bool hadSocket = false;
    std::string prevMainCfg;
    bool hadMainCfg = false;
    bool portMoved = false;
    bool socketMode = false;
    bool socketChanged = false;
    std::string prevBind;  // ssh_bind before the change
    bool bindChanged = false;
    std::chrono::system_clock::time_point deadline;
  };

 private:
  bool firewallOn() const;
  std::string stageSSH(Pending& p, const std::map<std::string, std::string>& values, int newPort,
                       int curPort, const std::string& bindAddr, const FormField& field);
  std::string activateSSH(Pending& p, const Mode& mode, int newPort, bool restart);
  void reloadSSH(const Mode& mode, bool restart);
  bool verifySSHPort(int port);
  void restoreSSHFiles(const Pending& p);
  void armSSHRevert(Pending p);
  void rollBack(Pending p, std::string_view reason);
  void savePending(const Pending& p);
  std::optional<Pending> loadPending() const;
  void dropPending();

  GuardDeps deps;
  std::mutex applyMu;        // serialises applies, rollbacks and the main-IP re-bind
  mutable std::mutex sshMu;  // guards sshPend and sshPendPort
  std::optional<Pending> sshPend;
  int sshPendPort = 0;
  std::condition_variable_any wake;  // with sshMu: the watch task's sleep
  std::jthread watcher;
};

// The binding of the form as stored: "main", one of the server's addresses, or "" for all.
std::string normSSHBind(std::string_view posted, const std::vector<std::string>& serverIPs);
// Whether the main file has an active Include of the drop-in directory.
bool sshdIncludesDropInDir(std::string_view mainCfg);
// The main file with every active Port line commented out.
std::string commentOutPortLines(std::string_view mainCfg);

}  // namespace panel::sshd
