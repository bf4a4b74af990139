/*
 * Serves the DNS system page. handleDNSSys hands downloads and the restore steps to the domains
 * pages and other posts to dnssysAction; if nothing has answered by then, it renders what
 * buildView gathers and ToValue turns into template values. Work on the engine goes through
 * startJob, which holds the manager's engine lock while the job runs and answers with the job's
 * address. Nameservers and zone defaults are saved within the request, and a nameserver change
 * also re-applies the listen addresses in the background.
 */
#include "internal/server/dns/dnssys.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "internal/base/strings.h"
#include "internal/dns/nameserver.h"
#include "internal/dns/powerdns.h"
#include "internal/httpd/mux.h"
#include "internal/server/dns/domains.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"

namespace panel::server {

namespace {

using W = httpd::ResponseWriter;
using R = httpd::Request;

// Every job started from this page is given this one lane.
constexpr std::string_view kLane = "dns";

tmpl::List texts(const std::vector<std::string>& v) {
  tmpl::List out;
  for (const std::string& s : v) out.push_back(s);
  return out;
}

// The address already has its question mark, so further parameters are appended with an ampersand,
// as startJob does.
std::string tabURL(std::string_view tab) { return "/app/dnssys?tab=" + std::string(tab); }

// Expects lo to be no greater than hi; otherwise hi would win.
int64_t clampTo(int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); }

// The values follow the field order of PDNSSettings: default TTL 3600, version hidden, query cache
// 20, negative cache 60, 20 TCP connections, two empty address lists, log level 4, queries not
// logged. Reordering the struct would shift them.
dns::PDNSSettings builtinPDNS() { return {3600, true, 20, 60, 20, "", "", 4, false}; }

// True while each of these fields still has its zero value, which buildView takes to mean that no
// settings were saved. A new field has to be added here too, or a record with only that field set
// would be shown as the built-in values.
bool isZero(const dns::PDNSSettings& s) {
  return s.DefaultTTL == 0 && !s.HideVersion && s.QueryCacheTTL == 0 && s.NegqueryCacheTTL == 0 &&
         s.MaxTCPConnections == 0 && s.AllowAXFRIPs.empty() && s.AlsoNotify.empty() &&
         s.LogLevel == 0 && !s.LogQueries;
}

}  // namespace

// The result is one of the six tab names whatever comes in, so it can go into a redirect or a view
// unchecked. Three shorter names are accepted as aliases, and an empty or unknown name gives the
// nameservers tab.
std::string resolveDNSSysTab(std::string_view tab) {
  if (tab == "general") return "nameservers";
  if (tab == "server") return "engine";
  if (tab == "settings") return "enginesettings";
  for (std::string_view t :
       {"nameservers", "clientns", "engine", "enginesettings", "zonedefaults", "backup"}) {
    if (tab == t) return std::string(t);
  }
  return "nameservers";
}

// Returns the lines trimmed, in lower case and without blank ones, in their order and with
// duplicates kept. "A.com\n\n b" gives "a.com" and "b".
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The end counts as a position so that a last line without a newline is read too; the step past
  // it then ends the loop. An empty text makes one pass and yields nothing.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string line(base::TrimSpace(text.substr(pos, nl - pos)));
    // The unsigned parameter matters: tolower is undefined for negative values, which bytes above
    // 127 can be as plain char.
    std::transform(line.begin(), line.end(), line.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!line.empty()) out.push_back(line);
    pos = nl + 1;
  }
  return out;
}

// Asks this machine's units and programs, so it suits only an engine that runs here; buildView
// skips it in remote mode. Any family other than powerdns is treated as BIND.
std::pair<bool, std::string> dnsEngineStatus(std::string_view family) {
  if (family == "powerdns") {
    // pdns_server prints its version and exits 99: its output counts whatever the exit.
    return {unitActive("pdns"),
            firstVersionToken({"sh", "-c", "pdns_server --version 2>&1; exit 0"})};
  }
  // The BIND unit may go by either name, and one active unit is enough.
  bool running = unitActive("named") || unitActive("bind9");
  return {running, firstVersionToken({"named", "-v"})};
}

