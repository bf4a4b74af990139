// Webmail host certificates: which hosts are validated through DNS-01, the checks of a pasted
// pair, the setup job by mode and the removal of a host with its files and registration.

#include "internal/certs/webmailhost.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/dns/bind_testing.h"
#include "internal/state/state.h"
#include "internal/tlsutil/tlsutil.h"

namespace panel::certs {
namespace {

using system::testing::ReadText;
using ::testing::HasSubstr;

TEST(WebmailHostCerts, ZoneManagedForLooksAtParentsOnly) {
  dns::testing::InBindSandbox([] {
    system::testing::TempDir root("certs-test");
    auto store = std::move(*state::Store::Open(root.str()));
    dns::Manager m{*store};
    system::testing::FakeTools tools;
    dns::Record rec;
    rec.Family = "bind";
    rec.Mode = "local";
    rec.Service = "named";
    ASSERT_TRUE(state::Save(*store, "dns", "server", rec));
    ASSERT_TRUE(m.AddNameserver("ns1.example.test", "127.0.0.1"));
    tools.Add("systemctl", dns::testing::kFakeSystemctl);
    base::StringWriter log;
    ASSERT_TRUE(m.applyBind(log, std::vector<std::string>{})) << log.str();
    ASSERT_TRUE(m.CreateMasterZone("example.test", "alice"));
    ASSERT_TRUE(m.CreateMasterZone("apex.test", "alice"));
    struct Case {
      const char* host;
      bool want;
    } cases[] = {
        {"webmail.example.test", true},
        {"a.b.example.test", true},
        {"Webmail.Example.Test.", true},
        {"apex.test", false},  // the apex itself is validated through HTTP-01
        {"example.test", false},
        {"webmail.other.test", false},
        {"test", false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.host);
      EXPECT_EQ(zoneManagedFor(m, c.host), c.want);
    }
  });
}

// Gives each pasted pair to installOwnWebmailCert. An accepted pair is checked by its stored text
// and the file modes, a refused one by the start of its message and by the absence of both files.
// The wildcard *.shop.test covers webmail.shop.test but not a.webmail.shop.test, since it stands
// for a single label.
TEST(WebmailHostCerts, OwnCertificateChecks) {
  auto exact = tlsutil::GenerateSelfSigned({"webmail.shop.test"});
  auto wildcard = tlsutil::GenerateSelfSigned({"*.shop.test"});
  auto other = tlsutil::GenerateSelfSigned({"webmail.other.test"});
  ASSERT_TRUE(exact && wildcard && other);
  struct Case {
    const char* name;
    const char* host;
    std::string cert, key;
    std::string wantErr;  // prefix; "" when installed
  } cases[] = {
      {"exact name", "webmail.shop.test", exact->cert, exact->key, ""},
      {"exact name, host in capitals", "WebMail.Shop.Test", exact->cert, exact->key, ""},
      {"wildcard, one label below", "webmail.shop.test", wildcard->cert, wildcard->key, ""},
      {"wildcard, two labels below", "a.webmail.shop.test", wildcard->cert, wildcard->key,
       "this certificate doesn't cover a.webmail.shop.test: "},
      {"another name", "webmail.shop.test", other->cert, other->key,
       "this certificate doesn't cover webmail.shop.test: "},
      {"key of another certificate", "webmail.shop.test", exact->cert, other->key,
       "the certificate and key don't match or aren't valid PEM: "},
      {"not PEM", "webmail.shop.test", "hello", exact->key,
       "the certificate and key don't match or aren't valid PEM: "},
      {"key missing", "webmail.shop.test", exact->cert, "  \n",
       "paste both the certificate (with any chain) and the private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case: the files an accepted pair leaves would otherwise make the
    // absence checks of a later refused pair fail.
    system::testing::TempDir root("certs-test");
    std::string cert = root / "etc/tls/webmail/h.crt", key = root / "etc/tls/webmail/h.key";
    base::StringWriter log;
    // The certificate is passed with a line break before it and two after it, and must be stored
    // with exactly one at its end. The key goes in as the case gives it, and blanks alone count as
    // missing.
    auto r = installOwnWebmailCert(c.host, "\n" + c.cert + "\n\n", c.key, cert, key, log);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(ReadText(cert), std::string(base::TrimSpace(c.cert)) + "\n");
      struct stat st {};
      ASSERT_EQ(::stat(key.c_str(), &st), 0);
      // The mask drops the file type that st_mode carries beside the permission bits.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      ASSERT_EQ(::stat((root / "etc/tls/webmail").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0750u);
      EXPECT_THAT(log.str(), HasSubstr("==> installed your certificate for "));
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.wantErr));
      EXPECT_FALSE(system::testing::PathExists(cert));
      EXPECT_FALSE(system::testing::PathExists(key));
    }
  }
}

