/*
 * Runs the Manager's operations on databases, roles and grants against a PostgreSQL cluster and
 * compares the outcome with the server's catalogs, with logins as the role and with the account's
 * .pgpass file. Creating, dropping and setting passwords take an account and a short name, while
 * granting and revoking take full names such as ann_web. Steps within a test build on each other,
 * so moving one changes what later checks find. One test works in a sandbox with no server
 * running, and two fill a cluster with thousands of tables or hundreds of databases.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/pg/cluster_testing.h"
#include "internal/pg/manager.h"

namespace panel::pg {
namespace {

using system::testing::ReadText;
using testing::PsqlAs;
using testing::Query;

// What the role operations need to write a password file for an account: where its home is, and
// which user and group the file must belong to.
struct Home {
  std::string dir;
  int64_t uid, gid;
};

// The account must already exist, because the lookup result is used directly; the sandbox test
// therefore calls AddUser first.
Home home(const std::string& user) {
  auto ids = system::Lookup(user);
  return {ids->Home, ids->UID, ids->GID};
}

TEST(AccountsTest, OwnershipRolesAndPasswordFiles) {
  testing::WithCluster([](testing::Cluster& c) {
    Manager& m = c.m;
    base::NullWriter out;
    Home ann = home("ann");

    // ann_shop's names are ann_shop's alone.
    ASSERT_TRUE(m.CreateDatabase("ann_shop", "blog", out));
    // The full name is account, underscore, short name, so ann with "shop" would give ann_shop,
    // the name of another account. The role below is refused for the same reason.
    auto shop = m.CreateDatabase("ann", "shop", out);
    ASSERT_FALSE(shop);
    EXPECT_EQ(shop.error().message(), "invalid name");
    auto role = m.CreateRole("ann", "shop", "", 0, ann.dir, ann.uid, ann.gid, out);
    ASSERT_FALSE(role);
    EXPECT_EQ(role.error().message(), "invalid name");
    // ann with "shop_blog" gives ann_shop_blog, a database that exists but belongs to ann_shop.
    // Matching the prefix "ann_" alone would let ann drop it.
    auto drop = m.DropDatabase("ann", "shop_blog", out);
    ASSERT_FALSE(drop);
    EXPECT_EQ(drop.error().message(), "refusing to drop \"ann_shop_blog\"");
    struct Bad {
      const char* account;
      const char* name;
    } bad[] = {{"ann", "Shop"},    {"ann", "1shop"},
               {"ann", "my-shop"}, {"ann", "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghij"},
               {"a-b", "shop"},    {"ann", "x\";DROP"}};
    // The cases are an upper-case letter, a leading digit, a hyphen, a name of 50 characters, a
    // hyphen in the account and a double quote that would end a quoted SQL identifier. The long
    // name is refused although "ann_" and 50 characters make 54, within PostgreSQL's limit of 63
    // bytes.
    for (const Bad& b : bad) {
      SCOPED_TRACE(std::string(b.account) + "/" + b.name);
      auto r = m.CreateDatabase(b.account, b.name, out);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "invalid name");
    }

    ASSERT_TRUE(m.CreateDatabase("ann", "web", out));
    auto dbs = m.Databases("ann");
    ASSERT_TRUE(dbs);
    // ann_shop_blog also starts with "ann_", so a count of one shows that it is not listed as
    // ann's.
    ASSERT_EQ(dbs->size(), 1u);
    EXPECT_EQ((*dbs)[0].Full, "ann_web");
    EXPECT_GT((*dbs)[0].SizeBytes, 0);
    EXPECT_EQ(Query("", "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname='ann_web'"),
              "ann");
    // PUBLIC keeps neither CONNECT nor TEMPORARY: a role reaches only what it is given.
    EXPECT_EQ(Query("",
                    "SELECT has_database_privilege('public','ann_web','CONNECT')::text || "
                    "has_database_privilege('public','ann_web','TEMP')::text"),
              "falsefalse");
    // By default PostgreSQL 15 gives the public schema to pg_database_owner and lets PUBLIC use
    // it, so "ann false" shows that CreateDatabase changed both.
    EXPECT_EQ(Query("ann_web",
                    "SELECT pg_get_userbyid(nspowner) || ' ' || "
                    "has_schema_privilege('public','public','USAGE')::text FROM pg_namespace "
                    "WHERE nspname='public'"),
              "ann false");
    auto shopDBs = m.Databases("ann_shop");
    ASSERT_TRUE(shopDBs);
    ASSERT_EQ(shopDBs->size(), 1u);
    // Name is the part after the account's prefix: ann_shop_blog is "blog" to ann_shop, not
    // "shop_blog".
    EXPECT_EQ((*shopDBs)[0].Name, "blog");

    // A password with ':' and '\' goes into ~/.pgpass escaped, and libpq logs in with it.
    const std::string pw = "pa:ss\\w0rd:x";
    ASSERT_TRUE(m.CreateRole("ann", "app", pw, 5, ann.dir, ann.uid, ann.gid, out));
    // An empty password asks for a generated one, which is read back from the file below and has
    // 24 characters.
    ASSERT_TRUE(m.CreateRole("ann", "ro", "", 0, ann.dir, ann.uid, ann.gid, out));
    auto roles = m.Roles("ann");
    ASSERT_TRUE(roles);
    ASSERT_EQ(roles->size(), 2u);
    EXPECT_EQ((*roles)[0].Full, "ann_app");
    // A limit of 5 is kept as given, while the 0 passed for ann_ro comes back as -1, PostgreSQL's
    // value for no limit.
    EXPECT_EQ((*roles)[0].ConnLim, 5);
    EXPECT_EQ((*roles)[1].ConnLim, -1);
    EXPECT_EQ(ReadPgpassPassword(ann.dir, "ann_app"), pw);
    std::string generated = ReadPgpassPassword(ann.dir, "ann_ro");
    EXPECT_EQ(generated.size(), 24u);
    std::string file = ReadText(ann.dir + "/.pgpass");
    // Each ':' and '\' of the password gets a backslash, so pa:ss\w0rd:x is stored as
    // pa\:ss\\w0rd\:x. Without that, libpq would end the field at the first colon.
    EXPECT_NE(file.find("*:5432:*:ann_app:pa\\:ss\\\\w0rd\\:x\n"), std::string::npos) << file;
    struct stat st {};
    ASSERT_EQ(::lstat((ann.dir + "/.pgpass").c_str(), &st), 0);
    // libpq ignores a password file that group or others can access, so any wider mode would make
    // the login below fail.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(static_cast<int64_t>(st.st_uid), ann.uid);
    // The grant has to come before the login, since PUBLIC has no CONNECT on ann_web and a new
    // role could not enter it.
    ASSERT_TRUE(m.GrantDatabase("ann", "ann_app", "ann_web", "owner", {}, out));
    auto who = PsqlAs("ann", "ann_app", "ann_web", "SELECT current_user");
    ASSERT_TRUE(who) << who.error().message();
    EXPECT_EQ(base::TrimSpace(*who), "ann_app");

    // Control characters never reach the file.
    auto nl = m.SetRolePassword("ann", "app", "a\nb", ann.dir, ann.uid, ann.gid, out);
    // A newline would end the role's line in .pgpass and start another of the caller's choosing.
    // The refusal also leaves the old password in place.
    ASSERT_FALSE(nl);
    EXPECT_EQ(ReadPgpassPassword(ann.dir, "ann_app"), pw);

    // A line the account wrote itself for the role is replaced; others stay.
    {
      std::ofstream f(ann.dir + "/.pgpass", std::ios::app);
      f << "db.example:6543:*:ann_app:old\nother:5432:*:someone:keep\n";
    }
    // The line for db.example:6543 names another host and port but the same role, and it goes too:
    // lines are replaced by role name, not by server. Lines for other roles, such as ann_ro's
    // generated password, must survive the rewrite.
    ASSERT_TRUE(m.SetRolePassword("ann", "app", "n3w", ann.dir, ann.uid, ann.gid, out));
    file = ReadText(ann.dir + "/.pgpass");
    EXPECT_EQ(file.find(":old"), std::string::npos) << file;
    EXPECT_NE(file.find("other:5432:*:someone:keep\n"), std::string::npos);
    EXPECT_EQ(ReadPgpassPassword(ann.dir, "ann_ro"), generated);

    // A planted link is neither read nor written through.
    system::testing::WriteFile("/home/panel-secret", "root:5432:*:ann_app:secret\n", 0600);
    ::unlink((ann.dir + "/.pgpass").c_str());
    ASSERT_EQ(::symlink("/home/panel-secret", (ann.dir + "/.pgpass").c_str()), 0);
    // The link's target does hold a line for ann_app, so an empty answer shows that the link was
    // not followed.
    EXPECT_EQ(ReadPgpassPassword(ann.dir, "ann_app"), "");
    ASSERT_TRUE(m.SetRolePassword("ann", "app", "fresh", ann.dir, ann.uid, ann.gid, out));
    EXPECT_EQ(ReadText("/home/panel-secret"), "root:5432:*:ann_app:secret\n");
    // lstat looks at the directory entry itself, where stat would follow a link and report its
    // target. The entry must now be a regular file owned by ann, so the link was replaced.
    ASSERT_EQ(::lstat((ann.dir + "/.pgpass").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(static_cast<int64_t>(st.st_uid), ann.uid);
    EXPECT_EQ(ReadText(ann.dir + "/.pgpass"), "*:5432:*:ann_app:fresh\n");
    // A hard link to a file of another user is not read back into the account's file.
    ::unlink((ann.dir + "/.pgpass").c_str());
    // Unlike a symbolic link, a hard link looks like a regular file to lstat, so the file type
    // alone does not reveal it.
    ASSERT_EQ(::link("/home/panel-secret", (ann.dir + "/.pgpass").c_str()), 0);
    ASSERT_TRUE(m.SetRolePassword("ann", "app", "again", ann.dir, ann.uid, ann.gid, out));
    EXPECT_EQ(ReadText(ann.dir + "/.pgpass"), "*:5432:*:ann_app:again\n");
    // Both names share one inode, so a write in place would have changed this text; the new
    // password must have gone into a separate file.
    EXPECT_EQ(ReadText("/home/panel-secret"), "root:5432:*:ann_app:secret\n");

    // Another account's role is not ann's to touch.
    auto theirs = m.SetRolePassword("ann", "shop_x", "p", ann.dir, ann.uid, ann.gid, out);
    ASSERT_FALSE(theirs);
    EXPECT_EQ(theirs.error().message(), "not your role");

    // Dropping the last role with a line deletes the file; the database goes with its grants.
    ASSERT_TRUE(m.DropRole("ann", "ro", ann.dir, out));
    // The file was started afresh above and holds only ann_app's line, so it is this drop, not the
    // one of ann_ro, that empties it.
    ASSERT_TRUE(m.DropRole("ann", "app", ann.dir, out));
    EXPECT_FALSE(base::Exists(ann.dir + "/.pgpass"));
    // The grant on ann_web was made for ann_app and must go with the role, even though the
    // database is still there.
    EXPECT_TRUE(m.loadGrants("ann").Grants.empty());
    // The backslash makes the underscore literal, as a bare one in LIKE matches any character.
    // rolcanlogin leaves group roles that cannot log in out of the count.
    EXPECT_EQ(
        Query("", "SELECT count(*) FROM pg_roles WHERE rolname LIKE 'ann\\_%' AND rolcanlogin"),
        "0");
    ASSERT_TRUE(m.DropDatabase("ann", "web", out));
    EXPECT_EQ(Query("", "SELECT count(*) FROM pg_database WHERE datname='ann_web'"), "0");
  });
}

// The rights a level gives, as the server reports them for role r on table t, sequence s,
// schema public and the database.
std::string rights(const std::string& db, const std::string& r) {
  // A CASE without ELSE yields NULL, and concat_ws skips NULLs, so the result lists just the
  // rights held, in this fixed order, and is empty when there are none. The has_..._privilege
  // functions also count rights that come through PUBLIC or inherited membership, so an empty
  // string rules those out too.
  std::string q = fmt::format(
      "SELECT concat_ws(',', "
      "CASE WHEN has_database_privilege('{0}','{1}','CONNECT') THEN 'connect' END, "
      "CASE WHEN has_database_privilege('{0}','{1}','TEMP') THEN 'temp' END, "
      "CASE WHEN has_schema_privilege('{0}','public','USAGE') THEN 'usage' END, "
      "CASE WHEN has_schema_privilege('{0}','public','CREATE') THEN 'create' END, "
      "CASE WHEN has_table_privilege('{0}','public.t','SELECT') THEN 't.select' END, "
      "CASE WHEN has_table_privilege('{0}','public.t','INSERT') THEN 't.insert' END, "
      "CASE WHEN has_table_privilege('{0}','public.t','UPDATE') THEN 't.update' END, "
      "CASE WHEN has_table_privilege('{0}','public.t','DELETE') THEN 't.delete' END, "
      "CASE WHEN has_table_privilege('{0}','public.t','TRUNCATE') THEN 't.truncate' END, "
      "CASE WHEN has_table_privilege('{0}','public.t','REFERENCES') THEN 't.references' END, "
      "CASE WHEN has_table_privilege('{0}','public.t','TRIGGER') THEN 't.trigger' END, "
      "CASE WHEN has_sequence_privilege('{0}','public.s','USAGE') THEN 's.usage' END, "
      "CASE WHEN has_sequence_privilege('{0}','public.s','SELECT') THEN 's.select' END, "
      "CASE WHEN has_sequence_privilege('{0}','public.s','UPDATE') THEN 's.update' END)",
      r, db);
  // The query must run inside db, because public.t and public.s are looked up in the connected
  // database; both must exist, or the server reports an error instead of a list.
  return Query(db, q);
}

TEST(GrantsTest, RightsPerLevelAndTheRebuild) {
  testing::WithCluster([](testing::Cluster& c) {
    Manager& m = c.m;
    base::NullWriter out;
    Home ann = home("ann");
    ASSERT_TRUE(m.CreateDatabase("ann", "store", out));
    ASSERT_TRUE(m.CreateDatabase("ann", "other", out));
    ASSERT_TRUE(m.CreateDatabase("ann_shop", "blog", out));
    ASSERT_TRUE(m.CreateRole("ann", "app", "app-pw", 0, ann.dir, ann.uid, ann.gid, out));
    ASSERT_TRUE(m.CreateRole("ann", "peer", "peer-pw", 0, ann.dir, ann.uid, ann.gid, out));
    base::StringWriter sql;
    // SET ROLE makes ann the owner of the table and the sequence, as if the owner group had
    // created them; otherwise they would belong to the superuser. The serial column also brings a
    // sequence of its own, which inserts into t draw on.
    ASSERT_TRUE(Manager::psqlSuperDB(
        sql, "ann_store", "SET ROLE ann; CREATE TABLE t (id serial, v text); CREATE SEQUENCE s;"))
        << sql.str();

    struct Case {
      const char* level;
      Privs flags;
      const char* want;
    } cases[] = {
        {"owner",
         {},
         "connect,temp,usage,create,t.select,t.insert,t.update,t.delete,t.truncate,"
         "t.references,t.trigger,s.usage,s.select,s.update"},
        {"readwrite",
         {},
         "connect,temp,usage,t.select,t.insert,t.update,t.delete,s.usage,"
         "s.select,s.update"},
        {"readonly", {}, "connect,usage,t.select,s.usage,s.select"},
        {"custom", {.Delete = true}, "connect,usage,t.delete"},
        {"custom", {.Temp = true}, "connect,temp,usage"},
        {"custom", {.Insert = true}, "connect,usage,t.insert,s.usage,s.select,s.update"},
    };
    // The same role goes from level to level with no revoke between, so each case also checks that
    // the rights of the one before are taken away: "readwrite" must lose the owner's TRUNCATE, and
    // the custom DELETE must lose the SELECT of "readonly". The wanted strings follow the order in
    // rights(), as they are compared whole.
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.level) + " " + k.flags.summary());
      ASSERT_TRUE(m.GrantDatabase("ann", "ann_app", "ann_store", k.level, k.flags, out));
      EXPECT_EQ(rights("ann_store", "ann_app"), k.want);
      // A role of the account without an entry holds nothing there, CONNECT included.
      EXPECT_EQ(rights("ann_store", "ann_peer"), "");
    }
    // Six grants for the same role and database leave a single entry, so a new level replaces the
    // old one instead of being added to it.
    EXPECT_EQ(m.loadGrants("ann").Grants.size(), 1u);

    // Read-only: the role reads but cannot write; as owner it can.
    ASSERT_TRUE(m.GrantDatabase("ann", "ann_app", "ann_store", "readonly", {}, out));
    EXPECT_TRUE(PsqlAs("ann", "ann_app", "ann_store", "SELECT count(*) FROM t"));
    auto denied = PsqlAs("ann", "ann_app", "ann_store", "INSERT INTO t (v) VALUES ('x')");
    ASSERT_FALSE(denied);
    EXPECT_NE(denied.error().message().find("permission denied"), std::string::npos);
    ASSERT_TRUE(m.GrantDatabase("ann", "ann_app", "ann_store", "owner", {}, out));
    // The insert leaves out id, so its default calls nextval; this needs rights on the serial's
    // sequence as well as on the table.
    auto inserted = PsqlAs("ann", "ann_app", "ann_store", "INSERT INTO t (v) VALUES ('x')");
    EXPECT_TRUE(inserted) << inserted.error().message();

    // What an owner creates reaches the other roles through default privileges; a downgrade
    // hands the owner's tables to the owner group.
    ASSERT_TRUE(m.GrantDatabase("ann", "ann_peer", "ann_store", "readonly", {}, out));
    // ann_peer got its level before this table existed and no grant runs between the two, so the
    // SELECT found below can only come from default privileges.
    ASSERT_TRUE(PsqlAs("ann", "ann_app", "ann_store", "CREATE TABLE mine (x int)"));
    EXPECT_EQ(
        Query("ann_store", "SELECT has_table_privilege('ann_peer','public.mine','SELECT')::text"),
        "true");
    // A table's owner can grant itself back any right on it, so a downgrade that left ann_app
    // owning "mine" would not hold. The checks below want no relation left in its name and ann as
    // the new owner.
    ASSERT_TRUE(m.GrantDatabase("ann", "ann_app", "ann_store", "readonly", {}, out));
    EXPECT_EQ(Query("ann_store",
                    "SELECT count(*) FROM pg_class c JOIN pg_roles r ON "
                    "r.oid=c.relowner WHERE r.rolname='ann_app'"),
              "0");
    EXPECT_EQ(
        Query("ann_store", "SELECT pg_get_userbyid(relowner) FROM pg_class WHERE relname='mine'"),
        "ann");
    auto write = PsqlAs("ann", "ann_app", "ann_store", "INSERT INTO mine VALUES (1)");
    EXPECT_FALSE(write);

    // Revoking the last entries strips everything; CONNECT stays with the owner group.
    ASSERT_TRUE(m.RevokeDatabase("ann", "ann_app", "ann_store", out));
    ASSERT_TRUE(m.RevokeDatabase("ann", "ann_peer", "ann_store", out));
    EXPECT_EQ(rights("ann_store", "ann_app"), "");
    // ann owns the database, and its CONNECT does not depend on the entries just revoked.
    EXPECT_EQ(Query("", "SELECT has_database_privilege('ann','ann_store','CONNECT')::text"),
              "true");

    // Another account's database or role is refused before anything changes.
    auto foreign = m.GrantDatabase("ann", "ann_app", "ann_shop_blog", "owner", {}, out);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message(), "role and database must belong to the account");
    // Both earlier entries were revoked above, so an empty list shows that the refused grant
    // recorded nothing.
    EXPECT_TRUE(m.loadGrants("ann").Grants.empty());

    ASSERT_TRUE(m.GrantDatabase("ann", "ann_app", "ann_other", "readwrite", {}, out));
    EXPECT_EQ(m.DatabasesForRole("ann", "ann_app"), std::vector<std::string>{"ann_other"});
    // GrantLevels returns the wording for display, "read/write", not the stored level "readwrite".
    EXPECT_EQ(m.GrantLevels("ann", "ann_app").at("ann_other"), "read/write");
  });
}

// With no cluster running, what the account page's actions answer is psql's own reason.
TEST(AccountsTest, WithoutAClusterActionsSayWhy) {
  if (!testing::HavePostgres()) GTEST_SKIP() << "postgresql-15 and sudo are not installed";
  base::TempDir dir("pg-test");
  testing::InClusterSandbox(dir.path(), [&](system::testing::FakeTools&) {
    auto store = state::Store::Open(dir.path());
    ASSERT_TRUE(store);
    Manager m(**store, dir.path() + "/var/backup/pg");
    // This Manager is built by hand and not by WithCluster, so the test supplies the list of
    // accounts itself.
    m.accountNames = [] { return std::vector<std::string>{"ann"}; };
    testing::AddUser("ann");
    Home ann = home("ann");
    base::NullWriter out;
    struct Case {
      const char* name;
      std::function<base::Result<void>()> action;
    } cases[] = {
        {"create a database", [&] { return m.CreateDatabase("ann", "shop", out); }},
        {"create a role",
         [&] { return m.CreateRole("ann", "app", "a:b", 0, ann.dir, ann.uid, ann.gid, out); }},
        {"assign a role",
         [&] { return m.GrantDatabase("ann", "ann_app", "ann_shop", "owner", {}, out); }},
        {"drop a database", [&] { return m.DropDatabase("ann", "shop", out); }},
    };
    // The names are all valid for ann, so that each action gets past the name checks and fails at
    // the connection. The text wanted is libpq's own, with the socket path for port 5432.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = c.action();
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(
                    "connection to server on socket \"/var/run/postgresql/.s.PGSQL.5432\" failed"),
                std::string::npos)
          << r.error().message();
    }
    // The failed grant must leave no entry behind, or the panel would list a right the server
    // never gave.
    EXPECT_TRUE(m.loadGrants("ann").Grants.empty());
  });
}

TEST(GrantsTest, RebuildsTwentyRolesOverFiveThousandTables) {
  testing::WithCluster([](testing::Cluster& c) {
    Manager& m = c.m;
    base::NullWriter out;
    ASSERT_TRUE(m.CreateDatabase("ann", "big", out));
    base::StringWriter sql;
    // One DO block creates all the tables in a single call, and SET ROLE gives them to ann, as in
    // a database filled by its account.
    ASSERT_TRUE(Manager::psqlSuperDB(
        sql, "ann_big",
        "SET ROLE ann; DO $$ BEGIN FOR i IN 1..5000 LOOP EXECUTE format('CREATE TABLE t%s (id "
        "int)', i); END LOOP; END $$;"))
        << sql.str();
    std::vector<DBGrant> list;
    std::string create;
    for (int i = 0; i < 20; ++i) create += fmt::format("CREATE ROLE ann_r{} LOGIN;\n", i);
    // The roles are created directly in one script, without CreateRole, so they have no passwords
    // and no lines in .pgpass.
    ASSERT_TRUE(Manager::psqlSuper(out, create));
    // Even numbers get "readwrite" and odd ones "readonly", ten roles each. The entries are built
    // by hand and passed straight to reconcileDB, so nothing is read from the stored grants.
    for (int i = 0; i < 20; ++i) {
      std::string r = fmt::format("ann_r{}", i);
      list.push_back({r, "ann_big", i % 2 ? "readonly" : "readwrite",
                      privsFor(i % 2 ? "readonly" : "readwrite", {})});
    }
    ASSERT_TRUE(m.reconcileDB("ann", "ann_big", list));
    // Later rebuilds are the common ones: every table already holds the roles' rights.
    ASSERT_TRUE(m.reconcileDB("ann", "ann_big", list));
    // ann_r0 is even and so may write; t4999 lies near the end of the 5000 tables, which shows
    // that the rebuild reached that far.
    EXPECT_EQ(
        Query("ann_big", "SELECT has_table_privilege('ann_r0','public.t4999','INSERT')::text"),
        "true");
  });
}

// What the account page reads on every visit, over a cluster of 500 databases.
TEST(AccountsTest, ListsFiveHundredDatabases) {
  testing::WithCluster([](testing::Cluster& c) {
    Manager& m = c.m;
    base::StringWriter out;
    // CREATE DATABASE with OWNER needs the role to exist, so both owner groups come before the
    // script.
    ASSERT_TRUE(m.ensureOwnerGroup(out, "ann"));
    ASSERT_TRUE(m.ensureOwnerGroup(out, "bob"));
    std::string create;
    for (int i = 0; i < 500; ++i) {
      // A busy cluster: ann owns 20 of the databases, bob the others.
      const char* owner = i < 20 ? "ann" : "bob";
      create += fmt::format("CREATE DATABASE {}_d{} OWNER {};\n", owner, i, owner);
    }
    // PostgreSQL does not allow CREATE DATABASE inside a transaction block, so the script's
    // statements must each run on their own and not as one transaction.
    ASSERT_TRUE(Manager::psqlSuper(out, create)) << out.str();
    auto dbs = m.Databases("ann");
    auto roles = m.Roles("ann");
    ASSERT_TRUE(dbs);
    // Only the databases numbered 0 to 19 are ann's; the other 480 belong to bob and must not
    // appear.
    ASSERT_EQ(dbs->size(), 20u);
    ASSERT_TRUE(roles);
  });
}

}  // namespace
}  // namespace panel::pg
