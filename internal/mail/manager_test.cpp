/*
 * Exercises the mail manager's records and its password hashing. A fixture joins a state store in
 * a temporary directory, a configuration and a manager over both. Tests save mailboxes and
 * forwarders through the manager, so its ownership rules apply, while most mail domains and all
 * broken records are put in place behind its back; the results are then read through its lookups
 * and lists. A mail domain has to exist before an address in it can be saved, so the helpers make
 * it first. The hashing tests need no fixture and check the result with the system's crypt and,
 * where installed, Dovecot.
 */
#include "internal/mail/manager.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "internal/base/temp_dir_testing.h"
#include "internal/config/config.h"
#include "internal/state/state.h"
#include "internal/system/system.h"

namespace panel::mail {
namespace {

using base::TempDir;

// Member order matters: members are destroyed in reverse, so the manager goes before the
// configuration and store it was built on, and the directory goes last.
struct Fixture {
  TempDir root{"mail-test"};
  std::unique_ptr<state::Store> store;
  config::Store cfg;
  std::unique_ptr<Manager> mail;

  Fixture() {
    store = std::move(*state::Store::Open(root.path()));
    mail = std::make_unique<Manager>(*store, cfg);
  }

  // The mail domain a mailbox or forwarder of owner needs, made when there is none yet.
  void ownDomain(const std::string& name, const std::string& owner) {
    // Written with state::Save rather than SaveDomain, so a test can give any name to any owner
    // without the manager's checks. A domain that already exists keeps its first owner, whatever
    // owner is passed now.
    model::MailDomain d;
    d.Domain = name;
    d.Owner = owner;
    d.Mode = "server";
    if (store->Exists(kDomainKind, name)) return;
    ASSERT_TRUE(state::Save(*store, kDomainKind, name, d));
  }
  // A failed ASSERT in here returns from this helper only; the calling test goes on with the
  // failure recorded.
  void box(std::string local, std::string domain, std::string owner = "alice") {
    ownDomain(domain, owner);
    model::Mailbox b;
    b.Address = local + "@" + domain;
    b.Local = local;
    b.Domain = domain;
    b.Owner = owner;
    ASSERT_TRUE(mail->Save(b));
  }
  // The destination lies in a domain with no record here, since only the source address is tied to
  // the owner's domains.
  void fwd(std::string local, std::string domain, std::string owner = "alice") {
    ownDomain(domain, owner);
    model::Forward f;
    f.Source = local + "@" + domain;
    f.Local = local;
    f.Domain = domain;
    f.Owner = owner;
    f.Dests = {"dest@elsewhere.test"};
    ASSERT_TRUE(mail->SaveForward(f));
  }
  // Leaves a record whose TOML array is never closed, so it cannot be decoded. An output stream
  // does not create directories, so callers first save a good record of the same kind.
  void corrupt(std::string_view kind, std::string_view name) {
    std::ofstream(root.path() + "/state/" + std::string(kind) + "/" + std::string(name) + ".toml")
        << "address = [unterminated\n";
  }
};

std::vector<std::string> addresses(const std::vector<model::Mailbox>& boxes) {
  std::vector<std::string> out;
  for (const auto& b : boxes) out.push_back(b.Address);
  return out;
}

TEST(MailboxStore, NamedByAddressWithAtWritten) {
  Fixture f;
  f.box("info", "example.test");
  // The record's name spells the at sign as "_at_", while callers of the manager keep using the
  // plain address.
  EXPECT_TRUE(f.store->Exists(kMailboxKind, "info_at_example.test"));
  EXPECT_TRUE(f.mail->Exists("info@example.test"));
  auto got = f.mail->Get("info@example.test");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Address, "info@example.test");
  ASSERT_TRUE(f.mail->Delete("info@example.test"));
  EXPECT_FALSE(f.mail->Exists("info@example.test"));
}

TEST(MailboxStore, AddressOutsideNameRuleIsRefused) {
  Fixture f;
  model::Mailbox b;
  b.Address = "a+b@example.test";
  EXPECT_FALSE(f.mail->Save(b));
  model::Forward fw;
  fw.Source = "../x@example.test";
  EXPECT_FALSE(f.mail->SaveForward(fw));
}

TEST(MailboxStore, ListsByWholeAddressAndOwnerExactly) {
  Fixture f;
  f.box("b", "x.test", "bob");
  f.box("a", "y.test", "bobby");
  f.box("c", "w.test", "Bob");
  auto all = f.mail->List();
  ASSERT_TRUE(all);
  // The three domains run in the opposite order to the local parts, so sorting by domain first
  // would give c, b, a instead.
  EXPECT_EQ(addresses(*all), (std::vector<std::string>{"a@y.test", "b@x.test", "c@w.test"}));
  auto bob = f.mail->ListByOwner("bob");
  ASSERT_TRUE(bob);
  // Neither "bobby", which starts with the same letters, nor "Bob", which differs in case, counts
  // as "bob".
  EXPECT_EQ(addresses(*bob), (std::vector<std::string>{"b@x.test"}));
}

// Copies the addresses out, because the list holds pointers to mailboxes rather than the mailboxes
// themselves. The check is an EXPECT followed by an if, since ASSERT cannot be used in a function
// that returns a value.
std::vector<std::string> addressesOf(const Manager& mail, std::string_view owner) {
  auto owned = mail.MailboxesOf(owner);
  EXPECT_TRUE(owned);
  std::vector<std::string> out;
  if (owned)
    for (const model::Mailbox* b : (*owned)->boxes) out.push_back(b->Address);
  return out;
}

// Natural order compares runs of digits as numbers. By bytes, box10 would come before box2, and
// box1009@ before box100@, because '9' sorts below '@'.
TEST(MailboxStore, AnOwnersMailboxesComeInNaturalOrderAndFollowEveryChange) {
  Fixture f;
  for (const char* local : {"box10", "box2", "box100", "box1009", "box1"}) f.box(local, "x.test");
  f.box("box3", "y.test", "alicia");
  f.box("box4", "z.test", "Alice");
  EXPECT_EQ(addressesOf(*f.mail, "alice"),
            (std::vector<std::string>{"box1@x.test", "box2@x.test", "box10@x.test", "box100@x.test",
                                      "box1009@x.test"}));
  EXPECT_EQ(addressesOf(*f.mail, "alicia"), (std::vector<std::string>{"box3@y.test"}));
  EXPECT_TRUE(addressesOf(*f.mail, "nobody").empty());
  // A mailbox saved, moved to another owner or removed shows in the next list.
  f.box("box5", "x.test");
  ASSERT_TRUE(f.mail->Delete("box2@x.test"));
  // The same local part now belongs to another owner in another domain, so it must leave alice's
  // list and appear in alicia's, before box3.
  f.box("box2", "y.test", "alicia");
  ASSERT_TRUE(f.mail->Delete("box100@x.test"));
  EXPECT_EQ(
      addressesOf(*f.mail, "alice"),
      (std::vector<std::string>{"box1@x.test", "box5@x.test", "box10@x.test", "box1009@x.test"}));
  EXPECT_EQ(addressesOf(*f.mail, "alicia"),
            (std::vector<std::string>{"box2@y.test", "box3@y.test"}));
  // A record that does not decode leaves the others listed.
  f.corrupt(kMailboxKind, "bad_at_x.test");
  EXPECT_EQ(addressesOf(*f.mail, "alicia"),
            (std::vector<std::string>{"box2@y.test", "box3@y.test"}));
}

TEST(MailboxStore, CorruptRecordIsSkippedButGetReportsIt) {
  Fixture f;
  f.box("info", "good.test");
  f.corrupt(kMailboxKind, "bad_at_bad.test");
  auto all = f.mail->List();
  ASSERT_TRUE(all);
  EXPECT_EQ(addresses(*all), (std::vector<std::string>{"info@good.test"}));
  // The domain list skips the unreadable record as well, so bad.test does not show up through its
  // file name.
  EXPECT_EQ(f.mail->Domains(), (std::vector<std::string>{"good.test"}));
  EXPECT_FALSE(f.mail->Get("bad@bad.test"));
}

TEST(MailboxStore, DomainsAreDistinctAndEmptyOnEmptyStore) {
  Fixture f;
  EXPECT_TRUE(f.mail->Domains().empty());
  auto all = f.mail->List();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  f.box("a", "x.test");
  f.box("b", "x.test");
  f.box("a", "w.test");
  // Three mailboxes in two domains give two names, sorted, although x.test was saved first.
  EXPECT_EQ(f.mail->Domains(), (std::vector<std::string>{"w.test", "x.test"}));
}

TEST(MailDomainStore, ByOwnerSortedAndCorruptSkipped) {
  Fixture f;
  for (auto [domain, owner] : std::vector<std::pair<std::string, std::string>>{
           {"b.test", "alice"}, {"a.test", "alice"}, {"c.test", "bob"}}) {
    model::MailDomain d;
    d.Domain = domain;
    d.Owner = owner;
    ASSERT_TRUE(state::Save(*f.store, kDomainKind, domain, d));
  }
  f.corrupt(kDomainKind, "broken.test");
  // Four records are on disk and one does not decode, which leaves three.
  EXPECT_EQ(f.mail->AllDomains().size(), 3u);
  auto mine = f.mail->ListDomainsByOwner("alice");
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].Domain, "a.test");
  EXPECT_EQ(mine[1].Domain, "b.test");
}

