#pragma once
// Helpers of the stand-in's end-to-end tests: a temporary unit root and state directory that
// drive the commands through their links, a private host (mount and network namespaces) for
// services that bind fixed ports and write fixed paths, and a socket exchange to see that a
// service answers.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/temp_dir_testing.h"

namespace svcman_testing {

namespace fs = std::filesystem;

struct Output {
  int status = -1;
  std::string out;
  std::string err;
};

// A temporary unit root (or, with hostUnits, the host's own unit files and init scripts) and
// state directory; stops whatever a test left running.
class Sandbox {
 public:
  explicit Sandbox(bool hostUnits = false) : unitRoot(hostUnits ? "/" : Path("root")) {
    chmod(dir.path().c_str(), 0755);  // services running as nobody read from here
    fs::create_directories(dir / "root/etc/systemd/system");
    fs::create_directories(dir / "root/lib/systemd/system");
    fs::create_directories(dir / "state");
  }
  ~Sandbox() {
    if (fs::exists(dir / "state/units")) {
      for (const auto& e : fs::directory_iterator(dir / "state/units")) {
        Run("systemctl", {"stop", e.path().filename().string()});
      }
    }
    if (!cgroup.empty()) {
      for (const char* h : {"", "/memory", "/blkio"}) RemoveGroups(kCgroupFs + h + cgroup);
    }
  }

  static inline const std::string kCgroupFs = "/sys/fs/cgroup";

  // Has the stand-in run units in control groups of their own under a group of this sandbox's
  // (removed with it); false when the host gives no writable memory hierarchy.
  bool UseCgroups() {
    bool unified = ReadFile(kCgroupFs + "/cgroup.controllers").find("memory") != std::string::npos;
    std::string memory = unified ? kCgroupFs : kCgroupFs + "/memory";
    if (access((memory + "/cgroup.procs").c_str(), F_OK) != 0 || access(memory.c_str(), W_OK) != 0)
      return false;
    cgroup = "/" + fs::path(dir.path()).filename().string();
    return true;
  }
  // The directory of the sandbox's group in a hierarchy ("memory", "blkio", "" for the unified).
  std::string CgroupDir(const std::string& hierarchy) const {
    return kCgroupFs + (hierarchy.empty() ? "" : "/" + hierarchy) + cgroup;
  }

  std::string Path(const std::string& rel) const { return dir / rel; }

  void Write(const std::string& rel, const std::string& text, mode_t mode = 0644) const {
    chmod(dir.write(rel, text).c_str(), mode);
  }
  void Unit(const std::string& name, const std::string& text) const {
    Write("root/etc/systemd/system/" + name, text);
  }

  // Runs one of the commands (or any program) with the sandbox's environment.
  Output Run(const std::string& cmd, const std::vector<std::string>& args) const {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      std::string path = std::string(SVCMAN_BIN_DIR) + ":" + std::getenv("PATH");
      setenv("PATH", path.c_str(), 1);
      setenv("SVCMAN_ROOT", unitRoot.c_str(), 1);
      setenv("SVCMAN_STATE", Path("state").c_str(), 1);
      setenv("SVCMAN_CGROUP", cgroup.c_str(), 1);
      std::vector<char*> argv;
      std::vector<std::string> all = {cmd};
      all.insert(all.end(), args.begin(), args.end());
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(cmd.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Output o;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && poll(fds, 2, 30000) > 0) {
      for (int i = 0; i < 2; i++) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof(buf));
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          open--;
        } else {
          (i == 0 ? o.out : o.err).append(buf, n);
        }
      }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
  }

  // Properties from "systemctl show" as a map.
  std::map<std::string, std::string> Show(const std::string& unit) const {
    std::map<std::string, std::string> props;
    std::istringstream in(Run("systemctl", {"show", unit}).out);
    for (std::string line; std::getline(in, line);) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return props;
  }

  std::string Journal(const std::string& unit) const {
    return Run("journalctl", {"-u", unit, "--no-pager", "-o", "cat"}).out;
  }

 private:
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Removes a tree of groups, the deepest first: a group is a directory only rmdir removes.
  static void RemoveGroups(const std::string& dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.is_directory(ec)) RemoveGroups(e.path());
    rmdir(dir.c_str());
  }

  panel::base::TempDir dir{"svcman-test"};
  std::string unitRoot;
  std::string cgroup;  // the sandbox's group, empty for none
};

// Waits up to limit for cond.
inline bool EventuallyWithin(std::chrono::seconds limit, const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// Waits up to 30 s for cond.
inline bool Eventually(const std::function<bool()>& cond) {
  return EventuallyWithin(std::chrono::seconds(30), cond);
}

inline bool Alive(const std::string& pid) {
  return !pid.empty() && pid != "0" && kill(std::stoi(pid), 0) == 0;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Moves the test process into mount and network namespaces of its own: the mount tree private,
// loopback up, a fresh /run (a boot: systemd-tmpfiles makes what packages ask for there). What
// services bind and write then stays with this test. ctest runs each test in a process of its
// own, so the namespaces last as long as the test.
class PrivateHost {
 public:
  PrivateHost() : ok(enter()) {}
  // Why the namespaces could not be made; empty when they were.
  const std::string& failure() const { return why; }
  bool ok;

  // An empty tmpfs over path (made when missing).
  bool Tmpfs(const std::string& path, const std::string& options = "mode=0755") {
    fs::create_directories(path);
    return check(mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0, "tmpfs " + path);
  }

  // A writable copy of path over it, so a service changes only the copy.
  bool CopyOver(const std::string& path) {
    if (!fs::exists(path)) return Tmpfs(path);
    std::string copy = scratch.path() + "/" + std::to_string(copies++);
    int rc = std::system(("cp -a '" + path + "' '" + copy + "'").c_str());
    return check(rc == 0 && mount(copy.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0,
                 "copy over " + path);
  }

 private:
  bool check(bool good, const std::string& what) {
    if (!good && why.empty()) why = what + ": " + std::strerror(errno);
    return good;
  }

  bool enter() {
    if (!check(unshare(CLONE_NEWNS | CLONE_NEWNET) == 0, "unshare") ||
        !check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private /")) {
      return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr = {};
    std::strcpy(ifr.ifr_name, "lo");
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
              (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    if (fd >= 0) close(fd);
    if (!check(up, "loopback up") || !Tmpfs("/run")) return false;
    fs::create_directories("/run/lock");
    chmod("/run/lock", 01777);
    return check(std::system("systemd-tmpfiles --create --prefix=/run >/dev/null 2>&1") != -1,
                 "systemd-tmpfiles");
  }

  std::string why;
  panel::base::TempDir scratch{"svcman-host"};
  int copies = 0;
};

// Connects to "tcp:<port>" (loopback) or "unix:<path>", sends request and reads until the
// answer holds want, the peer closes or 10 s pass; returns what came, nothing when the
// connection failed.
inline std::optional<std::string> Exchange(const std::string& address, const std::string& request,
                                           const std::string& want) {
  int fd = -1;
  if (address.rfind("tcp:", 0) == 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::stoi(address.substr(4)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd);
      return std::nullopt;
    }
  } else {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string path = address.substr(5);
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd);
      return std::nullopt;
    }
  }
  if (!request.empty() && write(fd, request.data(), request.size()) < 0) {
    close(fd);
    return std::nullopt;
  }
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, n);
  }
  close(fd);
  return got;
}

}  // namespace svcman_testing
