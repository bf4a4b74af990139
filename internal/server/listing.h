#pragma once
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

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/natural_order.h"
#include "internal/httpd/http.h"
#include "internal/server/respond.h"
#include "internal/tmpl/tmpl.h"

namespace panel::server {

inline constexpr int64_t kListRowsPerPage = 50;

// The search text of a list: Text as typed (trimmed) for the search field, Lowered for
// containsFolded.
struct ListSearch {
  std::string Text, Lowered;
  bool empty() const { return Lowered.empty(); }
};
// The query's "q".
ListSearch listSearchOf(const httpd::Request& r);

// The rows of all that the search finds in any of the texts haystack(row) gives (a string or a
// list of them), in natural order of name(row); the list points into all.
template <class Row, class Name, class Haystack>
std::vector<const Row*> naturalShown(const std::vector<Row>& all, const ListSearch& search,
                                     Name name, Haystack haystack) {
  std::vector<const Row*> shown;
  shown.reserve(all.size());
  for (const Row& row : all) {
    if (search.empty()) {
      shown.push_back(&row);
      continue;
    }
    const auto& texts = haystack(row);
    bool found = false;
    if constexpr (std::is_convertible_v<decltype(texts), std::string_view>) {
      found = containsFolded(texts, search.Lowered);
    } else {
      for (const auto& t : texts) found = found || containsFolded(t, search.Lowered);
    }
    if (found) shown.push_back(&row);
  }
  std::stable_sort(shown.begin(), shown.end(), [&](const Row* a, const Row* b) {
    return base::NaturalLess(name(*a), name(*b));
  });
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
