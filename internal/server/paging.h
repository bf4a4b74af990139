#pragma once
// The pager of the long lists (Users, Sites): which slice of a filtered, sorted list a page shows.

#include <cstdint>
#include <string_view>

namespace panel::server {

struct Paging {
  int64_t total = 0, page = 1, pages = 1;
  int64_t from = 0, to = 0;  // [from, to) of the filtered list
};
// perPage rows a page; the page parameter (blanks ignored, bad text 1) held within [1, pages].
Paging pageOf(int64_t total, std::string_view pageParam, int64_t perPage);

}  // namespace panel::server
