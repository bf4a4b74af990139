#include "internal/server/userprefs.h"

namespace panel::server {

model::UserPrefs userPrefs(const state::Store& store, std::string_view login) {
  auto prefs = state::Load<model::UserPrefs>(store, kUserPrefsKind, login);
  return prefs ? std::move(*prefs) : model::UserPrefs{};
}

}  // namespace panel::server
