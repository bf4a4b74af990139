#pragma once
// Implementation detail of the engine: the text forms Go gives values (strconv's float formats,
// fmt's Sprintf verbs), which templates rely on when they print numbers and values.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/utf8.h"

namespace panel::tmpl {

class Value;

namespace detail {

// Decodes the UTF-8 sequence at s[i]; stores the rune (U+FFFD for an invalid byte) and returns
// the number of bytes taken (at least 1).
size_t DecodeRune(std::string_view s, size_t i, char32_t& rune);
using base::AppendRune;

// strconv.AppendFloat: verb 'e', 'f' or 'g'; prec -1 for the shortest exact form.
void AppendFloat(std::string& out, double d, char verb, int prec);

// fmt.Sprintf for the verbs templates use (%v %T %s %d %q %x %X %o %b %c %t %e %f %g %%, with
// flags, width and precision), appending to out.
void AppendPrintf(std::string& out, std::string_view format, std::span<const Value> args);

}  // namespace detail
}  // namespace panel::tmpl
