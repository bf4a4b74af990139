/*
 * Normalizes and checks text that ends up in web-server configuration. ValidateSnippet picks the
 * check by kind: a brace scan for Nginx, a stack of open sections for Apache, a trial parse for
 * Traefik. These look at structure only, so an unknown directive still passes. The functions share
 * no state.
 */
#include "internal/site/snippet.h"

#include <yaml-cpp/yaml.h>

#include <vector>

#include "internal/base/strings.h"
#include "internal/site/manager.h"

namespace panel::site {
namespace {

std::string_view trimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string NormSnippet(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped, so "a\r\nb\rc" becomes "a\nb\rc".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\t')) {
    out.pop_back();
  }
  return out;
}

bool BalancedBraces(std::string_view text) {
  int depth = 0;
  char quote = 0;
  bool comment = false;
  char prev = 0;
  for (char c : text) {
    // The order of these tests matters: a quote inside a comment opens nothing, and a "#" or brace
    // inside quotes is plain text.
    if (comment) {
      if (c == '\n') comment = false;
    } else if (quote != 0) {
      if (c == quote && prev != '\\') quote = 0;
    } else if (c == '#') {
      comment = true;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // Stops at the first surplus brace, so "}{" fails although its count would end at zero.
      if (--depth < 0) return false;
    }
    prev = c;
  }
  return depth == 0 && quote == 0;
}

base::Result<void> BalancedApacheTags(std::string_view text) {
  std::vector<std::string> open;
  size_t start = 0;
  // "<=" lets a text that ends in a line feed yield one last empty line, which is skipped; the
  // step past the end then stops the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = base::TrimSpace(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.starts_with('#')) continue;
    // Tested before the opening case, since a closing line starts with "<" too.
    if (line.starts_with("</")) {
      std::string name(base::TrimSpace(trimRight(line.substr(2), '>')));
      if (open.empty()) {
        return base::Err("Apache directives: unexpected </{}> with no open section", name);
      }
      if (base::ToLower(open.back()) != base::ToLower(name)) {
        return base::Err("Apache directives: <{}> is closed by </{}>", open.back(), name);
      }
      open.pop_back();
    } else if (line.starts_with('<') && !line.ends_with("/>")) {
      std::string_view rest = trimRight(line.substr(1), '>');
      // Only the section's name is kept: "<Directory /srv>" is stored as "Directory", to compare
      // with "</Directory>".
      open.emplace_back(rest.substr(0, rest.find_first_of(" \t")));
    }
  }
  if (!open.empty()) return base::Err("Apache directives: unclosed <{}> section", open.back());
  return {};
}

base::Result<void> ValidateSnippet(std::string_view kind, std::string_view text) {
  if (base::TrimSpace(text).empty()) return {};
  if (kind == "nginx") {
    if (!BalancedBraces(text))
      return base::Err("the Nginx directives have unbalanced {{ }} braces");
  } else if (kind == "apache") {
    return BalancedApacheTags(text);
  } else if (kind == "traefik") {
    // The parsed document is thrown away; only the exception matters, and it becomes an ordinary
    // error here.
    try {
      (void)YAML::Load(std::string(text));
    } catch (const YAML::Exception& e) {
      return base::Err("the Traefik config is not valid YAML: {}", e.what());
    }
  }
  return {};
}

base::Result<void> CheckAppCtlChars(const model::Site& s) {
  const auto& a = s.App;
  bool ok = NoControlChars(a.Entry);
  for (const auto& c : a.DeployCmds) ok = ok && NoControlChars(c);
  for (const auto& d : a.Deps) ok = ok && NoControlChars(d);
  for (const auto& e : a.EnvVars) ok = ok && NoControlChars(e.Key);
  for (const auto& d : a.StaticDirs) ok = ok && NoControlChars(d.URL) && NoControlChars(d.Dir);
  if (!ok) return base::Err("application settings can't contain line breaks or control characters");
  return {};
}

}  // namespace panel::site
