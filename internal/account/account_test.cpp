/*
 * Exercises the account manager against real users, homes, modes and processes, with the service
 * manager and quota tools replaced by fakes. A Fixture wires a fresh state store, configuration,
 * two plans and recording neighbours into one Manager. Tests that create users then run their body
 * through InAccountSandbox, while the rest touch only the store or pure rules. Assertions compare
 * what a call returned with the stored record, the host's files and the fakes' call log. Records
 * planted straight into the store stand for states that the manager's own calls would refuse to
 * make.
 */
#include "internal/account/account.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/reconcile/account.h"
#include "internal/sysinfo/deep_tree_testing.h"
#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/process.h"

namespace panel::account {
namespace {

using system::testing::FakeTools;
using system::testing::InSandbox;
using system::testing::ReadText;
using system::testing::TempDir;
using system::testing::WriteFile;

// The first user id of the tests' own range, apart from whatever users the host has.
int64_t firstID() { return 2000; }

// Records what the manager asks of the neighbouring subsystems.
class RecordingNeighbours : public Neighbours {
 public:
  // The user is noted before the log is written, so the call counts even when the write fails. The
  // log text is what the ReapplyPlan test compares, which shows that the caller's writer reaches
  // the neighbour.
  base::Result<void> RemoveCron(base::Writer& log, const std::string& user) override {
    cronRemoved.push_back(user);
    return log.Write("cron of " + user + " removed\n");
  }
  // Called for suspension changes in either direction. The list keeps every call, repeats
  // included, so a test can count the changes that got here.
  base::Result<void> ApplyCron(base::Writer& log, const std::string& user) override {
    cronApplied.push_back(user);
    return log.Write("cron of " + user + " applied\n");
  }
  std::vector<std::string> cronRemoved;
  std::vector<std::string> cronApplied;
};

// A manager over a fresh state root, with fakes for the service manager and the quota tools
// (findmnt reports no quota). User tools are the host's own: tests that create users run
// inside InSandbox.
struct Fixture {
  TempDir root{"account-test"};
  FakeTools tools;
  // Read while the members are initialised, before the constructor body installs the fakes, so it
  // holds the value that the destructor must put back.
  std::string oldStandIn = system::ServiceManagerStandIn();
  std::unique_ptr<state::Store> store;
  config::Store cfg;
  std::unique_ptr<plan::Manager> plans;
  RecordingNeighbours neighbours;
  // Declared last, and so destroyed first, because the manager refers to the store, configuration,
  // plans and neighbours above it.
  std::unique_ptr<Manager> mgr;

  Fixture() {
    tools.Add("systemctl");
    // A failing findmnt makes the host look as if it had no quota, so creating an account does not
    // depend on the file system the tests run on.
    tools.Add("findmnt", "exit 1");
    tools.Add("setquota");
    system::SetServiceManagerStandIn(tools.path().str());
    store = std::move(*state::Store::Open(root.str()));
    auto c = config::Load(root.str());
    EXPECT_TRUE(c) << c.error().message();
    // Both names serve the Import test. The restricted one is spelled with a capital while the
    // host user is "billing", so its refusal there also shows that the match ignores case.
    c->Auth.AdminUsers = {"opsadmin"};
    c->RestrictedUsernames = {"Billing"};
    cfg.Set(*c);
    plans = std::make_unique<plan::Manager>(*store);
    // An empty plan name means "Default", so that plan must exist before a test creates or plants
    // an account without naming one.
    EXPECT_TRUE(plans->EnsureDefault());
    // The plan's figures come back in later assertions: 2048 and 150 as the limits of a new
    // account, and 2048 again once a disk override is cleared.
    model::Plan gold;
    gold.Name = "Gold Plan";
    gold.ShellAccess = true;
    gold.AllowCron = true;
    gold.DiskMB = 2048;
    gold.Resources.CPUQuotaPercent = 150;
    EXPECT_TRUE(plans->Save(gold));
    mgr = std::make_unique<Manager>(*store, cfg, *plans, &neighbours);
  }
  ~Fixture() { system::SetServiceManagerStandIn(oldStandIn); }

