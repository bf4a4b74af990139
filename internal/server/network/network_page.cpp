/*
 * Serves the panel's network page: it turns each posted action into a job or a direct reply, and
 * otherwise draws the view of interfaces, addresses, routing and service bindings. The constructor
 * wires together the revert slot, the routing store, the interface editor and the address mover,
 * which share the one slot for changes that undo themselves unless confirmed. handleNetwork is the
 * entry; handleAction reads the form, and startJob queues the work in a single lane, so that
 * network jobs do not run over each other. Values a job needs are taken from the request before it
 * starts. While a view is built, its thread reads one copy of the live interfaces; jobs ask the
 * host afresh.
 */
#include "internal/server/network/network_page.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <optional>
#include <set>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/netcfg/detect.h"
#include "internal/netcfg/srcroute.h"
#include "internal/server/access/login.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/system/system.h"

namespace panel::server {
namespace {

// Every job this page starts goes into this lane, where it waits for the earlier ones; a job
// should therefore read the config when it runs rather than when it was queued.
constexpr std::string_view kNetLane = "network";

// The live interfaces of the page being built on this thread: every part of one view (the
// address list, the bindings of each address, the service overview, the shared pool) reads
// this one copy instead of asking the host again.
thread_local const std::vector<netinv::Iface>* viewInventory = nullptr;

// Holds the view's copy while it lives.
class ViewInventory {
 public:
  // Keeps a pointer and not a copy, so the vector must outlive this object. The previous pointer
  // is remembered and put back, which lets one view be built inside another.
  explicit ViewInventory(const std::vector<netinv::Iface>& live) : before(viewInventory) {
    viewInventory = &live;
  }
  ~ViewInventory() { viewInventory = before; }
  ViewInventory(const ViewInventory&) = delete;
  ViewInventory& operator=(const ViewInventory&) = delete;

