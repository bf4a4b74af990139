// The SSL tab's actions through the panel, as the site's owner and as another account: files,
// owners and modes in the root-owned certificate tree, refusals that leave the record as it
// was, the TLS options, the content and download endpoints, and the certificate manager
// acting on a certificate two sites share.

#include "internal/server/certs/ssl.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "internal/acme/acme.h"
#include "internal/base/file.h"
#include "internal/certs/inventory.h"
#include "internal/certs/renewal.h"
#include "internal/server/server_test_fixture.h"
#include "internal/server/sites/site_facts.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/testkit/regex.h"
#include "internal/tlsutil/tlsutil.h"

namespace panel::server {
namespace {

using testkit::Regex;

using servertest::Panel;
using servertest::Reply;

// Checks the SSL actions by their effect on site records, files, pages and logs, with the web
// apply replaced by a stub so that no web server is involved. The fixture sets up two accounts and
// three sessions; its helpers post a form, take the job id from the redirect, wait for the job and
// return its log. Tests then read the record again, because a copy taken earlier does not change
// with the job. Refusals appear in two ways: a redirect without a job, or a job whose log carries
// an ERROR line.
struct SSLPanel {
  SSLPanel() {
    for (const char* u : {"bob", "carol"}) {
      std::string cmd = std::string("useradd -m -s /bin/bash ") + u + " >/dev/null 2>&1";
      // EXPECT is used because ASSERT cannot stand in a constructor; a failed useradd marks the
      // test failed but the setup goes on.
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    // Built here and not as a plain member, so that the system users already exist when the panel
    // starts.
    panel = std::make_unique<Panel>();
    panel->AddAccount("bob");
    panel->AddAccount("carol");
    auto& svc = static_cast<SiteServices&>(*panel->srv->sites);
    // Replaces the web apply for this panel: it writes one line and returns that write's result.
    // An action thus gets past its apply step without nginx, and what the tests see are records
    // and files.
    svc.applyWeb = [](base::Writer& log) -> base::Result<void> {
      return log.Write("web applied\n");
    };
    admin = panel->Cookie("root", "admin");
    bob = panel->Cookie("bob", "user");
    carol = panel->Cookie("carol", "user");
  }

  // Returns the reply without waiting for a job, for tests that check the redirect or expect a
  // refusal. Values in the form must already be URL-encoded.
  Reply post(const std::string& cookie, const std::string& form) {
    return panel->Do(
        "POST", "/app/sites",
        {"-H", "Cookie: " + cookie, "--data", "csrf=" + panel->CSRF(cookie) + "&" + form});
  }
  Reply get(const std::string& cookie, const std::string& path) {
    return panel->Do("GET", path, {"-H", "Cookie: " + cookie});
  }
  // Reads the id from the redirect: "...&job=j7" gives "j7", and a redirect without a job gives an
  // empty string.
  std::string jobOf(const Reply& r) {
    std::string loc = r.header.Get("Location");
    testkit::Groups m = Regex("job=(j[0-9]+)").Search(loc);
    return m.empty() ? "" : m[1];
  }
  // For posts that are expected to start a job. The log is read after the wait, so record and
  // files are final when this returns; an action that fails inside the job is seen in the log
  // text.
  std::string run(const std::string& cookie, const std::string& form) {
    std::string id = jobOf(post(cookie, form));
    EXPECT_FALSE(id.empty()) << form;
    (void)panel->srv->jobs->Wait(id);
    return panel->srv->jobs->Log(id).value_or("");
  }
  // Returns a copy of the record as it is now. The site must exist, since the result is
  // dereferenced unchecked.
  model::Site site(const std::string& id) {
    return *static_cast<SiteServices&>(*panel->srv->sites).sites.Get(id);
  }
  // Every site made here belongs to bob, though admin creates it. A failed ASSERT leaves just this
  // helper, not the calling test.
  void create(const std::string& domain) {
    std::string log =
        run(admin, "action=create&domain=" + domain + "&owner=bob&ip=all&type=static&enabled=on");
    ASSERT_TRUE(static_cast<SiteServices&>(*panel->srv->sites).sites.Get(domain)) << log;
  }

  std::unique_ptr<Panel> panel;
  std::string admin, bob, carol;
};

// Form-encodes a value, needed for PEM text: "+" becomes "%2B", where a raw one would arrive as a
// space, and a newline becomes "%0A". Going through unsigned char keeps isalnum defined for bytes
// above 127.
std::string enc(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Widened to a signed 64-bit value so that -1 can stand for an unknown user without matching a
// real group id, which is unsigned.
int64_t gidOf(const char* user) {
  struct passwd* p = ::getpwnam(user);
  return p ? static_cast<int64_t>(p->pw_gid) : -1;
}

TEST(SiteSSL, SelfSignedPastedAndOptionsInTheRootOwnedTree) {
  system::testing::InSandbox([] {
    SSLPanel p;
    p.create("shop.example.test");
    const std::string id = "shop.example.test";

    Reply r = p.post(p.bob, "action=ssl-selfsigned&id=" + id);
    // The redirect leads back to the site's SSL tab and carries the job, so the page can follow
    // it.
    EXPECT_EQ(r.header.Get("Location"), "/app/sites/" + id + "?tab=ssl&job=" + p.jobOf(r));
    (void)p.panel->srv->jobs->Wait(p.jobOf(r));
    model::Site s = p.site(id);
    ASSERT_EQ(s.TLS.Mode, "selfsigned") << p.panel->srv->jobs->Log(p.jobOf(r)).value_or("");
    ASSERT_EQ(s.TLS.Certs.size(), 1u);
    std::string dir = "/etc/panel/accounts/bob/ssl/" + id;
    // Refers into s, so s must keep its value to the end of the test; later states are read into
    // other variables.
    const model::SiteCert& e = s.TLS.Certs[0];
    EXPECT_EQ(s.TLS.ActiveID, e.ID);
    EXPECT_EQ(e.CertFile, dir + "/" + e.ID + ".crt");
    struct Case {
      // The key is one step stricter than the certificate: 0644 lets others read the certificate,
      // 0640 limits the key to root and bob's group, and 0750 keeps others out of the directory
      // altogether.
      std::string path;
      mode_t mode;
    } files[] = {{dir, 0750}, {e.CertFile, 0644}, {e.KeyFile, 0640}};
    for (const Case& c : files) {
      SCOPED_TRACE(c.path);
      struct stat st {};
      ASSERT_EQ(::lstat(c.path.c_str(), &st), 0);
      // The mask leaves out the file type but keeps setuid, setgid and sticky, so an extra bit
      // there fails the check.
      EXPECT_EQ(st.st_mode & 07777, c.mode);
      // Root owns files and directory, so bob can read them through his group but cannot replace
      // them.
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(static_cast<int64_t>(st.st_gid), gidOf("bob"));
    }
    auto info = tlsutil::CertInfo(base::ReadFile(e.CertFile).value_or(""));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->CommonName, id);

    // Another account starts nothing on this site.
    Reply foreign = p.post(p.carol, "action=ssl-selfsigned&id=" + id);
    // A bare redirect to the site list, without a job: the refusal comes before any work is
    // queued.
    EXPECT_EQ(foreign.header.Get("Location"), "/app/sites");
    EXPECT_EQ(p.site(id).TLS.Certs.size(), 1u);

    // A key of another certificate is refused and the record stays as it was.
    auto one = *tlsutil::GenerateSelfSigned({id});
    // Made for the same name as the first one, so only the key tells the two apart and the refusal
    // cannot come from a name mismatch.
    auto two = *tlsutil::GenerateSelfSigned({id});
    std::string log = p.run(
        p.bob, "action=ssl-custom&id=" + id + "&cert=" + enc(one.cert) + "&key=" + enc(two.key));
    EXPECT_NE(log.find("ERROR: The private key does not belong to this certificate"),
              std::string::npos)
        << log;
    model::Site after = p.site(id);
    EXPECT_EQ(after.TLS.Certs.size(), 1u);
    // The self-signed entry is still the active one, so the refused paste changed neither the list
    // nor the choice.
    EXPECT_EQ(after.TLS.ActiveID, e.ID);
    log = p.run(p.bob,
                "action=ssl-custom&id=" + id + "&cert=" + enc(one.cert) + "&key=" + enc(one.key));
    after = p.site(id);
    ASSERT_EQ(after.TLS.Certs.size(), 2u) << log;
    EXPECT_EQ(after.TLS.Mode, "custom");
    // The pasted certificate is appended as the second entry and becomes active; the self-signed
    // one stays in the list.
    EXPECT_EQ(after.TLS.ActiveID, after.TLS.Certs[1].ID);

    // Posted text and the seconds stored for it. "+%20900%20" decodes to "  900 " and is stored as
    // 900, so blanks around the number are dropped. A negative number, letters and an empty field
    // all give 15552000 seconds, that is 180 days.
    struct Opt {
      std::string posted;
      int64_t stored;
    } opts[] = {
        {"600", 600}, {"+%20900%20", 900}, {"-5", 15552000}, {"abc", 15552000}, {"", 15552000}};
    // The order of the cases matters: 900 is stored just before "-5" is posted, so 15552000
    // afterwards shows that a bad value sets the default and does not keep the earlier one.
    for (const Opt& o : opts) {
      SCOPED_TRACE(o.posted);
      log = p.run(p.bob,
                  "action=ssl-options&id=" + id + "&hsts=on&min_tls=1.3&hsts_max_age=" + o.posted);
      model::Site t = p.site(id);
      EXPECT_TRUE(t.TLS.HSTS) << log;
      EXPECT_EQ(t.TLS.HSTSMaxAge, o.stored);
      EXPECT_EQ(t.TLS.MinVersion, "1.3");
    }
    // The tab shows the list and the options.
    Reply tab = p.get(p.bob, "/app/sites/" + id + "?tab=ssl");
    EXPECT_EQ(tab.status, 200);
    EXPECT_NE(tab.body.find("value=\"ssl-options\""), std::string::npos);
    EXPECT_NE(tab.body.find("Custom certificate"), std::string::npos);

    // "legacy" names no entry; a request is never activated.
    log = p.run(p.bob, "action=ssl-activate&id=" + id + "&cert_id=legacy");
    EXPECT_NE(log.find("ERROR: certificate not found"), std::string::npos) << log;
    (void)p.run(p.bob, "action=ssl-csr&id=" + id + "&org=Shop&country=DE");
    // A new request is appended to the list, so the last entry is the one just made. It has an id
    // like a certificate but holds none yet.
    std::string csrID = p.site(id).TLS.Certs.back().ID;
    log = p.run(p.bob, "action=ssl-activate&id=" + id + "&cert_id=" + csrID);
    // The entry is found but refused, unlike "legacy" above, so the two errors differ.
    EXPECT_NE(log.find("ERROR: this is a pending CSR — no certificate to activate yet"),
              std::string::npos)
        << log;
  });
}

TEST(SiteSSL, ContentAndDownloadsOnlyForTheOwner) {
  system::testing::InSandbox([] {
    SSLPanel p;
    p.create("shop.example.test");
    const std::string id = "shop.example.test";
    (void)p.run(p.bob, "action=ssl-selfsigned&id=" + id);
    model::Site s = p.site(id);
    std::string cert = s.TLS.ActiveID;
    // Shared by the content and download addresses below, so the refusals use the very entry the
    // owner can read.
    std::string q = "?site=" + id + "&cert=" + cert;

    Reply own = p.get(p.bob, "/app/ssl/content" + q);
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.header.Get("Content-Type"), "application/json");
    EXPECT_NE(own.body.find("\"cert\":\"-----BEGIN CERTIFICATE"), std::string::npos) << own.body;
    EXPECT_NE(own.body.find("PRIVATE KEY"), std::string::npos);
    // The field is present and empty for a self-signed certificate, which was made without a
    // request.
    EXPECT_NE(own.body.find("\"csr\":\"\""), std::string::npos);

    struct Case {
      // Three kinds of refusal: carol asking for bob's certificate, bob asking for a part this
      // entry lacks (request, chain), and a site or entry id that does not exist.
      std::string who, path;
    } refused[] = {
        {"carol", "/app/ssl/content" + q},
        {"carol", "/app/ssl/download" + q + "&part=zip"},
        {"carol", "/app/ssl/download" + q + "&part=key"},
        {"bob", "/app/ssl/download" + q + "&part=csr"},
        {"bob", "/app/ssl/download" + q + "&part=chain"},
        {"bob", "/app/ssl/content?site=nosuch&cert=" + cert},
        {"bob", "/app/ssl/content?site=" + id + "&cert=nosuch"},
    };
    for (const Case& c : refused) {
      SCOPED_TRACE(c.who + " " + c.path);
      Reply r = p.get(c.who == "bob" ? p.bob : p.carol, c.path);
      // All of them get the same status and body, so carol cannot tell a certificate that exists
      // from one that does not.
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, "404 page not found\n");
    }

    Reply key = p.get(p.bob, "/app/ssl/download" + q + "&part=key");
    EXPECT_EQ(key.status, 200);
    EXPECT_EQ(key.header.Get("Content-Disposition"), "attachment; filename=\"" + id + ".key\"");
    // The fallback "-" keeps an unreadable key file from matching an empty body.
    EXPECT_EQ(key.body, base::ReadFile(s.TLS.KeyFile).value_or("-"));

    Reply zip = p.get(p.bob, "/app/ssl/download" + q + "&part=zip");
    EXPECT_EQ(zip.status, 200);
    EXPECT_EQ(zip.header.Get("Content-Type"), "application/zip");
    EXPECT_EQ(zip.header.Get("Content-Disposition"), "attachment; filename=\"" + id + "-ssl.zip\"");
    system::testing::TempDir tmp("ssl-zip");
    std::string path = tmp.str() + "/x.zip";
    // Binary mode keeps the archive's bytes unchanged. The stream is a temporary, so the file is
    // flushed and closed at the end of this statement, before unzip opens it.
    std::ofstream(path, std::ios::binary) << zip.body;
    auto listing = httpd::httptest::RunCommand("unzip -l " + path);
    // unzip returns 0 only for an archive it can read, which checks the structure and not just the
    // names.
    EXPECT_EQ(listing.status, 0) << listing.out;
    EXPECT_NE(listing.out.find(id + ".crt"), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find(id + ".key"), std::string::npos);
    // This entry has no request, so the archive leaves that file out and does not hold an empty
    // one.
    EXPECT_EQ(listing.out.find(".csr"), std::string::npos);
  });
}

TEST(CertManager, DeletingAReusedCertificateLeavesBothSitesServingSelfSigned) {
  system::testing::InSandbox([] {
    SSLPanel p;
    p.create("shop.example.test");
    p.create("blog.example.test");
    // The wildcard covers both sites, so the same certificate can be used by shop and blog.
    auto wild = *tlsutil::GenerateSelfSigned({"*.example.test"});
    std::string log = p.run(p.bob, "action=ssl-custom&id=shop.example.test&cert=" + enc(wild.cert) +
                                       "&key=" + enc(wild.key));
    model::Site shop = p.site("shop.example.test");
    ASSERT_EQ(shop.TLS.Mode, "custom") << log;
    // Kept as a copy: after the deletion the record names another file, and this path is needed to
    // show that the old one is gone.
    std::string certFile = shop.TLS.CertFile;
    log = p.run(p.bob, "action=ssl-reuse&id=blog.example.test&source=shop.example.test&cert_id=" +
                           shop.TLS.ActiveID);
    // Both sites now point at one file on disk, the state the deletion below has to deal with.
    ASSERT_EQ(p.site("blog.example.test").TLS.CertFile, certFile) << log;
    // Another account cannot take it.
    log = p.run(p.admin, "action=create&domain=carol.example.test&owner=carol&ip=all&type=static");
    log =
        p.run(p.carol, "action=ssl-reuse&id=carol.example.test&source=shop.example.test&cert_id=" +
                           shop.TLS.ActiveID);
    // The source entry is valid and its id is right, so the refusal rests on the owner alone.
    EXPECT_NE(log.find("ERROR: that certificate belongs to another account"), std::string::npos)
        << log;

    // The callback hands each text key back unchanged, so the rows can be built without a
    // translation table.
    auto rows =
        p.panel->srv->sslPages->userCerts([](std::string_view k) { return std::string(k); }, "bob");
    int naming = 0;
    for (const auto& r : rows) {
      // Looks for a row that names two sites. Had the shared certificate been listed once per
      // site, each row would name one and the count would stay at 0.
      if (r.Sites.size() == 2) {
        ++naming;
        EXPECT_TRUE(r.Sites[0].Active && r.Sites[1].Active);
      }
    }
    EXPECT_EQ(naming, 1);
    Reply page = p.get(p.bob, "/app/ssl?tab=manager");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("value=\"cert-delete\""), std::string::npos);
    // The dialog, the filter box and the pager are there; each row carries what the filter
    // matches, and the dialog's data names the sites with their certificates.
    for (const char* part :
         {"id=\"ssl-dialog\"", "data-ssl-filter", "data-ssl-pager", "data-needs=\"ssllib\"",
          "data-ssl-open=\"le\" data-ssl-site=\"shop.example.test\"",
          "data-filter=\"bob shop.example.test"})
      EXPECT_NE(page.body.find(part), std::string::npos)
          << part << "\n"
          << page.body.substr(page.body.find("data-ssl-row"), 300);
    // Cuts out the page's data block, from its marker up to the next closing script tag, so that
    // the checks below cannot be met by the same text elsewhere in the page.
    size_t data = page.body.find("id=\"ssl-data\">");
    ASSERT_NE(data, std::string::npos);
    std::string json = page.body.substr(data, page.body.find("</script>", data) - data);
    EXPECT_NE(json.find("\"SiteID\":\"blog.example.test\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"DropLabel\":"), std::string::npos) << json;

    // Carol's post for bob's site starts nothing.
    Reply foreign =
        p.post(p.carol, "action=cert-delete&id=shop.example.test&cert_id=" + shop.TLS.ActiveID);
    // Redirected without a job, and the file is still there: the deletion was turned away before
    // it began.
    EXPECT_EQ(foreign.header.Get("Location"), "/app/ssl");
    EXPECT_TRUE(base::Exists(certFile));

    Reply del =
        p.post(p.bob, "action=cert-delete&id=shop.example.test&cert_id=" + shop.TLS.ActiveID);
    std::string job = p.jobOf(del);
    EXPECT_EQ(del.header.Get("Location"), "/app/ssl?tab=manager&job=" + job);
    (void)p.panel->srv->jobs->Wait(job);
    log = p.panel->srv->jobs->Log(job).value_or("");
    // The deletion was posted for shop alone, yet blog has to change too; otherwise its record
    // would keep pointing at a file that is no longer there.
    for (const char* id : {"shop.example.test", "blog.example.test"}) {
      SCOPED_TRACE(id);
      model::Site s = p.site(id);
      EXPECT_EQ(s.TLS.Mode, "selfsigned") << log;
      // Checks the whole list, not just the active entry, since an inactive one naming the removed
      // file would be as broken.
      for (const auto& c : s.TLS.Certs) EXPECT_NE(c.CertFile, certFile);
      EXPECT_NE(log.find(std::string(id) + ": switched to a self-signed certificate"),
                std::string::npos)
          << log;
    }
    EXPECT_NE(log.find("certificate files removed from disk"), std::string::npos);
    // The file may go because, as the loop has shown, no entry of either site names it any more.
    EXPECT_FALSE(base::Exists(certFile));
  });
}

