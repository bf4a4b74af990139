#include "internal/webstack/modsecurity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/httpc/client.h"
#include "internal/system/system.h"
#include "internal/webstack/apache.h"
#include "internal/webstack/sandbox_test.h"

namespace panel::webstack {
namespace {

using testing::InApacheSandbox;
using testing::ReadText;
using testing::WriteFile;

// The starting point for nearly every test, so expected fallbacks are tied to these values. A body
// limit outside its range, for instance, must come out as 13 MiB, which is 13 * 1048576 = 13631488
// bytes.
config::ModSecuritySettings defaults() { return config::DefaultApacheSettings().ModSecurity; }

using system::testing::PathExists;

// Matches a plain substring. The expected strings therefore carry their own indentation and
// closing newline: without the newline, a wanted limit of 100000 would also be found in 1000000.
bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Each case changes one field and renders without normalizing first, so the renderer itself has to
// deliver the fallback. Neighbouring cases fix the edges: a body limit of 1024 is kept and becomes
// 1024 * 1048576 = 1073741824, while 1025 drops back to 13631488. A rejected debug level, 7 or -1,
// removes the debug log directives altogether.
TEST(ModSecurity, SettingsOutsideTheirRangeFallBack) {
  struct Case {
    const char* name;
    std::function<void(config::ModSecuritySettings&)> set;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"engine is case-sensitive",
       [](auto& s) { s.Engine = "on"; },
       {"  SecRuleEngine DetectionOnly\n"},
       {}},
      {"engine off", [](auto& s) { s.Engine = "Off"; }, {"  SecRuleEngine Off\n"}, {}},
      {"body limit 0",
       [](auto& s) { s.RequestBodyLimitMB = 0; },
       {"  SecRequestBodyLimit 13631488\n"},
       {}},
      {"body limit 1024",
       [](auto& s) { s.RequestBodyLimitMB = 1024; },
       {"  SecRequestBodyLimit 1073741824\n"},
       {}},
      {"body limit 1025",
       [](auto& s) { s.RequestBodyLimitMB = 1025; },
       {"  SecRequestBodyLimit 13631488\n"},
       {}},
      {"match limit 999",
       [](auto& s) { s.PCREMatchLimit = 999; },
       {"  SecPcreMatchLimit 100000\n  SecPcreMatchLimitRecursion 100000\n"},
       {}},
      {"match limit 5000000",
       [](auto& s) { s.PCREMatchLimit = 5000000; },
       {"  SecPcreMatchLimit 5000000\n  SecPcreMatchLimitRecursion 5000000\n"},
       {}},
      {"debug 9",
       [](auto& s) { s.DebugLogLevel = 9; },
       {"  SecDebugLog /var/log/apache2/modsec_debug.log\n  SecDebugLogLevel 9\n"},
       {}},
      {"debug 7", [](auto& s) { s.DebugLogLevel = 7; }, {}, {"SecDebugLog"}},
      {"debug -1", [](auto& s) { s.DebugLogLevel = -1; }, {}, {"SecDebugLog"}},
      {"relative audit log",
       [](auto& s) { s.AuditLogPath = "logs/audit.log"; },
       {"  SecAuditLog /var/log/apache2/modsec_audit.log\n"},
       {}},
      {"piped audit log",
       [](auto& s) { s.AuditLogPath = "|/bin/sh -c id"; },
       {"  SecAuditLog /var/log/apache2/modsec_audit.log\n"},
       {"/bin/sh"}},
      {"native audit format", [](auto& s) { s.AuditFormat = "Native"; }, {}, {"SecAuditLogFormat"}},
      {"response body",
       [](auto& s) { s.ResponseBodyAccess = true; },
       {"  SecResponseBodyAccess On\n  SecRequestBodyLimit",
        "  SecResponseBodyLimit 524288\n  SecResponseBodyLimitAction ProcessPartial\n"},
       {}},
      {"custom rules",
       [](auto& s) { s.CustomRules = "SecRule ARGS \"@rx x\" \"id:1,deny\"\n\n"; },
       {"\n\n  # --- custom rules (panel) ---\nSecRule ARGS \"@rx x\" "
        "\"id:1,deny\"\n</IfModule>\n"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for every case, so that a bad value set by one cannot leak into the next.
    config::ModSecuritySettings s = defaults();
    c.set(s);
    std::string text = RenderModSecurity(s);
    for (const auto& p : c.present) EXPECT_TRUE(has(text, p)) << p << "\n" << text;
    for (const auto& a : c.absent) EXPECT_FALSE(has(text, a)) << a << "\n" << text;
  }
  std::string text = RenderModSecurity(defaults());
  EXPECT_TRUE(has(text, "  SecAuditLogFormat JSON\n  SecAuditLog "));
  // With no custom rules, the include of the administrator's files is the last directive of the
  // block. The custom rules case above pins the other ending: the text follows under its own
  // heading, and its two trailing newlines shrink to one before the closing tag.
  EXPECT_TRUE(
      has(text, "\n  IncludeOptional /etc/modsecurity/panel-rules/*.conf\n\n</IfModule>\n"));
  // Commas, semicolons, spaces, tabs and newlines all separate. A token that is not purely digits
  // is dropped whole, not trimmed to its digits: abc12 gives nothing, and 1-3 is neither expanded
  // nor split. The order of the input is kept.
  EXPECT_EQ(ruleIDList("942100,920350;abc12 1-3\t\n 7 "),
            (std::vector<std::string>{"942100", "920350", "7"}));
  EXPECT_TRUE(ruleIDList("tag:sqli, 10-20").empty());
}

// An empty result means the name is refused. Directories are cut off before a name is judged, so a
// path climbing upwards ends as its last component. The ending is added by kind: x.conf is
// complete as a rule but becomes x.conf.data as data, and a .disabled ending is removed first. A
// run of dots disappears, as in a..b, while a single dot stays.
TEST(ModSecurity, FileNamesAreReducedToPlainNames) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {sanitizeCRS("crs-setup.conf"), ""},
      {sanitizeCRS("REQUEST-920-PROTOCOL-ENFORCEMENT.conf.bak"), ""},
      {sanitizeCRS("../../REQUEST-920-PROTOCOL-ENFORCEMENT.conf"),
       "REQUEST-920-PROTOCOL-ENFORCEMENT.conf"},
      {ensurePanelExt("rule", "block"), "block.conf"},
      {ensurePanelExt("rule", "block.conf.disabled"), "block.conf"},
      {ensurePanelExt("data", "list"), "list.data"},
      {ensurePanelExt("data", "x.conf"), "x.conf.data"},
      {ensurePanelExt("rule", " ../../etc/passwd "), "passwd.conf"},
      {keepFilenameChars("a..b"), "ab"},
      {keepFilenameChars("my rules!.conf"), "myrules.conf"},
      {keepFilenameChars("...."), ""},
      {friendlyCRSName("REQUEST-999-MY-LOCAL-RULES.conf"), "My Local Rules"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The accepted cases guard against refusing too much: a pipe inside a regular expression is
// harmless, and so is a piped log in a comment line. The refused ones show that directive and
// action names match in any letter case and that an action on a continued line is still found.
TEST(ModSecurity, RuleTextsThatRunProgramsAreRefused) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"SecRule ARGS \"@rx (a|b)\" \"id:10,phase:2,deny,log\"", true},
      {"# SecAuditLog |/bin/sh\nSecRuleEngine On", true},
      {"SecRule ARGS \"@rx x\" \"id:11,phase:2,pass,\\\n  EXEC:/tmp/run.sh\"", false},
      {"SecAuditLog \"|/usr/bin/logger\"", false},
      {"  secguardianlog |/usr/local/bin/guard", false},
      {"Include /etc/shadow", false},
      {"LoadModule evil_module /tmp/evil.so", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The result converts to true on success, so this compares the verdict alone and leaves the
    // wording of the error open.
    EXPECT_EQ(bool(CheckRuleText(c.text)), c.ok);
  }
}

TEST(ModSecurity, CRSLoaderFollowsTheSettingsAndTheRuleDirectory) {
  config::ModSecuritySettings s = defaults();
  // Switched off, the loader is still a file with text, but holds comments alone, so Apache can
  // include it and load no rules.
  EXPECT_EQ(RenderCRSLoader(s),
            "# Disabled by Panel — CRS is loaded via /etc/modsecurity/zz-panel.conf\n"
            "# CRS is disabled in the panel.\n");
  s.CRS = true;
  s.ParanoiaLevel = 2;
  // Both names are asked to be off, but with different outcomes: 901 is still included because the
  // initialisation file cannot be disabled, while 942 turns into a comment line.
  s.DisabledCRSFiles = {"REQUEST-901-INITIALIZATION.conf",
                        "REQUEST-942-APPLICATION-ATTACK-SQLI.conf"};
  // The word that is not a number is left out of the removal line. That line has to follow the
  // last include, because SecRuleRemoveById affects rules already defined when it is read.
  s.DisabledRuleIDs = "942100,920350;word";
  std::string text = RenderCRSLoader(s);
  for (const char* want : {
           "Include /etc/modsecurity/crs/crs-setup.conf\n",
           "setvar:tx.paranoia_level=2,setvar:tx.blocking_paranoia_level=2\"\n",
           "IncludeOptional /usr/share/modsecurity-crs/rules/REQUEST-901-INITIALIZATION.conf\n",
           "# (disabled in panel) REQUEST-942-APPLICATION-ATTACK-SQLI.conf\n",
           "IncludeOptional /etc/modsecurity/crs/RESPONSE-999-EXCLUSION-RULES-AFTER-CRS.conf\n"
           "SecRuleRemoveById 942100 920350\n",
       }) {
    EXPECT_TRUE(has(text, want)) << want << "\n" << text;
  }
  EXPECT_FALSE(has(text, "id:900000")) << "clashes with an uncommented crs-setup.conf";
  // This text is itself stored as owasp-crs.load, so a line naming that file would have Apache
  // include it from within itself.
  EXPECT_FALSE(has(text, "owasp-crs.load"));

  // Without a rule directory: the catalog, nothing present, the initialisation file locked on.
  system::testing::InPrivateNamespaces([] {
    system::testing::MountTmpfs("/usr/share/modsecurity-crs");
    system::testing::MountTmpfs("/etc/modsecurity");
    std::vector<CRSFileState> files = CRSFilesFor({"REQUEST-901-INITIALIZATION.conf"});
    // A fatal check, since the entries are indexed below. With no rule directory the list comes
    // from the catalog, hence a fixed count.
    ASSERT_EQ(files.size(), 32u);
    EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                               [](auto& a, auto& b) { return a.File < b.File; }));
    for (const auto& f : files) EXPECT_FALSE(f.Present) << f.File;
    EXPECT_EQ(files[0].File, "REQUEST-901-INITIALIZATION.conf");
    EXPECT_TRUE(files[0].Locked && files[0].On && files[0].Core);
    EXPECT_EQ(ReadCRSFile("REQUEST-920-PROTOCOL-ENFORCEMENT.conf").error().message(),
              "CRS is not installed");
    // The name is judged before the installation: the rule set is absent here too, yet the error
    // is about the name.
    EXPECT_EQ(ReadCRSFile("crs-setup.conf").error().message(), "invalid file name");
    config::ModSecuritySettings on = defaults();
    on.CRS = true;
    EXPECT_TRUE(has(RenderCRSLoader(on), "rule files were not found"));
    WriteFile("/usr/share/modsecurity-crs/rules/REQUEST-999-MY-LOCAL-RULES.conf", "#\n");
    files = CRSFilesFor({});
    // One file in the rule directory is enough to replace the catalog: the list shrinks from 32
    // entries to 1. The catalog does not describe this file, so its title is built from the file
    // name and its description is the general one.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].Name, "My Local Rules");
    EXPECT_EQ(files[0].Desc, "OWASP Core Rule Set protection.");
    EXPECT_TRUE(files[0].Present);
  });
}

