/*
 * Manages the certificate of a mail domain that uses its own host name: uploaded, issued from a
 * signing request or obtained from Let's Encrypt, with a list of site certificates that could
 * serve as well. Calls made for a user start from mailCertOwnMode, which checks mode and ownership
 * and hands back a copy of the record. Uploading and completing return the stored paths without
 * entering them in the record, while mailCertLE passes them to setForDomain itself. mailCertCSR
 * has to come before mailCertComplete, which needs the request's saved key.
 */
#include "internal/certs/mailcert.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/certs/label.h"
#include "internal/system/admin.h"
#include "internal/tlsutil/tlsutil.h"

namespace panel::certs {
namespace {

constexpr std::string_view kCertName = "cert.crt";
constexpr std::string_view kKeyName = "key.key";
constexpr std::string_view kChainName = "chain.chain";
constexpr std::string_view kCSRName = "request.csr";
// A separate name from key.key, so making a new request leaves the key in use alone until the
// issued certificate is stored.
constexpr std::string_view kCSRKeyName = "request.key";

// Brings a typed name into the form used for lookups: " Mail.Example.test." becomes
// "mail.example.test". One final dot is dropped, not several.
std::string mcLower(std::string_view s) {
  std::string out(base::TrimSpace(s));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Whether name can be one component of a path: a host name of letters, digits, "-" and ".".
bool mcPathSafeName(std::string_view name) {
  // A leading dot and ".." are refused so that the name cannot step out of its directory; "/" and
  // upper-case letters fail the character test below.
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.find("..") != name.npos)
    return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  return true;
}

// Whether text is one or more PEM certificates that parse, with nothing but white space
// around them: the mail daemons read the files whole.
bool mcOnlyCertificates(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  text = base::TrimSpace(text);
  if (text.empty()) return false;
  // Each pass takes one block up to its end marker, parses it and trims the white space after it.
  // A certificate followed by a private key is refused on the second pass, because the rest does
  // not start with the certificate marker.
  while (!text.empty()) {
    if (!text.starts_with(kBegin)) return false;
    size_t end = text.find(kEnd);
    if (end == std::string_view::npos) return false;
    std::string_view block = text.substr(0, end + kEnd.size());
    if (!tlsutil::CertInfo(block)) return false;
    text = base::TrimSpace(text.substr(block.size()));
  }
  return true;
}

// A message carries either a key with its arguments, as here, or finished text, as from mcText;
// the other part stays empty.
MailCertMsg mcKey(std::string key, std::vector<std::string> args = {}) {
  return MailCertMsg{.Key = std::move(key), .Args = std::move(args), .Text = {}};
}
MailCertMsg mcText(std::string text) { return MailCertMsg{.Key = {}, .Args = {}, .Text = std::move(text)}; }

// The administrator's zones have an empty owner, so kMailAdmin is turned into that form before it
// is compared with a zone's owner.
std::string mcOwnerOfZone(std::string_view owner) {
  return owner == kMailAdmin ? std::string() : std::string(owner);
}

// Removes name in dir when it is there; a link is removed, never followed.
void mcRemoveIn(const std::string& dir, std::string_view name) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A directory that is missing or is itself a link ends the removal quietly, since callers treat
  // this as tidying up.
  if (fd < 0) return;
  (void)::unlinkat(fd, std::string(name).c_str(), 0);
  ::close(fd);
}

// Makes dir's parent (the per-owner "mail-ssl" directory) root:<gid> 0750 when it is the
// account's tree; the domain's directory is the store's.
base::Result<void> mcParentDir(const std::string& dir, int64_t gid) {
  std::string parent = dir.substr(0, dir.rfind('/'));
  TRY(base::MkdirAll(parent, 0750));
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Err(base::ErrnoError("open " + parent));
  struct stat st {};
  // Failures are held here rather than returned at once, so the descriptor is closed on every path
  // below.
  base::Result<void> out;
  // The owner is read from the open descriptor, so the directory that is checked is the very one
  // that fchown and fchmod then change, even if the path is replaced meanwhile. One that root does
  // not own is refused, not taken over.
  if (::fstat(fd, &st) != 0 || st.st_uid != 0)
    out = base::Err("{} is not root's", parent);
  else if (::fchown(fd, 0, static_cast<gid_t>(gid)) != 0 || ::fchmod(fd, 0750) != 0)
    out = base::Err(base::ErrnoError("chown " + parent));
  ::close(fd);
  return out;
}

}  // namespace

