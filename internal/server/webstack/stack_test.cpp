// The server profile through the started panel: install, switch and uninstall jobs with the
// password re-check, the repair and process-model jobs, the view, and who may use the web
// stack pages at all.

#include "internal/server/webstack/stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/httpd/test_server.h"
#include "internal/i18n/i18n.h"
#include "internal/server/webstack/stack_testing.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/webstack/release_host_testing.h"

namespace panel::server {
namespace {

using stacktest::Bench;
using stacktest::Reply;
using Calls = std::vector<std::string>;

using stacktest::T;

// Runs three jobs on one bench, so each starts from the state the last one left. A first install
// notes the setup and then the web apply. A switch notes the teardown of the old variant before
// the setup of the new one, then the apply. Removal notes no call.
TEST(StackPage, InstallSwitchAndUninstallRunTheirJobsInOrder) {
  Bench b;
  Reply r = b.post("/app/stack", "action=install&module=web&variant=nginx", /*script=*/true);
  std::string id = Bench::jobOf(r);
  ASSERT_FALSE(id.empty()) << r.status << " " << r.body;
  EXPECT_EQ(b.title(id), "Install Web server: nginx");
  ASSERT_TRUE(b.wait(id)) << b.log(id);
  EXPECT_EQ(b.noted(), (Calls{"setup nginx", "applyWeb"}));
  EXPECT_NE(b.log(id).find("applying the web configuration"), std::string::npos) << b.log(id);

  // A browser form follows the job on the page.
  r = b.post("/app/stack", "action=install&module=web&variant=nginx-apache");
  EXPECT_EQ(r.status, 303);
  std::string loc = r.header.Get("Location");
  ASSERT_TRUE(loc.starts_with("/app/stack?tab=stack&job=")) << loc;
  // The job parameter comes last in the location, so the text after "job=" is the whole id.
  // Waiting for it matters: the calls checked next are noted by the job, not by the request.
  ASSERT_TRUE(b.wait(loc.substr(loc.find("job=") + 4)));
  EXPECT_EQ(b.noted(),
            (Calls{"setup nginx", "applyWeb", "teardown nginx", "setup nginx-apache", "applyWeb"}));
  ASSERT_TRUE(b.engine->Status("web"));
  EXPECT_EQ(b.engine->Status("web")->Variant, "nginx-apache");

  // Five calls are noted by now: two from the install and three from the switch. Only the count is
  // compared afterwards, so an extra teardown or web apply during the uninstall would show up.
  size_t before = b.noted().size();
  // "right" is the one password the bench accepts, and only for root, whose session post uses by
  // default.
  r = b.post("/app/stack", "action=uninstall&module=web&admin_password=right", true);
  id = Bench::jobOf(r);
  ASSERT_FALSE(id.empty()) << r.body;
  EXPECT_EQ(b.title(id), "Uninstall Web server");
  ASSERT_TRUE(b.wait(id)) << b.log(id);
  // Nothing is rebuilt after a removal.
  EXPECT_EQ(b.noted().size(), before);
  EXPECT_FALSE(b.engine->Status("web"));
}

// A switch whose servers do not take their configuration leaves the record as it was, so the
// next switch starts from the variant the host really has; one that serves becomes current.
TEST(StackPage, AFailedSwitchLeavesTheRecordAndTheNextOneStartsFromIt) {
  Bench b;
  base::StringWriter log;
  // Installing through the engine records nginx without going through the page, so neither a job
  // nor a web apply precedes the cases.
  ASSERT_TRUE(b.engine->Install(b.web, "nginx", log));
  // The recorder captures this flag by reference, so one page can refuse and then serve. The loop
  // waits for each job to finish before it changes the flag for the next.
  bool serves = false;
  StackDeps d = b.deps();
  d.applyWeb = [&](base::Writer&) -> base::Result<void> {
    if (serves) return {};
    return base::Err("apache reload failed — port 80 is held by nginx (pid 42)");
  };
  // Takes effect only through a new page: the deps are moved into it, so a change to d after this
  // line would not reach it.
  b.use(std::move(d));
  // The same switch is posted three times. The second refusal shows that the first did not leave
  // nginx-apache on record, and the last case shows that two failures do not block a later switch.
  struct Case {
    const char* name;
    bool serves;
    const char* recorded;  // the variant recorded after the switch
  } cases[] = {
      {"refused", false, "nginx"},
      {"refused again", false, "nginx"},
      {"serving", true, "nginx-apache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serves = c.serves;
    std::string id =
        Bench::jobOf(b.post("/app/stack", "action=install&module=web&variant=nginx-apache", true));
    ASSERT_FALSE(id.empty());
    auto done = b.wait(id);
    // The job's own result has to carry the failure, not just its log. The error is the message of
    // applyWeb word for word, while the line about the record is found in the log.
    EXPECT_EQ(bool(done), c.serves) << b.log(id);
    if (!c.serves) {
      EXPECT_EQ(done.error().message(), "apache reload failed — port 80 is held by nginx (pid 42)");
      EXPECT_NE(b.log(id).find("!! nginx-apache does not serve — web stays recorded as \"nginx\""),
                std::string::npos)
          << b.log(id);
    }
    ASSERT_TRUE(b.engine->Status("web"));
    EXPECT_EQ(b.engine->Status("web")->Variant, c.recorded);
  }
}

// The Traefik arrangement's release comes from the panel's configuration: without a digest a
// switch to it is refused before the running arrangement is touched, naming the setting to
// fill; with the release host and the digest configured the same switch goes through.
TEST(StackPage, ASwitchToTraefikTakesItsReleaseFromTheConfiguration) {
  // The successful case puts a binary at /usr/local/bin/traefik, so the body runs inside the
  // sandbox. Network is asked for because that case downloads from the release host started here.
  system::testing::InSandbox(
      [] {
        webstack::testing::ReleaseHost host;
        const std::string archive = webstack::testing::TraefikArchive("stand-in");
        host.serveArchive(archive);
        Bench b;
        // Takes the real traefik-apache variant from the catalog and adds it to the bench's two
        // recording variants. The real setup is needed here, since the digest check and the
        // download are what the test is about.
        for (const webstack::Variant& v : webstack::FindModule("web")->Variants) {
          if (v.Key == "traefik-apache") b.web.Variants.push_back(v);
        }
        // The bench copied web into modules when it was built, so the added variant has to be
        // copied again and the page rebuilt over the new list.
        b.modules = {b.web};
        b.use(b.deps());
        base::StringWriter log;
        ASSERT_TRUE(b.engine->Install(b.web, "nginx-apache", log));
        // The order of the cases counts. The refused switch must leave nginx-apache recorded for
        // the second one to start from, and downloads is a running total: 0 after the refusal
        // shows that the missing digest is noticed before any request, then 1.
        struct Case {
          const char* name;
          std::string sha;
          const char* error;  // empty: the switch goes through
          const char* recorded;
          int downloads;  // requests the release host has had by then
        } cases[] = {
            {"no digest", "",
             "setup: no SHA-256 digest is pinned for traefik v3.3.4: set "
             "web.traefik_release.sha256 in the configuration to the SHA-256 of "
             "traefik_v3.3.4_linux_amd64.tar.gz — nothing was changed",
             "nginx-apache", 0},
            {"digest configured", webstack::testing::SHA256Hex(archive), "", "traefik-apache", 1},
        };
        for (const Case& c : cases) {
          SCOPED_TRACE(c.name);
          // The settings change while the page stays the same object, so the digest has to be
          // picked up from the configuration at the time of the switch, without rebuilding the
          // page.
          ASSERT_TRUE(b.panel.srv->cfg.Update([&](config::Config& cfg) {
            cfg.Web.TraefikRelease.BaseURL = host.url();
            cfg.Web.TraefikRelease.SHA256 = c.sha;
          }));
          std::string id = Bench::jobOf(
              b.post("/app/stack", "action=install&module=web&variant=traefik-apache", true));
          ASSERT_FALSE(id.empty());
          auto done = b.wait(id);
          Calls noted = b.noted();
          // The noted calls pile up over both cases. The engine's first install only notes a
          // setup, so a teardown of nginx-apache in the list can only come from one of the
          // switches.
          bool tornDown =
              std::find(noted.begin(), noted.end(), "teardown nginx-apache") != noted.end();
          if (*c.error) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message(), c.error);
            EXPECT_FALSE(tornDown) << b.log(id);
            EXPECT_FALSE(base::Exists("/usr/local/bin/traefik"));
          } else {
            ASSERT_TRUE(done) << b.log(id);
            EXPECT_TRUE(tornDown);
            // The real variant notes nothing of its own, so the web apply follows the teardown
            // directly in the list and must be its last entry.
            EXPECT_EQ(noted.back(), "applyWeb");
            // The text is the script packed by TraefikArchive above, which shows that the file
            // installed is the one from the downloaded archive.
            EXPECT_EQ(system::testing::ReadText("/usr/local/bin/traefik"),
                      "#!/bin/sh\necho stand-in\n");
          }
          EXPECT_EQ(b.engine->Status("web")->Variant, c.recorded);
          EXPECT_EQ(host.requests(), c.downloads);
        }
      },
      /*net=*/true);
}

TEST(StackPage, UninstallWithoutThePasswordChangesNothing) {
  Bench b;
  base::StringWriter log;
  ASSERT_TRUE(b.engine->Install(b.web, "nginx", log));
  // Counted after the direct engine install, which starts no job, so a rise could only come from
  // the posts below.
  size_t jobs = b.jobCount();
  // One case for each way the re-check can fail: nothing entered, a wrong password, and a guess
  // held back by the throttle. For "busy" the bench's verdict carries a wait of 30 seconds, and
  // that number must reach the message.
  struct Case {
    const char* password;
    std::string message;
  } cases[] = {
      {"", T("guard.pw_required")},
      {"wrong", T("guard.pw_wrong")},
      {"busy", i18n::For("en")->N("guard.pw_throttled", 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    Reply r = b.post("/app/stack",
                     std::string("action=uninstall&module=web&admin_password=") + c.password,
                     /*script=*/true);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(c.message), std::string::npos);
    // The posts ask for a script answer, which would be a small JSON object naming the job. Here
    // the page itself comes back, so no id is found.
    EXPECT_EQ(Bench::jobOf(r), "");
  }
  EXPECT_EQ(b.jobCount(), jobs);
  EXPECT_TRUE(b.engine->Status("web"));
  // The setup from the engine install stays the only call: no teardown and no web apply ran.
  EXPECT_EQ(b.noted(), Calls{"setup nginx"});
}

TEST(StackPage, ActionsWithoutAModuleOrAJobShowThePageAgain) {
  Bench b;
  // In turn: no module, a module the catalog lacks, an unknown action, and no action. The label of
  // the repair button in the answer is the sign that the page was rendered again.
  for (const char* form : {"action=install", "action=install&module=mail&variant=nginx",
                           "action=frobnicate&module=web", "module=web"}) {
    SCOPED_TRACE(form);
    Reply r = b.post("/app/stack", form, /*script=*/true);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(T("stk.repair")), std::string::npos);
  }
  EXPECT_EQ(b.jobCount(), 0u);

  // An unknown variant is the engine's refusal, and nothing is applied.
  std::string id =
      Bench::jobOf(b.post("/app/stack", "action=install&module=web&variant=bogus", true));
  // The page checks the module but not the variant, so a job does start here, and the refusal
  // arrives as that job's error instead of as the page.
  ASSERT_FALSE(id.empty());
  auto done = b.wait(id);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "unknown variant \"bogus\"");
  EXPECT_TRUE(b.noted().empty());
}

