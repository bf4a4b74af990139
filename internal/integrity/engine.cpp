/*
 * Runs a list of audit checks on several threads and returns their results sorted by category and
 * severity, with a count per status. Run hands the host's own Oper to runWith, which takes the
 * checks from the registry and passes them to runChecks. There each check gets its own WatchOper
 * around the shared Oper, so that a timeout is tied to the check that met it. Registration has to
 * be finished before a run starts, because a run reads the registry without its lock. The text
 * routines at the end turn command output into values a check can compare.
 */
#include "internal/integrity/engine.h"

#include <fmt/format.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/system/system.h"

namespace panel::integrity {

const std::vector<Category> CategoryOrder = {"network",  "services", "packages", "config",
                                             "versions", "tls",      "storage",  "security"};

int catIndex(std::string_view c) {
  for (size_t i = 0; i < CategoryOrder.size(); ++i) {
    if (CategoryOrder[i] == c) return static_cast<int>(i);
  }
  // One past the last position, so results of an unknown category sort behind the known ones.
  return static_cast<int>(CategoryOrder.size());
}

int Status::rank() const {
  if (value == "fail") return 0;
  if (value == "warn") return 1;
  if (value == "ok") return 2;
  // "skip", an empty status and unknown text share this rank, just as runChecks counts them all
  // under Skip.
  return 3;
}

Result Result::withFix(std::string fixID, std::string arg) const {
  Result r = *this;
  r.FixID = std::move(fixID);
  r.FixArg = std::move(arg);
  return r;
}

Result result(const char* status, std::string detail) {
  Result r;
  r.Status = status;
  r.Detail = std::move(detail);
  return r;
}

namespace {

// The host: commands through the system runner, each under its own deadline so that a tool that
// hangs cannot hold the audit (and the health loop behind it).
class HostOper final : public Oper {
 public:
  bool Exists(const std::string& path) override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }
  std::vector<std::string> Glob(const std::string& pattern) override {
    std::vector<std::string> out;
    glob_t g{};
    // Without flags glob sorts its matches; a non-zero return, which includes no match, leaves the
    // list empty.
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
    return out;
  }
  OwnerIDs Owner(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {static_cast<int64_t>(st.st_uid), static_cast<int64_t>(st.st_gid), true};
  }
  base::Result<std::string> ReadFile(const std::string& path) override {
    return base::ReadFile(path);
  }
  CmdOutput Run(const std::string& name, const std::vector<std::string>& args) override {
    auto [ctx, cancel] = base::Context().WithTimeout(std::chrono::seconds(kCommandTimeoutSeconds));
    system::Output o = system::RunOutputFull(name, args, ctx);
    // A non-zero exit is an error too, so the deadline must also have passed. This is read before
    // cancel(), so that the cancellation cannot be taken for the deadline.
    bool timedOut = !o.err.has_value() && ctx.Done();
    cancel();
    return {std::move(o.text), std::move(o.err), timedOut};
  }
};

// Passes every operation to the inner Oper and remembers the first command that met its time
// limit, so that the run can tell the administrator which tool hung.
class WatchOper final : public Oper {
 public:
  explicit WatchOper(Oper& in) : inner(in) {}
  bool Exists(const std::string& p) override { return inner.Exists(p); }
  std::vector<std::string> Glob(const std::string& p) override { return inner.Glob(p); }
  OwnerIDs Owner(const std::string& p) override { return inner.Owner(p); }
  base::Result<std::string> ReadFile(const std::string& p) override { return inner.ReadFile(p); }
  CmdOutput Run(const std::string& name, const std::vector<std::string>& args) override {
    CmdOutput o = inner.Run(name, args);
    // A later timeout in the same check does not replace the first name. The field has no lock, so
    // a check must not call Run from several threads of its own.
    if (o.timedOut && hung.empty()) hung = name;
    return o;
  }
  std::string hung;  // the first program stopped at its limit, empty when none

 private:
  Oper& inner;
};

std::mutex registryMu;  // guards registry while checks are registered
std::vector<Check> registry;

}  // namespace

Oper& sysOper() {
  static HostOper host;
  return host;
}

void Register(std::vector<Check> checks) {
  std::scoped_lock lock(registryMu);
  for (Check& c : checks) registry.push_back(std::move(c));
}

// Hands out the live vector without taking registryMu; a Register call during a run could
// reallocate it under the workers.
const std::vector<Check>& checkRegistry() { return registry; }

