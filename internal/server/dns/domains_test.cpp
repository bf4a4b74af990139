/*
 * Drives the DNS zone pages over HTTP and compares what they answer with what the zone manager,
 * the store or a running named holds afterwards. DomainsPanel joins a test server, a manager and
 * three signed-in users; its post and get send the requests, and its rows reads the zone back past
 * the pages. The free helpers take apart the JSON that a zone page embeds for its editor, so a
 * test can open a page, edit its rows and post them back with the list of what was shown. Tests
 * needing real zone files run inside a BIND sandbox through withBindPanel, the others on zones
 * kept in memory. Most tests are tables of cases run in order over one panel, so a case often
 * starts from the state the case before it left.
 */
#include "internal/server/dns/domains.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/dns/bind.h"
#include "internal/dns/bind_testing.h"
#include "internal/dns/memory_engine_testing.h"
#include "internal/httpd/http.h"
#include "internal/server/server_test_fixture.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/testkit/regex.h"

namespace panel::server {
namespace {

using testkit::Regex;

using servertest::has;
using servertest::Panel;
using servertest::Reply;

// Escapes a value for a form body, and also builds the expected Location headers, so a message can
// be written in plain words in a test and still match the redirect byte for byte.
std::string q(std::string_view s) { return httpd::QueryEscape(s); }

// The panel with its Domains pages over a manager whose engine keeps zones in memory (or, with
// bind, the real named of a BIND sandbox), two nameservers, this server's addresses 192.0.2.10
// and 192.0.2.11, and the accounts "alice" (plan "Zones": no delegation check, three zones at
// most, only 192.0.2.10) and "bob" (the same plan).
struct DomainsPanel {
  // Comes first because later members are built from it: m takes its store and the three cookies
  // are made by its Cookie method. Reordering the members would use p before it is constructed.
  Panel p;
  // The zone data lives here, outside the engines, because the factory builds a new engine at each
  // call. It stands before m with mu and calls, so these three are destroyed after the manager
  // whose factory refers to this object.
  std::map<std::string, std::string> zones;
  std::mutex mu;
  int calls = 0;
  // The siteOwners callback copies this list at each call, so a test can fill or change it after
  // the constructor has run and the next request sees the change.
  std::vector<std::pair<std::string, std::string>> sites;  // domain, owner
  dns::Manager m;
  std::string admin = p.Cookie("root", "admin");
  std::string alice = p.Cookie("alice", "user");
  std::string bob = p.Cookie("bob", "user");

  // Builds the state in layers: the manager over the server's store, the engine record, the
  // nameservers, the plan and accounts, and last the pages that use them. With bind the manager
  // gets an empty factory and a record for a local named; otherwise it gets the in-memory factory.
  explicit DomainsPanel(bool bind = false)
      : m(*p.srv->store, bind ? dns::Manager::EngineFactory{} : memoryEngines()) {
    dns::Record rec;
    rec.Family = "bind";
    if (bind) {
      rec.Mode = "local";
      rec.Service = "named";
    }
    // This record under dns/server is what makes an engine count as active. Tests delete it to see
    // the pages without an engine and save it again to bring the engine back.
    EXPECT_TRUE(state::Save(*p.srv->store, "dns", "server", rec));
    EXPECT_TRUE(m.AddNameserver("ns1.panel.test", "192.0.2.1"));
    EXPECT_TRUE(m.AddNameserver("ns2.panel.test", "192.0.2.2"));
    model::Plan plan;
    plan.Name = "Zones";
    plan.DNSSkipCheck = true;
    plan.MaxDNSZones = 3;
    plan.AllowedIPs = {"192.0.2.10"};
    EXPECT_TRUE(p.srv->plans->Save(plan));
    for (const char* user : {"alice", "bob"}) {
      model::Account a;
      a.Username = user;
      a.Plan = "Zones";
      EXPECT_TRUE(state::Save(*p.srv->store, "accounts", user, a));
    }
    // Puts pages that work on m in place of the server's own. The two pauses are zero so that
    // requests which would wait between steps return at once. The siteOwners callback captures
    // this, so the object has to stay where it was built.
    p.srv->domainsPages = std::make_unique<DomainsPages>(
        DomainsPagesDeps{.dns = m,
                         .kit = *p.srv->kit,
                         .accounts = *p.srv->accounts,
                         .cfg = p.srv->cfg,
                         .hostIPs =
                             [] {
                               return std::vector<std::string>{"192.0.2.10", "192.0.2.11"};
                             },
                         .siteOwners = [this] { return sites; },
                         .retransferPause = std::chrono::milliseconds(0),
                         .dsPause = std::chrono::milliseconds(0)});
  }

  // The factory ignores the record and configuration it is handed and captures only this.
  // Whichever engine the manager asks for works on the same map under the same mutex, so zones
  // outlast the engine that wrote them.
  dns::Manager::EngineFactory memoryEngines() {
    return [this](const dns::Record&,
                  const dns::Config&) -> base::Result<std::unique_ptr<dns::Provider>> {
      return std::unique_ptr<dns::Provider>(
          std::make_unique<dns::testing::MemoryEngine>(zones, mu, calls));
    };
  }

  // Sends form as it stands after the token, so callers must escape values with q themselves; a
  // plus sign in it is a space. The token is taken for the same cookie the request carries,
  // otherwise the two would not belong together.
  Reply post(const std::string& cookie, const std::string& path, const std::string& form) {
    return p.Do("POST", path,
                {"-H", "Cookie: " + cookie, "--data", "csrf=" + p.CSRF(cookie) + "&" + form});
  }
  Reply get(const std::string& cookie, const std::string& path) {
    return p.Do("GET", path, {"-H", "Cookie: " + cookie});
  }
  // The zone's records other than SOA, as "name type content".
  std::vector<std::string> rows(const std::string& zone, bool lockedToo = false) {
    std::vector<std::string> out;
    // A zone that cannot be read fails the test, but the loop then runs over an empty list instead
    // of reaching for a value that is not there. The order of the zone is kept, which some callers
    // compare.
    auto recs = m.ZoneRecords(zone);
    EXPECT_TRUE(recs);
    for (const auto& r : recs.value_or(std::vector<dns::RR>{}))
      if (r.Type != "SOA" && (lockedToo || !r.Locked))
        out.push_back(r.Name + " " + r.Type + " " + r.Content);
    return out;
  }
};

// Follows one zone through its life as its owner sees it, and between the steps lets bob try the
// same actions. After the refusals the zone is read through the manager, since a 403 alone would
// not show that nothing was changed.
TEST(DomainsPages, AnAccountCreatesItsZoneEditsRecordsAndNoOtherAccountReachesIt) {
  DomainsPanel d;
  // The name arrives as " Alice.test " with a space at each end and a capital letter. The redirect
  // and the lookup below expect alice.test, so trimming and lower case must have happened before
  // the zone was stored.
  Reply r = d.post(d.alice, "/app/domains", "action=create-zone&name=+Alice.test+");
  EXPECT_EQ(r.status, 303);
  // The list it leads to names the zone made, as it was stored.
  EXPECT_EQ(r.header.Get("Location"), "/app/domains?flash=" + q("Zone alice.test created."));
  EXPECT_TRUE(has(d.get(d.alice, r.header.Get("Location")), "Zone alice.test created."));
  auto z = d.m.ZoneMeta("alice.test");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->Owner, "alice");
  EXPECT_EQ(z->Type, "master");

  r = d.get(d.alice, "/app/domains");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "href=\"/app/domains/alice.test\"")) << r.body;
  r = d.get(d.alice, "/app/domains/alice.test");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "data-record-editor")) << r.body;
  EXPECT_TRUE(has(r, "Zone · alice.test"));
  EXPECT_TRUE(has(r, "ns1.panel.test"));  // the apex NS, shown as a managed record

  // The second row carries a key that is not part of a record, extra, and a TTL of 0. Neither may
  // make the save fail.
  std::string records =
      R"([{"name":"www","type":"A","ttl":300,"content":"198.51.100.7"},)"
      R"({"name":"@","type":"MX","ttl":0,"content":"10 mail.alice.test.","extra":1}])";
  // No shown field is sent here, so the posted list replaces the whole editable set of the zone.
  // The managed NS records are locked, which is why the comparison below expects exactly the two
  // posted rows.
  r = d.post(d.alice, "/app/domains/alice.test", "action=apply-records&records=" + q(records));
  EXPECT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.header.Get("Location"), "/app/domains/alice.test");
  EXPECT_EQ(d.rows("alice.test"),
            (std::vector<std::string>{"www A 198.51.100.7", "@ MX 10 mail.alice.test."}));

  // Another account: the zone is not in its list, its page and its actions are refused.
  EXPECT_FALSE(has(d.get(d.bob, "/app/domains"), "alice.test"));
  EXPECT_EQ(d.get(d.bob, "/app/domains/alice.test").status, 403);
  EXPECT_EQ(
      d.post(d.bob, "/app/domains/alice.test", "action=apply-records&records=" + q("[]")).status,
      403);
  EXPECT_EQ(d.post(d.bob, "/app/domains", "action=delete-zone&name=alice.test").status, 403);
  EXPECT_EQ(d.post(d.bob, "/app/domains/alice.test", "action=toggle-dnssec&enable=1").status, 403);
  // Bob posted an empty list above, which would have removed both records had it been applied. Two
  // rows left mean that his save was refused before it touched the zone.
  EXPECT_EQ(d.rows("alice.test").size(), 2u);
  EXPECT_EQ(d.get(d.bob, "/app/domains/nosuch.test").status, 404);
  // An account user may not hand its zone over.
  EXPECT_EQ(d.post(d.alice, "/app/domains/alice.test", "action=transfer-zone&owner=bob").status,
            403);
  EXPECT_EQ(d.m.ZoneMeta("alice.test")->Owner, "alice");

  // Nor create a zone under another account's.
  r = d.post(d.bob, "/app/domains", "action=create-zone&name=shop.alice.test");
  // Unlike the requests against an existing zone, a refused creation answers with a redirect that
  // carries err, so the status alone does not tell it from success. The Location and the absent
  // zone do.
  EXPECT_EQ(r.status, 303);
  EXPECT_NE(r.header.Get("Location").find("/app/domains?err="), std::string::npos);
  EXPECT_FALSE(d.m.ZoneMeta("shop.alice.test"));

  r = d.post(d.alice, "/app/domains", "action=delete-zone&name=alice.test");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header.Get("Location"), "/app/domains?flash=" + q("Zone alice.test deleted."));
  EXPECT_FALSE(d.m.ZoneMeta("alice.test"));
}

