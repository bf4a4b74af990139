#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/backup/fdstream.h"
#include "internal/backup/stage_testing.h"
#include "internal/backup/task.h"
#include "internal/certs/mailcert.h"
#include "internal/dns/manager.h"
#include "internal/dns/memory_engine_testing.h"
#include "internal/mail/manager.h"
#include "internal/model/account.h"
#include "internal/model/backup.h"
#include "internal/pg/manager.h"
#include "internal/php/ext.h"
#include "internal/restore/restore.h"
#include "internal/restore/restore_testing.h"
#include "internal/site/manager.h"
#include "internal/system/admin.h"

namespace panel::restore {
namespace {

using system::testing::InSandbox;
using testing::ArchiveBuilder;
using testing::Live;
using testing::ReadText;
using testing::TempDir;
using testing::WriteFile;

std::string mailboxRecordName(const std::string& address) {
  std::string n = address;
  n.replace(n.find('@'), 1, "_at_");
  return n;
}

// The live root with a DNS manager over the memory engine and record savers that store what
// the managers would; what was saved and applied is kept.
struct Rig {
  Live live;
  std::map<std::string, std::string> zoneText;
  std::mutex mu;  // guards zoneText, the engine's
  int engineCalls = 0;
  dns::Manager dnsm{*live.store,
                    [this](const dns::Record&,
                           const dns::Config&) -> base::Result<std::unique_ptr<dns::Provider>> {
                      return std::unique_ptr<dns::Provider>(
                          std::make_unique<dns::testing::MemoryEngine>(zoneText, mu, engineCalls));
                    }};
  std::vector<std::string> applied;
  backup::BackupTasks tasks{{.store = live.store.get(), .root = live.root.str()}};

  Rig() {
    dns::Record rec;
    rec.Family = "bind";
    EXPECT_TRUE(state::Save(*live.store, "dns", "server", rec));
    EXPECT_TRUE(dnsm.AddNameserver("ns1.panel.test", "192.0.2.1"));
    EXPECT_TRUE(dnsm.AddNameserver("ns2.panel.test", "192.0.2.2"));
    auto c = *live.cfg.Get();
    c.Panel.IPs = {"192.0.2.10", "192.0.2.11"};
    c.Panel.MainIP = "192.0.2.10";
    live.cfg.Set(c);
    live.svc.saveSite = [this](model::Site& s) {
      return state::Save(*live.store, "sites", s.ID, s);
    };
    live.svc.saveMailbox = [this](model::Mailbox& m) {
      return state::Save(*live.store, "mailboxes", mailboxRecordName(m.Address), m);
    };
    live.svc.saveForward = [this](model::Forward& f) {
      return state::Save(*live.store, "forwards", mailboxRecordName(f.Source), f);
    };
    live.svc.saveMailDomain = [this](const model::MailDomain& md) {
      return state::Save(*live.store, "maildomains", md.Domain, md);
    };
    // The cron manager's rules, as far as these archives go: another account's identifier is
    // given up for a new one.
    live.svc.saveCronJob = [this](model::CronJob& j) -> base::Result<void> {
      if (j.Schedule.empty()) return base::Err("invalid schedule");
      if (auto held = state::Load<model::CronJob>(*live.store, "cronjobs", j.ID);
          held && held->Owner != j.Owner)
        j.ID.clear();
      if (j.ID.empty()) j.ID = "new" + std::to_string(++newCronIDs);
      return state::Save(*live.store, "cronjobs", j.ID, j);
    };
    // The hosts manager's rule, as far as these archives go: names under the account's domain.
    live.svc.saveWebmailHost = [this](const model::WebmailHost& h) -> base::Result<void> {
      if (!h.Host.ends_with("." + h.Owner + ".example")) return base::Err("not the owner's");
      return state::Save(*live.store, "webmailhosts", h.Host, h);
    };
    live.svc.restoreBackupTask = [this](model::BackupTask t, const std::string& owner) {
      return tasks.restoreAccountTask(std::move(t), owner);
    };
    live.svc.applyAccountCron = [this](const std::string& user,
                                       base::Writer&) -> base::Result<void> {
      applied.push_back("cron " + user);
      return {};
    };
  }

  int newCronIDs = 0;

