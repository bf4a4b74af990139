/*
 * Empties a record's secrets, encodes it as TOML and writes it under dir. Each overload takes its
 * record by value, so clearing touches only its own copy, and then calls writeRecordCopy, which
 * checks the names and drops failures silently.
 */
#include "internal/backup/redact.h"

#include <fcntl.h>
#include <unistd.h>

#include "internal/backup/fdstream.h"
#include "internal/base/file.h"
#include "internal/codec/codec.h"
#include "internal/system/dirfd.h"

namespace panel::backup {

namespace {

// A record name as a member file name: no separators, no hidden or parent names.
bool plainRecordName(std::string_view name) {
  // Refusing a leading dot also rules out "." and ".."; a NUL would end the path early at c_str(),
  // losing the ".toml".
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

void writeRecordCopy(const std::string& dir, std::string_view kind, std::string_view name,
                     const std::string& text) {
  if (!plainRecordName(name) || !plainRecordName(kind)) return;
  std::string kindDir = dir + "/" + std::string(kind);
  if (!base::MkdirAll(kindDir, 0755)) return;
  std::string path = kindDir + "/" + std::string(name) + ".toml";
  // O_NOFOLLOW fails the open when the last path component is a symbolic link, so no file
  // elsewhere is truncated through it.
  system::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return;
  base::Ignore(FdWriter(fd.get()).Write(text));
}

void clearSecrets(model::BackupDest& d) {
  d.Password.clear();
  d.AccessKey.clear();
  d.SecretKey.clear();
}

}  // namespace

void writeRedactedTOML(const std::string& dir, std::string_view kind, std::string_view name,
                       model::CloudConn rec) {
  rec.Token.clear();
  writeRecordCopy(dir, kind, name, codec::EncodeTOML(rec));
}

void writeRedactedTOML(const std::string& dir, std::string_view kind, std::string_view name,
                       model::RemoteConn rec) {
  clearSecrets(rec.Dest);
  writeRecordCopy(dir, kind, name, codec::EncodeTOML(rec));
}

void writeRedactedTOML(const std::string& dir, std::string_view kind, std::string_view name,
                       model::BackupTask rec) {
  // The passphrase sits outside Dest, so clearSecrets does not reach it.
  rec.Passphrase.clear();
  clearSecrets(rec.Dest);
  writeRecordCopy(dir, kind, name, codec::EncodeTOML(rec));
}

}  // namespace panel::backup
