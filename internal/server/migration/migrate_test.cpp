/*
 * Drives the migration page of a destination panel over HTTP against a live source panel, both in
 * one user sandbox. The fixture opens the source's API, issues a key there and logs root in on the
 * destination; its helpers post the page's forms and hand back a connection id or a finished job's
 * log. One test covers probing, saving, refusing and deleting connections. The other moves alice
 * by both methods, cuts the source over and reads the journal left on disk. Both work in sequence:
 * later steps rely on the connections and runs that earlier ones left behind.
 */
#include "internal/server/migration/migrate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "internal/migration/client.h"
#include "internal/server/access/apikey.h"
#include "internal/server/migration/source_panel_testing.h"
#include "internal/server/server_test_fixture.h"
#include "internal/system/admin.h"
#include "internal/testkit/regex.h"

namespace panel::server {
namespace {

using testkit::Regex;

namespace fs = std::filesystem;
using servertest::has;
using servertest::Reply;

// Two panels in one sandbox: the source with the account alice (a real user with a home) and
// the migration API open to loopback with root's key, and the destination whose administrator
// root drives the migration page.
struct twoPanels {
  servertest::Panel source, target;
  // The key is issued by the source, while the cookie and the CSRF token belong to root's session
  // on the destination.
  std::string key, cookie, csrf;
  std::string lastRun;  // the run the last migrate started

  twoPanels() {
    servertest::OpenMigrationAPI(source);
    EXPECT_TRUE(target.srv->cfg.Update([](config::Config& c) { c.Auth.AdminUsers = {"root"}; }));
    model::Account a = servertest::AddSourceAccount(source, "alice");
    // Writes page0.html to page2.html. The migration test reads page1.html back and expects at
    // least three fetched files, so fewer pages here would break it.
    for (int i = 0; i < 3; ++i) put(a, "www/alice.example/page" + std::to_string(i) + ".html");
    auto k = source.srv->apiKeys->createAPIKey("root", "migration", "rw", {});
    EXPECT_TRUE(k);
    key = k->Token;
    cookie = target.Cookie("root", "admin");
    csrf = target.CSRF(cookie);
  }
  // Writes one file below the account's home and gives it, and each folder between it and the
  // home, to the account. For www/alice.example/page1.html that is the file, www/alice.example and
  // www; the home itself is left alone. rel must be a relative path: an absolute one would replace
  // the home in the join, and the walk up would never meet its end.
  static void put(const model::Account& a, const std::string& rel) {
    fs::path p = fs::path(a.Home) / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed before its owner is changed.
    std::ofstream(p) << "content of " << rel << "\n";
    for (fs::path q = p; q != fs::path(a.Home); q = q.parent_path())
      EXPECT_EQ(::lchown(q.c_str(), a.UID, a.GID), 0);
  }
  std::string url() const { return source.https->URL(""); }

  // A form post to the destination's page as root; script asks as the page script does.
  Reply Post(std::vector<std::string> fields, bool script = false) {
    std::vector<std::string> args = {"-H", "Cookie: " + cookie, "-H", "X-CSRF-Token: " + csrf};
    if (script) args.insert(args.end(), {"-H", "X-Requested-With: fetch"});
    // Each field is name=value with the value unencoded; only the part after the first equals sign
    // gets encoded, so URLs and spaces can be given as they are.
    for (std::string& f : fields) args.insert(args.end(), {"--data-urlencode", f});
    return target.Do("POST", "/app/migrate", args);
  }
  Reply Get(const std::string& path) { return target.Do("GET", path, {"-H", "Cookie: " + cookie}); }

