#pragma once
// Test support for the apply: host commands that start and reload the real daemons directly
// (there is no service manager inside the test sandbox), and small helpers around them.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/io.h"
#include "internal/system/system.h"
#include "internal/webrender/apply.h"
#include "internal/webrender/sandbox_testing.h"

namespace panel::webrender::testing {

// The output of a shell command line (standard error dropped).
inline std::string Sh(const std::string& line) {
  std::string out;
  FILE* p = ::popen((line + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// What curl gets for http(s)://127.0.0.1:port/ with the Host header, sent from the address
// from (another loopback address, so that a log can tell the client from a proxy).
// With TLS the name also goes in the handshake (SNI), as a browser sends it.
inline std::string Curl(const std::string& host, int port = 80, bool tls = false,
                        const std::string& from = "127.0.0.1") {
  std::string p = std::to_string(port);
  std::string curl = "curl -s --max-time 3 --interface " + from;
  if (tls) {
    return Sh(curl + " -k --resolve " + host + ":" + p + ":127.0.0.1 https://" + host + ":" + p +
              "/");
  }
  return Sh(curl + " -H 'Host: " + host + "' http://127.0.0.1:" + p + "/");
}

// The whole answer for the host (status line, headers and body) less the Date header.
inline std::string Answer(const std::string& host) {
  std::istringstream in(Sh("curl -si --max-time 3 -H 'Host: " + host + "' http://127.0.0.1/"));
  std::string out, line;
  while (std::getline(in, line)) {
    // HAProxy hands header names on in lower case.
    if (!line.starts_with("Date:") && !line.starts_with("date:")) out += line + "\n";
  }
  return out;
}

// Polls Curl until the answer holds want (daemons reload in the background); the last answer.
inline std::string CurlUntil(const std::string& host, const std::string& want, int port = 80) {
  std::string got;
  for (int i = 0; i < 300; ++i) {
    got = Curl(host, port);
    if (got.find(want) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return got;
}

inline bool pidAlive(const std::string& pidFile) {
  std::string pid = ReadText(pidFile);
  return !pid.empty() && ::kill(std::atoi(pid.c_str()), 0) == 0;
}

// The live (not yet reaped) children of parent.
inline std::set<pid_t> childrenOf(pid_t parent) {
  std::set<pid_t> kids;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // pid (comm) state ppid ...: comm may hold spaces and parentheses, so parse after the last ')'.
    std::string stat = ReadText("/proc/" + name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent && state != 'Z') kids.insert(std::stoi(name));
  }
  return kids;
}

// "nginx -s reload" and "apache2ctl graceful" return once the signal is sent; the daemon then
// starts children with the new configuration, and those of the configuration before go on taking
// connections until they have been told to quit. A reload here returns only once every child of
// the configuration before has ended, so that whatever answers after it answers from the files
// just written.
inline base::Result<void> ReloadAndAwaitNewChildren(base::Writer& w, const std::string& pidFile,
                                                    const std::string& tool,
                                                    const std::vector<std::string>& args) {
  pid_t parent = std::atoi(ReadText(pidFile).c_str());
  std::set<pid_t> before = childrenOf(parent);
  TRY(system::RunStream(w, tool, args));
  for (int i = 0; i < 600; ++i) {
    // A daemon that ended on the new configuration has no children to wait for: the apply's own
    // checks find it stopped.
    if (::kill(parent, 0) != 0) return {};
    std::set<pid_t> now = childrenOf(parent);
    bool oldGone = true;
    for (pid_t p : before) oldGone = oldGone && !now.contains(p);
    if (oldGone && !now.empty()) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return base::Err("{} {}: the children of the configuration before still run after 30 s", tool,
                   args.empty() ? "" : args[0]);
}

// "systemctl reload-or-restart <unit>" for nginx, apache2 and haproxy as the daemons' own tools
// do it (a reload returns once the new configuration alone answers); every other systemctl call
// succeeds, and Traefik is never active.
inline Commands DaemonCommands() {
  Commands c = Commands::Host();
  c.Run = [](base::Writer& w, const std::string& name,
             const std::vector<std::string>& args) -> base::Result<void> {
    if (name != "systemctl") return system::RunStream(w, name, args);
    if (args.size() != 2 || args[0] != "reload-or-restart") return {};
    const std::string& unit = args[1];
    if (unit == "nginx") {
      if (pidAlive("/run/nginx.pid")) {
        return ReloadAndAwaitNewChildren(w, "/run/nginx.pid", "nginx", {"-s", "reload"});
      }
      return system::RunStream(w, "nginx", {});
    }
    if (unit == "apache2") {
      if (pidAlive("/run/apache2/apache2.pid")) {
        return ReloadAndAwaitNewChildren(w, "/run/apache2/apache2.pid", "apache2ctl", {"graceful"});
      }
      return system::RunStream(w, "apache2ctl", {"start"});
    }
    if (unit == "haproxy") {
      std::vector<std::string> a = {"-D", "-f", "/etc/haproxy/haproxy.cfg", "-p",
                                    "/run/haproxy.pid"};
      if (pidAlive("/run/haproxy.pid")) {
        a.push_back("-sf");
        a.push_back(
            ReadText("/run/haproxy.pid").substr(0, ReadText("/run/haproxy.pid").find('\n')));
      }
      return system::RunStream(w, "haproxy", a);
    }
    return {};
  };
  c.Output = [](const std::string&, const std::vector<std::string>&) {
    return std::string("inactive");
  };
  c.EnableIfNeeded = [](base::Writer&, const std::vector<std::string>&) {};
  c.PollPause = [] {};
  return c;
}

// A home lookup that knows every owner as root's ids under /home.
inline HomeLookup Homes() {
  return [](const std::string& owner) -> base::Result<Home> {
    if (owner == "nobody-here") return base::Err("user: unknown user {}", owner);
    return Home{"/home/" + owner, 0, 0};
  };
}

// Starts a PHP-FPM master with one pool on the socket the vhosts name for the site.
inline void StartFPM(const std::string& socket) {
  std::string dir = std::filesystem::path(socket).parent_path().string();
  std::filesystem::create_directories(dir);
  WriteFile("/run/panel-test-fpm.conf",
            "[global]\npid = /run/panel-test-fpm.pid\nerror_log = /run/panel-test-fpm.log\n"
            "[www]\nuser = nobody\ngroup = nogroup\nlisten = " +
                socket + "\nlisten.mode = 0666\npm = static\npm.max_children = 1\n");
  if (std::system("php-fpm8.2 -y /run/panel-test-fpm.conf") != 0) FailChild("php-fpm");
  for (int i = 0; i < 600 && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// One PHP-FPM pool of a test: its socket, the user it runs as and its open_basedir.
struct TestPool {
  std::string socket, user, basedir;
};

// Starts one PHP-FPM master with the pools, each on its socket as the panel's pools listen:
// the web server's user and group, 0660, with the status page on /fpm-status.
inline void StartPools(const std::vector<TestPool>& pools) {
  std::string conf =
      "[global]\npid = /run/panel-test-fpm.pid\nerror_log = /run/panel-test-fpm.log\n";
  for (const auto& p : pools) {
    std::filesystem::create_directories(std::filesystem::path(p.socket).parent_path());
    conf += "[" + p.user + "]\nuser = " + p.user + "\ngroup = " + p.user +
            "\nlisten = " + p.socket +
            "\nlisten.owner = www-data\nlisten.group = www-data\nlisten.mode = 0660\n"
            "pm = static\npm.max_children = 1\npm.status_path = /fpm-status\n"
            "php_admin_value[open_basedir] = " +
            p.basedir + "\n";
  }
  WriteFile("/run/panel-test-fpm.conf", conf);
  if (std::system("php-fpm8.2 -y /run/panel-test-fpm.conf") != 0) FailChild("php-fpm");
  for (const auto& p : pools) {
    for (int i = 0; i < 600 && !std::filesystem::exists(p.socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

// Stops the daemons a test started (their pid files are in the sandbox's /run). By signal,
// not by "nginx -s stop" or "apache2ctl stop": those read the configuration first and refuse
// while a test has left it broken, and the daemon would outlive the sandbox.
inline void StopDaemons() {
  (void)!std::system(
      "for p in /run/nginx.pid /run/apache2/apache2.pid /run/haproxy.pid "
      "/run/panel-test-fpm.pid; do [ -s $p ] && kill $(cat $p) 2>/dev/null; done; sleep 0.3");
}

}  // namespace panel::webrender::testing
