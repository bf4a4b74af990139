/*
 * Turns the panel's server-wide Apache settings into configuration files, one per family, and puts
 * them in force. An Apply function first refuses when Apache is missing, then switches the modules
 * of the families that manage them, and hands the rendered text to applyDropin. That writes or
 * removes the file, tests the configuration, reloads Apache and undoes file and modules if a step
 * fails. ApplyMutex covers the whole change and is taken again in applyDropin by the same thread,
 * so it must allow recursive locking. The Render functions only build text and touch neither disk
 * nor modules.
 */
#include "internal/webstack/dropins.h"

#include <fmt/format.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/system/process.h"
#include "internal/webstack/apache.h"
#include "internal/webstack/detect.h"
#include "internal/webstack/lock.h"

namespace panel::webstack {
namespace {

// Files are put straight into the directory of enabled snippets, so no separate enabling step is
// needed, and deleting a file is enough to switch its family off at the next reload.
constexpr const char* kConfEnabled = "/etc/apache2/conf-enabled/";

// The result of the write is dropped, so a log that cannot be written does not stop an apply.
void logf(base::Writer& w, std::string_view text) { (void)w.Write(text); }

// A value that goes between double quotes in a directive: a quote or backslash would end or
// escape the argument and a line break would start a directive of its own, so they go.
std::string quotedValue(std::string_view v) {
  // Line breaks turn into spaces instead of vanishing, so the words on either side stay apart:
  // a"b, a line break and then c give "ab c".
  std::string out;
  for (char c : base::TrimSpace(v)) {
    if (c == '"' || c == '\\') continue;
    out += (c == '\n' || c == '\r') ? ' ' : c;
  }
  return out;
}

// A mod_reqtimeout time-out value such as "20-40" or "20": the first word of the value
// when it holds only digits and "-", so the value cannot carry further arguments or directives.
std::string timeoutSpec(std::string_view v, std::string_view fallback) {
  std::string_view t = base::TrimSpace(v);
  // Without white space in the value, find_first_of gives npos and substr keeps the whole text. So
  // "20-40 body=5" yields "20-40", while "20s" or a blank value yields the fallback.
  t = t.substr(0, t.find_first_of(" \t\r\n"));
  bool ok = !t.empty();
  for (char c : t) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '-') ok = false;
  }
  return ok ? std::string(t) : std::string(fallback);
}

// The order of the groups matters: RenderCache pairs them by position with its list of periods, so
// a group moved or added here needs the same change there. The group names are not written to the
// file.
const std::vector<std::pair<const char*, std::vector<std::string>>>& expiryGroups() {
  static const std::vector<std::pair<const char*, std::vector<std::string>>> groups = {
      {"images",
       {"image/jpeg", "image/png", "image/gif", "image/webp", "image/svg+xml", "image/x-icon",
        "image/avif"}},
      {"cssjs", {"text/css", "application/javascript", "text/javascript"}},
      {"fonts",
       {"font/woff2", "font/woff", "application/font-woff", "application/vnd.ms-fontobject",
        "font/ttf"}},
      {"html", {"text/html"}},
  };
  return groups;
}

const std::vector<std::string>& standardTypes() {
  static const std::vector<std::string> types = {
      "text/html",        "text/plain",      "text/css",
      "text/xml",         "text/javascript", "application/javascript",
      "application/json", "application/xml", "image/svg+xml"};
  return types;
}

