#include "internal/uninstall/uninstall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/dns/bind.h"
#include "internal/dns/bind_testing.h"
#include "internal/dns/manager.h"
#include "internal/ledger/ledger.h"
#include "internal/model/account.h"
#include "internal/state/state.h"
#include "internal/system/apt_sandbox_test.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"
#include "internal/webstack/apache.h"
#include "internal/webstack/engine.h"

namespace panel::uninstall {
namespace {

using system::testing::PathExists;
using system::testing::ReadText;
using system::testing::RunOrFail;
using system::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

ledger::Entry entry(const std::string& component, const std::string& title) {
  ledger::Entry e;
  e.Component = component;
  e.Title = title;
  return e;
}

TEST(Uninstall, ComponentsOthersBuildOnGoLastAndUnknownOnesAfterThemInNameOrder) {
  std::vector<ledger::Entry> entries;  // as the ledger lists them, by name
  for (const char* c : {"acme", "dns", "mail", "panel", "stack-nginx", "webmail", "zzz"}) {
    entries.push_back(entry(c, ""));
  }
  std::vector<std::string> got;
  for (const auto& e : ordered(entries)) got.push_back(e.Component);
  EXPECT_THAT(
      got, ::testing::ElementsAre("mail", "dns", "acme", "panel", "stack-nginx", "webmail", "zzz"));
}

TEST(Uninstall, CageMountsDeepestFirstAndNothingBesideTheCageRoot) {
  std::string mountinfo =
      "30 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "41 30 8:1 /srv/a /var/lib/panel/jails/a rw - ext4 /dev/sda1 rw\n"
      "42 41 0:5 / /var/lib/panel/jails/a/proc rw - proc proc rw\n"
      "43 30 8:1 /x /var/lib/panel/jailsx rw - ext4 /dev/sda1 rw\n"
      "44 30 8:1 /b /var/lib/panel/jails/b rw - ext4 /dev/sda1 rw\n"
      "short line\n";
  EXPECT_THAT(jailTargets(mountinfo),
              ::testing::ElementsAre("/var/lib/panel/jails/a/proc", "/var/lib/panel/jails/a",
                                     "/var/lib/panel/jails/b"));
  EXPECT_THAT(jailTargets("30 1 8:1 / / rw - ext4 /dev/sda1 rw\n"), ::testing::IsEmpty());
}

TEST(Uninstall, RecordedPathsThatWouldTakeTheHostOrThePanelAreRefused) {
  const struct {
    const char* path;
    const char* refused;  // empty: may be removed
  } cases[] = {
      {"/etc/nginx/sites-enabled/panel.conf", ""},
      {"/var/lib/panel/acme.sh", ""},
      {"/opt/panel-other", ""},
      {"relative/file", "not an absolute path"},
      {"/srv/../etc/passwd", "a path with \"..\""},
      {"/etc/nginx/..", "a path with \"..\""},
      {"/", "a system tree"},
      {"/etc/", "a system tree"},
      {"//usr", "a system tree"},
      {"/var", "a system tree"},
      {"/home", "a system tree"},
      {"/root", "a system tree"},
      {"/opt", "a system tree"},
      {"/opt/panel", "the panel's root or a directory above it"},
      {"/srv/hosting", "the panel's root or a directory above it"},
      {"/srv", "the panel's root or a directory above it"},
  };
  for (const auto& c : cases) {
    std::string root =
        std::string(c.path).starts_with("/srv") ? "/srv/hosting/panel" : "/opt/panel";
    EXPECT_EQ(refusedPath(c.path, root), c.refused) << c.path << " with root " << root;
  }
}

// The lines of out that start with "==> ▸ ", in order.
std::vector<std::string> reverted(const std::string& out) {
  std::vector<std::string> got;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    if (l.starts_with("==> ▸ ")) got.push_back(l.substr(std::string("==> ▸ ").size()));
  }
  return got;
}

// A fake systemctl's answer to "show -p LoadState --value -- UNIT": loaded while a unit file for
// it lies where packages and the administrator put them.
constexpr std::string_view kShowFromUnitFiles =
    "if [ \"$1\" = show ]; then for u; do :; done; case $u in *.*) ;; *) u=$u.service;; esac\n"
    "  for d in /etc/systemd/system /lib/systemd/system; do\n"
    "    [ -e $d/$u ] && { echo loaded; exit 0; }; done; echo not-found; exit 0; fi\n";

// A user id from the accounts' range that no user of the host holds.
uid_t freeUID() {
  for (uid_t uid = 1001; uid < 60000; ++uid) {
    if (::getpwuid(uid) == nullptr) return uid;
  }
  return 0;
}

bool installed(const std::string& pkg) {
  return system::testing::ReadPipe("dpkg-query -W -f='${Status}' " + pkg + " 2>/dev/null") ==
         "install ok installed";
}

// A host the panel set up, in a sandbox with real dpkg and apt, real users and real mounts; the
// service manager, nft and hostnamectl are stand-ins that log their calls. An uninstall takes back
// only what the ledger names and keeps the data; a purge then takes the data and the accounts, and
// refuses every recorded path or account that would reach beyond what the panel made.
TEST(Uninstall, TakesBackOnlyWhatIsRecordedAndAPurgeOnlyTheAccountsAndDataOfThePanel) {
  system::testing::AptRepo repo;
  repo.add("tpkg-a", "1.0", "", {{"/usr/share/tpkg-a/marker", "a\n"}}, "all");
  repo.add("tpkg-b", "1.0", "", {{"/usr/share/tpkg-b/marker", "b\n"}}, "all");
  system::testing::TempDir root("uninstall-root");
  system::testing::InAptSandbox([&] {
    RunOrFail("dpkg -i " + repo.debPath("tpkg-a", "1.0", "all") + " " +
              repo.debPath("tpkg-b", "1.0", "all") + " >/dev/null");
    system::testing::FakeTools tools;
    std::string calls = tools.path() / "calls.log";
    tools.Add("systemctl",
              std::string(kShowFromUnitFiles) +
                  "[ \"$1\" = list-units ] && echo 'var-lib-panel-jails-a.mount loaded "
                  "active mounted /var/lib/panel/jails/a'\nexit 0");
    WriteFile("/etc/systemd/system/panel-reboot.timer", "[Timer]\n");
    tools.Add("nft");
    tools.Add("hostnamectl");
    WriteFile("/var/lib/panel/acme.sh/acme.sh", "#!/bin/sh\necho \"acme.sh $*\" >> " + calls + "\n",
              0755);

    // What the components left, and what lies beside it that nobody recorded.
    WriteFile("/etc/tdns/named.conf", "recorded\n");
    WriteFile("/etc/tdns/unrecorded.conf", "admin's\n");
    WriteFile("/etc/tdns/zones/example.test", "recorded\n");
    WriteFile("/var/lib/tdns/zone.db", "data\n");
    WriteFile("/etc/panel-owned", "panel\n");
    WriteFile("/var/lib/twebmail/index.php", "webmail\n");
    WriteFile("/etc/apt/preferences.d/panel-test-pin",
              "Package: tpkg-none\nPin: release *\nPin-Priority: -1\n");
    WriteFile("/etc/ssl/tmarker", "the host's\n");
    std::filesystem::create_directories("/srv");
    std::filesystem::create_symlink("/etc/ssl", "/srv/tlink");
    WriteFile("/srv/tsource/keep", "mounted\n");
    WriteFile("/srv/tmounted/beside", "recorded\n");
    std::filesystem::create_directories("/srv/tmounted/inner");
    RunOrFail("mount --bind /srv/tsource /srv/tmounted/inner");
    WriteFile("/srv/cage/a/proc/.keep", "");
    WriteFile("/srv/cagex/.keep", "");
    std::filesystem::create_directories("/var/lib/panel/jails/a");
    std::filesystem::create_directories("/var/lib/panel/jailsx");
    RunOrFail("mount --bind /srv/cage/a /var/lib/panel/jails/a");
    RunOrFail("mount --bind /proc /var/lib/panel/jails/a/proc");
    RunOrFail("mount --bind /srv/cagex /var/lib/panel/jailsx");
    WriteFile("/etc/postfix/main.cf", "panel's\n");
    WriteFile("/etc/postfix/main.cf.orig", "debian's\n");
    WriteFile("/etc/nginx/nginx.conf", "panel's nginx\n");
    uid_t aliceUID = freeUID();
    RunOrFail("useradd -u " + std::to_string(aliceUID) +
              " -m -d /home/alice alice && useradd -o -u 999 -m -d /home/sysacct sysacct");
    WriteFile(root / "etc/prior-hostname", "old-host.test\n", 0600);

    {
      auto store = state::Store::Open(root.str());
      ASSERT_TRUE(store);
      ledger::Init(**store);
      ledger::Entry dns = entry("dns", "DNS server");
      dns.Packages = {"tpkg-a"};
      dns.Files = {"/etc/tdns/named.conf"};
      dns.Dirs = {"/etc/tdns/zones"};
      dns.DataDirs = {"/var/lib/tdns", "/var/lib/tgone"};
      ledger::Entry acme = entry("acme", "ACME client");
      acme.Dirs = {"/var/lib/panel/acme.sh"};
      ledger::Entry own = entry("panel", "Brelvane Panel");
      own.Files = {"/etc/panel-owned"};
      ledger::Entry webmail = entry("webmail", "Webmail");
      webmail.Dirs = {"/var/lib/twebmail"};
      ledger::Entry sysadmin = entry("sysadmin", "System settings");
      sysadmin.Services = {"panel-reboot.timer"};
      sysadmin.Files = {"/etc/apt/preferences.d/panel-test-pin"};
      ledger::Entry zzz = entry("zzz", "Test");
      zzz.Dirs = {"/srv/tlink"};
      const ledger::Entry entries[] = {dns, acme, own, webmail, sysadmin, zzz};
      for (const auto& e : entries) ASSERT_TRUE(ledger::Record(e));
      for (auto [name, uid] : {std::pair{"alice", int64_t(aliceUID)},
                               {"sysacct", int64_t(999)},
                               {"root", int64_t(0)}}) {
        model::Account a;
        a.Username = name;
        a.UID = uid;
        ASSERT_TRUE(state::Save(**store, "accounts", name, a));
      }
    }
    auto cfg = config::Load(root.str());
    ASSERT_TRUE(cfg) << cfg.error().message();

    base::StringWriter out;
    auto problems = uninstall::Run(*cfg, false, out);
    ASSERT_TRUE(problems);
    EXPECT_EQ(*problems, 0) << out.str();
    EXPECT_THAT(out.str(), HasSubstr("==> Brelvane Panel — uninstall (keeping user data)\n"));
    EXPECT_THAT(reverted(out.str()),
                ::testing::ElementsAre("dns — DNS server", "acme — ACME client",
                                       "sysadmin — System settings", "zzz — Test"));
    EXPECT_THAT(out.str(), HasSubstr("==> unmounting 2 jail bind(s)\n"));
    EXPECT_TRUE(system::MountsUnder("/var/lib/panel/jails").empty());
    EXPECT_FALSE(PathExists("/var/lib/panel/jails"));
    EXPECT_EQ(system::MountsUnder("/var/lib/panel/jailsx").size(), 1u);
    EXPECT_TRUE(PathExists("/srv/cage/a/proc/.keep"));
    EXPECT_FALSE(installed("tpkg-a"));
    EXPECT_TRUE(installed("tpkg-b"));
    EXPECT_FALSE(PathExists("/etc/tdns/named.conf"));
    EXPECT_FALSE(PathExists("/etc/tdns/zones"));
    EXPECT_EQ(ReadText("/etc/tdns/unrecorded.conf"), "admin's\n");
    EXPECT_EQ(ReadText("/var/lib/tdns/zone.db"), "data\n");
    EXPECT_THAT(out.str(), HasSubstr("  ! keeping data (/var/lib/tdns, /var/lib/tgone) — re-run "
                                     "with --purge to remove\n"));
    EXPECT_EQ(ReadText("/etc/panel-owned"), "panel\n");
    EXPECT_TRUE(PathExists("/var/lib/twebmail/index.php"));
    EXPECT_FALSE(PathExists("/etc/apt/preferences.d/panel-test-pin"));
    EXPECT_FALSE(PathExists("/srv/tlink"));
    EXPECT_EQ(ReadText("/etc/ssl/tmarker"), "the host's\n");
    EXPECT_TRUE(PathExists("/home/alice"));
    EXPECT_EQ(ReadText("/etc/postfix/main.cf"), "panel's\n");
    std::string log = ReadText(calls);
    EXPECT_THAT(log, HasSubstr("acme.sh --uninstall --home /var/lib/panel/acme.sh\n"));
    EXPECT_THAT(log, HasSubstr("systemctl disable --now panel-reboot.timer\n"));
    EXPECT_THAT(log, HasSubstr("systemctl disable --now var-lib-panel-jails-a.mount\n"));
    EXPECT_THAT(log, HasSubstr("nft delete table inet panel_fw\n"));
    EXPECT_THAT(log, Not(HasSubstr("hostnamectl")));
    EXPECT_THAT(out.str(), ::testing::EndsWith("==> Subsystem teardown complete.\n"));

    // Records that reach beyond what the panel made: each is refused and counted.
    {
      auto store = state::Store::Open(root.str());
      ASSERT_TRUE(store);
      ledger::Init(**store);
      ledger::Entry hostile = entry("zzz-hostile", "Hostile");
      hostile.Files = {"/etc", "relative/x", "/srv/../etc/passwd"};
      hostile.Dirs = {"/srv/tmounted", root.str()};
      ASSERT_TRUE(ledger::Record(hostile));
    }
    base::StringWriter purged;
    problems = uninstall::Run(*cfg, true, purged);
    ASSERT_TRUE(problems);
    // Four refused paths, the mount inside /srv/tmounted and the system user's account record;
    // what the first run took apart (the package, the ACME client) is no problem the second time.
    EXPECT_EQ(*problems, 6) << purged.str();
    EXPECT_THAT(purged.str(), HasSubstr("==> Brelvane Panel — purge (removing everything "
                                        "recorded)\n"));
    EXPECT_THAT(purged.str(), HasSubstr("  removed /var/lib/tdns\n"));
    EXPECT_THAT(purged.str(), HasSubstr("  removed /var/lib/tgone\n"));
    EXPECT_THAT(purged.str(), Not(HasSubstr("keeping data")));
    EXPECT_FALSE(PathExists("/var/lib/tdns"));
    EXPECT_THAT(purged.str(), HasSubstr("  ! remove /etc: a system tree\n"));
    EXPECT_THAT(purged.str(), HasSubstr("  ! remove " + root.str() +
                                        ": the panel's root or a directory above it\n"));
    EXPECT_TRUE(PathExists("/etc/hostname"));
    EXPECT_TRUE(PathExists(root / "etc/prior-hostname"));
    EXPECT_FALSE(PathExists("/srv/tmounted/beside"));
    EXPECT_EQ(ReadText("/srv/tsource/keep"), "mounted\n");
    EXPECT_FALSE(PathExists("/home/alice"));
    EXPECT_EQ(system::testing::ReadPipe("getent passwd alice"), "");
    EXPECT_TRUE(PathExists("/home/sysacct"));
    EXPECT_NE(system::testing::ReadPipe("getent passwd sysacct"), "");
    EXPECT_THAT(purged.str(), HasSubstr("  ! keeping account sysacct: user id 999 is not an "
                                        "account's\n"));
    EXPECT_NE(system::testing::ReadPipe("getent passwd root"), "");
    EXPECT_EQ(ReadText("/etc/postfix/main.cf"), "debian's\n");
    EXPECT_EQ(ReadText("/etc/nginx/nginx.conf"), "panel's nginx\n");
    EXPECT_TRUE(installed("tpkg-b"));
    EXPECT_THAT(ReadText(calls), HasSubstr("hostnamectl set-hostname old-host.test\n"));
    EXPECT_THAT(purged.str(),
                ::testing::EndsWith("==> Subsystem teardown finished with 6 problem(s).\n"));
  });
}

// What a host has: its packages with their states and the files under the trees the panel writes
// to, one per line.
std::string hostPackages() {
  return system::testing::ReadPipe("dpkg-query -W -f='${Package} ${db:Status-Status}\\n' | sort");
}
std::set<std::string> hostFiles() {
  std::set<std::string> files;
  std::istringstream lines(system::testing::ReadPipe(
      "find /etc /var/lib /usr/share/thost-dns /usr/share/tpanel-web \\( -path /var/lib/dpkg -o "
      "-path /var/lib/apt \\) -prune -o -print 2>/dev/null"));
  for (std::string l; std::getline(lines, l);) files.insert(l);
  return files;
}

// What a holds that b does not.
std::vector<std::string> missingFrom(const std::set<std::string>& a,
                                     const std::set<std::string>& b) {
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// A host with packages, services, settings and data of its own before the panel; the panel then
// brings a web server (with a dependency apt marks automatic), uses the host's DNS server, writes
// its drop-ins, links and settings beside the host's, and records all of it as its installers do,
// the host's own names included. An uninstall, a purge after it and a third run leave the host's
// packages and files as they were before the panel, take back every file the panel wrote, purge
// only the orphans of its own removals, and the last run finds nothing to do.
TEST(Uninstall, LeavesAHostItsOwnPackagesAndFilesAndTakesBackEverythingThePanelBrought) {
  system::testing::AptRepo repo;
  repo.add("thost-dns", "1.0", "",
           {{"/usr/share/thost-dns/marker", "dns\n"},
            {"/etc/thost-dns/named.conf", "the host's\n"},
            {"/lib/systemd/system/thost-dns.service", "[Service]\n"}},
           "all");
  repo.add("thost-orphan", "1.0", "", {{"/usr/share/thost-orphan/marker", "o\n"}}, "all");
  repo.add("tpanel-dep", "1.0", "", {{"/usr/share/tpanel-dep/marker", "d\n"}}, "all");
  repo.add("tpanel-web", "1.0", "Depends: tpanel-dep\n",
           {{"/usr/share/tpanel-web/marker", "w\n"},
            {"/etc/tpanel-web/web.conf", "stock\n"},
            {"/lib/systemd/system/tpanel-web.service", "[Service]\n"}},
           "all");
  repo.add("tpanel-shared", "1.0", "", {{"/usr/share/tpanel-shared/marker", "s\n"}}, "all");
  repo.add("thost-later", "1.0", "Depends: tpanel-shared\n",
           {{"/usr/share/thost-later/marker", "l\n"}}, "all");
  system::testing::TempDir root("uninstall-root");
  auto deb = [&](const char* name) { return " " + repo.debPath(name, "1.0", "all"); };
  system::testing::InAptSandbox([&] {
    system::testing::FakeTools tools;
    tools.Add("systemctl", std::string(kShowFromUnitFiles) + "exit 0");
    tools.Add("nft", "exit 1");

    // The host before the panel.
    RunOrFail("dpkg -i" + deb("thost-dns") + deb("thost-orphan") + " >/dev/null");
    RunOrFail("apt-mark auto thost-orphan >/dev/null");
    WriteFile("/etc/apt/apt.conf.d/20auto-upgrades", "APT::Periodic::Unattended-Upgrade \"0\";\n");
    WriteFile("/var/lib/thost-dns/zone.db", "the host's data\n");
    WriteFile("/var/lib/thost-db/tables", "the host's tables\n");
    std::filesystem::create_directories("/etc/systemd/system/multi-user.target.wants");
    std::filesystem::create_symlink(
        "/lib/systemd/system/thost-dns.service",
        "/etc/systemd/system/multi-user.target.wants/thost-dns.service");
    const std::string packagesBefore = hostPackages();
    const std::set<std::string> filesBefore = hostFiles();
    ASSERT_THAT(packagesBefore, HasSubstr("thost-orphan installed\n"));
    ASSERT_TRUE(filesBefore.count("/etc/thost-dns/named.conf"));

    // The panel's first start, its installs and its settings.
    {
      auto store = state::Store::Open(root.str());
      ASSERT_TRUE(store);
      ledger::Init(**store);
      // An earlier panel, before it noted what the host had, recorded the host's database
      // server's data as its own: a purge keeps the data of a server that stays installed.
      ledger::Entry earlier = entry("db", "Database server");
      earlier.Services = {"thost-dns"};
      earlier.DataDirs = {"/var/lib/thost-db"};
      ASSERT_TRUE(ledger::Record(earlier));
      ASSERT_TRUE(ledger::NoteHost({"/etc/thost-dns", "/var/lib/thost-dns", "/var/lib/tpanel-web",
                                    "/etc/apt/apt.conf.d/20auto-upgrades",
                                    "/etc/apt/apt.conf.d/21panel-auto-upgrades"}));
      RunOrFail("dpkg -i" + deb("tpanel-dep") + deb("tpanel-web") + deb("tpanel-shared") +
                " >/dev/null && apt-mark auto tpanel-dep >/dev/null");
      WriteFile("/etc/tpanel-web/sites/panel.conf", "panel's site\n");
      WriteFile("/var/lib/tpanel-web/cache/x", "panel's data\n");
      std::filesystem::create_symlink(
          "/lib/systemd/system/tpanel-web.service",
          "/etc/systemd/system/multi-user.target.wants/tpanel-web.service");
      WriteFile("/etc/thost-dns/panel-zones.conf", "panel's zones\n");
      WriteFile("/etc/systemd/system/thost-dns.service.d/brelvane.conf", "[Service]\n");
      WriteFile("/etc/tmpfiles.d/brelvane-named.conf", "d /run/named\n");
      WriteFile("/etc/apt/apt.conf.d/21panel-auto-upgrades",
                "APT::Periodic::Unattended-Upgrade \"1\";\n");
      WriteFile("/etc/apt/apt.conf.d/20auto-upgrades",
                "APT::Periodic::Unattended-Upgrade \"1\";\n");

      ledger::Entry web = entry("stack-web", "Web server");
      web.Packages = {"tpanel-web"};
      web.Services = {"tpanel-web"};
      web.Dirs = {"/etc/tpanel-web"};
      web.DataDirs = {"/var/lib/tpanel-web"};
      ledger::Entry dns = entry("dns", "DNS server");
      dns.Packages = {"thost-dns"};
      dns.Services = {"thost-dns"};
      dns.Files = {"/etc/thost-dns/named.conf", "/etc/thost-dns/panel-zones.conf",
                   "/etc/systemd/system/thost-dns.service.d/brelvane.conf",
                   "/etc/tmpfiles.d/brelvane-named.conf"};
      dns.Dirs = {"/etc/thost-dns", "/etc/systemd/system/thost-dns.service.d"};
      dns.DataDirs = {"/var/lib/thost-dns"};
      ledger::Entry host = entry("host", "Host settings");
      host.Files = {"/etc/apt/apt.conf.d/20auto-upgrades",
                    "/etc/apt/apt.conf.d/21panel-auto-upgrades"};
      // A web module whose unit the package's removal takes, leaving its link dangling.
      webstack::Manifest module;
      module.Module = "tmod";
      module.Variant = "tmod";
      module.Services = {"tmod.service"};
      ASSERT_TRUE(state::Save(**store, "modules", "tmod", module));
      webstack::Manifest hosts;  // over the host's own server
      hosts.Module = "thostweb";
      hosts.Variant = "thostweb";
      hosts.Packages = {"thost-dns"};
      hosts.Services = {"thost-dns.service"};
      ASSERT_TRUE(state::Save(**store, "modules", "thostweb", hosts));
      std::filesystem::create_symlink("/lib/systemd/system/tmod.service",
                                      "/etc/systemd/system/multi-user.target.wants/tmod.service");
      ledger::Entry shared = entry("php", "PHP");
      shared.Packages = {"tpanel-shared"};
      for (const auto& e : {web, dns, host, shared}) ASSERT_TRUE(ledger::Record(e));
    }
    // The administrator installs, after the panel, a package that needs one the panel brought.
    RunOrFail("dpkg -i" + deb("thost-later") + " >/dev/null");
    auto cfg = config::Load(root.str());
    ASSERT_TRUE(cfg) << cfg.error().message();

    base::StringWriter out;
    auto problems = uninstall::Run(*cfg, false, out);
    ASSERT_TRUE(problems);
    EXPECT_EQ(*problems, 0) << out.str();
    EXPECT_FALSE(installed("tpanel-web"));
    EXPECT_FALSE(installed("tpanel-dep")) << out.str();
    EXPECT_TRUE(installed("thost-orphan"));
    EXPECT_TRUE(installed("thost-dns"));
    EXPECT_TRUE(installed("tpanel-shared"));
    EXPECT_THAT(out.str(), HasSubstr("  ! keeping tpanel-shared: purging would also remove "
                                     "thost-later\n"));
    EXPECT_TRUE(PathExists("/var/lib/tpanel-web/cache/x"));
    EXPECT_FALSE(PathExists("/etc/systemd/system/multi-user.target.wants/tpanel-web.service"));
    EXPECT_FALSE(PathExists("/etc/systemd/system/multi-user.target.wants/tmod.service"));
    EXPECT_THAT(out.str(), HasSubstr("  ! leaving web module thostweb: the host had thost-dns "
                                     "before the panel\n"));
    EXPECT_TRUE(PathExists("/etc/systemd/system/multi-user.target.wants/thost-dns.service"));
    EXPECT_THAT(tools.calls(), Not(HasSubstr("disable --now thost-dns")));
    EXPECT_THAT(out.str(), HasSubstr("  ! leaving thost-dns: the host had it before the panel\n"));
    EXPECT_THAT(tools.calls(), Not(HasSubstr("autoremove -y")));

    base::StringWriter purged;
    problems = uninstall::Run(*cfg, true, purged);
    ASSERT_TRUE(problems);
    EXPECT_EQ(*problems, 0) << purged.str();
    EXPECT_THAT(reverted(purged.str()), ::testing::ElementsAre("php — PHP", "db — Database server",
                                                               "stack-web — Web server"));
    EXPECT_FALSE(PathExists("/var/lib/tpanel-web"));
    EXPECT_THAT(purged.str(),
                HasSubstr("  ! keeping data (/var/lib/thost-db): thost-dns stays installed\n"));

    // Everything but what the administrator's later package needs is as before the panel.
    RunOrFail("dpkg --purge thost-later tpanel-shared >/dev/null");
    EXPECT_EQ(hostPackages(), packagesBefore);
    std::set<std::string> filesAfter = hostFiles();
    EXPECT_THAT(missingFrom(filesBefore, filesAfter), ::testing::IsEmpty())
        << "taken from the host";
    EXPECT_THAT(missingFrom(filesAfter, filesBefore), ::testing::IsEmpty()) << "left by the panel";
    EXPECT_EQ(ReadText("/var/lib/thost-dns/zone.db"), "the host's data\n");

    base::StringWriter again;
    problems = uninstall::Run(*cfg, true, again);
    ASSERT_TRUE(problems);
    EXPECT_EQ(*problems, 0) << again.str();
    EXPECT_THAT(reverted(again.str()), ::testing::ElementsAre("php — PHP", "db — Database server"));
    EXPECT_EQ(ReadText("/var/lib/thost-db/tables"), "the host's tables\n");
  });
}

// The entries of a directory, with their link targets.
std::set<std::string> entriesOf(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string target = std::filesystem::is_symlink(e.symlink_status())
                             ? " -> " + std::filesystem::read_symlink(e.path(), ec).string()
                             : "";
    out.insert(e.path().filename().string() + target);
  }
  return out;
}

// A host that had BIND and Apache before the panel: the panel's BIND options, its zones'
// include in the host's named.conf.local, the default modules it enabled on the host's Apache and
// the link it enabled for its web server are all taken back by an uninstall, and a purge after it
// and a second purge find the host's files as they were.
TEST(Uninstall, PutsBackTheHostsBindFilesAndTakesBackTheModulesAndLinksItEnabled) {
  system::testing::TempDir root("uninstall-root");
  system::testing::InAptSandbox([&] {
    for (const char* d : {"/var/lib/bind", "/var/cache/bind", "/run/named"})
      std::filesystem::create_directories(d);
    RunOrFail("chown bind:bind /var/cache/bind /run/named && chown root:bind /var/lib/bind");
    system::testing::FakeTools tools;
    tools.Add("systemctl", std::string(kShowFromUnitFiles) + dns::testing::kFakeSystemctl);
    tools.Add("nft", "exit 1");
    const std::string options = ReadText(dns::kBindOptions), local = ReadText(dns::kBindLocal);
    ASSERT_FALSE(options.empty());
    // The host's Apache without the modules the panel turns on by default.
    for (const webstack::ApacheModule& mod : webstack::ApacheCatalog()) {
      if (mod.DefaultOn) RunOrFail("a2dismod -q -f " + mod.Key + " >/dev/null 2>&1 || true");
    }
    const std::set<std::string> modules = entriesOf("/etc/apache2/mods-enabled");
    const std::string wants = "/etc/systemd/system/multi-user.target.wants";
    std::filesystem::create_directories(wants);
    const std::set<std::string> links = entriesOf(wants);
    {
      auto store = state::Store::Open(root.str());
      ASSERT_TRUE(store);
      ledger::Init(**store);
      ASSERT_TRUE(ledger::NoteHost({"/etc/bind", "/var/lib/bind", "/var/cache/bind"}));
      // BIND as the panel sets it up over the host's: its options, then a zone.
      dns::Record server{"bind", "local", "named", base::Time::Now()};
      ASSERT_TRUE(state::Save(**store, "dns", "server", server));
      dns::Manager m(**store);
      base::StringWriter log;
      ASSERT_TRUE(m.applyBind(log, std::vector<std::string>{})) << log.str();
      ASSERT_TRUE(m.AddNameserver("ns1.example.test", "127.0.0.1"));
      ASSERT_TRUE(m.CreateMasterZone("example.test", "alice"));
      ASSERT_THAT(ReadText(dns::kBindOptions), HasSubstr("Managed by Brelvane Panel"));
      ASSERT_THAT(ReadText(dns::kBindLocal), HasSubstr("named.conf.panel-zones"));
      ledger::Entry bind = entry("dns", "BIND 9");
      bind.Packages = {"bind9"};
      bind.Services = {"named"};
      bind.Dirs = {"/etc/bind", "/var/lib/bind", "/var/cache/bind"};
      ASSERT_TRUE(ledger::Record(bind));
      // The web server's default modules on the host's Apache, and its nginx unit enabled.
      webstack::EnableApacheBaseline(log);
      ASSERT_NE(entriesOf("/etc/apache2/mods-enabled"), modules) << log.str();
      webstack::Manifest web;
      web.Module = "web";
      web.Variant = "nginx";
      web.Packages = {"tpanel-nginx"};
      ASSERT_TRUE(state::Save(**store, "modules", "web", web));
      std::filesystem::create_symlink("/lib/systemd/system/tpanel-nginx.service",
                                      wants + "/tpanel-nginx.service");
    }
    auto cfg = config::Load(root.str());
    ASSERT_TRUE(cfg) << cfg.error().message();

    for (bool purge : {false, true, true}) {
      SCOPED_TRACE(purge ? "purge" : "uninstall");
      base::StringWriter out;
      auto problems = uninstall::Run(*cfg, purge, out);
      ASSERT_TRUE(problems);
      EXPECT_EQ(*problems, 0) << out.str();
      EXPECT_EQ(ReadText(dns::kBindOptions), options) << out.str();
      EXPECT_EQ(ReadText(dns::kBindLocal), local);
      EXPECT_FALSE(PathExists(ledger::SavedCopy(dns::kBindOptions)));
      EXPECT_FALSE(PathExists(ledger::SavedCopy(dns::kBindLocal)));
      EXPECT_EQ(entriesOf("/etc/apache2/mods-enabled"), modules) << out.str();
      EXPECT_EQ(entriesOf(wants), links) << out.str();
      EXPECT_TRUE(installed("bind9"));
      EXPECT_TRUE(installed("apache2"));
    }
    EXPECT_EQ(std::system("named-checkconf"), 0);
  });
}

}  // namespace
}  // namespace panel::uninstall
