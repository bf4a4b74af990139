/*
 * Drives the connect flow through HTTP requests to a test panel, with a provider and an rclone
 * whose answers the tests set. A test usually starts a connect, takes the state token out of the
 * redirect to the provider, and passes it to the callback, much as a browser would. The checks
 * look at the reply, the stored connections and what the provider and rclone were given. The clock
 * is the panel's own, so expiry is tested without waiting.
 */
#include "internal/server/backups/oauthpages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/server/backups/cloud_panel_test.h"

namespace panel::server {
namespace {

using servertest::CloudPanel;
using servertest::has;
using servertest::Reply;

// The query keys of an address, in order, and the value of one of them.
std::vector<std::string> queryKeys(const std::string& url) {
  // Walks from one "&" to the next: "/a?x=1&y=2" gives x, then y. The keys are not decoded, and an
  // address without "?" is read from its beginning, because npos + 1 is 0.
  std::vector<std::string> keys;
  std::string q = url.substr(url.find('?') + 1);
  for (size_t at = 0; at < q.size();) {
    size_t amp = q.find('&', at);
    std::string pair = q.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    keys.push_back(pair.substr(0, pair.find('=')));
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return keys;
}
// The value comes back decoded, so the tests compare it with plain text.
std::string queryOf(const std::string& url, const std::string& key) {
  auto [q, bad] = httpd::ParseQuery(url.substr(url.find('?') + 1));
  return q.Get(key);
}

// Begins with an app for three providers, with ids such as "id-drive", and a token endpoint that
// succeeds. Tests that need a failure replace an answer or remove an app afterwards.
struct OAuthPanel : CloudPanel {
  OAuthPanel() {
    EXPECT_TRUE(provider.ok());
    for (const char* p : {"drive", "onedrive", "dropbox"}) {
      EXPECT_TRUE(clouds().saveCloudApp(p, std::string("id-") + p, "secret"));
    }
    provider.answer("/token", 200, R"({"access_token":"at","refresh_token":"rt","expires_in":60})");
  }
  // Starts a connect as cookie; the state token of the authorization address.
  std::string start(const std::string& cookie, const std::string& query) {
    // A start that is refused marks the test as failed here but doesn't stop it.
    Reply r = get(cookie, "/app/cloud/oauth/start?" + query);
    EXPECT_EQ(r.status, 303) << r.body;
    return queryOf(r.header.Get("Location"), "state");
  }
  Reply callback(const std::string& cookie, const std::string& state) {
    return get(cookie, "/app/cloud/oauth/callback?code=the-code&state=" + state);
  }
};

// Follows one connect from the authorization address to the saved connection, then sends the same
// state again.
TEST(CloudOAuthPages, DriveConnectsOnceWithItsScope) {
  OAuthPanel p;
  Reply r = p.get(p.admin, "/app/cloud/oauth/start?provider=drive&return=%2Fapp%2Fbackups%3Ftab%3Dstorage");
  ASSERT_EQ(r.status, 303) << r.body;
  std::string to = r.header.Get("Location");
  EXPECT_TRUE(to.starts_with("https://accounts.example/o/oauth2/v2/auth?")) << to;
  // Comparing whole vectors pins the order as well as the names, so one more parameter would fail
  // here too.
  EXPECT_EQ(queryKeys(to), (std::vector<std::string>{"access_type", "client_id", "prompt",
                                                     "redirect_uri", "response_type", "scope",
                                                     "state"}));
  std::string host = p.panel.https->URL("");
  host = host.substr(host.find("://") + 3);
  while (host.ends_with('/')) host.pop_back();
  EXPECT_EQ(queryOf(to, "redirect_uri"), "https://" + host + "/app/cloud/oauth/callback");
  EXPECT_EQ(queryOf(to, "client_id"), "id-drive");

  std::string state = queryOf(to, "state");
  Reply done = p.callback(p.admin, state);
  ASSERT_EQ(done.status, 303) << done.body;
  // The return address already had a query, so the message follows it with "&".
  EXPECT_EQ(done.header.Get("Location"), "/app/backups?tab=storage&flash=Google+Drive+connected.");
  // The administrator gave no owner, so the connection belongs to the session's own user, root.
  auto conns = p.clouds().listCloudConns("root");
  // ASSERT, because the next line indexes the first element.
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].Label, "Google Drive");
  // The access test ran rclone with the new token and the drive.file scope.
  EXPECT_TRUE(p.rclone.config(0).ends_with("scope = drive.file\n")) << p.rclone.config(0);
  // The token from the provider's answer and the app's id and secret must all reach rclone, or the
  // access test would not be trying the new connection.
  EXPECT_NE(p.rclone.config(0).find("\"access_token\":\"at\""), std::string::npos);
  EXPECT_NE(p.rclone.config(0).find("client_id = id-drive\nclient_secret = secret\n"),
            std::string::npos);
  // The exchange sent the same redirect address.
  EXPECT_NE(p.provider.requests().find("redirect_uri=https%3A%2F%2F"), std::string::npos);

