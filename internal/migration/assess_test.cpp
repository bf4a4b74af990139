/*
 * Checks the row list as a whole: which rows appear, in what order, at what level and with what
 * English text. Each table case starts from a fresh compatFixture, changes a few facts, runs
 * migrateCompatChecks and compares the result row by row. Two further tests cover the replacement
 * PHP series named in the advice, and the plan and engine comparisons called directly.
 */
#include "internal/migration/assess.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/i18n/i18n.h"

namespace panel::migration {
namespace {

// A pair of servers that agree on the web stack, with an empty manifest that gives no rows, so
// each row in a case comes from what its setup changed.
struct compatFixture {
  backup::Manifest m;
  MigrateServerInfo here, source;
  // When false, run passes a null pointer in place of that server's description.
  bool withHere = true, withSource = true;
  CompatEnv env;
  compatFixture() {
    here.WebStack = "nginx";
    here.DBEngine = "mariadb 10.11.6";
    source.WebStack = "nginx";
    source.DNSEngine = "bind";
    env.WebVariant = "nginx";
    env.MailStack = "exim";
    env.PHPSeries = {"8.1", "8.3"};
    env.NodeSeries = {"20"};
    // The lambda holds this, so a copied fixture would still look up plans in the original. It
    // reads plans at call time, which lets a setup add plans after construction.
    env.Plan = [this](std::string_view name) -> base::Result<model::Plan> {
      for (const model::Plan& p : plans)
        if (p.Name == name) return p;
      return base::Err("no such plan");
    };
  }
  std::vector<model::Plan> plans;
  std::vector<MigrateCheck> run() const {
    return migrateCompatChecks(m, withHere ? &here : nullptr, withSource ? &source : nullptr, env,
                               *i18n::For("en"));
  }
};

// Sets only the disk and site limits; the others keep their defaults, which add no shortfall in
// these tests.
model::Plan planWith(std::string name, int64_t diskMB, int64_t maxSites) {
  model::Plan p;
  p.Name = std::move(name);
  p.DiskMB = diskMB;
  p.MaxSites = maxSites;
  return p;
}

backup::Item siteItem(std::string name) { return {.Kind = "site", .Name = std::move(name)}; }

// An empty detail means that the text is not compared; the other three fields always are.
struct checkRow {
  std::string category, label, level, detail;
};

// The expected rows are written in output order, so a case also fixes the order of the checks it
// touches.
TEST(CompatChecks, RowsInOrder) {
  struct Case {
    const char* name;
    std::function<void(compatFixture&)> setup;
    std::vector<checkRow> want;
  } cases[] = {
      {"plan absent here, shell and jail",
       [](compatFixture& f) {
         // f.plans stays empty, so the lookup fails and the plan row is "info"; the shell and jail
         // rows do not depend on the lookup.
         f.m.Plan = "gold";
         f.m.PlanLimits = backup::PlanLimits{.DiskMB = 1000, .Caps = {{"shell_access", true}}};
         f.m.Jailed = true;
         f.m.JailProfile = "web";
       },
       {{"plan", "Plan “gold”", "info", ""},
        {"plan", "Shell access", "info", ""},
        {"plan", "Jail", "info", "Jailed account, profile “web”."}}},
      {"local plan tighter",
       [](compatFixture& f) {
         // 500 MB is below 1000 MB, and 10 sites are fewer than the unlimited number that the
         // source's 0 stands for, so both appear in one row.
         f.m.Plan = "gold";
         f.m.PlanLimits = backup::PlanLimits{.DiskMB = 1000, .MaxSites = 0};
         f.plans.push_back(planWith("gold", 500, 10));
       },
       {{"plan", "Plan “gold”", "warn",
         "Local plan is tighter: Disk 500 MB (was 1000 MB), Sites 10 (was unlimited)."}}},
      {"local plan as wide",
       [](compatFixture& f) {
         // A local disk limit of 0 is unlimited, and 5 sites against 5 is not tighter, so nothing
         // falls short.
         f.m.Plan = "gold";
         f.m.PlanLimits = backup::PlanLimits{.DiskMB = 1000, .MaxSites = 5};
         f.plans.push_back(planWith("gold", 0, 5));
       },
       {{"plan", "Plan “gold”", "ok", "Local plan matches or exceeds the source limits."}}},
      {"no plan limits: no plan rows, the jail still",
       [](compatFixture& f) {
         // PlanLimits is left unset, which ends the plan check although the plan has a name.
         f.m.Plan = "gold";
         f.m.Jailed = true;
         f.m.JailProfile = "web";
       },
       {{"plan", "Jail", "info", ""}}},
      {"databases without an engine here",
       [](compatFixture& f) {
         // Two databases and one PostgreSQL database show both the plural and the singular text.
         f.here.DBEngine = "";
         f.m.Databases = {"a_one", "a_two"};
         f.m.DBEngine = "mariadb 11.4";
         f.m.PGDatabases = {"a_pg"};
       },
       {{"dbengine", "MySQL / MariaDB", "block",
         "2 databases, but no MySQL/MariaDB engine is installed here."},
        {"pg", "PostgreSQL", "block",
         "1 PostgreSQL database, but PostgreSQL isn't installed here."}}},
      {"newer source engine; PostgreSQL ready",
       [](compatFixture& f) {
         // The family matches whatever its case, so the "warn" comes from 10.11.6 being older than
         // 11.4. The detail keeps each server's own spelling.
         f.m.Databases = {"a_one"};
         f.m.DBEngine = "MariaDB 11.4";
         f.m.PGDatabases = {"a_pg"};
         f.here.PGEngine = "postgresql 16";
       },
       {{"dbengine", "MySQL / MariaDB", "warn",
         "Source runs MariaDB 11.4; this server runs mariadb 10.11.6."},
        {"pg", "PostgreSQL", "ok", "postgresql 16 is ready here."}}},
      {"older source engine",
       [](compatFixture& f) {
         // 10.6 is older than 10.11.6 only when the parts are compared as numbers; as text,
         // "10.11" would sort before "10.6".
         f.m.Databases = {"a_one"};
         f.m.DBEngine = "mariadb 10.6";
       },
       {{"dbengine", "MySQL / MariaDB", "ok", "mariadb 10.11.6 is ready here."}}},
      {"PHP and runtimes",
       [](compatFixture& f) {
         // Rows follow the manifest's order, not version order. Node 18 warns because node 20 is
         // there to fall back on, while python blocks because the fixture has no Python series.
         f.m.PHPSeries = {"8.1", "7.4", "8.0"};
         f.m.Runtimes = {{"node", "20"}, {"node", "18"}, {"python", "3.11"}};
       },
       {{"php", "PHP 8.1", "ok", "Installed here."},
        {"php", "PHP 7.4", "warn", "PHP 7.4 isn't installed here."},
        {"php", "PHP 8.0", "warn", "PHP 8.0 isn't installed here."},
        {"runtime", "node 20", "ok", ""},
        {"runtime", "node 18", "warn", "node 18 isn't installed here."},
        {"runtime", "python 3.11", "block", "No python runtime is installed here."}}},
      {"no PHP here at all",
       [](compatFixture& f) {
         // With the installed list empty there is no series to suggest, so the level rises from
         // "warn" to "block".
         f.env.PHPSeries.clear();
         f.m.PHPSeries = {"8.2"};
       },
       {{"php", "PHP 8.2", "block", "PHP 8.2 isn't installed and no other PHP is available."}}},
      {"extensions: missing wins, disabled, all there",
       [](compatFixture& f) {
         f.m.PHPSeries = {"8.1", "8.3", "8.4"};
         f.env.PHPSeries = {"8.1", "8.3", "8.4"};
         // Installed here but not wanted by the manifest, so it must add no row.
         f.env.PHPSeries.push_back("9.0");
         // For 8.1, intl and redis are missing and gd is available but not enabled; only the
         // missing ones are reported. For 8.3 everything is available and intl is not enabled. For
         // 8.4 nothing is lacking.
         f.m.PHPExt = {{"8.1", {"intl", "redis", "gd"}}, {"8.3", {"gd", "intl"}}, {"8.4", {"gd"}}};
         f.here.PHPExt = {{"8.1", {"gd"}}, {"8.3", {"gd", "intl"}}, {"8.4", {"gd"}}};
         f.here.PHPEnabled = {{"8.1", {}}, {"8.3", {"gd"}}, {"8.4", {"gd"}}};
       },
       {{"php", "PHP 8.1", "ok", ""},
        {"php", "PHP 8.3", "ok", ""},
        {"php", "PHP 8.4", "ok", ""},
        {"php", "PHP 8.1 extensions", "warn", "Not available here: intl, redis."},
        {"php", "PHP 8.3 extensions", "info", "Available but not enabled here: intl."},
        {"php", "PHP 8.4 extensions", "ok", "All source extensions are present here."}}},
      {"handlers",
       [](compatFixture& f) {
         // The fixture enables none of the special handlers, so three sites warn and the fpm site
         // gives no row. Having items also brings in the web stack row.
         f.m.Items = {siteItem("a.example"), siteItem("b.example"), siteItem("c.example"),
                      siteItem("d.example")};
         f.m.Items[0].Handler = "CGI";
         f.m.Items[1].Handler = "MOD_PHP";
         f.m.Items[2].Handler = "fpm";
         f.m.Items[3].Handler = "itk";
         f.here.ModPHP = "";
       },
       {{"php", "a.example", "warn", "Uses the php-cgi handler, which isn't enabled here."},
        {"php", "b.example", "warn",
         "Uses the mpm-itk / mod_php handler, which isn't available here."},
        {"php", "d.example", "warn", ""},
        {"webstack", "Web stack", "ok", "Same web stack (nginx)."}}},
      {"stacks differ; mail; signed zones with no DNS engine here",
       [](compatFixture& f) {
         // A mailbox counts as an item, so the web stack row appears without any site. The empty
         // local mail stack reads "not installed", and signed zones warn because no local DNS
         // family is set.
         f.source.WebStack = "nginx+apache";
         f.source.MailStack = "postfix";
         f.env.MailStack = "";
         f.m.Items = {{.Kind = "mailbox", .Name = "a@x.example"}};
         f.m.Zones = {"x.example"};
         f.m.DNSSEC = true;
       },
       {{"webstack", "Web stack", "warn", "Source uses nginx+apache; this server uses nginx."},
        {"mailstack", "Mail stack", "info", "Source uses postfix; this server uses not installed."},
        {"dns", "DNS (DNSSEC)", "warn", ""}}},
      {"unsigned zones, no DNS engine here: no row",
       [](compatFixture& f) {
         // Without DNSSEC and without a local DNS family, no branch of checkDNS applies, and the
         // case expects an empty list.
         f.source.WebStack = "";
         f.m.Zones = {"x.example"};
       },
       {}},
      {"unsigned zones, another engine here",
       [](compatFixture& f) {
         // The zones are not signed, so another engine is only "info".
         f.source.WebStack = "";
         f.env.DNSFamily = "knot";
         f.m.Zones = {"x.example"};
       },
       {{"dns", "DNS", "info", "Source DNS is bind; this server runs knot."}}},
      {"signed zones, same engine",
       [](compatFixture& f) {
         // "BIND" equals "bind" when case is ignored, so signed zones fall through to the "ok"
         // row.
         f.source.WebStack = "";
         f.env.DNSFamily = "BIND";
         f.m.Zones = {"x.example"};
         f.m.DNSSEC = true;
       },
       {{"dns", "DNS", "ok", "Same DNS engine."}}},
      {"snippets and web security",
       [](compatFixture& f) {
         // Differs from the local stack only in case, so the snippets count as being on the same
         // stack.
         f.source.WebStack = "Nginx";
         backup::Item both = siteItem("a.example");
         // Both flags on one site must still give a single row, which names nginx.
         both.NginxCustom = both.ApacheCustom = true;
         both.ModSec = true;
         both.TLSMode = "letsencrypt";
         backup::Item apache = siteItem("b.example");
         apache.ApacheCustom = true;
         // This spelling does not equal "letsencrypt", so b.example gets no certificate row.
         apache.TLSMode = "LetsEncrypt";
         f.m.Items = {both, apache};
       },
       {{"webstack", "Web stack", "ok", ""},
        {"webstack", "a.example", "info",
         "Has a custom nginx snippet — it will be config-tested on apply."},
        {"webstack", "b.example", "info",
         "Has a custom Apache snippet — it will be config-tested on apply."},
        {"webstack", "a.example", "warn", ""},
        {"webstack", "a.example", "info",
         "Let's Encrypt certificate — auto-renewal state does NOT migrate."}}},
      {"snippet on another stack",
       [](compatFixture& f) {
         // The snippet check reads this field and warns, while the web stack row compares
         // env.WebVariant, still "nginx", and stays "ok".
         f.here.WebStack = "apache";
         // ModSecurity is present here, so the site that uses it adds no row.
         f.here.ModSec = true;
         backup::Item s = siteItem("a.example");
         s.NginxCustom = true;
         s.ModSec = true;
         f.m.Items = {s};
       },
       {{"webstack", "Web stack", "ok", ""},
        {"webstack", "a.example", "warn",
         "Has a custom nginx snippet that won't apply on the destination's different web stack."}}},
      {"no source facts: plan, engine, version, extension, handler and security rows remain",
       [](compatFixture& f) {
         // The custom snippet, the mailbox and the zone set below must stay silent, since their
         // checks need the source description.
         f.withSource = false;
         f.m.Plan = "gold";
         // Limits that are set but hold only defaults still count as present, so the plan row
         // appears.
         f.m.PlanLimits = backup::PlanLimits{};
         // DBEngine is left empty, and an empty family differs from "mariadb", hence the "warn".
         f.m.Databases = {"a_one"};
         f.m.PHPSeries = {"8.3"};
         f.here.PHPExt = {{"8.3", {}}};
         backup::Item s = siteItem("a.example");
         s.Handler = "cgi";
         s.NginxCustom = true;
         s.ModSec = true;
         f.m.Items = {s, {.Kind = "mailbox", .Name = "a@a.example"}};
         f.m.Zones = {"a.example"};
       },
       {{"plan", "Plan “gold”", "info", ""},
        {"dbengine", "MySQL / MariaDB", "warn", ""},
        {"php", "PHP 8.3", "ok", ""},
        {"php", "PHP 8.3 extensions", "ok", ""},
        {"php", "a.example", "warn", ""},
        {"webstack", "a.example", "warn", ""}}},
      {"no local facts: engines block, every ModSecurity site warns",
       [](compatFixture& f) {
         // The PHP row is still "ok" because installed series come from env. The cgi handler adds
         // nothing, since that check needs the local description.
         f.withHere = false;
         f.withSource = false;
         f.m.Databases = {"a_one"};
         f.m.PGDatabases = {"a_pg", "b_pg"};
         f.m.PHPSeries = {"8.3"};
         backup::Item s = siteItem("a.example");
         s.Handler = "cgi";
         s.ModSec = true;
         f.m.Items = {s};
       },
       {{"dbengine", "MySQL / MariaDB", "block",
         "1 database, but no MySQL/MariaDB engine is installed here."},
        {"pg", "PostgreSQL", "block", ""},
        {"php", "PHP 8.3", "ok", ""},
        {"webstack", "a.example", "warn",
         "ModSecurity/WAF is on for this site, but the destination has no ModSecurity."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    compatFixture f;
    c.setup(f);
    std::vector<MigrateCheck> rows = f.run();
    // Has to be an assertion that stops the test: the loop below indexes both lists with the same
    // i, so unequal sizes would read past the end.
    ASSERT_EQ(rows.size(), c.want.size());
    for (size_t i = 0; i < rows.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(rows[i].Category, c.want[i].category);
      EXPECT_EQ(rows[i].Label, c.want[i].label);
      EXPECT_EQ(rows[i].Level, c.want[i].level);
      if (!c.want[i].detail.empty()) {
        EXPECT_EQ(rows[i].Detail, c.want[i].detail);
      }
      // Checks in both directions that an action is given exactly when the level is not "ok".
      EXPECT_EQ(rows[i].Action.empty(), rows[i].Level == "ok") << rows[i].Action;
    }
  }
}

TEST(CompatChecks, AdviceNamesTheHighestSeries) {
  compatFixture f;
  // Neither series is installed, so both rows advise the last entry of the fixture's list, 8.3.
  f.m.PHPSeries = {"7.4", "8.0"};
  auto rows = f.run();
  ASSERT_EQ(rows.size(), 2u);
  for (const MigrateCheck& r : rows)
    EXPECT_NE(r.Action.find("Use PHP 8.3 instead"), std::string::npos);
}

TEST(CompatChecks, ShortfallsAndEngines) {
  auto T = i18n::For("en");
  // MaxDatabases is -1 against a local 2, and MaxFTP is 3 on both sides; neither may count as a
  // shortfall. The mailbox limit is set only on the source, so it is not tighter here either.
  backup::PlanLimits src{
      .DiskMB = 1000, .MaxSites = 0, .MaxDatabases = -1, .MaxMailboxes = 5, .MaxFTP = 3};
  model::Plan local = planWith("gold", 500, 10);
  local.MaxDatabases = 2;
  local.MaxFTP = 3;
  EXPECT_EQ(planShortfalls(src, local, *T),
            (std::vector<std::string>{"Disk 500 MB (was 1000 MB)", "Sites 10 (was unlimited)"}));
  // Covers an older and a newer local version, two families, a source with no engine text, which
  // counts as another family, and a source without a version, which does not count as newer.
  struct Case {
    const char* src;
    const char* local;
    bool differs;
  } cases[] = {
      {"mariadb 11.4", "mariadb 10.11", true}, {"mariadb 10.11", "MariaDB 11.4", false},
      {"mysql 8.0", "mariadb 11.4", true},     {"", "mariadb 10.11", true},
      {"mariadb", "mariadb 10.11", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dbFamilyOrVersionDiffers(c.src, c.local), c.differs) << c.src << " / " << c.local;
}

}  // namespace
}  // namespace panel::migration
