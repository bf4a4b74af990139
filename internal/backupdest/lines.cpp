/*
 * Turns rclone's output and the names of files into what the panel shows or compares.
 * rcloneFailure picks the last error out of the output and either reduces it to fixed wording
 * through ownerFailure or tidies its first line with cleanRcloneLine. The name checks share one
 * table of archive endings, which isArchiveFile matches in any case and seriesMember exactly.
 * Nothing here keeps state: the work is done on views into the caller's text, and the text
 * returned is a copy.
 */
#include "internal/backupdest/lines.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "internal/base/strings.h"

namespace panel::backupdest {

namespace {

constexpr size_t kDetailBytes = 200;

std::string cut(std::string_view s) { return std::string(s.substr(0, kDetailBytes)); }

bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && base::EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

// The length of the archive ending at the end of name, 0 when it has none.
size_t archiveEndingLength(std::string_view name, bool anyCase) {
  // No ending here is the tail of another, so at most one can match and their order does not
  // matter.
  static constexpr std::array<std::string_view, 6> kEndings = {
      ".tar.gz.enc", ".sql.gz.enc", ".json.gz.enc", ".tar.gz", ".sql.gz", ".json.gz"};
  for (std::string_view e : kEndings) {
    if (anyCase ? endsWithFold(name, e) : name.ends_with(e)) return e.size();
  }
  return 0;
}

// True for an empty string as well, so callers check the length first.
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Whether s begins with rclone's own stamp, "2026/03/01 02:00:00" (a fraction may follow).
size_t stampLength(std::string_view s) {
  // A 'd' stands for a digit and other characters for themselves. The result is a length, 0 for no
  // stamp: "2026/03/01 02:00:00.123" gives 19 + 1 + 3 = 23.
  constexpr std::string_view kForm = "dddd/dd/dd dd:dd:dd";
  if (s.size() < kForm.size()) return 0;
  for (size_t i = 0; i < kForm.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(s[i])) != 0;
    if (kForm[i] == 'd' ? !digit : s[i] != kForm[i]) return 0;
  }
  size_t n = kForm.size();
  if (n < s.size() && s[n] == '.') {
    ++n;
    while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n]))) ++n;
  }
  return n;
}

