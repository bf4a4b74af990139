/*
 * Hands the text to nlohmann's parser for either document type; the null argument is its callback,
 * so nothing is filtered.
 */
#include "internal/base/json_parse.h"

namespace panel::base {

nlohmann::json ParseJSONText(std::string_view text, bool allowExceptions) {
  return nlohmann::json::parse(text, nullptr, allowExceptions);
}

nlohmann::ordered_json ParseOrderedJSONText(std::string_view text, bool allowExceptions) {
  return nlohmann::ordered_json::parse(text, nullptr, allowExceptions);
}

}  // namespace panel::base
