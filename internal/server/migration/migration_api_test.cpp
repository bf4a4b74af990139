/*
 * Exercises the migration endpoints over HTTPS against a running panel, with real users, files and
 * keys. Each test enters a user sandbox and then builds a sourcePanel, whose accounts bob and
 * bob_x share a name prefix to catch loose matching. Whatever the panel must find at its start,
 * such as the scratch directory, the database server or the log sink, is set up before it. The
 * earlier tests send raw requests and look at status, headers and bytes; the last one goes through
 * the migration client, so that both ends of the protocol are held to each other.
 */
#include "internal/server/migration/migration_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/backup/manifest.h"
#include "internal/base/log.h"
#include "internal/codec/codec.h"
#include "internal/db/manager.h"
#include "internal/db/server_testing.h"
#include "internal/migration/client.h"
#include "internal/migration/homefetch.h"
#include "internal/model/backup.h"
#include "internal/server/access/apikey.h"
#include "internal/server/migration/source_panel_testing.h"
#include "internal/server/server_test_fixture.h"
#include "internal/system/admin.h"

namespace panel::server {
namespace {

namespace fs = std::filesystem;
using servertest::Reply;

// A source panel with the accounts bob and bob_x (real users with homes), the API on for
// loopback, and keys: root's (write), bob's write and read-only keys, bob_x's write key.
struct sourcePanel {
  servertest::Panel panel;
  // Both maps are keyed by the labels used in the constructor, such as "bob rw"; keys holds the
  // secret tokens and keyIDs the IDs that may appear in logs.
  std::map<std::string, std::string> keys, keyIDs;
  std::map<std::string, model::Account> accts;

