#pragma once
// The record codec. A record or configuration struct lists its fields once, in order:
//
//   struct Limits {
//     int64_t CPUQuotaPercent = 0;
//     std::optional<Plan> Overrides;
//     template <class V> void fields(V& v) {
//       v("CPUQuotaPercent", CPUQuotaPercent, "cpu_quota_percent");
//       v("Overrides", Overrides, "overrides", {.omitEmpty = true});
//     }
//   };
//
// Each entry gives the field's name (what templates see), the member, its TOML key (empty: the
// field name; "-": never stored) and options (JSON key, omit-when-empty). From that list alone
// this codec encodes and decodes TOML (field order, plain keys before sub-tables, nested tables
// indented by two blanks), encodes and decodes JSON, walks fields by TOML key, and builds the
// data that templates render. Member types: bool, integers (stored as 64-bit), double,
// std::string, base::Time, std::vector, std::map with string or integer keys, std::optional,
// and nested records.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace panel::codec {

// Options of one field.
struct Opt {
  std::string_view json = {};  // JSON key; empty means the field name, "-" leaves it out
  bool omitEmpty = false;      // TOML: leave the key out when the value is its zero value
  bool jsonOmitEmpty = false;  // JSON: the same
};

// Which of a field's names a tree is read or written by.
enum class Keys { TOML, JSON, Field };

struct Member;

// A format-neutral value tree between records and their text forms.
struct Node {
  enum class Kind { Null, Bool, Int, Float, String, Time, Array, Table };
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string s;
  base::Time t;
  std::vector<Node> items;      // Array
  std::vector<Member> members;  // Table, in field order (file order after parsing)

  // Defined once in codec.cpp: every unit that builds or reads a tree would otherwise compile
  // its own copies of the tree's destruction and copies.
  Node() = default;
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;
  ~Node();

  // The zero value of its kind: omitted by omitEmpty.
  bool IsEmpty() const;
  // The member with this key under the given naming, or nullptr.
  const Node* Find(std::string_view key, Keys keys) const;
};

struct Member {
  std::string field;  // the field name; map keys and parsed keys fill all three names alike
  std::string toml;   // empty: not stored in TOML
  std::string json;   // empty: not in JSON
  bool omitEmpty = false;
  bool jsonOmitEmpty = false;
  Node value;

  const std::string& Key(Keys keys) const;
};

}  // namespace panel::codec

extern template class std::vector<panel::codec::Node>;
extern template class std::vector<panel::codec::Member>;

namespace panel::codec {

// TOML text of a tree whose root is a table; parses TOML text into a tree.
std::string WriteTOML(const Node& root);
base::Result<Node> ParseTOML(std::string_view text);
// JSON text of a tree (compact, Go's escaping of < > & and U+2028/U+2029); parses JSON text.
std::string WriteJSON(const Node& root, Keys keys = Keys::JSON);
base::Result<Node> ParseJSON(std::string_view text);

namespace detail {
struct Encoder;
struct Decoder;
}  // namespace detail

template <class T>
concept Record = requires {
  &T::template fields<detail::Encoder>;
};

template <class T>
Node ToNode(const T& value);
template <class T>
base::Result<void> FromNode(const Node& node, T& out, Keys keys, std::string& path);

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class E, class C, class A>
struct IsMap<std::map<K, E, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};

// The field-list walks keep their per-field work outside the templates (add, enter), so that
// each record type's walk compiles to little more than a call per field.
struct Encoder {
  Node& out;
  template <class M>
  void operator()(std::string_view name, const M& member, std::string_view toml = {}, Opt o = {}) {
    add(name, toml, o, ToNode(member));
  }
  // Appends the field's member, under each of its names, holding value.
  void add(std::string_view name, std::string_view toml, const Opt& o, Node value);
};

struct Decoder {
  const Node& in;
  Keys keys;
  std::string& path;
  base::Result<void> status = {};

  template <class M>
  void operator()(std::string_view name, M& member, std::string_view toml = {}, Opt o = {}) {
    if (!status) return;
    size_t mark = path.size();
    const Node* n = enter(name, toml, o);
    if (n == nullptr) return;
    status = FromNode(*n, member, keys, path);
    if (status) path.resize(mark);
  }
  // The field's node under the tree's naming, its key then appended to path; nullptr (path
  // untouched) where the tree lacks it or the naming leaves the field out.
  const Node* enter(std::string_view name, std::string_view toml, const Opt& o);
};

base::Result<void> mismatch(const Node& n, std::string_view want, Keys keys,
                            const std::string& path);
base::Result<int64_t> mapKeyToInt(std::string_view key, Keys keys, const std::string& path);

}  // namespace detail

