#pragma once
// The administrators' API page (section "api", "/app/api"): the API's master switch and the
// allow-list of client networks, and every key on the panel with search, paging, creation for
// any account and revocation. Saving refuses an allow-list that would lock the panel out of its
// own API. Also the key rows the profile page shows.
//
//   APIPage page(deps);
//   page.handleAPIPage(w, r, appPageFor(&r, s, "api", "API"));

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/time.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/server/access/apikey.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::server {

// One displayed key; times in the server's local zone.
struct APIKeyRow {
  std::string ID;
  std::string Owner;
  std::string Label;
  std::string Access;    // "ro" or "rw"
  std::string Created;   // "2025-03-07 14:05"
  std::string LastUsed;  // the same form; empty when never used
  std::string Expires;   // "2025-04-06"; empty for a key that never expires
};
tmpl::Value ToValue(const APIKeyRow& r);
tmpl::Value ToValue(const std::vector<APIKeyRow>& rows);

// The body of the template "apiadmin".
struct APIAdminView {
  bool Enabled = false;
  std::string AllowedCIDRs;  // one entry per line
  std::vector<APIKeyRow> Keys;
  std::vector<std::string> Accounts;
  std::string Query;
  int64_t Total = 0;
  int64_t Page = 1;
  int64_t Pages = 1;
  int64_t PrevPage = 0;
  int64_t NextPage = 2;
  std::string Flash;
  std::string Err;
};
tmpl::Value ToValue(const APIAdminView& v);

// Keys shown per page.
inline constexpr int64_t kAPIKeysPerPage = 25;

// The entries of the allow-list text area: split at line feeds, carriage returns, blanks, tabs
// and commas; empty pieces dropped; order and duplicates kept.
std::vector<std::string> parseCIDRList(std::string_view text);
// The first entry that is neither an IP address (no "/") nor a CIDR network, or "".
std::string firstInvalidCIDR(const std::vector<std::string>& list);
// Whether an entry covers addr: a network containing it, or a single entry of the same text.
bool cidrListCovers(const std::vector<std::string>& list, std::string_view addr);
// "" when the list covers "127.0.0.1" or one of serverIPs (the server's own IPv4 addresses,
// sorted), else the address the refusal names: the last candidate.
std::string serverAddressesOutside(const std::vector<std::string>& list,
                                   const std::vector<std::string>& serverIPs);
// The expiry of a key created with days (trimmed text) from now: zero for "" or 0, else n
// calendar days later at the same local clock time; the error text for anything that is not a
// whole non-negative number.
std::pair<base::Time, std::string> apiKeyExpiry(std::string_view days, const base::Time& now);
// The rows whose owner or label contains the search text, ignoring case; all for "".
std::vector<APIKeyRow> filterAPIKeys(const std::vector<APIKeyRow>& rows, std::string_view q);
// The keys of owner (all for "") as rows, newest first.
std::vector<APIKeyRow> apiKeyRows(const APIKeyStore& keys, std::string_view owner);

// A notice and an error text; at most one is set.
struct FormOutcome {
  std::string Flash;
  std::string Err;
};

// What the API page uses of the rest of the panel.
struct APIPageDeps {
  config::Store* cfg = nullptr;
  state::Store* store = nullptr;
  APIKeyStore* keys = nullptr;
  // Writes the named template with the page.
  std::function<void(httpd::ResponseWriter&, std::string_view name, const web::Page&)> render;
  // The user names of the hosting accounts, in the account list's order.
  std::function<base::Result<std::vector<std::string>>()> accountNames;
  // The server's own IPv4 addresses; empty means system::ServerIPs.
  std::function<std::vector<std::string>()> serverIPs;
  // The clock; empty means the system clock.
  std::function<base::Time()> now;
};

class APIPage {
 public:
  explicit APIPage(APIPageDeps deps) : deps(std::move(deps)) {}

  // The page: 403 for non-administrators; POST runs apiPagePost, then redirects unless it
  // failed or created a key (whose text must never travel in an address).
  void handleAPIPage(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  // The form actions "api-settings", "apikey-create" and "apikey-revoke".
  FormOutcome apiPagePost(httpd::Request& r);
  // Creates a key for the posted owner ("root" or an account), label, access and expiry.
  FormOutcome adminCreateAPIKey(httpd::Request& r);
  // "root", then every account; "root" alone when the account list cannot be read.
  std::vector<std::string> apiKeyOwners() const;

 private:
  FormOutcome saveAPISettings(httpd::Request& r);
  base::Time clock() const;

  APIPageDeps deps;
};

}  // namespace panel::server
