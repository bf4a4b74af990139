/*
 * Moves websites, their DNS address records and the panel's Main IP from one server address to
 * another. An interface edit that drops addresses still in use is turned into old-to-new pairs by
 * stashCascade and kept in a stash file, which runIfaceCascade later reads, carries out and
 * deletes. Each pair goes through runIPChange, or through retargetMainIP when the old address is
 * the Main IP; changeMainIP is the separate path that moves only what follows the Main IP. Plans
 * are rebuilt from the config and the hooks at each step, so the point at which the new Main IP is
 * stored decides what a plan contains. Most step failures are written to the log and the work goes
 * on.
 */
#include "internal/netcfg/ipmove.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace panel::netcfg {
namespace {

// A failed log write is dropped, so a closed or broken log can't stop a move halfway.
void logLine(base::Writer& log, const std::string& line) { base::Ignore(log.Write(line)); }

bool isAddrRecord(const dns::RR& r) { return r.Type == "A" || r.Type == "AAAA"; }

// replaceIPInList: every oldIP becomes newIP, later repeats dropped, order kept.
std::vector<std::string> replaceIPInList(const std::vector<std::string>& list,
                                         const std::string& oldIP, const std::string& newIP) {
  std::vector<std::string> out;
  for (const std::string& ip : list) {
    const std::string& v = ip == oldIP ? newIP : ip;
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}

// How a zone edit ended: unread (the zone could not be read), unchanged, or the write's result.
struct ZoneEdit {
  // Set only from inside the modify callback, so false means the callback never ran and result
  // holds the reason.
  bool read = false;
  bool changed = false;
  // Also an error when nothing changed, so callers must test read and changed before treating this
  // as a failed write.
  base::Result<void> result;
};

// Runs edit over a zone's user records through modify; edit returns whether it changed any.
ZoneEdit editZone(const IPMoveHooks& h, const std::string& zone,
                  const std::function<bool(std::vector<dns::RR>&)>& edit) {
  ZoneEdit out;
  out.result = h.modifyRecords(zone, [&](std::vector<dns::RR>& rows) -> base::Result<void> {
    out.read = true;
    out.changed = edit(rows);
    // Nothing to write: the error stops the apply and is not reported.
    if (!out.changed) return base::Err("unchanged");
    return {};
  });
  return out;
}

}  // namespace

std::vector<std::string> removedIPv4s(const std::vector<std::string>& current, const IfaceEdit& e) {
  std::set<std::string> kept;
  if (e.Method4 == "manual")
    for (const std::string& a : e.Addresses) kept.insert(plainIP(a));
  std::vector<std::string> out;
  for (const std::string& a : current) {
    std::string ip = plainIP(a);
    if (!ip.empty() && !kept.count(ip) && ip.find(':') == std::string::npos) out.push_back(ip);
  }
  return out;
}

// Takes the first usable IPv4 address in the order the edit lists them. An empty string means the
// edit names no fixed address, and cascadePairs then has no target to move to.
std::string newPrimaryIP(const IfaceEdit& e) {
  if (e.Method4 != "manual") return "";
  for (const std::string& a : e.Addresses)
    if (std::string ip = plainIP(a); !ip.empty() && ip.find(':') == std::string::npos) return ip;
  return "";
}

RemapPairs cascadePairs(const std::vector<std::string>& current, const IfaceEdit& e,
                        const std::function<IPBind(const std::string&)>& uses) {
  RemapPairs out;
  std::string primary = newPrimaryIP(e);
  if (primary.empty()) return out;
  for (const std::string& ip : removedIPv4s(current, e))
    if (ip != primary && uses(ip).Any()) out[ip] = primary;
  return out;
}

// Writes one "from to" line per pair, the form readCascadeStash splits back into two words.
void writeCascadeStash(const std::string& path, const RemapPairs& pairs) {
  std::string text;
  for (const auto& [from, to] : pairs) text += fmt::format("{} {}\n", from, to);
  if (!base::MkdirAll(dirOf(path), 0755)) return;
  base::Ignore(base::WriteFileAtomic(path, text, 0600));
}

// An unreadable file gives nullopt, while a readable one without valid lines gives an empty map.
// Lines that don't hold exactly two words are skipped, and a repeated first word keeps its last
// target.
std::optional<RemapPairs> readCascadeStash(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  RemapPairs out;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    // The last line may lack a newline; its end is then the end of the text, and start steps past
    // it to finish the loop.
    if (end == std::string::npos) end = text->size();
    std::vector<std::string> words = base::Fields(std::string_view(*text).substr(start, end - start));
    if (words.size() == 2) out[words[0]] = words[1];
    start = end + 1;
  }
  return out;
}

