#pragma once
// One site's virtual hosts: the view every per-site text reads (`vm`), and the renderers of the
// standalone, suspended, nginx-front and Apache-backend vhosts. Each renderer returns a file
// artifact for the site's directory in the root-owned tree (system::AccountWebDir), mode 0640;
// nothing here writes a file. Values reach the texts as they are, so callers check the site
// with CheckSite first (Apply does).
//
//   auto art = TRY(webrender::NginxStandalone(site, home, false, customInclude));
//   TRY(art.Apply());

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/model/site.h"
#include "internal/reconcile/reconcile.h"
#include "internal/tmpl/tmpl.h"

namespace panel::webrender {

using Artifact = reconcile::Artifact;

struct appStatic {
  std::string URL;
  std::string Dir;
};

struct errPage {
  int64_t Code = 0;
  std::string Path;
};

// A name the canonical host setting sends to another name of the site.
struct canonicalName {
  std::string From;
  std::string To;
};

struct PHPKV {
  std::string Key;
  std::string Val;
};

// The view of one site's vhost.
struct vm {
  std::string Domain;
  // The names the vhost answers: the site's names less those the canonical host setting
  // redirects (Canonicals). ServerName is the domain, or the name it redirects to.
  std::string ServerName;
  std::vector<std::string> Aliases;
  std::string ServerNames;
  std::vector<canonicalName> Canonicals;
  // A site of type "redirect" sends every request (but ACME challenges) to RedirectTo.
  bool IsRedirect = false;
  std::string RedirectTo;
  int64_t RedirectCode = 0;
  std::string Root;
  // Where the servers start to refuse a link whose owner is not its target's: the home when the
  // root lies inside it (so that no link of the account's stands anywhere on the way to the
  // root), else empty for the whole path.
  std::string SymlinkFrom;
  bool SPA = false;
  std::string IndexLine;
  bool IsPHP = false;
  std::string FPMSock;
  bool IsApp = false;
  bool AppUp = false;
  bool AppDisabledByAdmin = false;
  std::string AppSock;
  bool ProxyWS = false;
  std::vector<appStatic> AppStatics;
  std::string AllowOverride;
  bool Indexing = false;
  int64_t MaxBodyMB = 0;
  std::string AccessLog;
  std::string ErrorLog;
  std::string LogFormat;
  std::string CustomInclude;
  bool TLS = false;
  std::string CertFile;
  std::string KeyFile;
  bool ForceHTTPS = false;
  std::vector<model::SiteHeader> Headers;
  std::vector<errPage> ErrorPages;
  std::vector<model::SiteRedirect> Redirects;
  bool HAProxyTLS = false;
  int64_t BackendPort = 0;
  int64_t BackendTLSPort = 0;
  bool RealIP = false;
  bool ProxyProtocol = false;
  std::string PHPHandler;
  std::string User;
  std::string Group;
  std::string CGIDir;
  std::string CGIWrapper;
  std::vector<PHPKV> PHPAdmin;
  std::string ListenIP;
  // With no ListenIP, the addresses other blocks name by themselves, which the vhost names too.
  std::vector<std::string> SharedIPs;
  int64_t ProxyConnectTimeout = 0;
  int64_t ProxySendTimeout = 0;
  int64_t ProxyReadTimeout = 0;
  std::string ProxyBufferSize;
  std::string ProxyBuffers;
  std::string ProxyBusyBuffers;
  bool Gzip = false;
  bool StaticNginx = false;
  std::string StaticExts;
  std::string SSLProtocols;
  std::string ApacheSSLProtocol;
  std::string NginxCustom;
  std::string ApacheCustom;
  bool HSTS = false;
  int64_t HSTSMaxAge = 0;

  tmpl::Value value() const;
};

// The view of a suspended site's 503 vhost.
struct suspendVM {
  std::string Primary;
  std::vector<std::string> Aliases;
  std::string ServerNames;
  std::string ListenIP;
  std::vector<std::string> SharedIPs;  // as in vm
  bool TLS = false;
  std::string CertFile;
  std::string KeyFile;
  std::string Dir;  // "/var/lib/panel/web"

  tmpl::Value value() const;
};

// The names the site's canonical host setting redirects, each with the name it goes to: with
// "nonwww" each "www." name whose bare name the site also has, with "www" each name whose
// "www." name the site also has. A name whose target the site does not have stays served.
std::vector<canonicalName> CanonicalNames(const model::Site& s);

// The PHP-FPM pool socket of a site ("/run/panel/php/<owner>/<id>.sock").
std::string FPMSocket(const model::Site& s);
// Whether the site's TLS is switched on: its mode is neither "none" nor empty.
bool SiteTLSWanted(const model::Site& s);
// Whether the site's TLS is on: switched on and both files set.
bool SiteTLSOn(const model::Site& s);

// The view of the site. home is the owner's home (for the CGI wrapper directory); the custom
// include is the path of the owner's vetted snippet file, or empty. shared is the list of
// addresses that blocks of other sites or of the default site name by themselves (SharedIPs):
// a site that is not bound to an address names each of them as well.
vm newVM(const model::Site& s, std::string_view home, std::string_view customInclude,
         const std::vector<std::string>& shared = {});
suspendVM newSuspendVM(const model::Site& s, const std::vector<std::string>& shared = {});

// The file the site's vhost of each server is written to.
std::string NginxVhostPath(const model::Site& s);
std::string ApacheVhostPath(const model::Site& s);

// Executes the named built-in text with the view into an artifact for path, mode 0640. An
// execution failure reads "render <name>: <cause>".
base::Result<Artifact> render(std::string_view name, const tmpl::Value& view,
                              const std::string& path);

base::Result<Artifact> NginxStandalone(const model::Site& s, std::string_view home,
                                       std::string_view customInclude,
                                       const std::vector<std::string>& shared = {});
base::Result<Artifact> ApacheStandalone(const model::Site& s, std::string_view home,
                                        std::string_view customInclude,
                                        const std::vector<std::string>& shared = {});
base::Result<Artifact> NginxSuspended(const model::Site& s,
                                      const std::vector<std::string>& shared = {});
base::Result<Artifact> ApacheSuspended(const model::Site& s,
                                       const std::vector<std::string>& shared = {});
// The suspended page behind HAProxy or Traefik: on the loopback backend port, and with haproxy
// and TLS also on the backend TLS port with the PROXY protocol.
base::Result<Artifact> ApacheSuspendedBackend(const model::Site& s, bool haproxy,
                                              int64_t backendPort, int64_t backendTLSPort);
// nginx in front of Apache on 127.0.0.1:backendPort.
base::Result<Artifact> NginxFront(const model::Site& s, std::string_view home, int64_t backendPort,
                                  std::string_view customInclude,
                                  const std::vector<std::string>& shared = {});
// Apache behind a front server; with haproxy also a TLS vhost on the backend TLS port that
// takes the PROXY protocol.
base::Result<Artifact> ApacheBackend(const model::Site& s, std::string_view home, bool haproxy,
                                     int64_t backendPort, int64_t backendTLSPort,
                                     std::string_view customInclude);

// The alternation of static extensions with dots escaped; blank gives the default list.
std::string staticExtsRegex(std::string_view list);

}  // namespace panel::webrender
