/*
 * Shows, checks and applies a host's kernel parameters. One table, kParams, drives the form rows,
 * the set of known keys and the stricter value checks. A form page is built by coreParamRows, its
 * answer becomes a map in coreFormSysctl, and applySysctl validates that map, writes it to a
 * drop-in file, loads it with sysctl, saves it to the configuration and reads the values back. The
 * last step decides success, so an error can be returned although the file and the configuration
 * already hold the new values. Row building and applying reach the host's settings through the
 * functions in Host and ApplyDeps, which a caller can replace.
 */
#include "internal/kernel/kernel.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/ledger/ledger.h"
#include "internal/system/system.h"

namespace panel::kernel {
namespace {

// type is "num" for a value of digits alone; a "text" value gets a check chosen by key in
// validSysctlEntry. label must end in "_label", because coreParamRows cuts its last six
// characters.
struct ParamDef {
  const char* key;
  const char* type;
  const char* label;  // catalog key; its explanation is the same with "_explain"
};

// The order here is the order of the form rows. A new key also needs a value in
// stockSysctlDefaults, where a missing one makes coreParamRows throw, and a branch in corePresets,
// which otherwise returns empty presets.
constexpr ParamDef kParams[] = {
    {"net.core.somaxconn", "num", "core.r_somaxconn_label"},
    {"net.core.netdev_max_backlog", "num", "core.r_netdev_label"},
    {"net.core.rmem_max", "num", "core.r_rmem_label"},
    {"net.core.wmem_max", "num", "core.r_wmem_label"},
    {"net.ipv4.tcp_rmem", "text", "core.r_tcprmem_label"},
    {"net.ipv4.tcp_wmem", "text", "core.r_tcpwmem_label"},
    {"net.ipv4.tcp_max_syn_backlog", "num", "core.r_synbacklog_label"},
    {"net.ipv4.tcp_max_tw_buckets", "num", "core.r_twbuckets_label"},
    {"net.ipv4.tcp_fin_timeout", "num", "core.r_fintimeout_label"},
    {"net.ipv4.tcp_congestion_control", "text", "core.r_cong_label"},
    {"net.core.default_qdisc", "text", "core.r_qdisc_label"},
    {"net.netfilter.nf_conntrack_max", "num", "core.r_conntrack_label"},
};

constexpr std::string_view kCongestion = "net.ipv4.tcp_congestion_control";
constexpr std::string_view kConntrackMax = "net.netfilter.nf_conntrack_max";

// An unreadable file gives the same empty string as a blank one.
std::string readTrimmed(const std::string& path) {
  auto text = base::ReadFile(path);
  return text ? std::string(base::TrimSpace(*text)) : std::string();
}

// The cast matters: isdigit is undefined for a negative char. Signs, blanks and an empty string
// are refused.
bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

// Accepts names such as "fq_codel"; capitals, blanks and hyphens fail.
bool isName(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::islower(static_cast<unsigned char>(c)) ||
           std::isdigit(static_cast<unsigned char>(c)) || c == '_';
  });
}

// Dots must separate non-empty parts, so ".net" and "net..core" are refused. Blanks, "=" and line
// breaks are refused too, which keeps a key from altering the shape of its line in the drop-in.
bool isSysctlName(std::string_view key) {
  if (key.empty() || key.front() == '.' || key.back() == '.' || key.find("..") != key.npos)
    return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

std::string clampStr(int64_t v, int64_t lo, int64_t hi) {
  return std::to_string(std::clamp(v, lo, hi));
}

// The words of a value with one blank between them, as sysctl prints a vector with tabs.
std::string oneSpaced(std::string_view v) {
  return fmt::format("{}", fmt::join(base::Fields(v), " "));
}

}  // namespace

// Returns the second word of the "MemTotal:" line, which is in kB, or 0 when the file or the
// number cannot be read.
int64_t ramKB(const std::string& meminfo) {
  auto text = base::ReadFile(meminfo);
  if (!text) return 0;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("MemTotal:")) continue;
    std::vector<std::string> f = base::Fields(line);
    // Any number of up to 18 digits fits in an int64_t, so stoll below cannot throw.
    if (f.size() < 2 || !isDigits(f[1]) || f[1].size() > 18) return 0;
    return std::stoll(f[1]);
  }
  return 0;
}

// A failed command and an empty value both give "". Vectors arrive separated by tabs, which
// validSysctlEntry refuses as control characters, so they are turned into blanks here.
std::string sysctlNow(std::string_view key) {
  auto out = system::RunOutput("sysctl", {"-n", std::string(key)});
  if (!out) return "";
  std::string v = *out;
  std::replace(v.begin(), v.end(), '\t', ' ');
  return std::string(base::TrimSpace(v));
}

