// Component calls written into their callers when an HTML set is frozen. A component is called
// as {{template "ui/pill" (dict "label" .Name "tone" "on")}}: each call makes a map, looks its
// template up and opens a scope of variables, which on a list of a thousand rows costs more
// than the markup the row writes. Where the callee reads its dot only as one field of it
// (.label, $.label, with and if on them), the call becomes a copy of the callee's escaped body
// in which each such field is the operand the caller gave that name: the copy prints what the
// call prints, through the escapers the call's context gave the callee, and constant fields
// fold into its text. Any other shape stays a call.
//
// A field the map lacks reads as "no value" where the map gave null; the two differ only in
// text mode's printing and below a further field, and neither is written in place.

#include <algorithm>
#include <cctype>
#include <set>

#include "internal/tmpl/escapers.h"
#include "internal/tmpl/tree.h"

namespace panel::tmpl::detail {

namespace {

using DictFunc = base::Result<Value> (*)(std::span<const Value>);
Arg constantArg(Value v) {
  Arg a;
  a.kind = Arg::Kind::kConst;
  a.constant = std::move(v);
  return a;
}

// The names a call gives its callee, with the caller's operand for each: in the call's pipeline,
// or held here for the values of a literal map. A later pair of the same name wins.
struct Bindings {
  std::vector<std::pair<std::string_view, const Arg*>> names;
  std::vector<Arg> held;  // reserved before it is filled: names point into it

