/*
 * Keeps a site's certificate list and the PEM files behind it in step. storeCert, storeCSR and
 * seedLegacyCert append entries whose IDs come from newCertID, and the files they write are named
 * after that ID. activateCert then mirrors an entry into site.TLS: storeCert leaves that call to
 * its caller, while completeCSR ends with it. Writes go through writeOwnedIn, and files named by a
 * stored path are read through readNoFollowBelow. Checks on pasted material come before the first
 * write, so a refused paste leaves the record and the files alone.
 */
#include "internal/certs/sitestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/certs/pasted.h"
#include "internal/certs/pool.h"
#include "internal/tlsutil/tlsutil.h"

namespace panel::certs {
namespace {

base::Error sysErr(std::string_view what, const std::string& path) {
  // errno is saved first because building the message allocates and may overwrite it. Call this
  // directly after the failing system call.
  int e = errno;
  return base::Error(std::string(what) + " " + path + ": " + std::generic_category().message(e),
                     std::error_code(e, std::generic_category()));
}

// Owns one descriptor and closes it at scope end, which covers the many early returns below.
// Copying is deleted because two owners would close the same number twice; get() lends the
// descriptor without giving it up.
class FD {
 public:
  explicit FD(int f = -1) : fd(f) {}
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd; }

 private:
  int fd;
};

base::Result<std::string> readAll(int fd, const std::string& path) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal before any data arrived is repeated; other errors end the
    // loop and drop what was collected.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err(sysErr("read", path));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The pointer refers into site.TLS.Certs, so it is valid only until an entry is added or erased.
// Returns null for an unknown ID.
model::SiteCert* findEntry(model::Site& site, std::string_view id) {
  for (auto& c : site.TLS.Certs)
    if (c.ID == id) return &c;
  return nullptr;
}

}  // namespace

