#include "internal/httpd/server.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <semaphore>
#include <sstream>
#include <thread>

#include "internal/allocator/allocator.h"
#include "internal/base/cpus.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/httpd/conn.h"
#include "internal/httpd/mux.h"
#include "internal/httpd/test_server.h"

namespace panel::httpd {
namespace {

using httptest::Output;
using httptest::RunCommand;
using httptest::TestServer;
using namespace std::chrono_literals;

const std::string kCurl = "curl -sS -k --max-time 10 ";

void hello(ResponseWriter& w, Request& r) {
  w.Header().Set("X-Proto", r.Proto);
  base::Ignore(w.Write("hello " + r.FormValue("name") + " via " + r.Method + "\n"));
}

TEST(Server, AnswersOverBothProtocols) {
  TestServer s(hello);
  struct Case {
    const char* name;
    const char* flag;
    const char* statusLine;
    const char* proto;
  } cases[] = {
      {"http1", "--http1.1", "HTTP/1.1 200 OK", "x-proto: http/1.1"},
      {"http2", "--http2", "HTTP/2 200", "x-proto: http/2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = RunCommand(kCurl + c.flag + " -i '" + s.URL("/x?name=ann") + "'");
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.out.rfind(c.statusLine, 0), 0u) << o.out;
    std::string lower = o.out;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lower.find(c.proto), std::string::npos) << o.out;
    EXPECT_NE(lower.find("content-length: 18"), std::string::npos) << o.out;
    EXPECT_NE(lower.find("content-type: text/plain; charset=utf-8"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\r\n\r\nhello ann via GET\n"), std::string::npos) << o.out;
  }
}

TEST(Server, KeepsHTTP1ConnectionsAlive) {
  TestServer s(hello);
  auto o = RunCommand(kCurl + "--http1.1 -v '" + s.URL("/a") + "' '" + s.URL("/b") + "' 2>&1");
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("Re-using existing connection"), std::string::npos) << o.out;
}

TEST(Server, RefusesTLS11AndAcceptsTLS12) {
  TestServer s(hello);
  std::string connect = "openssl s_client -connect 127.0.0.1:" + s.Port() + " </dev/null 2>&1 ";
  auto old = RunCommand(connect + "-tls1_1");
  EXPECT_NE(old.status, 0) << old.out;
  auto ok = RunCommand(connect + "-tls1_2");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("Protocol  : TLSv1.2"), std::string::npos) << ok.out;
}

TEST(Server, ResumesTLS13SessionsWithTheOneTicketItSends) {
  TestServer s(hello);
  std::string session = s.dir / "session.pem";
  // The request closes the connection, so the client reads all the server sends, tickets too.
  std::string connect =
      "printf 'GET /x HTTP/1.1\\r\\nHost: a\\r\\nConnection: close\\r\\n\\r\\n' | "
      "openssl s_client -connect 127.0.0.1:" +
      s.Port() + " -tls1_3 -alpn http/1.1 -ign_eof -msg ";
  auto first = RunCommand(connect + "-sess_out " + session + " 2>&1");
  EXPECT_NE(first.out.find("hello  via GET"), std::string::npos) << first.out;
  int tickets = 0;
  std::istringstream lines(first.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("<<< ") && line.ends_with(", NewSessionTicket")) tickets++;
  }
  EXPECT_EQ(tickets, 1) << first.out;
  auto again = RunCommand(connect + "-sess_in " + session + " 2>&1");
  EXPECT_NE(again.out.find("Reused, TLSv1.3"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("hello  via GET"), std::string::npos) << again.out;
}

TEST(Server, ServesACertificateSwappedOnDiskAtTheNextHandshake) {
  TestServer s(hello);
  std::string subject = "openssl s_client -connect 127.0.0.1:" + s.Port() +
                        " </dev/null 2>/dev/null | openssl x509 -noout -subject";
  EXPECT_NE(RunCommand(subject).out.find("CN = one"), std::string::npos);
  std::string cert = s.dir / "cert.pem";
  httptest::MakeCert(s.dir / "new.pem", s.dir / "new.key", "two");
  std::filesystem::rename(s.dir / "new.key", s.dir / "key.pem");
  std::filesystem::rename(s.dir / "new.pem", cert);
  // Make sure the modification time moves even on a coarse clock.
  auto t = std::filesystem::last_write_time(cert);
  std::filesystem::last_write_time(cert, t + 2s);
  EXPECT_NE(RunCommand(subject).out.find("CN = two"), std::string::npos);
}

TEST(Server, FailsHandshakeWhenTheCallbackHasNoPair) {
  httptest::TempDir dir;
  ServerOptions opts;
  opts.Addr = "127.0.0.1:0";
  opts.Handler = hello;
  opts.GetCertificate = [](std::string_view) -> Result<std::shared_ptr<const Certificate>> {
    return base::Err("no pair");
  };
  Server srv(std::move(opts));
  ASSERT_TRUE(srv.Listen());
  std::thread t([&] { (void)srv.Serve(); });
  auto o = RunCommand(kCurl + "'https://" + srv.Addr() + "/' 2>&1");
  EXPECT_NE(o.status, 0);
  // The server goes on serving: a second handshake fails the same way, it does not hang.
  EXPECT_NE(RunCommand(kCurl + "'https://" + srv.Addr() + "/' 2>&1").status, 0);
  srv.Close();
  t.join();
}

// A counter a test and its handlers wait on together.
class Gate {
 public:
  void Add() {
    std::scoped_lock lock(mu);
    ++n;
    cv.notify_all();
  }
  // Waits until the count reaches want; false on time-out.
  bool WaitFor(int want, std::chrono::milliseconds d = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return n >= want; });
  }

 private:
  std::mutex mu;  // guards n
  std::condition_variable cv;
  int n = 0;
};

// Reads a client's output line by line while it runs.
class Pipe {
 public:
  explicit Pipe(const std::string& cmd) : p(popen(cmd.c_str(), "r")) {}
  ~Pipe() {
    if (p != nullptr) pclose(p);
  }
  std::string Line() {
    char buf[4096];
    return fgets(buf, sizeof buf, p) != nullptr ? std::string(buf) : std::string();
  }

 private:
  FILE* p;
};

// A python3 script prefix that opens a TLS connection s offering one ALPN protocol.
// The start of the test clients written to a file: a TLS context that takes any certificate,
// and the HTTP/2 frame of a type, flags, stream and payload.
const std::string kPyClientHead = R"PY(import socket, ssl, sys, time
c = ssl.create_default_context()
c.check_hostname = False
c.verify_mode = ssl.CERT_NONE
def frame(t, flags, sid, payload=b''):
  return len(payload).to_bytes(3, 'big') + bytes([t, flags]) + sid.to_bytes(4, 'big') + payload
)PY";

std::string tlsClient(const std::string& port, const std::string& alpn) {
  return "import socket,ssl,time\nc=ssl.create_default_context()\nc.check_hostname=False\n"
         "c.verify_mode=ssl.CERT_NONE\nc.set_alpn_protocols(['" +
         alpn +
         "'])\n"
         "s=c.wrap_socket(socket.create_connection(('127.0.0.1'," +
         port + ")))\n";
}

// A connection that ends after its answer ends its TLS session first (close_notify), so that
// a client can tell a whole answer from a cut one, a body that runs to the close above all.
TEST(Server, EndsTLSCleanlyAfterTheLastAnswerOfAnHTTP1Connection) {
  ServeMux mux;
  mux.Handle("/sized", [](ResponseWriter& w, Request&) { base::Ignore(w.Write("sized\n")); });
  mux.Handle("/unsized", [](ResponseWriter& w, Request&) {
    base::Ignore(w.Write("part one\n"));
    base::Ignore(w.Flush());
    base::Ignore(w.Write("part two\n"));
  });
  mux.Handle("/large", [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", std::to_string(8 << 20));
    std::string chunk(64 << 10, 'x');
    for (int i = 0; i < 128; ++i) base::Ignore(w.Write(chunk));
  });
  TestServer s(mux.AsHandler());
  // Reads to the end and says how the session ended: "clean" after close_notify, "cut" when
  // the socket closed without it.
  std::string client = s.dir / "client.py";
  std::ofstream(client) << kPyClientHead << R"PY(
c.set_alpn_protocols(['http/1.1'])
s = c.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1]))),
                  suppress_ragged_eofs=False)
s.sendall(sys.argv[2].encode().decode('unicode_escape').encode())
got = b''
try:
  while True:
    d = s.recv(65536)
    if not d:
      break
    got += d
  end = 'clean'
except ssl.SSLEOFError:
  end = 'cut'
head, _, body = got.partition(b'\r\n\r\n')
print(end, head.split(b'\r\n', 1)[0].decode(), len(body), body[-9:].decode())
)PY";
  struct Case {
    const char* name;
    const char* request;
    const char* want;  // the status line, the body's length and its last bytes
  } cases[] = {
      {"HTTP/1.1 asking to close",
       "GET /sized HTTP/1.1\\r\\nHost: a\\r\\nConnection: close\\r\\n\\r\\n",
       "HTTP/1.1 200 OK 6 sized\n"},
      {"HTTP/1.0, a body to the close", "GET /unsized HTTP/1.0\\r\\n\\r\\n",
       "HTTP/1.1 200 OK 18 part two\n"},
      {"an answer past the socket's buffers",
       "GET /large HTTP/1.1\\r\\nHost: a\\r\\nConnection: close\\r\\n\\r\\n",
       "HTTP/1.1 200 OK 8388608 xxxxxxxxx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output o = RunCommand("python3 " + client + " " + s.Port() + " '" + c.request + "' 2>&1");
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.out, "clean " + std::string(c.want) + "\n");
  }
}

