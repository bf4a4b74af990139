#pragma once
// The template engine: the action language of Go's text/template ({{.Field}}, pipelines,
// if/range/with, define/template/block, variables, builtins and custom functions) over dynamic
// values, in two modes. Text mode writes values as they are (service configuration files);
// HTML mode escapes every inserted value for the place it lands in (text, attribute, URL,
// script, style), as Go's html/template does, with the context worked out once when the set is
// frozen, and passes trusted values of the matching kind through unchanged.
//
//   tmpl::Set set(tmpl::Mode::kHTML, {{"upper", upperFunc}});
//   TRY(set.Parse("page.html", text));                 // every file of the set, then
//   TRY(set.Execute(out, "page", tmpl::FromJSON(j)));  // from any number of threads
//
// A Set is filled by Parse and then frozen by its first Execute; after that it is immutable
// and safe to execute concurrently. Freezing an HTML set writes each call of a component
// ({{template "ui/pill" (dict "label" .Name)}}, dict being Dict) into its caller where the
// component reads its dot only as fields of the map, so that such a call costs no map, look-up
// or scope at execution.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace panel::tmpl {

class Value;
struct RecordType;
// The byte order of std::less<std::string>, compared in line: map keys are short names that
// differ within their first bytes, and a field look-up of a page compares many of them, where a
// call of memcmp per comparison costs more than the comparison.
struct KeyLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
  }
};
using List = std::vector<Value>;

class Map;
// A function callable from templates (registered in a set, or carried by data for `call`).
using Func = std::function<base::Result<Value>(std::span<const Value>)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

// A dynamic, immutable template value. Strings, lists, maps and functions share their storage,
// so copies are cheap; empty strings, lists and maps hold none at all. The trusted kinds hold text
// that the HTML escaper inserts unchanged where it fits: kHTML in HTML text, kJS in scripts, kURL
// in URL attributes.
class Value {
 public:
  enum class Kind : uint8_t {
    kNull,
    kBool,
    kInt,
    kFloat,
    kString,
    kList,
    kMap,
    kHTML,
    kJS,
    kURL,
    kFunc,
    // "No value": what a missing map key yields. Printed as "<no value>" in text mode and as
    // nothing in HTML mode; functions receive it as null.
    kMissing,
    // A record read in place (see RecordType): to templates, a map of its fields.
    kRecord,
    // Trusted attributes (` data-id="7"`), written as they are where a tag's attributes go.
    kHTMLAttr,
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : k(Kind::kBool), boolean(b) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Value(I i)
      : k(Kind::kInt), integer(static_cast<int64_t>(i)) {}
  Value(double d) : k(Kind::kFloat), floating(d) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(std::string s);
  // Text shared with its owner rather than copied (a message built once, shown by many pages).
  Value(std::shared_ptr<const std::string> s);
  Value(List l);
  // A list shared with its owner (which may hold what its elements point into).
  Value(std::shared_ptr<const List> l);
  Value(Map m);
  // A map shared with its owner (which may hold what its entries point into).
  Value(std::shared_ptr<const Map> m);
  Value(Func f);

  // Text marked as trusted markup, script or URL.
  static Value HTML(std::string s);
  static Value JS(std::string s);
  // Script text shared with its owner rather than copied (a text built once, used by many).
  static Value JS(std::shared_ptr<const std::string> s);
  static Value URL(std::string s);
  static Value HTMLAttr(std::string s);
  static Value Missing();
  // A record of the kind type describes, read in place; the value shares record's ownership.
  static Value Record(const RecordType& type, std::shared_ptr<const void> record);
  // Text read in place from a record being rendered: the value points at s without owning it,
  // so it lasts no longer than s.
  static Value View(const std::string& s);
  // v read in place, sharing no count: a text a view of v's own (as View, of v's kind), any
  // other value v itself. It lasts no longer than v.
  static Value ViewOf(const Value& v);

  Kind kind() const { return k; }
  bool IsNull() const { return k == Kind::kNull; }
  bool IsMissing() const { return k == Kind::kMissing; }
  // Whether the value holds text: a string or one of the trusted kinds.
  bool IsText() const {
    return k == Kind::kString || k == Kind::kHTML || k == Kind::kJS || k == Kind::kURL ||
           k == Kind::kHTMLAttr;
  }

  // Accessors; each requires the matching kind.
  bool AsBool() const { return boolean; }
  int64_t AsInt() const { return integer; }
  double AsFloat() const { return floating; }
  const std::string& AsString() const;  // any text kind
  const List& AsList() const;
  const Map& AsMap() const;
  const Func& AsFunc() const;

