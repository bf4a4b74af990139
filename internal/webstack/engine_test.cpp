/*
 * Checks how an engine installs, switches and uninstalls web-server modules, from the order of its
 * package commands down to the files and the saved record. Many tests give it a fake command
 * runner, so apt and systemctl calls become strings to compare, while two near the end run real
 * apt against a repository built on the spot. Tests that touch system paths do so inside
 * WithPrivateDirs, which is given the directories they change. The usual path is an Install or
 * Uninstall call, then checks on the command list, the log, the stored manifest and the disk.
 * Traefik's download source is a shared hook that a test must assign before it installs.
 */
#include "internal/webstack/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/ledger/ledger.h"
#include "internal/system/system.h"
#include "internal/webstack/release_host_testing.h"
#include "internal/webstack/sandbox_test.h"

namespace panel::webstack {
namespace {

using testing::ReadText;
using testing::ReleaseHost;
using testing::SHA256Hex;
using testing::TraefikArchive;
using testing::WithPrivateDirs;
using testing::WriteFile;

// Lets a test pin a digest in capitals, which the installer must accept. The cast to unsigned char
// is needed because std::toupper is undefined for negative values other than EOF, and a plain char
// can hold those.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The apt shim: records every command as one line, keeps a package database in memory for
// dpkg-query and fails the commands it is told to fail. It also notes what /usr/sbin/policy-rc.d
// held while apt-get ran.
class ShimRunner : public Runner {
 public:
  // Kept apart from the runner because the engine takes ownership of the runner. The test holds on
  // to this half and reads or changes it between engine calls.
  struct State {
    // Whole command lines in call order, arguments joined by one space. Failed commands are in it
    // too; dpkg-query lookups are not, so exact comparisons need not list them.
    std::vector<std::string> calls;
    // What dpkg-query reports as present. Tests erase from it to mimic a package removed by hand.
    std::set<std::string> installed;
    // An entry matches the program with its first argument or the bare program name: "systemctl"
    // fails all systemctl commands, "systemctl disable" just that one. The download pass has a key
    // of its own ending in --download-only, so failing "apt-get install" still lets the download
    // through.
    std::set<std::string> failing;  // "apt-get update", "apt-get purge", "systemctl", ...
    std::vector<std::string> policyDuringApt;             // during each install that configures
    std::function<void(const std::string& pkg)> onPurge;  // what a package's removal stops
  };
  explicit ShimRunner(State& s) : s(s) {}

  // The order of steps counts: the line is recorded and the policy file read before the failure
  // check, so a command told to fail still leaves its traces. The package set changes only after
  // that check, so a failed install or purge leaves it as it was.
  base::Result<void> Run(base::Writer& w, std::string_view name,
                         const std::vector<std::string>& args) override {
    std::string line(name);
    for (const auto& a : args) line += " " + a;
    if (name == "dpkg-query") {
      // The package is taken from the last argument, so dpkg-query must be called with at least
      // one; back() on an empty vector is undefined.
      if (!s.installed.contains(args.back())) return base::Err("exit status 1");
      (void)w.Write("ii ");
      // "ii" is dpkg's short status for a package that is wanted and installed.
      return {};
    }
    s.calls.push_back(line);
    std::string verb = std::string(name) + (args.empty() ? "" : " " + args[0]);
    // The flag is looked for in fourth place, as in "install -y --no-install-recommends
    // --download-only nginx". Were it moved, the download would count as a real install and put
    // its packages in the set.
    bool downloadOnly =
        verb == "apt-get install" && args.size() > 3 && args[3] == "--download-only";
    if (downloadOnly) verb += " --download-only";
    // The denial is in place only while apt runs, so it has to be read from inside the command. A
    // download configures nothing and is not sampled.
    if (verb == "apt-get install") s.policyDuringApt.push_back(ReadText("/usr/sbin/policy-rc.d"));
    if (s.failing.contains(verb) || s.failing.contains(std::string(name))) {
      return base::Err("exit status 100");
    }
    if (verb == "apt-get install") {
      // Package names start after "install", "-y" and "--no-install-recommends".
      for (size_t i = 3; i < args.size(); ++i) s.installed.insert(args[i]);
    } else if (verb == "apt-get purge") {
      // Package names start after "purge" and "-y". An autoremove is recorded but changes nothing
      // here, since the set knows no dependencies.
      for (size_t i = 2; i < args.size(); ++i) {
        s.installed.erase(args[i]);
        if (s.onPurge) s.onPurge(args[i]);
      }
    }
    return {};
  }

 private:
  // A reference, so the State must outlive the engine that owns this runner.
  State& s;
};

// A state root and an engine over the shim with the stock package names.
struct Bench {
  // The order of these members matters. They are built from top to bottom and destroyed in
  // reverse, so the directory outlives the store, and the store and the shim's state outlive the
  // engine that refers to them.
  system::testing::TempDir root{"webstack-engine"};
  std::unique_ptr<state::Store> store = *state::Store::Open(root.path());
  ShimRunner::State shim;
  // The last argument maps a list of package names to another. Returning it unchanged lets the
  // expected commands use the names just as the module spells them.
  Engine engine{*store, std::make_unique<ShimRunner>(shim),
                [](const std::vector<std::string>& p) { return p; }};
  base::StringWriter log;

