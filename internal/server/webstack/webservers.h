#pragma once
// The web servers present on the host, as the web-stack package detects them, for the
// sidebar and the start-up steps.

#include <memory>

#include "internal/server/facts.h"

namespace panel::server {

std::unique_ptr<WebServerFacts> webstackServers();

}  // namespace panel::server
