#pragma once
// The plan settings catalog: one ordered row per setting of a plan, saying which TOML key it
// edits, whether it is a number, a switch or drawn by the page itself, on which tab of the plans
// page and in which group of the account page it shows, and its wording (translation keys). The
// plans page and the account overrides both draw from it, so no setting is editable on a plan
// and missing on an account. Alongside: the plan form reader, copy names, and the IP addresses a
// plan gives its accounts.
//
//   for (const plan::SettingRow& r : plan::RowsFor(tr, "limits", p, p, {}, gates, false)) ...

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/account.h"

namespace panel::plan {

// Translation keys of a row's label and hint; Mono is a literal shown in a code font between
// the translated Pre and Post.
struct Wording {
  std::string_view Label, Hint, Pre, Mono, Post;
};

struct Setting {
  std::string_view Key;    // TOML key of the Plan field
  std::string_view Kind;   // "int", "bool" or "custom"
  std::string_view Group;  // plans page tab: limits, perms, mysql, postgres, basics, res
  std::string_view Acct;   // account page group: limits, perms, mysql, res; empty: not shown
  int64_t Max = 0;         // upper bound of the number input; 0: none
  int64_t Default = 0;     // what a plan value of 0 means; 0: unlimited
  std::string_view Field;  // form field name when it differs from Key
  bool Invert = false;     // the form asks the positive question of a negative field
  std::string_view Gate;   // feature that must be on for the row to show; empty: always
  bool Custom = false;     // drawn by the page itself, never listed by RowsFor
  Wording Plan;
  Wording Account;
};

// The 37 rows in display order.
std::span<const Setting> Catalog();

// A catalog row resolved for one page.
struct SettingRow {
  Setting S;
  std::string Label, Hint, HintPre, HintMono, HintPost;
  int64_t PlanVal = 0;  // in the first plan given
  bool PlanOn = false;
  int64_t Val = 0;  // in the second plan given
  bool On = false;
  std::string Name;       // form field name
  bool Override = false;  // the key is overridden on the account
};

using Translate = std::function<std::string(std::string_view key)>;
// Feature gates by name ("python", "node", "apps").
using Gates = std::map<std::string, bool, std::less<>>;
Gates MakeGates(bool appsEnabled, bool pythonEnabled, bool nodeEnabled);

// The non-custom rows of a group (Acct on the account page, Group otherwise) whose gate is on,
// resolved against plan (PlanVal/PlanOn) and shown (Val/On).
std::vector<SettingRow> RowsFor(const Translate& tr, std::string_view group,
                                const model::Plan& plan, const model::Plan& shown,
                                const std::set<std::string, std::less<>>& overridden,
                                const Gates& gates, bool accountPage);
SettingRow ResolveRow(const Translate& tr, const Setting& s, const model::Plan& plan,
                      const model::Plan& shown,
                      const std::set<std::string, std::less<>>& overridden, bool accountPage);

// The number (switch) of the plan field with that TOML key; 0 (off) for no plan, no such key
// or a field of another kind.
int64_t PlanInt(const model::Plan* p, std::string_view key);
bool PlanBool(const model::Plan* p, std::string_view key);

// The values of a form field, in form order (empty when absent).
using FormValues = std::function<std::vector<std::string>(std::string_view field)>;
// A plan read from the plans form (also the override values of the account form): numbers
// below 0 or not numbers are 0; a switch is on only for "on"; inverted switches are negated.
model::Plan ParsePlanForm(const FormValues& form);

// candidate, or candidate " 2", " 3", ... : the first whose identifier no plan has.
std::string UniqueName(std::string_view candidate, const std::vector<model::Plan>& plans);
// The first four names joined by ", ", then "…" when there are more.
std::string NamesPreview(const std::vector<std::string>& names);

struct IPOption {
  std::string IP;
  bool Checked = false;
};
// One option per server IPv4 address, ticked when the plan allows it.
std::vector<IPOption> IPOptions(const std::vector<std::string>& serverIPs,
                                const std::vector<std::string>& allowed);
// The IPv6 addresses for binding: none with IPv6 off; all for administrators and plans with
// all_ips; else the server's addresses the plan lists, in server order.
std::vector<std::string> BindIP6s(const model::Plan& p, bool admin, bool ipv6Enabled,
                                  const std::vector<std::string>& serverIP6s);

}  // namespace panel::plan
