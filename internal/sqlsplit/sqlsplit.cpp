/*
 * Cuts a script in one pass over its bytes. Split first replaces invalid UTF-8, then walks on from
 * the start of the current statement: at an opening quote, comment or dollar tag it jumps to the
 * position the scanner or newline search returns, so a semicolon inside such a run is not seen as
 * a separator. At a semicolon, and once more at the end, it trims the stretch since the last cut
 * and keeps it unless it is empty.
 */
#include "internal/sqlsplit/sqlsplit.h"

#include "internal/base/utf8.h"

namespace panel::sqlsplit {

namespace {

// Every special character of the grammar is ASCII, and no byte of a multi-byte UTF-8 sequence
// is, so the walk goes over bytes of valid text.
std::string validText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    out.append(s.substr(i, j - i));
    i = j;
    if (i >= s.size()) break;
    base::Rune r = base::DecodeRune(s.substr(i));
    // A decoding error takes one byte, while a U+FFFD already in the text is three bytes wide and
    // is copied as it is. In "\xc3'" just the first byte is replaced, so the quote still closes
    // its run.
    if (r.value == base::kRuneError && r.width == 1) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  return out;
}

bool isSpace(char32_t c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The width of the white-space character that ends s, or 0.
size_t spaceAtEnd(std::string_view s) {
  // s must not be empty, or the subtraction wraps. The loop steps back over at most three
  // continuation bytes to the lead byte: for U+3000 (E3 80 80) it steps back two.
  size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
    --start;
  base::Rune r = base::DecodeRune(s.substr(start));
  if (start + r.width != s.size()) return 0;
  return isSpace(r.value) ? r.width : 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    if (!isSpace(r.value)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    size_t w = spaceAtEnd(s);
    if (w == 0) break;
    s.remove_suffix(w);
  }
  return s;
}

bool tagChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

size_t scanQuoted(std::string_view s, size_t p, bool backslashEscapes) {
  const char q = s[p];
  size_t i = p + 1;
  while (i < s.size()) {
    char d = s[i];
    // The check for a following byte keeps i within the text: a backslash that is the last byte
    // counts as plain, and the run is unclosed.
    if (d == '\\' && backslashEscapes && q != '`' && i + 1 < s.size()) {
      i += 2;
    } else if (d == q && i + 1 < s.size() && s[i + 1] == q) {
      i += 2;
    } else if (d == q) {
      return i + 1;
    } else {
      ++i;
    }
  }
  return s.size();
}

size_t scanBlockComment(std::string_view s, size_t p) {
  size_t end = s.find("*/", p + 2);
  return end == std::string_view::npos ? s.size() : end + 2;
}

size_t scanDollar(std::string_view s, size_t p) {
  size_t i = p + 1;
  while (i < s.size() && tagChar(s[i])) ++i;
  if (i >= s.size() || s[i] != '$') return p;
  std::string_view tag = s.substr(p, i + 1 - p);
  // The tag includes both dollar signs, so $$ inside $q$...$q$ does not close it. The search
  // begins after the opening tag, which would otherwise match itself.
  size_t close = s.find(tag, i + 1);
  return close == std::string_view::npos ? s.size() : close + tag.size();
}

std::vector<std::string> Split(std::string_view script) {
  // script may become a view of owned, so owned has to live as long as the walk.
  std::string owned;
  if (!base::ValidUTF8(script)) {
    owned = validText(script);
    script = owned;
  }
  std::vector<std::string> out;
  const std::string_view s = script;
  const size_t n = s.size();
  size_t start = 0;
  auto cut = [&](size_t end) {
    std::string_view stmt = trim(s.substr(start, end - start));
    if (!stmt.empty()) out.emplace_back(stmt);
  };
  size_t i = 0;
  while (i < n) {
    switch (s[i]) {
      case '\'':
      case '"':
      case '`':
        i = scanQuoted(s, i);
        break;
      case '-':
        if (i + 1 < n && s[i + 1] == '-') {
          size_t nl = s.find('\n', i);
          i = nl == std::string_view::npos ? n : nl;
        } else {
          ++i;
        }
        break;
      case '#': {
        size_t nl = s.find('\n', i);
        i = nl == std::string_view::npos ? n : nl;
        break;
      }
      case '/':
        i = (i + 1 < n && s[i + 1] == '*') ? scanBlockComment(s, i) : i + 1;
        break;
      case '$': {
        size_t after = scanDollar(s, i);
        i = after == i ? i + 1 : after;
        break;
      }
      case ';':
        cut(i);
        start = ++i;
        break;
      default:
        ++i;
    }
  }
  cut(n);
  return out;
}

}  // namespace panel::sqlsplit
