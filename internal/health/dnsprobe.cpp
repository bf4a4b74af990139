// The SOA probe of the DNS zone check: one standard query over UDP, built and read by hand
// because only the header's response code and answer count matter here.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "internal/health/subsystem.h"

namespace panel::health {
namespace {

constexpr uint16_t kTypeSOA = 6;
constexpr uint16_t kClassIN = 1;

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v & 0xff));
}

// The query message, or nothing for a name with an empty or over-long label.
std::optional<std::vector<uint8_t>> soaQuery(std::string_view zone, uint16_t id) {
  std::vector<uint8_t> b;
  put16(b, id);
  put16(b, 0x0100);  // standard query, recursion desired
  put16(b, 1);       // one question
  put16(b, 0);
  put16(b, 0);
  put16(b, 0);
  if (zone.ends_with('.')) zone.remove_suffix(1);
  size_t pos = 0;
  while (!zone.empty() && pos <= zone.size()) {
    size_t dot = zone.find('.', pos);
    if (dot == std::string_view::npos) dot = zone.size();
    size_t len = dot - pos;
    if (len == 0 || len > 63) return std::nullopt;
    b.push_back(static_cast<uint8_t>(len));
    b.insert(b.end(), zone.begin() + static_cast<long>(pos), zone.begin() + static_cast<long>(dot));
    pos = dot + 1;
  }
  b.push_back(0);
  put16(b, kTypeSOA);
  put16(b, kClassIN);
  return b;
}

}  // namespace

bool soaResolves(std::string_view zone, const std::string& addr,
                 std::chrono::milliseconds timeout) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  if (::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) return false;

  uint16_t id = static_cast<uint16_t>(std::random_device()());
  auto query = soaQuery(zone, id);
  if (!query) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
  if (::send(fd, query->data(), query->size(), 0) != static_cast<ssize_t>(query->size())) {
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  uint8_t buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 12) return false;  // a refused port or a runt answer
    uint16_t gotID = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
    // A stray datagram with another ID is not our answer; keep waiting for ours.
    if (gotID != id || (buf[2] & 0x80) == 0) continue;
    int rcode = buf[3] & 0x0f;
    uint16_t answers = static_cast<uint16_t>(buf[6] << 8 | buf[7]);
    return rcode == 0 && answers > 0;
  }
}

}  // namespace panel::health
