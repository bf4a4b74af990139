/*
 * Reads, checks and applies the settings of a network interface through netplan or ifupdown.
 * parseIfaceEdit turns a posted form into an IfaceEdit; applyIfaceNetplan and applyIfaceIfupdown
 * lay it over the present configuration, write the file and activate it. Both first require an
 * idle revert slot, undo the change themselves when activation or a later check fails, and arm a
 * timed revert for a change that holds. Both kinds of undo rest on the file's text from before the
 * change, kept in memory and then in the slot's backup.
 */
#include "internal/netcfg/iface.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/netcfg/iface_state.h"

namespace panel::netcfg {
namespace {

// The prefix length may be at most 32, or 128 when the address has a colon. The cap of three
// digits keeps std::stoi in range: on an IPv4 address "/33" fails at the last comparison, "/1000"
// already here.
bool isCIDR(const std::string& s) {
  size_t slash = s.find('/');
  if (slash == std::string::npos) return false;
  std::string ip = s.substr(0, slash), len = s.substr(slash + 1);
  if (!isIP(ip) || len.empty() || len.size() > 3 ||
      len.find_first_not_of("0123456789") != std::string::npos)
    return false;
  return std::stoi(len) <= (ip.find(':') == std::string::npos ? 32 : 128);
}

// Anything but plain digits counts as 0, "-5" and "1500x" alike. The limit of nine digits means
// std::stoll cannot overflow.
int64_t atoi0(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string_view::npos)
    return 0;
  return std::stoll(std::string(s));
}

// Without a slash, find returns npos and the whole text comes back.
std::string ipOf(const std::string& cidr) { return cidr.substr(0, cidr.find('/')); }

bool addrHasIP(const std::vector<std::string>& addrs, const std::string& ip) {
  for (const std::string& a : addrs)
    if (ipOf(a) == ip) return true;
  return false;
}

// Only informs and never stops the change: it writes when the interface held the client address
// and the edit is not a manual one.
void warnIfConnDropped(const std::vector<std::string>& prev, const std::string& client,
                       const std::string& name, base::Writer& log, const IfaceEdit& e) {
  if (client.empty() || e.Method4 == "manual" || !addrHasIP(prev, client)) return;
  base::Ignore(log.Write(fmt::format(
      "!! note: {} serves the address you're connected through \u2014 a 60s auto-revert will "
      "restore it if this cuts you off\n",
      name)));
}

std::optional<std::string> readIfExists(const std::string& path) {
  auto r = base::ReadFile(path);
  if (r) return *r;
  return std::nullopt;
}

std::vector<std::string> globPaths(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  // No match is a non-zero result too, so it gives an empty list just as an error does. g is
  // zeroed beforehand, so globfree can run either way.
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  return out;
}

}  // namespace

// Separators may follow one another, as empty pieces are never pushed: "a, b" and "a,,b" both give
// two items.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == ',' || c == '\t') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

const std::vector<std::string>& bondModes() {
  static const std::vector<std::string> modes = {"active-backup", "balance-rr", "802.3ad",
                                                 "balance-xor",   "broadcast",  "balance-tlb",
                                                 "balance-alb"};
  return modes;
}