  // A host user made without the panel, as an administrator would.
  // offset: the id within this process's range (1050 and up: first id + 50 and up), or a literal id
  // below 1000.
  static void AddHostUser(const std::string& name, int offset) {
    // Offset 1050 gives 2000 + 1050 - 1000 = 2050, one past the last id useradd may draw in
    // InAccountSandbox (2049), so a user made here never takes an id that Create would get. Offset
    // 999 stays 999, below the range an account may have.
    int64_t uid = offset < 1000 ? offset : firstID() + offset - 1000;
    // A fatal assertion in a helper leaves only the helper. The test goes on after a failed
    // useradd, and its later checks fail as well.
    ASSERT_EQ(std::system(("useradd -m -u " + std::to_string(uid) + " -s /bin/sh " + name +
                           " >/dev/null 2>&1")
                              .c_str()),
              0)
        << name;
  }
  // A record planted in the state store, as a broken restore might leave one.
  void Plant(const std::string& name, const std::string& plan = "Default") {
    // The user id is left unset and Save changes nothing on the host, so the record exists without
    // a system user unless the test adds one.
    model::Account a;
    a.Username = name;
    a.Plan = plan;
    a.Home = "/home/" + name;
    ASSERT_TRUE(mgr->Save(a));
  }
};

std::string passwdShell(const std::string& user) { return system::CurrentShell(user); }

// InSandbox with useradd drawing ids from this process's range.
void InAccountSandbox(const std::function<void()>& body) {
  // The range is written inside the sandbox and before the body, since useradd reads it on each
  // run. It covers 50 ids, 2000 to 2049, for users and groups alike.
  InSandbox([&] {
    std::string defs = ReadText("/etc/login.defs");
    defs += "\nUID_MIN " + std::to_string(firstID()) + "\nUID_MAX " +
            std::to_string(firstID() + 49) + "\nGID_MIN " + std::to_string(firstID()) +
            "\nGID_MAX " + std::to_string(firstID() + 49) + "\n";
    WriteFile("/etc/login.defs", defs);
    body();
  });
}

// Uses lstat, so a symbolic link is reported as itself and not as its target. On failure the check
// is recorded and a zeroed struct comes back, which the caller's own comparisons then see.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(Create, RefusesBadNamesBeforeTouchingTheHost) {
  Fixture f;
  InAccountSandbox([&] {
    // This record has no system user behind it, so the refusal of "taken" can come only from the
    // record check, as that of "root" comes from the user check.
    f.Plant("taken");
    // Each name trips a different check. "Nginx" fails the user-name rule because of its capital,
    // before the reserved names matter, and "carol" is a good name that fails on its plan alone.
    struct Case {
      const char* name;
      const char* plan;
      std::string err;
    } cases[] = {
        {"bob_web", "",
         "username \"bob_web\" can't contain an underscore — use a hyphen (it "
         "prefixes your database names)"},
        {"nginx", "", "username \"nginx\" is reserved for a system service — choose another"},
        {"Nginx", "",
         "invalid username \"Nginx\" (lowercase letter/underscore start, then a-z0-9_-, max 32)"},
        {"root", "", "system user \"root\" already exists"},
        {"taken", "", "account \"taken\" already exists"},
        {"carol", "Platinum", "unknown plan \"Platinum\""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = f.mgr->Create(c.name, c.plan, std::nullopt, "");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
    EXPECT_FALSE(system::Exists("carol")) << "an unknown plan creates no user";
    EXPECT_FALSE(std::filesystem::exists("/home/carol"));
  });
}

TEST(Create, MakesTheUserHomeSliceAndRecord) {
  Fixture f;
  InAccountSandbox([&] {
    // The empty plan and the absent jail choice take the defaults; the empty password sets none.
    auto a = f.mgr->Create("alice", "", std::nullopt, "");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->Plan, "Default");
    EXPECT_EQ(a->Shell, "/usr/sbin/nologin");
    EXPECT_EQ(passwdShell("alice"), "/usr/sbin/nologin") << "no shell access on Default";
    EXPECT_GE(a->UID, firstID());
    EXPECT_EQ(a->Home, "/home/alice");
    // The account owns its home, www and tmp. The other folders belong to root with the account's
    // group, so mode 0750 lets the account read them but not create or replace entries there.
    struct Case {
      const char* dir;
      bool owned;
    } dirs[] = {{"", true},          {"/www", true},   {"/tmp", true},     {"/logs", false},
                {"/configs", false}, {"/mail", false}, {"/backups", false}};
    for (const auto& d : dirs) {
      SCOPED_TRACE(d.dir);
      struct stat st = statOf("/home/alice" + std::string(d.dir));
      EXPECT_EQ(st.st_mode & 07777, 0750u);
      EXPECT_EQ(int64_t(st.st_uid), d.owned ? a->UID : 0);
      EXPECT_EQ(int64_t(st.st_gid), a->GID);
    }
    EXPECT_EQ(statOf(reconcile::SlicePath("alice")).st_mode & 07777, 0644u);
    // The service manager has to reload its units before it knows a newly written slice file, so
    // the fake must have seen the call.
    EXPECT_NE(f.tools.calls().find("systemctl daemon-reload"), std::string::npos);
    auto stored = f.mgr->Get("alice");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->UID, a->UID);

    // The plan name is matched by identifier and stored as the plan record spells it.
    auto b = f.mgr->Create("bob", "gold plan", false, "pw-for-bob");
    ASSERT_TRUE(b) << b.error().message();
    // "gold plan" was asked for and "Gold Plan" is stored.
    EXPECT_EQ(b->Plan, "Gold Plan");
    EXPECT_EQ(b->Limits.DiskQuotaMB, 2048);
    EXPECT_EQ(b->Limits.CPUQuotaPercent, 150);
    EXPECT_EQ(passwdShell("bob"), "/bin/bash");
    // A crypt hash starts with "$", while a locked entry starts with "!", so this shows a password
    // that can be used.
    EXPECT_TRUE(system::ShadowHash("bob").Hash.starts_with("$"));

    // What the account runs reads its configuration tree and logs (the ini files of its
    // command-line PHP and cron jobs) and never writes there; another account reads neither.
    for (const char* dir : {"/etc/panel/accounts/alice", "/var/log/panel/accounts/alice"}) {
      SCOPED_TRACE(dir);
      struct stat st = statOf(dir);
      EXPECT_EQ(st.st_mode & 07777, 0750u);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(int64_t(st.st_gid), a->GID);
      // Runs a command as the given user and returns its exit status. Real processes test the
      // permissions as the kernel applies them, beyond the mode bits read above.
      auto as = [&](const char* user, const std::string& cmd) {
        return std::system(
            ("runuser -u " + std::string(user) + " -- " + cmd + " 2>/dev/null").c_str());
      };
      EXPECT_EQ(as("alice", std::string("ls ") + dir), 0);
      EXPECT_NE(as("alice", std::string("touch ") + dir + "/x"), 0);
      // Bob is neither the owner nor in alice's group, so the last digit of 0750 shuts him out.
      EXPECT_NE(as("bob", std::string("ls ") + dir), 0);
    }
    // With 0711 an account can pass through to its own folder but cannot list the names of the
    // others.
    EXPECT_EQ(statOf("/etc/panel/accounts").st_mode & 07777, 0711u);

    // A jailed account has no login until its cage job names the chroot shell, even on a plan
    // with shell access: a shell before the cage exists would run on the host.
    auto c = f.mgr->Create("carol", "Gold Plan", true, "");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->Shell, "/usr/sbin/nologin");
    EXPECT_EQ(passwdShell("carol"), "/usr/sbin/nologin");
    // The stored record must agree with the returned one, or a later reader would believe in a
    // shell the user does not have.
    EXPECT_EQ(f.mgr->Get("carol")->Shell, "/usr/sbin/nologin");
  });
}

