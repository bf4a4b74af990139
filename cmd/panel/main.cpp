// The panel service: parses its command line, prepares the root directory, builds the
// application object and serves HTTPS until SIGINT or SIGTERM.

#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "build_version.h"
#include "cmd/panel/startup.h"
#include "internal/allocator/allocator.h"
#include "internal/appsvc/lifecycle.h"
#include "internal/base/file.h"
#include "internal/base/flag.h"
#include "internal/base/go_format.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/httpd/server.h"
#include "internal/mail/localident.h"
#include "internal/mail/loginpolicy.h"
#include "internal/mail/sendercheck.h"
#include "internal/migrate/migrate.h"
#include "internal/server/network/network_page.h"
#include "internal/server/server.h"
#include "internal/server/sites/php.h"
#include "internal/system/system.h"
#include "internal/tlsutil/tlsutil.h"
#include "internal/web/devmode.h"

namespace {

using panel::base::Fatalf;
using panel::base::Logf;

// The grace period of a graceful shutdown.
constexpr auto kShutdownGrace = std::chrono::seconds(10);

// The command line of panel.
struct Flags {
  std::string root;
  bool version = false;
  bool uninstall = false;
  bool purge = false;
  std::string fixAppSockets;
};

// Declares the panel's flags on set, to be stored in flags.
void declareFlags(panel::base::FlagSet& set, Flags& flags) {
  set.StringVar(&flags.root, "root", "/opt/panel", "panel root directory");
  set.BoolVar(&flags.version, "version", false, "print version and exit");
  set.BoolVar(&flags.uninstall, "uninstall", false,
              "reverse panel-installed subsystems (via the install ledger) and exit");
  set.BoolVar(&flags.purge, "purge", false,
              "with --uninstall: also remove user data (databases, signatures)");
  set.StringVar(
      &flags.fixAppSockets, "fix-app-sockets", "",
      "give the application sockets in this directory to the web server's group and exit");
}

// The socket permission service of an account's applications: each socket of the directory
// gets the group www-data and mode 0660; links and other files are left alone.
int fixAppSockets(const std::string& dir) {
  if (!dir.starts_with("/run/panel/app/") || dir.find("..") != std::string::npos) {
    std::fprintf(stderr, "fix-app-sockets: %s is not an application socket directory\n",
                 dir.c_str());
    return 2;
  }
  struct group* g = ::getgrnam("www-data");
  if (!g) {
    std::fprintf(stderr, "fix-app-sockets: no group www-data\n");
    return 1;
  }
  auto n = panel::appsvc::FixSockets(dir, g->gr_gid);
  if (!n) {
    std::fprintf(stderr, "fix-app-sockets: %s\n", n.error().message().c_str());
    return 1;
  }
  return 0;
}

std::string absoluteRoot(const std::string& root) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(root, ec);
  if (ec) Fatalf("resolve root: {}", ec.message());
  std::string clean = abs.lexically_normal().string();
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  panel::base::FlagSet set(argv[0], panel::base::ErrorHandling::kExit);
  declareFlags(set, flags);
  // A command line that does not parse has already ended the process.
  panel::base::Ignore(set.Parse(std::vector<std::string>(argv + 1, argv + argc)));

  if (flags.version) {
    std::printf("%s\n", PANEL_BUILD_VERSION);
    return 0;
  }
  if (!flags.fixAppSockets.empty()) return fixAppSockets(flags.fixAppSockets);
  std::string root = absoluteRoot(flags.root);
  if (flags.uninstall || flags.purge) return panel::entry::runUninstall(root, flags.purge);

