#pragma once
// Cloud drives reached through OAuth 2.0: the provider table (Dropbox, Google Drive, OneDrive)
// with the administrator's set-up steps, the pending connect states, the authorization request,
// the exchange of an authorization code for a token in rclone's token form, and the lookup of a
// OneDrive user's default drive. The providers' addresses are settings (CloudEndpoints) whose
// defaults are the addresses the providers publish; the token and Graph requests go only to
// https addresses and end after 30 seconds.
//
//   backupdest::CloudProviders providers(endpoints);
//   std::string url = TRY(authorizationURL(*providers.find("drive"), app, redirectURI, state));
//   std::string token = TRY(exchangeOAuthCode(endpoints, app, code, redirectURI, *provider));

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/model/backup.h"

namespace panel::backupdest {

// The providers' addresses.
struct CloudEndpoints {
  std::string dropboxAuth = "https://www.dropbox.com/oauth2/authorize";
  std::string dropboxToken = "https://api.dropboxapi.com/oauth2/token";
  std::string dropboxConsole = "https://www.dropbox.com/developers/apps";
  std::string driveAuth = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string driveToken = "https://oauth2.googleapis.com/token";
  std::string driveScope = "https://www.googleapis.com/auth/drive.file";
  std::string driveConsole = "https://console.cloud.google.com/apis/credentials";
  std::string onedriveAuth = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
  std::string onedriveToken = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
  std::string onedriveConsole = "https://portal.azure.com/";
  // Microsoft Graph; the drive lookup asks <graph>/v1.0/me/drive.
  std::string graph = "https://graph.microsoft.com";
  // PEM roots the token and Graph requests trust; empty: the system's.
  std::string caFile{};
  // The limit of one token or Graph request.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

// One provider of the table.
struct oauthProvider {
  std::string Name;
  std::string Backend;
  std::string AuthURL;
  std::string TokenURL;
  std::string Scope;
  std::string Console;
  std::vector<std::pair<std::string, std::string>> AuthExtra;
  std::vector<std::string> Steps;
  std::string Note;
};

// "dropbox", "drive", "onedrive": the order in which the pages offer the providers.
const std::vector<std::string>& oauthProviderOrder();

// The provider table, filled once from the endpoints and read without a lock.
class CloudProviders {
 public:
  explicit CloudProviders(CloudEndpoints endpoints = {});
  const std::map<std::string, oauthProvider, std::less<>>& oauthProviders() const { return table; }
  // The entry of key, or nullptr.
  const oauthProvider* find(std::string_view key) const;
  // The display name of key; the key itself when the table lacks it.
  std::string displayName(std::string_view key) const;
  const CloudEndpoints& endpoints() const { return ends; }

 private:
  CloudEndpoints ends;
  std::map<std::string, oauthProvider, std::less<>> table;
};

// The pending connects: a state token is taken once, and is valid until its expiry.
class OAuthStates {
 public:
  using Clock = std::function<base::Time()>;
  explicit OAuthStates(Clock clock = nullptr) : clock(std::move(clock)) {}

  struct oauthState {
    std::string owner, provider, redirect;
    base::Time exp;
  };
  // Keeps the state under token and sweeps every entry past its expiry.
  void putOAuthState(const std::string& token, std::string owner, std::string provider,
                     std::string redirect, base::Time expiry);
  // Removes token whatever it holds: its state when it was there and has not expired.
  std::optional<oauthState> takeOAuthState(const std::string& token);
  base::Time now() const { return clock ? clock() : base::Time::Now(); }

 private:
  Clock clock;
  std::mutex mu;  // guards states
  std::map<std::string, oauthState, std::less<>> states;
};

// The provider's authorization address for one connect: AuthURL, "?" and the query (keys
// sorted) of client_id, redirect_uri, response_type=code, state, scope when the provider has
// one, and the provider's extra pairs.
std::string authorizationURL(const oauthProvider& p, const model::CloudApp& app,
                             std::string_view redirectURI, std::string_view state);

// Exchanges an authorization code at the provider's token endpoint for rclone's token JSON:
// {"access_token","expiry","refresh_token","token_type"} in that order; "Bearer" without a
// token type, an expiry of now without expires_in.
base::Result<std::string> exchangeOAuthCode(const CloudEndpoints& ends, const model::CloudApp& app,
                                            std::string_view code, std::string_view redirectURI,
                                            const oauthProvider& p);

// The id and type ("personal" when Graph names none) of the default drive of the token's user.
base::Result<std::pair<std::string, std::string>> onedriveDrive(const CloudEndpoints& ends,
                                                                std::string_view tokenJSON);
// For a OneDrive connection, fills its drive id and type; on any failure they stay empty.
void fillOneDriveInfo(const CloudEndpoints& ends, model::CloudConn& c, std::string_view tokenJSON);

// The text up to its first line feed, cut to at most 300 bytes.
std::string firstLine(std::string_view text);

}  // namespace panel::backupdest
