#include "internal/metrics/collector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "internal/base/json_parse.h"
#include "internal/metrics/store.h"
#include "internal/site/logtail.h"
#include "internal/system/system.h"

namespace panel::metrics {
namespace {

using nlohmann::json;

constexpr size_t kMaxLogLine = 1 << 20;

std::string_view trimSpaceView(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The tenth whitespace-separated field of a log line as a number; 0 when there is none.
int64_t tenthField(std::string_view line) {
  int field = 0;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size()) break;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (++field == 10) {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(line.data() + i, line.data() + j, v);
      return ec == std::errc() && p == line.data() + j ? v : 0;
    }
    i = j;
  }
  return 0;
}

// A reader of lines in the exact shape the sampler writes ({"t":N,"u":{"bob":{"c":1.5,...},...}}),
// an order of magnitude quicker than building a document; any other shape makes it give up, and
// the line is then decoded whole.
struct lineCursor {
  const char* p;
  const char* e;
  bool lit(std::string_view s) {
    if (static_cast<size_t>(e - p) < s.size() || std::memcmp(p, s.data(), s.size()) != 0)
      return false;
    p += s.size();
    return true;
  }
  bool key(std::string_view& out) {
    if (p == e || *p != '"') return false;
    const char* q =
        static_cast<const char*>(std::memchr(p + 1, '"', static_cast<size_t>(e - p - 1)));
    if (q == nullptr) return false;
    out = std::string_view(p + 1, static_cast<size_t>(q - p - 1));
    if (out.find('\\') != std::string_view::npos) return false;
    p = q + 1;
    return true;
  }
  bool number(double& v) {
    auto [q, ec] = std::from_chars(p, e, v);
    if (ec != std::errc()) return false;
    p = q;
    return true;
  }
  // The members of one account's object, from its "{" to its "}".
  bool entry(UserSample& u) {
    if (!lit("{")) return false;
    if (lit("}")) return true;
    for (;;) {
      std::string_view k;
      double v = 0;
      if (!key(k) || !lit(":") || !number(v)) return false;
      if (k == "c")
        u.C = v;
      else if (k == "m")
        u.M = static_cast<int64_t>(v);
      else if (k == "d")
        u.D = static_cast<int64_t>(v);
      else if (k == "x")
        u.X = v;
      else if (k == "s")
        u.S = static_cast<int64_t>(v);
      else if (k == "i")
        u.I = v;
      if (lit("}")) return true;
      if (!lit(",")) return false;
    }
  }
};

// Hands every account entry of a line in the sampler's shape to each; false (having handed
// nothing) when the line has another shape.
template <class Each>
bool scanAccountLine(std::string_view line, int64_t& t, Each&& each) {
  if (!peekTime(line, t)) return false;
  lineCursor c{line.data(), line.data() + line.size()};
  c.p = static_cast<const char*>(std::memchr(c.p, ',', line.size()));
  if (c.p == nullptr || !c.lit(",\"u\":{")) return false;
  // Check the whole line before handing anything out, so that a damaged line adds nothing.
  thread_local std::vector<std::pair<std::string_view, UserSample>> entries;
  entries.clear();
  if (!c.lit("}")) {
    for (;;) {
      std::string_view name;
      UserSample u;
      if (!c.key(name) || !c.lit(":") || !c.entry(u)) return false;
      entries.emplace_back(name, u);
      if (c.lit("}")) break;
      if (!c.lit(",")) return false;
    }
  }
  if (!c.lit("}") || c.p != c.e) return false;
  for (const auto& [name, u] : entries) each(name, u);
  return true;
}

// The whole decode for lines of any other shape.
bool decodeAccountJSON(std::string_view line, Sample& out) {
  json j = base::ParseJSONText(line, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto t = j.find("t");
  if (t == j.end() || !t->is_number()) return false;
  out.T = t->get<int64_t>();
  out.U.clear();
  auto u = j.find("u");
  if (u == j.end() || !u->is_object()) return true;
  for (auto it = u->begin(); it != u->end(); ++it) {
    if (!it->is_object()) continue;
    UserSample s;
    s.C = it->value("c", 0.0);
    if (auto m = it->find("m"); m != it->end() && m->is_number()) s.M = m->get<int64_t>();
    if (auto d = it->find("d"); d != it->end() && d->is_number()) s.D = d->get<int64_t>();
    s.X = it->value("x", 0.0);
    s.S = it->value("s", int64_t{0});
    s.I = it->value("i", 0.0);
    out.U[it.key()] = s;
  }
  return true;
}

// Whether an account name can be found in a line by its quoted key alone: the names the account
// manager allows (a letter or digit first, then letters, digits, "_", "-" and "."), and not "u",
// the key of the accounts' object itself.
bool searchableName(std::string_view name) {
  if (name.empty() || name == "u" || !std::isalnum(static_cast<unsigned char>(name[0])))
    return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-' || ch == '.';
  });
}

