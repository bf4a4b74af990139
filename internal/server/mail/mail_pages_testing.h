/*
 * Sets up a panel for tests of the mail pages and sends requests to it as a chosen user. The base
 * harness swaps in mailbox and forwarder pages whose callbacks land in one counter that can be
 * told to fail; the derived one adds certificate, domain and authentication pages over an
 * in-memory DNS engine. A case stores its domains or zones first, sets the fail flag if it wants a
 * refusal, posts a form, then reads the answer, the counters and the stored records. The callbacks
 * hold the harness's address, so it must stay where it was built.
 */
#pragma once
// Test support of the mail pages: a panel whose mail pages reload and apply through recorders
// in place of the mail server, sessions for an administrator and two accounts, and the zones
// and mail domain records the cases need.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/dns/manager.h"
#include "internal/dns/memory_engine_testing.h"
#include "internal/dns/zone.h"
#include "internal/httpd/http.h"
#include "internal/mail/manager.h"
#include "internal/model/mail.h"
#include "internal/model/site.h"
#include "internal/server/mail/forwarders.h"
#include "internal/server/mail/mail_auth.h"
#include "internal/server/mail/mail_cert.h"
#include "internal/server/mail/mail_domains.h"
#include "internal/server/mail/mailboxes.h"
#include "internal/server/mail/scope.h"
#include "internal/server/server_test_fixture.h"
#include "internal/state/state.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::server::mailtest {

using servertest::Panel;
using servertest::Reply;

using servertest::InUserSandbox;

// A form body from name, value pairs.
inline std::string Form(std::initializer_list<std::pair<std::string, std::string>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += "&";
    // Only the value is escaped; a name goes in as written, so it must hold no "&" or "=". Fields
    // keep their order and a repeated name is sent twice.
    out += k + "=" + httpd::QueryEscape(v);
  }
  return out;
}

class MailPages {
 public:
  // The panel is built first, since the pages take references to its mail manager, scope and kit.
  // Both pages share run(), so a reload and an apply add to the same count.
  MailPages() : panel(std::make_unique<Panel>()) {
    Server& s = *panel->srv;
    s.mailboxesPage = std::make_unique<MailboxesPage>(MailboxesPageDeps{
        .mail = *s.mail,
        .scope = *s.mailScope,
        .kit = *s.kit,
        .cfg = s.cfg,
        .reload = [this](base::Writer& log) -> base::Result<void> { return run(log); },
        .writeSieve = [this](const model::Mailbox&) -> base::Result<void> {
          ++sieves;
          return {};
        }});
    s.forwardersPage = std::make_unique<ForwardersPage>(ForwardersPageDeps{
        .mail = *s.mail,
        .scope = *s.mailScope,
        .kit = *s.kit,
        .cfg = s.cfg,
        .apply = [this](base::Writer& log) -> base::Result<void> { return run(log); }});
    // The CSRF token is asked for with the session's own cookie, so the cookie has to exist first.
    for (const char* who : {"alice", "bob"}) {
      cookies[who] = panel->Cookie(who, "user");
      csrfs[who] = panel->CSRF(cookies[who]);
    }
    cookies["root"] = panel->Cookie("root", "admin");
    csrfs["root"] = panel->CSRF(cookies["root"]);
  }

  // A zone of owner ("" for the server's) with its mail domain record (none when mode is "").
  void Domain(const std::string& name, const std::string& zoneOwner, const std::string& mode,
              const std::string& mailOwner) {
    dns::Zone zone;
    zone.Name = name;
    zone.Owner = zoneOwner;
    zone.Type = "master";
    // A failed assertion leaves this helper but not the calling test, which goes on without the
    // records.
    ASSERT_TRUE(state::Save(*panel->srv->store, "dnszones", name, zone));
    // With an empty mode just the zone exists, the case of a domain where mail was not enabled.
    // The mail record has its own owner, so a case can give it to someone other than the zone's.
    if (mode.empty()) return;
    model::MailDomain md;
    md.Domain = name;
    md.Owner = mailOwner;
    md.Mode = mode;
    ASSERT_TRUE(state::Save(*panel->srv->store, mail::kDomainKind, name, md));
  }

  // The answer to the form as sent, a redirect not followed.
  Reply Answer(const std::string& who, const std::string& page, const std::string& form) {
    // The form is appended as it stands, so it must already be encoded, as Form() returns it. A
    // name without a session gets an empty cookie and token, because operator[] adds the missing
    // key.
    return panel->Do(
        "POST", "/app/" + page,
        {"-H", "Cookie: " + cookies[who], "--data", "csrf=" + csrfs[who] + "&" + form});
  }
  // The page the form's answer shows, as a browser follows it.
  Reply Post(const std::string& who, const std::string& page, const std::string& form) {
    // The same cookie is used for the redirect, so the page is read in the session that posted the
    // form.
    return servertest::Followed(*panel, cookies[who], Answer(who, page, form));
  }
  Reply Get(const std::string& who, const std::string& target) {
    return panel->Do("GET", "/app/" + target, {"-H", "Cookie: " + cookies[who]});
  }
  mail::Manager& mail() { return *panel->srv->mail; }

  std::unique_ptr<Panel> panel;
  std::map<std::string, std::string> cookies, csrfs;
  int runs = 0;    // reloads or applies asked for
  int sieves = 0;  // Sieve scripts written
  // When set, the callbacks that count in runs still count the call and then return an error; the
  // Sieve writer ignores it.
  bool fail = false;

