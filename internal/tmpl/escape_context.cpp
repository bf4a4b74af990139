// The context machine: transition functions per state, in the manner of Go's html/template
// (transition.go). Each takes the context at the start of a stretch of text and returns the
// context after the first token it recognises and the number of bytes that token took.

#include "internal/tmpl/escape_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <set>

#include "internal/tmpl/format.h"

namespace panel::tmpl::detail {

namespace {

using Result = std::pair<Context, size_t>;
constexpr size_t npos = std::string_view::npos;

// Carries the bare message; escapeText puts the file and line in front. The transition functions
// return it with the full length of the text, so the walk ends.
Context errorContext(std::string msg) {
  Context c;
  c.state = State::kError;
  c.err = std::move(msg);
  return c;
}

// The cast matters: the <cctype> functions are undefined for negative values, which a plain char
// can hold for bytes from 0x80 up.
bool asciiAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool asciiAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool isHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

size_t eatWhiteSpace(std::string_view s, size_t i) {
  while (i < s.size() && isHTMLSpace(s[i])) i++;
  return i;
}

// Returns i itself when no letter stands there, which tText takes to mean that no tag starts here.
std::pair<size_t, Element> eatTagName(std::string_view s, size_t i) {
  if (i == s.size() || !asciiAlpha(s[i])) return {i, Element::kNone};
  size_t j = i + 1;
  while (j < s.size()) {
    char x = s[j];
    if (asciiAlnum(x)) {
      j++;
      continue;
    }
    // A ":" or "-" belongs to the name only when a letter or digit follows. "script-x" is thus
    // read whole and is not mistaken for a script element.
    if ((x == ':' || x == '-') && j + 1 < s.size() && asciiAlnum(s[j + 1])) {
      j += 2;
      continue;
    }
    break;
  }
  std::string name = lower(s.substr(i, j - i));
  Element e = name == "script"     ? Element::kScript
              : name == "style"    ? Element::kStyle
              : name == "textarea" ? Element::kTextarea
              : name == "title"    ? Element::kTitle
                                   : Element::kNone;
  return {j, e};
}

// The end of the attribute name at s[i], or npos after a character that has no place in one.
size_t eatAttrName(std::string_view s, size_t i) {
  for (size_t j = i; j < s.size(); j++) {
    switch (s[j]) {
      case ' ':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case '=':
      case '>':
        return j;
      case '\'':
      case '"':
      case '<':
        return npos;
      default:
        break;
    }
  }
  return s.size();
}

// How a value of an attribute must be treated. kUnsafe is no different from kPlain in tTag; it
// matters to AttrNameIsSpecial, where it marks names that change how the element behaves.
enum class Content { kPlain, kURL, kCSS, kJS, kSrcset, kUnsafe };

// Attributes whose values are script to Alpine.js and htmx, which the pages use: a value
// inserted there is code, so it is escaped as in an event handler.
bool isScriptDirective(std::string_view name) {
  static const std::set<std::string_view> kNames = {"x-data", "x-init", "x-show",  "x-effect",
                                                    "x-text", "x-html", "x-model", "x-modelable",
                                                    "x-if",   "x-for",  "hx-vals", "hx-vars"};
  return kNames.contains(name) || name.starts_with("x-on:") || name.starts_with("x-bind:") ||
         name.starts_with("@") || name.starts_with(":") || name.starts_with("hx-on");
}

// Sorts a name by trying the most specific rule first. Comparison is case-sensitive against
// lower-case names, so tTag lowers the name before asking.
Content attrType(std::string_view name) {
  static const std::map<std::string_view, Content> kTypes = {
      {"action", Content::kURL},
      {"archive", Content::kURL},
      {"background", Content::kURL},
      {"cite", Content::kURL},
      {"classid", Content::kURL},
      {"codebase", Content::kURL},
      {"data", Content::kURL},
      {"formaction", Content::kURL},
      {"href", Content::kURL},
      {"icon", Content::kURL},
      {"longdesc", Content::kURL},
      {"manifest", Content::kURL},
      {"poster", Content::kURL},
      {"profile", Content::kURL},
      {"src", Content::kURL},
      {"usemap", Content::kURL},
      {"xmlns", Content::kURL},
      {"srcset", Content::kSrcset},
      {"style", Content::kCSS},
      {"hx-get", Content::kURL},
      {"hx-post", Content::kURL},
      {"hx-put", Content::kURL},
      {"hx-patch", Content::kURL},
      {"hx-delete", Content::kURL},
      {"async", Content::kUnsafe},
      {"challenge", Content::kUnsafe},
      {"charset", Content::kUnsafe},
      {"content", Content::kUnsafe},
      {"crossorigin", Content::kUnsafe},
      {"defer", Content::kUnsafe},
      {"enctype", Content::kUnsafe},
      {"form", Content::kUnsafe},
      {"formenctype", Content::kUnsafe},
      {"formmethod", Content::kUnsafe},
      {"formnovalidate", Content::kUnsafe},
      {"http-equiv", Content::kUnsafe},
      {"keytype", Content::kUnsafe},
      {"language", Content::kUnsafe},
      {"method", Content::kUnsafe},
      {"novalidate", Content::kUnsafe},
      {"pattern", Content::kUnsafe},
      {"rel", Content::kUnsafe},
      {"sandbox", Content::kUnsafe},
      {"srcdoc", Content::kUnsafe},
      {"type", Content::kUnsafe},
      {"value", Content::kUnsafe},
  };
  // Must come before the prefixes are cut off: ":href" holds an expression, but without its colon
  // it would be found in the table as a URL.
  if (isScriptDirective(name)) return Content::kJS;
  // The prefix is ignored, so "data-href" is treated like "href" and "data-onclick" like an event
  // handler.
  if (name.starts_with("data-")) {
    name.remove_prefix(5);
  } else if (size_t colon = name.find(':'); colon != npos) {
    // A namespace declaration such as "xmlns:x" holds a URL. Other prefixes are cut off, so
    // "xlink:href" is looked up as "href".
    if (name.substr(0, colon) == "xmlns") return Content::kURL;
    name.remove_prefix(colon + 1);
  }
  // The table goes before the guesses by name below, or "srcset" and "srcdoc" would be taken for
  // plain URLs because they contain "src".
  if (auto it = kTypes.find(name); it != kTypes.end()) return it->second;
  if (name.starts_with("on")) return Content::kJS;
  if (name.find("src") != npos || name.find("uri") != npos || name.find("url") != npos)
    return Content::kURL;
  return Content::kPlain;
}

// The state in which the body of an element starts. Only these four elements need one of their
// own; after any other tag, and after an end tag, HTML text follows.
State elementContent(Element e) {
  switch (e) {
    case Element::kScript:
      return State::kJS;
    case Element::kStyle:
      return State::kCSS;
    case Element::kTextarea:
    case Element::kTitle:
      return State::kRCDATA;
    case Element::kNone:
      return State::kText;
  }
  return State::kText;
}

// Looks for the next "<" that really opens something. In "a < b <p" the first is followed by a
// space and passed over; the second gives kTag with 8 bytes read.
Result tText(const Context& c, std::string_view s) {
  size_t k = 0;
  for (;;) {
    size_t i = s.find('<', k);
    // A "<" that is the last byte cannot be judged, so it counts as text and escapeText turns it
    // into "&lt;". The same goes for a final "</" further down.
    if (i == npos || i + 1 == s.size()) return {c, s.size()};
    if (s.substr(i).starts_with("<!--")) {
      Context d;
      d.state = State::kHTMLCmt;
      return {d, i + 4};
    }
    i++;
    bool end = false;
    if (s[i] == '/') {
      if (i + 1 == s.size()) return {c, s.size()};
      end = true;
      i++;
    }
    auto [j, e] = eatTagName(s, i);
    if (j != i) {
      Context d;
      d.state = State::kTag;
      // An end tag carries no element, so the ">" after "</title" leads back to HTML text and not
      // into another title body.
      d.element = end ? Element::kNone : e;
      return {d, j};
    }
    k = j;
  }
}

Result tTag(const Context& c, std::string_view s) {
  size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] == '>') {
    Context d;
    d.state = elementContent(c.element);
    // The element stays in the context for the whole body, because tSpecialTagEnd needs it to know
    // which end tag to look for.
    d.element = c.element;
    return {d, i + 1};
  }
  size_t j = eatAttrName(s, i);
  if (j == npos)
    return {errorContext(fmt::format("bad character in attribute name: {:.32}", s)), s.size()};
  // This is the case of a "=" where a name should start: white space and ">" were dealt with
  // above, and eatAttrName rejects quotes.
  if (i == j)
    return {errorContext(fmt::format("expected space, attr name, or end of tag, but got \"{:.32}\"",
                                     s.substr(i))),
            s.size()};
  std::string name = lower(s.substr(i, j - i));
  Attr attr = Attr::kNone;
  // The value of this attribute decides how the script body is read, so it gets a kind of its own
  // that ContextAfterText can recognise.
  if (c.element == Element::kScript && name == "type") {
    attr = Attr::kScriptType;
  } else {
    switch (attrType(name)) {
      case Content::kURL:
        attr = Attr::kURL;
        break;
      case Content::kCSS:
        attr = Attr::kStyle;
        break;
      case Content::kJS:
        attr = Attr::kScript;
        break;
      case Content::kSrcset:
        attr = Attr::kSrcset;
        break;
      default:
        break;
    }
  }
  Context d;
  // When the name runs to the end of the text, an action may still add to it, so the state stays
  // inside the name.
  d.state = j == s.size() ? State::kAttrName : State::kAfterName;
  d.element = c.element;
  d.attr = attr;
  return {d, j};
}

