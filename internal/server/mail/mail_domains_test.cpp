/*
 * Posts the mail settings form as an account or as root and compares what comes back with what was
 * left behind: the answer's status and text, the zone's rows, the stored mail domain record and
 * the forwarders. The tests share a fixture whose counter runs tells how often the mail
 * configuration was applied and whose switch fail makes that step fail. A save runs through
 * checking the form, publishing, storing and applying, so the tests look at what remains when it
 * stops at the check or at the last step. The last test follows the redirect that answers a
 * change.
 */
#include "internal/server/mail/mail_domains.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/server/mail/mail_pages_testing.h"
#include "internal/system/system.h"

namespace panel::server {
namespace {

using mailtest::Form;
using mailtest::MailDNSPages;
using servertest::has;
using servertest::Reply;

// Mode "server" publishes the MX and discovery records and stores the record for the account;
// mode "off" takes them out again, hand-made apex MX records included.
TEST(MailDomainsPage, ModesPublishAndRemoveRecords) {
  MailDNSPages p;
  p.panel->AddAccount("alice");
  p.zone("example.test", "alice");
  // The domain goes in as "Example.Test " with capitals and a trailing space. The message, the
  // zone and the record all have example.test, so the name has to be normalised before anything is
  // looked up or stored under it.
  Reply r =
      p.Post("alice", "mailsettings", Form({{"domain", "Example.Test "}, {"mode", "server"}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "Mail settings for example.test saved.")) << r.body;
  // Names are relative to the zone, while targets end in a dot and are absolute. The three numbers
  // of an SRV row are priority, weight and port, so "0 0 993" points IMAPS clients to port 993.
  for (const char* row :
       {"@ MX 10 mx.panel.test.", "autoconfig A 192.0.2.10", "autodiscover A 192.0.2.10",
        "_imaps._tcp SRV 0 0 993 mx.panel.test.", "_submission._tcp SRV 0 0 587 mx.panel.test.",
        "_autodiscover._tcp SRV 0 0 443 mx.panel.test."}) {
    SCOPED_TRACE(row);
    EXPECT_TRUE(p.zoneHas("example.test", row));
  }
  auto md = p.record("example.test");
  ASSERT_TRUE(md);
  EXPECT_EQ(md->Owner, "alice");
  EXPECT_EQ(md->Mode, "server");
  EXPECT_EQ(p.runs, 1);

  // "Mail.Example.Test." loses its capitals and final dot. As it lies inside the zone it also gets
  // an address record under the relative name mail; the MX alone would point to a name that does
  // not resolve.
  r = p.Post(
      "alice", "mailsettings",
      Form({{"domain", "example.test"}, {"mode", "own"}, {"mailhost", "Mail.Example.Test."}}));
  EXPECT_TRUE(has(r, "Mail settings for example.test saved.")) << r.body;
  EXPECT_TRUE(p.zoneHas("example.test", "mail A 192.0.2.10"));
  EXPECT_TRUE(p.zoneHas("example.test", "@ MX 10 mail.example.test."));
  // The MX of the former mode must be replaced, not joined by the new one: with equal priority 10,
  // senders would deliver to either host.
  EXPECT_FALSE(p.zoneHas("example.test", "@ MX 10 mx.panel.test."));

  // Turning mail off empties the zone of mail rows but keeps the domain's record, now with mode
  // "off".
  r = p.Post("alice", "mailsettings", Form({{"domain", "example.test"}, {"mode", "off"}}));
  EXPECT_TRUE(has(r, "Mail settings for example.test saved.")) << r.body;
  EXPECT_TRUE(p.rows("example.test").empty())
      << fmt::format("{}", fmt::join(p.rows("example.test"), "\n"));
  EXPECT_EQ(p.record("example.test")->Mode, "off");
}

// Refusals leave the zone and the record as they were and come back with the form.
TEST(MailDomainsPage, RefusalsSaveNothing) {
  MailDNSPages p;
  p.panel->AddAccount("alice");
  p.panel->AddAccount("bob");
  p.zone("example.test", "alice");
  p.zone("bob.test", "bob");
  // Each form breaks one rule. The mode is compared exactly, so "Server" is refused, although
  // domain names are accepted in any case.
  struct Case {
    const char* name;
    std::string form;
    // Text as it stands in the HTML answer, hence the apostrophe written as &#39; in the first
    // case.
    const char* err;
  } cases[] = {
      {"another account's domain", Form({{"domain", "bob.test"}, {"mode", "server"}}),
       "That domain isn&#39;t yours."},
      {"no domain", Form({{"domain", " "}, {"mode", "server"}}), "No domain."},
      {"unknown mode", Form({{"domain", "example.test"}, {"mode", "Server"}}), "Invalid mode."},
      {"mail host in another account's zone",
       Form({{"domain", "example.test"}, {"mode", "own"}, {"mailhost", "mail.bob.test"}}),
       "lies in a DNS zone of another account"},
      {"mail host not a host name",
       Form({{"domain", "example.test"}, {"mode", "own"}, {"mailhost", "mail example.test"}}),
       "The mail host must be a host name"},
      {"catch-all without @",
       Form({{"domain", "example.test"}, {"mode", "server"}, {"catchall", "nobody"}}),
       "Catch-all destination must be a full email address"},
      {"catch-all with two @",
       Form({{"domain", "example.test"}, {"mode", "server"}, {"catchall", "a@b@other.test"}}),
       "Catch-all destination must be a full email address"},
      {"catch-all with a space",
       Form({{"domain", "example.test"}, {"mode", "server"}, {"catchall", "a b@other.test"}}),
       "Catch-all destination must be a full email address"},
      {"catch-all with a line break",
       Form({{"domain", "example.test"},
             {"mode", "server"},
             {"catchall", "a@other.test\nb@other.test"}}),
       "Catch-all destination must be a full email address"},
      {"catch-all off the destination pattern",
       Form({{"domain", "example.test"}, {"mode", "server"}, {"catchall", "a:b@other.test"}}),
       "Catch-all destination must be a full email address"},
      {"external without servers", Form({{"domain", "example.test"}, {"mode", "external"}}),
       "Add at least one external MX server."},
      {"external with a bad host",
       Form({{"domain", "example.test"}, {"mode", "external"}, {"ext_host", "mx_1.outside.test"}}),
       "Not a host name: mx_1.outside.test"},
  };
  // The cases share one panel, so a record or row that one of them let through would also fail the
  // ones after it. Both domains are checked because the first case posts bob.test and the others,
  // where they name a domain, example.test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = p.Post("alice", "mailsettings", c.form);
    EXPECT_EQ(r.status, 422);
    EXPECT_TRUE(has(r, c.err)) << r.body;
    EXPECT_FALSE(p.record("example.test"));
    EXPECT_FALSE(p.record("bob.test"));
    EXPECT_TRUE(p.rows("example.test").empty());
  }
  // A refusal has to come before the apply step, so twelve refused forms leave the counter at
  // zero.
  EXPECT_EQ(p.runs, 0);
}

// External servers are cleaned and default to priority 10; a catch-all makes the postmaster
// and abuse forwarders unless the addresses are taken; a failed apply says what was saved.
TEST(MailDomainsPage, ExternalCatchAllAndApplyFailure) {
  MailDNSPages p;
  p.panel->AddAccount("alice");
  p.zone("example.test", "alice");
  // The first host is paired with an empty priority and the second with -5, and both end up as 10.
  // Each + decodes to a space, which is trimmed off around the second host. The first host's own
  // final dot must not be doubled in the zone.
  Reply r = p.Post("alice", "mailsettings",
                   "domain=example.test&mode=external&ext_host=mx1.outside.test.&ext_prio=&"
                   "ext_host=+MX2.Outside.TEST+&ext_prio=-5");
  EXPECT_TRUE(has(r, "Mail settings for example.test saved.")) << r.body;
  // Comparing the complete list also proves that mode "external" publishes no discovery or SRV
  // rows.
  EXPECT_EQ(p.rows("example.test"),
            (std::vector<std::string>{"@ MX 10 mx1.outside.test.", "@ MX 10 mx2.outside.test."}));

  // This save has no catch-all, so the abuse forwarder below can be put in place before a save
  // that would create one.
  r = p.Post("alice", "mailsettings", Form({{"domain", "example.test"}, {"mode", "server"}}));
  model::Forward abuse{.Source = "abuse@example.test",
                       .Local = "abuse",
                       .Domain = "example.test",
                       .Owner = "alice",
                       .Dests = {"keep@other.test"},
                       .Created = base::Time::Now()};
  ASSERT_TRUE(p.mail().SaveForward(abuse));
  r = p.Post(
      "alice", "mailsettings",
      Form({{"domain", "example.test"}, {"mode", "server"}, {"catchall", "Boss@Other.Test"}}));
  EXPECT_TRUE(has(r, "Mail settings for example.test saved.")) << r.body;
  // The postmaster address was still free, so it gets a forwarder to the catch-all in lower case,
  // owned by the domain's owner. The abuse address was taken and keeps its destination.
  auto post = p.mail().GetForward("postmaster@example.test");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->Dests, std::vector<std::string>{"boss@other.test"});
  EXPECT_EQ(post->Owner, "alice");
  EXPECT_EQ(p.mail().GetForward("abuse@example.test")->Dests,
            std::vector<std::string>{"keep@other.test"});