// A line that goes on the error before it: indented, "caused by: ...", or a row of a hex dump.
bool continuesError(std::string_view line) {
  if (line.starts_with(' ') || line.starts_with('\t') || line.starts_with("caused by:"))
    return true;
  // A dump row has eight hex digits and then two blanks, as in "00000010  3c 3f"; the size test
  // keeps the substr and the iterators in range.
  return line.size() > 10 && line.substr(8, 2) == "  " &&
         std::all_of(line.begin(), line.begin() + 8,
                     [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The S3 error codes an owner is shown by name: each says what to mend, and none carries text of
// the server's own.
constexpr std::array<std::string_view, 16> kS3Codes = {
    "AccessDenied",
    "AllAccessDisabled",
    "AuthorizationHeaderMalformed",
    "BucketAlreadyExists",
    "BucketAlreadyOwnedByYou",
    "EntityTooLarge",
    "InvalidAccessKeyId",
    "InvalidBucketName",
    "InvalidRequest",
    "NoSuchBucket",
    "NoSuchKey",
    "PermanentRedirect",
    "RequestTimeTooSkewed",
    "ServiceUnavailable",
    "SignatureDoesNotMatch",
    "SlowDown",
};

// The HTTP status number an error names ("...: 500 Internal Server Error", "status code: 400"),
// 0 when none.
int statusNumber(std::string_view text) {
  // Tries the text after each ": " and takes the first fit. In "status code: 400, request id: 7"
  // that is 400; ": 4430" does not fit, because a blank, a comma or the end must follow the three
  // digits.
  for (size_t at = text.find(": "); at != std::string_view::npos; at = text.find(": ", at + 1)) {
    std::string_view rest = text.substr(at + 2);
    if (rest.size() >= 3 && rest[0] >= '1' && rest[0] <= '5' && allDigits(rest.substr(0, 3)) &&
        (rest.size() == 3 || rest[3] == ' ' || rest[3] == ',')) {
      return (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
    }
  }
  return 0;
}

// The owner's form of an rclone error (the whole last error, continuation lines too): the
// panel's own words only.
std::string ownerFailure(std::string_view error) {
  // The order of the checks decides which cause is named when several match: "NoSuchBucket: ...
  // status code: 404" yields the code, as the codes are tried before the status number. Phrases
  // are sought in the lowered copy.
  std::string low = base::ToLower(error);
  auto has = [&](std::string_view w) { return low.find(w) != std::string::npos; };
  if (has(base::ToLower(kOtherHostRefused))) {
    return "the server sent the transfer to another host, which is refused";
  }
  if (has("connection refused")) return "the server refused the connection";
  if (has("no such host")) return "the server's name does not resolve";
  if (has("timeout") || has("deadline exceeded")) return "the server did not answer in time";
  if (has("x509:") || has("certificate")) return "the server's TLS certificate is not trusted";
  for (std::string_view code : kS3Codes) {
    // Codes are matched in their own case and with the colon after them, so the same word in
    // running text does not count.
    if (error.find(std::string(code) + ":") != std::string_view::npos) return std::string(code);
  }
  if (has("directory not found")) return "the folder does not exist";
  if (has("object not found")) return "the file does not exist";
  if (int status = statusNumber(error); status != 0) {
    return fmt::format("the server answered with HTTP status {}", status);
  }
  return "the transfer failed";
}

}  // namespace

// Walks back from the end and stops at the first line with text. When all lines are blank, the
// input itself is returned, cut to the limit.
std::string lastNonEmptyLine(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    std::string_view trimmed = base::TrimSpace(line);
    if (!trimmed.empty()) return cut(trimmed);
    if (nl == std::string_view::npos) break;
    rest = rest.substr(0, nl);
  }
  return cut(text);
}

std::string cleanRcloneLine(std::string_view line) {
  std::string_view s = base::TrimSpace(line);
  // Drops a short tag such as "<6>". The '>' must come at index 3 or earlier, so longer text in
  // angle brackets stays.
  if (s.starts_with('<')) {
    for (size_t i = 1; i <= 3 && i < s.size(); ++i) {
      if (s[i] == '>') {
        s = base::TrimSpace(s.substr(i + 1));
        break;
      }
    }
  }
  // The stamp has to go before the level can be seen at the start: "<3>2026/03/01 02:00:00 ERROR :
  // a.txt: failed" ends as "a.txt: failed".
  if (size_t n = stampLength(s); n > 0) s = base::TrimSpace(s.substr(n));
  // A level word counts only with a colon after it, so a message that merely begins with "ERROR"
  // keeps its first word.
  for (std::string_view level : {"INFO", "NOTICE", "WARNING", "ERROR", "DEBUG"}) {
    if (!s.starts_with(level)) continue;
    std::string_view after = base::TrimSpace(s.substr(level.size()));
    // TrimSpace also took blanks after the colon; what matters is that a colon comes first.
    if (after.starts_with(':')) return std::string(base::TrimSpace(after.substr(1)));
  }
  return std::string(s);
}

// Blank output leaves head and last empty: an owner then reads "the transfer failed", others get
// an empty string.
std::string rcloneFailure(std::string_view output, bool owner) {
  // The last error: its first line, and the lines that continue it.
  std::string_view head;
  std::string_view last;
  std::string_view rest = output;
  const char* begin = nullptr;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (base::TrimSpace(line).empty()) continue;
    // The test on head lets the very first line start an error even if it looks like a
    // continuation.
    if (!continuesError(line) || head.empty()) {
      head = line;
      begin = line.data();
    }
    // Each line is a slice of output, so one view can run from the start of the error to the end
    // of this line, line breaks included.
    last = std::string_view(begin, static_cast<size_t>(line.data() + line.size() - begin));
  }
  // An owner's wording is chosen from the whole error, since the telling words may stand in a
  // continuation line. The other form uses the first line alone.
  if (owner) return ownerFailure(last);
  std::string detail = cleanRcloneLine(head);
  // Keeps only the cause after a retry summary: "gave up, last error was: timed out" becomes
  // "timed out".
  constexpr std::string_view kLastError = "last error was: ";
  if (size_t at = detail.find(kLastError); at != std::string::npos) {
    detail.erase(0, at + kLastError.size());
  }
  // An error of no object in particular: "ERROR : : error listing: ..."
  if (detail.starts_with(": ")) detail.erase(0, 2);
  return cut(detail);
}

// Selects by prefix alone and does not look at the endings; an empty prefix lets each non-blank
// line through. Slashes at the end, which mark folders, are dropped from the names.
std::vector<std::string> filterArchives(std::string_view listing, std::string_view prefix) {
  std::vector<std::string> out;
  std::string_view rest = listing;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = base::TrimSpace(line);
    while (line.ends_with('/')) line.remove_suffix(1);
    if (!line.empty() && line.starts_with(prefix)) out.emplace_back(line);
  }
  return out;
}

bool isArchiveFile(std::string_view name) { return archiveEndingLength(name, true) > 0; }

// For the series "db", "db-20260301-020000.sql.gz" is a member: a dash, a stamp of 8 + 1 + 6 = 15
// characters, then an ending that fills the rest. "db-old-20260301-020000.sql.gz" is not, because
// digits must follow the dash, and so series with a common beginning stay apart.
bool seriesMember(std::string_view name, std::string_view series) {
  if (!name.starts_with(series) || name.size() < series.size() + 1) return false;
  std::string_view rest = name.substr(series.size());
  if (!rest.starts_with('-')) return false;
  rest.remove_prefix(1);
  if (rest.size() < 15) return false;
  std::string_view stamp = rest.substr(0, 15);
  if (!allDigits(stamp.substr(0, 8)) || stamp[8] != '-' || !allDigits(stamp.substr(9))) {
    return false;
  }
  std::string_view ending = rest.substr(15);
  return !ending.empty() && archiveEndingLength(ending, false) == ending.size();
}

// Bytes from 0x80 up pass, so UTF-8 names are accepted; as signed characters they would be
// negative and fall below 0x20.
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// "a/b/" gives "b", a string of slashes gives "/", and an empty one gives ".", so the result is
// never empty.
std::string lastElement(std::string_view entry) {
  if (entry.empty()) return ".";
  std::string_view s = entry;
  while (s.ends_with('/')) s.remove_suffix(1);
  if (s.empty()) return "/";
  size_t slash = s.rfind('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

// Slashes inside the text stay, so "/a//b/" becomes "a//b"; a string of slashes alone becomes
// empty.
std::string stripSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace panel::backupdest