  const Arg& of(std::string_view name) const {
    static const Arg* missing = new Arg(constantArg(Value::Missing()));
    for (auto it = names.rbegin(); it != names.rend(); ++it)
      if (it->first == name) return *it->second;
    return *missing;
  }
};

// A copy of a callee larger than this is more memory at every call than its call costs.
constexpr size_t kMaxNodes = 256;

bool callsDict(const Command& c) {
  const Arg& f = c.args[0];
  if (f.kind != Arg::Kind::kIdent || f.special != Special::kNone || !f.func) return false;
  const DictFunc* target = f.func->target<DictFunc>();
  return target && *target == &Dict;
}

bool isConstant(const Pipe* p) {
  return p && p->decl.empty() && p->cmds.size() == 1 && p->cmds[0].args.size() == 1 &&
         p->cmds[0].args[0].kind == Arg::Kind::kConst;
}

// p without the parentheses around its one command: (dict ...) for dict ....
const Pipe& unwrapped(const Pipe& p) {
  const Pipe* q = &p;
  while (q->decl.empty() && q->cmds.size() == 1 && q->cmds[0].args.size() == 1 &&
         q->cmds[0].args[0].kind == Arg::Kind::kPipe)
    q = q->cmds[0].args[0].pipe.get();
  return *q;
}

const Func* printFunc() {
  static const Func* print = &Builtins().at("print");
  return print;
}

bool isLiteralText(const Arg& a) { return a.kind == Arg::Kind::kConst && a.constant.IsText(); }

// The operands of p when it is one call of print, else null.
const std::vector<Arg>* printedOperands(const Pipe& pipe) {
  const Pipe* p = &unwrapped(pipe);
  if (!p->decl.empty() || p->cmds.size() != 1) return nullptr;
  const std::vector<Arg>& args = p->cmds[0].args;
  if (args.size() < 2 || args[0].kind != Arg::Kind::kIdent || args[0].func != printFunc())
    return nullptr;
  return &args;
}

// Whether a URL starting with s is one the filter passes whatever follows: s ends its scheme
// (or shows it has none) and the scheme is safe.
bool leadsSafeURL(std::string_view s) {
  return s.find_first_of(":/") != std::string_view::npos && IsSafeURL(s);
}

// leadsSafeURL of a value as print writes it, for a first piece known only at execution.
const Func* leadsSafeURLFunc() {
  static const Func* f = new Func([](std::span<const Value> a) -> base::Result<Value> {
    if (a[0].IsText()) return Value(leadsSafeURL(a[0].AsString()));
    std::string s;
    a[0].AppendText(s);
    return Value(leadsSafeURL(s));
  });
  return f;
}

// How the URL filter, which looks at the start of the text alone, is left out of writing its
// pieces: the first piece is a literal it passes whatever follows, or a read of data whose
// value is checked before the pieces are written.
enum class Lead : uint8_t { kNone, kSafe, kChecked };

Lead leadOf(std::span<const Arg> pieces) {
  if (pieces.empty()) return Lead::kNone;
  const Arg& first = pieces[0];
  if (isLiteralText(first))
    return leadsSafeURL(first.constant.AsString()) ? Lead::kSafe : Lead::kNone;
  bool read = first.kind == Arg::Kind::kField || first.kind == Arg::Kind::kVariable ||
              first.kind == Arg::Kind::kDot;
  return read ? Lead::kChecked : Lead::kNone;
}

// Whether normalizing each piece gives the bytes normalizing their join gives. Normalizing
// keeps a % followed by two hex digits, so a join must not put such a % across two pieces:
// each piece after another starts with a literal that is no hex digit, or follows a literal
// that holds no % in its last two bytes. (An empty piece between two leaves the left one's end
// beside the right one's start, which either rule already covers.)
bool normalizesPiecewise(std::span<const Arg> pieces) {
  for (size_t i = 1; i < pieces.size(); ++i) {
    const Arg &left = pieces[i - 1], &right = pieces[i];
    if (isLiteralText(right) &&
        !std::isxdigit(static_cast<unsigned char>(right.constant.AsString()[0])))
      continue;
    if (isLiteralText(left)) {
      std::string_view l = left.constant.AsString();
      if (l.back() != '%' && (l.size() < 2 || l[l.size() - 2] != '%')) continue;
    }
    return false;
  }
  return true;
}

// The escaping steps that write each piece of a printed text so that the pieces together are
// the bytes the joined text gets, or none when a step's result hangs on the whole text. The
// URL filter goes as lead says, which is kSafe without one.
std::vector<Escaper> piecewiseEscapers(const Node& n, std::span<const Arg> pieces, Lead& lead) {
  lead = Lead::kSafe;
  std::vector<Escaper> out;
  for (size_t i = 0; i < n.escapers.size(); ++i) {
    Escaper e = n.escapers[i];
    switch (e) {
      case Escaper::kHTML:
      case Escaper::kRCDATA:
      case Escaper::kAttr:
      case Escaper::kURLEscape:
        out.push_back(e);
        break;
      case Escaper::kURLNormalize:
        if (!normalizesPiecewise(pieces)) return {};
        out.push_back(e);
        break;
      case Escaper::kURLFilter:
        lead = i == 0 ? leadOf(pieces) : Lead::kNone;
        if (lead == Lead::kNone) return {};
        break;
      default:
        return {};
    }
  }
  return out;
}

// The pieces of the printed text n writes, when writing them one by one prints what n prints:
// print puts a space between two operands neither of which is a string, so one of each two
// side by side must be a literal one; empty literals print nothing and are left out.
std::vector<Arg> printedPieces(const Node& n) {
  if (n.kind != Node::Kind::kAction || n.dropLast || !n.pipe->decl.empty()) return {};
  const std::vector<Arg>* args = printedOperands(*n.pipe);
  if (!args) return {};
  std::span<const Arg> operands(args->begin() + 1, args->end());
  std::vector<Arg> pieces;
  for (size_t i = 0; i < operands.size(); ++i) {
    const Arg& a = operands[i];
    if (a.kind == Arg::Kind::kNil) return {};
    if (i > 0 && !isLiteralText(a) && !isLiteralText(operands[i - 1])) return {};
    if (isLiteralText(a) && a.constant.AsString().empty()) continue;
    pieces.push_back(a);
  }
  return pieces;
}

// The operand of a piece that is urlquery of one operand, else null.
const Arg* queryEscaped(const Arg& piece) {
  if (piece.kind != Arg::Kind::kPipe) return nullptr;
  const Pipe& p = unwrapped(*piece.pipe);
  static const Func* urlquery = &Builtins().at("urlquery");
  if (!p.decl.empty() || p.cmds.size() != 1 || p.cmds[0].args.size() != 2) return nullptr;
  const std::vector<Arg>& args = p.cmds[0].args;
  if (args[0].kind != Arg::Kind::kIdent || args[0].func != urlquery) return nullptr;
  return args[1].kind == Arg::Kind::kNil ? nullptr : &args[1];
}

// The piece written and its escaping. A piece that is urlquery of an operand in a URL is that
// operand escaped as a query part, as the escape pass folds a pipeline ending in urlquery:
// what urlquery makes, normalizing a URL keeps as it is (a query part's own escaping would
// escape it again, so there it stays a call).
std::unique_ptr<Node> pieceNode(const Node& n, const Pipe& print, Arg piece,
                                const std::vector<Escaper>& escapers) {
  auto node = std::make_unique<Node>();
  node->kind = Node::Kind::kAction;
  node->line = n.line;
  node->escapers = escapers;
  node->plainText = true;
  if (const Arg* queried = queryEscaped(piece)) {
    auto url = std::find(node->escapers.begin(), node->escapers.end(), Escaper::kURLNormalize);
    if (url != node->escapers.end()) {
      *url = Escaper::kURLQueryBuiltin;
      Arg operand = *queried;
      piece = std::move(operand);
    }
  }
  auto pipe = std::make_shared<Pipe>();
  pipe->line = print.line;
  pipe->cmds.push_back(Command{{std::move(piece)}, print.cmds[0].src});
  node->pipe = std::move(pipe);
  return node;
}

// Writes the text an action of the copy builds with print as its pieces, each through the
// action's escaping, rather than joining them into a string first: a link or a confirm text
// the caller builds from its row costs what a copy written by hand costs. Literal pieces fold
// into the copy's text. A link whose start is known only at execution is written in pieces
// where that start passes the filter, and whole, as before, where it does not.
void writePiecesApart(NodeList& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    Node& n = *list[i];
    writePiecesApart(n.list);
    writePiecesApart(n.elseList);
    std::vector<Arg> pieces = printedPieces(n);
    if (pieces.empty()) continue;
    Lead lead;
    std::vector<Escaper> escapers = piecewiseEscapers(n, pieces, lead);
    if (escapers.empty()) continue;
    const Pipe& print = unwrapped(*n.pipe);
    Arg first = pieces[0];
    NodeList written;
    for (Arg& a : pieces) written.push_back(pieceNode(n, print, std::move(a), escapers));
    if (lead == Lead::kChecked) {
      auto check = std::make_unique<Node>();
      check->kind = Node::Kind::kIf;
      check->line = n.line;
      Arg func;
      func.kind = Arg::Kind::kIdent;
      func.name = "print's URL";
      func.func = leadsSafeURLFunc();
      auto pipe = std::make_shared<Pipe>();
      pipe->line = print.line;
      pipe->cmds.push_back(Command{{std::move(func), std::move(first)}, print.cmds[0].src});
      check->pipe = std::move(pipe);
      check->list = std::move(written);
      check->elseList.push_back(std::move(list[i]));
      list[i] = std::move(check);
      continue;
    }
    size_t count = written.size();
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(i),
                std::make_move_iterator(written.begin()), std::make_move_iterator(written.end()));
    i += count - 1;
  }
}

