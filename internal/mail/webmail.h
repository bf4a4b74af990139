#pragma once
// The webmail service: the separate program fernwick, run as the systemd unit "fernwick" on a
// loopback port behind the web front, under one main webmail host name with its certificate.
// Mailbox users sign into it with short-lived single-sign-on tokens (package ssotoken) under
// the key etc/webmail-sso.key; it opens the mailbox over IMAP on loopback through Dovecot's
// master login "webmail" that Apply writes while webmail is on.
//
// The program handles every tenant's mail, so it runs as its own system user "fernwick", which
// can read nothing of the panel root: at each start the unit's privileged step copies just its
// settings and the two keys it holds into /run/fernwick, where only that user reads them.
//
//   mail::Webmail webmail({.cfg = cfg, .dns = dns, .applyMail = ..., .applyWeb = ..., ...});
//   TRY(webmail.enableWebmail(jobLog));          // job "Enable webmail", lane "web"
//   std::string host = webmail.webmailHost();    // where the SSO redirect goes
//
// The certificate and DNS work is handed in as functions (the certificate subsystem issues and
// installs, webmail host records publish the address record), so this package stays below them.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/ledger/ledger.h"

namespace panel::config {
class Store;
struct WebmailConfig;
}
namespace panel::dns {
class Manager;
}

namespace panel::mail {

// Where the administrator places the program; it does not follow the panel root.
inline constexpr std::string_view kFernwickProgram = "/opt/panel/fernwick";
inline constexpr std::string_view kFernwickUnit = "fernwick";
inline constexpr std::string_view kFernwickUser = "fernwick";
// The program's own copies, remade at each start of the unit.
inline constexpr std::string_view kFernwickRunDir = "/run/fernwick";
// Its settings under the panel root (root's alone), the source of the copy.
inline constexpr std::string_view kFernwickSettingsFile = "etc/fernwick.conf";
// Where the program opens mailboxes: Dovecot's IMAP on loopback.
inline constexpr std::string_view kFernwickIMAP = "127.0.0.1:143";
inline constexpr int64_t kDefaultWebmailPort = 8091;

// The main domain from the covering zone of the panel host name (empty: none), the mail host
// name and the panel host name: the zone; else the mail host name less "mail." when something
// follows it; else the panel host name one level up (three labels or more lose the
// first).
std::string masterDomainFrom(std::string_view zone, std::string_view mailHost,
                             std::string_view panelHost);

// The port text read as a whole number when it lies in 1024..65535, else 0.
int64_t webmailPortValue(std::string_view text);

// The unit file's text: the program runs as kFernwickUser and is told where its copies are;
// the privileged start step makes kFernwickRunDir afresh (root's, readable by the program's
// group, so nothing the program leaves there is followed by the next start) and copies the
// settings and keys of the panel root into it, 0600 and the program's own; the stop step
// removes them.
std::string webmailUnitText(std::string_view root, std::string_view program = kFernwickProgram);

// The program's settings file, "key = value" lines: what it reads of the configuration's
// webmail section (its port, 8091 when not positive), and the IMAP server it opens mailboxes
// on. A value with a control character is left empty, so none adds a line of its own.
std::string webmailSettingsText(const config::WebmailConfig& w);

// The install-ledger entry of an enabled webmail.
ledger::Entry webmailLedgerEntry(const std::string& unitPath);

// The main host's certificate, key and chain under root.
struct CertPaths {
  std::string Cert, Key, Chain;
};
CertPaths mainWebmailCertPaths(const std::string& root);

struct WebmailDeps {
  config::Store& cfg;
  const dns::Manager& dns;
  // Regenerates the mail configuration (Dovecot's master login follows [webmail] enabled).
  std::function<base::Result<void>(base::Writer& log)> applyMail;
  // Rebuilds and applies the web front.
  std::function<base::Result<void>(base::Writer& log)> applyWeb;
  // Publishes the host's A record with the main address (webmail host records).
  std::function<base::Result<void>(const std::string& host, base::Writer& log)> publishDNS;
  // Issues a Let's Encrypt certificate for host into cert, key and chain unless both exist.
  std::function<base::Result<void>(const std::string& host, const std::string& cert,
                                   const std::string& key, const std::string& chain,
                                   base::Writer& log)>
      issueHostCert;
  // Verifies a pasted pair against host and writes it to cert and key.
  std::function<base::Result<void>(const std::string& host, const std::string& certPEM,
                                   const std::string& keyPEM, const std::string& cert,
                                   const std::string& key, base::Writer& log)>
      installOwnCert;
  std::string program = std::string(kFernwickProgram);
  std::string systemdDir = "/etc/systemd/system";
  // Records the install-ledger entry; ledger::Record when absent.
  std::function<base::Result<void>(const ledger::Entry&)> record = {};
};

class Webmail {
 public:
  explicit Webmail(WebmailDeps deps) : deps(std::move(deps)) {}

  // [webmail] host trimmed; else "webmail." and masterDomain; else "webmail." and the mail
  // host name (the panel's when blank).
  std::string webmailHost() const;
  // The managed zone covering the panel host name, else masterDomainFrom.
  std::string masterDomain() const;
  // [webmail] port, 8091 when not positive.
  int64_t port() const;
  // The single-sign-on key, made on first use (32 random bytes, 0600).
  base::Result<std::string> webmailSSOKey() const;

  // Job bodies (lane "web").
  base::Result<void> enableWebmail(base::Writer& log);
  base::Result<void> disableWebmail(base::Writer& log);
  base::Result<void> applyWebmailMainCert(std::string_view mode, const std::string& certPEM,
                                          const std::string& keyPEM, base::Writer& log);

  // Steps of enable. installWebmailUnit also makes the program's user and settings.
  base::Result<void> installWebmailUnit(base::Writer& log);

  // The program's settings file under the panel root, from the configuration now; the copy the
  // program reads follows at the unit's next start.
  base::Result<void> writeWebmailSettings();

  // At panel start: a unit file already on the host (one from before the program had its own
  // user, say) is rewritten to the current one and, when webmail is on and it changed, the
  // program is restarted under it. Nothing happens where webmail was never installed.
  void refreshWebmailUnit();
  base::Result<void> ensureWebmailCert(base::Writer& log);
  base::Result<void> ensureWebmailDNS(base::Writer& log);

  std::string unitPath() const { return deps.systemdDir + "/fernwick.service"; }

 private:
  // The program's user, settings and unit file; whether the unit file changed.
  base::Result<bool> writeWebmailUnit();

  WebmailDeps deps;
};

}  // namespace panel::mail
