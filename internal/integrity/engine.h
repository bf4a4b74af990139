#pragma once
// The integrity audit's engine: the host facts a run hands to its checks (`Input`), the findings
// they return (`Result`), the host operations through which a check looks at the machine
// (`Oper`, with the host's own `sysOper`), the registry of checks and the run that executes them
// in order and sorts their results by category. The engine knows nothing of the web application,
// the configuration or the state store; the catalogue of checks is in catalogue.h.
//
//   integrity::RegisterCatalogue("/opt/panel");          // once, at program start
//   auto [results, counts] = integrity::Run(input);      // one audit of this host

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace panel::integrity {

// A check's group: "network", "services", "packages", "config", "versions", "tls", "storage" or
// "security".
using Category = std::string;

// The eight categories in the order results are grouped and shown.
extern const std::vector<Category> CategoryOrder;

// Position of c in CategoryOrder, or CategoryOrder's length for an unknown category.
int catIndex(std::string_view c);

// "ok", "warn", "fail" or "skip".
struct Status {
  std::string value;
  Status() = default;
  Status(const char* v) : value(v) {}
  Status(std::string v) : value(std::move(v)) {}
  // Sort rank: "fail" 0, "warn" 1, "ok" 2, anything else 3.
  int rank() const;
  bool operator==(const Status& o) const = default;
};

// The outcome of one check. A check fills Status, Detail and, when the panel knows a repair,
// FixID and FixArg; the engine sets ID and Category.
struct Result {
  std::string ID;
  integrity::Category Category;
  integrity::Status Status;
  std::string Detail;
  std::string FixID;   // JSON "fix_id", left out when empty
  std::string FixArg;  // JSON "fix_arg", left out when empty: names joined by single blanks

  // A copy carrying the repair fixID with its argument.
  Result withFix(std::string fixID, std::string arg = "") const;
};

// A result with only the status and detail set.
Result result(const char* status, std::string detail = "");

struct RunCounts {
  int64_t OK = 0, Warn = 0, Fail = 0, Skip = 0, Total = 0;
};

// The fact records of one run.
struct LangPack {
  std::string Code, Version;
};
struct DiskFS {
  std::string Mount;
  int64_t UsedPct = 0;
};
struct StackState {
  std::string Key, Title, Provider;  // Provider: "brelvane", "distro", "mixed" or "absent"
};
struct MailFacts {
  bool Installed = false;
  std::string DovecotVer, DovecotConf;
};
struct ServiceSpec {
  std::string Unit;  // as systemctl takes it: "panel", otherwise with ".service"
  std::string Label;
  std::vector<int64_t> Ports;        // TCP ports it must listen on
  std::vector<std::string> CfgTest;  // a configuration test: program and arguments
};
struct IfaceState {
  std::string Name;
  bool Up = false, OnBoot = false, HasIP = false;
};
struct RuntimeDir {
  std::string Path, OwnerUser;
  int64_t OwnerUID = -1;  // negative: the owner is not audited
  std::string FixID;
  // The group that may hold the directory for root instead (Debian's bind9 makes /run/named
  // root:bind 0775); negative: none.
  int64_t OwnerGID = -1;
};
struct CertSpec {
  std::string Label, Hostname;
  int64_t NotAfterUnix = 0;  // 0: no expiry known
  std::vector<std::string> DNSNames;
  bool Missing = false;
};

// The host facts of one run; every check receives the same record and changes nothing in it.
struct Input {
  std::string PanelVersion;
  std::string WebmailVersion;  // empty when the webmail is not installed
  std::vector<LangPack> LangPacks;
  std::vector<std::string> ServerIPs;
  std::vector<ServiceSpec> Services;
  std::vector<std::string> BrelvanePkgs;
  std::vector<std::string> StackBinaries;
  std::vector<std::string> ExpectedPkgs;
  std::vector<StackState> Stacks;
  std::vector<CertSpec> Certs;
  MailFacts Mail;
  std::vector<IfaceState> Ifaces;
  std::vector<DiskFS> Disks;
  std::vector<RuntimeDir> RuntimeDirs;
  bool FirewallOn = false;
  bool MultiNIC = false;
  bool SourceRoute = false;
  bool QuotaExpected = false;
  bool QuotaActive = false;
  bool Fail2banOn = false;
  int64_t PanelPort = 0;
  int64_t NowUnix = 0;
};

// What a command printed (standard output and standard error as written) and how it ended: an
// error when it could not start, exited non-zero or was stopped at its time limit (timedOut).
struct CmdOutput {
  std::string text;
  base::Result<void> err;
  bool timedOut = false;
};

// How long one host command may run before it is stopped.
inline constexpr int kCommandTimeoutSeconds = 20;

// The host operations a check may use. Tests give recorded answers; sysOper asks this machine.
class Oper {
 public:
  virtual ~Oper() = default;
  // Whether the path can be examined (stat, following links).
  virtual bool Exists(const std::string& path) = 0;
  // The paths matching a shell pattern, sorted; none for no match or a malformed pattern.
  virtual std::vector<std::string> Glob(const std::string& pattern) = 0;
  // The owner's numeric user and group ids, or ok false when the path cannot be examined.
  struct OwnerIDs {
    int64_t uid = 0, gid = 0;
    bool ok = false;
  };
  virtual OwnerIDs Owner(const std::string& path) = 0;
  virtual base::Result<std::string> ReadFile(const std::string& path) = 0;
  // Runs the program (found along the search path, no shell), bounded at kCommandTimeoutSeconds.
  virtual CmdOutput Run(const std::string& name, const std::vector<std::string>& args) = 0;
  // Run("sh", {"-c", line}).
  CmdOutput Shell(const std::string& line) { return Run("sh", {"-c", line}); }
};

// This machine's Oper.
Oper& sysOper();

// A registered check: a function of the host operations and the run's facts.
struct Check {
  std::string ID;
  integrity::Category Category;
  std::function<Result(Oper&, const Input&)> Run;
};

// Appends checks to the registry in argument order; only during program start.
void Register(std::vector<Check> checks);
// The registered checks, in registration order.
const std::vector<Check>& checkRegistry();

// How a run goes: how many checks run at once (each looks at the host on its own, so they are
// independent), and what is told of each result as it comes, with the number done so far.
struct RunOptions {
  size_t width = 1;
  std::function<void(const Result& r, size_t done, size_t total)> onResult{};
};
// The checks at once of an audit of this host.
inline constexpr size_t kAuditWidth = 8;

// One audit over the registry with the host operations op (which must bear calls from
// opt.width threads at once): every check once, results sorted stably by category
// (CategoryOrder), then by status rank, then in registration order. A check that met a
// command's time limit reports "warn" "<program> did not answer within 20 s".
std::pair<std::vector<Result>, RunCounts> runWith(Oper& op, const Input& in,
                                                  const RunOptions& opt = {});
// runWith over the given checks instead of the registry.
std::pair<std::vector<Result>, RunCounts> runChecks(const std::vector<Check>& checks, Oper& op,
                                                    const Input& in, const RunOptions& opt = {});
// runWith with sysOper, kAuditWidth checks at once.
std::pair<std::vector<Result>, RunCounts> Run(
    const Input& in, std::function<void(const Result& r, size_t done, size_t total)> onResult = {});

// Text routines the checks share.
// The text up to the first line feed, trimmed (the whole text trimmed without one).
std::string firstLine(std::string_view s);
// The first line whose lower-case form contains "unmet" or "broken" or begins with "e:",
// trimmed; otherwise firstLine of the text.
std::string firstErrLine(std::string_view s);
// Entries trimmed, empty ones and duplicates dropped, sorted by byte order.
std::vector<std::string> dedupSorted(std::vector<std::string> in);
// "2.4.1" gives "2.4", "2.3rc1" "2.3", "7" "7".
std::string verMajorMinor(std::string_view v);
// Whether "systemctl is-active unit" answers "active".
bool systemctlActive(Oper& op, const std::string& unit);
// Whether an "is-enabled" answer counts as starting on boot.
bool systemctlEnabled(std::string_view out);
// The library names of the lines of ldd output that say "not found", in order.
std::vector<std::string> missingLibs(std::string_view lddOut);
// The lines of s (split at line feeds).
std::vector<std::string> splitLines(std::string_view s);
// Entries joined by sep.
std::string join(const std::vector<std::string>& v, std::string_view sep);

}  // namespace panel::integrity
