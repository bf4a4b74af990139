/*
 * Drives migClient over TLS against local test servers, and PanelConns over a store in a temporary
 * directory. The client tests start a server whose handler picks its answer, pin the digest of
 * that server's certificate, and compare many of the client's error texts word for word, so a
 * reworded message fails here. Slow sources are imitated by handlers that wait on the request's
 * context until the client leaves. The store test follows records through save, load, listing and
 * deletion, and looks at the stored text itself to see whether a key is sealed.
 */
#include "internal/migration/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "internal/base/temp_dir_testing.h"
#include "internal/httpd/test_server.h"
#include "internal/migration/conns.h"
#include "internal/state/state.h"

namespace panel::migration {
namespace {

using namespace std::chrono_literals;
using httpd::httptest::TestServer;

// The SHA-256 of the test server's certificate as openssl computes it.
std::string opensslFingerprint(const std::string& certFile) {
  // Digests the certificate with command-line tools instead of the client's own code, so a mistake
  // in the client's digest cannot cancel itself out.
  auto out =
      httpd::httptest::RunCommand("openssl x509 -in " + certFile + " -outform DER | sha256sum");
  // sha256sum prints 64 hexadecimal digits, then spacing and a file name; the cut keeps the digits
  // alone.
  return out.out.substr(0, 64);
}

// A source that answers like a panel: whoami for the right key, one JSON error, a stream.
struct fakeSource {
  std::atomic<int> calls{0};
  std::string lastAuth;
  // Member order matters: srv comes after calls and lastAuth, so both exist before a request can
  // arrive, and srv is destroyed before the members its handler writes to.
  TestServer srv{[this](httpd::ResponseWriter& w, httpd::Request& r) {
    calls++;
    lastAuth = r.Header.Get("Authorization");
    std::string path = r.URL.Path;
    if (path == "/api/v1/whoami") {
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(R"({"panel_version":"1.0","user":"root","role":"admin","access":"rw"})");
    } else if (path == "/api/v1/migration/accounts") {
      // An HTML error page holds no JSON error to quote, so the test expects the client to report
      // the status line.
      w.Header().Set("Content-Type", "text/html");
      w.WriteHeader(502);
      (void)w.Write("<html><body>Bad Gateway</body></html>");
    } else if (path == "/api/v1/migration/server") {
      // The JSON error here is 5120 characters long, and the test expects the status line in its
      // place: an overlong error text is not passed on.
      w.WriteHeader(500);
      (void)w.Write(R"({"code":"server_error","error":")" + std::string(5120, 'x') + "\"}");
    } else if (path == "/api/v1/migration/manifest") {
      // A short JSON error on a 404: here the client is expected to quote the error text instead
      // of the status.
      w.WriteHeader(404);
      (void)w.Write(R"({"code":"not_found","error":"no such account"})");
    } else if (path == "/api/v1/migration/backup") {
      (void)w.Write("abc");
      (void)w.Flush();
      // Then nothing, until the client gives up and leaves.
      r.Context().WaitFor(30s);
    } else if (path == "/api/v1/migration/state") {
      // A success status with no body: an export must fail on it as an empty stream and not count
      // it as an empty result.
      w.WriteHeader(200);
    } else if (path == "/api/v1/migration/db") {
      // Four flushed pieces of 1000 bytes, so the dump can arrive in parts and must still come out
      // as 4000 bytes in order.
      for (int i = 0; i < 4; i++) {
        (void)w.Write(std::string(1000, 'd'));
        (void)w.Flush();
      }
    } else if (path == "/api/v1/migration/dns/addip") {
      w.WriteHeader(404);
      (void)w.Write(R"({"code":"not_found","error":"this server is not authoritative for x"})");
    } else {
      // A bare 404 for the remaining paths. The access report ends up here, which is why its
      // expected error is the status line.
      w.WriteHeader(404);
    }
  }};
  std::string url() const { return "https://127.0.0.1:" + srv.Port(); }
  // Reads the certificate file anew at each call, so it gives the new digest once the file has
  // been replaced; the pin test relies on that.
  std::string pin() const { return opensslFingerprint(srv.dir / "cert.pem"); }
};

TEST(MigClient, TakesOnlyHTTPSAddressesAndKeepsSchemeAndHost) {
  // The surrounding spaces, the path, the query and the fragment must all go, while the port
  // stays.
  auto c = newMigClient(" https://src.example:8443/panel/?x=1#f ", " key ", "");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->baseURL(), "https://src.example:8443");
  // In turn: plain HTTP, no scheme, no host, an empty host before a path, and another scheme.
  // Making a client and probing must refuse each with the same text.
  for (const char* bad :
       {"http://src.example", "src.example", "https://", "https:///x", "ftp://a"}) {
    SCOPED_TRACE(bad);
    auto refused = newMigClient(bad, "k", "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kNeedHTTPS);
    auto probe = probeFingerprint(bad);
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().message(), kNeedHTTPS);
  }
}