// A client's first request that comes in the same segment as its end of the handshake is
// held by the session when the handshake's buffers go, and answered, over both protocols.
TEST(Server, AnswersARequestThatCameWithTheEndOfTheHandshake) {
  TestServer s([](ResponseWriter& w, Request& r) {
    base::Ignore(w.Write("answered " + r.URL.Path + "\n"));
  });
  // Shakes hands over memory buffers, then sends the client's Finished and the request (argv[3],
  // escapes undone) in one write; prints what of the answer the decrypted bytes hold.
  std::string client = s.dir / "client.py";
  std::ofstream(client) << kPyClientHead << R"PY(
c.set_alpn_protocols([sys.argv[2]])
inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
o = c.wrap_bio(inc, out)
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.settimeout(10)
while True:
  try:
    o.do_handshake()
    break
  except ssl.SSLWantReadError:
    if out.pending:
      s.sendall(out.read())
    d = s.recv(65536)
    if not d:
      sys.exit('closed in the handshake')
    inc.write(d)
o.write(sys.argv[3].encode().decode('unicode_escape').encode('latin-1'))
s.sendall(out.read())
got = b''
while b'answered /first\n' not in got:
  try:
    got += o.read(65536)
    continue
  except ssl.SSLWantReadError:
    pass
  d = s.recv(65536)
  if not d:
    break
  inc.write(d)
print('answered' if b'answered /first\n' in got else 'lost: %r' % got)
)PY";
  struct Case {
    const char* name;
    const char* alpn;
    const char* request;
  } cases[] = {
      {"HTTP/1.1", "http/1.1", "GET /first HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n"},
      // The preface, empty SETTINGS, and HEADERS of GET /first on stream 1.
      {"HTTP/2", "h2",
       "PRI * HTTP/2.0\\r\\n\\r\\nSM\\r\\n\\r\\n\\x00\\x00\\x00\\x04\\x00\\x00\\x00\\x00\\x00"
       "\\x00\\x00\\x0d\\x01\\x05\\x00\\x00\\x00\\x01\\x82\\x87\\x44\\x06/first\\x41\\x01x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output o = RunCommand("python3 " + client + " " + s.Port() + " " + c.alpn + " '" + c.request +
                          "' 2>&1");
    EXPECT_EQ(o.out, "answered\n");
  }
}

TEST(Server, FlushesServerSentEventsOneByOne) {
  Gate received;
  std::atomic<int> waitsMissed{0};
  std::atomic<int> base{0};  // events acknowledged in earlier rounds
  TestServer s([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    ASSERT_TRUE(w.Flush());
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(w.Write("data: " + std::to_string(i) + "\n\n"));
      ASSERT_TRUE(w.Flush());
      // The next event only goes out once the client has shown it saw this one.
      if (!received.WaitFor(base + i)) ++waitsMissed;
    }
  });
  for (const char* flag : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(flag);
    waitsMissed = 0;
    Pipe curl(kCurl + "-N " + flag + " '" + s.URL("/events") + "'");
    for (int i = 1; i <= 3; ++i) {
      std::string line = curl.Line();
      EXPECT_EQ(line, "data: " + std::to_string(i) + "\n");
      EXPECT_EQ(curl.Line(), "\n");
      received.Add();
    }
    EXPECT_EQ(curl.Line(), "");  // the stream ended with the handler
    EXPECT_EQ(waitsMissed.load(), 0);
    base += 3;
  }
}

TEST(Server, RunsManyHTTP2StreamsOfOneConnectionAtOnce) {
  constexpr int kStreams = 40;
  Gate running;
  std::atomic<int> timedOut{0};
  ServerOptions opts;
  opts.MaxStreamHandlers = kStreams;
  opts.MaxHandlers = kStreams;
  TestServer s(
      [&](ResponseWriter& w, Request&) {
        running.Add();
        // Every handler waits until all streams run: only concurrent handlers get through.
        if (!running.WaitFor(kStreams)) ++timedOut;
        base::Ignore(w.Write("ok\n"));
      },
      opts);
  auto o = RunCommand("nghttp -n -m " + std::to_string(kStreams) + " '" + s.URL("/barrier") + "'");
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(timedOut.load(), 0);
  EXPECT_TRUE(running.WaitFor(kStreams, 0ms));
}

// Bodies far past the flow-control windows and the response queue, with a client that reads
// slower than the server writes, so the socket buffer fills.
TEST(Server, MovesLargeBodiesBothWays) {
  constexpr size_t kSize = 3 << 20;
  std::string pattern(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) pattern[i] = static_cast<char>((i * 7919) >> 5);
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.Method == "GET") {
      for (size_t off = 0; off < kSize; off += 100000) {
        if (!w.Write(std::string_view(pattern).substr(off, 100000))) return;
      }
      return;
    }
    std::string body;
    char buf[65536];
    for (;;) {
      auto n = r.Body->Read(buf, sizeof buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      body.append(buf, *n);
    }
    base::Ignore(w.Write(std::to_string(body.size()) + " " + base::HexEncode(base::SHA256(body))));
  });
  std::string want = base::HexEncode(base::SHA256(pattern));
  httptest::TempDir dir;
  std::string upload = dir / "upload";
  { std::ofstream(upload, std::ios::binary) << pattern; }
  for (const char* flag : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(flag);
    auto down = RunCommand(kCurl + flag + " --limit-rate 6M '" + s.URL("/down") +
                           "' | sha256sum | cut -d' ' -f1");
    ASSERT_EQ(down.status, 0);
    EXPECT_EQ(down.out, want + "\n");
    auto up = RunCommand(kCurl + flag + " --data-binary @" + upload + " '" + s.URL("/up") + "'");
    ASSERT_EQ(up.status, 0);
    EXPECT_EQ(up.out, std::to_string(kSize) + " " + want);
  }
  // A client that asks first is told to go on once the handler reads the body.
  auto asked = RunCommand(kCurl + "--http1.1 -v -H 'Expect: 100-continue' --data-binary @" +
                          upload + " '" + s.URL("/up") + "' 2>&1");
  ASSERT_EQ(asked.status, 0);
  EXPECT_NE(asked.out.find("< HTTP/1.1 100 Continue"), std::string::npos) << asked.out;
  EXPECT_NE(asked.out.find(std::to_string(kSize) + " " + want), std::string::npos);
}

// HTTP/2 requests run on the poller thread that read them only while another poller thread is
// left to read: handlers that block on more connections than there are poller threads must not
// keep a further request from being answered.
TEST(Server, AnswersWhileManyHTTP2HandlersBlock) {
  const int holders = base::UsableCPUs() + 2;  // the server's poller threads, and more
  Gate started, released;
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/hold") {
      started.Add();
      (void)released.WaitFor(1, 60s);  // past the wait for the last holder below
    }
    base::Ignore(w.Write("done\n"));
  });
  std::vector<std::unique_ptr<Pipe>> clients;
  for (int i = 0; i < holders; ++i) {
    clients.push_back(
        std::make_unique<Pipe>("curl -sS -k --max-time 60 --http2 '" + s.URL("/hold") + "'"));
  }
  // A dozen curl processes may take a while to start on a loaded machine.
  ASSERT_TRUE(started.WaitFor(holders, 30s));
  auto o = RunCommand(kCurl + "--max-time 3 --http2 '" + s.URL("/quick") + "'");
  released.Add();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "done\n");
  for (auto& c : clients) EXPECT_EQ(c->Line(), "done\n");
}

// Past the bounds requests wait their turn: handlers per connection, handlers in all, and
// connections.
TEST(Server, BoundsTheHandlersOfOneHTTP2Connection) {
  constexpr int kStreams = 12;
  std::atomic<int> now{0}, most{0}, done{0};
  ServerOptions opts;
  opts.MaxStreamHandlers = 3;
  TestServer s(
      [&](ResponseWriter& w, Request&) {
        int n = ++now;
        for (int m = most; n > m && !most.compare_exchange_weak(m, n);) {
        }
        std::this_thread::sleep_for(50ms);
        --now;
        ++done;
        base::Ignore(w.Write("ok\n"));
      },
      opts);
  auto o = RunCommand("nghttp -n -m " + std::to_string(kStreams) + " '" + s.URL("/x") + "'");
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(done.load(), kStreams);
  EXPECT_EQ(most.load(), 3);
}

TEST(Server, QueuesHTTP2StreamsPastMaxHandlersAndConnectionsPastMaxConnections) {
  Gate started, released;
  std::atomic<bool> releasing{false}, afterRelease{false}, otherAfterRelease{false};
  ServerOptions opts;
  opts.MaxHandlers = 1;
  opts.MaxConnections = 1;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.URL.Path == "/hold") {
          started.Add();
          (void)released.WaitFor(1, 10s);
        }
        if (r.URL.Path == "/after") afterRelease = releasing.load();
        if (r.URL.Path == "/other") otherAfterRelease = releasing.load();
        base::Ignore(w.Write("done\n"));
      },
      opts);
  // One connection, two streams: the second waits for the one handler slot.
  Pipe both("nghttp -n '" + s.URL("/hold") + "' '" + s.URL("/other") + "' 2>&1; echo exit=$?");
  ASSERT_TRUE(started.WaitFor(1));
  // A second connection waits in the listen queue until the first is gone.
  Pipe queued(kCurl + "--http2 '" + s.URL("/after") + "'; echo exit=$?");
  std::this_thread::sleep_for(200ms);
  releasing = true;
  released.Add();
  std::string out;
  for (std::string line; !(line = both.Line()).empty();) out += line;
  EXPECT_EQ(out.find("not processed"), std::string::npos) << out;
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
  EXPECT_EQ(queued.Line(), "done\n");  // the count was given back and the queue moved on
  EXPECT_EQ(queued.Line(), "exit=0\n");
  EXPECT_TRUE(afterRelease.load());
  EXPECT_TRUE(otherAfterRelease.load());
}

TEST(Server, CancelsTheHandlerWhenTheClientGoesAway) {
  Gate started, ended;
  std::atomic<bool> cancelled{false};
  TestServer s([&](ResponseWriter& w, Request& r) {
    w.WriteHeader(200);
    ASSERT_TRUE(w.Flush());
    started.Add();
    cancelled = r.Context().WaitFor(10s);
    ended.Add();
  });
  int round = 0;
  for (const char* flag : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(flag);
    ++round;
    RunCommand("curl -sk --max-time 1 " + std::string(flag) + " '" + s.URL("/hold") + "'");
    ASSERT_TRUE(ended.WaitFor(round));
    EXPECT_TRUE(cancelled.load());  // the wait ended by the cancel, not after its 10 s
  }
}