  sourcePanel() {
    servertest::OpenMigrationAPI(panel);
    // Added before the keys that name them as owners.
    for (const char* who : {"bob", "bob_x"}) accts[who] = servertest::AddSourceAccount(panel, who);
    key("admin", "root", "rw");
    key("bob rw", "bob", "rw");
    key("bob ro", "bob", "ro");
    key("bob_x rw", "bob_x", "rw");
  }
  // A method of its own because gtest's fatal assertions need a void function and cannot stand in
  // a constructor. A failure only leaves this method: the label then has no token, and calls made
  // with it carry an empty one.
  void key(const std::string& name, const std::string& owner, const std::string& access) {
    auto k = panel.srv->apiKeys->createAPIKey(owner, "migration test", access, {});
    ASSERT_TRUE(k);
    keys[name] = k->Token;
    keyIDs[name] = k->Key.ID;
  }
  // A JSON request with a key.
  Reply Call(const std::string& who, const std::string& path, const std::string& body = "",
             const std::string& method = "POST") {
    std::vector<std::string> args = {"-H", "Authorization: Bearer " + keys[who]};
    // Without a body neither data nor a content type is sent, as the GET calls need.
    if (!body.empty()) {
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    return panel.Do(method, path, args);
  }
  // A file in the account's home, owned by it.
  void Put(const std::string& user, const std::string& rel, const std::string& text) {
    // The path must be relative: an absolute one would replace the home in this join, and the loop
    // below would never meet the home and never end.
    fs::path p = fs::path(accts[user].Home) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    // Walks up from the file to just below the home. For www/bob.example/index.php it hands over
    // the file, www/bob.example and www, since directories made here would otherwise belong to the
    // test's own user.
    for (fs::path q = p; q != fs::path(accts[user].Home); q = q.parent_path())
      EXPECT_EQ(::lchown(q.c_str(), accts[user].UID, accts[user].GID), 0);
  }
};

TEST(MigrationAPI, GuardAndConfinementOnEveryEndpoint) {
  servertest::InUserSandbox(160000, [] {
    sourcePanel p;
    // The table holds the endpoints that name an account. The server description names none, and
    // the account list is checked separately below.
    struct Endpoint {
      const char* path;
      std::string body;
      const char* method;
      // Set for the endpoints that must also refuse the account's own read-only key.
      bool write;
    } endpoints[] = {
        {"/api/v1/migration/manifest", R"({"account":"bob"})", "POST", false},
        {"/api/v1/migration/backup", R"({"account":"bob"})", "POST", false},
        {"/api/v1/migration/state", R"({"account":"bob"})", "POST", false},
        {"/api/v1/migration/files", R"({"account":"bob"})", "POST", false},
        {"/api/v1/migration/file", R"({"account":"bob","path":"x"})", "POST", false},
        {"/api/v1/migration/files/tar", R"({"account":"bob","paths":["x"]})", "POST", false},
        {"/api/v1/migration/db", R"({"account":"bob","db":"bob_shop"})", "POST", false},
        {"/api/v1/migration/suspend", R"({"account":"bob"})", "POST", true},
        {"/api/v1/migration/dns/addip", R"({"account":"bob","domain":"bob.example"})", "POST",
         true},
        {"/api/v1/migration/access?account=bob", "", "GET", false},
    };
    for (const Endpoint& e : endpoints) {
      SCOPED_TRACE(e.path);
      // Another owner's key: refused before anything else, also for accounts that do not exist.
      Reply other = p.Call("bob_x rw", e.path, e.body, e.method);
      // Several bodies would fail for other reasons too: the addip one has no addresses and would
      // earn a 400. Getting 403 shows that the permission check comes first.
      EXPECT_EQ(other.status, 403) << other.body;
      // Compared in full, so that each endpoint gives the same refusal and none adds a detail
      // about the account.
      EXPECT_EQ(other.body,
                "{\"code\":\"forbidden\",\"error\":\"not permitted for this account\"}\n");
      EXPECT_EQ(other.header.Get("Cache-Control"), "no-store");
      if (e.write) {
        // Here the account is the key's own, so the refusal can only come from the key's access
        // level.
        Reply ro = p.Call("bob ro", e.path, e.body, e.method);
        EXPECT_EQ(ro.status, 403);
        EXPECT_NE(ro.body.find("this API key is read-only"), std::string::npos);
      }
    }
    // A missing key is 401, unlike the 403 for a key that lacks permission.
    Reply noKey = p.panel.Do("GET", "/api/v1/migration/accounts");
    EXPECT_EQ(noKey.status, 401);
    EXPECT_EQ(noKey.header.Get("Cache-Control"), "no-store");

    // The account list: every account for the administrator, the owner's own row otherwise.
    Reply all = p.Call("admin", "/api/v1/migration/accounts", "", "GET");
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_NE(all.body.find("\"username\":\"bob\""), std::string::npos);
    EXPECT_NE(all.body.find("\"username\":\"bob_x\""), std::string::npos);
    Reply own = p.Call("bob ro", "/api/v1/migration/accounts", "", "GET");
    ASSERT_EQ(own.status, 200);
    EXPECT_NE(own.body.find("\"username\":\"bob\""), std::string::npos);
    // The other account must not show up anywhere in the body, not just not as a row.
    EXPECT_EQ(own.body.find("bob_x"), std::string::npos);

    // The query alone names the account when there is no body.
    Reply q = p.panel.Do("POST", "/api/v1/migration/manifest?account=bob_x",
                         {"-H", "Authorization: Bearer " + p.keys["bob rw"]});
    // A name given in the query is held to the same rule as one in a body.
    EXPECT_EQ(q.status, 403);
    Reply m = p.panel.Do("POST", "/api/v1/migration/manifest?account=bob",
                         {"-H", "Authorization: Bearer " + p.keys["bob rw"]});
    ASSERT_EQ(m.status, 200) << m.body;
    EXPECT_NE(m.body.find("\"kind\":\"account\""), std::string::npos);

    // Database names: the account's name space, by the longest account prefix.
    struct DBCase {
      const char* who;
      const char* body;
      int status;
    } dbs[] = {
        {"bob rw", R"({"account":"bob","db":"bobby_shop"})", 403},
        {"bob rw", R"({"account":"bob","db":"shop"})", 403},
        {"bob rw", R"({"account":"bob","db":"bob_shop-old"})", 403},
        {"bob rw", R"({"account":"bob","db":"bob_x_shop"})", 403},
        // No MySQL server here: the dump fails before its first byte.
        {"bob rw", R"({"account":"bob","db":"bob_shop"})", 500},
    };
    // bobby_shop begins with bob but not with bob_; shop has no prefix; bob_shop-old has the right
    // prefix but is refused for the rest of its name; bob_x_shop falls to the longer account name
    // bob_x.
    for (const DBCase& c : dbs) {
      SCOPED_TRACE(c.body);
      Reply r = p.Call(c.who, "/api/v1/migration/db", c.body);
      EXPECT_EQ(r.status, c.status) << r.body;
      // The 500 case is as telling as the refusals: its text shows that the name was accepted and
      // the dump was tried.
      std::string want =
          c.status == 403 ? "database not in the account namespace" : "database dump failed: ";
      EXPECT_NE(r.body.find(want), std::string::npos) << r.body;
    }

    // Unknown accounts, as an administrator names them.
    EXPECT_EQ(p.Call("admin", "/api/v1/migration/backup", R"({"account":"nobody"})").status, 404);
    EXPECT_EQ(p.Call("admin", "/api/v1/migration/state", R"({"account":"nobody"})").status, 500);
    // The account does not exist either, but the empty address list is refused before any zone is
    // looked up.
    Reply dnsEmpty = p.Call("admin", "/api/v1/migration/dns/addip",
                            R"({"account":"nobody","domain":"x.example","ips":[]})");
    EXPECT_EQ(dnsEmpty.status, 400);
    EXPECT_NE(dnsEmpty.body.find("domain and ips are required"), std::string::npos);
    // No zone was created for bob, so the search finds none; the answer shows the domain in lower
    // case although it was sent in mixed case.
    Reply dnsNone = p.Call("admin", "/api/v1/migration/dns/addip",
                           R"({"account":"bob","domain":"WWW.Bob.example","ips":["192.0.2.1"]})");
    EXPECT_EQ(dnsNone.status, 404);
    EXPECT_NE(dnsNone.body.find("this server is not authoritative for www.bob.example"),
              std::string::npos);
  });
}

TEST(MigrationAPI, HomeFilesAreListedAndServedOnlyBeneathTheHome) {
  servertest::InUserSandbox(160000, [] {
    sourcePanel p;
    p.Put("bob", "www/bob.example/index.php", "<?php echo 'bob';");
    p.Put("bob", "www/shop.example/a.txt", "shop");
    // Its name begins with that of the skipped site shop.example, so a skip by bare prefix would
    // wrongly drop it.
    p.Put("bob", "www/shop.example2/a.txt", "shop2");
    // This file and the one in node_modules are expected to be missing from the listing without
    // being named in a skip list.
    p.Put("bob", "backups/old.tar.gz", "old");
    p.Put("bob", "node_modules/m.js", "m");
    p.Put("bob", "root-only", "secret");
    std::string home = p.accts["bob"].Home;
    // Put has just given the file to bob. It goes back to root with mode 0600, so that a read with
    // bob's ids must fail.
    ASSERT_EQ(::chown((home + "/root-only").c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod((home + "/root-only").c_str(), 0600), 0);
    // A link that leads out of the home: it may be listed, but nothing may be read through it.
    fs::create_symlink("/etc", home + "/etc-link");

    // A read-only key is enough for the listing.
    Reply list = p.Call("bob ro", "/api/v1/migration/files",
                        R"({"account":"bob","skip_sites":["shop.example"]})");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_NE(list.body.find("\"path\":\"www/bob.example/index.php\""), std::string::npos);
    EXPECT_NE(list.body.find("\"path\":\"www/shop.example2/a.txt\""), std::string::npos);
    // The trailing slash matters: without it the search would also hit www/shop.example2.
    EXPECT_EQ(list.body.find("www/shop.example/"), std::string::npos);
    EXPECT_EQ(list.body.find("backups/"), std::string::npos);
    EXPECT_EQ(list.body.find("node_modules"), std::string::npos);
    // Listed as the link itself with size 0, and not followed into /etc.
    EXPECT_NE(list.body.find("\"path\":\"etc-link\",\"size\":0"), std::string::npos);
    // The owner's key reads as the owner: no digest for what only root may read.
    size_t at = list.body.find("\"path\":\"root-only\"");
    ASSERT_NE(at, std::string::npos);
    // Cuts out the text from the path to the closing brace of its entry, so that the digests of
    // other files do not count.
    EXPECT_EQ(list.body.substr(at, list.body.find('}', at) - at).find("md5"), std::string::npos);

    // The refusals come in three kinds: an empty path is 400, a path that leaves the home, crosses
    // a link or lies in an excluded directory is "not a syncable file", and a regular file that
    // bob may not read is "cannot open file".
    struct Case {
      const char* path;
      int status;
      std::string body;
    } cases[] = {
        {"www/bob.example/index.php", 200, "<?php echo 'bob';"},
        {"etc-link/passwd", 404, "not a syncable file"},
        {"../../etc/passwd", 404, "not a syncable file"},
        {"etc-link", 404, "not a syncable file"},
        {"x/../backups/old.tar.gz", 404, "not a syncable file"},
        {"root-only", 404, "cannot open file"},
        {"", 400, "invalid path"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      // The path is pasted into the JSON unescaped, which works because no case contains a quote
      // or a backslash.
      Reply r = p.Call("bob ro", "/api/v1/migration/file",
                       std::string(R"({"account":"bob","path":")") + c.path + "\"}");
      EXPECT_EQ(r.status, c.status) << r.body;
      if (c.status == 200) {
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header.Get("Content-Type"), "application/octet-stream");
      } else {
        EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
      }
    }

    // The same paths at once: one tar stream, as tar reads it, of the one file that may be
    // read; a path that is no path refuses the whole batch.
    std::string asked;
    // Joins the case paths with commas and leaves out the empty one, which would refuse the whole
    // batch and is tried on its own below.
    for (const Case& c : cases)
      if (*c.path) asked += std::string(asked.empty() ? "" : ",") + "\"" + c.path + "\"";
    Reply batch = p.Call("bob ro", "/api/v1/migration/files/tar",
                         R"({"account":"bob","paths":[)" + asked + "]}");
    ASSERT_EQ(batch.status, 200) << batch.body;
    EXPECT_EQ(batch.header.Get("Content-Type"), "application/x-tar");
    std::string tarFile = p.panel.tmp / "batch.tar";
    std::ofstream(tarFile, std::ios::binary) << batch.body;
    // Six paths were asked for and one member comes back: the other five are skipped without
    // breaking the stream for tar.
    EXPECT_EQ(httpd::httptest::RunCommand("tar -tf " + tarFile).out, "www/bob.example/index.php\n");
    EXPECT_EQ(httpd::httptest::RunCommand("tar -xOf " + tarFile).out, "<?php echo 'bob';");
    // A good path next to the empty one: the answer must be an error, not a tar of the good path
    // alone.
    Reply refused = p.Call("bob ro", "/api/v1/migration/files/tar",
                           R"({"account":"bob","paths":["www/bob.example/index.php",""]})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("invalid path"), std::string::npos) << refused.body;
  });
}

// Whether the scratch area holds an export's stage.
bool stageLeft() {
  // temp_directory_path follows TMPDIR, so the answer covers only the calling test's stages if
  // that test has set a directory of its own.
  for (auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    if (e.path().filename().string().starts_with("panelbak-")) return true;
  }
  return false;
}

TEST(MigrationAPI, TheArchiveStreamsAndItsStageGoes) {
  servertest::InUserSandbox(160000, [] {
    // Stages go below TMPDIR: this test's own, apart from those of tests running beside it.
    httpd::httptest::TempDir scratch;
    // Mode 1777, as /tmp usually has: users other than root can create entries in it but not
    // remove each other's.
    fs::permissions(scratch.path, fs::perms::all | fs::perms::sticky_bit);
    ::setenv("TMPDIR", scratch.path.c_str(), 1);
    // Built after TMPDIR is set, so that the panel's stages land in the scratch directory.
    sourcePanel p;
    p.Put("bob", "www/bob.example/index.php", "<?php echo 'bob';");
    p.Put("bob", "www/shop.example/index.php", "shop");
    p.Put("bob", "www/shop.example2/index.php", "shop2");
    // Enough incompressible bytes that the stream outlasts a reader that leaves early.
    ASSERT_EQ(httpd::httptest::RunCommand("head -c 33554432 /dev/urandom > " + p.accts["bob"].Home +
                                          "/big.bin")
                  .status,
              0);
    Reply r = p.Call("bob rw", "/api/v1/migration/backup",
                     R"({"account":"bob","skip_sites":["shop.example"]})");
    // Only the first 200 bytes are printed on failure, since the body may be a large binary
    // archive.
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_EQ(r.header.Get("Content-Type"), "application/gzip");
    EXPECT_EQ(r.header.Get("Content-Disposition"), "attachment; filename=\"bob.tar.gz\"");
    std::string dir = p.panel.tmp / "x";
    fs::create_directories(dir);
    std::ofstream(dir + "/bob.tar.gz", std::ios::binary) << r.body;
    auto members = httpd::httptest::RunCommand("tar -tzf " + dir + "/bob.tar.gz");
    ASSERT_EQ(members.status, 0);
    // The first line of the member list is the first member in the stream: the manifest must lead.
    EXPECT_EQ(members.out.substr(0, members.out.find('\n')), "manifest.json");
    ASSERT_EQ(httpd::httptest::RunCommand("tar -xzf " + dir + "/bob.tar.gz -C " + dir).status, 0);
    // The home is an archive of its own inside the outer one, so the skipped site has to be looked
    // for in there.
    auto home = httpd::httptest::RunCommand("tar -tzf " + dir + "/home.tar.gz");
    EXPECT_NE(home.out.find("www/bob.example/index.php"), std::string::npos) << home.out;
    EXPECT_NE(home.out.find("www/shop.example2/index.php"), std::string::npos);
    EXPECT_EQ(home.out.find("www/shop.example/"), std::string::npos);
    EXPECT_FALSE(stageLeft());

    // A reader that hangs up after the first bytes: the stage goes all the same.
    std::string cmd =
        "curl -sk --http1.1 -X POST -H 'Authorization: Bearer " + p.keys["bob rw"] +
        "' -H 'Content-Type: application/json' --data-binary '{\"account\":\"bob\"}' " +
        p.panel.https->URL("/api/v1/migration/backup") + " | head -c 1000 | wc -c";
    // head exits after 1000 bytes and closes the pipe, so curl can no longer write and drops the
    // connection while most of the 32 MiB file is still unsent.
    auto cut = httpd::httptest::RunCommand(cmd);
    // The full 1000 bytes show that the stream had begun, so the cut fell inside it and not before
    // it.
    EXPECT_EQ(cut.out, "1000\n");
    // The handler notices the hang-up at its next write; the stage goes when it returns.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Looks every 50 ms and stops as soon as the stage is gone; the 30 seconds are only an upper
    // bound, and the check after the loop decides.
    while (stageLeft() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(stageLeft());
  });
}

TEST(MigrationAPI, ADatabaseDumpStreamsFromARealServer) {
  if (!db::testing::HaveMariaDB()) GTEST_SKIP() << "mariadb-server is not installed";
  servertest::InUserSandbox(
      160000,
      [] {
        db::testing::StartMariaDBAsInstalled();
        // A fatal assertion inside the helper only returns from the helper, so its outcome has to
        // be asked for here.
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        sourcePanel p;
        // The server was started by the test and not through the panel, so its record is written
        // straight into the panel's store.
        db::Record rec{"mariadb", "mariadb", "", "mariadb", base::Time::Now()};
        ASSERT_TRUE(state::Save(*p.panel.srv->store, "db", "server", rec));
        // The database name starts with bob_, which places it in bob's name space and lets the
        // request get as far as the dump.
        ASSERT_TRUE(
            db::Manager::runSQLRoot("mariadb",
                                    "CREATE DATABASE bob_shop; CREATE TABLE bob_shop.t (a INT); "
                                    "INSERT INTO bob_shop.t VALUES (42);"));
        Reply r = p.Call("bob ro", "/api/v1/migration/db", R"({"account":"bob","db":"bob_shop"})");
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
        EXPECT_EQ(r.header.Get("Content-Type"), "application/gzip");
        // So small a dump stays below the 64 KiB held back, so this also covers the path where
        // only the final flush sends the headers and the body.
        EXPECT_EQ(r.header.Get("Content-Disposition"), "attachment; filename=\"bob_shop.sql.gz\"");
        std::string file = p.panel.tmp / "bob_shop.sql.gz";
        std::ofstream(file, std::ios::binary) << r.body;
        // gunzip -t checks the length and checksum at the end of the data, so a dump cut short
        // would fail here.
        EXPECT_EQ(httpd::httptest::RunCommand("gunzip -t " + file).status, 0);
        auto sqlText = httpd::httptest::RunCommand("gunzip -c " + file);
        EXPECT_NE(sqlText.out.find("INSERT INTO `t` VALUES"), std::string::npos);
        // A database that is not there fails before its first byte.
        Reply none =
            p.Call("bob ro", "/api/v1/migration/db", R"({"account":"bob","db":"bob_none"})");
        // The name lies in bob's name space, so it passes that check and fails in the dump itself.
        // A 500 is possible only because no byte had been sent by then.
        EXPECT_EQ(none.status, 500);
        EXPECT_NE(none.body.find("database dump failed: "), std::string::npos);
      },
      /*net=*/true);
}

// The lines the panel logs while it lives.
struct logCapture {
  // Requests are served while the test runs, so lines can arrive from other threads during a read.
  std::mutex mu;  // guards text
  std::string text;
  logCapture() {
    // The sink keeps a pointer to this object, so the object must stay where it is until the
    // destructor takes the sink away.
    base::SetLogSink([this](std::string_view line) {
      std::scoped_lock lock(mu);
      text.append(line);
    });
  }
  ~logCapture() { base::SetLogSink(nullptr); }
  // Returns a copy made under the lock, so the caller can search it while more lines come in.
  std::string str() {
    std::scoped_lock lock(mu);
    return text;
  }
};

TEST(MigrationAPI, AClientOfAnotherPanelCallsEveryOperation) {
  // Ids the account manager takes for hosting accounts: the suspension goes through it.
  servertest::InUserSandbox(29000, [] {
    // Declared before the panel and so destroyed after it: lines logged during the panel's
    // shutdown still find a living sink.
    logCapture logs;
    sourcePanel p;
    p.Put("bob", "www/bob.example/index.php", "<?php echo 'bob';");
    p.Put(
        "bob", ".ssh/authorized_keys",
        "# keys\nssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl "
        "bob@laptop\n");
    // A stored connection with a token, there to show later that the state bundle leaves the
    // secret out.
    model::CloudConn cloud;
    cloud.ID = "c1";
    cloud.Owner = "bob";
    cloud.Token = "oauth-secret";
    ASSERT_TRUE(state::Save(*p.panel.srv->store, "cloudconns", "c1", cloud));

    std::string url = p.panel.https->URL("");
    // The client is built with the fingerprint to expect from the server, so it is probed first.
    auto pin = migration::probeFingerprint(url);
    ASSERT_TRUE(pin) << pin.error().message();
    auto made = migration::newMigClient(url, p.keys["bob rw"], *pin);
    ASSERT_TRUE(made);
    // The first star opens the result and the second the pointer in it; made must outlive this
    // reference.
    const migration::migClient& c = **made;

    auto who = c.whoami();
    ASSERT_TRUE(who) << who.error().message();
    EXPECT_EQ(who->User, "bob");
    EXPECT_EQ(who->Role, "user");
    EXPECT_EQ(who->Access, "rw");
    auto info = c.serverInfo();
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->BackendPort, 8080);
    auto accounts = c.accounts();
    ASSERT_TRUE(accounts);
    // An owner's key sees one row, although the panel has two accounts.
    ASSERT_EQ(accounts->size(), 1u);
    EXPECT_EQ((*accounts)[0].Username, "bob");
    auto m = c.manifest("bob");
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Kind, "account");
    EXPECT_EQ(m->Account, "bob");
    auto foreign = c.manifest("bob_x");
    ASSERT_FALSE(foreign);
    // The client puts "remote panel: " in front of the text the server answered, so the user can
    // tell which side refused.
    EXPECT_EQ(foreign.error().message(), "remote panel: not permitted for this account");
    auto listed = c.files("bob", nullptr);
    ASSERT_TRUE(listed) << listed.error().message();
    // An MD5 digest is 16 bytes, hence 32 hex digits; an empty one would mean that the file could
    // not be read.
    EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [](const migration::syncFile& f) {
      return f.Path == "www/bob.example/index.php" && f.MD5.size() == 32;
    }));
    // Every listed file at once, placed as the destination places them, each as listed.
    migration::HomeTarget into{.Home = p.panel.tmp / "into"};
    fs::create_directories(into.Home);
    // Holds pointers into listed, which must therefore stay alive and unchanged until the batch is
    // done.
    std::vector<const migration::syncFile*> all;
    // Links are left out, as the endpoint does not serve them as files and the count below would
    // not match.
    for (const migration::syncFile& f : *listed)
      if (f.Link.empty()) all.push_back(&f);
    base::StringWriter batchLog;
    migration::BatchResult batch = migration::fetchBatch(c, "bob", into, all, batchLog);
    // Both checks are needed: the stream must not have broken off, and each file asked for must
    // have been placed.
    EXPECT_FALSE(batch.lost) << batchLog.str();
    EXPECT_EQ(batch.placed.size(), all.size()) << batchLog.str();
    std::ifstream placed(into.Home + "/www/bob.example/index.php");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(placed)), {}), "<?php echo 'bob';");

