#pragma once
// Credentials kept in records: a task's passphrase, and the password and secret key of every
// stored destination, are sealed at rest (auth::SealAtRest, "enc1:...") under the key
// "etc/credentials.key" of the panel root, read on each use. A value stored before sealing came
// in is read as it is and sealed at its next save.
//
//   backupdest::Credentials creds(root);
//   TRY(creds.sealDest(rec.Dest));   // before state::Save
//   TRY(creds.openDest(rec.Dest));   // after state::Load

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/model/backup.h"

namespace panel::backupdest {

class Credentials {
 public:
  explicit Credentials(std::string root) : root(std::move(root)) {}

  // The sealed form of plain; an empty value stays empty.
  base::Result<std::string> seal(std::string_view plain) const;
  // The plain value of stored.
  base::Result<std::string> open(std::string_view stored) const;

  // Seals (opens) the password and secret key of d in place.
  base::Result<void> sealDest(model::BackupDest& d) const;
  base::Result<void> openDest(model::BackupDest& d) const;

  // Seals (opens) a task's passphrase and destination in place.
  base::Result<void> sealTask(model::BackupTask& t) const;
  base::Result<void> openTask(model::BackupTask& t) const;

 private:
  base::Result<std::string> key() const;
  std::string root;
};

}  // namespace panel::backupdest
