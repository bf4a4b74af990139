// The executor and the Set. Execution walks a frozen tree with the data as dot, evaluating
// pipelines as Go's text/template does (the value of each command is passed as the last
// argument of the next, fields look up map keys, functions get their arguments evaluated first
// except and/or, which stop at the first deciding value). In HTML mode each action's value goes
// through the escaping steps the escape pass chose; scratch buffers are reused across actions
// so a render allocates little beyond its output.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <set>

#include "internal/tmpl/escapers.h"
#include "internal/tmpl/tree.h"

namespace panel::tmpl {

using detail::Arg;
using detail::Command;
using detail::Escaper;
using detail::FrozenArg;
using detail::FrozenCommand;
using detail::FrozenField;
using detail::FrozenNode;
using detail::FrozenPipe;
using detail::FrozenTree;
using detail::Node;
using detail::NodeList;
using detail::Pipe;
using detail::Special;
using detail::Tree;
using TreeMap = std::map<std::string, std::unique_ptr<Tree>, std::less<>>;

struct Set::Impl {
  Mode mode;
  FuncMap funcs;
  std::set<std::string, std::less<>> constants;
  TreeMap parsed;
  // HTML mode: the escaped trees (entry points under their names, derived copies under
  // mangled names) and why an entry point cannot run.
  TreeMap escaped;
  std::map<std::string, std::string, std::less<>> errors;
  // What execution walks: the frozen copies of the escaped trees (HTML) or of the parsed ones.
  detail::Frozen frozenTrees;
  std::map<std::string, const FrozenTree*, std::less<>> runnable;
  std::once_flag once;
  std::atomic<bool> frozen = false;

  void Freeze() {
    std::call_once(once, [this] {
      if (mode == Mode::kHTML) {
        detail::EscapeSet(parsed, escaped, errors);
      } else {
        for (auto& [name, t] : parsed) resolve(t->root);
      }
      TreeMap& trees = mode == Mode::kHTML ? escaped : parsed;
      detail::Frozen scratch;
      for (auto& [name, t] : trees) fold(*t, t->root, scratch);
      if (mode == Mode::kHTML) writeCallsInPlace(scratch);
      std::vector<const Tree*> all;
      for (auto& [name, t] : trees) all.push_back(t.get());
      std::vector<const FrozenTree*> copies = frozenTrees.Freeze(all);
      for (size_t i = 0; i < all.size(); ++i) runnable.emplace(all[i]->name, copies[i]);
      frozen = true;
    });
  }

  // Writes the calls of components into their callers (detail::InlineCalls), each copy's
  // constant actions folded into its text.
  void writeCallsInPlace(detail::Frozen& scratch) {
    auto pure = [this](const Pipe& p) { return readsOnlyDot(p); };
    for (Node* n : detail::InlineCalls(escaped, pure)) {
      fold(*n->callee, n->list, scratch);
      detail::SettleInlined(*n);
    }
  }

  // Replaces the actions and template calls that print the same at every execution by their
  // text. Texts that then stand side by side stay apart: the output is flushed between nodes,
  // and the same nodes give a writer the same pieces as before (a call's text, once one node,
  // is cut no longer where the flush size falls within it). In what is left, each call of a
  // constant function with literal arguments becomes its value, wherever it stands in a
  // pipeline. scratch holds the frozen copies of the actions and templates it evaluates.
  void fold(const Tree& t, NodeList& list, detail::Frozen& scratch);
  // p with its constant calls evaluated; null when none folds. Pipes are shared between the
  // copies of a tree the escaper makes, so a folded pipe is a new one.
  std::shared_ptr<const Pipe> foldPipe(const Pipe& p) const;
  // The value of the command c when it calls a constant function with literal arguments and
  // that call succeeds, or is an and or or that its literal operands decide.
  std::optional<Value> constantCall(const Command& c) const;
  // Replaces the template call n by the text it prints when that is the same at every
  // execution: its dot is a literal (or none), and the template and all it calls read nothing
  // but their dots, their own variables and pure functions. A call whose execution fails is
  // left to fail at execution. scratch holds the frozen copies of the templates it runs.
  void foldCall(Node& n, detail::Frozen& scratch);
  // Whether executing t reads nothing but its dot, its own variables and pure functions (the
  // constant functions, and the builtins but call), nor calls a template that reads more.
  // Calls that recur are not counted as pure: their depth follows the data.
  bool readsOnlyDot(const Tree& t);
  bool readsOnlyDot(const NodeList& list);
  bool readsOnlyDot(const Pipe& p);
  // What a template's purity is known to be; kWorking while its own calls are looked at.
  enum class Purity : uint8_t { kWorking, kPure, kImpure };
  std::map<const Tree*, Purity> purity;

  void resolve(NodeList& list) {
    for (auto& n : list) {
      if (n->kind == Node::Kind::kTemplate) {
        auto it = parsed.find(n->text);
        n->callee = it == parsed.end() ? nullptr : it->second.get();
      }
      resolve(n->list);
      resolve(n->elseList);
    }
  }

