#include "internal/webrender/traefik.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>
#include <vector>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/webrender/check.h"
#include "internal/webrender/vhost.h"
#include "internal/webstack/dropins.h"

namespace panel::webrender {
namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::vector<std::string> trustedIPs(std::string_view list) {
  std::string s(list);
  std::replace(s.begin(), s.end(), ',', ' ');
  return base::Fields(s);
}

void forwardedHeaders(std::string& b, const config::TraefikSettings& t) {
  auto ips = trustedIPs(t.TrustedIPs);
  if (ips.empty()) return;
  b += "    forwardedHeaders:\n      trustedIPs:\n";
  for (const auto& ip : ips) b += "        - " + base::Quote(ip) + "\n";
}

// What a site's own Traefik text may hold. Traefik's file provider reads one name space for
// every file, so the text defines only routers and middlewares under names of its own, routes
// only the site's names to the shared Apache backend, and reaches no file, program, service or
// internal handler.

// Middlewares that shape requests and answers and reach nothing else (forwardAuth, errors and
// plugins call other services, digestAuth and a basicAuth usersFile read files).
constexpr std::string_view kTraefikMiddlewares[] = {
    "addPrefix",        "basicAuth",   "buffering",     "chain",           "circuitBreaker",
    "compress",         "contentType", "headers",       "inFlightReq",     "ipAllowList",
    "ipWhiteList",      "rateLimit",   "redirectRegex", "redirectScheme",  "replacePath",
    "replacePathRegex", "retry",       "stripPrefix",   "stripPrefixRegex"};
// The middlewares TraefikDynamic defines for a site, after its slug and "-".
constexpr std::string_view kGeneratedMiddlewares[] = {"headers",   "compress", "buffering",
                                                      "ratelimit", "ipallow",  "auth"};

template <size_t N>
bool listed(std::string_view v, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

struct traefikVet {
  const model::Site& site;
  std::string slug;
  std::vector<std::string> middlewares;  // the names the text defines

  base::Result<void> fail(std::string_view what) const {
    return base::Err("the Traefik config: {}", what);
  }

  // The keys of a map, each once, all in the allowed set (any key when allowed is empty).
  template <size_t N>
  base::Result<void> keys(const YAML::Node& n, std::string_view where,
                          const std::string_view (&allowed)[N]) const {
    if (!n.IsMap()) return fail(fmt::format("{} must be a map", where));
    std::vector<std::string> seen;
    for (const auto& kv : n) {
      if (!kv.first.IsScalar()) return fail(fmt::format("{} has a key that is not a name", where));
      std::string k = kv.first.Scalar();
      if (std::find(seen.begin(), seen.end(), k) != seen.end()) {
        return fail(fmt::format("{} is given twice in {}", k, where));
      }
      seen.push_back(k);
      if (!listed(k, allowed)) return fail(fmt::format("{} is not allowed in {}", k, where));
    }
    return {};
  }

  // A name this text defines: the site's slug, "-custom-" and lower-case letters, digits and
  // "-", which no other site's names (its slug, or its slug and one of the generated
  // suffixes) can ever be.
  base::Result<void> ownName(const std::string& name) const {
    std::string prefix = slug + "-custom-";
    bool ok = name.size() > prefix.size() && name.starts_with(prefix) &&
              std::all_of(name.begin() + prefix.size(), name.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
              });
    if (!ok) {
      return fail(fmt::format("the name {} must begin with {} followed by letters, digits or -",
                              base::Quote(name), base::Quote(prefix)));
    }
    return {};
  }

  // A middleware a router or a chain may use: one of this text's, or one generated for the
  // site; never one of another provider ("@").
  base::Result<void> middlewareRef(const YAML::Node& list, std::string_view where) const {
    if (!list.IsSequence()) return fail(fmt::format("{} must be a list", where));
    for (const auto& m : list) {
      std::string n = m.IsScalar() ? m.Scalar() : "";
      bool generated = n.starts_with(slug + "-") &&
                       listed(std::string_view(n).substr(slug.size() + 1), kGeneratedMiddlewares);
      if (!generated && std::find(middlewares.begin(), middlewares.end(), n) == middlewares.end()) {
        return fail(fmt::format("{} uses the middleware {}, which is not this site's", where,
                                base::Quote(n)));
      }
    }
    return {};
  }

  base::Result<void> middleware(const std::string& name, const YAML::Node& m) const {
    if (!m.IsMap() || m.size() != 1) {
      return fail(fmt::format("the middleware {} must have one type", name));
    }
    std::string type = m.begin()->first.Scalar();
    const YAML::Node& body = m.begin()->second;
    if (!listed(type, kTraefikMiddlewares)) {
      return fail(fmt::format("the middleware type {} is not allowed", type));
    }
    if (type == "basicAuth" && body.IsMap() && body["usersFile"]) {
      return fail("a basicAuth usersFile is not allowed; list the users");
    }
    if (type == "chain") {
      if (!body.IsMap() || !body["middlewares"]) return fail("a chain needs its middlewares");
      TRY(middlewareRef(body["middlewares"], "the chain " + name));
    }
    return {};
  }

  base::Result<void> router(const std::string& name, const YAML::Node& r) const {
    static constexpr std::string_view kKeys[] = {"rule",        "service",  "middlewares",
                                                 "entryPoints", "priority", "tls"};
    TRY(keys(r, "the router " + name, kKeys));
    if (!r["rule"] || !r["rule"].IsScalar()) return fail("the router " + name + " needs a rule");
    TRY(rule(name, r["rule"].Scalar()));
    std::string service = r["service"] && r["service"].IsScalar() ? r["service"].Scalar() : "";
    if (service != "apache-backend" && service != "apache-backend@file") {
      return fail(fmt::format("the router {} must use the service apache-backend", name));
    }
    if (r["middlewares"]) TRY(middlewareRef(r["middlewares"], "the router " + name));
    if (const YAML::Node& e = r["entryPoints"]) {
      if (!e.IsSequence()) return fail("entryPoints must be a list");
      for (const auto& p : e) {
        std::string v = p.IsScalar() ? p.Scalar() : "";
        if (v != "web" && v != "websecure") {
          return fail(fmt::format("the entry point {} is not allowed", base::Quote(v)));
        }
      }
    }
    if (const YAML::Node& t = r["tls"]; t && !t.IsNull()) {
      static constexpr std::string_view kTLS[] = {"certResolver"};
      TRY(keys(t, "the router's tls", kTLS));
    }
    return {};
  }

  // The rule must hold, as one term of a conjunction at its top, a Host matcher of the site's
  // own names only: then whatever else it says it matches no other host.
  base::Result<void> rule(const std::string& name, std::string_view text) const {
    auto refused = [&] {
      return fail(
          fmt::format("the router {} must match Host(...) of this site's names, "
                      "joined to the rest of the rule with &&",
                      name));
    };
    std::vector<std::string> names;
    for (const auto& n : site.ServerNames()) names.push_back(base::ToLower(n));
    int depth = 0;
    bool hostTerm = false;
    size_t term = 0;  // where the current top-level term starts
    auto hostOnly = [&](std::string_view t) {
      t = base::TrimSpace(t);
      if (!t.starts_with("Host(") || !t.ends_with(')')) return false;
      std::string_view args = t.substr(5, t.size() - 6);
      bool any = false;
      while (!(args = base::TrimSpace(args)).empty()) {
        char q = args.front();
        if (q != '`' && q != '"') return false;
        size_t end = args.find(q, 1);
        if (end == std::string_view::npos) return false;
        std::string host = base::ToLower(args.substr(1, end - 1));
        if (std::find(names.begin(), names.end(), host) == names.end()) return false;
        any = true;
        args = base::TrimSpace(args.substr(end + 1));
        if (args.starts_with(','))
          args.remove_prefix(1);
        else if (!args.empty())
          return false;
      }
      return any;
    };
    char quote = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
      char c = i < text.size() ? text[i] : '\0';
      if (quote) {
        // As in Go, whose expressions Traefik reads: a backslash escapes the next character in
        // a "..." string, and none in a `...` one.
        if (c == '\\' && quote == '"') {
          ++i;
        } else if (c == quote) {
          quote = 0;
        }
        if (i >= text.size()) return refused();
        continue;
      }
      if (c == '`' || c == '"') {
        quote = c;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth < 0) return refused();
      } else if (depth == 0 && c == '|' && i + 1 < text.size() && text[i + 1] == '|') {
        return refused();
      } else if (depth == 0 &&
                 (c == '\0' || (c == '&' && i + 1 < text.size() && text[i + 1] == '&'))) {
        if (hostOnly(text.substr(term, i - term))) hostTerm = true;
        term = i + 2;
        ++i;
      }
    }
    if (depth != 0 || !hostTerm) return refused();
    return {};
  }

  base::Result<void> all(const YAML::Node& root) {
    if (root.IsNull()) return {};
    static constexpr std::string_view kTop[] = {"http"};
    TRY(keys(root, "the file", kTop));
    const YAML::Node& http = root["http"];
    if (http.IsNull()) return {};
    static constexpr std::string_view kHTTP[] = {"routers", "middlewares"};
    TRY(keys(http, "http", kHTTP));
    if (const YAML::Node& ms = http["middlewares"]; ms && !ms.IsNull()) {
      if (!ms.IsMap()) return fail("middlewares must be a map");
      for (const auto& kv : ms) {
        std::string n = kv.first.Scalar();
        TRY(ownName(n));
        if (std::find(middlewares.begin(), middlewares.end(), n) != middlewares.end()) {
          return fail(fmt::format("{} is given twice in middlewares", n));
        }
        middlewares.push_back(n);
      }
      for (const auto& kv : ms) TRY(middleware(kv.first.Scalar(), kv.second));
    }
    if (const YAML::Node& rs = http["routers"]; rs && !rs.IsNull()) {
      if (!rs.IsMap()) return fail("routers must be a map");
      std::vector<std::string> seen;
      for (const auto& kv : rs) {
        std::string n = kv.first.Scalar();
        TRY(ownName(n));
        if (std::find(seen.begin(), seen.end(), n) != seen.end()) {
          return fail(fmt::format("{} is given twice in routers", n));
        }
        seen.push_back(n);
        TRY(router(n, kv.second));
      }
    }
    return {};
  }
};

}  // namespace

