/*
 * Exercises the fact readers in three ways, according to where their input comes from. The boot
 * readers open fixed paths under /etc, so their test writes those files inside a sandbox. The
 * iproute2 parsing runs against a FakeOper with recorded output, and the ELF walk against a
 * temporary tree of real executables, links and decoys. Each test builds its own input, so they
 * can run in any order.
 */
#include "internal/integrity/facts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/integrity/fake_oper_test.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::integrity {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

TEST(IntegrityFacts, BootConfigurationOfEachBackend) {
  system::testing::InSandbox([] {
    // Existing configuration is cleared first, since a leftover file naming one of the interfaces
    // below would turn an expected false into true.
    fs::remove_all("/etc/network");
    fs::remove_all("/etc/netplan");
    fs::remove_all("/etc/systemd/network");
    system::testing::WriteFile("/etc/network/interfaces",
                               "auto lo\niface lo inet loopback\n#auto eth9\n"
                               "iface eth3 inet static\nallow-hotplug eth0 eth1\n");
    system::testing::WriteFile("/etc/network/interfaces.d/vlan", "auto eth0.100\n");
    system::testing::WriteFile("/etc/netplan/50-cloud.yaml",
                               "network:\n  ethernets:\n    ens3:\n      dhcp4: true\n"
                               "    ens4: {dhcp4: true}\n");
    system::testing::WriteFile("/etc/systemd/network/10-a.network",
                               "[Match]\nName=enp1s0\n[Network]\nDHCP=yes\n");
    system::testing::WriteFile("/etc/systemd/network/20-b.network", "[Match]\nName=enp2*\n");

    // Each name is put to both readers, so the table also shows that neither picks up the other's
    // files. The false rows are the near misses: eth3 has only an iface line, eth9 is commented
    // out, ens4 uses an inline map and enp2s0 is matched only by a wildcard.
    struct Case {
      const char* name;
      bool ifupdown, netplan;
    } cases[] = {
        {"eth0", true, false},  {"eth1", true, false},     {"eth0.100", true, false},
        {"eth3", false, false}, {"eth9", false, false},    {"ens3", false, true},
        {"ens4", false, false}, {"enp1s0", false, true},   {"enp2s0", false, false},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(ifupdownAutoStart(c.name), c.ifupdown) << c.name;
      EXPECT_EQ(netplanManaged(c.name), c.netplan) << c.name;
    }
  });
}

TEST(IntegrityFacts, InterfacesFromIproute) {
  testing::FakeOper op;
  // The key must equal the command and its arguments joined by blanks. FakeOper answers an unknown
  // command with empty output, so changed arguments in integrityIfaces would show up here as an
  // empty result.
  op.on("ip -o addr show",
        "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever\n"
        "2: eth0    inet 192.0.2.2/24 brd 192.0.2.255 scope global eth0\\  valid_lft forever\n"
        "2: eth0    inet6 fe80::1/64 scope link \\       valid_lft forever\n"
        "3: eth1    inet6 fe80::2/64 scope link \\       valid_lft forever\n"
        "4: eth0.100    inet6 2001:db8::5/64 scope global \\       valid_lft forever\n"
        "5: dummy0    inet 127.0.0.9/8 scope host dummy0\n");
  op.on("ip -o link show",
        "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN mode DEFAULT\n"
        "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq state UP mode DEFAULT\n"
        "4: eth0.100@eth0: <BROADCAST,MULTICAST> mtu 1500 qdisc noop state DOWN mode DEFAULT\n");
  // Of the five interfaces only eth0 and eth0.100 remain: lo and dummy0 have loopback addresses,
  // eth1 a link-local one. OnBoot is not asserted, because it is read from files and not from the
  // fake.
  std::vector<IfaceState> got = integrityIfaces(op, "ifupdown");
  // ASSERT stops the test on a wrong size, before got[0] and got[1] are read.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "eth0");
  EXPECT_TRUE(got[0].Up);
  EXPECT_EQ(got[1].Name, "eth0.100");
  EXPECT_FALSE(got[1].Up);
  EXPECT_TRUE(got[1].HasIP);
}

TEST(IntegrityFacts, StackExecutablesAndSmallReaders) {
  system::testing::TempDir dir("integrity-elf");
  fs::create_directories(dir / "stack/bin");
  fs::create_directories(dir / "stack/lib/sub");
  fs::create_directories(dir / "elsewhere");
  fs::copy_file("/bin/true", dir / "stack/bin/true");
  fs::copy_file("/bin/true", dir / "stack/lib/sub/b.so");
  fs::copy_file("/bin/true", dir / "elsewhere/hidden");
  // Three bytes are one short of the signature. The literal is split because E is a hex digit and
  // would otherwise be read as part of the \x escape.
  system::testing::WriteFile(dir / "stack/bin/short", "\x7f" "EL");
  system::testing::WriteFile(dir / "stack/bin/script", "#!/bin/sh\n");
  // Only this link leads from the stack to "hidden", so that file turning up in the result would
  // mean directory links are followed.
  fs::create_directory_symlink(dir / "elsewhere", dir / "stack/linked");
  fs::create_symlink(dir / "stack/bin/true", dir / "stack/alias");

  EXPECT_TRUE(isELF(dir / "stack/bin/true"));
  EXPECT_FALSE(isELF(dir / "stack/bin/short"));
  EXPECT_FALSE(isELF(dir / "missing"));
  // A link to a file is listed under its own path, so alias and bin/true both appear although they
  // are the same executable.
  EXPECT_THAT(enumerateStackELF(dir / "stack"),
              ElementsAre(dir / "stack/alias", dir / "stack/bin/true", dir / "stack/lib/sub/b.so"));
  EXPECT_THAT(enumerateStackELF(dir / "none"), IsEmpty());

  struct Port {
    const char* in;
    int64_t want;
  } ports[] = {{"0.0.0.0:8443", 8443}, {"[::]:8443", 8443}, {"8443", 0}, {":x", 0}, {"a: +9 ", 9}};
  // "8443" has no colon and ":x" no digits, so both give 0; "a: +9 " covers the trimming and the
  // plus sign.
  for (const Port& p : ports) EXPECT_EQ(portOf(p.in), p.want) << p.in;
  EXPECT_EQ(unitName("panel"), "panel");
  EXPECT_EQ(unitName("nginx.service"), "nginx.service");
  EXPECT_EQ(unitName("named"), "named.service");
}

}  // namespace
}  // namespace panel::integrity
