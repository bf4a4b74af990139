#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "internal/base/strings.h"
#include "internal/db/dump.h"
#include "internal/pg/cluster_testing.h"
#include "internal/pg/manager.h"

namespace panel::pg {
namespace {

using system::testing::ReadText;
using testing::PsqlAs;
using testing::Query;

// The files a refused client command or server program would write: removed before each test,
// so that one left by an earlier run cannot pass for this run's.
void RemoveMarkers() {
  for (const char* f : {"/tmp/import-uid", "/tmp/ran", "/tmp/admin-import", "/tmp/admin-run"})
    std::filesystem::remove(f);
}

// Puts a psql first on the PATH that notes the user id it runs as, one line per run, in the
// file it returns, and then runs the real one. The directory is the test's own: the tests of
// this file run beside each other (each in a process namespace of its own, so not by pid).
std::string RecordPsqlUsers() {
  char tmpl[] = "/tmp/psql-recorder-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr || ::chmod(tmpl, 0755) != 0) ADD_FAILURE() << "mkdtemp failed";
  std::string dir = tmpl, uids = dir + "/uids";
  system::testing::WriteFile(dir + "/psql",
                             "#!/bin/sh\nid -u >> " + uids + "\nexec /usr/bin/psql \"$@\"\n", 0755);
  system::testing::WriteFile(uids, "", 0666);
  ::chmod(uids.c_str(), 0666);
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  if (!path.starts_with(dir + ":")) ::setenv("PATH", (dir + ":" + path).c_str(), 1);
  return uids;
}

// ann's database ann_<shortName> and her login role ann_app (password "a:b") at its owner
// level.
void withAppRole(Manager& m, const system::UserIDs& ann, const std::string& shortName) {
  base::NullWriter out;
  ASSERT_TRUE(m.CreateDatabase("ann", shortName, out));
  ASSERT_TRUE(m.CreateRole("ann", "app", "a:b", 0, ann.Home, ann.UID, ann.GID, out));
  ASSERT_TRUE(m.GrantDatabase("ann", "ann_app", "ann_" + shortName, "owner", {}, out));
}

// A dump the panel wrote goes back through the account's role into the database it came from
// and into an empty one; a failing import leaves the database as it was and says what the
// client said. An administrator's import into the account's database makes objects of
// the account that its roles reach, and the account's export of it then works.
TEST(BackupTest, DumpsGoBackAndFailedImportsChangeNothing) {
  testing::WithCluster([](testing::Cluster& c) {
    Manager& m = c.m;
    base::NullWriter out;
    auto ann = *system::Lookup("ann");
    withAppRole(m, ann, "main");
    ASSERT_TRUE(PsqlAs("ann", "ann_app", "ann_main",
                       "CREATE TABLE imp1 (id serial primary key, v text); INSERT INTO imp1 (v) "
                       "VALUES ('a'), ('b'); CREATE VIEW imp1v AS SELECT v FROM imp1"));
    base::StringWriter gz;
    ASSERT_TRUE(m.DumpForBackup("ann_main", gz));
    ASSERT_TRUE(m.CreateDatabase("ann", "empty", out));
    ASSERT_TRUE(m.GrantDatabase("ann", "ann_app", "ann_empty", "owner", {}, out));
    const Identity app{.Role = "ann_app", .Password = "a:b"};
    for (const char* db : {"ann_main", "ann_empty"}) {
      SCOPED_TRACE(db);
      system::StringReader upload(gz.str());
      db::MaybeGunzipReader plain(&upload);
      auto up = m.UIImport(app, db, plain, "ann");
      ASSERT_TRUE(up) << up.error().message();
      EXPECT_EQ(Query(db, "SELECT string_agg(v, ',' ORDER BY v) FROM imp1v"), "a,b");
    }

    system::StringReader broken(
        "DROP TABLE imp1 CASCADE;\nCREATE TABLE imp2 (x int);\nSELECT nosuch FROM imp2;\n");
    auto failed = m.UIImport(app, "ann_main", broken, "ann");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "NOTICE:  drop cascades to view imp1v\nERROR:  column \"nosuch\" does not exist\n"
              "LINE 1: SELECT nosuch FROM imp2;\n               ^");
    EXPECT_EQ(Query("ann_main", "SELECT count(*) FROM imp1"), "2");
    EXPECT_EQ(Query("ann_main", "SELECT count(*) FROM pg_class WHERE relname = 'imp2'"), "0");

    system::StringReader adminDump("CREATE TABLE imp3 (a int);\nINSERT INTO imp3 VALUES (3);\n");
    auto byAdmin = m.UIImport({.Admin = true}, "ann_main", adminDump, "");
    ASSERT_TRUE(byAdmin) << byAdmin.error().message();
    EXPECT_EQ(
        Query("ann_main", "SELECT pg_get_userbyid(relowner) FROM pg_class WHERE relname='imp3'"),
        "ann");
    auto read = PsqlAs("ann", "ann_app", "ann_main", "SELECT a FROM imp3");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, "3\n");
    base::StringWriter exported;
    auto ex = m.UIExport(app, "ann_main", "", {}, "", false, exported);
    ASSERT_TRUE(ex) << ex.error().message();
    EXPECT_NE(exported.str().find("COPY public.imp3"), std::string::npos);
  });
}

