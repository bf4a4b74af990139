// The Application tab's endpoints below "/app/sites/<id>/": the service's live state
// (app-status, polled by the tab), its resource history (app-metrics) and the start, stop and
// restart actions (app-action), each a job whose log the tab shows.

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <ctime>
#include <string>

#include "internal/appsvc/unit.h"
#include "internal/base/go_format.h"
#include "internal/httpd/mux.h"
#include "internal/server/jobreply.h"
#include "internal/server/respond.h"
#include "internal/server/sites/sites.h"

namespace panel::server {
namespace {

// A positive decimal number of seconds, else 0.
int64_t unixSeconds(std::string_view text) {
  // The whole text has to be digits: "3600" gives 3600, while "", "12x", "-5" and a number too
  // large for 64 bits all give 0, which callers read as not given.
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return 0;
  return v;
}

// Sent when there is no history, so the reply keeps its five arrays, each of them empty.
constexpr std::string_view kEmptySeries = R"({"t":[],"cpu":[],"mem":[],"restarts":[],"up":[]})";

}  // namespace

void SitePages::handleSiteAppStatus(httpd::ResponseWriter& w, httpd::Request&,
                                    const model::Site& s) {
  // Not an error: the caller gets status 200 and learns that the site has no service.
  if (!s.IsApp()) return writeJSONText(w, 200, R"({"app":false})");
  appsvc::Status st = appsvc::GetStatus(s.Owner, s.ID);
  // Doubled braces are literal ones in fmt. QuoteJSON brings its own quotes, so the "sub"
  // placeholder has none around it.
  writeJSONText(
      w, 200,
      fmt::format(R"({{"app":true,"active":{},"sub":{},"restarts":{},"mem":{},"pid":{}}})",
                  st.Active ? "true" : "false", base::QuoteJSON(st.SubState), st.Restarts,
                  st.MemoryBytes, st.MainPID));
}

void SitePages::handleSiteAppMetrics(httpd::ResponseWriter& w, httpd::Request& r,
                                     const model::Site& s) {
  if (!s.IsApp()) return writeJSONText(w, 200, "{}");
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  int64_t from = unixSeconds(r.URL.Query().Get("from"));
  int64_t to = unixSeconds(r.URL.Query().Get("to"));
  // A missing or unreadable bound falls back to the last hour: with now at 10000, from becomes
  // 6400 and to becomes 10000.
  if (from == 0) from = now - 3600;
  if (to == 0) to = now;
  // The history source is optional; without one the series stays empty and kEmptySeries is sent.
  std::string series = deps.appSeries ? deps.appSeries(s.ID, from, to, 360) : "";
  writeJSONText(w, 200, series.empty() ? std::string(kEmptySeries) : std::move(series));
}

void SitePages::handleSiteAppAction(httpd::ResponseWriter& w, httpd::Request& r,
                                    const model::Site& s, const Session& session) {
  if (r.Method != "POST" || !s.IsApp()) return httpd::NotFound(w, r);
  (void)r.ParseForm();
  std::string action = r.PostFormValue("do");
  // Checked before the job starts, since the word goes on to appsvc::Control and into the title.
  // It also ensures that title[0] below is a letter.
  if (action != "start" && action != "stop" && action != "restart")
    return httpd::Error(w, "bad action", 400);
  std::string title = action + " application";
  title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  // The job can outlive the request, so it captures copies of the owner, the identifier and the
  // action instead of the reference s. It belongs to the user who asked, who need not be the
  // site's owner.
  auto j = deps.jobs.StartOwned(title, session.User,
                                [owner = s.Owner, id = s.ID, action](job::Job& log) {
                                  return appsvc::Control(owner, id, action, log);
                                });
  jobResponse(w, r, j->ID, "/app/sites/" + s.ID + "?tab=app&job=" + j->ID);
}

}  // namespace panel::server
