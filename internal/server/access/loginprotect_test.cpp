/*
 * Tests the two pure helpers directly and the page itself through HTTP requests to a running test
 * panel. The fixture signs in as root, sends the CSRF token with its posts and puts fake system
 * tools in place of the real ones, so that a webmail restart is recorded and not carried out.
 * Results are read from several sides: the reply, the configuration file, the job and the list of
 * recorded tool calls. Jobs run in the background, so a test has to wait for one before it looks
 * at the calls or the log.
 */
#include "internal/server/access/loginprotect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/config/config.h"
#include "internal/firewall/fail2ban.h"
#include "internal/server/server_test_fixture.h"
#include "internal/server/access/twofa_store.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/process.h"

namespace panel::server {
namespace {

using servertest::Panel;
using servertest::Reply;

TEST(LoginProtectMode, OnlyTheTwoModesAreKept) {
  EXPECT_EQ(protectMode("enabled"), "enabled");
  EXPECT_EQ(protectMode("required"), "required");
  EXPECT_EQ(protectMode("always"), "");
  // The leading space pins the exact match: a padded mode is refused, not trimmed.
  EXPECT_EQ(protectMode(" required"), "");
  EXPECT_EQ(protectMode(""), "");
}

TEST(LoginProtectSSH, RootLoginValueOrEmpty) {
  using Settings = std::map<std::string, std::string, std::less<>>;
  // The padded value shows that the result is trimmed; the next two cases, a missing key and a
  // failed read, both end as an empty string.
  EXPECT_EQ(permitRootLogin(Settings{{"permitrootlogin", " prohibit-password "}, {"port", "22"}}),
            "prohibit-password");
  EXPECT_EQ(permitRootLogin(Settings{{"port", "22"}}), "");
  EXPECT_EQ(permitRootLogin(base::Err("sshd [-T]: exit status 255")), "");
}

// Fake "systemctl" and "sshd" for the commands the page runs: first on the PATH (hosts with
// systemd) and as the service-manager stand-in (hosts without). Made before the panel, so
// that its tasks never see the PATH change.
class FakeHost {
 public:
  // The old setting is read before the body installs the fake directory. The destructor puts it
  // back while tools still exists, because members are destroyed after the destructor body, so the
  // setting does not outlive the directory it names.
  FakeHost() : previous(system::ServiceManagerStandIn()) {
    tools.Add("systemctl");
    system::SetServiceManagerStandIn(tools.path().str());
  }
  ~FakeHost() { system::SetServiceManagerStandIn(previous); }
  system::testing::FakeTools tools;

 private:
  std::string previous;
};

// Inside this unnamed namespace the fixture hides the page class of the same name, so the tests
// reach the page through the panel's routes.
class LoginProtectPage : public ::testing::Test {
 protected:
  LoginProtectPage() {
    panel = std::make_unique<Panel>();
    cookie = panel->Cookie("root", "admin");
    csrf = panel->CSRF(cookie);
  }

