#include "internal/webrender/check.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>
#include <vector>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/system/dirfd.h"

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

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

template <size_t N>
bool oneOf(std::string_view v, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

// The owner's directives are read as the servers read them and kept only when each one is on
// these lists: directives that shape answers (headers, redirects, types, caching, access
// rules, error pages) and cannot name a program, a log, an included file, a module, a
// directory or file of their own choosing, a handler or a backend. Everything else is refused
// by its name, for the site's page to show.

// Apache directives, lowered, allowed inside the site's VirtualHost and its sections.
constexpr std::string_view kApacheDirectives[] = {"acceptpathinfo",
                                                  "addcharset",
                                                  "adddefaultcharset",
                                                  "addencoding",
                                                  "addlanguage",
                                                  "addoutputfilter",
                                                  "addoutputfilterbytype",
                                                  "addtype",
                                                  "allow",
                                                  "browsermatch",
                                                  "browsermatchnocase",
                                                  "defaultlanguage",
                                                  "deny",
                                                  "directoryindex",
                                                  "directoryslash",
                                                  "errordocument",
                                                  "expiresactive",
                                                  "expiresbytype",
                                                  "expiresdefault",
                                                  "fallbackresource",
                                                  "fileetag",
                                                  "forcelanguagepriority",
                                                  "forcetype",
                                                  "header",
                                                  "indexignore",
                                                  "indexoptions",
                                                  "languagepriority",
                                                  "limitrequestbody",
                                                  "limitrequestfields",
                                                  "limitrequestfieldsize",
                                                  "limitrequestline",
                                                  "limitxmlrequestbody",
                                                  "options",
                                                  "order",
                                                  "redirect",
                                                  "redirectmatch",
                                                  "redirectpermanent",
                                                  "redirecttemp",
                                                  "removecharset",
                                                  "removeencoding",
                                                  "removelanguage",
                                                  "removetype",
                                                  "require",
                                                  "requestheader",
                                                  "satisfy",
                                                  "serversignature",
                                                  "setenv",
                                                  "setenvif",
                                                  "setenvifnocase",
                                                  "setoutputfilter",
                                                  "substitute",
                                                  "unsetenv"};

// Apache sections, lowered. <Directory>, <Proxy> and <VirtualHost> reach beyond the site, and
// <If> with its expressions can read any file the server can.
constexpr std::string_view kApacheSections[] = {
    "files",    "filesmatch",    "ifmodule",   "limit",      "limitexcept",
    "location", "locationmatch", "requireall", "requireany", "requirenone"};

// Output filters a site may ask for; others can be programs the administrator defined.
constexpr std::string_view kApacheFilters[] = {"deflate", "brotli_compress", "inflate",
                                               "substitute"};

// Options words a site may switch on; any may be switched off. FollowSymLinks is not one: it
// would follow a link into another account's files, where SymLinksIfOwnerMatch does not.
constexpr std::string_view kApacheOptions[] = {"none", "indexes", "multiviews",
                                               "symlinksifownermatch"};

// nginx directives allowed in the site's server block and its locations; the block
// directives take their block, the others end with ";".
constexpr std::string_view kNginxDirectives[] = {"absolute_redirect",
                                                 "add_header",
                                                 "add_trailer",
                                                 "allow",
                                                 "autoindex",
                                                 "autoindex_exact_size",
                                                 "autoindex_format",
                                                 "autoindex_localtime",
                                                 "break",
                                                 "charset",
                                                 "chunked_transfer_encoding",
                                                 "client_body_buffer_size",
                                                 "client_max_body_size",
                                                 "default_type",
                                                 "deny",
                                                 "error_page",
                                                 "etag",
                                                 "expires",
                                                 "gzip",
                                                 "gzip_comp_level",
                                                 "gzip_disable",
                                                 "gzip_http_version",
                                                 "gzip_min_length",
                                                 "gzip_proxied",
                                                 "gzip_types",
                                                 "gzip_vary",
                                                 "if_modified_since",
                                                 "index",
                                                 "internal",
                                                 "limit_conn",
                                                 "limit_rate",
                                                 "limit_rate_after",
                                                 "limit_req",
                                                 "log_not_found",
                                                 "port_in_redirect",
                                                 "recursive_error_pages",
                                                 "return",
                                                 "rewrite",
                                                 "rewrite_log",
                                                 "satisfy",
                                                 "server_name_in_redirect",
                                                 "server_tokens",
                                                 "set",
                                                 "sub_filter",
                                                 "sub_filter_last_modified",
                                                 "sub_filter_once",
                                                 "sub_filter_types",
                                                 "try_files"};
constexpr std::string_view kNginxBlocks[] = {"location", "if", "limit_except"};

base::Result<void> refuse(size_t line, std::string_view what) {
  return base::Err("custom directives line {}: {} is not allowed", line, what);
}

// Control characters other than tabs and line feeds: a carriage return ends a line for one
// reader and not for another.
base::Result<void> controls(std::string_view text) {
  size_t line = 1;
  for (char c : text) {
    if (c == '\n') {
      ++line;
    } else if (c == '\r') {
      return base::Err("custom directives line {}: holds a carriage return", line);
    } else if (c != '\t' && isControl(static_cast<unsigned char>(c))) {
      return base::Err("custom directives line {}: holds a control character", line);
    }
  }
  return {};
}

// One logical line of an Apache file and the number of its first physical line.
struct apacheLine {
  size_t no;
  std::string text;
};

// The lines as Apache's reader gives them: a backslash right before the line feed joins the
// next line, and each line is trimmed. A line that ends in two backslashes is refused rather
// than read one way or the other.
base::Result<std::vector<apacheLine>> apacheLines(std::string_view text) {
  std::vector<apacheLine> out;
  std::string cur;
  size_t no = 1, first = 1;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    bool last = end == text.size();
    start = end + 1;
    if (cur.empty()) first = no;
    ++no;
    if (raw.ends_with("\\\\")) {
      return base::Err("custom directives line {}: ends in two backslashes", no - 1);
    }
    bool joins = !last && raw.ends_with('\\');
    if (joins) {
      cur.append(raw.substr(0, raw.size() - 1));
      continue;
    }
    cur.append(raw);
    out.push_back({first, std::string(base::TrimSpace(cur))});
    cur.clear();
  }
  return out;
}

