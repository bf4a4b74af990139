/*
 * Reads a list's search from the request, where a blank "q" leaves both texts empty, and fills the
 * template fields that show search and paging.
 */
#include "internal/server/listing.h"

#include "internal/base/strings.h"

namespace panel::server {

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
