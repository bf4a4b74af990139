#pragma once
// Content-type sniffing from the first bytes of a body, with the rules of Go's
// http.DetectContentType (the WHATWG MIME sniffing algorithm): used when a handler writes a
// body without setting Content-Type, and by the static file server for unknown extensions.

#include <string>
#include <string_view>

namespace panel::httpd {

// At most this many leading bytes are considered.
inline constexpr size_t kSniffLen = 512;

// A MIME type for data, always valid; "application/octet-stream" when nothing matches.
std::string DetectContentType(std::string_view data);

}  // namespace panel::httpd
