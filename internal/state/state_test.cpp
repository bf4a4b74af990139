/*
 * Exercises the record store against real files under a temporary root, then the decoded copies
 * kept over it. The StateStore tests write through Save, SaveText or plain file writes and compare
 * what Load, List and Exists answer with the bytes, modes, names and snapshots found on disk. The
 * DecodedRecords tests open two stores over one root: the reader is built on the first, and the
 * second plays a writer whose changes can be noticed only through the files. Each test makes its
 * own root, so tests share no records and depend on no order between them. Within a test the steps
 * do build on one another.
 */
#include "internal/state/state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/state/decoded.h"
#include "internal/testkit/files.h"

namespace panel::state {
namespace {

// The third argument of each v call is the TOML key, and the order of the calls is the order of
// the lines in the saved file, which a test below compares byte for byte. Tests also fill Note by
// position, as in Note{"v1", 1, {}}, so reordering the members would break them.
struct Note {
  std::string Title;
  int64_t Count = 0;
  std::vector<std::string> Tags;
  template <class V>
  void fields(V& v) {
    v("Title", Title, "title");
    v("Count", Count, "count");
    v("Tags", Tags, "tags");
  }
};

// A record type whose fields declare no TOML keys.
struct Bare {
  std::string Name;
  bool Done = false;
  template <class V>
  void fields(V& v) {
    v("Name", Name);
    v("Done", Done);
  }
};

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so
// results compare directly with values such as 0750. If stat fails, the test is marked failed and
// the zeroed struct gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A directory that does not exist reads as empty, so callers can ask for snapshots before any were
// made. The iterator's order is unspecified, so the names are sorted; for snapshots, whose names
// begin with a fixed-width time, that also puts the oldest first. Subdirectories are listed like
// files.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(dir)) return names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StateStore, SavesAndLoadsRecordsWithTheirLayoutAndModes) {
  base::TempDir root("state-test");
  auto store = Store::Open(root.path());
  ASSERT_TRUE(store) << store.error().message();

  Note in{"hello \"world\"", 3, {"a", "b"}};
  ASSERT_TRUE(Save(**store, "notes", "alice", in));
  auto out = Load<Note>(**store, "notes", "alice");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->Title, in.Title);
  EXPECT_EQ(out->Count, 3);
  EXPECT_EQ(out->Tags, in.Tags);
  EXPECT_TRUE((*store)->Exists("notes", "alice"));
  EXPECT_FALSE((*store)->Exists("notes", "bob"));

  EXPECT_EQ(modeOf(root.path() + "/state"), 0750u);
  EXPECT_EQ(modeOf(root.path() + "/state/.lock"), 0600u);
  EXPECT_EQ(modeOf(root.path() + "/state/notes"), 0750u);
  EXPECT_EQ(modeOf(root.path() + "/state/notes/alice.toml"), 0600u);
  EXPECT_EQ(modeOf(root.path() + "/var/backup/state"), 0750u);
  EXPECT_EQ(filesIn(root.path() + "/state/notes"), std::vector<std::string>{"alice.toml"});
  // Comparing the raw text pins down what a round trip through Load cannot: key order, the
  // escaping of the inner quotes and the final newline.
  EXPECT_EQ(*base::ReadFile(root.path() + "/state/notes/alice.toml"),
            "title = \"hello \\\"world\\\"\"\ncount = 3\ntags = [\"a\", \"b\"]\n");

  // Fields without TOML keys are stored under their field names and read back.
  ASSERT_TRUE(Save(**store, "bare", "x", Bare{"n", true}));
  EXPECT_EQ(*base::ReadFile(root.path() + "/state/bare/x.toml"), "Name = \"n\"\nDone = true\n");
  auto bare = Load<Bare>(**store, "bare", "x");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Name, "n");
  EXPECT_TRUE(bare->Done);
}

TEST(StateStore, OpenTightensExistingDirectories) {
  base::TempDir root("state-test");
  // The mode is set by a separate chmod because the one create_directories gives depends on the
  // umask. With 0777 in place beforehand, Open can pass only by changing the mode of a directory
  // it did not create.
  std::filesystem::create_directories(root.path() + "/state");
  ::chmod((root.path() + "/state").c_str(), 0777);
  ASSERT_TRUE(Store::Open(root.path()));
  EXPECT_EQ(modeOf(root.path() + "/state"), 0750u);
}

