// The builtin functions of the action language, as Go's text/template defines them. `and` and
// `or` are not here: they evaluate their arguments lazily, so the executor runs them itself.

#include <algorithm>
#include <cmath>
#include <string>

#include "internal/tmpl/escapers.h"
#include "internal/tmpl/format.h"
#include "internal/tmpl/tree.h"

namespace panel::tmpl::detail {

namespace {

using Args = std::span<const Value>;
using K = Value::Kind;

// Used through TRY for its error; the value returned on success carries no meaning.
base::Result<Value> wantArgs(std::string_view name, Args a, size_t n) {
  if (a.size() != n)
    return base::Err("wrong number of args for {}: want {} got {}", name, n, a.size());
  return Value();
}

bool isNumber(const Value& v) { return v.kind() == K::kInt || v.kind() == K::kFloat; }
double number(const Value& v) {
  return v.kind() == K::kInt ? static_cast<double>(v.AsInt()) : v.AsFloat();
}
// A null and a missing value count as the same nil in the functions below.
bool isNil(const Value& v) { return v.IsNull() || v.IsMissing(); }

// Go's basic comparison; ints and floats compare by value, as data from JSON carry no types.
base::Result<int> compare(const Value& a, const Value& b, bool orderOnly) {
  // Texts are ordered byte by byte, so "Z" sorts before "a". The kind of text does not matter
  // here.
  if (a.IsText() && b.IsText())
    return a.AsString().compare(b.AsString()) < 0 ? -1 : a.AsString() == b.AsString() ? 0 : 1;
  if (isNumber(a) && isNumber(b)) {
    // Two ints are compared as ints because a double cannot hold every large one: 9007199254740993
    // and 9007199254740992 would come out equal after conversion.
    if (a.kind() == K::kInt && b.kind() == K::kInt)
      return a.AsInt() < b.AsInt() ? -1 : a.AsInt() == b.AsInt() ? 0 : 1;
    double x = number(a), y = number(b);
    return x < y ? -1 : x == y ? 0 : 1;
  }
  if (a.kind() == K::kBool && b.kind() == K::kBool) {
    // Booleans can be equal or not but have no order; the 1 returned below means just "different".
    if (orderOnly) return base::Err("invalid type for comparison");
    return a.AsBool() == b.AsBool() ? 0 : 1;
  }
  // Nil against something else is "different" rather than an error, even when the other side is a
  // list. This has to come before the check for comparable types, which would refuse the list.
  if (!orderOnly && (isNil(a) || isNil(b))) return isNil(a) && isNil(b) ? 0 : 1;
  auto basic = [](const Value& v) {
    return v.IsText() || isNumber(v) || v.kind() == K::kBool || isNil(v);
  };
  if (!basic(a) || !basic(b))
    return base::Err("non-comparable type {}", basic(a) ? b.TypeName() : a.TypeName());
  // Looks for a nil on either side but for a boolean on the left alone: lt true 1 ends here, while
  // lt 1 true goes on to "incompatible types".
  if (orderOnly && (isNil(a) || isNil(b) || a.kind() == K::kBool))
    return base::Err("invalid type for comparison");
  return base::Err("incompatible types for comparison");
}

// True as soon as one later argument equals the first: eq 3 1 3 compares 3 with 1, then 3 with 3.
// Arguments after the match are not looked at, so a type error among them does not surface, while
// one before the match ends the call.
base::Result<Value> eq(Args a) {
  if (a.size() < 2) return base::Err("missing argument for comparison");
  for (size_t i = 1; i < a.size(); i++)
    if (TRY(compare(a[0], a[i], false)) == 0) return Value(true);
  return Value(false);
}

// Makes the four ordering functions from one body: pred gets compare's -1, 0 or 1 and decides.
// name is captured as a view, so its text must outlive the function; the table below passes
// literals.
template <class Pred>
Func ordered(std::string_view name, Pred pred) {
  return [name, pred](Args a) -> base::Result<Value> {
    TRY(wantArgs(name, a, 2));
    return Value(pred(TRY(compare(a[0], a[1], true))));
  };
}

// Accepts cap itself, because the end of a slice may equal the length. For a list of 3, index 3
// passes here; index() refuses it with a check of its own, and slice() takes it as the end.
base::Result<int64_t> indexArg(const Value& v, size_t cap) {
  if (v.kind() != K::kInt) return base::Err("cannot index slice/array with type {}", v.TypeName());
  if (v.AsInt() < 0 || static_cast<uint64_t>(v.AsInt()) > cap)
    return base::Err("index out of range: {}", v.AsInt());
  return v.AsInt();
}

// Goes one level deeper per argument, each index applying to the result of the one before: on a
// map holding "a" with the list 10, 20, the indexes "a" and 1 give 20. With no index the value
// itself comes back.
base::Result<Value> index(Args a) {
  if (a.empty()) return base::Err("wrong number of args for index: want at least 1 got 0");
  Value item = a[0];
  for (size_t i = 1; i < a.size(); i++) {
    const Value& ix = a[i];
    switch (item.kind()) {
      case K::kList: {
        const List& l = item.AsList();
        int64_t n = TRY(indexArg(ix, l.size()));
        if (static_cast<size_t>(n) == l.size()) return base::Err("index out of range: {}", n);
        item = l[n];
        break;
      }
      case K::kString: {
        const std::string& s = item.AsString();
        int64_t n = TRY(indexArg(ix, s.size()));
        if (static_cast<size_t>(n) == s.size()) return base::Err("index out of range: {}", n);
        // A string yields a byte as a number, so index "A" 0 gives 65. The cast through unsigned
        // char keeps bytes above 127 from turning negative.
        item = Value(static_cast<int64_t>(static_cast<unsigned char>(s[n])));
        break;
      }
      case K::kMap: {
        if (!ix.IsText()) return base::Err("value has type {}; should be string", ix.TypeName());
        // An unknown key is no error: it gives a default Value, as an unknown record field does
        // below.
        const Value* e = item.Find(ix.AsString());
        item = e ? *e : Value();
        break;
      }
      case K::kRecord: {
        if (!ix.IsText()) return base::Err("value has type {}; should be string", ix.TypeName());
        size_t at = 0;
        Value e = item.FieldFrom(ix.AsString(), at);
        item = e.IsMissing() ? Value() : std::move(e);
        break;
      }
      case K::kNull:
      case K::kMissing:
        return base::Err("index of untyped nil");
      default:
        return base::Err("can't index item of type {}", item.TypeName());
    }
  }
  return item;
}

// Copies out a half-open range: slice "hello" 1 3 gives "el". A third index is checked against the
// second and the length but does not alter the result, and strings refuse one.
base::Result<Value> slice(Args a) {
  if (a.empty()) return base::Err("wrong number of args for slice: want at least 1 got 0");
  const Value& item = a[0];
  if (a.size() > 4) return base::Err("too many slice indexes: {}", a.size() - 1);
  size_t cap;
  if (item.kind() == K::kList) {
    cap = item.AsList().size();
  } else if (item.kind() == K::kString) {
    if (a.size() == 4) return base::Err("cannot 3-index slice a string");
    cap = item.AsString().size();
  } else if (isNil(item)) {
    return base::Err("slice of untyped nil");
  } else {
    return base::Err("can't slice item of type {}", item.TypeName());
  }
  // The bounds used where arguments are left out: from the start to the end. The loop writes
  // argument i to slot i - 1, after indexArg has kept it within 0 and cap.
  int64_t ix[3] = {0, static_cast<int64_t>(cap), static_cast<int64_t>(cap)};
  for (size_t i = 1; i < a.size(); i++) ix[i - 1] = TRY(indexArg(a[i], cap));
  if (a.size() < 3) ix[1] = static_cast<int64_t>(cap);
  // Checked before the copies below, which rely on start <= end; the subtraction for substr would
  // otherwise go negative.
  if (ix[0] > ix[1]) return base::Err("invalid slice index: {} > {}", ix[0], ix[1]);
  if (a.size() == 4 && ix[1] > ix[2])
    return base::Err("invalid slice index: {} > {}", ix[1], ix[2]);
  if (item.kind() == K::kString) return Value(item.AsString().substr(ix[0], ix[1] - ix[0]));
  const List& l = item.AsList();
  return Value(List(l.begin() + ix[0], l.begin() + ix[1]));
}

base::Result<Value> len(Args a) {
  TRY(wantArgs("len", a, 1));
  switch (a[0].kind()) {
    case K::kString:
    case K::kHTML:
    case K::kJS:
    case K::kURL:
    case K::kHTMLAttr:
      // Counts bytes, not characters: "é" in UTF-8 has length 2.
      return Value(static_cast<int64_t>(a[0].AsString().size()));
    case K::kList:
      return Value(static_cast<int64_t>(a[0].AsList().size()));
    case K::kMap:
      return Value(static_cast<int64_t>(a[0].AsMap().size()));
    case K::kRecord:
      return Value(static_cast<int64_t>(a[0].FieldCount()));
    case K::kNull:
    case K::kMissing:
      return base::Err("len of nil pointer");
    default:
      return base::Err("len of type {}", a[0].TypeName());
  }
}

// Passes the arguments after the first to the function held in the first. The nil check stands
// before the kind check so that a nil gets its own message, and an error from the function is
// wrapped to show that it came through call.
base::Result<Value> call(Args a) {
  if (a.empty()) return base::Err("wrong number of args for call: want at least 1 got 0");
  if (isNil(a[0])) return base::Err("call of nil");
  if (a[0].kind() != K::kFunc) return base::Err("non-function of type {}", a[0].TypeName());
  auto r = a[0].AsFunc()(a.subspan(1));
  if (!r) return base::Err(r.error().Wrap("error calling call"));
  return r;
}

// The arguments as one string: the only string argument itself, else fmt.Sprint of them all.
std::string argText(Args a) {
  if (a.size() == 1 && a[0].IsText()) return a[0].AsString();
  std::string s;
  AppendSprint(s, a);
  return s;
}

}  // namespace

// Puts a space between two neighbours only when neither is text, as fmt.Sprint does: 1, 2, "a", 3
// gives "1 2a3".
void AppendSprint(std::string& out, std::span<const Value> a) {
  for (size_t i = 0; i < a.size(); i++) {
    if (i > 0 && !a[i].IsText() && !a[i - 1].IsText()) out += ' ';
    a[i].AppendText(out);
  }
}

// Built on the first call and shared from then on. C++ makes this first initialisation safe across
// threads, and the reference stays valid for the rest of the program.
const FuncMap& Builtins() {
  static const FuncMap kBuiltins = {
      {"not",
       [](Args a) -> base::Result<Value> {
         TRY(wantArgs("not", a, 1));
         return Value(!a[0].Truth());
       }},
      {"eq", eq},
      {"ne",
       [](Args a) -> base::Result<Value> {
         TRY(wantArgs("ne", a, 2));
         return Value(TRY(compare(a[0], a[1], false)) != 0);
       }},
      {"lt", ordered("lt", [](int c) { return c < 0; })},
      {"le", ordered("le", [](int c) { return c <= 0; })},
      {"gt", ordered("gt", [](int c) { return c > 0; })},
      {"ge", ordered("ge", [](int c) { return c >= 0; })},
      {"len", len},
      {"index", index},
      {"slice", slice},
      {"call", call},
      {"print",
       [](Args a) -> base::Result<Value> {
         std::string s;
         AppendSprint(s, a);
         return Value(std::move(s));
       }},
      {"println",
       [](Args a) -> base::Result<Value> {
         std::string s;
         // Unlike print, this puts a space between all neighbours, text or not.
         for (size_t i = 0; i < a.size(); i++) {
           if (i > 0) s += ' ';
           a[i].AppendText(s);
         }
         s += '\n';
         return Value(std::move(s));
       }},
      {"printf",
       [](Args a) -> base::Result<Value> {
         // Comes first, as both a[0] and subspan(1) need at least one argument.
         if (a.empty()) return base::Err("wrong number of args for printf: want at least 1 got 0");
         if (!a[0].IsText())
           return base::Err("wrong type for value; expected string; got {}", a[0].TypeName());
         std::string s;
         AppendPrintf(s, a[0].AsString(), a.subspan(1));
         return Value(std::move(s));
       }},
      {"html",
       [](Args a) -> base::Result<Value> {
         std::string s;
         AppendHTMLEscapeString(s, argText(a));
         return Value(std::move(s));
       }},
      {"js",
       [](Args a) -> base::Result<Value> {
         std::string s;
         AppendJSEscapeString(s, argText(a));
         return Value(std::move(s));
       }},
      {"urlquery",
       [](Args a) -> base::Result<Value> {
         std::string s;
         AppendQueryEscape(s, argText(a));
         return Value(std::move(s));
       }},
  };
  return kBuiltins;
}

}  // namespace panel::tmpl::detail

