/*
 * Drives the job store through its public calls on a fresh temporary directory and checks the
 * files beneath as well as the returned values. Where persistence matters, a first store is closed
 * by leaving its scope and a second one is opened on the same directory, so the answers come from
 * disk. Two tests pair the store with python3 programs that seal or open a body on their own,
 * which needs python3 with the cryptography package on the host. Those programs, the first store
 * and the reopened one must agree on the secret, or no body opens.
 */
#include "internal/jobstore/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/temp_dir_testing.h"

namespace panel::jobstore {
namespace {

namespace fs = std::filesystem;

const std::string kSecret(40, 's');

// The defaults suit tests that care neither about retention nor about the key. A test about either
// passes its own value, such as 0 days to keep every body.
std::unique_ptr<Store> openStore(const std::string& dir, int days = 90,
                                 std::string_view secret = kSecret) {
  auto s = Store::New(dir, secret, days);
  // The streamed message is evaluated only when the check fails, so error() is not asked of a
  // store that opened.
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return std::move(*s);
}

// Builds a successful job that ran five seconds and has no lane, error or body path. The title
// carries "<", ">" and "&" so that the index test sees them escaped. Lines is fixed at 2 whatever
// body is saved with it, so a test cannot use it to count the body.
Meta entry(std::string id, base::Time finished) {
  Meta m;
  m.ID = std::move(id);
  m.Title = "Apply <mail> & more";
  m.Owner = "bob";
  m.Result = "success";
  m.Started = finished.Add(-std::chrono::seconds(5));
  m.Finished = finished;
  m.Lines = 2;
  return m;
}

// The offset is in seconds east of UTC: 3600 comes out as "+01:00" in the index, 0 as "Z".
base::Time at(int64_t year, int month, int day, int hour, int minute, int32_t offset = 0) {
  return base::Time::FromCivil({year, month, day, hour, minute, 0, 0}, offset);
}

// Runs a python3 program with the arguments and returns what it printed; the program sees the
// store key derived by hand from the secret, independently of the store's code.
std::string python(const std::string& program, const std::string& args) {
  // The program travels inside single quotes, so it must not contain one itself. The arguments
  // reach the shell as they are, and a caller quotes those with blanks. Joining stderr to stdout
  // lets a Python traceback appear in the message of the exit check below.
  std::string cmd = "python3 -c '" + program + "' " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the child and returns its wait status, which is 0 only for a normal exit with
  // code 0.
  EXPECT_EQ(::pclose(p), 0) << out;
  return out;
}

// Shared head of both programs. The first argument is the secret in hex, which spares it any shell
// quoting; the hash runs over the secret's bytes and then the label, with nothing between them.
// The label has to match the store's byte for byte.
constexpr const char* kPyKey = R"(
import sys, hashlib, gzip
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = hashlib.sha256(bytes.fromhex(sys.argv[1]) + b"brelvane-jobstore-v1").digest()
)";

TEST(JobStore, SealedBodyOpensWithAnIndependentDecryptor) {
  base::TempDir tmp("jobstore-test");
  auto store = openStore(tmp.path());
  // The arrow takes several bytes in UTF-8, so the comparison also shows that the text is treated
  // as plain bytes.
  std::string body = "▸ 10:00:00  Apply mail\n==> 10:00:01  postfix check\nERROR: boom\n";
  ASSERT_TRUE(store->Save(body, entry("j7", at(2024, 3, 5, 10, 0))).has_value());

  std::string file = tmp / "2024/03/05/j7.jlog";
  std::string program = std::string(kPyKey) + R"(
d = open(sys.argv[2], "rb").read()
sys.stdout.buffer.write(gzip.decompress(AESGCM(key).decrypt(d[:12], d[12:], None)))
)";
  EXPECT_EQ(python(program, base::HexEncode(kSecret) + " " + file), body);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((tmp / "2024/03/05").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// The opposite direction: the store must accept a gzip stream and a nonce it did not produce.
TEST(JobStore, ReadsBodiesAndLaneLogsSealedByAnIndependentEncryptor) {
  base::TempDir tmp("jobstore-test");
  std::string program = std::string(kPyKey) + R"(
import os
nonce = os.urandom(12)
blob = nonce + AESGCM(key).encrypt(nonce, gzip.compress(sys.argv[3].encode()), None)
open(sys.argv[2], "wb").write(blob)
)";
  {
    // These saves create the directories and the index entry for j3; the programs then overwrite
    // just the sealed files. Without the entry, Read would not know the job.
    auto store = openStore(tmp.path());
    ASSERT_TRUE(store->Save("placeholder\n", entry("j3", at(2024, 1, 2, 3, 4))).has_value());
    ASSERT_TRUE(store->SaveRef("web", "old\n").has_value());
  }
  python(program,
         base::HexEncode(kSecret) + " " + tmp.path() + "/2024/01/02/j3.jlog 'from python'");
  python(program, base::HexEncode(kSecret) + " " + tmp.path() + "/ref/web.jlog 'lane log'");
  auto store = openStore(tmp.path());
  EXPECT_EQ(store->Read("j3"), "from python");
  EXPECT_EQ(store->ReadRef("web"), "lane log");
}

TEST(JobStore, IndexLinesUseTheJSONLayoutOfTheFormat) {
  base::TempDir tmp("jobstore-test");
  auto store = openStore(tmp.path());
  // A quarter of a second checks that fractions are written without trailing zeros, as ".25".
  // entry() derives the start from this time, so both times carry it.
  Meta a = entry("j1", at(2024, 3, 5, 10, 0, 3600).Add(std::chrono::milliseconds(250)));
  Meta b = entry("j2", at(2024, 3, 5, 11, 0));
  b.Ref = "mail";
  b.Result = "error";
  b.Err = "postfix check failed";
  // An empty owner is still written as "owner":"", while an empty lane or error is left out, as
  // the line for j1 shows.
  b.Owner = "";
  ASSERT_TRUE(store->Save("a\n", a).has_value());
  ASSERT_TRUE(store->Save("b\n", b).has_value());
  // Compares the whole file, so field order, escaping and the newline after the last line are all
  // part of the format.
  EXPECT_EQ(*base::ReadFile(tmp / "index.jsonl"),
            R"({"id":"j1","title":"Apply \u003cmail\u003e \u0026 more","owner":"bob",)"
            R"("result":"success","started":"2024-03-05T09:59:55.25+01:00",)"
            R"("finished":"2024-03-05T10:00:00.25+01:00","lines":2,"rel":"2024/03/05/j1.jlog"})"
            "\n"
            R"({"id":"j2","title":"Apply \u003cmail\u003e \u0026 more","owner":"","ref":"mail",)"
            R"("result":"error","err":"postfix check failed","started":"2024-03-05T10:59:55Z",)"
            R"("finished":"2024-03-05T11:00:00Z","lines":2,"rel":"2024/03/05/j2.jlog"})"
            "\n");
}

TEST(JobStore, EntriesAndBodiesSurviveReopening) {
  base::TempDir tmp("jobstore-test");
  {
    auto store = openStore(tmp.path());
    ASSERT_TRUE(store->Save("first\n", entry("j1", at(2024, 3, 5, 10, 0))).has_value());
    ASSERT_TRUE(store->Save("second\n", entry("j2", at(2024, 3, 5, 11, 0))).has_value());
  }
  auto store = openStore(tmp.path());
  EXPECT_EQ(store->Read("j1"), "first\n");
  std::vector<std::string> ids;
  for (const Meta& m : store->List()) ids.push_back(m.ID);
  // j2 was saved last but started an hour later, so it leads the list.
  EXPECT_EQ(ids, (std::vector<std::string>{"j2", "j1"}));
  EXPECT_EQ(store->Get("j2")->Finished, at(2024, 3, 5, 11, 0));
  EXPECT_FALSE(store->Get("j3").has_value());
  EXPECT_FALSE(store->Read("j3").has_value());
}

// A save appends one synced line instead of rewriting the whole index (which took 420 ms at
// 100,000 entries, under the store's lock); the file is compacted once it holds twice as many
// lines as entries, and the newest line of an identifier wins on reading.
TEST(JobStore, SavesAppendToTheIndexAndCompactWhenItGrows) {
  base::TempDir tmp("jobstore-test");
  // An append keeps the file's inode, whereas replacing the file by a rename would give it a new
  // one.
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat((tmp / "index.jsonl").c_str(), &st), 0);
    return st.st_ino;
  };
  auto lines = [&] {
    std::string text = *base::ReadFile(tmp / "index.jsonl");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  {
    auto store = openStore(tmp.path());
    ASSERT_TRUE(store->Save("1\n", entry("j1", at(2024, 3, 5, 10, 0))).has_value());
    auto before = inode();
    ASSERT_TRUE(store->Save("2\n", entry("j2", at(2024, 3, 5, 11, 0))).has_value());
    Meta again = entry("j1", at(2024, 3, 5, 12, 0));
    again.Title = "again";
    ASSERT_TRUE(store->Save("1 again\n", again).has_value());
    EXPECT_EQ(inode(), before);
    // Three saves for two identifiers leave three lines, the first of them superseded by the
    // third.
    EXPECT_EQ(lines(), 3u);
    for (int i = 0; i < 200; ++i) {
      again.Title = "round " + std::to_string(i);
      ASSERT_TRUE(store->Save("x\n", again).has_value());
      // With two live entries the bound is 69 lines. Appending alone would reach 203 by the end of
      // the loop, so staying below it proves that the file is compacted along the way.
      EXPECT_LE(lines(), 2u * 2 + 64 + 1);
    }
  }
  auto store = openStore(tmp.path());
  // Opening rewrites the file to one line per entry.
  EXPECT_EQ(lines(), 2u);
  EXPECT_EQ(store->List().size(), 2u);
  EXPECT_EQ(store->Get("j1")->Title, "round 199");
  EXPECT_EQ(store->Read("j2"), "2\n");
}

