/*
 * Checks the panel's nameservers against live DNS, edits the configured list, and compares it with
 * the NS records of hosted master zones. Adding or deleting a nameserver changes the config first
 * and then resyncs the vanity zones. The client report reads each master zone's apex NS hosts and
 * classifies them against the configured hostnames; the update pass then reapplies the zones that
 * report marks stale.
 */
#include "internal/dns/nameserver.h"

#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/go_format.h"
#include "internal/base/netaddr.h"
#include "internal/base/strings.h"
#include "internal/dns/manager.h"
#include "internal/dns/zone.h"

namespace panel::dns {

// Results keep the order of ns. Checked stays false when a lookup fails or misses the deadline, so
// Valid means something only when Checked is true. An empty ns returns at once, because pending
// starts at 0.
std::vector<Status> Resolve(const std::vector<Nameserver>& ns,
                            const std::vector<std::string>& serverIPs,
                            std::chrono::milliseconds deadline) {
  std::vector<Status> out;
  for (const auto& n : ns) {
    Status s{.Hostname = n.Hostname, .IP = n.IP};
    s.Local = std::find(serverIPs.begin(), serverIPs.end(), n.IP) != serverIPs.end();
    out.push_back(s);
  }
  // The lookups cannot be cancelled, so each runs on a detached thread that owns a share of
  // this state; one that misses the deadline finishes later without touching out.
  struct Shared {
    std::mutex mu;  // guards results and pending
    std::condition_variable done;
    std::vector<Status> results;
    size_t pending = 0;
  };
  auto shared = std::make_shared<Shared>();
  shared->results = out;
  shared->pending = ns.size();
  for (size_t i = 0; i < ns.size(); ++i) {
    std::thread([shared, i, host = ns[i].Hostname, ip = ns[i].IP] {
      auto addrs = base::ResolveHost(host);
      // Taken only after the lookup, so slow lookups run in parallel and don't block the waiting
      // caller.
      std::scoped_lock lock(shared->mu);
      if (addrs) {
        shared->results[i].Checked = true;
        shared->results[i].Valid = std::find(addrs->begin(), addrs->end(), ip) != addrs->end();
      }
      if (--shared->pending == 0) shared->done.notify_all();
    }).detach();
  }
  // Held until return, so a late thread can't change results while they are copied.
  std::unique_lock lock(shared->mu);
  shared->done.wait_for(lock, deadline, [&] { return shared->pending == 0; });
  // Statuses of lookups still running stay unchecked.
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].Checked = shared->results[i].Checked;
    out[i].Valid = shared->results[i].Valid;
  }
  return out;
}

// Gives owner labels relative to the zone: for example.com, ns1.example.com (15 characters) keeps
// its first 15 - 11 - 1 = 3, "ns1"; the apex itself becomes "@" and hosts outside the zone are
// dropped.
std::set<std::string> nsLabelSet(std::string_view zone, const std::vector<Nameserver>& ns) {
  std::string z = canon(zone);
  std::set<std::string> out;
  for (const auto& n : ns) {
    std::string h = canon(n.Hostname);
    if (h == z) {
      out.insert("@");
    } else if (h.size() > z.size() + 1 && h.ends_with("." + z)) {
      out.insert(h.substr(0, h.size() - z.size() - 1));
    }
  }
  return out;
}

std::set<std::string> glueLabels(std::string_view zone, const std::vector<std::string>& hosts) {
  std::vector<Nameserver> ns;
  // The IP can stay empty because nsLabelSet reads only the hostname.
  for (const auto& h : hosts) ns.push_back({h, ""});
  auto out = nsLabelSet(zone, ns);
  out.erase("@");
  return out;
}

// Accepts 1 to 63 characters; uppercase letters are refused, so the label must be lower-cased
// beforehand.
base::Result<void> validLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) {
    return base::Err("invalid nameserver label {}", base::Quote(label));
  }
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return base::Err("nameserver label {} may use only letters, digits and hyphens",
                       base::Quote(label));
    }
  }
  if (label.front() == '-' || label.back() == '-') {
    return base::Err("nameserver label {} can't start or end with a hyphen", base::Quote(label));
  }
  return {};
}