size_t countNodes(const NodeList& list) {
  size_t n = list.size();
  for (const auto& node : list) n += countNodes(node->list) + countNodes(node->elseList);
  return n;
}

// Whether p prints a text of its own with others (print "/app/domains/" .Name, a link the
// caller gave), whose value is never empty: the if on it of a link button always holds.
bool printsLiteralText(const Pipe& pipe) {
  const std::vector<Arg>* args = printedOperands(pipe);
  return args && std::any_of(args->begin() + 1, args->end(), [](const Arg& a) {
           return isLiteralText(a) && !a.constant.AsString().empty();
         });
}

// Whether list holds nothing but text and actions printing dot itself.
bool printsDotOnly(const NodeList& list) {
  return std::all_of(list.begin(), list.end(), [](const std::unique_ptr<Node>& n) {
    if (n->kind == Node::Kind::kText) return true;
    if (n->kind != Node::Kind::kAction) return false;
    const Pipe& p = *n->pipe;
    return p.decl.empty() && p.cmds.size() == 1 && p.cmds[0].args.size() == 1 &&
           p.cmds[0].args[0].kind == Arg::Kind::kDot;
  });
}

// Resolves the if and with of the copy whose condition became a literal, so that a literal
// the caller gave prints as the text a copy written by hand would hold.
void simplify(NodeList& list) {
  for (size_t i = 0; i < list.size();) {
    Node& n = *list[i];
    simplify(n.list);
    simplify(n.elseList);
    bool isIf = n.kind == Node::Kind::kIf, isWith = n.kind == Node::Kind::kWith;
    bool literal = (isIf || isWith) && isConstant(n.pipe.get());
    if (!literal && !(isIf && printsLiteralText(*n.pipe))) {
      i++;
      continue;
    }
    const Value v = literal ? n.pipe->cmds[0].args[0].constant : Value(true);
    bool taken = v.Truth();
    if (isWith && taken && !printsDotOnly(n.list)) {
      i++;
      continue;
    }
    NodeList taken_list = std::move(taken ? n.list : n.elseList);
    if (isWith && taken) {
      for (auto& m : taken_list) {
        if (m->kind != Node::Kind::kAction) continue;
        auto p = std::make_shared<Pipe>(*m->pipe);
        p->cmds[0].args[0] = constantArg(v);
        m->pipe = std::move(p);
      }
    }
    size_t count = taken_list.size();
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(i),
                std::make_move_iterator(taken_list.begin()),
                std::make_move_iterator(taken_list.end()));
    i += count;
  }
}