// The names are joined as given, so storeOf checks them first. With an empty root, the
// administrator's example.test lands in /etc/tls/mail/example.test.
std::string mailCertDir(std::string_view root, std::string_view owner, std::string_view domain) {
  if (owner == kMailAdmin) return std::string(root) + "/etc/tls/mail/" + std::string(domain);
  return system::AccountConfigDir(owner) + "/mail-ssl/" + std::string(domain);
}

// The host name the certificate has to cover: the configured mail host, or the domain itself when
// none is set.
std::string mailOwnHost(const model::MailDomain& md) {
  return md.MailHost.empty() ? md.Domain : md.MailHost;
}

std::string MailDomainCerts::dirOf(std::string_view owner, std::string_view domain) const {
  if (deps.certDir) return deps.certDir(owner, domain);
  return mailCertDir(deps.cfg.Root(), owner, domain);
}

// Opens the domain's directory for writing. Both names become path components, so they are checked
// before any path is built, and the parent directory must be in order before ensureDir works
// inside it. The administrator's files use group 0, an account's use the group of the account.
base::Result<SiteCertStore> MailDomainCerts::storeOf(std::string_view owner,
                                                     std::string_view domain) const {
  if (!mcPathSafeName(domain)) return base::Err("{} is not a domain name", domain);
  if (owner != kMailAdmin && !mcPathSafeName(owner))
    return base::Err("{} is not an account name", owner);
  int64_t gid = 0;
  if (owner != kMailAdmin) gid = TRY(deps.groupOf(std::string(owner)));
  std::string dir = dirOf(owner, domain);
  TRY(mcParentDir(dir, gid));
  SiteCertStore store(SiteCertStoreDeps{
      .sslDir = dir, .gid = gid, .home = {}, .sharedElsewhere = {}, .acmeRemove = {}});
  TRY(store.ensureDir());
  return store;
}

// An account's path is read through readNoFollowBelow with the account's home as base, and an
// unknown home is an error, not a reason to fall back to a plain read. Only the administrator's
// files are read directly.
base::Result<std::string> MailDomainCerts::readOwnerFile(std::string_view owner,
                                                         const std::string& path) const {
  if (path.empty()) return base::Err("no file");
  // Records from before the root-owned tree may point into the home.
  if (owner != kMailAdmin) {
    auto home = deps.siteCerts.d().homeOf(std::string(owner));
    if (!home) return base::Err("reading {}: the account's home is unknown", path);
    return readNoFollowBelow(*home, path);
  }
  return base::ReadFile(path);
}

// An unknown domain and one in another mode get the same answer. The result is a copy, so callers
// that change it must pass it to saveDomain. They also go on with its Owner instead of the owner
// argument, so an administrator working on an account's domain writes to that account's directory.
MailCertResult<model::MailDomain> MailDomainCerts::mailCertOwnMode(std::string_view owner,
                                                                   bool isAdmin,
                                                                   std::string_view domainIn) const {
  std::string domain = mcLower(domainIn);
  std::optional<model::MailDomain> md =
      domain.empty() ? std::nullopt : deps.loadDomain(domain);
  if (!md || md->Mode != "own")
    return tl::unexpected(
        mcText("Set " + domain + " to \u201cown hostname\u201d in Mail \u2192 Settings first."));
  if (!isAdmin && md->Owner != owner) return tl::unexpected(mcText("That domain isn't yours."));
  return *md;
}

