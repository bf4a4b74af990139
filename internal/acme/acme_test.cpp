// The wrapper against a fake acme.sh at the real program path (inside a sandbox whose /var is a
// throw-away copy) that records its arguments and the callback variables it was given, and
// against the project's stand-in for the installation from a local repository.

#include "internal/acme/acme.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "internal/base/file.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::acme {
namespace {

using system::testing::InSandbox;
using system::testing::ReadText;
using system::testing::WriteFile;

// The fake's script spells this path out again, so the two have to change together.
constexpr const char* kCalls = "/var/tmp/acme-calls";
// The URL ends in "/dns" because the reload command cuts that suffix to reach the deploy endpoint.
// The token is a distinctive text, so that a search of the recorded calls finds any leak of it.
const Callback kCB{"https://127.0.0.1:8443/internal/acme/dns", "s3cr3t-token-0123456789abcdef"};

// A fake acme.sh printing $OUTPUT (from the file /var/tmp/acme-out) and exiting with the code in
// /var/tmp/acme-rc; each run appends "args|url|token-present" to kCalls.
void fakeAcme() {
  // The token is recorded only as yes or no, so its text can get into the record only through an
  // argument. HOME and LE_WORKING_DIR follow as two more fields. Without acme-out the fake prints
  // nothing, and without acme-rc the failed cat falls back to exit code 0.
  WriteFile(kProgram,
            "#!/bin/sh\n"
            "tok=no; [ -n \"$PANEL_ACME_TOKEN\" ] && tok=yes\n"
            "echo \"$*|${PANEL_ACME_URL:-}|$tok|$HOME|$LE_WORKING_DIR\" >> /var/tmp/acme-calls\n"
            "cat /var/tmp/acme-out 2>/dev/null\n"
            "exit $(cat /var/tmp/acme-rc 2>/dev/null || echo 0)\n",
            0755);
}

// Returns the newest record without its newline. With a single record rfind gives npos, and npos +
// 1 wraps to 0, so the whole text is returned.
std::string lastCall() {
  std::string all = ReadText(kCalls);
  if (!all.empty() && all.back() == '\n') all.pop_back();
  return all.substr(all.rfind('\n') + 1);
}

// The tail of a record: HOME and LE_WORKING_DIR must both point at the client's fixed home.
const std::string kHomes = std::string("|") + kHome + "|" + kHome;

// Runs the operations one after another against one fake and compares each newest record with the
// full expected line. A case that ends in "||no" got neither a callback URL nor a token; those
// given kCB end in its URL and "yes".
TEST(Client, CommandLines) {
  InSandbox([] {
    fakeAcme();
    Client c;
    base::StringWriter w;
    struct Case {
      const char* name;
      std::function<base::Result<void>()> op;
      std::string want;
    };
    const Case cases[] = {
        {"register", [&] { return c.RegisterAccount("a@example.test", false, w); },
         "--config-home /var/lib/panel/acme.sh/data --register-account -m a@example.test "
         "--server letsencrypt||no"},
        {"issue three names in order",
         [&] {
           // The names are deliberately unsorted: acme.sh takes the first -d as the certificate's
           // main domain, so the caller's order has to survive.
           return c.Issue({"b.test", "a.test", "c.test"}, "a@example.test", false, w);
         },
         "--config-home /var/lib/panel/acme.sh/data --issue --force --webroot /var/lib/panel/acme "
         "--server letsencrypt -m a@example.test -d b.test -d a.test -d c.test||no"},
        {"staging dns with a wildcard",
         [&] {
           // The wildcard must arrive as a literal "*.h.test"; the fake echoes its arguments
           // inside double quotes, so the shell doesn't expand it there either.
           return c.IssueDNS({"h.test", "*.h.test"}, "a@example.test", true, kCB, w);
         },
         "--config-home /var/lib/panel/acme.sh/data --issue --force --dns dns_panel --server "
         "letsencrypt_test -m a@example.test --dnssleep 20 -d h.test -d *.h.test|" +
             kCB.URL + "|yes"},
        {"install-cert",
         [&] {
           // "$*" joins arguments with single spaces, so the reload command, itself full of
           // spaces, shows up in the record as plain text after --reloadcmd.
           return c.InstallCert("h.test", "/f.pem", "/k.pem", "/c.pem", true,
                                acmeReloadCmd(ReloadKind::SvcSSL, "h.test"), kCB, w);
         },
         "--config-home /var/lib/panel/acme.sh/data --install-cert -d h.test --server "
         "letsencrypt_test --fullchain-file /f.pem --key-file /k.pem --ca-file /c.pem "
         "--reloadcmd " +
             acmeReloadCmd(ReloadKind::SvcSSL, "h.test") + "|" + kCB.URL + "|yes"},
        {"remove", [&] { return c.Remove("h.test", false, w); },
         "--config-home /var/lib/panel/acme.sh/data --remove -d h.test --server letsencrypt||no"},
    };
    for (const Case& tc : cases) {
      SCOPED_TRACE(tc.name);
      ASSERT_TRUE(tc.op());
      EXPECT_EQ(lastCall(), tc.want + kHomes);
      // Searches the whole record, so the runs of the earlier cases are checked again too.
      EXPECT_EQ(ReadText(kCalls).find(kCB.Token), std::string::npos);
    }
    // The hook is written before a DNS issue, executable, and holds no token.
    struct stat st {};
    ASSERT_EQ(::stat(kHookPath, &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions to
    // compare.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(ReadText(kHookPath), hookScript());
  });
}

// Bad input has to be refused before acme.sh is started; the fake is in place so that a run that
// slips through leaves a record.
TEST(Client, RefusalsRunNothing) {
  InSandbox([] {
    fakeAcme();
    Client c;
    base::StringWriter w;
    struct Case {
      const char* name;
      std::function<base::Result<void>()> op;
      std::string want;
    };
    // The email is a single blank, so white space alone counts as missing. "--debug" would
    // otherwise reach acme.sh in a place where it could be taken for an option.
    const Case cases[] = {
        {"no email", [&] { return c.RegisterAccount(" ", false, w); },
         "ACME account email is required (set it in Settings)"},
        {"no domains", [&] { return c.Issue({}, "a@x.test", false, w); },
         "no domains to issue for"},
        {"no domains dns", [&] { return c.IssueDNS({}, "a@x.test", false, kCB, w); },
         "no domains to issue for"},
        {"an option as a name", [&] { return c.Issue({"--debug"}, "a@x.test", false, w); },
         "invalid domain name \"--debug\""},
        {"white space", [&] { return c.IssueDNS({"a.test b"}, "a@x.test", false, kCB, w); },
         "invalid domain name \"a.test b\""},
    };
    for (const Case& tc : cases) {
      SCOPED_TRACE(tc.name);
      auto r = tc.op();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), tc.want);
    }
    // One check after the loop is enough, since a run in any of the cases would have left a line.
    EXPECT_EQ(ReadText(kCalls), "");
  });
}

TEST(Client, RegisteredLooksUnderTheChosenCA) {
  InSandbox([] {
    Settings s;
    s.ProductionDirectory = "https://prod.ca.test/directory";
    // The port and the path differ from the production URL on purpose: the account is found below
    // the bare host name, without ":14000", and in "directory" although this URL's path is "/dir".
    s.StagingDirectory = "https://stage.ca.test:14000/dir";
    Client c(s);
    EXPECT_FALSE(c.Registered(false));
    // Only the staging account exists from here on, so the production lookup must stay false while
    // the staging one turns true.
    WriteFile(std::string(kConfigHome) + "/ca/stage.ca.test/directory/account.json", "{}");
    EXPECT_FALSE(c.Registered(false));
    EXPECT_TRUE(c.Registered(true));
  });
}

TEST(Client, RemoveDeletesBothDirectoriesAlsoOnError) {
  InSandbox([] {
    fakeAcme();
    // Makes acme.sh itself fail with code 3, which comes back as "exit status 3"; the directories
    // must be gone all the same.
    WriteFile("/var/tmp/acme-rc", "3");
    WriteFile(std::string(kCertHome) + "/h.test/h.test.cer", "x");
    WriteFile(std::string(kCertHome) + "/h.test_ecc/h.test.cer", "x");
    // A neighbour with the same "_ecc" ending, which shows that only the directories of the named
    // domain are deleted.
    WriteFile(std::string(kCertHome) + "/other.test_ecc/other.test.cer", "x");
    base::StringWriter w;
    auto r = Client().Remove("h.test", false, w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "exit status 3");
    EXPECT_FALSE(base::Exists(std::string(kCertHome) + "/h.test"));
    EXPECT_FALSE(base::Exists(std::string(kCertHome) + "/h.test_ecc"));
    EXPECT_TRUE(base::Exists(std::string(kCertHome) + "/other.test_ecc"));
  });
}

TEST(Client, RenewDueReadsTheMarkers) {
  struct Case {
    const char* out;
    int rc;
    bool renewed;
    bool ok;
    std::vector<std::string> failed;
  };
  // In the second case the "Renew:" line sets Renewed although the renewal fails, "Error renew
  // a.test." yields "a.test" without the closing dot, and exit code 1 becomes the error. "Cert
  // success." or "Reload success" alone also counts as a renewal, while a sweep with neither
  // leaves Renewed false.
  const Case cases[] = {
      {"===Starting cron===\n===End cron===\n", 0, false, true, {}},
      {"[x] Renew: 'a.test'\n[x] Error renew a.test.\n", 1, true, false, {"a.test"}},
      {"[x] Renew: 'a.test'\n[x] Error renew a.test.\n[x] Renew: 'b.test'\n"
       "[x] Error renew b.test.\n",
       1,
       true,
       false,
       {"a.test", "b.test"}},
      {"[x] Cert success.\n", 0, true, true, {}},
      {"[x] Reload success\n", 0, true, true, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.out);
    InSandbox([&] {
      fakeAcme();
      WriteFile("/var/tmp/acme-out", tc.out);
      WriteFile("/var/tmp/acme-rc", std::to_string(tc.rc));
      base::StringWriter w;
      auto s = Client().RenewDue(kCB, w);
      EXPECT_EQ(s.Renewed, tc.renewed);
      // Err is a Result, so true means that the sweep succeeded.
      EXPECT_EQ(bool(s.Err), tc.ok);
      EXPECT_EQ(s.Failed, tc.failed);
      // Reading the markers must not swallow or change output: the caller's writer gets all of it.
      EXPECT_EQ(w.str(), tc.out);
      EXPECT_EQ(lastCall(),
                "--config-home /var/lib/panel/acme.sh/data --cron|" + kCB.URL + "|yes" + kHomes);
      // No DNS issue runs in this test, so the hook can only come from RenewDue itself.
      EXPECT_EQ(ReadText(kHookPath), hookScript());
    });
  }
}

// A command that prints nothing and uses no CPU is killed with its whole group (a child
// included) once the stall limit passes.
TEST(Client, StalledRunIsKilledWithItsGroup) {
  InSandbox([] {
    // The shell starts a long sleep, notes its process ID and blocks in wait, so neither process
    // prints or uses CPU time.
    WriteFile(kProgram, "#!/bin/sh\nsleep 300 &\necho $! > /var/tmp/child\nwait\n", 0755);
    Settings s;
    // Replaces the defaults of 30 seconds and 20 minutes; a check every 50 ms fits about eight
    // times into the 400 ms limit.
    s.Poll = std::chrono::milliseconds(50);
    s.Idle = std::chrono::milliseconds(400);
    Client c(s);
    base::StringWriter w;
    auto start = std::chrono::steady_clock::now();
    auto r = c.Issue({"a.test"}, "a@x.test", false, w);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("aborted: no progress for"), std::string::npos)
        << r.error().message();
    // Proves the stall limit (400 ms here) ends a run that would sleep 300 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Killing the shell alone would leave the sleep running for the rest of its 300 seconds.
    EXPECT_TRUE(system::testing::ProcessEnds("/var/tmp/child"));
  });
}

