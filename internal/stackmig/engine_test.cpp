/*
 * Checks the engine that moves a service stack from distribution packages to the brelvane-* ones,
 * updates it and unpins it, without touching a real package manager. FakeHost answers the engine's
 * commands from in-memory maps, changes those maps as apt, systemctl and update-alternatives
 * would, and records each command. MigrationBench joins it to a temporary directory, a store, the
 * ledger and an Engine, so files are really written while packages and processes are simulated. A
 * test shapes the fake first, then calls Migrate, UpdateStacks, Unfreeze or State, and judges the
 * result by the error text, the log, the files left behind and the fake's maps.
 */
#include "internal/stackmig/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/ledger/ledger.h"

namespace panel::stackmig {
namespace {

// These helpers work on plain values, so tables of input and expected result are enough and no
// bench is needed.
TEST(StackmigParse, Tables) {
  EXPECT_EQ(decideProvider(true, false), "brelvane");
  EXPECT_EQ(decideProvider(true, true), "mixed");
  EXPECT_EQ(decideProvider(false, true), "distro");
  EXPECT_EQ(decideProvider(false, false), "absent");

  // The first Candidate line settles the answer: "(none)" gives false even if a version follows on
  // a later line, and text without such a line gives false as well.
  struct PolicyCase {
    const char* name;
    std::string_view text;
    bool want;
  } policies[] = {
      {"candidate", "nginx:\n  Installed: (none)\n  Candidate: 1.27.2-1\n", true},
      {"none", "brelvane-nginx:\n  Installed: (none)\n  Candidate: (none)\n", false},
      {"first line decides", "x:\n  Candidate: (none)\n  Candidate: 2\n", false},
      {"no line", "N: Unable to locate package x\n", false},
  };
  for (const auto& c : policies) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(candidateFromPolicy(c.text), c.want);
  }

  // Leading blanks are skipped and digits are read up to the first other character, so "17x" gives
  // 17. Input without digits gives 0, the same value as a unit with no main process.
  struct PIDCase {
    std::string_view text;
    int64_t want;
  } pids[] = {{"4242\n", 4242}, {"  0\n", 0}, {"", 0}, {"abc", 0}, {"17x", 17}};
  for (const auto& c : pids) EXPECT_EQ(parseMainPID(c.text), c.want) << c.text;

  // apt writes the colon of an epoch as "%3a" in cached file names, so 1:2.4 has to become 1%3a2.4
  // or the pattern would match nothing. The trailing wildcard leaves the architecture open.
  EXPECT_EQ(cachedDebGlob("/var/cache/apt/archives", "x", "1:2.4"),
            "/var/cache/apt/archives/x_1%3a2.4_*.deb");
  EXPECT_EQ(cachedDebGlob("/a", "nginx", "1.22.1-9"), "/a/nginx_1.22.1-9_*.deb");

  // A dry run with the awkward cases: an indented Remv line, an Inst line that must not count, and
  // one package removed twice.
  constexpr std::string_view kSim =
      "Reading package lists...\n"
      "Remv nginx-common [1.22.1-9]\n"
      "Remv nginx [1.22.1-9]\n"
      "Remv libnginx-mod-http-geoip [1.22.1-9]\n"
      "Remv mariadb-server [1:10.11]\n"
      "Inst brelvane-nginx (1.27.2-1 panel [amd64])\n"
      "  Remv php8.2 [8.2]\n"
      "Remv mariadb-server [1:10.11]\n";
  // The second argument drops exact names and the third drops prefixes, so libnginx-mod-http-geoip
  // goes through "libnginx-mod-". What remains keeps its order and its duplicates, hence
  // mariadb-server at both ends.
  EXPECT_EQ(parseRemovals(kSim, {"nginx", "nginx-common"}, {"libnginx-mod-"}),
            (std::vector<std::string>{"mariadb-server", "php8.2", "mariadb-server"}));
  EXPECT_TRUE(
      parseRemovals(kSim, {"nginx", "nginx-common", "mariadb-server", "php8.2"}, {"libnginx-mod-"})
          .empty());

  // Both the directory and the suffix must fit. A .wants directory or a .d drop-in directory under
  // the system path is refused, and so is a .service file under the user path.
  struct UnitCase {
    std::string_view path;
    bool want;
  } units[] = {
      {"/lib/systemd/system/nginx.service", true},
      {"/lib/systemd/system/exim4.socket", true},
      {"/lib/systemd/system/x.timer", true},
      {"/usr/lib/systemd/system/x.path", true},
      {"/lib/systemd/system/multi-user.target.wants", false},
      {"/lib/systemd/system/x.service.d", false},
      {"/etc/init.d/nginx", false},
      {"/lib/systemd/user/x.service", false},
  };
  for (const auto& c : units) EXPECT_EQ(isUnitFile(c.path), c.want) << c.path;