// Walks from the home to the file one component at a time with openat, so that each step can
// refuse a link. A single open with O_NOFOLLOW would check the last component only. The checks on
// type, owner and size then use the opened descriptor, so they concern the very file that is read.
base::Result<std::string> readNoFollowBelow(const std::string& home, const std::string& path) {
  std::string h = home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  // The slash in the prefix keeps neighbours apart: with home /home/alice, the path /home/alice2/x
  // is not below it and gets a plain read. An empty home means a plain read for any path.
  if (h.empty() || !path.starts_with(h + "/")) return base::ReadFile(path);
  FD dir(::open(h.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return base::Err(sysErr("open", h));
  std::vector<std::string> parts;
  // Splits the rest of the path and drops empty and "." parts: configs//ssl/./old.crt becomes
  // configs, ssl, old.crt. A ".." is refused because openat would follow it upwards, out of the
  // home.
  for (std::string_view rest = std::string_view(path).substr(h.size() + 1); !rest.empty();) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part == "..") return base::Err("open {}: path leaves the home", path);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (parts.empty()) return base::Err("open {}: not a file", path);
  int cur = dir.get();
  // cur is a bare number, so the directory behind it has to stay open; held keeps each one until
  // return. FD cannot be copied, hence the pointers.
  std::vector<std::unique_ptr<FD>> held;
  // Opens the directories only, leaving the last part for the file. With a single part the loop
  // does not run and the file is opened straight from the home.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(cur, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return base::Err(sysErr("open", path));
    held.push_back(std::make_unique<FD>(next));
    cur = next;
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG check below
  // then rejects it.
  FD file(::openat(cur, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return base::Err(sysErr("open", path));
  struct stat st {
  }, homeSt{};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return base::Err("open {}: not a regular file", path);
  // Where hard links to others' files are allowed (fs.protected_hardlinks=0), the account could
  // link a file of root's into its home: a file of someone else's with a second name there is
  // not read. Certificates and keys are small; a larger file is not one.
  if (::fstat(dir.get(), &homeSt) != 0) return base::Err(sysErr("stat", h));
  // Both conditions are needed: a file of another owner with one name is accepted, and so is the
  // owner's own file with several names.
  if (st.st_nlink > 1 && st.st_uid != homeSt.st_uid)
    return base::Err("open {}: a second name of a file the home's owner does not own", path);
  constexpr off_t kMaxHomeFile = 1 << 20;
  // The limit is 1048576 bytes, and a file of exactly that size still passes.
  if (st.st_size > kMaxHomeFile) return base::Err("open {}: larger than 1 MiB", path);
  return readAll(file.get(), path);
}

base::Result<void> SiteCertStore::ensureDir() const {
  TRY(base::MkdirAll(deps.sslDir, 0750));
  // O_NOFOLLOW makes the open fail if the directory's own name is a link. Owner and mode are then
  // set through the descriptor, so they reach the directory that was opened, also when it existed
  // before with other values.
  FD dir(::open(deps.sslDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return base::Err(sysErr("open", deps.sslDir));
  if (::fchown(dir.get(), 0, static_cast<gid_t>(deps.gid)) != 0 || ::fchmod(dir.get(), 0750) != 0)
    return base::Err(sysErr("chown", deps.sslDir));
  return {};
}

base::Result<std::string> SiteCertStore::writeOwned(std::string_view name, std::string_view data,
                                                    mode_t mode) const {
  return writeOwnedIn(deps.sslDir, name, data, mode);
}

// Opens the directory first and the file relative to it, refusing a link at either name. The
// directory must already exist. Returns the full path, which callers store in the entry.
base::Result<std::string> SiteCertStore::writeOwnedIn(const std::string& dirPath,
                                                      std::string_view name, std::string_view data,
                                                      mode_t mode) const {
  std::string path = dirPath + "/" + std::string(name);
  FD dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return base::Err(sysErr("open", dirPath));
  FD f(::openat(dir.get(), std::string(name).c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (f.get() < 0) return base::Err(sysErr("write", path));
  // Owner and mode are set before the first byte is written, so a key is not readable under looser
  // rights in between. The mode given to openat is not enough: it is reduced by the umask and
  // ignored for an existing file.
  if (::fchown(f.get(), 0, static_cast<gid_t>(deps.gid)) != 0 || ::fchmod(f.get(), mode) != 0)
    return base::Err(sysErr("chown", path));
  // write may take less than it was given, so off advances by what was taken: of 20000 bytes with
  // 16384 accepted, the next round sends the remaining 3616. Empty data leaves an empty file.
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(f.get(), data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err(sysErr("write", path));
    off += static_cast<size_t>(n);
  }
  return path;
}

base::Result<void> SiteCertStore::seedLegacyCert(model::Site& site) {
  model::SiteTLS& t = site.TLS;
  // Does nothing once the list has an entry, so repeated calls do not seed twice, nor when there
  // is no certificate path to seed from.
  if (!t.Certs.empty() || t.CertFile.empty()) return {};
  model::SiteCert e;
  e.ID = newCertID();
  // An entry needs a real type because activateCert later copies it into the mode; an empty or
  // "none" mode therefore becomes "custom".
  e.Type = t.Mode.empty() || t.Mode == "none" ? "custom" : t.Mode;
  e.Label = "Existing certificate";
  e.Created = base::Time::Now();
  e.CertFile = t.CertFile;
  e.KeyFile = t.KeyFile;
  e.ChainFile = t.ChainFile;
  // Files in the home are the account's to swap: root takes copies into its own tree.
  std::string h = deps.home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  // One path in the home is enough to have all three copied, so the entry's files end up together
  // in the certificate directory.
  bool inHome = !h.empty() && (t.CertFile.starts_with(h + "/") || t.KeyFile.starts_with(h + "/") ||
                               t.ChainFile.starts_with(h + "/"));
  if (inHome) {
    TRY(ensureDir());
    auto copy = [&](const std::string& from, std::string_view suffix,
                    mode_t mode) -> base::Result<std::string> {
      if (from.empty()) return std::string();
      std::string text = TRY(readNoFollowBelow(h, from));
      return writeOwned(e.ID + std::string(suffix), text, mode);
    };
    // All copies are made before site.TLS is touched: if one fails, TRY returns with the old paths
    // and an empty list still in place.
    e.CertFile = TRY(copy(t.CertFile, ".crt", 0644));
    e.KeyFile = TRY(copy(t.KeyFile, ".key", 0640));
    e.ChainFile = TRY(copy(t.ChainFile, ".chain", 0644));
    t.CertFile = e.CertFile;
    t.KeyFile = e.KeyFile;
    t.ChainFile = e.ChainFile;
  }
  t.Certs.push_back(e);
  if (t.Mode != "none") t.ActiveID = e.ID;
  return {};
}

base::Result<model::SiteCert> SiteCertStore::storeCert(model::Site& site, std::string_view type,
                                                       std::string_view label,
                                                       std::string_view certPEM,
                                                       std::string_view keyPEM,
                                                       std::string_view chainPEM) {
  TRY(ensureDir());
  model::SiteCert e;
  e.ID = newCertID();
  e.Type = std::string(type);
  e.Label = std::string(label);
  e.Created = base::Time::Now();
  // The web servers send the certificate file as it stands: it holds the chain too.
  if (!certPEM.empty()) {
    // The chain goes into the served file here and also into its own .chain file below. Should the
    // joined text come out empty, the certificate is written as it was given.
    std::string served = fullChainPEM(certPEM, chainPEM);
    e.CertFile = TRY(writeOwned(e.ID + ".crt", served.empty() ? certPEM : served, 0644));
  }
  if (!keyPEM.empty()) e.KeyFile = TRY(writeOwned(e.ID + ".key", keyPEM, 0640));
  if (!chainPEM.empty()) {
    e.ChainFile = deps.sslDir + "/" + e.ID + ".chain";
    (void)writeOwned(e.ID + ".chain", chainPEM, 0644);
  }
  site.TLS.Certs.push_back(e);
  return e;
}

// Creates key and request together and lists them as a "csr" entry. CertFile stays empty until
// completeCSR fills it, and that emptiness is what makes activateCert refuse the entry.
base::Result<model::SiteCert> SiteCertStore::storeCSR(model::Site& site, std::string_view org,
                                                      std::string_view country) {
  (void)ensureDir();
  std::vector<std::string> names{site.Domain};
  names.insert(names.end(), site.Aliases.begin(), site.Aliases.end());
  auto pem = TRY(tlsutil::GenerateCSR(names, org, country));
  model::SiteCert e;
  e.ID = newCertID();
  e.Type = "csr";
  e.Label = "Pending CSR";
  e.Created = base::Time::Now();
  e.CSRFile = TRY(writeOwned(e.ID + ".csr", pem.cert, 0644));
  // For an ID abc the key is abc.csr.key. completeCSR keeps this path, so the finished entry has
  // abc.crt beside abc.csr.key.
  e.KeyFile = TRY(writeOwned(e.ID + ".csr.key", pem.key, 0640));
  site.TLS.Certs.push_back(e);
  return e;
}

base::Result<void> SiteCertStore::completeCSR(model::Site& site, std::string_view id,
                                              std::string_view certPEM, std::string_view chainPEM) {
  model::SiteCert* e = findEntry(site, id);
  if (!e || e->Type != "csr") return base::Err("pending CSR not found");
  auto key = readNoFollowBelow(deps.home, e->KeyFile);
  if (!key) return base::Err("CSR key missing");
  if (base::TrimSpace(certPEM).empty()) return base::Err("paste the issued certificate");
  // The pasted certificate is checked against the key stored with the request, so one issued for
  // another key is refused. Only the site's domain has to be covered; aliases are not checked.
  auto pair = TRY(cleanPastedPair(certPEM, *key, chainPEM));
  TRY(tlsutil::CertCoversHost(pair.cert, site.Domain));
  (void)ensureDir();
  e->CertFile = TRY(writeOwned(e->ID + ".crt", fullChainPEM(pair.cert, pair.chain), 0644));
  if (!pair.chain.empty()) {
    e->ChainFile = deps.sslDir + "/" + e->ID + ".chain";
    (void)writeOwned(e->ID + ".chain", pair.chain, 0644);
  }
  // The type has to change before activateCert, which copies it into the site's mode; otherwise
  // the mode would become "csr".
  e->Type = "custom";
  e->Label = "Custom certificate";
  return activateCert(site, id);
}

base::Result<void> SiteCertStore::saveCertEdit(model::Site& site, std::string_view id,
                                               std::string_view certPEM, std::string_view keyPEM,
                                               std::string_view chainPEM) {
  model::SiteCert* e = findEntry(site, id);
  if (!e) return base::Err("certificate not found");
  if (base::TrimSpace(certPEM).empty() || base::TrimSpace(keyPEM).empty())
    return base::Err("both a certificate and a private key are required");
  auto pair = TRY(cleanPastedPair(certPEM, keyPEM, chainPEM));
  // An edit without a chain keeps the chain file; the certificate file carries it either way.
  std::string chain = pair.chain;
  if (chain.empty() && !e->ChainFile.empty()) {
    if (auto old = readNoFollowBelow(deps.home, e->ChainFile)) chain = fullChainPEM("", *old);
  }
  (void)ensureDir();
  // Each file is rewritten where the entry has it: a certificate reused from another site of the
  // account is that site's files, and the edit is for every site that shares them. A path outside
  // the account's certificate directories (in the home, from before the list) is never written
  // through; the entry gets a file of its own in this site's directory instead.
  auto rewrite = [&](std::string& path, std::string_view suffix, std::string_view data,
                     mode_t mode) -> base::Result<void> {
    FilePlace at = placeOf(path, e->ID + std::string(suffix));
    // For a file rewritten in place the returned path equals the old one. Otherwise the entry now
    // points to the new file, and the old file keeps its contents.
    path = TRY(writeOwnedIn(at.dir, at.name, data, mode));
    return {};
  };
  TRY(rewrite(e->CertFile, ".crt", fullChainPEM(pair.cert, chain), 0644));
  TRY(rewrite(e->KeyFile, ".key", pair.key, 0640));
  if (!pair.chain.empty()) (void)rewrite(e->ChainFile, ".chain", pair.chain, 0644);
  // The active paths in site.TLS are copies of the entry's, so they must be renewed in case
  // rewrite moved a file.
  if (site.TLS.ActiveID == e->ID) {
    site.TLS.CertFile = e->CertFile;
    site.TLS.KeyFile = e->KeyFile;
    site.TLS.ChainFile = e->ChainFile;
  }
  return {};
}

SiteCertStore::FilePlace SiteCertStore::placeOf(const std::string& path,
                                                std::string fallbackName) const {
  // The account's certificate directories are the siblings of this site's: one per site.
  std::string tree = deps.sslDir.substr(0, deps.sslDir.rfind('/'));
  // Refusing "." and ".." keeps a path such as tree/../x from naming a directory outside the tree.
  auto plainName = [](std::string_view n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos;
  };
  if (!tree.empty() && path.starts_with(tree + "/")) {
    std::string_view rest = std::string_view(path).substr(tree.size() + 1);
    size_t slash = rest.find('/');
    if (slash != std::string_view::npos && plainName(rest.substr(0, slash)) &&
        plainName(rest.substr(slash + 1))) {
      return {tree + "/" + std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
    }
  }
  return {deps.sslDir, std::move(fallbackName)};
}

void SiteCertStore::deleteCert(model::Site& site, std::string_view id) {
  auto& certs = site.TLS.Certs;
  auto it = std::find_if(certs.begin(), certs.end(), [&](const auto& c) { return c.ID == id; });
  if (it == certs.end()) return;
  // A copy, because erase below ends the life of *it while the ID and path are still compared
  // afterwards.
  model::SiteCert e = *it;
  // Without a sharedElsewhere callback, or for an entry with no certificate file, the files count
  // as unshared.
  bool shared = !e.CertFile.empty() && deps.sharedElsewhere && deps.sharedElsewhere(e.CertFile);
  if (!shared) {
    if (e.Type == "letsencrypt" && deps.acmeRemove) deps.acmeRemove(site.Domain, e.ID);
    // Only files of the certificate directory are the panel's to remove.
    for (const std::string* p : {&e.CertFile, &e.KeyFile, &e.ChainFile, &e.CSRFile}) {
      if (!p->empty() && p->starts_with(deps.sslDir + "/")) ::unlink(p->c_str());
    }
  }
  certs.erase(it);
  model::SiteTLS& t = site.TLS;
  // The path is compared as well as the ID, so a site whose ActiveID is unset is still switched
  // off. A pending request has an empty path and thus also matches a site that has no certificate
  // path.
  if (t.ActiveID == e.ID || t.CertFile == e.CertFile) {
    t.Mode = "none";
    t.ActiveID.clear();
    t.CertFile.clear();
    t.KeyFile.clear();
    t.ChainFile.clear();
  }
}

// Copies the entry's type and paths into site.TLS, which are not linked to it afterwards: a later
// change to the entry has to be mirrored again, as saveCertEdit does.
base::Result<void> activateCert(model::Site& site, std::string_view id) {
  model::SiteCert* e = findEntry(site, id);
  if (!e) return base::Err("certificate not found");
  if (e->CertFile.empty())
    return base::Err("this is a pending CSR — no certificate to activate yet");
  site.TLS.ActiveID = e->ID;
  site.TLS.Mode = e->Type;
  site.TLS.CertFile = e->CertFile;
  site.TLS.KeyFile = e->KeyFile;
  site.TLS.ChainFile = e->ChainFile;
  return {};
}

// Reads only: the "legacy" entry is built for the answer and not stored, so activateCert and the
// edit operations do not find that ID. seedLegacyCert creates the lasting entry under a new ID.
std::vector<model::SiteCert> siteCertList(const model::Site& site) {
  if (!site.TLS.Certs.empty() || site.TLS.CertFile.empty()) return site.TLS.Certs;
  model::SiteCert e;
  e.ID = "legacy";
  e.Type = site.TLS.Mode;
  e.Label = "Existing certificate";
  e.CertFile = site.TLS.CertFile;
  e.KeyFile = site.TLS.KeyFile;
  e.ChainFile = site.TLS.ChainFile;
  return {e};
}

}  // namespace panel::certs
