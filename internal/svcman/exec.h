#pragma once
// How the stand-in starts one command of a unit: the environment, identity, capabilities,
// limits and directory the unit's [Service] section gives it.
//
//   ExecContext ctx = TRY(BuildExecContext(unit));
//   pid_t pid = TRY(Spawn(ctx, cmd, outFd, {{"MAINPID", "42"}}));

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/svcman/unit.h"

namespace panel::svcman {

using Env = std::map<std::string, std::string>;

// The capabilities of CapabilityBoundingSet= and AmbientCapabilities=, one bit per capability
// number.
using CapabilityMask = uint64_t;

struct ExecContext {
  Env env;
  bool setUser = false;  // User= or Group= given
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string home = "/";
  std::string workdir = "/";
  bool workdirOptional = false;
  std::optional<CapabilityMask> boundingSet;  // unset: the bounding set stays as it is
  CapabilityMask ambient = 0;
  mode_t umask = 022;
  std::optional<rlim_t> openFiles;       // LimitNOFILE=
  std::vector<std::string> cgroupProcs;  // the unit's control groups, joined before anything else
};

// The context of the unit's commands. Fails when User=, Group= or a required environment file
// cannot be resolved.
base::Result<ExecContext> BuildExecContext(const Unit& unit);

// A capability set as systemd reads key: the lines merge, "~" takes every capability but the
// listed ones, an empty line resets to the empty set. Nothing when the key is not given; names
// this kernel does not know are left out.
std::optional<CapabilityMask> ParseCapabilities(const Unit& unit, std::string_view key);

// Starts one command in a session of its own with stdin from /dev/null and stdout and stderr on
// outFd, as the context says (a privileged command, "+" or "!", keeps root's identity and
// capabilities). Fails when the program cannot be executed or the identity cannot be taken.
base::Result<pid_t> Spawn(const ExecContext& ctx, const ExecCommand& cmd, int outFd,
                          const Env& extraEnv);

}  // namespace panel::svcman
