/*
 * Tests the profile page from the email and tab helpers up to real template output. The Page
 * fixture puts stubs for PAM, password setting, notices and session renewal around a real store
 * and key store, then sends form posts through handleProfilePage. Tests judge the reply by its
 * status and Location, by the captured template body, and by what the store and the stubs
 * recorded. Steps within one test share that state, so their order matters.
 */
#include "internal/server/access/profile.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/io.h"
#include "internal/server/access/api_page.h"
#include "internal/server/access/apikey_testing.h"
#include "internal/server/access/signin_throttle.h"
#include "internal/server/userprefs.h"
#include "internal/web/render.h"

namespace panel::server {
namespace {

using apikeytest::Recorder;
using apikeytest::Request;
using apikeytest::Root;

// A comma inside a quoted display name belongs to the name, while a bare comma separates two
// addresses and is refused. The empty text is invalid here although the form accepts it, because
// saveProfileForm skips this check for an empty field.
TEST(ProfileEmail, AcceptsExactlyOneAddress) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"ada@example.org", true},
      {"Ada Lovelace <ada@example.org>", true},
      {"\"Lovelace, Ada\" <ada@example.org>", true},
      {"<ada@example.org>", true},
      {"first.last+tag@sub.example.org", true},
      {"\"odd local\"@example.org", true},
      {"ada@[192.0.2.1]", true},
      {"ada@example.org, bob@example.org", false},
      {"ada.example.org", false},
      {"@example.org", false},
      {"ada@", false},
      {"ada@@example.org", false},
      {".ada@example.org", false},
      {"ada..b@example.org", false},
      {"Ada <ada@example.org", false},
      {"Ada <ada@example.org> trailing", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(validEmailAddr(c.text), c.want);
  }
}

TEST(ProfileTab, KnownTabsOrProfile) {
  EXPECT_EQ(profileTab(" api "), "api");
  EXPECT_EQ(profileTab("health"), "health");
  EXPECT_EQ(profileTab("bogus"), "profile");
  EXPECT_EQ(profileTab(""), "profile");
}

// A login without a record reads as defaults, not as an error. The test never sets Updated, so a
// nonzero value afterwards shows that saving stamps it.
TEST(ProfileRecords, MissingRecordsReadEmptyAndSavesRoundTrip) {
  Root root;
  EXPECT_EQ(userProfile(*root.store, "alice").Email, "");
  EXPECT_FALSE(userPrefs(*root.store, "alice").JobModalOff);
  model::Profile p;
  p.FirstName = "Ada";
  p.Notify.SiteDown = true;
  ASSERT_TRUE(saveProfile(*root.store, "alice", p));
  model::Profile back = userProfile(*root.store, "alice");
  EXPECT_EQ(back.FirstName, "Ada");
  EXPECT_TRUE(back.Notify.SiteDown);
  EXPECT_FALSE(back.Updated.IsZero());
}

// Both threads change different fields of one record. If load and save were not one exclusive
// step, a thread could write back an old copy of the other's field and letters would go missing;
// 20 of each show that no update was lost.
TEST(ProfileRecords, ConcurrentUpdatesBothLand) {
  Root root;
  std::thread a([&] {
    for (int i = 0; i < 20; i++)
      ASSERT_TRUE(updateProfile(*root.store, "alice", [&](model::Profile& p) {
        p.FirstName += "a";
        return std::string();
      }));
  });
  std::thread b([&] {
    for (int i = 0; i < 20; i++)
      ASSERT_TRUE(updateProfile(*root.store, "alice", [&](model::Profile& p) {
        p.LastName += "b";
        return std::string();
      }));
  });
  a.join();
  b.join();
  model::Profile p = userProfile(*root.store, "alice");
  EXPECT_EQ(p.FirstName, std::string(20, 'a'));
  EXPECT_EQ(p.LastName, std::string(20, 'b'));
}

