/*
 * Checks the OAuth helpers without asking a real provider. A clock held in a local variable ages
 * the pending states, and the authorization addresses are compared with whole literals. The token
 * exchange and the OneDrive lookup run against a local fake provider: the fixture points the
 * endpoints and the trusted roots at it, a test sets the answer for a path and then makes the
 * call. The fake also records what it was asked, and the tests read that record to see what was
 * sent, or that nothing was.
 */
#include "internal/backupdest/oauth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "internal/backupdest/cloud_testing.h"
#include "internal/base/json_parse.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::backupdest {
namespace {

using system::testing::TempDir;

TEST(OAuthStates, UsedOnceAndExpireAfterTheirTime) {
  base::Time now = base::Time::FromUnix(1'800'000'000);
  // The clock reads the local variable by reference, so moving that variable ages the states
  // without sleeping; it has to outlive the states object.
  OAuthStates states([&now] { return now; });
  auto in10 = [&now] { return now.Add(std::chrono::minutes(10)); };
  states.putOAuthState("t1", "bob", "drive", "/app/mybackups?owner=bob", in10());
  auto s = states.takeOAuthState("t1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->owner, "bob");
  EXPECT_EQ(s->provider, "drive");
  EXPECT_EQ(s->redirect, "/app/mybackups?owner=bob");
  // The first take removed the entry, so a replayed token is answered like one never issued.
  EXPECT_FALSE(states.takeOAuthState("t1")) << "a second use";
  EXPECT_FALSE(states.takeOAuthState("unknown"));

  states.putOAuthState("t2", "bob", "drive", "/r", in10());
  // The expiry itself is already too late: t2 is put at 1,800,000,000 and expires at
  // 1,800,000,600, exactly what the clock now reads.
  now = now.Add(std::chrono::minutes(10));
  EXPECT_FALSE(states.takeOAuthState("t2")) << "at its expiry";
  states.putOAuthState("t3", "bob", "drive", "/r", in10());
  // t3 was issued at the moved clock, so it expires at 1,800,001,200 and is taken at
  // 1,800,001,140, with 60 seconds left.
  now = now.Add(std::chrono::minutes(9));
  EXPECT_TRUE(states.takeOAuthState("t3")) << "within its time";
}

TEST(OAuthProviders, AuthorizationRequestsPerProvider) {
  CloudProviders providers;
  EXPECT_EQ(oauthProviderOrder(), (std::vector<std::string>{"dropbox", "drive", "onedrive"}));
  // The space in the client id makes the form encoding visible: it must come out as "+", while ":"
  // and "/" in the redirect address become %3A and %2F.
  model::CloudApp app{.Provider = "", .ClientID = "the id", .ClientSecret = "s"};
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"drive",
       "https://accounts.google.com/o/oauth2/v2/auth?access_type=offline&client_id=the+id&"
       "prompt=consent&redirect_uri=https%3A%2F%2Fpanel.example%2Fapp%2Fcloud%2Foauth%2Fcallback&"
       "response_type=code&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.file&state=st"},
      {"onedrive",
       "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?client_id=the+id&"
       "redirect_uri=https%3A%2F%2Fpanel.example%2Fapp%2Fcloud%2Foauth%2Fcallback&response_type="
       "code&scope=Files.ReadWrite.All+offline_access&state=st"},
      {"dropbox",
       "https://www.dropbox.com/oauth2/authorize?client_id=the+id&redirect_uri=https%3A%2F%2F"
       "panel.example%2Fapp%2Fcloud%2Foauth%2Fcallback&response_type=code&state=st&"
       "token_access_type=offline"},
  };
  // Whole addresses are compared, so the sorting counts too: the extra pairs fall among the
  // standard keys, access_type before client_id for drive and token_access_type last for dropbox.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const oauthProvider* p = providers.find(c.key);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(authorizationURL(*p, app, "https://panel.example/app/cloud/oauth/callback", "st"),
              c.want);
  }
  // The results of find are used unchecked from here on because the loop has already asserted that
  // all three keys exist.
  EXPECT_EQ(providers.find("drive")->Steps.size(), 8u);
  EXPECT_EQ(providers.find("dropbox")->Steps.size(), 5u);
  EXPECT_EQ(providers.find("onedrive")->Steps.size(), 6u);
  EXPECT_NE(providers.find("drive")->Steps[0].find("(https://console.cloud.google.com/)"),
            std::string::npos);
  EXPECT_EQ(providers.displayName("box"), "box");
  // The first line alone is over the limit here, so its 400 bytes are cut to 300; the next check
  // ends at the line feed instead.
  EXPECT_EQ(firstLine(std::string(400, 'x') + "\nsecond"), std::string(300, 'x'));
  EXPECT_EQ(firstLine("one\ntwo"), "one");
}

class OAuthExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider.ok()) << "the fake provider did not start";
    ends.caFile = provider.caFile;
    // The base address only: the lookup appends /v1.0/me/drive itself.
    ends.graph = provider.url("");
    p.TokenURL = provider.url("/token");
  }
  // Reads ends and p at the time of the call, so a test can change the token address between two
  // exchanges.
  base::Result<std::string> exchange() {
    return exchangeOAuthCode(ends, {.Provider = "drive", .ClientID = "cid", .ClientSecret = "cs"},
                             "the code", "https://panel.example/app/cloud/oauth/callback", p);
  }
  // Must stay declared before provider, which is constructed from this directory's path.
  TempDir dir{"oauth"};
  testing::FakeProvider provider{dir.str()};
  CloudEndpoints ends;
  oauthProvider p;
};

