#pragma once
// The Traefik files of the arrangement with Traefik in front of Apache: the static file
// ("/etc/traefik/traefik.yml": entry points, logging, dashboard, metrics, TLS options, ACME
// resolver and the file provider), each site's router file and its optional custom file in
// the watched directory "/etc/traefik/dynamic", and the shared Apache backend service. All of
// it is YAML written line by line with two blanks per level; every value from a record goes
// through yamlStr or is a checked host name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/web.h"
#include "internal/model/site.h"
#include "internal/reconcile/reconcile.h"

namespace panel::webrender {

inline constexpr std::string_view kTraefikDynamicDir = "/etc/traefik/dynamic";
// The htpasswd file whose users may open the dashboard; without it the dashboard stays off.
inline constexpr std::string_view kTraefikDashboardUsers = "/etc/traefik/dashboard.users";

// The content of kTraefikDashboardUsers: the settings' user and password hash as one
// "user:hash" line; empty when the dashboard is off or either is missing or unusable.
std::string TraefikDashboardUsers(const config::TraefikSettings& t);

// The text as a YAML double-quoted scalar: backslashes and double quotes escaped, control
// characters as \xNN.
std::string yamlStr(std::string_view s);

// The heading followed by one list item per text (ten blanks, "- ", yamlStr), or nothing.
std::string traefikYAMLList(std::string_view heading, const std::vector<std::string>& items);

// The port of the internal entry point: the first from 8080 up that is neither backend port
// nor 8443.
int64_t traefikInternalPort(int64_t backendPort, int64_t backendTLSPort);

// The static file. The dashboard is served only behind basic authentication, so only when the
// settings have its users (never in insecure mode, which every process on the host could
// reach).
std::string TraefikStaticCfg(int64_t backendPort, int64_t backendTLSPort,
                             const config::TraefikSettings& t);

// The dynamic file that routes the dashboard through basic authentication; empty when the
// dashboard is off or has no users.
std::string TraefikDashboardDynamic(const config::TraefikSettings& t);

// "/etc/traefik/dynamic/<slug>.yml" and "<slug>-custom.yml" of a site.
std::string TraefikRouterPath(const model::Site& s);
std::string TraefikCustomPath(const model::Site& s);

// The site's router, middlewares and certificate, mode 0644.
reconcile::Artifact TraefikDynamic(const model::Site& s);
// The site's own Traefik text as Traefik is to read it (what VetTraefikCustom gives), or
// nothing when it is blank.
base::Result<std::optional<reconcile::Artifact>> TraefikCustomArtifact(const model::Site& s);
// The site's own Traefik text checked and written out again as it was read (empty when blank):
// YAML of http routers and middlewares only, named after the site's slug and "-custom-"; a
// router's rule holds Host(...) of the site's own names as a term joined with && at its top,
// and its service is the shared Apache backend; middlewares are of the types that reach no
// file or other service, and routers and chains use only the site's own. No provider, no
// "@internal" or other provider's name, no TCP, UDP or TLS part. The error names the first
// refusal: "the Traefik config: the middleware type forwardAuth is not allowed".
base::Result<std::string> VetTraefikCustom(const model::Site& s);

// The shared backend service "apache-backend" (passHostHeader) on 127.0.0.1:backendPort.
std::string TraefikBackendFile(int64_t backendPort);
// The systemd unit of Traefik.
std::string TraefikUnit();

}  // namespace panel::webrender
