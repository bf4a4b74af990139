#pragma once
// Who is connected: the established TCP peers of chosen local ports (from ss), the site each
// web client last visited (from the sites' access logs) and the login of each FTP connection
// (the session process ss names for it, whose login ftpwho gives), for the live web view and
// its detail lists.
//
//   auto peers = livefeed::establishedByPort({"80", "443"});
//   auto sites = livefeed::accessLogIPMap(siteLogs, site::OpenSiteLog);

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace panel::livefeed {

// The peer addresses (one entry per connection) by local port, for the ports asked, from the
// output of "ss -Htn state established".
std::map<std::string, std::vector<std::string>> peersFromSS(std::string_view out,
                                                            const std::set<std::string>& ports);
// peersFromSS of the running host; no peers when ss is missing.
std::map<std::string, std::vector<std::string>> establishedByPort(
    const std::set<std::string>& ports);

// "203.0.113.5:51234" gives "203.0.113.5", "[2001:db8::1]:443" gives "2001:db8::1".
std::string ipOnly(std::string_view addrPort);

// A dotted IPv4 address of four parts 0 to 255, or any text with more than one ":".
bool looksLikeIP(std::string_view s);

// The time stamp between the first "[" and "]" of an access-log line ("10/Oct/2024:13:55:36
// -0700") as Unix seconds; 0 when there is none or it does not parse.
time_t accessLogTime(std::string_view line);

// One site's access log, opened by whoever may (the site's owner's log directory).
struct SiteLog {
  std::string Domain;
  std::string Owner;
  std::string AccessLog;
};
using LogOpener = std::function<base::Result<int>(const std::string& path, std::string_view owner)>;

// Client address -> the domain it last visited, over the last 400 lines of each site's log;
// the later time stamp wins, and at equal times the site listed later.
std::map<std::string, std::string> accessLogIPMap(const std::vector<SiteLog>& sites,
                                                  const LogOpener& open);

// One FTP control connection (local port 21): the client's address and the process serving
// it, 0 when ss names none.
struct FTPPeer {
  std::string IP;
  int64_t PID = 0;
};
// The FTP control connections of the output of "ss -Htnp state established".
std::vector<FTPPeer> ftpPeersFromSS(std::string_view out);
// ftpPeersFromSS of the running host; none when ss is missing.
std::vector<FTPPeer> ftpPeers();

// Session process id -> its login, from the output of ftpwho; a session that has not logged in
// yet is left out. By process, not by address: two sessions from one address (one logged in,
// one still authenticating) are two logins or none.
std::map<int64_t, std::string> ftpSessionsFrom(std::string_view out);
// ftpSessionsFrom of "ftpwho -v" (or plain "ftpwho" when that fails without output).
std::map<int64_t, std::string> ftpSessions();

}  // namespace panel::livefeed