bool sameOperand(const Arg& a, const Arg& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Arg::Kind::kField:
      return std::equal(a.fields.begin(), a.fields.end(), b.fields.begin(), b.fields.end(),
                        [](const Field& x, const Field& y) { return x.name == y.name; });
    case Arg::Kind::kPipe:
      return a.pipe == b.pipe;
    default:
      return false;
  }
}

// The one operand of p, when p is nothing else.
const Arg* onlyOperand(const Pipe& p) {
  if (!p.decl.empty() || p.cmds.size() != 1 || p.cmds[0].args.size() != 1) return nullptr;
  return &p.cmds[0].args[0];
}

// Turns each if of the copy that tests a field or pure pipeline of the caller and then prints
// nothing but that value (an attribute or a screen reader's words the caller may leave empty)
// into a with of it, so that the value is found once rather than once to test and again to
// print.
void testOnce(NodeList& list) {
  for (auto& n : list) {
    testOnce(n->list);
    testOnce(n->elseList);
    if (n->kind != Node::Kind::kIf) continue;
    const Arg* tested = onlyOperand(*n->pipe);
    if (!tested || (tested->kind != Arg::Kind::kField && tested->kind != Arg::Kind::kPipe))
      continue;
    bool printsItOnly = std::all_of(n->list.begin(), n->list.end(), [&](const auto& m) {
      if (m->kind == Node::Kind::kText) return true;
      if (m->kind != Node::Kind::kAction || m->dropLast) return false;
      const Arg* printed = onlyOperand(*m->pipe);
      return printed && sameOperand(*printed, *tested);
    });
    if (!printsItOnly) continue;
    Arg dot;
    dot.kind = Arg::Kind::kDot;
    for (auto& m : n->list) {
      if (m->kind != Node::Kind::kAction) continue;
      auto p = std::make_shared<Pipe>(*m->pipe);
      p->cmds[0].args[0] = dot;
      m->pipe = std::move(p);
    }
    n->kind = Node::Kind::kWith;
  }
}

class Inliner {
 public:
  Inliner(TreeMap& trees, const std::function<bool(const Pipe&)>& pure) : pure(pure) {
    for (auto& [name, t] : trees) mutableOf.emplace(t.get(), t.get());
  }

  // Writes the calls of t in place, those of its callees first, so that a callee's copy
  // already holds the calls it writes in place itself.
  void process(Tree& t) {
    if (!state.emplace(&t, State::kWorking).second) return;
    inlineIn(t.root);
    state[&t] = State::kDone;
  }

  std::vector<Node*> made;

 private:
  enum class State : uint8_t { kWorking, kDone };
  const std::function<bool(const Pipe&)>& pure;
  std::map<const Tree*, Tree*> mutableOf;
  std::map<const Tree*, State> state;
  std::vector<const Tree*> open;  // the callees being copied, against a call of one in itself
  bool metItself = false;         // a callee being copied was met within its copy
  std::set<const Tree*> refused;  // callees whose copy failed, not to be copied again

  void inlineIn(NodeList& list) {
    for (auto& n : list) {
      inlineIn(n->list);
      inlineIn(n->elseList);
      if (n->kind != Node::Kind::kTemplate || !n->callee) continue;
      if (auto it = mutableOf.find(n->callee); it != mutableOf.end()) process(*it->second);
      if (auto copy = inlineCall(*n)) {
        made.push_back(copy.get());
        n = std::move(copy);
      }
    }
  }

