#include "internal/server/sites/sites.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "internal/server/page_kit.h"
#include "internal/server/server_test_fixture.h"
#include "internal/server/sites/site_facts.h"
#include "internal/site/rotate.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/testkit/regex.h"

namespace panel::server {
namespace {

using testkit::Regex;

using servertest::Panel;
using servertest::Reply;

// Each entry of /proc/self/task is one thread of this process, so the figure covers the panel's
// threads together with the test's own. It works on Linux only.
int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Puts the key itself in angle brackets, so site.type.proxy becomes <site.type.proxy>. An expected
// value without brackets, such as Node.js 22, is therefore text that friendlySiteType makes
// without a translation.
web::Translate english() {
  return [](std::string_view key) { return "<" + std::string(key) + ">"; };
}

TEST(FriendlySiteType, LabelsByBackendAndHandler) {
  // The runtime and series go into App, the type and handler into Backend. A proxy with a runtime
  // is labelled by the runtime: an unfamiliar one under its stored name (ruby 3), and an empty
  // series leaves no trailing blank (Python). The last row has no type and a handler that is none
  // of the named ones, and falls through to the FastCGI label.
  struct Case {
    std::string name, type, handler, runtime, series, want;
  } cases[] = {
      {"node app", "proxy", "", "node", "22", "Node.js 22"},
      {"python app", "proxy", "", "python", "", "Python"},
      {"other runtime", "proxy", "", "ruby", "3", "ruby 3"},
      {"proxy", "proxy", "", "", "", "<site.type.proxy>"},
      {"static", "static", "", "", "", "<site.type.static>"},
      {"redirect", "redirect", "", "", "", "<site.type.redirect>"},
      {"cgi", "php-fpm", "cgi", "", "", "CGI (suEXEC)"},
      {"itk", "php-fpm", "itk", "", "", "ITK (mod_php)"},
      {"empty handler", "php-fpm", "", "", "", "FastCGI (FPM)"},
      {"unknown handler", "", "lsapi", "", "", "FastCGI (FPM)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Site s;
    s.Backend.Type = c.type;
    s.Backend.PHPHandler = c.handler;
    s.App.Runtime = c.runtime;
    s.App.Series = c.series;
    EXPECT_EQ(friendlySiteType(english(), s), c.want);
  }
}

TEST(SiteToForm, StoredValuesAsTheEditorShowsThem) {
  model::Site s;
  // The record knows only a proxy with a runtime, while the editor has a type of its own for it:
  // these two lines together give the form type app. Without a runtime the stored type is kept, as
  // the php-fpm case below shows.
  s.Backend.Type = "proxy";
  s.App.Runtime = "node";
  // A zero means not set, here and in the upload limit below, and must reach the form as an empty
  // field. Printed as 0 it would look like a limit someone had chosen; the 256 below is printed as
  // a number.
  s.App.Workers = 0;
  // Each variable becomes one line that ends in a line break, name and value joined by an equals
  // sign. The value x=y has such a sign itself and passes unchanged, so on the line B=x=y only the
  // first sign separates.
  s.App.EnvVars = {{"A", "1"}, {"B", "x=y"}};
  s.PHP.UploadMaxMB = 0;
  s.PHP.MemoryLimitMB = 256;
  // A list of nothing but blanks counts as unset and is shown as the default extensions. The later
  // value " css|js " keeps its outer blanks, so the trimming serves only to test for emptiness.
  s.Limits.StaticExts = "   ";
  // year is not a period the form offers, so it falls back to week, and a keep of 0 falls back to
  // 5. The valid pair hour and 9 further down passes unchanged.
  s.Logs.RotatePeriod = "year";
  s.Logs.RotateKeep = 0;
  // The form has a single address field, so the first of several bound addresses is the one shown.
  s.BindIPs = {"203.0.113.5", "203.0.113.9"};
  SiteForm f = siteToForm(s);
  EXPECT_EQ(f.Type, "app");
  EXPECT_EQ(f.AppWorkers, "");
  EXPECT_EQ(f.AppEnv, "A=1\nB=x=y\n");
  EXPECT_EQ(f.PHPUpload, "");
  EXPECT_EQ(f.PHPMemory, "256");
  EXPECT_EQ(f.StaticExts, "ttf|jpg|jpeg|png|ico|css|bmp|swf|js|txt|tar|zip|pdf|tar.gz|woff|woff2");
  EXPECT_EQ(f.RotatePeriod, "week");
  EXPECT_EQ(f.RotateKeep, 5);
  EXPECT_EQ(f.IP, "203.0.113.5");

  s.Limits.StaticExts = " css|js ";
  s.Logs.RotatePeriod = "hour";
  s.Logs.RotateKeep = 9;
  s.Backend.Type = "php-fpm";
  f = siteToForm(s);
  EXPECT_EQ(f.StaticExts, " css|js ");
  EXPECT_EQ(f.RotatePeriod, "hour");
  EXPECT_EQ(f.RotateKeep, 9);
  EXPECT_EQ(f.Type, "php-fpm");

  // A known tab name is returned as it is; an unknown or empty one leads to the main tab, so a
  // mistyped link still opens the editor.
  EXPECT_EQ(siteEditTab("traefikcfg"), "traefikcfg");
  EXPECT_EQ(siteEditTab("admin"), "main");
  EXPECT_EQ(siteEditTab(""), "main");
}

// The started panel inside a sandbox (a copy of /etc, empty /home and /var/log) with the system
// users bob and carol; the web apply is a recorder that can be held and made to fail.
struct SitesPanel {
  // Must be built inside InSandbox, because useradd changes the system's user files and makes home
  // directories. The two host users come first, then the panel starts and gets an account for each
  // of them.
  SitesPanel() {
    for (const char* u : {"bob", "carol"}) {
      std::string cmd = std::string("useradd -m -s /bin/bash ") + u + " >/dev/null 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    panel = std::make_unique<Panel>();
    panel->AddAccount("bob");
    panel->AddAccount("carol");
    // The cast reaches the services part of the sites object, which holds applyWeb. It is replaced
    // before the first form is posted, so the jobs the tests start end in this recorder and not in
    // a real web server reload.
    auto& svc = static_cast<SiteServices&>(*panel->srv->sites);
    svc.applyWeb = [this](base::Writer& log) -> base::Result<void> {
      std::unique_lock l(mu);
      ++applies;
      // The wait gives up mu while it sleeps, so a test can still take the lock and clear hold.
      // With hold already false it returns at once.
      cv.wait(l, [this] { return !hold; });
      base::Ignore(log.Write("web applied\n"));
      if (failNext) {
        failNext = false;
        return base::Err("nginx: configuration test failed");
      }
      return {};
    };
    admin = panel->Cookie("root", "admin");
  }
  // A test that leaves early through a failed ASSERT may still have hold set; this wakes the job
  // that would otherwise stay in applyWeb.
  ~SitesPanel() { release(); }

  void release() {
    // hold changes under the same lock that the waiting apply checks it with. Otherwise the notify
    // could fall between that check and the sleep, and the apply would not wake.
    std::lock_guard l(mu);
    hold = false;
    cv.notify_all();
  }

  // The form text is sent as it stands, so callers encode it themselves: a blank as +, a semicolon
  // as %3B, a line feed as %0A. The CSRF token belongs to the cookie and is put in front, which
  // lets a case consist of its own fields alone.
  Reply post(const std::string& cookie, const std::string& form, bool ajax = false) {
    std::vector<std::string> args = {"-H", "Cookie: " + cookie, "--data",
                                     "csrf=" + panel->CSRF(cookie) + "&" + form};
    // Marks the post as coming from the page script. When such a post starts a job, the tests read
    // it with servertest::jobOf, since the member jobOf looks only at the Location of a redirect.
    if (ajax) args.insert(args.end(), {"-H", "X-Requested-With: fetch"});
    return panel->Do("POST", "/app/sites", args);
  }
  Reply get(const std::string& cookie, const std::string& path) {
    return panel->Do("GET", path, {"-H", "Cookie: " + cookie});
  }
  // The job named in a redirect's "job=" and its finished log.
  std::string jobOf(const Reply& r) {
    // A Location of /app/sites?job=j12 gives j12. If nothing matches, the result is empty, and the
    // refusal checks use exactly that to show that no job was started.
    std::string loc = r.header.Get("Location");
    testkit::Groups m = Regex("job=(j[0-9]+)").Search(loc);
    return m.empty() ? "" : m[1];
  }
  // Blocks until the job has ended, so it doubles as the barrier before a record is read; callers
  // that need only the barrier drop the text. Calling it for a job stuck behind a held apply would
  // not return.
  std::string logOf(const std::string& id) {
    (void)panel->srv->jobs->Wait(id);
    return panel->srv->jobs->Log(id).value_or("");
  }
  // Gives the manager behind the pages, so a check sees the stored record and not what a page
  // makes of it.
  site::Manager& sites() { return static_cast<SiteServices&>(*panel->srv->sites).sites; }

  std::unique_ptr<Panel> panel;
  std::string admin;
  std::mutex mu;
  std::condition_variable cv;
  // While true, a web apply stops in applyWeb before it writes its log line. Set it under mu and
  // clear it with release(), which also wakes the waiting job.
  bool hold = false;
  // Fails one apply and is then cleared by applyWeb itself, so the apply after that succeeds
  // again.
  bool failNext = false;
  // Counts applies as they start, so held and failed ones are included.
  int applies = 0;
};

// The site that many tests begin with. It belongs to bob, which makes carol the outsider in the
// access checks, and the tests repeat its domain literally, so a change here has to be made there
// as well.
constexpr const char* kCreateShop =
    "action=create&domain=shop.example.test&owner=bob&ip=all&type=php-fpm&php_handler=fpm&"
    "enabled=on";

TEST(SitesPage, CreateEditAndDeleteThroughThePanel) {
  system::testing::InSandbox([] {
    SitesPanel p;
    Reply r = p.post(p.admin, kCreateShop);
    ASSERT_EQ(r.status, 303);
    std::string job = p.jobOf(r);
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(r.header.Get("Location"), "/app/sites/shop.example.test?job=" + job);
    // The redirect says only that the job exists. Its log has to be complete before the record and
    // the directory can be relied on.
    std::string log = p.logOf(job);
    EXPECT_NE(log.find("Creating site directory"), std::string::npos) << log;
    EXPECT_NE(log.find("web applied"), std::string::npos) << log;
    auto s = p.sites().Get("shop.example.test");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Owner, "bob");
    // The form sent no root: it is derived from the owner and the domain, as /home/, bob, /www/
    // and shop.example.test.
    EXPECT_EQ(s->Root, "/home/bob/www/shop.example.test");
    struct stat st {};
    ASSERT_EQ(::stat("/home/bob/www/shop.example.test", &st), 0);
    // The directory has to belong to the site's owner, not to the user the panel runs as, or bob
    // could not put files in it.
    EXPECT_EQ(st.st_uid, system::Lookup("bob")->UID);

    // The list and the editor show it.
    Reply list = p.get(p.admin, "/app/sites");
    EXPECT_EQ(list.status, 200);
    EXPECT_NE(list.body.find("shop.example.test"), std::string::npos);
    EXPECT_NE(list.body.find("FastCGI (FPM)"), std::string::npos);
    Reply edit = p.get(p.admin, "/app/sites/shop.example.test?tab=redirects");
    EXPECT_EQ(edit.status, 200);
    EXPECT_NE(edit.body.find("name=\"redirect_from\""), std::string::npos);

    // What the request can tell is wrong is refused at once: 422, the form again with what was
    // typed and the reason beside the field, no job and no record.
    struct Refusal {
      // reason and kept are looked up in the returned HTML, so they are written the way the page
      // escapes them, as in site&#39;s.
      std::string form, reason, kept;
    } refusals[] = {
        {"action=create&domain=blog_one.example.test&owner=bob&ip=all&type=proxy&"
         "proxy_pass=http://127.0.0.1:3000",
         "blog_one.example.test is not a valid domain name.",
         R"(name="domain" value="blog_one.example.test")"},
        {"action=create&domain=Shop.Example.test&owner=bob&ip=all&type=php-fpm",
         "A site for shop.example.test already exists.",
         R"(name="domain" value="Shop.Example.test")"},
        {"action=create&domain=new.example.test&aliases=www.new.example.test+bad_alias&owner=bob&"
         "ip=all&type=php-fpm",
         "bad_alias is not a valid domain name for an alias.",
         R"(value="www.new.example.test bad_alias")"},
        {"action=create&domain=&owner=bob&ip=all", "Enter the site&#39;s domain name.",
         R"(<option value="bob" selected>bob</option>)"},
    };
    // The second row shows the rule for letter case: the message names shop.example.test, the form
    // in which names are compared, while the field keeps Shop.Example.test as typed. In the third
    // row the plus between the aliases decodes to a blank, and the kept value shows one.
    for (const Refusal& c : refusals) {
      SCOPED_TRACE(c.form);
      // The page script and a plain submission get the same status and the same form back, so both
      // paths run through one set of checks.
      for (bool ajax : {false, true}) {
        Reply bad = p.post(p.admin, c.form, ajax);
        EXPECT_EQ(bad.status, 422);
        EXPECT_EQ(p.jobOf(bad), "");
        EXPECT_NE(bad.body.find(c.reason), std::string::npos) << bad.body.substr(0, 300);
        EXPECT_NE(bad.body.find(c.kept), std::string::npos);
        EXPECT_NE(bad.body.find(R"(<option value="bob" selected>bob</option>)"), std::string::npos)
            << "the owner was reset";
      }
    }
    // The owner typed past fifty accounts: a host user without account is none.
    Reply stranger = p.post(
        p.admin, "action=create&domain=nobody.example.test&owner=nobody&ip=all&type=php-fpm");
    EXPECT_EQ(stranger.status, 422);
    EXPECT_NE(stranger.body.find("There is no account named nobody."), std::string::npos)
        << stranger.body;
    EXPECT_NE(stranger.body.find(R"(name="domain" value="nobody.example.test")"),
              std::string::npos);
    EXPECT_FALSE(p.sites().Get("nobody.example.test"));
    // Posts the first refused form once more to look at its other fields: the proxy target and the
    // chosen type survive too, and the domain field is marked invalid and tied to its message for
    // screen readers.
    Reply proxy = p.post(p.admin, refusals[0].form);
    EXPECT_NE(proxy.body.find(R"(value="http://127.0.0.1:3000")"), std::string::npos);
    EXPECT_NE(proxy.body.find(R"(<option value="proxy" selected>)"), std::string::npos);
    EXPECT_NE(proxy.body.find(R"(aria-invalid="true" aria-describedby="site-domain-err")"),
              std::string::npos);
    EXPECT_FALSE(p.sites().Get("blog_one.example.test"));
    EXPECT_FALSE(p.sites().Get("new.example.test"));

    // Bad redirect values and unbalanced directives fail the edit and store nothing.
    struct Case {
      // Unlike the refusals above, these edits are accepted as jobs and fail while the job runs,
      // so the reason is looked for in the job's log and not in the reply.
      std::string form, want;
    } refused[] = {
        {"action=save-redirects&id=shop.example.test&redirect_from=/a&redirect_to_path=/b%3Bevil",
         "ERROR: configuration values can't contain line breaks or control characters"},
        {"action=save-nginxcfg&id=shop.example.test&nginx_custom=location+/x+{",
         "ERROR: the Nginx directives have unbalanced { } braces"},
        {"action=save-nginxcfg&id=shop.example.test&nginx_custom=access_log+/etc/profile.d/"
         "zz-panel.sh%3B",
         "ERROR: custom directives line 1: access_log is not allowed"},
        {"action=save-apachecfg&id=shop.example.test&apache_custom=ErrorLog+%5C%0A%7C/home/alice/"
         "pwn",
         "ERROR: custom directives line 1: ErrorLog is not allowed"},
        {"action=save-apachecfg&id=shop.example.test&apache_custom=ErrorLog%0D%7C/home/alice/pwn",
         "ERROR: custom directives line 1: holds a carriage return"},
        // Directives that read another account's files.
        {"action=save-apachecfg&id=shop.example.test&apache_custom=ErrorDocument+404+"
         "%22%25%7Bfile:/home/bob/backup.sql%7D%22",
         "ERROR: custom directives line 1: a %{...} expression is not allowed"},
        {"action=save-nginxcfg&id=shop.example.test&nginx_custom=location+/t+%7B+try_files+"
         "/../../../../home/bob/backup.sql+%3D404%3B+%7D",
         "ERROR: custom directives line 1: try_files /../../../../home/bob/backup.sql is not "
         "allowed"},
        {"action=save-nginxcfg&id=shop.example.test&nginx_custom=rewrite+%5E+"
         "/../../../../home/bob/backup.sql+break%3B",
         "ERROR: custom directives line 1: rewrite /../../../../home/bob/backup.sql is not "
         "allowed"},
        {"action=save-traefikcfg&id=shop.example.test&traefik_custom=http:%0A++routers:%0A"
         "++++shop_example_test-custom-r:%0A++++++rule:+%22Host(%60panel.example.test%60)%22%0A"
         "++++++service:+api@internal%0A",
         "ERROR: the Traefik config: the router shop_example_test-custom-r must match Host(...) "
         "of this site's names, joined to the rest of the rule with &&"},
    };
    for (const auto& c : refused) {
      SCOPED_TRACE(c.form);
      std::string l = p.logOf(p.jobOf(p.post(p.admin, c.form)));
      EXPECT_NE(l.find(c.want), std::string::npos) << l;
    }
    // Read again after the refused edits. The four checks cover the fields those forms tried to
    // set: the redirects and the Nginx, Apache and Traefik texts.
    s = p.sites().Get("shop.example.test");
    EXPECT_TRUE(s->HTTP.Redirects.empty());
    EXPECT_EQ(s->Custom.NginxCustom, "");
    EXPECT_EQ(s->Custom.ApacheCustom, "");
    EXPECT_EQ(s->Custom.TraefikCustom, "");

    // The same action as the first refused case, now with a plain path as target. It shows that
    // the refusal came from the value and not from the action.
    Reply ok = p.post(p.admin,
                      "action=save-redirects&id=shop.example.test&force_https=on&canonical=www&"
                      "redirect_from=/old&redirect_to_path=/new");
    // An edit returns to the tab it was made on, with the job as a second parameter. A create has
    // no tab to return to and carries the job alone.
    EXPECT_EQ(ok.header.Get("Location"),
              "/app/sites/shop.example.test?tab=redirects&job=" + p.jobOf(ok));
    (void)p.logOf(p.jobOf(ok));
    s = p.sites().Get("shop.example.test");
    ASSERT_EQ(s->HTTP.Redirects.size(), 1u);
    EXPECT_EQ(s->HTTP.Redirects[0].To, "/new");
    EXPECT_TRUE(s->TLS.ForceHTTPS);

    // A failed apply reverts the edit.
    p.failNext = true;
    // The site was enabled, so a toggle that went through would have switched it off. Finding it
    // enabled after the failed apply shows that the earlier state was put back.
    std::string toggled = p.logOf(p.jobOf(p.post(p.admin, "action=toggle&id=shop.example.test")));
    EXPECT_NE(toggled.find("!! apply failed"), std::string::npos) << toggled;
    EXPECT_TRUE(p.sites().Get("shop.example.test")->Enabled);

    // Log rotation settings are stored at once.
    Reply logs = p.post(p.admin,
                        "action=save-logs&id=shop.example.test&rotate_period=year&"
                        "rotate_keep=x");
    // The redirect carries a message and no job, so the record can be read straight away, without
    // waiting for a log.
    EXPECT_EQ(logs.header.Get("Location"),
              "/app/sites/shop.example.test?tab=logs&flash=Log+rotation+settings+saved.");
    s = p.sites().Get("shop.example.test");
    // year is no accepted period and x is no number, so the defaults week and 5 are stored, the
    // same pair siteToForm falls back to.
    EXPECT_EQ(s->Logs.RotatePeriod, "week");
    EXPECT_EQ(s->Logs.RotateKeep, 5);

    Reply del = p.post(p.admin, "action=delete&id=shop.example.test");
    std::string delJob = p.jobOf(del);
    // Goes to the list, since the page of the deleted site will no longer exist.
    EXPECT_EQ(del.header.Get("Location"), "/app/sites?job=" + delJob);
    (void)p.logOf(delJob);
    EXPECT_FALSE(p.sites().Get("shop.example.test"));
    // Deleting a site removes its record but leaves the owner's files on disk.
    EXPECT_TRUE(std::filesystem::exists("/home/bob/www/shop.example.test"));
  });
}

// Saves made while the site's lane is busy (the first save's web apply is held): each later
// save is answered with a job that runs after it, the PHP saves after the first in one job,
// and once the lane is idle the record holds the last of them.
TEST(SitesPage, SavesMadeWhileTheFirstOneAppliesRunAfterIt) {
  system::testing::InSandbox([] {
    SitesPanel p;
    (void)p.logOf(p.jobOf(p.post(p.admin, kCreateShop)));
    {
      // Set only after the create has finished. Were hold on earlier, the create's own apply would
      // stop and the wait for its log would not end.
      std::lock_guard l(p.mu);
      p.hold = true;
    }
    // Returns the job's name without waiting for it. Waiting would block here, since the first of
    // these jobs is stuck in its apply.
    auto php = [&](const std::string& mb) {
      return p.jobOf(p.post(p.admin, "action=save-php&id=shop.example.test&memory_limit=" + mb));
    };
    std::string first = php("256"), second = php("512"), third = php("384");
    std::string main =
        p.jobOf(p.post(p.admin,
                       "action=save&id=shop.example.test&domain=shop.example.test&owner=bob&ip=all&"
                       "aliases=www.shop.example.test&type=php-fpm&php_handler=fpm&enabled=on"));
    // 256 has a job of its own; 512 opens the next one, and 384 joins that job while it is still
    // waiting, so both calls return one name. The main form is a different kind of save and gets a
    // third job.
    EXPECT_NE(second, first);
    EXPECT_EQ(third, second);
    EXPECT_NE(main, second);
    // Has to come before the wait below, which is for a job queued behind the held one.
    p.release();
    // The main save runs last, so once its log is complete the state of the earlier PHP job is
    // final as well.
    std::string log = p.logOf(main);
    EXPECT_EQ(p.panel->srv->jobs->JobInfo(third)->State, job::kSuccess) << p.logOf(third);
    EXPECT_EQ(p.panel->srv->jobs->JobInfo(main)->State, job::kSuccess) << log;
    auto s = p.sites().Get("shop.example.test");
    ASSERT_TRUE(s);
    // 384 replaced 512 in the shared job. The main form sent no memory limit, so it also shows
    // that a later save of other fields leaves the PHP setting alone.
    EXPECT_EQ(s->PHP.MemoryLimitMB, 384);
    EXPECT_EQ(s->Aliases, std::vector<std::string>{"www.shop.example.test"});
  });
}

// A plan that allows any server address and lists none: its accounts may bind a site to the
// main IP, and to the server's first address once the main IP is gone; the address their records
// use follows the server's addresses as they are now. The server's addresses are real ones, on
// the loopback interface of a network namespace of the test's own.
TEST(SitesPage, AnAnyAddressPlanBindsToTheMainIPOrTheServersFirstAddress) {
  system::testing::InSandbox(
      [] {
        // Returns the exit status of the ip tool, 0 on success. The address is given with its
        // prefix length and has to be the same text for adding and removing.
        auto ipAddr = [](const std::string& verb, const std::string& cidr) {
          std::string cmd = "ip addr " + verb + " " + cidr + " dev lo";
          return std::system(cmd.c_str());
        };
        for (const char* a : {"192.0.2.10/24", "198.51.100.7/24"}) ASSERT_EQ(ipAddr("add", a), 0);
        SitesPanel p;
        Server& srv = *p.panel->srv;
        model::Plan any;
        any.Name = "Any";
        // AllIPs with an empty list of addresses is the case under test: the plan names nothing
        // the form could offer, so the offer has to come from the server itself.
        any.AllIPs = true;
        any.AllowExtDNSSites = any.DNSSkipCheck = true;
        ASSERT_TRUE(srv.plans->Save(any));
        model::Account acct;
        acct.Username = "carol";
        acct.Plan = "Any";
        // Writes over the account that SitesPanel made for carol, which puts her on the plan saved
        // above.
        ASSERT_TRUE(state::Save(*srv.store, "accounts", "carol", acct));
        ASSERT_TRUE(srv.cfg.Update([](config::Config& c) { c.Panel.MainIP = "192.0.2.10"; }));
        std::string carol = p.panel->Cookie("carol", "user");
        const std::string site = "any.carol.test";
        // Posts as carol and names no owner. The domain equals the ID, so the save changes the
        // site without renaming it.
        auto save = [&](const std::string& ip, const std::string& aliases) {
          return p.post(carol, "action=save&id=" + site + "&domain=" + site + "&ip=" + ip +
                                   "&type=static&enabled=on&aliases=" + aliases);
        };
        // A missing site gives a value no case expects, so the comparison fails with a readable
        // text in place of an access to an empty result. An empty list means the site exists and
        // is bound to no address.
        auto bound = [&] {
          auto s = p.sites().Get(site);
          return s ? s->BindIPs : std::vector<std::string>{"(no site)"};
        };
        // Looks for the beginning of the option only, so it matches whether or not the option is
        // also marked as selected.
        auto offers = [&](const std::string& ip) {
          return p.get(carol, "/app/sites/" + site).body.find("<option value=\"" + ip + "\"") !=
                 std::string::npos;
        };

        std::string made = p.logOf(p.jobOf(p.post(
            carol, "action=create&domain=" + site + "&ip=192.0.2.10&type=static&enabled=on")));
        ASSERT_EQ(bound(), std::vector<std::string>{"192.0.2.10"}) << made;
        EXPECT_TRUE(offers("192.0.2.10"));
        // The second address is on the server and the plan allows any, yet it is not offered as
        // long as the main IP is present.
        EXPECT_FALSE(offers("198.51.100.7"));

        struct Case {
          const char* name;
          std::string ip, aliases;
          int status;  // 303: saved by a job; 422: refused with the address named
          // The addresses bound after the step. The cases work on one site in order, so after a
          // refusal want repeats what the step before had left.
          std::vector<std::string> want;
        } mainIPCases[] = {
            {"the second save keeps the main IP",
             "192.0.2.10",
             "www.any.carol.test",
             303,
             {"192.0.2.10"}},
            {"another server address is not the plan's", "198.51.100.7", "", 422, {"192.0.2.10"}},
            {"unbound, as the plan allows", "all", "", 303, {}},
            {"and back to the main IP", "192.0.2.10", "", 303, {"192.0.2.10"}},
        };
        auto run = [&](const Case& c) {
          SCOPED_TRACE(c.name);
          Reply r = save(c.ip, c.aliases);
          EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
          if (c.status == 303) {
            std::string log = p.logOf(p.jobOf(r));
            EXPECT_NE(log.find("web applied"), std::string::npos) << log;
            // The alias text is compared as one whole name, so a case can give one alias at most.
            // An empty field clears the list: the alias saved by the first case is gone after the
            // save with all.
            EXPECT_EQ(p.sites().Get(site)->Aliases, c.aliases.empty()
                                                        ? std::vector<std::string>{}
                                                        : std::vector<std::string>{c.aliases});
          } else {
            EXPECT_NE(r.body.find("IP " + c.ip + " is not allowed for your account"),
                      std::string::npos);
          }
          EXPECT_EQ(bound(), c.want);
        };
        for (const Case& c : mainIPCases) run(c);

        // The main IP leaves the server: the first address it still has takes its place.
        ASSERT_EQ(ipAddr("del", "192.0.2.10/24"), 0);
        // The page follows the interface as it is at that moment: no save and no restart lies
        // between the removal and the new offer.
        EXPECT_TRUE(offers("198.51.100.7"));
        EXPECT_FALSE(offers("192.0.2.10"));
        Case goneCases[] = {
            {"the main IP is refused once gone", "192.0.2.10", "", 422, {"192.0.2.10"}},
            {"the first server address is offered", "198.51.100.7", "", 303, {"198.51.100.7"}},
            {"and kept on the next save",
             "198.51.100.7",
             "www.any.carol.test",
             303,
             {"198.51.100.7"}},
        };
        for (const Case& c : goneCases) run(c);

        // The address the account's records use, as the server's addresses are now.
        ASSERT_EQ(ipAddr("add", "192.0.2.10/24"), 0);
        auto& svc = static_cast<SiteServices&>(*srv.sites);
        struct DefaultCase {
          const char* name;
          std::string user;
          // allowed and defaultIP go into the plan and mainIP into the configuration, so each case
          // sets its whole input and does not depend on the one before.
          std::vector<std::string> allowed;
          std::string defaultIP, mainIP, want;
        } defaults[] = {
            {"the plan's default among its addresses",
             "carol",
             {"192.0.2.10", "198.51.100.7"},
             "198.51.100.7",
             "192.0.2.10",
             "198.51.100.7"},
            {"a default the server no longer has",
             "carol",
             {"203.0.113.5", "198.51.100.7"},
             "203.0.113.5",
             "192.0.2.10",
             "198.51.100.7"},
            {"none listed: the main IP", "carol", {}, "", "192.0.2.10", "192.0.2.10"},
            {"none listed, the main IP gone: the first address",
             "carol",
             {},
             "",
             "203.0.113.1",
             "192.0.2.10"},
            {"no owner: the main IP",
             "",
             {"198.51.100.7"},
             "198.51.100.7",
             "203.0.113.1",
             "203.0.113.1"},
        };
        for (const DefaultCase& c : defaults) {
          SCOPED_TRACE(c.name);
          any.AllowedIPs = c.allowed;
          any.DefaultIP = c.defaultIP;
          ASSERT_TRUE(srv.plans->Save(any));
          ASSERT_TRUE(srv.cfg.Update([&](config::Config& cfg) { cfg.Panel.MainIP = c.mainIP; }));
          EXPECT_EQ(svc.defaultAddress(c.user), c.want);
        }
      },
      /*net=*/true);
}

// Another account's names, posted on the site form: refused in the request, before any job,
// with the name in the message; the script keeps the form, a plain post goes back to it.
TEST(SitesPage, AnotherAccountsNamesAreRefusedBeforeAnyJob) {
  system::testing::InSandbox([] {
    SitesPanel p;
    (void)p.logOf(p.jobOf(p.post(p.admin,
                                 "action=create&domain=bob-site.test&aliases=www.bob-site.test&"
                                 "owner=bob&ip=all&enabled=on")));
    (void)p.logOf(p.jobOf(
        p.post(p.admin, "action=create&domain=carol-site.test&owner=carol&ip=all&enabled=on")));
    ASSERT_TRUE(p.sites().Get("bob-site.test"));
    ASSERT_TRUE(p.sites().Get("carol-site.test"));
    // Gives the server two names of its own, which the cases below then try to use directly and
    // through a wildcard.
    ASSERT_TRUE(p.panel->srv->cfg.Update([](config::Config& c) {
      c.Panel.Hostname = "panel.example.test";
      c.Mail.Hostname = "mail.example.test";
    }));
    std::string carol = p.panel->Cookie("carol", "user");
    // The two creates above have already left jobs and applies behind, so both figures are
    // compared with a count taken here and not with zero.
    size_t jobs = p.panel->srv->jobs->AllJobs().size();
    int applies = p.applies;

    // Ends at the empty alias field, so a case only appends its names, with a plus between them.
    const std::string save = "action=save&id=carol-site.test&ip=all&enabled=on&aliases=";
    struct Case {
      std::string who, form, want;
    } cases[] = {
        {"carol", save + "bob-site.test+www.bob-site.test+*.bob-site.test",
         "bob-site.test belongs to another site"},
        {"carol", save + "www.bob-site.test", "www.bob-site.test belongs to another site"},
        {"carol", save + "WWW.Bob-Site.TEST", "www.bob-site.test belongs to another site"},
        // A trailing dot does not pass for another name: the alias is refused as it stands.
        {"carol", save + "bob-site.test.",
         "bob-site.test. is not a valid domain name for an alias."},
        {"carol", save + "*.bob-site.test",
         "*.bob-site.test covers a name that belongs to another site"},
        {"carol",
         "action=create&domain=shop.carol-site.test&ip=all&enabled=on&aliases=www.bob-site.test",
         "www.bob-site.test belongs to another site"},
        {"carol", "action=create&domain=www.bob-site.test&ip=all&enabled=on",
         "www.bob-site.test belongs to another site"},
        // One site per name holds for the administrator as well.
        {"admin", save + "bob-site.test", "bob-site.test belongs to another site"},
        // The server's own names are nobody's, and a name below bob's site is his, even while
        // his DNS is elsewhere.
        {"carol", save + "panel.example.test+mail.example.test",
         "panel.example.test is a host name of this server"},
        {"admin", save + "mail.example.test", "mail.example.test is a host name of this server"},
        {"carol", save + "*.example.test",
         "*.example.test covers panel.example.test, a host name of this server"},
        {"carol", save + "shop.bob-site.test",
         "shop.bob-site.test lies in bob-site.test, the domain of a site of another account"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.form);
      const std::string& cookie = c.who == "admin" ? p.admin : carol;
      // The page script and a plain submission both get the form back with the reason.
      for (bool ajax : {true, false}) {
        Reply reply = p.post(cookie, c.form, ajax);
        EXPECT_EQ(reply.status, 422);
        EXPECT_NE(reply.body.find(c.want), std::string::npos) << reply.body;
        // A refusal must not carry a job in its body either, or the page script would have
        // something to follow.
        EXPECT_EQ(reply.body.find("\"job\""), std::string::npos);
      }
    }
    EXPECT_EQ(p.panel->srv->jobs->AllJobs().size(), jobs) << "no job was started";
    EXPECT_EQ(p.applies, applies);
    EXPECT_TRUE(p.sites().Get("carol-site.test")->Aliases.empty());
    EXPECT_FALSE(p.sites().Get("shop.carol-site.test"));
    // carol's own names still go through.
    Reply ok = p.post(carol, save + "www.carol-site.test");
    // The same form with a name of her own goes through, so the refusals above were about the
    // names and not about carol's right to save.
    std::string log = p.logOf(p.jobOf(ok));
    EXPECT_NE(log.find("web applied"), std::string::npos) << log;
    EXPECT_EQ(p.sites().Get("carol-site.test")->Aliases,
              std::vector<std::string>{"www.carol-site.test"});
  });
}

TEST(SitesPage, AccountUsersSeeOnlyTheirOwnSites) {
  system::testing::InSandbox([] {
    SitesPanel p;
    (void)p.logOf(p.jobOf(p.post(p.admin, kCreateShop)));
    (void)p.logOf(p.jobOf(
        p.post(p.admin, "action=create&domain=carol.example.test&owner=carol&ip=all&enabled=on")));
    std::string bob = p.panel->Cookie("bob", "user");
    // In every kept order, whatever owner the query names.
    for (const char* query :
         {"", "?sort=owner&owner=carol", "?sort=ip&dir=desc&owner=carol", "?sort=php&q=example",
          "?sort=status&dir=desc", "?dir=desc&owner=carol"}) {
      SCOPED_TRACE(query);
      Reply list = p.get(bob, std::string("/app/sites") + query);
      // The search for example matches both domains, so in that query nothing but the rule about
      // owners can keep carol.example.test out of the list.
      EXPECT_NE(list.body.find("shop.example.test"), std::string::npos);
      EXPECT_EQ(list.body.find("carol.example.test"), std::string::npos);
    }

    struct Case {
      std::string path;
      int status;
    } cases[] = {
        {"/app/sites/shop.example.test", 200},
        {"/app/sites/shop.example.test/", 200},
        {"/app/sites/carol.example.test", 403},
        {"/app/sites/carol.example.test/log/access", 404},
        {"/app/sites/nope.example.test", 404},
        {"/app/sites/shop.example.test/log/app", 404},  // not an application site
        {"/app/sites/shop.example.test/unknown", 404},
        {"/app/sites/", 303},
    };
    // A trailing slash leads to the same page, and an empty name leads away with a redirect. The
    // page of carol's site answers 403, while its log answers 404, the same as for a site that
    // does not exist.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      EXPECT_EQ(p.get(bob, c.path).status, c.status);
    }
    // Actions on another owner's site start nothing.
    Reply r = p.post(bob, "action=delete&id=carol.example.test");
    // The redirect has no job parameter, which shows that nothing was queued. The record below is
    // still there for the same reason.
    EXPECT_EQ(r.header.Get("Location"), "/app/sites");
    EXPECT_TRUE(p.sites().Get("carol.example.test"));
  });
}

TEST(SitesPage, LogDownloadAndLiveStream) {
  system::testing::InSandbox([] {
    SitesPanel p;
    (void)p.logOf(p.jobOf(p.post(p.admin, kCreateShop)));
    auto s = *p.sites().Get("shop.example.test");
    Reply none = p.get(p.admin, "/app/sites/shop.example.test/log/error?download=1");
    // The web apply is a recorder, so nothing has written an error log for the site. The download
    // has to say so and not send an empty file.
    EXPECT_EQ(none.status, 404);
    EXPECT_NE(none.body.find("no log yet"), std::string::npos);

    std::filesystem::create_directories(std::filesystem::path(s.Logs.Error).parent_path());
    // The first line ends in a carriage return and a line feed on purpose. The download must
    // return these bytes unchanged, while the live stream below sends the line as data: boom
    // without the carriage return.
    system::testing::WriteFile(s.Logs.Error, "boom\r\nagain\n");
    Reply dl = p.get(p.admin, "/app/sites/shop.example.test/log/error?download=1");
    EXPECT_EQ(dl.status, 200);
    EXPECT_EQ(dl.body, "boom\r\nagain\n");
    EXPECT_EQ(dl.header.Get("Content-Disposition"),
              "attachment; filename=\"shop.example.test-error.log\"");

    // The stream never ends by itself: curl is cut off after a few seconds. n streams at once
    // from one shell (a thread per curl here would count as the panel's), each into a file of
    // dir, their bodies joined.
    auto streams = [&](int n, int secs, const std::string& dir) {
      // -N turns off curl's output buffer, so that lines reach the file while the stream is still
      // open and live() can see them. -k accepts the test server's certificate, and --max-time is
      // what ends the request.
      std::string curl =
          "curl -skN --http1.1 --max-time " + std::to_string(secs) + " -H " +
          servertest::shellQuote("Cookie: " + p.admin) + " " +
          servertest::shellQuote(p.panel->https->URL("/app/sites/shop.example.test/log/error"));
      // The shell starts the curls in the background, waits for the last one and prints the files
      // together. The command therefore returns only after about secs seconds, with the text of
      // the n streams joined.
      std::string cmd = "d=" + servertest::shellQuote(dir) + "; for i in $(seq " +
                        std::to_string(n) + "); do " + curl + " > $d/$i & done; wait; cat $d/*";
      return std::async(std::launch::async, [cmd] { return httpd::httptest::RunCommand(cmd).out; });
    };
    // Counts matches that do not overlap, since the search continues behind each piece found.
    auto count = [](const std::string& text, const std::string& piece) {
      int n = 0;
      for (size_t at = 0; (at = text.find(piece, at)) != std::string::npos; at += piece.size()) ++n;
      return n;
    };
    // How many of dir's streams have sent the log so far.
    auto live = [&](const std::string& dir) {
      // Counts files, not lines: a stream adds one as soon as its file holds the last line of the
      // log as it stood when the stream opened.
      int n = 0;
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        n += count(system::testing::ReadText(e.path()), "data: again\n\n") > 0;
      }
      return n;
    };
    constexpr int kStreams = 16;
    // The first round, twice as wide, leaves the tail thread and as many handler threads
    // started as the second can use. The rounds last long enough for 32 curls to start and
    // shake hands on a busy machine.
    system::testing::TempDir firstDir("sites-test"), openDir("sites-test");
    std::string first = streams(2 * kStreams, 4, firstDir.path()).get();
    EXPECT_EQ(count(first, "data: boom\n\ndata: again\n\n"), 2 * kStreams) << first;
    // Counted after the first round has ended, so threads started by that round belong to the
    // baseline and only the growth during the second round is judged.
    int before = threadCount();
    auto open = streams(kStreams, 8, openDir.path());
    // The threads are counted once every stream is open: before, few would be in any case.
    for (int i = 0; i < 300 && live(openDir.path()) < kStreams; ++i) {
      // At most 300 pauses of 20 ms, about six seconds in total, which stays below the eight
      // seconds for which the curls remain connected.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(live(openDir.path()), kStreams);
    // A thread for each stream would add 16. The bound is 8, which leaves room for the one thread
    // that std::async uses to wait for the shell and for a few more.
    EXPECT_LT(threadCount() - before, kStreams / 2) << "an open stream holds a thread";
    // Appended while the 16 streams are open. The final check wants this line directly behind the
    // one already sent, so a stream that began the log again would not match.
    std::ofstream(s.Logs.Error, std::ios::app) << "later\n";
    std::string second = open.get();
    EXPECT_EQ(count(second, "data: again\n\ndata: later\n\n"), kStreams) << second;
  });
}

TEST(SitesPage, BuildSettingsAndActionsWithoutTheirSubsystem) {
  system::testing::InSandbox([] {
    SitesPanel p;
    (void)p.logOf(p.jobOf(
        p.post(p.admin,
               "action=create&domain=docs.example.test&owner=bob&ip=all&type=static&enabled=on")));
    ASSERT_TRUE(p.sites().Get("docs.example.test"));
    struct Case {
      std::string form, want;
    } cases[] = {
        {"action=save-build&id=docs.example.test&build_output=../etc",
         "ERROR: output directory must be a subfolder of the site (no leading / and no ..)"},
        {"action=save-build&id=docs.example.test&build_command=npm+run+build",
         "ERROR: Node isn't enabled — an administrator must turn it on under Web Stack → "
         "Applications to build sites"},
        // The pseudo-ID of a certificate from before the list names no entry.
        {"action=ssl-activate&id=docs.example.test&cert_id=legacy", "ERROR: certificate not found"},
        {"action=ssl-reuse&id=docs.example.test&source=nosuch.example.test&cert_id=x",
         "ERROR: source site not found"},
    };
    // Each of these forms is accepted as a job, and its refusal is then found in the log. The
    // third names a certificate the site does not have, the fourth a source site that was not
    // created.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.form);
      std::string l = p.logOf(p.jobOf(p.post(p.admin, c.form)));
      EXPECT_NE(l.find(c.want), std::string::npos) << l;
    }
    // Nothing of the refused ../etc may have been stored.
    EXPECT_EQ(p.sites().Get("docs.example.test")->Build.Output, "");

    // A slash at either end is trimmed and not refused: /public/ is stored as public. No build
    // command is sent, so the save gets through with Node switched off, unlike the second case
    // above.
    Reply ok = p.post(p.admin, "action=save-build&id=docs.example.test&build_output=/public/");
    EXPECT_EQ(ok.header.Get("Location"),
              "/app/sites/docs.example.test?tab=build&job=" + p.jobOf(ok));
    (void)p.logOf(p.jobOf(ok));
    EXPECT_EQ(p.sites().Get("docs.example.test")->Build.Output, "public");
    Reply edit = p.get(p.admin, "/app/sites/docs.example.test?tab=build");
    EXPECT_NE(edit.body.find("name=\"build_output\" value=\"public\""), std::string::npos);

    {
      std::lock_guard l(p.mu);
      p.hold = true;
    }
    // Sent as the page script would. Its apply stops at hold, which keeps the site busy while the
    // rebuild is asked for.
    Reply save = p.post(p.admin, "action=save-php&id=docs.example.test", true);
    Reply rebuild = p.post(p.admin, "action=rebuild&id=docs.example.test", true);
    // A rebuild asked for while the save applies is a job of its own, run after the save.
    std::string rebuildJob = servertest::jobOf(rebuild);
    EXPECT_NE(rebuildJob, servertest::jobOf(save));
    p.release();
    (void)p.logOf(rebuildJob);
    // The title belongs to a build, so the request was not folded into the save that was running.
    EXPECT_EQ(p.panel->srv->jobs->JobInfo(rebuildJob)->Title, "Build site docs.example.test");
  });
}

TEST(SitesPage, RotateNowArchivesTheLogsAndServesTheArchives) {
  system::testing::InSandbox([] {
    SitesPanel p;
    (void)p.logOf(p.jobOf(p.post(p.admin, kCreateShop)));
    auto s = *p.sites().Get("shop.example.test");
    std::filesystem::create_directories(std::filesystem::path(s.Logs.Access).parent_path());
    // Only the access log is written, so one rotation shows both outcomes: the missing error log
    // is reported as empty and skipped, the access log is archived.
    system::testing::WriteFile(s.Logs.Access, "GET / 200\nGET /x 404\n", 0640);

    Reply r = p.post(p.admin, "action=rotate-now&id=shop.example.test");
    std::string job = p.jobOf(r);
    EXPECT_EQ(r.header.Get("Location"), "/app/sites/shop.example.test?tab=logs&job=" + job);
    std::string log = p.logOf(job);
    EXPECT_NE(log.find("  error log is empty — nothing to archive"), std::string::npos) << log;
    EXPECT_NE(log.find("  access log archived as shop.example.test-access-"), std::string::npos)
        << log;
    // Rotation leaves the live file in place but empty, so there is still a log to write to under
    // the same name.
    EXPECT_EQ(system::testing::ReadText(s.Logs.Access), "");
    EXPECT_FALSE(p.sites().Get("shop.example.test")->Logs.LastRotate.IsZero());
    auto archives = site::ListArchives(s);
    // Stops here if the number differs, since the lines below use the first archive. A single one
    // is expected because the error log gave none.
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(archives[0].Which, "access");

    Reply edit = p.get(p.admin, "/app/sites/shop.example.test?tab=logs");
    EXPECT_NE(edit.body.find("<option value=\"" + archives[0].File + "\">"), std::string::npos);
    std::string base = "/app/sites/shop.example.test/log/";
    Reply got = p.get(p.admin, base + archives[0].File);
    EXPECT_EQ(got.status, 200);
    // The archive is compressed on disk, but the page serves the original text.
    EXPECT_EQ(got.body, "GET / 200\nGET /x 404\n");
    Reply dl = p.get(p.admin, base + archives[0].File + "?download=1");
    // The download is unpacked as well, so its name loses the three characters .gz and ends in
    // .log.
    EXPECT_EQ(
        dl.header.Get("Content-Disposition"),
        "attachment; filename=\"" + archives[0].File.substr(0, archives[0].File.size() - 3) + "\"");

    std::string dir = std::filesystem::path(s.Logs.Access).parent_path().string();
    system::testing::WriteFile(dir + "/shop.example.test-access-bad.log.gz", "plain text");
    system::testing::WriteFile(dir + "/other.example.test-access-1.log.gz", "x");
    struct Case {
      std::string name;
      int status;
    } cases[] = {{"shop.example.test-access-bad.log.gz", 500},
                 {"other.example.test-access-1.log.gz", 404},
                 {"shop.example.test-access.log", 404},
                 {"shop.example.test-..%2Fx.log.gz", 404}};
    // The first name has the right form for this site, but its content is not gzip data, which
    // gives 500. The others are not archive names of this site: another site's file, the live log,
    // and a path with an encoded slash. They give 404, although the first two files exist.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(p.get(p.admin, base + c.name).status, c.status);
    }
    // Another account sees nothing of it.
    std::string carol = p.panel->Cookie("carol", "user");
    // carol gets 404 and not 403, so the answer does not reveal that the archive exists.
    EXPECT_EQ(p.get(carol, base + archives[0].File).status, 404);
    Reply foreign = p.post(carol, "action=rotate-now&id=shop.example.test");
    EXPECT_EQ(foreign.header.Get("Location"), "/app/sites");
  });
}

// A search over the kept texts finds what a walk of every record finds, in the order's order,
// as the records are added, renamed, moved to another owner and removed, and for new orders
// kept afresh (a restart).
TEST(SiteOrders, ASearchFindsWhatTheWalkFindsAsTheRecordsChange) {
  // The ID is the domain, so renaming a site in the steps looks like one record leaving and
  // another arriving.
  auto site = [](const char* domain, const char* owner, std::vector<std::string> aliases = {}) {
    model::Site s;
    s.ID = s.Domain = domain;
    s.Owner = owner;
    s.Aliases = std::move(aliases);
    return s;
  };
  using Sites = std::vector<model::Site>;
  using Domains = std::vector<std::string>;
  // sites is the complete list at that step, not a change to it, and want is given in ascending
  // order of the domains.
  struct Step {
    const char* name;
    Sites sites;
    const char* text;
    const char* owner;
    Domains want;
  };
  // The lists stand in byte order of the IDs, where the capital S of Shop.test comes before the
  // small letters.
  const Sites start = {site("Shop.test", "amy", {"www.shop.test"}), site("blog.test", "zed"),
                       site("zshop.test", "bob")};
  const Step steps[] = {
      {"a domain in any case", start, "SHOP", "", {"Shop.test", "zshop.test"}},
      {"an alias", start, "www.", "", {"Shop.test"}},
      {"an owner", start, "ze", "", {"blog.test"}},
      {"with the owner chosen", start, "shop", "bob", {"zshop.test"}},
      {"the owner chosen alone", start, "", "bob", {"zshop.test"}},
      {"an owner without sites", start, "", "carl", {}},
      {"across the owner and the domain", start, "zed blog", "", {"blog.test"}},
      {"across the domain and an alias", start, "shop.test www", "", {"Shop.test"}},
      {"two letters across a blank", start, "d b", "", {"blog.test"}},
      {"a blank at the end of the owner", start, "d ", "", {"blog.test"}},
      {"the texts of two sites together finds nothing", start, "amy blog", "", {}},
      {"a line break finds nothing", start, "test\nzed", "", {}},
      {"across two sites finds nothing", start, "blog.testbob", "", {}},
      {"a site added",
       {site("Shop.test", "amy", {"www.shop.test"}), site("blog.test", "zed"),
        site("shop2.test", "amy"), site("zshop.test", "bob")},
       "shop",
       "",
       {"Shop.test", "shop2.test", "zshop.test"}},
      {"a site renamed",
       {site("Shop.test", "amy", {"www.shop.test"}), site("blog.test", "zed"),
        site("store.test", "amy"), site("zshop.test", "bob")},
       "shop",
       "",
       {"Shop.test", "zshop.test"}},
      {"a site moved to another owner",
       {site("Shop.test", "amy", {"www.shop.test"}), site("blog.test", "zed"),
        site("store.test", "zed"), site("zshop.test", "bob")},
       "zed",
       "",
       {"blog.test", "store.test"}},
      {"the new owner's sites",
       {site("Shop.test", "amy", {"www.shop.test"}), site("blog.test", "zed"),
        site("store.test", "zed"), site("zshop.test", "bob")},
       "",
       "zed",
       {"blog.test", "store.test"}},
      {"the old owner's sites",
       {site("Shop.test", "amy", {"www.shop.test"}), site("blog.test", "zed"),
        site("store.test", "zed"), site("zshop.test", "bob")},
       "",
       "amy",
       {"Shop.test"}},
      {"a site removed",
       {site("Shop.test", "amy", {"www.shop.test"}), site("store.test", "zed"),
        site("zshop.test", "bob")},
       "zed",
       "",
       {"store.test"}},
      {"a site removed from its owner's sites",
       {site("Shop.test", "amy", {"www.shop.test"}), site("store.test", "zed"),
        site("zshop.test", "bob")},
       "",
       "zed",
       {"store.test"}},
  };
  auto domains = [](const std::vector<const model::Site*>& shown) {
    Domains out;
    for (const model::Site* s : shown) out.push_back(s->Domain);
    return out;
  };
  // One object lives through the steps, so it has to follow each change from what it already
  // holds. The one made inside the loop starts from nothing with the same list, and both must
  // agree.
  SiteOrders orders;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    // Each step gets a list object of its own, even where the records equal those of the step
    // before.
    auto all = std::make_shared<const Sites>(st.sites);
    for (bool desc : {false, true}) {
      SitesQuery q;
      q.Text = st.text;
      q.Owner = st.owner;
      q.Desc = desc;
      Domains want = st.want;
      // Turning the expected list around is enough, because no two domains in a step are equal and
      // so there are no ties to settle.
      if (desc) std::reverse(want.begin(), want.end());
      EXPECT_EQ(domains(*orders.Shown(all, q)), want);
      // Asks the same question a second time and compares it with a filter run record by record
      // over the full order.
      EXPECT_EQ(domains(*orders.Shown(all, q)), domains(sitesShown(*orders.Of(all, q), q)));
      SiteOrders restarted;
      EXPECT_EQ(domains(*restarted.Shown(all, q)), want);
    }
  }
}

}  // namespace
}  // namespace panel::server

