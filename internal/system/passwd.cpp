/*
 * Parses the account and name service files and answers look-ups from the parsed form. eachEntry
 * splits the text for ParsePasswd and ParseGroup, while FilesFirst scans lines itself. HostPasswd
 * and HostGroup each keep one ParsedFile for the whole process, which calls the parser when it has
 * to; the Find functions take its current result and copy the answer out. UsersFromFilesFirst and
 * GroupsFromFilesFirst share one cached parse in the same way.
 */
#include "internal/system/passwd.h"

#include <charconv>
#include <chrono>

namespace panel::system {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view skipBlanks(std::string_view s) {
  size_t at = s.find_first_not_of(kBlanks);
  return at == std::string_view::npos ? std::string_view() : s.substr(at);
}

// The whole field must be a number: "12x", an empty field and "-1" are refused. out may be written
// even then, so callers drop the entry.
bool parseID(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

}  // namespace

// Calls each with the fields of every entry line of a colon-separated file of width fields
// (the last one taking the rest of its line), and the number of fields the line has. Leading
// blanks are skipped; empty and "#" lines are no entry.
template <size_t width, class F>
void eachEntry(std::string_view text, F&& each) {
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = skipBlanks(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    std::string_view f[width];
    size_t n = 0;
    for (size_t at = 0; n < width; ++n) {
      // The last field looks for no colon: with width 4, "a:x:5:b:c" ends with the field "b:c".
      size_t colon = n < width - 1 ? line.find(':', at) : std::string_view::npos;
      f[n] = line.substr(at, colon == std::string_view::npos ? colon : colon - at);
      if (colon == std::string_view::npos) {
        // break skips the loop's own increment, so the field just filled is counted here; "a:x"
        // gives 2.
        ++n;
        break;
      }
      at = colon + 1;
    }
    each(f, n);
  }
}

PasswdEntries ParsePasswd(std::string_view text) {
  PasswdEntries out;
  eachEntry<7>(text, [&](const std::string_view* f, size_t n) {
    PasswdEntry e;
    if (n < 7 || f[0].empty() || !parseID(f[2], e.UID) || !parseID(f[3], e.GID)) return;
    e.Name = f[0];
    e.Home = f[5];
    e.Shell = f[6];
    // try_emplace keeps the index of the first entry when a name repeats. It must run before the
    // push, while the size is still this entry's index and e.Name is not yet moved from.
    out.first.try_emplace(e.Name, out.all.size());
    out.all.push_back(std::move(e));
  });
  return out;
}

GroupEntries ParseGroup(std::string_view text) {
  GroupEntries out;
  eachEntry<4>(text, [&](const std::string_view* f, size_t n) {
    int64_t gid = 0;
    if (n < 4 || f[0].empty() || !parseID(f[2], gid)) return;
    out.gid.try_emplace(std::string(f[0]), gid);
  });
  return out;
}

const PasswdFile& HostPasswd() {
  static const PasswdFile file("/etc/passwd", ParsePasswd);
  return file;
}

base::Result<std::optional<PasswdEntry>> FindPasswdEntry(const PasswdFile& file,
                                                         std::string_view name) {
  // Holding the shared pointer keeps this parse alive while another thread may replace it. A
  // failed read is returned as an error, unlike a missing name.
  std::shared_ptr<const PasswdEntries> entries = TRY(file.Get());
  auto it = entries->first.find(std::string(name));
  if (it == entries->first.end()) return std::optional<PasswdEntry>();
  return std::optional<PasswdEntry>(entries->all[it->second]);
}

const GroupFile& HostGroup() {
  static const GroupFile file("/etc/group", ParseGroup);
  return file;
}

base::Result<std::optional<int64_t>> FindGroupID(const GroupFile& file, std::string_view name) {
  std::shared_ptr<const GroupEntries> entries = TRY(file.Get());
  auto it = entries->gid.find(std::string(name));
  if (it == entries->gid.end()) return std::optional<int64_t>();
  return std::optional<int64_t>(it->second);
}

bool FilesFirst(std::string_view text, std::string_view database) {
  bool seen = false;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    line = skipBlanks(line.substr(0, line.find('#')));
    if (!line.starts_with(database)) continue;
    std::string_view rest = skipBlanks(line.substr(database.size()));
    // Passes over longer names that merely begin with the database's, as "passwd_compat:" does
    // with "passwd".
    if (!rest.starts_with(':')) continue;
    rest = skipBlanks(rest.substr(1));
    // A bracket ends the name too, so "files[NOTFOUND=return]" still reads as "files".
    std::string_view first = rest.substr(0, rest.find_first_of(" \t\r["));
    if (first != "files") return false;
    seen = true;
  }
  return seen;
}

namespace {

// Which of the databases read "files" first, from one parse of the file.
struct FilesFirstOf {
  bool users = false, groups = false;
};
FilesFirstOf filesFirstOf(std::string_view nsswitch) {
  return {FilesFirst(nsswitch, "passwd"), FilesFirst(nsswitch, "group")};
}
const ParsedFile<FilesFirstOf>& hostNSSwitch() {
  static const ParsedFile<FilesFirstOf> conf("/etc/nsswitch.conf", filesFirstOf);
  return conf;
}

}  // namespace

bool UsersFromFilesFirst() {
  auto first = hostNSSwitch().Get();
  // An nsswitch.conf that cannot be read counts as a no.
  return first && (*first)->users;
}

bool GroupsFromFilesFirst() {
  auto first = hostNSSwitch().Get();
  return first && (*first)->groups;
}

}  // namespace panel::system
