#pragma once
// Test support for the runtime catalogue and installer: a loopback Node.js release site, served
// by Python's http.server inside the test's own network namespace, with the release index, one
// release archive built from the host's node and npm (laid out as a release carries its own:
// lib/node_modules/npm, and bin/npm a link to its script) and the release's checksum list.
//
//   InSandbox([] { ReleaseSite site("/srv/runtime-fixture"); ... site.base ... }, /*net=*/true);

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::appruntime::testing {

struct ReleaseSite {
  std::string dir;
  std::string base = "http://127.0.0.1:8765";
  std::string nodeVersion;  // the host's node, without its "v"

  explicit ReleaseSite(std::string where) : dir(std::move(where)) {
    FILE* p = ::popen("/usr/bin/node --version", "r");
    char buf[64] = {};
    if (p && std::fgets(buf, sizeof buf, p)) nodeVersion = buf;
    if (p) ::pclose(p);
    while (!nodeVersion.empty() && nodeVersion.back() == '\n') nodeVersion.pop_back();
    nodeVersion.erase(0, 1);  // "v"
    std::string rel = dir + "/dist/v" + nodeVersion;
    std::string top = "node-v" + nodeVersion + "-linux-x64";
    std::filesystem::create_directories(dir + "/stage/" + top + "/bin");
    std::filesystem::create_directories(dir + "/stage/" + top + "/lib/node_modules");
    std::filesystem::create_directories(rel);
    std::filesystem::copy_file("/usr/bin/node", dir + "/stage/" + top + "/bin/node");
    sh("cp -a /usr/lib/node_modules/npm " + dir + "/stage/" + top + "/lib/node_modules/");
    std::filesystem::create_symlink("../lib/node_modules/npm/bin/npm-cli.js",
                                    dir + "/stage/" + top + "/bin/npm");
    sh("XZ_OPT='-0 -T2' tar -cJf " + rel + "/" + top + ".tar.xz -C " + dir + "/stage " + top);
    std::string sum =
        base::HexEncode(base::SHA256(system::testing::ReadText(rel + "/" + top + ".tar.xz")));
    system::testing::WriteFile(rel + "/SHASUMS256.txt", std::string(64, '0') + "  node-v" +
                                                            nodeVersion + "-win-x64.zip\n" + sum +
                                                            "  " + top + ".tar.xz\n");
    system::testing::WriteFile(dir + "/dist/index.json",
                               "[{\"version\":\"v" + nodeVersion + "\",\"lts\":\"Fixture\"}]");
    sh("cd " + dir +
       " && /usr/bin/python3 -m http.server 8765 --bind 127.0.0.1 "
       ">/dev/null 2>&1 & echo $! > " +
       dir + "/server.pid");
    for (int i = 0;
         i < 600 &&
         std::system(("curl -fs -o /dev/null " + base + "/dist/index.json").c_str()) != 0;
         ++i) {
      ::usleep(50000);
    }
  }
  static void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }
  // The series of the release: the major number.
  std::string series() const { return nodeVersion.substr(0, nodeVersion.find('.')); }
};

}  // namespace panel::appruntime::testing
