/*
 * Turns interfaces-file text into one record per interface and writes a changed record back into
 * such text. Reading goes through the parser class, which merges the stanzas of a name, also
 * across files, into one Iface. For writing, render checks the record, cuts the current text into
 * blocks, collects the option lines the record does not model, and puts the lines built by Stanza
 * where the interface's first block stood. Reading and writing know the options separately, so a
 * new one has to be added in parser::option, Stanza and modelledOption together.
 */
#include "internal/ifupdown/ifupdown.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/netvalues/netvalues.h"

namespace panel::ifupdown {
namespace {

// Keeps empty pieces: "a\n" gives "a" and "", and empty text gives one empty line. Joining the
// result with line feeds gives the text back, which render relies on for the lines it leaves
// alone.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out.emplace_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Returns 0 for anything but one to 18 digits, so a sign or a unit gives 0. The length limit keeps
// std::stoll from throwing: 18 digits fit in int64_t, whose maximum has 19.
int64_t atoi0(std::string_view s) {
  if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), ::isdigit)) return 0;
  return std::stoll(std::string(s));
}

// The dot is tested first, so "bond0.100" is a vlan and not a bond. A name like "uplink" comes out
// as "ethernet", which parser::option may still change.
std::string ifaceType(std::string_view name) {
  if (name.find('.') != std::string_view::npos) return "vlan";
  if (name.size() >= 4 && name.substr(0, 4) == "bond") return "bond";
  if (name.substr(0, 2) == "br") return "bridge";
  return "ethernet";
}

// Reads the digits after the last dot: "eth0.100" gives 100, "eth0.x" gives 0.
int64_t vlanIDFromName(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? 0 : atoi0(name.substr(dot + 1));
}

std::string joinWords(const std::vector<std::string>& w, size_t from) {
  std::string out;
  for (size_t i = from; i < w.size(); ++i) out += (out.empty() ? "" : " ") + w[i];
  return out;
}

// Parses text into recs (by name, in first-appearance order), marking auto names.
class parser {
 public:
  void feed(std::string_view text, const std::string& file) {
    // Points into recs, which is fine because std::map keeps its elements in place while others
    // are added. It is null while no stanza is open, and option lines met then are dropped. Being
    // local, it also keeps a stanza from running on into the next file.
    Iface* cur = nullptr;
    for (const std::string& raw : splitLines(text)) {
      std::string_view line = base::TrimSpace(raw);
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> w = base::Fields(line);
      const std::string& kw = w[0];
      if (kw == "auto" || kw == "allow-hotplug") {
        for (size_t i = 1; i < w.size(); ++i) autos.insert(w[i]);
        cur = nullptr;
      } else if (kw == "iface") {
        cur = w.size() >= 2 ? &start(w, file) : nullptr;
      } else if (kw == "source" || kw == "source-directory") {
        cur = nullptr;
      } else if (cur) {
        option(*cur, w);
      }
    }
  }

  std::vector<Iface> result() {
    std::vector<Iface> out;
    for (const std::string& n : order) {
      Iface f = recs[n];
      // Marks are applied only here because an auto line may stand before or after the stanza, or
      // in another file. A marked name without a stanza yields no record.
      f.Auto = autos.count(n) > 0;
      out.push_back(std::move(f));
    }
    return out;
  }

 private:
  Iface& start(const std::vector<std::string>& w, const std::string& file) {
    const std::string& name = w[1];
    // The first stanza of a name fixes its file and its place in the order; later ones only add to
    // the same record. "iface eth0 inet dhcp" and then "iface eth0 inet6 auto" leave one record
    // with both DHCP flags set.
    auto [it, fresh] = recs.try_emplace(name);
    Iface& f = it->second;
    if (fresh) {
      order.push_back(name);
      f.Name = name;
      f.Type = ifaceType(name);
      f.File = file;
      if (f.Type == "vlan") f.VLANID = vlanIDFromName(name);
    }
    if (w.size() >= 4) {
      if (w[2] == "inet" && w[3] == "dhcp") f.DHCP4 = true;
      if (w[2] == "inet6" && (w[3] == "dhcp" || w[3] == "auto")) f.DHCP6 = true;
    }
    return f;
  }

