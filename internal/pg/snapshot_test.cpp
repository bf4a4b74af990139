/*
 * Exercises snapshots from file name to restored cluster: naming, body classification, the dump
 * scan, the signed gzip container, the shared key and the restore itself. Tests of the file side
 * run with a null manager in a temporary directory, so they also show that those paths need no
 * PostgreSQL. A container is written through the real code and then judged twice, by an
 * independent Python reader and by the code's own verification. The cluster tests start a server,
 * take snapshots to a local directory, change or drop objects, and query the server after
 * restoring.
 */
#include "internal/pg/snapshot.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "internal/backup/crypt.h"
#include "internal/backup/pgsnap_ops.h"
#include "internal/base/file.h"
#include "internal/base/gzip.h"
#include "internal/base/sha256_writer.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/pg/cluster_testing.h"

namespace panel::pg {
namespace {

using testing::PsqlAs;
using testing::Query;

// The snapshot side of a panel root in dir, wired to the backup subsystem as the server wires
// it; host is the configured host name.
SnapshotDeps depsFor(Manager* m, const std::string& dir, std::string host = "DB Node_1") {
  // The default host holds capitals, a space and an underscore on purpose: file names must turn it
  // into db-node-1, while the signed manifest must keep it as written. The lambda captures its own
  // copy because it is called after this function has returned.
  return backup::withSnapshotOps({.pg = m,
                                  .keyPath = dir + "/etc/pg-snapshot.key",
                                  .uploadDir = dir + "/var/restore-uploads",
                                  .hostname = [host] { return host; },
                                  .accounts =
                                      [] {
                                        // One name is a prefix of the other, the harder case for
                                        // code that matches names such as ann_shop_x to an
                                        // account.
                                        return std::vector<std::string>{"ann", "ann_shop"};
                                      }});
}

// The result is dereferenced unchecked, so the file has to exist.
std::string readAll(const std::string& path) { return *base::ReadFile(path); }

// Replaces an existing file, which the tests use to damage a key. The parent directory has to
// exist.
void writeAll(const std::string& path, std::string_view data) {
  // The temporary stream is flushed and closed at the end of this statement, so the next line can
  // already read the whole file.
  std::ofstream(path, std::ios::binary) << data;
}

// The smallest body that counts as a cluster dump: the cluster header, a version, one role and one
// database. The tests alter bytes near its end, which leaves the header, and with it the class,
// unchanged.
constexpr std::string_view kFullBody =
    "--\n-- PostgreSQL database cluster dump\n--\n\n-- Dumped from database version 15.4\n"
    "CREATE ROLE ann;\nCREATE DATABASE ann_main;\n";

// An independent reading of the container (Python's gzip, hmac and json): header bytes, MTIME,
// the comment's two halves, the HMAC under the key file, the manifest's keys in order and the
// body's hash. Prints "ok <variant> <host>" or what is wrong.
constexpr const char* kChecker = R"PY(
import base64, gzip, hashlib, hmac, json, sys, zlib
data = open(sys.argv[1], 'rb').read()
key = open(sys.argv[2], 'rb').read()
assert data[:4] == b'\x1f\x8b\x08\x10', 'header %r' % data[:4]
assert data[4:8] == b'\0\0\0\0', 'mtime'
end = data.index(b'\0', 10)
comment = data[10:end].decode('ascii')
js, sig = comment.split('.', 1)
dec = lambda s: base64.urlsafe_b64decode(s + '=' * (-len(s) % 4))
raw = dec(js)
assert hmac.compare_digest(hmac.new(key, raw, hashlib.sha256).digest(), dec(sig)), 'hmac'
m = json.loads(raw, object_pairs_hook=lambda p: p)
assert [k for k, _ in m] == ['v', 'variant', 'host', 'ts', 'sha'], 'keys %r' % m
m = dict(m)
assert m['v'] == 1
assert hashlib.sha256(gzip.decompress(data)).hexdigest() == m['sha'], 'sha'
print('ok', m['variant'], m['host'])
)PY";

std::string runChecker(const std::string& file, const std::string& key) {
  // A failing run gives its error text instead of the "ok" line, so a comparison with the expected
  // line prints the reason.
  auto out = system::RunOutput("python3", {"-c", kChecker, file, key});
  return out ? std::string(base::TrimSpace(*out)) : out.error().message();
}

// The file's gzip header (up to the end of the comment) with body as the gzip data after it:
// what a tamperer who keeps the comment produces.
std::string regzipWithHeaderOf(const std::string& signedFile, std::string_view body) {
  // Both inputs are cut at the header, so the result is still a well-formed gzip file: the
  // checksum at its end belongs to the new body, and only the hash in the signed comment
  // disagrees.
  std::string data = readAll(signedFile);
  // The search starts after the fixed 10-byte header, where the comment begins. From the start it
  // would stop at byte 4, since the time field is four zero bytes.
  size_t end = data.find('\0', 10);
  std::string plain = base::GzipBytes(body);
  // A header of plain gzip is 10 bytes without flags; keep ours with the comment instead.
  return data.substr(0, end + 1) + plain.substr(10);
}

// The stamp is the anchor of a name: what stands between the variant and the stamp is the host,
// and without a stamp neither part is reported.
TEST(SnapshotNames, ParseRecogniseAndName) {
  // The first host contains hyphens and a digit itself, so cutting at the first or last hyphen
  // would not find it. A name with a stamp but no host gives an empty host and still its time.
  struct Case {
    const char* name;
    const char* host;
    const char* when;
  } parse[] = {
      {"pg-full-db-node-1-20260301-020000.sql.gz", "db-node-1", "20260301-020000"},
      {"pg-infra-server-20260301-020000.json.gz.enc", "server", "20260301-020000"},
      {"pg-full-20260301-020000.sql.gz", "", "20260301-020000"},
      {"pg-full.sql.gz", "", ""},
      {"x-y-z", "", ""},
  };
  for (const Case& c : parse) {
    SCOPED_TRACE(c.name);
    auto [host, when] = pgParseSnapName(c.name);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(when, c.when);
  }
  // The extension has to fit the variant, .sql.gz for full and .json.gz for infra, with at most
  // one .enc after it. Directories, letter case and surrounding blanks do not matter.
  struct Is {
    const char* name;
    bool snap;
  } is[] = {
      {"pg-full-h-20260301-020000.sql.gz", true},
      {" /var/backup/PG-FULL-h-20260301-020000.SQL.GZ.enc ", true},
      {"pg-infra-h-20260301-020000.json.gz", true},
      {"pg-infra-h-20260301-020000.sql.gz", false},
      {"pg-full-h.json.gz", false},
      {"pg-full-h.sql.gz.enc.enc", false},
      {"bob-20260301-020000.tar.gz", false},
  };
  for (const Is& c : is) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isPGSnapshotFile(c.name), c.snap);
  }
  base::TempDir dir("pgsnap");
  // Naming only needs the host name, hence no manager.
  Snapshots s(depsFor(nullptr, dir.path()));
  std::string n = s.pgSnapshotName("full");
  EXPECT_TRUE(n.starts_with("pg-full-db-node-1-")) << n;
  EXPECT_TRUE(n.ends_with(".sql.gz"));
  EXPECT_TRUE(isPGSnapshotFile(n));
  // A generated name must parse back to the host part it was built from, or its snapshots could
  // not be assigned to this host.
  EXPECT_EQ(pgParseSnapName(n).first, "db-node-1");
  // An unknown variant is named as a full snapshot instead of being put into the name.
  EXPECT_EQ(s.pgSnapshotName("weird").substr(0, 8), "pg-full-");
  EXPECT_TRUE(s.pgSnapshotName("infra").ends_with(".json.gz"));
  EXPECT_EQ(s.pgSnapshotSeries("infra"), "pg-infra-db-node-1");
  // A host with no usable character falls back to "server", and an empty variant to "full".
  EXPECT_EQ(Snapshots(depsFor(nullptr, dir.path(), " -- ")).pgSnapshotSeries(""), "pg-full-server");
}

