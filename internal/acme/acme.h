#pragma once
// The acme.sh client wrapper: the only code of the panel that runs acme.sh. It installs the
// client from a pinned tag of its Git repository, registers the ACME account, issues
// certificates through the shared HTTP-01 webroot or through DNS-01 with a generated hook that
// calls back into the panel, has acme.sh copy issued files to their places with a reload
// command, removes domains and runs acme.sh's own renewal sweep. It keeps no state: everything
// lives in acme.sh's fixed directories. Every run goes through the stall watchdog and streams
// acme.sh's output into the caller's writer (as a rule a job log).
//
// The callback token reaches acme.sh and its hook only through the environment
// (PANEL_ACME_URL, PANEL_ACME_TOKEN): it never stands in a command line, in the hook file or in
// a stored reload command, so no process listing and no job log shows it.
//
//   acme::Client client(acme::Settings{});
//   TRY(client.IssueDNS({"example.com", "*.example.com"}, email, staging, {url, token}, log));
//   TRY(client.InstallCert("example.com", full, key, ca, staging,
//                          acme::acmeReloadCmd(acme::ReloadKind::SvcSSL, "example.com"),
//                          {url, token}, log));

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/system/process.h"

namespace panel::acme {

// Fixed paths; they do not follow the panel root.
inline constexpr const char* kHome = "/var/lib/panel/acme.sh";
inline constexpr const char* kProgram = "/var/lib/panel/acme.sh/acme.sh";
inline constexpr const char* kConfigHome = "/var/lib/panel/acme.sh/data";
inline constexpr const char* kCertHome = "/var/lib/panel/acme.sh/certs";
inline constexpr const char* kWebroot = "/var/lib/panel/acme";
inline constexpr const char* kHookPath = "/var/lib/panel/acme.sh/dnsapi/dns_panel.sh";
inline constexpr const char* kScratch = "/tmp/panel-acme-src";

// The endpoints and the pinned release of acme.sh; settings of the installation.
struct Settings {
  // The ACME directories acme.sh's "letsencrypt" and "letsencrypt_test" stand for; their host
  // names place the account marker.
  std::string ProductionDirectory = "https://acme-v02.api.letsencrypt.org/directory";
  std::string StagingDirectory = "https://acme-staging-v02.api.letsencrypt.org/directory";
  // The acme.sh Git repository, the tag that is cloned and the commit that tag must be.
  std::string Repository = "https://github.com/acmesh-official/acme.sh.git";
  std::string Tag = "3.1.0";
  // Empty refuses Install: the commit of Tag has to be checked by whoever pins the release.
  std::string Commit;
  // The stall watchdog: a check every Poll, a kill after Idle without output or CPU time.
  std::chrono::nanoseconds Poll = std::chrono::seconds(30);
  std::chrono::nanoseconds Idle = std::chrono::minutes(20);
};

// Where acme.sh's hook and the stored reload commands call back into the panel: the DNS
// endpoint's URL (the deploy endpoint sits beside it) and the process's token.
struct Callback {
  std::string URL;
  std::string Token;
};

// The kinds of the deploy endpoint.
enum class ReloadKind { Web, Mail, SvcSSL };
std::string_view kindName(ReloadKind k);

// The reload command acme.sh stores with an installed certificate: a POST to the deploy
// endpoint next to $PANEL_ACME_URL with the kind, the domain (single-quoted for the shell) and
// $PANEL_ACME_TOKEN read from standard input, so that the stored command holds no token and
// works again after a restart, when the renewal sweep passes the new process's token. Always
// exits with success.
std::string acmeReloadCmd(ReloadKind kind, std::string_view domain);

// The DNS-01 hook acme.sh sources as "dns_panel".
std::string hookScript();

// text in single quotes for a POSIX shell.
std::string shellQuote(std::string_view text);

class Client {
 public:
  // Runs a prepared command under the stall watchdog; tests replace it.
  using Runner = std::function<base::Result<void>(
      system::Cmd, const std::function<int64_t()>& progress, std::chrono::nanoseconds poll,
      std::chrono::nanoseconds idle)>;

  explicit Client(Settings s = {}, Runner r = {});

  const Settings& settings() const { return cfg; }
  // acme.sh's name of the CA: "letsencrypt" or "letsencrypt_test".
  static std::string_view caName(bool staging);
  // Whether acme.sh's program exists.
  bool Installed() const;
  // Whether acme.sh keeps an account for the CA.
  bool Registered(bool staging) const;
  base::Result<void> Install(base::Writer& w);
  base::Result<void> RegisterAccount(std::string_view email, bool staging, base::Writer& w);
  base::Result<void> Issue(const std::vector<std::string>& domains, std::string_view email,
                           bool staging, base::Writer& w);
  base::Result<void> IssueDNS(const std::vector<std::string>& domains, std::string_view email,
                              bool staging, const Callback& cb, base::Writer& w);
  // cb reaches the reload command, which acme.sh runs at once.
  base::Result<void> InstallCert(std::string_view domain, std::string_view fullchain,
                                 std::string_view key, std::string_view ca, bool staging,
                                 std::string_view reloadCmd, const Callback& cb, base::Writer& w);
  base::Result<void> Remove(std::string_view domain, bool staging, base::Writer& w);
  // acme.sh's sweep over what is due; renewed is set when its output shows a renewal, also
  // beside an error.
  struct Sweep {
    bool Renewed = false;
    base::Result<void> Err;
    // The certificates (by their main domain) whose renewal failed ("Error renew <domain>.").
    std::vector<std::string> Failed;
  };
  Sweep RenewDue(const Callback& cb, base::Writer& w);
  // "--uninstall-cronjob", output dropped, result ignored.
  void UninstallCron();

 private:
  std::vector<std::string> args(std::vector<std::string> rest) const;
  base::Result<void> run(std::vector<std::string> argv, base::Writer& w, const Callback* cb,
                         std::string cwd = {}, std::string program = kProgram);
  Settings cfg;
  Runner runner;
};

// Writes the hook file (mode 0755).
base::Result<void> writeHook();

// The host name of an ACME directory URL, without port.
std::string directoryHost(std::string_view url);

}  // namespace panel::acme
