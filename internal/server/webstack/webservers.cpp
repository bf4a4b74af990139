/*
 * Tells the panel which of four web servers are installed by passing each question on to the
 * web-stack package; it keeps no answers itself, so each call asks again.
 */
#include "internal/server/webstack/webservers.h"

#include "internal/webstack/detect.h"

namespace panel::server {
namespace {

class Detected : public WebServerFacts {
 public:
  bool ApacheInstalled() override { return webstack::ApacheInstalled(); }
  bool NginxInstalled() override { return webstack::NginxInstalled(); }
  bool HAProxyInstalled() override { return webstack::HAProxyInstalled(); }
  bool TraefikInstalled() override { return webstack::TraefikInstalled(); }
};

}  // namespace

std::unique_ptr<WebServerFacts> webstackServers() { return std::make_unique<Detected>(); }

}  // namespace panel::server
