#include "internal/auth/pam.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "internal/system/host_sandbox_test.h"

namespace panel::auth {
namespace {

using system::testing::InSandbox;
using system::testing::WriteFile;

// Runs a shell line inside the sandbox and fails the test when it fails.
void sh(const std::string& line) { ASSERT_EQ(std::system(line.c_str()), 0) << line; }

// Everything happens in a private mount namespace over a copy of /etc: the throw-away users
// and service files never reach the host.
TEST(Authenticate, ChecksPasswordsThroughPAM) {
  InSandbox([] {
    sh("useradd -M -s /usr/sbin/nologin a1alice && echo 'a1alice:S3cret pass' | chpasswd");
    sh("useradd -M -s /usr/sbin/nologin a1gone && echo 'a1gone:Gone pass1' | chpasswd"
       " && chage -E 0 a1gone");
    sh("useradd -M -s /usr/sbin/nologin a1nopw && passwd -d a1nopw >/dev/null");
    // pam_echo only sends an information message, which must get an empty reply.
    const char* stack =
        "auth optional pam_echo.so welcome\n"
        "auth required pam_unix.so nullok nodelay\n"
        "account required pam_unix.so\n";
    WriteFile("/etc/pam.d/a1test", stack);
    WriteFile("/etc/pam.d/panel", stack);

    struct Case {
      const char* name;
      std::string service, user, password;
      bool ok;
    } cases[] = {
        {"right password", "a1test", "a1alice", "S3cret pass", true},
        {"empty service means panel", "", "a1alice", "S3cret pass", true},
        {"wrong password", "a1test", "a1alice", "S3cret pas", false},
        {"password with extra blank", "a1test", "a1alice", "S3cret pass ", false},
        {"unknown user", "a1test", "a1nobody", "S3cret pass", false},
        {"expired account fails account management", "a1test", "a1gone", "Gone pass1", false},
        {"empty password never reaches PAM", "a1test", "a1nopw", "", false},
        {"NUL in the user name", "a1test", std::string("a1alice\0x", 9), "S3cret pass", false},
    };
    for (const Case& tc : cases) {
      SCOPED_TRACE(tc.name);
      auto result = Authenticate(tc.service, tc.user, tc.password);
      EXPECT_EQ(result.has_value(), tc.ok) << (result ? "" : result.error().message());
    }
    auto refused = Authenticate("a1test", "a1alice", "wrong");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message().find("wrong"), std::string::npos);
  });
}

}  // namespace
}  // namespace panel::auth
