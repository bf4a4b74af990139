#pragma once
// Reading and editing an OpenSSH authorized_keys file (root's, or an account's inside its home).
// Every operation reads the file afresh and writes it back whole, trimmed, in a temporary file
// beside the old one that is then renamed over it. The directory and the file are reached
// through handles that never follow a symbolic link, and an account's with the account's own
// filesystem ids, because an account owns the home and may put a link, a hard link or a pipe
// where ".ssh" or the file should be.
//
//   for (const SSHKeyRow& k : sshd::listSSHKeys("/root/.ssh/authorized_keys")) show(k.Preview);
//   TRY(sshd::addSSHKey(home + "/.ssh/authorized_keys", uid, gid, pasted));

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace panel::sshd {

// One listed key.
struct SSHKeyRow {
  std::string ID;  // the Base64 text; names the key in edit and delete
  std::string Type;
  std::string Options;  // the options in front of the type, as stored; empty when none
  std::string Comment;  // the words after the key, single-spaced
  std::string Preview;  // the Base64 text, or its first 14 and last 8 characters around "…"
  std::string Line;     // options, type, key and comment: where the edit dialog starts
};

struct ParsedKey {
  // The options as sshd reads them, written back in one spelling: the option names sshd knows,
  // comma-separated, each value in double quotes with its quotes escaped. Empty when none.
  std::string options;
  std::string type, key, comment;
  bool ok = false;
};
// A line as sshd reads it: the options up to the first blank outside double quotes (when the
// line does not start with a key type), an accepted key type, the Base64 key after it (standard
// alphabet, padded) and the words after that. Fails with the reason when the line holds no key
// or its options are not ones sshd would apply exactly as written (an unknown name, a missing
// quote or comma, a control character in a value).
base::Result<ParsedKey> parseKeyLine(std::string_view line);
// The same, with ok false where parseKeyLine fails.
ParsedKey parseSSHKey(std::string_view line);

// An account's file (uid and gid above 0) is read and written with the account's filesystem
// ids, root's file (uid and gid 0) with root's; either is read only when it is a regular file
// of at most 1 MiB.

// The keys of the file in file order; empty when it cannot be read.
std::vector<SSHKeyRow> listSSHKeys(const std::string& path, int64_t uid = 0, int64_t gid = 0);
// The file's lines, trimmed, blank ones dropped; empty when it cannot be read.
std::vector<std::string> rawSSHLines(const std::string& path, int64_t uid = 0, int64_t gid = 0);

// Add and edit keep the pasted options, and refuse a key whose options cannot be kept or whose
// Base64 text is not a key of the type it names (ssh-keygen reads it).
// Owner uid and gid 0 leave the owner of the directory and the file as they are.
base::Result<void> addSSHKey(const std::string& path, int64_t uid, int64_t gid,
                             std::string_view pasted);
base::Result<void> editSSHKey(const std::string& path, int64_t uid, int64_t gid,
                              std::string_view id, std::string_view pasted);
// Deleting a key that is not there succeeds.
base::Result<void> deleteSSHKey(const std::string& path, int64_t uid, int64_t gid,
                                std::string_view id);
// Writes lines as the whole file: the directory made with 0700 where missing, a new file 0600,
// an existing one keeping its mode (and, with uid and gid 0, its owner).
base::Result<void> writeSSHKeys(const std::string& path, int64_t uid, int64_t gid,
                                const std::vector<std::string>& lines);

}  // namespace panel::sshd
