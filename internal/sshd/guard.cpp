/*
 * Carries a change of the SSH settings from the posted form to a running daemon and back again if
 * nobody confirms it. sshApply validates the form and records the old state in a Pending, stageSSH
 * writes and tests the files, and activateSSH restarts or reloads the daemon and arms the
 * deadline. From there sshConfirm forgets the Pending, while sshRevert, checkDeadline and
 * recoverAtStart hand it to rollBack. applyMu is held through each of these operations and sshMu
 * just briefly around the pending state, so status calls need not wait for an apply; where both
 * are needed, applyMu is taken first.
 */
#include "internal/sshd/guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/sshd/options.h"

namespace panel::sshd {
namespace {

constexpr const char* kPanelPortMark = "   # commented by Panel — port is set in sshd_config.d";

// Any read error gives nullopt, not just a missing file, and the callers treat both as "no such
// file".
std::optional<std::string> readIf(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  return *text;
}

// Writes data atomically with mode unless the file already holds exactly it; returns whether
// the file changed.
base::Result<bool> writeArtifact(const std::string& path, std::string_view data, mode_t mode) {
  // The result false lets callers skip the daemon-reload and restart. The mode is not compared, so
  // a file with equal content keeps the mode it has.
  if (auto cur = readIf(path); cur && *cur == data) return false;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) TRY(base::MkdirAll(path.substr(0, slash), 0755));
  TRY(base::WriteFileAtomic(path, data, mode));
  return true;
}

// Rewrites the file's content where it stands (keeping its mode and owner); a missing file is
// created with 0644.
base::Result<void> writeInPlace(const std::string& path, std::string_view data) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) TRY(base::MkdirAll(path.substr(0, slash), 0755));
  // The mode argument counts only when O_CREAT makes the file, and the umask still applies to it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Err("open {}: {}", path, std::strerror(errno));
  // write may take fewer bytes than asked, so off moves on by what was taken; an interrupted call
  // is repeated from the same offset.
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      int err = errno;
      ::close(fd);
      return base::Err("write {}: {}", path, std::strerror(err));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

// Splits so that joinLines gives back the same text: "a\nb\n" becomes "a", "b" and "", and an
// empty text becomes one empty line. That keeps the final line feed of a rewritten file.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(pos));
      return out;
    }
    out.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

bool activePortLine(std::string_view raw) { return configArgument(raw, "port").has_value(); }

}  // namespace

// An address that is not among serverIPs becomes "" and not an error, so no ListenAddress is
// written for it.
std::string normSSHBind(std::string_view posted, const std::vector<std::string>& serverIPs) {
  std::string v(base::TrimSpace(posted));
  if (v == "main") return v;
  if (std::find(serverIPs.begin(), serverIPs.end(), v) != serverIPs.end()) return v;
  return "";
}

// The line is lowered first, as sshd keywords ignore case. A commented Include does not count, and
// the directory has to appear with its full path.
bool sshdIncludesDropInDir(std::string_view mainCfg) {
  for (const std::string& raw : splitLines(mainCfg)) {
    std::string line = base::ToLower(base::TrimSpace(raw));
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("include") && line.find("/etc/ssh/sshd_config.d/") != std::string::npos)
      return true;
  }
  return false;
}

// "Port 22" becomes "# Port 22" followed by the mark. A line changed once is no longer active, so
// a second pass leaves it alone, and all other lines come through unchanged.
std::string commentOutPortLines(std::string_view mainCfg) {
  std::vector<std::string> lines = splitLines(mainCfg);
  for (std::string& l : lines)
    if (activePortLine(l)) l = "# " + l + kPanelPortMark;
  return joinLines(lines);
}

