/*
 * Drives the settings page of a started panel through HTTP requests and checks redirects, refusal
 * pages, stored configuration and background jobs. The fixture swaps the page's host operations
 * for fakes that return fixed facts or write what they were asked to do into a shared list. Jobs
 * append to that list while the test reads it, so a mutex guards it, and a condition variable lets
 * a test hold a package install midway. Tests that start a job take its ID from the reply, wait
 * for it and only then look at the list. The retention test is the exception in that it runs the
 * real logrotate, on files in a temporary directory.
 */
#include "internal/server/system/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/server/server_test_fixture.h"
#include "internal/system/system.h"

namespace panel::server {
namespace {

using servertest::Panel;
using servertest::PostForm;
using servertest::Reply;

// The started panel with the settings page's host replaced: two jail profiles, one PHP series,
// three zones, package installs recorded (and held while `hold` is set), no ACME client.
struct SettingsPanel {
  // The fakes capture this and are stored inside the panel, so the fixture must stay at one
  // address for as long as the panel can call them.
  SettingsPanel() {
    SettingsOps& ops = panel.srv->settingsPage->ops();
    ops.jailProfiles = [] { return std::vector<std::string>{"default", "strict"}; };
    ops.phpVersions = [] { return std::vector<std::string>{"8.3"}; };
    ops.timeStatus = [] { return system::TimeInfo{"Europe/Warsaw", true}; };
    ops.timezones = [] {
      return std::vector<std::string>{"Europe/Berlin", "Europe/Warsaw", "UTC"};
    };
    ops.acmeInstalled = [] { return false; };
    ops.acmeRegistered = [](bool) { return false; };
    ops.acmeInstall = [this](base::Writer&) -> base::Result<void> {
      record("acme install");
      return {};
    };
    ops.acmeRegister = [this](std::string_view email, bool staging,
                              base::Writer&) -> base::Result<void> {
      record("acme register " + std::string(email) + (staging ? " staging" : ""));
      return {};
    };
    ops.aptInstall = [this](base::Writer&,
                            const std::vector<std::string>& pkgs) -> base::Result<void> {
      // The install is recorded before it waits, so a held job is already visible in acts. This
      // locks by hand instead of calling record because the wait needs the lock; it gives mu up
      // while sleeping, which lets release take it.
      std::unique_lock l(mu);
      acts.push_back("install " + pkgs.at(0));
      released.wait(l, [this] { return !hold; });
      return {};
    };
    ops.aptPurge = [this](base::Writer&, const std::vector<std::string>& pkgs) {
      record("purge " + pkgs.at(0));
      return base::Result<void>();
    };
    ops.reloadLanguages = [] { return base::Result<void>(); };
    // Points the page at a key file in the temporary directory, away from the real root account's
    // keys.
    ops.rootKeys = (panel.tmp.path / "authorized_keys").string();
    admin = panel.Cookie("root", "admin");
  }

  void record(std::string what) {
    std::lock_guard l(mu);
    acts.push_back(std::move(what));
  }
  // Empties the list while reading it, so each check sees only what ran since the previous one.
  std::vector<std::string> takeActs() {
    std::lock_guard l(mu);
    return std::exchange(acts, {});
  }
  void release() {
    {
      // The flag changes under the mutex; otherwise an install could test it, miss the
      // notification and sleep for good. The notification follows once the lock is dropped, so the
      // woken thread can take it at once.
      std::lock_guard l(mu);
      hold = false;
    }
    released.notify_all();
  }
  // With script set, the reply to a job form carries the job ID in its body, where jobOf finds it.
  // Without it, the answer is a redirect whose Location names the job.
  Reply post(std::vector<std::string> fields, bool script = false) {
    return PostForm(panel, admin, "/app/settings", std::move(fields), script);
  }
  Reply get(const std::string& target) {
    return panel.Do("GET", target, {"-H", "Cookie: " + admin});
  }
  std::shared_ptr<const config::Config> cfg() { return panel.srv->cfg.Get(); }
  std::string jobOf(const Reply& r) {
    auto at = r.body.find("\"job\":\"");
    if (at == std::string::npos) return "";
    // Seven is the length of the marker just found, quotes and colon included, so the ID runs from
    // there to the next quote.
    at += 7;
    return r.body.substr(at, r.body.find('"', at) - at);
  }