// The stubs capture this, so a Page has to stay where it was built; copying or moving it would
// leave them writing to the old object.
class Page : public Root {
 public:
  Page() {
    ProfileDeps d;
    d.cfg = &cfgStore;
    d.store = store.get();
    d.keys = keys.get();
    d.render = [this](httpd::ResponseWriter&, std::string_view name, const web::Page& page) {
      rendered = std::string(name);
      body = page.Body;
    };
    // Translates each key to itself, so tests compare keys such as "profile.flash.saved" and do
    // not depend on wording.
    d.translator = [](std::string_view) {
      return [](std::string_view key) { return std::string(key); };
    };
    // Accepts one pair, alice with "old-secret", and counts calls, so a test can tell a refused
    // password from one that was never tried.
    d.authenticate = [this](std::string_view, std::string_view user, std::string_view pw) {
      pamCalls++;
      return user == "alice" && pw == "old-secret" ? base::Result<void>{}
                                                   : base::Result<void>(base::Err("auth error"));
    };
    d.setPassword = [this](std::string_view, std::string_view pw) {
      newPassword = std::string(pw);
      return base::Result<void>{};
    };
    d.notifyUser = [this](std::string_view, std::string_view, std::string_view,
                          std::string_view title,
                          std::string_view) { notices.push_back(std::string(title)); };
    d.renewSessions = [this](httpd::ResponseWriter&, std::string_view user, bool) {
      renewed.push_back(std::string(user));
    };
    d.guesses = &guesses;
    page = std::make_unique<ProfilePage>(std::move(d));
  }
  Recorder Send(const std::string& method, const std::string& target, const std::string& form,
                const std::string& user = "alice", bool admin = false) {
    auto r = Request(method, target, form);
    web::Page frame;
    frame.User = user;
    frame.IsAdmin = admin;
    // Cleared so that an empty name afterwards means nothing was rendered. The body is not
    // cleared: after a redirect, Field still reads the page rendered before it.
    rendered.clear();
    Recorder rec;
    page->handleProfilePage(rec, *r, frame);
    return rec;
  }
  // A missing key and a value that is not text both give "", so expecting "" does not prove that
  // the key exists.
  std::string Field(std::string_view key) const {
    const tmpl::Value* v = body.Find(key);
    return v && v->IsText() ? v->AsString() : "";
  }

  // Declared before page and so destroyed after it, since the page keeps a pointer to it.
  SignInThrottle guesses;  // the sign-in's, shared
  std::unique_ptr<ProfilePage> page;
  std::string rendered;
  tmpl::Value body;
  int pamCalls = 0;
  std::vector<std::string> renewed;
  std::string newPassword;
  std::vector<std::string> notices;
};

TEST(ProfilePage, ContactFormSavesAndRedirects) {
  Page p;
  // In form encoding "+" is a space, so the first name arrives as " Ada " and is stored trimmed;
  // %3C, %40 and %3E are the angle brackets and the at sign.
  Recorder rec = p.Send("POST", "/app/profile",
                        "action=profile&tab=profile&first_name=+Ada+&email=Ada+%3Cada%40example."
                        "org%3E&language=pl");
  EXPECT_EQ(rec.Code, 303);
  EXPECT_EQ(rec.Sent.Get("Location"), "/app/profile?tab=profile&flash=profile.flash.saved");
  model::Profile saved = userProfile(*p.store, "alice");
  EXPECT_EQ(saved.FirstName, "Ada");
  EXPECT_EQ(saved.Email, "Ada <ada@example.org>");
  EXPECT_EQ(saved.Language, "pl");
  // The stored email went from empty to an address, which counts as a change and sends the notice.
  EXPECT_EQ(p.notices, std::vector<std::string>{"Contact email changed"});

  // Two addresses in one field. The check comes before the update, so the page renders with the
  // error and the stored email stays.
  p.Send("POST", "/app/profile", "action=profile&email=a%40b.org%2C+c%40d.org");
  EXPECT_EQ(p.rendered, "profile");
  EXPECT_EQ(p.Field("Err"), "profile.flash.bad_email");
  EXPECT_EQ(userProfile(*p.store, "alice").Email, "Ada <ada@example.org>");

  // An empty address clears it.
  EXPECT_EQ(p.Send("POST", "/app/profile", "action=profile&email=").Code, 303);
  EXPECT_EQ(userProfile(*p.store, "alice").Email, "");
}

