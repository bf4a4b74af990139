#pragma once
// The DNS system page ("/app/dnssys", administrators only): the system nameservers, the move of
// client zones onto them, the engine (install, switch, removal, remote endpoint), the engine's
// listen addresses and settings, the zone defaults, and the full DNS backup with its restore.
// Everything that changes the host runs as a job in lane "dns" holding the DNS engine, so no
// zone change reaches an engine while it is being replaced; nameserver edits and zone defaults
// are saved in the request.
//
//   DNSSysPage dnssys({.dns = dns, .jobs = jobs, .kit = kit, .domains = domainsPages});
//   dnssys.handleDNSSys(w, r, kit.appPageFor(&r, s, "dnssys", "DNS System"));

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dns/manager.h"
#include "internal/httpd/http.h"
#include "internal/job/manager.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::server {

class PageKit;
class DomainsPages;

struct DNSNameserverRow {
  std::string Hostname, IP;
  bool Valid = false, Checked = false, Local = false;
};
struct DNSClientNSRow {
  std::string Zone, Owner, NS;
  bool Vanity = false, Stale = false;
};

// The body of the template "dnssys".
struct DNSSysView {
  std::string ActiveTab;
  bool Running = false;
  std::string Version, Err;
  std::vector<DNSNameserverRow> Nameservers;
  std::vector<std::string> SystemNS;
  std::vector<DNSClientNSRow> ClientNS;
  int64_t ClientNSOut = 0;
  bool Installed = false;
  std::string EngineTitle, Family, Mode;
  bool MySQLAvailable = false;
  std::string PdnsURL;
  bool PdnsPlainHTTP = false;  // the remote's API key travels unencrypted
  int64_t SignedZones = 0;
  std::vector<std::string> ServerIPs, ListenIPs;
  dns::PDNSSettings PDNS;
  dns::BindSettings Bind;
  dns::ZoneDefaults ZoneDefaults;
  std::string Flash, JobID, JobTitle;
  // A refused "Add nameserver": what was typed, the reason and the field it is about
  // ("hostname" or "ip").
  std::string NSHostname, NSIP, NSErr, NSErrField;
};
tmpl::Value ToValue(const DNSSysView& v);

// The tab a "tab" value opens; older names map to their tabs, anything else to "nameservers".
std::string resolveDNSSysTab(std::string_view tab);
// Lines trimmed and lower-cased, empty ones dropped.
std::vector<std::string> splitLines(std::string_view text);
// The running flag and version of a local engine of the family.
std::pair<bool, std::string> dnsEngineStatus(std::string_view family);

struct DNSSysPageDeps {
  dns::Manager& dns;
  job::Manager& jobs;
  PageKit& kit;
  DomainsPages& domains;
  // This server's IPv4 addresses.
  std::function<std::vector<std::string>()> hostIPs{};
  // Whether the local SQL server answers; tests replace it.
  std::function<bool()> sqlAvailable{};
};

class DNSSysPage {
 public:
  explicit DNSSysPage(DNSSysPageDeps deps) : deps(std::move(deps)) {}

  void handleDNSSys(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  // One POST action; false when the action is not one of the page's.
  bool dnssysAction(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page);
  // Re-applies the listen addresses of a local engine in the background, holding the engine.
  void dnsReapplyListen();

 private:
  void startJob(httpd::ResponseWriter& w, httpd::Request& r, const std::string& tab,
                const std::string& title,
                std::function<base::Result<void>(dns::Manager&, base::Writer&)> work);
  DNSSysView buildView(httpd::Request& r);

  DNSSysPageDeps deps;
};

}  // namespace panel::server
