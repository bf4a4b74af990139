/*
 * Checks the listing parsers on fixed text and the upgrade job against a fake package manager, so
 * no command touches the host. The parser tests are tables of input and expected result. The job
 * tests build an UpgradeFixture, whose manager runs its commands through FakeApt, then set the
 * fake's listing, holds or failures and start a job. They judge it by the log, the commands
 * recorded in order, the names still held and whether the note file is left.
 */
#include "internal/updates/upgrade.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"

namespace panel::updates {
namespace {

// As apt 2.6 prints it, warning included (it arrives on standard error, read together).
constexpr std::string_view kListing =
    "\n"
    "WARNING: apt does not have a stable CLI interface. Use with caution in scripts.\n"
    "\n"
    "Listing... Done\n"
    "nginx/stable-updates,stable-security 1.22.1-9+deb12u1 amd64 [upgradable from: 1.22.1-9]\n"
    "brelvane-nginx/panel 1.27.2-1 amd64 [upgradable from: 1.27.1-1]\n"
    "panel-php83-fpm/panel 8.3.14-1 amd64 [upgradable from: 8.3.13-1]\n"
    "curl/stable 7.88.1-10+deb12u8 amd64 [upgradable from: 7.88.1-10+deb12u7]\n"
    "libssl3/stable-security 3.0.15-1~deb12u1 amd64 [upgradable from: 3.0.14-1~deb12u2]\n";

// Held is not compared: the parser leaves it false, and listUpgradable fills it in from "apt-mark
// showhold".
TEST(UpdatesParse, UpgradableLines) {
  struct Case {
    const char* name;
    std::string_view line;
    bool isPkg;
    UpdatePkg want;
  };
  // The expected packages list the installed version before the candidate, the reverse of apt's
  // line: "1.22.1-9+deb12u1 ... from: 1.22.1-9" becomes {"1.22.1-9", "1.22.1-9+deb12u1"}.
  const Case cases[] = {
      {"security suite",
       "nginx/stable-updates,stable-security 1.22.1-9+deb12u1 amd64 "
       "[upgradable from: 1.22.1-9]",
       true,
       {"nginx", "1.22.1-9", "1.22.1-9+deb12u1", "amd64", true, false}},
      {"PHP build from the panel's suite",
       "panel-php83/panel 8.3.14-1 amd64 [upgradable from: 8.3.13-1]",
       true,
       {"panel-php83", "8.3.13-1", "8.3.14-1", "amd64", false, true}},
      {"any package of the panel's suite",
       "fernwick-data/panel 2.0 all [upgradable from: 1.9]",
       true,
       {"fernwick-data", "1.9", "2.0", "all", false, true}},
      {"own name from another suite",
       "brelvane-bind9/bookworm 9.20-1 amd64 [upgradable from: 9.19]",
       true,
       {"brelvane-bind9", "9.19", "9.20-1", "amd64", false, true}},
      {"suite named like the panel's",
       "tool/panel-extra 2 amd64 [upgradable from: 1]",
       true,
       {"tool", "1", "2", "amd64", false, false}},
      {"no installed version",
       "tool/stable 2 amd64 [residual-config]",
       true,
       {"tool", "", "2", "amd64", false, false}},
      {"header", "Listing... Done", false, {}},
      {"warning",
       "WARNING: apt does not have a stable CLI interface. Use with caution in scripts.",
       false,
       {}},
      {"three words", "nginx/stable 1.22 amd64", false, {}},
      {"no slash", "nginx stable 1.22 amd64 [upgradable from: 1]", false, {}},
      {"empty", "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<UpdatePkg> got = parseUpgradableLine(c.line);
    ASSERT_EQ(got.has_value(), c.isPkg);
    // A line that is no package has no fields to compare.
    if (!got) continue;
    EXPECT_EQ(got->Name, c.want.Name);
    EXPECT_EQ(got->Current, c.want.Current);
    EXPECT_EQ(got->Candidate, c.want.Candidate);
    EXPECT_EQ(got->Arch, c.want.Arch);
    EXPECT_EQ(got->Security, c.want.Security);
    EXPECT_EQ(got->Ours, c.want.Ours);
  }
}

TEST(UpdatesParse, ListingKeepsOrderAndSkipsNoise) {
  // Of the nine lines, two blank ones, the warning and the header give nothing, and the other five
  // come out in the order apt printed them.
  std::vector<UpdatePkg> got = parseUpgradable(kListing);
  std::vector<std::string> names;
  for (const UpdatePkg& p : got) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"nginx", "brelvane-nginx", "panel-php83-fpm", "curl",
                                             "libssl3"}));
}

