/*
 * Serves the name suggestions of the account picker and the checks around it. A request is
 * narrowed by kind and by the session's role to one list of names, which is then filtered by the
 * typed text, ranked and cut to a maximum. Separate helpers decide whether a list is short enough
 * to offer whole and whether a typed owner is known.
 */
#include "internal/server/accounts/account_pick.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "internal/account/account.h"
#include "internal/base/natural_order.h"
#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"
#include "internal/server/accounts/importable.h"
#include "internal/server/respond.h"

namespace panel::server {
namespace {

void refuse(httpd::ResponseWriter& w, int status, std::string_view why) {
  writeJSONStatus(w, status, std::map<std::string, std::string>{{"error", std::string(why)}});
}

}  // namespace

// The search text must already be lower case, since only the names are folded here. Names that
// start with it come before names that merely contain it: "al" over bob, mal and Alice gives
// Alice, then mal. An empty text matches every name as a prefix. The groups hold pointers into the
// given list, and the result copies the names in their original case.
Suggestions suggestNames(const std::vector<std::string>& all, std::string_view lowered,
                         size_t max) {
  // Each group keeps the names with their folded form, which orders them as one reads them.
  using Keyed = std::pair<std::string, const std::string*>;
  std::vector<Keyed> starting, holding;
  for (const std::string& n : all) {
    std::string folded = base::ToLower(n);
    if (folded.starts_with(lowered))
      starting.emplace_back(std::move(folded), &n);
    else if (folded.find(lowered) != std::string::npos)
      holding.emplace_back(std::move(folded), &n);
  }
  auto natural = [](const Keyed& a, const Keyed& b) { return base::NaturalLess(a.first, b.first); };
  std::stable_sort(starting.begin(), starting.end(), natural);
  std::stable_sort(holding.begin(), holding.end(), natural);
  Suggestions out;
  for (const auto* group : {&starting, &holding})
    for (const Keyed& k : *group) {
      // Reached only when another match is waiting, so exactly max matches leave more unset.
      if (out.names.size() == max) {
        out.more = true;
        return out;
      }
      out.names.push_back(*k.second);
    }
  return out;
}

PickerNames pickerNames(const std::vector<std::string>& all, std::string_view first) {
  // The extra first entry counts towards the limit; a list of exactly kPickSelectMax entries is
  // still given whole, and one more gives no names at all.
  if (all.size() + (first.empty() ? 0 : 1) > kPickSelectMax) return {.names = {}, .many = true};
  PickerNames out;
  if (!first.empty()) out.names.emplace_back(first);
  out.names.insert(out.names.end(), all.begin(), all.end());
  return out;
}

// No value means the name is accepted. The comparison is exact, so a different case is refused
// even though the suggestions ignore case.
std::optional<std::string> unknownOwner(const std::vector<std::string>& accounts,
                                        std::string_view typed, const i18n::Catalog& asker,
                                        PickOwners owners) {
  if (owners == PickOwners::accountsAndAdmin && typed == "admin") return std::nullopt;
  if (std::find(accounts.begin(), accounts.end(), typed) != accounts.end()) return std::nullopt;
  return asker.T("pick.unknown", {"name", typed});
}

void AccountPicker::handleSuggest(httpd::ResponseWriter& w, httpd::Request& r,
                                  const auth::Session& s) {
  if (r.Method != "GET") return refuse(w, 405, "method not allowed");
  auto q = r.URL.Query();
  std::string kind = q.Get("kind");
  if (kind.empty()) kind = "accounts";
  if (kind != "accounts" && kind != "owners" && kind != "system")
    return refuse(w, 400, "unknown kind");
  // Other kinds are refused before any list is read, so a non-administrator learns nothing from
  // them.
  if (!s.IsAdmin() && kind != "accounts") return refuse(w, 403, "forbidden");
  std::string lowered = base::ToLower(base::TrimSpace(q.Get("q")));
  std::vector<std::string> names;
  // The host users' names are shared with the cache, not copied on every key stroke.
  std::shared_ptr<const ImportableSet> importable;
  // Points at the local list, which is filled below, or at the shared set; importable keeps that
  // set alive until the search is done.
  const std::vector<std::string>* from = &names;
  if (!s.IsAdmin()) {
    // Other users search a list holding just their own name, whatever they type.
    names.push_back(s.User);
  } else if (kind == "system") {
    auto got = deps.importable.Get();
    if (!got) return refuse(w, 500, got.error().message());
    importable = std::move(*got);
    from = &importable->names;
  } else {
    auto got = deps.accounts.Names();
    if (!got) return refuse(w, 500, got.error().message());
    names = std::move(*got);
    // Appending at the end is enough, as suggestNames sorts the matches.
    if (kind == "owners") names.push_back("admin");
  }
  Suggestions found = suggestNames(*from, lowered);
  // The answer depends on the session and on the current accounts, so it must not be reused from a
  // cache.
  w.Header().Set("Cache-Control", "no-store");
  writeJSON(w, found);
}

}  // namespace panel::server