Guard::Guard(GuardDeps d) : deps(std::move(d)) {
  // Without the watch task the deadline passes unnoticed until someone calls checkDeadline.
  if (!deps.watch) return;
  watcher = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      {
        // The predicate is constantly false, so the wait ends after a second or at a stop request.
        // The lock has to be released before checkDeadline, which locks sshMu itself and would
        // deadlock.
        std::unique_lock lock(sshMu);
        wake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
      }
      if (stop.stop_requested()) return;
      checkDeadline();
    }
  });
}

Guard::~Guard() {
  // The stop request also wakes the wait, so the join does not sit out the second, though it does
  // wait for a rollback already running. A pending change stays in its disk record for
  // recoverAtStart.
  if (watcher.joinable()) {
    watcher.request_stop();
    watcher.join();
  }
}

bool Guard::firewallOn() const {
  auto c = deps.cfg.Get();
  return c->Firewall.Filters();
}

int64_t Guard::sshPendingSecs() const {
  std::scoped_lock lock(sshMu);
  if (!sshPend) return 0;
  // The cast drops fractions, so 119.9 s left shows as 119. Past the deadline the difference is
  // negative until the watch task gets to it, hence the floor of 0.
  auto left = std::chrono::duration_cast<std::chrono::seconds>(sshPend->deadline - deps.now());
  return std::max<int64_t>(0, left.count());
}

std::string Guard::pendingSSHPort() const {
  std::scoped_lock lock(sshMu);
  return sshPendPort > 0 ? std::to_string(sshPendPort) : "";
}

void Guard::setPendingSSHPort(int port) {
  // The lock is gone when this returns, so the firewall apply that follows can call pendingSSHPort
  // without a deadlock.
  std::scoped_lock lock(sshMu);
  sshPendPort = port;
}

std::string Guard::sshApply(const FormField& field) {
  std::scoped_lock serial(applyMu);
  Mode mode = sshDetectMode(deps.run);
  if (!mode.installed) return "OpenSSH server isn't installed on this host.";

  // Everything up to stageSSH only reads and validates, so a return with a message leaves the host
  // as it was. An option whose canonical value is empty is left out of the drop-in.
  std::map<std::string, std::string> values;
  for (const Option& o : Options()) {
    auto [canon, msg] = o.ValidateValue(field(o.LowerKey()));
    if (!msg.empty()) return msg;
    if (!canon.empty()) values[o.LowerKey()] = canon;
  }
  for (const char* key : {"ciphers", "macs", "kexalgorithms"})
    if (std::string list = sanitizeAlgoList(field(key)); !list.empty()) values[key] = list;

  // 0 means that no port was posted, and then the port is not moved.
  int newPort = 0;
  if (std::string_view p = base::TrimSpace(field("port")); !p.empty()) {
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), newPort);
    if (ec != std::errc() || end != p.data() + p.size() || newPort < 1 || newPort > 65535)
      return "Port must be a number between 1 and 65535.";
  }
  // The first port stands for the current one even if sshd listens on several; a move is judged
  // against it.
  int curPort = sshRealPorts(deps.run).front();

  auto c = deps.cfg.Get();
  // The config stores the word "main", while the files get the address it stands for at this
  // moment; reapplySSHForMainChange exists because that address can change. A posted listenaddress
  // is erased, which makes ssh_bind its only source.
  std::string bind = normSSHBind(field("ssh_bind"), deps.serverIPs());
  std::string bindAddr = bind == "main" ? std::string(base::TrimSpace(c->Panel.MainIP)) : bind;
  values.erase("listenaddress");
  if (!bindAddr.empty()) values["listenaddress"] = bindAddr;

  // The snapshot has to be complete before stageSSH writes anything. The had flags tell an empty
  // file from an absent one, since a rollback rewrites the first and deletes the second.
  Pending p;
  p.socketMode = mode.socketActivated;
  // With port 22 in use, a posted 22 or no port at all is no move; 2222 is one.
  p.portMoved = newPort >= 1 && newPort != curPort;
  p.prevBind = c->Network.SSHBind;
  p.bindChanged = bind != c->Network.SSHBind;
  if (auto d = readIf(kDropIn)) p.prevDropIn = *d, p.hadDropIn = true;
  if (p.socketMode) {
    if (auto s = readIf(kSocketOverride)) p.prevSocket = *s, p.hadSocket = true;
  }

  // When staging fails after a file was changed, stageSSH has already put the old files back, so
  // the message can be returned as it is.
  if (std::string msg = stageSSH(p, values, newPort, curPort, bindAddr, field); !msg.empty())
    return msg;
  // The binding is saved once sshd has accepted the files and before the daemon is touched, so a
  // failed save needs the files restored but no restart.
  if (auto saved = deps.cfg.Update([&](config::Config& cc) { cc.Network.SSHBind = bind; });
      !saved) {
    restoreSSHFiles(p);
    if (p.socketChanged) (void)deps.run("systemctl", {"daemon-reload"});
    return "Couldn't save the SSH binding: " + saved.error().message();
  }
  bool restart = p.portMoved || p.socketChanged || p.bindChanged;
  return activateSSH(p, mode, newPort, restart);
}