TEST_F(OAuthExchange, CodeBecomesRcloneToken) {
  provider.answer("/token", 200,
                  R"({"access_token":"at","refresh_token":"rt","token_type":"bearer",)"
                  R"("expires_in":3600,"scope":"x"})");
  // Taken before the call, so that the expiry can be bracketed between this time and the time
  // after it, each plus 3600 seconds.
  base::Time before = base::Time::Now();
  auto tok = exchange();
  ASSERT_TRUE(tok) << tok.error().message();
  // Parsed with the order kept, because the order of the keys is itself checked.
  auto j = base::ParseOrderedJSONText(*tok);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"access_token", "expiry", "refresh_token", "token_type"}));
  EXPECT_EQ(j["token_type"], "bearer");
  auto expiry = base::Time::ParseRFC3339(j["expiry"].get<std::string>());
  ASSERT_TRUE(expiry);
  EXPECT_GE(expiry->Unix(), before.Unix() + 3600);
  EXPECT_LE(expiry->Unix(), base::Time::Now().Unix() + 3600);
  // The record holds one JSON object per line; the first line is the first request.
  auto sent = base::ParseJSONText(provider.requests().substr(0, provider.requests().find('\n')));
  EXPECT_EQ(sent["method"], "POST");
  EXPECT_EQ(sent["body"],
            "client_id=cid&client_secret=cs&code=the+code&grant_type=authorization_code&"
            "redirect_uri=https%3A%2F%2Fpanel.example%2Fapp%2Fcloud%2Foauth%2Fcallback");

  // Without a token type: "Bearer"; without expires_in: the exchange time.
  provider.answer("/token", 200, R"({"access_token":"at","refresh_token":"rt"})");
  // Taken afresh, since the expiry must now lie between the start and the end of this second
  // exchange.
  before = base::Time::Now();
  tok = exchange();
  ASSERT_TRUE(tok) << tok.error().message();
  j = base::ParseOrderedJSONText(*tok);
  EXPECT_EQ(j["token_type"], "Bearer");
  expiry = base::Time::ParseRFC3339(j["expiry"].get<std::string>());
  EXPECT_GE(expiry->Unix(), before.Unix());
  EXPECT_LE(expiry->Unix(), base::Time::Now().Unix());
}

TEST_F(OAuthExchange, RefusalsAndBadAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {"a 400 with a long body", 400, std::string(500, 'e') + "\nmore",
       "token endpoint: " + std::string(300, 'e')},
      {"not JSON", 200, "<html>", "bad token response"},
      {"no access token", 200, R"({"refresh_token":"rt"})", "no access token returned"},
      {"a text where a number belongs", 200, R"({"access_token":"a","expires_in":"x"})",
       "bad token response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider.answer("/token", c.status, c.body);
    auto tok = exchange();
    ASSERT_FALSE(tok);
    EXPECT_EQ(tok.error().message(), c.want);
  }
  // Only https addresses are asked.
  p.TokenURL = "http://127.0.0.1:9/token";
  ASSERT_FALSE(exchange());
  // The message tells a refusal of the scheme from a failed connection, which would make the
  // exchange fail as well.
  EXPECT_NE(exchange().error().message().find("only https"), std::string::npos);
}

model::CloudConn ofProvider(std::string provider) {
  model::CloudConn c;
  c.Provider = std::move(provider);
  return c;
}

TEST_F(OAuthExchange, OneDriveDriveLookup) {
  provider.answer("/v1.0/me/drive", 200, R"({"id":"drive-1","driveType":"business"})");
  model::CloudConn c = ofProvider("onedrive");
  fillOneDriveInfo(ends, c, R"({"access_token":"at1"})");
  EXPECT_EQ(c.DriveID, "drive-1");
  EXPECT_EQ(c.DriveType, "business");
  // The access token is taken out of the token JSON and sent as the bearer credential.
  EXPECT_NE(provider.requests().find(R"("auth": "Bearer at1")"), std::string::npos)
      << provider.requests();

  provider.answer("/v1.0/me/drive", 200, R"({"id":"drive-2"})");
  auto d = onedriveDrive(ends, R"({"access_token":"at1"})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->second, "personal");

  // A failed lookup leaves the drive empty; other providers never ask.
  provider.answer("/v1.0/me/drive", 200, "not json");
  model::CloudConn failed = ofProvider("onedrive");
  fillOneDriveInfo(ends, failed, R"({"access_token":"at1"})");
  // fillOneDriveInfo returns nothing, so the empty field is the only sign of the failure.
  EXPECT_EQ(failed.DriveID, "");
  // A further request would lengthen the record, so an unchanged text shows that none was made.
  std::string asked = provider.requests();
  model::CloudConn drive = ofProvider("drive");
  fillOneDriveInfo(ends, drive, R"({"access_token":"at1"})");
  EXPECT_EQ(provider.requests(), asked);
}

}  // namespace
}  // namespace panel::backupdest
