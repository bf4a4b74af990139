/*
 * Turns an address's usage counts into a short label, and reduces address text to one canonical
 * spelling so that equal addresses compare equal as strings.
 */
#include "internal/netcfg/ipuse.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>

#include <charconv>
#include <vector>

#include "internal/base/strings.h"

namespace panel::netcfg {
namespace {

std::string counted(int64_t n, std::string_view what) {
  return fmt::format("{} {}{}", n, what, n == 1 ? "" : "s");
}

bool validPrefix(std::string_view len, int max) {
  int n = -1;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
  // from_chars stops at the first non-digit, so the end check refuses "24x"; it accepts a minus
  // sign, so the lower bound refuses "-1".
  return !len.empty() && ec == std::errc() && end == len.data() + len.size() && n >= 0 && n <= max;
}

}  // namespace

std::string IPBind::Hint() const {
  std::vector<std::string> parts;
  if (Main) parts.emplace_back("Main IP");
  if (Sites >= 1) parts.push_back(counted(Sites, "site"));
  if (Records >= 1) parts.push_back(counted(Records, "DNS record"));
  return fmt::format("{}", fmt::join(parts, " \u00b7 "));
}

std::string plainIP(std::string_view raw) {
  std::string text(base::TrimSpace(raw));
  std::string prefix;
  bool hasPrefix = false;
  if (size_t slash = text.find('/'); slash != std::string::npos) {
    prefix = text.substr(slash + 1);
    text.resize(slash);
    hasPrefix = true;
  }
  char buf[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if (hasPrefix && !validPrefix(prefix, 32)) return "";
    return ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return "";
  if (hasPrefix && !validPrefix(prefix, 128)) return "";
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return ::inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
  return ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
}

}  // namespace panel::netcfg
