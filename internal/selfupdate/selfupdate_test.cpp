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

  struct SignedCase {
    std::string_view line, want;
  } signedBy[] = {
      {"deb [signed-by=/etc/apt/keyrings/brelvane.gpg] https://r.example/debian panel main",
       "/etc/apt/keyrings/brelvane.gpg"},
      {"deb [arch=amd64 signed-by=/k.gpg] https://r.example/debian panel main", "/k.gpg"},
      {"deb [signed-by=/k.gpg trusted=yes] https://r.example/debian panel main", ""},
      {"deb https://r.example/debian panel main", ""},
      {"deb [arch=amd64] https://r.example/debian panel main", ""},
  };
  for (const auto& c : signedBy) EXPECT_EQ(signedByOf(c.line), c.want) << c.line;

  constexpr std::string_view kPolicy =
      "brelvane-panel:\n"
      "  Installed: 1.0\n"
      "  Candidate: 2.0\n"
      "  Version table:\n"
      "     2.0 500\n"
      "        500 https://r.example/debian panel/main amd64 Packages\n"
      "        100 copy:/mirror panel/main amd64 Packages\n"
      " *** 1.0 100\n"
      "        500 https://r.example/debian panel/main amd64 Packages\n"
      "        100 /var/lib/dpkg/status\n";
  EXPECT_EQ(candidateSources(kPolicy),
            (std::vector<std::string>{"https://r.example/debian panel/main amd64 Packages",
                                      "copy:/mirror panel/main amd64 Packages"}));
  EXPECT_TRUE(
      candidateSources("x:\n  Installed: (none)\n  Candidate: (none)\n  Version table:\n").empty());

  constexpr std::string_view kTargets =
      "MetaKey: main/binary-amd64/Packages\n"
      "Description: https://other.example/debian panel/main amd64 Packages\n"
      "Sourcesentry: /etc/apt/sources.list.d/other.list:1\n"
      "\n"
      "MetaKey: main/binary-amd64/Packages\n"
      "Description: https://r.example/debian panel/main amd64 Packages\n"
      "Sourcesentry: /etc/apt/sources.list.d/brelvane.list:2\n";
  EXPECT_EQ(sourcesEntryOf(kTargets, "https://r.example/debian panel/main amd64 Packages"),
            "/etc/apt/sources.list.d/brelvane.list:2");
  EXPECT_EQ(sourcesEntryOf(kTargets, "copy:/mirror panel/main amd64 Packages"), "");
}

// The script under bash with the package tools faked: dpkg knows the panel 1.0 and the Polish
// pack, apt-get download fetches what it is asked into the current directory (unless told to
// fail), curl answers the status in $CURL_CODE, dpkg -i fails when $DPKG_FAILS is set.
struct ScriptBench {
  TempDir opt{"selfupdate-test"};
  FakeTools tools;
  ScriptBench() {
    tools.Add("dpkg-query", R"SH(
case "$*" in
  *'${Version}'*brelvane-panel) printf 1.0 ;;
  *'${Version}'*brelvane-lang-pl) printf 1.1 ;;
  *'${Version}'*) exit 1 ;;
  *'${Package}'*) printf 'brelvane-lang-pl\n' ;;
  *'${db:Status-Abbrev}'*brelvane-lang-pl) printf 'ii ' ;;
  *'${db:Status-Abbrev}'*) exit 1 ;;
  *brelvane-fernwick*) exit 1 ;;
esac)SH");
    tools.Add("apt-get", R"SH(
case "$*" in
  *download*)
    [ -n "${DOWNLOAD_FAILS:-}" ] && exit 100
    spec="${*##* }"; touch "./${spec%%=*}_${spec#*=}_amd64.deb" ;;