// The entry of one account in a line of the sampler's shape, found by its key ("bob":{), which
// in such a line can stand nowhere else; false when the line is not of that shape or is cut
// short. found tells whether the account has an entry. Consecutive lines list much the same
// accounts, so the search starts where the previous line had the key (hint), and only then
// reads the whole line.
bool findAccountEntry(std::string_view line, std::string_view needle, size_t& hint, int64_t& t,
                      bool& found, UserSample& u) {
  if (!peekTime(line, t) || !(line.ends_with("}}}") || line.ends_with("{}}"))) return false;
  found = false;
  constexpr size_t kNear = 4096;
  size_t at = std::string_view::npos;
  if (line.substr(std::min(hint, line.size())).starts_with(needle)) {
    at = hint;
  } else {
    size_t lo = hint > kNear ? hint - kNear : 0;
    if (lo < line.size()) {
      size_t near = line.substr(lo, 2 * kNear + needle.size()).find(needle);
      if (near != std::string_view::npos) at = lo + near;
    }
    if (at == std::string_view::npos) at = line.find(needle);
  }
  if (at == std::string_view::npos) return true;
  hint = at;
  lineCursor c{line.data() + at + needle.size() - 1, line.data() + line.size()};
  if (!c.entry(u)) return false;
  found = true;
  return true;
}

std::vector<std::string> namesOf(const std::vector<Account>& accounts) {
  std::vector<std::string> out;
  out.reserve(accounts.size());
  for (const Account& a : accounts) out.push_back(a.Name);
  return out;
}

struct metricAcc {
  double c = 0, m = 0, d = 0, x = 0, s = 0, i = 0;
  int n = 0, mn = 0, dn = 0;  // samples, and those with a memory and a disk figure
  void add(const UserSample& v) {
    c += v.C;
    if (v.M) {
      m += static_cast<double>(*v.M);
      ++mn;
    }
    if (v.D) {
      d += static_cast<double>(*v.D);
      ++dn;
    }
    x += v.X;
    s += static_cast<double>(v.S);
    i += v.I;
    ++n;
  }
};

}  // namespace

bool decodeAccountSample(std::string_view line, Sample& out) {
  out.U.clear();
  if (scanAccountLine(line, out.T, [&](std::string_view name, const UserSample& u) {
        out.U.emplace(std::string(name), u);
      }))
    return true;
  return decodeAccountJSON(line, out);
}

std::string accountMeanLine(int64_t start, const std::vector<std::string_view>& lines) {
  std::map<std::string, metricAcc> accs;
  Sample s;
  for (std::string_view line : lines) {
    if (!decodeAccountSample(line, s)) continue;
    for (const auto& [name, v] : s.U) accs[name].add(v);
  }
  json u = json::object();
  for (const auto& [name, a] : accs) {
    json entry = {{"c", round1(a.c / a.n)}, {"x", a.x / a.n}};
    if (a.dn > 0) entry["d"] = std::llround(a.d / a.dn);
    if (a.mn > 0) entry["m"] = std::llround(a.m / a.mn);
    if (int64_t st = std::llround(a.s / a.n); st != 0) entry["s"] = st;
    if (double io = round1(a.i / a.n); io != 0) entry["i"] = io;
    u[name] = std::move(entry);
  }
  return json{{"t", start}, {"u", std::move(u)}}.dump();
}

bool waitPeriod(std::chrono::seconds period, const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, period, [] { return false; }) && !stop.stop_requested();
}