TEST(MailboxStore, AnAddressIsSavedOnlyInAMailDomainOfItsOwner) {
  Fixture f;
  config::Config c;
  c.Panel.Hostname = "panel.host.test";
  // Capitals here and the trailing dot on the webmail host are deliberate: the cases below write
  // these names in lower case without a dot.
  c.Mail.Hostname = "Mail.Host.test";
  c.Webmail.Host = "webmail.host.test.";
  f.cfg.Set(c);
  f.box("info", "alice.test", "alice");
  f.fwd("sales", "alice.test", "alice");
  f.ownDomain("bob.test", "bob");
  f.ownDomain("mail.host.test", "admin");
  // A mail domain with no owner: the cases below let admin save addresses in it and refuse bob.
  model::MailDomain shared;
  shared.Domain = "shared.test";
  ASSERT_TRUE(state::Save(*f.store, kDomainKind, shared.Domain, shared));
  struct Case {
    std::string name, address, domain, owner;
    bool ok;
  } cases[] = {
      {"an edit by its owner", "info@alice.test", "alice.test", "alice", true},
      {"a new address of the owner", "new@alice.test", "alice.test", "alice", true},
      {"another account's domain", "x@Alice.test", "Alice.test", "bob", false},
      {"another account's mailbox", "info@alice.test", "alice.test", "bob", false},
      {"another account's forwarder", "sales@alice.test", "alice.test", "bob", false},
      {"an own domain", "info@bob.test", "bob.test", "bob", true},
      {"an address of another domain than the record's", "sales@alice.test", "bob.test", "bob",
       false},
      {"a domain with no mail domain here", "info@carol.test", "carol.test", "bob", false},
      {"the mail host name", "root@mail.host.test", "mail.host.test", "bob", false},
      {"the panel's host name", "root@panel.host.test", "panel.host.test", "bob", false},
      {"the webmail host name", "root@webmail.host.test", "webmail.host.test", "bob", false},
      {"the mail host name for the administrator", "root@mail.host.test", "mail.host.test", "admin",
       true},
      {"a domain of no account for the administrator", "info@shared.test", "shared.test", "admin",
       true},
      {"a domain of no account for an account", "info@shared.test", "shared.test", "bob", false},
  };
  // The cases share one store and run in order. Each tries a mailbox and then a forwarder of the
  // same address, and both must get the same answer, so a mailbox does not block a forwarder of
  // its own name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Mailbox b;
    b.Address = c.address;
    b.Domain = c.domain;
    b.Owner = c.owner;
    EXPECT_EQ(f.mail->Save(b).has_value(), c.ok);
    model::Forward fw;
    fw.Source = c.address;
    fw.Domain = c.domain;
    fw.Owner = c.owner;
    EXPECT_EQ(f.mail->SaveForward(fw).has_value(), c.ok);
  }
  // Bob's refused save of this address must not have touched the stored record.
  auto got = f.mail->Get("info@alice.test");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Owner, "alice");
  auto host = f.mail->GetForward("root@mail.host.test");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->Owner, "admin");
}

