// The deletion of an account against the real server: everything that names the account goes
// with it, a later account of the same name inherits nothing of it, and a record an earlier
// account left behind opens nothing of the later one.

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/backupdest/cloud.h"
#include "internal/backupdest/conns.h"
#include "internal/base/strings.h"
#include "internal/db/manager.h"
#include "internal/dns/zone.h"
#include "internal/migration/conns.h"
#include "internal/model/backup.h"
#include "internal/model/user.h"
#include "internal/pg/manager.h"
#include "internal/server/access/apikey.h"
#include "internal/server/accounts/users.h"
#include "internal/server/accounts/users_testing.h"
#include "internal/server/server_test_fixture.h"
#include "internal/state/state.h"
#include "internal/system/admin.h"

namespace panel::server {
namespace {

using servertest::Followed;
using servertest::Panel;
using servertest::Reply;
using userstest::FakeHostTools;
using userstest::InUserSandbox;

// A panel whose API answers on loopback, with an administrator's session, that creates and
// deletes real accounts through the Users page.
class AccountRemovalTest : public ::testing::Test {
 protected:
  void Start() {
    panel = std::make_unique<Panel>();
    ASSERT_TRUE(panel->srv->cfg.Update([](config::Config& c) {
      c.API.Enabled = true;
      c.API.AllowedCIDRs = {"127.0.0.0/8", "::1"};
    }));
    admin = panel->Cookie("root", "admin");
  }
  Reply PostAs(const std::string& cookie, const std::string& path,
               std::vector<std::string> fields) {
    return servertest::PostForm(*panel, cookie, path, std::move(fields));
  }
  // Creates user through the Users page and waits for its job; the account's record.
  model::Account Create(const std::string& user) {
    Reply rep = PostAs(admin, "/app/users",
                       {"action=create", "username=" + user, "password=Secret-pass-123"});
    EXPECT_EQ(rep.status, 303) << rep.body;
    auto u = httpd::httptest::NewRequest("GET", rep.header.Get("Location"), {});
    std::string job = u->URL.Query().Get("job");
    EXPECT_FALSE(job.empty()) << rep.header.Get("Location") << rep.body;
    if (!job.empty()) EXPECT_TRUE(panel->srv->jobs->Wait(job));
    auto acct = panel->srv->accountMgr->Get(user);
    EXPECT_TRUE(acct) << (job.empty() ? "" : *panel->srv->jobs->Log(job));
    return acct ? *acct : model::Account{};
  }
  // Deletes user through the Users page; the flash or error it answers.
  std::string Delete(const std::string& user, bool removeHome = true) {
    std::vector<std::string> fields = {"action=delete", "username=" + user, "confirm_name=" + user};
    if (removeHome) fields.push_back("remove_home=on");
    Reply rep = PostAs(admin, "/app/users", fields);
    auto u = httpd::httptest::NewRequest("GET", rep.header.Get("Location"), {});
    std::string flash = u->URL.Query().Get("flash");
    return flash.empty() ? u->URL.Query().Get("err") : flash;
  }
  // A key of owner made on the administrators' API page, or on the owner's own profile page.
  std::string Key(const std::string& owner, bool byOwner, const std::string& access = "rw") {
    Reply rep = byOwner ? PostAs(panel->Cookie(owner, "user"), "/app/profile",
                                 {"action=apikey-create", "label=deploy", "access=" + access})
                        : PostAs(admin, "/app/api",
                                 {"action=apikey-create", "owner=" + owner, "label=deploy",
                                  "access=" + access});
    std::string text = rep.header.Get("Location") +
                       Followed(*panel, byOwner ? panel->Cookie(owner, "user") : admin, rep).body;
    std::string token;
    EXPECT_TRUE(RE2::PartialMatch(text, R"((bvp_[0-9a-f]{12}_[0-9a-f]{64}))", &token)) << text;
    return token;
  }
  Reply Whoami(const std::string& token) {
    return panel->Do("GET", "/api/v1/whoami", {"-H", "Authorization: Bearer " + token});
  }
  std::vector<model::APIKey> KeysNaming(const std::string& owner) {
    std::vector<model::APIKey> out;
    for (const model::APIKey& k : panel->srv->apiKeys->listAPIKeys(""))
      if (k.Owner == owner) out.push_back(k);
    return out;
  }

