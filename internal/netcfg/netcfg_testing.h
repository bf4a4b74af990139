#pragma once
// Test support for the networking packages: a sandbox with its own network and mount
// namespaces, tmpfs over every host directory networking writes, and a veth link "pn0"
// (192.0.2.10/24) to a peer namespace whose 192.0.2.1 answers; and a runner that records every
// command and runs the ones that work here (ip, sh, sysctl, ifup, ifdown, netplan generate)
// for real, while the service manager's commands, "netplan apply" and the calls a test stubs are
// only recorded.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/netcfg/apply.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::netcfg::testing {

inline constexpr const char* kNetDirs[] = {
    "/etc/netplan",    "/etc/network",       "/run", "/etc/sysctl.d", "/etc/iproute2/rt_tables.d",
    "/usr/local/sbin", "/etc/systemd/system"};

// Runs body inside the sandbox described above.
inline void InNetSandbox(const std::function<void()>& body) {
  system::testing::InPrivateNamespaces(
      [&] {
        for (const char* dir : kNetDirs) {
          if (std::system((std::string("mkdir -p ") + dir).c_str()) != 0)
            system::testing::FailChild(dir);
          system::testing::MountTmpfs(dir);
        }
        const char* setup =
            "mkdir -p /run/network /etc/network/if-pre-up.d /etc/network/if-up.d "
            "/etc/network/if-down.d /etc/network/if-post-down.d && "
            // The peer says when its own network namespace exists: until then pn1 would be
            // moved into ours, and the peer would not find it.
            "mkfifo /run/peer-ready && "
            "{ unshare -n sh -c 'echo >/run/peer-ready; exec sleep 600' & peer=$!; } && "
            "read _ </run/peer-ready && "
            "ip link add pn0 type veth peer name pn1 && ip link set pn1 netns $peer && "
            "nsenter -t $peer -n sh -c 'ip link set lo up; ip addr add 192.0.2.1/24 dev pn1; "
            "ip link set pn1 up' && ip addr add 192.0.2.10/24 dev pn0 && ip link set pn0 up && "
            "for i in 1 2 3 4 5 6 7 8 9 10; do ping -c1 -W1 192.0.2.1 >/dev/null 2>&1 && exit 0; "
            "sleep 0.2; done; exit 1";
        if (std::system(setup) != 0) system::testing::FailChild("veth to the peer");
        body();
      },
      true);
}

// Records "name arg arg..." per call; runs what can run here.
class RecordingRunner {
 public:
  Runner runner() {
    return [this](base::Writer& log, const std::string& name,
                  const std::vector<std::string>& args) -> base::Result<void> {
      std::string line = name;
      for (const std::string& a : args) line += " " + a;
      {
        std::scoped_lock lock(mu);
        calls.push_back(line);
        for (const std::string& f : fail)
          if (line.rfind(f, 0) == 0) return base::Err("exit status 1");
        for (const std::string& f : stubbed)
          if (line.rfind(f, 0) == 0) return {};
      }
      if (name == "systemd-run") {
        std::scoped_lock lock(mu);
        timerActive = true;
        return {};
      }
      if (name == "systemctl") {
        if (!args.empty() && args[0] == "stop") {
          std::scoped_lock lock(mu);
          timerActive = false;
        }
        return {};
      }
      if (name == "netplan" && !args.empty() && args[0] == "apply") return {};
      return system::RunStream(log, name, args);
    };
  }
  Query query() {
    return [this](const std::string& name,
                  const std::vector<std::string>& args) -> base::Result<std::string> {
      if (name == "systemctl" && args.size() == 2 && args[0] == "is-active") {
        std::scoped_lock lock(mu);
        return timerActive ? std::string("active") : std::string("inactive");
      }
      return runOutputTrim(name, args);
    };
  }
  // The timer fires: the script runs as systemd would run it.
  void fire(const std::string& script) {
    {
      std::scoped_lock lock(mu);
      timerActive = false;
    }
    base::NullWriter null;
    base::Ignore(system::RunStream(null, "/bin/sh", {script}));
  }
  std::vector<std::string> recorded() {
    std::scoped_lock lock(mu);
    return calls;
  }
  bool called(std::string_view prefix) {
    std::scoped_lock lock(mu);
    for (const std::string& c : calls)
      if (c.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Calls starting with prefix fail.
  void failOn(std::string prefix) {
    std::scoped_lock lock(mu);
    fail.push_back(std::move(prefix));
  }
  // Calls starting with prefix are only recorded (devices this kernel cannot make).
  void stubOn(std::string prefix) {
    std::scoped_lock lock(mu);
    stubbed.push_back(std::move(prefix));
  }
  void setTimer(bool active) {
    std::scoped_lock lock(mu);
    timerActive = active;
  }

 private:
  std::mutex mu;  // guards calls, fail, stubbed and timerActive
  std::vector<std::string> calls;
  std::vector<std::string> fail;
  std::vector<std::string> stubbed;
  bool timerActive = false;
};

// A configuration store rooted in a temporary directory.
struct StoreFixture {
  system::testing::TempDir root{"netcfg"};
  config::Store store;
  StoreFixture() { store.Set(config::Default(root.path())); }
};

// The output of a shell line.
inline std::string Sh(const std::string& cmd) {
  system::Output out = system::RunOutputFull("sh", {"-c", cmd});
  return out.text;
}

}  // namespace panel::netcfg::testing