std::string ToJSON(const Series& s) {
  nlohmann::ordered_json j;
  j["t"] = s.T;
  j["users"] = s.Users;
  auto put = [&](const char* key, const std::map<std::string, std::vector<double>>& m) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [k, v] : m) o[k] = v;
    j[key] = std::move(o);
  };
  put("cpu", s.CPU);
  put("mem", s.Mem);
  put("disk", s.Disk);
  put("traffic", s.Traffic);
  put("dbStorage", s.DBStore);
  put("io", s.IO);
  return j.dump();
}

SliceCounters parseSliceStat(std::string_view text) {
  SliceCounters out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trimSpaceView(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), val = line.substr(eq + 1);
    if (key == "CPUUsageNSec") {
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), v);
      out.cpu = ec == std::errc() && p == val.data() + val.size() ? v : 0;
    } else if (key == "MemoryCurrent") {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), v);
      if (ec == std::errc() && p == val.data() + val.size() && v >= 0) out.mem = v;
    } else if (key == "IOReadBytes" || key == "IOWriteBytes") {
      // "[not set]" or the all-ones "unknown" where the slice's I/O is not counted.
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), v);
      if (ec == std::errc() && p == val.data() + val.size() && v != UINT64_MAX) out.io += v;
    }
  }
  return out;
}

std::map<std::string, std::string> showUnits(const std::vector<std::string>& units,
                                             const std::vector<std::string>& props) {
  if (units.empty()) return {};
  std::vector<std::string> args = {"show", "-p", "Id"};
  for (const std::string& p : props) {
    args.push_back("-p");
    args.push_back(p);
  }
  args.push_back("--");
  args.insert(args.end(), units.begin(), units.end());
  return splitShowBlocks(system::RunOutputFull("systemctl", args).text);
}

std::map<std::string, std::string> splitShowBlocks(std::string_view text) {
  std::map<std::string, std::string> out;
  std::string id, block;
  auto flush = [&] {
    if (!id.empty()) out[id] = std::move(block);
    id.clear();
    block.clear();
  };
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trimSpaceView(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) {
      flush();
      continue;
    }
    if (line.starts_with("Id=")) {
      flush();
      id = std::string(line.substr(3));
    }
    block.append(line);
    block.push_back('\n');
  }
  flush();
  return out;
}

std::map<std::string, SliceCounters> sliceStats(const std::vector<std::string>& accounts) {
  std::vector<std::string> units;
  for (const std::string& a : accounts) units.push_back("hosting-" + a + ".slice");
  std::map<std::string, std::string> blocks =
      showUnits(units, {"CPUUsageNSec", "MemoryCurrent", "IOReadBytes", "IOWriteBytes"});
  std::map<std::string, SliceCounters> out;
  for (size_t i = 0; i < accounts.size(); ++i) {
    auto it = blocks.find(units[i]);
    out[accounts[i]] = it == blocks.end() ? SliceCounters{} : parseSliceStat(it->second);
  }
  return out;
}

int64_t sumBytes(int fd, int64_t s, int64_t z) {
  if (z <= s) return 0;
  if (::lseek(fd, s, SEEK_SET) != s) return 0;
  const int64_t want = z - s;
  int64_t consumed = 0, total = 0;
  std::string buf, chunk(64 << 10, '\0');
  while (consumed < want) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      size_t nl = buf.find('\n', start);
      if (nl == std::string::npos) break;
      if (nl - start > kMaxLogLine) return total;
      total += tenthField(std::string_view(buf).substr(start, nl - start));
      consumed += static_cast<int64_t>(nl - start) + 1;
      start = nl + 1;
      if (consumed >= want) return total;
    }
    buf.erase(0, start);
    if (buf.size() > kMaxLogLine) return total;
  }
  // The last line written without its newline yet still counts once the size covers it.
  if (consumed < want && !buf.empty()) {
    size_t rest = static_cast<size_t>(std::min<int64_t>(want - consumed, buf.size()));
    total += tenthField(std::string_view(buf).substr(0, rest));
  }
  return total;
}

