#include "internal/livefeed/producers.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "internal/base/file.h"
#include "internal/codec/codec.h"
#include "internal/health/services.h"
#include "internal/health/text.h"
#include "internal/system/system.h"

namespace panel::livefeed {
namespace {

// The file's text, empty when it cannot be read (a process that went away, a missing counter).
std::string readFile(const std::string& path) { return base::ReadFile(path).value_or(""); }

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

TopSampler::TopSampler(std::string procDir, size_t rows)
    : procDir(std::move(procDir)), rows(rows) {}

topData TopSampler::obsTopSnapshot() {
  topData out;
  // The processors' busy and idle time, for the share of all CPUs and as the clock of the
  // per-process shares.
  std::string stat = readFile(procDir + "/stat");
  uint64_t total = 0, idle = 0;
  int64_t cpus = 0;
  for (std::string_view line : health::splitLines(stat)) {
    auto f = health::splitFields(line);
    if (f.empty()) continue;
    if (f[0] == "cpu") {
      for (size_t i = 1; i < f.size(); ++i) total += toU64(f[i]);
      if (f.size() > 5) idle = toU64(f[4]) + toU64(f[5]);
    } else if (f[0].starts_with("cpu")) {
      ++cpus;
    }
  }
  if (cpus == 0) cpus = 1;
  uint64_t memTotalKB = 0;
  std::string meminfo = readFile(procDir + "/meminfo");
  for (std::string_view line : health::splitLines(meminfo)) {
    auto f = health::splitFields(line);
    if (f.size() >= 2 && f[0] == "MemTotal:") memTotalKB = toU64(f[1]);
  }
  long pageKB = ::sysconf(_SC_PAGESIZE) / 1024;

  std::scoped_lock lock(mu);
  uint64_t dTotal = total > lastTotal ? total - lastTotal : 0;
  uint64_t dIdle = idle > lastIdle ? idle - lastIdle : 0;
  bool havePrev = lastTotal != 0 && dTotal > 0;
  if (havePrev)
    out.CPUPct = round1(100.0 * static_cast<double>(dTotal - std::min(dIdle, dTotal)) /
                        static_cast<double>(dTotal));
  std::map<int64_t, uint64_t> ticks;
  DIR* d = ::opendir(procDir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    int64_t pid = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || p != name.data() + name.size()) continue;
    std::string base = procDir + "/" + std::string(name);
    std::string st = readFile(base + "/stat");
    size_t open = st.find('('), close = st.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    auto f = health::splitFields(std::string_view(st).substr(close + 1));
    if (f.size() < 22) continue;
    ++out.Tasks;
    if (f[0] == "R") ++out.Running;
    uint64_t t = toU64(f[11]) + toU64(f[12]);
    ticks[pid] = t;
    topProc proc;
    proc.PID = pid;
    proc.Command = st.substr(open + 1, close - open - 1);
    proc.MemKB = static_cast<int64_t>(toU64(f[21]) * static_cast<uint64_t>(pageKB));
    if (memTotalKB > 0)
      proc.MemPct =
          round1(100.0 * static_cast<double>(proc.MemKB) / static_cast<double>(memTotalKB));
    if (havePrev) {
      auto it = lastTicks.find(pid);
      uint64_t prev = it == lastTicks.end() ? t : it->second;
      // Per-process shares are of one processor, as top shows them.
      proc.CPU = round1(100.0 * static_cast<double>(cpus) *
                        static_cast<double>(t - std::min(prev, t)) / static_cast<double>(dTotal));
    }
    std::string status = readFile(base + "/status");
    for (std::string_view line : health::splitLines(status)) {
      if (!line.starts_with("Uid:")) continue;
      auto uf = health::splitFields(line);
      if (uf.size() < 2) break;
      int64_t uid = static_cast<int64_t>(toU64(uf[1]));
      auto un = userNames.find(uid);
      if (un == userNames.end()) {
        struct passwd* pw = ::getpwuid(static_cast<uid_t>(uid));
        un = userNames.emplace(uid, pw ? pw->pw_name : std::to_string(uid)).first;
      }
      proc.User = un->second;
      break;
    }
    out.Procs.push_back(std::move(proc));
  }
  ::closedir(d);
  lastTicks = std::move(ticks);
  lastTotal = total;
  lastIdle = idle;
  std::sort(out.Procs.begin(), out.Procs.end(), [](const topProc& a, const topProc& b) {
    if (a.CPU != b.CPU) return a.CPU > b.CPU;
    if (a.MemKB != b.MemKB) return a.MemKB > b.MemKB;
    return a.PID < b.PID;
  });
  if (out.Procs.size() > rows) out.Procs.resize(rows);
  return out;
}

std::map<std::string, int64_t> connsFromSS(std::string_view out) {
  std::map<std::string, int64_t> counts = {{"ftp", 0}, {"http", 0}};
  for (std::string_view line : health::splitLines(out)) {
    auto f = health::splitFields(line);
    // "Recv-Q Send-Q Local:Port Peer:Port" once the state filter has dropped the state column.
    if (f.size() < 4) continue;
    std::string_view local = f[2];
    size_t colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    std::string_view port = local.substr(colon + 1);
    if (port == "80" || port == "443") ++counts["http"];
    if (port == "21") ++counts["ftp"];
  }
  return counts;
}

std::map<std::string, int64_t> obsConnsSnapshot() {
  auto out = system::RunOutput("ss", {"-Htn", "state", "established"});
  if (!out) return connsFromSS("");
  return connsFromSS(*out);
}

std::string MailNotInstalled::mailMonData() {
  return R"({"installed":false,"status":"not installed"})";
}

std::string FirewallNotInstalled::fwStatusSnapshot() {
  return R"({"installed":false,"status":"not installed","enabled":false,"preset":"","active":false,)"
         R"("pendingSecs":0,"blocked":0,"f2b":false,"xdp":false,"mem":0})";
}

Builders hostBuilders(std::function<std::string()> vitals, std::function<std::string()> dash,
                      MailMonitor& mail, FirewallStatus& fw) {
  auto top = std::make_shared<TopSampler>();
  return Builders{
      .svc = [] { return codec::EncodeJSON(health::buildPanelServices()); },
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
  const std::function<std::string()>* builders[] = {&b.svc,   &b.vitals, &b.top, &b.conns,
                                                    &b.mailq, &b.dash,   &b.fw};
  const auto& periods = producerPeriods();
  for (size_t i = 0; i < periods.size(); ++i) {
    std::function<std::string()> build = *builders[i];
    if (!build) continue;
    std::string topic = periods[i].topic;
    auto changed = std::make_shared<onChange>();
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
