/*
 * Lets a test script the surroundings of the setup job and read back afterwards what the job did.
 * Operations funnel through one private method that appends the call as text to a shared log, then
 * looks the operation's name up in a table of failures. Successful installs and mailbox saves also
 * change the state that later queries such as webInstalled read, so a run sees its own effects.
 * Time is a plain value that sleeping advances, so waits return at once.
 */
#pragma once
// Test support for the setup job: installers that record every call as one line and fail the
// operations a test names, a clock that moves only when slept on, and a job to run the work in.

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/setup/installers.h"
#include "internal/setup/visibility.h"

namespace panel::setup::testing {

// Sleeping adds the duration to t and returns immediately: two sleeps of 5 s leave now() 10 s
// further on and sleeps at 2. A loop that polls now() without sleeping would never reach its
// deadline.
class FakeClock : public Clock {
 public:
  time_point now() override { return t; }
  void sleepFor(std::chrono::steady_clock::duration d) override {
    t += d;
    ++sleeps;
  }
  time_point t{};
  int sleeps = 0;
};

class FakeInstallers : public Installers {
 public:
  // Static because the default value of phpBuilds below calls it while the object is still being
  // constructed.
  static php::Version build(std::string series, std::string package) {
    php::Version v;
    v.Series = std::move(series);
    v.Package = std::move(package);
    return v;
  }

  // Operation name to the error it fails with.
  std::map<std::string, std::string> failing;
  // In call order, failed operations included. Plain queries such as webInstalled or mailboxExists
  // leave no line here.
  std::vector<std::string> calls;
  // webThere and dnsEngine turn true when installWeb or installDNS succeeds; webModule and
  // acmeZone keep what the test set.
  bool webModule = true, webThere = false, dnsEngine = false, acmeZone = false;
  // saveMailbox adds to mailboxes, but saveForward leaves forwards alone, so forwardExists knows
  // just the sources a test put there.
  std::set<std::string> mailboxes, forwards;
  std::vector<php::Version> phpBuilds = {build("8.3", "panel-php83")};
  std::string webmailHostName = "webmail.example.test";
  MailIdentity identity;
  // The states firewallState returns, one per call; the last one stays.
  std::vector<FirewallState> firewall = {FirewallState::confirmed};
  // The full records, for checking fields that the call line, which holds the address alone,
  // leaves out.
  std::vector<model::Mailbox> savedBoxes;
  std::vector<std::string> storedCerts;  // kind and targets of each store

