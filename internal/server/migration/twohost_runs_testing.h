#pragma once
// Test support of the migration runs between two hosts (twohost_testing.h): either host's DNS
// served by a real named of its own, and the destination's migration page driven as its
// administrator root.
//
//   system::testing::FakeTools tools;
//   tools.Add("systemctl", dns::testing::kFakeSystemctl);  // before the source is forked
//   servertest::SourceHost src([](servertest::Panel& p) {
//     servertest::ServeBind(p, "ns1.oldbox.test", servertest::kSourceIP, servertest::kSourceIP);
//     servertest::ServeZone(p, "alice.example", "alice", {{"www", "A", 0, servertest::kSourceIP}});
//     return servertest::hostAlice(p);
//   });
//   servertest::Panel dest;
//   servertest::MigrateAdmin admin(dest);
//   auto started = admin.start(admin.save(src.URL(), src.text("rootkey")), "alice", "alice");

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/acme/pebble_testing.h"
#include "internal/base/io.h"
#include "internal/dns/bind_testing.h"
#include "internal/dns/manager.h"
#include "internal/httpd/http.h"
#include "internal/migration/client.h"
#include "internal/server/server_test_fixture.h"
#include "internal/server/wire/wire.h"
#include "internal/state/state.h"

namespace panel::server::servertest {

// The panel's DNS engine BIND, started on loopback and listen through the fake service
// manager (dns::testing::kFakeSystemctl on the PATH), with the one nameserver nsHost at nsIP.
inline void ServeBind(Panel& p, const std::string& nsHost, const std::string& nsIP,
                      const std::string& listen) {
  acme::testing::PrepareBindDirs();
  dns::Record engine;
  engine.Family = "bind";
  engine.Mode = "local";
  engine.Service = "named";
  ASSERT_TRUE(state::Save(*p.srv->store, "dns", "server", engine));
  dns::Manager& dns = siteZones(*p.srv);
  ASSERT_TRUE(dns.AddNameserver(nsHost, nsIP));
  base::StringWriter log;
  ASSERT_TRUE(dns.applyBind(log, std::vector<std::string>{listen})) << log.str();
}

// The master zone of owner with rows as its records.
inline void ServeZone(Panel& p, const std::string& zone, const std::string& owner,
                      const std::vector<dns::RR>& rows) {
  dns::Manager& dns = siteZones(*p.srv);
  auto made = dns.CreateMasterZone(zone, owner);
  ASSERT_TRUE(made) << made.error().message();
  auto applied = dns.ApplyRecords(zone, rows);
  ASSERT_TRUE(applied) << applied.error().message();
}

// The answers of dig +short for name and type at server, one a line, sorted.
inline std::string DigSorted(const std::string& name, const std::string& type,
                             const std::string& server) {
  return dns::testing::Capture("dig +short +norec +time=2 +tries=3 @" + server + " " + name + " " +
                               type + " | grep -v '^;;' | sort");
}

// The destination's migration page as its administrator root.
struct MigrateAdmin {
  explicit MigrateAdmin(Panel& p) : panel(p) {
    EXPECT_TRUE(panel.srv->cfg.Update([](config::Config& c) { c.Auth.AdminUsers = {"root"}; }));
    cookie = panel.Cookie("root", "admin");
    csrf = panel.CSRF(cookie);
  }

  // A form post as root; script: as the page script sends a job form.
  Reply Post(std::vector<std::string> fields, bool script = false) {
    std::vector<std::string> args = {"-H", "Cookie: " + cookie, "-H", "X-CSRF-Token: " + csrf};
    if (script) args.insert(args.end(), {"-H", "X-Requested-With: fetch"});
    for (std::string& f : fields) args.insert(args.end(), {"--data-urlencode", f});
    return panel.Do("POST", "/app/migrate", args);
  }
  Reply Get(const std::string& target) {
    return panel.Do("GET", target, {"-H", "Cookie: " + cookie});
  }

  // Saves a connection to url with key and the certificate's fingerprint as it is now; its id.
  std::string save(const std::string& url, const std::string& key) {
    auto pin = migration::probeFingerprint(url);
    EXPECT_TRUE(pin) << (pin ? "" : pin.error().message());
    Reply r = Post({"action=panel-save", "label=old box", "url=" + url, "token=" + key,
                    "fingerprint=" + (pin ? *pin : ""), "role=admin", "access=rw"});
    EXPECT_EQ(r.status, 303) << r.body;
    std::string loc = r.header.Get("Location");
    EXPECT_TRUE(loc.starts_with("/app/migrate?conn=")) << loc;
    return loc.substr(loc.find('=') + 1);
  }

  struct Started {
    std::string job{}, url{}, run{};
  };
  // start-migrations of account into local over conn with the extra fields; the job, the url it
  // leads to and the run that url names.
  Started start(const std::string& conn, const std::string& account, const std::string& local,
                std::vector<std::string> extra = {}) {
    std::vector<std::string> fields = {"action=start-migrations", "conn=" + conn,
                                       "account=" + account, "target_" + account + "=" + local};
    fields.insert(fields.end(), extra.begin(), extra.end());
    Reply r = Post(fields, /*script=*/true);
    EXPECT_EQ(r.status, 200) << r.body;
    Started s;
    s.job = jobOf(r);
    EXPECT_FALSE(s.job.empty()) << r.body;
    s.url = jsonText(r.body, "url");
    if (size_t at = s.url.find("run="); at != std::string::npos) {
      at += 4;
      s.run = s.url.substr(at, s.url.find('&', at) - at);
    }
    return s;
  }
  // The job's log once it has ended.
  std::string finish(const std::string& job) {
    if (job.empty()) return "";
    (void)panel.srv->jobs->Wait(job);
    return panel.srv->jobs->Log(job).value_or("");
  }
  // Posts a run action (run-continue, run-restart, run-cutover) on run; its job's log.
  std::string again(const std::string& action, const std::string& run) {
    Reply r = Post({"action=" + action, "id=" + run}, /*script=*/true);
    EXPECT_EQ(r.status, 200) << r.body;
    std::string job = jobOf(r);
    EXPECT_FALSE(job.empty()) << r.body;
    return finish(job);
  }

  // The text of a string member of a flat JSON reply, its "\u0026" escapes undone.
  static std::string jsonText(const std::string& body, const std::string& member) {
    std::string key = "\"" + member + "\":\"";
    size_t at = body.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    std::string text = body.substr(at, body.find('"', at) - at);
    for (size_t amp; (amp = text.find("\\u0026")) != std::string::npos;) text.replace(amp, 6, "&");
    return text;
  }

  Panel& panel;
  std::string cookie, csrf;
};

}  // namespace panel::server::servertest