  // From here on every apply fails, and the switch stays on until the end of the test.
  p.fail = true;
  r = p.Post("alice", "mailsettings", Form({{"domain", "example.test"}, {"mode", "server"}}));
  EXPECT_EQ(r.status, 422);
  EXPECT_TRUE(has(r,
                  "Mail settings for example.test saved and published, but applying the mail "
                  "configuration failed: exim refused the configuration"))
      << r.body;
  EXPECT_EQ(p.record("example.test")->CatchAll, "");

  // With the mail stack uninstalled there is nothing to apply: the save is the whole of it.
  // Installed again, the next save applies again.
  struct Case {
    const char* name;
    bool installed;
    int status;
    int applies;
  } cases[] = {
      {"uninstalled", false, 200, 0},
      {"installed again", true, 422, 1},
  };
  // With fail still on, the uninstalled case can only answer 200 if apply is not called at all.
  // The installed case answers 422 and adds one run, which shows that failed applies are counted
  // too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(
        p.panel->srv->cfg.Update([&](config::Config& cfg) { cfg.Mail.Installed = c.installed; }));
    // Earlier saves have already raised the counter, so only the difference counts.
    int before = p.runs;
    r = p.Post(
        "alice", "mailsettings",
        Form({{"domain", "example.test"}, {"mode", "server"}, {"catchall", "x@other.test"}}));
    EXPECT_EQ(r.status, c.status) << r.body;
    // No full stop after "saved", because the failure text goes on with "and published, but".
    EXPECT_TRUE(has(r, "Mail settings for example.test saved")) << r.body;
    EXPECT_EQ(p.runs - before, c.applies);
    EXPECT_EQ(p.record("example.test")->CatchAll, "x@other.test");
  }
}

