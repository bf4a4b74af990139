/*
 * Tests the allow-list, expiry and search functions directly, then drives the page through
 * handleAPIPage with posted forms and queries. The AdminPage fixture swaps the renderer for one
 * that keeps the template name and body. A test therefore reads a redirect from the recorder, and
 * a rendered error, notice or page number from the captured body. A redirect leaves the captured
 * body as the last render set it, so Field is meaningful only after a request that rendered.
 */
#include "internal/server/access/api_page.h"

#include <gtest/gtest.h>

#include "internal/server/access/apikey_testing.h"

namespace panel::server {
namespace {

using apikeytest::Recorder;
using apikeytest::Request;
using apikeytest::Root;

TEST(APIPageCIDR, ListParsingValidationAndLockOut) {
  EXPECT_EQ(parseCIDRList(" 10.0.0.1,10.0.0.2\r\n\n2001:db8::/32\t10.0.0.1 "),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "2001:db8::/32", "10.0.0.1"}));
  // Both later entries are bad, and the one that comes first is named: an IPv4 prefix ends at 32.
  EXPECT_EQ(firstInvalidCIDR({"10.0.0.1", "10.0.0.0/33", "word"}), "10.0.0.0/33");
  EXPECT_EQ(firstInvalidCIDR({"::1", "fd00::/8", "word"}), "word");
  EXPECT_EQ(firstInvalidCIDR({"192.0.2.0/24"}), "");

  std::vector<std::string> own = {"192.0.2.10", "198.51.100.7"};
  EXPECT_EQ(serverAddressesOutside({"203.0.113.0/24"}, own), "198.51.100.7");
  // One covered candidate is enough, even though neither own address is in the list.
  EXPECT_EQ(serverAddressesOutside({"203.0.113.0/24", "127.0.0.1"}, own), "");
  EXPECT_EQ(serverAddressesOutside({"127.0.0.0/8"}, {}), "");
  // Without own addresses loopback is the only candidate, and so also the last.
  EXPECT_EQ(serverAddressesOutside({"192.0.2.0/24"}, {}), "127.0.0.1");
  // Single entries cover by their text only.
  EXPECT_FALSE(cidrListCovers({"127.000.0.1"}, "127.0.0.1"));
}

TEST(APIPageExpiry, DaysFromNow) {
  base::Time now = base::Time::FromUnix(1'760'000'000);
  EXPECT_TRUE(apiKeyExpiry("", now).first.IsZero());
  EXPECT_TRUE(apiKeyExpiry(" 0 ", now).first.IsZero());
  for (const char* bad : {"1.5", "-3", "ten"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(apiKeyExpiry(bad, now).second,
              "Expiry must be a number of days (or empty for no expiry).");
  }
  auto [later, err] = apiKeyExpiry("2", now);
  EXPECT_EQ(err, "");
  // Compared as local clock time because the expiry counts calendar days: 48 hours added across a
  // daylight-saving change would land on another hour.
  base::Time::Civil a = now.Local().ToCivil(), b = later.Local().ToCivil();
  EXPECT_EQ(b.hour, a.hour);
  EXPECT_EQ(b.minute, a.minute);
  EXPECT_GT(later, now);
}

TEST(APIPageSearch, IgnoresCase) {
  auto row = [](std::string id, std::string owner, std::string label) {
    APIKeyRow r;
    r.ID = std::move(id);
    r.Owner = std::move(owner);
    r.Label = std::move(label);
    return r;
  };
  std::vector<APIKeyRow> rows = {row("1", "alice", "ci deploy"), row("2", "CIara", "x"),
                                 row("3", "bob", "backup")};
  // The search text has to be trimmed as well as case-folded, since " ci " with its blanks occurs
  // in no row. Row 1 then matches by label and row 2 by owner.
  auto found = filterAPIKeys(rows, " CI ");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].ID, "1");
  EXPECT_EQ(found[1].ID, "2");
  EXPECT_EQ(filterAPIKeys(rows, "").size(), 3u);
}

// The page over the stores of Root, with fixed accounts and server addresses and the fixture's own
// clock.
class AdminPage : public Root {
 public:
  AdminPage() {
    APIPageDeps d;
    d.cfg = &cfgStore;
    d.store = store.get();
    d.keys = keys.get();
    // Nothing is written to the response here; a test sees a rendered page only through these two
    // members.
    d.render = [this](httpd::ResponseWriter&, std::string_view name, const web::Page& page) {
      rendered = std::string(name);
      body = page.Body;
    };
    d.accountNames = [] { return std::vector<std::string>{"alice"}; };
    d.serverIPs = [] { return std::vector<std::string>{"192.0.2.10", "198.51.100.7"}; };
    d.now = [this] { return now; };
    page = std::make_unique<APIPage>(std::move(d));
  }
  // Administrator rights come from the page frame alone, so no session is needed to post as either
  // kind of user.
  Recorder Post(const std::string& form, bool admin = true) {
    auto r = Request("POST", "/app/api", form);
    web::Page frame;
    frame.IsAdmin = admin;
    Recorder rec;
    page->handleAPIPage(rec, *r, frame);
    return rec;
  }
  // A missing key and a value that is not text both give "", so an empty result does not prove
  // that the field was there.
  std::string Field(std::string_view key) const {
    const tmpl::Value* v = body.Find(key);
    return v && v->IsText() ? v->AsString() : "";
  }