// The keys are the names the template reads and need not match the fields: NegqueryCacheTTL, for
// example, goes out as NegQueryCacheTTL. Renaming a key means changing the template with it.
tmpl::Value ToValue(const DNSSysView& v) {
  tmpl::List ns, client;
  for (const DNSNameserverRow& n : v.Nameservers)
    ns.push_back(tmpl::Map{{"Hostname", n.Hostname},
                           {"IP", n.IP},
                           {"Valid", n.Valid},
                           {"Checked", n.Checked},
                           {"Local", n.Local}});
  for (const DNSClientNSRow& c : v.ClientNS)
    client.push_back(tmpl::Map{{"Zone", c.Zone},
                               {"Owner", c.Owner},
                               {"NS", c.NS},
                               {"Vanity", c.Vanity},
                               {"Stale", c.Stale}});
  tmpl::List listenRows;
  // Makes one row per server address, marked when it is in the listen set. Loopback gets no row,
  // so it cannot be ticked or unticked, though ServerIPs still lists it.
  for (const std::string& ip : v.ServerIPs) {
    bool on = std::find(v.ListenIPs.begin(), v.ListenIPs.end(), ip) != v.ListenIPs.end();
    if (ip != "127.0.0.1") listenRows.push_back(tmpl::Map{{"IP", ip}, {"On", on}});
  }
  const auto& p = v.PDNS;
  const auto& b = v.Bind;
  const auto& z = v.ZoneDefaults;
  return tmpl::Map{
      {"ActiveTab", v.ActiveTab},
      {"Running", v.Running},
      {"Version", v.Version},
      {"Err", v.Err},
      {"Nameservers", std::move(ns)},
      {"SystemNS", fmt::format("{}", fmt::join(v.SystemNS, ", "))},
      {"ClientNS", std::move(client)},
      {"ClientNSOut", v.ClientNSOut},
      {"Installed", v.Installed},
      {"EngineTitle", v.EngineTitle},
      {"Family", v.Family},
      {"Mode", v.Mode},
      {"MySQLAvailable", v.MySQLAvailable},
      {"PdnsURL", v.PdnsURL},
      {"PdnsPlainHTTP", v.PdnsPlainHTTP},
      {"SignedZones", v.SignedZones},
      {"ServerIPs", texts(v.ServerIPs)},
      {"ListenRows", std::move(listenRows)},
      {"ListenText", fmt::format("{}", fmt::join(v.ListenIPs, ", "))},
      {"Strip", tmpl::Map{{"Name", v.EngineTitle},
                          {"Running", v.Running},
                          {"Version", v.Version},
                          {"LogHref", "/app/logs?source=dns"}}},
      {"PDNS", tmpl::Map{{"DefaultTTL", p.DefaultTTL},
                         {"HideVersion", p.HideVersion},
                         {"QueryCacheTTL", p.QueryCacheTTL},
                         {"NegQueryCacheTTL", p.NegqueryCacheTTL},
                         {"MaxTCPConnections", p.MaxTCPConnections},
                         {"AllowAXFRIPs", p.AllowAXFRIPs},
                         {"AlsoNotify", p.AlsoNotify},
                         {"LogLevel", p.LogLevel},
                         {"LogQueries", p.LogQueries}}},
      {"Bind", tmpl::Map{{"HideVersion", b.HideVersion},
                         {"MinimalResponses", b.MinimalResponses},
                         {"Notify", b.Notify},
                         {"AllowTransfer", b.AllowTransfer},
                         {"AlsoNotify", b.AlsoNotify},
                         {"RateLimit", b.RateLimit},
                         {"TCPClients", b.TCPClients}}},
      {"ZoneDefaults", tmpl::Map{{"DefaultTTL", z.DefaultTTL},
                                 {"Refresh", z.Refresh},
                                 {"Retry", z.Retry},
                                 {"Expire", z.Expire},
                                 {"SOAMinimum", z.SOAMinimum},
                                 {"MinTTL", z.MinTTL},
                                 {"SerialFmt", z.SerialFmt},
                                 {"Blocklist", fmt::format("{}", fmt::join(z.Blocklist, "\n"))}}},
      {"Flash", v.Flash},
      {"JobID", v.JobID},
      {"JobTitle", v.JobTitle},
      {"NSForm", tmpl::Map{{"Hostname", v.NSHostname},
                           {"IP", v.NSIP},
                           {"Err", v.NSErr},
                           {"ErrField", v.NSErrField}}}};
}