// The firewall on with the rule set in front of a real Apache, then off again.
TEST(ModSecurity, FirewallBlocksAnInjectionAndSwitchesOffCleanly) {
  InApacheSandbox(
      [](system::testing::FakeTools& tools) {
        const std::string stock = ReadText(kCRSLoader);
        // Guards the comparisons below: if the loader were missing and read as empty, matching it
        // against another missing file would prove nothing.
        ASSERT_FALSE(stock.empty());
        config::ModSecuritySettings s = defaults();
        // DetectionOnly would log the injection and let it through, so the 403 expected below
        // needs the engine fully on.
        s.Engine = "On";
        s.CRS = true;
        base::StringWriter log;
        auto r = ApplyModSecurity(true, log, s);
        ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
        EXPECT_TRUE(SecurityModuleEnabled());
        // ModSecurity 2 depends on unique_id, so switching the firewall on has to enable this
        // module as well.
        EXPECT_TRUE(ModuleEnabled("unique_id"));
        EXPECT_EQ(ReadText(kModSecPanelConf), RenderModSecurity(s));
        EXPECT_EQ(ReadText(kCRSLoader), RenderCRSLoader(s));
        // The package's own loader is diverted, kept byte for byte beside the panel's.
        EXPECT_EQ(ReadText(kCRSLoaderStock), stock);
        // Asks dpkg where the package's version of the loader now belongs. The answer must be the
        // stock path, so that a package upgrade writes there and leaves the panel's loader alone.
        auto truename = system::RunOutput("dpkg-divert", {"--truename", kCRSLoader});
        ASSERT_TRUE(truename);
        EXPECT_EQ(base::TrimSpace(*truename), kCRSLoaderStock);
        // Rule files name their data files relative to their own directory. An edited copy in
        // panel-crs therefore needs those data files beside it, and they are put there even before
        // any rule file is edited.
        EXPECT_TRUE(PathExists("/etc/modsecurity/panel-crs/sql-errors.data"));
        EXPECT_NE(tools.calls().find("systemctl reload apache2"), std::string::npos);
        {
          // The enclosing block ends the life of this object before the firewall is switched off
          // below.
          testing::ApacheDaemon apache;
          ASSERT_TRUE(apache.ok());
          // Yields the HTTP status and discards the body. If curl itself fails, the returned text
          // cannot be mistaken for a status.
          auto code = [](const std::string& url) {
            auto out =
                system::RunOutput("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", url});
            return out ? *out : std::string("curl failed");
          };
          // The control request: the same page and parameter with a harmless value. It shows that
          // the 403 for the next one, which decodes to 1' OR 1=1--, is caused by the value and not
          // by the page.
          EXPECT_EQ(code("http://127.0.0.1/?id=1"), "200");
          EXPECT_EQ(code("http://127.0.0.1/?id=1'%20OR%201=1--"), "403");
        }

        // Off: the panel's file goes, the package's loader returns and is the package's again.
        base::StringWriter log2;
        auto off = ApplyModSecurity(false, log2, s);
        ASSERT_TRUE(off) << off.error().message() << "\n" << log2.str();
        EXPECT_FALSE(PathExists(kModSecPanelConf));
        EXPECT_FALSE(SecurityModuleEnabled());
        // Switching off disables the firewall's own module and leaves unique_id enabled.
        EXPECT_TRUE(ModuleEnabled("unique_id"));
        EXPECT_EQ(ReadText(kCRSLoader), stock);
        EXPECT_FALSE(PathExists(kCRSLoaderStock));
        auto listed = system::RunOutput("dpkg-divert", {"--listpackage", kCRSLoader});
        ASSERT_TRUE(listed);
        // dpkg-divert prints LOCAL or a package name for a diverted path and nothing otherwise, so
        // empty output means the diversion is gone.
        EXPECT_EQ(base::TrimSpace(*listed), "");
        EXPECT_EQ(std::system("apache2ctl configtest >/dev/null 2>&1"), 0);
      },
      true);
}

