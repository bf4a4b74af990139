/*
 * Tests the wizard endpoint with requests to a running panel, and the island's mount by calling
 * migrateIsland directly. The endpoint tests each build an apiPanels, whose constructor saves the
 * source as a connection so that later calls can name it by conn. They send requests through Call
 * and compare the JSON reply with the expected model, and the first test also checks the batch
 * stored on the destination. The mount test needs no panel, only a bundle directory, a wizard
 * model and a page.
 */
#include "internal/server/migration/migrate_api.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "internal/base/temp_dir_testing.h"
#include "internal/codec/codec.h"
#include "internal/migration/client.h"
#include "internal/server/access/apikey.h"
#include "internal/server/migration/source_panel_testing.h"
#include "internal/server/server_test_fixture.h"

namespace panel::server {
namespace {

using servertest::has;
using servertest::Reply;

// The keys of a JSON object's members, sorted.
std::set<std::string> memberKeys(const codec::Node& n) {
  // The set drops order and repeats, so a comparison tells which keys are there, not how often or
  // in what sequence they were sent.
  std::set<std::string> keys;
  for (const codec::Member& m : n.members) keys.insert(m.Key(codec::Keys::JSON));
  return keys;
}

// A source panel with the accounts alice and bob (real users) and its migration API open to
// loopback, and a destination whose administrator root has saved a connection to it; erin is
// an account user of the destination.
struct apiPanels {
  // The source stays alive beside the target because the wizard fetches the accounts from it while
  // answering; the model test takes its HTTPS server away to see the difference.
  servertest::AccountsPanel source;
  servertest::Panel target;
  std::string cookie, userCookie, conn;