TEST(Create, AFailedPasswordUndoesTheUserAndOnlyAHomeItMade) {
  Fixture f;
  InAccountSandbox([&] {
    // A line break cannot be part of a password entry, so setting it fails. The user and home have
    // been made by then, which gives Create something to undo.
    auto r = f.mgr->Create("carol", "", std::nullopt, "bad\npassword");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("set password: ")) << r.error().message();
    EXPECT_FALSE(system::Exists("carol"));
    EXPECT_FALSE(std::filesystem::exists("/home/carol"));
    // The record must go too, or the next Create of this name would be refused as already
    // existing.
    EXPECT_FALSE(f.store->Exists("accounts", "carol"));

    // A home left behind by an earlier deletion is taken over, and kept when Create fails.
    WriteFile("/home/dave/www/index.html", "kept");
    ASSERT_FALSE(f.mgr->Create("dave", "", std::nullopt, "bad\npassword"));
    EXPECT_FALSE(system::Exists("dave"));
    EXPECT_EQ(ReadText("/home/dave/www/index.html"), "kept");
  });
}

TEST(Import, AdoptsOnlyAccountRangeUsersThatArePanelFree) {
  Fixture f;
  InAccountSandbox([&] {
    // Each host user is there for one case below: an administrator login, a restricted name, an id
    // below the account range, and a user who already has a record.
    Fixture::AddHostUser("bob_web", 1050);
    Fixture::AddHostUser("opsadmin", 1051);
    Fixture::AddHostUser("billing", 1052);
    Fixture::AddHostUser("lowuser", 999);
    f.Plant("managed");
    // The record was planted first and this adds its user, so being managed already is the only
    // ground left for refusing it.
    Fixture::AddHostUser("managed", 1053);
    struct Case {
      const char* name;
      std::string err;
    } cases[] = {
        {"root",
         "system user \"root\" (uid 0) is a system account and can't be managed as an "
         "account"},
        {"daemon",
         "system user \"daemon\" (uid 1) is a system account and can't be managed as "
         "an account"},
        {"lowuser",
         "system user \"lowuser\" (uid 999) is a system account and can't be managed "
         "as an account"},
        {"www-data",
         "username \"www-data\" is reserved for a system service and can't be "
         "managed as an account"},
        {"billing",
         "username \"billing\" is reserved for a system service and can't be managed "
         "as an account"},
        {"opsadmin",
         "user \"opsadmin\" is a panel administrator and can't be managed as an "
         "account"},
        {"ghost", "system user \"ghost\" does not exist"},
        {"managed", "account \"managed\" is already managed by the panel"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = f.mgr->Import(c.name, "", std::nullopt, "");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      // "managed" is left out because its planted record is meant to stay; for the others a
      // refusal must leave no record.
      if (std::string_view(c.name) != "managed") {
        EXPECT_FALSE(f.store->Exists("accounts", c.name));
      }
    }
    // The underscore that Create refuses is accepted here, because the user already exists under
    // that name.
    auto a = f.mgr->Import("bob_web", "Gold Plan", false, "");
    ASSERT_TRUE(a) << a.error().message();
    // Offset 1050 became id 2050, and adoption keeps the id the user had.
    EXPECT_EQ(a->UID, firstID() + 50);
    EXPECT_EQ(passwdShell("bob_web"), "/bin/bash");
    // Adoption lays out the home as creation does, so the logs folder belongs to root even in a
    // home that useradd made.
    EXPECT_EQ(statOf("/home/bob_web/logs").st_uid, 0u);

    // An adopted jailed account also waits for its cage: no login yet, though the plan grants a
    // shell.
    Fixture::AddHostUser("caged_web", 1054);
    auto jailed = f.mgr->Import("caged_web", "Gold Plan", true, "");
    ASSERT_TRUE(jailed) << jailed.error().message();
    EXPECT_EQ(passwdShell("caged_web"), "/usr/sbin/nologin");
    EXPECT_EQ(jailed->Shell, "/usr/sbin/nologin");
  });
}

TEST(Import, APlantedLinkInTheHomeChangesNothingOutside) {
  Fixture f;
  InAccountSandbox([&] {
    Fixture::AddHostUser("mallory", 1060);
    // The layout step sets owner and mode on "configs". Following the link would hand the host's
    // password hashes to the account's group.
    ASSERT_EQ(::symlink("/etc/shadow", "/home/mallory/configs"), 0);
    // Owner, group and mode are taken before the import and compared after it, so even a change
    // that comes before the error is caught.
    struct stat before = statOf("/etc/shadow");
    auto r = f.mgr->Import("mallory", "", std::nullopt, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "home layout: /home/mallory/configs is a symbolic link");
    struct stat after = statOf("/etc/shadow");
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_FALSE(f.store->Exists("accounts", "mallory"));
    EXPECT_TRUE(system::Exists("mallory")) << "a failed import keeps the user";
  });
}

TEST(Update, ChangesOnlyWhatTheCallerChanges) {
  Fixture f;
  InAccountSandbox([&] {
    ASSERT_TRUE(f.mgr->Create("alice", "Gold Plan", true, ""));
    model::Plan ov;
    ov.DiskMB = 99;
    Change withOverrides;
    // Only the named key is taken from the overrides plan. Its other fields are unset, shell
    // access among them, and the cage shell expected below shows that the account still has that
    // from Gold Plan.
    withOverrides.Overrides = Change::OverrideSet{ov, {"disk_mb"}};
    auto a = f.mgr->Update("alice", withOverrides);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->Limits.DiskQuotaMB, 99);
    // Create left this jailed account without a login; Update works the shell out from the flags
    // and the plan, and so names the cage shell.
    EXPECT_EQ(a->Shell, "/usr/sbin/jk_chrootsh") << "jailed with shell access";
    EXPECT_TRUE(f.neighbours.cronApplied.empty()) << "no suspension change, no cron work";

    // A suspension change keeps the overrides and clears a traffic suspension.
    ASSERT_TRUE(f.mgr->SetTrafficSuspended("alice", true));
    Change suspend;
    // The account is already suspended by the traffic rule. Setting the flag by hand turns that
    // into a plain suspension, which is why the traffic flag must be off afterwards.
    suspend.Suspended = true;
    a = f.mgr->Update("alice", suspend);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->Overridden, std::vector<std::string>{"disk_mb"});
    EXPECT_EQ(a->Limits.DiskQuotaMB, 99);
    EXPECT_TRUE(a->Suspended);
    EXPECT_FALSE(a->TrafficSuspended);
    EXPECT_EQ(passwdShell("alice"), "/usr/sbin/nologin");
    // A leading "!" locks the password, so the suspension holds beyond the change of shell.
    EXPECT_TRUE(system::ShadowHash("alice").Hash.starts_with("!"));

    Change clear;
    // An override set with no keys removes the overrides, whereas leaving the member empty would
    // keep them. The disk limit then goes from 99 back to the plan's 2048.
    clear.Overrides = Change::OverrideSet{};
    clear.Suspended = false;
    a = f.mgr->Update("alice", clear);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->Overrides.has_value());
    EXPECT_EQ(a->Limits.DiskQuotaMB, 2048);
    EXPECT_EQ(passwdShell("alice"), "/usr/sbin/jk_chrootsh");
    // Each suspension change reached the cron schedule at once.
    EXPECT_EQ(f.neighbours.cronApplied, (std::vector<std::string>{"alice", "alice", "alice"}));

    Change badPlan;
    badPlan.Plan = "nope";
    EXPECT_EQ(f.mgr->Update("alice", badPlan).error().message(), "unknown plan \"nope\"");
    // An empty change is enough here, since the missing record is found before there is anything
    // to apply.
    EXPECT_EQ(f.mgr->Update("zed", {}).error().message(), "no such account \"zed\"");
  });
}

