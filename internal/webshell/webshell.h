#pragma once
// Shell sessions of the browser terminal. A session is one shell process on a pseudo-terminal,
// kept per panel user and shared by every browser connection of that user: output is copied to
// every attached client and into a 256 KiB scrollback that a new connection gets first, so a
// reload or a second tab sees what came before. Sessions outlive their connections; they end
// when the shell exits, when nothing has passed for the idle limit, or when the user's right to
// a shell (or the panel session that opened it) is gone, which is checked at every attach and
// every 20 seconds.
//
// The protocol of a connection: every message from the browser starts with "i" (the rest is
// input for the terminal) or "r" (the rest is {"Cols":c,"Rows":r}, a resize); the output goes
// to the browser as binary messages.
//
//   auto s = TRY(shells.getOrCreate(user, std::chrono::minutes(30), buildCommand, allowed));
//   s->attach(client, allowed);  // a shared_ptr<Client>; returns when the connection ends

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace panel::webshell {

// How long a send to one connection may take. The session sends under its lock, so a browser
// that stops reading delays the others by at most this much before it is dropped.
inline constexpr std::chrono::seconds kSendDeadline{5};

// One browser connection, as the session uses it.
class Client {
 public:
  virtual ~Client() = default;
  // The next message; an error once the connection has ended.
  virtual base::Result<std::string> Read() = 0;
  // Sends one binary message; a send not done within kSendDeadline fails and ends the
  // connection.
  virtual base::Result<void> Send(std::string_view data) = 0;
  virtual void Close() = 0;
};

// The shell to start: a program with its arguments, environment and working directory.
struct Command {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string dir;
};
using CommandBuilder = std::function<base::Result<Command>()>;
// Whether the user still may have the shell (shell access, a live panel session).
using Allowed = std::function<bool()>;

inline constexpr size_t kScrollback = 262144;
inline constexpr size_t kReadChunk = 32768;

class shellManager;

class shellSession : public std::enable_shared_from_this<shellSession> {
 public:
  ~shellSession();
  shellSession(const shellSession&) = delete;
  shellSession& operator=(const shellSession&) = delete;

  // Replays the scrollback to client, adds it, and reads its messages until it ends. Returns at
  // once when the session is closed or allowed says no.
  void attach(const std::shared_ptr<Client>& client, Allowed allowed);
  // Ends the shell (SIGKILL to its process group) and closes every client; runs once.
  void shutdown();
  bool closed() const;
  const std::string& key() const { return userKey; }
  pid_t pid() const { return child; }

  struct Registry;  // implementation detail

 private:
  friend class shellManager;
  shellSession(std::string key, std::chrono::milliseconds timeout, std::shared_ptr<Registry> mgr,
               std::chrono::milliseconds tick);
  void pump();
  void idleReaper();
  void closeIdle();
  void touch();
  void detach(const std::shared_ptr<Client>& client);
  void handle(std::string_view msg);

  const std::string userKey;
  // The terminal's descriptor is closed by the pump alone, under io, so that an input write or
  // a resize never lands on a descriptor number that was reused.
  std::mutex io;
  int ptmx = -1;
  pid_t child = -1;
  int wakeFd = -1;  // an eventfd that ends the pump's and the reaper's waits
  std::shared_ptr<Registry> mgr;
  const std::chrono::milliseconds tick;

  mutable std::mutex mu;  // guards buf, clients, lastActive, closedFlag, allowed
  std::condition_variable reaperWake;
  std::string buf;  // the scrollback: its last kScrollback bytes count
  std::set<std::shared_ptr<Client>> clients;
  std::chrono::steady_clock::time_point lastActive;
  std::chrono::milliseconds timeout;
  bool closedFlag = false;
  Allowed allowedNow;
  bool reaped = false;  // the child has been waited for (under mu)
};

// The sessions of every panel user; one shell per user.
class shellManager {
 public:
  // tick is how often the reaper looks at idleness and at the user's rights.
  explicit shellManager(std::chrono::milliseconds tick = std::chrono::seconds(20));
  // Ends every session.
  ~shellManager();
  shellManager(const shellManager&) = delete;
  shellManager& operator=(const shellManager&) = delete;

  // The user's running session, or a new one started from build on a new pseudo-terminal.
  // timeout 0 or less means no idle limit; allowed is checked every tick either way.
  base::Result<std::shared_ptr<shellSession>> getOrCreate(const std::string& user,
                                                          std::chrono::milliseconds timeout,
                                                          const CommandBuilder& build,
                                                          Allowed allowed);
  // Drops the user's entry when it is still session.
  void remove(const std::string& user, const shellSession* session);
  // The user's session when one runs.
  std::shared_ptr<shellSession> find(const std::string& user) const;

 private:
  std::shared_ptr<shellSession::Registry> reg;
  const std::chrono::milliseconds tick;
};

// The closing line of an idle session.
std::string idleNotice(std::chrono::milliseconds timeout);

}  // namespace panel::webshell
