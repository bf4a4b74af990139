/*
 * Exercises the file helpers on real files in a TempDir and judges them by what is then on disk:
 * content, mode bits and the names left in the directory. Leftover temporary files show up in that
 * listing, since names returns every entry, hidden ones included. One test forks a writer and
 * kills it midway; the stamp and path-cleaning cases are tables that touch no files.
 */
#include "internal/base/file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/temp_dir_testing.h"

namespace panel::base {
namespace {

// The names of the entries in dir, sorted.
std::vector<std::string> names(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Returns 0 when stat fails, so a missing file fails a comparison with a real mode.
mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(WriteFileAtomic, ReplacesContentWithExactMode) {
  TempDir dir("base-file");
  std::string path = dir / "config.toml";
  // A umask of 077 would strip 0640 to 0600, so the mode check passes only if the mode is set
  // explicitly. The mask belongs to the whole process, hence the restore afterwards.
  mode_t old = ::umask(077);
  ASSERT_TRUE(WriteFileAtomic(path, "first", 0644));
  ASSERT_TRUE(WriteFileAtomic(path, "second", 0640));
  ::umask(old);
  EXPECT_EQ(*ReadFile(path), "second");
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(names(dir), std::vector<std::string>{"config.toml"});
}

TEST(WriteFileAtomic, FailureLeavesTargetAndNoTemporaryFile) {
  TempDir dir("base-file");
  // Fails in createTemp, before there is anything to clean up, so the message names the temporary
  // file rather than the target.
  Result<void> missing = WriteFileAtomic(dir / "no/such/file", "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message().rfind("open " + dir / "no/such/.file.tmp-", 0), 0u)
      << missing.error().message();

  // Renaming a file over a directory fails after the data was written.
  ASSERT_TRUE(MkdirAll(dir / "taken", 0755));
  Result<void> overDir = WriteFileAtomic(dir / "taken", "data", 0600);
  ASSERT_FALSE(overDir);
  EXPECT_EQ(overDir.error().message().rfind("rename ", 0), 0u) << overDir.error().message();
  EXPECT_TRUE(IsDir(dir / "taken"));
  // Only the directory is left, so the temporary file was unlinked after the failed rename.
  EXPECT_EQ(names(dir), std::vector<std::string>{"taken"});
}

// Looks for the prefix that createTemp builds for a target called data; a change to that naming
// must be matched here.
bool hasTempFile(const TempDir& dir) {
  for (const std::string& name : names(dir)) {
    if (name.rfind(".data.tmp-", 0) == 0) return true;
  }
  return false;
}

// A writer killed at any moment must leave the previous or the next version, never a mix, a
// short file or no file. Each round kills a child that rewrites a large file in a loop once it
// is in the middle of a write (its temporary file exists), after a different number of
// completed writes.
TEST(WriteFileAtomic, KilledWriterLeavesOldOrNewFileWhole) {
  constexpr size_t kSize = 8 << 20;
  TempDir dir("base-file");
  std::string path = dir / "data";
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(WriteFileAtomic(path, std::string(kSize, 'A'), 0600));
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(done[0]);
      for (int v = 0;; v++) {
        // _exit skips the exit handlers and buffered output inherited from the parent; the
        // distinct codes show in the status which step failed.
        if (!WriteFileAtomic(path, std::string(kSize, static_cast<char>('a' + v % 26)), 0600)) {
          ::_exit(3);
        }
        // One byte per finished version tells the parent how far the child has come.
        if (::write(done[1], "x", 1) != 1) ::_exit(4);
      }
    }
    ::close(done[1]);
    char c;
    // Round 0 waits for nothing and can catch the first write; round 3 waits for three finished
    // versions. With the parent's write end closed, a child that exits early makes read return 0,
    // which fails the assertion instead of blocking.
    for (int i = 0; i < round; i++) ASSERT_EQ(::read(done[0], &c, 1), 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!hasTempFile(dir) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(done[0]);
    // A child that left by _exit has an exit code instead of a signal, so its own failure is not
    // mistaken for the kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with status " << status;

    Result<std::string> got = ReadFile(path);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), kSize);
    // The first byte stands for the version: finding no byte unlike it shows that the file comes
    // from one write.
    EXPECT_EQ(got->find_first_not_of((*got)[0]), std::string::npos) << "mixed content";
    // A killed writer cannot unlink its temporary file, and one left over would satisfy
    // hasTempFile at once in the next round.
    for (const std::string& name : names(dir)) {
      if (name != "data") std::filesystem::remove(dir / name);
    }
  }
}

TEST(AtomicBatch, NothingChangesBeforeCommitThenEveryFileAtOnce) {
  TempDir dir("base-file");
  ASSERT_TRUE(MkdirAll(dir / "sub", 0755));
  ASSERT_TRUE(WriteFileAtomic(dir / "kept", "old", 0600));
  {
    AtomicBatch batch;
    ASSERT_TRUE(batch.Stage(dir / "kept", "new", 0640));
    ASSERT_TRUE(batch.Stage(dir / "sub/made", "first", 0600));
    // Staging the same path again must replace content and mode and unlink the first copy, which
    // the count of 1 in sub checks later.
    ASSERT_TRUE(batch.Stage(dir / "sub/made", "second", 0644));
    EXPECT_TRUE(batch.Staged(dir / "sub/made"));
    EXPECT_EQ(*ReadFile(dir / "kept"), "old");
    EXPECT_FALSE(Exists(dir / "sub/made"));
    ASSERT_TRUE(batch.Commit());
    EXPECT_TRUE(batch.Empty());
  }
  EXPECT_EQ(*ReadFile(dir / "kept"), "new");
  EXPECT_EQ(modeOf(dir / "kept"), 0640u);
  EXPECT_EQ(*ReadFile(dir / "sub/made"), "second");
  EXPECT_EQ(modeOf(dir / "sub/made"), 0644u);
  EXPECT_EQ(names(dir), (std::vector<std::string>{"kept", "sub"}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "sub"), {}), 1)
      << "the replaced copy is left behind";