TEST(Manager, SystemAccountsCannotBeSuspendedOrDeleted) {
  Fixture f;
  InAccountSandbox([&] {
    // Whole copies of both files are compared at the end, so a changed shell, lock or password of
    // any user would show.
    std::string shadow = ReadText("/etc/shadow"), passwd = ReadText("/etc/passwd");
    for (const char* name : {"root", "daemon", "www-data"}) {
      SCOPED_TRACE(name);
      f.Plant(name);
      Change suspend;
      suspend.Suspended = true;
      EXPECT_FALSE(f.mgr->Update(name, suspend));
      EXPECT_FALSE(f.mgr->SetTrafficSuspended(name, true));
      EXPECT_FALSE(f.mgr->Delete(name, true));
      EXPECT_TRUE(system::Exists(name));
    }
    // The three planted records are all on Default, so the plan is tried on each. None may count
    // as done, and the result reads false because it carries the first refusal.
    auto [n, err] = f.mgr->ReapplyPlan("Default");
    EXPECT_EQ(n, 0);
    EXPECT_FALSE(err);
    EXPECT_EQ(ReadText("/etc/shadow"), shadow);
    EXPECT_EQ(ReadText("/etc/passwd"), passwd);
  });
}

// The records of other subsystems that name an account: Delete removes them before the account,
// a kind that fails keeps the account for another try, and a name that still owns any is not
// given again, whether made or adopted.
TEST(Delete, RemovesWhatNamesTheAccountFirstAndKeepsTheAccountWhenThatFails) {
  Fixture f;
  InAccountSandbox([&] {
    // The fakes below hold these by reference, so the test can change what the name owns, or
    // whether removal works, between calls.
    std::vector<std::string> keys = {"deploy"};
    bool refuse = true;
    std::string order;
    f.mgr->SetOwnedKinds(
        {{.Kind = "API keys",
          .List = [&](std::string_view) -> base::Result<std::vector<std::string>> { return keys; },
          .Remove = [&](std::string_view owner, base::Writer&) -> base::Result<void> {
            // Noted before the refusal, so an attempt that fails leaves its trace in the order as
            // well.
            order += "keys of " + std::string(owner) + ";";
            if (refuse) return base::Err("store is read-only");
            keys.clear();
            return {};
          }},
         {.Kind = "sessions", .List = {}, .Remove = [&](std::string_view, base::Writer&) {
            order += "sessions;";
            return base::Result<void>{};
          }}});
    EXPECT_EQ(f.mgr->Create("alice", "", std::nullopt, "").error().message(),
              "the name \"alice\" still owns what an earlier account of it left — API keys: "
              "deploy; remove them before the name is given again");
    EXPECT_FALSE(system::Exists("alice"));
    keys.clear();
    ASSERT_TRUE(f.mgr->Create("alice", "", std::nullopt, ""));
    // The keys come back only now, since with them in place the name would have been refused
    // above.
    keys = {"deploy"};

    auto kept = f.mgr->Delete("alice", true);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().message(),
              "removing its API keys failed: store is read-only — the account, its home and its "
              "record are kept");
    EXPECT_TRUE(system::Exists("alice"));
    EXPECT_TRUE(f.mgr->Get("alice"));

    refuse = false;
    auto removed = f.mgr->Delete("alice", true);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(removed->front(), "API keys (deploy)");
    // The keys appear twice, for the failed and the repeated deletion, and the sessions once: the
    // first failure ended the run before their turn.
    EXPECT_EQ(order, "keys of alice;keys of alice;sessions;");
    EXPECT_FALSE(system::Exists("alice"));

    // An existing system user is not adopted under a name that still owns records either.
    ASSERT_TRUE(system::CreateUser("bob", "/bin/bash", "/home/bob"));
    keys = {"ci"};
    EXPECT_NE(f.mgr->Import("bob", "", std::nullopt, "").error().message().find("API keys: ci"),
              std::string::npos);
    EXPECT_FALSE(f.mgr->Get("bob"));
  });
}