  // Holds pointers into the Root base, which is destroyed after this member.
  std::unique_ptr<APIPage> page;
  std::string rendered;
  tmpl::Value body;
};

TEST(APIPage, SettingsSaveRules) {
  AdminPage p;
  // The cases share one fixture and run in order; only the last one saves, and the checks after
  // the loop read its result. The third shows that entries are validated even while the API is
  // being switched off.
  struct Case {
    const char* name;
    std::string form;
    std::string err;  // "" means saved
  } cases[] = {
      {"on with empty list", "action=api-settings&enabled=1&allowed_cidrs=",
       "Add at least one allowed network before enabling the API."},
      {"on and locked out", "action=api-settings&enabled=1&allowed_cidrs=203.0.113.0%2F24",
       "This server's own address 198.51.100.7 is not in the allow-list \u2014 the panel would "
       "be locked out of its own API. Add it, or a network containing it."},
      {"off with an invalid entry", "action=api-settings&allowed_cidrs=10.0.0.0%2F33",
       "Not a valid IP or CIDR: 10.0.0.0/33"},
      {"on with loopback",
       "action=api-settings&enabled=1&allowed_cidrs=203.0.113.0%2F24%0A127.0.0.1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise the name left by an earlier case would satisfy the check below even if this
    // request rendered nothing.
    p.rendered.clear();
    Recorder rec = p.Post(c.form);
    if (c.err.empty()) {
      EXPECT_EQ(rec.Code, 303);
      EXPECT_EQ(rec.Sent.Get("Location"), "/app/api?flash=API+settings+saved.");
    } else {
      EXPECT_EQ(p.rendered, "apiadmin");
      EXPECT_EQ(p.Field("Err"), c.err);
    }
  }
  auto cfg = p.cfgStore.Get();
  EXPECT_TRUE(cfg->API.Enabled);
  EXPECT_EQ(cfg->API.AllowedCIDRs, (std::vector<std::string>{"203.0.113.0/24", "127.0.0.1"}));

  // A form without "enabled" switches the API off, and only then is an empty list accepted.
  p.Post("action=api-settings&allowed_cidrs=");
  EXPECT_FALSE(p.cfgStore.Get()->API.Enabled);
  EXPECT_TRUE(p.cfgStore.Get()->API.AllowedCIDRs.empty());
}

TEST(APIPage, CreatesKeysOnlyForKnownOwnersAndShowsThemOnce) {
  AdminPage p;
  p.AddAccount("alice");
  p.Post("action=apikey-create&owner=nobody&label=x");
  EXPECT_EQ(p.Field("Err"), "No such account: nobody");
  p.Post("action=apikey-create&owner=alice&label=x&expires_days=-3");
  EXPECT_EQ(p.Field("Err"), "Expiry must be a number of days (or empty for no expiry).");
  // Neither refused request may leave a record behind; the empty owner lists the keys of all
  // owners.
  EXPECT_TRUE(p.keys->listAPIKeys("").empty());

  Recorder rec = p.Post("action=apikey-create&owner=alice&label=deploy&access=rw");
  EXPECT_EQ(rec.Code, 200);  // rendered, never redirected with the key in the address
  std::string flash = p.Field("Flash");
  EXPECT_TRUE(flash.starts_with("Key created for alice \u2014 copy it now")) << flash;
  auto keys = p.keys->listAPIKeys("alice");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].Access, "rw");
  // Everything from the prefix to the end of the notice is taken as the key, so any text after it
  // would become part of the secret and fail the check.
  EXPECT_TRUE(p.keys->verifyAPIKey(flash.substr(flash.find("bvp_"))));

  rec = p.Post("action=apikey-revoke&id=" + keys[0].ID);
  EXPECT_EQ(rec.Code, 303);
  EXPECT_TRUE(p.keys->listAPIKeys("").empty());
  // The first revocation removed the record, so the same id now gives an error, which is rendered
  // instead of redirected.
  p.Post("action=apikey-revoke&id=" + keys[0].ID);
  EXPECT_EQ(p.Field("Err"), "no such key");
}

TEST(APIPage, PagingAndAccessForAdministratorsOnly) {
  AdminPage p;
  // One more than kAPIKeysPerPage, which gives a full page of 25 and a second page with a single
  // key.
  for (int i = 0; i < 26; i++) p.Create("root");
  // Page numbers out of range are pulled to the nearest page: 0 and -2 to 1, 9 to 2.
  for (auto [query, want] : {std::pair{"", 1}, {"?page=0", 1}, {"?page=-2", 1}, {"?page=9", 2}}) {
    SCOPED_TRACE(query);
    auto r = Request("GET", std::string("/app/api") + query);
    web::Page frame;
    frame.IsAdmin = true;
    Recorder rec;
    p.page->handleAPIPage(rec, *r, frame);
    EXPECT_EQ(p.body.Find("Page")->AsInt(), want);
    EXPECT_EQ(p.body.Find("Pages")->AsInt(), 2);
    EXPECT_EQ(p.body.Find("Keys")->AsList().size(), want == 1 ? 25u : 1u);
  }
  Recorder rec = p.Post("action=api-settings&enabled=1&allowed_cidrs=0.0.0.0%2F0", false);
  EXPECT_EQ(rec.Code, 403);
  EXPECT_EQ(rec.Body, "forbidden\n");
  EXPECT_FALSE(p.cfgStore.Get()->API.Enabled);
}

}  // namespace
}  // namespace panel::server
