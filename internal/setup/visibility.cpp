/*
 * Repeats DNS queries until a configured resolver shows this server or the time runs out. Both
 * waits refuse unusable input before any query, read our own names and addresses once, and hand
 * poll a pass that asks the resolvers in order and stops at the first match. The host name wait
 * compares A records; the zone wait goes through delegationSeen and nsIsOurs, which accept a name
 * server by name or by address. When poll gives up, answers turns what the resolvers said into the
 * reason.
 */
#include "internal/setup/visibility.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <thread>
#include <utility>

#include "internal/base/strings.h"
#include "internal/mail/health.h"
#include "internal/setup/names.h"

namespace panel::setup {
namespace {

// The name gets its root dot unless it has one: "example.test" and "example.test." both go out as
// "example.test.".
std::string fqdn(std::string name) {
  if (!name.ends_with('.')) name += '.';
  return name;
}

}  // namespace

Clock::time_point SteadyClock::now() { return std::chrono::steady_clock::now(); }

void SteadyClock::sleepFor(std::chrono::steady_clock::duration d) {
  std::this_thread::sleep_for(d);
}

std::vector<std::string> resolveVia(const std::string& resolver, const std::string& name) {
  auto got = mail::dnsQuery(resolver, 53, fqdn(name), "A",
                            std::chrono::steady_clock::now() + std::chrono::seconds(5));
  // A failed query and an answer without records look the same to the caller, so a resolver that
  // is down just counts as not showing us yet, and the next pass asks it again.
  return got ? *got : std::vector<std::string>{};
}

std::vector<std::string> resolveNSVia(const std::string& resolver, const std::string& name) {
  auto got = mail::dnsQuery(resolver, 53, fqdn(name), "NS",
                            std::chrono::steady_clock::now() + std::chrono::seconds(6));
  return got ? *got : std::vector<std::string>{};
}

// The name is tried first because it costs no query. The set must already be in the form ourNSSet
// makes, lower case without the dot, since only host is normalised here.
bool nsIsOurs(std::string_view host, const nsSet& ours, const Lookup& lookup) {
  std::string h = base::ToLower(trimDot(host));
  if (ours.names.contains(h)) return true;
  for (const std::string& a : lookup(h))
    if (ours.addrs.contains(a)) return true;
  return false;
}

// Only the two queries get a default. The clock must be set and outlive this object, as poll uses
// it without a check; the two sources of our own names and addresses may stay unset.
Visibility::Visibility(VisibilityDeps d) : deps(std::move(d)) {
  if (!deps.resolveA) deps.resolveA = resolveVia;
  if (!deps.resolveNS) deps.resolveNS = resolveNSVia;
}

nsSet Visibility::ourNSSet() const {
  nsSet out;
  if (deps.nameservers)
    for (const dns::Nameserver& ns : deps.nameservers()) {
      std::string name = base::ToLower(trimDot(ns.Hostname));
      if (!name.empty()) out.names.insert(std::move(name));
      // The address counts even when the entry has no host name.
      if (!ns.IP.empty()) out.addrs.insert(ns.IP);
    }
  if (deps.serverAddrs)
    for (std::string& a : deps.serverAddrs()) out.addrs.insert(std::move(a));
  return out;
}

std::optional<Visibility::Seen> Visibility::delegationSeen(const std::string& domain,
                                                           const nsSet& ours) const {
  for (const std::string& r : deps.resolvers) {
    // Host names are resolved by the resolver that listed them, so a match rests on one resolver's
    // view alone.
    Lookup viaSame = [&](const std::string& name) { return deps.resolveA(r, name); };
    for (const std::string& host : deps.resolveNS(r, domain))
      if (nsIsOurs(host, ours, viaSame)) return Seen{std::string(trimDot(host)), r};
  }
  return std::nullopt;
}

bool Visibility::poll(const std::function<bool()>& pass, std::string_view waiting,
                      base::Writer& log) {
  // The deadline covers the time spent in the passes too. With instant passes they start at 0, 20,
  // 40, 60, 80 and 100 s; at 100 the next would start at 120, so the wait ends after six passes
  // and five pauses. Slow queries leave room for fewer.
  Clock::time_point deadline = deps.clock->now() + kVisibilityWait;
  for (;;) {
    if (pass()) return true;
    // A pass that would begin at the deadline has no time left to see anything.
    if (deps.clock->now() + kVisibilityPause >= deadline) return false;
    base::Ignore(
        log.Write(fmt::format("   {} — re-checking in {}s…\n", waiting, kVisibilityPause.count())));
    deps.clock->sleepFor(kVisibilityPause);
  }
}

namespace {

constexpr std::string_view kNoResolvers =
    "no public resolver is set to ask (setup.public_resolvers in etc/config.toml)";

// What the resolvers of the last pass answered, as the end of a sentence.
std::string answers(const std::vector<std::pair<std::string, std::vector<std::string>>>& seen) {
  std::vector<std::string> parts;
  bool any = false;
  for (const auto& [resolver, got] : seen) {
    any = any || !got.empty();
    parts.push_back(got.empty() ? resolver + " gave no answer"
                                : fmt::format("{} answers {}", resolver, fmt::join(got, ", ")));
  }
  std::string out = fmt::format("{}", fmt::join(parts, "; "));
  // One non-empty answer, even a foreign address, is enough to leave this question out.
  if (!any) out += " — none answered: is this host offline, or are those resolvers unreachable?";
  return out;
}

}  // namespace

Visible Visibility::waitHostnamePublic(std::string_view hostname, base::Writer& log) {
  std::string host(trimDot(hostname));
  if (host.empty()) return {.ok = false, .why = "no host name"};
  if (deps.resolvers.empty()) return {.ok = false, .why = std::string(kNoResolvers)};
  std::set<std::string> ours;
  if (deps.serverAddrs)
    for (std::string& a : deps.serverAddrs()) ours.insert(std::move(a));
  base::Ignore(log.Write(fmt::format(
      "==> checking that {} points to this server in public DNS (up to {}s; the admin may have "
      "just set NS records)…\n",
      host, kVisibilityWait.count())));
  std::vector<std::pair<std::string, std::vector<std::string>>> last;
  bool seen = poll(
      [&] {
        // Each pass starts afresh, so the reason quotes the last pass only.
        last.clear();
        for (const std::string& r : deps.resolvers) {
          std::vector<std::string> got = deps.resolveA(r, host);
          for (const std::string& a : got)
            if (ours.contains(a)) {
              base::Ignore(log.Write(fmt::format(
                  "==> {} resolves here ({}, via {}) — proceeding with Let's Encrypt.\n", host, a,
                  r)));
              return true;
            }
          last.emplace_back(r, std::move(got));
        }
        return false;
      },
      "not visible yet", log);
  if (seen) return {.ok = true, .why = ""};
  return {.ok = false,
          .why = fmt::format("{} does not point to this server in public DNS after {}s: {}", host,
                             kVisibilityWait.count(), answers(last))};
}

Visible Visibility::waitZoneDelegated(std::string_view domainName, base::Writer& log) {
  std::string domain(trimDot(domainName));
  if (domain.empty()) return {.ok = false, .why = "no master domain"};
  if (deps.resolvers.empty()) return {.ok = false, .why = std::string(kNoResolvers)};
  nsSet ours = ourNSSet();
  if (ours.names.empty() && ours.addrs.empty())
    return {.ok = false, .why = "this server has neither nameservers nor addresses to look for"};
  base::Ignore(log.Write(fmt::format(
      "==> checking that {} is delegated to this server's nameservers in public DNS (up to {}s; "
      "the admin may have just set NS records)…\n",
      domain, kVisibilityWait.count())));
  bool seen = poll(
      [&] {
        auto found = delegationSeen(domain, ours);
        if (!found) return false;
        base::Ignore(log.Write(fmt::format(
            "==> {} is delegated to {} (via {}) — proceeding with the wildcard (DNS-01).\n", domain,
            found->host, found->resolver)));
        return true;
      },
      "not delegated yet", log);
  if (seen) return {.ok = true, .why = ""};
  std::vector<std::pair<std::string, std::vector<std::string>>> last;
  // delegationSeen hands back no answers that did not match, so the resolvers are asked once more
  // for the reason, after the wait has ended.
  for (const std::string& r : deps.resolvers) last.emplace_back(r, deps.resolveNS(r, domain));
  return {.ok = false,
          .why = fmt::format("{} is not delegated to this server's nameservers in public DNS "
                             "after {}s: {}",
                             domain, kVisibilityWait.count(), answers(last))};
}

}  // namespace panel::setup
