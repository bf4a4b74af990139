/*
 * Connects cloud storage accounts through the OAuth authorization code flow. CloudProviders holds
 * each provider's addresses, scope and setup steps; authorizationURL builds the page the user is
 * sent to, and OAuthStates remembers who started the sign-in until its state token is taken back.
 * exchangeOAuthCode then trades the returned code for a token, written as JSON text, and for
 * OneDrive fillOneDriveInfo uses that token to look up the drive. Both network calls go through
 * oauthRequest, which applies the https rule, the time limit and the size limit.
 */
#include "internal/backupdest/oauth.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/httpc/client.h"
#include "internal/httpd/http.h"

namespace panel::backupdest {

namespace {

// The bodies of token and Graph answers are read up to this size.
constexpr size_t kMaxOAuthBody = 1 << 20;

// Writes at most kMaxOAuthBody bytes of a body and drops the rest.
class cappedBody : public base::Writer {
 public:
  // Reports success for dropped bytes too, so an oversized answer does not abort the request and
  // its status still reaches the caller. JSON that was cut short then fails in the caller's
  // parser.
  base::Result<void> Write(std::string_view data) override {
    // The inner min keeps the subtraction from wrapping below zero. With 1,048,570 bytes held,
    // room is 6, so 6 bytes of a 100-byte piece are kept.
    size_t room = kMaxOAuthBody - std::min(kMaxOAuthBody, text.size());
    text.append(data.substr(0, std::min(room, data.size())));
    return {};
  }
  std::string text;
};

// One request to a provider: https only, the endpoints' roots and time limit.
base::Result<std::pair<int, std::string>> oauthRequest(const CloudEndpoints& ends,
                                                       httpc::Request req) {
  // Checked before a client exists, so nothing is sent to a plain http address. These requests
  // carry the client secret, the code or the access token.
  if (!req.url.starts_with("https://")) {
    return base::Err("refusing {}: only https addresses are asked", req.url);
  }
  httpc::Options opts;
  if (!ends.caFile.empty()) opts.tls = {.verify = httpc::Verify::kCAFile, .caFile = ends.caFile};
  // The same limit covers connecting, waiting for the header and the whole exchange, so total is
  // the bound on how long a call can take.
  opts.timeouts = {.connect = ends.timeout, .header = ends.timeout, .total = ends.timeout};
  httpc::Client client(opts);
  cappedBody body;
  // The sink hands out a pointer to the local body, which therefore has to live until Do returns.
  req.sink = [&body](const httpc::Response&) -> base::Writer* { return &body; };
  httpc::Response resp = TRY(client.Do(req));
  // Any HTTP status counts as success here; the callers compare it with 200 and use the body as
  // the error detail.
  return std::pair<int, std::string>{resp.status, std::move(body.text)};
}

// Keeps the scheme and host and ends in one slash. With "://" at index 5 the search starts at 8,
// past the scheme's own slashes, so it finds the start of the path; an address without a path is
// kept whole.
std::string consoleOrigin(std::string_view console) {
  size_t scheme = console.find("://");
  size_t slash = console.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  return std::string(console.substr(0, slash)) + "/";
}

}  // namespace

// These keys have to match the ones the CloudProviders constructor fills in, since find answers
// null for any other key.
const std::vector<std::string>& oauthProviderOrder() {
  static const std::vector<std::string> kOrder = {"dropbox", "drive", "onedrive"};
  return kOrder;
}

// The entries read from ends, not from the parameter, which has already been moved from. Each
// provider has its own way to ask for a refresh token, without which access would end with the
// first access token: Dropbox takes token_access_type=offline. Its Scope is empty, so
// authorizationURL sends no scope parameter and the permissions ticked in the app's settings
// apply.
CloudProviders::CloudProviders(CloudEndpoints endpoints) : ends(std::move(endpoints)) {
  table["dropbox"] = {
      .Name = "Dropbox",
      .Backend = "dropbox",
      .AuthURL = ends.dropboxAuth,
      .TokenURL = ends.dropboxToken,
      .Scope = "",
      .Console = ends.dropboxConsole,
      .AuthExtra = {{"token_access_type", "offline"}},
      .Steps =
          {
              "Open the Dropbox App Console and click \"Create app\".",
              "Choose \"Scoped access\", then \"Full Dropbox\", give the app any name, and Create.",
              "On this app's Settings tab, find \"OAuth 2 → Redirect URIs\", paste the Redirect "
              "URI shown below EXACTLY, and click Add. (It must be added to THIS app — the same "
              "one whose App key you paste here.)",
              "On the Permissions tab, tick files.content.read, files.content.write, "
              "files.metadata.read, files.metadata.write, then Submit.",
              "Back on Settings, copy the \"App key\" into Client ID and the \"App secret\" into "
              "Client secret below, and Save.",
          },
      .Note = "",
  };
  // Google issues a refresh token for access_type=offline, and prompt=consent makes it do so again
  // for an account that has already agreed. Scope comes from the endpoints while the Note speaks
  // of drive.file, so a change to one needs a look at the other.
  table["drive"] = {
      .Name = "Google Drive",
      .Backend = "drive",
      .AuthURL = ends.driveAuth,
      .TokenURL = ends.driveToken,
      .Scope = ends.driveScope,
      .Console = ends.driveConsole,
      .AuthExtra = {{"access_type", "offline"}, {"prompt", "consent"}},
      .Steps =
          {
              fmt::format("Open the Google Cloud console ({}) and pick a project in the top bar, "
                          "or \"New project\".",
                          consoleOrigin(ends.driveConsole)),
              "Menu (☰) → \"APIs & Services\" → \"Library\" → search \"Google Drive API\" → open "
              "it → \"Enable\".",
              "Menu → \"APIs & Services\" → \"OAuth consent screen\" (new name: \"Google Auth "
              "Platform\"). If it says \"not configured\", click \"Get started\".",
              "Fill: App name (anything) + User support email; Audience → \"External\"; add your "
              "contact email; Finish/Create.",
              "Open the \"Audience\" tab → find \"Test users\" → \"Add users\" → add the Google "
              "(Gmail) address of EVERY account that will connect, including yourself → Save. "
              "Leave \"Publishing status: Testing\".",
              "Open the \"Clients\" tab (or \"APIs & Services → Credentials\") → \"Create "
              "client\" → Application type \"Web application\".",
              "Under \"Authorized redirect URIs\" → \"Add URI\" → paste the Redirect URI shown "
              "above EXACTLY → \"Create\".",
              "Copy the shown \"Client ID\" and \"Client secret\" into the fields below, and Save.",
          },
      .Note = "The panel uses the drive.file scope — it can only see files it created (its own "
              "backups), never the rest of your Drive, so Google keeps the connection simpler. "
              "When you click Connect, sign in with a Google account you added as a Test user "
              "(403 \"access_denied\" = that account isn't a test user). Google warns \"Google "
              "hasn't verified this app\" → click \"Advanced\" → \"Go to … (unsafe)\" → "
              "Continue. That's normal for a self-hosted app in Testing. (Because of drive.file, "
              "the cloud file browser shows only the panel's own backups for Google Drive — "
              "that's expected.)",
  };
  // The refresh token is requested through offline_access in the scope, so no extra parameters are
  // needed.
  table["onedrive"] = {
      .Name = "OneDrive",
      .Backend = "onedrive",
      .AuthURL = ends.onedriveAuth,
      .TokenURL = ends.onedriveToken,
      .Scope = "Files.ReadWrite.All offline_access",
      .Console = ends.onedriveConsole,
      .AuthExtra = {},
      .Steps =
          {
              "In the Azure Portal, open \"App registrations\" → \"＋ New registration\"; give it "
              "any name.",
              "Under \"Supported account types\", choose \"Accounts in any organizational "
              "directory (Any Microsoft Entra ID tenant - Multitenant) and personal Microsoft "
              "accounts (e.g. Skype, Xbox)\" — otherwise personal OneDrive accounts are rejected.",
              "Under \"Redirect URI\", pick platform \"Web\" and paste the Redirect URI shown "
              "below; click Register.",
              "Open \"Certificates & secrets\" → \"＋ New client secret\"; copy its Value (not "
              "the Secret ID) — this is the Client secret.",
              "Open \"API permissions\" → Add a permission → Microsoft Graph → Delegated "
              "permissions → add Files.ReadWrite.All and offline_access.",
              "On the Overview page, copy \"Application (client) ID\" into Client ID; paste the "
              "secret Value into Client secret below, and Save.",
          },
      .Note = "Use the exact \"Supported account types\" in step 2 — the most common OneDrive "
              "error (\"account not allowed\") is choosing single-tenant by mistake.",
  };
}

// The result points into the table, so it must not be used after the CloudProviders object is
// gone.
const oauthProvider* CloudProviders::find(std::string_view key) const {
  auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

// An unknown key is shown as it is, so callers always have something to print.
std::string CloudProviders::displayName(std::string_view key) const {
  const oauthProvider* p = find(key);
  return p ? p->Name : std::string(key);
}

// Each call also sweeps out expired entries. Sign-ins that were started and abandoned are never
// taken, so without the sweep they would pile up. An entry stored with an expiry already past is
// removed in the same call.
void OAuthStates::putOAuthState(const std::string& token, std::string owner, std::string provider,
                                std::string redirect, base::Time expiry) {
  base::Time t = now();
  std::lock_guard lock(mu);
  states[token] = {std::move(owner), std::move(provider), std::move(redirect), expiry};
  for (auto it = states.begin(); it != states.end();) {
    it = it->second.exp < t ? states.erase(it) : std::next(it);
  }
}

// A token works once: the entry is erased before its expiry is looked at, so a second call with
// the same token finds nothing, whether the first one succeeded or came too late.
std::optional<OAuthStates::oauthState> OAuthStates::takeOAuthState(const std::string& token) {
  base::Time t = now();
  std::lock_guard lock(mu);
  auto it = states.find(token);
  if (it == states.end()) return std::nullopt;
  oauthState s = std::move(it->second);
  states.erase(it);
  // The expiry instant itself already counts as too late.
  if (!(t < s.exp)) return std::nullopt;
  return s;
}

// The state comes back with the provider's redirect and is what ties the answer to the sign-in
// that was started. The "?" is added unconditionally, so AuthURL must not carry a query of its
// own.
std::string authorizationURL(const oauthProvider& p, const model::CloudApp& app,
                             std::string_view redirectURI, std::string_view state) {
  httpd::Values q;
  q.Set("client_id", app.ClientID);
  q.Set("redirect_uri", redirectURI);
  q.Set("response_type", "code");
  q.Set("state", state);
  if (!p.Scope.empty()) q.Set("scope", p.Scope);
  for (const auto& [k, v] : p.AuthExtra) q.Set(k, v);
  return p.AuthURL + "?" + q.Encode();
}

// Keeps a provider's error body short enough for a message: up to the first line feed, or the
// whole text without one, and 300 bytes at most.
std::string firstLine(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  return std::string(text.substr(0, 300));
}

base::Result<std::string> exchangeOAuthCode(const CloudEndpoints& ends, const model::CloudApp& app,
                                            std::string_view code, std::string_view redirectURI,
                                            const oauthProvider& p) {
  httpd::Values form;
  form.Set("grant_type", "authorization_code");
  form.Set("code", code);
  // The provider compares this with the redirect address of the authorization request, so both
  // must be the same string.
  form.Set("redirect_uri", redirectURI);
  form.Set("client_id", app.ClientID);
  form.Set("client_secret", app.ClientSecret);
  httpc::Request req{.method = "POST", .url = p.TokenURL};
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Accept", "application/json");
  req.body = form.Encode();
  // Taken before the request, so the computed expiry does not count the time spent waiting. Asked
  // at 12:00:00 and answered at 12:00:03 with expires_in 3600, the token is noted as ending at
  // 13:00:00.
  base::Time asked = base::Time::Now();
  auto [status, body] = TRY(oauthRequest(ends, std::move(req)));
  if (status != 200) return base::Err("token endpoint: {}", firstLine(body));
  auto j = base::ParseJSONText(body, false);
  if (j.is_discarded() || !j.is_object()) return base::Err("bad token response");
  // Tells two cases apart: a missing or null field gives an empty string, a field of another type
  // gives nullopt, which the check below turns into "bad token response".
  auto text = [&j](const char* k) -> std::optional<std::string> {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto access = text("access_token");
  auto refresh = text("refresh_token");
  auto type = text("token_type");
  // Stays 0 when the provider names no lifetime, which puts the expiry at the moment of asking. A
  // lifetime sent as a string or a fraction is refused.
  int64_t expiresIn = 0;
  if (auto it = j.find("expires_in"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return base::Err("bad token response");
    expiresIn = it->get<int64_t>();
  }
  if (!access || !refresh || !type) return base::Err("bad token response");
  // Only the access token is required to be non-empty. A missing refresh token is stored as an
  // empty string, and a missing type becomes "Bearer".
  if (access->empty()) return base::Err("no access token returned");
  // The ordered variant keeps the fields in the order they are set here.
  nlohmann::ordered_json tok;
  tok["access_token"] = *access;
  tok["expiry"] = asked.Add(std::chrono::seconds(expiresIn)).Local().RFC3339();
  tok["refresh_token"] = *refresh;
  tok["token_type"] = type->empty() ? std::string("Bearer") : *type;
  return tok.dump();
}

base::Result<std::pair<std::string, std::string>> onedriveDrive(const CloudEndpoints& ends,
                                                                std::string_view tokenJSON) {
  auto tok = base::ParseJSONText(tokenJSON, false);
  std::string access;
  if (tok.is_object() && tok.contains("access_token") && tok["access_token"].is_string()) {
    access = tok["access_token"].get<std::string>();
  }
  // Trailing slashes are removed so that the joined path has exactly one. The variable does not
  // hide the namespace in base::Err, because a name before "::" is not looked up among variables.
  std::string base = ends.graph;
  while (base.ends_with('/')) base.pop_back();
  httpc::Request req{.method = "GET", .url = base + "/v1.0/me/drive"};
  req.headers.Set("Authorization", "Bearer " + access);
  req.headers.Set("Accept", "application/json");
  auto [status, body] = TRY(oauthRequest(ends, std::move(req)));
  if (status != 200) return base::Err("graph: {}", firstLine(body));
  auto j = base::ParseJSONText(body, false);
  if (j.is_discarded() || !j.is_object()) return base::Err("bad drive response");
  // A missing id is passed on as an empty string rather than an error, and a missing drive type
  // falls back to "personal".
  std::string id, type;
  if (auto it = j.find("id"); it != j.end() && it->is_string()) id = it->get<std::string>();
  if (auto it = j.find("driveType"); it != j.end() && it->is_string()) {
    type = it->get<std::string>();
  }
  if (type.empty()) type = "personal";
  return std::pair<std::string, std::string>{id, type};
}

// Changes nothing for other providers. A failed lookup is not reported and leaves both drive
// fields as they were, so the connection can still be kept without them.
void fillOneDriveInfo(const CloudEndpoints& ends, model::CloudConn& c,
                      std::string_view tokenJSON) {
  if (c.Provider != "onedrive") return;
  auto d = onedriveDrive(ends, tokenJSON);
  if (!d) return;
  c.DriveID = d->first;
  c.DriveType = d->second;
}

}  // namespace panel::backupdest