// Both texts are checked before anything is written, so a bad chain leaves the files in place as
// they were. Whether the key fits the certificate is not tested here; callers do that first.
base::Result<MailCertPaths> MailDomainCerts::mailCertStore(std::string_view owner,
                                                           std::string_view domain,
                                                           std::string_view certPEM,
                                                           std::string_view keyPEM,
                                                           std::string_view chainPEM) const {
  if (!mcOnlyCertificates(certPEM))
    return base::Err("the certificate holds something other than PEM certificates");
  std::string_view chain = base::TrimSpace(chainPEM);
  if (!chain.empty() && !mcOnlyCertificates(chain))
    return base::Err("the chain holds something other than PEM certificates");
  SiteCertStore store = TRY(storeOf(owner, domain));
  MailCertPaths out;
  out.Cert = TRY(store.writeOwned(kCertName, std::string(base::TrimSpace(certPEM)) + "\n", 0644));
  // The key's mode gives other users no access, unlike the certificate and chain.
  out.Key = TRY(store.writeOwned(kKeyName, std::string(base::TrimSpace(keyPEM)) + "\n", 0640));
  if (!chain.empty()) {
    // A chain that cannot be written does not fail the call; Chain then stays empty in the result.
    if (auto p = store.writeOwned(kChainName, std::string(chain) + "\n", 0644)) out.Chain = *p;
  } else {
    // Without this, the chain of an earlier certificate would stay beside the new one.
    mcRemoveIn(dirOf(owner, domain), kChainName);
  }
  return out;
}

MailCertResult<MailCertPaths> MailDomainCerts::mailCertUpload(
    std::string_view owner, bool isAdmin, std::string_view domain, std::string_view certPEM,
    std::string_view keyPEM, std::string_view chainPEM) const {
  model::MailDomain md = TRY(mailCertOwnMode(owner, isAdmin, domain));
  std::string_view cert = base::TrimSpace(certPEM), key = base::TrimSpace(keyPEM);
  if (cert.empty() || key.empty()) return tl::unexpected(mcKey("mf.cert_both_required"));
  if (auto ok = tlsutil::ValidatePair(cert, key); !ok)
    return tl::unexpected(mcText(ok.error().message()));
  std::string host = mailOwnHost(md);
  // For the domain example.test with the mail host mail.example.test, the certificate has to cover
  // mail.example.test.
  if (auto ok = tlsutil::CertCoversHost(cert, host); !ok)
    return tl::unexpected(mcKey("mf.cert_no_cover", {"host", host}));
  auto paths = mailCertStore(md.Owner, md.Domain, cert, key, chainPEM);
  if (!paths) return tl::unexpected(mcText(paths.error().message()));
  return *paths;
}

MailCertResult<MailCertMsg> MailDomainCerts::mailCertCSR(std::string_view owner, bool isAdmin,
                                                         std::string_view domain,
                                                         std::string_view org,
                                                         std::string_view country) const {
  model::MailDomain md = TRY(mailCertOwnMode(owner, isAdmin, domain));
  auto store = storeOf(md.Owner, md.Domain);
  if (!store) return tl::unexpected(mcText(store.error().message()));
  std::string host = mailOwnHost(md);
  auto pem = tlsutil::GenerateCSR({host}, org, country);
  if (!pem) return tl::unexpected(mcText(pem.error().message()));
  // Both files are written before the record is saved, so a saved record names only files whose
  // writing succeeded. The record has room for one pending request per domain.
  auto csr = store->writeOwned(kCSRName, pem->cert, 0644);
  if (!csr) return tl::unexpected(mcText(csr.error().message()));
  auto key = store->writeOwned(kCSRKeyName, pem->key, 0640);
  if (!key) return tl::unexpected(mcText(key.error().message()));
  md.CSRFile = *csr;
  md.CSRKeyF = *key;
  md.Updated = base::Time::Now();
  if (auto saved = deps.saveDomain(md); !saved)
    return tl::unexpected(mcText(saved.error().message()));
  return mcKey("mf.csr_generated", {"host", host});
}