base::Result<std::string> VetTraefikCustom(const model::Site& s) {
  if (base::TrimSpace(s.Custom.TraefikCustom).empty()) return std::string();
  YAML::Node root;
  try {
    root = YAML::Load(s.Custom.TraefikCustom);
  } catch (const YAML::Exception& e) {
    return base::Err("the Traefik config is not valid YAML: {}", e.what());
  }
  traefikVet v{s, FileSlug(s.Domain), {}};
  TRY(v.all(root));
  // Traefik gets the text as it was read here, not as another YAML reader might read it.
  YAML::Emitter out;
  out << root;
  if (!out.good()) return base::Err("the Traefik config: {}", out.GetLastError());
  return std::string(out.c_str());
}

std::string yamlStr(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string traefikYAMLList(std::string_view heading, const std::vector<std::string>& items) {
  if (items.empty()) return "";
  std::string b(heading);
  b += "\n";
  for (const auto& it : items) b += "          - " + yamlStr(it) + "\n";
  return b;
}

int64_t traefikInternalPort(int64_t backendPort, int64_t backendTLSPort) {
  int64_t p = 8080;
  while (p == backendPort || p == backendTLSPort || p == 8443) ++p;
  return p;
}

std::string TraefikDashboardUsers(const config::TraefikSettings& t) {
  if (!t.Dashboard || !webstack::ValidBasicAuthUser(t.DashboardUser) ||
      t.DashboardPassHash.empty() ||
      t.DashboardPassHash.find_first_of(":\r\n") != std::string::npos)
    return "";
  return t.DashboardUser + ":" + t.DashboardPassHash + "\n";
}

std::string TraefikStaticCfg(int64_t backendPort, int64_t backendTLSPort,
                             const config::TraefikSettings& t) {
  std::string b = "# Generated by Panel — Traefik static config. DO NOT EDIT.\n";
  std::string level = upper(t.LogLevel);
  if (level != "DEBUG" && level != "INFO" && level != "WARN" && level != "ERROR") level = "ERROR";
  b += "log:\n  level: " + level + "\n";
  if (t.AccessLog) b += t.AccessLogJSON ? "accessLog:\n  format: json\n" : "accessLog: {}\n";
  bool dashboard = !TraefikDashboardUsers(t).empty();
  b += "entryPoints:\n  web:\n    address: \":80\"\n";
  if (t.ForceHTTPS) {
    b += "    http:\n      redirections:\n        entryPoint:\n          to: websecure\n"
         "          scheme: https\n          permanent: true\n";
  }
  forwardedHeaders(b, t);
  b += "  websecure:\n    address: \":443\"\n";
  if (t.HTTP3) b += "    http3: {}\n";
  if (t.RespondTimeout > 0 || t.IdleTimeout > 0) {
    b += "    transport:\n      respondingTimeouts:\n";
    if (t.RespondTimeout > 0) {
      b += fmt::format("        readTimeout: {0}s\n        writeTimeout: {0}s\n", t.RespondTimeout);
    }
    if (t.IdleTimeout > 0) b += fmt::format("        idleTimeout: {}s\n", t.IdleTimeout);
  }
  forwardedHeaders(b, t);
  if (dashboard || t.Metrics) {
    b += fmt::format("  traefik:\n    address: \"127.0.0.1:{}\"\n",
                     traefikInternalPort(backendPort, backendTLSPort));
  }
  if (dashboard) b += "api:\n  dashboard: true\n";
  if (t.Metrics) b += "metrics:\n  prometheus:\n    entryPoint: traefik\n";
  if (t.TLSMinVersion == "1.2" || t.TLSMinVersion == "1.3") {
    b += "tls:\n  options:\n    default:\n      minVersion: VersionTLS" +
         std::string(t.TLSMinVersion == "1.2" ? "12" : "13") + "\n";
  }
  if (!t.ACMEEmail.empty()) {
    b += "certificatesResolvers:\n  le:\n    acme:\n      email: " + yamlStr(t.ACMEEmail) +
         "\n      storage: /etc/traefik/acme.json\n      tlsChallenge: {}\n";
  }
  b += "providers:\n  file:\n    directory: /etc/traefik/dynamic\n    watch: true\n";
  std::string_view extra = base::TrimSpace(t.Extra);
  if (!extra.empty()) {
    b += "\n# ---- additional configuration from the panel's Traefik page ----\n";
    b += extra;
    b += "\n";
  }
  return b;
}

std::string TraefikDashboardDynamic(const config::TraefikSettings& t) {
  if (TraefikDashboardUsers(t).empty()) return "";
  return fmt::format(
      "# Generated by Panel — Traefik dashboard behind basic authentication. DO NOT EDIT.\n"
      "http:\n"
      "  middlewares:\n"
      "    panel-dashboard-auth:\n"
      "      basicAuth:\n"
      "        usersFile: {}\n"
      "  routers:\n"
      "    panel-dashboard:\n"
      "      rule: \"PathPrefix(`/api`) || PathPrefix(`/dashboard`)\"\n"
      "      entryPoints: [traefik]\n"
      "      middlewares: [panel-dashboard-auth]\n"
      "      service: api@internal\n",
      yamlStr(kTraefikDashboardUsers));
}

std::string TraefikRouterPath(const model::Site& s) {
  return std::string(kTraefikDynamicDir) + "/" + FileSlug(s.Domain) + ".yml";
}

std::string TraefikCustomPath(const model::Site& s) {
  return std::string(kTraefikDynamicDir) + "/" + FileSlug(s.Domain) + "-custom.yml";
}

reconcile::Artifact TraefikDynamic(const model::Site& s) {
  std::string slug = FileSlug(s.Domain);
  bool tls = SiteTLSOn(s);
  std::string rule;
  for (const auto& name : s.ServerNames()) {
    if (!rule.empty()) rule += " || ";
    rule += "Host(`" + name + "`)";
  }

  std::vector<std::string> names;
  std::string defs;
  auto add = [&](const std::string& name, const std::string& body) {
    names.push_back(name);
    defs += "    " + name + ":\n" + body;
  };
  bool hsts = tls && s.TLS.HSTS;
  if (!s.HTTP.Headers.empty() || hsts) {
    std::string body = "      headers:\n";
    if (!s.HTTP.Headers.empty()) {
      body += "        customResponseHeaders:\n";
      for (const auto& h : s.HTTP.Headers) {
        body += "          " + yamlStr(h.Name) + ": " + yamlStr(h.Value) + "\n";
      }
    }
    if (hsts) {
      body += fmt::format("        stsSeconds: {}\n        stsIncludeSubdomains: true\n",
                          s.TLS.HSTSMaxAge > 0 ? s.TLS.HSTSMaxAge : 15552000);
    }
    add(slug + "-headers", body);
  }
  if (s.Limits.Gzip) add(slug + "-compress", "      compress: {}\n");
  if (s.HTTP.MaxBodyMB > 0) {
    add(slug + "-buffering", fmt::format("      buffering:\n        maxRequestBodyBytes: {}\n",
                                         s.HTTP.MaxBodyMB * 1048576));
  }
  if (s.Traefik.RateLimitAvg >= 1) {
    std::string body =
        fmt::format("      rateLimit:\n        average: {}\n", s.Traefik.RateLimitAvg);
    if (s.Traefik.RateLimitBurst > 0)
      body += fmt::format("        burst: {}\n", s.Traefik.RateLimitBurst);
    body += fmt::format("        period: {}s\n", std::max<int64_t>(s.Traefik.RateLimitPeriod, 1));
    add(slug + "-ratelimit", body);
  }
  if (!s.Traefik.AllowIPs.empty()) {
    add(slug + "-ipallow",
        traefikYAMLList("      ipAllowList:\n        sourceRange:", s.Traefik.AllowIPs));
  }
  if (!s.Traefik.BasicAuth.empty()) {
    add(slug + "-auth", traefikYAMLList("      basicAuth:\n        users:", s.Traefik.BasicAuth));
  }

  std::string b = "# Generated by Panel (Traefik) for " + s.Domain + " — DO NOT EDIT.\n";
  b += "http:\n  routers:\n    " + slug + ":\n";
  b += "      rule: \"" + rule + "\"\n";
  b += "      service: apache-backend\n";
  b += tls ? "      entryPoints: [websecure]\n" : "      entryPoints: [web]\n";
  if (!names.empty()) {
    b += "      middlewares:\n";
    for (const auto& n : names) b += "        - " + n + "\n";
  }
  if (tls) b += "      tls: {}\n";
  if (!names.empty()) b += "  middlewares:\n" + defs;
  if (tls) {
    b += "tls:\n  certificates:\n    - certFile: " + yamlStr(s.TLS.CertFile) +
         "\n      keyFile: " + yamlStr(s.TLS.KeyFile) + "\n";
  }
  return {TraefikRouterPath(s), 0644, std::move(b)};
}

base::Result<std::optional<reconcile::Artifact>> TraefikCustomArtifact(const model::Site& s) {
  std::string text = TRY(VetTraefikCustom(s));
  if (text.empty()) return std::nullopt;
  std::string b = "# Generated by Panel (Traefik custom) for " + s.Domain +
                  " — from the Site editor Traefik tab.\n";
  b += text;
  b += "\n";
  return reconcile::Artifact{TraefikCustomPath(s), 0644, std::move(b)};
}

std::string TraefikBackendFile(int64_t backendPort) {
  return fmt::format(
      "# Generated by Panel — shared backend. DO NOT EDIT.\n"
      "http:\n"
      "  services:\n"
      "    apache-backend:\n"
      "      loadBalancer:\n"
      "        passHostHeader: true\n"
      "        servers:\n"
      "          - url: \"http://127.0.0.1:{}\"\n",
      backendPort);
}

std::string TraefikUnit() {
  return "[Unit]\n"
         "Description=Traefik (Panel web frontend)\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "ExecStart=/usr/local/bin/traefik --configfile=/etc/traefik/traefik.yml\n"
         "Restart=on-failure\n"
         "RestartSec=2\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

}  // namespace panel::webrender
