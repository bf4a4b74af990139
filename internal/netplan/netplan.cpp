/*
 * Converts between netplan YAML and interface records in both directions. Load reads each file's
 * network mapping section by section, with fromEntry decoding an entry under strict scalar typing.
 * Render parses a document, lets ifaceMap rebuild one entry from a record plus what the old entry
 * held beyond it, and emits the whole document again through emitSorted. Because the text is
 * parsed and emitted anew, YAML comments in the input are lost. Nodes of yaml-cpp are references
 * into a shared tree, so changing a mapping obtained from child changes the document itself.
 */
#include "internal/netplan/netplan.h"

#include <arpa/inet.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/base/go_format.h"
#include "internal/base/natural_order.h"
#include "internal/netvalues/netvalues.h"

namespace panel::netplan {
namespace {

namespace fs = std::filesystem;

// The order matters to Load, which lists a file's ethernets first and its bridges last whatever
// their order in the file.
const std::vector<std::pair<std::string, std::string>>& sectionTypes() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"ethernets", "ethernet"}, {"vlans", "vlan"}, {"bonds", "bond"}, {"bridges", "bridge"}};
  return table;
}

// An empty or unknown type lands in ethernets, so a record without a Type renders as an ethernet
// entry.
std::string sectionFor(std::string_view type) {
  for (const auto& [section, t] : sectionTypes())
    if (t == type) return section;
  return "ethernets";
}

// What a scalar is under YAML's core schema: only plain scalars take a type other than text.
enum class Kind { Null, Bool, Int, Float, Text };

// The quote tag is tested first, so that a quoted "true" stays text. Sequences and mappings count
// as Null, which makes the scalar readers below fall back to their defaults. For example 7.9 is a
// Float, while 802.3ad is Text because strtod stops at the letter a.
Kind kindOf(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return Kind::Null;
  if (!n.IsScalar()) return Kind::Null;
  if (n.Tag() == "!") return Kind::Text;  // quoted
  const std::string& s = n.Scalar();
  static const char* bools[] = {"true", "True", "TRUE", "false", "False", "FALSE"};
  for (const char* b : bools)
    if (s == b) return Kind::Bool;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Kind::Null;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i < s.size() && std::all_of(s.begin() + static_cast<long>(i), s.end(), ::isdigit))
    return Kind::Int;
  char* end = nullptr;
  // strtod also takes hexadecimal, inf and nan; the digit and character checks below leave only
  // plain decimal forms.
  std::strtod(s.c_str(), &end);
  if (end && *end == '\0' && s.find_first_of("0123456789") != std::string::npos &&
      s.find_first_not_of("+-0123456789.eE") == std::string::npos)
    return Kind::Float;
  return Kind::Text;
}

// The text yes or on is no boolean here and reads as false.
bool asBool(const YAML::Node& n) {
  return kindOf(n) == Kind::Bool && (n.Scalar()[0] == 't' || n.Scalar()[0] == 'T');
}

std::string asStr(const YAML::Node& n) { return kindOf(n) == Kind::Text ? n.Scalar() : ""; }

// Items that are not text, such as an address written as a mapping with options, are dropped.
std::vector<std::string> asStrs(const YAML::Node& n) {
  std::vector<std::string> out;
  if (!n.IsSequence()) return out;
  for (const YAML::Node& item : n)
    if (std::string s = asStr(item); !s.empty()) out.push_back(s);
  return out;
}

int64_t asInt(const YAML::Node& n) {
  switch (kindOf(n)) {
    case Kind::Int:
    case Kind::Float:
      return static_cast<int64_t>(std::strtod(n.Scalar().c_str(), nullptr));
    case Kind::Text: {
      const std::string& s = n.Scalar();
      size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
      if (i == s.size() || !std::all_of(s.begin() + static_cast<long>(i), s.end(), ::isdigit))
        return 0;
      return std::strtoll(s.c_str(), nullptr, 10);
    }
    default:
      return 0;
  }
}

// A missing key, or a parent that is no mapping, gives a null node. That lets lookups chain, as in
// child(child(m, "parameters"), "mode"), where operator[] on a const node would hand back an
// invalid node that throws when its type is asked.
YAML::Node child(const YAML::Node& map, const char* key) {
  if (!map.IsMap()) return YAML::Node();
  for (const auto& kv : map)
    if (kv.first.IsScalar() && kv.first.Scalar() == key) return kv.second;
  return YAML::Node();
}