model::WebmailHost record(const std::string& host, const std::string& owner,
                          const std::string& mode) {
  model::WebmailHost h;
  h.Host = host;
  h.Owner = owner;
  h.CertMode = mode;
  h.Enabled = true;
  return h;
}

// The setup and removal jobs over a fake acme.sh run and recorded steps.
struct Jobs {
  // Declared first because store and cfg are built from its path and members are initialised in
  // this order. Destruction runs the other way, so the store is gone before the directory object
  // is.
  system::testing::TempDir root{"certs-test"};
  std::unique_ptr<state::Store> store = std::move(*state::Store::Open(root.str()));
  dns::Manager dns{*store};
  config::Store cfg;
  std::vector<std::string> runs;  // acme.sh argument lines
  // The client gets this function in place of a real run: it joins the arguments with blanks into
  // one searchable line and reports success. It captures this, so a Jobs object must stay where it
  // was built.
  acme::Client client{acme::Settings{}, [this](system::Cmd cmd, const std::function<int64_t()>&,
                                               std::chrono::nanoseconds, std::chrono::nanoseconds) {
                        std::string line;
                        for (const auto& a : cmd.Args) line += (line.empty() ? "" : " ") + a;
                        runs.push_back(line);
                        return base::Result<void>();
                      }};
  Challenges challenges;
  std::vector<std::string> steps;
  std::map<std::string, model::WebmailHost> records;
  bool relied = false;

  Jobs() { cfg.Set(config::Default(root.str())); }
  std::pair<std::string, std::string> paths(std::string_view host) {
    return {root / ("etc/tls/webmail/" + std::string(host) + ".crt"),
            root / ("etc/tls/webmail/" + std::string(host) + ".key")};
  }
  // The callbacks capture this, so the returned object must not be used after its Jobs object is
  // gone.
  WebmailHostCerts make() {
    return WebmailHostCerts({
        .cfg = cfg,
        .dns = dns,
        .client = client,
        .challenges = challenges,
        .callback =
            [] {
              return acme::Callback{"https://127.0.0.1:8443/internal/acme/dns", "t"};
            },
        .publishDNS = [this](const model::WebmailHost& h, base::Writer&) -> base::Result<void> {
          // DNS publishing is recorded and then fails on purpose, so a job that succeeds with this
          // fixture shows that the failure did not stop it.
          steps.push_back("dns " + h.Host);
          return base::Err("no panel-managed zone for {}", h.Host);
        },
        .withdrawDNS = [this](const model::WebmailHost& h, base::Writer&) -> base::Result<void> {
          steps.push_back("withdraw " + h.Host);
          return {};
        },
        .applyWeb = [this](base::Writer&) -> base::Result<void> {
          steps.push_back("web");
          return {};
        },
        .certPaths = [this](std::string_view h) { return paths(h); },
        .loadRecord = [this](std::string_view h) -> base::Result<model::WebmailHost> {
          // The lookup is exact: a record stored as webmail.shop.test isn't found under a name
          // with capitals or a closing dot.
          auto it = records.find(std::string(h));
          if (it == records.end()) return base::Err("no such record");
          return it->second;
        },
        .deleteRecord = [this](std::string_view h) -> base::Result<void> {
          steps.push_back("delete " + std::string(h));
          records.erase(std::string(h));
          return {};
        },
        .acmeRelied = [this](std::string_view) { return relied; },
    });
  }
};

// A host in default mode must lose the pair of an earlier upload. Publishing DNS fails here, yet
// the job still succeeds, goes on to the web step and logs one warning.
TEST(WebmailHostCerts, DefaultModeDropsEarlierUploadAndDNSFailureOnlyWarns) {
  Jobs j;
  auto [cert, key] = j.paths("webmail.shop.test");
  system::testing::WriteFile(cert, "old");
  system::testing::WriteFile(key, "old");
  model::WebmailHost rec = record("webmail.shop.test", "alice", "default");
  base::StringWriter log;
  ASSERT_TRUE(j.make().applyWebmailHost(rec, "", "", log)) << log.str();
  EXPECT_FALSE(system::testing::PathExists(cert));
  EXPECT_FALSE(system::testing::PathExists(key));
  // Equality on the whole log shows that nothing else was printed, and that the address in the
  // warning is the configured MainIP.
  EXPECT_EQ(log.str(),
            "!! DNS for webmail.shop.test: no panel-managed zone for webmail.shop.test (point "
            "webmail.shop.test A → " +
                j.cfg.Get()->Panel.MainIP + " at your DNS host)\n");
  EXPECT_EQ(j.steps, (std::vector<std::string>{"dns webmail.shop.test", "web"}));
}

