#include "internal/auth/shadow.h"

#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/watch.h"

namespace panel::auth {
namespace {

// Keeps these digests apart from every other MAC made with the same key.
constexpr std::string_view kStampLabel = "shadow-stamp:";
// Hex digits of a stamp: 64 bits tell two passwords apart well enough.
constexpr size_t kStampDigits = 16;

}  // namespace

ShadowStamps::ShadowStamps(std::string k, std::string p)
    : key(std::move(k)), path(std::move(p)), followed(base::PathWatch::Process().Follow(path)) {}

std::optional<std::string> ShadowStamps::Stamp(std::string_view user) const {
  // Asked before the file is looked at, so that a change made after this shows as a new
  // version at the next call.
  uint64_t version = base::PathWatch::Process().Version(followed);
  std::unique_lock lock(mu);
  if (!looked || *looked != version) {
    lock.unlock();
    base::FileStamp now = base::StampOf(path);
    lock.lock();
    looked = version;
    if (!seen || *seen != now) stampsRead = false;
    seen = now;
  }
  if (seen->ino == 0) return std::nullopt;  // the file cannot be looked at
  if (stampsRead) {
    auto it = stamps.find(user);
    return it == stamps.end() ? std::string(kNoShadowEntry) : it->second;
  }
  base::FileStamp now = *seen;
  lock.unlock();
  // Read after the stat: a change in between is seen again at the next call, as the version
  // kept is the older one.
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  std::map<std::string, std::string, std::less<>> read;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view hash = line.substr(colon + 1);
    hash = hash.substr(0, hash.find(':'));
    if (read.contains(name)) continue;  // the first entry of a name is the one that counts
    std::string mac = base::HMACSHA256(
        key, std::string(kStampLabel) + std::string(name) + ":" + std::string(hash));
    read.emplace(std::string(name), base::HexEncode(mac).substr(0, kStampDigits));
  }
  lock.lock();
  if (seen == now) {
    stamps = std::move(read);
    stampsRead = true;
    auto it = stamps.find(user);
    return it == stamps.end() ? std::string(kNoShadowEntry) : it->second;
  }
  auto it = read.find(user);  // another call has seen a newer file meanwhile
  return it == read.end() ? std::string(kNoShadowEntry) : it->second;
}

}  // namespace panel::auth
