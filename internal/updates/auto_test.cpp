/*
 * Checks the settings-to-configuration path at three levels: form parsing, the generated apt text,
 * and a full apply. The apt text is judged by what apt-config reports after parsing it, not by
 * comparing strings with the generator. The apply test runs a Manager on fake commands and a
 * temporary root, so files are really written while apt-get and systemctl calls are only recorded.
 * It applies three times in a row, and each step depends on the state left by the one before.
 */
#include "internal/updates/auto.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/system/system.h"
#include "internal/updates/upgrade.h"

namespace panel::updates {
namespace {

// What apt itself reads from the file alone: "apt-config -c <file> dump", with the host's
// configuration files out of the way (an APT_CONFIG that points the parts directory at an
// empty one), so that what the host has installed does not show up in the dump.
std::string aptDump(const base::TempDir& dir, const std::string& file) {
  std::string parts = dir.path() + "/no-parts";
  base::Ignore(base::MkdirAll(parts, 0755));
  // apt reads the APT_CONFIG file before the parts directory and the main file, which is why it
  // can still redirect both. The main file named here does not exist, so it adds nothing.
  std::string config =
      dir.write("only-this.conf",
                "Dir::Etc::Parts \"" + parts + "\";\nDir::Etc::main \"" + parts + "/none\";\n");
  // Going through env sets the variable for this one command and leaves the test process's own
  // environment alone.
  return system::RunOutputFull("env", {"APT_CONFIG=" + config, "apt-config", "-c", file, "dump"})
      .text;
}

// Fills the struct directly, without the trimming and checking of updatesFromForm, so a test can
// pass any time it likes.
config::UpdatesConfig settings(bool autoOn, bool securityOnly, std::string time, bool reboot,
                               std::string rebootTime) {
  config::UpdatesConfig u;
  u.Auto = autoOn;
  u.SecurityOnly = securityOnly;
  u.Time = std::move(time);
  u.AutoReboot = reboot;
  u.RebootTime = std::move(rebootTime);
  u.Configured = true;
  return u;
}

TEST(UpdatesAuto, FormValues) {
  struct Case {
    const char* name;
    UpdatesForm form;
    bool autoOn, security, reboot;
    std::string time, rebootTime;
  };
  // The "not on" row shows that "yes", "1" and "true" do not count as on, and that valid times are
  // kept even when their switches are off. "04:30\nx" has its newline in the middle, where
  // trimming cannot reach, and fails on its length of 7. "4:30" is one character short, "25:00"
  // has too large an hour and "12:60" too large a minute.
  const Case cases[] = {
      {"all on", {"on", "on", " 04:30 ", "on", "03:00"}, true, true, true, "04:30", "03:00"},
      {"unchecked", {"", "", "", "", ""}, false, false, false, "", ""},
      {"not on", {"yes", "1", "23:59", "true", "00:00"}, false, false, false, "23:59", "00:00"},
      {"bad times", {"on", "", "25:00", "on", "04:30\nx"}, true, false, true, "", ""},
      {"shapes", {"on", "", "4:30", "on", "12:60"}, true, false, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::UpdatesConfig u = updatesFromForm(c.form);
    EXPECT_EQ(u.Auto, c.autoOn);
    EXPECT_EQ(u.SecurityOnly, c.security);
    EXPECT_EQ(u.AutoReboot, c.reboot);
    EXPECT_EQ(u.Time, c.time);
    EXPECT_EQ(u.RebootTime, c.rebootTime);
    EXPECT_TRUE(u.Configured);
  }
}

// Each case lists lines that must and must not appear in apt's dump. Entries of a list show up
// there as "Name:: value", hence the double colon in the expected text.
TEST(UpdatesAuto, DropinsAsAptReadsThem) {
  base::TempDir dir("updates-test");
  struct Case {
    const char* name;
    config::UpdatesConfig u;
    std::string osID;
    std::vector<std::string> want, absent;
  };
  // The absent "label=Debian" ends in its closing quote on purpose: without it, the text would
  // also match the wanted "label=Debian-Security". The second case has reboot on but an empty
  // time, so the switch must appear without a time setting.
  const Case cases[] = {
      {"debian, security only, reboot at 03:00",
       settings(true, true, "04:30", true, "03:00"),
       "debian",
       {"APT::Periodic::Unattended-Upgrade \"1\";", "APT::Periodic::AutocleanInterval \"7\";",
        "Unattended-Upgrade::Origins-Pattern:: "
        "\"origin=Debian,codename=${distro_codename},label=Debian-Security\";",
        "Unattended-Upgrade::Origins-Pattern:: "
        "\"origin=Debian,codename=${distro_codename}-security,label=Debian-Security\";",
        "Unattended-Upgrade::Automatic-Reboot \"true\";",
        "Unattended-Upgrade::Automatic-Reboot-Time \"03:00\";"},
       {"label=Debian\"", "-updates"}},
      {"another identity, all updates, no reboot time",
       settings(true, false, "", true, ""),
       "ubuntu",
       {"Unattended-Upgrade::Allowed-Origins:: \"${distro_id}:${distro_codename}-security\";",
        "Unattended-Upgrade::Allowed-Origins:: "
        "\"${distro_id}ESMApps:${distro_codename}-apps-security\";",
        "Unattended-Upgrade::Allowed-Origins:: \"${distro_id}:${distro_codename}-updates\";",
        "Unattended-Upgrade::Automatic-Reboot \"true\";"},
       {"Automatic-Reboot-Time"}},
      {"auto off",
       settings(false, true, "", false, ""),
       "debian",
       {"APT::Periodic::Unattended-Upgrade \"0\";"},
       {"Update-Package-Lists", "Origins-Pattern"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every artifact is dumped on its own and the dumps are joined, since a wanted line may come
    // from either file. The absent texts must therefore be missing from both.
    std::string all;
    for (const reconcile::Artifact& a :
         updatesArtifacts(c.u, c.osID, DropinPaths::Under(dir.path()))) {
      EXPECT_TRUE(a.Content.starts_with(kManagedHeader));
      std::string file = dir.write("check.conf", a.Content);
      std::string dump = aptDump(dir, file);
      // This is one of apt's own settings, not one from the drop-in; finding it shows that
      // apt-config produced a real dump, without which the absent checks would pass on empty
      // output.
      ASSERT_NE(dump.find("APT::Architecture"), std::string::npos) << dump;  // apt parsed it
      all += dump;
    }
    for (const std::string& w : c.want) EXPECT_NE(all.find(w), std::string::npos) << w;
    for (const std::string& a : c.absent) EXPECT_EQ(all.find(a), std::string::npos) << a;
  }
}

TEST(UpdatesAuto, ApplyingWritesChangesAndGoesBackToManual) {
  base::TempDir dir("updates-test");
  std::vector<std::string> ran;
  // Stands in for the package state: it starts as not installed, and the first apt-get call flips
  // it, so later applies see the package as present.
  bool unattended = false;
  Commands cmds{
      .Run = [&](base::Writer&, const std::string& name,
                 const std::vector<std::string>& args) -> base::Result<void> {
        std::string line = name;
        for (const auto& a : args) line += " " + a;
        ran.push_back(line);
        if (name == "apt-get") unattended = true;
        return {};
      },
      .Output = [&](const std::string&, const std::vector<std::string>&) -> system::Output {
        // The answer ignores the command and its arguments, which is enough because the package
        // status is the query this path makes.
        return {unattended ? "install ok installed" : "", {}};
      }};
  DropinPaths paths = DropinPaths::Under(dir.path());
  // The fixed identity keeps the expected files independent of the distribution that runs the
  // test.
  Manager mgr({.root = dir.path(), .commands = cmds, .dropins = paths, .osID = [] {
                 return std::string("debian");
               }});
  config::UpdatesConfig on{.Auto = true,
                           .SecurityOnly = true,
                           .Time = "04:30",
                           .AutoReboot = true,
                           .RebootTime = "03:00",
                           .Configured = true};

  base::StringWriter first;
  ASSERT_TRUE(mgr.applyUpdatesConfig(on, first));
  // The log order follows the order of the steps: apt files, timer, package, services.
  EXPECT_EQ(first.str(), "==> wrote " + paths.Periodic + "\n==> wrote " + paths.Unattended +
                             "\n==> set daily update time 04:30\n"
                             "==> installing unattended-upgrades\n"
                             "==> automatic updates enabled\n");
  EXPECT_EQ(base::ReadFile(paths.Timer).value(),
            "[Timer]\nOnCalendar=\nOnCalendar=*-*-* 04:30:00\nRandomizedDelaySec=0\n");
  // The reload comes first because the timer file is new. The lock timeout and the first -y are
  // not among the arguments enableAutoUpdates passes; runAptStream puts them in front.
  EXPECT_EQ(ran, (std::vector<std::string>{
                     "systemctl daemon-reload",
                     "apt-get -o DPkg::Lock::Timeout=300 -y install -y --no-install-recommends "
                     "unattended-upgrades",
                     "systemctl enable --now apt-daily.timer apt-daily-upgrade.timer"}));

  // With the files unchanged and the package present, no write or install is logged. The enabled
  // line still appears, because the timers are enabled on each automatic apply.
  base::StringWriter again;
  ASSERT_TRUE(mgr.applyUpdatesConfig(on, again));
  EXPECT_EQ(again.str(), "==> automatic updates enabled\n==> no configuration change\n");

  base::StringWriter off;
  // Going manual rewrites the periodic file with "0" and deletes the other two. Removing the timer
  // drop-in logs nothing, so its absence is checked on disk below.
  ASSERT_TRUE(mgr.applyUpdatesConfig(settings(false, false, "", false, ""), off));
  EXPECT_EQ(off.str(), "==> wrote " + paths.Periodic + "\n==> removed " + paths.Unattended +
                           " (manual mode)\n==> automatic updates disabled (manual mode)\n");
  EXPECT_FALSE(base::Exists(paths.Unattended));
  EXPECT_FALSE(base::Exists(paths.Timer));
  EXPECT_EQ(base::ReadFile(paths.Periodic).value(),
            std::string(kManagedHeader) + "APT::Periodic::Unattended-Upgrade \"0\";\n");
}

}  // namespace
}  // namespace panel::updates
