/*
 * Pins down how accounts and plans are stored and how plan overrides are applied. The round-trip
 * tests save through a state store in a temporary directory, load the record again and compare;
 * the account test also fixes the exact text of the file. The plan tests call the functions
 * directly, without a store. Records are mostly compared by their encoded TOML, which covers the
 * fields the codec visits without naming them one by one.
 */
#include "internal/model/account.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/state/state.h"

namespace panel::model {
namespace {

// A plan with distinctive values, used both as a stored override and as the base that
// EffectivePlan starts from.
Plan goldPlan() {
  Plan p;
  p.Name = "Gold";
  p.AllowedIPs = {"192.0.2.1"};
  p.MaxSites = 10;
  p.Language = "en";
  p.MaxForwardDests = 10;
  // Filled by position in the order Limits declares its fields: 64 is TasksMax, 6 is IOWriteMBps
  // and 1024 is DiskQuotaMB. Reordering those fields would silently shift the values, and the
  // tests below that read TasksMax and IOWriteMBps would notice.
  p.Resources = {100, 512, 64, 5, 6, 1024};
  return p;
}

TEST(Account, RoundTripsThroughTheStateStoreWithKeysInFieldOrder) {
  // Declared before the store, so the directory outlives it.
  base::TempDir root("model-test");
  auto store = *state::Store::Open(root.path());
  Account a;
  a.Username = "alice";
  a.UID = 1001;
  a.GID = 1001;
  a.Shell = "/usr/sbin/nologin";
  a.Jailed = true;
  a.JailProfile = "default";
  a.Plan = "Gold";
  // The three zeros mean unlimited and still have to appear in the file as explicit lines.
  a.Limits = {100, 512, 0, 0, 0, 2048};
  a.Domains = {"example.com"};
  a.Created = *base::Time::ParseRFC3339("2026-01-02T03:04:05Z");
  // The file is named after the third argument, so this becomes accounts/alice.toml below the
  // state directory. The expected text puts the limits table last, although Limits is visited
  // before Domains, because in TOML a plain key after a table header would belong to that table.
  ASSERT_TRUE(state::Save(*store, "accounts", a.Username, a));
  // Without overrides both override keys stay out of the file.
  EXPECT_EQ(*base::ReadFile(root.path() + "/state/accounts/alice.toml"),
            "username = \"alice\"\n"
            "uid = 1001\n"
            "gid = 1001\n"
            "home = \"\"\n"
            "shell = \"/usr/sbin/nologin\"\n"
            "jailed = true\n"
            "jail_profile = \"default\"\n"
            "php_version = \"\"\n"
            "plan = \"Gold\"\n"
            "domains = [\"example.com\"]\n"
            "suspended = false\n"
            "traffic_suspended = false\n"
            "created = 2026-01-02T03:04:05Z\n"
            "\n"
            "[limits]\n"
            "  cpu_quota_percent = 100\n"
            "  memory_max_mb = 512\n"
            "  tasks_max = 0\n"
            "  io_read_mbps = 0\n"
            "  io_write_mbps = 0\n"
            "  disk_quota_mb = 2048\n");
  // Keys missing from the file must load as an empty optional and an empty list, not as a
  // default-built plan.
  auto back = state::Load<Account>(*store, "accounts", "alice");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->Overrides.has_value());
  EXPECT_TRUE(back->Overridden.empty());
  EXPECT_EQ(back->Limits.DiskQuotaMB, 2048);
  EXPECT_EQ(back->Created, a.Created);

