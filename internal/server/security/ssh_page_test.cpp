/*
 * Tests the SSH page through requests to a panel whose SSHPage is replaced by one with a faked
 * host. The host function scripts the answers of systemctl and sshd, and SSHPanel adds a fixed
 * password check, a recorder for the new root password and a key file in the test's own directory.
 * The cases then look at the status, the Location header, the rendered HTML and the key file. A
 * 303 stands for an outcome carried as a flash, and a 200 after a POST for a refusal shown on the
 * page itself.
 */
#include "internal/server/security/ssh_page.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/i18n/i18n.h"
#include "internal/server/server_test_fixture.h"
#include "internal/sshd/guard.h"
#include "internal/sshd/options.h"

namespace panel::server {
namespace {

using servertest::has;
using servertest::Panel;
using system::testing::ReadText;

// The host as the page sees it: a classic ssh service whose effective settings are given.
sshd::Runner host(std::string effective, bool sshdFails = false) {
  // The name and arguments are joined with spaces and compared as one line, so a probe has to use
  // exactly these words to get an answer. Both settings are captured by value, because the runner
  // is used after host has returned.
  return [effective, sshdFails](std::string_view name, const std::vector<std::string>& args) {
    std::string line(name);
    for (const std::string& a : args) line += " " + a;
    if (line == "systemctl list-unit-files ssh.service") return system::Output{"ssh.service", {}};
    if (line == "sshd -T" && !sshdFails) return system::Output{effective, {}};
    // Reached only when sshdFails is set, since the line above takes the other case.
    if (line == "sshd -T") return system::Output{"bad config", base::Err("exit status 255")};
    // Any other command fails, so a probe the test did not foresee sees an error and not an empty
    // success.
    return system::Output{"", base::Err("exit status 1")};
  };
}

// The order of the members matters: admin and keys are initialised from panel, so panel must be
// declared first. The setPassword callback holds a pointer to this object, which therefore has to
// stay where it was built.
struct SSHPanel {
  Panel panel;
  std::string admin = panel.Cookie("root", "admin");
  std::string keys = panel.tmp / "root_authorized_keys";
  std::string setTo;

