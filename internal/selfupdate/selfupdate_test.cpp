/*
 * Tests that a self-update counts as done only when the new version is both installed and
 * answering, and that a failed one goes back to the packages it had. The parsing tests feed text
 * straight to the helpers. The script tests generate the bash script, run it against fake package
 * tools, and compare its log, the recorded tool calls and the versions left behind. The fakes work
 * together through small files in one state directory, so what one writes the next one reads. The
 * last test drives Updater in process with stub commands.
 */
#include "internal/selfupdate/selfupdate.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::selfupdate {
namespace {

using system::testing::FakeTools;
using system::testing::ReadText;
using system::testing::TempDir;
using system::testing::WriteFile;

// In "[::]:443" only the part behind the final colon is the port. Refused are an empty port, 0, a
// number above 65535, text without a colon, and a port with a stray character such as "84;43".
TEST(SelfUpdateParse, ListenPortsAndSources) {
  struct PortCase {
    std::string_view listen;
    int want;  // 0: refused
  } ports[] = {{"0.0.0.0:8443", 8443}, {"[::]:443", 443}, {":9443", 9443},      {"127.0.0.1:", 0},
               {"0.0.0.0:99999", 0},   {"8443", 0},       {"0.0.0.0:84;43", 0}, {"0.0.0.0:0", 0}};
  for (const auto& c : ports) {
    auto p = listenPort(c.listen);
    EXPECT_EQ(p ? *p : 0, c.want) << c.listen;
  }
}

TEST(SelfUpdateParse, SimulatedInstalls) {
  // Only the Inst lines count; Conf and Remv name packages too but must not show up in the result.
  // The version wanted is the first word in the round brackets, not the installed one in square
  // brackets: libfoo1 gives 1:2.1-1, with the epoch "1:" kept.
  constexpr std::string_view kSim =
      "NOTE: This is only a simulation!\n"
      "Inst brelvane-panel [1.0] (2.1 panel:panel [amd64])\n"
      "Inst brelvane-lang-de (2.1 panel:panel [all])\n"
      "Inst libfoo1 [1:2.0-1] (1:2.1-1 Debian:12.5/stable [amd64]) []\n"
      "Conf brelvane-panel (2.1 panel:panel [amd64])\n"
      "Remv old-thing [0.9]\n";
  EXPECT_EQ(simulatedInstalls(kSim),
            (std::map<std::string, std::string>{
                {"brelvane-lang-de", "2.1"}, {"brelvane-panel", "2.1"}, {"libfoo1", "1:2.1-1"}}));
  EXPECT_TRUE(simulatedInstalls("brelvane-panel is already the newest version (2.1).\n").empty());
}

// The script under bash with the package tools faked (as sh scripts) over a state directory: one
// file per installed package holding its version ("$STATE/<name>"), and "$STATE/answering", the
// version of the program answering the login page. dpkg knows the panel 1.0 and the Polish
// pack 1.1; apt-get download fetches what it is asked into the current directory (unless
// DOWNLOAD_FAILS); apt-get install sets the versions it is given, or changes nothing
// (INSTALL_FAILS), or only the first (INSTALL_PARTIAL), and fails in both; dpkg -i installs the
// files it is given unless DPKG_FAILS; a restart of the panel runs the installed version unless
// NO_RESTART; the program of version $HANGS never answers.
struct ScriptBench {
  TempDir opt{"selfupdate-test"};
  FakeTools tools;
  std::string state = opt / "state";
  ScriptBench() {
    WriteFile(state + "/brelvane-panel", "1.0");
    WriteFile(state + "/brelvane-lang-pl", "1.1");
    WriteFile(state + "/answering", "1.0");
    // The loop leaves the last argument, the package name, in $last. The format string picks the
    // answer, and the arm for ${Package} comes first because it also prints the status. A package
    // without a state file gives exit code 1.
    tools.Add("dpkg-query", R"SH(
for last; do :; done
case "$*" in
  *'${Package}'*)
    for f in "$STATE"/brelvane-lang-*; do [ -e "$f" ] && printf '%s ii \n' "${f##*/}"; done ;;
  *'${db:Status-Abbrev}'*) [ -e "$STATE/$last" ] || exit 1; printf 'ii ' ;;
  *'${Version}'*) [ -e "$STATE/$last" ] || exit 1; cat "$STATE/$last" ;;
esac)SH");
    // A download only creates an empty file whose name carries the version: brelvane-panel=1.0
    // becomes brelvane-panel_1.0_amd64.deb. An install writes one state file per name=version
    // argument, in the order given, so with INSTALL_PARTIAL the first package is already changed
    // when the call exits with 100.
    tools.Add("apt-get", R"SH(
case "$*" in
  *download*)
    [ -n "${DOWNLOAD_FAILS:-}" ] && exit 100
    spec="${*##* }"; touch "./${spec%%=*}_${spec#*=}_amd64.deb" ;;
  *install*)
    [ -n "${INSTALL_FAILS:-}" ] && { echo "E: Unable to correct problems, you have held broken packages."; exit 100; }
    for spec in "$@"; do
      case "$spec" in brelvane-*=*) printf '%s' "${spec#*=}" >"$STATE/${spec%%=*}"; [ -n "${INSTALL_PARTIAL:-}" ] && exit 100 ;; esac
    done ;;
