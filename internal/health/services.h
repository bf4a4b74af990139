#pragma once
// The services the panel manages, grouped as the services pages show them, with their live state
// from the service manager. Units that are not installed on this host are left out. The host
// health loop watches the rows for stops and recoveries, and the "svc" event topic carries the
// groups to the pages.
//
//   for (const PanelSvcGroup& g : buildPanelServices())
//     for (const PanelSvcRow& row : g.Svcs) ...

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace panel::health {

struct PanelSvcRow {
  std::string Unit;
  std::string Label;
  std::string Status;       // "Running", "Stopped", "Failed", "Starting…", "Disabled"
  std::string StatusClass;  // "ok", "err", "warn" or "off"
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
  std::string ID;             // the name, with ".service" added when it has no suffix
  std::string LoadState;      // "loaded", "masked", ...
  std::string Active;         // "active" or empty
  std::string SubState;       // "running", "failed", ... (as reported)
  std::string UnitFileState;  // "enabled", "disabled", "masked", ...
  bool Found = false;         // false when the load state is missing or "not-found"
};

// The states of units, asked in one "systemctl show" call; a failing call gives no states.
std::vector<UnitState> queryUnits(const std::vector<std::string>& units);
// One unit's state.
UnitState queryUnit(std::string_view unit);

// Parses the output of "systemctl show -p Id,LoadState,ActiveState,SubState,UnitFileState"
// over several units (blocks separated by blank lines), in the order the units were asked.
std::vector<UnitState> parseShow(std::string_view out, const std::vector<std::string>& units);

// The row of a found unit: disabled and masked units read "Disabled".
PanelSvcRow svcRow(const UnitState& st, std::string_view label);

// The panel's service groups with the installed units only; groups without units are left out.
std::vector<PanelSvcGroup> buildPanelServices();

}  // namespace panel::health