  // A negative priority keeps apt from installing any version of the package. Each package has a
  // stanza of its own, closed by a blank line, because apt separates stanzas that way.
  EXPECT_EQ(freezeBody({"a", "b"}),
            "Package: a\nPin: release *\nPin-Priority: -1\n\n"
            "Package: b\nPin: release *\nPin-Priority: -1\n\n");
}

// A host's package layer, units and alternatives as the engine sees them through its commands;
// failAt names the one step that fails.
struct FakeHost : oper {
  // Top of the simulated file tree; the package cache and policy-rc.d are looked up below it.
  std::string root;
  std::map<std::string, std::string> installed;  // package → version
  std::set<std::string> noCandidate;
  // Downloading one of these still reports success but leaves no .deb, so the engine can notice
  // only by looking for the file.
  std::set<std::string> notCachable;
  // Changed by systemctl stop and restart below and by the bench's restart hook, so an is-active
  // query reflects what was done before it.
  std::set<std::string> active;
  // Each query uses up the front value until one is left, and that one repeats: {100, 200} reads
  // as 100, 200, 200. A unit without a list reads as 0.
  std::map<std::string, std::vector<int64_t>> pids;  // successive MainPID readings
  std::map<std::string, std::string> unitFiles;      // package → its packaged unit file
  // The fake acts on "alts", "downgrade", "install", "upgrade" and "reinstall". Any other value
  // matches nothing here, and the test has to cause that failure by other means.
  std::string failAt;
  std::string simExtra;  // appended to the dry run's output
  std::string download;  // what fetching the own packages says
  std::string autoremove;
  std::string upgradeTo = "2.0";  // the version an install of own packages brings
  // Filled by out, run and shell alike, in call order, so a test can also prove that a command was
  // not issued.
  std::vector<std::string> ran;
  // One entry per own or distribution install, holding the text of policy-rc.d at that moment, or
  // an empty string if it could not be read.
  std::vector<std::string> policyDuringInstall;
  std::vector<std::string> alternatives;

  std::string archives() const { return root + "/var/cache/apt/archives"; }

  // Replies are chosen by command name and argument position. A command that fits no branch gets
  // an error, so a query the fake does not know cannot pass for an empty answer.
  system::Output out(const std::string& name, const std::vector<std::string>& args) override {
    ran.push_back(name + " " + std::string(base::TrimSpace(join(args))));
    // The two query forms treat a missing package differently: the version query returns empty
    // text without an error, while the status query returns "un " together with an error.
    if (name == "dpkg-query") {
      auto it = installed.find(args.back());
      if (args[1] == "-f=${Version}") return {it == installed.end() ? "" : it->second, {}};
      if (it == installed.end()) return {"un ", base::Err("exit status 1")};
      return {"ii ", {}};
    }
    if (name == "apt-cache") {
      if (noCandidate.contains(args[1])) return {args[1] + ":\n  Candidate: (none)\n", {}};
      return {args[1] + ":\n  Installed: (none)\n  Candidate: 2.0\n", {}};
    }
    // Tested ahead of the install branch below, so a call with "-d" in this place gets the
    // download text even if its second argument is "install".
    if (name == "apt-get" && args.size() > 3 && args[3] == "-d") return {download, {}};
    // The dry run reports the removal of both distribution packages each time, as a real swap
    // would; simExtra adds removals the engine should object to.
    if (name == "apt-get" && args[1] == "install") {
      std::string text = "Remv tstack-server [1.0]\nRemv tstack-data [1.0]\n" + simExtra;
      return {text, {}};
    }
    if (name == "apt-get" && args[1] == "autoremove") return {autoremove, {}};
    // The listing mixes directories and a binary with the unit file, so the engine has to pick the
    // unit out. A package without an entry fails like an unknown one.
    if (name == "dpkg" && args[0] == "-L") {
      auto it = unitFiles.find(args[1]);
      if (it == unitFiles.end()) return {"", base::Err("exit status 1")};
      return {"/.\n/usr/sbin/tstackd\n" + it->second + "\n/lib/systemd/system\n", {}};
    }
    if (name == "systemctl" && args[0] == "is-active") {
      return {active.contains(args[1]) ? "active\n" : "inactive\n", {}};
    }
    if (name == "systemctl" && args[0] == "show") {
      // Indexing creates an empty list for a unit no test has set up, which the next line turns
      // into 0.
      auto& list = pids[args.back()];
      if (list.empty()) return {"0\n", {}};
      int64_t v = list.front();
      // Keeping the last value lets a unit settle: after a changed PID has been seen once, later
      // readings agree again and a rollback's own check can pass.
      if (list.size() > 1) list.erase(list.begin());
      return {std::to_string(v) + "\n", {}};
    }
    return {"", base::Err("unexpected command")};
  }

