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

// Whether a statement's code (quotes and comments left out) is a COPY that names STDIN: psql
// then reads the lines after it as data. Any COPY that names it counts, whatever its options
// or its spacing, so that data is never taken for script; a COPY that then fails stops psql
// (ON_ERROR_STOP), or has its lines checked as data, which is stricter.
bool readsStdin(std::string_view code) {
  std::vector<std::string> words;
  for (size_t i = 0; i < code.size();) {
    if (!identChar(code[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < code.size() && (identChar(code[j]) || code[j] == '$')) ++j;
    std::string w(code.substr(i, j - i));
    std::transform(w.begin(), w.end(), w.begin(), ::tolower);
    words.push_back(std::move(w));
    i = j;
  }
  return !words.empty() && words[0] == "copy" &&
         std::find(words.begin(), words.end(), "stdin") != words.end();
}

}  // namespace

std::optional<std::string> MetaGuard::line(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (copy) {
    if (l == "\\.") {
      copy = false;
      return std::nullopt;
    }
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
          pendingCopy = readsStdin(stmt);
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

bool MetaGuard::settled() const {
  return copy || (st == S::Normal && !pendingCopy && base::TrimSpace(stmt).empty());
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

namespace {

constexpr size_t kHeldStatementCap = 16 << 20;

}  // namespace

base::Result<size_t> GuardedScript::Read(std::span<char> buf) {
  while (readyPos == ready.size()) {
    ready.clear();
    readyPos = 0;
    if (!refused) return base::Err(refused.error());
    // Every whole line read so far (at the end, the rest too) goes through the guard; complete
    // statements move on to ready.
    while (refused && pendingPos < pending.size()) {
      size_t nl = pending.find('\n', pendingPos);
      if (nl == std::string::npos && !eof) break;
      size_t end = nl == std::string::npos ? pending.size() : nl + 1;
      std::string_view piece = std::string_view(pending).substr(pendingPos, end - pendingPos);
      pendingPos = end;
      std::string_view text = piece;
      if (text.ends_with('\n')) text.remove_suffix(1);
      if (auto bad = guard.line(text)) {
        held.clear();
        refused =
            base::Err("the dump holds the client command {} outside COPY data", base::Quote(*bad));
        break;
      }
      held.append(piece);
      if (guard.settled() || held.size() > kHeldStatementCap) {
        ready.append(held);
        held.clear();
      }
    }
    if (!ready.empty()) break;
    if (!refused) return base::Err(refused.error());
    if (eof) {
      // The end of the input: what is held is the last statement, without its ";".
      ready.swap(held);
      if (ready.empty()) return 0;
      break;
    }
    pending.erase(0, pendingPos);
    pendingPos = 0;
    char chunk[64 * 1024];
    size_t n = TRY(in->Read(chunk));
    if (n == 0) eof = true;
    pending.append(chunk, n);
  }
  size_t n = std::min(buf.size(), ready.size() - readyPos);
  std::memcpy(buf.data(), ready.data() + readyPos, n);
  readyPos += n;
  return n;
}

}  // namespace panel::pg
