#pragma once
// The order people expect of names with numbers in them: runs of digits compare by their value,
// so "box2" comes before "box10" and "eth1" before "eth1.5". Lists of names a user scans (keys
// of generated files, mailboxes, zones, logins) sort by it.

#include <string_view>

namespace panel::base {

// Whether a comes before b with digit runs compared by value (leading zeros ignored) and every
// other byte as it is.
bool NaturalLess(std::string_view a, std::string_view b);

}  // namespace panel::base
