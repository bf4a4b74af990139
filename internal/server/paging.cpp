/*
 * Turns a row count and a page parameter into slice bounds that stay inside the list.
 */
#include "internal/server/paging.h"

#include <algorithm>

#include "internal/server/respond.h"

namespace panel::server {

Paging pageOf(int64_t total, std::string_view pageParam, int64_t perPage) {
  Paging p;
  p.total = total;
  // Rounds up: 41 rows at 20 make 3.
  p.pages = total == 0 ? 1 : (total + perPage - 1) / perPage;
  p.page = std::clamp<int64_t>(atoiOr(pageParam, 1), 1, p.pages);
  p.from = std::min(total, (p.page - 1) * perPage);
  p.to = std::min(total, p.page * perPage);
  return p;
}

}  // namespace panel::server
