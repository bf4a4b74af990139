/*
 * Walks the sites until one is found whose Let's Encrypt entry, or legacy mode without a list,
 * still needs the domain's registration.
 */
#include "internal/certs/inuse.h"

#include <cctype>

namespace panel::certs {
namespace {

bool sameDomain(std::string_view a, std::string_view b) {
  if (a.ends_with('.')) a.remove_suffix(1);
  if (b.ends_with('.')) b.remove_suffix(1);
  // A name that is empty or just "." matches nothing, even a site whose own domain is blank.
  if (a.size() != b.size() || a.empty()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

bool sitesRelyOnACME(const std::vector<model::Site>& sites, std::string_view domain,
                     std::string_view exceptSite, std::string_view exceptCert) {
  for (const model::Site& s : sites) {
    if (!sameDomain(s.Domain, domain)) continue;
    for (const model::SiteCert& c : s.TLS.Certs) {
      if (c.Type != "letsencrypt") continue;
      // Both IDs must match, so the other entries of exceptSite still count.
      if (!exceptSite.empty() && s.ID == exceptSite && c.ID == exceptCert) continue;
      return true;
    }
    // A site from before the list, served by Let's Encrypt through its mode alone.
    if (s.TLS.Certs.empty() && s.TLS.Mode == "letsencrypt" &&
        !(s.ID == exceptSite && exceptCert == "legacy"))
      return true;
  }
  return false;
}

}  // namespace panel::certs