// Copies the nine standard types and adds six, so a type added to the standard list reaches this
// one too. The lambda runs once, at the first call.
const std::vector<std::string>& extendedTypes() {
  static const std::vector<std::string> types = [] {
    std::vector<std::string> t = standardTypes();
    for (const char* more :
         {"application/rss+xml", "application/atom+xml", "application/x-font-ttf",
          "application/vnd.ms-fontobject", "font/opentype", "application/ld+json"}) {
      t.emplace_back(more);
    }
    return t;
  }();
  return types;
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

bool isLoadKey(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos;
}

// A module that FindApacheModule knows goes through setModule; others go to the a2enmod and
// a2dismod tools. A failure of the tools is not returned from here; testAndReload later finds a
// module that did not load, provided the caller lists it in mustLoad.
void switchModule(bool enable, const std::string& name, base::Writer& log) {
  if (const ApacheModule* m = FindApacheModule(name)) {
    setModule(enable, log, *m);
    return;
  }
  if (enable) {
    (void)sh(log, "a2enmod", {"-q", name});
  } else {
    (void)sh(log, "a2dismod", {"-q", "-f", name});
  }
}

// existed tells an empty file from no file at all, since data is empty for both.
struct oldFile {
  bool existed = false;
  std::string data;
};

oldFile remember(const std::string& path) {
  oldFile f;
  if (auto data = base::ReadFile(path)) {
    f.existed = true;
    f.data = std::move(*data);
  }
  return f;
}

// Deletes the file when there was none before, so that a failed first apply leaves no new snippet
// behind.
void restore(const std::string& path, const oldFile& f) {
  if (f.existed) {
    (void)base::WriteFileAtomic(path, f.data, 0644);
  } else {
    ::unlink(path.c_str());
  }
}

base::Result<void> applyFamily(const std::string& word, const std::string& content, bool on,
                               const ModuleRevert& revert, base::Writer& log,
                               const std::vector<std::string>& mustLoad) {
  return applyDropin(DropinPath(word), content, on, revert, log, mustLoad);
}

// The status page's user file is 0640 root:www-data: Apache reads it, the accounts do not.
base::Result<void> putStatusUsers(const std::string& path, const std::string& content) {
  // The file is written with mode 0640 and gets its owner and group afterwards. On a host without
  // a www-data group the ownership is left as written and the call still succeeds, while a failed
  // chown is an error.
  TRY(base::WriteFileAtomic(path, content, 0640));
  if (struct group* g = ::getgrnam("www-data"); g && ::chown(path.c_str(), 0, g->gr_gid) != 0)
    return base::Err(base::ErrnoError("chown " + path));
  return {};
}

}  // namespace

// The name becomes the first field of a "user:hash" line, so a colon or a line break must not get
// in. The length is 1 to 32 bytes.
bool ValidBasicAuthUser(std::string_view user) {
  if (user.empty() || user.size() > 32) return false;
  return std::all_of(user.begin(), user.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

// The password goes to htpasswd on its input, never on a command line.
base::Result<std::string> BasicAuthHash(const std::string& pass) {
  system::StringReader in(pass + "\n");
  base::StringWriter out, err;
  // -i reads the password from the input, -n prints the result instead of changing a file, and -B
  // asks for bcrypt. The user "status" only fills the name field: the printed "status:hash" line
  // is cut after its first colon, and ApplyStatus puts the configured name in front.
  auto ran = system::RunCmd(system::Cmd{.Path = "htpasswd",
                                        .Args = {"-niB", "--", "status"},
                                        .Stdin = &in,
                                        .Stdout = &out,
                                        .Stderr = &err});
  if (!ran) return base::Err("htpasswd: {}: {}", ran.error().message(), err.str());
  std::string line(base::TrimSpace(out.str()));
  size_t colon = line.find(':');
  if (colon == std::string::npos) return base::Err("htpasswd printed no hash");
  return line.substr(colon + 1);
}

// "ssl" gives /etc/apache2/conf-enabled/00-panel-ssl.conf. Apache reads the files of a wildcard
// include in name order, so the 00- prefix puts these ahead of snippets with ordinary names.
std::string DropinPath(std::string_view word) {
  return std::string(kConfEnabled) + "00-panel-" + std::string(word) + ".conf";
}

base::Error notInstalled() { return base::Error("Apache is not installed"); }

std::vector<std::string> ipTokens(std::string_view text) {
  std::string spaced(text);
  for (char& c : spaced) {
    if (c == ',') c = ' ';
  }
  std::vector<std::string> out;
  size_t i = 0;
  while (i < spaced.size()) {
    while (i < spaced.size() && std::isspace(static_cast<unsigned char>(spaced[i]))) ++i;
    size_t start = i;
    while (i < spaced.size() && !std::isspace(static_cast<unsigned char>(spaced[i]))) ++i;
    // Only trailing white space leads here: i has reached the end, so the loop stops without
    // adding an empty token.
    if (i == start) continue;
    std::string_view tok(spaced.data() + start, i - start);
    bool ok = true;
    for (char c : tok) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.' && c != ':' && c != '/' &&
          c != '-') {
        ok = false;
      }
    }
    if (ok) out.emplace_back(tok);
  }
  return out;
}