  FakeHostTools host;
  std::unique_ptr<Panel> panel;
  std::string admin;
};

// The first fault: the key of a deleted account opened the next account of its name.
TEST_F(AccountRemovalTest, AnEarlierAccountsKeyOpensNothingOfTheNextAccountOfItsName) {
  struct Case {
    const char* name;
    bool byOwner;
    const char* access;
  } cases[] = {
      {"read-write key made by the administrator", false, "rw"},
      {"read-only key made by the administrator", false, "ro"},
      {"key made by the owner", true, "rw"},
  };
  InUserSandbox(23000, [&] {
    Start();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Create("eve");
      std::string old = Key("eve", c.byOwner, c.access);
      ASSERT_EQ(Whoami(old).status, 200);

      ASSERT_EQ(Delete("eve"), "Account eve deleted.");
      EXPECT_EQ(Whoami(old).status, 401);
      EXPECT_TRUE(KeysNaming("eve").empty());

      model::Account later = Create("eve");
      Reply rep = Whoami(old);
      EXPECT_EQ(rep.status, 401) << rep.body;
      EXPECT_EQ(panel
                    ->Do("POST", "/api/v1/migration/suspend",
                         {"-H", "Authorization: Bearer " + old, "-d", "account=eve"})
                    .status,
                401);
      EXPECT_FALSE(panel->srv->accountMgr->Get("eve")->Suspended);
      // The later account's own key works: the refusal is the old key's, not the name's.
      std::string fresh = Key("eve", c.byOwner, c.access);
      EXPECT_EQ(Whoami(fresh).status, 200);
      ASSERT_EQ(Delete("eve"), "Account eve deleted.");
    }
  });
}

// A key record an earlier account left behind (a host deleted accounts before their keys went
// with them, or a copy of the state directory came back): it belongs to the account it was made
// for, not to whoever has the name now.
TEST_F(AccountRemovalTest, AKeyRecordLeftBehindIsRefusedForTheLaterAccount) {
  InUserSandbox(23100, [&] {
    Start();
    model::Account first = Create("eve");
    std::string token = Key("eve", false);
    std::vector<model::APIKey> made = KeysNaming("eve");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].OwnerUID, first.UID);
    EXPECT_EQ(made[0].OwnerSince, first.Created);
    ASSERT_EQ(Delete("eve"), "Account eve deleted.");

    // While the record is there, the name is not given again, and the refusal names it.
    ASSERT_TRUE(state::Save(*panel->srv->store, kAPIKeyKind, made[0].ID, made[0]));
    Reply refused = PostAs(admin, "/app/users", {"action=create", "username=eve"});
    EXPECT_TRUE(servertest::has(Followed(*panel, admin, refused), "API keys: deploy"))
        << refused.header.Get("Location");
    EXPECT_FALSE(system::Exists("eve"));
    ASSERT_TRUE(panel->srv->store->Delete(kAPIKeyKind, made[0].ID));
    model::Account later = Create("eve");

    struct Case {
      const char* name;
      std::function<void(model::APIKey&)> change;
      int status;
    } cases[] = {
        {"stamped with the earlier account", [](model::APIKey&) {}, 401},
        {"unstamped and made before the account",
         [&](model::APIKey& k) {
           k.OwnerUID = 0;
           k.OwnerSince = {};
           k.Created = later.Created.Add(-std::chrono::seconds(1));
         },
         401},
        // A record of no stamp is taken for the account's only when it is not older: a key made
        // before keys were stamped, for the account that has the name now.
        {"unstamped and made after the account",
         [&](model::APIKey& k) {
           k.OwnerUID = 0;
           k.OwnerSince = {};
           k.Created = later.Created.Add(std::chrono::seconds(1));
         },
         200},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      model::APIKey rec = made[0];
      c.change(rec);
      ASSERT_TRUE(state::Save(*panel->srv->store, kAPIKeyKind, rec.ID, rec));
      EXPECT_EQ(Whoami(token).status, c.status);
      // The later account's key list holds only its own.
      bool listed = !panel->srv->apiKeys->listAPIKeys("eve").empty();
      EXPECT_EQ(listed, c.status == 200);
    }
  });
}

