/*
 * Turns the stored webmail settings into a running service and takes it down again. Enabling
 * stores the settings, loads the sign-on key, tries certificate and DNS, then applies mail, the
 * systemd unit and the web front in that order. Host, domain and port are worked out from the
 * configuration at each call, so a step sees what an earlier one stored. Certificate, DNS, mail
 * and web work goes through the functions in deps, with progress and tolerated failures written to
 * the job log.
 */
#include "internal/mail/webmail.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/dns/manager.h"
#include "internal/reconcile/reconcile.h"
#include "internal/ssotoken/ssotoken.h"
#include "internal/system/system.h"

namespace panel::mail {
namespace {

// One trailing dot dropped, the first label removed when three labels or more remain.
std::string wmParentDomain(std::string_view host) {
  std::string h(base::TrimSpace(host));
  // The dot goes before the count: "example.test." would otherwise show two dots and be cut to
  // "test.".
  if (!h.empty() && h.back() == '.') h.pop_back();
  // Two dots mean three labels, so "srv1.example.test" gives "example.test" while "example.test"
  // stays whole.
  if (std::count(h.begin(), h.end(), '.') >= 2) return h.substr(h.find('.') + 1);
  return h;
}

// stat follows symbolic links, so a link to a regular file counts; a missing path or a directory
// does not.
bool wmRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A failed log write is dropped, so it can't stop a job halfway.
void wmLogf(base::Writer& log, const std::string& text) { base::Ignore(log.Write(text)); }

}  // namespace

std::string masterDomainFrom(std::string_view zone, std::string_view mailHost,
                             std::string_view panelHost) {
  std::string z(base::TrimSpace(zone));
  if (!z.empty()) return z;
  std::string_view mh = base::TrimSpace(mailHost);
  // "mail." alone names no domain.
  if (mh.size() > 5 && mh.starts_with("mail.")) return std::string(mh.substr(5));
  // A mail host without the "mail." prefix is passed over: "mx.shop.test" with panel host
  // "srv1.example.test" gives "example.test".
  return wmParentDomain(panelHost);
}

int64_t webmailPortValue(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops at the first character it can't use, so "80a" is refused because end falls
  // short of the text's end. It takes no leading plus sign, and a number too large for 64 bits
  // sets ec.
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return 0;
  // "-8091" and "70000" both parse and are turned away only here.
  return v >= 1024 && v <= 65535 ? v : 0;
}

std::string webmailUnitText(std::string_view root, std::string_view program) {
  return fmt::format(
      "[Unit]\n"
      "Description=Brelvane Panel — Webmail service\n"
      "After=network.target dovecot.service\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={} -root {}\n"
      "WorkingDirectory={}\n"
      "Restart=on-failure\n"
      "RestartSec=2\n"
      "LimitNOFILE=65536\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      program, root, root);
}

ledger::Entry webmailLedgerEntry(const std::string& unitPath) {
  ledger::Entry e;
  e.Component = "webmail";
  e.Title = "Brelvane Webmail";
  e.Packages = {"brelvane-fernwick"};
  e.Services = {"fernwick.service"};
  e.Files = {unitPath};
  return e;
}

CertPaths mainWebmailCertPaths(const std::string& root) {
  return {root + "/etc/tls/webmail.crt", root + "/etc/tls/webmail.key",
          root + "/etc/tls/webmail.chain"};
}

std::string Webmail::masterDomain() const {
  auto c = deps.cfg.Get();
  std::string zone;
  if (auto z = deps.dns.ZoneCovering(base::TrimSpace(c->Panel.Hostname))) zone = z->Name;
  // Without its final dot the zone name can be joined into host names. When no zone covers the
  // panel host, zone stays empty and masterDomainFrom moves on to the mail host.
  if (!zone.empty() && zone.back() == '.') zone.pop_back();
  return masterDomainFrom(zone, c->Mail.Hostname, c->Panel.Hostname);
}

std::string Webmail::webmailHost() const {
  auto c = deps.cfg.Get();
  std::string host(base::TrimSpace(c->Webmail.Host));
  if (!host.empty()) return host;
  std::string domain = masterDomain();
  if (!domain.empty()) return "webmail." + domain;
  // Reached only when no main domain was found, for instance a blank panel host with mail host
  // "mx.shop.test", which gives "webmail.mx.shop.test".
  std::string mh(base::TrimSpace(c->Mail.Hostname));
  return "webmail." + (mh.empty() ? c->Panel.Hostname : mh);
}

int64_t Webmail::port() const {
  int64_t p = deps.cfg.Get()->Webmail.Port;
  return p > 0 ? p : kDefaultWebmailPort;
}

base::Result<std::string> Webmail::webmailSSOKey() const {
  return ssotoken::LoadKey(deps.cfg.Root());
}

base::Result<void> Webmail::installWebmailUnit(base::Writer& log) {
  reconcile::Artifact unit{unitPath(), 0644, webmailUnitText(deps.cfg.Root(), deps.program)};
  bool changed = TRY(unit.Apply());
  // systemd keeps using the unit it has loaded until told to reread, so this must come before the
  // enable and restart.
  if (changed) base::Ignore(system::RunStream(log, "systemctl", {"daemon-reload"}));
  TRY(system::RunStream(log, "systemctl", {"enable", "--now", std::string(kFernwickUnit)}));
  // "enable --now" leaves a service that is already running as it is; the restart makes it start
  // again with the current program and unit.
  base::Ignore(system::RunStream(log, "systemctl", {"restart", std::string(kFernwickUnit)}));
  return {};
}

base::Result<void> Webmail::enableWebmail(base::Writer& log) {
  if (!wmRegularFile(deps.program)) {
    return base::Err("fernwick binary missing at {} — deploy it first", deps.program);
  }
  std::string host = webmailHost();
  TRY(deps.cfg.Update([&](config::Config& c) {
    // The flag is stored before applyMail runs, because the Dovecot master login follows it. Host
    // and port are filled in only when unset, so a derived host is pinned and later changes of the
    // mail or panel host name don't move it.
    c.Webmail.Enabled = true;
    if (base::TrimSpace(c.Webmail.Host).empty()) c.Webmail.Host = host;
    if (c.Webmail.Port == 0) c.Webmail.Port = kDefaultWebmailPort;
  }));
  // Only success matters here: a key that can't be loaded ends the job before mail, unit or web
  // front are touched.
  TRY(webmailSSOKey());
  host = webmailHost();
  wmLogf(log, fmt::format("==> webmail host: {} (service on 127.0.0.1:{})\n", host, port()));
  // Certificate and DNS failures are logged and passed over, while a failure in mail, unit or web
  // front ends the job.
  if (auto r = ensureWebmailCert(log); !r) {
    wmLogf(log, fmt::format("!! webmail cert: {} (falling back to the default cert for now)\n",
                            r.error().message()));
  }
  if (auto r = ensureWebmailDNS(log); !r) {
    wmLogf(log, fmt::format("!! webmail DNS: {} (set {} A → {} manually)\n", r.error().message(),
                            host, deps.cfg.Get()->Panel.MainIP));
  }
  wmLogf(log, "==> applying mail (Dovecot master passdb for SSO)\n");
  // Mail goes first so that the master login is written before the program starts, and the web
  // front last so that its routing follows the service's start.
  if (auto r = deps.applyMail(log); !r) return base::Err(r.error().Wrap("mail apply"));
  if (auto r = installWebmailUnit(log); !r) return base::Err(r.error().Wrap("install service"));
  wmLogf(log, "==> applying web front (webmail routing)\n");
  if (auto r = deps.applyWeb(log); !r) return base::Err(r.error().Wrap("web apply"));
  // The service is already in place by now, so a failed ledger entry is only noted.
  auto rec = deps.record ? deps.record : [](const ledger::Entry& e) { return ledger::Record(e); };
  if (auto r = rec(webmailLedgerEntry(unitPath())); !r) {
    wmLogf(log, fmt::format("==> note: could not journal {} install for uninstall tracking: {}\n",
                            "webmail", r.error().message()));
  }
  wmLogf(log, fmt::format("==> webmail enabled: https://{}\n", host));
  return {};
}

base::Result<void> Webmail::disableWebmail(base::Writer& log) {
  // Cleared first, so that the mail and web runs below work from the disabled state. Only a
  // failure to store it is returned; later ones are logged or ignored so the remaining steps still
  // run. Host, port and certificate mode are kept for the next enable.
  TRY(deps.cfg.Update([](config::Config& c) { c.Webmail.Enabled = false; }));
  base::Ignore(
      system::RunStream(log, "systemctl", {"disable", "--now", std::string(kFernwickUnit)}));
  if (auto r = deps.applyMail(log); !r) wmLogf(log, "!! mail apply: " + r.error().message() + "\n");
  if (auto r = deps.applyWeb(log); !r) wmLogf(log, "!! web apply: " + r.error().message() + "\n");
  wmLogf(log, "==> webmail disabled\n");
  return {};
}

base::Result<void> Webmail::ensureWebmailCert(base::Writer& log) {
  CertPaths p = mainWebmailCertPaths(deps.cfg.Root());
  std::string mode(base::TrimSpace(deps.cfg.Get()->Webmail.CertMode));
  if (mode == "own") {
    // An own certificate needs just the pair; the chain path is not checked.
    if (wmRegularFile(p.Cert) && wmRegularFile(p.Key)) return {};
    return base::Err("own certificate selected but none uploaded yet (Mail → Webmail)");
  }
  if (mode == "default") {
    wmLogf(log, "==> webmail cert: using the server default certificate\n");
    return {};
  }
  // Reached for "le", a blank mode and any other value.
  if (!deps.issueHostCert) return base::Err("Let's Encrypt not set up (Settings)");
  return deps.issueHostCert(webmailHost(), p.Cert, p.Key, p.Chain, log);
}

base::Result<void> Webmail::ensureWebmailDNS(base::Writer& log) {
  if (!deps.publishDNS) return base::Err("no panel-managed zone for {}", webmailHost());
  return deps.publishDNS(webmailHost(), log);
}

base::Result<void> Webmail::applyWebmailMainCert(std::string_view modeIn,
                                                 const std::string& certPEM,
                                                 const std::string& keyPEM, base::Writer& log) {
  std::string mode(base::TrimSpace(modeIn));
  // Anything unknown, blank included, is stored as "le".
  if (mode != "own" && mode != "default") mode = "le";
  // Stored before the branches, since ensureWebmailCert reads the mode back from the
  // configuration.
  TRY(deps.cfg.Update([&](config::Config& c) { c.Webmail.CertMode = mode; }));
  CertPaths p = mainWebmailCertPaths(deps.cfg.Root());
  std::string host = webmailHost();
  if (mode == "own") {
    if (!deps.installOwnCert) return base::Err("certificate installation is not available");
    TRY(deps.installOwnCert(host, certPEM, keyPEM, p.Cert, p.Key, log));
  } else if (mode == "default") {
    ::unlink(p.Cert.c_str());
    ::unlink(p.Key.c_str());
    wmLogf(log, fmt::format("==> using the server default certificate for {}\n", host));
  } else {
    ::unlink(p.Cert.c_str());
    ::unlink(p.Key.c_str());
    // The old pair is removed first because issueHostCert leaves an existing pair alone, which
    // would keep a formerly pasted certificate in use.
    if (auto r = ensureWebmailCert(log); !r) {
      wmLogf(log, fmt::format("!! {} (the default certificate is used until this succeeds)\n",
                              r.error().message()));
    }
  }
  // Runs even after a failed issue, so the web front is rebuilt without the removed pair; a failed
  // own install has returned earlier.
  return deps.applyWeb(log);
}

}  // namespace panel::mail
