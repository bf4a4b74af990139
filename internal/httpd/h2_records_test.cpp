// How an HTTP/2 answer goes onto the wire: the frames and TLS records a client receives, read
// by a client of OpenSSL's own that sees every record.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "internal/httpd/server.h"
#include "internal/httpd/test_server.h"

namespace panel::httpd {
namespace {

using httptest::TestServer;

constexpr uint8_t kData = 0, kHeaders = 1, kSettings = 4, kWindowUpdate = 8;
constexpr uint8_t kEndStream = 1, kEndHeaders = 4, kAck = 1;
constexpr size_t kMaxFrame = 16384;   // the largest frame a client allows unless it says more
constexpr size_t kMaxRecord = 16384;  // the largest TLS record's plaintext

struct Frame {
  uint8_t type, flags;
  uint32_t stream;
  size_t length;
};

std::string frameBytes(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  for (int shift : {16, 8, 0}) f += static_cast<char>(payload.size() >> shift);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>(stream >> shift);
  return f + payload;
}

std::string be32(uint32_t v) {
  std::string s;
  for (int shift : {24, 16, 8, 0}) s += static_cast<char>(v >> shift);
  return s;
}

// An HTTP/2 client over TLS 1.3 that counts the application data records it receives.
class RecordClient {
 public:
  explicit RecordClient(const std::string& port, int receiveBuffer = 0) {
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    static const unsigned char alpn[] = "\x02h2";
    SSL_CTX_set_alpn_protos(ctx.get(), alpn, sizeof alpn - 1);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A small receive buffer fills the server's socket, which then sends the rest as the
    // client reads.
    if (receiveBuffer > 0)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{10, 0};  // a server that sends nothing fails the test rather than hanging it
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssl.reset(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    SSL_set_msg_callback(ssl.get(), onMessage);
    SSL_set_msg_callback_arg(ssl.get(), this);
    connected = connected && SSL_connect(ssl.get()) == 1;
  }
  ~RecordClient() {
    ssl.reset();
    ::close(fd);
  }

  // The preface and settings with windows wide enough for any answer here (or, with window,
  // a stream window of that many bytes, which the client opens again by what each DATA frame
  // took), then waits for the server to acknowledge them, so that nothing of the handshake is
  // counted after.
  bool Open(uint32_t window = 1 << 30) {
    updateWindows = window < (1u << 30);
    std::string settings = std::string("\x00\x04", 2) + be32(window);  // INITIAL_WINDOW_SIZE
    return connected &&
           send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frameBytes(kSettings, 0, 0, settings) +
                frameBytes(kWindowUpdate, 0, 0, be32(1 << 30))) &&
           readUntil([](const Frame& f) { return f.type == kSettings && (f.flags & kAck); }) &&
           send(frameBytes(kSettings, kAck, 0, ""));
  }
  // GET path on stream 1; the frames of the answer, the last one ending the stream (empty on
  // failure), and the records they came in.
  std::vector<Frame> Get(const std::string& path, int& records) {
    std::string block =
        std::string("\x82\x87\x44", 3) + static_cast<char>(path.size()) + path +
        std::string("\x41\x01x", 3);  // :method GET, :scheme https, :path, :authority
    frames.clear();
    body.clear();
    appRecords = 0;
    bool ok =
        send(frameBytes(kHeaders, kEndHeaders | kEndStream, 1, block)) &&
        readUntil([](const Frame& f) {
          return f.stream == 1 && (f.type == kData || f.type == kHeaders) && (f.flags & kEndStream);
        });
    records = appRecords;
    // The server's frames of the connection itself are no part of the answer: its window's
    // update may follow the acknowledgement of our settings, in the record Open read it with.
    std::erase_if(frames, [](const Frame& f) { return f.stream == 0; });
    return ok ? frames : std::vector<Frame>{};
  }
  // The body of the last answer Get read.
  const std::string& Body() const { return body; }

