/*
 * Obtains certificates for hosted sites by issuing them through acme.sh, reusing another site's,
 * or generating a self-signed one. Issuing returns an entry and leaves the site alone, while reuse
 * and the fallback add to the given site and activate the result. Files in an account's home are
 * read without following links, since the account controls them. Stores made by storeFor call back
 * into sharedElsewhere and acmeRemoveUnused, which check for other users of a file or a
 * registration.
 */
#include "internal/certs/sitecerts.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/certs/inuse.h"
#include "internal/certs/label.h"
#include "internal/certs/pool.h"
#include "internal/system/admin.h"
#include "internal/tlsutil/tlsutil.h"

namespace panel::certs {
namespace {

// A lone "/" is kept, so the caller can still recognise the root directory.
std::string trimSlash(std::string h) {
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return h;
}

// The added slash makes the match end at a directory: for the home "/home/u", "/home/u/ssl/a.crt"
// is below it and "/home/u2/a.crt" is not. An empty home or "/" gives false, as otherwise every
// absolute path would match.
bool below(const std::string& home, const std::string& path) {
  std::string h = trimSlash(home);
  return !h.empty() && h != "/" && path.starts_with(h + "/");
}

// Checks and changes go through one descriptor, so the file that was checked is the one that
// changes, even if the path is swapped meanwhile. O_NOFOLLOW refuses a link as the last component,
// and O_NONBLOCK keeps the open from hanging on a FIFO. Anything but a regular file is left alone.
void ownNoFollow(const std::string& path, int64_t gid, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // The owner is set before the mode because a change of owner may clear mode bits. An
    // interrupted call is repeated.
    while (::fchown(fd, 0, static_cast<gid_t>(gid)) != 0 && errno == EINTR) {
    }
    (void)::fchmod(fd, mode);
  }
  ::close(fd);
}

}  // namespace

void ownInstalledCert(const std::string& cert, const std::string& key, const std::string& chain,
                      int64_t gid) {
  ownNoFollow(cert, gid, 0644);
  // The key is readable by root and the account's group only; certificate and chain are public
  // data and may be read by others.
  ownNoFollow(key, gid, 0640);
  ownNoFollow(chain, gid, 0644);
}

// Each function is set, so callers can use them without a check and get a refusal or an empty
// answer. The text is captured by value because the lambdas outlive this call.
SiteMail mailStandIn() {
  const std::string no = "mail is not installed on this server";
  SiteMail m;
  m.suitable = [no](const std::vector<std::string>&, std::string_view) {
    return MailCheck{false, no};
  };
  m.setForDomain = [no](std::string_view, const std::string&, const std::string&,
                        const std::string&, std::string_view) { return no; };
  m.bind = [no](std::string_view, bool, std::string_view, std::string_view) { return no; };
  m.checkbox = [](const model::Site&) { return false; };
  m.domainCerts = [](std::string_view) { return std::vector<MailCertUse>{}; };
  return m;
}

bool certFileSharedElsewhere(const std::vector<model::Site>& sites, std::string_view siteID,
                             const std::string& path) {
  if (path.empty()) return false;
  for (const model::Site& s : sites) {
    if (s.ID == siteID) continue;
    if (s.TLS.CertFile == path) return true;
    for (const model::SiteCert& c : s.TLS.Certs)
      if (c.CertFile == path) return true;
  }
  return false;
}

std::vector<std::string> leNames(const model::Site& site, const std::vector<std::string>& asked,
                                 bool wantWildcard, bool zoneOwned, bool& wildcard) {
  wildcard = wantWildcard && zoneOwned;
  if (wildcard) return {site.Domain, "*." + site.Domain};
  std::vector<std::string> names{site.Domain};
  for (const std::string& a : asked) {
    bool isAlias = std::find(site.Aliases.begin(), site.Aliases.end(), a) != site.Aliases.end();
    if (isAlias && std::find(names.begin(), names.end(), a) == names.end()) names.push_back(a);
  }
  return names;
}