// The arguments of an Apache directive as its word reader splits them: blanks separate,
// double or single quotes group (a backslash escapes the quote inside them).
std::vector<std::string> apacheWords(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    std::string w;
    if (s[i] == '"' || s[i] == '\'') {
      char q = s[i++];
      while (i < s.size() && s[i] != q) {
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == q || s[i + 1] == '\\')) ++i;
        w += s[i++];
      }
      ++i;
    } else {
      while (i < s.size() && s[i] != ' ' && s[i] != '\t') w += s[i++];
    }
    out.push_back(std::move(w));
  }
  return out;
}

// The arguments of one allowed Apache directive.
base::Result<void> apacheArgs(size_t no, const std::string& name,
                              const std::vector<std::string>& args) {
  if (name == "options") {
    for (const auto& a : args) {
      std::string o = lower(a);
      if (o.starts_with('-')) continue;
      if (o.starts_with('+')) o.erase(0, 1);
      if (!oneOf(o, kApacheOptions)) return refuse(no, "Options " + a);
    }
  }
  if (name == "header" || name == "requestheader") {
    for (const auto& a : args) {
      if (lower(a).starts_with("expr=")) return refuse(no, "an expression (expr=)");
    }
  }
  // The arguments Apache turns into a path of the site: none may step out of it.
  if (name == "errordocument" || name == "fallbackresource" || name == "directoryindex") {
    for (const auto& a : args) {
      if (a.find("..") != std::string::npos) return refuse(no, name + " " + a + " (..)");
    }
  }
  if (name == "require" && !args.empty() && lower(args[0]) == "expr") {
    return refuse(no, "Require expr");
  }
  if (name == "setoutputfilter" || name == "addoutputfilter" || name == "addoutputfilterbytype") {
    if (args.empty()) return {};
    std::string_view chain = args[0];
    for (size_t i = 0; i <= chain.size();) {
      size_t end = chain.find(';', i);
      if (end == std::string_view::npos) end = chain.size();
      std::string f = lower(chain.substr(i, end - i));
      if (!oneOf(f, kApacheFilters))
        return refuse(no, "the output filter " + std::string(chain.substr(i, end - i)));
      i = end + 1;
    }
  }
  return {};
}

base::Result<void> checkApache(std::string_view text) {
  std::vector<std::string> open;   // sections still open, lowered
  std::vector<std::string> shown;  // and as written
  std::vector<apacheLine> lines = TRY(apacheLines(text));
  for (const apacheLine& l : lines) {
    std::string_view line = l.text;
    if (line.empty() || line.starts_with('#')) continue;
    // Apache puts ${NAME} in before it reads the directive's name.
    if (line.find("${") != std::string_view::npos) return refuse(l.no, "a ${...} variable");
    // An expression can read any file the server can ("%{file:/home/bob/backup.sql}" in an
    // ErrorDocument text or a Location's Redirect), so no value may hold one.
    if (line.find("%{") != std::string_view::npos) return refuse(l.no, "a %{...} expression");
    if (line.starts_with('<')) {
      bool closing = line.starts_with("</");
      if (!line.ends_with('>'))
        return base::Err("custom directives line {}: a section line must end with >", l.no);
      std::string_view inner = line.substr(closing ? 2 : 1, line.size() - (closing ? 3 : 2));
      size_t sp = inner.find_first_of(" \t");
      std::string written(inner.substr(0, sp));
      std::string name = lower(written);
      if (!oneOf(name, kApacheSections)) return refuse(l.no, "<" + written + ">");
      if (closing) {
        if (open.empty() || open.back() != name)
          return refuse(l.no, "closing a block it did not open");
        open.pop_back();
        shown.pop_back();
      } else {
        open.push_back(name);
        shown.push_back(name);
      }
      continue;
    }
    size_t sp = line.find_first_of(" \t");
    std::string written(line.substr(0, sp));
    std::string name = lower(written);
    if (!oneOf(name, kApacheDirectives)) return refuse(l.no, written);
    TRY(apacheArgs(l.no, name, apacheWords(sp == std::string_view::npos ? "" : line.substr(sp))));
  }
  if (!open.empty()) return base::Err("custom directives: <{}> is never closed", shown.back());
  return {};
}