// Either file will do. The first has to be readable, while stat needs only that the second exists.
bool conntrackLoaded(const std::string& proc) {
  if (std::ifstream(proc + "/net/nf_conntrack").good()) return true;
  struct stat st {};
  return ::stat((proc + "/sys/net/netfilter/nf_conntrack_max").c_str(), &st) == 0;
}

std::string kernelRelease(const std::string& path) { return readTrimmed(path); }

// No pattern is expanded: the path is tried as it stands and then with the suffixes of compressed
// modules.
bool fileExistsGlob(const std::string& path) {
  for (const char* ext : {"", ".zst", ".xz", ".gz"}) {
    struct stat st {};
    if (::stat((path + ext).c_str(), &st) == 0) return true;
  }
  return false;
}

// Goes from the surest sign to the weakest: the running kernel already offers bbr, modprobe finds
// the module in a dry run that loads nothing, or the module file exists for the running release.
bool bbrAvailable() {
  if (sysctlNow("net.ipv4.tcp_available_congestion_control").find("bbr") != std::string::npos)
    return true;
  if (system::RunOutput("modprobe", {"-n", "tcp_bbr"})) return true;
  return fileExistsGlob("/lib/modules/" + kernelRelease() + "/kernel/net/ipv4/tcp_bbr.ko");
}

// The last resort for the default shown in a row, used when no value of the host was captured.
const SysctlMap& stockSysctlDefaults() {
  static const SysctlMap stock = {
      {"net.core.somaxconn", "4096"},
      {"net.core.netdev_max_backlog", "1000"},
      {"net.core.rmem_max", "212992"},
      {"net.core.wmem_max", "212992"},
      {"net.ipv4.tcp_rmem", "4096 131072 6291456"},
      {"net.ipv4.tcp_wmem", "4096 16384 4194304"},
      {"net.ipv4.tcp_max_syn_backlog", "512"},
      {"net.ipv4.tcp_max_tw_buckets", "32768"},
      {"net.ipv4.tcp_fin_timeout", "60"},
      {"net.ipv4.tcp_congestion_control", "cubic"},
      {"net.core.default_qdisc", "fq_codel"},
      {"net.netfilter.nf_conntrack_max", "262144"},
  };
  return stock;
}

const std::vector<std::string>& coreKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const ParamDef& p : kParams) out.emplace_back(p.key);
    return out;
  }();
  return keys;
}

// Builds a new set on every call. The transparent comparator allows lookups by string_view without
// making a string.
std::set<std::string, std::less<>> knownCoreKeys() {
  return {coreKeys().begin(), coreKeys().end()};
}

// The memory-based values for 4 GiB (ram = 4194304): R is 4294967296 and M is 4096. B is R / 512 =
// 8388608, just at its lower limit, and H is R / 128 = 33554432. The tw_buckets presets become
// 65536, 131072 and 262144, those for conntrack 131072, 262144 and 524288. An unknown key gets
// empty presets.
Presets corePresets(std::string_view key, int64_t ram, bool bbr) {
  const int64_t R = ram * 1024;
  // At least 1, so the products for tw_buckets stay above zero when the memory size is unknown.
  const int64_t M = std::max<int64_t>(ram / 1024, 1);
  const std::string B = clampStr(R / 512, 8388608, 16777216);
  const std::string H = clampStr(R / 128, 16777216, 67108864);
  const std::string cong = bbr ? "bbr" : "cubic";
  if (key == "net.core.somaxconn") return {"1024", "16384", "65535"};
  if (key == "net.core.netdev_max_backlog") return {"1000", "8192", "16384"};
  if (key == "net.core.rmem_max" || key == "net.core.wmem_max") return {"8388608", B, H};
  if (key == "net.ipv4.tcp_rmem")
    return {"4096 87380 8388608", "4096 131072 " + B, "4096 262144 " + H};
  if (key == "net.ipv4.tcp_wmem")
    return {"4096 16384 8388608", "4096 32768 " + B, "4096 65536 " + H};
  if (key == "net.ipv4.tcp_max_syn_backlog") return {"1024", "8192", "32768"};
  if (key == "net.ipv4.tcp_max_tw_buckets")
    return {"65536", std::to_string(M * 32), std::to_string(M * 64)};
  if (key == "net.ipv4.tcp_fin_timeout") return {"60", "30", "15"};
  // Without bbr all three presets are cubic, so no preset asks for an algorithm the host lacks.
  if (key == kCongestion) return {"cubic", cong, cong};
  if (key == "net.core.default_qdisc") return {"fq_codel", "fq", "fq"};
  if (key == kConntrackMax)
    return {std::to_string(R / 32768), std::to_string(R / 16384), std::to_string(R / 8192)};
  return {};
}

