/*
 * Stores and lists mailboxes, mail domains and forwarders, and derives from them the domain and
 * suspension sets that depend on several kinds at once. Writes of mailboxes and forwarders pass
 * through checkOwner, which ties an address to a stored mail domain of the same owner, so a domain
 * has to be saved before its addresses. Full listings come from shared read-only snapshots that
 * are copied before sorting or filtering, while single records are loaded from the store by name.
 * Only the per-owner mailbox index is kept between calls here; it is guarded by a mutex and
 * dropped when the mailbox snapshot changes.
 */
#include "internal/mail/manager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "internal/base/go_format.h"
#include "internal/base/natural_order.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/mail/checks.h"
#include "internal/mail/webmailhosts.h"
#include "internal/model/account.h"
#include "internal/state/state.h"
#include "internal/system/admin.h"

namespace panel::mail {
namespace {

// The distinct values, sorted in byte order.
std::vector<std::string> distinctSorted(std::vector<std::string> values) {
  // std::unique drops only neighbouring duplicates, so the sort has to come first: b, a, b becomes
  // a, b, b and then a, b.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

}  // namespace

std::string RecordName(std::string_view address) {
  std::string out;
  // Each "@" lengthens the text by three bytes, so the 8 spare bytes cover two of them without a
  // reallocation; "a@b" becomes "a_at_b".
  out.reserve(address.size() + 8);
  for (char c : address) {
    if (c == '@') {
      out += "_at_";
    } else {
      out += c;
    }
  }
  return out;
}

base::Result<std::string> HashPassword(std::string_view password) {
  // TRY hands a hashing error straight to the caller, so the prefix is never returned without a
  // hash behind it.
  return "{CRYPT}" + TRY(system::CryptSHA512(password));
}

Manager::Manager(state::Store& store, config::Store& cfg, Options opts)
    : st(store), cfg(cfg), opts(std::move(opts)) {}

base::Result<std::vector<model::Mailbox>> Manager::List() const {
  // The dereference copies the vector. The snapshot is shared with other readers and const, so
  // only the copy may be sorted.
  std::vector<model::Mailbox> boxes = *TRY(boxCache.Readable());
  std::sort(boxes.begin(), boxes.end(),
            [](const model::Mailbox& a, const model::Mailbox& b) { return a.Address < b.Address; });
  return boxes;
}

base::Result<std::vector<model::Mailbox>> Manager::ListByOwner(std::string_view owner) const {
  std::vector<model::Mailbox> boxes = TRY(List());
  // Erasing keeps the relative order, so the result is still sorted by Address.
  std::erase_if(boxes, [&](const model::Mailbox& b) { return b.Owner != owner; });
  return boxes;
}

namespace {

std::shared_ptr<const Manager::OwnerMailboxes> ownerMailboxes(
    std::shared_ptr<const std::vector<model::Mailbox>> records, std::string_view owner) {
  auto out = std::make_shared<Manager::OwnerMailboxes>();
  // The index holds pointers into the snapshot instead of copies of the mailboxes.
  for (const model::Mailbox& b : *records)
    if (b.Owner == owner) out->boxes.push_back(&b);
  std::stable_sort(out->boxes.begin(), out->boxes.end(),
                   [](const model::Mailbox* a, const model::Mailbox* b) {
                     return base::NaturalLess(a->Address, b->Address);
                   });
  // Keeping the snapshot in the result keeps those pointers valid for as long as a caller holds
  // it. Moving the shared_ptr does not move the vector it points to.
  out->records = std::move(records);
  return out;
}

}  // namespace

base::Result<std::shared_ptr<const Manager::OwnerMailboxes>> Manager::MailboxesOf(
    std::string_view owner) const {
  // Builds an owner's index on first request and returns the same one until the snapshot changes.
  // The snapshot is fetched before the lock is taken, so the mutex covers only the index map.
  std::shared_ptr<const std::vector<model::Mailbox>> all = TRY(boxCache.Readable());
  std::scoped_lock lock(ownedMu);
  // A different pointer means different records, so every owner's index is dropped at once.
  // Holding the old snapshot in ownedFrom also keeps its address from being reused, which would
  // make the comparison miss a change. Indexes already handed out stay valid, since each holds its
  // own snapshot.
  if (ownedFrom != all) {
    owned.clear();
    ownedFrom = all;
  }
  if (auto it = owned.find(owner); it != owned.end()) return it->second;
  auto made = ownerMailboxes(all, owner);
  owned.emplace(std::string(owner), made);
  return made;
}

base::Result<model::Mailbox> Manager::Get(std::string_view address) const {
  return state::Load<model::Mailbox>(st, kMailboxKind, RecordName(address));
}

bool Manager::Exists(std::string_view address) const {
  return st.Exists(kMailboxKind, RecordName(address));
}

std::vector<std::string> Manager::reservedHostNames() const {
  auto c = cfg.Get();
  // Without a loaded configuration the list is still built, from an empty mail host name.
  std::vector<std::string> out = localHostNames(c ? c->Mail.Hostname : "");
  if (c) {
    for (const std::string* n : {&c->Panel.Hostname, &c->Webmail.Host}) {
      std::string name = canonicalHost(*n);
      if (!name.empty()) out.push_back(std::move(name));
    }
  }
  // The sorted result is required by the binary search in refuseServerHost.
  return distinctSorted(std::move(out));
}

namespace {

// Refused when name (lower-cased) is one of the host's own names and owner is an account.
base::Result<void> refuseServerHost(const Manager& m, std::string_view name,
                                    std::string_view owner) {
  // The administrator may use the server's own names; the check applies to other owners.
  if (owner == kAdminOwner) return {};
  std::vector<std::string> hosts = m.reservedHostNames();
  if (std::binary_search(hosts.begin(), hosts.end(), name))
    return base::Err("{} is a host name of this server", name);
  return {};
}

}  // namespace

// Decides whether owner may store a mailbox or forwarder at address. It needs a domain that
// matches the address, is not reserved and is already stored for that owner, and no record of
// another owner at the same address.
base::Result<void> Manager::checkOwner(std::string_view address, std::string_view domain,
                                       std::string_view owner) const {
  // The address names its domain; the record's field is only a copy of it, and the address is
  // what mail is delivered for.
  size_t at = address.rfind('@');
  // The last "@" separates the domain, so "a@b@c" belongs to c. Without an "@" the name stays
  // empty and is refused below.
  std::string own = at == std::string_view::npos ? "" : canonicalHost(address.substr(at + 1));
  if (own.empty() || own != canonicalHost(domain))
    return base::Err("{} is not an address of {}", address, domain);
  TRY(refuseServerHost(*this, own, owner));
  auto d = state::Load<model::MailDomain>(st, kDomainKind, own);
  // A domain record with an empty Owner counts as the administrator's; any other mismatch is
  // refused.
  if (d && d->Owner != owner && !(owner == kAdminOwner && d->Owner.empty()))
    return base::Err("mail domain {} belongs to another account", own);
  if (!d) return base::Err("{} is not a mail domain of this account", own);
  // Mailboxes and forwarders are both checked, whichever is being saved, so one address cannot
  // have a mailbox of one account and a forwarder of another.
  if (auto b = Get(address); b && b->Owner != owner) {
    return base::Err("{} belongs to another account", address);
  }
  if (auto f = GetForward(address); f && f->Owner != owner) {
    return base::Err("{} belongs to another account", address);
  }
  return {};
}

base::Result<void> Manager::Save(const model::Mailbox& box) {
  // The check must precede the write, because saving replaces the record of the same name.
  TRY(checkOwner(box.Address, box.Domain, box.Owner));
  return state::Save(st, kMailboxKind, RecordName(box.Address), box);
}

base::Result<void> Manager::Delete(std::string_view address) {
  return st.Delete(kMailboxKind, RecordName(address));
}

base::Result<void> Manager::SaveDomain(const model::MailDomain& md) {
  std::string name = canonicalHost(md.Domain);
  if (!ValidHostName(name)) return base::Err("{} is not a host name", base::Quote(md.Domain));
  TRY(refuseServerHost(*this, name, md.Owner));
  // An existing record keeps its owner: saving it under another Owner is refused, for the
  // administrator too.
  if (auto d = state::Load<model::MailDomain>(st, kDomainKind, name); d && d->Owner != md.Owner)
    return base::Err("mail domain {} belongs to another account", name);
  // The canonical name goes into the field as well as the record name, so the two agree however
  // the caller spelled the domain.
  model::MailDomain rec = md;
  rec.Domain = name;
  return state::Save(st, kDomainKind, name, rec);
}

std::vector<model::MailDomain> Manager::AllDomains() const {
  auto all = domainCache.Readable();
  // A failed listing looks the same as having no domains; callers get no error.
  if (!all) return {};
  return **all;
}

std::vector<model::MailDomain> Manager::ListDomainsByOwner(std::string_view owner) const {
  std::vector<model::MailDomain> out = AllDomains();
  std::erase_if(out, [&](const model::MailDomain& d) { return d.Owner != owner; });
  std::sort(out.begin(), out.end(), [](const model::MailDomain& a, const model::MailDomain& b) {
    return a.Domain < b.Domain;
  });
  return out;
}

std::vector<std::string> Manager::Domains() const {
  auto boxes = List();
  if (!boxes) return {};
  std::vector<std::string> domains;
  domains.reserve(boxes->size());
  for (const model::Mailbox& b : *boxes) domains.push_back(b.Domain);
  return distinctSorted(std::move(domains));
}

base::Result<std::vector<model::Forward>> Manager::ListForwards() const {
  std::vector<model::Forward> fwds = *TRY(fwdCache.Readable());
  std::sort(fwds.begin(), fwds.end(),
            [](const model::Forward& a, const model::Forward& b) { return a.Source < b.Source; });
  return fwds;
}

base::Result<std::vector<model::Forward>> Manager::ListForwardsByOwner(
    std::string_view owner) const {
  // Already sorted by Source, and filtering keeps that order.
  std::vector<model::Forward> fwds = TRY(ListForwards());
  std::erase_if(fwds, [&](const model::Forward& f) { return f.Owner != owner; });
  return fwds;
}

size_t Manager::CountForwardsByOwner(std::string_view owner) const {
  auto fwds = ListForwardsByOwner(owner);
  return fwds ? fwds->size() : 0;
}

base::Result<model::Forward> Manager::GetForward(std::string_view address) const {
  return state::Load<model::Forward>(st, kForwardKind, RecordName(address));
}

bool Manager::ForwardExists(std::string_view address) const {
  return GetForward(address).has_value();
}

base::Result<void> Manager::SaveForward(const model::Forward& fwd) {
  TRY(checkOwner(fwd.Source, fwd.Domain, fwd.Owner));
  return state::Save(st, kForwardKind, RecordName(fwd.Source), fwd);
}

base::Result<void> Manager::DeleteForward(std::string_view address) {
  return st.Delete(kForwardKind, RecordName(address));
}

// The kind of the hosting account records, which the account package keeps.
constexpr std::string_view kAccountKind = "accounts";

std::set<std::string, std::less<>> Manager::SuspendedOwners() const {
  std::set<std::string, std::less<>> owners, suspended;
  // Account names are gathered from domains and mailboxes first, so each account is loaded once
  // however many records it owns.
  for (const model::MailDomain& d : AllDomains()) owners.insert(d.Owner);
  if (auto boxes = Records())
    for (const model::Mailbox& b : **boxes) owners.insert(b.Owner);
  for (const std::string& owner : owners) {
    // Records without an owner have no account to look up.
    if (owner.empty()) continue;
    // An owner whose account record cannot be loaded is not counted as suspended.
    if (auto a = state::Load<model::Account>(st, kAccountKind, owner); a && a->Suspended)
      suspended.insert(owner);
  }
  return suspended;
}

// Turns the suspended owners into lists of domains, login names and mailbox addresses. Entries
// that fail their name check are left out, and the sets make each list sorted and free of
// duplicates.
Manager::Suspension Manager::suspension() const {
  std::set<std::string, std::less<>> owners = SuspendedOwners();
  std::set<std::string> domains, logins, mailboxes;
  for (const model::MailDomain& d : AllDomains()) {
    // Domains whose mail is handled elsewhere are skipped.
    if (owners.contains(d.Owner) && d.OnServer() && ValidHostName(d.Domain))
      domains.insert(base::ToLower(d.Domain));
  }
  for (const std::string& owner : owners) {
    if (system::ValidUsername(owner)) logins.insert(owner);
  }
  if (auto boxes = Records()) {
    for (const model::Mailbox& b : **boxes) {
      if (owners.contains(b.Owner) && PlainAddress(b.Address)) mailboxes.insert(b.Address);
    }
  }
  return {{domains.begin(), domains.end()},
          {logins.begin(), logins.end()},
          {mailboxes.begin(), mailboxes.end()}};
}

// Gives a domain hosted here forwarders for postmaster and abuse. They go to the catch-all if one
// is set, else to the owner's first mailbox in that domain by address: with info and sales, info
// gets them. With neither, nothing is created.
void Manager::EnsureStandardAddresses(const model::MailDomain& md, std::string_view owner) {
  if (!md.OnServer()) return;
  std::string target(base::TrimSpace(md.CatchAll));
  if (target.empty()) {
    if (auto boxes = ListByOwner(owner))
      for (const model::Mailbox& b : *boxes)
        if (b.Domain == md.Domain) {
          target = b.Address;
          break;
        }
  }
  if (target.empty()) return;
  for (const char* local : {"postmaster", "abuse"}) {
    std::string address = std::string(local) + "@" + md.Domain;
    // An address in use is left alone, and the target is never forwarded to itself: if abuse is
    // the only mailbox, just postmaster is added.
    if (address == target || Exists(address) || ForwardExists(address)) continue;
    model::Forward fwd{.Source = address,
                       .Local = local,
                       .Domain = md.Domain,
                       .Owner = std::string(owner),
                       .Dests = {target},
                       .KeepLocal = false,
                       .Created = base::Time::Now()};
    // A refused or failed save is dropped, so one address failing does not keep the other from
    // being tried.
    base::Ignore(SaveForward(fwd));
  }
}

std::vector<std::string> Manager::ForwardDomains() const {
  auto fwds = ListForwards();
  if (!fwds) return {};
  std::vector<std::string> domains;
  domains.reserve(fwds->size());
  for (const model::Forward& f : *fwds) domains.push_back(f.Domain);
  return distinctSorted(std::move(domains));
}

std::vector<std::string> Manager::LocalDomains() const {
  std::vector<std::string> all = Domains();
  std::vector<std::string> fwd = ForwardDomains();
  all.insert(all.end(), fwd.begin(), fwd.end());
  // A domain whose mail went elsewhere keeps its mailboxes, but mail from this host to it must
  // reach its new servers rather than a mailbox nobody reads any more.
  std::set<std::string, std::less<>> away;
  for (const model::MailDomain& d : AllDomains()) {
    if (!d.OnServer()) away.insert(base::ToLower(d.Domain));
  }
  // Both sides are lower-cased for the comparison only; the domains kept retain their spelling.
  std::erase_if(all, [&](const std::string& d) { return away.contains(base::ToLower(d)); });
  // A domain with both mailboxes and forwarders is in the joined list twice until this step.
  return distinctSorted(std::move(all));
}

std::vector<std::string> Manager::ForwardOnlyDomains() const {
  std::vector<std::string> boxes = Domains();
  std::set<std::string, std::less<>> mailboxDomains(boxes.begin(), boxes.end());
  std::vector<std::string> out;
  // The loop runs over its own temporary list, so names can be moved out of it; the sorted order
  // carries over.
  for (std::string& d : ForwardDomains()) {
    if (!mailboxDomains.contains(d)) out.push_back(std::move(d));
  }
  return out;
}

}  // namespace panel::mail
