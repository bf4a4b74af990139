#include "internal/netcfg/revert.h"

#include <unistd.h>

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/codec/codec.h"

namespace panel::netcfg {
namespace {

// The routing lists a routing change replaced, kept for its revert.
struct routingStash {
  std::vector<config::NetRoute> Routes;
  std::vector<config::NetRule> Rules;
  std::vector<config::NetTable> Tables;
  std::vector<config::NetVLAN> VLANs;

  template <class V>
  void fields(V& v) {
    v("Routes", Routes, "routes", {.omitEmpty = true});
    v("Rules", Rules, "rules", {.omitEmpty = true});
    v("Tables", Tables, "tables", {.omitEmpty = true});
    v("VLANs", VLANs, "vlans", {.omitEmpty = true});
  }
};

void removeFile(const std::string& p) { ::unlink(p.c_str()); }

}  // namespace

std::string pendingLabel(const Translate& tr, const std::string& kind) {
  if (kind.empty()) return "";
  if (kind == "routing") return tr("net.pend_routing", {});
  if (kind == "options") return tr("net.pend_options", {});
  if (kind.rfind("iface:", 0) == 0) return tr("net.pend_iface", {{"iface", kind.substr(6)}});
  if (kind.rfind("ifacedown:", 0) == 0)
    return tr("net.pend_ifacedown", {{"iface", kind.substr(10)}});
  return kind;
}

RevertSlot::RevertSlot(config::Store& s, Runner r, Query q, int delay, std::string sysctl,
                       Clock clock)
    : store(s),
      run(std::move(r)),
      query(std::move(q)),
      delaySecs(delay),
      sysctlFile(std::move(sysctl)),
      now(std::move(clock)) {}

double RevertSlot::nowSecs() const {
  using namespace std::chrono;
  return duration<double>((now ? now() : system_clock::now()).time_since_epoch()).count();
}

std::string RevertSlot::scriptPath() const { return store.Path("var/run/netrevert.sh"); }
std::string RevertSlot::markerPath() const { return store.Path("var/run/netrevert.marker"); }
std::string RevertSlot::backupPath() const { return store.Path("var/run/netrevert.bak"); }
std::string RevertSlot::optionsPath() const { return store.Path("var/run/netoptions"); }
std::string RevertSlot::cascadePath() const { return store.Path("var/run/netcascade"); }
std::string RevertSlot::routingStashPath() const { return store.Path("var/run/netroute.prev"); }

bool RevertSlot::revertTimerActive() {
  auto out = query("systemctl", {"is-active", "panel-netrevert.timer"});
  return out && *out == "active";
}

void RevertSlot::cancelRevertTimer() {
  base::NullWriter null;
  base::Ignore(run(null, "systemctl", {"stop", "panel-netrevert.timer"}));
  base::Ignore(run(null, "systemctl",
                   {"reset-failed", "panel-netrevert.timer", "panel-netrevert.service"}));
}

base::Result<void> RevertSlot::RequireIdle() {
  if (!revertPending().first.empty()) return base::Err("{}", kPendingRefusal);
  return {};
}

base::Result<void> RevertSlot::armRevert(const std::string& kind, const std::string& commands,
                                         base::Writer& log) {
  TRY(RequireIdle());
  cancelRevertTimer();
  TRY(base::MkdirAll(dirOf(scriptPath()), 0755));
  std::string script = "#!/bin/sh\n# Brelvane Panel network auto-revert \u2014 DO NOT EDIT.\n" +
                       commands + "\n" +
                       fmt::format("rm -f {} {} {} {} {}\n", scriptPath(), markerPath(),
                                   backupPath(), cascadePath(), optionsPath());
  TRY(base::WriteFileAtomic(scriptPath(), script, 0700));
  int64_t deadline = static_cast<int64_t>(nowSecs()) + delaySecs;
  base::Ignore(base::WriteFileAtomic(markerPath(), fmt::format("{}|{}", kind, deadline), 0600));
  auto scheduled = run(log, "systemd-run",
                       {fmt::format("--on-active={}s", delaySecs), "--unit=panel-netrevert",
                        "--collect", "/bin/sh", scriptPath()});
  if (!scheduled) {
    removeFile(scriptPath());
    removeFile(markerPath());
    return base::Err(scheduled.error().Wrap("could not schedule the safety auto-revert"));
  }
  return {};
}

base::Result<void> RevertSlot::revertNow(base::Writer& log) {
  if (!base::Exists(scriptPath())) return base::Err("no network change is awaiting confirmation");
  cancelRevertTimer();
  base::Ignore(log.Write("==> reverting the pending network change now\n"));
  TRY(run(log, "/bin/sh", {scriptPath()}));
  restoreRoutingStash();
  base::Ignore(log.Write("==> previous network state restored\n"));
  return {};
}

void RevertSlot::confirmRevert() {
  cancelRevertTimer();
  for (const std::string& p : {scriptPath(), markerPath(), backupPath(), routingStashPath()})
    removeFile(p);
}

std::pair<std::string, int64_t> RevertSlot::revertPending() {
  auto marker = base::ReadFile(markerPath());
  if (!marker) {
    // The script removes the marker when it runs: a stash left behind belongs to a change
    // that was reverted outside the panel.
    if (!base::Exists(scriptPath()) && base::Exists(routingStashPath())) restoreRoutingStash();
    return {"", 0};
  }
  if (!revertTimerActive()) {
    confirmRevert();
    // Nobody confirmed the change: the remaps queued with it never run.
    removeFile(cascadePath());
    return {"", 0};
  }
  std::string text(base::TrimSpace(*marker));
  size_t bar = text.find('|');
  if (bar == std::string::npos) return {text, 0};
  std::string kind = text.substr(0, bar), rest = text.substr(bar + 1);
  if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos) return {kind, 0};
  int64_t s = static_cast<int64_t>(std::floor(static_cast<double>(std::stoll(rest)) - nowSecs()));
  return {kind, s > 0 ? s + 1 : 1};
}