Host Host::Real() {
  // The kernel:: prefix is needed: inside Host the bare names would find the members being filled
  // in.
  return {.ramKB = [] { return kernel::ramKB(); },
          .sysctlNow = [](std::string_view key) { return kernel::sysctlNow(key); },
          .bbrAvailable = [] { return kernel::bbrAvailable(); },
          .conntrackLoaded = [] { return kernel::conntrackLoaded(); }};
}

// Besides building rows, this may write to the configuration: the first call on a host with
// nothing applied records the current values as its defaults.
CoreRows coreParamRows(const Translate& t, config::Store& cfg, const Host& host) {
  CoreRows out;
  const int64_t ram = host.ramKB();
  out.BBR = host.bbrAvailable();
  out.Conntrack = host.conntrackLoaded();
  // Holding the snapshot keeps the reference below valid even after the update further down
  // replaces the configuration.
  std::shared_ptr<const config::Config> c = cfg.Get();
  const SysctlMap& applied = c->Kernel.Sysctl;
  for (const ParamDef& p : kParams) {
    CoreParamRow row;
    row.Key = p.key;
    row.Type = p.type;
    row.Label = t(p.label);
    std::string explain(p.label);
    // Swaps the six characters of "_label", so "core.r_rmem_label" becomes "core.r_rmem_explain".
    explain.replace(explain.size() - 6, 6, "_explain");
    row.Explain = t(explain);
    auto it = applied.find(row.Key);
    // A saved value wins over the live one, so a row shows what was asked for even where the host
    // differs.
    row.Cur = it != applied.end() ? it->second : host.sysctlNow(row.Key);
    Presets pr = corePresets(row.Key, ram, out.BBR);
    row.Cons = pr.Cons;
    row.Bal = pr.Bal;
    row.High = pr.High;
    if (row.Key == kCongestion && !out.BBR) row.Explain += " " + t("core.r_cong_nobbr");
    if (row.Key == kConntrackMax && !out.Conntrack) {
      row.Disabled = true;
      row.Note = t("core.r_conntrack_note");
    }
    // "net.ipv4.tcp_rmem" becomes "k_net_ipv4_tcp_rmem". coreFormSysctl takes the name from the
    // same rows, so the two cannot drift apart.
    row.Field = "k_" + row.Key;
    std::replace(row.Field.begin(), row.Field.end(), '.', '_');
    out.Rows.push_back(std::move(row));
  }
  // With nothing applied, every Cur came from the host, which is what makes it fit to be kept as a
  // default. Once some defaults are stored they are not captured again. Unreadable values are left
  // out and fall back to the stock ones.
  if (applied.empty() && cfg.Get()->Kernel.Defaults.empty()) {
    SysctlMap captured;
    for (const CoreParamRow& r : out.Rows)
      if (!r.Cur.empty()) captured[r.Key] = r.Cur;
    base::Ignore(cfg.Update([&](config::Config& all) { all.Kernel.Defaults = captured; }));
  }
  // Fetched again because the snapshot above predates the capture.
  std::shared_ptr<const config::Config> now = cfg.Get();
  for (CoreParamRow& r : out.Rows) {
    auto d = now->Kernel.Defaults.find(r.Key);
    r.Def = d != now->Kernel.Defaults.end() && !d->second.empty() ? d->second
                                                                  : stockSysctlDefaults().at(r.Key);
  }
  return out;
}

// Keys outside the table have no field in the form, so they are carried over from the
// configuration first; otherwise saving the form would drop them. A blank field leaves its key out
// of the result, and a disabled row is skipped whatever the form sends.
SysctlMap coreFormSysctl(const std::function<std::string(std::string_view)>& formValue,
                         config::Store& cfg, const Host& host) {
  SysctlMap out;
  auto known = knownCoreKeys();
  for (const auto& [k, v] : cfg.Get()->Kernel.Sysctl)
    if (!known.contains(k)) out[k] = v;
  // The labels are not used here, so the translation just returns its key.
  CoreRows rows = coreParamRows([](std::string_view k) { return std::string(k); }, cfg, host);
  for (const CoreParamRow& r : rows.Rows) {
    if (r.Disabled) continue;
    std::string v(base::TrimSpace(formValue(r.Field)));
    if (!v.empty()) out[r.Key] = v;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> coreExtraKV(const config::Config& c) {
  auto known = knownCoreKeys();
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : c.Kernel.Sysctl)  // a std::map: already in byte order
    if (!known.contains(k)) out.emplace_back(k, v);
  return out;
}

// Reads "key = value" lines and skips blank lines, comments and lines without "=". A repeated key
// keeps its last value, and an empty value is kept.
SysctlMap parseSysctl(std::string_view text) {
  SysctlMap out;
  size_t start = 0;
  // start may equal the size after a final newline: for "a=1\n" the second pass sees an empty line
  // at 4 and then ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = base::TrimSpace(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // The first "=" splits the line, so further ones belong to the value.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(base::TrimSpace(line.substr(0, eq)));
    if (key.empty()) continue;
    out[key] = std::string(base::TrimSpace(line.substr(eq + 1)));
  }
  return out;
}

