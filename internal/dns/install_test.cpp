/*
 * Exercises the host command helpers against temporary files and fake tools that record how they
 * were called, so the tests can compare both the log text and the exact command lines.
 */
#include "internal/dns/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/file.h"
#include "internal/dns/bind_testing.h"

namespace panel::dns {
namespace {

using system::testing::FakeTools;
using system::testing::ReadText;
using system::testing::TempDir;
using system::testing::WriteFile;

TEST(ServiceStartGuard, PutsThePolicyFileBackAsItWas) {
  TempDir dir("dns-test");
  std::string path = dir / "policy-rc.d";
  auto restore = denyServiceStart(path);
  std::string guard = ReadText(path);
  EXPECT_TRUE(guard.starts_with("#!/bin/sh\n")) << guard;
  EXPECT_TRUE(guard.ends_with("\nexit 101\n")) << guard;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  restore();
  EXPECT_FALSE(base::Exists(path));

  // With a file already present, its text must come back. The returned function is called in the
  // same statement, so the guard is set and lifted at once.
  WriteFile(path, "#!/bin/sh\nexit 0\n", 0700);
  denyServiceStart(path)();
  EXPECT_EQ(ReadText(path), "#!/bin/sh\nexit 0\n");
}

TEST(Packages, PurgeOnlyWhatIsInstalledAndNeverThroughAShell) {
  FakeTools tools;
  tools.Add("apt-get");
  // The fourth argument is the package name, after -W, -f and "--". Other names exit 0 with no
  // output, so the status text has to decide, not the exit code.
  tools.Add("dpkg-query", "[ \"$4\" = bind9 ] && printf 'install ok installed'; exit 0");
  base::StringWriter log;
  ASSERT_TRUE(aptPurge(log, {"bind9", "pdns-server", "-oDir::Etc=/tmp/x"}));
  EXPECT_EQ(log.str(), "==> apt-get purge -y bind9\n");
  EXPECT_EQ(tools.calls(),
            "dpkg-query -W -f=${Status} -- bind9\ndpkg-query -W -f=${Status} -- pdns-server\n"
            "dpkg-query -W -f=${Status} -- -oDir::Etc=/tmp/x\napt-get purge -y bind9\n");

  base::StringWriter none;
  ASSERT_TRUE(aptPurge(none, {"pdns-server"}));
  EXPECT_EQ(none.str(), "");
}

TEST(WaitActive, WaitsForTheUnitOrGivesUp) {
  FakeTools tools;
  TempDir dir("dns-test");
  // Active from the third check on.
  tools.Add("systemctl", "[ \"$1\" = is-active ] || exit 0\necho x >> " + (dir / "n") +
                             "\n[ $(wc -l < " + (dir / "n") + ") -ge 3 ]");
  base::StringWriter log;
  // Each is-active call adds a line to the counter file, so the third check succeeds and nothing
  // is logged.
  ASSERT_TRUE(waitActive("named", log, 30, std::chrono::milliseconds(10)));
  EXPECT_EQ(log.str(), "");
  EXPECT_NE(tools.calls().find("systemctl reset-failed named\n"), std::string::npos);

  // Only is-active fails now; reset-failed still exits 0, and the wait ends after its three
  // checks.
  tools.Add("systemctl", "[ \"$1\" = is-active ] && exit 3; exit 0");
  auto r = waitActive("named", log, 3, std::chrono::milliseconds(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "named did not become active");
  EXPECT_EQ(log.str(), "!! named did not become active\n");
}

}  // namespace
}  // namespace panel::dns