// One nginx directive: its name, arguments and how it ended (";" or "{"), or a "}".
struct nginxStmt {
  size_t no;
  std::vector<std::string> words;
  char end;
};

// The statements as nginx's reader tokenizes them: blanks, ";" and "{" end a word, "#" at the
// start of a word comments out the rest of the line, quotes at its start group, a backslash
// escapes the next character, a "{" right after an unescaped "$" stays in the word (as in
// "${name}"), and "}" inside a word is one of its characters.
base::Result<std::vector<nginxStmt>> nginxStmts(std::string_view text) {
  std::vector<nginxStmt> out;
  std::vector<std::string> words;
  std::string cur;
  bool inWord = false, escape = false, comment = false, afterDollar = false;
  char quote = 0;
  size_t no = 1, first = 1;
  auto finish = [&] {
    if (!inWord) return;
    if (words.empty()) first = no;
    words.push_back(std::move(cur));
    cur.clear();
    inWord = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (comment) {
      if (c == '\n') comment = false, ++no;
      continue;
    }
    if (escape) {
      // nginx drops the backslash before a quote, a backslash and t, r, n, and keeps it
      // before anything else.
      if (c == 't') {
        cur += '\t';
      } else if (c == 'r') {
        cur += '\r';
      } else if (c == 'n') {
        cur += '\n';
      } else {
        if (c != '"' && c != '\'' && c != '\\') cur += '\\';
        cur += c;
      }
      escape = false;
      if (c == '\n') ++no;
      continue;
    }
    if (quote) {
      if (c == '\\') {
        escape = true;
      } else if (c == quote) {
        quote = 0;
        finish();
      } else {
        cur += c;
        if (c == '\n') ++no;
      }
      continue;
    }
    bool variable = afterDollar;
    afterDollar = false;
    if (c == ' ' || c == '\t' || c == '\n') {
      finish();
      if (c == '\n') ++no;
      continue;
    }
    if (c == '\\') {
      escape = inWord = true;
      continue;
    }
    if ((c == '{' && variable) || (c == '}' && inWord)) {
      cur += c;
      afterDollar = variable;
      continue;
    }
    if (c == ';' || c == '{' || c == '}') {
      finish();
      if (c == '}') {
        if (!words.empty())
          return base::Err("custom directives line {}: a directive ends without ;", first);
        out.push_back({no, {}, '}'});
        continue;
      }
      if (words.empty())
        return base::Err("custom directives line {}: {} without a directive", no, c);
      out.push_back({first, std::move(words), c});
      words.clear();
      continue;
    }
    if (c == '#' && !inWord) {
      comment = true;
      continue;
    }
    if ((c == '"' || c == '\'') && !inWord) {
      quote = c;
      inWord = true;
      if (words.empty()) first = no;
      continue;
    }
    if (!inWord && words.empty()) first = no;
    cur += c;
    inWord = true;
    afterDollar = c == '$';
  }
  if (quote || escape) return base::Err("custom directives: a quote is never closed");
  finish();
  if (!words.empty())
    return base::Err("custom directives line {}: a directive ends without ;", first);
  return out;
}

// Variables whose value nginx keeps as a normalised URI path: no "." or ".." component, so
// that nothing put around them can climb out of the root. Every other variable (the query,
// headers, cookies, captures of a regular expression over any of these) can hold "../".
bool pathVariable(std::string_view name) {
  return name == "uri" || name == "{uri}" || name == "document_uri" || name == "{document_uri}";
}