bool infoCoversHost(const tlsutil::Info& info, std::string_view host) {
  auto lower = [](std::string_view v) {
    std::string out(v);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "a.test." and "a.test" are the same host, so a final dot is dropped on both sides.
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
  };
  std::string h = lower(host);
  for (const std::string& raw : info.DNSNames) {
    std::string n = lower(raw);
    if (n == h) return true;
    // A wildcard needs a further dot after "*.", so "*.test" matches nothing here.
    if (n.starts_with("*.") && n.find('.', 2) != std::string::npos) {
      size_t dot = h.find('.');
      if (dot != std::string::npos && dot > 0 && h.substr(dot + 1) == n.substr(2)) return true;
    }
  }
  return false;
}

std::vector<ReuseRow> reuseCandidates(const model::Site& site,
                                      const std::vector<model::Site>& ownerSites,
                                      const FactsOf& facts, base::Time now) {
  std::set<std::string> used;
  for (const model::SiteCert& c : site.TLS.Certs) used.insert(c.CertFile);
  // The set starts with the site's own files, so a certificate it already has is not offered
  // again.
  used.insert(site.TLS.CertFile);
  std::vector<ReuseRow> out;
  for (const model::Site& other : ownerSites) {
    // Only sites of the same owner count, even if the given list holds others.
    if (other.ID == site.ID || other.Owner != site.Owner) continue;
    for (const model::SiteCert& e : siteCertList(other)) {
      if (e.CertFile.empty() || e.Type == "csr" || used.contains(e.CertFile)) continue;
      const CertFacts* f = facts(other, e.CertFile);
      if (!f || !f->info) continue;
      const tlsutil::Info& info = *f->info;
      // A certificate is dropped once its end lies before now; one that ends exactly now still
      // passes.
      if (!infoCoversHost(info, site.Domain) || info.NotAfter < now) continue;
      // Several sites may use the same file; recording it here offers it once, under the first
      // site that has it.
      used.insert(e.CertFile);
      ReuseRow row;
      row.SourceID = other.ID;
      row.SourceDomain = other.Domain;
      row.CertID = e.ID;
      row.Wildcard = std::any_of(info.DNSNames.begin(), info.DNSNames.end(),
                                 [](const std::string& n) { return n.starts_with("*."); });
      row.Label = displayCertLabel(e.Label, row.Wildcard);
      row.Subject = info.CommonName;
      row.Expires = info.NotAfter.UTC().Date();
      out.push_back(std::move(row));
    }
  }
  return out;
}

// Reads each file at most once for the life of this object. Failures are remembered as well, so an
// unreadable file is not tried again. The returned pointer leads into this cache and must not
// outlive it.
const CertFacts* SiteCerts::Files::get(const model::Site& owner, const std::string& path) {
  if (path.empty()) return nullptr;
  // The owner is part of the key because the same path is read relative to that owner's home and
  // may succeed for one account and fail for another.
  std::string key = owner.Owner + "\n" + path;
  if (auto it = files.find(key); it != files.end()) return it->second ? &*it->second : nullptr;
  auto h = homes.find(owner.Owner);
  if (h == homes.end()) {
    auto home = sc.d().homeOf(owner.Owner);
    h = homes.emplace(owner.Owner, home ? std::optional<std::string>(*home) : std::nullopt).first;
  }
  std::optional<CertFacts> got;
  if (h->second) {
    if (auto text = readNoFollowBelow(*h->second, path)) {
      // The text is kept even if it does not parse as a certificate; info then stays empty, and
      // callers have to check it separately.
      got = CertFacts{std::move(*text), std::nullopt};
      if (auto info = tlsutil::CertInfo(got->text)) got->info = std::move(*info);
    }
  }
  auto& slot = files.emplace(key, std::move(got)).first->second;
  return slot ? &*slot : nullptr;
}

std::string SiteCerts::sslDirOf(const model::Site& site) const {
  if (deps.sslDir) return deps.sslDir(site.Owner, site.Domain);
  return system::AccountSSLDir(site.Owner, site.Domain);
}

