#pragma once
// An in-memory engine for tests of the DNS manager and its pages: it keeps each zone as the
// text the BIND engine would write, so reads and writes go through the same zone-file form.
// Given a map of versions, it stamps each zone with the count of its writes, as the BIND engine
// stamps a zone's file, so that views may keep their readings; tests that change a zone's text
// behind the engine's back leave it out.

#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/dns/bind.h"
#include "internal/dns/provider.h"

namespace panel::dns::testing {

class MemoryEngine : public Provider, public zoneStamper {
 public:
  explicit MemoryEngine(std::map<std::string, std::string>& zones, std::mutex& mu, int& calls,
                        std::map<std::string, uint64_t>* versions = nullptr)
      : zones(zones), mu(mu), calls(calls), versions(versions) {}
  base::Result<void> CreateMasterZone(const std::string& zone, const std::vector<Nameserver>& ns,
                                      uint32_t serial, const ZoneDefaults& d) override {
    std::scoped_lock l(mu);
    ++calls;
    zones[zone] = buildMasterZoneFile(zone, ns, serial, d);
    wrote(zone);
    return {};
  }
  base::Result<void> CreateSlaveZone(const std::string& zone,
                                     const std::vector<std::string>&) override {
    std::scoped_lock l(mu);
    ++calls;
    zones[zone] = "";
    wrote(zone);
    return {};
  }
  base::Result<std::vector<std::string>> DSRecords(const std::string&) override {
    std::scoped_lock l(mu);
    ++calls;
    return std::vector<std::string>{};
  }
  base::Result<void> DeleteZone(const std::string& zone) override {
    std::scoped_lock l(mu);
    ++calls;
    zones.erase(zone);
    wrote(zone);
    return {};
  }
  std::string Engine() const override { return "bind"; }
  base::Result<std::vector<RR>> Records(const std::string& zone) override {
    std::string text;
    {
      std::scoped_lock l(mu);
      text = zones[zone];
    }
    // Give a concurrent writer every chance to interleave.
    std::this_thread::yield();
    return parseZoneRecords(zone, text);
  }
  base::Result<void> ReplaceRecords(const std::string& zone, const std::vector<Nameserver>& ns,
                                    const std::vector<RR>& records, uint32_t serial,
                                    const ZoneDefaults& d) override {
    std::scoped_lock l(mu);
    ++calls;
    zones[zone] = buildMasterZoneFile(zone, ns, serial, d) + recordLines(records, d);
    wrote(zone);
    return {};
  }
  base::Result<void> Retransfer(const std::string&) override { return {}; }
  base::Result<uint32_t> Serial(const std::string& zone) override {
    auto recs = *Records(zone);
    for (const auto& r : recs) {
      if (r.Type != "SOA") continue;
      std::istringstream in(r.Content);
      std::string primary, mailbox;
      uint32_t serial = 0;
      in >> primary >> mailbox >> serial;
      return serial;
    }
    return 0u;
  }
  base::Result<void> SetDNSSEC(const std::string&, bool) override { return {}; }
  std::optional<ZoneFileStamp> ZoneStamp(const std::string& zone) override {
    std::scoped_lock l(mu);
    auto it = zones.find(zone);
    if (versions == nullptr || it == zones.end()) return std::nullopt;
    return ZoneFileStamp{.Path = "memory:" + zone,
                         .Ino = (*versions)[zone],
                         .Size = static_cast<off_t>(it->second.size())};
  }

 private:
  // With mu held.
  void wrote(const std::string& zone) {
    if (versions != nullptr) ++(*versions)[zone];
  }
  std::map<std::string, std::string>& zones;
  std::mutex& mu;
  int& calls;
  std::map<std::string, uint64_t>* versions;  // guarded by mu
};

// The zones of in-memory engines and the engine factory a Manager takes to reach them.
struct MemoryZones {
  std::map<std::string, std::string> zones;
  std::mutex mu;
  int calls = 0;

  MemoryEngine engine() { return MemoryEngine(zones, mu, calls); }
  auto factory() {
    return [this](const Record&, const Config&) -> base::Result<std::unique_ptr<Provider>> {
      return std::unique_ptr<Provider>(std::make_unique<MemoryEngine>(zones, mu, calls));
    };
  }
};

}  // namespace panel::dns::testing
