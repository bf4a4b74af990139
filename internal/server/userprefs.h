#pragma once
// A login's interface preferences (state kind "userprefs", named by the login): the
// notification feed switch, the job-log view and the job window. The job pages write them;
// everything else only reads them through userPrefs.

#include <string_view>

#include "internal/model/user.h"
#include "internal/state/state.h"

namespace panel::server {

inline constexpr std::string_view kUserPrefsKind = "userprefs";

// The stored preferences of login; empty ones (all off, no format, no clearing time) when none
// are stored or the record cannot be read.
model::UserPrefs userPrefs(const state::Store& store, std::string_view login);

}  // namespace panel::server