  // The call n written in place, or null when its shape does not allow it.
  std::unique_ptr<Node> inlineCall(const Node& n) {
    Bindings b;
    if (!n.callee || !bindingsOf(n, b)) return nullptr;
    return copyOf(*n.callee, b, n.line);
  }

  std::unique_ptr<Node> copyOf(const Tree& callee, const Bindings& b, int line) {
    if (refused.contains(&callee)) return nullptr;
    if (std::find(open.begin(), open.end(), &callee) != open.end()) {
      metItself = true;
      return nullptr;
    }
    if (countNodes(callee.root) > kMaxNodes) {
      refused.insert(&callee);
      return nullptr;
    }
    bool outer = open.empty();
    if (outer) metItself = false;
    open.push_back(&callee);
    NodeList body = CloneList(callee.root);
    bool ok = rewriteList(body, b, true);
    open.pop_back();
    if (!ok) {
      // What refuses a copy is the callee's own reading of its dot, whatever the names the
      // call gives, unless it was met within itself.
      if (!metItself) refused.insert(&callee);
      return nullptr;
    }
    simplify(body);
    testOnce(body);
    writePiecesApart(body);
    auto copy = std::make_unique<Node>();
    copy->kind = Node::Kind::kInlined;
    copy->line = line;
    copy->callee = &callee;
    copy->list = std::move(body);
    return copy;
  }

  // The names the call n gives, when its dot is a map made by Dict from literal names, a
  // literal map, or none.
  bool bindingsOf(const Node& n, Bindings& b) const {
    if (!n.pipe) return true;
    // (dict ...) is a pipeline within the call's.
    const Pipe* p = &unwrapped(*n.pipe);
    if (!p->decl.empty() || p->cmds.size() != 1) return false;
    const Command& c = p->cmds[0];
    if (isConstant(p)) {
      const Value& m = c.args[0].constant;
      if (m.kind() != Value::Kind::kMap) return false;
      b.held.reserve(m.AsMap().size());
      for (const auto& [name, v] : m.AsMap()) {
        b.held.push_back(constantArg(v));
        b.names.emplace_back(name, &b.held.back());
      }
      return true;
    }
    if (!callsDict(c) || c.args.size() % 2 == 0) return false;
    for (size_t i = 1; i < c.args.size(); i += 2) {
      const Arg& name = c.args[i];
      if (name.kind != Arg::Kind::kConst || name.constant.kind() != Value::Kind::kString)
        return false;
      if (!mayRepeat(c.args[i + 1])) return false;
      b.names.emplace_back(name.constant.AsString(), &c.args[i + 1]);
    }
    return true;
  }

  // Whether the operand a may be evaluated where each field it stands for is read, as often as
  // it is, instead of once before the call: it reads data, or calls pure functions alone.
  bool mayRepeat(const Arg& a) const {
    switch (a.kind) {
      case Arg::Kind::kConst:
      case Arg::Kind::kDot:
      case Arg::Kind::kField:
      case Arg::Kind::kVariable:
        return true;
      case Arg::Kind::kPipe:
      case Arg::Kind::kChain:
        return pure(*a.pipe);
      default:
        return false;
    }
  }

  // Rewrites list, where dot is the callee's own when atTop and something it holds elsewhere,
  // so that it reads the caller's operands; false when it reads its dot any other way.
  bool rewriteList(NodeList& list, const Bindings& b, bool atTop) {
    for (auto& n : list) {
      if (!rewriteNode(n, b, atTop)) return false;
    }
    return true;
  }

  bool rewriteNode(std::unique_ptr<Node>& n, const Bindings& b, bool atTop) {
    if (n->kind == Node::Kind::kTemplate && atTop && passesDot(n->pipe.get())) {
      auto copy = n->callee ? copyOf(*n->callee, b, n->line) : nullptr;
      if (!copy) return false;
      n = std::move(copy);
      return true;
    }
    bool changed = false;
    if (n->pipe) {
      auto p = rewritePipe(n->pipe, b, atTop, changed);
      if (!p) return false;
      n->pipe = std::move(p);
    }
    switch (n->kind) {
      case Node::Kind::kText:
      case Node::Kind::kAction:
      case Node::Kind::kBreak:
      case Node::Kind::kContinue:
        return true;
      case Node::Kind::kIf:
      case Node::Kind::kInlined:
        return rewriteList(n->list, b, atTop) && rewriteList(n->elseList, b, atTop);
      case Node::Kind::kWith:
      case Node::Kind::kRange:
        return rewriteList(n->list, b, false) && rewriteList(n->elseList, b, atTop);
      case Node::Kind::kTemplate:
        return rewriteCall(n, changed);
    }
    return false;
  }

