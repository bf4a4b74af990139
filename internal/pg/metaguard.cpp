#include "internal/pg/metaguard.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"

namespace panel::pg {

namespace {

bool identChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Whether a statement's code (quotes and comments left out) is a COPY ... FROM STDIN, after
// which psql reads the lines as data: its first FROM or TO outside parentheses is a FROM whose
// next word is STDIN. A statement that names a psql variable (":name", which psql replaces
// before the server reads it) is taken for no COPY, so that its lines are checked as script.
bool readsStdin(std::string_view code) {
  std::vector<std::string> words;  // the words outside parentheses
  int depth = 0;
  for (size_t i = 0; i < code.size();) {
    char c = code[i];
    if (c == ':') {
      if (i + 1 < code.size() && code[i + 1] == ':') {
        i += 2;
        continue;
      }
      return false;
    }
    if (!identChar(c)) {
      if (c == '(') ++depth;
      if (c == ')' && depth > 0) --depth;
      ++i;
      continue;
    }
    size_t j = i;
    while (j < code.size() && (identChar(code[j]) || code[j] == '$')) ++j;
    if (depth == 0) {
      std::string w(code.substr(i, j - i));
      std::transform(w.begin(), w.end(), w.begin(), ::tolower);
      words.push_back(std::move(w));
    }
    i = j;
  }
  if (words.empty() || words[0] != "copy") return false;
  auto dir = std::find_if(words.begin() + 1, words.end(),
                          [](const std::string& w) { return w == "from" || w == "to"; });
  return dir != words.end() && *dir == "from" && dir + 1 != words.end() && dir[1] == "stdin";
}

}  // namespace

std::optional<std::string> MetaGuard::line(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (copy) {
    if (l == "\\.") {
      copy = false;
      return std::nullopt;
    }
    if (data == CopyData::Any) return std::nullopt;
    for (size_t i = 0; i < l.size(); ++i) {
      if (l[i] != '\\') continue;
      char n = i + 1 < l.size() ? l[i + 1] : '\0';
      if (!std::strchr("Nbtnrvf01234567x\\.", n) || n == '\0') {
        return std::string(l.substr(i, 16));
      }
      ++i;
    }
    return std::nullopt;
  }
  for (size_t i = 0; i < l.size(); ++i) {
    char c = l[i];
    char next = i + 1 < l.size() ? l[i + 1] : '\0';
    switch (st) {
      case S::Normal:
        if (c == '-' && next == '-') {
          i = l.size();
          break;
        }
        if (c == '/' && next == '*') {
          st = S::Block;
          depth = 1;
          ++i;
          break;
        }
        if (c == '\'') {
          escapes =
              i > 0 && (l[i - 1] == 'E' || l[i - 1] == 'e') && (i < 2 || !identChar(l[i - 2]));
          st = S::Quote;
          break;
        }
        if (c == '"') {
          st = S::Ident;
          break;
        }
        if (c == '$' && (i == 0 || !identChar(l[i - 1]))) {
          size_t j = i + 1;
          while (j < l.size() && identChar(l[j]) && !(j == i + 1 && l[j] >= '0' && l[j] <= '9'))
            ++j;
          if (j < l.size() && l[j] == '$') {
            tag = std::string(l.substr(i, j - i + 1));
            st = S::Dollar;
            i = j;
            break;
          }
        }
        if (c == '\\') {
          std::string_view rest = l.substr(i + 1);
          size_t n = 0;
          while (n < rest.size() && std::isalpha(static_cast<unsigned char>(rest[n]))) ++n;
          std::string_view cmd = rest.substr(0, n);
          bool allowed =
              ((connects && cmd == "connect") || cmd == "restrict" || cmd == "unrestrict") &&
              rest.substr(n).find('\\') == std::string_view::npos;
          if (!allowed) return std::string(l.substr(i, 16));
          i = l.size();
          break;
        }
        if (c == ';') {
          // psql reads a COPY's data from the lines after this one, whatever follows on it.
          pendingCopy = pendingCopy || readsStdin(stmt);
          stmt.clear();
          break;
        }
        stmt += c;
        break;
      case S::Quote:
        if (escapes && c == '\\') {
          ++i;
        } else if (!escapes && c == '\\' && next == '\'') {
          // Where standard_conforming_strings is off this ends the literal elsewhere than
          // where it is on: the script's reading is ambiguous.
          return std::string("\\'");
        } else if (c == '\'') {
          if (next == '\'') {
            ++i;
          } else {
            st = S::Normal;
          }
        }
        break;
      case S::Ident:
        if (c == '"') {
          if (next == '"') {
            ++i;
          } else {
            st = S::Normal;
          }
        }
        break;
      case S::Dollar:
        if (c == '$' && l.substr(i).starts_with(tag)) {
          i += tag.size() - 1;
          st = S::Normal;
        }
        break;
      case S::Block:
        if (c == '/' && next == '*') {
          ++depth;
          ++i;
        } else if (c == '*' && next == '/') {
          ++i;
          if (--depth == 0) st = S::Normal;
        }
        break;
    }
  }
  if (st == S::Normal) stmt += ' ';
  if (pendingCopy) {
    copy = true;
    pendingCopy = false;
  }
  return std::nullopt;
}

std::string forbiddenMetaCommand(std::string_view dump) {
  MetaGuard g(true);
  size_t start = 0;
  while (start <= dump.size()) {
    size_t nl = dump.find('\n', start);
    std::string_view l =
        dump.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (auto bad = g.line(l)) return *bad;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return "";
}

base::Result<size_t> GuardedScript::Read(std::span<char> buf) {
  while (sent == checked) {
    if (!refused) return base::Err(refused.error());
    pending.erase(0, sent);
    checked = sent = 0;
    if (eof) {
      // The end of the input: what is left is the last line, without its line break.
      if (pending.empty()) return 0;
      if (auto bad = guard.line(pending)) {
        refused =
            base::Err("the dump holds the client command {} outside COPY data", base::Quote(*bad));
        continue;
      }
      checked = pending.size();
      break;
    }
    char chunk[64 * 1024];
    size_t n = TRY(in->Read(chunk));
    if (n == 0) eof = true;
    pending.append(chunk, n);
    // The whole lines that came pass on once checked; the lines before a refused one still
    // do, and the refusal is the next read's answer.
    for (size_t nl; (nl = pending.find('\n', checked)) != std::string::npos; checked = nl + 1) {
      if (auto bad = guard.line(std::string_view(pending).substr(checked, nl - checked))) {
        refused =
            base::Err("the dump holds the client command {} outside COPY data", base::Quote(*bad));
        break;
      }
    }
  }
  size_t n = std::min(buf.size(), checked - sent);
  std::memcpy(buf.data(), pending.data() + sent, n);
  sent += n;
  return n;
}

}  // namespace panel::pg