 private:
  const std::vector<netinv::Iface>* before;
};

// The view's copy while a view is built on this thread, else the host's inventory now.
std::vector<netinv::Iface> liveInventory(const NetworkOps& ops) {
  // The pointer is per thread, so a job running while a page is drawn finds it null and gets the
  // host's current state.
  return viewInventory ? *viewInventory : ops.inventory();
}

std::string trimmedValue(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string capitalize(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

std::string panelPortOf(const config::Config& cfg) {
  std::string_view listen = cfg.Panel.Listen;
  if (auto colon = listen.rfind(':'); colon != std::string_view::npos &&
                                      colon + 1 < listen.size() &&
                                      listen.find(']', colon) == std::string_view::npos)
    return std::string(listen.substr(colon + 1));
  return "8443";
}

tmpl::List textList(const std::vector<std::string>& v) { return tmpl::List(v.begin(), v.end()); }

}  // namespace

// Fills in the operations that act on the real host. The mail and SSH probes are placeholders
// here, answering no mail and port 22, and the members not set here keep their defaults, so users
// of optional ones test them before calling.
NetworkOps NetworkOps::Host() {
  NetworkOps o;
  o.run = netcfg::SdRunner();
  o.query = netcfg::DirectQuery();
  o.inventory = [] { return netinv::Collect(); };
  o.backend = [] { return netcfg::Detect(); };
  o.mailInstalled = [] { return false; };
  o.sshPorts = [] { return std::vector<std::string>{"22"}; };
  return o;
}

// Maps any input to one of the six tab names, with two alias names folded into their tabs and
// anything unknown becoming interfaces. The result can be put into a URL without escaping, and
// callers rely on that.
std::string netTabOf(std::string_view raw) {
  std::string tab(base::TrimSpace(raw));
  if (tab == "inventory") tab = "interfaces";
  if (tab == "shared") tab = "addresses";
  static const char* tabs[] = {"interfaces", "addresses", "reachability",
                               "routing",    "vlan",      "options"};
  for (const char* t : tabs)
    if (tab == t) return tab;
  return "interfaces";
}

// Lists the IPv4 addresses a service can be reached on, leaving out loopback, host-scoped and
// link-local ones. The interface need not be up: an address configured on a link that is down
// still counts.
std::vector<std::string> serverIPv4s(const std::vector<netinv::Iface>& live) {
  std::vector<std::string> out;
  for (const netinv::Iface& f : live) {
    if (f.Loop) continue;
    for (const netinv::Addr& a : f.Addrs)
      if (a.IsV4() && a.Scope != "link" && a.Scope != "host" && a.Addr.rfind("127.", 0) != 0 &&
          a.Addr.rfind("169.254.", 0) != 0)
        out.push_back(a.Addr);
  }
  // unique drops only equal neighbours, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

NetworkPage::NetworkPage(NetworkPageDeps d) : deps(std::move(d)) {
  // The order matters: routing and the editor take a reference to the slot, the mover takes its
  // cascade path, and the editor's callback needs the mover. The callbacks below capture this
  // page, so it must stay at one address for life.
  slot = std::make_unique<netcfg::RevertSlot>(deps.cfg, deps.ops.run, deps.ops.query,
                                              deps.ops.revertDelay, deps.ops.sysctlFile);
  routes = std::make_unique<netcfg::Routing>(
      deps.cfg, *slot, deps.ops.run,
      [this] {
        // Evaluated on each call, so an apply works from the config and the interfaces of that
        // moment, not those at construction.
        return netcfg::sourceRouteConfig(*deps.cfg.Get(), liveInventory(deps.ops), ifaceGateways());
      },
      deps.ops.routingFiles);
  editor = std::make_unique<netcfg::IfaceEditor>(*slot, deps.ops.run, deps.ops.probeTarget,
                                                 deps.ops.netplanDir, deps.ops.ifupdownMain,
                                                 deps.ops.query);
  mover = std::make_unique<netcfg::IPMoves>(
      deps.cfg, deps.moves, [this] { return serverIPv4s(liveInventory(deps.ops)); },
      slot->cascadePath());
  // Lets the editor queue site remaps with the mover when an edit changes addresses. They wait
  // there until confirmNet runs them.
  editor->setCascade(
      [m = mover.get()](const std::vector<std::string>& previous, base::Writer& log,
                        const netcfg::IfaceEdit& e) { m->stashCascade(previous, log, e); });
}

std::map<std::string, std::string> NetworkPage::ifaceGateways() {
  return netcfg::liveDefaultGateways(deps.ops.query);
}

netcfg::BindFacts NetworkPage::bindFacts(const config::Config& cfg,
                                         std::optional<std::vector<std::string>> sshPorts) {
  // A caller that has already read the ports passes them in, as the view does after reading them
  // on another thread; otherwise they are asked for here, or left empty if there is no probe.
  if (!sshPorts) sshPorts = deps.ops.sshPorts ? deps.ops.sshPorts() : std::vector<std::string>{};
  return {serverIPv4s(liveInventory(deps.ops)), deps.ops.mailInstalled && deps.ops.mailInstalled(),
          std::move(*sshPorts), panelPortOf(cfg)};
}

netcfg::BindRulesFn NetworkPage::bindRules() {
  // The returned function reads the config anew at each call but refers to this page, so it must
  // not be kept longer than the page.
  return [this](const config::FirewallConfig& fw) {
    auto cfg = deps.cfg.Get();
    return netcfg::withBindRules(fw, *cfg, bindFacts(*cfg));
  };
}

// Puts the saved routing back at startup. A failure is logged and not returned, so it does not
// stop whoever calls this.
void NetworkPage::sourceRouteBootApply() {
  auto cfg = deps.cfg.Get();
  const config::NetworkConfig& n = cfg->Network;
  // With nothing configured, a boot script of an earlier apply still has its state taken away.
  if (!n.SourceRoute && n.Routes.empty() && n.Rules.empty() && n.Tables.empty() &&
      n.VLANs.empty() && !base::Exists(routes->files().script))
    return;
  base::NullWriter null;
  if (auto r = routes->applyRouting(null); !r)
    base::Logf("source routing: boot apply failed: {}", r.error().message());
}

// ---- link state ----------------------------------------------------------------------------

std::pair<std::string, std::string> NetworkPage::clientIface(const std::string& raw) {
  std::string addr = trimmedValue(raw);
  // Only a real address is passed on to the command; anything else yields two empty strings, which
  // match no interface.
  if (addr.empty() || !netcfg::isIP(addr)) return {"", ""};
  auto out = deps.ops.query("ip", {"route", "get", addr});
  if (!out) return {"", ""};
  std::vector<std::string> w = base::Fields(*out);
  std::string dev, src;
  // Stops one word early, so a keyword at the very end is not read for a value that is not there.
  for (size_t i = 0; i + 1 < w.size(); ++i) {
    if (w[i] == "dev") dev = w[i + 1];
    if (w[i] == "src") src = w[i + 1];
  }
  return {dev, src};
}

std::vector<std::string> NetworkPage::otherReachableIPs(const std::string& name) {
  std::vector<std::string> out;
  for (const netinv::Iface& f : liveInventory(deps.ops)) {
    if (f.Loop || f.Name == name || !f.Up) continue;
    for (const netinv::Addr& a : f.Addrs)
      if (a.IsGlobal()) out.push_back(a.Addr + " (" + f.Name + ")");
  }
  return out;
}

base::Result<void> NetworkPage::ifaceUp(const std::string& name, base::Writer& log) {
  base::Ignore(log.Write(fmt::format("==> bringing {} up\n", name)));
  if (auto r = deps.ops.run(log, "ip", {"link", "set", name, "up"}); !r)
    return base::Err(r.error().Wrap(fmt::format("could not bring {} up", name)));
  base::Ignore(log.Write(fmt::format("==> {} is up\n", name)));
  return {};
}

base::Result<void> NetworkPage::ifaceDown(const std::string& name, const std::string& client,
                                          base::Writer& log) {
  // Comes before anything touches the link, so a refusal here leaves the interface as it was.
  TRY(slot->RequireIdle());
  // The note is written before the link drops, because a client connected through it may not
  // receive any later line. It informs but does not prevent the change.
  if (clientIface(client).first == name) {
    std::vector<std::string> others = otherReachableIPs(name);
    if (!others.empty())
      base::Ignore(
          log.Write(fmt::format("!! note: you're connected through {}; you can reconnect via: {}\n",
                                name, fmt::join(others, ", "))));
    else
      base::Ignore(log.Write(fmt::format(
          "!! WARNING: you're connected through {} and there is NO other address to reach the "
          "server on \u2014 it will auto-come-back in {}s unless you confirm.\n",
          name, slot->delay())));
  }
  base::Ignore(log.Write(fmt::format("==> bringing {} down\n", name)));
  if (auto r = deps.ops.run(log, "ip", {"link", "set", name, "down"}); !r)
    return base::Err(r.error().Wrap(fmt::format("could not bring {} down", name)));
  // The revert script is the single command that raises the link again. It is armed only after the
  // link went down without error, so a failed command leaves no revert behind.
  if (auto armed =
          slot->armRevert("ifacedown:" + name, fmt::format("ip link set {} up\n", name), log);
      !armed) {
    // No link stays down without its way back.
    base::Ignore(deps.ops.run(log, "ip", {"link", "set", name, "up"}));
    base::Ignore(log.Write(fmt::format("!! {} was brought back up\n", name)));
    return armed;
  }
  base::Ignore(log.Write(fmt::format(
      "==> {} is down \u2014 confirm within {}s or it auto-comes-back.\n", name, slot->delay())));
  return {};
}

base::Result<void> NetworkPage::ifaceRestart(const std::string& name, base::Writer& log) {
  base::Ignore(log.Write(
      fmt::format("==> restarting {} (detached \u2014 survives a brief session drop)\n", name)));
  // systemd-run hands the sequence to a unit of its own, so the link comes back even if the
  // session that asked is cut in between. With --collect a failed unit is also unloaded, which
  // frees its name for the next restart. The interface name becomes part of a shell line, so it
  // must have passed validIface, as handleAction ensures.
  auto r = deps.ops.run(log, "systemd-run",
                        {"--collect", "--unit=panel-ifrestart-" + name, "/bin/sh", "-c",
                         fmt::format("ip link set {0} down; sleep 2; ip link set {0} up", name)});
  if (!r) return base::Err(r.error().Wrap("could not schedule restart"));
  // Success here means the restart was scheduled, not that the link is up again.
  base::Ignore(log.Write(
      fmt::format("==> restart scheduled; {} will come back in a couple of seconds.\n", name)));
  return {};
}

// ---- view ----------------------------------------------------------------------------------

tmpl::Value NetworkPage::buildNetworkView(httpd::Request& r, const web::Page& page,
                                          const std::string& refusal) {
  auto cfg = deps.cfg.Get();
  const config::NetworkConfig& n = cfg->Network;
  auto lang = i18n::For(page.Lang);
  // The SSH listeners take longest to read (ss walks every process for their names): they are
  // read beside the rest of the view.
  std::future<std::vector<std::string>> sshPorts =
      std::async(std::launch::async,
                 [ops = deps.ops.sshPorts] { return ops ? ops() : std::vector<std::string>{}; });
  std::vector<netinv::Iface> live = deps.ops.inventory();
  // From here to the return, every helper called on this thread sees this list. It is declared
  // after the list, so it is destroyed first and the pointer never outlives what it points to.
  ViewInventory once(live);
  httpd::Values q = r.URL.Query();

  auto [kind, secs] = slot->revertPending();
  // Flattens the pairs into the alternating name and value list that the translator takes: the
  // pair secs and 60 becomes two neighbouring entries. The views refer to the caller's strings,
  // which last for the call.
  netcfg::Translate tr = [&](const std::string& key,
                             const std::vector<std::pair<std::string, std::string>>& vars) {
    std::vector<std::string_view> args;
    for (const auto& [k, v] : vars) {
      args.push_back(k);
      args.push_back(v);
    }
    return lang->T(key, std::span(args.data(), args.size()));
  };

  std::vector<std::string> sharedList = mover->sharedIPSet();
  std::set<std::string> shared(sharedList.begin(), sharedList.end());
  std::set<std::string> off;
  for (const std::string& ip : n.PanelOffIPs) off.insert(trimmedValue(ip));
  std::map<std::string, int64_t> counts = mover->ipSiteCounts();
  std::string mainIP = trimmedValue(cfg->Panel.MainIP);
  tmpl::List ips;
  // Both address families are listed here. An address no site is bound to has no entry in the
  // counts and shows 0.
  for (const netinv::Addr& a : netinv::GlobalAddrs(live, false)) {
    auto c = counts.find(a.Addr);
    ips.push_back(tmpl::Map{{"Addr", a.Addr},
                            {"Iface", a.Iface},
                            {"Family", a.FamilyWord()},
                            {"Main", a.Addr == mainIP},
                            {"Shared", shared.count(a.Addr) > 0},
                            {"PanelOff", off.count(a.Addr) > 0},
                            {"Sites", c == counts.end() ? int64_t{0} : c->second}});
  }

  // Waits for the thread started above to finish; a future gives its value only once, so the ports
  // are read from the facts afterwards.
  netcfg::BindFacts facts = bindFacts(*cfg, sshPorts.get());
  std::vector<netcfg::SrcGWRow> gwRows = netcfg::sourceGatewayRows(*cfg, live, ifaceGateways());
  tmpl::List srcRows;
  // The same gateways in two shapes: rows for the routing display, and a map by interface for
  // interfacesView.
  std::map<std::string, std::string> srcGWMap;
  for (const netcfg::SrcGWRow& g : gwRows) {
    srcGWMap[g.Iface] = g.Gateway;
    srcRows.push_back(tmpl::Map{
        {"Iface", g.Iface}, {"IPv4", g.IPv4}, {"Gateway", g.Gateway}, {"HasDef", g.HasDef}});
  }

  tmpl::List routeRows, ruleRows, tableRows, vlanRows;
  // Idx is the entry's position in the saved list, counted from 0; the rules, tables and VLANs
  // below are numbered the same way.
  for (size_t i = 0; i < n.Routes.size(); ++i) {
    const auto& x = n.Routes[i];
    routeRows.push_back(tmpl::Map{{"Idx", static_cast<int64_t>(i)},
                                  {"To", x.To},
                                  {"Via", x.Via},
                                  {"Dev", x.Dev},
                                  {"Metric", x.Metric},
                                  {"Table", x.Table}});
  }
  for (size_t i = 0; i < n.Rules.size(); ++i) {
    const auto& x = n.Rules[i];
    ruleRows.push_back(tmpl::Map{{"Idx", static_cast<int64_t>(i)},
                                 {"From", x.From},
                                 {"To", x.To},
                                 {"Fwmark", x.FWMark},
                                 {"Table", x.Table},
                                 {"Priority", x.Priority}});
  }
  for (size_t i = 0; i < n.Tables.size(); ++i)
    tableRows.push_back(tmpl::Map{
        {"Idx", static_cast<int64_t>(i)}, {"ID", n.Tables[i].ID}, {"Name", n.Tables[i].Name}});
  for (size_t i = 0; i < n.VLANs.size(); ++i) {
    const auto& x = n.VLANs[i];
    // A VLAN saved without a name is shown under its parent and ID, so ID 20 on eth0 reads
    // eth0.20.
    vlanRows.push_back(
        tmpl::Map{{"Idx", static_cast<int64_t>(i)},
                  {"Name", x.Name.empty() ? fmt::format("{}.{}", x.Parent, x.ID) : x.Name},
                  {"Parent", x.Parent},
                  {"ID", x.ID}});
  }

  std::string tab = netTabOf(r.FormValue("tab"));
  tmpl::List tabList;
  for (const char* t : {"interfaces", "addresses", "reachability", "routing", "vlan", "options"})
    tabList.push_back(tmpl::Map{{"key", t}, {"label", lang->T(std::string("net.tab_") + t)}});

  std::string jobID = trimmedValue(q.Get("job")), jobTitle;
  // An ID the job store does not know is cleared, so the page does not try to follow a job that
  // does not exist.
  if (auto j = jobID.empty() ? nullptr : deps.jobs.Get(jobID)) {
    jobID = j->ID;
    jobTitle = j->Title;
  } else {
    jobID.clear();
  }
  // A refused interface edit shows the interfaces tab whatever the form asked for, because that is
  // where the form and its message are.
  tmpl::Map view{{"Tab", refusal.empty() ? tab : std::string("interfaces")},
                 {"Tabs", std::move(tabList)},
                 {"IPs", std::move(ips)},
                 {"MainIP", mainIP},
                 {"ServerIP4s", textList(facts.serverIPv4s)},
                 {"SvcBinds", serviceBindOverview(*lang, *cfg, facts)},
                 {"PanelOffIPs", textList(n.PanelOffIPs)},
                 {"SourceRoute", n.SourceRoute},
                 {"SrcGWs", std::move(srcRows)},
                 {"IPv6", n.IPv6Enabled},
                 {"Forwarding", n.Forwarding},
                 {"Backend", deps.ops.backend ? deps.ops.backend() : std::string("networkd")},
                 {"PendingSecs", secs},
                 {"PendingWhat", netcfg::pendingLabel(tr, kind)},
                 {"PendingCascade", mover->cascadePending()},
                 {"Flash", trimmedValue(q.Get("flash"))},
                 {"Err", trimmedValue(q.Get("err"))},
                 {"Routes", std::move(routeRows)},
                 {"Rules", std::move(ruleRows)},
                 {"Tables", std::move(tableRows)},
                 {"VLANs", std::move(vlanRows)},
                 {"JobID", jobID},
                 {"JobTitle", jobTitle}};
  // Runs last, adding the interface part to the finished map while the shared copy of the
  // inventory is still in place.
  interfacesView(view, live, srcGWMap, r, refusal);
  return view;
}

// ---- actions -------------------------------------------------------------------------------

void NetworkPage::startJob(httpd::ResponseWriter& w, httpd::Request& r, const std::string& title,
                           const std::string& tab, job::Work work) {
  // The job is queued before the reply, since the reply needs its ID. The tab goes into the URL
  // unescaped, so callers pass a fixed name or a result of netTabOf.
  auto j = deps.jobs.StartRef(title, kNetLane, std::move(work));
  jobResponse(w, r, j->ID, "/app/network?tab=" + tab + "&job=" + j->ID);
}

void NetworkPage::routingAction(httpd::ResponseWriter& w, httpd::Request& r,
                                const std::string& action) {
  // This helper refers to the request, so it is used only here and never inside a job; the jobs
  // below copy the plain values they need.
  auto field = [&](const char* k) { return trimmedValue(r.FormValue(k)); };
  netcfg::Routing* rt = routes.get();
  // A missing or unreadable index becomes -1 and not 0, because 0 would name the first entry and
  // remove it.
  int64_t idx = atoiDefault(r.FormValue("idx"), -1);
  if (action == "add-route") {
    std::string to = field("to"), via = field("via"), dev = field("dev"), table = field("table");
    int64_t metric = atoiDefault(r.FormValue("metric"), 0);
    return startJob(w, r, "Add route", "routing",
                    [=](job::Job& log) { return rt->addRoute(log, to, via, dev, metric, table); });
  }
  if (action == "remove-route")
    return startJob(w, r, "Remove route", "routing",
                    [=](job::Job& log) { return rt->removeRoute(idx, log); });
  if (action == "add-rule") {
    std::string from = field("from"), to = field("to"), mark = field("fwmark"),
                table = field("table");
    int64_t prio = atoiDefault(r.FormValue("priority"), 0);
    return startJob(w, r, "Add routing rule", "routing",
                    [=](job::Job& log) { return rt->addRule(log, from, to, mark, table, prio); });
  }
  if (action == "remove-rule")
    return startJob(w, r, "Remove routing rule", "routing",
                    [=](job::Job& log) { return rt->removeRule(idx, log); });
  if (action == "add-table") {
    int64_t id = atoiDefault(r.FormValue("id"), 0);
    std::string name = field("name");
    return startJob(w, r, "Add routing table", "routing",
                    [=](job::Job& log) { return rt->addTable(id, name, log); });
  }
  if (action == "remove-table")
    return startJob(w, r, "Remove routing table", "routing",
                    [=](job::Job& log) { return rt->removeTable(idx, log); });
  if (action == "add-vlan") {
    std::string parent = field("parent"), name = field("name");
    int64_t id = atoiDefault(r.FormValue("id"), 0);
    return startJob(w, r, "Add VLAN", "vlan",
                    [=](job::Job& log) { return rt->addVLAN(parent, id, name, log); });
  }
  if (action == "remove-vlan")
    return startJob(w, r, "Remove VLAN", "vlan",
                    [=](job::Job& log) { return rt->removeVLAN(idx, log); });
  // handleAction lets through only the eight names handled above, so a name added to its list
  // without a branch here ends up as this error.
  httpd::Error(w, "unknown action", 400);
}

// Saves the choice at once and leaves applying it to a job. Addresses that must keep the panel are
// taken out of the list first, and the job's log names them.
void NetworkPage::saveServiceBinds(httpd::ResponseWriter& w, httpd::Request& r) {
  auto cfg = deps.cfg.Get();
  bool source = r.FormValue("source_route") == "on";
  std::string client = clientIP(r, cfg->Panel.FrontProxy);
  // The second value is the server address this client is talking to; the guard needs it so that
  // the user does not switch off the panel on the address in use.
  std::string conn = clientIface(client).second;
  std::vector<std::string> requested;
  if (const auto* vals = r.PostForm.Find("panel_off")) requested = *vals;
  std::vector<std::string> ips = serverIPv4s(liveInventory(deps.ops));
  auto [accepted, refused] =
      netcfg::guardPanelOff(netcfg::cleanIPList(requested, ips), cfg->Panel.MainIP, conn);
  std::map<std::string, std::vector<std::string>> form(r.PostForm.Map().begin(),
                                                       r.PostForm.Map().end());
  std::map<std::string, std::string> gws = netcfg::parseGatewayForm(form);
  // Remembered from before the save: when the switch goes from on to off, routing must still be
  // applied once to take the old state away.
  bool wasOn = cfg->Network.SourceRoute;
  base::Ignore(deps.cfg.Update([&](config::Config& c) {
    c.Network.PanelOffIPs = accepted;
    c.Network.SourceRoute = source;
    c.Network.SrcGateways = gws;
  }));
  netcfg::Routing* rt = routes.get();
  auto fw = deps.ops.fwReapply;
  config::Store* store = &deps.cfg;
  startJob(
      w, r, "Apply panel IP access + routing", "reachability",
      [=](job::Job& log) -> base::Result<void> {
        if (!refused.empty())
          base::Ignore(log.Write(fmt::format(
              "!! kept the panel enabled on {} (the Main IP / your current connection can't be "
              "disabled)\n",
              fmt::join(refused, ", "))));
        const config::NetworkConfig& n = store->Get()->Network;
        if (wasOn || n.SourceRoute || !n.Routes.empty() || !n.Rules.empty() || !n.Tables.empty() ||
            !n.VLANs.empty()) {
          base::Ignore(log.Write("==> re-applying source routing\n"));
          // A routing failure is written to the log and the job carries on, so that the firewall
          // still follows the new bindings.
          if (auto a = rt->applyRouting(log); !a)
            base::Ignore(log.Write(fmt::format("!! routing: {}\n", a.error().message())));
        }
        base::Ignore(log.Write("==> re-scoping the firewall to the new bindings\n"));
        if (fw) fw(log);
        base::Ignore(log.Write("==> service IP bindings applied\n"));
        return {};
      });
}

// Returns true once a reply has been written, after which the caller must not write another. False
// means the action is not known here and nothing was sent.
bool NetworkPage::handleAction(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page) {
  std::string action = r.FormValue("action");
  std::string tab = netTabOf(r.FormValue("tab"));
  netcfg::RevertSlot* s = slot.get();
  if (action == "revert-net") {
    startJob(w, r, "Revert network change", tab, [s](job::Job& log) { return s->revertNow(log); });
    return true;
  }
  if (action == "confirm-net") {
    confirmNet(w, r, tab);
    return true;
  }
  if (action == "save-options") {
    bool ipv6 = r.FormValue("ipv6") == "on", fwd = r.FormValue("forwarding") == "on";
    // The change is applied with a revert armed, so it lasts only if confirm-net follows in time;
    // revert-net undoes it at once.
    startJob(w, r, "Apply network options", "options",
             [s, ipv6, fwd](job::Job& log) { return s->applyNetOptionsArmed(ipv6, fwd, log); });
    return true;
  }
  if (action == "iface-state") {
    std::string name = trimmedValue(r.FormValue("iface")), op = r.FormValue("op");
    // Checked before the job starts, because the name ends up in commands, in the revert script
    // and in a unit name.
    if (!netcfg::validIface(name)) {
      httpd::Error(w, "invalid interface", 400);
      return true;
    }
    // Worked out now, since the request is no longer there when the job runs.
    std::string client = clientIP(r, deps.cfg.Get()->Panel.FrontProxy);
    startJob(w, r, capitalize(op) + " " + name, "interfaces",
             [this, name, op, client](job::Job& log) -> base::Result<void> {
               if (op == "up") return ifaceUp(name, log);
               if (op == "down") return ifaceDown(name, client, log);
               if (op == "restart") return ifaceRestart(name, log);
               // An unknown operation is found only here, so it shows up as a failed job and not
               // as an error reply.
               return base::Err("unknown operation {}", base::Quote(op));
             });
    return true;
  }
  if (action == "configure-iface") {
    configureIface(w, r, page);
    return true;
  }
  if (action == "save-service-binds") {
    saveServiceBinds(w, r);
    return true;
  }
  if (action == "save-main-ip") {
    saveMainIP(w, r);
    return true;
  }
  if (action == "save-shared") {
    // saveShared takes the page by value and may move it into the card, so this hands it a copy.
    saveShared(w, r, page);
    return true;
  }
  if (action == "apply-ipchange") {
    applyIPChange(w, r, page);
    return true;
  }
  static const char* routing[] = {"add-route", "remove-route", "add-rule", "remove-rule",
                                  "add-table", "remove-table", "add-vlan", "remove-vlan"};
  // The names must match the branches of routingAction; one missing from this list would never
  // reach it.
  if (std::find(std::begin(routing), std::end(routing), action) != std::end(routing)) {
    routingAction(w, r, action);
    return true;
  }
  return false;
}

void NetworkPage::handleNetwork(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  if (r.Method == "POST") {
    if (!r.ParseForm()) return httpd::Error(w, "bad form", 400);
    // A POST whose action nobody handles falls through and redraws the page as a GET would.
    if (handleAction(w, r, page)) return;
  }
  page.Title = i18n::For(page.Lang)->T("net.title");
  page.Body = buildNetworkView(r, page);
  deps.kit.render(w, "network", page);
}

}  // namespace panel::server
