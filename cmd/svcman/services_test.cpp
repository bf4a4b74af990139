// Every service the panel installs from a page, started through the stand-in from Debian's own
// unit file or init script, each in mount and network namespaces of its own (a fresh /run,
// copies over what it writes, its usual ports free): it answers on its port or socket, answers
// again after a restart, and no longer after a stop.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cmd/svcman/svcman_testing.h"

namespace {

using namespace svcman_testing;

struct ServiceRow {
  const char* name;
  const char* package;  // the row is skipped, naming it, when it is not installed
  const char* unit;
  std::vector<std::string> copies;  // written by the service: a copy of the host's over them
  std::vector<std::string> fresh;   // empty tmpfs over them, for prepare to fill
  const char* prepare;              // shell lines run as root first, or nullptr
  const char* address;              // "tcp:<port>" on loopback or "unix:<path>"
  std::string request;
  std::string answer;  // what the answer holds
  // How long the first answer may take (rspamd compiles its tables first).
  std::chrono::seconds answerWithin = std::chrono::seconds(30);
};

void PrintTo(const ServiceRow& row, std::ostream* os) { *os << row.name; }

// A DNS query over TCP for "." SOA with id 0x5356; any answer carries the id back.
const std::string kDnsQuery(
    "\x00\x11\x53\x56\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x06"
    "\x00\x01",
    19);
const std::string kDnsAnswer("\x53\x56", 2);
// FastCGI FCGI_GET_VALUES for FCGI_MPXS_CONNS; the answer is a FCGI_GET_VALUES_RESULT record.
const std::string kFcgiGetValues(
    "\x01\x09\x00\x00\x00\x11\x00\x00\x0f\x00"
    "FCGI_MPXS_CONNS",
    25);
const std::string kFcgiValuesResult("\x01\x0a\x00\x00", 4);
// PostgreSQL's SSLRequest; over a Unix socket the server answers "N".
const std::string kPgSslRequest("\x00\x00\x00\x08\x04\xd2\x16\x2f", 8);

const ServiceRow kServices[] = {
    {"Nginx",
     "nginx",
     "nginx",
     {"/var/lib/nginx"},
     {},
     nullptr,
     "tcp:80",
     "GET / HTTP/1.0\r\n\r\n",
     "HTTP/1.1 "},
    {"Apache",
     "apache2",
     "apache2",
     {"/var/cache/apache2", "/var/lib/apache2"},
     {},
     nullptr,
     "tcp:80",
     "GET / HTTP/1.0\r\n\r\n",
     "HTTP/1.1 "},
    {"HAProxy",
     "haproxy",
     "haproxy",
     {"/var/lib/haproxy"},
     {},
     nullptr,
     "unix:/run/haproxy-master.sock",
     "show proc\n",
     "#<PID>"},
    {"Traefik",
     "traefik",
     "traefik",
     {"/var/lib/traefik"},
     {},
     nullptr,
     "tcp:80",
     "GET / HTTP/1.0\r\n\r\n",
     "HTTP/1.1 "},
    {"PhpFpm",
     "php8.2-fpm",
     "php8.2-fpm",
     {},
     {},
     nullptr,
     "unix:/run/php/php8.2-fpm.sock",
     kFcgiGetValues,
     kFcgiValuesResult},
    {"Memcached",
     "memcached",
     "memcached",
     {},
     {},
     nullptr,
     "tcp:11211",
     "version\r\n",
     "VERSION "},
    {"Bind",
     "bind9",
     "named",
     {"/var/cache/bind", "/var/lib/bind"},
     {},
     nullptr,
     "tcp:53",
     kDnsQuery,
     kDnsAnswer},
    // Debian's pdns.conf launches no backend; a SQLite one with the packaged schema.
    {"PowerDNS",
     "pdns-backend-sqlite3",
     "pdns",
     {"/etc/powerdns"},
     {"/var/lib/powerdns"},
     "printf 'launch=gsqlite3\\ngsqlite3-database=/var/lib/powerdns/pdns.sqlite3\\n' > "
     "/etc/powerdns/pdns.d/svcman-test.conf && sqlite3 /var/lib/powerdns/pdns.sqlite3 < "
     "/usr/share/doc/pdns-backend-sqlite3/schema.sqlite3.sql && chown -R pdns:pdns "
     "/var/lib/powerdns",
     "tcp:53",
     kDnsQuery,
     kDnsAnswer},
    {"MariaDB",
     "mariadb-server",
     "mariadb",
     {},
     {"/var/lib/mysql"},
     "mariadb-install-db --user=mysql --datadir=/var/lib/mysql --skip-test-db >/dev/null",
     "unix:/run/mysqld/mysqld.sock",
     "",
     "MariaDB"},
    {"PostgreSQL15",
     "postgresql-15",
     "postgresql@15-main",
     {},
     {"/etc/postgresql", "/var/lib/postgresql"},
     "chown postgres:postgres /var/lib/postgresql && pg_createcluster 15 main >/dev/null",
     "unix:/run/postgresql/.s.PGSQL.5432",
     kPgSslRequest,
     "N"},
    {"Exim",
     "exim4-base",
     "exim4",
     {"/var/lib/exim4", "/var/spool/exim4"},
     {},
     nullptr,
     "tcp:25",
     "",
     "220 "},
    {"Postfix",
     "postfix",
     "postfix",
     {"/var/lib/postfix", "/var/spool/postfix"},
     {},
     nullptr,
     "tcp:25",
     "",
     "220 "},
    // The certificate that the package makes at install, where that step was left out.
    {"Dovecot",
     "dovecot-core",
     "dovecot",
     {"/var/lib/dovecot", "/etc/dovecot"},
     {},
     "[ -e /etc/dovecot/private/dovecot.pem ] || { mkdir -p /etc/dovecot/private && openssl req "
     "-x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout "
     "/etc/dovecot/private/dovecot.key -out /etc/dovecot/private/dovecot.pem 2>/dev/null; }",
     "tcp:143",
     "",
     "* OK"},
    {"Rspamd",
     "rspamd",
     "rspamd",
     {"/var/lib/rspamd"},
     {},
     nullptr,
     "tcp:11334",
     "GET /ping HTTP/1.0\r\n\r\n",
     "pong",
     std::chrono::seconds(180)},
    {"Redis",
     "redis-server",
     "redis-server",
     {"/var/lib/redis"},
     {},
     nullptr,
     "tcp:6379",
     "PING\r\n",
     "+PONG"},
    {"ProFTPD", "proftpd-core", "proftpd", {"/var/lib/proftpd"}, {}, nullptr, "tcp:21", "", "220"},
    {"Clamd",
     "clamav-daemon",
     "clamav-daemon",
     {"/var/lib/clamav"},
     {},
     nullptr,
     "unix:/run/clamav/clamd.ctl",
     "PING\n",
     "PONG"},
    // Its sshd jail needs the log it watches, which a host without a syslog daemon lacks.
    {"Fail2ban",
     "fail2ban",
     "fail2ban",
     {"/var/lib/fail2ban"},
     {},
     "touch /var/log/auth.log",
     "unix:/run/fail2ban/fail2ban.sock",
     "",
     ""},
    {"Sshd", "openssh-server", "ssh", {}, {}, nullptr, "tcp:22", "", "SSH-2.0-"},
};

bool PackageInstalled(const std::string& package) {
  Output o = Sandbox().Run("dpkg-query", {"-W", "-f=${Status}", package});
  return o.status == 0 && Contains(o.out, "install ok installed");
}

// clamd refuses to run without a signature database, which an offline machine may lack.
bool ClamavSignatures() {
  for (const char* db : {"main.cvd", "main.cld"}) {
    if (fs::exists(std::string("/var/lib/clamav/") + db)) return true;
  }
  return false;
}

class DebianService : public testing::TestWithParam<ServiceRow> {
 protected:
  // Whether the service answers as its row says. fail2ban speaks pickled Python over its
  // socket: its own client asks.
  bool answers(const Sandbox& sb) const {
    const ServiceRow& row = GetParam();
    if (std::string(row.unit) == "fail2ban") {
      return Contains(sb.Run("fail2ban-client", {"ping"}).out, "Server replied: pong");
    }
    auto got = Exchange(row.address, row.request, row.answer);
    return got && Contains(*got, row.answer);
  }
  bool refusesConnections() const {
    const ServiceRow& row = GetParam();
    return !Exchange(row.address, "", "x");
  }
};

TEST_P(DebianService, StartsAnswersRestartsAndStops) {
  const ServiceRow& row = GetParam();
  if (!PackageInstalled(row.package)) {
    GTEST_SKIP() << "package " << row.package << " is not installed";
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
  PrivateHost host;
  ASSERT_TRUE(host.ok) << host.failure();
  ASSERT_TRUE(host.CopyOver("/var/log")) << host.failure();
  for (const auto& dir : row.copies) {
    ASSERT_TRUE(host.CopyOver(dir)) << host.failure();
  }
  for (const auto& dir : row.fresh) {
    ASSERT_TRUE(host.Tmpfs(dir)) << host.failure();
  }
  if (row.prepare) {
    ASSERT_EQ(std::system(row.prepare), 0) << row.prepare;
  }
  Sandbox sb(true);
  auto journal = [&] { return sb.Journal(row.unit); };

  auto start = sb.Run("systemctl", {"start", row.unit});
  ASSERT_EQ(start.status, 0) << start.err << journal();
  if (std::string(row.unit) == "clamav-daemon" && !ClamavSignatures()) {
    // The unit's conditions ask for the signature files: without them it is skipped, as
    // systemd skips it, and clamd never runs.
    EXPECT_EQ(sb.Show(row.unit)["ActiveState"], "inactive");
    EXPECT_TRUE(Contains(journal(), "unmet condition check (ConditionPathExistsGlob="))
        << journal();
    return;
  }
  EXPECT_TRUE(EventuallyWithin(row.answerWithin, [&] { return answers(sb); })) << journal();
  std::string pid = sb.Show(row.unit)["MainPID"];

  auto restart = sb.Run("systemctl", {"restart", row.unit});
  ASSERT_EQ(restart.status, 0) << restart.err << journal();
  EXPECT_EQ(sb.Run("systemctl", {"is-active", row.unit}).out, "active\n");
  if (pid != "0") {
    EXPECT_NE(sb.Show(row.unit)["MainPID"], pid);
  }
  EXPECT_TRUE(EventuallyWithin(row.answerWithin, [&] { return answers(sb); })) << journal();

  auto stop = sb.Run("systemctl", {"stop", row.unit});
  ASSERT_EQ(stop.status, 0) << stop.err << journal();
  EXPECT_EQ(sb.Run("systemctl", {"is-active", row.unit}).out, "inactive\n");
  EXPECT_TRUE(Eventually([&] { return refusesConnections(); }));
}

INSTANTIATE_TEST_SUITE_P(Debian, DebianService, testing::ValuesIn(kServices),
                         [](const testing::TestParamInfo<ServiceRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
