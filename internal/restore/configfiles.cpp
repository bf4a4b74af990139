// The account's files of the root-owned tree that an account archive carries beside the home:
// site and mail certificates (ssl/<domain>, mail-ssl/<domain>) and PHP settings
// (php/<series>/conf.d, php/<series>/user.d). Root daemons read them, so each one goes back
// only through the owning package's writer into the target's own directory, after the checks
// that writer's callers make, and the records are pointed there.

#include <fmt/format.h>

#include <cctype>
#include <string>
#include <vector>

#include "internal/base/go_format.h"
#include "internal/certs/mailcert.h"
#include "internal/certs/sitestore.h"
#include "internal/php/build.h"
#include "internal/php/ext.h"
#include "internal/restore/restore.h"
#include "internal/system/admin.h"
#include "internal/system/dirfd.h"

namespace panel::restore {
namespace {

void cfgSay(base::Writer& log, std::string_view line) {
  base::Ignore(log.Write(std::string(line) + "\n"));
}

// A certificate directory entry: a plain file name and PEM text.
bool certFileOK(std::string_view name, std::string_view text) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
      return false;
  return text.starts_with("-----BEGIN ");
}

// Private keys are the group's to read only; certificates, chains and requests everyone's.
mode_t certFileMode(std::string_view name, std::string_view text) {
  bool key = text.find("PRIVATE KEY-----") != std::string_view::npos || name.ends_with(".key");
  return key ? 0640 : 0644;
}

// Copies the staged certificate directory rel into dir; the files written.
int copyCertDir(const Stage& st, const std::string& rel, const std::string& dir, int64_t gid,
                const std::string& home, base::Writer& log) {
  std::vector<std::string> files = listStaged(st.Dir, rel);
  if (files.empty()) return 0;
  certs::SiteCertStore store(
      {.sslDir = dir, .gid = gid, .home = home, .sharedElsewhere = nullptr, .acmeRemove = nullptr});
  if (auto r = store.ensureDir(); !r) {
    cfgSay(log, fmt::format("!! certificates {}: {}", dir, r.error().message()));
    return 0;
  }
  int n = 0;
  for (const std::string& f : files) {
    auto text = readStaged(st.Dir, rel + "/" + f, 1 << 20);
    if (!text || !certFileOK(f, *text)) {
      cfgSay(log, fmt::format("!! skipping certificate file {} (not a PEM file)",
                              base::Quote(rel + "/" + f)));
      continue;
    }
    if (auto r = store.writeOwned(f, *text, certFileMode(f, *text)); !r)
      cfgSay(log, fmt::format("!! certificate {}: {}", f, r.error().message()));
    else
      ++n;
  }
  return n;
}

// The path moved from the source's certificate directory to the target's.
void movePath(std::string& path, const std::string& from, const std::string& to) {
  if (path.starts_with(from + "/")) path = to + path.substr(from.size());
}

// Whether a record's certificate file may stay: root reads these files to serve and to show
// them, so one the archive names outside the target's home and its own certificate directory
// would hand the account any file of the host.
bool accountCertPath(const std::string& path, const std::string& home, const std::string& dir) {
  return path.empty() || system::InHome(home, path) || system::InHome(dir, path);
}

void saySitePathDropped(const model::Site& s, const std::string& path, base::Writer& log) {
  cfgSay(log, fmt::format("!! site {}: certificate file {} lies outside the account — left out",
                          s.Domain, base::Quote(path)));
}

// Drops the site's certificate files that lie outside the account (above); a site whose own pair
// goes with them serves plain HTTP until it gets a certificate again.
void holdSiteCertPaths(model::Site& s, const model::Account& target, const std::string& dir,
                       base::Writer& log) {
  bool pairLost = false;
  for (std::string* p : {&s.TLS.CertFile, &s.TLS.KeyFile, &s.TLS.ChainFile}) {
    if (accountCertPath(*p, target.Home, dir)) continue;
    saySitePathDropped(s, *p, log);
    pairLost = pairLost || p != &s.TLS.ChainFile;
    p->clear();
  }
  if (pairLost) {
    s.TLS.Mode = "none";
    s.TLS.ForceHTTPS = false;
    s.TLS.HSTS = false;
  }
  std::erase_if(s.TLS.Certs, [&](const model::SiteCert& c) {
    for (const std::string* p : {&c.CertFile, &c.KeyFile, &c.ChainFile, &c.CSRFile}) {
      if (accountCertPath(*p, target.Home, dir)) continue;
      saySitePathDropped(s, *p, log);
      if (s.TLS.ActiveID == c.ID) s.TLS.ActiveID.clear();
      return true;
    }
    return false;
  });
}

// The extension an ini file of a scan directory loads: "<two digits>-<name>.ini".
std::string extensionOfIni(std::string_view file) {
  if (file.size() < 8 || !std::isdigit(static_cast<unsigned char>(file[0])) ||
      !std::isdigit(static_cast<unsigned char>(file[1])) || file[2] != '-' ||
      !file.ends_with(".ini"))
    return "";
  return std::string(file.substr(3, file.size() - 7));
}

}  // namespace

