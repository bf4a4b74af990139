// The lexer and parser of the action language. The lexer turns a whole file into tokens first
// (text, delimiters, and the words inside actions, white space included because it separates
// arguments); the parser then builds the trees by recursive descent, checking function names
// and variables as it goes so that such mistakes surface at parse time, as Go reports them.

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <utility>

#include "internal/tmpl/format.h"
#include "internal/tmpl/tree.h"

namespace panel::tmpl::detail {

namespace {

constexpr int kMaxDepth = 200;  // nesting of blocks and parentheses

enum class Tok : uint8_t {
  kText,
  kLeftDelim,
  kRightDelim,
  kSpace,
  kIdent,
  kField,
  kVariable,
  kDot,
  kPipe,
  kLeftParen,
  kRightParen,
  kString,
  kNumber,
  kChar,
  kBool,
  kNil,
  kDeclare,
  kAssign,
  kComma,
  kBlock,
  kBreak,
  kContinue,
  kDefine,
  kElse,
  kEnd,
  kIf,
  kRange,
  kTemplate,
  kWith,
  kEOF,
};

// The text is a view into the source, so the source must outlive the tokens. Quotes, the dot of a
// field and the $ of a variable are still in it.
struct Token {
  Tok kind;
  std::string_view text;  // raw source text
  int line;
  size_t pos;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isAlnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Run alternates between two modes: it searches for the next {{ and emits what precedes it as
// text, then insideAction emits tokens up to the closing delimiter. Both share pos, the next byte
// to read, and line, which tokens and errors carry.
class Lexer {
 public:
  Lexer(std::string_view file, std::string_view text) : file(file), in(text) {}

  base::Result<std::vector<Token>> Run() {
    bool trimNext = false;
    while (pos <= in.size()) {
      size_t x = in.find("{{", pos);
      size_t end = x == std::string_view::npos ? in.size() : x;
      size_t start = pos;
      // White space after a trimming right delimiter is skipped here, at the start of the next
      // text: "a {{- .X -}} b" gives the texts "a" and "b".
      if (trimNext)
        while (start < end && isSpace(in[start])) start++;
      size_t textEnd = end;
      // The dash trims only when white space follows it, so {{-3}} is still the number -3 and {{-
      // 3}} is a trimmed 3.
      bool leftTrim = x != std::string_view::npos && x + 3 < in.size() && in[x + 2] == '-' &&
                      isSpace(in[x + 3]);
      if (leftTrim)
        while (textEnd > start && isSpace(in[textEnd - 1])) textEnd--;
      if (textEnd > start) emit(Tok::kText, start, textEnd);
      lineAdvance(pos, end);
      if (x == std::string_view::npos) break;
      pos = x + 2 + (leftTrim ? 2 : 0);
      lineAdvance(x, pos);
      if (in.substr(pos).starts_with("/*")) {
        size_t close = in.find("*/", pos + 2);
        if (close == std::string_view::npos) return fail("unclosed comment");
        lineAdvance(pos, close + 2);
        pos = close + 2;
        // The closing delimiter must follow the comment at once, trimming or not. No token is
        // emitted for a comment, so the texts on its two sides become separate text tokens.
        auto [isDelim, trim] = atRightDelim();
        if (!isDelim) return fail("comment ends before closing delimiter");
        pos += trim ? 4 : 2;
        trimNext = trim;
        continue;
      }
      emit(Tok::kLeftDelim, x, pos);
      TRY(insideAction());
      // insideAction succeeds only when it stands on a right delimiter, so just the width is in
      // question: 4 bytes for " -}}", 2 for "}}".
      auto [isDelim, trim] = atRightDelim();
      (void)isDelim;
      size_t startDelim = pos;
      pos += trim ? 4 : 2;
      emit(Tok::kRightDelim, startDelim, pos);
      trimNext = trim;
    }
    toks.push_back({Tok::kEOF, {}, line, in.size()});
    return std::move(toks);
  }

 private:
  std::string_view file, in;
  size_t pos = 0;
  int line = 1;
  std::vector<Token> toks;

  void lineAdvance(size_t from, size_t to) {
    for (size_t i = from; i < to && i < in.size(); i++)
      if (in[i] == '\n') line++;
  }
  void emit(Tok k, size_t from, size_t to) {
    toks.push_back({k, in.substr(from, to - from), line, from});
  }
  tl::unexpected<base::Error> fail(std::string_view msg) {
    return base::Err("template: {}:{}: {}", file, line, msg);
  }
  // Returns whether pos is at a closing delimiter and whether that one trims. The white space
  // before the dash belongs to the delimiter, which sets it apart from a minus sign.
  std::pair<bool, bool> atRightDelim() const {
    std::string_view s = in.substr(pos);
    if (s.size() >= 4 && isSpace(s[0]) && s[1] == '-' && s.substr(2, 2) == "}}")
      return {true, true};
    return {s.starts_with("}}"), false};
  }

  // Emits the tokens of one action and stops on, not after, its right delimiter. Parentheses are
  // balanced here, so the parser can count on each left one having its partner in the same action.
  base::Result<void> insideAction() {
    int parens = 0;
    for (;;) {
      if (atRightDelim().first) {
        if (parens > 0) return fail("unclosed left paren");
        return {};
      }
      if (pos >= in.size()) return fail("unclosed action");
      char c = in[pos];
      size_t start = pos;
      // The run stops short of a white space byte that opens " -}}": in "x  -}}" the first space
      // becomes a token and the second stays with the delimiter.
      if (isSpace(c)) {
        while (pos < in.size() && isSpace(in[pos]) && !atRightDelim().first) pos++;
        lineAdvance(start, pos);
        emit(Tok::kSpace, start, pos);
      } else if (c == '=') {
        pos++;
        emit(Tok::kAssign, start, pos);
      } else if (c == ':') {
        if (pos + 1 >= in.size() || in[pos + 1] != '=') return fail("expected :=");
        pos += 2;
        emit(Tok::kDeclare, start, pos);
      } else if (c == '|') {
        pos++;
        emit(Tok::kPipe, start, pos);
      } else if (c == ',') {
        pos++;
        emit(Tok::kComma, start, pos);
      } else if (c == '"' || c == '\'') {
        pos++;
        for (;;) {
          if (pos >= in.size() || in[pos] == '\n')
            return fail(c == '"' ? "unterminated quoted string"
                                 : "unterminated character constant");
          // Skipping two bytes keeps an escaped quote from ending the string; Unquote judges the
          // escape itself. A backslash as the last byte puts pos past the end, which the check
          // above turns into an error.
          if (in[pos] == '\\') {
            pos += 2;
            continue;
          }
          if (in[pos++] == c) break;
        }
        emit(c == '"' ? Tok::kString : Tok::kChar, start, pos);
      } else if (c == '`') {
        size_t close = in.find('`', pos + 1);
        if (close == std::string_view::npos) return fail("unterminated raw quoted string");
        pos = close + 1;
        lineAdvance(start, pos);
        emit(Tok::kString, start, pos);
      } else if (c == '$') {
        pos++;
        while (pos < in.size() && isAlnum(in[pos])) pos++;
        emit(Tok::kVariable, start, pos);
      } else if (c == '.' && pos + 1 < in.size() &&
                 std::isdigit(static_cast<unsigned char>(in[pos + 1]))) {
        // A dot before a digit starts a number such as .5, so this has to be tested before the
        // field case below.
        TRY(number());
      } else if (c == '.') {
        pos++;
        while (pos < in.size() && isAlnum(in[pos])) pos++;
        // .A.B becomes two field tokens, .A and .B, which operand joins again. A dot with no name
        // after it is kDot.
        emit(pos - start == 1 ? Tok::kDot : Tok::kField, start, pos);
      } else if (c == '+' || c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
        TRY(number());
      } else if (isAlnum(c)) {
        while (pos < in.size() && isAlnum(in[pos])) pos++;
        std::string_view w = in.substr(start, pos - start);
        static const std::map<std::string_view, Tok> kWords = {
            {"block", Tok::kBlock},   {"break", Tok::kBreak}, {"continue", Tok::kContinue},
            {"define", Tok::kDefine}, {"else", Tok::kElse},   {"end", Tok::kEnd},
            {"if", Tok::kIf},         {"range", Tok::kRange}, {"template", Tok::kTemplate},
            {"with", Tok::kWith},     {"true", Tok::kBool},   {"false", Tok::kBool},
            {"nil", Tok::kNil}};
        auto it = kWords.find(w);
        emit(it == kWords.end() ? Tok::kIdent : it->second, start, pos);
      } else if (c == '(') {
        if (++parens > kMaxDepth) return fail("parentheses nested too deeply");
        pos++;
        emit(Tok::kLeftParen, start, pos);
      } else if (c == ')') {
        if (--parens < 0) return fail("unexpected right paren");
        pos++;
        emit(Tok::kRightParen, start, pos);
      } else {
        char32_t r;
        DecodeRune(in, pos, r);
        return fail(
            fmt::format("unrecognized character in action: U+{:04X}", static_cast<unsigned>(r)));
      }
    }
  }

  // Finds where a number ends and leaves its value to parseNumber, so some malformed ones pass
  // here: a lone - becomes a kNumber that parseNumber then rejects.
  base::Result<void> number() {
    size_t start = pos;
    if (in[pos] == '+' || in[pos] == '-') pos++;
    std::string_view digits = "0123456789_";
    bool hex = false;
    if (pos + 1 < in.size() && in[pos] == '0') {
      char p = static_cast<char>(std::tolower(static_cast<unsigned char>(in[pos + 1])));
      // With e among the hex digits, 0x1e is the integer 30, and a hex exponent has to be marked
      // with p instead.
      if (p == 'x') digits = "0123456789abcdefABCDEF_", hex = true;
      if (p == 'o') digits = "01234567_";
      if (p == 'b') digits = "01_";
      if (p == 'x' || p == 'o' || p == 'b') pos += 2;
    }
    auto run = [&] {
      while (pos < in.size() && digits.find(in[pos]) != std::string_view::npos) pos++;
    };
    run();
    if (pos < in.size() && in[pos] == '.') {
      pos++;
      run();
    }
    if (pos < in.size() &&
        (hex ? (in[pos] == 'p' || in[pos] == 'P') : (in[pos] == 'e' || in[pos] == 'E'))) {
      pos++;
      if (pos < in.size() && (in[pos] == '+' || in[pos] == '-')) pos++;
      digits = "0123456789_";
      run();
    }
    if (pos < in.size() && isAlnum(in[pos])) {
      while (pos < in.size() && isAlnum(in[pos])) pos++;
      return fail(fmt::format("bad number syntax: \"{}\"", in.substr(start, pos - start)));
    }
    emit(Tok::kNumber, start, pos);
    return {};
  }
};

// Go's unquoting of "..." and '...' (with escapes) and `...` (raw).
bool Unquote(std::string_view s, std::string& out) {
  if (s.size() >= 2 && s.front() == '`') {
    out.assign(s.substr(1, s.size() - 2));
    // Raw strings lose their carriage returns, as in Go, so a file with CRLF line ends gives the
    // same value as one with LF.
    std::erase(out, '\r');
    return true;
  }
  char q = s.front();
  for (size_t i = 1; i + 1 < s.size();) {
    char c = s[i];
    if (c != '\\') {
      out += c;
      i++;
      continue;
    }
    if (i + 2 >= s.size()) return false;
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case '\\':
        out += '\\';
        continue;
      default:
        break;
    }
    // Only the quote that delimits the literal may be escaped; the other kind falls through to
    // width 0 and is refused.
    if (e == q) {
      out += e;
      continue;
    }
    // The number of digits an escape needs: \x41 has 2 and \101 has 3. For octal the digit already
    // read is the first of them, hence the start at i - 1 below.
    int width = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : (e >= '0' && e <= '7') ? 3 : 0;
    if (width == 0) return false;
    size_t from = e >= '0' && e <= '7' ? i - 1 : i;
    // The digits must end before the closing quote. In the 6 bytes of "\x41", from is 3, and 3 + 2
    // just reaches the quote at index 5.
    if (from + width > s.size() - 1) return false;
    unsigned long v = 0;
    auto res =
        std::from_chars(s.data() + from, s.data() + from + width, v, e >= '0' && e <= '7' ? 8 : 16);
    if (res.ptr != s.data() + from + width) return false;
    i = from + width;
    if (e == 'x' || (e >= '0' && e <= '7')) {
      if (v > 255) return false;
      out += static_cast<char>(v);
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      AppendRune(out, static_cast<char32_t>(v));
    }
  }
  return true;
}

// A recursive descent over the token vector with at as the cursor. The vector does not change
// after construction, so references to tokens stay valid while at moves. The first error abandons
// the whole parse, which is why depth, rangeDepth and vars are restored only on the success paths.
class Parser {
 public:
  Parser(std::string_view file, std::vector<Token> toks, const FuncMap& funcs)
      : file(file), toks(std::move(toks)), funcs(funcs) {}

  base::Result<std::vector<std::unique_ptr<Tree>>> Run() {
    auto top = std::make_unique<Tree>();
    top->name = file;
    top->file = file;
    trees.push_back(nullptr);  // the top-level tree goes first
    vars = {"$"};
    while (peek().kind != Tok::kEOF) {
      if (peek().kind == Tok::kLeftDelim) {
        size_t save = at;
        next();
        // Only here is define recognised; inside a control, block or define it reaches pipeline,
        // which reports it as unexpected. For other actions the cursor returns to the left
        // delimiter and textOrAction starts afresh.
        if (nextNonSpace().kind == Tok::kDefine) {
          TRY(definition());
          continue;
        }
        at = save;
      }
      auto [node, stop] = TRY(textOrAction());
      // At top level there is nothing to close, so a stray end or else is an error. The doubled
      // braces are fmt's escapes: the message reads unexpected {{end}}.
      if (stop != Stop::kNone) return fail(fmt::format("unexpected {{{{{}}}}}", stopName(stop)));
      top->root.push_back(std::move(node));
    }
    trees[0] = std::move(top);
    return std::move(trees);
  }

 private:
  enum class Stop { kNone, kEnd, kElse };
  std::string_view file;
  std::vector<Token> toks;
  // Held by reference, and term stores pointers to its entries in the trees, so the map must
  // outlive both.
  const FuncMap& funcs;
  size_t at = 0;
  // Names with their $, the newest last; control cuts the vector back to its earlier length when
  // it ends.
  std::vector<std::string> vars;
  int rangeDepth = 0;
  int depth = 0;
  std::vector<std::unique_ptr<Tree>> trees;

  static std::string_view stopName(Stop s) { return s == Stop::kEnd ? "end" : "else"; }

  const Token& peek() const { return toks[at]; }
  // Stays on the final kEOF, so peek is never out of range. Putting a token back with at-- relies
  // on next having moved, which holds inside an action because its right delimiter comes before
  // kEOF.
  const Token& next() { return toks[at < toks.size() - 1 ? at++ : at]; }
  const Token& nextNonSpace() {
    while (peek().kind == Tok::kSpace) next();
    return next();
  }
  const Token& peekNonSpace() {
    while (peek().kind == Tok::kSpace) next();
    return peek();
  }
  int line() const { return toks[at > 0 ? at - 1 : 0].line; }

  tl::unexpected<base::Error> fail(std::string_view msg) {
    return base::Err("template: {}:{}: {}", file, line(), msg);
  }
  tl::unexpected<base::Error> unexpected(const Token& t, std::string_view context) {
    if (t.kind == Tok::kEOF) return fail(fmt::format("unexpected EOF in {}", context));
    return fail(fmt::format("unexpected \"{}\" in {}", t.text, context));
  }

  base::Result<void> expect(Tok kind, std::string_view context) {
    const Token& t = nextNonSpace();
    if (t.kind != kind) return unexpected(t, context);
    return {};
  }

  // Returns a text or action node, or the stop ({{end}}, {{else}}) that ends a list.
  base::Result<std::pair<std::unique_ptr<Node>, Stop>> textOrAction() {
    const Token& t = nextNonSpace();
    if (t.kind == Tok::kText) {
      auto n = std::make_unique<Node>();
      n->kind = Node::Kind::kText;
      n->line = t.line;
      n->text = t.text;
      return std::make_pair(std::move(n), Stop::kNone);
    }
    if (t.kind == Tok::kLeftDelim) return action();
    return unexpected(t, "input");
  }

  base::Result<std::pair<std::unique_ptr<Node>, Stop>> action() {
    const Token& t = nextNonSpace();
    auto none = [](std::unique_ptr<Node> n) { return std::make_pair(std::move(n), Stop::kNone); };
    switch (t.kind) {
      case Tok::kElse: {
        // "else if" and "else with" leave the keyword pending for the enclosing control.
        Tok k = peekNonSpace().kind;
        if (k != Tok::kIf && k != Tok::kWith) TRY(expect(Tok::kRightDelim, "else"));
        return std::make_pair(std::unique_ptr<Node>(), Stop::kElse);
      }
      case Tok::kEnd:
        TRY(expect(Tok::kRightDelim, "end"));
        return std::make_pair(std::unique_ptr<Node>(), Stop::kEnd);
      case Tok::kIf:
        return none(TRY(control(Node::Kind::kIf, "if")));
      case Tok::kRange:
        return none(TRY(control(Node::Kind::kRange, "range")));
      case Tok::kWith:
        return none(TRY(control(Node::Kind::kWith, "with")));
      case Tok::kTemplate:
        return none(TRY(templateCall("template")));
      case Tok::kBlock:
        return none(TRY(templateCall("block")));
      case Tok::kBreak:
      case Tok::kContinue: {
        bool isBreak = t.kind == Tok::kBreak;
        int l = t.line;
        TRY(expect(Tok::kRightDelim, isBreak ? "break" : "continue"));
        if (rangeDepth == 0)
          return fail(isBreak ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
        auto n = std::make_unique<Node>();
        n->kind = isBreak ? Node::Kind::kBreak : Node::Kind::kContinue;
        n->line = l;
        return none(std::move(n));
      }
      default:
        break;
    }
    at--;
    auto n = std::make_unique<Node>();
    n->kind = Node::Kind::kAction;
    n->line = t.line;
    n->pipe = TRY(pipeline("command", Tok::kRightDelim));
    return none(std::move(n));
  }

  // Parses nodes up to the {{end}} or {{else}} that ends the list.
  base::Result<Stop> itemList(NodeList& out) {
    for (;;) {
      if (peekNonSpace().kind == Tok::kEOF) return unexpected(peek(), "input");
      auto [node, stop] = TRY(textOrAction());
      if (stop != Stop::kNone) return stop;
      out.push_back(std::move(node));
    }
  }

  // Parses an if, range or with from after its keyword through its {{end}}. An else if becomes a
  // nested control, the sole node of elseList, and that inner one consumes the shared {{end}}, so
  // the outer does not look for another. Each such link also adds to depth.
  base::Result<std::unique_ptr<Node>> control(Node::Kind kind, std::string_view context) {
    if (++depth > kMaxDepth) return fail("template nested too deeply");
    size_t varMark = vars.size();
    auto n = std::make_unique<Node>();
    n->kind = kind;
    n->line = line();
    n->pipe = TRY(pipeline(context, Tok::kRightDelim));
    // The count covers the body alone: the pipeline is already parsed, and the else list of a
    // range is not part of the loop, so a break there needs an outer range.
    if (kind == Node::Kind::kRange) rangeDepth++;
    Stop stop = TRY(itemList(n->list));
    if (kind == Node::Kind::kRange) rangeDepth--;
    if (stop == Stop::kElse) {
      Tok pending = peekNonSpace().kind;
      if ((kind == Node::Kind::kIf && pending == Tok::kIf) ||
          (kind == Node::Kind::kWith && pending == Tok::kWith)) {
        next();
        n->elseList.push_back(TRY(control(kind, context)));
      } else {
        if (pending == Tok::kIf || pending == Tok::kWith)
          return fail(
              fmt::format("unexpected \"{}\" after {{{{else}}}} in {}", peek().text, context));
        if (TRY(itemList(n->elseList)) != Stop::kEnd) return fail("expected end; found {{else}}");
      }
    }
    // Drops the variables that the pipeline, the body and the else list declared.
    vars.resize(varMark);
    depth--;
    return n;
  }

  base::Result<std::string> templateName(std::string_view context) {
    const Token& t = nextNonSpace();
    if (t.kind != Tok::kString) return unexpected(t, context);
    std::string name;
    if (!Unquote(t.text, name)) return fail(fmt::format("invalid syntax: {}", t.text));
    return name;
  }

  // The context word is more than a label for errors: "block" makes the pipeline mandatory and a
  // body follow. For {{template "x"}} the node's pipe is left unset.
  base::Result<std::unique_ptr<Node>> templateCall(std::string_view context) {
    auto n = std::make_unique<Node>();
    n->kind = Node::Kind::kTemplate;
    n->line = line();
    n->text = TRY(templateName(context));
    bool block = context == "block";
    if (peekNonSpace().kind != Tok::kRightDelim || block)
      n->pipe = TRY(pipeline(context, Tok::kRightDelim));
    else
      next();
    if (block) {
      // {{block "name" pipe}} body {{end}}: a definition and its call in one.
      auto saved = std::move(vars);
      // The body is a template of its own, so it sees just $ and none of the surrounding
      // variables, and an enclosing range does not permit a break in it.
      vars = {"$"};
      int savedRange = std::exchange(rangeDepth, 0);
      auto t = std::make_unique<Tree>();
      t->name = n->text;
      t->file = file;
      if (TRY(itemList(t->root)) != Stop::kEnd) return fail("unexpected {{else}} in block");
      vars = std::move(saved);
      rangeDepth = savedRange;
      // Pushed once its body is complete, so blocks nested in it come earlier in trees.
      trees.push_back(std::move(t));
    }
    return n;
  }

  // Entered after the define keyword. The tree joins the list when its {{end}} has been read; two
  // defines of one name give two trees, in source order.
  base::Result<void> definition() {
    auto t = std::make_unique<Tree>();
    t->name = TRY(templateName("define clause"));
    t->file = file;
    TRY(expect(Tok::kRightDelim, "define clause"));
    vars = {"$"};
    if (TRY(itemList(t->root)) != Stop::kEnd) return fail("unexpected {{else}} in define clause");
    trees.push_back(std::move(t));
    return {};
  }

  bool knownVar(std::string_view name) const {
    for (const auto& v : vars)
      if (v == name) return true;
    return false;
  }

  // Parses declarations and commands up to and including the end token: }} for an action, ) for a
  // parenthesised pipeline, which term reaches by recursion. The | after a stage is consumed by
  // command, so this loop expects the start of an operand or the end.
  base::Result<std::shared_ptr<const Pipe>> pipeline(std::string_view context, Tok end) {
    if (++depth > kMaxDepth) return fail("template nested too deeply");
    auto p = std::make_shared<Pipe>();
    p->line = line();
    TRY(declarations(*p, context));
    for (;;) {
      const Token& t = nextNonSpace();
      if (t.kind == end) break;
      switch (t.kind) {
        case Tok::kBool:
        case Tok::kChar:
        case Tok::kDot:
        case Tok::kField:
        case Tok::kIdent:
        case Tok::kNumber:
        case Tok::kNil:
        case Tok::kString:
        case Tok::kVariable:
        case Tok::kLeftParen:
          at--;
          p->cmds.push_back(TRY(command()));
          continue;
        default:
          return unexpected(t, context);
      }
    }
    if (p->cmds.empty()) return fail(fmt::format("missing value for {}", context));
    // A later stage receives the result of the one before, which a constant, dot or nil cannot
    // take: {{.X | 5}} fails at stage 2. args[0] exists because command refuses an empty list.
    for (size_t i = 1; i < p->cmds.size(); i++) {
      auto k = p->cmds[i].args[0].kind;
      if (k == Arg::Kind::kConst || k == Arg::Kind::kDot || k == Arg::Kind::kNil)
        return fail(fmt::format("non executable command in pipeline stage {}", i + 1));
    }
    // Declared variables are visible only after the pipeline that declares them.
    if (!p->isAssign)
      for (const auto& d : p->decl) vars.push_back(d);
    depth--;
    return std::shared_ptr<const Pipe>(std::move(p));
  }

  // Recognises a declaration or assignment ahead of the commands. On {{range $i, $e := .L}} the
  // first pass stores $i at the comma and the second stores $e at the :=. A third name fails at
  // the second comma.
  base::Result<void> declarations(Pipe& p, std::string_view context) {
    for (;;) {
      size_t save = at;
      if (peekNonSpace().kind != Tok::kVariable) return {};
      const Token& v = next();
      Tok k = peekNonSpace().kind;
      if (k == Tok::kDeclare || k == Tok::kAssign) {
        next();
        p.isAssign = k == Tok::kAssign;
        if (p.isAssign && !knownVar(v.text))
          return fail(fmt::format("undefined variable \"{}\"", v.text));
        p.decl.emplace_back(v.text);
        return {};
      }
      if (k == Tok::kComma) {
        next();
        p.decl.emplace_back(v.text);
        if (context != "range" || p.decl.size() >= 2)
          return fail(fmt::format("too many declarations in {}", context));
        if (peekNonSpace().kind != Tok::kVariable)
          return fail("range can only initialize variables");
        continue;
      }
      // The variable was an operand, as in {{$x 1}}. Going back to save, not one step, also
      // restores the spaces that peekNonSpace skipped, which command needs between arguments.
      at = save;
      if (!p.decl.empty()) return fail("range can only initialize variables");
      return {};
    }
  }

  // Collects operands separated by white space until a |, which it consumes, or a closing
  // delimiter or parenthesis, which it puts back for pipeline. Two operands with no space between
  // them, such as "a""b", are an error.
  base::Result<Command> command() {
    Command c;
    size_t start = peekNonSpace().pos;
    size_t stop = start;
    for (;;) {
      peekNonSpace();
      auto arg = TRY(operand());
      if (arg) {
        c.args.push_back(std::move(*arg));
        stop = toks[at - 1].pos + toks[at - 1].text.size();
      }
      const Token& t = next();
      if (t.kind == Tok::kSpace) continue;
      if (t.kind == Tok::kRightDelim || t.kind == Tok::kRightParen) {
        at--;
        break;
      }
      if (t.kind == Tok::kPipe) break;
      return unexpected(t, "operand");
    }
    if (c.args.empty()) return fail("empty command");
    c.src = sourceBetween(start, stop);
    return c;
  }

  // Rebuilds a command's source from its tokens, white space included. It scans the full token
  // vector for each command, so the cost grows with the size of the file.
  std::string sourceBetween(size_t from, size_t to) const {
    std::string s;
    for (const auto& t : toks)
      if (t.pos >= from && t.pos < to && t.kind != Tok::kEOF) s.append(t.text);
    while (!s.empty() && (isSpace(s.back()) || s.back() == '|')) s.pop_back();
    return s;
  }

  base::Result<std::optional<Arg>> operand() {
    auto term = TRY(this->term());
    if (!term) return term;
    // Using peek and not peekNonSpace separates .A.B, one operand with two fields, from .A .B, two
    // arguments.
    if (peek().kind != Tok::kField) return term;
    std::vector<detail::Field> fields;
    while (peek().kind == Tok::kField) fields.emplace_back(std::string(next().text.substr(1)));
    Arg& a = *term;
    switch (a.kind) {
      case Arg::Kind::kField:
      case Arg::Kind::kVariable:
        a.fields.insert(a.fields.end(), fields.begin(), fields.end());
        return term;
      case Arg::Kind::kIdent:
      case Arg::Kind::kPipe: {
        Arg chain;
        chain.kind = Arg::Kind::kChain;
        if (a.kind == Arg::Kind::kPipe) {
          chain.pipe = a.pipe;
        } else {
          // A function call followed by fields: wrap it as a one-command pipeline.
          auto p = std::make_shared<Pipe>();
          p->line = line();
          Command c;
          // The name has to be read before a is moved from on the next line.
          c.src = a.name;
          c.args.push_back(std::move(a));
          p->cmds.push_back(std::move(c));
          chain.pipe = std::move(p);
        }
        chain.fields = std::move(fields);
        return std::optional<Arg>(std::move(chain));
      }
      default:
        return fail(
            fmt::format("unexpected . after term \"{}\"", toks[at - fields.size() - 1].text));
    }
  }

  // Reads one operand without the fields that may follow it. An empty optional means that no
  // operand starts here and the token was put back, which is normal after trailing spaces in a
  // command.
  base::Result<std::optional<Arg>> term() {
    const Token& t = nextNonSpace();
    Arg a;
    switch (t.kind) {
      case Tok::kIdent: {
        a.kind = Arg::Kind::kIdent;
        a.name = t.text;
        if (a.name == "and") a.special = Special::kAnd;
        if (a.name == "or") a.special = Special::kOr;
        auto it = funcs.find(a.name);
        // The caller's functions win over the built-in ones. A custom "and" or "or" also loses its
        // special mark and counts as an ordinary function.
        if (it != funcs.end()) {
          a.func = &it->second;
          a.special = Special::kNone;
        } else if (auto b = Builtins().find(a.name); b != Builtins().end()) {
          a.func = &b->second;
        } else if (a.special == Special::kNone) {
          return fail(fmt::format("function \"{}\" not defined", a.name));
        }
        return std::optional<Arg>(std::move(a));
      }
      case Tok::kDot:
        a.kind = Arg::Kind::kDot;
        return std::optional<Arg>(std::move(a));
      case Tok::kNil:
        a.kind = Arg::Kind::kNil;
        return std::optional<Arg>(std::move(a));
      case Tok::kVariable:
        if (!knownVar(t.text)) return fail(fmt::format("undefined variable \"{}\"", t.text));
        a.kind = Arg::Kind::kVariable;
        a.name = t.text;
        return std::optional<Arg>(std::move(a));
      case Tok::kField:
        a.kind = Arg::Kind::kField;
        a.fields.emplace_back(std::string(t.text.substr(1)));
        return std::optional<Arg>(std::move(a));
      case Tok::kBool:
        a.constant = t.text == "true";
        return std::optional<Arg>(std::move(a));
      case Tok::kString: {
        std::string s;
        if (!Unquote(t.text, s)) return fail(fmt::format("invalid syntax: {}", t.text));
        a.constant = std::move(s);
        return std::optional<Arg>(std::move(a));
      }
      case Tok::kChar: {
        std::string s;
        char32_t r = 0;
        // The quotes must hold exactly one rune: 'a' becomes the integer 97, while 'ab' and '' are
        // refused.
        if (!Unquote(t.text, s) || s.empty() || DecodeRune(s, 0, r) != s.size())
          return fail(fmt::format("malformed character constant: {}", t.text));
        a.constant = static_cast<int64_t>(r);
        return std::optional<Arg>(std::move(a));
      }
      case Tok::kNumber: {
        auto v = parseNumber(t.text);
        if (!v) return fail(fmt::format("illegal number syntax: \"{}\"", t.text));
        a.constant = *v;
        return std::optional<Arg>(std::move(a));
      }
      case Tok::kLeftParen:
        a.kind = Arg::Kind::kPipe;
        a.pipe = TRY(pipeline("parenthesized pipeline", Tok::kRightParen));
        return std::optional<Arg>(std::move(a));
      default:
        at--;
        return std::optional<Arg>();
    }
  }

  // Underscores are dropped first; then sign and prefix are taken off a view, while s keeps both
  // for strtod. 1_000 gives 1000, 0x1F gives 31, and 017 gives 15, as a bare leading zero means
  // octal.
  static std::optional<Value> parseNumber(std::string_view text) {
    std::string s;
    for (char c : text)
      if (c != '_') s += c;
    bool neg = !s.empty() && s[0] == '-';
    std::string_view body(s);
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
    int base = 10;
    if (body.size() > 1 && body[0] == '0') {
      char p = static_cast<char>(std::tolower(static_cast<unsigned char>(body[1])));
      if (p == 'x')
        base = 16, body.remove_prefix(2);
      else if (p == 'o')
        base = 8, body.remove_prefix(2);
      else if (p == 'b')
        base = 2, body.remove_prefix(2);
      else if (body.find_first_of(".eE") == std::string_view::npos)
        base = 8, body.remove_prefix(1);
    }
    bool isFloat = base == 16 ? body.find_first_of(".pP") != std::string_view::npos
                              : base == 10 && body.find_first_of(".eE") != std::string_view::npos;
    if (!isFloat) {
      uint64_t u = 0;
      auto res = std::from_chars(body.data(), body.data() + body.size(), u, base);
      if (res.ec == std::errc() && res.ptr == body.data() + body.size() && !body.empty()) {
        if (u <= static_cast<uint64_t>(INT64_MAX))
          return Value(neg ? -static_cast<int64_t>(u) : static_cast<int64_t>(u));
        // The magnitude 9223372036854775808 fits int64_t only with a minus sign, and the negation
        // above cannot produce it because the positive value does not exist in that type.
        if (neg && u == static_cast<uint64_t>(INT64_MAX) + 1) return Value(INT64_MIN);
      }
      // Decimal integers too big for int64_t go on to strtod and become doubles. In another base,
      // overflow or a wrong digit, such as the 8 in 08, is an error.
      if (base != 10) return std::nullopt;
    }
    char* endp = nullptr;
    double d = std::strtod(s.c_str(), &endp);
    // strtod must use up the entire text, which refuses a lone + or -.
    if (endp != s.c_str() + s.size() || s.empty()) return std::nullopt;
    return Value(d);
  }
};

}  // namespace

// True for an empty list and for texts of white space alone; a node of another kind makes it
// false, even if it would print nothing.
bool IsEmptyList(const NodeList& list) {
  for (const auto& n : list) {
    if (n->kind != Node::Kind::kText) return false;
    for (char c : n->text)
      if (!isSpace(c)) return false;
  }
  return true;
}

// Copies the nodes recursively but shares each pipe, which the parser hands out as const. Fields
// are copied one by one, so a new member of Node has to be added here or clones lose it.
NodeList CloneList(const NodeList& list) {
  NodeList out;
  out.reserve(list.size());
  for (const auto& n : list) {
    auto c = std::make_unique<Node>();
    c->kind = n->kind;
    c->line = n->line;
    c->text = n->text;
    c->pipe = n->pipe;
    c->list = CloneList(n->list);
    c->elseList = CloneList(n->elseList);
    c->escapers = n->escapers;
    c->dropLast = n->dropLast;
    c->plainText = n->plainText;
    c->callee = n->callee;
    out.push_back(std::move(c));
  }
  return out;
}

// The text is lexed to its end before parsing starts, so a lexical error is reported even when a
// parse error stands earlier in the file. The first tree is the file's own; those of define and
// block follow in the order of their closing {{end}}.
base::Result<std::vector<std::unique_ptr<Tree>>> ParseFile(std::string_view name,
                                                           std::string_view text,
                                                           const FuncMap& funcs) {
  auto toks = TRY(Lexer(name, text).Run());
  return Parser(name, std::move(toks), funcs).Run();
}

}  // namespace panel::tmpl::detail