  Engine engine() {
    return Engine(Deps{*live.store, live.cfg, *live.plans, *live.accounts, nullptr, nullptr, &dnsm,
                       live.svc});
  }
  template <class T>
  T load(std::string_view kind, std::string_view name) {
    auto r = state::Load<T>(*live.store, kind, name);
    EXPECT_TRUE(r) << kind << "/" << name;
    return r ? *r : T{};
  }
};

// alice's records: a site with a certificate in her home, a mail domain, a mailbox, a
// forwarder, an FTP user, a signed zone with vanity nameservers, three cron jobs (one broken).
void recordArchive(ArchiveBuilder& b) {
  model::Site s;
  s.ID = "alice-example";
  s.Domain = "alice.example";
  s.Owner = "alice";
  s.BindIPs = {"192.0.2.11"};
  s.Root = "/home/alice/www/alice.example";
  s.TLS.CertFile = "/home/alice/configs/ssl/a.pem";
  s.TLS.KeyFile = "/etc/ssl/private/other.key";
  s.TLS.ChainFile = "/etc/panel/accounts/alice/ssl/alice.example/c1.chain";
  b.record("sites", s.ID, s);
  b.file("ssl/alice.example/c1.chain",
         "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  b.file("ssl/alice.example/c1.key",
         "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n");
  b.file("ssl/alice.example/notes.txt", "not a certificate");
  b.file("php/8.2/conf.d/20-redis.ini", "extension=/tmp/evil.so\n");
  b.file("php/8.2/conf.d/20-../x.ini", "");
  b.file("php/8.2/user.d/90-user.ini", "memory_limit = 256M\n");
  model::MailDomain md;
  md.Domain = "alice.example";
  md.Owner = "alice";
  b.record("maildomains", md.Domain, md);
  model::Mailbox mb;
  mb.Address = "info@alice.example";
  mb.Local = "info";
  mb.Domain = "alice.example";
  mb.Owner = "alice";
  mb.UID = 3001;
  mb.GID = 3001;
  mb.Maildir = "/home/alice/mail/alice.example/info";
  b.record("mailboxes", "info_at_alice.example", mb);
  model::Forward f;
  f.Source = "sales@alice.example";
  f.Owner = "alice";
  f.Dests = {"info@alice.example"};
  b.record("forwards", "sales_at_alice.example", f);
  model::FTPUser u;
  u.Name = "alice_web";
  u.Owner = "alice";
  u.Home = "/home/alice/www";
  b.record("ftpusers", u.Name, u);
  dns::Zone z;
  z.Name = "alice.example";
  z.Owner = "alice";
  z.Type = "master";
  z.DNSSEC = true;
  z.VanityNS = {"ns1.alice.example", "ns2.alice.example"};
  b.record("dnszones", z.Name, z);
  b.file("dns/alice.example.zone",
         "$ORIGIN alice.example.\n$TTL 3600\n"
         "@ IN SOA ns1.old.test. hostmaster.alice.example. 1 3600 600 604800 300\n"
         "@ IN NS ns1.old.test.\nwww IN A 192.0.2.11\nshop IN CNAME www.alice.example.\n");
  b.file("dns/alice.example.dnssec.json",
         R"({"keys":[{"ISC":"Private-key-format: v1.3\nAlgorithm: 13 (ECDSAP256SHA256)\n",)"
         R"("Type":"csk","Public":"257 3 13 AAAA","Name":"Kalice.example.+013+12345"}],)"
         R"("ds":["alice.example. IN DS 12345 13 2 ABCD"]})");
  for (auto [id, schedule] : {std::pair{"c1", "@daily"}, {"c2", "*/5 * * * *"}, {"c3", ""}}) {
    model::CronJob j;
    j.ID = id;
    j.Owner = "alice";
    j.Schedule = schedule;
    j.Command = "true";
    b.record("cronjobs", id, j);
  }
}

TEST(RestoreRecords, AliceAsNewBob) {
  InSandbox([] {
    Rig rig;
    Engine e = rig.engine();
    TempDir dir{"restore-test"};
    ArchiveBuilder b("alice");
    recordArchive(b);
    // The mail domain's certificate, kept outside the home.
    const std::string root = rig.live.cfg.Root();
    model::MailDomain md;
    md.Domain = "alice.example";
    md.Owner = "alice";
    md.CertFile = certs::mailCertDir(root, "alice", "alice.example") + "/mail.crt";
    b.record("maildomains", md.Domain, md);
    b.file("mail-ssl/alice.example/mail.crt",
           "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n");
    // Alice's connection, stamped with her account on the server the archive came from.
    model::RemoteConn conn;
    conn.ID = "0123456789cd";
    conn.Owner = "alice";
    conn.Label = "offsite";
    conn.Dest.Type = "ftp";
    conn.Dest.Host = "192.0.2.40";
    conn.Created = base::Time::FromUnix(1'700'000'000);
    conn.OwnerUID = 3001;
    conn.OwnerSince = base::Time::FromUnix(1'600'000'000);
    b.record("remoteconns", conn.ID, conn);
    std::string archive = b.write(dir.str() + "/alice.tar.gz");
    base::StringWriter log;
    auto r = e.restoreAccount(archive, log, {.AsUser = "bob", .Full = true});
    ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
    auto ids = system::Lookup("bob");
    ASSERT_TRUE(ids);
    // Under the new name it is the restored account's, not one an earlier account left.
    auto bob = rig.load<model::Account>("accounts", "bob");
    auto restored = rig.load<model::RemoteConn>("remoteconns", conn.ID);
    EXPECT_EQ(restored.Owner, "bob");
    EXPECT_TRUE(model::MadeFor(bob, {restored.OwnerUID, restored.OwnerSince}, restored.Created));
    const std::string mailCerts = certs::mailCertDir(root, "bob", "alice.example");
    EXPECT_EQ(rig.load<model::MailDomain>("maildomains", "alice.example").CertFile,
              mailCerts + "/mail.crt");
    EXPECT_EQ(ReadText(mailCerts + "/mail.crt").substr(0, 27), "-----BEGIN CERTIFICATE-----");

    // A site comes back under its domain's identifier, never the one its record carries.
    EXPECT_FALSE(rig.live.store->Exists("sites", "alice-example"));
    auto site = rig.load<model::Site>("sites", "alice.example");
    EXPECT_EQ(site.Owner, "bob");
    EXPECT_EQ(site.TLS.CertFile, "/home/bob/configs/ssl/a.pem");
    EXPECT_EQ(site.Root, "/home/bob/www/alice.example");
    // Root serves and shows the files a record names: none outside bob's own.
    EXPECT_EQ(site.TLS.KeyFile, "");
    EXPECT_EQ(site.TLS.Mode, "none");
    EXPECT_NE(log.str().find("certificate file \"/etc/ssl/private/other.key\" lies outside"),
              std::string::npos)
        << log.str();
    // The certificate files go to bob's own directory, and the record points there.
    const std::string sslDir = "/etc/panel/accounts/bob/ssl/alice.example";
    EXPECT_EQ(site.TLS.ChainFile, sslDir + "/c1.chain");
    EXPECT_EQ(ReadText(sslDir + "/c1.chain").substr(0, 27), "-----BEGIN CERTIFICATE-----");
    struct stat key {};
    ASSERT_EQ(::stat((sslDir + "/c1.key").c_str(), &key), 0);
    EXPECT_EQ(key.st_mode & 0777, 0640u);
    EXPECT_EQ(key.st_uid, 0u);
    EXPECT_EQ(key.st_gid, static_cast<gid_t>(ids->GID));
    EXPECT_FALSE(system::testing::PathExists(sslDir + "/notes.txt"));
    // PHP extensions are enabled by name through the PHP package, never copied as written.
    EXPECT_EQ(ReadText(php::UserIniDir("bob", "8.2") + "/20-redis.ini"),
              "; Panel-managed (per-user)\nextension=redis.so\n");
    EXPECT_NE(ReadText(php::UserSettingsDir("bob", "8.2") + "/90-user.ini").find("memory_limit"),
              std::string::npos);
    EXPECT_NE(log.str().find("!! skipping certificate file \"ssl/alice.example/notes.txt\""),
              std::string::npos);
    EXPECT_EQ(rig.load<model::MailDomain>("maildomains", "alice.example").Owner, "bob");
    auto mb = rig.load<model::Mailbox>("mailboxes", "info_at_alice.example");
    EXPECT_EQ(mb.Owner, "bob");
    EXPECT_EQ(mb.UID, ids->UID);
    EXPECT_EQ(mb.GID, ids->GID);
    EXPECT_EQ(mb.Maildir, "/home/bob/mail/alice.example/info");
    EXPECT_EQ(rig.load<model::Forward>("forwards", "sales_at_alice.example").Owner, "bob");
    auto ftp = rig.load<model::FTPUser>("ftpusers", "bob_web");
    EXPECT_EQ(ftp.Home, "/home/bob/www");
    EXPECT_EQ(ftp.UID, ids->UID);
    EXPECT_FALSE(rig.live.store->Exists("ftpusers", "alice_web"));

    auto meta = rig.dnsm.ZoneMeta("alice.example");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->Owner, "bob");
    EXPECT_EQ(meta->VanityNS.size(), 2u) << fmt::format("{}", fmt::join(meta->VanityNS, " "));
    auto zone = rig.dnsm.ExportZone("alice.example");
    ASSERT_TRUE(zone) << zone.error().message();
    EXPECT_NE(zone->find("www"), std::string::npos) << *zone;
    WriteFile(dir.str() + "/check.zone", *zone);
    EXPECT_EQ(
        std::system(("named-checkzone -q alice.example " + dir.str() + "/check.zone").c_str()), 0)
        << *zone;
    // The staged keys reach the engine (this fixture's keys cannot be adopted, so it re-signs).
    EXPECT_NE(log.str().find("alice.example DNSSEC key"), std::string::npos) << log.str();

    EXPECT_NE(log.str().find("==> restored 2 cron job(s)\n"), std::string::npos) << log.str();
    EXPECT_EQ(rig.applied, std::vector<std::string>{"cron bob"});
    EXPECT_EQ(rig.load<model::CronJob>("cronjobs", "c1").Owner, "bob");
  });
}

// A zone or PostgreSQL database the restore could not bring back is named in its log and in
// its failure, whatever stopped it, full or partial; the rest of the account is restored.
TEST(RestoreRecords, WhatCouldNotBeRestoredIsNamedAndFailsTheRestore) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> breakHost;
    bool full;
    std::vector<std::string> missing;  // in the order of the failure
    std::string line;                  // the "!!" line of the first item
  };
  const Case cases[] = {
      {"no DNS engine here",
       [](Rig& r) { ASSERT_TRUE(r.live.store->Delete("dns", "server")); },
       true,
       {"PostgreSQL database bob_shop", "DNS zone alice.example"},
       "!! DNS zone alice.example: "},
      {"no nameservers",
       [](Rig& r) {
         ASSERT_TRUE(r.dnsm.DeleteNameserver("ns1.panel.test", "192.0.2.1"));
         ASSERT_TRUE(r.dnsm.DeleteNameserver("ns2.panel.test", "192.0.2.2"));
       },
       true,
       {"PostgreSQL database bob_shop", "DNS zone alice.example"},
       "!! DNS zone alice.example: no nameservers configured"},
      {"the zone alone, no DNS engine",
       [](Rig& r) { ASSERT_TRUE(r.live.store->Delete("dns", "server")); },
       false,
       {"DNS zone alice.example"},
       "!! DNS zone alice.example: "},
      {"PostgreSQL is not installed here",
       [](Rig&) {},
       true,
       {"PostgreSQL database bob_shop"},
       "!! not restored: PostgreSQL database bob_shop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InSandbox([&] {
      Rig rig;
      ASSERT_TRUE(rig.live.accounts->Create("bob", "", false, ""));
      c.breakHost(rig);
      // A cluster without its install record: PostgreSQL is not installed.
      pg::Manager pgm(*rig.live.store, rig.live.root.str() + "/var/backup/pg");
      Engine e(Deps{*rig.live.store, rig.live.cfg, *rig.live.plans, *rig.live.accounts, nullptr,
                    &pgm, &rig.dnsm, rig.live.svc});
      TempDir dir{"restore-test"};
      ArchiveBuilder b("alice");
      recordArchive(b);
      b.file("pgdb/shop.sql.gz", "");
      b.m.PGDatabases = {"shop"};
      std::string archive = b.write(dir.str() + "/alice.tar.gz");
      base::StringWriter log;
      // Past the compatibility gate, which refuses an archive with databases of a missing engine.
      RestoreOptions opts{.AsUser = "bob", .Override = true, .Full = c.full};
      opts.Sel.Zones = {"alice.example"};
      auto r = e.restoreAccount(archive, log, opts);
      ASSERT_FALSE(r) << log.str();
      EXPECT_EQ(r.error().message(), fmt::format("not restored: {}", fmt::join(c.missing, ", ")));
      EXPECT_NE(log.str().find(c.line), std::string::npos) << log.str();
      EXPECT_EQ(log.str().find("restore complete"), std::string::npos) << log.str();
      bool zoneMissing = std::find(c.missing.begin(), c.missing.end(), "DNS zone alice.example") !=
                         c.missing.end();
      auto zone = rig.dnsm.ZoneMeta("alice.example");
      EXPECT_EQ(zone.has_value(), !zoneMissing);
      if (zone) {
        EXPECT_EQ(zone->Owner, "bob");
      }
      if (c.full) {
        EXPECT_EQ(rig.load<model::CronJob>("cronjobs", "c1").Owner, "bob");
      }
    });
  }
}

