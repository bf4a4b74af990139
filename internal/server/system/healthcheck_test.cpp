/*
 * Tests the health check from its web addresses down to the helpers that choose times, validate
 * repairs and write system files. Most page tests go through HealthPanel, which swaps the server's
 * health page for one with fixed facts, a fake host and recorded notifications, so that requests
 * take the real routes but the outcome is known. Audits and repairs started by a request run as
 * jobs, so a test waits for the job before it looks at the log, the record or the repairs. The
 * schedule tests fix the time zone or pass in the time. A few tests run real or fake command-line
 * tools to check what the repairs write and call.
 */
#include "internal/server/system/healthcheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "internal/integrity/catalogue.h"
#include "internal/server/server_test_fixture.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/testkit/regex.h"

namespace panel::server {
namespace {

using testkit::Regex;

using servertest::Panel;
using servertest::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

// An instant host: every command prints nothing and succeeds, except what a test sets.
class QuietOper : public integrity::Oper {
 public:
  // With no file present and no glob matching, checks that look for installed software find none,
  // whatever the machine running the test has.
  bool Exists(const std::string&) override { return false; }
  std::vector<std::string> Glob(const std::string&) override { return {}; }
  OwnerIDs Owner(const std::string&) override { return {}; }
  base::Result<std::string> ReadFile(const std::string& path) override {
    // The only readable file; every other path gives an error as if it were missing.
    if (path == "/etc/resolv.conf") return std::string("nameserver 127.0.0.1\n");
    return base::Err("no such file");
  }
  integrity::CmdOutput Run(const std::string& name, const std::vector<std::string>& args) override {
    // Only the exact form "is-active" with one unit gets an answer. down.service is the one
    // inactive unit, and it is what makes the services-active check fail.
    if (name == "systemctl" && args.size() == 2 && args[0] == "is-active") {
      return {args[1] == "down.service" ? "inactive\n" : "active\n", {}, false};
    }
    return {"", {}, false};
  }
};

// A panel whose health page audits recorded facts, keeps its run record in the test's own
// directory and records its notifications and repairs instead of running them.
struct HealthPanel {
  // The callbacks capture this, so the object must stay where it was built. The page belongs to
  // panel, which is declared first and so destroyed last, after the members the callbacks use: a
  // test that starts a job has to wait for it before the object goes.
  HealthPanel() {
    record = panel.tmp / "var/healthcheck.json";
    HealthCheckPageDeps d{
        .cfg = panel.srv->cfg,
        .jobs = *panel.srv->jobs,
        .kit = *panel.srv->kit,
        .buildInput =
            [this] {
              // Counts each gathering of facts, which is how tests tell that an audit ran or that
              // a mere read did not start one.
              ++runs;
              integrity::Input in;
              // These facts lead to exactly two failures: down.service is not running, and the
              // disk at 96 percent is critically full.
              in.Services = {{"panel", "Control panel", {}, {}}, {"down.service", "Down", {}, {}}};
              in.Disks = {{"/", 96}};
              return in;
            },
        .notifyAdmins =
            [this](std::string_view, std::string_view level, std::string_view title,
                   std::string_view body) {
              // One string for each notification, "level|title|body"; the category is left out.
              notes.push_back(std::string(level) + "|" + std::string(title) + "|" +
                              std::string(body));
            },
        .repairs = {},
        .runRecord = record,
        .audit =
            [this](const integrity::Input& in,
                   std::function<void(const integrity::Result&, size_t, size_t)> told) {
              // Runs the real checks, but against the fake host, and passes each result on so that
              // the job's log fills as in production.
              return integrity::runWith(op, in, {.onResult = std::move(told)});
            },
        .runRepair = [this](const std::string& fix, const std::string& arg,
                            base::Writer&) -> base::Result<void> {
          // The repair runs in a job while the test may be reading the list, hence the lock.
          std::scoped_lock lock(mu);
          repaired.push_back(fix + " " + arg);
          return {};
        }};
    // Replaces the page the server was built with, so requests sent through panel reach this one.
    panel.srv->healthCheckPage = std::make_unique<HealthCheckPage>(std::move(d));
    admin = panel.Cookie("root", "admin");
    panel.AddAccount("bob");
    user = panel.Cookie("bob", "user");
  }
  HealthCheckPage& page() { return *panel.srv->healthCheckPage; }
  Reply data(const std::string& cookie, bool fetch = true) {
    std::vector<std::string> args = {"-H", "Cookie: " + cookie};
    // Without this header the request must be refused, which is what fetch = false is for.
    if (fetch) args.insert(args.end(), {"-H", "X-Requested-With: fetch"});
    return panel.Do("GET", "/app/integrity-data", args);
  }
  // Starts an audit as the page's script does; its job.
  Reply start(const std::string& cookie, bool fetch = true) {
    // The CSRF token is sent even when fetch is false, so a refusal then comes from the missing
    // header and not from the token.
    std::vector<std::string> args = {
        "-H", "Cookie: " + cookie, "-H", "X-CSRF-Token: " + panel.CSRF(cookie), "--data", ""};
    if (fetch) args.insert(args.end(), {"-H", "X-Requested-With: fetch"});
    return panel.Do("POST", "/app/integrity-data", args);
  }
  // The values are URL-encoded, so characters such as ";" and "/" reach the validation unchanged.
  Reply repair(const std::string& fix, const std::string& arg) {
    return panel.Do("POST", "/app/integrity-repair",
                    {"-H", "Cookie: " + admin, "-H", "X-Requested-With: fetch", "-H",
                     "X-CSRF-Token: " + panel.CSRF(admin), "--data-urlencode", "fix=" + fix,
                     "--data-urlencode", "arg=" + arg});
  }

