#pragma once
// The request multiplexer and the small replies every handler uses, with the rules of Go's
// http.ServeMux, http.Error, http.NotFound and http.Redirect.
//
// Patterns carry no method and no host. A pattern ending in "/" matches its subtree, any other
// pattern only its own path; the longest matching pattern wins, so an exact pattern beats the
// subtree that contains it. A request for the bare root of a subtree ("/app" when only "/app/"
// is registered) and a path that is not clean ("//a", "/a/../b") are redirected (301).
//
//   httpd::ServeMux mux;
//   mux.Handle("/static/", staticFiles);
//   mux.Handle("/", root);
//   httpd::ServerOptions opts{.Handler = mux.AsHandler(), ...};

#include <map>
#include <string>
#include <string_view>

#include "internal/httpd/http.h"

namespace panel::httpd {

class ServeMux {
 public:
  // Registers h for pattern; a pattern registered twice keeps its first handler.
  void Handle(std::string pattern, Handler h);
  // Answers r with the handler of the best matching pattern, or 404.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A handler that calls ServeHTTP; the mux must outlive it and not change while serving.
  Handler AsHandler() const;

 private:
  const Handler* match(std::string_view path) const;
  bool hasExact(std::string_view pattern) const;

  std::map<std::string, Handler, std::less<>> exact;  // patterns without a trailing slash
  std::map<std::string, Handler, std::less<>> trees;  // patterns with one
};

// Replies with msg and a line feed as plain text ("text/plain; charset=utf-8", with
// "X-Content-Type-Options: nosniff") and the status code.
void Error(ResponseWriter& w, std::string_view msg, int code);
// Replies 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// Redirects to target, made absolute against the request path when it is relative; a GET
// gets a small HTML body linking the target.
void Redirect(ResponseWriter& w, Request& r, std::string_view target, int code);

// The shortest path equal to p: Go's path.Clean, keeping a trailing slash, rooted at "/".
std::string CleanPath(std::string_view p);

// Escapes <, >, &, ' and " for HTML text and attributes.
std::string HTMLEscape(std::string_view s);

}  // namespace panel::httpd