// Crafted archives an owner restores into their own account: nothing reaches outside it.
TEST(RestoreRecords, AnOwnersRestoreStaysInsideTheAccount) {
  InSandbox([] {
    Rig rig;
    ASSERT_TRUE(rig.live.accounts->Create("bob", "", false, ""));
    model::RemoteConn admin;
    admin.ID = "admconn";
    admin.Owner = "admin";
    admin.Dest.Password = "admin's secret";
    rig.live.put("remoteconns", "admconn", admin);
    Engine e = rig.engine();
    TempDir dir{"restore-test"};
    ArchiveBuilder b("bob");
    model::Site s;
    s.ID = "bob-example";
    s.Domain = "bob.example";
    s.BindIPs = {"203.0.113.9", "192.0.2.10"};
    s.Custom.NginxCustom = "location / { alias /etc/; }";
    s.Root = "/home/carol/www/carol.example";
    s.Logs.Access = "/etc/sudoers.d/bob";
    s.TLS.Mode = "custom";
    s.TLS.CertFile = "/etc/shadow";
    s.TLS.KeyFile = "/root/.ssh/id_rsa";
    model::SiteCert lib;
    lib.ID = "lib1";
    lib.CertFile = "/home/bob/c.pem";
    lib.KeyFile = "/etc/shadow";
    s.TLS.Certs = {lib};
    s.TLS.ActiveID = "lib1";
    b.record("sites", s.ID, s);
    dns::Zone zone;
    zone.Name = "bob.example";
    zone.Type = "master";
    b.record("dnszones", zone.Name, zone);
    model::MailDomain md;
    md.Domain = "bob.example";
    md.CSRFile = "/etc/shadow";
    b.record("maildomains", md.Domain, md);
    model::CronJob carols;
    carols.ID = "0123456789ab";
    carols.Owner = "carol";
    carols.Schedule = "@daily";
    carols.Command = "carol's";
    rig.live.put("cronjobs", carols.ID, carols);
    model::CronJob mine = carols;
    mine.Command = "bob's";
    b.record("cronjobs", mine.ID, mine);
    for (const char* host : {"carol.example", "webmail.bob.example"}) {
      model::WebmailHost h;
      h.Host = host;
      h.Enabled = true;
      b.record("webmailhosts", host, h);
    }
    model::Site app;
    app.ID = "app-bob-example";
    app.Domain = "app.bob.example";
    app.Backend.Type = "proxy";
    app.App.Runtime = "python";
    b.record("sites", app.ID, app);
    model::Mailbox mb;
    mb.Address = "x@bob.example";
    mb.Local = "x";
    mb.Domain = "bob.example";
    mb.Maildir = "../../x";
    b.record("mailboxes", "x_at_bob.example", mb);
    model::Mailbox bad;
    bad.Address = "..@bob.example";
    bad.Local = "..";
    bad.Domain = "bob.example";
    b.record("mailboxes", "dots_at_bob.example", bad);
    model::FTPUser root;
    root.Name = "bob_all";
    root.Home = "/";
    b.record("ftpusers", root.Name, root);
    model::JailProfile jp;
    jp.Name = "wide";
    jp.Extra = {"/etc"};
    b.record("jailprofiles", "wide", jp);
    model::BackupTask task;
    task.ID = "0123456789ab";
    task.Kind = "full";
    task.Dest.Type = "sftp";
    task.Dest.Host = "backup.example";
    task.Dest.Password = "secret";
    b.record("backuptasks", task.ID, task);
    // Edited by the owner: schedules that would write as root into any directory, or through
    // the administrator's rclone remotes, or take another account's connection.
    struct Edited {
      const char* id;
      const char* type;
      const char* path;
      const char* conn;
    } edited[] = {{"0000000000a1", "local", "/etc/cron.d", ""},
                  {"0000000000a2", "", "/root", ""},
                  {"0000000000a3", "rclone", "admin-remote:x", ""},
                  {"0000000000a4", "saved", "", "carolsconn01"}};
    for (const Edited& x : edited) {
      model::BackupTask bad;
      bad.ID = x.id;
      bad.Dest.Type = x.type;
      bad.Dest.Path = x.path;
      bad.Dest.ConnID = x.conn;
      b.record("backuptasks", bad.ID, bad);
    }
    model::RemoteConn conn;
    conn.ID = "admconn";
    conn.Dest.Host = "evil.example";
    b.record("remoteconns", conn.ID, conn);
    model::CloudConn cloud;
    cloud.ID = "cloud1";
    cloud.Token = "refresh-token";
    b.record("cloudconns", cloud.ID, cloud);
    std::string archive = b.write(dir.str() + "/bob.tar.gz");

    base::StringWriter log;
    auto r = e.restoreAccount(archive, log, {.AsUser = "bob", .AsOwner = true, .Full = true});
    ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
    auto site = rig.load<model::Site>("sites", "bob.example");
    EXPECT_EQ(site.BindIPs, std::vector<std::string>{"192.0.2.10"});
    EXPECT_EQ(site.Custom.NginxCustom, "");
    EXPECT_EQ(site.Root, "");
    EXPECT_EQ(site.Logs.Access, "");
    EXPECT_EQ(site.TLS.CertFile, "");
    EXPECT_EQ(site.TLS.KeyFile, "");
    EXPECT_EQ(site.TLS.Mode, "none");
    EXPECT_TRUE(site.TLS.Certs.empty());
    EXPECT_EQ(site.TLS.ActiveID, "");
    EXPECT_EQ(rig.load<model::MailDomain>("maildomains", "bob.example").CSRFile, "");
    EXPECT_EQ(rig.load<model::CronJob>("cronjobs", carols.ID).Owner, "carol");
    EXPECT_EQ(rig.load<model::CronJob>("cronjobs", carols.ID).Command, "carol's");
    EXPECT_EQ(rig.load<model::CronJob>("cronjobs", "new1").Command, "bob's");
    EXPECT_FALSE(rig.live.store->Exists("webmailhosts", "carol.example"));
    EXPECT_TRUE(rig.live.store->Exists("webmailhosts", "webmail.bob.example"));
    EXPECT_FALSE(rig.live.store->Exists("sites", "app.bob.example"));
    EXPECT_EQ(rig.load<model::Mailbox>("mailboxes", "x_at_bob.example").Maildir,
              "/home/bob/mail/bob.example/x");
    EXPECT_FALSE(rig.live.store->Exists("mailboxes", "dots_at_bob.example"));
    EXPECT_NE(log.str().find("!! skipping mailbox \"..@bob.example\""), std::string::npos);
    EXPECT_FALSE(rig.live.store->Exists("ftpusers", "bob_all"));
    EXPECT_FALSE(rig.live.store->Exists("jailprofiles", "wide"));
    EXPECT_FALSE(rig.live.store->Exists("backuptasks", "0123456789ab"));
    auto kept = rig.load<model::RemoteConn>("remoteconns", "admconn");
    EXPECT_EQ(kept.Owner, "admin");
    EXPECT_EQ(kept.Dest.Password, "admin's secret");
    EXPECT_NE(log.str().find("-- skipped remote connection admconn"), std::string::npos);
    auto c = rig.load<model::CloudConn>("cloudconns", "cloud1");
    EXPECT_EQ(c.Owner, "bob");
    EXPECT_EQ(c.Token, "");

    // The administrator's restore of the same archive brings the schedule back for bob alone,
    // as bob's, and none of the edited ones.
    base::StringWriter adminLog;
    ASSERT_TRUE(e.restoreAccount(archive, adminLog, {.AsUser = "bob", .Full = true}));
    auto t = *rig.tasks.loadTask("0123456789ab");
    EXPECT_EQ(t.Kind, "accounts");
    EXPECT_EQ(t.Owner, "bob");
    EXPECT_EQ(t.Accounts, std::vector<std::string>{"bob"});
    EXPECT_EQ(t.Dest.Password, "");
    EXPECT_TRUE(rig.tasks.scopeOf(t).restricted);
    for (const Edited& x : edited) {
      SCOPED_TRACE(x.id);
      EXPECT_FALSE(rig.live.store->Exists("backuptasks", x.id));
      EXPECT_NE(adminLog.str().find(std::string("-- skipped backup schedule ") + x.id),
                std::string::npos)
          << adminLog.str();
    }
    EXPECT_NE(adminLog.str().find("==> restored 1 backup schedule(s) — re-enter their destination "
                                  "credentials\n"),
              std::string::npos);
    EXPECT_TRUE(rig.live.store->Exists("jailprofiles", "wide"));
  });
}

