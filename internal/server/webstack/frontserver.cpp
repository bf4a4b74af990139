// The front-server settings: the nginx, Traefik and HAProxy pages with their forms, and the
// loopback ports of Apache behind a front server. Each form stores a complete settings table
// and starts a job of the lane "web"; HAProxy settings are first tried on a trial file with
// HAProxy's own checker and never stored when it refuses them.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/server/webstack/stack.h"
#include "internal/system/system.h"
#include "internal/webrender/haproxy.h"
#include "internal/webrender/traefik.h"
#include "internal/webrender/webapply.h"
#include "internal/webstack/dropins.h"

namespace panel::server {
namespace {

// Both packages are handed over in one call, so they are switched on or off together.
const std::vector<std::string> kBrotliPkgs = {"libnginx-mod-http-brotli-filter",
                                              "libnginx-mod-http-brotli-static"};
const std::vector<std::string> kCachePurgePkgs = {"libnginx-mod-http-cache-purge"};

// The value has to be exactly "on". A box left unticked is not sent at all and reads as off, and
// so does a value such as "yes".
bool on(httpd::Request& r, std::string_view field) { return r.FormValue(field) == "on"; }
// Text that is no number does not refuse the form: a posted "x" ends up stored as 0.
int64_t num(httpd::Request& r, std::string_view field) { return atoi(r.FormValue(field)); }
std::string trimmed(httpd::Request& r, std::string_view field) {
  return std::string(base::TrimSpace(r.FormValue(field)));
}

// Why `haproxy -c` refused a configuration: its alerts without their "[ALERT] (pid) : " prefix,
// less the closing ones that only say errors were found, joined by "; ". The notices it prints
// first (its version, its path) say nothing about the refusal. Output without alerts is
// returned whole, trimmed.
std::string checkerReason(std::string_view output) {
  constexpr std::string_view kAlert = "[ALERT]";
  std::vector<std::string_view> alerts, causes;
  // The views collected here point into the output and are copied into one string before the
  // function returns.
  for (std::string_view line : base::Lines(output)) {
    line = base::TrimSpace(line);
    if (!line.starts_with(kAlert)) continue;
    // Only the first " : " ends the prefix, so later ones stay in the message: "[ALERT] (12) :
    // parsing [f:3] : unknown keyword" gives "parsing [f:3] : unknown keyword". An alert without
    // the separator loses just its tag.
    size_t sep = line.find(" : ");
    std::string_view text =
        sep == std::string_view::npos ? line.substr(kAlert.size()) : line.substr(sep + 3);
    text = base::TrimSpace(text);
    alerts.push_back(text);
    if (text.find("Error(s) found in configuration file") == std::string_view::npos &&
        text.find("Fatal errors found in configuration") == std::string_view::npos)
      causes.push_back(text);
  }
  // When the closing lines are the only alerts, they are shown after all, as that still says more
  // than nothing.
  const std::vector<std::string_view>& shown = causes.empty() ? alerts : causes;
  if (shown.empty()) return std::string(base::TrimSpace(output));
  std::string out;
  for (std::string_view text : shown) {
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out;
}

// Gives either "auto" or a positive number written anew from its parsed value, so no other posted
// text reaches the setting: " 4 " becomes "4", while "0", "-2", "abc" and an empty field become
// "auto".
std::string workerProcesses(std::string_view posted) {
  std::string_view t = base::TrimSpace(posted);
  if (t == "auto") return "auto";
  int64_t n = atoiOr(t, 0);
  return n > 0 ? std::to_string(n) : "auto";
}

// Drops a carriage return only when a line feed follows it directly: "a\r\nb" becomes "a\nb", and
// a lone "\r" stays.
std::string lfOnly(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

}  // namespace

// Starts from a fresh table rather than the stored one, so a switch missing from the post is off
// and a missing text is empty. StatusOn is not read here; the caller has to carry it over.
config::NginxSettings readNginxForm(httpd::Request& r) {
  config::NginxSettings n;
  n.Gzip = on(r, "gzip");
  n.MaxBodyMB = num(r, "max_body_mb");
  n.KeepaliveSec = num(r, "keepalive_sec");
  // The form asks whether to hide the version, the setting says whether to show it, hence the
  // negation.
  n.ServerTokens = !on(r, "hide_tokens");
  n.WorkerProcesses = workerProcesses(r.FormValue("worker_processes"));
  n.WorkerConnections = num(r, "worker_connections");
  n.Brotli = on(r, "brotli");
  n.CachePurge = on(r, "cache_purge");
  n.Extra = r.FormValue("extra");
  n.ReadTimeoutSec = num(r, "read_timeout");
  n.SendTimeoutSec = num(r, "send_timeout");
  n.RateLimit = on(r, "rate_limit");
  n.RatePerSec = num(r, "rate_per_sec");
  n.RateBurst = num(r, "rate_burst");
  n.Headers.On = on(r, "headers_on");
  n.Headers.HSTS = on(r, "hsts");
  n.Headers.HSTSMaxAge = num(r, "hsts_max_age");
  n.Headers.HSTSIncludeSub = on(r, "hsts_sub");
  n.Headers.NoSniff = on(r, "nosniff");
  n.Headers.FrameOptions = r.FormValue("frame_options");
  n.Headers.ReferrerPolicy = trimmed(r, "referrer_policy");
  return n;
}

// Leaves out the dashboard's user and password hash, which readTraefikSettings adds because they
// need the stored settings and can be refused.
config::TraefikSettings readTraefikForm(httpd::Request& r) {
  config::TraefikSettings t;
  t.Dashboard = on(r, "dashboard");
  t.LogLevel = r.FormValue("log_level");
  t.ACMEEmail = trimmed(r, "acme_email");
  t.AccessLog = on(r, "access_log");
  t.AccessLogJSON = on(r, "access_log_json");
  t.ForceHTTPS = on(r, "force_https");
  t.HTTP3 = on(r, "http3");
  t.TLSMinVersion = r.FormValue("tls_min_version");
  t.RespondTimeout = num(r, "respond_timeout");
  t.IdleTimeout = num(r, "idle_timeout");
  t.Metrics = on(r, "metrics");
  t.TrustedIPs = trimmed(r, "trusted_ips");
  t.Extra = trimmed(r, "extra");
  return t;
}

// The stored settings serve for the statistics password alone; the other fields come from the
// post.
config::HAProxySettings readHAProxyForm(httpd::Request& r, const config::HAProxySettings& stored) {
  config::HAProxySettings h;
  h.MaxConn = num(r, "maxconn");
  h.TimeoutConnect = num(r, "timeout_connect");
  h.TimeoutClient = num(r, "timeout_client");
  h.TimeoutServer = num(r, "timeout_server");
  h.TimeoutTunnel = num(r, "timeout_tunnel");
  h.TimeoutHTTPRequest = num(r, "timeout_http_request");
  h.Retries = num(r, "retries");
  h.Redispatch = on(r, "redispatch");
  h.HardStopAfter = num(r, "hard_stop_after");
  h.DontLogNull = on(r, "dont_log_null");
  h.RateLimit = num(r, "rate_limit");
  // Browsers send the lines of a text area with CR LF; the configuration gets plain line feeds.
  h.Raw = lfOnly(r.FormValue("raw"));
  h.Stats = on(r, "stats");
  h.StatsPort = num(r, "stats_port");
  h.StatsUser = trimmed(r, "stats_user");
  // A blank password means "unchanged", since the page does not show the stored one. It follows
  // that this form can replace the password but not clear it.
  std::string pass = r.FormValue("stats_pass");
  h.StatsPass = pass.empty() ? stored.StatsPass : pass;
  return h;
}

void StackPage::renderFront(httpd::ResponseWriter& w, httpd::Request& r, web::Page page,
                            std::string_view name, bool flash) {
  // Refused before the view is built, so a user who is no administrator gets none of the settings.
  if (!page.IsAdmin) return httpd::Error(w, "forbidden", 403);
  auto catalog = i18n::For(page.Lang);
  StackView view = buildStackView(r, [&catalog](std::string_view key) { return catalog->T(key); });
  if (flash && view.Saved) page.Flash = "Saved.";
  page.Body = ToValue(view);
  deps.kit.render(w, name, page);
}

// Of the three pages this is the one that shows "Saved."; the other two pass false for the flash.
void StackPage::handleNginx(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  renderFront(w, r, std::move(page), "nginxpage", /*flash=*/true);
}
void StackPage::handleTraefik(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  renderFront(w, r, std::move(page), "traefikpage", /*flash=*/false);
}
void StackPage::handleHAProxy(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  renderFront(w, r, std::move(page), "haproxypage", /*flash=*/false);
}

void StackPage::stackNginxSettings(httpd::ResponseWriter& w, httpd::Request& r) {
  // Copied before the update below replaces it: the job compares old and new to learn which
  // modules to add or remove.
  config::NginxSettings before = deps.cfg.Get()->Web.Nginx;
  config::NginxSettings now = readNginxForm(r);
  // The status switch is not on this form; it keeps its stored value.
  now.StatusOn = before.StatusOn;
  (void)deps.cfg.Update([&](config::Config& c) { c.Web.Nginx = now; });
  // The job can outlive the request, so it captures both tables by value. The settings are stored
  // already and stay stored if the job fails.
  auto j = startWebJob("Apply nginx settings", [this, now, before](job::Job& log) {
    return applyNginxTuningRun(log, now, before);
  });
  jobResponse(w, r, j->ID, "/app/nginx?job=" + j->ID);
}

// Modules are added before the tuning and removed after it. With Brotli newly on and cache purge
// newly off, the order is: add Brotli, tune, remove cache purge.
base::Result<void> StackPage::applyNginxTuningRun(base::Writer& log,
                                                  const config::NginxSettings& now,
                                                  const config::NginxSettings& before) {
  if (!deps.applyNginxTuning || !deps.nginxSetModule)
    return base::Err("nginx tuning is not available on this host");
  // The new configuration may use the module, so it has to be there first; if adding it fails, TRY
  // ends the run before the tuning starts.
  if (now.Brotli && !before.Brotli) TRY(deps.nginxSetModule(kBrotliPkgs, true, log));
  if (now.CachePurge && !before.CachePurge) TRY(deps.nginxSetModule(kCachePurgePkgs, true, log));
  // A failure here returns at once and skips the removals below, so a configuration that still
  // uses the old modules keeps them.
  TRY(deps.applyNginxTuning(log, now));
  // Removing a module can only break a configuration that still uses it, and this one was
  // just accepted without it; a failed removal leaves an unused module behind.
  if (!now.Brotli && before.Brotli) (void)deps.nginxSetModule(kBrotliPkgs, false, log);
  if (!now.CachePurge && before.CachePurge) (void)deps.nginxSetModule(kCachePurgePkgs, false, log);
  return {};
}

// The dashboard's password is kept as its hash alone; left blank, the stored hash stays.
base::Result<config::TraefikSettings> StackPage::readTraefikSettings(httpd::Request& r) {
  config::TraefikSettings t = readTraefikForm(r);
  t.DashboardUser = trimmed(r, "dashboard_user");
  // The stored hash is the starting value, and a password that is not blank replaces it below.
  t.DashboardPassHash = deps.cfg.Get()->Web.Traefik.DashboardPassHash;
  if (std::string pass = r.FormValue("dashboard_pass"); !pass.empty())
    t.DashboardPassHash = TRY(webstack::BasicAuthHash(pass));
  // The list is empty when the user or the hash is missing, or when the name has other characters,
  // as "o:ps" does. A dashboard that is switched off is not checked, so it can be saved without a
  // user.
  if (t.Dashboard && webrender::TraefikDashboardUsers(t).empty())
    return base::Err(
        "the dashboard needs a user (letters, digits, \".\", \"_\", \"-\") and a password");
  return t;
}

void StackPage::stackTraefikSettings(httpd::ResponseWriter& w, httpd::Request& r) {
  std::shared_ptr<job::Job> j;
  if (auto t = readTraefikSettings(r); !t) {
    // Nothing is stored in this case. The refusal still becomes a job, so the client follows it
    // the same way as an accepted save and finds the reason there.
    j = startRefusedJob("Apply Traefik settings", "Traefik settings rejected", t.error().message());
  } else {
    (void)deps.cfg.Update([&](config::Config& c) { c.Web.Traefik = *t; });
    j = startWebJob("Apply Traefik settings", applyWebWork());
  }
  jobResponse(w, r, j->ID, "/app/traefik?job=" + j->ID);
}

// Tries the candidate on a temporary file and changes neither the stored settings nor the live
// configuration. Without HAProxy on the host there is nothing to check with, and the candidate is
// accepted as it is.
base::Result<void> StackPage::validateHAProxy(const config::HAProxySettings& candidate) {
  if (!(deps.haproxyInstalled && deps.haproxyInstalled())) return {};
  // The trial text is the whole configuration with the current backend ports, so the raw lines are
  // judged in their real surroundings.
  auto [port, tls] = webrender::WebApplier::backendPorts(*deps.cfg.Get());
  std::string text = webrender::HAProxyConfig(port, tls, candidate);
  const char* tmpdir = std::getenv("TMPDIR");
  std::string path = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/panel-haproxy-XXXXXX.cfg";
  // mkstemps writes the generated name into path itself, so path names the real file from here on.
  // The 4 is the length of the suffix ".cfg".
  int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return base::Err(base::ErrnoError("create trial config"));
  std::string_view rest = text;
  bool written = true;
  while (!rest.empty()) {
    // One write may take only part of the text; the loop goes on with the remainder until nothing
    // is left.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) {
      written = false;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Kept at once, because close and unlink below may overwrite errno.
  int writeErr = written ? 0 : errno;
  // Closing can be the first to report a failed write. An earlier write error takes precedence, as
  // it is the actual cause.
  if (::close(fd) != 0 && written) {
    written = false;
    writeErr = errno;
  }
  if (!written) {
    ::unlink(path.c_str());
    return base::Err(base::ErrnoError("write trial config", writeErr));
  }
  // The checker opens the file by its path, so the file may be removed only after this call has
  // returned.
  system::Output out = system::RunOutputFull(deps.haproxyCommand, {"-c", "-f", path});
  ::unlink(path.c_str());
  // The err field is a result, so the negation is true when the command failed. Its own message is
  // used if the checker printed nothing.
  if (!out.err) {
    std::string why = checkerReason(out.text);
    // The reason is passed as an argument, not as the format, so braces in the checker's text are
    // left alone.
    return base::Err("{}", why.empty() ? out.err.error().message() : why);
  }
  return {};
}

void StackPage::stackHAProxySettings(httpd::ResponseWriter& w, httpd::Request& r) {
  config::HAProxySettings candidate = readHAProxyForm(r, deps.cfg.Get()->Web.HAProxy);
  std::shared_ptr<job::Job> j;
  // The check comes before the update: a post with the raw line "bogus_keyword on" leaves the
  // configuration file as it was, its other fields included.
  if (auto checked = validateHAProxy(candidate); !checked) {
    j = startRefusedJob("Apply HAProxy settings", "HAProxy config rejected",
                        checked.error().message());
  } else {
    (void)deps.cfg.Update([&](config::Config& c) { c.Web.HAProxy = candidate; });
    j = startWebJob("Apply HAProxy settings", applyWebWork());
  }
  jobResponse(w, r, j->ID, "/app/haproxy?job=" + j->ID);
}

// A port that cannot be used is replaced by its default instead of refusing the form: "80" and
// "1023" give 8080, "abc" gives 8443 for TLS, and " 9443 " is taken as 9443.
void StackPage::stackBackendPort(httpd::ResponseWriter& w, httpd::Request& r) {
  auto c = deps.cfg.Get();
  int64_t port = webrender::WebApplier::sanitizeBackendPort(r.FormValue("backend_port"), 8080, *c);
  int64_t tls =
      webrender::WebApplier::sanitizeBackendPort(r.FormValue("backend_tls_port"), 8443, *c);
  (void)deps.cfg.Update([&](config::Config& cfg) {
    // Both ports change in one update, so they are stored as a pair.
    cfg.Web.BackendPort = port;
    cfg.Web.BackendTLSPort = tls;
  });
  auto j = startWebJob("Apply backend port", applyWebWork());
  jobResponse(w, r, j->ID, "/app/apache?job=" + j->ID);
}

}  // namespace panel::server
