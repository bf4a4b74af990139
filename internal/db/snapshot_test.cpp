/*
 * Checks the two text parsers on small inputs, then takes, restores and deletes real dumps on a
 * MariaDB server running in a sandbox. The server tests are skipped on a host without mariadbd.
 * Each of them is one long sequence in which later steps rely on the databases, files and records
 * left by earlier ones, so the order of the statements matters. Refusals are provoked with records
 * planted straight into the state store, past the manager's own methods.
 */
#include "internal/db/snapshot.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/base/strings.h"
#include "internal/db/dump.h"
#include "internal/db/manager.h"
#include "internal/db/server_testing.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::db {
namespace {

using system::testing::ReadText;
using system::testing::WriteFile;

TEST(SnapshotTest, DBScope) {
  // The cases separate splitting from dropping: a comma or newline ends a name, while ";" and "-"
  // vanish inside one, so "a-b c" gives "ab c". Input made only of separators or dropped
  // characters gives an empty string, which PrepareSlave takes as all databases.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},       {"shop, blog;drop", "shop blogdrop"},  {"a-b c", "ab c"}, {" ,\t\n,, ", ""},
      {"-- ;`'", ""}, {"bob_shop\nann$x", "bob_shop ann$x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(dbScope(c.in), c.want);
  }
}

TEST(SnapshotTest, ParseMasterData) {
  base::TempDir dir("masterdata");
  auto write = [&](const std::string& name, const std::string& text, bool compress) {
    std::string path = dir.path() + "/" + name;
    std::string data = text;
    if (compress) {
      base::StringWriter w;
      // The compressor is the one dumpToFile uses. The checks are EXPECT because ASSERT returns
      // without a value, which a lambda returning a path does not allow.
      GzipWriter gz(&w);
      EXPECT_TRUE(gz.Write(text));
      // The gzip stream is complete only after this call, so the text must not be taken from the
      // writer earlier.
      EXPECT_TRUE(gz.Finish());
      data = w.str();
    }
    WriteFile(path, data, 0600);
    return path;
  };
  std::string filler;
  for (int i = 0; i < 200; ++i) filler += "-- line\n";
  // "old" and "new" cover the two spellings of the statement. "plain" holds valid coordinates but
  // is not compressed, so it must give nothing, just as a dump without them does.
  struct Case {
    std::string name, text;
    bool gz;
    std::string file;
    int64_t pos;
  } cases[] = {
      {"old",
       "-- x\n-- CHANGE MASTER TO MASTER_LOG_FILE='mysql-bin.000003', MASTER_LOG_POS=1234;\n", true,
       "mysql-bin.000003", 1234},
      {"new", "-- CHANGE REPLICATION SOURCE TO SOURCE_LOG_FILE='b.000001', SOURCE_LOG_POS=4;\n",
       true, "b.000001", 4},
      {"late", filler + "-- CHANGE MASTER TO MASTER_LOG_FILE='x', MASTER_LOG_POS=9;\n", true, "",
       0},
      {"plain", "-- CHANGE MASTER TO MASTER_LOG_FILE='x', MASTER_LOG_POS=9;\n", false, "", 0},
      {"none", "CREATE TABLE t (i INT);\n", true, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [file, pos] = parseMasterData(write(c.name, c.text, c.gz));
    EXPECT_EQ(file, c.file);
    EXPECT_EQ(pos, c.pos);
  }
  EXPECT_EQ(parseMasterData(dir.path() + "/missing").first, "");
}

// The server starts without a binary log, which the refused seed dump near the end relies on.
TEST(SnapshotTest, CreateRestoreAndDeleteOnARealServer) {
  testing::WithMariaDBStore([](Manager& m, state::Store& store) {
    base::StringWriter log;
    // The owner and the name form the database bob_shop, which the statements below use.
    ASSERT_TRUE(m.CreateDatabase("bob", "shop", ""));
    ASSERT_TRUE(Manager::runSQLRoot("mariadb",
                                    "CREATE TABLE bob_shop.t (v TEXT); "
                                    "INSERT INTO bob_shop.t VALUES ('kept');"));
    auto snap = m.CreateSnapshot("before", log);
    ASSERT_TRUE(snap) << snap.error().message() << log.str();
    EXPECT_TRUE(validSnapID(snap->ID));
    EXPECT_EQ(snap->File, m.dumpDir() + "/" + snap->ID + ".sql.gz");
    EXPECT_GT(snap->Size, 0);
    EXPECT_EQ(snap->Engine, "mariadb");
    EXPECT_NE(log.str().find("==> snapshot " + snap->ID + " saved ("), std::string::npos);
    ASSERT_EQ(m.Snapshots().size(), 1u);
    EXPECT_EQ(m.Snapshots()[0].Note, "before");
    auto file = m.SnapshotFile(snap->ID);
    EXPECT_TRUE(file.Found);
    EXPECT_EQ(file.Name, "mariadb-" + snap->ID + ".sql.gz");
    // This identifier fails validSnapID, so the store is not asked for it.
    EXPECT_FALSE(m.SnapshotFile("../x").Found);

    // The data changes and root gets a new password after the snapshot: the restore brings
    // the data back and leaves root with the password of /root/.my.cnf.
    ASSERT_TRUE(Manager::runSQLRoot("mariadb", "DROP DATABASE bob_shop;"));
    std::string pw = "n3w" + generateRootPassword();
    ASSERT_TRUE(Manager::runSQLRoot("mariadb",
                                    "ALTER USER 'root'@'localhost' IDENTIFIED BY '" + pw + "';"));
    // The restore logs in through this file, so it has to name the new password before
    // RestoreSnapshot is called.
    WriteFile(std::string(kRootMyCnf), rootMyCnf(pw), 0600);
    // A fresh log makes sure that the text searched for below comes from the restore.
    log = base::StringWriter();
    auto restored = m.RestoreSnapshot(snap->ID, log);
    ASSERT_TRUE(restored) << restored.error().message() << log.str();
    EXPECT_NE(log.str().find("==> restore complete"), std::string::npos);
    auto v = Manager::runSQLRoot("mariadb", "SELECT v FROM bob_shop.t;");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(base::TrimSpace(*v), "kept");
    EXPECT_TRUE(m.Databases("bob"));  // the panel's own connection still gets in
    // A table made after the snapshot does not survive its restore: the database holds exactly
    // what the snapshot has.
    ASSERT_TRUE(Manager::runSQLRoot("mariadb",
                                    "CREATE TABLE bob_shop.later (v INT); INSERT INTO bob_shop.t "
                                    "VALUES ('later');"));
    auto again = m.RestoreSnapshot(snap->ID, log);
    ASSERT_TRUE(again) << again.error().message() << log.str();
    auto tables =
        Manager::runSQLRoot("mariadb",
                            "SELECT GROUP_CONCAT(table_name) FROM information_schema.tables WHERE "
                            "table_schema='bob_shop'; SELECT GROUP_CONCAT(v) FROM bob_shop.t;");
    ASSERT_TRUE(tables) << tables.error().message();
    // The first line lists the tables and the second the rows of t. The table "later" is gone
    // because the database is dropped before it is created again, and the row "later" because t is
    // loaded anew.
    EXPECT_EQ(*tables, "t\nkept\n");

    // The first identifier is well formed but has no record; the second is stopped by its
    // characters. Both give the same message.
    struct Bad {
      std::string id, err;
    } bad[] = {{"nosuch", "snapshot not found"}, {"../../etc", "snapshot not found"}};
    for (const Bad& b : bad) {
      SCOPED_TRACE(b.id);
      auto r = m.RestoreSnapshot(b.id, log);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), b.err);
    }
    // A snapshot of another family is refused before anything runs.
    Snapshot other = *snap;
    other.ID = "zz1";
    // The copy still points at the good file, so only the engine's family can be the reason for
    // the refusal: "mysql-8.4" belongs to mysql, the server to mariadb.
    other.Engine = "mysql-8.4";
    // The literal must equal the kind under which the manager looks up snapshots, a constant
    // private to its source file.
    ASSERT_TRUE(state::Save(store, "db-snapshots", other.ID, other));
    auto fam = m.RestoreSnapshot("zz1", log);
    ASSERT_FALSE(fam);
    EXPECT_NE(fam.error().message().find("does not restore into"), std::string::npos);
    // A cut-off file fails the restore.
    Snapshot cut = *snap;
    cut.ID = "zz2";
    cut.File = m.dumpDir() + "/zz2.sql.gz";
    std::string whole = ReadText(snap->File);
    // Half the file keeps a valid gzip beginning but lacks the end of the stream, so the fault
    // shows only during decompression.
    WriteFile(cut.File, whole.substr(0, whole.size() / 2), 0600);
    ASSERT_TRUE(state::Save(store, "db-snapshots", cut.ID, cut));
    auto broken = m.RestoreSnapshot("zz2", log);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message().starts_with("restore failed: "))
        << broken.error().message();

    // Seed dumps need the binary log, which this server runs without.
    auto slave = m.PrepareSlave("bob_shop", log);
    ASSERT_FALSE(slave);
    EXPECT_EQ(slave.error().message(),
              "binary logging is off — set a server-id in Replication first");

    ASSERT_TRUE(m.DeleteSnapshot(snap->ID));
    EXPECT_FALSE(std::filesystem::exists(snap->File));
    EXPECT_FALSE(m.SnapshotFile(snap->ID).Found);
    // Listing reads records and does not look for files. One planted record shares the path just
    // deleted and is still counted.
    EXPECT_EQ(m.Snapshots().size(), 2u);  // the two planted records
  });
}