// Temporary files of writes that a crash interrupted go at opening; finished files stay.
TEST(JobStore, OpeningRemovesStaleTemporaryFiles) {
  base::TempDir tmp("jobstore-test");
  {
    auto store = openStore(tmp.path());
    ASSERT_TRUE(store->Save("kept\n", entry("j1", at(2024, 3, 5, 10, 0))).has_value());
    ASSERT_TRUE(store->SaveRef("web", "lane").has_value());
  }
  // One name is the index with a plain ".tmp" suffix; the others are a dot, the target name,
  // ".tmp-" and 16 hex digits. They lie in the root, a day directory and ref/, so the cleaning has
  // to reach all three.
  const std::vector<std::string> stale = {"index.jsonl.tmp", ".index.jsonl.tmp-00000000deadbeef",
                                          "2024/03/05/.j2.jlog.tmp-0123456789abcdef",
                                          "ref/.web.jlog.tmp-fedcba9876543210"};
  for (const auto& name : stale) tmp.write(name, "partial");
  auto store = openStore(tmp.path());
  for (const auto& name : stale) EXPECT_FALSE(base::Exists(tmp / name)) << name;
  EXPECT_EQ(store->Read("j1"), "kept\n");
  EXPECT_EQ(store->ReadRef("web"), "lane");
}