  // A replay is refused.
  Reply again = p.callback(p.admin, state);
  // The first callback took the state, so this one ends in a plain error and not in a redirect.
  EXPECT_EQ(again.status, 400);
  EXPECT_TRUE(has(again, "the connect link expired — try again")) << again.body;
  EXPECT_EQ(p.clouds().listCloudConns("root").size(), 1u);
}

// Covers who may start and finish a connect, for whom, and when either half is refused.
TEST(CloudOAuthPages, StatesOwnersAndRefusals) {
  OAuthPanel p;
  // Ten minutes after the start the link has expired.
  std::string late = p.start(p.bob, "provider=dropbox");
  // Moves the clock by exactly ten minutes: the last instant already counts as expired.
  p.now = p.now.Add(std::chrono::minutes(10));
  EXPECT_EQ(p.callback(p.bob, late).status, 400);

  // A provider's error returns to the Storage tab when the state is unknown.
  Reply denied =
      p.get(p.admin, "/app/cloud/oauth/callback?state=nope&error=access_denied&error_description=no+thanks");
  // A redirect although the state is unknown, because the callback looks at the provider's error
  // first. The "%E2%80%94" below is the dash it puts before the description.
  EXPECT_EQ(denied.status, 303);
  EXPECT_EQ(denied.header.Get("Location"),
            "/app/backups?tab=storage&err=Cloud+connect+failed%3A+access_denied+%E2%80%94+no+thanks");

  // An administrator connects for another user; a user's owner parameter is ignored, and a
  // return address outside the pages becomes the owner's My Backups.
  Reply forBob = p.callback(p.admin, p.start(p.admin, "provider=dropbox&owner=bob"));
  EXPECT_EQ(forBob.header.Get("Location"), "/app/mybackups?owner=bob&flash=Dropbox+connected.");
  EXPECT_EQ(p.clouds().listCloudConns("bob").size(), 1u);
  // Both extra parameters should have no effect: the owner stays bob and the outside address is
  // replaced.
  std::string bobs = p.start(p.bob, "provider=dropbox&owner=alice&return=https%3A%2F%2Fevil.example%2F");
  // Another user cannot finish bob's connect.
  EXPECT_EQ(p.callback(p.alice, bobs).status, 403);
  EXPECT_TRUE(p.clouds().listCloudConns("alice").empty());
  // Alice's refused attempt used up the first state, so bob needs a fresh start.
  std::string bobs2 = p.start(p.bob, "provider=dropbox&owner=alice&return=https%3A%2F%2Fevil.example%2F");
  Reply own = p.callback(p.bob, bobs2);
  EXPECT_EQ(own.header.Get("Location"), "/app/mybackups?owner=bob&flash=Dropbox+connected.");
  // One connection made by the administrator for bob and one by bob himself.
  EXPECT_EQ(p.clouds().listCloudConns("bob").size(), 2u);
  EXPECT_TRUE(p.clouds().listCloudConns("alice").empty());

  // Starts that must be refused, with the status and text expected. The "no app" row holds only
  // because the dropbox app is removed before the loop.
  struct Case {
    const char* name;
    std::string query;
    int status;
    std::string text;
  } starts[] = {
      {"unknown provider", "provider=box", 400, "unknown provider"},
      {"no app", "provider=dropbox", 400,
       "Dropbox isn't set up yet — an administrator must add its OAuth app first."},
  };
  // Saving an empty id and secret removes the app.
  ASSERT_TRUE(p.clouds().saveCloudApp("dropbox", "", ""));
  for (const Case& c : starts) {
    SCOPED_TRACE(c.name);
    Reply r = p.get(p.bob, "/app/cloud/oauth/start?" + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(has(r, c.text)) << r.body;
  }

  // The app removed between start and callback.
  std::string gone = p.start(p.bob, "provider=drive");
  // The state is valid at this point, so the callback gets past its state and owner checks and
  // stops at its second look for the app.
  ASSERT_TRUE(p.clouds().saveCloudApp("drive", "", ""));
  Reply noApp = p.callback(p.bob, gone);
  EXPECT_EQ(noApp.status, 400);
  EXPECT_TRUE(has(noApp, "provider no longer configured"));
}

// Fails the connect at the code exchange and then twice at the access test, and checks at the end
// that no connection remains.
TEST(CloudOAuthPages, ExchangeAndAccessFailuresSaveNothing) {
  OAuthPanel p;
  // The second line of the body must not reach the message, which ends at the first line's closing
  // brace. The newline stands in an ordinary literal because a raw one would keep the backslash as
  // text.
  p.provider.answer("/token", 400, R"({"error":"invalid_grant"})" "\nsecond line");
  Reply bad = p.callback(p.bob, p.start(p.bob, "provider=drive"));
  EXPECT_EQ(bad.header.Get("Location"),
            "/app/mybackups?owner=bob&err=Could+not+connect%3A+token+endpoint%3A+%7B%22error%22%3A%22"
            "invalid_grant%22%7D");

  // The exchange works again, so the next failures come from the access test.
  p.provider.answer("/token", 200, R"({"access_token":"at","refresh_token":"rt"})");
  // The word accessNotConfigured in rclone's output selects the message about the disabled API.
  p.rclone.failWith("Failed to lsd: googleapi: Error 403: Drive API has not been used, "
                    "accessNotConfigured\n");
  Reply api = p.callback(p.bob, p.start(p.bob, "provider=drive"));
  EXPECT_NE(queryOf(api.header.Get("Location"), "err").find(
                "Sign-in worked, but the Google Drive API isn't enabled"),
            std::string::npos)
      << api.header.Get("Location");
  // Without that word the general message is used, with rclone's own text after it.
  p.rclone.failWith("Failed to lsd: 401 unauthorized\n");
  Reply rejected = p.callback(p.bob, p.start(p.bob, "provider=dropbox"));
  EXPECT_EQ(queryOf(rejected.header.Get("Location"), "err"),
            "Connected, but the cloud rejected access: cloud: Failed to lsd: 401 unauthorized");
  EXPECT_TRUE(p.clouds().listCloudConns("bob").empty());
}

// Checks that the drive found after sign-in is both saved and given to rclone, then looks at the
// provider choices.
TEST(CloudOAuthPages, OneDriveKeepsItsDrive) {
  OAuthPanel p;
  p.provider.answer("/v1.0/me/drive", 200, R"({"id":"b!drive","driveType":"business"})");
  Reply r = p.callback(p.bob, p.start(p.bob, "provider=onedrive"));
  EXPECT_EQ(r.header.Get("Location"), "/app/mybackups?owner=bob&flash=OneDrive+connected.");
  auto conns = p.clouds().listCloudConns("bob");
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].DriveID, "b!drive");
  EXPECT_EQ(conns[0].DriveType, "business");
  // The drive is already in the config of the access test, which fails if fillOneDriveInfo is
  // moved after it.
  EXPECT_NE(p.rclone.config(0).find("drive_id = b!drive\ndrive_type = business\n"),
            std::string::npos);
  // The drive was asked for with the access token just received, "at".
  EXPECT_NE(p.provider.requests().find(R"("auth": "Bearer at")"), std::string::npos);

