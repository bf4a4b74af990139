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
struct Zone;
}  // namespace panel::dns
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
  // The domains of one owner: ownerDomains and, of those, mailEnabledDomains.
  struct OwnerDomains {
    std::vector<std::string> all, mailEnabled;
  };
  // Every owner's domains, made once per pair of the shared lists of zones and of mail domain
  // records (each a new list whenever one of its records changes), so that a view of an
  // owner's mail pages costs what it shows, whatever the number of zones on the host.
  struct DomainsView {
    std::shared_ptr<const std::vector<dns::Zone>> zones;
    std::shared_ptr<const std::vector<model::MailDomain>> records;  // null: unreadable
    OwnerDomains admin;  // of the pseudo-owner "admin", apart from an account of that name
    std::map<std::string, OwnerDomains, std::less<>> accounts;
    const OwnerDomains* of(std::string_view owner) const;
  };
  std::shared_ptr<const DomainsView> domainsView() const;

  MailScopeDeps deps;
  mutable std::mutex viewMu;  // guards view; held while one is made, so views wait for it
  mutable std::shared_ptr<const DomainsView> view;
};

}  // namespace panel::server