// The callbacks keep their own copy of the site or its ID, so they stay valid after the caller's
// site changes. They also hold this, so the store must not outlive the SiteCerts object.
base::Result<SiteCertStore> SiteCerts::storeFor(const model::Site& site) const {
  if (site.Owner.empty()) return base::Err("site {} has no owner", site.ID);
  std::string home = TRY(deps.homeOf(site.Owner));
  int64_t gid = TRY(deps.groupOf(site.Owner));
  std::string siteID = site.ID;
  return SiteCertStore(SiteCertStoreDeps{
      .sslDir = sslDirOf(site),
      .gid = gid,
      .home = home,
      .sharedElsewhere = [this, site](const std::string& p) { return sharedElsewhere(site, p); },
      .acmeRemove = [this, siteID](
                        const std::string& domain,
                        const std::string& certID) { acmeRemoveUnused(domain, siteID, certID); }});
}

base::Result<std::string> SiteCerts::readFile(const model::Site& site,
                                              const std::string& path) const {
  auto home = deps.homeOf(site.Owner);
  // Without a known home every file counts as one the account may have placed.
  if (!home) return base::Err("reading {}: the account's home is unknown", path);
  return readNoFollowBelow(*home, path);
}

// A wildcard is proven through DNS records, so the zone must exist here and belong to the site's
// owner. Otherwise one account could use another's zone for the proof.
bool SiteCerts::wildcardOK(const model::Site& site) const {
  ACMEZone z = findACMEZone(deps.dns, site.Domain);
  if (!z.Found) return false;
  auto meta = deps.dns.ZoneMeta(z.Zone);
  return meta && meta->Owner == site.Owner;
}

bool SiteCerts::sharedElsewhere(const model::Site& site, const std::string& path) const {
  if (path.empty()) return false;
  auto sites = deps.sites(site.Owner);
  // Unreadable records may use it: the files stay.
  if (!sites) return true;
  if (certFileSharedElsewhere(*sites, site.ID, path)) return true;
  if (deps.mail.domainCerts) {
    for (const MailCertUse& m : deps.mail.domainCerts(site.Owner))
      if (m.CertFile == path) return true;
  }
  return false;
}

void SiteCerts::acmeRemoveUnused(const std::string& domain, std::string_view siteID,
                                 std::string_view certID) const {
  auto all = deps.sites("");
  // If the site records cannot be read, the registration stays: one left over does little harm,
  // while a removed one would let a certificate still in use expire.
  if (!all || sitesRelyOnACME(*all, domain, siteID, certID)) return;
  if (deps.acmeOthers && deps.acmeOthers(domain)) return;
  base::NullWriter discard;
  (void)deps.client.Remove(domain, deps.cfg.Get()->ACME.Staging, discard);
}