  // The order matters: the source's API is opened and root made an administrator first, then the
  // key is created, and only then can the connection be saved with that key and the fingerprint
  // probed from the running source.
  apiPanels() {
    servertest::OpenMigrationAPI(source.panel);
    EXPECT_TRUE(target.srv->cfg.Update([](config::Config& c) { c.Auth.AdminUsers = {"root"}; }));
    target.AddAccount("erin");
    auto key = source.panel.srv->apiKeys->createAPIKey("root", "migration", "rw", {});
    EXPECT_TRUE(key);
    std::string url = source.panel.https->URL("");
    cookie = target.Cookie("root", "admin");
    userCookie = target.Cookie("erin", "user");
    Reply saved = servertest::PostForm(
        target, cookie, "/app/migrate",
        {"action=panel-save", "label=old box", "url=" + url, "token=" + key->Token,
         "fingerprint=" + *migration::probeFingerprint(url), "role=admin", "access=rw"});
    // A successful save answers with a redirect, and its Location is the only place the new
    // connection's id is read from.
    EXPECT_EQ(saved.status, 303) << saved.body;
    std::string loc = saved.header.Get("Location");
    // Takes everything after the first "=", so a Location ending in "?conn=abc" gives "abc". This
    // relies on the id being the last thing in the address. Without any "=", npos + 1 wraps to 0
    // and conn becomes the whole Location.
    conn = loc.substr(loc.find('=') + 1);
  }
  Reply Call(const std::string& who, const std::string& method, const std::string& query,
             std::vector<std::string> fields) {
    // The CSRF token matching the cookie goes with every request, so a refused post in the cases
    // is refused for the reason under test and not for a missing token.
    std::vector<std::string> args = {"-H", "Cookie: " + who, "-H",
                                     "X-CSRF-Token: " + target.CSRF(who)};
    // curl encodes what follows the first "=" of each field, so "conn=  " arrives as two blanks
    // and the name stays as written.
    for (std::string& f : fields) args.insert(args.end(), {"--data-urlencode", f});
    return target.Do(method, "/app/migrate/api" + query, args);
  }
  model::MigrationBatch batch() {
    // Batches are stored per user and connection, and this always reads root's. A batch that was
    // never stored reads as an empty one, so an empty selection also stands for "nothing saved".
    auto b = state::Load<model::MigrationBatch>(*target.srv->store, "migbatches", "root-" + conn);
    return b ? *b : model::MigrationBatch{};
  }
};

// The cases share one pair of panels and run in order, each starting from the batch the previous
// ones left. Moving the case that selects alice would change what the cases around it expect.
TEST(MigrateAPI, AnswersEachRequestAsTheWizardWould) {
  servertest::InUserSandbox(48000, [] {
    apiPanels p;
    const std::string c = "conn=" + p.conn;
    struct Case {
      const char* name;
      bool admin;
      std::string method, query;
      std::vector<std::string> fields;
      int status;
      std::string body;                        // the whole body, when set
      std::vector<std::string> holds;          // parts of the body otherwise
      std::vector<std::string> batchSelected;  // the batch's selection afterwards
    };
    const std::string admins = "{\"error\":\"admins only\"}\n";
    const std::string noConn = "{\"error\":\"no source panel selected\"}\n";
    const std::string unknown = "{\"error\":\"unknown wizard action\"}\n";
    // The selection from the first accepted "select" onwards. The later cases post no sel, so
    // finding alice there shows that saving decisions or merely reading keeps the stored
    // selection.
    const std::vector<std::string> alice = {"alice"};
    // clang-format off
    const Case cases[] = {
        {"an account user", false, "GET", "?" + c, {}, 403, admins, {}, {}},
        {"an account user's post", false, "POST", "", {c, "action=select", "sel=alice"}, 403,
         admins, {}, {}},
        {"no connection", true, "GET", "?step=select", {}, 400, noConn, {}, {}},
        {"a blank connection", true, "POST", "", {"conn=  ", "action=select"}, 400, noConn, {},
         {}},
        {"an unknown action changes nothing", true, "POST", "?step=compat",
         {c, "action=x", "sel=alice"}, 400, unknown, {}, {}},
        {"a post without an action", true, "POST", "", {c}, 400, unknown, {}, {}},
        {"a get without step shows the select step", true, "GET", "?" + c, {}, 200, "",
         {"\"Step\":\"select\"", "\"Username\":\"alice\"", "\"Username\":\"bob\"",
          "\"Verdict\":\"unassessed\"", "\"Work\":[]", "\"Review\":[]", "\"Err\":\"\""}, {}},
        {"the connection from the query, trimmed", true, "GET", "?conn=%20" + p.conn + "%20", {},
         200, "", {"\"Step\":\"select\"", "\"ConnLabel\":\"old box\""}, {}},
        {"one selected account has no batch decisions", true, "POST", "?step=compat",
         {c, "action=select", "sel=alice"}, 200, "",
         {"\"Step\":\"compat\"", "\"Bulk\":[]", "\"Username\":\"alice\",\"Target\":\"alice\""},
         alice},
        {"the step named, not the one the action leads to", true, "POST", "?step=review",
         {c, "action=decisions", "method=files", "suspend=1"}, 200, "",
         {"\"Step\":\"review\"", "\"Method\":\"files\"", "\"Suspend\":true"}, alice},
        {"an unknown step shows the select step", true, "GET", "?" + c + "&step=nope", {}, 200,
         "", {"\"Step\":\"select\"", "\"Selected\":true"}, alice},
    };
    // clang-format on
    for (const Case& tc : cases) {
      SCOPED_TRACE(tc.name);
      Reply r = p.Call(tc.admin ? p.cookie : p.userCookie, tc.method, tc.query, tc.fields);
      EXPECT_EQ(r.status, tc.status) << r.body.substr(0, 400);
      EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
      // Error replies are compared whole, including the final newline; for the others body is
      // empty and only the parts in holds are looked for.
      if (!tc.body.empty()) {
        EXPECT_EQ(r.body, tc.body);
      }
      for (const std::string& part : tc.holds) EXPECT_TRUE(has(r, part)) << part << "\n" << r.body;
      EXPECT_FALSE(has(r, "Island"));
      // Checked after refusals too: the posts by erin, with a blank connection or with an unknown
      // action must leave root's selection empty.
      EXPECT_EQ(p.batch().Selected, tc.batchSelected);
    }
  });
}

// The reply is the model by its field names, each list an array even when empty, the server
// descriptions by their record's own keys; with the source gone only the error is filled.
TEST(MigrateAPI, SendsTheModelByItsFieldNames) {
  servertest::InUserSandbox(48500, [] {
    apiPanels p;
    Reply up = p.Call(p.cookie, "GET", "?conn=" + p.conn, {});
    ASSERT_EQ(up.status, 200);
    auto model = codec::ParseJSON(up.body);
    ASSERT_TRUE(model) << up.body;
    // The comparison is exact in both directions, so a field added to the model's JSON fails here
    // just as a missing one does.
    const std::set<std::string> fields = {
        "ConnID",   "ConnLabel", "IsAdmin",     "Whoami",        "Step",       "Steps",
        "Local",    "Server",    "Divergences", "LocalAccounts", "Rows",       "Total",
        "Selected", "Ready",     "Decide",      "Blocked",       "Unassessed", "Work",
        "Bulk",     "Prereqs",   "Review",      "Method",        "Verify",     "Suspend",
        "DNS",      "Override",  "CanReview",   "Blockers",      "Err"};
    EXPECT_EQ(memberKeys(*model), fields);
    EXPECT_EQ(memberKeys(*model->Find("Whoami", codec::Keys::JSON)),
              (std::set<std::string>{"PanelVersion", "User", "Role", "Access"}));
    EXPECT_EQ(memberKeys(model->Find("Steps", codec::Keys::JSON)->items.at(0)),
              (std::set<std::string>{"Key", "Label", "Num", "Active", "Done", "Enabled"}));
    EXPECT_EQ(memberKeys(model->Find("Rows", codec::Keys::JSON)->items.at(0)),
              (std::set<std::string>{"Username", "Plan", "DiskMB", "Sites", "Mailboxes",
                                     "Databases", "PGDatabases", "Zones", "Jailed", "Selected",
                                     "Verdict", "Blocks", "Warns"}));
    const codec::Node* server = model->Find("Server", codec::Keys::JSON);
    ASSERT_NE(server, nullptr);
    EXPECT_NE(server->Find("hostname", codec::Keys::JSON), nullptr) << up.body;
    EXPECT_NE(server->Find("panel_version", codec::Keys::JSON), nullptr);

    // Destroying the source's HTTPS server makes it unreachable while the saved connection
    // remains. The endpoint still answers 200, with the failure told in Err.
    p.source.panel.https.reset();
    Reply down = p.Call(p.cookie, "GET", "?conn=" + p.conn + "&step=configure", {});
    ASSERT_EQ(down.status, 200);
    EXPECT_TRUE(has(down, "\"Err\":\"Couldn't reach old box: ")) << down.body;
    for (const char* list :
         {"Steps", "Divergences", "LocalAccounts", "Rows", "Work", "Bulk", "Prereqs", "Review"})
      EXPECT_TRUE(has(down, std::string("\"") + list + "\":[]")) << list << "\n" << down.body;
    // Searches the whole reply, so it also covers members outside the lists checked above.
    EXPECT_FALSE(has(down, "null"));
  });
}

TEST(MigrateIsland, MountsWithItsBootTextsOrNotAtAll) {
  base::TempDir bundle{"islands"};
  // Only the manifest is written, not the asset files it names: the mount takes its script path
  // from the manifest entry.
  bundle.write("manifest.json", R"({"src/transfer/main.ts": {"file": "assets/transfer-1.js",
      "css": ["assets/transfer-2.css"], "name": "transfer", "isEntry": true}})");
  embed::DirFS fs(bundle.path());
  base::TempDir empty{"islands-none"};
  embed::DirFS none(empty.path());
  migration::MigrateWizard w;
  w.ConnID = "c1";
  web::Page page;
  page.Lang = "en";
  page.IsAdmin = true;
  // Inside an inline script element this token would end the element early. Boot must therefore
  // not contain it literally, yet parsing Boot must give back the same token, which the csrf check
  // below confirms.
  page.CSRF = "tok</script>";

