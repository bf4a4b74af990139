#pragma once
// Encryption of backup archives with a passphrase. The cipher is the host's `openssl enc`, so an
// encrypted archive is an ordinary salted openssl file that an administrator can also open by
// hand:
//
//   openssl enc -d -aes-256-cbc -pbkdf2 -iter 200000 -salt -in A.tar.gz.enc -out A.tar.gz
//
// The passphrase reaches openssl on descriptor 3, never on a command line or in the
// environment. Encryption is told by content ("Salted__"), never by a file name.

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/system/process.h"

namespace panel::backup {

// Runs openssl's cipher from source into sink. Fails with "openssl encrypt|decrypt: <exit
// status>: <openssl's message>".
base::Result<void> opensslEnc(system::Reader& source, base::Writer& sink,
                              std::string_view passphrase, bool decrypt);

// Whether the file begins with openssl's salted header; false when it cannot be read.
bool IsEncryptedFile(const std::string& path);

// The passphrase of a backup form: none when encrypt is empty (encryption off), else the
// passphrase as typed. The message is set, and the passphrase empty, when it is blank, or when
// openssl could not read it whole: "-pass fd:3" takes one line of at most 1023 bytes, so a line
// break, a NUL or a longer passphrase would seal the archive with a shortened one.
// Key is the message's catalog key, for pages that show it in the reader's language.
struct PassphraseChoice {
  std::string Passphrase{};
  std::string Message{};
  std::string Key{};
};
PassphraseChoice backupPassphrase(std::string_view encrypt, std::string_view passphrase);

// Whether a file name names a backup archive (".tar.gz" or ".tar.gz.enc", any case, blanks
// around it ignored).
bool isBackupArchive(std::string_view name);

// Writes an archive into sink: the producer's plain stream as it is when the passphrase is
// blank, else through the cipher, streamed without a plain copy. The producer's error wins
// over the cipher's, which is then only its consequence.
using ArchiveProducer = std::function<base::Result<void>(base::Writer& out)>;
base::Result<void> writeArchive(base::Writer& sink, std::string_view passphrase,
                                const ArchiveProducer& producer);

// Encrypts the file at path in place when the passphrase is not blank: the encrypted copy is
// written beside it and renamed over it, so the name never holds a half-encrypted file.
base::Result<void> encryptFileInPlace(const std::string& path, std::string_view passphrase);

}  // namespace panel::backup

namespace panel::backup {

// What prepArchiveForRestore hands back: the archive to analyse and restore and its reference,
// or a message for the page (Retry: keep the selection and ask for the passphrase again).
struct PreparedArchive {
  std::string Path{};
  std::string Ref{};
  std::string Message{};
  bool Retry = false;
};

// Readies an archive for analysis and restore: a plain archive is used as it is; an encrypted
// one is decrypted into the upload area uploadDir (made 0700, pruned first) as
// "<token>.tar.gz", referred to as "upload:<token>". A copy made for an account user records
// that owner (recordUploadOwner), so that only they can name it.
PreparedArchive prepArchiveForRestore(const std::string& path, const std::string& ref,
                                      std::string_view passphrase, const std::string& uploadDir,
                                      std::string_view owner = {});

// Records the account an upload-area file was made for, beside it as "<token>.owner".
base::Result<void> recordUploadOwner(const std::string& uploadDir, std::string_view token,
                                     std::string_view owner);
// The account recorded for an upload-area file; empty when none is (an administrator's).
std::string uploadOwner(const std::string& uploadDir, std::string_view token);

// Removes the entries of the upload area modified more than two hours ago.
void pruneUploads(const std::string& dir);

}  // namespace panel::backup
