/*
 * Runs the checks against scripted hosts in three tables, then tries several of the real tools on
 * the machine itself. A table row fills a FakeOper with command outputs, files, paths and owners
 * and an Input with facts, and states the exact status, detail and repair expected back. Commands
 * are scripted by their full command line, so the rows pin the wording of a command as well as the
 * reading of its output. Rows often leave a command unscripted on purpose, to show how a check
 * takes a host that gives no answer.
 */
#include "internal/integrity/catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "internal/base/temp_dir_testing.h"
#include "internal/integrity/fake_oper_test.h"

namespace panel::integrity {
namespace {

using ::testing::ElementsAre;
using testing::FakeOper;

// One row of a check family's table: the host and facts it sees and what it must report.
struct Case {
  // Shown by the trace when an expectation fails, as the rows share the same four EXPECT lines.
  const char* name;
  std::function<Result(Oper&, const Input&)> check;
  // Runs before the check and may fill the fake host, the facts or both; a row that sets nothing
  // tests the check on an empty host.
  std::function<void(FakeOper&, Input&)> given;
  const char* status;
  // Compared as a whole, so separators, order and punctuation are part of what a row fixes.
  std::string detail;
  // Left out, this and fixArg stay empty, and the row then asserts that the check offers no
  // repair.
  std::string fixID = "";
  std::string fixArg = "";
};

// The fake and the facts are made anew for each row, so no scripted command leaks into the next
// one. EXPECT rather than ASSERT lets the loop go on after a mismatch and report the other rows
// too.
void runTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOper op;
    Input in;
    c.given(op, in);
    Result r = c.check(op, in);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Detail, c.detail);
    EXPECT_EQ(r.FixID, c.fixID);
    EXPECT_EQ(r.FixArg, c.fixArg);
  }
}

// Builds a service whose label differs from its unit name, so a row shows which of the two a check
// prints: the config tests print "L-named.service", the unit checks plain "b.service".
ServiceSpec svc(std::string unit, std::vector<int64_t> ports = {},
                std::vector<std::string> test = {}) {
  // The unit is copied, not moved, because the label beside it is built from the same string; a
  // move into the first field would come before that read.
  return {unit, "L-" + unit, std::move(ports), std::move(test)};
}

// Captured from a host: nginx on both wildcards, Dovecot's IMAP on the IPv6 wildcard alone.
constexpr const char* kSS =
    "LISTEN 0      511          0.0.0.0:80        0.0.0.0:*\n"
    "LISTEN 0      511             [::]:443          [::]:*\n"
    "LISTEN 0      100        127.0.0.1:25        0.0.0.0:*\n"
    "LISTEN 0      4096   127.0.0.53%lo:53        0.0.0.0:*\n"
    "LISTEN 0      128   [::ffff:1.2.3.4]:x         [::]:*\n";