namespace panel::tmpl {

base::Result<Value> Dict(std::span<const Value> args) {
  // Sorted once rather than inserted in place pair by pair; from the last pair back, as the
  // first of equal names is the one a map keeps and a later pair wins.
  std::vector<Map::value_type> entries;
  entries.reserve(args.size() / 2);
  // Clearing the lowest bit rounds an odd count down, so with 5 arguments the loop starts at 4 and
  // the fifth is not used. The steps are i = 4, then 2; testing i >= 2 keeps the unsigned i - 2
  // from wrapping and makes no arguments give an empty map. For "a" 1 "a" 3 the entry with 3 goes
  // in first and is the one kept.
  for (size_t i = args.size() & ~size_t{1}; i >= 2; i -= 2) {
    if (args[i - 2].kind() == Value::Kind::kString)
      entries.emplace_back(args[i - 2].AsString(), args[i - 1]);
  }
  return Map(std::move(entries));
}

// Appends name and value pairs to a path: "/list", "q", "x", "sort", "name" gives
// "/list?q=x&sort=name". The path is copied as it is; names and values are escaped.
base::Result<Value> Query(std::span<const Value> args) {
  // A path plus pairs makes an odd count. The test also refuses an empty list, since 0 is even,
  // which makes args[0] valid below.
  if (args.size() % 2 == 0)
    return base::Err("wrong number of args for query: want a path and name, value pairs");
  std::string out = args[0].Text(), text;
  auto appendEscaped = [&](const Value& v) {
    // The buffer is reused between calls, so the previous text has to go first.
    text.clear();
    v.AppendText(text);
    detail::AppendQueryEscape(out, text);
  };
  char sep = '?';
  for (size_t i = 1; i < args.size(); i += 2) {
    // A value that is not true in the template sense drops its whole pair. The separator moves on
    // only after a pair is written, so the first one kept gets '?' even if earlier ones were
    // dropped.
    if (!args[i + 1].Truth()) continue;
    out += sep;
    sep = '&';
    appendEscaped(args[i]);
    out += '=';
    appendEscaped(args[i + 1]);
  }
  return Value(std::move(out));
}

namespace {

// Demands at least one character, made up of lowercase letters, digits, '-' and the extra ones in
// more. Quotes, spaces, '=' and '>' are thus refused, and writeAttrs relies on that when it writes
// names unescaped.
bool isLowerTail(std::string_view rest, std::string_view more) {
  return !rest.empty() && std::all_of(rest.begin(), rest.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           more.find(c) != std::string_view::npos;
  });
}

bool isHookName(std::string_view name) {
  if (!name.starts_with("data-") && !name.starts_with("aria-")) return false;
  // Both prefixes are five bytes long, so one offset serves either; "data-" alone fails on its
  // empty rest.
  return isLowerTail(name.substr(5), "");
}

// The page script's bindings: @click.outside, :class, x-show, x-on:keydown.escape.
bool isBindingName(std::string_view name) {
  if (name.starts_with("@") || name.starts_with(":")) return isLowerTail(name.substr(1), ".:");
  return name.starts_with("x-") && isLowerTail(name.substr(2), ".:");
}

// The attributes of args, pairs of a name nameOk takes and a text, number or flag.
base::Result<Value> writeAttrs(std::string_view fn, std::span<const Value> args,
                               bool (*nameOk)(std::string_view), std::string_view kinds) {
  // Tested up front, because the loop reads args[i + 1] without a further check.
  if (args.size() % 2 != 0) return base::Err("{}: a name without its value", fn);
  std::string out;
  for (size_t i = 0; i < args.size(); i += 2) {
    const Value &name = args[i], &value = args[i + 1];
    // One refused name or value fails the whole call, and the attributes already written to out
    // are dropped with it.
    if (name.kind() != Value::Kind::kString || !nameOk(name.AsString()))
      return base::Err("{}: {} is no {}", fn, name.Text(), kinds);
    Value::Kind k = value.kind();
    // A script's value (JSON made by toJSON for the script to read) is text like any other
    // here: escaped, never run.
    bool text = k == Value::Kind::kString || k == Value::Kind::kJS;
    if (!text && k != Value::Kind::kInt && k != Value::Kind::kBool)
      return base::Err("{}: the value of {} is a {}", fn, name.AsString(), value.TypeName());
    // A false flag leaves the attribute out altogether: "data-id" 7 "data-open" true "data-x"
    // false gives data-id="7" data-open, with a space before each attribute.
    if (k == Value::Kind::kBool && !value.AsBool()) continue;
    out += ' ';
    // Written without escaping, which holds only as long as nameOk admits no character with a
    // meaning in HTML.
    out += name.AsString();
    if (k == Value::Kind::kBool) continue;  // a flag the script looks for: the name alone
    out += "=\"";
    if (text)
      detail::ApplyEscaper(detail::Escaper::kAttr, value.AsString(), Value::Kind::kString, out);
    else
      value.AppendText(out);  // digits: nothing to escape
    out += '"';
  }
  // The kind marks the text as finished attributes, names and quotes included, rather than as a
  // value still to be quoted.
  return Value::HTMLAttr(std::move(out));
}

}  // namespace

