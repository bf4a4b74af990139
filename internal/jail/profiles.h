#pragma once
// Jail profiles: the named records (kind "jailprofiles") that say which jailkit sections and
// extra programs a cage receives. Many accounts share one; an account names its profile by the
// text it was given, and the record is found by the slug of that text. The record "default" is
// made on demand and cannot be deleted; a store without it falls back to the built-in sections.
//
//   model::JailProfile p = jail::LookupProfile(store, acct.JailProfile);
//   TRY(jail::BuildCage(..., p.Sections, p.Extra, log));

#include <string>
#include <string_view>
#include <vector>

#include "internal/model/user.h"
#include "internal/state/state.h"

namespace panel::jail {

inline constexpr std::string_view kProfileKind = "jailprofiles";

// The record name of a profile name: lower-cased, every run of characters other than a-z and
// 0-9 one "-", no "-" at either end ("Web Dev!!" -> "web-dev"; may be empty).
std::string jailSlug(std::string_view name);

// The sections a saved profile may hold, in the order the page offers them.
const std::vector<std::string>& SelectableSections();

// The built-in default profile: "default" with the default sections and no extras.
model::JailProfile BuiltinProfile();

// Saves the default profile when the kind holds no record (a save failure is not reported).
void ensureDefaultJailProfile(state::Store& store);

// The profile of an account's profile text: the record of its slug, else the record "default",
// else the built-in default.
model::JailProfile LookupProfile(const state::Store& store, std::string_view name);

// The Name of every profile record that loads, in record-name order (after
// ensureDefaultJailProfile).
std::vector<std::string> jailProfileNames(state::Store& store);

}  // namespace panel::jail