template <class T>
Node ToNode(const T& v) {
  Node n;
  if constexpr (std::is_same_v<T, bool>) {
    n.kind = Node::Kind::Bool;
    n.b = v;
  } else if constexpr (std::is_integral_v<T>) {
    n.kind = Node::Kind::Int;
    n.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    n.kind = Node::Kind::Float;
    n.f = v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    n.kind = Node::Kind::String;
    n.s = v;
  } else if constexpr (std::is_same_v<T, base::Time>) {
    n.kind = Node::Kind::Time;
    n.t = v;
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) return ToNode(*v);
  } else if constexpr (detail::IsVector<T>::value) {
    n.kind = Node::Kind::Array;
    n.items.reserve(v.size());
    for (const auto& e : v) n.items.push_back(ToNode(e));
  } else if constexpr (detail::IsMap<T>::value) {
    n.kind = Node::Kind::Table;
    for (const auto& [k, e] : v) {
      Member m;
      if constexpr (std::is_integral_v<typename T::key_type>) {
        m.field = std::to_string(k);
      } else {
        m.field = k;
      }
      m.toml = m.json = m.field;
      m.value = ToNode(e);
      n.members.push_back(std::move(m));
    }
    if constexpr (std::is_integral_v<typename T::key_type>) {
      // Integer keys are written as text and, like every map, sorted as text.
      std::sort(n.members.begin(), n.members.end(),
                [](const Member& a, const Member& b) { return a.field < b.field; });
    }
  } else {
    static_assert(Record<T>, "codec: unsupported member type");
    n.kind = Node::Kind::Table;
    detail::Encoder enc{n};
    const_cast<T&>(v).fields(enc);
  }
  return n;
}

