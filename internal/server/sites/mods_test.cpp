/*
 * Drives the account PHP page over HTTP against a started panel in a sandboxed copy of the system,
 * so each check covers the handler, the job it starts and the files that job leaves behind.
 * ModsPanel sets up the accounts and swaps the step that rewrites an FPM master for one that only
 * records its arguments. A test posts a form, takes the job from the redirect with logOf, waits
 * for it, and only then compares the log and the stored account settings. Without a PHP 8.2 build
 * the tests skip themselves.
 */
#include "internal/server/sites/mods.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "internal/php/ext.h"
#include "internal/server/server_test_fixture.h"
#include "internal/server/sites/php.h"
#include "internal/site/manager.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/testkit/regex.h"

namespace panel::server {
namespace {

using testkit::Regex;

namespace fs = std::filesystem;
using servertest::Panel;
using servertest::Reply;

// The started panel inside a copy of /etc with the accounts bob and carol, Debian's PHP 8.2 as
// the one series, and the master rewrites recorded.
struct ModsPanel {
  // The system user is created before the panel is told about the account, and the cookies come
  // last, once both exist.
  ModsPanel() {
    for (const char* u : {"bob", "carol"}) {
      std::string cmd = std::string("useradd -m -s /bin/bash ") + u + " >/dev/null 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
      panel.AddAccount(u);
    }
    // This takes effect on the page that is already running because pageDeps() returns a
    // reference. A call for bob with one pool is recorded as "bob 8.2: bob.example.test"; without
    // pools the line would end at the colon.
    panel.srv->modsPage->pageDeps().applyMaster =
        [this](const std::string& user, const std::string& series,
               const std::vector<phpfpm::Pool>& pools, base::Writer&) -> base::Result<void> {
      std::lock_guard l(mu);
      std::string line = user + " " + series + ":";
      for (const auto& pool : pools) line += " " + pool.Slug;
      applied.push_back(line);
      return {};
    };
    admin = panel.Cookie("root", "admin");
    bob = panel.Cookie("bob", "user");
  }
  // The token is made for the same cookie that is sent. The form is appended as it is, so a caller
  // must escape values that hold special characters, as the ini test does with QueryEscape.
  Reply post(const std::string& cookie, const std::string& form) {
    return panel.Do(
        "POST", "/app/mods",
        {"-H", "Cookie: " + cookie, "--data", "csrf=" + panel.CSRF(cookie) + "&" + form});
  }
  Reply get(const std::string& cookie, const std::string& path) {
    return panel.Do("GET", path, {"-H", "Cookie: " + cookie});
  }
  // Waits for the job before reading its log, since a log read earlier could lack the lines a test
  // looks for. If the redirect names no job, the returned text shows the location instead, which
  // then appears in the failed expectation.
  std::string logOf(const Reply& r) {
    std::string loc = r.header.Get("Location");
    testkit::Groups m = Regex("job=(j[0-9]+)").Search(loc);
    if (m.empty()) return "no job: " + loc;
    (void)panel.srv->jobs->Wait(m[1]);
    return panel.srv->jobs->Log(m[1]).value_or("");
  }
  // Stores the record directly, without going through the site manager. The backend type and
  // version are fixed, so sites differ only in owner, handler and enabled state.
  void addSite(const std::string& domain, const std::string& owner, const std::string& handler,
               bool enabled) {
    model::Site s;
    s.ID = s.Domain = domain;
    s.Owner = owner;
    s.Enabled = enabled;
    s.Backend.Type = "php-fpm";
    s.Backend.PHPHandler = handler;
    s.Backend.PHPVersion = "8.2";
    ASSERT_TRUE(state::Save(*panel.srv->store, site::kKind, s.ID, s));
  }