  // Saves a connection to the source with the pin given; its id.
  std::string saveConn(const std::string& pin) {
    Reply r = Post({"action=panel-save", "label=old box", "url=" + url(), "token=" + key,
                    "fingerprint=" + pin, "role=admin", "access=rw"});
    EXPECT_EQ(r.status, 303) << r.body;
    // The id is whatever follows the first equals sign, to the end: /app/migrate?conn=ab gives ab.
    // This works as long as conn stays the only parameter of the redirect.
    std::string loc = r.header.Get("Location");
    EXPECT_TRUE(loc.starts_with("/app/migrate?conn=")) << loc;
    return loc.substr(loc.find('=') + 1);
  }
  // Starts one run over conn and waits for its job: the job's log.
  std::string migrate(const std::string& conn, const std::string& local, const std::string& method,
                      std::string* runURL = nullptr) {
    // Asked as the page script does, the start answers 200 with a body naming the job and the
    // run's URL, where a plain form post such as the one in saveConn gets a redirect. The blank
    // second account field must not disturb the choice of alice.
    Reply r = Post({"action=start-migrations", "conn=" + conn, "account=alice",
                    "account= ", "target_alice=" + local, "method=" + method},
                   /*script=*/true);
    EXPECT_EQ(r.status, 200) << r.body;
    std::string job = servertest::jobOf(r);
    EXPECT_FALSE(job.empty()) << r.body;
    // The searched text is 7 characters long, so the value starts at at + 7 and runs up to the
    // next quote.
    size_t at = r.body.find("\"url\":\"");
    // Without runURL the address is not read and lastRun keeps the id of an earlier run.
    if (runURL && at != std::string::npos) {
      *runURL = r.body.substr(at + 7, r.body.find('"', at + 7) - at - 7);
      // The body writes each ampersand as a six-character escape; it is turned back so that the
      // address can be requested and split at its parameters.
      for (size_t amp; (amp = runURL->find("\\u0026")) != std::string::npos;)
        runURL->replace(amp, 6, "&");
      // The id lies between run= and the next ampersand: run=ab&x=1 gives ab. When run is the last
      // parameter, find returns npos and substr takes the rest.
      size_t id = runURL->find("run=") + 4;
      lastRun = runURL->substr(id, runURL->find('&', id) - id);
    }
    (void)target.srv->jobs->Wait(job);
    // Read only after the wait, so the log is complete. The result of the wait is dropped because
    // callers judge success or failure by the log's text.
    return target.srv->jobs->Log(job).value_or("");
  }
};

TEST(MigratePage, ConnectionsAreProbedSavedAndRefusedInline) {
  servertest::InUserSandbox(44000, [] {
    twoPanels p;
    p.target.AddAccount("bob");
    std::string bob = p.target.Cookie("bob", "user");
    // An account owner is sent to their own backups page for reading and posting alike, even with
    // a valid CSRF token.
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(method);
      Reply owner =
          p.target.Do(method, "/app/migrate",
                      {"-H", "Cookie: " + bob, "-H", "X-CSRF-Token: " + p.target.CSRF(bob)});
      EXPECT_EQ(owner.status, 303);
      EXPECT_EQ(owner.header.Get("Location"), "/app/mybackups?tab=migrate");
    }

    Reply empty = p.Get("/app/migrate");
    ASSERT_EQ(empty.status, 200);
    EXPECT_TRUE(has(empty, "No source panels yet — add one below."));
    EXPECT_TRUE(has(empty, "<details class=\"card mig-add\" open>"));

    // Taken from the running source, so it is the pin that a successful probe must show.
    std::string pin = *migration::probeFingerprint(p.url());
    // Each case is a form post that must be answered by the page itself with status 200, holding
    // every text in want. Rejected input comes back in the form's values, and a key the source
    // refuses still yields the fingerprint and the save form.
    struct Case {
      const char* name;
      std::vector<std::string> fields;
      std::vector<std::string> want;
    } cases[] = {
        {"probe of a plain http address",
         {"action=panel-probe", "label=old box", "url=http://127.0.0.1:1", "token=k1"},
         {"Could not reach the panel: the panel URL must be an https:// address",
          "value=\"old box\"", "value=\"http://127.0.0.1:1\"", "value=\"k1\""}},
        {"probe with a key the source does not know",
         {"action=panel-probe", "label=old box", "url=" + p.url(), "token=wrong"},
         {"Fingerprint captured, but the API key check failed: remote panel: ", pin,
          "name=\"action\" value=\"panel-save\""}},
        {"probe that answers",
         {"action=panel-probe", "label=old box", "url=" + p.url(), "token=" + p.key},
         {pin, "The key belongs to root (admin, rw)", "name=\"role\" value=\"admin\""}},
        {"save of a plain http address",
         {"action=panel-save", "label=old box", "url=http://127.0.0.1:1", "token=k1"},
         {"the panel URL must be an https:// address", "No source panels yet"}},
        {"save without a name",
         {"action=panel-save", "url=" + p.url(), "token=k1"},
         {"Fill in a name, the panel URL and an API key."}},
        {"start without an account",
         {"action=start-migrations", "conn=nope", "account= "},
         {"no such panel connection"}},
        {"action on a run that is not there",
         {"action=run-continue", "id=nope"},
         {"No such migration."}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Reply r = p.Post(c.fields);
      ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
      for (const std::string& want : c.want) EXPECT_TRUE(has(r, want)) << want;
    }

    // Saved only after the table of cases, since one of them expects the list of source panels to
    // be empty still.
    std::string id = p.saveConn(pin);
    Reply listed = p.Get("/app/migrate");
    EXPECT_TRUE(has(listed, "old box"));
    EXPECT_TRUE(has(listed, "administrator key · read-write"));
    EXPECT_FALSE(has(listed, p.key));  // the key is never shown back
    // With a connection that exists, the request gets as far as the account check, where a lone
    // space counts as no account. The same field with conn=nope was stopped earlier, at the
    // connection.
    Reply none = p.Post({"action=start-migrations", "conn=" + id, "account= "});
    EXPECT_TRUE(has(none, "Pick at least one account to migrate."));
    // A local name the restore would refuse is named with the reason, and nothing starts.
    struct Refusal {
      const char* local;
      // Compared with the raw body, so quotes and apostrophes are written as HTML entities.
      std::string want;
    } refusals[] = {
        {"root",
         "alice → root: system user &#34;root&#34; (uid 0) is a system account and can&#39;t "
         "be managed as an account"},
        {"Bad Name", "alice → Bad Name: "},
    };
    for (const Refusal& c : refusals) {
      SCOPED_TRACE(c.local);
      Reply refused = p.Post({"action=start-migrations", "conn=" + id, "account=alice",
                              std::string("target_alice=") + c.local});
      EXPECT_EQ(refused.status, 200);
      EXPECT_TRUE(has(refused, "Not started — " + c.want)) << refused.body.substr(0, 4000);
      EXPECT_FALSE(has(refused, "Pick at least one account"));
    }
    // None of the refused starts above may leave a run record behind.
    EXPECT_TRUE(p.target.srv->migrationRuns->listMigrationRuns("").empty());
    // Another administrator neither sees nor removes it.
    ASSERT_TRUE(p.target.srv->cfg.Update([](config::Config& c) {
      c.Auth.AdminUsers = {"root", "ops"};
    }));
    ASSERT_TRUE(system::CreateUser("ops", "/usr/sbin/nologin", "/home/ops"));
    std::string ops = p.target.Cookie("ops", "admin");
    Reply gone =
        p.target.Do("POST", "/app/migrate",
                    {"-H", "Cookie: " + ops, "-H", "X-CSRF-Token: " + p.target.CSRF(ops),
                     "--data-urlencode", "action=panel-delete", "--data-urlencode", "id=" + id});
    // The redirect is the same as for a real deletion, so the status proves nothing; root's
    // listing shows that the connection is still there.
    EXPECT_EQ(gone.status, 303);
    EXPECT_TRUE(has(p.Get("/app/migrate"), "old box"));
    // Nor does a save of theirs that names its id overwrite it.
    Reply taken =
        p.target.Do("POST", "/app/migrate",
                    {"-H", "Cookie: " + ops, "-H", "X-CSRF-Token: " + p.target.CSRF(ops),
                     "--data-urlencode", "action=panel-save", "--data-urlencode", "id=" + id,
                     "--data-urlencode", "label=taken", "--data-urlencode", "url=" + p.url(),
                     "--data-urlencode", "token=k2", "--data-urlencode", "fingerprint=" + pin});
    EXPECT_TRUE(has(taken, "no such panel connection")) << taken.status << taken.body;
    // Read from the store under root's name: an overwrite would show as the label taken.
    auto kept = p.target.srv->panelConns->getPanelConn("root", id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Label, "old box");
    // The same form that had no effect for ops removes the connection when its owner sends it.
    Reply removed = p.Post({"action=panel-delete", "id=" + id});
    EXPECT_EQ(removed.status, 303);
    EXPECT_FALSE(has(p.Get("/app/migrate"), "old box"));
  });
}

TEST(MigratePage, AnAccountMovesByArchiveAndFileByFile) {
  servertest::InUserSandbox(44000, [] {
    twoPanels p;
    std::string conn = p.saveConn(*migration::probeFingerprint(p.url()));
    // want is a regular expression for the job's log. The one for files uses a back-reference, so
    // both counts must be equal: 5/5 matches, 4/5 does not.
    struct Case {
      const char* method;
      const char* local;
      const char* want;
    } cases[] = {
        {"archive", "alice2", "==> [0-9:]+  downloading archive of alice \\(attempt 1\\) …"},
        {"files", "alice3", "==> [0-9:]+  files: (\\d+)/\\1 in place, 0 failed"},
    };
    int fetched = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method);
      std::string runURL;
      std::string log = p.migrate(conn, c.local, c.method, &runURL);
      testkit::Groups m = Regex(c.want).Search(log);
      ASSERT_FALSE(m.empty()) << log;
      // Only the pattern for files has a group, so the archive run leaves fetched at 0 and the
      // file-by-file run sets it.
      if (m.size() > 1) fetched = std::stoi(m[1]);
      // The job's log stamps each line.
      EXPECT_TRUE(Regex("==> [0-9:]+  migration complete\\n$").Finds(log)) << log;
      auto rec = state::Load<model::Account>(*p.target.srv->store, "accounts", c.local);
      ASSERT_TRUE(rec) << log;
      std::string file = rec->Home + "/www/alice.example/page1.html";
      std::ifstream in(file);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(text, "content of www/alice.example/page1.html\n") << file;
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      // Both accounts live in one sandbox under different names, so a copy that kept alice's
      // numeric owner would be caught here.
      EXPECT_EQ(static_cast<int64_t>(st.st_uid), rec->UID);
      // The job has ended by now, yet the page at the run's address still carries the start notice
      // beside the final state.
      Reply card = p.Get(runURL);
      EXPECT_TRUE(has(card, "Migration started — watch the progress below.")) << runURL;
      EXPECT_TRUE(has(card, "alice → " + std::string(c.local)));
      EXPECT_TRUE(has(card, ">done<"));
      EXPECT_TRUE(has(card, "Re-sync"));
    }
    // The cut-over of the file-by-file run suspends the account on the source.
    std::string filesRun = p.lastRun;
    // lastRun is the file-by-file run because that case comes last in the table; changing the
    // order would cut over the archive run instead.
    Reply cut = p.Post({"action=run-cutover", "id=" + filesRun}, /*script=*/true);
    ASSERT_EQ(cut.status, 200) << cut.body;
    std::string cutJob = servertest::jobOf(cut);
    ASSERT_FALSE(cutJob.empty()) << cut.body;
    (void)p.target.srv->jobs->Wait(cutJob);
    std::string cutLog = p.target.srv->jobs->Log(cutJob).value_or("");
    EXPECT_TRUE(Regex("==> [0-9:]+  suspended alice on the source panel").Finds(cutLog)) << cutLog;
    // Looked up in the source's own store, so the suspension is confirmed there and not just
    // reported by the destination's log.
    EXPECT_TRUE(state::Load<model::Account>(*p.source.srv->store, "accounts", "alice")->Suspended);
    EXPECT_TRUE(has(p.Get("/app/migrate"), "source suspended"));

    // The file-by-file run keeps its journal: owner-only, in an owner-only folder.
    std::string dir = p.target.srv->cfg.Path("var/migrations");
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A line per file fetched, and one more for a file vouched for by its digest whose size
    // and time may vouch for it from then on.
    Regex line("^[0-9a-f]{32} \\d+(:\\d+)? (.+)$");
    // A set, because a file may have two lines in the journal and must count once.
    std::set<std::string> journalled;
    for (const auto& e : fs::directory_iterator(dir)) {
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      std::ifstream in(e.path());
      for (std::string l; std::getline(in, l);) {
        testkit::Groups g = line.Match(l);
        // Three groups: the whole line, the optional part after the colon and the path. The
        // optional one keeps its place when absent, so the path is at index 2 either way.
        ASSERT_EQ(g.size(), 3u) << l;
        journalled.insert(g[2]);
      }
    }
    EXPECT_GE(fetched, 3);  // the three pages and whatever the new home brought along
    // Every journal in the folder is read, so this holds only while no other run adds paths of its
    // own.
    EXPECT_EQ(journalled.size(), static_cast<size_t>(fetched));
    EXPECT_TRUE(journalled.contains("www/alice.example/page1.html"));

    // A source whose certificate is no longer the pinned one is refused.
    std::string stale = p.saveConn(std::string(64, '0'));
    // Saving accepted the wrong pin, so the mismatch surfaces only when the run connects: the
    // start still answers with a job, and the refusal is found in its log.
    std::string log = p.migrate(stale, "alice4", "archive");
    EXPECT_NE(log.find("!! migration failed: "), std::string::npos) << log;
    EXPECT_NE(log.find("remote certificate fingerprint changed"), std::string::npos) << log;
    // The refusal comes before an account record is stored under the new name.
    EXPECT_FALSE(state::Load<model::Account>(*p.target.srv->store, "accounts", "alice4"));
    EXPECT_TRUE(has(p.Get("/app/migrate"), ">failed<"));
  });
}

}  // namespace
}  // namespace panel::server