MailCertResult<MailCertPaths> MailDomainCerts::mailCertComplete(std::string_view owner,
                                                                bool isAdmin,
                                                                std::string_view domain,
                                                                std::string_view certPEM,
                                                                std::string_view chainPEM) const {
  model::MailDomain md = TRY(mailCertOwnMode(owner, isAdmin, domain));
  // The key path in the record is what marks a request as pending.
  if (md.CSRKeyF.empty()) return tl::unexpected(mcKey("mf.no_pending_csr"));
  auto key = readOwnerFile(md.Owner, md.CSRKeyF);
  if (!key) return tl::unexpected(mcKey("mf.csr_key_missing"));
  std::string_view cert = base::TrimSpace(certPEM);
  if (cert.empty()) return tl::unexpected(mcKey("mf.paste_issued"));
  // Checking against the saved key shows that the pasted certificate was issued for this request.
  if (auto ok = tlsutil::ValidatePair(cert, *key); !ok)
    return tl::unexpected(mcText(ok.error().message()));
  std::string host = mailOwnHost(md);
  if (auto ok = tlsutil::CertCoversHost(cert, host); !ok)
    return tl::unexpected(mcKey("mf.issued_no_cover", {"host", host}));
  // The request's key is stored again under the live key name, which is why its own file can go
  // afterwards. A failure up to this point leaves the request pending, so the user can try again.
  auto paths = mailCertStore(md.Owner, md.Domain, cert, *key, chainPEM);
  if (!paths) return tl::unexpected(mcText(paths.error().message()));
  // The request's files are removed only where they are root's: one left in the home from
  // before stays for the account to delete.
  std::string dir = dirOf(md.Owner, md.Domain);
  // The slash keeps a neighbour such as example.test2 from matching example.test. Cutting the
  // directory and the slash from the path leaves the bare name, such as request.key, that
  // mcRemoveIn expects.
  for (const std::string& f : {md.CSRFile, md.CSRKeyF})
    if (f.starts_with(dir + "/")) mcRemoveIn(dir, f.substr(dir.size() + 1));
  md.CSRFile.clear();
  md.CSRKeyF.clear();
  md.Updated = base::Time::Now();
  if (auto saved = deps.saveDomain(md); !saved)
    return tl::unexpected(mcText(saved.error().message()));
  return *paths;
}

// Clears the certificate from the record but leaves the files on disk. The record is saved before
// applyMail runs, so that step can see the change; its result is ignored and the removal still
// counts as done.
MailCertResult<MailCertMsg> MailDomainCerts::mailCertRemove(std::string_view owner, bool isAdmin,
                                                            std::string_view domain) const {
  model::MailDomain md = TRY(mailCertOwnMode(owner, isAdmin, domain));
  md.Cert.clear();
  md.CertFile.clear();
  md.KeyFile.clear();
  md.ChainFile.clear();
  md.Updated = base::Time::Now();
  if (auto saved = deps.saveDomain(md); !saved)
    return tl::unexpected(mcText(saved.error().message()));
  base::NullWriter discard;
  if (deps.applyMail) (void)deps.applyMail(discard);
  return mcKey("mf.cert_removed", {"domain", md.Domain});
}

// Answers the request before the slower issuing starts and returns the record for mailCertLE. The
// zone that holds the mail host must belong to the same owner as the mail domain; a zone that is
// not found fails the same test, since meta is then empty.
MailCertResult<model::MailDomain> MailDomainCerts::mailCertLECheck(std::string_view owner,
                                                                   bool isAdmin,
                                                                   std::string_view domain) const {
  model::MailDomain md = TRY(mailCertOwnMode(owner, isAdmin, domain));
  std::string host = mcLower(mailOwnHost(md));
  ACMEZone z = findACMEZone(deps.dns, host);
  auto meta = z.Found ? deps.dns.ZoneMeta(z.Zone) : std::nullopt;
  if (!meta || meta->Owner != mcOwnerOfZone(md.Owner))
    return tl::unexpected(mcKey("mf.cert_le_zone", {"host", host}));
  return md;
}

bool MailDomainCerts::acmeReady() const {
  // The registration is looked up for the configured staging setting, so changing that setting can
  // make this false.
  return deps.client.Installed() && deps.client.Registered(deps.cfg.Get()->ACME.Staging);
}