  // Dropped without a commit: the files stay as they were and no copy is left behind.
  {
    AtomicBatch batch;
    ASSERT_TRUE(batch.Stage(dir / "kept", "dropped", 0600));
  }
  EXPECT_EQ(*ReadFile(dir / "kept"), "new");
  EXPECT_EQ(names(dir), (std::vector<std::string>{"kept", "sub"}));
}

TEST(AtomicBatch, FailedRenameKeepsTheFilesBeforeItAndRemovesTheCopiesAfter) {
  TempDir dir("base-file");
  ASSERT_TRUE(MkdirAll(dir / "taken", 0755));
  AtomicBatch batch;
  EXPECT_FALSE(batch.Stage(dir / "no/such/file", "x", 0600));
  ASSERT_TRUE(batch.Stage(dir / "a", "a", 0600));
  ASSERT_TRUE(batch.Stage(dir / "taken", "over a directory", 0600));
  // Staged after the failing entry: its copy is written but never renamed, so neither b nor a
  // temporary file may remain.
  ASSERT_TRUE(batch.Stage(dir / "b", "b", 0600));
  Result<void> r = batch.Commit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("rename ", 0), 0u) << r.error().message();
  EXPECT_EQ(*ReadFile(dir / "a"), "a");
  EXPECT_TRUE(IsDir(dir / "taken"));
  EXPECT_EQ(names(dir), (std::vector<std::string>{"a", "taken"}));
}

TEST(ReadFile, ReportsPlatformErrorsGoStyle) {
  TempDir dir("base-file");
  Result<std::string> missing = ReadFile(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir / "nope" + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));

  // Opening a directory with O_RDONLY succeeds and the first read fails with EISDIR, so the
  // message starts with read, not open.
  Result<std::string> directory = ReadFile(dir / "");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "read " + dir / "" + ": is a directory");

  // The explicit length keeps the leading zero byte, at which a C string would end.
  std::string binary("\0\x01\xff", 3);
  ASSERT_TRUE(WriteFileAtomic(dir / "bin", binary, 0600));
  EXPECT_EQ(*ReadFile(dir / "bin"), binary);
}

TEST(MkdirAll, CreatesParentsAndAcceptsExistingDirectories) {
  TempDir dir("base-file");
  // Fixes the umask because mkdir applies it: 0750 less 022 is still 0750.
  mode_t old = ::umask(022);
  ASSERT_TRUE(MkdirAll(dir / "a/b/c/", 0750));
  ::umask(old);
  EXPECT_TRUE(IsDir(dir / "a/b/c"));
  EXPECT_EQ(modeOf(dir / "a"), 0750u);
  EXPECT_EQ(modeOf(dir / "a/b/c"), 0750u);
  EXPECT_TRUE(MkdirAll(dir / "a/b", 0700));
  EXPECT_EQ(modeOf(dir / "a/b"), 0750u) << "an existing directory keeps its mode";

  ASSERT_TRUE(WriteFileAtomic(dir / "file", "", 0600));
  // The recursion fails at the parent, so the message names file, not file/x.
  Result<void> underFile = MkdirAll(dir / "file/x", 0750);
  ASSERT_FALSE(underFile);
  EXPECT_EQ(underFile.error().message(), "mkdir " + dir / "file" + ": not a directory");
}

