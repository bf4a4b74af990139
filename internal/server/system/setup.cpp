/*
 * Serves the first-run wizard and turns its submission into host changes, configuration and one
 * background install job. Showing the page gathers host facts, the stored configuration and what
 * is installed into a view, filling gaps with proposals such as nameserver names. A submission is
 * checked first, then the quick changes (host name, addresses, plan, profile, nameservers) are
 * made within the request, and the slow installs go to a job that receives a copy of the choices.
 * The Setup.Complete flag ties it together: it selects the page, blocks a second submission and is
 * set as soon as the job has been started. A migration sets the same flag for a host that is
 * already in use.
 */
#include "internal/server/system/setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/server/facts.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"
#include "internal/server/userprefs.h"
#include "internal/server/version.h"
#include "internal/setup/names.h"
#include "internal/web/page.h"

namespace panel::server {
namespace {

constexpr std::string_view kSetupDone = "Setup is already complete — this panel is configured.";
// The host facts count in KB, and 1024 * 1024 of them make one GiB.
constexpr double kKBPerGiB = 1048576.0;
// The state kind of the DNS subsystem's managed zones, one record per zone named by the zone.
constexpr std::string_view kZoneKind = "dnszones";

std::string trimmed(httpd::Request& r, std::string_view key) {
  return std::string(base::TrimSpace(r.FormValue(key)));
}

// A browser sends "on" for a ticked box without a value of its own and nothing for an unticked
// one, so a missing field reads as off.
bool switchOn(httpd::Request& r, std::string_view key) { return r.FormValue(key) == "on"; }

// Every posted value of key, in order.
std::vector<std::string> allValues(httpd::Request& r, std::string_view key) {
  const std::vector<std::string>* v = r.PostForm.Find(key);
  return v ? *v : std::vector<std::string>{};
}

// The port of a listen address (":8443", "0.0.0.0:8443", "[::]:8443"); "8443" when it has none.
std::string listenPort(std::string_view listen) {
  // Searches from the right because an IPv6 address has colons of its own: in "[::]:8443" only the
  // last one precedes the port.
  size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == listen.size()) return "8443";
  std::string_view port = listen.substr(colon + 1);
  // Catches a bracketed address without a port: "[::1]" leaves "1]" behind the last colon, which
  // is no number, so the default applies.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "8443";
  return std::string(port);
}

tmpl::List choices(const std::vector<Choice>& list) {
  tmpl::List out;
  for (const Choice& c : list)
    out.push_back(tmpl::Map{{"Key", c.Key}, {"Title", c.Title}, {"Note", c.Note}});
  return out;
}

tmpl::List strings(const std::vector<std::string>& list) {
  tmpl::List out;
  for (const std::string& s : list) out.push_back(s);
  return out;
}

}  // namespace

// True while mail has no name of its own or shares the panel's. The answer depends on both stored
// names, so it has to be asked before either is changed.
bool mailFollowsPanel(const config::Config& c) {
  std::string_view mail = base::TrimSpace(c.Mail.Hostname);
  return mail.empty() || mail == base::TrimSpace(c.Panel.Hostname);
}

// Keeps a host that already has accounts or services from being offered the wizard. One sign of
// use is enough, and a failed account listing counts as no accounts. The result of the save is
// dropped, but the flag still holds in the configuration passed in.
void migrateSetupComplete(config::Config& cfg, const state::Store& store, WebServerFacts& web) {
  if (cfg.Setup.Complete) return;
  auto accounts = store.List("accounts");
  bool inUse = (accounts && !accounts->empty()) || cfg.Mail.Installed || cfg.FTP.Installed ||
               cfg.Antivirus.Installed || cfg.Memcached.Installed || store.Exists("db", "server") ||
               store.Exists("dns", "server") || web.NginxInstalled() || web.ApacheInstalled() ||
               web.HAProxyInstalled() || web.TraefikInstalled();
  if (!inUse) return;
  cfg.Setup.Complete = true;
  (void)cfg.Save();
}