  Reply Get(const std::string& query = "") {
    return panel->Do("GET", "/app/loginprotect" + query, {"-H", "Cookie: " + cookie});
  }
  // Puts the CSRF token in front of the form, so callers pass only their own fields; extra appends
  // further request arguments, such as a header that asks for a job reply.
  Reply Post(const std::string& form, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-H", "Cookie: " + cookie, "--data",
                                     "csrf=" + csrf + "&" + form};
    args.insert(args.end(), extra.begin(), extra.end());
    return panel->Do("POST", "/app/loginprotect", args);
  }
  // Loads the file afresh instead of asking the panel, so a check against it proves that the
  // change was written. The result is dereferenced unchecked, so the file must be loadable.
  config::Config OnDisk() { return *config::Load(panel->srv->cfg.Root()); }
  void Update(const std::function<void(config::Config&)>& change) {
    // A failed ASSERT here leaves only this helper; the calling test carries on with the failure
    // recorded.
    ASSERT_TRUE(panel->srv->cfg.Update(change));
  }
  void Enrol(const std::string& user) {
    twoFARecord rec;
    // twoFAEnrolled counts a record only with both of these set.
    rec.Enabled = true;
    rec.Secret = "JBFHX9CSUMMI2IFV";
    ASSERT_TRUE(panel->srv->twofa->save2FA(user, rec));
  }
  // The identifier in a {"job":"..."} reply.
  static std::string JobOf(const Reply& rep) {
    EXPECT_TRUE(rep.body.starts_with(R"({"job":")")) << rep.body;
    // The identifier sits between 8 leading and 2 trailing characters: {"job":"j12"} has 13, so
    // substr(8, 3) gives j12. The size check keeps the subtraction from wrapping around on a short
    // body and turns an empty identifier into "".
    return rep.body.size() > 10 ? rep.body.substr(8, rep.body.size() - 10) : "";
  }

  // Declared first on purpose: members are built in this order and destroyed in reverse, so the
  // fake tools are in place before the constructor makes the panel and remain until it is gone.
  FakeHost host;
  std::unique_ptr<Panel> panel;
  std::string cookie;
  std::string csrf;
};

TEST_F(LoginProtectPage, ShowsTheStoredModesAndTheEnrolment) {
  Update([](config::Config& c) {
    c.Security.Captcha = "enabled";
    c.Security.TwoFA = "required";
    c.Panel.ShellTimeout = 45;
  });
  panel->AddAccount("alice");
  panel->AddAccount("bob");
  Reply rep = Get();
  ASSERT_EQ(rep.status, 200);
  EXPECT_NE(rep.body.find(R"(<option value="enabled" selected>Enabled — shown after failed)"),
            std::string::npos);
  EXPECT_NE(rep.body.find(R"(<option value="required" selected>Required for every account)"),
            std::string::npos);
  // The max attribute has to agree with kMaxShellTimeout, the limit the save applies.
  EXPECT_NE(rep.body.find(R"(name="shell_timeout" value="45" min="0" max="1440")"),
            std::string::npos);
  EXPECT_NE(rep.body.find(R"(<span class="pill warn">0</span>)"), std::string::npos);
  // Two hosting accounts plus one make 3.
  EXPECT_NE(rep.body.find("of 3 panel users have two-factor"), std::string::npos);
  EXPECT_NE(rep.body.find("nothing is enforced until users enrol"), std::string::npos);
  EXPECT_NE(rep.body.find(R"(href="/app/profile?tab=security")"), std::string::npos);

  // Administrators count like everyone else; the warning goes once someone is enrolled.
  Enrol("root");
  Enrol("alice");
  rep = Get();
  EXPECT_NE(rep.body.find(R"(<span class="pill on">2</span>)"), std::string::npos);
  EXPECT_EQ(rep.body.find("nothing is enforced until users enrol"), std::string::npos);
}

TEST_F(LoginProtectPage, RefusesAccountUsers) {
  panel->AddAccount("alice");
  std::string user = panel->Cookie("alice", "user");
  EXPECT_EQ(panel->Do("GET", "/app/loginprotect", {"-H", "Cookie: " + user}).status, 403);
  std::string token = panel->CSRF(user);
  // The post carries the user's own CSRF token, so the 403 comes from the administrator check and
  // not from a missing token.
  Reply post = panel->Do("POST", "/app/loginprotect",
                         {"-H", "Cookie: " + user, "--data", "csrf=" + token + "&form=panel"});
  EXPECT_EQ(post.status, 403);
}

TEST_F(LoginProtectPage, PanelFormStoresModesAndClampsTheShellTimeOut) {
  struct Case {
    const char* name;
    std::string form;
    std::string captcha, twofa;
    int64_t timeout;
  };
  // The cases share one panel, so each also shows that the modes left by the previous one are
  // overwritten: the second has to clear the captcha mode "required" that the first stored.
  const Case cases[] = {
      {"both modes", "captcha=required&twofa=enabled&shell_timeout=90", "required", "enabled", 90},
      {"unknown mode is off", "captcha=always&twofa=required&shell_timeout=30", "", "required", 30},
      {"time-out above the cap", "captcha=enabled&shell_timeout=5000", "enabled", "", 1440},
      {"negative time-out", "shell_timeout=-5", "", "", 0},
      {"time-out not a number", "shell_timeout=soon", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 7 is not an expected result of any case, so a save that skipped the time-out would show.
    // Without this reset the last case would pass on the 0 left by the one before it.
    Update([](config::Config& cfg) { cfg.Panel.ShellTimeout = 7; });
    Reply rep = Post("form=panel&tab=panel&" + c.form);
    EXPECT_EQ(rep.status, 303);
    EXPECT_EQ(rep.header.Get("Location"),
              "/app/loginprotect?flash=Login+protection+settings+saved.&tab=panel");
    config::Config stored = OnDisk();
    EXPECT_EQ(stored.Security.Captcha, c.captcha);
    EXPECT_EQ(stored.Security.TwoFA, c.twofa);
    EXPECT_EQ(stored.Panel.ShellTimeout, c.timeout);
  }
  // The last case posted no modes, so both are off by now and the selected option is "Disabled".
  Reply page = Get("?tab=panel&flash=Login+protection+settings+saved.");
  EXPECT_NE(page.body.find("Login protection settings saved."), std::string::npos);
  EXPECT_NE(page.body.find(R"(<option value="" selected>Disabled</option>)"), std::string::npos);
}

TEST_F(LoginProtectPage, WebmailFormStoresModesAndRestartsWebmailInAJob) {
  // Webmail is off: the tab shows no form, but a posted form still counts.
  Reply off = Get("?tab=webmail");
  EXPECT_EQ(off.body.find(R"(name="form" value="webmail")"), std::string::npos);
  EXPECT_NE(off.body.find(R"(href="/app/mailserver?tab=webmail")"), std::string::npos);

  // With this header the reply is JSON naming the job; without it, as further down, the same form
  // gets a redirect.
  Reply rep = Post("form=webmail&captcha=enabled&twofa=bogus", {"-H", "X-Requested-With: fetch"});
  ASSERT_EQ(rep.status, 200);
  std::string id = JobOf(rep);
  ASSERT_FALSE(id.empty());
  config::Config stored = OnDisk();
  EXPECT_EQ(stored.Webmail.Captcha, "enabled");
  EXPECT_EQ(stored.Webmail.TwoFA, "");
  // The two forms share field names, so this guards against a webmail post reaching the panel's
  // own modes.
  EXPECT_EQ(stored.Security.Captcha, "");
  std::shared_ptr<job::Job> j = panel->srv->jobs->Get(id);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->Title, "Update webmail sign-in protection");
  EXPECT_EQ(j->Ref, "web");
  EXPECT_EQ(j->Owner, "");
  // The restart is recorded only when the job runs, so the wait has to come before the calls are
  // read.
  EXPECT_TRUE(panel->srv->jobs->Wait(id));
  EXPECT_NE(host.tools.calls().find("systemctl restart fernwick\n"), std::string::npos);

  // A plain form submission is sent to the page that follows the job.
  Update([](config::Config& c) { c.Webmail.Enabled = true; });
  Reply plain = Post("form=webmail&captcha=required&twofa=required");
  EXPECT_EQ(plain.status, 303);
  std::string location = plain.header.Get("Location");
  ASSERT_TRUE(location.starts_with("/app/loginprotect?tab=webmail&job=j")) << location;
  // Skips the 4 characters of "job=" and takes the rest, which works because job is the last
  // parameter of the redirect.
  std::string second = location.substr(location.find("job=") + 4);
  EXPECT_TRUE(panel->srv->jobs->Wait(second));
  EXPECT_EQ(OnDisk().Webmail.TwoFA, "required");

  Reply page = Get("?tab=webmail&job=" + second);
  EXPECT_NE(page.body.find(R"(name="form" value="webmail")"), std::string::npos);
  EXPECT_NE(page.body.find("Required — mandatory for all mailboxes"), std::string::npos);
  EXPECT_NE(page.body.find(R"(id="jobcard")"), std::string::npos);
  EXPECT_NE(page.body.find("data-job-id=\"" + second + "\""), std::string::npos);
  // An identifier that matches no job leaves the page without a card instead of failing the
  // request.
  EXPECT_EQ(Get("?job=j999").body.find(R"(id="jobcard")"), std::string::npos);
}

TEST_F(LoginProtectPage, FailedRestartFailsTheJobAndKeepsTheModes) {
  // Replaces the fixture's succeeding systemctl. The message goes to standard error, so finding it
  // in the job log shows that this stream is captured too.
  host.tools.Add("systemctl", "echo 'Unit fernwick.service not found.' >&2; exit 5");
  Reply rep = Post("form=webmail&captcha=required", {"-H", "HX-Request: true"});
  std::string id = JobOf(rep);
  auto done = panel->srv->jobs->Wait(id);
  EXPECT_FALSE(done);
  EXPECT_NE(panel->srv->jobs->Log(id).value_or("").find("Unit fernwick.service not found."),
            std::string::npos);
  // The modes were stored before the job started, and a failed restart does not take them back.
  EXPECT_EQ(OnDisk().Webmail.Captcha, "required");
}

TEST_F(LoginProtectPage, OtherFormsOnlyRedirectToTheTab) {
  Update([](config::Config& c) { c.Security.Captcha = "required"; });
  // The posted captcha differs from the stored "required", so any write by an unrecognised form
  // would show up below.
  Reply rep = Post("form=other&tab=protocols&captcha=enabled");
  EXPECT_EQ(rep.status, 303);
  EXPECT_EQ(rep.header.Get("Location"), "/app/loginprotect?tab=protocols");
  EXPECT_EQ(Post("tab=nowhere").header.Get("Location"), "/app/loginprotect?tab=panel");
  EXPECT_EQ(OnDisk().Security.Captcha, "required");
  EXPECT_EQ(host.tools.calls().find("restart"), std::string::npos);
}

TEST_F(LoginProtectPage, ProtocolsTabShowsWhatGuardsTheOtherSignIns) {
  // The mixed-case key and the double space check the whole path: the key has to reach
  // permitRootLogin in lower case and the value has to be shown without padding.
  host.tools.Add("sshd", "printf 'port 22\\nPermitRootLogin  prohibit-password\\n'");
  Update([](config::Config& c) { c.Firewall.Enabled = true; });
  Reply rep = Get("?tab=protocols");
  ASSERT_EQ(rep.status, 200);
  // The x delimiter is needed because the text itself contains a parenthesis followed by a quote,
  // which would end a plain raw string early.
  EXPECT_NE(rep.body.find(R"x(x-data="panelTabs(&#34;protocols&#34;)")x"), std::string::npos);
  EXPECT_NE(
      rep.body.find(R"(<span class="kv-k">Firewall</span><strong class="kv-v mono">on</strong>)"),
      std::string::npos);
  EXPECT_NE(rep.body.find(R"(<strong class="kv-v mono">prohibit-password</strong>)"),
            std::string::npos);
  // fail2ban is not faked here, so the expected word is taken from the state of the host running
  // the test.
  std::string fail2ban = firewall::f2bActive() ? "on" : "off";
  EXPECT_NE(rep.body.find(R"(<span class="kv-k">fail2ban</span><strong class="kv-v mono">)" +
                          fail2ban + "</strong>"),
            std::string::npos);

  // When the settings cannot be read, permitRootLogin returns an empty string and the page shows a
  // dash in its place.
  host.tools.Add("sshd", "exit 255");
  EXPECT_NE(Get("?tab=protocols").body.find(R"(<strong class="kv-v mono">—</strong>)"),
            std::string::npos);
}

TEST_F(LoginProtectPage, FailedSavesAreReportedAndRestartNothing) {
  std::string file = panel->srv->cfg.Path("etc/config.toml");
  std::filesystem::remove(file);
  // A directory with an entry in it now stands where the configuration file was, so a save cannot
  // put a file there. This also works when the tests run as root, whom file permissions would not
  // stop.
  std::filesystem::create_directories(file + "/keep");

  Reply rep = Post("form=panel&captcha=required&shell_timeout=10");
  EXPECT_EQ(rep.status, 303);
  std::string location = rep.header.Get("Location");
  EXPECT_TRUE(location.starts_with("/app/loginprotect?err=Could+not+save")) << location;
  EXPECT_EQ(location.find("flash="), std::string::npos);
  // Read from the panel and not with OnDisk, since there is no file left to load. A failed save
  // must leave the configuration in memory unchanged as well.
  EXPECT_EQ(panel->srv->cfg.Get()->Security.Captcha, "");

  Reply webmail = Post("form=webmail&captcha=required", {"-H", "X-Requested-With: fetch"});
  EXPECT_EQ(webmail.status, 200);
  // The status is 200 even though the save failed; the empty job and the error in the URL carry
  // the failure.
  EXPECT_TRUE(webmail.body.starts_with(R"({"job":"","url":"/app/loginprotect?err=Could+not+save)"))
      << webmail.body;
  EXPECT_EQ(host.tools.calls().find("restart"), std::string::npos);
}

}  // namespace
}  // namespace panel::server
