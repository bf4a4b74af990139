// The escape pass of HTML mode, after Go's html/template (escape.go). It walks each template
// from the context it starts in, follows the text through the context machine, and gives every
// action the chain of escaping steps its place needs. Branches must end in the same context;
// a range body must end where it began. A template called from a context other than HTML text
// is escaped again, as a copy named after that context, so each call site gets its own rules.
// Text is rewritten on the way: comments are dropped and a stray "<" in text becomes "&lt;".

#include <set>

#include "internal/tmpl/escape_context.h"
#include "internal/tmpl/escapers.h"

namespace panel::tmpl::detail {

namespace {

// Moves a context that sits between two tokens on to the one an inserted value would be in.
// escapeAction calls it before choosing escapers, and join calls it when two branches don't match.
// A context that has been nudged once is left alone by a second call.
Context nudge(Context c) {
  switch (c.state) {
    case State::kTag:
      c.state = State::kAttrName;
      break;                   // <a {{.}}: an attribute
    case State::kBeforeValue:  // <a b={{.}}: an unquoted value
      // The value has no opening quote, so the state comes from the kind of attribute and the
      // delimiter becomes kSpaceOrTagEnd. In <a href={{.}}> the attribute is kURL and the state
      // becomes kURL.
      c.state = c.attr == Attr::kScript   ? State::kJS
                : c.attr == Attr::kStyle  ? State::kCSS
                : c.attr == Attr::kURL    ? State::kURL
                : c.attr == Attr::kSrcset ? State::kSrcset
                                          : State::kAttr;
      c.delim = Delim::kSpaceOrTagEnd;
      c.attr = Attr::kNone;
      break;
    case State::kAfterName:  // <a b {{.}}: an attribute name
      c.state = State::kAttrName;
      c.attr = Attr::kNone;
      break;
    default:
      break;
  }
  return c;
}

Context errorAt(const Tree& t, int line, std::string_view msg) {
  Context c;
  c.state = State::kError;
  c.err = fmt::format("template: {}:{}: {}", t.file, line, msg);
  return c;
}

// One run over a set of templates. It holds references to both maps, so they must outlive it. The
// parsed trees are only read: each escape works on a clone, because the same template may be
// needed again in another context.
class Pass {
 public:
  Pass(const TreeMap& parsed, TreeMap& escaped) : parsed(parsed), escaped(escaped) {}

  // Escapes the template name started in context c; returns its end context and the tree to run.
  std::pair<Context, const Tree*> escapeTree(const Context& c, const std::string& name,
                                             const Tree& caller, int line) {
    // The plain name is kept for the default context. In a double-quoted href, "item" becomes
    // "item$htmltemplate_{stateURL delimDoubleQuote attrURL}", so calls from equal contexts share
    // one copy.
    std::string dname = c == Context{} ? name : name + "$htmltemplate_" + c.Name();
    // A finished copy is reused. One still in progress returns its assumed end context and a tree
    // whose root is filled in later; marking it in recursive makes the outer call check that
    // assumption.
    if (auto it = output.find(dname); it != output.end()) {
      if (inProgress.contains(dname)) recursive.insert(dname);
      return {it->second, escaped[dname].get()};
    }
    auto src = parsed.find(name);
    if (src == parsed.end())
      return {errorAt(caller, line, fmt::format("no such template \"{}\"", name)), nullptr};
    // Bounds the native recursion. A chain of calls that needs a new context at each level never
    // hits the lookup above, so without this limit it would not stop.
    if (++depth > kMaxDepth) {
      depth--;
      return {errorAt(caller, line, "templates call each other too deeply"), nullptr};
    }
    // The tree is registered before its body is escaped, so a recursive call can already take its
    // address. The unique_ptr keeps that address stable while the map grows.
    auto& slot = escaped[dname];
    if (!slot) {
      slot = std::make_unique<Tree>();
      slot->name = dname;
      slot->file = src->second->file;
    }
    Tree* tree = slot.get();
    inProgress.insert(dname);
    // Assume the output context equals the input, so that recursive calls end; check the
    // assumption afterwards and retry once with what the body really produced.
    size_t mark = added.size();
    output[dname] = c;
    added.push_back(dname);
    // Escaping rewrites text nodes and sets escapers in place, so it must not touch the parsed
    // tree.
    NodeList body = CloneList(src->second->root);
    Context out = escapeList(c, body, *tree);
    // If the body ended in c after all, the recursive calls were given the right answer and the
    // first result stands.
    if (out.state != State::kError && recursive.contains(dname) && !(out == c)) {
      // Whatever was escaped meanwhile may rest on the wrong assumption.
      forgetSince(mark + 1);
      // mark + 1 spared this template's own entry: tree still points into escaped, and the second
      // run needs the output entry, now set to the context really reached.
      output[dname] = out;
      recursive.erase(dname);
      // The first clone already carries edits and escapers based on the wrong assumption, so the
      // retry begins from the parsed list again.
      body = CloneList(src->second->root);
      Context again = escapeList(out, body, *tree);
      if (again.state != State::kError && !(again == out))
        again = errorAt(*src->second, 0,
                        fmt::format("cannot compute output context for template {}", name));
      out = again;
    }
    inProgress.erase(dname);
    depth--;
    if (out.state == State::kError) {
      // Going back to mark removes this template too, along with all that was escaped on its
      // behalf, so no half-finished tree stays in escaped.
      forgetSince(mark);
      return {out, nullptr};
    }
    tree->root = std::move(body);
    return {out, tree};
  }

