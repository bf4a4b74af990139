#include "internal/dns/powerdns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/crypto.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/dns/bind.h"
#include "internal/dns/install.h"
#include "internal/dns/manager.h"
#include "internal/system/system.h"

namespace panel::dns {

namespace {

constexpr std::string_view kDropIn =
    "[Unit]\n"
    "# Managed by Brelvane Panel — PowerDNS uses the gmysql backend and must not start\n"
    "# before the database is accepting connections, or it fails to launch on boot.\n"
    "After=mysql.service mariadb.service\n"
    "Wants=mysql.service mariadb.service\n";

gid_t pdnsGroup(bool& found) {
  struct group* g = ::getgrnam("pdns");
  found = g != nullptr;
  return found ? g->gr_gid : 0;
}

bool isIP(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool isCIDR(const std::string& s) {
  auto slash = s.find('/');
  if (slash == std::string::npos) return false;
  std::string addr = s.substr(0, slash), bits = s.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 ||
      bits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int n = std::stoi(bits);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, addr.c_str(), buf) == 1) return n <= 32;
  if (::inet_pton(AF_INET6, addr.c_str(), buf) == 1) return n <= 128;
  return false;
}

// The host of "host:port" or "[v6]:port" with a decimal port; empty when the token has no port.
std::string hostOfHostPort(const std::string& t) {
  std::string host, port;
  if (!t.empty() && t[0] == '[') {
    auto close = t.find("]:");
    if (close == std::string::npos) return "";
    host = t.substr(1, close - 1);
    port = t.substr(close + 2);
  } else {
    auto colon = t.find(':');
    if (colon == std::string::npos || t.find(':', colon + 1) != std::string::npos) return "";
    host = t.substr(0, colon);
    port = t.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    return "";
  }
  return host;
}

}  // namespace

std::string renderPDNSConf(const std::vector<std::string>& listen, std::string_view dbPassword,
                           std::string_view apiKey) {
  std::string out = "# Managed by Brelvane Panel — do not edit by hand.\n";
  out += "launch=gmysql\n";
  out += "gmysql-host=localhost\n";
  out += "gmysql-dbname=powerdns\n";
  out += "gmysql-user=powerdns\n";
  out += "gmysql-password=" + std::string(dbPassword) + "\n";
  out += "gmysql-dnssec=yes\n";
  out += "api=yes\n";
  out += "api-key=" + std::string(apiKey) + "\n";
  out += "webserver=yes\n";
  out += "webserver-address=127.0.0.1\n";
  out += "webserver-port=8081\n";
  out += "webserver-allow-from=127.0.0.1,::1\n";
  out += "local-address=";
  for (size_t i = 0; i < listen.size(); ++i) out += (i ? ", " : "") + listen[i];
  out += "\n";
  return out;
}

std::string renderPDNSTuning(const PDNSSettings& s) {
  std::string out = "# Managed by Brelvane Panel — safe tuning. Do not edit by hand.\n";
  if (s.DefaultTTL > 0) out += "default-ttl=" + std::to_string(s.DefaultTTL) + "\n";
  if (s.HideVersion) out += "version-string=anonymous\n";
  if (s.QueryCacheTTL > 0) out += "query-cache-ttl=" + std::to_string(s.QueryCacheTTL) + "\n";
  if (s.NegqueryCacheTTL > 0) {
    out += "negquery-cache-ttl=" + std::to_string(s.NegqueryCacheTTL) + "\n";
  }
  if (s.MaxTCPConnections > 0) {
    out += "max-tcp-connections=" + std::to_string(s.MaxTCPConnections) + "\n";
  }
  // The lists are cleaned when stored; clean them again so that nothing but addresses can
  // reach the file, whatever the record holds.
  std::string axfr = sanitizeIPList(s.AllowAXFRIPs, true);
  if (!axfr.empty()) out += "allow-axfr-ips=" + axfr + "\n";
  std::string notify = sanitizeIPList(s.AlsoNotify, false, true);
  if (!notify.empty()) out += "also-notify=" + notify + "\n";
  out += "loglevel=" + std::to_string(s.LogLevel) + "\n";
  if (s.LogQueries) out += "log-dns-queries=yes\n";
  return out;
}

