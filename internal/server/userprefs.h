#pragma once
// The records every area keeps of a login: its profile (state kind "profiles", named by the
// login: contact details, language, notification switches), read and changed through
// userProfile, saveProfile and updateProfile, and its interface preferences (kind
// "userprefs": the notification feed switch, the job-log view and the job window), which the
// job pages write and everything else only reads through userPrefs. Also the two helpers the
// forms that edit a profile share: validEmailAddr and nodeValue.

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/codec/codec.h"
#include "internal/model/user.h"
#include "internal/state/state.h"
#include "internal/tmpl/tmpl.h"

namespace panel::server {

inline constexpr std::string_view kProfileKind = "profiles";

// The stored profile of login, or an empty one when none is stored or it cannot be read.
model::Profile userProfile(const state::Store& store, std::string_view login);
// Stores profile as login's, with Updated set to now.
base::Result<void> saveProfile(state::Store& store, std::string_view login, model::Profile profile);
// Loads login's profile, lets change edit it and saves it, holding login's profile lock from the
// load to the save so that two changes at once both land. change returns an error text to
// refuse (nothing is saved) or "" to save.
base::Result<void> updateProfile(state::Store& store, std::string_view login,
                                 const std::function<std::string(model::Profile&)>& change);

// A record as template data keyed by field names (codec::ToNode of the record); times as RFC
// 3339 text.
tmpl::Value nodeValue(const codec::Node& n);

// Whether text is exactly one RFC 5322 address: "local@domain", or a display name followed by
// such an address in angle brackets.
bool validEmailAddr(std::string_view text);

inline constexpr std::string_view kUserPrefsKind = "userprefs";

// The stored preferences of login; empty ones (all off, no format, no clearing time) when none
// are stored or the record cannot be read.
model::UserPrefs userPrefs(const state::Store& store, std::string_view login);

}  // namespace panel::server