 private:
  static constexpr int kMaxDepth = 500;

  // Drops the templates escaped since added[mark], with their trees.
  void forgetSince(size_t mark) {
    // Works because added grows in step with output: the entries from mark onwards are the ones
    // made since mark was taken.
    for (size_t i = mark; i < added.size(); i++) {
      output.erase(added[i]);
      escaped.erase(added[i]);
    }
    added.resize(mark);
  }

  const TreeMap& parsed;
  TreeMap& escaped;
  // End context by copy name. For a name that is also in inProgress, the value is still an
  // assumption.
  std::map<std::string, Context> output;
  std::vector<std::string> added;  // the keys of output in the order they were added
  // inProgress holds the copies whose bodies are being walked now; recursive holds those that were
  // called again during that time.
  std::set<std::string> inProgress, recursive;
  // One inner list for each range being walked, innermost last; escapeNode adds to the last one.
  std::vector<std::vector<Context>> rangeStack;  // contexts at {{break}} and {{continue}}
  int depth = 0;

  // Nodes after an error or after a break or continue are skipped. The dead context tells join
  // that this path does not reach the end of the branch.
  Context escapeList(Context c, NodeList& list, const Tree& t) {
    for (auto& n : list) {
      c = escapeNode(c, *n, t);
      if (c.state == State::kError || c.state == State::kDead) break;
    }
    return c;
  }

  Context escapeNode(const Context& c, Node& n, const Tree& t) {
    switch (n.kind) {
      case Node::Kind::kText:
        return escapeText(c, n, t);
      case Node::Kind::kAction:
        return escapeAction(c, n, t);
      case Node::Kind::kIf:
        return escapeBranch(c, n, t, "if");
      case Node::Kind::kWith:
        return escapeBranch(c, n, t, "with");
      case Node::Kind::kRange:
        return escapeBranch(c, n, t, "range");
      case Node::Kind::kTemplate: {
        // callee points to a tree owned by the escaped map, or is null when the call failed. The
        // caller's text goes on in the context where the called template ended.
        auto [out, tree] = escapeTree(c, n.text, t, n.line);
        n.callee = tree;
        return out;
      }
      case Node::Kind::kInlined:
        return escapeList(c, n.list, t);
      case Node::Kind::kBreak:
      case Node::Kind::kContinue: {
        // The context at the jump is saved for joinRange, because the text after the loop, or the
        // next turn of it, starts from there.
        if (!rangeStack.empty()) rangeStack.back().push_back(c);
        Context dead;
        dead.state = State::kDead;
        return dead;
      }
    }
    return c;
  }

  // Finds the one context in which the text after two branches can go on. An error wins, a dead
  // branch gives way to the other, and near matches are merged before the branches are declared
  // incompatible.
  Context join(const Context& a, const Context& b, const Tree& t, int line, std::string_view what) {
    if (a.state == State::kError) return a;
    if (b.state == State::kError) return b;
    if (a.state == State::kDead) return b;
    if (b.state == State::kDead) return a;
    if (a == b) return a;
    Context c = a;
    // Tries whether the URL part is the only difference. If one branch ends in "/a" and the other
    // in "/a?x=", the result is kUnknown, which is an error only when an action follows before a
    // "?" or "#" settles it.
    c.urlPart = b.urlPart;
    if (c == b) {
      c.urlPart = URLPart::kUnknown;
      return c;
    }
    c = a;
    // The same for the meaning of a slash: kUnknown does no harm until tJS meets a "/" that could
    // be either a division or a regular expression.
    c.jsCtx = b.jsCtx;
    if (c == b) {
      c.jsCtx = JSCtx::kUnknown;
      return c;
    }
    // Covers a branch that writes nothing. In <a b={{if .x}}c{{end}}> one side is in an unquoted
    // value and the other still before it; nudging the second makes them equal. As nudged contexts
    // no longer change, this recurses only once.
    Context na = nudge(a), nb = nudge(b);
    if (!(na == a && nb == b)) {
      Context e = join(na, nb, t, line, what);
      if (e.state != State::kError) return e;
    }
    return errorAt(t, line,
                   fmt::format("{{{{{}}}}} branches end in different contexts: {}, {}", what,
                               a.Name(), b.Name()));
  }

