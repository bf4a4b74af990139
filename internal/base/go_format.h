#pragma once
// Text formats that the panel's messages and pages share with the Go world: Go's %q quoting of
// strings, the %v form of a string list, Go's duration text ("1h2m3.5s"), and the JSON string
// escaping of Go's encoding/json, which keeps JSON safe inside an HTML <script> element.
//
//   return base::Err("invalid name {}", base::Quote(name));  // invalid name "a\tb"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace panel::base {

// The string in double quotes with Go escapes, exactly as Go's strconv.Quote (the %q verb):
// \a \b \f \n \r \t \v \\ \", other control bytes as \x1b, printable Unicode kept as it is,
// other runes as \u200b or \U000e0001, and bytes that are not valid UTF-8 as \xff.
std::string Quote(std::string_view s);

// The items separated by blanks inside square brackets, as Go's %v prints a string list: "[a b]".
std::string FormatList(const std::vector<std::string>& items);

// Go's time.Duration.String: "0s", "150ms", "2µs", "1.5s", "10m0s", "1h2m3.5s", "-3s".
std::string FormatDuration(int64_t nanoseconds);
template <class Rep, class Period>
std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// The string as a JSON string literal (quotes included) the way Go's encoding/json writes it:
// < > & as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, control characters as
// \n \r \t \b \f or \u001f, and bytes that are not valid UTF-8 as \ufffd.
std::string QuoteJSON(std::string_view s);
// QuoteJSON appended to out, for replies written piece by piece.
void AppendQuoteJSON(std::string& out, std::string_view s);
// The room WriteQuoteJSON needs for a string of n bytes: what QuoteJSON gives at most, and a few
// bytes that it may write past its end and over again.
constexpr size_t MaxQuotedJSON(size_t n) { return 6 * n + 8; }
// QuoteJSON written at out, which has room for MaxQuotedJSON(s.size()) bytes; the end of what
// it wrote. For writers that make room for many values at once (a result's row of cells).
char* WriteQuoteJSON(char* out, std::string_view s);

// Serialized JSON text with < > & and U+2028/U+2029 replaced by their \u escapes (Go's
// json.HTMLEscape), so that JSON made by any encoder can sit inside a <script> element. Those
// characters only occur inside strings in valid JSON, so the value is unchanged.
std::string HTMLEscapeJSON(std::string_view json);

}  // namespace panel::base