// Holds the first repair inside applyWeb until both posts have been answered, so the second post
// is sure to meet an unfinished job. It must then get the id of that job and not a new one.
TEST(StackPage, ASecondRepairWhileTheFirstRunsIsTheSameJob) {
  Bench b;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  StackDeps d = b.deps();
  d.applyWeb = [&](base::Writer&) -> base::Result<void> {
    std::unique_lock lock(mu);
    // The predicate covers both orders. If the job gets here only after release was set and the
    // notification sent, it returns at once and does not wait for a signal that will not come
    // again.
    cv.wait(lock, [&] { return release; });
    return {};
  };
  b.use(std::move(d));
  std::string first = Bench::jobOf(b.post("/app/stack", "action=rebuild-web", true));
  std::string second = Bench::jobOf(b.post("/app/stack", "action=rebuild-web", true));
  {
    std::scoped_lock lock(mu);
    release = true;
  }
  cv.notify_all();
  // Asserted only after the release. A failed ASSERT leaves the test at once, and before the
  // release that would leave the job blocked in applyWeb.
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, second);
  EXPECT_EQ(b.title(first), "Rebuild web configuration");
  // The job uses the mutex, the condition variable and the flag of this test by reference, so it
  // has to finish before they go out of scope.
  EXPECT_TRUE(b.wait(first));
}

