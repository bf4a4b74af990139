/*
 * Checks the name conversions from tables and the build look-up against directories planted on
 * disk. The naming test touches no files, while the look-up test mounts a tmpfs on /opt and fills
 * it with small executable scripts. Its steps build on one tree, so the 8.2 build is added last,
 * after the checks on Debian's packages.
 */
#include "internal/php/build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "internal/system/host_sandbox_test.h"

namespace panel::php {
namespace {

using system::testing::WriteFile;

TEST(NamingTest, PackagesSeriesAndDirectories) {
  struct Case {
    const char* pkg;
    bool valid;
    const char* series;
    const char* base;
  } pkgs[] = {
      {"panel-php83", true, "8.3", "8.3"},
      {"panel-php83-zts", true, "8.3-zts", "8.3"},
      {"panel-php810", true, "8.10", "8.10"},
      {"panel-php810-zts", true, "8.10-zts", "8.10"},
      {"panel-php8", false, "", ""},
      {"panel-php8300", false, "", ""},
      {"panel-php83x", false, "", ""},
      {"panel-php83-zts-dbg", false, "", ""},
      {"php8.3", false, "", ""},
      {"nginx", false, "", ""},
  };
  for (const auto& c : pkgs) {
    SCOPED_TRACE(c.pkg);
    EXPECT_EQ(ValidPackage(c.pkg), c.valid);
    EXPECT_EQ(SeriesOfPackage(c.pkg), c.series);
    EXPECT_EQ(BaseSeriesOfPackage(c.pkg), c.base);
    // Refused rows stay out of the way back: their series is empty, which cannot yield the name
    // again.
    if (c.valid) {
      EXPECT_EQ(PackageOfSeries(c.series), c.pkg);
    }
  }
  // "10.1" would become panel-php101, whose digits read back as "1" and "01", giving 1.01.
  EXPECT_EQ(PackageOfSeries("10.1"), "");  // no package name reads back as 10.1
  struct Dir {
    const char* name;
    const char* series;
  } dirs[] = {{"8.3.14", "8.3"}, {"8.3.14-zts", "8.3-zts"}, {"8.10.0", "8.10"}, {"8", ""}};
  for (const auto& d : dirs) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(SeriesOfBuildDir(d.name), d.series);
  }
  // The first element spells out std::pair so that the list's type can be deduced; the braced ones
  // follow it.
  for (auto [s, ok] : {std::pair{"8.3", true},
                       {"8.3-zts", true},
                       {"10.12", true},
                       {"8", false},
                       {"8.3-ts", false},
                       {"8.3\n", false},
                       {"a.b", false},
                       {".3", false}}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(ValidSeries(s), ok);
  }
}

TEST(BuildsTest, ResolveAndList) {
  system::testing::InPrivateNamespaces([] {
    system::testing::MountTmpfs("/opt");
    // Mode 0755 matters, since a build counts only when its php-fpm is a regular file with an
    // execute bit.
    auto fpm = [](const std::string& dir) {
      WriteFile(std::string(kBuildRoot) + "/" + dir + "/sbin/php-fpm", "#!/bin/sh\n", 0755);
    };
    // Byte order would put 8.3.9 after 8.3.14, so this pair shows that versions compare as
    // numbers.
    fpm("8.3.9");
    fpm("8.3.14");
    fpm("8.3.15-zts");
    fpm("8.10.1");
    std::filesystem::create_directories(std::string(kBuildRoot) + "/8.4.0/sbin");  // no php-fpm
    WriteFile(std::string(kBuildRoot) + "/8.3.14/lib/php/extensions/no-debug-20230831/gd.so", "");

    auto b = ResolveBuild("8.3");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Dir, "/opt/panel/php/8.3.14");  // highest plain build, never the zts one
    EXPECT_EQ(b->FPM, "/opt/panel/php/8.3.14/sbin/php-fpm");
    EXPECT_EQ(b->ConfD, "/opt/panel/php/8.3.14/etc/conf.d");
    EXPECT_EQ(b->ExtDir, "/opt/panel/php/8.3.14/lib/php/extensions/no-debug-20230831");
    EXPECT_FALSE(b->ZTS);
    auto z = ResolveBuild("8.3-zts");
    ASSERT_TRUE(z);
    EXPECT_EQ(z->Dir, "/opt/panel/php/8.3.15-zts");
    EXPECT_TRUE(z->ZTS);
    EXPECT_FALSE(ResolveBuild("8.4"));
    EXPECT_FALSE(ResolveBuild("8.10-zts"));
    EXPECT_FALSE(ResolveBuild("../8.3"));

    // In byte order "8.10" precedes "8.3", because "1" sorts before "3".
    std::vector<std::string> want = {"8.10", "8.3", "8.3-zts"};
    // Depends on the host: /usr is not replaced here, so both outcomes are accepted.
    auto distro = ResolveBuild("8.2");
    if (distro) {
      EXPECT_TRUE(distro->Distro);
      EXPECT_EQ(distro->FPM, "/usr/sbin/php-fpm8.2");
      EXPECT_EQ(distro->ConfD, "/etc/php/8.2/fpm/conf.d");
      want.push_back("8.2");
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(InstalledSeries(), want);

    // A panel build of 8.2 takes the series over from Debian's packages.
    fpm("8.2.30");
    EXPECT_EQ(ResolveBuild("8.2")->Dir, "/opt/panel/php/8.2.30");
  });
}

}  // namespace
}  // namespace panel::php
