// The account record restore: sites, mail, FTP users, zones and cron jobs of the staged store
// written into the live system for the target account. Every record gets the target as owner,
// and every value that reaches a path or a service is rebuilt from the target's own home rather
// than taken from the archive where an account could point it elsewhere.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/codec/codec.h"
#include "internal/dns/manager.h"
#include "internal/dns/zone.h"
#include "internal/ipplan/ipplan.h"
#include "internal/restore/restore.h"
#include "internal/site/manager.h"
#include "internal/site/names.h"
#include "internal/system/admin.h"
#include "internal/system/dirfd.h"

namespace panel::restore {
namespace {

void recSay(base::Writer& log, std::string_view line) {
  base::Ignore(log.Write(std::string(line) + "\n"));
}

struct keyJSON {
  std::string ISC, Type, Public, Name;
  template <class V>
  void fields(V& v) {
    v("ISC", ISC, "isc");
    v("Type", Type, "type");
    v("Public", Public, "public");
    v("Name", Name, "name");
  }
};
struct keyFileJSON {
  std::vector<keyJSON> Keys;
  std::vector<std::string> DS;
  template <class V>
  void fields(V& v) {
    v("Keys", Keys, "keys", {.json = "keys"});
    v("DS", DS, "ds", {.json = "ds"});
  }
};

// The addresses the owner may bind sites to.
std::vector<std::string> ownerAllowedIPs(const model::Plan& eff,
                                         const std::vector<std::string>& server,
                                         const std::string& mainIP) {
  if (eff.AllIPs) return server;
  return ipplan::planIPs(eff.AllowedIPs, server, mainIP);
}

}  // namespace

base::Result<void> ProblemCountingWriter::Write(std::string_view data) {
  for (char c : data) {
    if (c == '\n') {
      head.clear();
      atLineStart = true;
    } else if (atLineStart) {
      head += c;
      if (head.size() == 3) {
        if (head == "!! ") ++count;
        atLineStart = false;
      }
    }
  }
  return out.Write(data);
}

bool plainName(std::string_view s) {
  if (s.empty() || s == "." || s == ".." || s.size() > 255) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ||
           c == '+';
  });
}

std::string HomeRemap::operator()(const std::string& path) const {
  if (From.empty() || To.empty() || From == To) return path;
  size_t at = path.find(From);
  if (at == std::string::npos) return path;
  return path.substr(0, at) + To + path.substr(at + From.size());
}

void applySiteRemaps(model::Site& s, const RestoreOptions& opts) {
  if (auto it = opts.RemapPHP.find(s.Backend.PHPVersion);
      it != opts.RemapPHP.end() && !it->second.empty())
    s.Backend.PHPVersion = it->second;
  if (s.Backend.Type == "proxy" && !s.App.Runtime.empty()) {
    if (auto it = opts.RemapApp.find(s.Domain); it != opts.RemapApp.end() && !it->second.empty())
      s.App.Series = it->second;
  }
  if (auto it = opts.RemapIP.find(s.Domain); it != opts.RemapIP.end() && !it->second.empty())
    s.BindIPs = {it->second};
}

void rewriteSiteTLSPaths(model::Site& s, const HomeRemap& remap) {
  for (std::string* p : {&s.TLS.CertFile, &s.TLS.KeyFile, &s.TLS.ChainFile}) *p = remap(*p);
  for (model::SiteCert& c : s.TLS.Certs)
    for (std::string* p : {&c.CertFile, &c.KeyFile, &c.ChainFile, &c.CSRFile}) *p = remap(*p);
}

void holdSiteToHome(model::Site& s, const model::Account& target, base::Writer& log) {
  if (!s.Root.empty() && !system::InHome(target.Home, s.Root)) {
    recSay(log, fmt::format("!! site {}: document root {} lies outside the home — the site's "
                            "folder in the home serves it",
                            s.Domain, base::Quote(s.Root)));
    s.Root.clear();
  }
  const std::string logDir = system::AccountLogDir(target.Username);
  for (std::string* p : {&s.Logs.Access, &s.Logs.Error})
    if (!system::InHome(logDir, *p)) p->clear();
}

