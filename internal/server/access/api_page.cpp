/*
 * Serves the admin page for the JSON API, with its switch, its allow-list and the API keys. A POST
 * is first turned into a FormOutcome by apiPagePost, holding a success text or an error, and the
 * handler then redirects or goes on to draw the page. The view is filled from the settings and
 * keys read after that, with the keys filtered by the search text and cut to one page, and ToValue
 * turns it into template values. Settings are checked in full before they are stored.
 */
#include "internal/server/access/api_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/server/access/api.h"
#include "internal/server/respond.h"
#include "internal/system/system.h"

namespace panel::server {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Gives the text form that parseCIDRList reads back: one entry per line, with no line feed at the
// end.
std::string joinLines(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += '\n';
    out += item;
  }
  return out;
}

tmpl::Value stringList(const std::vector<std::string>& items) {
  tmpl::List out(items.begin(), items.end());
  return out;
}

}  // namespace

tmpl::Value ToValue(const APIKeyRow& r) {
  return tmpl::Map{{"ID", r.ID},          {"Owner", r.Owner},     {"Label", r.Label},
                   {"Access", r.Access},  {"Created", r.Created}, {"LastUsed", r.LastUsed},
                   {"Expires", r.Expires}};
}

tmpl::Value ToValue(const std::vector<APIKeyRow>& rows) {
  tmpl::List out;
  out.reserve(rows.size());
  for (const APIKeyRow& r : rows) out.push_back(ToValue(r));
  return out;
}

tmpl::Value ToValue(const APIAdminView& v) {
  return tmpl::Map{{"Enabled", v.Enabled},    {"AllowedCIDRs", v.AllowedCIDRs},
                   {"Keys", ToValue(v.Keys)}, {"Accounts", stringList(v.Accounts)},
                   {"Query", v.Query},        {"Total", v.Total},
                   {"Page", v.Page},          {"Pages", v.Pages},
                   {"PrevPage", v.PrevPage},  {"NextPage", v.NextPage},
                   {"Flash", v.Flash},        {"Err", v.Err}};
}

std::vector<std::string> parseCIDRList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\n\r \t,", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = base::TrimSpace(text.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

// An empty answer means that all entries are valid. The list must hold no empty entry, because
// that one would be returned as "" and read as valid; parseCIDRList makes none.
std::string firstInvalidCIDR(const std::vector<std::string>& list) {
  for (const std::string& entry : list) {
    bool valid = entry.find('/') == std::string::npos ? parseIP(entry).has_value()
                                                      : parseCIDR(entry).has_value();
    if (!valid) return entry;
  }
  return "";
}

bool cidrListCovers(const std::vector<std::string>& list, std::string_view addr) {
  auto ip = parseIP(addr);
  if (!ip) return false;
  for (const std::string& entry : list) {
    if (entry.find('/') == std::string::npos) {
      if (entry == addr) return true;
    } else if (auto net = parseCIDR(entry); net && net->Contains(*ip)) {
      return true;
    }
  }
  return false;
}

std::string serverAddressesOutside(const std::vector<std::string>& list,
                                   const std::vector<std::string>& serverIPs) {
  std::vector<std::string> candidates = {"127.0.0.1"};
  candidates.insert(candidates.end(), serverIPs.begin(), serverIPs.end());
  for (const std::string& c : candidates)
    if (cidrListCovers(list, c)) return "";
  return candidates.back();
}

std::pair<base::Time, std::string> apiKeyExpiry(std::string_view days, const base::Time& now) {
  std::string_view text = base::TrimSpace(days);
  if (text.empty()) return {base::Time(), ""};
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0)
    return {base::Time(), "Expiry must be a number of days (or empty for no expiry)."};
  if (n == 0) return {base::Time(), ""};
  // Calendar days in the local zone: mktime carries the day over months, years and clock
  // changes, so the key expires at the same wall-clock time.
  std::time_t secs = static_cast<std::time_t>(now.Unix());
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // On 20 January with 30 days tm_mday becomes 50, which mktime turns into 19 February. The cap
  // keeps the sum within int; a larger number expires as if 1,000,000 had been entered.
  tm.tm_mday += static_cast<int>(std::min<int64_t>(n, 1'000'000));
  // -1 makes mktime work out daylight saving for the new date instead of keeping today's.
  tm.tm_isdst = -1;
  std::time_t later = std::mktime(&tm);
  if (later == static_cast<std::time_t>(-1))
    return {base::Time(), "Expiry must be a number of days (or empty for no expiry)."};
  // localtime_r and mktime work in whole seconds, so the fraction of now is put back here.
  return {base::Time::FromUnix(later, now.Nanosecond()).Local(), ""};
}

std::vector<APIKeyRow> filterAPIKeys(const std::vector<APIKeyRow>& rows, std::string_view q) {
  std::string needle = lower(base::TrimSpace(q));
  if (needle.empty()) return rows;
  std::vector<APIKeyRow> out;
  for (const APIKeyRow& r : rows)
    if (lower(r.Owner).find(needle) != std::string::npos ||
        lower(r.Label).find(needle) != std::string::npos)
      out.push_back(r);
  return out;
}

std::vector<APIKeyRow> apiKeyRows(const APIKeyStore& keys, std::string_view owner) {
  std::vector<APIKeyRow> rows;
  for (const model::APIKey& k : keys.listAPIKeys(owner)) {
    APIKeyRow row;
    row.ID = k.ID;
    row.Owner = k.Owner;
    row.Label = k.Label;
    row.Access = k.Access;
    row.Created = k.Created.Local().Wall();
    // A zero time leaves the text empty, so an unused key or one without expiry shows no date.
    if (!k.LastUsed.IsZero()) row.LastUsed = k.LastUsed.Local().Wall();
    if (!k.Expires.IsZero()) row.Expires = k.Expires.Local().Date();
    rows.push_back(std::move(row));
  }
  return rows;
}

