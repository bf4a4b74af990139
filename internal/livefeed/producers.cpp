/*
 * Turns host readings into JSON pictures and puts them on the event bus. hostBuilders ties the
 * process and connection samplers and the given sources into Builders, and registerEventProducers
 * pairs each builder by position with a topic and period. When a producer is called it builds the
 * text, passes it through its onChange and publishes what comes out. TopSampler keeps the counters
 * of an earlier call, because CPU shares come from the difference between two readings.
 */
#include "internal/livefeed/producers.h"

#include <dirent.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/codec/codec.h"
#include "internal/dashboard/dashboard.h"
#include "internal/health/text.h"
#include "internal/livefeed/conns.h"
#include "internal/sysinfo/sysinfo.h"
#include "internal/system/system.h"

namespace panel::livefeed {
namespace {

// The file's text, empty when it cannot be read (a process that went away, a missing counter).
std::string readFile(const std::string& path) { return base::ReadFile(path).value_or(""); }

// Text that does not start with a number, or a number too big for 64 bits, gives 0, since
// from_chars then leaves v untouched.
uint64_t toU64(std::string_view s) {
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

double round1(double v) { return std::round(v * 10) / 10; }

}  // namespace

std::optional<std::string> onChange::operator()(std::string value) {
  std::scoped_lock lock(mu);
  if (last && *last == value) return std::nullopt;
  last = value;
  return value;
}

std::vector<cpuTick> readCPUStat(const std::string& procDir) {
  std::vector<cpuTick> out;
  const std::string text = readFile(procDir + "/stat");
  for (std::string_view line : base::Lines(text)) {
    if (!line.starts_with("cpu")) {
      if (!out.empty()) break;
      continue;
    }
    auto f = health::splitFields(line);
    // f[0] is the label ("cpu", "cpu0"), so the sum starts at 1, and the line must reach f[5], the
    // I/O wait count.
    if (f.size() <= 5) continue;
    cpuTick t;
    for (size_t i = 1; i < f.size(); ++i) t.total += toU64(f[i]);
    t.idle = toU64(f[4]) + toU64(f[5]);
    out.push_back(t);
  }
  return out;
}

std::vector<int64_t> cpuUsage(const std::vector<cpuTick>& before,
                              const std::vector<cpuTick>& after) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
    // These unsigned differences wrap when a counter goes backwards; the test below discards them
    // before use. With total 1000 to 1200 and idle 800 to 950, dt is 200, di is 150 and the share
    // is 50 * 100 / 200 = 25.
    uint64_t dt = after[i].total - before[i].total;
    uint64_t di = after[i].idle - before[i].idle;
    if (after[i].total < before[i].total || after[i].idle < before[i].idle || dt == 0 || di > dt)
      out.push_back(0);
    else
      out.push_back(static_cast<int64_t>((dt - di) * 100 / dt));
  }
  return out;
}

TopSampler::TopSampler(std::string procDir, size_t rows)
    : procDir(std::move(procDir)), rows(rows) {}

