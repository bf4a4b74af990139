/*
 * Turns TOML and JSON text into trees of Node and back. Parsing goes through toml++ or
 * nlohmann::json, whose trees fromToml and fromJSON copy into nodes; writing walks the nodes and
 * appends to one output string. Encoder and Decoder connect a record's field list to such a tree,
 * the decoder keeping a dotted path that names the key in an error. Parse exceptions of the two
 * libraries are turned into error results in ParseTOML and ParseJSON.
 */
#include "internal/codec/codec.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "internal/base/go_format.h"
#include "internal/base/json_parse.h"
#include "internal/base/utf8.h"
#include "internal/codec/json.h"

// These match the extern declarations in the header, which leave the linker to find the code here.
// A template of std can't be instantiated from inside panel::codec, so they stand at global scope.
template class std::vector<panel::codec::Node>;
template class std::vector<panel::codec::Member>;

namespace panel::codec {
namespace {

using Kind = Node::Kind;

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean";
    case Kind::Int:
      return "integer";
    case Kind::Float:
      return "float";
    case Kind::String:
      return "string";
    case Kind::Time:
      return "date-time";
    case Kind::Array:
      return "array";
    case Kind::Table:
      return "table";
  }
  return "value";
}

// An empty array is not one: it has no element to put under a [[header]] and is written inline as
// []. A single element that is no table sends the whole array inline too.
bool isArrayOfTables(const Node& n) {
  if (n.kind != Kind::Array || n.items.empty()) return false;
  for (const Node& e : n.items)
    if (e.kind != Kind::Table) return false;
  return true;
}

bool isBareKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  return true;
}

