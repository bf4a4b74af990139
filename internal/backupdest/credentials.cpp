/*
 * Seals and opens stored credentials under one key, loaded from the panel root when a value needs
 * it. The task and destination methods pass each secret field through seal or open, and the first
 * failure ends the call.
 */
#include "internal/backupdest/credentials.h"

#include "internal/auth/secret.h"

namespace panel::backupdest {

namespace {

// The additional data of every sealed credential: a value sealed here opens nowhere else.
constexpr std::string_view kCredentialAAD = "brelvane stored credential v1";

}  // namespace

base::Result<std::string> Credentials::key() const {
  return auth::LoadOrCreateSecret(root + "/etc/credentials.key");
}

// Expects a plain value: one already sealed would be sealed a second time. An empty one returns
// before the key is loaded or created.
base::Result<std::string> Credentials::seal(std::string_view plain) const {
  if (plain.empty()) return std::string(plain);
  std::string k = TRY(key());
  return auth::SealAtRest(std::string_view(k).substr(0, 32), plain, kCredentialAAD);
}

base::Result<std::string> Credentials::open(std::string_view stored) const {
  if (!stored.starts_with(auth::kSealedPrefix)) return std::string(stored);
  std::string k = TRY(key());
  auto plain = auth::OpenAtRest(std::string_view(k).substr(0, 32), stored, kCredentialAAD);
  if (!plain)
    return base::Err("stored credential cannot be opened (was etc/credentials.key replaced?)");
  return plain;
}

// Fields are replaced one by one, so after an error on SecretKey the Password is already changed
// and the record should not be used.
base::Result<void> Credentials::sealDest(model::BackupDest& d) const {
  d.Password = TRY(seal(d.Password));
  d.SecretKey = TRY(seal(d.SecretKey));
  return {};
}

base::Result<void> Credentials::openDest(model::BackupDest& d) const {
  d.Password = TRY(open(d.Password));
  d.SecretKey = TRY(open(d.SecretKey));
  return {};
}

base::Result<void> Credentials::sealTask(model::BackupTask& t) const {
  t.Passphrase = TRY(seal(t.Passphrase));
  return sealDest(t.Dest);
}

base::Result<void> Credentials::openTask(model::BackupTask& t) const {
  t.Passphrase = TRY(open(t.Passphrase));
  return openDest(t.Dest);
}

}  // namespace panel::backupdest