base::Result<std::string> restoredSiteID(const state::Store& live, const model::Site& s,
                                         std::string_view target) {
  const std::string slug = site::Slug(s.Domain);
  for (const std::string& id : {s.ID, slug}) {
    if (id.empty()) continue;
    auto here = state::Load<model::Site>(live, "sites", id);
    if (here && here->Owner != target)
      return base::Err("its identifier {} is a site of another account", base::Quote(id));
  }
  if (!s.ID.empty() && s.ID != slug) {
    auto here = state::Load<model::Site>(live, "sites", s.ID);
    if (here && site::Slug(here->Domain) == slug) return s.ID;
  }
  return slug;
}

void Engine::restoreResourceState(const Stage& st, const model::Account& source,
                                  const model::Account& target, base::Writer& log,
                                  const RestoreOptions& opts) {
  HomeRemap remap{source.Home, target.Home};
  restorePHPSettings(st, target.Username, log);
  restoreSiteState(st, target, remap, opts, log);
  // The zones come before the mail domains, which must lie in zones of the target.
  restoreFTPDNSState(st, target, remap, log);
  restoreMailState(st, target, remap, opts, log);
  restoreCronState(st, target.Username, log);
}

void Engine::restoreSiteState(const Stage& st, const model::Account& target, const HomeRemap& remap,
                              const RestoreOptions& opts, base::Writer& log) {
  if (!d.svc.saveSite) return;
  eachStaged<model::Site>(*st.Store, "sites", [&](const std::string&, model::Site s) {
    if (auto it = opts.SkipSites.find(s.Domain); it != opts.SkipSites.end() && it->second) return;
    auto id = restoredSiteID(d.live, s, target.Username);
    if (!id) {
      recSay(log, fmt::format("!! site {} not restored: {}", s.Domain, id.error().message()));
      return;
    }
    s.ID = *id;
    s.Owner = target.Username;
    applySiteRemaps(s, opts);
    s.Root = remap(s.Root);
    holdSiteToHome(s, target, log);
    rewriteSiteTLSPaths(s, remap);
    restoreSiteCertFiles(st, s, target, log);
    if (opts.AsOwner && !holdSiteToPlan(s, target, log)) return;
    if (auto r = d.svc.saveSite(s); !r)
      recSay(log, fmt::format("!! site {} not restored: {}", s.Domain, r.error().message()));
  });
}

bool Engine::mailDomainAdmitted(const std::string& name, const std::string& target, bool asOwner,
                                base::Writer& log) const {
  auto zone = d.dns ? d.dns->ZoneCovering(name) : std::nullopt;
  if (zone && zone->Owner != target) {
    recSay(log, fmt::format("!! mail domain {} not restored: it lies in a DNS zone of another "
                            "account",
                            name));
    return false;
  }
  // A name at or below another account's site is in that account's space, as on the site form,
  // unless the target's own zone holds it.
  std::string theirs;
  if (!zone) {
    eachStaged<model::Site>(d.live, "sites", [&](const std::string&, const model::Site& s) {
      std::string domain = dns::canon(s.Domain);
      if (theirs.empty() && s.Owner != target && (name == domain || site::NameBelow(name, domain)))
        theirs = domain;
    });
  }
  if (!theirs.empty()) {
    recSay(log, fmt::format("!! mail domain {} not restored: it lies in {}, the domain of a site "
                            "of another account",
                            name, theirs));
    return false;
  }
  if (!d.dns) return true;
  // The mail domain form offers an account its own zones only.
  if (asOwner && (!zone || dns::canon(zone->Name) != name)) {
    recSay(log, fmt::format("!! mail domain {} not restored: it is not a DNS zone of this "
                            "account",
                            name));
    return false;
  }
  return true;
}

void Engine::restoreMailDomain(const Stage& st, model::MailDomain md, const model::Account& target,
                               const RestoreOptions& opts, base::Writer& log) {
  std::string name = dns::canon(md.Domain);
  if (!plainName(name) || !mailDomainAdmitted(name, target.Username, opts.AsOwner, log)) return;
  md.Domain = name;
  md.Owner = target.Username;
  // The domain's certificate goes back into the target's mail certificate directory, and the
  // record's paths with it.
  restoreMailCertFiles(st, md, target, log);
  if (!d.svc.saveMailDomain) return;
  if (auto r = d.svc.saveMailDomain(md); !r)
    recSay(log, fmt::format("!! mail domain {} not restored: {}", name, r.error().message()));
  else if (opts.partial())
    recSay(log, fmt::format("==> restored mail domain {}", name));
}