  // The entry of a map value under key, or nullptr (also for non-maps).
  const Value* Find(std::string_view key) const;
  // As Find, looking first where at says (see Map::FindFrom).
  const Value* FindFrom(std::string_view key, size_t& at) const;
  // The field named key of a record value, read from the record, looked for first where at
  // says (as Map::FindFrom); "no value" when it has none (also for non-records).
  Value FieldFrom(std::string_view key, size_t& at) const;
  // Every field of a record value, read into a map (empty for non-records): for what walks
  // all of them, as printing does.
  Map Fields() const;
  // How many fields a record value has (0 for non-records), without reading them.
  size_t FieldCount() const;
  // A record value's type and the record it reads (null for other values): for what reads a
  // field it found in an earlier record of the same type.
  const RecordType* Type() const { return k == Kind::kRecord ? type : nullptr; }
  const void* RecordData() const { return k == Kind::kRecord ? ptr.get() : nullptr; }

  // Go's truth: false, 0, 0.0, "", null, no value and empty lists and maps are false.
  bool Truth() const;

  // The value in Go's default text form (fmt's %v): "<nil>", "[a b]", "map[k:v]", 1e+06.
  void AppendText(std::string& out) const;
  std::string Text() const;

  // The value as JSON, with <, >, &, U+2028 and U+2029 escaped so that the text is safe inside
  // a script element. Fails for functions and for NaN and infinities.
  base::Result<void> AppendJSON(std::string& out) const;

  // Go's name of the value's type, for messages ("string", "int", "map[string]interface {}").
  std::string_view TypeName() const;

 private:
  Kind k = Kind::kNull;
  union {
    bool boolean;
    int64_t integer = 0;
    double floating;
    const RecordType* type;  // kRecord
  };
  // The string, List, Map, Func or record of the shared kinds; null for an empty string, list
  // or map.
  std::shared_ptr<const void> ptr;
};

// How templates read a kind of record where it lies, with no map built per record: the names
// of its fields in byte order, and for each where the member lies in a record and how it
// becomes a value. One per record type, made at its first record and kept for the program's
// life (codec/template.h makes them from a record's field list).
struct RecordType {
  struct Field {
    std::string name;
    size_t offset;                      // of the member from the record's start
    Value (*read)(const void* member);  // the member's value, texts read in place
  };
  // In the byte order of the names, each name once (the first of equal names kept).
  std::vector<Field> fields;

  // The field named name, looked for first at position at, which then holds where it
  // stands; null when there is none.
  const Field* FindFrom(std::string_view name, size_t& at) const;
  // Whether f is one of this type's fields (a field of another type, or null, is not).
  bool Owns(const Field* f) const {
    std::less<const Field*> before;
    return f && !before(f, fields.data()) && before(f, fields.data() + fields.size());
  }
  // The value of field f of record.
  static Value Read(const Field& f, const void* record) {
    return f.read(static_cast<const char*>(record) + f.offset);
  }
};

// Names and their values in the byte order of the names, held in one sorted array rather than
// a tree: a page builds a record of a dozen fields in one allocation instead of a dozen, and a
// template's look-up of a field can start where the same name stood in the last record of
// that kind (FindFrom). The interface is std::map's, with its rules: the first of equal keys
// in a list is kept, emplace leaves an existing entry alone, operator[] inserts a null value;
// unlike std::map, an insertion moves the entries after it, so references into a map being
// built do not survive the next insertion.
class Map {
 public:
  using key_type = std::string;
  using mapped_type = Value;
  using value_type = std::pair<std::string, Value>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;
  using size_type = size_t;

  Map() = default;
  Map(std::initializer_list<value_type> init);
  // Entries in any order, sorted once.
  explicit Map(std::vector<value_type> entries);
  template <class It>
  Map(It first, It last) : Map(std::vector<value_type>(first, last)) {}

  iterator begin() { return entries.begin(); }
  iterator end() { return entries.end(); }
  const_iterator begin() const { return entries.begin(); }
  const_iterator end() const { return entries.end(); }
  const_iterator cbegin() const { return entries.begin(); }
  const_iterator cend() const { return entries.end(); }
  size_t size() const { return entries.size(); }
  bool empty() const { return entries.empty(); }
  void clear() { entries.clear(); }
  void reserve(size_t n) { entries.reserve(n); }

  iterator lower_bound(std::string_view key);
  const_iterator lower_bound(std::string_view key) const;
  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;

  // The entry under key, looked for first at position at (where the same name stood in a map
  // of the same fields); at then holds where it stands. Null when there is none.
  const Value* FindFrom(std::string_view key, size_t& at) const;

  Value& operator[](std::string_view key);
  template <class K, class... V>
  std::pair<iterator, bool> emplace(K&& key, V&&... value);
  template <class K, class... V>
  std::pair<iterator, bool> try_emplace(K&& key, V&&... value) {
    return emplace(std::forward<K>(key), std::forward<V>(value)...);
  }
  // As emplace; cheap when hint is where the key goes (end() for keys given in order).
  template <class K, class... V>
  iterator emplace_hint(const_iterator hint, K&& key, V&&... value);
  template <class K, class V>
  std::pair<iterator, bool> insert_or_assign(K&& key, V&& value);
  std::pair<iterator, bool> insert(value_type entry);
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }

  size_t erase(std::string_view key);
  iterator erase(const_iterator pos) { return entries.erase(pos); }

 private:
  std::vector<value_type> entries;
};

template <class K, class... V>
std::pair<Map::iterator, bool> Map::emplace(K&& key, V&&... value) {
  std::string_view k(key);
  auto it = lower_bound(k);
  if (it != entries.end() && it->first == k) return {it, false};
  return {entries.emplace(it, std::string(std::forward<K>(key)), Value(std::forward<V>(value)...)),
          true};
}

template <class K, class... V>
Map::iterator Map::emplace_hint(const_iterator hint, K&& key, V&&... value) {
  std::string_view k(key);
  bool fits = (hint == entries.cbegin() || KeyLess()(std::prev(hint)->first, k)) &&
              (hint == entries.cend() || KeyLess()(k, hint->first));
  if (fits) {
    return entries.emplace(hint, std::string(std::forward<K>(key)),
                           Value(std::forward<V>(value)...));
  }
  return emplace(std::forward<K>(key), std::forward<V>(value)...).first;
}

template <class K, class V>
std::pair<Map::iterator, bool> Map::insert_or_assign(K&& key, V&& value) {
  std::string_view k(key);
  auto it = lower_bound(k);
  if (it != entries.end() && it->first == k) {
    it->second = Value(std::forward<V>(value));
    return {it, false};
  }
  return {entries.emplace(it, std::string(std::forward<K>(key)), Value(std::forward<V>(value))),
          true};
}

// A map of its arguments taken as pairs of a name and a value: a later pair wins, and a pair
// whose name is not a string, like an odd last argument, is left out. A set registers it (as
// `dict`) to build the maps components are called with; the engine knows what it makes, so an
// HTML set writes such a call of a component into its caller when it is frozen (see Set).
base::Result<Value> Dict(std::span<const Value> args);

// A link of the lists' pagers, sorts and filters: its first argument, a path, followed by the
// name and value pairs after it whose value is true by the template's test, in the order given,
// each name and value escaped as a query part: (query "/app/sites" "q" .Q "page" 2). An unset
// filter leaves no trace in the link. An even count of arguments fails the call.
base::Result<Value> Query(std::span<const Value> args);

// Attributes of its arguments taken as pairs of a name and a value, for a component to write
// where its element's attributes go: (attrs "data-id" .ID "aria-controls" "list") is
// ` data-id="7" aria-controls="list"`, each value escaped as a quoted attribute value; a value
// of true writes the name alone and false leaves the pair out. Only
// data- and aria- names are taken (a script's hooks, never a handler, a link or a style);
// any other name, an odd last argument or a value that is no text (a script's JSON
// included) or number fails the call.
base::Result<Value> Attrs(std::span<const Value> args);

// As Attrs, for the page script's bindings too (@click, :class, x-show, x-cloak), which hold
// code: a call whose arguments are all literals of the template (or constant calls on them)
// writes its attributes once, when its set is frozen; any other call, one that a row's value
// could reach, fails.
base::Result<Value> ScriptAttrs(std::span<const Value> args);

enum class Mode { kText, kHTML };

// A set of named templates sharing one namespace, with its functions.
class Set {
 public:
  // constants names the functions of funcs whose value depends on nothing but their arguments
  // for as long as the set lives (the texts of the one catalog a set is built for). An action
  // that calls one of them with literal arguments prints the same at every execution, so it is
  // evaluated once, when the set is frozen, and its escaped text becomes part of the template;
  // a call that fails then is left to fail at execution.
  explicit Set(Mode mode, FuncMap funcs = {}, std::vector<std::string> constants = {});
  ~Set();
  Set(Set&&) noexcept;
  Set& operator=(Set&&) noexcept;

  // Parses one file. Its top-level text becomes the template `name`, each {{define}} a template
  // of its own name; a later definition replaces an earlier one unless it is empty. Fails
  // ("template: page.html:12: function "foo" not defined") on a syntax error, and once the set
  // has been executed.
  base::Result<void> Parse(std::string_view name, std::string_view text);

  // Whether the set defines a template of this name.
  bool Lookup(std::string_view name) const;

  // Executes the named template with data as dot. An unknown name, or (HTML mode) a template
  // whose escaping failed, is an error before anything is written; an error during execution
  // ends the output where it happened and names the template and line.
  base::Result<void> Execute(std::string& out, std::string_view name, const Value& data) const;
  base::Result<void> Execute(base::Writer& out, std::string_view name, const Value& data) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl;
};

}  // namespace panel::tmpl