// The returned chooser owns its copy of the address, so it may outlive the caller's string, and it
// gives the same answer for every site.
ipplan::TargetChooser constTarget(std::string ip) {
  return [ip = std::move(ip)](const ipplan::Site&) { return ip; };
}

IPMoves::IPMoves(config::Store& c, IPMoveHooks hooks,
                 std::function<std::vector<std::string>()> ips, std::string stash)
    : cfg(c), h(std::move(hooks)), serverIPv4s(std::move(ips)), stashPath(std::move(stash)) {}

// Gathers a fresh snapshot for planning: sites, Main IP, the addresses of each account and the
// master zones. If the sites can't be listed, the snapshot simply has none. MainIP must be filled
// in before the account loop, which passes it to planIPs.
IPMoves::PlanState IPMoves::planState() {
  PlanState st;
  if (auto sites = h.listSites())
    for (const model::Site& s : *sites) st.in.Sites.push_back({s.ID, s.Owner, s.Domain, s.BindIPs});
  st.in.MainIP = cfg.Get()->Panel.MainIP;
  std::vector<std::string> host = serverIPv4s();
  for (const auto& [user, allowed] : h.accountAllowedIPs()) {
    st.in.AccountIPs[user] = ipplan::planIPs(allowed, host, st.in.MainIP);
    // One allowed address present on this server is enough to put the account in ownIPs;
    // remapMainFollowingRecords then leaves its sites alone.
    if (std::any_of(allowed.begin(), allowed.end(), [&](const std::string& ip) {
          return std::find(host.begin(), host.end(), ip) != host.end();
        }))
      st.ownIPs.insert(user);
  }
  st.in.Zones = h.masterZones();
  return st;
}

ipplan::Input IPMoves::ipPlanInput() { return planState().in; }

// Each site is counted once, under the address it resolves to, so sites without an address of
// their own are included.
std::map<std::string, int64_t> IPMoves::ipSiteCounts() {
  ipplan::Input in = ipPlanInput();
  std::map<std::string, int64_t> out;
  for (const ipplan::Site& s : in.Sites) ++out[in.ResolveIP(s)];
  return out;
}

// Compares record contents as text, so an address must be spelled the same way to count. A zone
// that can't be read adds nothing.
int64_t IPMoves::countZoneA(const std::string& ip) {
  int64_t n = 0;
  for (const std::string& zone : h.masterZones()) {
    auto records = h.zoneRecords(zone);
    if (!records) continue;
    n += std::count_if(records->begin(), records->end(),
                       [&](const dns::RR& r) { return isAddrRecord(r) && r.Content == ip; });
  }
  return n;
}

// Every call rebuilds the plan input and reads all master zones, so results are worth keeping when
// asked for more than once, as stashCascade does.
IPBind IPMoves::bindingsFor(const std::string& ip) {
  IPBind b;
  b.Main = ip == cfg.Get()->Panel.MainIP;
  b.Sites = static_cast<int64_t>(ipPlanInput().Affected(ip).size());
  b.Records = countZoneA(ip);
  return b;
}

// Joins the configured shared addresses with those the plans allow, without repeats and in sorted
// text order. A plan open to all addresses adds every server address, or the configured panel
// addresses when the server reports none.
std::vector<std::string> IPMoves::sharedIPSet() {
  auto c = cfg.Get();
  std::set<std::string> out(c->Network.SharedIPs.begin(), c->Network.SharedIPs.end());
  if (auto plans = h.listPlans()) {
    std::vector<std::string> all = serverIPv4s();
    if (all.empty()) all = c->Panel.IPs;
    for (const model::Plan& p : *plans) {
      const std::vector<std::string>& ips = p.AllIPs ? all : p.AllowedIPs;
      out.insert(ips.begin(), ips.end());
    }
  }
  out.erase("");
  return {out.begin(), out.end()};
}

// Replaces the whole stored list rather than adding to it, so callers pass the complete pool.
base::Result<void> IPMoves::setSharedPool(std::vector<std::string> ips) {
  std::sort(ips.begin(), ips.end());
  return cfg.Update([&](config::Config& c) { c.Network.SharedIPs = ips; });
}

// ---- the cascade ---------------------------------------------------------------------------