void DNSSysPage::handleDNSSys(W& w, R& r, web::Page page) {
  // The handler receives a page and no session, so one is put together from the page's user with
  // the administrator role. This relies on the section being open to administrators only.
  auth::Session s;
  s.User = page.User;
  s.Role = "admin";
  if (r.Method == "GET" && !r.URL.Query().Get("backup").empty()) {
    return deps.domains.downloadFullBackup(w, r);
  }
  if (r.Method == "POST") {
    (void)r.ParseMultipartForm(64 << 20);
    // The parse result is dropped because only the form values are needed here; inspectUpload
    // parses again and shows the error.
    std::string action = r.PostFormValue("action");
    if (action == "restore-apply") return deps.domains.applyRestore(w, r, s, true);
    // The preview uses the same template as the account restore, with the system view's heading
    // and addresses.
    if (action == "restore-inspect") {
      DNSRestoreView v = systemRestoreView();
      deps.domains.inspectUpload(r, s, v, true);
      page.Title = "Restore DNS";
      page.Body = ToValue(v);
      return deps.kit.render(w, "dns_restore", page);
    }
    // False means the action is unknown and nothing was written, so the page is rendered as for a
    // GET.
    if (dnssysAction(w, r, page)) return;
  }
  page.Title = "DNS System";
  page.Body = ToValue(buildView(r));
  deps.kit.render(w, "dnssys", page);
}

// Reads the query and the stored state but never the posted form, so a caller that wants typed
// values shown again has to set them afterwards, as the refused ns-add does.
DNSSysView DNSSysPage::buildView(R& r) {
  auto q = r.URL.Query();
  DNSSysView v;
  dns::Config cfg = deps.dns.Config();
  v.ActiveTab = resolveDNSSysTab(q.Get("tab"));
  v.Err = q.Get("err");
  // Both hooks are optional: without sqlAvailable the SQL server itself is asked, and without
  // hostIPs the address list is empty.
  v.MySQLAvailable = deps.sqlAvailable ? deps.sqlAvailable() : dns::sqlServerAnswers();
  v.ServerIPs = deps.hostIPs ? deps.hostIPs() : std::vector<std::string>{};
  v.PdnsURL = cfg.PowerDNS.URL;
  v.PdnsPlainHTTP = v.PdnsURL.starts_with("http://") && !v.PdnsURL.starts_with("http://127.") &&
                    !v.PdnsURL.starts_with("http://localhost") &&
                    !v.PdnsURL.starts_with("http://[::1]");
  v.ListenIPs = cfg.ListenSet(v.ServerIPs);
  // Only the tab shown needs the nameservers looked up.
  if (v.ActiveTab == "nameservers") {
    for (const dns::Status& st : dns::Resolve(cfg.Nameservers, v.ServerIPs))
      v.Nameservers.push_back({st.Hostname, st.IP, st.Valid, st.Checked, st.Local});
  }
  for (const dns::Nameserver& n : cfg.Nameservers) v.SystemNS.push_back(n.Hostname);
  // Counted over every account's zones and on each tab, unlike the lookups around it.
  for (const dns::Zone& z : deps.dns.Zones(""))
    if (z.DNSSEC) ++v.SignedZones;
  // The report is made only for its own tab; elsewhere the rows and the count of stale zones are
  // not filled in.
  if (v.ActiveTab == "clientns") {
    for (const dns::ClientNSStatus& c : deps.dns.ClientNSReport()) {
      v.ClientNS.push_back(
          {c.Zone, c.Owner, fmt::format("{}", fmt::join(c.NS, ", ")), c.Vanity, c.Stale});
      if (c.Stale) ++v.ClientNSOut;
    }
  }
  auto rec = deps.dns.Installed();
  if (rec) {
    v.Installed = true;
    v.EngineTitle = rec->Title();
    v.Family = rec->Family;
    v.Mode = rec->Mode;
    // A remote engine has no unit or program here to ask, so the running state and version keep
    // their initial values.
    if (rec->Mode != "remote") std::tie(v.Running, v.Version) = dnsEngineStatus(rec->Family);
  }
  v.PDNS = cfg.PDNS;
  // The built-in values stand in only when nothing is saved and there is either no engine yet or a
  // local PowerDNS. With BIND or a remote PowerDNS the zeros are shown as they are.
  if (isZero(v.PDNS) && (!rec || (rec->Family == "powerdns" && rec->Mode == "local")))
    v.PDNS = builtinPDNS();
  v.Bind = cfg.Bind.IsZero() ? dns::BindSettings::Defaults() : cfg.Bind;
  v.ZoneDefaults = deps.dns.Defaults();
  v.Flash = q.Get("flash");
  // The redirect after saving the zone defaults carries ok=1 instead of a text; an explicit flash
  // takes precedence.
  if (v.Flash.empty() && !q.Get("ok").empty()) v.Flash = "Zone defaults saved.";
  std::string jobID(base::TrimSpace(q.Get("job")));
  // A blank job parameter is not looked up, and one that yields no job leaves the view without a
  // job id and title.
  if (auto j = jobID.empty() ? nullptr : deps.jobs.Get(jobID)) {
    v.JobID = j->ID;
    v.JobTitle = j->Title;
  }
  return v;
}

