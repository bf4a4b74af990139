#pragma once
// The DNS subsystem's stored records: the configuration record (kind "dns", record "config")
// with the system nameservers, listen addresses, engine settings and zone defaults, and the
// engine record (kind "dns", record "server") that says which DNS engine is active. Every writer
// of the configuration loads the whole record, changes its own section and saves it back.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/codec/codec.h"

namespace panel::dns {

// One system nameserver: a canonical host name and the address it must resolve to, as entered.
struct Nameserver {
  std::string Hostname;
  std::string IP;

  template <class V>
  void fields(V& v) {
    v("Hostname", Hostname, "hostname");
    v("IP", IP, "ip");
  }
  bool operator==(const Nameserver&) const = default;
};

// The base URL and API key of a PowerDNS HTTP API.
struct PowerDNSConn {
  std::string URL;
  std::string Token;

  template <class V>
  void fields(V& v) {
    v("URL", URL, "url");
    v("Token", Token, "token");
  }
};

// PowerDNS server settings.
struct PDNSSettings {
  int64_t DefaultTTL = 0;
  bool HideVersion = false;
  int64_t QueryCacheTTL = 0;
  int64_t NegqueryCacheTTL = 0;
  int64_t MaxTCPConnections = 0;
  std::string AllowAXFRIPs;
  std::string AlsoNotify;
  int64_t LogLevel = 0;
  bool LogQueries = false;

  template <class V>
  void fields(V& v) {
    v("DefaultTTL", DefaultTTL, "default_ttl");
    v("HideVersion", HideVersion, "hide_version");
    v("QueryCacheTTL", QueryCacheTTL, "query_cache_ttl");
    v("NegqueryCacheTTL", NegqueryCacheTTL, "negquery_cache_ttl");
    v("MaxTCPConnections", MaxTCPConnections, "max_tcp_connections");
    v("AllowAXFRIPs", AllowAXFRIPs, "allow_axfr_ips");
    v("AlsoNotify", AlsoNotify, "also_notify");
    v("LogLevel", LogLevel, "log_level");
    v("LogQueries", LogQueries, "log_queries");
  }
};

// BIND server settings. A section that is entirely zero (never saved) stands for
// BindSettings::Defaults(); any other section is used exactly as stored.
struct BindSettings {
  bool HideVersion = false;
  bool MinimalResponses = false;
  bool Notify = false;
  std::string AllowTransfer;  // comma-separated addresses and networks; empty = nobody
  std::string AlsoNotify;     // comma-separated addresses
  int64_t RateLimit = 0;      // responses per second; 0 = no limit
  int64_t TCPClients = 0;     // 0 = BIND's default

  template <class V>
  void fields(V& v) {
    v("HideVersion", HideVersion, "hide_version");
    v("MinimalResponses", MinimalResponses, "minimal_responses");
    v("Notify", Notify, "notify");
    v("AllowTransfer", AllowTransfer, "allow_transfer");
    v("AlsoNotify", AlsoNotify, "also_notify");
    v("RateLimit", RateLimit, "rate_limit");
    v("TCPClients", TCPClients, "tcp_clients");
  }
  bool operator==(const BindSettings&) const = default;
  bool IsZero() const { return *this == BindSettings{}; }
  // The values used for an all-zero section.
  static BindSettings Defaults();
};

// The values applied to master zones. Read them through Manager::Defaults, which puts the
// built-in value in place of every zero or empty field.
struct ZoneDefaults {
  int64_t DefaultTTL = 0;
  int64_t Refresh = 0;
  int64_t Retry = 0;
  int64_t Expire = 0;
  int64_t SOAMinimum = 0;
  int64_t MinTTL = 0;
  std::string SerialFmt;
  std::vector<std::string> Blocklist;

  template <class V>
  void fields(V& v) {
    v("DefaultTTL", DefaultTTL, "default_ttl");
    v("Refresh", Refresh, "refresh");
    v("Retry", Retry, "retry");
    v("Expire", Expire, "expire");
    v("SOAMinimum", SOAMinimum, "soa_minimum");
    v("MinTTL", MinTTL, "min_ttl");
    v("SerialFmt", SerialFmt, "serial_fmt");
    v("Blocklist", Blocklist, "blocklist");
  }
  // A copy with the built-in value in place of every zero or empty field.
  ZoneDefaults WithBuiltins() const;
};

// The DNS configuration record.
struct Config {
  std::vector<Nameserver> Nameservers;
  std::vector<std::string> ListenIPs;
  PowerDNSConn PowerDNS;
  PDNSSettings PDNS;
  BindSettings Bind;
  ZoneDefaults Defaults;

  template <class V>
  void fields(V& v) {
    v("Nameservers", Nameservers, "nameservers");
    v("ListenIPs", ListenIPs, "listen_ips");
    v("PowerDNS", PowerDNS, "powerdns");
    v("PDNS", PDNS, "pdns_settings");
    v("Bind", Bind, "bind_settings");
    v("Defaults", Defaults, "zone_defaults");
  }

  // The addresses a local engine listens on: "127.0.0.1" first, then the configured listen
  // addresses that this server has (or, with none configured, the local nameserver addresses,
  // else every server address), each once. serverIPs are the server's own IPv4 addresses.
  std::vector<std::string> ListenSet(const std::vector<std::string>& serverIPs) const;
};

// The engine record: which DNS engine is active. It exists exactly while one is.
struct Record {
  std::string Family;  // "bind" or "powerdns"
  std::string Mode;    // "local" or "remote"
  std::string Service;
  base::Time InstalledAt;

  template <class V>
  void fields(V& v) {
    v("Family", Family, "family");
    v("Mode", Mode, "mode");
    v("Service", Service, "service");
    v("InstalledAt", InstalledAt, "installed_at");
  }
  // The engine's display name: "BIND 9", "PowerDNS (local)", "PowerDNS (remote)".
  std::string Title() const;
};

// The built-in block list: registrable domains of large public internet services.
const std::vector<std::string>& BuiltinBlocklist();

}  // namespace panel::dns