  const FrozenTree* entry(std::string_view name) const {
    auto it = runnable.find(name);
    return it == runnable.end() ? nullptr : it->second;
  }
};

namespace {

constexpr int kMaxCallDepth = 1000;
// A response writer sends what it holds once it holds more than its own small buffer, and each
// piece sent costs a call into the kernel and a TLS record: a page of up to this size goes out
// in one piece.
constexpr size_t kFlushSize = 64 << 10;

// Where output goes: straight into a string, or buffered for a writer, which may take the
// buffer over rather than copy it.
class Out {
 public:
  explicit Out(std::string& s) : target(&s) {}
  // A page is written in one piece when it is shorter than the flush size, and in few when
  // it is longer, rather than growing the buffer step by step.
  explicit Out(base::Writer& w) : writer(&w), target(&buf) { buf.reserve(2 * kFlushSize); }

  std::string& text() { return *target; }
  // Sends what is held once it is more than the flush size; false (with the writer's error in
  // failure) when sending fails.
  bool Check(std::optional<base::Error>& failure) {
    if (!writer || buf.size() < kFlushSize) return true;
    return flushSome(failure);
  }
  base::Result<void> Flush() {
    if (!writer || buf.empty()) return {};
    auto r = writer->WriteTaking(buf);
    buf.clear();
    return r;
  }

 private:
  bool flushSome(std::optional<base::Error>& failure) {
    auto r = Flush();
    // More is coming: a writer that took the text left a string of its own, maybe without
    // room.
    buf.reserve(2 * kFlushSize);
    if (!r) failure = std::move(r).error();
    return r.has_value();
  }

  base::Writer* writer = nullptr;
  std::string buf;
  std::string* target;
};

// Arguments of one call, inline when few: up to twelve, a map of six names and values made
// with a set function such as dict. The inline room is left unset until used: a call would
// otherwise clear all of it first.
class ArgList {
 public:
  ArgList() = default;
  ArgList(const ArgList&) = delete;
  ArgList& operator=(const ArgList&) = delete;
  ~ArgList() {
    for (size_t i = 0; i < std::min(count, kInline); i++) small()[i].~Value();
  }
  void push(Value v) {
    if (count < kInline) {
      new (small() + count++) Value(std::move(v));
      return;
    }
    if (heap.empty()) {
      heap.reserve(2 * kInline);
      heap.assign(std::make_move_iterator(small()), std::make_move_iterator(small() + kInline));
    }
    heap.push_back(std::move(v));
    count++;
  }
  std::span<const Value> span() const {
    return heap.empty() ? std::span<const Value>(small(), count) : std::span<const Value>(heap);
  }

 private:
  static constexpr size_t kInline = 12;
  Value* small() { return std::launder(reinterpret_cast<Value*>(room)); }
  const Value* small() const { return std::launder(reinterpret_cast<const Value*>(room)); }
  alignas(Value) std::byte room[kInline * sizeof(Value)];
  std::vector<Value> heap;
  size_t count = 0;
};

// How a walk goes on; kFailed ends it, with the error in Exec's failure. A failure is carried
// beside the values rather than in a Result of each step: a page runs tens of thousands of
// steps, and each Result is built, tested and destroyed on the way back.
enum class Flow { kNormal, kBreak, kContinue, kFailed };

const Value kMissingValue = Value::Missing();

// The value of an evaluation. One that lies in the data (dot or below it) or in the tree (a
// constant) is borrowed, as both outlive every use the walk makes of it, and sharing it saves
// the two atomic reference count updates a copy costs; what a function returns is owned. What
// a variable holds is lent: variables change as the walk goes on (an assignment, a declaration
// that moves them all), so a lent value is used at once (printed, passed to a function) and
// copied where it has to last (the dot of a block, the list a range walks, a declaration).
// The values of texts that every page shares are lent from thread to thread many times a
// second, and a copy of one updates a count that all of them write.
class Val {
 public:
  Val() = default;
  Val(Value v) : owned(std::move(v)) {}
  static Val Borrowed(const Value& v) {
    Val r;
    r.borrowed = &v;
    return r;
  }
  static Val Lent(const Value& v) {
    Val r = Borrowed(v);
    r.lent = true;
    return r;
  }
  // The value of an evaluation that failed (see Flow::kFailed).
  static Val Failure() {
    Val r;
    r.bad = true;
    return r;
  }

  const Value& get() const { return borrowed ? *borrowed : owned; }
  bool isBorrowed() const { return borrowed != nullptr && !lent; }
  bool isLent() const { return lent; }
  bool failed() const { return bad; }
  // The value to keep past the node that evaluated it.
  Value take() && { return borrowed ? *borrowed : std::move(owned); }
  // The value with a lent one copied, to outlive changes of the variables.
  Val lasting() && { return lent ? Val(*borrowed) : std::move(*this); }