// The text of the page's script element of data-rec="part" (empty: none).
std::string scriptPart(const Reply& r, std::string_view part) {
  const std::string open = fmt::format("<script type=\"application/json\" data-rec=\"{}\">", part);
  size_t from = r.body.find(open);
  if (from == std::string::npos) return "";
  from += open.size();
  // Record text cannot end the element early, because recordsJSON writes the less-than sign as an
  // escape, so the first closing tag is the element's own. Without a closing tag the length is
  // larger than the rest of the body and substr returns that rest.
  return r.body.substr(from, r.body.find("</script>", from) - from);
}

// The rows of the editor's data element of a zone page, as the script reads them.
std::vector<dns::RR> editorRows(const Reply& r) {
  std::string text = scriptPart(r, "data");
  EXPECT_FALSE(text.empty()) << r.body;
  // An editor without rows holds the word null, which is what recordsJSON writes for an empty
  // list. parseRecordsJSON refuses null, so it has to be handled before parsing.
  if (text.empty() || text == "null") return {};
  auto rows = parseRecordsJSON(text);
  EXPECT_TRUE(rows) << text;
  return rows.value_or(std::vector<dns::RR>{});
}

// Takes the page through a full round: rows out of the editor's data, edited, posted, and read
// again both from the zone and from a fresh page.
TEST(DomainsPages, TheEditorHasEachRecordOnceInNaturalOrderAndAppliesTheWholeSet) {
  DomainsPanel d;
  ASSERT_TRUE(d.m.CreateMasterZone("alice.test", "alice"));
  // Applied out of order on purpose. Natural order compares the digits as numbers, so host2 comes
  // before host10, where a plain string sort would put host10 first. The TXT value holds a closing
  // script tag, which must survive being embedded in the page.
  ASSERT_TRUE(d.m.ApplyRecords(
      "alice.test", {{.Name = "host10", .Type = "A", .TTL = 300, .Content = "198.51.100.10"},
                     {.Name = "host2", .Type = "A", .TTL = 300, .Content = "198.51.100.2"},
                     {.Name = "note", .Type = "TXT", .TTL = 60, .Content = "\"</script><b>&\""},
                     {.Name = "host2", .Type = "AAAA", .TTL = 300, .Content = "2001:db8::2"},
                     {.Name = "host1", .Type = "MX", .TTL = 300, .Content = "10 mx.alice.test."}}));
  Reply r = d.get(d.alice, "/app/domains/alice.test");
  ASSERT_EQ(r.status, 200);
  std::vector<dns::RR> rows = editorRows(r);
  std::vector<std::string> shown;
  for (const dns::RR& rr : rows) shown.push_back(rr.Name + " " + rr.Type + " " + rr.Content);
  EXPECT_EQ(shown, (std::vector<std::string>{"host1 MX 10 mx.alice.test.", "host2 A 198.51.100.2",
                                             "host2 AAAA 2001:db8::2", "host10 A 198.51.100.10",
                                             "note TXT \"</script><b>&\""}));
  // Each record once: not also as a table row or a form field.
  for (const char* value : {"198.51.100.2", "198.51.100.10", "2001:db8::2"}) {
    // A second hit anywhere in the body means the record was also written elsewhere. None of the
    // three values is the beginning of another address in this zone, so a hit cannot come from a
    // different record.
    size_t at = r.body.find(value);
    ASSERT_NE(at, std::string::npos) << value;
    EXPECT_EQ(r.body.find(value, at + 1), std::string::npos) << value;
  }
  // Applied as it came, with one row changed and one added, every row stays.
  rows[1].Content = "198.51.100.3";
  rows.push_back({.Name = "host3", .Type = "A", .TTL = 300, .Content = "198.51.100.30"});
  r = d.post(d.alice, "/app/domains/alice.test",
             "action=apply-records&records=" + q(recordsJSON(rows)));
  EXPECT_EQ(r.status, 303) << r.body;
  // The zone keeps the order in which the rows were posted. The new host3 therefore stays last
  // here, although the editor would sort it between host2 and host10.
  EXPECT_EQ(d.rows("alice.test"),
            (std::vector<std::string>{"host1 MX 10 mx.alice.test.", "host2 A 198.51.100.3",
                                      "host2 AAAA 2001:db8::2", "host10 A 198.51.100.10",
                                      "note TXT \"</script><b>&\"", "host3 A 198.51.100.30"}));
  EXPECT_EQ(editorRows(d.get(d.alice, "/app/domains/alice.test")).size(), 6u);
}