TEST(IntegrityChecks, ServicesConfigAndSecurity) {
  // Only the middle line is the wanted one: the expected detail is its text after "logrotate[811]:
  // ". The last line, with "FAILURE" in it, must not be taken instead.
  const char* journal =
      "Dec 17 00:00:01 host systemd[1]: Starting logrotate.service - Rotate log files...\n"
      "Dec 17 00:00:01 host logrotate[811]: ERROR: stat of /var/log/x failed: Permission denied\n"
      "Dec 17 00:00:01 host systemd[1]: logrotate.service: Main process exited, status=1/FAILURE\n";
  runTable({
      {"config tests: only the second fails", checkConfigTests,
       [](FakeOper& op, Input& in) {
         // exim4 has no test command and is passed over. Nothing is scripted for "nginx -t", which
         // must count as a pass, so named alone appears in the detail.
         in.Services = {svc("nginx.service", {}, {"nginx", "-t"}), svc("exim4.service"),
                        svc("named.service", {}, {"named-checkconf"})};
         // The third argument makes the command fail; without it the output alone would be there.
         // The expected detail drops the closing newline.
         op.on("named-checkconf", "/etc/bind/named.conf:3: unknown option 'x'\n", true);
       },
       "fail", "L-named.service: /etc/bind/named.conf:3: unknown option 'x'"},
      {"config tests: none to run", checkConfigTests,
       [](FakeOper&, Input& in) { in.Services = {svc("a.service")}; }, "skip", ""},
      {"config tests: all pass", checkConfigTests,
       [](FakeOper&, Input& in) {
         in.Services = {svc("nginx.service", {}, {"nginx", "-t"})};
       },
       "ok", "all service configs valid"},
      {"dovecot: not installed", checkDovecotConfig, [](FakeOper&, Input&) {}, "skip", ""},
      {"dovecot: 2.3 reads no file", checkDovecotConfig,
       [](FakeOper&, Input& in) {
         // The file named here does not exist in the fake, yet the result is ok: with a 2.3
         // version the missing setting is no ground for a warning.
         in.Mail = {true, "2.3.19.1 (9b53102964)", "/etc/dovecot/x"};
       },
       "ok", "Dovecot config valid for the installed version"},
      {"dovecot: 2.4 without the version setting", checkDovecotConfig,
       [](FakeOper& op, Input& in) {
         // The detail names only "2.4", cut from the longer version string with its build suffix.
         in.Mail = {true, "2.4.0 (7b2d4bd8b8)", "/etc/dovecot/dovecot.conf"};
         op.files["/etc/dovecot/dovecot.conf"] = "protocols = imap\n";
       },
       "warn", "config lacks dovecot_config_version for Dovecot 2.4", "regen-mail"},
      {"dovecot: 2.4 with the setting", checkDovecotConfig,
       [](FakeOper& op, Input& in) {
         // The setting says 2.4.0 while 2.4.1 is installed, and that passes: the setting has to be
         // there, not to equal the full version.
         in.Mail = {true, "2.4.1", "/etc/dovecot/dovecot.conf"};
         op.files["/etc/dovecot/dovecot.conf"] = "dovecot_config_version = 2.4.0\n";
       },
       "ok", "Dovecot config valid for the installed version"},
      {"dovecot: doveconf fails", checkDovecotConfig,
       [](FakeOper& op, Input& in) {
         // With no config path there is no file to search for the setting, so the result rests on
         // doveconf.
         in.Mail = {true, "2.4.1", ""};
         // The Warning line comes first but the Fatal line is reported, in full with its
         // "doveconf: " prefix.
         op.on("doveconf -n",
               "doveconf: Warning: x\ndoveconf: Fatal: Error in configuration file "
               "/etc/dovecot/conf.d/10-mail.conf line 3\n",
               true);
       },
       "fail",
       "doveconf: Fatal: Error in configuration file /etc/dovecot/conf.d/10-mail.conf line 3",
       "regen-mail"},
      {"units: masked counts as present", checkServiceUnits,
       [](FakeOper& op, Input& in) {
         // The same two units are joined by ", " for the reader in the detail and by a space in
         // the repair's argument.
         in.Services = {svc("a.service"), svc("b.service"), svc("c.service")};
         // A masked unit still exists, so offering to recreate it would be wrong.
         op.on("systemctl show -p LoadState --value a.service", "masked\n");
         op.on("systemctl show -p LoadState --value b.service", "not-found\n");
         op.on("systemctl show -p LoadState --value c.service", "not-found\n");
       },
       "fail", "no unit: b.service, c.service", "recreate-unit", "b.service c.service"},
      {"active: only active counts", checkServicesActive,
       [](FakeOper& op, Input& in) {
         // c.service has no scripted answer and must count as not running, just like b.service,
         // which is only "activating".
         in.Services = {svc("a.service"), svc("b.service"), svc("c.service")};
         op.on("systemctl is-active a.service", "active\n");
         op.on("systemctl is-active b.service", "activating\n", true);
       },
       "fail", "not running: b.service, c.service", "restart-services", "b.service c.service"},
      {"active: no services", checkServicesActive, [](FakeOper&, Input&) {}, "skip", ""},
      {"enabled: static and indirect are enabled", checkServicesEnabled,
       [](FakeOper& op, Input& in) {
         // Static and indirect units cannot be enabled in the usual way, so they must not be
         // reported; masked c.service and unanswered d.service must.
         in.Services = {svc("a.service"), svc("b.service"), svc("c.service"), svc("d.service")};
         op.on("systemctl is-enabled a.service", "static\n");
         op.on("systemctl is-enabled b.service", "indirect\n");
         op.on("systemctl is-enabled c.service", "masked\n", true);
       },
       "warn", "not enabled on boot: c.service, d.service", "enable-services",
       "c.service d.service"},
      {"ports: IPv6 wildcard satisfies, inactive passed over", checkServicePorts,
       [kSS = kSS](FakeOper& op, Input& in) {
         in.Services = {svc("nginx.service", {80, 443}), svc("exim4.service", {25, 587}),
                        svc("down.service", {9999}), svc("noports.service")};
         op.on("ss -ltnH", kSS);
         // down.service gets no such answer, so its port 9999 stays out of the report; a stopped
         // service is the business of another check.
         op.on("systemctl is-active nginx.service", "active\n");
         op.on("systemctl is-active exim4.service", "active\n");
       },
       "warn", "not listening: exim4.service:587"},
      {"ports: none listed", checkServicePorts,
       [](FakeOper&, Input& in) { in.Services = {svc("a.service")}; }, "skip", ""},
      {"logrotate: failed with an ERROR line", checkLogrotate,
       [journal](FakeOper& op, Input&) {
         // A "failed" result sends the check on to the journal for the reason.
         op.on("systemctl show logrotate.service -p Result --value", "failed\n");
         op.on("journalctl -u logrotate.service -n 15 --no-pager", journal);
       },
       "fail", "ERROR: stat of /var/log/x failed: Permission denied", "fix-logrotate"},
      {"logrotate: failed, empty journal", checkLogrotate,
       [](FakeOper& op, Input&) {
         // With nothing from the journal the detail falls back to a fixed sentence, so a failure
         // is never reported without text.
         op.on("systemctl show logrotate.service -p Result --value", "failed\n");
       },
       "fail", "logrotate.service failed on its last run", "fix-logrotate"},
      {"logrotate: success", checkLogrotate,
       [](FakeOper& op, Input&) {
         op.on("systemctl show logrotate.service -p Result --value", "success\n");
       },
       "ok", "log rotation healthy"},
      {"jail mounts: no tree", checkJailMountHealth, [](FakeOper&, Input&) {}, "skip", ""},
      {"jail mounts: deduplicated, sorted, other trees passed over", checkJailMountHealth,
       [](FakeOper& op, Input&) {
         // The tree has to exist for the units to be looked at; the row above leaves it out and
         // gets a skip.
         op.paths.insert("/var/lib/panel/jails");
         // Of four lines, srv-data.mount lies outside the jail tree and bob's unit comes twice.
         // That leaves two names, with amy's first although it is listed after bob's.
         op.on(
             "systemctl list-units --type=mount --state=failed --no-legend --plain",
             "var-lib-panel-jails-bob-proc.mount loaded failed failed "
             "/var/lib/panel/jails/bob/proc\n"
             "var-lib-panel-jails-amy-dev.mount loaded failed failed /var/lib/panel/jails/amy/dev\n"
             "srv-data.mount loaded failed failed /srv/data\n"
             "var-lib-panel-jails-bob-proc.mount loaded failed failed "
             "/var/lib/panel/jails/bob/proc\n");
       },
       "warn",
       "jail mount unit(s) failed: var-lib-panel-jails-amy-dev.mount, "
       "var-lib-panel-jails-bob-proc.mount",
       "restart-services", "var-lib-panel-jails-amy-dev.mount var-lib-panel-jails-bob-proc.mount"},
      {"firewall: off", checkFirewallApplied, [](FakeOper&, Input&) {}, "skip", ""},
      {"firewall: table absent", checkFirewallApplied,
       [](FakeOper& op, Input& in) {
         // A ruleset is loaded but it is not the panel's: the table "inet filter" alone does not
         // satisfy the check.
         in.FirewallOn = true;
         op.on("nft list ruleset", "table inet filter {\n}\n");
       },
       "fail", "firewall enabled but nftables ruleset not loaded"},
      {"firewall: nft fails", checkFirewallApplied,
       [](FakeOper& op, Input& in) {
         in.FirewallOn = true;
         // The output names the right table, but the command failed, and the failure outweighs the
         // text.
         op.on("nft list ruleset", "table inet panel_fw\n", true);
       },
       "fail", "firewall enabled but nftables ruleset not loaded"},
      {"firewall: loaded", checkFirewallApplied,
       [](FakeOper& op, Input& in) {
         in.FirewallOn = true;
         // The one difference from the failing rows is that the panel_fw table is there and the
         // command succeeds.
         op.on("nft list ruleset", "table inet panel_fw {\n}\n");
       },
       "ok", "firewall ruleset loaded"},
      {"fail2ban: not running", checkFail2ban, [](FakeOper&, Input& in) { in.Fail2banOn = true; },
       "warn", "fail2ban not running", "restart-services", "fail2ban"},
      {"no new privileges set", checkPanelNoNewPrivs,
       [](FakeOper& op, Input&) {
         // Only an explicit "yes" fails. The next row gives no answer at all and still passes.
         op.on("systemctl show -p NoNewPrivileges --value panel", "yes\n");
       },
       "fail", "panel.service NoNewPrivileges=yes breaks jailed shells"},
      {"no new privileges: systemctl absent", checkPanelNoNewPrivs, [](FakeOper&, Input&) {}, "ok",
       "panel privilege model correct for jail"},
  });
  EXPECT_THAT(servicePortsListening(kSS), ElementsAre(25, 53, 80, 443));
}

