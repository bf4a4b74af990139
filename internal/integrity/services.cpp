// Checks of services, their configuration and the panel's security settings.

#include <charconv>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/integrity/catalogue.h"

namespace panel::integrity {

// Warnings printed ahead of the real cause are passed over, because the first line containing
// "Fatal" or "Error" wins. The match respects case. Without such a line the first line of the
// output has to serve.
std::string dovecotErr(std::string_view out) {
  for (const std::string& line : splitLines(out)) {
    if (line.find("Fatal") != std::string::npos || line.find("Error") != std::string::npos) {
      return std::string(base::TrimSpace(line));
    }
  }
  return firstLine(out);
}

std::string logrotateErrLine(std::string_view journal) {
  for (const std::string& line : splitLines(journal)) {
    if (base::ToLower(line).find("error") == std::string::npos) continue;
    // A journal line reads like "host logrotate[812]: error: bad file"; skipping the three
    // characters of "]: " leaves "error: bad file". A line without that marker is returned whole.
    size_t p = line.find("]: ");
    if (p != std::string::npos) return std::string(base::TrimSpace(line.substr(p + 3)));
    return std::string(base::TrimSpace(line));
  }
  return "logrotate.service failed on its last run";
}

std::set<int64_t> servicePortsListening(std::string_view ssOut) {
  std::set<int64_t> ports;
  for (const std::string& line : splitLines(ssOut)) {
    std::vector<std::string> f = base::Fields(line);
    if (f.size() < 4) continue;
    const std::string& local = f[3];
    size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    std::string_view num(local);
    num.remove_prefix(colon + 1);
    int64_t port = 0;
    auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), port);
    // The digits must fill the rest of the field, so a port shown as "*" is dropped and not stored
    // as 0.
    if (ec == std::errc() && ptr == num.data() + num.size() && !num.empty()) ports.insert(port);
  }
  return ports;
}

Result checkConfigTests(Oper& op, const Input& in) {
  std::vector<std::string> notes;
  bool any = false;
  for (const ServiceSpec& s : in.Services) {
    if (s.CfgTest.empty()) continue;
    any = true;
    // CfgTest holds the program followed by its arguments. The empty case was skipped above, which
    // makes begin() + 1 and CfgTest[0] valid.
    std::vector<std::string> args(s.CfgTest.begin() + 1, s.CfgTest.end());
    CmdOutput o = op.Run(s.CfgTest[0], args);
    // err holds a value on success, so a note is added only when the test command failed.
    if (!o.err) notes.push_back(s.Label + ": " + firstErrLine(o.text));
  }
  // Without a single test command the check is skipped, so that "ok" means something was really
  // tested.
  if (!any) return result("skip");
  if (notes.empty()) return result("ok", "all service configs valid");
  return result("fail", join(notes, "; "));
}

Result checkDovecotConfig(Oper& op, const Input& in) {
  if (!in.Mail.Installed) return result("skip");
  CmdOutput o = op.Run("doveconf", {"-n"});
  // A configuration that doveconf rejects is reported before the version setting is looked at, so
  // the 2.4 test below runs only on one it accepts.
  if (!o.err) return result("fail", dovecotErr(o.text)).withFix("regen-mail");
  // Only a 2.4 version with a known configuration path gets this far. If the file cannot be read,
  // no warning is given and the result is "ok".
  if (verMajorMinor(in.Mail.DovecotVer).starts_with("2.4") && !in.Mail.DovecotConf.empty()) {
    auto conf = op.ReadFile(in.Mail.DovecotConf);
    if (conf && conf->find("dovecot_config_version") == std::string::npos) {
      return result("warn", "config lacks dovecot_config_version for Dovecot 2.4")
          .withFix("regen-mail");
    }
  }
  return result("ok", "Dovecot config valid for the installed version");
}

Result checkServiceUnits(Oper& op, const Input& in) {
  if (in.Services.empty()) return result("skip");
  std::vector<std::string> missing;
  for (const ServiceSpec& s : in.Services) {
    CmdOutput o = op.Run("systemctl", {"show", "-p", "LoadState", "--value", s.Unit});
    // systemctl show succeeds even for a unit that does not exist, so the printed LoadState has to
    // be read. Other states, such as "masked", are not reported here.
    if (base::TrimSpace(o.text) == "not-found") missing.push_back(s.Unit);
  }
  if (missing.empty()) return result("ok", "all service units present");
  return result("fail", "no unit: " + join(missing, ", ")).withFix("recreate-unit", join(missing, " "));
}

Result checkServicesActive(Oper& op, const Input& in) {
  if (in.Services.empty()) return result("skip");
  std::vector<std::string> down;
  for (const ServiceSpec& s : in.Services) {
    // systemctlActive is asked once per service. The units go into the fix argument separated by
    // blanks, in the order of in.Services.
    if (!systemctlActive(op, s.Unit)) down.push_back(s.Unit);
  }
  if (down.empty()) return result("ok", "all services active");
  return result("fail", "not running: " + join(down, ", "))
      .withFix("restart-services", join(down, " "));
}

