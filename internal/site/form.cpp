/*
 * Turns a submitted site form into a model::Site, or into an error text for the user.
 * BuildSiteFromForm is the main path: it loads the stored site or fills in defaults for a new one,
 * then overwrites it field group by field group. The order matters, because the application and
 * static steps rewrite backend and index values set before them, and the character check at the
 * end has to see the finished site. What an account may do comes from FormContext: the acting
 * account, the administrator flag, the configuration and lookups by owner. The parsers for PHP,
 * proxy, Traefik and redirect settings stand apart from that path and return values without
 * reporting errors.
 */
#include "internal/site/form.h"

#include <algorithm>
#include <charconv>

#include "internal/base/strings.h"
#include "internal/site/dirs.h"
#include "internal/site/snippet.h"

namespace panel::site {
namespace {

// Changes ASCII letters only and ignores the locale, so the bytes of non-ASCII text pass through
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c += 32;
  }
  return out;
}

std::string trimmed(const Form& f, const std::string& name) {
  return std::string(base::TrimSpace(f.Get(name)));
}

// Suits checkboxes, which browsers leave out of the form when unticked. The value itself is not
// read, so even "0" counts as present.
bool present(const Form& f, const std::string& name) { return !f.Get(name).empty(); }

// The lines of text, each trimmed, empty ones dropped.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Reaching start == size is allowed so that empty text and text ending in a line break finish
  // normally: the empty last line is dropped, and end + 1 then ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = base::TrimSpace(text.substr(start, end - start));
    if (!line.empty()) out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

// NAME=value lines: the name trimmed and not empty, the value the rest of the trimmed line.
std::vector<model::AppEnvVar> envLines(std::string_view text) {
  std::vector<model::AppEnvVar> out;
  for (const auto& line : lines(text)) {
    // The first equals sign splits, so A=b=c gives the name A and the value b=c. Lines without
    // one, or with an empty name, are dropped without an error.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name(base::TrimSpace(std::string_view(line).substr(0, eq)));
    if (name.empty()) continue;
    // The value is not trimmed after the sign: "A = b" gives the name "A" and the value " b".
    out.push_back({name, line.substr(eq + 1)});
  }
  return out;
}

// Any runtime other than node gets the Python settings, even an empty one; ValidateAppSite refuses
// unknown runtimes afterwards.
const config::RuntimeConfig& runtimeOf(const config::Config& cfg, std::string_view runtime) {
  return runtime == "node" ? cfg.Applications.Node : cfg.Applications.Python;
}

base::Result<void> ctrlError() {
  return base::Err("configuration values can't contain line breaks or control characters");
}

}  // namespace

// A missing field and an empty one look the same to the caller. Of repeated fields the first
// counts; Values gives them all.
std::string Form::Get(const std::string& name) const {
  auto it = v.find(name);
  return it == v.end() || it->second.empty() ? "" : it->second.front();
}

// Returns a reference into the form, or to a shared empty list that lives as long as the program.
// The form must outlive the use of the result.
const std::vector<std::string>& Form::Values(const std::string& name) const {
  static const std::vector<std::string> kNone;
  auto it = v.find(name);
  return it == v.end() ? kNone : it->second;
}

// Accepts a whole decimal number or falls back to def: " +42 " gives 42, while "", "12px" and a
// number beyond 64 bits give def.
int64_t FormInt(std::string_view text, int64_t def) {
  std::string_view t = base::TrimSpace(text);
  // std::from_chars takes a minus sign but not a plus, so the plus is removed first.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // Parsing stops at the first non-digit without an error, so the end position has to be compared
  // too: "12px" stops after 2 of 4 characters.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return def;
  return n;
}

// Splits at spaces, commas, tabs and line breaks and lower-cases each token: "A.test, b.test"
// gives a.test and b.test. Order and duplicates are kept.
std::vector<std::string> SplitTokens(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    // The view points into cur, so lower() must copy it before cur is cleared.
    std::string_view t = base::TrimSpace(cur);
    if (!t.empty()) out.push_back(lower(t));
    cur.clear();
  };
  for (char c : text) {
    if (c == ' ' || c == ',' || c == '\t' || c == '\n') {
      flush();
    } else {
      cur += c;
    }
  }
  // The last token has no separator after it to trigger the flush.
  flush();
  return out;
}

// Drops characters outside allowed instead of refusing the text. The limit counts kept characters,
// and the work is done byte by byte, so allowed should hold ASCII only.
std::string KeepRunes(std::string_view text, size_t max, std::string_view allowed) {
  std::string out;
  for (char c : base::TrimSpace(text)) {
    if (out.size() >= max) break;
    if (allowed.find(c) != std::string_view::npos) out += c;
  }
  return out;
}

