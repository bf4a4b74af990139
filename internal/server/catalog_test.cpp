// Every text key the page templates use has an English text: a missing key would print as
// itself on the page. Each shipped template file is checked for the keys it names literally,
// and each page is rendered in the states that draw its branches, with the translation
// functions recording every key the English catalog lacks (keys built from data, such as the
// health switches', are only seen that way).

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/i18n/i18n.h"
#include "internal/server/access/api_page.h"
#include "internal/server/access/login.h"
#include "internal/server/access/loginprotect.h"
#include "internal/server/access/profile.h"
#include "internal/server/page_kit.h"
#include "internal/server/server_test_fixture.h"
#include "internal/server/system/setup.h"
#include "internal/testkit/regex.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/devmode.h"
#include "internal/web/render.h"
#include "internal/web/uikit.h"

namespace panel::server {
namespace {

using testkit::Regex;

// Relies on T handing back the key itself when the catalog has no text for it. A text identical to
// its key would therefore count as missing too.
bool inEnglish(const std::string& key) { return i18n::For("en")->T(key) != key; }

// The shipped templates, parsed with t and tn wrapped to note the keys English lacks.
class Pages {
 public:
  // set is declared after files and missing, so both exist by the time funcs() runs. The wrapped
  // functions capture this, so a Pages object must stay where it was built and not be copied or
  // moved.
  Pages() : set(tmpl::Mode::kHTML, funcs()) {
    const embed::FS& fs = *web::EmbeddedSources().templates;
    auto entries = fs.ReadDir(".");
    EXPECT_TRUE(entries);
    // A failed listing has already been reported by the expectation above; the empty fallback lets
    // the constructor finish instead of reading an error result.
    for (const embed::FileInfo& e : entries.value_or(std::vector<embed::FileInfo>{})) {
      if (e.isDir || !e.name.ends_with(".html")) continue;
      files.push_back(e.name);
      auto parsed = set.Parse(e.name, *fs.ReadFile(e.name));
      EXPECT_TRUE(parsed) << e.name << ": " << parsed.error().message();
    }
  }

  // The rendered text is thrown away. What counts is that execution succeeds and that the wrapped
  // t and tn add to missing along the way.
  void Render(std::string_view name, const web::Page& page) {
    std::string out;
    auto done = set.Execute(out, name, web::ToValue(page));
    EXPECT_TRUE(done) << (done ? "" : done.error().message());
  }

  std::vector<std::string> files;
  // Grows over successive renders, so a test that wants the keys of one page must clear it first.
  std::set<std::string> missing;

 private:
  tmpl::FuncMap funcs() {
    tmpl::FuncMap m = web::FuncsFor(i18n::For("en"), "cafe0123");
    for (const char* name : {"t", "tn"}) {
      // inner copies the original function before the map entry is replaced; without the copy the
      // wrapper would end up calling itself. The page still gets its normal translation, since the
      // wrapper only takes note of the key.
      m[name] = [this, inner = m[name]](std::span<const tmpl::Value> a) {
        // Only a first argument that is text can be a key. Anything else goes straight to the
        // original function.
        if (!a.empty() && a[0].IsText() && !inEnglish(a[0].AsString()))
          missing.insert(a[0].AsString());
        return inner(a);
      };
    }
    return m;
  }