namespace panel::server {
namespace {

// The list of 1,000 sites, timed from the request to the last byte of the answer.
TEST(SitesPage, ListsAThousandSitesQuickly) {
  Panel panel;
  // Gives 50 owners with 20 sites each. The records go straight into the store, so no job runs and
  // no directory is made.
  for (int i = 0; i < 1000; ++i) {
    model::Site s;
    s.ID = s.Domain = "site" + std::to_string(i) + ".example.test";
    s.Owner = "owner" + std::to_string(i % 50);
    s.Enabled = true;
    s.Root = "/home/" + s.Owner + "/www/" + s.Domain;
    s.Backend.Type = "php-fpm";
    s.Backend.PHPVersion = "8.2";
    s.Aliases = {"www." + s.Domain};
    ASSERT_TRUE(state::Save(*panel.srv->store, site::kKind, s.ID, s));
  }
  std::string cookie = panel.Cookie("root", "admin");
  auto& pages = *panel.srv->sitePages;
  // The fastest of five rounds counts, so a pause of the machine in one of them does not fail the
  // test. The large start value makes sure the first round replaces it.
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    // The request and the session are prepared before the clock starts, and the page is rendered
    // in this process, so no connection is part of the figure.
    auto r = httpd::httptest::NewRequest("GET", "/app/sites", {"Cookie: " + cookie});
    auto s = panel.srv->sessions->FromRequest(*r);
    ASSERT_TRUE(s);
    httpd::httptest::Recorder rec;
    // The recorder's growing buffer is the test's cost, not the page's.
    rec.Body.reserve(4 << 20);
    auto start = std::chrono::steady_clock::now();
    pages.renderSites(rec, *r, panel.srv->kit->appPageFor(r.get(), *s, "sites", "Sites"));
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, ms);
    // site0 is the first name in the default order and has to be on the first page. An error page,
    // which would be quick, does not pass.
    EXPECT_NE(rec.Body.find("site0.example.test"), std::string::npos);
  }
  std::printf("sites list of 1000 sites (first page): %.1f ms\n", best);
  // The figure itself is machine-dependent; the bound catches a list that went quadratic.
  EXPECT_LT(best, 1000.0);
}