  Context joinRange(Context c, const std::vector<Context>& exits, const Tree& t, int line) {
    for (const Context& e : exits) c = join(c, e, t, line, "range");
    return c;
  }

  Context escapeBranch(const Context& c, Node& n, const Tree& t, std::string_view what) {
    Context c0;
    // The list on rangeStack belongs to this walk of the body alone; it is popped before the next
    // walk so that jumps are not joined twice.
    if (what == "range") {
      rangeStack.emplace_back();
      c0 = escapeList(c, n.list, t);
      c0 = joinRange(c0, rangeStack.back(), t, n.line);
      rangeStack.pop_back();
      if (c0.state == State::kError) return c0;
      // The body may run again: it must also work when started where it ended.
      rangeStack.emplace_back();
      // This walk is only a check. Its clone is thrown away and the nodes in n.list keep the
      // escapers chosen in the first walk.
      NodeList again = CloneList(n.list);
      Context c1 = escapeList(c0, again, t);
      c0 = join(c0, c1, t, n.line, what);
      c0 = joinRange(c0, rangeStack.back(), t, n.line);
      rangeStack.pop_back();
      if (c0.state == State::kError) {
        if (c1.state == State::kError || !(c0.err.empty())) c0.err += " (on range loop re-entry)";
        return c0;
      }
    } else {
      c0 = escapeList(c, n.list, t);
    }
    // The else list starts from c like the body. When it is empty it ends in c, which stands for
    // the case where the body is not run. For a range, its own list is already popped, so a break
    // here counts for the enclosing loop.
    Context c1 = escapeList(c, n.elseList, t);
    return join(c0, c1, t, n.line, what);
  }

  // Builds the chain in the order it must be applied: first the rule for the language the value
  // lands in, then the one for the surrounding attribute. href="{{.}}" gets kURLFilter,
  // kURLNormalize, kAttr, while href="/a?x={{.}}" gets kURLEscape, kAttr.
  Context escapeAction(Context c, Node& n, const Tree& t) {
    if (!n.pipe->decl.empty()) return c;  // an assignment writes nothing
    c = nudge(c);
    n.escapers.clear();
    n.dropLast = false;
    auto& s = n.escapers;
    switch (c.state) {
      case State::kError:
        return c;
      case State::kURL:
      case State::kCSSDqStr:
      case State::kCSSSqStr:
      case State::kCSSDqURL:
      case State::kCSSSqURL:
      case State::kCSSURL:
        switch (c.urlPart) {
          case URLPart::kNone:
            // Nothing but white space has been written yet, so the value can choose the scheme.
            // Once other text precedes it, the filter is not needed and only the step below is
            // added.
            s.push_back(Escaper::kURLFilter);
            [[fallthrough]];
          case URLPart::kPreQuery:
            s.push_back(c.state == State::kCSSDqStr || c.state == State::kCSSSqStr
                            ? Escaper::kCSSEscape
                            : Escaper::kURLNormalize);
            break;
          case URLPart::kQueryOrFrag:
            s.push_back(Escaper::kURLEscape);
            break;
          case URLPart::kUnknown:
            // Normalising suits a path and full escaping suits a query, so no single step is right
            // after branches that disagree.
            return errorAt(t, n.line,
                           fmt::format("{{{{{}}}}} appears in an ambiguous context within a URL",
                                       actionText(n)));
        }
        break;
      case State::kJS:
        s.push_back(Escaper::kJSVal);
        c.jsCtx = JSCtx::kDivOp;  // a slash after a value divides
        break;
      case State::kJSDqStr:
      case State::kJSSqStr:
        s.push_back(Escaper::kJSStr);
        break;
      case State::kJSBqStr:
        s.push_back(Escaper::kJSTmpl);
        break;
      case State::kJSRegexp:
        s.push_back(Escaper::kJSRegexp);
        break;
      case State::kCSS:
        s.push_back(Escaper::kCSSValue);
        break;
      case State::kText:
        s.push_back(Escaper::kHTML);
        break;
      case State::kRCDATA:
        s.push_back(Escaper::kRCDATA);
        break;
      // No step of its own: the delimiter check after the switch adds kNoSpace or kAttr.
      case State::kAttr:
        break;
      case State::kAttrName:
      case State::kTag:
        c.state = State::kAttrName;
        s.push_back(Escaper::kAttrName);
        break;
      case State::kSrcset:
        s.push_back(Escaper::kSrcset);
        break;
      default:
        if (IsComment(c.state)) {
          s.push_back(Escaper::kComment);
          break;
        }
        return errorAt(t, n.line, fmt::format("action in unexpected context {}", c.Name()));
    }
    // The attribute step comes last because a browser decodes character references before it reads
    // the value as a script, style or URL.
    if (c.delim == Delim::kSpaceOrTagEnd)
      s.push_back(Escaper::kNoSpace);
    else if (c.delim != Delim::kNone)
      s.push_back(Escaper::kAttr);
    foldPredefined(n, c);
    return c;
  }

