/*
 * Carries out the wizard's choices: installs the selected services, creates the zone and mail
 * domain, and obtains certificates. runSetupInstalls runs the steps in order and reports them
 * through one setupProg. A failed step does not end the run; later steps that need its result are
 * skipped. Two answers travel between steps: whether the zone is ready goes from DNS to mail, and
 * whether webmail is on goes from mail to the webmail certificate. Issued certificates pass
 * through files under var/run, which are read into memory and then removed.
 */
#include "internal/setup/runner.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <set>
#include <tuple>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/time.h"
#include "internal/mail/maildns.h"
#include "internal/setup/names.h"
#include "internal/tlsutil/tlsutil.h"

namespace panel::setup {
namespace {

// The write result is dropped, so a log that cannot be written does not fail the step it reports
// on.
void say(base::Writer& log, std::string_view line) {
  base::Ignore(log.Write(std::string(line) + "\n"));
}

// Returns the bare unexpected, which converts to a Result of whatever value type the caller
// returns.
tl::unexpected<base::Error> keptSelfSigned(const base::Error& e) {
  return base::Err("{} — kept self-signed", e.message());
}

}  // namespace

std::vector<dns::RR> masterZoneRecords(std::string_view domain, std::string_view hostname,
                                       std::string_view mainIP, const std::vector<nsPair>& ns) {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {std::string(hostname), std::string(mainIP)}};
  for (const nsPair& p : ns) pairs.emplace_back(p.host, p.ip);
  std::vector<dns::RR> out;
  // The address is part of the key, so one name with two addresses keeps both records.
  std::set<std::tuple<std::string, std::string, std::string>> taken;
  for (const auto& [host, ip] : pairs) {
    if (ip.empty()) continue;
    std::optional<std::string> label = relLabel(host, domain);
    if (!label) continue;
    // A colon occurs in IPv6 text and not in dotted IPv4, which is enough to choose the type. The
    // address itself is not checked here.
    std::string type = ip.find(':') != std::string::npos ? "AAAA" : "A";
    if (!taken.emplace(*label, type, ip).second) continue;
    out.push_back({.Name = *label, .Type = type, .TTL = 3600, .Content = ip, .Locked = false});
  }
  return out;
}

std::string latestPHPPackage(const std::vector<php::Version>& builds) {
  if (builds.empty()) return "";
  // The first build is the starting point whatever its variant. A later one replaces it only when
  // it is plain and its series is greater as text, so the first of equal series stays.
  const php::Version* best = &builds.front();
  for (const php::Version& v : builds)
    if (v.Variant.empty() && v.Series > best->Series) best = &v;
  return best->Package;
}

// The list tells storeAndActivateCert where the certificate is to be used. FTP is added only
// together with mail, and both need applyServices.
std::vector<std::string> certTargets(const setupSelections& sel) {
  std::vector<std::string> out = {"panel", "hostname"};
  if (sel.applyServices && sel.mail) {
    out.push_back("mail");
    if (sel.ftp) out.push_back("ftp");
  }
  return out;
}

// Checks the posted name, if there is one, and then the name the installers report, which is the
// one later steps use. The second may not be empty, since checkDomain refuses an empty name.
base::Result<void> Runner::checkWebmailHost(const setupSelections& sel) const {
  if (!sel.webmailHost.empty()) TRY(checkDomain(sel.webmailHost));
  return checkDomain(deps.host.webmailHost());
}

