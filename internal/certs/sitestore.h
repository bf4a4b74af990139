#pragma once
// The certificates of one site: the entries of its list (model::SiteTLS::Certs), the active one
// mirrored into the site's TLS mode and paths, and their files. Web servers run as root and
// read these files, so they live in the root-owned tree (system::AccountSSLDir: directory
// root:<group> 0750, keys root:<group> 0640, certificates, chains and requests 0644), never in
// the home; a certificate from before the list whose files lie in the home is copied into the
// tree when it is seeded, read without following any link below the home.
//
// Every operation changes the site record in memory; the caller saves it (in the site's lane).
//
//   SiteCertStore store({.sslDir = ..., .gid = ..., .home = home});
//   auto e = TRY(store.storeCert(site, "selfsigned", "Self-signed", pem.cert, pem.key, ""));
//   TRY(activateCert(site, e.ID));

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/model/site.h"

namespace panel::certs {

struct SiteCertStoreDeps {
  // The site's certificate directory and the account's group.
  std::string sslDir;
  int64_t gid = 0;
  // The account's home: files below it are read without following links.
  std::string home;
  // Whether another site of the owner uses the certificate path.
  std::function<bool(const std::string& certPath)> sharedElsewhere;
  // Stops acme.sh renewing the site's domain for the deleted entry certID, unless something
  // else relies on the registration (result ignored).
  std::function<void(const std::string& domain, const std::string& certID)> acmeRemove;
};

class SiteCertStore {
 public:
  explicit SiteCertStore(SiteCertStoreDeps d) : deps(std::move(d)) {}

  // Makes a site's certificate from before the list its first entry (active unless the mode
  // is "none"); files below the home are copied into the certificate directory.
  base::Result<void> seedLegacyCert(model::Site& site);
  base::Result<model::SiteCert> storeCert(model::Site& site, std::string_view type,
                                          std::string_view label, std::string_view certPEM,
                                          std::string_view keyPEM, std::string_view chainPEM);
  base::Result<model::SiteCert> storeCSR(model::Site& site, std::string_view org,
                                         std::string_view country);
  base::Result<void> completeCSR(model::Site& site, std::string_view id, std::string_view certPEM,
                                 std::string_view chainPEM);
  // Replaces the contents of the entry's files where they are, so that every site sharing them
  // serves the edit, and keeps the entry's paths; only a file outside the account's certificate
  // directories is not written through but replaced by one in this site's directory.
  base::Result<void> saveCertEdit(model::Site& site, std::string_view id, std::string_view certPEM,
                                  std::string_view keyPEM, std::string_view chainPEM);
  void deleteCert(model::Site& site, std::string_view id);

  // The certificate directory, made root:<gid> 0750.
  base::Result<void> ensureDir() const;
  // Writes name in the certificate directory (never through a link), root:<gid> with mode.
  base::Result<std::string> writeOwned(std::string_view name, std::string_view data,
                                       mode_t mode) const;

 private:
  struct FilePlace {
    std::string dir, name;
  };
  // Where an entry's file at path is rewritten: in place when path names a file directly in one
  // of the account's certificate directories (this site's or another site's, for a reused
  // certificate), else fallbackName in this site's directory.
  FilePlace placeOf(const std::string& path, std::string fallbackName) const;
  // As writeOwned, in dir.
  base::Result<std::string> writeOwnedIn(const std::string& dir, std::string_view name,
                                         std::string_view data, mode_t mode) const;

  SiteCertStoreDeps deps;
};

// Makes the entry active: the site's mode, active ID and paths follow it.
base::Result<void> activateCert(model::Site& site, std::string_view id);
// The site's entries, or the lookup entry ("legacy") of its certificate from before the list.
std::vector<model::SiteCert> siteCertList(const model::Site& site);

// The text of path; below home, no component is followed when it is a link (such a file
// counts as unreadable).
base::Result<std::string> readNoFollowBelow(const std::string& home, const std::string& path);

}  // namespace panel::certs