// The cases are posted to one zone one after another. Refused ones must leave it as it was, and
// the accepted ones at the end replace its content, so a case cannot assume the record applied at
// the start.
TEST(DomainsPages, TheAddressCheckAndABadRecordListKeepTheEditorAndTheZone) {
  DomainsPanel d;
  ASSERT_TRUE(d.m.CreateMasterZone("alice.test", "alice"));
  ASSERT_TRUE(
      d.m.ApplyRecords("alice.test", {{.Name = "old", .Type = "A", .Content = "192.0.2.10"}}));
  struct Case {
    const char* name;
    std::string cookie;
    std::string records;
    int status;
    std::string message;  // in the re-rendered editor; empty: applied
  };
  const Case cases[] = {
      {"a server address outside the plan", d.alice,
       R"([{"name":"www","type":"a","ttl":300,"content":" 192.0.2.11 "}])", 200,
       "A record &#34;www&#34; → 192.0.2.11: that server IP isn&#39;t allowed for your account "
       "(allowed: 192.0.2.10)."},
      {"not a JSON array", d.alice, R"({"name":"www"})", 200,
       "The records could not be read (expected a list of records); nothing was changed."},
      {"not JSON at all", d.alice, "", 200,
       "The records could not be read (expected a list of records); nothing was changed."},
      {"a record the manager refuses", d.alice,
       R"([{"name":"www","type":"A","ttl":300,"content":"300.1.1.1"}])", 200, "300.1.1.1"},
      {"an address that is not this server's", d.alice,
       R"([{"name":"www","type":"A","ttl":300,"content":"198.51.100.9"}])", 303, ""},
      {"the plan's address", d.alice,
       R"([{"name":"www","type":"A","ttl":300,"content":"192.0.2.10"}])", 303, ""},
      {"an administrator, any server address", d.admin,
       R"([{"name":"www","type":"A","ttl":300,"content":"192.0.2.11"}])", 303, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read again for each case, because an accepted save changes the zone for those that follow.
    std::vector<std::string> before = d.rows("alice.test");
    Reply r =
        d.post(c.cookie, "/app/domains/alice.test", "action=apply-records&records=" + q(c.records));
    EXPECT_EQ(r.status, c.status) << r.body;
    // An accepted save answers with a redirect, so there is no editor in its body to inspect and
    // the remaining checks are for refusals.
    if (c.message.empty()) continue;
    EXPECT_TRUE(has(r, c.message)) << r.body;
    EXPECT_EQ(d.rows("alice.test"), before);  // nothing applied, nothing emptied
    EXPECT_TRUE(has(r, "ns1.panel.test"));    // the managed records are shown again
    EXPECT_TRUE(has(r, "data-record-editor"));
  }
  // The refused rows come back as submitted, for the user to correct.
  Reply r = d.post(d.alice, "/app/domains/alice.test",
                   "action=apply-records&records=" +
                       q(R"([{"name":"kept","type":"A","ttl":60,"content":"192.0.2.11"}])"));
  EXPECT_TRUE(has(r, "kept")) << r.body;
  EXPECT_TRUE(has(r, "192.0.2.11"));
}

// What the editor's page carries back in its save, as its script does: the records the page
// showed.
std::string shownField(const Reply& r) {
  EXPECT_TRUE(has(r, "name=\"shown\"")) << r.body;
  std::string text = scriptPart(r, "shown");
  // A page with a separate shown element has rows in its editor that differ from what it first
  // showed, as after a refused save. Without that element the editor's data serves as both. The
  // null of an empty editor becomes an empty array, since the reader of the field refuses null.
  if (text.empty()) text = scriptPart(r, "data");
  return text == "null" ? "[]" : text;
}

// The zone's editable records as "name type ttl content", sorted.
std::vector<std::string> editableSet(dns::Manager& m, const std::string& zone) {
  std::vector<std::string> out;
  auto recs = m.ZoneRecords(zone);
  EXPECT_TRUE(recs) << (recs ? "" : recs.error().message());
  for (const dns::RR& r : recs.value_or(std::vector<dns::RR>{}))
    if (!r.Locked) out.push_back(fmt::format("{} {} {} {}", r.Name, r.Type, r.TTL, r.Content));
  // Sorting lets two sets compare equal whatever order the zone holds them in. A record held twice
  // stays in the list twice, so a save that doubled a row would still be noticed.
  std::sort(out.begin(), out.end());
  return out;
}

// The SOA answer is read word by word, and the third word is the serial. With no answer the result
// stays empty, and std::stoull in a caller throws on that.
std::string servedSerial(const std::string& zone) {
  std::istringstream in(dns::testing::Dig(zone, "SOA"));
  std::string primary, mail, serial;
  in >> primary >> mail >> serial;
  return serial;
}

// Waits for named to serve want as the zone's serial; what it serves then.
std::string servedSerialOnceAt(const std::string& zone, const std::string& want) {
  std::string got = servedSerial(zone);
  // Waits 50 milliseconds between queries and gives up after 600 of them, about 30 seconds plus
  // the time of the queries. The last serial seen is returned either way, so running out of time
  // shows as a plain mismatch in the caller's comparison.
  for (int i = 0; i < 600 && got != want; ++i) {
    ::usleep(50000);
    got = servedSerial(zone);
  }
  return got;
}

// Runs body with the pages over the real named of a BIND sandbox, its configuration applied.
void withBindPanel(const std::function<void(DomainsPanel&)>& body) {
  dns::testing::InBindSandbox([&] {
    DomainsPanel d(/*bind=*/true);
    // The fake systemctl has to be in place before applyBind and lives until body has returned, so
    // commands run by the configuration step and by later saves find it. Declaring it after that
    // step would be too late.
    system::testing::FakeTools tools;
    tools.Add("systemctl", dns::testing::kFakeSystemctl);
    base::StringWriter log;
    // A failed assertion returns from this lambda alone, so body is not run over a named that was
    // never configured, and the log is printed to say why.
    ASSERT_TRUE(d.m.applyBind(log, std::vector<std::string>{})) << log.str();
    body(d);
  });
}

// A save of one page of a long zone changes the records that page shows and keeps every other
// record as it is: against the real named, which serves the change after a reload with the
// serial one up, the zone file passing named-checkzone after each save.
TEST(DomainsPages, APageSaveChangesOnlyThatPagesRecordsOfTheRealZone) {
  withBindPanel([](DomainsPanel& d) {
    const std::string zone = "paged.test";
    ASSERT_TRUE(d.m.CreateMasterZone(zone, "alice"));
    std::vector<dns::RR> seed;
    // With 50 rows to a page, 130 records make pages of 50, 50 and 30. The host number is also the
    // last part of the address, which stays within 255.
    for (int i = 1; i <= 130; ++i)
      seed.push_back({.Name = "host" + std::to_string(i),
                      .Type = "A",
                      .TTL = 300,
                      .Content = "198.51.100." + std::to_string(i)});
    ASSERT_TRUE(d.m.ApplyRecords(zone, seed));
    const std::string page = "/app/domains/" + zone;

    struct Case {
      const char* name;
      std::string query;                      // of the page the save is made on
      std::vector<std::string> firstAndLast;  // the names that page shows first and last
      std::function<void(std::vector<dns::RR>&)> edit;
      std::string host, type, served;  // a record the save changes, what named then answers
    };
    // The returned function copies the two pointers, not the text. That works because the callers
    // pass string literals, which live on after setContent has returned and while the cases are
    // run.
    auto setContent = [](const char* host, const char* content) {
      return [=](std::vector<dns::RR>& rows) {
        for (dns::RR& rr : rows)
          if (rr.Name == host) rr.Content = content;
      };
    };
    // The cases build on one another. The second adds host131, which is why page 3 ends with it in
    // the last case. The search is in capitals yet finds host12 and host120 to host129, eleven
    // rows, with host12 first in natural order.
    const Case cases[] = {
        {"the first save, on page 1",
         "",
         {"host1", "host50"},
         setContent("host2", "203.0.113.2"),
         "host2",
         "A",
         "203.0.113.2"},
        {"the second save, with a record added",
         "",
         {"host1", "host50"},
         [](std::vector<dns::RR>& rows) {
           rows[2].Content = "203.0.113.3";
           rows.push_back({.Name = "host131", .Type = "TXT", .TTL = 300, .Content = "\"new\""});
         },
         "host131",
         "TXT",
         "\"new\""},
        {"a save on page 2",
         "?page=2",
         {"host51", "host100"},
         setContent("host60", "203.0.113.60"),
         "host60",
         "A",
         "203.0.113.60"},
        {"a search, then a save",
         "?q=HOST12",
         {"host12", "host129"},
         setContent("host125", "203.0.113.125"),
         "host125",
         "A",
         "203.0.113.125"},
        {"a record deleted on page 3",
         "?page=3",
         {"host101", "host131"},
         [](std::vector<dns::RR>& rows) {
           // The row is left out of the posted list while the shown list still names it, which is
           // how a deletion is told from a record on another page. named then has no answer for
           // host110, hence the empty served value.
           std::erase_if(rows, [](const dns::RR& rr) { return rr.Name == "host110"; });
         },
         "host110",
         "A",
         ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Reply shown = d.get(d.alice, page + c.query);
      ASSERT_EQ(shown.status, 200);
      std::vector<dns::RR> rows = editorRows(shown);
      ASSERT_FALSE(rows.empty());
      // The first and last names fix both the bounds of the page and its natural order: a string
      // sort of these hosts would not start with host1 and end with host50.
      EXPECT_EQ((std::vector<std::string>{rows.front().Name, rows.back().Name}), c.firstAndLast);
      EXPECT_LE(rows.size(), 50u);
      // What the zone should hold after: the page's records replaced by the edited ones.
      std::vector<std::string> want = editableSet(d.m, zone);
      // The rows must be taken out before the edit, while their text still equals what the zone
      // holds. The edited rows are added after it, so the expected set is the old zone with just
      // this page's part exchanged.
      for (const dns::RR& rr : rows)
        std::erase(want, fmt::format("{} {} {} {}", rr.Name, rr.Type, rr.TTL, rr.Content));
      c.edit(rows);
      for (const dns::RR& rr : rows)
        want.push_back(fmt::format("{} {} {} {}", rr.Name, rr.Type, rr.TTL, rr.Content));
      std::sort(want.begin(), want.end());
      // Has to be read before the post, because it is the base for the expected serial. Read
      // afterwards, it could already be the new one.
      std::string serial = servedSerial(zone);

      // The shown list limits the save to the records of this page. A post without it replaces the
      // whole editable set, which here would drop the records of the other pages.
      Reply saved = d.post(d.alice, page + c.query,
                           "action=apply-records&records=" + q(recordsJSON(rows)) +
                               "&shown=" + q(shownField(shown)));
      EXPECT_EQ(saved.status, 303) << saved.body;
      // The redirect goes back to the query the save was posted to, so the user lands on the same
      // page or search again, with the search text in the case it was typed.
      EXPECT_EQ(saved.header.Get("Location"), page + (c.query.empty() ? "" : c.query));
      EXPECT_EQ(editableSet(d.m, zone), want);
      // One save must raise the serial by exactly one. The helper waits because named may still
      // answer with the old serial for a moment after the reply to the post.
      EXPECT_EQ(servedSerialOnceAt(zone, std::to_string(std::stoull(serial) + 1)),
                std::to_string(std::stoull(serial) + 1));
      // A found record is printed with a newline after it, an absent one as nothing at all, so the
      // newline must not be added to an empty expectation.
      EXPECT_EQ(dns::testing::Dig(c.host + "." + zone, c.type),
                c.served.empty() ? "" : c.served + "\n");
      // The quiet option leaves the echoed exit code as the only output, so comparing the whole
      // capture also fails when the tool prints something unexpected.
      EXPECT_EQ(dns::testing::Capture("named-checkzone -q " + zone + " " +
                                      dns::bindProvider::masterFile(zone) + "; echo rc=$?"),
                "rc=0\n");
    }
  });
}

// The editor's view of a real zone follows every change of it: a save through the panel, the
// file rewritten outside the panel (same size, same second), and the zone deleted and made
// again under its name; each change shown at the first view after it and at the second.
TEST(DomainsPages, TheEditorShowsTheRealZoneAsItIsAfterEachChange) {
  withBindPanel([](DomainsPanel& d) {
    const std::string zone = "viewed.test", page = "/app/domains/viewed.test";
    const std::string file = dns::bindProvider::masterFile(zone);
    ASSERT_TRUE(d.m.CreateMasterZone(zone, "alice"));
    ASSERT_TRUE(d.m.ApplyRecords(
        zone, {{.Name = "www", .Type = "A", .TTL = 300, .Content = "198.51.100.1"},
               {.Name = "mail", .Type = "A", .TTL = 300, .Content = "198.51.100.2"}}));
    // Gives the rows in the editor's own order, so the expected lists name mail before www even
    // though www was applied first.
    auto shownNow = [&] {
      std::vector<std::string> out;
      for (const dns::RR& rr : editorRows(d.get(d.alice, page)))
        out.push_back(rr.Name + " " + rr.Content);
      return out;
    };
    // Opens the page again just before posting, so that the shown list matches what the zone holds
    // at that moment. A list kept from before an earlier change would be refused as out of date.
    auto save = [&](const std::string& records) {
      Reply opened = d.get(d.alice, page);
      Reply r =
          d.post(d.alice, page,
                 "action=apply-records&records=" + q(records) + "&shown=" + q(shownField(opened)));
      EXPECT_EQ(r.status, 303) << r.body;
    };

    struct Case {
      const char* name;
      std::function<void()> change;
      std::vector<std::string> want;
    };
    // The changes run inside the loop below, not while this table is built, and each starts from
    // the zone the one before it left. They capture the locals above by reference, which is fine
    // as long as the table is used within this scope.
    const Case cases[] = {
        {"the first view", [] {}, {"mail 198.51.100.2", "www 198.51.100.1"}},
        {"a save through the panel",
         [&] {
           save(R"([{"name":"www","type":"A","ttl":300,"content":"198.51.100.3"},)"
                R"({"name":"mail","type":"A","ttl":300,"content":"198.51.100.2"}])");
         },
         {"mail 198.51.100.2", "www 198.51.100.3"}},
        {"the file rewritten outside the panel, of the same size within the same second",
         [&] {
           // The old times are taken before the file is written, because they are put back
           // afterwards, apart from one nanosecond.
           struct stat was {};
           ASSERT_EQ(::stat(file.c_str(), &was), 0);
           std::string text = base::ReadFile(file).value_or("");
           size_t at = text.find("198.51.100.3");
           ASSERT_NE(at, std::string::npos) << text;
           // Both addresses are twelve characters long, so the file keeps its size. The serial in
           // it stays the same as well, so neither of the two gives the change away.
           text.replace(at, 12, "198.51.100.4");
           // The temporary stream is flushed and closed at the end of this statement. That has to
           // happen before the times are set below, or the late write would move the modification
           // time again.
           std::ofstream(file, std::ios::trunc) << text;
           // Keeps the second of the old modification time and moves only the nanoseconds, so a
           // comparison of size and whole seconds would see no change. The remainder keeps the
           // value in range: 999999999 becomes 0, which still differs from the old one.
           struct timespec same[2] = {
               was.st_atim,
               {.tv_sec = was.st_mtim.tv_sec, .tv_nsec = (was.st_mtim.tv_nsec + 1) % 1000000000}};
           ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), same, 0), 0);
         },
         {"mail 198.51.100.2", "www 198.51.100.4"}},
        {"the zone deleted and made again under the same name",
         [&] {
           // The new zone has the same name and the same file path but no editable records, so the
           // expected rows are empty. Rows remembered under the name alone would show up here as
           // www and mail.
           EXPECT_EQ(d.post(d.alice, "/app/domains", "action=delete-zone&name=" + zone).status,
                     303);
           EXPECT_EQ(d.post(d.alice, "/app/domains", "action=create-zone&name=" + zone).status,
                     303);
         },
         {}},
        {"the zone made again, saved",
         [&] { save(R"([{"name":"www","type":"A","ttl":300,"content":"198.51.100.5"}])"); },
         {"www 198.51.100.5"}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      c.change();
      EXPECT_EQ(shownNow(), c.want);
      // Asked twice because the first view after a change and a repeated one may be answered in
      // different ways, and both must give the same rows.
      EXPECT_EQ(shownNow(), c.want);
      EXPECT_EQ(dns::testing::Capture("named-checkzone -q " + zone + " " + file + "; echo rc=$?"),
                "rc=0\n");
    }
  });
}

