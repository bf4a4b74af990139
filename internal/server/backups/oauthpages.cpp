/*
 * Runs the two halves of an OAuth connect and builds the provider choices that link to the first
 * half. The start settles the owner, provider and return page and stores them under a random token
 * in deps.states; the callback gets them back from there and does not read them from its own
 * query. Once the code has been exchanged, the connection is filled in, tested and only then
 * saved. Failures reported by the provider, the exchange, the test or the save go back to the
 * return page as a message, while a missing state, a wrong user or a removed provider gets a plain
 * HTTP error.
 */
#include "internal/server/backups/oauthpages.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/backupdest/lines.h"
#include "internal/base/go_format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/server/server.h"

namespace panel::server {

namespace {

// How long a connect link stays valid.
constexpr auto kOAuthStateLife = std::chrono::minutes(10);

// The callback falls back to this page when its state is unknown or expired. It has a query of its
// own, as withMessage needs, because that appends with "&".
constexpr std::string_view kStoragePage = "/app/backups?tab=storage";

// The page with a message: "&err=" or "&flash=" and the escaped text (the pages' return targets
// carry a query already).
std::string withMessage(const std::string& page, std::string_view key, std::string_view text) {
  return fmt::format("{}&{}={}", page, key, httpd::QueryEscape(text));
}

// An absent key and a key with no values both give an empty string.
std::string firstQueryValue(const httpd::Values& q, std::string_view key) {
  const std::vector<std::string>* v = q.Find(key);
  return v && !v->empty() ? v->front() : std::string();
}

}  // namespace

// The start and the code exchange both call this, because OAuth providers expect the same redirect
// address in both steps. As it follows the request's Host, the two requests must reach the panel
// under the same host name.
std::string CloudOAuth::redirectURI(const httpd::Request& r) {
  return "https://" + r.Host + "/app/cloud/oauth/callback";
}

// A provider in the order but not in the table is left out. One without an app is still listed,
// with Configured false and no ClientID, so its set-up steps can be shown.
std::vector<CloudProviderOpt> CloudOAuth::cloudProviderOpts(const httpd::Request& r,
                                                            std::string_view owner,
                                                            std::string_view returnTo) const {
  std::vector<CloudProviderOpt> opts;
  const backupdest::CloudProviders& table = deps.clouds.providerTable();
  for (const std::string& key : backupdest::oauthProviderOrder()) {
    const backupdest::oauthProvider* p = table.find(key);
    if (!p) continue;
    CloudProviderOpt o;
    o.Key = key;
    o.Name = p->Name;
    o.Console = p->Console;
    o.Steps = p->Steps;
    o.Note = p->Note;
    o.RedirectURI = redirectURI(r);
    o.ConnectURL = "/app/cloud/oauth/start?provider=" + httpd::QueryEscape(key) +
                   "&owner=" + httpd::QueryEscape(owner);
    // Without a return the start chooses the owner's My Backups page.
    if (!returnTo.empty()) o.ConnectURL += "&return=" + httpd::QueryEscape(returnTo);
    if (auto app = deps.clouds.getCloudApp(key)) {
      o.Configured = true;
      o.ClientID = app->ClientID;
    }
    opts.push_back(std::move(o));
  }
  return opts;
}

// The provider and its app are checked before a state is stored, so a refused start leaves none
// behind.
void CloudOAuth::handleCloudOAuthStart(httpd::ResponseWriter& w, httpd::Request& r,
                                       const auth::Session& s) {
  httpd::Values q = r.URL.Query();
  std::string key = firstQueryValue(q, "provider");
  const backupdest::oauthProvider* p = deps.clouds.providerTable().find(key);
  if (!p) return httpd::Error(w, "unknown provider", 400);
  // The owner parameter counts only for an administrator, and only when it isn't blank; for other
  // users it is ignored without an error.
  std::string owner = s.User;
  if (s.IsAdmin()) {
    std::string asked(base::TrimSpace(q.Get("owner")));
    if (!asked.empty()) owner = asked;
  }
  auto app = deps.clouds.getCloudApp(key);
  if (!app) {
    return httpd::Error(
        w, p->Name + " isn't set up yet — an administrator must add its OAuth app first.", 400);
  }
  std::string ret(base::TrimSpace(q.Get("return")));
  // Only a page of this panel, on one line, is a place to come back to.
  if (!ret.starts_with("/app/") || backupdest::hasControl(ret)) {
    // Uses the owner settled above, so an administrator who connects for bob lands on bob's page.
    ret = "/app/mybackups?owner=" + httpd::QueryEscape(owner);
  }
  std::string token = randToken();
  backupdest::OAuthStates& states = deps.states;
  // The expiry is counted on the store's own clock, not the system's, so that both ends of the ten
  // minutes are measured alike.
  states.putOAuthState(token, owner, key, ret, states.now().Add(kOAuthStateLife));
  httpd::Redirect(w, r, backupdest::authorizationURL(*p, *app, redirectURI(r), token), 303);
}

void CloudOAuth::handleCloudOAuthCallback(httpd::ResponseWriter& w, httpd::Request& r,
                                          const auth::Session& s) {
  httpd::Values q = r.URL.Query();
  // Taking the state comes first and uses it up, so a later refusal or failure in this method
  // means a new start.
  auto state = deps.states.takeOAuthState(firstQueryValue(q, "state"));
  std::string page = state ? state->redirect : std::string(kStoragePage);
  auto fail = [&](std::string_view text) {
    httpd::Redirect(w, r, withMessage(page, "err", text), 303);
  };
  // Checked before the state, so that a user who declines at the provider still sees why, even
  // when the state has expired.
  if (std::string err = q.Get("error"); !err.empty()) {
    std::string desc = q.Get("error_description");
    base::Logf("cloud oauth: provider returned error={} desc={}", base::Quote(err),
               base::Quote(desc));
    return fail("Cloud connect failed: " + err + (desc.empty() ? "" : " — " + desc));
  }
  // The code below reads through state, so this check has to stay ahead of it.
  if (!state) return httpd::Error(w, "the connect link expired — try again", 400);
  // An administrator may finish a connect begun for another user; other users must be the state's
  // owner.
  if (!s.IsAdmin() && s.User != state->owner) return httpd::Error(w, "forbidden", 403);
  const backupdest::oauthProvider* p = deps.clouds.providerTable().find(state->provider);
  // Looked up again because an administrator can remove the app between start and callback.
  auto app = deps.clouds.getCloudApp(state->provider);
  if (!p || !app) return httpd::Error(w, "provider no longer configured", 400);

  std::string redirect = redirectURI(r);
  auto token = backupdest::exchangeOAuthCode(deps.clouds.endpoints(), *app,
                                             firstQueryValue(q, "code"), redirect, *p);
  if (!token) {
    base::Logf("cloud oauth: token exchange failed for {} (redirect_uri={}): {}", state->provider,
               redirect, token.error().message());
    return fail("Could not connect: " + token.error().message());
  }
  // Exists only in memory until saveCloudConn below, so a failed access test leaves no connection
  // behind.
  model::CloudConn conn;
  conn.ID = deps.clouds.newCloudConnID();
  conn.Owner = state->owner;
  conn.Provider = state->provider;
  conn.Label = p->Name;
  conn.Token = *token;
  conn.Created = base::Time::Now().UTC();
  // Has to precede the access test: the rclone config for OneDrive carries the drive's id and
  // type.
  backupdest::fillOneDriveInfo(deps.clouds.endpoints(), conn, *token);
  if (auto tested = deps.clouds.testCloudConn(conn); !tested) {
    const std::string& why = tested.error().message();
    base::Logf("cloud oauth: {} connected but access test failed: {}", state->provider, why);
    // This error text means the sign-in itself was fine but the project lacks the API, which the
    // user can mend, so it gets instructions instead of the raw text.
    if (why.find("accessNotConfigured") != std::string::npos) {
      return fail(
          "Sign-in worked, but the Google Drive API isn't enabled for your Google Cloud project. "
          "Enable it (APIs & Services → Library → “Google Drive API” → Enable), wait a minute, "
          "then click Connect again.");
    }
    return fail("Connected, but the cloud rejected access: " + why);
  }
  base::Logf("cloud oauth: {} connected for owner={}", state->provider, state->owner);
  if (auto saved = deps.clouds.saveCloudConn(conn); !saved) return fail(saved.error().message());
  httpd::Redirect(w, r, withMessage(page, "flash", p->Name + " connected."), 303);
}

}  // namespace panel::server