std::string Guard::stageSSH(Pending& p, const std::map<std::string, std::string>& values,
                            int newPort, int curPort, const std::string& bindAddr,
                            const FormField& field) {
  // Once the panel has moved the port, the main file's Port lines stay commented out and the
  // drop-in is where the port lives: every later drop-in keeps a Port line, of the new port or
  // of the current one.
  bool movedBefore = p.hadDropIn && [&] {
    for (const std::string& l : splitLines(p.prevDropIn))
      if (activePortLine(l)) return true;
    return false;
  }();
  // In socket mode systemd owns the listening port, which then goes into the socket override and
  // not into the drop-in.
  bool writePort = !p.socketMode && (p.portMoved || movedBefore);
  // If an earlier apply moved the port to 2222 and this one changes another option, movedBefore is
  // true and the drop-in gets Port 2222 again. Without it no active Port line would be left.
  int port = p.portMoved ? newPort : curPort;
  if (auto w = writeArtifact(kDropIn, Render(values, writePort, port, ""), 0644); !w)
    return "Couldn't write the SSH config: " + w.error().message();

  if (auto main = readIf(kMainConfig)) {
    std::string text = *main;
    // The Include goes to the top because sshd keeps the first value it meets for most keywords,
    // so the drop-in wins over the lines below.
    if (!sshdIncludesDropInDir(text)) text = "Include /etc/ssh/sshd_config.d/*.conf\n" + text;
    // Port lines add up instead of overriding each other, so one left in the main file would keep
    // the old port open as well.
    if (writePort) text = commentOutPortLines(text);
    // hadMainCfg is set just when the main file is about to change, and before the write, so that
    // a write that fails halfway is undone too. An untouched file is not rewritten by a rollback.
    if (text != *main) {
      p.prevMainCfg = *main;
      p.hadMainCfg = true;
      if (auto w = writeInPlace(kMainConfig, text); !w) {
        restoreSSHFiles(p);
        return "Couldn't update /etc/ssh/sshd_config: " + w.error().message();
      }
    }
  }

  if (p.socketMode) {
    std::vector<int> ports;
    // A move from 22 to 2222 lists 2222, and 22 as well when keep_old_port is posted. Without a
    // move, the override is left alone if there is neither an address to bind nor an override yet;
    // otherwise it is written with the current ports, which also clears an address no longer
    // wanted.
    bool write = true;
    if (p.portMoved) {
      ports.push_back(newPort);
      if (!field("keep_old_port").empty() && curPort > 0) ports.push_back(curPort);
    } else if (bindAddr.empty() && !p.hadSocket) {
      write = false;
    } else {
      ports = sshRealPorts(deps.run);
    }
    if (write) {
      auto w = writeArtifact(kSocketOverride, RenderSocketOverride(ports, bindAddr), 0644);
      if (!w) {
        restoreSSHFiles(p);
        return "Couldn't write the SSH socket override: " + w.error().message();
      }
      // systemd reads the override again only after a daemon-reload. If the content was the same,
      // neither this nor a restart on its account is needed.
      if (*w) (void)deps.run("systemctl", {"daemon-reload"});
      p.socketChanged = *w;
    }
  }

  // The test gets no text of its own, so the files must be in place first. The running daemon has
  // not been reloaded yet and goes on with its old settings while they are checked.
  if (auto t = sshTestConfig(deps.run); !t) {
    restoreSSHFiles(p);
    if (p.socketChanged) (void)deps.run("systemctl", {"daemon-reload"});
    return "sshd rejected the configuration (nothing was changed): " + t.error().message();
  }
  return "";
}

