#pragma once
// Test support for the system package: temporary directories, fake host tools on the PATH, and
// a sandbox that runs test code as root inside a private mount namespace (optionally also a
// network namespace) over copies of /etc, /home and /var/log, so that user tools, "/etc/hosts"
// and friends can be exercised without touching the machine's own.

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace panel::system::testing {

// A directory removed with its content when the fixture goes away.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/system-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  const std::string& str() const { return path; }
  std::string operator/(std::string_view name) const { return path + "/" + std::string(name); }

 private:
  std::string path;
};

inline void WriteFile(const std::string& path, std::string_view text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether the process whose id is written in pidFile ends (or is a zombie awaiting its reaper)
// within two seconds. A killed process needs a moment to die.
inline bool ProcessEnds(const std::string& pidFile) {
  std::string pid = ReadText(pidFile);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  if (pid.empty()) return false;
  for (int i = 0; i < 200; ++i) {
    std::string stat = ReadText("/proc/" + pid + "/stat");
    if (stat.empty() || stat.find(") Z") != std::string::npos) return true;
    ::usleep(10000);
  }
  return false;
}

// A directory of fake programs, put first on the test process's PATH while it lives. Each fake
// appends its name and arguments as one line to calls() before running its body.
class FakeTools {
 public:
  FakeTools() : oldPath(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (dir.str() + ":" + oldPath).c_str(), 1);
  }
  ~FakeTools() { ::setenv("PATH", oldPath.c_str(), 1); }

  void Add(const std::string& name, std::string_view body = "") {
    WriteFile(
        dir / name,
        "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> " + log() + "\n" + std::string(body) + "\n",
        0755);
  }
  std::string calls() const { return ReadText(log()); }
  const TempDir& path() const { return dir; }

 private:
  std::string log() const { return dir / "calls.log"; }
  TempDir dir;
  std::string oldPath;
};

// Runs body in a child process inside private mount (and, with net, network) namespaces, with
// tmpfs copies of /etc and empty tmpfs over /home and /var/log. Failures inside body are
// reported by the child and fail the calling test.
inline void InSandbox(const std::function<void()>& body, bool net = false) {
  TempDir etcCopy;
  std::fflush(stdout);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto fail = [](const char* what) {
      std::perror(what);
      std::fflush(stderr);
      ::_exit(2);
    };
    if (::unshare(CLONE_NEWNS | (net ? CLONE_NEWNET : 0)) != 0) fail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("mount private");
    if (::mount("tmpfs", etcCopy.str().c_str(), "tmpfs", 0, nullptr) != 0) fail("mount tmpfs");
    if (std::system(("cp -a /etc/. " + etcCopy.str() + "/").c_str()) != 0) fail("copy /etc");
    if (::mount(etcCopy.str().c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) fail("bind /etc");
    for (const char* dir : {"/home", "/var/log"})
      if (::mount("tmpfs", dir, "tmpfs", 0, nullptr) != 0) fail(dir);
    if (net && std::system("ip link set lo up") != 0) fail("lo up");
    body();
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "sandbox child ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failures inside the sandbox (see above)";
}

}  // namespace panel::system::testing
