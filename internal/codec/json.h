#pragma once
// Records as nlohmann JSON values, for the packages that already work in JSON values: the
// template data of pages (keyed by field names, as templates name them) and API replies (keyed
// by JSON keys). Include only where nlohmann is wanted anyway.

#include <nlohmann/json.hpp>

#include "internal/codec/codec.h"

namespace panel::codec {

// The tree as a JSON value keyed by the chosen names; times become RFC 3339 text.
nlohmann::ordered_json ToJSONValue(const Node& n, Keys keys);

// A record or value as template data: keyed by field name.
template <class T>
nlohmann::ordered_json TemplateData(const T& value) {
  return ToJSONValue(ToNode(value), Keys::Field);
}

}  // namespace panel::codec