    // The archive: members that match its checksums, as sha256sum sees them.
    std::string archive = p.panel.tmp / "bob.tar.gz", unpacked = p.panel.tmp / "bob";
    {
      // The inner block closes the file before tar reads it; otherwise its last bytes could still
      // be in the stream's buffer.
      std::ofstream out(archive, std::ios::binary);
      struct fileSink : base::Writer {
        std::ofstream& o;
        explicit fileSink(std::ofstream& o) : o(o) {}
        // Reports success whatever the file stream does, so a failed write would surface only when
        // the archive is unpacked and its checksums are compared.
        base::Result<void> Write(std::string_view d) override {
          o.write(d.data(), static_cast<std::streamsize>(d.size()));
          return {};
        }
      } sink(out);
      auto got = c.download("bob", nullptr, sink);
      ASSERT_TRUE(got) << got.error().message();
    }
    fs::create_directories(unpacked);
    ASSERT_EQ(httpd::httptest::RunCommand("tar -xzf " + archive + " -C " + unpacked).status, 0);
    backup::Manifest staged;
    std::ifstream mf(unpacked + "/manifest.json");
    std::string manifestText((std::istreambuf_iterator<char>(mf)), {});
    ASSERT_TRUE(codec::DecodeJSON(manifestText, staged));
    // Without this check an empty list would let the loop below pass with nothing verified.
    ASSERT_FALSE(staged.Checksums.empty());
    for (const auto& [member, sum] : staged.Checksums) {
      SCOPED_TRACE(member);
      auto out = httpd::httptest::RunCommand("cd " + unpacked + " && sha256sum " + member);
      // sha256sum prints 64 hex digits and then the file name, so only the digits are compared.
      EXPECT_EQ(out.out.substr(0, 64), sum);
    }
    EXPECT_NE(logs.str().find("api migration: key \"" + p.keyIDs["bob rw"] +
                              "\" (bob) exporting account \"bob\" to 127.0.0.1"),
              std::string::npos)
        << logs.str();
    // The key's ID may appear in the log, as just checked, but its token must not.
    EXPECT_EQ(logs.str().find(p.keys["bob rw"]), std::string::npos);

