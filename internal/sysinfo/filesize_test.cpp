/*
 * Checks the tail reads and the tree measurement on real files in a temporary directory, including
 * paths that the measurement must refuse.
 */
#include "internal/sysinfo/filesize.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/temp_dir_testing.h"

namespace panel::sysinfo {
namespace {

// The stream is a temporary, so the file is flushed and closed before the statement ends and its
// size can be measured at once.
void write(const std::string& path, size_t n) { std::ofstream(path) << std::string(n, 'x'); }

TEST(DirSize, SumsFilesWithoutFollowingLinks) {
  base::TempDir dir("dirsize");
  std::string top = dir.path() + "/Maildir";
  std::filesystem::create_directories(top + "/cur/deep");
  write(top + "/cur/a", 100);
  write(top + "/cur/deep/b", 20);
  write(top + "/dovecot.index", 3);
  std::string outside = dir.path() + "/outside";
  std::filesystem::create_directories(outside);
  write(outside + "/big", 100000);
  // Links inside the tree count as themselves, never as what they name.
  ASSERT_EQ(::symlink(outside.c_str(), (top + "/new").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/big").c_str(), (top + "/cur/big").c_str()), 0);
  // A link's lstat size is the length of the target path it stores, so each link adds that length
  // and not the 100000 bytes behind it.
  int64_t links = static_cast<int64_t>(outside.size() + (outside + "/big").size());
  // 123 is 100 + 20 + 3, the three regular files; the folders add nothing.
  EXPECT_EQ(dirSize(top), 123 + links);
  DirUsage use = dirUsage(top);
  EXPECT_EQ(use.Bytes, 123 + links);
  EXPECT_EQ(use.Files, 5);  // three files and two links
  EXPECT_EQ(dirUsage(dir.path() + "/missing").Files, 0);

  // A linked directory on the way, or as the tree itself, gives nothing.
  ASSERT_EQ(::symlink(top.c_str(), (dir.path() + "/link").c_str()), 0);
  EXPECT_EQ(dirSize(dir.path() + "/link"), 0);
  // Here the link is a middle component and the last one is a real folder, which a check of the
  // last component alone would let through.
  EXPECT_EQ(dirSize(dir.path() + "/link/cur"), 0);
  EXPECT_EQ(dirSize(dir.path() + "/missing"), 0);
  EXPECT_EQ(dirSize("relative/path"), 0);
  // The folder exists and holds a file, so 0 shows that the ".." itself is refused.
  EXPECT_EQ(dirSize(top + "/../outside"), 0);
}

TEST(ReadTail, LastBytesOrTheWholeFile) {
  base::TempDir dir("readtail");
  std::string path = dir.path() + "/log";
  std::ofstream(path) << "line one\nline two\n";
  // The log has 18 bytes, two lines of 9, so the tail starts exactly at the second line.
  EXPECT_EQ(*readTail(path, 9), "line two\n");
  EXPECT_EQ(*readTail(path, 1000), "line one\nline two\n");
  EXPECT_EQ(*readTail(path, 0), "");
  auto missing = readTail(dir.path() + "/none", 10);
  ASSERT_FALSE(missing);
  // The word comes from readTail's own error text and shows that opening failed, not reading.
  EXPECT_NE(missing.error().message().find("open"), std::string::npos);
}

}  // namespace
}  // namespace panel::sysinfo
