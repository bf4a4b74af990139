#pragma once
// Reading a site's access and error logs for the live viewer and the downloads. A log is opened
// only inside the account's directory of the root-owned log tree or the logs directory of its
// cage, each step without following a symbolic link and only when that directory belongs to
// root: the account can write into its own home and cage, and must not make the panel read
// another file for it. FollowLog sends the complete lines of the last 128 KiB, then once a
// second what was appended, and starts over when the file shrinks or is replaced (rotation).
// FollowCommand follows a program's output instead (journalctl -f).
//
//   auto tail = site::FollowLog([path, owner] { return site::OpenSiteLog(path, owner); },
//                               [st](std::string_view line) { return send(st, line); });
//   st->OnDone([tail] { tail->Stop(); });

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/system/process.h"

namespace panel::site {

inline constexpr size_t kTailWindow = 131072;

// The directories a site's logs may be read from.
std::vector<std::string> SiteLogDirs(std::string_view owner);
// An open descriptor of the log at path (read only), or an error when the path is not a
// regular file directly inside one of the owner's log directories, or the directory is not
// root's, or any step is a link.
base::Result<int> OpenSiteLog(const std::string& path, std::string_view owner);

struct TailOptions {
  size_t window = kTailWindow;
  std::chrono::milliseconds poll{1000};
};

// A running tail. Every tail of the process runs on one shared thread, which polls the files
// and waits for the programs' output, so an open tail holds no thread of its own. emit and
// ended run on that thread and must not block. A file's line past 1 MiB is cut there and the
// tail goes on; a program's line past 1 MiB ends its tail.
class Tail {
 public:
  virtual ~Tail() = default;
  // Ends the tail soon; emit is not called once the tail thread has seen it. Never blocks.
  void Stop();

 protected:
  friend class Tails;
  // What the tail thread calls: step when the tail is due (a file) or its descriptor is
  // readable (a program), false once the tail is over; fd is -1 for a tail that polls.
  virtual bool step() = 0;
  virtual int fd() const { return -1; }
  // Once the tail is over, on the tail thread, whoever still holds it.
  virtual void finish() {}
  std::atomic<bool> stopped = false;
};

using EmitLine = std::function<bool(std::string_view line)>;

// Follows the file that open opens (again at every poll, so that a replaced file is noticed)
// until Stop or emit answers false. Empty lines are skipped. A file missing at the first poll is
// sent whole once it appears.
std::shared_ptr<Tail> FollowLog(std::function<base::Result<int>()> open, EmitLine emit,
                                TailOptions opt = {});

// Starts cmd (its Stdout and StdoutPipe are taken over) and hands each non-empty line of its
// standard output to emit until Stop or emit answers false; the program is killed when the
// tail ends. ended runs once when the tail ends other than by Stop (the program closed its
// output, emit answered false, a line too long). Fails as system::Process::Start does.
base::Result<std::shared_ptr<Tail>> FollowCommand(system::Cmd cmd, EmitLine emit,
                                                  std::function<void()> ended);

}  // namespace panel::site
