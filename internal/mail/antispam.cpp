// rspamd's local settings, its DKIM keys on the Postfix stacks, and the hardening of the Redis
// server it keeps its data in.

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

base::Result<bool> applyFile(const std::string& path, mode_t mode, std::string content) {
  return reconcile::Artifact{path, mode, std::move(content)}.Apply();
}

}  // namespace

bool rspamdInstalled() {
  return base::Exists("/usr/bin/rspamd") || base::Exists("/usr/sbin/rspamd");
}

bool ClamAVInstalled() { return base::Exists("/usr/sbin/clamd") || base::Exists("/usr/bin/clamd"); }

bool userInGroup(const std::string& user, const std::string& group) {
  auto out = system::RunOutput("id", {"-nG", user});
  if (!out) return false;
  for (const std::string& g : base::Fields(*out)) {
    if (g == group) return true;
  }
  return false;
}

std::string Manager::mailAuthservID() const {
  auto c = cfg.Get();
  std::string_view host = base::TrimSpace(c->Mail.Hostname);
  if (host.empty()) host = base::TrimSpace(c->Panel.Hostname);
  // The name stands inside a quoted string of rspamd's configuration.
  return ValidHostName(host) ? std::string(host) : "localhost";
}

std::string Manager::spfRejectConf() const {
  auto c = cfg.Get();
  if (!c->Mail.RejectOnSPFFail) return "# SPF hard-fail is scored, not force-rejected\n";
  int64_t weight = std::max<int64_t>(20, c->Mail.SpamRejectScore + 5);
  return fmt::format(
      "group \"spf\" {{\n  symbols {{\n    \"R_SPF_FAIL\" {{\n      weight = {}.0;\n    }}\n  "
      "}}\n}}\n",
      weight);
}

base::Result<bool> Manager::writeRspamd() const {
  const std::string& dir = opts.RspamdLocalDir;
  TRY(base::MkdirAll(dir, 0755));
  auto c = cfg.Get();
  int64_t reject = c->Mail.SpamRejectScore > 0 ? c->Mail.SpamRejectScore : 15;
  std::string antivirus = "# ClamAV disabled\n";
  if (c->Mail.ClamAV) {
    antivirus =
        "clamav {\n  type = \"clamav\";\n  servers = \"/var/run/clamav/clamd.ctl\";\n"
        "  action = \"reject\";\n  symbol = \"CLAM_VIRUS\";\n  scan_mime_parts = true;\n}\n";
  }
  const std::pair<const char*, std::string> files[] = {
      {"redis.conf", "servers = \"/run/redis/redis-server.sock\";\n"},
      {"classifier-bayes.conf", "backend = \"redis\";\nautolearn = true;\nnew_schema = true;\n"},
      {"greylist.conf", "servers = \"/run/redis/redis-server.sock\";\n"},
      // Not on a TCP port, where any local program could connect: rspamd trusts every client
      // of its Unix socket, and this one is rspamd's own (mode 0600).
      {"worker-controller.inc",
       fmt::format("bind_socket = \"{} mode=0600\";\n", kRspamdController)},
      {"options.conf", "local_addrs = \"127.0.0.1/8, ::1\";\n"},
      {"actions.conf", fmt::format("greylist = 4;\nadd_header = 6;\nreject = {};\n", reject)},
      {"antivirus.conf", antivirus},
      {"groups.conf", spfRejectConf()},
      {"milter_headers.conf",
       "# Panel-managed — trusted inbound Authentication-Results.\n"
       "use = [\"authentication-results\"];\n"
       "routines {\n  \"authentication-results\" {\n    authserv_id = \"" +
           mailAuthservID() + "\";\n    add_smtp_user = false;\n  }\n}\n"},
  };
  bool changed = false;
  for (const auto& [name, text] : files) {
    auto r = applyFile(dir + "/" + name, 0644, text);
    if (!r) return base::Err(r.error());
    changed |= *r;
  }
  return changed;
}

base::Result<bool> Manager::writeRspamdMilter(bool postfix, base::Writer& log) const {
  const std::string& dir = opts.RspamdLocalDir;
  if (!postfix) {
    // Exim signs itself: neither the milter worker nor rspamd's signing is wanted.
    bool changed = false;
    for (const char* name : {"worker-proxy.inc", "dkim_signing.conf"}) {
      std::string path = dir + "/" + name;
      if (::unlink(path.c_str()) == 0) changed = true;
    }
    return changed;
  }
  bool changed = TRY(applyFile(dir + "/worker-proxy.inc", 0644,
                               "milter = yes;\ntimeout = 120s;\nupstream \"local\" {\n"
                               "  default = yes;\n  self_scan = yes;\n}\n"));
  changed |= stageRspamdDKIMKeys(log);
  auto r = applyFile(dir + "/dkim_signing.conf", 0644,
                     "enabled = true;\nselector = \"mail\";\n"
                     "path = \"/var/lib/rspamd/dkim/$domain.$selector.key\";\n"
                     "use_domain = \"header\";\nuse_esld = false;\nsign_authenticated = true;\n"
                     "allow_username_mismatch = true;\n");
  if (!r) return base::Err(r.error());
  return changed || *r;
}