 private:
  // Counts before looking at fail, so a refused call shows in runs as well. The line written to
  // the log is what the mailboxes page shows: it falls back to the error's own message when the
  // log is blank.
  base::Result<void> run(base::Writer& log) {
    ++runs;
    if (!fail) return {};
    TRY(log.Write("doveadm: configuration refused\n"));
    return base::Err("reload failed");
  }
};

// The mail pages with the mail settings page over a DNS manager whose engine keeps zones in
// memory; the mail host name mx.panel.test and the mail address 192.0.2.10.
struct MailDNSPages : MailPages {
  // The map, mutex and counter are declared before m so that they exist before it and outlive it.
  // Each engine the factory makes is given these same three.
  std::map<std::string, std::string> zones;
  std::mutex mu;
  int calls = 0;
  dns::Manager m{*panel->srv->store,
                 [this](const dns::Record&,
                        const dns::Config&) -> base::Result<std::unique_ptr<dns::Provider>> {
                   return std::unique_ptr<dns::Provider>(
                       std::make_unique<dns::testing::MemoryEngine>(zones, mu, calls));
                 }};

  // The DNS record and the nameserver are stored before any zone can be made, and the settings
  // before any page is asked for. EXPECT is used because an ASSERT returns from its function,
  // which a constructor does not allow.
  MailDNSPages() {
    dns::Record rec;
    rec.Family = "bind";
    EXPECT_TRUE(state::Save(*panel->srv->store, "dns", "server", rec));
    EXPECT_TRUE(m.AddNameserver("ns1.panel.test", "192.0.2.1"));
    EXPECT_TRUE(panel->srv->cfg.Update([](config::Config& c) {
      c.Mail.Hostname = "mx.panel.test";
      c.Mail.Installed = true;
    }));
    Server& s = *panel->srv;
    // Comes before the domains page, which takes a plain pointer to this object. Its apply writes
    // nothing to the log, so here a failure carries just the error message.
    s.mailCerts = std::make_unique<MailCerts>(
        MailCertsDeps{.mail = *s.mail,
                      .dns = m,
                      .apply = [this](base::Writer&) -> base::Result<void> {
                        ++runs;
                        if (!fail) return {};
                        return base::Err("exim refused the configuration");
                      },
                      .loadSite = [&s](const std::string& id) -> std::optional<model::Site> {
                        // A site that is missing and one that fails to load both come back as
                        // nullopt.
                        auto site = state::Load<model::Site>(*s.store, "sites", id);
                        if (!site) return std::nullopt;
                        return *site;
                      }});
    s.mailDomainsPage = std::make_unique<MailDomainsPage>(MailDomainsPageDeps{
        .mail = *s.mail,
        .scope = *s.mailScope,
        .kit = *s.kit,
        .cfg = s.cfg,
        .dns = m,
        .apply = [this](base::Writer& log) -> base::Result<void> {
          ++runs;
          if (!fail) return {};
          TRY(log.Write("exim: configuration refused\n"));
          return base::Err("exim refused the configuration");
        },
        .hostIPs = [] { return std::vector<std::string>{"192.0.2.10"}; },
        .ownerDefaultIP = [](const std::string&) { return std::string("192.0.2.10"); },
        .certs = s.mailCerts.get(),
        .domainCerts = s.mailDomainCerts.get(),
        .jobs = s.jobs.get()});
    s.mailAuthPage = std::make_unique<MailAuthPage>(
        MailAuthPageDeps{.mail = *s.mail,
                         .scope = *s.mailScope,
                         .kit = *s.kit,
                         .cfg = s.cfg,
                         .dns = m,
                         .apply = [this](base::Writer& log) -> base::Result<void> {
                           ++runs;
                           if (!fail) return {};
                           TRY(log.Write("exim: configuration refused\n"));
                           return base::Err("exim refused the configuration");
                         },
                         .ip4s =
                             [] {
                               return std::vector<std::string>{"192.0.2.11", "192.0.2.10"};
                             },
                         .ip6s = [] { return std::vector<std::string>{"2001:db8::1"}; },
                         .generateDKIM = [] { return mail::GenerateDKIM(); }});
  }
  void zone(const std::string& name, const std::string& owner) {
    ASSERT_TRUE(m.CreateMasterZone(name, owner));
  }
  std::vector<std::string> rows(const std::string& name) {
    std::vector<std::string> out;
    auto recs = m.ZoneRecords(name);
    if (!recs) return out;
    for (const dns::RR& r : *recs)
      if (!r.Locked && r.Type != "SOA") out.push_back(r.Name + " " + r.Type + " " + r.Content);
    return out;
  }
  // Compares the whole row as text, so the name, type and content must match exactly.
  bool zoneHas(const std::string& name, const std::string& row) {
    auto all = rows(name);
    return std::find(all.begin(), all.end(), row) != all.end();
  }
  // Gives nullopt both when there is no record and when loading it fails.
  std::optional<model::MailDomain> record(const std::string& name) {
    auto md = state::Load<model::MailDomain>(*panel->srv->store, mail::kDomainKind, name);
    if (!md) return std::nullopt;
    return *md;
  }
};

}  // namespace panel::server::mailtest
