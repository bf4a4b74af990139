// A site's certificate store on disk: files, owners and modes in the certificate directory,
// the refusals of each operation, seeding a certificate from before the list (also one whose
// path in the home is a link), deletion with shared files, and edits that never follow a link.

#include "internal/certs/sitestore.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/tlsutil/tlsutil.h"

namespace panel::certs {
namespace {

// Lays out a home and a certificate directory under one temporary root and wires the store's
// callbacks to two vectors. Member order matters: store is initialised from sslDir, gid and home,
// so they must be declared before it. The callbacks capture this, so a fixture must not be copied
// or moved.
struct StoreFixture {
  base::TempDir tmp{"certs-site"};
  std::string home = tmp.path() + "/home/alice";
  std::string sslDir = tmp.path() + "/etc/panel/accounts/alice/ssl/shop.example.test";
  // Uses the machine's own www-data group when there is one, else the number 33; fchown takes a
  // number, so the group need not exist.
  int64_t gid = [] {
    struct group* g = ::getgrnam("www-data");
    return g ? static_cast<int64_t>(g->gr_gid) : 33;
  }();
  // shared is an input, the certificate paths another site is said to use; removed is an output,
  // the domains passed to acmeRemove.
  std::vector<std::string> shared, removed;
  SiteCertStore store{SiteCertStoreDeps{
      .sslDir = sslDir,
      .gid = gid,
      .home = home,
      .sharedElsewhere =
          [this](const std::string& p) {
            return std::find(shared.begin(), shared.end(), p) != shared.end();
          },
      .acmeRemove = [this](const std::string& d, const std::string&) { removed.push_back(d); }}};
  model::Site site;
  tlsutil::PEMPair pair = *tlsutil::GenerateSelfSigned({"shop.example.test"});