TEST(SnapshotClassify, BodyClasses) {
  // The class comes from the first bytes of the body. A dump of one database differs from a
  // cluster dump only by the missing word "cluster" in its header, and must not be restorable.
  // JSON is recognised behind leading blanks.
  struct Case {
    const char* name;
    std::string head;
    const char* variant;
    bool restorable;
  } cases[] = {
      {"infra after blanks", " \t\r\n{\"accounts\":[]}", "infra", true},
      {"cluster dump", std::string(kFullBody), "full", true},
      {"single database", "--\n-- PostgreSQL database dump\n--\n", "userdump", false},
      {"plain SQL", "CREATE TABLE t (x int);\n", "unknown", false},
      {"empty", "", "unknown", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pgBodyClass b = pgClassifyBody(c.head);
    EXPECT_EQ(b.Variant, c.variant);
    EXPECT_EQ(b.Restorable, c.restorable);
  }
}

// Each line set: whether the scan blocks, and the finding it must report (empty: none at all).
TEST(SnapshotScan, NeedlesAndRules) {
  // Some rows show how literally the scan matches: hello_important contains lo_import and blocks,
  // and so does a data row with "to program" in it. The line-break row works because the first
  // line's end is carried over, giving "COPY T TO", a line break and then "PROGRAM". A superuser
  // grant or an extension is reported without blocking.
  struct Case {
    const char* name;
    const char* dump;
    bool blocked;
    const char* finding;
  } cases[] = {
      {"copy to program", "COPY t TO PROGRAM 'x';\n", true,
       "COPY … TO PROGRAM — runs a shell command on the server"},
      {"split over a line break", "COPY t TO\n  PROGRAM 'id';\n", true,
       "COPY … TO PROGRAM — runs a shell command on the server"},
      {"split by a comment", "COPY t FROM /* x */ program 'id';\n", true,
       "COPY … FROM PROGRAM — runs a shell command on the server"},
      {"a data row", "COPY public.t (v) FROM stdin;\nplease go to program x\n\\.\n", true,
       "COPY … TO PROGRAM — runs a shell command on the server"},
      {"identifier", "CREATE TABLE hello_important (x int);\n", true,
       "lo_import — reads a server file"},
      {"shell escape", "   \\! id\n", true, "psql \\! — shell escape"},
      {"output to a pipe", "\\o |id\nSELECT 1;\n", true,
       "psql client command \\o |id — runs on the server as postgres"},
      {"query to a pipe", "SELECT 1 \\g |id\n", true,
       "psql client command \\g |id — runs on the server as postgres"},
      {"connect is fine", "\\connect -reuse-previous=on \"dbname='ann_main'\"\nSELECT 1;\n", false,
       ""},
      {"alice superuser", "ALTER ROLE alice WITH SUPERUSER;\n", false,
       "a role other than postgres is granted SUPERUSER"},
      {"postgres superuser", "ALTER ROLE postgres WITH SUPERUSER;\n", false, ""},
      {"nosuperuser", "ALTER ROLE ann WITH NOSUPERUSER;\n", false, ""},
      {"extension", "CREATE EXTENSION hstore;\n", false,
       "CREATE EXTENSION — loads server-side code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    system::StringReader in(c.dump);
    ClusterDumpScan s = scanClusterDump(in);
    EXPECT_EQ(s.blocked, c.blocked);
    // An empty finding demands a silent scan. Otherwise it is enough that the finding is among the
    // warnings, since one dump may cause several.
    if (*c.finding == 0) {
      // The message after << is only evaluated when the check fails, so indexing the first warning
      // is valid there.
      EXPECT_TRUE(s.warnings.empty()) << s.warnings[0];
    } else {
      EXPECT_NE(std::find(s.warnings.begin(), s.warnings.end(), c.finding), s.warnings.end())
          << (s.warnings.empty() ? "none" : s.warnings[0]);
    }
  }
  // The same database is created twice, bare and quoted, and must be listed once. The version
  // pattern takes digits up to the dot, so 15.4 is reported as 15.
  system::StringReader in(std::string(kFullBody) +
                          "CREATE DATABASE \"ann_main\";\nCREATE ROLE \"zed\";\n");
  ClusterDumpScan s = scanClusterDump(in);
  EXPECT_TRUE(s.sawHeader);
  EXPECT_EQ(s.version, "15");
  EXPECT_EQ(s.databases, (std::vector<std::string>{"ann_main"}));
  EXPECT_EQ(s.roles, (std::vector<std::string>{"ann", "zed"}));
}

// The container as written reads back under an independent checker and classifies as
// verified under any name; a changed body, another key, no comment and a variant that lies
// are told apart.
TEST(SnapshotContainer, SignsVerifiesAndTellsFaults) {
  // The directory starts without a key, so the first signed write also has to create etc and the
  // key in it.
  base::TempDir dir("pgsnap");
  Snapshots s(depsFor(nullptr, dir.path()));
  std::string file = dir.path() + "/anything.bin";
  ASSERT_TRUE(
      s.writeSignedSnapshot(file, "full", [](base::Writer& w) { return w.Write(kFullBody); }));
  // The manifest carries the host as configured, not the form used in file names.
  EXPECT_EQ(runChecker(file, dir.path() + "/etc/pg-snapshot.key"), "ok full DB Node_1");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/etc/pg-snapshot.key").c_str(), &st), 0);
  // Only the owner may read or write the key, because whoever has it can sign snapshots.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  pgSnapMeta m = s.pgVerifyAndClassify(file);
  EXPECT_EQ(m.Verify, "verified");
  EXPECT_EQ(m.Variant, "full");
  EXPECT_EQ(m.Host, "DB Node_1");
  // 15 characters are a stamp such as 20260301-020000: eight digits, a hyphen and six digits.
  EXPECT_EQ(m.Ts.size(), 15u);
  // No intermediate file with this prefix may remain next to the snapshot once the write has
  // returned.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("pgraw-"));
  }

  std::string changed(kFullBody);
  // The third byte from the end is the last letter of ann_main, so the body becomes "ann_maiX;".
  // It is still a full dump by class, and only its hash can give the change away.
  changed[changed.size() - 3] = 'X';
  writeAll(dir.path() + "/tampered", regzipWithHeaderOf(file, changed));
  EXPECT_EQ(s.pgVerifyAndClassify(dir.path() + "/tampered").Verify, "tampered");
  writeAll(dir.path() + "/unsigned", base::GzipBytes(kFullBody));
  EXPECT_EQ(s.pgVerifyAndClassify(dir.path() + "/unsigned").Verify, "unsigned");
  // Text that is not gzip is reported as unsigned but not as restorable, and classifying it
  // without verification gives no result. The unsigned gzip file before it does classify as full.
  writeAll(dir.path() + "/plain.sql", kFullBody);
  pgSnapMeta plain = s.pgVerifyAndClassify(dir.path() + "/plain.sql");
  EXPECT_EQ(plain.Verify, "unsigned");
  EXPECT_FALSE(plain.Restorable);
  EXPECT_FALSE(pgClassifySnapshot(dir.path() + "/plain.sql"));
  EXPECT_EQ(pgClassifySnapshot(dir.path() + "/unsigned")->Variant, "full");

  // The manifest's variant must match the body; an empty one is accepted.
  auto lie = s.signManifest(1, "infra", "h", "20260301-020000", [&] {
    // The hash is the true one and the signature uses this panel's key, so the variant is the only
    // thing left to contradict the body.
    base::SHA256Writer d;
    base::Ignore(d.Write(kFullBody));
    return d.Hex();
  }());
  ASSERT_TRUE(lie);
  std::string header = readAll(file).substr(0, 10);
  // Builds a container around any comment: the ten header bytes of a real snapshot, which announce
  // a comment, then the comment with its closing zero byte, then the compressed data without the
  // plain header.
  auto withComment = [&](const std::string& comment) {
    return header + comment + std::string(1, '\0') + base::GzipBytes(kFullBody).substr(10);
  };
  writeAll(dir.path() + "/lie", withComment(*lie));
  EXPECT_EQ(s.pgVerifyAndClassify(dir.path() + "/lie").Verify, "tampered");
  // The time "t" is no valid stamp either, yet the file verifies: signature and body hash decide,
  // and these two fields do not spoil it.
  auto blank = s.signManifest(1, "", "h", "t", [&] {
    base::SHA256Writer d;
    base::Ignore(d.Write(kFullBody));
    return d.Hex();
  }());
  writeAll(dir.path() + "/blank", withComment(*blank));
  EXPECT_EQ(s.pgVerifyAndClassify(dir.path() + "/blank").Verify, "verified");
  // A comment that is no manifest counts as somebody else's file and not as a changed snapshot of
  // this panel.
  writeAll(dir.path() + "/junk", withComment("not-a-manifest"));
  EXPECT_EQ(s.pgVerifyAndClassify(dir.path() + "/junk").Verify, "foreign");

  // Another panel's key.
  base::TempDir other("pgsnap-other");
  // A different root directory means a different key file, which is all that separates the two
  // panels here.
  Snapshots elsewhere(depsFor(nullptr, other.path()));
  std::string theirs = other.path() + "/theirs.sql.gz";
  ASSERT_TRUE(elsewhere.writeSignedSnapshot(theirs, "full",
                                            [](base::Writer& w) { return w.Write(kFullBody); }));
  EXPECT_EQ(s.pgVerifyAndClassify(theirs).Verify, "foreign");

  // A short key is replaced, after which earlier snapshots are foreign.
  writeAll(dir.path() + "/etc/pg-snapshot.key", "short");
  // Five bytes are too short for a key, so asking for the secret yields a new one of 32 bytes
  // instead of an error.
  EXPECT_EQ(s.pgSnapSecret()->size(), 32u);
  // The file is the one that verified at the start of the test. Only the key has changed.
  EXPECT_EQ(s.pgVerifyAndClassify(file).Verify, "foreign");
}

// Snapshots that need the key for the first time at once all sign with the key that stays.
TEST(SnapshotContainer, FirstKeyIsCreatedOnce) {
  base::TempDir dir("pgsnap");
  // Each thread writes its own element of a vector that is not resized, so no lock is needed.
  std::vector<std::string> keys(8);
  {
    // The jthreads join when this block ends. Without the block the keys would be read while
    // threads may still be writing them.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < keys.size(); ++i) {
      threads.emplace_back([&, i] {
        // Each its own object, as two jobs have.
        Snapshots s(depsFor(nullptr, dir.path()));
        // A failed call leaves an empty string, which shows up below as a mismatch with the stored
        // key.
        keys[i] = s.pgSnapSecret().value_or("");
      });
    }
  }
  std::string stored = readAll(dir.path() + "/etc/pg-snapshot.key");
  for (const std::string& k : keys) EXPECT_EQ(k, stored);
  // The key must be the only entry, so no temporary or lock file of the threads that lost the race
  // may stay behind.
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/etc")) {
    EXPECT_EQ(e.path().filename(), "pg-snapshot.key");
  }
}