base::Time APIPage::clock() const { return deps.now ? deps.now() : base::Time::Now(); }

void APIPage::handleAPIPage(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  if (!page.IsAdmin) return httpd::Error(w, "forbidden", 403);
  FormOutcome outcome;
  if (r.Method == "POST") {
    outcome = apiPagePost(r);
    bool created = r.FormValue("action") == "apikey-create";
    // A change that worked is answered with a redirect, so that reloading the page does not send
    // the form again. A new key is left out: its flash text holds the token, which must not end up
    // in the URL. Errors are drawn directly as well.
    if (outcome.Err.empty() && !created) {
      std::string target = "/app/api";
      if (!outcome.Flash.empty()) target += "?flash=" + httpd::QueryEscape(outcome.Flash);
      return httpd::Redirect(w, r, target, 303);
    }
  }
  httpd::Values query = r.URL.Query();
  // Read after the POST was handled, so the page shows what is stored now, also when the form was
  // refused.
  auto cfg = deps.cfg->Get();
  APIAdminView view;
  view.Enabled = cfg->API.Enabled;
  view.AllowedCIDRs = joinLines(cfg->API.AllowedCIDRs);
  view.Query = std::string(base::TrimSpace(query.Get("q")));
  std::vector<APIKeyRow> rows = filterAPIKeys(apiKeyRows(*deps.keys, ""), view.Query);
  view.Total = static_cast<int64_t>(rows.size());
  // Rounds up: one key more than a full page gives two pages. No keys still give one page, so the
  // clamp below has a valid range.
  view.Pages = std::max<int64_t>(1, (view.Total + kAPIKeysPerPage - 1) / kAPIKeysPerPage);
  view.Page = std::clamp<int64_t>(atoi(query.Get("page")), 1, view.Pages);
  // Neighbours are not clamped: PrevPage is 0 on the first page and NextPage is Pages + 1 on the
  // last.
  view.PrevPage = view.Page - 1;
  view.NextPage = view.Page + 1;
  size_t from = static_cast<size_t>((view.Page - 1) * kAPIKeysPerPage);
  size_t to = std::min(rows.size(), from + static_cast<size_t>(kAPIKeysPerPage));
  if (from < to) view.Keys.assign(rows.begin() + from, rows.begin() + to);
  view.Accounts = apiKeyOwners();
  view.Flash = outcome.Flash.empty() ? query.Get("flash") : outcome.Flash;
  view.Err = outcome.Err;
  page.Body = ToValue(view);
  deps.render(w, "apiadmin", page);
}

// Does not check rights itself; handleAPIPage has already refused anyone who isn't an admin. An
// unknown action gives an empty outcome, which leads to a redirect without a message.
FormOutcome APIPage::apiPagePost(httpd::Request& r) {
  std::string action = r.FormValue("action");
  if (action == "api-settings") return saveAPISettings(r);
  if (action == "apikey-create") return adminCreateAPIKey(r);
  if (action == "apikey-revoke") {
    if (auto revoked = deps.keys->revokeAPIKey("", r.FormValue("id")); !revoked)
      return {"", revoked.error().message()};
    return {"API key revoked.", ""};
  }
  return {};
}

FormOutcome APIPage::saveAPISettings(httpd::Request& r) {
  bool enabled = r.FormValue("enabled") == "1";
  std::vector<std::string> list = parseCIDRList(r.FormValue("allowed_cidrs"));
  if (std::string bad = firstInvalidCIDR(list); !bad.empty())
    return {"", "Not a valid IP or CIDR: " + bad};
  // These checks apply only when the API is to be on, so it can be switched off with an empty
  // list.
  if (enabled) {
    if (list.empty()) return {"", "Add at least one allowed network before enabling the API."};
    std::vector<std::string> own = deps.serverIPs ? deps.serverIPs() : system::ServerIPs();
    if (std::string outside = serverAddressesOutside(list, own); !outside.empty())
      return {"", "This server's own address " + outside +
                      " is not in the allow-list \u2014 the panel would be locked out of its own "
                      "API. Add it, or a network containing it."};
  }
  auto updated = deps.cfg->Update([&](config::Config& c) {
    c.API.Enabled = enabled;
    c.API.AllowedCIDRs = list;
  });
  if (!updated) return {"", updated.error().message()};
  return {"API settings saved.", ""};
}

FormOutcome APIPage::adminCreateAPIKey(httpd::Request& r) {
  std::string owner(base::TrimSpace(r.FormValue("owner")));
  std::string label(base::TrimSpace(r.FormValue("label")));
  if (owner.empty()) return {"", "Choose which account the key belongs to."};
  if (label.empty()) return {"", "Give the key a name."};
  if (owner != "root" && !deps.store->Exists("accounts", owner))
    return {"", "No such account: " + owner};
  auto [expires, expiryErr] = apiKeyExpiry(r.FormValue("expires_days"), clock());
  if (!expiryErr.empty()) return {"", expiryErr};
  auto created = deps.keys->createAPIKey(owner, label, r.FormValue("access"), expires);
  if (!created) return {"", "Could not create the key: " + created.error().message()};
  return {
      "Key created for " + owner +
          " \u2014 copy it now, it is not stored and will not be shown again: " + created->Token,
      ""};
}

// root comes first; if the account names can't be read the list is root alone, and the page is
// still drawn.
std::vector<std::string> APIPage::apiKeyOwners() const {
  std::vector<std::string> owners = {"root"};
  if (!deps.accountNames) return owners;
  auto names = deps.accountNames();
  if (!names) return owners;
  owners.insert(owners.end(), names->begin(), names->end());
  return owners;
}

}  // namespace panel::server
