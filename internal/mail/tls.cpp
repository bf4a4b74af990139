#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/mail/files.h"
#include "internal/mail/maildns.h"
#include "internal/mail/manager.h"
#include "internal/mail/webmailhosts.h"

namespace panel::mail {

bool ValidHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

unsigned eximGID(const std::string& group) {
  struct group gr {};
  struct group* found = nullptr;
  char buf[4096];
  if (::getgrnam_r(group.c_str(), &gr, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return 0;
  }
  return found->gr_gid;
}

MailStack Manager::ActiveStack() const {
  const std::string& key = cfg.Get()->Mail.Stack;
  return StackByKey(key.empty() ? kDefaultStack : std::string_view(key));
}

std::pair<std::string, std::string> Manager::tlsCertKey() const {
  auto c = cfg.Get();
  if (!c->Mail.TLSCert.empty() && !c->Mail.TLSKey.empty()) {
    return {c->Mail.TLSCert, c->Mail.TLSKey};
  }
  return {c->Path(c->TLS.Cert), c->Path(c->TLS.Key)};
}

// The mail daemons hand the pair staged under a name to every client asking for that name. The
// settings let no account take the server's own mail host or another account's host, but a
// restored record, or a host name changed since, may still do so: the server's names are staged
// only for the administrator's own domains, a name two owners give is staged for neither, and a
// name one owner gives twice is staged once.
std::vector<sniEntry> Manager::sniEntries() const {
  auto c = cfg.Get();
  std::set<std::string> serverNames = {base::ToLower(serverMailHost(*c)),
                                       base::ToLower(c->Panel.Hostname)};
  std::vector<model::MailDomain> own;
  std::map<std::string, std::set<std::string>> ownersOf;
  for (model::MailDomain& d : AllDomains()) {
    if (d.Mode != "own" || d.CertFile.empty() || d.KeyFile.empty()) continue;
    if (!ValidHostName(ownHost(d))) continue;
    std::string host = base::ToLower(ownHost(d));
    if (d.Owner != kAdminOwner && serverNames.contains(host)) continue;
    ownersOf[host].insert(d.Owner);
    own.push_back(std::move(d));
  }
  // Two domains of one owner under one host (which the settings refuse) would stage two pairs
  // under one name, the later silently replacing the earlier: the first domain's is served.
  std::vector<sniEntry> out;
  std::set<std::string> staged;
  for (const model::MailDomain& d : own) {
    std::string host = base::ToLower(ownHost(d));
    if (ownersOf[host].size() > 1 || !staged.insert(host).second) continue;
    out.push_back({ownHost(d), d.CertFile, d.KeyFile, d.ChainFile});
  }
  return out;
}

std::vector<sniEntry> Manager::stageSNI() const {
  std::vector<sniEntry> entries = sniEntries();
  unsigned gid = eximGID(opts.EximGroup);
  const std::string& dir = opts.SNIDir;
  base::Ignore(base::MkdirAll(dir, 0750));
  if (gid > 0) (void)!::chown(dir.c_str(), 0, gid);
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      ::unlink((dir + "/" + name).c_str());
    }
    ::closedir(d);
  }
  std::vector<sniEntry> kept;
  for (const sniEntry& e : entries) {
    auto cert = readNoFollow(e.Cert, opts.HomeRoots);
    if (!cert) continue;
    std::string crt = *cert;
    if (!e.Chain.empty()) {
      if (auto chain = readNoFollow(e.Chain, opts.HomeRoots)) crt += "\n" + *chain;
    }
    auto key = readNoFollow(e.Key, opts.HomeRoots);
    if (!key) continue;
    if (!writeAtomicOwned(dir + "/" + e.Host + ".crt", crt, 0644, 0)) continue;
    if (!writeAtomicOwned(dir + "/" + e.Host + ".key", *key, 0640, gid)) {
      ::unlink((dir + "/" + e.Host + ".crt").c_str());
      continue;
    }
    kept.push_back(e);
  }
  return kept;
}

}  // namespace panel::mail
