#pragma once
// Implementation detail of the engine: the parsing context of HTML mode (where in a page a
// point of the text is) and the transitions a stretch of template text causes.

#include <cstdint>
#include <string>
#include <string_view>

namespace panel::tmpl::detail {

enum class State : uint8_t {
  kText,
  kTag,
  kAttrName,
  kAfterName,
  kBeforeValue,
  kHTMLCmt,
  kRCDATA,
  kAttr,
  kURL,
  kSrcset,
  kJS,
  kJSDqStr,
  kJSSqStr,
  kJSBqStr,
  kJSRegexp,
  kJSBlockCmt,
  kJSLineCmt,
  kJSHTMLOpenCmt,
  kJSHTMLCloseCmt,
  kCSS,
  kCSSDqStr,
  kCSSSqStr,
  kCSSDqURL,
  kCSSSqURL,
  kCSSURL,
  kCSSBlockCmt,
  kCSSLineCmt,
  kError,
  kDead,
};
enum class Delim : uint8_t { kNone, kDoubleQuote, kSingleQuote, kSpaceOrTagEnd };
enum class URLPart : uint8_t { kNone, kPreQuery, kQueryOrFrag, kUnknown };
enum class JSCtx : uint8_t { kRegexp, kDivOp, kUnknown };
enum class Attr : uint8_t { kNone, kScript, kScriptType, kStyle, kURL, kSrcset };
enum class Element : uint8_t { kNone, kScript, kStyle, kTextarea, kTitle };

struct Context {
  State state = State::kText;
  Delim delim = Delim::kNone;
  URLPart urlPart = URLPart::kNone;
  JSCtx jsCtx = JSCtx::kRegexp;
  Attr attr = Attr::kNone;
  Element element = Element::kNone;
  std::string err;  // with kError: what went wrong

  bool operator==(const Context& o) const {
    return state == o.state && delim == o.delim && urlPart == o.urlPart && jsCtx == o.jsCtx &&
           attr == o.attr && element == o.element;
  }
  // The context as Go writes it ("{stateAttr delimDoubleQuote}"), for messages and for the
  // names of derived templates.
  std::string Name() const;
};

// The context after the start of s, and how many bytes of s it covers.
std::pair<Context, size_t> ContextAfterText(const Context& c, std::string_view s);

bool IsComment(State s);
bool IsInScriptLiteral(State s);

// CSS with its escapes decoded.
std::string DecodeCSS(std::string_view s);
// The text content of an HTML fragment.
std::string StripTags(std::string_view html);
// Whether an attribute name (lower case) holds anything but plain text, so that a dynamic name
// must not produce it.
bool AttrNameIsSpecial(std::string_view name);

}  // namespace panel::tmpl::detail