Result checkServicesEnabled(Oper& op, const Input& in) {
  if (in.Services.empty()) return result("skip");
  std::vector<std::string> off;
  for (const ServiceSpec& s : in.Services) {
    // The printed word is judged and not the exit status. A service can be running and still be
    // listed here, as being active now says nothing about the next boot.
    if (!systemctlEnabled(op.Run("systemctl", {"is-enabled", s.Unit}).text)) off.push_back(s.Unit);
  }
  if (off.empty()) return result("ok", "all services start on boot");
  return result("warn", "not enabled on boot: " + join(off, ", "))
      .withFix("enable-services", join(off, " "));
}

Result checkServicePorts(Oper& op, const Input& in) {
  // Pointers into in.Services spare copying the specs; they stay valid because in is not changed
  // during the check.
  std::vector<const ServiceSpec*> taken;
  for (const ServiceSpec& s : in.Services) {
    if (!s.Ports.empty()) taken.push_back(&s);
  }
  if (taken.empty()) return result("skip");
  // One ss run serves all services, and it is made only if at least one of them expects a port.
  std::set<int64_t> listening = servicePortsListening(op.Run("ss", {"-ltnH"}).text);
  std::vector<std::string> notes;
  for (const ServiceSpec* s : taken) {
    // A stopped service would miss all its ports; checkServicesActive already reports it, so only
    // running ones are held to their list. A unit expecting 80 and 443 with only 80 open yields
    // one note, for 443.
    if (!systemctlActive(op, s->Unit)) continue;
    for (int64_t p : s->Ports) {
      if (!listening.contains(p)) notes.push_back(fmt::format("{}:{}", s->Unit, p));
    }
  }
  if (notes.empty()) return result("ok", "all expected ports listening");
  return result("warn", "not listening: " + join(notes, ", "));
}

Result checkLogrotate(Oper& op, const Input&) {
  CmdOutput o = op.Run("systemctl", {"show", "logrotate.service", "-p", "Result", "--value"});
  if (base::TrimSpace(o.text) != "failed") return result("ok", "log rotation healthy");
  CmdOutput j = op.Run("journalctl", {"-u", "logrotate.service", "-n", "15", "--no-pager"});
  return result("fail", logrotateErrLine(j.text)).withFix("fix-logrotate");
}

Result checkJailMountHealth(Oper& op, const Input&) {
  if (!op.Exists("/var/lib/panel/jails")) return result("skip");
  // --plain drops the status bullet and --no-legend the header and footer, so the first field of
  // each line is the unit name.
  CmdOutput o = op.Run("systemctl", {"list-units", "--type=mount", "--state=failed",
                                     "--no-legend", "--plain"});
  std::vector<std::string> units;
  for (const std::string& line : splitLines(o.text)) {
    std::vector<std::string> f = base::Fields(line);
    // systemd names a mount unit after its path with the slashes turned into dashes, so mounts
    // below /var/lib/panel/jails/ begin with this prefix. Failed mounts elsewhere on the host are
    // ignored.
    if (!f.empty() && f[0].starts_with("var-lib-panel-jails-")) units.push_back(f[0]);
  }
  if (units.empty()) return result("ok", "jail mounts healthy");
  units = dedupSorted(std::move(units));
  return result("warn", "jail mount unit(s) failed: " + join(units, ", "))
      .withFix("restart-services", join(units, " "));
}

Result checkFirewallApplied(Oper& op, const Input& in) {
  if (!in.FirewallOn) return result("skip");
  CmdOutput o = op.Run("nft", {"list", "ruleset"});
  // A successful nft call is not enough, since other software may have loaded rules; the output
  // must also contain "panel_fw".
  if (!o.err || o.text.find("panel_fw") == std::string::npos) {
    return result("fail", "firewall enabled but nftables ruleset not loaded");
  }
  return result("ok", "firewall ruleset loaded");
}

Result checkFail2ban(Oper& op, const Input& in) {
  if (!in.Fail2banOn) return result("skip");
  if (systemctlActive(op, "fail2ban")) return result("ok", "fail2ban running");
  return result("warn", "fail2ban not running").withFix("restart-services", "fail2ban");
}

// The wanted value is the opposite of usual hardening: with NoNewPrivileges=yes the panel and
// every process it starts could gain no privileges through setuid programs. Only a printed "yes"
// fails; any other output, an empty one included, gives "ok".
Result checkPanelNoNewPrivs(Oper& op, const Input&) {
  CmdOutput o = op.Run("systemctl", {"show", "-p", "NoNewPrivileges", "--value", "panel"});
  if (base::TrimSpace(o.text) == "yes") {
    return result("fail", "panel.service NoNewPrivileges=yes breaks jailed shells");
  }
  return result("ok", "panel privilege model correct for jail");
}

}  // namespace panel::integrity
