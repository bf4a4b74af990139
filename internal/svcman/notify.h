#pragma once
// The manager's side of the sd_notify(3) protocol: a datagram socket whose address a Type=notify
// service finds in $NOTIFY_SOCKET and to which it sends "READY=1", "STATUS=...", "MAINPID=..."
// lines. Each message comes with its sender's pid (SCM_CREDENTIALS), so the supervisor takes
// only what the unit's main process says: the socket is in the abstract namespace, where any
// process of the host could write to it.

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace panel::svcman {

struct NotifyMessage {
  pid_t sender = 0;
  std::map<std::string, std::string> fields;  // "READY" -> "1"
};

// The "KEY=value" lines of one message; lines without "=" are left out.
std::map<std::string, std::string> ParseNotifyFields(std::string_view datagram);

class NotifySocket {
 public:
  // A socket of its own for the calling process ("@svcman-notify/<pid>/<n>").
  static base::Result<NotifySocket> Open();
  NotifySocket(NotifySocket&& other) noexcept;
  NotifySocket& operator=(NotifySocket&&) = delete;
  ~NotifySocket();

  int fd() const { return sock; }
  // The value of NOTIFY_SOCKET for the service.
  const std::string& address() const { return name; }
  // The messages waiting now, oldest first (none when nothing waits). Descriptors a sender
  // passes along are closed.
  std::vector<NotifyMessage> Receive();

 private:
  NotifySocket(int sock, std::string name) : sock(sock), name(std::move(name)) {}
  int sock = -1;
  std::string name;
};

}  // namespace panel::svcman
