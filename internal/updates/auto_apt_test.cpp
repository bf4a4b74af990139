// The automatic-update drop-ins against the real unattended-upgrades: what it would install
// from a signed loopback archive laid out as Debian's (the main archive, its -updates and its
// -security suites, and a third party), next to the package's own list of origins, in a
// sandbox whose apt configuration and package state are throw-away copies.

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "internal/base/strings.h"
#include "internal/system/apt_sandbox_test.h"
#include "internal/updates/auto.h"
#include "internal/updates/upgrade.h"

namespace panel::updates {
namespace {

using system::testing::AptRepo;
using system::testing::InAptSandbox;
using system::testing::ReadPipe;
using system::testing::RunOrFail;
using system::testing::WriteFile;

// The packages "unattended-upgrade --dry-run -d" says it would upgrade.
std::set<std::string> unattendedWouldUpgrade(std::string& output) {
  output = ReadPipe("unattended-upgrade --dry-run -d 2>&1");
  const std::string mark = "Packages that will be upgraded: ";
  std::set<std::string> out;
  size_t at = output.find(mark);
  if (at == std::string::npos) return out;
  at += mark.size();
  std::istringstream names(output.substr(at, output.find('\n', at) - at));
  for (std::string n; names >> n;) out.insert(n);
  return out;
}

TEST(UpdatesUnattended, SecurityOnlyLeavesOnlyTheSecurityOriginsToUnattendedUpgrade) {
  ASSERT_EQ(std::system("command -v unattended-upgrade >/dev/null"), 0)
      << "unattended-upgrades is not installed (scripts/setup installs it)";
  const std::string codename(base::TrimSpace(ReadPipe("lsb_release -cs 2>/dev/null")));
  ASSERT_FALSE(codename.empty());
  // One new version per suite: the main archive, its point-release updates, its security
  // suite, and an archive of another origin that no setting allows.
  struct Suite {
    const char* package;
    std::string codename;
    std::map<std::string, std::string> release;
  };
  const Suite suites[] = {
      {"uu-main", codename, {{"Origin", "Debian"}, {"Label", "Debian"}}},
      {"uu-updates", codename + "-updates", {{"Origin", "Debian"}, {"Label", "Debian"}}},
      {"uu-security", codename + "-security", {{"Origin", "Debian"}, {"Label", "Debian-Security"}}},
      {"uu-other", codename, {{"Origin", "Elsewhere"}, {"Label", "Elsewhere"}}},
  };
  std::vector<std::unique_ptr<AptRepo>> repos;
  std::string sources, installed;
  for (const Suite& s : suites) {
    auto& repo = *repos.emplace_back(std::make_unique<AptRepo>());
    for (const char* v : {"1.0", "2.0"}) {
      repo.add(s.package, v, "", {{"/usr/share/doc/" + std::string(s.package) + "/v", v}});
    }
    repo.publish(s.codename, true, s.release);
    std::string keyring = "/etc/apt/keyrings/" + std::string(s.package) + ".gpg";
    sources += "deb [signed-by=" + keyring + "] copy:" + repo.root + " " + s.codename + " main\n";
    installed += " " + repo.debPath(s.package, "1.0");
  }

  // The lists of origins the package ships: Debian's Origins-Pattern with the main archive,
  // and the Allowed-Origins of the other distributions with their release pocket.
  const std::string debianStock =
      "Unattended-Upgrade::Origins-Pattern {\n"
      "  \"origin=Debian,codename=${distro_codename},label=Debian\";\n"
      "  \"origin=Debian,codename=${distro_codename},label=Debian-Security\";\n"
      "  \"origin=Debian,codename=${distro_codename}-security,label=Debian-Security\";\n"
      "};\n";
  const std::string otherStock =
      "Unattended-Upgrade::Allowed-Origins {\n"
      "  \"${distro_id}:${distro_codename}\";\n"
      "  \"${distro_id}:${distro_codename}-security\";\n"
      "};\n";
  struct Case {
    const char* name;
    std::string osID;
    const std::string& stock;
    bool securityOnly;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"debian, security only", "debian", debianStock, true, {"uu-security"}},
      {"debian, all updates",
       "debian",
       debianStock,
       false,
       {"uu-main", "uu-updates", "uu-security"}},
      {"debian, back to security only", "debian", debianStock, true, {"uu-security"}},
      {"another identity, security only", "ubuntu", otherStock, true, {"uu-security"}},
      {"another identity, all updates", "ubuntu", otherStock, false, {"uu-updates", "uu-security"}},
  };

  InAptSandbox([&] {
    base::TempDir root("updates-test");
    for (size_t i = 0; i < repos.size(); ++i) {
      repos[i]->exportKeyring("/etc/apt/keyrings/" + std::string(suites[i].package) + ".gpg");
    }
    WriteFile("/etc/apt/sources.list.d/uu.list", sources);
    RunOrFail("rm -f /etc/apt/apt.conf.d/*unattended* /etc/apt/apt.conf.d/*auto-upgrades*");
    RunOrFail("mkdir -p /var/log/unattended-upgrades && apt-get -qq update >/dev/null 2>&1");
    RunOrFail("dpkg -i" + installed + " >/dev/null");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      WriteFile("/etc/apt/apt.conf.d/50unattended-upgrades", c.stock);
      Manager mgr({.root = root.path(), .osID = [&] { return c.osID; }});
      config::UpdatesConfig u{.Auto = true, .SecurityOnly = c.securityOnly, .Configured = true};
      base::StringWriter log;
      ASSERT_TRUE(mgr.writeUpdateDropins(u, log)) << log.str();
      std::string output;
      EXPECT_EQ(unattendedWouldUpgrade(output), c.want) << output;
    }
  });
}

}  // namespace
}  // namespace panel::updates