TEST(StateStore, KeepsTenSnapshots) {
  base::TempDir root("state-test");
  auto store = *Store::Open(root.path());
  std::string snaps = root.path() + "/var/backup/state/notes/a";

  ASSERT_TRUE(Save(*store, "notes", "a", Note{"v1", 1, {}}));
  EXPECT_TRUE(filesIn(snaps).empty());  // the first write has nothing to keep
  ASSERT_TRUE(Save(*store, "notes", "a", Note{"v2", 2, {}}));
  ASSERT_EQ(filesIn(snaps).size(), 1u);
  Note first;
  // The snapshot made by the second save must hold the version being replaced, v1, and not the new
  // text.
  ASSERT_TRUE(codec::DecodeTOML(*base::ReadFile(snaps + "/" + filesIn(snaps)[0]), first));
  EXPECT_EQ(first.Title, "v1");

  // With the two saves above this makes twelve. The first leaves no snapshot, so eleven are taken,
  // holding v1 to v11, and keeping ten drops v1.
  for (int i = 3; i <= 12; i++) {
    ASSERT_TRUE(Save(*store, "notes", "a", Note{"v" + std::to_string(i), i, {}}));
  }
  std::vector<std::string> names = filesIn(snaps);
  ASSERT_EQ(names.size(), 10u);
  for (size_t i = 0; i < names.size(); i++) {
    SCOPED_TRACE(names[i]);
    // 20261214T022345.123456.toml
    ASSERT_EQ(names[i].size(), 27u);
    EXPECT_EQ(names[i][8], 'T');
    EXPECT_EQ(names[i][15], '.');
    EXPECT_EQ(modeOf(snaps + "/" + names[i]), 0600u);
    Note v;
    ASSERT_TRUE(codec::DecodeTOML(*base::ReadFile(snaps + "/" + names[i]), v));
    // Index 0 is the oldest survivor, with count 2, and index 9 the newest, with count 11; version
    // 12 is the live record. This holds only while sorting by name equals sorting by age.
    EXPECT_EQ(v.Count, static_cast<int64_t>(i) + 2);  // the versions of saves two to eleven
  }
  EXPECT_EQ(modeOf(snaps), 0750u);
  EXPECT_EQ(Load<Note>(*store, "notes", "a")->Count, 12);
}

TEST(StateStore, RefusesInvalidNames) {
  // Each value is tried both as a record name and as a kind, since both become parts of a path and
  // must obey the same rule.
  struct Case {
    const char* name;
    const char* value;
    bool valid;
  } cases[] = {
      {"plain", "alice", true},
      {"punctuation", "a.b_c-1", true},
      {"inner dots", "a..b", true},
      {"digit first", "1st", true},
      {"empty", "", false},
      {"dot", ".", false},
      {"dot dot", "..", false},
      {"leading dot", ".hidden", false},
      {"leading hyphen", "-x", false},
      {"leading underscore", "_x", false},
      {"slash", "a/b", false},
      {"blank", "a b", false},
      {"at sign", "a@b", false},
      {"newline", "a\n", false},
  };
  base::TempDir root("state-test");
  auto store = *Store::Open(root.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto asName = Save(*store, "notes", c.value, Note{});
    // For a valid value this creates a kind directory of that name, which is why the listing at
    // the end of the test shows "1st", "a..b", "a.b_c-1" and "alice" beside "notes".
    auto asKind = Save(*store, c.value, "x", Note{});
    EXPECT_EQ(bool(asName), c.valid);
    EXPECT_EQ(bool(asKind), c.valid);
    EXPECT_EQ(store->Exists("notes", c.value), c.valid);
    // The remaining checks read error(), which only a failed result has.
    if (c.valid) continue;
    std::string want = "invalid name \"" + std::string(c.value) + "\"";
    // The message shows the newline as a backslash and an n, so an invalid name cannot break the
    // message over two lines.
    if (std::string_view(c.value) == "a\n") want = "invalid name \"a\\n\"";
    EXPECT_EQ(asName.error().message(), want);
    EXPECT_EQ(asKind.error().message(), want);
    EXPECT_EQ(Load<Note>(*store, "notes", c.value).error().message(), want);
    EXPECT_EQ(store->Delete("notes", c.value).error().message(), want);
    EXPECT_EQ(store->List(c.value).error().message(), want);
  }
  // Nothing escaped the kind directories.
  EXPECT_EQ(filesIn(root.path() + "/state"),
            (std::vector<std::string>{".lock", "1st", "a..b", "a.b_c-1", "alice", "notes"}));
}