TEST(MigClient, PinsTheProbedFingerprint) {
  fakeSource src;
  auto probed = probeFingerprint(src.url());
  ASSERT_TRUE(probed) << probed.error().message();
  // The probe's digest comes from the live connection and the other from the certificate file;
  // they must agree.
  EXPECT_EQ(*probed, src.pin());

  struct Case {
    const char* name;
    std::string pin;
    bool ok;
  } cases[] = {
      {"lower case", *probed, true},
      {"upper case",
       [&] {
         std::string s = *probed;
         // toupper is defined only for values in the range of unsigned char (and EOF), hence the
         // inner cast.
         for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return s;
       }(),
       true},
      {"separated",
       [&] {
         std::string s;
         // Turns abcdef into ab:cd:ef: i is 0 for the first pair, so no colon leads. The table
         // expects this form to fail, so callers must pass a pin without separators.
         for (size_t i = 0; i < probed->size(); i += 2) s += (i ? ":" : "") + probed->substr(i, 2);
         return s;
       }(),
       false},
      {"no pin, self-signed", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = newMigClient(src.url(), "secret-key", c.pin);
    // A pin that cannot match is not refused here: the client is made in every case, and the
    // certificate is judged when whoami connects.
    ASSERT_TRUE(client);
    auto who = (*client)->whoami();
    // The streamed part runs only when the assertion fails. That can also be an unexpected
    // success, so it tests who before asking for an error.
    ASSERT_EQ(bool(who), c.ok) << (who ? "" : who.error().message());
    if (c.ok) {
      EXPECT_EQ(who->Role, "admin");
      EXPECT_EQ(src.lastAuth, "Bearer secret-key");
    }
  }

  // A new certificate: every call names both digests.
  std::string cert = src.srv.dir / "cert.pem";
  httpd::httptest::MakeCert(cert, src.srv.dir / "key.pem", "two");
  // Sets the file time far ahead, so that it differs from the first certificate's even when both
  // were written within one clock tick.
  utimbuf later{.actime = 2000000000, .modtime = 2000000000};
  ASSERT_EQ(::utime(cert.c_str(), &later), 0);
  std::string fresh = src.pin();
  // If the digest had stayed the same, the refusals below would prove nothing.
  ASSERT_NE(fresh, *probed);
  auto client = newMigClient(src.url(), "secret-key", *probed);
  ASSERT_TRUE(client);
  auto who = (*client)->whoami();
  ASSERT_FALSE(who);
  EXPECT_NE(who.error().message().find("remote certificate fingerprint changed (got " + fresh +
                                       ", pinned " + *probed + ") — refusing to connect"),
            std::string::npos)
      << who.error().message();
  // An export writes to a sink instead of returning a parsed answer; it must refuse a changed
  // certificate too.
  base::StringWriter sink;
  auto dl = (*client)->download("bob", nullptr, sink);
  ASSERT_FALSE(dl);
  EXPECT_NE(dl.error().message().find("remote certificate fingerprint changed"), std::string::npos);
}

TEST(MigClient, ReadsFailuresAsTheSourceStatesThem) {
  fakeSource src;
  // The short stall period keeps the test quick, and its value reappears in the expected error
  // text.
  auto made = newMigClient(src.url(), "k", src.pin(), {.stall = 300ms});
  ASSERT_TRUE(made);
  const migClient& c = **made;

  auto accounts = c.accounts();
  ASSERT_FALSE(accounts);
  EXPECT_EQ(accounts.error().message(), "remote panel: 502 Bad Gateway");
  auto info = c.serverInfo();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "remote panel: 500 Internal Server Error");
  auto m = c.manifest("bob");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "remote panel: no such account");

  base::StringWriter out;
  // The source sends three bytes and falls silent, so the guard ends the transfer after 300 ms.
  // What had arrived stays in the sink: output after an error is partial.
  auto stalled = c.download("bob", nullptr, out);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message(), "transfer stalled (no data for 300ms)");
  EXPECT_EQ(out.str(), "abc");

  base::StringWriter empty;
  auto none = c.stateBundle("bob", nullptr, empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "remote panel: empty stream");

  base::StringWriter dump;
  auto dumped = c.dbDump("bob", "bob_shop", dump);
  ASSERT_TRUE(dumped) << dumped.error().message();
  EXPECT_EQ(dump.str(), std::string(4000, 'd'));

  // The call succeeds and holds false: a source that is not authoritative for the site is an
  // answer, not a failure. migrateSoftRemap logs such a site as skipped and adds no warning.
  auto added = c.addSiteIP("bob", "x", {"192.0.2.1"});
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_FALSE(*added);

  // accessReport returns no Result: a failure travels in Err while the lists stay empty, so look
  // at Err before reading an empty list as "none".
  MigrateAccessReport rep = c.accessReport("bob");
  EXPECT_EQ(rep.Err, "remote panel: 404 Not Found");
  EXPECT_TRUE(rep.SSHKeys.empty());
}