// The rows of the page's table of records the panel manages, as "name type content".
std::vector<std::string> managedRows(const Reply& r) {
  // Matches one table row of four cells: name, type, TTL and content. The TTL is matched but not
  // captured. The cells are returned as they stand in the HTML, so a value with special characters
  // would still be escaped.
  static const Regex row(
      R"(<tr><td class="mono">([^<]*)</td><td>([^<]*)</td><td>[^<]*</td><td class="mono">([^<]*)</td></tr>)");
  std::vector<std::string> out;
  for (const auto& g : row.SearchAll(r.body)) out.push_back(g[1] + " " + g[2] + " " + g[3]);
  return out;
}

// The records the panel manages follow the zone's nameservers at each view: the panel's, the
// zone's own with their glue, and the panel's again; the editor keeps the account's records
// through each switch, and the page shows what the real zone file holds.
TEST(DomainsPages, TheManagedRecordsFollowASwitchToTheZonesOwnNameserversAndBack) {
  withBindPanel([](DomainsPanel& d) {
    const std::string zone = "own-ns.test", page = "/app/domains/own-ns.test";
    const std::string file = dns::bindProvider::masterFile(zone);
    ASSERT_TRUE(d.m.CreateMasterZone(zone, "alice"));
    ASSERT_TRUE(d.m.ApplyRecords(
        zone, {{.Name = "www", .Type = "A", .TTL = 300, .Content = "198.51.100.1"}}));
    auto lockedInFile = [&] {
      const std::vector<std::string> editable = d.rows(zone);
      std::vector<std::string> out;
      for (const std::string& rr : d.rows(zone, /*lockedToo=*/true))
        if (std::ranges::find(editable, rr) == editable.end()) out.push_back(rr);
      std::sort(out.begin(), out.end());
      return out;
    };

    struct Case {
      const char* name;
      std::string action;  // posted by the administrator on the zone's page ("": none)
      std::vector<std::string> managed;
    };
    const std::vector<std::string> panels = {"@ NS ns1.panel.test.", "@ NS ns2.panel.test."};
    // The glue for the zone's own names has the addresses the constructor gave to the panel's two
    // nameservers. The list is written in sorted order, because both sides of the comparison are
    // sorted.
    const std::vector<std::string> own = {"@ NS ns1.own-ns.test.", "@ NS ns2.own-ns.test.",
                                          "ns1 A 192.0.2.1", "ns2 A 192.0.2.2"};
    // The switch to the zone's own nameservers is made twice, with the way back between, so
    // something left over from the first round would show as an extra or absent record in the
    // second.
    const Case cases[] = {
        {"the panel's nameservers", "", panels},
        {"the zone's own", "action=vanity-ns", own},
        {"the panel's again", "action=vanity-ns-clear", panels},
        {"the zone's own again", "action=vanity-ns", own},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (!c.action.empty()) {
        Reply done = d.post(d.admin, page, c.action);
        EXPECT_EQ(done.status, 303) << done.body;
        // A refused action also answers 303 and says so only by err in the Location, so the status
        // above cannot tell success from failure.
        EXPECT_EQ(done.header.Get("Location").find("err="), std::string::npos)
            << done.header.Get("Location");
      }
      EXPECT_EQ(lockedInFile(), c.managed);
      for (int view = 0; view < 2; ++view) {
        Reply r = d.get(d.alice, page);
        ASSERT_EQ(r.status, 200);
        std::vector<std::string> managed;
        // The page's table includes the SOA, while rows leaves it out of the list taken from the
        // zone. It is dropped here so that the two can be compared with the same expectation.
        for (const std::string& rr : managedRows(r))
          if (rr.find(" SOA ") == std::string::npos) managed.push_back(rr);
        std::sort(managed.begin(), managed.end());
        EXPECT_EQ(managed, c.managed);
        std::vector<std::string> editable;
        for (const dns::RR& rr : editorRows(r)) editable.push_back(rr.Name + " " + rr.Content);
        EXPECT_EQ(editable, (std::vector<std::string>{"www 198.51.100.1"}));
      }
      EXPECT_EQ(dns::testing::Capture("named-checkzone -q " + zone + " " + file + "; echo rc=$?"),
                "rc=0\n");
    }
  });
}

