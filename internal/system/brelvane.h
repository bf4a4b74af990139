#pragma once
// The panel's own stack packages: builds of nginx, Apache, Dovecot, Postfix, Exim, rspamd, BIND
// and PowerDNS that the panel's package registry offers in place of the distribution's. The
// installers pass their stock package lists through BrelvaneStackPkgs, which decides which names
// to install on this host.
//
//   TRY(system::AptInstall(log, system::BrelvaneStackPkgs({"nginx",
//   "libnginx-mod-http-brotli-filter"})));

#include <string>
#include <vector>

namespace panel::system {

// The packages to install for a list of stock package names. When the host's package sources
// offer the panel's own stack packages, each stock name is replaced by the own package that
// replaces it ("nginx" by "brelvane-nginx", "libapache2-mod-php8.3" by "brelvane-mod-php83"),
// and names built into those packages are left out. On a host without them (a stock Debian
// host), the stock names are kept. Empty names and repeats are dropped, first-seen order kept.
// Never fails.
std::vector<std::string> BrelvaneStackPkgs(const std::vector<std::string>& pkgs);

// Whether the host's package sources offer the panel's own stack packages (apt knows an
// installation candidate for "brelvane-nginx").
bool OwnStackAvailable();

}  // namespace panel::system
