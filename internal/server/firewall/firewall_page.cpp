/*
 * Turns the administrators' firewall forms into configuration changes and shows the current state.
 * A GET fills a view from the saved section, the firewall manager and the host operations,
 * converts it to template values and renders it. A POST is dispatched on its action field: a
 * returned address means the browser must still be sent there, an empty string that the response
 * is already written. With the firewall on, changes that tighten access are loaded by a job and
 * left waiting for confirmation, while allowing and unblocking are saved first, then loaded and
 * confirmed in one job.
 */
#include "internal/server/firewall/firewall_page.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/web/views.h"

namespace panel::server {

namespace {

constexpr std::string_view kLane = "firewall";

std::string fwTrim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// "2 h 5 min", "4 min", "30 s": how long a ban has left.
std::string fwDuration(int64_t secs) {
  if (secs < 60) return fmt::format("{} s", secs);
  int64_t h = secs / 3600, m = secs % 3600 / 60;
  if (h == 0) return fmt::format("{} min", m);
  return m == 0 ? fmt::format("{} h", h) : fmt::format("{} h {} min", h, m);
}

// Compares every field a rule form can fill, the note included, so rules that differ only in their
// note count as different. The removal job relies on this to find its rule by content.
bool sameRule(const config::FirewallRule& a, const config::FirewallRule& b) {
  return std::tie(a.Action, a.Proto, a.Source, a.Dest, a.Port, a.Iface, a.Note) ==
         std::tie(b.Action, b.Proto, b.Source, b.Dest, b.Port, b.Iface, b.Note);
}

tmpl::Value strings(const std::vector<std::string>& v) { return tmpl::List(v.begin(), v.end()); }

tmpl::Value protValue(const config::FirewallProtection& p) {
  return tmpl::Map{{"Bruteforce", p.Bruteforce},
                   {"MaxRetry", p.MaxRetry},
                   {"FindTimeSec", p.FindTimeSec},
                   {"BanTimeSec", p.BanTimeSec},
                   {"Recidive", p.Recidive},
                   {"RecidiveMax", p.RecidiveMax},
                   {"RecidiveFindSec", p.RecidiveFindSec},
                   {"RecidiveBanSec", p.RecidiveBanSec},
                   {"RateLimit", p.RateLimit},
                   {"SynPerSec", p.SynPerSec},
                   {"SynBurst", p.SynBurst},
                   {"ConnLimit", p.ConnLimit},
                   {"Portscan", p.Portscan},
                   {"ScanPerSec", p.ScanPerSec},
                   {"ScanBanSec", p.ScanBanSec}};
}

}  // namespace

// Returns an empty list when the system gives no interface table. The table ends with an entry
// whose index is 0 and whose name is null, and it must be released with if_freenameindex.
std::vector<std::string> netInterfaces() {
  std::vector<std::string> names;
  if (struct if_nameindex* list = ::if_nameindex()) {
    for (auto* i = list; i->if_index != 0 || i->if_name; ++i) {
      if (!i->if_name || !*i->if_name) continue;
      std::string name = i->if_name;
      unsigned flags = 0;
      ifaddrs* addrs = nullptr;
      // Names come from if_nameindex but flags only from getifaddrs, so the two are joined by
      // name. If getifaddrs fails, flags stay 0 and only the name "lo" still marks a loopback.
      if (::getifaddrs(&addrs) == 0) {
        for (ifaddrs* a = addrs; a; a = a->ifa_next)
          if (a->ifa_name && name == a->ifa_name) flags = a->ifa_flags;
        ::freeifaddrs(addrs);
      }
      if (flags & IFF_LOOPBACK || name == "lo") continue;
      names.push_back(name);
    }
    ::if_freenameindex(list);
  }
  return names;
}

// The product is bytes divided by 16 KiB: 16 GiB is 16777216 kB and gives 1048576 entries. The
// floor applies below 1 GiB, and also to an unknown total passed as 0.
int64_t conntrackSize(int64_t ramKB) { return std::max<int64_t>(65536, ramKB * 1024 / 16384); }

tmpl::Value ToValue(const FirewallView& v) {
  tmpl::List rules;
  for (size_t i = 0; i < v.Rules.size(); ++i) {
    const auto& r = v.Rules[i];
    // Idx is the rule's position in the saved list, the same numbering by which the "rule-del"
    // action looks up its idx field.
    rules.push_back(tmpl::Map{{"Idx", static_cast<int64_t>(i)},
                              {"Action", r.Action},
                              {"Proto", r.Proto},
                              {"Source", r.Source},
                              {"Dest", r.Dest},
                              {"Port", r.Port},
                              {"Iface", r.Iface},
                              {"Note", r.Note}});
  }
  tmpl::List blocked;
  for (const auto& b : v.Blocked)
    blocked.push_back(tmpl::Map{{"IP", b.IP}, {"Source", b.Source}, {"Note", b.Note}});
  tmpl::List jails;
  for (const auto& j : v.Jails)
    jails.push_back(tmpl::Map{
        {"Jail", j.Jail}, {"Running", j.Running}, {"Failed", j.Failed}, {"Banned", j.Banned}});
  tmpl::List presets;
  for (const auto& p : v.Presets)
    presets.push_back(tmpl::Map{{"Key", p.Key},
                                {"Title", p.Title},
                                {"Summary", p.Summary},
                                {"Points", strings(p.Points)},
                                {"Resets", strings(p.Resets)},
                                {"ResetsText", p.Resets.empty() ? "" : p.ResetsText()}});
  return tmpl::Map{{"ActiveTab", v.ActiveTab},
                   {"Flash", v.Flash},
                   {"Available", v.Available},
                   {"Enabled", v.Enabled},
                   {"Preset", v.Preset},
                   {"PendingSecs", v.PendingSecs},
                   {"ICMP", v.ICMP},
                   {"XDP", v.XDP},
                   {"TCPPorts", strings(v.TCPPorts)},
                   {"UDPPorts", strings(v.UDPPorts)},
                   {"Allowlist", strings(v.Allowlist)},
                   {"Rules", std::move(rules)},
                   {"ServerIPs", strings(v.ServerIPs)},
                   {"Interfaces", strings(v.Interfaces)},
                   {"Blocked", std::move(blocked)},
                   {"BlockedCount", static_cast<int64_t>(v.Blocked.size())},
                   {"Jails", std::move(jails)},
                   {"Prot", protValue(v.Prot)},
                   {"Presets", std::move(presets)},
                   {"RawNft", v.RawNft},
                   {"JobID", v.JobID},
                   {"JobTitle", v.JobTitle},
                   {"RuleForm", tmpl::Map{{"Action", v.RuleForm.Action},
                                          {"Proto", v.RuleForm.Proto},
                                          {"Source", v.RuleForm.Source},
                                          {"Dest", v.RuleForm.Dest},
                                          {"Port", v.RuleForm.Port},
                                          {"Iface", v.RuleForm.Iface},
                                          {"Note", v.RuleForm.Note}}},
                   {"RuleErr", v.RuleErr},
                   {"RuleErrField", v.RuleErrField}};
}

// With the firewall on, the whole saved section is rendered. With it off, a fresh section is built
// from the preset and its protection values; only ICMP and the allow-list are carried over, so
// saved rules and blocked addresses do not appear in the preview.
std::string FirewallPage::rawView(const config::FirewallConfig& saved, const std::string& preset) {
  // Host operations are std::function members that may be empty, and calling an empty one throws.
  // That is why each is tested before its call, here with no open ports as the fallback.
  firewall::Ports p = deps.ops.ports ? deps.ops.ports() : firewall::Ports{};
  config::FirewallConfig c;
  if (saved.Enabled) {
    c = saved;
  } else {
    c.Preset = preset;
    c.ICMP = saved.ICMP;
    c.Allowlist = saved.Allowlist;
    c.Protection = firewall::presetProtection(preset);
  }
  if (deps.ops.withBindRules) c = deps.ops.withBindRules(c);
  return firewall::Render(p.TCP, p.UDP, c);
}

void FirewallPage::handleFirewall(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  if (r.Method == "POST") {
    // An empty result means the action has already written a response, such as a job answer or the
    // refused form, so nothing more may be sent.
    std::string back = firewallAction(w, r, page);
    if (!back.empty()) jobResponseURL(w, r, "", back);
    return;
  }
  renderFirewall(w, r, std::move(page));
}

void FirewallPage::renderFirewall(httpd::ResponseWriter& w, httpd::Request& r, web::Page page,
                                  const config::FirewallRule* refused, std::string_view refusal) {
  auto lang = i18n::For(page.Lang);
  // This is a copy of the section, so the view stays consistent even if a job replaces the
  // configuration while the page is being built.
  auto saved = deps.cfg.Get()->Firewall;
  FirewallView v;
  v.ActiveTab = fwTrim(r.URL.Query().Get("tab"));
  if (v.ActiveTab.empty()) v.ActiveTab = "overview";
  v.Flash = fwTrim(r.URL.Query().Get("flash"));
  if (refused) {
    v.ActiveTab = "rules";
    v.RuleForm = *refused;
    // The refusal code doubles as the suffix of the message key, so "port" looks up
    // fw.rule_err.port and then also names the field to mark.
    v.RuleErr = lang->T("fw.rule_err." + std::string(refusal));
    // The reason's field: a mix of families and a rule too broad are the source's to mend.
    v.RuleErrField =
        refusal == "family" || refusal == "too-broad" ? "source" : std::string(refusal);
  }
  v.Available = deps.ops.available ? deps.ops.available() : firewall::Available();
  v.Enabled = saved.Enabled;
  // A section that never had a preset chosen is shown as "balanced"; the same fallback then feeds
  // the preset list and the raw view, so all three agree.
  v.Preset = saved.Preset.empty() ? "balanced" : saved.Preset;
  v.PendingSecs = deps.fw.fwPendingSecs();
  v.ICMP = saved.ICMP;
  v.XDP = saved.XDP;
  if (deps.ops.ports) {
    auto p = deps.ops.ports();
    v.TCPPorts = p.TCP;
    v.UDPPorts = p.UDP;
  }
  v.Allowlist = saved.Allowlist;
  v.Rules = saved.Rules;
  if (deps.ops.serverIPs) v.ServerIPs = deps.ops.serverIPs();
  if (deps.ops.interfaces) v.Interfaces = deps.ops.interfaces();
  v.Blocked = deps.ops.blocked ? deps.ops.blocked(saved) : firewall::fwBlockedIPs(saved);
  // The rows arrive with internal source codes, replaced here by translated labels. A port-scan
  // row also gets its remaining time as note, so 240 s left becomes "4 min"; other sources pass
  // through unchanged.
  for (auto& b : v.Blocked) {
    if (b.Source == "manual") b.Source = lang->T("fw.src.manual");
    if (b.Source == "portscan") {
      b.Source = lang->T("fw.src.portscan");
      b.Note = lang->T("fw.note.expires_in", {"time", fwDuration(b.ExpiresSec)});
    }
  }
  // Jails are only asked for when the firewall and its brute-force protection are both on;
  // otherwise the list stays empty.
  if (saved.Enabled && saved.Protection.Bruteforce && deps.ops.jails) v.Jails = deps.ops.jails();
  v.Prot = saved.Protection;
  auto tr = [&](std::string_view key) { return lang->T(key); };
  v.Presets = firewall::fwPresetsWithResets(tr, v.Preset, saved.Protection);
  v.RawNft = rawView(saved, v.Preset);
  std::string job = fwTrim(r.URL.Query().Get("job"));
  // The job address parameter comes from the browser, so it may name a job the manager does not
  // know; JobID then stays empty and the page renders without one.
  if (auto j = job.empty() ? nullptr : deps.jobs.Get(job)) {
    v.JobID = j->ID;
    v.JobTitle = j->Title;
  }
  page.Body = ToValue(v);
  // Type and status have to be set before the body is rendered, because headers can no longer
  // change once the status is written.
  if (refused) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(422);
  }
  deps.kit.render(w, "firewall", page);
}