// A fully typed domain wins over the zone and host pair. Host "Blog" with zone "shop.test" gives
// blog.shop.test, and an empty host gives the zone itself. An empty result means that no domain
// was entered.
std::string ResolveFormDomain(const Form& f) {
  std::string domain = lower(trimmed(f, "domain"));
  if (!domain.empty()) return domain;
  std::string zone = lower(trimmed(f, "domain_zone"));
  if (zone.empty()) return "";
  std::string host = lower(trimmed(f, "host"));
  return host.empty() ? zone : host + "." + zone;
}

// With an id the stored site is returned with its own owner and domain, and both arguments are
// ignored; they matter for a new site only.
base::Result<model::Site> LoadOrNewSite(const Form& f, const std::string& owner,
                                        const std::string& domain, const FormContext& ctx) {
  std::string id = f.Get("id");
  if (!id.empty()) {
    model::Site s = TRY(ctx.Sites->Get(id));
    // Ownership is tested against the stored site, before any form value is applied to it.
    if (!ctx.IsAdmin && s.Owner != ctx.ActingAs) return base::Err("forbidden");
    return s;
  }
  model::Site s;
  s.Owner = owner;
  s.Domain = domain;
  s.Kind = "main";
  s.Enabled = true;
  s.Index = {"index.php", "index.html"};
  s.Backend.Type = "php-fpm";
  s.Backend.PHPHandler = "fpm";
  s.TLS.Mode = "none";
  // In seconds: 180 days of 86400.
  s.TLS.HSTSMaxAge = 15552000;
  s.TLS.MinVersion = "1.2";
  s.HTTP.AllowOverride = "All";
  s.HTTP.Canonical = "nonwww";
  s.Logs.Enabled = true;
  s.Logs.Format = "combined";
  s.Custom.Frontend = s.Custom.Backend = true;
  return s;
}

// The form's root comes first, then the stored one, then a default: home /home/bob and domain
// shop.test give /home/bob/www/shop.test.
base::Result<void> ResolveSiteRoot(model::Site& s, const Form& f, const std::string& home,
                                   const std::string& domain, const FormContext& ctx) {
  std::string root = trimmed(f, "root");
  if (!root.empty()) {
    s.Root = root;
  } else if (s.Root.empty() && !home.empty()) {
    s.Root = home + "/www/" + domain;
  }
  // Runs on whichever root was chosen, stored ones included. An account user without a known home
  // is refused, as there is nothing to compare with.
  if (!ctx.IsAdmin && (home.empty() || !PathWithin(home, s.Root))) {
    return base::Err("document root must be inside your home directory");
  }
  return {};
}

// Administrators may bind any address. An account user's choice must be on the owner's lists, and
// without a choice the plan decides whether the site may stay unbound.
base::Result<void> EnforceSiteBindIP(model::Site& s, const FormContext& ctx) {
  if (ctx.IsAdmin) return {};
  std::vector<std::string> allowed =
      ctx.AllowedIPs ? ctx.AllowedIPs(s.Owner) : std::vector<std::string>{};
  // Appended after the first list, so the default taken below comes from AllowedIPs whenever that
  // list has an entry.
  if (ctx.AllowedIP6s) {
    for (auto& ip : ctx.AllowedIP6s(s.Owner)) allowed.push_back(std::move(ip));
  }
  if (!s.BindIPs.empty()) {
    // Looking at the first address is enough for BuildSiteFromForm, which sets one at most.
    if (std::find(allowed.begin(), allowed.end(), s.BindIPs.front()) == allowed.end()) {
      return base::Err("IP {} is not allowed for your account", s.BindIPs.front());
    }
    return {};
  }
  bool allIPs = ctx.Plan && ctx.Plan(s.Owner).AllIPs;
  if (!allIPs && !allowed.empty()) s.BindIPs = {allowed.front()};
  return {};
}

