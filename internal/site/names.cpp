#include "internal/site/names.h"

#include <algorithm>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/site/dnscheck.h"

namespace panel::site {
namespace {

struct Name {
  std::string shown;  // as the record carries it, trimmed
  std::string canon;  // CheckName
  bool wild = false;
  std::string base;  // the name, or the zone below which a wildcard matches
};

std::vector<Name> namesOf(const model::Site& s) {
  std::vector<Name> out;
  auto add = [&out](const std::string& n) {
    Name x;
    x.shown = std::string(base::TrimSpace(n));
    x.canon = CheckName(n);
    if (x.canon.empty()) return;
    x.wild = x.canon.starts_with("*.");
    x.base = x.wild ? x.canon.substr(2) : x.canon;
    out.push_back(std::move(x));
  };
  add(s.Domain);
  for (const auto& a : s.Aliases) add(a);
  return out;
}

// Whether the site's owner has authority over the name: the closest DNS zone of the name is the
// owner's, or (while no other account's zone is closer) the name is a wildcard at the site's
// domain or lies below it. A site's own domain alone gives no authority over itself.
bool authority(const model::Site& x, const Name& n, const ZoneOwnerFunc& zoneOwner) {
  std::string zone = zoneOwner ? zoneOwner(n.base) : "";
  if (!zone.empty()) return zone == x.Owner;
  std::string domain = CheckName(x.Domain);
  if (n.canon == domain) return false;
  return n.base == domain || NameBelow(n.base, domain);
}

// Whether a was stored before b (a record not stored yet comes last).
bool storedFirst(const model::Site& a, const model::Site& b) {
  if (a.Created.IsZero() || a.ID.empty()) return false;
  if (b.Created.IsZero() || b.ID.empty()) return true;
  if (a.Created != b.Created) return a.Created < b.Created;
  return a.ID < b.ID;
}

}  // namespace

bool NameBelow(std::string_view name, std::string_view zone) {
  return !zone.empty() && name.size() > zone.size() + 1 && name.ends_with(zone) &&
         name[name.size() - zone.size() - 1] == '.';
}

bool WildcardCovers(std::string_view wildcard, std::string_view name) {
  if (!wildcard.starts_with("*.")) return false;
  std::string_view zone = wildcard.substr(2);
  if (name.starts_with("*.")) {
    std::string_view inner = name.substr(2);
    return inner == zone || NameBelow(inner, zone);
  }
  return NameBelow(name, zone);
}

std::vector<std::string> ServerHostNames(const config::Config& cfg) {
  std::vector<std::string> out;
  for (const std::string* n : {&cfg.Panel.Hostname, &cfg.Mail.Hostname, &cfg.Webmail.Host}) {
    std::string c = CheckName(*n);
    if (!c.empty() && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  return out;
}

base::Result<void> CheckReservedNames(const model::Site& s,
                                      const std::vector<std::string>& reserved) {
  for (const auto& n : namesOf(s)) {
    for (const std::string& r : reserved) {
      std::string host = CheckName(r);
      if (host.empty()) continue;
      if (n.canon == host) return base::Err("{} is a host name of this server", n.shown);
      if (n.wild && WildcardCovers(n.canon, host)) {
        return base::Err("{} covers {}, a host name of this server", n.shown, host);
      }
    }
  }
  return {};
}

base::Result<void> CheckNameClaims(const model::Site& s, const std::vector<model::Site>& all,
                                   const ZoneOwnerFunc& zoneOwner) {
  std::vector<Name> mine = namesOf(s);
  for (const auto& t : all) {
    if (!s.ID.empty() && t.ID == s.ID) continue;
    bool otherAccount = t.Owner != s.Owner;
    std::string theirDomain = CheckName(t.Domain), myDomain = CheckName(s.Domain);
    for (const auto& m : namesOf(t)) {
      for (const auto& n : mine) {
        bool same = n.canon == m.canon;
        // A wildcard of this site over another account's name, or on it ("*.bob.example"
        // takes every name of "bob.example").
        bool mineCovers = otherAccount && !same && n.wild &&
                          (WildcardCovers(n.canon, m.canon) || m.canon == n.base);
        // A name of this site in the space of another account's wildcard.
        bool theirsCovers = otherAccount && !same && m.wild && WildcardCovers(m.canon, n.canon);
        if (!same && !mineCovers && !theirsCovers) continue;
        bool mineAuth = authority(s, n, zoneOwner), theirAuth = authority(t, m, zoneOwner);
        if (same) {
          // One site per name: authority first, then a site's own domain over an alias, then
          // the record stored first.
          bool keep = mineAuth != theirAuth                               ? mineAuth
                      : (n.canon == myDomain) != (m.canon == theirDomain) ? n.canon == myDomain
                                                                          : storedFirst(s, t);
          if (!keep) return base::Err("{} belongs to another site", n.shown);
          continue;
        }
        // Unless the other account's name is a stray one in this site's own space.
        if (mineCovers && !(mineAuth && !theirAuth)) {
          return base::Err("{} covers a name that belongs to another site", n.shown);
        }
        // When that account has authority over its wildcard and this site none over the name.
        if (theirsCovers && theirAuth && !mineAuth) {
          return base::Err("{} belongs to another site", n.shown);
        }
      }
    }
  }
  return {};
}

base::Result<void> CheckAccountSpace(const model::Site& s, const std::vector<std::string>& names,
                                     const std::vector<model::Site>& all,
                                     const ZoneOwnerFunc& zoneOwner) {
  for (const auto& written : names) {
    std::string name = CheckName(written);
    std::string base = name.starts_with("*.") ? name.substr(2) : name;
    if (base.empty() || (zoneOwner && zoneOwner(base) == s.Owner)) continue;
    for (const auto& t : all) {
      if (t.Owner == s.Owner || (!s.ID.empty() && t.ID == s.ID)) continue;
      std::string theirs = CheckName(t.Domain);
      if (NameBelow(base, theirs)) {
        return base::Err("{} lies in {}, the domain of a site of another account",
                         base::TrimSpace(written), theirs);
      }
    }
  }
  return {};
}

}  // namespace panel::site