  // A pipeline ending in html or urlquery keeps that escaper in place of the equivalent step of
  // the chain, so values are not escaped twice.
  static void foldPredefined(Node& n, const Context& c) {
    const Command& last = n.pipe->cmds.back();
    const Arg& a = last.args[0];
    // There must be a command before it to supply the value, and the function takes no arguments
    // of its own.
    if (a.kind != Arg::Kind::kIdent || last.args.size() != 1 || n.pipe->cmds.size() < 2) return;
    // The pointer comparison makes sure the name still means the built-in and not another function
    // registered under it.
    bool html = a.name == "html" && a.func == &Builtins().at("html");
    bool query = a.name == "urlquery" && a.func == &Builtins().at("urlquery");
    if (!html && !query) return;
    if (html && c.state == State::kAttr && c.delim == Delim::kSpaceOrTagEnd) return;
    bool dup = false;
    // For {{.x | html}} in text the chain kHTML becomes kHTMLBuiltin. For {{.x | urlquery}} at the
    // start of a quoted href only kURLNormalize is replaced, so kURLFilter still runs before it
    // and kAttr after it.
    for (Escaper& e : n.escapers) {
      bool eq = html ? (e == Escaper::kAttr || e == Escaper::kHTML || e == Escaper::kRCDATA)
                     : (e == Escaper::kURLEscape || e == Escaper::kURLNormalize);
      if (eq) {
        e = html ? Escaper::kHTMLBuiltin : Escaper::kURLQueryBuiltin;
        dup = true;
      }
    }
    // The last command is dropped only if a step of the chain took its place; otherwise it stays
    // in the pipeline and the chain is applied to its result.
    n.dropLast = dup;
  }

  static std::string actionText(const Node& n) {
    std::string s;
    for (const auto& c : n.pipe->cmds) {
      if (!s.empty()) s += " | ";
      s += c.src;
    }
    return s;
  }

