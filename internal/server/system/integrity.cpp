// The integrity audit's side of the health check page: the facts of one run, the run itself
// with its view and run record, and the data endpoint the page's script calls.

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/codec/codec.h"
#include "internal/httpd/mux.h"
#include "internal/integrity/catalogue.h"
#include "internal/integrity/facts.h"
#include "internal/server/jobreply.h"
#include "internal/server/respond.h"
#include "internal/server/system/healthcheck.h"
#include "internal/updates/stacks.h"

namespace panel::server {

namespace {

// "id -u name" read as a number; -1 when the user is unknown.
// The numeric id "id" gives for the user with the option ("-u" its user id, "-g" its group's).
int64_t idOf(integrity::Oper& op, const std::string& option, const std::string& user) {
  integrity::CmdOutput o = op.Run("id", {option, user});
  if (!o.err) return -1;
  std::string_view t = base::TrimSpace(o.text);
  // Only pure digits reach stoll: "110\n" is trimmed to 110, while empty or worded output gives -1
  // like a failed command.
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  return std::stoll(std::string(t));
}

// The lane of the audit's jobs.
constexpr const char* kAuditLane = "integrity-audit";

}  // namespace

// Asks dpkg for the packages matching the pattern and keeps the installed ones as name and
// version. The command's error is not looked at, so a failed query gives an empty list, the same
// as no match.
std::vector<std::pair<std::string, std::string>> dpkgInstalledRows(integrity::Oper& op,
                                                                   const std::string& pattern) {
  integrity::CmdOutput o =
      op.Run("dpkg-query", {"-W", "-f=${db:Status-Abbrev} ${Package} ${Version}\n", pattern});
  std::vector<std::pair<std::string, std::string>> rows;
  for (const std::string& line : integrity::splitLines(o.text)) {
    std::vector<std::string> f = base::Fields(line);
    // "ii  brelvane-lang-de 1.2" splits into ii, brelvane-lang-de and 1.2. A removed package whose
    // configuration remains shows rc and is dropped; a row without a version has fewer than three
    // fields.
    if (f.size() >= 3 && f[0].starts_with("ii")) rows.emplace_back(f[1], f[2]);
  }
  return rows;
}

// Builds the list of expected services from the callbacks. An unset callback counts as that
// software being absent, so with none set the list holds the panel alone. The ports and the
// configuration test command may both be empty.
std::vector<integrity::ServiceSpec> integrityServices(const IntegrityFactsDeps& d) {
  std::vector<integrity::ServiceSpec> out;
  auto add = [&out](std::string unit, std::string label, std::vector<int64_t> ports,
                    std::vector<std::string> test) {
    out.push_back({integrity::unitName(unit), std::move(label), std::move(ports), std::move(test)});
  };
  add("panel", "Control panel", {}, {});
  if (d.nginxInstalled && d.nginxInstalled()) add("nginx", "Nginx", {}, {"nginx", "-t"});
  if (d.apacheInstalled && d.apacheInstalled()) {
    add("apache2", "Apache", {}, {"apache2ctl", "configtest"});
  }
  if (auto mail = d.mailStack ? d.mailStack() : std::nullopt) {
    add("dovecot", "Dovecot", {143, 993}, {});
    // The pair names the mail server first and the filter second. Every first value but exim is
    // listed as Postfix.
    if (mail->first == "exim") {
      add("exim4", "MTA", {25}, {});
    } else {
      add("postfix", "MTA", {25}, {"postfix", "check"});
    }
    if (mail->second == "rspamd") add("rspamd", "Rspamd", {}, {});
  }
  std::string dns = d.dnsEngine ? d.dnsEngine() : "";
  if (dns == "powerdns") {
    add("pdns", "PowerDNS", {53}, {});
  } else if (!dns.empty()) {
    // Every non-empty engine name other than powerdns lands here.
    add("named", "BIND", {53}, {"named-checkconf"});
  }
  return out;
}

// Collects the facts of one run from the configuration, the callbacks and commands run through op.
// An unset callback leaves its fact empty or false instead of failing the whole input.
integrity::Input buildIntegrityInput(const IntegrityFactsDeps& d, integrity::Oper& op) {
  integrity::Input in;
  in.NowUnix = base::Time::Now().Unix();
  if (d.serverIPs) in.ServerIPs = d.serverIPs();
  auto c = d.cfg.Get();
  in.FirewallOn = c->Firewall.Enabled;
  in.Fail2banOn = c->Firewall.Enabled && c->Firewall.Protection.Bruteforce;
  in.PanelPort = integrity::portOf(c->Panel.Listen);
  in.PanelVersion = d.panelVersion.empty() ? "dev" : d.panelVersion;
  in.Services = integrityServices(d);
  for (auto& [name, version] : dpkgInstalledRows(op, "brelvane-lang-*")) {
    // The prefix is 14 characters long, so brelvane-lang-de becomes de.
    std::string code = name.starts_with("brelvane-lang-") ? name.substr(14) : name;
    in.LangPacks.push_back({code, version});
  }
  auto webmail = dpkgInstalledRows(op, "brelvane-fernwick");
  if (!webmail.empty()) in.WebmailVersion = webmail.front().second;
  if (d.stacks) in.Stacks = d.stacks();
  for (auto& [name, version] : dpkgInstalledRows(op, "brelvane-*")) {
    // The wide pattern also matches the language packs and webmail read above; this filter decides
    // what counts as a stack package.
    if (updates::isBrelvaneStackPkg(name)) in.BrelvanePkgs.push_back(name);
  }
  in.StackBinaries = integrity::enumerateStackELF("/opt/panel/stack");
  if (d.certs) in.Certs = d.certs();
  in.Ifaces = integrity::integrityIfaces(op, d.netBackend ? d.netBackend() : "");
  if (d.disks) in.Disks = d.disks();
  // Mail and BIND facts.
  if (d.mailStack && d.mailStack()) {
    in.Mail.Installed = true;
    in.Mail.DovecotVer = std::string(base::TrimSpace(op.Run("dovecot", {"--version"}).text));
    in.Mail.DovecotConf = "/etc/dovecot/dovecot.conf";
  }
  if (std::string dns = d.dnsEngine ? d.dnsEngine() : ""; dns == "bind") {
    in.ExpectedPkgs = {"dns-root-data"};
    // The ids are read from this host and are -1 when there is no bind user. mk-runtime-dir is the
    // fix ID whose repair recreates the directory.
    in.RuntimeDirs = {
        {"/run/named", "bind", idOf(op, "-u", "bind"), "mk-runtime-dir", idOf(op, "-g", "bind")}};
  }
  in.QuotaExpected = d.quotaExpected && d.quotaExpected();
  in.QuotaActive = d.quotaActive && d.quotaActive();
  in.MultiNIC = d.countIPv4NICs && d.countIPv4NICs() > 1;
  in.SourceRoute = c->Network.SourceRoute;
  return in;
}

// Puts the results into one bucket per category, so categories follow CategoryOrder while rows
// keep the order they came in. The summary is copied from n, not recounted from the rows.
IntegrityView integrityView(const std::vector<integrity::Result>& results,
                            const integrity::RunCounts& n, base::Time now) {
  IntegrityView v;
  v.RanAt = now.Local().Wall(base::Clock::Seconds);
  v.Summary = {n.OK, n.Warn, n.Fail, n.Skip, n.Total};
  std::vector<std::vector<IntegrityRow>> byCat(integrity::CategoryOrder.size());
  for (const integrity::Result& r : results) {
    size_t i = static_cast<size_t>(integrity::catIndex(r.Category));
    // A negative index becomes a huge size_t in the cast, so this one comparison drops an index
    // out of range on either side.
    if (i >= byCat.size()) continue;
    byCat[i].push_back({r.ID, r.Category, r.Status.value, r.Detail, r.FixID, r.FixArg});
  }
  for (size_t i = 0; i < byCat.size(); ++i) {
    if (!byCat[i].empty())
      v.Categories.push_back({integrity::CategoryOrder[i], std::move(byCat[i])});
  }
  return v;
}

// Doubled braces are fmt's escape for literal ones. An empty category list is sent as null, as
// happens when no run is recorded.
std::string integrityViewJSON(const IntegrityView& v) {
  return fmt::format(R"({{"summary":{},"categories":{},"ranAt":{}}})", codec::EncodeJSON(v.Summary),
                     v.Categories.empty() ? "null" : codec::EncodeJSON(v.Categories),
                     codec::EncodeJSON(v.RanAt));
}

// Failures are swallowed here: a run that cannot be stored does not stop runHealthAudit from
// returning its view.
void saveHealthRun(const std::string& path, base::Time at, bool scheduled, const IntegrityView& v) {
  healthRun rec{at.Local(), scheduled, v.Summary, v.Categories};
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::filesystem::create_directories(dir, ec);
  // The mode create_directories gives depends on the umask, so it is set explicitly, also on a
  // directory that already existed.
  if (!ec) ::chmod(dir.c_str(), 0755);
  // Written whole and renamed into place: a reader finds the old record or the new one.
  base::Ignore(base::WriteFileAtomic(path, codec::EncodeJSON(rec), 0644));
}

// A missing or undecodable record gives an empty healthRun, whose zero time recordedView takes as
// no run.
healthRun loadHealthRun(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return {};
  healthRun rec;
  if (!codec::DecodeJSON(*text, rec)) return {};
  return rec;
}

IntegrityView recordedView(const healthRun& run) {
  IntegrityView v;
  if (run.RanAt.IsZero()) return v;
  v.Summary = run.Summary;
  v.Categories = run.Categories;
  v.RanAt = run.RanAt.Local().Wall(base::Clock::Seconds);
  return v;
}

// Collects the input, runs the checks, builds the view, stores the record and then logs the
// totals. deps.audit replaces the built-in engine when set, log may be null, and scheduled goes
// only into the record.
IntegrityView HealthCheckPage::runHealthAudit(bool scheduled, base::Writer* log) {
  integrity::Input in = deps.buildInput ? deps.buildInput() : integrity::Input{};
  auto told = [log](const integrity::Result& r, size_t done, size_t total) {
    if (!log) return;
    std::string line = fmt::format("[{}/{}] {}: {}", done, total, r.ID, r.Status.value);
    if (!r.Detail.empty()) line += " — " + r.Detail;
    base::Ignore(log->Write(line + "\n"));
  };
  auto [results, counts] = deps.audit ? deps.audit(in, told) : integrity::Run(in, told);
  // One time serves both view and record, so a reload shows the same moment as the run itself.
  base::Time now = base::Time::Now();
  IntegrityView v = integrityView(results, counts, now);
  saveHealthRun(deps.runRecord, now, scheduled, v);
  if (log) {
    base::Ignore(log->Write(
        fmt::format("==> {} checks: {} failing, {} warning, {} ok, {} skipped\n", v.Summary.Total,
                    v.Summary.Fail, v.Summary.Warn, v.Summary.OK, v.Summary.Skip)));
  }
  return v;
}

void HealthCheckPage::handleIntegrityData(httpd::ResponseWriter& w, httpd::Request& r,
                                          const auth::Session& s) {
  if (!s.IsAdmin()) return httpd::Error(w, "forbidden", 403);
  // Only the page's own script asks: a link or image from another site cannot make the host
  // run an audit and rewrite the run record.
  if (r.Header.Get("X-Requested-With") != "fetch") return httpd::Error(w, "bad request", 400);
  // Any method but POST reads the last stored run; only POST starts an audit or joins one.
  if (r.Method != "POST") {
    return writeJSONText(w, 200, integrityViewJSON(recordedView(loadHealthRun(deps.runRecord))));
  }
  // One audit at a time: a second start follows the one running.
  std::string id;
  if (auto running = deps.jobs.RunningRef(kAuditLane)) {
    id = *running;
  } else {
    id = deps.jobs
             .StartRef("System health check", kAuditLane,
                       [this](job::Job& log) -> base::Result<void> {
                         // The job succeeds whatever the checks found, since findings are results
                         // and not job errors. It uses the page object after this request may have
                         // ended, so the page must outlive it.
                         runHealthAudit(false, &log);
                         return {};
                       })
             ->ID;
  }
  jobResponse(w, r, id, "/app/healthcheck?job=" + id);
}

}  // namespace panel::server