TEST(ModSecurity, FailedChangesPutEverythingBack) {
  InApacheSandbox([](system::testing::FakeTools& tools) {
    // The package's loader as it was before any change; both rollbacks to the package's state
    // further down are compared with it.
    const std::string stock = ReadText(kCRSLoader);
    // The rule set cannot be installed here: apt-get fails. The firewall goes on without it.
    system::testing::TempDir away("webstack-crs");
    // Hides the rules, the loader and the setup directory together, so that the rule set counts as
    // missing and an installation is attempted. The commands are chained, so a failed move gives a
    // nonzero status and stops the test.
    const std::string mvAway = "mv /usr/share/modsecurity-crs/rules " + away.path() +
                               "/rules && mv " + kCRSLoader + " " + away.path() +
                               "/ && mv /etc/modsecurity/crs " + away.path() + "/etc";
    ASSERT_EQ(std::system(mvAway.c_str()), 0);
    config::ModSecuritySettings s = defaults();
    s.CRS = true;
    base::StringWriter log;
    auto r = ApplyModSecurity(true, log, s);
    ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
    EXPECT_TRUE(has(log.str(), "==> installing modsecurity-crs (OWASP Core Rule Set)\n"));
    EXPECT_TRUE(has(log.str(), "!! CRS package unavailable — applying without CRS\n"));
    EXPECT_TRUE(has(ReadText(kModSecPanelConf), "SecRuleEngine DetectionOnly"));
    // The loader was moved away above, so its absence shows that applying without the rule set did
    // not create one.
    EXPECT_FALSE(PathExists(kCRSLoader));
    const std::string mvBack = "mv " + away.path() + "/rules /usr/share/modsecurity-crs/ && mv " +
                               away.path() + "/owasp-crs.load /usr/share/modsecurity-crs/ && mv " +
                               away.path() + "/etc /etc/modsecurity/crs";
    ASSERT_EQ(std::system(mvBack.c_str()), 0);
    // The settings still ask for the rule set, so repeating the same call now brings it in: the
    // fallback did not change the caller's wish.
    ASSERT_TRUE(ApplyModSecurity(true, log, s));
    EXPECT_TRUE(has(ReadText(kCRSLoader), "Include /etc/modsecurity/crs/crs-setup.conf\n"));

    // An edited rule file with a syntax error: the copy and the loader keep their bytes.
    s.Engine = "On";
    const std::string name = "REQUEST-920-PROTOCOL-ENFORCEMENT.conf";
    const std::string copy = std::string(kPanelCRSDir) + "/" + name;
    const std::string loader = ReadText(kCRSLoader);
    base::StringWriter log2;
    // The first line is a valid rule and the second an unknown directive, so it takes Apache's own
    // test to refuse the text.
    auto bad =
        SaveCRSFile(name, "SecRule ARGS \"@rx x\" \"id:1,phase:2,deny\"\nSecNoSuch 1\n", log2, s);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "edited rule failed validation — reverted");
    // No copy existed before the attempt, so restoring the old state means removing the file, not
    // leaving it empty.
    EXPECT_FALSE(PathExists(copy));
    EXPECT_EQ(ReadText(kCRSLoader), loader);

    // A good copy is loaded in place of the stock file, until it is reset.
    auto original = ReadCRSFile(name);
    ASSERT_TRUE(original);
    base::StringWriter log3;
    // The loader includes the copy instead of the package's file, not in addition to it, so an
    // edit has to carry the complete original text.
    auto good = SaveCRSFile(name, *original + "\n# local change\n", log3, s);
    ASSERT_TRUE(good) << good.error().message() << "\n" << log3.str();
    EXPECT_TRUE(has(ReadText(kCRSLoader), "IncludeOptional " + copy + "\n"));
    // Reading prefers the edited copy over the package's file, so an editor opened again shows the
    // saved change.
    EXPECT_TRUE(has(*ReadCRSFile(name), "# local change"));
    ASSERT_TRUE(ResetCRSFile(name, log3, s));
    EXPECT_FALSE(PathExists(copy));
    EXPECT_TRUE(has(ReadText(kCRSLoader), "rules/" + name + "\n"));
    EXPECT_TRUE(has(log3.str(), "==> reset " + name + " to the default rules\n"));

    // A reload that fails takes the firewall back off, modules included.
    ASSERT_TRUE(ApplyModSecurity(false, log3, s));
    // Confirms the starting state for the failing reload: the rollback below must arrive at
    // exactly this loader.
    EXPECT_EQ(ReadText(kCRSLoader), stock);
    // Makes the very last step fail. By then the files are written, the modules enabled and the
    // configuration tested, so the rollback has to undo all of it.
    tools.Add("systemctl", "exit 1");
    base::StringWriter log4;
    auto rl = ApplyModSecurity(true, log4, s);
    ASSERT_FALSE(rl);
    EXPECT_EQ(rl.error().message(), "apache reload failed — reverted");
    EXPECT_FALSE(PathExists(kModSecPanelConf));
    EXPECT_FALSE(SecurityModuleEnabled());
    EXPECT_EQ(ReadText(kCRSLoader), stock);

    // Custom rules that would run a program never reach the file.
    tools.Add("systemctl");
    // The firewall is off at this point, so the missing settings file checked below means that the
    // refused text was not written at all.
    s.CustomRules = "SecRule ARGS \"@rx x\" \"id:5,phase:2,pass,exec:/bin/true\"";
    auto ex = ApplyModSecurity(true, log4, s);
    ASSERT_FALSE(ex);
    EXPECT_TRUE(has(ex.error().message(), "exec:")) << ex.error().message();
    EXPECT_FALSE(PathExists(kModSecPanelConf));
  });
}