TEST(JobStore, NewSessionSecretHidesBodiesButKeepsHistory) {
  base::TempDir tmp("jobstore-test");
  {
    auto store = openStore(tmp.path());
    ASSERT_TRUE(store->Save("log\n", entry("j1", at(2024, 3, 5, 10, 0))).has_value());
    ASSERT_TRUE(store->SaveRef("mail", "log\n").has_value());
  }
  // The other secret has the same length, so nothing but the key differs.
  auto store = openStore(tmp.path(), 90, std::string(40, 'x'));
  EXPECT_FALSE(store->Read("j1").has_value());
  EXPECT_FALSE(store->ReadRef("mail").has_value());
  // HasRef looks for the file and does not open it, so it can be true where ReadRef returns
  // nothing.
  EXPECT_TRUE(store->HasRef("mail"));
  EXPECT_EQ(store->List().size(), 1u);
}

TEST(JobStore, DamagedBodiesReadAsMissing) {
  // Ten bytes are fewer than the 12-byte nonce, and an empty file has no nonce at all; the
  // tampered one has the right length but fails authentication.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"too short", "0123456789"},
      {"tampered", ""},  // filled below with a flipped byte
      {"empty", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir tmp("jobstore-test");
    auto store = openStore(tmp.path());
    ASSERT_TRUE(store->Save("log\n", entry("j1", at(2024, 3, 5, 10, 0))).has_value());
    std::string file = tmp / "2024/03/05/j1.jlog";
    std::string content = c.content;
    if (std::string_view(c.name) == "tampered") {
      content = *base::ReadFile(file);
      // The last byte belongs to the GCM tag, so flipping one bit leaves the ciphertext intact and
      // still must be refused.
      content[content.size() - 1] ^= 1;
    }
    ASSERT_TRUE(base::WriteFileAtomic(file, content, 0640).has_value());
    EXPECT_FALSE(store->Read("j1").has_value());
    EXPECT_TRUE(store->Get("j1").has_value());
  }
}

