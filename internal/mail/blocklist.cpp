/*
 * Asks DNS blocklists whether they list an address. checkBlacklists turns addresses and zones into
 * jobs and runs lookupBL for each on its own thread, with a semaphore limiting how many run at
 * once. lookupBL asks for the A records of the reversed address under the zone, and only for a
 * listed address goes on to the TXT record that gives the reason. The lookups go through the
 * functions of a BLResolver; System() supplies ones that run ldns on a detached thread, so that a
 * slow resolver cannot hold the caller past the deadline.
 */
#include "internal/mail/blocklist.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <memory>
#include <optional>
#include <semaphore>
#include <thread>

#include "internal/base/strings.h"
#include "internal/mail/rdf_text.h"

// Last: ldns defines names (false, true) that break the standard headers included after it.
#include <ldns/ldns.h>

namespace panel::mail {
namespace {

// An IPv4 address, also one written in IPv6 form (::ffff:a.b.c.d), as dotted text.
std::optional<std::string> ipv4Of(std::string_view s) {
  std::string text(base::TrimSpace(s));
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) == 1) return text;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
    return std::string(buf);
  }
  return std::nullopt;
}

// One query of the host's resolvers; the answers of type as text (TXT strings joined).
base::Result<std::vector<std::string>> ldnsQuery(const std::string& name, ldns_rr_type type,
                                                 std::chrono::milliseconds deadline) {
  ldns_resolver* res = nullptr;
  if (ldns_resolver_new_frm_file(&res, nullptr) != LDNS_STATUS_OK || !res)
    return base::Err("lookup {}: no resolver configuration", name);
  // At least 1 ms, so that the timeout handed to ldns is never zero or negative. The value is
  // split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  auto ms = std::max<int64_t>(deadline.count(), 1);
  ldns_resolver_set_timeout(res, timeval{.tv_sec = ms / 1000, .tv_usec = (ms % 1000) * 1000});
  ldns_resolver_set_retry(res, 1);
  ldns_rdf* qname = ldns_dname_new_frm_str(name.c_str());
  if (!qname) {
    ldns_resolver_deep_free(res);
    return base::Err("lookup {}: bad name", name);
  }
  ldns_pkt* p = nullptr;
  ldns_status st = ldns_resolver_query_status(&p, res, qname, type, LDNS_RR_CLASS_IN, LDNS_RD);
  // The name and the resolver are released before the status is examined, so the returns below
  // have only the packet left to free.
  ldns_rdf_deep_free(qname);
  ldns_resolver_deep_free(res);
  if (st != LDNS_STATUS_OK || !p) {
    if (p) ldns_pkt_free(p);
    return base::Err("lookup {}: {}", name, ldns_get_errorstr_by_id(st));
  }
  std::vector<std::string> out;
  // ldns returns a list of copies, or null when no record matches. The list therefore has its own
  // deep free, apart from that of the packet.
  if (ldns_rr_list* list = ldns_pkt_rr_list_by_type(p, type, LDNS_SECTION_ANSWER)) {
    for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
      const ldns_rr* rr = ldns_rr_list_rr(list, i);
      std::string text;
      for (size_t k = 0; k < ldns_rr_rd_count(rr); ++k) {
        std::string part = rdfText(ldns_rr_rdf(rr, k));
        // A TXT record holds one or more strings, each printed in quotes. The outer quotes are
        // dropped before joining, so "ab" "cd" becomes abcd.
        if (type == LDNS_RR_TYPE_TXT && part.size() >= 2 && part.front() == '"' &&
            part.back() == '"')
          part = part.substr(1, part.size() - 2);
        text += part;
      }
      out.push_back(std::move(text));
    }
    ldns_rr_list_deep_free(list);
  }
  // The response code must be read before the packet is freed. An empty answer is turned into an
  // error, so a successful result holds at least one entry.
  bool nx = ldns_pkt_get_rcode(p) == LDNS_RCODE_NXDOMAIN;
  ldns_pkt_free(p);
  if (out.empty()) return base::Err("lookup {}: {}", name, nx ? "no such host" : "no answer");
  return out;
}

// query on a task of its own, given up on at the deadline (its answer is then dropped).
BLResolver::Lookup bounded(ldns_rr_type type) {
  return [type](const std::string& name,
                std::chrono::milliseconds deadline) -> base::Result<std::vector<std::string>> {
    // The promise is shared because the detached thread can outlive this call: after a time-out it
    // still has to store its answer somewhere. For the same reason the thread captures copies, not
    // references. A future obtained from a promise does not block when destroyed, unlike one from
    // std::async.
    auto done = std::make_shared<std::promise<base::Result<std::vector<std::string>>>>();
    auto answer = done->get_future();
    std::thread([done, name, type, deadline] {
      done->set_value(ldnsQuery(name, type, deadline));
    }).detach();
    // lookupBL recognises a time-out by this text, so the two must change together.
    if (answer.wait_for(deadline) != std::future_status::ready) return base::Err("timed out");
    return answer.get();
  };
}

}  // namespace

BLResolver BLResolver::System() {
  return BLResolver{.A = bounded(LDNS_RR_TYPE_A), .TXT = bounded(LDNS_RR_TYPE_TXT)};
}