TEST(StateStore, ListKeepsOnlyRecordFiles) {
  base::TempDir root("state-test");
  auto store = *Store::Open(root.path());
  auto none = store->List("nothing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  std::string dir = root.path() + "/state/k";
  // A directory whose name ends in .toml: the suffix alone must not make it a record, for List or
  // for Exists.
  std::filesystem::create_directories(dir + "/x.toml");
  // These files are written past the store, as Save would refuse a name such as ".x". "b" comes
  // before "a" so that the expected order does not simply follow creation, and the .tmp name
  // stands for an unfinished write left behind.
  for (const char* f : {"b.toml", "a.toml", "notes.txt", ".alice-123.tmp", ".x.toml"}) {
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/" + f, "", 0600));
  }
  EXPECT_EQ(*store->List("k"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(store->Exists("k", "x"));  // a directory is not a record
}

TEST(StateStore, DeleteSnapshotsTheLastVersion) {
  base::TempDir root("state-test");
  auto store = *Store::Open(root.path());
  // Deleting what was never saved succeeds, and must not leave an empty snapshot directory either.
  ASSERT_TRUE(store->Delete("notes", "never"));
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/var/backup/state/notes/never"));

  ASSERT_TRUE(Save(*store, "notes", "a", Note{"v1", 1, {}}));
  ASSERT_TRUE(Save(*store, "notes", "a", Note{"v2", 2, {}}));
  ASSERT_TRUE(store->Delete("notes", "a"));
  EXPECT_FALSE(store->Exists("notes", "a"));
  std::string snaps = root.path() + "/var/backup/state/notes/a";
  std::vector<std::string> names = filesIn(snaps);
  // One snapshot comes from the second save, holding v1, and one from the deletion, holding v2.
  // The names are sorted, so back() is the one the deletion took.
  ASSERT_EQ(names.size(), 2u);
  Note last;
  ASSERT_TRUE(codec::DecodeTOML(*base::ReadFile(snaps + "/" + names.back()), last));
  EXPECT_EQ(last.Title, "v2");
}

TEST(StateStore, LoadTellsMissingFromDamagedRecords) {
  base::TempDir root("state-test");
  auto store = *Store::Open(root.path());
  auto missing = Load<Note>(*store, "notes", "ghost");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error().message();
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/state/notes"));  // Load creates nothing

  std::filesystem::create_directories(root.path() + "/state/notes");
  // Written directly, because Save encodes a Note and could not produce text that fails to decode.
  ASSERT_TRUE(base::WriteFileAtomic(root.path() + "/state/notes/bad.toml", "title = ", 0600));
  auto damaged = Load<Note>(*store, "notes", "bad");
  ASSERT_FALSE(damaged);
  EXPECT_FALSE(base::IsNotExist(damaged.error()));
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // decoder's message is left open.
  EXPECT_EQ(damaged.error().message().rfind("toml: line 1", 0), 0u) << damaged.error().message();

  // Unknown keys are ignored; missing keys keep their zero value.
  ASSERT_TRUE(base::WriteFileAtomic(root.path() + "/state/notes/old.toml",
                                    "title = \"t\"\nretired = 1\n", 0600));
  auto old = Load<Note>(*store, "notes", "old");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Title, "t");
  EXPECT_EQ(old->Count, 0);
}

TEST(StateStore, WritesWaitForAnotherProcessHoldingTheLock) {
  base::TempDir root("state-test");
  auto store = *Store::Open(root.path());
  ASSERT_TRUE(Save(*store, "notes", "a", Note{"before", 1, {}}));

  // Two pipes order the processes without sleeping: the child writes to the first once it holds
  // the lock, and keeps the lock until a byte arrives on the second.
  int locked[2], release[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(release), 0);
  std::string lockPath = root.path() + "/state/.lock";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens the lock file afresh because flock belongs to the open file description. The
    // descriptor inherited from the store shares its description with the parent, so locking that
    // one would not shut the parent out.
    int fd = ::open(lockPath.c_str(), O_RDWR);
    // The child leaves through _exit on every path, so it never returns into the test framework or
    // runs exit handlers copied from the parent.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char c = 'l';
    if (::write(locked[1], &c, 1) != 1) ::_exit(1);
    if (::read(release[0], &c, 1) != 1) ::_exit(1);
    ::_exit(0);  // the lock goes with the process
  }
  char c;
  // Blocks until the child has the lock; starting the writers earlier could let them finish before
  // there was anything to wait for.
  ASSERT_EQ(::read(locked[0], &c, 1), 1);

  // launch::async gives each writer its own thread, so that this one can go on reading. A deferred
  // task would not start until get(), and wait_for would report deferred instead of timeout.
  auto save = std::async(std::launch::async, [&] {
    return Save(*store, "notes", "a", Note{"after", 2, {}});
  });
  auto del = std::async(std::launch::async, [&] { return store->Delete("notes", "b"); });
  // Reads go on while the writers wait.
  auto read = Load<Note>(*store, "notes", "a");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Title, "before");
  EXPECT_EQ(*store->List("notes"), std::vector<std::string>{"a"});
  // The 200 ms give a writer that ignores the lock time to finish and be caught. The deletion was
  // started before that wait, so it needs no further time; it must wait although record "b" does
  // not exist.
  EXPECT_EQ(save.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(del.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // This has to come before the calls to get(), which would otherwise wait for a lock the child
  // never gives up.
  ASSERT_EQ(::write(release[1], "r", 1), 1);
  EXPECT_TRUE(save.get());
  EXPECT_TRUE(del.get());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Load<Note>(*store, "notes", "a")->Title, "after");
  for (int fd : {locked[0], locked[1], release[0], release[1]}) ::close(fd);
}

// The decoded copies never hide a change made by another writer, a deletion or damage.
TEST(DecodedRecords, FollowTheStoredText) {
  base::TempDir root{"state-decoded"};
  auto store = *Store::Open(root.path());
  // The second store has its own write count, so its saves and deletions do not show in the first
  // store's Writes; the reader has to find them through the files.
  auto other = *Store::Open(root.path());  // another process's view of the same records
  DecodedRecords<Note> notes{*store, "notes"};
  ASSERT_TRUE(Save(*store, "notes", "a", Note{.Title = "first", .Count = 0, .Tags = {}}));
  ASSERT_TRUE(Save(*store, "notes", "b", Note{.Title = "second", .Count = 0, .Tags = {}}));
  // Reads the record once before the other writer changes it, so that there is an old copy that
  // could wrongly be returned.
  ASSERT_EQ(notes.Get("a")->Title, "first");

  ASSERT_TRUE(Save(*other, "notes", "a", Note{.Title = "changed", .Count = 3, .Tags = {}}));
  EXPECT_EQ(notes.Get("a")->Title, "changed");
  EXPECT_EQ(notes.Get("a")->Count, 3);

  ASSERT_TRUE(other->Delete("notes", "b"));
  auto list = notes.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Title, "changed");
  EXPECT_TRUE(base::IsNotExist(notes.Get("b").error()));

  // SaveText stores the text without decoding it, which lets the tests plant a damaged record
  // through the normal write path.
  ASSERT_TRUE(other->SaveText("notes", "a", "title = [unclosed"));
  EXPECT_FALSE(notes.Get("a"));
  EXPECT_FALSE(notes.List());
}

