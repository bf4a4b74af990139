/*
 * Drives the panel's restore pages over HTTP and checks what the pages say, what the jobs log, and
 * what a restore leaves on disk, in the databases and in the panel's store. A test builds an
 * archive, hands it over by upload, from the owner's backups or through the upload area, and opens
 * its analysis. The "ref" field read from that page is posted back to preview or restore. Restores
 * run as jobs, so a test must wait for the job before it looks at results. The last test calls
 * RestoreTab and the tab choice directly, without HTTP.
 */
#include "internal/server/backups/restore_tab.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "internal/backup/crypt.h"
#include "internal/base/strings.h"
#include "internal/db/dump.h"
#include "internal/db/manager.h"
#include "internal/db/server_testing.h"
#include "internal/job/manager.h"
#include "internal/model/site.h"
#include "internal/pg/cluster_testing.h"
#include "internal/pg/manager.h"
#include "internal/restore/restore_testing.h"
#include "internal/server/backups/backups.h"
#include "internal/server/server_test_fixture.h"

namespace panel::server {
namespace {

namespace fs = std::filesystem;
using restore::testing::ArchiveBuilder;
using restore::testing::mailboxRecord;
using restore::testing::mailDomainRecord;
using restore::testing::siteRecord;
using servertest::has;
using servertest::jobOf;
using servertest::Reply;
using system::testing::ReadText;
using system::testing::TempDir;
using system::testing::WriteFile;

// Finish has to come before the text is read: a gzip stream ends with a checksum and a length that
// can be written only once all the input has been seen.
std::string rtGzip(std::string_view text) {
  base::StringWriter out;
  db::GzipWriter w(&out);
  EXPECT_TRUE(w.Write(text));
  EXPECT_TRUE(w.Finish());
  return out.str();
}

// A failed query comes back as text starting with "FAILED: ", so a check that expects an empty
// result cannot pass just because the query did not run.
std::string rtSQL(const std::string& q) {
  auto out = db::Manager::runSQLRoot("mariadb", q);
  return out ? std::string(base::TrimSpace(*out)) : "FAILED: " + out.error().message();
}

// The value of the first hidden field named name in a page.
std::string rtField(const Reply& r, const std::string& name) {
  // The two attributes must stand side by side in this order. For `name="ref" value="upload:0a0a"`
  // and the name ref, i moves past the opening quote and the result is upload:0a0a. The text is
  // returned as it stands in the page, with HTML escapes left in. A missing field gives "", the
  // same as an empty value.
  std::string at = "name=\"" + name + "\" value=\"";
  size_t i = r.body.find(at);
  if (i == std::string::npos) return "";
  i += at.size();
  return r.body.substr(i, r.body.find('"', i) - i);
}

// Whether the page shows a catalogue key where a text belongs (the boot data's own keys aside).
bool rtRawKey(const Reply& r, const std::string& prefix) {
  std::string shown = r.body;
  // The cut runs from the script's id to its closing tag, on a copy, so r stays whole for later
  // checks. If the closing tag were missing, the length would reach past the end and erase would
  // drop the rest of the page.
  if (auto boot = shown.find("id=\"panel-boot\""); boot != std::string::npos)
    shown.erase(boot, shown.find("</script>", boot) - boot);
  return shown.find(prefix) != std::string::npos;
}

// The log of a finished job, waited for (the manager's own wait on the job's end).
std::string rtJobLog(Server& srv, const std::string& id) {
  // EXPECT rather than ASSERT, since ASSERT can only be used in functions that return void.
  EXPECT_FALSE(id.empty());
  // The outcome of the wait is dropped on purpose here: a failed job also has a log to show, and
  // callers check the failure itself with rtJobErr. After this line the job's files, databases and
  // error can be read.
  base::Ignore(srv.jobs->Wait(id));
  return srv.jobs->Log(id).value_or("");
}

// Gives "" for a job that ended without an error. An unknown ID gives a text instead, so comparing
// with "" fails for it too. Call it after rtJobLog, which waits for the end of the job.
std::string rtJobErr(Server& srv, const std::string& id) {
  auto info = srv.jobs->JobInfo(id);
  return info ? info->Err : "no such job";
}

// alice's account archive: a site with its files, a MySQL database with its user, a
// PostgreSQL database; with carol: a site that carol owns here as well.
std::string rtAliceArchive(const std::string& path, bool withCarol = false) {
  ArchiveBuilder b("alice");
  // The record says the owner is alice; the first test restores it into bob and expects the stored
  // site to name bob.
  b.record("sites", "alice-example", siteRecord("alice-example", "alice.example", "alice"));
  b.homeFile("www/alice.example/index.html", "alice's page");
  // The dump names no database, so the same text can be loaded under another name. The first test
  // restores it as bob_shop and reads the 7 back from its items table.
  b.file("db/alice_shop.sql.gz",
         rtGzip("CREATE TABLE items (id INT);\nINSERT INTO items VALUES (7);\n"));
  // Both the user and the database in its grant carry the alice_ prefix. After a restore into bob
  // the test looks for the user bob_app with a grant that names bob_shop, so the two have to be
  // renamed together.
  b.file("db/users.json",
         R"([{"name":"alice_app","host":"localhost","plugin":"mysql_native_password",)"
         R"("auth":"*0D3CED9BEC10A777AEC23CCC353A8C08A633045E","grants":[)"
         R"("GRANT USAGE ON *.* TO `alice_app`@`localhost`",)"
         R"("GRANT ALL PRIVILEGES ON `alice_shop`.* TO `alice_app`@`localhost`"]}])");
  // Unlike the MySQL database, this one has no account prefix in the archive. It is expected in
  // bob's account as bob_shop all the same.
  b.file("pgdb/shop.sql.gz",
         rtGzip("CREATE TABLE items (id int);\nINSERT INTO items VALUES (7);\n"));
  // The names here match the dump files above: alice_shop goes with db/alice_shop.sql.gz and shop
  // with pgdb/shop.sql.gz. Change them together.
  b.m.Databases = {"alice_shop"};
  b.m.PGDatabases = {"shop"};
  b.m.Items = {{.Kind = "site", .Name = "alice.example", .Size = 2048, .PHP = "8.2"},
               {.Kind = "database", .Name = "alice_shop", .Size = 512},
               {.Kind = "pgdatabase", .Name = "shop"}};
  if (withCarol) {
    // The archive claims carol.example for alice, while rtWithDatabases stores the same site as
    // carol's. That contradiction is what makes the analysis flag the item.
    b.record("sites", "carol-example", siteRecord("carol-example", "carol.example", "alice"));
    b.m.Items.push_back({.Kind = "site", .Name = "carol.example"});
    b.m.Resources.push_back({.Name = "carol.example", .Kind = "site"});
  }
  return b.write(path);
}

// A panel with the accounts alice and bob (real users) over MariaDB and PostgreSQL 15 running
// in a private sandbox, and carol's site carol.example in its records.
void rtWithDatabases(const std::function<void(servertest::AccountsPanel&)>& body) {
  // GTEST_SKIP returns from this helper before body has run. A test that uses it should therefore
  // keep its checks inside body, as code after the call would still be executed.
  if (!db::testing::HaveMariaDB()) GTEST_SKIP() << "mariadb-server is not installed";
  if (!pg::testing::HavePostgres()) GTEST_SKIP() << "postgresql-15 and sudo are not installed";
  TempDir scratch{"restore-page-test"};
  servertest::InUserSandbox(
      131000,
      [&] {
        db::testing::MountServerDirs();
        ASSERT_TRUE(db::testing::StartMariaDB()) << ReadText("/run/mysqld/error.log");
        // The new password goes to the server first and then into root's option file, so both hold
        // the same value by the time the panel starts to run queries.
        std::string pw = db::generateRootPassword();
        base::NullWriter quiet;
        ASSERT_TRUE(db::Manager::runSQLSocket(
            quiet, "mariadb", "ALTER USER 'root'@'localhost' IDENTIFIED BY '" + pw + "';"));
        // Mode 0600 because the file holds root's password in plain text.
        WriteFile(std::string(db::kRootMyCnf), db::rootMyCnf(pw), 0600);
        // The confined import's credentials file lies in the scratch area for the account to
        // read, as in /tmp.
        ::chmod(scratch.str().c_str(), 01777);
        ::setenv("TMPDIR", scratch.str().c_str(), 1);
        // tools is a local of the sandbox's function, as the panel p is, so both last until body
        // has returned.
        system::testing::FakeTools tools;
        pg::testing::PrepareClusterSandbox(scratch.str(), tools);
        // TMPDIR is already set when the panel is built, so a temporary path taken from it from
        // here on lies in the scratch area.
        servertest::AccountsPanel p;
        Server& srv = *p.panel.srv;
        // MariaDB was started directly and not through this panel, so its record has to be saved
        // by hand. PostgreSQL goes through the panel's own manager below.
        db::Record rec{"mariadb", "mariadb", "10.11", "mariadb", base::Time::Now()};
        ASSERT_TRUE(state::Save(*srv.store, "db", "server", rec));
        base::StringWriter log;
        // A fatal failure inside a called function ends that function alone. The macro turns it
        // into an end of this one as well, so body does not run against half a cluster.
        ASSERT_NO_FATAL_FAILURE(pg::testing::InstallCluster(*srv.pgMgr, *srv.store, log));
        // carol is neither of the two accounts, so this site collides with an archive that brings
        // carol.example whether it is restored into alice or into bob.
        ASSERT_TRUE(state::Save(*srv.store, "sites", "carol-example",
                                siteRecord("carol-example", "carol.example", "carol")));
        // An ASSERT that fails in body returns from body alone, so the cluster is still stopped
        // and TMPDIR cleared afterwards.
        body(p);
        // An immediate stop does not wait for clients or write a clean shutdown. That is enough
        // here, as the cluster is not used again.
        base::Ignore(system::RunStream(quiet, "pg_ctlcluster",
                                       {"15", "main", "stop", "--", "-m", "immediate"}));
        ::unsetenv("TMPDIR");
      },
      true);
}

// The upload area's archives.
std::vector<std::string> rtUploads(Server& srv) {
  // With an error code passed in, a missing directory gives an empty range instead of an
  // exception, so the list is simply empty before the first upload. A name such as a.tar.gz.enc
  // does not have the ending looked for and is not counted.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(srv.cfg.Path("var/restore-uploads"), ec))
    if (e.path().string().ends_with(".tar.gz")) out.push_back(e.path().string());
  return out;
}

// An administrator uploads alice's archive, reads its analysis, previews and restores it into
// bob (whole, then one site), through the page as the browser's script sends it; the
// refusals come back on the Restore tab.
TEST(RestorePages, AnAdministratorUploadsAnalysesAndRestores) {
  rtWithDatabases([](servertest::AccountsPanel& p) {
    Server& srv = *p.panel.srv;
    TempDir dir{"restore-page-test"};
    // bob is an ordinary account, so the administrators' page answers him with 403 before any
    // archive is involved.
    Reply forbidden = p.Get("bob", "/app/backups?tab=restore");
    EXPECT_EQ(forbidden.status, 403);
    EXPECT_TRUE(has(forbidden, "forbidden"));

    std::string archive = rtAliceArchive(dir.str() + "/alice-upload.tar.gz");
    // The analysis has an address of its own: loading it again sends nothing again.
    Reply sent = p.Post("root", "/app/backups?tab=restore",
                        {"action=analyze-upload", "passphrase=", "archive=@" + archive});
    // Fatal, because the steps below all build on the address and the reference this answer leads
    // to.
    ASSERT_EQ(sent.status, 303) << sent.body;
    std::string analysisURL = sent.header.Get("Location");
    // The %3A is the colon of the reference "upload:…" as it has to be written in an address.
    EXPECT_TRUE(analysisURL.starts_with("/app/backups?tab=restore&analyse=upload%3A"))
        << analysisURL;
    // Two loads must give the same page byte for byte. If a load stored a new copy of the archive,
    // the reference in the page would differ.
    EXPECT_EQ(p.Get("root", analysisURL).body, p.Get("root", analysisURL).body);
    Reply analysed = p.Get("root", analysisURL);
    ASSERT_EQ(analysed.status, 200) << analysed.body;
    for (const char* want :
         {"Restore alice", "alice.example", "value=\"alice_shop\"", "re-create",
          "name=\"sel_pgdb\" value=\"shop\"", "Dry run (preview)", "Restore now"})
      EXPECT_TRUE(has(analysed, want)) << want;
    EXPECT_FALSE(rtRawKey(analysed, "bka.")) << analysed.body;
    // This reference stands for the uploaded archive in the posts that follow: the dry run, the
    // refusals, the full restore and the restore of one site.
    std::string ref = rtField(analysed, "ref");
    ASSERT_TRUE(ref.starts_with("upload:")) << analysed.body;
    // One post and three loads of the analysis have happened by now, and the area still holds a
    // single archive.
    ASSERT_EQ(rtUploads(srv).size(), 1u);

    // The dry run of one database changes nothing; its plan is a page of its own, shown again
    // by its address (a reload or Back sends nothing), that offers the restore with the same
    // choices.
    Reply posted = p.Post("root", "/app/backups?tab=restore",
                          {"action=restore-dryrun", "ref=" + ref, "target=bob", "scope=components",
                           "sel_db=alice_shop", "clean_mode=merge"});
    ASSERT_EQ(posted.status, 303) << posted.body;
    std::string planURL = posted.header.Get("Location");
    EXPECT_TRUE(planURL.starts_with("/app/backups?")) << planURL;
    // An address ends up in the browser's history and in logs, so the token sent with the form
    // must not be carried over into it.
    EXPECT_EQ(planURL.find("csrf"), std::string::npos) << planURL;
    for (int load = 0; load < 2; ++load) {
      Reply dry = p.Get("root", planURL);
      ASSERT_EQ(dry.status, 200) << dry.body;
      // The plan already shows the name the database will have: alice_shop in the archive becomes
      // bob_shop for the target bob.
      EXPECT_TRUE(has(dry, "Database bob_shop")) << dry.body;
      EXPECT_TRUE(has(dry, "Database users")) << dry.body;
      EXPECT_FALSE(rtRawKey(dry, "bka.")) << dry.body;
      // Each text starts inside the attribute, because the check below puts `name="` in front:
      // `target" value="bob` is looked up as `name="target" value="bob`. Together they show that
      // the plan's page repeats the choices that were posted.
      for (std::string field :
           {"ref\" value=\"" + ref, std::string("target\" value=\"bob"),
            std::string("scope\" value=\"components"), std::string("sel_db\" value=\"alice_shop"),
            std::string("clean_mode\" value=\"merge"),
            std::string("action\" value=\"restore\">Restore with these choices")})
        EXPECT_TRUE(has(dry, "name=\"" + field)) << field << "\n" << dry.body;
    }
    // Asked after the plan was made and loaded twice, so none of these steps has created the
    // database.
    EXPECT_EQ(rtSQL("SHOW DATABASES LIKE 'bob_shop'"), "");

    struct Refused {
      const char* name;
      // The first case picks components but names none. The second has the form of an upload's
      // reference, with no such file behind it. The third names a path on the server and gets the
      // same answer as the second, so the reply does not tell whether that path exists.
      std::vector<std::string> fields;
      const char* want;
    } refused[] = {
        {"nothing selected",
         {"action=restore", "ref=" + ref, "target=bob", "scope=components"},
         "Select at least one item to restore."},
        {"gone",
         {"action=restore", "ref=upload:00ff", "target=bob"},
         "Backup archive not found (it may have expired — re-analyze)."},
        {"forged file",
         {"action=restore-dryrun", "ref=file:/etc/passwd", "target=bob"},
         "Backup archive not found (it may have expired — re-analyze)."},
    };
    for (const Refused& c : refused) {
      SCOPED_TRACE(c.name);
      // The address has no tab in it, so the Restore tab checked below has to come from the
      // refusal itself.
      Reply r = p.Post("root", "/app/backups", c.fields);
      // A plain form gets the page again with the message in it and status 200, not a redirect.
      // The same kind of refusal answers 422 when the page's script sends it.
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(has(r, c.want)) << r.body;
      // &#34; is the double quote as escaped inside an HTML attribute, so the browser reads
      // panelTabs("restore").
      EXPECT_TRUE(has(r, R"x(x-data="panelTabs(&#34;restore&#34;)")x")) << c.name;
    }

    Reply started = p.panel.Do(
        "POST", "/app/backups",
        {"-H", "Cookie: " + p.cookies["root"], "-H", "X-CSRF-Token: " + p.csrfs["root"], "-H",
         "X-Requested-With: fetch", "--data-urlencode", "action=restore", "--data-urlencode",
         "ref=" + ref, "--data-urlencode", "target=bob", "--data-urlencode", "scope=full"});
    ASSERT_EQ(started.status, 200) << started.body;
    std::string job = jobOf(started);
    // The script moves on to the Restore tab, which follows the restore's log.
    EXPECT_TRUE(has(started, "\"url\":\"/app/backups?tab=restore\\u0026job=" + job + "\""))
        << started.body;
    // Waits for the job, so it has to come before the checks on the databases, the files and the
    // site record.
    std::string log = rtJobLog(srv, job);
    EXPECT_EQ(rtJobErr(srv, job), "") << log;
    EXPECT_NE(log.find("restored database alice_shop → bob_shop\n"), std::string::npos) << log;
    EXPECT_EQ(rtSQL("SELECT id FROM bob_shop.items"), "7");
    // The archive's user alice_app has become bob_app, and its grant has to follow the database to
    // its new name. A grant still on alice_shop would leave the user without access to the
    // restored data.
    EXPECT_NE(rtSQL("SHOW GRANTS FOR 'bob_app'@'localhost'").find("`bob_shop`"), std::string::npos);
    base::StringWriter list;
    // psql -lqt lists the cluster's databases as bare rows without headings. It runs as the
    // postgres user, and the database called shop in the archive is expected among the rows as
    // bob_shop.
    ASSERT_TRUE(system::RunStream(list, "sudo", {"-u", "postgres", "psql", "-lqt"}));
    EXPECT_NE(list.str().find("bob_shop"), std::string::npos) << list.str();
    EXPECT_EQ(ReadText("/home/bob/www/alice.example/index.html"), "alice's page");
    // The record is called alice-example in the archive, but the restored site is looked up under
    // its domain, alice.example.
    auto site = state::Load<model::Site>(*srv.store, "sites", "alice.example");
    ASSERT_TRUE(site);
    EXPECT_EQ(site->Owner, "bob");

    // One site again, by the form as a browser without the script sends it.
    WriteFile("/home/bob/www/alice.example/index.html", "changed");
    // The page was overwritten with "changed" just before, so finding the archive's text again at
    // the end shows that this second restore wrote it and that it is not left over from the first.
    Reply partial = p.Post("root", "/app/backups?tab=restore",
                           {"action=restore", "ref=" + ref, "target=bob", "scope=components",
                            "sel_site=alice.example"});
    ASSERT_EQ(partial.status, 303) << partial.body;
    // The test relies on the newest job standing first in the list. The redirect's address, which
    // names the job, confirms that it is the one just started.
    std::vector<job::Info> jobs = srv.jobs->AllJobs();
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(partial.header.Get("Location"), "/app/backups?tab=restore&job=" + jobs.front().ID);
    log = rtJobLog(srv, jobs.front().ID);
    // Loaded after the job has ended: the address still shows the job's card then, and the
    // sentence of a dry run must not appear next to it.
    Reply after = p.Get("root", partial.header.Get("Location"));
    EXPECT_TRUE(has(after, "id=\"jobcard\" data-job-id=\"" + jobs.front().ID + "\"")) << after.body;
    EXPECT_FALSE(has(after, "Nothing has been changed.")) << after.body;
    EXPECT_EQ(jobs.front().Title, "Restore → bob");
    // Each line of the log reads "==> <time>  <text>".
    for (const char* line : {"partial restore into bob\n", "restored site alice.example\n",
                             "partial restore complete\n"})
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(ReadText("/home/bob/www/alice.example/index.html"), "alice's page");

    // carol's name locks its item, and the restore waits for the override box.
    std::string withCarol = rtAliceArchive(dir.str() + "/alice-carol.tar.gz", true);
    // PostFollowed goes on to the address of the redirect, so the reply is the analysis page
    // itself and not the 303.
    Reply locked = p.PostFollowed("root", "/app/backups?tab=restore",
                                  {"action=analyze-upload", "archive=@" + withCarol});
    ASSERT_EQ(locked.status, 200);
    EXPECT_TRUE(has(locked, "owned by carol")) << locked.body;
    // The plain disabled attribute keeps the item out of the form even in a browser that runs no
    // script, as a disabled box is not sent.
    EXPECT_TRUE(has(locked, "name=\"sel_site\" value=\"carol.example\" disabled"));
    EXPECT_TRUE(has(locked, "name=\"override\" value=\"1\""));
    EXPECT_TRUE(has(locked, ":disabled=\"!ov\""));
    // Posted without the override field. The lock in the page acts in the browser alone, so the
    // server has to refuse the request by itself.
    Reply blocked = p.Post("root", "/app/backups",
                           {"action=restore", "ref=" + rtField(locked, "ref"), "target=bob"});
    EXPECT_TRUE(has(blocked,
                    "Restore blocked — resolve the flagged compatibility issues, or "
                    "enable override."))
        << blocked.body;

    // A sealed upload without its passphrase is not kept.
    std::string sealed = dir.str() + "/alice-sealed.tar.gz.enc";
    // Encryption replaces the file's content in place, so a copy is sealed and the plain archive
    // stays as it was.
    fs::copy_file(archive, sealed);
    ASSERT_TRUE(backup::encryptFileInPlace(sealed, "pw"));
    // Counted before the post, because the two earlier uploads are still in the area. What matters
    // is that the number does not grow.
    size_t before = rtUploads(srv).size();
    Reply noPass = p.PostFollowed("root", "/app/backups?tab=restore",
                                  {"action=analyze-upload", "archive=@" + sealed});
    EXPECT_TRUE(has(noPass, "This backup is encrypted. Enter its passphrase to continue."))
        << noPass.body;
    EXPECT_EQ(rtUploads(srv).size(), before);
    // The file is sent a second time, as the first attempt left nothing behind that a passphrase
    // could be applied to.
    Reply withPass =
        p.PostFollowed("root", "/app/backups?tab=restore",
                       {"action=analyze-upload", "passphrase=pw", "archive=@" + sealed});
    EXPECT_TRUE(has(withPass, "Restore alice")) << withPass.body;

    struct Named {
      // Both files hold the same text, so the different answers come from their names. notes.txt
      // is turned down for its ending, while shop.sql.tar.gz has an accepted one and fails as an
      // archive. The &#39; is the escaped apostrophe.
      const char* file;
      const char* want;
    } names[] = {
        {"notes.txt", "Upload a .tar.gz backup archive."},
        {"shop.sql.tar.gz", "This file isn&#39;t a valid backup archive."},
    };
    for (const Named& c : names) {
      SCOPED_TRACE(c.file);
      std::string path = dir.str() + "/" + c.file;
      WriteFile(path, "not an archive");
      Reply r = p.PostFollowed("root", "/app/backups?tab=restore",
                               {"action=analyze-upload", "archive=@" + path});
      EXPECT_TRUE(has(r, c.want)) << r.body;
    }
    // No file field is sent at all, which has a message of its own.
    EXPECT_TRUE(has(p.PostFollowed("root", "/app/backups?tab=restore", {"action=analyze-upload"}),
                    "Choose a .tar.gz backup to upload."));
  });
}

// A restore waiting for its turn in the lane reads the archive it was started with, even when
// the upload area's file is gone by then.
TEST(RestorePages, AQueuedRestoreReadsTheArchiveItWasStartedWith) {
  // No databases are needed here: the archive holds a single file of bob's home, so the plain user
  // sandbox is enough.
  servertest::InUserSandbox(132000, [] {
    servertest::AccountsPanel p;
    Server& srv = *p.panel.srv;
    TempDir dir{"restore-page-test"};
    ArchiveBuilder b("bob");
    b.homeFile("notes.txt", "from the archive");
    std::string archive = b.write(dir.str() + "/bob.tar.gz");
    Reply analysed = p.PostFollowed("root", "/app/backups?tab=restore",
                                    {"action=analyze-upload", "archive=@" + archive});
    std::string ref = rtField(analysed, "ref");
    ASSERT_TRUE(ref.starts_with("upload:")) << analysed.body;

    // The lane is held until the upload is gone.
    std::mutex mu;
    // release is the condition proper and is read and written under mu. cv merely wakes the job
    // that waits for it.
    std::condition_variable cv;
    bool release = false;
    // This job takes the restore lane and stays in it until release is set, so the restore posted
    // next has to queue behind it.
    auto holder = srv.jobs->StartRef("hold the lane", kRestoreLane, [&](job::Job&) {
      std::unique_lock lock(mu);
      // Waiting with a condition covers a wake-up without cause as well as a release that was set
      // before the job got this far.
      cv.wait(lock, [&] { return release; });
      return base::Result<void>{};
    });
    // No target is posted. The file is still looked for in bob's home at the end, since the
    // archive is one of bob's account.
    Reply started = p.panel.Do(
        "POST", "/app/backups",
        {"-H", "Cookie: " + p.cookies["root"], "-H", "X-CSRF-Token: " + p.csrfs["root"], "-H",
         "X-Requested-With: fetch", "--data-urlencode", "action=restore", "--data-urlencode",
         "ref=" + ref, "--data-urlencode", "scope=full", "--data-urlencode", "clean_mode=merge"});
    std::string job = jobOf(started);
    // The job exists once the reply is there, but it cannot have read the archive yet, because the
    // lane is still held.
    ASSERT_FALSE(job.empty()) << started.body;
    // With the file gone before the restore gets its turn, the job can succeed only if the archive
    // was secured for it when it was started.
    for (const std::string& f : rtUploads(srv)) fs::remove(f);
    {
      // Set under the lock, so the change cannot fall between the holder's look at the condition
      // and its going to sleep, where the wake-up would be lost.
      std::scoped_lock lock(mu);
      release = true;
    }
    cv.notify_all();
    // The holder's function refers to mu, cv and release on this stack, so its end is awaited
    // while they still exist.
    base::Ignore(srv.jobs->Wait(holder->ID));
    std::string log = rtJobLog(srv, job);
    EXPECT_EQ(rtJobErr(srv, job), "") << log;
    EXPECT_EQ(ReadText("/home/bob/notes.txt"), "from the archive");
  });
}

// An owner analyses and restores their own stored archive; a blocked one cannot be started,
// and an upload reference made for another account reaches nothing.
TEST(RestorePages, AnOwnerRestoresOnlyTheirOwnAccount) {
  servertest::InUserSandbox(133000, [] {
    servertest::AccountsPanel p;
    Server& srv = *p.panel.srv;
    // Carol's claim on the site is in the panel's records before any analysis runs. The second
    // archive below is built to contradict it.
    ASSERT_TRUE(state::Save(*srv.store, "sites", "carol-example",
                            siteRecord("carol-example", "carol.example", "carol")));
    // bob's user and group numbers are needed because the test writes the archives itself and has
    // to hand them over to him, as if they were his own backups.
    auto ids = system::Lookup("bob");
    ASSERT_TRUE(ids);
    fs::create_directories("/home/bob/backups");
    // Writes the archive into bob's backup directory, gives it to him and returns the path, which
    // the sealed one needs for its encryption.
    auto place = [&](const std::string& name, ArchiveBuilder& b) {
      std::string path = "/home/bob/backups/" + name;
      b.write(path);
      EXPECT_EQ(::chown(path.c_str(), ids->UID, ids->GID), 0);
      return path;
    };
    ArchiveBuilder mine("bob");
    mine.homeFile("notes.txt", "restored");
    place("account-bob-1.tar.gz", mine);
    ArchiveBuilder taken("bob");
    // The record in the archive names bob as the owner of carol.example. The panel's store says
    // carol, and the store has to win.
    taken.record("sites", "carol-example", siteRecord("carol-example", "carol.example", "bob"));
    taken.m.Items = {{.Kind = "site", .Name = "carol.example"}};
    taken.m.Resources = {{.Name = "carol.example", .Kind = "site"}};
    place("account-bob-2.tar.gz", taken);
    ArchiveBuilder sealedB("bob");
    sealedB.homeFile("sealed.txt", "from the sealed one");
    // The file gets its .enc name while it is still plain. The content is encrypted in place
    // straight after, so name and content agree before the panel sees it.
    std::string sealed = place("account-bob-3.tar.gz.enc", sealedB);
    ASSERT_TRUE(backup::encryptFileInPlace(sealed, "pw"));

    Reply list = p.Get("bob", "/app/mybackups?tab=restore");
    EXPECT_TRUE(has(list, "name=\"action\" value=\"backup-analyze\"")) << list.body;

    // alice's "owner" is ignored: bob analyses his own archive.
    Reply sent = p.Post("bob", "/app/mybackups",
                        {"action=backup-analyze", "owner=alice", "file=account-bob-1.tar.gz"});
    ASSERT_EQ(sent.status, 303) << sent.body;
    // The redirect already carries owner=bob, so the posted "owner=alice" does not even survive
    // into the address.
    EXPECT_EQ(sent.header.Get("Location"),
              "/app/mybackups?owner=bob&tab=restore&analyse=account-bob-1.tar.gz");
    Reply analysed = p.Get("bob", sent.header.Get("Location"));
    ASSERT_EQ(analysed.status, 200);
    // Another account's archive named in the address is not found in bob's own.
    EXPECT_TRUE(has(p.Get("alice", "/app/mybackups?tab=restore&analyse=account-bob-1.tar.gz"),
                    "Invalid backup file."));
    EXPECT_TRUE(has(analysed, "Restore bob")) << analysed.body;
    // Each mode says what it does to what is here, for a full restore and for chosen items.
    struct Label {
      const char* mode;
      const char* words;
    } labels[] = {
        {"replace",
         "Replace — set what is here aside (the home as home.restore-old-…), then "
         "restore the backup&#39;s copy"},
        {"merge",
         "Merge — write the backup&#39;s files over what is here: files of the same name "
         "are overwritten, files only here stay, nothing is set aside"},
        {"skip",
         "Skip — a full restore still replaces the home (set aside first) and keeps the "
         "databases already here; a restore of chosen items leaves those already here as "
         "they are"},
    };
    for (const Label& l : labels) {
      SCOPED_TRACE(l.mode);
      // Looks for the choice itself and then for its explanation, so that a mode cannot be offered
      // without its words. The texts hold &#39; where the page shows an apostrophe.
      EXPECT_TRUE(has(analysed, std::string("name=\"clean_mode\" value=\"") + l.mode + "\""));
      EXPECT_TRUE(has(analysed, l.words)) << analysed.body;
    }
    // Both phrases would be wrong for "skip": a full restore in that mode still replaces the home.
    // They must not turn up anywhere in the page.
    for (const char* untrue : {"leave existing files as they are", "keep what is here"})
      EXPECT_FALSE(has(analysed, untrue)) << untrue;
    // A stored archive's reference is made of its kind, its owner and its file name, here stored,
    // bob and account-bob-1.tar.gz.
    EXPECT_EQ(rtField(analysed, "ref"), "stored:bob:account-bob-1.tar.gz");
    // The administrators' page lets one choose a target and override a block. Neither field may be
    // offered to an owner.
    EXPECT_FALSE(has(analysed, "name=\"override\""));
    EXPECT_FALSE(has(analysed, "name=\"target\""));

    // The post names two archives, alice's in "ref" and bob's in "file". The checks below show
    // that the plan is made for bob's file.
    Reply dryPost = p.Post("bob", "/app/mybackups",
                           {"action=backup-dryrun", "ref=stored:alice:x.tar.gz",
                            "file=account-bob-1.tar.gz", "owner=alice"});
    ASSERT_EQ(dryPost.status, 303) << dryPost.body;
    Reply dry = p.Get("bob", dryPost.header.Get("Location"));
    EXPECT_TRUE(has(dry, "Nothing has been changed.")) << dry.body;
    EXPECT_TRUE(has(dry, "Home directory")) << dry.body;
    EXPECT_TRUE(has(dry, "name=\"file\" value=\"account-bob-1.tar.gz\"")) << dry.body;
    EXPECT_TRUE(has(dry, "name=\"action\" value=\"backup-restore\"")) << dry.body;
    // The plan's address names another owner: bob still sees only his own archive's plan.
    EXPECT_TRUE(has(dry, "Restore bob")) << dry.body;

    // The same mixed request again, now as a real restore: the file in bob's home and the job's
    // owner show that the stored reference to alice's archive had no effect.
    Reply started = p.Post("bob", "/app/mybackups",
                           {"action=backup-restore", "ref=stored:alice:x.tar.gz",
                            "file=account-bob-1.tar.gz", "scope=full", "clean_mode=merge"});
    ASSERT_EQ(started.status, 303) << started.body;
    // Newest job first, as in the administrator's test. The title and the owner checked next are
    // those of the restore just posted.
    std::vector<job::Info> jobs = srv.jobs->AllJobs();
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(jobs.front().Title, "Restore my account");
    EXPECT_EQ(jobs.front().Owner, "bob");
    std::string restoredAt = "/app/mybackups?owner=bob&tab=restore&job=" + jobs.front().ID;
    EXPECT_EQ(started.header.Get("Location"), restoredAt);
    std::string log = rtJobLog(srv, jobs.front().ID);
    EXPECT_EQ(rtJobErr(srv, jobs.front().ID), "") << log;
    // The Restore tab follows the restore's log: bob's own, never on another owner's page.
    std::string card = "id=\"jobcard\" data-job-id=\"" + jobs.front().ID + "\"";
    EXPECT_TRUE(has(p.Get("bob", restoredAt), card));
    // alice asks for the very same job ID on her own page and gets no card, so knowing an ID is
    // not enough to follow another account's log.
    EXPECT_FALSE(has(p.Get("alice", "/app/mybackups?tab=restore&job=" + jobs.front().ID), card));
    EXPECT_EQ(ReadText("/home/bob/notes.txt"), "restored");

    Reply blocked = p.PostFollowed("bob", "/app/mybackups",
                                   {"action=backup-analyze", "file=account-bob-2.tar.gz"});
    EXPECT_TRUE(has(blocked, "Restore blocked")) << blocked.body;
    EXPECT_TRUE(has(blocked, "owned by carol"));
    // This page uses texts from two groups of the catalogue, so both key prefixes are checked.
    EXPECT_FALSE(rtRawKey(blocked, "bka.") || rtRawKey(blocked, "bk.")) << blocked.body;
    // The form's action is missing from the blocked page, which is why the next request has to be
    // put together by hand.
    EXPECT_FALSE(has(blocked, "value=\"backup-restore\""));
    // Posted anyway, the engine refuses it: nothing of carol's changes hands.
    Reply forced = p.panel.Do(
        "POST", "/app/mybackups",
        {"-H", "Cookie: " + p.cookies["bob"], "-H", "X-CSRF-Token: " + p.csrfs["bob"], "-H",
         "X-Requested-With: fetch", "--data-urlencode", "action=backup-restore", "--data-urlencode",
         "file=account-bob-2.tar.gz", "--data-urlencode", "scope=full"});
    std::string forcedJob = jobOf(forced);
    // Called for its wait; the returned log is not needed. The refusal comes from the job and not
    // from the reply, so the error can be read only once the job is over.
    rtJobLog(srv, forcedJob);
    EXPECT_NE(rtJobErr(srv, forcedJob).find("owned by \"carol\""), std::string::npos)
        << rtJobErr(srv, forcedJob);
    EXPECT_EQ(state::Load<model::Site>(*srv.store, "sites", "carol-example")->Owner, "carol");

    // The sealed archive's decrypted copy is bob's alone.
    Reply unlocked =
        p.PostFollowed("bob", "/app/mybackups",
                       {"action=backup-analyze", "file=account-bob-3.tar.gz.enc", "passphrase=pw"});
    // The reference is of the "upload:" kind although the archive was a stored one: what gets
    // analysed is the decrypted copy, not the sealed file in bob's home.
    std::string copy = rtField(unlocked, "ref");
    ASSERT_TRUE(copy.starts_with("upload:")) << unlocked.body;
    // alice sends bob's reference exactly as it is and gets the answer for an archive that does
    // not exist, so the reply does not reveal that there is one.
    Reply alices =
        p.Post("alice", "/app/mybackups", {"action=backup-restore", "ref=" + copy, "scope=full"});
    EXPECT_TRUE(has(alices, "Backup archive not found (it may have expired — re-analyze)."))
        << alices.body;
    // The dry run refuses the same reference on its own path, with a shorter message.
    Reply aliceDry = p.Post("alice", "/app/mybackups", {"action=backup-dryrun", "ref=" + copy});
    EXPECT_TRUE(has(aliceDry, "Backup archive not found.")) << aliceDry.body;
    // The same reference works for bob, which shows that the two refusals above were about who
    // asked and that the copy was still there.
    Reply bobs = p.Post("bob", "/app/mybackups",
                        {"action=backup-restore", "ref=" + copy, "scope=full", "clean_mode=merge"});
    ASSERT_EQ(bobs.status, 303) << bobs.body;
    // The list is a copy taken at one moment, so it is fetched anew after each restore to find the
    // latest job.
    jobs = srv.jobs->AllJobs();
    log = rtJobLog(srv, jobs.front().ID);
    EXPECT_EQ(rtJobErr(srv, jobs.front().ID), "") << log;
    EXPECT_EQ(ReadText("/home/bob/sealed.txt"), "from the sealed one");

    // The sealed archive restored by its name asks for its passphrase, says a wrong one is
    // wrong (never a gzip error in a job), and restores with the right one.
    struct ByName {
      const char* name;
      std::string passphrase;
      std::string says;  // empty: a job that restores
    } byName[] = {
        {"no passphrase", "", "This backup is encrypted. Enter its passphrase to continue."},
        {"a wrong one", "nope", "Wrong passphrase, or the archive is corrupt."},
        {"the right one", "pw", ""},
    };
    for (const ByName& c : byName) {
      SCOPED_TRACE(c.name);
      // Counted before each post, so that a refused passphrase can be shown to have started no job
      // at all.
      size_t before = srv.jobs->AllJobs().size();
      Reply r = p.Post("bob", "/app/mybackups",
                       {"action=backup-restore", "file=account-bob-3.tar.gz.enc",
                        "passphrase=" + c.passphrase, "scope=full", "clean_mode=merge"});
      // A case with a message ends here, with the number of jobs unchanged. The one with an empty
      // text goes on to the redirect and waits for its job.
      if (!c.says.empty()) {
        EXPECT_TRUE(has(r, c.says)) << r.body;
        EXPECT_EQ(srv.jobs->AllJobs().size(), before);
        continue;
      }
      ASSERT_EQ(r.status, 303) << r.body;
      jobs = srv.jobs->AllJobs();
      log = rtJobLog(srv, jobs.front().ID);
      EXPECT_EQ(rtJobErr(srv, jobs.front().ID), "") << log;
    }

    // Scope "components" without a single sel_ field is an empty choice and is refused, rather
    // than taken as a restore of everything.
    Reply none = p.Post("bob", "/app/mybackups",
                        {"action=backup-restore", "file=account-bob-1.tar.gz", "scope=components"});
    EXPECT_TRUE(has(none, "Select at least one item to restore."));
    // The page script gets the refused form's page as such, to show it in place.
    Reply scripted = p.panel.Do(
        "POST", "/app/mybackups",
        {"-H", "Cookie: " + p.cookies["bob"], "-H", "X-CSRF-Token: " + p.csrfs["bob"], "-H",
         "X-Requested-With: fetch", "--data-urlencode", "action=backup-restore", "--data-urlencode",
         "file=account-bob-1.tar.gz", "--data-urlencode", "scope=components"});
    // A started restore answers the script with 200, so the different status lets it tell a
    // refused form from a job to follow.
    EXPECT_EQ(scripted.status, 422);
    EXPECT_TRUE(has(scripted, "Select at least one item to restore."));
    // The name tries to climb out of bob's backup directory into alice's. It is refused as a name,
    // with the message of an invalid file.
    Reply bad = p.PostFollowed("bob", "/app/mybackups",
                               {"action=backup-analyze", "file=../../alice/backups/x.tar.gz"});
    EXPECT_TRUE(has(bad, "Invalid backup file."));
  });
}

// bob's own archive, changed: a record naming alice's site by its identifier, a site in the
// space of alice's site, and addresses of alice's domain. bob's restore from My Backups keeps
// every one of them out, names each in its log and ends with a warning, not as if everything
// had come back.
TEST(RestorePages, AnOwnersChangedArchiveTakesNothingOfAnotherAccount) {
  servertest::InUserSandbox(135000, [] {
    servertest::AccountsPanel p;
    Server& srv = *p.panel.srv;
    // alice's site has its domain as its identifier as well. The first record in bob's archive
    // reuses that identifier under another domain.
    model::Site alices = siteRecord("alice-site.test", "alice-site.test", "alice");
    alices.Created = base::Time::Now().UTC();
    ASSERT_TRUE(state::Save(*srv.store, "sites", alices.ID, alices));
    // The mail domain has an owner of its own in the store, and the refusal of the mailbox below
    // refers to this record.
    model::MailDomain md = mailDomainRecord("alice-site.test", "alice");
    ASSERT_TRUE(state::Save(*srv.store, "maildomains", md.Domain, md));
    auto ids = system::Lookup("bob");
    ASSERT_TRUE(ids);
    ArchiveBuilder b("bob");
    // Three names are at work here: the record is called zz-evil, its identifier is
    // alice-site.test and its domain is bob-evil.test. Saved by its identifier, it would replace
    // alice's site.
    b.record("sites", "zz-evil", siteRecord("alice-site.test", "bob-evil.test", "bob"));
    // This record is consistent in itself and its identifier is free, but the domain lies below
    // alice-site.test and so in the space of alice's site.
    b.record("sites", "shop", siteRecord("shop.alice-site.test", "shop.alice-site.test", "bob"));
    b.record("mailboxes", "m1", mailboxRecord("info", "alice-site.test", ""));
    model::Forward fwd;
    // The source address lies in alice's domain while Local and Domain say sales at bob-site.test.
    // Looking at Domain alone would let it pass, so the source has to be compared with it.
    fwd.Source = "sales@alice-site.test";
    fwd.Local = "sales";
    fwd.Domain = "bob-site.test";
    fwd.Dests = {"x@example.org"};
    b.record("forwards", "f3", fwd);
    fs::create_directories("/home/bob/backups");
    std::string path = b.write("/home/bob/backups/account-bob-20260101-000001.tar.gz");
    ASSERT_EQ(::chown(path.c_str(), ids->UID, ids->GID), 0);

    Reply started = p.Post("bob", "/app/mybackups",
                           {"action=backup-restore", "file=account-bob-20260101-000001.tar.gz",
                            "scope=full", "clean_mode=merge"});
    ASSERT_EQ(started.status, 303) << started.body;
    std::vector<job::Info> jobs = srv.jobs->AllJobs();
    ASSERT_FALSE(jobs.empty());
    // The wait inside comes before JobInfo, whose result is settled only when the job has ended.
    std::string log = rtJobLog(srv, jobs.front().ID);
    auto info = srv.jobs->JobInfo(jobs.front().ID);
    ASSERT_TRUE(info);
    // The job has not failed, since what bob may have is restored, but the result must still show
    // that some items were left out.
    EXPECT_EQ(info->Result, "warning") << log;
    for (const char* line :
         {"!! site bob-evil.test not restored: its identifier \"alice-site.test\" is a site of "
          "another account\n",
          "!! site shop.alice-site.test not restored: shop.alice-site.test lies in "
          "alice-site.test, the domain of a site of another account\n",
          "!! mailbox info@alice-site.test not restored: mail domain alice-site.test belongs to "
          "another account\n",
          "!! forward sales@alice-site.test not restored: sales@alice-site.test is not an address "
          "of bob-site.test\n"})
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // alice's record must be there with its owner and its domain as before. Checking that it
    // exists would not be enough, as a record written over it would exist too.
    auto kept = state::Load<model::Site>(*srv.store, "sites", "alice-site.test");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Owner, "alice");
    EXPECT_EQ(kept->Domain, "alice-site.test");
    // The store is asked for the new domains and for the record's name in the archive, since the
    // site could have been saved under any of them.
    for (const char* gone : {"bob-evil.test", "shop.alice-site.test", "zz-evil"})
      EXPECT_FALSE(srv.store->Exists("sites", gone)) << gone;
    // An address is written with _at_ in place of the @ in the store's keys, so
    // info@alice-site.test is looked up as info_at_alice-site.test.
    EXPECT_FALSE(srv.store->Exists("mailboxes", "info_at_alice-site.test"));
    EXPECT_FALSE(srv.store->Exists("forwards", "sales_at_alice-site.test"));
  });
}

// An archive a download job left in the upload area is analysed from the page's "dl": a sealed
// one asks for its passphrase first; on My Backups only a download made for the owner counts.
TEST(RestorePages, DownloadsAreAnalysedFromTheUploadArea) {
  servertest::InUserSandbox(134000, [] {
    servertest::AccountsPanel p;
    Server& srv = *p.panel.srv;
    std::string uploads = srv.cfg.Path("var/restore-uploads");
    fs::create_directories(uploads);
    ArchiveBuilder b("bob");
    // Written straight into the upload area, where a download job leaves its archive. The file
    // name without .tar.gz is the "dl" value, here 0a0a.
    b.write(uploads + "/0a0a.tar.gz");
    ArchiveBuilder sealedB("bob");
    // The sealed file keeps the plain .tar.gz ending, so its name does not tell that it needs a
    // passphrase.
    std::string sealed = sealedB.write(uploads + "/0b0b.tar.gz");
    ASSERT_TRUE(backup::encryptFileInPlace(sealed, "pw"));

    Reply plain = p.Get("root", "/app/backups?dl=0a0a");
    ASSERT_EQ(plain.status, 200);
    EXPECT_TRUE(has(plain, "Restore bob")) << plain.body;
    // A plain archive is analysed where it lies, so its reference is the download's own name,
    // upload:0a0a.
    EXPECT_EQ(rtField(plain, "ref"), "upload:0a0a");
    // Reached by a link: no override for this analysis.
    EXPECT_FALSE(has(plain, "name=\"override\""));

    Reply ask = p.Get("root", "/app/backups?dl=0b0b");
    EXPECT_TRUE(has(ask, "This backup is encrypted. Enter its passphrase to continue."));
    // The form leads back to the same "dl", so the passphrase posted next is applied to this
    // download. In the page the & is escaped as &amp;.
    EXPECT_TRUE(has(ask, "action=\"/app/backups?tab=restore&amp;dl=0b0b\"")) << ask.body;
    // Nothing but the passphrase is posted; the archive is known from the address.
    Reply wrong = p.Post("root", "/app/backups?tab=restore&dl=0b0b", {"passphrase=nope"});
    EXPECT_TRUE(has(wrong, "Wrong passphrase, or the archive is corrupt.")) << wrong.body;
    Reply unlocked = p.Post("root", "/app/backups?tab=restore&dl=0b0b", {"passphrase=pw"});
    EXPECT_TRUE(has(unlocked, "Restore bob")) << unlocked.body;
    EXPECT_TRUE(rtField(unlocked, "ref").starts_with("upload:"));
    // The decrypted copy gets a reference of its own, so the restore that follows reads the copy
    // and not the sealed download.
    EXPECT_NE(rtField(unlocked, "ref"), "upload:0b0b");
    EXPECT_TRUE(has(p.Get("root", "/app/backups?dl=0c0c"),
                    "Downloaded archive not found (it may have expired — try again)."));

    // bob's page names only downloads made for bob.
    Reply foreign = p.Get("bob", "/app/mybackups?tab=restore&dl=0a0a");
    EXPECT_TRUE(has(foreign, "Downloaded archive not found (it may have expired — try again)."))
        << foreign.body;
    // Up to here 0a0a has no recorded owner: root could open it, while bob got the answer for a
    // missing archive. Once bob is recorded, the same address gives him the analysis, and alice
    // still does not get it.
    ASSERT_TRUE(backup::recordUploadOwner(uploads, "0a0a", "bob"));
    Reply own = p.Get("bob", "/app/mybackups?tab=restore&dl=0a0a");
    EXPECT_TRUE(has(own, "Restore bob")) << own.body;
    EXPECT_TRUE(has(own, "value=\"backup-restore\""));
    EXPECT_FALSE(has(p.Get("alice", "/app/mybackups?tab=restore&dl=0a0a"), "Restore bob"));
  });
}

// The foreign files' messages, the kind of an archive and the Restore tab's place.
TEST(RestorePages, ForeignFilesKindsAndTabs) {
  servertest::Panel panel;
  Server& srv = *panel.srv;
  TempDir dir{"restore-page-test"};
  // Built by hand with parts of the panel, so its functions can be called without a request. The
  // upload directory is a private one in the test's own directory.
  RestoreTab tab({.engine = *srv.restoreEngine,
                  .homes = *srv.homeArchives,
                  .jobs = *srv.jobs,
                  .uploadDir = dir.str() + "/uploads",
                  .pgSnapshotLink = [](const std::string& path, const std::string& ref,
                                       const std::string& label) {
                    // A stand-alone rule for the test: a path ending in cluster.tar.gz counts as a
                    // snapshot. The reference and the label are put into the link, so the expected
                    // text shows what was passed in.
                    return path.ends_with("cluster.tar.gz") ? "/app/pg?ref=" + ref + "&l=" + label
                                                            : std::string();
                  }});
  struct Foreign {
    const char* path;
    // The name the user knows the file by. When it is empty, the name at the end of the path is
    // used, as the label cluster.tar.gz in the first case shows.
    const char* name;
    std::string link, want;
  } foreign[] = {
      {"/x/cluster.tar.gz", "", "/app/pg?ref=file:/x/cluster.tar.gz&l=cluster.tar.gz",
       "This is a PostgreSQL cluster snapshot — restore it from PostgreSQL → Restore."},
      {"/x/u.tar.gz", "shop.SQL.gz.enc", "",
       "This looks like a single database dump, not a panel backup. Import it into one database "
       "from the MySQL or PostgreSQL UI."},
      {"/x/dump.sql", "", "",
       "This looks like a single database dump, not a panel backup. Import it into one database "
       "from the MySQL or PostgreSQL UI."},
      {"/x/u.tar.gz", "photos.tar.gz", "", "This file isn't a valid backup archive."},
  };
  // The test creates no file at these paths, so the names alone decide. In the second case the
  // path ends in u.tar.gz, but the given name shop.SQL.gz.enc marks it as a dump, in spite of its
  // capitals and the .enc ending.
  for (const Foreign& c : foreign) {
    SCOPED_TRACE(c.path);
    ForeignFile f = tab.analyzeForeignFile(c.path, c.name);
    EXPECT_EQ(f.Link, c.link);
    EXPECT_EQ(f.Message, c.want);
  }

  ArchiveBuilder acct("alice");
  std::string account = acct.write(dir.str() + "/a.tar.gz");
  ArchiveBuilder sys("x");
  // The first archive leaves its kind as the builder sets it and is read as "account". This one is
  // changed to "system" before it is written.
  sys.m.Kind = "system";
  std::string system = sys.write(dir.str() + "/s.tar.gz");
  WriteFile(dir.str() + "/junk.tar.gz", "junk");
  // The fallback "?" makes an archive without a readable kind fail the comparison instead of
  // ending the test with an exception.
  EXPECT_EQ(tab.archiveKind(account).value_or("?"), "account");
  EXPECT_EQ(tab.archiveKind(system).value_or("?"), "system");
  // A file that is no archive and a file that does not exist both give an empty result, so a
  // caller has to expect one before it uses the kind.
  EXPECT_FALSE(tab.archiveKind(dir.str() + "/junk.tar.gz"));
  EXPECT_FALSE(tab.archiveKind(dir.str() + "/missing.tar.gz"));
  // The reference is handed in and must come back unchanged in the analysis, as it is what the
  // restore is later started with.
  KindAnalysis a = tab.analyzeByKind(account, "file:" + account, "", "", "a.tar.gz");
  ASSERT_TRUE(a.Restore) << a.Err;
  EXPECT_EQ(a.Restore->Ref, "file:" + account);
  // A system archive gives no restore to offer, and the error points to the tab that handles it.
  // Restore has to be checked before it is used.
  KindAnalysis s = tab.analyzeByKind(system, "file:" + system, "", "", "s.tar.gz");
  EXPECT_FALSE(s.Restore);
  EXPECT_NE(s.Err.find("System backup tab"), std::string::npos) << s.Err;

  struct Tab {
    const char* requested;
    const char* outcome;
    bool step;
    const char* want;
  } tabs[] = {
      {"restore", "", false, "restore"},
      {"tasks", "", true, "restore"},
      {"storage", "restore", false, "restore"},
      {"restore", "storage", false, "storage"},
  };
  // A tab named by the outcome goes before the one asked for: storage with the outcome restore
  // ends on restore, and the other way round. With no outcome, the step flag leads to restore even
  // when tasks was asked for.
  for (const Tab& c : tabs) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(backupResolveTab(c.requested, c.outcome, nullptr, c.step), c.want);
  }
}

}  // namespace
}  // namespace panel::server