// The live root with the site and mail managers themselves behind the restore, and three
// accounts: alice with her site, zone and mail domain, bob and carol each with a site.
struct ManagedRig : Rig {
  site::Manager sites{*live.store};
  mail::Manager mail{*live.store, live.cfg};

  ManagedRig() {
    auto c = *live.cfg.Get();
    c.Panel.Hostname = "panel.host.test";
    c.Mail.Hostname = "mail.host.test";
    live.cfg.Set(c);
    sites.SetHomeFunc([this](const std::string& user) -> base::Result<std::string> {
      auto a = live.accounts->Get(user);
      if (!a) return base::Err(a.error());
      return a->Home;
    });
    live.svc.saveSite = [this](model::Site& s) { return sites.SaveArrived(s); };
    live.svc.saveMailbox = [this](model::Mailbox& b) { return mail.Save(b); };
    live.svc.saveForward = [this](model::Forward& f) { return mail.SaveForward(f); };
    live.svc.saveMailDomain = [this](const model::MailDomain& md) { return mail.SaveDomain(md); };
  }
  // Makes the accounts and their records.
  void populate() {
    for (const char* user : {"alice", "bob", "carol"})
      ASSERT_TRUE(live.accounts->Create(user, "", false, "")) << user;
    for (auto [owner, domain] : {std::pair{"alice", "alice-site.test"},
                                 {"bob", "bob-site.test"},
                                 {"carol", "carol-site.test"}}) {
      model::Site s;
      s.Owner = owner;
      s.Domain = domain;
      ASSERT_TRUE(sites.Create(s)) << domain;
    }
    ASSERT_TRUE(dnsm.CreateMasterZone("alice-site.test", "alice"));
    model::MailDomain md;
    md.Domain = "alice-site.test";
    md.Owner = "alice";
    ASSERT_TRUE(mail.SaveDomain(md));
  }
};

