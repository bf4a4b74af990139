// The lean milters around Postfix: opendkim's signing tables and keys and its settings,
// opendmarc's and clamav-milter's settings, and the enabling and restarting of the daemons.
// policyd-spf and postgrey run with their packaged settings.

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/mail/manager.h"
#include "internal/reconcile/reconcile.h"
#include "internal/system/system.h"

namespace panel::mail {
namespace {

// Pads the name to 24 columns: "Mode" gets 20 spaces before its value. A name of 24 characters or
// more would run straight into the value, so such a directive has to be written out with its own
// space.
std::string directive(std::string_view name, std::string_view value) {
  std::string line(name);
  if (line.size() < 24) line.resize(24, ' ');
  return line + std::string(value) + "\n";
}

// True only when the artifact was applied and reported a change. A failed write gives false, just
// like an unchanged file, and so asks for no restart.
bool applyFile(const std::string& path, mode_t mode, std::string content) {
  auto r = reconcile::Artifact{path, mode, std::move(content)}.Apply();
  return r && *r;
}

bool isActive(const std::string& unit) {
  return static_cast<bool>(system::Systemctl({"is-active", "--quiet", unit}));
}

// A stopped unit is started even when its files did not change. The outcome of the restart is not
// passed on to the caller.
void restartIf(bool changed, const std::string& unit, base::Writer& log) {
  if (changed || !isActive(unit)) {
    base::Ignore(system::RunStream(log, "systemctl", {"restart", unit}));
  }
}

}  // namespace

// An unknown user or a failed lookup gives {0, 0}, which are root's ids, so a chown with the
// result then names root. Only the numbers leave the function, since the strings in pw point into
// the local buffer.
std::pair<uid_t, gid_t> luser(const std::string& name) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return {0, 0};
  }
  return {found->pw_uid, found->pw_gid};
}

std::pair<std::string, std::string> Manager::buildOpendkimTables(uid_t uid, gid_t gid,
                                                                 bool& changed,
                                                                 base::Writer& log) const {
  const std::string keys = opts.MilterEtcDir + "/opendkim/keys";
  std::string keyTable, signingTable;
  for (const model::MailDomain& d : AllDomains()) {
    if (d.DKIMKey.empty()) continue;
    std::string selector = d.DKIMSelector.empty() ? "mail" : d.DKIMSelector;
    // The domain and selector name a directory and a file, and stand in tables split at
    // spaces and colons.
    if (!ValidHostName(d.Domain) || !ValidHostName(selector)) {
      base::Ignore(log.Write(
          fmt::format("!! opendkim key {}: domain or selector is not a host name\n", d.Domain)));
      continue;
    }
    std::string dir = keys + "/" + d.Domain;
    base::Ignore(base::MkdirAll(dir, 0750));
    std::string path = dir + "/" + selector + ".private";
    auto r = reconcile::Artifact{path, 0600, d.DKIMKey}.Apply();
    if (!r) {
      base::Ignore(
          log.Write(fmt::format("!! opendkim key {}: {}\n", d.Domain, r.error().message())));
      // The domain gets no row in either table, so neither refers to a key that could not be
      // written. The remaining domains go on.
      continue;
    }
    changed |= *r;
    (void)!::chown(dir.c_str(), uid, gid);
    (void)!::chown(path.c_str(), uid, gid);
    // This name links the tables: SigningTable maps a sender to it, and KeyTable maps it to the
    // domain, selector and key file. Both rows must spell it alike.
    std::string name = selector + "._domainkey." + d.Domain;
    keyTable += name + " " + d.Domain + ":" + selector + ":" + path + "\n";
    signingTable += "*@" + d.Domain + " " + name + "\n";
  }
  return {keyTable, signingTable};
}

