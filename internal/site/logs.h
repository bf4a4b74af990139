#pragma once
// Where a site's access and error logs live. The paths follow from the owner's account: a
// jailed account keeps them in "logs" of its cage so that it can read them there, every other
// account in its directory of the root-owned log tree (root:<account group>, 0750). Before every
// web apply SyncSiteLogPaths points the records at the right files; RelocateOwnerLogs moves
// existing files (rotated copies included) when an account's directory changes.
//
//   site::LogPlacement logs({.Sites = &sites, .Jailed = [&](auto& u) { return jailedAcct(u); }});
//   logs.SyncSiteLogPaths();            // first step of the web apply
//   logs.RelocateOwnerLogs("bob", jobLog);

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/site/manager.h"
#include "internal/system/admin.h"

namespace panel::site {

// The cage of an account.
std::string JailRoot(std::string_view user);

class LogPlacement {
 public:
  struct Deps {
    Manager* Sites = nullptr;
    // Whether the account counts as jailed: its record loads, its jailed switch is on, it is
    // not suspended and its plan grants shell access.
    std::function<bool(const std::string& user)> Jailed;
    // The account's ids and home; system::Lookup when unset.
    std::function<base::Result<system::UserIDs>(const std::string& user)> HomeOf;
  };
  explicit LogPlacement(Deps deps);

  std::string SiteLogDir(const std::string& user) const;
  // Creates dir (0750, parents too) owned by root with the account's group; nothing when the
  // account is unknown.
  void EnsureLogDir(const std::string& user, const std::string& dir) const;
  // Brings every site's two log paths in line with its owner's directory; a failed update is
  // retried by the next run.
  void SyncSiteLogPaths() const;
  // Moves the log files of every site of user into the user's current directory.
  void RelocateOwnerLogs(const std::string& user, base::Writer& log) const;

 private:
  base::Result<system::UserIDs> ids(const std::string& user) const;
  Deps d;
};

// Moves every regular file whose name begins with path less a final ".log" into dir (rename,
// else copy), owned by root and gid with mode 0640; logs "  moved %s -> %s" or "  skip %s: %v".
void MoveLogFamily(const std::string& path, const std::string& dir, int64_t gid, base::Writer& log);

}  // namespace panel::site
