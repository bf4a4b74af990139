/*
 * Builds the listening-port table by running ss once for TCP and once for UDP, turning output
 * lines into rows, then classifying and sorting the joined rows. listeningPorts drives it:
 * parseSSListening cuts a line into address, port and process and looks that process up under
 * procRoot, and classifyPort then holds each row against the firewall entries of its own protocol.
 * The functions share no mutable state. Text that does not parse ends as an empty string, a dash
 * or 0, or drops its line, and raises no error.
 */
#include "internal/netports/netports.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ranges>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/system/proc.h"
#include "internal/system/system.h"

namespace panel::netports {
namespace {

constexpr std::string_view kNoProcess = "\u2014";

// The whole text as a decimal number; 0 when it is not one.
int64_t portNumber(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars reports success even when it stops early, so the end check is what turns "80a" into
  // 0. An overflowing number fails through ec.
  return ec == std::errc() && end == s.data() + s.size() ? n : 0;
}

std::string pidDir(const std::string& procRoot, int64_t pid) {
  return procRoot + "/" + std::to_string(pid);
}

bool isLoopback(std::string_view addr) { return addr.starts_with("127.") || addr == "::1"; }

}  // namespace

std::pair<std::string, std::string> splitHostPort(std::string_view word) {
  // An IPv6 address has colons of its own, so only the last one separates the port: "[::1]:631"
  // gives "[::1]" and "631", and the brackets come off below.
  size_t colon = word.rfind(':');
  if (colon == std::string_view::npos) return {std::string(word), ""};
  std::string_view host = word.substr(0, colon);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  return {std::string(host), std::string(word.substr(colon + 1))};
}

std::pair<std::string, int64_t> ssProcess(std::string_view line) {
  constexpr std::string_view marker = "users:((\"";
  size_t at = line.find(marker);
  if (at == std::string_view::npos) return {std::string(kNoProcess), 0};
  std::string_view rest = line.substr(at + marker.size());
  size_t quote = rest.find('"');
  std::string name(quote == std::string_view::npos ? kNoProcess : rest.substr(0, quote));
  int64_t pid = 0;
  if (size_t p = rest.find("pid="); p != std::string_view::npos) {
    std::string_view digits = rest.substr(p + 4);
    // The id ends at a comma or parenthesis: "77,fd=4)..." becomes "77". With neither present, the
    // rest of the line goes to portNumber.
    digits = digits.substr(0, digits.find_first_of(",)"));
    pid = portNumber(digits);
  }
  return {name, pid};
}

std::string procUnit(int64_t pid, const std::string& procRoot) {
  auto text = base::ReadFile(pidDir(procRoot, pid) + "/cgroup");
  if (!text) return "";
  for (auto part : std::views::split(std::string_view(*text), '\n')) {
    std::string_view line(part.begin(), part.end());
    // Slices nest, so the last ".slice/" counts: "/user.slice/user-0.slice/session-3.scope/sub"
    // leaves "session-3.scope/sub", and the cut at the next slash drops "sub".
    size_t slice = line.rfind(".slice/");
    if (slice == std::string_view::npos) continue;
    std::string_view unit = line.substr(slice + 7);
    unit = unit.substr(0, unit.find('/'));
    if (unit.ends_with(".service") || unit.ends_with(".scope")) return std::string(unit);
  }
  return "";
}

std::vector<PortRow> parseSSListening(std::string_view out, std::string_view proto,
                                      const std::string& procRoot) {
  std::vector<PortRow> rows;
  for (auto part : std::views::split(out, '\n')) {
    std::string_view line(part.begin(), part.end());
    std::vector<std::string> words = base::Fields(line);
    // The fourth word is the local address with its port; the check keeps words[3] in bounds and
    // also drops blank lines.
    if (words.size() < 4) continue;
    auto [host, port] = splitHostPort(words[3]);
    if (port.empty()) continue;
    PortRow r;
    r.Proto = std::string(proto);
    r.Address = host;
    r.Port = port;
    std::tie(r.Process, r.PID) = ssProcess(line);
    // Id 0 means ss named no process, so there is no directory to read and Exe and Unit stay
    // empty.
    if (r.PID >= 1) {
      r.Exe = system::ProcessProgram(pidDir(procRoot, r.PID));
      r.Unit = procUnit(r.PID, procRoot);
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

bool portInOpenRanges(std::string_view port, const std::set<std::string>& open) {
  int64_t n = portNumber(port);
  if (n == 0) return false;
  for (std::string_view entry : open) {
    size_t dash = entry.find('-');
    // Single ports are skipped here because classifyPort finds them by exact text in the set.
    if (dash == std::string_view::npos) continue;
    int64_t lo = portNumber(entry.substr(0, dash)), hi = portNumber(entry.substr(dash + 1));
    if (lo > 0 && hi >= lo && n >= lo && n <= hi) return true;
  }
  return false;
}

std::set<std::string> fwOpenPortSet(const std::vector<std::string>& entries) {
  return {entries.begin(), entries.end()};
}

PortClass classifyPort(std::string_view address, std::string_view port, bool fwActive,
                       const std::set<std::string>& open) {
  // Loopback is decided before the firewall is considered, so an open port or an inactive firewall
  // cannot make it "exposed".
  if (isLoopback(address)) return {"Loopback", "local"};
  bool any = address == "0.0.0.0" || address == "*" || address == "[::]" || address == "::";
  PortClass c{any ? "All IPs" : std::string(address), "filtered"};
  if (!fwActive || open.count(std::string(port)) || portInOpenRanges(port, open))
    c.Exposure = "exposed";
  return c;
}

std::vector<PortRow> listeningPorts(const FirewallOpen& fw, const std::string& procRoot) {
  std::vector<PortRow> rows =
      parseSSListening(system::RunOutputFull("ss", {"-H", "-ltnp"}).text, "tcp", procRoot);
  std::vector<PortRow> udp =
      parseSSListening(system::RunOutputFull("ss", {"-H", "-lunp"}).text, "udp", procRoot);
  rows.insert(rows.end(), udp.begin(), udp.end());
  std::set<std::string> tcpOpen = fwOpenPortSet(fw.TCP), udpOpen = fwOpenPortSet(fw.UDP);
  for (PortRow& r : rows) {
    PortClass c = classifyPort(r.Address, r.Port, fw.Active, r.Proto == "udp" ? udpOpen : tcpOpen);
    r.Scope = c.Scope;
    r.Exposure = c.Exposure;
  }
  // Ports compare as numbers, since as text "443" would come before "80".
  std::stable_sort(rows.begin(), rows.end(), [](const PortRow& a, const PortRow& b) {
    if (a.Proto != b.Proto) return a.Proto < b.Proto;
    return portNumber(a.Port) < portNumber(b.Port);
  });
  return rows;
}

}  // namespace panel::netports