// The file compressed, with its last bytes cut off: the stream ends before its trailer.
std::string CutOffGzip(const std::string& text) {
  base::StringWriter gz;
  db::GzipWriter w(&gz);
  EXPECT_TRUE(w.Write(text));
  EXPECT_TRUE(w.Finish());
  return gz.str().substr(0, gz.str().size() - 4);
}

// An import that is refused, cut off or failing leaves ann's table as it was, whichever way it
// comes: her role (the account page's upload and her studio import), the administrator's
// studio import, the account restore with her role's password and through a confined role.
// The same way then imports a good file, whose COPY data begins with a backslash.
TEST(BackupTest, RefusedImportsChangeNothing) {
  RemoveMarkers();
  testing::WithCluster([](testing::Cluster& c) {
    Manager& m = c.m;
    auto ann = *system::Lookup("ann");
    withAppRole(m, ann, "main");
    ASSERT_TRUE(PsqlAs("ann", "ann_app", "ann_main",
                       "CREATE TABLE keep (a int); INSERT INTO keep VALUES (1), (2), (3)"));
    const Identity app{.Role = "ann_app", .Password = "a:b"};
    // Each way with the role that owns what its imports make.
    struct Way {
      const char* name;
      const char* owner;
      std::function<base::Result<void>(system::Reader&)> import;
    } ways[] = {
        {"the account's role", "ann_app",
         [&](system::Reader& in) -> base::Result<void> {
           db::MaybeGunzipReader plain(&in);
           auto r = m.UIImport(app, "ann_main", plain, "ann");
           if (!plain.status()) return base::Err(plain.status().error());
           return r;
         }},
        {"the administrator's studio", "ann",
         [&](system::Reader& in) -> base::Result<void> {
           db::MaybeGunzipReader plain(&in);
           auto r = m.UIImport({.Admin = true}, "ann_main", plain, "");
           if (!plain.status()) return base::Err(plain.status().error());
           return r;
         }},
        {"the restore with the role's password", "ann_app",
         [&](system::Reader& in) {
           return m.RestoreImport("ann", "ann_app", "ann_main", ann.Home, in);
         }},
        {"the restore through a confined role", "ann",
         [&](system::Reader& in) { return m.RestoreImport("ann", "", "ann_main", ann.Home, in); }},
    };
    const std::string wipe = "DROP TABLE IF EXISTS keep;\nCREATE TABLE keep (a int);\n";
    struct Case {
      const char* name;
      std::string file;
      std::vector<std::string> err;  // what the error holds
    } cases[] = {
        {"a client command after the wipe",
         wipe + "\\! touch /tmp/ran\nINSERT INTO keep VALUES (9);\n",
         {"import refused: the dump holds the client command \"\\\\! touch"}},
        {"a failing statement after the wipe",
         wipe + "INSERT INTO keep VALUES ('x');\n",
         {"ERROR:  invalid input syntax for type integer: \"x\"",
          "LINE 1: INSERT INTO keep VALUES ('x');"}},
        {"a compressed file cut off after the wipe",
         CutOffGzip(wipe + "INSERT INTO keep VALUES (9);\n"),
         {"gzip: unexpected end of the compressed stream"}},
    };
    int kept = 3;
    for (size_t i = 0; i < std::size(ways); ++i) {
      const Way& w = ways[i];
      SCOPED_TRACE(w.name);
      ASSERT_EQ(Query("ann_main", std::string("ALTER TABLE keep OWNER TO ") + w.owner), "");
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        system::StringReader in(c.file);
        auto r = w.import(in);
        ASSERT_FALSE(r);
        for (const std::string& e : c.err) {
          EXPECT_NE(r.error().message().find(e), std::string::npos) << r.error().message();
        }
        EXPECT_EQ(Query("ann_main", "SELECT count(*) FROM keep"), std::to_string(kept));
      }
      EXPECT_FALSE(std::filesystem::exists("/tmp/ran"));
      std::string notes = "notes" + std::to_string(i);
      system::StringReader good("CREATE TABLE " + notes + " (t text);\nCOPY " + notes +
                                " (t) FROM stdin;\n\\! not a command\n\\\\server\n\\.\n"
                                "INSERT INTO keep VALUES (4);\n");
      auto r = w.import(good);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(Query("ann_main", "SELECT string_agg(t, '|' ORDER BY t) FROM " + notes),
                "! not a command|\\server");
      EXPECT_EQ(Query("ann_main", "SELECT count(*) FROM keep"), std::to_string(++kept));
    }
    EXPECT_EQ(Query("", "SELECT count(*) FROM pg_roles WHERE rolname LIKE 'panel-import-%'"), "0");
  });
}

