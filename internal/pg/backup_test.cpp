#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/strings.h"
#include "internal/db/dump.h"
#include "internal/pg/cluster_testing.h"
#include "internal/pg/manager.h"

namespace panel::pg {
namespace {

using system::testing::ReadText;
using testing::PsqlAs;
using testing::Query;

TEST(BackupTest, DumpUploadAndRestoreRunAsTheAccount) {
  testing::WithCluster([](testing::Cluster& c) {
    Manager& m = c.m;
    base::NullWriter out;
    auto ann = *system::Lookup("ann");
    ASSERT_TRUE(m.CreateDatabase("ann", "web", out));
    ASSERT_TRUE(m.CreateRole("ann", "app", "a:b", 0, ann.Home, ann.UID, ann.GID, out));
    ASSERT_TRUE(m.GrantDatabase("ann", "ann_app", "ann_web", "owner", {}, out));
    ASSERT_TRUE(
        PsqlAs("ann", "ann_app", "ann_web",
               "CREATE TABLE t (id int primary key, v text); INSERT INTO t VALUES (1, 'x')"));

    // A dump of ann_web, uploaded again through the account's role.
    base::StringWriter gz;
    ASSERT_TRUE(m.DumpForBackup("ann_web", gz));
    EXPECT_EQ(static_cast<unsigned char>(gz.str()[0]), 0x1f);
    auto sys = m.DumpForBackup("postgres", gz);
    ASSERT_FALSE(sys);
    EXPECT_EQ(sys.error().message(), "refusing to dump \"postgres\"");
    ASSERT_TRUE(m.CreateDatabase("ann", "copy", out));
    ASSERT_TRUE(m.GrantDatabase("ann", "ann_app", "ann_copy", "owner", {}, out));
    system::StringReader upload(gz.str());
    db::MaybeGunzipReader plain(&upload);
    auto up = m.UIImport({.Role = "ann_app", .Password = "a:b"}, "ann_copy", plain, "ann");
    ASSERT_TRUE(up) << up.error().message();
    EXPECT_EQ(Query("ann_copy", "SELECT v FROM t WHERE id = 1"), "x");

    // An import through a confined role: the dump's client commands run as ann, nothing is
    // left of the temporary role, and what the dump made belongs to the owner group.
    ASSERT_TRUE(m.CreateDatabase("ann", "probe", out));
    std::string dump =
        "\\! id -u > /tmp/import-uid\nCREATE TABLE made (x int);\nINSERT INTO made VALUES (7);\n";
    system::StringReader in(dump);
    auto imported = m.RestoreImport("ann", "", "ann_probe", ann.Home, in);
    ASSERT_TRUE(imported) << imported.error().message();
    EXPECT_EQ(base::TrimSpace(ReadText("/tmp/import-uid")), std::to_string(ann.UID));
    EXPECT_EQ(Query("", "SELECT count(*) FROM pg_roles WHERE rolname LIKE 'panel-import-%'"), "0");
    EXPECT_EQ(
        Query("ann_probe", "SELECT pg_get_userbyid(relowner) FROM pg_class WHERE relname='made'"),
        "ann");
    // A failing dump still leaves no confined role, and reports the client's message.
    system::StringReader broken("CREATE TABLE ok1 (x int);\nSELECT nosuchcolumn FROM made;\n");
    auto failed = m.RestoreImport("ann", "", "ann_probe", ann.Home, broken);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("nosuchcolumn"), std::string::npos);
    EXPECT_EQ(Query("", "SELECT count(*) FROM pg_roles WHERE rolname LIKE 'panel-import-%'"), "0");
    // Another account's database or a system database is refused before anything runs.
    ASSERT_TRUE(m.CreateDatabase("ann_shop", "blog", out));
    for (const char* db : {"ann_shop_blog", "postgres"}) {
      SCOPED_TRACE(db);
      system::StringReader any("SELECT 1;");
      auto r = m.RestoreImport("ann", "", db, ann.Home, any);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), std::string("refusing to import into \"") + db + "\"");
    }