// A TOML basic string: the escapes of the TOML grammar, control characters as \u00XX. TOML text
// is UTF-8 and the reader refuses a whole file for one stray byte, so bytes that are not UTF-8
// become U+FFFD: callers refuse such text earlier, this only keeps every file readable.
void quoteTOML(std::string& out, std::string_view raw) {
  std::string repaired;
  std::string_view s = raw;
  if (!base::ValidUTF8(raw)) s = repaired = base::ToValidUTF8(raw);
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// A key such as a.b is quoted, since a bare dot would make TOML read it as a path of two keys.
void writeKey(std::string& out, std::string_view k) {
  if (isBareKey(k)) {
    out += k;
  } else {
    quoteTOML(out, k);
  }
}

std::string formatFloat(double f) {
  if (std::isnan(f)) return "nan";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  // A whole number may be printed without a point: 3 becomes 3.0 so that it is read back as a
  // float and not an integer, while 1e+20 already counts as one.
  std::string s = fmt::format("{}", f);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Decides for inline and headed tables alike whether a member is written. An empty toml name and a
// null value are left out, and an empty value only when the field asks for it.
bool stored(const Member& m) {
  return !m.toml.empty() && m.value.kind != Kind::Null && !(m.omitEmpty && m.value.IsEmpty());
}

void writeInline(std::string& out, const Node& n);

// Reached for tables inside an array that is written inline, since writeTable gives other tables a
// header. Members a and b give { a = 1, b = 2 }; with nothing stored the result is {}.
void writeInlineTable(std::string& out, const Node& n) {
  out += '{';
  bool first = true;
  for (const Member& m : n.members) {
    if (!stored(m)) continue;
    out += first ? " " : ", ";
    first = false;
    writeKey(out, m.toml);
    out += " = ";
    writeInline(out, m.value);
  }
  out += first ? "}" : " }";
}

void writeInline(std::string& out, const Node& n) {
  switch (n.kind) {
    case Kind::Null:
      break;
    case Kind::Bool:
      out += n.b ? "true" : "false";
      break;
    case Kind::Int:
      out += std::to_string(n.i);
      break;
    case Kind::Float:
      out += formatFloat(n.f);
      break;
    case Kind::String:
      quoteTOML(out, n.s);
      break;
    case Kind::Time:
      out += n.t.RFC3339Nano();
      break;
    case Kind::Array:
      out += '[';
      for (size_t i = 0; i < n.items.size(); i++) {
        if (i) out += ", ";
        writeInline(out, n.items[i]);
      }
      out += ']';
      break;
    case Kind::Table:
      writeInlineTable(out, n);
      break;
  }
}

// Writes the members in two passes. Plain values come first because TOML assigns a key to the
// latest header above it, so a value written after a sub-table would end up in that sub-table. The
// path is the full dotted name for headers; depth only sets the indent, two blanks a level.
void writeTable(std::string& out, const Node& t, const std::string& path, int depth) {
  std::string indent(2 * depth, ' ');
  for (const Member& m : t.members) {
    if (!stored(m) || m.value.kind == Kind::Table || isArrayOfTables(m.value)) continue;
    out += indent;
    writeKey(out, m.toml);
    out += " = ";
    writeInline(out, m.value);
    out += '\n';
  }
  std::string headerIndent(2 * depth, ' ');
  for (const Member& m : t.members) {
    if (!stored(m)) continue;
    bool table = m.value.kind == Kind::Table;
    if (!table && !isArrayOfTables(m.value)) continue;
    // With path site and key a.b this gives site."a.b", the quotes keeping the key's own dot apart
    // from the separators.
    std::string sub = path;
    if (!sub.empty()) sub += '.';
    writeKey(sub, m.toml);
    // An empty map has nothing to say (a record always has fields, and so a header).
    if (table && m.value.members.empty()) continue;
    auto header = [&](const char* open, const char* close) {
      if (!out.empty()) out += '\n';
      out += headerIndent + open + sub + close + "\n";
    };
    if (table) {
      header("[", "]");
      writeTable(out, m.value, sub, depth + 1);
    } else {
      for (const Node& e : m.value.items) {
        // Elements share the same sub path: TOML attaches a sub-table such as [site.tls] to the
        // latest [[site]] above it, so an element must be finished before the next header.
        header("[[", "]]");
        writeTable(out, e, sub, depth + 1);
      }
    }
  }
}

Node fromToml(const toml::node& n) {
  Node out;
  if (auto* t = n.as_table()) {
    out.kind = Kind::Table;
    for (const auto& [k, v] : *t) {
      Member m;
      m.field = m.toml = m.json = std::string(k.str());
      m.value = fromToml(v);
      out.members.push_back(std::move(m));
    }
  } else if (auto* a = n.as_array()) {
    out.kind = Kind::Array;
    for (const auto& e : *a) out.items.push_back(fromToml(e));
  } else if (auto* s = n.as_string()) {
    out.kind = Kind::String;
    out.s = s->get();
  } else if (auto* i = n.as_integer()) {
    out.kind = Kind::Int;
    out.i = i->get();
  } else if (auto* f = n.as_floating_point()) {
    out.kind = Kind::Float;
    out.f = f->get();
  } else if (auto* b = n.as_boolean()) {
    out.kind = Kind::Bool;
    out.b = b->get();
  } else if (auto* dt = n.as_date_time()) {
    const toml::date_time& v = dt->get();
    // The offset comes in minutes and FromCivil is given seconds: +02:00 is 120 minutes, so 7200.
    // A date-time without an offset is taken with offset 0.
    int32_t off = v.offset ? v.offset->minutes * 60 : 0;
    out.kind = Kind::Time;
    out.t =
        base::Time::FromCivil({v.date.year, v.date.month, v.date.day, v.time.hour, v.time.minute,
                               v.time.second, static_cast<int32_t>(v.time.nanosecond)},
                              off);
  } else if (auto* d = n.as_date()) {
    const toml::date& v = d->get();
    out.kind = Kind::Time;
    out.t = base::Time::FromCivil({v.year, v.month, v.day, 0, 0, 0, 0});
  } else if (auto* tm = n.as_time()) {
    // A bare time of day has no instant; keep its text so a string field can take it.
    const toml::time& v = tm->get();
    out.kind = Kind::String;
    out.s = fmt::format("{:02}:{:02}:{:02}", v.hour, v.minute, v.second);
  }
  return out;
}

void writeJSON(std::string& out, const Node& n, Keys keys) {
  switch (n.kind) {
    case Kind::Null:
      out += "null";
      break;
    case Kind::Bool:
      out += n.b ? "true" : "false";
      break;
    case Kind::Int:
      out += std::to_string(n.i);
      break;
    case Kind::Float:
      out += std::isfinite(n.f) ? fmt::format("{}", n.f) : "null";
      break;
    case Kind::String:
      out += base::QuoteJSON(n.s);
      break;
    case Kind::Time:
      out += base::QuoteJSON(n.t.RFC3339Nano());
      break;
    case Kind::Array:
      out += '[';
      for (size_t i = 0; i < n.items.size(); i++) {
        if (i) out += ',';
        writeJSON(out, n.items[i], keys);
      }
      out += ']';
      break;
    case Kind::Table: {
      out += '{';
      bool first = true;
      for (const Member& m : n.members) {
        const std::string& key = m.Key(keys);
        if (key.empty()) continue;
        // Only the JSON naming honours this option; under the other namings an empty value stays
        // in the output.
        if (keys == Keys::JSON && m.jsonOmitEmpty && m.value.IsEmpty()) continue;
        if (!first) out += ',';
        first = false;
        out += base::QuoteJSON(key);
        out += ':';
        writeJSON(out, m.value, keys);
      }
      out += '}';
      break;
    }
  }
}

// Copies the library's tree into nodes. nlohmann::json keeps object keys sorted, so the members
// come in key order and not in the order of the text.
Node fromJSON(const nlohmann::json& j) {
  Node out;
  switch (j.type()) {
    case nlohmann::json::value_t::object:
      out.kind = Kind::Table;
      for (const auto& [k, v] : j.items()) {
        Member m;
        m.field = m.toml = m.json = k;
        m.value = fromJSON(v);
        out.members.push_back(std::move(m));
      }
      break;
    case nlohmann::json::value_t::array:
      out.kind = Kind::Array;
      for (const auto& e : j) out.items.push_back(fromJSON(e));
      break;
    case nlohmann::json::value_t::string:
      out.kind = Kind::String;
      out.s = j.get<std::string>();
      break;
    case nlohmann::json::value_t::boolean:
      out.kind = Kind::Bool;
      out.b = j.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer:
      out.kind = Kind::Int;
      out.i = j.get<int64_t>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      out.kind = Kind::Int;
      out.i = static_cast<int64_t>(j.get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      out.kind = Kind::Float;
      out.f = j.get<double>();
      break;
    default:
      break;
  }
  return out;
}

}  // namespace

// Keep these in step with the extern template lines in the header: a type declared there but not
// instantiated here can fail at link time in units that use it.
template Node ToNode<bool>(const bool&);
template base::Result<void> FromNode<bool>(const Node&, bool&, Keys, std::string&);
template Node ToNode<int>(const int&);
template base::Result<void> FromNode<int>(const Node&, int&, Keys, std::string&);
template Node ToNode<int64_t>(const int64_t&);
template base::Result<void> FromNode<int64_t>(const Node&, int64_t&, Keys, std::string&);
template Node ToNode<double>(const double&);
template base::Result<void> FromNode<double>(const Node&, double&, Keys, std::string&);
template Node ToNode<std::string>(const std::string&);
template base::Result<void> FromNode<std::string>(const Node&, std::string&, Keys, std::string&);
template Node ToNode<base::Time>(const base::Time&);
template base::Result<void> FromNode<base::Time>(const Node&, base::Time&, Keys, std::string&);
template Node ToNode<std::vector<std::string>>(const std::vector<std::string>&);
template base::Result<void> FromNode<std::vector<std::string>>(const Node&, std::vector<std::string>&, Keys, std::string&);
template Node ToNode<std::map<std::string, std::string>>(const std::map<std::string, std::string>&);
template base::Result<void> FromNode<std::map<std::string, std::string>>(const Node&, std::map<std::string, std::string>&, Keys, std::string&);

// Member is only declared where Node is defined; here it is complete, as copying and destroying
// the vector of members requires. The noexcept moves let a growing vector move whole subtrees
// rather than copy them.
Node::Node(const Node&) = default;
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(const Node&) = default;
Node& Node::operator=(Node&&) noexcept = default;
Node::~Node() = default;

bool Node::IsEmpty() const {
  switch (kind) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return !b;
    case Kind::Int:
      return i == 0;
    case Kind::Float:
      return f == 0;
    case Kind::String:
      return s.empty();
    case Kind::Time:
      return t.IsZero();
    case Kind::Array:
      return items.empty();
    // A present record is never empty (Go's omitempty keeps structs); an empty map is.
    case Kind::Table:
      return members.empty();
  }
  return true;
}

const Node* Node::Find(std::string_view key, Keys keys) const {
  for (const Member& m : members)
    if (m.Key(keys) == key) return &m.value;
  return nullptr;
}

// An empty result means that the field is left out under this naming, and the writers test for
// that.
const std::string& Member::Key(Keys keys) const {
  switch (keys) {
    case Keys::TOML:
      return toml;
    case Keys::JSON:
      return json;
    case Keys::Field:
      break;
  }
  return field;
}

std::string WriteTOML(const Node& root) {
  std::string out;
  writeTable(out, root, "", 0);
  return out;
}

base::Result<Node> ParseTOML(std::string_view text) {
  try {
    toml::table t = toml::parse(text);
    return fromToml(t);
  } catch (const toml::parse_error& e) {
    return base::Err("toml: line {}: {}", e.source().begin.line, e.description());
  }
}

std::string WriteJSON(const Node& root, Keys keys) {
  std::string out;
  writeJSON(out, root, keys);
  return out;
}

base::Result<Node> ParseJSON(std::string_view text) {
  try {
    return fromJSON(base::ParseJSONText(text));
  } catch (const nlohmann::json::exception& e) {
    return base::Err("json: {}", e.what());
  }
}

namespace detail {

// Settles the names of a field: an empty key falls back to the field name and "-" becomes an empty
// string, the mark by which stored and writeJSON skip it. Name MaxSize with toml max_size and no
// JSON option gives max_size in TOML and MaxSize in JSON.
void Encoder::add(std::string_view name, std::string_view toml, const Opt& o, Node value) {
  Member& m = out.members.emplace_back();
  m.field = name;
  m.toml = toml.empty() ? std::string(name) : toml == "-" ? std::string() : std::string(toml);
  m.json = o.json.empty()  ? std::string(name)
           : o.json == "-" ? std::string()
                           : std::string(o.json);
  m.omitEmpty = o.omitEmpty;
  m.jsonOmitEmpty = o.jsonOmitEmpty;
  m.value = std::move(value);
}

const Node* Decoder::enter(std::string_view name, std::string_view toml, const Opt& o) {
  std::string_view key = name;
  if (keys == Keys::TOML) key = toml.empty() ? name : toml;
  if (keys == Keys::JSON) key = o.json.empty() ? name : o.json;
  if (key == "-") return nullptr;
  const Node* n = in.Find(key, keys);
  if (n == nullptr) return nullptr;
  // The path grows only for a key that was found. The caller cuts it back after a success and
  // leaves it after a failure, when the message has already been made from it.
  if (!path.empty()) path += '.';
  path += key;
  return n;
}

// For path limits.cpu and a string where an integer is wanted, the message reads toml: key
// "limits.cpu": cannot decode string into integer.
base::Result<void> mismatch(const Node& n, std::string_view want, Keys keys,
                            const std::string& path) {
  return base::Err("{}: key \"{}\": cannot decode {} into {}", keys == Keys::JSON ? "json" : "toml",
                   path, kindName(n.kind), want);
}

// The whole text must be a decimal integer that fits int64_t: -80 is taken, while an empty key,
// 80x, +80 and a number out of range are refused.
base::Result<int64_t> mapKeyToInt(std::string_view key, Keys keys, const std::string& path) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
  if (ec != std::errc() || end != key.data() + key.size())
    return base::Err("{}: key \"{}\": map key {} is not an integer",
                     keys == Keys::JSON ? "json" : "toml", path, base::Quote(key));
  return v;
}

}  // namespace detail
}  // namespace panel::codec

namespace panel::codec {

// Builds a JSON value rather than text. ordered_json keeps the fields in the order of the tree.
// Unlike writeJSON it doesn't look at jsonOmitEmpty, so empty fields are present.
nlohmann::ordered_json ToJSONValue(const Node& n, Keys keys) {
  switch (n.kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return n.b;
    case Kind::Int:
      return n.i;
    case Kind::Float:
      return n.f;
    case Kind::String:
      return n.s;
    case Kind::Time:
      return n.t.RFC3339Nano();
    case Kind::Array: {
      nlohmann::ordered_json a = nlohmann::ordered_json::array();
      for (const Node& e : n.items) a.push_back(ToJSONValue(e, keys));
      return a;
    }
    case Kind::Table: {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      for (const Member& m : n.members) {
        const std::string& key = m.Key(keys);
        if (!key.empty()) o[key] = ToJSONValue(m.value, keys);
      }
      return o;
    }
  }
  return nullptr;
}

}  // namespace panel::codec