TEST(ModSecurity, PanelFilesAreTestedToggledAndDeleted) {
  InApacheSandbox([](system::testing::FakeTools&) {
    config::ModSecuritySettings s = defaults();
    base::StringWriter log;
    // The administrator's rule files are included from the panel's settings file, so the firewall
    // must be on for Apache's test to read them.
    ASSERT_TRUE(ApplyModSecurity(true, log, s)) << log.str();

    // Saved before the rule that names it: the data file is opened while the configuration is
    // read, so the opposite order would fail the test. The name gains its .data ending here, which
    // the rule has to spell out.
    ASSERT_TRUE(SavePanelFile("data", "bad-agents", "sqlmap\nnikto\n", log));
    const std::string rule =
        "SecRule REQUEST_HEADERS:User-Agent \"@pmFromFile "
        "/etc/modsecurity/panel-data/bad-agents.data\" \"id:10001,phase:1,deny,status:403\"\n";
    auto saved = SavePanelFile("rule", "agents", rule, log);
    ASSERT_TRUE(saved) << saved.error().message() << "\n" << log.str();
    EXPECT_TRUE(has(log.str(), "==> saved agents.conf\n"));
    auto broken = SavePanelFile("rule", "agents", "SecNoSuch on\n", log);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "rule file invalid — not saved");
    // The failed save was aimed at an existing file, so the earlier content must be back, not just
    // the bad text gone.
    EXPECT_EQ(*ReadPanelFile("rule", "agents.conf"), rule);
    // The limit is 8 << 20 = 8388608 bytes, and this text is one byte longer.
    EXPECT_FALSE(SavePanelFile("rule", "big", std::string(kMaxRuleFileBytes + 1, '#'), log));

    // A test text never appears among the live rules, and is judged against the configuration.
    EXPECT_TRUE(TestPanelRules("SecRule ARGS \"@rx y\" \"id:10002,phase:2,deny\"", log));
    EXPECT_TRUE(has(log.str(), "==> rules are valid\n"));
    // The id 10001 already belongs to the saved agents.conf, and ModSecurity refuses a duplicate
    // id. The failure therefore proves that the text was tested together with the live rules.
    auto dup = TestPanelRules("SecRule ARGS \"@rx y\" \"id:10001,phase:2,deny\"", log);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "rules did NOT pass validation");
    EXPECT_FALSE(PathExists("/etc/modsecurity/panel-rules/_panel_test.conf"));

    std::vector<PanelFile> files = ListPanelFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].Name, "agents.conf");
    EXPECT_EQ(files[1].Name, "bad-agents.data");
    // The size counts bytes, newlines included: 7 for the first line and 6 for the second.
    EXPECT_EQ(files[1].Size, 13);

    ASSERT_TRUE(TogglePanelFile("rule", "agents", true, log));
    EXPECT_TRUE(PathExists("/etc/modsecurity/panel-rules/agents.conf.disabled"));
    EXPECT_TRUE(ListPanelFiles()[0].Disabled);
    // A disabled file is listed and read under its plain name; the ending exists on disk alone.
    EXPECT_EQ(*ReadPanelFile("rule", "agents.conf"), rule);
    base::StringWriter quiet;
    // Disabling what is already disabled is an error. It gets a writer of its own because the
    // shared log holds earlier lines.
    EXPECT_FALSE(TogglePanelFile("rule", "agents", true, quiet));
    EXPECT_EQ(quiet.str(), "") << "nothing tested or reloaded";
    ASSERT_TRUE(TogglePanelFile("rule", "agents.conf.disabled", false, log));

    // The rule still reads the data file: the configuration breaks, the file stays deleted.
    auto del = DeletePanelFile("data", "bad-agents.data", log);
    // An error here does not mean that nothing happened: deleting is not rolled back when the
    // remaining configuration fails its test.
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().message(), "config invalid after delete");
    EXPECT_EQ(ReadPanelFile("data", "bad-agents").error().message(), "file not found");
    // Works from a broken configuration, because removing the rule also removes the reference to
    // the missing data file.
    ASSERT_TRUE(DeletePanelFile("rule", "agents", log));
    EXPECT_TRUE(ListPanelFiles().empty());
  });
}