// The second fault: the saved connections of a deleted account were the next account's.
TEST_F(AccountRemovalTest, AnEarlierAccountsConnectionsAreAbsentForTheNextAccountOfItsName) {
  InUserSandbox(23200, [&] {
    Start();
    Create("eve");
    model::RemoteConn conn;
    conn.Owner = "eve";
    conn.Label = "Former offsite";
    conn.Dest.Type = "ftp";
    conn.Dest.Host = "192.0.2.50";
    conn.Dest.User = "former";
    conn.Dest.Password = "former-secret";
    ASSERT_TRUE(panel->srv->remoteConns->saveRemoteConn(conn));
    std::vector<model::RemoteConn> saved = panel->srv->remoteConns->listRemoteConns("eve");
    ASSERT_EQ(saved.size(), 1u);
    model::PanelConn peer;
    peer.Owner = "eve";
    peer.Label = "Former peer";
    peer.URL = "https://192.0.2.51:8443";
    peer.Token = "bvp_0123456789ab_secret";
    std::string peerID = panel->srv->panelConns->savePanelConn(peer)->ID;
    // As stored, its key sealed.
    model::PanelConn peerStored =
        *state::Load<model::PanelConn>(*panel->srv->store, "panelconns", peerID);
    model::CloudConn drive;
    drive.ID = panel->srv->cloudConns->newCloudConnID();
    drive.Owner = "eve";
    drive.Provider = "gdrive";
    drive.Label = "Former drive";
    drive.Token = "{}";
    drive.Created = base::Time::Now().UTC();
    ASSERT_TRUE(panel->srv->cloudConns->saveCloudConn(drive));
    std::string eve = panel->Cookie("eve", "user");
    ASSERT_TRUE(servertest::has(
        panel->Do("GET", "/app/mybackups?tab=conn", {"-H", "Cookie: " + eve}), "Former offsite"));
    ASSERT_EQ(panel->srv->panelConns->listPanelConns("eve").size(), 1u);

    ASSERT_EQ(Delete("eve"), "Account eve deleted.");
    for (std::string_view kind : {"remoteconns", "panelconns", "cloudconns"}) {
      SCOPED_TRACE(kind);
      EXPECT_TRUE(panel->srv->store->List(kind)->empty());
    }

    // The same records left behind by an older deletion, back beside the later account.
    Create("eve");
    model::RemoteConn left = saved[0];
    ASSERT_TRUE(state::Save(*panel->srv->store, "remoteconns", left.ID, left));
    ASSERT_TRUE(state::Save(*panel->srv->store, "panelconns", peerID, peerStored));
    eve = panel->Cookie("eve", "user");
    Reply page = panel->Do("GET", "/app/mybackups?tab=conn", {"-H", "Cookie: " + eve});
    EXPECT_FALSE(servertest::has(page, "Former offsite"));
    Reply browse =
        panel->Do("GET", "/app/backups/conn-browse?conn=" + left.ID, {"-H", "Cookie: " + eve});
    EXPECT_TRUE(servertest::has(browse, "Connection not found.")) << browse.body;
    EXPECT_FALSE(panel->srv->remoteConns->getRemoteConn("eve", left.ID));
    // Nor is it taken over by saving onto its id (which would keep its stored password).
    model::RemoteConn takeover = left;
    takeover.Dest.Password.clear();
    EXPECT_FALSE(panel->srv->remoteConns->saveRemoteConn(takeover));
    EXPECT_TRUE(panel->srv->panelConns->listPanelConns("eve").empty());
  });
}