  // Addresses, DNS servers, search domains and members pile up over several lines, while single
  // values are overwritten, so the last one wins. The gateway's family comes from a colon in its
  // value, not from the stanza. Options without a field are ignored here; render finds them again
  // in the text.
  static void option(Iface& f, const std::vector<std::string>& w) {
    if (w.size() < 2) return;
    std::string value = joinWords(w, 1);
    const std::string& opt = w[0];
    auto words = [&](std::vector<std::string>& into) {
      into.insert(into.end(), w.begin() + 1, w.end());
    };
    if (opt == "address")
      f.Addresses.push_back(value);
    else if (opt == "gateway")
      (value.find(':') != std::string::npos ? f.Gateway6 : f.Gateway4) = value;
    else if (opt == "dns-nameservers")
      words(f.DNS);
    else if (opt == "dns-search")
      words(f.Search);
    else if (opt == "mtu")
      f.MTU = atoi0(value);
    else if (opt == "vlan-id")
      f.VLANID = atoi0(value);
    else if (opt == "vlan-raw-device")
      f.VLANLink = value;
    else if (opt == "bond-mode")
      f.Bond.Mode = value;
    else if (opt == "bond-slaves")
      words(f.Bond.Members);
    else if (opt == "bridge_ports")
      words(f.Bridge.Members);
    // An aggregate whose name does not tell its kind is known by its options, so that an edit
    // keeps its members.
    if (f.Type == "ethernet" && (opt == "bond-slaves" || opt == "bond-mode")) f.Type = "bond";
    if (f.Type == "ethernet" && opt == "bridge_ports") f.Type = "bridge";
  }

  std::map<std::string, Iface> recs;
  std::vector<std::string> order;
  std::set<std::string> autos;
};

bool isHeaderWord(std::string_view w) {
  return w == "auto" || w == "iface" || w == "allow-hotplug";
}

// The options Stanza writes; every other option line of an edited stanza is kept.
bool modelledOption(std::string_view w) {
  // "vlan-id" is parsed but not listed, since Stanza does not write it: an existing line survives
  // as a kept one. An option that Stanza writes but this list lacks would stand twice after an
  // edit.
  static const char* names[] = {"address",     "gateway",   "dns-nameservers", "dns-search",  "mtu",
                                "bond-slaves", "bond-mode", "vlan-raw-device", "bridge_ports"};
  return std::find(std::begin(names), std::end(names), w) != std::end(names);
}

// An address as an "address" line carries it: an IP address, with or without a prefix length.
bool validAddr(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return netvalues::ValidIP(s);
  std::string_view len = s.substr(slash + 1);
  return netvalues::ValidIP(s.substr(0, slash)) && !len.empty() && len.size() <= 3 &&
         std::all_of(len.begin(), len.end(), ::isdigit);
}

std::string joined(const std::vector<std::string>& v) {
  return fmt::format("{}", fmt::join(v, " "));
}

// The address a family's first stanza writes: the first in sorted order, none under DHCP.
std::string firstAddress(const Iface& f, bool v6) {
  if (v6 ? f.DHCP6 : f.DHCP4) return "";
  std::vector<std::string> own;
  for (const std::string& a : f.Addresses)
    if ((a.find(':') != std::string::npos) == v6) own.push_back(a);
  return own.empty() ? "" : *std::min_element(own.begin(), own.end());
}

// A netmask line describes an address written without a prefix length, and ifup lets it win
// over the prefix of the address line: it stays only beside such an address.
bool keepsNetmask(const Iface& f, bool v6) {
  std::string first = firstAddress(f, v6);
  return !first.empty() && first.find('/') == std::string::npos;
}

// Inserts extra option lines at the end of the stanza of the given family ("inet"/"inet6").
std::vector<std::string> withKept(const std::string& stanza, const std::vector<std::string>& kept4,
                                  const std::vector<std::string>& kept6) {
  // Each iface header first flushes the lines of the stanza before it, and the last stanza is
  // flushed after the loop. With two inet stanzas the kept lines thus follow the options of the
  // first. Lines of a family that has no stanza in the new text are not written.
  std::vector<std::string> out;
  std::string family;
  bool done4 = false, done6 = false;
  // The kept lines of a family go into its first stanza only.
  auto flush = [&] {
    if (family == "inet" && !done4) {
      out.insert(out.end(), kept4.begin(), kept4.end());
      done4 = true;
    }
    if (family == "inet6" && !done6) {
      out.insert(out.end(), kept6.begin(), kept6.end());
      done6 = true;
    }
  };
  for (const std::string& line : splitLines(stanza)) {
    if (line.empty()) continue;
    std::vector<std::string> w = base::Fields(line);
    if (!w.empty() && w[0] == "iface") {
      flush();
      family = w.size() > 2 ? w[2] : "";
    }
    out.push_back(line);
  }
  flush();
  return out;
}

}  // namespace

// "manual" here means fixed addresses, unlike ifupdown's "inet manual": a static stanza with an
// address reports "manual".
std::string Iface::Method() const {
  if (DHCP4) return "dhcp";
  return Addresses.empty() ? "disabled" : "manual";
}