// The \n is a real newline character inside the format argument, one per package printed. The
// pattern needs no shell, as dpkg-query matches it itself.
constexpr const char* kPGQuery = "dpkg-query -W -f=${Package} ${db:Status-Abbrev}\n postgresql-*";
// The leading "/r" has to agree with the root that pgCheck passes; if they differ, the record is
// not found and the pg rows end in a skip.
constexpr const char* kPGRecord = "/r/state/pg/server.toml";

// Fixes the third argument, because Case::check takes a function of two.
Result pgCheck(Oper& op, const Input& in) { return checkPGOrphanMajor(op, in, "/r"); }

TEST(IntegrityChecks, PackagesAndVersions) {
  runTable({
      {"libs: two binaries miss one library", checkSharedLibs,
       [](FakeOper& op, Input& in) {
         // c has no scripted output and adds nothing. libz.so.9 is missing from both a and b but
         // is listed once, and the names come out sorted.
         in.StackBinaries = {"/usr/sbin/a", "/usr/sbin/b", "/usr/sbin/c"};
         op.on("ldd /usr/sbin/a", "\tlibz.so.9 => not found\n\tlibc.so.6 => /lib/libc.so.6\n");
         // ldd is marked as failed here, yet its lines still count: libb.so.1 is known from this
         // output alone.
         op.on("ldd /usr/sbin/b", "\tlibz.so.9 => not found\n\tlibb.so.1 => not found\n", true);
       },
       "fail", "missing: libb.so.1, libz.so.9", "reinstall-libs", "libb.so.1 libz.so.9"},
      {"libs: resolved", checkSharedLibs,
       [](FakeOper&, Input& in) {
         // The number in the detail is the count of binaries looked at, 2 here.
         in.StackBinaries = {"/a", "/b"};
       },
       "ok", "2 binaries, all libraries resolved"},
      {"libs: none", checkSharedLibs, [](FakeOper&, Input&) {}, "skip", ""},
      {"dpkg: half-configured", checkDpkgState,
       [](FakeOper& op, Input&) {
         // The first line of the audit becomes the detail, and apt-get check plays no part in the
         // result.
         op.on("dpkg --audit",
               "The following packages are only half configured, probably due to problems\n"
               "configuring them the first time.\n nginx-common\n");
       },
       "fail", "The following packages are only half configured, probably due to problems",
       "dpkg-configure"},
      {"dpkg: blank audit goes on to apt-get check", checkDpkgState,
       [](FakeOper& op, Input&) {
         // Two empty lines are output but no finding, so a test for an empty string alone would
         // stop here wrongly.
         op.on("dpkg --audit", "\n\n");
         // The detail is the second line, the hint to run the repair, rather than the progress
         // line before it or the "E:" line after it. The repair offered is apt-fix, not
         // dpkg-configure as above.
         op.on("apt-get check",
               "Reading package lists...\nYou might want to run 'apt --fix-broken install'.\n"
               "E: Unmet dependencies.\n",
               true);
       },
       "fail", "You might want to run 'apt --fix-broken install'.", "apt-fix"},
      {"dpkg: healthy", checkDpkgState, [](FakeOper&, Input&) {}, "ok",
       "no broken or half-configured packages"},
      {"brelvane: two missing sorted in detail, in order in argument", checkBrelvaneInstalled,
       [](FakeOper& op, Input& in) {
         // The input order b, ok, a survives in the argument "b a", while the detail is sorted to
         // "a, b".
         in.BrelvanePkgs = {"b", "ok", "a"};
         op.on("dpkg-query -W -f=${db:Status-Abbrev} ok", "ii \n");
         // "rc" means removed with its config files left behind. dpkg-query succeeds for such a
         // package, so success of the command does not prove it installed.
         op.on("dpkg-query -W -f=${db:Status-Abbrev} b", "rc \n");
         op.on("dpkg-query -W -f=${db:Status-Abbrev} a",
               "dpkg-query: no packages found matching a\n", true);
       },
       "fail", "not installed: a, b", "install-pkgs", "b a"},
      {"brelvane: all installed", checkBrelvaneInstalled,
       [](FakeOper& op, Input& in) {
         in.BrelvanePkgs = {"x"};
         op.on("dpkg-query -W -f=${db:Status-Abbrev} x", "ii \n");
       },
       "ok", "1 Brelvane packages installed"},
      {"expected: one missing", checkExpectedPackages,
       [](FakeOper& op, Input& in) {
         // libzip4 has no scripted answer and must count as missing.
         in.ExpectedPkgs = {"libzip4", "libicu72"};
         op.on("dpkg-query -W -f=${db:Status-Abbrev} libicu72", "ii \n");
       },
       "fail", "missing: libzip4", "install-pkgs", "libzip4"},
      {"pg: no record", pgCheck, [](FakeOper&, Input&) {}, "skip", ""},
      {"pg: record without a major", pgCheck,
       [](FakeOper& op, Input&) { op.files[kPGRecord] = "[pg]\nport = 5432\n"; }, "skip", ""},
      {"pg: 13 beside tracked 16; rc, client and common do not count", pgCheck,
       [](FakeOper& op, Input&) {
         // The doubled spaces around the equals sign and the quotes must not end up in the major,
         // or "16" would not match the installed package and would be listed as an orphan.
         op.files[kPGRecord] = "installed = true\nmajor  =  \"16\"\n";
         // 15 drops out as "rc", client-16 and common because no bare major follows "postgresql-",
         // and 16 because it is tracked. That leaves 13 and 9, in byte order, where "13" comes
         // before "9".
         op.on(kPGQuery,
               "postgresql-13 ii \npostgresql-16 ii \npostgresql-15 rc \n"
               "postgresql-client-16 ii \npostgresql-common ii \npostgresql-9 ii \n");
       },
       "warn", "active major is 16, but also installed: 13, 9 \u2014 untracked cluster(s)/packages",
       "pg-remove-orphan", "13 9"},
      {"pg: tracked only", pgCheck,
       [](FakeOper& op, Input&) {
         // The major in the detail comes from this record, not from the package list: the next row
         // has no packages and reports the same text.
         op.files[kPGRecord] = "major = \"16\"\n";
         op.on(kPGQuery, "postgresql-16 ii \n");
       },
       "ok", "PostgreSQL 16 only"},
      {"pg: nothing installed", pgCheck,
       [](FakeOper& op, Input&) { op.files[kPGRecord] = "major = \"16\"\n"; }, "ok",
       "PostgreSQL 16 only"},
      {"php: one orphan", checkPHPOrphanBuilds,
       [](FakeOper& op, Input&) {
         // The glob's order is 8.2, 8.3, 7.4, while the detail is sorted to 7.4, 8.2.
         op.globs["/opt/panel/php/*"] = {"/opt/panel/php/8.2", "/opt/panel/php/8.3",
                                         "/opt/panel/php/7.4"};
         op.on("dpkg-query -S /opt/panel/php/8.3", "panel-php83: /opt/panel/php/8.3\n");
         op.on("dpkg-query -S /opt/panel/php/8.2",
               "dpkg-query: no path found matching pattern /opt/panel/php/8.2\n", true);
         // The output names an owner, but the query failed, so the build counts as not owned.
         op.on("dpkg-query -S /opt/panel/php/7.4", "panel-php74: /opt/panel/php/7.4\n", true);
       },
       "warn", "superseded PHP builds not owned by any package: 7.4, 8.2", "php-prune-orphans"},
      {"php: none", checkPHPOrphanBuilds, [](FakeOper&, Input&) {}, "skip", ""},
      {"lang: a pack ahead is behind all the same", checkLangVersions,
       [](FakeOper&, Input& in) {
         in.PanelVersion = "2.1.0";
         // The versions are compared for equality, not for order: fr at 2.2.0 is ahead of 2.1.0
         // and is listed with nl at 2.0.9.
         in.LangPacks = {{"de", "2.1.0"}, {"fr", "2.2.0"}, {"nl", "2.0.9"}};
       },
       "warn", "behind panel 2.1.0: fr (2.2.0), nl (2.0.9)", "update-langs"},
      {"lang: in step", checkLangVersions,
       [](FakeOper&, Input& in) {
         in.PanelVersion = "2.1.0";
         in.LangPacks = {{"de", "2.1.0"}};
       },
       "ok", "all language packs at 2.1.0"},
      {"webmail: differs by a suffix", checkWebmailVersion,
       [](FakeOper&, Input& in) {
         in.PanelVersion = "2.1.0";
         // The package suffix "-1" is enough to differ, as the two versions are compared in full.
         in.WebmailVersion = "2.1.0-1";
       },
       "warn", "webmail 2.1.0-1 \u2260 panel 2.1.0", "self-update"},
      {"webmail: not installed", checkWebmailVersion, [](FakeOper&, Input&) {}, "skip", ""},
      {"stacks: two not migrated", checkStackProvider,
       [](FakeOper&, Input& in) {
         // The detail uses the second field, the display name, and the provider in brackets. Both
         // "distro" and "mixed" count as not migrated, and no repair is offered.
         in.Stacks = {{"web-nginx", "Nginx", "brelvane"},
                      {"mail", "Mail", "distro"},
                      {"dns", "DNS", "mixed"}};
       },
       "warn", "not migrated: Mail (distro), DNS (mixed)"},
  });
  // The section header is passed over and the indent before the key ignored.
  EXPECT_EQ(tomlValue("[server]\n  major = \"15\"\n", "major"), "15");
  // The key has to match as a whole; a prefix match would return "1" here.
  EXPECT_EQ(tomlValue("majority = 1\n", "major"), "");
}