    // The state bundle: no home, credentials cleared.
    base::StringWriter bundle;
    auto got = c.stateBundle("bob", nullptr, bundle);
    ASSERT_TRUE(got) << got.error().message();
    std::string bundleFile = p.panel.tmp / "state.tar.gz", bundleDir = p.panel.tmp / "state";
    std::ofstream(bundleFile, std::ios::binary) << bundle.str();
    fs::create_directories(bundleDir);
    ASSERT_EQ(httpd::httptest::RunCommand("tar -xzf " + bundleFile + " -C " + bundleDir).status, 0);
    // The home archive is what sets the full export apart from the state bundle.
    EXPECT_FALSE(fs::exists(bundleDir + "/home.tar.gz"));
    std::ifstream cf(bundleDir + "/state/cloudconns/c1.toml");
    std::string cloudText((std::istreambuf_iterator<char>(cf)), {});
    // The record itself is kept with its token emptied; "oauth-secret" must not travel.
    EXPECT_NE(cloudText.find("token = \"\""), std::string::npos) << cloudText;

    base::StringWriter dump;
    auto dumped = c.dbDump("bob", "bob_shop", dump);
    // This test starts no database server, so the dump fails before its first byte and reaches the
    // client as an error, not as an empty dump.
    ASSERT_FALSE(dumped);
    EXPECT_TRUE(dumped.error().message().starts_with("remote panel: database dump failed: "))
        << dumped.error().message();

