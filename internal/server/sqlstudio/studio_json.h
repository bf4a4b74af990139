#pragma once
// The shared pieces of the SQL studio's two JSON APIs: the request body read with its members
// matched without regard to case, the error and success replies, the query helpers, and the
// statement results written straight into the reply (a 10,000-row result is the common large
// reply).

#include <cstdint>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/go_format.h"
#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/db/sqlui.h"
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
    if (text) j = base::ParseJSONText(*text, false);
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

inline void ok(httpd::ResponseWriter& w) {
  writeJSON(w, std::map<std::string, bool>{{"ok", true}});
}

// The first value of a query parameter.
inline std::string param(const httpd::Request& r, std::string_view key) {
  return r.URL.Query().Get(key);
}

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

// Query results written directly: a 10,000-row result is the common large reply. A result is
// its head ({"columns": null or the names), "rows": null or the rows, and its tail.
inline void appendResultHead(std::string& out, const std::vector<std::string>* columns) {
  out += "{\"columns\":";
  if (!columns) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < columns->size(); ++i) {
      if (i) out += ',';
      base::AppendQuoteJSON(out, (*columns)[i]);
    }
    out += ']';
  }
  out += ",\"rows\":";
}

// The most bytes writeResultRow writes for row.
template <class Row>
size_t resultRowRoom(const Row& row) {
  size_t n = 2 + row.size();  // the brackets and the commas, with one to spare
  for (const auto& cell : row) n += cell ? base::MaxQuotedJSON(cell->size()) : 4;
  return n;
}

// One row, its cells null or text, written at out (room for resultRowRoom bytes); the end of
// what it wrote. The room is made once per row rather than checked at every byte.
template <class Row>
char* writeResultRow(char* out, const Row& row) {
  *out++ = '[';
  for (size_t j = 0; j < row.size(); ++j) {
    if (j) *out++ = ',';
    if (row[j]) {
      out = base::WriteQuoteJSON(out, *row[j]);
    } else {
      std::memcpy(out, "null", 4);
      out += 4;
    }
  }
  *out++ = ']';
  return out;
}

template <class Row>
void appendResultRow(std::string& out, const Row& row) {
  size_t at = out.size();
  out.resize(at + resultRowRoom(row));
  out.resize(static_cast<size_t>(writeResultRow(out.data() + at, row) - out.data()));
}

inline void appendResultTail(std::string& out, int64_t affected, std::string_view message,
                             int64_t omitted) {
  out += ",\"affected\":" + std::to_string(affected) + ",\"message\":";
  base::AppendQuoteJSON(out, message);
  if (omitted > 0) out += ",\"omitted\":" + std::to_string(omitted);
  out += '}';
}

template <class Result>
void appendResult(std::string& out, const Result& r) {
  appendResultHead(out, r.Columns ? &*r.Columns : nullptr);
  if (!r.Rows) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < r.Rows->size(); ++i) {
      if (i) out += ',';
      appendResultRow(out, (*r.Rows)[i]);
    }
    out += ']';
  }
  appendResultTail(out, r.Affected, r.Message, r.Omitted);
}

// A script's results written into out as they are read, each as appendResult writes it,
// separated by commas. While a result's rows are written, out holds room past what is written,
// which its End or Drop gives back.
class ResultWriter final : public db::ResultSink {
 public:
  explicit ResultWriter(std::string& out) : out(out) {}

  void Columns(const std::vector<std::string>& names) override {
    begin();
    appendResultHead(out, &names);
    out += '[';
    open = true;
    rows = 0;
    used = out.size();
  }
  void Row(std::span<const db::CellView> cells) override {
    // Made by the row's own worst case past what is written: only that much is cleared for
    // it, while the string's capacity doubles beneath, so the text so far is copied a few times.
    size_t room = 1 + resultRowRoom(cells);
    if (out.size() < used + room) out.resize(used + room);
    char* at = out.data() + used;
    if (rows++) *at++ = ',';
    used = static_cast<size_t>(writeResultRow(at, cells) - out.data());
  }
  void End(int64_t affected, std::string_view message, int64_t omitted) override {
    if (open) {
      out.resize(used);
      out += ']';
    } else {
      begin();
      appendResultHead(out, nullptr);
      out += "null";
    }
    open = false;
    appendResultTail(out, affected, message, omitted);
  }
  void Drop() override {
    if (!open) return;
    out.resize(mark);
    --results;
    open = false;
  }

 private:
  void begin() {
    mark = out.size();
    if (results++) out += ',';
  }
  std::string& out;
  size_t mark = 0, results = 0, rows = 0;
  size_t used = 0;    // of out, by a result's rows
  bool open = false;  // a result with rows is being written
};

}  // namespace panel::server::studiojson