TEST(Server, ShutdownWaitsForAStreamAtMostTheDeadline) {
  Gate started;
  TestServer s([&](ResponseWriter& w, Request& r) {
    w.WriteHeader(200);
    ASSERT_TRUE(w.Flush());
    started.Add();
    (void)r.Context().WaitFor(30s);  // a stream that never ends by itself
  });
  Pipe curl(kCurl + "-N --http2 '" + s.URL("/events") + "'");
  ASSERT_TRUE(started.WaitFor(1));
  auto [ctx, cancel] = base::Context().WithTimeout(300ms);
  auto t0 = std::chrono::steady_clock::now();
  auto r = s.server->Shutdown(ctx);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  // Proves Shutdown's deadline (300 ms) ends the wait for a stream that would last 30 s.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  s.server->Close();  // ends the stream, so the client exits
}

TEST(Server, ShutdownLetsRequestsFinishAndClosesIdleConnections) {
  Gate started;
  TestServer s([&](ResponseWriter& w, Request&) {
    started.Add();
    std::this_thread::sleep_for(300ms);
    base::Ignore(w.Write("finished\n"));
  });
  // An idle client that has done its handshake and sends nothing; it reports when the
  // server closes the connection.
  Pipe idle("python3 -c \"" + tlsClient(s.Port(), "http/1.1") +
            "print('open', flush=True)\nprint(s.recv(10)==b'')\"");
  ASSERT_EQ(idle.Line(), "open\n");
  Output slow;
  std::thread client([&] { slow = RunCommand(kCurl + "--http1.1 '" + s.URL("/slow") + "'"); });
  ASSERT_TRUE(started.WaitFor(1));
  auto [ctx, cancel] = base::Context().WithTimeout(60s);
  EXPECT_TRUE(s.server->Shutdown(ctx));  // before its deadline, which would fail it
  client.join();
  EXPECT_EQ(slow.out, "finished\n");
  EXPECT_EQ(idle.Line(), "True\n");
  auto served = s.StopServing();
  ASSERT_FALSE(served);
  EXPECT_TRUE(IsServerClosed(served.error()));
  // Refused at once rather than left in the listen queue (curl's "could not connect").
  EXPECT_EQ(RunCommand(kCurl + "'" + s.URL("/") + "' 2>&1").status, 7);
}

TEST(Server, ClosesConnectionsThatSendNoHeadersInTime) {
  ServerOptions opts;
  opts.ReadHeaderTimeout = 300ms;
  TestServer s(hello, opts);
  std::string tls =
      "import socket,ssl,time\nc=ssl.create_default_context()\nc.check_hostname=False\n"
      "c.verify_mode=ssl.CERT_NONE\nc.set_alpn_protocols(['http/1.1'])\n"
      "s=c.wrap_socket(socket.create_connection(('127.0.0.1'," +
      s.Port() + ")))\ns.settimeout(5)\n";
  // Each client below proves the header time-out (300 ms): the server closes within 1.5 s.
  // Sends a request and reads its answer.
  std::string ask =
      "def ask(p):\n s.sendall(b'GET '+p+b' HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n r=b''\n"
      " while not r.endswith(b'via GET\\n'): r+=s.recv(1000)\n return r\n";
  struct Case {
    const char* name;
    std::string script;
    const char* want;
  } cases[] = {
      {"no handshake",
       "import socket,time\ns=socket.create_connection(('127.0.0.1'," + s.Port() +
           "))\nt=time.time()\ns.settimeout(5)\nprint(s.recv(10)==b'', time.time()-t < 1.5)",
       "True True\n"},
      // The start of a ClientHello's record, then nothing: the handshake waits for the rest.
      {"half a handshake",
       "import socket,time\ns=socket.create_connection(('127.0.0.1'," + s.Port() +
           "))\ns.sendall(bytes([22,3,1,2,0,1,0]))\nt=time.time()\ns.settimeout(5)\n"
           "print(s.recv(10)==b'', time.time()-t < 1.5)",
       "True True\n"},
      {"handshake, no request", tls + "t=time.time()\nprint(s.recv(10)==b'', time.time()-t < 1.5)",
       "True True\n"},
      {"second request cut short",
       tls + ask +
           "ask(b'/a')\ns.sendall(b'GET /b HTTP/1.1\\r\\nHost: x\\r\\n')\nt=time.time()\n"
           "print(s.recv(10)==b'', time.time()-t < 1.5)",
       "True True\n"},
      // An idle keep-alive connection has no time-out; the next request's clock starts with it.
      {"idle between requests",
       tls + ask + "ask(b'/a')\ntime.sleep(0.5)\nprint(b'hello' in ask(b'/b'))", "True\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = RunCommand("python3 -c \"" + c.script + "\"");
    EXPECT_EQ(o.out, c.want);
  }
}

// Requests a proxy in front could read otherwise than we do are refused and the connection
// closed, so nothing of them is taken for a following request.
TEST(Server, RefusesHTTP1RequestsThatCanBeReadTwoWays) {
  TestServer s([](ResponseWriter& w, Request& r) {
    std::string body;
    char buf[1024];
    while (r.Body) {
      auto n = r.Body->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    base::Ignore(w.Write("got " + r.URL.Path + " [" + body + "]"));
  });
  // Sends the raw request, then prints the status line, the end of the answer and whether the
  // server closed the connection after it.
  std::string script =
      tlsClient(s.Port(), "http/1.1") +
      "import sys\ns.settimeout(5)\ns.sendall(sys.argv[1].encode())\nr=b''\n"
      "try:\n while True:\n  d=s.recv(4096)\n  if not d: break\n  r+=d\n"
      "except socket.timeout: r+=b' OPEN'\n"
      "print(r.split(b'\\r\\n')[0].decode(), '|', r.split(b'\\r\\n')[-1].decode())";
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string want;
  } cases[] = {
      {"chunked",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
       "\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK | got /a [abc]"},
      {"unknown coding",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request | 400 Bad Request: unsupported transfer encoding"},
      {"chunked then identity",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request | 400 Bad Request: unsupported transfer encoding"},
      {"chunked twice",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           smuggled,
       "HTTP/1.1 400 Bad Request | 400 Bad Request"},  // the parser refuses it itself
      {"folded line", "GET /a HTTP/1.1\r\nHost: x\r\nX-Long: one\r\n two\r\n\r\n",
       "HTTP/1.1 400 Bad Request | 400 Bad Request: obsolete line folding"},
      {"folded with a tab", "GET /a HTTP/1.1\r\nHost: x\r\nX-Long: one\r\n\ttwo\r\n\r\n",
       "HTTP/1.1 400 Bad Request | 400 Bad Request: obsolete line folding"},
      {"two hosts", "GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
       "HTTP/1.1 400 Bad Request | 400 Bad Request: too many Host headers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = RunCommand("python3 -c \"" + script + "\" '" + c.request + "'");
    EXPECT_EQ(o.out, c.want + "\n");
  }
}

// The most a TCP connection's kernel buffers hold of a response the client does not read: the
// largest send buffer and the client's receive buffer, which grows only as it reads.
int64_t kernelBuffers() {
  int64_t wmem[3] = {}, rmem[3] = {};
  std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> wmem[0] >> wmem[1] >> wmem[2];
  std::ifstream("/proc/sys/net/ipv4/tcp_rmem") >> rmem[0] >> rmem[1] >> rmem[2];
  return wmem[2] + rmem[1];
}

// A client that stops sending or reading is cut off after a bounded time, whatever stage it
// stopped at, and a body that never comes never reaches a handler. The client times each
// cut-off from the moment it stalls: how long a busy machine takes to start it counts for nothing.
TEST(Server, CutsOffClientsThatStall) {
  ServerOptions opts;
  opts.IdleTimeout = 500ms;
  opts.ReadTimeout = 500ms;
  opts.WriteTimeout = 500ms;
  std::atomic<int> handled{0};
  std::atomic<int64_t> accepted{-1};  // bytes the unread response took before its write failed
  Gate failed;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        ++handled;
        if (r.URL.Path == "/body") {
          char buf[100];
          while (true) {
            auto n = r.Body->Read(buf, sizeof buf);
            if (!n) {
              failed.Add();
              return;
            }
            if (*n == 0) break;
          }
        }
        if (r.URL.Path == "/big") {
          std::string chunk(16 << 10, 'x');
          int64_t n = 0;
          for (int i = 0; i < 4096; ++i, n += static_cast<int64_t>(chunk.size())) {
            if (!w.Write(chunk)) break;
          }
          accepted = n;
          failed.Add();
          return;
        }
        base::Ignore(w.Write("ok via GET\n"));
      },
      opts);
  httptest::TempDir dir;
  std::string client = dir / "client.py";
  std::ofstream(client) << kPyClientHead << R"PY(c.set_alpn_protocols([sys.argv[2]])
s = c.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1]))))
s.settimeout(10)
def closed():  # reads until the server closes; prints how long that took
  t = time.time()
  try:
    while s.recv(4096): pass
    print('closed', 0.3 < time.time() - t < 5)
  except socket.timeout:
    print('open')
def reset(soon=False):  # reads frames until stream 1 is reset, soon or after a while
  t = time.time()
  buf = b''
  while True:
    d = s.recv(4096)
    if not d: return print('closed')
    buf += d
    while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], 'big'):
      n = int.from_bytes(buf[:3], 'big')
      if buf[3] == 3 and int.from_bytes(buf[5:9], 'big') == 1:
        return print('reset', time.time() - t < 5 if soon else 0.3 < time.time() - t < 5)
      buf = buf[9 + n:]