    migration::MigrateAccessReport rep = c.accessReport("bob");
    // The access report carries its failure in its own Err field rather than in a result, so this
    // is checked before the other fields.
    EXPECT_EQ(rep.Err, "");
    EXPECT_EQ(rep.Shell, "/bin/bash");
    // The file has two lines, but the first is a comment and must not count as a key.
    ASSERT_EQ(rep.SSHKeys.size(), 1u);
    EXPECT_EQ(rep.SSHKeys[0].Comment, "bob@laptop");

    auto added = c.addSiteIP("bob", "www.bob.example", {"192.0.2.10"});
    ASSERT_TRUE(added) << added.error().message();
    // The server answers 404 because bob has no zone for the domain. The client turns that into a
    // success with the value false: nothing was added, which is no failure of the migration.
    EXPECT_FALSE(*added);

    // Suspending its own account shuts the owner's key out.
    auto suspended = c.suspend("bob");
    ASSERT_TRUE(suspended) << suspended.error().message();
    // Read straight from the store, as the key can no longer ask the panel.
    EXPECT_TRUE(state::Load<model::Account>(*p.panel.srv->store, "accounts", "bob")->Suspended);
    auto after = c.whoami();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "remote panel: the key's account is inactive");
  });
}

}  // namespace
}  // namespace panel::server
