/*
 * Checks the settings table against the model, then the row building, form reading, copy naming
 * and address choice that go with it. A stand-alone translator and in-memory form values replace
 * the real page, so the tests need no server or translation files. Several checks depend on row
 * positions in the table, so inserting or moving rows can require changing the indexes used here.
 */
#include "internal/plan/catalog.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace panel::plan {
namespace {

// Wrapping the key shows whether a text went through translation: a translated one reads T(...), a
// literal stays bare, and a skipped empty key gives "" where a needless call would give "T()".
std::string echo(std::string_view key) { return "T(" + std::string(key) + ")"; }

TEST(Catalog, CoversEveryOverridableFieldOnceWithItsKind) {
  auto rows = Catalog();
  ASSERT_EQ(rows.size(), 37u);
  std::map<std::string, int, std::less<>> seen;
  for (const Setting& s : rows) ++seen[std::string(s.Key)];
  for (const std::string& key : model::OverridableFields()) {
    SCOPED_TRACE(key);
    // Indexing adds a missing key with count 0, so a setting without a row fails here, and one
    // with two rows fails with 2.
    EXPECT_EQ(seen[key], 1);
  }
  // Catches the opposite case: a catalog key that is not an overridable field makes seen larger
  // than the model's list.
  EXPECT_EQ(seen.size(), model::OverridableFields().size());

  // Each int and bool row reads the field of its key: set every field to a marker value.
  model::Plan p;
  // The markers differ from the fallback 0 and false, so a misspelt key or a wrong Kind in a row
  // shows up as a failed read.
  p.TrafficMB = 1, p.DiskMB = 1, p.MaxSites = 1, p.MaxDNSZones = 1, p.MaxDatabases = 1;
  p.MaxPGDatabases = 1, p.MaxMailboxes = 1, p.MaxForwardDests = 1, p.MaxFTP = 1;
  p.CronMaxTimeoutMin = 1, p.MaxAppWorkers = 1, p.PGMaxConnections = 1;
  p.MySQLMaxConnections = 1, p.MySQLMaxQueriesPerHour = 1, p.MySQLMaxUpdatesPerHour = 1;
  p.MySQLMaxUserConnPerHour = 1;
  p.ShellAccess = p.AllowCacheResize = p.DNSZonesOff = p.DNSSkipCheck = p.AllowVanityNS = true;
  p.AllowExtDNSSites = p.AllowVhostCustom = p.AllowFPMWorkers = p.AllowWebmailHost = true;
  p.AllowCron = p.AllowPython = p.AllowNode = p.MySQLOff = p.AllowPostgres = true;
  p.AllowPGRemote = p.AllIPs = true;
  for (const Setting& s : rows) {
    SCOPED_TRACE(std::string(s.Key));
    if (s.Kind == "int") {
      EXPECT_EQ(PlanInt(&p, s.Key), 1);
    } else if (s.Kind == "bool") {
      EXPECT_TRUE(PlanBool(&p, s.Key));
    }
    // RowsFor filters by Custom while ResolveRow branches on Kind, so the two columns must agree.
    EXPECT_EQ(s.Custom, s.Kind == "custom");
  }
  // ShellAccess is true at this point, so the 0 comes from the type mismatch and not from the
  // stored value.
  EXPECT_EQ(PlanInt(&p, "shell_access"), 0) << "a switch is no number";
  EXPECT_EQ(PlanInt(nullptr, "traffic_mb"), 0);
  EXPECT_FALSE(PlanBool(&p, "no_such_key"));
}

TEST(RowsFor, PicksTheGroupAppliesGatesInversionAndOverrides) {
  model::Plan plan, shown;
  plan.MySQLOff = true;  // asked as "allow MySQL": off
  plan.MaxForwardDests = 0;
  shown.MaxSites = 7;
  Gates noApps = MakeGates(true, false, false), python = MakeGates(true, true, false);
  // Switching apps off closes the gate even with both runtimes enabled.
  EXPECT_FALSE(MakeGates(false, true, true).at("apps"));

  auto keys = [](const std::vector<SettingRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.emplace_back(r.S.Key);
    return out;
  };
  auto planPerms = RowsFor(echo, "perms", plan, plan, {}, noApps, false);
  // The first two are missing because their gates are off, job_log_view because it is a custom
  // row.
  for (const char* gated : {"allow_python", "allow_node", "job_log_view"}) {
    auto k = keys(planPerms);
    EXPECT_EQ(std::find(k.begin(), k.end(), gated), k.end()) << gated;
  }
  auto withPython = keys(RowsFor(echo, "perms", plan, plan, {}, python, false));
  EXPECT_NE(std::find(withPython.begin(), withPython.end(), "allow_python"), withPython.end());
  // The expected order is that of the table, where the connection limit stands well before the two
  // switches.
  EXPECT_EQ(keys(RowsFor(echo, "postgres", plan, plan, {}, noApps, false)),
            (std::vector<std::string>{"pg_max_connections", "allow_postgres", "allow_pg_remote"}));

  // The account page lists mysql_off under permissions, inverted and under its form name.
  auto acct = RowsFor(echo, "perms", plan, shown, {"mysql_off"}, noApps, true);
  auto mysql =
      std::find_if(acct.begin(), acct.end(), [](auto& r) { return r.S.Key == "mysql_off"; });
  // Must be an ASSERT: the lines below dereference the iterator, which is not allowed at the end
  // position.
  ASSERT_NE(mysql, acct.end());
  EXPECT_EQ(mysql->Name, "allow_mysql");
  // PlanOn comes from plan, where MySQLOff was set, and On from shown, where it was not. The two
  // opposite results prove that the arguments are not mixed up.
  EXPECT_FALSE(mysql->PlanOn);
  EXPECT_TRUE(mysql->On);
  EXPECT_TRUE(mysql->Override);
  EXPECT_EQ(mysql->Label, "T(ue.perm_mysql)");

  auto limits = RowsFor(echo, "limits", plan, shown, {}, noApps, true);
  // Index 2 follows traffic_mb and disk_mb in table order.
  EXPECT_EQ(limits[2].S.Key, "max_sites");
  EXPECT_EQ(limits[2].Val, 7);
  EXPECT_EQ(limits[2].Hint, "T(ue.lim_sites_h)");
  // Index 23 is the allow_fpm_workers row, chosen because its hint is split around a literal and
  // its plain Hint is empty.
  auto fpm = ResolveRow(echo, Catalog()[23], plan, plan, {}, false);
  EXPECT_EQ(fpm.HintPre, "T(pln.fpm_workers_ha)");
  EXPECT_EQ(fpm.HintMono, "pm.max_children");
  EXPECT_EQ(fpm.Hint, "");
}

TEST(ParsePlanForm, ReadsNumbersSwitchesAndInvertedSwitches) {
  std::map<std::string, std::vector<std::string>> values = {
      {"name", {"  Gold  "}},
      {"traffic_mb", {"-5"}},
      {"disk_mb", {"ten"}},
      {"max_sites", {" 12 "}},
      {"shell_access", {"on"}},
      {"allow_cron", {"yes"}},
      {"allowed_ip", {"192.0.2.2", "192.0.2.1"}},
      {"job_log_view", {"full"}},
      {"dns_zones_allow", {"on"}},
      {"res_cpu", {"250"}},
      {"allow_postgres", {"on"}}};
  // An absent field gives an empty list, as FormValues requires, which exercises the parser's
  // fallbacks.
  model::Plan p = ParsePlanForm([&](std::string_view f) {
    auto it = values.find(std::string(f));
    return it == values.end() ? std::vector<std::string>{} : it->second;
  });
  EXPECT_EQ(p.Name, "Gold");
  EXPECT_EQ(p.TrafficMB, 0);
  EXPECT_EQ(p.DiskMB, 0);
  EXPECT_EQ(p.MaxSites, 12);
  EXPECT_TRUE(p.ShellAccess);
  EXPECT_FALSE(p.AllowCron) << "only \"on\" switches on";
  // The addresses are sent in descending order to show that they are not sorted.
  EXPECT_EQ(p.AllowedIPs, (std::vector<std::string>{"192.0.2.2", "192.0.2.1"}));
  EXPECT_EQ(p.JobLogView, "");
  // Both inverted switches are covered: dns_zones_allow was sent as "on", so the off field is
  // false, while allow_mysql was not sent, so its off field is true.
  EXPECT_FALSE(p.DNSZonesOff);
  EXPECT_TRUE(p.MySQLOff) << "the MySQL switch was not sent";
  EXPECT_EQ(p.Resources.CPUQuotaPercent, 250);
  EXPECT_EQ(p.Resources.DiskQuotaMB, 0);
  EXPECT_TRUE(p.AllowPostgres);
}

TEST(UniqueName, SkipsNamesWhoseIdentifierIsTaken) {
  auto plans = [](std::vector<std::string> names) {
    std::vector<model::Plan> out;
    for (auto& n : names) {
      out.emplace_back();
      out.back().Name = n;
    }
    return out;
  };
  // The later cases show that identifiers are what count: "Gold Copy" and "gold-copy" both block
  // "Gold copy". In the last one "Gold copy 2" is taken as well, so the search goes on to 3.
  struct Case {
    std::vector<std::string> existing;
    std::string want;
  } cases[] = {{{"Gold"}, "Gold copy"},
               {{"Gold", "Gold copy"}, "Gold copy 2"},
               {{"Gold", "Gold Copy"}, "Gold copy 2"},
               {{"Gold", "gold-copy", "Gold copy 2"}, "Gold copy 3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(UniqueName("Gold copy", plans(c.existing)), c.want);
  }
  EXPECT_EQ(NamesPreview({"a", "b", "c", "d", "e", "f"}), "a, b, c, d, …");
  EXPECT_EQ(NamesPreview({"a", "b"}), "a, b");
}

TEST(PlanAddresses, OptionsTickTheAllowedAndIPv6FollowsTheSwitches) {
  std::vector<std::string> server = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};
  model::Plan p;
  // The second allowed address is not on the server, so there are still three options.
  auto opts = IPOptions(server, {"192.0.2.2", "198.51.100.1"});
  ASSERT_EQ(opts.size(), 3u);
  EXPECT_TRUE(opts[1].Checked);
  EXPECT_FALSE(opts[0].Checked);

  std::vector<std::string> six = {"2001:db8::1", "2001:db8::2"};
  p.AllowedIPs = {"2001:db8::2"};
  // The administrator flag is set here to show that switched-off IPv6 outranks it.
  EXPECT_TRUE(BindIP6s(p, true, false, six).empty());
  EXPECT_EQ(BindIP6s(p, true, true, six), six);
  EXPECT_EQ(BindIP6s(p, false, true, six), std::vector<std::string>{"2001:db8::2"});
  p.AllIPs = true;
  EXPECT_EQ(BindIP6s(p, false, true, six), six);
}

}  // namespace
}  // namespace panel::plan
