/*
 * Rewrites an SQL dump line by line so that engine-specific clauses do not stop another server
 * from loading it. Normalize cuts the input stream into lines, passes each through normalizeLine
 * and writes it out, while one NormalizeResult gathers notes across the whole dump.
 */
#include <re2/re2.h>

#include <algorithm>
#include <string>

#include "internal/db/manager.h"

namespace panel::db {
namespace {

constexpr size_t kMaxLine = 16 << 20;

// Adds each text once, however many lines trigger it.
void note(NormalizeResult& r, const char* text) {
  if (std::find(r.Notes.begin(), r.Notes.end(), text) == r.Notes.end()) r.Notes.emplace_back(text);
}

}  // namespace

std::string normalizeLine(std::string_view line, NormalizeResult& r) {
  static const RE2 sequence("(?i)CREATE\\s+SEQUENCE|ENGINE\\s*=\\s*SEQUENCE");
  // The leading spaces go too, so "CREATE DEFINER=`a`@`b` VIEW" becomes "CREATE VIEW".
  static const RE2 definer("(?i)\\s*DEFINER\\s*=\\s*`[^`]*`@`[^`]*`");
  static const RE2 aria("(?i)ENGINE\\s*=\\s*Aria");
  static const RE2 options(
      "(?i)\\s+(?:PAGE_CHECKSUM|TRANSACTIONAL|PAGE_COMPRESSED|PAGE_COMPRESSION_LEVEL)\\s*=\\s*"
      "\\w+");
  // The tail takes in the rest of the name, so utf8mb4_0900_ai_ci is replaced whole.
  static const RE2 collation("(?i)utf8mb4_(?:0900|uca1400)[a-z0-9_]*");
  std::string s(line);
  if (RE2::PartialMatch(s, sequence)) {
    r.Sequence = true;
    note(r, "uses a sequence (not portable — review this database)");
  }
  if (RE2::GlobalReplace(&s, definer, "") > 0) note(r, "removed DEFINER clauses");
  if (RE2::GlobalReplace(&s, aria, "ENGINE=InnoDB") > 0) note(r, "Aria storage engine → InnoDB");
  if (RE2::GlobalReplace(&s, options, "") > 0) note(r, "removed MariaDB-only table options");
  if (RE2::GlobalReplace(&s, collation, "utf8mb4_general_ci") > 0)
    note(r, "normalized collations to utf8mb4_general_ci");
  return s;
}

base::Result<void> Normalize(system::Reader& in, base::Writer& out, std::string_view,
                             NormalizeResult& result) {
  std::string pending;
  std::string buf(128 << 10, '\0');
  bool eof = false;
  while (true) {
    size_t nl = pending.find('\n');
    if (nl == std::string::npos && !eof) {
      // Bounds memory while no newline has turned up; the check on take covers a line completed by
      // the last read.
      if (pending.size() > kMaxLine) return base::Err("line too long (over 16 MiB)");
      size_t n = TRY(in.Read(std::span<char>(buf)));
      if (n == 0) eof = true;
      pending.append(buf.data(), n);
      continue;
    }
    if (nl == std::string::npos && pending.empty()) return {};
    // A last line without a newline is still written, and gains one.
    size_t take = nl == std::string::npos ? pending.size() : nl;
    if (take > kMaxLine) return base::Err("line too long (over 16 MiB)");
    TRY(out.Write(normalizeLine(std::string_view(pending).substr(0, take), result) + "\n"));
    pending.erase(0, nl == std::string::npos ? pending.size() : nl + 1);
  }
}

}  // namespace panel::db