void gatewaysFrom(const YAML::Node& m, Iface& f) {
  YAML::Node routes = child(m, "routes");
  if (routes.IsSequence()) {
    for (const YAML::Node& r : routes) {
      if (!r.IsMap() || asStr(child(r, "to")) != "default") continue;
      std::string via = asStr(child(r, "via"));
      if (via.empty()) continue;
      (via.find(':') != std::string::npos ? f.Gateway6 : f.Gateway4) = via;
    }
  }
  if (f.Gateway4.empty()) f.Gateway4 = asStr(child(m, "gateway4"));
  if (f.Gateway6.empty()) f.Gateway6 = asStr(child(m, "gateway6"));
}

Iface fromEntry(const std::string& name, const std::string& type, const std::string& file,
                const YAML::Node& m) {
  Iface f;
  f.Name = name;
  f.Type = type;
  f.File = file;
  // An entry whose value is no mapping, such as a bare name, still yields a record with its name,
  // type and file.
  if (!m.IsMap()) return f;
  f.DHCP4 = asBool(child(m, "dhcp4"));
  f.DHCP6 = asBool(child(m, "dhcp6"));
  f.Addresses = asStrs(child(m, "addresses"));
  f.MTU = asInt(child(m, "mtu"));
  f.Optional = asBool(child(m, "optional"));
  gatewaysFrom(m, f);
  YAML::Node ns = child(m, "nameservers");
  f.DNS = asStrs(child(ns, "addresses"));
  f.Search = asStrs(child(ns, "search"));
  std::vector<std::string> members = asStrs(child(m, "interfaces"));
  if (type == "bond") {
    f.Bond.Members = members;
    f.Bond.Mode = asStr(child(child(m, "parameters"), "mode"));
  } else if (type == "bridge") {
    f.Bridge.Members = members;
  } else if (type == "vlan") {
    f.VLANID = asInt(child(m, "id"));
    f.VLANLink = asStr(child(m, "link"));
  }
  return f;
}

// An address as netplan's "addresses" carry it: an IP address with its prefix length.
bool validCIDR(const std::string& s) {
  size_t slash = s.find('/');
  if (slash == std::string::npos) return false;
  std::string ip = s.substr(0, slash), len = s.substr(slash + 1);
  // At most three digits reach stoi, so it cannot overflow; 999 gets through here and fails the
  // range check below.
  if (len.empty() || len.size() > 3 || !std::all_of(len.begin(), len.end(), ::isdigit))
    return false;
  int n = std::stoi(len);
  unsigned char buf[16];
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1) return n <= 32;
  return inet_pton(AF_INET6, ip.c_str(), buf) == 1 && n <= 128;
}

