/*
 * Checks the dry-run plan by comparing its whole list of steps, in order, with expected texts. Two
 * tests write real archives with ArchiveBuilder and plan them through an Engine over a prepared
 * server state; a third calls the free buildSystemPlan on manifests made in memory, and the last
 * one covers the item selection alone. The shared constants repeat the texts of plan.cpp word for
 * word, so a change of wording there has to be made here as well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/model/site.h"
#include "internal/restore/restore.h"
#include "internal/restore/restore_testing.h"

namespace panel::restore {
namespace {

using testing::ArchiveBuilder;
using testing::Live;
using testing::siteRecord;
using testing::TempDir;
using testing::WriteFile;

// The steps as "label | detail" with "⊘ " before a skipped one, "! " before a warning and
// "  " before a sub-step.
std::vector<std::string> shown(const RestorePlanView& v) {
  // Flattens each step to one string, so a single vector comparison covers the order, the texts
  // and the three marks together, and a failure prints readable lines.
  std::vector<std::string> out;
  for (const RestorePlanStep& s : v.Steps)
    out.push_back(std::string(s.Sub ? "  " : "") + (s.Skip ? "⊘ " : "") + (s.Warn ? "! " : "") +
                  s.Label + " | " + s.Detail);
  return out;
}

// The line for a target that exists. It opens each case planned for bob, whether the restore is
// full or partial.
const std::string kAccount =
    "Account bob | exists here → restored over it; the password and plan limits stay as they are";
// Closes each account plan, even one in which nothing was selected.
const std::string kReconcile =
    "Reconcile | re-render web vhosts + PHP-FPM pools and apply mail & FTP — no other account is "
    "touched";
// The longer form, for a restore not run by the owner; the owner's case below spells out the
// shorter one itself.
const std::string kSettings =
    "Settings | restore the profile, notification and PHP settings, the webmail hosts, the backup "
    "schedules and jail profiles";
// Expected in full restores and wherever a MySQL database is selected.
const std::string kUsers =
    "Database users | restore the account's DB users + grants (password hashes replayed)";

// The account bob here, with his site bob.example.
void putBob(Live& live) {
  // The site record matters as much as the account: it makes bob.example his, so his own restore
  // says "restore" while one for alice is skipped as owned by him.
  model::Account bob;
  bob.Username = "bob";
  bob.Home = "/home/bob";
  bob.Plan = "Default";
  live.put(account::kKind, "bob", bob);
  live.put("sites", "bob-example", siteRecord("bob-example", "bob.example", "bob"));
}

// Plans one archive of alice with varying options, onto bob who exists and onto alice who doesn't,
// to cover the renaming of databases, the owner guard and the plan step.
TEST(RestorePlan, AccountArchives) {
  Live live;
  putBob(live);
  // The third owner: carol is neither the archive's account nor a target, so her site is refused
  // in each case that selects it.
  live.put("sites", "carol-example", siteRecord("carol-example", "carol.example", "carol"));
  Engine e = live.engine();

  TempDir dir{"restore-test"};
  ArchiveBuilder b("alice");
  // Gold isn't a plan on this server, which brings the plan step into each case, either recreated
  // or mapped.
  b.m.Plan = "Gold";
  // The sizes show the suffix in different units: 1536 gives "1.5 KiB" and 3 << 20, or 3145728,
  // gives "3.0 MiB", while items without a size show none. The database "shop" lacks the prefix of
  // alice on purpose, to reach the path without a step.
  b.m.Items = {
      {.Kind = "site", .Name = "bob.example", .Size = 1536},
      {.Kind = "site", .Name = "alice.example"},
      {.Kind = "site", .Name = "carol.example"},
      {.Kind = "mailbox", .Name = "box@alice.example", .Size = 2048, .Domain = "alice.example"},
      {.Kind = "forward", .Name = "info@alice.example", .Domain = "alice.example"},
      {.Kind = "zone", .Name = "alice.example"},
      {.Kind = "ftp", .Name = "alice_web"},
      {.Kind = "database", .Name = "alice_shop", .Size = 1024},
      {.Kind = "database", .Name = "shop"},
      {.Kind = "pgdatabase", .Name = "logs", .Size = 3 << 20}};
  b.m.Resources = {{"carol.example", "site"}};
  std::string archive = b.write(dir.str() + "/alice.tar.gz");

  const std::string alice =
      "Account alice | doesn't exist here → CREATE it, with the login "
      "password from the backup";
  const std::string gold = "Plan “Gold” | not on this server → recreate it from the backup";
  // The last case leaves AsUser empty, so the target becomes alice: bob.example, restorable for
  // bob, is now skipped as his, database names keep their alice_ prefix, and "shop" is again
  // missing from the list. It also shows that a full restore says nothing of modes on the items,
  // as the home step covers them.
  struct Case {
    const char* name;
    RestoreOptions opts;
    std::vector<std::string> steps;
  } cases[] = {
      {"a partial restore of nothing", {.AsUser = "bob"}, {kAccount, gold, kReconcile}},
      {"the plan mapped",
       {.AsUser = "bob", .PlanMap = "Default"},
       {kAccount, "Plan | map the backup's plan “Gold” onto the existing “Default”", kReconcile}},
      {"one database",
       {.AsUser = "bob", .Sel = {.Databases = {"alice_shop"}}},
       {kAccount, gold, "Database bob_shop | create it, then import the dump (1.0 KiB)", kUsers,
        kReconcile}},
      {"a database outside the account's names",
       {.AsUser = "bob", .Sel = {.Databases = {"shop"}}},
       {kAccount, gold, kUsers, kReconcile}},
      {"sites: the target's, a new one, another's",
       {.AsUser = "bob", .Sel = {.Sites = {"bob.example", "alice.example", "carol.example"}}},
       {kAccount, gold,
        "Site bob.example | restore — docroot + TLS certificate + custom vhost (1.5 KiB); its "
        "files here set aside first, then replaced",
        "Site alice.example | re-create — docroot + TLS certificate + custom vhost; its files "
        "here set aside first, then replaced",
        "⊘ Site carol.example | SKIPPED — this domain is owned by “carol” here (anti-hijack)",
        kReconcile}},
      {"everything as a new account",
       {.Full = true},
       {alice, gold, "Home directory | create it from the backup",
        "⊘ Site bob.example | SKIPPED — this domain is owned by “bob” here (anti-hijack)",
        "Site alice.example | re-create — docroot + TLS certificate + custom vhost",
        "⊘ Site carol.example | SKIPPED — this domain is owned by “carol” here (anti-hijack)",
        "Mailbox box@alice.example | re-create — Maildir + settings (2.0 KiB); its mail domain "
        "alice.example is included",
        "Forward info@alice.example | restore → alice.example",
        "DNS zone alice.example | recreate + re-import its records", "FTP user alice_web | restore",
        "Database alice_shop | create it, then import the dump (1.0 KiB)",
        "PostgreSQL database alice_logs | create it, then import the dump (3.0 MiB)", kUsers,
        kSettings,
        "Reconcile | re-render web vhosts + PHP-FPM pools and apply mail & FTP — no other "
        "account is touched"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = e.buildRestorePlan(archive, c.opts);
    // The assertion has to come before v is dereferenced; a failure ends the whole test, not just
    // this case.
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(shown(*v), c.steps);
    EXPECT_EQ(v->Kind, "account");
    // Mirrors the choice of target: the archive's account unless AsUser names another.
    EXPECT_EQ(v->Title, "Restore " + (c.opts.AsUser.empty() ? "alice" : c.opts.AsUser));
    // The middle of the line is the archive's local creation time, so just the two ends are
    // compared. The host is unknown because the manifest names none, and the tiny archive shows as
    // 0 MB.
    EXPECT_TRUE(v->Meta.starts_with("from unknown host · ")) << v->Meta;
    EXPECT_TRUE(v->Meta.ends_with(" · 0 MB")) << v->Meta;
    // carol's site is in the archive: the restore would be refused, and the warning says why.
    EXPECT_TRUE(v->Blocked);
    // Searches for the one warning instead of comparing the list, so other findings of the
    // analysis don't matter here.
    EXPECT_NE(std::find(v->Warnings.begin(), v->Warnings.end(),
                        "carol.example (site) is owned by “carol” — a full restore is BLOCKED "
                        "until that's resolved."),
              v->Warnings.end());
  }

  // Plain text under an archive's name fails at the reading of the manifest, before any analysis,
  // and must give the one fixed message.
  WriteFile(dir.str() + "/junk.tar.gz", "not an archive");
  auto junk = e.buildRestorePlan(dir.str() + "/junk.tar.gz", {});
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message(), "This file isn't a valid backup archive.");
}

// The plan of bob's own archive over bob: the home and each item restored one by one follow
// the mode chosen, and every kind the restore writes has its step (cron jobs and settings too).
TEST(RestorePlan, NamesTheChosenModeAndEveryKindItTouches) {
  // Here the source and the target are the same account.
  Live live;
  putBob(live);
  Engine e = live.engine();
  TempDir dir{"restore-test"};
  ArchiveBuilder b("bob");
  // Matches the plan bob has here, so no plan step is expected in this test.
  b.m.Plan = "Default";
  // A count above 0 is what makes the cron step appear, and then just in full restores; the
  // partial cases below expect none.
  b.m.Cron = 3;
  b.m.Items = {{.Kind = "site", .Name = "bob.example"},
               {.Kind = "mailbox", .Name = "info@bob.example", .Domain = "bob.example"}};
  std::string archive = b.write(dir.str() + "/bob.tar.gz");

  // The site and mailbox texts stop before the mode's wording. Full restores expect them as they
  // are, and the partial cases append the ending for their mode.
  const std::string site = "Site bob.example | restore — docroot + TLS certificate + custom vhost";
  // Says "re-create" although the account exists: the prepared server has the site of bob but no
  // record of this mailbox, so its name isn't owned by him yet.
  const std::string mailbox =
      "Mailbox info@bob.example | re-create — Maildir + settings; its mail domain bob.example is "
      "included";
  // Shared by two cases, because a full restore without a mode must read the same as one with
  // "replace".
  const std::string replaceHome =
      "Home directory | replace — the current home is set aside as home.restore-old-…, then the "
      "backup's is written (your ~/backups are kept)";
  const std::string cron = "Cron jobs | restore 3 cron job(s)";
  // Used by the partial cases. No database is among the selected items, so the users step must be
  // missing there, as must the home, cron and settings steps.
  const RestoreSel both{.Sites = {"bob.example"}, .Mailboxes = {"info@bob.example"}};
  // In the last case the general mode is "skip" but the site has its own entry "site:bob.example"
  // with "merge": the site is merged while the mailbox stays skipped, which shows that the entry
  // wins over the general mode for its item alone.
  struct Case {
    const char* name;
    RestoreOptions opts;
    std::vector<std::string> steps;
  } cases[] = {
      {"full, merge",
       {.CleanMode = "merge", .Full = true},
       {kAccount,
        "Home directory | merge — the backup's files are written over those of the same name "
        "here; the others stay, and nothing is set aside",
        site, mailbox, kUsers, cron, kSettings, kReconcile}},
      {"full, replace",
       {.CleanMode = "replace", .Full = true},
       {kAccount, replaceHome, site, mailbox, kUsers, cron, kSettings, kReconcile}},
      {"full, no mode given",
       {.Full = true},
       {kAccount, replaceHome, site, mailbox, kUsers, cron, kSettings, kReconcile}},
      {"an owner's own, full",
       {.AsUser = "bob", .AsOwner = true, .CleanMode = "merge", .Full = true},
       {kAccount,
        "Home directory | merge — the backup's files are written over those of the same name "
        "here; the others stay, and nothing is set aside",
        site, mailbox, kUsers, cron,
        "Settings | restore the profile, notification and PHP settings and the webmail hosts",
        kReconcile}},
      {"items, merge",
       {.CleanMode = "merge", .Sel = both},
       {kAccount, site + "; merged into its files here, nothing set aside",
        mailbox + "; merged into its files here, nothing set aside", kReconcile}},
      {"items, replace",
       {.CleanMode = "replace", .Sel = both},
       {kAccount, site + "; its files here set aside first, then replaced",
        mailbox + "; its files here set aside first, then replaced", kReconcile}},
      {"items, skip",
       {.CleanMode = "skip", .Sel = both},
       {kAccount, "⊘ Site bob.example | SKIPPED — kept as it is here (mode: skip)",
        "⊘ Mailbox info@bob.example | SKIPPED — kept as it is here (mode: skip)", kReconcile}},
      {"items, the site's own mode",
       {.CleanMode = "skip", .ItemClean = {{"site:bob.example", "merge"}}, .Sel = both},
       {kAccount, site + "; merged into its files here, nothing set aside",
        "⊘ Mailbox info@bob.example | SKIPPED — kept as it is here (mode: skip)", kReconcile}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = e.buildRestorePlan(archive, c.opts);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(shown(*v), c.steps);
  }
}

// Needs neither an Engine nor a file, since the free function takes the manifest and the name of
// the web stack here directly.
TEST(RestorePlan, SystemAndFullServerManifests) {
  backup::Manifest sys;
  sys.Kind = "system";
  sys.SourceHost = "old.example";
  // Fills each optional part, so that every conditional step of a system plan shows up.
  sys.System = backup::SystemInfo{.WebStack = "nginx",
                                  .PHPSeries = {"8.2", "8.3"},
                                  .DBEngine = "mariadb",
                                  .MailStack = "exim-dovecot",
                                  .Firewall = true,
                                  .Packages = 12};
  // Has no system details and no source host: the plan must do without the optional steps, pin 0
  // packages and name an unknown host.
  backup::Manifest full;
  full.Kind = "full";
  full.Members = {"alice", "bob", "carol"};
  // The fixed steps before and after the optional ones are kept apart as head and tail, so a case
  // lists just what differs.
  const std::vector<std::string> head = {
      "Panel config, keys, TLS, branding | restore the whole etc/ tree — the panel restarts and "
      "every current session is signed out",
      "Server state | restore plans, jail profiles, web/DB/DNS install records, backup tasks, "
      "cloud OAuth apps"};
  const std::vector<std::string> tail = {
      "ACME / Let's Encrypt | restore accounts + issued certificates",
      "Root SSH keys | restore /root/.ssh/authorized_keys"};
  const std::string ftp =
      "FTP · Antivirus · Webmail · App runtimes | provision each subsystem that was installed on "
      "the source";
  // Builds head, mid, tail and after in that order. The account steps go in after because the plan
  // adds them behind the SSH keys step, which ends the tail.
  auto with = [&](std::vector<std::string> mid, std::vector<std::string> after = {}) {
    std::vector<std::string> out = head;
    out.insert(out.end(), mid.begin(), mid.end());
    out.insert(out.end(), tail.begin(), tail.end());
    out.insert(out.end(), after.begin(), after.end());
    return out;
  };
  struct Case {
    const char* name;
    // A reference, so the two manifests above must outlive the table.
    const backup::Manifest& m;
    // Empty stands for a server whose web stack isn't known, which must give the plain install
    // step and no switch warning.
    const char* webHere;
    std::vector<std::string> steps;
  } cases[] = {
      {"a system archive on a server without a web stack", sys, "",
       with({"Package versions | restore apt sources/keys and pin 12 captured package versions",
             "Web stack nginx | install / re-apply", "PHP | install series 8.2, 8.3 (pinned)",
             "Database mariadb | install + apply settings; restore the DB root credential",
             "Mail stack exim-dovecot | provision + apply", ftp,
             "Firewall | apply the captured ruleset"})},
      {"another web stack here", sys, "apache",
       with({"Package versions | restore apt sources/keys and pin 12 captured package versions",
             "! Web stack | switch this server from apache to nginx",
             "PHP | install series 8.2, 8.3 (pinned)",
             "Database mariadb | install + apply settings; restore the DB root credential",
             "Mail stack exim-dovecot | provision + apply", ftp,
             "Firewall | apply the captured ruleset"})},
      {"a full-server archive of three accounts", full, "nginx",
       with(
           {"Package versions | restore apt sources/keys and pin 0 captured package versions", ftp},
           {"3 hosting account(s) | restore each in full (files, databases, mail, DNS, cron jobs)",
            "  alice | full account restore", "  bob | full account restore",
            "  carol | full account restore"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestorePlanView v = buildSystemPlan(c.m, c.webHere);
    EXPECT_EQ(shown(v), c.steps);
    EXPECT_EQ(v.Full, c.m.Kind == "full");
    EXPECT_EQ(v.Title, c.m.Kind == "full" ? "Restore full server" : "Restore system");
    // These two come from the analysis of an account archive, which a server plan doesn't go
    // through, so they keep their defaults.
    EXPECT_FALSE(v.Blocked);
    EXPECT_TRUE(v.Compat.empty());
    // Exactly one, the notice about re-provisioning, whichever stack is here; a changed stack is
    // marked on its step instead.
    EXPECT_EQ(v.Warnings.size(), 1u);
    EXPECT_TRUE(
        v.Meta.starts_with(c.m.SourceHost.empty() ? "from unknown host · " : "from old.example · "))
        << v.Meta;
  }
}

// Covers the selection without building a plan, including kinds that make no plan step.
TEST(RestorePlan, ItemSelection) {
  // The lists not set here stay empty, so their kinds select nothing in a partial restore.
  RestoreSel sel{.Sites = {"a.example"}, .PGDatabases = {"logs"}, .FTP = {"bob_web"}};
  // The pairs show the edges: "a.example" is chosen as a site but not as a mailbox, the capital in
  // "A.example" breaks the match, and "cron", which has no list, is selected by a full restore
  // alone.
  struct Case {
    bool full;
    const char *kind, *name;
    bool want;
  } cases[] = {
      {true, "cron", "x", true},           {false, "site", "a.example", true},
      {false, "site", "A.example", false}, {false, "pgdatabase", "logs", true},
      {false, "ftp", "bob_web", true},     {false, "mailbox", "a.example", false},
      {false, "cron", "x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(restoreItemSelected(c.full, c.kind, c.name, sel), c.want) << c.kind << " " << c.name;
}

}  // namespace
}  // namespace panel::restore