  explicit SSHPanel(sshd::Runner run) {
    panel.srv->sshPage = std::make_unique<SSHPage>(SSHPageDeps{
        .cfg = panel.srv->cfg,
        .kit = *panel.srv->kit,
        .guard = *panel.srv->sshGuard,
        .run = run,
        .serverIPs = [] { return std::vector<std::string>{"192.0.2.10"}; },
        .checkPassword =
            [](const httpd::Request&, std::string_view user, std::string_view pw) {
              // Only root with "old-secret" is right, so this also checks that the page asks about
              // root and not about another account.
              return auth::PasswordVerdict{.Right = user == "root" && pw == "old-secret"};
            },
        .setPassword = [this](std::string_view, std::string_view pw) -> base::Result<void> {
          // Records the password in place of changing one on the host.
          setTo = std::string(pw);
          return {};
        },
        .rootKeys = keys});
  }
  // Posts the fields as the administrator, with the session cookie and the CSRF token belonging to
  // it. In curl's --data-urlencode only the text after the first "=" is encoded, so a Base64 key
  // with "+" or "=" in it arrives unchanged.
  servertest::Reply post(std::vector<std::string> fields) {
    std::vector<std::string> args = {"-H", "Cookie: " + admin, "-H",
                                     "X-CSRF-Token: " + panel.CSRF(admin)};
    for (std::string& f : fields) {
      args.push_back("--data-urlencode");
      args.push_back(std::move(f));
    }
    return panel.Do("POST", "/app/ssh", args);
  }
};

TEST(SSHPage, ShowsTheLiveSettingsToAdministratorsOnly) {
  SSHPanel p(
      host("port 22\npermitrootlogin without-password\nmaxauthtries 4\nloglevel VERBOSE\n"
           "listenaddress 0.0.0.0:22\nciphers aes128-ctr\n"));
  p.panel.AddAccount("ann");
  // Ann is signed in but is no administrator, so this tests the role and not a missing session.
  EXPECT_EQ(
      p.panel.Do("GET", "/app/ssh", {"-H", "Cookie: " + p.panel.Cookie("ann", "user")}).status,
      403);
  auto page = p.panel.Do("GET", "/app/ssh?flash=All%20good", {"-H", "Cookie: " + p.admin});
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(has(page, "All good"));
  // The flash and the error are separate notes; this one must be absent when the settings could be
  // read.
  EXPECT_FALSE(has(page, "notice err")) << "no error note while sshd -T works";
  EXPECT_TRUE(has(page, R"(<option value="prohibit-password" selected>)")) << "alias canonicalised";
  EXPECT_TRUE(has(page, R"(name="maxauthtries" value="4")"));
  EXPECT_TRUE(has(page, R"(<option value="VERBOSE" selected>)"));
  EXPECT_TRUE(has(page, R"(name="ciphers" value="aes128-ctr")"));
  // The faked sshd does report a listenaddress, so the field is missing because the page leaves it
  // out, not for want of a value.
  EXPECT_FALSE(has(page, R"(name="listenaddress")")) << "the binding select stands in for it";
  EXPECT_TRUE(has(page, "ssh -p 22 root@"));

  // Here sshd -T fails, and the page must still render, with the reason on it.
  SSHPanel broken(host("", true));
  auto failing = broken.panel.Do("GET", "/app/ssh", {"-H", "Cookie: " + broken.admin});
  // The apostrophe is looked for in its escaped form, as the template writes it into HTML.
  EXPECT_TRUE(has(failing, "Couldn&#39;t read the live sshd configuration (sshd -T): "));
  // An apply's own refusal is what shows, not the sshd -T note.
  auto refused = broken.post({"action=apply", "maxauthtries=99", "port=22"});
  EXPECT_EQ(refused.status, 200);
  EXPECT_TRUE(has(refused, "Max auth tries must be between 1 and 20")) << refused.body;
  // sshd -T still fails during this request, so its note would appear here if it could replace the
  // refusal.
  EXPECT_FALSE(has(refused, "sshd -T"));
  EXPECT_TRUE(has(refused, R"(name="maxauthtries" value="99")")) << "the typed value is kept";
}

TEST(SSHPage, ConfirmRevertAndUnknownActions) {
  SSHPanel p(host("port 22\n"));
  auto nothing = p.post({"action=confirm"});
  // A refusal renders the page in the same response, hence 200 and no redirect.
  EXPECT_EQ(nothing.status, 200);
  EXPECT_TRUE(has(nothing, "Nothing was awaiting confirmation."));
  auto reverted = p.post({"action=revert"});
  EXPECT_EQ(reverted.status, 303);
  EXPECT_EQ(reverted.header.Get("Location"),
            "/app/ssh?flash=Reverted+to+the+previous+SSH+configuration.");
  // An unknown action falls through to the root access forms, and with no "form" field either it
  // ends as a redirect with an empty flash.
  auto other = p.post({"action=whatever"});
  EXPECT_EQ(other.status, 303);
  EXPECT_EQ(other.header.Get("Location"), "/app/ssh?flash=");
}

TEST(SSHPage, RootPasswordAndKeys) {
  SSHPanel p(host("port 22\n"));
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    const char* flash;
  };
  // Each of the first three cases breaks one rule and keeps the others: "short" has 5 characters
  // but matches its confirmation, and "guess" comes with a valid new password. The message thus
  // shows which rule refused it.
  const Case cases[] = {
      {"short",
       {"form=password", "current=old-secret", "new=short", "confirm=short"},
       "New+password+must+be+at+least+8+characters."},
      {"mismatch",
       {"form=password", "current=old-secret", "new=long-enough", "confirm=other-one"},
       "New+password+and+confirmation+do+not+match."},
      {"wrong current",
       {"form=password", "current=guess", "new=long-enough", "confirm=long-enough"},
       "Current+root+password+is+incorrect."},
      {"changed",
       {"form=password", "current=old-secret", "new=long-enough", "confirm=long-enough"},
       "Root+password+changed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = p.post(c.fields);
    // Refused and changed passwords alike are answered with a redirect; only the flash differs.
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header.Get("Location"), std::string("/app/ssh?flash=") + c.flash);
  }
  EXPECT_EQ(p.setTo, "long-enough");

  // The start of an ed25519 key blob in the SSH format, where each string follows its length in
  // four bytes: 11 for the type name, then 32 for the key itself.
  static constexpr char kHead[] = "\0\0\0\x0bssh-ed25519\0\0\0\x20";
  // The length is given because the array begins with a zero byte, at which a plain C string would
  // end; the 1 taken off is the literal's own terminator. The 19 bytes here and 32 of filler make
  // a blob of 51.
  std::string blob = std::string(kHead, sizeof kHead - 1) + std::string(32, 'z');
  std::string key = "ssh-ed25519 " + base::Base64Encode(blob);
  auto added = p.post({"form=ssh-add", "pubkey=" + key + " admin@desk"});
  EXPECT_EQ(added.header.Get("Location"), "/app/ssh?flash=SSH+key+added.");
  EXPECT_EQ(ReadText(p.keys), key + " admin@desk\n");
  // The same key without its comment is still a duplicate, so the comment plays no part in the
  // comparison.
  auto dup = p.post({"form=ssh-add", "pubkey=" + key});
  EXPECT_EQ(dup.status, 200);
  EXPECT_TRUE(has(dup, "this key is already installed"));
  auto page = p.panel.Do("GET", "/app/ssh", {"-H", "Cookie: " + p.admin});
  EXPECT_TRUE(has(page, "admin@desk"));
  // A key is addressed by the Base64 text of its blob, which stays the same whatever options or
  // comment surround it.
  auto gone = p.post({"form=ssh-delete", "id=" + base::Base64Encode(blob)});
  EXPECT_EQ(gone.header.Get("Location"), "/app/ssh?flash=SSH+key+removed.");
  EXPECT_EQ(ReadText(p.keys), "");