// The keys are the names the setup template looks up, so renaming one here means renaming it there
// too.
tmpl::Value ToValue(const SetupView& v) {
  tmpl::List rows;
  for (const SetupIPRow& r : v.IPRows)
    rows.push_back(tmpl::Map{{"Addr", r.Addr}, {"Shared", r.Shared}});
  return tmpl::Map{{"OS", v.OS},
                   {"RAMGiB", v.RAMGiB},
                   {"Cores", v.Cores},
                   {"DiskFree", v.DiskFree},
                   {"AdminFirst", v.AdminFirst},
                   {"AdminLast", v.AdminLast},
                   {"AdminEmail", v.AdminEmail},
                   {"Hostname", v.Hostname},
                   {"MainIP", v.MainIP},
                   {"IPs", strings(v.IPs)},
                   {"IPRows", std::move(rows)},
                   {"Domain", v.Domain},
                   {"NS1Host", v.NS1Host},
                   {"NS1IP", v.NS1IP},
                   {"NS2Host", v.NS2Host},
                   {"NS2IP", v.NS2IP},
                   {"WebSel", v.WebSel},
                   {"PHP", v.PHP},
                   {"DBSel", v.DBSel},
                   {"DNSSel", v.DNSSel},
                   {"Mail", v.Mail},
                   {"MailStackSel", v.MailStackSel},
                   {"Webmail", v.Webmail},
                   {"WebmailHost", v.WebmailHost},
                   {"FirewallSel", v.FirewallSel},
                   {"SSLMode", v.SSLMode},
                   {"ACMEEmail", v.ACMEEmail},
                   {"WebVariants", choices(v.WebVariants)},
                   {"DBEngines", choices(v.DBEngines)},
                   {"DNSVariants", choices(v.DNSVariants)},
                   {"MailStacks", choices(v.MailStacks)},
                   {"Presets", choices(v.Presets)},
                   {"PanelPort", v.PanelPort}};
}

void SetupPage::handleSetup(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s) {
  if (!s.IsAdmin()) return httpd::Error(w, "forbidden", 403);
  if (r.Method == "POST") {
    // Checked before anything is parsed or changed, so a form left open in another tab can't run
    // set-up again.
    if (deps.cfg.Get()->Setup.Complete) return httpd::Error(w, std::string(kSetupDone), 409);
    return applySetup(w, r, s);
  }
  web::Page page;
  page.Title = "Set up Brelvane";
  page.IsAdmin = true;
  page.User = s.User;
  page.Hostname = deps.cfg.Get()->Panel.Hostname;
  page.Version = BuildVersion();
  page.CSRF = deps.kit.csrfFor(&r);
  // After set-up the wizard would only offer to run it again, which the submission refuses:
  // the page says so and leads to where its choices are changed.
  if (deps.cfg.Get()->Setup.Complete) return deps.kit.render(w, "setup_complete", page);
  page.Body = ToValue(buildSetupView());
  deps.kit.render(w, "setup", page);
}

// Both the prefilled name fields and the saving of them go through here, so the form shows and
// changes the same person's profile.
std::string SetupPage::firstAdmin() {
  auto c = deps.cfg.Get();
  return c->Auth.AdminUsers.empty() ? "root" : c->Auth.AdminUsers.front();
}

// The order of the steps matters. The addresses and the domain must be settled before the
// nameserver and webmail proposals are built from them, and the installed mail stack must be known
// before the catalogs choose a default.
SetupView SetupPage::buildSetupView() {
  auto c = deps.cfg.Get();
  SetupView v;
  sysinfo::Info facts = deps.ops.hostFacts();
  v.OS = deps.ops.osPretty();
  // One decimal place: 16384000 KB is 15.625 GiB and shows as "15.6".
  v.RAMGiB = fmt::format("{:.1f}", static_cast<double>(facts.MemTotalKB) / kKBPerGiB);
  v.Cores = facts.CPUs;
  v.DiskFree = fmt::format("{:.0f} GiB", static_cast<double>(facts.DiskFreeKB()) / kKBPerGiB);
  v.Hostname = c->Panel.Hostname;
  v.MainIP = c->Panel.MainIP;
  v.IPs = deps.ops.serverIPs();
  v.ACMEEmail = c->ACME.Email;
  model::Profile admin = userProfile(deps.store, firstAdmin());
  v.AdminFirst = admin.FirstName;
  v.AdminLast = admin.LastName;
  v.AdminEmail = admin.Email;
  // The configured contact wins; the administrator's own address is only a proposal when there is
  // none.
  if (v.ACMEEmail.empty()) v.ACMEEmail = admin.Email;
  // Addresses found on the host come first and the configured list is the fallback. Only then can
  // the main address be proposed from the front of whichever list was used.
  if (v.IPs.empty()) v.IPs = c->Panel.IPs;
  if (v.MainIP.empty() && !v.IPs.empty()) v.MainIP = v.IPs.front();
  std::vector<std::string> sharedList = deps.ops.sharedIPSet();
  std::set<std::string, std::less<>> shared(sharedList.begin(), sharedList.end());
  for (const std::string& ip : v.IPs) v.IPRows.push_back({ip, shared.contains(ip)});
  // The zone records are named by their zones: their names are all the proposal needs, and a
  // host with thousands of zones would otherwise decode every record for each page.
  std::vector<std::string> zones = deps.store.List(kZoneKind).value_or(std::vector<std::string>{});
  // If the zone listing failed, the list is empty and the proposal rests on the host name alone.
  v.Domain = setup::setupDomain(c->Panel.Hostname, zones);
  v.PanelPort = listenPort(c->Panel.Listen);
  fillSetupNameservers(v);
  fillSetupInstalled(v);
  fillSetupCatalogs(v);
  return v;
}