TEST(Delete, StopsTheUsersProcessesAndReportsWhatWent) {
  Fixture f;
  InAccountSandbox([&] {
    auto a = f.mgr->Create("alice", "", std::nullopt, "");
    ASSERT_TRUE(a) << a.error().message();
    // A process of alice's that outlives its parent's interest, as a stray cron job would.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group is changed first, because a process that has given up root may no longer change
      // it. The child leaves with _exit so that it does not run the test program's exit handlers.
      if (::setgid(a->GID) != 0 || ::setuid(a->UID) != 0) ::_exit(3);
      ::execl("/bin/sleep", "sleep", "60", nullptr);
      ::_exit(4);
    }
    // The child counts as alice's process once it runs sleep (after its setuid).
    std::string comm = "/proc/" + std::to_string(child) + "/comm";
    // Waits up to 3000 times 10 ms, about 30 seconds. Deleting before the child has changed its
    // user would find no process of alice's to stop.
    for (int i = 0; i < 3000 && ReadText(comm) != "sleep\n"; ++i) ::usleep(10000);
    ASSERT_EQ(ReadText(comm), "sleep\n");
    WriteFile("/home/alice/www/index.html", "hi");
    WriteFile("/var/log/panel/accounts/alice/access.log", "old");
    auto removed = f.mgr->Delete("alice", true);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(removed) << removed.error().message();
    // Sleep would end by itself with a normal exit after 60 seconds, so an end by signal shows
    // that the deletion stopped it.
    EXPECT_TRUE(WIFSIGNALED(status));
    // The order matters as well as the content. Processes go before the user, whom userdel may
    // refuse to remove while in use, and the record goes last so that an interrupted deletion can
    // be repeated.
    EXPECT_EQ(
        *removed,
        (std::vector<std::string>{
            "1 running process", "slice unit /etc/systemd/system/hosting-alice.slice",
            "system user alice", "directory /etc/panel/accounts/alice",
            "directory /var/log/panel/accounts/alice", "home /home/alice", "account record"}));
    EXPECT_NE(f.tools.calls().find("systemctl stop hosting-alice.slice"), std::string::npos);
    EXPECT_FALSE(system::Exists("alice"));
    EXPECT_FALSE(std::filesystem::exists("/home/alice"));
    // A later account of the same name must not inherit the old one's files.
    EXPECT_FALSE(std::filesystem::exists("/etc/panel/accounts/alice"));
    EXPECT_FALSE(std::filesystem::exists("/var/log/panel/accounts/alice"));
    EXPECT_EQ(f.mgr->Delete("alice", true).error().message(), "no such account \"alice\"");
  });
}