base::Result<void> Runner::runSetupInstalls(job::Job& log, const setupSelections& sel) const {
  // The total is fixed before the first step, so a step added or made conditional below needs the
  // same change in setupTotal.
  setupProg prog(setupTotal(sel), log);
  Installers& h = deps.host;
  runSetupWebInstall(prog, log, sel);
  if (sel.php) runSetupPHPInstall(prog, log);
  if (!sel.db.empty()) {
    prog.step("Installing database engine (" + sel.db + ")");
    prog.soft("database", h.installDB(sel.db, log));
  }
  // DNS runs before mail because the mail domain is set up only when its zone is ready.
  bool zoneReady = runSetupDNSInstall(prog, log, sel);
  bool webmailOn = runSetupMailInstall(prog, log, sel, zoneReady);
  if (sel.ftp) {
    prog.step("Installing FTP server");
    prog.soft("FTP", h.installFTP(log));
  }
  if (!sel.firewall.empty() && sel.firewall != "off") {
    prog.step("Applying firewall preset (" + sel.firewall + ")");
    prog.soft("firewall", applyFirewallPreset(log, sel));
  }
  if (sel.sslMode == "le" || sel.sslMode == "own") {
    prog.step("Installing SSL certificate for " + sel.hostname);
    // setupPanelCert has three outcomes: an empty string when there is nothing to add, a reason
    // when the self-signed certificate was kept without an error, and an error. settle receives
    // this text, where soft takes a plain success or failure.
    prog.settle("SSL certificate", setupPanelCert(log, sel));
  }
  if (sel.webmail && sel.webmailCert == "le") {
    prog.step("Issuing webmail certificate for " + h.webmailHost());
    // The step has already been announced, so a skip still uses up its place in the total.
    if (!webmailOn) {
      prog.skip("webmail certificate", "webmail was not enabled");
    } else {
      base::Result<void> issued = checkWebmailHost(sel);
      if (issued) issued = finalizeWebmailLECert(log);
      prog.soft("webmail certificate", issued);
    }
  }
  return prog.finish();
}

void Runner::runSetupWebInstall(setupProg& prog, base::Writer& log,
                                const setupSelections& sel) const {
  Installers& h = deps.host;
  if (sel.web.empty() || !h.hasWebModule()) return;
  prog.step("Installing web server (" + sel.web + ")");
  if (auto installed = h.installWeb(sel.web, log); !installed) {
    prog.soft("web server", installed);  // nothing to rebuild for a server that is not there
    return;
  }
  prog.soft("web server", h.applyWeb(log));
}

void Runner::runSetupPHPInstall(setupProg& prog, base::Writer& log) const {
  Installers& h = deps.host;
  prog.step("Installing PHP (latest stable)");
  if (auto connected = h.phpConnect(log); !connected) {
    prog.soft("PHP repository", connected);
    return;
  }
  // A failed query and an empty list both leave pkg empty and end in the same message.
  auto builds = h.phpAvailable();
  std::string pkg = builds ? latestPHPPackage(*builds) : "";
  if (pkg.empty()) {
    prog.soft("PHP", base::Err("could not determine the latest PHP version"));
    return;
  }
  prog.soft("PHP", h.phpInstall(pkg, log));
}

bool Runner::runSetupDNSInstall(setupProg& prog, base::Writer& log,
                                const setupSelections& sel) const {
  // Without a DNS server of its own the domain's zone lives elsewhere: mail is set up for it.
  if (sel.dns.empty()) return true;
  prog.step("Setting up DNS server (" + sel.dns + ")");
  bool engine = prog.soft("DNS", deps.host.installDNS(sel.dns, log));
  // The false has no effect on mail: runSetupMailInstall reads zoneReady only when a domain is
  // set.
  if (sel.domain.empty()) return false;
  prog.step("Creating master zone " + sel.domain);
  if (!engine) {
    prog.skip("master zone", "the DNS server was not set up");
    return false;
  }
  return prog.soft("master zone", setupMasterZone(log, sel));
}

// Returns whether webmail was enabled, which decides if its certificate step runs. A missing mail
// server skips both the mail domain and webmail; a missing zone skips only the mail domain, so
// webmail can still come up.
bool Runner::runSetupMailInstall(setupProg& prog, job::Job& log, const setupSelections& sel,
                                 bool zoneReady) const {
  Installers& h = deps.host;
  if (!sel.mail) return false;
  // The stack is chosen before the install that follows, and a failure to set it does not stop
  // that install.
  if (!sel.mailStk.empty()) base::Ignore(h.setMailStack(sel.mailStk));
  prog.step("Installing mail server");
  bool installed = prog.soft("mail", h.installMail(log));
  if (!sel.domain.empty()) {
    prog.step("Configuring mail for " + sel.domain);
    if (!installed) {
      prog.skip("mail domain", "the mail server was not installed");
    } else if (!zoneReady) {
      prog.skip("mail domain", fmt::format("the zone {} was not created", sel.domain));
    } else {
      prog.soft("mail domain", provisionMailForDomain(sel.domain, log));
    }
  }
  if (!sel.webmail) return false;
  prog.step("Enabling webmail");
  if (!installed) {
    prog.skip("webmail", "the mail server was not installed");
    return false;
  }
  // The host name is checked first, so webmail is not enabled under a name that is no host name.
  base::Result<void> enabled = checkWebmailHost(sel);
  if (enabled) enabled = h.enableWebmail(log);
  return prog.soft("webmail", enabled);
}

