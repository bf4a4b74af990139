/*
 * Treats host names as text: trims them, finds a parent, places a name in a zone and filters
 * posted values. Comparisons work on names without their trailing dot, and a suffix counts as a
 * parent only when a dot stands right before it. setupDomain tries the given zones first and falls
 * back on parentDomain, filtered by checkMasterDomain.
 */
#include "internal/setup/names.h"

#include <arpa/inet.h>

#include <set>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/dns/zone.h"
#include "internal/mail/manager.h"

namespace panel::setup {
namespace {

bool isIP(const std::string& s) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms inet_pton writes.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

// The result is a view into the caller's characters and must not outlive them.
std::string_view trimDot(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

std::string parentDomain(std::string_view name) {
  std::string_view n = trimDot(name);
  size_t first = n.find('.');
  if (first == std::string_view::npos || n.find('.', first + 1) == std::string_view::npos)
    return std::string(n);
  return std::string(n.substr(first + 1));
}

std::string setupDomain(std::string_view hostname, const std::vector<std::string>& zones) {
  std::string_view host = trimDot(hostname);
  std::string_view best;
  for (std::string_view z : zones) {
    if (z.ends_with('.')) z.remove_suffix(1);
    // Skipping equal lengths too is what keeps the first of two equally long zones.
    if (z.empty() || z.size() <= best.size()) continue;
    // For host panel.myexample.test and zone example.test the character before the suffix is "y",
    // so the zone does not match.
    bool matches = host == z || (host.size() > z.size() && host.ends_with(z) &&
                                 host[host.size() - z.size() - 1] == '.');
    if (matches) best = z;
  }
  if (!best.empty()) return std::string(best);
  std::string parent = parentDomain(host);
  return checkMasterDomain(parent) ? parent : "";
}

base::Result<void> checkMasterDomain(std::string_view name) {
  return dns::ValidHostname(trimDot(name));
}

std::optional<std::string> relLabel(std::string_view name, std::string_view zone) {
  std::string n = base::ToLower(trimDot(name));
  std::string z = base::ToLower(trimDot(zone));
  if (n.empty() || z.empty()) return std::nullopt;
  if (n == z) return "@";
  // At least one character must precede the dot, so ".example.test" has no label in example.test.
  if (n.size() > z.size() + 1 && n.ends_with(z) && n[n.size() - z.size() - 1] == '.')
    return n.substr(0, n.size() - z.size() - 1);
  return std::nullopt;
}

bool hostInDomain(std::string_view host, std::string_view domain) {
  std::string_view h = trimDot(host);
  std::string_view d = trimDot(domain);
  if (d.empty()) return false;
  if (h == d) return true;
  return h.size() > d.size() + 1 && h.ends_with(d) && h[h.size() - d.size() - 1] == '.';
}

std::vector<std::string> cleanIPs(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (std::string_view v : values) {
    std::string ip(base::TrimSpace(v));
    // The insert comes last, so only valid addresses are remembered. Repeats are found by text:
    // two spellings of one IPv6 address both stay.
    if (ip.empty() || !isIP(ip) || !seen.insert(ip).second) continue;
    out.push_back(std::move(ip));
  }
  return out;
}

base::Result<void> checkDomain(std::string_view name) {
  if (!mail::ValidHostName(name)) return base::Err("invalid domain {}", base::Quote(name));
  return {};
}

}  // namespace panel::setup