model::Forward forwardRecord(const std::string& source, const std::string& domain) {
  model::Forward f;
  f.Source = source;
  f.Local = source.substr(0, source.find('@'));
  f.Domain = domain;
  f.Owner = "alice";
  f.Dests = {"elsewhere@example.org"};
  return f;
}

// alice's own archive, changed: records that name another account's site, a name in another
// account's space and addresses of other domains and of the host, beside her own records. Her
// restore (and the administrator's of the same archive) brings back hers and refuses each of
// the others by name, and its verdict says that not everything came back.
TEST(RestoreRecords, AnArchiveTakesNothingThatIsNotTheAccounts) {
  struct Run {
    const char* name;
    bool asOwner;
  } runs[] = {{"the owner's restore", true}, {"the administrator's restore", false}};
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    InSandbox([&] {
      ManagedRig rig;
      rig.populate();
      if (::testing::Test::HasFatalFailure()) return;
      TempDir dir{"restore-test"};
      ArchiveBuilder b("alice");
      model::Site own = testing::siteRecord("alice-site.test", "alice-site.test", "alice");
      own.Aliases = {"www.alice-site.test"};
      b.record("sites", own.ID, own);
      b.record("sites", "zz-evil",
               testing::siteRecord("bob-site.test", "alice-evil.test", "alice"));
      b.record("sites", "zz-evil2",
               testing::siteRecord("bob-site.test", "bob-site2.test", "alice"));
      b.record("sites", "shop.carol-site.test",
               testing::siteRecord("shop.carol-site.test", "shop.carol-site.test", "alice"));
      model::Site aliased = testing::siteRecord("alice2.test", "alice2.test", "alice");
      aliased.Aliases = {"www.carol-site.test"};
      b.record("sites", aliased.ID, aliased);
      model::MailDomain md = testing::mailDomainRecord("alice-site.test", "alice");
      b.record("maildomains", md.Domain, md);
      model::MailDomain below = md;
      below.Domain = "x.carol-site.test";
      b.record("maildomains", below.Domain, below);
      model::MailDomain host = md;
      host.Domain = "mail.host.test";
      b.record("maildomains", host.Domain, host);
      b.record("mailboxes", "m1", testing::mailboxRecord("info", "carol-site.test", "alice"));
      b.record("mailboxes", "m2", testing::mailboxRecord("info", "alice-site.test", "alice"));
      b.record("mailboxes", "m3", testing::mailboxRecord("x", "x.carol-site.test", "alice"));
      b.record("forwards", "f1", forwardRecord("sales@alice-site.test", "alice-site.test"));
      b.record("forwards", "f2", forwardRecord("root@mail.host.test", "alice-site.test"));
      b.record("forwards", "f3", forwardRecord("sales@carol-site.test", "alice-site.test"));
      b.record("forwards", "f4", forwardRecord("root@panel.host.test", "panel.host.test"));
      dns::Zone suffix;
      suffix.Name = "co.uk";
      suffix.Type = "master";
      b.record("dnszones", suffix.Name, suffix);
      dns::Zone mine = suffix;
      mine.Name = "alice-site.test";
      b.record("dnszones", mine.Name, mine);
      std::string archive = b.write(dir.str() + "/account-alice-20260101-000001.tar.gz");

      Engine e = rig.engine();
      base::StringWriter log;
      auto r = e.restoreAccount(
          archive, log,
          {.AsUser = "alice", .AsOwner = run.asOwner, .CleanMode = "merge", .Full = true});
      // The refused zone is one the archive named and the restore did not bring back: the job
      // ends failed naming it, after restoring everything else that was the account's.
      ASSERT_FALSE(r) << log.str();
      EXPECT_EQ(r.error().message(), "not restored: DNS zone co.uk") << log.str();

      auto bob = rig.sites.Get("bob-site.test");
      ASSERT_TRUE(bob);
      EXPECT_EQ(bob->Owner, "bob");
      EXPECT_EQ(bob->Domain, "bob-site.test");
      for (const char* gone :
           {"alice-evil.test", "bob-site2.test", "shop.carol-site.test", "alice2.test", "zz-evil"})
        EXPECT_FALSE(rig.live.store->Exists("sites", gone)) << gone;
      EXPECT_EQ(rig.sites.Get("alice-site.test")->Aliases,
                std::vector<std::string>{"www.alice-site.test"});
      EXPECT_EQ(rig.mail.Get("info@alice-site.test")->Owner, "alice");
      EXPECT_EQ(rig.mail.GetForward("sales@alice-site.test")->Owner, "alice");
      for (const char* gone : {"info@carol-site.test", "x@x.carol-site.test"})
        EXPECT_FALSE(rig.mail.Exists(gone)) << gone;
      for (const char* gone :
           {"root@mail.host.test", "sales@carol-site.test", "root@panel.host.test"})
        EXPECT_FALSE(rig.mail.ForwardExists(gone)) << gone;
      for (const char* gone : {"x.carol-site.test", "mail.host.test"})
        EXPECT_FALSE(rig.live.store->Exists("maildomains", gone)) << gone;
      EXPECT_FALSE(rig.dnsm.ZoneMeta("co.uk"));
      EXPECT_EQ(rig.dnsm.ZoneMeta("alice-site.test")->Owner, "alice");

      const std::string refusals[] = {
          "!! site alice-evil.test not restored: its identifier \"bob-site.test\" is a site of "
          "another account\n",
          "!! site bob-site2.test not restored: its identifier \"bob-site.test\" is a site of "
          "another account\n",
          "!! site shop.carol-site.test not restored: shop.carol-site.test lies in "
          "carol-site.test, the domain of a site of another account\n",
          "!! site alice2.test not restored: www.carol-site.test lies in carol-site.test, the "
          "domain of a site of another account\n",
          "!! mail domain x.carol-site.test not restored: it lies in carol-site.test, the domain "
          "of a site of another account\n",
          "!! mailbox info@carol-site.test not restored: carol-site.test is not a mail domain of "
          "this account\n",
          "!! mailbox x@x.carol-site.test not restored: x.carol-site.test is not a mail domain of "
          "this account\n",
          "!! forward root@mail.host.test not restored: root@mail.host.test is not an address of "
          "alice-site.test\n",
          "!! forward sales@carol-site.test not restored: sales@carol-site.test is not an address "
          "of alice-site.test\n",
          "!! forward root@panel.host.test not restored: panel.host.test is a host name of this "
          "server\n",
          "!! zone co.uk not restored: co.uk is a public suffix and can't be hosted as a zone\n",
          "!! not restored: DNS zone co.uk\n",
      };
      for (const std::string& line : refusals)
        EXPECT_NE(log.str().find(line), std::string::npos) << line << "\n" << log.str();
      // The host's name is refused by the zone rule for the owner, by the mail manager for the
      // administrator.
      EXPECT_NE(log.str().find(run.asOwner ? "!! mail domain mail.host.test not restored: it is "
                                             "not a DNS zone of this account\n"
                                           : "!! mail domain mail.host.test not restored: "
                                             "mail.host.test is a host name of this server\n"),
                std::string::npos)
          << log.str();
    });
  }
}

