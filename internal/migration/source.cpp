/*
 * Holds the rules for what an account may claim in a migration and for how its sites and addresses
 * fit into DNS zones, plus two readers for certificate dates and the system's name. Most functions
 * work on their arguments alone. The DNS ones build on each other: one address becomes a record, a
 * list of them is merged into a zone's rows without duplicates, and appendZoneIPs does that merge
 * inside the DNS manager's own change.
 */
#include "internal/migration/source.h"

#include <fmt/format.h>

#include <fstream>
#include <set>

#include "internal/base/strings.h"
#include "internal/certs/renewal.h"
#include "internal/dns/manager.h"

namespace panel::migration {

bool mayNameAccount(bool admin, std::string_view user, std::string_view account) {
  if (account.empty()) return false;
  return admin || account == user;
}

bool dbInNamespace(std::string_view account, std::string_view db,
                   const std::vector<std::string>& accounts) {
  if (account.empty() || db.size() > 48 || !db.starts_with(std::string(account) + "_"))
    return false;
  for (char c : db) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  // A longer account name that also fits wins: with accounts "al" and "al_b", the database
  // "al_b_shop" belongs to "al_b" although it starts with "al_" too.
  for (const std::string& other : accounts) {
    if (other.size() > account.size() && db.starts_with(other + "_")) return false;
  }
  return true;
}

std::optional<dns::RR> newAddrRecord(std::string_view label, std::string_view address) {
  std::string a(base::TrimSpace(address));
  if (a.empty()) return std::nullopt;
  dns::RR rr;
  rr.Name = std::string(label);
  // A colon occurs in IPv6 addresses and not in IPv4 ones, so it decides the record type.
  rr.Type = a.find(':') != std::string::npos ? "AAAA" : "A";
  rr.TTL = 300;
  rr.Content = a;
  return rr;
}

std::pair<std::string, std::string> zoneAndLabel(const std::vector<dns::Zone>& zones,
                                                 std::string_view domain) {
  std::pair<std::string, std::string> best;
  for (const dns::Zone& z : zones) {
    if (z.Type != "master" || z.Name.empty() || z.Name.size() <= best.first.size()) continue;
    if (domain == z.Name) {
      best = {z.Name, "@"};
    } else if (domain.size() > z.Name.size() + 1 && domain.ends_with("." + z.Name)) {
      best = {z.Name, std::string(domain.substr(0, domain.size() - z.Name.size() - 1))};
    }
  }
  return best;
}

int appendAddrRecords(std::vector<dns::RR>& records, std::string_view label,
                      const std::vector<std::string>& addresses) {
  std::set<std::pair<std::string, std::string>> present;
  for (const dns::RR& r : records) {
    if (r.Name == label) present.emplace(r.Type, r.Content);
  }
  int added = 0;
  for (const std::string& a : addresses) {
    auto rr = newAddrRecord(label, a);
    // The set also takes in what is added here, so an address listed twice is appended once.
    if (!rr || !present.emplace(rr->Type, rr->Content).second) continue;
    records.push_back(std::move(*rr));
    added++;
  }
  return added;
}

namespace {
// What a change that found nothing new says, so that nothing is applied.
constexpr std::string_view kNothingNew = "no new address";
}  // namespace

base::Result<int> appendZoneIPs(dns::Manager& dns, const std::string& zone,
                                const std::string& label, const std::vector<std::string>& ips) {
  int added = 0;
  auto applied = dns.ModifyRecords(zone, [&](std::vector<dns::RR>& rows) -> base::Result<void> {
    added = appendAddrRecords(rows, label, ips);
    // Returning an error is how the callback calls the change off when each address is already
    // there.
    if (added == 0) return base::Err("{}", kNothingNew);
    return {};
  });
  // Only this callback's own error counts as "nothing to do" and gives 0; any other failure is
  // passed on to the caller.
  if (!applied && added == 0 && applied.error().message() == kNothingNew) return 0;
  if (!applied) return base::Err(applied.error());
  return added;
}

std::vector<std::string> remapEligibleSites(const backup::Manifest& m) {
  std::vector<std::string> out;
  if (m.Zones.empty()) return out;
  std::set<std::string> seen;
  for (const backup::Item& it : m.Items) {
    if (it.Kind != "site" || seen.contains(it.Name)) continue;
    for (const std::string& z : m.Zones) {
      // The dot keeps "myshop.example" from counting as part of the zone "shop.example".
      if (it.Name == z || it.Name.ends_with("." + z)) {
        seen.insert(it.Name);
        out.push_back(it.Name);
        break;
      }
    }
  }
  return out;
}

MigrateCert certRow(std::string_view domain, std::string_view scope, std::string_view mode,
                    const std::string& certFile, base::Time now) {
  MigrateCert c;
  c.Domain = std::string(domain);
  c.Scope = std::string(scope);
  c.Mode = std::string(mode);
  c.LE = mode == "letsencrypt" || mode == "le";
  // Without a readable certificate the row is still returned, just without an expiry date.
  if (certFile.empty()) return c;
  auto notAfter = certs::certNotAfter(certFile);
  if (!notAfter) return c;
  c.Expiry = base::Time::FromUnix(notAfter->Unix()).Date();
  // Whole days, with the rest cut off: 47 hours left count as 1 day.
  c.Days = (notAfter->Unix() - now.Unix()) / 3600 / 24;
  return c;
}

std::string osPrettyName(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    // 12 is the length of "PRETTY_NAME="; the quotes around the value are cut off below.
    std::string v = line.substr(12);
    size_t b = v.find_first_not_of('"');
    if (b == std::string::npos) return "";
    size_t e = v.find_last_not_of('"');
    return v.substr(b, e - b + 1);
  }
  return "";
}

}  // namespace panel::migration
