#pragma once
// The netplan backend: reads the interface definitions of the YAML files in /etc/netplan into
// plain records and writes one interface back into a netplan document. It never runs a tool and
// never writes a file; the interface editor writes, validates and applies what Render returns.
//
//   std::string doc = TRY(netplan::Render(current, iface));

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace panel::netplan {

inline constexpr const char* kDir = "/etc/netplan";

struct BondCfg {
  std::string Mode;
  std::vector<std::string> Members;
};

struct BridgeCfg {
  std::vector<std::string> Members;
};

// One configured interface.
struct Iface {
  std::string Name;
  std::string Type;  // "ethernet", "vlan", "bond" or "bridge"
  std::string File;  // the file it was read from; empty when no file holds it yet
  bool DHCP4 = false, DHCP6 = false;
  std::vector<std::string> Addresses;
  std::string Gateway4, Gateway6;
  std::vector<std::string> DNS, Search;
  int64_t MTU = 0;
  bool Optional = false;
  int64_t VLANID = 0;
  std::string VLANLink;
  BondCfg Bond;
  BridgeCfg Bridge;

  // "dhcp", else "manual" with addresses, else "disabled".
  std::string Method() const;
};

// The interfaces of every "*.yaml" in dir, in order of first appearance (files by name; a later
// file's definition of a name replaces the earlier one in place). Unreadable or unparsable
// files are skipped; only a failure to list dir is an error.
base::Result<std::vector<Iface>> Load(const std::string& dir = kDir);

// The document bytes with iface written in: its entry in the section of its type is rebuilt
// from the record, keeping the keys the record does not model (match, set-name, macaddress,
// routes other than the default ones, other bond parameters, ...); an entry of the same name in
// another section (the interface was retyped) is removed. Keys come out in natural order with
// four-space indentation. Fails on a document that is not a mapping ("parse target file: ...")
// and on values that are not what their key allows (the record is written as it is checked).
base::Result<std::string> Render(std::string_view current, const Iface& iface);

// "<dir>/90-panel.yaml": the file of interfaces no file holds.
std::string PanelFile(const std::string& dir = kDir);
// iface.File, else PanelFile().
std::string TargetFile(const Iface& iface, const std::string& dir = kDir);

// Render of the record, then for a bond or a bridge each member reset to a bare ethernet entry
// (its modelled keys removed), so that members carry no configuration of their own.
base::Result<std::string> renderNetplanAggregate(std::string_view current, const Iface& iface);

}  // namespace panel::netplan
