#pragma once
// The JSON API under "/api/v1/": the API-key guard every API route passes, the reply and
// request conventions of API handlers, and the who-am-I endpoint. The guard checks, in order,
// the master switch, the client's network against the allow-list, the bearer token, the key
// and its owner's state, and for write routes the key's access level. Every refusal is a JSON
// object {"code": ..., "error": ...}; the guard never answers with HTML or a redirect.
//
//   APIGuard guard(deps);
//   mux.Handle("/api/v1/whoami", guard.apiRoute(whoami, /*write=*/false));
//
// Also the IP address and CIDR parsing the API settings page shares.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/codec/codec.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/model/account.h"
#include "internal/model/user.h"
#include "internal/server/access/apikey.h"
#include "internal/server/respond.h"

namespace panel::server {

// The caller of an API request, handed to every API handler. Handlers decide per account with
// Admin and User: an administrator key may name any account, any other key only its owner's.
struct apiSession {
  model::APIKey Key;
  std::string User;    // the key's owner
  bool Admin = false;  // the owner is in admin_users at the time of the request
};

// An IP address in 16-byte form: IPv4 as its IPv4-mapped IPv6 form, so that the two compare
// equal.
using IPBytes = std::array<unsigned char, 16>;
// The address of an IPv4 or IPv6 text without zone or brackets.
std::optional<IPBytes> parseIP(std::string_view text);
// A network in CIDR notation ("10.0.0.0/8", "2001:db8::/32"), in 16-byte form with the prefix
// length counted over 128 bits.
struct IPNet {
  IPBytes addr{};
  int bits = 0;
  bool Contains(const IPBytes& ip) const;
};
std::optional<IPNet> parseCIDR(std::string_view text);

// The token of "Authorization: Bearer <token>" (exactly that scheme spelling, one blank),
// trimmed; nothing when the header is missing, has another form or the token is empty.
std::optional<std::string> bearerToken(const httpd::Request& r);

// Whether the client address is allowed by the list: the first entry that is a matching single
// address or a network containing it allows; invalid entries never match; an empty list allows
// nobody.
bool ipAllowed(std::string_view client, const std::vector<std::string>& allowList);

// The word of an API error status: "bad_request", "unauthorized", "forbidden", "not_found",
// "server_error", else "error".
std::string_view apiErrorCode(int status);

// value as compact JSON with the status, "Content-Type: application/json" and a line feed.
template <class T>
void apiJSON(httpd::ResponseWriter& w, int status, const T& value) {
  writeJSONStatus(w, status, value);
}
// {"code": apiErrorCode(status), "error": message} with the status.
void apiError(httpd::ResponseWriter& w, int status, std::string_view message);

namespace detail {

// Reads at most limit bytes of the body; more is "http: request body too large".
base::Result<std::string> readAPIBody(httpd::Request& r, int64_t limit);

// Fills the text fields that are still empty from the request's form values, by JSON name.
struct formFiller {
  httpd::Request& r;
  template <class M>
  void operator()(std::string_view name, M& member, std::string_view = {}, codec::Opt o = {}) {
    if constexpr (std::is_same_v<M, std::string>) {
      std::string_view key = o.json.empty() ? name : o.json;
      if (key.empty() || key == "-" || !member.empty()) return;
      std::string value = r.FormValue(key);
      size_t b = value.find_first_not_of(" \t\r\n\v\f");
      if (b == std::string::npos) return;
      size_t e = value.find_last_not_of(" \t\r\n\v\f");
      member = value.substr(b, e - b + 1);
    }
  }
};

}  // namespace detail

// The request body limit of apiDecode: 1 MiB.
inline constexpr int64_t kAPIBodyLimit = 1 << 20;

// Decodes a request into rec: a JSON body (when "Content-Type" begins with "application/json";
// an empty body is no error; unknown members ignored; at most 1 MiB) first, then the query and
// form values for every text field the JSON left empty. Only the JSON decoder's error is
// returned; callers check the fields they need.
template <codec::Record T>
base::Result<void> apiDecode(httpd::Request& r, T& rec) {
  if (r.Header.Get("Content-Type").starts_with("application/json")) {
    std::string body = TRY(detail::readAPIBody(r, kAPIBodyLimit));
    if (body.find_first_not_of(" \t\r\n") != std::string::npos) TRY(codec::DecodeJSON(body, rec));
  }
  (void)r.ParseForm();
  detail::formFiller fill{r};
  rec.fields(fill);
  return {};
}

// What the API guard uses of the rest of the panel.
struct APIDeps {
  const config::Store* cfg = nullptr;
  APIKeyStore* keys = nullptr;
  // The account record of a user (kind "accounts").
  std::function<base::Result<model::Account>(std::string_view user)> loadAccount;
  // The build version of the running panel.
  std::function<std::string()> version;
};

// The outcome of apiAuth: a session, or the status and message of the refusal.
struct apiAuthResult {
  std::optional<apiSession> session;
  int status = 0;
  std::string message;
};

class APIGuard {
 public:
  using APIHandler =
      std::function<void(httpd::ResponseWriter&, httpd::Request&, const apiSession&)>;

  explicit APIGuard(APIDeps deps) : deps(std::move(deps)) {}

  // Authenticates the request: switch, allow-list, bearer token, key, owner.
  apiAuthResult apiAuth(httpd::Request& r) const;
  // Wraps an API handler: "Cache-Control: no-store", apiAuth, the write check when write is set.
  httpd::Handler apiRoute(APIHandler h, bool write) const;
  // "/api/v1/whoami": {"access", "panel_version", "role", "user"}.
  void apiWhoami(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a) const;

 private:
  APIDeps deps;
};

}  // namespace panel::server