std::vector<Iface> Parse(std::string_view text) {
  parser p;
  p.feed(text, "");
  return p.result();
}

std::vector<Iface> Load(const FileReader& read, const DirLister& list,
                        const std::string& mainFile) {
  // One parser takes all files, so an inet stanza in one and an inet6 stanza in another end up in
  // the same record.
  parser p;
  if (auto text = read(mainFile)) p.feed(*text + "\n", mainFile);
  if (auto paths = list(mainFile + ".d/*")) {
    std::vector<std::string> sorted = *paths;
    // The lister may return any order; sorting fixes which file counts as the first to define an
    // interface.
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& path : sorted)
      if (auto text = read(path)) p.feed(*text + "\n", path);
  }
  return p.result();
}

std::string Stanza(const Iface& f) {
  // ifupdown configures one address per stanza: further addresses go into stanzas of their own
  // for the same interface, which ifup brings up in order (and Parse reads back into one
  // record).
  std::vector<std::string> v4, v6;
  if (!f.DHCP4)
    for (const std::string& a : f.Addresses)
      (a.find(':') == std::string::npos ? v4 : v6).push_back(a);
  std::sort(v4.begin(), v4.end());
  std::sort(v6.begin(), v6.end());
  std::string out;
  if (f.Auto) out += fmt::format("auto {}\n", f.Name);
  // The inet stanza is written even without an IPv4 address: an interface with only an IPv6
  // address gets "inet manual", which then carries the DNS, MTU and member lines below.
  std::string method = f.DHCP4 ? "dhcp" : !v4.empty() ? "static" : "manual";
  out += fmt::format("iface {} inet {}\n", f.Name, method);
  if (method == "static") {
    out += fmt::format("    address {}\n", v4[0]);
    if (!f.Gateway4.empty()) out += fmt::format("    gateway {}\n", f.Gateway4);
  }
  if (!f.DNS.empty()) out += fmt::format("    dns-nameservers {}\n", joined(f.DNS));
  if (!f.Search.empty()) out += fmt::format("    dns-search {}\n", joined(f.Search));
  if (f.MTU > 0) out += fmt::format("    mtu {}\n", f.MTU);
  if (f.Type == "bond") {
    if (!f.Bond.Members.empty()) out += fmt::format("    bond-slaves {}\n", joined(f.Bond.Members));
    if (!f.Bond.Mode.empty()) out += fmt::format("    bond-mode {}\n", f.Bond.Mode);
  } else if (f.Type == "vlan") {
    if (!f.VLANLink.empty()) out += fmt::format("    vlan-raw-device {}\n", f.VLANLink);
  } else if (f.Type == "bridge") {
    if (!f.Bridge.Members.empty())
      out += fmt::format("    bridge_ports {}\n", joined(f.Bridge.Members));
  }
  for (size_t i = 1; i < v4.size(); ++i)
    out += fmt::format("iface {} inet static\n    address {}\n", f.Name, v4[i]);
  if (f.DHCP6 || !f.Gateway6.empty() || !v6.empty()) {
    out += fmt::format("iface {} inet6 {}\n", f.Name, f.DHCP6 ? "auto" : "static");
    if (!f.DHCP6 && !v6.empty()) out += fmt::format("    address {}\n", v6[0]);
    if (!f.Gateway6.empty()) out += fmt::format("    gateway {}\n", f.Gateway6);
    // With DHCP6 the stanza above has no address line, so the first address needs a stanza of its
    // own too and counting starts at 0.
    for (size_t i = f.DHCP6 ? 0 : 1; i < v6.size(); ++i)
      out += fmt::format("iface {} inet6 static\n    address {}\n", f.Name, v6[i]);
  }
  return out;
}

// Each input line goes into exactly one block, so the blocks' lines in order give the text back.
// An iface block takes the blank and indented lines after its header, including a blank line
// before the next header, which is later replaced along with the block. Mark lines are blocks of
// one line, and a header word without a name is a loose line.
std::vector<block> splitBlocks(std::string_view text) {
  std::vector<block> out;
  bool current = false;
  for (const std::string& line : splitLines(text)) {
    std::vector<std::string> w = base::Fields(line);
    if (w.size() >= 2 && isHeaderWord(w[0])) {
      out.push_back({w[0], w[1], {line}});
      current = w[0] == "iface";
      continue;
    }
    bool indented = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (current && (base::TrimSpace(line).empty() || indented)) {
      out.back().lines.push_back(line);
      continue;
    }
    out.push_back({"", "", {line}});
    current = false;
  }
  return out;
}

