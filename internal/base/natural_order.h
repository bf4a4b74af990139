#pragma once
// The order people expect of names with numbers in them: runs of digits compare by their value,
// so "box2" comes before "box10" and "eth1" before "eth1.5". Lists of names a user scans (keys
// of generated files, mailboxes, zones, logins) sort by it. A list sorted many times over, as a
// folder of thousands of files, compares keys made once a name (AppendNaturalKey) instead.

#include <string>
#include <string_view>

namespace panel::base {

// Whether a comes before b with digit runs compared by value (leading zeros ignored) and every
// other byte as it is.
bool NaturalLess(std::string_view a, std::string_view b);

// Appends to keys the key of name under which plain byte order (of unsigned bytes) is
// NaturalLess's order: each run of digits as '0', its length without leading zeros and those
// digits, every other byte as it is. A '0' byte only ever starts a run, and a key holds no zero
// byte where its name holds none.
void AppendNaturalKey(std::string& keys, std::string_view name);

}  // namespace panel::base
