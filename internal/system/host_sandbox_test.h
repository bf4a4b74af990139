#pragma once
// Test support for the packages that drive the host: small file helpers, fake host tools on the
// PATH, and sandboxes that run test code as root inside a private mount namespace (optionally
// also a network namespace): a bare one for tests that mount what they need, and one in which
// every tree the panel writes is a throw-away copy, so that user tools, "/etc/hosts", the
// panel's own directories and friends can be exercised without touching the machine's own.

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

#include "internal/base/temp_dir_testing.h"
#include "internal/system/process.h"

namespace panel::system::testing {

// The shared temporary directory, also under the name str() for its path, which the tests of
// the packages that drive the host use.
class TempDir : public base::TempDir {
 public:
  using base::TempDir::TempDir;
  const std::string& str() const { return path(); }
};

// Writes text to path with the given mode, making the directories on the way.
inline void WriteFile(const std::string& path, std::string_view text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// The content of path; empty when it cannot be read.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether anything, a dangling link included, is at path.
inline bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether the process whose id is written in pidFile ends (or is a zombie awaiting its reaper)
// within 30 seconds. A killed process needs a moment to die, more on a busy machine.
inline bool ProcessEnds(const std::string& pidFile) {
  std::string pid = ReadText(pidFile);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  if (pid.empty()) return false;
  for (int i = 0; i < 3000; ++i) {
    std::string stat = ReadText("/proc/" + pid + "/stat");
    if (stat.empty() || stat.find(") Z") != std::string::npos) return true;
    ::usleep(10000);
  }
  return false;
}

// A directory of fake programs, put first on the test process's PATH while it lives. Each fake
// appends its name and arguments as one line to calls() before running its body. A fake of a
// service-manager command also sets the build tree's service-manager stand-in aside, which
// would otherwise come first on the PATH of the commands the code under test starts.
class FakeTools {
 public:
  FakeTools() : oldPath(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
  }
  ~FakeTools() {
    ::setenv("PATH", oldPath.c_str(), 1);
    if (standInAside) SetServiceManagerStandIn(oldStandIn);
  }

  void Add(const std::string& name, std::string_view body = "") {
    if (!standInAside && (name == "systemctl" || name == "journalctl" || name == "systemd-run")) {
      oldStandIn = ServiceManagerStandIn();
      SetServiceManagerStandIn("");
      standInAside = true;
    }
    WriteFile(
        bin / name,
        "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> " + log() + "\n" + std::string(body) + "\n",
        0755);
  }
  std::string calls() const { return ReadText(log()); }
  const TempDir& path() const { return bin; }

 private:
  std::string log() const { return bin / "calls.log"; }
  TempDir bin{"system-test"};
  std::string oldPath;
  std::string oldStandIn;
  bool standInAside = false;
};

// Inside InPrivateNamespaces: reports what failed to set up and ends the child, which fails the
// calling test.
[[noreturn]] inline void FailChild(const char* what) {
  std::perror(what);
  std::fflush(stderr);
  ::_exit(2);
}

// Inside InPrivateNamespaces: mounts an empty tmpfs over dir, which goes away with the child.
inline void MountTmpfs(const std::string& dir) {
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, nullptr) != 0) FailChild(dir.c_str());
}

// Runs body in a child process inside private mount and process-id namespaces (and, with net,
// a private network namespace with the loopback link up), so that whatever body mounts never
// reaches the host, and tests that run at the same time never see each other's processes: the
// sandboxes' users share their ids, and the account tools go by the ids they find in /proc.
// Failures inside body are reported by the child and fail the calling test.
inline void InPrivateNamespaces(const std::function<void()>& body, bool net = false) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWPID | (net ? CLONE_NEWNET : 0)) != 0) FailChild("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      FailChild("mount private");
    pid_t init = ::fork();
    if (init < 0) FailChild("fork");
    if (init == 0) {
      // The first process of the namespace: its own /proc, body as its child, and the reaping
      // of what the daemons body starts leave behind. Whatever still runs when it ends goes
      // with it.
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        FailChild("mount /proc");
      if (net && std::system("ip link set lo up") != 0) FailChild("lo up");
      pid_t runner = ::fork();
      if (runner < 0) FailChild("fork");
      if (runner == 0) {
        body();
        std::fflush(stdout);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
      }
      int status = 0;
      for (pid_t ended; (ended = ::wait(&status)) != runner;) {
        if (ended < 0 && errno != EINTR) FailChild("wait");
      }
      if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "sandbox body ended by signal %d\n", WTERMSIG(status));
        ::_exit(3);
      }
      ::_exit(WEXITSTATUS(status));
    }
    int status = 0;
    if (::waitpid(init, &status, 0) != init) FailChild("wait");
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "sandbox child ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failures inside the sandbox (see above)";
}

// Inside InPrivateNamespaces: lays a throw-away overlay over dir, its upper and work
// directories in scratch (a tmpfs of the child's): dir shows what the host has, and whatever
// body writes there goes with the child.
inline void MountThrowAwayOverlay(const std::string& scratch, const std::string& dir) {
  std::string name = dir;
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  std::string upper = scratch + "/" + name + "-upper", work = scratch + "/" + name + "-work";
  if (::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0755) != 0) {
    FailChild(upper.c_str());
  }
  std::string opts = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) != 0) FailChild(dir.c_str());
}

// The trees outside /etc, /home and /var/log that the panel (or a host tool it runs) writes:
// /var with /var/lib/panel (cages, the web and ACME directories), /var/www and the DNS
// engines' data; /run with /run/panel (PHP-FPM and application sockets); /opt with the
// panel's root and its PHP builds; /usr/local with the command wrappers; /srv.
inline constexpr const char* kSandboxOverlays[] = {"/var", "/run", "/opt", "/usr/local", "/srv"};

// Inside a private mount namespace: a tmpfs copy of /etc (so /etc/panel too) made in etcCopy,
// empty tmpfs over /home and /var/log (so /var/log/panel too), and throw-away overlays over
// the other trees the panel writes (kSandboxOverlays) with their layers in scratch. Both
// directories are empty ones that outlive the namespace.
inline void MountSandboxTrees(const std::string& etcCopy, const std::string& scratch) {
  MountTmpfs(etcCopy);
  if (std::system(("cp -a /etc/. " + etcCopy + "/").c_str()) != 0) FailChild("copy /etc");
  if (::mount(etcCopy.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) FailChild("bind /etc");
  MountTmpfs(scratch);
  for (const char* dir : kSandboxOverlays) {
    struct stat st {};
    if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) MountThrowAwayOverlay(scratch, dir);
  }
  MountTmpfs("/home");
  MountTmpfs("/var/log");
}

// Runs body as InPrivateNamespaces does, inside the trees of MountSandboxTrees, so that nothing
// a test writes reaches the host.
inline void InSandbox(const std::function<void()>& body, bool net = false) {
  TempDir etcCopy("system-test");
  TempDir scratch("system-test");
  InPrivateNamespaces(
      [&] {
        MountSandboxTrees(etcCopy.path(), scratch.path());
        body();
      },
      net);
}

}  // namespace panel::system::testing
