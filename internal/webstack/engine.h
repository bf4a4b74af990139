#pragma once
// The module engine: installs, switches and removes one arrangement ("variant") of a pluggable
// host component ("module") with apt, and remembers what it installed in a manifest record of
// state kind "modules", so that the arrangement can be removed exactly or swapped for another.
// The one module is "web", whose five variants are the panel's web-server arrangements; the rest
// of the web subsystem learns the installed arrangement through Status("web").
//
//   webstack::Engine engine = webstack::NewEngine(store);
//   const webstack::Module* web = webstack::FindModule("web");
//   auto manifest = TRY(engine.Install(*web, "nginx-apache", jobLog));

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"
#include "internal/reconcile/reconcile.h"
#include "internal/state/state.h"

namespace panel::webstack {

// Runs host commands for the engine: output (standard output and error) goes to w; fails when
// the command cannot start or exits non-zero.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual base::Result<void> Run(base::Writer& w, std::string_view name,
                                 const std::vector<std::string>& args) = 0;
};

// The runner over system::RunStream (non-interactive apt environment, usual program lookup).
std::unique_ptr<Runner> SystemRunner();

// Extra installation or removal work of a variant; writes progress to the log.
using Step = std::function<base::Result<void>(base::Writer& log)>;
// Fetches and checks what a variant installs from outside the package sources, and returns the
// step that installs it. It runs before an installed variant is removed, so that a download
// that fails, or brings something other than what is pinned, leaves the running one serving.
using FetchStep = std::function<base::Result<Step>(base::Writer& log)>;

struct Variant {
  std::string Key, Title, Desc;
  std::vector<std::string> Packages;  // Debian names as declared; mapped before installing
  std::vector<std::string> Services;  // enabled after install, disabled on removal
  std::vector<reconcile::Artifact> Files;
  Step Setup;
  Step Teardown;
  // In place of Setup when set: fetched before anything is removed, installed where Setup runs.
  FetchStep Fetch;
};

struct Module {
  std::string Key, Title, Desc;
  bool Exclusive = false;  // at most one variant installed at a time
  std::vector<Variant> Variants;
};

// The modules the engine knows, in display order.
const std::vector<Module>& Modules();
// The module with that key, or null.
const Module* FindModule(std::string_view key);

// What an install put on the host (state kind "modules", record name = module key).
struct Manifest {
  std::string Module;
  std::string Variant;
  std::vector<std::string> Packages;  // as installed (after mapping)
  std::vector<std::string> Services;
  std::vector<std::string> Files;
  base::Time InstalledAt;

  template <class V>
  void fields(V& v) {
    v("Module", Module, "module");
    v("Variant", Variant, "variant");
    v("Packages", Packages, "packages");
    v("Services", Services, "services");
    v("Files", Files, "files");
    v("InstalledAt", InstalledAt, "installed_at");
  }
};

// Maps declared Debian package names to the names to install on this host.
using PackageMapper = std::function<std::vector<std::string>(const std::vector<std::string>&)>;

class Engine {
 public:
  // mapPackages defaults to system::BrelvaneStackPkgs, which keeps Debian's names on a host
  // whose package sources do not offer the panel's own stack packages.
  Engine(state::Store& store, std::unique_ptr<Runner> runner, PackageMapper mapPackages = {});

  // The stored manifest of the module; nullopt when there is none or it cannot be read.
  std::optional<Manifest> Status(std::string_view moduleKey) const;

  // Installs the variant, first removing another installed variant of an exclusive module
  // (purging only the packages the new variant does not need, and only those the panel brought).
  // Everything the variant needs is downloaded and checked before anything is removed: a
  // package source or release download that fails leaves the installed variant as it was.
  // The manifest names only the packages the panel brought: those dpkg did not have before, and
  // those the previous variant's manifest named. When serving fails (the servers do not take
  // their configuration), the stored manifest keeps the variant it had (naming the packages the
  // attempt installed as well) and serving's failure is returned.
  // Returns the saved manifest.
  base::Result<Manifest> Install(const Module& module, std::string_view variantKey,
                                 base::Writer& log, const Step& serving = {});

  // Removes the installed variant and deletes its manifest.
  base::Result<void> Uninstall(std::string_view moduleKey, base::Writer& log);

 private:
  struct Keep {
    std::vector<std::string> packages, services, files;
  };
  // apt-get update, then the packages downloaded (not installed) into apt's cache.
  base::Result<void> aptFetch(const std::vector<std::string>& pkgs, base::Writer& log);
  // Installs the packages (from the cache aptFetch filled) under the service-start denial.
  base::Result<void> aptInstall(const std::vector<std::string>& pkgs, base::Writer& log);
  // Purges the packages that nothing installed needs any more; a failure only shows in the log.
  void aptAutoremove(base::Writer& log);
  // mod is the module the manifest belongs to (for its teardown), or null. Answers whether
  // packages were purged.
  base::Result<bool> removeManifest(const Module* mod, const Manifest& m, const Keep& keep,
                                    base::Writer& log);
  bool dpkgKnows(const std::string& pkg);
  // Whether dpkg has the package installed with its files (not merely its configuration).
  bool dpkgInstalled(const std::string& pkg);

  state::Store& store;
  std::unique_ptr<Runner> runner;
  PackageMapper mapPackages;
  std::mutex mu;  // one variant change at a time, for the whole install or removal
};

// The engine over the system runner.
Engine NewEngine(state::Store& store);

// Removes a service-start denial that a crashed install left behind (only a file carrying the
// panel's marker) and puts back the administrator's own file that the install had moved aside.
// Run once at start-up, before any install.
void RecoverServiceStartDenial(base::Writer& log);
// The same, its lines going to the process log ("webstack: ...").
void RecoverServiceStartDenial();

// Where the Traefik executable comes from. The digest is pinned with the version: an archive
// whose SHA-256 differs is never extracted, and without a digest nothing is downloaded.
struct TraefikRelease {
  std::string Version = "v3.3.4";
  std::string BaseURL = "https://github.com";  // scheme and host of the release downloads
  std::string SHA256;                          // hex digest of the linux amd64 archive
};
// The configuration key an administrator fills with the digest.
inline constexpr const char* kTraefikDigestSetting = "web.traefik_release.sha256";
// The release the next Traefik download fetches, asked at every download: the application
// answers from its live configuration. Unset, the defaults above without a digest.
std::function<TraefikRelease()>& TraefikDownload();

// Downloads the pinned release, checks its digest and extracts the executable into a temporary
// directory; the step it returns installs it as /usr/local/bin/traefik (the directory goes with
// the step). The fetch of the "traefik-apache" variant.
base::Result<Step> FetchTraefik(base::Writer& log);
// FetchTraefik and its step at once.
base::Result<void> InstallTraefik(base::Writer& log);
// The teardown of the "traefik-apache" variant: its unit, executable and configuration go.
base::Result<void> RemoveTraefik(base::Writer& log);

}  // namespace panel::webstack
