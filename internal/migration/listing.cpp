#include "internal/migration/listing.h"

#include <fmt/format.h>

#include <charconv>
#include <iterator>

#include "internal/base/go_format.h"
#include "internal/base/utf8.h"

namespace panel::migration {
namespace {

// How deep a member the listing does not know may nest before the reply is refused: the
// reader descends by recursion, and its stack is a request thread's.
constexpr int kMaxDepth = 256;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One pass over the text of a reply. Each step returns false at the first fault, which why
// names and at locates.
class listingReader {
 public:
  explicit listingReader(std::string_view text) : s(text) {}

  base::Result<std::vector<syncFile>> read() {
    std::vector<syncFile> files;
    bool ok = object([&](std::string_view key) {
      if (key != "files") return skip(0);
      files.clear();  // of two "files" members, the last counts
      if (null()) return true;
      return array([&] {
        syncFile f;
        if (!entry(f)) return false;
        files.push_back(std::move(f));
        return true;
      });
    });
    space();
    if (ok && at != s.size()) ok = fail("text after the reply");
    if (!ok) return base::Err("json: {} at offset {}", why, at);
    return files;
  }

 private:
  bool fail(const char* what) {
    if (!why) why = what;
    return false;
  }

  void space() {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) at++;
  }

  bool eat(char c) {
    space();
    if (at >= s.size() || s[at] != c) return false;
    at++;
    return true;
  }

  bool word(std::string_view w) {
    if (s.substr(at, w.size()) != w) return fail("expected a value");
    at += w.size();
    return true;
  }

  bool null() {
    space();
    if (s.substr(at, 4) != "null") return false;
    at += 4;
    return true;
  }

  // An object, member reading each value (it gets the member's name).
  template <class Member>
  bool object(Member&& member) {
    if (!eat('{')) return fail("expected an object");
    if (eat('}')) return true;
    std::string key;
    for (;;) {
      space();
      if (at >= s.size() || s[at] != '"') return fail("expected a member name");
      if (!string(key)) return false;
      if (!eat(':')) return fail("expected ':'");
      if (!member(std::string_view(key))) return false;
      if (eat('}')) return true;
      if (!eat(',')) return fail("expected ',' or '}'");
    }
  }

  // A list, item reading each element.
  template <class Item>
  bool array(Item&& item) {
    if (!eat('[')) return fail("expected a list");
    if (eat(']')) return true;
    for (;;) {
      if (!item()) return false;
      if (eat(']')) return true;
      if (!eat(',')) return fail("expected ',' or ']'");
    }
  }

  bool entry(syncFile& f) {
    return object([&](std::string_view key) {
      if (key == "path") return text(f.Path);
      if (key == "size") return integer(f.Size);
      if (key == "mtime") return integer(f.MTime);
      if (key == "mode") return integer(f.Mode);
      if (key == "md5") return text(f.MD5);
      if (key == "link") return text(f.Link);
      return skip(1);
    });
  }

  bool text(std::string& out) {
    if (null()) {
      out.clear();
      return true;
    }
    if (at >= s.size() || s[at] != '"') return fail("expected a string");
    return string(out);
  }

  // The string at at (its opening quote).
  bool string(std::string& out) {
    out.clear();
    at++;
    for (;;) {
      size_t run = at;
      while (at < s.size()) {
        auto c = static_cast<unsigned char>(s[at]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        at++;
      }
      out.append(s.data() + run, at - run);
      if (at >= s.size()) return fail("unterminated string");
      char c = s[at++];
      if (c == '"') return true;
      if (c != '\\') return fail("control character in a string");
      if (at >= s.size()) return fail("unterminated string");
      switch (s[at++]) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (s.substr(at, 2) != "\\u") return fail("lone surrogate");
            at += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          base::AppendRune(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  bool hex4(uint32_t& v) {
    if (s.size() - at < 4) return fail("invalid escape");
    for (int i = 0; i < 4; i++) {
      char c = s[at++];
      int d = isDigit(c)             ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return fail("invalid escape");
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return true;
  }

  // A number of the JSON grammar: its text, and whether it has neither fraction nor exponent.
  bool number(std::string_view& textOut, bool& integral) {
    space();
    size_t start = at;
    if (at < s.size() && s[at] == '-') at++;
    if (at >= s.size() || !isDigit(s[at])) return fail("expected a number");
    if (s[at] == '0') {
      at++;
    } else {
      while (at < s.size() && isDigit(s[at])) at++;
    }
    integral = true;
    if (at < s.size() && s[at] == '.') {
      integral = false;
      at++;
      if (at >= s.size() || !isDigit(s[at])) return fail("invalid number");
      while (at < s.size() && isDigit(s[at])) at++;
    }
    if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
      integral = false;
      at++;
      if (at < s.size() && (s[at] == '+' || s[at] == '-')) at++;
      if (at >= s.size() || !isDigit(s[at])) return fail("invalid number");
      while (at < s.size() && isDigit(s[at])) at++;
    }
    textOut = s.substr(start, at - start);
    return true;
  }

  bool integer(int64_t& out) {
    if (null()) {
      out = 0;
      return true;
    }
    std::string_view t;
    bool integral = false;
    if (!number(t, integral)) return false;
    if (!integral) return fail("a number that is not an integer");
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (ec != std::errc() || end != t.data() + t.size()) return fail("an integer out of range");
    return true;
  }

  // Passes over one value of any kind.
  bool skip(int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    space();
    if (at >= s.size()) return fail("expected a value");
    switch (s[at]) {
      case '{':
        return object([&](std::string_view) { return skip(depth + 1); });
      case '[':
        return array([&] { return skip(depth + 1); });
      case '"':
        return string(scratch);
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default: {
        std::string_view t;
        bool integral = false;
        return number(t, integral);
      }
    }
  }

  std::string_view s;
  size_t at = 0;
  const char* why = nullptr;
  std::string scratch;  // the strings passed over
};

}  // namespace

std::string listingJSON(const std::vector<syncFile>& files) {
  std::string out;
  out.reserve(16 + files.size() * 112);  // about what one entry with a digest takes
  out += "{\"files\":[";
  for (size_t i = 0; i < files.size(); i++) {
    const syncFile& f = files[i];
    if (i > 0) out += ',';
    out += "{\"path\":";
    base::AppendQuoteJSON(out, f.Path);
    fmt::format_to(std::back_inserter(out), ",\"size\":{},\"mtime\":{}", f.Size, f.MTime);
    if (f.Mode != 0) fmt::format_to(std::back_inserter(out), ",\"mode\":{}", f.Mode);
    if (!f.MD5.empty()) {
      out += ",\"md5\":";
      base::AppendQuoteJSON(out, f.MD5);
    }
    if (!f.Link.empty()) {
      out += ",\"link\":";
      base::AppendQuoteJSON(out, f.Link);
    }
    out += '}';
  }
  out += "]}";
  return out;
}

base::Result<std::vector<syncFile>> readListing(std::string_view text) {
  return listingReader(text).read();
}

}  // namespace panel::migration