 private:
  const Value* borrowed = nullptr;
  bool lent = false;
  bool bad = false;
  Value owned;
};

// What a failing step returns to its caller, whichever of a flow or a value it returns.
struct Failed {
  operator Flow() const { return Flow::kFailed; }
  operator Val() const { return Val::Failure(); }
};

// How a field chain holds what it reaches inside a value held so (see Val); each a type of its
// own, so that the chain is made once for each and the choice costs no call.
constexpr auto keepBorrowed = [](const Value& v) { return Val::Borrowed(v); };
constexpr auto keepLent = [](const Value& v) { return Val::Lent(v); };
constexpr auto keepCopied = [](const Value& v) { return Val(v); };

std::string_view displayName(const FrozenTree& t) {
  std::string_view n = t.name;
  size_t d = n.find("$htmltemplate_");
  return d == std::string_view::npos ? n : n.substr(0, d);
}

class Exec {
 public:
  // Room for the variables of a few nested scopes, grown only by deeper pages.
  Exec(const Set::Impl& set, Out& out) : set(set), out(out) { vars.reserve(16); }

  base::Result<void> Run(const FrozenTree& t, const Value& data) {
    tree = &t;
    vars.push_back({"$", data});
    Flow f = walk(data, t.root);
    auto flushed = out.Flush();
    if (f == Flow::kFailed) return tl::unexpected(std::move(*failure));
    return flushed;
  }

  // Prints the action n of t, which reads no data, as an execution would; false when its
  // evaluation fails.
  bool RunAction(const FrozenTree& t, const FrozenNode& n) {
    tree = &t;
    Val v = evalPipeline(kMissingValue, *n.pipe, n.dropLast, false);
    if (v.failed()) return false;
    print(v.get(), n);
    return true;
  }

 private:
  struct Var {
    std::string_view name;
    Value value;
  };
  const Set::Impl& set;
  Out& out;
  const FrozenTree* tree = nullptr;
  std::vector<Var> vars;
  size_t varBase = 0;
  int depth = 0;
  int line = 0;
  const FrozenCommand* cmd = nullptr;
  std::string scratch[2];
  std::optional<base::Error> failure;

  Failed fail(std::string_view msg) {
    failure = base::Error(failMessage(msg));
    return {};
  }
  std::string failMessage(std::string_view msg) const {
    if (cmd)
      return fmt::format("template: {}:{}: executing \"{}\" at <{}>: {}", tree->file, line,
                         displayName(*tree), cmd->src, msg);
    return fmt::format("template: {}:{}: executing \"{}\": {}", tree->file, line,
                       displayName(*tree), msg);
  }

  Flow walk(const Value& dot, std::span<const FrozenNode> list) {
    for (const FrozenNode& n : list) {
      // Text is most of a page's nodes, and cannot fail.
      if (n.kind == Node::Kind::kText) {
        out.text() += n.text;
      } else {
        Flow f = walkNode(dot, n);
        if (f != Flow::kNormal) return f;
      }
      if (!out.Check(failure)) return Flow::kFailed;
    }
    return Flow::kNormal;
  }

  Flow walkNode(const Value& dot, const FrozenNode& n) {
    line = n.line;
    cmd = nullptr;
    switch (n.kind) {
      case Node::Kind::kText:
        out.text() += n.text;
        return Flow::kNormal;
      case Node::Kind::kAction: {
        Val v = evalPipeline(dot, *n.pipe, n.dropLast, false);
        if (v.failed()) return Flow::kFailed;
        if (n.pipe->decl.empty()) print(v.get(), n);
        return Flow::kNormal;
      }
      case Node::Kind::kIf:
      case Node::Kind::kWith: {
        size_t mark = vars.size();
        Val v = evalPipeline(dot, *n.pipe, false, true);
        if (v.failed()) return Flow::kFailed;
        Flow f;
        if (v.get().Truth())
          f = walk(n.kind == Node::Kind::kWith ? v.get() : dot, n.list);
        else
          f = walk(dot, n.elseList);
        vars.resize(mark);
        return f;
      }
      case Node::Kind::kRange:
        return walkRange(dot, n);
      case Node::Kind::kTemplate:
        return walkTemplate(dot, n);
      case Node::Kind::kInlined:
        return walkInlined(dot, n);
      case Node::Kind::kBreak:
        return Flow::kBreak;
      case Node::Kind::kContinue:
        return Flow::kContinue;
    }
    return Flow::kNormal;
  }

