#include "internal/firewall/apply.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/log.h"
#include "internal/firewall/scanbans.h"
#include "internal/system/system.h"

namespace panel::firewall {

namespace {

std::string joinSpace(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// The directory with mode 0750, its missing parents with 0755.
base::Result<void> makeDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST)
    return base::Err("create {}: {}", dir, std::strerror(errno));
  return {};
}

void applySay(base::Writer& log, std::string_view text) { base::Ignore(log.Write(text)); }

}  // namespace

Manager::Manager(ManagerDeps d)
    : deps(std::move(d)),
      clock(deps.clock ? *deps.clock : RealClock()),
      dir(deps.dir.empty() ? deps.cfg.Path("var/firewall") : deps.dir) {}

Manager::~Manager() {
  std::unique_ptr<Pending> p;
  {
    std::scoped_lock lock(fwMu);
    p = std::move(fwPend);
  }
  if (p) p->timer->Stop();
}

base::Result<void> Manager::nftApply(std::string_view script, base::Writer& log) {
  TRY(makeDir(dir));
  // Loading replaces the table and empties its sets: the port-scan bans go back in with what
  // they had left, in the same transaction.
  std::string full(script);
  if (full.find("set scan4 {") != std::string::npos) full += scanBanRestore(scanBans());
  TRY(base::WriteFileAtomic(pendingPath(), full, 0640));
  return system::RunStream(log, "systemd-run",
                           {"--pipe", "--quiet", "--collect", "nft", "-f", pendingPath()});
}

std::string Manager::renderWithBindings(const config::FirewallConfig& fw) {
  Ports p = deps.ports ? deps.ports() : Ports{};
  config::FirewallConfig bound = deps.withBindRules ? deps.withBindRules(fw) : fw;
  return Render(p.TCP, p.UDP, bound);
}

base::Result<void> Manager::fwApply(std::string_view clientIP, base::Writer& log,
                                    const config::FirewallConfig& next) {
  config::FirewallConfig c = next;
  // The address comes from the connection or a proxy's header: only a real address may join
  // the allow-list, never a text that would reach the script.
  if (!clientIP.empty() && validIP(clientIP) && !ipListed(c.Allowlist, clientIP)) {
    c.Allowlist.emplace_back(clientIP);
    applySay(log, fmt::format("==> added your address {} to the allowlist\n", clientIP));
  }
  std::string script;
  if (!c.Filters()) {
    script = std::string(kRemovalScript);
    applySay(log, "==> firewall disabled — removing the panel ruleset\n");
  } else {
    Ports p = deps.ports ? deps.ports() : Ports{};
    config::FirewallConfig bound = deps.withBindRules ? deps.withBindRules(c) : c;
    script = Render(p.TCP, p.UDP, bound);
    TRY(nftValidate(script));
    for (const std::string& w : unusableEntries(c)) applySay(log, "!! " + w + "\n");
    applySay(log, fmt::format("==> applying preset {} (open TCP: {})\n", base::Quote(c.Preset),
                              joinSpace(p.TCP)));
  }
  TRY(nftApply(script, log));
  bool loaded = c.Filters();
  setFWActive(loaded);
  fwArm(std::move(script), std::move(c));
  // Taking the ruleset away cannot lock anyone out: its caller confirms it at once, so the
  // window is not announced.
  if (loaded)
    applySay(log, fmt::format("==> applied — confirm within {}s or the firewall auto-reverts.\n",
                              kConfirmWindow.count()));
  return {};
}

void Manager::fwArm(std::string script, config::FirewallConfig cfg) {
  auto p = std::make_unique<Pending>();
  p->applied = std::move(script);
  p->cfg = std::move(cfg);
  p->deadline = clock.Now() + kConfirmWindow;
  p->timer = clock.AfterFunc(kConfirmWindow, [this] { fwRevert("confirmation timed out"); });
  std::unique_ptr<Pending> old;
  {
    std::scoped_lock lock(fwMu);
    old = std::move(fwPend);
    fwPend = std::move(p);
  }
  // Replaced, not rolled back.
  if (old) old->timer->Stop();
}

void Manager::writeCurrent(std::string_view script) {
  if (!makeDir(dir)) return;
  base::Ignore(base::WriteFileAtomic(currentPath(), script, 0640));
}

base::Result<void> Manager::fwConfirm() {
  std::unique_ptr<Pending> p;
  {
    std::scoped_lock lock(fwMu);
    p = std::move(fwPend);
  }
  if (!p) return {};
  p->timer->Stop();
  writeCurrent(p->applied);
  return deps.cfg.Update([&](config::Config& c) { c.Firewall = p->cfg; });
}