// Stops at the first invalid field, so one message is reported at a time. Static addresses and the
// IPv4 gateway are read only for method "manual"; otherwise they stay empty, whatever the form
// posted.
base::Result<IfaceEdit> parseIfaceEdit(const FormGet& get) {
  IfaceEdit e;
  e.Name = std::string(base::TrimSpace(get("name")));
  if (!validIface(e.Name)) return base::Err("invalid interface");
  e.Method4 = get("method4");
  e.MTU = atoi0(get("mtu"));
  if (e.Method4 == "manual") {
    for (const std::string& a : splitList(get("addresses"))) {
      if (!isCIDR(a)) return base::Err("{} must be CIDR (e.g. 203.0.113.5/27)", base::Quote(a));
      e.Addresses.push_back(a);
    }
    e.Gateway4 = std::string(base::TrimSpace(get("gateway4")));
    if (!e.Gateway4.empty() && !isIP(e.Gateway4))
      return base::Err("gateway {} is not a valid IP", base::Quote(e.Gateway4));
  }
  e.DHCP6 = get("dhcp6") == "on";
  e.Gateway6 = std::string(base::TrimSpace(get("gateway6")));
  if (!e.Gateway6.empty() && !isIP(e.Gateway6))
    return base::Err("IPv6 gateway {} is not valid", base::Quote(e.Gateway6));
  for (const std::string& d : splitList(get("dns"))) {
    if (!isIP(d)) return base::Err("DNS server {} is not a valid IP", base::Quote(d));
    e.DNS.push_back(d);
  }
  e.Search = splitList(get("search"));
  e.VerifyConn = get("verify") == "on";
  e.VerifyTarget = std::string(base::TrimSpace(get("verify_target")));
  e.Cascade = get("cascade") == "on";
  e.Type = std::string(base::TrimSpace(get("iftype")));
  e.Create = get("create") == "1";
  e.BondMode = std::string(base::TrimSpace(get("bond_mode")));
  // A member posted twice is kept once, since on ifupdown each entry becomes an interface to take
  // down and bring up again.
  for (std::string& m : splitList(get("members")))
    if (std::find(e.Members.begin(), e.Members.end(), m) == e.Members.end())
      e.Members.push_back(std::move(m));
  static const char* types[] = {"", "ethernet", "vlan", "bond", "bridge"};
  // The empty type is valid and leaves the type as it is: applyCommon overwrites it only when one
  // was posted.
  if (std::find(std::begin(types), std::end(types), e.Type) == std::end(types))
    return base::Err("invalid interface type {}", base::Quote(e.Type));
  // VLANs are made on their own tab; the dialog creates only aggregates.
  if (e.Create && e.Type != "bond" && e.Type != "bridge")
    return base::Err("only a bond or a bridge can be created here");
  if (e.Type == "bond" || e.Type == "bridge") {
    if (e.Members.empty()) return base::Err("a {} needs at least one member interface", e.Type);
    // Members end up in configuration files and command arguments, so they obey the same name rule
    // as the interface itself.
    for (const std::string& m : e.Members) {
      if (!validIface(m)) return base::Err("invalid member interface {}", base::Quote(m));
      if (m == e.Name) return base::Err("a {} cannot contain itself", e.Type);
    }
  }
  const std::vector<std::string>& modes = bondModes();
  // An empty mode passes, because applyCommon then keeps the mode the bond already had.
  if (e.Type == "bond" && !e.BondMode.empty() &&
      std::find(modes.begin(), modes.end(), e.BondMode) == modes.end())
    return base::Err("invalid bond mode {}", base::Quote(e.BondMode));
  return e;
}

namespace {

// Serves both backends: netplan::Iface and ifupdown::Iface share these field names, so a field
// read here must exist in both.
template <class R>
IfaceCfg cfgOf(const R& f) {
  IfaceCfg c;
  c.Name = f.Name;
  c.Type = f.Type.empty() ? "ethernet" : f.Type;
  c.Method4 = f.Method();
  c.DHCP6 = f.DHCP6;
  c.Addresses = f.Addresses;
  c.Gateway4 = f.Gateway4;
  c.Gateway6 = f.Gateway6;
  c.DNS = f.DNS;
  c.Search = f.Search;
  c.MTU = f.MTU;
  c.VLANID = f.VLANID;
  c.VLANLink = f.VLANLink;
  c.BondMode = f.Bond.Mode;
  // Members are taken from the part that matches the type, so entries left in the other one are
  // not shown.
  if (c.Type == "bond") c.Members = f.Bond.Members;
  if (c.Type == "bridge") c.Members = f.Bridge.Members;
  return c;
}

// Wraps globPaths in the result type handed to ifupdown::Load; no match is an empty list, not an
// error.
base::Result<std::vector<std::string>> listGlob(const std::string& pattern) {
  return globPaths(pattern);
}

base::Result<std::string> readPath(const std::string& path) { return base::ReadFile(path); }

}  // namespace