// The job's ID is appended directly to url, so url must end in "job=". The result is always empty,
// because jobResponse has answered the request; callers can return it as their own result.
std::string FirewallPage::startJob(httpd::ResponseWriter& w, httpd::Request& r,
                                   const std::string& title, const std::string& url,
                                   job::Work work) {
  auto j = deps.jobs.StartRef(title, kLane, std::move(work));
  jobResponse(w, r, j->ID, url + j->ID);
  return "";
}

// The change is passed as a function rather than a finished configuration. If blocking one address
// still waits for confirmation when a second block runs, the second starts from the waiting
// configuration and keeps the first.
void FirewallPage::fwApplyArmed(httpd::ResponseWriter& w, httpd::Request& r,
                                const std::string& title, const std::string& ip,
                                FirewallChange change) {
  firewall::Manager& fw = deps.fw;
  config::Store& cfg = deps.cfg;
  // The job outlives this request, so it takes the address and the change by value. The manager
  // and the store are held by reference and must live as long as the job.
  startJob(w, r, title, "/app/firewall?tab=overview&job=",
           [&fw, &cfg, ip, change = std::move(change)](job::Job& log) {
             // Read inside the job and not at request time; the saved section is the starting
             // point only when no configuration is waiting.
             config::FirewallConfig next = fw.fwPendingConfig().value_or(cfg.Get()->Firewall);
             change(next);
             return fw.fwApply(ip, log, next);
           });
}