TEST(BackupTest, DumpUploadAndRestoreRunAsTheAccount) {
  RemoveMarkers();
  testing::WithCluster([](testing::Cluster& c) {
    Manager& m = c.m;
    base::NullWriter out;
    auto ann = *system::Lookup("ann");
    withAppRole(m, ann, "web");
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

    // An import through a confined role: the client runs as ann, nothing is left of the
    // temporary role, and what the dump made belongs to the owner group.
    ASSERT_TRUE(m.CreateDatabase("ann", "probe", out));
    std::string uids = RecordPsqlUsers();
    std::string dump = "CREATE TABLE made (x int);\nINSERT INTO made VALUES (7);\n";
    system::StringReader in(dump);
    auto imported = m.RestoreImport("ann", "", "ann_probe", ann.Home, in);
    ASSERT_TRUE(imported) << imported.error().message();
    EXPECT_EQ(ReadText(uids), std::to_string(ann.UID) + "\n");
    // A client command in it is refused before psql sees it.
    system::StringReader escape("\\! id -u > /tmp/import-uid\nSELECT 1;\n");
    auto refusedShell = m.RestoreImport("ann", "", "ann_probe", ann.Home, escape);
    ASSERT_FALSE(refusedShell);
    EXPECT_TRUE(refusedShell.error().message().starts_with("import refused: "))
        << refusedShell.error().message();
    EXPECT_FALSE(std::filesystem::exists("/tmp/import-uid"));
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
    // A restored password is the role's password, whatever it holds, and nothing more.
    BackupRole quoted{.Login = "quoted", .Password = "x$$; DROP ROLE ann_app; $$ $panel$"};
    ASSERT_TRUE(m.RestoreRoles("ann", {quoted}, out));
    EXPECT_EQ(Query("", "SELECT count(*) FROM pg_roles WHERE rolname IN ('ann_quoted','ann_app')"),
              "2");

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

// An administrator's studio import into ann's database runs as ann: her system user, her
// owner group; no client command of the dump runs, and a SECURITY DEFINER function of it is
// ann's, not postgres's.
TEST(BackupTest, AdministratorsImportRunsAsTheAccount) {
  RemoveMarkers();
  testing::WithCluster([](testing::Cluster& c) {
    Manager& m = c.m;
    auto ann = *system::Lookup("ann");
    withAppRole(m, ann, "main");
    std::string uids = RecordPsqlUsers();
    Identity admin{.Admin = true};
    for (const char* meta :
         {"\\! id > /tmp/admin-import", "SELECT 1; \\o /tmp/admin-import",
          "\\copy (SELECT 1) TO '/tmp/admin-import'", "\\connect postgres", "\\i /etc/shadow"}) {
      SCOPED_TRACE(meta);
      system::StringReader in(std::string(meta) + "\n");
      auto r = m.UIImport(admin, "ann_main", in, "");
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with("import refused: ")) << r.error().message();
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/admin-import"));
    system::StringReader dump(
        "CREATE TABLE g (l text);\n"
        "CREATE FUNCTION run(c text) RETURNS void LANGUAGE plpgsql SECURITY DEFINER AS $$\n"
        "BEGIN EXECUTE format('COPY g TO PROGRAM %L', c); END $$;\n"
        "GRANT EXECUTE ON FUNCTION run(text) TO PUBLIC;\n");
    auto imported = m.UIImport(admin, "ann_main", dump, "");
    ASSERT_TRUE(imported) << imported.error().message();
    // Every client that started ran as ann (a refused one may be ended before it notes it).
    std::string ran = ReadText(uids), line = std::to_string(ann.UID) + "\n";
    ASSERT_FALSE(ran.empty());
    for (size_t at = 0; at < ran.size(); at += line.size())
      EXPECT_EQ(ran.substr(at, line.size()), line);
    EXPECT_EQ(Query("ann_main",
                    "SELECT pg_get_userbyid(proowner) FROM pg_proc WHERE "
                    "proname='run'"),
              "ann");
    EXPECT_EQ(Query("ann_main",
                    "SELECT pg_get_userbyid(relowner) FROM pg_class WHERE "
                    "relname='g'"),
              "ann");
    auto run = PsqlAs("ann", "ann_app", "ann_main", "SELECT run('id > /tmp/admin-run')");
    ASSERT_FALSE(run);
    EXPECT_NE(run.error().message().find("pg_execute_server_program"), std::string::npos)
        << run.error().message();
    EXPECT_FALSE(std::filesystem::exists("/tmp/admin-run"));
    EXPECT_EQ(Query("", "SELECT count(*) FROM pg_roles WHERE rolname LIKE 'panel-import-%'"), "0");
    // A dump that resets the role stays within ann's rights.
    system::StringReader reset("RESET ROLE;\nCREATE TABLE h (x int);\n");
    ASSERT_TRUE(m.UIImport(admin, "ann_main", reset, ""));
    EXPECT_EQ(Query("ann_main",
                    "SELECT pg_get_userbyid(relowner) FROM pg_class WHERE "
                    "relname='h'"),
              "ann");
    system::StringReader become("SET ROLE postgres;\n");
    EXPECT_FALSE(m.UIImport(admin, "ann_main", become, ""));
    // A database of no account is the administrator's: psql runs as the panel, still without
    // client commands; the refused import changes nothing.
    ASSERT_TRUE(Manager::psqlExec("", "CREATE DATABASE solo").has_value());
    system::StringReader own("CREATE TABLE s (x int);\n\\! id > /tmp/admin-import\n");
    auto solo = m.UIImport(admin, "solo", own, "");
    ASSERT_FALSE(solo);
    EXPECT_FALSE(std::filesystem::exists("/tmp/admin-import"));
    EXPECT_EQ(Query("solo", "SELECT count(*) FROM pg_class WHERE relname='s'"), "0");
  });
}

TEST(UpgradeTest, RollsBackWhenTheMigrationFails) {
  testing::WithCluster([](testing::Cluster& c) {
    Manager& m = c.m;
    // A configured repository offers 16 and 17.
    c.tools.Add("apt-cache",
                "for p in \"$@\"; do case $p in postgresql-1[67]|postgresql-client-1[67]) printf "
                "'%s:\\n  Installed: (none)\\n  Candidate: 1\\n' \"$p\";; esac; done");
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
