#pragma once
// Whose mail a mail page shows and acts on: the owner a request sees (pageOwner), the
// administrator's owner picker (mailOwners), the domains an owner may use for mail
// (ownerDomains) and those that take mailboxes (mailEnabledDomains), and the system user and
// directory an owner's Maildirs belong to (mailIdentity). The administrator keeps mail as the
// pseudo-owner "admin", whose Maildirs belong to the system user vmail under /var/vmail.
//
//   MailScope scope({.mail = mail, .dns = dns, .accounts = accounts});
//   std::string owner = scope.pageOwner(r, scope.mailOwners(page.IsAdmin), page);
//   for (const std::string& d : scope.mailEnabledDomains(owner)) ...

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpd/http.h"
#include "internal/web/page.h"

namespace panel::account {
class Manager;
}
namespace panel::dns {
class Manager;
}
namespace panel::mail {
class Manager;
}
namespace panel::model {
struct MailDomain;
}

namespace panel::server {

// The pseudo-owner of the administrator's own mail.
inline constexpr std::string_view kMailAdminOwner = "admin";

struct MailIdentity {
  int64_t uid = 0;
  int64_t gid = 0;
  std::string home;  // the directory the "mail" tree lies in
};

// Makes sure the system user vmail and /var/vmail (0750, owned by vmail) exist.
base::Result<void> ensureVmail();

struct MailScopeDeps {
  mail::Manager& mail;
  const dns::Manager& dns;
  const account::Manager& accounts;
  // The identity of "admin"; ensureVmail and the vmail user when not set (tests give their own).
  std::function<base::Result<MailIdentity>()> adminIdentity = {};
};

class MailScope {
 public:
  explicit MailScope(MailScopeDeps deps) : deps(std::move(deps)) {}

  // An account user's own account, whatever the request says; for an administrator the form
  // or query value "owner" when it is one of owners ("" when it is none), else the first entry
  // of owners ("" when there is none).
  static std::string pageOwner(httpd::Request& r, const std::vector<std::string>& owners,
                               const web::Page& page);
  // path for owner with the query values more: with "owner" for an administrator, who may show
  // any owner's mail.
  static std::string pageURL(std::string_view path, std::string_view owner, const web::Page& page,
                             httpd::Values more);
  // "admin" and then every account by user name, for an administrator; empty for an account.
  std::vector<std::string> mailOwners(bool isAdmin) const;
  // The zones of the account; for "admin" the zones of no account whose mail domain record is
  // missing or names no owner or "admin". In zone-name order, without a trailing dot.
  std::vector<std::string> ownerDomains(std::string_view owner) const;
  // Those of ownerDomains whose mail domain record takes mailboxes (mode "server" or "own").
  std::vector<std::string> mailEnabledDomains(std::string_view owner) const;
  // The uid, gid and mail home of owner.
  base::Result<MailIdentity> mailIdentity(std::string_view owner) const;
  // The home an owner's Maildirs are shown relative to: the account record's, else /home/<name>.
  std::string ownerHome(std::string_view owner) const;

 private:
  // The mail domain records by lower-case domain, made once per shared list of them: an
  // owner's pages look up a record for each of the owner's zones.
  struct DomainIndex {
    std::shared_ptr<const std::vector<model::MailDomain>> records;
    std::map<std::string, const model::MailDomain*, std::less<>> byName;
    const model::MailDomain* find(std::string_view domain) const;
  };
  std::shared_ptr<const DomainIndex> domainIndex() const;

  MailScopeDeps deps;
  mutable std::mutex indexMu;  // guards index
  mutable std::shared_ptr<const DomainIndex> index;
};

}  // namespace panel::server