namespace {

// The command line of a process with its NULs as blanks; "[comm]" when it has none (kernel
// threads), as top -c shows them.
std::string commandLine(const std::string& base, std::string_view comm) {
  std::string cmd = readFile(base + "/cmdline");
  while (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
  if (cmd.empty()) return "[" + std::string(comm) + "]";
  std::replace(cmd.begin(), cmd.end(), '\0', ' ');
  return cmd;
}

}  // namespace

topData TopSampler::obsTopSnapshot() {
  topData out;
  std::vector<cpuTick> cpu = readCPUStat(procDir);
  sysinfo::Info info = sysinfo::Collect("/", procDir);
  out.MemPct = static_cast<int64_t>(info.MemPercent());
  out.MemUsed = base::humanKB(info.MemTotalKB - info.MemFreeKB());
  out.MemTot = base::humanKB(info.MemTotalKB);
  out.Load = fmt::format("{:.2f}  {:.2f}  {:.2f}", info.Load1, info.Load5, info.Load15);
  out.Uptime = dashboard::humanDur(info.Uptime);
  const uint64_t memTotalKB = info.MemTotalKB;
  const long pageKB = ::sysconf(_SC_PAGESIZE) / 1024;

  std::scoped_lock lock(mu);
  // The first call compares the reading with itself, which gives zeros but still one entry per
  // processor, so Cores has its full length at once.
  std::vector<int64_t> usage = cpuUsage(lastCPU.empty() ? cpu : lastCPU, cpu);
  if (!usage.empty()) {
    out.CPU = usage[0];
    out.Cores.assign(usage.begin() + 1, usage.end());
  }
  out.Ncores = static_cast<int64_t>(out.Cores.size());
  const int64_t cpus = std::max<int64_t>(out.Ncores, 1);
  const uint64_t total = cpu.empty() ? 0 : cpu[0].total;
  const uint64_t lastTotal = lastCPU.empty() ? 0 : lastCPU[0].total;
  // A total that did not grow gives 0 instead of a wrapped difference; havePrev is then false,
  // which also keeps the division by dTotal from being reached.
  const uint64_t dTotal = total > lastTotal ? total - lastTotal : 0;
  const bool havePrev = lastTotal != 0 && dTotal > 0;
  std::map<int64_t, uint64_t> ticks;
  DIR* d = ::opendir(procDir.c_str());
  // Returning here leaves lastTicks and lastCPU as they were, so the next call measures over the
  // longer interval.
  if (d == nullptr) return out;
  std::string st;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    int64_t pid = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || p != name.data() + name.size()) continue;
    std::string base = procDir + "/" + std::string(name);
    st = readFile(base + "/stat");
    // The name may itself contain blanks and parentheses, as in "12 (a) b) S", so it runs from the
    // first "(" to the last ")". A process that has gone reads as empty text and is skipped here.
    size_t open = st.find('('), close = st.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    auto f = health::splitFields(std::string_view(st).substr(close + 1));
    // Counting restarts after the name: f[0] is the state, f[11] and f[12] are utime and stime,
    // and f[21] is the resident size in pages, hence at least 22 fields.
    if (f.size() < 22) continue;
    ++out.Tasks;
    if (f[0] == "R") ++out.Running;
    uint64_t t = toU64(f[11]) + toU64(f[12]);
    ticks[pid] = t;
    topProc proc;
    proc.Pid = pid;
    proc.Cmd = commandLine(base, std::string_view(st).substr(open + 1, close - open - 1));
    // With 4 kB pages, 2500 pages are 10000 kB; on a host with 16000000 kB that is 0.0625 percent,
    // shown as 0.1.
    const uint64_t rssKB = toU64(f[21]) * static_cast<uint64_t>(pageKB);
    if (memTotalKB > 0)
      proc.Mem = round1(100.0 * static_cast<double>(rssKB) / static_cast<double>(memTotalKB));
    if (havePrev) {
      auto it = lastTicks.find(pid);
      // A PID without an earlier reading starts at its own count and so shows 0. The min below
      // does the same for a reused PID whose count is lower. On 4 processors, 300 ticks out of a
      // dTotal of 1200 give 100 percent.
      uint64_t prev = it == lastTicks.end() ? t : it->second;
      // Per-process shares are of one processor, as top shows them.
      proc.CPU = round1(100.0 * static_cast<double>(cpus) *
                        static_cast<double>(t - std::min(prev, t)) / static_cast<double>(dTotal));
    }
    struct stat owner {};
    if (::stat(base.c_str(), &owner) == 0) {
      // Names are kept for the sampler's lifetime, so a uid goes through getpwuid once; one
      // without an account is kept as its number.
      auto un = userNames.find(owner.st_uid);
      if (un == userNames.end()) {
        struct passwd* pw = ::getpwuid(owner.st_uid);
        un = userNames.emplace(owner.st_uid, pw ? pw->pw_name : std::to_string(owner.st_uid)).first;
      }
      proc.User = un->second;
    }
    out.Procs.push_back(std::move(proc));
  }
  ::closedir(d);
  // Both readings are replaced together so that the next differences cover the same interval.
  // Replacing the whole map also drops the PIDs that have exited.
  lastTicks = std::move(ticks);
  lastCPU = std::move(cpu);
  std::sort(out.Procs.begin(), out.Procs.end(), [](const topProc& a, const topProc& b) {
    if (a.CPU != b.CPU) return a.CPU > b.CPU;
    if (a.Mem != b.Mem) return a.Mem > b.Mem;
    return a.Pid < b.Pid;
  });
  // Cut after sorting, so the busiest rows stay; Tasks and Running still count the processes cut
  // off.
  if (rows > 0 && out.Procs.size() > rows) out.Procs.resize(rows);
  return out;
}