bool Engine::holdSiteToPlan(model::Site& s, const model::Account& target, base::Writer& log) const {
  model::Plan eff = d.accounts.EffectivePlan(target);
  auto cfg = d.cfg.Get();
  std::vector<std::string> server = d.svc.serverIPs ? d.svc.serverIPs()
                                    : cfg           ? cfg->Panel.IPs
                                                    : std::vector<std::string>{};
  std::vector<std::string> allowed = ownerAllowedIPs(eff, server, cfg ? cfg->Panel.MainIP : "");
  // An owner's restore holds the site to what the owner could set on the site form.
  std::erase_if(s.BindIPs, [&](const std::string& ip) {
    bool ok = std::find(allowed.begin(), allowed.end(), ip) != allowed.end();
    if (!ok)
      recSay(log, fmt::format("!! site {}: address {} is not allowed for this account — "
                              "left out",
                              s.Domain, ip));
    return !ok;
  });
  if (!eff.AllowVhostCustom && (!s.Custom.NginxCustom.empty() || !s.Custom.ApacheCustom.empty() ||
                                !s.Custom.TraefikCustom.empty())) {
    s.Custom.NginxCustom.clear();
    s.Custom.ApacheCustom.clear();
    s.Custom.TraefikCustom.clear();
    recSay(log, fmt::format("!! site {}: custom web server configuration is not allowed by "
                            "the plan — left out",
                            s.Domain));
  }
  if ((s.App.Runtime == "python" && !eff.AllowPython) ||
      (s.App.Runtime == "node" && !eff.AllowNode)) {
    recSay(log, fmt::format("!! skipping site {} ({} applications are not allowed by the plan)",
                            s.Domain, s.App.Runtime));
    return false;
  }
  return true;
}

void Engine::restoreMailState(const Stage& st, const model::Account& target, const HomeRemap& remap,
                              const RestoreOptions& opts, base::Writer& log) {
  eachStaged<model::MailDomain>(
      *st.Store, "maildomains", [&](const std::string&, model::MailDomain md) {
        for (std::string* p : {&md.CertFile, &md.KeyFile, &md.ChainFile, &md.CSRFile, &md.CSRKeyF})
          *p = remap(*p);
        restoreMailDomain(st, std::move(md), target, opts, log);
      });
  if (d.svc.saveMailbox) {
    eachStaged<model::Mailbox>(*st.Store, "mailboxes", [&](const std::string&, model::Mailbox mb) {
      // The maildir is the target's own, built from the address: a stored path could point at
      // any directory the mail server would then write as the account.
      if (!plainName(mb.Local) || !plainName(mb.Domain) ||
          mb.Address != mb.Local + "@" + mb.Domain) {
        recSay(log, fmt::format("!! skipping mailbox {} (its address is not a plain name)",
                                base::Quote(mb.Address)));
        return;
      }
      mb.Owner = target.Username;
      mb.UID = target.UID;
      mb.GID = target.GID;
      mb.Maildir = target.Home + "/mail/" + mb.Domain + "/" + mb.Local;
      if (auto r = d.svc.saveMailbox(mb); !r)
        recSay(log, fmt::format("!! mailbox {} not restored: {}", mb.Address, r.error().message()));
    });
  }
  if (d.svc.saveForward) {
    eachStaged<model::Forward>(*st.Store, "forwards", [&](const std::string&, model::Forward f) {
      f.Owner = target.Username;
      if (auto r = d.svc.saveForward(f); !r)
        recSay(log, fmt::format("!! forward {} not restored: {}", f.Source, r.error().message()));
    });
  }
}

void Engine::restoreFTPDNSState(const Stage& st, const model::Account& target,
                                const HomeRemap& remap, base::Writer& log) {
  const std::string& source = st.Manifest.Account;
  eachStaged<model::FTPUser>(*st.Store, "ftpusers", [&](const std::string&, model::FTPUser u) {
    // FTP logins live in the account's name space ("<account>_<name>"), and the FTP server
    // serves only folders inside the account's home.
    std::string rest = u.Name.starts_with(source + "_") ? u.Name.substr(source.size() + 1) : u.Name;
    std::string name = target.Username + "_" + rest;
    if (!plainName(rest) || rest.find('+') != std::string::npos) {
      recSay(log, fmt::format("!! skipping FTP user {} (not a plain name)", base::Quote(u.Name)));
      return;
    }
    std::string home = base::CleanPath(remap(u.Home));
    if (!system::InHome(target.Home, home)) {
      recSay(log, fmt::format("!! skipping FTP user {} (its folder {} is outside the account's "
                              "home)",
                              name, base::Quote(u.Home)));
      return;
    }
    if (auto here = state::Load<model::FTPUser>(d.live, "ftpusers", name);
        here && here->Owner != target.Username)
      return;
    u.Name = name;
    u.Owner = target.Username;
    u.UID = target.UID;
    u.GID = target.GID;
    u.Home = home;
    base::Ignore(state::Save(d.live, "ftpusers", name, u));
  });
  if (!d.dns) return;
  eachStaged<dns::Zone>(*st.Store, "dnszones", [&](const std::string&, const dns::Zone& z) {
    restoreOneZone(st, z, target.Username, log);
  });
}

