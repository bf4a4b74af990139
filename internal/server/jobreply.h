#pragma once
// The replies of a request that started a job. A request sent by the page script (header
// "X-Requested-With: fetch") or by htmx ("HX-Request: true") gets a small JSON object naming
// the job; a plain form submission gets a 303 redirect to a page that follows the job's log
// (the handler's URL, as a rule with the query parameter `job`). Also the two small reply
// helpers that many pages share: plain text, and text that fits one server-sent-events line.
//
//   auto j = jobs.StartRef("Apply mail settings", "mail", work);
//   jobResponse(w, r, j->ID, "/app/mail?job=" + j->ID);

#include <string>
#include <string_view>

#include "internal/httpd/http.h"

namespace panel::server {

// Whether the request comes from the page script or from htmx.
bool isAjax(const httpd::Request& r);

// {"job":"<id>"} to a script, else a 303 redirect to url.
void jobResponse(httpd::ResponseWriter& w, httpd::Request& r, std::string_view id,
                 std::string_view url);
// Status 200, "application/json" and {"job":"<id>"} with no white space; an empty id tells the
// script that nothing was started.
void writeJobJSON(httpd::ResponseWriter& w, std::string_view id);
// {"job":"<id>","url":"<url>"} to a script, which moves on to url when the job ends, else a
// 303 redirect to url.
void jobResponseURL(httpd::ResponseWriter& w, httpd::Request& r, std::string_view id,
                    std::string_view url);

// Status 200 with text as "text/plain; charset=utf-8".
void writeText(httpd::ResponseWriter& w, std::string_view text);
// text without carriage returns and with newlines turned into blanks.
std::string sseSafe(std::string_view text);

}  // namespace panel::server
