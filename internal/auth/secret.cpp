#include "internal/auth/secret.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"

namespace panel::auth {

namespace {

// Writes secret to a fresh file beside path and links it in under path, which fails when path
// exists: the key appears whole or not at all, and never replaces one another process made.
base::Result<bool> createExclusive(const std::string& path, const std::string& secret) {
  std::string tmp = path + ".new-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return base::Err(base::ErrnoError("create " + path));
  bool written = ::fchmod(fd, 0600) == 0 &&
                 ::write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size()) &&
                 ::fsync(fd) == 0;
  int closed = ::close(fd);
  if (!written || closed != 0) {
    base::Error e = base::ErrnoError("write " + path);
    ::unlink(tmp.c_str());
    return base::Err(e);
  }
  int linked = ::link(tmp.c_str(), path.c_str());
  int linkErr = errno;
  ::unlink(tmp.c_str());
  if (linked == 0) return true;
  if (linkErr == EEXIST) return false;
  return base::Err(base::ErrnoError("create " + path, linkErr));
}

}  // namespace

base::Result<std::string> LoadOrCreateSecret(const std::string& path) {
  auto existing = base::ReadFile(path);
  if (existing && existing->size() >= kSecretSize) return std::move(*existing);
  if (!existing && !base::IsNotExist(existing.error())) return base::Err(existing.error());

  std::string secret = base::RandomBytes(kSecretSize);
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) TRY(base::MkdirAll(dir, 0750));
  if (existing) {
    // Too short to be a key: replaced, as nothing can have been keyed by it.
    TRY(base::WriteFileAtomic(path, secret, 0600));
    return secret;
  }
  if (TRY(createExclusive(path, secret))) return secret;
  // Another process made it first: its key is the one.
  auto theirs = TRY(base::ReadFile(path));
  if (theirs.size() < kSecretSize) return base::Err("key file {} is too short", path);
  return theirs;
}

base::Result<std::string> SealAtRest(std::string_view key, std::string_view plain,
                                     std::string_view aad) {
  std::string nonce = base::RandomBytes(base::kAESGCMNonceSize);
  std::string sealed = TRY(base::SealAESGCM(key, nonce, plain, aad));
  return fmt::format(
      "{}{}", kSealedPrefix,
      base::Base64Encode(nonce + sealed, base::Base64Alphabet::kURL, base::Padding::kNone));
}

base::Result<std::string> OpenAtRest(std::string_view key, std::string_view stored,
                                     std::string_view aad) {
  if (!stored.starts_with(kSealedPrefix)) return std::string(stored);
  std::string raw = TRY(base::Base64Decode(stored.substr(kSealedPrefix.size()),
                                           base::Base64Alphabet::kURL, base::Padding::kNone));
  if (raw.size() < base::kAESGCMNonceSize + base::kAESGCMTagSize) {
    return base::Err("sealed secret too short");
  }
  std::string_view view(raw);
  return base::OpenAESGCM(key, view.substr(0, base::kAESGCMNonceSize),
                          view.substr(base::kAESGCMNonceSize), aad);
}

}  // namespace panel::auth
