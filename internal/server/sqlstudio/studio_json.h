#pragma once
// The shared pieces of the SQL studio's two JSON APIs: the request body read with its members
// matched without regard to case, the error and success replies, the query helpers, and the
// statement results written straight into the reply (a 10,000-row result is the common large
// reply).

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/httpd/http.h"
#include "internal/server/respond.h"

namespace panel::server::studiojson {

using json = nlohmann::json;

// The request body's members, matched without regard to case; a member of the wrong type
// reads as empty.
class Body {
 public:
  explicit Body(httpd::Request& r) {
    auto text = httpd::ReadAll(*r.Body);
    if (text) j = json::parse(*text, nullptr, false);
    if (!j.is_object()) j = json::object();
  }
  explicit Body(json v) : j(v.is_object() ? std::move(v) : json::object()) {}

  const json* find(std::string_view key) const {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (base::EqualFold(it.key(), key)) return &*it;
    }
    return nullptr;
  }
  std::string str(std::string_view key) const {
    const json* v = find(key);
    return v && v->is_string() ? v->get<std::string>() : "";
  }
  bool flag(std::string_view key) const {
    const json* v = find(key);
    return v && v->is_boolean() && v->get<bool>();
  }
  std::map<std::string, std::string> strings(std::string_view key) const {
    return stringsOf(find(key));
  }
  std::map<std::string, bool> flags(std::string_view key) const {
    std::map<std::string, bool> out;
    const json* v = find(key);
    if (!v || !v->is_object()) return out;
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it->is_boolean()) out[it.key()] = it->get<bool>();
    }
    return out;
  }
  std::vector<std::map<std::string, std::string>> stringMaps(std::string_view key) const {
    std::vector<std::map<std::string, std::string>> out;
    const json* v = find(key);
    if (!v || !v->is_array()) return out;
    for (const json& item : *v) out.push_back(stringsOf(&item));
    return out;
  }

 private:
  static std::map<std::string, std::string> stringsOf(const json* v) {
    std::map<std::string, std::string> out;
    if (!v || !v->is_object()) return out;
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it->is_string()) out[it.key()] = it->get<std::string>();
    }
    return out;
  }
  json j;
};

inline void fail(httpd::ResponseWriter& w, std::string_view msg) {
  writeJSON(w, std::map<std::string, std::string>{{"error", std::string(msg)}});
}

inline void ok(httpd::ResponseWriter& w) { writeJSON(w, std::map<std::string, bool>{{"ok", true}}); }

// The first value of a query parameter.
inline std::string param(const httpd::Request& r, std::string_view key) { return r.URL.Query().Get(key); }

// A decimal integer of a query value; 0 when it is none.
inline int64_t number(std::string_view s) {
  int64_t v = 0;
  bool neg = s.starts_with('-');
  if (neg) s.remove_prefix(1);
  if (s.empty() || s.size() > 18) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

// Query results written directly: a 10,000-row result is the common large reply.
template <class Result>
void appendResult(std::string& out, const Result& r) {
  out += "{\"columns\":";
  if (!r.Columns) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < r.Columns->size(); ++i) {
      if (i) out += ',';
      base::AppendQuoteJSON(out, (*r.Columns)[i]);
    }
    out += ']';
  }
  out += ",\"rows\":";
  if (!r.Rows) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < r.Rows->size(); ++i) {
      if (i) out += ',';
      out += '[';
      const auto& row = (*r.Rows)[i];
      for (size_t j = 0; j < row.size(); ++j) {
        if (j) out += ',';
        if (row[j]) {
          base::AppendQuoteJSON(out, *row[j]);
        } else {
          out += "null";
        }
      }
      out += ']';
    }
    out += ']';
  }
  out += ",\"affected\":" + std::to_string(r.Affected) + ",\"message\":";
  base::AppendQuoteJSON(out, r.Message);
  if (r.Omitted > 0) out += ",\"omitted\":" + std::to_string(r.Omitted);
  out += '}';
}


}  // namespace panel::server::studiojson
