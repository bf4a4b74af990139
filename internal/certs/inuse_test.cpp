// Which site certificates keep acme.sh's registration of a domain alive.

#include "internal/certs/inuse.h"

#include <gtest/gtest.h>

namespace panel::certs {
namespace {

// Fills in only the fields the lookup reads. Passing no certs leaves TLS.Certs empty, which
// together with the mode "letsencrypt" stands for a site from before the list.
model::Site site(std::string id, std::string domain, std::string mode,
                 std::vector<std::pair<std::string, std::string>> certs) {
  model::Site s;
  s.ID = std::move(id);
  s.Domain = std::move(domain);
  s.TLS.Mode = std::move(mode);
  for (auto& [cid, type] : certs) {
    model::SiteCert c;
    c.ID = cid;
    c.Type = type;
    s.TLS.Certs.push_back(c);
  }
  return s;
}

TEST(SitesRelyOnACME, OnlyLetsEncryptEntriesOfTheDomain) {
  // The shop has mode "custom" but counts through c2, while "old" has no list and counts through
  // its mode alone. No case asks for other.test, so its entry shows that another domain's
  // certificate does not turn a false case true.
  std::vector<model::Site> sites = {
      site("shop", "Shop.Example.test", "custom", {{"c1", "custom"}, {"c2", "letsencrypt"}}),
      site("blog", "blog.example.test", "custom", {{"c3", "custom"}, {"c4", "selfsigned"}}),
      site("old", "old.example.test", "letsencrypt", {}),
      site("alias", "other.test", "letsencrypt", {{"c5", "letsencrypt"}}),
  };
  struct Case {
    const char* name;
    const char* domain;
    const char* exceptSite;
    const char* exceptCert;
    bool want;
  } cases[] = {
      {"an entry of the domain, another case and a final dot", "shop.example.TEST.", "", "", true},
      {"the one entry left out", "shop.example.test", "shop", "c2", false},
      {"another entry of the site left out", "shop.example.test", "shop", "c1", true},
      {"no Let's Encrypt entry", "blog.example.test", "", "", false},
      {"a site from before the list", "old.example.test", "", "", true},
      {"that site left out", "old.example.test", "old", "legacy", false},
      {"a subdomain of a site is another registration", "www.shop.example.test", "", "", false},
      {"no domain", "", "", "", false},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the trace adds the case's name to
  // the failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sitesRelyOnACME(sites, c.domain, c.exceptSite, c.exceptCert), c.want);
  }
}

}  // namespace
}  // namespace panel::certs