esac)SH");
    tools.Add(
        "curl",
        "printf '%s' \"${CURL_CODE:-000}\"; [ \"${CURL_CODE:-000}\" = 000 ] && exit 7; exit 0");
    tools.Add("dpkg", "[ -n \"${DPKG_FAILS:-}\" ] && exit 1; exit 0");
    tools.Add("systemctl");
    WriteFile(opt / "lang/pl.json", "{}");
    WriteFile(opt / "lang/en.json", "{}");
    WriteFile(opt / "lang/de.json", "{}");
    WriteFile(opt / "lang/x;reboot.json", "{}");
  }
  // Runs the script as the unit would, with env "KEY=value" entries; returns its log.
  std::string run(const std::vector<std::string>& env) {
    std::string script =
        updaterScript({.optRoot = opt.str(), .port = 9443, .probes = 3, .probeWait = "0"});
    WriteFile(opt / "var/self-update.sh", script, 0700);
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
  int status = 0;
};

TEST(SelfUpdateScript, HealthyUpdate) {
  ScriptBench b;
  std::string log = b.run({"CURL_CODE=303"});
  EXPECT_EQ(b.status, 0) << log;
  EXPECT_NE(log.find("=== self-update started 20"), std::string::npos) << log;
  EXPECT_NE(log.find("current: brelvane-panel=1.0 webmail= langs=[brelvane-lang-de "
                     "brelvane-lang-pl]\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("!! skipping language x\\;reboot — not a language code\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("  health 1: 303\n=== self-update OK — panel healthy ===\n"),
            std::string::npos)
      << log;
  std::string calls = b.tools.calls();
  EXPECT_NE(calls.find("curl -sk -o /dev/null -w %{http_code} --max-time 5 "
                       "https://127.0.0.1:9443/app/login"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("apt-get -o DPkg::Lock::Timeout=300 install -y brelvane-lang-de "
                       "brelvane-lang-pl\n"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("apt-get -o DPkg::Lock::Timeout=300 install -y --only-upgrade "
                       "brelvane-panel\n"),
            std::string::npos);
  EXPECT_EQ(calls.find("reboot"), std::string::npos);
  EXPECT_EQ(calls.find("dpkg -i"), std::string::npos);
  EXPECT_TRUE(base::Exists(b.opt / "var/rollback/brelvane-panel_1.0_amd64.deb"));
  EXPECT_TRUE(base::Exists(b.opt / "var/rollback/brelvane-lang-pl_1.1_amd64.deb"));
}

TEST(SelfUpdateScript, UnhealthyRollsBackAndSaysWhenItCannot) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string last;
    int status;
  };
  const Case cases[] = {
      {"rolled back", {}, "=== rolled back ===\n", 0},
      {"rollback fails",
       {"DPKG_FAILS=1"},
       "!! ROLLBACK FAILED — reinstall the packages kept in ",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptBench b;
    std::string log = b.run(c.env);
    EXPECT_EQ(b.status, c.status) << log;
    EXPECT_NE(log.find("  health 1: 000\n  health 2: 000\n  health 3: 000\n!! panel NOT healthy "
                       "after update — ROLLING BACK to brelvane-panel=1.0\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(c.last), std::string::npos) << log;
    if (c.status != 0) {
      EXPECT_EQ(log.find("=== rolled back ==="), std::string::npos);
    }
    std::string calls = b.tools.calls();
    EXPECT_NE(calls.find("dpkg -i " + b.opt.str() + "/var/rollback/brelvane-panel_1.0_amd64.deb " +
                         b.opt.str() + "/var/rollback/brelvane-lang-pl_1.1_amd64.deb\n"),
              std::string::npos)
        << calls;
    EXPECT_NE(calls.find("systemctl restart panel.service"), std::string::npos);
  }
}

TEST(SelfUpdateScript, NoRollbackPackageNoUpdate) {
  ScriptBench b;
  std::string log = b.run({"DOWNLOAD_FAILS=1", "CURL_CODE=303"});
  EXPECT_EQ(b.status, 1);
  EXPECT_NE(log.find("!! no rollback package for brelvane-panel=1.0 — not updating\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(b.tools.calls().find("install -y"), std::string::npos) << b.tools.calls();
}

TEST(SelfUpdateStart, RefusesWithoutThePackageAndStartsTheUnit) {
  TempDir opt("selfupdate-test");
  std::vector<std::string> ran;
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
