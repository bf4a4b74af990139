#include "internal/server/mail/scope.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

#include "internal/account/account.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/dns/manager.h"
#include "internal/mail/manager.h"
#include "internal/model/mail.h"
#include "internal/system/admin.h"
#include "internal/system/system.h"

namespace panel::server {
namespace {

constexpr const char* kVmailHome = "/var/vmail";

std::string zoneName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return std::string(name);
}

}  // namespace

base::Result<void> ensureVmail() {
  if (!system::Exists("vmail")) {
    auto made = system::RunOutput("useradd", {"--no-create-home", "--home-dir", kVmailHome,
                                              "--shell", "/usr/sbin/nologin", "vmail"});
    if (!made && !system::Exists("vmail")) return base::Err(made.error());
  }
  TRY(base::MkdirAll(kVmailHome, 0750));
  if (auto ids = system::Lookup("vmail"))
    (void)::chown(kVmailHome, static_cast<uid_t>(ids->UID), static_cast<gid_t>(ids->GID));
  return {};
}

std::string MailScope::pageOwner(httpd::Request& r, const std::vector<std::string>& owners,
                                 const web::Page& page) {
  if (!page.IsAdmin) return page.ActingAs.empty() ? page.User : page.ActingAs;
  // The owner may be typed (the picker past fifty accounts): a name that is none of owners
  // shows nobody's mail and takes no change.
  auto known = [&](std::string o) {
    return std::find(owners.begin(), owners.end(), o) != owners.end() ? o : std::string();
  };
  if (std::string o(base::TrimSpace(r.PostFormValue("owner"))); !o.empty()) return known(o);
  if (std::string o(base::TrimSpace(r.URL.Query().Get("owner"))); !o.empty()) return known(o);
  return owners.empty() ? std::string() : owners.front();
}

std::string MailScope::pageURL(std::string_view path, std::string_view owner, const web::Page& page,
                               httpd::Values more) {
  if (page.IsAdmin && !owner.empty()) more.Set("owner", owner);
  std::string url(path);
  if (!more.Map().empty()) url += "?" + more.Encode();
  return url;
}

std::vector<std::string> MailScope::mailOwners(bool isAdmin) const {
  if (!isAdmin) return {};
  std::vector<std::string> out{std::string(kMailAdminOwner)};
  if (auto names = deps.accounts.Names()) out.insert(out.end(), names->begin(), names->end());
  return out;
}

const model::MailDomain* MailScope::DomainIndex::find(std::string_view domain) const {
  auto it = byName.find(base::ToLower(domain));
  return it == byName.end() ? nullptr : it->second;
}

std::shared_ptr<const MailScope::DomainIndex> MailScope::domainIndex() const {
  auto records = deps.mail.DomainRecords();
  std::scoped_lock lock(indexMu);
  if (!records) return std::make_shared<const DomainIndex>();
  if (index && index->records == *records) return index;
  auto made = std::make_shared<DomainIndex>();
  made->records = *records;
  for (const model::MailDomain& md : *made->records)
    made->byName.emplace(base::ToLower(md.Domain), &md);
  index = std::move(made);
  return index;
}

std::vector<std::string> MailScope::ownerDomains(std::string_view owner) const {
  std::vector<std::string> out;
  if (owner.empty()) return out;
  if (owner != kMailAdminOwner) {
    for (const dns::Zone& z : deps.dns.Zones(owner))
      if (z.Owner == owner) out.push_back(zoneName(z.Name));
  } else {
    std::shared_ptr<const DomainIndex> domains = domainIndex();
    for (const dns::Zone& z : deps.dns.Zones("")) {
      if (!z.Owner.empty()) continue;
      std::string name = zoneName(z.Name);
      const model::MailDomain* md = domains->find(name);
      if (md && !md->Owner.empty() && md->Owner != kMailAdminOwner) continue;
      out.push_back(std::move(name));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> MailScope::mailEnabledDomains(std::string_view owner) const {
  std::vector<std::string> out;
  std::shared_ptr<const DomainIndex> domains = domainIndex();
  for (std::string& d : ownerDomains(owner)) {
    const model::MailDomain* md = domains->find(d);
    if (md && md->OnServer()) out.push_back(std::move(d));
  }
  return out;
}

base::Result<MailIdentity> MailScope::mailIdentity(std::string_view owner) const {
  if (owner == kMailAdminOwner) {
    if (deps.adminIdentity) return deps.adminIdentity();
    TRY(ensureVmail());
    system::UserIDs ids = TRY(system::Lookup("vmail"));
    return MailIdentity{.uid = ids.UID, .gid = ids.GID, .home = ids.Home};
  }
  if (owner.empty()) return base::Err("no owner");
  system::UserIDs ids = TRY(system::Lookup(owner));
  return MailIdentity{.uid = ids.UID, .gid = ids.GID, .home = ownerHome(owner)};
}

std::string MailScope::ownerHome(std::string_view owner) const {
  return deps.accounts.OwnerHome(owner);
}

}  // namespace panel::server