  // Kept out of walkNode, as walkTemplate is: their large frames are set up only for the nodes
  // that need them, not for each action and text of a page.
  [[gnu::noinline]] Flow walkRange(const Value& dot, const FrozenNode& n) {
    size_t mark = vars.size();
    Val evaluated = evalPipeline(dot, *n.pipe, false, true);
    if (evaluated.failed()) return Flow::kFailed;
    const Value& v = evaluated.get();
    const FrozenPipe& p = *n.pipe;
    size_t bodyMark = vars.size();
    bool any = false;
    auto iteration = [&](const Value& index, const Value& elem) -> Flow {
      any = true;
      if (!p.decl.empty()) {
        if (p.isAssign) {
          setVar(p.decl[0], p.decl.size() > 1 ? index : elem);
          if (p.decl.size() > 1) setVar(p.decl[1], elem);
        } else {
          vars[bodyMark - 1].value = elem;
          if (p.decl.size() > 1) vars[bodyMark - 2].value = index;
        }
      }
      auto f = walk(elem, n.list);
      vars.resize(bodyMark);
      return f;
    };
    bool wantIndex = p.decl.size() > 1;
    switch (v.kind()) {
      case Value::Kind::kList: {
        const List& l = v.AsList();
        for (size_t i = 0; i < l.size(); i++) {
          Flow f = iteration(wantIndex ? Value(static_cast<int64_t>(i)) : Value(), l[i]);
          if (f == Flow::kFailed) return f;
          if (f == Flow::kBreak) break;
        }
        break;
      }
      case Value::Kind::kMap:
        for (const auto& [k, e] : v.AsMap()) {
          Flow f = iteration(wantIndex ? Value(k) : Value(), e);
          if (f == Flow::kFailed) return f;
          if (f == Flow::kBreak) break;
        }
        break;
      case Value::Kind::kRecord:
        for (const auto& [k, e] : v.Fields()) {
          Flow f = iteration(wantIndex ? Value(k) : Value(), e);
          if (f == Flow::kFailed) return f;
          if (f == Flow::kBreak) break;
        }
        break;
      case Value::Kind::kInt:
        for (int64_t i = 0; i < v.AsInt(); i++) {
          Flow f = iteration(Value(i), Value(i));
          if (f == Flow::kFailed) return f;
          if (f == Flow::kBreak) break;
        }
        break;
      case Value::Kind::kNull:
      case Value::Kind::kMissing:
        break;
      default:
        cmd = nullptr;
        return fail(fmt::format("range can't iterate over {}", v.Text()));
    }
    Flow f = Flow::kNormal;
    if (!any) f = walk(dot, n.elseList);
    vars.resize(mark);
    return f == Flow::kFailed ? f : Flow::kNormal;
  }

  [[gnu::noinline]] Flow walkTemplate(const Value& dot, const FrozenNode& n) {
    if (!n.callee) return fail(fmt::format("no such template \"{}\"", n.text));
    if (depth >= kMaxCallDepth)
      return fail(fmt::format("exceeded maximum template depth ({})", kMaxCallDepth));
    Val evaluated = n.pipe ? evalPipeline(dot, *n.pipe, false, true) : Val::Borrowed(kMissingValue);
    if (evaluated.failed()) return Flow::kFailed;
    const Value& newDot = evaluated.get();
    const FrozenTree* saved = tree;
    size_t savedBase = varBase, mark = vars.size();
    tree = n.callee;
    varBase = vars.size();
    vars.push_back({"$", newDot});
    depth++;
    Flow f = walk(newDot, n.callee->root);
    depth--;
    tree = saved;
    varBase = savedBase;
    vars.resize(mark);
    return f == Flow::kFailed ? f : Flow::kNormal;
  }

  // A call written in place runs in its caller's scope, with the caller's dot, which its
  // copy reads through the caller's operands; only its messages name the callee.
  [[gnu::noinline]] Flow walkInlined(const Value& dot, const FrozenNode& n) {
    const FrozenTree* saved = tree;
    if (n.callee) tree = n.callee;
    Flow f = walk(dot, n.list);
    tree = saved;
    return f == Flow::kFailed ? f : Flow::kNormal;
  }

  // Most actions print text through one escaping step, which is done here; the rest by
  // printAll.
  void print(const Value& v, const FrozenNode& n) {
    if (set.mode == Mode::kHTML && n.escapers.size() == 1 && v.IsText() &&
        n.escapers[0] != Escaper::kJSVal) {
      detail::ApplyEscaper(n.escapers[0], v.AsString(),
                           n.plainText ? Value::Kind::kString : v.kind(), out.text());
      return;
    }
    printAll(v, n);
  }

  [[gnu::noinline]] void printAll(const Value& v, const FrozenNode& n) {
    std::string& dst = out.text();
    if (set.mode == Mode::kText) {
      if (v.IsMissing())
        dst += "<no value>";
      else
        v.AppendText(dst);
      return;
    }
    // The escape pass gives every printing action at least one step; HTML text escaping is
    // the safe default should one have none.
    static constexpr Escaper kDefault[] = {Escaper::kHTML};
    std::span<const Escaper> escapers = n.escapers.empty() ? kDefault : n.escapers;
    size_t steps = escapers.size();
    std::string_view text;
    Value::Kind kind = Value::Kind::kString;
    size_t first = 0;
    int cur = -1;  // the scratch buffer text lives in
    if (escapers[0] == Escaper::kJSVal) {
      if (steps == 1) {
        detail::EscapeJSValue(v, dst);
        return;
      }
      scratch[0].clear();
      detail::EscapeJSValue(v, scratch[0]);
      text = scratch[0];
      cur = 0;
      first = 1;
    } else if (v.IsText()) {
      text = v.AsString();
      if (!n.plainText) kind = v.kind();
    } else if (n.plainText || (!v.IsNull() && !v.IsMissing())) {
      scratch[1].clear();
      v.AppendText(scratch[1]);
      text = scratch[1];
      cur = 1;
    }
    for (size_t i = first; i < steps; i++) {
      if (i + 1 == steps) {
        detail::ApplyEscaper(escapers[i], text, kind, dst);
        return;
      }
      int next = cur == 0 ? 1 : 0;
      scratch[next].clear();
      detail::ApplyEscaper(escapers[i], text, kind, scratch[next]);
      text = scratch[next];
      cur = next;
      kind = Value::Kind::kString;  // what a step produces is plain text to the next one
    }
  }

