#include "internal/auth/shadow.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
  EXPECT_NE(*root, *alice);
  EXPECT_EQ(root->size(), 16u);
  EXPECT_EQ(root->find("hashA"), std::string::npos);
  EXPECT_EQ(stamps.Stamp("bob"), std::string(kNoShadowEntry));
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

}  // namespace
}  // namespace panel::auth