// Expects the change to be saved already: the job reads the store when it runs and loads what it
// finds there. Each step runs only if the one before succeeded, so a ruleset that fails to load is
// not confirmed.
std::string FirewallPage::fwReapplyAndConfirm(httpd::ResponseWriter& w, httpd::Request& r,
                                              const std::string& title, const std::string& ip,
                                              const std::string& back) {
  // With the firewall off there is no ruleset to reload, so the save was enough and the caller
  // gets the plain return address.
  if (!deps.cfg.Get()->Firewall.Enabled) return back;
  firewall::Manager& fw = deps.fw;
  config::Store& cfg = deps.cfg;
  auto xdp = deps.ops.xdpReconcile;
  return startJob(w, r, title,
                  back + "&job=", [&fw, &cfg, ip, xdp](job::Job& log) -> base::Result<void> {
                    TRY(fw.fwApply(ip, log, cfg.Get()->Firewall));
                    TRY(fw.fwConfirm());
                    if (xdp) TRY(xdp(&log, false));
                    return {};
                  });
}

// Replaces only the firewall section and leaves the rest of the configuration as it is. An empty
// result means success here, not that the request was answered, so the caller still has to
// respond.
std::string FirewallPage::saveNow(const config::FirewallConfig& next, const std::string& back) {
  auto saved = deps.cfg.Update([&](config::Config& c) { c.Firewall = next; });
  if (saved) return "";
  return back + "&flash=" + httpd::QueryEscape(saved.error().message());
}