Result tAttrName(const Context& c, std::string_view s) {
  size_t i = eatAttrName(s, 0);
  if (i == npos)
    return {errorContext(fmt::format("bad character in attribute name: {:.32}", s)), s.size()};
  Context d = c;
  if (i != s.size()) d.state = State::kAfterName;
  return {d, i};
}

// Does not consume the character after the white space unless it is "=". The slash in <br/> is
// read as a name without a value; the ">" after it is then left for tTag.
Result tAfterName(const Context& c, std::string_view s) {
  size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  Context d = c;
  if (s[i] != '=') {
    d.state = State::kTag;  // a valueless attribute or the end of the tag
    return {d, i};
  }
  d.state = State::kBeforeValue;
  return {d, i + 1};
}

// kScriptType falls under the default: its value is plain attribute text, and ContextAfterText
// relies on finding it in state kAttr.
State attrStart(Attr a) {
  switch (a) {
    case Attr::kScript:
      return State::kJS;
    case Attr::kStyle:
      return State::kCSS;
    case Attr::kURL:
      return State::kURL;
    case Attr::kSrcset:
      return State::kSrcset;
    default:
      return State::kAttr;
  }
}

Result tBeforeValue(const Context& c, std::string_view s) {
  size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  Context d = c;
  // An unquoted value is assumed first. Only a quote is consumed, so for an unquoted value the
  // position stays on its first byte and progress lies in the change of state.
  d.delim = Delim::kSpaceOrTagEnd;
  if (s[i] == '\'')
    d.delim = Delim::kSingleQuote, i++;
  else if (s[i] == '"')
    d.delim = Delim::kDoubleQuote, i++;
  d.state = attrStart(c.attr);
  return {d, i};
}

