#include "internal/reboot/reboot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/health/services_testing.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::reboot {
namespace {

namespace fs = std::filesystem;
using system::testing::FakeTools;

// What systemd itself makes of a calendar specification: its normalized form.
std::string analyzed(const std::string& spec) {
  system::Output o = system::RunOutputFull("systemd-analyze", {"calendar", spec});
  // err holds a value when the command succeeded, so its absence is the failure.
  if (!o.err) return "refused: " + o.text;
  std::string text = o.text;
  size_t at = text.find("Normalized form: ");
  if (at == std::string::npos) return "no form: " + text;
  // 17 is the length of "Normalized form: ", so at moves on to the text behind the label.
  at += 17;
  // Cuts at the end of the line; with no newline left, the count is huge and substr stops at the
  // end of the text.
  return text.substr(at, text.find('\n', at) - at);
}

bool haveAnalyze() {
  return system::RunOutputFull("systemd-analyze", {"--version"}).err.has_value();
}

TEST(RebootCalendar, EverySpecificationIsOneSystemdReads) {
  struct Case {
    const char* freq;
    const char* time;
    int64_t weekday, dom;
    const char* want;
  };
  // Weekdays 9 and -1 fall back to Sunday, day 31 to the first, and an empty or blank time to
  // 04:00. "hourly" is not a known frequency and gives the same daily form as "daily", where
  // weekday 3 and day 9 have no effect.
  const Case cases[] = {
      {"weekly", "04:00", 1, 0, "Mon *-*-* 04:00:00"},
      {"weekly", "4:05", 0, 0, "Sun *-*-* 4:05:00"},
      {"weekly", "22:10", 6, 0, "Sat *-*-* 22:10:00"},
      {"weekly", "04:00", 9, 0, "Sun *-*-* 04:00:00"},
      {"weekly", "", -1, 0, "Sun *-*-* 04:00:00"},
      {"monthly", "03:30", 0, 5, "*-*-05 03:30:00"},
      {"monthly", "03:30", 0, 28, "*-*-28 03:30:00"},
      {"monthly", "03:30", 0, 31, "*-*-01 03:30:00"},
      {"daily", "23:15", 3, 9, "*-*-* 23:15:00"},
      {"hourly", " ", 0, 0, "*-*-* 04:00:00"},
  };
  bool real = haveAnalyze();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.freq) + " " + c.time);
    std::string spec = rebootOnCalendar(c.freq, c.time, c.weekday, c.dom);
    EXPECT_EQ(spec, c.want);
    // The exact text is compared on every machine; only systemd's own reading of it is left out
    // where the tool is missing.
    if (!real) continue;
    std::string normal = analyzed(spec);
    EXPECT_FALSE(normal.starts_with("refused") || normal.starts_with("no form")) << normal;
  }
  // The skip comes after the loop, so the comparisons have run by then and a mismatch still fails
  // the test.
  if (!real) GTEST_SKIP() << "systemd-analyze is not installed";
}