// Writes all the settings first, gathering one change flag per daemon, and restarts at the end, so
// a daemon with several changed files restarts once.
base::Result<void> Manager::writeLeanMilters(base::Writer& log) const {
  auto c = cfg.Get();
  std::string host(base::TrimSpace(c->Mail.Hostname));
  if (host.empty()) host = std::string(base::TrimSpace(c->Panel.Hostname));
  // The name enters the daemons' settings and TrustedHosts, one per line.
  if (!ValidHostName(host)) host = "localhost";
  const std::string& etc = opts.MilterEtcDir;
  const std::string dkimDir = etc + "/opendkim";
  TRY(base::MkdirAll(dkimDir, 0755));
  auto [uid, gid] = luser("opendkim");
  const std::string keys = dkimDir + "/keys";
  base::Ignore(base::MkdirAll(keys, 0750));
  (void)!::chown(keys.c_str(), uid, gid);

  bool dkim = false;
  // Runs before KeyTable is written, so the key files are in place by the time the table names
  // them.
  auto [keyTable, signingTable] = buildOpendkimTables(uid, gid, dkim, log);
  // The "refile:" prefix makes opendkim match SigningTable rows as patterns, which the "*@domain"
  // rows need. The socket must agree with the one in default/opendkim below.
  std::string conf =
      directive("Syslog", "yes") + directive("UMask", "007") + directive("Mode", "sv") +
      directive("Canonicalization", "relaxed/simple") + directive("Socket", "inet:8891@127.0.0.1") +
      directive("PidFile", "/run/opendkim/opendkim.pid") + directive("UserID", "opendkim") +
      directive("KeyTable", dkimDir + "/KeyTable") +
      directive("SigningTable", "refile:" + dkimDir + "/SigningTable") +
      directive("ExternalIgnoreList", dkimDir + "/TrustedHosts") +
      directive("InternalHosts", dkimDir + "/TrustedHosts") + directive("OversignHeaders", "From") +
      "# authserv-id = the mail hostname so the inbound Authentication-Results "
      "opendkim stamps is trusted\n"
      "# by the webmail client AND folded into opendmarc's DMARC evaluation "
      "(TrustedAuthservIDs " +
      host + ").\n" + directive("AuthservID", host);
  dkim |= applyFile(dkimDir + "/KeyTable", 0644, keyTable);
  dkim |= applyFile(dkimDir + "/SigningTable", 0644, signingTable);
  dkim |= applyFile(dkimDir + "/TrustedHosts", 0644, "127.0.0.1\n::1\nlocalhost\n" + host + "\n");
  dkim |= applyFile(etc + "/opendkim.conf", 0644, conf);
  base::Ignore(base::MkdirAll(etc + "/default", 0755));
  // $RUNDIR and $NAME go into the file as they stand, since C++ expands nothing in a string.
  dkim |= applyFile(etc + "/default/opendkim", 0644,
                    "RUNDIR=/run/opendkim\nSOCKET=\"inet:8891@127.0.0.1\"\nUSER=opendkim\n"
                    "GROUP=opendkim\nPIDFILE=$RUNDIR/$NAME.pid\n");
  (void)!::chown(dkimDir.c_str(), uid, gid);

  // IgnoreAuthenticatedClients has 26 characters, too long for directive's column, so it is
  // written out. TrustedAuthservIDs has to equal opendkim's AuthservID, or opendmarc would
  // disregard the results opendkim stamps.
  std::string dmarc = directive("Syslog", "true") + directive("Socket", "inet:8893@127.0.0.1") +
                      directive("PidFile", "/run/opendmarc/opendmarc.pid") +
                      directive("UserID", "opendmarc") + "IgnoreAuthenticatedClients true\n" +
                      directive("RejectFailures", "false") + directive("TrustedAuthservIDs", host) +
                      directive("AuthservID", host);
  bool dmarcChanged = applyFile(etc + "/opendmarc.conf", 0644, dmarc);
  dmarcChanged |= applyFile(etc + "/default/opendmarc", 0644, "SOCKET=\"inet:8893@127.0.0.1\"\n");

  bool clam = false;
  if (c->Mail.ClamAV) {
    base::Ignore(base::MkdirAll(etc + "/clamav", 0755));
    // OnFail Defer makes the sender try again later when scanning fails, rather than letting the
    // message through unscanned.
    clam = applyFile(etc + "/clamav/clamav-milter.conf", 0644,
                     "MilterSocket inet:7357@127.0.0.1\nUser clamav\n"
                     "ClamdSocket unix:/run/clamav/clamd.ctl\nOnInfected Reject\nOnFail Defer\n"
                     "AddHeader Replace\nLogSyslog true\nLogInfected Basic\nMaxFileSize 30M\n");
  }
  restartLeanMilters(dkim, dmarcChanged, clam, log);
  return {};
}

// Without the Dovecot binary nothing is enabled or restarted, though the settings have been
// written by then.
void Manager::restartLeanMilters(bool dkimChanged, bool dmarcChanged, bool clamChanged,
                                 base::Writer& log) const {
  if (!base::Exists("/usr/sbin/dovecot")) return;
  system::EnableIfNeeded(log, {"opendkim", "opendmarc", "postgrey"});
  restartIf(dkimChanged, "opendkim", log);
  restartIf(dmarcChanged, "opendmarc", log);
  // No postgrey settings are written here, so there is no change flag: it is only started when it
  // is not running.
  if (!isActive("postgrey")) {
    base::Ignore(system::RunStream(log, "systemctl", {"restart", "postgrey"}));
  }
  restartClamavMilter(clamChanged, log);
}

// With ClamAV switched off, a running milter is stopped and also disabled, so it does not return
// at boot. One that is not active is left alone.
void Manager::restartClamavMilter(bool changed, base::Writer& log) const {
  if (cfg.Get()->Mail.ClamAV) {
    system::EnableIfNeeded(log, {"clamav-milter"});
    restartIf(changed, "clamav-milter", log);
  } else if (isActive("clamav-milter")) {
    base::Ignore(system::RunStream(log, "systemctl", {"disable", "--now", "clamav-milter"}));
  }
}

}  // namespace panel::mail
