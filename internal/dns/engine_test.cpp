// The manager against a real named in a sandbox: zones, records, serials, slave zones, the
// options file with its revert, and a large apply.

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "internal/base/file.h"
#include "internal/dns/bind.h"
#include "internal/dns/bind_testing.h"
#include "internal/dns/manager.h"
#include "internal/state/state.h"
#include "internal/system/system.h"

namespace panel::dns {
namespace {

using testing::Dig;
using testing::InBindSandbox;
using testing::ReadText;

// Runs the DNS manager against a real named inside InBindSandbox and checks the outcome from two
// sides: what dig gets served and what the files on disk contain. Panel supplies a manager whose
// store already names BIND as the engine, so no test goes through an installation. startNamed then
// brings named up through applyBind with a fake systemctl, after the nameservers have been added
// and before the first zone is created. The zone check and the statistics parser are tested
// without the sandbox, since they need no running server.
struct Panel {
  system::testing::TempDir root{"dns-test"};
  // The member order matters: the store lives in root and m refers to the store, so they are built
  // in this order and destroyed in reverse.
  std::unique_ptr<state::Store> store = *state::Store::Open(root.str());
  Manager m{*store};

  Panel() {
    Record rec;
    rec.Family = "bind";
    rec.Mode = "local";
    rec.Service = "named";
    EXPECT_TRUE(state::Save(*store, "dns", "server", rec));
  }
};

// Appends two zeros to the day's date number, giving the serial a zone starts the day with:
// 20260115 becomes 2026011500.
std::string today00() { return std::to_string(DateNumber(base::Time::Now()) * 100ull); }

// The serial named serves for zone.
std::string servedSerial(const std::string& zone) {
  // dig prints the SOA as primary, contact, serial and timers, so the serial is the third word.
  // Without an answer the result is empty and matches no expected serial.
  std::string soa = Dig(zone, "SOA");
  std::istringstream in(soa);
  std::string a, b, serial;
  in >> a >> b >> serial;
  return serial;
}

// Starts named with the panel's options through applyBind and the fake systemctl.
void startNamed(Manager& m, system::testing::FakeTools& tools) {
  // The fake belongs to the caller's FakeTools, so it stays in place after this returns and serves
  // later restarts in the same test.
  tools.Add("systemctl", testing::kFakeSystemctl);
  base::StringWriter log;
  auto r = m.applyBind(log, std::vector<std::string>{});
  // ASSERT_TRUE needs a function that returns void, and a failure leaves only this helper, not the
  // calling test. The logs are printed because applyBind's own error is short.
  ASSERT_TRUE(r) << r.error().message() << "\n" << log.str() << ReadText("/run/named/named.log");
}

TEST(BindEngine, ServesTheZonesAndRecordsTheManagerWrites) {
  InBindSandbox([] {
    Panel p;
    system::testing::FakeTools tools;
    // Has to be read before the first startNamed, which replaces the options file.
    std::string packaged = ReadText(kBindOptions);
    ASSERT_TRUE(p.m.AddNameserver("NS1.Example.Test.", "127.0.0.1"));
    ASSERT_TRUE(p.m.AddNameserver("ns2.other.test", "192.0.2.53"));
    startNamed(p.m, tools);
    EXPECT_EQ(ReadText(kBindOptionsOrig), packaged);
    startNamed(p.m, tools);  // a second apply keeps the first copy
    EXPECT_EQ(ReadText(kBindOptionsOrig), packaged);

    // Created in mixed case with a final dot, yet the second attempt with the plain name collides:
    // names are normalized before they are compared.
    ASSERT_TRUE(p.m.CreateMasterZone("Example.Test.", "alice"));
    EXPECT_EQ(p.m.CreateMasterZone("example.test", "bob").error().message(),
              "zone example.test already exists");
    // A new zone starts at the day's first serial, and the ApplyRecords call below raises it by
    // one for the whole batch of four rows.
    EXPECT_EQ(servedSerial("example.test"), today00());
    EXPECT_EQ(Dig("ns1.example.test", "A"), "127.0.0.1\n");

    // A TTL of 0 leaves the choice to the default, which the refused record further down shows as
    // 300. The MX target has no final dot but is served as "mail.example.test.", so it isn't read
    // as relative to the zone.
    std::vector<RR> rows = {{"www", "A", 0, "192.0.2.10"},
                            {"@", "MX", 3600, "10 mail.example.test"},
                            {"@", "TXT", 0, "v=spf1 -all"},
                            {"sub", "NS", 0, "ns.elsewhere.test"}};
    ASSERT_TRUE(p.m.ApplyRecords("EXAMPLE.test", rows));
    EXPECT_EQ(Dig("www.example.test", "A"), "192.0.2.10\n");
    EXPECT_EQ(Dig("example.test", "MX"), "10 mail.example.test.\n");
    EXPECT_EQ(Dig("example.test", "TXT"), "\"v=spf1 -all\"\n");
    EXPECT_EQ(servedSerial("example.test"), std::to_string(std::stoull(today00()) + 1));

    auto recs = p.m.ZoneRecords("example.test");
    ASSERT_TRUE(recs);
    std::vector<std::string> locked, open;
    for (const auto& r : *recs) (r.Locked ? locked : open).push_back(r.Name + " " + r.Type);
    // Locked rows are those the manager makes itself: the SOA, one NS for each of the two
    // nameservers, and an address for ns1 alone, because ns2.other.test lies outside this zone.
    EXPECT_EQ(locked, (std::vector<std::string>{"@ SOA", "@ NS", "@ NS", "ns1 A"}));
    EXPECT_EQ(open, (std::vector<std::string>{"www A", "@ MX", "@ TXT", "sub NS"}));

    // A zone the engine's own check refuses stays as it was, and so does its serial; the
    // refusal names the record and BIND's reason, not the zone file's path.
    auto bad = p.m.ApplyRecords("example.test", {{"h", "SSHFP", 0, "4 2 abc"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "BIND refused the zone example.test: record \"h 300 IN SSHFP 4 2 abc\": near eol: "
              "unexpected end of input");
    EXPECT_EQ(Dig("www.example.test", "A"), "192.0.2.10\n");
    EXPECT_EQ(*p.m.ZoneRecords("example.test"), *recs);

    // A TXT value longer than one character string (a DKIM key) is served as 255-byte strings.
    std::string key = "v=DKIM1; k=rsa; p=" + std::string(392, 'A');
    // The key is 18 + 392 = 410 characters long, so it has to come back as one string of 255 and
    // one of 155.
    ASSERT_TRUE(p.m.ApplyRecords("example.test", {{"dkim._domainkey", "TXT", 0, key}}));
    EXPECT_EQ(Dig("dkim._domainkey.example.test", "TXT"),
              "\"" + key.substr(0, 255) + "\" \"" + key.substr(255) + "\"\n");

    // A slave zone keeps only the addresses among its masters; an account can't hold one.
    EXPECT_EQ(p.m.CreateSlaveZone("slave.test", "bob", {"192.0.2.1"}).error().message(),
              "slave zones can't belong to an account");
    // "nope" is dropped without an error, and the spaces around the IPv6 address are trimmed
    // before it is stored.
    ASSERT_TRUE(p.m.CreateSlaveZone("slave.test", "", {"192.0.2.1", "nope", " 2001:db8::1 "}));
    EXPECT_EQ(p.m.ZoneMeta("slave.test")->Masters,
              (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
    // BIND saves transferred zones in a binary format by default; "masterfile-format text" keeps
    // the slave's file readable as text.
    EXPECT_NE(ReadText(kBindZonesInclude)
                  .find("zone \"slave.test\" { type slave; primaries { 192.0.2.1; 2001:db8::1; }; "
                        "file \"/var/cache/bind/db.slave.test\"; masterfile-format text; };"),
              std::string::npos);
    EXPECT_EQ(p.m.ApplyRecords("slave.test", {}).error().message(),
              "a slave zone is read-only — its records come from the master");
    EXPECT_EQ(p.m.Retransfer("example.test").error().message(),
              "retransfer is only for slave zones");

    ASSERT_TRUE(p.m.DeleteZone("example.test"));
    EXPECT_EQ(Dig("www.example.test", "A"), "");
    EXPECT_FALSE(base::Exists(bindProvider::masterFile("example.test")));
    EXPECT_FALSE(p.m.ZoneMeta("example.test"));
    // Deleting one zone must take only its own line out of the shared include file.
    EXPECT_NE(ReadText(kBindZonesInclude).find("slave.test"), std::string::npos);
    // The first and last positions agree, so the include line wasn't added again by the later zone
    // changes.
    EXPECT_EQ(
        system::testing::ReadText(kBindLocal).find("include \"/etc/bind/named.conf.panel-zones\";"),
        ReadText(kBindLocal).rfind("include \"/etc/bind/named.conf.panel-zones\";"));
  });
}

TEST(BindEngine, AppliesAThousandRecordsAndReloads) {
  InBindSandbox([] {
    Panel p;
    system::testing::FakeTools tools;
    ASSERT_TRUE(p.m.AddNameserver("ns1.perf.test", "127.0.0.1"));
    startNamed(p.m, tools);
    auto created = p.m.CreateMasterZone("perf.test", "");
    ASSERT_TRUE(created) << created.error().message() << ReadText("/run/named/named.log");
    std::vector<RR> rows;
    for (int i = 0; i < 1000; ++i) {
      rows.push_back({"h" + std::to_string(i), "A", 0,
                      "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)});
    }
    // A thousand rows in one call are one change, so the serial rises by 1, not by 1000.
    std::string want = std::to_string(std::stoull(today00()) + 1);
    ASSERT_TRUE(p.m.ApplyRecords("perf.test", rows));
    // named may finish loading the zone after ApplyRecords has returned, so the serial is polled
    // for up to 30 seconds. The loop also ends on timeout; the comparison after it decides the
    // test.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         servedSerial("perf.test") != want && std::chrono::steady_clock::now() < until;) {
      ::usleep(5000);
    }
    EXPECT_EQ(servedSerial("perf.test"), want);
    EXPECT_EQ(Dig("h999.perf.test", "A"), "10.0.3.249\n");
  });
}

// The check of a changed zone gives named-checkzone's own verdict: integrity findings (in-zone
// or out-of-zone targets without addresses) are warnings to both, syntax and data errors fail
// both.
TEST(BindEngine, ZoneCheckKeepsTheVerdictOfTheFullCheck) {
  system::testing::TempDir dir("dns-test");
  // Valid by itself, with an address for its in-zone nameserver, so the verdict of each case
  // depends on its body alone.
  const std::string head =
      "$TTL 300\n@ IN SOA ns1.check.test. hostmaster.check.test. 1 3600 600 86400 300\n"
      "@ IN NS ns1.check.test.\nns1 IN A 127.0.0.1\n";
  struct Case {
    const char* name;
    std::string body;
    // The verdict expected of both checks, the full one and the manager's own.
    bool ok;
  } cases[] = {
      {"plain records", "www IN A 192.0.2.1\n@ IN TXT \"v=spf1 -all\"\n", true},
      {"out-of-zone targets",
       "@ IN MX 10 mail.example.com.\n_sip._tcp IN SRV 0 0 5060 "
       "sip.example.org.\nsub IN NS ns.example.net.\n",
       true},
      {"in-zone targets without addresses", "@ IN MX 10 nomx\nsub IN NS ns.sub\n", true},
      {"CNAME and other data", "www IN CNAME other.test.\nwww IN A 192.0.2.1\n", false},
      {"bad address", "www IN A 192.0.2.300\n", false},
      {"cut record", "h IN SSHFP 4 2\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir.str() + "/db.check.test";
    system::testing::WriteFile(file, head + c.body, 0644);
    // named-checkzone is run first as the reference, which catches a wrong expectation in the
    // table. Despite its name, err converts to true when the command succeeded.
    auto full = system::RunOutputFull("named-checkzone", {"check.test", file});
    EXPECT_EQ(static_cast<bool>(full.err), c.ok) << full.text;
    // Takes the path and the text, so both must hold the same zone, as they do here.
    auto r = checkZoneFile("check.test", file, head + c.body);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << (r ? "" : r.error().message());
  }
}

// An ACME callback's change on a zone of 1,000 records: a TXT record added and removed through
// ModifyRecords, each served by named.
TEST(BindEngine, ChallengeRecordOnAThousandRecordZone) {
  InBindSandbox([] {
    Panel p;
    system::testing::FakeTools tools;
    ASSERT_TRUE(p.m.AddNameserver("ns1.perf.test", "127.0.0.1"));
    startNamed(p.m, tools);
    ASSERT_TRUE(p.m.CreateMasterZone("perf.test", ""));
    std::vector<RR> rows{{"@", "MX", 0, "10 mail.example.com."}};
    for (int i = 0; i < 1000; ++i) {
      rows.push_back({"h" + std::to_string(i), "A", 0,
                      "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)});
    }
    ASSERT_TRUE(p.m.ApplyRecords("perf.test", rows));
    // The second pair repeats the change on a zone that has already had the record and lost it.
    for (bool add : {true, false, true, false}) {
      SCOPED_TRACE(add ? "add" : "remove");
      std::string want = add ? "\"tok\"\n" : "";
      auto r = p.m.ModifyRecords("perf.test", [&](std::vector<RR>& rs) -> base::Result<void> {
        // Clearing old challenge records first makes an add replace rather than pile up, and it is
        // the whole of the removal when add is false. The other 1,001 rows pass through untouched.
        std::erase_if(rs, [](const RR& rr) { return rr.Name == "_acme-challenge"; });
        if (add) rs.push_back({"_acme-challenge", "TXT", 60, "tok"});
        return {};
      });
      EXPECT_TRUE(r) << (r ? "" : r.error().message());
      // As with the large apply, named may serve the change a little later, so the answer is
      // polled and then compared once more.
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
           Dig("_acme-challenge.perf.test", "TXT") != want &&
           std::chrono::steady_clock::now() < until;) {
        ::usleep(2000);
      }
      EXPECT_EQ(Dig("_acme-challenge.perf.test", "TXT"), want);
    }
  });
}

// The query count comes from a real named's statistics dump, which does not grow from one
// reading to the next; queries asked between two readings are in the second.
TEST(BindEngine, CountsTheQueriesNamedReceived) {
  InBindSandbox([] {
    Panel p;
    system::testing::FakeTools tools;
    ASSERT_TRUE(p.m.AddNameserver("ns1.example.test", "127.0.0.1"));
    startNamed(p.m, tools);
    ASSERT_TRUE(p.m.CreateMasterZone("example.test", "alice"));
    // Empty in the first round, which has no earlier reading to compare with.
    std::optional<int64_t> last;
    size_t size = 0;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      for (int i = 0; i < 4; ++i) Dig("example.test", "SOA");
      std::optional<int64_t> count = BindQueryCount();
      ASSERT_TRUE(count) << ReadText(kBindStatsFile);
      // At least four more, not exactly four, since named may count other queries besides the ones
      // this loop sends.
      if (last) EXPECT_GE(*count, *last + 4);
      // The dump pads its numbers to a fixed width, so a higher count leaves the size alone, while
      // a second dump appended to the file would show.
      if (round > 0) EXPECT_EQ(ReadText(kBindStatsFile).size(), size) << "the dump grows";
      last = count;
      size = ReadText(kBindStatsFile).size();
    }
    // Three rounds of four queries each.
    EXPECT_GE(*last, 12);
  });
}

// QUERY occurs in two sections of this dump, with 42 under the incoming requests and 7 under the
// outgoing queries, so a search for the word alone wouldn't be enough.
TEST(IncomingQueries, ReadsTheRequestsSectionOnly) {
  const std::string dump =
      "+++ Statistics Dump +++ (1766670000)\n"
      "++ Incoming Requests ++\n"
      "                  42 QUERY\n"
      "                   1 NOTIFY\n"
      "++ Incoming Queries ++\n"
      "                  40 A\n"
      "++ Outgoing Queries ++\n"
      "                   7 QUERY\n";
  EXPECT_EQ(incomingQueries(dump), 42);
  // A section without a QUERY line gives no value rather than 0, so a caller can tell a missing
  // count from an idle server.
  EXPECT_EQ(incomingQueries("++ Incoming Requests ++\n"), std::nullopt);
}

TEST(BindEngine, OptionsThatFailRevert) {
  InBindSandbox([] {
    Panel p;
    system::testing::FakeTools tools;
    std::string packaged = ReadText(kBindOptions);
    base::StringWriter log;

    // Refused before anything is written.
    ASSERT_TRUE(p.m.UpdateConfig([](Config& c) { c.Bind.AllowTransfer = "192.0.2.1:53"; }));
    // The value was stored through UpdateConfig, past the clean-up in ApplyBindSettings, so this
    // shows that applyBind does its own check.
    EXPECT_EQ(p.m.applyBind(log, std::vector<std::string>{}).error().message(),
              "allow-transfer: \"192.0.2.1:53\" is not an IP address or network (no port or host "
              "name)");
    EXPECT_EQ(ReadText(kBindOptions), packaged);
    // Without this reset the next two cases would stop at the same refusal and not reach the steps
    // they test.
    ASSERT_TRUE(p.m.UpdateConfig([](Config& c) { c.Bind = {}; }));

    // The configuration test fails (for a reason outside the options): the old file returns.
    std::string local = ReadText(kBindLocal);
    // The unclosed block sits in a file the options don't touch, so the configuration test fails
    // even though the new options are valid.
    system::testing::WriteFile(kBindLocal, local + "zone \"broken\" {\n");
    tools.Add("systemctl", "exit 0");
    EXPECT_EQ(p.m.applyBind(log, std::vector<std::string>{}).error().message(),
              "BIND config test failed");
    EXPECT_EQ(ReadText(kBindOptions), packaged);
    EXPECT_NE(log.str().find("!! named-checkconf failed — reverting options"), std::string::npos);
    // Put back so that the last case passes the configuration test and gets as far as the restart.
    system::testing::WriteFile(kBindLocal, local);

    // The restart fails: old file back, one more restart.
    tools.Add("systemctl", "[ \"$1\" = restart ] && exit 1; exit 0");
    // The fake fails every restart, including the one after the revert. The caller still gets the
    // restart error, and the packaged options are back in place.
    EXPECT_EQ(p.m.applyBind(log, std::vector<std::string>{}).error().message(),
              "BIND restart failed");
    EXPECT_EQ(ReadText(kBindOptions), packaged);
    EXPECT_NE(log.str().find("==> systemctl restart named\n"), std::string::npos);
  });
}

TEST(BindEngine, IncludeSetUpMovesZonesOfTheOldLayout) {
  InBindSandbox([] {
    system::testing::FakeTools tools;
    // No named runs in this test, so rndc is replaced by a command that succeeds.
    tools.Add("rndc", "exit 0");
    system::testing::WriteFile("/etc/bind/zones/db.old.test",
                               "$TTL 60\n@ IN SOA a. b. 1 2 3 4 5\n@ IN NS a.\n");
    system::testing::WriteFile(kBindZonesInclude,
                               "// Managed by Brelvane Panel — panel zones.\nzone \"old.test\" { "
                               "type master; file \"/etc/bind/zones/db.old.test\"; };\n");
    // An empty block adds no line for new.test, as the expected file below shows. The call is made
    // for the set-up that comes with it, which moves the old zone file and rewrites its path.
    ASSERT_TRUE(bindProvider::setBlock("new.test", ""));
    EXPECT_TRUE(base::Exists("/var/lib/bind/zones/db.old.test"));
    EXPECT_FALSE(base::Exists("/etc/bind/zones"));
    EXPECT_EQ(ReadText(kBindZonesInclude),
              "// Managed by Brelvane Panel — panel zones.\nzone \"old.test\" { type master; file "
              "\"/var/lib/bind/zones/db.old.test\"; };\n");
    struct stat st {};
    ASSERT_EQ(::stat(kBindZonesDir, &st), 0);
    // The mask keeps the setuid, setgid and sticky bits along with the permissions, so the check
    // also shows that none of them is set.
    EXPECT_EQ(st.st_mode & 07777, 0775u);

    // Replacing one zone's line leaves zones with similar names alone.
    for (const char* z : {"example.test", "sub.example.test", "example.test.au"}) {
      ASSERT_TRUE(bindProvider::setBlock(z, bindProvider::masterBlock(z, false)));
    }
    // The name is the tail of sub.example.test and the head of example.test.au, so a plain text
    // match would hit those lines too.
    ASSERT_TRUE(
        bindProvider::setBlock("example.test", bindProvider::masterBlock("example.test", true)));
    std::string inc = ReadText(kBindZonesInclude);
    EXPECT_NE(inc.find(bindProvider::masterBlock("sub.example.test", false)), std::string::npos);
    EXPECT_NE(inc.find(bindProvider::masterBlock("example.test.au", false)), std::string::npos);
    EXPECT_NE(inc.find(bindProvider::masterBlock("example.test", true)), std::string::npos);
    // The earlier line is gone, so the new one replaced it instead of being added beside it.
    EXPECT_EQ(inc.find(bindProvider::masterBlock("example.test", false)), std::string::npos);
  });
}

}  // namespace
}  // namespace panel::dns