  // A call within the callee whose dot is now the caller's operand is written in place too,
  // as its callee would see "no value" where it saw null. (One passing on the callee's dot is
  // written in place with the same names by rewriteNode.)
  bool rewriteCall(std::unique_ptr<Node>& n, bool changed) {
    if (!changed) return true;
    auto copy = inlineCall(*n);
    if (!copy) return false;
    n = std::move(copy);
    return true;
  }

  static bool passesDot(const Pipe* p) {
    return p && p->decl.empty() && p->cmds.size() == 1 && p->cmds[0].args.size() == 1 &&
           p->cmds[0].args[0].kind == Arg::Kind::kDot;
  }

  // p reading the caller's operands, or null when it reads its dot any other way.
  std::shared_ptr<const Pipe> rewritePipe(const std::shared_ptr<const Pipe>& p, const Bindings& b,
                                          bool atTop, bool& changed) {
    if (!p->decl.empty()) return nullptr;
    std::shared_ptr<Pipe> out;
    for (size_t i = 0; i < p->cmds.size(); ++i) {
      const Command& c = p->cmds[i];
      for (size_t j = 0; j < c.args.size(); ++j) {
        const Arg& a = c.args[j];
        // A field given arguments fails in the call; its operand could be a function here.
        bool given = j == 0 && (c.args.size() > 1 || i > 0);
        std::optional<Arg> now;
        switch (a.kind) {
          case Arg::Kind::kField:
            if (!atTop) break;
            if (a.fields.size() != 1 || given) return nullptr;
            now = b.of(a.fields[0].name);
            break;
          case Arg::Kind::kVariable:
            // The callee declares nothing, so its one variable is $, its dot.
            if (!atTop || a.name != "$" || a.fields.size() != 1 || given) return nullptr;
            now = b.of(a.fields[0].name);
            break;
          case Arg::Kind::kDot:
            if (atTop) return nullptr;
            break;
          case Arg::Kind::kPipe:
          case Arg::Kind::kChain: {
            bool inner = false;
            auto q = rewritePipe(a.pipe, b, atTop, inner);
            if (!q) return nullptr;
            // (.label).x would read below null in the call.
            if (inner && a.kind == Arg::Kind::kChain) return nullptr;
            if (inner) {
              Arg copy = a;
              copy.pipe = std::move(q);
              now = std::move(copy);
            }
            break;
          }
          default:
            break;
        }
        if (!now) continue;
        if (!out) out = std::make_shared<Pipe>(*p);
        out->cmds[i].args[j] = std::move(*now);
        changed = true;
      }
    }
    if (out) return out;
    return p;
  }
};

}  // namespace

std::vector<Node*> InlineCalls(TreeMap& trees, const std::function<bool(const Pipe&)>& pure) {
  Inliner inliner(trees, pure);
  for (auto& [name, t] : trees) inliner.process(*t);
  return std::move(inliner.made);
}

void JoinTexts(NodeList& list) {
  NodeList out;
  out.reserve(list.size());
  for (auto& n : list) {
    if (n->kind == Node::Kind::kInlined)
      SettleInlined(*n);
    else {
      JoinTexts(n->list);
      JoinTexts(n->elseList);
    }
    if (n->kind == Node::Kind::kText && !out.empty() && out.back()->kind == Node::Kind::kText) {
      out.back()->text += n->text;
      continue;
    }
    out.push_back(std::move(n));
  }
  list = std::move(out);
}

void SettleInlined(Node& n) {
  // Folding made literals of conditions the caller's operands decide (eq .type "submit").
  simplify(n.list);
  JoinTexts(n.list);
  bool textOnly = n.list.empty() || (n.list.size() == 1 && n.list[0]->kind == Node::Kind::kText);
  if (!textOnly) return;
  n.kind = Node::Kind::kText;
  if (!n.list.empty()) n.text = std::move(n.list[0]->text);
  n.list.clear();
  n.callee = nullptr;
}

}  // namespace panel::tmpl::detail
