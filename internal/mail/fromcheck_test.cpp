/*
 * Tests how From values are read, how envelope senders are tied to logins, and how both lead to a
 * message being accepted or refused. Each test walks a table of cases and puts the row's input or
 * name in the failure trace. The last two tests parse the same sender text, so the domains seen in
 * the expected login table are also the ones that decide the refusal cases.
 */
#include "internal/mail/fromcheck.h"

#include <gtest/gtest.h>

namespace panel::mail {
namespace {

using Domains = std::optional<std::vector<std::string>>;

// The domains of FromAddresses.
Domains FromDomains(std::string_view value) {
  auto addresses = FromAddresses(value);
  // A value that cannot be read stays nullopt and one that names nobody stays an empty list; the
  // cases below expect the two to differ, as in "<>" against "".
  if (!addresses) return std::nullopt;
  std::vector<std::string> out;
  for (const FromAddress& a : *addresses) out.push_back(a.Domain);
  return out;
}

TEST(FromDomains, ReadsTheAddressAReceiverReadsAndNothingAmbiguous) {
  using V = std::vector<std::string>;
  struct Case {
    const char* value;
    Domains want;
  } cases[] = {
      {"info@Example.TEST", V{"example.test"}},
      {"Info <info@example.test>", V{"example.test"}},
      {"\"ceo@other.test, x\" <info@example.test>", V{"example.test"}},
      {"info@example.test (CEO <ceo@other.test>)", V{"example.test"}},
      {"alice@example.test <ceo@other.test>", V{"other.test"}},
      {"a@example.test, B <b@other.test>", V{"example.test", "other.test"}},
      {"\"a@other.test\"@example.test", V{"example.test"}},
      {"<@relay.test,@r2.test:ceo@other.test>", V{"other.test"}},
      {"Info\r\n <info@example.test>", V{"example.test"}},
      {"<ceo (x) @ other.test>", V{"other.test"}},
      {"root", V{""}},
      {"", V{}},
      {"a@example.test,", V{"example.test"}},
      {"friends: ceo@other.test;", std::nullopt},
      {"info@example.test ceo@other.test", std::nullopt},
      {"<info@example.test> ceo@other.test", std::nullopt},
      {"<info@example.test> <ceo@other.test>", std::nullopt},
      {"\"Info <info@example.test>", std::nullopt},
      {"(Info <info@example.test>", std::nullopt},
      {"Info <info@example.test", std::nullopt},
      {"info@example.test>", std::nullopt},
      {"info@", std::nullopt},
      {"@other.test", std::nullopt},
      {"<>", std::nullopt},
      {"ceo\\@x@other.test", std::nullopt},
      {"info@example.test\x01", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(FromDomains(c.value), c.want);
  }
  // The local part as a receiver reads it; a quoted string in it stands as one quote.
  using A = std::vector<FromAddress>;
  // Only the domain is lowercased: "Root" keeps its capital, while "cron" has no "@" and gets an
  // empty domain. The three mailboxes also show that the state is reset at each comma, since
  // "Admin" and its angle address leave nothing behind for "cron".
  EXPECT_EQ(FromAddresses("Admin <Root@Mail.Example.Test>, cron, \"x y\"@vm"),
            (A{{"Root", "mail.example.test"}, {"cron", ""}, {"\"", "vm"}}));
}

constexpr char kSenders[] =
    "root: *\n"
    "alice: mail.example.test : vm : example.test : shop.test\n"
    "bob: mail.example.test : vm : other.test\n"
    "*: mail.example.test : vm\n";

TEST(LoginSenderTable, BindsEachEnvelopeToTheLoginThatMayUseIt) {
  LocalSenders senders = ParseLocalSenders(kSenders);
  // The rows follow the login names, not the text, where root comes first. The catch-all pattern
  // has to be last because Postfix takes the first pattern that matches; it gives a login without
  // an entry its bare name and its name at the host's names.
  EXPECT_EQ(LoginSenderTable(senders),
            "/^alice$/\talice, alice@mail.example.test, alice@vm, @example.test, @shop.test, <>\n"
            "/^bob$/\tbob, bob@mail.example.test, bob@vm, @other.test, <>\n"
            "/^root$/\t*\n"
            "/^(.+)$/\t$1, $1@mail.example.test, $1@vm, <>\n");
  // A name that a regular expression would read otherwise never enters the table.
  EXPECT_EQ(LoginSenderTable(ParseLocalSenders("a.b: x.test\n*: vm\n")),
            "/^(.+)$/\t$1, $1@vm, <>\n");

  struct Case {
    const char* sender;
    const char* want;
  } cases[] = {
      {"alice@vm", "alice"},
      {"ALICE@Mail.Example.Test", "alice"},
      {"www-data@vm", "www-data"},
      {"x@shop.test", "alice"},
      {"ceo@other.test", "bob"},
      {"alerts@elsewhere.test", "root"},
      {"", "unknown"},
      {"alice", "alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    EXPECT_EQ(SubmitterOf(c.sender, senders), c.want);
  }
}

TEST(LocalFromRefusal, RefusesAHostedDomainNotTheSenders) {
  // The three parts come from three text formats. elsewhere.test is in none of them and so plays
  // the outside domain, and "Other.Test" is matched by the lowercase cases because
  // ParseHostedDomains lowers it.
  FromRules rules{
      ParseLocalSenders(kSenders),
      ParseSenderLogins(
          "@example.test\tinfo@example.test, sales@example.test\n@other.test\tceo@other.test\n"),
      ParseHostedDomains("example.test\nmail.example.test\nOther.Test\nshop.test\nvm\n")};
  LoginOf loginOf = [](const Endpoint& client,
                       const Endpoint& server) -> std::optional<std::string> {
    // Only port 40000, connected to port 25 at the client's own address, belongs to alice. Any
    // other socket, such as site(40001), has no known login.
    if (client.Addr == server.Addr && client.Port == 40000 && server.Port == 25) return "alice";
    return std::nullopt;
  };
  // A local program that speaks SMTP. Its envelope sender x@vm has no effect on the result: with a
  // nonzero client port the login comes from loginOf.
  auto site = [](int port = 40000) {
    return MessageOrigin{"127.0.0.1", port, 25, "", "x@vm", "127.0.0.1"};
  };
  // Client port 0 marks the sendmail command, so the login is worked out from the envelope sender
  // and loginOf is not asked.
  auto sendmail = [](std::string sender) {
    return MessageOrigin{"127.0.0.1", 0, 0, "", sender, ""};
  };
  // The client address is remote, yet the From check still applies, because a SASL login is looked
  // at before the address is.
  auto login = [](std::string name) {
    return MessageOrigin{"192.0.2.7", 51000, 587, name, "", ""};
  };
  const std::string alice = "From address not permitted for local user alice";
  const std::string asLogin = "From address not permitted for this login";
  using V = std::vector<std::string>;
  // Each string of from is the value of one From header, so two strings are a repeated header and
  // an empty list is a message without one. An empty want means the message is accepted; otherwise
  // the whole refusal is compared, including the login it names.
  struct Case {
    const char* name;
    MessageOrigin origin;
    V from;
    std::string want;
  } cases[] = {
      {"site, own domain", site(), {"Shop <info@shop.test>"}, ""},
      {"site, own address at a host name and unqualified", site(), {"Alice@VM, alice"}, ""},
      {"site, the host's administrator",
       site(),
       {"Server Administrator <root@mail.example.test>"},
       alice},
      {"site, another login unqualified", site(), {"root"}, alice},
      {"site, a quoted local part at a host name", site(), {"\"alice\"@vm"}, alice},
      {"site, another account's domain", site(), {"CEO <ceo@other.test>"}, alice},
      {"site, another account's domain with a trailing dot", site(), {"ceo@other.test."}, alice},
      {"site, an outside domain", site(), {"News <news@elsewhere.test>"}, ""},
      {"site, outside and another account's", site(), {"a@elsewhere.test, ceo@other.test"}, alice},
      {"site, a second From header", site(), {"info@example.test", "ceo@other.test"}, alice},
      {"site, a From no check can read", site(), {"x: info@example.test;"}, alice},
      {"site, no From", site(), {}, ""},
      {"unknown socket",
       site(40001),
       {"info@example.test"},
       "From address not permitted for local user unknown"},
      {"unknown socket, host name",
       site(40001),
       {"x@mail.example.test"},
       "From address not permitted for local user unknown"},
      {"sendmail, by the login's name", sendmail("alice@vm"), {"info@example.test"}, ""},
      {"sendmail, by the account's domain", sendmail("x@shop.test"), {"ceo@other.test"}, alice},
      {"sendmail, another login",
       sendmail("bob@vm"),
       {"info@example.test"},
       "From address not permitted for local user bob"},
      {"sendmail, null sender",
       sendmail(""),
       {"info@example.test"},
       "From address not permitted for local user unknown"},
      {"sendmail, root", sendmail("root@vm"), {"ceo@other.test"}, ""},
      {"sendmail, a filter forwards an outside message",
       sendmail("info@example.test"),
       {"Friend <friend@elsewhere.test>"},
       ""},
      {"login, own account", login("Sales@Example.test"), {"info@example.test"}, ""},
      {"login, another account", login("info@example.test"), {"ceo@other.test"}, asLogin},
      {"login, the host's name", login("info@example.test"), {"x@mail.example.test"}, asLogin},
      {"login, an outside domain", login("info@example.test"), {"x@elsewhere.test"}, ""},
      {"login, a From no check can read", login("info@example.test"), {"x: a@b.test;"}, asLogin},
      {"login, unqualified", login("info@example.test"), {"info"}, asLogin},
      // A receiver may show these as the hosted name they resemble, or as nothing.
      {"login, a zero-width space after another account's domain",
       login("info@example.test"),
       {"info@other.test\xe2\x80\x8b"},
       asLogin},
      {"login, an empty From", login("info@example.test"), {""}, asLogin},
      {"site, an empty From", site(), {" "}, alice},
      {"sendmail, root, an empty From", sendmail("root@vm"), {""}, ""},
      {"remote client",
       MessageOrigin{"192.0.2.7", 51000, 25, "", "x@other.test", ""},
       {"ceo@example.test"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LocalFromRefusal(c.origin, c.from, loginOf, rules), c.want);
  }
  // Without the hosted domains every domain counts as hosted.
  rules.Hosted.reset();
  // An address at elsewhere.test passed in the table above; it is refused now because alice's
  // entry does not hold that domain.
  EXPECT_EQ(LocalFromRefusal(site(), {"news@elsewhere.test"}, loginOf, rules), alice);
  // shop.test is in alice's entry, so a program of hers can still send as its own domain when the
  // hosted list is not known.
  EXPECT_EQ(LocalFromRefusal(site(), {"info@shop.test"}, loginOf, rules), "");
}

}  // namespace
}  // namespace panel::mail