// An argument nginx turns into a file below the root or a URI it serves from there: no ".."
// anywhere, and in the part a file name is made of (all of it for a file, the part before
// "?" for a URI) no variable but the normalised URI.
base::Result<void> nginxPathArg(size_t no, std::string_view directive, std::string_view arg,
                                bool uri) {
  auto refused = [&] { return refuse(no, fmt::format("{} {}", directive, arg)); };
  if (arg.find("..") != std::string_view::npos) return refused();
  std::string_view path = uri ? arg.substr(0, arg.find('?')) : arg;
  for (size_t i = path.find('$'); i != std::string_view::npos; i = path.find('$', i + 1)) {
    size_t end = i + 1;
    if (end < path.size() && path[end] == '{') {
      end = path.find('}', end);
      end = end == std::string_view::npos ? path.size() : end + 1;
    } else {
      while (end < path.size() &&
             (std::isalnum(static_cast<unsigned char>(path[end])) || path[end] == '_')) {
        ++end;
      }
    }
    if (!pathVariable(path.substr(i + 1, end - i - 1))) return refused();
  }
  return {};
}

// The arguments of one allowed nginx directive that name files or URIs.
base::Result<void> nginxArgs(size_t no, const std::vector<std::string>& w) {
  const std::string& name = w[0];
  if (name == "try_files") {
    // Files, then a URI, a named location or =code.
    for (size_t i = 1; i < w.size(); ++i) {
      bool last = i + 1 == w.size();
      if (last && (w[i].starts_with('=') || w[i].starts_with('@'))) continue;
      TRY(nginxPathArg(no, name, w[i], last));
    }
  } else if (name == "index") {
    for (size_t i = 1; i < w.size(); ++i) TRY(nginxPathArg(no, name, w[i], false));
  } else if (name == "rewrite" && w.size() >= 3) {
    // A redirect goes back to the client; anything else is served from the root.
    const std::string& to = w[2];
    bool redirect = to.starts_with("http://") || to.starts_with("https://") ||
                    to.starts_with("$scheme") ||
                    (w.size() >= 4 && (w[3] == "redirect" || w[3] == "permanent"));
    if (!redirect) TRY(nginxPathArg(no, name, to, true));
  } else if (name == "error_page" && w.size() >= 3) {
    const std::string& to = w.back();
    if (to.starts_with('/')) TRY(nginxPathArg(no, name, to, true));
  } else if (name == "set" && w.size() >= 2 && w[1].size() > 1 &&
             pathVariable(std::string_view(w[1]).substr(1))) {
    return refuse(no, "set " + w[1]);
  } else if (name == "if") {
    // A file test names a path: only the request's own file below the root.
    for (size_t i = 1; i + 1 < w.size(); ++i) {
      std::string_view op = w[i];
      if (op.starts_with('(')) op.remove_prefix(1);
      if (op.starts_with('!')) op.remove_prefix(1);
      if (op != "-f" && op != "-d" && op != "-e" && op != "-x") continue;
      std::string_view operand = w[i + 1];
      if (operand.ends_with(')')) operand.remove_suffix(1);
      if (operand != "$request_filename") return refuse(no, fmt::format("if {} {}", w[i], operand));
    }
  }
  return {};
}

base::Result<void> checkNginx(std::string_view text) {
  std::vector<nginxStmt> stmts = TRY(nginxStmts(text));
  std::vector<std::string> open;  // blocks still open
  for (const nginxStmt& s : stmts) {
    if (s.end == '}') {
      if (open.empty()) return refuse(s.no, "closing the site's server block");
      open.pop_back();
      continue;
    }
    const std::string& name = s.words[0];
    bool block = oneOf(name, kNginxBlocks);
    if (!block && !oneOf(name, kNginxDirectives)) return refuse(s.no, name);
    if (block != (s.end == '{')) {
      return base::Err("custom directives line {}: {} {}", s.no, name,
                       block ? "needs a { block }" : "takes no block");
    }
    if (name == "limit_except" && (open.empty() || open.back() != "location")) {
      return refuse(s.no, "limit_except outside a location");
    }
    TRY(nginxArgs(s.no, s.words));
    if (block) open.push_back(name);
  }
  if (!open.empty()) return base::Err("custom directives: unbalanced braces");
  return {};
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
  if (s.Backend.Type == "redirect") {
    const std::string& to = s.Backend.RedirectTo;
    if (!to.starts_with("http://") && !to.starts_with("https://")) {
      return base::Err("redirect target {}: not an http:// or https:// address", base::Quote(to));
    }
    TRY(bare("redirect target", to));
    int64_t code = s.Backend.RedirectCode;
    if (code != 0 && code != 301 && code != 302 && code != 303 && code != 307 && code != 308) {
      return base::Err("redirect code {}: not a redirect", code);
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
    // An alias serves whatever directory it names, as root reads it: only the site's own files.
    if (!system::InHome(s.Root, st.Dir)) {
      return base::Err("static directory {}: outside the site's folder {}", base::Quote(st.Dir),
                       base::Quote(s.Root));
    }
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
  TRY(controls(text));
  return d == Dialect::kApache ? checkApache(text) : checkNginx(text);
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
