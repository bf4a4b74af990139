#pragma once
// nlohmann's JSON parser, compiled once. Its parser and lexer are templates of a few thousand
// lines that every unit calling nlohmann::json::parse would instantiate and compile again (a
// few seconds each at -O2); the packages call these instead.
//
//   nlohmann::json j = base::ParseJSONText(body, /*allowExceptions=*/false);
//   if (j.is_discarded()) return base::Err("bad reply");

#include <nlohmann/json.hpp>
#include <string_view>

namespace panel::base {

// nlohmann::json::parse(text): bad JSON throws nlohmann's parse_error or, with allowExceptions
// false, gives a discarded value.
nlohmann::json ParseJSONText(std::string_view text, bool allowExceptions = true);
// The same for nlohmann::ordered_json, which keeps the members in the text's order.
nlohmann::ordered_json ParseOrderedJSONText(std::string_view text, bool allowExceptions = true);

}  // namespace panel::base
