#pragma once
// Mount units on hosts without systemd: the stand-in really mounts What on Where with Type and
// Options when such a unit starts, unmounts it when it stops, and reports it active exactly
// while Where is a mount point, so a unit whose mount vanished (a reboot of a container, a lazy
// unmount) is started again by the next "restart" or "start".
//
//   if (IsMountUnitName(unit.name)) return StartMount(unit);

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/svcman/unit.h"

namespace panel::svcman {

bool IsMountUnitName(const UnitName& name);
// The path a mount unit name stands for ("var-lib-x.mount" -> "/var/lib/x"), undoing
// systemd-escape -p.
std::string MountPathOfUnit(std::string_view unit);
// Whether path is a mount point in the caller's mount namespace.
bool IsMounted(const std::string& path);

// Runs "mount -t Type -o Options What Where" (Where created when missing); a unit whose Where is
// already mounted is left alone. Fails with what mount printed.
base::Result<void> StartMount(const Unit& unit);
// Unmounts the unit's mount point when it is mounted.
base::Result<void> StopMount(const std::string& unit);

}  // namespace panel::svcman
