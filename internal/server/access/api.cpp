/*
 * Decides whether an API request may pass and for whom it acts. Addresses of both families are
 * brought to one 16-byte form, so the allow-list check compares plain bytes. apiRoute wraps a
 * handler: it runs apiAuth, which works through settings, client address, token and key owner and
 * stops at the first refusal, and the handler gets a session only when all of them hold. Refusals
 * go out through apiError, so they share one JSON form.
 */
#include "internal/server/access/api.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <map>

#include "internal/base/strings.h"
#include "internal/server/access/login.h"

namespace panel::server {
namespace {

// IPv4 addresses are ::ffff:a.b.c.d and their networks span the last 32 bits.
constexpr int kMappedBits = 96;

}  // namespace

std::optional<IPBytes> parseIP(std::string_view text) {
  std::string s(text);
  IPBytes out{};
  unsigned char v4[4];
  if (s.find(':') == std::string::npos) {
    if (::inet_pton(AF_INET, s.c_str(), v4) != 1) return std::nullopt;
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, v4, 4);
    return out;
  }
  if (::inet_pton(AF_INET6, s.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

bool IPNet::Contains(const IPBytes& ip) const {
  for (int i = 0; i < 16; i++) {
    int left = bits - i * 8;
    if (left <= 0) break;
    unsigned char mask = left >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - left));
    if ((ip[i] & mask) != (addr[i] & mask)) return false;
  }
  return true;
}

std::optional<IPNet> parseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addrText = text.substr(0, slash);
  std::string_view bitsText = text.substr(slash + 1);
  auto addr = parseIP(addrText);
  if (!addr || bitsText.empty()) return std::nullopt;
  int bits = 0;
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  // The number must fill the whole rest of the text: "24x" is refused here, "-1" by the range
  // check below.
  if (ec != std::errc() || end != bitsText.data() + bitsText.size()) return std::nullopt;
  bool v4 = addrText.find(':') == std::string_view::npos;
  if (bits < 0 || bits > (v4 ? 32 : 128)) return std::nullopt;
  return IPNet{*addr, v4 ? bits + kMappedBits : bits};
}

std::optional<std::string> bearerToken(const httpd::Request& r) {
  std::string header = r.Header.Get("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (!std::string_view(header).starts_with(kScheme)) return std::nullopt;
  std::string_view token = base::TrimSpace(std::string_view(header).substr(kScheme.size()));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

bool ipAllowed(std::string_view client, const std::vector<std::string>& allowList) {
  auto ip = parseIP(client);
  if (!ip) return false;
  for (const std::string& raw : allowList) {
    std::string_view entry = base::TrimSpace(raw);
    if (entry.empty()) continue;
    if (entry.find('/') != std::string_view::npos) {
      if (auto net = parseCIDR(entry); net && net->Contains(*ip)) return true;
    } else if (auto single = parseIP(entry); single && *single == *ip) {
      return true;
    }
  }
  return false;
}

std::string_view apiErrorCode(int status) {
  switch (status) {
    case 400:
      return "bad_request";
    case 401:
      return "unauthorized";
    case 403:
      return "forbidden";
    case 404:
      return "not_found";
    case 500:
      return "server_error";
    default:
      return "error";
  }
}

void apiError(httpd::ResponseWriter& w, int status, std::string_view message) {
  // "code" sorts before "error", so the map writes them in the order callers expect.
  apiJSON(w, status,
          std::map<std::string, std::string>{{"code", std::string(apiErrorCode(status))},
                                             {"error", std::string(message)}});
}

namespace detail {

base::Result<std::string> readAPIBody(httpd::Request& r, int64_t limit) {
  std::string body;
  char buf[16384];
  while (true) {
    size_t n = TRY(r.Body->Read(buf, sizeof buf));
    if (n == 0) break;
    body.append(buf, n);
    // Checked after each append, so a body of exactly limit bytes passes and the text grows at
    // most one buffer beyond it.
    if (static_cast<int64_t>(body.size()) > limit) return base::Err("http: request body too large");
  }
  return body;
}

}  // namespace detail

apiAuthResult APIGuard::apiAuth(httpd::Request& r) const {
  // Taken once, so the switch, the allow-list and the admin check all go by the same settings.
  auto cfg = deps.cfg->Get();
  if (!cfg->API.Enabled) return {std::nullopt, 403, "the API is disabled on this panel"};
  if (!ipAllowed(clientIP(r, cfg->Panel.FrontProxy), cfg->API.AllowedCIDRs))
    return {std::nullopt, 403, "your address is not allowed to use the API"};
  auto token = bearerToken(r);
  if (!token) return {std::nullopt, 401, "missing API key (Authorization: Bearer \u2026)"};
  auto key = deps.keys->verifyAPIKey(*token);
  // Which step failed stays inside the panel.
  if (!key) return {std::nullopt, 401, "invalid API key"};
  bool admin = cfg->Auth.IsAdmin(key->Owner);
  // An admin owner needs no account record; for others a record that can't be loaded counts like a
  // suspended account.
  if (!admin) {
    auto acct = deps.loadAccount(key->Owner);
    if (!acct || acct->Suspended) return {std::nullopt, 401, "the key's account is inactive"};
    // A key made for an earlier account of the owner's name opens nothing of this one.
    if (!model::MadeFor(*acct, {key->OwnerUID, key->OwnerSince}, key->Created))
      return {std::nullopt, 401, "invalid API key"};
  }
  // Copied before the key is moved into the session, since key->Owner can't be relied on after the
  // move.
  std::string owner = key->Owner;
  return {apiSession{std::move(*key), std::move(owner), admin}, 0, ""};
}

// The returned handler keeps this, so the guard must outlive the routes built from it. no-store is
// set before apiAuth so that refusals carry it too.
httpd::Handler APIGuard::apiRoute(APIHandler h, bool write) const {
  return [this, h = std::move(h), write](httpd::ResponseWriter& w, httpd::Request& r) {
    w.Header().Set("Cache-Control", "no-store");
    apiAuthResult auth = apiAuth(r);
    if (!auth.session) return apiError(w, auth.status, auth.message);
    if (write && !keyCanWrite(auth.session->Key))
      return apiError(w, 403, "this API key is read-only");
    h(w, r, *auth.session);
  };
}

void APIGuard::apiWhoami(httpd::ResponseWriter& w, httpd::Request&, const apiSession& a) const {
  apiJSON(w, 200,
          std::map<std::string, std::string>{{"access", a.Key.Access},
                                             {"panel_version", deps.version()},
                                             {"role", a.Admin ? "admin" : "user"},
                                             {"user", a.User}});
}

}  // namespace panel::server