TEST(JobStore, DamagedIndexLineIsSkippedAndKeptAside) {
  base::TempDir tmp("jobstore-test");
  // Four lines: the second is cut off inside a string and the fourth repeats j1, which leaves two
  // entries. Started and finished are absent throughout, so missing fields must not make a line
  // fail.
  std::string index =
      R"({"id":"j1","title":"one","owner":"","result":"success","lines":1,"rel":""})"
      "\n"
      R"({"id":"j2","title":"tw)"
      "\n"
      R"({"id":"j3","title":"three","owner":"","result":"error","lines":1,"rel":""})"
      "\n"
      R"({"id":"j1","title":"one again","owner":"amy","result":"success","lines":4,"rel":""})"
      "\n";
  ASSERT_TRUE(base::WriteFileAtomic(tmp / "index.jsonl", index, 0640).has_value());
  std::string logged;
  base::SetLogSink([&](std::string_view line) { logged += line; });
  auto store = openStore(tmp.path());
  // The sink refers to a local string, so it is detached before that string goes away.
  base::SetLogSink({});
  EXPECT_NE(logged.find("jobstore: index line 2 skipped: "), std::string::npos) << logged;

  auto list = store->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(store->Get("j3")->Title, "three");
  // A repeated identifier replaces the entry at its first position.
  EXPECT_EQ(store->Get("j1")->Title, "one again");
  // j3 sets the maximum; the skipped j2 does not count.
  EXPECT_EQ(store->MaxSeq(), 3);
  std::string rewritten = *base::ReadFile(tmp / "index.jsonl");
  EXPECT_TRUE(rewritten.starts_with(R"({"id":"j1","title":"one again")")) << rewritten;

  int copies = 0;
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    if (!e.path().filename().string().starts_with("index.jsonl.damaged-")) continue;
    ++copies;
    // The copy set aside holds the original bytes, damaged line included, because the index itself
    // has already been rewritten without it.
    EXPECT_EQ(*base::ReadFile(e.path()), index);
  }
  EXPECT_EQ(copies, 1);
}