TEST(StackPage, TheProcessModelSwitchAnswersOnTheApachePage) {
  Bench b;
  Reply r = b.post("/app/stack", "action=mpm&mpm=worker");
  ASSERT_EQ(r.status, 303);
  std::string loc = r.header.Get("Location");
  ASSERT_TRUE(loc.starts_with("/app/apache?job=")) << loc;
  // This location has a single parameter, so the first "=" is the one before the id. Unlike a
  // module switch, the job notes only the process-model change and no web apply.
  std::string id = loc.substr(loc.find('=') + 1);
  EXPECT_EQ(b.title(id), "Apache: set MPM worker");
  EXPECT_TRUE(b.wait(id));
  EXPECT_EQ(b.noted(), Calls{"mpm worker"});
}

TEST(StackPage, TheViewFollowsTheQueryAndTheArrangement) {
  Bench b;
  // Builds the view directly from a request, without rendering, so the fields can be compared as
  // values and not searched for in HTML.
  auto view = [&b](const std::string& target) {
    auto r = httpd::httptest::NewRequest("GET", target);
    return b.panel.srv->stackPage->buildStackView(*r, [](std::string_view k) { return T(k); });
  };
  // Tab and code fall back separately: an unknown tab becomes "stack", and a code without an error
  // page, such as 418, or one that is no number, such as "abc", becomes 404.
  struct Case {
    const char* target;
    const char* tab;
    int64_t code;
  } cases[] = {
      {"/app/stack?tab=apache&code=502", "apache", 502},
      {"/app/stack?tab=defaultsite&code=403", "defaultsite", 403},
      {"/app/stack?tab=bogus&code=418", "stack", 404},
      {"/app/stack?code=abc", "stack", 404},
      {"/app/stack", "stack", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    StackView v = view(c.target);
    EXPECT_EQ(v.ActiveTab, c.tab);
    EXPECT_EQ(v.ActiveCode, c.code);
  }

  // Without an installed module the view still has to be complete: the settings show their
  // defaults and the module is listed as not installed.
  StackView v = view("/app/stack");
  EXPECT_FALSE(v.IsBackend);
  EXPECT_EQ(v.Nginx.WorkerProcesses, "auto");
  EXPECT_EQ(v.Nginx.WorkerConnections, 4096);
  EXPECT_EQ(v.Traefik.LogLevel, "ERROR");
  ASSERT_EQ(v.ErrorPages.size(), 5u);
  EXPECT_EQ(v.ErrorPages[1].Code, 404);
  EXPECT_EQ(v.ErrorPages[1].Title, "Not Found");
  ASSERT_EQ(v.Modules.size(), 1u);
  EXPECT_FALSE(v.Modules[0].Installed);

  base::StringWriter log;
  ASSERT_TRUE(b.engine->Install(b.web, "nginx-apache", log));
  v = view("/app/stack");
  EXPECT_TRUE(v.IsBackend);
  EXPECT_FALSE(v.ShowTLSPort);
  EXPECT_EQ(v.BackendRole, T("stk.role_backend_plain"));
  // The constructor adds nginx first and nginx-apache second, so index 1 is the variant just
  // installed. The module is exclusive, and the other one must not be active.
  EXPECT_TRUE(v.Modules[0].Variants[1].Active);
  EXPECT_FALSE(v.Modules[0].Variants[0].Active);
}

TEST(StackPage, TheUninstallDialogListsTheSitesThatStopAnswering) {
  struct Case {
    int sites;
    size_t shown;
    int64_t more;
  } cases[] = {{15, 12, 3}, {12, 12, 0}, {0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sites);
    std::vector<std::string> domains;
    // Filled in descending order, so site101 in front shows that impactOf sorts. Numbering from
    // 101 keeps three digits in each name, so text order and number order agree. With 15 sites,
    // 101 to 112 are shown and 3 are counted as more.
    for (int i = c.sites; i > 0; --i) domains.push_back("site" + std::to_string(100 + i) + ".test");
    auto [shown, more] = impactOf(domains);
    EXPECT_EQ(shown.size(), c.shown);
    EXPECT_EQ(more, c.more);
    if (!shown.empty()) {
      EXPECT_EQ(shown.front(), "site101.test");
    }
    if (c.sites == 15) {
      EXPECT_EQ(shown.back(), "site112.test");
    }
  }

  Bench b;
  // The bench's siteDomains reads this list when it is called, so filling it after the page was
  // built is enough.
  for (int i = 1; i <= 15; ++i) b.domains.push_back("site" + std::to_string(100 + i) + ".test");
  base::StringWriter log;
  ASSERT_TRUE(b.engine->Install(b.web, "nginx", log));
  Reply page = b.get("/app/stack");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("site112.test"), std::string::npos);
  // The thirteenth site may not appear anywhere in the page, not even hidden; it is part of the "3
  // more" text only.
  EXPECT_EQ(page.body.find("site113.test"), std::string::npos);
  EXPECT_NE(page.body.find(i18n::For("en")->T("stk.uninstall_more", {"n", "3"})),
            std::string::npos);
  EXPECT_NE(page.body.find("name=\"admin_password\""), std::string::npos);
}