// Under socket activation the listening socket belongs to the socket unit, so that is the one
// restarted. The results are ignored here; for a moved port verifySSHPort looks at the outcome.
void Guard::reloadSSH(const Mode& mode, bool restart) {
  if (!restart) {
    (void)deps.run("systemctl", {"reload", mode.serviceUnit});
  } else if (mode.socketActivated) {
    (void)deps.run("systemctl", {"restart", mode.socketUnit});
  } else {
    (void)deps.run("systemctl", {"restart", mode.serviceUnit});
  }
}

// Looks up to 12 times with 11 pauses between, which is 2.75 s at the default of 250 ms. False
// needs a probe that listed ports without this one; if all probes listed nothing, there is no
// evidence against the move and the answer is true.
bool Guard::verifySSHPort(int port) {
  bool sawAny = false;
  for (int i = 0; i < 12; ++i) {
    std::vector<int> live = sshLivePorts(deps.run);
    sawAny = sawAny || !live.empty();
    if (std::find(live.begin(), live.end(), port) != live.end()) return true;
    if (i < 11) std::this_thread::sleep_for(deps.verifyPause);
  }
  return !sawAny;
}

std::string Guard::activateSSH(Pending& p, const Mode& mode, int newPort, bool restart) {
  bool fw = firewallOn();
  // The firewall has to let the new port in before sshd moves there, or the administrator would be
  // cut off. The port is set first, because the firewall apply asks for it.
  if (p.portMoved && fw) {
    setPendingSSHPort(newPort);
    deps.fwBootApply();
  }
  reloadSSH(mode, restart);
  if (p.portMoved && !verifySSHPort(newPort)) {
    // The same steps backwards: the in-flight port is cleared, then files and binding return, the
    // daemon restarts on them, and last the firewall is applied without the new port. Nothing has
    // been armed yet, so sshPend is not touched.
    setPendingSSHPort(0);
    restoreSSHFiles(p);
    if (p.socketChanged) (void)deps.run("systemctl", {"daemon-reload"});
    (void)deps.cfg.Update([&](config::Config& c) { c.Network.SSHBind = p.prevBind; });
    reloadSSH(mode, true);
    if (fw) deps.fwBootApply();
    return fmt::format(
        "The configuration was written, but sshd is still not listening on port {} — the change "
        "didn't take effect and was rolled back. The most likely cause is a conflicting Port line "
        "elsewhere in /etc/ssh/sshd_config; remove it and try again.",
        newPort);
  }
  setPendingSSHPort(0);
  if (fw) deps.fwBootApply();
  armSSHRevert(std::move(p));
  return "";
}

// The window starts here, after the restart and the port check, so those do not use it up. If a
// move from 22 to 2222 is unconfirmed and a second apply moves on to 2200, the revert goes back to
// 2222.
void Guard::armSSHRevert(Pending p) {
  p.deadline = deps.now() + kConfirmWindow;
  // A change still pending is replaced, not rolled back: this snapshot, taken from the files as
  // they were just before this apply, is the revert point.
  savePending(p);
  // Taken after the record is on disk, so status calls do not wait for those writes.
  std::scoped_lock lock(sshMu);
  sshPend = std::move(p);
}

