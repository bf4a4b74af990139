#pragma once
// Which Linux distribution and release the host runs, read once from "/etc/os-release". The
// code name chooses the suites of the package repositories the panel adds, the identifier
// chooses between Debian and Ubuntu package sets, and the setup wizard shows all four facts.
// Reading never fails: a host whose file cannot be opened is taken for Ubuntu 24.04 ("noble").

#include <string>

namespace panel::osrel {

struct Info {
  std::string ID;         // "ID", lower-cased: "debian", "ubuntu"
  std::string Codename;   // "VERSION_CODENAME": the suite of package repositories
  std::string VersionID;  // "VERSION_ID"
  std::string Pretty;     // "PRETTY_NAME"

  bool IsDebian() const { return ID == "debian"; }
  bool IsUbuntu() const { return ID == "ubuntu"; }
};

// The host's facts, read from "/etc/os-release" at the first call and cached for the life of
// the process.
Info Current();

// The facts in an os-release file at path; what Current reads once for "/etc/os-release".
Info Load(const std::string& path);

}  // namespace panel::osrel
