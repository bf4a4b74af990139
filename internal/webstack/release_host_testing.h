#pragma once
// Test support for the Traefik download: a release host on a free loopback port (inside the
// test's own network namespace) that serves the archive the test gives it, and archives that
// hold a stand-in "traefik" executable. Nothing is fetched from outside the machine.
//
//   ReleaseHost host;
//   host.serveArchive(TraefikArchive("stand-in"));
//   TraefikDownload() = [&] { return TraefikRelease{"v3.3.4", host.url(), digest}; };

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::webstack::testing {

// Where the release host serves the archive of the pinned release.
inline const std::string kTraefikReleasePath =
    "/traefik/traefik/releases/download/v3.3.4/traefik_v3.3.4_linux_amd64.tar.gz";

// The bytes of a gzip tar archive holding one executable "traefik" that prints its marker.
inline std::string TraefikArchive(std::string_view marker) {
  system::testing::TempDir dir("webstack-traefik");
  system::testing::WriteFile(dir / "src/traefik", "#!/bin/sh\necho " + std::string(marker) + "\n",
                             0755);
  std::string tgz = dir / "traefik.tgz";
  EXPECT_EQ(std::system(("tar -czf " + tgz + " -C " + (dir / "src") + " traefik").c_str()), 0);
  return base::ReadFile(tgz).value_or("");
}

inline std::string SHA256Hex(std::string_view data) { return base::HexEncode(base::SHA256(data)); }

// A GET of kTraefikReleasePath answers with the archive the host holds at that moment, any
// other request 404. It counts the requests. The curl of the download must reach it directly:
// the constructor drops the proxy variables of the (test) process.
class ReleaseHost {
 public:
  ReleaseHost() {
    for (const char* v :
         {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    server = std::thread([this] { serve(); });
  }
  ~ReleaseHost() {
    ::shutdown(fd, SHUT_RDWR);  // ends the blocked accept
    server.join();
    ::close(fd);
  }
  ReleaseHost(const ReleaseHost&) = delete;
  ReleaseHost& operator=(const ReleaseHost&) = delete;

  // The scheme and host of the release downloads.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  void serveArchive(std::string data) {
    std::scoped_lock lock(mu);
    archive = std::move(data);
  }
  int requests() const { return served.load(); }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      ++served;
      std::string body, status = "404 Not Found";
      if (req.starts_with("GET " + kTraefikReleasePath + " ")) {
        std::scoped_lock lock(mu);
        if (!archive.empty()) {
          body = archive;
          status = "200 OK";
        }
      }
      std::string reply = "HTTP/1.1 " + status +
                          "\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
      for (size_t at = 0; at < reply.size();) {
        ssize_t n = ::write(c, reply.data() + at, reply.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  int fd = -1;
  int port = 0;
  std::thread server;
  std::mutex mu;        // guards archive
  std::string archive;  // empty: none to serve
  std::atomic<int> served{0};
};

}  // namespace panel::webstack::testing