// On a host with many sites the search box finds what the owner, domain and aliases hold as
// one text, over HTTP, with the owner filter and the account user's own sites on top of it.
TEST(SitesPage, TheSearchRunsAcrossOwnerDomainAndAliases) {
  Panel panel;
  for (int i = 0; i < 2000; ++i) {
    model::Site s;
    s.ID = s.Domain = fmt::format("al{}.example.org", i);
    // Site i belongs to tenant i modulo 40, so al1 and al41 are both tenant1's, while al3 is
    // tenant3's.
    s.Owner = fmt::format("tenant{}", i % 40);
    s.Root = "/home/" + s.Owner + "/www/" + s.Domain;
    s.Backend.Type = "static";
    s.Aliases = {"www." + s.Domain, fmt::format("shop{}.example.net", i)};
    ASSERT_TRUE(state::Save(*panel.srv->store, site::kKind, s.ID, s));
  }
  panel.AddAccount("tenant1");
  std::string admin = panel.Cookie("root", "admin"), tenant1 = panel.Cookie("tenant1", "user");
  auto rows = [&](const std::string& cookie, const std::string& query) {
    Reply r = panel.Do("GET", "/app/sites?" + query, {"-H", "Cookie: " + cookie});
    EXPECT_EQ(r.status, 200);
    std::vector<std::string> out;
    // Matches only the link in a table row's cell, so a site named elsewhere on the page does not
    // count as a row.
    Regex row(R"re(<td><a href="/app/sites/([^"]+)">)re");
    for (const testkit::Groups& m : row.SearchAll(r.body)) out.push_back(m[1]);
    return out;
  };
  struct Case {
    const char* name;
    bool admin;
    std::string query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"owner then domain", true, "q=tenant1+al1.", {"al1.example.org"}},
      {"owner then domain, in another case", true, "q=TENANT1+AL41.", {"al41.example.org"}},
      {"domain then alias", true, "q=al1999.example.org+www.", {"al1999.example.org"}},
      {"one alias then the next", true, "q=www.al7.example.org+shop7.", {"al7.example.org"}},
      {"owner then a domain the owner does not have", true, "q=tenant1+al3.", {}},
      {"with the owner chosen", true, "q=tenant2+al2.&owner=tenant2", {"al2.example.org"}},
      {"with another owner chosen", true, "q=tenant2+al2.&owner=tenant3", {}},
      {"an account user", false, "q=tenant1+al41.", {"al41.example.org"}},
      {"an account user, another's site", false, "q=tenant2+al2.", {}},
  };
  // The queries end in a dot so that al1. does not also find al10 or al199. The case with tenant1
  // and al3. has no match because the two words do not meet in one site's text, and an owner
  // filter can only narrow a result.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows(c.admin ? admin : tenant1, c.query), c.want);
  }
}

