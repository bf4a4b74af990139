/*
 * Finds out how the host runs its SSH server and which ports it serves, by running systemctl, ss
 * and sshd through a Runner and by reading the configuration files. Fetching and parsing are kept
 * apart: parseEffective, listenerPorts, parseListenStream and configArgument work on plain text.
 * sshRealPorts joins the live listeners with the ports of the socket unit and the files. A failed
 * command counts as "no ports" there, while sshEffective and sshTestConfig hand the error to the
 * caller.
 */
#include "internal/sshd/probes.h"

#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/system/proc.h"

namespace panel::sshd {
namespace {

// The whole text must be the number: "22x", " 22" and an overflowing value fail. A minus sign is
// accepted, so callers check the range themselves. Use out only after true, since "22x" has
// already stored 22 in it.
bool parseInt(std::string_view s, int& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

constexpr std::string_view kDaemon = "/usr/sbin/sshd";

// The processes of the "users:((...))" column of an "ss -p" line, each written
// ("name",pid=N,fd=N). A name is a process's own choice of up to 15 bytes, too short to write
// a whole entry of its own: so a line is read only where every entry and the list's end follow
// each other exactly, and a name holding a quote and a made-up pid spoils its own line.
std::vector<std::pair<std::string, int>> holders(std::string_view line) {
  size_t at = line.find("users:((");
  if (at == std::string_view::npos) return {};
  // The marker has eight characters and seven are skipped, so rest starts at the "(" that opens
  // the first entry.
  std::string_view rest = line.substr(at + 7);
  // Takes the leading run of digits off rest, whether or not it fits an int. Without a digit the
  // run is empty and parseInt refuses it; a sign never gets through.
  auto number = [&](int& out) {
    size_t end = std::min(rest.find_first_not_of("0123456789"), rest.size());
    bool ok = parseInt(rest.substr(0, end), out);
    rest.remove_prefix(end);
    return ok;
  };
  std::vector<std::pair<std::string, int>> out;
  for (;;) {
    // Each round consumes one entry such as ("sshd",pid=10,fd=3). After it, ")" ends the list and
    // "," leads to the next entry. Any other text returns an empty list, which also discards the
    // entries read so far.
    if (!rest.starts_with("(\"")) return {};
    size_t close = rest.find('"', 2);
    if (close == std::string_view::npos) return {};
    std::string name(rest.substr(2, close - 2));
    rest.remove_prefix(close + 1);
    int pid = 0, fd = 0;
    if (!rest.starts_with(",pid=")) return {};
    rest.remove_prefix(5);
    if (!number(pid) || !rest.starts_with(",fd=")) return {};
    rest.remove_prefix(4);
    if (!number(fd) || !rest.starts_with(")")) return {};
    rest.remove_prefix(1);
    out.emplace_back(std::move(name), pid);
    if (rest.starts_with(")")) return out;
    if (!rest.starts_with(",")) return {};
    rest.remove_prefix(1);
  }
}

}  // namespace

const Runner& hostRunner() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid for the default arguments that use it.
  static const Runner run = [](std::string_view name, const std::vector<std::string>& args) {
    return system::RunOutputFull(name, args);
  };
  return run;
}

Mode sshDetectMode(const Runner& run) {
  Mode m;
  for (const char* name : {"ssh", "sshd"}) {
    std::string unit = std::string(name) + ".service";
    // The unit's name in the output decides, not the exit status. "ssh" is tried first and wins
    // where both are listed; with neither, the defaults of Mode stay.
    if (run("systemctl", {"list-unit-files", unit}).text.find(unit) != std::string::npos) {
      m.serviceUnit = name;
      m.installed = true;
      break;
    }
  }
  for (const char* unit : {"ssh.socket", "sshd.socket"}) {
    // The whole word is compared because "inactive" contains "active". An active socket marks the
    // server installed even if no service unit was found.
    if (base::TrimSpace(run("systemctl", {"is-active", unit}).text) == "active") {
      m.socketUnit = unit;
      m.socketActivated = true;
      m.installed = true;
      break;
    }
  }
  return m;
}

std::map<std::string, std::string> parseEffective(std::string_view text) {
  std::map<std::string, std::string> out;
  for (std::string_view raw : base::Lines(text)) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) {
      out[base::ToLower(line)] = "";
    } else {
      out[base::ToLower(line.substr(0, sp))] = std::string(base::TrimSpace(line.substr(sp + 1)));
    }
  }
  return out;
}

base::Result<std::map<std::string, std::string>> sshEffective(const Runner& run) {
  system::Output out = run("sshd", {"-T"});
  // The output also carries sshd's error text, so after a failure it must not be parsed as
  // settings.
  if (!out.err) return base::Err(out.err.error());
  return parseEffective(out.text);
}

int portOfAddr(std::string_view addr) {
  // The last colon is the one before the port, also in an IPv6 address: "[::]:22" gives 22.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return 0;
  int port = 0;
  if (!parseInt(addr.substr(colon + 1), port) || port < 1 || port > 65535) return 0;
  return port;
}

