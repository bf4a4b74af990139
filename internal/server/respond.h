#pragma once
// The reply conventions of the whole interface, as free functions beside the PageKit methods
// redirect, respond, respondFragment and rejectForm (page_kit.h): htmx requests told apart from
// browser navigation, toasts in "HX-Trigger", tabs and notices carried in the query, JSON
// replies that end with a line feed, plain error replies, and the small parsers and probes many
// handlers share.
//
//   if (auto err = save(); !err) return httpErr(w, err.error());
//   toast(w, r, "ok", "Saved");
//   writeJSON(w, std::map<std::string, bool>{{"ok", true}});

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/natural_order.h"
#include "internal/codec/codec.h"
#include "internal/httpd/http.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::server {

// Whether the method needs no CSRF token: "GET", "HEAD" or "OPTIONS", exactly.
bool csrfSafeMethod(std::string_view method);

// Whether the request comes from htmx ("HX-Request" is exactly "true").
bool isHX(const httpd::Request& r);
// Whether htmx will swap the reply into target ("#users-table": "HX-Target" is "users-table").
bool isHXTarget(const httpd::Request& r, std::string_view target);

// For an htmx request with a message, sets "HX-Trigger" to the "panel:toast" event.
void toast(httpd::ResponseWriter& w, const httpd::Request& r, std::string_view kind,
           std::string_view message);

// The requested tab (posted form first, then the query; trimmed) when it is one of allowed,
// else def.
std::string tabOf(httpd::Request& r, std::string_view def, const std::vector<std::string>& allowed);

// Sets page.Flash and page.Err from the query parameters flash and err, trimmed.
void pageNotice(const httpd::Request& r, web::Page& page);

// A JSON reply that has already been encoded: "Content-Type: application/json", the status
// (0 keeps the one in force, 200 when none), the text and a line feed. The text is taken, so
// that a long reply built by the caller goes out without a copy.
void writeJSONText(httpd::ResponseWriter& w, int status, std::string json);

// value as compact JSON (markup characters escaped, map members sorted, records by their JSON
// names) with the status in force.
template <class T>
void writeJSON(httpd::ResponseWriter& w, const T& value) {
  writeJSONText(w, 0, codec::EncodeJSON(value));
}
template <class T>
void writeJSONStatus(httpd::ResponseWriter& w, int status, const T& value) {
  writeJSONText(w, status, codec::EncodeJSON(value));
}

// The plain error reply: 400 with the error's message.
void httpErr(httpd::ResponseWriter& w, const base::Error& err);

// Integers of form and query values, trimmed first. atoi: 0 for bad, negative or too large
// input. atoiDefault and atoiOr: the caller's value for bad or out
// of range input; negative numbers are kept.
int64_t atoi(std::string_view s);
int64_t atoiDefault(std::string_view s, int64_t def);
int64_t atoiOr(std::string_view s, int64_t fallback);

// Whether path names an existing entry that is not a directory (links followed).
bool fileExists(const std::string& path);

// The version an installed program prints: the first output field that, stripped of "v", ",",
// "(" and ")" at both ends, starts with a digit and holds a "."; "" when none or the run fails.
std::string firstVersionToken(const std::vector<std::string>& command);

// h with the panel's security headers set on every response before h runs: no framing by other
// sites, no referrer sent elsewhere, no type sniffing, HTTPS only for the next year, and a
// Content-Security-Policy that loads everything from this origin only and runs no inline script
// or style (pages carry none), with no plugins, no <base> and form targets on this origin only.
httpd::Handler withSecurityHeaders(httpd::Handler h);

// Whether systemd reports the unit active.
bool unitActive(std::string_view unit);

// The pager of the long lists (Users, Sites): which slice of a filtered, sorted list a page shows.
struct Paging {
  int64_t total = 0, page = 1, pages = 1;
  int64_t from = 0, to = 0;  // [from, to) of the filtered list
};
// perPage rows a page; the page parameter (blanks ignored, bad text 1) held within [1, pages].
Paging pageOf(int64_t total, std::string_view pageParam, int64_t perPage);
// The search of the long lists: whether s holds lowered (lower case already), with the ASCII
// letters of s taken in lower case; an empty lowered is in every s.
bool containsFolded(std::string_view s, std::string_view lowered);