  StoreFixture() {
    // Only the home is created. The certificate directory is left out on purpose, so the store has
    // to make it through ensureDir.
    std::filesystem::create_directories(home + "/configs/ssl");
    site.ID = "shop";
    site.Domain = "shop.example.test";
    site.Owner = "alice";
  }
};

// Uses lstat, so a link would be reported as itself and not as its target. A failed call is
// recorded as a test failure and the zeroed struct returned, so the caller's checks go on.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Needs to run as root, since the store hands its files to uid 0 and the test expects to find them
// there.
TEST(SiteCertStore, FilesAreRootsWithTheAccountsGroup) {
  StoreFixture f;
  auto e = f.store.storeCert(f.site, "selfsigned", "Self-signed", f.pair.cert, f.pair.key, "");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->ID.size(), 12u);
  // No character outside digits and lower-case letters: the ID becomes a file name, so it must not
  // hold a slash or a dot.
  EXPECT_EQ(e->ID.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  ASSERT_TRUE(activateCert(f.site, e->ID));
  EXPECT_EQ(f.site.TLS.Mode, "selfsigned");
  EXPECT_EQ(f.site.TLS.CertFile, f.sslDir + "/" + e->ID + ".crt");
  struct Case {
    std::string path;
    mode_t mode;
  } cases[] = {{f.sslDir, 0750}, {e->CertFile, 0644}, {e->KeyFile, 0640}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st = statOf(c.path);
    // The mask drops the file type bits and keeps the permissions: a regular file's 0100640
    // becomes 0640.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(static_cast<int64_t>(st.st_gid), f.gid);
  }
  // The request is added while another entry is active, so the last check can show that storeCSR
  // leaves ActiveID alone.
  auto csr = f.store.storeCSR(f.site, "Example", "DE");
  ASSERT_TRUE(csr) << csr.error().message();
  EXPECT_EQ(statOf(csr->KeyFile).st_mode & 07777, 0640u);
  EXPECT_EQ(f.site.TLS.ActiveID, e->ID);  // a request is never activated
}

TEST(SiteCertStore, Refusals) {
  StoreFixture f;
  // Stored first, so that Certs[0] is the request; the loop below relies on this when it checks
  // the type.
  auto csr = *f.store.storeCSR(f.site, "", "");
  // Valid for the site's own domain but made with another key, so completing the request with it
  // can fail only on the key check and not on the host check.
  auto other = *tlsutil::GenerateSelfSigned({"shop.example.test"});
  auto foreign = *tlsutil::GenerateSelfSigned({"other.test"});
  auto e = *f.store.storeCert(f.site, "custom", "Custom certificate", f.pair.cert, f.pair.key, "");
  struct Case {
    const char* name;
    std::function<base::Result<void>()> op;
    std::string want;
  } cases[] = {
      {"activate a request", [&] { return activateCert(f.site, csr.ID); },
       "this is a pending CSR — no certificate to activate yet"},
      {"activate an unknown entry", [&] { return activateCert(f.site, "nothing"); },
       "certificate not found"},
      {"complete a certificate", [&] { return f.store.completeCSR(f.site, e.ID, f.pair.cert, ""); },
       "pending CSR not found"},
      {"complete with nothing", [&] { return f.store.completeCSR(f.site, csr.ID, "", ""); },
       "paste the issued certificate"},
      {"complete with another key's certificate",
       [&] { return f.store.completeCSR(f.site, csr.ID, other.cert, ""); },
       "The private key does not belong to this certificate"},
      {"edit without a key",
       [&] { return f.store.saveCertEdit(f.site, e.ID, f.pair.cert, "", ""); },
       "both a certificate and a private key are required"},
      {"edit with a key of another certificate",
       [&] { return f.store.saveCertEdit(f.site, e.ID, f.pair.cert, foreign.key, ""); },
       "The private key does not belong to this certificate"},
      {"edit an unknown entry",
       [&] { return f.store.saveCertEdit(f.site, "nothing", f.pair.cert, f.pair.key, ""); },
       "certificate not found"},
  };
  // All cases run on the same site one after another, which works only because a refusal leaves
  // the record as it was. That is what the checks after the message confirm.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Site before = f.site;
    auto r = c.op();
    ASSERT_FALSE(r);
    // Compares the beginning only, so a message may carry further detail after the expected words.
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    EXPECT_EQ(f.site.TLS.Certs.size(), before.TLS.Certs.size());
    EXPECT_EQ(f.site.TLS.Certs[0].Type, "csr");
    EXPECT_EQ(f.site.TLS.ActiveID, before.TLS.ActiveID);
  }
}

TEST(SiteCertStore, SeedingCopiesFromTheHomeWithoutFollowingLinks) {
  StoreFixture f;
  std::string crt = f.home + "/configs/ssl/old.crt", key = f.home + "/configs/ssl/old.key";
  ASSERT_TRUE(base::WriteFileAtomic(crt, f.pair.cert, 0644));
  ASSERT_TRUE(base::WriteFileAtomic(key, f.pair.key, 0600));
  // An empty mode and "none" both give the type "custom", but only "none" leaves the entry
  // inactive. A real mode is kept as the type.
  struct Case {
    const char* name;
    std::string mode;
    bool active;
    std::string type;
  } cases[] = {{"no mode", "", true, "custom"},
               {"off", "none", false, "custom"},
               {"self-signed", "selfsigned", true, "selfsigned"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round seeds a fresh copy of the site. The files in the home can be used again because
    // seeding copies them and does not move them.
    model::Site s = f.site;
    s.TLS.Mode = c.mode;
    s.TLS.CertFile = crt;
    s.TLS.KeyFile = key;
    // Before seeding, the list is empty and siteCertList answers with its lookup entry.
    ASSERT_EQ(siteCertList(s).at(0).ID, "legacy");
    ASSERT_TRUE(f.store.seedLegacyCert(s));
    ASSERT_EQ(s.TLS.Certs.size(), 1u);
    const model::SiteCert& e = s.TLS.Certs[0];
    EXPECT_EQ(e.Type, c.type);
    EXPECT_EQ(e.Label, "Existing certificate");
    // The comparison itself is matched with the flag, so an entry that is active when it should
    // not be fails as well.
    EXPECT_EQ(s.TLS.ActiveID == e.ID, c.active);
    EXPECT_TRUE(e.CertFile.starts_with(f.sslDir + "/"));
    EXPECT_EQ(s.TLS.KeyFile, e.KeyFile);
    EXPECT_EQ(*base::ReadFile(e.KeyFile), f.pair.key);
  }
  // A key in the home that is a link (to a file root reads and the account does not) is
  // refused, and nothing is seeded.
  std::string secret = f.tmp.path() + "/secret.key";
  ASSERT_TRUE(base::WriteFileAtomic(secret, "root's secret", 0600));
  ASSERT_EQ(::unlink(key.c_str()), 0);
  // The last component is now the link, which the O_NOFOLLOW on the file itself has to catch.
  ASSERT_EQ(::symlink(secret.c_str(), key.c_str()), 0);
  // ... and a link in a directory on the way.
  std::filesystem::create_directories(f.tmp.path() + "/elsewhere");
  ASSERT_TRUE(base::WriteFileAtomic(f.tmp.path() + "/elsewhere/k.key", "root's secret", 0600));
  // Here k.key is an ordinary file and only the directory before it is a link, so the refusal has
  // to come from the walk through the directories.
  ASSERT_EQ(::symlink((f.tmp.path() + "/elsewhere").c_str(), (f.home + "/configs/linked").c_str()),
            0);
  // The certificate is readable in both rounds, so its copy succeeds before the key is refused.
  // The record must still show no entry and the old key path.
  for (const std::string& k : {key, f.home + "/configs/linked/k.key"}) {
    SCOPED_TRACE(k);
    model::Site s = f.site;
    s.TLS.Mode = "custom";
    s.TLS.CertFile = crt;
    s.TLS.KeyFile = k;
    EXPECT_FALSE(f.store.seedLegacyCert(s));
    EXPECT_TRUE(s.TLS.Certs.empty());
    EXPECT_EQ(s.TLS.KeyFile, k);
  }
}

// Covers the owner, link count and size checks of readNoFollowBelow, with the home given to a user
// other than root so that the two owners differ.
TEST(SiteCertStore, HomeFilesAreReadOnlyWhenTheirOwnAndSmall) {
  StoreFixture f;
  constexpr uid_t kAlice = 47001;
  std::filesystem::create_directories(f.home);
  ASSERT_EQ(::chown(f.home.c_str(), kAlice, kAlice), 0);
  std::string secret = f.tmp.path() + "/secret.key";
  ASSERT_TRUE(base::WriteFileAtomic(secret, "root's secret", 0600));
  std::string own = f.home + "/own.key", rootsLegacy = f.home + "/legacy.key";
  ASSERT_TRUE(base::WriteFileAtomic(own, "alice's key", 0600));
  ASSERT_EQ(::chown(own.c_str(), kAlice, kAlice), 0);
  // Owned by root inside the home but with a single name, so it is accepted: a foreign owner alone
  // is no reason to refuse.
  ASSERT_TRUE(base::WriteFileAtomic(rootsLegacy, "written by the panel", 0600));
  // Two names, but the owner is the home's owner, so both names stay readable.
  ASSERT_EQ(::link(own.c_str(), (f.home + "/own-again.key").c_str()), 0);
  // Has two names and belongs to uid 0 while the home belongs to 47001: both conditions hold and
  // the read is refused.
  ASSERT_EQ(::link(secret.c_str(), (f.home + "/stolen.key").c_str()), 0);
  ASSERT_TRUE(base::WriteFileAtomic(f.home + "/huge.key", "", 0600));
  // Extends the empty file to 2097152 bytes, twice the limit, without writing any data.
  ASSERT_EQ(::truncate((f.home + "/huge.key").c_str(), 2 << 20), 0);
  struct Case {
    const char* name;
    std::string want;  // the text, or "" for a refusal
  } cases[] = {
      {"own.key", "alice's key"},
      {"own-again.key", "alice's key"},
      {"legacy.key", "written by the panel"},
      {"stolen.key", ""},
      {"huge.key", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = readNoFollowBelow(f.home, f.home + "/" + c.name);
    // An empty want stands for a refusal, so a result must be present exactly when want has text.
    // ASSERT stops here on a mismatch, before the text is compared.
    ASSERT_EQ(text.has_value(), !c.want.empty());
    if (text) {
      EXPECT_EQ(*text, c.want);
    }
  }
}

TEST(SiteCertStore, DeleteRemovesWhatNoOtherSiteUses) {
  StoreFixture f;
  auto le = *f.store.storeCert(f.site, "letsencrypt", "Let's Encrypt", f.pair.cert, f.pair.key, "");
  ASSERT_TRUE(activateCert(f.site, le.ID));
  // Set so that the test can show that deletion resets the mode and paths but leaves this setting
  // alone.
  f.site.TLS.ForceHTTPS = true;
  // Shared with another site of the account: only the entry goes.
  f.shared = {le.CertFile};
  // The first deletion works on a copy, so f.site still has the entry for the unshared deletion
  // that follows.
  model::Site s = f.site;
  f.store.deleteCert(s, le.ID);
  EXPECT_TRUE(s.TLS.Certs.empty());
  EXPECT_EQ(s.TLS.Mode, "none");
  EXPECT_TRUE(s.TLS.ForceHTTPS);
  EXPECT_TRUE(base::Exists(le.CertFile));
  // While the certificate is shared, acmeRemove must not be called, as the other site still
  // depends on its renewal.
  EXPECT_TRUE(f.removed.empty());
  // Not shared: acme.sh forgets the domain and the files go.
  f.shared.clear();
  f.store.deleteCert(f.site, le.ID);
  EXPECT_EQ(f.removed, std::vector<std::string>{"shop.example.test"});
  EXPECT_FALSE(base::Exists(le.CertFile));
  EXPECT_FALSE(base::Exists(le.KeyFile));
  EXPECT_EQ(f.site.TLS.ActiveID, "");
  EXPECT_EQ(f.site.TLS.CertFile, "");
  // An unknown ID changes nothing.
  model::Site before = f.site;
  f.store.deleteCert(f.site, "nothing");
  EXPECT_EQ(f.site.TLS.Mode, before.TLS.Mode);
  // A request deleted from a site without a certificate turns HTTPS off too.
  auto csr = *f.store.storeCSR(f.site, "", "");
  // The active certificate is gone by now, so the site's certificate path is empty, just like that
  // of the request. The two match in deleteCert, and the mode set here must go back to "none".
  f.site.TLS.Mode = "custom";
  f.store.deleteCert(f.site, csr.ID);
  EXPECT_EQ(f.site.TLS.Mode, "none");
}

// An edit rewrites the entry's files where they are: a certificate reused from another site of
// the account changes for that site too. Only a file outside the account's certificate
// directories is left alone, the entry then getting a file of its own in this site's directory.
TEST(SiteCertStore, EditsRewriteTheEntrysFilesWhereTheyAre) {
  StoreFixture f;
  std::string tree = f.sslDir.substr(0, f.sslDir.rfind('/'));
  std::string source = tree + "/blog.example.test";
  // The other site's directory has to exist beforehand: an edit creates only this site's
  // directory.
  std::filesystem::create_directories(source);
  // One level deeper than a site's directory, so the path lies in the tree and yet is not a file
  // directly in a site's directory.
  std::filesystem::create_directories(tree + "/deep.example.test/sub");
  auto old = *tlsutil::GenerateSelfSigned({"shop.example.test"});
  struct Case {
    const char* name;
    std::string cert, key;  // the entry's paths before the edit
    bool inPlace;
  } cases[] = {
      {"this site's own files", f.sslDir + "/own.crt", f.sslDir + "/own.key", true},
      {"another site's files, reused", source + "/abc.crt", source + "/abc.key", true},
      {"files in the home, from before the list", f.home + "/configs/ssl/old.crt",
       f.home + "/configs/ssl/old.key", false},
      {"a file below another site's directory", tree + "/deep.example.test/sub/x.crt",
       tree + "/deep.example.test/sub/x.key", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // WriteFileAtomic below puts files into this site's directory, so it must exist before the
    // first case.
    ASSERT_TRUE(f.store.ensureDir());
    ASSERT_TRUE(base::WriteFileAtomic(c.cert, old.cert, 0644));
    ASSERT_TRUE(base::WriteFileAtomic(c.key, old.key, 0640));
    model::SiteCert e;
    // The fixed ID makes the fallback names predictable: entry.crt and entry.key.
    e.ID = "entry";
    e.Type = "custom";
    e.CertFile = c.cert;
    e.KeyFile = c.key;
    f.site.TLS.Certs = {e};
    ASSERT_TRUE(activateCert(f.site, e.ID));
    // A new pair in each round differs from old, so equal contents afterwards prove that the file
    // was rewritten.
    auto fresh = *tlsutil::GenerateSelfSigned({"shop.example.test"});
    ASSERT_TRUE(f.store.saveCertEdit(f.site, e.ID, fresh.cert, fresh.key, ""));
    const model::SiteCert& got = f.site.TLS.Certs[0];
    std::string wantCert = c.inPlace ? c.cert : f.sslDir + "/entry.crt";
    std::string wantKey = c.inPlace ? c.key : f.sslDir + "/entry.key";
    EXPECT_EQ(got.CertFile, wantCert);
    EXPECT_EQ(got.KeyFile, wantKey);
    // The entry was activated before the edit, so the site's own path must follow when the file
    // gets a new place.
    EXPECT_EQ(f.site.TLS.CertFile, wantCert);
    EXPECT_EQ(*base::ReadFile(wantCert), fresh.cert);
    EXPECT_EQ(*base::ReadFile(wantKey), fresh.key);
    struct stat st = statOf(wantKey);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The files were created by the test and not by the store, so group and mode here come from
    // the edit.
    EXPECT_EQ(static_cast<int64_t>(st.st_gid), f.gid);
    // When the entry got a file of its own, the file at the former path must still hold the old
    // certificate.
    if (!c.inPlace) EXPECT_EQ(*base::ReadFile(c.cert), old.cert);
  }
}

TEST(SiteCertStore, EditsNeverWriteThroughALink) {
  StoreFixture f;
  auto e = *f.store.storeCert(f.site, "custom", "Custom certificate", f.pair.cert, f.pair.key, "");
  ASSERT_TRUE(activateCert(f.site, e.ID));
  auto fresh = *tlsutil::GenerateSelfSigned({"shop.example.test"});
  // An ordinary edit succeeds first, so the later failure can be put down to the link alone.
  ASSERT_TRUE(f.store.saveCertEdit(f.site, e.ID, fresh.cert, fresh.key, ""));
  EXPECT_EQ(*base::ReadFile(f.site.TLS.CertFile), fresh.cert);
  EXPECT_EQ(f.site.TLS.Certs[0].Type, "custom");
  // The certificate file replaced by a link: the edit fails and the target stays.
  std::string target = f.tmp.path() + "/target";
  ASSERT_TRUE(base::WriteFileAtomic(target, "untouched", 0644));
  // e is a copy from before the edit, but its path still holds because files in this site's
  // directory are rewritten in place.
  ASSERT_EQ(::unlink(e.CertFile.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), e.CertFile.c_str()), 0);
  EXPECT_FALSE(f.store.saveCertEdit(f.site, e.ID, f.pair.cert, f.pair.key, ""));
  // The open fails on the link before O_TRUNC can take effect, so the target is neither emptied
  // nor overwritten.
  EXPECT_EQ(*base::ReadFile(target), "untouched");
}

}  // namespace
}  // namespace panel::certs
