/*
 * Carries out a request to add or remove a DNS-01 TXT record: the name is brought to canonical
 * form, matched to its deepest managed zone, checked against the permissions in force, and only
 * then are the zone's rows edited. Permissions are entries in a map under a mutex, each tied to a
 * Lease that erases its entry when destroyed. A Lease keeps a plain pointer to its Challenges,
 * which must therefore outlive it.
 */
#include "internal/certs/challenge.h"

#include <algorithm>
#include <cctype>

#include "internal/base/strings.h"

namespace panel::certs {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A name as the callback compares it: trimmed, lower case, one trailing dot dropped.
std::string canonName(std::string_view name) {
  std::string_view n = base::TrimSpace(name);
  if (n.ends_with('.')) n.remove_suffix(1);
  return lower(n);
}

// The size check keeps a lone quote from counting as both the opening and the closing one.
std::string_view unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

constexpr std::string_view kPrefix = "_acme-challenge.";

}  // namespace

// Tries the longest suffix first, so the first hit is the deepest zone. For "a.b.example.test"
// with zone "example.test", the first two candidates miss, and the third gives Rel "a.b".
ACMEZone findACMEZone(const dns::Manager& dns, std::string_view name) {
  std::vector<std::string_view> labels;
  size_t pos = 0;
  while (true) {
    size_t dot = name.find('.', pos);
    labels.push_back(name.substr(pos, dot == std::string_view::npos ? dot : dot - pos));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  for (size_t i = 0; i + 1 < labels.size(); ++i) {
    std::string candidate;
    for (size_t j = i; j < labels.size(); ++j) {
      if (j > i) candidate += '.';
      candidate += labels[j];
    }
    if (!dns.ZoneMeta(candidate)) continue;
    std::string rel;
    for (size_t j = 0; j < i; ++j) {
      if (j > 0) rel += '.';
      rel += labels[j];
    }
    return {candidate, rel.empty() ? "@" : rel, true};
  }
  return {};
}

bool txtEqual(std::string_view a, std::string_view b) { return unquote(a) == unquote(b); }

Challenges::Lease& Challenges::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // The permission held so far is released before the new one is taken over; clearing o.owner
    // then leaves one lease to release the id.
    if (owner) owner->release(id);
    owner = o.owner;
    id = o.id;
    o.owner = nullptr;
  }
  return *this;
}

Challenges::Lease::~Lease() {
  if (owner) owner->release(id);
}

Challenges::Lease Challenges::allowIssue(const std::vector<std::string>& domains,
                                         std::string owner) {
  Entry e;
  for (const auto& d : domains) {
    std::string n = canonName(d);
    // "*.shop.example.com" and "shop.example.com" end up as the same name, since both are
    // validated at the same "_acme-challenge" record. The duplicate is harmless to the search in
    // allowed.
    if (n.starts_with("*.")) n.erase(0, 2);
    e.Names.push_back(std::move(n));
  }
  e.Owner = std::move(owner);
  std::scoped_lock l(mu);
  int id = next++;
  entries.emplace(id, std::move(e));
  return Lease(this, id);
}

Challenges::Lease Challenges::allowSweep() {
  std::scoped_lock l(mu);
  int id = next++;
  Entry e;
  e.Sweep = true;
  entries.emplace(id, std::move(e));
  return Lease(this, id);
}

void Challenges::release(int id) {
  std::scoped_lock l(mu);
  entries.erase(id);
}

bool Challenges::allowed(std::string_view fqdn, const dns::Zone& zone) const {
  // Comes before the entries are looked at, so even a sweep cannot open other names.
  if (!fqdn.starts_with(kPrefix)) return false;
  std::string_view base = fqdn.substr(kPrefix.size());
  std::scoped_lock l(mu);
  for (const auto& [id, e] : entries) {
    if (e.Sweep) return true;
    // Moves on instead of refusing, because a later entry may belong to the zone's owner or to the
    // administrator.
    if (!e.Owner.empty() && e.Owner != zone.Owner) continue;
    if (std::find(e.Names.begin(), e.Names.end(), base) != e.Names.end()) return true;
  }
  return false;
}

ChallengeResult applyChallenge(dns::Manager& dns, const Challenges& allow, std::string_view op,
                               std::string_view fqdn, std::string_view value) {
  std::string name = canonName(fqdn);
  std::string val(base::TrimSpace(value));
  ACMEZone z = findACMEZone(dns, name);
  if (!z.Found) return {ChallengeResult::NoZone, "no managed zone for " + name};
  // The lookup returned only the zone's name, while the permission depends on its owner. A zone
  // that has vanished in between is refused.
  auto meta = dns.ZoneMeta(z.Zone);
  if (!meta || !allow.allowed(name, *meta)) return {ChallengeResult::Forbidden, "forbidden"};
  // Letters, digits, "-" and "_" cover base64url, the form of DNS-01 values, and keep quotes,
  // spaces and semicolons out of the record.
  bool okValue =
      !val.empty() && val.size() <= 128 && std::all_of(val.begin(), val.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_';
      });
  if (!okValue) return {ChallengeResult::BadValue, "invalid challenge value"};
  bool add = op == "add";
  auto r = dns.ModifyRecords(z.Zone, [&](std::vector<dns::RR>& rows) -> base::Result<void> {
    // Removing equal values first makes a repeated add leave a single row, and matches a stored
    // value whether or not it is quoted.
    std::erase_if(rows, [&](const dns::RR& rr) {
      return rr.Name == z.Rel && base::EqualFold(rr.Type, "TXT") && txtEqual(rr.Content, val);
    });
    if (add) rows.push_back({z.Rel, "TXT", 60, val});
    return {};
  });
  if (!r) return {ChallengeResult::Failed, r.error().message()};
  return {};
}

}  // namespace panel::certs
