/*
 * Keeps the records of webmail hosts in the state store and the matching A records in the managed
 * DNS zones. Methods that take a host bring it to the form canonicalHost gives, so record keys,
 * zone lookups and certificate paths agree on one spelling. deepestZone finds the zone a name
 * falls in, checkHostOwner compares that zone's owner with the account, and Save, accountDomains
 * and both DNS methods rest on these two. Saving or deleting a record changes no DNS: publishing
 * and withdrawing are separate calls. The class keeps no copy of the records, so reads go to the
 * store.
 */
#include "internal/mail/webmailhosts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/dns/manager.h"
#include "internal/mail/manager.h"
#include "internal/state/state.h"

namespace panel::mail {

std::string canonicalHost(std::string_view host) {
  std::string h(base::TrimSpace(host));
  // Only one dot goes: "Mail.Example.test." becomes "mail.example.test", while "a.." keeps a dot.
  if (!h.empty() && h.back() == '.') h.pop_back();
  std::transform(h.begin(), h.end(), h.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return h;
}

std::pair<std::string, std::string> webmailHostCertPaths(const std::string& root,
                                                         std::string_view host) {
  std::string base = root + "/etc/tls/webmail/" + canonicalHost(host);
  return {base + ".crt", base + ".key"};
}

std::string webmailChainPath(std::string_view certPath) {
  std::string p(certPath);
  if (p.ends_with(".crt")) return p.substr(0, p.size() - 4) + ".chain";
  return p + ".chain";
}

std::optional<WebmailHosts::ZoneOf> WebmailHosts::deepestZone(std::string_view hostIn) const {
  std::string host = canonicalHost(hostIn);
  std::vector<std::string> labels;
  for (size_t pos = 0;;) {
    size_t dot = host.find('.', pos);
    // With no further dot, npos itself serves as the length and takes the rest of the name. An
    // empty host yields one empty label, which the loop below never tries.
    labels.push_back(host.substr(pos, dot == std::string::npos ? dot : dot - pos));
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  // The longest candidate comes first, so the first zone found is the deepest. For
  // "webmail.example.test" the tries are the full name and then "example.test"; a hit at i = 1
  // gives Rel "webmail".
  for (size_t i = 0; i + 1 < labels.size(); ++i) {
    std::string candidate;
    for (size_t j = i; j < labels.size(); ++j) candidate += (j > i ? "." : "") + labels[j];
    auto meta = deps.dns.ZoneMeta(candidate);
    if (!meta) continue;
    std::string rel;
    for (size_t j = 0; j < i; ++j) rel += (j > 0 ? "." : "") + labels[j];
    return ZoneOf{candidate, rel.empty() ? "@" : rel, meta->Owner};
  }
  return std::nullopt;
}

base::Result<void> WebmailHosts::checkHostOwner(std::string_view host,
                                                std::string_view owner) const {
  auto z = deepestZone(host);
  if (!z) return {};
  // The administrator's zones carry an empty Owner, so "admin" is matched against emptiness and
  // not against its own name.
  bool mine = owner == kAdminOwner ? z->Owner.empty() : z->Owner == owner;
  if (!mine) return base::Err("{} lies in a DNS zone of another account", canonicalHost(host));
  return {};
}

std::vector<std::string> WebmailHosts::accountDomains(std::string_view owner) const {
  std::set<std::string> names;
  if (deps.siteDomains) {
    for (const auto& d : deps.siteDomains(owner)) names.insert(canonicalHost(d));
  }
  for (const auto& d : deps.mail.ListDomainsByOwner(owner)) names.insert(canonicalHost(d.Domain));
  // A blank domain turns into an empty name in canonicalHost and must not be offered as a host.
  names.erase("");
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (checkHostOwner(n, owner)) out.push_back(n);
  }
  return out;
}

std::vector<model::WebmailHost> WebmailHosts::allWebmailHosts() const {
  std::vector<model::WebmailHost> out;
  auto names = deps.store.List(kWebmailHostKind);
  // A failed listing looks the same to callers as having no records.
  if (!names) return out;
  for (const auto& n : *names) {
    auto rec = state::Load<model::WebmailHost>(deps.store, kWebmailHostKind, n);
    if (rec) out.push_back(std::move(*rec));
  }
  std::sort(out.begin(), out.end(), [](const model::WebmailHost& a, const model::WebmailHost& b) {
    return a.Host < b.Host;
  });
  return out;
}

std::vector<model::WebmailHost> WebmailHosts::listWebmailHosts(std::string_view owner) const {
  auto out = allWebmailHosts();
  std::erase_if(out, [&](const model::WebmailHost& h) { return h.Owner != owner; });
  return out;
}

base::Result<model::WebmailHost> WebmailHosts::Get(std::string_view host) const {
  return state::Load<model::WebmailHost>(deps.store, kWebmailHostKind, canonicalHost(host));
}

bool WebmailHosts::Exists(std::string_view host) const {
  return deps.store.Exists(kWebmailHostKind, canonicalHost(host));
}

base::Result<void> WebmailHosts::Save(model::WebmailHost rec) {
  // Done before the checks, because they, the record's key and the stored Host must carry the same
  // spelling.
  rec.Host = canonicalHost(rec.Host);
  if (!model::ValidWebmailHost(rec.Host)) return base::Err("invalid host name {}", rec.Host);
  TRY(checkHostOwner(rec.Host, rec.Owner));
  // Whoever made the record (the form, a restored archive), the web front answers for the host
  // before any site: with no zone here to say whose the name is, it must be one of the owner's
  // own domains or lie under one.
  if (!deepestZone(rec.Host)) {
    auto domains = accountDomains(rec.Owner);
    if (std::none_of(domains.begin(), domains.end(), [&](const std::string& d) {
          // The added dot keeps the match on a label boundary: "mail.example.test" lies under
          // "example.test", "myexample.test" does not.
          return rec.Host == d || rec.Host.ends_with("." + d);
        }))
      return base::Err("{} is not a name of the account's domains", rec.Host);
  }
  return state::Save(deps.store, kWebmailHostKind, rec.Host, rec);
}

base::Result<void> WebmailHosts::Delete(std::string_view host) {
  return deps.store.Delete(kWebmailHostKind, canonicalHost(host));
}

base::Result<void> WebmailHosts::ensureWebmailHostDNS(std::string_view hostIn,
                                                      std::optional<std::string_view> owner,
                                                      base::Writer& log) {
  std::string host = canonicalHost(hostIn);
  std::string ip(base::TrimSpace(deps.cfg.Get()->Panel.MainIP));
  if (ip.empty()) return base::Err("no MainIP set");
  auto z = deepestZone(host);
  // Tested apart from the owner, since checkHostOwner passes a host that lies in no zone.
  if (!z) return base::Err("no panel-managed zone for {}", host);
  if (owner) TRY(checkHostOwner(host, *owner));
  base::Ignore(log.Write(fmt::format("==> publishing {} A → {}\n", host, ip)));
  return deps.dns.ModifyRecords(z->Zone, [&](std::vector<dns::RR>& rows) -> base::Result<void> {
    // Unlocked A rows at the name go before the new one is added, so repeated calls do not pile up
    // rows. Locked rows and other types stay.
    std::erase_if(
        rows, [&](const dns::RR& rr) { return !rr.Locked && rr.Type == "A" && rr.Name == z->Rel; });
    rows.push_back(dns::RR{.Name = z->Rel, .Type = "A", .TTL = 3600, .Content = ip});
    return {};
  });
}

base::Result<void> WebmailHosts::withdrawWebmailHostDNS(std::string_view hostIn,
                                                        std::string_view owner, base::Writer& log) {
  std::string host = canonicalHost(hostIn);
  std::string ip(base::TrimSpace(deps.cfg.Get()->Panel.MainIP));
  auto z = deepestZone(host);
  // These cases count as success, since there is nothing to remove. z must be tested before its
  // Rel is read.
  if (ip.empty() || !z || z->Rel == "@" || !checkHostOwner(host, owner)) return {};
  base::Ignore(log.Write(fmt::format("==> withdrawing {} A → {}\n", host, ip)));
  return deps.dns.ModifyRecords(z->Zone, [&](std::vector<dns::RR>& rows) -> base::Result<void> {
    std::erase_if(rows, [&](const dns::RR& rr) {
      // The address must match too: an A row pointed elsewhere is not the one published here and
      // stays.
      return !rr.Locked && rr.Type == "A" && rr.Name == z->Rel && rr.Content == ip;
    });
    return {};
  });
}

}  // namespace panel::mail