  // The signals are taken by sigwait below; every thread started from here on inherits the
  // mask, so none of them is ended by the signal's default action.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Logf("Brelvane Panel {} starting", PANEL_BUILD_VERSION);
  if (const std::string& dev = panel::web::DevDir(); !dev.empty())
    Logf("PANEL_DEV: templates and /static are read from {}, not from the binary", dev);
  panel::server::SetBuildVersion(PANEL_BUILD_VERSION);
  if (auto made = panel::entry::ensureLayout(root); !made)
    Fatalf("prepare layout: {}", made.error().message());
  // Dovecot asks this service whether a client address may try another mailbox password, and
  // refuses every login it gets no answer for. It reads nothing but its key file under the root,
  // so it answers from here on rather than once the configuration is read and the application
  // built, which takes long on a large host.
  panel::mail::LoginPolicyService::Options loginPolicyOpts;
  loginPolicyOpts.KeyPath =
      panel::base::CleanPath(root + "/" + std::string(panel::mail::kLoginPolicyKeyFile));
  auto loginPolicy = panel::mail::LoginPolicyService::Start(std::move(loginPolicyOpts));
  if (!loginPolicy) Logf("warning: mail: {}", loginPolicy.error().message());
  // The answer is for package installs, which no request starts within the first moments: it is
  // given beside the start (debconf-set-selections takes a tenth of a second on a host that
  // lacks it) rather than before the first page.
  std::jthread aptAnswer([] { panel::system::EnsureNoninteractiveApt(); });
  auto loaded = panel::config::Load(root);
  if (!loaded) Fatalf("load config: {}", loaded.error().message());
  panel::config::Config cfg = std::move(*loaded);
  const std::string pamService = cfg.Auth.PAMService;
  if (auto pam = panel::entry::ensurePAMService(panel::entry::kPAMDir, pamService); !pam)
    Logf("warning: could not install PAM service {}: {}", panel::base::Quote(pamService),
         pam.error().message());
  if (cfg.TLS.Mode == "self-signed") {
    if (auto tls = panel::tlsutil::EnsureSelfSigned(cfg.Path(cfg.TLS.Cert), cfg.Path(cfg.TLS.Key),
                                                    cfg.Panel.Hostname, cfg.Panel.IPs);
        !tls)
      Fatalf("tls: {}", tls.error().message());
  }
  std::string certPath = cfg.Path(cfg.TLS.Cert);
  std::string keyPath = cfg.Path(cfg.TLS.Key);
  std::string listen = cfg.Panel.Listen;
  // The start-up data migrations run once the listener answers (with the upgrade page while
  // they last): on a large host the first start after an upgrade moves many files.
  auto built = panel::server::New(std::move(cfg), {.DeferMigrations = true});
  if (!built) Fatalf("server: {}", built.error().message());
  std::unique_ptr<panel::server::Server> srv = std::move(*built);
  panel::server::startPHPServices(srv->cfg, *srv->phpRegistry);
  // Programs of this host send mail only as their own account's domains: the mail servers ask
  // these services which login is behind a loopback client.
  auto ident = panel::mail::IdentService::Start({});
  if (!ident) Logf("warning: mail: {}", ident.error().message());
  auto senderPolicy = panel::mail::SenderPolicyService::Start({});
  if (!senderPolicy) Logf("warning: mail: {}", senderPolicy.error().message());
  // All panel routing (source routing, routes, rules, tables, VLANs) once at start, beside
  // serving; joined when the program ends.
  std::jthread netBoot([p = srv->networkPage.get()] { p->sourceRouteBootApply(); });

  panel::httpd::Server https({.Addr = listen,
                              .Handler = srv->Handler(),
                              .GetCertificate = panel::tlsutil::ReloadingCert(certPath, keyPath),
                              .ReadHeaderTimeout = std::chrono::seconds(10)});
  std::thread serving([&] {
    if (auto served = https.ListenAndServeTLS();
        !served && !panel::httpd::IsServerClosed(served.error()))
      Fatalf("serve: {}", served.error().message());
  });
  serving.detach();
  if (!srv->upgrade->Finished())
    Logf("finishing the upgrade; until it is done every page is the upgrade's progress");
  // Signals stay pending meanwhile: a shutdown waits until the migrations end rather than cut
  // a file's move short.
  srv->FinishUpgrade();
  // New may have filled in the addresses; the published configuration has them.
  auto current = srv->cfg.Get();
  Logf("panel listening on https://{} (IPs: {}), auth via PAM service {}", current->Panel.Listen,
       panel::base::FormatList(current->Panel.IPs), panel::base::Quote(current->Auth.PAMService));

  panel::allocator::WaitForSignal(stop);
  Logf("shutting down");
  // Later signals stay blocked and pending: they cannot shorten the grace period.
  auto [ctx, cancel] = panel::base::Context().WithTimeout(kShutdownGrace);
  (void)https.Shutdown(ctx);
  cancel();
  // Background tasks and handlers still running end with the process, not one by one.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}