TEST(UpdatesParse, UntrackedPostgreSQLMajors) {
  // Besides the two installed majors, the rows hold what must be passed over: a removed package
  // ("rc"), names with no major at their end, an extension that does end in a number, and a name
  // without a status.
  constexpr std::string_view kDpkg =
      "postgresql-15 ii \n"
      "postgresql-client-15 ii \n"
      "postgresql-16 ii \n"
      "postgresql-client-16 ii \n"
      "postgresql-14 rc \n"
      "postgresql-common ii \n"
      "postgresql-15-postgis-3 ii \n"
      "postgresql-client-common ii \n"
      "postgresql-13\n";
  struct Case {
    const char* name;
    std::string_view tracked;
    std::vector<std::string> want;
  };
  // In the last case "016" equals neither "15" nor "16" as text, so both majors count as
  // untracked. Compared as numbers, 16 would have matched.
  const Case cases[] = {
      {"16 tracked", "16", {"postgresql-15", "postgresql-client-15"}},
      {"15 tracked", "15", {"postgresql-16", "postgresql-client-16"}},
      {"none tracked", "", {}},
      {"compared as text",
       "016",
       {"postgresql-15", "postgresql-client-15", "postgresql-16", "postgresql-client-16"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(untrackedPGFromDpkg(kDpkg, c.tracked), c.want);
  }
}

// apt and apt-mark as far as the upgrade job sees them: a listing, a set of held names that
// "apt-mark hold/unhold/showhold" keep, and every command run, in order.
struct FakeApt {
  // Starts with the shared listing, which has two packages of the panel's own and two security
  // updates that are not.
  std::string listing{kListing};
  std::string dpkg;
  std::set<std::string> held;
  // Names whose "apt-mark hold" fails; they do not enter held.
  std::set<std::string> holdFails;
  // The listing's text is still returned along with the error, so a test can tell that the manager
  // goes by the outcome and not by the text.
  bool listFails = false;
  bool updateFails = false;
  bool installFails = false;
  // Filled by Run alone. Queries through Output, such as showhold and the listing, are not
  // recorded.
  std::vector<std::string> ran;

  // Both functions keep a pointer to this object, so it must stay in place while a manager uses
  // them. Managers given commands of the same FakeApt share one set of holds, like two programs on
  // one host.
  Commands commands() {
    return Commands{
        .Run = [this](base::Writer& w, const std::string& name,
                      const std::vector<std::string>& args) -> base::Result<void> {
          std::string line = name;
          for (const auto& a : args) line += " " + a;
          ran.push_back(line);
          // Matches "hold" and "unhold" with a single name, the form the manager uses.
          if (name == "apt-mark" && args.size() == 2) {
            if (args[0] == "hold") {
              if (holdFails.contains(args[1])) return base::Err("exit status 100");
              held.insert(args[1]);
            } else if (args[0] == "unhold") {
              held.erase(args[1]);
            }
            return {};
          }
          if (name == "apt-get") {
            base::Ignore(w.Write("apt-get output\n"));
            // The last word tells a refresh from the rest: "upgrade" and "install --only-upgrade
            // ..." both count as installs and fail with installFails.
            bool update = args.back() == "update";
            if ((update && updateFails) || (!update && installFails))
              return base::Err("exit status 100");
          }
          return {};
        },
        .Output = [this](const std::string& name,
                         const std::vector<std::string>& args) -> system::Output {
          if (name == "apt") {
            if (listFails) return {listing, base::Err("exit status 100")};
            return {listing, {}};
          }
          if (name == "apt-mark" && args == std::vector<std::string>{"showhold"}) {
            std::string out;
            // One name to a line, as apt-mark prints them.
            for (const auto& h : held) out += h + "\n";
            return {out, {}};
          }
          if (name == "dpkg-query") return {dpkg, {}};
          // A query the fake does not know fails, so it cannot pass for an empty answer.
          return {"", base::Err("exit status 1")};
        },
    };
  }

  // Keeps the apt-get calls, so that tests can compare the refresh and the upgrade command without
  // the holds around them.
  std::vector<std::string> aptGets() const {
    std::vector<std::string> out;
    for (const auto& r : ran)
      if (r.starts_with("apt-get ")) out.push_back(r);
    return out;
  }
};

// The order of members matters: root and apt must exist before mgr, whose initializer calls
// root.path() and apt.commands().
struct UpgradeFixture {
  base::TempDir root{"updates-test"};
  FakeApt apt;
  std::string tracked;
  bool securityOnly = false;
  // The callbacks read tracked and securityOnly when they are called, so a test can set both after
  // construction. They point into the fixture, which must not be moved.
  Manager mgr{ManagerDeps{.root = root.path(),
                          .trackedPGMajor = [this] { return tracked; },
                          .securityOnly = [this] { return securityOnly; },
                          .commands = apt.commands()}};
  base::StringWriter log;
  std::string note() const { return root.path() + "/var/run/upgrade-holds"; }
};

TEST(UpdatesUpgrade, ExplicitSelectionOfOwnPackagesDoesNothing) {
  UpgradeFixture f;
  f.apt.held = {"mariadb-server"};  // the administrator's
  // The listing has "panel-php83-fpm", not "panel-php83". The held line therefore names the
  // upgradable package and the skip line the name that was asked for.
  ASSERT_TRUE(f.mgr.runSystemUpgrade({"brelvane-nginx", "panel-php83"}, f.log));
  const std::string& log = f.log.str();
  size_t held = log.find(
      "==> held (update panel/PHP from their own tab): brelvane-nginx "
      "panel-php83-fpm\n");
  size_t skip1 =
      log.find("!! skipping brelvane-nginx — update panel/PHP packages from their own tab\n");
  size_t skip2 =
      log.find("!! skipping panel-php83 — update panel/PHP packages from their own tab\n");
  size_t done = log.find("==> nothing to do\n");
  ASSERT_NE(held, std::string::npos) << log;
  ASSERT_NE(skip1, std::string::npos) << log;
  ASSERT_NE(skip2, std::string::npos) << log;
  ASSERT_NE(done, std::string::npos) << log;
  // The holds are placed before the selection is looked at, even when nothing of it remains.
  EXPECT_LT(held, skip1);
  EXPECT_LT(skip2, done);
  // Only the refresh ran: no install command is built from an empty list.
  EXPECT_EQ(f.apt.aptGets(),
            (std::vector<std::string>{"apt-get -o DPkg::Lock::Timeout=300 -y update"}));
  EXPECT_EQ(f.apt.held, (std::set<std::string>{"mariadb-server"}));
  EXPECT_FALSE(base::Exists(f.note()));
}

TEST(UpdatesUpgrade, ModesRunTheirOnePackageCommand) {
  struct Case {
    const char* name;
    std::vector<std::string> packages;
    bool securityOnly;
    std::string listing;
    std::string wantLine;
    std::string wantCommand;  // empty: no package command
  };
  const std::string apt = "apt-get -o DPkg::Lock::Timeout=300 -y ";
  // In the security case nginx and libssl3 make the 2: curl comes from plain "stable", and the
  // panel's two packages have no security suite. The last case sets securityOnly as well, to show
  // that a selection overrides it; "-o" and "X" are dropped as invalid names.
  const Case cases[] = {
      {"all",
       {},
       false,
       std::string(kListing),
       "==> upgrading all system packages (panel/PHP held)",
       apt + "upgrade"},
      {"security only",
       {},
       true,
       std::string(kListing),
       "==> security-only policy: upgrading 2 security package(s)",
       apt + "install --only-upgrade nginx libssl3"},
      {"security only, none pending",
       {},
       true,
       "curl/stable 2 amd64 [upgradable from: 1]\n",
       "==> security-only policy: no security updates pending",
       ""},
      {"selection keeps order, drops bad names",
       {"curl", "-o", "nginx", "X", "libssl3"},
       true,
       std::string(kListing),
       "==> upgrading: curl nginx libssl3",
       apt + "install --only-upgrade curl nginx libssl3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeFixture f;
    f.apt.listing = c.listing;
    f.securityOnly = c.securityOnly;
    ASSERT_TRUE(f.mgr.runSystemUpgrade(c.packages, f.log)) << f.log.str();
    EXPECT_NE(f.log.str().find(c.wantLine + "\n"), std::string::npos) << f.log.str();
    // The refresh comes first in every case, and at most one package command follows it.
    std::vector<std::string> want = {apt + "update"};
    if (!c.wantCommand.empty()) want.push_back(c.wantCommand);
    EXPECT_EQ(f.apt.aptGets(), want);
    // Whatever the mode, the panel's packages are released by the time the job returns.
    EXPECT_TRUE(f.apt.held.empty());
  }
}

TEST(UpdatesUpgrade, HoldsPostgreSQLAndReleasesInReverseOnFailure) {
  UpgradeFixture f;
  // With 16 tracked, of the two installed servers just postgresql-15 is to be held.
  f.tracked = "16";
  f.apt.dpkg = "postgresql-15 ii \npostgresql-16 ii \n";
  f.apt.installFails = true;
  // One of the panel's two holds fails; the job must go on with the other.
  f.apt.holdFails = {"panel-php83-fpm"};
  auto r = f.mgr.runSystemUpgrade({}, f.log);
  ASSERT_FALSE(r);
  // The upgrade's error is passed on as it is, while a failed refresh is prefixed with the
  // command's name.
  EXPECT_EQ(r.error().message(), "exit status 100");
  EXPECT_NE(f.log.str().find("==> held (update panel/PHP from their own tab): brelvane-nginx\n"),
            std::string::npos)
      << f.log.str();
  EXPECT_NE(f.log.str().find("==> held (untracked PostgreSQL major — remove it, don't upgrade): "
                             "postgresql-15\n"),
            std::string::npos);
  std::vector<std::string> marks;
  for (const auto& c : f.apt.ran)
    if (c.starts_with("apt-mark")) marks.push_back(c);
  // The failed hold of panel-php83-fpm is tried but has no unhold. postgresql-15 was held last and
  // is released first.
  EXPECT_EQ(marks, (std::vector<std::string>{
                       "apt-mark hold brelvane-nginx", "apt-mark hold panel-php83-fpm",
                       "apt-mark hold postgresql-15", "apt-mark unhold postgresql-15",
                       "apt-mark unhold brelvane-nginx"}));
  EXPECT_TRUE(f.apt.held.empty());
  // The last release empties the set of noted names, and that removes the file.
  EXPECT_FALSE(base::Exists(f.note()));
}

TEST(UpdatesUpgrade, FailedListRefreshHoldsNothing) {
  UpgradeFixture f;
  f.apt.updateFails = true;
  auto r = f.mgr.runSystemUpgrade({}, f.log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "apt-get update: exit status 100");
  // The one command is the refresh itself, so no apt-mark call was made.
  EXPECT_EQ(f.apt.ran.size(), 1u);
}

TEST(UpdatesUpgrade, InterruptedJobsHoldsAreReleasedAtStart) {
  UpgradeFixture f;
  f.apt.held = {"mariadb-server"};
  // A job that stops half-way: its holds are placed and never released.
  Release never = f.mgr.holdOurPackages(f.log);
  // mariadb-server was held beforehand, so it appears here but not in the note below.
  EXPECT_EQ(f.apt.held,
            (std::set<std::string>{"brelvane-nginx", "mariadb-server", "panel-php83-fpm"}));
  auto note = base::ReadFile(f.note());
  ASSERT_TRUE(note);
  // The note comes from a sorted set, one name to a line, whatever order the holds were placed in.
  EXPECT_EQ(*note, "brelvane-nginx\npanel-php83-fpm\n");

  // The next start, in a program of its own.
  Manager next{ManagerDeps{.root = f.root.path(), .commands = f.apt.commands()}};
  base::StringWriter startLog;
  // The names to release can come from the file alone, as this manager has placed no hold itself.
  next.ReleaseStaleHolds(startLog);
  EXPECT_EQ(f.apt.held, (std::set<std::string>{"mariadb-server"}));
  EXPECT_FALSE(base::Exists(f.note()));
  EXPECT_NE(startLog.str().find("brelvane-nginx panel-php83-fpm"), std::string::npos);
}

TEST(UpdatesUpgrade, FailedListingHoldsNothing) {
  UpgradeFixture f;
  f.apt.listFails = true;
  // The fake still returned a full listing next to its error, so the empty result shows that its
  // text was discarded.
  EXPECT_TRUE(f.mgr.listUpgradable().empty());
  ASSERT_TRUE(f.mgr.runSystemUpgrade({}, f.log));
  // No major is tracked in this fixture either, so neither kind of hold is placed and the log has
  // no held line.
  EXPECT_EQ(f.log.str().find("==> held"), std::string::npos);
}

}  // namespace
}  // namespace panel::updates
