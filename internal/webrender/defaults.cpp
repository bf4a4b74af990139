#include "internal/webrender/defaults.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>

#include "internal/webrender/traefik.h"
#include "internal/webstack/detect.h"

namespace panel::webrender {
namespace {

constexpr std::string_view kAcmeNginx =
    "    location ^~ /.well-known/acme-challenge/ { root /var/lib/panel/acme; default_type "
    "\"text/plain\"; try_files $uri =404; }\n";

// The map every proxying server of the panel's nginx files relies on. It lives in the default
// site, which is written on every apply with nginx in front, so it is defined exactly once
// whatever the mode.
constexpr std::string_view kConnectionUpgradeMap =
    "map $http_upgrade $connection_upgrade { default upgrade; '' ''; }\n";

bool hasTLS(const Options& o) { return !o.DefaultCert.empty() && !o.DefaultKey.empty(); }

std::string certLines(const Options& o) {
  return fmt::format("    ssl_certificate {};\n    ssl_certificate_key {};\n", o.DefaultCert,
                     o.DefaultKey);
}

std::string errorPagesNginx() {
  std::string b;
  for (int code : webstack::ErrorCodes)
    b += fmt::format("    error_page {0} /error-{0}.html;\n", code);
  return b;
}

std::string panelProxyHeaders(std::string_view indent) {
  std::string b;
  for (std::string_view h :
       {"Host $host", "X-Real-IP $remote_addr", "X-Forwarded-For $proxy_add_x_forwarded_for",
        "X-Forwarded-Proto https"}) {
    b += fmt::format("{}proxy_set_header {};\n", indent, h);
  }
  return b;
}

std::string apacheAutoconfig(const Options& o) {
  return fmt::format(
      "    Alias /.well-known/acme-challenge/ /var/lib/panel/acme/.well-known/acme-challenge/\n"
      "    <Directory \"/var/lib/panel/acme/.well-known/acme-challenge/\">\n"
      "        Require all granted\n"
      "    </Directory>\n"
      "    RewriteEngine On\n"
      "    SSLProxyEngine on\n"
      "    SSLProxyVerify none\n"
      "    SSLProxyCheckPeerName off\n"
      "    ProxyPreserveHost On\n"
      "    RewriteCond %{{HTTP_HOST}} ^(autoconfig|autodiscover)\\. [NC]\n"
      "    RewriteCond %{{REQUEST_URI}} !^/\\.well-known/acme-challenge/\n"
      "    RewriteRule ^/(.*)$ {}/$1 [P,L]\n",
      o.PanelUpstream);
}

std::string apachePlaceholder() {
  std::string b = fmt::format(
      "    DocumentRoot \"{0}\"\n"
      "    DirectoryIndex index.html\n"
      "    <Directory \"{0}\">\n"
      "        Require all granted\n"
      "    </Directory>\n",
      kDefaultDocRoot);
  for (int code : webstack::ErrorCodes)
    b += fmt::format("    ErrorDocument {0} /error-{0}.html\n", code);
  return b;
}

constexpr std::string_view kApacheHTTPSRedirect =
    "    RewriteCond %{REQUEST_URI} !^/\\.well-known/acme-challenge/\n"
    "    RewriteRule ^ https://%{HTTP_HOST}%{REQUEST_URI} [L,R=301]\n";

// The addresses of an Apache vhost on every address: the wildcard and each shared address
// (Apache too takes a request on an address to the vhosts that name it first).
std::string apacheAddrs(const Options& o, std::string_view wildcard, std::string_view port) {
  std::string b = fmt::format("{}:{}", wildcard, port);
  for (const auto& ip : SharedIPs(o)) b += fmt::format(" {}:{}", listenHost(ip), port);
  return b;
}

std::string apacheCertLines(const Options& o) {
  return fmt::format(
      "    SSLEngine on\n    SSLCertificateFile \"{}\"\n    SSLCertificateKeyFile \"{}\"\n",
      o.DefaultCert, o.DefaultKey);
}

std::string apacheProxyToPanel(const Options& o, bool shell) {
  std::string b =
      "    ProxyPreserveHost On\n"
      "    SSLProxyEngine on\n"
      "    SSLProxyVerify none\n"
      "    SSLProxyCheckPeerName off\n"
      "    RequestHeader set X-Forwarded-Proto \"https\"\n";
  if (shell) {
    b += fmt::format(
        "    ProxyPass /app/shell/ws {0}/app/shell/ws upgrade=websocket\n"
        "    ProxyPassReverse /app/shell/ws {0}/app/shell/ws\n",
        o.PanelUpstream);
  }
  b += fmt::format("    ProxyPass / {0}/\n    ProxyPassReverse / {0}/\n", o.PanelUpstream);
  return b;
}

// The Apache vhost body of one webmail host (no line break after the last line).
std::string webmailApacheBody(const std::string& host, int64_t port) {
  return fmt::format(
      "    ServerName {0}\n"
      "    RewriteEngine On\n"
      "    RewriteRule ^/\\.well-known/acme-challenge/ - [L]\n"
      "    ProxyPreserveHost On\n"
      "    ProxyPass /.well-known/acme-challenge/ !\n"
      "    Alias /.well-known/acme-challenge/ /var/lib/panel/acme/.well-known/acme-challenge/\n"
      "    <Directory \"/var/lib/panel/acme/.well-known/acme-challenge/\">\n"
      "        Require all granted\n"
      "    </Directory>\n"
      "    ProxyPass / http://127.0.0.1:{1}/ upgrade=websocket\n"
      "    ProxyPassReverse / http://127.0.0.1:{1}/\n"
      "    RequestHeader set X-Forwarded-Proto \"https\"",
      host, port);
}

// The certificate of a webmail entry: its own when both files are set, else the default's.
std::pair<std::string, std::string> webmailCert(const WebmailHost& h, const Options& o) {
  if (!h.Cert.empty() && !h.Key.empty()) return {h.Cert, h.Key};
  return {o.DefaultCert, o.DefaultKey};
}

// The dark centred card of the index and not-found pages.
std::string cardPage(std::string_view title, std::string_view markColors, std::string_view mark,
                     std::string_view pMargin, std::string_view extraCSS, std::string_view body) {
  return fmt::format(R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>{}</title>
<style>
body{{margin:0;min-height:100vh;display:grid;place-items:center;background:#0f1729;color:#e7eaf1;font:16px/1.6 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}}
.card{{max-width:520px;padding:40px 36px;background:#161b24;border:1px solid #28303d;border-radius:16px;box-shadow:0 14px 50px rgba(0,0,0,.45);text-align:center}}
.mark{{width:54px;height:54px;margin:0 auto 18px;border-radius:14px;{};font-size:26px;display:grid;place-items:center}}
h1{{font-size:22px;margin:0 0 8px}}
p{{margin:{};color:#8a93a6}}
{}</style>
</head>
<body>
<div class="card"><div class="mark">{}</div>{}</div>
</body>
</html>
)",
                     title, markColors, pMargin, extraCSS, mark, body);
}

}  // namespace

std::string BuiltinIndexPage() {
  return cardPage(
      "Site is ready", "background:#1f6f4a;color:#d6f5e6", "&#10003;", "0 0 10px",
      "code{color:#e7eaf1}\n",
      "<h1>Your site is ready</h1><p>This site is up and hosted. Replace this page "
      "with your own content.</p><p>Upload your files, or drop an <code>index.html</code> "
      "or <code>index.php</code> here.</p>");
}

std::string BuiltinNotFoundPage() {
  return cardPage("Site not found", "background:#28303d;color:#8a93a6", "&#9633;", "0", "",
                  "<h1>Site not found</h1><p>No website is configured for this address on this "
                  "server.</p>");
}

std::string BuiltinSuspendedPage() {
  return R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Account suspended</title>
<style>
body{margin:0;min-height:100vh;display:grid;place-items:center;background:#0e2339;color:#cfe0ec;font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
h1{font-weight:600}
p{color:#7f99af}
</style>
</head>
<body>
<main><h1>Account suspended</h1><p>This site is temporarily unavailable. Please contact the administrator.</p></main>
</body>
</html>
)";
}

bool panelMode(const Options& o) { return o.DefaultMode == "panel"; }

std::string modeName(const Options& o) {
  return o.DefaultMode.empty() ? std::string("placeholder") : o.DefaultMode;
}

std::string nginxDefaultBody(const Options& o) {
  std::string b = hasTLS(o) ? certLines(o) : "";
  b += kAcmeNginx;
  if (panelMode(o)) {
    b += fmt::format(
        "    location / {{ proxy_pass {}; proxy_ssl_verify off; proxy_set_header Host $host; "
        "proxy_set_header X-Real-IP $remote_addr; proxy_set_header X-Forwarded-For "
        "$proxy_add_x_forwarded_for; proxy_set_header X-Forwarded-Proto https; "
        "proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade; proxy_set_header "
        "Connection $connection_upgrade; proxy_buffering off; proxy_read_timeout 3600s; }}\n",
        o.PanelUpstream);
  } else {
    b += fmt::format("    root {};\n    index index.html;\n", kDefaultDocRoot);
    b += errorPagesNginx();
    b += "    location / { try_files $uri /index.html =404; }\n";
  }
  return b;
}

namespace {

// The addresses the site catch-all names beside every address: those sites are bound to and
// no per-address catch-all (DefaultIP) takes.
std::vector<std::string> catchAllIPs(const Options& o) {
  std::vector<std::string> out;
  for (const auto& ip : SharedIPs(o)) {
    bool own =
        o.DefaultIP && std::find(o.ServerIPs.begin(), o.ServerIPs.end(), ip) != o.ServerIPs.end();
    if (!own) out.push_back(ip);
  }
  return out;
}

// nginx listen lines for the port text: both families' wildcards and each address of ips,
// each line ending in suffix.
std::string nginxListens(const std::vector<std::string>& ips, std::string_view port,
                         std::string_view suffix) {
  std::string b = fmt::format("    listen {0}{1};\n    listen [::]:{0}{1};\n", port, suffix);
  for (const auto& ip : ips)
    b += fmt::format("    listen {}:{}{};\n", listenHost(ip), port, suffix);
  return b;
}

// The listen lines of one block: on the address alone when addr is set, else on every address.
std::string blockListens(const Options& o, const std::string& addr, std::string_view port,
                         std::string_view suffix) {
  if (!addr.empty()) return fmt::format("    listen {}:{}{};\n", listenHost(addr), port, suffix);
  return nginxListens(SharedIPs(o), port, suffix);
}

}  // namespace

// The redirect of a plain-HTTP catch-all sits in "location /", never at the server level,
// where it would run before the ACME location is chosen and turn certificate requests away.
std::string nginxDefaultServerBlock(const Options& o, const std::string& addr,
                                    const std::string& names, const std::string& suffix) {
  bool tls = hasTLS(o);
  std::string b;
  if (o.DefaultForceHTTPS && tls) {
    b += "server {\n" + blockListens(o, addr, "80", suffix);
    b += fmt::format("    server_name {};\n", names);
    b += kAcmeNginx;
    b += "    location / { return 301 https://$host$request_uri; }\n}\n";
    b += "server {\n" + blockListens(o, addr, "443 ssl", suffix);
    b += fmt::format("    server_name {};\n", names);
  } else {
    b += "server {\n" + blockListens(o, addr, "80", suffix);
    if (tls) b += blockListens(o, addr, "443 ssl", suffix);
    b += fmt::format("    server_name {};\n", names);
  }
  return b + nginxDefaultBody(o) + "}\n";
}

std::string nginxDefaultExtras(const Options& o) {
  std::string blocks;
  if (o.DefaultIP) {
    for (const auto& ip : o.ServerIPs) {
      blocks += nginxDefaultServerBlock(o, ip, "_", " default_server");
    }
  }
  std::vector<std::string> names;
  auto addName = [&](const std::string& n) {
    if (n.empty()) return;
    for (const auto& have : names) {
      if (have == n) return;
    }
    names.push_back(n);
  };
  if (o.DefaultHost) addName(o.Hostname);
  if (o.DefaultNS) {
    for (const auto& n : o.NSHosts) addName(n);
  }
  if (!names.empty()) {
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : " ") + n;
    blocks += nginxDefaultServerBlock(o, "", joined, "");
  }
  if (blocks.empty()) return "";
  return "\n# Generated by Panel — default vhosts (IP / hostname / NS catch-all). DO NOT EDIT.\n" +
         blocks;
}

std::string dedicatedListens(const Options& o) {
  std::string b = nginxListens(SharedIPs(o), "80", "");
  if (hasTLS(o)) b += nginxListens(SharedIPs(o), "443 ssl", "");
  return b;
}

std::string autoconfigNginx(const Options& o) {
  std::string b = "\n# Generated by Panel — mail autoconfig/autodiscover → panel. DO NOT EDIT.\n";
  b += "server {\n" + dedicatedListens(o);
  if (hasTLS(o)) b += certLines(o);
  b += "    server_name autoconfig.* autodiscover.*;\n";
  b += kAcmeNginx;
  b += fmt::format("    location / {{\n        proxy_pass {};\n        proxy_ssl_verify off;\n",
                   o.PanelUpstream);
  b += panelProxyHeaders("        ");
  b += "        proxy_http_version 1.1;\n    }\n}\n";
  return b;
}

std::string nginxDefaultSite(const Options& o) {
  bool tls = hasTLS(o);
  std::string b;
  if (panelMode(o)) {
    b += "# Generated by Panel — default site (panel reverse proxy). DO NOT EDIT.\n";
    b += "# WebSocket upgrades (browser shell, live streams) pass the Connection header when the "
         "client asks for them.\n";
    b += kConnectionUpgradeMap;
    b += "server {\n" + nginxListens(catchAllIPs(o), "80", " default_server");
    b += "    server_name _;\n";
    b += kAcmeNginx;
    b += "    location / { return 301 https://$host$request_uri; }\n}\n";
    if (tls) {
      b += "server {\n" + nginxListens(catchAllIPs(o), "443 ssl", " default_server");
      b += certLines(o);
      b += "    server_name _;\n";
      b += fmt::format("    location / {{\n        proxy_pass {};\n        proxy_ssl_verify off;\n",
                       o.PanelUpstream);
      b += panelProxyHeaders("        ");
      b += "        proxy_http_version 1.1;\n"
           "        proxy_set_header Upgrade $http_upgrade;\n"
           "        proxy_set_header Connection $connection_upgrade;\n"
           "        proxy_buffering off;\n"
           "        proxy_read_timeout 3600s;\n    }\n}\n";
    }
  } else {
    b += "# Generated by Panel — default site (placeholder). DO NOT EDIT.\n";
    b += kConnectionUpgradeMap;
    b += "server {\n" + nginxListens(catchAllIPs(o), "80", " default_server");
    if (tls) {
      b += nginxListens(catchAllIPs(o), "443 ssl", " default_server");
      b += certLines(o);
    }
    b += fmt::format("    server_name _;\n    root {};\n    index index.html;\n", kDefaultDocRoot);
    b += errorPagesNginx();
    b += kAcmeNginx;
    b += "    location / { try_files $uri /index.html =404; }\n}\n";
  }
  return b + nginxDefaultExtras(o) + autoconfigNginx(o) + webmailNginx(o);
}

std::string apacheDefaultSite(const Options& o) {
  bool tls = hasTLS(o);
  std::string b;
  std::string open80 = "<VirtualHost " + apacheAddrs(o, "_default_", "80") + ">\n";
  std::string open443 = "<VirtualHost " + apacheAddrs(o, "_default_", "443") + ">\n";
  if (panelMode(o)) {
    b += "# Generated by Panel — default site (panel reverse proxy). DO NOT EDIT.\n";
    b += open80 + apacheAutoconfig(o) + std::string(kApacheHTTPSRedirect) + "</VirtualHost>\n";
    if (tls) {
      b += open443 + apacheCertLines(o) + apacheProxyToPanel(o, true) + "</VirtualHost>\n";
    }
  } else {
    b += "# Generated by Panel — default site (placeholder). DO NOT EDIT.\n";
    b += open80 + apacheAutoconfig(o) + apachePlaceholder() + "</VirtualHost>\n";
    if (tls) {
      b += open443 + apacheCertLines(o) + apacheAutoconfig(o) + apachePlaceholder() +
           "</VirtualHost>\n";
    }
  }
  return b + webmailApache(o);
}

std::string apacheDefaultBackend(const Options& o, bool haproxy, bool realIP) {
  int64_t bp = o.backendPort(), tp = o.backendTLSPort();
  bool tlsVhost = haproxy && hasTLS(o);
  std::string b = "# Generated by Panel — default site (Apache backend). DO NOT EDIT.\n";
  // The front server is the panel's own on the loopback address and names its peer exactly, as
  // the sites' backend vhosts take it: a trusted (rather than internal) proxy's client from a
  // private or loopback range would be logged, and matched by access rules, as 127.0.0.1.
  std::string realIPLines =
      realIP ? "    RemoteIPHeader X-Forwarded-For\n    RemoteIPInternalProxy 127.0.0.1\n" : "";
  std::string proxyProtocol = haproxy ? "    RemoteIPProxyProtocol On\n" : "";
  if (panelMode(o)) {
    b += fmt::format("<VirtualHost 127.0.0.1:{}>\n", bp) + apacheAutoconfig(o) +
         std::string(kApacheHTTPSRedirect) + "</VirtualHost>\n";
    if (tlsVhost) {
      b += fmt::format("<VirtualHost 127.0.0.1:{}>\n", tp) + proxyProtocol + apacheCertLines(o) +
           apacheProxyToPanel(o, false) + "</VirtualHost>\n";
    }
  } else {
    b += fmt::format("<VirtualHost 127.0.0.1:{}>\n", bp) + realIPLines + apacheAutoconfig(o) +
         apachePlaceholder() + "</VirtualHost>\n";
    if (tlsVhost) {
      b += fmt::format("<VirtualHost 127.0.0.1:{}>\n", tp) + proxyProtocol + apacheCertLines(o) +
           apacheAutoconfig(o) + apachePlaceholder() + "</VirtualHost>\n";
    }
  }
  return b;
}

std::string traefikDefaultDynamic(const Options& o) {
  bool panel = panelMode(o);
  std::string svc = panel ? "panel-default-svc" : "apache-backend";
  std::string b = panel ? "# Generated by Panel — default router → panel. DO NOT EDIT.\n"
                        : "# Generated by Panel — default router → placeholder (apache backend). "
                          "DO NOT EDIT.\n";
  b += "http:\n";
  if (o.DefaultForceHTTPS) {
    b += "  middlewares:\n    panel-default-https:\n      redirectScheme:\n"
         "        scheme: https\n        permanent: true\n";
  }
  b += "  routers:\n    panel-default-web:\n      rule: \"PathPrefix(`/`)\"\n      priority: 1\n"
       "      entryPoints: [web]\n";
  if (o.DefaultForceHTTPS) b += "      middlewares: [panel-default-https]\n";
  b += "      service: " + svc + "\n";
  b += "    panel-default:\n      rule: \"PathPrefix(`/`)\"\n      priority: 1\n"
       "      entryPoints: [websecure]\n      tls: {}\n      service: " +
       svc + "\n";
  if (panel) {
    b += "  services:\n    panel-default-svc:\n      loadBalancer:\n"
         "        serversTransport: panel-insecure\n        servers:\n          - url: " +
         yamlStr(o.PanelUpstream) +
         "\n  serversTransports:\n    panel-insecure:\n      insecureSkipVerify: true\n";
  }
  if (hasTLS(o)) {
    b += "tls:\n  stores:\n    default:\n      defaultCertificate:\n        certFile: " +
         yamlStr(o.DefaultCert) + "\n        keyFile: " + yamlStr(o.DefaultKey) + "\n";
  }
  return b;
}

std::vector<WebmailHost> webmailHostList(const Options& o) {
  std::vector<WebmailHost> out;
  if (!o.WebmailEnabled) return out;
  if (!o.WebmailMainHost.empty()) out.push_back({o.WebmailMainHost, o.WebmailCert, o.WebmailKey});
  out.insert(out.end(), o.WebmailHosts.begin(), o.WebmailHosts.end());
  return out;
}

std::string webmailNginx(const Options& o) {
  auto hosts = webmailHostList(o);
  if (hosts.empty()) return "";
  std::string b =
      "\n# Generated by Panel — webmail → fernwick service. DO NOT EDIT.\n"
      "map $http_upgrade $wm_conn { default upgrade; '' ''; }\n";
  for (const auto& h : hosts) {
    auto [cert, key] = webmailCert(h, o);
    b += "server {\n" + dedicatedListens(o);
    if (!cert.empty() && !key.empty()) {
      b += fmt::format("    ssl_certificate {};\n    ssl_certificate_key {};\n", cert, key);
    }
    b += fmt::format("    server_name {};\n", h.Host);
    b += kAcmeNginx;
    b += fmt::format(
        "    location / {{\n"
        "        proxy_pass http://127.0.0.1:{};\n"
        "        proxy_set_header Host $host;\n"
        "        proxy_set_header X-Real-IP $remote_addr;\n"
        "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
        "        proxy_set_header X-Forwarded-Proto https;\n"
        "        proxy_http_version 1.1;\n"
        "        proxy_set_header Upgrade $http_upgrade;\n"
        "        proxy_set_header Connection $wm_conn;\n"
        "        proxy_read_timeout 3600s;\n"
        "        client_max_body_size 30m;\n"
        "    }}\n}}\n",
        o.webmailPort());
  }
  return b;
}

std::string webmailApache(const Options& o) {
  std::string b;
  for (const auto& h : webmailHostList(o)) {
    auto [cert, key] = webmailCert(h, o);
    b += fmt::format("\n# Generated by Panel — webmail ({}) → fernwick service. DO NOT EDIT.\n",
                     h.Host);
    b += "<VirtualHost " + apacheAddrs(o, "*", "80") + ">\n" +
         webmailApacheBody(h.Host, o.webmailPort()) + "\n</VirtualHost>\n";
    if (cert.empty() || key.empty()) continue;
    b += fmt::format(
        "<VirtualHost {}>\n    SSLEngine on\n    SSLCertificateFile \"{}\"\n"
        "    SSLCertificateKeyFile \"{}\"\n",
        apacheAddrs(o, "*", "443"), cert, key);
    b += webmailApacheBody(h.Host, o.webmailPort()) + "\n</VirtualHost>\n";
  }
  return b;
}

std::string webmailApacheBackend(int64_t backendPort, int64_t backendTLSPort, const Options& o) {
  std::string b;
  for (const auto& h : webmailHostList(o)) {
    auto [cert, key] = webmailCert(h, o);
    b += fmt::format(
        "\n# Generated by Panel — webmail ({}) → fernwick service (HAProxy backend). DO NOT "
        "EDIT.\n",
        h.Host);
    b += fmt::format("<VirtualHost 127.0.0.1:{}>\n", backendPort) +
         webmailApacheBody(h.Host, o.webmailPort()) + "\n</VirtualHost>\n";
    if (cert.empty() || key.empty()) continue;
    b += fmt::format(
        "<VirtualHost 127.0.0.1:{}>\n    RemoteIPProxyProtocol On\n    SSLEngine on\n"
        "    SSLCertificateFile \"{}\"\n    SSLCertificateKeyFile \"{}\"\n",
        backendTLSPort, cert, key);
    b += webmailApacheBody(h.Host, o.webmailPort()) + "\n</VirtualHost>\n";
  }
  return b;
}

std::string webmailTraefik(const Options& o) {
  auto hosts = webmailHostList(o);
  if (hosts.empty()) return "";
  std::string b = "# Generated by Panel — webmail → fernwick service. DO NOT EDIT.\n";
  b += fmt::format(
      "http:\n  services:\n    fernwick:\n      loadBalancer:\n        passHostHeader: true\n"
      "        servers:\n          - url: \"http://127.0.0.1:{}\"\n",
      o.webmailPort());
  b += "  routers:\n";
  std::vector<std::pair<std::string, std::string>> certs;
  std::set<std::string> seen;
  for (size_t i = 0; i < hosts.size(); ++i) {
    b += fmt::format(
        "    webmail-{}:\n      rule: \"Host(`{}`)\"\n      priority: 20\n"
        "      entryPoints: [websecure]\n      tls: {{}}\n      service: fernwick\n",
        i, hosts[i].Host);
    auto [cert, key] = webmailCert(hosts[i], o);
    if (!cert.empty() && !key.empty() && seen.insert(cert).second) certs.push_back({cert, key});
  }
  if (!certs.empty()) {
    b += "tls:\n  certificates:\n";
    for (const auto& [cert, key] : certs) {
      b += "    - certFile: " + yamlStr(cert) + "\n      keyFile: " + yamlStr(key) + "\n";
    }
  }
  return b;
}

}  // namespace panel::webrender
