#pragma once
// Hosting plans in the state store: kind "plans", one record per plan, named by the identifier
// ID derives from the plan's display name. The "Default" plan is created on a fresh install and
// can be edited but never deleted.
//
//   plan::Manager plans(store);
//   model::Plan p = TRY(plans.Get(account.Plan));
//
// Display names that share an identifier ("Gold Plan", "gold-plan") share one record: the later
// save wins.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/model/account.h"
#include "internal/state/decoded.h"
#include "internal/state/state.h"

namespace panel::plan {

// The record name of a plan name: trimmed and lower-cased, ASCII letters and digits kept, every
// run of other characters one "-", no "-" at either end. "Gold Plan" gives "gold-plan"; the
// result is empty for a name without ASCII letters or digits.
std::string ID(std::string_view name);

class Manager {
 public:
  explicit Manager(state::Store& store);

  // Creates the Default plan when no plan record exists at all.
  base::Result<void> EnsureDefault();
  // Every plan, by ascending identifier.
  base::Result<std::vector<model::Plan>> List() const;
  // The plan of a name (any spelling with the same identifier).
  base::Result<model::Plan> Get(std::string_view name) const;
  // Trims p.Name in place, checks it (a letter or digit, then up to 40 letters, digits, blanks,
  // dots, underscores or hyphens) and writes the plan under its identifier.
  base::Result<void> Save(model::Plan& p);
  // Deletes the plan of a name; the Default plan is refused. A missing plan is no error.
  base::Result<void> Delete(std::string_view name);
  // Whether a plan record exists for the name.
  bool Exists(std::string_view name) const;

 private:
  state::Store& store;
  // Every account's effective plan reads its plan record: the Users list reads thousands.
  state::DecodedRecords<model::Plan> records;
};

}  // namespace panel::plan