// Install clones the pinned tag of a local repository holding the stand-in, checks its
// commit and runs its installer; a tag whose commit is not the pinned one is refused, and an
// installed client is left alone.
TEST(Client, InstallFromAPinnedTag) {
  InSandbox([] {
    system::testing::FakeTools tools;
    // A fake apt-get keeps the test from installing packages and records the call that is checked
    // below.
    tools.Add("apt-get");
    std::string standin = PANEL_ACME_STANDIN;
    // Builds a one-commit repository tagged 3.1.0, clones it bare and saves the commit's hash. The
    // identity is given on the command line so that the commit works without a git configuration,
    // and "set -e" turns any failed step into a non-zero status.
    std::string sh = "set -e; rm -rf /var/tmp/src /var/tmp/acme.git; mkdir -p /var/tmp/src; cp " +
                     standin +
                     " /var/tmp/src/acme.sh; cd /var/tmp/src; git init -q; git add acme.sh; "
                     "git -c user.email=t@t -c user.name=t commit -qm r; git tag 3.1.0; "
                     "git clone -q --bare . /var/tmp/acme.git; git rev-parse HEAD > /var/tmp/head";
    ASSERT_EQ(std::system(sh.c_str()), 0);
    std::string head = ReadText("/var/tmp/head");
    // Drops the newline that rev-parse prints, as the hash is compared and quoted exactly.
    head.pop_back();
    Settings s;
    s.Repository = "/var/tmp/acme.git";
    s.Tag = "3.1.0";
    // Has the length of a real hash but names another commit, so the refusal comes from comparing
    // it with the cloned tag.
    s.Commit = std::string(40, 'a');
    base::StringWriter w;
    auto r = Client(s).Install(w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "clone acme.sh: tag 3.1.0 is commit " + head +
                                       ", not the pinned " + std::string(40, 'a'));
    EXPECT_FALSE(base::Exists(kProgram));
    // The refused clone must not stay behind; the next Install uses the same scratch path.
    EXPECT_FALSE(base::Exists(kScratch));
    s.Commit = head;
    base::StringWriter w2;
    ASSERT_TRUE(Client(s).Install(w2)) << w2.str();
    EXPECT_TRUE(base::Exists(kProgram));
    EXPECT_FALSE(base::Exists(kScratch));
    EXPECT_NE(w2.str().find("==> installing acme.sh into /var/lib/panel/acme.sh"),
              std::string::npos);
    EXPECT_NE(tools.calls().find("apt-get install -y --no-install-recommends"), std::string::npos);
    base::StringWriter w3;
    ASSERT_TRUE(Client(s).Install(w3));
    // The exact match shows that an installed client ends the call after this one line.
    EXPECT_EQ(w3.str(), "==> acme.sh already installed\n");
  });
}