// If the deadline's rollback got applyMu first, sshPend is already empty and the answer is false.
// Holding applyMu through dropPending keeps a new apply from writing its record just before the
// files are deleted.
bool Guard::sshConfirm() {
  std::scoped_lock serial(applyMu);
  {
    std::scoped_lock lock(sshMu);
    if (!sshPend) return false;
    sshPend.reset();
  }
  dropPending();
  return true;
}

void Guard::sshRevert(std::string_view reason) {
  std::scoped_lock serial(applyMu);
  std::optional<Pending> p;
  {
    std::scoped_lock lock(sshMu);
    // The swap takes the change out of sshPend, so it cannot be rolled back a second time.
    p.swap(sshPend);
    sshPendPort = 0;
  }
  if (p) rollBack(std::move(*p), reason);
}

void Guard::checkDeadline() {
  // Waits for a running apply, so the deadline is compared with the change that is pending once
  // that apply is done.
  std::scoped_lock serial(applyMu);
  std::optional<Pending> p;
  {
    std::scoped_lock lock(sshMu);
    if (!sshPend || deps.now() < sshPend->deadline) return;
    p.swap(sshPend);
    sshPendPort = 0;
  }
  rollBack(std::move(*p), "confirmation timed out");
}

// Rolls back whatever whole record it finds, even if its 120 s would not be over. It belongs
// before the first apply, whose own record it would otherwise load.
void Guard::recoverAtStart() {
  std::scoped_lock serial(applyMu);
  std::optional<Pending> p = loadPending();
  if (!p) return;
  rollBack(std::move(*p), "the panel restarted before it was confirmed");
}

// The caller holds applyMu and has taken p out of sshPend. The record is dropped after the files
// are restored, so a stop in between leaves it for recoverAtStart, and repeating the restore gives
// the same files.
void Guard::rollBack(Pending p, std::string_view reason) {
  restoreSSHFiles(p);
  dropPending();
  Mode mode = sshDetectMode(deps.run);
  if (p.socketChanged) (void)deps.run("systemctl", {"daemon-reload"});
  if (p.bindChanged)
    (void)deps.cfg.Update([&](config::Config& c) { c.Network.SSHBind = p.prevBind; });
  // The same three flags that made sshApply choose a restart choose it on the way back.
  reloadSSH(mode, p.portMoved || p.socketChanged || p.bindChanged);
  if ((p.portMoved || p.bindChanged) && firewallOn()) deps.fwBootApply();
  base::Logf("ssh: reverted ({})", reason);
  deps.notifyAdmins("warning", "SSH change auto-reverted",
                    "An SSH configuration change was rolled back (" + std::string(reason) +
                        ") — it wasn't confirmed in time, so the previous settings were restored.");
}

void Guard::restoreSSHFiles(const Pending& p) {
  if (p.hadDropIn) {
    (void)writeInPlace(kDropIn, p.prevDropIn);
  } else {
    ::unlink(kDropIn);
  }
  // Staging writes the override in socket mode only, so in the other mode it was not recorded and
  // must not be deleted here.
  if (p.socketMode) {
    if (p.hadSocket) {
      (void)writeInPlace(kSocketOverride, p.prevSocket);
    } else {
      ::unlink(kSocketOverride);
    }
  }
  if (p.hadMainCfg) (void)writeInPlace(kMainConfig, p.prevMainCfg);
}

