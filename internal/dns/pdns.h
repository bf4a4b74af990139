#pragma once
// The PowerDNS engine: a PowerDNS Authoritative Server driven through its HTTP API, local (on
// the loopback address, set up by powerdns.h) or remote. Zones, records and DNSSEC keys live
// in PowerDNS; every operation is one or a few API requests, each with a 10 s limit. The API key
// travels only in the X-API-Key header and is never logged.
//
//   pdnsProvider p(cfg.PowerDNS);
//   TRY(p.ReplaceRecords("example.test", ns, records, serial, defaults));

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/dns/config.h"
#include "internal/dns/provider.h"
#include "internal/httpc/client.h"

namespace panel::dns {

struct pdnsRecord {
  std::string content;
  bool disabled = false;
};

// One record set; records absent (null) in a deletion.
struct pdnsRRset {
  std::string name;  // absolute, with the trailing dot
  std::string type;
  int64_t ttl = 0;
  std::string changetype;  // "REPLACE" or "DELETE" in a PATCH; empty on creation
  std::optional<std::vector<pdnsRecord>> records = std::vector<pdnsRecord>{};
};

struct pdnsCryptokey {
  int64_t id = 0;
  std::string keytype;
  bool active = false;
  std::vector<std::string> ds;
};

// One request context against a PowerDNS API.
class pdnsClient {
 public:
  // Requests go through client when given (it must outlive this), else a client of their own.
  pdnsClient(std::string_view url, std::string key, const httpc::Client* client = nullptr);
  explicit pdnsClient(const PowerDNSConn& c, const httpc::Client* client = nullptr)
      : pdnsClient(c.URL, c.Token, client) {}

  // Sends one request to the base URL followed by path, with the API key; body is JSON.
  base::Result<httpc::Response> Do(std::string_view method, std::string_view path,
                                   const std::optional<std::string>& body = std::nullopt) const;
  // Checks that the API answers 200 to GET /api/v1/servers with this key.
  base::Result<void> Ping() const;

  const std::string& baseURL() const { return base; }

 private:
  std::string base;
  std::string key;
  const httpc::Client* client;
};

// Waits until the API at url answers with key (kEngineWait at most, a try every 250 ms),
// writing the wait and how long it took to log. A refused key fails at once.
base::Result<void> waitPDNS(std::string_view url, std::string_view key, base::Writer& log);

// The absolute name of a record name relative to zone ("@" or empty: the apex).
std::string recordFQDN(std::string_view name, std::string_view zone);
// The zone's whole desired content keyed by "<name>|<TYPE>": SOA, apex NS, glue of the in-zone
// nameservers, then the records grouped by name and type, each set with changetype REPLACE.
std::map<std::string, pdnsRRset> buildDesiredRRsets(std::string_view zone,
                                                    const std::vector<Nameserver>& ns,
                                                    const std::vector<RR>& records, uint32_t serial,
                                                    const ZoneDefaults& d);
// The API path of a zone: /api/v1/servers/localhost/zones/<zone>.
std::string pdnsZonePath(std::string_view zone);

class pdnsProvider : public Provider, public dnssecExporter, public dnssecImporter {
 public:
  explicit pdnsProvider(PowerDNSConn conn);

  base::Result<void> CreateMasterZone(const std::string& zone, const std::vector<Nameserver>& ns,
                                      uint32_t serial, const ZoneDefaults& d) override;
  base::Result<void> CreateSlaveZone(const std::string& zone,
                                     const std::vector<std::string>& masters) override;
  base::Result<std::vector<std::string>> DSRecords(const std::string& zone) override;
  base::Result<void> DeleteZone(const std::string& zone) override;
  std::string Engine() const override { return "powerdns"; }
  base::Result<std::vector<RR>> Records(const std::string& zone) override;
  base::Result<void> ReplaceRecords(const std::string& zone, const std::vector<Nameserver>& ns,
                                    const std::vector<RR>& records, uint32_t serial,
                                    const ZoneDefaults& d) override;
  base::Result<void> Retransfer(const std::string& zone) override;
  base::Result<uint32_t> Serial(const std::string& zone) override;
  // On: adds an active CSK unless the zone has an active key already, then rectifies.
  base::Result<void> SetDNSSEC(const std::string& zone, bool on) override;

  // The keys through "pdnsutil export-zone-key": reaches the local PowerDNS's data only.
  std::vector<DNSSECKey> ExportDNSSECKeys(const std::string& zone) override;
  base::Result<void> AdoptDNSSECKeys(const std::string& zone,
                                     const std::vector<DNSSECKey>& keys) override;

  base::Result<std::vector<pdnsCryptokey>> cryptokeys(const std::string& zone);
  base::Result<std::vector<pdnsRRset>> rawRRsets(const std::string& zone);

 private:
  // Sends method with the JSON body; a non-2xx status fails with the reply's text.
  base::Result<void> send(std::string_view method, const std::string& path,
                          const std::optional<std::string>& body);
  base::Result<void> patch(const std::string& zone, const std::vector<pdnsRRset>& rrsets);
  base::Result<void> rectify(const std::string& zone);
  // After the create of zone z answered 409 (conflict): takes the zone in when it holds only
  // what the create writes, else fails with conflict and the remedy.
  base::Result<void> takeInOwnZone(const std::string& z, const std::vector<Nameserver>& ns,
                                   uint32_t serial, const ZoneDefaults& d,
                                   const std::string& conflict);

  pdnsClient api() const { return pdnsClient(conn, http.get()); }

  PowerDNSConn conn;
  // One client for the provider's life: a switch sends thousands of requests, and a client of
  // its own for each would set up TLS and a connection every time.
  std::unique_ptr<httpc::Client> http;
};

}  // namespace panel::dns