model::AppConfig ParseAppForm(const Form& f) {
  model::AppConfig a;
  a.Runtime = f.Get("app_runtime");
  a.Series = f.Get("app_series");
  // Node applications have no kind to choose, so the form's value is ignored for them.
  a.Kind = a.Runtime == "node" ? "custom" : f.Get("app_kind");
  a.Entry = trimmed(f, "app_entry");
  a.Workers = FormInt(f.Get("app_workers"));
  std::string deps = f.Get("app_deps");
  size_t i = 0;
  while (i < deps.size()) {
    size_t j = deps.find_first_of(" \t\r\n\v\f", i);
    if (j == std::string::npos) j = deps.size();
    // Two separators in a row give j == i and add nothing. Unlike SplitTokens, this split keeps
    // the case of the names.
    if (j > i) a.Deps.push_back(deps.substr(i, j - i));
    i = j + 1;
  }
  a.DeployCmds = lines(f.Get("app_deploy_cmds"));
  a.EnvVars = envLines(f.Get("app_env"));
  return a;
}

// Checks the server's switch, then the plan, then the version, so the user sees the most basic
// obstacle first. Administrators skip the plan test but not the other two.
base::Result<void> ValidateAppSite(const model::Site& s, bool isAdmin, const FormContext& ctx) {
  const auto& apps = ctx.Cfg->Applications;
  const std::string& rt = s.App.Runtime;
  model::Plan plan = !isAdmin && ctx.Plan ? ctx.Plan(s.Owner) : model::Plan{};
  if (rt == "node") {
    if (!apps.Enabled || !apps.Node.Enabled) {
      return base::Err(
          "Node applications aren't enabled — turn them on under Web Stack → Applications");
    }
    if (!isAdmin && !plan.AllowNode) {
      return base::Err("your plan doesn't allow Node applications — ask the administrator");
    }
  } else if (rt == "python") {
    if (!apps.Enabled || !apps.Python.Enabled) {
      return base::Err(
          "Python applications aren't enabled — turn them on under Web Stack → Applications");
    }
    if (!isAdmin && !plan.AllowPython) {
      return base::Err("your plan doesn't allow Python applications — ask the administrator");
    }
  } else {
    return base::Err("choose an application runtime");
  }
  // ApplyAppForm has already tried the first configured series, so an empty value here normally
  // means that the runtime has none.
  if (s.App.Series.empty()) {
    return base::Err("no {} version is installed — add one under Web Stack → Applications", rt);
  }
  // The application fields need this check of their own, since CheckSiteCtrlChars does not look at
  // them.
  return CheckAppCtlChars(s);
}

base::Result<void> ApplyAppForm(model::Site& s, const Form& f, const FormContext& ctx) {
  if (f.Get("type") != "app") return {};
  // "app" exists as a form type only: the site is stored as a proxy backend, with its details in
  // App.
  s.Backend.Type = "proxy";
  s.Backend.PHPVersion.clear();
  s.Backend.ProxyWebsockets = present(f, "app_websockets");
  s.App = ParseAppForm(f);
  if (ctx.Plan) {
    int64_t max = ctx.Plan(s.Owner).MaxAppWorkers;
    // Lowers the number instead of refusing the form: 10 workers under a limit of 4 become 4. A
    // limit of 0 means none. The owner's plan counts here even when an administrator saves.
    if (max > 0 && s.App.Workers > max) s.App.Workers = max;
  }
  if (s.App.Series.empty()) {
    const auto& series = runtimeOf(*ctx.Cfg, s.App.Runtime).Series;
    if (!series.empty()) s.App.Series = series.front().Series;
  }
  if (s.App.Runtime == "python") s.App.Deps.clear();
  return ValidateAppSite(s, ctx.IsAdmin, ctx);
}

model::StaticBuild ParseStaticForm(const Form& f) {
  model::StaticBuild b;
  b.Series = f.Get("build_series");
  b.Install = trimmed(f, "build_install");
  b.Command = trimmed(f, "build_command");
  std::string out = trimmed(f, "build_output");
  size_t first = out.find_first_not_of('/');
  // Slashes at both ends are removed: "/dist/" becomes "dist", and "///" becomes empty.
  out = first == std::string::npos ? "" : out.substr(first);
  while (!out.empty() && out.back() == '/') out.pop_back();
  b.Output = out;
  b.SPA = present(f, "build_spa");
  b.EnvVars = envLines(f.Get("build_env"));
  return b;
}

