#pragma once
// The short texts of sizes and durations that pages and the status bar show: byte counts in
// binary units ("1.5 KiB"), amounts that the kernel reports in kilobytes ("5.0 GB") and
// uptimes or run times ("3d 4h").

#include <chrono>
#include <cstdint>
#include <string>

namespace panel::server {

// Below 1024 (negative counts too) the number and " B"; otherwise the count in the largest
// unit of 1024 whose whole quotient is at least 1, with one decimal: 1536 is "1.5 KiB",
// 1048575 is "1024.0 KiB", and the units run from KiB to EiB.
std::string humanBytes(int64_t bytes);

// An amount in KiB scaled through "KB", "MB", "GB" and "TB" (never beyond): no decimals in KB
// or from 100 on, else one: 512 is "512 KB", 1536 is "1.5 MB", 102400 is "100 MB".
std::string humanKB(uint64_t kb);

// "—" for zero or less; "3d 4h" from one day on, "5h 7m" from one hour on, else "42m" (and
// "0m" under a minute).
std::string humanDur(std::chrono::nanoseconds d);

}  // namespace panel::server