  // Follows the text token by token. b collects the rewritten text, written marks how much of s
  // has been copied or left out, and edited tells whether b is needed at all. Unchanged stretches
  // are not copied until the next edit.
  Context escapeText(Context c, Node& n, const Tree& t) {
    std::string_view s = n.text;
    std::string b;
    size_t written = 0, i = 0;
    bool edited = false;
    while (i != s.size()) {
      auto [c1, nread] = ContextAfterText(c, s.substr(i));
      size_t i1 = i + nread;
      if (c.state == State::kText || c.state == State::kRCDATA) {
        size_t end = i1;
        // The state changed because of a tag or comment, whose "<" must survive. Walking back from
        // the end of the token finds it: in "a < b <p" the last "<" is kept and the first becomes
        // "&lt;".
        if (c1.state != c.state) {
          for (size_t j = end; j > i; j--) {
            if (s[j - 1] == '<') {
              end = j - 1;
              break;
            }
          }
        }
        for (size_t j = i; j < end; j++) {
          // A "<" at the very end of a text node is escaped as well, so it cannot form a tag with
          // the value that follows.
          if (s[j] == '<' && !startsWithDoctype(s.substr(j))) {
            b.append(s.substr(written, j - written));
            b += "&lt;";
            written = j + 1;
            edited = true;
          }
        }
      } else if (IsComment(c.state) && c.delim == Delim::kNone) {
        // A block comment separates tokens, so something must stand in for it. One that spans
        // lines leaves a line break, since JavaScript may end a statement there; otherwise a space
        // is enough.
        if (c.state == State::kJSBlockCmt) {
          std::string_view cmt = s.substr(written, i1 - written);
          bool nl = cmt.find_first_of("\n\r") != std::string_view::npos ||
                    cmt.find("\u2028") != std::string_view::npos ||
                    cmt.find("\u2029") != std::string_view::npos;
          b += nl ? '\n' : ' ';
        } else if (c.state == State::kCSSBlockCmt) {
          b += ' ';
        }
        written = i1;
        edited = true;
      }
      // Comments inside attribute values are kept: ContextAfterText decodes such text and takes it
      // in one go, so i1 would not mark the end of the comment opener.
      if (c.state != c1.state && IsComment(c1.state) && c1.delim == Delim::kNone) {
        // Keep the text up to where the comment starts.
        size_t cs = i1 - 2;
        if (c1.state == State::kHTMLCmt || c1.state == State::kJSHTMLOpenCmt)
          cs -= 2;
        else if (c1.state == State::kJSHTMLCloseCmt)
          cs -= 1;
        // kJSHTMLOpenCmt is entered by "<!--" and by "#!", which is two bytes shorter. For "#!" at
        // the start of the text, i1 is 2 and cs wraps below zero; adding 2 brings it back to 0.
        if (c1.state == State::kJSHTMLOpenCmt && s.substr(cs + 2, 2) == "#!") cs += 2;
        b.append(s.substr(written, cs - written));
        written = i1;
        edited = true;
      }
      if (IsInScriptLiteral(c.state) && hasSpecialScriptTag(s.substr(i, i1 - i))) {
        b.append(s.substr(written, i - written));
        escapeSpecialScriptTags(b, s.substr(i, i1 - i));
        written = i1;
        edited = true;
      }
      // A step may read nothing if it changes the state, as before an unquoted value. With
      // neither, the loop would run forever.
      if (i == i1 && c.state == c1.state)
        return errorAt(t, n.line, "internal error: no progress in text");
      c = std::move(c1);
      i = i1;
      if (c.state == State::kError) {
        // The context machine knows no file or line, so they are added here.
        c.err = fmt::format("template: {}:{}: {}", t.file, n.line, c.err);
        return c;
      }
    }
    if (edited) {
      // If the text ends inside a dropped comment, there is no tail to copy.
      if (!IsComment(c.state) || c.delim != Delim::kNone) b.append(s.substr(written));
      // s is a view of n.text, so the node can be replaced only now that nothing more is read from
      // s.
      n.text = std::move(b);
    }
    return c;
  }

  static bool startsWithDoctype(std::string_view s) {
    static constexpr std::string_view kDoctype = "<!doctype";
    if (s.size() < kDoctype.size()) return false;
    for (size_t i = 0; i < kDoctype.size(); i++)
      if (std::tolower(static_cast<unsigned char>(s[i])) != kDoctype[i]) return false;
    return true;
  }

  // "<script", "</script" and "<!--" inside a script literal would end or confuse the element.
  static size_t specialTagAt(std::string_view s, size_t i) {
    for (std::string_view tag : {"<script", "</script", "<!--"}) {
      if (i + tag.size() > s.size()) continue;
      bool eq = true;
      for (size_t k = 0; k < tag.size() && eq; k++)
        eq = std::tolower(static_cast<unsigned char>(s[i + k])) == tag[k];
      if (eq) return tag.size();
    }
    return 0;
  }
  static bool hasSpecialScriptTag(std::string_view s) {
    for (size_t i = 0; i < s.size(); i++)
      if (s[i] == '<' && specialTagAt(s, i)) return true;
    return false;
  }
  static void escapeSpecialScriptTags(std::string& out, std::string_view s) {
    for (size_t i = 0; i < s.size(); i++) {
      // "\x3C" is the same character to JavaScript in a string, template or regular expression,
      // but the HTML parser no longer sees a tag.
      if (s[i] == '<' && specialTagAt(s, i))
        out += "\\x3C";
      else
        out += s[i];
    }
  }
};

}  // namespace

// Each template is escaped as if it were run on its own, from HTML text. A failure is recorded
// under its name and does not stop the others. The copies made for other contexts are added to
// escaped along the way.
void EscapeSet(const TreeMap& parsed, TreeMap& escaped,
               std::map<std::string, std::string, std::less<>>& errors) {
  Pass pass(parsed, escaped);
  for (const auto& [name, tree] : parsed) {
    auto [out, t] = pass.escapeTree(Context{}, name, *tree, 0);
    if (out.state == State::kError) {
      errors[name] = out.err;
    } else if (out.state != State::kText) {
      errors[name] = fmt::format("template: {}: ends in a non-text context: {}", name, out.Name());
    }
  }
}

}  // namespace panel::tmpl::detail
