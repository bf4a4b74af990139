/*
 * Checks the server comparison row by row and the conversion of manifest items into detail lists.
 * The comparison test is a table: each case holds two servers, an optional manifest and the rows
 * expected in order. The list test feeds one manifest with several kinds of item and checks the
 * values that are derived, such as rounded sizes and fallback labels.
 */
#include "internal/migration/divergence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/i18n/i18n.h"

namespace panel::migration {
namespace {

// The parameters are all strings, so a swapped pair would still compile: the order is web,
// database, PostgreSQL, DNS, mail.
MigrateServerInfo serverWith(std::string web, std::string db, std::string pg, std::string dns,
                             std::string mail) {
  MigrateServerInfo s;
  s.WebStack = std::move(web);
  s.DBEngine = std::move(db);
  s.PGEngine = std::move(pg);
  s.DNSEngine = std::move(dns);
  s.MailStack = std::move(mail);
  return s;
}

TEST(Divergences, RowsByDimension) {
  // The expected dimension names and "not installed" are the English catalog's texts, so the
  // language is fixed here.
  auto T = i18n::For("en");
  // One manifest for each fact that can raise a level: a PostgreSQL database for "block", signed
  // zones for "warn". They outlive the table, whose cases keep pointers to them.
  backup::Manifest withPG;
  withPG.PGDatabases = {"reports"};
  backup::Manifest signedZones;
  signedZones.DNSSEC = true;
  struct Row {
    std::string dim, src, here, level;
  };
  // Each case lists the source before this server. Together they cover spelling that differs only
  // in case, both directions of a version difference, an engine missing on one side, and the
  // levels with and without a manifest.
  struct Case {
    const char* name;
    MigrateServerInfo src, here;
    const backup::Manifest* m;
    std::vector<Row> want;
  } cases[] = {
      {"same servers, other spelling",
       serverWith("Nginx", "MariaDB 10.11.6", "", "BIND", "Exim"),
       serverWith("nginx", "mariadb 10.11.6", "", "bind", "exim"),
       nullptr,
       {}},
      {"every dimension differs",
       serverWith("nginx+apache", "mysql 8.0.36", "postgresql 16 ", "bind", "postfix"),
       serverWith("nginx", "mariadb 10.11.6", "", "", ""),
       nullptr,
       {{"Web stack", "nginx+apache", "nginx", "warn"},
        {"MySQL / MariaDB", "mysql 8.0.36", "mariadb 10.11.6", "warn"},
        {"PostgreSQL", "postgresql 16", "not installed", "info"},
        {"DNS", "bind", "not installed", "info"},
        {"Mail stack", "postfix", "not installed", "info"}}},
      {"newer source of the same family",
       serverWith("", "mariadb 11.4.2", "", "", ""),
       serverWith("", "MariaDB 10.11.6", "", "", ""),
       nullptr,
       {{"MySQL / MariaDB", "mariadb 11.4.2", "MariaDB 10.11.6", "warn"}}},
      {"older source of the same family",
       serverWith("", "mariadb 10.11.6", "", "", ""),
       serverWith("", "mariadb 11.4.2", "", "", ""),
       nullptr,
       {}},
      {"no engine here is no database row",
       serverWith("", "mariadb 10.11.6", "", "", ""),
       serverWith("", "", "", "", ""),
       nullptr,
       {}},
      {"an account with PostgreSQL databases",
       serverWith("", "", "postgresql 16", "", ""),
       serverWith("", "", "", "", ""),
       &withPG,
       {{"PostgreSQL", "postgresql 16", "not installed", "block"}}},
      {"PostgreSQL on both: versions are not compared",
       serverWith("", "", "postgresql 16", "", ""),
       serverWith("", "", "postgresql 13", "", ""),
       &withPG,
       {}},
      {"signed zones",
       serverWith("", "", "", "bind", ""),
       serverWith("", "", "", "knot", ""),
       &signedZones,
       {{"DNS", "bind", "knot", "warn"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The function takes this server first and the source second, the reverse of the table's field
    // order.
    auto rows = migrateDivergences(&c.here, &c.src, c.m, *T);
    // Must stop the test on a mismatch, because the loop below indexes both vectors with the same
    // i.
    ASSERT_EQ(rows.size(), c.want.size());
    for (size_t i = 0; i < rows.size(); i++) {
      EXPECT_EQ(rows[i].Dimension, c.want[i].dim);
      EXPECT_EQ(rows[i].Source, c.want[i].src);
      EXPECT_EQ(rows[i].Here, c.want[i].here);
      EXPECT_EQ(rows[i].Level, c.want[i].level);
      // Note and action are only required to be present, so their wording can change without
      // touching this test.
      EXPECT_FALSE(rows[i].Note.empty());
      EXPECT_FALSE(rows[i].Action.empty());
    }
  }
  MigrateServerInfo one = serverWith("nginx", "", "", "", "");
  // A missing server on either side gives no rows, and a server compared with itself gives none
  // either.
  EXPECT_TRUE(migrateDivergences(&one, nullptr, nullptr, *T).empty());
  EXPECT_TRUE(migrateDivergences(nullptr, &one, nullptr, *T).empty());
  EXPECT_EQ(migrateDivergences(&one, &one, nullptr, *T).size(), 0u);
  EXPECT_EQ(orNone("  ", *T), "not installed");
  // The surrounding blanks are kept: trimming decides whether there is text but does not alter it.
  EXPECT_EQ(orNone(" bind ", *T), " bind ");
}

TEST(Divergences, DetailListsFromItems) {
  backup::Manifest m;
  // Sizes sit around the megabyte limit to show rounding down, and blanks around the PHP, TLS and
  // application values show trimming. The cron item belongs to no detail list.
  m.Items = {
      {.Kind = "site",
       .Name = "shop.example",
       .Size = 3 * 1048576 + 5,
       .PHP = " 8.2 ",
       .Handler = "fpm",
       .Aliases = {"www.shop.example"},
       .IPs = {"192.0.2.1", "2001:db8::1"},
       .Root = "public_html",
       .Backend = "nginx",
       .ApacheCustom = true,
       .ForceHTTPS = true,
       .FPMChildren = 5},
      {.Kind = "site", .Name = "plain.example", .TLSMode = " letsencrypt "},
      {.Kind = "site", .Name = "app.example", .PHP = "8.2", .App = " node20 "},
      {.Kind = "database", .Name = "alice_shop", .Size = 1048575},
      {.Kind = "pgdatabase", .Name = "alice_pg", .Size = 2 * 1048576},
      {.Kind = "mailbox", .Name = "a@shop.example", .Size = 1048576, .QuotaMB = 500},
      {.Kind = "maildomain",
       .Name = "shop.example",
       .Mode = "local",
       .DKIM = "on",
       .CatchAll = "a@shop.example"},
      {.Kind = "zone", .Name = "shop.example", .Signed = true, .Slave = true, .Records = 12},
      {.Kind = "cron", .Name = "nightly"},
  };
  MigrateDetailLists l = migrateDetailLists(m);
  ASSERT_EQ(l.Sites.size(), 3u);
  const MigrateSiteDetail& s = l.Sites[0];
  EXPECT_EQ(s.Domain, "shop.example");
  EXPECT_EQ(s.Runtime, "PHP 8.2");
  EXPECT_EQ(s.IPs, "192.0.2.1, 2001:db8::1");
  // This site sets no TLS mode, which is listed as "none" and not as an empty string.
  EXPECT_EQ(s.TLS, "none");
  EXPECT_EQ(s.SizeMB, 3);
  // Only the Apache flag is set on the item; either web server's flag is enough.
  EXPECT_TRUE(s.Custom);
  EXPECT_TRUE(s.ForceTLS);
  EXPECT_EQ(s.FPM, 5);
  EXPECT_EQ(s.Aliases, std::vector<std::string>{"www.shop.example"});
  // Neither an application nor a PHP version is set, so the last fallback applies.
  EXPECT_EQ(l.Sites[1].Runtime, "static");
  EXPECT_EQ(l.Sites[1].TLS, "letsencrypt");
  // This item also has PHP "8.2"; the application takes precedence.
  EXPECT_EQ(l.Sites[2].Runtime, "node20");
  ASSERT_EQ(l.Databases.size(), 1u);
  // 1048575 bytes is one short of a megabyte and rounds down to 0.
  EXPECT_EQ(l.Databases[0].SizeMB, 0);
  ASSERT_EQ(l.PGDatabases.size(), 1u);
  EXPECT_EQ(l.PGDatabases[0].SizeMB, 2);
  ASSERT_EQ(l.Mailboxes.size(), 1u);
  EXPECT_EQ(l.Mailboxes[0].QuotaMB, 500);
  EXPECT_EQ(l.Mailboxes[0].SizeMB, 1);
  ASSERT_EQ(l.MailDomains.size(), 1u);
  EXPECT_EQ(l.MailDomains[0].CatchAll, "a@shop.example");
  ASSERT_EQ(l.Zones.size(), 1u);
  EXPECT_TRUE(l.Zones[0].DNSSEC);
  EXPECT_TRUE(l.Zones[0].Slave);
  EXPECT_EQ(l.Zones[0].Records, 12);

  EXPECT_EQ(pluralNoun(1, "site"), "1 site");
  EXPECT_EQ(pluralNoun(2, "site"), "2 sites");
  // Zero takes the plural form.
  EXPECT_EQ(pluralNoun(0, "site"), "0 sites");
}

}  // namespace
}  // namespace panel::migration
