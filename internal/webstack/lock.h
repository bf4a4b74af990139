#pragma once
// The one lock of every change to the web servers' configuration: the web configuration apply
// of all sites holds it for its whole run, and every change this package makes to Apache or
// nginx (module engine installs, modules and MPM, drop-ins, the firewall, PHP handlers, tuning)
// takes it, so that no change tests, reloads or rolls back another one's half-written files.
// It is recursive because the apply calls this package's functions while it holds the lock.
//
//   std::scoped_lock lock(webstack::ApplyMutex());

#include <mutex>

namespace panel::webstack {

std::recursive_mutex& ApplyMutex();

}  // namespace panel::webstack
