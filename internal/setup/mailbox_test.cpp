#include "internal/setup/mailbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "internal/system/host_sandbox_test.h"

namespace panel::setup {
namespace {

using system::testing::FailChild;
using system::testing::InSandbox;

constexpr uid_t kMailUID = 64913;
constexpr gid_t kMailGID = 64914;

// Inside the sandbox: dir exists, is a directory (no link) of mode 0700 owned by the mail ids.
void expectOwnedDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    FailChild(("no directory " + dir).c_str());
  if ((st.st_mode & 07777) != 0700) FailChild(("mode of " + dir).c_str());
  if (st.st_uid != kMailUID || st.st_gid != kMailGID) FailChild(("owner of " + dir).c_str());
}

TEST(SetupMaildir, MakesAndOwnsItsOwnDirectoriesOnly) {
  InSandbox([] {
    std::string home = "/var/vmail-test";
    ::mkdir(home.c_str(), 0750);
    // A mail tree that is already there keeps its owner: only what the setup makes is given away.
    ::mkdir((home + "/mail").c_str(), 0750);
    if (!makeSetupMaildir(home, "example.test", "admin", kMailUID, kMailGID))
      FailChild("makeSetupMaildir");
    struct stat st {};
    ::lstat((home + "/mail").c_str(), &st);
    if (st.st_uid != 0) FailChild("the existing mail directory changed owner");
    for (const char* d :
         {"/mail/example.test", "/mail/example.test/admin", "/mail/example.test/admin/new",
          "/mail/example.test/admin/cur", "/mail/example.test/admin/tmp"})
      expectOwnedDir(home + d);
    // Again: nothing fails, nothing changes.
    if (!makeSetupMaildir(home, "example.test", "admin", kMailUID, kMailGID))
      FailChild("second makeSetupMaildir");
  });
}

TEST(SetupMaildir, RefusesAPlantedLink) {
  InSandbox([] {
    std::string home = "/var/vmail-test";
    ::mkdir(home.c_str(), 0750);
    ::mkdir((home + "/mail").c_str(), 0750);
    // The mail identity owns its tree and could plant this.
    if (::symlink("/etc", (home + "/mail/example.test").c_str()) != 0) FailChild("symlink");
    struct stat before {};
    ::stat("/etc", &before);
    if (makeSetupMaildir(home, "example.test", "admin", kMailUID, kMailGID))
      FailChild("a link was followed");
    struct stat after {};
    ::stat("/etc", &after);
    if (after.st_uid != before.st_uid || ::access("/etc/admin", F_OK) == 0)
      FailChild("/etc was touched");
  });
}

TEST(SetupPassword, EighteenCharactersWithoutLookAlikes) {
  for (int i = 0; i < 200; ++i) {
    auto pw = genSetupPassword();
    ASSERT_TRUE(pw);
    ASSERT_EQ(pw->size(), 18u);
    ASSERT_EQ(pw->find_first_of("loIO01"), std::string::npos) << *pw;
  }
}

}  // namespace
}  // namespace panel::setup
