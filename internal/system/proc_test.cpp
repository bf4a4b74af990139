/*
 * Runs the readers on process directories built in a temporary place, then on /proc/self, where
 * the answers are checked against read_symlink, getuid and geteuid.
 */
#include "internal/system/proc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "internal/base/temp_dir_testing.h"

namespace panel::system {
namespace {

using testing::TempDir;

// A process directory laid out as the kernel shows one: exe links to the program.
TEST(ProcessProgram, TheLinkedProgramWithoutTheReplacedMark) {
  struct Case {
    const char* name;
    const char* link;  // nullptr: no exe link
    std::string want;
  } cases[] = {
      {"a running program", "/usr/sbin/sshd", "/usr/sbin/sshd"},
      {"a program replaced under it", "/usr/sbin/sshd (deleted)", "/usr/sbin/sshd"},
      {"a name that only holds the mark", "/usr/sbin/sshd (deleted).d",
       "/usr/sbin/sshd (deleted).d"},
      {"no link: a process gone or of another user", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir proc("proc");
    // A symlink may point at nothing, so sshd need not exist here; the reader takes the link's
    // text and does not open the target.
    if (c.link) std::filesystem::create_symlink(c.link, proc.path() + "/exe");
    EXPECT_EQ(ProcessProgram(proc.path()), c.want);
  }
  EXPECT_EQ(OwnProgram(), std::filesystem::read_symlink("/proc/self/exe").string());
}

// The ids differ within a case so that mixed-up fields show: 1000 0 0 0 tells real from the
// others, and 0 1000 0 1000 tells effective from saved.
TEST(ReadProcessUIDs, TheFourIdsOfTheUidLine) {
  struct Case {
    const char* name;
    std::string status;
    std::optional<ProcessUIDs> want;
  } cases[] = {
      {"a setuid program",
       "Name:\tsu\nUmask:\t0022\nUid:\t1000\t0\t0\t0\nGid:\t1000\t1000\t1000\t1000\n",
       ProcessUIDs{.real = 1000, .effective = 0, .saved = 0, .filesystem = 0}},
      {"the first line of its name", "Uid:\t0\t1000\t0\t1000\nUid:\t5\t5\t5\t5\n",
       ProcessUIDs{.real = 0, .effective = 1000, .saved = 0, .filesystem = 1000}},
      {"too few ids", "Uid:\t0\t0\n", std::nullopt},
      {"an id that is no number", "Uid:\t0\t0\t0\t0x\n", std::nullopt},
      {"no Uid line", "Name:\tbash\nGid:\t0\t0\t0\t0\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir proc("proc");
    proc.write("status", c.status);
    auto got = ReadProcessUIDs(proc.path());
    // Must stop the test on a mismatch, since c.want is dereferenced below whenever got holds a
    // value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->real, c.want->real);
    EXPECT_EQ(got->effective, c.want->effective);
    EXPECT_EQ(got->saved, c.want->saved);
    EXPECT_EQ(got->filesystem, c.want->filesystem);
  }
  // An empty directory has no status file, which must give nullopt just as a malformed line does.
  TempDir gone("proc");
  EXPECT_FALSE(ReadProcessUIDs(gone.path()));
  auto own = ReadProcessUIDs("/proc/self");
  ASSERT_TRUE(own);
  // getuid returns an unsigned type, so it is widened to match the signed 64-bit field.
  EXPECT_EQ(own->real, static_cast<int64_t>(::getuid()));
  EXPECT_EQ(own->effective, static_cast<int64_t>(::geteuid()));
}

}  // namespace
}  // namespace panel::system
