/*
 * Runs ShadowStamps against shadow-format files in a temporary directory and checks when a login's
 * stamp moves and when it holds. One test replaces the file atomically and tells changes of the
 * password field from changes of other fields or other logins. The other keeps one object through
 * a chain of file operations, where each case starts from what the case before left, so their
 * order matters.
 */
#include "internal/auth/shadow.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"

namespace panel::auth {
namespace {

const std::string kKey(32, 'k');

TEST(ShadowStamps, FollowsEachLoginsPasswordField) {
  base::TempDir dir("auth-shadow");
  std::string path = dir.path() + "/shadow";
  // Written the way the shadow tools write it: a new file renamed over the old one.
  auto write = [&](std::string_view text) {
    ASSERT_TRUE(base::WriteFileAtomic(path, std::string(text), 0600));
  };
  write("root:$y$j9T$aaa$hashA:20000:0:99999:7:::\nalice:$y$j9T$bbb$hashB:20000:0:99999:7:::\n");
  ShadowStamps stamps(kKey, path);
  auto root = stamps.Stamp("root"), alice = stamps.Stamp("alice");
  ASSERT_TRUE(root && alice);
  // The login's name goes into the digest together with its hash.
  EXPECT_NE(*root, *alice);
  EXPECT_EQ(root->size(), 16u);
  EXPECT_EQ(root->find("hashA"), std::string::npos);
  EXPECT_EQ(stamps.Stamp("bob"), std::string(kNoShadowEntry));
  // A prefix of "alice": names are matched whole, up to the first colon.
  EXPECT_EQ(stamps.Stamp("ali"), std::string(kNoShadowEntry));

  struct Case {
    const char* name;
    const char* file;
    bool rootChanged;
  } cases[] = {
      // Same size, written at once: the new file is still seen.
      {"alice's password changed",
       "root:$y$j9T$aaa$hashA:20000:0:99999:7:::\n"
       "alice:$y$j9T$ccc$hashC:20001:0:99999:7:::\n",
       false},
      {"root's ageing fields changed",
       "root:$y$j9T$aaa$hashA:20002:0:99999:7:::\n"
       "alice:$y$j9T$ccc$hashC:20001:0:99999:7:::\n",
       false},
      {"root locked",
       "root:!$y$j9T$aaa$hashA:20002:0:99999:7:::\n"
       "alice:$y$j9T$ccc$hashC:20001:0:99999:7:::\n",
       true},
  };
  // lastRoot moves along with the cases; lastAlice keeps the stamp from before the first one, for
  // the check after the loop.
  std::string lastRoot = *root, lastAlice = *alice;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    write(tc.file);
    auto r = stamps.Stamp("root"), a = stamps.Stamp("alice");
    ASSERT_TRUE(r && a);
    EXPECT_EQ(*r != lastRoot, tc.rootChanged);
    lastRoot = *r;
  }
  EXPECT_NE(lastAlice, *stamps.Stamp("alice"));

  // Another key gives other stamps, so a stamp on disk says nothing of the hash.
  ShadowStamps other(std::string(32, 'o'), path);
  EXPECT_NE(*other.Stamp("root"), lastRoot);

  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_FALSE(stamps.Stamp("root")) << "an unreadable file tells nothing";
}

TEST(ShadowStamps, EveryWayTheFileChangesShowsAtTheNextCall) {
  base::TempDir dir("auth-shadow");
  std::string path = dir.path() + "/shadow";
  auto entry = [](std::string_view hash) {
    return "root:$y$j9T$aaa$hashA:20000:0:99999:7:::\nalice:" + std::string(hash) +
           ":20000:0:99999:7:::\n";
  };
  // Followed before the file exists: the shadow tools may make it later.
  ShadowStamps stamps(kKey, path);
  // No file gives nullopt, which is not the same answer as kNoShadowEntry.
  EXPECT_FALSE(stamps.Stamp("alice"));
  struct Case {
    const char* name;
    std::function<void()> change;
    bool readable;
    bool aliceChanged;
  } cases[] = {
      {"made where there was none", [&] { dir.write("shadow", entry("$y$j9T$b$one")); }, true,
       true},
      {"written in place", [&] { dir.write("shadow", entry("$y$j9T$b$second")); }, true, true},
      {"renamed over",
       [&] { ASSERT_TRUE(base::WriteFileAtomic(path, entry("$y$j9T$b$third!"), 0600)); }, true,
       true},
      {"chmodded", [&] { ASSERT_EQ(::chmod(path.c_str(), 0640), 0); }, true, false},
      {"locked with usermod -L, in place", [&] { dir.write("shadow", entry("!$y$j9T$b$third!")); },
       true, true},
      {"deleted", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }, false, false},
      {"made again", [&] { dir.write("shadow", entry("$y$j9T$b$fourth")); }, true, true},
  };
  // The last stamp that could be read. It outlives the "deleted" case, so "made again" is compared
  // with the locked entry's stamp.
  std::optional<std::string> last;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // The first call has to notice the change; the second, with the file untouched in between, has
    // to repeat the answer.
    for (int call = 0; call < 2; ++call) {
      auto now = stamps.Stamp("alice");
      ASSERT_EQ(now.has_value(), c.readable);
      if (!now) continue;
      // The first case has no earlier stamp, so its aliceChanged is not compared.
      if (call == 0 && last) EXPECT_EQ(*now != *last, c.aliceChanged);
      if (call == 1) EXPECT_EQ(*now, *last);
      last = now;
    }
  }
}

}  // namespace
}  // namespace panel::auth
