/*
 * Renders the HAProxy configuration for three sets of settings and checks each result twice: first
 * for pieces of text that must or must not be in it, then by handing the whole text to "haproxy
 * -c". The text checks notice a wrong value that HAProxy would accept, and the program notices a
 * mistake of syntax that no listed piece covers. StatsRefused is checked after the loop, for the
 * settings with and without a password.
 */
#include "internal/webrender/haproxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "internal/webrender/sandbox_testing.h"

namespace panel::webrender {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(HAProxy, ConfigurationsPassHAProxyCheck) {
  struct Case {
    const char* name;
    config::HAProxySettings h;
    std::vector<std::string> present, absent;
  };
  config::HAProxySettings zero;
  config::HAProxySettings full;
  full.MaxConn = 100;
  full.TimeoutConnect = 2;
  full.TimeoutTunnel = 3600;
  full.TimeoutHTTPRequest = 10;
  full.Retries = 3;
  full.Redispatch = full.DontLogNull = true;
  full.HardStopAfter = 30;
  full.RateLimit = 50;
  full.Stats = true;
  full.StatsUser = "admin";
  // A hash, a space and double quotes in the password make the quoting visible: the expected line
  // has user and password together in double quotes, with each inner quote escaped by a backslash.
  full.StatsPass = "p#ss \"word\"";
  full.Raw = "\nbackend extra\n    mode http\n\n \t";
  config::HAProxySettings openStats;
  openStats.Stats = true;
  openStats.StatsUser = "admin";
  const Case cases[] = {
      {"all zero",
       zero,
       {"    maxconn 4096\n", "    timeout connect 5s\n", "    timeout client  50s\n",
        "    timeout server  50s\n",
        "backend apache_https\n    mode tcp\n    server apache 127.0.0.1:8443 send-proxy-v2\n"},
       {"stick-table", "listen stats", "raw", "retries", "hard-stop"}},
      {"everything",
       full,
       {"    hard-stop-after 30s\n", "    option  dontlognull\n", "    timeout tunnel 3600s\n",
        "http-request deny deny_status 429 if { sc_http_req_rate(0) gt 50 }\n",
        "tcp-request connection reject if { sc_conn_rate(0) gt 50 }\n", "    bind 127.0.0.1:8404\n",
        "    stats auth \"admin:p#ss \\\"word\\\"\"\n",
        "# --- admin raw config ---\n\nbackend extra\n    mode http\n"},
       {}},
      {"statistics without a password stay off", openStats, {}, {"listen stats"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = HAProxyConfig(8080, 8443, c.h);
    for (const auto& p : c.present) EXPECT_THAT(text, HasSubstr(p));
    for (const auto& a : c.absent) EXPECT_THAT(text, Not(HasSubstr(a)));
    testing::TempDir dir("webrender-test");
    testing::WriteFile(dir / "haproxy.cfg", text);
    std::string cmd = "haproxy -c -f " + (dir / "haproxy.cfg") + " >/dev/null 2>&1";
    // The program's output is thrown away, so a failure prints the configuration instead; a host
    // without haproxy fails here too.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << text;
  }
  EXPECT_TRUE(StatsRefused(openStats));
  EXPECT_FALSE(StatsRefused(full));
}

}  // namespace
}  // namespace panel::webrender