  // Commands without a branch succeed and change nothing, unlike in out, where they fail.
  base::Result<void> run(base::Writer&, const std::string& name,
                         const std::vector<std::string>& args) override {
    ran.push_back(name + " " + join(args));
    if (name == "update-alternatives") {
      // The arguments after --install are link, name, path and priority, so index 2 holds the
      // name. The failure comes before the push, so a failed call registers nothing.
      if (args[0] == "--install") {
        if (failAt == "alts") return base::Err("exit status 2");
        alternatives.push_back(args[2]);
      } else {
        std::erase(alternatives, args[1]);
      }
    }
    if (name == "systemctl" && args[0] == "stop") active.erase(args[1]);
    if (name == "systemctl" && args[0] == "restart") active.insert(args[1]);
    return {};
  }

  // Command lines are told apart by a fragment of their text, and packages are taken from fixed
  // word positions. If the engine adds or drops an option in one of these lines, the start index
  // in that branch must move with it.
  base::Result<void> shell(base::Writer&, const std::string& line) override {
    ran.push_back(line);
    std::vector<std::string> words = base::Fields(line);
    if (line.find(" install -d -y --reinstall") != std::string::npos) {
      for (size_t i = 8; i < words.size(); ++i) {
        if (words[i].starts_with("-")) continue;
        std::string name = words[i], v;
        // An explicit name=version wins; a bare name takes the version the fake has installed, as
        // a reinstall would.
        if (size_t eq = name.find('='); eq != std::string::npos) {
          v = name.substr(eq + 1);
          name.resize(eq);
        } else if (installed.contains(name)) {
          v = installed[name];
        }
        if (notCachable.contains(name)) continue;
        // apt writes an epoch's ":" as "%3a" in the file name.
        if (size_t colon = v.find(':'); colon != std::string::npos) v.replace(colon, 1, "%3a");
        // The name has to match the pattern cachedDebGlob builds: brelvane-openssl at 1:3.0.11
        // becomes brelvane-openssl_1%3a3.0.11_amd64.deb.
        std::string file = archives() + "/" + name + "_" + v + "_amd64.deb";
        base::Ignore(base::MkdirAll(archives(), 0755));
        base::Ignore(base::WriteFileAtomic(file, "deb", 0644));
      }
      return {};
    }
    // Handles the rollback of an update. Each word from index 11 on must be name=version, because
    // the split relies on the equals sign. Nothing is removed, as old and new version belong to
    // the same side.
    if (line.find("--allow-downgrades --no-install-recommends") != std::string::npos) {
      if (failAt == "downgrade") return base::Err("exit status 100");
      for (size_t i = 11; i < words.size(); ++i) {
        size_t eq = words[i].find('=');
        installed[words[i].substr(0, eq)] = words[i].substr(eq + 1);
      }
      return {};
    }
    // Covers the installs that change sides, the upgrade and the reinstall during a rollback.
    // Tests search the recorded commands for this option to show that no install was attempted.
    if (line.find("--force-confold ") != std::string::npos) {
      // The first package decides which side the whole line belongs to, so the line needs at least
      // one package and must not mix the two kinds.
      std::vector<std::string> pkgs(words.begin() + 10, words.end());
      // Read while the install is under way, since the engine puts the previous file back
      // afterwards and a later look would miss the guard.
      auto policy = base::ReadFile(root + "/usr/sbin/policy-rc.d");
      policyDuringInstall.push_back(policy ? *policy : "");
      bool own = pkgs[0].starts_with("brelvane-");
      // The failures return before the map is touched, so a failed install leaves the host with
      // the packages it had.
      if (own && (failAt == "install" || failAt == "upgrade")) return base::Err("exit status 100");
      if (!own && failAt == "reinstall") return base::Err("exit status 100");
      // Own and distribution packages conflict: apt removes the other side.
      for (auto it = installed.begin(); it != installed.end();) {
        bool otherSide =
            own ? !it->first.starts_with("brelvane-") : it->first.starts_with("brelvane-");
        it = otherSide ? installed.erase(it) : std::next(it);
      }
      for (const auto& p : pkgs) {
        size_t eq = p.find('=');
        // A version in the command is used as given. Without one, own packages get upgradeTo and
        // distribution packages "1.0", so a rollback that forgot to name versions would show up as
        // 1.0 instead of 1:1.0.
        installed[p.substr(0, eq)] = eq != std::string::npos ? p.substr(eq + 1)
                                     : own                   ? upgradeTo
                                                             : "1.0";
      }
      return {};
    }
    return {};
  }

  // Leaves a blank after each argument. out trims it, run keeps it, so a recorded run command ends
  // in a blank.
  static std::string join(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += a + " ";
    return s;
  }
};

// One complete host for one case. Members are destroyed in reverse order, so the engine goes
// before the store, and the temporary directory goes last.
struct MigrationBench {
  base::TempDir dir{"stackmig-test"};
  std::unique_ptr<state::Store> store;
  // Not owned here: the fake is handed to the engine, and the pointer is good only while that
  // engine lives.
  FakeHost* host = nullptr;
  std::unique_ptr<Engine> engine;
  base::StringWriter log;
  std::vector<std::string> hooks;  // the hooks that ran, in order
  std::string hookFails;
  std::string oldFails;
  std::string sourceRefusal;              // what the signed-source check says; empty: it passes
  std::vector<std::string> sourceChecks;  // "package key" of each package checked