std::vector<std::string> sortedCopy(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Sorting a copy makes the output independent of the record's order and leaves the record
// untouched.
YAML::Node seqOf(const std::vector<std::string>& v) {
  YAML::Node n(YAML::NodeType::Sequence);
  for (const std::string& s : sortedCopy(v)) n.push_back(s);
  return n;
}

YAML::Node defaultRoute(const std::string& via) {
  YAML::Node r(YAML::NodeType::Map);
  r["to"] = "default";
  r["via"] = via;
  return r;
}

// The entry of the record: the previous entry's keys the record does not model, then the
// record's own keys.
YAML::Node ifaceMap(const Iface& f, const YAML::Node& previous) {
  YAML::Node m(YAML::NodeType::Map);
  YAML::Node keptRoutes(YAML::NodeType::Sequence);
  YAML::Node keptParams(YAML::NodeType::Map);
  if (previous.IsMap()) {
    // Values of the keys listed here come from the record. Were mtu missing from the list, setting
    // MTU to 0 would leave the old value in place. gateway4 and gateway6 are listed though never
    // written: the record's gateways go out as default routes instead.
    static const char* modelled[] = {
        "dhcp4",    "dhcp6",       "addresses",  "mtu",        "optional", "routes", "gateway4",
        "gateway6", "nameservers", "interfaces", "parameters", "id",       "link"};
    for (const auto& kv : previous) {
      std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "";
      if (std::find(std::begin(modelled), std::end(modelled), key) == std::end(modelled))
        m[kv.first] = YAML::Clone(kv.second);
    }
    YAML::Node routes = child(previous, "routes");
    if (routes.IsSequence())
      for (const YAML::Node& r : routes)
        if (!(r.IsMap() && asStr(child(r, "to")) == "default"))
          keptRoutes.push_back(YAML::Clone(r));
    YAML::Node params = child(previous, "parameters");
    if (params.IsMap() && f.Type == "bond")
      for (const auto& kv : params)
        if (!(kv.first.IsScalar() && kv.first.Scalar() == "mode"))
          keptParams[kv.first] = YAML::Clone(kv.second);
  }
  // With DHCP4 the static addresses are not written, and the IPv4 gateway is skipped further down.
  if (f.DHCP4) {
    m["dhcp4"] = true;
  } else if (!f.Addresses.empty()) {
    m["addresses"] = seqOf(f.Addresses);
  }
  if (f.DHCP6) m["dhcp6"] = true;
  if (f.MTU > 0) m["mtu"] = f.MTU;
  if (f.Optional) m["optional"] = true;
  YAML::Node routes(YAML::NodeType::Sequence);
  if (!f.Gateway4.empty() && !f.DHCP4) routes.push_back(defaultRoute(f.Gateway4));
  if (!f.Gateway6.empty() && !f.DHCP6) routes.push_back(defaultRoute(f.Gateway6));
  for (const YAML::Node& r : keptRoutes) routes.push_back(r);
  if (routes.size() > 0) m["routes"] = routes;
  if (!f.DNS.empty() || !f.Search.empty()) {
    YAML::Node ns(YAML::NodeType::Map);
    if (!f.DNS.empty()) ns["addresses"] = seqOf(f.DNS);
    if (!f.Search.empty()) ns["search"] = seqOf(f.Search);
    m["nameservers"] = ns;
  }
  if (f.Type == "bond") {
    if (!f.Bond.Members.empty()) m["interfaces"] = seqOf(f.Bond.Members);
    if (!f.Bond.Mode.empty()) keptParams["mode"] = f.Bond.Mode;
    if (keptParams.size() > 0) m["parameters"] = keptParams;
  } else if (f.Type == "vlan") {
    // Both keys are written even at 0 or empty, unlike the optional ones above.
    m["id"] = f.VLANID;
    m["link"] = f.VLANLink;
  } else if (f.Type == "bridge") {
    if (!f.Bridge.Members.empty()) m["interfaces"] = seqOf(f.Bridge.Members);
  }
  return m;
}

// Writes n with every mapping's keys in natural order.
void emitSorted(YAML::Emitter& out, const YAML::Node& n) {
  // Flow style writes an empty collection in place, as in eth10: {}.
  if ((n.IsMap() || n.IsSequence()) && n.size() == 0) {
    out << YAML::Flow << (n.IsMap() ? YAML::BeginMap : YAML::BeginSeq)
        << (n.IsMap() ? YAML::EndMap : YAML::EndSeq);
  } else if (n.IsMap()) {
    // Nodes are references into the document: sort their positions, never the nodes, since
    // assigning a node writes through to what it refers to.
    std::vector<std::pair<std::string, YAML::Node>> entries;
    for (const auto& kv : n) entries.emplace_back(kv.first.Scalar(), kv.second);
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return base::NaturalLess(entries[a].first, entries[b].first);
    });
    out << YAML::BeginMap;
    for (size_t i : order) {
      out << YAML::Key << entries[i].first << YAML::Value;
      emitSorted(out, entries[i].second);
    }
    out << YAML::EndMap;
  } else if (n.IsSequence()) {
    out << YAML::BeginSeq;
    for (const YAML::Node& item : n) emitSorted(out, item);
    out << YAML::EndSeq;
  } else if (n.IsScalar()) {
    // Quotes of the input are kept, since a quoted "true" or "9000" would otherwise turn into a
    // boolean or a number.
    if (n.Tag() == "!") out << YAML::DoubleQuoted;
    out << n.Scalar();
  } else {
    out << YAML::Null;
  }
}

}  // namespace

std::string Iface::Method() const {
  if (DHCP4) return "dhcp";
  return Addresses.empty() ? "disabled" : "manual";
}