// Any backend other than "ifupdown" is read as netplan, "networkd" included. When netplan::Load
// fails the list is simply empty.
std::vector<IfaceCfg> ifaceConfigs(std::string_view backend, const std::string& netplanDir,
                                   const std::string& ifupdownMain) {
  std::vector<IfaceCfg> out;
  if (backend == "ifupdown") {
    for (const ifupdown::Iface& f : ifupdown::Load(readPath, listGlob, ifupdownMain))
      if (f.Name != "lo") out.push_back(cfgOf(f));
  } else if (auto all = netplan::Load(netplanDir)) {
    for (const netplan::Iface& f : *all) out.push_back(cfgOf(f));
  }
  return out;
}

// Looks only at the first IPv4 address of each interface. With 2 sites, 3 records and the Main IP
// on it, BindCount becomes 6. Without such an address, or when Any() is false, the three binding
// fields stay as they were.
void fillBindings(std::vector<IfaceCfg>& cfgs, const BindingsFor& bindingsFor) {
  for (IfaceCfg& c : cfgs) {
    std::string first;
    for (const std::string& a : c.Addresses) {
      std::string ip = plainIP(a);
      if (!ip.empty() && ip.find(':') == std::string::npos) {
        first = ip;
        break;
      }
    }
    if (first.empty()) continue;
    IPBind b = bindingsFor(first);
    if (!b.Any()) continue;
    c.Primary = first;
    c.BindCount = b.Sites + b.Records + (b.Main ? 1 : 0);
    c.BindHint = b.Hint();
  }
}

// Overwrites what the form carries and leaves the rest of r alone. For any method but "manual" the
// static addresses and gateway are cleared, so old ones do not outlive a switch to DHCP.
template <class R>
static void applyCommon(R& r, const IfaceEdit& e) {
  r.MTU = e.MTU;
  r.DHCP6 = e.DHCP6;
  r.Gateway6 = e.Gateway6;
  r.DNS = e.DNS;
  r.Search = e.Search;
  r.DHCP4 = e.Method4 == "dhcp";
  if (e.Method4 == "manual") {
    r.Addresses = e.Addresses;
    r.Gateway4 = e.Gateway4;
  } else {
    r.Addresses.clear();
    r.Gateway4.clear();
  }
  if (!e.Type.empty()) r.Type = e.Type;
  // Goes by the resulting type, not the posted one: a bond edited with an empty type still takes
  // the posted members, while an empty mode keeps the old mode.
  if (r.Type == "bond") {
    r.Bond.Members = e.Members;
    if (!e.BondMode.empty()) r.Bond.Mode = e.BondMode;
  } else if (r.Type == "bridge") {
    r.Bridge.Members = e.Members;
  }
}

