// The Interfaces tab: one card per live interface with its configuration dialog, the dialogs
// that create a bond or a bridge, and the dialog's action. A refused dialog comes back open with
// what was posted and the reason beside it.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"
#include "internal/netcfg/ipuse.h"
#include "internal/server/access/login.h"
#include "internal/server/jobreply.h"
#include "internal/server/network/network_page.h"
#include "internal/server/page_kit.h"

namespace panel::server {
namespace {

// The bond modes the dialog offers first; a configured mode beyond them is offered too.
constexpr const char* kDialogBondModes[] = {"active-backup", "balance-rr", "802.3ad", "balance-xor",
                                            "broadcast"};

std::string joinedBy(const std::vector<std::string>& v, const char* sep) {
  return fmt::format("{}", fmt::join(v, sep));
}

// What a dialog shows and posts: the configured settings, else the posted ones of a refused
// submission.
struct DialogState {
  netcfg::IfaceCfg cfg;
  std::string addrText, dnsText, searchText, mtuText;
  bool verify = true, cascade = true;
  std::string verifyTarget, err;
};

DialogState configuredState(const netcfg::IfaceCfg& c) {
  DialogState s;
  s.cfg = c;
  s.addrText = joinedBy(c.Addresses, "\n");
  s.dnsText = joinedBy(c.DNS, ", ");
  s.searchText = joinedBy(c.Search, ", ");
  s.mtuText = c.MTU > 0 ? std::to_string(c.MTU) : "";
  return s;
}

// The refused submission as it was posted, over the configured entry (whose address uses the
// warning still names).
DialogState postedState(httpd::Request& r, netcfg::IfaceCfg c, const std::string& err) {
  auto field = [&](const char* k) { return r.FormValue(k); };
  auto trimmed = [&](const char* k) { return std::string(base::TrimSpace(r.FormValue(k))); };
  c.Name = trimmed("name");
  c.Method4 = field("method4");
  c.DHCP6 = field("dhcp6") == "on";
  c.Gateway4 = trimmed("gateway4");
  c.Gateway6 = trimmed("gateway6");
  c.BondMode = trimmed("bond_mode");
  c.Members = netcfg::splitList(field("members"));
  DialogState s;
  s.cfg = std::move(c);
  s.addrText = field("addresses");
  s.dnsText = field("dns");
  s.searchText = field("search");
  s.mtuText = trimmed("mtu");
  s.verify = field("verify") == "on";
  s.cascade = field("cascade") == "on";
  s.verifyTarget = trimmed("verify_target");
  s.err = err;
  return s;
}

tmpl::Value dialogValue(const DialogState& s, const std::vector<std::string>& ethernets,
                        const std::string& srcGateway, bool create) {
  const netcfg::IfaceCfg& c = s.cfg;
  tmpl::List choices;
  for (const std::string& name : ethernets)
    if (name != c.Name)
      choices.push_back(tmpl::Map{
          {"Name", name},
          {"Checked", std::find(c.Members.begin(), c.Members.end(), name) != c.Members.end()}});
  tmpl::List modes;
  std::vector<std::string> offered(std::begin(kDialogBondModes), std::end(kDialogBondModes));
  if (!c.BondMode.empty() && std::find(offered.begin(), offered.end(), c.BondMode) == offered.end())
    offered.push_back(c.BondMode);
  std::string chosen = c.BondMode.empty() && create ? "active-backup" : c.BondMode;
  // A bond configured without a mode keeps the driver's default unless one is picked.
  if (chosen.empty()) modes.push_back(tmpl::Map{{"Value", ""}, {"Selected", true}});
  for (const std::string& m : offered)
    modes.push_back(tmpl::Map{{"Value", m}, {"Selected", m == chosen}});
  return tmpl::Map{{"Name", c.Name},
                   {"Type", c.Type},
                   {"Method4", c.Method4},
                   {"DHCP6", c.DHCP6},
                   {"AddrText", s.addrText},
                   {"Gateway4", c.Gateway4},
                   {"Gateway6", c.Gateway6},
                   {"DNSText", s.dnsText},
                   {"SearchText", s.searchText},
                   {"MTUText", s.mtuText},
                   {"VLANID", c.VLANID},
                   {"VLANLink", c.VLANLink},
                   {"BondMode", c.BondMode},
                   {"MembersText", joinedBy(c.Members, ",")},
                   {"MemberChoices", std::move(choices)},
                   {"BondModes", std::move(modes)},
                   {"Primary", c.Primary},
                   {"BindCount", c.BindCount},
                   {"BindHint", c.BindHint},
                   {"SrcGW", srcGateway},
                   {"Verify", s.verify},
                   {"VerifyTarget", s.verifyTarget},
                   {"Cascade", s.cascade},
                   {"Create", create},
                   {"Err", s.err},
                   {"Open", !s.err.empty()}};
}

// Why a new bond or bridge would leave something pointing at nothing, else "": its members'
// own addresses go when they join, so one that sites, records or the Main IP use must be among
// the new interface's addresses.
std::string memberAddressLost(const netcfg::IfaceEdit& e, const std::vector<netcfg::IfaceCfg>& cfgs,
                              netcfg::IPMoves& moves) {
  std::set<std::string> kept;
  for (const std::string& a : e.Addresses) kept.insert(netcfg::plainIP(a));
  for (const netcfg::IfaceCfg& c : cfgs) {
    if (std::find(e.Members.begin(), e.Members.end(), c.Name) == e.Members.end()) continue;
    for (const std::string& a : c.Addresses) {
      std::string ip = netcfg::plainIP(a);
      if (ip.empty() || kept.contains(ip)) continue;
      if (netcfg::IPBind b = moves.bindingsFor(ip); b.Any())
        return fmt::format(
            "{} holds {}, which is in use ({}): give the {} that address, or move what uses it "
            "first",
            c.Name, ip, b.Hint(), e.Type);
    }
  }
  return "";
}

}  // namespace

void NetworkPage::fillBindings(std::vector<netcfg::IfaceCfg>& cfgs) {
  netcfg::fillBindings(cfgs, [this](const std::string& ip) { return mover->bindingsFor(ip); });
}

std::vector<netcfg::IfaceCfg> NetworkPage::ifaceConfigs() {
  std::vector<netcfg::IfaceCfg> cfgs = netcfg::ifaceConfigs(
      deps.ops.backend ? deps.ops.backend() : "", deps.ops.netplanDir, deps.ops.ifupdownMain);
  fillBindings(cfgs);
  return cfgs;
}

void NetworkPage::interfacesView(tmpl::Map& view, const std::vector<netinv::Iface>& live,
                                 const std::map<std::string, std::string>& srcGateways,
                                 httpd::Request& r, const std::string& refusal) {
  std::map<std::string, netcfg::IfaceCfg> configured;
  for (netcfg::IfaceCfg& c : ifaceConfigs()) configured.emplace(c.Name, std::move(c));
  std::vector<const netinv::Iface*> shown;
  std::vector<netcfg::IfaceCfg> cfgs;
  std::vector<std::string> ethernets;
  for (const netinv::Iface& f : live) {
    if (f.Loop) continue;
    auto it = configured.find(f.Name);
    netcfg::IfaceCfg c;
    if (it != configured.end()) {
      c = it->second;
    } else {
      c.Name = f.Name;
      c.Type = "ethernet";
      c.Method4 = "manual";
    }
    if (c.Type == "ethernet") ethernets.push_back(f.Name);
    shown.push_back(&f);
    cfgs.push_back(std::move(c));
  }

  // The dialog a refused submission came from: a create dialog by its type, else the card of
  // the interface it named.
  bool create = r.FormValue("create") == "1";
  std::string refusedType = std::string(base::TrimSpace(r.FormValue("iftype")));
  std::string refusedName = std::string(base::TrimSpace(r.FormValue("name")));
  bool placed = refusal.empty();
  auto gatewayOf = [&](const std::string& name) {
    auto it = srcGateways.find(name);
    return it == srcGateways.end() ? std::string() : it->second;
  };

  tmpl::List ifaces, names, cfgValues;
  for (size_t i = 0; i < shown.size(); ++i) {
    const netinv::Iface& f = *shown[i];
    DialogState state = configuredState(cfgs[i]);
    if (!placed && !create && refusedName == f.Name) {
      state = postedState(r, cfgs[i], refusal);
      placed = true;
    }
    tmpl::Value cfg = dialogValue(state, ethernets, gatewayOf(f.Name), false);
    tmpl::List addrs;
    for (const netinv::Addr& a : f.Addrs) {
      if (a.Scope == "host") continue;
      addrs.push_back(tmpl::Map{{"CIDR", a.CIDR()},
                                {"Family", a.FamilyWord()},
                                {"Scope", a.Scope},
                                {"Alias", a.Label == f.Name ? std::string() : a.Label}});
    }
    ifaces.push_back(tmpl::Map{{"Name", f.Name},
                               {"State", f.State},
                               {"Up", f.Up},
                               {"MTU", f.MTU},
                               {"MAC", f.MAC},
                               {"Addrs", std::move(addrs)},
                               {"AddrCount", static_cast<int64_t>(cfgs[i].Addresses.size())},
                               {"Cfg", cfg}});
    cfgValues.push_back(cfg);
    names.push_back(f.Name);
  }

  for (const char* type : {"bond", "bridge"}) {
    netcfg::IfaceCfg fresh;
    fresh.Type = type;
    fresh.Method4 = "manual";
    DialogState state = configuredState(fresh);
    if (!placed && create && refusedType == type) {
      state = postedState(r, fresh, refusal);
      placed = true;
    }
    view[std::string(type) == "bond" ? "NewBond" : "NewBridge"] =
        dialogValue(state, ethernets, "", true);
  }
  // A refusal no dialog shows (a forged form) is the page's error notice.
  if (!placed) view["Err"] = refusal;
  view["Ifaces"] = std::move(ifaces);
  view["Ifaces2"] = std::move(names);
  view["IfaceCfgs"] = std::move(cfgValues);
}

void NetworkPage::configureIface(httpd::ResponseWriter& w, httpd::Request& r,
                                 const web::Page& page) {
  auto refuse = [&](const std::string& why) {
    web::Page p = page;
    p.Title = i18n::For(p.Lang)->T("net.title");
    p.Body = buildNetworkView(r, p, why);
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(422);
    deps.kit.render(w, "network", p);
  };
  auto parsed = netcfg::parseIfaceEdit([&](std::string_view k) { return r.FormValue(k); });
  if (!parsed) return refuse(parsed.error().message());
  netcfg::IfaceEdit e = *parsed;
  // A bond or bridge takes only interfaces this host has (the dialog offers no other).
  if (!e.Members.empty()) {
    std::vector<netinv::Iface> live = deps.ops.inventory();
    for (const std::string& m : e.Members)
      if (std::none_of(live.begin(), live.end(),
                       [&](const netinv::Iface& f) { return f.Name == m && !f.Loop; }))
        return refuse(fmt::format("there is no interface {} on this host", m));
  }
  if (e.Create) {
    // Only the configuration counts: a live interface it does not hold may be created.
    std::vector<netcfg::IfaceCfg> cfgs = netcfg::ifaceConfigs(
        deps.ops.backend ? deps.ops.backend() : "", deps.ops.netplanDir, deps.ops.ifupdownMain);
    if (std::any_of(cfgs.begin(), cfgs.end(),
                    [&](const netcfg::IfaceCfg& c) { return c.Name == e.Name; }))
      return refuse(fmt::format("interface {} already exists", e.Name));
    if (std::string why = memberAddressLost(e, cfgs, *mover); !why.empty()) return refuse(why);
  }
  std::string client = clientIP(r, deps.cfg.Get()->Panel.FrontProxy);
  netcfg::IfaceEditor* ed = editor.get();
  auto backend = deps.ops.backend;
  startJob(w, r, (e.Create ? "Create " : "Configure ") + e.Name, "interfaces",
           [ed, backend, client, e](job::Job& log) {
             if (backend && backend() == "ifupdown") return ed->applyIfaceIfupdown(client, log, e);
             return ed->applyIfaceNetplan(client, log, e);
           });
}

}  // namespace panel::server