TEST(ProfilePage, PasswordChangeChecksInOrder) {
  Page p;
  // "short12" has 7 characters, one too few. The current password is right, so the untouched PAM
  // count shows that the length is checked first.
  p.Send("POST", "/app/profile", "action=password&current=old-secret&new=short12&confirm=short12");
  EXPECT_EQ(p.Field("Err"), "New password must be at least 8 characters.");
  EXPECT_EQ(p.pamCalls, 0);
  p.Send("POST", "/app/profile", "action=password&current=old-secret&new=longer123&confirm=x");
  EXPECT_EQ(p.Field("Err"), "New password and confirmation do not match.");
  p.Send("POST", "/app/profile", "action=password&current=wrong&new=longer123&confirm=longer123");
  EXPECT_EQ(p.Field("Err"), "Your current password is incorrect.");
  // After three refusals, nothing has been set and no session renewed.
  EXPECT_EQ(p.newPassword, "");
  EXPECT_TRUE(p.renewed.empty());

  Recorder rec = p.Send("POST", "/app/profile",
                        "action=password&current=old-secret&new=longer123&confirm=longer123");
  EXPECT_EQ(rec.Code, 303);
  EXPECT_EQ(p.newPassword, "longer123");
  EXPECT_EQ(p.notices, std::vector<std::string>{"Password changed"});
  // The other sessions of the login end; this browser is signed in again.
  EXPECT_EQ(p.renewed, std::vector<std::string>{"alice"});
}

// The current password is one more guess at the login's password, counted with the sign-in's
// guesses: a stolen session guesses no faster than the sign-in page allows, and its guesses hold
// back the sign-in of that login from that address too.
TEST(ProfilePage, CurrentPasswordGuessesCountWithTheSignIn) {
  Page p;
  const std::string wrong = "action=password&current=wrong&new=longer123&confirm=longer123";
  // Uses up the free failures exactly: each of these guesses is still tried and answered as
  // incorrect, and the next one has to wait.
  for (int i = 0; i < kFreeSignInFailures; ++i) {
    p.Send("POST", "/app/profile", wrong);
    EXPECT_EQ(p.Field("Err"), "Your current password is incorrect.");
  }
  int calls = p.pamCalls;
  // Even the right password is refused now, with the waiting message in place of "incorrect".
  p.Send("POST", "/app/profile",
         "action=password&current=old-secret&new=longer123&confirm=longer123");
  EXPECT_EQ(p.Field("Err"), "Too many wrong passwords. Try again in 1 second.");
  EXPECT_EQ(p.pamCalls, calls) << "a refused guess never reaches PAM";
  EXPECT_EQ(p.newPassword, "");
  // The same login is held back from one address and admitted from another, so the count belongs
  // to the pair, not to the login alone.
  EXPECT_FALSE(p.guesses.reservePassword("alice", "192.0.2.7").admitted);
  EXPECT_TRUE(p.guesses.reservePassword("alice", "198.51.100.9").admitted);
}

TEST(ProfilePage, NotificationSwitchesByRole) {
  Page p;
  // Posts an admin switch along with a user one. LimitsWarn is absent from the form and reads as
  // off.
  p.Send("POST", "/app/profile", "action=notify&site_down=on&disk_low=on");
  model::Notifications n = userProfile(*p.store, "alice").Notify;
  EXPECT_TRUE(n.SiteDown);
  EXPECT_FALSE(n.LimitsWarn);
  EXPECT_FALSE(n.DiskLow);  // not a switch of this form

  // alice is no admin here, so the action does nothing: the redirect has no flash part, and the
  // tab falls back to "profile" because the form names none.
  Recorder rec = p.Send("POST", "/app/profile", "action=notify-health&disk_low=on");
  EXPECT_EQ(rec.Sent.Get("Location"), "/app/profile?tab=profile");
  EXPECT_FALSE(userProfile(*p.store, "alice").Notify.DiskLow);

  // The same form sent as an admin is saved, into root's own record.
  p.Send("POST", "/app/profile", "action=notify-health&disk_low=on", "root", true);
  EXPECT_TRUE(userProfile(*p.store, "root").Notify.DiskLow);
}