  // The saved record as raw text, for checks on its format and for comparing it before and after a
  // refused switch.
  std::string record() const { return ReadText(root / "state/modules/web.toml"); }
  bool called(std::string_view prefix) const {
    for (const auto& c : shim.calls) {
      if (c.starts_with(prefix)) return true;
    }
    return false;
  }
};

// The lookup result is dereferenced unchecked, so a module named "web" must be registered.
const Module& web() { return *FindModule("web"); }

// Compares the whole apt sequence of a switch. From nginx-apache to apache, the old set is nginx
// and apache2 and the new one apache2, so nginx alone is purged and five commands run. From apache
// to nginx-apache nothing is dropped, so the purge and the autoremove both fall away and three
// remain.
TEST(Engine, SwitchPurgesOnlyWhatTheNewVariantDoesNotNeed) {
  // The new variant's packages are downloaded before anything is purged, and what the purged
  // ones pulled in is autoremoved only once the new ones are installed.
  struct Case {
    const char* from;
    const char* to;
    const char* purge;  // the purge command, or empty for none
    std::vector<std::string> packages;
  } cases[] = {
      {"apache", "nginx", "apt-get purge -y apache2", {"nginx"}},
      {"nginx-apache", "apache", "apt-get purge -y nginx", {"apache2"}},
      {"haproxy-apache", "nginx-apache", "apt-get purge -y haproxy", {"nginx", "apache2"}},
      {"apache", "nginx-apache", "", {"nginx", "apache2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    WithPrivateDirs({"/usr/sbin"}, [&] {
      Bench b;
      ASSERT_TRUE(b.engine.Install(web(), c.from, b.log));
      // Forgets the commands of the first install, so the comparison below covers the switch
      // alone.
      b.shim.calls.clear();
      auto m = b.engine.Install(web(), c.to, b.log);
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_NE(b.log.str().find(std::string("==> switching: removing current variant \"") +
                                 c.from + "\"\n"),
                std::string::npos);
      std::vector<std::string> apt;
      for (const auto& call : b.shim.calls) {
        if (call.starts_with("apt-get")) apt.push_back(call);
      }
      std::string pkgs;
      for (const auto& p : c.packages) pkgs += " " + p;
      // Both install commands name the full package list of the new variant, even what is already
      // there, such as apache2 in the switch from nginx-apache.
      std::vector<std::string> want = {
          "apt-get update", "apt-get install -y --no-install-recommends --download-only" + pkgs};
      if (*c.purge) want.push_back(c.purge);
      want.push_back("apt-get install -y --no-install-recommends" + pkgs);
      // An autoremove is expected only after a purge, since without one nothing can have lost the
      // package that needed it.
      if (*c.purge) want.push_back("apt-get autoremove -y --purge");
      EXPECT_EQ(apt, want);
      EXPECT_EQ(m->Variant, c.to);
      EXPECT_EQ(m->Packages, c.packages);
      auto stored = b.engine.Status("web");
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->Variant, c.to);
      EXPECT_EQ(stored->Packages, c.packages);
      EXPECT_NE(b.record().find(std::string("variant = \"") + c.to + "\""), std::string::npos);
    });
  }
}

// A first install has no old variant, so neither purge nor autoremove may appear. The exact
// comparison also rules out any systemctl command through the runner.
TEST(Engine, InstallRunsAptAndSavesTheManifest) {
  WithPrivateDirs({"/usr/sbin"}, [] {
    Bench b;
    auto m = b.engine.Install(web(), "haproxy-apache", b.log);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(b.shim.calls,
              (std::vector<std::string>{
                  "apt-get update",
                  "apt-get install -y --no-install-recommends --download-only haproxy apache2",
                  "apt-get install -y --no-install-recommends haproxy apache2"}));
    EXPECT_NE(b.log.str().find("==> installing packages: [haproxy apache2]\n"), std::string::npos);
    EXPECT_NE(b.log.str().find("==> done: web = haproxy-apache\n"), std::string::npos);
    std::string rec = b.record();
    EXPECT_NE(rec.find("module = \"web\""), std::string::npos) << rec;
    EXPECT_NE(rec.find("packages = [\"haproxy\", \"apache2\"]"), std::string::npos) << rec;
    EXPECT_NE(rec.find("installed_at = "), std::string::npos) << rec;
    auto st = b.engine.Status("web");
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Services.empty());
    EXPECT_TRUE(st->Files.empty());
    // The clock is not under the test's control, so any time after the epoch will do; it shows
    // that the timestamp survives saving and loading.
    EXPECT_GT(st->InstalledAt.Unix(), 0);
  });
}

