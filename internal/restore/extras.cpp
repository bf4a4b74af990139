// The account extras restore: jail profiles, profile and preferences, webmail hosts, cloud and
// remote connections and backup schedules. Connections and schedules come back without their
// credentials, and none of them may take over a record of another owner here.

#include <fmt/format.h>

#include <cctype>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/go_format.h"
#include "internal/dns/zone.h"
#include "internal/model/account.h"
#include "internal/model/backup.h"
#include "internal/restore/restore.h"

namespace panel::restore {
namespace {

void extraSay(base::Writer& log, std::string_view line) {
  base::Ignore(log.Write(std::string(line) + "\n"));
}

// A record identifier: letters, digits, "_" and "-" only.
bool plainID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

// The owner of any record that has one.
struct ownedRecord {
  std::string Owner;
  template <class V>
  void fields(V& v) {
    v("Owner", Owner, "owner");
  }
};

void dropDestSecrets(model::BackupDest& d) {
  d.Password.clear();
  d.AccessKey.clear();
  d.SecretKey.clear();
}

}  // namespace

base::Result<void> saveRemoteConn(state::Store& live, model::RemoteConn& c) {
  if (c.ID.empty()) {
    c.ID = base::genSecret(12);
    c.Created = base::Time::Now();
  }
  return state::Save(live, "remoteconns", c.ID, c);
}

void Engine::restoreAccountExtras(const Stage& st, const std::string& source,
                                  const std::string& target, base::Writer& log,
                                  const RestoreOptions& opts) {
  // Jail profiles and backup schedules are the server's: an owner's own restore makes none.
  if (!opts.AsOwner) restoreJailProfiles(st, log);
  if (auto p = state::Load<model::Profile>(*st.Store, "profiles", source)) {
    p->Updated = base::Time::Now();
    if (state::Save(d.live, "profiles", target, *p))
      extraSay(log, "==> restored profile + notification settings");
  }
  if (auto prefs = state::Load<model::UserPrefs>(*st.Store, "userprefs", source))
    base::Ignore(state::Save(d.live, "userprefs", target, *prefs));
  restoreOwnedExtras(st, target, log);
  if (!opts.AsOwner) restoreBackupTasks(st, target, log);
}

void Engine::restoreJailProfiles(const Stage& st, base::Writer& log) {
  eachStaged<model::JailProfile>(
      *st.Store, "jailprofiles", [&](const std::string& name, const model::JailProfile& p) {
        if (!plainID(name) || d.live.Exists("jailprofiles", name)) return;
        if (state::Save(d.live, "jailprofiles", name, p))
          extraSay(log, fmt::format("==> recreated jail profile {} from the backup",
                                    base::Quote(p.Name)));
      });
}

void Engine::restoreOwnedExtras(const Stage& st, const std::string& target, base::Writer& log) {
  int hosts = 0, clouds = 0, remotes = 0;
  if (d.svc.saveWebmailHost)
    eachStaged<model::WebmailHost>(
        *st.Store, "webmailhosts", [&](const std::string&, model::WebmailHost h) {
          std::string host = dns::canon(h.Host);
          if (!dns::ValidHostname(host)) return;
          if (auto here = state::Load<model::WebmailHost>(d.live, "webmailhosts", host);
              here && here->Owner != target) {
            extraSay(log, fmt::format("-- skipped webmail host {} (it belongs to another account "
                                      "here)",
                                      host));
            return;
          }
          h.Host = host;
          h.Owner = target;
          if (auto saved = d.svc.saveWebmailHost(h); !saved)
            extraSay(log,
                     fmt::format("-- skipped webmail host {} ({})", host, saved.error().message()));
          else
            ++hosts;
        });
  // The connections are the restored account's as it is here: whatever account the archive's
  // stamps name, or none, is another one.
  model::OwnerStamp stamp;
  if (auto acct = state::Load<model::Account>(d.live, "accounts", target))
    stamp = model::StampOf(*acct);
  // A connection's identifier may be neither another owner's nor one of the other kind.
  auto taken = [&](std::string_view kind, std::string_view other, const std::string& id) {
    if (d.live.Exists(other, id)) return true;
    auto here = state::Load<ownedRecord>(d.live, kind, id);
    return here && here->Owner != target;
  };
  eachStaged<model::CloudConn>(
      *st.Store, "cloudconns", [&](const std::string& name, model::CloudConn c) {
        if (!plainID(name)) return;
        if (taken("cloudconns", "remoteconns", name)) {
          extraSay(log, fmt::format("-- skipped cloud connection {} (its identifier is taken here)",
                                    name));
          return;
        }
        c.ID = name;
        c.Owner = target;
        c.OwnerUID = stamp.UID;
        c.OwnerSince = stamp.Since;
        c.Token.clear();
        if (state::Save(d.live, "cloudconns", name, c)) ++clouds;
      });
  eachStaged<model::RemoteConn>(
      *st.Store, "remoteconns", [&](const std::string& name, model::RemoteConn c) {
        if (!plainID(name)) return;
        if (taken("remoteconns", "cloudconns", name)) {
          extraSay(
              log,
              fmt::format("-- skipped remote connection {} (its identifier is taken here)", name));
          return;
        }
        c.ID = name;
        c.Owner = target;
        c.OwnerUID = stamp.UID;
        c.OwnerSince = stamp.Since;
        dropDestSecrets(c.Dest);
        if (saveRemoteConn(d.live, c)) ++remotes;
      });
  if (hosts + clouds + remotes >= 1)
    extraSay(log, fmt::format("==> restored {} webmail host(s), {} cloud + {} remote connection(s)",
                              hosts, clouds, remotes));
}

void Engine::restoreBackupTasks(const Stage& st, const std::string& target, base::Writer& log) {
  if (!d.svc.restoreBackupTask) return;
  int saved = 0;
  // The task manager makes each the account's own schedule, with the account's rules for its
  // destination: an owner may have edited the archive.
  eachStaged<model::BackupTask>(
      *st.Store, "backuptasks", [&](const std::string& name, model::BackupTask t) {
        if (!plainID(name)) return;
        t.ID = name;
        if (auto r = d.svc.restoreBackupTask(std::move(t), target); !r) {
          extraSay(log,
                   fmt::format("-- skipped backup schedule {} ({})", name, r.error().message()));
          return;
        }
        ++saved;
      });
  if (saved > 0)
    extraSay(log, fmt::format("==> restored {} backup schedule(s) — re-enter their destination "
                              "credentials",
                              saved));
}

}  // namespace panel::restore