// The list is paged on the server, 25 rows a page, searched, filtered by owner and sorted as
// asked; an account user never sees another owner's site whatever the query says; the row
// actions are three forms for the whole page, each row's buttons naming their site.
TEST(SitesPage, ListIsPagedSearchedAndSortedOnTheServer) {
  Panel panel;
  // Two digits make the order of the names equal to the order of the numbers: s02 comes before
  // s10, where s2 would come after it.
  auto name = [](int i) { return fmt::format("s{:02}.example.test", i); };
  for (int i = 0; i < 60; ++i) {
    model::Site s;
    s.ID = s.Domain = name(i);
    // bob gets the multiples of three, 20 of the 60 sites, and carol the other 40. Even numbers
    // are enabled, so owner and state vary independently.
    s.Owner = i % 3 == 0 ? "bob" : "carol";
    s.Enabled = i % 2 == 0;
    s.Root = "/home/" + s.Owner + "/www/" + s.Domain;
    s.Backend.Type = "php-fpm";
    s.Backend.PHPVersion = "8.2";
    ASSERT_TRUE(state::Save(*panel.srv->store, site::kKind, s.ID, s));
  }
  std::string admin = panel.Cookie("root", "admin"), bob = panel.Cookie("bob", "user");
  // Calls the page directly, without a connection, but with a session made from the cookie, so the
  // limits of an account user apply as usual.
  auto render = [&](const std::string& cookie, const std::string& path) {
    auto r = httpd::httptest::NewRequest("GET", path, {"Cookie: " + cookie});
    auto s = panel.srv->sessions->FromRequest(*r);
    EXPECT_TRUE(s);
    httpd::httptest::Recorder rec;
    panel.srv->sitePages->renderSites(rec, *r,
                                      panel.srv->kit->appPageFor(r.get(), *s, "sites", "Sites"));
    return rec.Body;
  };
  auto rowsOf = [](const std::string& body) {
    std::vector<std::string> out;
    Regex row(R"re(<td><a href="/app/sites/([^"]+)">)re");
    for (const testkit::Groups& m : row.SearchAll(body)) out.push_back(m[1]);
    return out;
  };
  auto range = [&](std::initializer_list<int> ids) {
    std::vector<std::string> out;
    for (int i : ids) out.push_back(name(i));
    return out;
  };
  // Both ends are included, and a negative step counts down: span(59, 35, -1) is s59 to s35, which
  // is one page of 25. The step must not be 0.
  auto span = [&](int from, int to, int step = 1) {
    std::vector<std::string> out;
    for (int i = from; step > 0 ? i <= to : i >= to; i += step) out.push_back(name(i));
    return out;
  };
  auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* who;
    std::string path;
    std::vector<std::string> want;
  } cases[] = {
      {"admin", "/app/sites", span(0, 24)},
      {"admin", "/app/sites?page=3", span(50, 59)},
      {"admin", "/app/sites?page=9", span(50, 59)},
      {"admin", "/app/sites?sort=domain&dir=desc", span(59, 35, -1)},
      {"admin", "/app/sites?q=+S1+", span(10, 19)},
      {"admin", "/app/sites?owner=bob", span(0, 57, 3)},
      {"admin", "/app/sites?owner=bob&q=s0", range({0, 3, 6, 9})},
      {"admin", "/app/sites?sort=status", span(1, 49, 2)},
      {"admin", "/app/sites?sort=status&dir=desc", span(58, 10, -2)},
      {"admin", "/app/sites?sort=owner", concat(span(0, 57, 3), range({1, 2, 4, 5, 7}))},
      {"admin", "/app/sites?sort=nonsense", span(0, 24)},
      {"bob", "/app/sites", span(0, 57, 3)},
      {"bob", "/app/sites?owner=carol", span(0, 57, 3)},
      {"bob", "/app/sites?q=s01", {}},
  };
  // Page 9 of three shows the last page, s50 to s59. Sorted by state, the disabled odd numbers
  // come first, so page one ends at s49. Descending also reverses the domains within one state,
  // from s58 down to s10. By owner, bob's 20 sites are followed by carol's first five: 1, 2, 4, 5
  // and 7.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.who) + " " + c.path);
    // For bob the owner in the query changes nothing, and s01, which is carol's, gives him the
    // message for an empty result.
    std::string body = render(std::string(c.who) == "bob" ? bob : admin, c.path);
    EXPECT_EQ(rowsOf(body), c.want);
    if (c.want.empty()) {
      EXPECT_NE(body.find("No site matches the search."), std::string::npos);
    }
  }

  std::string body = render(admin, "/app/sites?page=2");
  size_t at = body.find(R"(id="sites-table")");
  ASSERT_NE(at, std::string::npos);
  // Cut down to the section with the table, so that tokens and names elsewhere on the page do not
  // enter the counts.
  std::string first = body.substr(at, body.find("</section>", at) - at);
  auto count = [&](std::string_view needle) {
    size_t n = 0;
    for (size_t at = first.find(needle); at != std::string::npos; at = first.find(needle, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count(R"(name="csrf")"), 3u);
  EXPECT_EQ(count(R"(form="sites-delete" name="id")"), 25u);
  EXPECT_NE(first.find(R"(form="sites-delete" name="id" value="s25.example.test")"),
            std::string::npos);
  // Page two begins at s25. Odd numbers are disabled, so this row offers to unblock, and s26
  // offers to block.
  EXPECT_NE(first.find(R"(form="sites-unblock" name="id" value="s25.example.test")"),
            std::string::npos);
  EXPECT_NE(first.find(R"(form="sites-block" name="id" value="s26.example.test")"),
            std::string::npos);
  EXPECT_NE(first.find("Page 2 of 3"), std::string::npos);

  // The page's links keep what it shows when followed: the pager its search, owner and order,
  // a column head the search and owner, the clear link the order alone.
  std::vector<std::string> carolDesc, carolS1;
  // carol's 40 sites from s59 downwards. The first page takes 25 of them and the following page
  // the remaining 15.
  for (int i = 59; i >= 0; --i) {
    if (i % 3 != 0) carolDesc.push_back(name(i));
  }
  // Of s10 to s19 the multiples of three, 12, 15 and 18, are bob's and therefore missing.
  for (int i : {10, 11, 13, 14, 16, 17, 19}) carolS1.push_back(name(i));
  auto follow = [&](const std::string& from, const std::string& link) {
    std::string page = render(admin, from);
    std::string href = Regex(link).Search(page).at(1);
    // The link is read from HTML, where each & is written as a five-character entity. It has to be
    // turned back before the link can be used as a path.
    for (size_t amp; (amp = href.find("&amp;")) != std::string::npos;) href.replace(amp, 5, "&");
    return href;
  };
  // The first group of each pattern is the link's target. The two pager links are recognised by
  // their class, the other two by the text they show.
  const std::string next = R"re(class="[^"]*pager-next" href="([^"]+)")re",
                    prev = R"re(class="[^"]*pager-prev" href="([^"]+)")re",
                    clear = R"re(href="([^"]+)"[^>]*>Clear</a>)re",
                    domainHead = R"re(<th class="sortable"[^>]*><a href="([^"]+)"[^>]*>Domain)re";
  const std::string descending = "/app/sites?owner=carol&sort=domain&dir=desc";
  struct Followed {
    const char* name;
    std::string from, link;
    std::vector<std::string> want;
  } followed[] = {
      {"the next page", descending, next, {carolDesc.begin() + 25, carolDesc.end()}},
      {"back from the next page",
       follow(descending, next),
       prev,
       {carolDesc.begin(), carolDesc.begin() + 25}},
      {"a column head", "/app/sites?owner=carol&q=s1&sort=ip", domainHead, carolS1},
      {"the clear link", "/app/sites?owner=carol&q=s1&sort=domain&dir=desc", clear,
       span(59, 35, -1)},
  };
  // The column head starts from a list sorted by address and must give carol's matches in
  // ascending order of domain. The clear link drops the owner and the search but keeps the
  // descending order, so it shows s59 to s35 of both owners.
  for (const Followed& f : followed) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(rowsOf(render(admin, follow(f.from, f.link))), f.want);
  }
}

// Past fifty accounts the owner filter is typed, with suggestions, and the page lists none of
// the names; up to fifty it is a select of them.
TEST(SitesPage, TheOwnerFilterIsASearchFieldPastFiftyAccounts) {
  Panel panel;
  panel.AddAccount("bob");
  model::Site s;
  s.ID = s.Domain = "shop.example.test";
  s.Owner = "bob";
  s.Root = "/home/bob/www/shop.example.test";
  ASSERT_TRUE(state::Save(*panel.srv->store, site::kKind, s.ID, s));
  std::string admin = panel.Cookie("root", "admin");
  auto page = [&] { return panel.Do("GET", "/app/sites", {"-H", "Cookie: " + admin}).body; };
  std::string few = page();
  EXPECT_NE(few.find(R"(<option value="bob">bob</option>)"), std::string::npos) << few;
  EXPECT_EQ(few.find("data-account-suggest"), std::string::npos);

  // Brings the added accounts to 61, well past the limit of fifty. shop37 below is one of them and
  // must not appear as an option.
  for (int i = 1; i <= 60; ++i) panel.AddAccount("shop" + std::to_string(i));
  std::string many = page();
  EXPECT_NE(many.find(R"(id="sites-owner" name="owner" value="" list="sites-owner-suggest" )"
                      R"(data-account-suggest="accounts")"),
            std::string::npos)
      << many;
  EXPECT_EQ(many.find(R"(<option value="shop37")"), std::string::npos);
}

// Every kept order, of every owner and of all, is what sorting the records and filtering them
// gives, ties included: sites that share an address, a PHP version or a state, identifiers in
// another order than their domains, domains in both cases, an owner of no site.
TEST(SiteOrders, EachOwnersKeptOrderIsTheWalksOrder) {
  using Sites = std::vector<model::Site>;
  Sites list;
  // amy and Amy differ only in the capital letter and have to stay separate owners, each with an
  // order of its own.
  const char* owners[] = {"amy", "bob", "Amy", "zed"};
  for (int i = 0; i < 24; ++i) {
    model::Site s;
    // Steps down by sevens, id100, id93, id86 and so on, so the IDs do not follow the domains.
    s.ID = "id" + std::to_string(100 - i * 7 % 23);
    // The numbers repeat from i = 17 on: i = 1 and i = 18 both give site11.test. Every fifth
    // domain starts with a capital, which brings both cases into the comparison.
    s.Domain = (i % 5 == 0 ? "Site" : "site") + std::to_string(i * 11 % 17) + ".test";
    s.Owner = owners[i % 4];
    if (i % 3 == 0) s.BindIPs = {"192.0.2." + std::to_string(i % 2)};
    s.Backend.Type = "php-fpm";
    s.Backend.PHPVersion = i % 4 == 1 ? "8.2" : "8.1";
    s.Enabled = i % 3 != 1;
    list.push_back(s);
  }
  // Byte order of the IDs, in which id100 comes ahead of id78. Both sides of the comparison below
  // start from this list, and it settles how equal keys line up.
  std::sort(list.begin(), list.end(),
            [](const model::Site& a, const model::Site& b) { return a.ID < b.ID; });
  auto all = std::make_shared<const Sites>(list);
  auto ids = [](const std::vector<const model::Site*>& o) {
    std::vector<std::string> out;
    for (const model::Site* s : o) out.push_back(s->ID);
    return out;
  };
  SiteOrders orders;
  for (int pass = 0; pass < 2; ++pass) {  // made, then kept
    for (const char* sort : {"domain", "owner", "ip", "php", "status"}) {
      for (bool desc : {false, true}) {
        for (const char* owner : {"", "amy", "Amy", "bob", "zed", "nobody"}) {
          SCOPED_TRACE(std::string(sort) + (desc ? " desc" : "") + " owner " + owner);
          SitesQuery q;
          q.Sort = sort;
          q.Desc = desc;
          q.Owner = owner;
          // Comparing IDs and not domains makes a swapped pair of equal domains visible. For
          // nobody both sides have to be empty.
          EXPECT_EQ(ids(*orders.Of(all, q)), ids(sitesShown(sitesSorted(*all, q), q)));
        }
      }
    }
  }
}

// A search sorts what it finds itself: in every sort and direction its sites come in the order
// the walk over the whole sorted list gives, sites of equal keys in the records' order, and an
// owner's search holds that owner's sites alone.
TEST(SiteOrders, ASearchSortsWhatItFindsAsTheWholeOrderDoes) {
  // An empty address or runtime leaves its field unset. A runtime makes the site a proxy while the
  // PHP version stays in the record, as with 04.
  auto site = [](const char* id, const char* domain, const char* owner, const char* ip,
                 const char* php, bool enabled, const char* runtime = "") {
    model::Site s;
    s.ID = id;
    s.Domain = domain;
    s.Owner = owner;
    if (*ip) s.BindIPs = {ip};
    s.Backend.PHPVersion = php;
    if (*runtime) {
      s.Backend.Type = "proxy";
      s.App.Runtime = runtime;
    }
    s.Enabled = enabled;
    return s;
  };
  // Records in ID order, which is not the domains' order, with ties in every column.
  auto all = std::make_shared<const std::vector<model::Site>>(std::vector<model::Site>{
      site("01", "shop-c.test", "zed", "192.0.2.2", "8.2", true),
      site("02", "shop-a.test", "amy", "", "8.1", false),
      site("03", "blog.test", "amy", "192.0.2.1", "8.2", true),
      site("04", "shop-b.test", "zed", "192.0.2.1", "8.1", true, "node"),
      site("05", "shop-a.test", "bob", "192.0.2.2", "", false),
      site("06", "web-shop.test", "amy", "192.0.2.1", "8.2", true),
  });
  struct Case {
    const char* name;
    const char* text;
    const char* owner;
  } cases[] = {
      {"a run of three", "shop", ""},
      {"two letters", "op", ""},
      {"one letter in owners and domains", "a", ""},
      {"an owner's search", "shop", "amy"},
      {"an owner's short search", "e", "zed"},
      {"an owner without sites", "shop", "carl"},
  };
  auto ids = [](const std::vector<const model::Site*>& shown) {
    std::vector<std::string> out;
    for (const model::Site* s : shown) out.push_back(s->ID);
    return out;
  };
  SiteOrders orders;
  // The word shop and the letters op both find five of the six sites and leave out 03. The letter
  // a finds 02, 03, 05 and 06, through the owner amy or the domain shop-a.test. For zed, e is in
  // every domain because of the ending test, so only the owner narrows the result to 01 and 04.
  for (const Case& c : cases) {
    for (const char* sort : {"domain", "owner", "ip", "php", "status"}) {
      for (bool desc : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + ", by " + sort + (desc ? " descending" : ""));
        SitesQuery q{.Text = c.text, .Owner = c.owner, .Sort = sort, .Desc = desc};
        std::vector<std::string> got = ids(*orders.Shown(all, q));
        EXPECT_EQ(got, ids(sitesShown(sitesSorted(*all, q), q)));
        for (const std::string& id : got) {
          // The IDs are numbered from 01 without gaps in list order, so ID 03 is found at index 2.
          // A record added to the list has to keep this up.
          const model::Site& s = (*all)[static_cast<size_t>(std::stoi(id) - 1)];
          // Checked on the record itself, because the comparison above would not notice a wrong
          // owner if both sides let it through.
          if (*c.owner) {
            EXPECT_EQ(s.Owner, c.owner) << id;
          }
        }
      }
    }
  }
}

