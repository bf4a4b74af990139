#pragma once
// The page frame: what every page template receives. The server fills it for the signed-in
// user (sidebar, language, CSRF token, switches); a page handler puts its own view record
// into Body and, for notices, sets Flash or Err. The frame templates of partials.html draw the
// head, sidebar, top bar and foot from it.

#include <string>
#include <vector>

#include "internal/tmpl/tmpl.h"
#include "internal/web/nav.h"

namespace panel::web {

struct Page {
  std::string Title;
  std::string Active;  // the section key
  bool IsAdmin = false;
  std::string User;
  std::string ActingAs;
  std::string Hostname;
  std::vector<NavNode> Nav;
  // The sidebar as template data (NavCache); when null, ToValue builds it from Nav.
  tmpl::Value NavValue;
  // The sidebar's markup (NavCache::Markup); when null, the frame draws it from the above.
  tmpl::Value NavHTML;
  tmpl::Value Body;  // the page's own view record
  std::string Flash;
  std::string Err;
  bool HasLogo = false;
  bool JobModal = false;
  std::string Version;
  std::string Lang;
  std::string CSRF;
};

// The frame as template data, keyed by field name.
tmpl::Value ToValue(const Page& p);

}  // namespace panel::web