base::Result<void> RevertSlot::applyNetOptionsArmed(bool ipv6, bool forwarding,
                                                    base::Writer& log) {
  TRY(RequireIdle());
  auto previous = base::ReadFile(sysctlFile);
  if (previous) {
    TRY(base::MkdirAll(dirOf(backupPath()), 0755));
    TRY(base::WriteFileAtomic(backupPath(), *previous, 0644));
  }
  TRY(applyNetSysctl(run, ipv6, forwarding, log, sysctlFile));
  std::string commands =
      previous ? fmt::format("cp {} {} && sysctl -p {} >/dev/null 2>&1", backupPath(), sysctlFile,
                             sysctlFile)
               : fmt::format("rm -f {} && sysctl --system >/dev/null 2>&1", sysctlFile);
  if (auto armed = armRevert("options", commands, log); !armed) {
    // Nothing may stay applied that cannot be taken back on its own: restore at once.
    if (previous) {
      base::Ignore(writeNetFile(sysctlFile, *previous, 0644));
      base::Ignore(run(log, "sysctl", {"-p", sysctlFile}));
    } else {
      removeFile(sysctlFile);
      base::Ignore(run(log, "sysctl", {"--system"}));
    }
    base::Ignore(log.Write("!! the previous settings were restored\n"));
    return armed;
  }
  base::Ignore(base::WriteFileAtomic(optionsPath(), boolStr(ipv6) + " " + boolStr(forwarding), 0600));
  base::Ignore(log.Write(fmt::format(
      "==> confirm within {} seconds or the previous settings are restored\n", delaySecs)));
  return {};
}

void RevertSlot::commitNetOptions() {
  auto text = base::ReadFile(optionsPath());
  if (!text) return;
  std::vector<std::string> f = base::Fields(*text);
  if (f.size() == 2) {
    base::Ignore(store.Update([&](config::Config& c) {
      c.Network.IPv6Enabled = f[0] == "1";
      c.Network.Forwarding = f[1] == "1";
    }));
  }
  removeFile(optionsPath());
}

base::Result<void> RevertSlot::stashRouting(const config::NetworkConfig& prev) {
  routingStash s{prev.Routes, prev.Rules, prev.Tables, prev.VLANs};
  TRY(base::MkdirAll(dirOf(routingStashPath()), 0755));
  return base::WriteFileAtomic(routingStashPath(), codec::EncodeTOML(s), 0600);
}

void RevertSlot::restoreRoutingStash() {
  auto text = base::ReadFile(routingStashPath());
  if (!text) return;
  routingStash s;
  if (codec::DecodeTOML(*text, s)) {
    base::Ignore(store.Update([&](config::Config& c) {
      c.Network.Routes = s.Routes;
      c.Network.Rules = s.Rules;
      c.Network.Tables = s.Tables;
      c.Network.VLANs = s.VLANs;
    }));
  }
  removeFile(routingStashPath());
}

}  // namespace panel::netcfg