// A call's outcome without its value.
template <class T>
base::Result<void> outcome(const base::Result<T>& r) {
  // Dropping the value lets calls with different result types share the one std::function
  // signature of the case tables.
  if (!r) return base::Err(r.error());
  return {};
}

// A source that takes the request and never sends its headers is cut off after the stall
// period on every export and the listing, as a source that stops mid-body is; an export of an
// account the source must stage first waits that much longer.
TEST(MigClient, ASourceThatNeverAnswersHeadersIsCutOffByTheStallGuard) {
  TestServer mute{[](httpd::ResponseWriter&, httpd::Request& r) {
    // Nothing, until the client gives up and leaves (or the test ends).
    r.Context().WaitFor(60s);
  }};
  // With the header limit at 60 s, only the stall limit can end these calls early, so a pass shows
  // that the guard also covers the wait for headers.
  auto made =
      newMigClient("https://127.0.0.1:" + mute.Port(), "k",
                   opensslFingerprint(mute.dir / "cert.pem"), {.header = 60s, .stall = 300ms});
  ASSERT_TRUE(made);
  const migClient& c = **made;
  base::StringWriter out;
  // The 5 passed to download lengthens the allowed silence by 500 ms, from 300 ms to 800 ms.
  struct Case {
    const char* name;
    std::function<base::Result<void>()> call;
    const char* want;  // the end of the error
  } cases[] = {
      {"backup", [&] { return c.download("bob", nullptr, out); },
       "transfer stalled (no data for 300ms)"},
      {"backup of 5 MB to stage", [&] { return c.download("bob", nullptr, out, 5); },
       "transfer stalled (no data for 800ms)"},
      {"state", [&] { return c.stateBundle("bob", nullptr, out); },
       "transfer stalled (no data for 300ms)"},
      {"db", [&] { return c.dbDump("bob", "bob_shop", out); },
       "transfer stalled (no data for 300ms)"},
      {"files", [&] { return outcome(c.files("bob", nullptr)); },
       "transfer stalled (no data for 300ms)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto t0 = std::chrono::steady_clock::now();
    auto got = k.call();
    ASSERT_FALSE(got);
    // The stall guard gives up after 800 ms at the most (the 5 MB case), while the mute source
    // holds every request for 60 s: well over five times the guard's bound, and well short of
    // the source's, so an answer within it is the guard's cut and not the source's end.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << got.error().message();
    // Only the end is compared, which leaves room for a call to put its own words before the
    // guard's.
    EXPECT_TRUE(got.error().message().ends_with(k.want)) << got.error().message();
  }
}

// Each JSON answer is read only up to what its kind can need: a source that sends more is
// refused before its reply fills memory.
TEST(MigClient, JSONAnswersAreBoundByTheirKind) {
  // Written by the test and read in the handler, which may run on another thread, hence atomic.
  std::atomic<size_t> pad{0};
  TestServer big{[&](httpd::ResponseWriter& w, httpd::Request& r) {
    std::string path = r.URL.Path;
    w.Header().Set("Content-Type", "application/json");
    // The spaces go before the closing brace, so the client must read past all of them to complete
    // the object. The reply is valid JSON at either size, and only its length can make it fail.
    std::string filler(pad.load(), ' ');  // JSON allows any amount of space
    if (path == "/api/v1/whoami")
      (void)w.Write(R"({"user":"root","role":"admin")" + filler + "}");
    else if (path == "/api/v1/migration/server")
      (void)w.Write(R"({"hostname":"src")" + filler + "}");
    else if (path == "/api/v1/migration/manifest")
      (void)w.Write(R"({"account":"bob")" + filler + "}");
    else if (path == "/api/v1/migration/accounts")
      (void)w.Write(R"({"accounts":[])" + filler + "}");
    else
      w.WriteHeader(404);
  }};
  auto made = newMigClient("https://127.0.0.1:" + big.Port(), "k",
                           opensslFingerprint(big.dir / "cert.pem"));
  ASSERT_TRUE(made);
  const migClient& c = **made;
  struct Case {
    const char* name;
    size_t limit;
    std::function<base::Result<void>()> call;
  } cases[] = {
      {"whoami", kSmallReplyLimit, [&] { return outcome(c.whoami()); }},
      {"server", kServerInfoLimit, [&] { return outcome(c.serverInfo()); }},
      {"manifest", kManifestLimit, [&] { return outcome(c.manifest("bob")); }},
      {"accounts", kAccountListLimit, [&] { return outcome(c.accounts()); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The 64 bytes leave room for the JSON around the filler: whoami's takes 30 characters, the
    // most of the four, so its reply ends 34 bytes under the limit.
    pad = k.limit - 64;
    auto fits = k.call();
    EXPECT_TRUE(fits) << fits.error().message();
    // The filler alone is now one byte over the limit, whatever JSON surrounds it.
    pad = k.limit + 1;
    auto over = k.call();
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().message().find("reply larger than"), std::string::npos)
        << over.error().message();
  }
}

TEST(MigClient, AccessReportOfAnUnreachableSourceCarriesTheFailure) {
  int port = httpd::httptest::FreePort();
  // Any 64 hexadecimal digits do as a pin, since the connection fails before there is a
  // certificate to compare.
  auto c = newMigClient("https://127.0.0.1:" + std::to_string(port), "k", std::string(64, 'a'));
  ASSERT_TRUE(c);
  MigrateAccessReport rep = (*c)->accessReport("bob");
  EXPECT_FALSE(rep.Err.empty());
  EXPECT_TRUE(rep.Certs.empty());
}

TEST(PanelConnStore, SealsTheKeyAndKeepsOwnersApart) {
  base::TempDir dir("migration-conns");
  auto store = state::Store::Open(dir.path());
  ASSERT_TRUE(store) << store.error().message();
  // No guard is passed and no owner accounts are set, so neither address vetting nor account
  // stamps decide anything in this test.
  PanelConns conns(**store, std::string(32, 's'));
  model::PanelConn fresh;
  fresh.Owner = "alice";
  fresh.Label = "old";
  fresh.URL = "https://a.example";
  fresh.Token = "alice-secret-key";
  auto alice = conns.savePanelConn(fresh);
  ASSERT_TRUE(alice) << alice.error().message();
  ASSERT_EQ(alice->ID.size(), 12u);
  // Reads the stored text past PanelConns, because getPanelConn would open the key and hide
  // whether it was sealed.
  std::string onDisk = *(*store)->LoadText("panelconns", alice->ID);
  EXPECT_EQ(onDisk.find("alice-secret-key"), std::string::npos);
  EXPECT_NE(onDisk.find("token = \"enc1:"), std::string::npos);

  // A key stored before sealing came in reads as it is and is sealed at the next save.
  model::PanelConn plain;
  // Set by hand, so it must have the form validConnID accepts. state::Save then bypasses
  // savePanelConn, which leaves the key unsealed.
  plain.ID = "0123456789ab";
  plain.Owner = "bob";
  plain.URL = "https://b.example";
  plain.Token = "bob-plain-key";
  // 100 seconds after the epoch sorts bob's record behind alice's in the listing below.
  // savePanelConn keeps this time because the record already has an id.
  plain.Created = base::Time::FromUnix(100);
  ASSERT_TRUE(state::Save(**store, "panelconns", plain.ID, plain));
  auto bob = conns.getPanelConn("bob", plain.ID);
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->Token, "bob-plain-key");
  // The id is unchanged, so the sealed record replaces the plain one instead of standing beside
  // it.
  ASSERT_TRUE(conns.savePanelConn(*bob));
  EXPECT_EQ((*store)->LoadText("panelconns", plain.ID)->find("bob-plain-key"), std::string::npos);
  EXPECT_EQ(conns.getPanelConn("bob", plain.ID)->Token, "bob-plain-key");

  // Another owner's connection gives the same text as a missing one, so bob cannot learn that the
  // id is in use.
  auto foreign = conns.getPanelConn("bob", alice->ID);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), kNoSuchConn);
  // The deletion reports nothing, so the next line reads alice's record again to show that bob's
  // attempt had no effect.
  conns.deletePanelConn("bob", alice->ID);
  EXPECT_TRUE(conns.getPanelConn("alice", alice->ID));
  EXPECT_EQ(conns.listPanelConns("alice").size(), 1u);
  auto all = conns.listPanelConns("");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Owner, "alice");  // newest first
  // An empty owner lifts the owner check but not the id check, so a path cannot stand in for an
  // id.
  EXPECT_FALSE(conns.getPanelConn("", "../accounts/x"));

  // Making a client needs no reachable host, so the example address does not matter here.
  auto made = conns.migClientFor("alice", alice->ID);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->first->baseURL(), "https://a.example");
  conns.deletePanelConn("alice", alice->ID);
  EXPECT_FALSE(conns.getPanelConn("alice", alice->ID));
}

}  // namespace
}  // namespace panel::migration
