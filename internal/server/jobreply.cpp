/*
 * Answers a request that started a job, letting the request's headers choose between JSON and a
 * 303 redirect, which a browser follows with a GET. Both JSON replies share one body writer.
 */
#include "internal/server/jobreply.h"

#include "internal/base/go_format.h"
#include "internal/httpd/mux.h"

namespace panel::server {

namespace {

void writeJSONBody(httpd::ResponseWriter& w, std::string_view body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  base::Ignore(w.Write(body));  // the client may be gone; there is no one left to tell
}

}  // namespace

bool isAjax(const httpd::Request& r) {
  return r.Header.Get("X-Requested-With") == "fetch" || r.Header.Get("HX-Request") == "true";
}

// The id goes in as it is, so it must hold no quote or backslash.
void writeJobJSON(httpd::ResponseWriter& w, std::string_view id) {
  // Job identifiers never need escaping.
  writeJSONBody(w, std::string(R"({"job":")") + std::string(id) + R"("})");
}

void jobResponse(httpd::ResponseWriter& w, httpd::Request& r, std::string_view id,
                 std::string_view url) {
  if (isAjax(r)) return writeJobJSON(w, id);
  httpd::Redirect(w, r, url, 303);
}

void jobResponseURL(httpd::ResponseWriter& w, httpd::Request& r, std::string_view id,
                    std::string_view url) {
  if (!isAjax(r)) return httpd::Redirect(w, r, url, 303);
  // QuoteJSON adds the surrounding quotes as well as the escapes, so the format string has none
  // around the two values.
  writeJSONBody(
      w, fmt::format(R"({{"job":{},"url":{}}})", base::QuoteJSON(id), base::QuoteJSON(url)) + "\n");
}

void writeText(httpd::ResponseWriter& w, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  base::Ignore(w.Write(text));
}

std::string sseSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Dropping the carriage return first makes "\r\n" a single blank; a lone one joins its
    // neighbours.
    if (c == '\r') continue;
    out += c == '\n' ? ' ' : c;
  }
  return out;
}

}  // namespace panel::server