base::Result<void> MailDomainCerts::mailCertLE(const model::MailDomain& md,
                                               base::Writer& log) const {
  auto cfg = deps.cfg.Get();
  bool staging = cfg->ACME.Staging;
  if (!acmeReady())
    return base::Err("Let's Encrypt isn't set up — configure the account under Settings first");
  std::string host = mcLower(mailOwnHost(md));
  // Checked again here: the zones may have changed since the request.
  ACMEZone z = findACMEZone(deps.dns, host);
  auto meta = z.Found ? deps.dns.ZoneMeta(z.Zone) : std::nullopt;
  if (!meta || meta->Owner != mcOwnerOfZone(md.Owner))
    return base::Err("{} is not in a DNS zone of {} managed here", host, md.Owner);
  TRY(log.Write(fmt::format("==> requesting a certificate for {} (DNS-01)\n", host)));
  {
    // The lease lives for this block only: it covers IssueDNS and ends before the installation, on
    // the failure path too.
    auto lease = deps.challenges.allowIssue({host}, mcOwnerOfZone(md.Owner));
    if (auto r = deps.client.IssueDNS({host}, cfg->ACME.Email, staging, deps.callback(), log); !r)
      return base::Err(r.error().Wrap("issuance failed"));
  }
  // The store is opened for its effect: it prepares the parent and the domain's directory that
  // InstallCert is about to write into.
  SiteCertStore store = TRY(storeOf(md.Owner, md.Domain));
  (void)store;
  std::string dir = dirOf(md.Owner, md.Domain);
  MailCertPaths p{.Cert = dir + "/" + std::string(kCertName),
                  .Key = dir + "/" + std::string(kKeyName),
                  .Chain = dir + "/" + std::string(kChainName)};
  if (auto r = deps.client.InstallCert(host, p.Cert, p.Key, p.Chain, staging,
                                       acme::acmeReloadCmd(acme::ReloadKind::Mail, host),
                                       deps.callback(), log);
      !r)
    return base::Err(r.error().Wrap("install failed"));
  int64_t gid = 0;
  if (md.Owner != kMailAdmin) gid = TRY(deps.groupOf(md.Owner));
  // InstallCert does not write through the store, so the group has to be applied to the three
  // files afterwards.
  ownInstalledCert(p.Cert, p.Key, p.Chain, gid);
  // An empty string means success. This comes after the installation, so the domain is pointed at
  // the files only once they are in place.
  if (std::string why = deps.setForDomain(md.Domain, p, "Let's Encrypt"); !why.empty())
    return base::Err("{}", why);
  TRY(log.Write("==> mail certificate installed\n"));
  return {};
}

// Returns an empty string both without a request and when its file cannot be read.
std::string MailDomainCerts::csrText(const model::MailDomain& md) const {
  if (md.CSRFile.empty()) return {};
  auto text = readOwnerFile(md.Owner, md.CSRFile);
  return text ? *text : std::string();
}

std::vector<MailCertOption> MailDomainCerts::mailSiteCertOptions(const model::Site& site,
                                                                 std::string_view host,
                                                                 std::set<std::string>& offered,
                                                                 SiteCerts::Files& files) const {
  std::vector<MailCertOption> out;
  base::Time now = base::Time::Now();
  for (const model::SiteCert& e : siteCertList(site)) {
    // The set is shared by all sites of one call, so a file that several sites use is offered
    // once, under the first site where it qualifies.
    if (e.CertFile.empty() || e.Type == "csr" || offered.contains(e.CertFile)) continue;
    const CertFacts* f = files.get(site, e.CertFile);
    if (!f) continue;
    // A file that does not parse counts as expired.
    if (!f->info || f->info->NotAfter < now || !infoCoversHost(*f->info, host)) continue;
    offered.insert(e.CertFile);
    MailCertOption o;
    o.SiteID = site.ID;
    o.SiteDomain = site.Domain;
    o.CertID = e.ID;
    // Passing false drops a wildcard marker from the label; the covered names are listed in
    // Hostnames instead.
    o.Label = displayCertLabel(e.Label, false);
    o.Expires = f->info->NotAfter.UTC().Date();
    o.Hostnames = f->info->DNSNames;
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<MailCertOption> MailDomainCerts::mailSuitableCerts(std::string_view owner,
                                                               std::string_view host) const {
  std::vector<MailCertOption> out;
  if (owner.empty()) return out;
  auto sites = deps.siteCerts.d().sites(owner);
  // A failed site lookup gives the same empty list as an owner without sites.
  if (!sites) return out;
  std::set<std::string> offered;
  // Created outside the loop so that all the sites share one Files object.
  SiteCerts::Files files(deps.siteCerts);
  for (const model::Site& site : *sites) {
    if (site.Owner != owner) continue;
    auto rows = mailSiteCertOptions(site, host, offered, files);
    out.insert(out.end(), std::make_move_iterator(rows.begin()),
               std::make_move_iterator(rows.end()));
  }
  return out;
}

}  // namespace panel::certs