namespace {

// Render, keeping the unmodelled option lines of the interface's stanzas or not.
base::Result<std::string> render(std::string_view current, const Iface& f, bool keepUnmodelled) {
  // Has to come before the text is built, because Stanza pastes names and values into its lines as
  // they are.
  TRY(netvalues::CheckRecord(f, validAddr));
  std::vector<block> blocks = splitBlocks(current);
  // The option lines of the interface's own stanzas that the record does not model.
  std::vector<std::string> kept4, kept6;
  for (const block& b : blocks) {
    if (!keepUnmodelled || b.header != "iface" || b.name != f.Name) continue;
    std::vector<std::string> hw = base::Fields(b.lines[0]);
    bool v6 = hw.size() > 2 && hw[2] == "inet6";
    std::vector<std::string>& kept = v6 ? kept6 : kept4;
    for (size_t i = 1; i < b.lines.size(); ++i) {
      std::vector<std::string> w = base::Fields(b.lines[i]);
      if (w.empty() || modelledOption(w[0])) continue;
      if (w[0] == "netmask" && !keepsNetmask(f, v6)) continue;
      kept.push_back(b.lines[i]);
    }
  }
  std::vector<std::string> stanza = withKept(Stanza(f), kept4, kept6);
  std::vector<std::string> out;
  bool emitted = false;
  for (const block& b : blocks) {
    bool mine = b.name == f.Name;
    if ((b.header == "auto" || b.header == "allow-hotplug") && !mine) {
      // A mark line naming the interface after another one: the others keep their mark.
      std::vector<std::string> w = base::Fields(b.lines[0]);
      // begin() + 1 skips the keyword and is valid because splitBlocks gives a header only to
      // lines of two words or more. Editing eth0 turns "allow-hotplug eth2 eth0" into
      // "allow-hotplug eth2".
      auto it = std::find(w.begin() + 1, w.end(), f.Name);
      if (it != w.end()) {
        w.erase(std::remove(w.begin() + 1, w.end(), f.Name), w.end());
        out.push_back(joinWords(w, 0));
        continue;
      }
    }
    if (!mine) {
      out.insert(out.end(), b.lines.begin(), b.lines.end());
      continue;
    }
    // Later blocks of the interface, such as a separate inet6 stanza, are dropped, because the
    // stanza put in here already covers both families.
    if (!emitted) {
      out.insert(out.end(), stanza.begin(), stanza.end());
      emitted = true;
    }
    // "auto eth0 eth1" edited for eth0 leaves "auto eth1" behind the stanza. A line naming eth0
    // alone disappears; Stanza writes the auto line itself.
    if (b.header == "auto" || b.header == "allow-hotplug") {
      std::vector<std::string> w = base::Fields(b.lines[0]);
      w.erase(std::remove(w.begin() + 1, w.end(), f.Name), w.end());
      if (w.size() > 1) out.push_back(joinWords(w, 0));
    }
  }
  if (emitted) {
    std::string text = fmt::format("{}", fmt::join(out, "\n"));
    // The last block may have carried the file's final line feed away with it.
    if (!current.empty() && current.back() == '\n' && (text.empty() || text.back() != '\n'))
      text += "\n";
    return text;
  }
  // The interface has no block yet. Trailing line feeds are cut first, so that one empty line
  // separates the stanza however many the text ended with.
  std::string text(current);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text + "\n\n" + fmt::format("{}", fmt::join(stanza, "\n")) + "\n";
}

}  // namespace

base::Result<std::string> Render(std::string_view current, const Iface& f) {
  return render(current, f, true);
}

base::Result<std::string> renderIfupdownAggregate(std::string_view current, const Iface& f) {
  std::string out = TRY(Render(current, f));
  const std::vector<std::string>* members = f.Type == "bond"     ? &f.Bond.Members
                                            : f.Type == "bridge" ? &f.Bridge.Members
                                                                 : nullptr;
  if (!members) return out;
  // Each pass works on the text of the one before, and a member that fails ends the call with an
  // error instead of a half-edited text.
  for (const std::string& m : *members) {
    // Without addresses or DHCP, Stanza writes just "auto eth1" and "iface eth1 inet manual" for a
    // member eth1.
    Iface member;
    member.Name = m;
    member.Type = "ethernet";
    member.Auto = true;
    // A member is a port now: its own addresses, routes and hooks go with its options.
    out = TRY(render(out, member, false));
  }
  return out;
}

std::string TargetFile(const Iface& f, const std::string& mainFile) {
  return f.File.empty() ? mainFile : f.File;
}

}  // namespace panel::ifupdown
