// The web firewall page through the started panel: the settings form and what it stores, the
// CRS rule text for the editor, the rule and data file actions, and uploads (a file over the
// limit is refused, never cut short).

#include "internal/server/webstack/waf.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/server/respond.h"
#include "internal/server/webstack/apache_testing.h"

namespace panel::server {
namespace {

using apachetest::ApacheBench;
using apachetest::Reply;
using Calls = std::vector<std::string>;
using Files = std::vector<std::string>;

using stacktest::has;

// The expected lists below depend on the bench's rule set. With just kLeaks ticked, the third
// settings case expects exactly kScanner to be switched off, so another CRS file added to the
// bench would turn up there and fail it.
const std::string kScanner = "REQUEST-913-SCANNER-DETECTION.conf";
const std::string kLeaks = "RESPONSE-950-DATA-LEAKAGES.conf";
const std::string kInit = "REQUEST-901-INITIALIZATION.conf";

// The cases share one bench and build on each other in order: the first must leave the seed alone,
// the second changes the engine but keeps the seeded file list, the third and fourth replace that
// list. Reordering them changes what they prove.
TEST(WAFPage, SettingsAreStoredOnlyWhileTheFirewallIsOn) {
  ApacheBench b;
  // The seed differs from what the first form would store: that form sends DetectionOnly and
  // `crs=on` without a `crsfile`, which would switch off kScanner as well as kLeaks. A store that
  // should not happen is therefore visible.
  ASSERT_TRUE(b.panel.srv->cfg.Update([](config::Config& c) {
    c.Web.Apache.ModSecurity.Engine = "On";
    c.Web.Apache.ModSecurity.DisabledCRSFiles = {"RESPONSE-950-DATA-LEAKAGES.conf"};
  }));
  struct Case {
    const char* name;
    std::string form;
    std::string note;
    // Run twice, against the stored settings and against b.lastModSec, so the two have to agree on
    // whatever it looks at.
    std::function<void(const config::ModSecuritySettings&)> check;
  } cases[] = {
      {"switched off: nothing stored", "action=modsecurity&engine=DetectionOnly&crs=on",
       "modsecurity off",
       [](const config::ModSecuritySettings& m) {
         EXPECT_EQ(m.Engine, "On");
         EXPECT_EQ(m.DisabledCRSFiles, Files{kLeaks});
       }},
      {"CRS unset keeps the file choice",
       "action=modsecurity&enabled=on&engine=DetectionOnly&body_limit=x", "modsecurity on",
       [](const config::ModSecuritySettings& m) {
         EXPECT_EQ(m.Engine, "DetectionOnly");
         EXPECT_FALSE(m.CRS);
         // `body_limit=x` is not a number and is expected to end as 13, while the match limit and
         // the paranoia level, which the form does not send, are expected at 100000 and 1.
         EXPECT_EQ(m.RequestBodyLimitMB, 13);
         EXPECT_EQ(m.PCREMatchLimit, 100000);
         EXPECT_EQ(m.ParanoiaLevel, 1);
         EXPECT_EQ(m.DisabledCRSFiles, Files{kLeaks});
       }},
      {"CRS on: every unticked file but the initialization",
       "action=modsecurity&enabled=1&crs=on&crsfile=" + kLeaks + "&body_limit=5000",
       "modsecurity on",
       [](const config::ModSecuritySettings& m) {
         EXPECT_TRUE(m.CRS);
         // The number is kept as sent. The sandbox test further down shows the same 5000 stored
         // while Apache's file gets 13631488 bytes, which is 13 MiB.
         EXPECT_EQ(m.RequestBodyLimitMB, 5000);
         // kInit was not ticked either and still must not be listed. kLeaks, switched off until
         // now, leaves the list because its box was sent.
         EXPECT_EQ(m.DisabledCRSFiles, Files{kScanner});
       }},
      {"CRS on, all ticked",
       "action=modsecurity&enabled=on&crs=on&crsfile=" + kScanner + "&crsfile=" + kLeaks +
           "&crsfile=" + kInit,
       "modsecurity on",
       [](const config::ModSecuritySettings& m) { EXPECT_TRUE(m.DisabledCRSFiles.empty()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = b.post("/app/apache", c.form);
    // Without the script header the reply is a redirect, and the job's id travels in its Location.
    std::string id = ApacheBench::jobIn(r);
    EXPECT_EQ(r.header.Get("Location"), "/app/waf?job=" + id);
    EXPECT_EQ(b.title(id), "Apply WAF settings");
    // The job has to end before the note and the settings are read. ASSERT stops the whole test
    // here, since the later cases start from what this one stored.
    ASSERT_TRUE(b.wait(id));
    EXPECT_EQ(b.noted().back(), c.note);
    c.check(b.stored().ModSecurity);
    c.check(b.lastModSec);
  }
  // The page shows the stored choice: the unticked file is off, the initialization locked on.
  Reply page = b.get("/app/waf");
  ASSERT_EQ(page.status, 200);
  // Browsers do not send a disabled checkbox, so this file's name is missing from a real form even
  // though it shows as ticked. That is why parseModSec must leave the initialization file out of
  // the switched-off ones.
  EXPECT_TRUE(
      has(page.body, "value=\"" + kInit + "\" aria-label=\"" + kInit + "\" checked disabled"));
  // The closing bracket right after `checked` matters: it proves that this box, unlike the one of
  // kInit, is not locked.
  EXPECT_TRUE(has(page.body, "value=\"" + kLeaks + "\" aria-label=\"" + kLeaks + "\" checked>"));
}

// A name with directory parts is expected to count by its last part: `rules/../` before kScanner
// still gives kScanner's text, while the passwd path ends in a name that is no rule file. A wrong
// extension, the setup file and a missing rule file get the same 404 text, so the reply does not
// tell the reasons apart.
TEST(WAFPage, CRSRuleTextForTheEditor) {
  ApacheBench b;
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {kScanner, 200, "# rules of " + kScanner + "\n"},
      {"rules/../" + kScanner, 200, "# rules of " + kScanner + "\n"},
      {"../../../../etc/passwd", 404, "not found"},
      {"REQUEST-913-SCANNER-DETECTION.txt", 404, "not found"},
      {"crs-setup.conf", 404, "not found"},
      {"REQUEST-999-MISSING.conf", 404, "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The firewall page is a view of the Apache page, so the query has to be answered with the
    // bare text at both addresses.
    for (const char* page : {"/app/waf", "/app/apache"}) {
      Reply r = b.get(std::string(page) + "?crsfile=" + c.query);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
      // Checked for the 404 replies too: rule text and error alike go out as plain text, never as
      // HTML.
      EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// The bench notes each piece of work as one line, so these cases check that a form starts the
// right job and that its fields arrive decoded and in the right places. For example
// `SecRuleEngine+On` has to be noted as "SecRuleEngine On".
TEST(WAFPage, FileActionsRunTheirJobs) {
  ApacheBench b;
  struct Case {
    std::string form, title, note;
  } cases[] = {
      {"action=crsedit&file=" + kScanner + "&content=SecRule", "Save CRS rule",
       "crsedit " + kScanner + " SecRule"},
      {"action=crsreset&file=" + kScanner, "Reset CRS rule", "crsreset " + kScanner},
      {"action=waftest&content=SecRuleEngine+On", "Test WAF rules", "test SecRuleEngine On"},
      {"action=waffetch&url=https%3A%2F%2Fexample.org%2Fr.conf&name=", "Download WAF rules",
       "fetch https://example.org/r.conf "},
      {"action=waffilesave&kind=data&name=bad.data&content=1.2.3.4", "Save WAF file",
       "save data bad.data 7"},
      {"action=waffiledelete&kind=rule&name=old.conf", "Delete WAF file", "delete rule old.conf"},
      {"action=waffiletoggle&kind=rule&name=old.conf&disable=1", "Toggle WAF file",
       "toggle rule old.conf off"},
      {"action=waffiletoggle&kind=rule&name=old.conf&disable=", "Toggle WAF file",
       "toggle rule old.conf on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    // With script=true the reply carries the job's id in a JSON body instead of a redirect, hence
    // jobOf here and jobIn in the settings test.
    std::string id = ApacheBench::jobOf(b.post("/app/apache", c.form, /*script=*/true));
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(b.title(id), c.title);
    ASSERT_TRUE(b.wait(id));
    EXPECT_EQ(b.noted().back(), c.note);
  }
  // The files table shows each file with its content in its editor.
  b.files = {{"local.conf", "SecRule ARGS \"@rx <x>\" \"id:1\""}, {"ips.data", "192.0.2.1"}};
  Reply page = b.get("/app/waf");
  // Rule text is full of quotes and angle brackets and must be escaped, or a rule containing a
  // closing textarea tag would break out of its editor. Both spellings of an escaped quote are
  // accepted, as they mean the same in HTML.
  EXPECT_TRUE(has(page.body, "SecRule ARGS &#34;@rx &lt;x&gt;&#34; &#34;id:1&#34;</textarea>") ||
              has(page.body, "SecRule ARGS &quot;@rx &lt;x&gt;&quot; &quot;id:1&quot;</textarea>"))
      << page.body;
  EXPECT_TRUE(has(page.body, "192.0.2.1</textarea>"));
}

TEST(WAFPage, UploadsAreSavedWholeOrRefused) {
  ApacheBench b;
  servertest::TempDir dir;
  // Builds a multipart form from curl-style arguments, with the session cookie and its CSRF token.
  // An empty path leaves the file field out altogether, which is the case of a form sent without
  // choosing a file.
  auto upload = [&](const std::string& path, bool script) {
    std::vector<std::string> args = {
        "-H", "Cookie: " + b.admin, "-F", "csrf=" + b.panel.CSRF(b.admin),
        "-F", "action=wafupload",   "-F", "kind=rule"};
    // The client's name for the file is forced to `../my.conf` whatever the file on disk is
    // called; the saved name must come out as my.conf.
    if (!path.empty()) args.insert(args.end(), {"-F", "file=@" + path + ";filename=../my.conf"});
    // This header selects the JSON reply; without it the same post is answered by a redirect, as
    // the two posts without a file show.
    if (script) args.insert(args.end(), {"-H", "X-Requested-With: fetch"});
    return b.panel.Do("POST", "/app/apache", args);
  };
  auto file = [&](const std::string& name, size_t size) {
    std::string p = (dir.path / name).string();
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the path is handed to the upload.
    std::ofstream(p, std::ios::binary) << std::string(size, '#');
    return p;
  };

  // Without a file nothing starts.
  Reply r = upload("", true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"job\":\"\"}");
  r = upload("", false);
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header.Get("Location"), "/app/apache?tab=waf");
  // Counts for both posts above: neither the script's nor the plain form's may have started a job.
  EXPECT_EQ(b.jobCount(), 0u);

  std::string id = ApacheBench::jobOf(upload(file("small.conf", 100), true));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(b.title(id), "Upload WAF file");
  ASSERT_TRUE(b.wait(id));
  // Compares the whole list, so it also proves that the upload was saved once and that the posts
  // without a file left no note.
  EXPECT_EQ(b.noted(), Calls{"save rule my.conf 100"});

  // Exactly the limit is taken; one byte more is refused with a message and nothing saved.
  id = ApacheBench::jobOf(upload(file("limit.conf", 8 << 20), true));
  ASSERT_TRUE(b.wait(id));
  EXPECT_EQ(b.noted().back(), "save rule my.conf 8388608");
  // One byte over the limit catches an off-by-one or a silently cut file; 10 MiB is clearly beyond
  // it.
  for (size_t size : {size_t(8 << 20) + 1, size_t(10 << 20)}) {
    SCOPED_TRACE(size);
    // The notes of the two accepted uploads are still in the list, so a refusal is proved by an
    // unchanged count and not by an empty list.
    size_t before = b.noted().size();
    id = ApacheBench::jobOf(upload(file("big.conf", size), true));
    // The refusal comes from a job that fails, not from the HTTP reply, so an id is expected even
    // for a file that is too large.
    ASSERT_FALSE(id.empty());
    auto done = b.wait(id);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "my.conf is larger than 8 MiB — not saved");
    EXPECT_TRUE(has(b.log(id), "larger than 8 MiB"));
    EXPECT_EQ(b.noted().size(), before);
  }
}

// With the host's toolkit in a sandbox: the firewall with the rule set passes Apache's own
// test, rules Apache refuses are never kept, names stay inside the panel's rule directory, and
// a download from another scheme writes nothing.
TEST(WAFPage, WhatTheFormsWriteApacheAccepts) {
  // The paths checked here are the real ones under /etc, so the whole body has to stay inside the
  // sandbox.
  apachetest::InApacheSandbox([] {
    ApacheBench b;
    // The bench's dependencies are kept except for the toolkit, which must be exchanged before the
    // first post so that the jobs really write files and ask Apache.
    ApachePageDeps d = b.apacheDeps();
    d.tk = realApacheToolkit();
    b.useApache(std::move(d));
    // Posts a form, waits for its job and returns the error message with the log; an empty message
    // means success.
    auto run = [&](const std::string& form) {
      std::string id = ApacheBench::jobIn(b.post("/app/apache", form));
      EXPECT_FALSE(id.empty()) << form;
      auto done = b.wait(id);
      return std::make_pair(done ? std::string() : done.error().message(), b.log(id));
    };
    // Decoded, the custom rule reads `SecRule ARGS:t "@contains x" "id:1000001,phase:2,deny"`. The
    // rule file saved below uses id 1000002 because ModSecurity refuses a configuration with the
    // same id twice.
    auto [err, log] =
        run("action=modsecurity&enabled=on&engine=DetectionOnly&crs=on&crsfile=" + kScanner +
            "&paranoia=2&body_limit=5000&custom_rules=SecRule+ARGS%3At"
            "+%22%40contains+x%22+%22id%3A1000001%2Cphase%3A2%2Cdeny%22");
    EXPECT_EQ(err, "") << log;
    std::string conf = system::testing::ReadText("/etc/modsecurity/zz-panel.conf");
    EXPECT_TRUE(has(conf, "SecRuleEngine DetectionOnly")) << conf;
    EXPECT_TRUE(has(conf, "SecRequestBodyLimit 13631488")) << conf;  // 5000 MB is out of range
    EXPECT_TRUE(apachetest::configAccepted());
    EXPECT_EQ(b.stored().ModSecurity.RequestBodyLimitMB, 5000);

    struct Case {
      const char* name;
      std::string form, err;
      std::string file;  // the file the action leaves behind, if any
      // Whether `file` must exist after the action; not looked at when `file` is empty, as in the
      // last case.
      bool present;
    } cases[] = {
        {"rule file with directory parts",
         "action=waffilesave&kind=rule&name=..%2F..%2Fetc%2Fevil&content=SecRule+ARGS%3Aq+%22%40"
         "contains+bad%22+%22id%3A1000002%2Cphase%3A2%2Cdeny%22",
         "", "/etc/modsecurity/panel-rules/evil.conf", true},
        {"invalid rule file", "action=waffilesave&kind=rule&name=broken&content=SecRule+nonsense",
         "rule file invalid — not saved", "/etc/modsecurity/panel-rules/broken.conf", false},
        {"invalid test rules", "action=waftest&content=SecRule+nonsense",
         "rules did NOT pass validation", "/etc/modsecurity/panel-rules/_panel_test.conf", false},
        {"download over ftp", "action=waffetch&url=ftp%3A%2F%2Fexample.org%2Fr.conf&name=r",
         "URL must start with", "/etc/modsecurity/panel-rules/r.conf", false},
        {"invalid CRS override", "action=crsedit&file=" + kScanner + "&content=SecRule+nonsense",
         "edited rule failed validation — reverted", "/etc/modsecurity/panel-crs/" + kScanner,
         false},
        {"CRS file name outside the rule set", "action=crsreset&file=..%2F..%2Fpasswd",
         "invalid file name", "", false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto [err, log] = run(c.form);
      EXPECT_TRUE(has(err, c.err)) << err << "\n" << log;
      if (!c.file.empty()) {
        EXPECT_EQ(fileExists(c.file), c.present);
      }
      // Asked after each case, because refused rules left on disk would only show at Apache's next
      // test or reload.
      EXPECT_TRUE(apachetest::configAccepted());
    }

    // Switching the firewall off keeps the settings and removes the panel's configuration.
    std::tie(err, log) = run("action=modsecurity&engine=On");
    EXPECT_EQ(err, "") << log;
    EXPECT_FALSE(fileExists("/etc/modsecurity/zz-panel.conf"));
    EXPECT_EQ(b.stored().ModSecurity.Engine, "DetectionOnly");
    EXPECT_TRUE(apachetest::configAccepted());
  });
}

}  // namespace
}  // namespace panel::server