// SaveDomain compares names after normalising them: "ALICE.test" is alice's domain and is refused
// to bob, and "Bob.test." is accepted as bob.test.
TEST(MailDomainStore, ADomainIsSavedOnlyWhereNoOneElseHoldsIt) {
  Fixture f;
  config::Config c;
  c.Mail.Hostname = "mail.host.test";
  f.cfg.Set(c);
  f.ownDomain("alice.test", "alice");
  struct Case {
    std::string name, domain, owner;
    bool ok;
  } cases[] = {
      {"a new domain", "Bob.test.", "bob", true},
      {"the owner's own again", "alice.test", "alice", true},
      {"another account's", "ALICE.test", "bob", false},
      {"the mail host name", "mail.host.test", "bob", false},
      {"the mail host name for the administrator", "mail.host.test", "admin", true},
      {"no host name", "../x", "bob", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::MailDomain md;
    md.Domain = c.domain;
    md.Owner = c.owner;
    EXPECT_EQ(f.mail->SaveDomain(md).has_value(), c.ok);
  }
  auto alice = state::Load<model::MailDomain>(*f.store, kDomainKind, "alice.test");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->Owner, "alice");
  // Loading by the lower-case name without the dot shows that the record's name was normalised;
  // the next check shows the same for the field inside it.
  auto bob = state::Load<model::MailDomain>(*f.store, kDomainKind, "bob.test");
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->Domain, "bob.test");
}