TEST(JobStore, BodiesAreFiledByTheDayTheJobFinishedInItsZone) {
  base::TempDir tmp("jobstore-test");
  auto store = openStore(tmp.path());
  // 23:59 on the 31st at +02:00 is already the 1st in UTC.
  ASSERT_TRUE(store->Save("x\n", entry("j5", at(2024, 1, 31, 23, 59, 7200))).has_value());
  EXPECT_EQ(store->Get("j5")->Rel, "2024/01/31/j5.jlog");
  EXPECT_TRUE(base::Exists(tmp / "2024/01/31/j5.jlog"));
}

TEST(JobStore, NamesOutsideTheSafeSetAreSanitised) {
  // A run collapses to a single "_": " / " and "//" each give one. Dots survive, but with the
  // slash gone "../etc" is a plain file name that cannot leave its directory.
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"plain", "j12", "j12"},
      {"lane with colon", "site:example.com", "site_example.com"},
      {"slash and blanks run together", "a / b//c", "a_b_c"},
      {"dots and dashes kept", "build-3_x.y", "build-3_x.y"},
      {"traversal", "../etc", ".._etc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize(c.in), c.out);
  }

  base::TempDir tmp("jobstore-test");
  auto store = openStore(tmp.path());
  ASSERT_TRUE(store->SaveRef("site:a b/c", "lane\n").has_value());
  EXPECT_TRUE(base::Exists(tmp / "ref/site_a_b_c.jlog"));
  EXPECT_EQ(store->ReadRef("site:a b/c"), "lane\n");
  ASSERT_TRUE(store->Save("x\n", entry("odd/id", at(2024, 2, 2, 2, 2))).has_value());
  // Just the file name is sanitised; the entry keeps "odd/id" and is looked up by it.
  EXPECT_EQ(store->Get("odd/id")->Rel, "2024/02/02/odd_id.jlog");
}

TEST(JobStore, LaneLogsAreReplacedAndEmptyLanesIgnored) {
  base::TempDir tmp("jobstore-test");
  auto store = openStore(tmp.path());
  EXPECT_FALSE(store->HasRef("web"));
  ASSERT_TRUE(store->SaveRef("web", "one\n").has_value());
  ASSERT_TRUE(store->SaveRef("web", "two\n").has_value());
  EXPECT_TRUE(store->HasRef("web"));
  EXPECT_EQ(store->ReadRef("web"), "two\n");
  // Saving an empty lane succeeds without writing, so a caller need not check for a lane first.
  EXPECT_TRUE(store->SaveRef("", "x").has_value());
  EXPECT_FALSE(store->HasRef(""));
  EXPECT_FALSE(base::Exists(tmp / "ref/.jlog"));
}

TEST(JobStore, PruneDropsOldBodiesButKeepsEntries) {
  base::TempDir tmp("jobstore-test");
  // Prune compares with the clock, so the ages are relative to now: 100 and 10 days lie on either
  // side of the 90-day retention.
  base::Time old = base::Time::Now().Add(-std::chrono::hours(24 * 100));
  base::Time recent = base::Time::Now().Add(-std::chrono::hours(24 * 10));
  {
    // With a retention of 0 the Prune call below must leave even the 100-day-old body alone.
    auto keepAll = openStore(tmp.path(), 0);
    ASSERT_TRUE(keepAll->Save("old\n", entry("j1", old)).has_value());
    ASSERT_TRUE(keepAll->Save("recent\n", entry("j2", recent)).has_value());
    ASSERT_TRUE(keepAll->SaveRef("web", "lane\n").has_value());
    keepAll->Prune();
    EXPECT_EQ(keepAll->Read("j1"), "old\n");
  }
  auto store = openStore(tmp.path(), 90);
  // Taken before pruning, which empties Rel.
  std::string oldDir = tmp / fs::path(store->Get("j1")->Rel).parent_path().string();
  store->Prune();

  auto pruned = store->Get("j1");
  ASSERT_TRUE(pruned.has_value());
  EXPECT_TRUE(pruned->BodyPruned());
  EXPECT_FALSE(store->Read("j1").has_value());
  EXPECT_EQ(store->Read("j2"), "recent\n");
  EXPECT_EQ(store->ReadRef("web"), "lane\n");
  EXPECT_EQ(store->List().size(), 2u);
  // The day directory goes too, since the dropped body was the last file in it.
  EXPECT_FALSE(base::Exists(oldDir));
  EXPECT_NE(base::ReadFile(tmp / "index.jsonl")->find(R"("rel":""})"), std::string::npos);
}

