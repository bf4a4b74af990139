/*
 * Reads the posted form of a connection to another panel, probes it and saves it. The probe
 * contacts the source and returns what it found without storing anything. Saving takes
 * fingerprint, role and access from the post instead of probing again, and repeats the address and
 * ownership checks itself.
 */
#include "internal/server/migration/conn_form.h"

#include <utility>

#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"

namespace panel::server {
namespace {

std::string postedText(httpd::Request& r, std::string_view key) {
  return std::string(base::TrimSpace(r.PostFormValue(key)));
}

// One of the values the source's whoami gives, else empty.
std::string whoamiWord(std::string v, std::string_view a, std::string_view b) {
  // A posted role such as "owner" is stored as empty.
  return v == a || v == b ? v : std::string();
}

}  // namespace

migration::MigrateConnForm postedConnForm(httpd::Request& r) {
  return {.Label = postedText(r, "label"),
          .URL = postedText(r, "url"),
          .Token = postedText(r, "token"),
          .Fingerprint = "",
          .Probed = false};
}

// Stops at the first failure: unreachable means no address or fingerprint, keyErr that the
// fingerprint was read but the client or whoami failed.
ConnProbe probeConnForm(const migration::PanelConns& conns, std::string_view owner,
                        migration::MigrateConnForm form, migration::migClientTimes times) {
  ConnProbe out{.form = std::move(form)};
  auto addr = conns.dialAddress(owner, out.form.URL);
  auto fp = addr ? migration::probeFingerprint(out.form.URL, *addr)
                 : base::Result<std::string>(base::Err(addr.error()));
  if (!fp) {
    out.unreachable = fp.error().message();
    return out;
  }
  out.form.Fingerprint = *fp;
  out.form.Probed = true;
  // Uses the address already probed, so both connections go to the same place.
  auto client = migration::newMigClient(out.form.URL, out.form.Token, *fp, times, *addr);
  auto who =
      client ? (*client)->whoami() : base::Result<migration::migWhoami>(base::Err(client.error()));
  if (!who) {
    out.keyErr = who.error().message();
    return out;
  }
  out.who = std::move(*who);
  return out;
}

SavedConn savePostedConn(migration::PanelConns& conns, httpd::Request& r, std::string_view owner,
                         std::string_view id, const i18n::Catalog& T) {
  model::PanelConn c;
  c.ID = std::string(id);
  c.Owner = std::string(owner);
  c.Label = postedText(r, "label");
  c.URL = postedText(r, "url");
  c.Token = postedText(r, "token");
  c.Fingerprint = base::ToLower(postedText(r, "fingerprint"));
  c.Role = whoamiWord(postedText(r, "role"), "admin", "user");
  c.Access = whoamiWord(postedText(r, "access"), "rw", "ro");
  if (c.Label.empty() || c.URL.empty() || c.Token.empty()) return {.Err = T.T("mig.err_fill")};
  // Built only to have the URL, token and fingerprint checked, then dropped.
  if (auto client = migration::newMigClient(c.URL, c.Token, c.Fingerprint); !client)
    return {.Err = client.error().message()};
  // An id names one of the owner's own connections: another's is not overwritten.
  if (!c.ID.empty() && !conns.getPanelConn(owner, c.ID) && conns.getPanelConn("", c.ID))
    return {.Err = std::string(migration::kNoSuchConn)};
  // Called for its refusal alone; the address is not kept.
  if (auto addr = conns.dialAddress(owner, c.URL); !addr) return {.Err = addr.error().message()};
  auto saved = conns.savePanelConn(std::move(c));
  if (!saved) return {.Err = saved.error().message()};
  return {.ID = saved->ID};
}

}  // namespace panel::server
