#include "internal/httpd/websocket.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "internal/httpd/test_server.h"

namespace panel::httpd {
namespace {

using httptest::RunCommand;
using httptest::TestServer;

// A minimal WebSocket client over TLS from python3's standard library: sends two text
// messages and a close, printing what comes back.
constexpr std::string_view kClient = R"(
import base64, os, socket, ssl, struct, sys
port, origin = int(sys.argv[1]), sys.argv[2]
c = ssl.create_default_context()
c.check_hostname = False
c.verify_mode = ssl.CERT_NONE
c.set_alpn_protocols(['http/1.1'])  # as browsers do for WebSocket
s = c.wrap_socket(socket.create_connection(('127.0.0.1', port)))
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(('GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: %s\r\nUpgrade: websocket\r\n'
           'Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n'
           % (port, origin, key)).encode())
head = b''
while b'\r\n\r\n' not in head:
    b = s.recv(1)
    if not b:
        sys.exit('connection closed')
    head += b
print(head.split(b'\r\n')[0].decode())
if b' 101 ' not in head:
    sys.exit(0)
def recvn(n):
    d = b''
    while len(d) < n:
        b = s.recv(n - len(d))
        if not b:
            sys.exit('connection closed')
        d += b
    return d
def send(op, data):
    m = os.urandom(4)
    s.sendall(bytes([0x80 | op, 0x80 | len(data)]) + m + bytes(b ^ m[i % 4] for i, b in enumerate(data)))
def recv():
    h = recvn(2)
    return h[0] & 0x0f, recvn(h[1] & 0x7f)
for msg in [b'hello', b'world']:
    send(1, msg)
    print(recv())
send(8, struct.pack('!H', 1000))
print(recv()[0])
s.unwrap()  # TLS close_notify, so the server sees a clean end
)";

TEST(WebSocket, EchoesMessagesWithARealClient) {
  std::promise<std::string> readEnd;
  TestServer s([&](ResponseWriter& w, Request& r) {
    auto ws = UpgradeWebSocket(w, r);
    if (!ws) return;
    for (;;) {
      auto msg = (*ws)->Read();
      if (!msg) {
        readEnd.set_value(msg.error().message());
        return;
      }
      ASSERT_TRUE((*ws)->Write(msg->Type, "echo: " + msg->Data));
    }
  });
  std::string script = s.dir / "client.py";
  std::ofstream(script) << kClient;
  std::string run = "python3 " + script + " " + s.Port() + " ";
  auto o = RunCommand(run + "https://127.0.0.1:" + s.Port());
  EXPECT_EQ(o.out,
            "HTTP/1.1 101 Switching Protocols\n(1, b'echo: hello')\n(1, b'echo: world')\n8\n");
  auto ended = readEnd.get_future();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(ended.get(), "websocket: close 1000 ");
  // A page of another site must not open a socket with the user's cookies.
  auto foreign = RunCommand(run + "https://evil.example");
  EXPECT_EQ(foreign.out, "HTTP/1.1 403 Forbidden\n");
  // HTTP/2 cannot be taken over; a plain request is no handshake either.
  auto h2 = RunCommand("curl -sk --http2 -o /dev/null -w '%{http_code}' '" + s.URL("/ws") + "'");
  EXPECT_EQ(h2.out, "400");
}

}  // namespace
}  // namespace panel::httpd
