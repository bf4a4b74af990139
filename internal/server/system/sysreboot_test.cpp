/*
 * Posts forms to the reboot page of a started panel and checks the redirect's text, the command
 * handed to the service manager and the saved configuration. RebootPanel puts its own functions
 * into the manager's host and the page's ops before the first request, so commands are recorded
 * instead of run. One armed flag lets a later request see what an earlier one scheduled. The first
 * test sends a table of posts to one shared panel; the second follows a recurring schedule from
 * saving to cancelling.
 */
#include "internal/server/system/sysreboot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/server/server_test_fixture.h"

namespace panel::server {
namespace {

using servertest::has;
using servertest::Panel;
using servertest::PostForm;
using servertest::Reply;

// The started panel with the reboot page's host replaced: unit files and the marker in the
// test's directory, every command recorded (the one-time timer active once armed), a clock at
// 2030-01-05 03:59:40, one running-free job list and two waiting updates, one of them security.
struct RebootPanel {
  RebootPanel() {
    // The reconciliation at start reads the host this replaces.
    if (panel.srv->rebootReconcile.joinable()) panel.srv->rebootReconcile.join();
    reboot::Host& h = panel.srv->reboots->host();
    h.unitDir = (panel.tmp.path / "units").string();
    h.marker = (panel.tmp.path / "reboot-once.marker").string();
    h.track = {};
    // Joins name and arguments with single spaces, so expected commands are plain strings that do
    // not show where one argument ends: a calendar time with a space in it reads like two.
    h.run = [this](const std::string& name, const std::vector<std::string>& args) {
      std::lock_guard l(mu);
      std::string line = name;
      for (const std::string& a : args) line += " " + a;
      runs.push_back(line);
      std::string out;
      if (line == "systemctl is-active panel-reboot-once.timer")
        out = armed ? "active\n" : "inactive\n";
      if (line.find("NextElapseUSecRealtime") != std::string::npos)
        out = "Sun 2030-01-06 04:00:00 CET\n";
      // Looks for a part of the line because the arming command sits inside an outer systemd-run.
      // The flag changes after the reply text is chosen, so an is-active query reports the state
      // left by earlier commands.
      if (line.find("--unit=panel-reboot-once") != std::string::npos) armed = true;
      if (line.find("stop panel-reboot-once.timer") != std::string::npos) armed = false;
      return std::pair<std::string, base::Result<void>>(out, {});
    };
    RebootOps& ops = panel.srv->rebootPage->ops();
    // Derived from local 04:00 less 20 seconds, so the clock reads 03:59:40 in whatever time zone
    // the test runs: 04:00 is 20 seconds ahead and 4:01 is 80.
    ops.now = [] {
      return std::chrono::system_clock::from_time_t(*reboot::localMoment("2030-01-05", "04:00")) -
             std::chrono::seconds(20);
    };
    ops.uptime = [] { return std::string("1h 2m"); };
    ops.kernelRelease = [] { return std::string("6.1.0-test"); };
    ops.listUpgradable = [] {
      return std::vector<updates::UpdatePkg>{{.Name = "openssl", .Security = true},
                                             {.Name = "curl"}};
    };
    admin = panel.Cookie("root", "admin");
  }

  Reply post(std::vector<std::string> fields) {
    return PostForm(panel, admin, "/app/sysreboot", std::move(fields));
  }
  // The notice or error the redirect carries, decoded: "flash: ..." or "err: ...".
  std::string outcome(const Reply& r) {
    std::string loc = r.header.Get("Location");
    if (r.status != 303 || !loc.starts_with("/app/sysreboot"))
      return "status " + std::to_string(r.status);
    size_t q = loc.find('?');
    // A redirect without a query carries no notice; the unknown action expects this empty text.
    if (q == std::string::npos) return "";
    httpd::Values v = httpd::ParseQuery(loc.substr(q + 1)).first;
    if (!v.Get("err").empty()) return "err: " + v.Get("err");
    return "flash: " + v.Get("flash");
  }
  std::string lastRun() {
    std::lock_guard l(mu);
    return runs.empty() ? "" : runs.back();
  }

