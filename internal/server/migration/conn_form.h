#pragma once
// The add-connection form that the administrator's migration page and the account owner's
// migrate tab both show: probing the panel the form names (its certificate's fingerprint,
// then the key's identity; nothing stored) and saving the probed connection for its owner.
// Either way the owner's rule of whom they may connect to (PanelConns::dialAddress) holds.
//
//   ConnProbe probe = probeConnForm(conns, user, postedConnForm(r));
//   SavedConn saved = savePostedConn(conns, r, user, /*id=*/"", *T);

#include <optional>
#include <string>
#include <string_view>

#include "internal/httpd/http.h"
#include "internal/migration/client.h"
#include "internal/migration/conns.h"

namespace panel::i18n {
class Catalog;
}

namespace panel::server {

// The form's label, address and key as posted, trimmed.
migration::MigrateConnForm postedConnForm(httpd::Request& r);

// What probing a form's panel found: the form with the fingerprint (Probed) once the panel
// answered, and the key's identity; else why the panel could not be reached or why the key
// was refused, as the errors' own texts.
struct ConnProbe {
  migration::MigrateConnForm form{};
  std::optional<migration::migWhoami> who{};
  std::string unreachable{}, keyErr{};
};
ConnProbe probeConnForm(const migration::PanelConns& conns, std::string_view owner,
                        migration::MigrateConnForm form, migration::migClientTimes times = {});

// Saves the posted connection (label, address, key, the probed fingerprint, and the key's role
// and access as the probe showed them) for owner, under id when it is not empty and is none
// of another owner's connections: the saved id, or why nothing was saved.
struct SavedConn {
  std::string ID{}, Err{};
};
SavedConn savePostedConn(migration::PanelConns& conns, httpd::Request& r, std::string_view owner,
                         std::string_view id, const i18n::Catalog& T);

}  // namespace panel::server