void IPMoves::stashCascade(const std::vector<std::string>& previous, base::Writer& log,
                           const IfaceEdit& e) {
  if (!e.Cascade) return;
  // Keeps the uses found while choosing pairs, so the log lines below can describe them without
  // scanning the zones again.
  std::map<std::string, IPBind> uses;
  RemapPairs pairs = cascadePairs(previous, e, [&](const std::string& ip) {
    return uses[ip] = bindingsFor(ip);
  });
  if (pairs.empty()) return;
  writeCascadeStash(stashPath, pairs);
  for (const auto& [from, to] : pairs)
    logLine(log, fmt::format("==> queued: remap {} ({}) \u2192 {} when you confirm\n", from,
                             uses[from].Hint(), to));
}

// A missing stash and one without valid pairs both mean nothing is pending.
bool IPMoves::cascadePending() {
  auto pairs = readCascadeStash(stashPath);
  return pairs && !pairs->empty();
}

base::Result<void> IPMoves::runIfaceCascade(base::Writer& log) {
  RemapPairs pairs = readCascadeStash(stashPath).value_or(RemapPairs{});
  // Failures are collected so that one pair can't stop the others. The stash is removed after the
  // loop whatever the outcome, so a failed pair is reported here and not run again from the stash.
  std::vector<std::string> failed;
  for (const auto& [from, to] : pairs) {
    // The Main IP is read again for each pair, because retargetMainIP changes it during the loop.
    auto moved = from == cfg.Get()->Panel.MainIP ? retargetMainIP(from, to, log)
                                                 : runIPChange(from, constTarget(to), log);
    if (!moved) failed.push_back(moved.error().message());
  }
  ::unlink(stashPath.c_str());
  if (!failed.empty()) return base::Err("{}", fmt::join(failed, "; "));
  return {};
}

// The two steps are independent: the host identity is updated even if saving the config failed,
// and both failures are only logged.
void IPMoves::storeMainIP(const std::string& ip, base::Writer& log) {
  if (auto saved = cfg.Update([&](config::Config& c) { c.Panel.MainIP = ip; }); !saved)
    logLine(log, fmt::format("!! save config: {}\n", saved.error().message()));
  if (auto hosts = h.setHostIdentity(ip, cfg.Get()->Panel.Hostname); !hosts)
    logLine(log, fmt::format("!! update /etc/hosts: {}\n", hosts.error().message()));
}

base::Result<void> IPMoves::retargetMainIP(const std::string& oldIP, const std::string& newIP,
                                           base::Writer& log) {
  logLine(log, fmt::format("==> Main IP {} \u2192 {}\n", oldIP, newIP));
  // Stored before runIPChange, whose plan reads the Main IP from the config and so is built with
  // the new one.
  storeMainIP(newIP, log);
  base::Result<void> moved = runIPChange(oldIP, constTarget(newIP), log);
  // Catches address records still holding the old address, including those that belong to no moved
  // site.
  for (const std::string& zone : h.masterZones()) remapZoneAll(zone, oldIP, newIP, log);
  // Mail, FTP, SSH and the firewall follow the Main IP here as on the Main IP form.
  reapplyServicesForMainChange(log);
  logLine(log, fmt::format("!! note: verify the panel/mail hostname A records + any external DNS "
                           "still point at {}\n",
                           newIP));
  // Reports only the outcome of moving the sites; trouble in the other steps is found in the log.
  return moved;
}

// Unlike retargetMainIP, this leaves site bindings, account allowances and the shared pool as they
// are, so the old address stays usable for sites bound to it. An empty or unchanged new address
// does nothing.
void IPMoves::changeMainIP(const std::string& oldIP, const std::string& newIP, base::Writer& log) {
  if (newIP.empty() || newIP == oldIP) return;
  logLine(log, fmt::format("==> Main IP {} \u2192 {}\n", oldIP, newIP));
  // While the sites still resolve to the old Main IP.
  int64_t n = remapMainFollowingRecords(oldIP, newIP, log);
  storeMainIP(newIP, log);
  if (auto web = h.applyWeb(log); !web)
    logLine(log, fmt::format("!! web re-render: {}\n", web.error().message()));
  reapplyServicesForMainChange(log);
  logLine(log, fmt::format("==> Main IP is now {} ({} main-following record(s) re-pointed)\n",
                           newIP, n));
}

