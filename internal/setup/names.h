#pragma once
// The names of first-run setup: the domain proposed for a host name, where a name lies in a
// zone, the addresses the wizard posted and the check that a posted name is a host name. The
// wizard's values reach plans, web and firewall configuration, zones and a Maildir path, so a
// name that is not a host name is refused before any of them is written.
//
//   std::string domain = setupDomain(cfg.Panel.Hostname, zoneNames);
//   std::optional<std::string> label = relLabel("ns1.example.test", "example.test");  // "ns1"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace panel::setup {

// The name trimmed, without one trailing dot.
std::string_view trimDot(std::string_view name);

// The name without its first label when it has three labels or more, else the name itself
// (trimmed, one trailing dot dropped).
std::string parentDomain(std::string_view name);

// The longest of zones (each without one trailing dot) that is the host name or a parent of it,
// the first one found on equal length; without one, parentDomain of the host name when that is
// a domain the zone step takes (checkMasterDomain), else nothing: a host named "sb-browser"
// proposes no domain rather than one the setup job refuses.
std::string setupDomain(std::string_view hostname, const std::vector<std::string>& zones);

// Nothing for a name the master zone can be created under (a fully-qualified name), else the
// zone's refusal ("invalid hostname ... — use a fully-qualified name ...").
base::Result<void> checkMasterDomain(std::string_view name);

// The name relative to the zone ("@" for the zone itself), both lower-cased, trimmed and
// without one trailing dot; nothing when the name lies outside the zone or either is empty.
std::optional<std::string> relLabel(std::string_view name, std::string_view zone);

// Whether host is domain or lies below it (trimmed, one trailing dot dropped, case kept).
bool hostInDomain(std::string_view host, std::string_view domain);

// The values trimmed, without empty ones, repeats and anything that is no IP address, in the
// order first seen.
std::vector<std::string> cleanIPs(const std::vector<std::string>& values);

// Nothing for a host name, else "invalid domain %q".
base::Result<void> checkDomain(std::string_view name);

}  // namespace panel::setup