// The work runs in a job that may outlast the request, so callers must capture form values by
// copy. The manager is held by reference and has to outlive the job.
void DNSSysPage::startJob(W& w, R& r, const std::string& tab, const std::string& title,
                          std::function<base::Result<void>(dns::Manager&, base::Writer&)> work) {
  dns::Manager& m = deps.dns;
  auto j = deps.jobs.StartRef(title, kLane, [&m, work](job::Job& log) -> base::Result<void> {
    // Nothing changes a zone while the engine is being installed, switched or re-applied.
    auto hold = m.LockEngine();
    return work(m, log);
  });
  // A job started from the engine tab leads to /app/dnssys?tab=engine&job= followed by its id,
  // which buildView reads back to show the job.
  jobResponse(w, r, j->ID, tabURL(tab) + "&job=" + j->ID);
}

// Does nothing without a local engine. The work runs on a detached thread because it may have to
// wait for a running job's engine lock, and the request should not. Its log and result are
// dropped. The thread holds only the manager, not this page, so the manager must live until it
// ends.
void DNSSysPage::dnsReapplyListen() {
  auto rec = deps.dns.Installed();
  if (!rec || rec->Mode != "local") return;
  dns::Manager& m = deps.dns;
  std::thread([&m] {
    auto hold = m.LockEngine();
    base::NullWriter log;
    base::Ignore(m.ApplyListen(log));
  }).detach();
}

