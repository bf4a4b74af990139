/*
 * Turns a site record into the text of its nginx or Apache vhost file. Each public renderer first
 * flattens the record into a view (the full one for a live site, a small one for a suspended
 * site), converts that view into a template map and runs a named template over it. The result is
 * an Artifact holding path, mode and content; the file itself is not written here. Front and
 * backend renderers set their ports and proxy flags on the view between building and converting
 * it, because the conversion takes a copy. The template set is the only shared state and is built
 * on first use. Values that Apache would interpret are escaped or narrowed on the way, while the
 * raw values stay available beside them.
 */
#include "internal/webrender/vhost.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "embedded/webrender_templates.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/phpfpm/manager.h"
#include "internal/system/admin.h"
#include "internal/system/dirfd.h"
#include "internal/webrender/options.h"

namespace panel::webrender {
namespace {

using tmpl::List;
using tmpl::Map;
using tmpl::Value;

// Read and write for the owner, read for the group, nothing for others; render gives this mode to
// each vhost file.
constexpr mode_t kVhostMode = 0640;
// In seconds: 180 days of 86400 seconds. It applies when a site turns HSTS on without a positive
// age of its own.
constexpr int64_t kDefaultHSTSAge = 15552000;
// Apache's combined format with the bytes sent (%O) and the request time in microseconds.
constexpr std::string_view kDefaultLogFormat =
    R"("%h %l %u %t \"%r\" %>s %O \"%{Referer}i\" \"%{User-Agent}i\" %D")";

// Every "templates/*.tmpl" of the package in one set, each under its name less ".tmpl". A text
// that does not parse is a build fault and stops the program at the first render.
const tmpl::Set& templates() {
  // A function-local static is initialized once, even when several threads render at the same
  // time, and later calls get the same set. The functions from TemplateFuncs have to be in the set
  // before the first Parse, as the texts may call them.
  static const tmpl::Set set = [] {
    tmpl::Set s(tmpl::Mode::kText, TemplateFuncs());
    const embed::FS& fs = embed::trees::webrender_templates();
    auto entries = fs.ReadDir(".");
    if (!entries) base::Fatalf("webrender: templates: {}", entries.error().message());
    for (const embed::FileInfo& info : *entries) {
      if (info.isDir || !info.name.ends_with(".tmpl")) continue;
      auto text = fs.ReadFile(info.name);
      if (!text) base::Fatalf("webrender: templates: {}", text.error().message());
      // Five is the length of ".tmpl", so "nginx-front.tmpl" is stored as "nginx-front", the name
      // the renderers pass to render.
      std::string name = info.name.substr(0, info.name.size() - 5);
      if (auto parsed = s.Parse(name, *text); !parsed) {
        base::Fatalf("webrender: templates: {}", parsed.error().message());
      }
    }
    return s;
  }();
  return set;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Builds a template list by converting each string to a template value; an empty vector gives an
// empty list.
List strings(const std::vector<std::string>& v) { return List(v.begin(), v.end()); }

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// An Apache log format that is one nickname ("common") is written bare; any other text is
// written as one quoted argument, so that it can never end the CustomLog line.
std::string apacheLogFormat(std::string_view f) {
  // "combined" is replaced as well, so a site that asks for it gets the format above with bytes
  // sent and request time, not the nickname Apache may have defined under that name.
  if (f.empty() || f == "combined") return std::string(kDefaultLogFormat);
  bool nickname =
      std::all_of(f.begin(), f.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
  if (nickname) return std::string(f);
  std::string out = "\"";
  for (char c : f) {
    // Inside Apache's quoted argument a bare quote would close it and a backslash would escape
    // what follows. The text %h "%r" therefore becomes "%h \"%r\"" with the outer quotes added.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// What an .htaccess file may hold, from the override classes of the site: the classes but
// FileInfo, with Options limited to those that run nothing, and in place of FileInfo the list
// of its directives that name no handler, filter program or FastCGI parameter. A link is
// followed only when its owner owns its target: Options may not name FollowSymLinks, which
// would follow any (an owner's FollowSymLinks becomes SymLinksIfOwnerMatch). Rewrite rules
// stay; what their [H], [P] and [E] flags could reach is closed off by the FastCGI guard of
// the vhost. "All" is every class.
constexpr std::string_view kHtaccessOptions = "Options=Indexes,MultiViews,SymLinksIfOwnerMatch";
// Directive names separated by blanks, as AllowOverrideList takes them. A directive added here
// becomes usable in the .htaccess files of every site that has FileInfo or All, so it must not be
// able to choose a handler or a filter program.
constexpr std::string_view kHtaccessFileInfo =
    "AcceptPathInfo AddCharset AddDefaultCharset AddEncoding AddLanguage AddOutputFilterByType "
    "AddType BrowserMatch BrowserMatchNoCase DefaultLanguage ErrorDocument FileETag "
    "ForceLanguagePriority ForceType Header LanguagePriority Redirect RedirectMatch "
    "RedirectPermanent RedirectTemp RemoveCharset RemoveEncoding RemoveLanguage RemoveType "
    "RequestHeader RewriteBase RewriteCond RewriteEngine RewriteOptions RewriteRule SetEnv "
    "SetEnvIf SetEnvIfExpr SetEnvIfNoCase Substitute UnsetEnv";

// The two lines work as a pair: FileInfo never appears in classes, since the class would admit all
// of its directives; its permitted ones go into list instead.
struct htaccessRules {
  std::string classes;  // the AllowOverride line
  std::string list;     // the AllowOverrideList line, or empty
};

// Works word by word, ignoring case. For example "FileInfo Options=FollowSymLinks,Indexes,ExecCGI"
// gives the classes "Options=SymLinksIfOwnerMatch,Indexes" and the FileInfo list: FollowSymLinks
// is swapped, ExecCGI is dropped, and FileInfo only sets the flag.
htaccessRules htaccessOverride(std::string_view allowOverride) {
  std::vector<std::string> kept;
  bool fileInfo = false;
  auto keep = [&](std::string_view w) {
    if (std::find(kept.begin(), kept.end(), w) == kept.end()) kept.emplace_back(w);
  };
  for (const std::string& w : base::Fields(allowOverride)) {
    // The lower-case copy is for comparing only; a class that is passed through keeps the spelling
    // of the input.
    std::string l = w;
    std::transform(l.begin(), l.end(), l.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (l == "all") {
      keep("AuthConfig");
      keep("Indexes");
      keep("Limit");
      keep(kHtaccessOptions);
      fileInfo = true;
    } else if (l == "fileinfo") {
      fileInfo = true;
    } else if (l == "options") {
      keep(kHtaccessOptions);
    } else if (l.starts_with("options=")) {
      std::string opts;
      std::string list = l.substr(8);
      // Commas become blanks so that Fields can split the options, which also drops empty entries
      // such as the one in "Indexes,,MultiViews".
      std::replace(list.begin(), list.end(), ',', ' ');
      for (const std::string& o : base::Fields(list)) {
        std::string opt = base::EqualFold(o, "FollowSymLinks") ? "SymLinksIfOwnerMatch" : o;
        for (std::string_view safe : {"Indexes", "MultiViews", "SymLinksIfOwnerMatch"}) {
          // The spelling from the permitted list is written, not the input's, and each option goes
          // in once: FollowSymLinks together with SymLinksIfOwnerMatch yields a single entry.
          if (base::EqualFold(opt, safe) && opts.find(safe) == std::string::npos) {
            opts += (opts.empty() ? "" : ",") + std::string(safe);
          }
        }
      }
      // When no option survives, the word is left out altogether, so "Options=ExecCGI" on its own
      // ends up as "None" below.
      if (!opts.empty()) keep("Options=" + opts);
    } else if (l != "none") {
      keep(w);
    }
  }
  htaccessRules r;
  for (const auto& w : kept) r.classes += (r.classes.empty() ? "" : " ") + w;
  // AllowOverride needs an argument. An empty input, "None", or FileInfo alone all arrive here
  // without a class; in the last case the directive list is still filled.
  if (r.classes.empty()) r.classes = "None";
  if (fileInfo) r.list = kHtaccessFileInfo;
  return r;
}

// Apache reads "%" in a header value as the start of a format specifier.
std::string apacheHeaderValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    out += c;
    // Doubling gives a literal percent sign: "50%" is written as "50%%" and Apache sends "50%".
    if (c == '%') out += '%';
  }
  return out;
}

// mod_rewrite reads "%" (and "$") in a substitution as the start of a reference; a backslash
// makes it plain text.
std::string apacheRewriteText(std::string_view v) {
  std::string out;
  for (char c : v) {
    // A target such as "/a%20b" is written as "/a\%20b"; without the backslash mod_rewrite would
    // take "%2" for a back-reference to a RewriteCond and lose part of the address.
    if (c == '%' || c == '$') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string FPMSocket(const model::Site& s) { return phpfpm::SocketPath(s.Owner, s.ID); }

bool SiteTLSWanted(const model::Site& s) { return !s.TLS.Mode.empty() && s.TLS.Mode != "none"; }

// Wanted and on differ while a site asks for TLS but has no certificate or key path yet: its vhost
// is then rendered without TLS. Only the presence of the paths is tested, not the files.
bool SiteTLSOn(const model::Site& s) {
  return SiteTLSWanted(s) && !s.TLS.CertFile.empty() && !s.TLS.KeyFile.empty();
}

// A blank list falls back to the model's default. Dots are escaped so that they match only a dot
// ("tar.gz" becomes "tar\.gz"); every other character goes into the pattern as it stands.
std::string staticExtsRegex(std::string_view list) {
  std::string in = blank(list) ? std::string(model::kDefaultStaticExts) : std::string(list);
  std::string out;
  for (char c : in) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

// The live, front and suspended nginx renderers all use this one path, so suspending or resuming a
// site replaces the same file. ApacheVhostPath does the same for Apache.
std::string NginxVhostPath(const model::Site& s) {
  return system::AccountWebDir(s.Owner, s.Domain) + "/nginx.conf";
}

std::string ApacheVhostPath(const model::Site& s) {
  return system::AccountWebDir(s.Owner, s.Domain) + "/apache.conf";
}

std::vector<canonicalName> CanonicalNames(const model::Site& s) {
  std::vector<std::string> names = s.ServerNames();
  auto has = [&](const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  std::vector<canonicalName> out;
  for (const std::string& n : names) {
    if (s.HTTP.Canonical == "nonwww" && n.starts_with("www.") && has(n.substr(4))) {
      out.push_back({n, n.substr(4)});
    } else if (s.HTTP.Canonical == "www" && !n.starts_with("www.") && !n.starts_with("*.") &&
               has("www." + n)) {
      out.push_back({n, "www." + n});
    }
  }
  return out;
}

// Fills the view shared by the live-site renderers, with defaults for settings left blank. The
// backend ports, HAProxyTLS, ProxyProtocol and RealIP are not set here; callers that need them do
// so afterwards.
vm newVM(const model::Site& s, std::string_view home, std::string_view customInclude,
         const std::vector<std::string>& shared) {
  vm v;
  v.Domain = s.Domain;
  v.Canonicals = CanonicalNames(s);
  auto redirected = [&](const std::string& n) {
    return std::any_of(v.Canonicals.begin(), v.Canonicals.end(),
                       [&](const canonicalName& c) { return c.From == n; });
  };
  std::vector<std::string> served;
  // The site must have at least one name, because front() below is undefined on an empty list. If
  // the main domain itself is redirected, the first remaining name becomes ServerName while Domain
  // keeps the record's value.
  for (const std::string& n : s.ServerNames()) {
    if (!redirected(n)) served.push_back(n);
  }
  // Every redirected name has its target among the site's names, so one stays.
  v.ServerName = served.front();
  v.Aliases.assign(served.begin() + 1, served.end());
  v.ServerNames = join(served, " ");
  v.IsRedirect = s.Backend.Type == "redirect";
  v.RedirectTo = s.Backend.RedirectTo;
  v.RedirectCode = s.Backend.RedirectCode > 0 ? s.Backend.RedirectCode : 301;
  v.Root = s.ServedRoot();
  // SymlinkFrom is filled only when the served root lies inside the home directory.
  if (system::InHome(std::string(home), v.Root)) v.SymlinkFrom = base::CleanPath(home);
  v.SPA = s.Build.SPA;
  v.IndexLine = join(s.Index, " ");
  v.IsPHP = s.Backend.Type == "php-fpm";
  v.FPMSock = FPMSocket(s);
  v.IsApp = s.IsApp();
  // An app that is ready is either up or disabled by the admin, never both; for one that is not
  // ready both flags are false.
  v.AppUp = s.AppReady() && !s.AppDisabled;
  v.AppDisabledByAdmin = s.AppReady() && s.AppDisabled;
  // Built from owner and site ID, so the socket path does not change with the domain.
  v.AppSock = "/run/panel/app/" + s.Owner + "/" + s.ID + ".sock";
  v.ProxyWS = s.Backend.ProxyWebsockets;
  for (const auto& st : s.App.StaticDirs) {
    // An entry that lacks its URL or its directory is skipped.
    if (!st.URL.empty() && !st.Dir.empty()) v.AppStatics.push_back({st.URL, st.Dir});
  }
  // This is the site's wish, not what Apache gets: value() passes it through htaccessOverride, so
  // even "All" comes out narrowed.
  v.AllowOverride = blank(s.HTTP.AllowOverride) ? "All" : s.HTTP.AllowOverride;
  v.Indexing = s.HTTP.Indexing;
  v.MaxBodyMB = s.HTTP.MaxBodyMB;
  v.AccessLog = s.Logs.Access;
  v.ErrorLog = s.Logs.Error;
  v.LogFormat = apacheLogFormat(s.Logs.Format);
  v.CustomInclude = customInclude;
  v.TLS = SiteTLSOn(s);
  v.CertFile = s.TLS.CertFile;
  v.KeyFile = s.TLS.KeyFile;
  v.ForceHTTPS = s.TLS.ForceHTTPS;
  v.Headers = s.HTTP.Headers;
  for (const auto& [code, path] : s.HTTP.ErrorPages) v.ErrorPages.push_back({code, path});
  v.Redirects = s.HTTP.Redirects;
  v.PHPHandler = blank(s.Backend.PHPHandler) ? "fpm" : s.Backend.PHPHandler;
  v.User = s.Owner;
  v.Group = s.Owner;
  v.CGIDir = std::string(home) + "/configs/php/cgi";
  v.CGIWrapper = "php-cgi-" + s.ID;
  for (const auto& d : s.PHP.Directives()) v.PHPAdmin.push_back({d.Key, d.Val});
  // Only the first bound address is used. The shared addresses serve as a fallback, so ListenIP
  // and SharedIPs are never both filled.
  if (!s.BindIPs.empty()) v.ListenIP = s.BindIPs.front();
  if (v.ListenIP.empty()) v.SharedIPs = shared;
  v.ProxyConnectTimeout = s.Limits.ProxyConnectTimeout;
  v.ProxySendTimeout = s.Limits.ProxySendTimeout;
  v.ProxyReadTimeout = s.Limits.ProxyReadTimeout;
  v.ProxyBufferSize = s.Limits.ProxyBufferSize;
  v.ProxyBuffers = s.Limits.ProxyBuffers;
  v.ProxyBusyBuffers = s.Limits.ProxyBusyBuffers;
  v.Gzip = s.Limits.Gzip;
  v.StaticNginx = s.Limits.StaticNginx;
  v.StaticExts = staticExtsRegex(s.Limits.StaticExts);
  // Any minimum other than "1.3", including an empty one, allows 1.2 and 1.3. Apache's "-all"
  // clears the inherited protocols first, so that just the ones added after it remain.
  bool tls13 = s.TLS.MinVersion == "1.3";
  v.SSLProtocols = tls13 ? "TLSv1.3" : "TLSv1.2 TLSv1.3";
  v.ApacheSSLProtocol = tls13 ? "-all +TLSv1.3" : "-all +TLSv1.2 +TLSv1.3";
  v.NginxCustom = s.Custom.NginxCustom;
  v.ApacheCustom = s.Custom.ApacheCustom;
  v.HSTS = s.TLS.HSTS;
  v.HSTSMaxAge = s.TLS.HSTSMaxAge > 0 ? s.TLS.HSTSMaxAge : kDefaultHSTSAge;
  return v;
}

// The map keys are the names templates look up, so renaming one means changing the templates too.
// Apache-specific forms are derived here, next to the raw values: ApacheValue, ApacheRedirectTo,
// HtaccessOverride and HtaccessList.
tmpl::Value vm::value() const {
  List statics;
  for (const auto& st : AppStatics) statics.push_back(Map{{"URL", st.URL}, {"Dir", st.Dir}});
  List headers;
  for (const auto& h : Headers) {
    headers.push_back(
        Map{{"Name", h.Name}, {"Value", h.Value}, {"ApacheValue", apacheHeaderValue(h.Value)}});
  }
  List pages;
  for (const auto& p : ErrorPages) pages.push_back(Map{{"Code", p.Code}, {"Path", p.Path}});
  List redirects;
  for (const auto& r : Redirects) {
    // A code of 0 means unset and becomes 301, a permanent redirect.
    redirects.push_back(
        Map{{"From", r.From}, {"To", r.To}, {"Code", r.Code == 0 ? int64_t{301} : r.Code}});
  }
  List canonicals;
  for (const auto& c : Canonicals) canonicals.push_back(Map{{"From", c.From}, {"To", c.To}});
  List admin;
  for (const auto& kv : PHPAdmin) admin.push_back(Map{{"Key", kv.Key}, {"Val", kv.Val}});
  return Map{
      {"Domain", Domain},
      {"ServerName", ServerName},
      {"Aliases", strings(Aliases)},
      {"ServerNames", ServerNames},
      {"Canonicals", canonicals},
      {"IsRedirect", IsRedirect},
      {"RedirectTo", RedirectTo},
      {"ApacheRedirectTo", apacheRewriteText(RedirectTo)},
      {"RedirectCode", RedirectCode},
      {"Root", Root},
      {"SymlinkFrom", SymlinkFrom},
      {"SPA", SPA},
      {"IndexLine", IndexLine},
      {"IsPHP", IsPHP},
      {"FPMSock", FPMSock},
      {"IsApp", IsApp},
      {"AppUp", AppUp},
      {"AppDisabledByAdmin", AppDisabledByAdmin},
      {"AppSock", AppSock},
      {"ProxyWS", ProxyWS},
      {"AppStatics", statics},
      {"AllowOverride", AllowOverride},
      {"HtaccessOverride", htaccessOverride(AllowOverride).classes},
      {"HtaccessList", htaccessOverride(AllowOverride).list},
      {"Indexing", Indexing},
      {"MaxBodyMB", MaxBodyMB},
      {"AccessLog", AccessLog},
      {"ErrorLog", ErrorLog},
      {"LogFormat", LogFormat},
      {"CustomInclude", CustomInclude},
      {"TLS", TLS},
      {"CertFile", CertFile},
      {"KeyFile", KeyFile},
      {"ForceHTTPS", ForceHTTPS},
      {"Headers", headers},
      {"ErrorPages", pages},
      {"Redirects", redirects},
      {"HAProxyTLS", HAProxyTLS},
      {"BackendPort", BackendPort},
      {"BackendTLSPort", BackendTLSPort},
      {"RealIP", RealIP},
      {"ProxyProtocol", ProxyProtocol},
      {"PHPHandler", PHPHandler},
      {"User", User},
      {"Group", Group},
      {"CGIDir", CGIDir},
      {"CGIWrapper", CGIWrapper},
      {"PHPAdmin", admin},
      {"ListenIP", ListenIP},
      {"SharedIPs", strings(SharedIPs)},
      {"ProxyConnectTimeout", ProxyConnectTimeout},
      {"ProxySendTimeout", ProxySendTimeout},
      {"ProxyReadTimeout", ProxyReadTimeout},
      {"ProxyBufferSize", ProxyBufferSize},
      {"ProxyBuffers", ProxyBuffers},
      {"ProxyBusyBuffers", ProxyBusyBuffers},
      {"Gzip", Gzip},
      {"StaticNginx", StaticNginx},
      {"StaticExts", StaticExts},
      {"SSLProtocols", SSLProtocols},
      {"ApacheSSLProtocol", ApacheSSLProtocol},
      {"NginxCustom", NginxCustom},
      {"ApacheCustom", ApacheCustom},
      {"HSTS", HSTS},
      {"HSTSMaxAge", HSTSMaxAge},
  };
}

// Canonical redirects are not applied: all names of the site are answered directly. Dir is one
// fixed directory for every site, so nothing under the site's own root is referenced, while
// address and certificate are chosen as for the live vhost.
suspendVM newSuspendVM(const model::Site& s, const std::vector<std::string>& shared) {
  suspendVM v;
  v.Primary = s.Domain;
  v.Aliases = s.Aliases;
  v.ServerNames = join(s.ServerNames(), " ");
  if (!s.BindIPs.empty()) v.ListenIP = s.BindIPs.front();
  if (v.ListenIP.empty()) v.SharedIPs = shared;
  v.TLS = SiteTLSOn(s);
  v.CertFile = s.TLS.CertFile;
  v.KeyFile = s.TLS.KeyFile;
  v.Dir = "/var/lib/panel/web";
  return v;
}

tmpl::Value suspendVM::value() const {
  return Map{{"Primary", Primary},
             {"Aliases", strings(Aliases)},
             {"ServerNames", ServerNames},
             {"ListenIP", ListenIP},
             {"SharedIPs", strings(SharedIPs)},
             {"TLS", TLS},
             {"CertFile", CertFile},
             {"KeyFile", KeyFile},
             {"Dir", Dir}};
}

// On a template error the partial text is dropped and the error names the template, so a caller
// never receives half a vhost.
base::Result<Artifact> render(std::string_view name, const tmpl::Value& view,
                              const std::string& path) {
  std::string out;
  TRY_WRAP(templates().Execute(out, name, view), "render {}", name);
  return Artifact{path, kVhostMode, std::move(out)};
}

base::Result<Artifact> NginxStandalone(const model::Site& s, std::string_view home,
                                       std::string_view customInclude,
                                       const std::vector<std::string>& shared) {
  return render("nginx", newVM(s, home, customInclude, shared).value(), NginxVhostPath(s));
}

base::Result<Artifact> ApacheStandalone(const model::Site& s, std::string_view home,
                                        std::string_view customInclude,
                                        const std::vector<std::string>& shared) {
  return render("apache", newVM(s, home, customInclude, shared).value(), ApacheVhostPath(s));
}

base::Result<Artifact> NginxSuspended(const model::Site& s,
                                      const std::vector<std::string>& shared) {
  return render("nginx-suspended", newSuspendVM(s, shared).value(), NginxVhostPath(s));
}

base::Result<Artifact> ApacheSuspended(const model::Site& s,
                                       const std::vector<std::string>& shared) {
  return render("apache-suspended", newSuspendVM(s, shared).value(), ApacheVhostPath(s));
}

base::Result<Artifact> ApacheSuspendedBackend(const model::Site& s, bool haproxy,
                                              int64_t backendPort, int64_t backendTLSPort) {
  // The suspended view has no fields for the backend settings, so its map is taken out and
  // extended with the three keys. No shared addresses are passed on.
  tmpl::Map m = newSuspendVM(s).value().AsMap();
  m["HAProxyTLS"] = haproxy;
  m["BackendPort"] = backendPort;
  m["BackendTLSPort"] = backendTLSPort;
  return render("apache-suspended-be", tmpl::Value(std::move(m)), ApacheVhostPath(s));
}

base::Result<Artifact> NginxFront(const model::Site& s, std::string_view home, int64_t backendPort,
                                  std::string_view customInclude,
                                  const std::vector<std::string>& shared) {
  vm v = newVM(s, home, customInclude, shared);
  // Must come before value(), which copies the fields into the map.
  v.BackendPort = backendPort;
  return render("nginx-front", v.value(), NginxVhostPath(s));
}

base::Result<Artifact> ApacheBackend(const model::Site& s, std::string_view home, bool haproxy,
                                     int64_t backendPort, int64_t backendTLSPort,
                                     std::string_view customInclude) {
  vm v = newVM(s, home, customInclude);
  // One flag drives both: behind HAProxy the backend handles TLS itself and expects the PROXY
  // protocol, while behind the other fronts neither is on.
  v.HAProxyTLS = haproxy;
  v.ProxyProtocol = haproxy;
  v.BackendPort = backendPort;
  v.BackendTLSPort = backendTLSPort;
  // Connections come from the front server here, whichever it is, so RealIP is set in both cases.
  v.RealIP = true;
  // Behind nginx or Traefik the front server terminates TLS and sends the site's HSTS header
  // itself: Apache adding its own would send it twice. HAProxy passes TLS on to Apache.
  if (!haproxy) v.HSTS = false;
  return render("apache-backend", v.value(), ApacheVhostPath(s));
}

}  // namespace panel::webrender