  // The provider choices the pages show.
  auto req = httpd::httptest::NewRequest("GET", "/app/mybackups");
  // Set by hand because the redirect address is built from it.
  req->Host = "panel.example";
  // The space in the owner shows the escaping: it appears as "+" in the connect link, and the
  // return address is escaped whole.
  auto opts = p.panel.srv->cloudOAuth->cloudProviderOpts(*req, "bob smith", "/app/mybackups?owner=bob");
  // The choices come in the order dropbox, drive, onedrive, not the order in which the apps were
  // saved.
  ASSERT_EQ(opts.size(), 3u);
  EXPECT_EQ(opts[0].Key, "dropbox");
  EXPECT_EQ(opts[1].ConnectURL,
            "/app/cloud/oauth/start?provider=drive&owner=bob+smith&return=%2Fapp%2Fmybackups%3Fowner%3Dbob");
  EXPECT_EQ(opts[1].RedirectURI, "https://panel.example/app/cloud/oauth/callback");
  EXPECT_TRUE(opts[1].Configured);
  EXPECT_EQ(opts[1].ClientID, "id-drive");
  // With an empty return address the link has no return parameter.
  EXPECT_EQ(p.panel.srv->cloudOAuth->cloudProviderOpts(*req, "bob", "")[2].ConnectURL,
            "/app/cloud/oauth/start?provider=onedrive&owner=bob");
}

}  // namespace
}  // namespace panel::server
