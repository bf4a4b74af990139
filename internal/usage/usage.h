#pragma once
// Monthly web traffic and disk use per hosting account. The Collector reads only the part of
// each site's access log written since its last pass (remembering offset, device and inode per
// log, so that a rotated or truncated log starts again at 0), sums the response sizes per owner
// and calendar month, measures each home as "du" would (walking it in this process), and keeps
// it all in "usage.json" under the panel root's "var" directory, written atomically after every
// pass.
//
//   usage::Collector c(root + "/var/usage.json", sites, accounts);
//   c.Collect();                       // every 15 minutes, from one task
//   usage::Figures f = c.Get("alice");  // traffic this month, disk bytes, month
//
// The traffic enforcement and the plan-limit notices that follow each pass live here too;
// they reach the account manager, the web apply and the notifications through callbacks.
//
// Readers never wait for a pass: the logs and the homes are read without the data lock, which a
// pass takes only to merge its results.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/account/account.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace panel::usage {

struct SiteInfo {
  std::string Owner;      // account user name
  std::string AccessLog;  // path of the site's access log
};

struct AccountInfo {
  std::string Name;
  std::string Home;
};

// Where counting of one access log stopped.
struct LogState {
  uint64_t Dev = 0;
  uint64_t Ino = 0;
  int64_t Off = 0;
};

// The content of "usage.json".
struct Data {
  std::string Month;  // YYYY-MM, local time, the month "traffic" counts
  std::map<std::string, int64_t> Traffic;
  std::map<std::string, int64_t> Disk;
  std::map<std::string, LogState> Logs;
};

struct Figures {
  int64_t Traffic = 0;  // bytes this month
  int64_t Disk = 0;     // bytes at the last measurement
  std::string Month;
};

class Collector {
 public:
  using SitesFn = std::function<std::vector<SiteInfo>()>;
  using AccountsFn = std::function<std::vector<AccountInfo>()>;
  using Clock = std::function<base::Time()>;
  using LogFn = std::function<void(std::string_view)>;

  // Loads the state file. When it is missing or unreadable, the first pass takes every log's
  // current end as its starting point instead of counting what the logs already hold, which
  // would charge the month's traffic a second time; log says so.
  Collector(std::string path, SitesFn sites, AccountsFn accounts, Clock now = {}, LogFn log = {});

  // One pass; the error is that of the save, and the figures stay in memory either way.
  base::Result<void> Collect();
  Figures Get(std::string_view user) const;
  std::map<std::string, int64_t> DiskAll() const;
  // A copy of the whole state, for tests and the statistics pages.
  Data Snapshot() const;

 private:
  void load();
  base::Result<void> save(const Data& d) const;
  // Counts the response bytes of the log appended since st and updates st; none when the log
  // cannot be opened (st kept). fromEnd: a log without state starts at its current end.
  std::optional<int64_t> readNew(const std::string& path, LogState& st, bool fromEnd) const;

  std::string path;
  SitesFn sitesFn;
  AccountsFn accountsFn;
  Clock now;
  LogFn log;
  mutable std::shared_mutex mu;  // guards d and startAtEnd
  Data d;
  bool startAtEnd = false;  // the state file was lost: logs not seen yet start at their end
  std::mutex pass;          // one pass at a time
};

// The response size of one common or combined log line: the second field after the quoted
// request ("<request>" status size); 0 when there is none or it is not a number ("-").
int64_t ResponseBytes(std::string_view line);
// The bytes used below home on its own file system, as "du -sB1 --one-file-system" counts
// them, walked in this process with a few descriptors at any depth; none when home or a folder
// below it cannot be read, or the tree moved under the walk. A home beyond the walk's bound of
// entries and time gives what was counted, a lower bound.
std::optional<int64_t> DuBytes(const std::string& home);

// What enforcement and the limit notices need of the rest of the panel.
struct Hooks {
  // Rebuilds the web configuration of all sites (output and error are the hook's business).
  std::function<void()> applyWeb;
  // The mail side of a suspension change of user (its mailboxes, its mail and its programs'
  // sending; output and error are the hook's business).
  std::function<void(const std::string& user, bool suspended)> applyMailSuspension;
  // Stops every process of a unit ("systemctl kill").
  std::function<void(const std::string& unit)> killUnit;
  // notifyUser(user, category, level, title, body).
  std::function<void(const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&)>
      notifyUser;
  // Operator log lines.
  std::function<void(std::string_view)> log;
  // The number of the account's sites, databases or mailboxes ("sites", "databases",
  // "mailboxes"); none while the subsystem that keeps them is not there.
  std::function<std::optional<int64_t>(const std::string& user, std::string_view what)> count;
};

// Suspends the accounts whose monthly traffic reached their plan's limit and lifts the traffic
// suspensions of those back under it. Accounts without a limit are left alone; an account
// suspended by an administrator is never suspended or lifted here.
void EnforceTraffic(account::Manager& accounts, const Collector& usage, const Hooks& hooks);

// Warns account owners as disk, traffic, sites, databases or mailboxes approach (threshold
// percent) and reach the limits of their plan. Each level is announced once: a rise notifies, a
// fall is remembered silently.
class LimitWatch {
 public:
  void Check(account::Manager& accounts, const Collector& usage, int64_t thresholdPct,
             const Hooks& hooks);

 private:
  void fire(const std::string& user, const std::string& key, const std::string& label, int level,
            int64_t pct, const Hooks& hooks);
  std::mutex mu;
  std::map<std::string, int> last;  // "<user>|<key>" to 0 fine, 1 warning, 2 reached
};

}  // namespace panel::usage