preface = b'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'
# :method GET or POST, :scheme https, :path /, :authority x
get, post = bytes([0x82, 0x87, 0x84, 0x41, 1, 0x78]), bytes([0x83, 0x87, 0x84, 0x41, 1, 0x78])
big = bytes([0x82, 0x87, 0x44, 4]) + b'/big' + bytes([0x41, 1, 0x78])
case = sys.argv[3]
if case == 'h1 idle':
  s.sendall(b'GET / HTTP/1.1\r\nHost: x\r\n\r\n')
  r = b''
  while not r.endswith(b'via GET\n'): r += s.recv(1000)
  closed()
elif case == 'h1 body':
  s.sendall(b'POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc')
  closed()
elif case == 'h1 unread':
  s.sendall(b'GET /big HTTP/1.1\r\nHost: x\r\n\r\n')
  time.sleep(2.5)
elif case == 'h2 idle':
  s.sendall(preface + frame(4, 0, 0))
  closed()
elif case == 'h2 body':
  s.sendall(preface + frame(4, 0, 0) + frame(1, 4, 1, post))
  reset()
elif case == 'h2 unread':
  # A window of nothing: the client takes no byte of any response. The handler does not wait
  # for it: what fits the connection's bound is queued, and the stream is reset past that.
  s.sendall(preface + frame(4, 0, 0, (4).to_bytes(2, 'big') + (0).to_bytes(4, 'big')) +
            frame(1, 5, 1, big))
  reset(soon=True)
)PY";
  struct Case {
    const char* name;
    const char* alpn;
    const char* want;  // what the client prints
    bool fails;        // whether the handler sees its read or write fail
  } cases[] = {
      {"h1 idle", "http/1.1", "closed True\n", false},
      {"h1 body", "http/1.1", "closed True\n", false},
      {"h1 unread", "http/1.1", "", true},
      {"h2 idle", "h2", "closed True\n", false},
      {"h2 body", "h2", "reset True\n", false},
      {"h2 unread", "h2", "reset True\n", true},
  };
  int fails = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = handled;
    auto o = RunCommand("python3 " + client + " " + s.Port() + " " + c.alpn + " '" + c.name + "'");
    EXPECT_EQ(o.out, c.want);
    if (c.fails) {
      EXPECT_TRUE(failed.WaitFor(++fails, 10s));
    }
    // A body that never came reached no handler.
    if (std::string_view(c.name).find("body") != std::string_view::npos) {
      EXPECT_EQ(handled.load(), before);
    }
    if (std::string_view(c.name).find("unread") != std::string_view::npos) {
      // The handler waited for room instead of queueing its whole answer: what it got rid of
      // fits in the kernel's buffers, the server's for sending and the client's for receiving,
      // and in what the connection keeps unsent on top of them and its writer's buffer.
      EXPECT_GE(accepted.load(), 0);
      EXPECT_LT(accepted.load(),
                kernelBuffers() + static_cast<int64_t>(kMaxUnsent + kResponseBuffer));
      accepted = -1;
    }
  }
}

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A sanitizer's shadow memory and quarantine grow the resident size with every allocation, so
// that it tells nothing of what the connections keep.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The process's anonymous memory, resident or swapped out: what the allocator holds, whichever
// it is (the programs link mimalloc in place of malloc, which the C library's own heap figures
// know nothing of). Not the pages of the program and its libraries, which the kernel drops under
// memory pressure and reads back as the code runs again: counted, what was read back after a
// baseline taken while they were out passed for the connections' own.
int64_t residentBytes() {
  std::ifstream status("/proc/self/status");
  int64_t bytes = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("RssAnon:") || line.starts_with("VmSwap:")) {
      bytes += std::atoll(line.c_str() + line.find(':') + 1) * 1024;  // "RssAnon:   148 kB"
    }
  }
  return bytes;
}

// Drops the pages of the files this process maps (the program, its libraries) as memory pressure
// does, so that a figure taken afterwards shows whether it counts them as they are read back.
void dropFilePages() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long from = 0, to = 0, inode = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %lu", &from, &to, &inode) == 3 &&
        inode != 0) {
      ::madvise(reinterpret_cast<void*>(from), to - from, MADV_PAGEOUT);
    }
  }
}

// Whether the memory resident above before falls below bound per connection: idle connections
// give their buffers back a second or two after their last use and quiet threads their free
// pages a quiet period later, later still on a busy machine, so the figure is polled for a while.
bool residentPerConnectionFallsBelow(int64_t before, int conns, int64_t bound) {
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until;) {
    if ((residentBytes() - before) / conns < bound) return true;
    std::this_thread::sleep_for(100ms);
  }
  std::printf("resident per connection: %lld bytes\n",
              static_cast<long long>((residentBytes() - before) / conns));
  return false;
}

// The resident memory once the threads' quiet collections have handed back what a burst freed:
// the figure has not fallen for three of their quiet periods (or a minute has passed).
int64_t settledResidentBytes() {
  allocator::ReturnFreeMemory();  // what ended threads left
  int64_t low = residentBytes();
  auto lastFall = std::chrono::steady_clock::now();
  for (auto giveUp = lastFall + 60s; std::chrono::steady_clock::now() < giveUp;) {
    std::this_thread::sleep_for(250ms);
    if (int64_t now = residentBytes(); now < low) {
      low = now;
      lastFall = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastFall >
               3 * allocator::QuietCollector::kQuietPeriod) {
      break;
    }
  }
  return low;
}

// A socket whose target blocks in its input handler holds up no other socket of its shard: a
// standby thread takes the shard over, and goes back to standby once the handler is done, so
// that a second stall starts no further thread.
TEST(InputPoller, AStalledShardIsServedByAStandbyThread) {
  struct Target : InputPoller::Target {
    int fd[2] = {-1, -1};  // fd[0] is the end the poller watches
    std::binary_semaphore reported{0};
    std::binary_semaphore* hold = nullptr;  // blocks the handler until released
    void InputReady() override {
      char c;
      EXPECT_EQ(::read(fd[0], &c, 1), 1);
      reported.release();
      if (hold != nullptr) hold->acquire();
    }
  };
  constexpr int kShards = 2;
  InputPoller poller(kShards);
  // Two sockets of one shard: the shard is the descriptor modulo the shards. A pair's ends are
  // usually consecutive descriptors, so either end may be the one that falls on shard 0.
  std::vector<std::unique_ptr<Target>> all;
  Target* blocker = nullptr;
  Target* other = nullptr;
  while (other == nullptr) {
    auto t = std::make_unique<Target>();
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, t->fd), 0);
    if (t->fd[1] % kShards == 0) std::swap(t->fd[0], t->fd[1]);
    if (t->fd[0] % kShards == 0) (blocker == nullptr ? blocker : other) = t.get();
    all.push_back(std::move(t));
  }
  std::binary_semaphore release{0};
  blocker->hold = &release;
  poller.Arm(blocker->fd[0], blocker);
  poller.Arm(other->fd[0], other);
  int threads = 0;
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(::write(blocker->fd[1], "x", 1), 1);
    ASSERT_TRUE(blocker->reported.try_acquire_for(5s));
    ASSERT_EQ(::write(other->fd[1], "x", 1), 1);
    EXPECT_TRUE(other->reported.try_acquire_for(5s)) << "round " << round;
    if (round == 0) threads = threadCount();
    EXPECT_EQ(threadCount(), threads);
    release.release();
    poller.Arm(blocker->fd[0], blocker);
    poller.Arm(other->fd[0], other);
  }
  poller.Stop();
  for (auto& t : all) {
    ::close(t->fd[0]);
    ::close(t->fd[1]);
  }
}

// A task handed to After runs on the poller's own thread a tick or more later, also while the
// poller has been idle long enough to sleep.
TEST(InputPoller, AfterRunsATaskLaterOnItsOwnThread) {
  InputPoller poller(2);
  std::this_thread::sleep_for(150ms);  // past the quiet ticks after which the monitor sleeps
  for (int round = 0; round < 2; ++round) {
    std::binary_semaphore ran{0};
    std::thread::id on;
    auto handed = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point at;
    poller.After([&] {
      on = std::this_thread::get_id();
      at = std::chrono::steady_clock::now();
      ran.release();
    });
    ASSERT_TRUE(ran.try_acquire_for(5s)) << "round " << round;
    EXPECT_NE(on, std::this_thread::get_id());
    EXPECT_GE(at - handed, 1ms);
  }
}

// Keep-alive connections between requests wait without a thread of their own and without
// buffers for TLS records or requests, and none of the input a client sent ahead (pipelined
// requests, a body and a request after it) is left unanswered by a connection that waits.
TEST(Server, KeepsIdleHTTP1ConnectionsWithoutThreads) {
  constexpr int kConns = 150;
  TestServer s([](ResponseWriter& w, Request& r) {
    size_t got = 0;
    char buf[16384];
    while (r.Body) {
      auto n = r.Body->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got += *n;
    }
    base::Ignore(w.Write(r.URL.Path + " " + std::to_string(got) + ".\n"));
  });
  // Warm the pools, then count.
  ASSERT_EQ(RunCommand(kCurl + "--http1.1 '" + s.URL("/") + "'").status, 0);
  std::this_thread::sleep_for(200ms);
  int before = threadCount();
  int64_t residentBefore = residentBytes();
  Pipe clients("python3 -c \"" + tlsClient(s.Port(), "http/1.1") +
               "s.close()\nimport sys\nss=[]\n"
               "def answers(s, n):\n r=b''\n while r.count(b'.\\n')<n: r+=s.recv(65536)\n"
               " return r.count(b'.\\n')\n"
               "body=b'y'*300000\n"
               "for i in range(" +
               std::to_string(kConns) +
               "):\n"
               " s=c.wrap_socket(socket.create_connection(('127.0.0.1'," +
               s.Port() +
               ")))\n s.settimeout(10)\n"
               " s.sendall(b'GET /a HTTP/1.1\\r\\nHost: x\\r\\n\\r\\nGET /b HTTP/1.1\\r\\nHost: "
               "x\\r\\n\\r\\n')\n"
               " ok=answers(s, 2)==2\n"
               " s.sendall(b'POST /c HTTP/1.1\\r\\nHost: x\\r\\nContent-Length: 300000\\r\\n\\r\\n'"
               "+body+b'GET /d HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
               " ok=ok and answers(s, 2)==2\n ss.append(s)\n"
               " if not ok: print('lost', i, flush=True)\n"
               "print('ready', flush=True)\ntime.sleep(8)\"");
  ASSERT_EQ(clients.Line(), "ready\n");
  EXPECT_LT(threadCount() - before, kConns / 2);
  // A TLS session and the connection's state (about 25 KB with the stacks of the threads the
  // burst started), not the 80 KB it takes with its buffers: an idle connection gives them back
  // after a second, and a quiet thread its free pages after two.
  if (!kSanitized) {
    EXPECT_TRUE(residentPerConnectionFallsBelow(residentBefore, kConns, 40 << 10));
  }
}

