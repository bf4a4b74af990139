/*
 * Holds the process-wide build version behind a mutex, set through SetBuildVersion and read
 * through BuildVersion, starting out as "dev".
 */
#include "internal/server/version.h"

#include <mutex>
#include <utility>

namespace panel::server {
namespace {

std::mutex versionMu;  // guards buildVersion
std::string buildVersion = "dev";

}  // namespace

const std::string& BuildVersion() {
  std::scoped_lock lock(versionMu);
  return buildVersion;
}

void SetBuildVersion(std::string version) {
  std::scoped_lock lock(versionMu);
  buildVersion = std::move(version);
}

}  // namespace panel::server
