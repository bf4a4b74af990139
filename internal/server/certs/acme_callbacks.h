#pragma once
// The two endpoints acme.sh calls back on: "/internal/acme/dns", through which the DNS-01 hook
// adds and removes challenge TXT records in the managed zones, and "/internal/acme/deploy",
// through which a stored reload command makes the panel pick up a certificate acme.sh renewed.
// Both are public (acme.sh has no session), take any method, and answer only a loopback peer
// that brings the process's token, compared in constant time; the DNS endpoint writes only
// challenge records of names an issue that runs now asked for (certs::Challenges).
//
//   ACMECallbacks cb({.token = srv.acmeDNSToken, .dns = dns, .challenges = challenges, ...});
//   routes.handle("/internal/acme/dns", [&](auto& w, auto& r) { cb.handleACMEDNS(w, r); });

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/io.h"
#include "internal/certs/challenge.h"
#include "internal/dns/manager.h"
#include "internal/httpd/http.h"

namespace panel::server {

struct ACMECallbacksDeps {
  const std::string& token;  // the process's callback token
  dns::Manager& dns;
  const certs::Challenges& challenges;
  // "web": reload the web servers; "mail": regenerate the mail configuration; "svcssl":
  // re-apply every active service certificate. Results are the callers' to log.
  std::function<void()> reloadWeb;
  std::function<void()> applyMail;
  std::function<void(base::Writer&)> redeployServiceCerts;
};

class ACMECallbacks {
 public:
  explicit ACMECallbacks(ACMECallbacksDeps d) : deps(std::move(d)) {}

  void handleACMEDNS(httpd::ResponseWriter& w, httpd::Request& r);
  void handleACMEDeploy(httpd::ResponseWriter& w, httpd::Request& r);

 private:
  // A loopback peer, not relayed by a proxy, with the right token; otherwise answers 403.
  bool admit(httpd::ResponseWriter& w, httpd::Request& r);
  ACMECallbacksDeps deps;
};

// Whether got equals want; every byte of equal-length values is visited whatever differs.
// An empty want matches nothing.
bool tokenEqual(std::string_view want, std::string_view got);

// Whether the request comes straight from this host: a loopback peer address and no header a
// forwarding proxy adds.
bool loopbackPeer(const httpd::Request& r);

}  // namespace panel::server