namespace {

// The file a bond or a bridge is written to: the one its members are configured in, so that
// each member's reset replaces its own entry rather than adding a second definition in another
// file, which the backend would merge with (netplan) or add to (ifupdown) the first. Refused
// when the aggregate and its members are spread over several files.
template <class R>
base::Result<std::string> aggregateFile(const std::vector<R>& all, const R& next,
                                        const std::string& fallback) {
  // A set, so entries in the same file count once. For a new bridge over eth1 and eth2, one shared
  // file is chosen, two different files are refused, and with neither configured the fallback is
  // used. A type without members considers only its own file.
  std::set<std::string> files;
  if (!next.File.empty()) files.insert(next.File);
  const std::vector<std::string>* members = next.Type == "bond"     ? &next.Bond.Members
                                            : next.Type == "bridge" ? &next.Bridge.Members
                                                                    : nullptr;
  if (members)
    for (const std::string& m : *members)
      for (const R& r : all)
        if (r.Name == m && !r.File.empty()) files.insert(r.File);
  if (files.size() > 1)
    return base::Err(
        "{} and its members are configured in different files ({}); keep them in one file first",
        next.Name, fmt::join(files, ", "));
  return files.empty() ? fallback : *files.begin();
}

// ifupdown itself brings up plain interfaces only: a bridge, a bond or a VLAN is made by the
// hook a package puts into if-pre-up.d, and without it ifup fails with no word of what is
// missing ("Cannot find device br0").
struct IfupdownTool {
  // type is compared with the interface's type, package is what apt-get installs, and hook is the
  // file name looked for in if-pre-up.d.
  std::string_view type, package, hook;
};
constexpr IfupdownTool kIfupdownTools[] = {{"bridge", "bridge-utils", "bridge"},
                                           {"bond", "ifenslave", "ifenslave"},
                                           {"vlan", "vlan", "vlan"}};

// Installs the package the kind of interface needs on ifupdown when its hook is missing (in the
// folder of the interfaces file); fails, naming the package, when that does not bring the hook.
base::Result<void> ensureIfupdownTool(const Runner& run, const std::string& type,
                                      const std::string& mainFile, base::Writer& log) {
  for (const IfupdownTool& t : kIfupdownTools) {
    if (t.type != type) continue;
    std::string hook = dirOf(mainFile) + "/if-pre-up.d/" + std::string(t.hook);
    // The hook file is the test, not the package database, so a host that already has it runs
    // nothing.
    if (base::Exists(hook)) return {};
    base::Ignore(log.Write(fmt::format("==> a {} on ifupdown needs the package {}: installing it\n",
                                       t.type, t.package)));
    // -y and --force-confold answer the questions apt and dpkg would ask, the latter by keeping
    // locally changed configuration files; otherwise the job could wait for input.
    auto installed = run(log, "apt-get",
                         {"install", "-y", "--no-install-recommends", "-o",
                          "Dpkg::Options::=--force-confold", std::string(t.package)});
    if (installed && base::Exists(hook)) return {};
    return base::Err(
        "a {} on ifupdown needs the package {}, which could not be installed ({}): "
        "install {} and try again",
        t.type, t.package,
        installed ? "its ifupdown hook " + hook + " is missing" : installed.error().message(),
        t.package);
  }
  // Types outside the table, such as "ethernet", need no package.
  return {};
}

// The interfaces an ifupdown change reconfigures: the edited one, then the members of a bond
// or a bridge, whose stanzas it resets.
std::vector<std::string> reconfiguredIfaces(const ifupdown::Iface& next) {
  // The edited interface must stay first: applyIfaceIfupdown checks index 0 against the new
  // addresses and treats the entries from 1 on as members. The order of ifdown and ifup comes from
  // this list too.
  std::vector<std::string> out{next.Name};
  const std::vector<std::string>* members = next.Type == "bond"     ? &next.Bond.Members
                                            : next.Type == "bridge" ? &next.Bridge.Members
                                                                    : nullptr;
  if (members) out.insert(out.end(), members->begin(), members->end());
  return out;
}

// The addresses ifup gives an interface from its stanzas: none under DHCP (Stanza writes none).
std::vector<std::string> configuredAddresses(const ifupdown::Iface& f) {
  // This is what the check after ifup expects, so under DHCP no static address is looked for.
  return f.DHCP4 ? std::vector<std::string>{} : f.Addresses;
}

}  // namespace

// Starts from a copy of current, so what the form does not carry, such as the file and the VLAN
// fields, survives the edit.
netplan::Iface applyEditNetplan(const netplan::Iface& current, const IfaceEdit& e) {
  netplan::Iface r = current;
  applyCommon(r, e);
  return r;
}

ifupdown::Iface applyEditIfupdown(const ifupdown::Iface& current, const IfaceEdit& e) {
  ifupdown::Iface r = current;
  applyCommon(r, e);
  r.Name = e.Name;
  if (r.Type.empty()) r.Type = "ethernet";
  // In ifupdown, "auto" marks the interfaces brought up at boot; an edited interface becomes one
  // whether or not it was before.
  r.Auto = true;
  return r;
}

IfaceEditor::IfaceEditor(RevertSlot& s, Runner r, std::string probe, std::string npDir,
                         std::string ifMain, Query q)
    : slot(s),
      run(std::move(r)),
      defaultProbe(std::move(probe)),
      netplanDir(std::move(npDir)),
      ifupdownMain(std::move(ifMain)),
      query(std::move(q)) {}