void FirewallPage::sizeConntrack(base::Writer& log) {
  // Without a memory reading the size is computed from 0, which yields the 65536 floor. The log
  // line is written even when there is no operation to set the value.
  int64_t size = conntrackSize(deps.ops.ramKB ? deps.ops.ramKB() : 0);
  base::Ignore(log.Write(fmt::format("==> sizing conntrack: nf_conntrack_max={}\n", size)));
  if (deps.ops.setConntrackMax) deps.ops.setConntrackMax(log, size);
}

// Each branch returns an address or an empty string under the same contract; an unknown action
// falls through to the end and changes nothing.
std::string FirewallPage::firewallAction(httpd::ResponseWriter& w, httpd::Request& r,
                                         const web::Page& page) {
  std::string ip = deps.ops.clientIP ? deps.ops.clientIP(r) : "";
  std::string tab = fwTrim(r.PostFormValue("tab"));
  // The tab is posted text, so it is escaped to keep it from adding parameters of its own. The
  // address already has its "?", which lets later parts be appended with "&".
  std::string back = "/app/firewall?tab=" + httpd::QueryEscape(tab.empty() ? "overview" : tab);
  std::string action = r.PostFormValue("action");
  auto saved = deps.cfg.Get()->Firewall;
  firewall::Manager& fw = deps.fw;
  // Holds the request by reference, so it may only be used while the request is being handled and
  // must not be captured by a job.
  auto field = [&r](std::string_view k) { return r.PostFormValue(std::string(k)); };

  if (action == "apply") {
    config::FirewallConfig next = saved;
    next.Enabled = true;
    if (std::string p = fwTrim(r.PostFormValue("preset")); !p.empty()) {
      // The name is shown on every page of the firewall and picks the protection values.
      if (!firewall::knownPreset(p))
        return back + "&flash=" + httpd::QueryEscape(i18n::For(page.Lang)->T("fw.preset_unknown"));
      next.Preset = p;
    }
    // A browser leaves an unticked checkbox out of the form, so a missing icmp field means off.
    // XDP is read only when prot is "1", otherwise a form without that box would switch it off.
    next.ICMP = r.PostFormValue("icmp") == "on";
    if (r.PostFormValue("prot") == "1") next.XDP = r.PostFormValue("xdp") == "on";
    next.Protection = firewall::protFromForm(field, next.Preset);
    // The new configuration is loaded but not confirmed here; that takes a separate "confirm"
    // post.
    return startJob(w, r, "Apply firewall", back + "&job=", [&fw, ip, next](job::Job& log) {
      return fw.fwApply(ip, log, next);
    });
  }
  if (action == "confirm") {
    // Confirmed within the request itself, before any job is queued, so a failure such as a window
    // already closed returns at once as a flash message and none of the follow-up work starts.
    if (auto done = fw.fwConfirm(); !done)
      return back + "&flash=" + httpd::QueryEscape(done.error().message());
    auto ops = deps.ops;
    // The job calls sizeConntrack through this, so the page object must outlive it. Installing is
    // allowed for the XDP step here, unlike in the re-apply and disable jobs, which pass false.
    return startJob(w, r, "Configure firewall protection",
                    back + "&job=", [this, ops](job::Job& log) -> base::Result<void> {
                      sizeConntrack(log);
                      if (ops.f2bReconcile) TRY(ops.f2bReconcile(log));
                      if (ops.xdpReconcile) TRY(ops.xdpReconcile(&log, true));
                      return {};
                    });
  }
  if (action == "cancel") {
    fw.fwRevert("cancelled by admin");
    return back;
  }
  // Loads the disabled configuration and confirms it in the same job, so the administrator has no
  // second step. XDP and fail2ban are reconciled afterwards, once the disabled section has been
  // applied.
  if (action == "disable") {
    config::FirewallConfig next = saved;
    next.Enabled = false;
    auto ops = deps.ops;
    return startJob(w, r, "Disable firewall",
                    back + "&job=", [&fw, ip, next, ops](job::Job& log) -> base::Result<void> {
                      TRY(fw.fwApply(ip, log, next));
                      base::Ignore(fw.fwConfirm());
                      if (ops.xdpReconcile) TRY(ops.xdpReconcile(&log, false));
                      return ops.f2bReconcile ? ops.f2bReconcile(log) : base::Result<void>{};
                    });
  }
  std::string value = fwTrim(r.PostFormValue("ip"));
  if (action == "block") return actionBlock(w, r, page, ip, back);
  if (action == "unblock") {
    // Only an address or network reaches the saved list's removal and fail2ban's command line.
    if (!firewall::validIPOrCIDR(value)) return back;
    config::FirewallConfig next = saved;
    next.Blocklist = firewall::rmString(saved.Blocklist, value);
    // Saved before the bans are lifted: if the save fails, the fail2ban and port-scan bans are
    // left untouched and the error is shown.
    if (auto err = saveNow(next, back); !err.empty()) return err;
    if (deps.ops.f2bUnban) deps.ops.f2bUnban(value);
    if (deps.ops.liftScanBan) deps.ops.liftScanBan(value);
    return fwReapplyAndConfirm(w, r, "Unblock " + value, ip, back);
  }
  if (action == "allow") {
    // An invalid address or one the allow-list already covers returns without a save or a job,
    // which also keeps duplicates out.
    if (!firewall::validIPOrCIDR(value) || firewall::ipListed(saved.Allowlist, value)) return back;
    config::FirewallConfig next = saved;
    next.Allowlist.push_back(value);
    if (auto err = saveNow(next, back); !err.empty()) return err;
    return fwReapplyAndConfirm(w, r, "Allow " + value, ip, back);
  }
  if (action == "unallow") {
    config::FirewallConfig next = saved;
    next.Allowlist = firewall::rmString(saved.Allowlist, value);
    // Taking an address off the allow-list can shut out the administrator, so a running firewall
    // gets it as an armed change. With the firewall off nothing can be cut, and it is saved
    // directly.
    if (saved.Enabled) {
      fwApplyArmed(w, r, "Remove " + value + " from allow-list", ip,
                   [value](config::FirewallConfig& c) {
                     c.Allowlist = firewall::rmString(c.Allowlist, value);
                   });
      return "";
    }
    if (auto err = saveNow(next, back); !err.empty()) return err;
    return back;
  }
  if (action == "rule-add") return actionRuleAdd(w, r, page, ip, back);
  if (action == "rule-del") {
    std::string idx = fwTrim(r.PostFormValue("idx"));
    // At most nine digits are accepted, so the largest index is 999999999 and std::stoul can
    // neither overflow nor meet a character it would reject. The range check against the list
    // follows.
    if (idx.empty() || idx.size() > 9 ||
        !std::all_of(idx.begin(), idx.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return back;
    size_t i = std::stoul(idx);
    if (i >= saved.Rules.size()) return back;
    config::FirewallConfig next = saved;
    next.Rules.erase(next.Rules.begin() + static_cast<std::ptrdiff_t>(i));
    if (saved.Enabled) {
      // By the rule itself: the one in force may stand elsewhere once other changes wait.
      fwApplyArmed(w, r, "Remove firewall rule", ip,
                   [gone = saved.Rules[i]](config::FirewallConfig& c) {
                     // If the rule is no longer in the configuration in force, nothing is erased;
                     // of several identical rules only the first goes.
                     auto it = std::find_if(c.Rules.begin(), c.Rules.end(),
                                            [&](const auto& rule) { return sameRule(rule, gone); });
                     if (it != c.Rules.end()) c.Rules.erase(it);
                   });
      return "";
    }
    if (auto err = saveNow(next, back); !err.empty()) return err;
    return back;
  }
  return back;
}

std::string FirewallPage::actionBlock(httpd::ResponseWriter& w, httpd::Request& r,
                                      const web::Page& page, const std::string& ip,
                                      const std::string& back) {
  std::string value = fwTrim(r.PostFormValue("ip"));
  auto saved = deps.cfg.Get()->Firewall;
  // The posted value is treated as a one-entry list and checked against the client's own address,
  // so administrators cannot block themselves. This is skipped when the client address is unknown.
  if (!ip.empty() && firewall::ipListed({value}, ip)) {
    auto lang = i18n::For(page.Lang);
    return back + "&flash=" + httpd::QueryEscape(lang->T("fw.self_block_refused", {"ip", value}));
  }
  if (!firewall::validIPOrCIDR(value) || firewall::ipListed(saved.Blocklist, value)) return back;
  config::FirewallConfig next = saved;
  next.Blocklist.push_back(value);
  if (saved.Enabled) {
    fwApplyArmed(w, r, "Block " + value, ip, [value](config::FirewallConfig& c) {
      // Checked again inside the job, since a configuration waiting for confirmation may already
      // hold the address although the saved one did not.
      if (!firewall::ipListed(c.Blocklist, value)) c.Blocklist.push_back(value);
    });
    return "";
  }
  if (auto err = saveNow(next, back); !err.empty()) return err;
  return back;
}

std::string FirewallPage::actionRuleAdd(httpd::ResponseWriter& w, httpd::Request& r,
                                        const web::Page& page, const std::string& ip,
                                        const std::string& back) {
  config::FirewallRule rule{r.PostFormValue("r_action"),         r.PostFormValue("r_proto"),
                            fwTrim(r.PostFormValue("r_source")), fwTrim(r.PostFormValue("r_dest")),
                            fwTrim(r.PostFormValue("r_port")),   fwTrim(r.PostFormValue("r_iface")),
                            fwTrim(r.PostFormValue("r_note"))};
  // validateRule returns a reason code, empty for an acceptable rule. On refusal the form is
  // rendered directly instead of redirecting, so the typed input is kept.
  if (std::string why = firewall::validateRule(rule); !why.empty()) {
    renderFirewall(w, r, page, &rule, why);
    return "";
  }
  auto saved = deps.cfg.Get()->Firewall;
  config::FirewallConfig next = saved;
  next.Rules.push_back(rule);
  // Only a deny rule can cut the administrator off, so only it is armed. Other rules are saved and
  // re-applied; with the firewall off, either kind is just saved.
  if (saved.Enabled && rule.Action == "deny") {
    fwApplyArmed(w, r, "Add firewall rule", ip,
                 [rule](config::FirewallConfig& c) { c.Rules.push_back(rule); });
    return "";
  }
  if (auto err = saveNow(next, back); !err.empty()) return err;
  return fwReapplyAndConfirm(w, r, "Add firewall rule", ip, back);
}

void FirewallPage::handleFirewallStatus(httpd::ResponseWriter& w, httpd::Request&,
                                        const auth::Session& s) {
  // The role is checked before the snapshot is taken, and a refusal is plain text, not the JSON of
  // a successful answer.
  if (!s.IsAdmin()) return httpd::Error(w, "forbidden", 403);
  writeJSONText(w, 200, deps.fw.fwStatusSnapshot());
}

}  // namespace panel::server