  // The whole plan is stored as the override although just max_sites is listed, so the values of
  // unlisted keys have to survive the trip as well.
  a.Overrides = goldPlan();
  a.Overridden = {"max_sites"};
  // Saves under the same name, replacing the file written above.
  ASSERT_TRUE(state::Save(*store, "accounts", a.Username, a));
  back = state::Load<Account>(*store, "accounts", "alice");
  ASSERT_TRUE(back);
  // Stops the test here if the override is missing, because the next line dereferences it.
  ASSERT_TRUE(back->Overrides.has_value());
  EXPECT_EQ(back->Overrides->Resources.IOWriteMBps, 6);
  EXPECT_EQ(back->Overridden, std::vector<std::string>{"max_sites"});
  // Account declares no equality operator, so the two records are compared as encoded text.
  EXPECT_EQ(codec::EncodeTOML(*back), codec::EncodeTOML(a));
}

TEST(Plan, RoundTripsThroughTheStateStore) {
  base::TempDir root("model-test");
  auto store = *state::Store::Open(root.path());
  // Starts from the gold plan and sets a few more fields, so that a switch, a string and a count
  // away from their defaults make the trip too.
  Plan p = goldPlan();
  p.AllIPs = true;
  p.JobLogView = "short";
  p.PGMaxConnections = 7;
  // The record is stored as "gold" while the plan's Name stays "Gold"; the two are separate
  // values.
  ASSERT_TRUE(state::Save(*store, "plans", "gold", p));
  auto back = state::Load<Plan>(*store, "plans", "gold");
  ASSERT_TRUE(back);
  EXPECT_EQ(codec::EncodeTOML(*back), codec::EncodeTOML(p));
  EXPECT_EQ(back->Resources.TasksMax, 64);
}

// The expected list follows the order in Plan::fields. A field added there needs its key here at
// the same place and a higher count below. The nested resources table is one key, so an account
// overrides its six caps together.
TEST(Plan, OverridableFieldsAreEveryKeyButName) {
  EXPECT_EQ(OverridableFields(), (std::vector<std::string>{"all_ips",
                                                           "allowed_ips",
                                                           "default_ip",
                                                           "traffic_mb",
                                                           "disk_mb",
                                                           "max_sites",
                                                           "max_dns_zones",
                                                           "max_databases",
                                                           "max_pg_databases",
                                                           "max_mailboxes",
                                                           "max_ftp",
                                                           "max_app_workers",
                                                           "max_forward_dests",
                                                           "shell_access",
                                                           "allow_cache_resize",
                                                           "language",
                                                           "dns_zones_off",
                                                           "dns_skip_check",
                                                           "allow_vanity_ns",
                                                           "allow_ext_dns_sites",
                                                           "allow_vhost_custom",
                                                           "allow_fpm_workers",
                                                           "allow_python",
                                                           "allow_node",
                                                           "allow_webmail_host",
                                                           "allow_cron",
                                                           "cron_max_timeout_min",
                                                           "job_log_view",
                                                           "mysql_off",
                                                           "allow_postgres",
                                                           "allow_pg_remote",
                                                           "mysql_max_queries_per_hour",
                                                           "mysql_max_updates_per_hour",
                                                           "mysql_max_connections",
                                                           "mysql_max_user_conn_per_hour",
                                                           "pg_max_connections",
                                                           "resources"}));
  EXPECT_EQ(OverridableFields().size(), 37u);
}

TEST(Plan, EffectivePlanAppliesListedOverridesWhole) {
  Plan base = goldPlan();
  Plan over;
  // The override differs from the base in each field set here, so a value that was copied by
  // mistake or left out shows up in the checks.
  over.Name = "Other";
  over.MaxSites = 0;
  over.AllowedIPs = {"198.51.100.7", "198.51.100.8"};
  // No case lists shell_access, so this switch must not reach a result.
  over.ShellAccess = true;
  over.Resources = {1, 2, 3, 4, 5, 6};
  over.Language = "de";

  struct Case {
    const char* name;
    // Tells an absent override record from one that is present with nothing listed; both must give
    // back the base plan.
    bool withOverrides;
    std::vector<std::string> overridden;
    // A plain function pointer is enough because the checks capture nothing: the base and the
    // result are passed in.
    void (*check)(const Plan& base, const Plan& got);
  } cases[] = {
      {"no overrides record",
       false,
       {"max_sites", "language"},
       [](const Plan& b, const Plan& got) {
         EXPECT_EQ(codec::EncodeTOML(got), codec::EncodeTOML(b));
       }},
      {"empty list",
       true,
       {},
       [](const Plan& b, const Plan& got) {
         EXPECT_EQ(codec::EncodeTOML(got), codec::EncodeTOML(b));
       }},
      {"zero replaces",
       true,
       {"max_sites"},
       [](const Plan& b, const Plan& got) {
         // The base allows 10 sites and the override says 0, which means unlimited. Zero has to
         // win, so it must not be read as "not set".
         EXPECT_EQ(got.MaxSites, 0);
         EXPECT_FALSE(got.ShellAccess);
         EXPECT_EQ(got.AllowedIPs, b.AllowedIPs);
       }},
      {"name never overridden",
       true,
       {"name", "language"},
       [](const Plan&, const Plan& got) {
         // Both keys are listed, yet only the language changes, from "en" to "de".
         EXPECT_EQ(got.Name, "Gold");
         EXPECT_EQ(got.Language, "de");
       }},
      {"whole records and lists",
       true,
       {"resources", "allowed_ips", "no_such_key"},
       [](const Plan& b, const Plan& got) {
         // The six caps are replaced as one record, so none of the base's 100, 512 or 64 remains.
         EXPECT_EQ(codec::EncodeTOML(got.Resources), codec::EncodeTOML(Limits{1, 2, 3, 4, 5, 6}));
         // The list is replaced, not merged: the base's single address is gone and the override's
         // two take its place.
         EXPECT_EQ(got.AllowedIPs, (std::vector<std::string>{"198.51.100.7", "198.51.100.8"}));
         // The unknown key no_such_key is ignored without disturbing the fields that were not
         // listed.
         EXPECT_EQ(got.MaxSites, b.MaxSites);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Plan> overrides;
    // Otherwise the optional stays empty, which is the "no overrides record" case.
    if (c.withOverrides) overrides = over;
    Plan got = EffectivePlan(base, overrides, c.overridden);
    c.check(base, got);
  }
  // The inputs are left alone.
  EXPECT_EQ(base.MaxSites, 10);
  // EffectivePlan works on a copy, so the base keeps its 10 sites and the override its own name.
  EXPECT_EQ(over.Name, "Other");
}

TEST(Plan, ForwardDestLimitAndAllowMySQL) {
  Plan p;
  EXPECT_EQ(ForwardDestLimit(nullptr), 10);
  // A default plan holds 0 here, which for this one limit means 10 rather than unlimited.
  EXPECT_EQ(ForwardDestLimit(&p), 10);
  p.MaxForwardDests = -5;
  EXPECT_EQ(ForwardDestLimit(&p), 10);
  // The first positive value in the test, and so the first that is returned as it stands.
  p.MaxForwardDests = 25;
  EXPECT_EQ(ForwardDestLimit(&p), 25);

  EXPECT_TRUE(AllowMySQL(nullptr));
  // The switch is stored as an "off" flag, so a default plan allows MySQL just as having no plan
  // does.
  EXPECT_TRUE(AllowMySQL(&p));
  p.MySQLOff = true;
  EXPECT_FALSE(AllowMySQL(&p));
}

}  // namespace
}  // namespace panel::model