void Engine::restoreSiteCertFiles(const Stage& st, model::Site& s, const model::Account& target,
                                  base::Writer& log) {
  std::string domain = s.Domain;
  std::string to = system::AccountSSLDir(target.Username, domain);
  if (certFileOK(domain, "-----BEGIN ")) {
    copyCertDir(st, "ssl/" + domain, to, target.GID, target.Home, log);
    std::string from = system::AccountSSLDir(st.Manifest.Account, domain);
    for (std::string* p : {&s.TLS.CertFile, &s.TLS.KeyFile, &s.TLS.ChainFile})
      movePath(*p, from, to);
    for (model::SiteCert& c : s.TLS.Certs)
      for (std::string* p : {&c.CertFile, &c.KeyFile, &c.ChainFile, &c.CSRFile})
        movePath(*p, from, to);
  }
  holdSiteCertPaths(s, target, to, log);
}

void Engine::restoreMailCertFiles(const Stage& st, model::MailDomain& md,
                                  const model::Account& target, base::Writer& log) {
  std::string root = d.cfg.Get() ? d.cfg.Root() : "";
  std::string to = certs::mailCertDir(root, target.Username, md.Domain);
  std::vector<std::string*> paths{&md.CertFile, &md.KeyFile, &md.ChainFile, &md.CSRFile,
                                  &md.CSRKeyF};
  if (certFileOK(md.Domain, "-----BEGIN ")) {
    copyCertDir(st, "mail-ssl/" + md.Domain, to, target.GID, target.Home, log);
    std::string from = certs::mailCertDir(root, st.Manifest.Account, md.Domain);
    for (std::string* p : paths) movePath(*p, from, to);
  }
  for (std::string* p : paths) {
    if (accountCertPath(*p, target.Home, to)) continue;
    cfgSay(log, fmt::format("!! mail domain {}: certificate file {} lies outside the account — "
                            "left out",
                            md.Domain, base::Quote(*p)));
    p->clear();
  }
}

void Engine::restorePHPSettings(const Stage& st, const std::string& target, base::Writer& log) {
  for (const std::string& series : listStaged(st.Dir, "php", true)) {
    if (!php::ValidSeries(series)) continue;
    std::string base = "php/" + series;
    int exts = 0;
    for (const std::string& f : listStaged(st.Dir, base + "/conf.d")) {
      std::string ext = extensionOfIni(f);
      if (ext.empty()) continue;
      if (auto r = php::EnableUser(target, series, ext, true); !r)
        cfgSay(log, fmt::format("!! php {} extension {}: {}", series, ext, r.error().message()));
      else
        ++exts;
    }
    for (const std::string& f : listStaged(st.Dir, base + "/user.d")) {
      auto text = readStaged(st.Dir, base + "/user.d/" + f, 1 << 20);
      if (!text) continue;
      if (auto r = php::WriteUserIni(target, series, *text); !r)
        cfgSay(log, fmt::format("!! php {} settings: {}", series, r.error().message()));
    }
    if (exts > 0) cfgSay(log, fmt::format("==> restored {} PHP {} extension(s)", exts, series));
  }
}

}  // namespace panel::restore