// Keys outside the table need just a well-formed name and a value free of control characters.
// Known keys are checked by type as well, except that an empty value passes.
base::Result<void> validSysctlEntry(std::string_view key, std::string_view value) {
  auto bad = [&] {
    return base::Err("invalid sysctl entry {}",
                     base::Quote(std::string(key) + " = " + std::string(value)));
  };
  if (!isSysctlName(key)) return bad();
  // A line break in a value would start another setting in the drop-in.
  for (char c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return bad();
  if (!knownCoreKeys().contains(key) || value.empty()) return {};
  // Cannot miss, since the known keys are taken from this same table.
  auto it = std::find_if(std::begin(kParams), std::end(kParams),
                         [&](const ParamDef& p) { return key == p.key; });
  if (std::string_view(it->type) == "num") return isDigits(value) ? base::Result<void>() : bad();
  if (key == kCongestion || key == "net.core.default_qdisc")
    return isName(value) ? base::Result<void>() : bad();
  // tcp_rmem and tcp_wmem: three numbers.
  std::vector<std::string> f = base::Fields(value);
  if (f.size() != 3 ||
      !std::all_of(f.begin(), f.end(), [](const std::string& n) { return isDigits(n); }))
    return bad();
  return {};
}

// The returned functions refer to cfg, which must outlive them. Save replaces the whole saved map
// and does not merge into it.
ApplyDeps ApplyDeps::Host(config::Store& cfg) {
  ApplyDeps d;
  d.Read = [](std::string_view key) { return sysctlNow(key); };
  d.Run = [](const std::string& name, const std::vector<std::string>& args) {
    system::Output o = system::RunOutputFull(name, args);
    return std::pair<std::string, base::Result<void>>(o.text, o.err);
  };
  d.Save = [&cfg](const SysctlMap& m) {
    return cfg.Update([&](config::Config& c) { c.Kernel.Sysctl = m; });
  };
  d.Track = [](const std::vector<std::string>& files) {
    ledger::Entry e;
    e.Component = std::string(kLedgerComponent);
    e.Files = files;
    base::Ignore(ledger::Record(e));
  };
  return d;
}

// The map is sorted, so the same values give the same text whatever order they were set in.
std::string dropInText(const SysctlMap& values) {
  std::string text = std::string(kDropInHeader) + "\n";
  for (const auto& [k, v] : values) text += fmt::format("{} = {}\n", k, v);
  return text;
}

// Picks the keys out of sysctl's messages, in order of first mention and without repeats. Lines of
// other forms are ignored.
std::vector<std::string> refusedKeys(std::string_view output) {
  std::vector<std::string> out;
  auto add = [&](std::string key) {
    if (!key.empty() && std::find(out.begin(), out.end(), key) == out.end())
      out.push_back(std::move(key));
  };
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    // "sysctl: cannot stat /proc/sys/net/core/nope: No such file or directory"
    if (size_t at = line.find("/proc/sys/");
        at != line.npos && line.find("cannot stat") != line.npos) {
      // Skips the ten characters of "/proc/sys/"; "net/core/nope" then becomes "net.core.nope",
      // the form the keys of the map have.
      std::string_view rest = line.substr(at + 10);
      std::string key(rest.substr(0, rest.find(':')));
      std::replace(key.begin(), key.end(), '/', '.');
      add(std::move(key));
      continue;
    }
    // sysctl: setting key "net.core.somaxconn": Invalid argument
    if (size_t at = line.find("setting key \""); at != line.npos) {
      std::string_view rest = line.substr(at + 13);
      add(std::string(rest.substr(0, rest.find('"'))));
      continue;
    }
    // sysctl: permission denied on key "kernel.x" / sysctl: unknown key "x"
    for (std::string_view marker : {"on key \"", "unknown key \""}) {
      if (size_t at = line.find(marker); at != line.npos) {
        std::string_view rest = line.substr(at + marker.size());
        add(std::string(rest.substr(0, rest.find('"'))));
        break;
      }
    }
  }
  return out;
}

