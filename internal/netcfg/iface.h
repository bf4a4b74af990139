#pragma once
// The interface editor: parses the configuration dialog of one interface (or a new bond or
// bridge), writes it into the backend's file (netplan or ifupdown), applies it with the
// backend's tools, rolls back at once when the apply or the optional reachability probe fails,
// and otherwise arms the timed revert, so that the change must be confirmed. A change whose
// revert cannot be armed is rolled back too: nothing stays applied without its way back. On
// ifupdown an apply, a roll-back and the timed revert are judged by what ip shows of the
// interface afterwards, not by the exit codes of ifup and ifdown.
//
//   netcfg::IfaceEdit e = TRY(netcfg::parseIfaceEdit(get));
//   TRY(editor.applyIfaceIfupdown(clientIP, log, e));

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/ifupdown/ifupdown.h"
#include "internal/netcfg/apply.h"
#include "internal/netcfg/ipuse.h"
#include "internal/netcfg/revert.h"
#include "internal/netplan/netplan.h"

namespace panel::netcfg {

// One parsed edit of the dialog.
struct IfaceEdit {
  std::string Name;
  std::string Method4;  // "dhcp", "manual"; anything else disables IPv4
  std::vector<std::string> Addresses;
  std::string Gateway4;
  bool DHCP6 = false;
  std::string Gateway6;
  std::vector<std::string> DNS, Search;
  int64_t MTU = 0;
  bool VerifyConn = false;
  std::string VerifyTarget;
  bool Cascade = false;
  std::string Type;
  std::vector<std::string> Members;
  std::string BondMode;
  bool Create = false;
};

// The configured settings of one interface as the dialog shows and edits them.
struct IfaceCfg {
  std::string Name;
  std::string Type;     // "ethernet", "vlan", "bond" or "bridge"
  std::string Method4;  // "dhcp", "manual" or "disabled"
  bool DHCP6 = false;
  std::vector<std::string> Addresses;  // address/prefix as written, both families
  std::string Gateway4, Gateway6;
  std::vector<std::string> DNS, Search;
  int64_t MTU = 0;
  int64_t VLANID = 0;
  std::string VLANLink;
  std::string BondMode;
  std::vector<std::string> Members;  // of a bond or a bridge
  // The first IPv4 address when something uses it, how many things do and what they are.
  std::string Primary;
  int64_t BindCount = 0;
  std::string BindHint;
};

// The configured interfaces of the backend ("ifupdown": the interfaces files without "lo";
// anything else: the netplan files), in file order; empty when nothing can be read. Bindings
// are not filled.
std::vector<IfaceCfg> ifaceConfigs(std::string_view backend, const std::string& netplanDir,
                                   const std::string& ifupdownMain);

// What uses an address (a bare IP).
using BindingsFor = std::function<IPBind(const std::string& ip)>;
// Sets Primary, BindCount and BindHint of every entry whose first IPv4 address is in use.
void fillBindings(std::vector<IfaceCfg>& cfgs, const BindingsFor& bindingsFor);

// The first value of a form field, "" when absent.
using FormGet = std::function<std::string(std::string_view key)>;

// Items split at newlines, returns, blanks, commas and tabs; empty ones dropped.
std::vector<std::string> splitList(std::string_view text);
// The bonding driver's modes, in the order the dialog offers them.
const std::vector<std::string>& bondModes();
// The dialog's fields, checked in order; the first failure is the result.
base::Result<IfaceEdit> parseIfaceEdit(const FormGet& get);

netplan::Iface applyEditNetplan(const netplan::Iface& current, const IfaceEdit& e);
ifupdown::Iface applyEditIfupdown(const ifupdown::Iface& current, const IfaceEdit& e);

class IfaceEditor {
 public:
  // defaultProbe is the reachability probe's target when the edit names none; query reads what
  // the kernel shows of an interface after ifupdown has acted.
  IfaceEditor(RevertSlot& slot, Runner run, std::string defaultProbe,
              std::string netplanDir = netplan::kDir,
              std::string ifupdownMain = ifupdown::kMainFile, Query query = DirectQuery());

  base::Result<void> applyIfaceNetplan(const std::string& clientIP, base::Writer& log,
                                       const IfaceEdit& e);
  base::Result<void> applyIfaceIfupdown(const std::string& clientIP, base::Writer& log,
                                        const IfaceEdit& e);
  // Two echo requests, each awaited 3 seconds.
  bool probeReachable(const std::string& target, base::Writer& log);

  // Runs after an edit is applied and armed, with the interface's addresses from before it; it
  // queues the remaps of the addresses the edit drops.
  using CascadeFn = std::function<void(const std::vector<std::string>& previous, base::Writer& log,
                                       const IfaceEdit& e)>;
  void setCascade(CascadeFn fn) { cascade = std::move(fn); }

 private:
  void restoreFile(const std::string& path, const std::optional<std::string>& previous);
  // ifup or ifdown with its arguments, reading the editor's interfaces file.
  std::vector<std::string> ifupdownArgs(std::vector<std::string> args) const;
  std::string ifupdownLine(const std::string& tool, std::vector<std::string> args) const;
  base::Result<void> armOrRollBack(const std::string& kind, const std::string& file,
                                   const std::optional<std::string>& previous,
                                   const std::string& before, const std::string& after,
                                   base::Writer& log, const std::function<void()>& rollBack);

  RevertSlot& slot;
  Runner run;
  std::string defaultProbe;
  std::string netplanDir;
  std::string ifupdownMain;
  Query query;
  CascadeFn cascade;
};

}  // namespace panel::netcfg