  bool hasWebModule() override { return webModule; }
  base::Result<void> installWeb(std::string_view v, base::Writer&) override {
    auto r = call("installWeb " + std::string(v));
    // Set on success only, so after a scripted failure webInstalled still answers as before.
    if (r) webThere = true;
    return r;
  }
  base::Result<void> applyWeb(base::Writer&) override { return call("applyWeb"); }
  bool webInstalled() override { return webThere; }
  base::Result<void> phpConnect(base::Writer&) override { return call("phpConnect"); }
  base::Result<std::vector<php::Version>> phpAvailable() override { return phpBuilds; }
  base::Result<void> phpInstall(std::string_view p, base::Writer&) override {
    return call("phpInstall " + std::string(p));
  }
  base::Result<void> installDB(std::string_view e, base::Writer&) override {
    return call("installDB " + std::string(e));
  }
  base::Result<void> installDNS(std::string_view e, base::Writer&) override {
    auto r = call("installDNS " + std::string(e));
    if (r) dnsEngine = true;
    return r;
  }
  bool dnsActive() override { return dnsEngine; }
  base::Result<void> createMasterZone(std::string_view d) override {
    return call("createMasterZone " + std::string(d));
  }
  base::Result<void> applyRecords(std::string_view z, const std::vector<dns::RR>& rows) override {
    // Each record is added as name/type/content: zone "example.test" with one record gives
    // "applyRecords example.test www/A/x", where x is the content. Row order shows in the line.
    std::string line = "applyRecords " + std::string(z);
    for (const dns::RR& rr : rows) line += " " + rr.Name + "/" + rr.Type + "/" + rr.Content;
    return call(line);
  }
  bool hasACMEZone(std::string_view) override { return acmeZone; }
  base::Result<void> setMailStack(std::string_view k) override {
    return call("setMailStack " + std::string(k));
  }
  base::Result<void> installMail(base::Writer&) override { return call("installMail"); }
  base::Result<mail::DKIMKeyPair> generateDKIM() override {
    // A scripted failure returns here; otherwise the key pair is fixed text that a test can
    // compare, not a usable key.
    TRY(call("generateDKIM"));
    return mail::DKIMKeyPair{.PrivatePEM = "PRIVATE", .PublicB64 = "PUBLIC"};
  }
  base::Result<void> applyMailDNS(const model::MailDomain& md) override {
    return call("applyMailDNS " + md.Domain);
  }
  base::Result<std::string> applyMailAuthDNS(model::MailDomain& md) override {
    TRY(call("applyMailAuthDNS " + md.Domain));
    // The empty string means no hand-made SPF record was kept. md is left unchanged, so no SPF
    // record is remembered in it.
    return std::string();
  }
  base::Result<void> saveMailDomain(const model::MailDomain& md) override {
    return call("saveMailDomain " + md.Domain + " dkim=" + md.DKIMSelector);
  }
  std::string mailHostname() override { return "mail.example.test"; }
  bool mailboxExists(std::string_view a) override { return mailboxes.contains(std::string(a)); }
  bool forwardExists(std::string_view s) override { return forwards.contains(std::string(s)); }
  base::Result<void> saveForward(const model::Forward& f) override {
    // Records the first destination alone; at(0) throws on a forward without destinations.
    return call("saveForward " + f.Source + " -> " + f.Dests.at(0));
  }
  base::Result<MailIdentity> mailIdentity(std::string_view o) override {
    TRY(call("mailIdentity " + std::string(o)));
    return identity;
  }
  base::Result<void> saveMailbox(const model::Mailbox& box) override {
    // Must come before the two insertions: a failed save returns here, and mailboxExists keeps
    // answering false for a new address.
    TRY(call("saveMailbox " + box.Address));
    savedBoxes.push_back(box);
    mailboxes.insert(box.Address);
    return {};
  }
  base::Result<void> reloadMail(base::Writer&) override { return call("reloadMail"); }
  base::Result<void> applyMail(base::Writer&) override { return call("applyMail"); }
  base::Result<void> enableWebmail(base::Writer&) override { return call("enableWebmail"); }
  std::string webmailHost() override { return webmailHostName; }
  base::Result<void> setWebmailCertMode(std::string_view m) override {
    return call("setWebmailCertMode " + std::string(m));
  }
  base::Result<void> ensureWebmailCert(base::Writer&) override { return call("ensureWebmailCert"); }
  base::Result<void> installFTP(base::Writer&) override { return call("installFTP"); }
  base::Result<void> applyFirewall(std::string_view ip, std::string_view preset,
                                   base::Writer& log) override {
    TRY(call("applyFirewall " + std::string(ip) + " " + std::string(preset)));
    // The one operation here that writes to the job's log; the result of the write is ignored, so
    // a failing writer doesn't fail the call.
    base::Ignore(log.Write("==> applied — confirm within 60s or the firewall auto-reverts.\n"));
    return {};
  }
  FirewallState firewallState(std::string_view) override {
    // Takes states from the front until one is left: {pending, confirmed} answers pending, then
    // confirmed at every later call. The list must not be empty, since front() needs an element.
    FirewallState st = firewall.front();
    if (firewall.size() > 1) firewall.erase(firewall.begin());
    return st;
  }
  base::Result<void> storeAndActivateCert(std::string_view kind, std::string_view, std::string_view,
                                          std::string_view, const std::vector<std::string>& targets,
                                          base::Writer&) override {
    // Keeps the kind and the targets in their order, and drops the certificate and key texts.
    std::string line = "storeAndActivateCert " + std::string(kind);
    for (const std::string& t : targets) line += " " + t;
    // On failure the line stays in calls but never reaches storedCerts, which therefore lists
    // successful stores only.
    TRY(call(line));
    storedCerts.push_back(line);
    return {};
  }
  base::Result<void> acmeInstall(base::Writer&) override { return call("acmeInstall"); }
  base::Result<void> acmeRegister(base::Writer&) override { return call("acmeRegister"); }
  base::Result<void> acmeIssue(const std::vector<std::string>& names, base::Writer&) override {
    // Only the first name is recorded, so further names don't show in the line; an empty list
    // throws at at(0).
    return call("acmeIssue " + names.at(0));
  }
  base::Result<void> acmeIssueDNS(const std::vector<std::string>& names, base::Writer&) override {
    return call("acmeIssueDNS " + names.at(0));
  }
  base::Result<void> acmeInstallCert(std::string_view name, const std::string&, const std::string&,
                                     const std::string&, base::Writer&) override {
    return call("acmeInstallCert " + std::string(name));
  }

  // The calls whose line begins with prefix.
  std::vector<std::string> callsTo(std::string_view prefix) const {
    // A plain prefix match: "acmeIssue" also returns the acmeIssueDNS lines, while "acmeIssue "
    // with a trailing space does not.
    std::vector<std::string> out;
    for (const std::string& c : calls)
      if (c.starts_with(prefix)) out.push_back(c);
    return out;
  }

 private:
  base::Result<void> call(std::string line) {
    // Recorded before the failure lookup, so a test can see that a failing operation was
    // attempted.
    calls.push_back(line);
    // The key is the text up to the first space: "installWeb nginx" looks up "installWeb". A line
    // without a space, such as "applyWeb", is used whole. A failure is thus set per operation,
    // whatever its arguments, and repeats at each call while the entry stays.
    std::string op = line.substr(0, line.find(' '));
    if (auto it = failing.find(op); it != failing.end()) return base::Err("{}", it->second);
    return {};
  }
};

}  // namespace panel::setup::testing
