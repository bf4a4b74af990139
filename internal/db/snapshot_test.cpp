#include "internal/db/snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/base/io.h"
#include "internal/base/strings.h"
#include "internal/db/dump.h"
#include "internal/db/manager.h"
#include "internal/db/server_testing.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::db {
namespace {

using system::testing::ReadText;
using system::testing::WriteFile;

TEST(SnapshotTest, DBScope) {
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
      GzipWriter gz(&w);
      EXPECT_TRUE(gz.Write(text));
      EXPECT_TRUE(gz.Finish());
      data = w.str();
    }
    WriteFile(path, data, 0600);
    return path;
  };
  std::string filler;
  for (int i = 0; i < 200; ++i) filler += "-- line\n";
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

TEST(SnapshotTest, CreateRestoreAndDeleteOnARealServer) {
  testing::WithMariaDBStore([](Manager& m, state::Store& store) {
    base::StringWriter log;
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
    EXPECT_FALSE(m.SnapshotFile("../x").Found);

    // The data changes and root gets a new password after the snapshot: the restore brings
    // the data back and leaves root with the password of /root/.my.cnf.
    ASSERT_TRUE(Manager::runSQLRoot("mariadb", "DROP DATABASE bob_shop;"));
    std::string pw = "n3w" + generateRootPassword();
    ASSERT_TRUE(Manager::runSQLRoot("mariadb",
                                    "ALTER USER 'root'@'localhost' IDENTIFIED BY '" + pw + "';"));
    WriteFile(std::string(kRootMyCnf), rootMyCnf(pw), 0600);
    log = base::StringWriter();
    auto restored = m.RestoreSnapshot(snap->ID, log);
    ASSERT_TRUE(restored) << restored.error().message() << log.str();
    EXPECT_NE(log.str().find("==> restore complete"), std::string::npos);
    auto v = Manager::runSQLRoot("mariadb", "SELECT v FROM bob_shop.t;");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(base::TrimSpace(*v), "kept");
    EXPECT_TRUE(m.Databases("bob"));  // the panel's own connection still gets in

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
    other.Engine = "mysql-8.4";
    ASSERT_TRUE(state::Save(store, "db-snapshots", other.ID, other));
    auto fam = m.RestoreSnapshot("zz1", log);
    ASSERT_FALSE(fam);
    EXPECT_NE(fam.error().message().find("does not restore into"), std::string::npos);
    // A cut-off file fails the restore.
    Snapshot cut = *snap;
    cut.ID = "zz2";
    cut.File = m.dumpDir() + "/zz2.sql.gz";
    std::string whole = ReadText(snap->File);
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
    EXPECT_EQ(m.Snapshots().size(), 2u);  // the two planted records
  });
}

}  // namespace
}  // namespace panel::db