// Each view reads the engine record as it is then, the zone's file unchanged: with the engine
// gone the page says so and offers no rows, and with it back the records are shown again.
TEST(DomainsPages, TheEditorFollowsTheDNSEngineGoingAndComingBack) {
  withBindPanel([](DomainsPanel& d) {
    ASSERT_TRUE(d.m.CreateMasterZone("alice.test", "alice"));
    ASSERT_TRUE(d.m.ApplyRecords(
        "alice.test", {{.Name = "www", .Type = "A", .TTL = 300, .Content = "198.51.100.1"}}));
    // A copy taken while the engine is still there. The last case saves exactly this record again,
    // so engine, mode and service return unchanged.
    const dns::Record engine = *d.m.Installed();
    struct Case {
      const char* name;
      std::function<void()> change;
      std::vector<std::string> want;  // the editor's rows, as "name content"
      bool saysNoEngine = false;
    };
    const Case cases[] = {
        {"with the engine", [] {}, {"www 198.51.100.1"}},
        {"the engine gone",
         [&] { ASSERT_TRUE(d.p.srv->store->Delete("dns", "server")); },
         {},
         true},
        {"the engine back",
         [&] { ASSERT_TRUE(state::Save(*d.p.srv->store, "dns", "server", engine)); },
         {"www 198.51.100.1"}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      c.change();
      for (int view = 0; view < 2; ++view) {
        // The page answers 200 even without an engine, and its editor element is still present
        // with no rows, since editorRows fails the test when the element is absent.
        Reply r = d.get(d.alice, "/app/domains/alice.test");
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(has(r, "no DNS engine is active"), c.saysNoEngine);
        std::vector<std::string> rows;
        for (const dns::RR& rr : editorRows(r)) rows.push_back(rr.Name + " " + rr.Content);
        EXPECT_EQ(rows, c.want);
      }
    }
  });
}

// A save refused on page 3 opens page 3 again with the rows as submitted; mended, the save
// from that page still replaces what the page first showed. A save over records changed
// elsewhere since the page opened changes nothing.
TEST(DomainsPages, ARefusedPageSaveOpensItsPageAgainAndAStalePageChangesNothing) {
  DomainsPanel d;
  const std::string zone = "alice.test", page = "/app/domains/alice.test";
  ASSERT_TRUE(d.m.CreateMasterZone(zone, "alice"));
  std::vector<dns::RR> seed;
  // 120 records make pages of 50, 50 and 20, so page 3 runs from host101 to host120 and index 4 on
  // it is host105, the row the cases edit.
  for (int i = 1; i <= 120; ++i)
    seed.push_back({.Name = "host" + std::to_string(i),
                    .Type = "A",
                    .TTL = 300,
                    .Content = "198.51.100." + std::to_string(i)});
  ASSERT_TRUE(d.m.ApplyRecords(zone, seed));
  Reply third = d.get(d.alice, page + "?page=3");
  std::vector<dns::RR> rows = editorRows(third);
  ASSERT_EQ(rows.size(), 20u);
  const std::string shown = shownField(third);
  // Serves as the expected zone for the three refusals and later as the base for the accepted
  // save, which is valid because none of the refusals may change anything.
  std::vector<std::string> before = editableSet(d.m, zone);

  struct Case {
    const char* name;
    std::string content;  // of host105 in the save
    std::string shown;    // what the save says the page showed
    int status;
    std::string message;
  };
  // Stands for a page opened before someone else changed host101: the shown list names an address
  // for it that the zone does not have, so the save no longer fits the zone.
  std::vector<dns::RR> gone = rows;
  gone[0].Content = "192.0.2.99";  // a record the zone does not hold
  const Case cases[] = {
      {"a record the manager refuses", "300.1.1.1", shown, 200, "300.1.1.1"},
      {"a page whose records changed since", "203.0.113.5", recordsJSON(gone), 200,
       "changed since this page was opened"},
      {"an unreadable list of what was shown", "203.0.113.5", "{}", 200,
       "The records could not be read (expected a list of records); nothing was changed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that the content put in by one case does not reach the next.
    std::vector<dns::RR> edited = rows;
    edited[4].Content = c.content;
    Reply r =
        d.post(d.alice, page + "?page=3",
               "action=apply-records&records=" + q(recordsJSON(edited)) + "&shown=" + q(c.shown));
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(has(r, c.message)) << r.body;
    EXPECT_EQ(editableSet(d.m, zone), before);
    // The page as posted, with the row to fix, and what the page showed to replace next.
    std::vector<dns::RR> back = editorRows(r);
    ASSERT_EQ(back.size(), 20u);
    // The refused value itself must come back, not the one in the zone, or the user would have to
    // type the row again.
    EXPECT_EQ(back[4].Content, c.content);
    EXPECT_TRUE(has(r, "Page 3 of 3"));
    EXPECT_TRUE(has(r, "action=\"/app/domains/alice.test?page=3\""));
    // Checked only where the posted list was the true one. The list of what was shown has to pass
    // through the refusal unchanged, because the next save from that page uses it to tell which
    // records to replace.
    if (c.shown == shown) EXPECT_EQ(shownField(r), shown);
  }
  // Mended on the page the refusal opened, and saved from it.
  Reply refused =
      d.post(d.alice, page + "?page=3",
             "action=apply-records&records=" +
                 q(R"([{"name":"host105","type":"A","ttl":300,"content":"300.1.1.1"}])") +
                 "&shown=" + q(shown));
  // Only one row was posted, so the refused page has one row while its shown list still has
  // twenty. The save that follows must therefore remove the other nineteen hosts of page 3.
  std::vector<dns::RR> mended = editorRows(refused);
  ASSERT_EQ(mended.size(), 1u);
  mended[0].Content = "203.0.113.105";
  Reply r = d.post(d.alice, page + "?page=3",
                   "action=apply-records&records=" + q(recordsJSON(mended)) +
                       "&shown=" + q(shownField(refused)));
  EXPECT_EQ(r.status, 303) << r.body;
  // The expected set is the 120 old records less the 20 that page 3 first showed, plus the mended
  // host105, which makes 101. Pages 1 and 2 must be untouched.
  std::vector<std::string> want(before.begin(), before.end());
  std::erase_if(want, [&](const std::string& row) {
    for (const dns::RR& rr : rows)
      if (row == fmt::format("{} {} {} {}", rr.Name, rr.Type, rr.TTL, rr.Content)) return true;
    return false;
  });
  want.push_back("host105 A 300 203.0.113.105");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(editableSet(d.m, zone), want);
}

// Checks which refusal wins when more than one would apply: first whether the plan allows zones,
// then the number of zones, and last the name itself.
TEST(DomainsPages, AnAccountsZoneChecksComeInOrder) {
  DomainsPanel d;
  model::Plan off;
  off.Name = "NoDNS";
  off.DNSZonesOff = true;
  ASSERT_TRUE(d.p.srv->plans->Save(off));
  model::Account carol;
  carol.Username = "carol";
  carol.Plan = "NoDNS";
  ASSERT_TRUE(state::Save(*d.p.srv->store, "accounts", "carol", carol));
  ASSERT_TRUE(d.m.CreateMasterZone("bob.test", "bob"));
  // Brings alice to the three zones her plan allows, so a further name, good or bad, meets the
  // limit.
  for (const char* z : {"a.test", "b.test", "c.test"})
    ASSERT_TRUE(d.m.CreateMasterZone(z, "alice"));

  struct Case {
    const char* user;
    const char* name;
    std::string want;  // the message; empty: created
  };
  const Case cases[] = {
      {"carol", "carol.test",
       "Your plan doesn't allow managing DNS zones — please contact the administrator."},
      // The limit comes before any name check.
      {"alice", "bob.test", "You've reached your DNS zone limit (3)."},
      {"bob", "a.test", ""},  // filled in below: ValidateUserZone's own text
      {"bob", " bob2.test ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call does more than its name says: when the checks pass, the zone exists afterwards with
    // that owner and with the spaces around its name removed. The lookup of bob2.test after the
    // loop relies on it.
    auto done = d.p.srv->domainsPages->userZoneCheck(c.name, c.user);
    std::string want = c.want;
    if (std::string(c.name) == "a.test") {
      // The expected text is asked from the manager itself, so the test holds that the message is
      // passed on unchanged without fixing its wording. a.test belongs to alice, so bob must be
      // refused.
      auto direct = d.m.ValidateUserZone("a.test", "bob");
      ASSERT_FALSE(direct);
      want = direct.error().message();
    }
    if (want.empty()) {
      EXPECT_TRUE(done) << done.error().message();
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), want);
  }
  EXPECT_EQ(d.m.ZoneMeta("bob2.test")->Owner, "bob");
  // The page carries the refusal back as err.
  Reply r = d.post(d.alice, "/app/domains", "action=create-zone&name=d.test");
  EXPECT_EQ(r.header.Get("Location"),
            "/app/domains?err=" + q("You've reached your DNS zone limit (3)."));
  EXPECT_TRUE(
      has(d.get(d.alice, r.header.Get("Location")), "You&#39;ve reached your DNS zone limit (3)."));
}

TEST(DomainsPages, TransferringAZoneStopsAtAnotherOwnersSites) {
  DomainsPanel d;
  ASSERT_TRUE(d.m.CreateMasterZone("alice.test", "alice"));
  // Only the first site blocks the transfer. It lies under alice.test once case and the final dot
  // are set aside. The second merely begins with the zone's name and the third is unrelated, so
  // neither may be named in the refusal.
  d.sites = {{"Shop.Alice.test.", "alice"}, {"alice.test.example", "bob"}, {"other.test", "bob"}};
  std::string settings = "/app/domains/alice.test?tab=settings";
  struct Case {
    const char* owner;
    std::string location;
    std::string wantOwner;
  };
  // The two dots in the expected message are right: one ends the site's name as it was given, the
  // other ends the sentence. The last owner arrives with a space on each side and must be
  // recognised as the present owner after trimming.
  const Case cases[] = {
      {"bob",
       settings + "&err=" +
           q("Can't transfer: alice.test still has site(s) owned by someone else: "
             "Shop.Alice.test.. Move or remove them first."),
       "alice"},
      {"", "", "alice"},                         // no owner is another owner too: same refusal
      {"+alice+", settings + "&ok=1", "alice"},  // the same owner: no blocker check
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner);
    Reply r = d.post(d.admin, "/app/domains/alice.test",
                     std::string("action=transfer-zone&owner=") + c.owner);
    EXPECT_EQ(r.status, 303);
    if (!c.location.empty()) {
      EXPECT_EQ(r.header.Get("Location"), c.location);
    } else {
      EXPECT_NE(r.header.Get("Location").find("&err="), std::string::npos);
    }
    EXPECT_EQ(d.m.ZoneMeta("alice.test")->Owner, c.wantOwner);
  }
  // With the blocking site now bob's, the sites under the zone belong to the new owner and the
  // same request goes through. No new panel is needed, because the list is read at each request.
  d.sites[0].second = "bob";
  Reply r = d.post(d.admin, "/app/domains/alice.test", "action=transfer-zone&owner=bob");
  EXPECT_EQ(r.header.Get("Location"), settings + "&ok=1");
  EXPECT_EQ(d.m.ZoneMeta("alice.test")->Owner, "bob");
  EXPECT_TRUE(has(d.get(d.admin, r.header.Get("Location")), "Owner updated."));
}

TEST(DomainsPages, AdministratorsListByAccountAndKeepSecondaryZonesReadOnly) {
  DomainsPanel d;
  ASSERT_TRUE(d.m.CreateMasterZone("alice.test", "alice"));
  // The three masters are parted by a comma with a space and by a newline with a space, the ways a
  // user may type them into one text field. The order is kept in the stored zone.
  Reply r = d.post(d.admin, "/app/domains",
                   "action=create-zone&type=slave&name=sec.test&masters=" +
                       q("192.0.2.50, 192.0.2.51\n 192.0.2.52"));
  EXPECT_EQ(r.header.Get("Location"), "/app/domains?flash=" + q("Zone sec.test created."));
  auto sec = d.m.ZoneMeta("sec.test");
  ASSERT_TRUE(sec);
  EXPECT_EQ(sec->Masters, (std::vector<std::string>{"192.0.2.50", "192.0.2.51", "192.0.2.52"}));
  ASSERT_TRUE(d.post(d.admin, "/app/domains", "action=create-zone&name=own.test").status == 303);

  // The value admin picks zones without an owning account. Both sec.test and own.test were created
  // with no owner given, while alice.test must not appear.
  r = d.get(d.admin, "/app/domains?user=admin");
  EXPECT_TRUE(has(r, "sec.test"));
  EXPECT_TRUE(has(r, "own.test"));
  EXPECT_FALSE(has(r, "/app/domains/alice.test"));
  r = d.get(d.admin, "/app/domains?user=alice");
  EXPECT_TRUE(has(r, "/app/domains/alice.test"));
  EXPECT_FALSE(has(r, "/app/domains/own.test"));
  r = d.get(d.admin, "/app/domains");
  EXPECT_TRUE(has(r, "/app/domains/alice.test"));
  EXPECT_TRUE(has(r, "/app/domains/own.test"));

  r = d.get(d.admin, "/app/domains/sec.test");
  EXPECT_EQ(r.status, 200);
  // A secondary zone gets its records from its masters, so its page shows them without the editor
  // and lists the master addresses instead.
  EXPECT_FALSE(has(r, "data-record-editor"));
  EXPECT_TRUE(has(r, "Records (from master)"));
  EXPECT_TRUE(has(r, "192.0.2.52"));
  r = d.post(d.admin, "/app/domains/sec.test", "action=retransfer");
  EXPECT_EQ(r.header.Get("Location"), "/app/domains/sec.test?tab=settings");

  // Only an administrator backs zones up into a home.
  r = d.post(d.alice, "/app/domains", "action=backup-to-home&user=alice");
  EXPECT_EQ(r.header.Get("Location"),
            "/app/domains?err=" + q("Only an administrator can back up a user's zones."));
  // Without an engine the page says where to install one.
  ASSERT_TRUE(d.p.srv->store->Delete("dns", "server"));
  EXPECT_TRUE(has(d.get(d.admin, "/app/domains"), "/app/dnssys?tab=engine"));
}

// The zone list is paged, searched (in names and owners) and in natural order on the server;
// an account sees only its own zones, an administrator the account it picked.
TEST(DomainsPages, ListsAPageOfZonesInNaturalOrder) {
  DomainsPanel d;
  // Writes the zone records straight into the store. The list works from these records, so no zone
  // content has to be created for the many rows.
  auto save = [&](const std::string& name, const std::string& owner) {
    dns::Zone zone;
    zone.Name = name;
    zone.Owner = owner;
    zone.Type = "master";
    ASSERT_TRUE(state::Save(*d.p.srv->store, "dnszones", name, zone));
  };
  for (int i = 1; i <= servertest::kListedRows; ++i)
    save("z" + std::to_string(i) + ".alice.test", "alice");
  // Has the same first label as one of alice's zones, so the search for z7. can find a row of
  // either account and shows whether the list is limited to the right one.
  save("z7.bob.test", "bob");

  servertest::ExpectPagedSearchedInNaturalOrder(
      [&](const std::string& query) { return d.get(d.alice, "/app/domains?" + query); }, "z",
      ".alice.test");
  servertest::ExpectPagedSearchedInNaturalOrder(
      [&](const std::string& query) { return d.get(d.admin, "/app/domains?user=alice&" + query); },
      "z", ".alice.test");

  // Keeps a reference to the cookie and a copy of the target. The cookies are members of d and
  // outlive the returned function; the target is a parameter that would be gone.
  auto as = [&](const std::string& cookie, std::string target) {
    return [&d, &cookie, target] { return d.get(cookie, target); };
  };
  // The two flags say whether z7.alice.test and z7.bob.test are expected, in the order of the two
  // names given at the end. The dot in the search keeps names such as z70 out.
  servertest::ExpectRowsSeen(
      {
          {"an account never finds another's zone", as(d.alice, "/app/domains?q=z7."), true, false},
          {"whatever account it names", as(d.alice, "/app/domains?user=bob&q=z7."), true, false},
          {"an administrator searches every zone", as(d.admin, "/app/domains?q=z7."), true, true},
          {"and by owner", as(d.admin, "/app/domains?q=bob"), false, true},
      },
      "z7.alice.test", "z7.bob.test");
  // The pager keeps the administrator's pick of an account.
  EXPECT_TRUE(has(d.get(d.admin, "/app/domains?user=alice"), "user=alice&amp;page=2"));
}

// Each row shows its zone's name, owner, type and signing, escaped where each lands (a link's
// path, text, an attribute); the owner column only to an administrator, who also sees the
// zones of the panel itself and of a suspended account as any other.
TEST(DomainsPages, EachRowShowsItsZoneAsTheOwnerAndTheAdministratorMaySeeIt) {
  DomainsPanel d;
  struct Zone {
    const char* name;
    const char* owner;
    const char* type;
    bool dnssec;
  };
  // The names are chosen to appear in a known order: copy, own, plain, q&a and signed. The last
  // entry of the table has characters with a meaning in HTML or in a link, so that wrong or absent
  // escaping changes the output.
  const Zone zones[] = {
      {"signed.test", "alice", "master", true},
      {"plain.test", "alice", "master", false},
      {"own.test", "", "master", true},
      {"copy.test", "bob", "slave", false},
      {"q&a<\"'>:x y%41.test", "alice", "master", false},
  };
  int key = 0;
  for (const Zone& z : zones) {
    dns::Zone zone;
    zone.Name = z.name;
    zone.Owner = z.owner;
    zone.Type = z.type;
    zone.DNSSEC = z.dnssec;
    // The store key is a plain counter and not the zone name, so the unusual characters never
    // become part of a key, and the page has to take the name from the record.
    ASSERT_TRUE(state::Save(*d.p.srv->store, "dnszones", "z" + std::to_string(++key), zone));
  }
  auto bob = state::Load<model::Account>(*d.p.srv->store, "accounts", "bob");
  ASSERT_TRUE(bob);
  bob->Suspended = true;
  ASSERT_TRUE(state::Save(*d.p.srv->store, "accounts", "bob", *bob));

  auto tableBody = [&](const std::string& cookie) {
    Reply r = d.get(cookie, "/app/domains");
    EXPECT_EQ(r.status, 200);
    size_t from = r.body.find("<tbody>"), to = r.body.find("</tbody>");
    EXPECT_NE(to, std::string::npos) << r.body;
    // Without a table the whole body is returned, so the failed comparison prints the page that
    // came instead.
    return to == std::string::npos ? r.body : r.body.substr(from, to - from);
  };
  // One name is escaped in two ways here. In the link's path the less-than sign becomes %3c and
  // the space %20, while in text and attributes it is written with HTML entities. The ampersand in
  // the path is an entity too, since the link stands in an attribute.
  EXPECT_EQ(tableBody(d.admin), R"(<tbody>
      <tr>
        <td><a href="/app/domains/copy.test">copy.test</a></td><td>bob</td>
        <td><span class="pill">slave</span></td>
        <td class="row-actions">
          <a class="btn sm" href="/app/domains/copy.test">Edit</a>
          <button type="submit" class="btn danger sm" form="domains-delete" name="name" value="copy.test" data-confirm="Delete the zone copy.test and all its records?">Delete<span class="sr-only"> copy.test</span></button>
        </td>
      </tr>
      <tr>
        <td><a href="/app/domains/own.test">own.test</a></td><td><span class="muted">admin</span></td>
        <td><span class="pill">master</span> <span class="pill on">DNSSEC</span></td>
        <td class="row-actions">
          <a class="btn sm" href="/app/domains/own.test">Edit</a>
          <button type="submit" class="btn danger sm" form="domains-delete" name="name" value="own.test" data-confirm="Delete the zone own.test and all its records?">Delete<span class="sr-only"> own.test</span></button>
        </td>
      </tr>
      <tr>
        <td><a href="/app/domains/plain.test">plain.test</a></td><td>alice</td>
        <td><span class="pill">master</span></td>
        <td class="row-actions">
          <a class="btn sm" href="/app/domains/plain.test">Edit</a>
          <button type="submit" class="btn danger sm" form="domains-delete" name="name" value="plain.test" data-confirm="Delete the zone plain.test and all its records?">Delete<span class="sr-only"> plain.test</span></button>
        </td>
      </tr>
      <tr>
        <td><a href="/app/domains/q&amp;a%3c%22%27%3e:x%20y%41.test">q&amp;a&lt;&#34;&#39;&gt;:x y%41.test</a></td><td>alice</td>
        <td><span class="pill">master</span></td>
        <td class="row-actions">
          <a class="btn sm" href="/app/domains/q&amp;a%3c%22%27%3e:x%20y%41.test">Edit</a>
          <button type="submit" class="btn danger sm" form="domains-delete" name="name" value="q&amp;a&lt;&#34;&#39;&gt;:x y%41.test" data-confirm="Delete the zone q&amp;a&lt;&#34;&#39;&gt;:x y%41.test and all its records?">Delete<span class="sr-only"> q&amp;a&lt;&#34;&#39;&gt;:x y%41.test</span></button>
        </td>
      </tr>
      <tr>
        <td><a href="/app/domains/signed.test">signed.test</a></td><td>alice</td>
        <td><span class="pill">master</span> <span class="pill on">DNSSEC</span></td>
        <td class="row-actions">
          <a class="btn sm" href="/app/domains/signed.test">Edit</a>
          <button type="submit" class="btn danger sm" form="domains-delete" name="name" value="signed.test" data-confirm="Delete the zone signed.test and all its records?">Delete<span class="sr-only"> signed.test</span></button>
        </td>
      </tr>
      )");
  // The same rows as alice sees them: no owner cell, and neither the zone of the panel itself nor
  // bob's.
  EXPECT_EQ(tableBody(d.alice), R"(<tbody>
      <tr>
        <td><a href="/app/domains/plain.test">plain.test</a></td>
        <td><span class="pill">master</span></td>
        <td class="row-actions">
          <a class="btn sm" href="/app/domains/plain.test">Edit</a>
          <button type="submit" class="btn danger sm" form="domains-delete" name="name" value="plain.test" data-confirm="Delete the zone plain.test and all its records?">Delete<span class="sr-only"> plain.test</span></button>
        </td>
      </tr>
      <tr>
        <td><a href="/app/domains/q&amp;a%3c%22%27%3e:x%20y%41.test">q&amp;a&lt;&#34;&#39;&gt;:x y%41.test</a></td>
        <td><span class="pill">master</span></td>
        <td class="row-actions">
          <a class="btn sm" href="/app/domains/q&amp;a%3c%22%27%3e:x%20y%41.test">Edit</a>
          <button type="submit" class="btn danger sm" form="domains-delete" name="name" value="q&amp;a&lt;&#34;&#39;&gt;:x y%41.test" data-confirm="Delete the zone q&amp;a&lt;&#34;&#39;&gt;:x y%41.test and all its records?">Delete<span class="sr-only"> q&amp;a&lt;&#34;&#39;&gt;:x y%41.test</span></button>
        </td>
      </tr>
      <tr>
        <td><a href="/app/domains/signed.test">signed.test</a></td>
        <td><span class="pill">master</span> <span class="pill on">DNSSEC</span></td>
        <td class="row-actions">
          <a class="btn sm" href="/app/domains/signed.test">Edit</a>
          <button type="submit" class="btn danger sm" form="domains-delete" name="name" value="signed.test" data-confirm="Delete the zone signed.test and all its records?">Delete<span class="sr-only"> signed.test</span></button>
        </td>
      </tr>
      )");
}

// The administrator's list of every zone keeps its natural order while the records stay the
// same, and follows each change of them: a zone added, renamed in its record, given to another
// owner and deleted; so does each account's part of it, picked by the administrator or seen by
// the account itself; pages made anew over the same store (a restart) list the same.
TEST(DomainsPages, TheWholeListFollowsTheZoneRecords) {
  DomainsPanel d;
  // Takes the store key apart from the zone name, so a case can rename a zone by saving a new name
  // under the old key. It returns the result so that a change can pass a failure on.
  auto save = [&](const std::string& record, const std::string& name, const std::string& owner) {
    dns::Zone zone;
    zone.Name = name;
    zone.Owner = owner;
    zone.Type = "master";
    return state::Save(*d.p.srv->store, "dnszones", record, zone);
  };
  // The zones the page lists, in its order, to the administrator or to an account.
  auto listed = [&](const std::string& query, const std::string& as = "") {
    std::string body = d.get(as.empty() ? d.admin : as, "/app/domains?" + query).body;
    // A name occurs several times in a row of the list, in links, the button and its text. Keeping
    // the first occurrence gives one entry per zone, in the order the page shows them.
    static const Regex zone(R"(z\d+\.test)");
    std::vector<std::string> out;
    for (const testkit::Groups& m : zone.SearchAll(body)) {
      if (std::find(out.begin(), out.end(), m[0]) == out.end()) out.push_back(m[0]);
    }
    return out;
  };
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<base::Result<void>()> change;
    Names all, bobs;
  };
  // The changes add up over the cases. After the rename the key z1.test holds the zone z30.test,
  // so the list must go by the name in the record. The first expected order, z1, z2, z10, differs
  // from a plain string sort, which would put z10 before z2.
  const Case cases[] = {
      {"added",
       [&]() -> base::Result<void> {
         TRY(save("z10.test", "z10.test", "alice"));
         TRY(save("z2.test", "z2.test", "bob"));
         return save("z1.test", "z1.test", "alice");
       },
       {"z1.test", "z2.test", "z10.test"},
       {"z2.test"}},
      {"renamed",
       [&] { return save("z1.test", "z30.test", "alice"); },
       {"z2.test", "z10.test", "z30.test"},
       {"z2.test"}},
      {"given to another owner",
       [&] { return d.m.Reassign("z10.test", "bob"); },
       {"z2.test", "z10.test", "z30.test"},
       {"z2.test", "z10.test"}},
      {"deleted",
       [&] { return d.p.srv->store->Delete("dnszones", "z2.test"); },
       {"z10.test", "z30.test"},
       {"z10.test"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.change());
    EXPECT_EQ(listed(""), c.all);
    EXPECT_EQ(listed("q=bob"), c.bobs) << "the owner is searched too";
    EXPECT_EQ(listed("user=bob"), c.bobs);
    EXPECT_EQ(listed("", d.bob), c.bobs) << "bob's own list";
    // Every zone in this test belongs to alice or bob, so what is not bob's must be hers. That
    // saves a third list in the table.
    Names alices;
    for (const std::string& z : c.all)
      if (std::find(c.bobs.begin(), c.bobs.end(), z) == c.bobs.end()) alices.push_back(z);
    EXPECT_EQ(listed("", d.alice), alices) << "alice's own list";
    EXPECT_EQ(listed("user=alice"), alices);
  }
  // New pages share nothing with the old ones but the store and the manager. The callbacks and
  // pauses are left at their defaults, since listing zones does not need them.
  d.p.srv->domainsPages = std::make_unique<DomainsPages>(DomainsPagesDeps{
      .dns = d.m, .kit = *d.p.srv->kit, .accounts = *d.p.srv->accounts, .cfg = d.p.srv->cfg});
  EXPECT_EQ(listed(""), (Names{"z10.test", "z30.test"}));
}

// Past fifty accounts the owner of a new zone is typed, with suggestions, and checked on the
// server as an option of the select was; up to fifty it stays a select.
TEST(DomainsPages, TheOwnerPickerIsASearchFieldPastFiftyAccounts) {
  DomainsPanel d;
  // The panel starts with alice and bob, far below the limit of fifty, so both are written into
  // the page as options.
  Reply few = d.get(d.admin, "/app/domains");
  EXPECT_TRUE(has(few, "<option value=\"alice\">alice</option>"));
  EXPECT_FALSE(has(few, "data-account-suggest"));

  // Sixty more accounts pass the limit. From here the names must not be written into the page as
  // options, which the check for shop37 confirms.
  for (int i = 1; i <= 60; ++i) d.p.AddAccount("shop" + std::to_string(i));
  Reply many = d.get(d.admin, "/app/domains");
  EXPECT_TRUE(has(many, "data-account-suggest=\"accounts\""));
  EXPECT_TRUE(has(many, "data-account-suggest=\"owners\""));
  EXPECT_TRUE(has(many, "id=\"dom-user\" name=\"user\""));
  EXPECT_TRUE(has(many, ">Show</button>")) << many.body;
  EXPECT_FALSE(has(many, "<option value=\"shop37\""));

  // The owner is now free text, so a name that is no account can reach the server. It has to be
  // refused before the zone is made, as the lookup below confirms.
  Reply refused = d.post(d.admin, "/app/domains", "action=create-zone&name=new.test&owner=nobody");
  EXPECT_EQ(refused.header.Get("Location"),
            "/app/domains?err=" + q("There is no account named nobody."));
  EXPECT_FALSE(d.m.ZoneMeta("new.test"));
  Reply made = d.post(d.admin, "/app/domains", "action=create-zone&name=new.test&owner=shop37");
  EXPECT_EQ(made.header.Get("Location"), "/app/domains?flash=" + q("Zone new.test created."));
  auto zone = d.m.ZoneMeta("new.test");
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->Owner, "shop37");
}