// Every entry is checked before anything is written, so one bad value leaves the host untouched.
// Later failures do not undo earlier steps.
base::Result<void> applySysctl(const SysctlMap& values, base::Writer& log, const ApplyDeps& d) {
  for (const auto& [k, v] : values) TRY(validSysctlEntry(k, v));
  std::vector<std::string> written;
  auto writeLine = [&log](std::string_view s) { base::Ignore(log.Write(std::string(s) + "\n")); };
  // Runs the command as a transient systemd unit: --pipe brings its output back and --collect
  // discards the unit even if it failed. The output goes to the log, ended by a newline so that
  // the next line starts cleanly.
  auto run = [&](const std::vector<std::string>& args) {
    auto [out, err] = d.Run("systemd-run", args);
    if (!out.empty()) base::Ignore(log.Write(out.back() == '\n' ? out : out + "\n"));
    return std::pair<std::string, base::Result<void>>(out, err);
  };
  // Comes before the drop-in is loaded, so that the kernel can already offer bbr when sysctl asks
  // for it. A failed load is just logged, as the comparison at the end reports it if bbr is not in
  // effect.
  if (auto it = values.find(std::string(kCongestion)); it != values.end() && it->second == "bbr") {
    writeLine("==> loading tcp_bbr module");
    if (auto [out, loaded] = run({"--pipe", "--quiet", "--collect", "modprobe", "tcp_bbr"});
        !loaded) {
      writeLine(
          fmt::format("!! tcp_bbr could not be loaded on this host: {}", loaded.error().message()));
    }
    if (base::WriteFileAtomic(d.BBRModules, "tcp_bbr\n", 0644)) written.push_back(d.BBRModules);
  }
  TRY(base::WriteFileAtomic(d.DropIn, dropInText(values), 0644));
  written.push_back(d.DropIn);
  if (d.Track) d.Track(written);
  writeLine(fmt::format("==> wrote {} ({} keys)", d.DropIn, values.size()));
  auto [out, loaded] = run({"--pipe", "--quiet", "--collect", "sysctl", "-p", d.DropIn});
  std::vector<std::string> refused = refusedKeys(out);
  if (!loaded)
    writeLine(fmt::format("!! some keys may not have applied: {}", loaded.error().message()));
  // Saved even when sysctl refused some keys, so the configuration matches the file just written.
  if (d.Save) base::Ignore(d.Save(values));
  // What the host holds now decides, not the absence of an error: a module that would not load
  // leaves the old congestion control in place without sysctl saying a word.
  std::vector<std::string> problems;
  if (!refused.empty())
    problems.push_back(fmt::format("sysctl refused {}", fmt::join(refused, ", ")));
  std::vector<std::string> off;
  for (const auto& [k, v] : values) {
    // Refused keys are already reported, and an empty value gives nothing to compare.
    if (v.empty() || !d.Read || std::find(refused.begin(), refused.end(), k) != refused.end())
      continue;
    // Both sides are reduced to single blanks, so a vector printed with tabs equals one typed with
    // several spaces.
    std::string now = oneSpaced(d.Read(k));
    if (now == oneSpaced(v)) continue;
    // For example "net.ipv4.tcp_congestion_control is cubic (asked bbr)", followed by the
    // algorithms the kernel offers.
    std::string line = fmt::format("{} is {} (asked {})", k, now.empty() ? "unreadable" : now, v);
    if (k == kCongestion)
      line += fmt::format("; the kernel offers {}",
                          d.Read("net.ipv4.tcp_available_congestion_control"));
    writeLine("!! not in effect: " + line);
    off.push_back(std::move(line));
  }
  if (!off.empty())
    problems.push_back(fmt::format("not in effect on this host: {}", fmt::join(off, "; ")));
  if (!problems.empty()) return base::Err("{}", fmt::join(problems, "; "));
  writeLine("==> done");
  return {};
}

// Changes or adds one key in a copy and applies the whole map. applied must hold all the settings
// to keep, because the drop-in is written anew and a key absent from the map disappears from it.
base::Result<void> setSysctlKey(const SysctlMap& applied, std::string_view key,
                                std::string_view value, base::Writer& log, const ApplyDeps& d) {
  SysctlMap values = applied;
  values[std::string(key)] = std::string(value);
  return applySysctl(values, log, d);
}

}  // namespace panel::kernel