// Returns the trimmed address, or an empty string that callers read as no address. The result is
// written unquoted into a directive, so the allowed characters leave out spaces, quotes and line
// breaks, and a second "@" is refused as well.
std::string safeEmail(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  size_t at = s.find('@');
  if (at == std::string_view::npos || at == 0 || s.find('@', at + 1) != std::string_view::npos) {
    return "";
  }
  for (char c : s.substr(0, at)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '%' &&
        c != '+' && c != '-') {
      return "";
    }
  }
  std::string_view domain = s.substr(at + 1);
  if (domain.empty() || domain.front() == '.' || domain.back() == '.' || domain.front() == '-' ||
      domain.find("..") != std::string_view::npos) {
    return "";
  }
  for (char c : domain) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return "";
  }
  return std::string(s);
}

// Switches the modules and returns a function that puts them back to the state recorded at the
// start. The record is taken for the whole list before the first switch, since switching one
// module may change another. The returned function holds its own copy, so it can run after this
// call has ended.
ModuleRevert ensureModules(bool enable, const std::vector<std::string>& names, base::Writer& log) {
  std::vector<std::pair<std::string, bool>> before;
  for (const auto& n : names) {
    before.emplace_back(n, isLoadKey(n) && ModuleEnabled(n));
  }
  // A drop-in switched off takes its module with it, but never one a site's vhost uses (the
  // HSTS header of a site needs mod_headers whatever the server-wide headers say).
  std::map<std::string, std::vector<std::string>> uses;
  // Sites are looked up only when switching off; when switching on, the map stays empty and the
  // loop below skips nothing.
  if (!enable) uses = ModulesSitesUse();
  for (const auto& n : names) {
    if (auto it = uses.find(n); it != uses.end() && ModuleEnabled(n)) {
      logf(log, fmt::format("==> keeping {} on: used by {}\n", n, joined(it->second, ", ")));
      continue;
    }
    switchModule(enable, n, log);
  }
  return [before](base::Writer& w) {
    for (const auto& [name, was] : before) switchModule(was, name, w);
  };
}

// The order is test, reload, then the check for loaded modules, and the first failure rolls back
// once and returns. A bad configuration is thus caught before the reload, while the running Apache
// still has its old one.
base::Result<void> testAndReload(const std::function<void()>& rollBack, base::Writer& log,
                                 const std::vector<std::string>& mustLoad) {
  if (!sh(log, "apache2ctl", {"configtest"})) {
    logf(log, "!! config invalid — reverting\n");
    // The failed test came before the reload, so putting the files back is enough here; the second
    // test only shows in the log how the old configuration fares.
    rollBack();
    (void)sh(log, "apache2ctl", {"configtest"});
    return base::Err("apache config test failed — reverted, Apache left valid");
  }
  if (!sh(log, "systemctl", {"reload", "apache2"})) {
    logf(log, "!! reload failed — reverting\n");
    rollBack();
    (void)sh(log, "systemctl", {"reload", "apache2"});
    return base::Err("apache reload failed — reverted");
  }
  // A module whose package could not be installed leaves its IfModule block silent: the test
  // passes, but the feature is not in force and must not be reported as applied.
  if (!mustLoad.empty()) {
    if (auto missing = detail::notLoaded(mustLoad, log); !missing.empty()) {
      std::string list = joined(missing, ", ");
      logf(log, fmt::format("!! not loaded: {} — reverting\n", list));
      // Apache has already been reloaded with the new configuration at this point, so the old one
      // needs a reload of its own once it is back.
      rollBack();
      (void)sh(log, "systemctl", {"reload", "apache2"});
      return base::Err("apache modules not loaded: {} — reverted", list);
    }
  }
  return {};
}

