#pragma once
// The web configuration apply: turns the site records into the configuration of the installed
// arrangement (nginx alone, Apache alone, nginx, HAProxy or Traefik in front of Apache) and
// makes it live. In one pass it renders one vhost per enabled site into the root-owned tree
// (system::AccountWebDir), writes the server-wide files that pull them in (ports, include
// lists, the nginx access-log format, the Traefik static file, backend service and unit,
// haproxy.cfg), writes the catch-all default site, runs the caller's hook, and tests and
// reloads each server (Apache first, then the front server). Files are written only when their
// content differs, so an apply that changes nothing writes nothing.
//
// Every file the apply writes or removes is journalled first. When anything fails after the
// first write, every one of them is put back byte for byte (or removed again) and each server
// that was already reloaded in this apply is tested and reloaded once more, so what runs and
// what is on disk agree. A site that cannot be rendered (a value that would break its
// configuration, TLS on with a missing certificate, directives the rules refuse) is left out
// with a "!! skip" line; it never fails the apply of the other sites.
//
// All output goes to Options::Log, normally the log of the job that runs the apply.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/model/site.h"
#include "internal/webrender/options.h"

namespace panel::webrender {

// An owner's home directory and ids.
struct Home {
  std::string Dir;
  int64_t UID = 0;
  int64_t GID = 0;
};
using HomeLookup = std::function<base::Result<Home>(const std::string& owner)>;

// The host commands of an apply. The default runs them for real (system::RunStream and
// friends); tests may put their own in place.
struct Commands {
  // Runs the program with its output streamed into w; the failure of the program, a non-zero
  // exit included.
  std::function<base::Result<void>(base::Writer& w, const std::string& name,
                                   const std::vector<std::string>& args)>
      Run;
  // Runs the program and returns its output, whatever its exit status.
  std::function<std::string(const std::string& name, const std::vector<std::string>& args)> Output;
  // Enables those units that are not enabled yet; failures only show in w.
  std::function<void(base::Writer& w, const std::vector<std::string>& units)> EnableIfNeeded;
  // Pause between two activity polls of Traefik.
  std::function<void()> PollPause;
  // Waits until the unit, told to reload or restart at since, runs the new generation and
  // answers HTTP on 127.0.0.1:port; the failure says what is missing. A reload returns
  // before the server has read its configuration again, and a server that then finds a file
  // it cannot take stops.
  std::function<base::Result<void>(const std::string& unit, int64_t port,
                                   std::chrono::system_clock::time_point since)>
      Serving;

  static Commands Host();
};

// Applies the configuration of all sites for the variant ("nginx", "apache", "nginx-apache",
// "haproxy-apache", "traefik-apache"; servers not installed are left out). suspended holds the
// owners whose accounts are suspended, jailed the owners kept in a cage (only membership
// counts). The records are not changed.
base::Result<void> Apply(const std::string& variant, const std::vector<model::Site>& sites,
                         const HomeLookup& homeOf, const std::map<std::string, bool>& suspended,
                         const std::map<std::string, std::string>& jailed, Options opt,
                         const Commands& cmd = Commands::Host());

// As Apply, with the servers given instead of detected (front "nginx", "haproxy", "traefik" or
// empty; back "apache" or empty). Apply calls it after webstack::Detect.
base::Result<void> ApplyDetected(const std::string& variant, const std::string& front,
                                 const std::string& back, const std::vector<model::Site>& sites,
                                 const HomeLookup& homeOf,
                                 const std::map<std::string, bool>& suspended,
                                 const std::map<std::string, std::string>& jailed, Options opt,
                                 const Commands& cmd);

// The text of an include list: the heading line, then per path "IncludeOptional %q" for kind
// "IncludeOptional", else "include %s;".
std::string includeBody(const std::string& kind, const std::vector<std::string>& paths);
// ports.conf: Apache alone listens on 80 and 443; behind a front server on the loopback
// backend port, and behind HAProxy also on the backend TLS port.
std::string apachePortsBody(const std::string& front, int64_t backendPort, int64_t backendTLSPort);
// The nginx access-log format "brelvane" (combined plus the request time).
std::string nginxLogFormat();

}  // namespace panel::webrender
