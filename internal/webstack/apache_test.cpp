/*
 * Checks the Apache module rules, MPM switching, snapshots and skeleton copy by their visible
 * results: enabled modules, file contents, log text and recorded tool calls. The desired-set and
 * directive rules are tables of plain inputs and expected sets. Tests that change Apache or nginx
 * use absolute paths such as /etc/apache2 and real command names, so their bodies must stay inside
 * the InApacheSandbox callback. There each test first sets a known state with a2enmod, a2dismod or
 * WriteFile, then calls the function under test, and only then reads the state back.
 */
#include "internal/webstack/apache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/webstack/sandbox_test.h"

namespace panel::webstack {
namespace {

using testing::InApacheSandbox;
using testing::ReadText;
using testing::WriteFile;

bool has(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Keeps only the keys mapped to true, so a module marked false and a module absent from the map
// compare as equal.
std::set<std::string> wantedKeys(const std::map<std::string, bool>& m) {
  std::set<std::string> out;
  for (const auto& [k, on] : m) {
    if (on) out.insert(k);
  }
  return out;
}

// Covers the rule set alone, with no host state. In the first case ssl and headers are chosen for
// backend-plain: ssl is dropped because the role decides it, headers stays, and remoteip and
// proxy_http are added.
TEST(ApacheModules, DesiredSetFollowsLocksRolesDepsAndMPM) {
  // These five are expected in every case, even with an empty choice or no role, so each row lists
  // only what comes on top of them.
  const std::set<std::string> core = {"proxy", "proxy_fcgi", "rewrite", "setenvif", "filter"};
  auto with = [&](std::set<std::string> more) {
    more.insert(core.begin(), core.end());
    return more;
  };
  struct Case {
    const char* name;
    std::vector<std::string> selected;
    const char* mpm;
    const char* role;
    std::set<std::string> want;
  } cases[] = {
      {"auto role beats the choice",
       {"ssl", "headers"},
       "event",
       "backend-plain",
       with({"headers", "remoteip", "proxy_http"})},
      {"public brings TLS without asking",
       {},
       "event",
       "public",
       with({"ssl", "socache_shmcb", "http2", "proxy_http"})},
      {"no role drops every role module", {"ssl", "remoteip", "http2"}, "event", "", with({})},
      {"deps outside the catalog are wanted", {"dav"}, "event", "", with({"dav", "dav_fs"})},
      {"prefork drops threaded CGI", {"cgi", "cgid"}, "prefork", "", with({"cgi"})},
      {"event drops prefork CGI", {"cgi", "cgid"}, "event", "", with({"cgid"})},
      {"backend-tls",
       {"brotli"},
       "worker",
       "backend-tls",
       with({"brotli", "ssl", "socache_shmcb", "http2", "remoteip", "proxy_http"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, bool> choice;
    // Only chosen modules enter the map. The others are absent rather than false, and the function
    // must cope with that.
    for (const auto& k : c.selected) choice[k] = true;
    EXPECT_EQ(wantedKeys(detail::reconcileDesired(choice, c.mpm, c.role)), c.want);
  }
}

TEST(ApacheModules, CatalogViewDependsOnMPMAndRole) {
  auto keys = [](const std::vector<ApacheModuleInfo>& rows) {
    std::vector<std::string> k;
    for (const auto& r : rows) k.push_back(r.Key);
    return k;
  };
  // An absent key yields a default row with empty strings, so a check that expects a non-empty
  // text also proves that the row is there.
  auto find = [](const std::vector<ApacheModuleInfo>& rows, std::string_view key) {
    for (const auto& r : rows) {
      if (r.Key == key) return r;
    }
    return ApacheModuleInfo{};
  };
  EXPECT_EQ(ApacheCatalog().size(), 27u);
  auto prefork = ApacheModulesFor("prefork", "backend-plain");
  // 27 catalog rows less cgid, which does not exist under prefork.
  EXPECT_EQ(prefork.size(), 26u);
  EXPECT_FALSE(has(keys(prefork), "cgid"));
  EXPECT_EQ(find(prefork, "http2").MPMWarning,
            "HTTP/2 works poorly with the prefork MPM — switch to event or worker.");
  EXPECT_EQ(find(prefork, "remoteip").Relevance, "required");
  // Behind a front end that terminates TLS, Apache has no use for ssl; remoteip is required there
  // instead.
  EXPECT_EQ(find(prefork, "ssl").Relevance, "not-needed");
  EXPECT_EQ(find(prefork, "headers").Relevance, "");
  auto event = ApacheModulesFor("event", "public");
  // The reverse of the prefork view: the threaded MPM hides cgi and shows cgid, and the HTTP/2
  // warning disappears.
  EXPECT_FALSE(has(keys(event), "cgi"));
  EXPECT_TRUE(has(keys(event), "cgid"));
  EXPECT_EQ(find(event, "http2").MPMWarning, "");
}

TEST(ApacheModules, ApplyEnablesTheChoiceAndDisablesForbiddenModules) {
  InApacheSandbox([](system::testing::FakeTools& tools) {
    // The start state mixes the cases: userdir is forbidden, macro is a form switch that will be
    // left off, headers is on but not posted, and status and deflate are off.
    ASSERT_EQ(std::system("a2enmod -q userdir headers macro; a2dismod -q -f status deflate"), 0);
    base::StringWriter log;
    // The allowed set is empty, so no forbidden module is excused, and posting php8.3 must not
    // make the apply fail.
    auto r = ApplyApacheModules({"include", "php8.3", "deflate"}, "event", "public", {}, log);
    ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
    // deflate and status are not on the form: they keep their state, whatever was posted.
    for (const char* on : {"include", "headers", "filter", "ssl", "socache_shmcb", "proxy_fcgi"}) {
      EXPECT_TRUE(ModuleEnabled(on)) << on;
    }
    for (const char* off : {"userdir", "macro", "remoteip", "status", "deflate"}) {
      // userdir goes because it is forbidden, macro because its switch was not posted; remoteip
      // stays off because the public role does not want it.
      EXPECT_FALSE(ModuleEnabled(off)) << off;
    }
    EXPECT_NE(log.str().find("==> disabling incompatible module userdir\n"), std::string::npos);
    EXPECT_NE(log.str().find("==> apache2ctl configtest\n"), std::string::npos);
    EXPECT_NE(log.str().find("==> Apache modules applied\n"), std::string::npos);
    EXPECT_NE(tools.calls().find("systemctl restart apache2"), std::string::npos);
  });
}

TEST(ApacheModules, TickingOneModuleLeavesTheFirewallAndTheModulesOffTheFormAsTheyWere) {
  InApacheSandbox([](system::testing::FakeTools&) {
    // Of the modules enabled here only include is a switch of the form, so posting macro alone may
    // turn off include and nothing else.
    ASSERT_EQ(std::system("a2enmod -q security2 evasive headers reqtimeout expires include "
                          ">/dev/null; a2dismod -q -f macro"),
              0);
    base::StringWriter log;
    auto r = ApplyApacheModules({"macro"}, "event", "public", {}, log);
    ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
    for (const char* on : {"macro", "security2", "evasive", "headers", "reqtimeout", "expires"}) {
      EXPECT_TRUE(ModuleEnabled(on)) << on;
    }
    EXPECT_FALSE(ModuleEnabled("include")) << "a switch of the form left off goes off";
  });
}

TEST(ApacheModules, AModuleASiteUsesIsNeverSwitchedOff) {
  InApacheSandbox([](system::testing::FakeTools& tools) {
    ASSERT_EQ(std::system("a2enmod -q include macro headers >/dev/null"), 0);
    // Site a uses headers in its own vhost and include only through the custom snippet, so finding
    // the second needs the nested IncludeOptional to be followed. Site b uses include through an
    // argument of Options.
    WriteFile("/var/lib/sites/a/apache.conf",
              "<VirtualHost *:80>\n    ServerName a.example\n"
              "    Header always set Strict-Transport-Security \"max-age=60\"\n"
              "    IncludeOptional \"/var/lib/sites/a/custom/apache.conf\"\n</VirtualHost>\n");
    WriteFile("/var/lib/sites/a/custom/apache.conf", "SSILegacyExprParser on\n");
    WriteFile("/var/lib/sites/b/apache.conf",
              "<VirtualHost *:80>\n    ServerName b.example\n    Options +Includes\n"
              "</VirtualHost>\n");
    // The search for site files starts from this list; a vhost that it does not name would not
    // count as a use.
    WriteFile("/etc/apache2/sites-enabled/zz-panel-sites.conf",
              "IncludeOptional \"/var/lib/sites/a/apache.conf\"\nIncludeOptional "
              "\"/var/lib/sites/b/apache.conf\"\n");
    auto uses = ModulesSitesUse();
    EXPECT_EQ(uses["headers"], (std::vector<std::string>{"a.example"}));
    EXPECT_EQ(uses["include"], (std::vector<std::string>{"a.example", "b.example"}));

    base::StringWriter log;
    // The empty choice would switch off both include and macro. The error names only include: no
    // site uses macro, and headers, though used by site a, is not on the form and keeps its state.
    auto r = ApplyApacheModules({}, "event", "public", {}, log);
    ASSERT_FALSE(r) << log.str();
    EXPECT_EQ(r.error().message(),
              "SSI (Include) cannot be switched off: the sites a.example, b.example use it");
    EXPECT_EQ(CheckModuleChoice({}, "event", "public").error().message(), r.error().message());
    EXPECT_TRUE(ModuleEnabled("include"));
    EXPECT_TRUE(ModuleEnabled("macro")) << "nothing changes when the choice is refused";
    // The refusal comes before any service command, so the running Apache is not touched.
    EXPECT_EQ(tools.calls().find("systemctl"), std::string::npos);
    // Keeping include is enough; macro may go because no site needs it.
    EXPECT_TRUE(CheckModuleChoice({"include"}, "event", "public"));
  });
}

// The first word alone does not decide: Options gives nothing for -Indexes but include for
// +Includes. CGI lines give both cgi and cgid, since which of them exists depends on the MPM.
TEST(ApacheModules, DirectivesNameTheModulesTheyNeed) {
  struct Case {
    const char* line;
    std::vector<std::string> keys;
  } cases[] = {
      {"    Header always set Strict-Transport-Security \"max-age=1\"", {"headers"}},
      {"RequestHeader unset Proxy", {"headers"}},
      {"# Header set X 1", {}},
      {"ExpiresActive On", {"expires"}},
      {"AddOutputFilterByType DEFLATE text/html", {"deflate"}},
      {"SetOutputFilter BROTLI_COMPRESS;DEFLATE", {"deflate", "brotli"}},
      {"<Macro VHost $n>", {"macro"}},
      {"Use VHost a", {"macro"}},
      {"SecRuleEngine Off", {"security2"}},
      {"DOSPageCount 5", {"evasive"}},
      {"Options -Indexes +Includes", {"include"}},
      {"SetHandler server-status", {"status"}},
      {"ProxyPass /ws ws://127.0.0.1:3000/", {"proxy_wstunnel"}},
      {"Order allow,deny", {"access_compat"}},
      {"ScriptAlias /__panelphp-cgi/ \"/home/a/configs/php/cgi/\"", {"cgi", "cgid"}},
      {"Options +ExecCGI", {"cgi", "cgid"}},
      {"AllowOverride None", {}},
      {"ServerName a.example", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The vectors are compared in order, and that order is not the line's: BROTLI_COMPRESS;DEFLATE
    // gives deflate before brotli.
    EXPECT_EQ(ModulesOfDirective(c.line), c.keys);
  }
}

TEST(ApacheModules, ForbiddenModuleInTheAllowedSetStays) {
  InApacheSandbox([](system::testing::FakeTools&) {
    // The event MPM has to go first, because Apache accepts one MPM at a time and the PHP module
    // needs prefork.
    ASSERT_EQ(std::system("a2dismod -q -f mpm_event; a2enmod -q mpm_prefork php8.2 >/dev/null"), 0);
    base::StringWriter log;
    SetApacheRoleModules("prefork", "public", {"php8.2"}, log);
    EXPECT_TRUE(ModuleEnabled("php8.2"));
    EXPECT_TRUE(ModuleEnabled("ssl"));
    // Continues from the state the first call left. With nothing allowed any more php8.2 is
    // disabled, and the change of role swaps ssl for remoteip.
    SetApacheRoleModules("prefork", "backend-plain", {}, log);
    EXPECT_FALSE(ModuleEnabled("php8.2"));
    EXPECT_FALSE(ModuleEnabled("ssl"));
    EXPECT_TRUE(ModuleEnabled("remoteip"));
  });
}

TEST(ApacheModules, FailedTestOrMissingModuleRevertsTheWholeChoice) {
  struct Case {
    const char* name;
    // The first setup adds a bad directive that is read only while include is loaded, so the
    // configuration is valid before the apply, breaks once include is enabled and is valid again
    // after the revert. The second removes the .load file that makes substitute available.
    const char* setup;
    std::vector<std::string> selected;
    const char* error;
  } cases[] = {
      {"config test fails",
       "a2dismod -q -f include && printf '<IfModule include_module>\\nNoSuchDirective "
       "on\\n</IfModule>\\n' > "
       "/etc/apache2/conf-enabled/zz-break.conf",
       {"include", "macro"},
       "apache config test failed — reverted, Apache left running"},
      {"module cannot be installed",
       "rm /etc/apache2/mods-available/substitute.load",
       {"substitute", "macro"},
       "apache modules not loaded: substitute — reverted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed ASSERT leaves only this lambda, so the next case still runs.
    InApacheSandbox([&](system::testing::FakeTools& tools) {
      ASSERT_EQ(std::system(c.setup), 0);
      // Taken after the setup command, so the revert is measured against the state the apply
      // really started from.
      std::map<std::string, bool> before;
      for (const auto& m : ApacheCatalog()) before[m.Key] = ModuleEnabled(m.Key);
      base::StringWriter log;
      auto r = ApplyApacheModules(c.selected, "event", "public", {}, log);
      ASSERT_FALSE(r) << log.str();
      EXPECT_EQ(r.error().message(), c.error);
      // Compares the whole catalog, because macro, which is valid in both choices, must be taken
      // back together with the module that failed.
      for (const auto& m : ApacheCatalog()) EXPECT_EQ(ModuleEnabled(m.Key), before[m.Key]) << m.Key;
      EXPECT_NE(tools.calls().find("systemctl restart apache2"), std::string::npos);
    });
  }
}

TEST(ApacheMPM, ReadsSwitchesAndChecksTheMPM) {
  InApacheSandbox([](system::testing::FakeTools& tools) {
    EXPECT_EQ(CurrentMPM(), "event");
    // Linked by hand because a2enmod refuses a module that conflicts with an enabled one.
    ASSERT_EQ(::symlink("../mods-available/mpm_prefork.load",
                        "/etc/apache2/mods-enabled/mpm_prefork.load"),
              0);
    EXPECT_EQ(CurrentMPM(), "event");  // with two, the first by name wins
    base::StringWriter log;
    // Starts with two MPMs linked, so the switch has to remove both event and prefork, not just
    // the one CurrentMPM reports.
    auto r = SetMPM("worker", log);
    ASSERT_TRUE(r) << r.error().message() << log.str();
    EXPECT_EQ(CurrentMPM(), "worker");
    EXPECT_FALSE(ModuleEnabled("mpm_prefork"));
    EXPECT_NE(log.str().find("==> Apache MPM set to worker\n"), std::string::npos);
    EXPECT_NE(tools.calls().find("systemctl restart apache2"), std::string::npos);

    auto bad = SetMPM("itk", log);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid MPM \"itk\"");

    // With no MPM at all, the bootable repair picks event.
    ASSERT_EQ(std::system("a2dismod -q -f mpm_worker"), 0);
    EXPECT_EQ(CurrentMPM(), "");
    // Also runs the baseline, hence the check on headers. The config test then proves that an MPM
    // is loaded, as Apache does not accept a configuration without one.
    EnsureApacheBootable(log);
    EXPECT_EQ(CurrentMPM(), "event");
    EXPECT_TRUE(ModuleEnabled("headers"));
    EXPECT_EQ(std::system("apache2ctl configtest >/dev/null 2>&1"), 0);
  });
}

TEST(ApacheSnapshot, RestoreBringsBackFilesModulesAndTheStockSite) {
  InApacheSandbox([](system::testing::FakeTools& tools) {
    system::testing::TempDir home("webstack-home");
    std::string site = home / "example.conf";
    WriteFile(site, "# site\n", 0640);
    // The second entry uses a tab and names a file that does not exist yet. The snapshot has to
    // record it as absent, so that Restore deletes it if it appears later.
    WriteFile(
        "/etc/apache2/sites-enabled/zz-panel-sites.conf",
        "IncludeOptional \"" + site + "\"\nIncludeOptional\t\"" + home / "gone.conf" + "\"\n");
    ::unlink("/etc/apache2/sites-enabled/00-panel-default.conf");
    std::string ports = ReadText("/etc/apache2/ports.conf");
    bool stock = base::Exists("/etc/apache2/sites-enabled/000-default.conf");
    ASSERT_TRUE(stock);
    // Recorded rather than assumed, so the test holds whether the sandbox starts with headers on
    // or off.
    bool headers = ModuleEnabled("headers");

    // Must come after the setup and before the first change: what is on disk at this point is what
    // Restore brings back.
    ApacheSnapshot snap = SnapshotApache();
    ASSERT_TRUE(snap.taken);
    WriteFile("/etc/apache2/ports.conf", "Listen 1\n");
    WriteFile("/etc/apache2/sites-enabled/00-panel-default.conf", "# new\n");
    WriteFile(site, "# broken\n", 0600);
    WriteFile(home / "gone.conf", "# appeared\n");
    // Changes module state in both directions, since Restore has to disable what was added as well
    // as enable what was removed.
    ASSERT_EQ(std::system("a2dissite -q 000-default; a2enmod -q macro"), 0);
    if (headers) {
      ASSERT_EQ(std::system("a2dismod -q -f headers"), 0);
    }

    base::StringWriter log;
    snap.Restore(log);
    EXPECT_EQ(ReadText("/etc/apache2/ports.conf"), ports);
    // This file was missing when the snapshot was taken, so restoring it means removing it.
    EXPECT_FALSE(base::Exists("/etc/apache2/sites-enabled/00-panel-default.conf"));
    EXPECT_EQ(ReadText(site), "# site\n");
    EXPECT_FALSE(base::Exists(home / "gone.conf"));
    EXPECT_TRUE(base::Exists("/etc/apache2/sites-enabled/000-default.conf"));
    EXPECT_FALSE(ModuleEnabled("macro"));
    EXPECT_EQ(ModuleEnabled("headers"), headers);
    EXPECT_NE(tools.calls().find("systemctl reload-or-restart apache2"), std::string::npos);
    EXPECT_EQ(std::system("apache2ctl configtest >/dev/null 2>&1"), 0);
  });
}

TEST(NginxSnapshot, RestoreWritesBackTheIncludedFiles) {
  InApacheSandbox([](system::testing::FakeTools&) {
    system::testing::TempDir home("webstack-home");
    std::string a = home / "a.conf", b = home / "b.conf";
    WriteFile(a, "server {}\n");
    // Three forms of line: a plain include, an indented one for a file that does not exist, and a
    // commented one that must be ignored.
    WriteFile("/etc/nginx/conf.d/panel-sites.conf",
              "include " + a + ";\n  include " + b + ";\n# include " + home / "c.conf" + ";\n");
    NginxSnapshot snap = SnapshotNginx();
    ASSERT_TRUE(snap.taken);
    // The include list itself, a.conf and the still absent b.conf; c.conf is only in a comment.
    EXPECT_EQ(snap.files.size(), 3u);
    WriteFile(a, "broken\n");
    WriteFile(b, "new\n");
    ::unlink("/etc/nginx/conf.d/panel-sites.conf");
    base::StringWriter log;
    snap.Restore(log);
    EXPECT_EQ(ReadText(a), "server {}\n");
    EXPECT_FALSE(base::Exists(b));
    EXPECT_TRUE(base::Exists("/etc/nginx/conf.d/panel-sites.conf"));
  });
}

// Needs no Apache sandbox, as both the source prefix and the destination are arguments.
TEST(ApacheSkeleton, CopiesOnlyMissingFilesWithTheirModes) {
  system::testing::TempDir prefix("webstack-prefix"), dest("webstack-dest");
  WriteFile(prefix / "share/apache2-skel/etc/apache2/envvars", "export A=1\n", 0750);
  WriteFile(prefix / "share/apache2-skel/etc/apache2/apache2.conf", "# skel\n");
  // Its directory name does not end in -skel, so the file must not be copied; it would otherwise
  // land at x in the destination.
  WriteFile(prefix / "share/not-a-skeleton/x", "x");
  // A relative link, which has to arrive as a link with the same target text and not as a copy of
  // envvars.
  std::filesystem::create_symlink("envvars", prefix / "share/apache2-skel/etc/apache2/link");
  WriteFile(dest / "etc/apache2/apache2.conf", "# mine\n");
  base::StringWriter log;
  provisionSkelInto(prefix.path(), dest.path(), log);
  EXPECT_EQ(ReadText(dest / "etc/apache2/envvars"), "export A=1\n");
  struct stat st {};
  ASSERT_EQ(::stat((dest / "etc/apache2/envvars").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(ReadText(dest / "etc/apache2/apache2.conf"), "# mine\n");
  EXPECT_EQ(std::filesystem::read_symlink(dest / "etc/apache2/link"), "envvars");
  EXPECT_FALSE(base::Exists(dest / "x"));
  // A file that was already there is neither overwritten nor logged; only restored files get a
  // line.
  EXPECT_EQ(log.str().find("apache2.conf"), std::string::npos);
  EXPECT_NE(log.str().find("==> restored " + dest / "etc/apache2/envvars\n"), std::string::npos);
}

}  // namespace
}  // namespace panel::webstack