TEST(RebootCalendar, DatesClocksAndUptime) {
  struct Clock {
    const char* text;
    bool ok;
  };
  // 23:59 and 24:00 sit on either side of the hour limit. "12:5" and "12:05 " fail because the
  // part after the colon must be exactly two characters, and "123:00" because the hour may have
  // two at most.
  for (const Clock& c : std::vector<Clock>{{"04:00", true},
                                           {"4:00", true},
                                           {"23:59", true},
                                           {"24:00", false},
                                           {"12:60", false},
                                           {"12:5", false},
                                           {"12:05:00", false},
                                           {"", false},
                                           {"x:00", false},
                                           {"123:00", false},
                                           {"12:05 ", false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseClock(c.text).has_value(), c.ok);
  }
  struct Date {
    const char* text;
    bool ok;
  };
  // 2028 is a leap year and 2026 is not, so 29 February passes in one and fails in the other.
  // "2026-1-5" has 8 characters instead of 10 and fails before its digits are looked at.
  for (const Date& d : std::vector<Date>{{"2026-01-05", true},
                                         {"2026-1-5", false},
                                         {"2026-02-29", false},
                                         {"2028-02-29", true},
                                         {"2026-04-31", false},
                                         {"2026-13-01", false},
                                         {"2026-00-10", false},
                                         {"26-01-05", false},
                                         {"2026/01/05", false}}) {
    SCOPED_TRACE(d.text);
    EXPECT_EQ(parseDate(d.text).has_value(), d.ok);
  }
  // One invalid half at a time: first the date lacks its leading zeros, then the clock lacks its
  // colon.
  EXPECT_FALSE(localMoment("2026-1-5", "04:00"));
  EXPECT_FALSE(localMoment("2026-01-05", "4"));

  base::TempDir dir("reboot-uptime");
  struct Up {
    const char* text;
    const char* want;
  };
  // 3725 seconds are 1 hour, 2 minutes and 5 seconds, and the seconds are dropped. 59.99 shows
  // that the fraction is cut and not rounded up to a minute. 277200 seconds are 77 hours, so 3
  // days and 5 hours.
  for (const Up& u : std::vector<Up>{{"3725.12 100.00\n", "1h 2m"},
                                     {"90005.70 1.0\n", "1d 1h 0m"},
                                     {"59.99 1.0\n", "0h 0m"},
                                     {"277200.00 1\n", "3d 5h 0m"},
                                     {"garbage\n", ""}}) {
    SCOPED_TRACE(u.text);
    EXPECT_EQ(systemUptime(dir.write("uptime", u.text)), u.want);
  }
  EXPECT_EQ(systemUptime(dir / "missing"), "");
}

// A manager over a temporary root: the configuration, the unit directory and the marker, with
// systemd-run and systemctl as recording fakes (is-active answers with $ONCE_STATE).
struct FakeHost {
  FakeHost() {
    cfg = std::make_unique<config::Store>();
    cfg->Set(config::Default(dir.path()));
    tools.Add("systemd-run");
    // The closing exit 0 keeps a false test on $1 from becoming the exit status, so commands other
    // than is-active succeed silently.
    tools.Add("systemctl", "[ \"$1\" = is-active ] && echo \"${ONCE_STATE:-inactive}\"\nexit 0");
    Host h = Host::Real(dir / "marker");
    h.unitDir = dir / "units";
    // The lambda holds this, so a FakeHost must stay where it was built. Replacing the entry also
    // keeps the tests from recording in the ledger.
    h.track = [this](const ledger::Entry& e) { tracked.push_back(e); };
    // The manager takes its own copy of h but refers to *cfg; later changes to its host have to go
    // through host().
    mgr = std::make_unique<Manager>(*cfg, h);
  }
  // The calls since the last look, one per line.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::string all = tools.calls();
    size_t start = 0;
    // Splits the log at newlines; text after the last newline would not be counted as a call.
    for (size_t at; (at = all.find('\n', start)) != std::string::npos; start = at + 1)
      out.push_back(all.substr(start, at - start));
    // The fake's log keeps growing, so seen remembers how many lines were handed out before and
    // only those behind them are returned.
    std::vector<std::string> fresh(out.begin() + static_cast<long>(seen), out.end());
    seen = out.size();
    return fresh;
  }

  base::TempDir dir{"reboot-host"};
  FakeTools tools;
  std::unique_ptr<config::Store> cfg;
  // Declared after cfg so that it is destroyed first: the manager keeps a reference to the store.
  std::unique_ptr<Manager> mgr;
  std::vector<ledger::Entry> tracked;
  size_t seen = 0;
};