int64_t IPMoves::remapMainFollowingRecords(const std::string& oldIP, const std::string& newIP,
                                           base::Writer& log) {
  PlanState st = planState();
  std::map<std::string, std::vector<ipplan::RecordRemap>> byZone;
  int64_t n = 0;
  for (const ipplan::Site& s : st.in.Sites) {
    // Only sites that follow the Main IP pass: not explicitly bound, owner without an own address
    // on this server, and currently resolving to oldIP. Once the new Main IP is stored the last
    // test would no longer match them, hence the call order in changeMainIP.
    if (s.Explicit() || st.ownIPs.count(s.Owner) || st.in.ResolveIP(s) != oldIP) continue;
    std::string zone = st.in.ZoneOf(s.Domain);
    if (zone.empty()) continue;
    // Remaps are grouped by zone so that each zone is edited once, however many of its sites
    // follow the Main IP.
    byZone[zone].push_back({zone, ipplan::relLabel(s.Domain, zone), oldIP, newIP});
    ++n;
  }
  for (const auto& [zone, remaps] : byZone) remapZone(zone, remaps, log);
  return n;
}

// Mail and FTP are touched only when marked installed, while SSH and the firewall are always
// handled. A failing service is logged and the next one still runs.
void IPMoves::reapplyServicesForMainChange(base::Writer& log) {
  // Mail counts as the panel's when the panel installed it: binaries alone (a host's own MTA)
  // are no mail server of the panel's, whose configuration it may rewrite.
  if (cfg.Get()->Mail.Installed) {
    logLine(log, "==> regenerating the mail configuration\n");
    if (auto mail = h.applyMail(log); !mail)
      logLine(log, fmt::format("!! mail: {}\n", mail.error().message()));
    h.publishMailDNS(log);
  }
  if (cfg.Get()->FTP.Installed) {
    logLine(log, "==> re-applying the FTP server\n");
    if (auto ftp = h.applyFTP(log); !ftp)
      logLine(log, fmt::format("!! FTP: {}\n", ftp.error().message()));
  }
  h.rebindSSH(log);
  logLine(log, "==> re-applying the firewall\n");
  h.applyFirewall(log);
}

void IPMoves::remapZoneAll(const std::string& zone, const std::string& oldIP,
                           const std::string& newIP, base::Writer& log) {
  int64_t n = 0;
  ZoneEdit edit = editZone(h, zone, [&](std::vector<dns::RR>& rows) {
    for (dns::RR& r : rows)
      if (isAddrRecord(r) && r.Content == oldIP) {
        r.Content = newIP;
        ++n;
      }
    return n > 0;
  });
  if (!edit.read || !edit.changed) return;
  if (!edit.result)
    logLine(log, fmt::format("!! update zone {}: {}\n", zone, edit.result.error().message()));
  else
    logLine(log, fmt::format("==> {}: {} record(s) {} \u2192 {}\n", zone, n, oldIP, newIP));
}

// ---- moving sites off an address -----------------------------------------------------------

void IPMoves::remapZone(const std::string& zone, const std::vector<ipplan::RecordRemap>& remaps,
                        base::Writer& log) {
  // Points into remaps, which the caller keeps alive for the whole call; used after the edit to
  // log what really changed.
  std::vector<const ipplan::RecordRemap*> hit;
  ZoneEdit edit = editZone(h, zone, [&](std::vector<dns::RR>& rows) {
    hit.clear();
    std::map<std::pair<std::string, std::string>, const ipplan::RecordRemap*> want;
    // emplace keeps the first remap for a given label and old address, so a later duplicate has no
    // effect and isn't logged.
    for (const ipplan::RecordRemap& m : remaps) want.emplace(std::pair{m.Label, m.OldIP}, &m);
    std::set<const ipplan::RecordRemap*> changed;
    for (dns::RR& r : rows) {
      if (!isAddrRecord(r)) continue;
      // Both name and content must match, so a record of the same name that was pointed elsewhere
      // by hand is left untouched.
      auto it = want.find({r.Name, r.Content});
      if (it == want.end()) continue;
      r.Content = it->second->NewIP;
      changed.insert(it->second);
    }
    // A remap that matched several rows is still listed once, in the order the remaps were given.
    for (const ipplan::RecordRemap& m : remaps)
      if (changed.count(&m)) hit.push_back(&m);
    return !hit.empty();
  });
  if (!edit.read) {
    logLine(log, fmt::format("!! read zone {}: {}\n", zone, edit.result.error().message()));
    return;
  }
  if (!edit.changed) return;
  if (!edit.result) {
    logLine(log, fmt::format("!! update zone {}: {}\n", zone, edit.result.error().message()));
    return;
  }
  for (const ipplan::RecordRemap* m : hit)
    logLine(log, fmt::format("==> {}: {} A {} \u2192 {}\n", zone, m->Label, m->OldIP, m->NewIP));
}

void IPMoves::remapZoneA(const std::string& zone, const std::string& label,
                         const std::string& oldIP, const std::string& newIP, base::Writer& log) {
  remapZone(zone, {{zone, label, oldIP, newIP}}, log);
}

