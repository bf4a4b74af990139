/*
 * Exercises key files and sealing, the former on real files in throw-away directories, where modes
 * and contents on disk are compared besides the returned bytes. Two tests fork: one to ask without
 * root's rights, one to let several first users race. Their children report through exit codes and
 * files, since the parent cannot see their memory.
 */
#include "internal/auth/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"

namespace panel::auth {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(LoadOrCreateSecret, CreatesMissingFileAndDirectories) {
  base::TempDir dir("auth-test");
  std::string path = dir / "root/etc/session.key";
  // With an empty umask the modes seen below are the ones the code asked for, not ones the umask
  // happened to narrow.
  mode_t old = ::umask(0);
  auto secret = LoadOrCreateSecret(path);
  ::umask(old);
  ASSERT_TRUE(secret) << secret.error().message();
  EXPECT_EQ(secret->size(), 32u);
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(modeOf(dir / "root/etc"), 0750);
  EXPECT_EQ(modeOf(dir / "root"), 0750);

  // The second call must read the file: creating again would give other random bytes.
  auto again = LoadOrCreateSecret(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *secret);
}

TEST(LoadOrCreateSecret, KeepsLongFilesAndReplacesShortOnes) {
  // The sizes straddle the 32-byte limit: 32 is kept, 31 is replaced.
  struct Case {
    const char* name;
    size_t size;
    bool kept;
  } cases[] = {{"64 bytes used whole", 64, true},
               {"32 bytes used", 32, true},
               {"31 bytes replaced", 31, false},
               {"20 bytes replaced", 20, false},
               {"empty replaced", 0, false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::TempDir dir("auth-test");
    std::string path = dir / "session.key";
    std::string old(tc.size, '\x01');
    ASSERT_TRUE(base::WriteFileAtomic(path, old, 0600));
    auto secret = LoadOrCreateSecret(path);
    ASSERT_TRUE(secret);
    if (tc.kept) {
      EXPECT_EQ(*secret, old);
    } else {
      EXPECT_EQ(secret->size(), 32u);
      EXPECT_NE(*secret, std::string(32, '\x01'));
      EXPECT_EQ(*base::ReadFile(path), *secret);
    }
  }
}

TEST(LoadOrCreateSecret, ReadErrorLeavesTheFileAlone) {
  base::TempDir dir("auth-test");
  std::string path = dir / "api.key";
  std::string old(40, 'a');
  ASSERT_TRUE(base::WriteFileAtomic(path, old, 0600));

  // The tests run as root, which reads anything: ask as "nobody" in a child process.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because after setuid the process may no longer change it. Exit code 3
    // marks a failed drop of rights, apart from 1 for a wrong result of the call.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto secret = LoadOrCreateSecret(path);
    ::_exit(!secret && secret.error().message().find("permission denied") != std::string::npos ? 0
                                                                                               : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "expected a permission error";
  EXPECT_EQ(*base::ReadFile(path), old);

  // A directory where the file should be is an error too, not a reason to replace it.
  std::string dirPath = dir / "sub";
  ASSERT_TRUE(base::MkdirAll(dirPath, 0750));
  EXPECT_FALSE(LoadOrCreateSecret(dirPath));
  EXPECT_TRUE(base::IsDir(dirPath));
}

// Processes that start at the same moment on a fresh root all end up with one key: the file is
// created whole and exclusively, and the losers read the winner's.
TEST(LoadOrCreateSecret, FirstUsersAtOnceShareOneKey) {
  // Repeated, because in a single round the children may happen to run one after another and never
  // meet the race.
  for (int round = 0; round < 20; ++round) {
    base::TempDir dir("auth-test");
    std::string path = dir / "etc/credentials.key";
    std::vector<pid_t> kids;
    for (int i = 0; i < 6; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        auto key = LoadOrCreateSecret(path);
        std::string out = dir / ("seen-" + std::to_string(i));
        ::_exit(key && base::WriteFileAtomic(out, *key, 0600) ? 0 : 1);
      }
      kids.push_back(pid);
    }
    for (pid_t pid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // The raw status is 0 only for a normal exit with code 0, so a child killed by a signal
      // fails here too.
      EXPECT_EQ(status, 0);
    }
    std::string key = *base::ReadFile(path);
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(*base::ReadFile(dir / ("seen-" + std::to_string(i))), key);
  }
}

TEST(SealAtRest, OpensOnlyWithItsKeyAndData) {
  std::string key(32, 'k');
  std::string sealed = *SealAtRest(key, "secret", "here");
  EXPECT_TRUE(sealed.starts_with("enc1:"));
  EXPECT_EQ(*OpenAtRest(key, sealed, "here"), "secret");
  // Other additional data or another key breaks the authentication, so opening yields an error
  // instead of altered text.
  EXPECT_FALSE(OpenAtRest(key, sealed, "there"));
  EXPECT_FALSE(OpenAtRest(std::string(32, 'x'), sealed, "here"));
  EXPECT_EQ(*OpenAtRest(key, "plain from before", "here"), "plain from before");
}

}  // namespace
}  // namespace panel::auth
