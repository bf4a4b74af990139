#pragma once
// Reading what destinations and their tools answer: the one-line detail of a failed command's
// output, rclone's log lines without their decoration, the archive names of a listing, and the
// series an archive name belongs to. Every transport, the task runner and the other archive
// writers share these.
//
//   return base::Err("sftp: {}", backupdest::lastNonEmptyLine(out));

#include <string>
#include <string_view>
#include <vector>

namespace panel::backupdest {

// The last line (split at line feeds) that is not blank, trimmed; the text unchanged when every
// line is blank; in both cases cut to its first 200 bytes.
std::string lastNonEmptyLine(std::string_view text);

// An rclone log line without a journal priority tag ("<6>") and without a leading level word
// ("INFO  :"); empty when nothing is left.
std::string cleanRcloneLine(std::string_view line);

// The names of an rclone file listing (one a line) that begin with prefix, trimmed and without a
// trailing "/", in listing order.
std::vector<std::string> filterArchives(std::string_view listing, std::string_view prefix);

// Whether name ends in an archive ending of a task's series: ".tar.gz", ".sql.gz" or ".json.gz",
// each optionally followed by ".enc", in any case.
bool isArchiveFile(std::string_view name);

// Whether name is exactly a member of series: the series, "-", a 15-character UTC stamp
// (8 digits, "-", 6 digits) and an archive ending (".tar.gz", ".sql.gz" or ".json.gz", each
// optionally with ".enc"). Archives of bob-x are no members of bob.
bool seriesMember(std::string_view name, std::string_view series);

// Whether s holds a line break or another control character (DEL included).
bool hasControl(std::string_view s);

// The last element of a listed path: trailing "/" removed, then what follows the last "/"; an
// empty entry gives ".", one of slashes only "/".
std::string lastElement(std::string_view entry);

// s without "/" at either end.
std::string stripSlashes(std::string_view s);

}  // namespace panel::backupdest
