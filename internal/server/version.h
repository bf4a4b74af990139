#pragma once
// The build version shown by the page frame and "/app/version": "dev" until the program entry
// stores its own.

#include <string>

namespace panel::server {

const std::string& BuildVersion();
void SetBuildVersion(std::string version);

}  // namespace panel::server