base::Result<std::vector<Iface>> Load(const std::string& dir) {
  std::vector<std::string> paths;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A directory that does not exist counts as no configuration and gives an empty list.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return base::Err(base::Error("read " + dir + ": " + ec.message(), ec));
  if (!ec)
    for (const auto& e : it)
      if (e.path().extension() == ".yaml") paths.push_back(e.path().string());
  std::sort(paths.begin(), paths.end());
  std::vector<Iface> out;
  // Name to position in out: a later definition overwrites the slot of the first, whatever its
  // section, without merging any key.
  std::map<std::string, size_t> pos;
  for (const std::string& path : paths) {
    std::ifstream in(path);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    YAML::Node doc;
    try {
      doc = YAML::Load(text.str());
    } catch (const YAML::Exception&) {
      continue;
    }
    YAML::Node network = child(doc, "network");
    if (!network.IsMap()) continue;
    for (const auto& [section, type] : sectionTypes()) {
      YAML::Node sec = child(network, section.c_str());
      if (!sec.IsMap()) continue;
      for (const auto& kv : sec) {
        if (!kv.first.IsScalar()) continue;
        Iface f = fromEntry(kv.first.Scalar(), type, path, kv.second);
        if (auto p = pos.find(f.Name); p != pos.end()) {
          out[p->second] = std::move(f);
        } else {
          pos[f.Name] = out.size();
          out.push_back(std::move(f));
        }
      }
    }
  }
  return out;
}

base::Result<std::string> Render(std::string_view current, const Iface& f) {
  // Checked before anything is built, so a refused record yields an error and no text.
  TRY(netvalues::CheckRecord(f, validCIDR));
  YAML::Node doc(YAML::NodeType::Map);
  if (!current.empty()) {
    try {
      doc = YAML::Load(std::string(current));
    } catch (const YAML::Exception& e) {
      return base::Err("parse target file: {}", e.what());
    }
    // A document with nothing but comments loads as null and is treated as empty.
    if (doc.IsNull()) doc = YAML::Node(YAML::NodeType::Map);
    if (!doc.IsMap()) return base::Err("parse target file: the document is not a mapping");
  }
  YAML::Node network = child(doc, "network");
  if (!network.IsMap()) {
    network = YAML::Node(YAML::NodeType::Map);
    doc["network"] = network;
  }
  network["version"] = 2;
  std::string target = sectionFor(f.Type);
  YAML::Node previous;
  // An old entry in the target section is copied as the source of the keys to keep; one in another
  // section is removed, along with a section left empty. The loop walks the type table rather than
  // the YAML mapping, so removing sections does not disturb it.
  for (const auto& [section, type] : sectionTypes()) {
    YAML::Node sec = child(network, section.c_str());
    if (!sec.IsMap() || !child(sec, f.Name.c_str()).IsDefined()) continue;
    if (section == target) {
      previous = YAML::Clone(child(sec, f.Name.c_str()));
    } else {
      sec.remove(f.Name);
      if (sec.size() == 0) network.remove(section);
    }
  }
  YAML::Node sec = child(network, target.c_str());
  if (!sec.IsMap()) {
    sec = YAML::Node(YAML::NodeType::Map);
    network[target] = sec;
  }
  // sec refers to a node inside doc, so this assignment is what puts the new entry into the
  // emitted document.
  sec[f.Name] = ifaceMap(f, previous);
  YAML::Emitter out;
  out.SetIndent(4);
  emitSorted(out, doc);
  if (!out.good()) return base::Err("encode netplan document: {}", out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

std::string PanelFile(const std::string& dir) { return dir + "/90-panel.yaml"; }

std::string TargetFile(const Iface& f, const std::string& dir) {
  return f.File.empty() ? PanelFile(dir) : f.File;
}

base::Result<std::string> renderNetplanAggregate(std::string_view current, const Iface& f) {
  std::string out = TRY(Render(current, f));
  const std::vector<std::string>* members = f.Type == "bond"     ? &f.Bond.Members
                                            : f.Type == "bridge" ? &f.Bridge.Members
                                                                 : nullptr;
  if (!members) return out;
  // Each pass feeds the text of the previous one back in, so one document collects all resets; a
  // member not yet defined gains an empty ethernets entry. A failure returns the error and none of
  // the partial text.
  for (const std::string& m : *members) {
    Iface member;
    member.Name = m;
    member.Type = "ethernet";
    out = TRY(Render(out, member));
  }
  return out;
}

}  // namespace panel::netplan
