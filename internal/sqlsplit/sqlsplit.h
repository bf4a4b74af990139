#pragma once
// Cuts an SQL script into its statements for the studio's script runners, knowing the quoting
// and comment forms of MySQL and PostgreSQL at once: '...', "...", `...`, "--" and "#" line
// comments, "/* */" block comments and dollar quotes ($$...$$, $tag$...$tag$). A ";" outside
// them ends a statement. Statements come back trimmed, without their ";", with everything
// inside them (comments, quotes, escapes) as written; bytes that are not UTF-8 become U+FFFD.
//
//   for (const std::string& stmt : sqlsplit::Split(script)) run(stmt);

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace panel::sqlsplit {

// The statements of script, in order; never an empty one.
std::vector<std::string> Split(std::string_view script);

// The scanners behind Split. Each takes the (valid UTF-8) text and the position of the run's
// first character and returns the position just after the run (the text's size when the run is
// never closed).
// A quoted run ('...', "..." or `...`): a doubled quote stands for itself, and outside
// backticks a backslash escapes the next character unless backslashEscapes is off (a MySQL
// session with NO_BACKSLASH_ESCAPES, a PostgreSQL string without E).
size_t scanQuoted(std::string_view s, size_t p, bool backslashEscapes = true);
size_t scanBlockComment(std::string_view s, size_t p);
// The position after the dollar-quoted run that starts at p, or p when no tag starts there.
size_t scanDollar(std::string_view s, size_t p);

}  // namespace panel::sqlsplit
