/*
 * Turns a plan's display name into a record identifier and keeps plans in the state store under
 * it. Save trims and checks the name before ID derives the key, while Get, Delete and Exists fold
 * the spelling they are given through ID, so spellings that fold alike reach the same record.
 * Writes and deletions go straight to the store; List and Get read through the decoded records
 * built over that same store.
 */
#include "internal/plan/plan.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "internal/base/go_format.h"

namespace panel::plan {
namespace {

constexpr std::string_view kKind = "plans";
constexpr std::string_view kDefaultName = "Default";
// Counted in bytes; validName admits ASCII alone, so bytes and characters agree for an accepted
// name.
constexpr size_t kMaxNameLength = 41;
constexpr int64_t kDefaultForwardDests = 10;

// The code point at s[i], advancing i; an invalid byte reads as U+FFFD, as Go's range does.
UChar32 nextRune(std::string_view s, size_t& i) {
  UChar32 c;
  int32_t at = static_cast<int32_t>(i);
  U8_NEXT(s.data(), at, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(at);
  return c < 0 ? 0xFFFD : c;
}

// s without Unicode white space at either end.
std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!u_isUWhiteSpace(nextRune(s, next))) break;
    begin = next;
  }
  s.remove_prefix(begin);
  // Walk forward remembering where the last non-space rune ends.
  size_t end = 0;
  // A multi-byte rune moves i past all its bytes, so end lies on a rune boundary. For "a b " it
  // becomes 1, stays there over the blank, becomes 3, and the last blank is cut.
  for (size_t i = 0; i < s.size();) {
    if (!u_isUWhiteSpace(nextRune(s, i))) end = i;
  }
  return s.substr(0, end);
}

bool isAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool validName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength || !isAlnum(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return isAlnum(c) || c == ' ' || c == '.' || c == '_' || c == '-';
  });
}

}  // namespace

std::string ID(std::string_view name) {
  name = trimSpace(name);
  std::string out;
  bool lastWasSeparator = false;
  for (size_t i = 0; i < name.size();) {
    // Folding comes before the ASCII test, so a non-ASCII rune whose lower case is ASCII is kept:
    // U+212A becomes k.
    UChar32 c = u_tolower(nextRune(name, i));
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
      lastWasSeparator = false;
    } else if (!out.empty() && !lastWasSeparator) {
      out += '-';
      lastWasSeparator = true;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

Manager::Manager(state::Store& store) : store(store), records(store, std::string(kKind)) {}

base::Result<void> Manager::EnsureDefault() {
  std::vector<std::string> names = TRY(store.List(kKind));
  if (!names.empty()) return {};
  model::Plan p;
  p.Name = kDefaultName;
  p.Language = "en";
  p.MaxForwardDests = kDefaultForwardDests;
  return Save(p);
}

base::Result<std::vector<model::Plan>> Manager::List() const { return records.List(); }

base::Result<model::Plan> Manager::Get(std::string_view name) const {
  return records.Get(ID(name));
}

base::Result<void> Manager::Save(model::Plan& p) {
  p.Name = std::string(trimSpace(p.Name));
  if (!validName(p.Name)) return base::Err("invalid plan name {}", base::Quote(p.Name));
  return state::Save(store, kKind, ID(p.Name), p);
}

base::Result<void> Manager::Delete(std::string_view name) {
  // Comparing identifiers refuses "DEFAULT" and "default!" too.
  if (ID(name) == ID(kDefaultName)) return base::Err("the Default plan cannot be deleted");
  return store.Delete(kKind, ID(name));
}

bool Manager::Exists(std::string_view name) const { return store.Exists(kKind, ID(name)); }

}  // namespace panel::plan