// The scheme is compared exactly, so even HTTPS in capitals is refused. No sandbox or server is
// needed, since the refusal comes before any connection.
TEST(ModSecurity, DownloadsComeOnlyOverHTTPS) {
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"ftp://rules.example/local.conf", "URL must start with https://"},
      {"HTTPS://rules.example/local.conf", "URL must start with https://"},
      {"http://rules.example/local.conf", "URL must start with https://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    base::StringWriter log;
    auto r = FetchRemoteRules(c.url, "", log);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // An accepted address would first log a downloading line, so an empty log shows that the check
    // comes earlier.
    EXPECT_EQ(log.str(), "");
  }
}

// Serves fixed answers over TLS with a self-signed certificate for 127.0.0.1.
constexpr char kRuleServer[] = R"py(
import http.server, ssl, sys
RULE = b'SecRule ARGS:probe "@streq 1" "id:10101,phase:1,deny,status:403"\n'
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        if self.path == "/rules/local.conf": self.reply(200, RULE)
        elif self.path == "/big.conf": self.reply(200, b"#" * (9 << 20))
        elif self.path == "/exec.conf": self.reply(200, b'SecAction "id:10102,phase:1,pass,exec:/bin/true"\n')
        elif self.path == "/to-http": self.reply(302, b"", "http://127.0.0.1:1/rules/local.conf")
        elif self.path == "/moved": self.reply(301, b"", "/rules/other.conf")
        elif self.path == "/rules/other.conf": self.reply(200, RULE.replace(b"10101", b"10103"))
        else: self.reply(404, b"no")
    def reply(self, code, body, location=None):
        self.send_response(code)
        if location: self.send_header("Location", location)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