std::pair<std::string, std::string> readPDNSSecrets(const std::string& path) {
  std::pair<std::string, std::string> out;
  auto text = base::ReadFile(path);
  if (!text) return out;
  size_t pos = 0;
  while (pos <= text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + pos, end - pos);
    if (line.starts_with("gmysql-password=")) {
      out.first = std::string(base::TrimSpace(line.substr(16)));
    } else if (line.starts_with("api-key=")) {
      out.second = std::string(base::TrimSpace(line.substr(8)));
    }
    pos = end + 1;
  }
  return out;
}

std::string sanitizeIPList(std::string_view text, bool cidr, bool keepPort) {
  std::vector<std::string> kept;
  std::string tok;
  auto flush = [&] {
    if (tok.empty()) return;
    bool keep = false;
    if (cidr && tok.find('/') != std::string::npos) {
      keep = isCIDR(tok);
    } else if (std::string host = hostOfHostPort(tok); !host.empty()) {
      keep = keepPort && isIP(host);
    } else {
      keep = isIP(tok);
    }
    if (keep) kept.push_back(tok);
    tok.clear();
  };
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ';') {
      flush();
    } else {
      tok += c;
    }
  }
  flush();
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) out += (i ? ", " : "") + kept[i];
  return out;
}

void hardenPDNSDir() {
  bool found;
  gid_t gid = pdnsGroup(found);
  for (const char* d : {kPDNSDir, kPDNSConfDir}) {
    if (found) (void)!::chown(d, 0, gid);
    ::chmod(d, 0750);
  }
}

base::Result<void> writeLocked(const std::string& path, std::string_view content) {
  // Created 0640 from the start: the file never exists readable by others, not even briefly.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return base::Err(base::ErrnoError("open " + path));
  ::fchmod(fd, 0640);
  bool found;
  gid_t gid = pdnsGroup(found);
  // A failed chown leaves the file root-only: pdns cannot read it, but the secrets stay safe.
  if (found) (void)!::fchown(fd, 0, gid);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = base::ErrnoError("write " + path);
      ::close(fd);
      return base::Err(e);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::Err(base::ErrnoError("close " + path));
  return {};
}

void restoreOrRemove(const std::string& path, std::string_view old, bool existed) {
  if (existed) {
    base::Ignore(writeLocked(path, old));
  } else {
    ::unlink(path.c_str());
  }
}

void ensurePDNSDBOrdering(base::Writer& log) {
  if (auto cur = base::ReadFile(kPDNSDropIn); cur && *cur == kDropIn) return;
  if (auto r = base::MkdirAll(kPDNSDropInDir, 0755); !r) {
    base::Ignore(log.Write(
        fmt::format("!! could not create {}: {}\n", kPDNSDropInDir, r.error().message())));
    return;
  }
  if (auto r = writeInPlace(kPDNSDropIn, kDropIn, 0644); !r) {
    base::Ignore(log.Write(
        fmt::format("!! could not write pdns DB-ordering drop-in: {}\n", r.error().message())));
    return;
  }
  base::Ignore(sh(log, "systemctl", {"daemon-reload"}));
  base::Ignore(log.Write("==> ordered pdns after the database (systemd drop-in)\n"));
}

bool sqlServerAnswers() {
  auto out = system::RunOutput(
      "sh", {"-c",
             "mysql --defaults-extra-file=/root/.my.cnf -N -e 'SELECT 1' >/dev/null 2>&1 && echo "
             "ok"});
  return out && base::TrimSpace(*out) == "ok";
}