Result tHTMLCmt(const Context& c, std::string_view s) {
  size_t i = s.find("-->");
  if (i != npos) return {Context{}, i + 3};
  return {c, s.size()};
}

// The start of the end tag "</tag" (case-insensitive, followed by a separator) in s.
size_t indexTagEnd(std::string_view s, std::string_view tag) {
  // Offset in the original text of what is left in s. For "style" in "a</b></style>" the first
  // "</" fails and res becomes 3; the next is found at 2, giving 5.
  size_t res = 0;
  while (!s.empty()) {
    size_t i = s.find("</");
    if (i == npos) return npos;
    s.remove_prefix(i + 2);
    if (tag.size() <= s.size() && lower(s.substr(0, tag.size())) == tag) {
      s.remove_prefix(tag.size());
      // A separator must follow, so "</styled>" does not end a style element.
      if (!s.empty() && std::string_view("> \t\n\f/").find(s[0]) != npos) return res + i;
      res += tag.size();
    }
    res += i + 2;
  }
  return npos;
}

// Serves as the transition for kRCDATA and, through ContextAfterText, as the limit for the other
// states. The index returned is that of the "</" itself, which is left to be read as HTML text.
Result tSpecialTagEnd(const Context& c, std::string_view s) {
  if (c.element != Element::kNone) {
    // "</script" inside a script literal or comment does not end the element here; it is
    // escaped instead.
    if (c.element == Element::kScript && (IsInScriptLiteral(c.state) || IsComment(c.state)))
      return {c, s.size()};
    std::string_view tag = c.element == Element::kScript     ? "script"
                           : c.element == Element::kStyle    ? "style"
                           : c.element == Element::kTextarea ? "textarea"
                                                             : "title";
    size_t i = indexTagEnd(s, tag);
    if (i != npos) return {Context{}, i};
  }
  return {c, s.size()};
}

Result tAttr(const Context& c, std::string_view s) { return {c, s.size()}; }

// Tracks how far into a URL the text has come, which decides the escapers in escapeAction. A "?"
// or "#" also settles a part that was kUnknown; otherwise the part moves on only from kNone.
Result tURL(const Context& c, std::string_view s) {
  Context d = c;
  if (s.find_first_of("#?") != npos)
    d.urlPart = URLPart::kQueryOrFrag;
  else if (s.size() != eatWhiteSpace(s, 0) && c.urlPart == URLPart::kNone)
    d.urlPart = URLPart::kPreQuery;
  return {d, s.size()};
}

// Every byte from 0x80 up counts, so names with letters outside ASCII are kept in one piece.
bool isJSIdentPart(char c) {
  return c == '$' || c == '_' || asciiAlnum(c) || static_cast<unsigned char>(c) >= 0x80;
}