const std::vector<std::string>& defaultBlacklistZones() {
  static const std::vector<std::string> zones = {"zen.spamhaus.org",    "b.barracudacentral.org",
                                                 "bl.spamcop.net",      "dnsbl.sorbs.net",
                                                 "psbl.surriel.com",    "bl.mailspike.net",
                                                 "ix.dnsbl.manitu.net", "dnsbl-1.uceprotect.net"};
  return zones;
}

std::vector<std::string> blacklistZones(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The bound includes text.size(), so a last line without a line feed is read too. After a final
  // line feed this gives one more, empty line, which is skipped as blank.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string line(text.substr(pos, nl - pos));
    pos = nl + 1;
    std::transform(line.begin(), line.end(), line.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string t(base::TrimSpace(line));
    if (t.empty() || t.starts_with('#')) continue;
    out.push_back(std::move(t));
  }
  return out.empty() ? defaultBlacklistZones() : out;
}

std::string reverseIP(std::string_view ip) {
  in_addr a{};
  std::string text(ip);
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return text;
  auto* b = reinterpret_cast<const unsigned char*>(&a.s_addr);
  return std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) + "." +
         std::to_string(b[0]);
}

std::string delistURL(std::string_view zone, std::string_view ip) {
  std::string a(ip);
  // Matching on part of the name also covers sibling zones such as dnsbl-1.uceprotect.net. Zones
  // that match none of the names get a general lookup page.
  if (zone.find("spamhaus") != std::string_view::npos)
    return "https://check.spamhaus.org/results/?query=" + a;
  if (zone.find("barracuda") != std::string_view::npos)
    return "https://www.barracudacentral.org/rbl/removal-request";
  if (zone.find("spamcop") != std::string_view::npos)
    return "https://www.spamcop.net/bl.shtml?" + a;
  if (zone.find("sorbs") != std::string_view::npos)
    return "https://www.sorbs.net/lookup.shtml?" + a;
  if (zone.find("uceprotect") != std::string_view::npos)
    return "https://www.uceprotect.net/en/rblcheck.php?ipr=" + a;
  if (zone.find("mailspike") != std::string_view::npos)
    return "https://mailspike.org/iplookup.html";
  return "https://mxtoolbox.com/SuperTool.aspx?action=blacklist%3a" + a;
}

BLRow lookupBL(const BLResolver& res, const std::string& ip, const std::string& zone,
               std::chrono::milliseconds deadline) {
  BLRow row;
  row.IP = ip;
  row.Zone = zone;
  // One deadline covers both lookups: if the A query takes 3 s of 5, the TXT query gets the
  // remaining 2.
  auto until = std::chrono::steady_clock::now() + deadline;
  std::string q = reverseIP(ip) + "." + zone;
  auto answers = res.A(q, deadline);
  // A list answers "no such host" for an address it does not hold, so an error is the normal
  // result for an unlisted address. Only a time-out is noted in the row.
  if (!answers) {
    if (answers.error().message().find("timed out") != std::string::npos)
      row.Detail = "lookup timed out";
    return row;
  }
  for (const std::string& a : *answers) {
    in_addr addr{};
    if (::inet_pton(AF_INET, a.c_str(), &addr) != 1) continue;
    auto* b = reinterpret_cast<const unsigned char*>(&addr.s_addr);
    if (b[0] != 127) continue;
    if (b[1] == 255 && b[2] == 255) {
      row.Unavailable = true;
      row.Detail = "resolver blocked by this list (needs a local caching DNS resolver) — code " + a;
      return row;
    }
    row.Listed = true;
  }
  if (!row.Listed) return row;
  std::string joined;
  for (const std::string& a : *answers) joined += (joined.empty() ? "" : " ") + a;
  row.Detail = joined;
  row.DelistURL = delistURL(zone, ip);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  // The joined codes stay as the detail when no time is left, no TXT lookup is set, or it returns
  // nothing. Calling an empty std::function would throw.
  if (left.count() > 0 && res.TXT)
    if (auto txt = res.TXT(q, left); txt && !txt->empty()) row.Detail = txt->front();
  return row;
}

std::vector<BLRow> checkBlacklists(const BLResolver& res, const std::vector<std::string>& ips,
                                   const std::vector<std::string>& zones,
                                   std::chrono::milliseconds deadline) {
  std::vector<std::pair<std::string, std::string>> jobs;
  for (const std::string& ip : ips)
    if (auto v4 = ipv4Of(ip))
      for (const std::string& z : zones) jobs.emplace_back(*v4, z);
  // The rows are allocated up front and each thread writes only its own element, so no lock is
  // needed. The vector must not be resized while threads run.
  std::vector<BLRow> rows(jobs.size());
  std::counting_semaphore<kBLGate> gate(kBLGate);
  std::vector<std::thread> tasks;
  tasks.reserve(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    // Acquiring before the thread is created makes this loop wait once kBLGate lookups are
    // running, so waiting jobs do not each occupy a thread.
    gate.acquire();
    tasks.emplace_back([&, i] {
      rows[i] = lookupBL(res, jobs[i].first, jobs[i].second, deadline);
      gate.release();
    });
  }
  // The threads refer to the locals of this function, so they must all be joined before the rows
  // are sorted and returned.
  for (std::thread& t : tasks) t.join();
  std::stable_sort(rows.begin(), rows.end(), [](const BLRow& a, const BLRow& b) {
    if (a.Listed != b.Listed) return a.Listed;
    if (a.IP != b.IP) return a.IP < b.IP;
    return a.Zone < b.Zone;
  });
  return rows;
}

}  // namespace panel::mail