// Backdates a kind's directory and every record file in it.
void settleKind(const std::string& dir) {
  // An ASSERT that fails in here returns from this function only; the test that called it is
  // marked failed but carries on.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    ASSERT_TRUE(testkit::Backdate(e.path().string())) << e.path();
  ASSERT_TRUE(testkit::Backdate(dir)) << dir;
}

// The titles of a list of notes, or its error.
std::vector<std::string> titlesOf(
    const base::Result<std::shared_ptr<const std::vector<Note>>>& all) {
  // An error comes back as the only element, so a comparison with the expected titles fails and
  // prints the message.
  if (!all) return {"error: " + all.error().message()};
  std::vector<std::string> out;
  for (const Note& n : **all) out.push_back(n.Title);
  return out;
}

// The copies kept in memory follow every change: a save or deletion through the store, a record
// replaced by another writer (which renames its file into place), an edit in place by hand, and
// a damaged record, which fails the list rather than leave the old copy standing.
TEST(DecodedRecords, NeverAnswerFromAStaleCopy) {
  base::TempDir root{"state-decoded-cache"};
  auto store = *Store::Open(root.path());
  auto other = *Store::Open(root.path());
  std::string dir = root.path() + "/state/notes";
  // Settled at once, so that the copies are used as soon as nothing says they changed; and
  // with no re-check of every record unless a case asks for one.
  DecodedRecords<Note> notes{*store, "notes", {.settle = {}, .recheck = std::chrono::hours(1)}};
  // The two readers differ only in recheck. With an hour, notes has to learn of a change from the
  // store's count or the file stamps; with zero, rechecked is the one expected to notice an edit
  // that leaves the directory alone.
  DecodedRecords<Note> rechecked{*store, "notes", {.settle = {}, .recheck = {}}};
  auto titles = [](const DecodedRecords<Note>& records) { return titlesOf(records.All()); };
  auto settle = [&] { settleKind(dir); };
  ASSERT_TRUE(Save(*store, "notes", "a", Note{.Title = "a1", .Count = 0, .Tags = {}}));
  ASSERT_TRUE(Save(*store, "notes", "b", Note{.Title = "b1", .Count = 0, .Tags = {}}));
  settle();
  EXPECT_EQ(titles(notes), (std::vector<std::string>{"a1", "b1"}));
  auto first = notes.All();
  ASSERT_TRUE(first);
  // Both sides are shared pointers, so this compares addresses: the second call must return the
  // very same list, not an equal one decoded again.
  EXPECT_EQ(*first, *notes.All()) << "an unchanged kind is answered from memory";

  // A save through the store.
  ASSERT_TRUE(Save(*store, "notes", "a", Note{.Title = "a2", .Count = 0, .Tags = {}}));
  EXPECT_EQ(titles(notes), (std::vector<std::string>{"a2", "b1"}));
  EXPECT_EQ(notes.Get("a")->Title, "a2");
  settle();
  EXPECT_EQ(titles(notes), (std::vector<std::string>{"a2", "b1"}));

  // Another writer replaces a record and adds one.
  ASSERT_TRUE(Save(*other, "notes", "b", Note{.Title = "b2", .Count = 0, .Tags = {}}));
  // Get is asked before All here, so it has to notice the replaced file by itself and cannot
  // profit from a refresh made by the list.
  EXPECT_EQ(notes.Get("b")->Title, "b2");
  EXPECT_EQ(titles(notes), (std::vector<std::string>{"a2", "b2"}));
  settle();
  EXPECT_EQ(titles(notes), (std::vector<std::string>{"a2", "b2"}));
  ASSERT_TRUE(Save(*other, "notes", "c", Note{.Title = "c1", .Count = 0, .Tags = {}}));
  EXPECT_EQ(titles(notes), (std::vector<std::string>{"a2", "b2", "c1"}));
  EXPECT_EQ(*notes.Names(), (std::vector<std::string>{"a", "b", "c"}));

  // A deletion through the store and by another writer.
  ASSERT_TRUE(store->Delete("notes", "c"));
  EXPECT_EQ(*notes.Names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(titles(notes), (std::vector<std::string>{"a2", "b2"}));
  EXPECT_TRUE(base::IsNotExist(notes.Get("c").error()));
  settle();
  ASSERT_TRUE(other->Delete("notes", "a"));
  EXPECT_TRUE(base::IsNotExist(notes.Get("a").error()));
  EXPECT_EQ(titles(notes), (std::vector<std::string>{"b2"}));

  // An edit in place by hand leaves the directory as it was: the next re-check sees it.
  EXPECT_EQ(titles(rechecked), (std::vector<std::string>{"b2"}));
  settle();
  {
    // O_TRUNC without a rename rewrites the same file, so no directory entry changes and the
    // directory keeps its modification time. Saving through either store would rename a new file
    // into place and hide the case under test.
    int fd = ::open((dir + "/b.toml").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string text = "title = \"b3 by hand\"\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  EXPECT_EQ(titles(rechecked), (std::vector<std::string>{"b3 by hand"}));
  EXPECT_EQ(rechecked.Get("b")->Title, "b3 by hand");

  // Damage fails the list and the record; the names are still listed, as nothing is decoded.
  ASSERT_TRUE(other->SaveText("notes", "b", "title = [unclosed"));
  EXPECT_FALSE(notes.All());
  EXPECT_FALSE(notes.Get("b"));
  EXPECT_EQ(*notes.Names(), (std::vector<std::string>{"b"}));
}

// A record that does not decode is left out of Readable, which still answers the others from
// memory, while All keeps failing until the record is mended or gone.
TEST(DecodedRecords, ReadableLeavesOutOnlyTheRecordThatFails) {
  base::TempDir root{"state-decoded-readable"};
  auto store = *Store::Open(root.path());
  auto other = *Store::Open(root.path());
  std::string dir = root.path() + "/state/notes";
  DecodedRecords<Note> notes{*store, "notes", {.settle = {}, .recheck = std::chrono::hours(1)}};
  auto titles = [&] { return titlesOf(notes.Readable()); };

  auto none = notes.Readable();
  ASSERT_TRUE(none) << "a kind with no records yet";
  EXPECT_TRUE((*none)->empty());

  for (const char* n : {"a", "b", "c"})
    ASSERT_TRUE(Save(*store, "notes", n, Note{.Title = n, .Count = 0, .Tags = {}}));
  // Record "b" was valid a moment ago and is damaged by the other store before the reader has
  // decoded it, so there is no earlier copy of it to fall back on.
  ASSERT_TRUE(other->SaveText("notes", "b", "title = [unclosed"));
  settleKind(dir);
  EXPECT_EQ(titles(), (std::vector<std::string>{"a", "c"}));
  auto first = notes.Readable();
  ASSERT_TRUE(first);
  // Compares addresses again, here and after the failing All below: one unreadable record must not
  // cause the readable ones to be decoded anew on each call.
  EXPECT_EQ(*first, *notes.Readable()) << "the others are answered from memory";
  EXPECT_FALSE(notes.All()) << "All still names the damage";
  EXPECT_EQ(*first, *notes.Readable()) << "and All's failure costs the others' copies nothing";

  // Mended, the record is back in both lists.
  ASSERT_TRUE(Save(*other, "notes", "b", Note{.Title = "b mended", .Count = 0, .Tags = {}}));
  EXPECT_EQ(titles(), (std::vector<std::string>{"a", "b mended", "c"}));
  ASSERT_TRUE(notes.All());
  EXPECT_EQ((*notes.All())->size(), 3u);

  // A record read before and damaged now leaves no old copy standing.
  ASSERT_TRUE(other->SaveText("notes", "c", "title = \"c\"\ncount = ["));
  EXPECT_EQ(titles(), (std::vector<std::string>{"a", "b mended"}));
  EXPECT_FALSE(notes.All());

  // Gone, it fails nothing.
  ASSERT_TRUE(other->Delete("notes", "c"));
  EXPECT_EQ(titles(), (std::vector<std::string>{"a", "b mended"}));
  EXPECT_TRUE(notes.All());
}

// The shared names are one list while the kind's directory stays the same, and a new one once
// a record is added or removed, by this store or another writer.
TEST(DecodedRecords, SharedNamesFollowTheDirectory) {
  base::TempDir root{"state-decoded-names"};
  auto store = *Store::Open(root.path());
  auto other = *Store::Open(root.path());
  std::string dir = root.path() + "/state/notes";
  DecodedRecords<Note> notes{*store, "notes", {.settle = {}, .recheck = std::chrono::hours(1)}};
  using Names = std::vector<std::string>;
  // The cases run in order on one directory, each starting from what the last one left: empty,
  // then b, then a and b, then a alone.
  struct Case {
    const char* name;
    std::function<base::Result<void>()> change;
    Names want;
  };
  const Case cases[] = {
      {"added here", [&] { return Save(*store, "notes", "b", Note{}); }, {"b"}},
      {"added by another writer", [&] { return Save(*other, "notes", "a", Note{}); }, {"a", "b"}},
      {"removed by another writer", [&] { return other->Delete("notes", "b"); }, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = notes.SharedNames();
    ASSERT_TRUE(before);
    ASSERT_TRUE(c.change());
    // Only the directory is backdated, not the record files, since a list of names depends on the
    // directory's entries and not on what the records contain.
    ASSERT_TRUE(testkit::Backdate(dir)) << dir;
    auto after = notes.SharedNames();
    ASSERT_TRUE(after);
    EXPECT_EQ(**after, c.want);
    // These are pointers, so a new list object is demanded, not just new contents. The comparison
    // is sound because before still holds the old list, so its address cannot have been reused.
    EXPECT_NE(*after, *before);
    EXPECT_EQ(*notes.SharedNames(), *after) << "an unchanged directory is answered from memory";
  }
  // A reader made afterwards, with the default options, starts without copies and must arrive at
  // the same names from the directory alone.
  DecodedRecords<Note> reopened{*store, "notes"};
  EXPECT_EQ(**reopened.SharedNames(), (Names{"a"}));
}

}  // namespace
}  // namespace panel::state
