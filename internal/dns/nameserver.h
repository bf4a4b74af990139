#pragma once
// System and vanity nameservers: the resolution check of the system list, the nameserver
// report of client zones, and the rules for vanity nameserver labels.

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/dns/config.h"

namespace panel::dns {

// How one system nameserver resolves.
struct Status {
  std::string Hostname;
  std::string IP;
  bool Valid = false;    // the host name resolves to the configured address
  bool Checked = false;  // the lookup produced an answer in time
  bool Local = false;    // the configured address is one of this server's
};

// The nameservers one master zone publishes.
struct ClientNSStatus {
  std::string Zone;
  std::string Owner;
  std::vector<std::string> NS;
  bool Vanity = false;
  bool Stale = false;
};

// Looks every host name up at once, each with its own deadline, and returns the statuses in
// input order. A lookup still running at its deadline counts as unchecked; it finishes in the
// background and touches nothing of the result.
std::vector<Status> Resolve(const std::vector<Nameserver>& ns,
                            const std::vector<std::string>& serverIPs,
                            std::chrono::milliseconds deadline = std::chrono::milliseconds(1500));

// The labels inside zone of the nameservers' host names ("@" for the zone itself).
std::set<std::string> nsLabelSet(std::string_view zone, const std::vector<Nameserver>& ns);
// The labels inside zone of host names, without the apex.
std::set<std::string> glueLabels(std::string_view zone, const std::vector<std::string>& hosts);
// Checks a vanity nameserver label (already lower-cased).
base::Result<void> validLabel(std::string_view label);
// Classifies a zone's apex NS host names against the system host names.
void classifyClientNS(ClientNSStatus& s, const std::set<std::string>& systemHosts);

}  // namespace panel::dns