// Needs no private directories, because an unknown variant is refused before a single command runs
// and an uninstall without a record has nothing to act on.
TEST(Engine, RefusesUnknownVariantsAndMissingModules) {
  Bench b;
  auto r = b.engine.Install(web(), "lighttpd", b.log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown variant \"lighttpd\"");
  EXPECT_TRUE(b.shim.calls.empty());
  EXPECT_FALSE(b.store->Exists("modules", "web"));

  auto u = b.engine.Uninstall("web", b.log);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "module \"web\" is not installed");
}

// While apt configures packages, policy-rc.d must exit with 101, the code that tells Debian's
// invoke-rc.d not to start a service. Afterwards the host's own file must be back with the same
// content and mode, or no file at all if there was none, whether the install succeeded or failed
// at any of the three apt commands.
TEST(Engine, ServiceStartDenialIsLiftedAndAnOwnPolicyComesBackUnchanged) {
  struct Case {
    const char* name;
    const char* existing;  // null: no policy file before
    const char* failing;
    const char* error;
    bool installs;  // an install that configures packages runs
  } cases[] = {
      {"none before", nullptr, "", "", true},
      {"own before", "#!/bin/sh\n# site policy\nexit 0\n", "", "", true},
      {"update fails", "#!/bin/sh\nexit 104\n", "apt-get update", "apt-get update failed", false},
      {"download fails", nullptr, "apt-get install --download-only", "apt-get install failed",
       false},
      {"install fails", nullptr, "apt-get install", "apt-get install failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithPrivateDirs({"/usr/sbin"}, [&] {
      ::unlink("/usr/sbin/policy-rc.d");
      // 0750 is not the usual mode for a script, so a file written anew with a default mode
      // instead of being put back would be noticed.
      if (c.existing) WriteFile("/usr/sbin/policy-rc.d", c.existing, 0750);
      Bench b;
      if (*c.failing) b.shim.failing.insert(c.failing);
      auto r = b.engine.Install(web(), "nginx", b.log);
      if (*c.error) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_FALSE(b.store->Exists("modules", "web"));
      } else {
        ASSERT_TRUE(r) << r.error().message();
      }
      // A failing update or download stops before the configuring install, so there is no sample.
      // A failing install still gives one, because the shim reads the file before it fails.
      EXPECT_EQ(b.shim.policyDuringApt.empty(), !c.installs);
      for (const auto& during : b.shim.policyDuringApt) {
        EXPECT_NE(during.find("exit 101"), std::string::npos) << during;
      }
      struct stat st {};
      if (c.existing) {
        EXPECT_EQ(ReadText("/usr/sbin/policy-rc.d"), c.existing);
        ASSERT_EQ(::stat("/usr/sbin/policy-rc.d", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u);
      } else {
        // lstat does not follow links, so even a dangling symlink left at this path would count as
        // a file left behind.
        EXPECT_NE(::lstat("/usr/sbin/policy-rc.d", &st), 0);
      }
      // The name under which the own file is moved aside must be free again in each case, also
      // where there was no file to move.
      EXPECT_NE(::lstat("/usr/sbin/policy-rc.d.panel-bak", &st), 0);
    });
  }
}

TEST(Engine, StartUpRemovesOnlyTheDenialAnInterruptedInstallLeft) {
  WithPrivateDirs({"/usr/sbin"}, [] {
    // An install that died with the denial in place and the administrator's file moved aside.
    const std::string own = "#!/bin/sh\nexit 0\n";
    {
      Bench b;
      b.shim.failing.insert("apt-get install");
      WriteFile("/usr/sbin/policy-rc.d", own, 0755);
      // Simulate the crash: copy the denial while apt runs, then put it back as a leftover.
      (void)b.engine.Install(web(), "nginx", b.log);
      // Element 0 is written back below, so there must be a sample. Install has already restored
      // the own file by now; the next two steps rebuild the halfway state, with the own file under
      // the .panel-bak name and the denial in its place.
      ASSERT_FALSE(b.shim.policyDuringApt.empty());
      ::rename("/usr/sbin/policy-rc.d", "/usr/sbin/policy-rc.d.panel-bak");
      // The denial comes from what the engine really wrote, not from text spelled out here, so
      // recovery meets a byte for byte leftover.
      WriteFile("/usr/sbin/policy-rc.d", b.shim.policyDuringApt[0], 0755);
    }
    base::StringWriter log;
    RecoverServiceStartDenial(log);
    EXPECT_EQ(ReadText("/usr/sbin/policy-rc.d"), own);
    struct stat st {};
    EXPECT_NE(::lstat("/usr/sbin/policy-rc.d.panel-bak", &st), 0);

    // An administrator's own file is never taken for a leftover.
    RecoverServiceStartDenial(log);
    EXPECT_EQ(ReadText("/usr/sbin/policy-rc.d"), own);
  });
}

