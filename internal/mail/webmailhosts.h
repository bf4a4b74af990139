#pragma once
// Webmail host records (kind "webmailhosts", named by the host): extra host names an account
// registers under its own domains, each one more entrance to the webmail program. The web front
// serves every enabled record while webmail is on; each host has its certificate files under
// etc/tls/webmail/ of the panel root and, when its zone is managed here, one A record with the
// server's main address.
//
// A host is only ever registered, published or issued in a zone of its owner: the deepest
// managed zone holding it must belong to the owner (for the administrator's "admin", a zone of
// no account). accountDomains offers no name that lies inside another owner's zone.
//
//   mail::WebmailHosts hosts({.store = store, .cfg = cfg, .dns = dns, .mail = mail,
//                             .siteDomains = ...});
//   TRY(hosts.checkHostOwner("webmail.example.test", "alice"));
//   TRY(hosts.ensureWebmailHostDNS("webmail.example.test", "alice", jobLog));

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/model/mail.h"

namespace panel::config {
class Store;
}
namespace panel::dns {
class Manager;
}
namespace panel::state {
class Store;
}

namespace panel::mail {

class Manager;

inline constexpr std::string_view kWebmailHostKind = "webmailhosts";
// The pseudo-owner of the administrator's own hosts.
inline constexpr std::string_view kAdminOwner = "admin";
// The system user whose files the administrator's Maildirs are, and as which they deliver.
inline constexpr std::string_view kAdminMailUser = "vmail";

// host trimmed, one trailing dot dropped, lower-cased.
std::string canonicalHost(std::string_view host);

// The certificate (full chain) and key paths of host under root; the chain lies beside the
// certificate (webmailChainPath).
std::pair<std::string, std::string> webmailHostCertPaths(const std::string& root,
                                                         std::string_view host);
// The certificate path with a final ".crt" replaced by ".chain" (appended otherwise).
std::string webmailChainPath(std::string_view certPath);

struct WebmailHostsDeps {
  state::Store& store;
  config::Store& cfg;
  dns::Manager& dns;
  const Manager& mail;
  // The domain and every alias of each of the owner's sites; none when absent.
  std::function<std::vector<std::string>(std::string_view owner)> siteDomains = {};
};

class WebmailHosts {
 public:
  explicit WebmailHosts(WebmailHostsDeps deps) : deps(std::move(deps)) {}

  // The owner's site domains, their aliases and mail domains, trimmed, lower-cased, unique and
  // sorted, leaving out every name whose deepest managed zone belongs to someone else.
  std::vector<std::string> accountDomains(std::string_view owner) const;
  // The records whose owner is exactly owner, by host; unreadable records skipped.
  std::vector<model::WebmailHost> listWebmailHosts(std::string_view owner) const;
  std::vector<model::WebmailHost> allWebmailHosts() const;
  base::Result<model::WebmailHost> Get(std::string_view host) const;
  bool Exists(std::string_view host) const;
  // Saves a new record after checkHostOwner; the record is named by its canonical host.
  base::Result<void> Save(model::WebmailHost rec);
  base::Result<void> Delete(std::string_view host);

  // The deepest managed zone of host and host relative to it ("@" for the apex); nothing when no
  // managed zone holds it (a single label is never taken for a zone).
  struct ZoneOf {
    std::string Zone, Rel, Owner;
  };
  std::optional<ZoneOf> deepestZone(std::string_view host) const;
  // Refused with "<host> lies in a DNS zone of another account" unless the deepest managed zone
  // of host is owner's (for "admin": a zone of no account); a host in no managed zone passes.
  base::Result<void> checkHostOwner(std::string_view host, std::string_view owner) const;

  // Makes the main address the host's only A record in its deepest managed zone (other records
  // at the name stay), through the zone's read-modify-write. With an owner, the zone must be
  // that owner's (checkHostOwner); without, any managed zone (the administrator's main host).
  base::Result<void> ensureWebmailHostDNS(std::string_view host,
                                          std::optional<std::string_view> owner, base::Writer& log);
  // Takes out the A record ensureWebmailHostDNS published for a host that is removed: the main
  // address at the host's name in the owner's zone, other records at the name kept. A host at
  // its zone's apex keeps the apex address, which the zone's sites answer on too; a name in no
  // zone of the owner's has nothing of ours to take out.
  base::Result<void> withdrawWebmailHostDNS(std::string_view host, std::string_view owner,
                                            base::Writer& log);

 private:
  WebmailHostsDeps deps;
};

}  // namespace panel::mail
