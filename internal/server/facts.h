#pragma once
// What the shell's own pages ask of subsystems that are built in their own packages: the
// hosting accounts, the web servers present on the host, the database servers, host
// protection and the sites. Each question is one small interface, so that a subsystem's
// manager answers it through an adapter in the subsystem's page file and nothing else of the
// shell changes when it lands. Until then pending.cpp answers with what a fresh host without
// that subsystem shows.
//
//   std::unique_ptr<AccountFacts> accounts = std::make_unique<AccountManagerFacts>(mgr, usage);
//   model::Plan p = accounts->userPlan("alice");

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/model/account.h"

namespace panel::migrate {
struct Hooks;
}  // namespace panel::migrate

namespace panel::server {

// The hosting accounts: their records, names, effective plans and measured disk use.
class AccountFacts {
 public:
  virtual ~AccountFacts() = default;
  virtual base::Result<model::Account> loadAccount(std::string_view user) = 0;
  // The user names of the hosting accounts, in the account list's order.
  virtual base::Result<std::vector<std::string>> accountNames() = 0;
  // The same, shared with other readers: a page that only counts them copies none.
  virtual base::Result<std::shared_ptr<const std::vector<std::string>>> sharedAccountNames() = 0;
  // The effective plan of user: the account's plan with its overrides, or the built-in
  // Default plan for a user without an account or whose plan is gone.
  virtual model::Plan userPlan(std::string_view user) = 0;
  // As userPlan, for the account record the caller has read already.
  virtual model::Plan accountPlan(const model::Account& acct) = 0;
  // The usage collector's disk use of an account, in bytes; 0 when it has none.
  virtual int64_t usageDiskBytes(std::string_view user) = 0;
};

// Which web servers are present on the host.
class WebServerFacts {
 public:
  virtual ~WebServerFacts() = default;
  virtual bool ApacheInstalled() = 0;
  virtual bool NginxInstalled() = 0;
  virtual bool HAProxyInstalled() = 0;
  virtual bool TraefikInstalled() = 0;
};

// The database servers the panel manages.
class DatabaseFacts {
 public:
  virtual ~DatabaseFacts() = default;
  virtual bool pgInstalled() = 0;
};

// Host protection: fail2ban and the SSH server.
class HostProtectionFacts {
 public:
  virtual ~HostProtectionFacts() = default;
  // Whether fail2ban is installed and its service active.
  virtual bool f2bActive() = 0;
  // The SSH server's effective settings ("sshd -T"), keyed by the lower-cased first word of
  // each line.
  virtual base::Result<std::map<std::string, std::string, std::less<>>> sshEffective() = 0;
};

// The sites and web-server code, as the start-up data migrations need them.
class SiteFacts {
 public:
  virtual ~SiteFacts() = default;
  virtual migrate::Hooks migrationHooks() = 0;
  // Whether these are the facts of a subsystem not built yet, which has no real sites to offer.
  virtual bool standIn() const { return false; }
};

}  // namespace panel::server