TEST(ReloadCmd, HoldsNoTokenAndQuotesTheDomain) {
  std::string cmd = acmeReloadCmd(ReloadKind::Web, "it's.test");
  // A quote inside the domain closes the quoted text, adds an escaped quote and opens it again:
  // it's becomes 'it'\''s'. The closing "true" hides a curl failure from acme.sh.
  EXPECT_EQ(cmd,
            "printf '%s' \"$PANEL_ACME_TOKEN\" | curl -fsk --max-time 60 "
            "\"${PANEL_ACME_URL%/dns}/deploy\" --data-urlencode \"kind=web\" --data-urlencode "
            "'domain=it'\\''s.test' --data-urlencode token@- >/dev/null 2>&1; true");
  EXPECT_NE(acmeReloadCmd(ReloadKind::Mail, "a").find("kind=mail"), std::string::npos);
  EXPECT_NE(acmeReloadCmd(ReloadKind::SvcSSL, "a").find("kind=svcssl"), std::string::npos);
}

// The stored reload command and the hook post the right form with the token from the
// environment: a fake curl records its arguments and its standard input.
TEST(ReloadCmd, PostsTheTokenOnStandardInput) {
  InSandbox([] {
    system::testing::FakeTools tools;
    // The fake curl saves its standard input, the one way by which the token may travel.
    tools.Add("curl", "cat > /var/tmp/curl-stdin");
    std::string env =
        "PANEL_ACME_URL=https://127.0.0.1:1/internal/acme/dns "
        "PANEL_ACME_TOKEN=tok123 ";
    // Quoting the whole command keeps the outer shell from expanding the variables, which are set
    // only for the inner sh.
    ASSERT_EQ(std::system(
                  (env + "sh -c " + shellQuote(acmeReloadCmd(ReloadKind::Web, "a.test"))).c_str()),
              0);
    // printf '%s' adds no newline, so curl gets exactly the token.
    EXPECT_EQ(ReadText("/var/tmp/curl-stdin"), "tok123");
    std::string calls = tools.calls();
    EXPECT_NE(calls.find("curl -fsk --max-time 60 https://127.0.0.1:1/internal/acme/deploy "
                         "--data-urlencode kind=web --data-urlencode domain=a.test "
                         "--data-urlencode token@-"),
              std::string::npos)
        << calls;
    // Sources the hook and calls its add function with a record name and value, as acme.sh does.
    // The script only names the hook's path, so writing it before the hook exists is fine.
    WriteFile("/var/tmp/hook-run.sh",
              ". " + std::string(kHookPath) + "\ndns_panel_add _acme-challenge.a.test. v4lue\n");
    ASSERT_TRUE(writeHook());
    ASSERT_EQ(std::system((env + "sh /var/tmp/hook-run.sh").c_str()), 0);
    EXPECT_EQ(ReadText("/var/tmp/curl-stdin"), "tok123");
    EXPECT_NE(tools.calls().find("curl -fsk --max-time 30 "
                                 "https://127.0.0.1:1/internal/acme/dns --data-urlencode op=add "
                                 "--data-urlencode fqdn=_acme-challenge.a.test. "
                                 "--data-urlencode value=v4lue --data-urlencode token@-"),
              std::string::npos)
        << tools.calls();
    // By now the record holds both the reload command's and the hook's curl call, and neither may
    // show the token.
    EXPECT_EQ(tools.calls().find("tok123"), std::string::npos);
  });
}

}  // namespace
}  // namespace panel::acme
