/*
 * Turns zone, record and DNSSEC operations into requests to the PowerDNS HTTP API and its JSON
 * replies back into the panel's types. Requests go through pdnsClient::Do, which attaches the key;
 * writes mostly pass through send, which turns a non-2xx status into an error. buildDesiredRRsets
 * is the single description of what a zone should hold: creation takes its glue from it,
 * replacement sends it and deletes what it lacks, and the takeover after a conflict compares the
 * existing zone with it. The provider keeps no zone state of its own, only the connection and one
 * HTTP client, so current content is read from the server when it is needed.
 */
#include "internal/dns/pdns.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/dns/bind.h"
#include "internal/dns/dnssec_keys.h"
#include "internal/dns/install.h"
#include "internal/dns/zone.h"
#include "internal/system/system.h"

namespace panel::dns {

namespace {

using json = nlohmann::json;

constexpr auto kRequestLimit = std::chrono::seconds(10);
// Caps how much of a reply ends up in an error message, so a long error page cannot flood it.
constexpr size_t kErrorBodyMax = 4096;

std::string trimSlashes(std::string_view url) {
  std::string s(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool ok2xx(int status) { return status >= 200 && status < 300; }

std::string errorBody(const httpc::Response& r) {
  return std::string(base::TrimSpace(std::string_view(r.body).substr(0, kErrorBodyMax)));
}

// An empty changetype is left out, as zone creation needs, and absent records are written as null
// for a deletion. Records are always sent as enabled, whatever their disabled field holds.
json rrsetJSON(const pdnsRRset& s) {
  json j = {{"name", s.name}, {"type", s.type}, {"ttl", s.ttl}};
  if (!s.changetype.empty()) j["changetype"] = s.changetype;
  if (s.records) {
    json recs = json::array();
    for (const auto& r : *s.records) recs.push_back({{"content", r.content}, {"disabled", false}});
    j["records"] = recs;
  } else {
    j["records"] = nullptr;
  }
  return j;
}

// The parser reports bad JSON by throwing; the exception is turned into an error result here so
// that callers can use TRY.
base::Result<json> parseBody(const std::string& body) {
  try {
    return base::ParseJSONText(body);
  } catch (const std::exception& e) {
    return base::Err("PowerDNS API: bad reply: {}", e.what());
  }
}

// A reply without an rrsets array gives an empty list. Each returned set has its records filled
// in, even if empty, which is why callers dereference them without a check.
std::vector<pdnsRRset> rrsetsOf(const json& j) {
  std::vector<pdnsRRset> out;
  if (!j.is_object() || !j.contains("rrsets") || !j["rrsets"].is_array()) return out;
  for (const auto& s : j["rrsets"]) {
    pdnsRRset r;
    r.name = s.value("name", "");
    r.type = s.value("type", "");
    r.ttl = s.value("ttl", int64_t{0});
    std::vector<pdnsRecord> recs;
    if (s.contains("records") && s["records"].is_array()) {
      for (const auto& rec : s["records"]) {
        recs.push_back({rec.value("content", ""), rec.value("disabled", false)});
      }
    }
    r.records = std::move(recs);
    out.push_back(std::move(r));
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char above 127 can be.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The added dot keeps the match on a label boundary: ns1.example.test is inside example.test,
// xexample.test is not.
bool inZone(const std::string& host, const std::string& zone) {
  return host == zone || host.ends_with("." + zone);
}

}  // namespace

pdnsClient::pdnsClient(std::string_view url, std::string key, const httpc::Client* client)
    : base(trimSlashes(url)), key(std::move(key)), client(client) {}

pdnsProvider::pdnsProvider(PowerDNSConn c)
    : conn(std::move(c)),
      http(std::make_unique<httpc::Client>(httpc::Options{.timeouts = {.total = kRequestLimit}})) {}

// An HTTP error status still comes back as a successful result; only a failure of the request
// itself is an error. Callers therefore have to check the status themselves.
base::Result<httpc::Response> pdnsClient::Do(std::string_view method, std::string_view path,
                                             const std::optional<std::string>& body) const {
  // Built only when no shared client was given, with the same time limit, and gone when the call
  // returns.
  std::optional<httpc::Client> own;
  if (!client) own.emplace(httpc::Options{.timeouts = {.total = kRequestLimit}});
  httpc::Request req;
  req.method = std::string(method);
  req.url = base + std::string(path);
  req.headers.Set("X-API-Key", key);
  req.headers.Set("Accept", "application/json");
  if (body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = *body;
  }
  return client ? client->Do(req) : own->Do(req);
}

base::Result<void> pdnsClient::Ping() const {
  if (base.empty()) return base::Err("no API URL configured");
  auto r = Do("GET", "/api/v1/servers");
  if (!r) return base::Err(r.error().Wrap(fmt::format("cannot reach {}", base)));
  if (r->status == 200) return {};
  // waitPDNS recognises a refused key by the text "(401)" in this message, so the two must change
  // together.
  if (r->status == 401) return base::Err("API rejected the token (401) — check the API key");
  return base::Err("API returned HTTP {}: {}", r->status, errorBody(*r));
}

base::Result<void> waitPDNS(std::string_view rawURL, std::string_view key, base::Writer& log) {
  std::string url(rawURL);
  while (url.ends_with('/')) url.pop_back();
  base::Ignore(log.Write(fmt::format("==> waiting for the PowerDNS API at {} (up to {}s)…\n", url,
                                     kEngineWait.count())));
  auto start = std::chrono::steady_clock::now();
  pdnsClient api(url, std::string(key));
  for (;;) {
    auto r = api.Ping();
    auto now = std::chrono::steady_clock::now();
    if (r) {
      base::Ignore(log.Write(fmt::format("==> PowerDNS API answered after {:.1f}s\n",
                                         std::chrono::duration<double>(now - start).count())));
      return {};
    }
    // A wrong key stays wrong; only a server that is still starting is waited for.
    if (r.error().message().find("(401)") != std::string::npos) return r;
    // Checked after a failed try, so the API is asked at least once. A try begun just before the
    // limit still runs to its own end, so the wait can exceed kEngineWait by up to one request's
    // 10 s.
    if (now - start >= kEngineWait) {
      return base::Err(r.error().Wrap(
          fmt::format("PowerDNS API at {} did not answer within {}s", url, kEngineWait.count())));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

std::string recordFQDN(std::string_view name, std::string_view zone) {
  std::string z = canon(zone);
  std::string n(base::TrimSpace(name));
  if (n.empty() || n == "@") return z + ".";
  return canon(n) + "." + z + ".";
}

// The path ends in the zone's trailing dot, as in "/api/v1/servers/localhost/zones/example.test.",
// and callers append "/cryptokeys" or "/rectify" after it.
std::string pdnsZonePath(std::string_view zone) {
  return "/api/v1/servers/localhost/zones/" + canon(zone) + ".";
}

std::map<std::string, pdnsRRset> buildDesiredRRsets(std::string_view zoneName,
                                                    const std::vector<Nameserver>& ns,
                                                    const std::vector<RR>& records, uint32_t serial,
                                                    const ZoneDefaults& d) {
  std::string zone = canon(zoneName);
  std::map<std::string, pdnsRRset> out;
  // The first entry for a name and type fixes the TTL of the whole set, and repeated content is
  // dropped. Two A records for www with TTLs 300 and 600 become one set with TTL 300. Since the
  // nameserver data is added first, a record that falls into the same set takes the default TTL.
  auto add = [&](const std::string& name, const std::string& type, int64_t ttl,
                 const std::string& content) {
    auto [it, fresh] = out.try_emplace(name + "|" + type);
    auto& set = it->second;
    if (fresh) set = pdnsRRset{name, type, ttl, "REPLACE", std::vector<pdnsRecord>{}};
    for (const auto& r : *set.records) {
      if (r.content == content) return;
    }
    set.records->push_back({content, false});
  };
  std::string apex = zone + ".";
  if (!ns.empty()) add(apex, "SOA", d.DefaultTTL, soaContent(ns[0].Hostname, zone, serial, d));
  for (const auto& n : ns) add(apex, "NS", d.DefaultTTL, canon(n.Hostname) + ".");
  for (const auto& n : ns) {
    std::string host = canon(n.Hostname);
    if (!inZone(host, zone)) continue;
    add(host + ".", n.IP.find(':') != std::string::npos ? "AAAA" : "A", d.DefaultTTL, n.IP);
  }
  for (const auto& r : records) {
    // Upper-casing the type puts "a" and "A" under one key and matches the spelling the API uses,
    // which the comparison by key in ReplaceRecords relies on. A TTL of 0 or less means the zone
    // default.
    add(recordFQDN(r.Name, zone), upper(r.Type), r.TTL < 1 ? d.DefaultTTL : r.TTL, r.Content);
  }
  return out;
}

base::Result<void> pdnsProvider::send(std::string_view method, const std::string& path,
                                      const std::optional<std::string>& body) {
  auto r = TRY(api().Do(method, path, body));
  if (ok2xx(r.status)) return {};
  return base::Err("PowerDNS API HTTP {}: {}", r.status, errorBody(r));
}

base::Result<void> pdnsProvider::CreateMasterZone(const std::string& zone,
                                                  const std::vector<Nameserver>& ns,
                                                  uint32_t serial, const ZoneDefaults& d) {
  if (ns.empty()) return base::Err("no nameservers configured");
  std::string z = canon(zone);
  json rrsets = json::array();
  auto set = [&](const std::string& name, const std::string& type,
                 const std::vector<std::string>& contents) {
    // The changetype stays empty because these sets go into the body of a new zone, not into a
    // PATCH.
    pdnsRRset s{name, type, d.DefaultTTL, "", std::vector<pdnsRecord>{}};
    for (const auto& c : contents) s.records->push_back({c, false});
    rrsets.push_back(rrsetJSON(s));
  };
  set(z + ".", "SOA", {soaContent(ns[0].Hostname, z, serial, d)});
  std::vector<std::string> nsNames;
  for (const auto& n : ns) nsNames.push_back(canon(n.Hostname) + ".");
  set(z + ".", "NS", nsNames);
  // Glue: one set per in-zone host name and type, as the PATCH builds it.
  for (const auto& [key, s] : buildDesiredRRsets(z, ns, {}, serial, d)) {
    // SOA and NS were added above and are skipped here. With no records passed in, the A and AAAA
    // sets left over can only be glue, and two nameserver entries sharing a host name and address
    // family end up in one set.
    if (s.type != "A" && s.type != "AAAA") continue;
    std::vector<std::string> contents;
    for (const auto& r : *s.records) contents.push_back(r.content);
    set(s.name, s.type, contents);
  }
  // The nameservers list stays empty because the NS set is already among the rrsets.
  json body = {{"name", z + "."},
               {"kind", "Native"},
               {"soa_edit", ""},
               {"soa_edit_api", ""},
               {"nameservers", json::array()},
               {"rrsets", rrsets}};
  auto r = TRY(api().Do("POST", "/api/v1/servers/localhost/zones", body.dump() + "\n"));
  if (ok2xx(r.status)) return {};
  std::string failed = fmt::format("PowerDNS API HTTP {}: {}", r.status, errorBody(r));
  // Only a conflict leads to a look at the existing zone. The text of the refusal goes along, so
  // that it opens the error if the zone is not taken in.
  if (r.status != 409) return base::Err("{}", failed);
  return takeInOwnZone(z, ns, serial, d, failed);
}

base::Result<void> pdnsProvider::takeInOwnZone(const std::string& z,
                                               const std::vector<Nameserver>& ns, uint32_t serial,
                                               const ZoneDefaults& d, const std::string& conflict) {
  // The zone is there already, though the panel made no record of it: a create that ran out
  // of time on our side while PowerDNS went on to make the zone leaves exactly this. A zone
  // that holds only what such a create writes (its SOA, the nameservers' NS set and their
  // glue) is ours and is taken in; anything more was made by someone else and stays theirs.
  auto desired = buildDesiredRRsets(z, ns, {}, serial, d);
  auto got = TRY(api().Do("GET", pdnsZonePath(z)));
  std::optional<json> j;
  if (ok2xx(got.status))
    if (auto parsed = parseBody(got.body)) j = std::move(*parsed);
  // A zone that could not be read or parsed leaves j unset and counts as not ours, so it ends in
  // the same refusal and nothing is overwritten.
  bool ours = j && j->is_object() && j->value("kind", "") != "Slave";
  if (ours) {
    for (const pdnsRRset& have : rrsetsOf(*j)) {
      auto want = desired.find(have.name + "|" + have.type);
      // One set beyond the desired ones is enough to refuse. A missing set is not: a zone holding
      // just its SOA passes, and ReplaceRecords then adds the NS set and the glue.
      if (want == desired.end()) {
        ours = false;
        break;
      }
      if (have.type == "SOA") continue;  // its serial is ours to set
      // Compared as sets, so the order in which the server lists records does not matter; TTLs are
      // not compared.
      std::set<std::string> a, b;
      for (const auto& rec : *have.records) a.insert(rec.content);
      for (const auto& rec : *want->second.records) b.insert(rec.content);
      if (a != b) {
        ours = false;
        break;
      }
    }
  }
  if (!ours) {
    return base::Err(
        "{} — zone {} is already in PowerDNS, with records the panel did not write: delete it "
        "there (pdnsutil delete-zone {}) and create it again, or keep it in PowerDNS alone",
        conflict, z, z);
  }
  return ReplaceRecords(z, ns, {}, serial, d);
}

// No rrsets are sent: a slave zone gets its content by transfer from the masters.
base::Result<void> pdnsProvider::CreateSlaveZone(const std::string& zone,
                                                 const std::vector<std::string>& masters) {
  json body = {
      {"name", canon(zone) + "."},    {"kind", "Slave"},   {"soa_edit", ""}, {"soa_edit_api", ""},
      {"nameservers", json::array()}, {"masters", masters}};
  return send("POST", "/api/v1/servers/localhost/zones", body.dump() + "\n");
}

base::Result<void> pdnsProvider::DeleteZone(const std::string& zone) {
  return send("DELETE", pdnsZonePath(zone), std::nullopt);
}

base::Result<void> pdnsProvider::Retransfer(const std::string& zone) {
  auto r = TRY(api().Do("PUT", pdnsZonePath(zone) + "/axfr-retrieve"));
  if (!ok2xx(r.status)) return base::Err("PowerDNS API HTTP {}", r.status);
  return {};
}

base::Result<std::vector<pdnsRRset>> pdnsProvider::rawRRsets(const std::string& zone) {
  auto r = TRY(api().Do("GET", pdnsZonePath(zone)));
  auto j = TRY(parseBody(r.body));
  return rrsetsOf(j);
}

base::Result<std::vector<RR>> pdnsProvider::Records(const std::string& zone) {
  std::string z = canon(zone);
  auto r = TRY(api().Do("GET", pdnsZonePath(z)));
  if (!ok2xx(r.status)) return base::Err("PowerDNS API HTTP {}", r.status);
  auto j = TRY(parseBody(r.body));
  std::vector<RR> out;
  for (const auto& s : rrsetsOf(j)) {
    std::string name = ownerLabel(s.name, z);
    // Marks the apex SOA and NS sets, which buildDesiredRRsets derives from the nameserver list
    // and the serial. NS records below the apex, such as a delegation of "sub", stay unlocked.
    bool locked = name == "@" && (s.type == "SOA" || s.type == "NS");
    for (const auto& rec : *s.records) out.push_back({name, s.type, s.ttl, rec.content, locked});
  }
  return out;
}

base::Result<uint32_t> pdnsProvider::Serial(const std::string& zone) {
  auto r = TRY(api().Do("GET", pdnsZonePath(zone)));
  if (!ok2xx(r.status)) return base::Err("PowerDNS API HTTP {}", r.status);
  auto j = parseBody(r.body);
  // Indexing a missing member inserts a null, which is not an unsigned number, so a reply without
  // a usable serial gives 0 and not an error.
  if (!j || !j->is_object() || !(*j)["serial"].is_number_unsigned()) return 0u;
  return (*j)["serial"].get<uint32_t>();
}

base::Result<void> pdnsProvider::patch(const std::string& zone,
                                       const std::vector<pdnsRRset>& rrsets) {
  json list = json::array();
  for (const auto& s : rrsets) list.push_back(rrsetJSON(s));
  json body = {{"rrsets", list}};
  return send("PATCH", pdnsZonePath(zone), body.dump() + "\n");
}

base::Result<void> pdnsProvider::ReplaceRecords(const std::string& zone,
                                                const std::vector<Nameserver>& ns,
                                                const std::vector<RR>& records, uint32_t serial,
                                                const ZoneDefaults& d) {
  // Without nameservers the desired content would have no SOA and no NS set of its own, and the
  // comparison below would mark the existing ones for deletion.
  if (ns.empty()) return base::Err("no nameservers configured");
  auto desired = buildDesiredRRsets(zone, ns, records, serial, d);
  std::vector<pdnsRRset> list;
  for (const auto& [key, s] : desired) list.push_back(s);
  if (auto current = rawRRsets(zone)) {
    for (const auto& s : *current) {
      // The key has to be built just as in buildDesiredRRsets, absolute name, bar, type; otherwise
      // wanted sets would be listed for deletion too. If "old.example.test.|A" exists on the
      // server but is no longer desired, it gets a DELETE entry without records.
      if (desired.count(s.name + "|" + s.type)) continue;
      list.push_back(pdnsRRset{s.name, s.type, 0, "DELETE", std::nullopt});
    }
  }
  // Replacements and deletions travel in a single PATCH.
  return patch(zone, list);
}

base::Result<std::vector<pdnsCryptokey>> pdnsProvider::cryptokeys(const std::string& zone) {
  auto r = TRY(api().Do("GET", pdnsZonePath(zone) + "/cryptokeys"));
  if (!ok2xx(r.status)) return base::Err("PowerDNS API HTTP {}", r.status);
  std::vector<pdnsCryptokey> out;
  auto j = parseBody(r.body);
  if (!j || !j->is_array()) return out;
  for (const auto& k : *j) {
    pdnsCryptokey c;
    c.id = k.value("id", int64_t{0});
    c.keytype = k.value("keytype", "");
    c.active = k.value("active", false);
    // The ds member is optional; a key without it is still listed, with no DS texts.
    if (k.contains("ds") && k["ds"].is_array()) {
      for (const auto& ds : k["ds"]) {
        if (ds.is_string()) c.ds.push_back(ds.get<std::string>());
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Has PowerDNS recompute the ordering and authority data that signed answers depend on, needed
// once keys have been added.
base::Result<void> pdnsProvider::rectify(const std::string& zone) {
  return send("PUT", pdnsZonePath(zone) + "/rectify", "{}\n");
}

base::Result<void> pdnsProvider::SetDNSSEC(const std::string& zone, bool on) {
  std::string z = canon(zone);
  // Read before anything is changed, so a failure here leaves the zone's keys as they were.
  auto keys = TRY(cryptokeys(z));
  if (on) {
    // Each POST adds one more key: a zone that is signed already keeps the keys it has, so its
    // DS at the registrar stays valid.
    bool active = false;
    // Inactive keys do not count: a zone that has only those still gets a new active one.
    for (const auto& k : keys) active = active || k.active;
    if (!active) {
      json body = {{"keytype", "csk"}, {"active", true}};
      TRY(send("POST", pdnsZonePath(z) + "/cryptokeys", body.dump() + "\n"));
    }
    // Runs even if the zone was signed already. Its failure is ignored, as the active key is in
    // place by then and signing counts as switched on.
    base::Ignore(rectify(z));
    return {};
  }
  // Switching off removes the inactive keys as well as the active ones.
  for (const auto& k : keys) {
    TRY(api().Do("DELETE", pdnsZonePath(z) + "/cryptokeys/" + std::to_string(k.id)));
  }
  return {};
}

base::Result<std::vector<std::string>> pdnsProvider::DSRecords(const std::string& zone) {
  auto keys = TRY(cryptokeys(canon(zone)));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& k : keys) {
    for (const auto& ds : k.ds) {
      auto f = base::Fields(ds);
      // The third field of a DS record is its digest type, and 2 is SHA-256: "12345 13 2 ab12" is
      // kept, while the same key's line with 1 or 4 there is dropped.
      if (f.size() < 3 || f[2] != "2") continue;
      // The set only filters repeats; the vector keeps the order in which the server listed the
      // keys.
      if (seen.insert(ds).second) out.push_back(ds);
    }
  }
  return out;
}

// Works as far as it can: if the key list cannot be read the result is empty, and a key whose
// parts cannot be obtained is left out while the others are still exported.
std::vector<DNSSECKey> pdnsProvider::ExportDNSSECKeys(const std::string& zone) {
  std::string z = canon(zone);
  std::vector<DNSSECKey> out;
  auto keys = cryptokeys(z);
  if (!keys) return out;
  for (const auto& k : *keys) {
    std::string id = std::to_string(k.id);
    // The API hands out a key's private part, which reaches a remote PowerDNS too; pdnsutil
    // reaches only the data of this host's server.
    std::string priv, data;
    if (auto r = api().Do("GET", pdnsZonePath(z) + "/cryptokeys/" + id); r && ok2xx(r->status)) {
      if (auto j = parseBody(r->body); j && j->is_object()) {
        priv = j->value("privatekey", "");
        data = dnskeyRDATAFromExport(j->value("dnskey", ""));
      }
    }
    // Both halves are needed. If either is missing, both are fetched again through pdnsutil, so a
    // private part is never paired with public data from the other source.
    if (base::TrimSpace(priv).empty() || data.empty()) {
      auto p = system::RunOutput("pdnsutil", {"export-zone-key", z, id});
      if (!p || base::TrimSpace(*p).empty()) continue;
      auto pub = system::RunOutput("pdnsutil", {"export-zone-dnskey", z, id});
      if (!pub) continue;
      priv = *p;
      data = dnskeyRDATAFromExport(*pub);
      if (data.empty()) continue;
    }
    // The file name is derived from the public key data, which is why a key without that data was
    // skipped above.
    out.push_back({priv, k.keytype, data, bindKeyName(z, data)});
  }
  return out;
}

// Each key is added as active next to those the zone already has. The first refusal ends the loop
// with an error and leaves the keys added so far in place; the rectify runs once, after the last
// key, and here its failure is returned.
base::Result<void> pdnsProvider::AdoptDNSSECKeys(const std::string& zone,
                                                 const std::vector<DNSSECKey>& keys) {
  std::string z = canon(zone);
  for (const auto& k : keys) {
    json body = {{"keytype", k.Type}, {"active", true}, {"privatekey", k.ISC}};
    TRY(send("POST", pdnsZonePath(z) + "/cryptokeys", body.dump() + "\n"));
  }
  return rectify(z);
}

}  // namespace panel::dns