// The shape the long lists of names share (mailboxes, forwarders, FTP logins, zones): the
// search the request asks for ("q", matched in any ASCII case), the rows in
// natural order of their names (box2 before box10, box100 before box1009), and the slice of them
// one page shows ("page", kListRowsPerPage rows, through the Users and Sites pages' Paging).
//
//   ListSearch search = listSearchOf(r);
//   auto shown = naturalShown(boxes, search, [](const Mailbox& b) -> std::string_view {
//     return b.Address;
//   });
//   Paging pager = listPageOf(shown, r);
//   for (int64_t i = pager.from; i < pager.to; ++i) rows.push_back(rowOf(*shown[i]));
inline constexpr int64_t kListRowsPerPage = 50;

// The search text of a list: Text as typed (trimmed) for the search field, Lowered for
// containsFolded.
struct ListSearch {
  std::string Text, Lowered;
  bool empty() const { return Lowered.empty(); }
};
// The query's "q".
ListSearch listSearchOf(const httpd::Request& r);

// Whether the search finds row in any of the texts haystack(row) gives (a string or a list of
// them).
template <class Row, class Haystack>
bool searchFinds(const ListSearch& search, const Row& row, Haystack& haystack) {
  if (search.empty()) return true;
  const auto& texts = haystack(row);
  if constexpr (std::is_convertible_v<decltype(texts), std::string_view>) {
    return containsFolded(texts, search.Lowered);
  } else {
    for (const auto& t : texts)
      if (containsFolded(t, search.Lowered)) return true;
    return false;
  }
}

// The rows of all that the search finds in any of the texts haystack(row) gives, in natural
// order of name(row); the list points into all.
template <class Row, class Name, class Haystack>
std::vector<const Row*> naturalShown(const std::vector<Row>& all, const ListSearch& search,
                                     Name name, Haystack haystack) {
  std::vector<const Row*> shown;
  shown.reserve(all.size());
  for (const Row& row : all) {
    if (searchFinds(search, row, haystack)) shown.push_back(&row);
  }
  std::stable_sort(shown.begin(), shown.end(), [&](const Row* a, const Row* b) {
    return base::NaturalLess(name(*a), name(*b));
  });
  return shown;
}

// The natural order of a list of names read afresh on every view, kept while the names stay
// the same: comparing ten thousand names with the last list costs a fraction of sorting them
// naturally again.
class NaturalOrder {
 public:
  // The places of names in natural order, ties in their order.
  std::vector<size_t> Of(const std::vector<std::string_view>& names);

 private:
  std::mutex mu;  // guards names and order
  std::vector<std::string> names;
  std::vector<size_t> order;
};

// What naturalShown gives, with the order of the names taken from order.
template <class Row, class Name, class Haystack>
std::vector<const Row*> naturalShown(NaturalOrder& order, const std::vector<Row>& all,
                                     const ListSearch& search, Name name, Haystack haystack) {
  std::vector<std::string_view> names;
  names.reserve(all.size());
  for (const Row& row : all) names.push_back(name(row));
  // Filtering the list in natural order keeps the rows found in that order.
  std::vector<const Row*> shown;
  shown.reserve(all.size());
  for (size_t i : order.Of(names)) {
    if (searchFinds(search, all[i], haystack)) shown.push_back(&all[i]);
  }
  return shown;
}
// The same with the name the only text searched.
template <class Row, class Name>
std::vector<const Row*> naturalShown(const std::vector<Row>& all, const ListSearch& search,
                                     Name name) {
  return naturalShown(all, search, name, name);
}

// The page of shown the request's "page" asks for.
template <class Row>
Paging listPageOf(const std::vector<const Row*>& shown, const httpd::Request& r) {
  return pageOf(static_cast<int64_t>(shown.size()), r.URL.Query().Get("page"), kListRowsPerPage);
}

// The fields the list partials read, added to a page body: "Query" (the search as typed),
// "Found" (the rows the search finds), "Page" and "Pages".
void addListFields(tmpl::Map& body, const ListSearch& search, const Paging& pager);

}  // namespace panel::server
