/*
 * Serves the log viewer's requests by looking up the src parameter in the catalogue and handing
 * the source found to logview or to the site tail functions. Each handler turns a
 * non-administrator away with 403 before it reads a parameter. An unknown source is a 400 for the
 * stream and the read, but an empty list for the rotations. No state is kept between requests; a
 * live tail outlives its handler and is stopped by the stream's OnDone callback.
 */
#include "internal/server/monitoring/logs.h"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/base/go_format.h"
#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/codec/codec.h"
#include "internal/httpd/mux.h"
#include "internal/logview/logview.h"
#include "internal/server/jobreply.h"
#include "internal/server/respond.h"
#include "internal/site/logtail.h"
#include "internal/sse/sse.h"

namespace panel::server {
namespace {

std::string trimmedParam(const httpd::Request& r, const char* key) {
  return std::string(base::TrimSpace(r.URL.Query().Get(key)));
}

bool isWhiteSpace(std::string_view text) { return base::TrimSpace(text).empty(); }

}  // namespace

void LogsPage::handleLogStream(httpd::ResponseWriter& w, httpd::Request& r,
                               const auth::Session& s) {
  if (s.Role != "admin") return httpd::Error(w, "forbidden", 403);
  const logview::logSourceDef* d = deps.catalog.find(trimmedParam(r, "src"));
  if (!d) return httpd::Error(w, "unknown log source", 400);
  // Detaching comes after the checks, so that a refusal still goes out as an ordinary status and
  // text.
  auto st = sse::Detach(w);
  if (!st) return httpd::Error(w, "stream unsupported", 500);
  // The callback holds its own copy of the stream handle because lines arrive after this handler
  // has returned; its result tells the follower whether the write succeeded.
  site::EmitLine send = [st = *st](std::string_view line) {
    return bool(st->Raw("", 0, sseSafe(line)));
  };
  // The follower gets a function that opens the path, not an open file, so it can start before the
  // log exists.
  if (d->Kind == "file") {
    auto tail = site::FollowLog([path = d->Path] { return logview::openLogFile(path); }, send);
    (*st)->OnDone([tail] { tail->Stop(); });
    return;
  }
  auto tail = site::FollowCommand(logview::journalFollowCmd(*d), send, [st = *st] { st->End(); });
  if (!tail) {
    // The response is already detached, so this failure is sent as an event and not as a status.
    base::Ignore((*st)->Raw("", 0, "(cannot open the journal)"));
    return (*st)->End();
  }
  (*st)->OnDone([tail = *tail] { tail->Stop(); });
}

void LogsPage::handleLogRotations(httpd::ResponseWriter& w, httpd::Request& r,
                                  const auth::Session& s) {
  if (s.Role != "admin") return httpd::Error(w, "forbidden", 403);
  const logview::logSourceDef* d = deps.catalog.find(trimmedParam(r, "src"));
  nlohmann::json out = nlohmann::json::object();
  if (d) out["kind"] = d->Kind;
  out["rotations"] = nlohmann::json::array();
  if (d) out["rotations"] = base::ParseJSONText(codec::EncodeJSON(logview::logRotations(*d)));
  writeJSONText(w, 200, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void LogsPage::handleLogRead(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s) {
  if (s.Role != "admin") return httpd::Error(w, "forbidden", 403);
  const logview::logSourceDef* d = deps.catalog.find(trimmedParam(r, "src"));
  if (!d) return httpd::Error(w, "unknown log source", 400);
  httpd::Values q = r.URL.Query();
  std::string text =
      logview::readLogStatic(*d, trimmedParam(r, "rot"), logview::logLineCount(q.Get("lines")));
  if (isWhiteSpace(text)) text = "(no log entries)";
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  // Any non-empty value asks for a download, even 0; "download=" alone does not.
  if (!q.Get("download").empty())
    w.Header().Set("Content-Disposition", "attachment; filename=" + base::Quote(d->ID + ".log"));
  w.WriteHeader(200);
  base::Ignore(w.Write(text));
}

void LogsPage::handleLogSearch(httpd::ResponseWriter& w, httpd::Request& r,
                               const auth::Session& s) {
  if (s.Role != "admin") return httpd::Error(w, "forbidden", 403);
  const std::string query = trimmedParam(r, "q");
  if (query.size() < 2)
    return writeJSONText(w, 200, R"({"hits":[],"note":"Enter at least 2 characters."})");
  auto [ctx, cancel] = r.Context().WithTimeout(std::chrono::seconds(12));
  logview::SearchResult res = logview::searchLogSources(
      logview::searchLogDefs(deps.catalog, trimmedParam(r, "src")), query, ctx);
  cancel();
  nlohmann::json out = {{"hits", nlohmann::json::array()}, {"truncated", res.truncated}};
  for (const logview::LogSearchHit& h : res.hits)
    out["hits"].push_back({{"src", h.SourceID}, {"label", h.SourceLabel}, {"line", h.Line}});
  // Log lines may hold bytes that are not UTF-8: the replace handler substitutes U+FFFD, where the
  // default one would make dump throw.
  writeJSONText(w, 200, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace panel::server