base::Result<void> SiteCerts::reuseCert(model::Site& site, std::string_view sourceID,
                                        std::string_view certID) const {
  auto source = deps.getSite(sourceID);
  if (!source) return base::Err("source site not found");
  if (source->Owner != site.Owner) return base::Err("that certificate belongs to another account");
  // The entry is copied because it may be adjusted below and has to outlive the list it was found
  // in.
  std::optional<model::SiteCert> src;
  for (const model::SiteCert& c : siteCertList(*source))
    if (c.ID == certID) src = c;
  if (src && src->ID == "legacy") {
    src->Label.clear();
    // Such a source serves under its mode; one that serves nothing counts as custom here, so
    // the reused certificate is actually served.
    if (src->Type.empty() || src->Type == "none") src->Type = "custom";
  }
  if (!src || src->CertFile.empty()) return base::Err("source certificate not found");
  auto text = readFile(*source, src->CertFile);
  if (!text) return base::Err(text.error().Wrap("reading source certificate"));
  // Coverage is checked on the file as it is now, not on anything recorded about it.
  if (auto cov = tlsutil::CertCoversHost(*text, site.Domain); !cov) {
    return base::Err(
        cov.error().Wrap(fmt::format("that certificate does not cover {}", site.Domain)));
  }
  std::string label = src->Label;
  if (label.empty()) {
    if (auto info = tlsutil::CertInfo(*text)) label = info->CommonName;
  }
  SiteCertStore store = TRY(storeFor(site));
  TRY(store.seedLegacyCert(site));
  model::SiteCert e;
  e.ID = newCertID();
  e.Type = src->Type;
  e.Label = fmt::format("{} — reused from {}", label, source->Domain);
  e.Created = base::Time::Now();
  e.CertFile = src->CertFile;
  e.KeyFile = src->KeyFile;
  e.ChainFile = src->ChainFile;
  // Files of a source from before the list may still lie in the home, where the account can
  // swap them for links: the web servers get root's copies instead.
  auto home = TRY(deps.homeOf(site.Owner));
  // One file in the home is enough to enter this branch, but each is then judged on its own: paths
  // outside the home are kept and a missing chain stays empty.
  if (below(home, e.CertFile) || below(home, e.KeyFile) || below(home, e.ChainFile)) {
    TRY(store.ensureDir());
    auto copy = [&](const std::string& from, std::string_view suffix,
                    mode_t mode) -> base::Result<std::string> {
      if (from.empty()) return std::string();
      if (!below(home, from)) return from;
      // The read refuses links, so root does not copy a file that the account merely points at.
      std::string data = TRY(readNoFollowBelow(home, from));
      return store.writeOwned(e.ID + std::string(suffix), data, mode);
    };
    e.CertFile = TRY(copy(e.CertFile, ".crt", 0644));
    e.KeyFile = TRY(copy(e.KeyFile, ".key", 0640));
    e.ChainFile = TRY(copy(e.ChainFile, ".chain", 0644));
  }
  // The entry is added only after the copies succeeded, so a failed copy leaves no entry with half
  // of its files.
  site.TLS.Certs.push_back(e);
  return activateCert(site, e.ID);
}

std::vector<ReuseRow> SiteCerts::reusableCerts(const model::Site& site, Files* files) const {
  auto sites = deps.sites(site.Owner);
  if (!sites) return {};
  // Without a cache from the caller, a local one serves this call. Passing one in lets several
  // calls share the files already read.
  Files own(*this);
  return reuseCandidates(site, *sites, (files ? files : &own)->fn(), base::Time::Now());
}

// The certificate names the domain and all aliases, so each host name of the site is covered. It
// is stored before it is activated, because activation needs the ID of a listed entry.
base::Result<model::SiteCert> SiteCerts::fallbackSelfSigned(model::Site& site) const {
  std::vector<std::string> names{site.Domain};
  names.insert(names.end(), site.Aliases.begin(), site.Aliases.end());
  auto pem = TRY(tlsutil::GenerateSelfSigned(names));
  SiteCertStore store = TRY(storeFor(site));
  TRY(store.seedLegacyCert(site));
  auto e = TRY(store.storeCert(site, "selfsigned", "Self-signed", pem.cert, pem.key, ""));
  TRY(activateCert(site, e.ID));
  return e;
}

// Returns the active entry if it qualifies, else the last one that does, or null. The directory
// test matters because a reused entry can keep the type and path of its source site; replacing
// that one would overwrite the other site's files. The pointer is valid only while the site's list
// is unchanged.
const model::SiteCert* earlierLECert(const model::Site& site, const std::string& dir) {
  const model::SiteCert* found = nullptr;
  for (const model::SiteCert& c : site.TLS.Certs) {
    if (c.Type != "letsencrypt" || !c.CertFile.starts_with(dir + "/")) continue;
    if (c.ID == site.TLS.ActiveID) return &c;
    found = &c;
  }
  return found;
}

