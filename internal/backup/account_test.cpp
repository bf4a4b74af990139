/*
 * Tests what goes into an account's backup and what stays out, from single path rules up to whole
 * archives unpacked with host tools. plantFullAccount saves store records and real files for one
 * account. backupAccount then streams an archive of them into a sink, or buildAccountStage leaves
 * an unpacked stage folder for the test to look into. backupAccount clears its own stage away,
 * whereas a test that calls buildAccountStage removes st.Path itself. The archive tests run in a
 * sandbox because they change system users, /home and database servers.
 */
#include "internal/backup/account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "internal/backup/stage_testing.h"
#include "internal/base/file.h"
#include "internal/db/server_testing.h"
#include "internal/model/backup.h"
#include "internal/pg/cluster_testing.h"
#include "internal/sysinfo/deep_tree_testing.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::backup {
namespace {

using system::testing::ReadText;
using system::testing::WriteFile;
using testing::sh;
using testing::StageFixture;

TEST(HomeBackupExclude, LeavesOutWhatTheHostRebuildsOrTheArchiveHolds) {
  // rel is a path below the home without a leading slash, and out says whether it is dropped. Near
  // misses mark where each rule ends: backupsX only starts like backups, www/logs is not the
  // top-level logs folder, and configs/web/a/b/nginx.conf lies one folder too deep.
  struct Case {
    const char* rel;
    bool out;
  } cases[] = {
      {"backups", true},
      {"backups/account-a.tar.gz", true},
      {"backupsX", false},
      {"www/site/node_modules", true},
      {"app/__pycache__", true},
      {".cache", true},
      {"python-envs/site/bin/python", true},
      {"logs/access.log.1.gz", true},
      {"logs/access.log", false},
      {"www/logs/a.gz", false},
      {".config/systemd/user/app.service", true},
      {".config/systemd", true},
      {".config/other", false},
      {"www/app.service", true},
      {"x.socket", true},
      {"x.timer", true},
      {"configs/web/shop.example/nginx.conf", true},
      {"configs/web/shop.example/apache.conf", true},
      {"configs/web/a/b/nginx.conf", false},
      {"configs/web/shop.example/custom.conf", false},
      {"www/shop.example/index.php", false},
  };
  // One zeroed stat serves every case, so differing answers can come only from the path.
  struct stat st {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(homeBackupExclude(c.rel, st), c.out);
  }
  // Being a key in Sites is enough to drop www/ plus that domain, whatever the bool: kept.example
  // maps to false and its index.php is still left out. The name must match a whole folder, so
  // kept.example2 stays, and the fixed rules such as backups keep working beside the set.
  excludeSet ex;
  ex.Sites = {{"gone.example", true}, {"kept.example", false}};
  auto rule = homeExcludeWith(ex);
  EXPECT_TRUE(rule("www/gone.example", st));
  EXPECT_TRUE(rule("www/kept.example/index.php", st));
  EXPECT_FALSE(rule("www/kept.example2", st));
  EXPECT_TRUE(rule("backups", st));
}

// A home of 20,000 nested folders is measured whole with a few descriptors, under a limit far
// below its depth: the bytes of its files and of its link (its own length), never of what the
// link names.
TEST(TreeSize, MeasuresADeepHomeWithAFewDescriptors) {
  // The mount made below needs a mount namespace of its own, or it would show up on the host.
  system::testing::InPrivateNamespaces([] {
    system::testing::TempDir tmp("backup-tree");
    std::string home = tmp.str() + "/home";
    std::filesystem::create_directories(home);
    system::testing::MountTmpfs(home);
    WriteFile(home + "/index.php", std::string(1000, 'x'));
    // This file lies outside the home and is reached only through the link, so following the link
    // would add 5000 bytes to the result.
    WriteFile(tmp.str() + "/big", std::string(5000, 'x'));
    std::filesystem::create_symlink(tmp.str() + "/big", home + "/link");
    ASSERT_TRUE(sysinfo::testing::MakeDeepTree(home, 20000, "bottom.php"));
    int64_t size = sysinfo::testing::WithFewDescriptors(32, [&] { return treeSize(home); });
    // The sum is 1000 for index.php, 7 for what MakeDeepTree adds, and the length of the path
    // stored in the link. The 20,000 folders add nothing for themselves.
    EXPECT_EQ(size, 1000 + 7 + static_cast<int64_t>((tmp.str() + "/big").size()));
  });
}

// A database is suggested when its name without the account prefix contains a label of the domain,
// or is contained in one, ignoring case. For example.org, ann_exam becomes exam, which lies inside
// example. Two-letter labels and com, net and www match nothing, since they would tie unrelated
// databases to a site.
TEST(SuggestDBs, MatchesTheDomainsLongLabels) {
  struct Case {
    const char* name;
    const char* domain;
    std::vector<std::string> dbs, want;
  } cases[] = {
      {"shop not blog", "shop.example.com", {"ann_shop", "ann_blog"}, {"ann_shop"}},
      {"label inside name", "shop.example.com", {"ann_myshop1"}, {"ann_myshop1"}},
      {"name inside label", "example.org", {"ann_exam"}, {"ann_exam"}},
      {"com, net, www ignored", "www.net.com", {"ann_com", "ann_www", "ann_net"}, {}},
      {"short labels ignored", "ab.io", {"ann_ab", "ann_io"}, {}},
      {"case and prefix", "Shop.Example.COM", {"ann_SHOP", "bob_shop"}, {"ann_SHOP", "bob_shop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result keeps the order and spelling of the input list, so ann_SHOP comes back in
    // capitals.
    EXPECT_EQ(suggestDBs(c.domain, c.dbs, "ann"), c.want);
  }
}

TEST(PlanToLimits, CarriesEveryCapabilityWithTheTwoNegations) {
  model::Plan p;
  p.DiskMB = 500;
  p.MaxForwardDests = 0;
  // The plan stores this one as a negation, so true here has to come out as allow_mysql false.
  p.MySQLOff = true;
  p.Resources.MemoryMaxMB = 256;
  // A second disk figure that must not win: the limit is expected to be the plan's own 500, not
  // 99.
  p.Resources.DiskQuotaMB = 99;
  PlanLimits l = planToLimits(p);
  EXPECT_EQ(l.DiskMB, 500);
  EXPECT_EQ(l.MemoryMaxMB, 256);
  // The exact count makes a capability added to or lost from the map fail here, even when no line
  // below names it.
  EXPECT_EQ(l.Caps.size(), 15u);
  EXPECT_FALSE(l.Caps.at("allow_mysql"));
  EXPECT_TRUE(l.Caps.at("allow_dns_zones"));
  // The id is lower-cased and has _at_ in place of the @, the same form as the mailbox and forward
  // keys used in plantFullAccount.
  EXPECT_EQ(storeMailID("Info@Shop.Example"), "info_at_shop.example");
}

// An account with something of every kind the stage carries, made inside a sandbox.
void plantFullAccount(StageFixture& f) {
  model::Account a = f.Plant("alice");
  // usermod -p puts the string into the shadow entry as it stands, without hashing it, so the
  // archive's shadow.hash can be compared with a known text. The single quotes keep the shell from
  // expanding the dollar signs.
  ASSERT_EQ(std::system("usermod -p '$6$salt$hash' alice"), 0);
  const std::string home = "/home/alice";
  WriteFile(home + "/www/shop.example.test/index.php", "<?php echo 1;");
  // Left out of the home archive, yet its one byte counts in the site's size in the manifest.
  WriteFile(home + "/www/shop.example.test/node_modules/x.js", "x");
  WriteFile(home + "/logs/access.log", "GET /\n");
  WriteFile(home + "/logs/access.log.1.gz", "old");
  WriteFile(home + "/.config/systemd/user/app.service", "[Unit]\n");
  WriteFile(home + "/backups/account-alice-old.tar.gz", "older archive");
  // Random bytes hardly shrink, so the file stays near 300,000 bytes and gives the nested archive
  // a larger binary member to bring back unchanged.
  sh("head -c 300000 /dev/urandom | gzip -1 > /home/alice/data.gz");
  // The target lies outside the home; the archive test looks for the link's own name in the
  // listing.
  ASSERT_EQ(::symlink("/etc/shadow", (home + "/shadow-link").c_str()), 0);

  model::Site s;
  s.ID = "shop-example-test";
  s.Owner = "alice";
  s.Domain = "shop.example.test";
  s.Aliases = {"www.shop.example.test"};
  s.Backend.Type = "php-fpm";
  s.Backend.PHPVersion = "8.2";
  s.TLS.Mode = "letsencrypt";
  s.Root = home + "/www/shop.example.test";
  ASSERT_TRUE(state::Save(*f.store, "sites", s.ID, s));
  model::MailDomain md;
  md.Domain = "shop.example.test";
  md.Owner = "alice";
  md.Mode = "server";
  ASSERT_TRUE(state::Save(*f.store, "maildomains", md.Domain, md));
  model::Mailbox box;
  box.Address = "info@shop.example.test";
  box.Local = "info";
  box.Domain = "shop.example.test";
  box.Owner = "alice";
  box.QuotaMB = 100;
  ASSERT_TRUE(state::Save(*f.store, "mailboxes", "info_at_shop.example.test", box));
  model::Forward fwd;
  fwd.Source = "sales@shop.example.test";
  fwd.Local = "sales";
  fwd.Domain = "shop.example.test";
  fwd.Owner = "alice";
  fwd.Dests = {"x@elsewhere.test"};
  ASSERT_TRUE(state::Save(*f.store, "forwards", "sales_at_shop.example.test", fwd));
  model::FTPUser ftp;
  ftp.Name = "alice_up";
  ftp.Owner = "alice";
  ASSERT_TRUE(state::Save(*f.store, "ftpusers", ftp.Name, ftp));
  model::CronJob job;
  job.ID = "c1";
  job.Owner = "alice";
  job.Schedule = "0 3 * * *";
  job.Command = "true";
  ASSERT_TRUE(state::Save(*f.store, "cronjobs", job.ID, job));
  model::CloudConn cloud;
  cloud.ID = "cc1";
  cloud.Owner = "alice";
  cloud.Provider = "dropbox";
  // Each planted credential starts with SECRET, so a single grep over the staged state finds one
  // that was not blanked. A new secret field should follow the same pattern.
  cloud.Token = "SECRET-T";
  ASSERT_TRUE(state::Save(*f.store, "cloudconns", cloud.ID, cloud));
  model::RemoteConn remote;
  remote.ID = "rc1";
  remote.Owner = "alice";
  remote.Dest.Type = "sftp";
  remote.Dest.Password = "SECRET-P";
  ASSERT_TRUE(state::Save(*f.store, "remoteconns", remote.ID, remote));
  // The same record is saved again under another id and owner. A connection of bob's must not
  // travel in alice's archive.
  remote.ID = "rc2";
  remote.Owner = "bob";
  ASSERT_TRUE(state::Save(*f.store, "remoteconns", remote.ID, remote));
  // A task is carried when alice is the one account it names; this is the case that must appear.
  model::BackupTask own;
  own.ID = "t1";
  own.Accounts = {"alice"};
  own.Passphrase = "SECRET-PASS";
  own.Dest.Type = "s3";
  own.Dest.AccessKey = "SECRET-AK";
  own.Dest.SecretKey = "SECRET-SK";
  ASSERT_TRUE(state::Save(*f.store, "backuptasks", own.ID, own));
  // Naming bob as well makes the task more than alice's own, so it stays out.
  model::BackupTask shared;
  shared.ID = "t2";
  shared.Accounts = {"alice", "bob"};
  ASSERT_TRUE(state::Save(*f.store, "backuptasks", shared.ID, shared));
  model::BackupTask all;
  all.ID = "t3";
  // AllAccounts outweighs the list: Accounts holds just alice, as in t1, but the task covers the
  // whole host and stays out.
  all.AllAccounts = true;
  all.Accounts = {"alice"};
  ASSERT_TRUE(state::Save(*f.store, "backuptasks", all.ID, all));
  ASSERT_TRUE(f.dns->CreateMasterZone("shop.example.test", "alice"));
  WriteFile(system::AccountSSLDir("alice", "shop.example.test") + "/le1.crt", "CERT");
  WriteFile(system::AccountPHPDir("alice", "8.2") + "/conf.d/20-intl.ini", "extension=intl.so\n");
  WriteFile(system::AccountPHPDir("alice", "8.2") + "/user.d/90-user.ini", "memory_limit = 64M\n");
  // The ini files in conf.d and user.d are carried, while this file beside them is expected to be
  // missing from the archive.
  WriteFile(system::AccountPHPDir("alice", "8.2") + "/pool.conf", "[generated]\n");
}

TEST(AccountArchive, CarriesTheAccountWithTheManifestFirstAndReadsWithGNUTools) {
  system::testing::InSandbox([] {
    StageFixture f;
    // The stage is built under TMPDIR. Pointing it at a fresh, empty folder lets the test see
    // afterwards whether anything was left there.
    std::string tmp = f.root / "tmp";
    std::filesystem::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    plantFullAccount(f);
    std::string archive = f.root / "alice.tar.gz";
    {
      // The test owns the descriptor. It is closed before r is looked at, because a failed ASSERT
      // leaves the lambda at once.
      int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      FdWriter sink(fd);
      base::StringWriter log;
      auto r = f.stager->backupAccount("alice", sink, log);
      ::close(fd);
      ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
      EXPECT_NE(log.str().find("==> backing up account alice\n"), std::string::npos);
      EXPECT_NE(log.str().find("==> state: account + 1 site(s) + mail + ftp + 1 cron\n"),
                std::string::npos);
      EXPECT_TRUE(log.str().ends_with("==> writing archive\n==> backup complete\n")) << log.str();
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the stage was left behind";

    // With the manifest as first member, a reader can learn what an archive holds without
    // unpacking the home behind it.
    EXPECT_EQ(sh("tar -tzf " + archive + " | head -n 1"), "manifest.json\n");
    EXPECT_EQ(sh("tar -xzOf " + archive + " manifest.json | jq -c '[.schema,.kind,.panel_ver]'"),
              "[1,\"account\",\"\"]\n");
    std::string x = f.root / "x";
    sh("mkdir " + x + " && tar -xzf " + archive + " -C " + x);
    // Every regular member but the manifest has its digest, and each one matches.
    sh("cd " + x +
       " && jq -r '.checksums|to_entries[]|\"\\(.value)  \\(.key)\"' manifest.json"
       " | sha256sum -c --quiet");
    // sha256sum checks just the files that are listed, so a member without a digest would pass
    // unseen. Comparing the number of files with the number of digests closes that gap.
    EXPECT_EQ(sh("cd " + x + " && find . -type f ! -name manifest.json | wc -l"),
              sh("jq '.checksums|length' " + x + "/manifest.json"));

    std::string homeList = sh("tar -tzf " + x + "/home.tar.gz");
    // The text logs/access.log is also the start of logs/access.log.1.gz, so this loop proves the
    // live log was kept only together with the next one, which rules out the rotated file.
    for (const char* kept :
         {"www/shop.example.test/index.php", "logs/access.log", "data.gz", "shadow-link"})
      EXPECT_NE(homeList.find(kept), std::string::npos) << kept << "\n" << homeList;
    for (const char* left : {"node_modules", "access.log.1.gz", "app.service", "backups"})
      EXPECT_EQ(homeList.find(left), std::string::npos) << left << "\n" << homeList;
    EXPECT_EQ(
        sh("tar -xzOf " + x + "/home.tar.gz data.gz | cmp - /home/alice/data.gz && echo same"),
        "same\n");

    // The account record is carried word for word as the store holds it.
    EXPECT_EQ(ReadText(x + "/state/accounts/alice.toml"), *f.store->LoadText("accounts", "alice"));
    for (const char* member :
         {"state/plans/default.toml", "state/sites/shop-example-test.toml",
          "state/maildomains/shop.example.test.toml",
          "state/mailboxes/info_at_shop.example.test.toml",
          "state/forwards/sales_at_shop.example.test.toml", "state/ftpusers/alice_up.toml",
          "state/cronjobs/c1.toml", "state/dnszones/shop.example.test.toml",
          "state/cloudconns/cc1.toml", "state/remoteconns/rc1.toml", "state/backuptasks/t1.toml",
          "dns/shop.example.test.zone", "ssl/shop.example.test/le1.crt",
          "php/8.2/conf.d/20-intl.ini", "php/8.2/user.d/90-user.ini"})
      EXPECT_TRUE(std::filesystem::is_regular_file(x + "/" + member)) << member;
    for (const char* absent : {"state/remoteconns/rc2.toml", "state/backuptasks/t2.toml",
                               "state/backuptasks/t3.toml", "php/8.2/pool.conf"})
      EXPECT_FALSE(std::filesystem::exists(x + "/" + absent)) << absent;
    // grep exits with 1 when it finds nothing, which is the wanted outcome here; "|| true" keeps
    // that from counting as a failed command.
    EXPECT_EQ(sh("grep -rl SECRET " + x + "/state || true"), "");
    // Blanking must touch the staged copy alone, so the live store still has its token after the
    // backup.
    EXPECT_EQ(state::Load<model::CloudConn>(*f.store, "cloudconns", "cc1")->Token, "SECRET-T");
    EXPECT_EQ(ReadText(x + "/shadow.hash"), "$6$salt$hash");
    // The hash and the state files are private to their owner in the archive too, so unpacking one
    // does not open them to other users.
    EXPECT_EQ(sh("stat -c %a " + x + "/shadow.hash " + x + "/state/accounts/alice.toml"),
              "600\n600\n");

    Manifest m = *ReadManifest(x);
    EXPECT_EQ(m.Account, "alice");
    EXPECT_EQ(m.SourceHost, "panel.example.test");
    EXPECT_EQ(m.SourceIPs, std::vector<std::string>{"192.0.2.10"});
    EXPECT_EQ(m.Plan, "Default");
    EXPECT_TRUE(m.PlanLimits.has_value());
    EXPECT_EQ(m.PHPSeries, std::vector<std::string>{"8.2"});
    // The account's own switch, with whatever the host's 8.2 build enables, sorted once each.
    const std::vector<std::string>& ext = m.PHPExt.at("8.2");
    EXPECT_NE(std::find(ext.begin(), ext.end(), "intl"), ext.end());
    EXPECT_TRUE(std::is_sorted(ext.begin(), ext.end()));
    // In a sorted list equal names are neighbours, so finding no adjacent pair rules out
    // duplicates altogether.
    EXPECT_EQ(std::adjacent_find(ext.begin(), ext.end()), ext.end());
    EXPECT_EQ(m.WebStacks, std::vector<std::string>{"nginx"});
    EXPECT_EQ(m.Zones, std::vector<std::string>{"shop.example.test"});
    EXPECT_EQ(m.Cron, 1);
    std::vector<std::string> kinds;
    for (const Item& it : m.Items) kinds.push_back(it.Kind + ":" + it.Name);
    // The order is part of the check: mailbox, forward, ftp, zone, then site. The lines below rely
    // on it when they take the site from Items.back().
    EXPECT_EQ(kinds, (std::vector<std::string>{
                         "mailbox:info@shop.example.test", "forward:sales@shop.example.test",
                         "ftp:alice_up", "zone:shop.example.test", "site:shop.example.test"}));
    EXPECT_TRUE(m.Items.back().Zone);
    EXPECT_TRUE(m.Items.back().TLS);
    // index.php has 13 bytes and x.js has 1, which makes 14.
    EXPECT_EQ(m.Items.back().Size, 14);  // the folder's: index.php and node_modules/x.js
    // Reads the manifest straight from the compressed archive, not from the unpacked copy checked
    // above.
    EXPECT_EQ(InspectManifestFile(archive)->Account, "alice");
  });
}

// The account is looked up before anything is created, so a wrong name leaves neither a stage
// folder nor a single byte in the sink.
TEST(AccountArchive, AnUnknownAccountMakesNoStage) {
  system::testing::InSandbox([] {
    StageFixture f;
    std::string tmp = f.root / "tmp";
    std::filesystem::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    base::StringWriter log, sink;
    auto r = f.stager->backupAccount("nobody", sink, log);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no such account \"nobody\"");
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
    EXPECT_TRUE(sink.str().empty());
  });
}

TEST(AccountArchive, AnExclusionSetDropsSitesAndTheirFoldersWithoutAHome) {
  system::testing::InSandbox([] {
    StageFixture f;
    plantFullAccount(f);
    model::Site other;
    other.ID = "blog-example-test";
    other.Owner = "alice";
    other.Domain = "blog.example.test";
    ASSERT_TRUE(state::Save(*f.store, "sites", other.ID, other));
    WriteFile("/home/alice/www/blog.example.test/index.html", "blog");
    excludeSet ex;
    // Both folders leave the home archive, but the bool decides about the site's record: true
    // drops state/sites/blog-example-test.toml as well, while false keeps the one for shop.
    ex.Sites = {{"blog.example.test", true}, {"shop.example.test", false}};
    base::StringWriter log;
    AccountStage st = f.stager->buildAccountStage("alice", true, &ex, log);
    // Err is a result, not a flag for failure: it tests true when the stage was built.
    ASSERT_TRUE(st.Err) << st.Err.error().message();
    std::string list = sh("tar -tzf " + st.Path + "/home.tar.gz");
    EXPECT_EQ(list.find("www/blog.example.test"), std::string::npos) << list;
    EXPECT_EQ(list.find("www/shop.example.test/index.php"), std::string::npos) << list;
    EXPECT_FALSE(std::filesystem::exists(st.Path + "/state/sites/blog-example-test.toml"));
    EXPECT_TRUE(std::filesystem::exists(st.Path + "/state/sites/shop-example-test.toml"));
    for (const Resource& r : st.Manifest->Resources) EXPECT_NE(r.Name, "blog.example.test");
    std::filesystem::remove_all(st.Path);

    // Without a home and without an exclusion set, the stage still has to be complete in itself.
    AccountStage bare = f.stager->buildAccountStage("alice", false, nullptr, log);
    ASSERT_TRUE(bare.Err) << bare.Err.error().message();
    EXPECT_FALSE(std::filesystem::exists(bare.Path + "/home.tar.gz"));
    // A digest for a file that is not in the stage would make a later check of the checksums fail.
    EXPECT_EQ(bare.Manifest->Checksums.count("home.tar.gz"), 0u);
    EXPECT_GT(bare.Manifest->UncompMB + 1, 0);
    std::filesystem::remove_all(bare.Path);
  });
}

// Starts a PostgreSQL 15 cluster inside the current sandbox, as pg::testing::WithCluster does
// in its own; the manager over store.
std::unique_ptr<pg::Manager> startCluster(state::Store& store, const std::string& dir,
                                          system::testing::FakeTools& tools) {
  pg::testing::PrepareClusterSandbox(dir, tools);
  pg::Repo none{"", "", ""};
  EXPECT_TRUE(state::Save(store, "pg", "repo", none));
  auto m = std::make_unique<pg::Manager>(store, dir + "/var/backup/pg");
  m->os.ID = "debian";
  m->os.Codename = "bookworm";
  // ann is the account under which the test creates its PostgreSQL databases.
  m->accountNames = [] { return std::vector<std::string>{"ann"}; };
  base::StringWriter log;
  auto rec = m->Install("postgres-15", log);
  // EXPECT is used because an ASSERT returns without a value, which this function cannot do. The
  // error is read only when there is one.
  EXPECT_TRUE(rec) << (rec ? "" : rec.error().message()) << "\n" << log.str();
  return m;
}

// One broken database on each server makes the backup fail; after both are repaired, the same
// account gives a full stage.
TEST(AccountArchive, DumpsRealServersAndAFailingDumpAbortsWithBothTexts) {
  if (!pg::testing::HavePostgres()) GTEST_SKIP() << "postgresql-15 and sudo are not installed";
  db::testing::WithMariaDB([](db::Manager& mysql) {
    base::TempDir pgDir("backup-pg");
    auto pgStore = std::move(*state::Store::Open(pgDir.path()));
    system::testing::FakeTools tools;
    auto pgm = startCluster(*pgStore, pgDir.path(), tools);
    // The fixture gets plain pointers to both managers. pgm is declared before f, so it is
    // destroyed after it.
    StageFixture f(&mysql, pgm.get());
    f.Plant("ann");
    model::Site s;
    s.ID = "shop-example-com";
    s.Owner = "ann";
    s.Domain = "shop.example.com";
    ASSERT_TRUE(state::Save(*f.store, "sites", s.ID, s));
    base::StringWriter out;
    // ann_blog keeps a view whose table has been dropped, which the dump cannot read. ann_shop
    // stays intact and holds the row 42 that is looked for later.
    ASSERT_TRUE(db::Manager::runSQLSocket(
        out, "mariadb",
        "CREATE DATABASE ann_shop; CREATE TABLE ann_shop.t (a INT); INSERT INTO ann_shop.t "
        "VALUES (42); CREATE DATABASE ann_blog; CREATE TABLE ann_blog.t (a INT); CREATE VIEW "
        "ann_blog.v AS SELECT a FROM ann_blog.t; DROP TABLE ann_blog.t; CREATE USER "
        "'ann_app'@'localhost' IDENTIFIED BY 'pw'; GRANT ALL ON ann_shop.* TO "
        "'ann_app'@'localhost';"));
    ASSERT_TRUE(pgm->CreateDatabase("ann", "shop", out)) << out.str();
    ASSERT_TRUE(pgm->CreateDatabase("ann", "off", out)) << out.str();
    // pg_dump has to connect to the database it dumps, so refusing connections makes the dump of
    // ann_off fail.
    ASSERT_EQ(pg::testing::Query("postgres", "ALTER DATABASE ann_off ALLOW_CONNECTIONS false"), "");

    base::StringWriter log, sink;
    auto r = f.stager->backupAccount("ann", sink, log);
    ASSERT_FALSE(r);
    const std::string& msg = r.error().message();
    // Both failures must stand in one message, so the MySQL failure may not stop the PostgreSQL
    // dumps from being tried.
    EXPECT_TRUE(msg.starts_with("database dump failed (mysql ann_blog: ")) << msg;
    EXPECT_NE(msg.find("; pg ann_off: "), std::string::npos) << msg;
    EXPECT_TRUE(msg.ends_with(") — backup aborted; existing backups kept")) << msg;
    // The dumps come before any archive output, so a failed one leaves the sink untouched.
    EXPECT_TRUE(sink.str().empty());
    EXPECT_NE(log.str().find("!! dump ann_blog: "), std::string::npos) << log.str();
    EXPECT_NE(log.str().find("!! pg dump ann_off: "), std::string::npos) << log.str();

    ASSERT_TRUE(db::Manager::runSQLSocket(out, "mariadb", "DROP VIEW ann_blog.v;"));
    ASSERT_EQ(pg::testing::Query("postgres", "ALTER DATABASE ann_off ALLOW_CONNECTIONS true"), "");
    AccountStage st = f.stager->buildAccountStage("ann", false, nullptr, log);
    ASSERT_TRUE(st.Err) << st.Err.error().message();
    ASSERT_TRUE(st.Failed.empty()) << st.Failed.front();
    const Manifest& m = *st.Manifest;
    EXPECT_EQ(m.Databases, (std::vector<std::string>{"ann_blog", "ann_shop"}));
    // PostgreSQL names are listed without the account prefix, unlike the MySQL names above:
    // ann_off on the server is off here, and its dump file is named the same way.
    EXPECT_EQ(m.PGDatabases, (std::vector<std::string>{"off", "shop"}));
    EXPECT_EQ(m.PGEngine, "postgresql 15");
    EXPECT_TRUE(m.DBEngine.starts_with("mariadb")) << m.DBEngine;
    EXPECT_EQ(m.Items.back().Kind, "site");
    // Only ann_shop contains a label of shop.example.com, so ann_blog is not tied to the site.
    EXPECT_EQ(m.Items.back().DBs, std::vector<std::string>{"ann_shop"});
    // Finding the inserted value shows that the dump carries rows and not just table definitions.
    EXPECT_NE(sh("gunzip -c " + st.Path + "/db/ann_shop.sql.gz").find("(42)"), std::string::npos);
    EXPECT_NE(sh("gunzip -c " + st.Path + "/pgdb/shop.sql.gz").find("PostgreSQL database dump"),
              std::string::npos);
    EXPECT_NE(ReadText(st.Path + "/db/users.json").find("\"name\": \"ann_app\""),
              std::string::npos);
    EXPECT_EQ(m.Checksums.count("db/ann_shop.sql.gz"), 1u);
    std::filesystem::remove_all(st.Path);
  });
}

}  // namespace
}  // namespace panel::backup
