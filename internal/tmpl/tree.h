#pragma once
// Implementation detail of the engine: the parse tree of a template, shared by the parser, the
// HTML escaper (which annotates actions and rewrites text) and the executor. Pipelines are
// immutable once parsed, but for the places where their fields were last found, and shared
// between the copies the escaper makes of a template.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/tmpl/tmpl.h"

namespace panel::tmpl::detail {

struct Pipe;

// Functions whose arguments are evaluated lazily.
enum class Special : uint8_t { kNone, kAnd, kOr };

// A field name of a chain, with where it was last found: in a map, the place (maps of one kind
// of record hold it at the same place, so a look-up tries there first); in a record, the field
// of its type, read at once from the next record of that type without comparing a name. The
// threads that run a template share the guesses; a stale one costs a search, never a wrong
// value: a field is used only by a record whose type owns it.
struct Field {
  std::string name;
  mutable std::atomic<size_t> at = 0;
  mutable std::atomic<const RecordType::Field*> field = nullptr;

  explicit Field(std::string name) : name(std::move(name)) {}
  Field(const Field& f)
      : name(f.name),
        at(f.at.load(std::memory_order_relaxed)),
        field(f.field.load(std::memory_order_relaxed)) {}
  Field& operator=(const Field& f) {
    name = f.name;
    at.store(f.at.load(std::memory_order_relaxed), std::memory_order_relaxed);
    field.store(f.field.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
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
  enum class Kind : uint8_t { kText, kAction, kIf, kRange, kWith, kTemplate, kBreak, kContinue };
  Kind kind = Kind::kText;
  int line = 0;
  std::string text;                  // kText; the called name for kTemplate
  std::shared_ptr<const Pipe> pipe;  // kAction, kIf, kRange, kWith; optional for kTemplate
  std::vector<std::unique_ptr<Node>> list, elseList;
  std::vector<Escaper> escapers;  // kAction in HTML mode
  bool dropLast = false;          // kAction: the last command was folded into escapers
  const Tree* callee = nullptr;   // kTemplate once the set is frozen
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

// Parses one file into its top-level tree (named `name`) followed by its definitions.
base::Result<std::vector<std::unique_ptr<Tree>>> ParseFile(std::string_view name,
                                                           std::string_view text,
                                                           const FuncMap& funcs);

// The builtin functions, for lookup by name (and and or are Special and evaluated lazily).
const FuncMap& Builtins();

}  // namespace panel::tmpl::detail
