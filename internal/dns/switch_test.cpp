// The engines' life against the real servers in a sandbox: a local PowerDNS installed on a real
// mariadbd, its settings and revert, and switches between BIND, local PowerDNS and a remote
// PowerDNS that carry every zone with its records and DNSSEC keys.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/dns/bind.h"
#include "internal/dns/dnssec_keys.h"
#include "internal/dns/manager.h"
#include "internal/dns/pdns.h"
#include "internal/dns/pdns_testing.h"
#include "internal/dns/powerdns.h"
#include "internal/state/state.h"
#include "internal/system/system.h"

namespace panel::dns {
namespace {

using testing::Capture;
using testing::Dig;
using testing::ReadText;

struct Panel {
  system::testing::TempDir root{"dns-switch-test"};
  std::unique_ptr<state::Store> store = *state::Store::Open(root.str());
  Manager m{*store};
  system::testing::FakeTools tools;

  Panel() {
    tools.Add("systemctl", testing::kFakeEngineSystemctl);
    tools.Add("apt-get", testing::kFakeAptGet);
    m.SetServerIPs({});
    m.SetCarryFile(root.str() + "/var/dns/switch-zones.json");
    EXPECT_TRUE(m.AddNameserver("ns1.example.test", "127.0.0.1"));
  }
};

std::string logs() {
  return ReadText("/run/pdns-test.log") + ReadText("/run/named/named.log") +
         ReadText("/run/remote-pdns/log");
}

// What a resolver sees of the test zone at server.
std::vector<std::string> answers(const std::string& server) {
  std::vector<std::string> out;
  for (auto [name, type] :
       std::vector<std::pair<std::string, std::string>>{{"www.example.test", "A"},
                                                        {"example.test", "MX"},
                                                        {"txt.example.test", "TXT"},
                                                        {"alias.example.test", "CNAME"},
                                                        {"example.test", "NS"}}) {
    out.push_back(name + " " + type + " " + Dig(name, type, server));
  }
  return out;
}

// The DS of the signed zone once the engine has made its keys (BIND makes them in the
// background).
std::vector<std::string> waitDS(Manager& m, const std::string& zone) {
  for (int i = 0; i < 300; ++i) {
    auto ds = m.ZoneDS(zone);
    if (ds && !ds->empty()) return *ds;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

TEST(LocalPowerDNS, InstallsOnMariaDBKeepsItsSecretsAndRevertsAFailedRestart) {
  testing::InEngineSandbox([] {
    Panel p;
    base::StringWriter log;
    auto r = p.m.Install("powerdns", log);
    ASSERT_TRUE(r) << r.error().message() << "\n" << log.str() << logs();
    EXPECT_NE(log.str().find("==> PowerDNS API is up on 127.0.0.1:8081"), std::string::npos)
        << log.str();
    auto [dbpw, key] = readPDNSSecrets();
    ASSERT_EQ(key.size(), 32u);
    ASSERT_EQ(dbpw.size(), 24u);
    EXPECT_EQ(log.str().find(key), std::string::npos);
    EXPECT_EQ(log.str().find(dbpw), std::string::npos);
    EXPECT_EQ(p.m.Config().PowerDNS.URL, kPDNSLocalURL);
    EXPECT_EQ(p.m.Config().PowerDNS.Token, key);
    ASSERT_TRUE(p.m.Installed());
    EXPECT_EQ(p.m.Installed()->Title(), "PowerDNS (local)");

    struct stat st {};
    ASSERT_EQ(::stat(kPDNSConf, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, ::getgrnam("pdns")->gr_gid);
    EXPECT_NE(ReadText(kPDNSConf).find("\nlaunch=gmysql\n"), std::string::npos);
    EXPECT_NE(ReadText(kPDNSDropIn).find("After=mysql.service mariadb.service"), std::string::npos);

    ASSERT_TRUE(p.m.CreateMasterZone("example.test", "alice"));
    ASSERT_TRUE(p.m.ApplyRecords(
        "example.test", {{"www", "A", 0, "192.0.2.10"}, {"@", "MX", 0, "10 mail.example.test"}}));
    EXPECT_EQ(Dig("www.example.test", "A"), "192.0.2.10\n");
    EXPECT_EQ(std::system("pdnsutil check-zone example.test >/run/check.log 2>&1"), 0)
        << ReadText("/run/check.log");

    EXPECT_EQ(p.m.Install("bind", log).error().message(),
              "PowerDNS (local) is already active — switch or uninstall it first");

    // Settings are held within their bounds before they are stored and applied.
    PDNSSettings s;
    s.MaxTCPConnections = 0;
    s.LogLevel = 12;
    s.DefaultTTL = -5;
    s.AllowAXFRIPs = "192.0.2.0/24 nonsense";
    s.AlsoNotify = "192.0.2.9:5300";
    ASSERT_TRUE(p.m.ApplyPDNSSettings(log, s)) << log.str() << logs();
    auto stored = p.m.Config().PDNS;
    EXPECT_EQ(stored.MaxTCPConnections, 1);
    EXPECT_EQ(stored.LogLevel, 9);
    EXPECT_EQ(stored.DefaultTTL, 0);
    EXPECT_EQ(stored.AllowAXFRIPs, "192.0.2.0/24");
    EXPECT_EQ(stored.AlsoNotify, "192.0.2.9:5300");
    EXPECT_EQ(Dig("www.example.test", "A"), "192.0.2.10\n");
    EXPECT_EQ(p.m.ApplyBindSettings(log, {}).error().message(), "BIND is not active");

    // A second database set-up keeps the schema and gives the user a new password.
    base::StringWriter dblog;
    auto pw2 = setupPDNSDatabase(dblog);
    ASSERT_TRUE(pw2) << dblog.str();
    EXPECT_NE(*pw2, dbpw);
    EXPECT_NE(dblog.str().find("==> PowerDNS schema already present, skipping import"),
              std::string::npos);
    EXPECT_EQ(dblog.str().find(*pw2), std::string::npos);
    ASSERT_TRUE(p.m.applyPDNS(log, *pw2, key, std::vector<std::string>{})) << logs();
    EXPECT_EQ(Dig("www.example.test", "A"), "192.0.2.10\n");

    // A restart that fails puts the files back.
    std::string conf = ReadText(kPDNSConf);
    p.tools.Add("systemctl", "[ \"$1\" = restart ] && exit 1; exit 0");
    auto failed = p.m.applyPDNS(log, "other-password", key, std::vector<std::string>{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "PowerDNS restart failed");
    EXPECT_EQ(ReadText(kPDNSConf), conf);
    EXPECT_NE(log.str().find("!! PowerDNS did not start — reverting"), std::string::npos);
    p.tools.Add("systemctl", testing::kFakeEngineSystemctl);

    ASSERT_TRUE(p.m.Uninstall(log)) << log.str();
    EXPECT_FALSE(p.m.Installed());
    EXPECT_FALSE(base::Exists(kPDNSDir));
    EXPECT_EQ(p.m.Config().PowerDNS.Token, "");
    EXPECT_EQ(Capture("mysql --defaults-extra-file=/root/.my.cnf -N -e \"SHOW DATABASES LIKE "
                      "'powerdns'\""),
              "");
    EXPECT_TRUE(p.m.ZoneMeta("example.test"));  // the zones stay listed
  });
}

TEST(EngineSwitch, CarriesASignedZoneFromBINDToLocalToRemoteAndBack) {
  testing::InEngineSandbox([] {
    Panel p;
    ASSERT_TRUE(testing::StartRemotePDNS()) << logs();
    base::StringWriter log;
    auto r = p.m.Install("bind", log);
    ASSERT_TRUE(r) << r.error().message() << log.str() << logs();

    ASSERT_TRUE(p.m.CreateMasterZone("example.test", "alice"));
    ASSERT_TRUE(p.m.ApplyRecords("example.test", {{"www", "A", 300, "192.0.2.10"},
                                                  {"@", "MX", 0, "10 mail.example.test"},
                                                  {"txt", "TXT", 0, "v=spf1 -all"},
                                                  {"alias", "CNAME", 0, "www.example.test"}}));
    ASSERT_TRUE(p.m.CreateSlaveZone("slave.test", "", {"192.0.2.7"}));
    ASSERT_TRUE(p.m.SetZoneDNSSEC("example.test", true));
    auto ds = waitDS(p.m, "example.test");
    ASSERT_FALSE(ds.empty()) << logs();
    auto before = answers("127.0.0.1");
    ASSERT_EQ(before[0], "www.example.test A 192.0.2.10\n");

    struct Step {
      std::string target, url, key, server;
    } steps[] = {
        {"powerdns", "", "", "127.0.0.1"},
        {"powerdns-remote", testing::kRemoteURL, testing::kRemoteKey, "127.0.0.2"},
        {"bind", "", "", "127.0.0.1"},
    };
    for (const auto& s : steps) {
      SCOPED_TRACE(s.target);
      base::StringWriter slog;
      auto sw = p.m.Switch(s.target, s.url, s.key, slog);
      ASSERT_TRUE(sw) << sw.error().message() << "\n" << slog.str() << logs();
      EXPECT_NE(slog.str().find("==> carrying 2 zone(s) across"), std::string::npos);
      EXPECT_NE(slog.str().find("==> example.test DNSSEC keys carried over — DS unchanged"),
                std::string::npos)
          << slog.str();
      EXPECT_NE(slog.str().find("==> migrated slave slave.test"), std::string::npos);
      EXPECT_EQ(slog.str().find(testing::kRemoteKey), std::string::npos);
      EXPECT_EQ(answers(s.server), before);
      EXPECT_TRUE(dsEqual(ds, waitDS(p.m, "example.test")))
          << ds[0] << "\n"
          << Capture("ls -la /var/lib/bind/keys; cat /var/lib/bind/keys/*");
      EXPECT_FALSE(base::Exists(p.m.CarryFile()));
    }
    ASSERT_EQ(p.m.Installed()->Family, "bind");

    // Nothing is removed when the new engine could not come up.
    struct Refusal {
      std::string target, url, key, want;
    } refusals[] = {
        {"knot", "", "", "unknown DNS engine \"knot\""},
        {"powerdns-remote", testing::kRemoteURL, "wrong",
         "remote connection failed — engine NOT changed: API rejected the token (401)"},
        {"powerdns-remote", "", "", "both the API URL and token are required"},
    };
    for (const auto& c : refusals) {
      SCOPED_TRACE(c.target);
      base::StringWriter slog;
      auto sw = p.m.Switch(c.target, c.url, c.key, slog);
      ASSERT_FALSE(sw);
      EXPECT_TRUE(sw.error().message().starts_with(c.want)) << sw.error().message();
      EXPECT_EQ(p.m.Installed()->Family, "bind");
    }
    std::string pid = ReadText("/run/mysqld/mysqld.pid");
    ASSERT_FALSE(pid.empty());
    ::kill(std::stoi(pid), SIGTERM);
    for (int i = 0; i < 300 && ::kill(std::stoi(pid), 0) == 0; ++i) ::usleep(100 * 1000);
    base::StringWriter slog;
    auto nosql = p.m.Switch("powerdns", "", "", slog);
    ASSERT_FALSE(nosql);
    EXPECT_TRUE(nosql.error().message().starts_with("PowerDNS (local) needs the SQL server"));
    EXPECT_EQ(answers("127.0.0.1"), before);

    // A bring-up that fails after the old engine went keeps the zones for the next install.
    p.tools.Add("apt-get", "case \" $* \" in *\" install \"*) exit 100;; esac; exit 0");
    auto broken = p.m.Switch("bind", "", "", slog);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message().starts_with("installing BIND: ")) << slog.str();
    EXPECT_FALSE(p.m.Installed());
    EXPECT_NE(slog.str().find("!! the zones are kept in " + p.m.CarryFile()), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(p.m.CarryFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    p.tools.Add("apt-get", testing::kFakeAptGet);
    base::StringWriter ilog;
    ASSERT_TRUE(p.m.Install("bind", ilog)) << ilog.str() << logs();
    EXPECT_NE(ilog.str().find("DS unchanged"), std::string::npos) << ilog.str();
    EXPECT_EQ(answers("127.0.0.1"), before);
    EXPECT_FALSE(base::Exists(p.m.CarryFile()));
  });
}

// A job log whose lines carry the time since it was made, to show where a long step spends it.
class TimedLog : public base::Writer {
 public:
  base::Result<void> Write(std::string_view data) override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    text += std::to_string(ms) + " " + std::string(data);
    return {};
  }
  std::string text;

 private:
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

TEST(EngineSwitch, CarriesTwoHundredZonesFromBINDToPowerDNS) {
  testing::InEngineSandbox([] {
    Panel p;
    base::StringWriter log;
    ASSERT_TRUE(p.m.Install("bind", log)) << log.str() << logs();
    // The zones are laid out as the BIND engine writes them, with one reconfiguration for all:
    // creating them one by one reconfigures BIND at each and takes minutes.
    std::vector<RR> rows;
    for (int i = 0; i < 20; ++i) rows.push_back({"h" + std::to_string(i), "A", 0, "192.0.2.1"});
    auto d = p.m.Defaults();
    auto ns = p.m.Config().Nameservers;
    ASSERT_TRUE(bindProvider::ensureInclude());
    std::string include = ReadText(kBindZonesInclude);
    for (int z = 0; z < 200; ++z) {
      std::string name = "zone" + std::to_string(z) + ".test";
      system::testing::WriteFile(bindProvider::masterFile(name),
                                 buildMasterZoneFile(name, ns, 1, d) + recordLines(rows, d));
      include += bindProvider::masterBlock(name, false) + "\n";
      Zone meta;
      meta.Name = name;
      meta.Owner = "alice";
      meta.Type = "master";
      ASSERT_TRUE(state::Save(*p.store, "dnszones", name, meta));
    }
    system::testing::WriteFile(kBindZonesInclude, include);
    ASSERT_EQ(std::system("rndc reconfig >/dev/null"), 0);
    ASSERT_EQ(Dig("h19.zone137.test", "A"), "192.0.2.1\n");

    TimedLog slog;
    auto sw = p.m.Switch("powerdns", "", "", slog);
    ASSERT_TRUE(sw) << sw.error().message() << slog.text << logs();
    EXPECT_NE(slog.text.find("==> migrated zone199.test (20 records)"), std::string::npos);
    EXPECT_EQ(Dig("h19.zone137.test", "A"), "192.0.2.1\n");
  });
}

// systemctl as kFakeEngineSystemctl, save that pdns comes up 1.5 s after "restart" returns, as
// a real pdns does while it connects to its database.
std::string slowPDNSSystemctl() {
  return std::string(R"(
for a; do unit=$a; done
if [ "$1:$unit" = restart:pdns ]; then
  if [ -f /run/pdns-test.pid ]; then
    kill $(cat /run/pdns-test.pid) 2>/dev/null
    while kill -0 $(cat /run/pdns-test.pid) 2>/dev/null; do sleep 0.05; done
  fi
  mkdir -p /run/pdns && chown pdns:pdns /run/pdns
  setsid sh -c 'sleep 1.5; exec setpriv --reuid=pdns --regid=pdns --init-groups \
    --inh-caps=+net_bind_service --ambient-caps=+net_bind_service pdns_server --daemon=no \
    --guardian=no --disable-syslog --write-pid=no' >>/run/pdns-test.log 2>&1 </dev/null &
  echo $! > /run/pdns-test.pid
  exit 0
fi
)") + testing::kFakeEngineSystemctl;
}

// The SOA serial a server gives for the zone.
uint32_t serialAt(const std::string& zone, const std::string& server) {
  std::istringstream in(Dig(zone, "SOA", server));
  std::string mname, rname;
  uint32_t serial = 0;
  in >> mname >> rname >> serial;
  return serial;
}

// What a server gives for every record of the zones.
std::vector<std::string> everything(int zones, const std::string& server) {
  std::vector<std::string> out;
  for (int z = 0; z < zones; ++z) {
    std::string d = "z" + std::to_string(z) + ".test";
    for (auto [name, type] : std::vector<std::pair<std::string, std::string>>{
             {"www." + d, "A"}, {d, "MX"}, {"txt." + d, "TXT"}, {"alias." + d, "CNAME"}}) {
      out.push_back(name + " " + type + " " + Dig(name, type, server));
    }
  }
  return out;
}

TEST(EngineSwitch, WaitsForSlowEnginesCarriesEveryRecordOrPutsTheOldEngineBack) {
  testing::InEngineSandbox([] {
    Panel p;
    ASSERT_TRUE(testing::StartRemotePDNS()) << logs();
    base::StringWriter log;
    ASSERT_TRUE(p.m.Install("bind", log)) << log.str() << logs();
    // More zones than the old import took at once: PowerDNS on SQLite refused writes side by
    // side ("database is locked") and the zones were reported migrated but empty.
    constexpr int kZones = 12;
    auto rowsOf = [](int z) {
      std::string d = "z" + std::to_string(z) + ".test";
      return std::vector<RR>{{"www", "A", 300, "192.0.2." + std::to_string(z + 1)},
                             {"@", "MX", 0, "10 mail." + d},
                             {"txt", "TXT", 0, "\"zone " + std::to_string(z) + "\""},
                             {"alias", "CNAME", 0, "www." + d}};
    };
    for (int z = 0; z < kZones; ++z) {
      std::string d = "z" + std::to_string(z) + ".test";
      ASSERT_TRUE(p.m.CreateMasterZone(d, "alice"));
      ASSERT_TRUE(p.m.ApplyRecords(d, rowsOf(z)));
    }
    // A few changes move the serial on within the day.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.m.ApplyRecords("z0.test", rowsOf(0)));
    auto before = everything(kZones, "127.0.0.1");
    ASSERT_EQ(before[0], "www.z0.test A 192.0.2.1\n");
    uint32_t serial = serialAt("z0.test", "127.0.0.1");
    ASSERT_GT(serial % 100, 2u) << serial;

    struct Step {
      std::string target, url, key, server;
    } steps[] = {
        {"powerdns", "", "", "127.0.0.1"},
        {"powerdns-remote", testing::kRemoteURL, testing::kRemoteKey, "127.0.0.2"},
        {"bind", "", "", "127.0.0.1"},
    };
    p.tools.Add("systemctl", slowPDNSSystemctl());
    for (const auto& s : steps) {
      SCOPED_TRACE(s.target);
      if (s.target == "powerdns-remote") {
        testing::StopRemotePDNS();
        ASSERT_TRUE(testing::StartRemotePDNS(/*delaySeconds=*/2));
      }
      base::StringWriter slog;
      auto sw = p.m.Switch(s.target, s.url, s.key, slog);
      ASSERT_TRUE(sw) << sw.error().message() << "\n" << slog.str() << logs();
      if (s.target != "bind") {
        EXPECT_NE(slog.str().find("==> PowerDNS API answered after"), std::string::npos)
            << slog.str();
      }
      EXPECT_NE(slog.str().find("==> migrated z11.test (4 records)"), std::string::npos);
      EXPECT_EQ(everything(kZones, s.server), before);
      uint32_t now = serialAt("z0.test", s.server);
      EXPECT_GT(now, serial) << slog.str();
      serial = now;
      EXPECT_FALSE(base::Exists(p.m.CarryFile()));
    }

    // A remote whose database takes no zone: the switch fails at the first zone and BIND
    // serves every zone again, with its serial still going up.
    ASSERT_TRUE(testing::StartRemotePDNS(0, "127.0.0.3", /*takesZones=*/false)) << logs();
    base::StringWriter flog;
    auto broken = p.m.Switch("powerdns-remote", "http://127.0.0.3:8081", testing::kRemoteKey, flog);
    ASSERT_FALSE(broken) << flog.str();
    EXPECT_NE(broken.error().message().find("switch failed, BIND 9 kept"), std::string::npos)
        << broken.error().message();
    EXPECT_NE(flog.str().find("==> BIND 9 serves the zones again"), std::string::npos)
        << flog.str();
    ASSERT_TRUE(p.m.Installed());
    EXPECT_EQ(p.m.Installed()->Family, "bind");
    EXPECT_EQ(everything(kZones, "127.0.0.1"), before);
    EXPECT_GT(serialAt("z0.test", "127.0.0.1"), serial);
    EXPECT_FALSE(base::Exists(p.m.CarryFile()));

    // Removing the engine keeps the records for the next one, whichever it is.
    base::StringWriter ulog;
    ASSERT_TRUE(p.m.Uninstall(ulog)) << ulog.str();
    EXPECT_NE(ulog.str().find("are kept in " + p.m.CarryFile() + " until an engine is installed"),
              std::string::npos)
        << ulog.str();
    base::StringWriter ilog;
    ASSERT_TRUE(p.m.Install("powerdns", ilog)) << ilog.str() << logs();
    EXPECT_EQ(everything(kZones, "127.0.0.1"), before);
    EXPECT_FALSE(base::Exists(p.m.CarryFile()));
    EXPECT_TRUE(p.m.ApplyRecords("z3.test", {{"www", "A", 300, "192.0.2.99"}}));
    EXPECT_EQ(Dig("www.z3.test", "A"), "192.0.2.99\n");
  });
}

// What delv says of the zone's www record at server when the one DS it trusts is ds (in
// either engine's form): "; fully validated" once the zone's keys and signatures hold.
std::string delvTrusting(const std::string& zone, const std::string& ds,
                         const std::string& server) {
  auto f = base::Fields(ds);
  if (f.size() < 4) return "no DS";
  std::string anchors = "/run/anchors-" + zone + ".conf";
  system::testing::WriteFile(anchors, "trust-anchors { \"" + zone + ".\" static-ds " +
                                          f[f.size() - 4] + " " + f[f.size() - 3] + " " +
                                          f[f.size() - 2] + " \"" + f.back() + "\"; };\n");
  return Capture("delv @" + server + " -a " + anchors + " +root=" + zone + " www." + zone +
                 " A 2>&1");
}

// delvTrusting, waited for until it validates (a new engine signs in the background).
std::string validatedBy(const std::string& zone, const std::string& ds, const std::string& server) {
  std::string out;
  for (int i = 0; i < 100; ++i) {
    out = delvTrusting(zone, ds, server);
    if (out.find("; fully validated") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return out;
}

// The whole signed zone as BIND keeps it (written out with "rndc sync", the changes held in
// the journal with it), checked by named-checkzone and dnssec-verify; waited for, as named
// signs in the background.
std::string checkSignedBindZone(const std::string& zone) {
  std::string dump = "/run/" + zone + ".signed.txt";
  std::string out;
  for (int i = 0; i < 50; ++i) {
    out = Capture("rndc sync " + zone + " >/dev/null 2>&1; named-checkzone -q -f raw -F text -o " +
                  dump + " " + zone + " " + bindProvider::masterFile(zone) +
                  ".signed 2>&1; echo checkzone=$?; "
                  "named-checkzone " +
                  zone + " " + dump + " 2>&1 | tail -1; dnssec-verify -o " + zone + " " + dump +
                  " 2>&1 | tail -3");
    if (out.find("Zone fully signed") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return out;
}

// A zone signed by BIND goes to PowerDNS, gets a zone-signing key there beside the key it came
// with, goes back to BIND and on to PowerDNS once more: at every stop it is signed with exactly
// the keys it had, the DS at the registrar validates it, the panel's DS list is that one DS, and
// the served serial has gone up.
TEST(EngineSwitch, AZoneKeepsItsKeysThroughPowerDNSAndBackToBIND) {
  testing::InEngineSandbox([] {
    Panel p;
    base::StringWriter log;
    ASSERT_TRUE(p.m.Install("bind", log)) << log.str() << logs();
    const std::string zone = "example.test";
    ASSERT_TRUE(p.m.CreateMasterZone(zone, "alice"));
    ASSERT_TRUE(p.m.ApplyRecords(zone, {{"www", "A", 300, "192.0.2.10"}}));
    ASSERT_TRUE(p.m.SetZoneDNSSEC(zone, true));
    const std::vector<std::string> ds = waitDS(p.m, zone);
    ASSERT_EQ(ds.size(), 1u) << logs();
    ASSERT_NE(validatedBy(zone, ds[0], "127.0.0.1").find("; fully validated"), std::string::npos)
        << logs();
    // A few signings and edits move the served serial past the zone file's.
    ASSERT_TRUE(p.m.ApplyRecords(zone, {{"www", "A", 300, "192.0.2.10"}}));
    ASSERT_NE(validatedBy(zone, ds[0], "127.0.0.1").find("; fully validated"), std::string::npos);
    std::set<int> keys = testing::ServedKeyTags(zone);
    ASSERT_EQ(keys.size(), 1u);
    uint32_t serial = serialAt(zone, "127.0.0.1");

    struct Step {
      const char* target;
      bool addZSK;  // once there, a zone-signing key is added through the engine's API
    } steps[] = {{"powerdns", true}, {"bind", false}, {"powerdns", false}};
    for (const Step& s : steps) {
      SCOPED_TRACE(s.target);
      base::StringWriter slog;
      auto sw = p.m.Switch(s.target, "", "", slog);
      ASSERT_TRUE(sw) << sw.error().message() << "\n" << slog.str() << logs();
      EXPECT_NE(slog.str().find("==> example.test DNSSEC keys carried over — DS unchanged, no "
                                "registrar action needed"),
                std::string::npos)
          << slog.str();
      EXPECT_EQ(slog.str().find("CHANGED"), std::string::npos) << slog.str();
      EXPECT_NE(validatedBy(zone, ds[0], "127.0.0.1").find("; fully validated"), std::string::npos)
          << logs();
      EXPECT_EQ(testing::ServedKeyTags(zone), keys);
      auto listed = p.m.ZoneDS(zone);
      ASSERT_TRUE(listed);
      EXPECT_TRUE(dsEqual(*listed, ds)) << fmt::format("{}", fmt::join(*listed, "\n"));
      uint32_t now = serialAt(zone, "127.0.0.1");
      EXPECT_GT(now, serial) << slog.str();
      serial = now;
      if (std::string(s.target) == "bind") {
        testing::KeyManagerView st = testing::KeyManagerStatus(zone);
        EXPECT_EQ(st.tags, keys) << st.text;
        EXPECT_FALSE(st.rolling) << st.text;
        std::string check = checkSignedBindZone(zone);
        EXPECT_NE(check.find("checkzone=0"), std::string::npos) << check;
        EXPECT_NE(check.find("\nOK\n"), std::string::npos) << check;
        EXPECT_NE(check.find("Zone fully signed"), std::string::npos) << check;
        // The zone's line written again (signing switched on once more) keeps its keys.
        ASSERT_TRUE(p.m.SetZoneDNSSEC(zone, true));
        ASSERT_TRUE(p.m.ApplyRecords(zone, {{"www", "A", 300, "192.0.2.11"}}));
        std::string after = validatedBy(zone, ds[0], "127.0.0.1");
        for (int i = 0; i < 50 && after.find("192.0.2.11") == std::string::npos; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          after = validatedBy(zone, ds[0], "127.0.0.1");
        }
        EXPECT_NE(after.find("; fully validated"), std::string::npos) << after;
        EXPECT_NE(after.find("192.0.2.11"), std::string::npos) << after;
        st = testing::KeyManagerStatus(zone);
        EXPECT_EQ(st.tags, keys) << st.text;
        EXPECT_FALSE(st.rolling) << st.text;
        serial = serialAt(zone, "127.0.0.1");
      }
      if (s.addZSK) {
        auto conn = p.m.Config().PowerDNS;
        std::string added =
            Capture("curl -s -o /dev/null -w '%{http_code}' -X POST -H 'X-API-Key: " + conn.Token +
                    "' --data '{\"keytype\": \"zsk\", \"active\": true, \"algorithm\": "
                    "\"ECDSAP256SHA256\"}' " +
                    conn.URL + "/api/v1/servers/localhost/zones/example.test./cryptokeys");
        ASSERT_EQ(added, "201");
        // PowerDNS serves the new key once its caches let go of the old key set.
        base::Ignore(system::RunOutput("pdns_control", {"purge", zone + "$"}));
        for (int i = 0; i < 200 && testing::ServedKeyTags(zone).size() < 2; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        keys = testing::ServedKeyTags(zone);
        ASSERT_EQ(keys.size(), 2u);
        ASSERT_NE(validatedBy(zone, ds[0], "127.0.0.1").find("; fully validated"),
                  std::string::npos);
      }
    }
  });
}

}  // namespace
}  // namespace panel::dns
