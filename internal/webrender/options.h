#pragma once
// The settings record of one web apply, and the template functions every web-server text of
// this package runs with. The caller of Apply fills Options anew for every apply from the
// configuration; the renderers read it and never change it.
//
//   webrender::Options opt;
//   opt.DefaultMode = cfg.Web.DefaultMode;
//   opt.Log = &jobLog;
//   TRY(webrender::Apply(variant, sites, homeOf, suspended, jailed, opt));

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/web.h"
#include "internal/model/site.h"
#include "internal/tmpl/tmpl.h"

namespace panel::webrender {

// One further webmail host name with its certificate and key (both empty: the default site's).
struct WebmailHost {
  std::string Host;
  std::string Cert;
  std::string Key;
};

struct Options {
  std::string DefaultMode;    // "panel"; anything else is the placeholder
  std::string PanelUpstream;  // "https://127.0.0.1:<panel port>"
  std::string DefaultCert;
  std::string DefaultKey;
  std::string NotFoundHTML;                     // empty: the built-in "Site not found" page
  std::map<int, std::string> DefaultErrorHTML;  // missing or empty: the built-in error page
  int64_t BackendPort = 0;                      // 0: 8080
  int64_t BackendTLSPort = 0;                   // 0: 8443
  std::string SuspendedHTML;                    // empty: the built-in page
  config::TraefikSettings Traefik;
  config::HAProxySettings HAProxy;
  model::PHPSettings PHPDefaults;
  bool DefaultIP = false;
  bool DefaultHost = false;
  bool DefaultNS = false;
  bool DefaultForceHTTPS = false;
  std::string Hostname;
  std::vector<std::string> NSHosts;
  std::vector<std::string> ServerIPs;
  // The addresses sites are bound to (the first bind address of each site). nginx and Apache
  // take a request on an address to the blocks that name it before any that listen on every
  // address, so every site that is not bound, and the default site, name these too: on each
  // address a site then answers only its own names and unknown names reach the default site.
  // The apply fills it from the sites.
  std::vector<std::string> BoundIPs;
  // Whether the site's application may run; absent: yes.
  std::function<bool(const model::Site&)> AppAllowed;
  // Whether the owner's own directives are included in the owner's vhosts; absent: yes.
  std::function<bool(const std::string& owner)> CustomAllowed;
  bool WebmailEnabled = false;
  std::string WebmailMainHost;
  int64_t WebmailPort = 0;  // 0: 8091
  std::string WebmailCert;
  std::string WebmailKey;
  std::vector<WebmailHost> WebmailHosts;
  // The host names the server answers for itself (site::ServerHostNames and the webmail
  // hosts): a site's record that names one (stored before the rule) is served without it.
  std::vector<std::string> ReservedNames;
  // Run after every file is written and before any test; absent: nothing.
  std::function<base::Result<void>(const std::string& variant, const std::string& front,
                                   const std::string& back)>
      BeforeReload;
  base::Writer* Log = nullptr;  // required

  int64_t backendPort() const { return BackendPort > 0 ? BackendPort : 8080; }
  int64_t backendTLSPort() const { return BackendTLSPort > 0 ? BackendTLSPort : 8443; }
  int64_t webmailPort() const { return WebmailPort > 0 ? WebmailPort : 8091; }
};

// The address in square brackets when it holds a colon (IPv6), else unchanged.
std::string listenHost(std::string_view addr);

// Every address that some server block of the apply names by itself: the sites' bound
// addresses and, with DefaultIP, the server's own addresses (their catch-alls); sorted, each
// once. Every block that listens on all addresses names these too.
std::vector<std::string> SharedIPs(const Options& o);

// The functions every text template of the package runs with:
//   mul n            n megabytes in bytes
//   nlisten a p [l]  nginx listen lines for address a and port text p; with a empty, both
//                    families' wildcards and then each address of the list l
//   vhostIP a        listenHost(a), or "*" when empty
//   vhostAddrs a p l an Apache VirtualHost's addresses: a:p, or with a empty *:p and each
//                    address of the list l with port p
tmpl::FuncMap TemplateFuncs();

}  // namespace panel::webrender