// The delete dialog lists what the deletion removes, and the home that is kept is moved where
// no later account of the name takes it over.
TEST_F(AccountRemovalTest, TheDialogListsWhatGoesAndAKeptHomeIsMovedAside) {
  InUserSandbox(23300, [&] {
    Start();
    Create("eve");
    Key("eve", false);
    model::RemoteConn conn;
    conn.Owner = "eve";
    conn.Label = "Offsite";
    conn.Dest.Type = "ftp";
    conn.Dest.Host = "192.0.2.50";
    ASSERT_TRUE(panel->srv->remoteConns->saveRemoteConn(conn));
    system::testing::WriteFile("/home/eve/www/s.txt", "former customer");
    auto T = [](std::string_view key) { return std::string(key); };
    std::vector<std::string> rows;
    for (const ImpactRow& r : panel->srv->usersPage->accountImpact(T, "eve"))
      rows.push_back(fmt::format("{} {}", r.Count, r.Label));
    for (const char* row : {"1 ue.impact.apikeys", "1 ue.impact.conns"})
      EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end()) << row;
    Reply page = panel->Do("GET", "/app/users/eve", {"-H", "Cookie: " + admin});
    EXPECT_TRUE(servertest::has(page, "API keys")) << page.body;
    EXPECT_TRUE(servertest::has(page, "/home/eve.deleted-"));

    ASSERT_EQ(Delete("eve", false), "Account eve deleted.");
    struct stat st {};
    EXPECT_NE(::lstat("/home/eve", &st), 0);
    std::vector<std::string> kept;
    for (const auto& e : std::filesystem::directory_iterator("/home"))
      if (e.path().filename().string().starts_with("eve.deleted-")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_EQ(::lstat(kept[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(system::testing::ReadText(kept[0] + "/www/s.txt"), "former customer");

    // The later account starts with a home of its own.
    Create("eve");
    EXPECT_NE(::lstat("/home/eve/www/s.txt", &st), 0);
  });
}

// The third fault: the databases, database users and zones of a deleted account stayed, and the
// next account of its name listed them and reached them.
TEST(AccountRemoval, DatabasesTheirUsersAndZonesGoWithTheAccount) {
  servertest::WithBothEngines(23400, [](Panel& p) {
    state::Store& store = *p.srv->store;
    auto account = [&](const std::string& user) {
      ASSERT_TRUE(system::CreateUser(user, "/bin/bash", "/home/" + user));
      auto ids = system::Lookup(user);
      ASSERT_TRUE(ids);
      model::Account a;
      a.Username = user;
      a.Plan = "Default";
      a.Home = ids->Home;
      a.UID = ids->UID;
      a.GID = ids->GID;
      a.Created = base::Time::Now().UTC();
      ASSERT_TRUE(state::Save(store, "accounts", user, a));
    };
    auto sql = [](const std::string& q) {
      auto out = db::Manager::runSQLRoot("mariadb", q);
      EXPECT_TRUE(out) << q << ": " << (out ? "" : out.error().message());
      return out ? std::string(base::TrimSpace(*out)) : std::string();
    };
    auto signsIn = [](const std::string& user, const std::string& password) {
      return servertest::RunCommand("mariadb -u " + user + " -p" + password +
                                    " -N -B -e 'SELECT v FROM gina_shop.t' 2>&1")
                 .status == 0;
    };
    ASSERT_NO_FATAL_FAILURE(account("gina"));
    ASSERT_TRUE(p.srv->mysql->CreateDatabase("gina", "shop", "utf8mb4"));
    sql("CREATE TABLE gina_shop.t (v TEXT); INSERT INTO gina_shop.t VALUES ('gina-private-row')");
    ASSERT_TRUE(p.srv->mysql->CreateDBUser("gina", "app", "localhost", "App-pass-123", {}));
    ASSERT_TRUE(signsIn("gina_app", "App-pass-123"));
    base::StringWriter log;
    ASSERT_TRUE(p.srv->pgMgr->CreateDatabase("gina", "shop", log)) << log.str();
    auto ids = system::Lookup("gina");
    ASSERT_TRUE(p.srv->pgMgr->CreateRole("gina", "app", "Pg-pass-123", 0, ids->Home, ids->UID,
                                         ids->GID, log))
        << log.str();
    dns::Zone zone;
    zone.Name = "gina-zone.test";
    zone.Owner = "gina";
    zone.Type = "master";
    ASSERT_TRUE(state::Save(store, "dnszones", zone.Name, zone));

    std::string admin = p.Cookie("root", "admin");
    Reply page = p.Do("GET", "/app/users/gina", {"-H", "Cookie: " + admin});
    for (const char* row : {"MySQL databases", "MySQL users", "PostgreSQL databases",
                            "PostgreSQL roles", "DNS zones"})
      EXPECT_TRUE(servertest::has(page, row)) << row;

    Reply rep = servertest::PostForm(
        p, admin, "/app/users",
        {"action=delete", "username=gina", "confirm_name=gina", "remove_home=on"});
    EXPECT_TRUE(servertest::has(rep.header.Get("Location"), "flash=Account+gina+deleted."))
        << rep.header.Get("Location");

    EXPECT_EQ(sql("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name LIKE "
                  "'gina\\_%'"),
              "0");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.user WHERE User LIKE 'gina\\_%'"), "0");
    EXPECT_FALSE(signsIn("gina_app", "App-pass-123"));
    auto pgCount = [&](const std::string& q) {
      auto rows = pg::Manager::psqlExec("postgres", q);
      EXPECT_TRUE(rows) << q;
      return rows && !rows->empty() ? std::string(base::TrimSpace((*rows)[0])) : std::string();
    };
    EXPECT_EQ(pgCount("SELECT count(*) FROM pg_database WHERE datname LIKE 'gina%'"), "0");
    EXPECT_EQ(pgCount("SELECT count(*) FROM pg_roles WHERE rolname LIKE 'gina%'"), "0");
    EXPECT_FALSE(store.Exists("dnszones", "gina-zone.test"));

    // The next gina starts with nothing of the former: a user she makes reads only her own, and
    // no former user has rights on her databases.
    ASSERT_NO_FATAL_FAILURE(account("gina"));
    EXPECT_TRUE(p.srv->accountMgr->Holdings("gina").empty());
    ASSERT_TRUE(p.srv->mysql->CreateDatabase("gina", "blog", "utf8mb4"));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.db WHERE User = 'gina_app'"), "0");
    EXPECT_EQ(p.srv->mysql->Databases("gina")->size(), 1u);
  });
}

}  // namespace
}  // namespace panel::server