  Panel panel;
  std::string admin, bob;
  std::mutex mu;  // guards applied
  std::vector<std::string> applied;
};

// An empty list stands for "no PHP 8.2 build", which the tests turn into a skip.
std::vector<std::string> shipped() {
  auto b = php::ResolveBuild("8.2");
  return b ? php::AvailableExtensions(*b) : std::vector<std::string>{};
}

TEST(ModsPage, AnAccountsChoiceStaysWithThatAccount) {
  // Two extensions are needed: one for bob to choose and one that is already on for the whole
  // server.
  if (shipped().size() < 2) GTEST_SKIP() << "no PHP 8.2 build";
  system::testing::InSandbox([] {
    ModsPanel p;
    auto build = *php::ResolveBuild("8.2");
    const std::string mine = shipped()[0], server = shipped()[1];
    // Starts from nothing enabled server-wide, so the exact set comparison below holds and the
    // first extension is not left out as already loaded.
    for (const auto& ext : php::ServerEnabled(build))
      ASSERT_TRUE(php::EnableServer(build, ext, false));
    ASSERT_TRUE(php::EnableServer(build, server, true));
    // ioncube_loader is on the allowed list on purpose: its refusal must then come from its load
    // order, not from a missing permission.
    ASSERT_TRUE(state::Save(*p.panel.srv->store, kPHPExtKind, "8.2",
                            phpAllowedRec{.Allowed = {mine, server, "ioncube_loader"}}));
    // An account file for an extension that is now on server-wide; the save has to remove it.
    ASSERT_TRUE(php::EnableUser("bob", "8.2", server, true));  // left from before
    // Only the first site may show up in the rewritten master: the second uses the cgi handler and
    // the third is disabled.
    p.addSite("bob.example.test", "bob", "fpm", true);
    p.addSite("cgi.example.test", "bob", "cgi", true);
    p.addSite("off.example.test", "bob", "", false);

    // bob names carol, ticks a non-allowed name and the load-first one: only his own file.
    Reply r = p.post(p.bob, "action=user-ext-save&series=8.2&user=carol&enabled=" + mine +
                                "&enabled=" + server + "&enabled=ioncube_loader&enabled=evil");
    EXPECT_EQ(r.status, 303);
    std::string log = p.logOf(r);
    EXPECT_NE(log.find("!! ioncube_loader loads before every other extension"), std::string::npos)
        << log;
    // Of the four ticks one survives: the second is on server-wide, ioncube_loader must load
    // first, and evil is not on the allowed list.
    EXPECT_EQ(php::UserEnabled("bob", "8.2"), (std::set<std::string>{mine}));
    EXPECT_TRUE(php::UserEnabled("carol", "8.2").empty());
    EXPECT_EQ(php::ServerEnabled(build), (std::set<std::string>{server}));
    {
      std::lock_guard l(p.mu);
      // Exactly one rewrite, for bob, although the form named carol.
      EXPECT_EQ(p.applied, (std::vector<std::string>{"bob 8.2: bob.example.test"}));
    }
    std::string loc = r.header.Get("Location");
    EXPECT_TRUE(loc.starts_with("/app/mods?ver=8.2&job=")) << loc;
    EXPECT_EQ(loc.find("user="), std::string::npos);

    // The grid: the server-wide one ticked and disabled, the own one ticked.
    Reply page = p.get(p.bob, "/app/mods");
    // The server-wide box carries no name attribute, so a browser would not submit it with the
    // form.
    EXPECT_NE(page.body.find("<input type=\"checkbox\" checked disabled><span class=\"check-label "
                             "mono\">" +
                             server),
              std::string::npos)
        << page.body;
    EXPECT_NE(page.body.find("name=\"enabled\" value=\"" + mine + "\" checked"), std::string::npos);

    // An administrator's save for carol keeps her in the answer; she has no site yet.
    Reply a = p.post(p.admin, "action=user-ext-save&series=8.2&user=carol&enabled=" + mine);
    EXPECT_NE(a.header.Get("Location").find("&user=carol"), std::string::npos);
    EXPECT_NE(p.logOf(a).find("  saved — applies once carol has a PHP 8.2 site"),
              std::string::npos);
    EXPECT_EQ(php::UserEnabled("carol", "8.2"), (std::set<std::string>{mine}));
    EXPECT_EQ(php::UserEnabled("bob", "8.2"), (std::set<std::string>{mine}));

    // The first two have the form of a series but no installed build, while the third already
    // fails the pattern. All are answered with 400 directly, without a redirect to a job.
    struct Case {
      std::string form;
      int status;
    } bad[] = {{"action=user-ext-save&series=8.3", 400},
               {"action=ini-save&series=8.2-zts&content=x", 400},
               {"action=ini-save&series=../8.2&content=x", 400}};
    for (const auto& c : bad) {
      SCOPED_TRACE(c.form);
      Reply b = p.post(p.bob, c.form);
      EXPECT_EQ(b.status, c.status);
      EXPECT_NE(b.body.find("invalid PHP series"), std::string::npos);
    }
  });
}

TEST(ModsPage, AccountIniPassesTheAllowList) {
  if (shipped().empty()) GTEST_SKIP() << "no PHP 8.2 build";
  system::testing::InSandbox([] {
    ModsPanel p;
    // Opens one extension to accounts, so that the series has something to offer when the page is
    // fetched.
    ASSERT_TRUE(state::Save(*p.panel.srv->store, kPHPExtKind, "8.2",
                            phpAllowedRec{.Allowed = {shipped()[0]}}));
    Reply page = p.get(p.bob, "/app/mods");
    EXPECT_NE(page.body.find("name=\"content\""), std::string::npos);

    struct Case {
      std::string content;
      std::string error;  // expected in the job's log
    } refused[] = {
        {"memory_limit = 512M\nauto_prepend_file = /etc/shadow\n",
         "ERROR: line 2 (\"auto_prepend_file = /etc/shadow\"): \"auto_prepend_file\" can't be "
         "set per account"},
        // PHP ends a line at a bare carriage return: the account's library would have loaded
        // in the root master.
        {"memory_limit = 256M\rextension=/home/bob/evil.so",
         "ERROR: line 1 (\"memory_limit = 256M\\rextension=/home/bob/evil.so\"): a carriage "
         "return"},
        {"memory_limit = 512M\r\nextension=evil.so\r\n",
         "ERROR: line 2 (\"extension=evil.so\"): extensions can't be loaded"},
        {"[PATH=/home/bob]\nopen_basedir = /\n", "ERROR: line 1 (\"[PATH=/home/bob]\"): sections"},
    };
    for (const auto& c : refused) {
      SCOPED_TRACE(c.content);
      std::string log = p.logOf(
          p.post(p.bob, "action=ini-save&series=8.2&content=" + httpd::QueryEscape(c.content)));
      EXPECT_NE(log.find(c.error), std::string::npos) << log;
      // A refused text is dropped as a whole: the valid memory_limit line is not kept either, and
      // reading still gives the initial text.
      EXPECT_TRUE(php::ReadUserIni("bob", "8.2").starts_with("; Per-user PHP 8.2 settings"));
    }

    // A browser's line breaks (CR LF) are line breaks.
    std::string saved = p.logOf(p.post(
        p.bob, "action=ini-save&series=8.2&content=" +
                   httpd::QueryEscape("; mine\r\nmemory_limit = 512M\r\ndisplay_errors=Off")));
    EXPECT_NE(saved.find("  php.ini saved for bob (PHP 8.2)"), std::string::npos) << saved;
    EXPECT_NE(saved.find("  applies once bob has a PHP 8.2 site"), std::string::npos);
    // The stored text is normalised: CR LF becomes LF, "display_errors=Off" gains spaces around
    // the equals sign, and the last line gets its line break. The comment line stays.
    EXPECT_EQ(php::ReadUserIni("bob", "8.2"),
              "; mine\nmemory_limit = 512M\ndisplay_errors = Off\n");
    // bob has no site in this test, so even the successful save must not reach the master rewrite.
    std::lock_guard l(p.mu);
    EXPECT_TRUE(p.applied.empty());
  });
}

}  // namespace
}  // namespace panel::server