TEST(JobStore, DeleteRemovesEntriesAndBodies) {
  base::TempDir tmp("jobstore-test");
  auto store = openStore(tmp.path());
  ASSERT_TRUE(store->Save("a\n", entry("j1", at(2024, 3, 5, 10, 0))).has_value());
  ASSERT_TRUE(store->Save("b\n", entry("j2", at(2024, 4, 6, 10, 0))).has_value());
  // An unknown identifier is passed over and does not stop the rest.
  store->Delete({"j1", "nope"});
  EXPECT_FALSE(store->Get("j1").has_value());
  EXPECT_EQ(store->Read("j2"), "b\n");
  // Both the day and the month directory were left empty and are gone; the year stays because it
  // still holds the other month.
  EXPECT_FALSE(base::Exists(tmp / "2024/03"));
  EXPECT_TRUE(base::Exists(tmp / "2024/04/06/j2.jlog"));
  auto reopened = openStore(tmp.path());
  EXPECT_EQ(reopened->List().size(), 1u);
}

TEST(JobStore, MaxSeqCountsOnlyJobIdentifiers) {
  base::TempDir tmp("jobstore-test");
  auto store = openStore(tmp.path());
  EXPECT_EQ(store->MaxSeq(), 0);
  // j10 must beat j9, which a comparison as text would get wrong. The other two names do not have
  // the form "j" and a number.
  for (const char* id : {"j9", "j10", "build-3", "jx1"})
    ASSERT_TRUE(store->Save("x\n", entry(id, at(2024, 3, 5, 10, 0))).has_value());
  EXPECT_EQ(store->MaxSeq(), 10);
}

TEST(JobStore, MigrateImportsLegacyPlainLogs) {
  base::TempDir tmp("jobstore-test");
  // Sets the file's modification time after writing, as the imported job is expected to have
  // finished at that moment.
  auto writeLegacy = [&](const std::string& name, const std::string& text) {
    std::string path = tmp / name;
    ASSERT_TRUE(base::WriteFileAtomic(path, text, 0640).has_value());
    struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  };
  writeLegacy("ref-web.log", "lane text\n");
  // The title comes from the "==>" line with its blanks trimmed, and "[WARN]" makes the result a
  // warning. j13 has no such line and gets the placeholder title.
  writeLegacy("j12.log", "starting\n==>   Rebuild web  \nsome [WARN] here\n");
  writeLegacy("j13.log", "ERROR: failed\n");
  auto store = openStore(tmp.path());
  store->Migrate(tmp.path());

  EXPECT_EQ(store->ReadRef("web"), "lane text\n");
  auto m = store->Get("j12");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Title, "Rebuild web");
  EXPECT_EQ(m->Result, "warning");
  EXPECT_EQ(m->Lines, 3);
  EXPECT_EQ(m->Finished, base::Time::FromUnix(1700000000));
  // The body is older than the 90 days but stays readable, as nothing prunes here.
  EXPECT_EQ(store->Read("j12"), "starting\n==>   Rebuild web  \nsome [WARN] here\n");
  EXPECT_EQ(store->Get("j13")->Title, "(legacy job)");
  EXPECT_EQ(store->Get("j13")->Result, "error");
  EXPECT_EQ(store->MaxSeq(), 13);
  for (const char* name : {"ref-web.log", "j12.log", "j13.log"})
    EXPECT_FALSE(base::Exists(tmp / name)) << name;
}

}  // namespace
}  // namespace panel::jobstore
