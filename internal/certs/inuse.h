#pragma once
// Which certificates rely on acme.sh's registration of a domain. acme.sh keeps one
// registration per main domain (the first name issued for): a site's Let's Encrypt
// certificates are issued with the site's domain as main domain, so any of them keeps the
// domain's registration alive.

#include <string_view>
#include <vector>

#include "internal/model/site.h"

namespace panel::certs {

// Whether a Let's Encrypt entry of a site whose domain is domain (compared without regard to
// case or a final dot) relies on its registration, leaving out the entry exceptCert of the
// site exceptSite (empty: none left out).
bool sitesRelyOnACME(const std::vector<model::Site>& sites, std::string_view domain,
                     std::string_view exceptSite = {}, std::string_view exceptCert = {});

}  // namespace panel::certs
