/*
 * Serves the live monitoring views: the top snapshot, the system log, open connections and account
 * metrics. Each handler checks the role first, so a refused request runs no command and reads no
 * log. The sampler is created with the page and kept between requests, whereas log text and peer
 * lists are gathered anew for each one. The connection views join addresses to names and share
 * peerList for their JSON.
 */
#include "internal/server/monitoring/live.h"

#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/base/strings.h"
#include "internal/codec/codec.h"
#include "internal/httpd/mux.h"
#include "internal/livefeed/producers.h"
#include "internal/logview/logview.h"
#include "internal/metrics/collector.h"
#include "internal/server/respond.h"
#include "internal/system/system.h"

namespace panel::server {
namespace {

// A query parameter as a positive whole number of seconds, else 0.
int64_t positiveSeconds(const httpd::Values& q, const char* key) {
  std::string v = q.Get(key);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Zero can stand for "not given" because a parsed value of zero or less is turned into it too.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n <= 0) return 0;
  return n;
}

// {"list": [...]} of the peers, or {"list": null} without any.
// {"list": [{"ip": …, key: …}, …]} of (address, name) pairs; a name not known is "—".
std::string peerList(const std::vector<std::pair<std::string, std::string>>& peers,
                     const char* key) {
  // The value stays null when the loop adds nothing; the first push_back turns it into an array.
  nlohmann::json list = nullptr;
  for (const auto& [ip, name] : peers)
    list.push_back({{"ip", ip}, {key, name.empty() ? "—" : name}});
  // Names come from logs and sessions and may hold invalid UTF-8. The replace handler substitutes
  // those bytes, where the default one would throw.
  return nlohmann::json{{"list", list}}.dump(-1, ' ', false,
                                             nlohmann::json::error_handler_t::replace);
}

}  // namespace

// The sampler reads deps.procDir because d has already been moved from, so deps must be declared
// before top.
LiveViewsPage::LiveViewsPage(LiveViewsPageDeps d)
    : deps(std::move(d)), top(std::make_unique<livefeed::TopSampler>(deps.procDir)) {}

// Defined here because deleting the sampler through its unique_ptr needs the complete type.
LiveViewsPage::~LiveViewsPage() = default;

void LiveViewsPage::handleObsTop(httpd::ResponseWriter& w, httpd::Request&,
                                 const auth::Session& s) {
  if (s.Role != "admin") return httpd::Error(w, "forbidden", 403);
  writeJSONText(w, 200, codec::EncodeJSON(top->obsTopSnapshot()));
}

void LiveViewsPage::handleObsSyslog(httpd::ResponseWriter& w, httpd::Request&,
                                    const auth::Session& s) {
  if (s.Role != "admin") return httpd::Error(w, "forbidden", 403);
  std::string text =
      system::RunOutputFull("journalctl", {"-n", "500", "--no-pager", "-o", "short-iso"}).text;
  // Blank journal output, whatever the reason, leads to the last 500 lines of the catalog's syslog
  // file.
  if (base::TrimSpace(text).empty()) {
    text.clear();
    if (const logview::logSourceDef* d = deps.catalog.find("syslog"))
      for (const std::string& line : logview::tailLines(d->Path, 500)) text += line + "\n";
  }
  // Tested again because the catalog may have no such source, or its file may yield nothing.
  if (base::TrimSpace(text).empty()) text = "No system log available.";
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  base::Ignore(w.Write(text));
}

void LiveViewsPage::handleObsConns(httpd::ResponseWriter& w, httpd::Request& r,
                                   const auth::Session& s) {
  if (s.Role != "admin") return httpd::Error(w, "forbidden", 403);
  const std::string d = r.URL.Query().Get("d");
  if (d == "http") {
    auto peers = livefeed::establishedByPort({"80", "443"});
    std::vector<std::string> ips = peers["80"];
    // The two lists are joined as they are, so an address connected on both ports appears twice.
    ips.insert(ips.end(), peers["443"].begin(), peers["443"].end());
    std::map<std::string, std::string> sites;
    // The access logs are read only when there are addresses to name. Without siteLogs the map
    // stays empty and each address is shown with a dash.
    if (!ips.empty() && deps.siteLogs)
      sites = livefeed::accessLogIPMap(deps.siteLogs(), deps.openLog);
    std::vector<std::pair<std::string, std::string>> list;
    for (const std::string& ip : ips) {
      auto it = sites.find(ip);
      list.emplace_back(ip, it == sites.end() ? "" : it->second);
    }
    return writeJSONText(w, 200, peerList(list, "site"));
  }
  if (d == "ftp") {
    std::vector<livefeed::FTPPeer> peers = livefeed::ftpPeers();
    std::map<int64_t, std::string> users;
    // Sessions are looked up only when there are peers, then matched by process ID. A peer without
    // a match keeps its row, with an empty name.
    if (!peers.empty()) users = livefeed::ftpSessions();
    std::vector<std::pair<std::string, std::string>> list;
    for (const livefeed::FTPPeer& p : peers) {
      auto it = users.find(p.PID);
      list.emplace_back(p.IP, it == users.end() ? "" : it->second);
    }
    return writeJSONText(w, 200, peerList(list, "user"));
  }
  // Any other value of d, or none, gets the general snapshot.
  writeJSONText(w, 200, codec::EncodeJSON(livefeed::obsConnsSnapshot()));
}

void LiveViewsPage::handleObsMetrics(httpd::ResponseWriter& w, httpd::Request& r,
                                     const auth::Session& s) {
  if (s.Role != "admin") return httpd::Error(w, "forbidden", 403);
  httpd::Values q = r.URL.Query();
  int64_t to = positiveSeconds(q, "to");
  // The end is settled first because the default start is counted back from it.
  if (to == 0) to = deps.now ? deps.now() : static_cast<int64_t>(std::time(nullptr));
  int64_t from = positiveSeconds(q, "from");
  // An empty or reversed range becomes the hour before its end: from=10000 with to=10000 gives
  // 6400 to 10000.
  if (from == 0 || from >= to) from = to - 3600;
  writeJSONText(w, 200, metrics::ToJSON(deps.accounts.Query(from, to, 360)));
}

}  // namespace panel::server