// A target that is not an IP address counts as unreachable without running ping. One reply to the
// two requests is enough. The ping output is discarded, so the log gets only the verdict.
bool IfaceEditor::probeReachable(const std::string& raw, base::Writer& log) {
  std::string target = raw.empty() ? defaultProbe : raw;
  base::Ignore(log.Write(fmt::format("==> verifying the server can still reach {}\n", target)));
  base::NullWriter null;
  if (!isIP(target) || !run(null, "ping", {"-c", "2", "-W", "3", "--", target})) {
    base::Ignore(log.Write(fmt::format("!! {} is unreachable after the change\n", target)));
    return false;
  }
  base::Ignore(log.Write(fmt::format("==> {} reachable\n", target)));
  return true;
}

// nullopt means there was no file before, so undoing is deleting; an existing but empty file is
// put back empty. The mode 0600 applies only if the file is gone by now, as writeNetFile otherwise
// keeps the mode it finds.
void IfaceEditor::restoreFile(const std::string& path, const std::optional<std::string>& previous) {
  if (previous)
    base::Ignore(writeNetFile(path, *previous, 0600));
  else
    ::unlink(path.c_str());
}

// Called once the change is live and has passed its checks. The revert's shell text is before,
// then the step that restores or removes the file, then after. If the backup cannot be written or
// the slot cannot be armed, rollBack runs at once, so the change does not stay in force without a
// timed revert.
base::Result<void> IfaceEditor::armOrRollBack(const std::string& kind, const std::string& file,
                                              const std::optional<std::string>& previous,
                                              const std::string& before, const std::string& after,
                                              base::Writer& log,
                                              const std::function<void()>& rollBack) {
  std::string commands;
  if (previous) {
    // The lambda gives TRY a function of its own to return from. A TRY directly in armOrRollBack
    // would leave it without calling rollBack.
    if (auto b = [&]() -> base::Result<void> {
          TRY(base::MkdirAll(dirOf(slot.backupPath()), 0755));
          return base::WriteFileAtomic(slot.backupPath(), *previous, 0600);
        }();
        !b) {
      rollBack();
      return base::Err(b.error().Wrap("write the revert backup"));
    }
    commands = fmt::format("{}cp -f {} {}\n{}", before, slot.backupPath(), file, after);
  } else {
    // The file is new: the revert removes it again.
    commands = fmt::format("{}rm -f {}\n{}", before, file, after);
  }
  if (auto armed = slot.armRevert(kind, commands, log); !armed) {
    rollBack();
    base::Ignore(log.Write("!! the change was rolled back\n"));
    return armed;
  }
  return {};
}

// Up to the write, an error returns with the file as it was. After it, a rejected file is put
// back, and once `netplan apply` has been tried the old configuration is applied again as well.
base::Result<void> IfaceEditor::applyIfaceNetplan(const std::string& client, base::Writer& log,
                                                  const IfaceEdit& e) {
  // Comes before anything is read: a second change over an unconfirmed one would take the
  // unconfirmed text for the previous state and back that up.
  TRY(slot.RequireIdle());
  // An interface found in no file keeps these bare defaults, which is how a new bond or bridge
  // starts.
  netplan::Iface current;
  current.Name = e.Name;
  current.Type = "ethernet";
  std::vector<netplan::Iface> all =
      netplan::Load(netplanDir).value_or(std::vector<netplan::Iface>{});
  for (const netplan::Iface& f : all)
    if (f.Name == e.Name) {
      current = f;
      break;
    }
  netplan::Iface next = applyEditNetplan(current, e);
  warnIfConnDropped(current.Addresses, client, e.Name, log, e);
  // Set before TargetFile is asked, so a file shared with the members decides; if no file is
  // known, File stays empty and TargetFile chooses.
  next.File = TRY(aggregateFile(all, next, next.File));
  std::string file = netplan::TargetFile(next, netplanDir);
  base::Ignore(log.Write(fmt::format("==> editing {} in {}\n", e.Name, file)));
  std::optional<std::string> previous = readIfExists(file);
  // Rendered from the file's present text before anything is written, so a rendering error ends
  // the job with nothing changed.
  std::string doc = TRY(netplan::renderNetplanAggregate(previous.value_or(""), next));
  TRY(base::MkdirAll(dirOf(file), 0755));
  TRY(writeNetFile(file, doc, 0600));
  base::NullWriter null;
  // `netplan generate` turns the files into backend configuration without reconfiguring running
  // interfaces. On a rejection, putting the file back is therefore enough and no apply follows.
  if (auto g = run(null, "netplan", {"generate"}); !g) {
    restoreFile(file, previous);
    return base::Err(g.error().Wrap("netplan rejected the config"));
  }
  auto rollBack = [&] {
    restoreFile(file, previous);
    base::Ignore(run(null, "netplan", {"apply"}));
  };
  base::Ignore(log.Write("==> applying netplan\n"));
  if (auto a = run(log, "netplan", {"apply"}); !a) {
    rollBack();
    return base::Err(a.error().Wrap("netplan apply failed"));
  }
  // Probed before the revert is armed, so lost connectivity is undone at once instead of after the
  // delay.
  if (e.VerifyConn && !probeReachable(e.VerifyTarget, log)) {
    rollBack();
    return base::Err("reverted \u2014 the server lost connectivity after the change");
  }
  TRY(armOrRollBack("iface:" + e.Name, file, previous, "", "netplan apply\n", log, rollBack));
  // cascade may be unset. It runs after arming, so it does not act on a change rolled back above,
  // and it receives the addresses from before the edit.
  if (cascade) cascade(current.Addresses, log, e);
  base::Ignore(log.Write(
      fmt::format("==> applied \u2014 confirm within {}s or it auto-reverts.\n", slot.delay())));
  return {};
}