// The old file is read before it is changed, as rollBack needs it. content is used only when write
// is true; otherwise the file is removed. The caller has already switched its modules, so revert
// must run after a failed write too. It may be null for a family that switches none.
base::Result<void> applyDropin(const std::string& path, const std::string& content, bool write,
                               const ModuleRevert& revert, base::Writer& log,
                               const std::vector<std::string>& mustLoad) {
  std::scoped_lock lock(ApplyMutex());
  oldFile old = remember(path);
  if (write) {
    if (auto w = base::WriteFileAtomic(path, content, 0644); !w) {
      if (revert) revert(log);
      return base::Err(w.error());
    }
  } else {
    ::unlink(path.c_str());
  }
  auto rollBack = [&] {
    restore(path, old);
    if (revert) revert(log);
  };
  TRY(testAndReload(rollBack, log, mustLoad));
  logf(log, "==> applied\n");
  return {};
}

// A header appears only when its setting asks for it. With HSTSMaxAge 300 and both extra flags on,
// the HSTS value is "max-age=300; includeSubDomains; preload".
std::string RenderHeaders(const config::HeadersSettings& s) {
  std::string out = "# Generated by Panel — security headers (mod_headers).\n";
  out += "<IfModule mod_headers.c>\n";
  if (s.HSTS) {
    std::string v = fmt::format("max-age={}", s.HSTSMaxAge);
    if (s.HSTSIncludeSub) v += "; includeSubDomains";
    if (s.HSTSPreload) v += "; preload";
    out += "  # default for sites without their own HSTS setting\n";
    // env=HTTPS limits the header to requests that came over TLS, since browsers ignore it on
    // plain HTTP.
    out += fmt::format("  Header always set Strict-Transport-Security \"{}\" env=HTTPS\n", v);
  }
  if (s.NoSniff) out += "  Header always set X-Content-Type-Options \"nosniff\"\n";
  // A value that quotedValue leaves empty drops the header instead of sending it blank.
  if (std::string v = quotedValue(s.FrameOptions); !v.empty()) {
    out += fmt::format("  Header always set X-Frame-Options \"{}\"\n", v);
  }
  if (std::string v = quotedValue(s.ReferrerPolicy); !v.empty()) {
    out += fmt::format("  Header always set Referrer-Policy \"{}\"\n", v);
  }
  if (s.PermissionsLockdown) {
    out += "  Header always set Permissions-Policy \"geolocation=(), microphone=(), camera=()\"\n";
  }
  if (s.HidePoweredBy) {
    out += "  Header always unset X-Powered-By\n";
    out += "  Header always unset X-AspNet-Version\n";
  }
  out += "</IfModule>\n";
  return out;
}

std::string RenderCompression(const config::CompressionSettings& s) {
  std::string out = "# Generated by Panel — compression (mod_deflate / mod_brotli).\n";
  // A preset other than "extended", even an unknown one, gets the standard types. Gzip and Brotli
  // share the one list.
  std::string types = joined(s.Preset == "extended" ? extendedTypes() : standardTypes(), " ");
  if (s.Gzip) {
    out += "<IfModule mod_deflate.c>\n";
    out += "  AddOutputFilterByType DEFLATE " + types + "\n";
    out += "</IfModule>\n";
  }
  if (s.Brotli) {
    // Levels 1 to 11 are taken as they are; 0 or 12, for example, becomes 5.
    int64_t q = s.Level >= 1 && s.Level <= 11 ? s.Level : 5;
    out += "<IfModule mod_brotli.c>\n";
    out += "  AddOutputFilterByType BROTLI_COMPRESS " + types + "\n";
    out += fmt::format("  BrotliCompressionQuality {}\n", q);
    out += "</IfModule>\n";
  }
  return out;
}

