#pragma once
// The saved connections to other panels (kind "panelconns"): each belongs to the panel user
// who saved it and holds the source's address, API key and pinned fingerprint. The key is a
// credential: on disk it is sealed ("enc1:", AES-256-GCM under a key derived from the session
// secret, bound to the connection's id), a key stored plain before sealing came in is read as
// it is and sealed at the next save, and lists never show it.
//
//   migration::PanelConns conns(store, sessionSecret);
//   auto [client, conn] = TRY(conns.migClientFor(user, id));

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/migration/client.h"
#include "internal/model/account.h"
#include "internal/model/backup.h"
#include "internal/state/state.h"

namespace panel::migration {

inline constexpr std::string_view kNoSuchConn = "no such panel connection";

// Whose connections must name another server (see otherServerAddress): those of the owners for
// which confined is true, vetted against ownAddresses. Without confined, none are.
struct PeerGuard {
  std::function<bool(std::string_view owner)> confined{};
  std::function<std::vector<std::string>()> ownAddresses{};
};

// One saved connection as the pages list it (never its key).
struct MigrateConnRow {
  std::string ID, Label, URL, Role, Access;
};

// The add-connection form of the pages as posted or probed.
struct MigrateConnForm {
  std::string Label, URL, Token, Fingerprint;
  bool Probed = false;
};

class PanelConns {
 public:
  PanelConns(state::Store& store, std::string_view sessionSecret, PeerGuard guard = {});

  // The owner's connections (every owner's for an empty owner), newest first; records that do
  // not load are skipped. Tokens are opened.
  std::vector<model::PanelConn> listPanelConns(std::string_view owner) const;
  // The connection id, when owner is empty or its owner; else "no such panel connection".
  base::Result<model::PanelConn> getPanelConn(std::string_view owner, std::string_view id) const;
  // Writes the record, with a new random id and the creation time when it has no id; returns
  // the record as saved (id set, token plain).
  base::Result<model::PanelConn> savePanelConn(model::PanelConn rec);
  // Deletes the connection when getPanelConn finds it for owner; otherwise nothing.
  void deletePanelConn(std::string_view owner, std::string_view id);
  // The labels of every connection that names owner, an earlier account's of that name too.
  base::Result<std::vector<std::string>> connsNaming(std::string_view owner) const;
  // Deletes every connection that names owner; the first failure is returned.
  base::Result<void> deleteConnsNaming(std::string_view owner);
  // Which account each owner is: a connection saved for an earlier account of its owner's name
  // is absent to every reader; unset, every connection is its owner's.
  void setOwnerAccounts(model::OwnerAccountOf f) { ownerAccounts = std::move(f); }
  // The address a client of owner's connection to url dials: empty when owner's connections go
  // wherever their host resolves, else the vetted address or the refusal.
  base::Result<std::string> dialAddress(std::string_view owner, std::string_view url) const;
  // A client for the connection (dialling as dialAddress says), with the record.
  base::Result<std::pair<std::unique_ptr<migClient>, model::PanelConn>> migClientFor(
      std::string_view owner, std::string_view id, migClientTimes times = {}) const;

 private:
  state::Store& store;
  std::string atRestKey;
  PeerGuard guard;
  model::OwnerAccountOf ownerAccounts{};
};

}  // namespace panel::migration