TEST(DomainsRecordsJSON, ReadsTheEditorsRowsAndRefusesAnythingElse) {
  struct Case {
    const char* text;
    bool ok;
    size_t rows;
  };
  // The TTL may be a number in quotes or absent, and unknown keys are ignored whatever they hold.
  // A word as TTL, an element that is not an object and a document that is not an array are
  // refused as a whole. The word null is refused too, although recordsJSON writes it for an empty
  // list.
  const Case cases[] = {
      {"[]", true, 0},
      {R"([{"name":"a","type":"A","ttl":"60","content":"192.0.2.1"}])", true, 1},
      {R"([{"name":"a","type":"TXT","content":"x","other":[1]}])", true, 1},
      {"null", false, 0},
      {"{}", false, 0},
      {"[1]", false, 0},
      {R"([{"ttl":"soon"}])", false, 0},
      {"[", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto rows = parseRecordsJSON(c.text);
    ASSERT_EQ(rows.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(rows->size(), c.rows);
    }
  }
  auto rows = parseRecordsJSON(R"([{"name":"a","type":"A","ttl":"60","content":"192.0.2.1"}])");
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].TTL, 60);
  // A TTL read from a string is written back as a number, so reading and writing brings the
  // editor's rows into one form.
  EXPECT_EQ(recordsJSON(*rows), R"([{"name":"a","type":"A","ttl":60,"content":"192.0.2.1"}])");
  EXPECT_EQ(recordsJSON({}), "null");
  // Text that could end the script element it stands in is written as escapes.
  EXPECT_EQ(
      recordsJSON({{.Name = "x", .Type = "TXT", .Content = "\"</script><b>&\""}}),
      R"([{"name":"x","type":"TXT","ttl":0,"content":"\"\u003c/script\u003e\u003cb\u003e\u0026\""}])");
  EXPECT_EQ(splitMasters(" 192.0.2.1,,192.0.2.2 \n192.0.2.3\n"),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
}

