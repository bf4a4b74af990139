#pragma once
// The renewal of every certificate acme.sh issued for the panel: acme.sh's own cron entry is
// removed and the panel runs acme.sh's sweep itself, 90 s after start and then every 12 hours;
// after a sweep that renewed anything the mail configuration is regenerated, the active
// service certificates are re-applied and the web servers reload, whatever the reload
// commands stored in acme.sh managed. The outcome of the last pass is kept in memory for the
// SSL overview and the health checks. Small readers of certificate files come with it.
//
//   certs::Renewal renew(deps);
//   std::jthread loop([&](std::stop_token st) { renew.renewalLoop(12h, st); });

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/acme/acme.h"
#include "internal/base/time.h"
#include "internal/certs/challenge.h"
#include "internal/certs/pool.h"

namespace panel::certs {

// The outcome of the last renewal pass, in memory only.
class renewState {
 public:
  struct Snapshot {
    base::Time LastCheck;  // end of the last pass; zero until one ended
    bool Renewed = false;
    std::string Err;
    bool Running = false;
    // The certificates (main domains) whose renewal failed in the last pass.
    std::vector<std::string> Failed;
  };
  Snapshot snapshot() const;

 private:
  friend class Renewal;
  mutable std::mutex mu;
  Snapshot s;
};

struct RenewalDeps {
  acme::Client& client;
  Challenges& challenges;
  Pool& pool;
  // The DNS callback's URL and the process's token.
  std::function<acme::Callback()> callback;
  std::function<void()> applyMail;
  std::function<void()> reloadWeb;
  // The certificate health checks, run after every pass.
  std::function<void()> healthChecks;
  std::function<base::Time()> now;
  // Waits d or until stop is requested; false when stopped. Tests replace it.
  std::function<bool(std::chrono::nanoseconds d, std::stop_token st)> wait;
};

class Renewal {
 public:
  explicit Renewal(RenewalDeps d);

  // Removes acme.sh's cron entry, waits 90 s, runs a pass, then one every period until st is
  // stopped.
  void renewalLoop(std::chrono::nanoseconds period, std::stop_token st);
  void runRenewal();
  renewState::Snapshot snapshot() const { return renew.snapshot(); }

 private:
  RenewalDeps deps;
  renewState renew;
};

// "systemctl reload" of nginx, apache2 and haproxy in this order, each result ignored.
void reloadWebServers();

// The earliest not-after time of acme.sh's certificates, and how many had one.
struct Expiry {
  base::Time Soonest;
  int Count = 0;
};
Expiry soonestCertExpiry(const std::string& certHome = acme::kCertHome);
// A certificate directory's leaf file: "fullchain.cer", else the directory's name without
// "_ecc" plus ".cer"; empty when neither exists.
std::string certLeafPath(const std::string& dir, const std::string& name);
// The first certificate of a PEM file that parses.
std::optional<std::string> leafCert(const std::string& path);
std::optional<base::Time> certNotAfter(const std::string& path);

}  // namespace panel::certs