// An encrypted snapshot needs its passphrase; a wrong one leaves no decrypted copy behind.
TEST(SnapshotRestore, EncryptedNeedsRightPassphrase) {
  base::TempDir dir("pgsnap");
  Snapshots s(depsFor(nullptr, dir.path()));
  std::string file = dir.path() + "/snap.sql.gz";
  ASSERT_TRUE(
      s.writeSignedSnapshot(file, "full", [](base::Writer& w) { return w.Write(kFullBody); }));
  // The path keeps its .sql.gz name after encryption, so the restore has to recognise the
  // encryption from the content and not from an .enc ending.
  ASSERT_TRUE(backup::encryptFileInPlace(file, "right"));
  base::NullWriter log;
  // A passphrase of blanks counts as none and leads to the request for one, not to a failed
  // decryption.
  EXPECT_EQ(s.pgRestoreFromFile(file, "  ", log).error().message(),
            "this snapshot is encrypted — enter its passphrase");
  EXPECT_EQ(s.pgRestoreFromFile(file, "wrong", log).error().message(),
            "wrong passphrase, or the snapshot is corrupt");
  // The directory must exist as well as be empty, because is_empty throws for a missing path.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/var/restore-uploads"));
  // The right one decrypts to the snapshot as written (the cluster is not needed to see it is
  // refused for its class: a single-database body).
  std::string userdump = dir.path() + "/user.sql.gz";
  // The snapshot is signed as full although its body is a dump of one database. The refusal must
  // therefore come from the body, and before the null manager is used.
  ASSERT_TRUE(s.writeSignedSnapshot(userdump, "full", [](base::Writer& w) {
    return w.Write("--\n-- PostgreSQL database dump\n--\n");
  }));
  ASSERT_TRUE(backup::encryptFileInPlace(userdump, "right"));
  EXPECT_EQ(s.pgRestoreFromFile(userdump, "right", log).error().message(),
            "A single account database backup — not a cluster snapshot — not a restorable "
            "cluster snapshot");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/var/restore-uploads"));
}