// The client was made from empty settings, so no certificate can be issued. The job must treat
// that as a warning and still succeed.
TEST(WebmailHostCerts, LetsEncryptNotSetUpKeepsTheHostOnTheDefault) {
  Jobs j;
  model::WebmailHost rec = record("webmail.shop.test", "alice", "le");
  base::StringWriter log;
  ASSERT_TRUE(j.make().applyWebmailHost(rec, "", "", log)) << log.str();
  EXPECT_THAT(log.str(), HasSubstr("!! Let's Encrypt for webmail.shop.test: Let's Encrypt isn't "
                                   "set up yet (Settings → Let's Encrypt) (using the default"));
  // The web front is rebuilt before the issue (for HTTP-01) and after it.
  EXPECT_EQ(j.steps, (std::vector<std::string>{"dns webmail.shop.test", "web", "web"}));
}

// Unlike a DNS or issuing failure, an uploaded pair that is refused makes the job itself fail.
TEST(WebmailHostCerts, BadUploadFailsTheJobAndWritesNothing) {
  Jobs j;
  auto other = tlsutil::GenerateSelfSigned({"webmail.other.test"});
  ASSERT_TRUE(other);
  model::WebmailHost rec = record("webmail.shop.test", "alice", "own");
  base::StringWriter log;
  // This certificate and key belong together, so what is refused is the name and not the pairing.
  auto r = j.make().applyWebmailHost(rec, other->cert, other->key, log);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("doesn't cover webmail.shop.test"));
  EXPECT_FALSE(system::testing::PathExists(j.paths("webmail.shop.test").first));
}

// Removes a host under several mixes of mode, reliance and installed program. The files, the
// record and the DNS entry are dealt with in each case, but the acme.sh registration is dropped
// only for an le host whose registration nothing else relies on, and only where the program
// exists.
TEST(WebmailHostCerts, RemovalDeletesFilesRecordAndUnusedRegistration) {
  struct Case {
    const char* name;
    const char* mode;
    bool relied;
    bool acmeInstalled;
    bool wantRemove;
  } cases[] = {
      {"Let's Encrypt host", "le", false, true, true},
      {"registration another certificate relies on", "le", true, true, false},
      {"uploaded certificate", "own", false, true, false},
      {"acme.sh not installed", "le", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    system::testing::InSandbox([&] {
      Jobs j;
      j.relied = c.relied;
      // The path is used as it stands rather than under the Jobs directory, so the file has to be
      // written inside the sandbox.
      if (c.acmeInstalled) system::testing::WriteFile(acme::kProgram, "#!/bin/sh\n", 0755);
      j.records["webmail.shop.test"] = record("webmail.shop.test", "alice", c.mode);
      auto [cert, key] = j.paths("webmail.shop.test");
      system::testing::WriteFile(cert, "c");
      system::testing::WriteFile(key, "k");  // no chain file: its absence is no error
      base::StringWriter log;
      // The host is named with capitals and a closing dot, and the steps below must still show the
      // plain lower-case name.
      ASSERT_TRUE(j.make().removeWebmailHostFull("WebMail.Shop.Test.", log)) << log.str();
      EXPECT_FALSE(system::testing::PathExists(cert));
      EXPECT_FALSE(system::testing::PathExists(key));
      // The record goes first, so the DNS and web steps already run without the host in the
      // records.
      EXPECT_EQ(j.steps, (std::vector<std::string>{"delete webmail.shop.test",
                                                   "withdraw webmail.shop.test", "web"}));
      bool removed = false;
      for (const auto& run : j.runs) removed |= run.find("--remove") != std::string::npos;
      EXPECT_EQ(removed, c.wantRemove) << ::testing::PrintToString(j.runs);
      EXPECT_THAT(log.str(), HasSubstr("==> removed webmail host webmail.shop.test\n"));
    });
  }
}

}  // namespace
}  // namespace panel::certs