// A ruleset that the administrator does not confirm reverts after its window; the step waits
// for that outcome, so that it never reads ok for a ruleset that is about to go. The wizard,
// still reading the job's stream, confirms when it sees the firewall's "confirm within" line.
base::Result<void> Runner::applyFirewallPreset(base::Writer& log,
                                               const setupSelections& sel) const {
  Installers& h = deps.host;
  TRY(h.applyFirewall(sel.adminIP, sel.firewall, log));
  // The wait is counted from after the ruleset was applied, not from the start of the step.
  Clock::time_point deadline = deps.clock.now() + kFirewallConfirmWait;
  for (;;) {
    // The state is read before the deadline is tested, so a confirmation that arrives during the
    // last pause still counts.
    FirewallState st = h.firewallState(sel.firewall);
    if (st == FirewallState::confirmed) return {};
    if (st == FirewallState::reverted || deps.clock.now() >= deadline)
      return base::Err("not confirmed — reverted");
    deps.clock.sleepFor(std::chrono::milliseconds(500));
  }
}

base::Result<void> Runner::setupMasterZone(base::Writer& log, const setupSelections& sel) const {
  Installers& h = deps.host;
  // The engine can be inactive even when its install step reported success, so it is asked again
  // before a zone is created.
  if (!h.dnsActive()) return base::Err("DNS engine not active (its install must have failed)");
  TRY(checkMasterDomain(sel.domain));
  // The zone must exist before records go in. If adding them fails, nothing here removes the zone,
  // but the step fails and the mail domain is skipped.
  TRY_WRAP(h.createMasterZone(sel.domain), "create zone {}", sel.domain);
  std::vector<dns::RR> rows = masterZoneRecords(sel.domain, sel.hostname, sel.mainIP, sel.ns);
  // This is a success: it happens, for example, when the host lies outside the domain and no
  // nameserver was given.
  if (rows.empty()) {
    say(log, fmt::format("==> zone {} created (no in-zone A records to add)", sel.domain));
    return {};
  }
  TRY_WRAP(h.applyRecords(sel.domain, rows), "add records to {}", sel.domain);
  say(log, fmt::format("==> zone {} created with {} record(s)", sel.domain, rows.size()));
  return {};
}

// --- certificates ---

base::Result<std::string> Runner::setupPanelCert(base::Writer& log,
                                                 const setupSelections& sel) const {
  if (sel.sslMode == "le") return setupIssueLECert(log, sel);
  if (sel.sslMode != "own") return std::string();
  if (sel.ownCert.empty() || sel.ownKey.empty())
    return base::Err("cert and key are required — kept self-signed");
  // Nothing reaches the pool that the panel's listener could not load.
  if (auto pair = tlsutil::ValidatePair(sel.ownCert, sel.ownKey); !pair)
    return keptSelfSigned(pair.error());
  auto applied = deps.host.storeAndActivateCert("custom", sel.ownCert, sel.ownKey, sel.ownCA,
                                                certTargets(sel), log);
  if (!applied) return keptSelfSigned(applied.error().Wrap("applying certificate"));
  return std::string();
}