// A keep-alive connection that has given its buffers back after a wait serves its next
// request as before, whatever the pause, and the idle time-out still ends it.
TEST(Server, ServesHTTP1AfterAnIdleConnectionsBuffersGoAndEndsItWhenIdle) {
  ServerOptions opts;
  opts.IdleTimeout = 2500ms;
  TestServer s([](ResponseWriter& w, Request& r) { base::Ignore(w.Write(r.URL.Path + ".\n")); },
               opts);
  auto o = RunCommand("python3 -c \"" + tlsClient(s.Port(), "http/1.1") +
                      "s.settimeout(10)\n"
                      "def get(p):\n"
                      " s.sendall(b'GET '+p+b' HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
                      " r=b''\n"
                      " while not r.endswith(b'.\\n'): r+=s.recv(1000)\n"
                      " return r.split(b'\\r\\n\\r\\n')[1].decode().strip()\n"
                      "out=[get(b'/a')]\n"
                      "for pause in (0.9, 1.0, 1.1, 1.5):\n"
                      " time.sleep(pause)\n"
                      " out.append(get(b'/b'))\n"
                      "t=time.time()\n"
                      "while s.recv(1000): pass\n"
                      "print(' '.join(out), 2.0 < time.time()-t < 4)\"");
  EXPECT_EQ(o.out, "/a. /b. /b. /b. /b. True\n");
}

// The same over HTTP/2, with bodies that fill several pages of the frame buffer that goes
// back with the others: each answer is whole after every pause.
TEST(Server, ServesHTTP2AfterAnIdleConnectionsBuffersGoAndEndsItWhenIdle) {
  ServerOptions opts;
  opts.IdleTimeout = 2500ms;
  std::string body(10000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  TestServer s([&](ResponseWriter& w, Request&) { base::Ignore(w.Write(body)); }, opts);
  httptest::TempDir dir;
  std::string client = dir / "client.py";
  std::ofstream(client) << kPyClientHead << R"PY(c.set_alpn_protocols(['h2'])
s = c.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1]))))
s.settimeout(10)
buf = b''
def get(sid):  # the body of GET / on stream sid
  global buf
  # :method GET, :scheme https, :path /, :authority x
  s.sendall(frame(1, 5, sid, bytes([0x82, 0x87, 0x84, 0x41, 1, 0x78])))
  body = b''
  while True:
    while len(buf) < 9 or len(buf) < 9 + int.from_bytes(buf[:3], 'big'):
      d = s.recv(65536)
      if not d: return 'closed'
      buf += d
    n, t, flags, id = int.from_bytes(buf[:3], 'big'), buf[3], buf[4], int.from_bytes(buf[5:9], 'big')
    payload, buf = buf[9:9 + n], buf[9 + n:]
    if id == sid and t == 0:
      body += payload
      if flags & 1: return body.decode()
s.sendall(b'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n' + frame(4, 0, 0) + frame(4, 1, 0))
want = ''.join(chr(97 + i % 26) for i in range(10000))
out = [get(1) == want]
for k, pause in enumerate((0.9, 1.0, 1.1, 1.5)):
  time.sleep(pause)
  out.append(get(3 + 2 * k) == want)
t = time.time()
try:
  while s.recv(65536): pass
except OSError: pass
print(out, 2.0 < time.time() - t < 4)
)PY";
  auto o = RunCommand("python3 " + client + " " + s.Port());
  EXPECT_EQ(o.out, "[True, True, True, True, True] True\n");
}

// An HTTP/2 connection whose streams only wait (event streams between their events) gives its
// buffers back as an idle one does, a second after its input and again after each burst of
// output, and its streams carry what is written once the buffers have gone.
TEST(Server, HTTP2ConnectionsWithWaitingStreamsGiveTheirBuffersBack) {
  constexpr int kConns = 100;
  std::mutex mu;
  std::vector<std::shared_ptr<Stream>> streams;  // guarded by mu
  TestServer s([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    auto st = w.Detach();
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE((*st)->Write("start\n"));
    std::scoped_lock lock(mu);
    streams.push_back(*st);
  });
  auto take = [&] {
    std::scoped_lock lock(mu);
    return std::move(streams);
  };
  httptest::TempDir dir;
  std::string client = dir / "client.py";
  // Opens argv[2] connections with a GET /s each; once every body has begun, prints "ready",
  // then "ticked" each time every body has carried the next tick (or, given a third argument,
  // leaves). Its time-out outlasts the memory checks' own, so that a check that fails says so
  // rather than losing the clients.
  std::ofstream(client) << kPyClientHead << R"PY(c.set_alpn_protocols(['h2'])
# :method GET, :scheme https, :path /s, :authority x
get = bytes([0x82, 0x87, 0x44, 2]) + b'/s' + bytes([0x41, 1, 0x78])
socks, got = [], []
for i in range(int(sys.argv[2])):
  s = c.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1]))))
  s.settimeout(90)
  s.sendall(b'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n' + frame(4, 0, 0) + frame(1, 5, 1, get))
  socks.append(s)
  got.append(b'')
def until(word):
  for i, s in enumerate(socks):
    while word not in got[i]:
      d = s.recv(65536)
      if not d: return 'closed'
      got[i] += d
  return True
print('ready' if until(b'start\n') else 'lost', flush=True)
if len(sys.argv) > 3: sys.exit()
for k in (1, 2):
  print('ticked' if until(b'tick%d\n' % k) else 'lost', flush=True)
)PY";
  std::string run = "python3 " + client + " " + s.Port() + " " + std::to_string(kConns);
  // Every stream the clients of run have begun, once all have.
  auto begun = [&](Pipe& clients) {
    std::vector<std::shared_ptr<Stream>> open;
    if (clients.Line() != "ready\n") return open;
    for (int i = 0; i < 600 && open.size() < kConns; ++i) {
      for (auto& st : take()) open.push_back(st);
      if (open.size() < kConns) std::this_thread::sleep_for(50ms);
    }
    return open;
  };
  // Warm the pools with as many connections at once (the handler threads they start, the
  // allocator's arenas of those threads), then count from there.
  {
    Pipe warm(run + " leave");
    auto open = begun(warm);
    ASSERT_EQ(open.size(), size_t{kConns});
    for (auto& st : open) st->End();
  }
  int64_t residentBefore = settledResidentBytes();
  dropFilePages();
  Pipe clients(run);
  std::vector<std::shared_ptr<Stream>> open = begun(clients);
  ASSERT_EQ(open.size(), size_t{kConns});
  for (int round = 1; round <= 2; ++round) {
    // The TLS session, nghttp2's and the stream's state (some 30 KB), not the 56 KB a
    // connection holds right after its burst: its buffers go a second or two after it was last
    // in use, and a quiet thread's free pages two seconds after that.
    if (!kSanitized) {
      EXPECT_TRUE(residentPerConnectionFallsBelow(residentBefore, kConns, 40 << 10))
          << "round " << round;
    }
    for (auto& st : open) {
      auto wrote = st->Write("tick" + std::to_string(round) + "\n");
      EXPECT_TRUE(wrote) << "round " << round << ": " << wrote.error().message();
    }
    EXPECT_EQ(clients.Line(), "ticked\n") << "round " << round;
  }
  for (auto& st : open) st->End();
}

// Requests past the handler bound wait their turn and are all answered, on both protocols,
// without the threads growing past the bound; clients that send half a header or only part
// of a small body hold no thread, so they keep nobody else waiting.
TEST(Server, QueuesRequestsPastTheHandlerBoundWithBoundedThreads) {
  constexpr int kBound = 3, kStalled = 30, kSlow = 24;
  std::atomic<int> slowRuns{0};
  ServerOptions opts;
  opts.MaxHandlers = kBound;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.URL.Path == "/slow") {
          std::this_thread::sleep_for(100ms);
          ++slowRuns;
        }
        base::Ignore(w.Write("ok\n"));
      },
      opts);
  ASSERT_EQ(RunCommand(kCurl + "--http2 '" + s.URL("/") + "'").out, "ok\n");
  std::this_thread::sleep_for(200ms);
  const int before = threadCount();
  std::atomic<bool> sampling{true};
  std::atomic<int> most{0};
  std::thread sampler([&] {
    while (sampling) {
      most = std::max(most.load(), threadCount());
      std::this_thread::sleep_for(5ms);
    }
  });
  Pipe stalled("python3 -c \"" + tlsClient(s.Port(), "http/1.1") +
               "s.close()\nimport sys\nss=[]\n"
               "def conn():\n"
               " s=c.wrap_socket(socket.create_connection(('127.0.0.1'," +
               s.Port() +
               ")))\n s.settimeout(10)\n ss.append(s)\n return s\n"
               "for i in range(" +
               std::to_string(kStalled) +
               "):\n"
               " conn().sendall(b'GET /slow HTTP/1.1\\r\\nHo')\n"
               " conn().sendall(b'POST /slow HTTP/1.1\\r\\nHost: x\\r\\nContent-Length: "
               "10\\r\\n\\r\\nab')\n"
               "print('stalled', flush=True)\n"
               "slow=[conn() for i in range(" +
               std::to_string(kSlow) +
               ")]\n"
               "for s in slow: s.sendall(b'GET /slow HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
               "ok=0\n"
               "for s in slow:\n"
               " r=b''\n"
               " while not r.endswith(b'ok\\n'): r+=s.recv(1000)\n"
               " ok+=1\n"
               "print('answered', ok, flush=True)\ntime.sleep(1)\"");
  ASSERT_EQ(stalled.Line(), "stalled\n");
  // A client beside the stalled ones is answered.
  EXPECT_EQ(RunCommand(kCurl + "--http1.1 '" + s.URL("/") + "'").out, "ok\n");
  auto h2 =
      RunCommand("nghttp -n -m " + std::to_string(kSlow) + " '" + s.URL("/slow") + "'; echo $?");
  EXPECT_EQ(h2.out, "0\n");
  EXPECT_EQ(stalled.Line(), "answered " + std::to_string(kSlow) + "\n");
  sampling = false;
  sampler.join();
  EXPECT_EQ(slowRuns.load(), 2 * kSlow);  // no stalled request reached its handler
  // The pool's threads, a sender and a standby poller thread for each poller thread whose
  // handler blocks; none per stalled connection or slow request.
  const int pollers = std::max(2, base::UsableCPUs());
  EXPECT_LE(most.load() - before, kBound + 1 + pollers);
}

