#pragma once
// Implementation detail of the engine: the parse tree of a template, shared by the parser, the
// HTML escaper (which annotates actions and rewrites text) and the constant folding, and the
// frozen copy of it that execution walks. Pipelines are immutable once parsed and shared between
// the copies the escaper makes of a template.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/tmpl/tmpl.h"

namespace panel::tmpl::detail {

struct Pipe;

// Functions whose arguments are evaluated lazily.
enum class Special : uint8_t { kNone, kAnd, kOr };

// A field name of a chain.
struct Field {
  std::string name;
  explicit Field(std::string name) : name(std::move(name)) {}
};

// One operand of a command.
struct Arg {
  enum class Kind : uint8_t { kField, kVariable, kChain, kIdent, kDot, kNil, kConst, kPipe };
  Kind kind = Kind::kConst;
  std::string name;                  // variable ("$x") or function name
  std::vector<Field> fields;         // field chain: .A.B, $x.A.B, (pipe).A.B
  Value constant;                    // literal (kConst)
  const Func* func = nullptr;        // kIdent
  Special special = Special::kNone;  // kIdent
  std::shared_ptr<const Pipe> pipe;  // kPipe, kChain
};

struct Command {
  std::vector<Arg> args;
  std::string src;  // the command's source text, for messages
};

struct Pipe {
  int line = 0;
  bool isAssign = false;          // $x = ... rather than $x := ...
  std::vector<std::string> decl;  // declared or assigned variables
  std::vector<Command> cmds;
};

// The escaping steps of an action in HTML mode, applied in order to the action's value.
enum class Escaper : uint8_t {
  kHTML,          // HTML text
  kRCDATA,        // <title>, <textarea>
  kAttr,          // quoted attribute value
  kNoSpace,       // unquoted attribute value
  kAttrName,      // dynamic attribute name
  kComment,       // inside a comment: dropped
  kURLFilter,     // refuses unsafe schemes
  kURLNormalize,  // percent-encodes what a URL may not hold, keeps its structure
  kURLEscape,     // percent-encodes a query or fragment part
  kSrcset,        // srcset attribute
  kJSVal,         // script value: JSON
  kJSStr,         // inside a quoted script string
  kJSTmpl,        // inside a script template literal
  kJSRegexp,      // inside a script regular expression
  kCSSValue,      // style value: refuses unsafe values
  kCSSEscape,     // inside a quoted style string
  kHTMLBuiltin,   // the builtin html, folded in from the end of the pipeline
  kURLQueryBuiltin,
};

struct Tree;

struct Node {
  // kInlined: a template call written in place (inline.cpp), its callee's body in list.
  enum class Kind : uint8_t {
    kText,
    kAction,
    kIf,
    kRange,
    kWith,
    kTemplate,
    kBreak,
    kContinue,
    kInlined
  };
  Kind kind = Kind::kText;
  int line = 0;
  std::string text;                  // kText; the called name for kTemplate
  std::shared_ptr<const Pipe> pipe;  // kAction, kIf, kRange, kWith; optional for kTemplate
  std::vector<std::unique_ptr<Node>> list, elseList;
  std::vector<Escaper> escapers;  // kAction in HTML mode
  bool dropLast = false;          // kAction: the last command was folded into escapers
  bool plainText = false;         // kAction: its value escapes as the plain text print makes
  const Tree* callee = nullptr;   // kTemplate once the set is frozen; kInlined: the body's own
};

using NodeList = std::vector<std::unique_ptr<Node>>;

struct Tree {
  std::string name;
  std::string file;  // the file it was parsed from, for messages
  NodeList root;
};

// Whether the list holds nothing but white space.
bool IsEmptyList(const NodeList& list);
NodeList CloneList(const NodeList& list);

// The frozen form of the trees a set executes. A page walks thousands of nodes, and in the parse
// tree each node, pipeline, command and operand is an allocation of its own, reached through
// three or four pointers, most of them cold in the caches of a busy host. Frozen, a set's trees
// lie in a few large blocks in the order a walk reads them: a list's nodes side by side, each
// action's pipeline, commands, operands, field names and texts beside it. Everything points
// into the block or into the parse trees, which the set keeps, so none of it needs freeing.
struct FrozenPipe;
struct FrozenTree;

// A field name of a chain, with where it was last found: in a map, the place (maps of one kind
// of record hold it at the same place, so a look-up tries there first); in a record, the field
// of its type, read at once from the next record of that type without comparing a name. The
// threads that run a template share the guesses; a stale one costs a search, never a wrong
// value: a field is used only by a record whose type owns it.
struct FrozenField {
  std::string_view name;
  mutable std::atomic<size_t> at = 0;
  mutable std::atomic<const RecordType::Field*> field = nullptr;
};

struct FrozenArg {
  Arg::Kind kind = Arg::Kind::kConst;
  Special special = Special::kNone;
  std::string_view name;                // variable ("$x") or function name
  std::span<const FrozenField> fields;  // field chain
  const Value* constant = nullptr;      // kConst
  const Func* func = nullptr;           // kIdent
  const FrozenPipe* pipe = nullptr;     // kPipe, kChain
};

struct FrozenCommand {
  std::span<const FrozenArg> args;
  std::string_view src;  // for messages
};

struct FrozenPipe {
  int line = 0;
  bool isAssign = false;
  std::span<const std::string_view> decl;
  std::span<const FrozenCommand> cmds;
};

struct FrozenNode {
  Node::Kind kind = Node::Kind::kText;
  bool dropLast = false;
  bool plainText = false;
  int line = 0;
  std::string_view text;
  const FrozenPipe* pipe = nullptr;
  std::span<const FrozenNode> list, elseList;
  std::span<const Escaper> escapers;
  const FrozenTree* callee = nullptr;
};

struct FrozenTree {
  std::string_view name, file;
  std::span<const FrozenNode> root;
};

// The blocks of frozen trees and what lays them out. Not copyable: the trees point into it.
class Frozen {
 public:
  Frozen() = default;
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;