// The names of an archive's entries, through tar itself.
std::string tarList(const std::string& bytes, const httpd::httptest::TempDir& dir) {
  std::string path = dir / "archive.tar.gz";
  // The path is the same at each call, so a later archive overwrites the earlier one. Binary mode
  // keeps the compressed bytes as they are, and the temporary stream is closed before tar opens
  // the file.
  std::ofstream(path, std::ios::binary) << bytes;
  return httpd::httptest::RunCommand("tar -tzf " + path).out;
}

TEST(DNSBackupPages, AnAccountDownloadsAndRestoresOnlyItsOwnZones) {
  DomainsPanel d;
  ASSERT_TRUE(d.m.CreateMasterZone("alice.test", "alice"));
  ASSERT_TRUE(d.m.ApplyRecords("alice.test", {{"www", "A", 0, "192.0.2.10"}}));
  ASSERT_TRUE(d.m.CreateMasterZone("bob.test", "bob"));
  ASSERT_TRUE(d.m.ApplyRecords("bob.test", {{"www", "A", 0, "192.0.2.10"}}));

  // "user" counts for administrators only.
  Reply r = d.get(d.alice, "/app/domains?backup=1&user=bob");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/gzip");
  EXPECT_TRUE(
      r.header.Get("Content-Disposition").starts_with("attachment; filename=\"dns-backup-"));
  EXPECT_EQ(tarList(r.body, d.p.tmp), "zones/alice.test.zone\nmanifest.json\n");
  r = d.get(d.admin, "/app/domains?backup=1");
  EXPECT_EQ(tarList(r.body, d.p.tmp),
            "zones/alice.test.zone\nzones/bob.test.zone\nmanifest.json\n");

  // An archive with both zones and two new ones, one over alice's limit of three.
  ASSERT_TRUE(d.m.CreateMasterZone("new1.test", "x"));
  ASSERT_TRUE(d.m.CreateMasterZone("new2.test", "x"));
  ASSERT_TRUE(d.m.CreateMasterZone("new3.test", "x"));
  auto archive =
      d.m.BackupArchive({"alice.test", "bob.test", "new1.test", "new2.test", "new3.test"}, false);
  ASSERT_TRUE(archive);
  // The three zones were needed only to get into the archive. Deleted again, they can come back
  // only through the restore, which then has to create them.
  for (const char* z : {"new1.test", "new2.test", "new3.test"}) ASSERT_TRUE(d.m.DeleteZone(z));
  ASSERT_TRUE(d.m.ApplyRecords("alice.test", {{"www", "A", 0, "192.0.2.99"}}));
  ASSERT_TRUE(d.m.ApplyRecords("bob.test", {{"www", "A", 0, "192.0.2.77"}}));
  std::string file = d.p.tmp / "upload.tar.gz";
  std::ofstream(file, std::ios::binary) << *archive;

  // The upload is sent as a multipart form, with the token as a field of its own, which is why it
  // goes through Do directly and not through post.
  r = d.p.Do("POST", "/app/domains/restore",
             {"-H", "Cookie: " + d.alice, "-F", "csrf=" + d.p.CSRF(d.alice), "-F",
              "action=restore-inspect", "-F", "file=@" + file});
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "(belongs to another account)")) << r.body;
  EXPECT_TRUE(has(r, "value=\"alice.test\" checked"));
  EXPECT_FALSE(has(r, "value=\"bob.test\""));  // not offered
  EXPECT_TRUE(has(r, "Records replaced"));
  EXPECT_TRUE(has(r, "Created from the archive"));

  // The form holds what a client may send, not what the page offered: bob.test is named although
  // it had no checkbox, so the restore must check the owner again. ALICE.test must match the zone
  // in the archive in spite of its capitals.
  std::string form = "action=restore-apply&archive=" + q(base::Base64Encode(*archive)) +
                     "&zone=ALICE.test&zone=bob.test&zone=new1.test&zone=new2.test&zone=new3.test";
  r = d.post(d.alice, "/app/domains/restore", form);
  ASSERT_EQ(r.status, 303);
  std::string loc = httpd::QueryUnescape(r.header.Get("Location")).value_or("");
  // Alice starts with one zone, and new1 and new2 bring her to three, so new3 meets the limit. The
  // three restored are alice.test, new1.test and new2.test. A zone that is skipped does not stop
  // the others.
  EXPECT_EQ(loc,
            "/app/domains?flash=Restored 3 zone(s). Skipped: bob.test (belongs to another "
            "account); new3.test: You've reached your DNS zone limit (3).");
  EXPECT_EQ(d.rows("alice.test"), std::vector<std::string>{"www A 192.0.2.10"});
  EXPECT_EQ(d.rows("bob.test"), std::vector<std::string>{"www A 192.0.2.77"});
  ASSERT_TRUE(d.m.ZoneMeta("new1.test"));
  // The zone had the owner x when it was archived. Restored by alice, it must belong to her.
  EXPECT_EQ(d.m.ZoneMeta("new1.test")->Owner, "alice");
  EXPECT_FALSE(d.m.ZoneMeta("new3.test"));

  // The form of each refusal lacks one more thing down the list: the archive, then a chosen zone,
  // then readable content. The last archive is valid Base64, so it gets as far as the gzip check.
  struct Refusal {
    std::string form, want;
  } refusals[] = {
      {"action=restore-apply&archive=&zone=alice.test", "Missing archive — upload it again."},
      {"action=restore-apply&archive=" + q(base::Base64Encode(*archive)),
       "Select at least one zone to restore."},
      {"action=restore-apply&archive=" + q(base::Base64Encode("not gzip")) + "&zone=alice.test",
       "not a valid backup archive (gzip)"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.want);
    r = d.post(d.alice, "/app/domains/restore", c.form);
    EXPECT_EQ(httpd::QueryUnescape(r.header.Get("Location")).value_or(""),
              "/app/domains?err=" + c.want);
  }
  r = d.p.Do("POST", "/app/domains/restore",
             {"-H", "Cookie: " + d.alice, "-F", "csrf=" + d.p.CSRF(d.alice), "-F",
              "action=restore-inspect"});
  EXPECT_TRUE(has(r, "Choose a backup file (.tar.gz).")) << r.body;
}