 private:
  static void onMessage(int write, int, int type, const void* buf, size_t len, SSL*, void* arg) {
    // Each TLS 1.3 record received reports its inner content type.
    if (write == 0 && type == SSL3_RT_INNER_CONTENT_TYPE && len == 1 &&
        *static_cast<const uint8_t*>(buf) == SSL3_RT_APPLICATION_DATA) {
      ++static_cast<RecordClient*>(arg)->appRecords;
    }
  }
  bool send(const std::string& data) {
    return SSL_write(ssl.get(), data.data(), static_cast<int>(data.size())) ==
           static_cast<int>(data.size());
  }
  template <class Done>
  bool readUntil(Done done) {
    for (;;) {
      while (in.size() >= 9) {
        auto byte = [&](size_t i) { return static_cast<uint8_t>(in[i]); };
        Frame f{byte(3), byte(4),
                (uint32_t{byte(5)} & 0x7f) << 24 | uint32_t{byte(6)} << 16 |
                    uint32_t{byte(7)} << 8 | byte(8),
                size_t{byte(0)} << 16 | size_t{byte(1)} << 8 | byte(2)};
        if (in.size() < 9 + f.length) break;
        if (f.type == kData) body.append(in, 9, f.length);
        in.erase(0, 9 + f.length);
        frames.push_back(f);
        if (f.type == kData && f.length > 0 && updateWindows && !(f.flags & kEndStream) &&
            !send(frameBytes(kWindowUpdate, 0, f.stream, be32(static_cast<uint32_t>(f.length))))) {
          return false;
        }
        if (done(f)) return true;
      }
      char buf[65536];
      int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
  }

  struct FreeCtx {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct FreeSSL {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  std::unique_ptr<SSL_CTX, FreeCtx> ctx;
  std::unique_ptr<SSL, FreeSSL> ssl;
  int fd = -1;
  bool connected = false;
  std::string in;  // plaintext not yet parsed into frames
  std::vector<Frame> frames;
  std::string body;  // of the DATA frames read
  bool updateWindows = false;
  int appRecords = 0;
};

// An answer of bytes bytes whose every 8-byte line names its own offset, so that a piece
// lost, repeated or moved shows.
std::string numbered(size_t bytes) {
  std::string s;
  char line[9];
  for (size_t at = 0; s.size() < bytes; at += 8) {
    std::snprintf(line, sizeof line, "%07zx\n", at % 0x10000000);
    s += line;
  }
  s.resize(bytes);
  return s;
}

// /<bytes>/<piece>: numbered(bytes), written piece bytes at a time as a template is.
void pieces(ResponseWriter& w, Request& r) {
  std::string path = r.URL.Path;
  size_t slash = path.find('/', 1);
  size_t bytes = std::stoul(path.substr(1, slash - 1));
  size_t piece = std::stoul(path.substr(slash + 1));
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string all = numbered(bytes);
  for (size_t at = 0; at < bytes; at += piece) {
    if (!w.Write(std::string_view(all).substr(at, piece))) return;
  }
}

// An answer goes out in DATA frames as large as the client allows, the last one ending the
// stream (no empty frame after it), and one that fits the response buffer in as few TLS
// records as its frames' bytes need: its header and body are encrypted together, not 16 KB at
// a time with the end of the stream apart.
TEST(HTTP2Wire, AnswersInWholeFramesAndAsFewRecordsAsTheBytesNeed) {
  TestServer s(pieces);
  struct Case {
    const char* name;
    size_t bytes, piece;
    bool fewestRecords;  // the answer fits one write
  } cases[] = {
      {"a small answer", 300, 300, true},
      {"a page in template-sized pieces", 40'000, 100, true},
      {"a page in one write", 50'000, 50'000, true},
      {"a page of exactly whole frames", 3 * kMaxFrame, 512, true},
      {"an answer past the response buffer", 300'000, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordClient client(s.Port());
    ASSERT_TRUE(client.Open());
    int records = 0;
    std::vector<Frame> frames =
        client.Get("/" + std::to_string(c.bytes) + "/" + std::to_string(c.piece), records);
    ASSERT_FALSE(frames.empty());
    size_t body = 0, onWire = 0, dataFrames = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      const Frame& f = frames[i];
      ASSERT_EQ(f.stream, 1u);
      onWire += 9 + f.length;
      if (f.type != kData) continue;
      ++dataFrames;
      body += f.length;
      if (i + 1 < frames.size()) {
        EXPECT_EQ(f.length, kMaxFrame) << "DATA frame " << dataFrames;
      } else {
        EXPECT_GT(f.length, 0u) << "the stream ends on an empty DATA frame";
      }
    }
    EXPECT_EQ(body, c.bytes);
    EXPECT_TRUE(client.Body() == numbered(c.bytes)) << "the body's bytes differ";
    EXPECT_EQ(frames.front().type, kHeaders);
    EXPECT_EQ(dataFrames, (c.bytes + kMaxFrame - 1) / kMaxFrame);
    if (c.fewestRecords) {
      EXPECT_EQ(static_cast<size_t>(records), (onWire + kMaxRecord - 1) / kMaxRecord);
    }
  }
}

// An answer that the client's window lets out a frame or less at a time, or that fills the
// socket of a client slow to read, arrives whole and in order: the server's output buffers go
// through many rounds of encryption and sending, each taking up where the last one stopped.
TEST(HTTP2Wire, ALargeAnswerArrivesWholeUnderSmallWindowsAndAFullSocket) {
  TestServer s(pieces);
  struct Case {
    const char* name;
    uint32_t window;
    int receiveBuffer;  // 0: the system's; an answer past what both sockets buffer fills them
    size_t bytes, piece;
  } cases[] = {
      {"a window of less than a frame", 1000, 0, 200'000, 1000},
      {"a window of a frame and a bit", kMaxFrame + 7, 0, 150'000, 50'000},
      {"a full socket", 1 << 30, 4096, 6 << 20, 64 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordClient client(s.Port(), c.receiveBuffer);
    ASSERT_TRUE(client.Open(c.window));
    int records = 0;
    std::vector<Frame> frames =
        client.Get("/" + std::to_string(c.bytes) + "/" + std::to_string(c.piece), records);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(client.Body().size(), c.bytes);
    EXPECT_TRUE(client.Body() == numbered(c.bytes)) << "the body's bytes differ";
    for (const Frame& f : frames) {
      if (f.type == kData) EXPECT_LE(f.length, std::min<size_t>(c.window, kMaxFrame));
    }
  }
}

}  // namespace
}  // namespace panel::httpd