// Returns the IDs of the sites saved with their new address, which runIPChange uses to choose the
// DNS records to move. refused grows only for sites that were loaded but whose update failed.
std::set<std::string> IPMoves::rebindMovedSites(const std::string& oldIP, base::Writer& log,
                                                const ipplan::ChangePlan& plan,
                                                int64_t& refused) {
  std::set<std::string> moved;
  for (const ipplan::Move& m : plan.Moves) {
    bool loaded = false;
    auto saved = h.updateSite(m.Site.ID, [&](model::Site& s) -> base::Result<void> {
      loaded = true;
      s.BindIPs = s.BindIPs.size() < 2 ? std::vector<std::string>{m.NewIP}
                                       : replaceIPInList(s.BindIPs, oldIP, m.NewIP);
      return {};
    });
    if (!loaded) continue;  // gone since the plan was made
    if (!saved) {
      logLine(log, fmt::format("!! {}: {}\n", m.Site.Domain, saved.error().message()));
      ++refused;
      continue;
    }
    moved.insert(m.Site.ID);
    logLine(log, fmt::format("==> {} \u2192 {}\n", m.Site.Domain, m.NewIP));
  }
  return moved;
}

// Runs in a fixed order: grant the new addresses, rebind the sites, render the web configuration,
// move the DNS records, and only then withdraw the old address. An error is returned only when
// sites were refused; other failures are logged.
base::Result<void> IPMoves::runIPChange(const std::string& oldIP,
                                        const ipplan::TargetChooser& target, base::Writer& log) {
  ipplan::ChangePlan plan = ipPlanInput().Build(oldIP, target);
  logLine(log, fmt::format("==> moving {} site(s) off {}\n", plan.Moves.size(), oldIP));
  // Grants come first so that owners are allowed the new address by the time their sites are bound
  // to it. A failed grant doesn't stop the site from being tried.
  for (const auto& [owner, ips] : plan.Grants)
    for (const std::string& ip : ips) {
      if (auto granted = h.grantIP(owner, ip); !granted)
        logLine(log, fmt::format("!! grant {} to {}: {}\n", ip, owner, granted.error().message()));
      else
        logLine(log, fmt::format("==> granted {} to {}\n", ip, owner));
    }
  int64_t refused = 0;
  std::set<std::string> moved = rebindMovedSites(oldIP, log, plan, refused);
  if (auto web = h.applyWeb(log); !web)
    logLine(log, fmt::format("!! web re-render: {}\n", web.error().message()));
  // The records follow the sites that moved; a refused site still answers on the old address.
  std::map<std::string, std::vector<ipplan::RecordRemap>> byZone;
  // Keeps zones in the order the plan first mentions them, since the map would sort them by name.
  std::vector<std::string> zones;
  for (const ipplan::Move& m : plan.Moves) {
    if (!m.Managed || !moved.count(m.Site.ID)) continue;
    if (!byZone.count(m.Zone)) zones.push_back(m.Zone);
    byZone[m.Zone].push_back({m.Zone, m.Label, oldIP, m.NewIP});
  }
  for (const std::string& zone : zones) remapZone(zone, byZone[zone], log);
  for (const std::string& w : plan.Warnings) logLine(log, fmt::format("!! {}\n", w));
  // Stops before the revocation, because taking the address away would cut off the sites still
  // bound to it. Sites that did move keep their new address.
  if (refused > 0) {
    logLine(log, fmt::format("!! {} stays allowed and shared while sites still use it\n", oldIP));
    return base::Err("{} site(s) could not be moved off {}", refused, oldIP);
  }
  // Remembered so that the closing message claims full removal only if the allowances were
  // withdrawn too.
  bool revoked = true;
  if (auto r = h.revokeIPEverywhere(oldIP); !r) {
    logLine(log, fmt::format("!! revoke {}: {}\n", oldIP, r.error().message()));
    revoked = false;
  }
  // Read after the revocation so it reflects the plans as they are now. The old address must still
  // be erased, since the configured list or a plan open to all addresses can bring it back. The
  // saved pool therefore also takes in the addresses that came from plans.
  std::vector<std::string> pool = sharedIPSet();
  pool.erase(std::remove(pool.begin(), pool.end(), oldIP), pool.end());
  if (auto saved = setSharedPool(pool); !saved)
    logLine(log, fmt::format("!! save shared IPs: {}\n", saved.error().message()));
  else if (revoked)
    logLine(log, fmt::format("==> {} removed from shared hosting and all allowances\n", oldIP));
  return {};
}

}  // namespace panel::netcfg
