#pragma once
// The service-start guard: while a package is installed or removed, "/usr/sbin/policy-rc.d"
// exits 101 so that no maintainer script starts a daemon with its stock configuration. Every
// installer of the panel takes the one guard here; holds are counted, so the file goes up with
// the first hold and down with the last, whichever subsystem holds it. An administrator's own
// policy file is moved aside while the guard stands and renamed back unchanged.
//
//   {
//     system::ServiceStartGuard guard(log);
//     TRY(system::AptInstall(log, {"bind9"}));
//   }  // the guard is down again (or the administrator's file is back)

#include <string>

#include "internal/base/io.h"

namespace panel::system {

// The host's policy file.
inline constexpr const char* kPolicyRcD = "/usr/sbin/policy-rc.d";

class ServiceStartGuard {
 public:
  // Puts the guard up unless another hold on the same path already did; log must outlive the
  // guard (the last hold reports there a file it could not put back). A guard that cannot be
  // written is reported in log ("!! could not suppress service auto-start: %v") and holds nothing.
  explicit ServiceStartGuard(base::Writer& log, std::string path = kPolicyRcD);
  ~ServiceStartGuard();
  ServiceStartGuard(const ServiceStartGuard&) = delete;
  ServiceStartGuard& operator=(const ServiceStartGuard&) = delete;

  // Whether the guard stands for this hold.
  bool active() const { return held; }

 private:
  base::Writer* log;
  std::string path;
  bool held = false;
};

// Removes a guard that a stopped program left behind and puts back the administrator's file it
// had moved aside. Called once at start, before any install can run.
void RecoverServiceStartGuard(base::Writer& log, const std::string& path = kPolicyRcD);

}  // namespace panel::system