TEST(IntegrityChecks, NetworkStorageAndCertificates) {
  // A fixed clock keeps the day counts below the same on any date the test runs.
  const int64_t now = 1'800'000'000;
  runTable({
      {"ifaces: down and not on boot is listed as down only", checkNetworkInterfaces,
       [](FakeOper&, Input& in) {
         // The flags are up, started on boot, and addressed. eth1 is up but not on boot, which
         // alone would be a warning; with eth0 and eth2 down it goes unmentioned. eth3 has no
         // address and is left out.
         in.Ifaces = {{"eth0", false, false, true},
                      {"eth1", true, false, true},
                      {"eth2", false, true, true},
                      {"eth3", false, false, false}};
       },
       "fail", "down: eth0, eth2", "iface-up", "eth0 eth2"},
      {"ifaces: not on boot", checkNetworkInterfaces,
       [](FakeOper&, Input& in) {
         in.Ifaces = {{"eth1", true, false, true}};
       },
       "warn", "no auto-up on boot: eth1"},
      {"ifaces: no addresses pass", checkNetworkInterfaces,
       [](FakeOper&, Input& in) {
         in.Ifaces = {{"eth1", false, false, false}};
       },
       "ok", "all addressed interfaces up + persistent"},
      {"ip: spelled differently is unbound", checkIPBound,
       [](FakeOper& op, Input& in) {
         // The third address is the same as 2001:db8::2, which is bound, but the comparison is of
         // text, so another spelling counts as not bound.
         in.ServerIPs = {"192.0.2.2", "2001:db8::1", "2001:db8:0::0002"};
         op.on("ip -o addr show",
               "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever\n"
               "4: eth0    inet 192.0.2.2/24 brd 192.0.2.255 scope global eth0\\  valid_lft\n"
               "4: eth0    inet6 2001:db8::1/64 scope global \\       valid_lft forever\n"
               "4: eth0    inet6 2001:db8::2/64 scope global \\       valid_lft forever\n");
       },
       "fail", "not bound: 2001:db8:0::0002"},
      {"ip: tool missing leaves every address unbound", checkIPBound,
       [](FakeOper&, Input& in) { in.ServerIPs = {"192.0.2.2"}; }, "fail", "not bound: 192.0.2.2"},
      {"resolver: unreadable", checkDNSResolver, [](FakeOper&, Input&) {}, "fail",
       "/etc/resolv.conf unreadable"},
      {"resolver: only a comment", checkDNSResolver,
       [](FakeOper& op, Input&) { op.files["/etc/resolv.conf"] = "# nameserver 1.1.1.1\n"; },
       "fail", "no nameserver in /etc/resolv.conf"},
      {"resolver: indented nameserver", checkDNSResolver,
       [](FakeOper& op, Input&) { op.files["/etc/resolv.conf"] = "search x\n  nameserver ::1\n"; },
       "ok", "resolver configured"},
      {"routing: multi-homed without source routing", checkReplyRouting,
       [](FakeOper&, Input& in) { in.MultiNIC = true; }, "warn",
       "multi-homed but source routing is off \u2014 a secondary IP may be unreachable from "
       "outside; enable it in Network \u2192 source routing"},
      {"runtime dirs: fix of the first failing one that has a fix", checkRuntimeDirs,
       [](FakeOper& op, Input& in) {
         // /run/a is missing but has no repair, so the repair and its argument come from
         // /run/named, the next failing entry. /run/any has uid -1, which turns the owner check
         // off, and /run/unknown passes because its owner cannot be read.
         in.RuntimeDirs = {{"/run/a", "root", 0, ""},
                           {"/run/named", "bind", 105, "mk-runtime-dir"},
                           {"/run/any", "x", -1, "mk-runtime-dir"},
                           {"/run/unknown", "x", 7, "mk-runtime-dir"}};
         // The values are uid, gid and whether the lookup worked. Uid 0 is not the 105 expected.
         op.owners["/run/named"] = {0, 0, true};
         op.paths = {"/run/named", "/run/any", "/run/unknown"};
       },
       "fail", "/run/a (missing), /run/named (wrong owner)", "mk-runtime-dir", "/run/named"},
      {"runtime dirs: root's with the service's group, as the distribution makes it",
       checkRuntimeDirs,
       [](FakeOper& op, Input& in) {
         // The last field is the service's group. A directory owned by root passes when its group
         // is this one, though uid 105 is expected.
         in.RuntimeDirs = {{"/run/named", "bind", 105, "mk-runtime-dir", 110}};
         op.owners["/run/named"] = {0, 110, true};
         op.paths = {"/run/named"};
       },
       "ok", "runtime directories present"},
      {"runtime dirs: root's with another group", checkRuntimeDirs,
       [](FakeOper& op, Input& in) {
         in.RuntimeDirs = {{"/run/named", "bind", 105, "mk-runtime-dir", 110}};
         // Same as the row above but for group 0, so root's ownership is no longer excused.
         op.owners["/run/named"] = {0, 0, true};
         op.paths = {"/run/named"};
       },
       "fail", "/run/named (wrong owner)", "mk-runtime-dir", "/run/named"},
      {"runtime dirs: sound", checkRuntimeDirs,
       [](FakeOper& op, Input& in) {
         in.RuntimeDirs = {{"/run/named", "bind", 105, "mk-runtime-dir"}};
         // With the expected uid 105 as owner, the group 110 does not matter; the entry names no
         // group.
         op.owners["/run/named"] = {105, 110, true};
         op.paths = {"/run/named"};
       },
       "ok", "runtime directories present"},
      {"disk: critical names only the critical", checkDiskSpace,
       [](FakeOper&, Input& in) {
         // 95 is already critical. The entries keep their input order, and /home at 91, which
         // would otherwise be a warning, is left out.
         in.Disks = {{"/var", 97}, {"/home", 91}, {"/", 95}};
       },
       "fail", "critically full: /var (97%), / (95%)"},
      {"disk: 90 is low, 89 passes", checkDiskSpace,
       [](FakeOper&, Input& in) {
         in.Disks = {{"/", 89}, {"/home", 90}};
       },
       "warn", "running low: /home (90%)"},
      {"quota: expected, inactive", checkDiskQuota,
       [](FakeOper&, Input& in) { in.QuotaExpected = true; }, "warn",
       "a plan sets a disk limit but user quotas aren't enabled on /home \u2014 the limit isn't "
       "enforced (enable usrquota, or the limit is advisory only)"},
      {"certs: missing and expired, expiring left out", checkCertExpiry,
       [now](FakeOper&, Input& in) {
         in.NowUnix = now;
         // Missing certificates are named before expired ones, although Panel comes first in the
         // list. FTP ends in one day but gives way to the failures. None has no expiry and is not
         // marked missing, so it is passed over.
         in.Certs = {{"Panel", "", now - 1, {}, false},
                     {"Mail", "", 0, {}, true},
                     {"FTP", "", now + 86400, {}, false},
                     {"None", "", 0, {}, false}};
       },
       "fail", "missing: Mail; expired: Panel"},
      {"certs: expiring now shows 0 days", checkCertExpiry,
       [now](FakeOper&, Input& in) {
         in.NowUnix = now;
         // An expiry equal to now is not yet expired and shows as 0 days. FTP's 259205 seconds
         // divided by 86400 are cut down to 3. Late has exactly 14 days left, which is already
         // outside the warning.
         in.Certs = {{"Panel", "", now, {}, false},
                     {"FTP", "", now + 3 * 86400 + 5, {}, false},
                     {"Late", "", now + 1209600, {}, false}};
       },
       "warn", "expiring soon: Panel (0d), FTP (3d)"},
      {"hostnames: wildcard covers one label only", checkCertHostname,
       [](FakeOper&, Input& in) {
         // A matches once case and the trailing space are ignored. B has two labels where the
         // wildcard allows one, and C has none. D is covered by its second name, and E is passed
         // over because it is marked missing.
         in.Certs = {{"A", "Mail.Example.com ", 0, {"*.example.com"}, false},
                     {"B", "a.b.example.com", 0, {"*.example.com"}, false},
                     {"C", "example.com", 0, {"*.example.com"}, false},
                     {"D", "host.example.org", 0, {"other", " HOST.example.org"}, false},
                     {"E", "gone.example.org", 0, {"x"}, true}};
       },
       "warn", "hostname not in certificate: B (a.b.example.com), C (example.com)"},
      {"hostnames: nothing to audit", checkCertHostname,
       [](FakeOper&, Input& in) {
         // Without a hostname there is nothing to compare the names with, so the result is a skip,
         // not an ok.
         in.Certs = {{"A", "", 0, {"x"}, false}};
       },
       "skip", ""},
  });
}