  Panel panel;
  std::string admin;
  std::mutex mu;  // guards runs and armed
  std::vector<std::string> runs;
  bool armed = false;
};

TEST(RebootPage, ActionsAnswerWithTheirNoticeOrRefusal) {
  RebootPanel p;
  const std::string once = "systemd-run --pipe --quiet --collect systemd-run --on-active=";
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    std::string outcome;
    std::string run;  // the last command, when one is expected
  };
  // An empty or non-numeric delay counts as 0 and becomes 3s, while 1440 passes with its spaces
  // trimmed and 1441 does not. force=1 adds --force and force=on does not. With the clock at
  // 03:59:40, 04:00 is too near and 4:01 is accepted, its single-digit hour kept as typed in the
  // calendar argument, whereas the date needs its leading zeros.
  const Case cases[] = {
      {"no delay",
       {"action=reboot-now", "delay="},
       "flash: Reboot scheduled in a few seconds. Cancel below if this was a mistake.",
       once + "3s --unit=panel-reboot-once --collect /usr/bin/systemctl reboot"},
      {"a delay that is no number",
       {"action=reboot-now", "delay=soon", "force=1"},
       "flash: Reboot scheduled in a few seconds. Cancel below if this was a mistake.",
       once + "3s --unit=panel-reboot-once --collect /usr/bin/systemctl reboot --force"},
      {"a day",
       {"action=reboot-now", "delay= 1440 ", "force=on"},
       "flash: Reboot scheduled in 1440 minute(s). Cancel below if this was a mistake.",
       once + "1440min --unit=panel-reboot-once --collect /usr/bin/systemctl reboot"},
      {"over a day",
       {"action=reboot-now", "delay=1441"},
       "err: Delay must be between 0 and 1440 minutes.",
       ""},
      {"negative",
       {"action=reboot-now", "delay=-1"},
       "err: Delay must be between 0 and 1440 minutes.",
       ""},
      {"a date without leading zeros",
       {"action=schedule-once", "date=2030-1-5", "time=05:00"},
       "err: Pick a valid date and time.",
       ""},
      {"a time with seconds",
       {"action=schedule-once", "date=2030-01-05", "time=05:00:00"},
       "err: Pick a valid date and time.",
       ""},
      {"20 seconds ahead",
       {"action=schedule-once", "date=2030-01-05", "time=04:00"},
       "err: Pick a time at least a minute in the future.",
       ""},
      {"in the past",
       {"action=schedule-once", "date=2029-12-31", "time=23:00"},
       "err: Pick a time at least a minute in the future.",
       ""},
      {"80 seconds ahead",
       {"action=schedule-once", "date= 2030-01-05 ", "time=4:01"},
       "flash: Reboot scheduled for 2030-01-05 4:01.",
       "systemd-run --pipe --quiet --collect systemd-run --on-calendar=2030-01-05 4:01:00 "
       "--unit=panel-reboot-once --collect /usr/bin/systemctl reboot"},
      {"cancel the one-time reboot",
       {"action=cancel-once"},
       "flash: Scheduled reboot cancelled.",
       "systemd-run --pipe --quiet --collect systemctl reset-failed panel-reboot-once.timer "
       "panel-reboot-once.service"},
      {"a frequency in capitals",
       {"action=recurring-save", "freq=Weekly", "rtime=04:00"},
       "err: Pick a schedule frequency.",
       ""},
      {"a time of day past midnight",
       {"action=recurring-save", "freq=daily", "rtime=24:00"},
       "err: Pick a valid time of day.",
       ""},
      {"an unknown action", {"action=halt"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases leave their commands in the list, so a case that expects none compares the
    // count instead of testing for emptiness.
    size_t before = p.runs.size();
    Reply r = p.post(c.fields);
    EXPECT_EQ(p.outcome(r), c.outcome);
    if (!c.run.empty()) {
      EXPECT_EQ(p.lastRun(), c.run);
    } else {
      EXPECT_EQ(p.runs.size(), before) << p.lastRun();
    }
  }
  // The fixture names this directory without creating it, so its absence shows that neither the
  // one-time reboots nor the refused schedules wrote units.
  EXPECT_FALSE(std::filesystem::exists(p.panel.tmp.path / "units")) << "no unit file was written";
}

TEST(RebootPage, SavesTheRecurringScheduleAndShowsTheState) {
  RebootPanel p;
  // Weekday 9 and day 31 do not fail the save: they are stored as 0 and 1, and weekday 0 appears
  // as Sun in the timer file.
  Reply weekly =
      p.post({"action=recurring-save", "freq=weekly", "rtime=04:00", "weekday=9", "dom=31"});
  EXPECT_EQ(p.outcome(weekly), "flash: Recurring reboot saved.");
  config::RebootConfig c = p.panel.srv->cfg.Get()->Reboot;
  EXPECT_TRUE(c.Recurring);
  EXPECT_EQ(c.Weekday, 0);
  EXPECT_EQ(c.Dom, 1);
  EXPECT_NE(base::ReadFile(p.panel.srv->reboots->timerPath())
                .value_or("")
                .find("OnCalendar=Sun *-*-* 04:00:00\n"),
            std::string::npos);
  // An empty day also becomes 1. The hour without a leading zero is accepted and shown as typed in
  // the confirmation text below.
  Reply monthly = p.post({"action=recurring-save", "freq=monthly", "rtime=3:30", "dom="});
  EXPECT_EQ(p.outcome(monthly), "flash: Recurring reboot saved.");
  EXPECT_EQ(p.panel.srv->cfg.Get()->Reboot.Dom, 1);
  // Arms the one-time timer, so the page fetched next has a pending reboot to show beside the
  // schedule.
  EXPECT_EQ(p.post({"action=reboot-now", "delay=15"}).status, 303);

  Reply page = p.panel.Do("GET", "/app/sysreboot?flash=Recurring+reboot+saved.",
                          {"-H", "Cookie: " + p.admin});
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(has(page, "<h1>Reboot</h1>"));
  EXPECT_TRUE(has(page, "Recurring reboot saved."));
  EXPECT_TRUE(has(page, "Reboot in 15 minute(s)")) << "the pending banner";
  // This is the fixed reply of the replaced command function, not a computed time, so it says
  // Sunday 04:00 although the schedule is now monthly at 3:30.
  EXPECT_TRUE(has(page, "Sun 2030-01-06 04:00:00 CET"));
  EXPECT_TRUE(has(page, "<strong>1</strong> security update(s) waiting"));
  EXPECT_FALSE(has(page, "package update(s) waiting"));
  EXPECT_TRUE(has(page, "1h 2m"));
  EXPECT_TRUE(has(page, "6.1.0-test"));
  EXPECT_TRUE(has(page, "value=\"recurring-cancel\""));
  EXPECT_TRUE(has(page, "Reboot the server on this schedule: Monthly at 3:30?"));
  // The search starts at the content element, so text ahead of it does not count. On failure the
  // message prints 120 characters beginning 60 before the key.
  size_t raw = page.body.find("reboot.", page.body.find("id=\"content\""));
  EXPECT_EQ(raw, std::string::npos)
      << "a catalogue key shown raw: "
      << page.body.substr(raw == std::string::npos ? 0 : raw - 60, 120);

  // Cancelling must undo both halves of the save, the timer file and the configuration flag.
  Reply off = p.post({"action=recurring-cancel"});
  EXPECT_EQ(p.outcome(off), "flash: Recurring reboot disabled.");
  EXPECT_FALSE(std::filesystem::exists(p.panel.srv->reboots->timerPath()));
  EXPECT_FALSE(p.panel.srv->cfg.Get()->Reboot.Recurring);
}

}  // namespace
}  // namespace panel::server
