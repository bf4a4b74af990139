#include "internal/web/refusal.h"

#include <cctype>
#include <vector>

#include "internal/base/strings.h"

namespace panel::web {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The position of OpenSSL's "error:XXXXXXXX:" in msg, or npos.
size_t openSSLCode(std::string_view msg) {
  for (size_t at = msg.find("error:"); at != std::string_view::npos;
       at = msg.find("error:", at + 1)) {
    size_t i = at + 6, n = 0;
    while (i < msg.size() && isHex(msg[i]) && n < 9) ++i, ++n;
    if (n == 8 && i < msg.size() && msg[i] == ':') return at;
  }
  return std::string_view::npos;
}

// A message cut before pos, without the separators that led to the tool's text.
std::string cutBefore(std::string_view msg, size_t pos) {
  std::string_view head = msg.substr(0, pos);
  while (!head.empty() && (std::isspace(static_cast<unsigned char>(head.back())) ||
                           head.back() == ':' || head.back() == '(' || head.back() == '-'))
    head.remove_suffix(1);
  return std::string(head);
}

bool dashRule(std::string_view l) {
  l = base::TrimSpace(l);
  return l.size() >= 3 && l.find_first_not_of("-+") == std::string_view::npos;
}

bool rowCount(std::string_view l) {
  l = base::TrimSpace(l);
  return l.starts_with("(") && l.ends_with(")") &&
         (l.ends_with(" row)") || l.ends_with(" rows)")) && l.size() > 6 &&
         std::isdigit(static_cast<unsigned char>(l[1]));
}

// psql's own error line ("psql:<stdin>:3: ERROR:  role \"x\" does not exist") without the
// location and level, or "" when l is no such line.
std::string psqlError(std::string_view l) {
  for (std::string_view level : {"ERROR:", "FATAL:"}) {
    size_t at = l.find(level);
    if (at == std::string_view::npos) continue;
    std::string_view before = l.substr(0, at);
    if (!before.empty() && !before.starts_with("psql:") && !base::TrimSpace(before).empty())
      continue;
    return std::string(base::TrimSpace(l.substr(at + level.size())));
  }
  return "";
}

// A refusal whose message holds a psql result table (a header, a rule of dashes, rows and a
// "(N rows)" line): what the server said in its ERROR line, after any words of the panel's
// own outside the table.
bool splitPsql(std::string_view msg, Refusal& out) {
  std::vector<std::string_view> ls = base::Lines(msg);
  std::vector<bool> inTable(ls.size(), false);
  bool found = false;
  std::string said, prose;
  for (size_t i = 0; i < ls.size(); ++i) {
    if (!dashRule(ls[i])) continue;
    size_t j = i + 1;
    while (j < ls.size() && !rowCount(ls[j])) ++j;
    if (j == ls.size()) continue;
    // The panel's own words may stand in front of the table's header on its line
    // ("apply access level: set_config").
    if (i > 0) {
      std::string_view header = ls[i - 1];
      if (size_t colon = header.rfind(": "); colon != std::string_view::npos && !found)
        prose = std::string(base::TrimSpace(header.substr(0, colon)));
    }
    for (size_t k = i == 0 ? 0 : i - 1; k <= j; ++k) inTable[k] = true;
    found = true;
    i = j;
  }
  if (!found) return false;
  for (size_t i = 0; i < ls.size(); ++i) {
    std::string_view l = base::TrimSpace(ls[i]);
    if (inTable[i] || l.empty()) continue;
    if (std::string e = psqlError(l); !e.empty()) {
      if (said.empty()) said = e;
      continue;
    }
    if (!prose.empty()) prose += ' ';
    prose += l;
  }
  prose = cutBefore(prose, prose.size());
  out.kind = ToolKind::kPsql;
  out.detail = std::string(base::TrimSpace(msg));
  out.text = said.empty() ? prose : prose.empty() ? said : prose + ": " + said;
  return true;
}

}  // namespace

Refusal SplitRefusal(std::string_view msg) {
  Refusal out;
  if (size_t at = openSSLCode(msg); at != std::string_view::npos) {
    out.kind = ToolKind::kOpenSSL;
    out.text = cutBefore(msg, at);
    out.detail = std::string(base::TrimSpace(msg));
    return out;
  }
  if (splitPsql(msg, out)) return out;
  out.text = std::string(msg);
  return out;
}

}  // namespace panel::web