base::Result<std::string> Runner::setupIssueLECert(base::Writer& log,
                                                   const setupSelections& sel) const {
  Installers& h = deps.host;
  // The wildcard needs all four conditions. If one fails, say for host panel.other.test with
  // domain example.test, the code goes on to a certificate for the host name alone over HTTP-01.
  if (sel.leWildcard && checkDomain(sel.domain) && hostInDomain(sel.hostname, sel.domain) &&
      h.hasACMEZone(sel.domain))
    return setupIssueLEWildcard(log, sel);
  // Returned as a value, not an error: nothing failed, the certificate just cannot be issued yet.
  if (!h.webInstalled()) {
    return std::string(
        "no web server is installed to answer Let's Encrypt's HTTP-01 challenge; kept the "
        "self-signed certificate — issue it from Web stack → Services SSL once one is");
  }
  // Let's Encrypt connects to the host name during HTTP-01, so an order placed before the name
  // resolves here would fail.
  if (auto seen = deps.visibility.waitHostnamePublic(sel.hostname, log); !seen) {
    return seen.why +
           "; kept the self-signed certificate — issue it from Web stack → Services SSL once it "
           "resolves here";
  }
  auto cert = setupIssueLE(sel.hostname, log);
  if (!cert)
    return base::Err("{} — kept self-signed; re-issue later from Web stack → Services SSL",
                     cert.error().message());
  auto applied = h.storeAndActivateCert("letsencrypt", cert->fullChain, cert->key, cert->caChain,
                                        certTargets(sel), log);
  if (!applied) return keptSelfSigned(applied.error().Wrap("applying certificate"));
  return std::string();
}

// The order is full chain, key, CA chain. readIssueFiles and both acmeInstallCert calls use the
// indexes 0, 1 and 2, so a change of order has to be made in all of them.
std::vector<std::string> Runner::issuePaths() const {
  std::string dir = deps.root + "/var/run/";
  return {dir + "setup-le.full", dir + "setup-le.key", dir + "setup-le.chain"};
}

// Results are ignored because a file may not have been written when an install fails halfway.
void Runner::removeIssueFiles() const {
  for (const std::string& p : issuePaths()) ::unlink(p.c_str());
}

// A file that cannot be read becomes an empty string rather than an error, so callers may receive
// a certificate with empty parts.
Runner::issued Runner::readIssueFiles() const {
  std::vector<std::string> paths = issuePaths();
  auto read = [](const std::string& p) { return base::ReadFile(p).value_or(""); };
  return {read(paths[0]), read(paths[1]), read(paths[2])};
}

// Installs the client, registers, issues, and only then exports the result to files. Those paths
// are given to acmeInstallCert alone, so the earlier returns have nothing to remove. After it,
// both outcomes delete the files, so that the private key does not stay in var/run.
base::Result<Runner::issued> Runner::setupIssueLE(std::string_view name, base::Writer& log) const {
  Installers& h = deps.host;
  TRY(h.acmeInstall(log));
  TRY(h.acmeRegister(log));
  TRY(h.acmeIssue({std::string(name)}, log));
  TRY(base::MkdirAll(deps.root + "/var/run", 0755));
  std::vector<std::string> paths = issuePaths();
  if (auto in = h.acmeInstallCert(name, paths[0], paths[1], paths[2], log); !in) {
    removeIssueFiles();
    return base::Err(in.error());
  }
  issued cert = readIssueFiles();
  removeIssueFiles();
  return cert;
}