std::string RenderCache(const config::CacheSettings& s) {
  std::string out = "# Generated by Panel — browser cache (mod_expires).\n";
  out += "<IfModule mod_expires.c>\n";
  out += "  ExpiresActive On\n";
  const std::string* periods[] = {&s.Images, &s.CSSJS, &s.Fonts, &s.HTML};
  size_t i = 0;
  for (const auto& [group, types] : expiryGroups()) {
    // i moves on before the test below, so a skipped group still uses up its period and the rest
    // stay paired. "1 month" for images gives ExpiresByType image/jpeg "access plus 1 month".
    std::string period = quotedValue(*periods[i++]);
    if (period.empty() || period == "off") continue;
    for (const auto& t : types) {
      out += fmt::format("  ExpiresByType {} \"access plus {}\"\n", t, period);
    }
  }
  out += "</IfModule>\n";
  return out;
}

std::string RenderSSL(const config::SSLSettings& s) {
  std::vector<std::string> suites = {
      "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256",
      "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384",
      "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"};
  // Only "modern" keeps to the ECDHE suites; other presets add two DHE ones for clients that lack
  // ECDHE.
  if (s.CipherPreset != "modern") {
    suites.emplace_back("DHE-RSA-AES128-GCM-SHA256");
    suites.emplace_back("DHE-RSA-AES256-GCM-SHA384");
  }
  std::string out = "# Generated by Panel — TLS hardening (mod_ssl).\n";
  out += "<IfModule mod_ssl.c>\n";
  out += s.MinTLS == "1.3" ? "  SSLProtocol -all +TLSv1.3\n"
                           : "  SSLProtocol -all +TLSv1.2 +TLSv1.3\n";
  out += "  SSLCipherSuite TLSv1.2 " + joined(suites, ":") + "\n";
  out += "  SSLHonorCipherOrder off\n";
  if (s.SessionCache) {
    // ${APACHE_RUN_DIR} goes out as it stands and Apache fills it in when it reads the file.
    // Building this line with fmt::format would need the braces doubled.
    out += "  SSLSessionCache \"shmcb:${APACHE_RUN_DIR}/ssl_scache(512000)\"\n";
    out += "  SSLSessionCacheTimeout 300\n";
  }
  if (s.OCSPStapling) {
    out += "  SSLUseStapling On\n";
    out += "  SSLStaplingCache \"shmcb:${APACHE_RUN_DIR}/ssl_stapling(32768)\"\n";
  }
  out += "</IfModule>\n";
  return out;
}

// In "header=20-40,MinRate=500" the client has 20 seconds, and each 500 bytes received add one
// more, up to 40. A custom preset with "30-60" and "abc" gives header=30-60 and falls back to
// body=20. An unknown preset gets the middle values of the last line.
std::string reqTimeoutDirective(const config::ReqTimeoutSettings& s) {
  if (s.Preset == "strict") return "header=10-20,MinRate=500 body=20,MinRate=500";
  if (s.Preset == "relaxed") return "header=40-60,MinRate=500 body=60,MinRate=500";
  if (s.Preset == "custom") {
    return "header=" + timeoutSpec(s.HeaderTO, "20-40") +
           ",MinRate=500 body=" + timeoutSpec(s.BodyTO, "20") + ",MinRate=500";
  }
  return "header=20-40,MinRate=500 body=20,MinRate=500";
}

std::string RenderRemoteIP(const config::RemoteIPSettings& s) {
  std::string out = "# Generated by Panel — real client IP (mod_remoteip).\n";
  out += "<IfModule mod_remoteip.c>\n";
  // The setting only chooses between two fixed names, so its own text is not copied into the file.
  out += s.Header == "X-Real-IP" ? "  RemoteIPHeader X-Real-IP\n"
                                 : "  RemoteIPHeader X-Forwarded-For\n";
  for (const auto& t : ipTokens(s.Trusted)) out += "  RemoteIPTrustedProxy " + t + "\n";
  out += "</IfModule>\n";
  return out;
}

