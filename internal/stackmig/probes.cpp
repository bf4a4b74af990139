/*
 * Finds out whether web, mail and DNS servers really answer, by talking to them over the network.
 * probeConnect opens a connection within a time limit and probeRead collects the reply up to a
 * deadline; migHTTPAlive and migBanner judge the first bytes that arrive. The verify functions
 * combine these probes and return an error that names what did not answer.
 */
#include "internal/stackmig/probes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "internal/base/strings.h"
#include "internal/mail/health.h"

namespace panel::stackmig {
namespace {

using probeClock = std::chrono::steady_clock;

// Stops at 0 because poll takes a negative timeout as "wait forever".
int msUntil(probeClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - probeClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A connected socket to an IPv4 "a.b.c.d:port" within timeout, or -1.
int probeConnect(const std::string& address, std::chrono::milliseconds timeout) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1) return -1;
  // Non-blocking, so connect returns at once and the poll below limits the wait instead of the
  // kernel's much longer timeout.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // Writability means only that the attempt is over, whether it worked or not; SO_ERROR tells
    // which.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// Reads until stop says enough, the peer closes, an error or the deadline.
std::string probeRead(int fd, probeClock::time_point deadline,
                      const std::function<bool(const std::string&)>& stop) {
  std::string got;
  char buf[512];
  // The condition is tested before each read, and a read takes up to 512 bytes, so the result can
  // hold more than was asked for. On a timeout or a close, what has arrived so far is returned.
  while (!stop(got)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, msUntil(deadline)) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// One answering port is enough; the HTTPS port is tried only if the HTTP probe fails.
bool webAnswers(const ProbePorts& p) {
  return migHTTPAlive(fmt::format("{}:{}", p.host, p.http)) ||
         mail::dialOpen(fmt::format("{}:{}", p.host, p.https));
}

}  // namespace

// Connecting and exchanging data have 4 seconds each, so a silent server can hold the caller for
// about 8.
bool migHTTPAlive(const std::string& address) {
  int fd = probeConnect(address, std::chrono::seconds(4));
  if (fd < 0) return false;
  auto deadline = probeClock::now() + std::chrono::seconds(4);
  constexpr std::string_view kReq = "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
  bool sent =
      ::send(fd, kReq.data(), kReq.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kReq.size());
  // Twelve bytes cover a status line up to its code, as in "HTTP/1.1 200". The code is not
  // examined, so an error page also counts as alive.
  std::string got =
      sent ? probeRead(fd, deadline, [](const std::string& s) { return s.size() >= 12; }) : "";
  ::close(fd);
  return got.size() >= 4 && got.starts_with("HTTP");
}

bool migBanner(const std::string& address, const std::string& expect) {
  int fd = probeConnect(address, std::chrono::seconds(4));
  if (fd < 0) return false;
  auto deadline = probeClock::now() + std::chrono::seconds(4);
  std::string got = probeRead(
      fd, deadline, [](const std::string& s) { return s.find('\n') != std::string::npos; });
  ::close(fd);
  // Cuts the text after the first line, so a match further down does not count. If no newline came
  // in time, whatever arrived is searched.
  if (size_t nl = got.find('\n'); nl != std::string::npos) got.resize(nl + 1);
  return got.find(expect) != std::string::npos;
}

bool migBannerRetry(const std::string& address, const std::string& expect, int tries,
                    std::chrono::milliseconds wait) {
  for (int i = 0; i < tries; ++i) {
    if (migBanner(address, expect)) return true;
    // Also waits after the last failed try, so three failures cost three waits. With tries at 0 or
    // below, nothing is probed and the result is false.
    std::this_thread::sleep_for(wait);
  }
  return false;
}

std::vector<std::string> migApachePorts(oper& op) {
  system::Output out = op.out("apache2ctl", {"-S"});
  std::vector<std::string> ports;
  for (std::string_view line : base::Lines(out.text)) {
    std::vector<std::string> words = base::Fields(line);
    // Takes the word after each "port", so "port 443 namevhost a" yields "443". Stopping one word
    // early keeps i + 1 in range, and repeated ports are kept once, in the order first seen.
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] != "port") continue;
      if (std::find(ports.begin(), ports.end(), words[i + 1]) == ports.end())
        ports.push_back(words[i + 1]);
    }
  }
  return ports;
}

base::Result<void> migWebVerify(const ProbePorts& p) {
  if (webAnswers(p)) return {};
  return base::Err("web server is not answering on {}:{}/{}", p.host, p.http, p.https);
}

// The first configured port that answers settles it. An empty port list falls through to the
// default ports.
base::Result<void> migApacheVerify(oper& op, const ProbePorts& p) {
  for (const std::string& port : migApachePorts(op)) {
    if (migHTTPAlive(p.host + ":" + port)) return {};
  }
  if (webAnswers(p)) return {};
  return base::Err("Apache is not answering on its configured ports");
}

base::Result<void> migMailVerify(const ProbePorts& p, int tries) {
  if (!migBannerRetry(fmt::format("{}:{}", p.host, p.smtp), "220", tries)) {
    return base::Err("SMTP :{} did not return a 220 banner", p.smtp);
  }
  if (!migBannerRetry(fmt::format("{}:{}", p.host, p.imap), "OK", tries)) {
    return base::Err("IMAP :{} did not return a greeting", p.imap);
  }
  return {};
}

base::Result<void> migDNSVerify(const std::function<std::vector<std::string>()>& zones,
                                const ProbePorts& p) {
  // The clock starts before zones() is called, so time spent there shortens the query.
  auto deadline = probeClock::now() + std::chrono::seconds(5);
  // Calling an empty std::function would throw, so a missing callback is treated as having no
  // zones, and then an open port is enough.
  std::vector<std::string> names = zones ? zones() : std::vector<std::string>{};
  if (names.empty()) {
    if (mail::dialOpen(fmt::format("{}:{}", p.host, p.dns))) return {};
    return base::Err("DNS is not answering on {}:{}", p.host, p.dns);
  }
  const std::string& zone = names.front();
  auto ns = mail::dnsQuery(p.host, p.dns, zone, "NS", deadline);
  if (!ns) return base::Err(ns.error().Wrap("local DNS did not resolve " + zone));
  // A reply without NS records is a failure too, since the server answered but does not serve the
  // zone's data.
  if (ns->empty()) {
    return base::Err("local DNS did not resolve {}: no NS records", zone);
  }
  return {};
}

}  // namespace panel::stackmig