esac
exit 0)SH");
    // Prints the page, then the HTTP status on a line of its own; when nothing answers, the status
    // is 000 and the exit code 7. The version comes from the answering file, not from the
    // installed package, so the two can differ.
    tools.Add("curl", R"SH(
ver="$(cat "$STATE/answering" 2>/dev/null)"
if [ -z "$ver" ] || [ "$ver" = "${HANGS:-}" ]; then printf '\n000'; exit 7; fi
printf '<script type="application/json" id="panel-boot">{"version": "%s"}</script>\n200' \
  "$(printf '%s' "$ver" | sed 's/+/\\u002b/g')")SH");
    // Reads name and version back from the file name: brelvane-panel_1.0_amd64.deb loses
    // "_amd64.deb", then 1.0 is written to the state file brelvane-panel. DPKG_FAILS exits before
    // the first write, so a failed rollback leaves the new versions in place.
    tools.Add("dpkg", R"SH(
[ -n "${DPKG_FAILS:-}" ] && exit 1
shift
for deb in "$@"; do
  base="${deb##*/}"; base="${base%_*.deb}"; printf '%s' "${base#*_}" >"$STATE/${base%%_*}"
done)SH");
    // Reports success even when NO_RESTART keeps the old program answering, so the script can
    // learn of that only by asking the page.
    tools.Add("systemctl", R"SH(
[ "$*" = "restart panel.service" ] && [ -z "${NO_RESTART:-}" ] && cp "$STATE/brelvane-panel" "$STATE/answering"
exit 0)SH");
  }
  // Runs the script as the unit would, with env "KEY=value" entries; returns its log.
  std::string run(std::vector<std::string> env,
                  std::vector<std::string> install = {"brelvane-lang-pl=2.0", "brelvane-panel=2.0"},
                  const std::string& target = "2.0") {
    std::string script = updaterScript({.optRoot = opt.str(),
                                        .port = 9443,
                                        .probes = 3,
                                        .probeWait = "0",
                                        .target = target,
                                        .install = install});
    WriteFile(opt / "var/self-update.sh", script, 0700);
    env.push_back("STATE=" + state);
    std::vector<std::string> full = system::mergeEnv(system::inheritedEnv(), env);
    base::StringWriter out;
    auto r = system::RunCmd(system::Cmd{.Path = "/bin/bash",
                                        .Args = {opt / "var/self-update.sh"},
                                        .Env = full,
                                        .Stdout = &out,
                                        .Stderr = &out});
    status = r ? 0 : 1;
    return ReadText(opt / "var/log/self-update.log");
  }
  std::string version(const std::string& pkg) { return ReadText(state + "/" + pkg); }
  int status = 0;
};