  tmpl::Set set;
};

// Works on the template source, so it also covers branches that no render below reaches.
TEST(PageTemplates, NameOnlyKeysOfTheEnglishCatalog) {
  Pages pages;
  const embed::FS& fs = *web::EmbeddedSources().templates;
  // Matches t or tn as a whole word followed by a quoted literal: {{t "a.b"}} yields a.b. A key
  // computed by an expression has no quote right after the name and is left to the rendering test.
  // The raw string needs its own delimiter because the pattern itself contains a parenthesis
  // followed by a quote.
  Regex literal(R"re(\b(?:t|tn)\s+"([^"]+)")re");
  ASSERT_FALSE(pages.files.empty());
  for (const std::string& file : pages.files) {
    SCOPED_TRACE(file);
    std::string text = fs.ReadFile(file).value_or("");
    for (const testkit::Groups& m : literal.SearchAll(text)) {
      const std::string& key = m[1];
      EXPECT_TRUE(inEnglish(key)) << key;
    }
  }
}

// Complements the source scan: keys put together from data exist only once a template runs, so the
// views below are filled to reach different branches.
TEST(PageTemplates, RenderNoKeyMissingFromTheEnglishCatalog) {
  servertest::Panel panel;
  // Builds the signed-in page around a body, as root with the admin role or as alice with the user
  // role. The login and setup cases use a bare web::Page instead.
  auto frame = [&](bool admin, std::string_view key, std::string_view title) {
    auth::Session s;
    s.User = admin ? "root" : "alice";
    s.Role = admin ? "admin" : "user";
    return panel.srv->kit->appPageFor(nullptr, s, key, title);
  };
  auto withBody = [](web::Page page, tmpl::Value body, std::string flash = "",
                     std::string err = "") {
    page.Body = std::move(body);
    page.Flash = std::move(flash);
    page.Err = std::move(err);
    return page;
  };
  panel.AddAccount("alice");

  // Three states of the sign-in page: password as it comes by default, password with a captcha,
  // and the second step with a sign-in pending.
  LoginView password, captcha, twoFA;
  captcha.Captcha = true;
  twoFA.TwoFAStep = true;
  twoFA.Pending = "pending";

  APIKeyRow key{.ID = "0123456789ab",
                .Owner = "alice",
                .Label = "backup",
                .Access = "rw",
                .Created = "2025-03-07 14:05",
                .LastUsed = "",
                .Expires = ""};
  // The middle one of three pages, so that both a previous and a next page exist. noKeys covers
  // the opposite state: no rows, and an error in place of the flash text.
  APIAdminView keys;
  keys.Enabled = true;
  keys.Keys = {key};
  keys.Accounts = {"root", "alice"};
  keys.Total = 60;
  keys.Page = 2;
  keys.Pages = 3;
  keys.PrevPage = 1;
  keys.NextPage = 3;
  keys.Flash = "Saved.";
  APIAdminView noKeys;
  noKeys.Err = "Refused.";

  // Returns a fresh view per call, so the three states below can be changed without affecting one
  // another. The two-factor requirement is set for the user and not for the administrator.
  auto profileView = [&](bool admin) {
    ProfileView v;
    v.User = admin ? "root" : "alice";
    v.IsAdmin = admin;
    v.Tab = "security";
    v.Languages = web::LanguageOptions();
    v.APIKeys = {key};
    v.NewKeyToken = "bvp_token";
    v.TwoFAAllowed = true;
    v.TwoFARequired = !admin;
    return v;
  };
  // Enabled shows recovery codes, enrolling has a secret with its URI and QR image, and off has
  // neither, nor any API key or new token.
  ProfileView enabled = profileView(true), enrolling = profileView(false), off = profileView(false);
  enabled.TwoFAEnabled = true;
  enabled.TwoFARecovery = {"aaaa-bbbb"};
  enrolling.TwoFASecret = "SECRETBASE32";
  enrolling.TwoFAURI = "otpauth://totp/x";
  enrolling.TwoFAQR = "data:image/svg+xml;base64,PHN2Zy8+";
  off.APIKeys.clear();
  off.NewKeyToken.clear();

  // The two views differ in the active tab, the two-factor modes, and whether webmail, fail2ban,
  // the firewall and a running job are present.
  LoginProtectView unprotected, protectedView;
  unprotected.ActiveTab = "panel";
  unprotected.TwoFA = "required";
  unprotected.PanelUsers = 2;
  protectedView.ActiveTab = "webmail";
  protectedView.Captcha = "enabled";
  protectedView.TwoFA = "enabled";
  protectedView.Enrolled = 1;
  protectedView.WebmailOn = true;
  protectedView.WebmailTwoFA = "required";
  protectedView.Fail2ban = true;
  protectedView.FirewallOn = true;
  protectedView.SSHRootLogin = "no";
  protectedView.JobID = "j1";
  protectedView.JobTitle = "Update webmail sign-in protection";

  // This page's data is a plain map, so the key spelling here has to match the names the template
  // reads.
  auto section = [](bool perUser, bool adminOnly) {
    return tmpl::Value(tmpl::Map{{"Icon", "◆"},
                                 {"Description", "A section."},
                                 {"PerUser", perUser},
                                 {"AdminOnly", adminOnly}});
  };

  // One entry per list is enough to run the body of a loop over it.
  SetupView wizard;
  wizard.IPs = {"192.0.2.10"};
  wizard.IPRows = {{"192.0.2.10", true}};
  wizard.WebVariants = {{"nginx", "nginx", ""}};
  wizard.Presets = {{"balanced", "Balanced", "Recommended for most servers"}};

  Pages pages;
  struct Case {
    const char* name;
    const char* tmpl;
    web::Page page;
  };
  // The pages are all built before the first render, and the case name appears in the trace of a
  // failure.
  const Case cases[] = {
      {"login", "login", withBody(web::Page{}, ToValue(password), "Invalid username or password.")},
      {"login with captcha", "login", withBody(web::Page{}, ToValue(captcha))},
      {"login, two-factor step", "login", withBody(web::Page{}, ToValue(twoFA))},
      {"profile, two-factor on", "profile",
       withBody(frame(true, "profile", "Profile"), ToValue(enabled), "Saved.")},
      {"profile, enrolling", "profile",
       withBody(frame(false, "profile", "Profile"), ToValue(enrolling), "", "Wrong.")},
      {"profile, two-factor off", "profile",
       withBody(frame(false, "profile", "Profile"), ToValue(off))},
      {"api page with keys", "apiadmin", withBody(frame(true, "api", "API"), ToValue(keys))},
      {"api page without keys", "apiadmin", withBody(frame(true, "api", "API"), ToValue(noKeys))},
      {"login protection, nobody enrolled", "loginprotect",
       withBody(frame(true, "loginprotect", "Sign-in protection"), ToValue(unprotected))},
      {"login protection with webmail and a job", "loginprotect",
       withBody(frame(true, "loginprotect", "Sign-in protection"), ToValue(protectedView),
                "Login protection settings saved.")},
      {"section for an administrator", "section",
       withBody(frame(true, "firewall", "Firewall"), section(true, true))},
      {"section for a user", "section",
       withBody(frame(false, "mailboxes", "Mailboxes"), section(true, false))},
      {"setup wizard", "setup", withBody(web::Page{}, ToValue(wizard))},
      {"ui kit", "uikit",
       withBody(frame(true, "ui-kit", "UI kit"), web::ToValue(web::UIKitSample()))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, so a missing key is reported under the page that asked for it and not
    // again under later ones.
    pages.missing.clear();
    pages.Render(c.tmpl, c.page);
    EXPECT_TRUE(pages.missing.empty()) << "missing: " << ::testing::PrintToString(pages.missing);
  }
}

}  // namespace
}  // namespace panel::server