// The administrator's own domains are stored for the pseudo-owner "admin", so that the
// administrator's mailboxes can be made on them.
TEST(MailDomainsPage, AdministratorDomainBelongsToAdmin) {
  MailDNSPages p;
  // The empty owner marks a zone that belongs to no account.
  p.zone("server.test", "");
  Reply r = p.Post("root", "mailsettings", Form({{"domain", "server.test"}, {"mode", "server"}}));
  EXPECT_TRUE(has(r, "Mail settings for server.test saved.")) << r.body;
  // The zone keeps an empty owner while the mail record gets "admin", the same owner the mailbox
  // below is saved with.
  EXPECT_EQ(p.record("server.test")->Owner, "admin");
  model::Mailbox box;
  box.Address = "info@server.test";
  box.Local = "info";
  box.Domain = "server.test";
  box.Owner = "admin";
  EXPECT_TRUE(p.mail().Save(box));
}

// A change made answers with a redirect to its page, which says what was done; loading that
// page again (a reload) shows it again and changes nothing more.
TEST(MailDomainsPage, ChangesAnswerWithTheirPageWhichReloadsWithoutPostingAgain) {
  mailtest::InUserSandbox(24600, [] {
    // Here alice exists twice: as a system user with a home directory (-m) and, below, as an
    // account of the panel.
    ASSERT_TRUE(system::RunOutput("useradd", {"-m", "alice"}));
    MailDNSPages p;
    p.panel->AddAccount("alice");
    p.zone("example.test", "alice");
    struct Case {
      const char* name;
      const char* who;
      const char* page;
      std::string form;
      std::string lands;  // the page and its query before the notice
      const char* said;
    } cases[] = {
        {"mail settings", "alice", "mailsettings",
         Form({{"domain", "Example.Test"}, {"mode", "server"}}),
         "/app/mailsettings?domain=example.test&", "Mail settings for example.test saved."},
        {"the administrator's mail settings of an account", "root", "mailsettings",
         Form({{"owner", "alice"}, {"domain", "example.test"}, {"mode", "server"}}),
         "/app/mailsettings?domain=example.test&owner=alice&",
         "Mail settings for example.test saved."},
        {"Create mailbox", "alice", "mailboxes",
         Form({{"action", "create"},
               {"local", "info"},
               {"domain", "example.test"},
               {"password", "12345678"}}),
         "/app/mailboxes?", "Mailbox info@example.test created."},
    };
    // The order matters: the first case stores the mail domain on which the last one creates its
    // mailbox.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Answer hands back the redirect itself, whereas Post in the tests above reports 200 for a
      // successful save.
      Reply answer = p.Answer(c.who, c.page, c.form);
      // After a 303 the browser fetches the new address with GET, so a reload repeats that GET and
      // not the form.
      ASSERT_EQ(answer.status, 303) << answer.body;
      std::string at = answer.header.Get("Location");
      // Cuts the address before the notice: "/app/mailboxes?flash=..." leaves "/app/mailboxes?".
      // Without a "flash=" the whole address would be compared.
      EXPECT_EQ(at.substr(0, at.find("flash=")), c.lands);
      // Taken after the post, so that the loads below must not add a single run.
      int runs = p.runs;
      for (int load = 0; load < 2; ++load) {
        Reply shown = p.panel->Do("GET", at, {"-H", "Cookie: " + p.cookies[c.who]});
        EXPECT_EQ(shown.status, 200);
        EXPECT_TRUE(has(shown, c.said)) << shown.body;
      }
      EXPECT_EQ(p.runs, runs);
    }
    // One mailbox after two loads of its notice page: the creation was not repeated.
    EXPECT_EQ(p.mail().List()->size(), 1u);
  });
}

}  // namespace
}  // namespace panel::server
