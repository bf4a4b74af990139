#pragma once
// The process layer under every host command: a program prepared as a Cmd (program, argument
// vector, environment, standard streams, process group, context) and started as a Process whose
// output is copied into writers while it runs. No shell is involved; the program is started
// directly. When the host's service manager is not running, the stand-in's directory (see
// SetServiceManagerStandIn) comes first on the PATH of every command started here.
//
//   base::StringWriter out;
//   system::Cmd cmd{.Path = "tar", .Args = {"-czf", dst, src}, .Stdout = &out, .Stderr = &out};
//   TRY(system::RunCmd(cmd));

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace panel::system {

// A source of bytes, such as a command's standard input.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes into buf; 0 means the end of the data.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
};

// A reader over a string that it owns.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : text(std::move(data)) {}
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string text;
  size_t pos = 0;
};

// A host program prepared to run, as Go's exec.Cmd holds it before Start.
struct Cmd {
  // The program; a name without "/" is looked up as findCmd does.
  std::string Path{};
  // The arguments after the program name.
  std::vector<std::string> Args{};
  // "KEY=value" entries; empty means the panel's own environment.
  std::vector<std::string> Env{};
  // Standard input; nullptr gives an empty input.
  Reader* Stdin = nullptr;
  // Standard output and error; nullptr drops the stream. When both point to one writer, the
  // streams share one pipe and arrive interleaved in the order the program wrote them.
  base::Writer* Stdout = nullptr;
  base::Writer* Stderr = nullptr;
  // When set and Stdout is not, Start stores here the non-blocking read end of the standard
  // output's pipe instead of copying it on a thread; the caller reads and closes it.
  int* StdoutPipe = nullptr;
  // Descriptors the program gets as 3, 4, ... in this order, as Go's ExtraFiles: a pipe that
  // hands it a secret without a command line or environment entry. They stay the caller's.
  std::vector<int> ExtraFiles{};
  // Start the program in a new process group whose id is its process id, so that ending it ends
  // its children too.
  bool Setpgid = false;
  // When it is cancelled or its deadline passes, the program (its group with Setpgid) is killed.
  base::Context Ctx{};
};

// A started command. The writers and reader of its Cmd must outlive Wait.
class Process {
 public:
  // Starts cmd. Fails with "command %q not found" for an unknown name, with "fork/exec <path>:
  // <cause>" when the program cannot be started, and with the context's error when it has
  // already ended.
  static base::Result<std::unique_ptr<Process>> Start(const Cmd& cmd);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills a process that was never waited for and reaps it.
  ~Process();

  pid_t Pid() const;
  // Sends sig to the process (to its group when it was started with Setpgid) unless it has
  // already ended.
  void Signal(int sig);
  // Waits for the end of the program and of the copying of its streams. Nothing on exit status
  // 0; otherwise "exit status N", "signal: killed" (with " (core dumped)" where so), the
  // context's error when the context ended it, or the first error of a writer.
  base::Result<void> Wait();

  struct State;  // implementation detail

 private:
  explicit Process(std::unique_ptr<State> s);
  std::unique_ptr<State> state;
};

// Starts cmd and waits for it.
base::Result<void> RunCmd(const Cmd& cmd);

// The full path of a program: the panel's PATH (after the stand-in directory, when that is in
// effect), then "/usr/sbin", "/sbin", "/usr/bin", "/bin"; "command %q not found" otherwise. A
// name with a "/" is taken as it is when it names a file.
base::Result<std::string> findCmd(std::string_view name);

// As findCmd, but searching the PATH only (with the stand-in directory first when in effect).
base::Result<std::string> lookPath(std::string_view name);

// The environment base with each "KEY=value" of overrides replacing an entry of the same key
// (or added at the end), so the overrides win.
std::vector<std::string> mergeEnv(std::vector<std::string> base,
                                  const std::vector<std::string>& overrides);

// The panel's own environment as "KEY=value" entries.
std::vector<std::string> inheritedEnv();

// Whether systemd is PID 1 of the host under root ("" for this one): /proc/1/comm says so and
// /run/systemd/system exists. The directory alone proves nothing: in a container the first
// "netplan generate" creates it. Only where /proc/1/comm cannot be read does the directory
// decide.
bool SystemdIsInit(const std::string& root);
// SystemdIsInit("") as it was when first asked; every check of whether systemd runs uses this.
bool SystemdRuns();

// The directory of the service-manager stand-in (programs named systemctl, systemd-run and
// journalctl) put first on the PATH of the commands the panel runs and searched first by
// findCmd, while systemd does not run (SystemdRuns).
// It starts as the value of the environment variable PANEL_SVCMAN_DIR, else the first
// "svcman-bin" directory found in the running program's directory or one of its two parents.
// An empty dir turns the stand-in off.
void SetServiceManagerStandIn(std::string dir);
// The directory in effect now: empty while systemd runs or when none is set.
std::string ServiceManagerStandIn();

}  // namespace panel::system