// Whether a request over protocol flag ("--http2", "--http1.1"), from source address src, is
// answered "ok\n"; the answer goes to the trace on failure.
void expectBystanderAnswered(const TestServer& s, const char* flag, const std::string& src) {
  auto o =
      RunCommand(kCurl + "--interface " + src + " " + flag + " '" + s.URL("/quick") + "' 2>&1");
  EXPECT_EQ(o.out, "ok\n") << flag << " from " << src;
}

// How many bodies bundle has begun to send, so that a test knows its attack is under way.
std::atomic<int> bundlesBegun{0};

// A handler for the attacks below: /quick answers at once, any other path sends a body the size
// of the panel's script bundle, in pieces as a file is sent.
void bundle(ResponseWriter& w, Request& r) {
  if (r.URL.Path == "/quick") {
    base::Ignore(w.Write("ok\n"));
    return;
  }
  ++bundlesBegun;
  std::string piece(16 << 10, 'x');
  for (int i = 0; i < 5; ++i) {
    if (!w.Write(piece)) return;
  }
}

// Opens argv[2] HTTP/2 connections that announce a stream window of argv[3] bytes and ask for
// /static/app.js on argv[4] streams each, acknowledging the server's settings and reading what
// it sends; prints "attacking", then, once every connection has closed or after argv[5] seconds,
// "closed" or "open" for each.
const std::string kWindowClient = kPyClientHead + R"PY(import threading
port, conns, window, streams, hold = (int(a) for a in sys.argv[1:6])
c.set_alpn_protocols(['h2'])
# :method GET, :scheme https, :path /static/app.js (not indexed), :authority x
get = bytes([0x82, 0x87, 0x04, 14]) + b'/static/app.js' + bytes([0x41, 1, 0x78])
settings = frame(4, 0, 0, (4).to_bytes(2, 'big') + window.to_bytes(4, 'big'))
socks, closed = [], []
def drain(s, i):
  try:
    while s.recv(65536): pass
  except OSError: pass
  closed[i] = True
for i in range(conns):
  s = c.wrap_socket(socket.create_connection(('127.0.0.1', port)))
  s.sendall(b'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n' + settings + frame(4, 1, 0) +
            b''.join(frame(1, 5, 2 * k + 1, get) for k in range(streams)))
  socks.append(s)
  closed.append(False)
  threading.Thread(target=drain, args=(s, i), daemon=True).start()
print('attacking', flush=True)
t = time.time()
while not all(closed) and time.time() - t < hold: time.sleep(0.05)
print(' '.join('closed' if x else 'open' for x in closed), flush=True)
)PY";

// Connections that shut their HTTP/2 window (or open it a crack) and ask for a script on every
// stream they may open hold no handler: the responses are queued up to the connection's bound,
// the streams past it reset, and the connections closed; a bystander is answered meanwhile.
TEST(Server, AnswersOthersWhileHTTP2ClientsKeepTheirWindowsShut) {
  ServerOptions opts;
  opts.MaxHandlers = 2;
  TestServer s(bundle, opts);
  httptest::TempDir dir;
  std::string client = dir / "client.py";
  std::ofstream(client) << kWindowClient;
  struct Case {
    const char* name;
    int window;
  } cases[] = {{"zero window", 0}, {"a crack", 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bundlesBegun = 0;
    Pipe attack("python3 " + client + " " + s.Port() + " 2 " + std::to_string(c.window) + " 250 8");
    ASSERT_EQ(attack.Line(), "attacking\n");
    // The bystander proves something only once the attack holds what handlers it can.
    for (int i = 0; i < 600 && bundlesBegun < opts.MaxHandlers; ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_GE(bundlesBegun, opts.MaxHandlers);
    for (const char* flag : {"--http2", "--http1.1"}) expectBystanderAnswered(s, flag, "127.0.0.1");
    EXPECT_EQ(attack.Line(), "closed closed\n");
  }
}

// Opens argv[3] connections of the attack argv[2] and keeps them at it for argv[4] seconds,
// printing "attacking" once every request has gone out:
//   h1 body    POST /page of 1,000,000 bytes: 70 KB, then a byte every 4 s;
//   h1 unread  400 pipelined GET /page over a 4 KB receive buffer, no answer read;
//   h2 body    8 streams of POST /page of 1,000,000 bytes: 66 KB each, then a byte every 4 s;
//   h2 unread  250 streams of GET /page over a 4 KB receive buffer, windows wide open, nothing
//              read.
const std::string kSlowClient = kPyClientHead + R"PY(
port, mode, conns, hold = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
c.set_alpn_protocols(['h2' if mode.startswith('h2') else 'http/1.1'])
form = b'application/x-www-form-urlencoded'
h1post = (b'POST /page HTTP/1.1\r\nHost: x\r\nContent-Type: ' + form +
          b'\r\nContent-Length: 1000000\r\n\r\n')
# :method POST or GET, :scheme https, :path /page, :authority x, content-length, content-type
h2post = (bytes([0x83, 0x87, 0x04, 5]) + b'/page' + bytes([0x41, 1, 0x78, 0x0f, 0x0d, 7]) +
          b'1000000' + bytes([0x0f, 0x10, len(form)]) + form)
h2get = bytes([0x82, 0x87, 0x04, 5]) + b'/page' + bytes([0x41, 1, 0x78])
preface = b'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'
def data(sid, n):  # n bytes of body in frames of the default largest size
  return b''.join(frame(0, 0, sid, b'a' * min(16384, n - i)) for i in range(0, n, 16384))
socks = []
for i in range(conns):
  raw = socket.socket()
  if mode.endswith('unread'): raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
  raw.connect(('127.0.0.1', port))
  s = c.wrap_socket(raw)
  if mode == 'h1 body':
    s.sendall(h1post + b'a' * 70000)
  elif mode == 'h1 unread':
    s.sendall(b'GET /page HTTP/1.1\r\nHost: x\r\n\r\n' * 400)
  elif mode == 'h2 body':
    s.sendall(preface + frame(4, 0, 0) + frame(4, 1, 0) +
              b''.join(frame(1, 4, 2 * k + 1, h2post) + data(2 * k + 1, 66000)
                       for k in range(8)))
  else:
    wide = frame(4, 0, 0, (4).to_bytes(2, 'big') + (1 << 24).to_bytes(4, 'big'))
    s.sendall(preface + wide + frame(4, 1, 0) + frame(8, 0, 0, (1 << 30).to_bytes(4, 'big')) +
              b''.join(frame(1, 5, 2 * k + 1, h2get) for k in range(250)))
  socks.append(s)
print('attacking', flush=True)
t = time.time()
while time.time() - t < hold:
  time.sleep(min(4, hold - (time.time() - t)))
  for s in socks:
    try:
      if mode == 'h1 body': s.sendall(b'a')
      if mode == 'h2 body': s.sendall(b''.join(frame(0, 0, 2 * k + 1, b'a') for k in range(8)))
    except OSError: pass
)PY";

// A stranger's slow connections hold none of the threads that answer others: a body that is
// still to come waits for one of the few body readers, and answers a client does not read wait
// in its connection's buffer, which the connection drains before it takes the next request.
TEST(Server, AnswersOthersWhileClientsTrickleBodiesOrReadNoAnswers) {
  ServerOptions opts;
  opts.MaxHandlers = 4;
  httptest::TempDir dir;
  std::string client = dir / "client.py";
  std::ofstream(client) << kSlowClient;
  struct Case {
    const char* name;
    int conns;
  } cases[] = {{"h1 body", 32}, {"h1 unread", 32}, {"h2 body", 4}, {"h2 unread", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate pages;
    TestServer s(
        [&](ResponseWriter& w, Request& r) {
          if (r.URL.Path == "/quick") {
            base::Ignore(w.Write("ok\n"));
            return;
          }
          pages.Add();
          base::Ignore(w.Write(r.FormValue("a") + std::string(16 << 10, 'x')));
        },
        opts);
    Pipe attack("python3 " + client + " " + s.Port() + " '" + c.name + "' " +
                std::to_string(c.conns) + " 5");
    ASSERT_EQ(attack.Line(), "attacking\n");
    // A handler has the attack's requests; the bystander comes while it lasts.
    ASSERT_TRUE(pages.WaitFor(1, 10s));
    for (int round = 0; round < 3; ++round) {
      for (const char* flag : {"--http1.1", "--http2"}) {
        expectBystanderAnswered(s, flag, "127.0.0.1");
      }
    }
  }
}

// A body that keeps trickling in, never stalling for the read time-out, falls below the minimum
// pace after the grace and loses its request; the handler's read fails.
TEST(Server, CutsOffBodiesThatTrickle) {
  ServerOptions opts;
  opts.ReadTimeout = 500ms;
  Gate failed;
  TestServer s(
      [&](ResponseWriter&, Request& r) {
        if (!ReadAll(*r.Body)) failed.Add();
      },
      opts);
  httptest::TempDir dir;
  std::string client = dir / "client.py";
  // Of a body of 1,000,000 bytes, 100 (HTTP/2: 66,000, past the part after which the handler
  // takes the body, which come before it waits), then a byte every 100 ms; prints "closed" once the
  // server ends the request (closes the connection, resets the stream), "open" after 5 s: ten times
  // the grace and what the bytes waited for earn at the minimum pace.
  std::ofstream(client) << kPyClientHead << R"PY(c.set_alpn_protocols([sys.argv[2]])
s = c.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1]))))
h2 = sys.argv[2] == 'h2'
if h2:
  head = bytes([0x83, 0x87, 0x84, 0x41, 1, 0x78, 0x0f, 0x0d, 7]) + b'1000000'
  s.sendall(b'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n' + frame(4, 0, 0) + frame(4, 1, 0) +
            frame(1, 4, 1, head) +
            b''.join(frame(0, 0, 1, b'a' * min(16384, 66000 - i)) for i in range(0, 66000, 16384)))