// The record on disk: the old files as they were, then a list of flags written last, so that a
// record whose flags are there is whole.
void Guard::savePending(const Pending& p) {
  // An empty pendingDir turns the disk record off; the change is then kept in memory alone.
  if (deps.pendingDir.empty()) return;
  const std::string& dir = deps.pendingDir;
  if (!base::MkdirAll(dir, 0700)) return;
  (void)base::WriteFileAtomic(dir + "/dropin", p.prevDropIn, 0600);
  (void)base::WriteFileAtomic(dir + "/socket", p.prevSocket, 0600);
  (void)base::WriteFileAtomic(dir + "/main", p.prevMainCfg, 0600);
  (void)base::WriteFileAtomic(dir + "/bind", p.prevBind, 0600);
  // One name to a line, closed by "end": a moved port in socket mode may give
  // "portMoved\nsocketMode\nend\n". The deadline is not stored, as a restart rolls back regardless
  // of it.
  std::string flags;
  for (auto [name, on] : {std::pair{"hadDropIn", p.hadDropIn},
                          {"hadSocket", p.hadSocket},
                          {"hadMainCfg", p.hadMainCfg},
                          {"portMoved", p.portMoved},
                          {"socketMode", p.socketMode},
                          {"socketChanged", p.socketChanged},
                          {"bindChanged", p.bindChanged}})
    if (on) flags += std::string(name) + "\n";
  (void)base::WriteFileAtomic(dir + "/flags", flags + "end\n", 0600);
}

std::optional<Guard::Pending> Guard::loadPending() const {
  if (deps.pendingDir.empty()) return std::nullopt;
  const std::string& dir = deps.pendingDir;
  auto flags = readIf(dir + "/flags");
  if (!flags || !flags->ends_with("end\n")) return std::nullopt;
  // A substring search up to the line feed, so a new flag must not have a name that is the ending
  // of another.
  auto has = [&](std::string_view name) {
    return flags->find(std::string(name) + "\n") != std::string::npos;
  };
  Pending p;
  p.prevDropIn = readIf(dir + "/dropin").value_or("");
  p.prevSocket = readIf(dir + "/socket").value_or("");
  p.prevMainCfg = readIf(dir + "/main").value_or("");
  p.prevBind = readIf(dir + "/bind").value_or("");
  p.hadDropIn = has("hadDropIn");
  p.hadSocket = has("hadSocket");
  p.hadMainCfg = has("hadMainCfg");
  p.portMoved = has("portMoved");
  p.socketMode = has("socketMode");
  p.socketChanged = has("socketChanged");
  p.bindChanged = has("bindChanged");
  return p;
}

void Guard::dropPending() {
  if (deps.pendingDir.empty()) return;
  // The flags go first: without them loadPending ignores the rest, so a deletion cut short does
  // not leave a record that looks whole.
  for (const char* f : {"flags", "dropin", "socket", "main", "bind"})
    ::unlink((deps.pendingDir + "/" + f).c_str());
}

void Guard::reapplySSHForMainChange(base::Writer& log) {
  std::scoped_lock serial(applyMu);
  auto c = deps.cfg.Get();
  std::string ip(base::TrimSpace(c->Panel.MainIP));
  if (c->Network.SSHBind != "main" || ip.empty()) return;
  Mode mode = sshDetectMode(deps.run);
  if (!mode.installed) return;
  if (!mode.socketActivated) {
    base::Ignore(log.Write(fmt::format(
        "!! SSH is pinned to the Main IP — re-save the SSH page so ListenAddress follows {}\n",
        ip)));
    return;
  }
  // Keeps the ports sshd has now and replaces the address. This change is not armed for a
  // rollback, and an override that already names the address ends the call without a restart.
  auto w = writeArtifact(kSocketOverride, RenderSocketOverride(sshRealPorts(deps.run), ip), 0644);
  if (!w) {
    base::Ignore(
        log.Write(fmt::format("!! SSH re-bind to {} failed: {}\n", ip, w.error().message())));
    return;
  }
  if (!*w) return;
  // The order matters: systemd must load the new override before the socket unit is restarted with
  // it.
  for (std::vector<std::string> args : {std::vector<std::string>{"daemon-reload"},
                                        std::vector<std::string>{"restart", mode.socketUnit}}) {
    system::Output out = deps.run("systemctl", args);
    base::Ignore(log.Write(out.text));
  }
  base::Ignore(log.Write(fmt::format("==> SSH re-bound to the new Main IP {}\n", ip)));
}

}  // namespace panel::sshd