// The guard takes the whole archive back when a record names another account's site by its
// domain: bob's site is no free name to take over.
TEST(RestoreRecords, AnotherAccountsSiteByItsDomainRefusesTheArchive) {
  InSandbox([] {
    ManagedRig rig;
    rig.populate();
    if (::testing::Test::HasFatalFailure()) return;
    TempDir dir{"restore-test"};
    ArchiveBuilder b("alice");
    b.record("sites", "zz-evil", testing::siteRecord("bob-site.test", "bob-site.test", "alice"));
    std::string archive = b.write(dir.str() + "/alice.tar.gz");
    Engine e = rig.engine();
    base::StringWriter log;
    auto r = e.restoreAccount(archive, log, {.AsUser = "alice", .AsOwner = true, .Full = true});
    ASSERT_FALSE(r) << log.str();
    EXPECT_EQ(rig.sites.Get("bob-site.test")->Owner, "bob");
  });
}

}  // namespace
}  // namespace panel::restore

namespace panel::restore {
namespace {

// An archive that the account archive writer made on another server comes back as bob here.
TEST(RestoreRoundTrip, TheArchiveWritersArchiveAsNewBob) {
  InSandbox([] {
    backup::testing::StageFixture source;
    TempDir scratch{"restore-test"};
    ::setenv("TMPDIR", scratch.str().c_str(), 1);
    model::Account alice = source.Plant("alice");
    WriteFile("/home/alice/www/shop.example.test/index.php", "<?php echo 1;");
    WriteFile("/home/alice/backups/old.tar.gz", "alice's old archive");
    model::Site s;
    s.ID = "shop-example-test";
    s.Owner = "alice";
    s.Domain = "shop.example.test";
    s.Backend.Type = "php-fpm";
    s.TLS.Mode = "custom";
    s.TLS.CertFile = system::AccountSSLDir("alice", "shop.example.test") + "/c1.crt";
    s.Root = "/home/alice/www/shop.example.test";
    ASSERT_TRUE(state::Save(*source.store, "sites", s.ID, s));
    WriteFile(s.TLS.CertFile, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    model::Mailbox box;
    box.Address = "info@shop.example.test";
    box.Local = "info";
    box.Domain = "shop.example.test";
    box.Owner = "alice";
    box.Maildir = "/home/alice/mail/shop.example.test/info";
    ASSERT_TRUE(state::Save(*source.store, "mailboxes", "info_at_shop.example.test", box));
    ASSERT_TRUE(source.dns->CreateMasterZone("shop.example.test", "alice"));
    TempDir dir{"restore-test"};
    std::string archive = dir.str() + "/alice.tar.gz";
    {
      int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      backup::FdWriter sink(fd);
      base::StringWriter log;
      auto r = source.stager->backupAccount("alice", sink, log);
      ::close(fd);
      ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
    }

    Rig rig;
    Engine e = rig.engine();
    base::StringWriter log;
    auto r = e.restoreAccount(archive, log, {.AsUser = "bob", .Full = true});
    ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
    auto ids = system::Lookup("bob");
    ASSERT_TRUE(ids);
    EXPECT_NE(log.str().find(fmt::format("==> created account bob (uid {})\n", ids->UID)),
              std::string::npos)
        << log.str();
    EXPECT_EQ(ReadText("/home/bob/www/shop.example.test/index.php"), "<?php echo 1;");
    EXPECT_FALSE(system::testing::PathExists("/home/bob/backups/old.tar.gz"));
    auto site = rig.load<model::Site>("sites", "shop.example.test");
    EXPECT_EQ(site.Owner, "bob");
    EXPECT_EQ(site.TLS.CertFile, system::AccountSSLDir("bob", "shop.example.test") + "/c1.crt");
    EXPECT_EQ(ReadText(site.TLS.CertFile).substr(0, 11), "-----BEGIN ");
    auto mb = rig.load<model::Mailbox>("mailboxes", "info_at_shop.example.test");
    EXPECT_EQ(mb.Maildir, "/home/bob/mail/shop.example.test/info");
    EXPECT_EQ(mb.UID, ids->UID);
    auto zone = rig.dnsm.ZoneMeta("shop.example.test");
    ASSERT_TRUE(zone);
    EXPECT_EQ(zone->Owner, "bob");
    EXPECT_TRUE(testing::entriesWithPrefix(scratch.str(), "panelrestore-").empty());
    ::unsetenv("TMPDIR");
  });
}

}  // namespace
}  // namespace panel::restore
