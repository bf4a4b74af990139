/*
 * Checks name decoding against fixed pairs, then takes one bind mount through its life with real
 * mounts. The second test goes through Runtime and compares three views: the mount table, the
 * reported state and the files seen through the bind. Its steps build on each other, with the same
 * unit and target throughout, so their order matters.
 */
#include "internal/svcman/mount.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/svcman/runtime.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::svcman {
namespace {

TEST(MountUnits, PathOfUnitUndoesTheEscape) {
  struct Case {
    const char* unit;
    const char* path;
  } cases[] = {
      {"-.mount", "/"},
      {"var-lib-panel-jails-alice-home-alice.mount", "/var/lib/panel/jails/alice/home/alice"},
      {"var-lib-panel-jails-a\\x2db-proc.mount", "/var/lib/panel/jails/a-b/proc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    EXPECT_EQ(MountPathOfUnit(c.unit), c.path);
  }
}

// A bind unit started by the stand-in really binds, reads as active only while the bind is
// there, and stopping it unmounts it.
TEST(MountUnits, StartMountsStopUnmountsAndStateFollowsTheMountTable) {
  system::testing::TempDir dir("svcman-test");
  system::testing::InPrivateNamespaces([&] {
    ASSERT_TRUE(std::filesystem::is_directory("/mnt"));
    system::testing::MountTmpfs("/mnt");
    // The name must decode to dst, because State and Stop are given only the name.
    std::string src = "/mnt/src", dst = "/mnt/cage/dst", name = "mnt-cage-dst.mount";
    // Only the source is made here; /mnt/cage/dst is left for Start to create.
    std::filesystem::create_directories(src);
    std::ofstream(src + "/file") << "here";
    Unit u;
    u.name = *ParseUnitName(name);
    ParseUnitText(
        "[Mount]\nWhat=" + src + "\nWhere=" + dst + "\nType=none\nOptions=bind,ro,nosuid,nodev\n",
        u.assignments);
    Runtime rt(Paths{.root = dir.str() + "/root", .state = dir.str() + "/state", .cgroup = ""});
    EXPECT_EQ(rt.State(name).activeState, "inactive");
    auto started = rt.Start(u);
    // A failed ASSERT leaves only the lambda, skipping the steps that depend on the mount.
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_TRUE(IsMounted(dst));
    EXPECT_EQ(rt.State(name).activeState, "active");
    EXPECT_EQ(system::testing::ReadText(dst + "/file"), "here");
    EXPECT_FALSE(std::ofstream(dst + "/new").good()) << "the bind is read-only";
    ASSERT_TRUE(rt.Start(u)) << "a mounted unit starts again without a second mount";

    // A bind that went away behind the stand-in's back reads as inactive, so a restart mounts it.
    ASSERT_EQ(std::system(("umount " + dst).c_str()), 0);
    // The state file still says "active" from the start above, so this shows that the mount table
    // overrides the record.
    EXPECT_EQ(rt.State(name).activeState, "inactive");
    ASSERT_TRUE(rt.Start(u));
    ASSERT_TRUE(rt.Stop(name));
    EXPECT_FALSE(IsMounted(dst));
    EXPECT_EQ(rt.State(name).activeState, "inactive");

    // The copy keeps the name and target. The target must be unmounted by now: StartMount returns
    // success for a mounted path without looking at What.
    Unit bad = u;
    bad.assignments.clear();
    ParseUnitText("[Mount]\nWhat=/mnt/missing\nWhere=" + dst + "\nType=none\nOptions=bind\n",
                  bad.assignments);
    // With no source to bind, mount exits with an error, which Start passes on before it records
    // the unit as active.
    EXPECT_FALSE(rt.Start(bad));
  });
}

}  // namespace
}  // namespace panel::svcman