// A PHP-FPM master runs as root and starts a worker as the account again whenever one ends:
// killing the account's processes alone leaves userdel a worker to refuse over, or, when the
// deletion comes between a kill and the respawn, a master running workers under a freed id.
// The deletion stops the account's pool units first; while one still runs (its stop timed out,
// or it did not stop), it removes nothing more and says what it kept.
TEST(Delete, StopsTheAccountsPoolsFirstAndKeepsEverythingWhileTheUserStaysInUse) {
  const std::string unit = "phpfpm-alice-8.2.service";
  struct Case {
    const char* name;
    std::string systemctl;  // the fake's body; $PIDFILE names the master's pid file
    std::string kept;       // the error, empty where the account goes
  } cases[] = {
      {"the pool stops",
       "case \"$*\" in \"stop " + unit + "\") kill $(cat $PIDFILE);; \"is-active " + unit +
           "\") echo inactive; exit 3;; esac",
       ""},
      {"the stop times out and the pool goes on",
       "case \"$*\" in \"stop " + unit + "\") echo 'Job for " + unit +
           " canceled.' >&2; exit 1;; \"is-active " + unit + "\") echo deactivating; exit 3;; esac",
       unit + " still running — the account, its home and its record are kept"},
      {"the stop returns and the pool stays active",
       "[ \"$*\" = \"is-active " + unit + "\" ] && echo active; exit 0",
       unit + " still running — the account, its home and its record are kept; done so far: " +
           "stopped " + unit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own store, fakes and sandbox, so a kept account does not meet the next
    // case's Create.
    Fixture f;
    InAccountSandbox([&] {
      auto a = f.mgr->Create("alice", "", std::nullopt, "");
      ASSERT_TRUE(a) << a.error().message();
      const std::string pidFile = f.root.str() + "/master.pid";
      WriteFile("/etc/systemd/system/" + unit, "[Service]\n");
      // Replaces the plain fake only after Create, so that the account is made under a service
      // manager that accepts everything.
      f.tools.Add("systemctl", "PIDFILE=" + pidFile + "\n" + c.systemctl);
      pid_t master = ::fork();
      ASSERT_GE(master, 0);
      if (master == 0) {
        // The loop stays root and each sleep runs as alice, so a killed worker is replaced at
        // once, as a pool master would do.
        std::string loop = "while :; do setpriv --reuid=" + std::to_string(a->UID) +
                           " --regid=" + std::to_string(a->GID) + " --clear-groups sleep 60; done";
        ::execl("/bin/sh", "sh", "-c", loop.c_str(), nullptr);
        ::_exit(4);
      }
      // The fake reads this file when it is asked to stop the unit, so it must be written before
      // the deletion starts.
      WriteFile(pidFile, std::to_string(master));
      // The master has its first worker running as alice.
      auto worker = [] { return std::system("pgrep -u alice -x sleep >/dev/null") == 0; };
      for (int i = 0; i < 3000 && !worker(); ++i) ::usleep(10000);
      ASSERT_TRUE(worker());
      WriteFile("/home/alice/www/index.html", "hi");

      auto removed = f.mgr->Delete("alice", true);
      if (c.kept.empty()) {
        ASSERT_TRUE(removed) << removed.error().message();
        // The pool stands first in the list because it was stopped before anything else was
        // touched.
        EXPECT_EQ(removed->front(), "stopped " + unit);
        EXPECT_FALSE(system::Exists("alice"));
        EXPECT_FALSE(std::filesystem::exists("/home/alice"));
      } else {
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().message(), c.kept);
        EXPECT_TRUE(system::Exists("alice"));
        EXPECT_TRUE(std::filesystem::exists("/home/alice/www/index.html"));
        EXPECT_TRUE(f.mgr->Get("alice"));
        EXPECT_TRUE(worker()) << "nothing of the account was stopped past its pool";
        // The slice would take the account's remaining processes with it, so it must not be
        // stopped once the pool is found running.
        EXPECT_EQ(f.tools.calls().find("stop hosting-alice.slice"), std::string::npos);
        ::kill(master, SIGKILL);
      }
      ::waitpid(master, nullptr, 0);
      (void)std::system("pkill -KILL -u alice");
    });
  }
}

TEST(Delete, RemovesOnlyTheHomeAndNothingItLinksOrMounts) {
  Fixture f;
  InAccountSandbox([&] {
    ASSERT_TRUE(f.mgr->Create("bob", "", std::nullopt, ""));
    // The name begins with "bob", so a comparison by bare prefix would take /home/bobby for a path
    // inside /home/bob and detach its mount.
    ASSERT_TRUE(f.mgr->Create("bobby", "", std::nullopt, ""));
    WriteFile("/srv/outside/keep", "keep");
    ASSERT_EQ(::symlink("/srv/outside", "/home/bob/www/link"), 0);
    ASSERT_EQ(::symlink("/srv/outside/keep", "/home/bob/tmp/file"), 0);
    for (const char* mp : {"/home/bob/www/data", "/home/bobby/www"}) {
      std::filesystem::create_directories(mp);
      ASSERT_EQ(::mount("tmpfs", mp, "tmpfs", 0, nullptr), 0) << mp;
    }
    // Made after the outer mount, which would otherwise hide the folder. A mount within a mount
    // has to be detached before the one that holds it.
    std::filesystem::create_directories("/home/bob/www/data/inner");
    ASSERT_EQ(::mount("tmpfs", "/home/bob/www/data/inner", "tmpfs", 0, nullptr), 0);
    // The file lives on the mounted tmpfs, so it can be read after the deletion only if that mount
    // is still in place.
    WriteFile("/home/bobby/www/site", "bobby's");

    ASSERT_TRUE(f.mgr->Delete("bob", true));
    EXPECT_FALSE(std::filesystem::exists("/home/bob"));
    EXPECT_EQ(ReadText("/srv/outside/keep"), "keep");
    EXPECT_EQ(ReadText("/home/bobby/www/site"), "bobby's") << "bobby's mount stays";

    // A home outside /home survives a deletion that asks for it.
    Fixture::AddHostUser("carol", 1070);
    ASSERT_TRUE(f.mgr->Import("carol", "", std::nullopt, ""));
    auto rec = *f.mgr->Get("carol");
    std::filesystem::create_directories("/srv/carol");
    // The record now names a home that is not directly under /home. The deletion goes by the
    // record, so it refuses /srv/carol and does not fall back to the /home/carol that useradd
    // made.
    rec.Home = "/srv/carol";
    ASSERT_TRUE(f.mgr->Save(rec));
    ASSERT_TRUE(f.mgr->Delete("carol", true));
    EXPECT_TRUE(std::filesystem::is_directory("/srv/carol"));
    EXPECT_TRUE(std::filesystem::is_directory("/home/carol")) << "not the record's home";
  });
}