// The records' store hands out a new list when a record changes: an order sorted for the old
// list must not be shown for the new one.
TEST(SiteOrders, AnOrderIsSortedOnceAndHoldsUntilTheRecordsChange) {
  auto site = [](const char* domain, const char* owner) {
    model::Site s;
    s.ID = s.Domain = domain;
    s.Owner = owner;
    return s;
  };
  auto domains = [](const SiteOrders::Order& o) {
    std::vector<std::string> out;
    for (const model::Site* s : *o) out.push_back(s->Domain);
    return out;
  };
  using Sites = std::vector<model::Site>;
  // Both lists hold the same two domains with their owners exchanged. The order by owner is
  // therefore exactly reversed between them, and an answer kept from the old list would show.
  auto before = std::make_shared<const Sites>(Sites{site("a.test", "zed"), site("b.test", "amy")});
  auto after = std::make_shared<const Sites>(Sites{site("a.test", "amy"), site("b.test", "zed")});
  SiteOrders orders;
  SitesQuery byOwner, byDomainDesc;
  byOwner.Sort = "owner";
  // No sort is named here, which means the order by domain.
  byDomainDesc.Desc = true;
  SiteOrders::Order first = orders.Of(before, byOwner);
  EXPECT_EQ(domains(first), (std::vector<std::string>{"b.test", "a.test"}));
  // Compares the two handles, not their contents: the second call has to return the very same
  // sorted list.
  EXPECT_EQ(orders.Of(before, byOwner), first);
  // Asking for a second kind of order from the same list gives its own result, in place of the one
  // kept for owners.
  EXPECT_EQ(domains(orders.Of(before, byDomainDesc)),
            (std::vector<std::string>{"b.test", "a.test"}));
  // The question is the same as the first, but the list is a new object: a.test is now amy's and
  // has to come first.
  EXPECT_EQ(domains(orders.Of(after, byOwner)), (std::vector<std::string>{"a.test", "b.test"}));
}

}  // namespace
}  // namespace panel::server