// The host's own tools, read-only.
TEST(IntegrityChecks, ReadsThisHost) {
  // The rest depends on the machine: ldd, dpkg and ss have to be there, along with a PostgreSQL 15
  // package.
  Oper& op = sysOper();
  CmdOutput ldd = op.Run("ldd", {"/bin/true"});
  // In err, a value stands for success, so has_value() must be true when a command went well.
  EXPECT_TRUE(ldd.err.has_value()) << ldd.text;
  EXPECT_NE(ldd.text.find("libc.so"), std::string::npos);
  EXPECT_TRUE(missingLibs(ldd.text).empty());

  CmdOutput audit = op.Run("dpkg", {"--audit"});
  // Only the time limit is asserted, because the audit's findings depend on the state of the
  // machine's packages.
  EXPECT_FALSE(audit.timedOut);

  // postgresql-15 is installed here.
  EXPECT_THAT(installedPGMajors(op), ::testing::Contains("15"));
  base::TempDir root("integrity-pg");
  // The same path below the root as in the tables, this time as a real file.
  root.write("state/pg/server.toml", "major = \"15\"\n");
  Result tracked = checkPGOrphanMajor(op, Input{}, root.path());
  // This holds only while 15 is the sole server major installed; a second one would turn it into a
  // warning.
  EXPECT_EQ(tracked.Status, "ok") << tracked.Detail;
  // Changing the record to 16 makes the installed 15 the orphan, with no package touched.
  root.write("state/pg/server.toml", "major = \"16\"\n");
  Result other = checkPGOrphanMajor(op, Input{}, root.path());
  EXPECT_EQ(other.Status, "warn");
  EXPECT_EQ(other.FixID, "pg-remove-orphan");
  EXPECT_THAT(other.FixArg, ::testing::HasSubstr("15"));

  CmdOutput ss = op.Run("ss", {"-ltnH"});
  EXPECT_TRUE(ss.err.has_value()) << ss.text;
  EXPECT_EQ(ss.text.find("State"), std::string::npos);  // no header line

  // A tool that does not exist gives an error without a timeout, so callers can tell the two
  // apart.
  CmdOutput none = op.Run("no-such-tool-here", {});
  EXPECT_FALSE(none.err.has_value());
  EXPECT_FALSE(none.timedOut);
  EXPECT_TRUE(op.Exists("/bin/true"));
  EXPECT_FALSE(op.Exists("/no/such/path"));
  // The ok flag is checked first because the uid means nothing when the lookup has failed.
  EXPECT_TRUE(op.Owner("/bin/true").ok);
  EXPECT_EQ(op.Owner("/bin/true").uid, 0);
}

}  // namespace
}  // namespace panel::integrity
