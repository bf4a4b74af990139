#include "internal/uninstall/uninstall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/ledger/ledger.h"
#include "internal/model/account.h"
#include "internal/state/state.h"
#include "internal/system/apt_sandbox_test.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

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
              "[ \"$1\" = list-units ] && echo 'var-lib-panel-jails-a.mount loaded active mounted "
              "/var/lib/panel/jails/a'\nexit 0");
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
    RunOrFail(
        "useradd -u 1001 -m -d /home/alice alice && useradd -o -u 999 -m -d /home/sysacct "
        "sysacct");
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
      for (auto [name, uid] : {std::pair{"alice", 1001}, {"sysacct", 999}, {"root", 0}}) {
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

}  // namespace
}  // namespace panel::uninstall
