#pragma once
// Reading a site's access and error logs for the live viewer and the downloads. A log is opened
// only inside the account's directory of the root-owned log tree or the logs directory of its
// cage, each step without following a symbolic link and only when that directory belongs to
// root: the account can write into its own home and cage, and must not make the panel read
// another file for it. FollowLog sends the complete lines of the last 128 KiB, then once a
// second what was appended, and starts over when the file shrinks or is replaced (rotation).
//
//   site::FollowLog([&] { return site::OpenSiteLog(s.Logs.Access, s.Owner); }, r.Context(),
//                   [&](std::string_view line) { return send(line); });

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace panel::site {

inline constexpr size_t kTailWindow = 131072;

// The directories a site's logs may be read from.
std::vector<std::string> SiteLogDirs(std::string_view owner);
// An open descriptor of the log at path (read only), or an error when the path is not a
// regular file directly inside one of the owner's log directories, or the directory is not
// root's, or any step is a link.
base::Result<int> OpenSiteLog(const std::string& path, std::string_view owner);

struct TailOptions {
  size_t window = kTailWindow;
  std::chrono::milliseconds poll{1000};
};

// Follows the file that open opens (again at every poll, so that a replaced file is noticed)
// until ctx ends or emit answers false. Empty lines are skipped.
void FollowLog(const std::function<base::Result<int>()>& open, const base::Context& ctx,
               const std::function<bool(std::string_view line)>& emit, TailOptions opt = {});

}  // namespace panel::site