TEST(SelfUpdateScript, TheVerdictIsTheInstalledVersionAnswering) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string last;  // the log's last line
    int status;
    std::string panel, pl;  // the versions after the run
    // Tells whether dpkg -i was called with the kept files, so it is true even where that call
    // fails.
    bool rollback;          // the kept files were reinstalled
  };
  const std::string failed = "!! self-update failed (";
  // The default install list puts the language pack first. In the half-way case apt therefore sets
  // the pack to 2.0 and stops with the panel still at 1.0; something has changed, so both are
  // rolled back. With INSTALL_FAILS nothing has changed and no rollback is expected.
  const Case cases[] = {
      {"installed and answering",
       {},
       "=== self-update OK — brelvane-panel 2.0 installed and "
       "answering ===",
       0,
       "2.0",
       "2.0",
       false},
      // apt refuses ("held broken packages"): nothing changed, and the log says so.
      {"install fails",
       {"INSTALL_FAILS=1"},
       "!! apt could not install brelvane-lang-pl=2.0 brelvane-panel=2.0 — not updating: "
       "brelvane-panel stays at 1.0",
       1,
       "1.0",
       "1.1",
       false},
      {"install stops half way",
       {"INSTALL_PARTIAL=1"},
       failed + "the install did not finish (brelvane-panel 1.0→2.0)) — rolled back to "
                "brelvane-panel=1.0",
       1,
       "1.0",
       "1.1",
       true},
      // The package is installed but the old program still answers: not an update.
      {"the old program answers",
       {"NO_RESTART=1"},
       failed + "the panel did not answer as brelvane-panel 2.0) — rolled back to "
                "brelvane-panel=1.0",
       1,
       "1.0",
       "1.1",
       true},
      {"the new program never answers",
       {"HANGS=2.0"},
       failed + "the panel did not answer as brelvane-panel 2.0) — rolled back to "
                "brelvane-panel=1.0",
       1,
       "1.0",
       "1.1",
       true},
      {"the rollback fails",
       {"HANGS=2.0", "DPKG_FAILS=1"},
       "!! ROLLBACK FAILED (dpkg -i of the kept packages failed;brelvane-panel 2.0→1.0;"
       "brelvane-lang-pl 2.0→1.1) — reinstall the packages kept in ",
       1,
       "2.0",
       "2.0",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptBench b;
    std::string log = b.run(c.env);
    EXPECT_EQ(b.status, c.status) << log;
    std::string_view rest(log);
    while (rest.ends_with("\n")) rest.remove_suffix(1);
    // For a log of one line rfind gives npos, and npos + 1 wraps to 0, so the whole text is taken.
    std::string last(rest.substr(rest.rfind('\n') + 1));
    EXPECT_TRUE(last.starts_with(c.last)) << log;
    EXPECT_EQ(b.version("brelvane-panel"), c.panel) << log;
    EXPECT_EQ(b.version("brelvane-lang-pl"), c.pl) << log;
    EXPECT_NE(log.find("current: brelvane-panel=1.0 brelvane-lang-pl=1.1\n"), std::string::npos)
        << log;
    std::string calls = b.tools.calls();
    EXPECT_NE(calls.find("apt-get -o DPkg::Lock::Timeout=300 install -y brelvane-lang-pl=2.0 "
                         "brelvane-panel=2.0\n"),
              std::string::npos)
        << calls;
    // The blank in front keeps a name such as self-update inside a path from matching.
    EXPECT_EQ(calls.find(" update"), std::string::npos) << "the lists changed after the check";
    EXPECT_EQ(calls.find("dpkg -i " + b.opt.str() + "/var/rollback/brelvane-panel_1.0_amd64.deb " +
                         b.opt.str() + "/var/rollback/brelvane-lang-pl_1.1_amd64.deb\n") !=
                  std::string::npos,
              c.rollback)
        << calls;
    if (c.status != 0) {
      EXPECT_EQ(log.find("self-update OK"), std::string::npos) << log;
    }
  }
}

TEST(SelfUpdateScript, ABuildNumberOnThePageIsReadAsItIs) {
  // The page writes "+" escaped for its script context ("\u002b").
  ScriptBench b;
  std::string log = b.run({}, {"brelvane-panel=2.0+803"}, "2.0+803");
  // The two lines stand next to each other, so the first probe must already have matched 2.0+803
  // with the escape decoded.
  EXPECT_NE(log.find("  health 1: 200 2.0+803\n=== self-update OK — brelvane-panel 2.0+803 "
                     "installed and answering ===\n"),
            std::string::npos)
      << log;
}

// The old packages must be at hand before apt installs anything; without a file to go back to, the
// script stops with nothing changed.
TEST(SelfUpdateScript, NoRollbackPackageNoUpdate) {
  ScriptBench b;
  std::string log = b.run({"DOWNLOAD_FAILS=1"});
  EXPECT_EQ(b.status, 1);
  EXPECT_NE(log.find("!! no rollback package for brelvane-panel=1.0 — not updating\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(b.tools.calls().find("install -y"), std::string::npos) << b.tools.calls();
}

// Two refusals in order: the package first, then the signing key's fingerprint. Both must come
// before a command is run or the script is written.
TEST(SelfUpdateStart, RefusesWithoutThePackageAndStartsTheUnit) {
  TempDir opt("selfupdate-test");
  std::vector<std::string> ran;
  // Captured by reference below, so setting it to true changes what the same Updater sees on its
  // second call.
  bool installed = false;
  updates::Commands cmds{
      .Run = [&](base::Writer&, const std::string& name,
                 const std::vector<std::string>& args) -> base::Result<void> {
        std::string line = name;
        for (const auto& a : args) line += " " + a;
        ran.push_back(line);
        return {};
      },
      .Output = [&](const std::string& name, const std::vector<std::string>&) -> system::Output {
        if (name == "dpkg-query") return {installed ? "install ok installed" : "", {}};
        return {"", base::Err("exit status 1")};
      }};
  Updater u({.optRoot = opt.str(),
             .listen = [] { return std::string("0.0.0.0:9443"); },
             .keyFingerprint = [] { return std::string(); },
             .commands = cmds});
  auto r = u.startSelfUpdate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the panel isn't managed by the package manager yet — install it from the registry "
            "first (apt install brelvane-panel)");
  installed = true;
  r = u.startSelfUpdate();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("the registry's signing key fingerprint is not set"));
  EXPECT_TRUE(ran.empty());
  EXPECT_FALSE(base::Exists(u.scriptPath()));
}

}  // namespace
}  // namespace panel::selfupdate