// Follows the same order as setupIssueLE but proves control through DNS-01, the method Let's
// Encrypt requires for wildcard names. It therefore waits for the zone's delegation instead of the
// host's address, and it does not need a web server.
base::Result<std::string> Runner::setupIssueLEWildcard(base::Writer& log,
                                                       const setupSelections& sel) const {
  Installers& h = deps.host;
  if (auto seen = deps.visibility.waitZoneDelegated(sel.domain, log); !seen) {
    return seen.why +
           "; kept the self-signed certificate — once the NS records propagate, issue the "
           "wildcard from Web stack → Services SSL";
  }
  // Both names are needed: *.example.test covers panel.example.test but not example.test itself.
  std::vector<std::string> names = {sel.domain, "*." + sel.domain};
  say(log, fmt::format("==> issuing a wildcard certificate via DNS-01 for: [{}]",
                       fmt::join(names, " ")));
  if (auto ok = h.acmeInstall(log); !ok) return keptSelfSigned(ok.error());
  if (auto ok = h.acmeRegister(log); !ok) return keptSelfSigned(ok.error());
  if (auto ok = h.acmeIssueDNS(names, log); !ok)
    return base::Err(
        "wildcard issuance (DNS-01) failed — is {} delegated to this server's nameservers?: {} — "
        "kept self-signed",
        sel.domain, ok.error().message());
  if (auto dir = base::MkdirAll(deps.root + "/var/run", 0755); !dir)
    return keptSelfSigned(dir.error());
  std::vector<std::string> paths = issuePaths();
  // From this call on, each way out has to call removeIssueFiles.
  if (auto ok = h.acmeInstallCert(sel.domain, paths[0], paths[1], paths[2], log); !ok) {
    removeIssueFiles();
    return keptSelfSigned(ok.error());
  }
  issued cert = readIssueFiles();
  if (auto ok = h.storeAndActivateCert("letsencrypt", cert.fullChain, cert.key, cert.caChain,
                                       certTargets(sel), log);
      !ok) {
    removeIssueFiles();
    return keptSelfSigned(ok.error().Wrap("applying wildcard certificate"));
  }
  // The panel's certificate is already active here, so a webmail failure is only logged and the
  // step still succeeds.
  if (sel.webmail && sel.webmailCert == "wildcard")
    if (auto ok = applyWebmailWildcardCert(sel.domain, cert, log); !ok)
      say(log, fmt::format("!! webmail wildcard cert: {} (webmail keeps the default cert)",
                           ok.error().message()));
  removeIssueFiles();
  return std::string();
}

// Writes the files first, then switches the mode to "own", and rebuilds the web configuration
// last. If writing the certificate or key fails, the mode has not changed and webmail stays with
// what it had.
base::Result<void> Runner::applyWebmailWildcardCert(std::string_view domain, const issued& cert,
                                                    base::Writer& log) const {
  Installers& h = deps.host;
  // readIssueFiles gives empty strings for unreadable files, so this check keeps an empty
  // certificate or key from being written.
  if (cert.fullChain.empty() || cert.key.empty()) return base::Err("wildcard cert unavailable");
  std::string dir = deps.root + "/etc/tls";
  TRY(base::MkdirAll(dir, 0755));
  TRY(base::WriteFileAtomic(dir + "/webmail.crt", cert.fullChain, 0644));
  TRY(base::WriteFileAtomic(dir + "/webmail.key", cert.key, 0600));
  // The chain is optional: when it is empty or cannot be written, the switch goes ahead without
  // it.
  if (!cert.caChain.empty())
    base::Ignore(base::WriteFileAtomic(dir + "/webmail.chain", cert.caChain, 0644));
  TRY(h.setWebmailCertMode("own"));
  say(log, fmt::format("==> webmail uses the wildcard certificate (*.{} covers {})", domain,
                       h.webmailHost()));
  return h.applyWeb(log);
}

// Sets the mode, then obtains the certificate, then rebuilds the web configuration to use it. The
// first failure ends the sequence and becomes the step's result.
base::Result<void> Runner::finalizeWebmailLECert(base::Writer& log) const {
  Installers& h = deps.host;
  TRY(h.setWebmailCertMode("le"));
  TRY(h.ensureWebmailCert(log));
  return h.applyWeb(log);
}

// --- mail ---

