#pragma once
// Which site may serve a host name. A name (a site's domain or one of its aliases, compared in
// the canonical form of CheckName: trimmed, lower-cased, one trailing dot removed) belongs to one
// site of the host, and a wildcard alias "*.zone" may cover no name of another account's sites.
// The web servers would otherwise let one account answer for another's names: nginx only warns
// about a "conflicting server name" and picks one of the two, and a wildcard catches every name
// below it that no site names exactly.
//
// Records that already break the rule (stored before it existed) are settled by the claim each
// site has on the name: its own domain first, then a name the site's owner has authority over
// (its domain or a name below it, or one in a DNS zone of the owner), then a plain alias; among
// equal claims the record stored first keeps the name. So the rightful owner can still save
// its site, and the other one has to give the name up.
//
//   TRY(site::CheckNameClaims(s, *sites.List(), zoneOwner));   // "bob-site.test belongs to ..."

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/model/site.h"

namespace panel::site {

// The owner of the managed DNS zone that is the name or its closest parent; "" when none.
using ZoneOwnerFunc = std::function<std::string(std::string_view name)>;

// Whether the canonical name lies strictly below zone ("a.b.example" below "b.example").
bool NameBelow(std::string_view name, std::string_view zone);
// Whether the wildcard "*.zone" covers name: a name below the zone, or a wildcard at or below it.
bool WildcardCovers(std::string_view wildcard, std::string_view name);

// The host names this server answers for itself: the panel's, the mail server's and the
// webmail's, in the canonical form of CheckName, the empty ones left out. No site may take
// one (CheckReservedNames).
std::vector<std::string> ServerHostNames(const config::Config& cfg);

// Refuses s when one of its names is one of the reserved host names, or a wildcard of s covers
// one: "panel.example.test is a host name of this server".
base::Result<void> CheckReservedNames(const model::Site& s,
                                      const std::vector<std::string>& reserved);

// Refuses s when one of its names is another site's (the records of all, s's own skipped by its
// identifier) or a wildcard of s covers another account's name or sits on it, or when a name of
// s lies below another account's wildcard that account has authority over. The messages name
// the name as s carries it and say only that it belongs to another site. zoneOwner may be
// empty: then only domains give authority.
base::Result<void> CheckNameClaims(const model::Site& s, const std::vector<model::Site>& all,
                                   const ZoneOwnerFunc& zoneOwner);

// Refuses the first of names (each a name of s as written) that lies below the domain of a site
// of another account than s's (s's own record, by identifier, skipped): a name there is that
// account's, whether or not its DNS is hosted here, unless the closest zone of the name is s's
// owner's. "shop.bob.example lies in bob.example, the domain of a site of another account".
base::Result<void> CheckAccountSpace(const model::Site& s, const std::vector<std::string>& names,
                                     const std::vector<model::Site>& all,
                                     const ZoneOwnerFunc& zoneOwner);

}  // namespace panel::site
