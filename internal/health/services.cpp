/*
 * Reads unit states from systemctl, turns them into translated rows for the services pages and the
 * health loop, and starts, stops or restarts units. A build copies the fixed catalogue, drops the
 * units of a DNS engine that is not running, appends the PHP-FPM units found on disk, asks
 * systemctl about all of them in one call and makes rows in catalogue order. One set of resolved
 * Ids passes through all groups of a build, so a unit known under two names is shown once. The
 * state that can change between calls is the DNS engine callback, which a mutex guards and which
 * both the build and knownPanelUnit consult.
 */
#include "internal/health/services.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/strings.h"
#include "internal/health/text.h"
#include "internal/i18n/i18n.h"
#include "internal/system/system.h"

namespace panel::health {
namespace {

constexpr std::string_view kServiceSuffix = ".service";
constexpr std::string_view kFPMPrefix = "phpfpm-";
constexpr const char* kFPMGroup = "PHP-FPM pools";

// The result is a view into the argument, so a caller that keeps it copies it into a string first.
// Other suffixes, such as ".socket", stay.
std::string_view withoutServiceSuffix(std::string_view unit) {
  if (unit.ends_with(kServiceSuffix)) unit.remove_suffix(kServiceSuffix.size());
  return unit;
}

// Any dot counts as an existing suffix: "ssh" becomes "ssh.service", while "ssh.socket" comes back
// unchanged.
std::string withServiceSuffix(std::string_view unit) {
  if (unit.find('.') != std::string_view::npos) return std::string(unit);
  return std::string(unit) + std::string(kServiceSuffix);
}

// A masked unit passes as loaded here, so it keeps its row and svcRow can show it as disabled.
bool loadedState(std::string_view load) { return !load.empty() && load != "not-found"; }

// A service manager that hangs must not hold up the health loop or the live producer.
std::string runSystemctl(const std::vector<std::string>& args) {
  auto [ctx, cancel] = base::Context().WithTimeout(std::chrono::seconds(20));
  auto out = system::RunOutputFull("systemctl", args, ctx);
  cancel();
  // The exit status is not looked at. Callers parse whatever text came back, and empty text simply
  // gives them no properties.
  return std::move(out.text);
}

// A missing property and an empty one look the same to callers: both give an empty string.
std::string propOf(const std::map<std::string, std::string, std::less<>>& props,
                   std::string_view key) {
  auto it = props.find(key);
  return it == props.end() ? std::string() : it->second;
}

// Whether a block names unit among its Id and Names.
bool blockNames(const std::map<std::string, std::string, std::less<>>& props,
                std::string_view unit) {
  // systemctl reports names with their suffix, so the asked name is completed before it is
  // compared.
  std::string full = withServiceSuffix(unit);
  if (propOf(props, "Id") == full) return true;
  for (std::string_view name : base::Fields(propOf(props, "Names")))
    if (name == full) return true;
  return false;
}

UnitState stateOfBlock(const std::map<std::string, std::string, std::less<>>& props,
                       std::string_view unit) {
  UnitState st;
  st.LoadState = propOf(props, "LoadState");
  st.Found = loadedState(st.LoadState);
  // The other fields stay empty for an unknown unit; parseUnitShow drops such a state because
  // Found is false.
  if (!st.Found) return st;
  st.ID = propOf(props, "Id");
  // ID must not stay empty, because svcGroupRows uses it as the key that tells units apart.
  if (st.ID.empty()) st.ID = withServiceSuffix(unit);
  st.UnitFileState = propOf(props, "UnitFileState");
  if (propOf(props, "ActiveState") == "active") st.Active = "active";
  return st;
}

}  // namespace

// Order matters beyond display: when two entries resolve to the same unit, the earlier one
// supplies the label. The list is built once and shared by reference, so a caller that wants to
// change it works on a copy.
const std::vector<SvcGroupDef>& panelServiceGroups() {
  static const std::vector<SvcGroupDef> groups = {
      {"Panel", "obs.svcgroup.panel", {{"panel", "Control panel"}, {"fernwick", "Webmail"}}},
      {"Web services",
       "obs.svcgroup.web",
       {{"nginx", "Nginx"}, {"apache2", "Apache"}, {"traefik", "Traefik"}, {"haproxy", "HAProxy"}}},
      {"Database",
       "obs.svcgroup.database",
       {{"mysql", "MySQL"},
        {"mariadb", "MariaDB"},
        {"postgresql", "PostgreSQL"},
        {"redis-server", "Redis"},
        {"memcached", "Memcached"}}},
      {"DNS",
       "obs.svcgroup.dns",
       {{"named", "BIND"},
        {"bind9", "BIND9"},
        {"pdns", "PowerDNS"},
        {"pdns-recursor", "PowerDNS Recursor"}}},
      {"Mail",
       "obs.svcgroup.mail",
       {{"exim4", "Exim"},
        {"postfix", "Postfix"},
        {"dovecot", "Dovecot"},
        {"rspamd", "Rspamd"},
        {"opendkim", "OpenDKIM"},
        {"clamav-daemon", "ClamAV"}}},
      {"FTP",
       "obs.svcgroup.ftp",
       {{"proftpd", "ProFTPD"}, {"vsftpd", "vsftpd"}, {"pure-ftpd", "Pure-FTPd"}}},
      {"SSH", "obs.svcgroup.ssh", {{"ssh", "OpenSSH"}, {"sshd", "OpenSSH"}}},
      {"Security", "obs.svcgroup.security", {{"fail2ban", "fail2ban"}}},
  };
  return groups;
}

// Looked up by the resolved unit name, not the catalogue entry, which is why aliases such as
// "named" and "bind9" both appear. A unit without an entry, such as "redis-server", leaves the
// row's ConfigURL empty.
const std::map<std::string, std::string, std::less<>>& serviceSettingsPages() {
  static const std::map<std::string, std::string, std::less<>> pages = {
      {"panel", "/app/settings"},
      {"fernwick", "/app/mailserver?tab=webmail"},
      {"nginx", "/app/nginx"},
      {"apache2", "/app/apache"},
      {"traefik", "/app/traefik"},
      {"haproxy", "/app/haproxy"},
      {"mysql", "/app/dbserver"},
      {"mariadb", "/app/dbserver"},
      {"postgresql", "/app/pgserver"},
      {"memcached", "/app/memcached"},
      {"named", "/app/dnssys"},
      {"bind9", "/app/dnssys"},
      {"pdns", "/app/dnssys"},
      {"pdns-recursor", "/app/dnssys"},
      {"exim4", "/app/mailserver"},
      {"postfix", "/app/mailserver"},
      {"dovecot", "/app/mailserver"},
      {"rspamd", "/app/mailserver"},
      {"opendkim", "/app/mailserver"},
      {"clamav-daemon", "/app/mailav"},
      {"proftpd", "/app/ftpserver"},
      {"vsftpd", "/app/ftpserver"},
      {"pure-ftpd", "/app/ftpserver"},
      {"ssh", "/app/ssh"},
      {"sshd", "/app/ssh"},
      {"fail2ban", "/app/firewall?tab=protection"},
  };
  return pages;
}

std::map<std::string, std::string, std::less<>> parseUnitShowBlock(std::string_view block) {
  std::map<std::string, std::string, std::less<>> props;
  for (std::string_view line : base::Lines(block)) {
    line = base::TrimSpace(line);
    // Splits at the first "=" only, so a value may contain more of them: "A=b=c" gives "A" and
    // "b=c". Lines without one are skipped.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    props.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return props;
}

std::map<std::string, UnitState, std::less<>> parseUnitShow(std::string_view out,
                                                            const std::vector<std::string>& units) {
  std::vector<std::map<std::string, std::string, std::less<>>> blocks;
  std::string_view rest = base::TrimSpace(out);
  while (!rest.empty()) {
    size_t cut = rest.find("\n\n");
    std::string_view block = rest.substr(0, cut);
    if (!base::TrimSpace(block).empty()) blocks.push_back(parseUnitShowBlock(block));
    // Has to come before the advance: npos + 2 wraps round to 1, and the loop would carry on over
    // text already read.
    if (cut == std::string_view::npos) break;
    rest = rest.substr(cut + 2);
  }
  std::map<std::string, UnitState, std::less<>> states;
  auto add = [&](const std::map<std::string, std::string, std::less<>>& props,
                 const std::string& unit) {
    UnitState st = stateOfBlock(props, unit);
    if (st.Found) states.emplace(unit, std::move(st));
  };
  // With equal counts the pairing is by position alone and the names are not compared.
  if (blocks.size() == units.size()) {
    for (size_t i = 0; i < units.size(); ++i) add(blocks[i], units[i]);
    return states;
  }
  // Some block is missing (or one too many): the service manager still answers in the order
  // asked, so each block goes to the next unit it names and the units passed over are unknown.
  size_t next = 0;
  for (const auto& props : blocks) {
    // For units a, b, c and blocks a, c: the first block takes a and next becomes 1; the second
    // does not name b, takes c and sets next to 3, so b has no state. A block that names none of
    // the remaining units is dropped and next stays put.
    for (size_t i = next; i < units.size(); ++i) {
      if (!blockNames(props, units[i])) continue;
      add(props, units[i]);
      next = i + 1;
      break;
    }
  }
  return states;
}

std::map<std::string, UnitState, std::less<>> queryUnits(const std::vector<std::string>& units) {
  // Without a unit argument, "systemctl show" addresses the manager itself instead of a unit.
  if (units.empty()) return {};
  std::vector<std::string> args = {"show",
                                   "--property=Id,Names,LoadState,UnitFileState,ActiveState"};
  args.insert(args.end(), units.begin(), units.end());
  return parseUnitShow(runSystemctl(args), units);
}

// "show" settles whether the unit exists, and "is-active" is asked only when it does, so an
// unknown unit costs one call.
UnitState queryUnit(std::string_view unit) {
  auto props = parseUnitShowBlock(
      runSystemctl({"show", std::string(unit), "--property=Id,LoadState,UnitFileState"}));
  UnitState st;
  st.LoadState = propOf(props, "LoadState");
  // Returns a fresh state, so the load state read above is not passed on for an unknown unit.
  if (!loadedState(st.LoadState)) return UnitState();
  st.Found = true;
  st.ID = propOf(props, "Id");
  if (st.ID.empty()) st.ID = withServiceSuffix(unit);
  st.UnitFileState = propOf(props, "UnitFileState");
  for (std::string_view line : base::Lines(runSystemctl({"is-active", std::string(unit)})))
    if (base::TrimSpace(line) == "active") st.Active = "active";
  return st;
}

std::vector<SvcDef> phpfpmSvcs(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    // The length test rejects a bare "phpfpm-.service": prefix and suffix take 7 + 8 = 15
    // characters, so a name needs at least 16 to have an account part.
    if (name.starts_with(kFPMPrefix) && name.ends_with(kServiceSuffix) &&
        name.size() > kFPMPrefix.size() + kServiceSuffix.size())
      names.push_back(std::move(name));
  }
  // Directory iteration has no defined order; sorting keeps the rows in the same order from one
  // build to the next.
  std::sort(names.begin(), names.end());
  std::vector<SvcDef> defs;
  defs.reserve(names.size());
  for (const std::string& name : names) {
    std::string unit(withoutServiceSuffix(name));
    // "phpfpm-alice.service" gives the unit "phpfpm-alice" and the label "PHP-FPM alice".
    defs.push_back({unit, "PHP-FPM " + unit.substr(kFPMPrefix.size())});
  }
  return defs;
}

PanelSvcRow svcRow(const Translate& tr, std::string_view defUnit, std::string_view label,
                   const UnitState& st) {
  PanelSvcRow row;
  // The row carries the resolved name while its label follows the catalogue entry. An "sshd" entry
  // that resolves to "ssh.service" gets Unit "ssh", and NoStop and ConfigURL below are decided on
  // that name.
  row.Unit = std::string(withoutServiceSuffix(st.ID));
  if (defUnit == "panel") {
    row.Label = tr("obs.svc.panel");
  } else if (defUnit == "fernwick") {
    row.Label = tr("obs.svc.webmail");
  } else {
    row.Label = std::string(label);
  }
  row.NoStop = row.Unit == "panel";
  if (row.Unit.starts_with(kFPMPrefix)) {
    row.ConfigURL = "/app/php";
  } else if (auto it = serviceSettingsPages().find(row.Unit); it != serviceSettingsPages().end()) {
    row.ConfigURL = it->second;
  }
  // Activity is tested first, so a unit that is disabled at boot but running now shows as running.
  // Only an inactive unit is split into disabled and stopped.
  if (st.Active == "active") {
    row.Status = tr("obs.status.running");
    row.StatusClass = "ok";
    row.Active = true;
  } else if (st.UnitFileState == "disabled" || st.UnitFileState == "masked") {
    row.Status = tr("obs.status.disabled");
    row.StatusClass = "off";
  } else {
    row.Status = tr("obs.status.stopped");
    row.StatusClass = "err";
  }
  return row;
}

std::vector<PanelSvcRow> svcGroupRows(const Translate& tr, const std::vector<SvcDef>& defs,
                                      const std::map<std::string, UnitState, std::less<>>& states,
                                      std::set<std::string>& shown) {
  std::vector<PanelSvcRow> rows;
  for (const SvcDef& d : defs) {
    auto it = states.find(d.Unit);
    if (it == states.end()) continue;
    // The first entry to reach a resolved Id gets the row. If "ssh" and "sshd" both resolve to
    // "ssh.service", the second is skipped, even when it sits in a later group.
    if (!shown.insert(it->second.ID).second) continue;
    rows.push_back(svcRow(tr, d.Unit, d.Label, it->second));
  }
  return rows;
}

namespace {

std::mutex dnsEngineMu;  // guards dnsEngineFamily
std::function<std::string()> dnsEngineFamily;

}  // namespace

void SetDNSEngine(std::function<std::string()> family) {
  std::scoped_lock lock(dnsEngineMu);
  dnsEngineFamily = std::move(family);
}

bool otherDNSEngine(std::string_view unit) {
  unit = withoutServiceSuffix(unit);
  // "pdns-recursor" has no family here, so it is never taken for another engine's server.
  std::string_view family = unit == "named" || unit == "bind9" ? "bind"
                            : unit == "pdns"                   ? "powerdns"
                                                               : "";
  if (family.empty()) return false;
  // The callback is copied under the lock and called after it is released, so a slow callback does
  // not block other threads and one that calls SetDNSEngine does not deadlock.
  std::function<std::string()> running;
  {
    std::scoped_lock lock(dnsEngineMu);
    running = dnsEngineFamily;
  }
  // Without a callback nothing is excluded. A callback that returns an empty name matches neither
  // family, so "named", "bind9" and "pdns" are then all excluded.
  return running && running() != family;
}

std::vector<PanelSvcGroup> buildPanelServicesTr(const Translate& tr, const std::string& unitDir) {
  // A copy, because entries are erased and a group is appended below, while the catalogue is
  // shared.
  std::vector<SvcGroupDef> groups = panelServiceGroups();
  for (SvcGroupDef& g : groups) {
    std::erase_if(g.Defs, [](const SvcDef& d) { return otherDNSEngine(d.Unit); });
  }
  if (std::vector<SvcDef> fpm = phpfpmSvcs(unitDir); !fpm.empty())
    groups.push_back({kFPMGroup, "obs.svcgroup.fpm", std::move(fpm)});
  std::vector<std::string> units;
  for (const SvcGroupDef& g : groups)
    for (const SvcDef& d : g.Defs) units.push_back(d.Unit);
  auto states = queryUnits(units);
  // Lives outside the loop so that duplicates are caught across groups as well as within one.
  std::set<std::string> shown;
  std::vector<PanelSvcGroup> out;
  for (const SvcGroupDef& g : groups) {
    std::vector<PanelSvcRow> rows = svcGroupRows(tr, g.Defs, states, shown);
    if (rows.empty()) continue;
    // Compares the fixed English name, since the text from tr changes with the language.
    out.push_back({.Name = tr(g.Key), .Svcs = std::move(rows), .Collapsible = g.Name == kFPMGroup});
  }
  return out;
}

std::vector<PanelSvcGroup> buildPanelServices() {
  auto en = i18n::For("en");
  // tr is called only while the build runs, so the lambda can refer to the local catalogue.
  return buildPanelServicesTr([&en](std::string_view key) { return en->T(key); });
}

bool knownPanelUnit(std::string_view unit) {
  unit = withoutServiceSuffix(unit);
  // The engine test comes before the catalogue search because the catalogue lists every engine's
  // units: with "powerdns" running, "named" is refused although it is listed.
  if (unit.empty() || otherDNSEngine(unit)) return false;
  if (unit.starts_with(kFPMPrefix)) return true;
  for (const SvcGroupDef& g : panelServiceGroups())
    for (const SvcDef& d : g.Defs)
      if (d.Unit == unit) return true;
  return false;
}

// Does not consult the catalogue, so the caller has to ask knownPanelUnit first.
void svcAction(std::string_view action, std::string_view unitName, bool kill,
               const CommandRunner& run) {
  // The suffix goes before the checks, so that "panel.service" meets the same stop rule as
  // "panel".
  std::string unit(withoutServiceSuffix(unitName));
  if (action != "start" && action != "stop" && action != "restart") return;
  if (action == "stop" && unit == "panel") return;
  CommandRunner exec =
      run ? run : [](const std::string& name, const std::vector<std::string>& args) {
        system::RunOutputFull(name, args);
      };
  // The transient unit outlives this process: restarting the panel ends the caller, not the
  // restart.
  std::vector<std::string> args = {"--pipe", "--quiet", "--collect"};
  // For a start, kill is ignored. In the script the second "sh" fills $0, which makes the unit $1
  // and the action $2; the ";" lets the action run even when the kill fails, for example because
  // no process was left.
  if (kill && action != "start") {
    // One unit for both, so that killing the panel's own processes does not leave its restart
    // unissued. The unit is an argument of the script, never part of its text.
    args.insert(args.end(),
                {"sh", "-c", "systemctl kill --signal=SIGKILL \"$1\"; systemctl \"$2\" \"$1\"",
                 "sh", unit, std::string(action)});
  } else {
    args.insert(args.end(), {"systemctl", std::string(action), unit});
  }
  exec("systemd-run", args);
}

}  // namespace panel::health
