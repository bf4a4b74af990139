/*
 * Settles which owner a mail request acts on, and which domains, uid, gid and home go with that
 * owner. Domain lookups go through domainsView, which joins the zone list with the mail domain
 * records into one cached view, guarded by viewMu and rebuilt when either shared list is a
 * different object. The list from mailOwners is meant to be handed to pageOwner; an empty owner
 * coming out of that yields no domains and an error from mailIdentity.
 */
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

// Zone names may carry the root dot: "example.com." becomes "example.com", and a name without it
// stays as it is.
std::string zoneName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return std::string(name);
}

}  // namespace

base::Result<void> ensureVmail() {
  if (!system::Exists("vmail")) {
    auto made = system::RunOutput("useradd", {"--no-create-home", "--home-dir", kVmailHome,
                                              "--shell", "/usr/sbin/nologin", "vmail"});
    // A failed useradd counts as an error only if the user is still absent, since another process
    // may have created it after the first check.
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
  // The form value wins over the query. A posted name that is not in owners ends here with "", and
  // does not fall through to the query or to the first entry.
  if (std::string o(base::TrimSpace(r.PostFormValue("owner"))); !o.empty()) return known(o);
  if (std::string o(base::TrimSpace(r.URL.Query().Get("owner"))); !o.empty()) return known(o);
  return owners.empty() ? std::string() : owners.front();
}

std::string MailScope::pageURL(std::string_view path, std::string_view owner, const web::Page& page,
                               httpd::Values more) {
  // Set replaces an "owner" already in more, so the argument wins: "/x" with owner "bob" gives
  // "/x?owner=bob" for an administrator and plain "/x" for an account.
  if (page.IsAdmin && !owner.empty()) more.Set("owner", owner);
  std::string url(path);
  if (!more.Map().empty()) url += "?" + more.Encode();
  return url;
}

std::vector<std::string> MailScope::mailOwners(bool isAdmin) const {
  if (!isAdmin) return {};
  std::vector<std::string> out{std::string(kMailAdminOwner)};
  // When the account names cannot be read, the list is just the pseudo-owner.
  if (auto names = deps.accounts.Names()) out.insert(out.end(), names->begin(), names->end());
  return out;
}

const MailScope::OwnerDomains* MailScope::DomainsView::of(std::string_view owner) const {
  if (owner.empty()) return nullptr;
  if (owner == kMailAdminOwner) return &admin;
  auto it = accounts.find(owner);
  return it == accounts.end() ? nullptr : &it->second;
}

std::shared_ptr<const MailScope::DomainsView> MailScope::domainsView() const {
  std::shared_ptr<const std::vector<dns::Zone>> zones = deps.dns.AllZones();
  auto readable = deps.mail.DomainRecords();
  std::shared_ptr<const std::vector<model::MailDomain>> records =
      readable ? std::move(*readable) : nullptr;
  std::scoped_lock lock(viewMu);
  // Comparing the pointers is enough: the view holds both lists, so neither address can be reused
  // for a newer list while the view exists.
  if (view && view->zones == zones && view->records == records) return view;
  // The values point into *records, so that list must stay alive until the loop over the zones is
  // done. Keys are lower-cased because zone and record may differ in case; emplace keeps the first
  // of two equal names.
  std::map<std::string, const model::MailDomain*, std::less<>> byName;
  if (records)
    for (const model::MailDomain& md : *records) byName.emplace(base::ToLower(md.Domain), &md);
  auto made = std::make_shared<DomainsView>();
  for (const dns::Zone& z : *zones) {
    std::string name = zoneName(z.Name);
    auto found = byName.find(base::ToLower(name));
    const model::MailDomain* md = found == byName.end() ? nullptr : found->second;
    // The server's zones are the administrator's unless their mail belongs to an account.
    if (z.Owner.empty() && md && !md->Owner.empty() && md->Owner != kMailAdminOwner) continue;
    OwnerDomains& mine = z.Owner.empty() ? made->admin : made->accounts[z.Owner];
    // This copy has to come before the next line, which moves name away.
    if (md && md->OnServer()) mine.mailEnabled.push_back(name);
    mine.all.push_back(std::move(name));
  }
  auto sorted = [](OwnerDomains& d) {
    std::sort(d.all.begin(), d.all.end());
    std::sort(d.mailEnabled.begin(), d.mailEnabled.end());
  };
  sorted(made->admin);
  for (auto& [owner, domains] : made->accounts) sorted(domains);
  made->zones = std::move(zones);
  made->records = std::move(records);
  view = std::move(made);
  return view;
}

std::vector<std::string> MailScope::ownerDomains(std::string_view owner) const {
  // The local pointer keeps the view alive while mine points into it, even if another thread
  // replaces the cached one meanwhile.
  std::shared_ptr<const DomainsView> domains = domainsView();
  const OwnerDomains* mine = domains->of(owner);
  return mine ? mine->all : std::vector<std::string>();
}

std::vector<std::string> MailScope::mailEnabledDomains(std::string_view owner) const {
  std::shared_ptr<const DomainsView> domains = domainsView();
  const OwnerDomains* mine = domains->of(owner);
  return mine ? mine->mailEnabled : std::vector<std::string>();
}

base::Result<MailIdentity> MailScope::mailIdentity(std::string_view owner) const {
  if (owner == kMailAdminOwner) {
    if (deps.adminIdentity) return deps.adminIdentity();
    // Must run before the lookup, which would otherwise fail on a host where the user has not been
    // created yet.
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