std::string RenderStatus(const config::StatusSettings& s) {
  std::string out = "# Generated by Panel — server status (mod_status).\n";
  out += "<IfModule mod_status.c>\n";
  if (s.Extended) out += "  ExtendedStatus On\n";
  out += "  <Location \"/server-status\">\n";
  out += "    SetHandler server-status\n";
  out += "    AuthType Basic\n";
  out += "    AuthName \"server status\"\n";
  out += fmt::format("    AuthUserFile {}\n", kStatusUsersFile);
  // Both conditions must hold: the request comes from the host itself or a listed address, and the
  // user signs in.
  out += "    <RequireAll>\n";
  out += "      <RequireAny>\n";
  out += "        Require local\n";
  for (const auto& t : ipTokens(s.Allowed)) {
    // Require local already covers 127.0.0.1.
    if (t != "127.0.0.1") out += "        Require ip " + t + "\n";
  }
  out += "      </RequireAny>\n";
  out += "      Require valid-user\n";
  out += "    </RequireAll>\n";
  out += "  </Location>\n";
  out += "</IfModule>\n";
  return out;
}

// A count or blocking time below 1 is replaced by a default, 20, 50 or 30. An address that
// safeEmail rejects is left out silently here, which is why ApplyEvasive checks it beforehand.
std::string RenderEvasive(const config::EvasiveSettings& s) {
  std::string out = "# Generated by Panel — anti-DoS (mod_evasive).\n";
  out += "<IfModule mod_evasive20.c>\n";
  out += "  DOSHashTableSize 3097\n";
  out += fmt::format("  DOSPageCount {}\n", s.PageCount < 1 ? 20 : s.PageCount);
  out += fmt::format("  DOSSiteCount {}\n", s.SiteCount < 1 ? 50 : s.SiteCount);
  out += "  DOSPageInterval 1\n";
  out += "  DOSSiteInterval 1\n";
  out += fmt::format("  DOSBlockingPeriod {}\n", s.BlockingSec < 1 ? 30 : s.BlockingSec);
  for (const auto& t : ipTokens(s.Whitelist)) out += "  DOSWhitelist " + t + "\n";
  if (std::string mail = safeEmail(s.NotifyEmail); !mail.empty()) {
    out += "  DOSEmailNotify " + mail + "\n";
  }
  out += "</IfModule>\n";
  return out;
}

// The lock is taken before ensureModules, so that the recorded module state, the switch and the
// file change are one step to other applies. When the setting is off, the rendered text goes
// unused and mustLoad is empty, as the module need not be loaded.
base::Result<void> ApplyHeaders(base::Writer& log, const config::HeadersSettings& s) {
  if (!ApacheInstalled()) return base::Err(notInstalled());
  std::scoped_lock lock(ApplyMutex());
  ModuleRevert revert = ensureModules(s.On, {"headers"}, log);
  return applyFamily("headers", RenderHeaders(s), s.On, revert, log,
                     s.On ? std::vector<std::string>{"headers"} : std::vector<std::string>{});
}

base::Result<void> ApplyCompression(const config::CompressionSettings& s, base::Writer& log) {
  if (!ApacheInstalled()) return base::Err(notInstalled());
  std::scoped_lock lock(ApplyMutex());
  bool gzip = s.On && s.Gzip, brotli = s.On && s.Brotli;
  // Each module follows its own switch: with the family on but gzip off, deflate is switched off
  // unless a site uses it. The undo runs in the opposite order to the switching.
  ModuleRevert deflateBack = ensureModules(gzip, {"deflate"}, log);
  ModuleRevert brotliBack = ensureModules(brotli, {"brotli"}, log);
  ModuleRevert revert = [deflateBack, brotliBack](base::Writer& w) {
    brotliBack(w);
    deflateBack(w);
  };
  std::vector<std::string> mustLoad;
  if (gzip) mustLoad.emplace_back("deflate");
  if (brotli) mustLoad.emplace_back("brotli");
  return applyFamily("compression", RenderCompression(s), s.On, revert, log, mustLoad);
}

base::Result<void> ApplyCache(const config::CacheSettings& s, base::Writer& log) {
  if (!ApacheInstalled()) return base::Err(notInstalled());
  std::scoped_lock lock(ApplyMutex());
  ModuleRevert revert = ensureModules(s.On, {"expires"}, log);
  return applyFamily("cache", RenderCache(s), s.On, revert, log,
                     s.On ? std::vector<std::string>{"expires"} : std::vector<std::string>{});
}

