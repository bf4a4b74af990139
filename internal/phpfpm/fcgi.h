#pragma once
// A minimal FastCGI client for asking a PHP-FPM pool over its unix socket: one responder request
// per connection, no keep-alive. FetchStatus asks the pool's status page; Request runs any script
// (the tests use it to run a site's index.php).
//
//   phpfpm::PoolStatus st = TRY(phpfpm::FetchStatus("/run/panel/php/bob/a.example.sock"));

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "internal/base/error.h"

namespace panel::phpfpm {

// A pool's counters from PHP-FPM's JSON status page.
struct PoolStatus {
  int64_t Active = 0;        // "active processes"
  int64_t Idle = 0;          // "idle processes"
  int64_t Total = 0;         // "total processes"
  int64_t MaxActive = 0;     // "max active processes"
  int64_t MaxChildren = 0;   // "max children reached"
  int64_t ListenQueue = 0;   // "listen queue"
  int64_t MaxQueue = 0;      // "max listen queue"
  int64_t SlowRequests = 0;  // "slow requests"
  int64_t Accepted = 0;      // "accepted conn"
};

// Sends one request with the parameters and body and returns what the application wrote to its
// standard output (CGI headers included). The connection has connectTimeout to open, and the
// whole exchange ends by connectTimeout + total.
base::Result<std::string> Request(
    const std::string& socket, const std::map<std::string, std::string>& params,
    const std::string& body = "",
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(2),
    std::chrono::milliseconds total = std::chrono::seconds(3));

// Asks the pool's "/fpm-status?json"; "no status" when the answer holds no status.
base::Result<PoolStatus> FetchStatus(const std::string& socket);

}  // namespace panel::phpfpm
