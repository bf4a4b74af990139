#pragma once
// What the kernel shows of a running process: the program it runs and its user ids. Each reader
// takes the process's directory ("/proc/<pid>", "/proc/self", or a copy a test lays out).
//
//   std::string dir = "/proc/" + std::to_string(pid);
//   auto ids = system::ReadProcessUIDs(dir);
//   if (system::ProcessProgram(dir) == "/usr/sbin/sshd" && ids && ids->real == 0) ...

#include <cstdint>
#include <optional>
#include <string>

namespace panel::system {

// The program the process runs (the target of dir/exe), without the " (deleted)" the kernel
// adds once the file was replaced, as a package upgrade does under a running daemon; empty
// when unreadable.
std::string ProcessProgram(const std::string& dir);
// This program's own file.
std::string OwnProgram();

struct ProcessUIDs {
  int64_t real = -1, effective = -1, saved = -1, filesystem = -1;
};
// The "Uid:" line of dir/status; nullopt when it cannot be read or holds no four numbers.
std::optional<ProcessUIDs> ReadProcessUIDs(const std::string& dir);

}  // namespace panel::system
