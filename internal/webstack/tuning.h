#pragma once
// Server-wide tuning of the web servers: the nginx tuning drop-in and the worker lines of
// nginx.conf, nginx's dynamic modules, the Apache MPM limits and the administrator's additional
// Apache directives. Each apply remembers the old files, writes the new ones, runs the server's
// own configuration test, reloads, and on a failed test writes the old bytes back. The applies
// take ApplyMutex().

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/web.h"

namespace panel::webstack {

inline constexpr const char* kNginxTuningPath = "/etc/nginx/conf.d/00-panel-tuning.conf";
inline constexpr const char* kNginxConfPath = "/etc/nginx/nginx.conf";
inline constexpr const char* kApacheMPMPath = "/etc/apache2/conf-enabled/00-panel-mpm.conf";
inline constexpr const char* kApacheExtraPath = "/etc/apache2/conf-enabled/00-panel-custom.conf";

// The Debian packages of the nginx modules the tuning uses.
const std::vector<std::string>& NginxBrotliPackages();
const std::vector<std::string>& NginxCachePurgePackages();

std::string RenderNginxTuning(const config::NginxSettings& s);
// A header value that stays inside one quoted add_header argument.
std::string nginxHeaderValue(std::string_view v);
// nginx.conf with the worker settings of s and gzip left to the drop-in.
std::string setNginxWorkers(std::string_view conf, const config::NginxSettings& s);

base::Result<void> ApplyNginxTuning(base::Writer& log, const config::NginxSettings& s);

// Installs (on) or purges (off) nginx dynamic modules; with the panel's own nginx build, links
// them in modules-enabled instead. Purges only packages that are installed.
base::Result<void> NginxSetModule(const std::vector<std::string>& packages, bool on,
                                  base::Writer& log);

std::string RenderApacheMPM(const config::MPMSettings& s);
base::Result<void> ApplyApacheMPM(base::Writer& log, const config::MPMSettings& s);
base::Result<void> ApplyApacheExtra(std::string_view directives, base::Writer& log);

}  // namespace panel::webstack