base::Result<void> ValidateStaticSite(const model::Site& s, bool isAdmin, const FormContext& ctx) {
  const auto& b = s.Build;
  // ParseStaticForm has already removed leading slashes, so the first test matters for sites
  // filled in another way. Two dots are refused anywhere, even inside a name such as a..b.
  if (b.Output.starts_with('/') || b.Output.find("..") != std::string::npos) {
    return base::Err("output directory must be a subfolder of the site (no leading / and no ..)");
  }
  // Without a build command the files are served as they are, so neither Node nor the plan
  // matters.
  if (b.Command.empty()) return {};
  const auto& apps = ctx.Cfg->Applications;
  if (!apps.Enabled || !apps.Node.Enabled) {
    return base::Err(
        "Node isn't enabled — an administrator must turn it on under Web Stack → Applications to "
        "build sites");
  }
  // Without a plan lookup an account user is refused.
  if (!isAdmin && !(ctx.Plan && ctx.Plan(s.Owner).AllowNode)) {
    return base::Err("your plan doesn't allow Node builds — ask the administrator");
  }
  const auto& series = apps.Node.Series;
  if (series.empty()) {
    return base::Err("no Node version is installed — add one under Web Stack → Applications");
  }
  if (!b.Series.empty() && std::none_of(series.begin(), series.end(),
                                        [&](const auto& x) { return x.Series == b.Series; })) {
    return base::Err("Node {} is not installed", b.Series);
  }
  return {};
}

base::Result<void> ApplyStaticForm(model::Site& s, const Form& f, const FormContext& ctx) {
  if (f.Get("type") != "static") return {};
  s.Build = ParseStaticForm(f);
  const auto& series = ctx.Cfg->Applications.Node.Series;
  if (s.Build.Series.empty() && !s.Build.Command.empty() && !series.empty()) {
    s.Build.Series = series.front().Series;
  }
  // Replaces the index list, so the index.php default of a new site does not remain on a built
  // one.
  if (!s.Build.Command.empty()) s.Index = {"index.html"};
  return ValidateStaticSite(s, ctx.IsAdmin, ctx);
}

// Tests the whole site, not just what the form sent: for an edited site, stored redirects and
// proxy limits are checked again, and a bad one there blocks the save.
base::Result<void> CheckSiteCtrlChars(const model::Site& s) {
  bool ok =
      NoControlChars(s.Build.Command) && SafeDirectiveValue(s.Root) &&
      SafeDirectiveValue(s.Backend.ProxyPass) && SafeDirectiveValue(s.Backend.RedirectTo) &&
      SafeDirectiveValue(s.Limits.ProxyBufferSize) && SafeDirectiveValue(s.Limits.ProxyBuffers) &&
      SafeDirectiveValue(s.Limits.ProxyBusyBuffers) && SafeDirectiveValue(s.Limits.StaticExts);
  for (const auto& a : s.Aliases) ok = ok && NoControlChars(a);
  for (const auto& r : s.HTTP.Redirects) {
    ok = ok && SafeDirectiveValue(r.From) && SafeDirectiveValue(r.To);
  }
  if (!ok) return ctrlError();
  return {};
}

// An owner field sent by an account user is ignored without an error.
std::string FormOwner(const Form& f, const FormContext& ctx) {
  if (ctx.IsAdmin && !trimmed(f, "owner").empty()) return trimmed(f, "owner");
  return ctx.ActingAs;
}

base::Result<model::Site> BuildSiteFromForm(const Form& f, const FormContext& ctx) {
  std::string owner = FormOwner(f, ctx);
  std::string domain = ResolveFormDomain(f);
  model::Site s = TRY(LoadOrNewSite(f, owner, domain, ctx));
  s.Aliases = SplitTokens(f.Get("aliases"));
  // Looked up for the site's owner, not the acting account, so an administrator's edit uses the
  // right home.
  std::string home = ctx.Home ? ctx.Home(s.Owner) : "";
  TRY(ResolveSiteRoot(s, f, home, domain, ctx));
  std::string ip = trimmed(f, "ip");
  // Cleared first so that "all" or an empty field unbinds a stored site; EnforceSiteBindIP may
  // then bind it again.
  s.BindIPs.clear();
  if (!ip.empty() && ip != "all") s.BindIPs = {ip};
  TRY(EnforceSiteBindIP(s, ctx));
  s.Backend.Type = f.Get("type");
  std::string handler = f.Get("php_handler");
  const auto& handlers = ctx.Cfg->Web.PHP;
  // A handler that is unknown or switched off in the configuration falls back to fpm without an
  // error.
  if (!((handler == "cgi" && handlers.CGIEnabled) || (handler == "itk" && handlers.ITKEnabled))) {
    handler = "fpm";
  }
  s.Backend.PHPHandler = handler;
  s.Backend.PHPVersion = f.Get("php_version");
  // The configured version replaces the form's choice for itk.
  if (handler == "itk" && !handlers.ModPHPVersion.empty()) {
    s.Backend.PHPVersion = handlers.ModPHPVersion;
  }
  s.Backend.ProxyPass = trimmed(f, "proxy_pass");
  s.Backend.RedirectTo = trimmed(f, "redirect_to");
  // The form offers a permanent and a temporary redirect.
  s.Backend.RedirectCode = FormInt(f.Get("redirect_code"), 301) == 302 ? 302 : 301;
  if (s.Backend.Type == "redirect") {
    const std::string& to = s.Backend.RedirectTo;
    bool url = (to.starts_with("http://") && to.size() > 7) ||
               (to.starts_with("https://") && to.size() > 8);
    if (!url || to.find_first_of(" \t;{}\"'\\#$`<>|") != std::string::npos) {
      return base::Err("the redirect target must be an address starting with http:// or https://");
    }
  }
  // Must follow the backend fields, because it overwrites the type and clears the PHP version.
  // Both steps do nothing for other form types, so at most one of them acts.
  TRY(ApplyAppForm(s, f, ctx));
  TRY(ApplyStaticForm(s, f, ctx));
  s.Enabled = present(f, "enabled");
  TRY(CheckSiteCtrlChars(s));
  return s;
}