// Directory iteration has no defined order, so the names are sorted to make the result repeatable.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A full snapshot to a local destination restores over a changed table; an infrastructure one
// brings back a dropped role and database without data; retention keeps this host's newest
// snapshots and leaves another host's and the other variant's alone.
TEST(SnapshotCluster, FullAndInfraRoundTripsWithRetention) {
  testing::WithCluster([](testing::Cluster& c) {
    Manager& m = c.m;
    base::StringWriter out;
    // The system account ann has to exist on the machine, since the lookup is dereferenced
    // unchecked.
    auto ann = *system::Lookup("ann");
    ASSERT_TRUE(m.CreateDatabase("ann", "main", out));
    ASSERT_TRUE(m.CreateRole("ann", "app", "pw", 0, ann.Home, ann.UID, ann.GID, out));
    ASSERT_TRUE(m.GrantDatabase("ann", "ann_app", "ann_main", "owner", {}, out));
    ASSERT_TRUE(PsqlAs("ann", "ann_app", "ann_main",
                       "CREATE TABLE t (v text); INSERT INTO t VALUES ('before')"));
    std::string destDir = c.dir + "/dest";
    std::filesystem::create_directories(destDir);
    // Another host's snapshots and an infra one share the destination.
    for (const char* n :
         {"pg-full-other-20200101-000000.sql.gz", "pg-full-other-20200102-000000.sql.gz",
          "pg-full-db-node-1-x-20200101-000000.sql.gz",
          "pg-infra-db-node-1-20200101-000000.json.gz", "pg-full-db-node-1-20200101-000000.sql.gz",
          "pg-full-db-node-1-20200102-000000.sql.gz", "pg-full-db-node-1-20200103-000000.sql.gz"}) {
      // The seeded files hold no valid snapshot, so retention can only go by their names.
      writeAll(destDir + "/" + n, "old");
    }
    auto dest = backupdest::newBackupTransport({.Type = "local", .Path = destDir});
    ASSERT_TRUE(dest);
    Snapshots s(depsFor(&m, c.dir));
    base::StringWriter log;
    // Retention is 3 and the passphrase is empty. This host's full series then has four files, the
    // three seeded ones and the new one, so exactly the one of 20200101 has to go.
    auto r = s.pgSnapshotToDest(**dest, 3, "", "full", log);
    ASSERT_TRUE(r) << r.error().message() << log.str();
    EXPECT_NE(log.str().find("==> dumping PostgreSQL cluster (pg_dumpall)"), std::string::npos);
    std::vector<std::string> names = namesIn(destDir);
    std::string taken;
    for (const std::string& n : names) {
      if (n.starts_with("pg-full-db-node-1-2026") || n.starts_with("pg-full-db-node-1-2027"))
        taken = n;
    }
    ASSERT_FALSE(taken.empty()) << log.str();
    EXPECT_TRUE(RE2::FullMatch(taken, R"(pg-full-db-node-1-\d{8}-\d{6}\.sql\.gz)")) << taken;
    EXPECT_EQ(runChecker(destDir + "/" + taken, c.dir + "/etc/pg-snapshot.key"),
              "ok full DB Node_1");
    std::set<std::string> left(names.begin(), names.end());
    // The host db-node-1-x begins like this host's name. Matching the series as a bare prefix
    // would count its file here and might delete it.
    for (const char* kept :
         {"pg-full-other-20200101-000000.sql.gz", "pg-full-other-20200102-000000.sql.gz",
          "pg-full-db-node-1-x-20200101-000000.sql.gz",
          "pg-infra-db-node-1-20200101-000000.json.gz", "pg-full-db-node-1-20200102-000000.sql.gz",
          "pg-full-db-node-1-20200103-000000.sql.gz"}) {
      EXPECT_TRUE(left.count(kept)) << kept;
    }
    EXPECT_FALSE(left.count("pg-full-db-node-1-20200101-000000.sql.gz"));
    EXPECT_NE(log.str().find("==> retention: removed old pg-full-db-node-1-20200101-000000.sql.gz"),
              std::string::npos);

    // The row is changed after the snapshot, so reading "before" again proves that the restore
    // replaced existing data.
    ASSERT_TRUE(PsqlAs("ann", "ann_app", "ann_main", "UPDATE t SET v = 'after'"));
    base::StringWriter restoreLog;
    auto back = s.pgRestoreFromFile(destDir + "/" + taken, "", restoreLog);
    ASSERT_TRUE(back) << back.error().message() << restoreLog.str();
    EXPECT_EQ(Query("ann_main", "SELECT string_agg(v, ',') FROM t"), "before");

    // The infrastructure snapshot, encrypted.
    base::StringWriter infraLog;
    // A retention of 0 does not remove the snapshot just taken, which is looked up next. The
    // passphrase adds the .enc ending.
    ASSERT_TRUE(s.pgSnapshotToDest(**dest, 0, "sekrit", "infra", infraLog)) << infraLog.str();
    std::string infra;
    for (const std::string& n : namesIn(destDir)) {
      if (n.starts_with("pg-infra-db-node-1-20") && n.ends_with(".json.gz.enc") &&
          !n.starts_with("pg-infra-db-node-1-2020"))
        infra = n;
    }
    ASSERT_FALSE(infra.empty());
    // Role and database are both removed first, so whatever the queries below find was created by
    // the restore.
    ASSERT_TRUE(m.DropRole("ann", "app", ann.Home, out)) << out.str();
    ASSERT_TRUE(m.DropDatabase("ann", "main", out)) << out.str();
    base::StringWriter infraBack;
    auto ib = s.pgRestoreFromFile(destDir + "/" + infra, "sekrit", infraBack);
    ASSERT_TRUE(ib) << ib.error().message() << infraBack.str();
    EXPECT_NE(
        infraBack.str().find("==> restored PostgreSQL structure for ann (1 roles, 1 databases)"),
        std::string::npos)
        << infraBack.str();
    EXPECT_EQ(Query("postgres", "SELECT count(*) FROM pg_roles WHERE rolname = 'ann_app'"), "1");
    EXPECT_EQ(Query("postgres", "SELECT count(*) FROM pg_database WHERE datname = 'ann_main'"),
              "1");
    // The database is back but its table is not: an infrastructure snapshot holds roles and
    // databases, no tables or rows.
    EXPECT_EQ(Query("ann_main", "SELECT count(*) FROM pg_tables WHERE tablename = 't'"), "0");
    // Restoring an encrypted snapshot needs a decrypted copy for a while, and that must be gone
    // after success too.
    EXPECT_TRUE(std::filesystem::is_empty(c.dir + "/var/restore-uploads"));
  });
}