srv = http.server.HTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)py";

TEST(ModSecurity, DownloadedRulesPassTheSameChecks) {
  InApacheSandbox(
      [](system::testing::FakeTools&) {
        system::testing::TempDir dir("webstack-fetch");
        const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
        // The certificate is self-signed and so serves as its own authority for the client below.
        // The address stands in subjectAltName because that is where a client looks when it
        // connects to an IP address.
        ASSERT_EQ(
            std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                         "-nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                         "-keyout " +
                         key + " -out " + cert + " >/dev/null 2>&1")
                            .c_str()),
            0);
        WriteFile(dir.path() + "/server.py", kRuleServer);
        // Carries the port number back from the server, which binds to port 0 and lets the system
        // choose a free one.
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
          ::dup2(out[1], 1);
          ::execlp("python3", "python3", (dir.path() + "/server.py").c_str(), cert.c_str(),
                   key.c_str(), nullptr);
          ::_exit(127);
        }
        ::close(out[1]);
        char buf[16] = {};
        // Waits until the server has printed its port, which it does once it is listening. The
        // parent has closed its own writing end, so a server that dies early gives end of file and
        // a failed check instead of an endless wait. One byte of the zeroed buffer is held back to
        // keep the string terminated.
        ASSERT_GT(::read(out[0], buf, sizeof buf - 1), 0);
        const std::string base = "https://127.0.0.1:" + std::string(buf, std::strcspn(buf, "\n"));

        config::ModSecuritySettings s = defaults();
        base::StringWriter log;
        ASSERT_TRUE(ApplyModSecurity(true, log, s)) << log.str();
        httpc::Client client({.tls = {.verify = httpc::Verify::kCAFile, .caFile = cert}});
        struct Case {
          // An empty name takes the file name from the URL, and an empty error means success. The
          // two good answers use ids 10101 and 10103, since both files end up live together and a
          // shared id would be refused. The large answer has 9 << 20 = 9437184 bytes, above the
          // limit of 8388608.
          std::string path, name, error;
        } cases[] = {
            {"/rules/local.conf", "", ""},
            {"/moved", "moved-here", ""},
            {"/nothing", "", "download failed: HTTP 404"},
            {"/big.conf", "", "download failed: the file is larger than 8 MiB"},
            {"/exec.conf", "", "rules line 1: running a program (exec:) is not allowed"},
            {"/to-http", "", "download failed: redirected away from https"},
        };
        for (const Case& c : cases) {
          SCOPED_TRACE(c.path);
          base::StringWriter flog;
          auto r = detail::fetchRemoteRules(base + c.path, c.name, flog, client);
          // The downloading line is written before the outcome is known, so it is expected for
          // failing cases too.
          EXPECT_TRUE(flog.str().starts_with("==> downloading " + base + c.path + "\n"));
          if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().message() << "\n" << flog.str();
          } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
          }
        }
        std::vector<std::string> names;
        for (const auto& f : ListPanelFiles()) names.push_back(f.Name);
        // Four of the six downloads failed, and none of them left a file behind.
        EXPECT_EQ(names, (std::vector<std::string>{"local.conf", "moved-here.conf"}));
        // The system's authorities do not know this server.
        base::StringWriter ulog;
        EXPECT_FALSE(FetchRemoteRules(base + "/rules/local.conf", "x", ulog));
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        ::close(out[0]);
      },
      true);
}

}  // namespace
}  // namespace panel::webstack
