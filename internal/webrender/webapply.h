#pragma once
// The web apply of the whole host: the one entry point that rebuilds and applies the web
// configuration from every site record and every setting a vhost depends on. WebApplier
// gathers the variant, the sites with their PHP handlers settled, the apply options (default
// certificate, pages, backend ports, webmail hosts, permission predicates), takes the Apache
// and nginx snapshots, calls Apply with an after-render hook that aligns Apache's modules and
// the PHP-FPM pools, and on failure logs "!! web apply failed: ..." and restores the
// snapshots. One lock (webstack::ApplyMutex) serialises every apply; each caller passes the
// log of its own job. The server's web page only builds a WebApplier and calls applyWeb.
//
//   webrender::WebApplier web(deps);
//   TRY(web.applyWeb(jobLog));

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/model/site.h"
#include "internal/webrender/apply.h"
#include "internal/webrender/defaults.h"

namespace panel::webrender {

// One webmail host record of an account, as the mail subsystem keeps it.
struct WebmailHostRecord {
  std::string Host;
  bool Enabled = false;
  std::string CertMode;  // "default": the default site's certificate
};

// Where the webmail host records come from; the mail subsystem provides the real one.
class WebmailHostSource {
 public:
  virtual ~WebmailHostSource() = default;
  // The records sorted by host name.
  virtual std::vector<WebmailHostRecord> List() const = 0;
};

// What applyWeb needs besides the configuration. Absent functions do nothing or answer the
// documented default.
struct WebApplyDeps {
  std::function<std::shared_ptr<const config::Config>()> Config;  // required: the live config
  // Called first under the lock, before anything else is read: a source may load here what
  // it keeps for the length of one apply; problems go to the log.
  std::function<void(base::Writer& log)> BeginApply;
  std::function<std::string()> Variant;             // the web module's variant
  std::function<std::vector<model::Site>()> Sites;  // all sites; empty on failure
  std::function<void()> SyncSiteLogPaths;           // points the sites' logs at their directories
  HomeLookup HomeOf;                                // required
  std::function<std::map<std::string, bool>()> SuspendedOwners;
  std::function<std::map<std::string, std::string>()> JailedOwners;  // user -> account home
  std::function<bool(const model::Site&)> AppAllowed;
  std::function<bool(const std::string& owner)> OwnerPlanAllowsCustom;  // plan's switch
  // The host names of the system name servers, in their order; empty names are left out.
  std::function<std::vector<std::string>()> NSHosts;
  std::function<std::vector<std::string>()> ServerIPs;  // absent: system::ServerIPs
  // Makes sure the self-signed default certificate exists and covers the addresses.
  std::function<base::Result<void>(const std::string& cert, const std::string& key,
                                   const std::vector<std::string>& ips)>
      EnsureDefaultCert;
  // The certificate and key of the host-name service, when one is assigned; the certificate
  // subsystem provides it, absent there is none.
  std::function<std::optional<std::pair<std::string, std::string>>()> HostnameCert;
  // The main webmail host name.
  std::function<std::string()> WebmailMainHost;
  const WebmailHostSource* Webmail = nullptr;  // absent: none
  // Brings the PHP-FPM masters to what the sites need (settled handlers); failures only
  // show in the log.
  std::function<void(base::Writer& log, const std::vector<model::Site>& sites,
                     const std::map<std::string, bool>& suspended,
                     const std::map<std::string, std::string>& jailed)>
      ReconcileFPM;
  Commands Cmd = Commands::Host();
  bool TakeSnapshots = true;  // the Apache and nginx snapshots of the web-server toolkit
};

// The default pages an administrator can edit: "index", "notfound", "suspended" and
// "error-<code>" per code of the web stack's error list.
bool ValidWebDefaultName(std::string_view name);
// Stores an edited default page as "etc/web/<name>.html" under root (directory 0750, file
// 0644), then publishes it into dir. Other names than the default pages' are refused: the name
// becomes part of two paths.
base::Result<void> writeWebDefault(const std::string& root, const std::string& name,
                                   const std::string& text,
                                   const std::string& dir = std::string(kDefaultDocRoot));
// Writes the page as "<name>.html" in the default document root (directory 0755, file 0644);
// failures are ignored, the next apply writes the served pages again.
void publishDocroot(const std::string& name, const std::string& text,
                    const std::string& dir = std::string(kDefaultDocRoot));

class WebApplier {
 public:
  explicit WebApplier(WebApplyDeps deps);

  // Rebuilds and applies the whole web configuration; the driver's error unchanged.
  base::Result<void> applyWeb(base::Writer& log) const;

  // The options of one apply (without the hook and the log).
  Options buildOptions(const config::Config& cfg) const;

  // (HTTP port, TLS port) of the Apache backend: the configured ports, 8080 and 8443 when 0
  // or out of range, moved up past 80, 443, the panel's port and each other.
  static std::pair<int64_t, int64_t> backendPorts(const config::Config& cfg);
  // The port the text names, or fallback when it is below 1024, above 65535, not a number or
  // the panel's own port.
  static int64_t sanitizeBackendPort(std::string_view text, int64_t fallback,
                                     const config::Config& cfg);
  // The panel's listening port ("8443" when panel.listen has none); 0 when not a number.
  static int64_t panelPortNum(const config::Config& cfg);
  // "https://127.0.0.1:" and the panel's port.
  static std::string panelUpstream(const config::Config& cfg);
  // Settles each site's PHP handler for the variant (in memory only).
  static void settleHandlers(std::vector<model::Site>& sites, const std::string& variant,
                             const config::Config& cfg);

  // A default page from "etc/web/<name>.html" under the root, or the built-in text.
  std::string webDefault(const config::Config& cfg, const std::string& name,
                         const std::string& builtin) const;
  std::map<int, std::string> webErrorPages(const config::Config& cfg) const;
  std::pair<std::string, std::string> defaultVhostCert(const config::Config& cfg,
                                                       const std::string& mode) const;
  void fillWebmailHosts(const config::Config& cfg, Options& o) const;

 private:
  WebApplyDeps deps;
};

}  // namespace panel::webrender
