#pragma once
// The size formatter of the database pages: "512 B", "1.5 KiB", "1.0 MiB", ...

#include <cstdint>
#include <string>

namespace panel::server {

// A count below 1024 as "%d B"; otherwise divided by 1024 while the quotient stays at 1024 or
// more, with one decimal and the unit letter of "KMGTPE" before "iB".
std::string humanSize(int64_t bytes);

}  // namespace panel::server
