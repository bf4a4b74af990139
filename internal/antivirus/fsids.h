#pragma once
// Implementation detail of the antivirus: opening paths without following links, beneath an
// account's file root with the account's filesystem ids, or from "/" for the administrators'
// scans.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/antivirus/antivirus.h"
#include "internal/base/error.h"
#include "internal/files/files.h"
#include "internal/system/dirfd.h"

namespace panel::antivirus {

using files::AsOwner;
using system::Fd;

// path (absolute, lexically inside root.Dir) opened O_PATH beneath the root as its owner: no
// step leaves the root or passes a link, and a link as the last element is opened itself.
base::Result<Fd> beneath(const OwnerRoot& root, std::string_view path);
// path opened O_PATH with its last element not followed.
base::Result<Fd> openNoLinks(const std::string& path);
// The directory dir opened for work inside it: beneath root as its owner when root is set,
// otherwise from "/" through no link at all.
base::Result<Fd> openDirSafely(const OwnerRoot* root, const std::string& dir);

}  // namespace panel::antivirus