TEST(ForwardStore, CrudAndByteOrder) {
  Fixture f;
  f.fwd("b", "x.test");
  f.fwd("B", "w.test", "bob");
  f.fwd("a", "x.test");
  f.corrupt(kForwardKind, "junk_at_x.test");
  auto all = f.mail->ListForwards();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Source, "B@w.test");
  EXPECT_EQ((*all)[1].Source, "a@x.test");
  EXPECT_EQ(f.mail->CountForwardsByOwner("alice"), 2u);
  EXPECT_TRUE(f.mail->ForwardExists("a@x.test"));
  auto got = f.mail->GetForward("a@x.test");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Dests, (std::vector<std::string>{"dest@elsewhere.test"}));
  EXPECT_TRUE(f.mail->DeleteForward("a@x.test"));
  // Deleting a forwarder that is already gone still succeeds, so a repeated delete is no error.
  EXPECT_TRUE(f.mail->DeleteForward("a@x.test"));
  EXPECT_FALSE(f.mail->ForwardExists("a@x.test"));
}

TEST(DomainSets, LocalAndForwardOnly) {
  Fixture f;
  f.fwd("a", "both.test");
  f.fwd("b", "both.test");
  f.box("info", "both.test");
  f.fwd("x", "fwdonly.test");
  f.box("info", "boxonly.test");
  // Its mode is one this server takes mail for, so only the lack of mailboxes and forwarders keeps
  // it out of the lists below.
  model::MailDomain bare;
  bare.Domain = "bare.test";
  bare.Mode = "server";
  ASSERT_TRUE(state::Save(*f.store, kDomainKind, "bare.test", bare));
  // A domain is local when it has a mailbox or a forwarder. both.test has one mailbox and two
  // forwarders and is still listed once.
  EXPECT_EQ(f.mail->LocalDomains(),
            (std::vector<std::string>{"both.test", "boxonly.test", "fwdonly.test"}));
  EXPECT_EQ(f.mail->ForwardOnlyDomains(), (std::vector<std::string>{"fwdonly.test"}));
  EXPECT_EQ(f.mail->ForwardDomains(), (std::vector<std::string>{"both.test", "fwdonly.test"}));

  // A domain whose mail is handled elsewhere keeps its mailboxes and forwarders, but this
  // server no longer takes its mail; switched back, it does again.
  struct Case {
    const char* mode;
    bool local;
  } cases[] = {{"external", false}, {"off", false}, {"", false}, {"own", true}, {"server", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto md = state::Load<model::MailDomain>(*f.store, kDomainKind, "both.test");
    ASSERT_TRUE(md);
    md->Mode = c.mode;
    ASSERT_TRUE(state::Save(*f.store, kDomainKind, "both.test", *md));
    std::vector<std::string> local = f.mail->LocalDomains();
    EXPECT_EQ(std::find(local.begin(), local.end(), "both.test") != local.end(), c.local);
    // Only both.test changes mode, so the other two domains stay: 3 names with it, 2 without.
    EXPECT_EQ(local.size(), c.local ? 3u : 2u);
    EXPECT_TRUE(f.mail->Exists("info@both.test"));
  }
}

// Whether hash ("{CRYPT}$6$...") is the SHA-512 crypt of password, as the mail server checks it.
bool verifies(const std::string& hash, const std::string& password) {
  // The scheme prefix is Dovecot's and unknown to crypt. What remains serves as the setting too,
  // since crypt reads the method and salt from its start. The hash must be at least as long as the
  // prefix, or substr throws.
  std::string stored = hash.substr(std::strlen("{CRYPT}"));
  // crypt_r needs this structure zeroed before its first use, and the string it returns may lie
  // inside it, so the comparison is made before data goes out of scope.
  crypt_data data{};
  const char* again = crypt_r(password.c_str(), stored.c_str(), &data);
  return again != nullptr && stored == again;
}

TEST(HashPassword, SaltedSha512CryptThatVerifies) {
  auto a = HashPassword("correct horse");
  auto b = HashPassword("correct horse");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  // Equal passwords must give different hashes, because each call draws its own salt.
  EXPECT_NE(*a, *b);
  for (const std::string* h : {&*a, &*b}) {
    EXPECT_TRUE(h->starts_with("{CRYPT}$6$")) << *h;
    EXPECT_TRUE(verifies(*h, "correct horse"));
    EXPECT_FALSE(verifies(*h, "correct horsE"));
  }
  // Characters the password file's format cares about elsewhere are only hashed.
  auto odd = HashPassword("p:a s{s}$6$\t\"'");
  ASSERT_TRUE(odd);
  EXPECT_TRUE(verifies(*odd, "p:a s{s}$6$\t\"'"));
}

// Dovecot, which reads the password file, accepts the hash (doveadm pw -t).
TEST(HashPassword, DovecotVerifiesIt) {
  // Skipping ends the test here, so hosts without Dovecot's tool still pass.
  if (::access("/usr/bin/doveadm", X_OK) != 0) GTEST_SKIP() << "no doveadm";
  auto h = HashPassword("s3cret pass");
  ASSERT_TRUE(h);
  auto ok = system::RunOutput("doveadm", {"pw", "-t", *h, "-p", "s3cret pass"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_NE(ok->find("(verified)"), std::string::npos) << *ok;
  // A wrong password has to make the command fail; otherwise the match above would prove little.
  EXPECT_FALSE(system::RunOutput("doveadm", {"pw", "-t", *h, "-p", "wrong"}));
}

TEST(HashPassword, RefusesLineBreaksAndNul) {
  // The last case gives its length, 7, because a string built from the bare literal would end at
  // the NUL. crypt takes C strings and would stop there too, so "sec" alone would match a hash of
  // that password.
  struct Case {
    std::string name;
    std::string password;
  } cases[] = {
      {"line feed", "first\nsecond"},
      {"carriage return", "first\rsecond"},
      {"trailing line feed", "secret\n"},
      {"nul", std::string("sec\0ret", 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = HashPassword(c.password);
    // Must be an ASSERT: reading the error below is only valid when there is no value.
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().message().starts_with("hash password: ")) << h.error().message();
  }
}

}  // namespace
}  // namespace panel::mail
