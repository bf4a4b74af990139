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

// An rclone log line without a journal priority tag ("<6>"), rclone's own date and time
// ("2026/03/01 02:00:00 ") and a leading level word ("INFO  :"); empty when nothing is left.
std::string cleanRcloneLine(std::string_view line);

// The detail of a failed rclone run from its output. rclone writes an error as a first line
// with the cause ("... last error was: InvalidBucketName: The specified bucket is not valid.")
// and continuation lines (a tab in front, "caused by: ...", a hex dump of what the server
// sent); the detail is the last error's first line, cleaned, without the "Failed to lsf with 2
// errors: last error was: " in front, cut to 200 bytes.
//
// For an account user (owner) no word of a remote answer passes: a body, a status line's
// reason text or an error message the server wrote could be what a redirect fetched from a
// service the user may not reach. The detail is then one of the panel's own phrases: what went
// wrong on the way (refused, no answer, name not found, certificate not trusted, a redirect to
// another host refused), an S3 error code of a fixed list, the HTTP status number, or "the
// transfer failed".
std::string rcloneFailure(std::string_view output, bool owner);

// The reason text of a PinProxy's refusal of another host ("403 Other Host Refused"), which
// rcloneFailure recognises.
inline constexpr std::string_view kOtherHostRefused = "Other Host Refused";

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
