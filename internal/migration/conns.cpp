/*
 * Keeps saved panel connections as records in the state store, sealing a key before it is written
 * and opening it after it is read. Listing, deletion and client making go through getPanelConn,
 * which checks the id, the named owner and the owner's account in turn. connsNaming and
 * deleteConnsNaming read the store directly, so they also reach records that getPanelConn would
 * hide.
 */
#include "internal/migration/conns.h"

#include <algorithm>

#include "internal/auth/secret.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace panel::migration {
namespace {

constexpr std::string_view kKind = "panelconns";
// Separates the connections' at-rest key from every other key derived from the session secret.
constexpr std::string_view kConnKeyLabel = "brelvane panel connection token at rest v1";

// Sealing and opening must pass the same text. Changing this prefix, or kConnKeyLabel, would leave
// keys that are already sealed impossible to open.
std::string connAAD(std::string_view id) { return "panelconn:" + std::string(id); }

// Ids are 12 lowercase hexadecimal digits; nothing else names a record.
bool validConnID(std::string_view id) {
  return id.size() == 12 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

PanelConns::PanelConns(state::Store& store, std::string_view sessionSecret, PeerGuard guard)
    : store(store),
      atRestKey(base::HMACSHA256(sessionSecret, kConnKeyLabel)),
      guard(std::move(guard)) {}

std::vector<model::PanelConn> PanelConns::listPanelConns(std::string_view owner) const {
  std::vector<model::PanelConn> out;
  auto names = store.List(kKind);
  if (!names) return out;
  for (const std::string& name : *names) {
    auto rec = getPanelConn(owner, name);
    if (rec) out.push_back(std::move(*rec));
  }
  // The comparison uses whole seconds, and the stable sort keeps records of the same second in the
  // store's order.
  std::stable_sort(out.begin(), out.end(),
                   [](const model::PanelConn& a, const model::PanelConn& b) {
                     return a.Created.Unix() > b.Created.Unix();
                   });
  return out;
}

base::Result<model::PanelConn> PanelConns::getPanelConn(std::string_view owner,
                                                        std::string_view id) const {
  if (!validConnID(id)) return base::Err("{}", kNoSuchConn);
  auto rec = state::Load<model::PanelConn>(store, kKind, id);
  if (!rec || (!owner.empty() && rec->Owner != owner)) return base::Err("{}", kNoSuchConn);
  // A matching name is not enough: an account made again under an old name must not inherit the
  // earlier one's connections, so the stamp is compared too.
  if (!model::OwnerCurrent(ownerAccounts, rec->Owner, {rec->OwnerUID, rec->OwnerSince},
                           rec->Created))
    return base::Err("{}", kNoSuchConn);
  rec->ID = std::string(id);
  // Opened only after the owner checks have passed. A key that does not open returns its own
  // error, not kNoSuchConn.
  rec->Token = TRY(auth::OpenAtRest(atRestKey, rec->Token, connAAD(id)));
  return std::move(*rec);
}

base::Result<model::PanelConn> PanelConns::savePanelConn(model::PanelConn rec) {
  if (rec.ID.empty()) {
    // Six random bytes become the 12 digits that validConnID asks for.
    rec.ID = base::HexEncode(TRY(base::TryRandomBytes(6)));
    rec.Created = base::Time::Now();
  }
  if (!validConnID(rec.ID)) return base::Err("{}", kNoSuchConn);
  model::OwnerStamp stamp = model::OwnerStampNow(ownerAccounts, rec.Owner);
  rec.OwnerUID = stamp.UID;
  rec.OwnerSince = stamp.Since;
  // Sealing works on a copy, because the caller gets rec back with its token plain. An empty token
  // is stored empty.
  model::PanelConn sealed = rec;
  if (!sealed.Token.empty())
    sealed.Token = TRY(auth::SealAtRest(atRestKey, rec.Token, connAAD(rec.ID)));
  TRY(state::Save(store, kKind, rec.ID, sealed));
  return rec;
}

void PanelConns::deletePanelConn(std::string_view owner, std::string_view id) {
  if (!getPanelConn(owner, id)) return;
  (void)store.Delete(kKind, id);  // the outcome is not examined: nothing is reported
}

base::Result<std::vector<std::string>> PanelConns::connsNaming(std::string_view owner) const {
  std::vector<std::string> labels;
  for (const std::string& name : TRY(store.List(kKind))) {
    auto rec = state::Load<model::PanelConn>(store, kKind, name);
    if (rec && rec->Owner == owner) labels.push_back(rec->Label.empty() ? rec->URL : rec->Label);
  }
  return labels;
}

base::Result<void> PanelConns::deleteConnsNaming(std::string_view owner) {
  for (const std::string& name : TRY(store.List(kKind))) {
    auto rec = state::Load<model::PanelConn>(store, kKind, name);
    // The first failure ends the loop and earlier deletions stand, so a repeated call goes on with
    // what is left.
    if (rec && rec->Owner == owner) TRY(store.Delete(kKind, name));
  }
  return {};
}

base::Result<std::string> PanelConns::dialAddress(std::string_view owner,
                                                  std::string_view url) const {
  if (!guard.confined || !guard.confined(owner)) return std::string();
  return otherServerAddress(url,
                            guard.ownAddresses ? guard.ownAddresses() : std::vector<std::string>{});
}

base::Result<std::pair<std::unique_ptr<migClient>, model::PanelConn>> PanelConns::migClientFor(
    std::string_view owner, std::string_view id, migClientTimes times) const {
  model::PanelConn rec = TRY(getPanelConn(owner, id));
  // Vetting goes by the record's owner, not the argument: an empty argument opens every owner's
  // connection, and that owner may be confined.
  std::string addr = TRY(dialAddress(rec.Owner, rec.URL));
  auto client = TRY(newMigClient(rec.URL, rec.Token, rec.Fingerprint, times, addr));
  return std::make_pair(std::move(client), std::move(rec));
}

}  // namespace panel::migration
