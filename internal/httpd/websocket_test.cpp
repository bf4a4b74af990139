#include "internal/httpd/websocket.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "internal/httpd/test_server.h"

namespace panel::httpd {
namespace {

using httptest::RunCommand;
using httptest::TestServer;

// A minimal WebSocket client over TLS from python3's standard library: the handshake, which
// prints the status line and exits unless it is 101, and the framing; a script follows it.
constexpr std::string_view kClientBase = R"(
import base64, os, socket, ssl, struct, sys, time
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
    d = bytearray()
    while len(d) < n:
        b = s.recv(n - len(d))
        if not b:
            sys.exit('connection closed')
        d += b
    return bytes(d)
def send(op, data):
    m = os.urandom(4)
    s.sendall(bytes([0x80 | op, 0x80 | len(data)]) + m + bytes(b ^ m[i % 4] for i, b in enumerate(data)))
def recv():  # one message, of one frame or more
    op, data, fin = None, bytearray(), False
    while not fin:
        h = recvn(2)
        n = h[1] & 0x7f
        if n >= 126:
            n = int.from_bytes(recvn(2 if n == 126 else 8), 'big')
        fin, op = h[0] & 0x80, op or h[0] & 0x0f
        data += recvn(n)
    return op, bytes(data)
)";

// Sends two text messages, asks for a message larger than the socket buffers and reads it
// slowly, then sends a close, printing what comes back.
constexpr std::string_view kEcho = R"(
for msg in [b'hello', b'world']:
    send(1, msg)
    print(recv())
send(1, b'big')
time.sleep(0.5)  # the server's write waits for room meanwhile
op, data = recv()
print(op, len(data), data == (bytes(range(251)) * (len(data) // 251 + 1))[:len(data)])
send(8, struct.pack('!H', 1000))
print(recv()[0])
s.unwrap()  # TLS close_notify, so the server sees a clean end
)";

// Reads nothing until the file $GO exists (30 s at most), then everything until the
// connection ends, printing "closed" then.
constexpr std::string_view kStall = R"(
for _ in range(600):
    if os.path.exists(os.environ['GO']):
        break
    time.sleep(0.05)
s.settimeout(5)
try:
    while s.recv(1 << 16):
        pass
    print('closed')
except socket.timeout:
    print('still open')
except OSError:
    print('closed')
)";

// Writes a client script of kClientBase and body; returns the command line that runs it against
// the server.
std::string clientCommand(const TestServer& s, std::string_view name, std::string_view body) {
  std::string script = s.dir / name;
  std::ofstream(script) << kClientBase << body;
  return "python3 " + script + " " + s.Port() + " ";
}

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
      if (msg->Data == "big") {
        std::string big(8 << 20, '\0');
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
        ASSERT_TRUE((*ws)->Write(WebSocket::MessageType::Binary, big));
        continue;
      }
      ASSERT_TRUE((*ws)->Write(msg->Type, "echo: " + msg->Data));
    }
  });
  std::string run = clientCommand(s, "client.py", kEcho);
  auto o = RunCommand(run + "https://127.0.0.1:" + s.Port());
  EXPECT_EQ(o.out,
            "HTTP/1.1 101 Switching Protocols\n(1, b'echo: hello')\n(1, b'echo: world')\n"
            "2 8388608 True\n8\n");
  auto ended = readEnd.get_future();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(ended.get(), "websocket: close 1000 ");
  // A page of another site must not open a socket with the user's cookies.
  auto foreign = RunCommand(run + "https://evil.example");
  EXPECT_EQ(foreign.out, "HTTP/1.1 403 Forbidden\n");
  // HTTP/2 cannot be taken over; a plain request is no handshake either.
  auto h2 = RunCommand("curl -sk --http2 -o /dev/null -w '%{http_code}' '" + s.URL("/ws") + "'");
  EXPECT_EQ(h2.out, "400");
}

// A peer that stops reading: the write that cannot complete fails once its deadline has passed,
// and the connection with it, so the writer (and a reader beside it) is free again long before
// the peer reads.
TEST(WebSocket, WriteTimeoutFailsAPeerThatStopsReading) {
  using namespace std::chrono_literals;
  constexpr auto kDeadline = 300ms;
  struct Failure {
    std::string error, readError;
    std::chrono::steady_clock::duration took{};
  };
  std::promise<Failure> failed;
  TestServer s([&](ResponseWriter& w, Request& r) {
    auto ws = UpgradeWebSocket(w, r);
    if (!ws) return;
    (*ws)->SetWriteTimeout(kDeadline);
    std::promise<std::string> readEnd;
    std::thread reader([&] {
      auto m = (*ws)->Read();
      readEnd.set_value(m ? "a message" : m.error().message());
    });
    std::string chunk(256 << 10, 'x');
    for (int i = 0; i < 1000; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto sent = (*ws)->Write(WebSocket::MessageType::Binary, chunk);
      if (!sent) {
        auto took = std::chrono::steady_clock::now() - start;
        reader.join();
        failed.set_value({sent.error().message(), readEnd.get_future().get(), took});
        return;
      }
    }
    reader.join();
  });
  std::string go = s.dir / "go";  // the client reads once it exists
  auto client = std::async(std::launch::async, [&] {
    return RunCommand("GO=" + go + " " + clientCommand(s, "stall.py", kStall) +
                      "https://127.0.0.1:" + s.Port());
  });
  auto result = failed.get_future();
  bool done = result.wait_for(30s) == std::future_status::ready;
  std::ofstream(go).flush();
  ASSERT_TRUE(done) << "the write still waits";
  Failure f = result.get();
  EXPECT_EQ(f.error, "websocket: write: not done within 300 ms; connection closed");
  EXPECT_NE(f.readError.find("websocket: read:"), std::string::npos) << f.readError;
  // Proves the write time-out (300 ms): the write would otherwise wait until the peer reads,
  // which it does only after the wait above. The bound leaves a busy machine room to run the
  // timer and the close (over thirty times the time-out).
  EXPECT_GE(f.took, kDeadline);
  EXPECT_LT(f.took, std::chrono::seconds(10));
  EXPECT_EQ(client.get().out, "HTTP/1.1 101 Switching Protocols\nclosed\n");
}

}  // namespace
}  // namespace panel::httpd