std::pair<std::vector<Result>, RunCounts> runChecks(const std::vector<Check>& checks, Oper& op,
                                                    const Input& in, const RunOptions& opt) {
  // Sized up front so that each result goes to its check's own slot. The list is then in
  // registration order whichever check finishes first, and the stable sort below builds on that.
  std::vector<Result> out(checks.size());
  std::atomic<size_t> next{0};
  std::mutex doneMu;  // guards done and the calls of onResult
  size_t done = 0;
  auto work = [&] {
    // The atomic counter gives each index to one worker only, and a worker ends at the first index
    // past the list. A slow check therefore holds up just its own thread.
    for (size_t i = next++; i < checks.size(); i = next++) {
      const Check& c = checks[i];
      WatchOper watch(op);
      Result r = c.Run(watch, in);
      if (!watch.hung.empty()) {
        // Replaces the whole result, including a FixID, since the check may have judged by output
        // that was cut short.
        r = result("warn", fmt::format("{} did not answer within {} s", watch.hung,
                                       kCommandTimeoutSeconds));
      }
      // Set after the replacement above, which starts from an empty ID and category.
      r.ID = c.ID;
      r.Category = c.Category;
      // Taken after the check has run, so checks overlap while the calls of onResult come one at a
      // time. A slow callback makes the other workers wait here.
      std::scoped_lock lock(doneMu);
      out[i] = std::move(r);
      ++done;
      if (opt.onResult) opt.onResult(out[i], done, checks.size());
    }
  };
  {
    std::vector<std::jthread> workers;
    // Width 8 with 3 checks gives 3, and width 0 gives 1. The inner max keeps the upper bound at 1
    // for an empty list, as std::clamp requires bounds in order.
    size_t width = std::clamp<size_t>(opt.width, 1, std::max<size_t>(checks.size(), 1));
    // Counts from 1 because the calling thread is the remaining worker. The jthreads join when
    // this block closes, before the results are read.
    for (size_t w = 1; w < width; ++w) workers.emplace_back(work);
    work();
  }
  RunCounts n;
  for (const Result& r : out) {
    ++n.Total;
    if (r.Status == "ok") {
      ++n.OK;
    } else if (r.Status == "warn") {
      ++n.Warn;
    } else if (r.Status == "fail") {
      ++n.Fail;
    } else {
      ++n.Skip;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Result& a, const Result& b) {
    int ca = catIndex(a.Category), cb = catIndex(b.Category);
    if (ca != cb) return ca < cb;
    return a.Status.rank() < b.Status.rank();
  });
  return {std::move(out), n};
}

std::pair<std::vector<Result>, RunCounts> runWith(Oper& op, const Input& in,
                                                  const RunOptions& opt) {
  return runChecks(checkRegistry(), op, in, opt);
}

std::pair<std::vector<Result>, RunCounts> Run(
    const Input& in, std::function<void(const Result& r, size_t done, size_t total)> onResult) {
  return runWith(sysOper(), in, {.width = kAuditWidth, .onResult = std::move(onResult)});
}

std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    // The rest after the last line feed is added even when empty: "a\n" gives "a" and "", and
    // empty text gives one empty line.
    if (nl == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

std::string firstLine(std::string_view s) {
  size_t nl = s.find('\n');
  return std::string(base::TrimSpace(nl == std::string_view::npos ? s : s.substr(0, nl)));
}

std::string firstErrLine(std::string_view s) {
  for (const std::string& line : splitLines(s)) {
    std::string low = base::ToLower(line);
    // Only the matching uses the lower-case copy; the line is returned in its own case. "e:" must
    // open the untrimmed line, so a blank before it prevents that match.
    if (low.find("unmet") != std::string::npos || low.find("broken") != std::string::npos ||
        low.starts_with("e:")) {
      return std::string(base::TrimSpace(line));
    }
  }
  return firstLine(s);
}

std::vector<std::string> dedupSorted(std::vector<std::string> in) {
  std::set<std::string> seen;
  for (const std::string& e : in) {
    std::string_view t = base::TrimSpace(e);
    if (!t.empty()) seen.emplace(t);
  }
  return {seen.begin(), seen.end()};
}

std::string verMajorMinor(std::string_view v) {
  std::string_view t = base::TrimSpace(v);
  size_t dot = t.find('.');
  if (dot == std::string_view::npos) return std::string(t);
  std::string_view second = t.substr(dot + 1);
  size_t end = second.find('.');
  if (end != std::string_view::npos) second = second.substr(0, end);
  // Keeps the leading digits of the second part: "2.3rc1" leaves "3rc1", one digit counts, and the
  // result is "2.3".
  size_t digits = 0;
  while (digits < second.size() && second[digits] >= '0' && second[digits] <= '9') ++digits;
  return std::string(t.substr(0, dot)) + "." + std::string(second.substr(0, digits));
}

bool systemctlActive(Oper& op, const std::string& unit) {
  // Judges by the printed word and not by the exit status, so "inactive", "activating" or no
  // output gives false.
  return base::TrimSpace(op.Run("systemctl", {"is-active", unit}).text) == "active";
}

bool systemctlEnabled(std::string_view out) {
  std::string_view t = base::TrimSpace(out);
  return t == "enabled" || t == "enabled-runtime" || t == "static" || t == "alias" ||
         t == "indirect";
}

std::vector<std::string> missingLibs(std::string_view lddOut) {
  std::vector<std::string> out;
  for (const std::string& line : splitLines(lddOut)) {
    if (line.find("not found") == std::string::npos) continue;
    std::vector<std::string> f = base::Fields(line);
    // "libicu72.so => not found" splits at blanks, and its first field is the name. Repeated names
    // stay in the list.
    if (!f.empty()) out.push_back(f[0]);
  }
  return out;
}

}  // namespace panel::integrity
