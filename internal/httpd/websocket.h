#pragma once
// WebSocket connections for handlers (the browser shell): UpgradeWebSocket answers the
// handshake of an HTTP/1.1 request and takes the connection over; the handler then reads and
// writes messages with blocking calls. One thread may read while another writes. A write
// deadline keeps a peer that stops reading from holding a writer for ever.
//
//   auto ws = httpd::UpgradeWebSocket(w, r);
//   if (!ws) return;  // the refusal has been answered
//   (*ws)->SetWriteTimeout(std::chrono::seconds(5));
//   while (auto msg = (*ws)->Read()) (void)(*ws)->Write(msg->Type, msg->Data);

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/httpd/http.h"

namespace panel::httpd {

class WebSocket {
 public:
  enum class MessageType { Text, Binary };
  struct Message {
    MessageType Type = MessageType::Text;
    std::string Data;
  };

  ~WebSocket();
  // The next message; an error once the peer has closed or the connection failed.
  Result<Message> Read();
  // Sends one message; calls from several threads are sent one after the other.
  Result<void> Write(MessageType type, std::string_view data);
  // Sends a close frame with the code and reason and waits for the peer's.
  Result<void> Close(int code = 1000, std::string_view reason = "");
  // Bounds every later Write and Close: one that has not completed within timeout fails and
  // fails the connection with it (a Read waiting beside it ends too). Zero, the default, waits
  // as long as the peer takes.
  void SetWriteTimeout(std::chrono::milliseconds timeout);

  struct Impl;  // implementation detail
  explicit WebSocket(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl;
};

// Answers the WebSocket handshake of r and returns the connection. A request that is not a
// valid handshake gets 400, one whose Origin names another host than the request's 403 (so a
// foreign page cannot open a socket with the user's cookies), and a response writer that
// cannot hand its connection over (HTTP/2) 500; each returns the error.
Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(ResponseWriter& w, Request& r);

}  // namespace panel::httpd
