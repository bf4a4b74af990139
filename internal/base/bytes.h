#pragma once
// Sizes for people, in the one unit every page, log line and script of the panel shows: powers
// of 1024 named KiB, MiB, GiB, TiB, PiB and EiB. The template function hbytes and the client
// script's panelHBytes print the same texts.
//
//   base::humanBytes(1536)      // "1.5 KiB"
//   base::humanKB(5242880)      // "5.0 GiB": a count of KiB, as /proc and statfs give it

#include <cstdint>
#include <string>

namespace panel::base {

// Below 1024 the number and " B" (negative counts too); otherwise the count divided by the
// largest power of 1024 not above it, with one decimal, a blank and the unit. The unit is
// chosen before rounding: 1048575 bytes print as "1024.0 KiB".
std::string humanBytes(int64_t bytes);

// A count of KiB in the same form; counts beyond the largest byte count print as that.
std::string humanKB(uint64_t kib);

}  // namespace panel::base