  // A key's options stay as sshd reads them, or the key is refused with the reason, the
  // pasted text kept in the form; a blob that is no key of its type is refused too.
  std::string limited = "command=\"/bin/date\",from=\"10.0.0.0/8\",no-pty " + key + " ops";
  // The key was deleted above, so it is accepted again, this time with options in front.
  auto kept = p.post({"form=ssh-add", "pubkey=" + limited});
  EXPECT_EQ(kept.header.Get("Location"), "/app/ssh?flash=SSH+key+added.");
  EXPECT_EQ(ReadText(p.keys), limited + "\n");
  EXPECT_TRUE(has(p.panel.Do("GET", "/app/ssh", {"-H", "Cookie: " + p.admin}),
                  "command=&#34;/bin/date&#34;,from=&#34;10.0.0.0/8&#34;,no-pty"));
  // The third blob, "AAAA", decodes to three bytes, too few even for the four-byte length at its
  // start.
  struct Refusal {
    const char* name;
    std::string pubkey, why;
  } refusals[] = {
      {"an option sshd does not know", "permit-all " + key, "is not a key option sshd knows"},
      {"a value without quotes", "from=10.0.0.0/8 " + key,
       "the value of key option from must be in double quotes"},
      {"a truncated key", "ssh-rsa AAAA", "that is not a valid ssh-rsa key"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    auto refused = p.post({"form=ssh-add", "pubkey=" + r.pubkey});
    EXPECT_EQ(refused.status, 200);
    EXPECT_TRUE(has(refused, r.why)) << refused.body;
    // None of these texts contains a quote, so each can be looked for in the HTML as it was typed.
    EXPECT_TRUE(has(refused, r.pubkey)) << "the pasted key stays in the form";
  }
  // The file still holds just the limited key: none of the three refusals wrote to it.
  EXPECT_EQ(ReadText(p.keys), limited + "\n");
  auto edited = p.post({"form=ssh-edit", "id=" + base::Base64Encode(blob), "pubkey=" + key});
  EXPECT_EQ(edited.header.Get("Location"), "/app/ssh?flash=SSH+key+updated.");
  // The id finds the line by its blob, and the whole line is replaced: the new text has no options
  // and no comment, so the old ones are gone.
  EXPECT_EQ(ReadText(p.keys), key + "\n") << "an edit stores what it is given";
}

// The English catalog carries the catalogue's own texts, which the page shows.
TEST(SSHPage, CatalogMatchesTheOptionCatalogue) {
  // These texts exist twice, in the option catalogue and in the English translations, and the page
  // shows the translations. The keys are built here as ssh_page.cpp builds them, so a text changed
  // in one place only, or a missing key, makes the test fail.
  auto en = i18n::For("en");
  for (const sshd::Option& o : sshd::Options()) {
    std::string lk = o.LowerKey();
    EXPECT_EQ(en->T("ssh2.opt_" + lk + "_label"), o.Label);
    EXPECT_EQ(en->T("ssh2.opt_" + lk + "_explain"), o.Explain);
    for (const sshd::Choice& c : o.Choices) {
      // The key joins the option and the value, as in "ssh2.ch_permitrootlogin_prohibit-password",
      // so the same value can read differently under two options.
      EXPECT_EQ(en->T("ssh2.ch_" + lk + "_" + c.Value), c.Label);
    }
  }
  for (const sshd::Group& g : sshd::Groups()) {
    EXPECT_EQ(en->T("ssh2.grp_" + g.Key + "_title"), g.Title);
    EXPECT_EQ(en->T("ssh2.grp_" + g.Key + "_blurb"), g.Blurb);
  }
  for (const sshd::Preset& pr : sshd::Presets()) {
    EXPECT_EQ(en->T("ssh2.preset_" + pr.Key + "_blurb"), pr.Blurb);
  }
  for (const sshd::CryptoPreset& pr : sshd::CryptoPresets()) {
    EXPECT_EQ(en->T("ssh2.crypto_" + pr.Key + "_title"), pr.Title);
  }
}

}  // namespace
}  // namespace panel::server