    // Roles come back with their verifiers: the old password works again.
    std::vector<BackupRole> roles = m.BackupRoles("ann");
    ASSERT_EQ(roles.size(), 1u);
    EXPECT_EQ(roles[0].Login, "app");
    EXPECT_TRUE(roles[0].Password.starts_with("SCRAM-SHA-256$")) << roles[0].Password;
    ASSERT_EQ(roles[0].Grants.size(), 2u);
    auto parsed = parseBackupRolesJSON(backupRolesJSON(roles));
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)[0].Grants[0].P, roles[0].Grants[0].P);
    ASSERT_TRUE(m.DropRole("ann", "app", "", out));
    ASSERT_TRUE(m.RestoreRoles("ann", *parsed, out));
    base::StringWriter grantsOut;
    m.RestoreGrants("ann", *parsed, grantsOut);
    EXPECT_EQ(grantsOut.str(), "");
    auto back = PsqlAs("ann", "ann_app", "ann_web", "SELECT count(*) FROM t");
    ASSERT_TRUE(back) << back.error().message();

    // A whole-cluster dump restores over the live cluster; only the benign errors show.
    base::StringWriter all;
    ASSERT_TRUE(m.DumpAll(all));
    system::StringReader full(all.str());
    base::StringWriter rlog;
    auto restored = m.RestoreFull(full, rlog);
    EXPECT_TRUE(restored) << restored.error().message() << rlog.str();
    EXPECT_EQ(Query("ann_web", "SELECT v FROM t WHERE id = 1"), "x");
    // A client command outside COPY data is refused before any of the dump runs.
    system::StringReader shell("CREATE DATABASE never;\n\\! touch /tmp/ran\n");
    auto refused = m.RestoreFull(shell, rlog);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("\\!"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists("/tmp/ran"));
    EXPECT_EQ(Query("", "SELECT count(*) FROM pg_database WHERE datname='never'"), "0");
    system::StringReader syntax("SELEC 1;\n");
    auto bad = m.RestoreFull(syntax, rlog);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("restore failed: ERROR:  syntax error"), std::string::npos)
        << bad.error().message();
  });
}

TEST(UpgradeTest, RollsBackWhenTheMigrationFails) {
  testing::WithCluster([](testing::Cluster& c) {
    Manager& m = c.m;
    auto targets = m.UpgradeTargets();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].Major, "17");
    EXPECT_EQ(targets[1].Major, "16");
    base::StringWriter log;
    auto same = m.Upgrade("postgres-15", log);
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().message(), "upgrade target 15 is not newer than the installed 15");
    auto unknown = m.Upgrade("postgres-13", log);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown PostgreSQL version \"postgres-13\"");
    EXPECT_FALSE(std::filesystem::exists(c.dir + "/var/backup/pg"));

    c.tools.Add("pg_upgradecluster", "exit 1");
    c.tools.Add("pg_dropcluster", "exit 0");
    auto r = m.Upgrade("postgres-17", log);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "pg_upgradecluster failed: exit status 1") << log.str();
    std::string calls = c.tools.calls();
    EXPECT_NE(calls.find("apt-get install -y --no-install-recommends -o "
                         "Dpkg::Options::=--force-confold postgresql-17 postgresql-client-17"),
              std::string::npos)
        << calls;
    EXPECT_NE(calls.find("pg_upgradecluster -m upgrade 15 main"), std::string::npos);
    EXPECT_NE(calls.find("apt-get purge -y postgresql-17 postgresql-client-17"), std::string::npos);
    EXPECT_NE(log.str().find("!! upgrade failed — rolling back to 15 (old cluster kept)"),
              std::string::npos);
    EXPECT_EQ(m.Installed().first.Major, "15");
    EXPECT_TRUE(Manager::clusterReady());
    // The pre-upgrade dump is kept with its record.
    auto snaps = c.store.List("pg-snapshots");
    ASSERT_TRUE(snaps);
    ASSERT_EQ(snaps->size(), 1u);
    auto snap = state::Load<Snapshot>(c.store, "pg-snapshots", (*snaps)[0]);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->Note, "pre-upgrade 15 to 17");
    EXPECT_GT(snap->Size, 0);
  });
}

}  // namespace
}  // namespace panel::pg