  // Starts from a healthy distribution stack: both packages installed, the unit active and its
  // file on disk. The ledger is set up before the engine can write to it.
  MigrationBench() {
    store = std::move(*state::Store::Open(dir / "state"));
    ledger::Init(*store);
    auto fake = std::make_unique<FakeHost>();
    // Taken before the move further down, which leaves the unique_ptr empty.
    host = fake.get();
    host->root = dir.path();
    // The epoch in one version is deliberate input: it exercises the "%3a" in the cache name and
    // shows whether a rollback restores the exact version.
    host->installed = {{"tstack-server", "1:1.0"}, {"tstack-data", "1.0"}};
    host->active = {"tstack.service"};
    host->unitFiles["tstack-server"] = dir.write("lib/systemd/system/tstack.service", "[Unit]\n");
    // HostPaths::Under keeps the engine's files inside the temporary directory, and the empty wait
    // function lets checks that pause between readings finish at once. The last argument replaces
    // the signed-source check with one the test controls.
    engine = std::make_unique<Engine>(
        *store, std::move(fake), HostPaths::Under(dir.path()), [](std::chrono::milliseconds) {},
        [this](oper&, const std::map<std::string, std::string>& pkgs,
               const std::string& key) -> base::Result<void> {
          for (const auto& [name, version] : pkgs) sourceChecks.push_back(name + " " + key);
          if (!sourceRefusal.empty()) return base::Err("{}", sourceRefusal);
          return {};
        });
  }

