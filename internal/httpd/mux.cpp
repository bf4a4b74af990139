/*
 * Routes requests by their decoded path and writes the plain error and redirect replies. Handle
 * sorts patterns into two maps by their last character. ServeHTTP redirects an unclean path first,
 * then the bare root of a subtree, and only then asks match for a handler, so a handler reached
 * this way sees a clean path. Redirect and CleanPath both rest on cleanSlashed, which drops a
 * trailing slash that each then restores.
 */
#include "internal/httpd/mux.h"

#include <vector>

namespace panel::httpd {

namespace {

// Go's path.Clean.
std::string cleanSlashed(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." removes the segment before it. With none left, a rooted path drops it ("/../a"
      // gives "/a"), while a relative one must keep it ("../a" stays).
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

// Keeps ASCII and escapes the rest, as Go's hexEscapeNonASCII does for Location.
std::string hexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: as a signed char, a byte past ASCII would be negative and never
  // reach 0x80. The bytes C3 A9 become "%C3%A9".
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// True when a valid scheme name precedes the first colon. "/a:b" fails at its slash, so a colon
// inside a rooted path does not make it absolute.
bool hasScheme(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 &&
               (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  rooted.reserve(p.size() + 1);
  if (p.front() != '/') rooted.push_back('/');
  rooted.append(p);
  std::string out = cleanSlashed(rooted);
  // "/a/b/../" cleans to "/a" and gets its slash back; without it the path would no longer match a
  // subtree pattern.
  if (rooted.back() == '/' && out != "/") out.push_back('/');
  return out;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void ServeMux::Handle(std::string pattern, Handler h) {
  if (pattern.empty() || !h) return;
  // The table is picked before pattern is moved from. "/" itself lands in trees, which makes it
  // the fallback for every rooted path.
  auto& table = pattern.back() == '/' ? trees : exact;
  table.emplace(std::move(pattern), std::move(h));
}

bool ServeMux::hasExact(std::string_view pattern) const {
  return exact.find(pattern) != exact.end();
}

const Handler* ServeMux::match(std::string_view path) const {
  if (auto it = exact.find(path); it != exact.end()) return &it->second;
  // The longest subtree pattern that is a prefix of path: try each slash of the path from the
  // right.
  for (size_t len = path.size(); len > 0; --len) {
    // For "/a/b/c" this tries "/a/b/", "/a/" and "/", so the first hit is the longest.
    if (path[len - 1] != '/') continue;
    if (auto it = trees.find(path.substr(0, len)); it != trees.end()) return &it->second;
  }
  return nullptr;
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.Method == "CONNECT") {
    NotFound(w, r);
    return;
  }
  const std::string& path = r.URL.Path;
  // An empty path cleans to "/" and is therefore redirected too. Repeated slashes collapse, so a
  // target built from clean never starts with "//", which Redirect would pass through as another
  // host.
  std::string clean = CleanPath(path);
  // The targets below are escaped: a decoded "\\" or control character put back raw into
  // Location would let "/%5Chost" leave for another host.
  if (clean != path) {
    std::string target = PathEscape(clean);
    if (!r.URL.RawQuery.empty()) target += "?" + r.URL.RawQuery;
    Redirect(w, r, target, 301);
    return;
  }
  // The bare root of a subtree: "/app" with only "/app/" registered.
  if (!hasExact(path) && trees.find(path + "/") != trees.end()) {
    std::string target = PathEscape(path) + "/";
    if (!r.URL.RawQuery.empty()) target += "?" + r.URL.RawQuery;
    Redirect(w, r, target, 301);
    return;
  }
  const Handler* h = match(path);
  if (h == nullptr) {
    NotFound(w, r);
    return;
  }
  (*h)(w, r);
}

Handler ServeMux::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

void Error(ResponseWriter& w, std::string_view msg, int code) {
  Header& h = w.Header();
  // A length set for the intended answer would not fit the message that replaces it.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  base::Ignore(w.Write(std::string(msg) + "\n"));
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, Request& r, std::string_view target, int code) {
  std::string url(target);
  // Targets with a scheme or a leading "//" name their own host and go out without path cleaning.
  if (!hasScheme(url) && url.rfind("//", 0) != 0) {
    // Relative to the request path: "b" from "/a/x" is "/a/b"; a trailing slash survives.
    if (url.empty() || url.front() != '/') {
      std::string dir = r.URL.Path;
      if (dir.empty()) dir.push_back('/');
      // Cuts after the last slash: "/a/x" gives "/a/", and a path without a slash gives "".
      dir = dir.substr(0, dir.rfind('/') + 1);
      url = dir + url;
    }
    std::string query;
    // The query is set aside so that dots and slashes in it are not cleaned as path segments.
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = cleanSlashed(url);
    if (trailing && url.back() != '/') url.push_back('/');
    url += query;
  }
  Header& h = w.Header();
  // Read before the type is set below: a handler that chose its own Content-Type keeps it and gets
  // no HTML body. HEAD gets the type but no body.
  bool hadType = h.Has("Content-Type");
  h.Set("Location", hexEscapeNonASCII(url));
  if (!hadType && (r.Method == "GET" || r.Method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (!hadType && r.Method == "GET") {
    base::Ignore(w.Write("<a href=\"" + HTMLEscape(url) + "\">" + std::string(StatusText(code)) +
                         "</a>.\n"));
  }
}

}  // namespace panel::httpd