// Takes the interfaces down, replaces the file and brings them up again, then compares what ip
// shows with what was configured instead of relying on ifup's result alone. Failures from the
// write on go through rollBack, whose error says whether the old state came back.
base::Result<void> IfaceEditor::applyIfaceIfupdown(const std::string& client, base::Writer& log,
                                                   const IfaceEdit& e) {
  TRY(slot.RequireIdle());
  ifupdown::Iface current;
  current.Name = e.Name;
  current.Type = "ethernet";
  std::vector<ifupdown::Iface> all = ifupdown::Load(readPath, listGlob, ifupdownMain);
  for (const ifupdown::Iface& f : all)
    if (f.Name == e.Name) {
      current = f;
      break;
    }
  ifupdown::Iface next = applyEditIfupdown(current, e);
  // Done before any interface goes down, while the host still has its network to download the
  // package over.
  TRY(ensureIfupdownTool(run, next.Type, ifupdownMain, log));
  warnIfConnDropped(current.Addresses, client, e.Name, log, e);
  std::string file = TRY(aggregateFile(all, next, ifupdown::TargetFile(current, ifupdownMain)));
  base::Ignore(log.Write(fmt::format("==> editing {} in {}\n", e.Name, file)));
  std::optional<std::string> previous = readIfExists(file);
  std::string text = TRY(ifupdown::renderIfupdownAggregate(previous.value_or(""), next));

  // ifdown deconfigures by the stanza in the file as it stands, so every interface is taken
  // down while the file still holds the stanza it was brought up with, and forced, as ifupdown
  // forgets an interface it once failed to bring up while its addresses stay. Members come up
  // before the bond or bridge that takes them in, and go down after it.
  std::vector<std::string> names = reconfiguredIfaces(next);
  // Taken before the first ifdown, with before[i] belonging to names[i]. Both rollBack and the
  // armed revert learn from it which interfaces to bring up and which addresses to expect.
  std::vector<LiveIface> before;
  for (const std::string& n : names) before.push_back(liveIface(query, n));
  base::NullWriter null;
  // A failing ifdown does not stop the change: a bridge just being created, for one, has nothing
  // to take down yet.
  auto takeDown = [&](base::Writer& out) {
    for (const std::string& n : names)
      base::Ignore(run(out, "ifdown", ifupdownArgs({"--force", n})));
  };
  // The previous file and what ip showed before the change; the verdict is what ip shows now.
  auto rollBack = [&](const base::Error& why) -> base::Error {
    // The new stanza is taken down while the file still holds it; only then does the old text
    // return.
    takeDown(null);
    restoreFile(file, previous);
    // Counting down with i-- brings members up first and keeps the unsigned index from wrapping
    // inside the loop: br0, eth1, eth2 come up as eth2, eth1, br0. Interfaces that were down
    // before stay down.
    for (size_t i = names.size(); i-- > 0;)
      if (before[i].Up) base::Ignore(run(null, "ifup", ifupdownArgs({names[i]})));
    std::string gap;
    // Ends at the first interface whose state differs, so the message describes one gap. Those
    // that were down before are not compared.
    for (size_t i = 0; i < names.size() && gap.empty(); ++i)
      if (before[i].Up) gap = stateGap(liveIface(query, names[i]), true, before[i].Addresses);
    if (gap.empty()) {
      base::Ignore(log.Write("==> the previous configuration is back: ip shows it as before\n"));
      return why;
    }
    base::Ignore(log.Write(fmt::format("!! the previous state did not come back: {}\n", gap)));
    return base::Error(
        fmt::format("{}; the previous state did not come back either: {}", why.message(), gap));
  };

  base::Ignore(log.Write(fmt::format("==> reloading {}\n", e.Name)));
  takeDown(log);
  // Even a failed write needs rollBack: the old file is still in place, but the interfaces are
  // already down.
  if (auto w = writeNetFile(file, text, 0644); !w) return base::Err(rollBack(w.error()));
  for (size_t i = names.size(); i-- > 0;)
    if (auto up = run(log, "ifup", ifupdownArgs({names[i]})); !up)
      return base::Err(rollBack(up.error().Wrap("ifup failed")));
  // The edited interface is checked for its configured addresses; members are only checked for
  // being up, with an empty address list.
  std::string gap = stateGap(liveIface(query, next.Name), true, configuredAddresses(next));
  for (size_t i = 1; i < names.size() && gap.empty(); ++i)
    gap = stateGap(liveIface(query, names[i]), true, {});
  if (!gap.empty()) return base::Err(rollBack(base::Error("ifup reported success, but " + gap)));
  if (e.VerifyConn && !probeReachable(e.VerifyTarget, log))
    return base::Err(
        rollBack(base::Error("reverted \u2014 the server lost connectivity after the change")));

  // The same moves as shell text for the timed revert. With br0 over eth1, both up before: ifdown
  // br0, ifdown eth1, the file step, ifup eth1, ifup br0, then the checks. These are gathered
  // apart so that they run after the last ifup and see the final state.
  std::string downCmds, upCmds, checks;
  for (const std::string& n : names) downCmds += ifupdownLine("ifdown", {"--force", n}) + "\n";
  for (size_t i = names.size(); i-- > 0;) {
    if (!before[i].Up) continue;
    upCmds += ifupdownLine("ifup", {names[i]}) + "\n";
    checks += shellStateCheck(names[i], before[i].Addresses);
  }
  // armOrRollBack returns its own error, so the one rollBack builds here is dropped; its verdict
  // still reaches the log.
  TRY(armOrRollBack("iface:" + e.Name, file, previous, downCmds, upCmds + checks, log,
                    [&] { rollBack(base::Error("the revert could not be armed")); }));
  if (cascade) cascade(current.Addresses, log, e);
  base::Ignore(log.Write(
      fmt::format("==> applied \u2014 confirm within {}s or it auto-reverts.\n", slot.delay())));
  return {};
}

std::vector<std::string> IfaceEditor::ifupdownArgs(std::vector<std::string> args) const {
  // The system's own file needs no naming; any other (a test's) must be named to be read.
  if (ifupdownMain != ifupdown::kMainFile) args.insert(args.begin(), {"-i", ifupdownMain});
  return args;
}

// For the system's own file, "ifdown" with "--force" and "eth1" gives "ifdown --force eth1"; for
// another, "-i" and its path follow the tool name. Going through ifupdownArgs keeps the revert on
// the same file as the direct runs.
std::string IfaceEditor::ifupdownLine(const std::string& tool,
                                      std::vector<std::string> args) const {
  return fmt::format("{} {}", tool, fmt::join(ifupdownArgs(std::move(args)), " "));
}

}  // namespace panel::netcfg
