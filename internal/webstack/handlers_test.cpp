#include "internal/webstack/handlers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/webstack/apache.h"
#include "internal/webstack/sandbox_test.h"

namespace panel::webstack {
namespace {

using testing::InApacheSandbox;
using testing::ReadText;

using system::testing::PathExists;

// The result keeps the order of the arguments, so expected lists have to name the modules in that
// same order.
std::vector<std::string> enabledOf(std::initializer_list<const char*> keys) {
  std::vector<std::string> out;
  for (const char* k : keys) {
    if (ModuleEnabled(k)) out.emplace_back(k);
  }
  return out;
}

TEST(PHPHandlers, AllowedModulesFollowTheHandlers) {
  EXPECT_TRUE(HandlerAllowedModules(false, false, "8.3").empty());
  EXPECT_EQ(HandlerAllowedModules(true, false, ""),
            (std::set<std::string>{"suexec", "cgi", "cgid"}));
  // Tested with contains and not for equality, because the set also takes in the PHP modules
  // enabled on the machine that runs the test.
  std::set<std::string> itk = HandlerAllowedModules(false, true, "8.3");
  EXPECT_TRUE(itk.contains("mpm_itk") && itk.contains("itk") && itk.contains("php8.3"));
  EXPECT_FALSE(itk.contains("suexec"));
}

TEST(PHPHandlers, CGIHandlerFollowsTheMPMAndKeepsSharedModulesWhenOff) {
  InApacheSandbox([](system::testing::FakeTools& tools) {
    base::StringWriter log;
    auto r = ApplyCGIHandler(true, log);
    ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
    // The sandbox does not start on prefork, so cgid is chosen and cgi stays off.
    EXPECT_EQ(enabledOf({"suexec", "cgi", "cgid", "actions"}),
              (std::vector<std::string>{"suexec", "cgid", "actions"}));
    EXPECT_EQ(ReadText(kSuexecWebUser), "/home\npublic_html\n");
    EXPECT_NE(tools.calls().find("apt-get install -y --no-install-recommends -o "
                                 "Dpkg::Options::=--force-confold apache2-suexec-custom"),
              std::string::npos)
        << tools.calls();
    EXPECT_NE(tools.calls().find("systemctl restart apache2"), std::string::npos);
    EXPECT_TRUE(log.str().ends_with("==> CGI (suEXEC) handler enabled\n"));

    base::StringWriter log2;
    auto off = ApplyCGIHandler(false, log2);
    ASSERT_TRUE(off) << off.error().message() << "\n" << log2.str();
    // Only suexec goes; the modules that other configuration can share stay enabled.
    EXPECT_EQ(enabledOf({"suexec", "cgid", "actions"}),
              (std::vector<std::string>{"cgid", "actions"}));
    EXPECT_FALSE(PathExists(kSuexecWebUser));

    // With prefork the CGI module is cgi; a failed restart puts everything back.
    ASSERT_EQ(std::system("a2dismod -q -f cgid actions mpm_event >/dev/null && a2enmod -q "
                          "mpm_prefork >/dev/null"),
              0);
    // Fails the restart alone and lets other systemctl calls succeed, so the run gets past
    // configtest and ends in the restart rollback.
    tools.Add("systemctl", "[ \"$1\" = restart ] && exit 1; exit 0");
    base::StringWriter log3;
    auto failed = ApplyCGIHandler(true, log3);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "apache restart failed — reverted");
    EXPECT_NE(log3.str().find("==> a2enmod -q cgi\n"), std::string::npos) << log3.str();
    // All four modules were off when this switch began, so a full rollback has to leave none of
    // them enabled.
    EXPECT_TRUE(enabledOf({"suexec", "cgi", "cgid", "actions"}).empty());
    EXPECT_FALSE(PathExists(kSuexecWebUser));
  });
}

TEST(PHPHandlers, ITKSwitchesTheMPMAndBack) {
  InApacheSandbox([](system::testing::FakeTools& tools) {
    // apt offers 8.2 and 8.3; without a configured version the highest is taken, and 8.3 has
    // no module here: everything recorded comes back.
    tools.Add("apt-cache",
              "printf 'libapache2-mod-php8.2 - PHP 8.2\\nlibapache2-mod-php8.3 - PHP 8.3\\n'");
    // The fake apt names 8.2 first, so this also proves the descending order.
    EXPECT_EQ(AvailableModPHP(), (std::vector<std::string>{"8.3", "8.2"}));
    base::StringWriter log;
    auto missing = ApplyITKHandler(true, "", log);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "PHP 8.3 has no Apache mod_php package on this system; ITK needs an installed "
              "system PHP version");
    // By the time the missing PHP module is noticed, event has already been exchanged for prefork;
    // finding event alone shows that the rollback reversed the MPM change.
    EXPECT_EQ(enabledOf({"mpm_event", "mpm_worker", "mpm_prefork", "mpm_itk"}),
              (std::vector<std::string>{"mpm_event"}));

    // apt knows nothing: the modules Apache has on disk decide.
    tools.Add("apt-cache");
    // The apt-cache set up without output makes the first search come up empty, which leads to the
    // fallback on mods-available.
    EXPECT_EQ(AvailableModPHP(), (std::vector<std::string>{"8.2"}));
    base::StringWriter log2;
    auto on = ApplyITKHandler(true, "8.2", log2);
    ASSERT_TRUE(on) << on.error().message() << "\n" << log2.str();
    EXPECT_EQ(enabledOf({"mpm_event", "mpm_prefork", "mpm_itk", "php8.2"}),
              (std::vector<std::string>{"mpm_prefork", "mpm_itk", "php8.2"}));
    EXPECT_EQ(enabledPHPModules(), (std::vector<std::string>{"php8.2"}));
    EXPECT_EQ(std::system("apache2ctl configtest >/dev/null 2>&1"), 0);
    EXPECT_TRUE(
        log2.str().ends_with("==> ITK handler enabled (prefork + mpm_itk + mod_php 8.2)\n"));

    base::StringWriter log3;
    auto off = ApplyITKHandler(false, "8.2", log3);
    ASSERT_TRUE(off) << off.error().message() << "\n" << log3.str();
    // Switching off goes to event outright, whichever MPM was active when ITK was switched on.
    EXPECT_EQ(enabledOf({"mpm_event", "mpm_prefork", "mpm_itk", "php8.2"}),
              (std::vector<std::string>{"mpm_event"}));
    EXPECT_TRUE(enabledPHPModules().empty());
  });
}

}  // namespace
}  // namespace panel::webstack
