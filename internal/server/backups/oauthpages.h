#pragma once
// Connecting a cloud drive with OAuth: "/app/cloud/oauth/start" sends the browser to the
// provider's authorization page with a one-time state bound to the user it connects for;
// "/app/cloud/oauth/callback" takes the state once, exchanges the code for a token, tests the
// drive and saves the connection. Both lie behind the session guard. The provider choices that
// both backup pages show (set-up steps, redirect URI, connect link) come from here too.
//
//   CloudOAuth oauth({.clouds = clouds, .states = states});
//   handle("/app/cloud/oauth/start", requireAuth(guarded(oauth, &CloudOAuth::handleCloudOAuthStart)));

#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/session.h"
#include "internal/backupdest/cloud.h"
#include "internal/backupdest/oauth.h"
#include "internal/httpd/http.h"

namespace panel::server {

// One provider choice of the pages.
struct CloudProviderOpt {
  std::string Key, Name;
  bool Configured = false;
  std::string Console, RedirectURI, ClientID, ConnectURL;
  std::vector<std::string> Steps;
  std::string Note;

  template <class V>
  void fields(V& v) {
    v("Key", Key, "key");
    v("Name", Name, "name");
    v("Configured", Configured, "configured");
    v("Console", Console, "console");
    v("RedirectURI", RedirectURI, "redirect_uri");
    v("ClientID", ClientID, "client_id");
    v("ConnectURL", ConnectURL, "connect_url");
    v("Steps", Steps, "steps");
    v("Note", Note, "note");
  }
};

struct CloudOAuthDeps {
  backupdest::CloudConns& clouds;
  backupdest::OAuthStates& states;
};

class CloudOAuth {
 public:
  explicit CloudOAuth(CloudOAuthDeps d) : deps(d) {}

  void handleCloudOAuthStart(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  void handleCloudOAuthCallback(httpd::ResponseWriter& w, httpd::Request& r,
                                const auth::Session& s);

  // One choice per provider in the pages' order; returnTo is where the connect comes back to.
  std::vector<CloudProviderOpt> cloudProviderOpts(const httpd::Request& r, std::string_view owner,
                                                  std::string_view returnTo) const;
  // "https://" + the request's Host + "/app/cloud/oauth/callback".
  static std::string redirectURI(const httpd::Request& r);

 private:
  CloudOAuthDeps deps;
};

}  // namespace panel::server