// Returns true once a response has been written, and the caller must then write nothing more;
// false leaves the response untouched. Branches that change the engine start a job and return at
// once, so their failures show in the job and not in this reply.
bool DNSSysPage::dnssysAction(W& w, R& r, const web::Page& page) {
  std::string action = r.PostFormValue("action");
  std::string tab = resolveDNSSysTab(r.PostFormValue("tab"));
  auto field = [&](std::string_view k) { return std::string(base::TrimSpace(r.PostFormValue(k))); };
  // A browser leaves an unticked box out of the form, so presence is what counts: any non-empty
  // text is on, even "0".
  auto on = [&](std::string_view k) { return !r.PostFormValue(k).empty(); };
  auto num = [&](std::string_view k, int64_t def) { return atoiDefault(r.PostFormValue(k), def); };
  if (action == "ns-add") {
    if (auto done = deps.dns.AddNameserver(field("hostname"), field("ip")); !done) {
      // The form comes back with what was typed and the reason beside its field.
      web::Page refused = page;
      // The view is built from the stored state first and the typed values are laid over it,
      // because buildView does not look at the form.
      DNSSysView v = buildView(r);
      v.ActiveTab = "nameservers";
      v.NSHostname = field("hostname");
      v.NSIP = field("ip");
      v.NSErr = done.error().message();
      // The field to mark is chosen by the start of the error text, so rewording that message in
      // AddNameserver would move the mark to the host name.
      v.NSErrField = v.NSErr.starts_with("invalid IP") ? "ip" : "hostname";
      refused.Title = "DNS System";
      refused.Body = ToValue(v);
      // The type and the 422 status have to be set before render writes the body.
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(422);
      deps.kit.render(w, "dnssys", refused);
      return true;
    }
    dnsReapplyListen();
    httpd::Redirect(w, r, tabURL(tab), 303);
    return true;
  }
  if (action == "ns-del") {
    // A failed deletion is not reported; the redirect shows the list as it then stands.
    base::Ignore(deps.dns.DeleteNameserver(field("hostname"), field("ip")));
    dnsReapplyListen();
    httpd::Redirect(w, r, tabURL(tab), 303);
    return true;
  }
  if (action == "switch") {
    std::string target = r.PostFormValue("target"), url = r.PostFormValue("api_url"),
                key = r.PostFormValue("api_token");
    startJob(w, r, tab, "Switch DNS engine",
             [target, url, key](dns::Manager& m, base::Writer& log) {
               return m.Switch(target, url, key, log);
             });
    return true;
  }
  if (action == "install") {
    std::string engine = r.PostFormValue("engine");
    // Only these two names start a job; anything else goes back to the engine tab with nothing
    // changed.
    if (engine != "bind" && engine != "powerdns") {
      httpd::Redirect(w, r, tabURL("engine"), 303);
      return true;
    }
    startJob(w, r, tab, engine == "bind" ? "Install BIND" : "Install PowerDNS",
             [engine](dns::Manager& m, base::Writer& log) { return m.Install(engine, log); });
    return true;
  }
  if (action == "uninstall") {
    startJob(w, r, tab, "Remove DNS engine",
             [](dns::Manager& m, base::Writer& log) { return m.Uninstall(log); });
    return true;
  }
  if (action == "save-listen") {
    // The field is repeated once per ticked address. Blank values are dropped, and with none
    // ticked an empty list is saved.
    std::vector<std::string> ips;
    if (const auto* vals = r.PostForm.Find("listen"))
      for (const std::string& ip : *vals)
        if (auto t = std::string(base::TrimSpace(ip)); !t.empty()) ips.push_back(t);
    // The list is stored before the job starts, because ApplyListen is not handed the addresses.
    // The result is ignored, so the job starts either way.
    base::Ignore(deps.dns.SetListenIPs(ips));
    startJob(w, r, tab, "Apply listen addresses",
             [](dns::Manager& m, base::Writer& log) { return m.ApplyListen(log); });
    return true;
  }
  if (action == "update-remote") {
    std::string url = field("api_url"), key = field("api_token");
    // The address and token are trimmed here and copied into the job.
    startJob(w, r, tab, "Update remote PowerDNS", [url, key](dns::Manager& m, base::Writer& log) {
      return m.UpdateRemote(url, key, log);
    });
    return true;
  }
  if (action == "connect-remote") {
    std::string url = r.PostFormValue("api_url"), key = r.PostFormValue("api_token");
    startJob(w, r, tab, "Connect remote PowerDNS", [url, key](dns::Manager& m, base::Writer& log) {
      return m.ConnectRemote(url, key, log);
    });
    return true;
  }
  if (action == "update-client-ns") {
    startJob(w, r, tab, "Update client nameservers",
             [](dns::Manager& m, base::Writer& log) -> base::Result<void> {
               auto res = m.UpdateClientNS(&log);
               // An error ends the job before either closing line is written. No zone to move is
               // not an error and only changes the text.
               TRY(res.Err);
               if (res.Updated.empty())
                 base::Ignore(log.Write(
                     "Nothing to do — every client zone already publishes the current system "
                     "nameservers (or its own).\n"));
               else
                 base::Ignore(log.Write(fmt::format(
                     "Done — moved {} zone(s) to the system nameservers.\n", res.Updated.size())));
               return {};
             });
    return true;
  }
  if (action == "save-bind-settings") {
    // The settings are not stored here: they travel into the job by copy. The two numbers use 0 as
    // their fallback.
    dns::BindSettings s{.HideVersion = on("hide_version"),
                        .MinimalResponses = on("minimal_responses"),
                        .Notify = on("notify"),
                        .AllowTransfer = r.PostFormValue("allow_transfer"),
                        .AlsoNotify = r.PostFormValue("also_notify"),
                        .RateLimit = num("rate_limit", 0),
                        .TCPClients = num("tcp_clients", 0)};
    startJob(w, r, tab, "Apply BIND settings",
             [s](dns::Manager& m, base::Writer& log) { return m.ApplyBindSettings(log, s); });
    return true;
  }
  if (action == "save-pdns-settings") {
    // The log level falls back to 4, as in builtinPDNS, and the other numbers to 0. A form whose
    // level falls back is therefore not all zero and is not taken by isZero for settings never
    // saved.
    dns::PDNSSettings s{.DefaultTTL = num("default_ttl", 0),
                        .HideVersion = on("hide_version"),
                        .QueryCacheTTL = num("query_cache_ttl", 0),
                        .NegqueryCacheTTL = num("negquery_cache_ttl", 0),
                        .MaxTCPConnections = num("max_tcp_connections", 0),
                        .AllowAXFRIPs = r.PostFormValue("allow_axfr_ips"),
                        .AlsoNotify = r.PostFormValue("also_notify"),
                        .LogLevel = num("log_level", 4),
                        .LogQueries = on("log_queries")};
    startJob(w, r, tab, "Apply PowerDNS settings",
             [s](dns::Manager& m, base::Writer& log) { return m.ApplyPDNSSettings(log, s); });
    return true;
  }
  if (action == "save-zone-defaults") {
    // Starts from the current defaults, so whatever the form does not set validly, such as the
    // serial format, keeps its value.
    dns::ZoneDefaults d = deps.dns.Defaults();
    // Keeps each timer between 60 and 2147483: a posted 5 becomes 60 and 9999999 becomes 2147483.
    auto timer = [&](std::string_view k, int64_t def) { return clampTo(num(k, def), 60, 2147483); };
    d.DefaultTTL = timer("default_ttl", 3600);
    d.Refresh = timer("refresh", 86400);
    d.Retry = timer("retry", 7200);
    d.Expire = timer("expire", 1209600);
    d.SOAMinimum = timer("soa_minimum", 3600);
    // The smallest TTL has limits of its own, from 1 to 86400, so a posted 0 becomes 1.
    d.MinTTL = clampTo(num("min_ttl", 300), 1, 86400);
    if (std::string f = r.PostFormValue("serial_fmt"); f == "date" || f == "counter")
      d.SerialFmt = f;
    // The whole list is replaced, so an empty text field clears it. Entries are stored in lower
    // case, one per line.
    d.Blocklist = splitLines(r.PostFormValue("blocklist"));
    base::Ignore(deps.dns.SetDefaults(d));
    // Always leads to the zone defaults tab, whatever tab was posted; ok=1 makes buildView show
    // the confirmation.
    httpd::Redirect(w, r, "/app/dnssys?tab=zonedefaults&ok=1", 303);
    return true;
  }
  return false;
}

}  // namespace panel::server