TEST(RebootOnce, ArmsATransientTimerAndCancelsIt) {
  FakeHost h;
  ASSERT_TRUE(h.mgr->armRebootOnce("--on-active=15min", true, "Reboot in 15 minute(s)"));
  const std::string wrap = "systemd-run --pipe --quiet --collect ";
  // Arming cancels first, even with nothing pending. The third call names systemd-run twice: the
  // outer one is the wrapper from change, the inner one makes the timer.
  EXPECT_EQ(h.calls(), (std::vector<std::string>{
                           wrap + "systemctl stop panel-reboot-once.timer",
                           wrap + "systemctl reset-failed panel-reboot-once.timer "
                                  "panel-reboot-once.service",
                           wrap + "systemd-run --on-active=15min --unit=panel-reboot-once "
                                  "--collect /usr/bin/systemctl reboot --force"}));
  struct stat st {};
  ASSERT_EQ(::stat((h.dir / "marker").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*base::ReadFile(h.dir / "marker"), "Reboot in 15 minute(s)");

  ::setenv("ONCE_STATE", "active", 1);
  EXPECT_EQ(h.mgr->rebootOncePending(), "Reboot in 15 minute(s)");
  // The query goes to the runner directly, so the systemd-run wrapper is absent, and an active
  // timer leaves the marker in place.
  EXPECT_EQ(h.calls(), (std::vector<std::string>{"systemctl is-active panel-reboot-once.timer"}));
  // After the reboot the timer is gone: the marker is stale and goes.
  ::setenv("ONCE_STATE", "inactive", 1);
  EXPECT_EQ(h.mgr->rebootOncePending(), "");
  EXPECT_FALSE(fs::exists(h.dir / "marker"));
  ::unsetenv("ONCE_STATE");

  // A timer that cannot be made leaves no marker.
  h.tools.Add("systemd-run",
              "case \"$*\" in *reboot*) echo 'Failed to start transient timer' >&2; exit 1;; esac");
  // This fake fails for commands that mention reboot. The two cancelling calls name
  // panel-reboot-once and fail as well, but their results are ignored, so the error seen here
  // comes from making the timer.
  auto failed = h.mgr->armRebootOnce("--on-calendar=2030-01-05 04:00:00", false,
                                     "Reboot on 2030-01-05 04:00");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("could not schedule the reboot: "))
      << failed.error().message();
  EXPECT_FALSE(fs::exists(h.dir / "marker"));
}

