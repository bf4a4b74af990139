// The ACME callbacks: who is refused, through the handlers and through the whole panel over
// HTTPS, and what the deploy kinds run.

#include "internal/server/certs/acme_callbacks.h"

#include <gtest/gtest.h>

#include "internal/base/temp_dir_testing.h"
#include "internal/server/server_test_fixture.h"
#include "internal/state/state.h"

namespace panel::server {
namespace {

using servertest::Request;

// At namespace scope because ACMECallbacksDeps keeps the token by reference, so it has to outlive
// the handlers.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// The member order matters: dns is built on the store, which is opened in root, and cb refers to
// dns and challenges. The three callbacks only count their calls through this, so a Fixture must
// not be copied or moved.
struct Fixture {
  base::TempDir root{"acme-callbacks"};
  std::unique_ptr<state::Store> store = *state::Store::Open(root.path());
  dns::Manager dns{*store};
  certs::Challenges challenges;
  int web = 0, mail = 0, svc = 0;
  ACMECallbacks cb{ACMECallbacksDeps{.token = kToken,
                                     .dns = dns,
                                     .challenges = challenges,
                                     .reloadWeb = [this] { ++web; },
                                     .applyMail = [this] { ++mail; },
                                     .redeployServiceCerts = [this](base::Writer&) { ++svc; }}};

  // Makes example.test the one managed zone, owned by alice. Names under other.test then have no
  // zone to go to.
  Fixture() {
    dns::Zone z;
    z.Name = "example.test";
    z.Owner = "alice";
    z.Type = "master";
    EXPECT_TRUE(state::Save(*store, "dnszones", z.Name, z));
  }
};

TEST(ACMECallbacks, Refusals) {
  Fixture f;
  auto lease = f.challenges.allowIssue({"www.example.test"}, "alice");
  std::string wrongByte = kToken;
  // Keeps the length of the right token, so the refusal has to come from comparing bytes and not
  // from the length check.
  wrongByte[17] = 'X';
  struct Case {
    const char* name;
    std::string body;
    std::string remote;
    std::string forwarded;
    int status;
    std::string reply;
  };
  // The fields shared by most rows. The name lies in the managed zone but is not covered by the
  // lease. In the "name not asked for" row the token and the ::1 peer pass admit, so that 403
  // comes from applyChallenge.
  const std::string rest = "&op=add&fqdn=_acme-challenge.mail.example.test&value=abc";
  const Case cases[] = {
      {"no token", "op=add", "127.0.0.1:40000", "", 403, "forbidden\n"},
      {"shorter token", "token=" + kToken.substr(1) + rest, "127.0.0.1:40000", "", 403,
       "forbidden\n"},
      {"longer token", "token=" + kToken + "0" + rest, "127.0.0.1:40000", "", 403, "forbidden\n"},
      {"one wrong byte", "token=" + wrongByte + rest, "127.0.0.1:40000", "", 403, "forbidden\n"},
      {"foreign peer", "token=" + kToken + rest, "192.0.2.9:40000", "", 403, "forbidden\n"},
      {"foreign v6 peer", "token=" + kToken + rest, "[2001:db8::1]:40000", "", 403, "forbidden\n"},
      {"relayed by a proxy", "token=" + kToken + rest, "127.0.0.1:40000", "192.0.2.9", 403,
       "forbidden\n"},
      {"name not asked for", "token=" + kToken + rest, "[::1]:40000", "", 403, "forbidden\n"},
      {"not a challenge name", "token=" + kToken + "&op=add&fqdn=www.example.test&value=abc",
       "127.0.0.1:1", "", 403, "forbidden\n"},
      {"no managed zone",
       "token=" + kToken + "&op=add&fqdn=_acme-challenge.www.other.test.&value=abc", "127.0.0.1:1",
       "", 404, "no managed zone for _acme-challenge.www.other.test\n"},
  };
  // The last row gets 404 although its name has no lease either, so the zone is looked up before
  // the lease matters. Its name is sent with a trailing dot, and the reply shows it without one.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Request("POST", "/internal/acme/dns", tc.body, "application/x-www-form-urlencoded",
                     tc.remote);
    if (!tc.forwarded.empty()) r->Header.Set("X-Forwarded-For", tc.forwarded);
    servertest::Recorder rec;
    f.cb.handleACMEDNS(rec, *r);
    EXPECT_EQ(rec.Code, tc.status);
    EXPECT_EQ(rec.Body, tc.reply);
  }
}

TEST(ACMECallbacks, DeployRunsTheKindAndAnswers200) {
  Fixture f;
  struct Case {
    const char* kind;
    int web, mail, svc;
  };
  const Case cases[] = {
      {"web", 1, 0, 0}, {"mail", 0, 1, 0}, {"svcssl", 0, 0, 1}, {"other", 0, 0, 0}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.kind);
    // One fixture serves all rows, so the counters restart and each row sees just its own calls.
    f.web = f.mail = f.svc = 0;
    // The reload command's form: the token last, from standard input.
    auto r = Request(
        "GET",
        std::string("/internal/acme/deploy?kind=") + tc.kind + "&domain=h.test&token=" + kToken, "",
        "", "127.0.0.1:1");
    servertest::Recorder rec;
    f.cb.handleACMEDeploy(rec, *r);
    EXPECT_EQ(rec.Code, 200);
    EXPECT_EQ(rec.Body, "");
    EXPECT_EQ(f.web, tc.web);
    EXPECT_EQ(f.mail, tc.mail);
    EXPECT_EQ(f.svc, tc.svc);
  }
  // Without a token the request stops in admit. web is still 0 from the last row above, which ran
  // nothing, so any reload would show.
  auto r = Request("GET", "/internal/acme/deploy?kind=web", "", "", "127.0.0.1:1");
  servertest::Recorder rec;
  f.cb.handleACMEDeploy(rec, *r);
  EXPECT_EQ(rec.Code, 403);
  EXPECT_EQ(f.web, 0);
}

TEST(TokenEqual, ComparesWholeValues) {
  EXPECT_TRUE(tokenEqual("abc", "abc"));
  EXPECT_FALSE(tokenEqual("abc", "abd"));
  EXPECT_FALSE(tokenEqual("abc", "ab"));
  // Two empty values must not match, or a process without a token would accept a request without
  // one.
  EXPECT_FALSE(tokenEqual("", ""));
}

// The whole panel over HTTPS: a wrong token is refused, the process's token reaches the zone
// lookup, any method is taken.
TEST(ACMECallbacks, ThroughThePanel) {
  servertest::Panel p;
  auto wrong = p.Do("POST", "/internal/acme/dns", {"-d", "token=x"});
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.body, "forbidden\n");
  // A 404 here means the token and the peer were both accepted, as a refusal by admit would answer
  // 403. The method is PUT to show that the route isn't tied to POST.
  auto noZone = p.Do("PUT", "/internal/acme/dns",
                     {"--data-urlencode", "token=" + p.srv->acmeDNSToken, "-d",
                      "op=add&fqdn=_acme-challenge.none.test&value=abc"});
  EXPECT_EQ(noZone.status, 404);
  EXPECT_EQ(noZone.body, "no managed zone for _acme-challenge.none.test\n");
  // The kind "none" matches no callback, so the 200 shows admission alone and no service of the
  // panel is reloaded.
  auto deploy = p.Do("GET", "/internal/acme/deploy?kind=none&token=" + p.srv->acmeDNSToken);
  EXPECT_EQ(deploy.status, 200);
}

}  // namespace
}  // namespace panel::server