std::vector<int> sortedUniqInts(std::vector<int> list) {
  // unique drops only neighbouring repeats, so sorting has to come first: {2222, 22, 22} becomes
  // {22, 2222}.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

bool hostDaemon(std::string_view name, int pid) {
  if (name == "systemd") return pid == 1;
  if (name != "sshd" || pid <= 1) return false;
  std::string proc = "/proc/" + std::to_string(pid);
  if (system::ProcessProgram(proc) != kDaemon) return false;
  auto ids = system::ReadProcessUIDs(proc);
  // All four user ids must be root's, so a program an account started that merely gained an
  // effective id of 0 is refused. Ids that can't be read refuse it too.
  return ids && ids->real == 0 && ids->effective == 0 && ids->saved == 0 && ids->filesystem == 0;
}

std::vector<int> listenerPorts(std::string_view ssOutput, const std::vector<std::string>& names,
                               const ListenerCheck& trusted) {
  std::vector<int> ports;
  for (std::string_view line : base::Lines(ssOutput)) {
    std::vector<std::string> fields = base::Fields(line);
    // The local address is the fourth column of ss output, after the state and the two queue
    // sizes.
    if (fields.size() <= 3) continue;
    int port = portOfAddr(fields[3]);
    if (port <= 0) continue;
    bool kept = false;
    for (const auto& [name, pid] : holders(line)) {
      // One accepted holder is enough, and the port is added once for the line however many
      // processes share the socket.
      kept = kept ||
             (std::find(names.begin(), names.end(), name) != names.end() && trusted(name, pid));
    }
    if (kept) ports.push_back(port);
  }
  return ports;
}

std::vector<int> sshLivePorts(const Runner& run, const ListenerCheck& trusted) {
  system::Output out = run("ss", {"-H", "-tlnp"});
  if (!out.err) return {};
  return listenerPorts(out.text, {"sshd", "systemd"}, trusted);
}

std::vector<int> parseListenStream(std::string_view unitText) {
  std::vector<int> ports;
  for (std::string_view raw : base::Lines(unitText)) {
    std::string_view line = base::TrimSpace(raw);
    if (!line.starts_with("ListenStream=")) continue;
    std::string_view value = base::TrimSpace(line.substr(13));
    // An empty assignment resets the list, as in systemd: 22, then empty, then 2222 leaves just
    // 2222.
    if (value.empty()) {
      ports.clear();
      continue;
    }
    if (int p = portOfAddr(value); p > 0) ports.push_back(p);
  }
  return ports;
}

std::vector<int> sshSocketListenPorts(const Runner& run) {
  for (const char* unit : {"ssh.socket", "sshd.socket"}) {
    system::Output out = run("systemctl", {"cat", unit});
    // A unit that can't be shown, or that yields no port, passes the question to the next one; the
    // two are never merged.
    if (!out.err) continue;
    if (auto ports = parseListenStream(out.text); !ports.empty()) return ports;
  }
  return {};
}

std::optional<std::string> configArgument(std::string_view line, std::string_view key) {
  constexpr std::string_view kBlanks = " \t\r";
  auto skipBlanks = [&] {
    line.remove_prefix(std::min(line.find_first_not_of(kBlanks), line.size()));
  };
  skipBlanks();
  // Ending the keyword at a blank or "=" splits "port=2201" correctly, and comparing the whole
  // word keeps "PortX" from matching "port".
  size_t end = std::min(line.find_first_of(" \t\r="), line.size());
  if (line.empty() || line.front() == '#' || !base::EqualFold(line.substr(0, end), key))
    return std::nullopt;
  line.remove_prefix(end);
  skipBlanks();
  if (!line.empty() && line.front() == '=') {
    line.remove_prefix(1);
    skipBlanks();
  }
  if (!line.empty() && line.front() == '"') {
    size_t close = line.find('"', 1);
    // Without a closing quote the argument runs to the end of the line.
    return std::string(line.substr(1, close == std::string_view::npos ? line.npos : close - 1));
  }
  return std::string(line.substr(0, line.find_first_of(kBlanks)));
}

std::vector<int> sshConfigPorts() {
  std::vector<std::string> files = {kMainConfig};
  glob_t g{};
  // glob returns the names sorted, which gives the drop-ins their order. It fails when nothing
  // matches, and the zeroed g keeps the globfree below valid then too.
  if (::glob((std::string(kDropInDir) + "/*.conf").c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) files.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  std::vector<int> ports;
  for (const std::string& f : files) {
    auto text = base::ReadFile(f);
    if (!text) continue;
    for (std::string_view raw : base::Lines(*text)) {
      auto arg = configArgument(raw, "port");
      int p = 0;
      if (arg && parseInt(*arg, p) && p >= 1 && p <= 65535) ports.push_back(p);
    }
  }
  return ports;
}

std::vector<int> sshRealPorts(const Runner& run, const ListenerCheck& trusted) {
  std::vector<int> live = sshLivePorts(run, trusted);
  std::vector<int> configured = sshSocketListenPorts(run);
  for (int p : sshConfigPorts()) configured.push_back(p);
  std::vector<int> both;
  // With 22 and 2222 live and 22 configured the answer is 22. If no live port is configured, all
  // live ones count.
  for (int p : live)
    if (std::find(configured.begin(), configured.end(), p) != configured.end()) both.push_back(p);
  if (!both.empty()) return sortedUniqInts(both);
  if (!live.empty()) return sortedUniqInts(live);
  if (!configured.empty()) return sortedUniqInts(configured);
  return {22};
}

base::Result<void> sshTestConfig(const Runner& run) {
  system::Output out = run("sshd", {"-t"});
  if (out.err) return {};
  std::string_view msg = base::TrimSpace(out.text);
  // sshd's own text names the file and line, so it is preferred; the runner's error serves when
  // sshd printed nothing.
  if (!msg.empty()) return base::Err(base::Error(std::string(msg)));
  return base::Err(out.err.error());
}

}  // namespace panel::sshd
