// The service certificates page: its groups, its two endpoints and who may use them, the
// answers of its actions, and its jobs run through the whole panel.

#include "internal/server/certs/svcssl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/i18n/i18n.h"
#include "internal/server/server_test_fixture.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/tlsutil/tlsutil.h"

namespace panel::server {
namespace {

using servertest::Panel;
using servertest::Reply;

// A panel whose host name is host.example.test, with an account "alice" and two pool entries
// ("aaa" with a chain, "bbb" without) written as the pool writes them.
struct SvcPanel {
  // Declared first because the cookies and the pool directory are taken from it.
  Panel p;
  std::string admin = p.Cookie("root", "admin");
  std::string alice;
  std::string dir;

  SvcPanel() {
    p.AddAccount("alice");
    alice = p.Cookie("alice", "user");
    EXPECT_TRUE(
        p.srv->cfg.Update([](config::Config& c) { c.Panel.Hostname = "host.example.test"; }));
    dir = p.srv->svcPool->poolDir();
    std::filesystem::create_directories(dir);
    // The wildcard name makes "aaa" the entry that must be shown as a wildcard, while "bbb" stays
    // a plain one.
    auto a = tlsutil::GenerateSelfSigned({"host.example.test", "*.host.example.test"});
    auto b = tlsutil::GenerateSelfSigned({"host.example.test"});
    EXPECT_TRUE(a && b);
    system::testing::WriteFile(dir + "/aaa.crt", a->cert);
    system::testing::WriteFile(dir + "/aaa.key", a->key, 0600);
    // The other certificate stands in as the chain; the tests look only for its PEM header, not
    // for a valid path.
    system::testing::WriteFile(dir + "/aaa.chain", b->cert);
    system::testing::WriteFile(dir + "/bbb.crt", b->cert);
    system::testing::WriteFile(dir + "/bbb.key", b->key, 0600);
    setPool({});
  }

  // Replaces the whole record, so each call restores both entries and leaves just the given
  // targets active. The IDs in active are not checked, which lets a test name an entry the pool
  // lacks.
  void setPool(std::map<std::string, std::string> active) {
    model::ServicesTLS rec;
    auto entry = [&](std::string id, std::string type, std::string label, bool chain) {
      model::SiteCert e;
      e.ID = id;
      e.Type = std::move(type);
      e.Label = std::move(label);
      e.CertFile = dir + "/" + id + ".crt";
      e.KeyFile = dir + "/" + id + ".key";
      if (chain) e.ChainFile = dir + "/" + id + ".chain";
      return e;
    };
    // The order matters: the group test expects "aaa" as the first row.
    rec.Certs = {entry("aaa", "custom", "Custom certificate", true),
                 entry("bbb", "selfsigned", "Self-signed", false)};
    rec.Active = std::move(active);
    EXPECT_TRUE(p.srv->cfg.Update([&](config::Config& c) { c.ServicesTLS = rec; }));
  }

  // extra holds further command-line style arguments, such as a Range header; the cookie is put
  // before them.
  Reply get(const std::string& cookie, const std::string& path,
            std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"-H", "Cookie: " + cookie});
    return p.Do("GET", path, extra);
  }
  // Sends the CSRF token that belongs to the cookie, so a refusal in these tests comes from the
  // user's role or the form. With script the answer is JSON carrying the job ID; without it, a
  // redirect.
  Reply post(const std::string& cookie, const std::string& form, bool script = true) {
    std::vector<std::string> extra = {
        "-H", "Cookie: " + cookie, "-H", "X-CSRF-Token: " + p.CSRF(cookie), "--data", form};
    if (script) extra.insert(extra.end(), {"-H", "X-Requested-With: fetch"});
    return p.Do("POST", "/app/svcssl", extra);
  }
};

