#pragma once
// The ifupdown backend: reads Debian's interfaces files into plain records and replaces the
// stanza of one interface in such a file. It never runs a tool and never writes a file; Load
// even takes its reader and its directory lister from the caller.
//
//   std::string text = TRY(ifupdown::Render(current, iface));

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace panel::ifupdown {

inline constexpr const char* kMainFile = "/etc/network/interfaces";

struct BondCfg {
  std::string Mode;
  std::vector<std::string> Members;
};

struct BridgeCfg {
  std::vector<std::string> Members;
};

struct Iface {
  std::string Name;
  std::string Type;  // "ethernet", "vlan", "bond" or "bridge", from the name
  bool DHCP4 = false, DHCP6 = false;
  std::vector<std::string> Addresses;
  std::string Gateway4, Gateway6;
  std::vector<std::string> DNS, Search;
  int64_t MTU = 0;
  int64_t VLANID = 0;
  std::string VLANLink;
  BondCfg Bond;
  BridgeCfg Bridge;
  bool Auto = false;
  // The file whose stanza defined the interface first (Load only): an interface of a file in
  // interfaces.d is edited there, not duplicated into the main file.
  std::string File;

  std::string Method() const;
};

// One piece of a file while rendering: a header block ("auto", "iface", "allow-hotplug") with
// the interface it names first, or a loose line (empty header and name).
struct block {
  std::string header;
  std::string name;
  std::vector<std::string> lines;
};

using FileReader = std::function<base::Result<std::string>(const std::string& path)>;
using DirLister = std::function<base::Result<std::vector<std::string>>(const std::string& pattern)>;

// The interfaces of the main file and of every entry of "<main>.d/" in name order; unreadable
// files and a failing listing are skipped.
std::vector<Iface> Load(const FileReader& read, const DirLister& list,
                        const std::string& mainFile = kMainFile);

// The records of interfaces-file text, in order of first appearance.
std::vector<Iface> Parse(std::string_view text);

// The stanza of a record, every line ending in a line feed.
std::string Stanza(const Iface& iface);

std::vector<block> splitBlocks(std::string_view text);

// The file text with the interface's blocks replaced by its stanza (at its first block), or the
// stanza appended after one empty line. Option lines the record does not model (up and post-up
// commands, bridge-ports, comments, ...) stay in the stanza of their family, except a netmask
// line where the family's address is written with its prefix length (ifup would let the netmask
// win); an auto or allow-hotplug line that names other interfaces too keeps them. Values of the
// record are checked first: a value that could end a line or start another option is refused.
base::Result<std::string> Render(std::string_view current, const Iface& iface);

// Render of the record, then each member of a bond or bridge as a bare "auto" and "inet manual"
// stanza: none of the member's option lines stays, hooks included.
base::Result<std::string> renderIfupdownAggregate(std::string_view current, const Iface& iface);

// iface.File, else the main file.
std::string TargetFile(const Iface& iface, const std::string& mainFile = kMainFile);

}  // namespace panel::ifupdown
