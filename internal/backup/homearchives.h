#pragma once
// The archives an account keeps of itself in the "backups" directory of its home: the job that
// writes one there, the listings of one account and of all, the resolution of an archive name
// or an archive reference to a file, deletion and opening for download.
//
// The home belongs to its account, which may swap any entry in it at any moment, so nothing
// here follows a link: "backups" is opened below a handle of the home and must be a real
// directory, and every archive is created, listed, opened, re-owned and removed relative to
// that directory's handle as a regular file (a link counts as missing).
//
//   backup::HomeArchives homes({.accounts = accounts, .jobs = jobs, .stager = stager, ...});
//   auto id = homes.startAccountBackup("alice", "");      // the job's identifier
//   for (const backup::BackupFileRow& row : homes.listAccountBackups("alice")) ...

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/system/dirfd.h"

namespace panel::account {
class Manager;
}
namespace panel::job {
class Manager;
}

namespace panel::backup {

class Stager;

// One archive of one account, as the pages list it.
struct BackupFileRow {
  std::string Name{};
  std::string Kind{};
  std::string Size{};      // base::humanBytes
  std::string Modified{};  // local time, "2006-01-02 15:04"
  bool Encrypted = false;  // the name ends in ".enc"

  template <class V>
  void fields(V& v) {
    v("Name", Name, "name");
    v("Kind", Kind, "kind");
    v("Size", Size, "size");
    v("Modified", Modified, "modified");
    v("Encrypted", Encrypted, "encrypted");
  }
};

// One archive of any account.
struct AccountArchiveRow {
  std::string Owner{};
  std::string Name{};
  std::string Size{};
  std::string Modified{};
  bool Encrypted = false;

  template <class V>
  void fields(V& v) {
    v("Owner", Owner, "owner");
    v("Name", Name, "name");
    v("Size", Size, "size");
    v("Modified", Modified, "modified");
    v("Encrypted", Encrypted, "encrypted");
  }
};

// A regular file with an archive name in a directory.
struct ArchiveEntry {
  std::string Name{};
  int64_t Size = 0;
  base::Time ModTime{};
};

// The archive entries of the directory (not directories, not links, archive names only);
// an unreadable directory gives none.
std::vector<ArchiveEntry> readArchiveDir(const std::string& dir);

struct HomeArchivesDeps {
  const account::Manager& accounts;
  job::Manager& jobs;
  Stager& stager;
  // The restore upload area (var/restore-uploads under the panel root).
  std::string uploadDir{};
  // The clock of the archives' names.
  std::function<base::Time()> now = [] { return base::Time::Now(); };
};

class HomeArchives {
 public:
  explicit HomeArchives(HomeArchivesDeps deps) : deps(std::move(deps)) {}

  // Starts the job "Backup account <user>" that writes account-<user>-<stamp>.tar.gz (with
  // ".enc" when the passphrase is not blank) into the account's ~/backups, owned by the account
  // with mode 0600; a second archive within the same second is named "-2", "-3", ... rather
  // than replacing the first. Answers the job's identifier, or "No such account.".
  base::Result<std::string> startAccountBackup(std::string_view user, std::string_view passphrase);

  // The account's archives, newest first; none for an unknown account or an unreadable
  // directory.
  std::vector<BackupFileRow> listAccountBackups(std::string_view user) const;
  // Every account's archives, newest first, the first limit when limit is above 0.
  std::vector<AccountArchiveRow> listAccountArchives(int limit) const;
  // The user names of all hosting accounts, sorted.
  std::vector<std::string> accountUsernames() const;

  // The path of the account's archive named by the last element of file, when that is an
  // archive name and a regular file directly in the account's backups directory.
  std::optional<std::string> backupPath(std::string_view user, std::string_view file) const;
  // Opens that archive for reading: the descriptor of the file that was resolved, so that a
  // swap after the check reads nothing else.
  std::optional<system::Fd> openBackupFile(std::string_view user, std::string_view file) const;
  // Removes it: "" on success, "Invalid backup file." or "Could not delete: <error>".
  std::string deleteBackupFile(std::string_view user, std::string_view file) const;

  // The file an archive reference names: "stored:<user>:<file>" (the user must be owner unless
  // allowAll), "upload:<id>" (lower-case hexadecimal, in the upload area; unless allowAll, only
  // a file recorded as made for owner) or "file:<path>" (an absolute archive path; only with
  // allowAll, which only administrators' requests set).
  std::optional<std::string> resolveArchiveRef(std::string_view ref, std::string_view owner,
                                               bool allowAll) const;
  std::optional<std::string> resolveStoredRef(std::string_view user, std::string_view file,
                                              std::string_view owner, bool allowAll) const;

 private:
  struct Located;
  std::optional<Located> locate(std::string_view user, std::string_view file) const;

  HomeArchivesDeps deps;
};

}  // namespace panel::backup
