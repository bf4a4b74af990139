#pragma once
// Template data from JSON: records and view models reach templates as JSON documents (the
// record codec writes them keyed by the records' own field names), turned into Values here.
// Integers stay integers, other numbers become floats, objects become maps.
//
//   TRY(set.Execute(out, "page", tmpl::FromJSON(codec::TemplateData(view))));

#include <nlohmann/json_fwd.hpp>

#include "internal/tmpl/tmpl.h"

namespace panel::tmpl {

Value FromJSON(const nlohmann::json& j);
Value FromJSON(const nlohmann::ordered_json& j);

}  // namespace panel::tmpl