  // The hooks hold a pointer to the bench, so a Stack must not be used after its bench is gone.
  Stack stack() {
    Stack st;
    st.Key = "tstack";
    st.Title = "Test stack";
    st.DistroPkgs = {"tstack-server", "tstack-data"};
    st.BrelvanePkgs = {"brelvane-tstack"};
    st.Units = {"tstack.service"};
    st.RegistryKey = "KEY";
    st.Alts = {{dir / "usr/sbin/tstackd", "tstackd", "/opt/brelvane/tstack/sbin/tstackd", 50}};
    auto hook = [this](std::string name) {
      return [this, name](base::Writer&) -> base::Result<void> {
        hooks.push_back(name);
        // hookFails fails the hook for the own build (and the preflight before it), oldFails
        // for the distribution's packages that a rollback put back.
        bool own = host->installed.contains("brelvane-tstack");
        // The package map tells the two phases apart. With hookFails = "verify" the hook fails
        // while brelvane-tstack is installed and passes once the rollback has removed it.
        // Preflight needs its own clause because it runs before the install, when own is still
        // false.
        if ((hookFails == name && (own || name == "preflight")) || (oldFails == name && !own)) {
          return base::Err("{} said no", name);
        }
        // Migrate stops the unit, which takes it out of active; without this line the check that
        // follows a restart would find it inactive.
        if (name == "restart") host->active.insert("tstack.service");
        return {};
      };
    };
    st.Preflight = hook("preflight");
    st.PostWire = hook("postwire");
    st.Restart = hook("restart");
    st.Verify = hook("verify");
    return st;
  }
  std::string pin() const { return dir / "etc/apt/preferences.d/98-panel-frozen-tstack.pref"; }
  // systemd prefers units here over those in /lib/systemd/system, so a copy keeps the service
  // defined after the distribution package and its unit file are gone.
  std::string copy() const { return dir / "etc/systemd/system/tstack.service"; }
  std::string policy() const { return dir / "usr/sbin/policy-rc.d"; }
};

TEST(StackmigMigrate, SwapsPinsRecordsAndKeepsTheOwnPolicyFile) {
  MigrationBench b;
  b.dir.write("usr/sbin/policy-rc.d", "#!/bin/sh\nexit 0\n");
  b.dir.write("usr/sbin/tstackd", "old binary");  // a regular file where the link goes
  ASSERT_TRUE(b.engine->Migrate(b.log, b.stack())) << b.log.str();

  const std::string& log = b.log.str();
  EXPECT_NE(log.find("==> Test stack is now served by brelvane-* (distro packages removed + "
                     "pinned out)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("==> captured unit tstack.service\n"), std::string::npos);
  // The pin lists the packages in the order of the stack's DistroPkgs.
  EXPECT_EQ(base::ReadFile(b.pin()).value(), freezeBody({"tstack-server", "tstack-data"}));
  EXPECT_EQ(b.host->installed, (std::map<std::string, std::string>{{"brelvane-tstack", "2.0"}}));
  EXPECT_EQ(b.hooks, (std::vector<std::string>{"preflight", "postwire", "restart", "verify"}));
  EXPECT_EQ(b.host->alternatives, (std::vector<std::string>{"tstackd"}));
  // The old binary must be out of the way for the link. The fake's update-alternatives creates
  // none, so the path ends up empty.
  EXPECT_FALSE(base::Exists(b.dir / "usr/sbin/tstackd"));
  // The install ran behind the guard; the administrator's file is back afterwards.
  ASSERT_EQ(b.host->policyDuringInstall.size(), 1u);
  // Exit status 101 from policy-rc.d forbids the requested action, which keeps package scripts
  // from starting services in the middle of the swap.
  EXPECT_NE(b.host->policyDuringInstall[0].find("exit 101"), std::string::npos);
  EXPECT_EQ(base::ReadFile(b.policy()).value(), "#!/bin/sh\nexit 0\n");

  std::optional<Record> rec = b.engine->LoadRecord("tstack");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->FrozenPkgs, (std::vector<std::string>{"tstack-server", "tstack-data"}));
  EXPECT_EQ(rec->CapturedUnits, (std::vector<std::string>{b.copy()}));
  EXPECT_EQ(rec->AltNames, (std::vector<std::string>{"tstackd"}));
  std::string toml = b.store->LoadText("stackmig", "tstack").value();
  // Looks at the stored text itself, because a round trip through LoadRecord would not notice a
  // renamed field.
  EXPECT_NE(toml.find("Key = \"tstack\""), std::string::npos) << toml;
  EXPECT_NE(toml.find("MigratedAt = "), std::string::npos) << toml;

  auto entries = ledger::List().value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Component, "stack-tstack");
  EXPECT_EQ(entries[0].Packages, (std::vector<std::string>{"brelvane-tstack"}));
  // The ledger lists the files the migration created and kept, the pin and the unit copy; the
  // guard is not among them.
  EXPECT_EQ(entries[0].Files, (std::vector<std::string>{b.pin(), b.copy()}));

  ProviderState st = b.engine->State(b.stack());
  EXPECT_EQ(st.Provider, "brelvane");
  EXPECT_TRUE(st.Frozen);
  EXPECT_TRUE(st.Running);

  // A second run has nothing to do and refreshes nothing.
  size_t before = b.host->ran.size();
  base::StringWriter again;
  ASSERT_TRUE(b.engine->Migrate(again, b.stack()));
  EXPECT_EQ(again.str(), "==> Test stack is already on brelvane-* — nothing to do\n");
  for (size_t i = before; i < b.host->ran.size(); ++i) {
    EXPECT_TRUE(b.host->ran[i].starts_with("dpkg-query") ||
                b.host->ran[i].starts_with("systemctl is-active"))
        << b.host->ran[i];
  }
}

// Whichever step fails, the host must end as it began: old versions installed, no pin, no record,
// no alternative, no ledger entry, and the administrator's policy file intact.
TEST(StackmigMigrate, AFailureAtEachStepRollsBack) {
  struct Case {
    const char* failAt;
    std::string reason;
  };
  const Case cases[] = {
      {"capture", "unit capture failed: copy "},
      {"install", "installing brelvane packages failed"},
      {"alts", "update-alternatives failed: alternatives tstackd: exit status 2"},
      {"freeze", "pinning distro packages failed: "},
      {"postwire", "post-install wiring failed: postwire said no"},
      {"restart", "service restart failed: restart said no"},
      {"inactive", "service did not come up cleanly: tstack.service did not become active"},
      {"looping",
       "service did not come up cleanly: tstack.service is restart-looping (MainPID "
       "100→200)"},
      {"verify", "health check failed: verify said no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failAt);
    MigrationBench b;
    b.dir.write("usr/sbin/policy-rc.d", "#!/bin/sh\nexit 0\n");
    b.host->failAt = c.failAt;
    std::string f = c.failAt;
    // A regular file in place of the directory makes the copy fail with a real file system error,
    // which the command fake could not produce. The freeze case below works the same way.
    if (f == "capture") b.dir.write("etc/systemd/system", "a file where the directory goes");
    if (f == "freeze") b.dir.write("etc/apt/preferences.d", "a file where the directory goes");
    if (f == "postwire" || f == "restart" || f == "verify") b.hookFails = f;
    // Two differing readings count as a restart loop. The list then stays at 200, so the check
    // after the rollback sees a steady process.
    if (f == "looping") b.host->pids["tstack.service"] = {100, 200};
    Stack st = b.stack();
    if (f == "inactive") st.Restart = nullptr;  // nothing starts the unit once it is stopped

    auto r = b.engine->Migrate(b.log, st);
    ASSERT_FALSE(r);
    const std::string& msg = r.error().message();
    // Compared by prefix and suffix because the capture and freeze errors carry a temporary path
    // in the middle that changes from run to run.
    EXPECT_TRUE(msg.starts_with("migration of Test stack failed (" + c.reason)) << msg;
    EXPECT_TRUE(msg.ends_with(") — rolled back to distro packages")) << msg;
    // Back at the versions they had.
    EXPECT_EQ(b.host->installed, (std::map<std::string, std::string>{{"tstack-server", "1:1.0"},
                                                                     {"tstack-data", "1.0"}}));
    EXPECT_FALSE(base::Exists(b.pin()));
    // In the capture case the parent of this path is itself a regular file, so nothing could exist
    // below it.
    if (f != "capture") {
      EXPECT_FALSE(base::Exists(b.copy()));
    }
    EXPECT_FALSE(b.store->Exists("stackmig", "tstack"));
    EXPECT_TRUE(b.host->alternatives.empty());
    EXPECT_EQ(base::ReadFile(b.policy()).value(), "#!/bin/sh\nexit 0\n");
    EXPECT_TRUE(ledger::List().value().empty());
    EXPECT_NE(b.log.str().find("— rolling back Test stack to the distro packages\n"),
              std::string::npos);
  }
}

// Here two things go wrong: the health check of the new packages starts the rollback, and each
// case then breaks the rollback itself. The error must name both, and must not claim that the host
// was restored.
TEST(StackmigMigrate, ARollbackThatCannotPutTheOldStackBackSaysSo) {
  struct Case {
    const char* name;
    std::function<void(MigrationBench&)> setUp;
    std::string repairs;  // what the error names after "manual repair: "
  };
  // The reinstall case expects the packages sorted by name, and each one found missing afterwards
  // is listed as well.
  const Case cases[] = {
      {"the reinstall fails", [](MigrationBench& b) { b.host->failAt = "reinstall"; },
       "reinstalling tstack-data=1.0 tstack-server=1:1.0 failed: exit status 100; tstack-data 1.0 "
       "is not installed; tstack-server 1:1.0 is not installed"},
      {"the old stack does not restart", [](MigrationBench& b) { b.oldFails = "restart"; },
       "restart: restart said no"},
      {"the old stack fails its health check", [](MigrationBench& b) { b.oldFails = "verify"; },
       "health check: verify said no"},
      {"the old stack stops at once",
       [](MigrationBench& b) {
         // Each check takes two readings. The new packages see 0 and 0, which do not differ, so
         // the migration gets as far as the failing health check; the restored stack then sees 7
         // and 8.
         b.host->pids["tstack.service"] = {0, 0, 7, 8};
       },
       "tstack.service is restart-looping (MainPID 7→8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MigrationBench b;
    b.hookFails = "verify";
    c.setUp(b);
    auto r = b.engine->Migrate(b.log, b.stack());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "migration of Test stack failed (health check failed: verify said no) — rollback "
              "incomplete — the host needs manual repair: " +
                  c.repairs)
        << b.log.str();
    EXPECT_NE(b.log.str().find("!! rollback: "), std::string::npos);
  }
}

// These problems are found while the old stack still runs, so the host must be left alone: same
// packages, unit active, no stop and no install among the commands.
TEST(StackmigMigrate, RefusalsBeforeAnyChange) {
  struct Case {
    const char* name;
    std::function<void(MigrationBench&)> setUp;
    std::string error;
    bool hookRan;
  };
  // hookRan pins down the order of the checks. A missing candidate or a refused source ends the
  // run before preflight; the dry run's removals and the cached packages are looked at after it.
  const Case cases[] = {
      {"no candidate", [](MigrationBench& b) { b.host->noCandidate = {"brelvane-tstack"}; },
       "brelvane-tstack is not available in the brelvane registry for this suite — refresh the "
       "source and retry",
       false},
      {"live config rejected", [](MigrationBench& b) { b.hookFails = "preflight"; },
       "our binary rejects the current live config, not migrating: preflight said no", true},
      {"a source not signed by the registry's key",
       [](MigrationBench& b) {
         b.sourceRefusal =
             "brelvane-tstack would come from copy:/x panel/main amd64 Packages, which is not a "
             "source signed by the registry's key (signed-by)";
       },
       "aborting — brelvane-tstack would come from copy:/x panel/main amd64 Packages, which is "
       "not a source signed by the registry's key (signed-by)",
       false},
      {"unexpected removal",
       [](MigrationBench& b) { b.host->simExtra = "Remv mariadb-server [1:10.11]\nRemv x [1]\n"; },
       "aborting — installing brelvane-* would also remove unexpected packages: mariadb-server, x",
       true},
      {"no cached package", [](MigrationBench& b) { b.host->notCachable = {"tstack-data"}; },
       "cannot guarantee rollback: no cached .deb for tstack-data (rollback could not reinstall "
       "it)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MigrationBench b;
    c.setUp(b);
    auto r = b.engine->Migrate(b.log, b.stack());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(!b.hooks.empty(), c.hookRan);
    for (const auto& cmd : b.host->ran) {
      EXPECT_FALSE(cmd.starts_with("systemctl stop")) << cmd;
      EXPECT_EQ(cmd.find("--force-confold"), std::string::npos) << cmd;
      EXPECT_EQ(cmd.find("allow-unauthenticated"), std::string::npos) << cmd;
    }
    EXPECT_EQ(b.host->installed.size(), 2u);
    EXPECT_TRUE(b.host->active.contains("tstack.service"));
  }
}

// The migration itself succeeds in both cases; what differs is whether the cleanup after it runs.
TEST(StackmigMigrate, OrphanCleanupSkipsWhenItWouldDropOwnPackages) {
  struct Case {
    const char* name;
    std::string autoremove;
    std::string wantLine;
    bool removes;
  };
  // One own package in the dry run cancels the whole cleanup, so libold stays too. The name starts
  // with "panel-", so the brelvane- prefix is not the sole mark of an own package.
  const Case cases[] = {
      {"own package", "Remv libold [1]\nRemv panel-php83-ext [1]\n",
       "!! autoremove would drop \"panel-php83-ext\" — skipping orphan cleanup to be safe\n",
       false},
      {"orphans", "Remv libold [1]\nRemv libolder [1]\n",
       "==> reclaiming 2 orphaned package(s): libold libolder\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MigrationBench b;
    b.host->autoremove = c.autoremove;
    ASSERT_TRUE(b.engine->Migrate(b.log, b.stack())) << b.log.str();
    EXPECT_NE(b.log.str().find(c.wantLine), std::string::npos) << b.log.str();
    bool removed = false;
    // Records made by run end in a blank, so this can match only a line passed to shell or out.
    for (const auto& cmd : b.host->ran) removed |= cmd.ends_with("autoremove -y");
    EXPECT_EQ(removed, c.removes);
  }
}

TEST(StackmigMigrate, AnExistingUnitFileIsNeitherCapturedNorDeleted) {
  MigrationBench b;
  b.dir.write("etc/systemd/system/tstack.service", "[Unit]\n# the administrator's\n");
  // Forces a rollback, the step that deletes captured copies. The file has to survive it because
  // the engine did not create it.
  b.hookFails = "verify";
  ASSERT_FALSE(b.engine->Migrate(b.log, b.stack()));
  EXPECT_EQ(base::ReadFile(b.copy()).value(), "[Unit]\n# the administrator's\n");
  EXPECT_EQ(b.log.str().find("==> captured unit"), std::string::npos);
}

// Two migrated stacks sharing the own OpenSSL package.
struct UpdateBench : MigrationBench {
  // The base constructor has already set up a distribution host; this replaces its packages, while
  // the unit stays active.
  UpdateBench() {
    host->installed = {{"brelvane-tstack", "1.0"}, {"brelvane-openssl", "1:3.0.11"}};
  }
  // The stacks share package, unit and the other hooks, so it is the separate Verify that shows
  // which of them a failure belongs to.
  std::vector<Stack> stacks() {
    Stack one = stack();
    Stack two = stack();
    two.Key = "second";
    two.Title = "Second stack";
    two.Verify = [this](base::Writer&) -> base::Result<void> {
      hooks.push_back("verify2");
      // "verify2" fails the new version, "verify2-always" the version rolled back to as well.
      bool updated = host->installed["brelvane-tstack"] == upgradeTo();
      if ((hookFails == "verify2" && updated) || hookFails == "verify2-always") {
        return base::Err("verify2 said no");
      }
      return {};
    };
    return {one, two};
  }
  std::string upgradeTo() const { return host->upgradeTo; }
};

TEST(StackmigUpdate, UpgradesAndRollsBackToTheSnapshot) {
  struct Case {
    const char* name;
    std::string failAt, hookFails;
    std::string error;  // empty: success
    std::string tstack, openssl;
  };
  // The last two columns are the versions expected at the end. A failed downgrade leaves 2.0 in
  // place, while a failed upgrade never left 1.0 and therefore needs no rollback.
  const Case cases[] = {
      {"healthy", "", "", "", "2.0", "1:3.0.11"},
      {"second stack fails", "", "verify2",
       "Second stack did not come up after the update: health check failed: verify2 said no — "
       "rolled back to the previous version",
       "1.0", "1:3.0.11"},
      {"downgrade fails", "downgrade", "verify2",
       "Second stack did not come up after the update: health check failed: verify2 said no — "
       "rollback incomplete — the host needs manual repair: exit status 100; Second stack: health "
       "check failed: verify2 said no",
       "2.0", "1:3.0.11"},
      {"upgrade fails", "upgrade", "", "upgrading brelvane packages failed: exit status 100", "1.0",
       "1:3.0.11"},
      // The version put back does not come up either: not a rollback.
      {"the old version fails too", "", "verify2-always",
       "Second stack did not come up after the update: health check failed: verify2 said no — "
       "rollback incomplete — the host needs manual repair: Second stack: health check failed: "
       "verify2 said no",
       "1.0", "1:3.0.11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateBench b;
    b.host->failAt = c.failAt;
    b.hookFails = c.hookFails;
    // brelvane-new is not installed, so it has no earlier version and must not appear in the
    // rollback line. brelvane-openssl is not named here, yet the snapshot has to include it.
    auto r = b.engine->UpdateStacks(b.stacks(), {"brelvane-new", "brelvane-tstack"}, b.log);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_NE(b.log.str().find("==> update complete\n"), std::string::npos);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(b.host->installed["brelvane-tstack"], c.tstack);
    EXPECT_EQ(b.host->installed["brelvane-openssl"], c.openssl);
    if (c.hookFails.starts_with("verify2")) {
      // The versions before, sorted, and never a package that was not installed.
      EXPECT_NE(
          b.log.str().find("==> rolling back: brelvane-openssl=1:3.0.11 brelvane-tstack=1.0\n"),
          std::string::npos)
          << b.log.str();
      // Both stacks came up once after the update and once after the rollback.
      EXPECT_EQ(std::count(b.hooks.begin(), b.hooks.end(), "verify"), 2);
      EXPECT_EQ(std::count(b.hooks.begin(), b.hooks.end(), "verify2"), 2);
    }
    // A failed upgrade ends the run before any stack is restarted or checked.
    if (c.failAt == "upgrade") {
      EXPECT_TRUE(b.hooks.empty());
    }
    // Holds in the failing cases too, since the old packages are fetched before the upgrade is
    // tried.
    EXPECT_TRUE(base::Exists(b.host->archives() + "/brelvane-openssl_1%3a3.0.11_amd64.deb"));
  }
}

// An empty package list returns before the first command. If an old package cannot be cached, the
// update is refused before anything is installed, because there would be no way back.
TEST(StackmigUpdate, NothingToDoAndNoRollbackPackage) {
  UpdateBench b;
  ASSERT_TRUE(b.engine->UpdateStacks(b.stacks(), {}, b.log));
  EXPECT_EQ(b.log.str(), "");
  EXPECT_TRUE(b.host->ran.empty());

  b.host->notCachable = {"brelvane-tstack"};
  auto r = b.engine->UpdateStacks(b.stacks(), {"brelvane-tstack"}, b.log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "cannot guarantee rollback: no cached .deb for brelvane-tstack (rollback could not "
            "reinstall it)");
  EXPECT_EQ(b.host->installed["brelvane-tstack"], "1.0");
  for (const auto& cmd : b.host->ran) EXPECT_EQ(cmd.find("--force-confold"), std::string::npos);
}

// Unfreezing lifts just the pin: the own packages stay recorded, and a repeat call succeeds with
// the same message.
TEST(StackmigUpdate, UnfreezeRemovesThePinAndClearsTheRecord) {
  MigrationBench b;
  ASSERT_TRUE(b.engine->Migrate(b.log, b.stack())) << b.log.str();
  ASSERT_TRUE(base::Exists(b.pin()));
  for (int round = 0; round < 2; ++round) {  // the second time without a pin file
    SCOPED_TRACE(round);
    base::StringWriter log;
    ASSERT_TRUE(b.engine->Unfreeze(log, b.stack()));
    EXPECT_EQ(log.str(), "==> Test stack: distro packages unpinned (apt may install them again)\n");
    EXPECT_FALSE(base::Exists(b.pin()));
    std::optional<Record> rec = b.engine->LoadRecord("tstack");
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->FrozenPkgs.empty());
    EXPECT_EQ(rec->BrelvanePkgs, (std::vector<std::string>{"brelvane-tstack"}));
    EXPECT_FALSE(b.engine->State(b.stack()).Frozen);
  }
  // A stack that was never migrated has no record, and unfreezing it must not create one.
  Stack other = b.stack();
  other.Key = "other";
  base::StringWriter log;
  ASSERT_TRUE(b.engine->Unfreeze(log, other));
  EXPECT_FALSE(b.store->Exists("stackmig", "other"));
}

TEST(StackmigState, Providers) {
  MigrationBench b;
  Stack st = b.stack();
  EXPECT_EQ(b.engine->State(st).Provider, "distro");
  EXPECT_TRUE(b.engine->State(st).Running);
  EXPECT_FALSE(b.engine->State(st).Frozen);
  b.host->installed["brelvane-tstack"] = "2.0";
  EXPECT_EQ(b.engine->State(st).Provider, "mixed");
  // The own package is still installed, but the answer rests on the packages the stack lists, so
  // it no longer counts and "mixed" falls back to "distro".
  st.BrelvanePkgs.clear();
  EXPECT_EQ(b.engine->State(st).Provider, "distro");
  // With no units to ask about, a stack is reported as not running.
  st.Units.clear();
  EXPECT_FALSE(b.engine->State(st).Running);
  b.host->installed.clear();
  EXPECT_EQ(b.engine->State(st).Provider, "absent");
}

}  // namespace
}  // namespace panel::stackmig