base::Result<void> Runner::provisionMailForDomain(std::string_view domainName,
                                                  job::Job& log) const {
  Installers& h = deps.host;
  // The name goes into DNS records, addresses and a Maildir path, so it is checked before any of
  // them is built.
  TRY(checkDomain(domainName));
  std::string domain(domainName);
  model::MailDomain md;
  md.Domain = domain;
  md.Owner = "admin";
  md.Mode = "server";
  md.SPF = true;
  md.SPFAllIPs = true;
  // Without a key the three DKIM fields keep their defaults and the setup goes on.
  if (auto dkim = h.generateDKIM()) {
    md.DKIMSelector = "mail";
    md.DKIMKey = dkim->PrivatePEM;
    md.DKIMPublic = dkim->PublicB64;
  } else {
    say(log, fmt::format("!! DKIM key generation failed: {} (SPF/DMARC still applied)",
                         dkim.error().message()));
  }
  md.DMARCPolicy = "none";
  md.Updated = base::Time::Now();
  // DNS failures here and below are logged and do not end the step. With no DNS server chosen the
  // zone may live elsewhere, and the mailbox is still wanted.
  if (auto ok = h.applyMailDNS(md); !ok)
    say(log, fmt::format("!! mail DNS (MX/A): {}", ok.error().message()));
  if (auto kept = h.applyMailAuthDNS(md); !kept)
    say(log, fmt::format("!! mail DNS (SPF/DKIM/DMARC): {}", kept.error().message()));
  else if (!kept->empty())
    say(log, mail::keptSPFLine(domain, *kept));
  // Saved after the publish, so that the record remembers the SPF record the panel wrote.
  TRY_WRAP(h.saveMailDomain(md), "save mail domain");
  say(log, fmt::format("==> mail domain {}: MX={} · SPF+DKIM+DMARC published", domain,
                       h.mailHostname()));

  std::string admin = "admin@" + domain;
  // Makes a repeated setup harmless for an existing mailbox: its password stays and no new one is
  // announced.
  if (h.mailboxExists(admin)) {
    say(log, fmt::format("==> {} already exists — left unchanged", admin));
  } else {
    // Drawn before the mailbox is created, so a lack of random bytes ends the step with no box
    // made.
    std::string password = TRY(genSetupPassword(deps.random));
    TRY_WRAP(createSetupMailbox("admin", "admin", domain, password), "create {}", admin);
    // The password goes to the wizard on the live stream alone; what is kept names the box.
    log.PrintLive("::cred:: " + admin, "::cred:: " + admin + " " + password);
  }

  std::string postmaster = "postmaster@" + domain;
  // Either kind of existing postmaster address is kept. The forwarder is created only when both
  // are missing, and a failure to save it is only logged.
  if (!h.forwardExists(postmaster) && !h.mailboxExists(postmaster)) {
    model::Forward fwd;
    fwd.Source = postmaster;
    fwd.Local = "postmaster";
    fwd.Domain = domain;
    fwd.Owner = "admin";
    fwd.Dests = {admin};
    fwd.KeepLocal = false;
    fwd.Created = base::Time::Now();
    if (auto ok = h.saveForward(fwd); !ok)
      say(log, fmt::format("!! forwarder {}: {}", postmaster, ok.error().message()));
    else
      say(log, fmt::format("==> forwarder {} → {}", postmaster, admin));
  }
  // Comes last, after the domain, mailbox and forwarder have been saved, so that they can all take
  // effect together.
  return h.applyMail(log);
}

// The record is saved only after the Maildir exists and the password is hashed, so no saved
// mailbox points to a directory that could not be made. If a later step fails, the Maildir stays,
// and a new attempt can use it again.
base::Result<void> Runner::createSetupMailbox(std::string_view owner, std::string_view local,
                                              std::string_view domain,
                                              std::string_view password) const {
  Installers& h = deps.host;
  MailIdentity id = TRY_WRAP(h.mailIdentity(owner), "mail identity");
  TRY(makeSetupMaildir(id.home, domain, local, id.uid, id.gid));
  model::Mailbox box;
  box.Address = fmt::format("{}@{}", local, domain);
  box.Local = local;
  box.Domain = domain;
  box.Owner = owner;
  box.UID = id.uid;
  box.GID = id.gid;
  // Has to name the same directory makeSetupMaildir created: home /var/vmail, domain example.test
  // and local part admin give /var/vmail/mail/example.test/admin.
  box.Maildir = fmt::format("{}/mail/{}/{}", id.home, domain, local);
  // The record holds the hash alone; the plain password stays with the caller, which shows it
  // once.
  box.PassHash = TRY(mail::HashPassword(password));
  box.Created = base::Time::Now();
  TRY(h.saveMailbox(box));
  // Only the reload's output is thrown away; its result is still returned.
  base::NullWriter discard;
  return h.reloadMail(discard);
}

}  // namespace panel::setup
