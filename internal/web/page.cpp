#include "internal/web/page.h"

#include <string_view>
#include <utility>

namespace panel::web {

tmpl::Value ToValue(const Page& p) {
  // In key order, so that each entry goes in at the end of the map without a search; a map
  // built from a list of pairs would copy every pair once more.
  std::pair<std::string_view, tmpl::Value> fields[] = {
      {"ActingAs", p.ActingAs}, {"Active", p.Active},
      {"Body", p.Body},         {"CSRF", p.CSRF},
      {"Err", p.Err},           {"Flash", p.Flash},
      {"HasLogo", p.HasLogo},   {"Hostname", p.Hostname},
      {"IsAdmin", p.IsAdmin},   {"JobModal", p.JobModal},
      {"Lang", p.Lang},         {"Nav", p.NavValue.IsNull() ? ToValue(p.Nav) : p.NavValue},
      {"NavHTML", p.NavHTML},   {"Title", p.Title},
      {"User", p.User},         {"Version", p.Version}};
  tmpl::Map m;
  for (auto& [key, value] : fields) m.emplace_hint(m.end(), key, std::move(value));
  return m;
}

}  // namespace panel::web