std::map<std::string, int64_t> connsFromSS(std::string_view out) {
  auto peers = peersFromSS(out, {"80", "443", "21"});
  return {{"ftp", static_cast<int64_t>(peers["21"].size())},
          {"http", static_cast<int64_t>(peers["80"].size() + peers["443"].size())}};
}

std::map<std::string, int64_t> obsConnsSnapshot() {
  // The -n flag keeps ports as numbers, which connsFromSS matches on; without it ss may print
  // service names.
  return connsFromSS(system::RunOutputFull("ss", {"-Htn", "state", "established"}).text);
}

std::string MailNotInstalled::mailMonData() {
  return R"({"installed":false,"status":"not installed"})";
}

std::string FirewallNotInstalled::fwStatusSnapshot() {
  return R"({"installed":false,"status":"not installed","enabled":false,"preset":"","active":false,)"
         R"("pendingSecs":0,"blocked":0,"f2b":false,"xdp":false,"mem":0})";
}

Builders hostBuilders(std::function<std::string()> svc, std::function<std::string()> vitals,
                      std::function<std::string()> dash, MailMonitor& mail, FirewallStatus& fw) {
  // Copies of the top builder share this one sampler, so the previous readings survive when the
  // std::function is copied.
  auto top = std::make_shared<TopSampler>();
  return Builders{
      .svc = std::move(svc),
      .vitals = std::move(vitals),
      .top = [top] { return codec::EncodeJSON(top->obsTopSnapshot()); },
      .conns = [] { return codec::EncodeJSON(obsConnsSnapshot()); },
      .mailq = [&mail] { return mail.mailMonData(); },
      .dash = std::move(dash),
      .fw = [&fw] { return fw.fwStatusSnapshot(); },
  };
}

const std::vector<Period>& producerPeriods() {
  using std::chrono::milliseconds;
  static const std::vector<Period> periods = {
      {"svc", milliseconds(3000)},   {"vitals", milliseconds(5000)}, {"top", milliseconds(3000)},
      {"conns", milliseconds(3000)}, {"mailq", milliseconds(5000)},  {"dash", milliseconds(7000)},
      {"fw", milliseconds(5000)},
  };
  return periods;
}

void registerEventProducers(events::Bus& bus, const Builders& b, double scale) {
  // Matched with producerPeriods by index alone: a topic added or moved there must be added or
  // moved here too.
  const std::function<std::string()>* builders[] = {&b.svc,   &b.vitals, &b.top, &b.conns,
                                                    &b.mailq, &b.dash,   &b.fw};
  const auto& periods = producerPeriods();
  for (size_t i = 0; i < periods.size(); ++i) {
    // The producer captures this copy, so b need not outlive the call. An empty builder leaves its
    // topic without a producer.
    std::function<std::string()> build = *builders[i];
    if (!build) continue;
    std::string topic = periods[i].topic;
    auto changed = std::make_shared<onChange>();
    // Cut to whole milliseconds but kept at 1 or more: 3000 at a scale of 0.0001 is 0.3, which
    // becomes 0 and then 1.
    auto every = std::chrono::milliseconds(std::max<int64_t>(
        1, static_cast<int64_t>(static_cast<double>(periods[i].every.count()) * scale)));
    // The sampler publishes itself, with the administrators' scope, and hands the bus nothing:
    // the bus would publish with an empty scope, which reaches every subscriber.
    bus.AddProducer(topic, every, [&bus, topic, build, changed]() -> std::optional<std::string> {
      if (auto value = (*changed)(build()))
        bus.Publish(topic, events::kAdminScope, std::move(*value));
      return std::nullopt;
    });
  }
}

}  // namespace panel::livefeed