// The overview's renewal section names each certificate whose renewal failed in the last
// pass, with the time of that pass; a later pass without failures clears the notice.
TEST(SSLOverview, NamesTheCertificatesWhoseRenewalFailedInTheLastPass) {
  system::testing::InSandbox([] {
    SSLPanel p;
    // Replaces the program by a script that prints one file and exits with the number in another,
    // or 0 if that file is absent. Each pass can thus be scripted by writing two files.
    system::testing::WriteFile(acme::kProgram,
                               "#!/bin/sh\ncat /var/tmp/acme-out 2>/dev/null\n"
                               "exit $(cat /var/tmp/acme-rc 2>/dev/null || echo 0)\n",
                               0755);
    // Three renewals in one pass: a fails, b succeeds, c fails under a name with the "_ecc"
    // suffix.
    system::testing::WriteFile(
        "/var/tmp/acme-out",
        "[x] Renew: 'a.example.test'\n[x] Error renew a.example.test.\n"
        "[x] Renew: 'b.example.test'\n[x] Cert success.\n"
        "[x] Renew: 'c.example.test_ecc'\n[x] Error renew c.example.test.\n");
    // A non-zero exit along with one success in the output: the notice has to come from the
    // individual lines, not from the exit code alone.
    system::testing::WriteFile("/var/tmp/acme-rc", "1");
    // Called directly, so the pass takes place here and not on a schedule; the page requested next
    // shows its result.
    p.panel->srv->renewal->runRenewal();
    Reply page = p.get(p.admin, "/app/ssl");
    ASSERT_EQ(page.status, 200);
    // The bracket follows directly after c, so the list ends there, and b is not in it. The names
    // appear without the "_ecc" suffix and without the full stop of the error line.
    EXPECT_NE(page.body.find("Renewal failed in the last pass for: a.example.test, "
                             "c.example.test (Last check: "),
              std::string::npos)
        << page.body;
    Reply own = p.get(p.bob, "/app/ssl");
    // Bob gets his own page without the notice; the names of failed renewals are shown to the
    // admin.
    EXPECT_EQ(own.body.find("Renewal failed"), std::string::npos);

    // A pass that renews nothing and reports no error counts as one without failures.
    system::testing::WriteFile("/var/tmp/acme-out", "===Starting cron===\n===End cron===\n");
    system::testing::WriteFile("/var/tmp/acme-rc", "0");
    p.panel->srv->renewal->runRenewal();
    page = p.get(p.admin, "/app/ssl");
    // The notice is gone after one clean pass, so the page reflects the latest pass and does not
    // collect failures.
    EXPECT_EQ(page.body.find("Renewal failed"), std::string::npos);
  });
}

}  // namespace
}  // namespace panel::server