TEST(RebootRecurring, SavesAppliesOnlyWhatChangedAndCancels) {
  FakeHost h;
  ASSERT_TRUE(
      h.mgr->saveRecurringReboot({.Freq = "weekly", .Time = "04:00", .Weekday = 0, .Dom = 1}));
  config::RebootConfig stored = h.cfg->Get()->Reboot;
  // The caller left Recurring unset; saveRecurringReboot turns it on in the copy it stores.
  EXPECT_TRUE(stored.Recurring);
  EXPECT_EQ(stored.Freq, "weekly");
  std::string timer = *base::ReadFile(h.mgr->timerPath());
  EXPECT_EQ(
      timer,
      "[Unit]\nDescription=Brelvane Panel scheduled reboot timer\n\n[Timer]\n"
      "OnCalendar=Sun *-*-* 04:00:00\nPersistent=false\n\n[Install]\nWantedBy=timers.target\n");
  EXPECT_EQ(*base::ReadFile(h.mgr->servicePath()),
            "[Unit]\nDescription=Brelvane Panel scheduled reboot\n\n[Service]\nType=oneshot\n"
            "ExecStart=/usr/bin/systemctl reboot\n");
  const std::string wrap = "systemd-run --pipe --quiet --collect ";
  // Both files are new, so one reload follows the two writes, and it comes before the timer is
  // enabled.
  EXPECT_EQ(h.calls(),
            (std::vector<std::string>{wrap + "systemctl daemon-reload",
                                      wrap + "systemctl enable --now panel-reboot.timer"}));
  ASSERT_EQ(h.tracked.size(), 1u);
  EXPECT_EQ(h.tracked[0].Component, "sysadmin");
  EXPECT_EQ(h.tracked[0].Services, std::vector<std::string>{"panel-reboot.timer"});

  // systemd checks the pair together, because the timer starts the service that shares its name.
  if (system::RunOutputFull("systemd-analyze", {"--version"}).err) {
    system::Output v = system::RunOutputFull("systemd-analyze",
                                             {"verify", h.mgr->servicePath(), h.mgr->timerPath()});
    EXPECT_TRUE(v.err) << v.text;
  }

  // The same schedule again rewrites nothing and skips the reload, but enables the timer.
  ASSERT_TRUE(
      h.mgr->saveRecurringReboot({.Freq = "weekly", .Time = "04:00", .Weekday = 0, .Dom = 1}));
  EXPECT_EQ(h.calls(),
            (std::vector<std::string>{wrap + "systemctl enable --now panel-reboot.timer"}));

  ASSERT_TRUE(h.mgr->cancelRecurringReboot());
  // The timer is disabled before the files go, and the reload follows their removal.
  EXPECT_EQ(h.calls(),
            (std::vector<std::string>{wrap + "systemctl disable --now panel-reboot.timer",
                                      wrap + "systemctl daemon-reload"}));
  EXPECT_FALSE(fs::exists(h.mgr->timerPath()));
  EXPECT_FALSE(fs::exists(h.mgr->servicePath()));
  EXPECT_FALSE(h.cfg->Get()->Reboot.Recurring);
  // Cancelling turns off the switch alone, so the rest of the schedule stays stored.
  EXPECT_EQ(h.cfg->Get()->Reboot.Freq, "weekly");

  // A timer that cannot be enabled is reported; the schedule stays stored for the next start.
  h.tools.Add("systemd-run", "case \"$*\" in *enable*) exit 1;; esac");
  // The pattern matches "enable" but not "disable" or "daemon-reload", so the save, the file
  // writes and the reload succeed and only the last step fails.
  auto failed = h.mgr->saveRecurringReboot({.Freq = "daily", .Time = "03:00"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(
      failed.error().message().starts_with("could not enable the recurring reboot timer: "));
  EXPECT_TRUE(h.cfg->Get()->Reboot.Recurring);
}

// A configuration that cannot be saved is reported and no unit file is written or removed.
TEST(RebootRecurring, AFailedSaveTouchesNoUnitFile) {
  FakeHost h;
  ASSERT_TRUE(h.mgr->saveRecurringReboot({.Freq = "daily", .Time = "02:00"}));
  std::string before = *base::ReadFile(h.mgr->timerPath());
  // Takes away the calls of the successful save, so the check at the end sees only what the
  // failing ones ran.
  h.calls();
  // The configuration file's place taken by a directory: every save fails.
  std::string path = h.cfg->Path("etc/config.toml");
  fs::remove(path);
  // A file cannot be renamed over a directory, and the entry inside keeps this one from being
  // removed as empty.
  fs::create_directories(path + "/blocked");
  auto saved = h.mgr->saveRecurringReboot({.Freq = "weekly", .Time = "05:00", .Weekday = 2});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("could not save the recurring reboot: "))
      << saved.error().message();
  // Relies on recurring still being on from the first save: with it off, cancelling would skip the
  // save and go on to remove the files.
  auto cancelled = h.mgr->cancelRecurringReboot();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(*base::ReadFile(h.mgr->timerPath()), before);
  EXPECT_TRUE(fs::exists(h.mgr->servicePath()));
  EXPECT_EQ(h.calls(), std::vector<std::string>{});
}

TEST(RebootRecurring, ReconcileMakesTheFilesFollowTheConfiguration) {
  FakeHost h;
  h.mgr->reconcileRebootTimer();
  EXPECT_EQ(h.calls(), std::vector<std::string>{}) << "off and no files: nothing runs";

  // The leftovers are written directly and not by the manager, so their directory has to be made
  // first.
  fs::create_directories(h.dir / "units");
  ASSERT_TRUE(base::WriteFileAtomic(h.mgr->timerPath(), "left over\n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(h.mgr->servicePath(), "left over\n", 0644));
  // The content of the files plays no part; recurring is off and the timer file exists, which is
  // enough for the removal.
  h.mgr->reconcileRebootTimer();
  EXPECT_FALSE(fs::exists(h.mgr->timerPath()));
  EXPECT_FALSE(fs::exists(h.mgr->servicePath()));
  // These are the disable and the daemon-reload; deleting the files runs no command.
  EXPECT_EQ(h.calls().size(), 2u);

  // Changes the stored section without applying it, so the unit files are out of step until the
  // next reconcile.
  ASSERT_TRUE(h.cfg->Update([](config::Config& c) {
    c.Reboot = {.Recurring = true, .Freq = "monthly", .Time = "01:30", .Weekday = 0, .Dom = 12};
  }));
  h.mgr->reconcileRebootTimer();
  // An unreadable file becomes an empty text and fails the search. The newline in the pattern
  // makes sure that nothing follows the time.
  EXPECT_NE(base::ReadFile(h.mgr->timerPath()).value_or("").find("OnCalendar=*-*-12 01:30:00\n"),
            std::string::npos);
}

// Under the service-manager stand-in: the recurring timer is enabled and waits with a next run,
// a one-time timer (in a day, or at a date) is pending until it is cancelled. Nothing fires.
TEST(RebootTimers, RunUnderTheServiceManagerStandIn) {
  if (!health::testing::StandInUnits::Usable()) GTEST_SKIP() << "systemd runs here";
  health::testing::StandInUnits units;
  base::TempDir dir("reboot-standin");
  config::Store cfg;
  cfg.Set(config::Default(dir.path()));
  Host host = Host::Real(dir / "marker");
  host.unitDir = units.EtcDir();
  // An empty function turns tracking off, since applyRecurringReboot tests the entry before
  // calling it; the one from Real would write to the ledger.
  host.track = {};
  Manager m(cfg, host);

  ASSERT_TRUE(m.saveRecurringReboot({.Freq = "weekly", .Time = "04:00", .Weekday = 0, .Dom = 1}));
  EXPECT_EQ(units.Property("panel-reboot.timer", "ActiveState"), "active");
  EXPECT_EQ(units.Systemctl({"is-enabled", "panel-reboot.timer"}), "enabled\n");
  std::string next = m.rebootNextElapse();
  // Only the weekday and the clock are compared, because the date depends on the day the test
  // runs.
  EXPECT_TRUE(next.starts_with("Sun ")) << next;
  EXPECT_NE(next.find(" 04:00:00"), std::string::npos) << next;

  // 1440 minutes are a whole day, so the timer stays pending throughout the test.
  ASSERT_TRUE(m.armRebootOnce("--on-active=1440min", false, "Reboot in 1440 minute(s)"));
  EXPECT_EQ(m.rebootOncePending(), "Reboot in 1440 minute(s)");
  ASSERT_TRUE(
      m.armRebootOnce("--on-calendar=2099-01-05 04:00:00", false, "Reboot on 2099-01-05 04:00"));
  // The second arming replaced the first under the same unit name, so the marker now holds the
  // later text.
  EXPECT_EQ(m.rebootOncePending(), "Reboot on 2099-01-05 04:00");
  EXPECT_EQ(units.Property("panel-reboot-once.timer", "ActiveState"), "active");
  m.cancelRebootOnce();
  // Empty already because the marker is gone: rebootOncePending returns before it asks for the
  // timer's state.
  EXPECT_EQ(m.rebootOncePending(), "");
  EXPECT_NE(units.Property("panel-reboot-once.timer", "ActiveState"), "active");

  ASSERT_TRUE(m.cancelRecurringReboot());
  EXPECT_NE(units.Property("panel-reboot.timer", "ActiveState"), "active");
  EXPECT_EQ(m.rebootNextElapse(), "");
}

}  // namespace
}  // namespace panel::reboot
