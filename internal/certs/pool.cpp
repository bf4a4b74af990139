/*
 * Keeps the pool's certificate files and its configuration record in step and carries active
 * entries out to their services. Storing and editing write the files first and then the record,
 * which is looked up by ID. Deployment has two halves: stage() writes a target's files and returns
 * a Deploy, and commit() saves the configuration changes together before it runs the applies.
 * Edits end in reapplyCert(), since services may use copies of an entry's files, and deletion ends
 * in svcDeactivate() for each service that used the entry.
 */
#include "internal/certs/pool.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/certs/pasted.h"
#include "internal/tlsutil/tlsutil.h"

namespace panel::certs {
namespace {

// Writes data to path; a new file gets mode, an existing one keeps its own.
base::Result<void> writeKeepMode(const std::string& path, std::string_view data, mode_t mode) {
  struct stat st {};
  // st_mode also carries the file type, which the mask removes: 0100640 becomes 0640. When stat
  // fails, the caller's mode stands.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return base::WriteFileAtomic(path, data, mode);
}

// The certificate text followed by those certificates of its chain that it does not hold
// already (a Let's Encrypt certificate file is the full chain, its chain file the CA again).
base::Result<std::string> withChain(const model::SiteCert& e) {
  std::string text = TRY(base::ReadFile(e.CertFile));
  if (!e.ChainFile.empty()) {
    if (auto chain = base::ReadFile(e.ChainFile); chain && !chain->empty()) {
      std::string own = fullChainPEM(text, ""), full = fullChainPEM(text, *chain);
      if (own.empty()) return text + "\n" + *chain;
      if (full.size() > own.size()) text += "\n" + full.substr(own.size());
    }
  }
  return text;
}

}  // namespace

// IDs become file names and lookup keys, so they must differ. The mutex and last make each one
// larger than the one before within this process, even if two calls read the same time or the
// clock is set back: the second call then gets last + 1.
std::string newCertID() {
  static std::mutex mu;
  static int64_t last = 0;
  std::scoped_lock l(mu);
  int64_t n = std::max(base::Time::Now().UnixNano(), last + 1);
  last = n;
  std::string out;
  uint64_t u = static_cast<uint64_t>(n);
  do {
    // Digits come out lowest first, hence the insert at the front: 35 gives "z" and 36 gives "10".
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[u % 36]);
    u /= 36;
  } while (u != 0);
  return out;
}

std::vector<std::string> Pool::targetsOf(std::string_view service) {
  if (service == "all") return {std::begin(panelServices), std::end(panelServices)};
  return {std::string(service)};
}

// Returns a copy, so changing it does not change the configuration; changes have to go through
// update().
model::ServicesTLS Pool::svcPoolRead() const {
  auto c = deps.cfg.Get();
  return c->ServicesTLS ? *c->ServicesTLS : model::ServicesTLS{};
}

std::string Pool::poolDir() const { return deps.cfg.Path("etc/tls/services/pool"); }

