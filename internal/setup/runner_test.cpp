/*
 * Runs the setup runner against fake installers, a fake clock and stubbed DNS answers, then checks
 * three things: the job log, the returned error and the calls the fakes recorded. Most tests fill
 * a setupSelections, pass it through Fixture::run, and compare step lines, "::fail::" and
 * "::skip::" lines and the lists from callsTo. The mail and certificate tests call the runner's
 * narrower methods directly, and one of them uses a real job manager and store to follow a
 * password while the job is still running. Waits pass on the fake clock, so the firewall and DNS
 * time limits cost no real time. Making the own-certificate pairs needs the openssl program on the
 * host.
 */
#include "internal/setup/runner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/temp_dir_testing.h"
#include "internal/job/manager.h"
#include "internal/jobstore/store.h"
#include "internal/setup/installers_testing.h"
#include "internal/system/system.h"
#include "internal/testkit/regex.h"

namespace panel::setup {
namespace {

using testkit::Regex;

using testing::FakeClock;
using testing::FakeInstallers;

// The log without the time stamps the job puts after "==> ".
std::string unstamped(const std::string& log) {
  // The pattern also takes the two spaces after the time, so "==> 10:20:30  Setup complete."
  // becomes "==> Setup complete." and the expected strings can be written with one space and no
  // clock value.
  return Regex(R"(==> \d\d:\d\d:\d\d  )").Replace(log, "==> ");
}

// A runner over fake installers, a fake clock and resolvers that answer with our address.
struct Fixture {
  // The order of these members matters: vis keeps a pointer to clock, and runner keeps references
  // to host, vis and clock and reads root.path(). Members are built in declaration order and
  // destroyed in reverse, so runner has to stay last. Because of these inner references a Fixture
  // is used where it is made and not copied.
  FakeInstallers host;
  FakeClock clock;
  base::TempDir root{"setup-test"};
  // serverAddrs and resolveA give the same address, so a host name looks as if it already points
  // to this server and the Let's Encrypt path goes ahead without a wait.
  Visibility vis{
      {.resolvers = {"192.0.2.53"},
       .clock = &clock,
       .nameservers = {},
       .serverAddrs = [] { return std::vector<std::string>{"192.0.2.10"}; },
       .resolveA = [](const std::string&,
                      const std::string&) { return std::vector<std::string>{"192.0.2.10"}; },
       .resolveNS = [](const std::string&,
                       const std::string&) { return std::vector<std::string>{}; }}};
  Runner runner{
      {.host = host, .visibility = vis, .clock = clock, .root = root.path(), .random = {}}};

  Fixture() {
    // The mailbox directories are derived from the identity's home, so placing that home below the
    // temporary root keeps them out of the real file system.
    std::filesystem::create_directories(root.path() + "/vmail");
    host.identity = {.uid = 0, .gid = 0, .home = root.path() + "/vmail"};
  }