  Panel panel;
  std::string admin;
  std::mutex mu;  // guards acts and hold
  std::condition_variable released;
  bool hold = false;
  std::vector<std::string> acts;
};

// The saved forms redirect back to their tab with the saver's sentence; the refused ones come
// back at once on their tab with the refusal and what was typed, and store nothing.
TEST(SettingsPage, SaversStoreOrRefuseWithTheInputKept) {
  SettingsPanel p;
  // Starts from values that the accepted cases must overwrite: "ru" becomes "pl" and the PHP
  // series "8.3" becomes empty. Without them the final checks could pass on defaults.
  ASSERT_TRUE(p.panel.srv->cfg.Update([](config::Config& c) {
    c.Panel.Language = "ru";
    c.Provisioning.DefaultPHP = "8.3";
  }));
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    int status;
    std::string location;  // for a redirect
    std::string shown;     // in the refusing page
  };
  // The cases share one panel and run in order, so the state checked at the end is the sum of the
  // accepted ones. In the first, "Alice, bob, ALICE, carol, Bob" with mixed separators becomes
  // alice, bob, carol: lower-cased, with the later duplicates dropped. "en" is refused because
  // English is stored as the empty value.
  const Case cases[] = {
      {"restricted names split, lower-cased, first kept",
       {"form=restricted-usernames", "tab=general",
        "restricted_usernames=Alice, bob\tALICE\r\n\ncarol  ,Bob"},
       303, "/app/settings?flash=Restricted+usernames+saved.&tab=general", ""},
      {"default language en refused",
       {"form=default-lang", "tab=languages", "language=en"},
       200, "", "Unknown language."},
      {"default language of a pack not installed",
       {"form=default-lang", "tab=languages", "language= pl "},
       303, "/app/settings?flash=Default+language+saved.&tab=languages", ""},
      {"a jail profile that is not listed",
       {"form=provisioning", "tab=general", "jail_default=on",
        "default_jail_profile=../../etc", "default_php=8.3"},
       200, "", "Unknown jail profile."},
      {"a PHP series that is not installed",
       {"form=provisioning", "tab=general", "default_jail_profile=strict", "default_php=5.6/x"},
       200, "", "Unknown PHP version."},
      {"an unknown tab comes back to general",
       {"form=provisioning", "tab=nowhere", "jail_default=on", "default_jail_profile=strict",
        "default_php="},
       303, "/app/settings?flash=Provisioning+defaults+saved.&tab=general", ""},
      {"an unknown form: no notice", {"form=nothing", "tab=time"}, 303,
       "/app/settings?tab=time", ""},
      {"a refused host name goes back as an error",
       {"form=hostname", "tab=general", "hostname="},
       200, "", "Hostname cannot be empty."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = p.post(c.fields);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 400);
    if (c.status == 303) {
      EXPECT_EQ(r.header.Get("Location"), c.location);
    }
    // Looks for the sentence right behind the opening tag of the error notice, so the same words
    // elsewhere in the page don't count.
    if (!c.shown.empty()) {
      EXPECT_NE(r.body.find("<div class=\"notice err\" role=\"alert\">" + c.shown), std::string::npos);
    }
  }
  // Taken after all the cases. The refused "../../etc" and "5.6/x" have left no trace: the profile
  // and the empty PHP series come from the one provisioning form that was accepted.
  auto cfg = p.cfg();
  EXPECT_EQ(cfg->RestrictedUsernames, (std::vector<std::string>{"alice", "bob", "carol"}));
  EXPECT_EQ(cfg->Panel.Language, "pl");
  EXPECT_TRUE(cfg->Provisioning.JailDefault);
  EXPECT_EQ(cfg->Provisioning.DefaultJailProfile, "strict");
  EXPECT_EQ(cfg->Provisioning.DefaultPHP, "");

