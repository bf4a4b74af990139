#pragma once
// The catch-all default site of each arrangement and the webmail host names it carries. A
// request for a name no site claims lands here: in "panel" mode it is passed to the panel
// itself, in any other mode it gets the placeholder page with the panel's error pages. Beside
// the catch-all the default site holds optional catch-alls per server address and for the
// panel's and the name servers' host names, the mail-client autoconfiguration names (always
// passed to the panel) and the webmail hosts. Everything here builds text only; the apply
// writes it (writeDefaultSite in apply.cpp).

#include <cstdint>
#include <string>
#include <vector>

#include "internal/webrender/options.h"

namespace panel::webrender {

inline constexpr std::string_view kDefaultDocRoot = "/var/www/panel-default";

// The built-in pages.
std::string BuiltinIndexPage();
std::string BuiltinNotFoundPage();
std::string BuiltinSuspendedPage();

// Whether the default site proxies to the panel (DefaultMode exactly "panel").
bool panelMode(const Options& o);
// The mode as logged: "placeholder" when empty.
std::string modeName(const Options& o);

// nginx: the whole "00-panel-default.conf" (catch-all, extra catch-alls, autoconfiguration,
// webmail), and its parts.
std::string nginxDefaultSite(const Options& o);
std::string nginxDefaultExtras(const Options& o);
std::string nginxDefaultServerBlock(const Options& o, const std::string& addr,
                                    const std::string& names, const std::string& suffix);
std::string nginxDefaultBody(const Options& o);
std::string dedicatedListens(const Options& o);
std::string autoconfigNginx(const Options& o);

// Apache alone: the whole "00-panel-default.conf" with the webmail vhosts.
std::string apacheDefaultSite(const Options& o);
// Apache behind a front server ("apache-default-be"); haproxy adds the TLS vhost with the
// PROXY protocol, realIP trusts the front server's X-Forwarded-For.
std::string apacheDefaultBackend(const Options& o, bool haproxy, bool realIP);

// Traefik: the default routers of "00-default.yml".
std::string traefikDefaultDynamic(const Options& o);

// The webmail hosts of each arrangement; empty when webmail is off or has no host.
std::vector<WebmailHost> webmailHostList(const Options& o);
std::string webmailNginx(const Options& o);
std::string webmailApache(const Options& o);
std::string webmailApacheBackend(int64_t backendPort, int64_t backendTLSPort, const Options& o);
std::string webmailTraefik(const Options& o);

}  // namespace panel::webrender