template <class T>
base::Result<void> FromNode(const Node& n, T& v, Keys keys, std::string& path) {
  using K = Node::Kind;
  if (n.kind == K::Null) {  // JSON null leaves a value as it is, and clears an optional one
    if constexpr (detail::IsOptional<T>::value) v.reset();
    return {};
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (n.kind != K::Bool) return detail::mismatch(n, "boolean", keys, path);
    v = n.b;
  } else if constexpr (std::is_integral_v<T>) {
    if (n.kind == K::Float && n.f == static_cast<double>(static_cast<int64_t>(n.f))) {
      v = static_cast<T>(n.f);
    } else if (n.kind == K::Int) {
      v = static_cast<T>(n.i);
    } else {
      return detail::mismatch(n, "integer", keys, path);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (n.kind == K::Int) {
      v = static_cast<T>(n.i);
    } else if (n.kind == K::Float) {
      v = static_cast<T>(n.f);
    } else {
      return detail::mismatch(n, "float", keys, path);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (n.kind != K::String) return detail::mismatch(n, "string", keys, path);
    v = n.s;
  } else if constexpr (std::is_same_v<T, base::Time>) {
    if (n.kind == K::Time) {
      v = n.t;
    } else if (n.kind == K::String) {  // JSON carries times as RFC 3339 text
      v = TRY_WRAP(base::Time::ParseRFC3339(n.s), "json: key \"{}\"", path);
    } else {
      return detail::mismatch(n, "date-time", keys, path);
    }
  } else if constexpr (detail::IsOptional<T>::value) {
    typename T::value_type inner{};
    TRY(FromNode(n, inner, keys, path));
    v = std::move(inner);
  } else if constexpr (detail::IsVector<T>::value) {
    if (n.kind != K::Array) return detail::mismatch(n, "array", keys, path);
    T out;
    out.reserve(n.items.size());
    for (size_t i = 0; i < n.items.size(); i++) {
      size_t mark = path.size();
      path += "[" + std::to_string(i) + "]";
      typename T::value_type e{};
      TRY(FromNode(n.items[i], e, keys, path));
      path.resize(mark);
      out.push_back(std::move(e));
    }
    v = std::move(out);
  } else if constexpr (detail::IsMap<T>::value) {
    if (n.kind != K::Table) return detail::mismatch(n, "table", keys, path);
    T out;
    for (const Member& m : n.members) {
      const std::string& key = m.Key(keys);
      size_t mark = path.size();
      if (!path.empty()) path += '.';
      path += key;
      typename T::mapped_type e{};
      TRY(FromNode(m.value, e, keys, path));
      path.resize(mark);
      if constexpr (std::is_integral_v<typename T::key_type>) {
        out[static_cast<typename T::key_type>(TRY(detail::mapKeyToInt(key, keys, path)))] =
            std::move(e);
      } else {
        out[key] = std::move(e);
      }
    }
    v = std::move(out);
  } else {
    static_assert(Record<T>, "codec: unsupported member type");
    if (n.kind != K::Table) return detail::mismatch(n, "table", keys, path);
    detail::Decoder dec{n, keys, path};
    v.fields(dec);
    return dec.status;
  }
  return {};
}

// The member types most records share, instantiated once in codec.cpp rather than in every
// unit with a record.
extern template Node ToNode<bool>(const bool&);
extern template base::Result<void> FromNode<bool>(const Node&, bool&, Keys, std::string&);
extern template Node ToNode<int>(const int&);
extern template base::Result<void> FromNode<int>(const Node&, int&, Keys, std::string&);
extern template Node ToNode<int64_t>(const int64_t&);
extern template base::Result<void> FromNode<int64_t>(const Node&, int64_t&, Keys, std::string&);
extern template Node ToNode<double>(const double&);
extern template base::Result<void> FromNode<double>(const Node&, double&, Keys, std::string&);
extern template Node ToNode<std::string>(const std::string&);
extern template base::Result<void> FromNode<std::string>(const Node&, std::string&, Keys, std::string&);
extern template Node ToNode<base::Time>(const base::Time&);
extern template base::Result<void> FromNode<base::Time>(const Node&, base::Time&, Keys, std::string&);
extern template Node ToNode<std::vector<std::string>>(const std::vector<std::string>&);
extern template base::Result<void> FromNode<std::vector<std::string>>(const Node&, std::vector<std::string>&, Keys, std::string&);
extern template Node ToNode<std::map<std::string, std::string>>(const std::map<std::string, std::string>&);
extern template base::Result<void> FromNode<std::map<std::string, std::string>>(const Node&, std::map<std::string, std::string>&, Keys, std::string&);

// In a record's header, PANEL_CODEC_EXTERN(T) says that the walks of the record type T (ToNode,
// FromNode) are compiled once, in the unit that holds PANEL_CODEC_INSTANTIATE(T): a record's
// walk instantiates those of every type nested in it, which each unit that loads, saves or
// renders one would otherwise compile again. Both stand at global scope.
#define PANEL_CODEC_EXTERN(T)                                           \
  extern template panel::codec::Node panel::codec::ToNode<T>(const T&); \
  extern template panel::base::Result<void> panel::codec::FromNode<T>(  \
      const panel::codec::Node&, T&, panel::codec::Keys, std::string&)
#define PANEL_CODEC_INSTANTIATE(T)                                                            \
  template panel::codec::Node panel::codec::ToNode<T>(const T&);                              \
  template panel::base::Result<void> panel::codec::FromNode<T>(const panel::codec::Node&, T&, \
                                                               panel::codec::Keys, std::string&)

// TOML text of a record.
template <Record T>
std::string EncodeTOML(const T& rec) {
  return WriteTOML(ToNode(rec));
}

// Fills rec from TOML text. Unknown keys are ignored; absent keys leave their field untouched;
// a value of the wrong type is an error naming its key.
template <Record T>
base::Result<void> DecodeTOML(std::string_view text, T& rec) {
  Node root = TRY(ParseTOML(text));
  std::string path;
  return FromNode(root, rec, Keys::TOML, path);
}

// JSON text of a value, by JSON keys.
template <class T>
std::string EncodeJSON(const T& value) {
  return WriteJSON(ToNode(value), Keys::JSON);
}

// Fills value from JSON text by JSON keys, with the rules of DecodeTOML.
template <class T>
base::Result<void> DecodeJSON(std::string_view text, T& value) {
  Node root = TRY(ParseJSON(text));
  std::string path;
  return FromNode(root, value, Keys::JSON, path);
}

namespace detail {

// Collects, per stored field of a record, its TOML key and how to copy the member.
struct FieldIndex {
  struct Entry {
    std::string key;
    void* addr;
    void (*copy)(void* dst, const void* src);
  };
  std::vector<Entry> entries;
  template <class M>
  void operator()(std::string_view name, M& member, std::string_view toml = {}, Opt = {}) {
    if (toml == "-") return;
    entries.push_back(
        {std::string(toml.empty() ? name : toml), &member,
         [](void* d, const void* s) { *static_cast<M*>(d) = *static_cast<const M*>(s); }});
  }
};

}  // namespace detail

// The TOML keys of a record type's stored fields, in declaration order.
template <Record T>
std::vector<std::string> TOMLKeys() {
  T probe{};
  detail::FieldIndex index;
  probe.fields(index);
  std::vector<std::string> keys;
  for (auto& e : index.entries) keys.push_back(std::move(e.key));
  return keys;
}

// Copies into dst, whole, every field of src whose TOML key is in keys; keys naming no field are
// ignored. Returns nothing: both records have the same type, so every copy succeeds.
template <Record T>
void CopyFieldsByKey(T& dst, const T& src, const std::set<std::string, std::less<>>& keys) {
  detail::FieldIndex to, from;
  dst.fields(to);
  const_cast<T&>(src).fields(from);
  for (size_t i = 0; i < to.entries.size(); i++) {
    if (keys.contains(to.entries[i].key))
      to.entries[i].copy(to.entries[i].addr, from.entries[i].addr);
  }
}

}  // namespace panel::codec
