/*
 * Checks how a WebApplier turns a configuration and stubbed dependencies into web options. The
 * first test varies the default mode, the outcome of making the self-signed certificate and the
 * presence of a host-name certificate, then looks at the chosen certificate pair and the name
 * servers. The second feeds listen addresses and backend ports to the static backendPorts, which
 * needs no dependencies.
 */
#include "internal/webrender/webapply.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/config/config.h"

namespace panel::webrender {
namespace {

using CertPair = std::pair<std::string, std::string>;

// The options take the name servers from the DNS manager's list and the default certificate
// from the self-signed one, the panel's own or the host-name service's.
TEST(WebApplyOptions, NameServersAndDefaultCertificateFromTheirSources) {
  config::Config cfg = config::Default("/srv/panel");
  const CertPair panelCert{"/srv/panel/etc/tls/panel.crt", "/srv/panel/etc/tls/panel.key"};
  const CertPair selfSigned{"/srv/panel/etc/tls/default.crt", "/srv/panel/etc/tls/default.key"};
  const CertPair hostname{"/srv/certs/host.crt", "/srv/certs/host.key"};
  struct Case {
    const char* name;
    std::string mode;
    bool selfSignedMade;
    // Without a value the HostnameCert function stays unset, so these cases run with the source
    // absent rather than with one that answers nothing.
    std::optional<CertPair> hostnameCert;
    CertPair want;
  } cases[] = {
      {"placeholder", "placeholder", true, std::nullopt, selfSigned},
      {"self-signed not made", "placeholder", false, std::nullopt, panelCert},
      {"panel mode", "panel", true, std::nullopt, panelCert},
      {"host-name certificate", "placeholder", true, hostname, hostname},
      {"host-name certificate, panel mode", "panel", true, hostname, hostname},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebApplyDeps d;
    d.ServerIPs = [] { return std::vector<std::string>{"192.0.2.10"}; };
    std::vector<std::string> covered;
    d.EnsureDefaultCert = [&](const std::string&, const std::string&,
                              const std::vector<std::string>& ips) -> base::Result<void> {
      covered = ips;
      // A failure here must not fail the options: the case expects the panel's own pair instead.
      if (!c.selfSignedMade) return base::Err("openssl failed");
      return {};
    };
    if (c.hostnameCert) d.HostnameCert = [&] { return c.hostnameCert; };
    // ns2 stands before ns1 to show that the order is kept and not sorted; the empty name in
    // between must vanish.
    d.NSHosts = [] { return std::vector<std::string>{"ns2.host.test", "", "ns1.host.test"}; };
    cfg.Web.DefaultMode = c.mode;
    Options o = WebApplier(d).buildOptions(cfg);
    EXPECT_EQ(CertPair(o.DefaultCert, o.DefaultKey), c.want);
    // This also holds for the host-name case in placeholder mode: the addresses still reach
    // EnsureDefaultCert although another certificate wins.
    if (c.mode == "placeholder") {
      EXPECT_EQ(covered, std::vector<std::string>{"192.0.2.10"});
    }
    EXPECT_EQ(o.NSHosts, (std::vector<std::string>{"ns2.host.test", "ns1.host.test"}));
  }
  // Without a host-name source and without name servers.
  cfg.Web.DefaultMode = "panel";
  Options o = WebApplier(WebApplyDeps{}).buildOptions(cfg);
  EXPECT_EQ(CertPair(o.DefaultCert, o.DefaultKey), panelCert);
  EXPECT_TRUE(o.NSHosts.empty());
}

// With the panel on 8443 and both ports 0, HTTP becomes 8080 and TLS starts at 8443, which is
// taken, so it ends at 8444. Two equal ports of 8443 separate the same way. A configured 80 gives
// 8080, not 81, while 65535 is still accepted as the top of the range.
TEST(WebApplyOptions, BackendPortsStepPastTakenPorts) {
  struct Case {
    std::string listen;
    int64_t http, tls;
    std::pair<int64_t, int64_t> want;
  } cases[] = {
      {"0.0.0.0:8443", 0, 0, {8080, 8444}},
      {"0.0.0.0:9000", 8443, 8443, {8443, 8444}},
      {"0.0.0.0:8443", 0, 70000, {8080, 8444}},
      {"0.0.0.0:8080", 0, 0, {8081, 8443}},
      {"0.0.0.0:8443", 80, 65535, {8080, 65535}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen + " " + std::to_string(c.http) + " " + std::to_string(c.tls));
    config::Config cfg = config::Default("/srv/panel");
    cfg.Panel.Listen = c.listen;
    cfg.Web.BackendPort = c.http;
    cfg.Web.BackendTLSPort = c.tls;
    EXPECT_EQ(WebApplier::backendPorts(cfg), c.want);
  }
}

}  // namespace
}  // namespace panel::webrender
