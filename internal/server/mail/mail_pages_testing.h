#pragma once
// Test support of the mail pages: a panel whose mail pages reload and apply through recorders
// in place of the mail server, sessions for an administrator and two accounts, and the zones
// and mail domain records the cases need.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/dns/zone.h"
#include "internal/httpd/http.h"
#include "internal/mail/manager.h"
#include "internal/model/mail.h"
#include "internal/server/mail/forwarders.h"
#include "internal/server/mail/mailboxes.h"
#include "internal/server/mail/scope.h"
#include "internal/server/server_test_fixture.h"
#include "internal/state/state.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::server::mailtest {

using servertest::Panel;
using servertest::Reply;

// InSandbox with useradd drawing 50 ids from base + a range of this process, so that tests side
// by side never share ids.
inline void InUserSandbox(int64_t base, const std::function<void()>& body) {
  system::testing::InSandbox([&] {
    int64_t first = base + (::getpid() % 400) * 50;
    std::string defs = system::testing::ReadText("/etc/login.defs");
    defs +=
        fmt::format("\nUID_MIN {0}\nUID_MAX {1}\nGID_MIN {0}\nGID_MAX {1}\n", first, first + 49);
    system::testing::WriteFile("/etc/login.defs", defs);
    body();
  });
}

// A form body from name, value pairs.
inline std::string Form(std::initializer_list<std::pair<std::string, std::string>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += "&";
    out += k + "=" + httpd::QueryEscape(v);
  }
  return out;
}

class MailPages {
 public:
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
    ASSERT_TRUE(state::Save(*panel->srv->store, "dnszones", name, zone));
    if (mode.empty()) return;
    model::MailDomain md;
    md.Domain = name;
    md.Owner = mailOwner;
    md.Mode = mode;
    ASSERT_TRUE(state::Save(*panel->srv->store, mail::kDomainKind, name, md));
  }

  Reply Post(const std::string& who, const std::string& page, const std::string& form) {
    return panel->Do(
        "POST", "/app/" + page,
        {"-H", "Cookie: " + cookies[who], "--data", "csrf=" + csrfs[who] + "&" + form});
  }
  Reply Get(const std::string& who, const std::string& target) {
    return panel->Do("GET", "/app/" + target, {"-H", "Cookie: " + cookies[who]});
  }
  mail::Manager& mail() { return *panel->srv->mail; }

  std::unique_ptr<Panel> panel;
  std::map<std::string, std::string> cookies, csrfs;
  int runs = 0;    // reloads or applies asked for
  int sieves = 0;  // Sieve scripts written
  bool fail = false;

 private:
  base::Result<void> run(base::Writer& log) {
    ++runs;
    if (!fail) return {};
    TRY(log.Write("doveadm: configuration refused\n"));
    return base::Err("reload failed");
  }
};

}  // namespace panel::server::mailtest