base::Result<void> mysqlExec(base::Writer& log, std::string_view sql, std::string_view database) {
  std::string path = (std::filesystem::temp_directory_path() / "panel-pdns-XXXXXX.sql").string();
  int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return base::Err(base::ErrnoError("create temporary SQL file"));
  ::fchmod(fd, 0600);
  size_t off = 0;
  while (off < sql.size()) {
    ssize_t n = ::write(fd, sql.data() + off, sql.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = base::ErrnoError("write temporary SQL file");
      ::close(fd);
      ::unlink(path.c_str());
      return base::Err(e);
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  std::string line = "mysql --defaults-extra-file=/root/.my.cnf";
  if (!database.empty()) line += " " + std::string(database);
  line += " < " + path;
  auto r = shc(log, line);
  ::unlink(path.c_str());
  return r;
}

base::Result<std::string> findPDNSSchema() {
  for (const char* p : {"/opt/panel/stack/powerdns/share/doc/pdns/schema.mysql.sql",
                        "/usr/share/pdns-backend-mysql/schema/schema.mysql.sql",
                        "/usr/share/doc/pdns-backend-mysql/schema.mysql.sql",
                        "/usr/share/doc/pdns-backend-mysql/schema.mysql.sql.gz"}) {
    if (base::Exists(p)) return std::string(p);
  }
  // Only a file named exactly schema.mysql.sql: a package may ship upgrade scripts whose names
  // contain that text too.
  auto out = system::RunOutput("sh", {"-c",
                                      "dpkg -L brelvane-powerdns pdns-backend-mysql 2>/dev/null | "
                                      "grep -m1 '/schema\\.mysql\\.sql$'"});
  if (out) {
    std::string p(base::TrimSpace(*out));
    if (!p.empty()) return p;
  }
  return base::Err("PowerDNS MySQL schema file not found");
}

base::Result<std::string> setupPDNSDatabase(base::Writer& log) {
  std::string pw = base::genSecret(24);
  // The password is made of letters and digits only, so it needs no quoting in SQL.
  std::string sql =
      "CREATE DATABASE IF NOT EXISTS powerdns CHARACTER SET utf8mb4;\n"
      "CREATE USER IF NOT EXISTS 'powerdns'@'localhost' IDENTIFIED BY '" +
      pw +
      "';\n"
      "ALTER USER 'powerdns'@'localhost' IDENTIFIED BY '" +
      pw +
      "';\n"
      "GRANT ALL PRIVILEGES ON powerdns.* TO 'powerdns'@'localhost';\n"
      "FLUSH PRIVILEGES;\n";
  TRY_WRAP(mysqlExec(log, sql, ""), "creating PowerDNS database/user");
  std::string schema = TRY(findPDNSSchema());
  base::Ignore(log.Write("==> importing PowerDNS schema from " + schema + "\n"));
  auto tables = system::RunOutput(
      "sh", {"-c",
             "mysql --defaults-extra-file=/root/.my.cnf -N -B powerdns -e \"SHOW TABLES "
             "LIKE 'domains'\""});
  if (tables && !base::TrimSpace(*tables).empty()) {
    base::Ignore(log.Write("==> PowerDNS schema already present, skipping import\n"));
    return pw;
  }
  std::string reader = schema.ends_with(".gz") ? "zcat" : "cat";
  TRY_WRAP(
      shc(log, reader + " '" + schema + "' | mysql --defaults-extra-file=/root/.my.cnf powerdns"),
      "importing PowerDNS schema");
  return pw;
}

void dropPDNSDatabase(base::Writer& log) {
  base::Ignore(mysqlExec(log,
                         "DROP DATABASE IF EXISTS powerdns;\n"
                         "DROP USER IF EXISTS 'powerdns'@'localhost';\n"
                         "FLUSH PRIVILEGES;\n",
                         ""));
}

base::Result<void> Manager::applyPDNS(base::Writer& log, const std::string& dbPassword,
                                      const std::string& apiKey,
                                      std::optional<std::vector<std::string>> serverIPs) {
  auto cfg = Config();
  auto listen = cfg.ListenSet(serverIPs ? *serverIPs : system::ServerIPs());
  TRY(base::MkdirAll(kPDNSConfDir, 0750));
  auto oldConf = base::ReadFile(kPDNSConf);
  auto oldTuning = base::ReadFile(kPDNSTuning);
  TRY(writeLocked(kPDNSConf, renderPDNSConf(listen, dbPassword, apiKey)));
  TRY(writeLocked(kPDNSTuning, renderPDNSTuning(cfg.PDNS)));
  hardenPDNSDir();
  ensurePDNSDBOrdering(log);
  if (sh(log, "systemctl", {"restart", "pdns"})) return waitActive("pdns", log);
  base::Ignore(log.Write("!! PowerDNS did not start — reverting\n"));
  restoreOrRemove(kPDNSConf, oldConf ? *oldConf : "", oldConf.has_value());
  restoreOrRemove(kPDNSTuning, oldTuning ? *oldTuning : "", oldTuning.has_value());
  hardenPDNSDir();
  base::Ignore(sh(log, "systemctl", {oldConf ? "restart" : "stop", "pdns"}));
  return base::Err("PowerDNS restart failed");
}

}  // namespace panel::dns