else:
  s.sendall(b'POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n' + b'a' * 100)
s.setblocking(False)
t, buf = time.time(), b''
def ended():
  global buf
  try:
    d = s.recv(65536)
    if not d: return True
    buf += d
  except (ssl.SSLWantReadError, BlockingIOError): pass
  except OSError: return True
  while h2 and len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], 'big'):
    if buf[3] == 3 and int.from_bytes(buf[5:9], 'big') == 1: return True
    buf = buf[9 + int.from_bytes(buf[:3], 'big'):]
  return False
while time.time() - t < 5:
  if ended(): break
  try: s.sendall(frame(0, 0, 1, b'a') if h2 else b'a')
  except (ssl.SSLWantWriteError, BlockingIOError): pass
  except OSError: break
  time.sleep(0.1)
print('closed' if time.time() - t < 5 else 'open')
)PY";
  int fails = 0;
  for (const char* alpn : {"http/1.1", "h2"}) {
    SCOPED_TRACE(alpn);
    EXPECT_EQ(RunCommand("python3 " + client + " " + s.Port() + " " + alpn).out, "closed\n");
    EXPECT_TRUE(failed.WaitFor(++fails, 10s));
  }
}

// The client that the connection-table tests share: connections from given source addresses,
// a request on each, and whether the server has closed one.
const std::string kTableClient = kPyClientHead + R"PY(
port = int(sys.argv[1])
c.set_alpn_protocols(['http/1.1'])
def conn(src):  # a TLS connection from src, or None when the server closes it first
  try:
    raw = socket.create_connection(('127.0.0.1', port), timeout=2, source_address=(src, 0))
    return c.wrap_socket(raw)
  except OSError:
    return None
def get(s):  # whether GET /quick is answered
  try:
    s.sendall(b'GET /quick HTTP/1.1\r\nHost: x\r\n\r\n')
    r = b''
    while not r.endswith(b'ok\n'):
      d = s.recv(1000)
      if not d: return False
      r += d
    return True
  except OSError:
    return False
def gone(s):  # whether the server has closed s
  s.settimeout(0.2)
  try:
    return s.recv(1) == b''
  except socket.timeout:
    return False
  except OSError:
    return True
)PY";

// One address cannot fill the connection table: past its share its connections are closed as
// they come, and a client from elsewhere gets in at once. Many addresses can fill it only up
// to the point where the connections that have waited longest for their clients are closed
// first: those in use lately stay.
TEST(Server, KeepsTheConnectionTableOpenToNewClients) {
  ServerOptions opts;
  opts.MaxConnections = 64;
  opts.MaxConnectionsPerClient = 16;
  TestServer s(bundle, opts);
  httptest::TempDir dir;
  std::string client = dir / "client.py";
  std::ofstream(client) << kTableClient << R"PY(
if sys.argv[2] == 'one address':
  held = [x for x in (conn('127.0.0.1') for i in range(200)) if x is not None and get(x)]
  print('held', len(held), flush=True)
  time.sleep(float(sys.argv[3]))
else:
  # 15 connections from each of four addresses, each with a request; the later half then
  # asks again, as a client that keeps its connection in use does.
  conns = [conn('127.0.1.%d' % (1 + i // 15)) for i in range(60)]
  ok = all(x is not None and get(x) for x in conns)
  time.sleep(0.5)
  ok = ok and all(get(x) for x in conns[30:])
  # Newcomers from elsewhere, each answered at once, held open as the others are.
  newcomers, slowest, held = [], 0, []
  for i in range(8):
    t = time.time()
    x = conn('127.0.0.2')
    held.append(x)
    newcomers.append(x is not None and get(x))
    slowest = max(slowest, time.time() - t)
  print(ok, sum(newcomers), slowest < 2, sum(gone(x) for x in conns[:30]) > 0,
        sum(gone(x) for x in conns[30:]), flush=True)
)PY";
  {
    Pipe attack("python3 " + client + " " + s.Port() + " 'one address' 3");
    ASSERT_EQ(attack.Line(), "held 16\n");
    expectBystanderAnswered(s, "--http1.1", "127.0.0.2");
    expectBystanderAnswered(s, "--http2", "127.0.0.2");
  }
  // The held connections are given back once they close.
  for (int i = 0;
       i < 100 && RunCommand(kCurl + "--http1.1 '" + s.URL("/quick") + "'").out != "ok\n"; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  // Every connection asked, all eight newcomers answered within 2 s, some of the connections
  // idle longest closed, and none of those in use lately.
  EXPECT_EQ(RunCommand("python3 " + client + " " + s.Port() + " 'many addresses'").out,
            "True 8 True True 0\n");
}

// A client's connections count against its IPv4 address or its IPv6 /64.
TEST(Server, CountsConnectionsByAddressOrIPv6Network) {
  auto key = [](const char* a) { return ClientKeyOf(asio::ip::make_address(a)); };
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"192.0.2.1", "::ffff:192.0.2.1", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:192.0.2.1", "::1", false},
      {"0.0.0.1", "::", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(key(c.a) == key(c.b), c.same);
  }
}

// Clients that send most of a header and then wait hold no more of the server's memory than
// a connection is reckoned at, and one that sends more than a header may take is answered 431
// and cut off; a bystander is answered meanwhile.
TEST(Server, BoundsWhatHalfSentHeadersHold) {
  constexpr int kConns = 200;
  ServerOptions opts;
  opts.MaxConnectionsPerClient = -1;  // all come from one address
  opts.ReadHeaderTimeout = 60s;       // however slowly the clients connect
  TestServer s(bundle, opts);
  ASSERT_EQ(RunCommand(kCurl + "--http1.1 '" + s.URL("/quick") + "'").out, "ok\n");
  std::this_thread::sleep_for(200ms);
  int64_t before = residentBytes();
  std::atomic<bool> sampling{true};
  std::atomic<int64_t> peak{before};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), residentBytes());
      std::this_thread::sleep_for(5ms);
    }
  });
  httptest::TempDir dir;
  std::string client = dir / "client.py";
  // argv[2] connections each send a header of argv[3] bytes without its end; once all have,
  // "sent"; after a second, how many of them the server has answered or closed.
  std::ofstream(client) << kTableClient << R"PY(
n, size = int(sys.argv[2]), int(sys.argv[3])
head = b'GET / HTTP/1.1\r\nHost: x\r\nX-Pad: ' + b'a' * size
socks = []
for i in range(n):
  x = conn('127.0.0.1')
  try:
    if x is not None: x.sendall(head)
  except OSError:
    pass
  socks.append(x)
print('sent', flush=True)
time.sleep(1)
# The answers have had a second to come: the connections share a last 0.2 s to show theirs
# (a fresh 0.2 s for each would wait 40 s for those the server rightly holds).
deadline = time.monotonic() + 0.2
def answered(x):
  if x is None: return True
  x.settimeout(max(deadline - time.monotonic(), 0.01))
  try:
    x.recv(100)
    return True
  except socket.timeout:
    return False
  except OSError:
    return True
print(sum(answered(x) for x in socks), flush=True)
time.sleep(float(sys.argv[4]))
)PY";
  struct Case {
    const char* name;
    int size;
    int refused;
  } cases[] = {{"just under the bound", 31 << 10, 0}, {"a megabyte", 1 << 20, kConns}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peak = residentBytes();
    before = peak;
    Pipe attack("python3 " + client + " " + s.Port() + " " + std::to_string(kConns) + " " +
                std::to_string(c.size) + " 3");
    ASSERT_EQ(attack.Line(), "sent\n");
    expectBystanderAnswered(s, "--http1.1", "127.0.0.1");
    expectBystanderAnswered(s, "--http2", "127.0.0.1");
    EXPECT_EQ(attack.Line(), std::to_string(c.refused) + "\n");
    if (!kSanitized) {
      EXPECT_LT((peak - before) / kConns, static_cast<int64_t>(kConnectionMemory));
    }
  }
  sampling = false;
  sampler.join();
}

// HTTP/2 header fields count as decoded, so that HPACK's references to one large field cannot
// make a few bytes hold much: a stream whose header is past the bound is reset, as are the
// streams whose headers would take the connection's requests not yet handled past theirs.
TEST(Server, BoundsTheHeaderBytesOfHTTP2Requests) {
  TestServer s([](ResponseWriter& w, Request&) { base::Ignore(w.Write("ok\n")); });
  httptest::TempDir dir;
  std::string client = dir / "client.py";
  // Sends POSTs whose bodies never come, each with argv[2] references to a 4,000-byte field
  // (first added to the dynamic table), on streams 1, 3, ...; prints the streams reset.
  std::ofstream(client) << kPyClientHead << R"PY(c.set_alpn_protocols(['h2'])
refs, streams = int(sys.argv[2]), int(sys.argv[3])
s = c.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1]))))
s.settimeout(1)
def hpackInt(v, prefix, first):  # an HPACK integer with a prefix of that many bits
  top = (1 << prefix) - 1
  if v < top: return bytes([first | v])
  out, v = [first | top], v - top
  while v >= 128:
    out.append(v % 128 + 128)
    v //= 128
  return bytes(out + [v])