  // lasting: the value must outlive changes of the variables (see Val).
  Val evalPipeline(const Value& dot, const FrozenPipe& p, bool dropLast, bool lasting) {
    line = p.line;
    size_t n = p.cmds.size() - (dropLast ? 1 : 0);
    // Most pipelines are one command that declares nothing; its value is handed back as it
    // came, without a move into a value of the pipeline's own.
    if (n == 1 && p.decl.empty()) {
      const FrozenCommand& c = p.cmds[0];
      // A field of dot ({{.Name}}, {{if .On}}), the commonest pipeline of all, read at once.
      if (c.args.size() == 1 && c.args[0].kind == Arg::Kind::kField) {
        const FrozenCommand* saved = cmd;
        cmd = &c;
        Val r = fieldChain(dot, c.args[0].fields, false, keepBorrowed);
        cmd = saved;
        return r;
      }
      Val r = evalCommand(dot, c, nullptr);
      if (lasting && r.isLent()) r = std::move(r).lasting();
      return r;
    }
    return evalPipelineAll(dot, p, n, lasting);
  }

  // A pipeline of more than one command or with declarations: n commands of p.
  [[gnu::noinline]] Val evalPipelineAll(const Value& dot, const FrozenPipe& p, size_t n,
                                        bool lasting) {
    Val value;
    bool have = false;
    for (size_t i = 0; i < n; i++) {
      value = evalCommand(dot, p.cmds[i], have ? &value.get() : nullptr);
      if (value.failed()) return value;
      have = true;
    }
    if (lasting || !p.decl.empty()) value = std::move(value).lasting();
    for (const auto& d : p.decl) {
      if (p.isAssign)
        setVar(d, value.get());
      else
        vars.push_back({d, value.get()});
    }
    return value;
  }

  void setVar(std::string_view name, const Value& v) {
    for (size_t i = vars.size(); i > varBase; i--) {
      if (vars[i - 1].name == name) {
        vars[i - 1].value = v;
        return;
      }
    }
  }

  const Value& variable(std::string_view name) const {
    for (size_t i = vars.size(); i > varBase; i--)
      if (vars[i - 1].name == name) return vars[i - 1].value;
    return kMissingValue;
  }

  // The fields of a value evaluated before: borrowed when the value was, else copied out of it.
  Val fieldsOf(Val base, std::span<const FrozenField> fields, bool hasArgs) {
    if (fields.empty()) return base;
    if (base.isBorrowed()) return fieldChain(base.get(), fields, hasArgs, keepBorrowed);
    if (base.isLent()) return fieldChain(base.get(), fields, hasArgs, keepLent);
    return fieldChain(base.get(), fields, hasArgs, keepCopied);
  }

  Val evalCommand(const Value& dot, const FrozenCommand& c, const Value* final) {
    const FrozenCommand* saved = cmd;
    cmd = &c;
    Val r = evalCommandIn(dot, c, final);
    cmd = saved;
    return r;
  }

  Val evalCommandIn(const Value& dot, const FrozenCommand& c, const Value* final) {
    const FrozenArg& first = c.args[0];
    bool hasArgs = c.args.size() > 1 || final != nullptr;
    switch (first.kind) {
      case Arg::Kind::kField:
        return fieldChain(dot, first.fields, hasArgs, keepBorrowed);
      case Arg::Kind::kVariable:
        return fieldChain(variable(first.name), first.fields, hasArgs, keepLent);
      case Arg::Kind::kChain: {
        if (hasArgs) return fail(fmt::format("can't give argument to non-function {}", c.src));
        Val v = evalPipeline(dot, *first.pipe, false, false);
        if (v.failed()) return v;
        return fieldsOf(std::move(v), first.fields, false);
      }
      case Arg::Kind::kIdent:
        return callFunction(dot, first, c.args.subspan(1), final);
      default:
        break;
    }
    if (hasArgs) return fail(fmt::format("can't give argument to non-function {}", c.src));
    return evalArg(dot, first);
  }

  // The value the fields lead to from receiver: receiver itself or a part of it, held as
  // keep holds the receiver's own (borrowed, lent or copied); a field read out of a record,
  // owned; or kMissingValue, borrowed. What a record's field holds points into the record,
  // which lies outside the values read on the way.
  //
  // Most chains are one field of a map, or of a record where the field was found before; those
  // are read here, and the rest (with every failure) by the whole walk of fieldChainAll, whose
  // frame is too large to set up for each of a page's thousands of look-ups.
  template <class Keep>
  Val fieldChain(const Value& receiver, std::span<const FrozenField> fields, bool hasArgs,
                 Keep keep) {
    if (fields.size() == 1 && !hasArgs) {
      const FrozenField& f = fields[0];
      if (receiver.kind() == Value::Kind::kMap) {
        size_t at = f.at.load(std::memory_order_relaxed), was = at;
        const Value* e = receiver.FindFrom(f.name, at);
        if (!e) return Val::Borrowed(kMissingValue);
        if (at != was) f.at.store(at, std::memory_order_relaxed);
        return keep(*e);
      }
      if (receiver.kind() == Value::Kind::kRecord) {
        const RecordType::Field* found = f.field.load(std::memory_order_relaxed);
        if (receiver.Type()->Owns(found)) {
          Value e = RecordType::Read(*found, receiver.RecordData());
          if (e.IsMissing()) return Val::Borrowed(kMissingValue);
          return Val(std::move(e));
        }
      }
    }
    return fieldChainAll(receiver, fields, hasArgs, keep);
  }

