#pragma once
// The services the panel manages, grouped as the services pages show them, with their live state
// from the service manager. Units that are not installed on this host are left out. The host
// health loop watches the rows for stops and recoveries, the "svc" event topic carries the
// groups to the pages, and the service control page acts on the units knownPanelUnit accepts.
//
//   for (const PanelSvcGroup& g : buildPanelServices())
//     for (const PanelSvcRow& row : g.Svcs) ...
//   if (knownPanelUnit(unit)) svcAction("restart", unit, /*kill=*/false);

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace panel::health {

struct PanelSvcRow {
  std::string Unit;
  std::string Label;
  std::string Status;       // "Running", "Stopped" or "Disabled" (in the page's language)
  std::string StatusClass;  // "ok" (running), "err" (stopped) or "off" (disabled or masked)
  bool Active = false;
  bool NoStop = false;  // the panel itself runs on it; the pages offer no stop button
  std::string ConfigURL;

  template <class V>
  void fields(V& v) {
    v("Unit", Unit, "", {.json = "unit"});
    v("Label", Label, "", {.json = "label"});
    v("Status", Status, "", {.json = "status"});
    v("StatusClass", StatusClass, "", {.json = "statusClass"});
    v("Active", Active, "", {.json = "active"});
    v("NoStop", NoStop, "", {.json = "noStop"});
    v("ConfigURL", ConfigURL, "", {.json = "configURL", .jsonOmitEmpty = true});
  }
};

struct PanelSvcGroup {
  std::string Name;
  std::vector<PanelSvcRow> Svcs;
  bool Collapsible = false;

  template <class V>
  void fields(V& v) {
    v("Name", Name, "", {.json = "name"});
    v("Svcs", Svcs, "", {.json = "svcs"});
    v("Collapsible", Collapsible, "", {.json = "collapsible", .jsonOmitEmpty = true});
  }
};

// What the service manager says of one unit.
struct UnitState {
  std::string ID;             // the resolved name with its suffix ("ssh.service" for sshd)
  std::string LoadState;      // "loaded", "masked", ...
  std::string Active;         // "active" or empty (activating, failed, ... count as not active)
  std::string UnitFileState;  // "enabled", "disabled", "masked", "static", ...
  bool Found = false;         // false when the load state is missing, empty or "not-found"
};

// One catalogued service: the unit without ".service" and the name people see.
struct SvcDef {
  std::string Unit;
  std::string Label;
};

// One group of the catalogue: its English name, the catalog key it is shown through, and its
// services in display order.
struct SvcGroupDef {
  std::string Name;
  std::string Key;
  std::vector<SvcDef> Defs;
};

// A key of the page catalog to its text (a language's Catalog::T).
using Translate = std::function<std::string(std::string_view key)>;

// The catalogue: 27 units in 8 groups, fixed.
const std::vector<SvcGroupDef>& panelServiceGroups();
// The page that configures a unit (by its name without ".service"); PHP-FPM units are not in it.
const std::map<std::string, std::string, std::less<>>& serviceSettingsPages();

// The properties of one block of "systemctl show" output; the first value of a name wins.
std::map<std::string, std::string, std::less<>> parseUnitShowBlock(std::string_view block);
// The states in "systemctl show" output over units, keyed by the name as asked; units the
// service manager does not know are absent. Blocks pair with the units in order when there is
// one per unit; otherwise each block goes to the unit its Id or Names name, so a block missing
// from the output loses that unit only.
std::map<std::string, UnitState, std::less<>> parseUnitShow(std::string_view out,
                                                            const std::vector<std::string>& units);
// The states of units, asked in one "systemctl show" call; a failing call gives no states.
std::map<std::string, UnitState, std::less<>> queryUnits(const std::vector<std::string>& units);
// One unit's state ("systemctl show" and "systemctl is-active").
UnitState queryUnit(std::string_view unit);

// The PHP-FPM master units whose unit files "phpfpm-*.service" are in dir, in name order,
// labelled "PHP-FPM " and the account.
std::vector<SvcDef> phpfpmSvcs(const std::string& dir = "/etc/systemd/system");

// The row of a found unit, for the catalogue entry defUnit with its label.
PanelSvcRow svcRow(const Translate& tr, std::string_view defUnit, std::string_view label,
                   const UnitState& st);
// The rows of one group: installed units only, each resolved unit once over all the groups of
// one build (shown holds the Ids already shown).
std::vector<PanelSvcRow> svcGroupRows(const Translate& tr, const std::vector<SvcDef>& defs,
                                      const std::map<std::string, UnitState, std::less<>>& states,
                                      std::set<std::string>& shown);

// The panel's service groups with the installed units only (no other DNS engine's), texts
// through tr; groups without units are left out. The PHP-FPM pools, when any, come last and folded.
std::vector<PanelSvcGroup> buildPanelServicesTr(const Translate& tr,
                                                const std::string& unitDir = "/etc/systemd/system");
// buildPanelServicesTr in English: the health loop reads "Disabled" off these rows.
std::vector<PanelSvcGroup> buildPanelServices();

// The DNS engine the panel runs: the family its DNS manager's engine record names ("bind",
// "powerdns"), empty when there is none. Where a DNS server's unit is named (the catalogue, the
// service actions, the log viewer), only the running engine's counts, whatever else is
// installed; until this is set every one does.
void SetDNSEngine(std::function<std::string()> family);
// Whether the unit (with or without ".service") is the server of a DNS engine other than the one
// the panel runs.
bool otherDNSEngine(std::string_view unit);

// Whether the panel may start, stop, restart or show the journal of unit: a catalogued name or
// any "phpfpm-" one, with or without ".service", and not another DNS engine's.
bool knownPanelUnit(std::string_view unit);

// Runs a program with its arguments; its output and status do not matter.
using CommandRunner =
    std::function<void(const std::string& name, const std::vector<std::string>& args)>;

// Starts, stops or restarts unit (anything else runs nothing; "panel" is never stopped), with
// kill first sending SIGKILL to its processes before a stop or restart. The commands run in a
// transient unit of their own and are waited for, so that a restart of the panel's own unit is
// carried out even though it ends the process that asked.
void svcAction(std::string_view action, std::string_view unit, bool kill,
               const CommandRunner& run = {});

}  // namespace panel::health
