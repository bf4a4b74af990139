#include "internal/health/services.h"

#include <chrono>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/strings.h"
#include "internal/health/text.h"
#include "internal/system/system.h"

namespace panel::health {
namespace {

struct Known {
  const char* unit;
  const char* label;
};

struct KnownGroup {
  const char* name;
  std::vector<Known> units;
  bool collapsible;
};

// The units the panel drives, by subsystem. A host runs a few of them; the rest are not found
// and stay off the pages.
const std::vector<KnownGroup>& knownGroups() {
  static const std::vector<KnownGroup> groups = {
      {"Web",
       {{"nginx", "Nginx"},
        {"apache2", "Apache"},
        {"haproxy", "HAProxy"},
        {"traefik", "Traefik"},
        {"php8.2-fpm", "PHP 8.2 FPM"},
        {"php8.1-fpm", "PHP 8.1 FPM"},
        {"php8.3-fpm", "PHP 8.3 FPM"},
        {"php7.4-fpm", "PHP 7.4 FPM"},
        {"memcached", "Memcached"},
        {"redis-server", "Redis"}},
       false},
      {"Databases",
       {{"mariadb", "MariaDB"}, {"mysql", "MySQL"}, {"postgresql", "PostgreSQL"}},
       false},
      {"DNS", {{"named", "BIND"}, {"pdns", "PowerDNS"}}, false},
      {"Mail",
       {{"postfix", "Postfix"},
        {"exim4", "Exim"},
        {"dovecot", "Dovecot"},
        {"rspamd", "Rspamd"},
        {"opendkim", "OpenDKIM"}},
       false},
      {"FTP", {{"pure-ftpd", "Pure-FTPd"}, {"proftpd", "ProFTPD"}, {"vsftpd", "vsftpd"}}, false},
      {"Security",
       {{"fail2ban", "fail2ban"}, {"clamav-daemon", "ClamAV"}, {"clamav-freshclam", "freshclam"}},
       true},
      {"System", {{"ssh", "SSH"}, {"cron", "Cron"}, {"panel", "Panel"}}, true},
  };
  return groups;
}

std::string withSuffix(std::string_view unit) {
  if (unit.find('.') != std::string_view::npos) return std::string(unit);
  return std::string(unit) + ".service";
}

}  // namespace

std::vector<UnitState> parseShow(std::string_view out, const std::vector<std::string>& units) {
  std::vector<UnitState> states;
  UnitState cur;
  bool any = false;
  auto finish = [&] {
    if (!any) return;
    cur.Found = !cur.LoadState.empty() && cur.LoadState != "not-found";
    states.push_back(std::move(cur));
    cur = UnitState();
    any = false;
  };
  for (std::string_view line : splitLines(out)) {
    line = base::TrimSpace(line);
    if (line.empty()) {
      finish();
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string value(line.substr(eq + 1));
    any = true;
    if (key == "Id") cur.ID = value;
    if (key == "LoadState") cur.LoadState = value;
    if (key == "ActiveState") cur.Active = value == "active" ? "active" : "";
    if (key == "SubState") cur.SubState = value;
    if (key == "UnitFileState") cur.UnitFileState = value;
  }
  finish();
  for (size_t i = 0; i < states.size() && i < units.size(); ++i) {
    if (states[i].ID.empty()) states[i].ID = withSuffix(units[i]);
  }
  return states;
}

std::vector<UnitState> queryUnits(const std::vector<std::string>& units) {
  if (units.empty()) return {};
  std::vector<std::string> args = {"show", "-p", "Id,LoadState,ActiveState,SubState,UnitFileState"};
  args.insert(args.end(), units.begin(), units.end());
  // A service manager that hangs must not hold up the health loop or the live producer.
  auto [ctx, cancel] = base::Context().WithTimeout(std::chrono::seconds(20));
  auto out = system::RunOutputFull("systemctl", args, ctx);
  cancel();
  // systemctl show exits 0 even for unknown units; a failure leaves nothing to report.
  if (!out.err) return {};
  auto states = parseShow(out.text, units);
  if (states.size() != units.size()) return {};
  return states;
}

UnitState queryUnit(std::string_view unit) {
  auto states = queryUnits({std::string(unit)});
  if (!states.empty()) return states.front();
  UnitState st;
  st.ID = withSuffix(unit);
  return st;
}

PanelSvcRow svcRow(const UnitState& st, std::string_view label) {
  PanelSvcRow row;
  row.Unit = st.ID;
  row.Label = std::string(label);
  row.Active = st.Active == "active";
  if (st.UnitFileState == "disabled" || st.UnitFileState == "masked" || st.LoadState == "masked") {
    row.Status = "Disabled";
    row.StatusClass = "off";
    row.Active = false;
  } else if (row.Active) {
    row.Status = "Running";
    row.StatusClass = "ok";
  } else if (st.SubState == "failed") {
    row.Status = "Failed";
    row.StatusClass = "err";
  } else if (st.SubState == "start" || st.SubState == "start-pre" || st.SubState == "reload" ||
             st.SubState == "auto-restart") {
    row.Status = "Starting\u2026";
    row.StatusClass = "warn";
  } else {
    row.Status = "Stopped";
    row.StatusClass = "err";
  }
  row.NoStop = st.ID == "panel.service";
  return row;
}

std::vector<PanelSvcGroup> buildPanelServices() {
  std::vector<std::string> units;
  for (const KnownGroup& g : knownGroups())
    for (const Known& k : g.units) units.emplace_back(k.unit);
  std::vector<UnitState> states = queryUnits(units);
  if (states.empty()) return {};
  std::vector<PanelSvcGroup> groups;
  size_t i = 0;
  for (const KnownGroup& g : knownGroups()) {
    PanelSvcGroup group{.Name = g.name, .Svcs = {}, .Collapsible = g.collapsible};
    for (const Known& k : g.units) {
      const UnitState& st = states[i++];
      if (st.Found) group.Svcs.push_back(svcRow(st, k.label));
    }
    if (!group.Svcs.empty()) groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace panel::health