  template <class Keep>
  [[gnu::noinline]] Val fieldChainAll(const Value& receiver, std::span<const FrozenField> fields,
                                      bool hasArgs, Keep keep) {
    const Value* r = &receiver;
    Value read;
    bool isRead = false;
    for (size_t i = 0; i < fields.size(); i++) {
      std::string_view f = fields[i].name;
      switch (r->kind()) {
        case Value::Kind::kMissing:
          return Val::Borrowed(kMissingValue);
        case Value::Kind::kMap:
        case Value::Kind::kRecord: {
          if (hasArgs && i + 1 == fields.size())
            return fail(fmt::format("{} is not a method but has arguments", f));
          if (r->kind() == Value::Kind::kMap) {
            size_t at = fields[i].at.load(std::memory_order_relaxed), was = at;
            const Value* e = r->FindFrom(f, at);
            if (!e) return Val::Borrowed(kMissingValue);
            if (at != was) fields[i].at.store(at, std::memory_order_relaxed);
            r = e;
          } else {
            const RecordType& type = *r->Type();
            const RecordType::Field* found = fields[i].field.load(std::memory_order_relaxed);
            if (!type.Owns(found)) {
              size_t at = 0;
              found = type.FindFrom(f, at);
              if (!found) return Val::Borrowed(kMissingValue);
              fields[i].field.store(found, std::memory_order_relaxed);
            }
            Value e = RecordType::Read(*found, r->RecordData());
            if (e.IsMissing()) return Val::Borrowed(kMissingValue);
            read = std::move(e);
            r = &read;
            isRead = true;
          }
          break;
        }
        case Value::Kind::kNull:
          return fail(fmt::format("nil pointer evaluating interface {{}}.{}", f));
        default:
          return fail(fmt::format("can't evaluate field {} in type {}", f, r->TypeName()));
      }
    }
    if (!isRead) return keep(*r);
    if (r == &read) return Val(std::move(read));
    return Val(*r);
  }

  // A literal or a field of dot, most of the arguments a page passes, in line; the others by
  // evalArgAll.
  Val evalArg(const Value& dot, const FrozenArg& a) {
    if (a.kind == Arg::Kind::kConst) return Val::Borrowed(*a.constant);
    if (a.kind == Arg::Kind::kField) return fieldChain(dot, a.fields, false, keepBorrowed);
    return evalArgAll(dot, a);
  }

  [[gnu::noinline]] Val evalArgAll(const Value& dot, const FrozenArg& a) {
    switch (a.kind) {
      case Arg::Kind::kField:
        return fieldChain(dot, a.fields, false, keepBorrowed);
      case Arg::Kind::kVariable:
        return fieldChain(variable(a.name), a.fields, false, keepLent);
      case Arg::Kind::kChain: {
        Val v = evalPipeline(dot, *a.pipe, false, false);
        if (v.failed()) return v;
        return fieldsOf(std::move(v), a.fields, false);
      }
      case Arg::Kind::kIdent:
        return callFunction(dot, a, {}, nullptr);
      case Arg::Kind::kDot:
        return Val::Borrowed(dot);
      case Arg::Kind::kNil:
        if (cmd && &cmd->args[0] == &a) return fail("nil is not a command");
        return Val();
      case Arg::Kind::kConst:
        return Val::Borrowed(*a.constant);
      case Arg::Kind::kPipe:
        return evalPipeline(dot, *a.pipe, false, false);
    }
    return Val();
  }

  Val callFunction(const Value& dot, const FrozenArg& fn, std::span<const FrozenArg> args,
                   const Value* final) {
    // Kept before the arguments are evaluated: one of them may change the variable the
    // pipeline's value so far was lent from.
    if (fn.special != Special::kNone) return callLazily(dot, fn, args, final);
    Value last = final ? *final : Value();
    ArgList list;
    for (const FrozenArg& a : args) {
      Val v = evalArg(dot, a);
      if (v.failed()) return v;
      list.push(v.get().IsMissing() ? Value() : std::move(v).take());
    }
    if (final) list.push(last.IsMissing() ? Value() : std::move(last));
    auto r = (*fn.func)(list.span());
    if (!r) return fail(fmt::format("error calling {}: {}", fn.name, r.error().message()));
    return Val(std::move(*r));
  }

