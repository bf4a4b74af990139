/*
 * Small helpers for request handlers: response headers and replies, reading tabs, numbers and
 * searches from requests, paging and ordering of lists, and a few queries to the host system. For
 * a list, listSearchOf prepares the search text in the lowered form containsFolded expects, pageOf
 * turns a total into a row range, and addListFields puts search and paging into the template body.
 * Numbers go through one strict parser, so malformed or overflowing text gives zero or the
 * caller's default. NaturalOrder alone keeps state between calls, under its own mutex.
 */
#include "internal/server/respond.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <utility>

#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/system/system.h"

namespace panel::server {
namespace {

// A decimal integer with an optional sign and nothing else, in 64 bits; nothing for any other
// text.
std::optional<int64_t> parseInt(std::string_view s) {
  s = base::TrimSpace(s);
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  // from_chars takes a leading minus but no plus.
  std::string_view text = s[0] == '+' ? s.substr(1) : s;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

httpd::Handler withSecurityHeaders(httpd::Handler h) {
  return [h = std::move(h)](httpd::ResponseWriter& w, httpd::Request& r) {
    httpd::Header& hdr = w.Header();
    hdr.Set("X-Frame-Options", "DENY");
    hdr.Set("Referrer-Policy", "same-origin");
    hdr.Set("X-Content-Type-Options", "nosniff");
    hdr.Set("Strict-Transport-Security", "max-age=31536000");
    hdr.Set("Content-Security-Policy",
            "default-src 'self'; script-src 'self'; style-src 'self'; frame-ancestors 'none'; "
            "object-src 'none'; base-uri 'none'; form-action 'self'");
    // Called last, so the headers are in place before the handler can start the response.
    h(w, r);
  };
}

bool isHX(const httpd::Request& r) { return r.Header.Get("HX-Request") == "true"; }

bool isHXTarget(const httpd::Request& r, std::string_view target) {
  // htmx sends the target's id without '#', so "#list" is compared as "list".
  if (target.starts_with('#')) target.remove_prefix(1);
  return isHX(r) && r.Header.Get("HX-Target") == target;
}

void toast(httpd::ResponseWriter& w, const httpd::Request& r, std::string_view kind,
           std::string_view message) {
  if (!isHX(r) || message.empty()) return;
  std::map<std::string, std::map<std::string, std::string>> trigger{
      {"panel:toast", {{"kind", std::string(kind)}, {"message", std::string(message)}}}};
  // htmx turns each key of this JSON object into an event with the value as its detail. The header
  // has to be set before the body is written.
  w.Header().Set("HX-Trigger", codec::EncodeJSON(trigger));
}

std::string tabOf(httpd::Request& r, std::string_view def,
                  const std::vector<std::string>& allowed) {
  (void)r.ParseForm();  // a malformed body leaves the query values
  // The posted form wins over the query, and text not in allowed gives def, which is itself not
  // checked.
  std::string tab(base::TrimSpace(r.Form.Get("tab")));
  if (tab.empty()) tab = std::string(base::TrimSpace(r.URL.Query().Get("tab")));
  for (const std::string& a : allowed)
    if (tab == a) return tab;
  return std::string(def);
}

void pageNotice(const httpd::Request& r, web::Page& page) {
  httpd::Values q = r.URL.Query();
  page.Flash = std::string(base::TrimSpace(q.Get("flash")));
  page.Err = std::string(base::TrimSpace(q.Get("err")));
}

void writeJSONText(httpd::ResponseWriter& w, int status, std::string json) {
  w.Header().Set("Content-Type", "application/json");
  // Content-Type is set first because WriteHeader fixes the headers; a zero status leaves the
  // choice to the writer.
  if (status != 0) w.WriteHeader(status);
  json += '\n';
  // Handed over rather than copied: a large reply (a query's rows) is its own send buffer. A
  // client that went away is no concern of the handler's.
  (void)w.WriteTaking(json);
}

void httpErr(httpd::ResponseWriter& w, const base::Error& err) {
  httpd::Error(w, err.message(), 400);
}

int64_t atoi(std::string_view s) {
  // A number too large to hold is no number: read as the largest value, it would pass as
  // "unlimited" wherever a limit is read.
  std::optional<int64_t> v = parseInt(s);
  return v && *v > 0 ? *v : 0;
}

// Unlike atoi this keeps zero and negative numbers: "-3" gives -3 here and 0 there.
int64_t atoiDefault(std::string_view s, int64_t def) { return parseInt(s).value_or(def); }

int64_t atoiOr(std::string_view s, int64_t fallback) { return atoiDefault(s, fallback); }

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string firstVersionToken(const std::vector<std::string>& command) {
  if (command.empty()) return "";
  auto out = system::RunOutput(command[0], {command.begin() + 1, command.end()});
  if (!out) return "";
  constexpr std::string_view kStrip = "v,()";
  for (const std::string& word : base::Fields(*out)) {
    std::string_view field = word;
    size_t b = field.find_first_not_of(kStrip);
    if (b == std::string_view::npos) continue;
    // Strips both ends only: "v1.2.3," becomes "1.2.3" and is returned, while "(7)" becomes "7"
    // and is passed over for want of a dot.
    field = field.substr(b, field.find_last_not_of(kStrip) - b + 1);
    if (field[0] >= '0' && field[0] <= '9' && field.find('.') != std::string_view::npos)
      return std::string(field);
  }
  return "";
}

bool unitActive(std::string_view unit) {
  if (base::TrimSpace(unit).empty()) return false;
  // is-active exits non-zero for every state but active; only the printed state counts.
  system::Output out = system::RunOutputFull("systemctl", {"is-active", std::string(unit)});
  std::string_view text = out.text;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    // Whole lines are compared, so "inactive" does not match.
    if (base::TrimSpace(text.substr(pos, nl == std::string_view::npos ? nl : nl - pos)) == "active")
      return true;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

Paging pageOf(int64_t total, std::string_view pageParam, int64_t perPage) {
  Paging p;
  p.total = total;
  // Rounds up: 45 rows at 20 a page give 64 / 20 = 3 pages, and a request for page 9 is clamped to
  // 3, rows 40 up to but not including 45. An empty list still has one page, as clamp needs an
  // upper bound of at least 1. perPage must be positive.
  p.pages = total == 0 ? 1 : (total + perPage - 1) / perPage;
  p.page = std::clamp<int64_t>(atoiOr(pageParam, 1), 1, p.pages);
  p.from = std::min(total, (p.page - 1) * perPage);
  p.to = std::min(total, p.page * perPage);
  return p;
}

std::vector<size_t> NaturalOrder::Of(const std::vector<std::string_view>& given) {
  std::scoped_lock lock(mu);
  // Sorts again only when the names differ from the last call's; names holds its own copies
  // because given holds views. The result lists indexes into given, and equal names keep their
  // given order.
  if (!std::equal(given.begin(), given.end(), names.begin(), names.end())) {
    names.assign(given.begin(), given.end());
    order.resize(names.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return base::NaturalLess(names[a], names[b]); });
  }
  return order;
}

// lowered must already be lower case, since only s is folded, and only for ASCII letters. An empty
// lowered matches any s.
bool containsFolded(std::string_view s, std::string_view lowered) {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i + lowered.size() <= s.size(); ++i) {
    size_t j = 0;
    while (j < lowered.size() && fold(s[i + j]) == lowered[j]) ++j;
    if (j == lowered.size()) return true;
  }
  return false;
}

ListSearch listSearchOf(const httpd::Request& r) {
  ListSearch s;
  s.Text = std::string(base::TrimSpace(r.URL.Query().Get("q")));
  s.Lowered = base::ToLower(s.Text);
  return s;
}

void addListFields(tmpl::Map& body, const ListSearch& search, const Paging& pager) {
  body["Query"] = search.Text;
  body["Found"] = pager.total;
  body["Page"] = pager.page;
  body["Pages"] = pager.pages;
}

}  // namespace panel::server
