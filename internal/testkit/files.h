#pragma once
// File helpers the tests of several packages share.

#include <string>

namespace panel::testkit {

// Sets the access and modification times of path an hour back, as if it had last changed long
// ago: what a cache that trusts only settled stamps needs before it keeps anything. False when
// the times could not be set.
bool Backdate(const std::string& path);

}  // namespace panel::testkit
