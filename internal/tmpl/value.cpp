/*
 * Holds the dynamic values that templates work on, and the sorted map beneath them. A value is a
 * kind tag plus either an inline number or boolean or a shared pointer to its payload; the
 * constructors set both, and the accessors check the tag before they cast the pointer. Maps are
 * vectors kept in KeyLess order, which the constructors establish by sorting and insertions
 * preserve, so that look-ups can search by halves. Map and record look-ups also take a position
 * from the caller, try it first and update it when a search succeeds. Printing, JSON and truth
 * switch on the kind, and printing and JSON turn a record into a map first.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "internal/base/go_format.h"
#include "internal/tmpl/format.h"
#include "internal/tmpl/tmpl.h"

namespace panel::tmpl {

namespace {

// The accessors return references, so a value of another kind, or one with a null payload, needs
// an object of static lifetime to refer to.
const std::string kEmptyString;
const List kEmptyList;
const Map kEmptyMap;
const Func kNoFunc;

}  // namespace

namespace {

// Compares an entry with a bare key, so a binary search need not build an entry. It must give the
// same order as sortEntries.
bool keyBefore(const Map::value_type& e, std::string_view key) { return KeyLess()(e.first, key); }

// In line, as KeyLess compares: a call of memcmp costs more than comparing a short name. A
// page compares thousands of names, most of them 4 to 16 bytes long, so they are compared a
// word at a time, the last word overlapping the one before it.
[[gnu::always_inline]] inline bool sameKey(std::string_view a, std::string_view b) {
  size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  // Copying through memcpy lets a word be read at any address, aligned or not.
  auto word = [](const char* s) {
    uint64_t w;
    std::memcpy(&w, s, sizeof w);
    return w;
  };
  auto half = [](const char* s) {
    uint32_t w;
    std::memcpy(&w, s, sizeof w);
    return w;
  };
  if (n >= 8) {
    // For 12 bytes the loop compares bytes 0 to 7 and stops, and the final word covers bytes 4 to
    // 11. For exactly 8 bytes the loop does not run and the final word is the whole key.
    for (size_t i = 0; i + 8 < n; i += 8)
      if (word(p + i) != word(q + i)) return false;
    return word(p + n - 8) == word(q + n - 8);
  }
  // Two halves cover 4 to 7 bytes: for 6 they are bytes 0 to 3 and 2 to 5.
  if (n >= 4) return half(p) == half(q) && half(p + n - 4) == half(q + n - 4);
  // At most 3 bytes are left here; two empty names are equal.
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

// The element of sorted (in KeyLess order of nameOf) named key, looked for first at position
// at, which then holds where it stands; null when there is none. Maps and record types look
// their names up alike.
template <class E, class NameOf>
const E* findFrom(const std::vector<E>& sorted, std::string_view key, size_t& at, NameOf nameOf) {
  // The position is a guess and may be stale or come from another map, hence the bounds check and
  // the comparison of the name.
  if (at < sorted.size() && sameKey(nameOf(sorted[at]), key)) return &sorted[at];
  auto it =
      std::lower_bound(sorted.begin(), sorted.end(), key,
                       [&](const E& e, std::string_view k) { return KeyLess()(nameOf(e), k); });
  // The search gives the first element not before key, which may be a later name, so equality is
  // checked. On a miss the caller's position stays as it was.
  if (it == sorted.end() || !sameKey(nameOf(*it), key)) return nullptr;
  at = static_cast<size_t>(it - sorted.begin());
  return &*it;
}

// Sorted by key, the first of equal keys kept. Literal lists are short and as a rule in order
// or nearly, where moving each entry back to its place beats a general sort.
void sortEntries(std::vector<Map::value_type>& entries) {
  auto before = [](const Map::value_type& a, const Map::value_type& b) {
    return KeyLess()(a.first, b.first);
  };
  if (entries.size() <= 32) {
    for (size_t i = 1; i < entries.size(); ++i) {
      // The comparison is strict, so an entry equal to its predecessor stays behind it. That keeps
      // equal keys in their given order, which the removal of duplicates below relies on.
      if (!before(entries[i], entries[i - 1])) continue;
      Map::value_type e = std::move(entries[i]);
      size_t j = i;
      // Keys c, a, b: a moves before c, giving a, c, b; then b passes c and stops at a, giving a,
      // b, c.
      for (; j > 0 && before(e, entries[j - 1]); --j) entries[j] = std::move(entries[j - 1]);
      entries[j] = std::move(e);
    }
  } else {
    // A plain sort could put a later duplicate first, and the wrong value would be kept.
    std::stable_sort(entries.begin(), entries.end(), before);
  }
  auto same = [](const Map::value_type& a, const Map::value_type& b) { return a.first == b.first; };
  // Sorting has put equal keys side by side, and unique keeps the first of each run.
  entries.erase(std::unique(entries.begin(), entries.end(), same), entries.end());
}

}  // namespace

Map::Map(std::initializer_list<value_type> init) : entries(init) { sortEntries(entries); }
Map::Map(std::vector<value_type> list) : entries(std::move(list)) { sortEntries(entries); }

// The first entry whose key is not before key: the match if there is one, otherwise the place
// where an insertion keeps the order.
Map::iterator Map::lower_bound(std::string_view key) {
  return std::lower_bound(entries.begin(), entries.end(), key, keyBefore);
}
Map::const_iterator Map::lower_bound(std::string_view key) const {
  return std::lower_bound(entries.begin(), entries.end(), key, keyBefore);
}
Map::iterator Map::find(std::string_view key) {
  auto it = lower_bound(key);
  return it != entries.end() && it->first == key ? it : entries.end();
}
Map::const_iterator Map::find(std::string_view key) const {
  auto it = lower_bound(key);
  return it != entries.end() && it->first == key ? it : entries.end();
}

Value& Map::at(std::string_view key) {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("tmpl::Map::at");
  return it->second;
}
const Value& Map::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("tmpl::Map::at");
  return it->second;
}

// The pointer leads into the map's vector, so an insertion or removal can invalidate it.
const Value* Map::FindFrom(std::string_view key, size_t& at) const {
  const value_type* e =
      findFrom(entries, key, at, [](const value_type& e) -> std::string_view { return e.first; });
  return e ? &e->second : nullptr;
}

// An absent key is inserted with a default Value at its sorted place. That shifts the entries
// behind it and may reallocate, so references and iterators obtained earlier may no longer hold.
Value& Map::operator[](std::string_view key) {
  auto it = lower_bound(key);
  if (it == entries.end() || it->first != key) it = entries.emplace(it, std::string(key), Value());
  return it->second;
}

// An existing entry is left untouched and returned with false, matching the constructors, where
// the first of equal keys wins.
std::pair<Map::iterator, bool> Map::insert(value_type entry) {
  auto it = lower_bound(entry.first);
  if (it != entries.end() && it->first == entry.first) return {it, false};
  return {entries.insert(it, std::move(entry)), true};
}

size_t Map::erase(std::string_view key) {
  auto it = find(key);
  if (it == entries.end()) return 0;
  entries.erase(it);
  return 1;
}

// Pages pass many empty fields; those cost no allocation.
Value::Value(std::string s) : k(Kind::kString) {
  // An empty string leaves ptr null, which AsString reads as the empty string; code that uses ptr
  // directly must allow for null.
  if (!s.empty()) ptr = std::make_shared<const std::string>(std::move(s));
}
// Shares the caller's string without a copy. A null pointer reads as empty text.
Value::Value(std::shared_ptr<const std::string> s) : k(Kind::kString), ptr(std::move(s)) {}
Value::Value(List l) : k(Kind::kList) {
  if (!l.empty()) ptr = std::make_shared<const List>(std::move(l));
}
Value::Value(std::shared_ptr<const List> l) : k(Kind::kList) {
  if (l && !l->empty()) ptr = std::move(l);
}
Value::Value(Map m) : k(Kind::kMap) {
  if (!m.empty()) ptr = std::make_shared<const Map>(std::move(m));
}
Value::Value(std::shared_ptr<const Map> m) : k(Kind::kMap) {
  if (m && !m->empty()) ptr = std::move(m);
}
// Unlike the other payloads, a function is stored even when empty, because AsFunc dereferences ptr
// without a null check.
Value::Value(Func f) : k(Kind::kFunc), ptr(std::make_shared<const Func>(std::move(f))) {}

// The text kinds share one payload type, a string, so changing the tag after construction is
// enough.
Value Value::HTML(std::string s) {
  Value v(std::move(s));
  v.k = Kind::kHTML;
  return v;
}
Value Value::JS(std::string s) {
  Value v(std::move(s));
  v.k = Kind::kJS;
  return v;
}
Value Value::JS(std::shared_ptr<const std::string> s) {
  Value v;
  v.k = Kind::kJS;
  v.ptr = std::move(s);
  return v;
}
Value Value::URL(std::string s) {
  Value v(std::move(s));
  v.k = Kind::kURL;
  return v;
}

Value Value::HTMLAttr(std::string s) {
  Value v(std::move(s));
  v.k = Kind::kHTMLAttr;
  return v;
}
// A kind of its own, so callers can tell an absent field from a null one, though both print,
// encode and test alike.
Value Value::Missing() {
  Value v;
  v.k = Kind::kMissing;
  return v;
}

// Keeps the address of type, which must outlive the value and its copies. The record is held
// without its C++ type, so it must be of the layout that type describes.
Value Value::Record(const RecordType& type, std::shared_ptr<const void> record) {
  Value v;
  v.k = Kind::kRecord;
  v.type = &type;
  v.ptr = std::move(record);
  return v;
}

// The string must outlive the value and its copies and stay at its address, since nothing here
// keeps it alive.
Value Value::View(const std::string& s) {
  Value v;
  v.k = Kind::kString;
  // An empty owner with s as its pointer: copies share no count, and s stays s's owner's.
  if (!s.empty()) v.ptr = std::shared_ptr<const void>(std::shared_ptr<const void>(), &s);
  return v;
}

// Text becomes a view of the string v holds, so that string must outlive the result; other kinds
// are copied as usual and share ownership.
Value Value::ViewOf(const Value& v) {
  if (!v.IsText()) return v;
  Value view = View(v.AsString());
  // View tags its result as a plain string; without this, HTML or a URL would lose its kind.
  view.k = v.k;
  return view;
}

// The binary search needs fields to be in KeyLess order of their names.
const RecordType::Field* RecordType::FindFrom(std::string_view name, size_t& at) const {
  return findFrom(fields, name, at, [](const Field& f) -> std::string_view { return f.name; });
}

// A value that is no record and a record without such a field both give Missing.
Value Value::FieldFrom(std::string_view key, size_t& at) const {
  if (k != Kind::kRecord) return Missing();
  const RecordType::Field* f = type->FindFrom(key, at);
  return f ? RecordType::Read(*f, ptr.get()) : Missing();
}

size_t Value::FieldCount() const { return k == Kind::kRecord ? type->fields.size() : 0; }

Map Value::Fields() const {
  if (k != Kind::kRecord) return {};
  Map m;
  m.reserve(type->fields.size());
  // The fields are already in key order, as FindFrom needs, so each one belongs at the end.
  for (const RecordType::Field& f : type->fields)
    m.emplace_hint(m.end(), f.name, RecordType::Read(f, ptr.get()));
  return m;
}

const std::string& Value::AsString() const {
  return IsText() && ptr ? *static_cast<const std::string*>(ptr.get()) : kEmptyString;
}
const List& Value::AsList() const {
  return k == Kind::kList && ptr ? *static_cast<const List*>(ptr.get()) : kEmptyList;
}
const Map& Value::AsMap() const {
  return k == Kind::kMap && ptr ? *static_cast<const Map*>(ptr.get()) : kEmptyMap;
}
const Func& Value::AsFunc() const {
  return k == Kind::kFunc ? *static_cast<const Func*>(ptr.get()) : kNoFunc;
}

const Value* Value::Find(std::string_view key) const {
  if (k != Kind::kMap) return nullptr;
  const Map& m = AsMap();
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// A page's look-ups nearly all find their name where it stood last; that is tried here, in one
// call, and only a miss searches.
const Value* Value::FindFrom(std::string_view key, size_t& at) const {
  // A null payload is an empty map, so there is nothing to search and the position is left alone.
  if (k != Kind::kMap || !ptr) return nullptr;
  const Map& m = *static_cast<const Map*>(ptr.get());
  if (at < m.size()) {
    const Map::value_type& e = m.begin()[static_cast<std::ptrdiff_t>(at)];
    if (sameKey(e.first, key)) return &e.second;
  }
  return m.FindFrom(key, at);
}

bool Value::Truth() const {
  switch (k) {
    case Kind::kNull:
    case Kind::kMissing:
      return false;
    case Kind::kBool:
      return boolean;
    case Kind::kInt:
      return integer != 0;
    // Both zeros are false; NaN differs from zero and so is true.
    case Kind::kFloat:
      return floating != 0;
    case Kind::kString:
    case Kind::kHTML:
    case Kind::kJS:
    case Kind::kURL:
    case Kind::kHTMLAttr:
      return !AsString().empty();
    case Kind::kList:
      return !AsList().empty();
    case Kind::kMap:
      return !AsMap().empty();
    // Follows the rule for maps: a record is true when it has fields, whatever they hold.
    case Kind::kRecord:
      return FieldCount() != 0;
    case Kind::kFunc:
      return static_cast<bool>(AsFunc());
  }
  return false;
}

// Nested values are appended by recursion, without quoting or escaping: a list of 1, "a b" and
// null gives [1 a b <nil>].
void Value::AppendText(std::string& out) const {
  switch (k) {
    case Kind::kNull:
    case Kind::kMissing:
      out += "<nil>";
      return;
    case Kind::kBool:
      out += boolean ? "true" : "false";
      return;
    case Kind::kInt: {
      // A 64-bit integer takes at most 20 characters with its sign. The buffer gets no terminator,
      // so res.ptr marks the end.
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, integer);
      out.append(buf, res.ptr);
      return;
    }
    case Kind::kFloat:
      detail::AppendFloat(out, floating, 'g', -1);
      return;
    case Kind::kString:
    case Kind::kHTML:
    case Kind::kJS:
    case Kind::kURL:
    case Kind::kHTMLAttr:
      out += AsString();
      return;
    case Kind::kList: {
      out += '[';
      bool first = true;
      for (const Value& v : AsList()) {
        if (!first) out += ' ';
        first = false;
        v.AppendText(out);
      }
      out += ']';
      return;
    }
    case Kind::kMap: {
      out += "map[";
      bool first = true;
      // Entries come in key order, so equal maps print alike however they were built.
      for (const auto& [key, v] : AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        v.AppendText(out);
      }
      out += ']';
      return;
    }
    case Kind::kRecord:
      Value(Fields()).AppendText(out);
      return;
    case Kind::kFunc:
      out += "func";
      return;
  }
}

std::string Value::Text() const {
  std::string s;
  AppendText(s);
  return s;
}

// On failure out keeps what was written before the error: a list of 1 and NaN leaves "[1," behind,
// so the caller must discard it.
base::Result<void> Value::AppendJSON(std::string& out) const {
  switch (k) {
    case Kind::kNull:
    case Kind::kMissing:
      out += "null";
      return {};
    case Kind::kBool:
      out += boolean ? "true" : "false";
      return {};
    case Kind::kInt:
      AppendText(out);
      return {};
    case Kind::kFloat: {
      // JSON has no form for infinities or NaN.
      if (!std::isfinite(floating)) {
        std::string text;
        detail::AppendFloat(text, floating, 'g', -1);
        return base::Err("json: unsupported value: {}", text);
      }
      // encoding/json: plain decimals in the middle range, exponents outside it.
      double a = std::fabs(floating);
      // Zero is below 1e-6 too and is excluded so that it prints as a plain decimal. 1e-6 itself
      // stays plain, while 1e21 gets an exponent.
      if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        std::string e;
        detail::AppendFloat(e, floating, 'e', -1);
        // "1e-07" becomes "1e-7" as encoding/json writes it.
        size_t n = e.size();
        // For "1e-07" n is 5 and index 3 holds the zero to drop. "1e-10" has a 1 there and "1e+21"
        // a plus sign, so both stay. The length test keeps n - 4 from wrapping around.
        if (n >= 4 && e[n - 4] == 'e' && e[n - 3] == '-' && e[n - 2] == '0') e.erase(n - 2, 1);
        out += e;
      } else {
        detail::AppendFloat(out, floating, 'f', -1);
      }
      return {};
    }
    case Kind::kString:
    case Kind::kHTML:
    case Kind::kJS:
    case Kind::kURL:
    case Kind::kHTMLAttr:
      // Markup and script kinds are written as quoted strings too; their kind is lost in JSON.
      out += base::QuoteJSON(AsString());
      return {};
    case Kind::kList: {
      out += '[';
      bool first = true;
      for (const Value& v : AsList()) {
        if (!first) out += ',';
        first = false;
        // An error in a nested value ends the whole encoding.
        TRY(v.AppendJSON(out));
      }
      out += ']';
      return {};
    }
    case Kind::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [key, v] : AsMap()) {
        if (!first) out += ',';
        first = false;
        out += base::QuoteJSON(key);
        out += ':';
        TRY(v.AppendJSON(out));
      }
      out += '}';
      return {};
    }
    case Kind::kRecord:
      // A record without fields becomes an empty map and gives {}.
      return Value(Fields()).AppendJSON(out);
    case Kind::kFunc:
      return base::Err("json: unsupported type: func");
  }
  return {};
}

// The names are those Go uses for the matching types. A record reports the map type, as it also
// prints and encodes like one.
std::string_view Value::TypeName() const {
  switch (k) {
    case Kind::kNull:
    case Kind::kMissing:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kFloat:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "[]interface {}";
    case Kind::kMap:
    case Kind::kRecord:
      return "map[string]interface {}";
    case Kind::kHTML:
      return "template.HTML";
    case Kind::kJS:
      return "template.JS";
    case Kind::kURL:
      return "template.URL";
    case Kind::kHTMLAttr:
      return "template.HTMLAttr";
    case Kind::kFunc:
      return "func";
  }
  return "";
}

}  // namespace panel::tmpl
