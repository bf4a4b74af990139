#pragma once
// The rules for names that account users may host as zones, and registrable domains from the
// public-suffix list.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace panel::dns {

// The registrable domain of name (public suffix plus one label); the canonical name itself
// when the list yields none.
std::string Registrable(std::string_view name);
// Whether name is itself a public suffix (ICANN and private entries alike).
bool isPublicSuffix(std::string_view name);
// Checks a zone name against the host-name rule, the public suffixes and the block list.
base::Result<void> ValidateZoneNameRules(std::string_view name,
                                         const std::vector<std::string>& blocklist);

}  // namespace panel::dns