// A zone with at least one NS host at or below its own name is vanity and never stale, even if its
// other hosts differ from the system's.
void classifyClientNS(ClientNSStatus& s, const std::set<std::string>& systemHosts) {
  s.Vanity = std::any_of(s.NS.begin(), s.NS.end(), [&](const std::string& h) {
    return h == s.Zone || h.ends_with("." + s.Zone);
  });
  if (s.Vanity) {
    s.Stale = false;
    return;
  }
  // The size test catches a missing host: with ns1 and ns2 configured, a zone listing only ns1 has
  // no unknown host but is still stale.
  s.Stale = s.NS.size() != systemHosts.size() ||
            std::any_of(s.NS.begin(), s.NS.end(),
                        [&](const std::string& h) { return !systemHosts.count(h); });
}

base::Result<void> Manager::AddNameserver(std::string_view host, std::string_view ip) {
  auto hold = sharedEngine();
  std::string h = canon(host);
  std::string addr(base::TrimSpace(ip));
  TRY(ValidHostname(h));
  unsigned char buf[16];
  if (::inet_pton(AF_INET, addr.c_str(), buf) != 1 &&
      ::inet_pton(AF_INET6, addr.c_str(), buf) != 1) {
    return base::Err("invalid IP address {}", base::Quote(addr));
  }
  // Duplicates are judged on the host and IP pair, so one hostname may have both an IPv4 and an
  // IPv6 entry. The test runs inside the update, on the same list that is appended to.
  bool dup = false;
  TRY(UpdateConfig([&](dns::Config& c) {
    for (const auto& n : c.Nameservers) dup = dup || (n.Hostname == h && n.IP == addr);
    if (!dup) c.Nameservers.push_back({h, addr});
  }));
  if (dup) return base::Err("nameserver {} ({}) already exists", h, addr);
  resyncVanityZones();
  return {};
}

// Both values must equal the stored ones exactly; when nothing matches, the call still resyncs and
// succeeds.
base::Result<void> Manager::DeleteNameserver(std::string_view host, std::string_view ip) {
  auto hold = sharedEngine();
  TRY(UpdateConfig([&](dns::Config& c) {
    std::erase_if(c.Nameservers,
                  [&](const Nameserver& n) { return n.Hostname == host && n.IP == ip; });
  }));
  resyncVanityZones();
  return {};
}

// An unreadable zone gives an empty list, just like one without apex NS records.
std::vector<std::string> Manager::apexNS(const std::string& zone) {
  std::vector<std::string> out;
  auto recs = ZoneRecords(zone);
  if (!recs) return out;
  for (const auto& r : *recs) {
    if (r.Type == "NS" && (r.Name == "@" || r.Name.empty())) out.push_back(canon(r.Content));
  }
  return out;
}

std::vector<ClientNSStatus> Manager::ClientNSReport() {
  // As a set, a hostname configured with two IPs counts once, which the size comparison in
  // classifyClientNS relies on.
  std::set<std::string> systemHosts;
  for (const auto& n : Config().Nameservers) systemHosts.insert(canon(n.Hostname));
  std::vector<ClientNSStatus> out;
  for (const auto& z : Zones("")) {
    if (z.Type != "master") continue;
    ClientNSStatus s{.Zone = z.Name, .Owner = z.Owner, .NS = apexNS(z.Name)};
    classifyClientNS(s, systemHosts);
    out.push_back(std::move(s));
  }
  return out;
}

// Stops at the first zone that fails, with Err naming it and Updated listing the zones already
// done.
Manager::UpdateResult Manager::UpdateClientNS(base::Writer* log) {
  auto hold = sharedEngine();
  UpdateResult res;
  for (const auto& s : ClientNSReport()) {
    if (!s.Stale || s.Vanity) continue;
    if (log)
      base::Ignore(
          log->Write("==> " + s.Zone + ": " + base::FormatList(s.NS) + " → system nameservers\n"));
    if (auto r = reapply(s.Zone, {}); !r) {
      res.Err = base::Err(r.error().Wrap(s.Zone));
      return res;
    }
    res.Updated.push_back(s.Zone);
  }
  return res;
}

}  // namespace panel::dns