TEST(RemoveHome, RefusesEverythingButOneDirectoryUnderHome) {
  InSandbox([] {
    std::filesystem::create_directories("/home/x");
    ASSERT_EQ(::symlink("/etc", "/home/evil"), 0);
    // The path is judged by its text: "/home/x/.." is just /home, and "/home//x/" is one name
    // under it. A home that is missing already counts as removed. The case that deletes /home/x
    // comes last, because earlier cases need the folder.
    struct Case {
      const char* home;
      bool ok;
    } cases[] = {{"/home//", false},      {"/home/x/..", false},   {"/home", false},
                 {"/etc", false},         {"/home/x/www", false},  {"/home/evil", false},
                 {"/home/../etc", false}, {"/home/missing", true}, {"/home//x/", true}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.home);
      EXPECT_EQ(bool(RemoveHome(c.home)), c.ok);
    }
    EXPECT_TRUE(std::filesystem::exists("/etc/passwd"));
    EXPECT_TRUE(std::filesystem::is_symlink("/home/evil"));
    EXPECT_FALSE(std::filesystem::exists("/home/x"));
  });
}

// A home of 20,000 nested folders goes whole, with a few descriptors under a descriptor limit
// far below its depth, and the homes beside it stay.
TEST(RemoveHome, ADeepHomeGoesWithAFewDescriptors) {
  InSandbox([] {
    std::filesystem::create_directories("/home/deep/www");
    WriteFile("/home/deep/www/index.php", "x");
    WriteFile("/home/other/keep", "x");
    // Holding one descriptor open for each level would run out near level 30 of the 20,000 under
    // the limit of 32 set below, so the walk cannot keep the whole path open.
    ASSERT_TRUE(sysinfo::testing::MakeDeepTree("/home/deep/www", 20000, "bottom.php"));
    auto removed =
        sysinfo::testing::WithFewDescriptors(32, [&] { return RemoveHome("/home/deep"); });
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_FALSE(std::filesystem::exists("/home/deep"));
    EXPECT_EQ(ReadText("/home/other/keep"), "x");
  });
}

TEST(ReapplyPlan, AppliesLimitsShellAndCronAndReportsTheFirstFailure) {
  Fixture f;
  InAccountSandbox([&] {
    ASSERT_TRUE(f.mgr->Create("alice", "Gold Plan", false, ""));
    // Sorted between alice and cleo, so cleo's changes show that a failure does not end the run.
    // Its plan is spelled as an identifier and still matches Gold Plan.
    f.Plant("bert", "gold-plan");  // a record without its system user: its steps fail
    ASSERT_TRUE(f.mgr->Create("cleo", "Gold Plan", false, ""));
    EXPECT_EQ(passwdShell("alice"), "/bin/bash");

    model::Plan gold = *f.plans->Get("Gold Plan");
    gold.ShellAccess = false;
    gold.AllowCron = false;
    gold.DiskMB = 10;
    ASSERT_TRUE(f.plans->Save(gold));
    base::StringWriter log;
    // Case and the doubled space do not matter, as plans are compared by identifier. Three
    // accounts match, and two are done because bert fails.
    auto [n, err] = f.mgr->ReapplyPlan("GOLD  plan", &log);
    EXPECT_EQ(n, 2);
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().message().starts_with("bert: set shell: ")) << err.error().message();
    for (const char* user : {"alice", "cleo"}) {
      SCOPED_TRACE(user);
      EXPECT_EQ(passwdShell(user), "/usr/sbin/nologin");
      EXPECT_EQ(f.mgr->Get(user)->Limits.DiskQuotaMB, 10);
    }
    // The plan no longer allows cron, so the schedules are removed. Bert is absent, since his
    // shell step failed before cron was reached.
    EXPECT_EQ(f.neighbours.cronRemoved, (std::vector<std::string>{"alice", "cleo"}));
    EXPECT_EQ(log.str(), "cron of alice removed\ncron of cleo removed\n");
  });
}

TEST(Manager, ReadsAndPlanChecks) {
  // No sandbox is needed, because the accounts here are only records and no host user is made or
  // changed.
  Fixture f;
  f.Plant("alice", "Gold Plan");
  // No plan of this name is saved, so the effective plan must come from the built-in one, with its
  // 10 forward destinations and no shell.
  f.Plant("bob", "Vanished");
  auto bob = *f.mgr->Get("bob");
  model::Plan eff = f.mgr->EffectivePlan(bob);
  EXPECT_EQ(eff.Name, "Default");
  EXPECT_EQ(eff.MaxForwardDests, 10);
  EXPECT_FALSE(eff.ShellAccess);
  EXPECT_FALSE(f.mgr->Get("../etc"));
  EXPECT_EQ(f.mgr->PlanUsers("gold-plan").size(), 1u);

  auto inUse = f.mgr->DeletePlan("Gold Plan");
  ASSERT_FALSE(inUse);
  EXPECT_EQ(inUse.error().message(), "plan \"Gold Plan\" is used by 1 account");

  // One unreadable record fails the list, and with it every "not in use" decision.
  WriteFile(f.root / "state/accounts/broken.toml", "uid = [");
  EXPECT_FALSE(f.mgr->List());
  // An empty answer here also stands for a failed listing, so it cannot prove that a plan is
  // unused. DeletePlan reports the listing error for that reason.
  EXPECT_TRUE(f.mgr->PlanUsers("Gold Plan").empty());
  auto blind = f.mgr->DeletePlan("Vanished-Plan-2");
  ASSERT_FALSE(blind);
  EXPECT_TRUE(blind.error().message().starts_with("list accounts: ")) << blind.error().message();
  std::filesystem::remove(f.root / "state/accounts/broken.toml");
  model::Plan spare;
  spare.Name = "Spare";
  ASSERT_TRUE(f.plans->Save(spare));
  // Deletion works again once the unreadable record is gone, and it finds the plan by identifier
  // whatever the case of the name.
  EXPECT_TRUE(f.mgr->DeletePlan("spare"));
  EXPECT_FALSE(f.plans->Exists("Spare"));
}