void SetupPage::fillSetupNameservers(SetupView& v) {
  std::vector<dns::Nameserver> ns = deps.dns.Config().Nameservers;
  // Configured nameservers rule out proposals altogether: with only one configured, the second
  // pair stays blank instead of being made up.
  if (!ns.empty()) {
    v.NS1Host = ns[0].Hostname;
    v.NS1IP = ns[0].IP;
    if (ns.size() > 1) {
      v.NS2Host = ns[1].Hostname;
      v.NS2IP = ns[1].IP;
    }
    return;
  }
  if (!v.Domain.empty()) {
    v.NS1Host = "ns1." + v.Domain;
    v.NS2Host = "ns2." + v.Domain;
  }
  v.NS1IP = v.MainIP;
  // A second address is proposed for ns2 when the host has one; otherwise both names share the
  // main address.
  v.NS2IP = v.IPs.size() >= 2 ? v.IPs[1] : v.MainIP;
}

void SetupPage::fillSetupInstalled(SetupView& v) {
  auto c = deps.cfg.Get();
  v.WebSel = deps.ops.webVariant();
  // The box is ticked until set-up is complete, whether or not PHP is there; afterwards it
  // reflects what is installed.
  v.PHP = deps.ops.phpInstalled() || !c->Setup.Complete;
  v.DBSel = deps.ops.dbInstalled();
  if (auto rec = deps.dns.Installed()) v.DNSSel = rec->Family;
  v.Mail = c->Mail.Installed;
  v.MailStackSel = c->Mail.Stack;
  v.Webmail = c->Webmail.Enabled;
  v.WebmailHost = c->Webmail.Host;
  if (v.WebmailHost.empty() && !v.Domain.empty()) v.WebmailHost = "webmail." + v.Domain;
  // Only an enabled firewall with a named preset is shown as it is. In other cases a fresh host is
  // offered "balanced" and a configured one "off".
  if (c->Firewall.Enabled && !c->Firewall.Preset.empty())
    v.FirewallSel = c->Firewall.Preset;
  else
    v.FirewallSel = c->Setup.Complete ? "off" : "balanced";
  // Self-signed is the answer unless the certificate active for the panel says otherwise: "custom"
  // gives "own", "letsencrypt" gives "le", and any other type or a missing entry leaves it.
  v.SSLMode = "selfsigned";
  if (const auto& tls = c->ServicesTLS) {
    if (auto active = tls->Active.find("panel"); active != tls->Active.end()) {
      for (const model::SiteCert& cert : tls->Certs) {
        if (cert.ID != active->second) continue;
        if (cert.Type == "custom") v.SSLMode = "own";
        if (cert.Type == "letsencrypt") v.SSLMode = "le";
        break;
      }
    }
  }
}

void SetupPage::fillSetupCatalogs(SetupView& v) {
  v.WebVariants = deps.ops.webVariants();
  v.DBEngines = deps.ops.dbEngines();
  v.DNSVariants = {{"bind", "BIND 9", ""}, {"powerdns", "PowerDNS", ""}};
  v.MailStacks = deps.ops.readyMailStacks();
  // Proposes the first ready stack only when none is recorded, so an installed stack is never
  // replaced by a default.
  if (v.MailStackSel.empty() && !v.MailStacks.empty()) v.MailStackSel = v.MailStacks.front().Key;
  // The keys must include "off" and "balanced", which fillSetupInstalled selects by name.
  v.Presets = {{"off", "Off", "No firewall"},
               {"basic", "Basic", "Panel + web + SSH"},
               {"balanced", "Balanced", "Recommended for most servers"},
               {"strict", "Strict", "Tightest ruleset"}};
}

// --- the submission ---