bool Manager::stageRspamdDKIMKeys(base::Writer& log) const {
  uid_t uid = 0;
  gid_t gid = 0;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwnam_r("_rspamd", &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    uid = found->pw_uid;
    gid = found->pw_gid;
  }
  const std::string& dir = opts.RspamdDKIMDir;
  base::Ignore(base::MkdirAll(dir, 0750));
  (void)!::chown(dir.c_str(), uid, gid);
  bool changed = false;
  for (const model::MailDomain& d : AllDomains()) {
    if (d.DKIMKey.empty()) continue;
    std::string selector = d.DKIMSelector.empty() ? "mail" : d.DKIMSelector;
    // Only host names and plain selectors name a file.
    if (!ValidHostName(d.Domain) || !ValidHostName(selector)) {
      base::Ignore(log.Write(fmt::format("!! stage rspamd dkim {}: not a host name\n", d.Domain)));
      continue;
    }
    std::string path = dir + "/" + d.Domain + "." + selector + ".key";
    auto r = applyFile(path, 0640, d.DKIMKey);
    if (!r) {
      base::Ignore(
          log.Write(fmt::format("!! stage rspamd dkim {}: {}\n", d.Domain, r.error().message())));
      continue;
    }
    (void)!::chown(path.c_str(), uid, gid);
    changed |= *r;
  }
  return changed;
}

base::Result<void> Manager::hardenRedis(base::Writer& log) const {
  const std::string panelConf = opts.RedisDir + "/redis-panel.conf";
  bool confChanged = TRY(applyFile(panelConf, 0640,
                                   "# Panel-managed hardening (multi-tenant) — DO NOT EDIT\n"
                                   "port 0\n"
                                   "unixsocket /run/redis/redis-server.sock\n"
                                   "unixsocketperm 660\n"
                                   "rename-command CONFIG \"\"\n"
                                   "rename-command SLAVEOF \"\"\n"
                                   "rename-command REPLICAOF \"\"\n"
                                   "rename-command MODULE \"\"\n"
                                   "rename-command DEBUG \"\"\n"));
  // The packaged file is redis's own, owned by its group: it is read to be the panel's file
  // again.
  (void)!::chown(panelConf.c_str(), 0, 0);
  if (struct stat st{}; ::stat((opts.RedisDir + "/redis.conf").c_str(), &st) == 0) {
    (void)!::chown(panelConf.c_str(), 0, st.st_gid);
  }
  const std::string mainConf = opts.RedisDir + "/redis.conf";
  std::string text = TRY(base::ReadFile(mainConf));
  if (text.find(panelConf) == std::string::npos) {
    struct stat st {};
    mode_t mode = ::stat(mainConf.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0640;
    std::string added = text + "\ninclude " + panelConf + "\n";
    TRY(base::WriteFileAtomic(mainConf, added, mode));
    (void)!::chown(mainConf.c_str(), st.st_uid, st.st_gid);
    confChanged = true;
  }
  std::string dropDir = opts.SystemdDir + "/redis-server.service.d";
  base::Ignore(base::MkdirAll(dropDir, 0755));
  bool dropChanged = TRY(applyFile(dropDir + "/panel-hardening.conf", 0644,
                                   "[Service]\nRestrictAddressFamilies=\n"
                                   "RestrictAddressFamilies=AF_UNIX\n"));
  if (!userInGroup("_rspamd", "redis")) {
    base::Ignore(system::RunStream(log, "usermod", {"-aG", "redis", "_rspamd"}));
  }
  if (dropChanged) base::Ignore(system::Systemctl({"daemon-reload"}));
  if (confChanged || dropChanged || !system::Systemctl({"is-active", "--quiet", "redis-server"})) {
    base::Ignore(system::Systemctl({"reset-failed", "redis-server"}));
    if (auto r = system::RunStream(log, "systemctl", {"restart", "redis-server"}); !r) {
      base::Ignore(log.Write("!! redis restart: " + r.error().message() + "\n"));
    }
  }
  return {};
}

}  // namespace panel::mail
