#pragma once
// The host's password and group files held parsed in memory while they are unchanged. Every
// signed-in request checks that its administrator still has a system user, and reading and
// scanning "/etc/passwd" for that cost more than the rest of the check (more the more users the
// host has); here a look-up costs one read of the process's path watch while the kernel tells of
// no change to the file, and one stat of it otherwise. A file is read again whenever its inode,
// size or change times differ, and on every look-up while it was changed within the last second
// (file times tick coarsely, so a rewrite in place within that time may leave them as they were):
// a removed or changed user is never answered from memory after the change.
//
//   auto e = TRY(system::FindPasswdEntry(system::HostPasswd(), "alice"));
//   if (e) use(e->UID, e->Home);

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/watch.h"

namespace panel::system {

// A file's content as parse makes it, parsed again only when the file may have changed.
template <class T>
class ParsedFile {
 public:
  using Parse = T (*)(std::string_view text);
  ParsedFile(std::string path, Parse parse)
      : path(std::move(path)),
        parse(parse),
        followed(base::PathWatch::Process().Follow(this->path)) {}
  ParsedFile(const ParsedFile&) = delete;
  ParsedFile& operator=(const ParsedFile&) = delete;

  // The parsed content; fails when the file cannot be read.
  base::Result<std::shared_ptr<const T>> Get() const {
    return answer.Get(base::PathWatch::Process(), std::span(&followed, 1),
                      [this] { return stated(); });
  }

 private:
  // The content as the file's stat says it stands: read again only when it may have changed.
  base::Result<std::shared_ptr<const T>> stated() const {
    // The stat is made outside the lock, which readers then hold for a comparison only: an
    // answer is the file as it was at this look-up's stat.
    base::FileStamp now = base::StampOf(path);
    std::scoped_lock lock(mu);
    if (check.Holds(now)) return value;
    std::string fresh = TRY(base::ReadFile(path));
    if (!value || fresh != text) {
      value = std::make_shared<const T>(parse(fresh));
      text = std::move(fresh);
    }
    check.Mark(now, std::chrono::system_clock::now());
    return value;
  }

  std::string path;
  Parse parse;
  mutable std::mutex mu;           // guards the three below
  mutable base::StampCheck check;  // of the file as value was read
  mutable std::string text;
  mutable std::shared_ptr<const T> value;  // null until first read
  base::PathWatch::Id followed;
  // The last answer, kept while the path watch tells of no change to the file since.
  mutable base::WatchedAnswer<base::Result<std::shared_ptr<const T>>> answer;
};
// One line of a password file: name:password:uid:gid:gecos:home:shell.
struct PasswdEntry {
  std::string Name;
  int64_t UID = 0;
  int64_t GID = 0;
  std::string Home;
  std::string Shell;
};
// The entries of a password file in file order, read as the C library's "files" source reads
// them: leading blanks are skipped, empty and "#" lines are no entry, nor is a line with fewer
// than seven fields or ids that are not numbers.
struct PasswdEntries {
  std::vector<PasswdEntry> all;
  std::unordered_map<std::string, size_t> first;  // name: index of its first entry in all
};
PasswdEntries ParsePasswd(std::string_view text);
using PasswdFile = ParsedFile<PasswdEntries>;
// "/etc/passwd".
const PasswdFile& HostPasswd();
// The first entry of file named name; nullopt when it has none.
base::Result<std::optional<PasswdEntry>> FindPasswdEntry(const PasswdFile& file,
                                                         std::string_view name);

// The groups of a group file (name:password:gid:members), the first line of a name answering
// as getgrnam's does; lines are read as ParsePasswd reads them, and one with fewer than four
// fields or a gid that is no number is no group.
struct GroupEntries {
  std::unordered_map<std::string, int64_t> gid;  // name: its first line's gid
};
GroupEntries ParseGroup(std::string_view text);
using GroupFile = ParsedFile<GroupEntries>;
// "/etc/group".
const GroupFile& HostGroup();
// The gid of the group named name in file; nullopt when it has none.
base::Result<std::optional<int64_t>> FindGroupID(const GroupFile& file, std::string_view name);

// Whether every line of the database ("passwd", "group") in an nsswitch.conf text names
// "files" as its first source, and there is one.
bool FilesFirst(std::string_view nsswitch, std::string_view database);
// FilesFirst of the host's "/etc/nsswitch.conf" for "passwd" and for "group": only then does an
// entry of "/etc/passwd" or "/etc/group" answer for the name service.
bool UsersFromFilesFirst();
bool GroupsFromFilesFirst();

}  // namespace panel::system