TEST(Chmod, ChangesModeAndReportsMissingFiles) {
  TempDir dir("base-file");
  ASSERT_TRUE(WriteFileAtomic(dir / "f", "x", 0600));
  ASSERT_TRUE(Chmod(dir / "f", 0604));
  EXPECT_EQ(modeOf(dir / "f"), 0604u);
  Result<void> missing = Chmod(dir / "g", 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "chmod " + dir / "g" + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));
}

// A reading stands for a file only while its stamp is the same in every part and the file had
// settled when it was read: changed longer than the settle span before, by either of its times
// (a copy that keeps the old modification time moves only the change time).
TEST(StampCheck, AReadingStandsOnlyForTheSameSettledStamp) {
  constexpr int64_t kSecond = 1'000'000'000;
  // A fixed clock value makes the table independent of when it runs; read was last changed 5
  // seconds before it.
  const int64_t at = 1'800'000'000 * kSecond;
  const FileStamp read{
      .dev = 1, .ino = 2, .size = 3, .mtimeNs = at - 5 * kSecond, .ctimeNs = at - 5 * kSecond};
  auto with = [&read](auto change) {
    FileStamp s = read;
    change(s);
    return s;
  };
  // A missing file's stamp has change times of zero, far before at, so it counts as settled and
  // holds while the file stays absent.
  struct Case {
    const char* name;
    FileStamp marked;
    // The change in read is 5 seconds old: a span of 1 second trusts it, while spans of 5 and 10
    // do not, since the comparison is strict.
    std::chrono::nanoseconds settle;
    bool trusted;  // what Mark says of the reading
    FileStamp now;
    bool holds;
  } cases[] = {
      {"unchanged and settled", read, std::chrono::seconds(1), true, read, true},
      {"another inode", read, std::chrono::seconds(1), true, with([](FileStamp& s) { s.ino++; }),
       false},
      {"another device", read, std::chrono::seconds(1), true, with([](FileStamp& s) { s.dev++; }),
       false},
      {"another size", read, std::chrono::seconds(1), true, with([](FileStamp& s) { s.size++; }),
       false},
      {"modified", read, std::chrono::seconds(1), true, with([](FileStamp& s) { s.mtimeNs++; }),
       false},
      {"changed", read, std::chrono::seconds(1), true, with([](FileStamp& s) { s.ctimeNs++; }),
       false},
      {"gone", read, std::chrono::seconds(1), true, FileStamp{.missing = true}, false},
      {"modified within the settle span", with([&](FileStamp& s) { s.mtimeNs = at - kSecond / 2; }),
       std::chrono::seconds(1), false, with([&](FileStamp& s) { s.mtimeNs = at - kSecond / 2; }),
       false},
      {"old modification time, changed within the span",
       with([&](FileStamp& s) { s.ctimeNs = at - kSecond / 2; }), std::chrono::seconds(1), false,
       with([&](FileStamp& s) { s.ctimeNs = at - kSecond / 2; }), false},
      {"settled under a longer span only", read, std::chrono::seconds(10), false, read, false},
      {"changed exactly the span before", read, std::chrono::seconds(5), false, read, false},
      {"missing when read and still", FileStamp{.missing = true}, std::chrono::seconds(1), true,
       FileStamp{.missing = true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StampCheck check;
    EXPECT_FALSE(check.Holds(c.marked)) << "nothing marked yet";
    EXPECT_EQ(
        check.Mark(c.marked, std::chrono::system_clock::time_point(std::chrono::nanoseconds(at)),
                   c.settle),
        c.trusted);
    // An untrusted reading does not hold even when the stamp is the same, as in the rows changed
    // within the settle span.
    EXPECT_EQ(check.Holds(c.now), c.holds);
    // Forget must win over an equal stamp.
    check.Forget();
    EXPECT_FALSE(check.Holds(c.now));
  }
}

TEST(Exists, TellsFilesFromDirectoriesAndMissingPaths) {
  TempDir dir("base-file");
  ASSERT_TRUE(WriteFileAtomic(dir / "f", "x", 0600));
  EXPECT_TRUE(Exists(dir / "f"));
  EXPECT_FALSE(IsDir(dir / "f"));
  EXPECT_TRUE(Exists(dir / ""));
  EXPECT_TRUE(IsDir(dir / ""));
  EXPECT_FALSE(Exists(dir / "missing"));
  EXPECT_FALSE(IsDir(dir / "missing"));
}

}  // namespace
}  // namespace panel::base

namespace panel::base {
namespace {

// Covers both ends of the trimming: "/" keeps its only slash because the loop stops at one
// character, and an empty path becomes ".".
TEST(CleanPath, CleansLexicallyAsGoDoes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},  {"/", "/"}, {"a//b/./c/", "a/b/c"}, {"/a/b/../c", "/a/c"}, {"/srv/x/", "/srv/x"},
      {"./", "."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

}  // namespace
}  // namespace panel::base