// Whether a '/' after s starts a regular expression or a division.
JSCtx nextJSCtx(std::string_view s, JSCtx preceding) {
  while (!s.empty()) {
    if (isHTMLSpace(s.back())) {
      s.remove_suffix(1);
    } else if (s.ends_with("\u2028") || s.ends_with("\u2029")) {
      s.remove_suffix(3);
    } else {
      break;
    }
  }
  if (s.empty()) return preceding;
  char c = s.back();
  size_t n = s.size();
  switch (c) {
    case '+':
    case '-': {
      // Counts the run of equal signs. "x++" has two, a complete increment, so a slash divides; in
      // "x +" the one sign waits for an operand, so a regular expression starts.
      size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) start--;
      return ((n - start) & 1) == 1 ? JSCtx::kRegexp : JSCtx::kDivOp;
    }
    case '.':
      // "1." is a finished number and can be divided; after any other dot a division makes no
      // sense.
      if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return JSCtx::kDivOp;
      return JSCtx::kRegexp;
    case ',':
    case '<':
    case '>':
    case '=':
    case '*':
    case '%':
    case '&':
    case '|':
    case '^':
    case '?':
    case '!':
    case '~':
    case '(':
    case '[':
    case ':':
    case ';':
    case '{':
    case '}':
      return JSCtx::kRegexp;
    // Takes the whole identifier, so "return" is found as a keyword but "myreturn" is not. A
    // closing ")" or "]" gives an empty name and so also means division.
    default: {
      size_t j = n;
      while (j > 0 && isJSIdentPart(s[j - 1])) j--;
      static const std::set<std::string_view> kKeywords = {
          "break", "case",       "continue", "delete", "do",  "else",   "finally",
          "in",    "instanceof", "return",   "throw",  "try", "typeof", "void"};
      if (kKeywords.contains(s.substr(j))) return JSCtx::kRegexp;
      return JSCtx::kDivOp;
    }
  }
}

Result tJS(const Context& c, std::string_view s) {
  Context d = c;
  size_t i = s.find_first_of("\"`'/<-#");
  if (i == npos) {
    d.jsCtx = nextJSCtx(s, c.jsCtx);
    return {d, s.size()};
  }
  // The text before the special character must be judged first, since the "/" case below depends
  // on it.
  d.jsCtx = nextJSCtx(s.substr(0, i), c.jsCtx);
  switch (s[i]) {
    case '"':
      // jsCtx has no meaning inside a literal. Setting it to one fixed value lets branches that
      // opened a string after different code still compare equal.
      d.state = State::kJSDqStr, d.jsCtx = JSCtx::kRegexp;
      break;
    case '\'':
      d.state = State::kJSSqStr, d.jsCtx = JSCtx::kRegexp;
      break;
    case '`':
      d.state = State::kJSBqStr, d.jsCtx = JSCtx::kRegexp;
      break;
    case '/':
      if (i + 1 < s.size() && s[i + 1] == '/') {
        d.state = State::kJSLineCmt, i++;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        d.state = State::kJSBlockCmt, i++;
      } else if (d.jsCtx == JSCtx::kRegexp) {
        d.state = State::kJSRegexp;
      } else if (d.jsCtx == JSCtx::kDivOp) {
        // The division itself now waits for an operand, so another slash would start a regular
        // expression.
        d.jsCtx = JSCtx::kRegexp;
      } else {
        return {errorContext(
                    fmt::format("'/' could start a division or regexp: \"{:.32}\"", s.substr(i))),
                s.size()};
      }
      break;
    case '<':
      // The index moves to the last byte of the token, and the common return adds one. escapeText
      // counts back from there to find where the comment began.
      if (s.substr(i).starts_with("<!--")) d.state = State::kJSHTMLOpenCmt, i += 3;
      break;
    case '-':
      if (s.substr(i).starts_with("-->")) d.state = State::kJSHTMLCloseCmt, i += 2;
      break;
    case '#':
      if (i + 1 < s.size() && s[i + 1] == '!') d.state = State::kJSHTMLOpenCmt, i++;
      break;
  }
  return {d, i + 1};
}

