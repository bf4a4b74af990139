#include "internal/auth/shadow.h"

#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"

namespace panel::auth {
namespace {

// Keeps these digests apart from every other MAC made with the same key.
constexpr std::string_view kStampLabel = "shadow-stamp:";
// Hex digits of a stamp: 64 bits tell two passwords apart well enough.
constexpr size_t kStampDigits = 16;

}  // namespace

ShadowStamps::ShadowStamps(std::string k, std::string p) : key(std::move(k)), path(std::move(p)) {}

std::optional<std::string> ShadowStamps::Stamp(std::string_view user) const {
  base::FileStamp now = base::StampOf(path);
  if (now.ino == 0) return std::nullopt;  // the file cannot be looked at
  {
    std::scoped_lock lock(mu);
    if (seen && *seen == now) {
      auto it = stamps.find(user);
      return it == stamps.end() ? std::string(kNoShadowEntry) : it->second;
    }
  }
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
  std::scoped_lock lock(mu);
  stamps = std::move(read);
  seen = now;
  auto it = stamps.find(user);
  return it == stamps.end() ? std::string(kNoShadowEntry) : it->second;
}

}  // namespace panel::auth
