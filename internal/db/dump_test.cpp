/*
 * Checks the gzip streams and lastLine in memory, then runs real dumps and imports against a
 * MariaDB server. The helpers gzip and gunzip wrap the two stream classes, so the server test can
 * pack its uploads and look inside its dumps. That test is one long sequence on shared state: the
 * databases, the account and the backup made at its start feed the later steps, so their order
 * matters.
 */
#include "internal/db/dump.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/db/manager.h"
#include "internal/db/server_testing.h"
#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::db {
namespace {

// Returns a failure as text starting with "ERROR: ", so one string comparison covers both
// outcomes. The 1000-byte buffer is smaller than the reader's own, which makes it deliver its data
// in pieces.
std::string gunzip(const std::string& gz) {
  system::StringReader in(gz);
  MaybeGunzipReader r(&in);
  std::string out;
  char buf[1000];
  while (true) {
    auto n = r.Read(buf);
    if (!n) return "ERROR: " + n.error().message();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

std::string gzip(const std::string& plain) {
  base::StringWriter w;
  GzipWriter gz(&w);
  EXPECT_TRUE(gz.Write(plain));
  EXPECT_TRUE(gz.Finish());
  return w.str();
}

TEST(GzipTest, RoundTripAndCutOffStreams) {
  std::string text;
  // The lines add up to 588,890 bytes, so the text comes back over hundreds of reads.
  for (int i = 0; i < 20000; ++i) text += "INSERT INTO t VALUES (" + std::to_string(i) + ");\n";
  std::string gz = gzip(text);
  EXPECT_EQ(gunzip(gz), text);
  EXPECT_EQ(gunzip("plain SQL;\n"), "plain SQL;\n");
  EXPECT_EQ(gunzip(""), "");
  // Without its trailer, or with a trailer that does not match, the stream is refused.
  EXPECT_EQ(gunzip(gz.substr(0, gz.size() - 8)),
            "ERROR: gzip: unexpected end of the compressed stream");
  std::string bad = gz;
  // The trailer's eight bytes are the checksum followed by the length, so the sixth byte from the
  // end belongs to the checksum.
  bad[bad.size() - 6] ^= 1;
  // Compares just the prefix, as the rest of the message is zlib's own wording.
  EXPECT_EQ(gunzip(bad).rfind("ERROR: gzip: ", 0), 0u);
}

TEST(GzipTest, LastLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\nb\n\n", "b"},
      {"ERROR 1064 (42000) at line 3: bad\n", "ERROR 1064 (42000) at line 3: bad"},
      {"\n\n", "\n\n"},
      {"", ""},
      {std::string(400, 'x'), std::string(300, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lastLine(c.in), c.want);
  }
}

TEST(DumpImportTest, DumpsAndImportsOnARealServer) {
  testing::WithMariaDB([](Manager& m) {
    ASSERT_TRUE(system::CreateUser("bob", "/bin/sh", "/home/bob"));
    ASSERT_TRUE(m.CreateDatabase("bob", "shop", ""));
    ASSERT_TRUE(m.CreateDatabase("bob", "copy", ""));
    ASSERT_TRUE(m.CreateDBUser("bob", "web", "", "pw'1", {}));
    // Two rows are enough to recognise the data again after the import into bob_copy.
    ASSERT_TRUE(Manager::runSQLRoot(
        "mariadb", "CREATE TABLE bob_shop.t (i INT); INSERT INTO bob_shop.t VALUES (1),(2);"));

    base::StringWriter dump;
    ASSERT_TRUE(m.DumpDatabase("bob_shop", dump));
    std::string sql = gunzip(dump.str());
    // DumpDatabase names its database while DumpForBackup does not, which is what lets the backup
    // land in bob_copy below.
    EXPECT_NE(sql.find("CREATE DATABASE"), std::string::npos);
    EXPECT_NE(sql.find("INSERT INTO `t` VALUES"), std::string::npos) << sql;
    base::StringWriter backup;
    ASSERT_TRUE(m.DumpForBackup("bob_shop", backup));
    EXPECT_EQ(gunzip(backup.str()).find("CREATE DATABASE"), std::string::npos);

    // bob's import runs as bob, with bob's database user.
    system::StringReader in(gzip(gunzip(backup.str()) +
                                 "CREATE TABLE who AS SELECT CURRENT_USER() AS u, "
                                 "@@pseudo_thread_id AS p;\n"));
    // The appended statement stores the user the server saw, so the test learns who ran the import
    // from inside the import itself.
    auto r = m.ImportSQL("bob_copy", "/home/bob/.my.cnf", in);
    ASSERT_TRUE(r) << r.error().message();
    auto who = Manager::runSQLRoot("mariadb",
                                   "SELECT u FROM bob_copy.who; SELECT COUNT(*) FROM bob_copy.t;");
    ASSERT_TRUE(who);
    // The first line proves the login as bob's database user, the second that both rows arrived.
    EXPECT_EQ(*who, "bob_web@localhost\n2\n");

    // A client command of the stream never reaches a shell, as root or as the account.
    for (std::string creds : {"/root/.my.cnf", "/home/bob/.my.cnf"}) {
      SCOPED_TRACE(creds);
      system::StringReader shell("SELECT 1;\n\\! touch /tmp/ran-a-shell\n");
      auto bang = m.ImportSQL("bob_copy", creds, shell);
      // The import has to fail as well as leave no file: an ignored command would pass the second
      // check alone.
      ASSERT_FALSE(bang);
      EXPECT_EQ(bang.error().message().rfind("import failed: ", 0), 0u);
      EXPECT_FALSE(base::Exists("/tmp/ran-a-shell"));
    }

    // A link or a second name at the credentials file is refused before any client starts.
    ASSERT_EQ(::symlink("/root/.my.cnf", "/home/bob/link.cnf"), 0);
    // The hard link raises the link count of /home/bob/.my.cnf to 2, so prepareCreds refuses that
    // name too from here on. Imports that are to succeed with bob's file must come earlier.
    ASSERT_EQ(::link("/home/bob/.my.cnf", "/home/bob/hard.cnf"), 0);
    for (std::string creds : {"/home/bob/link.cnf", "/home/bob/hard.cnf"}) {
      SCOPED_TRACE(creds);
      system::StringReader any("SELECT 1;\n");
      auto bad = m.ImportSQL("bob_copy", creds, any);
      ASSERT_FALSE(bad);
      // The path in the message shows that the refusal came from the credentials check and not
      // from the client.
      EXPECT_NE(bad.error().message().find("credentials file " + creds), std::string::npos);
    }

    // A cut-off gzip upload fails the import.
    std::string gz = gzip("CREATE TABLE cut (i INT);\n");
    // Takes away half of the eight-byte trailer. The SQL itself is complete, so the failure can
    // come only from the reader's check of the stream's end.
    system::StringReader cut(gz.substr(0, gz.size() - 4));
    EXPECT_FALSE(m.ImportSQL("bob_copy", "/root/.my.cnf", cut));

    for (std::string db : {"", "mysql", "information_schema"}) {
      system::StringReader any("SELECT 1;\n");
      auto bad = m.ImportSQL(db, "/root/.my.cnf", any);
      ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error().message(), "invalid database");
    }

    // A dump tool that fails is a failed dump, whatever it wrote before.
    system::testing::FakeTools tools;
    // The script writes a line before it exits with 2, so output alone must not count as success.
    // It replaces the dump tool for the rest of the scope, which is why this step stands last.
    tools.Add("mariadb-dump", "echo 'CREATE TABLE half'; exit 2");
    base::StringWriter failed;
    auto f = m.DumpDatabase("bob_shop", failed);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "exit status 2");
  });
}

}  // namespace
}  // namespace panel::db