// Reads up to the closing delimiter of a string, template or regular expression, passing over
// escaped characters. What follows the literal is a finished value, hence kDivOp.
Result tJSDelimited(const Context& c, std::string_view s) {
  std::string_view specials = "\\\"";
  if (c.state == State::kJSSqStr) specials = "\\'";
  if (c.state == State::kJSBqStr) specials = "`\\";
  if (c.state == State::kJSRegexp) specials = "\\/[]";
  size_t k = 0;
  bool inCharset = false;
  for (;;) {
    size_t i = s.find_first_of(specials, k);
    if (i == npos) break;
    switch (s[i]) {
      case '\\':
        i++;
        // An action right after the backslash would have its first character swallowed by the
        // escape, so the text may not end here.
        if (i == s.size())
          return {
              errorContext(fmt::format("unfinished escape sequence in JS string: \"{:.32}\"", s)),
              s.size()};
        break;
      case '[':
        // Within brackets a slash does not end the regular expression: "/[/]/" closes at the third
        // slash.
        inCharset = true;
        break;
      case ']':
        inCharset = false;
        break;
      case '/':
        // "</script" inside a regular expression does not close it. The literal stays in one
        // stretch, in which escapeText replaces the "<".
        if (i > 0 && i + 7 <= s.size() && lower(s.substr(i - 1, 8)) == "</script") {
          i++;
        } else if (!inCharset) {
          Context d = c;
          d.state = State::kJS;
          d.jsCtx = JSCtx::kDivOp;
          return {d, i + 1};
        }
        break;
      default:
        if (!inCharset) {
          Context d = c;
          d.state = State::kJS;
          d.jsCtx = JSCtx::kDivOp;
          return {d, i + 1};
        }
    }
    k = i + 1;
  }
  // The context has no field for being within brackets, so a set must be closed in the same piece
  // of text; "/[{{.}}]/" is refused.
  if (inCharset)
    return {errorContext(fmt::format("unfinished JS regexp charset: \"{:.32}\"", s)), s.size()};
  return {c, s.size()};
}

Result tBlockCmt(const Context& c, std::string_view s) {
  size_t i = s.find("*/");
  if (i == npos) return {c, s.size()};
  Context d = c;
  d.state = c.state == State::kJSBlockCmt ? State::kJS : State::kCSS;
  return {d, i + 2};
}

Result tLineCmt(const Context& c, std::string_view s) {
  bool css = c.state == State::kCSSLineCmt;
  size_t i = npos;
  if (css) {
    i = s.find_first_of("\n\f\r");
  } else {
    i = s.find_first_of("\n\r");
    // npos is the largest value of its type, so taking the minimum picks the earliest line end and
    // stays npos if there is none.
    size_t u = std::min(s.find("\u2028"), s.find("\u2029"));
    i = std::min(i, u);
  }
  if (i == npos) return {c, s.size()};
  Context d = c;
  d.state = css ? State::kCSS : State::kJS;
  return {d, i};  // the line end belongs to the code after the comment
}

bool endsWithCSSKeyword(std::string_view b, std::string_view kw) {
  size_t i = b.size() >= kw.size() ? b.size() - kw.size() : npos;
  if (i == npos || lower(b.substr(i)) != kw) return false;
  if (i == 0) return true;
  auto c = static_cast<unsigned char>(b[i - 1]);
  // The keyword must not be the tail of a longer name: "url(" counts, "my-url(" does not.
  return !(std::isalnum(c) || c == '-' || c == '_' || c >= 0x80);
}

Result tCSS(const Context& c, std::string_view s) {
  size_t k = 0;
  for (;;) {
    size_t i = s.find_first_of("(\"'/", k);
    if (i == npos) return {c, s.size()};
    // Each candidate starts from a fresh copy of c; a parenthesis that does not belong to "url",
    // or a lone slash, leads back to the search with nothing changed.
    Context d = c;
    switch (s[i]) {
      case '(': {
        std::string_view p = s.substr(0, i);
        while (!p.empty() && isHTMLSpace(p.back())) p.remove_suffix(1);
        if (endsWithCSSKeyword(p, "url")) {
          // Skips the white space and then an opening quote, which decides how the URL ends. For
          // "url( 'a" the state is kCSSSqURL and reading goes on at "a".
          size_t j = eatWhiteSpace(s, i + 1);
          if (j != s.size() && s[j] == '"')
            d.state = State::kCSSDqURL, j++;
          else if (j != s.size() && s[j] == '\'')
            d.state = State::kCSSSqURL, j++;
          else
            d.state = State::kCSSURL;
          return {d, j};
        }
        break;
      }
      case '/':
        if (i + 1 < s.size()) {
          if (s[i + 1] == '/') {
            d.state = State::kCSSLineCmt;
            return {d, i + 2};
          }
          if (s[i + 1] == '*') {
            d.state = State::kCSSBlockCmt;
            return {d, i + 2};
          }
        }
        break;
      case '"':
        d.state = State::kCSSDqStr;
        return {d, i + 1};
      case '\'':
        d.state = State::kCSSSqStr;
        return {d, i + 1};
    }
    k = i + 1;
  }
}