  // Frozen copies of trees, in their order; a template call to one of them leads to its copy,
  // a call to any other tree to none.
  std::vector<const FrozenTree*> Freeze(const std::vector<const Tree*>& trees);
  // A frozen copy of the node n of t alone, its calls unresolved.
  const FrozenNode& FreezeNode(const Tree& t, const Node& n, const FrozenTree*& tree);

 private:
  struct Layout;
  std::vector<std::unique_ptr<std::byte[]>> blocks;
  std::byte* free = nullptr;
  size_t left = 0;
  void* take(size_t bytes, size_t align);
  template <class T>
  std::span<T> array(size_t n) {
    static_assert(std::is_trivially_destructible_v<T>, "the blocks are freed without destructors");
    if (n == 0) return {};
    T* p = static_cast<T*>(take(n * sizeof(T), alignof(T)));
    for (size_t i = 0; i < n; ++i) new (p + i) T();
    return {p, n};
  }
  std::string_view text(std::string_view s);
};

// Parses one file into its top-level tree (named `name`) followed by its definitions.
base::Result<std::vector<std::unique_ptr<Tree>>> ParseFile(std::string_view name,
                                                           std::string_view text,
                                                           const FuncMap& funcs);

// Replaces each call in the escaped trees of an HTML set that passes its callee a map made by
// Dict (or no dot), where the callee reads its dot only as one field of it, by the callee's
// body reading the caller's operands (inline.cpp). pure says whether a pipeline may be
// evaluated at each use rather than once. Returns the nodes it made, for the caller to fold.
using TreeMap = std::map<std::string, std::unique_ptr<Tree>, std::less<>>;
std::vector<Node*> InlineCalls(TreeMap& trees, const std::function<bool(const Pipe&)>& pure);
// Joins the texts that stand side by side in the call n written in place, and in the lists
// within it; then n, and each call written in place within it, that prints nothing but text
// becomes that text.
void SettleInlined(Node& n);
void JoinTexts(NodeList& list);

// The builtin functions, for lookup by name (and and or are Special and evaluated lazily).
const FuncMap& Builtins();

// Whether f is ScriptAttrs, and what its call writes when the set is frozen: the one place its
// literal arguments are taken.
bool IsScriptAttrs(const Func& f);
base::Result<Value> LiteralScriptAttrs(std::span<const Value> args);

}  // namespace panel::tmpl::detail
