/*
 * Runs the antivirus pages over HTTP against a started panel, with the real clamscan where a scan
 * is needed. AVPanel prepares a signature database that knows one harmless file, swaps in its own
 * antivirus engine and signs in an administrator and two users. The tests then post forms, follow
 * scans through the feed and compare replies, stored records and files on disk. Scans and jobs go
 * on after their reply, so a test has to wait for them before it checks the outcome.
 */
#include "internal/server/security/antivirus_page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "internal/antivirus/schedule.h"
#include "internal/httpd/http.h"
#include "internal/model/account.h"
#include "internal/model/user.h"
#include "internal/server/server.h"
#include "internal/server/server_test_fixture.h"
#include "internal/state/state.h"
#include "internal/system/admin.h"

namespace panel::server {
namespace {

namespace fs = std::filesystem;
using servertest::has;
using servertest::Panel;
using servertest::Reply;

// The whole content of the file that counts as infected. The signature is a hash of exactly these
// bytes, so every copy has to be written from this constant.
constexpr char kVirus[] = "panel antivirus page test body\n";

// Each field begins with "&", because Post appends the result to the "csrf=" field. Values are
// query-escaped, so paths and newlines survive the form encoding.
std::string form(std::initializer_list<std::pair<std::string, std::string>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) out += "&" + k + "=" + httpd::QueryEscape(v);
  return out;
}

// Collects what the command prints to standard output; its exit status is not looked at.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

void put(const std::string& path, std::string_view text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// The value of a string member of a flat JSON reply ("id":"...").
std::string member(const Reply& r, const std::string& name) {
  size_t at = r.body.find("\"" + name + "\":\"");
  if (at == std::string::npos) return "";
  // Skips the two quotes around the name, the colon and the quote that opens the value: for "id"
  // that is 2 + 4 = 6 characters. The value ends at the next quote, so escaped quotes inside it
  // are not supported.
  at += name.size() + 4;
  return r.body.substr(at, r.body.find('"', at) - at);
}

// A started panel whose antivirus scans with the host's clamscan over a database that knows
// one test file (its sigtool MD5 signature), with sessions of the administrator and two accounts.
struct AVPanel {
  AVPanel() {
    ::chmod(files.path().c_str(), 0755);
    // Has to exist before sigtool runs, since the signature is made from this file.
    put(files.path() + "/sample", kVirus);
    std::string sig = run("sigtool --md5 " + files.path() + "/sample");
    // sigtool prints hash, size and file name separated by colons. Everything up to the last colon
    // is kept and the name replaced by the threat name. Without sigtool the output is empty, rfind
    // gives npos and npos + 1 wraps to 0, so no exception is thrown.
    sig = sig.substr(0, sig.rfind(':') + 1) + "Panel.Page.Test\n";
    put(files.path() + "/db/test.hdb", sig);
    // The wrapper comes first in PATH and adds the test database to each call. It names the real
    // program by its full path, or it would call itself.
    put(bin + "/clamscan",
        "#!/bin/sh\nexec /usr/bin/clamscan -d " + files.path() + "/db/test.hdb \"$@\"\n", 0755);
    ::setenv("PATH", (bin + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
    Server& s = *panel.srv;
    // The schedule loop is stopped and joined before buildAntivirus replaces the engine and the
    // schedules, so no thread is using them during the exchange.
    s.avSchedLoop.request_stop();
    s.avSchedLoop.join();
    antivirus::Host host;
    // Only programs in the test's own folder count as present, so the engine finds the wrapper
    // whatever else the host has installed.
    host.onPath = [this](std::string_view name) {
      return ::access((bin + "/" + std::string(name)).c_str(), X_OK) == 0;
    };
    buildAntivirus(s, host);
    cookies["root"] = panel.Cookie("root", "admin");
    for (const char* who : {"alice", "bob"}) cookies[who] = panel.Cookie(who, "user");
    // Runs after all the cookies exist, as each token is asked for with its user's cookie.
    for (auto& [who, cookie] : cookies) csrfs[who] = panel.CSRF(cookie);
  }
  // PATH belongs to the whole process, so it is put back for the tests that follow.
  ~AVPanel() { ::setenv("PATH", oldPath.c_str(), 1); }

  // The replies with the JSON replies' closing newline left off.
  static Reply trimmed(Reply r) {
    // Lets the tests compare whole bodies with EXPECT_EQ; one newline at most is taken off.
    if (!r.body.empty() && r.body.back() == '\n') r.body.pop_back();
    return r;
  }
  Reply Post(const std::string& who, const std::string& page, const std::string& fields) {
    return trimmed(panel.Do("POST", "/app/" + page,
                            {"-H", "Cookie: " + cookies[who], "-H", "X-Requested-With: fetch",
                             "--data", "csrf=" + csrfs[who] + fields}));
  }
  Reply Get(const std::string& who, const std::string& target) {
    return trimmed(panel.Do("GET", "/app/" + target, {"-H", "Cookie: " + cookies[who]}));
  }
  // The scan's JSON once it has ended.
  Reply finished(const std::string& who, const std::string& id) {
    Reply r;
    // Polls for up to 600 times 100 ms, about a minute. Any reply that does not say "running" ends
    // the wait, "null" included, so the caller still has to check for "done".
    for (int i = 0; i < 600; ++i) {
      r = Get(who, "scans?scan=" + id);
      if (!has(r, "\"status\":\"running\"")) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "scan " << id << " did not end";
    return r;
  }
  // A folder holding the test file beside a clean one.
  std::string infectedFolder(const std::string& name) {
    std::string dir = files.path() + "/" + name;
    put(dir + "/index.html", "<p>clean</p>\n");
    put(dir + "/upload/evil.bin", kVirus);
    return dir;
  }

  // Members are initialised in this order, before the constructor body: the old PATH is read
  // before it is changed, and files must come before bin, which is built from it. They are
  // destroyed in reverse, so the panel goes while its files still exist.
  std::string oldPath = ::getenv("PATH") ? ::getenv("PATH") : "";
  base::TempDir files{"avpage-test"};
  std::string bin = files.path() + "/bin";
  Panel panel;
  std::map<std::string, std::string> cookies, csrfs;
};

bool haveClamAV() { return ::access("/usr/bin/clamscan", X_OK) == 0; }

// An administrator scans a folder from the page, follows it through the feed, finds the test
// file, quarantines and restores it from the details' actions, archives the scan and finds it on
// the scan log; the finding reaches the first administrator as a notification.
TEST(AntivirusPage, AdministratorScansQuarantinesAndRestores) {
  if (!haveClamAV()) GTEST_SKIP() << "clamscan is not installed";
  AVPanel p;
  // Saved before the scan starts, because the completion hook needs to find the wish to be
  // notified.
  model::Profile profile;
  profile.Notify.VirusFound = true;
  ASSERT_TRUE(state::Save(*p.panel.srv->store, "profiles", "root", profile));
  std::string dir = p.infectedFolder("site");
  std::string evil = dir + "/upload/evil.bin";

  // A path that does not exist is refused in the JSON body, while the status stays 200.
  Reply missing = p.Post("root", "scans", form({{"action", "scan"}, {"path", dir + "/nope"}}));
  EXPECT_EQ(missing.status, 200);
  EXPECT_TRUE(has(missing, "\"error\"")) << missing.body;

  // Sent to the other route this time, as both lead to the same handler. The spaces around the
  // path check that it is trimmed, and with no account named the label falls back to the custom
  // path text.
  Reply started = p.Post("root", "mailav", form({{"action", "scan"}, {"path", " " + dir + " "}}));
  std::string id = member(started, "id");
  ASSERT_FALSE(id.empty()) << started.body;
  EXPECT_TRUE(has(started, "\"label\":\"custom path\"")) << started.body;
  Reply done = p.finished("root", id);
  EXPECT_TRUE(has(done, "\"status\":\"done\"")) << done.body;
  EXPECT_TRUE(has(done, "\"infected\":1")) << done.body;
  EXPECT_TRUE(has(done, "\"file\":\"" + evil + "\"")) << done.body;
  EXPECT_TRUE(has(done, "\"threat\":\"Panel.Page.Test.UNOFFICIAL\"")) << done.body;
  EXPECT_TRUE(has(done, "\"quarantinable\":true"));
  // The polled reply carries no log; the "rawlog" request below is the one that does.
  EXPECT_FALSE(has(done, "\"log\":")) << done.body;

  Reply raw = p.Get("root", "scans?rawlog=" + id);
  EXPECT_TRUE(has(raw, evil + ": Panel.Page.Test.UNOFFICIAL FOUND")) << raw.body;
  EXPECT_TRUE(has(raw, "\"status\":\"done\""));

  Reply page = p.Get("root", "mailav?tab=scan");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(has(page, "data-scan-id=\"" + id + "\"")) << page.body;
  EXPECT_TRUE(has(page, "1 threats")) << page.body;

  Reply q =
      p.Post("root", "scans", form({{"action", "quarantine_finding"}, {"id", id}, {"file", evil}}));
  EXPECT_EQ(q.body, "{\"ok\":true}");
  EXPECT_FALSE(fs::exists(evil));
  EXPECT_TRUE(has(p.Get("root", "scans?scan=" + id), "\"quarantined\":true"));
  // The file has already left its place, so a second quarantine has to report an error instead of
  // ok.
  Reply again =
      p.Post("root", "scans", form({{"action", "quarantine_finding"}, {"id", id}, {"file", evil}}));
  EXPECT_TRUE(has(again, "\"error\"")) << again.body;
  Reply back =
      p.Post("root", "scans", form({{"action", "restore_finding"}, {"id", id}, {"file", evil}}));
  EXPECT_EQ(back.body, "{\"ok\":true}");
  // Restoring has to bring back the same bytes, not just a file of that name.
  EXPECT_EQ((std::stringstream() << std::ifstream(evil).rdbuf()).str(), kVirus);

  EXPECT_EQ(p.Post("root", "scans", form({{"action", "archive_scan"}, {"id", id}})).body,
            "{\"ok\":true}");
  // Archiving moves the scan from one list to the other, and an empty list is sent as null.
  EXPECT_EQ(p.Get("root", "scans?scans=1").body, "null");
  EXPECT_TRUE(has(p.Get("root", "scans?archived=1"), "\"id\":\"" + id + "\""));
  Reply log = p.Get("root", "scans?view=scanlog");
  EXPECT_EQ(log.status, 200);
  EXPECT_TRUE(has(log, "1 threat")) << log.body;
  EXPECT_TRUE(has(log, dir));

  // "scans" asks for a list only with the value 1: anything else is the page.
  Reply two = p.Get("root", "scans?scans=2");
  EXPECT_TRUE(has(two, "<html")) << two.body.substr(0, 200);

  p.panel.srv->antivirus->waitIdle();  // the completion hook runs after the scan ends
  auto notes = p.panel.srv->store->List("notifications");
  bool told = false;
  if (notes)
    for (const std::string& n : *notes) {
      auto text = p.panel.srv->store->LoadText("notifications", n);
      // Other notifications may be stored as well, so one match among them is enough.
      told =
          told || (text && text->find("Antivirus: 1 infected file(s) found") != std::string::npos);
    }
  EXPECT_TRUE(told) << "the administrators hear of the finding";

  EXPECT_EQ(p.Post("root", "scans", form({{"action", "clear_scans"}})).body, "{\"ok\":true}");
  EXPECT_TRUE(has(p.Get("root", "scans?view=scanlog"), "No scans are archived yet."));
}

// An account user reaches its own scans only: another's scan is null, its log empty and every
// scan action "not found"; the administrators' page, actions and log are refused; the file
// manager scans only the user's own files, as a scan the user owns.
TEST(AntivirusPage, AnAccountUserSeesAndScansOnlyItsOwn) {
  if (!haveClamAV()) GTEST_SKIP() << "clamscan is not installed";
  // The body creates system users and writes below /home, so it runs inside the sandbox and not on
  // the host itself.
  servertest::InUserSandbox(27000, [] {
    AVPanel p;
    for (const char* who : {"alice", "bob"}) {
      std::string home = std::string("/home/") + who;
      ASSERT_TRUE(system::CreateUser(who, "/bin/bash", home));
      struct stat st {};
      // The account record takes its user and group numbers from the home that was just created,
      // so that it matches the system user.
      ASSERT_EQ(::stat(home.c_str(), &st), 0);
      model::Account a;
      a.Username = who;
      a.Plan = "Default";
      a.Home = home;
      a.UID = st.st_uid;
      a.GID = st.st_gid;
      ASSERT_TRUE(state::Save(*p.panel.srv->store, "accounts", who, a));
      // The file is written by the test's own user and then handed to the account, whose own scan
      // and quarantine are tested on it later.
      put(home + "/www/evil.php", kVirus);
      ::chown((home + "/www").c_str(), st.st_uid, st.st_gid);
      ::chown((home + "/www/evil.php").c_str(), st.st_uid, st.st_gid);
    }
    std::string adminScan =
        member(p.Post("root", "scans", form({{"action", "scan"}, {"path", "/home/bob"}})), "id");
    ASSERT_FALSE(adminScan.empty());
    // The scan has ended before the other user asks for it, so the refusals below come from
    // ownership and not from a scan still under way.
    p.finished("root", adminScan);

    EXPECT_EQ(p.Get("alice", "scans?scan=" + adminScan).body, "null");
    EXPECT_EQ(p.Get("alice", "scans?rawlog=" + adminScan).body, "{\"log\":[]}");
    EXPECT_EQ(p.Get("alice", "scans?scans=1").body, "null");
    EXPECT_EQ(p.Get("alice", "scans?scheds=1").body, "[]");
    // These actions pass through scanAction, which hides the foreign scan behind "not found". The
    // two checks after the loop make sure that the file and the scan are really still there.
    for (const char* action :
         {"stop_scan", "archive_scan", "delete_scan", "quarantine_finding", "restore_finding"}) {
      Reply r =
          p.Post("alice", "scans",
                 form({{"action", action}, {"id", adminScan}, {"file", "/home/bob/www/evil.php"}}));
      EXPECT_EQ(r.body, "{\"error\":\"not found\"}") << action;
    }
    EXPECT_TRUE(fs::exists("/home/bob/www/evil.php"));
    EXPECT_TRUE(p.panel.srv->antivirus->ScanState(adminScan));

    // "bogus" belongs in this list because an account user is refused before the name is looked
    // at; from an administrator it would only show the page.
    for (const char* action : {"scan", "save", "install", "update-sigs", "clear_scans",
                               "sched_save", "sched_run", "sched_delete", "bogus"}) {
      Reply r = p.Post("alice", "scans", form({{"action", action}, {"path", "/home/bob"}}));
      EXPECT_EQ(r.status, 403) << action << " " << r.body;
    }
    // The handler itself would redirect an account user's plain read with 303, so this 403 has to
    // come from the section's guard in front of it.
    EXPECT_EQ(p.Get("alice", "mailav").status, 403);
    Reply plain = p.Get("alice", "scans");
    EXPECT_EQ(plain.status, 303);
    EXPECT_EQ(plain.header.Get("Location"), "/app/dashboard");
    Reply log = p.Get("alice", "scans?view=scanlog");
    EXPECT_EQ(log.status, 303);
    EXPECT_EQ(log.header.Get("Location"), "/app/jobs?tab=avscans");

    // The file manager: bob's files are not alice's to scan; her own are, as her scan.
    EXPECT_EQ(p.Post("alice", "files/avscan?user=bob", form({{"path", ""}})).status, 403);
    Reply own = p.Post("alice", "files/avscan", form({{"path", "www"}}));
    std::string mine = member(own, "id");
    ASSERT_FALSE(mine.empty()) << own.body;
    Reply done = p.finished("alice", mine);
    EXPECT_TRUE(has(done, "\"owner\":\"alice\"")) << done.body;
    EXPECT_TRUE(has(done, "\"file\":\"/home/alice/www/evil.php\"")) << done.body;
    EXPECT_TRUE(has(p.Get("alice", "scans?scans=1"), mine));
    // The same rule the other way round: bob cannot see the scan alice owns.
    EXPECT_EQ(p.Get("bob", "scans?scan=" + mine).body, "null");
    // What was refused for the administrator's scan works here, because alice owns this one.
    EXPECT_EQ(p.Post("alice", "scans",
                     form({{"action", "quarantine_finding"},
                           {"id", mine},
                           {"file", "/home/alice/www/evil.php"}}))
                  .body,
              "{\"ok\":true}");
    EXPECT_FALSE(fs::exists("/home/alice/www/evil.php"));
  });
}

// A schedule is saved from the editor's fields, refused without a name or anything to scan,
// listed with its labels, and "Run now" starts its scan, whose outcome comes back into the row.
TEST(AntivirusPage, SchedulesSaveRunAndReport) {
  if (!haveClamAV()) GTEST_SKIP() << "clamscan is not installed";
  AVPanel p;
  std::string dir = p.infectedFolder("nightly");
  // The rows the Schedule tab carries, which its script fetches again every 8 s and compares
  // with them: rows that differ reload the page.
  auto carried = [&p] {
    Reply page = p.Get("root", "mailav?tab=schedule");
    // Has to match the page's tag character for character; if it does not, the helper returns a
    // text that fails the comparison.
    const std::string open = "<script type=\"application/json\" id=\"av-sched-rows\">";
    size_t at = page.body.find(open);
    if (at == std::string::npos) return std::string("no rows in the page");
    at += open.size();
    return page.body.substr(at, page.body.find("</script>", at) - at);
  };
  // With no schedules yet, the embedded rows and the feed must already agree, or the page would
  // keep reloading.
  EXPECT_EQ(carried(), p.Get("root", "scans?scheds=1").body);

  // One case for each check, in the order schedAction makes them: name, account, paths. The user
  // "ghost" is sent in all three but counts only where the target is "user".
  struct Refusal {
    std::string name, target, paths, err;
  } refusals[] = {
      {" ", "paths", dir, "The schedule needs a name."},
      {"Nobody", "user", "", "There is no account named ghost."},
      {"Blank", "paths", "\n  \n", "The schedule has nothing to scan"},
  };
  for (const Refusal& k : refusals) {
    SCOPED_TRACE(k.name);
    Reply r = p.Post("root", "mailav",
                     form({{"action", "sched_save"},
                           {"name", k.name},
                           {"target", k.target},
                           {"user", "ghost"},
                           {"paths", k.paths},
                           {"freq", "daily"}}));
    EXPECT_TRUE(has(r, "\"error\":\"" + k.err)) << r.body;
  }
  // None of the refused forms may leave a record behind.
  EXPECT_TRUE(p.panel.srv->avScheds->avScanScheds().empty());

  // Deliberately untidy input: the path has spaces and blank lines around it, and the minute is no
  // number. It is still saved, with one path and minute 0, which is why the label below reads
  // 03:00.
  Reply saved = p.Post("root", "mailav",
                       form({{"action", "sched_save"},
                             {"name", "Nightly"},
                             {"target", "paths"},
                             {"paths", " " + dir + " \n\n"},
                             {"freq", "daily"},
                             {"hour", "3"},
                             {"minute", "x"},
                             {"enabled", "on"}}));
  std::string id = member(saved, "id");
  // A new schedule gets its ID from the save, in the 12-character form that later edits are
  // checked against.
  ASSERT_EQ(id.size(), 12u) << saved.body;
  Reply rows = p.Get("root", "scans?scheds=1");
  EXPECT_TRUE(has(rows, "\"name\":\"Nightly\"")) << rows.body;
  EXPECT_TRUE(has(rows, "\"schedule\":\"Daily at 03:00\"")) << rows.body;
  // A schedule with a single path is labelled with that path itself, not with a count.
  EXPECT_TRUE(has(rows, "\"targetLabel\":\"" + dir + "\""));
  EXPECT_TRUE(has(rows, "\"lastResult\":\"—\"")) << rows.body;
  EXPECT_TRUE(has(rows, "\"nextRun\":\"20")) << rows.body;
  Reply tab = p.Get("root", "mailav?tab=schedule");
  EXPECT_TRUE(has(tab, "Nightly")) << tab.body;
  EXPECT_TRUE(has(tab, "Run now"));
  EXPECT_EQ(carried(), rows.body);

  // The ID has the right form but no record, so the refusal comes from the failed load.
  EXPECT_EQ(
      p.Post("root", "mailav", form({{"action", "sched_toggle"}, {"id", "0123456789ab"}})).body,
      "{\"error\":\"not found\"}");
  EXPECT_EQ(p.Post("root", "mailav", form({{"action", "sched_toggle"}, {"id", id}})).body,
            "{\"ok\":true}");
  EXPECT_TRUE(has(p.Get("root", "scans?scheds=1"), "\"nextRun\":\"—\"")) << "paused";

  // The schedule is paused at this point: running it by hand does not depend on it being enabled.
  Reply ran = p.Post("root", "mailav", form({{"action", "sched_run"}, {"id", id}}));
  std::string scan = member(ran, "scan");
  ASSERT_FALSE(scan.empty()) << ran.body;
  Reply done = p.finished("root", scan);
  EXPECT_TRUE(has(done, "\"label\":\"schedule: Nightly\"")) << done.body;
  // The outcome is written to the schedule's record after the scan has ended, so reading it
  // without this wait could find the old values.
  p.panel.srv->antivirus->waitIdle();
  auto rec = state::Load<model::AVScanSchedule>(*p.panel.srv->store, antivirus::kScheduleKind, id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->LastScanID, scan);
  EXPECT_EQ(rec->LastStatus, "done");
  EXPECT_EQ(rec->LastFound, 1);
  EXPECT_TRUE(has(p.Get("root", "scans?scheds=1"), "\"lastResult\":\"1 infected\""));

  EXPECT_EQ(p.Post("root", "mailav", form({{"action", "sched_delete"}, {"id", id}})).body,
            "{\"ok\":true}");
  // An empty schedule list is "[]", where an empty scan list would be null.
  EXPECT_EQ(p.Get("root", "scans?scheds=1").body, "[]");
}

// "Save and apply" reaches the mail stack only where the panel runs a mail server: elsewhere the
// mail apply would write Dovecot's and Exim's configuration from nothing.
TEST(AntivirusPage, SaveTouchesTheMailServerOnlyWhereThePanelRunsOne) {
  // Does not skip when clamscan is absent, since no scan is run.
  AVPanel p;
  Server& s = *p.panel.srv;
  // An engine that is not installed: its own apply touches nothing of the host.
  antivirus::Host host;
  // Points at a file that does not exist, so the new engine takes itself for not installed.
  host.clamd = p.files.path() + "/no-clamd";
  buildAntivirus(s, host);
  int mailApplies = 0;
  // Built after buildAntivirus, because the page keeps references to the engine and schedules made
  // there. It replaces the page buildAntivirus made, in order to put in a mail hook that only
  // counts its calls.
  s.avPage = std::make_unique<AntivirusPage>(
      AntivirusPageDeps{.av = *s.antivirus,
                        .scheds = *s.avScheds,
                        .store = *s.store,
                        .accounts = *s.accountMgr,
                        .cfg = s.cfg,
                        .jobs = *s.jobs,
                        .kit = *s.kit,
                        .mailApplyAntivirus = [&mailApplies](base::Writer&) {
                          ++mailApplies;
                          return base::Result<void>{};
                        }});
  // Waits for the job, because the hook runs inside it and the counter is read right after. The
  // lambda returns nothing, as ASSERT_FALSE requires, and a failure there leaves only the lambda.
  auto save = [&] {
    Reply r = p.Post("root", "mailav", form({{"action", "save"}, {"realtime", "on"}}));
    std::string id = member(r, "job");
    ASSERT_FALSE(id.empty()) << r.status << " " << r.body;
    EXPECT_TRUE(s.jobs->Wait(id));
  };
  save();
  EXPECT_EQ(mailApplies, 0) << "no mail server here";
  EXPECT_TRUE(s.cfg.Get()->Antivirus.Realtime) << "the settings are saved all the same";
  // A changed copy is set as the new configuration. The handler looks at Mail.Installed on each
  // save, so the same page object now calls the hook.
  config::Config c = *s.cfg.Get();
  c.Mail.Installed = true;
  s.cfg.Set(c);
  save();
  // Exactly one call: the first save added none and the second added one.
  EXPECT_EQ(mailApplies, 1);
}

}  // namespace
}  // namespace panel::server
