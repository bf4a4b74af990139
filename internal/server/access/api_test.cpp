/*
 * Tests the API's request checks, first the helpers for addresses, bearer tokens, error replies
 * and body decoding, then whole routes built by apiRoute. The Guard fixture switches the API on
 * for two networks and offers one route open to read-only keys and one that needs write access.
 * Its Call method sends a token from a chosen remote address through a route and returns the
 * recorded reply. A switched-off API, a foreign address and a read-only key on a write route give
 * 403, while a missing or wrong key and an inactive account give 401.
 */
#include "internal/server/access/api.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/server/access/apikey_testing.h"

namespace panel::server {
namespace {

using apikeytest::Recorder;
using apikeytest::Request;
using apikeytest::Root;
using namespace std::chrono_literals;

TEST(APIAllowList, MatchesAddressesAndNetworksOfBothFamilies) {
  struct Case {
    const char* name;
    std::string client;
    std::vector<std::string> list;
    bool want;
  } cases[] = {
      {"single IPv4", "192.0.2.7", {"192.0.2.7"}, true},
      {"other IPv4", "192.0.2.8", {"192.0.2.7"}, false},
      {"IPv4 network", "10.1.2.3", {"10.0.0.0/8"}, true},
      {"outside IPv4 network", "11.1.2.3", {"10.0.0.0/8"}, false},
      {"entry trimmed", "10.1.2.3", {"  10.0.0.0/8 "}, true},
      {"IPv6 network", "2001:db8::5", {"2001:db8::/32"}, true},
      {"outside IPv6 network", "2001:db9::5", {"2001:db8::/32"}, false},
      {"single IPv6 in another spelling", "2001:db8:0::1", {"2001:DB8::1"}, true},
      {"IPv4-mapped client, IPv4 entry", "::ffff:192.0.2.7", {"192.0.2.7"}, true},
      {"IPv4-mapped client, IPv4 network", "::ffff:10.9.9.9", {"10.0.0.0/8"}, true},
      {"IPv4 client, IPv6 network", "10.9.9.9", {"2001:db8::/32"}, false},
      {"loopback /8", "127.0.0.1", {"127.0.0.0/8"}, true},
      {"all of IPv4", "203.0.113.9", {"0.0.0.0/0"}, true},
      {"invalid entries skipped", "10.0.0.1", {"10.0.0.0/33", "bogus", "", "10.0.0.1"}, true},
      {"only invalid entries", "10.0.0.1", {"10.0.0.0/33", "10.0.0.1/", "host.example"}, false},
      {"zone in entry", "fe80::1", {"fe80::1%eth0"}, false},
      {"empty list", "10.0.0.1", {}, false},
      {"client not an address", "localhost", {"0.0.0.0/0"}, false},
      {"client empty", "", {"0.0.0.0/0"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ipAllowed(c.client, c.list), c.want);
  }
}

TEST(APIBearer, AcceptsOnlyTheExactScheme) {
  // A header with nothing but blanks after the scheme must give no token at all, not an empty one.
  struct Case {
    const char* name;
    std::string header;
    std::optional<std::string> want;
  } cases[] = {
      {"plain", "Bearer abc", "abc"},
      {"trimmed", "Bearer   abc  ", "abc"},
      {"lower-case scheme", "bearer abc", std::nullopt},
      {"no blank", "Bearerabc", std::nullopt},
      {"only blanks", "Bearer    ", std::nullopt},
      {"basic", "Basic YWJjOmRlZg==", std::nullopt},
      {"missing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Request("GET", "/api/v1/whoami");
    // The last case leaves the header out entirely, so an absent header is tested rather than an
    // empty one.
    if (!c.header.empty()) r->Header.Set("Authorization", c.header);
    EXPECT_EQ(bearerToken(*r), c.want);
  }
}

TEST(APIError, RepliesWithCodeAndErrorInOrder) {
  // A status without a code of its own, here 409, falls back to "error".
  struct Case {
    int status;
    const char* code;
  } cases[] = {{400, "bad_request"}, {401, "unauthorized"}, {403, "forbidden"},
               {404, "not_found"},   {500, "server_error"}, {409, "error"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Recorder rec;
    apiError(rec, c.status, "no <such> thing & more");
    EXPECT_EQ(rec.Code, c.status);
    EXPECT_EQ(rec.Sent.Get("Content-Type"), "application/json");
    EXPECT_EQ(rec.Body, std::string("{\"code\":\"") + c.code +
                            "\",\"error\":\"no \\u003csuch\\u003e thing \\u0026 more\"}\n");
  }
}

// The guard over a temporary root with the API on for the documentation networks.
class Guard : public Root {
 public:
  Guard() {
    // The guard keeps a pointer to this store, so a later Update in a test takes effect on the
    // next request without building a new guard.
    EXPECT_TRUE(cfgStore.Update([](config::Config& c) {
      c.API.Enabled = true;
      c.API.AllowedCIDRs = {"192.0.2.0/24", "2001:db8::/32"};
    }));
    APIDeps d;
    d.cfg = &cfgStore;
    d.keys = keys.get();
    // Fails for a user without a record, which the guard answers in the same way as a suspended
    // account.
    d.loadAccount = [this](std::string_view user) {
      return state::Load<model::Account>(*store, "accounts", user);
    };
    d.version = [] { return std::string("1.2.3-4"); };
    guard = std::make_unique<APIGuard>(std::move(d));
    // The final argument says whether the route needs a key with write access; false lets "ro"
    // keys through.
    whoami = guard->apiRoute([this](httpd::ResponseWriter& w, httpd::Request& r,
                                    const apiSession& a) { guard->apiWhoami(w, r, a); },
                             false);
    write = guard->apiRoute(
        [](httpd::ResponseWriter& w, httpd::Request&, const apiSession&) {
          apiJSON(w, 200, std::map<std::string, bool>{{"ok", true}});
        },
        true);
  }

  Recorder Call(const httpd::Handler& h, const std::string& token,
                std::string remote = "192.0.2.7:5555") {
    auto r = Request("GET", "/api/v1/whoami", "", "", std::move(remote));
    if (!token.empty()) r->Header.Set("Authorization", "Bearer " + token);
    Recorder rec;
    h(rec, *r);
    return rec;
  }

  // The whoami handler calls through this pointer and is usable only while it is set; being
  // declared later, the handlers are destroyed first.
  std::unique_ptr<APIGuard> guard;
  httpd::Handler whoami, write;
};

TEST(APIGuard, WhoamiAnswersTheKeysCaller) {
  Guard g;
  g.AddAccount("alice");
  Recorder rec = g.Call(g.whoami, g.Create("alice", "rw"));
  EXPECT_EQ(rec.Code, 200);
  EXPECT_EQ(rec.Sent.Get("Cache-Control"), "no-store");
  // The whole body is compared, so the alphabetical order of the members and the closing line feed
  // are part of what is checked.
  EXPECT_EQ(rec.Body,
            "{\"access\":\"rw\",\"panel_version\":\"1.2.3-4\",\"role\":\"user\",\"user\":"
            "\"alice\"}\n");

  // An administrator needs no account record; IPv6 clients are checked too.
  rec = g.Call(g.whoami, g.Create("root"), "[2001:db8::9]:443");
  // The brackets and the port have to come off "[2001:db8::9]:443" before the address can match
  // 2001:db8::/32.
  EXPECT_EQ(rec.Code, 200);
  EXPECT_EQ(rec.Body,
            "{\"access\":\"ro\",\"panel_version\":\"1.2.3-4\",\"role\":\"admin\",\"user\":"
            "\"root\"}\n");
}

TEST(APIGuard, RefusalsAreJSONWithTheirStatus) {
  Guard g;
  g.AddAccount("alice");
  g.AddAccount("sam", /*suspended=*/true);
  // A valid key, so that the first case can fail on its address alone.
  std::string alice = g.Create("alice");
  // The first 20 characters of a token are the 4 of the prefix, the 12 of the id, "_" and 3 of the
  // secret; 61 more restore the secret's 64. That case therefore finds the record and fails only
  // on the hash. It gets the same text as "hello", so the reply does not tell whether an id
  // exists.
  struct Case {
    const char* name;
    std::string token;
    std::string remote;
    int status;
    std::string error;
  } cases[] = {
      {"address outside the list", alice, "203.0.113.5:1000", 403,
       "your address is not allowed to use the API"},
      {"no key", "", "192.0.2.7:1000", 401, "missing API key (Authorization: Bearer \u2026)"},
      {"not a key", "hello", "192.0.2.7:1000", 401, "invalid API key"},
      {"wrong secret", alice.substr(0, 20) + std::string(61, 'a'), "192.0.2.7:1000", 401,
       "invalid API key"},
      {"suspended account", g.Create("sam"), "192.0.2.7:1000", 401,
       "the key's account is inactive"},
      {"account gone", g.Create("ghost"), "192.0.2.7:1000", 401, "the key's account is inactive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec = g.Call(g.whoami, c.token, c.remote);
    EXPECT_EQ(rec.Code, c.status);
    EXPECT_EQ(rec.Sent.Get("Content-Type"), "application/json");
    EXPECT_EQ(rec.Sent.Get("Cache-Control"), "no-store");
    // Searching with both quotes included makes this a match of the complete error text, not of a
    // part of it.
    EXPECT_NE(rec.Body.find("\"error\":\"" + c.error + "\""), std::string::npos) << rec.Body;
  }
}

TEST(APIGuard, DisabledAPIRefusesBeforeTheKeyIsLookedAt) {
  Guard g;
  g.AddAccount("alice");
  std::string token = g.Create("alice");
  ASSERT_TRUE(g.cfgStore.Update([](config::Config& c) { c.API.Enabled = false; }));
  Recorder rec = g.Call(g.whoami, token);
  EXPECT_EQ(rec.Code, 403);
  EXPECT_EQ(rec.Body, "{\"code\":\"forbidden\",\"error\":\"the API is disabled on this panel\"}\n");
  // Characters 4 to 15 of the token are the id. A successful verification would have stamped
  // LastUsed, so zero shows that the request was refused before that.
  EXPECT_TRUE(g.Stored(token.substr(4, 12)).LastUsed.IsZero());

  // Enabled with an empty list must refuse everyone rather than count as unrestricted.
  ASSERT_TRUE(g.cfgStore.Update([](config::Config& c) {
    c.API.Enabled = true;
    c.API.AllowedCIDRs.clear();
  }));
  EXPECT_EQ(g.Call(g.whoami, token).Code, 403);
}

TEST(APIGuard, ReadOnlyKeyIsRefusedOnWriteRoutesButStamped) {
  Guard g;
  g.AddAccount("alice");
  std::string ro = g.Create("alice", "ro");
  Recorder rec = g.Call(g.write, ro);
  EXPECT_EQ(rec.Code, 403);
  EXPECT_EQ(rec.Body, "{\"code\":\"forbidden\",\"error\":\"this API key is read-only\"}\n");
  // The key is verified, and thereby stamped, before its access is compared with what the route
  // needs.
  EXPECT_EQ(g.Stored(ro.substr(4, 12)).LastUsed, g.now);
  EXPECT_EQ(g.Call(g.write, g.Create("alice", "rw")).Code, 200);
}

TEST(APIGuard, RevokedKeyStopsAtTheNextRequest) {
  Guard g;
  g.AddAccount("alice");
  std::string token = g.Create("alice");
  EXPECT_EQ(g.Call(g.whoami, token).Code, 200);
  ASSERT_TRUE(g.keys->revokeAPIKey("alice", token.substr(4, 12)));
  // The key has to be looked up again for each request; one remembered from the first call would
  // still answer 200 here.
  EXPECT_EQ(g.Call(g.whoami, token).Code, 401);
}

// A request body with three decodable fields, one of them a number, and one field that the JSON
// name "-" excludes.
struct decodeTarget {
  std::string Name;
  std::string Domain;
  int64_t Count = 0;
  std::string Skipped;

  template <class V>
  void fields(V& v) {
    v("Name", Name, "name", {.json = "name"});
    v("Domain", Domain, "domain", {.json = "domain"});
    v("Count", Count, "count", {.json = "count"});
    v("Skipped", Skipped, "skipped", {.json = "-"});
  }
};

TEST(APIDecode, JSONWinsAndFormValuesFillTheRest) {
  // The query and the body both carry a name, and the body's wins. The domain comes from the
  // query, where "+" stands for a blank, and is trimmed. The unknown member "extra" is no error,
  // and the charset parameter does not hide the JSON type.
  auto r = Request("POST", "/api/v1/x?name=query&domain=+example.org+&count=5&skipped=x",
                   R"({"name":"json","extra":true})", "application/json; charset=utf-8");
  decodeTarget t;
  ASSERT_TRUE(apiDecode(*r, t));
  EXPECT_EQ(t.Name, "json");
  EXPECT_EQ(t.Domain, "example.org");
  EXPECT_EQ(t.Count, 0);  // only text fields come from the form
  EXPECT_EQ(t.Skipped, "");

  // An empty body declared as JSON is not an error; the query still fills the fields.
  auto empty = Request("POST", "/api/v1/x?name=q", "", "");
  empty->Header.Set("Content-Type", "application/json");
  decodeTarget e;
  ASSERT_TRUE(apiDecode(*empty, e));
  EXPECT_EQ(e.Name, "q");
}

TEST(APIDecode, ReturnsTheDecodersErrors) {
  decodeTarget t;
  auto bad = Request("POST", "/api/v1/x", "{\"name\":", "application/json");
  EXPECT_FALSE(apiDecode(*bad, t));
  auto wrongType = Request("POST", "/api/v1/x", R"({"count":"many"})", "application/json");
  EXPECT_FALSE(apiDecode(*wrongType, t));
  // Well-formed JSON of kAPIBodyLimit plus 11 bytes, so that only its size can make the decoding
  // fail.
  std::string big = "{\"name\":\"" + std::string(kAPIBodyLimit, 'x') + "\"}";
  auto tooBig = Request("POST", "/api/v1/x", big, "application/json");
  auto err = apiDecode(*tooBig, t);
  ASSERT_FALSE(err);
  // The exact text shows that the size error comes through as itself and is not turned into a
  // syntax error.
  EXPECT_EQ(err.error().message(), "http: request body too large");
}

}  // namespace
}  // namespace panel::server