std::string SetupPage::applySetupIdentity(std::string_view hostname, std::string_view mainIP) {
  // An empty name is never tried, and one the system refuses counts as not set. The function
  // returns only a name that took effect, so the caller doesn't store one the host doesn't have.
  bool hostSet = !hostname.empty() && deps.ops.setHostname(hostname).has_value();
  // A new host name must resolve on the host (FTP and mail look themselves up): to the main
  // address, else to 127.0.1.1 as Debian's installer writes it.
  if (hostSet || !mainIP.empty()) {
    // When only the address is new, it is paired with the name already in the configuration.
    std::string host = hostSet ? std::string(hostname) : deps.cfg.Get()->Panel.Hostname;
    base::Ignore(deps.ops.setHostIdentity(mainIP, host));
  }
  return hostSet ? std::string(hostname) : "";
}

void SetupPage::applySetupSharedPlan(const std::vector<std::string>& shared) {
  // An empty choice leaves the plan's addresses alone, unlike the configuration, where applySetup
  // stores the empty list.
  if (shared.empty()) return;
  auto plan = deps.plans.Get("Default");
  if (!plan) return;
  plan->AllowedIPs = shared;
  base::Ignore(deps.plans.Save(*plan));
}

void SetupPage::applySetupAdminProfile(std::string_view first, std::string_view last,
                                       std::string_view email) {
  // A wholly blank section leaves the profile untouched. Once one field is filled, all three are
  // replaced, the blank ones included; loading the profile first keeps its other fields.
  if (first.empty() && last.empty() && email.empty()) return;
  std::string admin = firstAdmin();
  model::Profile p = userProfile(deps.store, admin);
  p.FirstName = first;
  p.LastName = last;
  p.Email = email;
  base::Ignore(saveProfile(deps.store, admin, std::move(p)));
}

// The nameserver a pair of the form names without an address that parses; "" when every
// named one has one. The zone step needs each nameserver's address.
std::string SetupPage::nameserverWithoutAddress(httpd::Request& r) {
  for (const char* n : {"ns1", "ns2"}) {
    std::string host = trimmed(r, std::string(n) + "_host");
    // cleanIPs keeps only what parses, so an empty result covers both a missing address and a
    // malformed one. An address without a host name is not reported.
    if (!host.empty() && setup::cleanIPs({trimmed(r, std::string(n) + "_ip")}).empty()) return host;
  }
  return "";
}

// A pair whose name is no host name or whose address does not parse is neither added nor
// handed to the job: both end up in zones and in the DNS engine's configuration.
std::vector<setup::nsPair> SetupPage::applySetupNameservers(httpd::Request& r) {
  std::vector<setup::nsPair> out;
  for (const char* n : {"ns1", "ns2"}) {
    std::string host = trimmed(r, std::string(n) + "_host");
    std::string ip = trimmed(r, std::string(n) + "_ip");
    if (host.empty() || ip.empty()) continue;
    if (!setup::checkDomain(host) || setup::cleanIPs({ip}).empty()) continue;
    base::Ignore(deps.dns.AddNameserver(host, ip));
    // The pair goes to the job whatever AddNameserver answered.
    out.push_back({host, ip});
  }
  return out;
}

// Runs before the job starts, so the host and certificate mode are already stored when the webmail
// steps begin.
void SetupPage::applySetupWebmailPrestart(const setup::setupSelections& sel) {
  if (!sel.webmail) return;
  // A host that is no host name stays out of the configuration; the webmail steps refuse it.
  bool hostOK = !sel.webmailHost.empty() && setup::checkDomain(sel.webmailHost);
  base::Ignore(deps.cfg.Update([&](config::Config& c) {
    if (hostOK) c.Webmail.Host = sel.webmailHost;
    c.Webmail.CertMode = "default";
  }));
}

