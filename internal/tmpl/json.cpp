/*
 * Converts a parsed JSON document to a template Value by recursion over its type tags. Both
 * FromJSON overloads run the same template, so sorted and insertion-ordered documents follow the
 * same rules.
 */
#include "internal/tmpl/json.h"

#include <cstdint>
#include <nlohmann/json.hpp>

namespace panel::tmpl {

namespace {

template <class J>
Value convert(const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return j.template get<bool>();
    case nlohmann::json::value_t::number_integer:
      return j.template get<int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.template get<uint64_t>();
      // Values above INT64_MAX do not fit the signed integer: 9223372036854775808 becomes a
      // double, while 42 stays an integer.
      if (u > static_cast<uint64_t>(INT64_MAX)) return static_cast<double>(u);
      return static_cast<int64_t>(u);
    }
    case nlohmann::json::value_t::number_float:
      return j.template get<double>();
    case nlohmann::json::value_t::string:
      return j.template get_ref<const std::string&>();
    case nlohmann::json::value_t::array: {
      List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(convert(e));
      return l;
    }
    case nlohmann::json::value_t::object: {
      // An ordered object's keys come in its own order: sorted once, not one by one.
      std::vector<Map::value_type> entries;
      entries.reserve(j.size());
      for (const auto& [k, e] : j.items()) entries.emplace_back(k, convert(e));
      return Map(std::move(entries));
    }
    default:
      // JSON null lands here, as do the library's binary and discarded kinds, and becomes a null
      // Value.
      return nullptr;
  }
}

}  // namespace

Value FromJSON(const nlohmann::json& j) { return convert(j); }
Value FromJSON(const nlohmann::ordered_json& j) { return convert(j); }

}  // namespace panel::tmpl