void Manager::fwRevert(std::string_view reason) {
  std::unique_ptr<Pending> p;
  {
    std::scoped_lock lock(fwMu);
    p = std::move(fwPend);
  }
  if (!p) return;
  p->timer->Stop();
  config::FirewallConfig saved = deps.cfg.Get()->Firewall;
  std::string script =
      saved.Filters() ? renderWithBindings(saved) : std::string(kRemovalScript);
  base::NullWriter discard;
  auto r = nftApply(script, discard);
  auto notify = [&](std::string_view level, std::string_view title, const std::string& body) {
    if (deps.notifyAdmins) deps.notifyAdmins("admin_security", level, title, body);
  };
  if (!r) {
    base::Logf("firewall: REVERT FAILED ({}): {}", reason, r.error().message());
    notify("critical", "Firewall revert FAILED",
           "Rolling back an unconfirmed firewall change FAILED (" + std::string(reason) +
               "): " + r.error().message() +
               " — the firewall may be inconsistent; review it in Administration → Firewall.");
    return;
  }
  setFWActive(saved.Filters());
  base::Logf("firewall: reverted ({})", reason);
  notify("warning", "Firewall change auto-reverted",
         "A firewall change was rolled back (" + std::string(reason) +
             ") — it was not confirmed in time, so the previous ruleset was restored.");
}

int64_t Manager::fwPendingSecs() {
  std::scoped_lock lock(fwMu);
  if (!fwPend) return 0;
  auto left = fwPend->deadline - clock.Now();
  if (left <= Clock::time_point::duration::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(left).count();
}

std::optional<config::FirewallConfig> Manager::fwPendingConfig() {
  std::scoped_lock lock(fwMu);
  if (!fwPend) return std::nullopt;
  return fwPend->cfg;
}

void Manager::fwBootApply() {
  // A change waiting for confirmation is what the kernel holds: it is refreshed with the
  // current ports, and the pending record keeps its timer and now names what was loaded, so a
  // later confirmation saves what is really in force.
  std::optional<config::FirewallConfig> pendingCfg;
  {
    std::scoped_lock lock(fwMu);
    if (fwPend) pendingCfg = fwPend->cfg;
  }
  config::FirewallConfig fw = pendingCfg ? *pendingCfg : deps.cfg.Get()->Firewall;
  if (!fw.Filters()) return;
  std::string script = renderWithBindings(fw);
  if (auto r = nftValidate(script); !r) {
    base::Logf("firewall: boot ruleset invalid, not applying: {}", r.error().message());
    return;
  }
  for (const std::string& w : unusableEntries(fw)) base::Logf("firewall: {}", w);
  base::NullWriter discard;
  if (auto r = nftApply(script, discard); !r) {
    base::Logf("firewall: boot apply failed: {}", r.error().message());
    return;
  }
  setFWActive(true);
  if (pendingCfg) {
    std::scoped_lock lock(fwMu);
    if (fwPend) fwPend->applied = script;
    return;
  }
  writeCurrent(script);
  if (fw.XDP && deps.xdpReconcile) deps.xdpReconcile();
}

void Manager::setFWActive(bool on) {
  std::scoped_lock lock(fwMu);
  active = on;
}

bool Manager::fwActive() {
  std::scoped_lock lock(fwMu);
  return active;
}

std::string Manager::fwStatusSnapshot() {
  bool mem = fwActive();
  bool loaded = deps.tableLoaded
                    ? deps.tableLoaded()
                    : system::RunOutput("nft", {"list", "table", "inet", "panel_fw"}).has_value();
  config::FirewallConfig fw = deps.cfg.Get()->Firewall;
  bool f2b = false;
  size_t blocked = 0;
  if (fw.Enabled) {
    f2b = deps.f2bActive ? deps.f2bActive() : f2bActive();
    blocked = (deps.blocked ? deps.blocked(fw) : fwBlockedIPs(fw)).size();
  }
  std::string xdp = R"({"active":false})";
  if (fw.XDP) {
    XDPInfo info = deps.xdpInfo ? deps.xdpInfo() : xdpInfo(xdpInterfaces());
    std::string ifaces;
    for (const auto& i : info.ifaces) {
      if (!ifaces.empty()) ifaces += ',';
      base::AppendQuoteJSON(ifaces, i);
    }
    xdp = fmt::format(R"({{"dropped":{},"ifaces":[{}],"mode":{},"on":{}}})", info.dropped, ifaces,
                      base::QuoteJSON(info.mode), info.on);
  }
  return fmt::format(
      R"({{"active":{},"blocked":{},"enabled":{},"f2b":{},"mem":{},"pendingSecs":{},"preset":{},"xdp":{}}})",
      loaded, blocked, fw.Enabled, f2b, mem, fwPendingSecs(),
      base::QuoteJSON(fw.Preset.empty() ? "balanced" : fw.Preset), xdp);
}

}  // namespace panel::firewall