// Checks svcView directly, without HTTP: which groups are on, which label each shows, and the
// details of a wildcard row.
TEST(SvcSSLPage, GroupsShowTheActiveEntries) {
  SvcPanel t;
  auto T = i18n::For("en");
  struct Case {
    const char* name;
    std::map<std::string, std::string> active;
    // Per group (all, panel, hostname, ftp, mail): SSLOn and the active label.
    std::vector<std::pair<bool, std::string>> want;
  } cases[] = {
      {"none", {}, {{false, ""}, {false, ""}, {false, ""}, {false, ""}, {false, ""}}},
      {"all four on one",
       {{"panel", "aaa"}, {"hostname", "aaa"}, {"ftp", "aaa"}, {"mail", "aaa"}},
       {{true, "Custom certificate (wildcard)"},
        {true, "Custom certificate (wildcard)"},
        {true, "Custom certificate (wildcard)"},
        {true, "Custom certificate (wildcard)"},
        {true, "Custom certificate (wildcard)"}}},
      {"one on another",
       {{"panel", "aaa"}, {"hostname", "aaa"}, {"ftp", "bbb"}, {"mail", "aaa"}},
       {{false, ""},
        {true, "Custom certificate (wildcard)"},
        {true, "Custom certificate (wildcard)"},
        {true, "Self-signed"},
        {true, "Custom certificate (wildcard)"}}},
      {"an ID gone from the pool",
       {{"panel", "gone"}},
       {{false, ""}, {true, ""}, {false, ""}, {false, ""}, {false, ""}}},
  };
  // Each case rewrites the pool record first, so none depends on the one before. In the last case
  // the panel names an entry that is gone: its group stays on, since an ID is set, but has no
  // label, since no row matches.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.setPool(c.active);
    CertLibView v = t.p.srv->svcSSLPage->svcView(*T, "host.example.test");
    // An assertion that stops the test, because the loop below indexes five groups.
    ASSERT_EQ(v.Sites.size(), 5u);
    const char* keys[] = {"all", "panel", "hostname", "ftp", "mail"};
    for (size_t i = 0; i < 5; ++i) {
      SCOPED_TRACE(keys[i]);
      const SiteCertGroup& g = v.Sites[i];
      EXPECT_EQ(g.SiteID, keys[i]);
      EXPECT_EQ(g.SSLOn, c.want[i].first);
      EXPECT_EQ(g.ActiveLabel, c.want[i].second);
      ASSERT_EQ(g.Certs.size(), 2u);  // every group lists the whole pool, in pool order
      EXPECT_EQ(g.Certs[0].CertID, "aaa");
    }
  }
  // Kept in a variable because panel and wild are references into it. The pool still has the last
  // case's active entries, which these checks do not depend on.
  CertLibView view = t.p.srv->svcSSLPage->svcView(*T, "host.example.test");
  const SiteCertGroup& panel = view.Sites[1];
  EXPECT_EQ(panel.Desc, "The control panel's own HTTPS — served on host.example.test:8443.");
  EXPECT_EQ(t.p.srv->svcSSLPage->svcView(*T, "").Sites[1].Desc,
            "The control panel's own HTTPS — served on this server:8443.");
  const CertLibRow& wild = panel.Certs[0];
  EXPECT_TRUE(wild.Wildcard);
  EXPECT_TRUE(wild.HasChain);
  EXPECT_EQ(wild.Hostnames, (std::vector<std::string>{"host.example.test", "*.host.example.test"}));
  // The label drops the star name, puts the type in capitals and adds WC for a wildcard. The dates
  // change with the day of the run, so they are taken from the row itself and only their length is
  // checked.
  EXPECT_EQ(wild.DropLabel, "host.example.test-CUSTOM-WC-" + wild.From + "-" + wild.To);
  EXPECT_EQ(wild.From.size(), 10u);
  EXPECT_FALSE(wild.Expired);
}