TEST(LoginShell, FollowsSuspensionShellAccessAndCage) {
  // The cases hold references to these plans, so both must outlive the table. The suspended case
  // is jailed and has shell access as well, which shows that suspension wins.
  model::Plan shell, none;
  shell.ShellAccess = true;
  struct Case {
    bool suspended, jailed;
    const model::Plan& plan;
    const char* want;
  } cases[] = {{false, false, shell, "/bin/bash"},
               {false, true, shell, "/usr/sbin/jk_chrootsh"},
               {true, true, shell, "/usr/sbin/nologin"},
               {false, false, none, "/usr/sbin/nologin"}};
  for (const auto& c : cases) EXPECT_EQ(LoginShell(c.suspended, c.jailed, c.plan), c.want);
}

}  // namespace
}  // namespace panel::account

namespace panel::account {
namespace {

TEST(AddressGrants, GrantOnlyWhatThePlanLacks) {
  Fixture f;
  model::Plan open;
  open.Name = "Open";
  open.AllIPs = true;
  ASSERT_TRUE(f.plans->Save(open));
  model::Plan listed;
  listed.Name = "Listed";
  listed.AllowedIPs = {"10.0.0.1"};
  ASSERT_TRUE(f.plans->Save(listed));
  struct Case {
    const char* name;
    const char* plan;
    const char* ip;
    bool overridden;
    std::vector<std::string> allowed;
  } cases[] = {
      {"plan allows every address", "Open", "10.0.0.9", false, {}},
      {"plan lists it already", "Listed", "10.0.0.1", false, {"10.0.0.1"}},
      {"added to the plan's list", "Listed", "10.0.0.2", true, {"10.0.0.1", "10.0.0.2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Planting overwrites gina's record, so no override from an earlier case is left to change the
    // next one.
    f.Plant("gina", c.plan);
    ASSERT_TRUE(f.mgr->GrantIP("gina", c.ip));
    ASSERT_TRUE(f.mgr->GrantIP("gina", c.ip)) << "a second grant changes nothing";
    auto a = f.mgr->Get("gina");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Overrides.has_value(), c.overridden);
    EXPECT_EQ(a->Overridden,
              c.overridden ? std::vector<std::string>{"allowed_ips"} : std::vector<std::string>{});
    // A plan open to every address allows them without a list, so there is no list to compare.
    if (c.plan != std::string("Open")) {
      EXPECT_EQ(f.mgr->EffectivePlan(*a).AllowedIPs, c.allowed);
    }
  }
  EXPECT_FALSE(f.mgr->GrantIP("nobody", "10.0.0.3"));
}

TEST(AddressGrants, ConcurrentGrantsAreAllKept) {
  Fixture f;
  f.Plant("hugo");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&f, t] {
      for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(f.mgr->GrantIP("hugo", fmt::format("10.1.{}.{}", t, i)));
    });
  }
  for (auto& th : threads) th.join();
  auto a = f.mgr->Get("hugo");
  ASSERT_TRUE(a);
  EXPECT_EQ(f.mgr->EffectivePlan(*a).AllowedIPs.size(), 40u);
}

TEST(AddressGrants, RevokeEverywhereKeepsEmptyOverrides) {
  Fixture f;
  model::Plan listed;
  listed.Name = "Listed";
  // The address is listed twice, so a revocation that stopped at the first match would leave it
  // allowed.
  listed.AllowedIPs = {"10.0.0.1", "10.0.0.2", "10.0.0.1"};
  ASSERT_TRUE(f.plans->Save(listed));
  f.Plant("ida");
  // Ida's plan does not list the address, so the grant gives her an override holding it alone, and
  // the revocation then empties that list.
  ASSERT_TRUE(f.mgr->GrantIP("ida", "10.0.0.1"));
  f.mgr->RevokeIPEverywhere("10.0.0.1");
  auto p = f.plans->Get("Listed");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->AllowedIPs, std::vector<std::string>{"10.0.0.2"});
  auto a = f.mgr->Get("ida");
  ASSERT_TRUE(a);
  // The empty override must stay together with its key. Without it the account would fall back to
  // its plan's list and could gain addresses by losing one.
  ASSERT_TRUE(a->Overrides.has_value());
  EXPECT_TRUE(a->Overrides->AllowedIPs.empty());
  EXPECT_EQ(a->Overridden, std::vector<std::string>{"allowed_ips"});
}

}  // namespace
}  // namespace panel::account