TEST(StackPage, TraitsAndTheDashboardPortOfEachArrangement) {
  auto traits = webStackTraits("haproxy-apache", [](std::string_view k) { return T(k); });
  ASSERT_EQ(traits.size(), 4u);
  EXPECT_EQ(traits[0].Value, "HAProxy");
  EXPECT_EQ(traits[3].Value, T("stk.val_passthrough"));
  EXPECT_EQ(webStackTraits("nginx", [](std::string_view k) { return T(k); })[3].Value, "Nginx");
  // A key that names no known arrangement gives an empty list, not four blank traits.
  EXPECT_TRUE(webStackTraits("lighttpd", [](std::string_view k) { return T(k); }).empty());

  // Each expected port is the lowest from 8080 up that neither of the other two uses: with 8080
  // and 8081 taken it is 8082, with 9000 and 9001 it is 8080.
  struct Case {
    int64_t http, tls, dash;
  } cases[] = {{8080, 8081, 8082}, {8081, 8444, 8080}, {8080, 8443, 8081}, {9000, 9001, 8080}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.http);
    EXPECT_EQ(traefikDashPort(c.http, c.tls), c.dash);
  }
}

TEST(StackPage, OnlyAdministratorsReachTheWebStackPages) {
  Bench b;
  for (const char* path :
       {"/app/stack", "/app/nginx", "/app/traefik", "/app/haproxy", "/app/defvhosts",
        "/app/syspages", "/app/webstack/preview/index", "/app/webstack/preview/error?code=500"}) {
    SCOPED_TRACE(path);
    Reply r = b.get(path, b.user);
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find("forbidden"), std::string::npos);
  }
  for (const char* form : {"action=rebuild-web", "action=backendport&backend_port=9000",
                           "action=saveerror&code=404&html=x"}) {
    SCOPED_TRACE(form);
    // The helper sends a valid CSRF token for this user's session, so the refusal comes from the
    // role and not from the token.
    EXPECT_EQ(b.post("/app/stack", form, false, b.user).status, 403);
  }
  // Without the CSRF token nothing is changed either.
  Reply r = b.panel.Do("POST", "/app/stack",
                       {"-H", "Cookie: " + b.admin, "--data", "action=rebuild-web"});
  // The reverse of the loop above: the cookie is an administrator's, so only the missing token can
  // be the reason.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(b.jobCount(), 0u);
  EXPECT_EQ(b.override("error-404"), "<none>");

  // The counterpart to the refusals: an administrator gets these pages, so the 403 answers above
  // do not come from broken routes.
  for (const char* path :
       {"/app/stack", "/app/nginx", "/app/traefik", "/app/haproxy", "/app/defvhosts"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(b.get(path).status, 200);
  }
}

}  // namespace
}  // namespace panel::server