// Seed dumps of a server that runs the binary log: the dump holds the databases asked for and
// the coordinates the server gave at that moment, its record names them; a failing dump
// leaves neither file nor record.
TEST(SnapshotTest, PrepareSlaveWithTheBinaryLogOn) {
  testing::WithMariaDBStore(
      [](Manager& m, state::Store&) {
        ASSERT_TRUE(m.CreateDatabase("bob", "shop", ""));
        ASSERT_TRUE(m.CreateDatabase("ann", "blog", ""));
        ASSERT_TRUE(Manager::runSQLRoot(
            "mariadb",
            "CREATE TABLE bob_shop.items (id INT PRIMARY KEY, name TEXT); INSERT INTO "
            "bob_shop.items VALUES (1, 'lamp'), (2, 'desk'); CREATE TABLE ann_blog.posts (id "
            "INT);"));
        // Read after the last write, so the position is the one the dumps should record.
        auto status = Manager::runSQLRoot("mariadb", "SHOW MASTER STATUS;");
        ASSERT_TRUE(status) << status.error().message();
        // The client separates columns with tabs: the log file comes first, the position second.
        // From "binlog.000001", a tab, "1234", a tab and more, the code takes the name and 1234.
        std::string file = status->substr(0, status->find('\t'));
        std::string rest = status->substr(status->find('\t') + 1);
        int64_t pos = std::stoll(rest.substr(0, rest.find('\t')));
        // A fresh server writes the first file of its log, named after the --log-bin option given
        // at the end of this test.
        ASSERT_EQ(file, "binlog.000001");

        // The cases are one database, a list with comma and blank, and an empty text for the whole
        // server, where the system database mysql must appear too.
        struct Case {
          std::string tables;
          std::vector<std::string> in, out;  // databases the dump creates and does not
        } cases[] = {
            {"bob_shop", {"bob_shop"}, {"ann_blog"}},
            {"bob_shop, ann_blog", {"bob_shop", "ann_blog"}, {}},
            {"", {"bob_shop", "ann_blog", "mysql"}, {}},
        };
        for (const Case& c : cases) {
          SCOPED_TRACE(c.tables);
          base::StringWriter log;
          auto d = m.PrepareSlave(c.tables, log);
          ASSERT_TRUE(d) << d.error().message() << log.str();
          // Nothing changes the data between the dumps, so all three cases expect the same file
          // and position.
          EXPECT_EQ(d->BinlogFile, file);
          EXPECT_EQ(d->BinlogPos, pos);
          EXPECT_EQ(d->Tables, c.tables);
          EXPECT_EQ(d->Engine, "mariadb");
          EXPECT_NE(log.str().find(fmt::format("==> binlog position: {} : {}\n", file, pos)),
                    std::string::npos)
              << log.str();
          // The file is unpacked by the host's gunzip, so the check does not depend on the
          // program's own decompressor.
          auto text = system::RunOutputFull("sh", {"-c", "gunzip -c " + d->File});
          ASSERT_TRUE(text.err) << text.text;
          // The leading dashes are part of the expectation: the statement has to be a comment, as
          // --master-data=2 writes it.
          EXPECT_NE(text.text.find(fmt::format(
                        "-- CHANGE MASTER TO MASTER_LOG_FILE='{}', MASTER_LOG_POS={};", file, pos)),
                    std::string::npos);
          for (const std::string& db : c.in)
            EXPECT_NE(text.text.find("CREATE DATABASE /*!32312 IF NOT EXISTS*/ `" + db + "`"),
                      std::string::npos)
                << db;
          // The backquotes make this a search for the whole identifier anywhere in the dump, not
          // only in a CREATE statement.
          for (const std::string& db : c.out)
            EXPECT_EQ(text.text.find("`" + db + "`"), std::string::npos) << db;
          EXPECT_NE(text.text.find("(1,'lamp')"), std::string::npos);
          EXPECT_NE(text.text.find("(2,'desk')"), std::string::npos);
          struct stat st {};
          ASSERT_EQ(::stat(d->File.c_str(), &st), 0);
          // The recorded size is that of the compressed file on disk.
          EXPECT_EQ(d->Size, st.st_size);
          auto dl = m.SlaveDumpFile(d->ID);
          EXPECT_TRUE(dl.Found);
          EXPECT_EQ(dl.Path, d->File);
        }
        EXPECT_EQ(m.SlaveDumps().size(), 3u);

        // A database that is not there fails the dump: no file, no record.
        base::StringWriter log;
        auto missing = m.PrepareSlave("bob_gone", log);
        ASSERT_FALSE(missing);
        EXPECT_TRUE(missing.error().message().starts_with("dump failed: "))
            << missing.error().message();
        EXPECT_EQ(m.SlaveDumps().size(), 3u);
        // The files are counted on disk as well, since a partial file left by the failed dump
        // would not show in the records.
        size_t files = 0;
        for (const auto& e : std::filesystem::directory_iterator(m.dumpDir()))
          files += e.path().filename().string().starts_with("slave-") ? 1 : 0;
        EXPECT_EQ(files, 3u);

        // The loop runs over the returned list, a copy of the records, so deleting them on the way
        // does not disturb it.
        for (const SlaveDump& d : m.SlaveDumps()) ASSERT_TRUE(m.DeleteSlaveDump(d.ID));
        EXPECT_TRUE(m.SlaveDumps().empty());
      },
      "--log-bin=/var/lib/mysql/binlog --server-id=1");
}

}  // namespace
}  // namespace panel::db