// The record may go only once the purge has succeeded. It is the list of what to purge, so losing
// it on a failure would leave nothing to try again with.
TEST(Engine, UninstallPurgesOnlyInstalledPackagesAndKeepsTheManifestOnFailure) {
  WithPrivateDirs({"/usr/sbin"}, [] {
    Bench b;
    ASSERT_TRUE(b.engine.Install(web(), "nginx-apache", b.log));
    // Someone removed nginx by hand: apt would refuse a purge that names it.
    b.shim.installed.erase("nginx");
    b.shim.failing.insert("apt-get purge");
    auto r = b.engine.Uninstall("web", b.log);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "apt-get purge failed");
    EXPECT_TRUE(b.store->Exists("modules", "web"));

    b.shim.failing.clear();
    b.shim.calls.clear();
    // The second attempt works from the record that the first one kept. It names apache2 alone,
    // because nginx has left the shim's set and dpkg-query denies it.
    ASSERT_TRUE(b.engine.Uninstall("web", b.log));
    EXPECT_EQ(b.shim.calls, (std::vector<std::string>{"apt-get purge -y apache2",
                                                      "apt-get autoremove -y --purge"}));
    EXPECT_FALSE(b.store->Exists("modules", "web"));
    EXPECT_FALSE(b.engine.Status("web"));
    EXPECT_NE(b.log.str().find("==> removed module web\n"), std::string::npos);

    // With nothing of the manifest installed, no purge runs at all.
    ASSERT_TRUE(b.engine.Install(web(), "nginx", b.log));
    b.shim.installed.clear();
    b.shim.calls.clear();
    ASSERT_TRUE(b.engine.Uninstall("web", b.log));
    // The autoremove is skipped along with the purge, yet the uninstall still succeeds.
    EXPECT_TRUE(b.shim.calls.empty());
  });
}