// The list of names must not be empty, as its first one is the domain used for installing and
// renewing. Issuing comes before any deployment, so a failed request leaves the served files as
// they were. The returned entry may carry the ID of one already in the site's list.
base::Result<model::SiteCert> SiteCerts::issueLECert(const model::Site& site,
                                                     const std::vector<std::string>& names,
                                                     bool autorenew, bool wildcard,
                                                     base::Writer& log) const {
  auto cfg = deps.cfg.Get();
  bool staging = cfg->ACME.Staging;
  // The account is checked for the environment in use, as Let's Encrypt keeps staging and
  // production accounts apart.
  if (!deps.client.Installed() || !deps.client.Registered(staging)) {
    return base::Err("Let's Encrypt isn't set up yet — configure the account under Settings first");
  }
  TRY(log.Write(fmt::format("==> requesting a certificate for: [{}]\n", fmt::join(names, " "))));
  if (wildcard) {
    // The DNS callback may write the challenge records of these names only, in zones of the
    // site's owner, while this issue runs.
    auto lease = deps.challenges.allowIssue(names, site.Owner);
    if (auto e = deps.client.IssueDNS(names, cfg->ACME.Email, staging, deps.callback(), log); !e) {
      return base::Err(e.error().Wrap("wildcard issuance failed (DNS-01)"));
    }
  } else if (auto e = deps.client.Issue(names, cfg->ACME.Email, staging, log); !e) {
    return base::Err(e.error().Wrap(
        "issuance failed (is the domain pointed at this server and reachable on port 80?)"));
  }
  SiteCertStore store = TRY(storeFor(site));
  TRY(store.ensureDir());
  std::string dir = sslDirOf(site);
  int64_t gid = TRY(deps.groupOf(site.Owner));
  model::SiteCert e;
  e.ID = newCertID();
  e.Type = "letsencrypt";
  e.Label = wildcard ? "Let's Encrypt (wildcard)" : "Let's Encrypt";
  e.CertFile = dir + "/" + e.ID + ".crt";
  e.KeyFile = dir + "/" + e.ID + ".key";
  e.ChainFile = dir + "/" + e.ID + ".chain";
  const std::string& domain = names.front();
  // acme.sh keeps one certificate, and one place to install its renewals, per domain: a second
  // certificate of the domain would leave the earlier one to expire unrenewed. The new one
  // takes the place (entry and files) of the earlier one, the served one first.
  if (const model::SiteCert* earlier = earlierLECert(site, dir)) {
    TRY(log.Write(fmt::format(
        "==> this replaces the earlier Let's Encrypt certificate of {} ({}): acme.sh renews one "
        "certificate per domain, so the new one takes its place and is renewed from now on\n",
        domain, earlier->Label)));
    e.ID = earlier->ID;
    e.CertFile = earlier->CertFile;
    e.KeyFile = earlier->KeyFile;
    // The ID was replaced just above, so an entry that had no chain file gets one named after its
    // own ID, next to its other files.
    e.ChainFile = earlier->ChainFile.empty() ? dir + "/" + e.ID + ".chain" : earlier->ChainFile;
  }
  if (auto i = deps.client.InstallCert(domain, e.CertFile, e.KeyFile, e.ChainFile, staging,
                                       acme::acmeReloadCmd(acme::ReloadKind::Web, domain),
                                       deps.callback(), log);
      !i) {
    return base::Err(i.error().Wrap("deploy cert"));
  }
  // The files were just written by acme.sh, so owner and mode are set after the install; earlier
  // they could still be changed by it.
  ownInstalledCert(e.CertFile, e.KeyFile, e.ChainFile, gid);
  if (!autorenew) {
    auto all = deps.sites("");
    // Unreadable site records count as relied on, because ending the schedule could let another
    // certificate expire unnoticed.
    bool relied =
        !all || sitesRelyOnACME(*all, domain) || (deps.acmeOthers && deps.acmeOthers(domain));
    if (relied) {
      TRY(log.Write("==> auto-renew disabled, but another certificate for " + domain +
                    " renews through the same registration; it stays scheduled\n"));
    } else {
      TRY(log.Write("==> auto-renew disabled; removing from the renewal schedule\n"));
      (void)deps.client.Remove(domain, staging, log);
    }
  }
  e.Created = base::Time::Now();
  return e;
}

}  // namespace panel::certs
