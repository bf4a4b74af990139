#pragma once
// The first-run wizard (/app/setup): the page an administrator of a fresh host lands on, the
// view it is built from, and its submission, which makes the quick local changes at once (host
// name, addresses, profile, nameservers, configuration) and hands every install and wait to
// the job "First-run setup" (package setup). The `setup` section's flag `complete` is set at
// start-up for a host already in use (migrateSetupComplete) and by the submission.
//
//   SetupPage page({.cfg = cfg, .store = store, .jobs = jobs, .kit = kit, .dns = dns,
//                   .plans = plans, .runner = runner, .ops = ops});
//   handle("/app/setup", requireAuth(... &SetupPage::handleSetup));

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/auth/session.h"
#include "internal/config/config.h"
#include "internal/dns/manager.h"
#include "internal/httpd/http.h"
#include "internal/job/manager.h"
#include "internal/plan/plan.h"
#include "internal/setup/runner.h"
#include "internal/state/state.h"
#include "internal/sysinfo/sysinfo.h"
#include "internal/tmpl/tmpl.h"

namespace panel::server {

class PageKit;
class WebServerFacts;

// Start-up step: when setup.complete is false but the host is already in use (accounts, an
// installed mail, FTP, antivirus or memcached, a database or DNS server record, or nginx,
// Apache, HAProxy or Traefik installed), marks setup complete and saves the configuration; a
// failed save is tried again at the next start.
void migrateSetupComplete(config::Config& cfg, const state::Store& store, WebServerFacts& web);
// Whether the mail host name follows the panel's: unset, or still the panel's own (a new
// configuration starts with both set to the host's name), so that the wizard's new host name
// becomes the mail host name too.
bool mailFollowsPanel(const config::Config& c);

// A choice of the wizard's catalogues.
struct Choice {
  std::string Key, Title, Note;
};

struct SetupIPRow {
  std::string Addr;
  bool Shared = false;
};

struct SetupView {
  std::string OS, RAMGiB;
  int64_t Cores = 0;
  std::string DiskFree;
  std::string AdminFirst, AdminLast, AdminEmail;
  std::string Hostname, MainIP;
  std::vector<std::string> IPs;
  std::vector<SetupIPRow> IPRows;
  std::string Domain;
  std::string NS1Host, NS1IP, NS2Host, NS2IP;
  std::string WebSel;
  bool PHP = false;
  std::string DBSel, DNSSel;
  bool Mail = false;
  std::string MailStackSel;
  bool Webmail = false;
  std::string WebmailHost, FirewallSel, SSLMode, ACMEEmail;
  std::vector<Choice> WebVariants, DBEngines, DNSVariants, MailStacks, Presets;
  // Not of the view proper: the port "Open panel" leads to (panel.listen's).
  std::string PanelPort;
};
tmpl::Value ToValue(const SetupView& v);

// What the page reads of the host and of other areas; the server fills every entry, tests
// replace single ones.
struct SetupPageOps {
  std::function<sysinfo::Info()> hostFacts;
  std::function<std::string()> osPretty;
  // The server's detected IPv4 addresses.
  std::function<std::vector<std::string>()> serverIPs;
  // network.shared_ips, every plan's allowed addresses and all addresses for a plan open to all.
  std::function<std::vector<std::string>()> sharedIPSet;
  // The variant of the installed web module, "" for none; the web module's variants.
  std::function<std::string()> webVariant;
  std::function<std::vector<Choice>()> webVariants;
  std::function<std::vector<Choice>()> dbEngines;
  std::function<std::string()> dbInstalled;  // the installed engine's key, "" for none
  std::function<std::vector<Choice>()> readyMailStacks;
  std::function<bool()> phpInstalled;  // a panel PHP series is installed
  // The host name tool and the hosts file.
  std::function<base::Result<void>(std::string_view)> setHostname;
  std::function<base::Result<void>(std::string_view mainIP, std::string_view host)> setHostIdentity;
  // Keeps the panel's self-signed certificate covering the host name and addresses.
  std::function<void(const config::Config&)> ensureSelfSigned;
  std::function<std::string(const httpd::Request&)> clientIP;
};

struct SetupPageDeps {
  config::Store& cfg;
  state::Store& store;
  job::Manager& jobs;
  PageKit& kit;
  dns::Manager& dns;
  plan::Manager& plans;
  const setup::Runner& runner;
  SetupPageOps ops;
};

class SetupPage {
 public:
  explicit SetupPage(SetupPageDeps deps) : deps(std::move(deps)) {}

  void handleSetup(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  SetupView buildSetupView();

 private:
  void applySetup(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  // The host name set by the host's tool (empty when none was set or the tool refused it).
  std::string applySetupIdentity(std::string_view hostname, std::string_view mainIP);
  void applySetupSharedPlan(const std::vector<std::string>& shared);
  void applySetupAdminProfile(std::string_view first, std::string_view last,
                              std::string_view email);
  std::vector<setup::nsPair> applySetupNameservers(httpd::Request& r);
  std::string nameserverWithoutAddress(httpd::Request& r);
  void applySetupWebmailPrestart(const setup::setupSelections& sel);

  void fillSetupNameservers(SetupView& v);
  void fillSetupInstalled(SetupView& v);
  void fillSetupCatalogs(SetupView& v);
  // The first administrator: the first of auth.admin_users, "root" when there is none.
  std::string firstAdmin();

  SetupPageDeps deps;
};

}  // namespace panel::server
