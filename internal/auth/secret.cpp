#include "internal/auth/secret.h"

#include <filesystem>

#include "internal/base/crypto.h"
#include "internal/base/file.h"

namespace panel::auth {

base::Result<std::string> LoadOrCreateSecret(const std::string& path) {
  auto existing = base::ReadFile(path);
  if (existing && existing->size() >= kSecretSize) return std::move(*existing);
  if (!existing && !base::IsNotExist(existing.error())) return base::Err(existing.error());

  std::string secret = base::RandomBytes(kSecretSize);
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) TRY(base::MkdirAll(dir, 0750));
  TRY(base::WriteFileAtomic(path, secret, 0600));
  return secret;
}

}  // namespace panel::auth