Collector::Collector(std::string dirIn, Sources srcIn)
    : dir(std::move(dirIn)), src(std::move(srcIn)) {
  if (!src.slices) src.slices = sliceStats;
  if (!src.openLog)
    src.openLog = [](const std::string& p, const std::string& o) {
      return site::OpenSiteLog(p, o);
    };
  if (!src.now) src.now = base::Time::Now;
}

void Collector::Run(std::chrono::seconds period, std::stop_token stop) {
  prime();
  while (waitPeriod(period, stop)) sample();
}

void Collector::prime() {
  std::scoped_lock lock(mu);
  std::vector<Account> accounts = src.accounts ? src.accounts() : std::vector<Account>{};
  std::map<std::string, SliceCounters> counters = src.slices(namesOf(accounts));
  for (const Account& a : accounts) {
    lastCPU[a.Name] = counters[a.Name].cpu;
    lastIO[a.Name] = counters[a.Name].io;
  }
  (void)trafficDeltaLocked();  // records where every log stands now
  lastAt = src.now();
}

std::map<std::string, int64_t> Collector::trafficDeltaLocked() {
  std::map<std::string, int64_t> out;
  std::vector<SiteInfo> sites = src.sites ? src.sites() : std::vector<SiteInfo>{};
  for (const SiteInfo& s : sites) {
    if (s.AccessLog.empty()) continue;
    auto fd = src.openLog(s.AccessLog, s.Owner);
    if (!fd) continue;
    struct stat st {};
    if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(*fd);
      continue;
    }
    const uint64_t dev = st.st_dev, ino = st.st_ino;
    const int64_t size = st.st_size;
    auto it = logOff.find(s.AccessLog);
    if (it != logOff.end()) {
      int64_t start = it->second.dev == dev && it->second.ino == ino ? it->second.off : 0;
      if (size < it->second.off) start = 0;
      if (size > start) out[s.Owner] += sumBytes(*fd, start, size);
    }
    ::close(*fd);
    logOff[s.AccessLog] = logState{dev, ino, size};
  }
  return out;
}

void Collector::sample() {
  std::scoped_lock lock(mu);
  base::Time now = src.now();
  double e = static_cast<double>(now.Sub(lastAt).count()) / 1e9;
  std::map<std::string, int64_t> traffic = trafficDeltaLocked();
  std::map<std::string, int64_t> disk = src.disk ? src.disk() : std::map<std::string, int64_t>{};
  std::map<std::string, int64_t> store =
      src.dbSize ? src.dbSize() : std::map<std::string, int64_t>{};
  std::vector<Account> accounts = src.accounts ? src.accounts() : std::vector<Account>{};
  std::map<std::string, SliceCounters> counters = src.slices(namesOf(accounts));
  json u = json::object();
  for (const Account& a : accounts) {
    SliceCounters c = counters[a.Name];
    double cpu = 0;
    auto prev = lastCPU.find(a.Name);
    if (prev != lastCPU.end() && e > 0 && c.cpu >= prev->second)
      cpu = static_cast<double>(c.cpu - prev->second) / (1e9 * e) * 100;
    lastCPU[a.Name] = c.cpu;
    double io = 0;
    auto prevIO = lastIO.find(a.Name);
    if (prevIO != lastIO.end() && e > 0 && c.io >= prevIO->second)
      io = static_cast<double>(c.io - prevIO->second) / e;
    lastIO[a.Name] = c.io;
    auto lookup = [&](const std::map<std::string, int64_t>& m) {
      auto it = m.find(a.Name);
      return it == m.end() ? int64_t{0} : it->second;
    };
    json entry = {{"c", round1(cpu)},
                  {"x", e > 0 ? static_cast<double>(lookup(traffic)) / e : 0.0}};
    // No disk member before the usage collector has measured the account.
    if (auto d = disk.find(a.Name); d != disk.end()) entry["d"] = d->second;
    // No memory member where the service manager has no figure: a chart then says so rather
    // than drawing 0.
    if (c.mem) entry["m"] = *c.mem;
    if (int64_t s = lookup(store); s != 0) entry["s"] = s;
    if (io != 0) entry["i"] = round1(io);
    u[a.Name] = std::move(entry);
  }
  lastAt = now;
  json line = {{"t", now.Unix()}, {"u", std::move(u)}};
  appendLocked(dir, now.Unix(), line.dump());
  pruneLocked(dir, now.Unix(), 30);
  compactLocked(dir, now.Unix(), 2, 3600, kLineLimit, accountMeanLine, compacted);
}

