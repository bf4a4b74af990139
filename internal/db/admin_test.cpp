/*
 * Checks the table design in two ways: the builders alone, whose output is compared whole with the
 * expected SQL or error message, and Manager's operations run on a MariaDB server under one
 * account's identity. The first test puts accepted and refused input side by side in tables of
 * cases. The second is a single sequence on one database in which later steps use the tables,
 * columns and rows left by earlier ones, so a step cannot be moved or removed alone.
 */
#include "internal/db/admin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/db/manager.h"
#include "internal/db/server_testing.h"
#include "internal/system/admin.h"

namespace panel::db {
namespace {

// Folds both outcomes into one string, so a case can expect either a statement or a refusal, and a
// change from one to the other shows up as a plain text mismatch.
std::string textOf(const base::Result<std::string>& r) { return r ? *r : r.error().message(); }

TEST(StudioDesign, Builders) {
  NewColumn id{.Name = "id", .Type = "int", .AutoIncrement = true, .Index = "PRIMARY",
               .Unsigned = true};
  NewColumn title{.Name = "title", .Type = "varchar", .Length = "200", .Default = "x",
                  .Comment = "it's"};
  // The key asked for in id's Index comes out as a line of its own after the columns, not inside
  // the column's definition.
  EXPECT_EQ(textOf(myCreateTableSQL("bob_shop", "posts", "InnoDB", {id, title}, "utf8mb4")),
            "CREATE TABLE `bob_shop`.`posts` (\n"
            "  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,\n"
            "  `title` VARCHAR(200) NOT NULL DEFAULT 'x' COMMENT 'it''s',\n"
            "  PRIMARY KEY (`id`)\n"
            ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
  // An engine or charset that is not a plain word is left out here and the table is still built,
  // whereas myTableOptionsSQL refuses the same "Inno DB" with an error.
  EXPECT_EQ(textOf(myCreateTableSQL("d", "t", "Inno DB", {id}, "utf8-x")),
            "CREATE TABLE `d`.`t` (\n  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,\n  PRIMARY KEY "
            "(`id`)\n)");
  // The name is refused although MySQL would take it between backticks: the name check is stricter
  // than the quoting needs.
  EXPECT_EQ(textOf(myCreateTableSQL("d", "t-1", "", {id}, "")), "invalid table name");
  EXPECT_EQ(textOf(myCreateTableSQL("d", "t", "", {}, "")), "add at least one column");

  // Designated initializers must follow the order in which NewColumn declares its fields, so
  // reordering the struct stops these cases from compiling.
  struct Col {
    const char* name;
    NewColumn c;
    std::string want;
  } cols[] = {
      {"now() is a word", {.Name = "a", .Type = "datetime", .Default = "now()"},
       "`a` DATETIME NOT NULL DEFAULT NOW()"},
      {"now is text", {.Name = "a", .Type = "text", .Default = "now"},
       "`a` TEXT NOT NULL DEFAULT 'now'"},
      {"blank default", {.Name = "a", .Type = "int", .Default = "  "}, "`a` INT NOT NULL"},
      {"a backslash cannot end the literal", {.Name = "a", .Type = "text", .Default = "x\\' OR 1"},
       "`a` TEXT NOT NULL DEFAULT 'x\\\\'' OR 1'"},
      {"nullable auto-increment ignores default and update",
       {.Name = "a", .Type = "bigint", .Default = "3", .Null = true, .AutoIncrement = true,
        .OnUpdate = true},
       "`a` BIGINT NULL AUTO_INCREMENT"},
      {"generated ignores the rest",
       {.Name = "g", .Type = "int", .Default = "1", .Null = true, .AutoIncrement = true,
        .OnUpdate = true, .Generated = "a + 1", .GeneratedStored = true},
       "`g` INT GENERATED ALWAYS AS (a + 1) STORED"},
      {"update stamp, collation, check",
       {.Name = "u", .Type = "timestamp", .Default = "current_timestamp", .Collation = "utf8mb4_bin",
        .OnUpdate = true, .Check = "u > 0"},
       "`u` TIMESTAMP COLLATE utf8mb4_bin NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE "
       "CURRENT_TIMESTAMP CHECK (u > 0)"},
      {"enum values", {.Name = "e", .Type = "enum", .Length = "'a','b c'"},
       "`e` ENUM('a','b c') NOT NULL"},
      {"values leaving the parentheses", {.Name = "e", .Type = "varchar", .Length = "1), x INT, y INT("},
       "invalid length/values for \"e\""},
      {"an open quote", {.Name = "e", .Type = "enum", .Length = "'a"},
       "invalid length/values for \"e\""},
      {"a backtick in the name", {.Name = "a`b", .Type = "int"}, "invalid column name \"a`b\""},
      {"a blank in the type", {.Name = "a", .Type = "int unsigned"}, "invalid type for \"a\""},
      {"a collation with capitals", {.Name = "a", .Type = "text", .Collation = "Latin1"},
       "invalid collation for \"a\""},
  };
  // The length case "1), x INT, y INT(" has as many closing as opening parentheses, so comparing
  // totals would let it through; it must be refused because its first ")" closes the type's own
  // "(". In the backslash case x\' becomes x\\'', and the literal ends at its last apostrophe
  // whether or not the server treats backslash as an escape.
  for (const Col& c : cols) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(textOf(columnDef(c.c)), c.want);
  }

  // The builders run while this array is filled, before the loop sets its trace, so the name
  // labels a mismatch but not a crash inside a builder.
  struct Text {
    const char* name;
    base::Result<std::string> got;
    std::string want;
  } texts[] = {
      {"index kind with blanks", myIndexSQL("d", "t", "", " unique ", {"a", " b"}),
       "ALTER TABLE `d`.`t` ADD UNIQUE (`a`, `b`)"},
      {"named index", myIndexSQL("d", "t", "by_a", "", {"a"}), "ALTER TABLE `d`.`t` ADD INDEX `by_a` (`a`)"},
      {"KEY is no kind", myIndexSQL("d", "t", "", "KEY", {"a"}), "invalid index type \"KEY\""},
      {"no columns", myIndexSQL("d", "t", "", "", {}), "choose at least one column"},
      {"bad index name", myIndexSQL("d", "t", "a b", "", {"a"}), "invalid index name \"a b\""},
      {"foreign key",
       myForeignKeySQL("d", "t", "fk1", {"a"}, " items ", {"id"}, "set null", "cascade"),
       "ALTER TABLE `d`.`t` ADD CONSTRAINT `fk1` FOREIGN KEY (`a`) REFERENCES `d`.`items` (`id`) "
       "ON DELETE SET NULL ON UPDATE CASCADE"},
      {"bad action", myForeignKeySQL("d", "t", "", {"a"}, "items", {"id"}, "nullify", ""),
       "invalid referential action \"nullify\""},
      {"bad referenced table", myForeignKeySQL("d", "t", "", {"a"}, "x`y", {"id"}, "", ""),
       "invalid referenced table \"x`y\""},
      {"options",
       myTableOptionsSQL("d", "t",
                         {.Engine = "Aria", .Charset = "utf8mb4", .Collation = "utf8mb4_bin",
                          .Comment = "a'b", .AutoIncrement = " +7 "}),
       "ALTER TABLE `d`.`t` ENGINE=Aria, CHARACTER SET=utf8mb4, COLLATE=utf8mb4_bin, "
       "COMMENT='a''b', AUTO_INCREMENT=7"},
      {"engine with a blank", myTableOptionsSQL("d", "t", {.Engine = "Inno DB"}), "invalid engine"},
      {"negative counter", myTableOptionsSQL("d", "t", {.AutoIncrement = "-1"}),
       "invalid AUTO_INCREMENT value"},
      {"fractional counter", myTableOptionsSQL("d", "t", {.AutoIncrement = "1.5"}),
       "invalid AUTO_INCREMENT value"},
      {"nothing", myTableOptionsSQL("d", "t", {}), "nothing to change"},
  };
  // Outer blanks are trimmed from kinds, columns, referenced tables and counters, and " +7 " also
  // loses its sign to become 7. An empty kind means INDEX, while KEY is refused although MySQL
  // knows it as a synonym.
  for (const Text& t : texts) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(textOf(t.got), t.want);
  }
  EXPECT_EQ(mysqlAfter("first"), " FIRST");
  EXPECT_EQ(mysqlAfter("title"), " AFTER `title`");
  // An unusable position gives no error, only an empty string, so the statement carries no
  // placement at all.
  EXPECT_EQ(mysqlAfter("x y"), "");
}

TEST(StudioDesign, OperationsOnMariaDB) {
  testing::WithMariaDB([](Manager& m) {
    ASSERT_TRUE(system::CreateUser("bob", "/bin/sh", "/home/bob"));
    // Owner and short name are joined, so shop and web are bob_shop and bob_web from here on.
    ASSERT_TRUE(m.CreateDatabase("bob", "shop", ""));
    ASSERT_TRUE(m.CreateDBUser("bob", "web", "", "pw-b", {}));
    ASSERT_TRUE(m.Grant("bob_shop", "bob_web", "localhost", "ALL PRIVILEGES"));
    // The table operations below take this credentials path, so the server judges them by bob's
    // rights; the final refusal depends on that.
    const std::string me = "/home/bob/.my.cnf";
    NewColumn id{.Name = "id", .Type = "int", .AutoIncrement = true, .Index = "PRIMARY"};
    ASSERT_TRUE(m.CreateTable(me, "bob_shop", "sites", "InnoDB", {id}, "utf8mb4"));
    auto made = m.CreateTable(
        me, "bob_shop", "posts", "InnoDB",
        {id,
         {.Name = "title", .Type = "varchar", .Length = "40", .Default = "it's \\ fine",
          .Comment = "shown", .Index = "UNIQUE"},
         {.Name = "site", .Type = "int", .Null = true, .Index = "INDEX"},
         {.Name = "kind", .Type = "enum", .Length = "'a','b'", .Default = "a"}},
        "utf8mb4");
    ASSERT_TRUE(made) << made.error().message();
    // Every quoted value reads back as it was written.
    auto insert = m.RunScript(me, "bob_shop", "INSERT INTO posts (site) VALUES (NULL)");
    // The row names only site, so title and kind come from the declared defaults, which is what
    // the next query reads back.
    ASSERT_TRUE(insert);
    auto back = m.RunScript(me, "bob_shop",
                            "SELECT title, kind FROM posts; SELECT COLUMN_COMMENT FROM "
                            "information_schema.COLUMNS WHERE TABLE_NAME='posts' AND "
                            "COLUMN_NAME='title'");
    ASSERT_TRUE(back);
    // The script yields one result per statement: the first holds the posts row, the second the
    // column comment.
    EXPECT_EQ((*back)[0].Rows->at(0)[0], "it's \\ fine");
    EXPECT_EQ((*back)[0].Rows->at(0)[1], "a");
    EXPECT_EQ((*back)[1].Rows->at(0)[0], "shown");

    // SET NULL needs site to be nullable, and InnoDB wants both columns to be integers of the same
    // size and sign, which is why id is not unsigned in this test.
    ASSERT_TRUE(m.AddForeignKey(me, "bob_shop", "posts", "posts_site", {"site"}, "sites", {"id"},
                                "set null", ""));
    auto fks = m.ListForeignKeys(me, "bob_shop", "posts");
    ASSERT_TRUE(fks);
    ASSERT_EQ(fks->size(), 1u);
    // No update action was given, yet the listing shows RESTRICT, the server's default.
    EXPECT_EQ((*fks)[0].Def,
              "FOREIGN KEY (site) REFERENCES sites (id) ON DELETE SET NULL ON UPDATE RESTRICT");
    ASSERT_TRUE(m.DropForeignKey(me, "bob_shop", "posts", "posts_site"));
    // The existing row does not block the check: its site is NULL, and a check fails only when its
    // expression is false.
    ASSERT_TRUE(m.AddCheck(me, "bob_shop", "posts", "site_pos", "site > 0"));
    auto checks = m.ListChecks(me, "bob_shop", "posts");
    ASSERT_TRUE(checks);
    ASSERT_EQ(checks->size(), 1u);
    EXPECT_EQ((*checks)[0].Name, "site_pos");
    // Only the start is compared, since the server may spell the stored expression its own way.
    EXPECT_TRUE((*checks)[0].Def.starts_with("CHECK ")) << (*checks)[0].Def;
    ASSERT_TRUE(m.DropCheck(me, "bob_shop", "posts", "site_pos"));
    ASSERT_TRUE(m.AddIndex(me, "bob_shop", "posts", "by_kind", "", {"kind"}));
    ASSERT_TRUE(m.DropIndex(me, "bob_shop", "posts", "by_kind"));
    ASSERT_TRUE(m.AddColumn(me, "bob_shop", "posts", "first",
                            {.Name = "note", .Type = "text", .Null = true}));
    ASSERT_TRUE(m.ModifyColumn(me, "bob_shop", "posts", "note",
                               {.Name = "body", .Type = "mediumtext", .Null = true}, "title"));
    auto st = m.Structure(me, "bob_shop", "posts");
    ASSERT_TRUE(st);
    std::vector<std::string> names;
    for (const ColumnInfo& c : st->first) names.push_back(c.Name);
    // The note column went in ahead of id, then became body and moved behind title: note, id,
    // title, site, kind turns into id, title, body, site, kind.
    EXPECT_EQ(names, (std::vector<std::string>{"id", "title", "body", "site", "kind"}));
    ASSERT_TRUE(m.DropColumn(me, "bob_shop", "posts", "body"));
    ASSERT_TRUE(m.AlterTableOptions(me, "bob_shop", "posts",
                                    {.Comment = "the posts", .AutoIncrement = "100"}));
    // The operation word is accepted with outer blanks and in any case, unlike flush below, which
    // is no known operation.
    auto report = m.MaintainTable(me, "bob_shop", "posts", " Analyze ");
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_NE(report->find("status: OK"), std::string::npos) << *report;
    EXPECT_EQ(m.MaintainTable(me, "bob_shop", "posts", "flush").error().message(),
              "invalid maintenance operation");
    ASSERT_TRUE(m.CopyTable(me, "bob_shop", "posts", "posts_copy", true));
    ASSERT_TRUE(m.RenameTable(me, "bob_shop", "posts_copy", "archive"));
    ASSERT_TRUE(m.TruncateTable(me, "bob_shop", "archive"));
    auto tables = m.UIListTables(me, "bob_shop");
    ASSERT_TRUE(tables);
    // The three are archive, posts and sites; the indexes below rely on the listing being in name
    // order.
    ASSERT_EQ(tables->size(), 3u);
    EXPECT_EQ((*tables)[0].Name, "archive");
    EXPECT_EQ((*tables)[0].Rows, 0);
    EXPECT_EQ((*tables)[1].Comment, "the posts");
    ASSERT_TRUE(m.DropTable(me, "bob_shop", "archive"));
    // Another account's database stays out of reach: the server refuses the identity.
    ASSERT_TRUE(m.CreateDatabase("ann", "shop", ""));
    // The database was just created, so the failure cannot come from a missing one.
    EXPECT_FALSE(m.CreateTable(me, "ann_shop", "x", "", {id}, ""));
  });
}

}  // namespace
}  // namespace panel::db
