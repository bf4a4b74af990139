#pragma once
// The administrators' firewall page (/app/firewall) and its status endpoint
// (/app/firewall-status). Every change that loads a ruleset runs as a job in the lane
// "firewall"; changes that can lock the administrator out wait for confirmation (60 s), those
// that only open things up are saved and confirmed at once. The ruleset, the confirmation
// window, fail2ban and the XDP filter live in package firewall; this file reads forms, picks
// the road of each change and fills the view.
//
//   FirewallPage page({.cfg = cfg, .jobs = jobs, .kit = kit, .fw = fw, .ops = ops});
//   section("firewall", page(&FirewallPage::handleFirewall));

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/session.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/firewall/apply.h"
#include "internal/firewall/presets.h"
#include "internal/httpd/http.h"
#include "internal/job/manager.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::server {

class PageKit;

// What the page does to the host; the server fills every entry, tests replace single ones.
struct FirewallHostOps {
  std::function<bool()> available;
  std::function<firewall::Ports()> ports;
  std::function<config::FirewallConfig(const config::FirewallConfig&)> withBindRules;
  std::function<std::vector<std::string>()> serverIPs, interfaces;
  std::function<std::vector<firewall::FirewallBlockedRow>(const config::FirewallConfig&)> blocked;
  // fail2ban and the XDP filter after a confirmed change (the saved section).
  std::function<base::Result<void>(base::Writer&)> f2bReconcile;
  std::function<base::Result<void>(base::Writer*, bool installAllowed)> xdpReconcile;
  // The state of each jail fail2ban should run.
  std::function<std::vector<firewall::F2BJailState>()> jails;
  // Lifts a fail2ban ban, and a port-scan ban, of a checked address or network.
  std::function<void(std::string_view)> f2bUnban;
  std::function<void(std::string_view)> liftScanBan;
  std::function<int64_t()> ramKB;
  // Sets net.netfilter.nf_conntrack_max.
  std::function<void(base::Writer&, int64_t)> setConntrackMax;
  // The client of a request as the panel names it (clientIP).
  std::function<std::string(const httpd::Request&)> clientIP;
};

// The host's interfaces that are not loopback, in the system's order.
std::vector<std::string> netInterfaces();
// The conntrack table size for a memory total in kB: one entry per 16 KiB, at least 65536.
int64_t conntrackSize(int64_t ramKB);

struct FirewallPageDeps {
  config::Store& cfg;
  job::Manager& jobs;
  PageKit& kit;
  firewall::Manager& fw;
  FirewallHostOps ops;
};

struct FirewallView {
  std::string ActiveTab, Flash;
  bool Available = false, Enabled = false;
  std::string Preset;
  int64_t PendingSecs = 0;
  bool ICMP = false, XDP = false;
  std::vector<std::string> TCPPorts, UDPPorts, Allowlist;
  std::vector<config::FirewallRule> Rules;
  std::vector<std::string> ServerIPs, Interfaces;
  std::vector<firewall::FirewallBlockedRow> Blocked;
  std::vector<firewall::F2BJailState> Jails;
  config::FirewallProtection Prot;
  std::vector<firewall::FirewallPreset> Presets;
  std::string RawNft;
  std::string JobID, JobTitle;
  // A refused new rule: the input as posted, the reason and the field it names.
  config::FirewallRule RuleForm;
  std::string RuleErr, RuleErrField;
};
tmpl::Value ToValue(const FirewallView& v);

class FirewallPage {
 public:
  explicit FirewallPage(FirewallPageDeps deps) : deps(std::move(deps)) {}

  void handleFirewall(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  // The page; with a refused rule, on the Rules tab with the rule's input and reason, as 422.
  void renderFirewall(httpd::ResponseWriter& w, httpd::Request& r, web::Page page,
                      const config::FirewallRule* refused = nullptr, std::string_view refusal = "");
  // Carries out a POST; returns the address to send the browser to, or "" when it answered.
  std::string firewallAction(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page);
  void handleFirewallStatus(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);

  // The raw view: what the start-up apply would load, or a preview of the shown preset.
  std::string rawView(const config::FirewallConfig& saved, const std::string& preset);
  void sizeConntrack(base::Writer& log);

 private:
  // One change of the configuration, made when its job runs.
  using FirewallChange = std::function<void(config::FirewallConfig&)>;
  // The two roads of a change: loaded and armed, or saved then re-applied and confirmed. An
  // armed change is made to the configuration in force when its job runs, the one still waiting
  // for confirmation if any: two changes made before a confirmation are both confirmed.
  void fwApplyArmed(httpd::ResponseWriter& w, httpd::Request& r, const std::string& title,
                    const std::string& ip, FirewallChange change);
  std::string fwReapplyAndConfirm(httpd::ResponseWriter& w, httpd::Request& r,
                                  const std::string& title, const std::string& ip,
                                  const std::string& back);
  std::string startJob(httpd::ResponseWriter& w, httpd::Request& r, const std::string& title,
                       const std::string& url, job::Work work);
  // Saves the section at once; "" or the back address with the error as flash.
  std::string saveNow(const config::FirewallConfig& next, const std::string& back);

  std::string actionBlock(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page,
                          const std::string& ip, const std::string& back);
  std::string actionRuleAdd(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page,
                            const std::string& ip, const std::string& back);

  FirewallPageDeps deps;
};

}  // namespace panel::server