Series Collector::Query(int64_t from, int64_t to, int points) const {
  return query(from, to, points, nullptr);
}

Series Collector::Query(int64_t from, int64_t to, int points, std::string_view only) const {
  const std::string name(only);
  return query(from, to, points, &name);
}

// Sums each sample straight into its bucket (the order of samples does not change a mean), with
// accounts numbered as they are met so that a bucket is a vector, not a map of names. Every
// sample in the range makes its bucket exist, whether or not it holds the account asked for.
Series Collector::query(int64_t from, int64_t to, int points, const std::string* only) const {
  const Buckets bk = bucketsFor(from, to, points, 360);
  std::unordered_map<std::string, size_t> index;
  std::vector<std::string> names;
  std::map<int64_t, std::vector<metricAcc>> buckets;
  auto add = [&](std::vector<metricAcc>& b, std::string_view name, const UserSample& v) {
    auto [it, fresh] = index.try_emplace(std::string(name), names.size());
    if (fresh) names.emplace_back(name);
    if (b.size() <= it->second) b.resize(names.size());
    b[it->second].add(v);
  };
  const bool quick = only != nullptr && searchableName(*only);
  const std::string needle = only ? "\"" + *only + "\":{" : std::string();
  size_t hint = 0;
  Sample slow;
  for (const std::string& path : rangeFiles(dir, from, to, src.now().Unix(), 30)) {
    readDay(path, kLineLimit, [&](std::string_view line) {
      int64_t t = 0;
      if (peekTime(line, t) && (t < from || t > to)) return;
      if (quick) {
        bool found = false;
        UserSample u;
        if (findAccountEntry(line, needle, hint, t, found, u)) {
          std::vector<metricAcc>& b = buckets[bk.Start(t)];
          if (found) add(b, *only, u);
          return;
        }
      } else if (only == nullptr) {
        auto [b, fresh] = buckets.try_emplace(bk.Start(t));
        auto each = [&](std::string_view name, const UserSample& u) { add(b->second, name, u); };
        if (scanAccountLine(line, t, each)) return;
        // Not of the sampler's shape after all: the bucket stays only if the whole decode
        // below finds the sample.
        if (fresh) buckets.erase(b);
      }
      if (!decodeAccountJSON(line, slow) || slow.T < from || slow.T > to) return;
      std::vector<metricAcc>& b = buckets[bk.Start(slow.T)];
      for (const auto& [name, v] : slow.U)
        if (only == nullptr || name == *only) add(b, name, v);
    });
  }
  Series out;
  out.Users = names;
  std::sort(out.Users.begin(), out.Users.end());
  for (const auto& [start, _] : buckets) out.T.push_back(start);
  const double mib = 1048576;
  for (const std::string& name : out.Users) {
    const size_t k = index[name];
    std::vector<double> cpu(out.T.size()), traffic(out.T.size()), store(out.T.size()),
        io(out.T.size());
    // A bucket without the account's sample has no memory or disk figure either, where the
    // other series read 0.
    std::vector<double> mem(out.T.size(), std::nan("")), disk(out.T.size(), std::nan(""));
    size_t i = 0;
    for (const auto& [start, accs] : buckets) {
      if (k < accs.size() && accs[k].n > 0) {
        const metricAcc& a = accs[k];
        cpu[i] = round1(a.c / a.n);
        mem[i] = a.mn > 0 ? round1(a.m / a.mn / mib) : std::nan("");
        disk[i] = a.dn > 0 ? round1(a.d / a.dn / mib) : std::nan("");
        traffic[i] = round1(a.x / a.n / 1024);
        store[i] = round1(a.s / a.n / mib);
        io[i] = round1(a.i / a.n / 1024);
      }
      ++i;
    }
    out.CPU[name] = std::move(cpu);
    out.Mem[name] = std::move(mem);
    out.Disk[name] = std::move(disk);
    out.Traffic[name] = std::move(traffic);
    out.DBStore[name] = std::move(store);
    out.IO[name] = std::move(io);
  }
  return out;
}

}  // namespace panel::metrics