Result tCSSStr(const Context& c, std::string_view s) {
  std::string_view endAndEsc = "\\\"";
  if (c.state == State::kCSSSqStr || c.state == State::kCSSSqURL) endAndEsc = "\\'";
  // Without quotes, the URL ends at white space or the closing parenthesis.
  if (c.state == State::kCSSURL) endAndEsc = "\\\t\n\f\r )";
  Context d = c;
  size_t k = 0;
  for (;;) {
    size_t i = s.find_first_of(endAndEsc, k);
    if (i == npos) {
      auto [e, n] = tURL(d, DecodeCSS(s.substr(k)));
      (void)n;
      // The count from tURL refers to the decoded copy, so the length of the original text is
      // returned instead.
      return {e, s.size()};
    }
    if (s[i] == '\\') {
      i++;
      // As in JavaScript strings, a value must not be joined to a backslash that ends the text.
      if (i == s.size())
        return {
            errorContext(fmt::format("unfinished escape sequence in CSS string: \"{:.32}\"", s)),
            s.size()};
    } else {
      d.state = State::kCSS;
      return {d, i + 1};
    }
    d = tURL(d, DecodeCSS(s.substr(0, i + 1))).first;
    k = i + 1;
  }
}

// The caller repeats this until the text is used up, so a function must either read something or
// change the state.
Result transition(const Context& c, std::string_view s) {
  switch (c.state) {
    case State::kText:
      return tText(c, s);
    case State::kTag:
      return tTag(c, s);
    case State::kAttrName:
      return tAttrName(c, s);
    case State::kAfterName:
      return tAfterName(c, s);
    case State::kBeforeValue:
      return tBeforeValue(c, s);
    case State::kHTMLCmt:
      return tHTMLCmt(c, s);
    case State::kRCDATA:
      return tSpecialTagEnd(c, s);
    case State::kAttr:
      return tAttr(c, s);
    case State::kURL:
    case State::kSrcset:
      return tURL(c, s);
    case State::kJS:
      return tJS(c, s);
    case State::kJSDqStr:
    case State::kJSSqStr:
    case State::kJSBqStr:
    case State::kJSRegexp:
      return tJSDelimited(c, s);
    case State::kJSBlockCmt:
    case State::kCSSBlockCmt:
      return tBlockCmt(c, s);
    case State::kJSLineCmt:
    case State::kJSHTMLOpenCmt:
    case State::kJSHTMLCloseCmt:
    case State::kCSSLineCmt:
      return tLineCmt(c, s);
    case State::kCSS:
      return tCSS(c, s);
    case State::kCSSDqStr:
    case State::kCSSSqStr:
    case State::kCSSDqURL:
    case State::kCSSSqURL:
    case State::kCSSURL:
      return tCSSStr(c, s);
    case State::kError:
    // Reading everything makes the loops of the callers end.
    case State::kDead:
      return {c, s.size()};
  }
  return {c, s.size()};
}

