#pragma once
// The reply conventions of the whole interface, as free functions beside the PageKit methods
// redirect, respond, respondFragment and rejectForm (page_kit.h): htmx requests told apart from
// browser navigation, toasts in "HX-Trigger", tabs and notices carried in the query, JSON
// replies that end with a line feed, plain error replies, and the small parsers and probes many
// handlers share.
//
//   if (auto err = save(); !err) return httpErr(w, err.error());
//   toast(w, r, "ok", "Saved");
//   writeJSON(w, std::map<std::string, bool>{{"ok", true}});

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/codec/codec.h"
#include "internal/httpd/http.h"
#include "internal/web/page.h"

namespace panel::server {

// Whether the method needs no CSRF token: "GET", "HEAD" or "OPTIONS", exactly.
bool csrfSafeMethod(std::string_view method);

// Whether the request comes from htmx ("HX-Request" is exactly "true").
bool isHX(const httpd::Request& r);
// Whether htmx will swap the reply into target ("#users-table": "HX-Target" is "users-table").
bool isHXTarget(const httpd::Request& r, std::string_view target);

// For an htmx request with a message, sets "HX-Trigger" to the "panel:toast" event.
void toast(httpd::ResponseWriter& w, const httpd::Request& r, std::string_view kind,
           std::string_view message);

// The requested tab (posted form first, then the query; trimmed) when it is one of allowed,
// else def.
std::string tabOf(httpd::Request& r, std::string_view def, const std::vector<std::string>& allowed);

// Sets page.Flash and page.Err from the query parameters flash and err, trimmed.
void pageNotice(const httpd::Request& r, web::Page& page);

// A JSON reply that has already been encoded: "Content-Type: application/json", the status
// (0 keeps the one in force, 200 when none), the text and a line feed.
void writeJSONText(httpd::ResponseWriter& w, int status, std::string_view json);

// value as compact JSON (markup characters escaped, map members sorted, records by their JSON
// names) with the status in force.
template <class T>
void writeJSON(httpd::ResponseWriter& w, const T& value) {
  writeJSONText(w, 0, codec::EncodeJSON(value));
}
template <class T>
void writeJSONStatus(httpd::ResponseWriter& w, int status, const T& value) {
  writeJSONText(w, status, codec::EncodeJSON(value));
}

// The plain error reply: 400 with the error's message.
void httpErr(httpd::ResponseWriter& w, const base::Error& err);

// Integers of form and query values, trimmed first. atoi: 0 for bad, negative or too large
// input. atoiDefault and atoiOr: the caller's value for bad or out
// of range input; negative numbers are kept.
int64_t atoi(std::string_view s);
int64_t atoiDefault(std::string_view s, int64_t def);
int64_t atoiOr(std::string_view s, int64_t fallback);

// Whether path names an existing entry that is not a directory (links followed).
bool fileExists(const std::string& path);

// The version an installed program prints: the first output field that, stripped of "v", ",",
// "(" and ")" at both ends, starts with a digit and holds a "."; "" when none or the run fails.
std::string firstVersionToken(const std::vector<std::string>& command);

// h with the panel's security headers set on every response before h runs: no framing by other
// sites, no referrer sent elsewhere, no type sniffing, HTTPS only for the next year, and a
// Content-Security-Policy that loads everything from this origin only and runs no inline script
// or style (pages carry none), with no plugins, no <base> and form targets on this origin only.
httpd::Handler withSecurityHeaders(httpd::Handler h);

// Whether systemd reports the unit active.
bool unitActive(std::string_view unit);

// The pager of the long lists (Users, Sites): which slice of a filtered, sorted list a page shows.
struct Paging {
  int64_t total = 0, page = 1, pages = 1;
  int64_t from = 0, to = 0;  // [from, to) of the filtered list
};
// perPage rows a page; the page parameter (blanks ignored, bad text 1) held within [1, pages].
Paging pageOf(int64_t total, std::string_view pageParam, int64_t perPage);
// The search of the long lists: whether s holds lowered (lower case already), with the ASCII
// letters of s taken in lower case; an empty lowered is in every s.
bool containsFolded(std::string_view s, std::string_view lowered);

}  // namespace panel::server