// Makes a backup as an administrator, checks the resulting file, and then repeats the request with
// a link where the backup directory was.
TEST(DNSBackupPages, TheCopyIntoAHomeIsTheAccountsAndFollowsNoLink) {
  DomainsPanel d;
  // "nobody" stands for an account with a system user.
  std::filesystem::path home = d.p.tmp / "home-nobody", elsewhere = d.p.tmp / "elsewhere";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(elsewhere);
  model::Account a;
  a.Username = "nobody";
  a.Home = home.string();
  ASSERT_TRUE(state::Save(*d.p.srv->store, "accounts", "nobody", a));
  ASSERT_TRUE(d.m.CreateMasterZone("nobody.test", "nobody"));

  // Alice is refused before the named account matters. The administrator's request right after has
  // the same form, so only the role differs.
  Reply r = d.post(d.alice, "/app/domains", "action=backup-to-home&user=nobody");
  EXPECT_TRUE(httpd::QueryUnescape(r.header.Get("Location"))
                  .value_or("")
                  .ends_with("err=Only an administrator can back up a user's zones."));
  r = d.post(d.admin, "/app/domains", "action=backup-to-home&user=nobody");
  std::string loc = httpd::QueryUnescape(r.header.Get("Location")).value_or("");
  ASSERT_TRUE(
      loc.starts_with("/app/domains?flash=Backed up 1 zone(s) for nobody to "
                      "~/dns-backups/dns-backup-"))
      << loc;
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(home / "dns-backups")) {
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    // The group may read the file and others may not. The owner must be the account's user, uid
    // 65534 for nobody on common Linux systems, and not the user the panel runs as, or the account
    // could not manage its own copy.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(tarList(base::ReadFile(e.path()).value_or(""), d.p.tmp),
              "zones/nobody.test.zone\nmanifest.json\n");
    ++files;
  }
  // The checks inside the loop would pass unseen over an empty directory, so the count matters. It
  // also shows that no temporary file was left beside the backup.
  EXPECT_EQ(files, 1);

  std::filesystem::remove_all(home / "dns-backups");
  // The account can change its own home, so the directory's name may turn out to be a link.
  // Writing through it would put the file outside the home, which is why the request has to fail
  // and elsewhere has to stay empty.
  std::filesystem::create_directory_symlink(elsewhere, home / "dns-backups");
  r = d.post(d.admin, "/app/domains", "action=backup-to-home&user=nobody");
  EXPECT_TRUE(httpd::QueryUnescape(r.header.Get("Location"))
                  .value_or("")
                  .ends_with("err=~/dns-backups exists and is not a directory"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  // An account without zones gets an error and not an empty archive. In this test alice was never
  // given one.
  r = d.post(d.admin, "/app/domains", "action=backup-to-home&user=alice");
  EXPECT_TRUE(httpd::QueryUnescape(r.header.Get("Location"))
                  .value_or("")
                  .ends_with("err=alice has no zones to back up"));
}

}  // namespace
}  // namespace panel::server