// Decodes character references in an attribute value, so that the rules for scripts and URLs
// see what the browser will see.
std::string unescapeHTML(std::string_view s) {
  static const std::map<std::string_view, std::string_view> kNamed = {
      {"amp", "&"},       {"lt", "<"},       {"gt", ">"},    {"quot", "\""},  {"apos", "'"},
      {"nbsp", "\u00a0"}, {"sol", "/"},      {"colon", ":"}, {"lpar", "("},   {"rpar", ")"},
      {"Tab", "\t"},      {"NewLine", "\n"}, {"grave", "`"}, {"bsol", "\\"},  {"semi", ";"},
      {"equals", "="},    {"num", "#"},      {"quest", "?"}, {"period", "."}, {"comma", ","},
      {"excl", "!"},      {"percnt", "%"},   {"plus", "+"}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t j = i + 1;
    // Numeric references: "&#47;" and "&#x2f;" both give "/". The closing semicolon is optional.
    if (j < s.size() && s[j] == '#') {
      j++;
      bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) j++;
      size_t start = j;
      while (j < s.size() && (hex ? std::isxdigit(static_cast<unsigned char>(s[j]))
                                  : std::isdigit(static_cast<unsigned char>(s[j]))))
        j++;
      if (j > start) {
        uint32_t v = 0;
        auto [p, ec] =
            std::from_chars(s.data() + start, s.data() + std::min(j, start + 8), v, hex ? 16 : 10);
        (void)p;
        // Zero and values beyond the Unicode range become the replacement character U+FFFD.
        if (ec != std::errc() || v == 0 || v > 0x10FFFF) v = 0xFFFD;
        AppendRune(out, v);
        if (j < s.size() && s[j] == ';') j++;
        i = j;
        continue;
      }
    } else {
      while (j < s.size() && asciiAlnum(s[j])) j++;
      // The whole run of letters and digits must be a known name. Otherwise only the "&" is copied
      // and the rest is read on as ordinary text.
      auto it = kNamed.find(s.substr(i + 1, j - i - 1));
      if (it != kNamed.end()) {
        out += it->second;
        if (j < s.size() && s[j] == ';') j++;
        i = j;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

bool isJSType(std::string_view mime) {
  std::string t = lower(mime);
  // Parameters are cut off first, so "text/javascript; charset=utf-8" is recognised as script.
  if (size_t semi = t.find(';'); semi != npos) t.resize(semi);
  while (!t.empty() && isHTMLSpace(t.back())) t.pop_back();
  while (!t.empty() && isHTMLSpace(t.front())) t.erase(0, 1);
  static const std::set<std::string_view> kTypes = {"application/ecmascript",
                                                    "application/javascript",
                                                    "application/json",
                                                    "application/ld+json",
                                                    "application/x-ecmascript",
                                                    "application/x-javascript",
                                                    "module",
                                                    "text/ecmascript",
                                                    "text/javascript",
                                                    "text/javascript1.0",
                                                    "text/javascript1.1",
                                                    "text/javascript1.2",
                                                    "text/javascript1.3",
                                                    "text/javascript1.4",
                                                    "text/javascript1.5",
                                                    "text/jscript",
                                                    "text/livescript",
                                                    "text/x-ecmascript",
                                                    "text/x-javascript"};
  return kTypes.contains(t);
}

bool isInTag(State s) {
  return s == State::kTag || s == State::kAttrName || s == State::kAfterName ||
         s == State::kBeforeValue || s == State::kAttr;
}

}  // namespace

bool IsComment(State s) {
  switch (s) {
    case State::kHTMLCmt:
    case State::kJSBlockCmt:
    case State::kJSLineCmt:
    case State::kJSHTMLOpenCmt:
    case State::kJSHTMLCloseCmt:
    case State::kCSSBlockCmt:
    case State::kCSSLineCmt:
      return true;
    default:
      return false;
  }
}

bool IsInScriptLiteral(State s) {
  return s == State::kJSDqStr || s == State::kJSSqStr || s == State::kJSBqStr ||
         s == State::kJSRegexp;
}

// Besides error messages, this serves as part of the key for escaped copies in escapeTree, so
// contexts that differ in one of these six fields must get different names.
std::string Context::Name() const {
  // The tables are indexed by the enum values, so their order must follow the enums. The entries
  // for a default value are empty and are left out of the name.
  static constexpr const char* kStates[] = {
      "stateText",           "stateTag",         "stateAttrName",
      "stateAfterName",      "stateBeforeValue", "stateHTMLCmt",
      "stateRCDATA",         "stateAttr",        "stateURL",
      "stateSrcset",         "stateJS",          "stateJSDqStr",
      "stateJSSqStr",        "stateJSBqStr",     "stateJSRegexp",
      "stateJSBlockCmt",     "stateJSLineCmt",   "stateJSHTMLOpenCmt",
      "stateJSHTMLCloseCmt", "stateCSS",         "stateCSSDqStr",
      "stateCSSSqStr",       "stateCSSDqURL",    "stateCSSSqURL",
      "stateCSSURL",         "stateCSSBlockCmt", "stateCSSLineCmt",
      "stateError",          "stateDead"};
  static constexpr const char* kDelims[] = {"", "delimDoubleQuote", "delimSingleQuote",
                                            "delimSpaceOrTagEnd"};
  static constexpr const char* kURLParts[] = {"", "urlPartPreQuery", "urlPartQueryOrFrag",
                                              "urlPartUnknown"};
  static constexpr const char* kJSCtxs[] = {"", "jsCtxDivOp", "jsCtxUnknown"};
  static constexpr const char* kAttrs[] = {"",          "attrScript", "attrScriptType",
                                           "attrStyle", "attrURL",    "attrSrcset"};
  static constexpr const char* kElements[] = {"", "elementScript", "elementStyle",
                                              "elementTextarea", "elementTitle"};
  std::string s = "{";
  s += kStates[static_cast<int>(state)];
  for (const char* part : {kDelims[static_cast<int>(delim)], kURLParts[static_cast<int>(urlPart)],
                           kJSCtxs[static_cast<int>(jsCtx)], kAttrs[static_cast<int>(attr)],
                           kElements[static_cast<int>(element)]}) {
    if (*part == 0) continue;
    s += ' ';
    s += part;
  }
  s += '}';
  return s;
}

// One step of the walk over raw text. Outside attribute values it runs a single transition; inside
// one it first looks for the end of the value, because the delimiter closes it whatever state the
// script, style or URL is in.
std::pair<Context, size_t> ContextAfterText(const Context& c, std::string_view s) {
  if (c.delim == Delim::kNone) {
    auto [c1, i] = tSpecialTagEnd(c, s);
    if (i == 0) return {c1, 0};  // an end tag follows at once
    // The text is cut before the end tag, so no transition can read past the end of its element.
    return transition(c, s.substr(0, i));
  }
  // Inside an attribute value.
  std::string_view ends = c.delim == Delim::kDoubleQuote   ? "\""
                          : c.delim == Delim::kSingleQuote ? "'"
                                                           : " \t\n\f\r>";
  size_t i = s.find_first_of(ends);
  if (i == npos) i = s.size();
  // These characters in an unquoted value mostly point to a missing quote or space, so the
  // template is refused; even "href=/a?b=c" must be quoted.
  if (c.delim == Delim::kSpaceOrTagEnd) {
    size_t j = s.substr(0, i).find_first_of("\"'<=`");
    if (j != npos)
      return {
          errorContext(fmt::format("\"{}\" in unquoted attr: \"{:.32}\"", s[j], s.substr(0, i))),
          s.size()};
  }
  // The value goes on after this text, so its inner state matters to the next action. The text is
  // decoded and run through the machine to its end; positions in the decoded copy don't match s,
  // so all of s is reported as read.
  if (i == s.size()) {
    Context d = c;
    std::string u = unescapeHTML(s);
    for (std::string_view rest = u; !rest.empty();) {
      auto [d1, n] = transition(d, rest);
      d = std::move(d1);
      rest.remove_prefix(n);
      if (d.state == State::kError) break;
    }
    return {d, s.size()};
  }
  Element element = c.element;
  // A non-script type on a <script> makes its body plain text.
  if (c.state == State::kAttr && c.element == Element::kScript && c.attr == Attr::kScriptType &&
      !isJSType(s.substr(0, i)))
    element = Element::kNone;
  // An unquoted value ends at white space or ">", which is left for tTag; a ">" swallowed here
  // would leave the tag open.
  if (c.delim != Delim::kSpaceOrTagEnd) i++;  // the closing quote
  // A fresh context drops the delimiter, attribute kind and the URL and script details, which
  // ended with the value. Only the element lives on, for the body after the tag.
  Context d;
  d.state = State::kTag;
  d.element = element;
  return {d, i};
}

std::string DecodeCSS(std::string_view s) {
  if (s.find('\\') == npos) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i++];
      continue;
    }
    i++;
    size_t j = i;
    while (j < s.size() && j - i < 6 && std::isxdigit(static_cast<unsigned char>(s[j]))) j++;
    if (j == i) {
      // A backslash before any other character just stands for that character.
      out += s[i++];
      continue;
    }
    uint32_t v = 0;
    std::from_chars(s.data() + i, s.data() + j, v, 16);
    AppendRune(out, v == 0 || v > 0x10FFFF ? 0xFFFD : v);
    i = j;
    if (i < s.size() && isHTMLSpace(s[i])) i++;  // one space ends the escape
  }
  return out;
}

