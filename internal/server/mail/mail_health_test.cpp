/*
 * Loads and posts the mail health page for an account with three mail domains and reads the
 * returned HTML. The text "health-row" stands for a result row, so its absence shows that no check
 * ran.
 */
#include "internal/server/mail/mail_health.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/server/mail/mail_pages_testing.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::server {
namespace {

using mailtest::Form;
using mailtest::MailPages;
using servertest::has;
using servertest::Reply;

// In a network namespace with only loopback, where nothing serves mail: the checks run only on
// the button, on the owner's own mail domains, and only administrators get the server block.
TEST(MailHealthPage, RunsOnRequestAndShowsTheServerToAdministrators) {
  system::testing::InPrivateNamespaces(
      [] {
        MailPages m;
        m.panel->AddAccount("alice");
        m.Domain("a.example", "alice", "server", "alice");
        m.Domain("b.example", "alice", "own", "alice");
        // Mode "external" keeps this domain out of the picker, which offers only the modes
        // "server" and "own".
        m.Domain("c.example", "alice", "external", "alice");
        Reply get = m.Get("alice", "mail-health");
        ASSERT_EQ(get.status, 200);
        EXPECT_TRUE(has(get, "<option value=\"a.example\" selected>"));
        EXPECT_TRUE(has(get, "<option value=\"b.example\">"));
        EXPECT_FALSE(has(get, "c.example"));
        EXPECT_FALSE(has(get, "health-row"));
        // Only the action "check" starts the checks; another posted action just shows the page.
        Reply other = m.Post("alice", "mail-health", Form({{"action", "save"}}));
        EXPECT_FALSE(has(other, "health-row"));

        // " B.Example " must be trimmed and lower-cased to match the list; otherwise the page
        // would fall back to a.example.
        Reply mine =
            m.Post("alice", "mail-health", Form({{"action", "check"}, {"domain", " B.Example "}}));
        ASSERT_EQ(mine.status, 200);
        EXPECT_TRUE(has(mine, "id=\"mailhealth-domain-title\">b.example</h2>")) << mine.body;
        EXPECT_TRUE(has(mine, "zone is not hosted on the panel"));
        EXPECT_TRUE(has(mine, "TLS certificate (b.example)"));
        EXPECT_TRUE(has(mine, "TLS handshake failed: dial 127.0.0.1:993"));
        EXPECT_FALSE(has(mine, "Mail ports"));

        // The owner alice has no zz.example, so the first of her domains is checked instead.
        Reply admin =
            m.Post("root", "mail-health",
                   Form({{"action", "check"}, {"owner", "alice"}, {"domain", "zz.example"}}));
        ASSERT_EQ(admin.status, 200);
        EXPECT_TRUE(has(admin, "id=\"mailhealth-domain-title\">a.example</h2>"));
        EXPECT_TRUE(has(admin,
                        "Not listening: SMTP 25, Submission 587, SMTPS 465, IMAP 143, "
                        "IMAPS 993, POP3S 995."))
            << admin.body;
        // Either text proves that the reverse DNS check ran, whether or not an outbound address
        // was found.
        EXPECT_TRUE(has(admin, "Could not determine the outbound IP.") ||
                    has(admin, "Reverse DNS (PTR)"));
      },
      /*net=*/true);
}

}  // namespace
}  // namespace panel::server