base::Result<Value> Attrs(std::span<const Value> args) {
  return writeAttrs("attrs", args, isHookName, "data- or aria- attribute");
}

// Returns an error on every path. It runs the writer first to get the more specific message for a
// bad name or value, then refuses even arguments that pass. The working route is
// LiteralScriptAttrs, called directly.
base::Result<Value> ScriptAttrs(std::span<const Value> args) {
  // A name it never writes is the fault to name first.
  if (auto written = detail::LiteralScriptAttrs(args); !written) return written;
  return base::Err("scriptAttrs: its names and values are literals of the template alone");
}

namespace detail {

// Recognises ScriptAttrs by the address of the plain function stored in f. A lambda or other
// wrapper around it has a different target type, gives a null target and is not recognised, so it
// must be registered directly.
bool IsScriptAttrs(const Func& f) {
  using Fn = base::Result<Value> (*)(std::span<const Value>);
  const Fn* target = f.target<Fn>();
  return target && *target == &ScriptAttrs;
}

// Takes the names Attrs accepts and the binding names as well. The lambda captures nothing, which
// lets it convert to the plain function pointer writeAttrs expects.
base::Result<Value> LiteralScriptAttrs(std::span<const Value> args) {
  return writeAttrs(
      "scriptAttrs", args,
      [](std::string_view name) { return isBindingName(name) || isHookName(name); },
      "binding, data- or aria- attribute");
}

}  // namespace detail

}  // namespace panel::tmpl