  // Runs the job's work on a job of its own; the log and the outcome.
  std::pair<std::string, base::Result<void>> run(const setupSelections& sel) {
    // The job is built directly and not started through a manager, so the work runs on the test's
    // own thread and the log is complete when runSetupInstalls returns.
    job::Job j("j1", "First-run setup", "setup", "");
    auto out = runner.runSetupInstalls(j, sel);
    return {unstamped(j.Log()), out};
  }
};

// The step lines of a log, without their time stamps.
std::vector<std::string> stepLines(const std::string& log) {
  std::vector<std::string> out;
  // Search finds the bracket anywhere in the line and m[0] is the whole match, so what stands
  // before "[" is dropped: "==> 10:20:30  [4/12] Setting up DNS server (bind)" gives "[4/12]
  // Setting up DNS server (bind)".
  Regex step(R"(\[(\d+)/(\d+)\] (.*)$)");
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    testkit::Groups m = step.Search(line);
    if (!m.empty()) out.push_back(m[0]);
  }
  return out;
}

// A selection that plans all twelve steps. mainIP equals the address the fixture's resolver gives.
// applyServices and webmailHost are left at their defaults, which is why the certificate goes to
// two targets only and the webmail host comes out as webmail.example.test.
setupSelections everything() {
  setupSelections s;
  s.web = "nginx";
  s.php = true;
  s.db = "mariadb";
  s.dns = "bind";
  s.domain = "example.test";
  s.hostname = "panel.example.test";
  s.mainIP = "192.0.2.10";
  s.mail = true;
  s.mailStk = "exim-rspamd";
  s.webmail = true;
  s.ftp = true;
  s.firewall = "balanced";
  s.adminIP = "198.51.100.4";
  s.sslMode = "le";
  s.webmailCert = "le";
  s.ns = {{"ns1.example.test", "192.0.2.10"}, {"ns2.example.test", "192.0.2.11"}};
  return s;
}

TEST(SetupJob, RunsTheTwelveStepsInOrder) {
  Fixture f;
  auto [log, out] = f.run(everything());
  ASSERT_TRUE(out) << out.error().message() << "\n" << log;
  EXPECT_EQ(stepLines(log), (std::vector<std::string>{
                                "[1/12] Installing web server (nginx)",
                                "[2/12] Installing PHP (latest stable)",
                                "[3/12] Installing database engine (mariadb)",
                                "[4/12] Setting up DNS server (bind)",
                                "[5/12] Creating master zone example.test",
                                "[6/12] Installing mail server",
                                "[7/12] Configuring mail for example.test",
                                "[8/12] Enabling webmail",
                                "[9/12] Installing FTP server",
                                "[10/12] Applying firewall preset (balanced)",
                                "[11/12] Installing SSL certificate for panel.example.test",
                                "[12/12] Issuing webmail certificate for webmail.example.test",
                            }));
  EXPECT_NE(log.find("zone example.test created with 3 record(s)"), std::string::npos) << log;
  EXPECT_EQ(f.host.callsTo("applyRecords"),
            std::vector<std::string>{"applyRecords example.test panel/A/192.0.2.10 "
                                     "ns1/A/192.0.2.10 ns2/A/192.0.2.11"});
  EXPECT_EQ(f.host.callsTo("phpInstall"), std::vector<std::string>{"phpInstall panel-php83"});
  // Mail and FTP are chosen, yet the targets stay "panel hostname", because certTargets adds the
  // services only with applyServices. The list is compared whole, so it also shows that the
  // webmail certificate is not stored through this call.
  EXPECT_EQ(f.host.storedCerts,
            std::vector<std::string>{"storeAndActivateCert letsencrypt panel hostname"});
  EXPECT_TRUE(log.ends_with("==> Setup complete. Welcome aboard.\n")) << log;
  EXPECT_EQ(log.find("::fail::"), std::string::npos);
}

// The self-signed mode plans no certificate step, so the plan is empty. The job must then succeed,
// print the closing line and make no call on the host at all.
TEST(SetupJob, NothingChosenEndsWelcomeAboard) {
  Fixture f;
  setupSelections none;
  none.sslMode = "selfsigned";
  auto [log, out] = f.run(none);
  EXPECT_TRUE(out);
  EXPECT_TRUE(stepLines(log).empty());
  EXPECT_TRUE(log.ends_with("==> Setup complete. Welcome aboard.\n")) << log;
  EXPECT_TRUE(f.host.calls.empty());
}

TEST(SetupJob, StepsAreSoft) {
  struct Case {
    const char* name;
    // Maps the name of an installer operation to the error text it returns. The same text must
    // turn up after the step's label in the "::fail::" line.
    std::map<std::string, std::string> failing;
    const char* wantErr;
    std::vector<std::string> wantLines;
    // Operations that must not be called once the failure has happened, such as applyWeb after a
    // failed installWeb.
    std::vector<std::string> absentCalls;
  } cases[] = {
      {"a failed web install rebuilds nothing and goes on",
       {{"installWeb", "apt-get failed"}},
       "1 setup step(s) failed: web server",
       {"::fail:: web server failed: apt-get failed", "==> Finished with 1 problem(s): web server",
        "==> The panel is usable; retry the failed items from their own pages."},
       {"applyWeb"}},
      {"the zone step after a failed DNS install is skipped",
       {{"installDNS", "named would not start"}},
       "1 setup step(s) failed: DNS",
       {"::fail:: DNS failed: named would not start",
        "::skip:: master zone skipped: the DNS server was not set up",
        "==> Finished with 1 problem(s): DNS"},
       {"createMasterZone"}},
      {"the PHP repository",
       {{"phpConnect", "no route"}},
       "1 setup step(s) failed: PHP repository",
       {"::fail:: PHP repository failed: no route"},
       {"phpInstall"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.host.failing = c.failing;
    setupSelections sel;
    sel.web = "nginx";
    sel.php = true;
    sel.dns = "bind";
    sel.domain = "example.test";
    auto [log, out] = f.run(sel);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.wantErr);
    // The added newline ties each text to the end of its line. Without it "Finished with 1
    // problem(s): DNS" would also match a line that goes on to name further steps.
    for (const std::string& want : c.wantLines)
      EXPECT_NE(log.find(want + "\n"), std::string::npos) << want << "\n" << log;
    for (const std::string& absent : c.absentCalls)
      EXPECT_TRUE(f.host.callsTo(absent).empty()) << absent;
    // Every planned step ran whatever failed before it.
    EXPECT_EQ(stepLines(log).size(), 4u) << log;
  }
}

// Both names come from the wizard: a domain that climbs out of a directory and a webmail host with
// a line break in it. They have to be refused before any installer receives them, which the empty
// call lists at the end show.
TEST(SetupJob, NamesThatAreNoHostNamesWriteNothing) {
  Fixture f;
  f.host.dnsEngine = true;
  setupSelections sel;
  sel.webmailHost = "webmail.example.test\nbad";
  sel.dns = "bind";
  sel.domain = "../../etc";
  sel.mail = true;
  sel.webmail = true;
  auto [log, out] = f.run(sel);
  ASSERT_FALSE(out);
  // Only the refused zone and webmail count as failures. The mail domain is skipped for lack of
  // its zone, and a skip is reported in the log but does not enter the error.
  EXPECT_EQ(out.error().message(), "2 setup step(s) failed: master zone, webmail");
  EXPECT_NE(log.find("::fail:: master zone failed: invalid hostname \"../../etc\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("::skip:: mail domain skipped: the zone ../../etc was not created"),
            std::string::npos)
      << log;
  for (const char* op : {"createMasterZone", "saveMailDomain", "mailIdentity", "enableWebmail"})
    EXPECT_TRUE(f.host.callsTo(op).empty()) << op;
}

TEST(SetupJob, FirewallStepWaitsForTheConfirmation) {
  struct Case {
    const char* name;
    // The firewall states the fake reports to the waiting step. A lone pending stands for a
    // confirmation that never comes, so that case has to end through the time limit.
    std::vector<FirewallState> states;
    bool ok;
  } cases[] = {
      {"confirmed after a while",
       {FirewallState::pending, FirewallState::pending, FirewallState::confirmed},
       true},
      {"reverted by the window", {FirewallState::pending, FirewallState::reverted}, false},
      {"never confirmed", {FirewallState::pending}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.host.firewall = c.states;
    setupSelections sel;
    sel.firewall = "strict";
    sel.adminIP = "198.51.100.4";
    auto [log, out] = f.run(sel);
    EXPECT_EQ(bool(out), c.ok) << log;
    EXPECT_EQ(f.host.callsTo("applyFirewall"),
              std::vector<std::string>{"applyFirewall 198.51.100.4 strict"});
    // A revert that was seen and a wait that ran out give the same message, so both failing cases
    // share this check.
    if (!c.ok) {
      EXPECT_NE(log.find("::fail:: firewall failed: not confirmed — reverted"), std::string::npos)
          << log;
    }
    // The wait is bounded by the confirmation window (fake clock: no real time passes).
    EXPECT_LE(f.clock.t.time_since_epoch(), kFirewallConfirmWait + std::chrono::seconds(1));
  }
}

// --- the administrator's mailbox and its password ---

TEST(SetupMail, ThePasswordReachesOnlyTheLiveStream) {
  // The password appears once, in a "::cred::" line for those who read the live stream while the
  // job runs. The test therefore stops the job midway, reads the line, lets the job finish, and
  // then searches everything that remains for the password.
  base::TempDir root("setup-cred");
  std::string home = root.path() + "/vmail";
  std::filesystem::create_directories(home);
  // The store lies below root, so the walk over the files at the end covers what it writes as
  // well.
  auto store = jobstore::Store::New(root.path() + "/jobs", "secret", 90);
  ASSERT_TRUE(store);
  job::Manager jobs(store->get());

  Fixture f;
  f.host.identity = {.uid = 0, .gid = 0, .home = home};
  // The job holds at the mail apply until the test has read the live stream.
  std::mutex mu;
  std::condition_variable cv;
  bool read = false;
  // A fake that calls a hook before it applies the mail configuration. The hook must be set before
  // the job starts, since calling an empty std::function throws.
  struct Holding : FakeInstallers {
    std::function<void()> onApplyMail;
    base::Result<void> applyMail(base::Writer& w) override {
      onApplyMail();
      return FakeInstallers::applyMail(w);
    }
  } host;
  host.identity = f.host.identity;
  host.onApplyMail = [&] {
    std::unique_lock lock(mu);
    // The predicate covers the case where the password was read before the job got here, and it
    // also sends a spurious wake-up back to waiting. The credential line has to be written before
    // applyMail: if it came later, the job and the reader would wait for each other.
    cv.wait(lock, [&] { return read; });
  };
  Runner runner(
      {.host = host, .visibility = f.vis, .clock = f.clock, .root = root.path(), .random = {}});

  // Only the mail part runs, but through the manager, so that it proceeds beside this thread and
  // its log goes to the store.
  auto j = jobs.StartRef("First-run setup", "setup", [&](job::Job& log) {
    return runner.provisionMailForDomain("example.test", log);
  });
  std::string password;
  Regex cred(R"(^::cred:: admin@example\.test (\S+)$)");
  // Each round reads from where the last one ended, as from takes the slice's Total, and sleeps on
  // Wake only while no password has been found. The loop has no other way out than a matching
  // credential line.
  for (size_t from = 0; password.empty();) {
    auto slice = j->Snapshot(from, /*live=*/true);
    for (const std::string& line : slice.Lines) {
      testkit::Groups m = cred.Match(line);
      if (!m.empty()) password = m[1];
    }
    from = slice.Total;
    if (password.empty()) slice.Wake->Wait();
  }
  {
    // The flag changes under the mutex the waiting job uses. Otherwise the change could fall
    // between the job's check of read and its sleep, and the notification would be lost.
    std::scoped_lock lock(mu);
    read = true;
  }
  cv.notify_all();
  ASSERT_TRUE(jobs.Wait(j->ID));

  EXPECT_EQ(password.size(), 18u);
  // These six characters are easily mistaken for one another when a password is copied by hand, so
  // none of them may occur.
  EXPECT_EQ(password.find_first_of("loIO01"), std::string::npos) << password;
  ASSERT_EQ(host.savedBoxes.size(), 1u);
  // The saved mailbox carries a crypt hash, where "$6$" marks SHA-512, and not the password
  // itself.
  EXPECT_TRUE(host.savedBoxes[0].PassHash.starts_with("{CRYPT}$6$"));
  EXPECT_EQ(host.savedBoxes[0].Maildir, home + "/mail/example.test/admin");

  std::string kept = unstamped(j->Log());
  // The newline right after the address matters: the kept log still tells that a credential was
  // issued, but the line ends where the password stood on the live stream.
  EXPECT_NE(kept.find("::cred:: admin@example.test\n"), std::string::npos) << kept;
  std::string replay;
  // Asking for a live snapshot from the start after the job has ended must not bring the password
  // back, even though the same call delivered it earlier.
  for (const std::string& line : j->Snapshot(0, /*live=*/true).Lines) replay += line + "\n";
  std::optional<std::string> stored = (*store)->Read(j->ID);
  ASSERT_TRUE(stored);
  for (const std::string& text : {kept, replay, *stored})
    EXPECT_EQ(text.find(password), std::string::npos);
  // Looks through every regular file below root, which takes in the job store and the mail home,
  // for the password in plain text.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root.path())) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    std::string body((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(body.find(password), std::string::npos) << e.path();
  }
  EXPECT_NE(kept.find("==> forwarder postmaster@example.test → admin@example.test"),
            std::string::npos);
}

// An address that already has a mailbox keeps it: no new password is made, so there is no
// credential line. The postmaster forwarder is still saved, since it does not depend on the
// mailbox being new.
TEST(SetupMail, AnExistingMailboxIsLeftAlone) {
  Fixture f;
  f.host.mailboxes = {"admin@example.test"};
  job::Job j("j1", "First-run setup", "setup", "");
  ASSERT_TRUE(f.runner.provisionMailForDomain("example.test", j));
  std::string log = unstamped(j.Log());
  EXPECT_NE(log.find("==> admin@example.test already exists — left unchanged"), std::string::npos);
  EXPECT_EQ(log.find("::cred::"), std::string::npos);
  EXPECT_EQ(f.host.callsTo("saveForward"),
            std::vector<std::string>{"saveForward postmaster@example.test -> admin@example.test"});
}

TEST(SetupMail, NoRandomBytesNoMailbox) {
  Fixture f;
  Runner runner({.host = f.host,
                 .visibility = f.vis,
                 .clock = f.clock,
                 .root = f.root.path(),
                 .random = [](size_t) -> base::Result<std::string> {
                   // A random source that fails must stop provisioning with an error. The empty
                   // call lists below show that this happens before the mail identity is asked
                   // for, so no mailbox is saved without a proper password.
                   return base::Err("getrandom: function not implemented");
                 }});
  job::Job j("j1", "First-run setup", "setup", "");
  auto out = runner.provisionMailForDomain("example.test", j);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("no random bytes"), std::string::npos);
  EXPECT_TRUE(f.host.callsTo("mailIdentity").empty());
  EXPECT_TRUE(f.host.callsTo("saveMailbox").empty());
}

// --- own certificates ---

// A key and a self-signed certificate made by openssl.
struct Pair {
  std::string cert, key;
};
// Both files of a pair are read back as text, and a file that cannot be opened gives an empty
// string. All pairs carry the same subject, so two of them differ in their keys and not in the
// name they are for.
Pair opensslPair(const std::string& dir, const std::string& name) {
  std::string k = dir + "/" + name + ".key", c = dir + "/" + name + ".crt";
  auto made = system::RunOutput(
      "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", k, "-out", c, "-days", "2", "-subj", "/CN=panel.example.test"});
  EXPECT_TRUE(made) << (made ? "" : made.error().message());
  auto read = [](const std::string& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  return {read(c), read(k)};
}

TEST(SetupCert, OwnCertificatesAreCheckedBeforeAnythingIsStored) {
  base::TempDir dir("setup-pairs");
  Pair a = opensslPair(dir.path(), "a");
  Pair b = opensslPair(dir.path(), "b");
  struct Case {
    const char* name;
    std::string cert, key;
    // Whether the pair is accepted. A refused pair must leave storedCerts empty, and its error
    // must end by saying that the self-signed certificate was kept.
    bool stored;
    const char* wantErr;
  } cases[] = {
      {"matching pair", a.cert, a.key, true, ""},
      {"foreign key", a.cert, b.key, false, "do not match"},
      {"garbage", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n", a.key,
       false, "no certificate"},
      {"empty key", a.cert, "", false, "cert and key are required — kept self-signed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    setupSelections sel;
    sel.sslMode = "own";
    sel.ownCert = c.cert;
    sel.ownKey = c.key;
    // With applyServices and mail set but FTP not chosen, certTargets gives panel, hostname and
    // mail, which is the list the matching pair is stored for.
    sel.applyServices = true;
    sel.mail = true;
    base::StringWriter log;
    auto out = f.runner.setupPanelCert(log, sel);
    EXPECT_EQ(bool(out), c.stored);
    if (c.stored) {
      EXPECT_EQ(f.host.storedCerts,
                std::vector<std::string>{"storeAndActivateCert custom panel hostname mail"});
      continue;
    }
    EXPECT_TRUE(f.host.storedCerts.empty());
    EXPECT_NE(out.error().message().find(c.wantErr), std::string::npos) << out.error().message();
    EXPECT_TRUE(out.error().message().ends_with("— kept self-signed")) << out.error().message();
  }
}

// A certificate Let's Encrypt cannot give yet is a skipped step that says why, never a done
// one: no web server to answer, a host name the world does not see here, no resolver to ask.
TEST(SetupCert, LetsEncryptSkipsWhatCannotWorkAndSaysWhy) {
  struct Case {
    const char* name;
    // Each case takes away one condition and leaves the others in place, so the reason given can
    // come only from that one: the web server, the public address or the list of resolvers.
    bool webThere, resolves;
    std::vector<std::string> resolvers;
    const char* why;
  } cases[] = {
      {"no web server to answer",
       false,
       true,
       {"192.0.2.53"},
       "no web server is installed to answer Let's Encrypt's HTTP-01 challenge; kept the "
       "self-signed certificate"},
      {"host name not public yet",
       true,
       false,
       {"192.0.2.53"},
       "panel.example.test does not point to this server in public DNS after 120s: 192.0.2.53 "
       "gave no answer — none answered: is this host offline, or are those resolvers "
       "unreachable?; kept the self-signed certificate"},
      {"no resolver set",
       true,
       true,
       {},
       "no public resolver is set to ask (setup.public_resolvers in etc/config.toml); kept the "
       "self-signed certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInstallers host;
    host.webThere = c.webThere;
    FakeClock clock;
    // A plain copy for the resolver lambda to capture by value, so the lambda does not depend on
    // the loop's case object.
    bool resolves = c.resolves;
    Visibility vis({.resolvers = c.resolvers,
                    .clock = &clock,
                    .nameservers = {},
                    .serverAddrs = [] { return std::vector<std::string>{"192.0.2.10"}; },
                    .resolveA =
                        [resolves](const std::string&, const std::string&) {
                          return resolves ? std::vector<std::string>{"192.0.2.10"}
                                          : std::vector<std::string>{};
                        },
                    .resolveNS = {}});
    base::TempDir root("setup-le");
    Runner runner(
        {.host = host, .visibility = vis, .clock = clock, .root = root.path(), .random = {}});
    setupSelections sel;
    sel.sslMode = "le";
    sel.hostname = "panel.example.test";
    base::StringWriter log;
    // A skip is a successful result holding a reason. An error would mean a failed step, and an
    // empty string would mean the certificate is in place.
    auto skipped = runner.setupPanelCert(log, sel);
    ASSERT_TRUE(skipped);
    EXPECT_TRUE(skipped->starts_with(c.why)) << *skipped;
    // The conditions are checked before an issuance starts, so no ACME call is spent on a request
    // that could not succeed.
    EXPECT_TRUE(host.callsTo("acme").empty());

    job::Job j("j1", "First-run setup", "setup", "");
    // The same selection through the whole job: a skipped step does not make the job fail, and its
    // reason must reach the log word for word.
    ASSERT_TRUE(runner.runSetupInstalls(j, sel));
    std::string jobLog = unstamped(j.Log());
    EXPECT_NE(jobLog.find("\n::skip:: SSL certificate skipped: " + *skipped + "\n"),
              std::string::npos)
        << jobLog;
    // The certificate is the only step planned here, so an "::ok::" anywhere in the log would mean
    // the skipped step was also reported as done.
    EXPECT_EQ(jobLog.find("::ok::"), std::string::npos) << jobLog;
    EXPECT_NE(jobLog.find("==> Skipped 1 step(s), each saying why: SSL certificate\n"),
              std::string::npos)
        << jobLog;
  }
}

// A step that needs what an earlier one failed to make is skipped and says what it missed; it
// does nothing on the host (no zone records, no mail domain, no mailbox, no password).
TEST(SetupJob, AStepWhosePrerequisiteFailedIsSkippedAndSaysSo) {
  // The skips form a chain: a failed DNS server skips the zone, and the missing zone skips the
  // mail domain. Only the first link is counted in the error. Webmail depends on the mail server
  // and not on the zone, so the first case lists two skipped steps and webmail is not among them.
  struct Case {
    const char* name;
    std::map<std::string, std::string> failing;
    std::string domain;
    const char* wantErr;
    std::vector<std::string> wantLines;
    std::vector<std::string> absentCalls;
  } cases[] = {
      {"the DNS server failed",
       {{"installDNS", "named would not start"}},
       "example.test",
       "1 setup step(s) failed: DNS",
       {"::skip:: master zone skipped: the DNS server was not set up",
        "::skip:: mail domain skipped: the zone example.test was not created",
        "==> Skipped 2 step(s), each saying why: master zone, mail domain"},
       {"createMasterZone", "saveMailDomain", "saveMailbox"}},
      {"the zone was refused",
       {{"createMasterZone", "zone refused"}},
       "example.test",
       "1 setup step(s) failed: master zone",
       {"::fail:: master zone failed: create zone example.test: zone refused",
        "::skip:: mail domain skipped: the zone example.test was not created"},
       {"saveMailDomain", "saveMailbox"}},
      {"a master domain that is no fully-qualified name",
       {},
       "sb-browser",
       "1 setup step(s) failed: master zone",
       {"::fail:: master zone failed: invalid hostname \"sb-browser\" — use a fully-qualified "
        "name like ns1.example.com",
        "::skip:: mail domain skipped: the zone sb-browser was not created"},
       {"createMasterZone", "saveMailDomain", "saveMailbox"}},
      {"the mail server failed",
       {{"installMail", "exim would not start"}},
       "example.test",
       "1 setup step(s) failed: mail",
       {"::skip:: mail domain skipped: the mail server was not installed",
        "::skip:: webmail skipped: the mail server was not installed",
        "::skip:: webmail certificate skipped: webmail was not enabled"},
       {"saveMailDomain", "saveMailbox", "enableWebmail"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.host.failing = c.failing;
    setupSelections sel;
    sel.dns = "bind";
    sel.domain = c.domain;
    sel.hostname = "panel.example.test";
    sel.mail = true;
    sel.webmail = true;
    sel.webmailCert = "le";
    auto [log, out] = f.run(sel);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.wantErr) << log;
    for (const std::string& want : c.wantLines)
      EXPECT_NE(log.find(want + "\n"), std::string::npos) << want << "\n" << log;
    for (const std::string& absent : c.absentCalls)
      EXPECT_TRUE(f.host.callsTo(absent).empty()) << absent;
    EXPECT_EQ(log.find("::cred::"), std::string::npos) << log;
    // The step line must not be followed directly by the success marker, because a skipped mail
    // domain would then read as configured.
    EXPECT_EQ(log.find("Configuring mail for " + c.domain + "\n::ok::"), std::string::npos);
  }
}

}  // namespace
}  // namespace panel::setup
