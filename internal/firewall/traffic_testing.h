#pragma once
// Test support for traffic through the loaded ruleset: inside the test's network namespace, a
// veth pair to a second namespace "fwclient" holding the client addresses, listeners on this
// end, and connection attempts from the client's side.
//
//   InPrivateNamespaces([] {
//     joinClientNamespace();
//     int s = listenOn(8050);
//     EXPECT_EQ(connections("192.0.2.2", 8050, 1), 1);
//   }, /*net=*/true);

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "internal/system/host_sandbox_test.h"

namespace panel::firewall::testing {

// This end of the pair, where the listeners are.
inline constexpr const char* kServerAddr = "192.0.2.1";

// Inside the test's network namespace: a veth pair to the namespace "fwclient", whose end holds
// 192.0.2.2, 192.0.2.3 and 192.0.2.4; this end is 192.0.2.1.
inline void joinClientNamespace() {
  ::mkdir("/run/netns", 0755);
  system::testing::MountTmpfs("/run/netns");
  const char* steps[] = {
      "ip netns add fwclient",
      "ip link add veth0 type veth peer name veth1 netns fwclient",
      "ip addr add 192.0.2.1/24 dev veth0",
      "ip link set veth0 up",
      "ip -n fwclient addr add 192.0.2.2/24 dev veth1",
      "ip -n fwclient addr add 192.0.2.3/24 dev veth1",
      "ip -n fwclient addr add 192.0.2.4/24 dev veth1",
      "ip -n fwclient link set veth1 up",
      "ip -n fwclient link set lo up",
  };
  for (const char* s : steps)
    if (std::system(s) != 0) system::testing::FailChild(s);
}

// How many of n connections from src (in "fwclient") to 192.0.2.1:port complete, each held
// open while the next is tried, each given 1.5 s (the machine may be busy).
inline int connections(const char* src, int port, int n) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int ns = ::open("/run/netns/fwclient", O_RDONLY);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(100);
    int ok = 0;
    std::vector<int> held;
    for (int i = 0; i < n; ++i) {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in from{}, to{};
      from.sin_family = to.sin_family = AF_INET;
      ::inet_pton(AF_INET, src, &from.sin_addr);
      ::inet_pton(AF_INET, kServerAddr, &to.sin_addr);
      to.sin_port = htons(static_cast<uint16_t>(port));
      if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) ::_exit(101);
      ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
      pollfd p{s, POLLOUT, 0};
      int err = -1;
      socklen_t len = sizeof err;
      if (::poll(&p, 1, 1500) == 1) ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) ++ok;
      held.push_back(s);
    }
    ::_exit(ok);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A listener on 192.0.2.1:port that accepts until the test ends.
inline int listenOn(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, kServerAddr, &a.sin_addr);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0)
    system::testing::FailChild("listen");
  return s;
}

}  // namespace panel::firewall::testing