TEST(ProfilePage, KeysAreShownOnceAndOnlyOwnKeysRevoked) {
  Page p;
  Recorder rec = p.Send("POST", "/app/profile", "action=apikey-create&label=laptop&access=rw");
  // 200 and not 303: the token is in this reply's body, and the GET below no longer has it.
  EXPECT_EQ(rec.Code, 200);
  EXPECT_EQ(p.Field("Tab"), "api");
  std::string token = p.Field("NewKeyToken");
  ASSERT_TRUE(p.keys->verifyAPIKey(token));
  EXPECT_EQ(p.body.Find("APIKeys")->AsList().size(), 1u);

  p.Send("GET", "/app/profile?tab=api", "");
  EXPECT_EQ(p.Field("NewKeyToken"), "");

  std::string bobs = p.Create("bob");
  // Cuts the key's ID out of its token. In a token shaped like "bvp_0123456789ab_token", skipping
  // 4 characters and taking 12 gives "0123456789ab".
  p.Send("POST", "/app/profile", "action=apikey-revoke&tab=api&id=" + bobs.substr(4, 12));
  // Alice gets the answer for a key that does not exist, and bob's key still verifies afterwards.
  EXPECT_EQ(p.Field("Err"), "no such key");
  EXPECT_TRUE(p.keys->verifyAPIKey(bobs));

  // The label decodes to a single space, which trims to empty and is refused.
  p.Send("POST", "/app/profile", "action=apikey-create&label=+");
  EXPECT_EQ(p.Field("Err"), "Give the key a name.");
}

// Runs the real templates on hand-built views, so a template that fails on the values ToValue
// supplies shows up here; the other page tests replace rendering with a stub.
TEST(ProfilePage, TemplatesOfBothPagesRender) {
  auto renderer = web::NewRenderer();
  ASSERT_TRUE(renderer) << renderer.error().message();
  ProfileView view;
  view.User = "root";
  view.IsAdmin = view.TwoFAAllowed = true;
  view.Tab = "api";
  view.NewKeyToken = "bvp_0123456789ab_token";
  view.TwoFASecret = "SECRETBASE32";
  view.Languages = web::LanguageOptions();
  web::Page page;
  page.Title = "Profile";
  page.IsAdmin = true;
  page.Lang = "en";
  page.Body = ToValue(view);
  base::StringWriter out;
  auto done = (*renderer)->Execute(out, "en", "profile", web::ToValue(page));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_NE(out.str().find("bvp_0123456789ab_token"), std::string::npos);
  // The current tab is "api", yet the health form is in the output too, so the template writes
  // that form for an admin whichever of these two tabs is open.
  EXPECT_NE(out.str().find("value=\"notify-health\""), std::string::npos);

  APIAdminView admin;
  admin.Accounts = {"root", "alice"};
  APIKeyRow row;
  row.ID = "0123456789ab";
  row.Owner = "alice";
  row.Label = "ci <deploy>";
  row.Access = "rw";
  admin.Keys = {row};
  admin.Total = 1;
  page.Body = ToValue(admin);
  base::StringWriter adminOut;
  auto adminDone = (*renderer)->Execute(adminOut, "en", "apiadmin", web::ToValue(page));
  ASSERT_TRUE(adminDone) << adminDone.error().message();
  // The label holds angle brackets, so finding them as entities shows that the template escapes
  // text typed by users.
  EXPECT_NE(adminOut.str().find("ci &lt;deploy&gt;"), std::string::npos);
}

}  // namespace
}  // namespace panel::server
