#include "internal/web/page.h"

namespace panel::web {

tmpl::Value ToValue(const Page& p) {
  return tmpl::Map{{"Title", p.Title},      {"Active", p.Active},     {"IsAdmin", p.IsAdmin},
                   {"User", p.User},        {"ActingAs", p.ActingAs}, {"Hostname", p.Hostname},
                   {"Nav", ToValue(p.Nav)}, {"Body", p.Body},         {"Flash", p.Flash},
                   {"Err", p.Err},          {"HasLogo", p.HasLogo},   {"JobModal", p.JobModal},
                   {"Version", p.Version},  {"Lang", p.Lang},         {"CSRF", p.CSRF}};
}

}  // namespace panel::web