// Walks the markup with the same transitions but keeps only text and the bodies of textarea and
// title. Tags, comments, scripts and styles are left out: "a<!-- x -->b" gives "ab".
std::string StripTags(std::string_view html) {
  std::string b;
  Context c;
  size_t i = 0;
  bool allText = true;
  while (i < html.size()) {
    if (c.delim == Delim::kNone) {
      // Only the copy is changed, so c.state still tells below whether this stretch is to be kept,
      // as in a title, or dropped, as in a script.
      Context st = c;
      // Script and style bodies are taken as text up to their end tag.
      if (c.element != Element::kNone && !isInTag(c.state)) st.state = State::kRCDATA;
      auto [d, n] = transition(st, html.substr(i));
      size_t i1 = i + n;
      if (c.state == State::kText || c.state == State::kRCDATA) {
        size_t j = i1;
        // The stretch ended by opening a tag or comment, so its opener is cut off and only the
        // text before it is kept.
        if (d.state != c.state) {
          for (size_t j1 = j; j1 > i; j1--) {
            if (html[j1 - 1] == '<') {
              j = j1 - 1;
              break;
            }
          }
        }
        b.append(html.substr(i, j - i));
      } else {
        allText = false;
      }
      // Neither position nor context moved, so another turn would do the same again.
      if (n == 0 && d == c) break;
      c = d;
      i = i1;
      continue;
    }
    std::string_view ends = c.delim == Delim::kDoubleQuote   ? "\""
                            : c.delim == Delim::kSingleQuote ? "'"
                                                             : " \t\n\f\r>";
    // Values are skipped undecoded, as nothing in them is kept. If the delimiter is missing, the
    // loop ends and what was collected so far is the result.
    size_t i1 = html.find_first_of(ends, i);
    if (i1 == npos) break;
    if (c.delim != Delim::kSpaceOrTagEnd) i1++;
    Context d;
    d.state = State::kTag;
    d.element = c.element;
    c = d;
    i = i1;
  }
  if (allText) return std::string(html);
  if (c.state == State::kText || c.state == State::kRCDATA)
    b.append(html.substr(std::min(i, html.size())));
  return b;
}

// For names that are themselves inserted: true for anything whose value needs its own treatment,
// and for the kUnsafe names.
bool AttrNameIsSpecial(std::string_view name) { return attrType(name) != Content::kPlain; }

}  // namespace panel::tmpl::detail
