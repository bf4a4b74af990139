/*
 * Turns stored DNS settings into the values in effect: built-in defaults, the addresses to listen
 * on and the engine's display name. The functions leave the record they are called on unchanged
 * and return new values, and WithBuiltins falls back on BuiltinBlocklist for an empty block list.
 */
#include "internal/dns/config.h"

#include <algorithm>

namespace panel::dns {

BindSettings BindSettings::Defaults() {
  BindSettings s;
  s.HideVersion = true;
  s.MinimalResponses = true;
  s.Notify = true;
  s.TCPClients = 150;
  return s;
}

const std::vector<std::string>& BuiltinBlocklist() {
  static const std::vector<std::string> list = {
      "google.com", "gmail.com",    "microsoft.com",  "apple.com",
      "amazon.com", "facebook.com", "cloudflare.com",
  };
  return list;
}

ZoneDefaults ZoneDefaults::WithBuiltins() const {
  ZoneDefaults d = *this;
  // Zero counts as unset, so a stored 0 cannot survive: Refresh 0 becomes 86400, while 600 stays
  // 600.
  auto orInt = [](int64_t& v, int64_t builtin) {
    if (v == 0) v = builtin;
  };
  orInt(d.DefaultTTL, 3600);
  orInt(d.Refresh, 86400);
  orInt(d.Retry, 7200);
  orInt(d.Expire, 1209600);
  orInt(d.SOAMinimum, 3600);
  orInt(d.MinTTL, 300);
  if (d.SerialFmt.empty()) d.SerialFmt = "date";
  if (d.Blocklist.empty()) d.Blocklist = BuiltinBlocklist();
  return d;
}

std::vector<std::string> Config::ListenSet(const std::vector<std::string>& serverIPs) const {
  auto local = [&](const std::string& ip) {
    return std::find(serverIPs.begin(), serverIPs.end(), ip) != serverIPs.end();
  };
  std::vector<std::string> candidates;
  if (!ListenIPs.empty()) {
    for (const auto& ip : ListenIPs) {
      if (local(ip)) candidates.push_back(ip);
    }
  } else {
    for (const auto& ns : Nameservers) {
      if (local(ns.IP)) candidates.push_back(ns.IP);
    }
    if (candidates.empty()) candidates = serverIPs;
  }
  std::vector<std::string> out = {"127.0.0.1"};
  for (const auto& ip : candidates) {
    if (ip.empty() || std::find(out.begin(), out.end(), ip) != out.end()) continue;
    out.push_back(ip);
  }
  return out;
}

std::string Record::Title() const {
  if (Family == "bind") return "BIND 9";
  if (Family == "powerdns") return Mode == "remote" ? "PowerDNS (remote)" : "PowerDNS (local)";
  return Family;
}

}  // namespace panel::dns