bool Engine::restoreOneZone(const Stage& st, const dns::Zone& z, const std::string& target,
                            base::Writer& log) {
  std::string name = dns::canon(z.Name);
  if (!dns::ValidHostname(name)) return false;
  if (z.Type != "master") {
    // Slave zones belong to the server; an account's restore makes none.
    recSay(log, fmt::format("-- skipped slave zone {} (slave zones belong to the server)", name));
    return false;
  }
  // A new zone passes the zone form's rules for an account's zone: no public suffix, nothing of
  // the block list, neither inside nor above another owner's zone. A zone the target holds
  // already is restored over.
  if (auto held = d.dns->ZoneMeta(name); !held || held->Owner != target) {
    if (auto ok = d.dns->ValidateUserZone(name, target); !ok) {
      recSay(log, fmt::format("!! zone {} not restored: {}", name, ok.error().message()));
      return false;
    }
  }
  auto made = d.dns->CreateMasterZone(name, target);
  auto meta = d.dns->ZoneMeta(name);
  if (!meta || meta->Owner != target) {
    recSay(log, fmt::format("!! DNS zone {}: {}", name,
                            meta   ? std::string("held by another account here")
                            : made ? std::string("not created")
                                   : made.error().message()));
    return false;
  }
  if (auto text = readStaged(st.Dir, "dns/" + name + ".zone", 16 << 20)) {
    if (auto imported = d.dns->ImportZone(name, *text); !imported) {
      recSay(log, fmt::format("!! DNS zone {}: records: {}", name, imported.error().message()));
      return false;
    }
  }
  restoreZoneVanityNS(z, log);
  restoreZoneDNSSEC(st, name, log);
  return true;
}

void Engine::restoreZoneVanityNS(const dns::Zone& staged, base::Writer& log) {
  if (staged.VanityNS.empty()) return;
  std::string zone = dns::canon(staged.Name);
  std::vector<std::string> labels;
  for (const std::string& host : staged.VanityNS) {
    std::string h = dns::canon(host);
    std::string suffix = "." + zone;
    labels.push_back(h.ends_with(suffix) ? h.substr(0, h.size() - suffix.size()) : h);
  }
  if (auto r = d.dns->SetVanityNS(zone, labels); !r)
    recSay(log, fmt::format("!! vanity NS for {}: {}", zone, r.error().message()));
}

void Engine::restoreZoneDNSSEC(const Stage& st, const std::string& zone, base::Writer& log) {
  auto text = readStaged(st.Dir, "dns/" + zone + ".dnssec.json", 1 << 20);
  if (!text) return;
  keyFileJSON f;
  if (!codec::DecodeJSON(*text, f) || f.Keys.empty()) return;
  std::vector<dns::DNSSECKey> keys;
  for (const keyJSON& k : f.Keys) keys.push_back({k.ISC, k.Type, k.Public, k.Name});
  d.dns->RestoreZoneDNSSEC(zone, keys, f.DS, log);
}

void Engine::restoreCronState(const Stage& st, const std::string& owner, base::Writer& log) {
  if (!d.svc.saveCronJob) return;
  int saved = 0;
  eachStaged<model::CronJob>(*st.Store, "cronjobs", [&](const std::string&, model::CronJob j) {
    j.Owner = owner;
    if (d.svc.saveCronJob(j)) ++saved;
  });
  if (saved == 0) return;
  auto r = d.svc.applyAccountCron ? d.svc.applyAccountCron(owner, log) : base::Result<void>{};
  if (!r)
    recSay(log, "!! cron: " + r.error().message());
  else
    recSay(log, fmt::format("==> restored {} cron job(s)", saved));
}

}  // namespace panel::restore