model::PHPSettings ParsePHP(const Form& f) {
  // Enough for an expression such as E_ALL & ~E_NOTICE, while quotes, semicolons and line breaks
  // are dropped.
  constexpr std::string_view kReporting =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_ &~|^()";
  // Covers names such as UTF-8 and Europe/Berlin.
  constexpr std::string_view kName =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_+-./";
  model::PHPSettings p;
  p.UploadMaxMB = FormInt(f.Get("upload_max"));
  p.PostMaxMB = FormInt(f.Get("post_max"));
  p.MemoryLimitMB = FormInt(f.Get("memory_limit"));
  p.DisplayErrors = present(f, "display_errors");
  p.ErrorReporting = KeepRunes(f.Get("error_reporting"), 128, kReporting);
  p.MaxInputTime = FormInt(f.Get("max_input_time"));
  p.DefaultCharset = KeepRunes(f.Get("default_charset"), 64, kName);
  p.OpcacheRevalidate = FormInt(f.Get("opcache_revalidate"));
  p.DateTimezone = KeepRunes(f.Get("date_timezone"), 64, kName);
  p.FPMMaxChildren = FormInt(f.Get("fpm_max_children"));
  return p;
}

model::SiteLimits ParseOptions(const Form& f) {
  model::SiteLimits l;
  l.ProxyConnectTimeout = FormInt(f.Get("proxy_connect_timeout"));
  l.ProxySendTimeout = FormInt(f.Get("proxy_send_timeout"));
  l.ProxyReadTimeout = FormInt(f.Get("proxy_read_timeout"));
  // The buffer fields stay text because nginx sizes carry units and counts, as in "8 16k".
  l.ProxyBufferSize = trimmed(f, "proxy_buffer_size");
  l.ProxyBuffers = trimmed(f, "proxy_buffers");
  l.ProxyBusyBuffers = trimmed(f, "proxy_busy_buffers");
  // Needs the exact value "on", unlike present(), which accepts any text.
  l.Gzip = f.Get("gzip") == "on";
  l.StaticNginx = f.Get("static_nginx") == "on";
  l.StaticExts = trimmed(f, "static_exts");
  return l;
}

model::SiteTraefik ParseSiteTraefik(const Form& f) {
  model::SiteTraefik t;
  t.RateLimitAvg = FormInt(f.Get("tk_rl_avg"));
  t.RateLimitBurst = FormInt(f.Get("tk_rl_burst"));
  t.RateLimitPeriod = FormInt(f.Get("tk_rl_period"));
  for (const auto& l : lines(f.Get("tk_allow_ips"))) t.AllowIPs.push_back(lower(l));
  // Case is kept here, unlike the addresses above, since password hashes depend on it.
  t.BasicAuth = lines(f.Get("tk_basic_auth"));
  return t;
}

// Pairs the two field lists by position. From "/a", "", "/c" and to "/x", "/y" give the single
// redirect /a to /x: the second pair lacks its source, the third its target.
std::vector<model::SiteRedirect> ParseRedirects(const Form& f) {
  const auto& from = f.Values("redirect_from");
  const auto& to = f.Values("redirect_to_path");
  std::vector<model::SiteRedirect> out;
  for (size_t i = 0; i < from.size(); ++i) {
    std::string a(base::TrimSpace(from[i]));
    std::string b(i < to.size() ? base::TrimSpace(to[i]) : "");
    if (!a.empty() && !b.empty()) out.push_back({a, b, 301});
  }
  return out;
}

}  // namespace panel::site