  Panel panel;
  QuietOper op;
  std::string record;
  std::string admin, user;
  int runs = 0;
  std::vector<std::string> notes;
  std::mutex mu;  // guards repaired
  std::vector<std::string> repaired;
};

// The audit runs as a job whose log tells each result as it comes; its results stay in the run
// record, and the page reads them back after a reload.
TEST(IntegrityData, AnAuditIsAJobAndItsResultsStay) {
  HealthPanel hp;
  // Reading and starting are both refused to an ordinary user, though the request is otherwise
  // complete.
  for (Reply denied : {hp.data(hp.user), hp.start(hp.user)}) {
    EXPECT_EQ(denied.status, 403);
    EXPECT_EQ(denied.body, "forbidden\n");
  }
  for (Reply crossSite : {hp.data(hp.admin, false), hp.start(hp.admin, false)}) {
    EXPECT_EQ(crossSite.status, 400);
  }
  // None of the four refused requests gathered facts or wrote a record.
  EXPECT_EQ(hp.runs, 0);
  EXPECT_FALSE(std::filesystem::exists(hp.record));
  // Before the first run a read is still a success, with null categories and an empty time.
  Reply none = hp.data(hp.admin);
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_THAT(none.body, HasSubstr("\"categories\":null,\"ranAt\":\"\""));

  Reply started = hp.start(hp.admin);
  ASSERT_EQ(started.status, 200) << started.body;
  testkit::Groups m = Regex("\"job\":\"(j[0-9]+)\"").Search(started.body);
  ASSERT_FALSE(m.empty()) << started.body;
  std::string id = m[1];
  // The log and the record are complete only when the job has ended.
  ASSERT_TRUE(hp.panel.srv->jobs->Wait(id));
  EXPECT_EQ(hp.runs, 1);
  std::string log = hp.panel.srv->jobs->Log(id).value_or("");
  // The position before "/29]" is left open, so the check does not depend on where services-active
  // stands in the order.
  EXPECT_THAT(log, HasSubstr("/29] services-active: fail \u2014 not running: down.service\n"));
  EXPECT_THAT(log, HasSubstr("[29/29] "));
  // The four counts add up to the total: 2 + 1 + 5 + 21 = 29.
  EXPECT_THAT(log, HasSubstr("  29 checks: 2 failing, 1 warning, 5 ok, 21 skipped\n"));

  // The page after a reload: the last results, with their repairs and time.
  Reply ok = hp.data(hp.admin);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(hp.runs, 1) << "reading the results ran an audit";
  EXPECT_EQ(ok.header.Get("Content-Type"), "application/json");
  EXPECT_THAT(ok.body, HasSubstr("\"total\":29"));
  // Categories in the page's order; a finding with a fix carries it, a pass carries none.
  size_t net = ok.body.find("\"category\":\"network\"");
  size_t svc = ok.body.find("\"category\":\"services\"");
  size_t sec = ok.body.find("\"category\":\"security\"");
  EXPECT_LT(net, svc);
  EXPECT_LT(svc, sec);
  EXPECT_THAT(ok.body,
              HasSubstr(R"("id":"services-active","category":"services","status":"fail",)"
                        R"("detail":"not running: down.service","fixId":"restart-services",)"
                        R"("fixArg":"down.service"})"));
  // The closing brace straight after the detail shows that a failure without a repair has no fix
  // keys at all. The raw string needs its own delimiter because the text itself contains a bracket
  // followed by a quote.
  EXPECT_THAT(ok.body, HasSubstr(R"("id":"disk-space","category":"storage","status":"fail",)"
                                 R"X("detail":"critically full: / (96%)"})X"));
  EXPECT_THAT(ok.body, Not(HasSubstr("fix_id")));
  EXPECT_TRUE(Regex("\"ranAt\":\"20[0-9-]+ [0-9:]+\"").Finds(ok.body)) << ok.body;

  healthRun rec = loadHealthRun(hp.record);
  EXPECT_FALSE(rec.RanAt.IsZero());
  // Started from the page, so the record must not call it a scheduled run.
  EXPECT_FALSE(rec.Scheduled);
  EXPECT_EQ(rec.Summary.Total, 29);
  EXPECT_EQ(rec.Summary.Fail, 2);
}

TEST(IntegrityData, RunRecordThatDoesNotDecodeIsNoRun) {
  base::TempDir dir("healthrun");
  std::string path = dir / "var/healthcheck.json";
  // Five different counts, in the order ok, warn, fail, skip, total, so that a mix-up between
  // fields would show.
  saveHealthRun(path, base::Time::FromUnix(1'800'000'000), true,
                IntegrityView{.Summary = {1, 2, 3, 4, 10}, .Categories = {}, .RanAt = ""});
  healthRun whole = loadHealthRun(path);
  EXPECT_EQ(whole.RanAt.Unix(), 1'800'000'000);
  EXPECT_TRUE(whole.Scheduled);
  EXPECT_EQ(whole.Summary.Warn, 2);
  // The record is written through a temporary file, and the mode must still end up as 0644.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));

  // The first text breaks off after a valid time and "scheduled":true. Neither may leak into the
  // result: a record counts as a whole or not at all.
  for (std::string cut : {std::string(R"({"ranAt":"2027-01-15T08:00:00Z","scheduled":true,"summ)"),
                          std::string("not json"), std::string()}) {
    dir.write("var/healthcheck.json", cut);
    healthRun rec = loadHealthRun(path);
    EXPECT_TRUE(rec.RanAt.IsZero()) << cut;
    EXPECT_FALSE(rec.Scheduled) << cut;
  }
  // No run known: a configured schedule is due at once.
  config::HealthCheckConfig hc{.Schedule = "daily", .Hour = 4, .Weekday = 0, .NotifyOn = ""};
  base::Time now = base::Time::FromUnix(1'800'000'000);
  // The zero time from the unreadable record makes the run due a minute ago, so a damaged record
  // leads to a new audit and does not stop the schedule.
  EXPECT_EQ(nextHealthRun(hc, loadHealthRun(path).RanAt, now).Unix(), now.Unix() - 60);
}

TEST(IntegrityView, GroupsInCategoryOrderAndLeavesEmptyFixesOut) {
  // The services result comes first and must end up behind network. "elsewhere" is not one of the
  // page's categories, so its result gets no group, while the counts passed in below still include
  // it.
  std::vector<integrity::Result> rs = {
      {"b", "services", "ok", "fine", "", ""},
      {"a", "network", "warn", "w", "iface-up", ""},
      {"x", "elsewhere", "fail", "lost", "", ""},
  };
  IntegrityView v = integrityView(rs, {1, 1, 1, 0, 3}, base::Time::FromUnix(0));
  ASSERT_EQ(v.Categories.size(), 2u);
  EXPECT_EQ(v.Categories[0].Category, "network");
  std::string json = integrityViewJSON(v);
  // The brace right after the fix shows that the empty argument was left out and not written as
  // "".
  EXPECT_THAT(json, HasSubstr(R"("fixId":"iface-up"})"));
  EXPECT_THAT(json, Not(HasSubstr("fixArg")));
  EXPECT_THAT(json, HasSubstr(R"("summary":{"ok":1,"warn":1,"fail":1,"skip":0,"total":3})"));
  // Without results the key is still there and holds null, not an empty list.
  EXPECT_EQ(integrityViewJSON(integrityView({}, {}, base::Time::FromUnix(0)))
                    .find(R"("categories":null)") != std::string::npos,
            true);
}

TEST(IntegrityRepair, ValidatesTheTargetBeforeStartingAJob) {
  // What is accepted depends on the repair: "/" is refused in a package name, only numbers pass
  // for pg-remove-orphan, and mk-runtime-dir wants a path below /run without blanks or "..". An
  // unknown repair passes here, since only its argument is judged; runIntegrityRepair is what
  // rejects the name.
  struct Case {
    const char* fix;
    const char* arg;
    bool ok;
  } cases[] = {
      {"restart-services", "nginx;reboot", false},
      {"restart-services", "nginx.service fail2ban", true},
      {"restart-services", "-x", false},
      {"restart-services", "../etc", false},
      {"install-pkgs", "libzip4 lib+x", true},
      {"install-pkgs", "a/b", false},
      {"iface-up", "eth0.100 br-1", true},
      {"iface-up", "eth0 $(reboot)", false},
      {"pg-remove-orphan", "13 9", true},
      {"pg-remove-orphan", "13a", false},
      {"pg-remove-orphan", "", true},
      {"mk-runtime-dir", "/run/named", true},
      {"mk-runtime-dir", "/run/foo/bar", true},
      {"mk-runtime-dir", "/run/a b", false},
      {"mk-runtime-dir", "/run/../etc", false},
      {"mk-runtime-dir", "/run/", false},
      {"mk-runtime-dir", "/var/x", false},
      {"mk-runtime-dir", "/run/a\tb", false},
      {"mk-runtime-dir", "run/x", false},
      {"apt-fix", "", true},
      {"apt-fix", "..", false},
      {"no-such-fix", "x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validRepairFor(c.fix, c.arg), c.ok) << c.fix << " " << c.arg;
  }
  EXPECT_TRUE(validRepairArg(""));
  // A name has to start with a letter or digit, so the general rule refuses every absolute path.
  // That is why mk-runtime-dir needs a rule of its own in validRepairFor.
  EXPECT_FALSE(validRepairArg("/run/named"));

  HealthPanel hp;
  Reply get =
      hp.panel.Do("GET", "/app/integrity-repair?fix=apt-fix", {"-H", "Cookie: " + hp.admin});
  // A repair changes the host, so it cannot be started by following a link.
  EXPECT_EQ(get.status, 405);
  Reply bad = hp.repair("restart-services", "nginx;reboot");
  EXPECT_EQ(bad.body, "{\"error\":\"invalid repair target\"}\n");
  Reply started = hp.repair("mk-runtime-dir", "/run/named");
  std::string id = servertest::jobOf(started);
  ASSERT_FALSE(id.empty()) << started.body;
  auto j = hp.panel.srv->jobs->Get(id);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->Title, "Repair: mk-runtime-dir");
  // Wait comes before the lock below: the job takes the same mutex to record its repair, so
  // waiting while holding it would never end.
  EXPECT_TRUE(hp.panel.srv->jobs->Wait(id));
  std::scoped_lock lock(hp.mu);
  // The list holds the accepted repair alone, which also proves that the refused one never ran.
  EXPECT_THAT(hp.repaired, ::testing::ElementsAre("mk-runtime-dir /run/named"));
}

TEST(IntegrityRepair, UnknownFixAndMissingPartsFailWithTheirMessage) {
  HealthPanel hp;
  base::StringWriter log;
  // Calls the real repair code directly, past the recording callback and the argument validation.
  // The misspelt name must come back in the message.
  auto unknown = hp.page().runIntegrityRepair("restart-servics", "", log);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown repair action \"restart-servics\"");
  auto none = hp.page().runIntegrityRepair("restart-services", "", log);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no service specified");
  auto noIface = hp.page().runIntegrityRepair("iface-up", "", log);
  EXPECT_EQ(noIface.error().message(), "no interface specified");
  auto noPath = hp.page().runIntegrityRepair("mk-runtime-dir", "", log);
  EXPECT_EQ(noPath.error().message(), "no path");
  // When no template fits, the message names all the units asked for.
  auto other = hp.page().runIntegrityRepair("recreate-unit", "exim4.service named.service", log);
  EXPECT_EQ(other.error().message(), "no unit template available for exim4.service named.service");
}

TEST(IntegrityRepair, FilesItWritesPassTheRealTools) {
  // With --root, the tool reads users from the root's own /etc: the named entry's bind is
  // made there.
  base::TempDir root("tmpfiles");
  // Gives bind the group number 110 inside this root, so the check on the directory's group does
  // not depend on the machine's own accounts. Handing a directory to another group needs root
  // rights, so the test does too.
  root.write("etc/passwd",
             "root:x:0:0::/root:/bin/sh\nbind:x:105:110::/var/cache/bind:/bin/false\n");
  root.write("etc/group", "root:x:0:\nbind:x:110:\n");
  for (const char* path : {"/run/named", "/run/foo/bar"}) {
    auto [file, line] = runtimeDirTmpfiles(path);
    // The leading slash is dropped so that the file lands below the temporary root and not in the
    // machine's /etc.
    std::string conf = root.write(file.substr(1), line);
    std::string cmd = "systemd-tmpfiles --create --root=" + root.path() + " " + conf;
    EXPECT_EQ(::system(cmd.c_str()), 0) << cmd;
    struct stat st {};
    ASSERT_EQ(::stat((root / std::string(path).substr(1)).c_str(), &st), 0) << path;
    // /run/named as Debian's bind9 makes it: root's, with bind's group writing.
    const bool named = std::string(path) == "/run/named";
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask takes in the setuid, setgid and sticky bits, so none of them may be set either.
    EXPECT_EQ(st.st_mode & 07777, named ? 0775u : 0755u) << path;
    EXPECT_EQ(st.st_uid, 0u) << path;
    EXPECT_EQ(st.st_gid, named ? 110u : 0u) << path;
  }
  // The file name comes from the path with its slashes turned into dashes, so each directory gets
  // a file of its own.
  EXPECT_EQ(runtimeDirTmpfiles("/run/foo/bar").first, "/etc/tmpfiles.d/brelvane-run-foo-bar.conf");
  EXPECT_EQ(runtimeDirTmpfiles("/run/foo/bar").second, "d /run/foo/bar 0755 root root -\n");
  EXPECT_EQ(runtimeDirTmpfiles("/run/named").second, "d /run/named 0775 root bind -\n");

  base::TempDir dir("nginx-unit");
  std::string unit = dir.write("nginx.service", kNginxUnit);
  // Output goes to a file because system() returns only the status; the text is then shown if the
  // check fails. Man page lookups are turned off so that the result does not hang on installed
  // documentation.
  std::string verify =
      "systemd-analyze verify --man=no " + unit + " >" + (dir / "verify.log") + " 2>&1";
  int rc = ::system(verify.c_str());
  std::ifstream logf(dir / "verify.log");
  std::string out((std::istreambuf_iterator<char>(logf)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << out;
}

TEST(IntegrityRepair, SystemctlEachGoesOnAfterAFailureAndReportsTheFirst) {
  system::testing::FakeTools tools;
  // b and c fail with different codes, 3 and 4, so the reported error shows which failure was
  // kept. Only the restart calls match; daemon-reload and reset-failed succeed.
  tools.Add("systemctl",
            "case \"$*\" in \"restart b.service\") echo 'b failed' >&2; exit 3;; "
            "\"restart c.service\") exit 4;; esac; exit 0");
  base::StringWriter log;
  auto done = systemctlEach(log, {"restart"}, {"a.service", "b.service", "c.service"});
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().message(), HasSubstr("exit status 3"));
  // Units are reloaded once, ahead of everything else. Each unit's failed state is then cleared
  // before its restart, since systemd can refuse to start a unit that has failed too often. c is
  // still handled after b has failed.
  EXPECT_EQ(tools.calls(),
            "systemctl daemon-reload\n"
            "systemctl reset-failed a.service\nsystemctl restart a.service\n"
            "systemctl reset-failed b.service\nsystemctl restart b.service\n"
            "systemctl reset-failed c.service\nsystemctl restart c.service\n");
  // What the command prints on its error stream has to reach the repair's log.
  EXPECT_THAT(log.str(), HasSubstr("b failed"));
}

// Runs body with the process's zone set to tz.
void InZone(const char* tz, const std::function<void()>& body) {
  const char* old = ::getenv("TZ");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv. Later on,
  // old is only tested for null.
  std::string saved = old ? old : "";
  ::setenv("TZ", tz, 1);
  ::tzset();
  body();
  // An unset TZ means the system's zone but an empty one means UTC, so a variable that was not set
  // has to be removed again.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// Seconds of a local wall-clock time in the current zone.
int64_t local(int y, int mo, int d, int h, int mi) {
  // struct tm counts years from 1900 and months from 0, so 1 March 2027 becomes year 127, month 2.
  // With tm_isdst at -1 the library decides whether summer time applies.
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_isdst = -1;
  return static_cast<int64_t>(::mktime(&t));
}

TEST(HealthSchedule, NextRunIsTheFirstSlotAfterTheLastRun) {
  // The table is built inside the zone as well, because local() reads the zone in force when it is
  // called.
  InZone("Europe/Berlin", [] {
    // The settings are given as schedule, hour, weekday and notification level. In the weekly case
    // that starts on Monday at 05:00, that day's 04:00 slot has passed, so the next is a full week
    // later, on 8 March.
    struct Case {
      const char* name;
      config::HealthCheckConfig hc;
      int64_t last, want;
    } cases[] = {
        {"daily after the slot",
         {"daily", 4, 0, ""},
         local(2027, 3, 1, 4, 0) + 30,
         local(2027, 3, 2, 4, 0)},
        {"page run before the slot keeps today",
         {"daily", 4, 0, ""},
         local(2027, 3, 2, 3, 59),
         local(2027, 3, 2, 4, 0)},
        {"page run after the slot moves to tomorrow",
         {"daily", 4, 0, ""},
         local(2027, 3, 2, 10, 0),
         local(2027, 3, 3, 4, 0)},
        // 1 March 2027 is a Monday.
        {"weekly Monday after its slot",
         {"weekly", 4, 1, ""},
         local(2027, 3, 1, 5, 0),
         local(2027, 3, 8, 4, 0)},
        {"weekly from Sunday night",
         {"weekly", 4, 1, ""},
         local(2027, 2, 28, 23, 0),
         local(2027, 3, 1, 4, 0)},
        {"hour 24 counts as 4",
         {"daily", 24, 0, ""},
         local(2027, 3, 1, 5, 0),
         local(2027, 3, 2, 4, 0)},
        {"hour -1 counts as 4",
         {"daily", -1, 0, ""},
         local(2027, 3, 1, 3, 0),
         local(2027, 3, 1, 4, 0)},
        {"weekday 7 counts as Monday",
         {"weekly", 4, 7, ""},
         local(2027, 3, 2, 5, 0),
         local(2027, 3, 8, 4, 0)},
        // Summer time begins on 28 March 2027: the day has 23 hours, the slot stays at 04:00.
        {"across the change to summer time",
         {"daily", 4, 0, ""},
         local(2027, 3, 27, 4, 0),
         local(2027, 3, 28, 4, 0)},
        {"weekly across the change",
         {"weekly", 4, 1, ""},
         local(2027, 3, 22, 4, 30),
         local(2027, 3, 29, 4, 0)},
        {"weekly across the change back",
         {"weekly", 4, 1, ""},
         local(2027, 10, 25, 4, 30),
         local(2027, 11, 1, 4, 0)},
    };
    // Months after every case, which shows that now has no influence once a last run is known: the
    // results stay next to the last run.
    base::Time now = base::Time::FromUnix(local(2027, 12, 1, 0, 0));
    for (const Case& c : cases) {
      base::Time got = nextHealthRun(c.hc, base::Time::FromUnix(c.last).Local(), now);
      EXPECT_EQ(got.Unix(), c.want) << c.name << ": " << healthWhen(got);
    }
    EXPECT_EQ(healthWhen(base::Time::FromUnix(local(2027, 3, 28, 4, 0)).Local()),
              "2027-03-28 04:00");
    // An unknown schedule word counts as none, even with a last run to start from.
    EXPECT_TRUE(nextHealthRun({"monthly", 4, 0, ""}, base::Time::FromUnix(1), now).IsZero());
  });
  EXPECT_EQ(healthWhen(base::Time()), "");
}

TEST(HealthSchedule, TheLoopsHookRunsOnceWhenDueAndNotifiesByLevel) {
  HealthPanel hp;
  // The hook reads the configuration itself, so the schedule has to be saved there and cannot be
  // passed in.
  ASSERT_TRUE(hp.panel.srv->cfg.Update([](config::Config& c) {
    c.HealthCheck = {.Schedule = "daily", .Hour = 4, .Weekday = 0, .NotifyOn = "fail"};
  }));
  base::Time now = base::Time::Now();
  // No run recorded: due at once; a scheduled run is recorded as such.
  hp.page().checkHealthSchedule(now);
  EXPECT_EQ(hp.runs, 1);
  // The record is what the next call works from, so it has to be written by the time the hook
  // returns.
  EXPECT_TRUE(loadHealthRun(hp.record).Scheduled);
  ASSERT_EQ(hp.notes.size(), 1u);
  EXPECT_EQ(hp.notes[0],
            "error|Health check found problems|The scheduled system health check reported 2 "
            "failing and 1 warning checks out of 29. Open Maintenance \u2192 Health check to see "
            "what and to repair it.");
  // The next minute is before the next slot: nothing runs.
  hp.page().checkHealthSchedule(now.Add(std::chrono::seconds(60)));
  EXPECT_EQ(hp.runs, 1);
  // The day after, past the slot: one run for however many slots passed.
  hp.page().checkHealthSchedule(now.Add(std::chrono::hours(24 * 3 + 1)));
  // More than three days ahead several daily slots have gone by, yet only one more audit runs.
  EXPECT_EQ(hp.runs, 2);

  // The counts stand in the order ok, warn, fail, skip, total. An empty want means that nothing
  // may be sent; otherwise it is the beginning of the expected note, so "error" checks the level
  // alone.
  struct Case {
    const char* level;
    IntegritySummary sum;
    const char* want;
  } cases[] = {
      {"never", {0, 0, 5, 0, 29}, ""},
      {"fail", {0, 3, 0, 0, 29}, ""},
      {"fail", {0, 3, 2, 0, 29}, "error"},
      {"warn",
       {0, 3, 0, 0, 29},
       "warning|Health check found warnings|The scheduled system health "
       "check reported 0 failing and 3 warning checks out of 29. Open "
       "Maintenance \u2192 Health check for the detail."},
      {"warn", {0, 3, 2, 0, 29}, "error"},
      {"", {24, 0, 0, 5, 29}, ""},
  };
  for (const Case& c : cases) {
    // Emptied each time, so that the size check below sees only this case's note.
    hp.notes.clear();
    // Passed straight to the notifier, so neither the saved configuration nor an audit plays a
    // part.
    config::HealthCheckConfig hc{.Schedule = "daily", .Hour = 4, .Weekday = 0, .NotifyOn = c.level};
    hp.page().notifyHealthFindings(hc, c.sum);
    std::string want = c.want;
    if (want.empty()) {
      EXPECT_TRUE(hp.notes.empty()) << c.level;
    } else {
      ASSERT_EQ(hp.notes.size(), 1u) << c.level;
      EXPECT_TRUE(hp.notes[0].starts_with(want)) << hp.notes[0];
    }
  }
  // The text names failures first although warnings come first in the struct: {0, 3, 2, 0, 29}
  // reads as 2 failing and 3 warning.
  EXPECT_EQ(healthFindingsText({0, 3, 2, 0, 29}),
            "The scheduled system health check reported 2 failing and 3 warning checks out of 29.");
}

TEST(HealthCheckPage, SavesTheScheduleAndShowsTheNextRun) {
  HealthPanel hp;
  Reply denied = hp.panel.Do("GET", "/app/healthcheck", {"-H", "Cookie: " + hp.user});
  EXPECT_EQ(denied.status, 403);
  // The weekday 9 is out of range on purpose: the form stores it as sent, as the check on
  // c.Weekday shows.
  Reply saved =
      hp.panel.Do("POST", "/app/healthcheck",
                  {"-H", "Cookie: " + hp.admin, "-H", "X-CSRF-Token: " + hp.panel.CSRF(hp.admin),
                   "-d", "schedule=daily&hour=4&weekday=9&notify_on=warn"});
  EXPECT_EQ(saved.status, 303);
  // The address is kept and requested below, because the confirmation travels in its query and is
  // shown only by the page that receives it.
  std::string to = saved.header.Get("Location");
  EXPECT_THAT(to, HasSubstr("/app/healthcheck?flash=Schedule"));
  auto c = hp.panel.srv->cfg.Get()->HealthCheck;
  EXPECT_EQ(c.Schedule, "daily");
  EXPECT_EQ(c.Hour, 4);
  EXPECT_EQ(c.Weekday, 9);
  EXPECT_EQ(c.NotifyOn, "warn");

  // Writes a record directly, so the page has a last run with 2 failures to show without an audit.
  saveHealthRun(hp.record, base::Time::Now(), false,
                IntegrityView{.Summary = {20, 3, 2, 4, 29}, .Categories = {}, .RanAt = ""});
  Reply page = hp.panel.Do("GET", to, {"-H", "Cookie: " + hp.admin});
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("Schedule saved."));
  EXPECT_THAT(page.body, HasSubstr("04:00."));
  EXPECT_THAT(page.body, HasSubstr("Next run: "));
  EXPECT_THAT(page.body, HasSubstr("System integrity"));
  EXPECT_THAT(page.body, HasSubstr("data-first=\"0\""));
  EXPECT_THAT(page.body, HasSubstr("data-last-fail=\"2\""));
  EXPECT_THAT(page.body, HasSubstr("data-needs=\"healthcheck\""));
  // A text without a translation would show up as its bare key, so no key prefix may appear in the
  // page, neither as text nor in an attribute.
  for (const char* raw : {">health.", ">integ.", "\"health.", "=\"integ."}) {
    EXPECT_THAT(page.body, Not(HasSubstr(raw)));
  }

  // "monthly" is not offered, so it turns the schedule off, and the hour "x" is no number and
  // becomes 0. The request still succeeds and the valid weekday is kept.
  Reply monthly =
      hp.panel.Do("POST", "/app/healthcheck",
                  {"-H", "Cookie: " + hp.admin, "-H", "X-CSRF-Token: " + hp.panel.CSRF(hp.admin),
                   "-d", "schedule=monthly&hour=x&weekday=2&notify_on=fail"});
  EXPECT_EQ(monthly.status, 303);
  c = hp.panel.srv->cfg.Get()->HealthCheck;
  EXPECT_EQ(c.Schedule, "");
  EXPECT_EQ(c.Hour, 0);
  EXPECT_EQ(c.Weekday, 2);
  Reply off = hp.panel.Do("GET", "/app/healthcheck", {"-H", "Cookie: " + hp.admin});
  EXPECT_THAT(off.body, HasSubstr("<option value=\"\" selected>Only when I ask</option>"));
  // With the schedule off there is no next slot, so the line has to vanish even though a last run
  // is on record.
  EXPECT_THAT(off.body, Not(HasSubstr("Next run: ")));
}

}  // namespace
}  // namespace panel::server