# :method POST, :scheme https, :path /, :authority x (not indexed: the pad stays entry 62)
base = bytes([0x83, 0x87, 0x84, 0x01, 1, 0x78])
big = bytes([0x40]) + hpackInt(5, 7, 0) + b'x-pad' + hpackInt(4000, 7, 0) + b'p' * 4000
ref = bytes([0x80 | 62])  # the first entry of the dynamic table
out = b'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n' + frame(4, 0, 0) + frame(4, 1, 0)
for k in range(streams):
  block = base + (big + ref * (refs - 1) if k == 0 else ref * refs)
  out += frame(1, 4, 2 * k + 1, block)  # END_HEADERS, no END_STREAM: the body is to come
s.sendall(out)
buf, reset = b'', []
try:
  while True:
    d = s.recv(65536)
    if not d: break
    buf += d
except OSError:
  pass
while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], 'big'):
  n = int.from_bytes(buf[:3], 'big')
  if buf[3] == 3: reset.append(int.from_bytes(buf[5:9], 'big'))
  buf = buf[9 + n:]
print(reset)
)PY";
  struct Case {
    const char* name;
    int refs, streams;
    const char* reset;
  } cases[] = {
      // 4,037 bytes a reference beside 168 of the request's own: 8 fit a stream's 32 KB, 9 do not.
      {"one stream past its bound", 9, 1, "[1]\n"},
      // 28 KB each: four streams fit the connection's 128 KB, the fifth and sixth do not.
      {"streams past the connection's bound", 7, 6, "[9, 11]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = RunCommand("python3 " + client + " " + s.Port() + " " + std::to_string(c.refs) + " " +
                        std::to_string(c.streams));
    EXPECT_EQ(o.out, c.reset);
  }
}

// The detached responses a test's handler hands over, and how many of them have ended.
class Detached {
 public:
  // The handler: detaches, registers, writes "start" and returns.
  Handler Handle() {
    return [this](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Type", "text/event-stream");
      auto st = w.Detach();
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_FALSE(w.Write("late"));  // the writer is the stream's now
      (*st)->OnDone([this] { ended.Add(); });
      ASSERT_TRUE((*st)->Write("start\n"));
      std::scoped_lock lock(mu);
      streams.push_back(*st);
      cv.notify_all();
    };
  }
  // Waits for n streams in all and returns those not yet taken.
  std::vector<std::shared_ptr<Stream>> Take(size_t n, std::chrono::milliseconds d = 10s) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, d, [&] { return taken + streams.size() >= n; }));
    taken += streams.size();
    return std::move(streams);
  }
  Gate ended;

 private:
  std::mutex mu;  // guards the two below
  std::condition_variable cv;
  std::vector<std::shared_ptr<Stream>> streams;
  size_t taken = 0;
};

// Opens argv[3] connections speaking argv[2] that each request /s, then: "read" waits for
// every body's first line, prints "ready" and reads on for argv[5] seconds at most or
// until they close; "leave" closes them after the first line; "unread" announces a window of
// nothing (HTTP/2) or reads nothing (HTTP/1.1) and keeps them for argv[5] seconds.
const std::string kStreamClient = kPyClientHead + R"PY(
port, alpn, n, mode, hold = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], float(sys.argv[5])
c.set_alpn_protocols([alpn])
settings = frame(4, 0, 0, (4).to_bytes(2, 'big') + (0).to_bytes(4, 'big') if mode == 'unread' else b'')
# :method GET, :scheme https, :path /s, :authority x
get = bytes([0x82, 0x87, 0x44, 2]) + b'/s' + bytes([0x41, 1, 0x78])
socks = []
for i in range(n):
  s = c.wrap_socket(socket.create_connection(('127.0.0.1', port)))
  s.settimeout(10)
  if alpn == 'h2':
    s.sendall(b'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n' + settings + frame(1, 5, 1, get))
  else:
    s.sendall(b'GET /s HTTP/1.1\r\nHost: x\r\n\r\n')
  socks.append(s)
if mode != 'unread':
  for s in socks:
    got = b''
    while b'start\n' not in got: got += s.recv(65536)
print('ready', flush=True)
if mode == 'unread': time.sleep(hold)
if mode == 'read':
  for s in socks:
    s.settimeout(hold)
    try:
      while s.recv(65536): pass
    except OSError: pass
)PY";

// A detached response stays open after its handler has returned and carries what another
// thread writes, in order, until it is ended; on both protocols.
TEST(Server, DetachedResponsesCarryWhatOtherThreadsWrite) {
  Detached d;
  TestServer s(d.Handle());
  for (const char* flag : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(flag);
    Pipe curl(kCurl + "-N -i " + flag + " '" + s.URL("/s") + "'");
    std::string headers;
    for (std::string line; (line = curl.Line()) != "\r\n" && !line.empty();) {
      for (char& ch : line) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      headers += line;
    }
    EXPECT_NE(headers.find("200"), std::string::npos) << headers;
    EXPECT_NE(headers.find("content-type: text/event-stream"), std::string::npos) << headers;
    EXPECT_EQ(headers.find("content-length"), std::string::npos) << headers;
    auto got = d.Take(std::string_view(flag) == "--http1.1" ? 1 : 2);
    ASSERT_EQ(got.size(), 1u);
    auto st = got[0];
    EXPECT_EQ(curl.Line(), "start\n");
    // Written from this thread, long after the handler returned.
    std::thread([&] {
      for (int i = 1; i <= 3; ++i) EXPECT_TRUE(st->Write("event " + std::to_string(i) + "\n"));
    }).join();
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(curl.Line(), "event " + std::to_string(i) + "\n");
    EXPECT_FALSE(st->Done());
    st->End();
    EXPECT_TRUE(st->Done());
    EXPECT_FALSE(st->Write("after the end\n"));
    EXPECT_EQ(curl.Line(), "");  // the response ended
  }
  EXPECT_TRUE(d.ended.WaitFor(2));
}

// Streams waiting for data hold no thread, end when their client leaves (their writes then
// fail), and end when the server shuts down, which then does not wait for them.
TEST(Server, DetachedResponsesHoldNoThreadAndEndWithClientOrServer) {
  constexpr int kStreams = 100;
  Detached d;
  // Far fewer handler threads than streams: were a stream to keep its handler's thread, most
  // would never start. The bound also keeps the thread count from following the host's load.
  ServerOptions opts;
  opts.MaxHandlers = 4;
  TestServer s(d.Handle(), opts);
  httptest::TempDir dir;
  std::string client = dir / "client.py";
  std::ofstream(client) << kStreamClient;
  auto run = [&](const char* alpn, int n, const char* mode, int hold) {
    return "python3 " + client + " " + s.Port() + " " + alpn + " " + std::to_string(n) + " " +
           mode + " " + std::to_string(hold);
  };
  ASSERT_EQ(RunCommand(kCurl + "'" + s.URL("/warm") + "' --max-time 1 -o /dev/null").status, 28);
  d.Take(1)[0]->End();
  std::this_thread::sleep_for(200ms);
  int before = threadCount();
  int ended = 1;
  {
    Pipe h1(run("http/1.1", kStreams, "read", 30));
    Pipe h2(run("h2", kStreams, "read", 30));
    ASSERT_EQ(h1.Line(), "ready\n");
    ASSERT_EQ(h2.Line(), "ready\n");
    auto open = d.Take(ended + 2 * kStreams);
    EXPECT_EQ(open.size(), 2u * kStreams);
    EXPECT_LT(threadCount() - before, kStreams);
    // Leaving clients end their streams.
    for (const char* alpn : {"http/1.1", "h2"}) {
      SCOPED_TRACE(alpn);
      ASSERT_EQ(RunCommand(run(alpn, 1, "leave", 0)).out, "ready\n");
      auto left = d.Take(ended + 2 * kStreams + 1);
      ASSERT_EQ(left.size(), 1u);
      EXPECT_TRUE(d.ended.WaitFor(++ended, 10s));
      EXPECT_TRUE(left[0]->Done());
      EXPECT_FALSE(left[0]->Write("x\n"));
      open.push_back(left[0]);  // ended already; must not count twice
    }
    // Shutdown ends the others rather than waiting for its deadline, which would fail it.
    auto [ctx, cancel] = base::Context().WithTimeout(60s);
    EXPECT_TRUE(s.server->Shutdown(ctx));
    EXPECT_TRUE(d.ended.WaitFor(ended + 2 * kStreams, 30s));
    for (auto& st : open) EXPECT_TRUE(st->Done());
  }
}

// A client that reads nothing of a detached response loses it once the backlog is full; the
// writes never wait for it.
TEST(Server, DetachedResponsesAClientDoesNotReadEnd) {
  Detached d;
  TestServer s(d.Handle());
  httptest::TempDir dir;
  std::string client = dir / "client.py";
  std::ofstream(client) << kStreamClient;
  std::string chunk(16 << 10, 'x');
  size_t seen = 0;
  for (const char* alpn : {"http/1.1", "h2"}) {
    SCOPED_TRACE(alpn);
    Pipe c("python3 " + client + " " + s.Port() + " " + alpn + " 1 unread 10");
    ASSERT_EQ(c.Line(), "ready\n");
    auto got = d.Take(++seen);
    ASSERT_EQ(got.size(), 1u);
    int64_t accepted = 0;
    for (int i = 0; i < 2048 && got[0]->Write(chunk); ++i) {
      accepted += static_cast<int64_t>(chunk.size());
      // Let the sender fill the socket, as a client that reads slowly would.
      if (i % 16 == 0) std::this_thread::sleep_for(5ms);
    }
    EXPECT_LT(accepted, 16 << 20);
    // Well before the client leaves (10 s): the backlog ended it, not the client.
    EXPECT_TRUE(d.ended.WaitFor(static_cast<int>(seen), 5s));
  }
}

}  // namespace
}  // namespace panel::httpd