  auto mount = migrateIsland(fs, w, page);
  ASSERT_TRUE(mount);
  EXPECT_EQ(mount->ID, "island-transfer");
  EXPECT_EQ(mount->JS, "assets/transfer-1.js");
  EXPECT_EQ(mount->Boot.find("</script>"), std::string::npos) << mount->Boot;
  auto boot = codec::ParseJSON(mount->Boot);
  ASSERT_TRUE(boot) << mount->Boot;
  // The six are connId, isAdmin, api, lang, csrf and t.
  EXPECT_EQ(memberKeys(*boot).size(), 6u);
  EXPECT_EQ(boot->Find("connId", codec::Keys::JSON)->s, "c1");
  EXPECT_EQ(boot->Find("api", codec::Keys::JSON)->s, "/app/migrate/api");
  EXPECT_EQ(boot->Find("csrf", codec::Keys::JSON)->s, "tok</script>");
  EXPECT_TRUE(boot->Find("isAdmin", codec::Keys::JSON)->b);
  const codec::Node* texts = boot->Find("t", codec::Keys::JSON);
  ASSERT_NE(texts, nullptr);
  // The 39 texts of the steps and the review's DNS remap legend, none a raw key.
  EXPECT_EQ(texts->members.size(), 40u);
  for (const codec::Member& m : texts->members) {
    SCOPED_TRACE(m.field);
    EXPECT_FALSE(m.value.s.empty());
    // A text equal to its own key would mean that no wording was found for it.
    EXPECT_NE(m.value.s, m.field);
  }
  EXPECT_EQ(texts->Find("migw.launch", codec::Keys::JSON)->s, "Start migration");

  EXPECT_FALSE(migrateIsland(none, w, page));  // no bundle: the server-rendered wizard alone
  // The same bundle mounted above, so the emptied ConnID alone is what prevents the mount here.
  w.ConnID.clear();
  EXPECT_FALSE(migrateIsland(fs, w, page));  // a connection that did not open
}

}  // namespace
}  // namespace panel::server