// The order is the contract: the checks that answer 400 come first, while nothing has changed yet.
// After them, failures of single steps are passed over and the rest still runs, ending with the
// job and its response.
void SetupPage::applySetup(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s) {
  // The argument is 10 MiB. A body that isn't multipart makes the first parse fail, and the
  // ordinary form parse takes over.
  if (!r.ParseMultipartForm(10 << 20)) base::Ignore(r.ParseForm());
  // A master domain the zone step would refuse is refused here, before anything is changed:
  // mail, webmail and the certificate would otherwise be set up for it.
  std::string domain = trimmed(r, "master_domain");
  if (!domain.empty()) {
    if (auto ok = setup::checkMasterDomain(domain); !ok) {
      return httpd::Error(w, "master domain: " + ok.error().message(), 400);
    }
  }
  if (std::string ns = nameserverWithoutAddress(r); !ns.empty())
    return httpd::Error(w, "nameserver " + ns + ": enter its IPv4 or IPv6 address", 400);
  // The contact e-mail is kept only as a valid address; Let's Encrypt needs one.
  std::string acmeEmail = trimmed(r, "acme_email");
  if (!acmeEmail.empty() && !validEmailAddr(acmeEmail)) {
    if (r.FormValue("ssl_mode") == "le")
      return httpd::Error(w, "Let's Encrypt e-mail: not a valid e-mail address", 400);
    // Without Let's Encrypt a bad address is no reason to stop: it is cleared, and the update
    // below stores the administrator's e-mail in its place.
    acmeEmail.clear();
  }
  std::string hostname = trimmed(r, "hostname");
  // An address that does not parse reaches neither the hosts file nor the configuration.
  std::vector<std::string> mainIPs = setup::cleanIPs({trimmed(r, "main_ip")});
  std::string mainIP = mainIPs.empty() ? "" : mainIPs.front();
  std::string hostSet = applySetupIdentity(hostname, mainIP);
  std::vector<std::string> ips = setup::cleanIPs(allValues(r, "ips"));
  std::vector<std::string> shared = setup::cleanIPs(allValues(r, "shared"));
  applySetupSharedPlan(shared);
  std::string adminEmail = trimmed(r, "admin_email");
  applySetupAdminProfile(trimmed(r, "admin_first"), trimmed(r, "admin_last"), adminEmail);

  bool staging = switchOn(r, "acme_staging");
  // Asked before the update because it compares the stored names. If mail and panel both used
  // old.example.com, they would differ once the panel was renamed, and mail would stay behind on
  // the old name.
  bool mailFollows = !domain.empty() && mailFollowsPanel(*deps.cfg.Get());
  // A blank or refused host name, main address or address list keeps the stored value, while the
  // shared list and the ACME settings are replaced even by empty ones. The mail name is set last
  // so that it picks up the panel name assigned in the same update.
  base::Ignore(deps.cfg.Update([&](config::Config& c) {
    if (!hostSet.empty()) c.Panel.Hostname = hostSet;
    if (!mainIP.empty()) c.Panel.MainIP = mainIP;
    if (!ips.empty()) c.Panel.IPs = ips;
    c.Network.SharedIPs = shared;
    c.ACME.Email = acmeEmail.empty() ? adminEmail : acmeEmail;
    c.ACME.Staging = staging;
    if (mailFollows) c.Mail.Hostname = c.Panel.Hostname;
  }));
  // Read again after the update, so the self-signed certificate and the job's choices are based on
  // the new name and address.
  auto c = deps.cfg.Get();
  if (c->TLS.Mode == "self-signed") deps.ops.ensureSelfSigned(*c);

  setup::setupSelections sel;
  sel.ns = applySetupNameservers(r);
  sel.web = r.FormValue("web_variant");
  sel.db = r.FormValue("db_engine");
  sel.dns = r.FormValue("dns_variant");
  sel.mailStk = r.FormValue("mail_stack");
  sel.firewall = r.FormValue("firewall_preset");
  sel.adminIP = deps.ops.clientIP(r);
  sel.adminUser = s.User;
  sel.domain = domain;
  // Taken from the configuration and not from the form: if the system refused the posted name, the
  // job works with the one still in force.
  sel.hostname = c->Panel.Hostname;
  sel.mainIP = c->Panel.MainIP;
  sel.sslMode = r.FormValue("ssl_mode");
  sel.ownCert = r.FormValue("ssl_cert");
  sel.ownKey = r.FormValue("ssl_key");
  sel.ownCA = r.FormValue("ssl_ca");
  sel.webmailHost = trimmed(r, "webmail_host");
  sel.webmailCert = r.FormValue("webmail_cert");
  sel.php = switchOn(r, "php_install");
  sel.mail = switchOn(r, "mail_install");
  sel.webmail = switchOn(r, "webmail_install");
  sel.ftp = switchOn(r, "ftp_install");
  sel.applyServices = switchOn(r, "ssl_services");
  sel.leWildcard = switchOn(r, "le_wildcard");
  applySetupWebmailPrestart(sel);

  const setup::Runner& runner = deps.runner;
  // The choices are copied into the job because it goes on after this request has ended. The
  // runner is only referenced and has to outlive the job.
  auto j = deps.jobs.StartRef("First-run setup", "setup", [&runner, sel](job::Job& log) {
    return runner.runSetupInstalls(log, sel);
  });
  // Marks the start of the installs, not their success: from here on a further submission gets the
  // 409, even while the job is running or after one of its steps has failed.
  base::Ignore(deps.cfg.Update([](config::Config& cfg) { cfg.Setup.Complete = true; }));
  jobResponse(w, r, j->ID, "/app/dashboard?flash=Setup+complete.");
}

}  // namespace panel::server