// Switches no module, so there is no revert and no load check; the text sits in an IfModule block
// and has no effect while mod_ssl is not loaded. The lock in applyDropin is enough, since nothing
// is changed before it.
base::Result<void> ApplySSL(const config::SSLSettings& s, base::Writer& log) {
  if (!ApacheInstalled()) return base::Err(notInstalled());
  return applyFamily("ssl", RenderSSL(s), s.On, nullptr, log, {});
}

base::Result<void> ApplyReqTimeout(const config::ReqTimeoutSettings& s, base::Writer& log) {
  if (!ApacheInstalled()) return base::Err(notInstalled());
  std::scoped_lock lock(ApplyMutex());
  ModuleRevert revert = ensureModules(s.On, {"reqtimeout"}, log);
  std::string text = "# Generated by Panel — slow-request protection (mod_reqtimeout).\n";
  text += "<IfModule mod_reqtimeout.c>\n";
  text += "  RequestReadTimeout " + reqTimeoutDirective(s) + "\n";
  text += "</IfModule>\n";
  return applyFamily("timeouts", text, s.On, revert, log,
                     s.On ? std::vector<std::string>{"reqtimeout"} : std::vector<std::string>{});
}

// Like ApplySSL, leaves the module alone, so the settings count only where mod_remoteip is already
// loaded.
base::Result<void> ApplyRemoteIP(const config::RemoteIPSettings& s, base::Writer& log) {
  if (!ApacheInstalled()) return base::Err(notInstalled());
  return applyFamily("remoteip", RenderRemoteIP(s), s.On, nullptr, log, {});
}

base::Result<void> ApplyStatus(const config::StatusSettings& s, base::Writer& log) {
  if (!ApacheInstalled()) return base::Err(notInstalled());
  if (s.On) {
    if (!ValidBasicAuthUser(s.User) || s.PassHash.empty())
      return base::Err(
          "server status needs a user (letters, digits, \".\", \"_\", \"-\") and a password");
  }
  std::scoped_lock lock(ApplyMutex());
  const std::string users(kStatusUsersFile);
  // applyDropin does not know about the users file, so its old content is kept here and put back
  // below if the apply fails.
  oldFile before = remember(users);
  if (s.On) {
    // Written before the snippet that names it, so the file is there when Apache takes up the
    // page.
    TRY(putStatusUsers(users, s.User + ":" + s.PassHash + "\n"));
  } else {
    ::unlink(users.c_str());
  }
  // The sign-in modules are switched on with the page but never off: sites use them too.
  ModuleRevert revert =
      s.On ? ensureModules(true, {"status", "auth_basic", "authn_file", "authz_user"}, log)
           : ensureModules(false, {"status"}, log);
  auto applied = applyFamily("status", RenderStatus(s), s.On, revert, log,
                             s.On ? std::vector<std::string>{"status", "auth_basic", "authn_file"}
                                  : std::vector<std::string>{});
  // By now applyDropin has undone the snippet and the modules, and only the users file is left. It
  // goes back through putStatusUsers because restore would write it with mode 0644.
  if (!applied) {
    if (before.existed) {
      base::Ignore(putStatusUsers(users, before.data));
    } else {
      ::unlink(users.c_str());
    }
  }
  return applied;
}

base::Result<void> ApplyEvasive(const config::EvasiveSettings& s, base::Writer& log) {
  if (!ApacheInstalled()) return base::Err(notInstalled());
  // A blank address is allowed and means no mail. The check stands before the lock and the module
  // switch, so a refusal changes nothing.
  if (!base::TrimSpace(s.NotifyEmail).empty() && safeEmail(s.NotifyEmail).empty()) {
    return base::Err("notify address \"{}\" is not a plain mail address",
                     quotedValue(s.NotifyEmail));
  }
  std::scoped_lock lock(ApplyMutex());
  ModuleRevert revert = ensureModules(s.On, {"evasive"}, log);
  return applyFamily("evasive", RenderEvasive(s), s.On, revert, log,
                     s.On ? std::vector<std::string>{"evasive"} : std::vector<std::string>{});
}

}  // namespace panel::webstack
