/*
 * Runs the catalogue and its hooks against CatalogueHost, which answers package queries from its
 * fields and records unit and module commands instead of running them. The stack tests compare
 * package and unit lists including their order. The hook tests call the returned closures and look
 * at the log, the recorded commands and the links in a temporary directory. Configuration checks
 * pass through to the real programs, so nginx, named-checkconf, doveconf and apache2ctl must be
 * present on the machine.
 */
#include "internal/stackmig/catalogue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>

#include "internal/base/temp_dir_testing.h"
#include "internal/system/system.h"

namespace panel::stackmig {
namespace {

// dpkg-query over a set of installed packages; other commands run on the host for real unless
// they change units (systemctl, a2enmod, journalctl), which are only recorded.
struct CatalogueHost : oper {
  // Package names that a dpkg-query for a single package reports as "ii".
  std::set<std::string> installed;
  // The whole answer to the wildcard query for the PHP module, given as dpkg-query would print it.
  std::string modPHPListing;
  // Units for which a systemctl call through run fails; reset-failed goes through out and still
  // succeeds.
  std::set<std::string> failingUnits;
  // The intercepted commands in call order, from both out and run, so a test can check the
  // sequence across the two.
  std::vector<std::string> recorded;

  system::Output out(const std::string& name, const std::vector<std::string>& args) override {
    // Must come before the general branch, which would look the pattern up as a package name and
    // report it missing.
    if (name == "dpkg-query" && args.back() == "libapache2-mod-php*") return {modPHPListing, {}};
    if (name == "dpkg-query") {
      if (installed.contains(args.back())) return {"ii ", {}};
      // The message does not start with "ii", so migPkgInstalled reads it as not installed.
      return {"dpkg-query: no packages found matching " + args.back() + "\n",
              base::Err("exit status 1")};
    }
    // Keeps the name, the first and the last argument, which is the full command for a two-word
    // call such as "systemctl reset-failed exim4.service". The arguments must not be empty.
    recorded.push_back(name + " " + args[0] + " " + args.back());
    return {"", {}};
  }
  base::Result<void> run(base::Writer& w, const std::string& name,
                         const std::vector<std::string>& args) override {
    if (name == "systemctl" || name == "a2enmod" || name == "journalctl") {
      std::string line = name;
      for (const auto& a : args) line += " " + a;
      // Recorded before the failure is decided, so a failed restart also appears in the list.
      recorded.push_back(line);
      // The unit is the last argument of a restart. For daemon-reload the last argument is
      // "daemon-reload" itself, so it passes unless a test lists that word.
      if (name == "systemctl" && failingUnits.contains(args.back())) {
        return base::Err("exit status 1");
      }
      return {};
    }
    // This is what lets the configuration tests get a real checker's verdict.
    return system::RunStream(w, name, args);
  }
  base::Result<void> shell(base::Writer&, const std::string&) override { return {}; }
};

// Joins key and title into one string, so a single comparison covers both and the order of the
// stacks.
std::vector<std::string> keysOf(const std::vector<Stack>& stacks) {
  std::vector<std::string> out;
  for (const Stack& s : stacks) out.push_back(s.Key + "/" + s.Title);
  return out;
}

TEST(StackmigCatalogue, StacksFollowTheHost) {
  struct Case {
    const char* name;
    bool nginx, apache, mail, dns;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing installed", false, false, false, false, {}},
      {"nginx in front of Apache",
       true,
       true,
       false,
       false,
       {"web-nginx/Web (nginx)", "web-apache/Web (Apache)"}},
      {"everything",
       true,
       true,
       true,
       true,
       {"web-nginx/Web (nginx)", "web-apache/Web (Apache)", "mail/Mail", "dns/DNS (BIND)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No mailStack is given, so the mail stack is built from the defaults. The web builders read
    // the machine's own module directories here, which affects only their hooks and not the keys
    // compared.
    Catalogue cat({.op = std::make_shared<CatalogueHost>(),
                   .nginxInstalled = [&] { return c.nginx; },
                   .apacheInstalled = [&] { return c.apache; },
                   .mailInstalled = [&] { return c.mail; },
                   .dnsEngine = [&] { return std::string(c.dns ? "bind" : ""); }});
    EXPECT_EQ(keysOf(cat.migrationStacks()), c.want);
  }
}

TEST(StackmigCatalogue, ApacheOptionalEntries) {
  struct Case {
    const char* name;
    std::set<std::string> installed;
    std::string modPHP;
    // The lists are compared in order, so they must follow the sequence in which migApacheStack
    // appends: mod-evasive comes last, after the PHP module.
    std::vector<std::string> distro, own;
  };
  // The PHP rows show both spellings of one version: 7.4 in the distribution's package name, 74 in
  // the panel's two.
  const Case cases[] = {
      {"plain", {}, "", {"apache2", "apache2-bin"}, {"brelvane-apache"}},
      {"all of them",
       {"libapache2-mpm-itk", "libapache2-mod-security2", "libapache2-mod-evasive"},
       "libapache2-mod-php8.2 ii \n",
       {"apache2", "apache2-bin", "libapache2-mpm-itk", "libapache2-mod-security2",
        "libapache2-mod-php8.2", "libapache2-mod-evasive"},
       {"brelvane-apache", "brelvane-mpm-itk", "brelvane-modsecurity", "brelvane-mod-php82",
        "panel-php82"}},
      {"PHP 7.4",
       {},
       "libapache2-mod-php7.4 ii \n",
       {"apache2", "apache2-bin", "libapache2-mod-php7.4"},
       {"brelvane-apache", "brelvane-mod-php74", "panel-php74"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<CatalogueHost>();
    host->installed = c.installed;
    host->modPHPListing = c.modPHP;
    // The Catalogue is a temporary and is gone after this line; the stack holds its own copies.
    Stack st = Catalogue({.op = host}).migApacheStack();
    EXPECT_EQ(st.DistroPkgs, c.distro);
    EXPECT_EQ(st.BrelvanePkgs, c.own);
    EXPECT_EQ(st.Units, (std::vector<std::string>{"apache2.service"}));
    EXPECT_TRUE(st.DropIn);
    EXPECT_TRUE(st.Alts.empty());
  }
}

TEST(StackmigCatalogue, ModPHPFromDpkg) {
  struct Case {
    const char* name;
    std::string_view listing;
    std::string want;
  };
  // The "rc" row shows that a removed package is passed over for an installed one after it. A bare
  // name leaves nothing once the prefix is cut, and a line of three words is not accepted as a
  // package with its status.
  const Case cases[] = {
      {"8.2", "libapache2-mod-php8.2 ii \n", "8.2"},
      {"removed first", "libapache2-mod-php7.4 rc \nlibapache2-mod-php8.2 ii \n", "8.2"},
      {"bare name", "libapache2-mod-php ii \n", ""},
      {"three words", "libapache2-mod-php8.2 ii extra\n", ""},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(modPHPFromDpkg(c.listing), c.want);
  }
}

TEST(StackmigCatalogue, MailAndDNSShapes) {
  struct MailCase {
    const char* name;
    std::string mta, antispam;
    // distroTail holds only what follows the six Dovecot packages, which the loop puts in front.
    std::vector<std::string> distroTail, own, units;
  };
  // "lean" stands for an arrangement other than rspamd, so no antispam package or unit is
  // expected. "sendmail" is a name the catalogue does not know and must give the postfix lists.
  const MailCase mails[] = {
      {"exim with rspamd",
       "exim",
       "rspamd",
       {"exim4-daemon-heavy", "rspamd"},
       {"brelvane-exim", "brelvane-dovecot", "brelvane-rspamd"},
       {"exim4.service", "dovecot.service", "rspamd.service"}},
      {"postfix lean",
       "postfix",
       "lean",
       {"postfix", "postfix-pcre"},
       {"brelvane-postfix", "brelvane-dovecot"},
       {"postfix.service", "dovecot.service"}},
      {"any other MTA",
       "sendmail",
       "rspamd",
       {"postfix", "postfix-pcre", "rspamd"},
       {"brelvane-postfix", "brelvane-dovecot", "brelvane-rspamd"},
       {"postfix.service", "dovecot.service", "rspamd.service"}},
  };
  for (const MailCase& c : mails) {
    SCOPED_TRACE(c.name);
    Stack st = Catalogue({.op = std::make_shared<CatalogueHost>(),
                          .mailStack =
                              [&] {
                                return std::pair{c.mta, c.antispam};
                              }})
                   .migMailStack();
    std::vector<std::string> distro = kDovecotPkgs;
    distro.insert(distro.end(), c.distroTail.begin(), c.distroTail.end());
    EXPECT_EQ(st.DistroPkgs, distro);
    EXPECT_EQ(st.BrelvanePkgs, c.own);
    EXPECT_EQ(st.Units, c.units);
    // The prefixes are the same whichever MTA is active.
    EXPECT_EQ(st.ExpectRemovePrefixes,
              (std::vector<std::string>{"dovecot-", "exim4-", "postfix-"}));
  }

  // The engine record decides, whatever else is installed.
  struct DNSCase {
    const char* name;
    std::string family;
    std::set<std::string> installed;
    std::string title;
    std::vector<std::string> own;
  };
  // Several rows install packages of the other server on purpose: the title and the new package
  // must follow the family alone.
  const DNSCase dnses[] = {
      {"bind only", "bind", {"bind9"}, "DNS (BIND)", {"brelvane-bind"}},
      {"BIND with PowerDNS merely installed",
       "bind",
       {"bind9", "pdns-server"},
       "DNS (BIND)",
       {"brelvane-bind"}},
      {"BIND's own build with both PowerDNS packages",
       "bind",
       {"brelvane-bind", "pdns-server", "brelvane-powerdns"},
       "DNS (BIND)",
       {"brelvane-bind"}},
      {"pdns", "powerdns", {"bind9", "pdns-server"}, "DNS (PowerDNS)", {"brelvane-powerdns"}},
      {"own pdns", "powerdns", {"brelvane-powerdns"}, "DNS (PowerDNS)", {"brelvane-powerdns"}},
  };
  for (const DNSCase& c : dnses) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<CatalogueHost>();
    host->installed = c.installed;
    // The lambda refers to the loop's case, which is fine because the engine is asked only while
    // the stack is being built.
    Stack st = Catalogue({.op = host, .dnsEngine = [&] { return c.family; }}).migDNSStack();
    EXPECT_EQ(st.Key, "dns");
    EXPECT_EQ(st.Title, c.title);
    EXPECT_EQ(st.BrelvanePkgs, c.own);
    // PowerDNS has no configuration test, so its Preflight stays unset; BIND must have one.
    EXPECT_EQ(st.Preflight == nullptr, c.title == "DNS (PowerDNS)");
  }
}

TEST(StackmigCatalogue, MailRestartAppliesAndTriesEveryUnit) {
  auto host = std::make_shared<CatalogueHost>();
  // The first unit fails, so a restart of dovecot.service in the record proves that the loop went
  // on.
  host->failingUnits = {"exim4.service"};
  int applied = 0;
  Stack st = Catalogue({.op = host,
                        .mailStack =
                            [] {
                              // "lean" leaves rspamd out, which makes exim4 and dovecot the only
                              // units to expect.
                              return std::pair<std::string, std::string>{"exim", "lean"};
                            },
                        .mailApply = [&](base::Writer&) -> base::Result<void> {
                          ++applied;
                          return {};
                        }})
                 .migMailStack();
  base::StringWriter log;
  auto r = st.Restart(log);
  ASSERT_FALSE(r);
  // migHardRestart passes the unit's error on without wrapping it, so no "restart ..." prefix
  // appears.
  EXPECT_EQ(r.error().message(), "exit status 1");
  EXPECT_EQ(applied, 1);
  // Each unit is reset right before its own restart, and there is no daemon-reload because the
  // mail hook does not issue one.
  EXPECT_EQ(host->recorded,
            (std::vector<std::string>{
                "systemctl reset-failed exim4.service", "systemctl restart exim4.service",
                "systemctl reset-failed dovecot.service", "systemctl restart dovecot.service"}));
}

// The configuration tests run the real checkers on good and broken files.
TEST(StackmigHooks, ConfigurationTestsWithTheRealCheckers) {
  base::TempDir dir("stackmig-test");
  // The pid file and error log point into the temporary directory because nginx -t opens them, and
  // the defaults would need root and touch the machine's own files.
  dir.write("nginx-good.conf",
            "pid " + dir.path() + "/nginx.pid; error_log " + dir.path() +
                "/e.log;\nevents {}\nhttp { server { listen 127.0.0.1:8999; } }\n");
  // Broken because listen needs an argument.
  dir.write("nginx-bad.conf", "events {}\nhttp { server { listen; } }\n");
  dir.write("named-good.conf", "options { directory \"" + dir.path() + "\"; };\n");
  // Differs from the good file only by the missing semicolon after the directory string.
  dir.write("named-bad.conf", "options { directory \"" + dir.path() + "\" };\n");
  dir.write("dovecot-good.conf", "protocols = imap\n");
  // The first line is the good file; the unknown setting alone must cause the failure.
  dir.write("dovecot-bad.conf", "protocols = imap\nno_such_setting = 1\n");
  // PidFile and Mutex are moved into the temporary directory. The machine's enabled modules are
  // included because directives such as Listen need a loaded MPM.
  dir.write("apache-good.conf", "ServerRoot /etc/apache2\nServerName localhost\nPidFile " +
                                    dir.path() + "/a.pid\nMutex file:" + dir.path() +
                                    "\nInclude /etc/apache2/mods-enabled/*.load\n"
                                    "Listen 127.0.0.1:8999\nErrorLog /dev/null\n");
  dir.write("apache-bad.conf", "ServerRoot /etc/apache2\nNoSuchDirective on\n");
  struct Case {
    const char* name;
    std::vector<std::string> good, bad;
  };
  const Case cases[] = {
      {"nginx",
       {"nginx", "-t", "-c", dir / "nginx-good.conf"},
       {"nginx", "-t", "-c", dir / "nginx-bad.conf"}},
      {"named-checkconf",
       {"named-checkconf", dir / "named-good.conf"},
       {"named-checkconf", dir / "named-bad.conf"}},
      {"doveconf",
       {"doveconf", "-n", "-c", dir / "dovecot-good.conf"},
       {"doveconf", "-n", "-c", dir / "dovecot-bad.conf"}},
      {"apache2ctl",
       {"apache2ctl", "-t", "-f", dir / "apache-good.conf"},
       {"apache2ctl", "-t", "-f", dir / "apache-bad.conf"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<CatalogueHost>();
    base::StringWriter log;
    // Builds the hook and calls it at once; the fake runner hands the checker to the real system.
    auto good = migCfgtest(host, {c.good})(log);
    EXPECT_TRUE(good) << good.error().message() << "\n" << log.str();
    // The good command goes first, so the error must name the second one: the hook has to get past
    // a success and stop at the failure.
    auto bad = migCfgtest(host, {c.good, c.bad})(log);
    ASSERT_FALSE(bad);
    // Rebuilds the command line joined with single spaces, the form the hook puts at the start of
    // its error.
    std::string cmd;
    for (const auto& w : c.bad) cmd += (cmd.empty() ? "" : " ") + w;
    // Only the beginning is compared, as the exit status may differ between checkers.
    EXPECT_TRUE(bad.error().message().starts_with(cmd + " failed: exit status "))
        << bad.error().message();

    // A failing test at restart time touches no unit and writes no diagnostics.
    base::StringWriter restartLog;
    auto r = migCfgtestRestart(host, {c.bad}, {"x.service"})(restartLog);
    ASSERT_FALSE(r);
    // The daemon reload would have been recorded, so an empty list shows that the hook returned
    // before its first systemctl call.
    EXPECT_TRUE(host->recorded.empty());
    EXPECT_EQ(restartLog.str().find("---- diagnostics"), std::string::npos);
  }
}

TEST(StackmigHooks, FailedRestartDumpsTheJournal) {
  auto host = std::make_shared<CatalogueHost>();
  host->failingUnits = {"a.service"};
  base::StringWriter log;
  // With no commands the test step passes, which leaves the restarts as the only thing that can
  // fail.
  auto r = migCfgtestRestart(host, {}, {"a.service", "b.service"})(log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "restart a.service: exit status 1");
  EXPECT_NE(log.str().find("---- diagnostics: journalctl -xeu a.service ----\n"),
            std::string::npos);
  // b.service is missing on purpose: the hook stops at the first failed restart, after writing
  // that unit's journal.
  EXPECT_EQ(host->recorded,
            (std::vector<std::string>{"systemctl daemon-reload", "systemctl restart a.service",
                                      "journalctl -xeu a.service -n 40 --no-pager"}));
}

TEST(StackmigHooks, ModuleWiringComesBack) {
  base::TempDir dir("stackmig-test");
  const std::string mods = dir / "modules-enabled";
  ASSERT_EQ(::mkdir(mods.c_str(), 0755), 0);
  // The targets need not exist, since the code under test reads only the text of the links. 50-a
  // is created before 10-b so that the check on links[0] below shows sorting and not creation
  // order.
  ASSERT_EQ(
      ::symlink("/usr/share/nginx/modules-available/mod-a.conf", (mods + "/50-a.conf").c_str()), 0);
  ASSERT_EQ(
      ::symlink("/usr/share/nginx/modules-available/mod-b.conf", (mods + "/10-b.conf").c_str()), 0);
  dir.write("modules-enabled/70-plain.conf", "load_module x;\n");  // not a link: not kept
  std::vector<migNginxLink> links = migNginxEnabledMods(mods);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].link, mods + "/10-b.conf");
  // Built while both links are still there, in the same order as the catalogue does it: capture
  // first, change afterwards.
  Hook wire = migReenableNginxMods(links);

  // The swap removed one link; the other was replaced by a file of the new package.
  ::unlink((mods + "/50-a.conf").c_str());
  ::unlink((mods + "/10-b.conf").c_str());
  // A regular file now stands where the link was. The hook must leave it alone, or it would
  // overwrite what a new package installed.
  dir.write("modules-enabled/10-b.conf", "new\n");
  base::StringWriter log;
  ASSERT_TRUE(wire(log));
  // One line only: 10-b.conf exists again, so it is skipped without a message.
  EXPECT_EQ(log.str(), "==> re-enabled nginx module 50-a.conf\n");
  char buf[256];
  ssize_t n = ::readlink((mods + "/50-a.conf").c_str(), buf, sizeof buf);
  // readlink adds no terminator, so the string is built from the returned length; a failure gives
  // an empty string and a readable mismatch.
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "/usr/share/nginx/modules-available/mod-a.conf");

  // Written out of alphabetical order and next to a .conf file, to show that the names come back
  // sorted and that only .load files count.
  dir.write("mods-enabled/rewrite.load", "");
  dir.write("mods-enabled/alias.load", "");
  dir.write("mods-enabled/alias.conf", "");
  EXPECT_EQ(migApacheEnabledMods(dir / "mods-enabled"),
            (std::vector<std::string>{"alias", "rewrite"}));
  auto host = std::make_shared<CatalogueHost>();
  ASSERT_TRUE(migReenableApacheMods(host, {"alias", "rewrite"})(log));
  // One a2enmod call for each name, in the order given.
  EXPECT_EQ(host->recorded, (std::vector<std::string>{"a2enmod -q alias", "a2enmod -q rewrite"}));
}

}  // namespace
}  // namespace panel::stackmig
