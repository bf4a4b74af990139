/*
 * Installs, swaps and removes a web-server arrangement on the host with apt, dpkg and systemctl,
 * and keeps one record in the state store of what is there. Install first downloads and checks
 * everything, then removes the recorded variant, installs packages, runs setup, writes files,
 * enables services, saves the record and finally runs the caller's serving step. That order
 * matters: a failed download must come while the old arrangement still runs. Install and Uninstall
 * share removeManifest, which tells packages the panel brought from those the host already had.
 * The second half supplies the Traefik download, which is split into a checked fetch and a later
 * install step so that it fits the same order.
 */
#include "internal/webstack/engine.h"

#include <fmt/format.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/ledger/ledger.h"
#include "internal/system/brelvane.h"
#include "internal/system/service_start.h"
#include "internal/system/system.h"
#include "internal/webstack/lock.h"

namespace panel::webstack {
namespace {

// Write errors are dropped on purpose: a log that cannot be written must not stop an installation
// halfway.
void engineLog(base::Writer& w, std::string_view text) { (void)w.Write(text); }

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Only the engine's own commands pass through a Runner. The Traefik functions below call
// system::RunStream directly, so a different Runner given to the engine does not see their
// commands.
class systemRunner : public Runner {
 public:
  base::Result<void> Run(base::Writer& w, std::string_view name,
                         const std::vector<std::string>& args) override {
    return system::RunStream(w, name, args);
  }
};

// The entries are filled by position, in the field order of Variant: the last three values are
// Setup, Teardown and Fetch, and nullptr leaves a step empty. Packages are listed under Debian's
// names and go through mapPackages before any use. Traefik is not among its variant's packages, so
// only the Fetch and Teardown steps put it on the host and take it off again.
const std::vector<Module> kModules = {
    {"web",
     "Web server",
     "HTTP server stack. Pick one profile.",
     true,
     {
         {"nginx",
          "Nginx + PHP-FPM (lightest)",
          "Nginx serves directly. Fast; no .htaccess.",
          {"nginx"},
          {},
          {},
          nullptr,
          nullptr,
          nullptr},
         {"apache",
          "Apache (standalone)",
          "Apache serves directly. .htaccess out of the box.",
          {"apache2"},
          {},
          {},
          nullptr,
          nullptr,
          nullptr},
         {"nginx-apache",
          "Nginx (frontend) + Apache (backend)",
          "Nginx terminates TLS & serves static; Apache runs PHP + .htaccess.",
          {"nginx", "apache2"},
          {},
          {},
          nullptr,
          nullptr,
          nullptr},
         {"haproxy-apache",
          "HAProxy (frontend) + Apache (backend)",
          "HAProxy front (TLS passthrough); Apache runs PHP + .htaccess.",
          {"haproxy", "apache2"},
          {},
          {},
          nullptr,
          nullptr,
          nullptr},
         {"traefik-apache",
          "Traefik (frontend) + Apache (backend)",
          "Traefik front (auto-TLS); Apache runs PHP + .htaccess. Traefik binary is fetched (not "
          "apt).",
          {"apache2"},
          {},
          {},
          nullptr,
          RemoveTraefik,
          FetchTraefik},
     }},
};

// The pointer goes into the module's own Variants, so it is valid only as long as that module is.
// Null is a normal answer, as a stored record may name a variant the module does not list.
const Variant* findVariant(const Module& m, std::string_view key) {
  for (const Variant& v : m.Variants) {
    if (v.Key == key) return &v;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<Runner> SystemRunner() { return std::make_unique<systemRunner>(); }

const std::vector<Module>& Modules() { return kModules; }

const Module* FindModule(std::string_view key) {
  for (const Module& m : kModules) {
    if (m.Key == key) return &m;
  }
  return nullptr;
}

// Inside the initialisers the names in parentheses mean the parameters, not the members of the
// same name. An empty mapPackages selects the default mapper. The store is held by reference and
// must outlive the engine.
Engine::Engine(state::Store& store, std::unique_ptr<Runner> runner, PackageMapper mapPackages)
    : store(store),
      runner(std::move(runner)),
      mapPackages(mapPackages ? std::move(mapPackages) : PackageMapper(system::BrelvaneStackPkgs)) {
}

// Engine holds a mutex and can be neither copied nor moved; this return works because the object
// is built directly in the caller's variable.
Engine NewEngine(state::Store& store) { return Engine(store, SystemRunner()); }

// Takes no lock, which lets Install and Uninstall call it while they hold mu, a mutex that cannot
// be locked twice. A record that cannot be read looks the same as none: Install then removes
// nothing first, and Uninstall refuses.
std::optional<Manifest> Engine::Status(std::string_view moduleKey) const {
  auto m = state::Load<Manifest>(store, "modules", moduleKey);
  if (!m) return std::nullopt;
  return *m;
}

base::Result<Manifest> Engine::Install(const Module& module, std::string_view variantKey,
                                       base::Writer& log, const Step& serving) {
  const Variant* v = findVariant(module, variantKey);
  if (v == nullptr) return base::Err("unknown variant {}", base::Quote(variantKey));
  // Both mutexes are taken together, without risk of deadlock between them, and held to the end.
  // The variant's steps and the serving callback therefore run with ApplyMutex held, and no
  // drop-in apply can test or reload Apache in between.
  std::scoped_lock lock(mu, ApplyMutex());

  std::vector<std::string> pkgs =
      v->Packages.empty() ? std::vector<std::string>{} : mapPackages(v->Packages);
  auto cur = Status(module.Key);
  // A package the host has that no manifest of the panel's names is the host's own: the panel
  // uses it, and never purges it.
  std::vector<std::string> brought;
  for (const std::string& p : pkgs) {
    // With no record and apache2 already on the host, installing "nginx-apache" under unmapped
    // names gives brought = {nginx}. On a repeated install dpkg has nginx too, but the record
    // names it, so it stays counted as the panel's.
    if ((cur && contains(cur->Packages, p)) || !dpkgInstalled(p)) brought.push_back(p);
  }
  // What the new variant needs comes first: a source that cannot deliver it must not find the
  // running variant already gone. The variant's own fetch goes before the packages, as it can
  // refuse at once (nothing pinned to check a download against).
  Step setup = v->Setup;
  if (v->Fetch) {
    engineLog(log, fmt::format("==> fetching what {} needs\n", v->Key));
    auto fetched = v->Fetch(log);
    if (!fetched) return base::Err(fetched.error().Wrap("setup"));
    // The fetched step replaces Setup. It also holds whatever the fetch left on disk, so it has to
    // live until it has run.
    setup = std::move(*fetched);
  }
  if (!pkgs.empty()) TRY(aptFetch(pkgs, log));
  bool purged = false;
  // Installing the recorded variant again skips the removal and simply runs the install steps over
  // what is there.
  if (cur && module.Exclusive && cur->Variant != v->Key) {
    engineLog(log, fmt::format("==> switching: removing current variant {}\n",
                               base::Quote(cur->Variant)));
    // What the new variant installs again stays: switching from a front end over Apache to
    // Apache alone must keep Apache, its drop-ins and its modules.
    Keep keep{pkgs, v->Services, {}};
    for (const auto& f : v->Files) keep.files.push_back(f.Path);
    auto removed = removeManifest(&module, *cur, keep, log);
    if (!removed) {
      return base::Err(
          removed.error().Wrap(fmt::format("switch: removing {}", base::Quote(cur->Variant))));
    }
    purged = *removed;
  }
  if (!pkgs.empty()) TRY(aptInstall(pkgs, log));
  if (setup) {
    engineLog(log, fmt::format("==> running setup for {}\n", v->Key));
    if (auto r = setup(log); !r) return base::Err(r.error().Wrap("setup"));
  }
  // Only once the new variant's packages are in: what the purged ones pulled in and the new
  // ones need as well stays.
  if (purged) aptAutoremove(log);
  // The record gets brought, not pkgs, so a later removal never takes the host's own packages for
  // the panel's. InstalledAt stays unset until the services have been enabled.
  Manifest m{module.Key, v->Key, brought, v->Services, {}, {}};
  for (const reconcile::Artifact& f : v->Files) {
    if (auto r = f.Apply(); !r) return base::Err(r.error().Wrap(fmt::format("write {}", f.Path)));
    engineLog(log, fmt::format("==> wrote {}\n", f.Path));
    m.Files.push_back(f.Path);
  }
  for (const std::string& svc : v->Services) {
    engineLog(log, fmt::format("==> enabling service {}\n", svc));
    if (!runner->Run(log, "systemctl", {"enable", "--now", svc})) {
      return base::Err("enable {} failed", svc);
    }
  }
  m.InstalledAt = base::Time::Now();
  TRY(state::Save(store, "modules", module.Key, m));
  // The servers are configured for the variant the record names, so the record changes first
  // and goes back when they do not serve.
  if (serving) {
    if (auto r = serving(log); !r) {
      engineLog(log, fmt::format("!! {} does not serve — {} stays recorded as {}\n", v->Key,
                                 module.Key, cur ? base::Quote(cur->Variant) : "not installed"));
      // What the attempt installed stays the panel's, so that a later switch may remove it.
      Manifest was = cur.value_or(Manifest{});
      // Example: the record says nginx with package nginx, and a switch to "haproxy-apache"
      // brought haproxy and apache2 but does not serve. The record keeps variant nginx and now
      // lists all three packages. That nginx may already be purged does no harm, since
      // removeManifest skips names dpkg does not know.
      for (const std::string& p : brought)
        if (!contains(was.Packages, p)) was.Packages.push_back(p);
      // Only the record goes back here; packages purged for the switch are not installed again.
      auto back = cur ? state::Save(store, "modules", module.Key, was)
                      : store.Delete("modules", module.Key);
      if (!back) {
        return base::Err("{} (and the record could not be put back: {})", r.error().message(),
                         back.error().message());
      }
      return base::Err(r.error());
    }
  }
  engineLog(log, fmt::format("==> done: {} = {}\n", module.Key, v->Key));
  return m;
}

base::Result<void> Engine::aptFetch(const std::vector<std::string>& pkgs, base::Writer& log) {
  engineLog(log, "==> apt-get update\n");
  if (!runner->Run(log, "apt-get", {"update"})) return base::Err("apt-get update failed");
  engineLog(log, fmt::format("==> downloading packages: {}\n", base::FormatList(pkgs)));
  // Apart from --download-only, these options must match those in aptInstall. If only one of them
  // left out recommended packages, the set downloaded here would differ from the set installed
  // after the old variant is gone.
  std::vector<std::string> args = {"install", "-y", "--no-install-recommends", "--download-only"};
  args.insert(args.end(), pkgs.begin(), pkgs.end());
  if (!runner->Run(log, "apt-get", args)) return base::Err("apt-get install failed");
  return {};
}

base::Result<void> Engine::aptInstall(const std::vector<std::string>& pkgs, base::Writer& log) {
  // The guard lives until this function returns, on success or failure. It thus covers the package
  // scripts apt runs, and is gone before Install enables the services itself.
  system::ServiceStartGuard denial(log);
  engineLog(log, fmt::format("==> installing packages: {}\n", base::FormatList(pkgs)));
  std::vector<std::string> args = {"install", "-y", "--no-install-recommends"};
  args.insert(args.end(), pkgs.begin(), pkgs.end());
  if (!runner->Run(log, "apt-get", args)) return base::Err("apt-get install failed");
  return {};
}

// Both callers run this only after removeManifest has reported a purge.
void Engine::aptAutoremove(base::Writer& log) {
  engineLog(log, "==> apt-get autoremove -y --purge\n");
  (void)runner->Run(log, "apt-get", {"autoremove", "-y", "--purge"});
}

// Whether dpkg has the package in some installed state (configuration files included); apt
// refuses a whole purge when one of its names is unknown.
bool Engine::dpkgKnows(const std::string& pkg) {
  base::StringWriter out;
  if (!runner->Run(out, "dpkg-query", {"-W", "-f=${db:Status-Abbrev}", pkg})) return false;
  std::string_view s = base::TrimSpace(out.str());
  // The second letter is the package's present state: "ii" is installed, "rc" has only its
  // configuration files left, "un" is not installed. The length check covers empty output.
  return s.size() >= 2 && s[1] != 'n';
}

bool Engine::dpkgInstalled(const std::string& pkg) {
  base::StringWriter out;
  if (!runner->Run(out, "dpkg-query", {"-W", "-f=${db:Status-Abbrev}", pkg})) return false;
  // Stricter than dpkgKnows: "rc" is known, and so can be purged, but does not count as a package
  // the host has.
  return base::TrimSpace(out.str()).starts_with("ii");
}

// Works from the outside in: services stop first, then come teardown, files and packages. Failures
// before the purge are ignored, so a half-removed arrangement can be removed again; only a failed
// purge is an error. Whatever keep names is left alone.
base::Result<bool> Engine::removeManifest(const Module* mod, const Manifest& m, const Keep& keep,
                                          base::Writer& log) {
  for (const std::string& svc : m.Services) {
    if (contains(keep.services, svc)) continue;
    engineLog(log, fmt::format("==> disabling service {}\n", svc));
    (void)runner->Run(log, "systemctl", {"disable", "--now", svc});
  }
  if (mod != nullptr) {
    // The teardown is looked up by the recorded variant name; if the module no longer lists that
    // variant, the step is skipped and the rest of the removal goes on.
    if (const Variant* v = findVariant(*mod, m.Variant); v && v->Teardown) {
      engineLog(log, fmt::format("==> teardown for {}\n", v->Key));
      (void)v->Teardown(log);
    }
  }
  for (const std::string& f : m.Files) {
    if (!contains(keep.files, f)) ::unlink(f.c_str());
  }
  // A package the host had before the panel stays, but the arrangement that used it goes: its
  // server, configured for the panel's sites, must not go on serving them beside the new one.
  auto keepHostsOwn = [&](const std::string& p) {
    engineLog(log, fmt::format("==> keeping {}: the host had it before the panel; stopping its "
                               "service, which the new arrangement does not use\n",
                               p));
    (void)runner->Run(log, "systemctl", {"disable", "--now", p});
  };
  // A manifest an earlier panel saved may name a package the host had before the panel.
  const ledger::Host host = ledger::HostBefore();
  std::vector<std::string> purge;
  for (const std::string& p : m.Packages) {
    if (contains(keep.packages, p) || !dpkgKnows(p)) continue;
    // The binary search needs host.Packages to be sorted.
    if (std::binary_search(host.Packages.begin(), host.Packages.end(), p)) {
      keepHostsOwn(p);
      continue;
    }
    purge.push_back(p);
  }
  // The host's own packages the arrangement used, which its record does not name.
  if (mod != nullptr) {
    if (const Variant* v = findVariant(*mod, m.Variant)) {
      for (const std::string& p : mapPackages(v->Packages)) {
        // Example: the host had apache2, and "nginx-apache" was installed with only nginx on
        // record. On a switch to "nginx", apache2 is neither kept nor recorded, yet installed, so
        // its service is disabled while the package stays. Recorded packages are left out because
        // the loop above has dealt with them.
        if (!contains(keep.packages, p) && !contains(m.Packages, p) && dpkgInstalled(p))
          keepHostsOwn(p);
      }
    }
  }
  // With nothing to purge, false also tells the caller to skip autoremove.
  if (purge.empty()) return false;
  engineLog(log, fmt::format("==> purging packages: {}\n", base::FormatList(purge)));
  std::vector<std::string> args = {"purge", "-y"};
  args.insert(args.end(), purge.begin(), purge.end());
  if (!runner->Run(log, "apt-get", args)) return base::Err("apt-get purge failed");
  return true;
}

base::Result<void> Engine::Uninstall(std::string_view moduleKey, base::Writer& log) {
  std::scoped_lock lock(mu, ApplyMutex());
  auto m = Status(moduleKey);
  if (!m) return base::Err("module {} is not installed", base::Quote(moduleKey));
  // The empty Keep means nothing is spared for a successor. The record is deleted only after the
  // removal succeeded, so after a failed purge Uninstall can be called again.
  if (TRY(removeManifest(FindModule(moduleKey), *m, {}, log))) aptAutoremove(log);
  engineLog(log, fmt::format("==> removed module {}\n", moduleKey));
  return store.Delete("modules", moduleKey);
}

void RecoverServiceStartDenial(base::Writer& log) { system::RecoverServiceStartGuard(log); }

void RecoverServiceStartDenial() {
  base::StringWriter out;
  RecoverServiceStartDenial(out);
  std::string_view text = out.str();
  // Each line becomes its own log entry: "a\nb" gives "a" and then "b", as a last line without a
  // newline is taken whole. The view points into out, which must outlive the loop.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    base::LogLine("webstack: " + std::string(text.substr(0, nl)));
    text = nl == std::string_view::npos ? "" : text.substr(nl + 1);
  }
}

std::function<TraefikRelease()>& TraefikDownload() {
  // Created on first use, so code that sets it during start-up does not depend on the order in
  // which source files are initialised.
  static std::function<TraefikRelease()> source;
  return source;
}

namespace {

// The digest as pinned: trimmed, lower case; empty when it is not 64 hexadecimal digits.
std::string pinnedDigest(std::string_view text) {
  std::string d(base::TrimSpace(text));
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char may hold. Lowering comes before the check because the computed digest is compared
  // as lower-case text.
  std::transform(d.begin(), d.end(), d.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  bool hex = d.size() == 64 && std::all_of(d.begin(), d.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
             });
  return hex ? d : "";
}

// A temporary directory, removed with its contents when the last holder lets it go.
struct TempDir {
  explicit TempDir(std::string path) : path(std::move(path)) {}
  // A copy would delete the directory while the other object still used it; sharing goes through a
  // shared_ptr instead.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string path;
  ~TempDir() {
    std::error_code ec;
    // The error_code form does not report file-system errors by throwing, which in a destructor
    // would end the process.
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

base::Result<Step> FetchTraefik(base::Writer& log) {
  // The first call only asks whether a source is set; the second pair of parentheses calls it. The
  // release is read once, so version, address and digest belong together for the whole fetch.
  const TraefikRelease rel = TraefikDownload() ? TraefikDownload()() : TraefikRelease{};
  const std::string archiveName = fmt::format("traefik_{}_linux_amd64.tar.gz", rel.Version);
  // Nothing unchecked is ever run as root: without a digest to compare, nothing is fetched.
  if (base::TrimSpace(rel.SHA256).empty()) {
    return base::Err(
        "no SHA-256 digest is pinned for traefik {}: set {} in the configuration to the SHA-256 of "
        "{} — nothing was changed",
        rel.Version, kTraefikDigestSetting, archiveName);
  }
  const std::string pinned = pinnedDigest(rel.SHA256);
  if (pinned.empty()) {
    return base::Err("{} is not a SHA-256 digest (64 hexadecimal digits) — nothing was changed",
                     kTraefikDigestSetting);
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "traefik-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl itself, so from here on tmpl is the real directory name.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Err(base::ErrnoError("mkdtemp " + tmpl));
  // Takes ownership straight after creation, so each error return below removes the directory and
  // a rejected archive with it.
  auto dir = std::make_shared<const TempDir>(tmpl);
  const std::string archive = tmpl + "/t.tgz";
  const std::string url = rel.BaseURL + fmt::format("/traefik/traefik/releases/download/{}/{}",
                                                    rel.Version, archiveName);
  if (!system::RunStream(log, "curl", {"-fSL", url, "-o", archive})) {
    return base::Err("download traefik failed");
  }
  auto data = base::ReadFile(archive);
  // An unreadable archive gives an empty digest, which cannot equal the 64 digits of pinned, so a
  // read failure ends as a mismatch.
  std::string digest = data ? base::HexEncode(base::SHA256(*data)) : "";
  if (digest != pinned) {
    engineLog(log, fmt::format("!! the traefik archive's SHA-256 {} is not the pinned {} ({})\n",
                               digest, pinned, kTraefikDigestSetting));
    return base::Err("download traefik failed");
  }
  // Only the member named traefik is unpacked, and only after the digest matched.
  if (!system::RunStream(log, "tar", {"-xzf", archive, "-C", tmpl, "traefik"})) {
    return base::Err("extract traefik failed");
  }
  // The captured dir keeps the extracted file alive after this function returns. Copies of the
  // step share the directory, and it is removed when the last copy goes, whether or not the step
  // ever ran.
  return Step([dir, version = rel.Version](base::Writer& log) -> base::Result<void> {
    if (!system::RunStream(log, "install",
                           {"-m", "0755", dir->path + "/traefik", "/usr/local/bin/traefik"})) {
      return base::Err("install traefik binary failed");
    }
    engineLog(log, fmt::format("==> traefik {} installed to /usr/local/bin/traefik\n", version));
    return {};
  });
}

base::Result<void> InstallTraefik(base::Writer& log) {
  Step install = TRY(FetchTraefik(log));
  return install(log);
}

// Reports success whatever was missing, so it also works on a partly installed Traefik. The
// service is stopped while its unit file still exists, and daemon-reload comes last so that
// systemd notices the file is gone.
base::Result<void> RemoveTraefik(base::Writer& log) {
  (void)system::RunStream(log, "systemctl", {"disable", "--now", "traefik"});
  ::unlink("/usr/local/bin/traefik");
  ::unlink("/etc/systemd/system/traefik.service");
  std::error_code ec;
  std::filesystem::remove_all("/etc/traefik", ec);
  (void)system::RunStream(log, "systemctl", {"daemon-reload"});
  return {};
}

}  // namespace panel::webstack