// Uses a made-up module whose variants have services, files and callbacks but no packages, so the
// compared command lists hold systemctl lines alone. Callbacks are noted in steps and commands in
// the shim; each list proves its own order, not the order between the two.
TEST(Engine, VariantStepsRunInOrderAndStopAtTheFirstFailure) {
  system::testing::TempDir dir("webstack-files");
  std::vector<std::string> steps;
  // The callbacks capture this by reference, so changing it later changes how the module already
  // built behaves.
  bool setupFails = false;
  Module mod{"cache", "Cache", "", true, {}};
  mod.Variants.push_back({"small",
                          "",
                          "",
                          {},
                          {"cache-a"},
                          {{dir / "a.conf", 0, "a\n"}},
                          [&](base::Writer&) -> base::Result<void> {
                            steps.push_back("setup small");
                            if (setupFails) return base::Err("boom");
                            return {};
                          },
                          [&](base::Writer&) -> base::Result<void> {
                            steps.push_back("teardown small");
                            // Fails on purpose: the switch away from "small" must go through all
                            // the same.
                            return base::Err("ignored");
                          },
                          {}});
  bool fetchFails = false;
  // Works in two stages. The outer call does what may fail early, such as a download, and hands
  // back a step that installs the result. This split lets the engine finish fetching while the old
  // variant is still whole.
  FetchStep fetchBig = [&](base::Writer&) -> base::Result<Step> {
    steps.push_back("fetch big");
    if (fetchFails) return base::Err("unreachable");
    return Step([&](base::Writer&) -> base::Result<void> {
      steps.push_back("install big");
      return {};
    });
  };
  mod.Variants.push_back(
      {"big", "", "", {}, {"cache-b"}, {{dir / "b.conf", 0600, "b\n"}}, {}, {}, fetchBig});

  Bench b;
  auto m = b.engine.Install(mod, "small", b.log);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(b.shim.calls, (std::vector<std::string>{"systemctl enable --now cache-a"}));
  EXPECT_EQ(m->Files, (std::vector<std::string>{dir / "a.conf"}));
  EXPECT_EQ(ReadText(dir / "a.conf"), "a\n");

  // A switch whose fetch fails touches nothing of the installed variant.
  b.shim.calls.clear();
  fetchFails = true;
  auto refused = b.engine.Install(mod, "big", b.log);
  ASSERT_FALSE(refused);
  // The callback returned just "unreachable"; the engine adds "setup: ", the same prefix that a
  // failing setup callback gets below.
  EXPECT_EQ(refused.error().message(), "setup: unreachable");
  EXPECT_TRUE(b.shim.calls.empty());
  // steps has not been cleared since the first install, so "setup small" still heads it. "teardown
  // small" is absent, which shows that the failed fetch came before any teardown.
  EXPECT_EQ(steps, (std::vector<std::string>{"setup small", "fetch big"}));
  EXPECT_EQ(ReadText(dir / "a.conf"), "a\n");
  EXPECT_EQ(b.engine.Status("cache")->Variant, "small");

  // A switch fetches first, then disables the old services (failures ignored), tears down,
  // deletes old files, and installs what it fetched.
  fetchFails = false;
  steps.clear();
  // Stays in the set until the end of the test, so the later switches away from "big" also have to
  // put up with a failing disable.
  b.shim.failing.insert("systemctl disable");
  ASSERT_TRUE(b.engine.Install(mod, "big", b.log));
  EXPECT_EQ(b.shim.calls, (std::vector<std::string>{"systemctl disable --now cache-a",
                                                    "systemctl enable --now cache-b"}));
  EXPECT_EQ(steps, (std::vector<std::string>{"fetch big", "teardown small", "install big"}));
  EXPECT_FALSE(base::Exists(dir / "a.conf"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "b.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A failing setup stops the install before the files and leaves the old manifest.
  setupFails = true;
  auto r = b.engine.Install(mod, "small", b.log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "setup: boom");
  EXPECT_FALSE(base::Exists(dir / "a.conf"));
  // The record still names "big", because a new one is saved only when an install gets to its end.
  EXPECT_EQ(b.engine.Status("cache")->Variant, "big");

  // A service that cannot be enabled fails the install.
  setupFails = false;
  // Enabling is strict where disabling is lenient: a service of the old variant may fail to stop,
  // but one of the new variant must start.
  b.shim.failing.insert("systemctl enable");
  r = b.engine.Install(mod, "small", b.log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "enable cache-a failed");
}

// Calls the installer directly, without an engine. The first case wraps the digest in blanks and
// puts it in capitals, so the pin has to be trimmed and compared without regard to letter case.
// The refusals must leave no binary at the final path.
TEST(Traefik, InstallsOnlyAnArchiveWithThePinnedDigest) {
  const std::string right = TraefikArchive("fake-traefik");
  const std::string digest = SHA256Hex(right);
  struct Case {
    const char* name;
    std::string served;  // the archive the host serves; empty: none (404)
    // Handed over just as a configuration might hold it. Two blanks count as no digest, and
    // digest.substr(1) leaves 63 of the 64 digits, one too few.
    std::string sha;
    const char* error;
    bool downloads;  // the host is asked for the archive
  } cases[] = {
      {"pinned digest", right, " " + upper(digest) + "\n", "", true},
      {"wrong digest", right, SHA256Hex("x"), "download traefik failed", true},
      {"tampered archive", TraefikArchive("tampered"), digest, "download traefik failed", true},
      {"missing release", "", digest, "download traefik failed", true},
      {"no digest", right, "  ",
       "no SHA-256 digest is pinned for traefik v3.3.4: set web.traefik_release.sha256 in the "
       "configuration to the SHA-256 of traefik_v3.3.4_linux_amd64.tar.gz — nothing was changed",
       false},
      {"not a digest", right, digest.substr(1),
       "web.traefik_release.sha256 is not a SHA-256 digest (64 hexadecimal digits) — nothing was "
       "changed",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithPrivateDirs(
        {"/usr/local/bin"},
        [&] {
          ReleaseHost host;
          host.serveArchive(c.served);
          // Becomes TMPDIR, so the installer's download directory lands here. Finding it empty at
          // the end proves the cleanup, after failures as well.
          system::testing::TempDir tmp("webstack-tmp");
          ::setenv("TMPDIR", tmp.path().c_str(), 1);
          // Replaces the release lookup with a fixed version, the local host's address and the
          // digest of the case. It refers to host and c, so it may be called only within this
          // iteration.
          TraefikDownload() = [&] { return TraefikRelease{"v3.3.4", host.url(), c.sha}; };
          base::StringWriter log;
          auto r = InstallTraefik(log);
          if (*c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
            EXPECT_FALSE(base::Exists("/usr/local/bin/traefik"));
          } else {
            ASSERT_TRUE(r) << r.error().message() << log.str();
            // The binary in the test archive is a small script that echoes the name given to
            // TraefikArchive, so its text shows which archive was unpacked.
            EXPECT_EQ(ReadText("/usr/local/bin/traefik"), "#!/bin/sh\necho fake-traefik\n");
            EXPECT_NE(log.str().find("==> traefik v3.3.4 installed to /usr/local/bin/traefik\n"),
                      std::string::npos);
          }
          // Separates refusals before the download from those after it. A missing or malformed pin
          // must stop without a request, while a mismatch can be found only once the archive has
          // arrived.
          EXPECT_EQ(host.requests() > 0, c.downloads);
          EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "download directory left behind";
        },
        /*net=*/true);
  }
}

// Whether something answers HTTP on 127.0.0.1:80.
bool port80Answers() {
  return std::system("curl -s -o /dev/null --max-time 3 http://127.0.0.1/ 2>/dev/null") == 0;
}

// nginx in front of Apache serves; a switch to Traefik in front whose release or packages
// cannot be had is refused before anything is removed, and goes through once they can.
TEST(Engine, ASwitchFetchesWhatItNeedsBeforeTheRunningStackGoes) {
  const std::string right = TraefikArchive("traefik-v3.3.4");
  const std::string digest = SHA256Hex(right);
  WithPrivateDirs(
      {"/etc", "/var", "/run", "/usr/sbin", "/usr/local/bin"},
      [&] {
        ReleaseHost host;
        // By default nginx detaches after starting, so the command returns and status 0 means that
        // it came up.
        ASSERT_EQ(std::system("nginx"), 0);
        ASSERT_TRUE(port80Answers());
        Bench b;
        // A purge of nginx stops it, as the package's own removal does.
        b.shim.onPurge = [](const std::string& pkg) {
          // The shim merely edits a set of names, so the real process has to be stopped here. The
          // short sleep gives nginx time to close its port before the test probes it.
          if (pkg == "nginx") (void)std::system("nginx -s stop 2>/dev/null; sleep 0.3");
        };
        ASSERT_TRUE(b.engine.Install(web(), "nginx-apache", b.log));
        // Kept as text so that a refused switch can be shown to leave the record the same to the
        // byte.
        const std::string record = b.record();

        struct Case {
          const char* name;
          std::string served;   // the archive the release host serves
          std::string sha;      // the pinned digest
          const char* failing;  // a command of the apt shim that fails
          const char* error;    // empty: the switch goes through
        } cases[] = {
            {"no digest pinned", right, "", "",
             "setup: no SHA-256 digest is pinned for traefik v3.3.4: set "
             "web.traefik_release.sha256 in the configuration to the SHA-256 of "
             "traefik_v3.3.4_linux_amd64.tar.gz — nothing was changed"},
            {"wrong archive", TraefikArchive("tampered"), digest, "",
             "setup: download traefik failed"},
            {"package download fails", right, digest, "apt-get install --download-only",
             "apt-get install failed"},
            {"right archive", right, digest, "", ""},
        };
        for (const Case& c : cases) {
          SCOPED_TRACE(c.name);
          host.serveArchive(c.served);
          TraefikDownload() = [&] { return TraefikRelease{"v3.3.4", host.url(), c.sha}; };
          // Failures, calls and log start afresh for each case, but the record and the installed
          // set carry over: a refused switch must leave the next one the same starting point.
          b.shim.failing = {};
          if (*c.failing) b.shim.failing.insert(c.failing);
          b.shim.calls.clear();
          b.log = {};
          auto m = b.engine.Install(web(), "traefik-apache", b.log);
          if (*c.error) {
            ASSERT_FALSE(m);
            EXPECT_EQ(m.error().message(), c.error);
            EXPECT_TRUE(port80Answers()) << "nginx no longer serves";
            EXPECT_EQ(b.record(), record);
            EXPECT_FALSE(base::Exists("/usr/local/bin/traefik"));
            for (const auto& call : b.shim.calls) {
              // Updating and downloading are allowed before a refusal, since they take nothing
              // away. A purge is not.
              EXPECT_FALSE(call.starts_with("apt-get purge")) << call;
            }
            EXPECT_EQ(b.log.str().find("==> switching"), std::string::npos) << b.log.str();
            continue;
          }
          ASSERT_TRUE(m) << m.error().message() << "\n" << b.log.str();
          EXPECT_EQ(b.engine.Status("web")->Variant, "traefik-apache");
          EXPECT_EQ(ReadText("/usr/local/bin/traefik"), "#!/bin/sh\necho traefik-v3.3.4\n");
          EXPECT_FALSE(port80Answers()) << "nginx still serves after its purge";
          // The autoremove has to come last. Run before the new packages are in, it could take
          // dependencies that they share with the purged ones.
          EXPECT_EQ(b.shim.calls.back(), "apt-get autoremove -y --purge");
        }
      },
      /*net=*/true);
  // Leaves the hook empty for later tests, since the lambdas assigned above refer to host and c,
  // which do not exist out here.
  TraefikDownload() = {};
}

// Removal must not depend on systemd. Every systemctl call fails here, yet RemoveTraefik reports
// success and the files are gone.
TEST(Traefik, RemovalClearsItsFilesEvenWhenSystemctlFails) {
  WithPrivateDirs({"/usr/local/bin", "/etc"}, [] {
    system::testing::FakeTools tools;
    tools.Add("systemctl", "exit 1");
    WriteFile("/usr/local/bin/traefik", "x", 0755);
    WriteFile("/etc/systemd/system/traefik.service", "[Unit]\n");
    WriteFile("/etc/traefik/dynamic/sites.yml", "http: {}\n");
    base::StringWriter log;
    EXPECT_TRUE(RemoveTraefik(log));
    EXPECT_FALSE(base::Exists("/usr/local/bin/traefik"));
    EXPECT_FALSE(base::Exists("/etc/systemd/system/traefik.service"));
    // The whole directory has to go, not just the one file that the test put under it.
    EXPECT_FALSE(base::Exists("/etc/traefik"));
    EXPECT_NE(tools.calls().find("systemctl disable --now traefik"), std::string::npos);
    // Makes systemd drop the unit whose file was deleted; without it the old definition would stay
    // loaded.
    EXPECT_NE(tools.calls().find("systemctl daemon-reload"), std::string::npos);
  });
}

}  // namespace
}  // namespace panel::webstack

namespace panel::webstack {
namespace {

// Builds a loopback apt repository of empty meta-packages in dir; depends names the packages
// that one of them needs.
void makeRepo(const system::testing::TempDir& dir, const std::vector<std::string>& names,
              const std::map<std::string, std::string>& depends = {}) {
  // dpkg-deb writes the finished packages here and does not create the directory itself.
  std::filesystem::create_directories(dir / "repo");
  for (const std::string& n : names) {
    // For panel-test-a this gives "Depends: panel-test-dep" and a newline. A package without an
    // entry adds an empty string, so its control file has neither the field nor a blank line,
    // which would end the paragraph early.
    std::string dep = depends.contains(n) ? "Depends: " + depends.at(n) + "\n" : "";
    WriteFile(dir / ("src/" + n + "/DEBIAN/control"),
              "Package: " + n +
                  "\nVersion: 1.0\nArchitecture: all\nMaintainer: Panel Tests <root@localhost>\n" +
                  dep + "Description: test meta-package\n");
    std::string cmd = "dpkg-deb -Zgzip --build " + (dir / ("src/" + n)) + " " +
                      (dir / ("repo/" + n + "_1.0_all.deb")) + " >/dev/null";
    // A fatal assertion leaves only this helper, not the test that called it, so callers must
    // check HasFatalFailure() right afterwards.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // Changing directory first makes the index list paths relative to the repository root, which the
  // "./" source entry relies on. Packages is written before Release, because Release lists the
  // checksums of the index files.
  std::string index = "cd " + (dir / "repo") +
                      " && apt-ftparchive packages . > Packages && apt-ftparchive release . > "
                      "Release";
  // The directory is then opened to other users, as apt may read the repository under its own
  // unprivileged account.
  ASSERT_EQ(std::system(index.c_str()), 0);
  ::chmod(dir.path().c_str(), 0755);
}

// Inside the sandbox: apt's package sources are the loopback repository alone, and every
// package the host has counts as installed by hand, so that an autoremove takes only what the
// test's packages pulled in.
void useOnlyTheRepo(const system::testing::TempDir& dir) {
  // Call this only where /etc and /var are private: it deletes the apt sources and empties apt's
  // record of automatic installs.
  ASSERT_EQ(std::system("rm -rf /etc/apt/sources.list /etc/apt/sources.list.d/*"), 0);
  // The option in brackets is needed because the repository carries no signature. The final "./"
  // marks a flat layout, with Packages directly in that directory.
  WriteFile("/etc/apt/sources.list.d/panel-test.list",
            "deb [trusted=yes] file:" + (dir / "repo") + " ./\n");
  // apt keeps its "installed automatically" marks in this file, so an empty one means that no
  // package has the mark yet.
  WriteFile("/var/lib/apt/extended_states", "");
}

// Trims "ii " to "ii". A package removed with its configuration left behind gives "rc", and one
// that dpkg has no record of makes the query fail, which becomes "unknown".
std::string dpkgStatus(const std::string& pkg) {
  auto out = system::RunOutput("dpkg-query", {"-W", "-f=${db:Status-Abbrev}", pkg});
  return out ? std::string(base::TrimSpace(*out)) : "unknown";
}

// panel-test-a needs panel-test-dep, and both variants use panel-test-shared. Going from "one" to
// "two" must therefore purge a, let the autoremove take dep, leave shared alone and add b.
TEST(Engine, InstallsAndSwitchesWithRealAptFromALoopbackRepository) {
  system::testing::TempDir dir("webstack-repo");
  makeRepo(dir, {"panel-test-a", "panel-test-b", "panel-test-shared", "panel-test-dep"},
           {{"panel-test-a", "panel-test-dep"}});
  ASSERT_FALSE(HasFatalFailure());
  Module mod{"demo", "Demo", "", true, {}};
  mod.Variants.push_back(
      {"one", "", "", {"panel-test-a", "panel-test-shared"}, {}, {}, {}, {}, {}});
  mod.Variants.push_back(
      {"two", "", "", {"panel-test-b", "panel-test-shared"}, {}, {}, {}, {}, {}});

  WithPrivateDirs({"/etc", "/var", "/usr"}, [&] {
    useOnlyTheRepo(dir);
    ASSERT_FALSE(HasFatalFailure());
    system::testing::TempDir root("webstack-engine");
    auto store = state::Store::Open(root.path());
    ASSERT_TRUE(store);
    // Built by NewEngine and not by Bench, so the commands reach the real apt-get and dpkg.
    Engine engine = NewEngine(**store);
    base::StringWriter log;

    auto m = engine.Install(mod, "one", log);
    ASSERT_TRUE(m) << m.error().message() << "\n" << log.str();
    // panel-test-dep is not in the record, which holds just the packages the variant names. That
    // is why its removal is left to the autoremove.
    EXPECT_EQ(m->Packages, (std::vector<std::string>{"panel-test-a", "panel-test-shared"}));
    EXPECT_EQ(dpkgStatus("panel-test-a"), "ii");
    EXPECT_EQ(dpkgStatus("panel-test-shared"), "ii");
    EXPECT_EQ(dpkgStatus("panel-test-dep"), "ii");

    m = engine.Install(mod, "two", log);
    ASSERT_TRUE(m) << m.error().message() << "\n" << log.str();
    EXPECT_NE(dpkgStatus("panel-test-a"), "ii");
    // What only the purged package needed goes with it, configuration and all: dpkg no longer
    // knows it.
    EXPECT_EQ(dpkgStatus("panel-test-dep"), "unknown") << log.str();
    EXPECT_EQ(dpkgStatus("panel-test-shared"), "ii");
    EXPECT_EQ(dpkgStatus("panel-test-b"), "ii");
    EXPECT_NE(log.str().find("==> purging packages: [panel-test-a]\n"), std::string::npos);
    EXPECT_NE(ReadText(root / "state/modules/demo.toml").find("variant = \"two\""),
              std::string::npos);

    ASSERT_TRUE(engine.Uninstall("demo", log)) << log.str();
    EXPECT_NE(dpkgStatus("panel-test-b"), "ii");
    EXPECT_NE(dpkgStatus("panel-test-shared"), "ii");
    EXPECT_FALSE(base::Exists("/usr/sbin/policy-rc.d.panel-bak"));
  });
}

// A server the host had before the panel is used by a variant and never purged by a switch
// away; a switch whose servers do not serve leaves the record as it was.
TEST(Engine, SwitchesAwayFromAHostsOwnPackageWithoutPurgingIt) {
  system::testing::TempDir dir("webstack-repo");
  makeRepo(dir, {"panel-test-a", "panel-test-host", "panel-test-shared"});
  ASSERT_FALSE(HasFatalFailure());
  Module mod{"demo", "Demo", "", true, {}};
  mod.Variants.push_back({"own", "", "", {"panel-test-a"}, {}, {}, {}, {}, {}});
  mod.Variants.push_back(
      {"hosts", "", "", {"panel-test-host", "panel-test-shared"}, {}, {}, {}, {}, {}});

  WithPrivateDirs({"/etc", "/var", "/usr"}, [&] {
    useOnlyTheRepo(dir);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(
        std::system(
            ("dpkg -i " + (dir / "repo/panel-test-host_1.0_all.deb") + " >/dev/null").c_str()),
        0);
    system::testing::TempDir root("webstack-engine");
    auto store = state::Store::Open(root.path());
    ASSERT_TRUE(store);
    ledger::Init(**store);
    // Has to come after the dpkg -i above and before the first Install, so that the ledger counts
    // panel-test-host as the host's and the packages installed later as the panel's.
    ASSERT_TRUE(ledger::NoteHost({}));
    Engine engine = NewEngine(**store);
    base::StringWriter log;
    ASSERT_TRUE(engine.Install(mod, "own", log)) << log.str();

    // The cases run in order, each starting from the record the last one left. The refused switch
    // begins with panel-test-a and has installed panel-test-shared by the time it fails, so the
    // record keeps the variant "own" but lists both. The next switch purges a and records shared
    // alone, since the host's package is never listed as the panel's.
    struct Case {
      const char* name;
      const char* to;
      bool serves;
      const char* recorded;
      std::vector<std::string> packages;  // the record's
    } cases[] = {
        // What the refused switch installed is the panel's all the same.
        {"refused switch", "hosts", false, "own", {"panel-test-a", "panel-test-shared"}},
        {"switch", "hosts", true, "hosts", {"panel-test-shared"}},
        {"switch back", "own", true, "own", {"panel-test-a"}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Stands in for the check that the new servers really serve. It runs after the packages are
      // installed, which is why a refusal still leaves panel-test-shared in the record.
      Step serving = [&](base::Writer&) -> base::Result<void> {
        if (c.serves) return {};
        return base::Err("apache reload failed — port 80 is held by nginx (pid 7)");
      };
      auto m = engine.Install(mod, c.to, log, serving);
      EXPECT_EQ(bool(m), c.serves) << log.str();
      auto stored = engine.Status("demo");
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->Variant, c.recorded);
      EXPECT_EQ(stored->Packages, c.packages);
      EXPECT_EQ(dpkgStatus("panel-test-host"), "ii") << log.str();
    }
    // Unlike the host's package, this one was brought in by the panel, so the switch back purged
    // it.
    EXPECT_NE(dpkgStatus("panel-test-shared"), "ii");

    // A record an earlier panel saved names the host's package: the ledger's record of the host
    // keeps it.
    Manifest old = *engine.Status("demo");
    old.Variant = "hosts";
    old.Packages = {"panel-test-host", "panel-test-shared"};
    ASSERT_TRUE(state::Save(**store, "modules", "demo", old));
    ASSERT_TRUE(engine.Install(mod, "own", log)) << log.str();
    EXPECT_EQ(dpkgStatus("panel-test-host"), "ii") << log.str();
    EXPECT_NE(log.str().find("==> keeping panel-test-host: the host had it before the panel; "
                             "stopping its service, which the new arrangement does not use\n"),
              std::string::npos)
        << log.str();
    ASSERT_TRUE(engine.Uninstall("demo", log)) << log.str();
    EXPECT_EQ(dpkgStatus("panel-test-host"), "ii");
  });
}

}  // namespace
}  // namespace panel::webstack
