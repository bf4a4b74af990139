#pragma once
// Test support: a destination record from its type and TOML keys, as forms and records name
// them: Dest("sftp", {{"host", "h"}, {"user", "u"}, {"port", "2222"}}).

#include <cstdlib>
#include <map>
#include <string>
#include <type_traits>

#include "internal/model/backup.h"

namespace panel::backupdest::testing {

inline model::BackupDest Dest(std::string type,
                              const std::map<std::string, std::string>& keys = {}) {
  model::BackupDest d;
  d.Type = std::move(type);
  auto set = [&](const char*, auto& value, const char* key, auto&&...) {
    auto it = keys.find(key);
    if (it == keys.end()) return;
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
      value = it->second;
    } else {
      value = std::atoll(it->second.c_str());
    }
  };
  d.fields(set);
  return d;
}

}  // namespace panel::backupdest::testing