  // and, or: the arguments in turn up to the first that decides.
  [[gnu::noinline]] Val callLazily(const Value& dot, const FrozenArg& fn,
                                   std::span<const FrozenArg> args, const Value* final) {
    // Kept before the arguments are evaluated, as a call keeps it.
    Value last = final ? *final : Value();
    bool isAnd = fn.special == Special::kAnd;
    if (args.empty() && !final)
      return fail(fmt::format("wrong number of args for {}: want at least 1 got 0", fn.name));
    Val v;
    for (const FrozenArg& a : args) {
      v = evalArg(dot, a);
      if (v.failed()) return v;
      if (v.get().Truth() != isAnd) return v;
    }
    // final is the pipeline's value so far, which the caller replaces by this one.
    if (final) v = Val(std::move(last));
    return v;
  }
};

// Whether the action n prints the same at every execution: it is a literal, or calls a constant
// function of the set with literal arguments alone, and declares nothing.
bool printsConstant(const Set::Impl& set, const Node& n) {
  if (n.kind != Node::Kind::kAction || !n.pipe->decl.empty()) return false;
  if (n.pipe->cmds.size() - (n.dropLast ? 1 : 0) != 1) return false;
  const std::vector<Arg>& args = n.pipe->cmds[0].args;
  if (args.size() == 1 && args[0].kind == Arg::Kind::kConst) return true;
  if (args[0].kind != Arg::Kind::kIdent || !set.constants.contains(args[0].name)) return false;
  return std::all_of(args.begin() + 1, args.end(),
                     [](const Arg& a) { return a.kind == Arg::Kind::kConst; });
}

}  // namespace

void Set::Impl::fold(const Tree& t, NodeList& list, detail::Frozen& scratch) {
  for (auto& n : list) {
    fold(t, n->list, scratch);
    fold(t, n->elseList, scratch);
    if (printsConstant(*this, *n)) {
      std::string text;
      Out out(text);
      const FrozenTree* tree = nullptr;
      const FrozenNode& action = scratch.FreezeNode(t, *n, tree);
      if (Exec(*this, out).RunAction(*tree, action)) {
        n->kind = Node::Kind::kText;
        n->text = std::move(text);
        n->pipe.reset();
        n->escapers.clear();
        n->dropLast = false;
        continue;
      }
    }
    if (n->pipe)
      if (auto folded = foldPipe(*n->pipe)) n->pipe = std::move(folded);
    if (n->kind == Node::Kind::kTemplate) foldCall(*n, scratch);
  }
}

namespace {

// The templates t calls, directly or through others, t first, each once.
void reach(const Tree& t, std::vector<const Tree*>& trees) {
  if (std::find(trees.begin(), trees.end(), &t) != trees.end()) return;
  trees.push_back(&t);
  auto walk = [&](auto& self, const NodeList& list) -> void {
    for (const auto& n : list) {
      if (n->kind == Node::Kind::kTemplate && n->callee) reach(*n->callee, trees);
      self(self, n->list);
      self(self, n->elseList);
    }
  };
  walk(walk, t.root);
}

}  // namespace

void Set::Impl::foldCall(Node& n, detail::Frozen& scratch) {
  const Value* dot = &kMissingValue;
  if (n.pipe) {
    const Pipe& p = *n.pipe;
    if (!p.decl.empty() || p.cmds.size() != 1 || p.cmds[0].args.size() != 1 ||
        p.cmds[0].args[0].kind != Arg::Kind::kConst)
      return;
    dot = &p.cmds[0].args[0].constant;
  }
  if (!n.callee || !readsOnlyDot(*n.callee)) return;
  std::vector<const Tree*> trees;
  reach(*n.callee, trees);
  std::vector<const FrozenTree*> copies = scratch.Freeze(trees);
  std::string text;
  Out out(text);
  if (!Exec(*this, out).Run(*copies[0], *dot)) return;
  n.kind = Node::Kind::kText;
  n.text = std::move(text);
  n.pipe.reset();
  n.callee = nullptr;
}

bool Set::Impl::readsOnlyDot(const Tree& t) {
  auto [it, fresh] = purity.try_emplace(&t, Purity::kWorking);
  if (!fresh) return it->second == Purity::kPure;
  bool pure = readsOnlyDot(t.root);
  // The map may have grown meanwhile; it keeps its entries in place.
  it->second = pure ? Purity::kPure : Purity::kImpure;
  return pure;
}

bool Set::Impl::readsOnlyDot(const NodeList& list) {
  for (const auto& n : list) {
    if (n->pipe && !readsOnlyDot(*n->pipe)) return false;
    if (n->kind == Node::Kind::kTemplate && (!n->callee || !readsOnlyDot(*n->callee))) return false;
    if (!readsOnlyDot(n->list) || !readsOnlyDot(n->elseList)) return false;
  }
  return true;
}

bool Set::Impl::readsOnlyDot(const Pipe& p) {
  const FuncMap& builtins = detail::Builtins();
  for (const Command& c : p.cmds) {
    for (const Arg& a : c.args) {
      switch (a.kind) {
        case Arg::Kind::kChain:
        case Arg::Kind::kPipe:
          if (!readsOnlyDot(*a.pipe)) return false;
          break;
        case Arg::Kind::kIdent: {
          if (a.special != Special::kNone || constants.contains(a.name)) break;
          auto b = builtins.find(a.name);
          if (b == builtins.end() || &b->second != a.func || a.name == "call") return false;
          break;
        }
        default:
          break;
      }
    }
  }
  return true;
}

namespace {

// The operand that decides an and or or whose operands up to it are literals: what execution
// returns, the others never read. A copy of a component gets such operands where its caller
// leaves a field out ({{if or .loading .spinner}}).
std::optional<Value> decidedByLiterals(const Command& c) {
  bool isAnd = c.args[0].special == Special::kAnd;
  for (size_t i = 1; i < c.args.size(); ++i) {
    const Arg& a = c.args[i];
    if (a.kind != Arg::Kind::kConst) return std::nullopt;
    if (a.constant.Truth() != isAnd || i + 1 == c.args.size()) return a.constant;
  }
  return std::nullopt;  // no operand: left to fail at execution
}

}  // namespace

std::optional<Value> Set::Impl::constantCall(const Command& c) const {
  const Arg& fn = c.args[0];
  if (fn.kind != Arg::Kind::kIdent) return std::nullopt;
  if (fn.special != Special::kNone) return decidedByLiterals(c);
  if (!fn.func) return std::nullopt;
  bool bindings = detail::IsScriptAttrs(*fn.func);
  if (!bindings && !constants.contains(fn.name)) return std::nullopt;
  std::vector<Value> args;
  for (size_t i = 1; i < c.args.size(); ++i) {
    if (c.args[i].kind != Arg::Kind::kConst) return std::nullopt;
    args.push_back(c.args[i].constant);
  }
  auto r = bindings ? detail::LiteralScriptAttrs(args) : (*fn.func)(args);
  if (!r) return std::nullopt;  // left to fail at execution, with its place named
  return std::move(*r);
}

std::shared_ptr<const Pipe> Set::Impl::foldPipe(const Pipe& p) const {
  std::shared_ptr<Pipe> out;
  auto edit = [&]() -> Pipe& {
    if (!out) out = std::make_shared<Pipe>(p);
    return *out;
  };
  for (size_t i = 0; i < p.cmds.size(); ++i) {
    for (size_t j = 0; j < p.cmds[i].args.size(); ++j) {
      const Arg& a = p.cmds[i].args[j];
      if (a.kind != Arg::Kind::kPipe && a.kind != Arg::Kind::kChain) continue;
      std::shared_ptr<const Pipe> inner = foldPipe(*a.pipe);
      const Pipe& now = inner ? *inner : *a.pipe;
      // A parenthesised constant call becomes a literal.
      bool literal = a.kind == Arg::Kind::kPipe && now.decl.empty() && now.cmds.size() == 1 &&
                     now.cmds[0].args.size() == 1 && now.cmds[0].args[0].kind == Arg::Kind::kConst;
      if (!inner && !literal) continue;
      Arg& changed = edit().cmds[i].args[j];
      if (literal) {
        changed.kind = Arg::Kind::kConst;
        changed.constant = now.cmds[0].args[0].constant;
        changed.pipe.reset();
      } else {
        changed.pipe = std::move(inner);
      }
    }
  }
  // Only the first command: a later one also takes the value of the one before it.
  if (p.cmds.empty()) return out;
  if (std::optional<Value> v = constantCall(out ? out->cmds[0] : p.cmds[0])) {
    Arg value;
    value.kind = Arg::Kind::kConst;
    value.constant = std::move(*v);
    edit().cmds[0].args = {std::move(value)};
  }
  return out;
}

Set::Set(Mode mode, FuncMap funcs, std::vector<std::string> constants)
    : impl(std::make_unique<Impl>()) {
  impl->mode = mode;
  impl->funcs = std::move(funcs);
  impl->constants.insert(std::make_move_iterator(constants.begin()),
                         std::make_move_iterator(constants.end()));
}
Set::~Set() = default;
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;

base::Result<void> Set::Parse(std::string_view name, std::string_view text) {
  if (impl->frozen) return base::Err("template: {}: cannot Parse after Execute", name);
  auto trees = TRY(detail::ParseFile(name, text, impl->funcs));
  for (auto& t : trees) {
    auto it = impl->parsed.find(t->name);
    // An empty body (a file of nothing but definitions) does not replace a real one.
    if (it != impl->parsed.end() && detail::IsEmptyList(t->root)) continue;
    std::string key = t->name;
    impl->parsed[key] = std::move(t);
  }
  return {};
}

bool Set::Lookup(std::string_view name) const { return impl->parsed.contains(name); }

namespace {

base::Result<void> run(Set::Impl& impl, Out& out, std::string_view name, const Value& data) {
  impl.Freeze();
  if (auto e = impl.errors.find(name); e != impl.errors.end()) return base::Err("{}", e->second);
  const FrozenTree* t = impl.entry(name);
  if (!t) return base::Err("template: no template \"{}\" in the set", name);
  return Exec(impl, out).Run(*t, data);
}

}  // namespace

base::Result<void> Set::Execute(std::string& out, std::string_view name, const Value& data) const {
  Out o(out);
  return run(*impl, o, name, data);
}

base::Result<void> Set::Execute(base::Writer& out, std::string_view name, const Value& data) const {
  Out o(out);
  return run(*impl, o, name, data);
}

}  // namespace panel::tmpl