// Goes through the whole server to check status, file name and content for both roles. An account
// user gets 403 for the page but 404 from the two endpoints.
TEST(SvcSSLPage, EndpointsServeAdministratorsOnly) {
  SvcPanel t;
  ::unlink((t.dir + "/bbb.key").c_str());
  // The key file of "bbb" was removed above while its entry still names it. A download of that key
  // must answer 404, whereas the content endpoint still answers 200 with an empty key.
  struct Case {
    const char* name;
    bool admin;
    std::string path;
    int status;
    std::string disposition;  // expected Content-Disposition; "" to skip
    std::string body;         // a part of the body
  } cases[] = {
      {"page, account user", false, "/app/svcssl", 403, "", ""},
      {"content, account user", false, "/app/svcssl/content?cert=aaa", 404, "",
       "404 page not found"},
      {"download, account user", false, "/app/svcssl/download?cert=aaa", 404, "", ""},
      {"content, unknown entry", true, "/app/svcssl/content?cert=zzz", 404, "",
       "no such certificate"},
      {"download, unknown part", true, "/app/svcssl/download?cert=aaa&part=x", 200,
       "attachment; filename=\"host.example.test.crt\"", "BEGIN CERTIFICATE"},
      {"download, chain", true, "/app/svcssl/download?cert=aaa&part=chain", 200,
       "attachment; filename=\"host.example.test.ca-bundle\"", "BEGIN CERTIFICATE"},
      {"download, key", true, "/app/svcssl/download?cert=aaa&part=key&svc=panel", 200,
       "attachment; filename=\"host.example.test.key\"", "PRIVATE KEY"},
      {"download, no chain", true, "/app/svcssl/download?cert=bbb&part=chain", 404, "", ""},
      {"download, no signing request", true, "/app/svcssl/download?cert=bbb&part=csr", 404, "", ""},
      {"download, key gone from disk", true, "/app/svcssl/download?cert=bbb&part=key", 404, "", ""},
      {"content, key gone from disk", true, "/app/svcssl/content?cert=bbb", 200, "",
       "\"key\":\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = t.get(c.admin ? t.admin : t.alice, c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    // An empty disposition skips the content type as well, as only successful downloads have both.
    if (!c.disposition.empty()) {
      EXPECT_EQ(r.header.Get("Content-Disposition"), c.disposition);
      EXPECT_EQ(r.header.Get("Content-Type"), "application/x-pem-file");
    }
    // An empty body matches every answer, because find returns 0 for an empty string.
    EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
  }
  // The whole texts of an entry, and a range of its certificate.
  Reply content = t.get(t.admin, "/app/svcssl/content?cert=aaa&svc=mail");
  EXPECT_NE(content.body.find("\"chain\":\"-----BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(content.body.find("\"csr\":\"\""), std::string::npos);
  // Both ends of a byte range count, so 0-9 asks for ten bytes: five dashes and "BEGIN".
  Reply part = t.get(t.admin, "/app/svcssl/download?cert=aaa", {"-H", "Range: bytes=0-9"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "-----BEGIN");
  // Without a host name the file is named "service".
  ASSERT_TRUE(t.p.srv->cfg.Update([](config::Config& c) { c.Panel.Hostname = ""; }));
  EXPECT_EQ(t.get(t.admin, "/app/svcssl/download?cert=aaa").header.Get("Content-Disposition"),
            "attachment; filename=\"service.crt\"");
}

// Covers requests that must not start a job. A bad service is answered with an empty job ID or a
// redirect, and an unknown action is left to the page, which is drawn as for a GET.
TEST(SvcSSLPage, ActionsAnswerWithTheJobOrThePage) {
  SvcPanel t;
  struct Case {
    const char* name;
    bool admin;
    std::string form;
    bool script;
    int status;
    std::string want;  // body part, or Location for a redirect
  } cases[] = {
      {"service outside the five", true, "action=svc-activate&svc=www&cert_id=aaa", true, 200,
       "{\"job\":\"\"}"},
      {"service outside the five, form", true, "action=svc-activate&svc=www&cert_id=aaa", false,
       303, "/app/svcssl"},
      {"no service", true, "action=svc-delete&cert_id=aaa", true, 200, "{\"job\":\"\"}"},
      {"unknown action", true, "action=svc-nothing&svc=all", true, 200, "Service certificates"},
      {"account user", false, "action=svc-activate&svc=all&cert_id=aaa", true, 403, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = t.post(c.admin ? t.admin : t.alice, c.form, c.script);
    EXPECT_EQ(r.status, c.status) << r.body;
    // want has two meanings: the redirect target for a 303, otherwise a text the body must
    // contain.
    if (c.status == 303)
      EXPECT_EQ(r.header.Get("Location"), c.want);
    else
      EXPECT_NE(r.body.find(c.want), std::string::npos) << r.body;
  }
  // No case started a job, so the record can be read at once; the activations that were refused
  // must have left no target set.
  EXPECT_EQ(t.p.srv->cfg.Get()->ServicesTLS->Active.size(), 0u);
}

using servertest::jobOf;

// Runs the jobs one after another on the same pool, so the entry counts build up: two at the
// start, three after the self-signed one, four after the signing request. A step moved or added
// here shifts the later counts.
TEST(SvcSSLPage, JobsChangeThePoolAndTheListener) {
  system::testing::InSandbox([] {
    SvcPanel t;
    // Posts the form, waits until the job has ended and returns its log. Failures are then
    // recognised by "ERROR" in that text, or by its absence for a success.
    auto run = [&](const std::string& form) {
      Reply r = t.post(t.admin, form);
      std::string id = jobOf(r);
      EXPECT_FALSE(id.empty()) << r.body;
      // EXPECT_FALSE does not stop the test, so this return keeps the lines below from looking up
      // a job that does not exist.
      if (id.empty()) return std::string("no job");
      (void)t.p.srv->jobs->Wait(id);  // the log tells how it ended
      return t.p.srv->jobs->Get(id)->Log();
    };
    // Self-signed for all services: the four targets and the listener take it.
    std::string log = run("action=svc-selfsigned&svc=all");
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    auto cfg = t.p.srv->cfg.Get();
    ASSERT_TRUE(cfg->ServicesTLS);
    ASSERT_EQ(cfg->ServicesTLS->Certs.size(), 3u);
    // A new entry is appended to the pool, so the last one is the certificate just generated.
    std::string id = cfg->ServicesTLS->Certs.back().ID;
    for (const char* target : {"panel", "hostname", "ftp", "mail"})
      EXPECT_EQ(cfg->ServicesTLS->Active.at(target), id) << target;
    EXPECT_EQ(cfg->TLS.Mode, "custom");
    // Reads the file that the listener's configuration names, which shows that the job changed
    // more than the pool record.
    auto served = tlsutil::CertInfo(*base::ReadFile(cfg->Path(cfg->TLS.Cert)));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->CommonName, "host.example.test");

    // Switching one target, then a refused pasted pair: the job fails with the check's
    // reason and the pool keeps what it had.
    log = run("action=svc-activate&svc=ftp&cert_id=aaa");
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    EXPECT_EQ(t.p.srv->cfg.Get()->ServicesTLS->Active.at("ftp"), "aaa");
    // A new key for the same host name: the names agree with aaa.crt, so what is wrong with the
    // pasted pair is the key alone.
    auto other = tlsutil::GenerateSelfSigned({"host.example.test"});
    // PEM text contains plus signs and line breaks; unescaped, form decoding would turn each plus
    // into a space and spoil the certificate.
    std::string pasted = "action=svc-custom&svc=all&cert=" +
                         httpd::QueryEscape(*base::ReadFile(t.dir + "/aaa.crt")) +
                         "&key=" + httpd::QueryEscape(other->key);
    log = run(pasted);
    EXPECT_NE(log.find("ERROR: certificate and key do not match:"), std::string::npos) << log;
    EXPECT_EQ(t.p.srv->cfg.Get()->ServicesTLS->Certs.size(), 3u);

    // A signing request: listed as pending, never active, its request downloadable.
    log = run("action=svc-csr&svc=all&org=Example&country=DE");
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    // A copy of the record as it stands after this job, read afresh because cfg above was taken
    // before the later changes.
    auto rec = *t.p.srv->cfg.Get()->ServicesTLS;
    ASSERT_EQ(rec.Certs.size(), 4u);
    EXPECT_EQ(rec.Certs.back().Type, "csr");
    // The request is fetched through the endpoint by its new ID, which ties the pool entry to the
    // file that the job wrote.
    Reply csr = t.get(t.admin, "/app/svcssl/download?cert=" + rec.Certs.back().ID + "&part=csr");
    EXPECT_NE(csr.body.find("BEGIN CERTIFICATE REQUEST"), std::string::npos);
    EXPECT_EQ(csr.header.Get("Content-Disposition"),
              "attachment; filename=\"host.example.test.csr\"");

    // Let's Encrypt without an account fails before acme.sh runs.
    log = run("action=svc-letsencrypt&svc=all&activate=on&autorenew=on");
    // The message must appear in the job's log: the form itself is accepted and a job is started,
    // and the missing account is found only when the body runs.
    EXPECT_NE(log.find("Let's Encrypt isn't set up yet — configure the account under Settings "
                       "first"),
              std::string::npos)
        << log;

    // The page lists the new entries and follows the job named in the address.
    Reply page = t.get(t.admin, "/app/svcssl?job=nothing");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Pending CSR"), std::string::npos);
    EXPECT_NE(page.body.find("id=\"svcssl-data\""), std::string::npos);
  });
}

}  // namespace
}  // namespace panel::server