  // The refused page shows the form's tab with what was typed.
  Reply kept = p.post({"form=hostname", "tab=general", "hostname=  "});
  // The form was posted with tab=general, yet the page opens on identity: a refusal follows the
  // form's own tab, not the posted one. The quotes appear as &#34; because the value sits inside
  // an HTML attribute.
  EXPECT_NE(kept.body.find("x-data=\"panelTabs(&#34;identity&#34;)\""), std::string::npos)
      << kept.body.substr(0, 2000);

  // Empty input stores an empty list; English is chosen with the empty value.
  Reply cleared = p.post({"form=restricted-usernames", "restricted_usernames= \n "});
  // No tab was posted here, and the redirect falls back to general.
  EXPECT_EQ(cleared.header.Get("Location"),
            "/app/settings?flash=Restricted+usernames+saved.&tab=general");
  Reply english = p.post({"form=default-lang", "tab=languages", "language="});
  EXPECT_EQ(english.status, 303);
  EXPECT_TRUE(p.cfg()->RestrictedUsernames.empty());
  EXPECT_EQ(p.cfg()->Panel.Language, "");
}

// The logo form arrives as multipart and reaches the logo saver; what is no image comes back
// as the refusal on the identity tab.
TEST(SettingsPage, LogoUploadGoesThroughTheMultipartForm) {
  SettingsPanel p;
  std::string png = (p.panel.tmp.path / "logo.png").string();
  std::string svg = (p.panel.tmp.path / "logo.svg").string();
  // The length of 16 is given explicitly because the sample contains zero bytes, which would
  // otherwise end the string after the eighth character.
  std::ofstream(png, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  std::ofstream(svg) << "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>";
  // Builds the request by hand because the file must travel as a multipart part; the CSRF token
  // goes in a header beside the form fields.
  auto upload = [&](const std::string& file) {
    return p.panel.Do("POST", "/app/settings",
                      {"-H", "Cookie: " + p.admin, "-H", "X-CSRF-Token: " + p.panel.CSRF(p.admin),
                       "-F", "form=logo", "-F", "tab=identity", "-F", "logo=@" + file});
  };
  Reply ok = upload(png);
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.header.Get("Location"), "/app/settings?flash=Logo+updated.&tab=identity");
  EXPECT_EQ(p.cfg()->Panel.LogoType, "image/png");
  Reply refused = upload(svg);
  EXPECT_EQ(refused.status, 200);
  EXPECT_NE(refused.body.find("role=\"alert\">That file is not an image."), std::string::npos);
  EXPECT_NE(refused.body.find("x-data=\"panelTabs(&#34;identity&#34;)\""), std::string::npos);
  // Still the type of the first upload: the refused SVG has not replaced it.
  EXPECT_EQ(p.cfg()->Panel.LogoType, "image/png");
}

// The page as shown: the facts, the eight tabs, the display defaults of thresholds and
// retention, the notice of the query on the tabbed card.
TEST(SettingsPage, ShowsTheTabsWithTheirDefaults) {
  SettingsPanel p;
  // Both thresholds are stored with values the page doesn't show as they are: 150 per cent appears
  // as 80 and a load of 0 as 4. The two administrators must come out joined as "root, ops".
  ASSERT_TRUE(p.panel.srv->cfg.Update([](config::Config& c) {
    c.Notify.LimitPct = 150;
    c.Notify.LoadPerCore = 0;
    c.Auth.AdminUsers = {"root", "ops"};
  }));
  Reply page = p.get("/app/settings?flash=Saved+it.&tab=logs");
  ASSERT_EQ(page.status, 200);
  const std::string& b = page.body;
  for (const char* want :
       {"x-data=\"panelTabs(&#34;logs&#34;)\"", "<output class=\"notice ok\">Saved it.</output>",
        "root, ops", "192.0.2.10", "name=\"limit_pct\" value=\"80\"",
        "name=\"load_per_core\" value=\"4\"", "<option value=\"weekly\" selected>",
        "name=\"keep_n\" value=\"14\"", "name=\"compress\" checked",
        "<option selected>Europe/Warsaw</option>", "<option value=\"strict\">strict</option>",
        "<option value=\"8.3\">PHP 8.3</option>", "Let&#39;s Encrypt (SSL)", ">not set up<",
        "Always reserved (built-in): ", "value=\"lang-install\""}) {
    EXPECT_NE(b.find(want), std::string::npos) << want;
  }
  // A text or attribute value starting with "set." would be a message key that was never
  // translated.
  for (const char* raw : {">set.", "=\"set."})
    EXPECT_EQ(b.find(raw), std::string::npos) << "a raw catalogue key";
  // All eight panes are in the one page, each with a condition on the tab variable, so switching
  // tabs needs no further request.
  for (const char* tab : {"general", "time", "identity", "acme", "email", "notify", "logs",
                          "languages"}) {
    EXPECT_NE(b.find("x-show=\"tab === '" + std::string(tab) + "'\""), std::string::npos) << tab;
  }
}

// Pack jobs: an unknown code starts nothing; a second install of the same pack while the
// first runs gets the first job; the removal of the default language's pack purges it,
// deletes its catalog and sets English back.
TEST(SettingsPage, LanguagePacksRunInTheirLane) {
  SettingsPanel p;
  Reply unknown = p.post({"form=lang-install", "code=xx"});
  EXPECT_EQ(unknown.status, 303);
  EXPECT_EQ(unknown.header.Get("Location"), "/app/settings?tab=languages&err=Unknown+language.");

  {
    // Holding the install keeps the first job running while the second request arrives. Without
    // this the first could finish in between, and the second would no longer meet a running job.
    std::lock_guard l(p.mu);
    p.hold = true;
  }
  Reply first = p.post({"form=lang-install", "code=pl"}, true);
  Reply second = p.post({"form=lang-install", "code=pl"}, true);
  ASSERT_FALSE(p.jobOf(first).empty()) << first.body;
  EXPECT_EQ(p.jobOf(first), p.jobOf(second));
  // Must come before the wait, since the held job can't end until the flag is cleared.
  p.release();
  EXPECT_TRUE(p.panel.srv->jobs->Wait(p.jobOf(first)));
  // A single entry for two requests shows that the second joined the running job and did not queue
  // another install.
  EXPECT_EQ(p.takeActs(), std::vector<std::string>{"install brelvane-lang-pl"});

  // The fake install writes no files, so the catalog the removal has to delete is created here by
  // hand.
  std::string catalog = p.panel.srv->cfg.Path("lang/pl.json");
  std::filesystem::create_directories(std::filesystem::path(catalog).parent_path());
  std::ofstream(catalog) << "{}";
  ASSERT_TRUE(p.panel.srv->cfg.Update([](config::Config& c) { c.Panel.Language = "pl"; }));
  Reply removed = p.post({"form=lang-remove", "code=pl"});
  EXPECT_EQ(removed.status, 303);
  std::string id = removed.header.Get("Location");
  ASSERT_TRUE(id.starts_with("/app/settings?tab=languages&job=")) << id;
  // The ID is the last parameter of the address, so everything behind "job=" belongs to it.
  EXPECT_TRUE(p.panel.srv->jobs->Wait(id.substr(id.find("job=") + 4)));
  EXPECT_EQ(p.takeActs(), std::vector<std::string>{"purge brelvane-lang-pl"});
  EXPECT_FALSE(std::filesystem::exists(catalog));
  EXPECT_EQ(p.cfg()->Panel.Language, "");
}

// The ACME form stores both settings first; an empty e-mail installs the client only.
TEST(SettingsPage, ACMEStoresThenInstallsAndRegisters) {
  SettingsPanel p;
  struct Case {
    std::vector<std::string> fields;
    std::vector<std::string> acts;
  };
  // The fake always reports the client as not installed, so each case begins with an install. The
  // blanks around the address are trimmed before it is registered, and the empty one in the second
  // case skips registration.
  const Case cases[] = {
      {{"form=acme", "email= ops@example.com ", "staging=on"},
       {"acme install", "acme register ops@example.com staging"}},
      {{"form=acme", "email="}, {"acme install"}},
  };
  for (const Case& c : cases) {
    Reply r = p.post(c.fields);
    EXPECT_EQ(r.status, 303);
    std::string at = r.header.Get("Location");
    ASSERT_TRUE(at.starts_with("/app/settings?job=")) << at;
    // The acts are complete only when the job has ended; reading them earlier could miss the
    // registration.
    EXPECT_TRUE(p.panel.srv->jobs->Wait(at.substr(at.find("job=") + 4)));
    EXPECT_EQ(p.takeActs(), c.acts);
  }
  // The second case has overwritten the first: an empty address is stored as such, and a missing
  // staging field switches staging off.
  EXPECT_EQ(p.cfg()->ACME.Email, "");
  EXPECT_FALSE(p.cfg()->ACME.Staging);
}

// The logs tab over the real logrotate on rules of its own: an apply retunes the rules and
// stores the section; rules logrotate refuses come back as the failure, nothing stored.
TEST(SettingsPage, RetentionAppliesThroughLogrotate) {
  if (!std::filesystem::exists("/usr/sbin/logrotate")) GTEST_SKIP() << "needs logrotate";
  SettingsPanel p;
  std::string base = (p.panel.tmp.path / "rot").string();
  std::filesystem::create_directories(base + "/rules");
  ::chmod(p.panel.tmp.path.c_str(), 0755);  // logrotate refuses logs below a writable directory
  ::chmod(base.c_str(), 0755);
  // This configuration includes only the rules directory made here, so logrotate never reads the
  // host's own rules.
  std::ofstream(base + "/logrotate.conf") << "include " << base << "/rules\n";
  // The log named here is never created; missingok keeps logrotate from treating that as an error.
  // The daily and 52 are what the apply below has to replace.
  std::ofstream(base + "/rules/nginx") << base
                                       << "/logs/nginx.log {\n  missingok\n  daily\n  rotate 52\n"
                                          "  compress\n}\n";
  // base is captured by value and the panel by reference. Every path that HostDeps would aim at
  // the host is moved below the temporary directory.
  p.panel.srv->settingsPage->ops().retention = [&p, base] {
    logretention::Deps d = logretention::HostDeps(p.panel.srv->cfg);
    d.DropIn = base + "/journald.conf.d/99-panel.conf";
    d.RulesDir = base + "/rules";
    d.LogrotateConf = base + "/logrotate.conf";
    d.SavedDir = base + "/orig";
    d.Run = [](const std::string& name, const std::vector<std::string>& args) {
      // Only logrotate is really started. Any other command gets empty output and true without
      // running, so the test leaves the host's services alone.
      if (name != "logrotate") return std::pair<std::string, bool>("", true);
      system::Output o = system::RunOutputFull(name, args);
      return std::pair<std::string, bool>(o.text, bool(o.err));
    };
    return d;
  };
  Reply ok = p.post({"form=retention", "tab=logs", "freq=weekly", "keep_n=9", "compress=on",
                     "journald_max_mb=200", "journald_days=0"});
  EXPECT_EQ(ok.status, 303) << ok.body.substr(0, 300);
  EXPECT_TRUE(ok.header.Get("Location").starts_with("/app/settings?flash=Log+retention+applied"))
      << ok.header.Get("Location");
  auto rules = base::ReadFile(base + "/rules/nginx");
  ASSERT_TRUE(rules);
  // The frequency and count were rewritten in place: "daily, rotate 52" is now "weekly, rotate 9"
  // with the indentation kept.
  EXPECT_NE(rules->find("  weekly\n  rotate 9\n"), std::string::npos) << *rules;
  EXPECT_EQ(p.cfg()->LogRetention.KeepN, 9);

  std::ofstream(base + "/rules/nginx", std::ios::app) << "}\n";  // a stray brace
  Reply refused = p.post({"form=retention", "tab=logs", "freq=daily", "keep_n=3"});
  EXPECT_EQ(refused.status, 200);
  EXPECT_NE(refused.body.find("role=\"alert\">Failed: logrotate rejected the changes, reverted"),
            std::string::npos);
  // The form keeps the 3 that was typed although the stored value stays at 9, so the refused input
  // can be corrected without typing it again.
  EXPECT_NE(refused.body.find("name=\"keep_n\" value=\"3\""), std::string::npos);
  EXPECT_EQ(p.cfg()->LogRetention.KeepN, 9);
}

}  // namespace
}  // namespace panel::server
