/*
 * Holds two implementations of the same read-only file tree to identical results: one compiled
 * into the program, one read from a fixture directory on disk. Most checks loop over what trees()
 * returns, with the tree's name in the trace so that a failure tells which one differs. Expected
 * contents, sizes, order and error texts are written out exactly, so a change to the fixture has
 * to be repeated here. The remaining tests cover what concerns the compiled tree alone and the
 * path rules.
 */
#include "internal/embed/embed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "embedded/fixture.h"

namespace panel::embed {
namespace {

struct Tree {
  const char* name;
  const FS& fs;
};

std::vector<Tree> trees() {
  // Static because each Tree keeps only a reference, which has to stay valid after this function
  // returns.
  static const DirFS disk(PANEL_EMBED_FIXTURE_DIR);
  return {{"compiled", trees::fixture()}, {"directory", disk}};
}

// Four rounds of all 256 byte values give 1024 bytes. The first is a NUL, so a tree that cut data
// at a terminator would fail the comparison.
std::string glyphs() {
  std::string out;
  for (int round = 0; round < 4; round++) {
    for (int b = 0; b < 256; b++) out += static_cast<char>(b);
  }
  return out;
}

// The added slash lets one comparison check names, kinds and order together.
std::vector<std::string> names(const std::vector<FileInfo>& entries) {
  std::vector<std::string> out;
  for (const FileInfo& e : entries) out.push_back(e.name + (e.isDir ? "/" : ""));
  return out;
}

TEST(Embed, ReadsFilesWhole) {
  for (const Tree& tree : trees()) {
    SCOPED_TRACE(tree.name);
    EXPECT_EQ(*tree.fs.ReadFile("hello.txt"), "hello, world\n");
    // An empty file is a successful read of nothing, unlike a missing one.
    EXPECT_EQ(*tree.fs.ReadFile("empty.txt"), "");
    EXPECT_EQ(*tree.fs.ReadFile("css/fonts/glyphs.bin"), glyphs());
    base::Result<File> file = tree.fs.Open("css/app.css");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->data(), "body{}\n");
    EXPECT_EQ(file->info().name, "app.css");
    EXPECT_EQ(file->info().size, 7);
    EXPECT_FALSE(file->info().isDir);
  }
}

TEST(Embed, ListsDirectoriesByName) {
  for (const Tree& tree : trees()) {
    SCOPED_TRACE(tree.name);
    base::Result<std::vector<FileInfo>> root = tree.fs.ReadDir(".");
    ASSERT_TRUE(root) << root.error().message();
    // Order follows the bare names: "css" sorts before "css.txt". Sorting with the slash included
    // would reverse them, since '.' comes before '/'.
    EXPECT_EQ(names(*root),
              (std::vector<std::string>{"css/", "css.txt", "empty.txt", "hello.txt"}));
    // Index 3 is hello.txt; "hello, world" and its newline make 13 bytes.
    EXPECT_EQ((*root)[3].size, 13);
    EXPECT_EQ(names(*tree.fs.ReadDir("css")), (std::vector<std::string>{"app.css", "fonts/"}));
    EXPECT_EQ(names(*tree.fs.ReadDir("css/fonts")), std::vector<std::string>{"glyphs.bin"});

    base::Result<FileInfo> dir = tree.fs.Stat("css/fonts");
    ASSERT_TRUE(dir);
    EXPECT_TRUE(dir->isDir);
    EXPECT_EQ(dir->name, "fonts");
    base::Result<FileInfo> rootInfo = tree.fs.Stat(".");
    ASSERT_TRUE(rootInfo);
    EXPECT_TRUE(rootInfo->isDir);
    EXPECT_EQ(tree.fs.Stat("css/fonts/glyphs.bin")->size, 1024);
  }
}

TEST(Embed, RefusesBadAndMissingPaths) {
  struct Case {
    const char* name;
    std::string path;
    std::string message;
    bool notExist;
  };
  // Messages repeat the path as the caller gave it. Only absent names count as not existing, and
  // dot names are reported in just the same way; malformed paths are an invalid argument even
  // where tidying them would lead to a real file, as with "css//app.css".
  const Case opens[] = {
      {"missing", "nope.txt", "open nope.txt: no such file or directory", true},
      {"hidden file", ".hidden", "open .hidden: no such file or directory", true},
      {"hidden in a directory", "css/.keep", "open css/.keep: no such file or directory", true},
      {"directory", "css", "open css: is a directory", false},
      {"parent", "../embed.h", "open ../embed.h: invalid argument", false},
      {"absolute", "/etc/passwd", "open /etc/passwd: invalid argument", false},
      {"empty element", "css//app.css", "open css//app.css: invalid argument", false},
      {"trailing slash", "css/", "open css/: invalid argument", false},
      {"dot element", "./hello.txt", "open ./hello.txt: invalid argument", false},
  };
  for (const Tree& tree : trees()) {
    SCOPED_TRACE(tree.name);
    for (const Case& c : opens) {
      SCOPED_TRACE(c.name);
      base::Result<File> file = tree.fs.Open(c.path);
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().message(), c.message);
      EXPECT_EQ(base::IsNotExist(file.error()), c.notExist);
    }
    base::Result<std::vector<FileInfo>> ofFile = tree.fs.ReadDir("hello.txt");
    ASSERT_FALSE(ofFile);
    EXPECT_EQ(ofFile.error().message(), "readdir hello.txt: not a directory");
    // A fonts directory exists only below css, so a lookup must match the whole path, not its last
    // element.
    base::Result<std::vector<FileInfo>> missing = tree.fs.ReadDir("fonts");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(base::IsNotExist(missing.error()));
    EXPECT_FALSE(tree.fs.Stat("../x"));
    EXPECT_TRUE(base::IsNotExist(tree.fs.Stat("nope").error()));
  }
}

TEST(Embed, CompiledFilesAreTheProgramsOwnBytes) {
  const FS& fs = trees::fixture();
  base::Result<File> a = fs.Open("css/fonts/glyphs.bin");
  base::Result<File> b = fs.Open("css/fonts/glyphs.bin");
  ASSERT_TRUE(a && b);
  // Compares addresses, not contents: two opens must share one block of memory instead of each
  // making a copy.
  EXPECT_EQ(a->data().data(), b->data().data());
  // Every entry carries the time the tree was built.
  Clock::time_point built = a->info().modTime;
  // A bound of 50 years of 365 days past the clock's epoch catches a time left at zero.
  EXPECT_GT(built, Clock::time_point(std::chrono::hours(24 * 365 * 50)));
  EXPECT_LE(built, Clock::now());
  EXPECT_EQ(fs.Stat("css")->modTime, built);
  EXPECT_EQ(fs.ReadDir(".")->front().modTime, built);
}

TEST(Embed, ValidPathFollowsTreeRules) {
  // Dots are refused only as a whole element, so "c..d" and "..a" pass; "." is valid only when it
  // is the entire path.
  for (const char* good : {".", "a", "a/b", "a.b/c..d", "..a"}) {
    EXPECT_TRUE(ValidPath(good)) << good;
  }
  for (const char* bad : {"", "/", "/a", "a/", "a//b", "./a", "a/.", "..", "a/../b"}) {
    EXPECT_FALSE(ValidPath(bad)) << bad;
  }
}

}  // namespace
}  // namespace panel::embed
