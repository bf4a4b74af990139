#pragma once
// Whole gzip streams held in memory (small files such as the statistics' day files).

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace panel::base {

// data as one gzip stream at a zlib level (-1 is zlib's default, 1 the fastest).
std::string GzipBytes(std::string_view data, int level = -1);

// The bytes of the gzip stream data, or nothing unless it is one whole stream that inflates to
// at most limit bytes (a damaged, cut or oversized file reads as none).
std::optional<std::string> GunzipBytes(std::string_view data,
                                       size_t limit = std::numeric_limits<size_t>::max());

}  // namespace panel::base
