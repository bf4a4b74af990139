#include "internal/webrender/check.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"

namespace panel::webrender {
namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return isControl(c); });
}

// Characters that end or open something in at least one of the target syntaxes when they stand
// in an unquoted argument: blanks, statement and block delimiters, quotes, escapes, comments,
// and nginx variables.
constexpr std::string_view kUnsafeBare = " \t;{}\"'\\#$`<>|";

base::Result<void> bare(std::string_view what, std::string_view v) {
  if (hasControl(v) || v.find_first_of(kUnsafeBare) != std::string_view::npos) {
    return base::Err(
        "{} {}: holds a blank, a control character or one of ; {{ }} \" ' \\ # $ ` < > |", what,
        base::Quote(v));
  }
  return {};
}

// A value that stands inside double quotes: no quote, backslash, control character, or nginx
// variable.
base::Result<void> quoted(std::string_view what, std::string_view v) {
  if (hasControl(v) || v.find_first_of("\"\\$`") != std::string_view::npos) {
    return base::Err("{} {}: holds a control character or one of \" \\ $ `", what, base::Quote(v));
  }
  return {};
}

// A host name as a vhost names it: labels of letters, digits, "-" and "_", separated by single
// dots; an alias may start with "*." for a wildcard.
base::Result<void> hostName(std::string_view what, std::string_view v, bool wildcard) {
  std::string_view h = v;
  if (wildcard && h.starts_with("*.")) h.remove_prefix(2);
  bool ok = !h.empty() && h.size() <= 253;
  size_t label = 0;
  for (char c : h) {
    if (c == '.') {
      if (label == 0) ok = false;
      label = 0;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') ok = false;
    if (++label > 63) ok = false;
  }
  if (label == 0 || h.front() == '-') ok = false;
  if (!ok) return base::Err("{} {}: not a host name", what, base::Quote(v));
  return {};
}

// An absolute path without anything a configuration file would read as syntax.
base::Result<void> absPath(std::string_view what, std::string_view v) {
  if (!v.starts_with('/')) return base::Err("{} {}: not an absolute path", what, base::Quote(v));
  return bare(what, v);
}

// A URL path such as "/old" or "/errors/404.html".
base::Result<void> urlPath(std::string_view what, std::string_view v) {
  if (!v.starts_with('/')) return base::Err("{} {}: must start with /", what, base::Quote(v));
  return bare(what, v);
}

// A redirect or error-page target: a URL path or an http(s) URL.
base::Result<void> target(std::string_view what, std::string_view v) {
  if (v.starts_with("http://") || v.starts_with("https://")) return bare(what, v);
  return urlPath(what, v);
}

bool isIP(std::string_view v) {
  std::string s(v);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool allOf(std::string_view v, std::string_view extra) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

// The words of a line, lowered, for the directive checks.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The name of the Apache section a lowered line that starts with "<" opens or closes
// ("location" for "<location /x>" and "</location>").
std::string sectionName(std::string_view line) {
  size_t i = line.starts_with("</") ? 2 : 1;
  size_t end = line.find_first_of(" \t>", i);
  return std::string(line.substr(i, end == std::string_view::npos ? end : end - i));
}

}  // namespace

base::Result<void> CheckSite(const model::Site& s) {
  TRY(hostName("domain", s.Domain, false));
  for (const auto& a : s.Aliases) TRY(hostName("alias", a, true));
  if (!allOf(s.Owner, "_-") || s.Owner.size() > 32) {
    return base::Err("owner {}: not a user name", base::Quote(s.Owner));
  }
  if (!allOf(s.ID, "._-") || s.ID.find("..") != std::string::npos) {
    return base::Err("site id {}: not a file name", base::Quote(s.ID));
  }
  for (const auto& ip : s.BindIPs) {
    if (!isIP(ip)) return base::Err("bind address {}: not an IP address", base::Quote(ip));
  }
  TRY(absPath("document root", s.ServedRoot()));
  for (const auto& i : s.Index) {
    if (!allOf(i, "._-") || i.find("..") != std::string::npos) {
      return base::Err("index {}: not a file name", base::Quote(i));
    }
  }
  if (!s.Logs.Access.empty()) TRY(absPath("access log", s.Logs.Access));
  if (!s.Logs.Error.empty()) TRY(absPath("error log", s.Logs.Error));
  // A format that is not one nickname is written quoted, so only quoting breakers are refused.
  if (hasControl(s.Logs.Format)) {
    return base::Err("log format {}: holds a control character", base::Quote(s.Logs.Format));
  }
  if (!s.TLS.CertFile.empty()) TRY(absPath("certificate", s.TLS.CertFile));
  if (!s.TLS.KeyFile.empty()) TRY(absPath("key", s.TLS.KeyFile));
  for (const auto& h : s.HTTP.Headers) {
    if (!allOf(h.Name, "-_")) return base::Err("header name {}: not a token", base::Quote(h.Name));
    TRY(quoted("header " + h.Name, h.Value));
  }
  for (const auto& r : s.HTTP.Redirects) {
    TRY(urlPath("redirect from", r.From));
    TRY(target("redirect to", r.To));
    if (r.Code != 0 && (r.Code < 300 || r.Code > 399)) {
      return base::Err("redirect {}: code {} is not a redirect", base::Quote(r.From), r.Code);
    }
  }
  for (const auto& [code, path] : s.HTTP.ErrorPages) {
    if (code < 400 || code > 599) return base::Err("error page code {}: not an error status", code);
    TRY(target("error page", path));
  }
  std::string_view ao = base::TrimSpace(s.HTTP.AllowOverride);
  if (!ao.empty() && !allOf(ao, " =,")) {
    return base::Err("allow override {}: not a list of directive classes",
                     base::Quote(s.HTTP.AllowOverride));
  }
  for (const auto& st : s.App.StaticDirs) {
    if (st.URL.empty() || st.Dir.empty()) continue;  // the view leaves these out
    TRY(urlPath("static URL", st.URL));
    TRY(absPath("static directory", st.Dir));
  }
  for (std::string_view v :
       {std::string_view(s.Limits.ProxyBufferSize), std::string_view(s.Limits.ProxyBuffers),
        std::string_view(s.Limits.ProxyBusyBuffers)}) {
    if (!v.empty() && !allOf(v, " "))
      return base::Err("proxy buffer {}: not a size", base::Quote(v));
  }
  if (!allOf(s.Limits.StaticExts, "|._-") && !base::TrimSpace(s.Limits.StaticExts).empty()) {
    return base::Err("static extensions {}: not a list of extensions",
                     base::Quote(s.Limits.StaticExts));
  }
  for (const auto& d : s.PHP.Directives()) TRY(quoted("php value " + d.Key, d.Val));
  for (const auto& ip : s.Traefik.AllowIPs) TRY(bare("allowed address", ip));
  for (const auto& u : s.Traefik.BasicAuth) TRY(bare("basic auth entry", u));
  return {};
}

base::Result<void> CheckCustomDirectives(std::string_view text, Dialect d) {
  int depth = 0;                      // nginx braces
  std::vector<std::string> sections;  // Apache sections still open
  size_t lineNo = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    ++lineNo;
    for (char c : raw) {
      if (isControl(c) && c != '\t' && c != '\r') {
        return base::Err("custom directives line {}: holds a control character", lineNo);
      }
    }
    std::string line = lower(base::TrimSpace(raw));
    if (line.empty() || line.starts_with('#')) continue;
    auto refuse = [&](std::string_view why) {
      return base::Err("custom directives line {}: {} is not allowed", lineNo, why);
    };
    if (line.find("exec") != std::string::npos) return refuse("command execution");
    if (line.find("\"|") != std::string::npos || line.find(" |") != std::string::npos ||
        line.find("\t|") != std::string::npos) {
      return refuse("a piped log");
    }
    if (d == Dialect::kApache) {
      if (line.starts_with("include")) return refuse("Include");
      if (line.starts_with("loadmodule") || line.starts_with("loadfile")) {
        return refuse("LoadModule");
      }
      // A rewrite map served by a program, an external filter and a CGI alias all start
      // programs of the owner's choosing.
      if (line.find("prg:") != std::string::npos || line.starts_with("extfilterdefine") ||
          line.starts_with("scriptalias")) {
        return refuse("command execution");
      }
      std::string squeezed;
      for (char c : line) {
        if (c != ' ' && c != '\t' && c != '"') squeezed += c;
      }
      if (squeezed.starts_with("<directory/>") || squeezed.starts_with("<directorymatch")) {
        return refuse("<Directory />");
      }
      if (squeezed.starts_with("<virtualhost") || squeezed.starts_with("</virtualhost")) {
        return refuse("a VirtualHost block");
      }
      if (line.starts_with("</")) {
        if (sections.empty() || sections.back() != sectionName(line)) {
          return refuse("closing a block it did not open");
        }
        sections.pop_back();
      } else if (line.starts_with('<')) {
        sections.push_back(sectionName(line));
      }
      continue;
    }
    if (line.starts_with("include")) return refuse("include");
    if (line.starts_with("load_module")) return refuse("load_module");
    for (char c : line) {
      if (c == '{') ++depth;
      if (c == '}' && --depth < 0) return refuse("closing the site's server block");
    }
  }
  if (depth != 0) return base::Err("custom directives: unbalanced braces");
  if (!sections.empty()) {
    return base::Err("custom directives: <{}> is never closed", sections.back());
  }
  return {};
}

std::string FileSlug(std::string_view domain) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(domain.size());
  for (unsigned char c : domain) {
    if (std::isalnum(c) || c == '-') {
      out += static_cast<char>(c);
    } else if (c == '.') {
      out += '_';
    } else {
      out += '=';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace panel::webrender
