#pragma once
// The suggestions of the account pickers ("/app/accounts/suggest"): a page's choice of an
// account is a select while the panel has at most kPickSelectMax accounts, and past that a text
// field (ui/account_pick) that asks this endpoint for the names starting with, then holding,
// what was typed. The answer is small whatever the host holds: at most kPickSuggestMax names.
// An administrator is answered from every account (kind "accounts"), every account and the
// pseudo-owner "admin" (kind "owners") or the host users no account has yet (kind "system");
// an account user only ever from its own name.
//
//   AccountPicker picker({.accounts = accountMgr});
//   handle("/app/accounts/suggest", requireAuth(guarded(picker, &AccountPicker::handleSuggest)));

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/session.h"
#include "internal/base/error.h"
#include "internal/httpd/http.h"
#include "internal/web/render.h"

namespace panel::i18n {
class Catalog;
}

namespace panel::account {
class Manager;
}

namespace panel::server {

class ImportableCache;

using web::kPickSelectMax;
// The most names one answer holds.
inline constexpr size_t kPickSuggestMax = 20;

// The names of all that hold lowered in any ASCII case, those starting with it first, each
// group in natural order of the names in lower case, cut to at most max; more says whether
// names were cut.
struct Suggestions {
  std::vector<std::string> names;
  bool more = false;

  template <class V>
  void fields(V& v) {
    v("Names", names, "", {.json = "names"});
    v("More", more, "", {.json = "more"});
  }
};
Suggestions suggestNames(const std::vector<std::string>& all, std::string_view lowered,
                         size_t max = kPickSuggestMax);

// The names a page hands a picker: all of them while they make a select, else none, as the
// picker is then a search field asking for its own (many): a page of a host with thousands of
// accounts builds no list it does not show.
struct PickerNames {
  std::vector<std::string> names;
  bool many = false;
};
// A non-empty first goes before the names.
PickerNames pickerNames(const std::vector<std::string>& all, std::string_view first = {});

// Whom a page lets own what it makes: an account, or also the administrator ("admin").
enum class PickOwners { accounts, accountsAndAdmin };

// A picker past kPickSelectMax accounts takes any text, so a page checks the owner typed there
// against the accounts it offered: nothing when typed is one of them (or "admin" where owners
// allow it), else the refusal in the asker's words ("There is no account named typed.").
std::optional<std::string> unknownOwner(const std::vector<std::string>& accounts,
                                        std::string_view typed, const i18n::Catalog& asker,
                                        PickOwners owners = PickOwners::accounts);

struct AccountPickerDeps {
  const account::Manager& accounts;
  // The host users that could become accounts.
  const ImportableCache& importable;
};

class AccountPicker {
 public:
  explicit AccountPicker(AccountPickerDeps deps) : deps(std::move(deps)) {}

  // GET with "q" (what was typed) and "kind"; answers {"names": [...], "more": bool}. An
  // account user asking for another kind than its own accounts is refused (403).
  void handleSuggest(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);

 private:
  AccountPickerDeps deps;
};

}  // namespace panel::server