int Pool::poolCertIndex(const model::ServicesTLS& rec, std::string_view id) {
  for (size_t i = 0; i < rec.Certs.size(); ++i) {
    if (rec.Certs[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

std::optional<model::SiteCert> Pool::find(std::string_view id) const {
  auto rec = svcPoolRead();
  int i = poolCertIndex(rec, id);
  if (i < 0) return std::nullopt;
  return rec.Certs[i];
}

// Creates the section when it is absent, so f can rely on a record. What f changes in the record
// and elsewhere in c is part of one configuration update.
base::Result<void> Pool::update(
    const std::function<void(model::ServicesTLS&, config::Config&)>& f) {
  return deps.cfg.Update([&](config::Config& c) {
    if (!c.ServicesTLS) c.ServicesTLS = model::ServicesTLS{};
    f(*c.ServicesTLS, c);
  });
}

// The entry is added last, so a failed certificate or key write returns before the record mentions
// it. An empty PEM leaves its path empty, which other methods read as "no such file".
base::Result<model::SiteCert> Pool::svcStoreCert(std::string_view type, std::string_view label,
                                                 std::string_view certPEM, std::string_view keyPEM,
                                                 std::string_view chainPEM) {
  std::string dir = poolDir();
  TRY(base::MkdirAll(dir, 0750));
  model::SiteCert e;
  e.ID = newCertID();
  e.Type = std::string(type);
  e.Label = std::string(label);
  e.Created = base::Time::Now();
  std::string stem = dir + "/" + e.ID;
  if (!certPEM.empty()) {
    TRY(writeKeepMode(stem + ".crt", certPEM, 0644));
    e.CertFile = stem + ".crt";
  }
  if (!keyPEM.empty()) {
    TRY(writeKeepMode(stem + ".key", keyPEM, 0600));
    e.KeyFile = stem + ".key";
  }
  if (!chainPEM.empty()) {
    (void)writeKeepMode(stem + ".chain", chainPEM, 0644);
    e.ChainFile = stem + ".chain";
  }
  TRY(update([&](model::ServicesTLS& rec, config::Config&) { rec.Certs.push_back(e); }));
  return e;
}

// CertFile stays empty, and by that svcActivate recognises a pending request. The key file named
// here stays the entry's key when svcCompleteCSR adds the certificate.
base::Result<model::SiteCert> Pool::svcStoreCSR(std::string_view csrPEM, std::string_view keyPEM) {
  std::string dir = poolDir();
  TRY(base::MkdirAll(dir, 0750));
  model::SiteCert e;
  e.ID = newCertID();
  e.Type = "csr";
  e.Label = "Pending CSR";
  e.Created = base::Time::Now();
  std::string stem = dir + "/" + e.ID;
  TRY(writeKeepMode(stem + ".csr", csrPEM, 0644));
  e.CSRFile = stem + ".csr";
  TRY(writeKeepMode(stem + ".csr.key", keyPEM, 0600));
  e.KeyFile = stem + ".csr.key";
  TRY(update([&](model::ServicesTLS& rec, config::Config&) { rec.Certs.push_back(e); }));
  return e;
}

// Stages all targets before anything is recorded, so an error in one leaves the configuration
// unchanged, though files staged earlier are already written. A target that is not installed gets
// just a log line here but is still recorded as active, which is what reapplyCert and
// redeployServiceCerts go by.
base::Result<void> Pool::svcActivate(std::string_view target, std::string_view id,
                                     base::Writer& log) {
  auto e = find(id);
  if (!e) return base::Err("certificate not found");
  if (e->CertFile.empty())
    return base::Err("this is a pending CSR — no certificate to activate yet");
  std::vector<std::string> targets = targetsOf(target);
  std::vector<Deploy> deploys;
  for (const std::string& t : targets) {
    if (t == "panel") {
      deploys.push_back(TRY(stage(t, *e)));
    } else if (t == "hostname") {
      // The host name needs no staging: activeHostnameCert reads the record and returns the paths
      // of the pool's own files.
      deploys.push_back(
          {.note = "==> hostname certificate will be applied to the default vhost.\n"});
    } else if (t == "ftp" || t == "mail") {
      if (!deps.svcCertInstalled || deps.svcCertInstalled(t)) {
        deploys.push_back(TRY(stage(t, *e)));
      } else {
        deploys.push_back({.note = "==> " + t +
                                   " isn't installed — the certificate is stored and applies "
                                   "automatically once it exists.\n"});
      }
    } else {
      deploys.push_back({.note = "==> " + t +
                                 " isn't installed yet — the certificate is stored and applies "
                                 "automatically once it exists.\n"});
    }
  }
  return commit(deploys, log, [&](model::ServicesTLS& rec) {
    for (const std::string& t : targets) rec.Active[t] = std::string(id);
  });
}

// The panel's pair is overwritten at its configured paths, so its configuration change is the mode
// alone. The other targets keep using files in the pool and need their paths set instead.
base::Result<Pool::Deploy> Pool::stage(std::string_view target, const model::SiteCert& e) {
  if (target == "panel") {
    std::string text = TRY(withChain(e));
    std::string key = TRY(base::ReadFile(e.KeyFile));
    auto c = deps.cfg.Get();
    TRY(writeKeepMode(c->Path(c->TLS.Cert), text, 0600));
    TRY(writeKeepMode(c->Path(c->TLS.Key), key, 0600));
    return Deploy{.conf = [](config::Config& cfg) { cfg.TLS.Mode = "custom"; },
                  .note =
                      "==> panel certificate updated — served on the next TLS handshake (no "
                      "restart; refresh the page).\n"};
  }
  if (e.CertFile.empty() || e.KeyFile.empty()) {
    return base::Err("that certificate has no key/file yet");
  }
  std::string text = TRY(withChain(e));
  // The joined text goes to a file of its own, such as x.crt.full beside x.crt. The stored
  // certificate stays as it was given, so staging again starts from the same input.
  std::string full = e.CertFile + ".full";
  TRY(writeKeepMode(full, text, 0644));
  if (target == "ftp" || target == "mail") {
    bool ftp = target == "ftp";
    // The lambda runs later, inside commit(), so it holds copies of the paths and not references
    // to locals of this call.
    return Deploy{.conf =
                      [ftp, full, key = e.KeyFile](config::Config& c) {
                        (ftp ? c.FTP.TLSCert : c.Mail.TLSCert) = full;
                        (ftp ? c.FTP.TLSKey : c.Mail.TLSKey) = key;
                      },
                  .note = ftp ? "==> applying to ProFTPd (FTPS)…\n"
                              : "==> applying to the mail server (SMTP + IMAP/POP3)…\n",
                  .apply = ftp ? deps.ftpApply : deps.mailApply};
  }
  return Deploy{};
}

base::Result<void> Pool::commit(const std::vector<Deploy>& deploys, base::Writer& log,
                                const std::function<void(model::ServicesTLS&)>& record) {
  bool changes = static_cast<bool>(record) ||
                 std::any_of(deploys.begin(), deploys.end(),
                             [](const Deploy& d) { return static_cast<bool>(d.conf); });
  if (changes) {
    // Saved before the loop below because the FTP and mail applies work from these configuration
    // keys. Without a record change or a conf nothing is saved.
    TRY(deps.cfg.Update([&](config::Config& c) {
      if (record) {
        if (!c.ServicesTLS) c.ServicesTLS = model::ServicesTLS{};
        record(*c.ServicesTLS);
      }
      for (const Deploy& d : deploys) {
        if (d.conf) d.conf(c);
      }
    }));
  }
  base::Result<void> applied;
  for (const Deploy& d : deploys) {
    if (!d.note.empty()) TRY(log.Write(d.note));
    if (!d.apply) continue;
    auto r = d.apply(log);
    // Remembers the first failure and goes on: if FTP fails, mail is still applied and the FTP
    // error is returned. A failed log write, by contrast, returns at once.
    if (!r && applied) applied = std::move(r);
  }
  return applied;
}

base::Result<void> Pool::applyPanelCert(base::Writer& log, const model::SiteCert& e) {
  return commit({TRY(stage("panel", e))}, log);
}

base::Result<void> Pool::applyServiceCert(std::string_view target, base::Writer& log,
                                          const model::SiteCert& e) {
  return commit({TRY(stage(target, e))}, log);
}

// Removes the old pair before asking for a new one. The mode is changed after the new pair exists,
// so an error on the way leaves the mode as it was.
base::Result<void> Pool::applyPanelSelfSigned(base::Writer& log) {
  auto c = deps.cfg.Get();
  std::string cert = c->Path(c->TLS.Cert), key = c->Path(c->TLS.Key);
  std::error_code ec;
  std::filesystem::remove(cert, ec);
  std::filesystem::remove(key, ec);
  TRY(tlsutil::EnsureSelfSigned(cert, key, c->Panel.Hostname, c->Panel.IPs));
  TRY(deps.cfg.Update([](config::Config& cfg) { cfg.TLS.Mode = "self-signed"; }));
  TRY(log.Write("==> panel reverted to a fresh self-signed certificate (no restart).\n"));
  return {};
}

// Each target is saved separately, so with "all" an error leaves the earlier targets deactivated.
// For FTP and mail the active ID and the file paths are cleared in one update, and the result of
// their apply is dropped so that a failing daemon does not stop the remaining targets.
base::Result<void> Pool::svcDeactivate(std::string_view target, base::Writer& log) {
  for (const std::string& t : targetsOf(target)) {
    if (t == "panel") {
      TRY(update([](model::ServicesTLS& rec, config::Config&) { rec.Active["panel"] = ""; }));
      TRY(applyPanelSelfSigned(log));
    } else if (t == "ftp") {
      TRY(update([](model::ServicesTLS& rec, config::Config& c) {
        rec.Active["ftp"] = "";
        c.FTP.TLSCert.clear();
        c.FTP.TLSKey.clear();
      }));
      if (deps.ftpApply) (void)deps.ftpApply(log);
    } else if (t == "mail") {
      TRY(update([](model::ServicesTLS& rec, config::Config& c) {
        rec.Active["mail"] = "";
        c.Mail.TLSCert.clear();
        c.Mail.TLSKey.clear();
      }));
      if (deps.mailApply) (void)deps.mailApply(log);
    } else {
      TRY(update([&](model::ServicesTLS& rec, config::Config&) { rec.Active[t] = ""; }));
    }
  }
  return {};
}

// An unknown ID counts as success, as does one that is active nowhere. For "hostname" the stage
// yields an empty Deploy, so nothing is configured or applied.
base::Result<void> Pool::reapplyCert(std::string_view id, base::Writer& log) {
  auto e = find(id);
  if (!e) return {};
  auto rec = svcPoolRead();
  for (const char* t : panelServices) {
    auto it = rec.Active.find(t);
    if (it == rec.Active.end() || it->second != id) continue;
    if (std::string_view(t) == "panel") {
      TRY(applyPanelCert(log, *e));
    } else {
      TRY(applyServiceCert(t, log, *e));
    }
  }
  return {};
}

base::Result<void> Pool::svcSaveRun(base::Writer& log, std::string_view id,
                                    std::string_view certPEM, std::string_view keyPEM,
                                    std::string_view chainPEM) {
  auto e = find(id);
  if (!e) return base::Err("certificate not found");
  if (base::TrimSpace(certPEM).empty() || base::TrimSpace(keyPEM).empty()) {
    return base::Err("both a certificate and a private key are required");
  }
  // The pair is checked before the first write, so a mismatch leaves the stored files and the
  // services untouched.
  TRY(tlsutil::ValidatePair(certPEM, keyPEM));
  std::string stem = poolDir() + "/" + e->ID;
  // Existing paths are reused, so whatever refers to them stays valid. An entry without a
  // certificate yet gets one named after its ID.
  std::string certPath = e->CertFile.empty() ? stem + ".crt" : e->CertFile;
  std::string keyPath = e->KeyFile.empty() ? stem + ".key" : e->KeyFile;
  TRY(base::MkdirAll(poolDir(), 0750));
  TRY(writeKeepMode(certPath, certPEM, 0644));
  TRY(writeKeepMode(keyPath, keyPEM, 0600));
  std::string chainPath = e->ChainFile;
  if (!chainPEM.empty()) {
    chainPath = e->ChainFile.empty() ? stem + ".chain" : e->ChainFile;
    (void)writeKeepMode(chainPath, chainPEM, 0644);
  }
  TRY(update([&](model::ServicesTLS& rec, config::Config&) {
    // The index is looked up again here because it belongs to the record being changed, not to the
    // copy find() read.
    int i = poolCertIndex(rec, id);
    if (i < 0) return;
    rec.Certs[i].CertFile = certPath;
    rec.Certs[i].KeyFile = keyPath;
    if (!chainPath.empty()) rec.Certs[i].ChainFile = chainPath;
  }));
  // The panel serves a copy and FTP and mail serve the ".full" file, so the new text reaches them
  // just by staging again.
  return reapplyCert(id, log);
}

base::Result<void> Pool::svcCompleteCSR(base::Writer& log, std::string_view id,
                                        std::string_view certPEM, std::string_view chainPEM) {
  auto e = find(id);
  if (!e) return base::Err("certificate not found");
  if (e->Type != "csr") return base::Err("that entry is not a pending signing request");
  std::string key = TRY(base::ReadFile(e->KeyFile));
  // The certificate must match the key stored with the request; a mismatch returns before anything
  // is written.
  TRY(tlsutil::ValidatePair(certPEM, key));
  std::string stem = poolDir() + "/" + e->ID;
  TRY(writeKeepMode(stem + ".crt", certPEM, 0644));
  std::string chainPath;
  if (!base::TrimSpace(chainPEM).empty()) {
    chainPath = stem + ".chain";
    (void)writeKeepMode(chainPath, chainPEM, 0644);
  }
  TRY(update([&](model::ServicesTLS& rec, config::Config&) {
    int i = poolCertIndex(rec, id);
    if (i < 0) return;
    rec.Certs[i].CertFile = stem + ".crt";
    if (!chainPath.empty()) rec.Certs[i].ChainFile = chainPath;
    // Once the type is no longer "csr", a second completion of the same entry is refused.
    rec.Certs[i].Type = "custom";
    rec.Certs[i].Label = "Custom certificate";
  }));
  TRY(log.Write("==> signed certificate stored.\n"));
  return reapplyCert(id, log);
}

base::Result<void> Pool::svcDeleteRun(base::Writer& log, std::string_view host,
                                      std::string_view id) {
  auto rec = svcPoolRead();
  int i = poolCertIndex(rec, id);
  if (i < 0) return {};
  model::SiteCert e = rec.Certs[i];
  // The entry is still in the record, so its own ID is excluded from the question. With two Let's
  // Encrypt entries, deleting one finds the other and keeps the renewal; deleting the second
  // leaves the answer to acmeInUse.
  if (e.Type == "letsencrypt" && deps.acmeRemove && !acmeRelied(host, id)) {
    deps.acmeRemove(std::string(host), deps.cfg.Get()->ACME.Staging);
  }
  std::error_code ec;
  for (const std::string* p : {&e.CertFile, &e.KeyFile, &e.ChainFile, &e.CSRFile}) {
    if (!p->empty()) std::filesystem::remove(*p, ec);
  }
  // Collected from the copy read at the start. An entry active for panel and mail gives both: the
  // panel returns to a self-signed pair and mail loses its paths.
  std::vector<std::string> targets;
  for (const char* t : panelServices) {
    auto it = rec.Active.find(t);
    if (it != rec.Active.end() && it->second == id) targets.push_back(t);
  }
  TRY(update([&](model::ServicesTLS& r, config::Config&) {
    int j = poolCertIndex(r, id);
    if (j >= 0) r.Certs.erase(r.Certs.begin() + j);
  }));
  for (const auto& t : targets) TRY(svcDeactivate(t, log));
  return {};
}

bool Pool::acmeRelied(std::string_view host, std::string_view except) const {
  for (const auto& c : svcPoolRead().Certs) {
    if (c.Type == "letsencrypt" && c.ID != except) return true;
  }
  return deps.acmeInUse && deps.acmeInUse(std::string(host));
}

// A service without a record counts as "". If three services have "a" and mail has none, the
// result is "", the same as when nothing is active.
std::string Pool::commonActive(const model::ServicesTLS& rec) {
  std::string first;
  for (size_t i = 0; i < std::size(panelServices); ++i) {
    auto it = rec.Active.find(panelServices[i]);
    std::string v = it == rec.Active.end() ? "" : it->second;
    if (i == 0) {
      first = v;
    } else if (v != first) {
      return "";
    }
  }
  return first;
}

std::optional<std::pair<std::string, std::string>> Pool::activeHostnameCert() {
  // The mutex is not recursive: a thread that already holds lock() must not call this, nor
  // redeployServiceCerts.
  auto guard = lock();
  auto rec = svcPoolRead();
  auto it = rec.Active.find("hostname");
  if (it == rec.Active.end() || it->second.empty()) return std::nullopt;
  int i = poolCertIndex(rec, it->second);
  if (i < 0 || rec.Certs[i].CertFile.empty() || !base::Exists(rec.Certs[i].CertFile)) {
    return std::nullopt;
  }
  return std::make_pair(rec.Certs[i].CertFile, rec.Certs[i].KeyFile);
}

void Pool::redeployServiceCerts(base::Writer& w) {
  auto guard = lock();
  auto c = deps.cfg.Get();
  if (!c->ServicesTLS) return;
  // Works on a copy because the applies below update the configuration while the loop is still
  // walking through Active.
  model::ServicesTLS rec = *c->ServicesTLS;
  for (const auto& [target, id] : rec.Active) {
    if (id.empty()) continue;
    int i = poolCertIndex(rec, id);
    if (i < 0) continue;
    if (target == "panel") {
      (void)applyPanelCert(w, rec.Certs[i]);
    } else if (target == "ftp" || target == "mail") {
      (void)applyServiceCert(target, w, rec.Certs[i]);
    } else if (target == "hostname") {
      if (deps.reloadWeb) deps.reloadWeb();
    }
  }
}

}  // namespace panel::certs