// An infrastructure body whose first account cannot be restored still rebuilds the others.
TEST(SnapshotCluster, InfraRestoreGoesOnPastAFailingAccount) {
  testing::WithCluster([](testing::Cluster& c) {
    Snapshots s(depsFor(&c.m, c.dir));
    pgInfra doc;
    // The owner holds a line break followed by text that looks like a progress line, so writing it
    // raw would put a false step into the log.
    doc.accounts.push_back({.owner = "bad owner\n==> forged", .roles = {}, .databases = {"x"}});
    // "empty" is a valid name and becomes ann_empty. "bad name" has a space and must not stop the
    // entry from being restored.
    doc.accounts.push_back({.owner = "ann", .roles = {}, .databases = {"empty", "bad name"}});
    std::string body = " \n" + pgInfraJSON(doc);
    // An empty role list is written as null, so this body also checks that reading accepts null in
    // place of a list.
    EXPECT_NE(body.find("\"roles\":null"), std::string::npos);
    system::StringReader in(body);
    base::StringWriter log;
    // Skipped entries are reported in the log only, and the restore as a whole still succeeds.
    ASSERT_TRUE(s.pgInfraRestore(in, log)) << log.str();
    // The line break is logged as a backslash and n, which keeps the owner on one log line.
    EXPECT_NE(log.str().find(
                  "!! skipped an entry whose owner is no account name: \"bad owner\\n==> forged\""),
              std::string::npos)
        << log.str();
    EXPECT_EQ(Query("postgres", "SELECT count(*) FROM pg_database WHERE datname = 'ann_empty'"),
              "1");
    // An accounts value of the wrong type is different from a bad entry: the whole document is
    // refused with an error.
    system::StringReader junk("{\"accounts\": 3}");
    EXPECT_EQ(s.pgInfraRestore(junk, log).error().message(),
              "read infrastructure snapshot: accounts is not a list");
  });
}

}  // namespace
}  // namespace panel::pg
