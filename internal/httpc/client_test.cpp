/*
 * Drives the HTTP client against live local servers: a Python child process answers over TLS,
 * plain TCP and a unix socket, and the openssl command makes the certificates. The suite set-up
 * writes the script, makes two certificates, starts the process and reads its two ports from the
 * line it prints; the tests share these and build their own clients. Tests that need to see what
 * was sent ask for /echo and parse the JSON that comes back, while other paths return fixed
 * replies or go quiet. Failure tests compare error text, so rewording a client message can break
 * them.
 */
#include "internal/httpc/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json_parse.h"
#include "internal/base/temp_dir_testing.h"

namespace panel::httpc {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The test server: echoes requests as JSON and serves a few fixed paths, over TLS, plain TCP and
// a unix socket.
constexpr char kServerScript[] = R"py(
import http.server, json, socketserver, ssl, sys, threading, time

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def reply(self, code, body, headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def serve(self):
        body = self.read_body()
        if self.path.startswith("/status/"):
            self.reply(int(self.path[8:]), b"status body")
        elif self.path == "/cookies":
            self.reply(200, b"", [("Set-Cookie", "a=1"), ("Set-Cookie", "b=2"), ("X-Mixed-Case", "yes")])
        elif self.path == "/redirect":
            self.reply(302, b"moved", [("Location", "/echo")])
        elif self.path.startswith("/bytes/"):
            self.reply(200, b"x" * int(self.path[7:]))
        elif self.path == "/hang":
            time.sleep(60)
        elif self.path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"abc")
            self.wfile.flush()
            time.sleep(60)
        else:
            echo = {"method": self.command, "path": self.path, "body": body.decode(),
                    "peer": str(self.client_address),
                    "headers": {k.lower(): v for k, v in self.headers.items()}}
            self.reply(200, json.dumps(echo).encode(), [("Content-Type", "application/json")])

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = serve

class Threading(socketserver.ThreadingMixIn):
    daemon_threads = True
    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of the tests

class UnixServer(Threading, socketserver.UnixStreamServer):
    pass

class TCPServer(Threading, socketserver.TCPServer):
    allow_reuse_address = True

# One process serves TLS (argv 1 and 2: certificate and key), plain TCP and the unix socket
# (argv 3), each from its own thread, and prints "<TLS port> <plain port>" once all listen.
tls = TCPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
# The handshake happens in the connection's thread, so a refused client blocks nobody.
tls.socket = ctx.wrap_socket(tls.socket, server_side=True, do_handshake_on_connect=False)
plain = TCPServer(("127.0.0.1", 0), Handler)
unix = UnixServer(sys.argv[3], Handler)
for server in (tls, plain, unix):
    threading.Thread(target=server.serve_forever, daemon=True).start()
print(tls.server_address[1], plain.server_address[1], flush=True)
threading.Event().wait()
)py";

// Returns the standard output of a shell command. The exit status is dropped, so a failed command
// shows only in what it printed or left on disk; when no pipe can be opened the result is empty.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // Waits for the command to end, so the files it writes are complete when run returns. makeCert
  // relies on this when it reads back the certificate it has just made.
  pclose(pipe);
  return out;
}

// A python3 server process, killed when the object goes.
class ServerProcess {
 public:
  // Runs args[0], looked up on PATH, with its standard output going into a pipe, and blocks until
  // the child prints a line or closes that output. The script prints its ports only once its three
  // sockets listen, so a non-empty line means that connections will be taken. If the pipe cannot
  // be made, pid stays -1 and the line stays empty.
  explicit ServerProcess(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      // The pointers refer to the child's own copy of args, which lives until execvp replaces the
      // process.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers inherited
      // from the test process, which exit would run and flush a second time. The parent then reads
      // end of file and keeps an empty line.
      _exit(127);
    }
    // The parent has to drop its copy of the write end: while it stays open, fgets would not see
    // end of file if the child died before printing, and the suite would hang.
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    // Ample for two port numbers: the longest line is "65535 65535" and a newline, 12 characters.
    char line[64] = {};
    if (fgets(line, sizeof line, out) != nullptr) firstLine = line;
    // The script prints nothing after this line, so closing the read end does not disturb it.
    fclose(out);
    while (!firstLine.empty() && firstLine.back() == '\n') firstLine.pop_back();
  }
  // The script waits forever by itself, so it has to be killed; waitpid then reaps it so that no
  // zombie is left. The test on pid matters, because kill with -1 would signal every process the
  // user may signal.
  ~ServerProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  const std::string& line() const { return firstLine; }

 private:
  pid_t pid = -1;
  // What the child printed first, without the newline; empty when it ended without printing.
  std::string firstLine;
};

// A certificate and its unencrypted private key as PEM file paths, with the fingerprint as 64
// lowercase hexadecimal digits, the form in which the client reports it.
struct Cert {
  std::string certFile;
  std::string keyFile;
  std::string fingerprint;
};

// A self-signed certificate for 127.0.0.1 made by the openssl command, with its fingerprint as
// openssl computes it.
Cert makeCert(const base::TempDir& dir, const std::string& name) {
  Cert c{dir / (name + ".pem"), dir / (name + ".key"), ""};
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost"
      " -keyout " +
      c.keyFile + " -out " + c.certFile + " 2>/dev/null");
  // The digest covers the DER bytes, as CertFingerprint does, and is computed outside the client,
  // so the tests do not compare the client's result with itself.
  const std::string digest =
      run("openssl x509 -in " + c.certFile + " -outform DER | openssl dgst -sha256 -r");
  // With -r, openssl prints the digest, a space and then the input's name, so the part before the
  // first space is the fingerprint. Empty output has no space and gives an empty fingerprint,
  // which SetUp reports.
  c.fingerprint = digest.substr(0, digest.find(' '));
  return c;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& ch : s) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// Matches header names to the echo reply, whose keys the server lower-cases.
std::string lower(std::string s) {
  for (char& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Writes the digits in upper-case pairs: "ab12cd" becomes "AB:12:CD", and a 64-digit fingerprint
// grows to 95 characters. The client takes pins without separators, so this form has to be
// refused.
std::string withColons(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out += upper(hex.substr(i, 2));
  }
  return out;
}

// Holds what is costly to make once for the whole suite. The tests only read it, and since each
// builds its own clients, no pooled connection passes from one test to another.
class HttpcTest : public ::testing::Test {
 protected:
  // The order matters: the script loads the certificate and key as it starts, so all three files
  // must exist before the process is launched.
  static void SetUpTestSuite() {
    dir = new base::TempDir("httpc");
    dir->write("server.py", kServerScript);
    server = new Cert(makeCert(*dir, "server"));
    other = new Cert(makeCert(*dir, "other"));
    servers = new ServerProcess(
        {"python3", *dir / "server.py", server->certFile, server->keyFile, *dir / "http.sock"});
    std::istringstream ports(servers->line());
    // An empty line leaves both ports at 0, which SetUp turns into a failure with a clear message.
    ports >> tlsPort >> plainPort;
  }
  static void TearDownTestSuite() {
    // The process goes first because its socket and certificate files lie in the directory, which
    // goes last.
    delete servers;
    delete other;
    delete server;
    delete dir;
  }
  // A fatal failure here keeps the test body from running, so a machine without openssl or python3
  // gets one of these messages instead of a puzzling connection error.
  void SetUp() override {
    ASSERT_EQ(server->fingerprint.size(), 64u) << "openssl could not make a certificate";
    ASSERT_GT(tlsPort, 0) << "test servers did not start: " << servers->line();
    ASSERT_GT(plainPort, 0) << "test servers did not start: " << servers->line();
  }

  // The path must start with a slash, since it is appended straight after the port number.
  static std::string tlsUrl(std::string_view path) {
    return fmt::format("https://127.0.0.1:{}{}", tlsPort, path);
  }
  static std::string plainUrl(std::string_view path) {
    return fmt::format("http://127.0.0.1:{}{}", plainPort, path);
  }
  // Each call gives a new client with an empty connection pool; a test of connection reuse has to
  // keep one client.
  static Client pinned() {
    return Client({.tls = {.verify = Verify::kPin, .pin = server->fingerprint}});
  }

  static inline base::TempDir* dir;
  static inline Cert* server;
  // A valid certificate that no server presents: it serves as the wrong pin and the wrong CA file.
  static inline Cert* other;
  static inline ServerProcess* servers;
  static inline int tlsPort = 0;
  static inline int plainPort = 0;
};

TEST_F(HttpcTest, PinAloneDecidesWhetherTheServerIsTrusted) {
  struct Case {
    const char* name;
    std::string pin;
    bool accepted;
  };
  const Case cases[] = {
      {"lower-case pin", server->fingerprint, true},
      {"upper-case pin", upper(server->fingerprint), true},
      {"colon-separated pin", withColons(server->fingerprint), false},
      {"another certificate's pin", other->fingerprint, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client per case forces a new handshake, so a connection accepted under an earlier pin
    // cannot answer for a later one.
    Client client({.tls = {.verify = Verify::kPin, .pin = c.pin}});
    auto resp = client.Get(tlsUrl("/echo"));
    if (c.accepted) {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(resp->peerFingerprint, server->fingerprint);
    } else {
      ASSERT_FALSE(resp);
      // The message quotes the pin exactly as the caller gave it, colons included, next to the
      // fingerprint the server presented.
      EXPECT_EQ(resp.error().message(),
                fmt::format("GET {}: remote certificate fingerprint changed (got {}, pinned {}) — "
                            "refusing to connect",
                            tlsUrl("/echo"), server->fingerprint, c.pin));
    }
  }
}

TEST_F(HttpcTest, VerificationChoicesAgainstASelfSignedServer) {
  struct Case {
    const char* name;
    TLS tls;
    bool accepted;
  };
  // A self-signed certificate is its own issuer, so naming it as the CA file completes the chain,
  // while the system's roots and the other certificate do not.
  const Case cases[] = {
      {"system roots", {.verify = Verify::kSystem}, false},
      {"its own certificate as CA file",
       {.verify = Verify::kCAFile, .caFile = server->certFile},
       true},
      {"another CA file", {.verify = Verify::kCAFile, .caFile = other->certFile}, false},
      {"no verification", {.verify = Verify::kNone}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = Client({.tls = c.tls}).Get(tlsUrl("/echo"));
    if (c.accepted) {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->peerFingerprint, server->fingerprint);
    } else {
      ASSERT_FALSE(resp);
      EXPECT_THAT(resp.error().message(), HasSubstr("certificate"));
    }
  }
}

// A pin can only be checked in a TLS handshake. The plain server would answer this request, so the
// refusal has to come from the client.
TEST_F(HttpcTest, PinnedClientRefusesPlainHTTP) {
  auto resp = pinned().Get(plainUrl("/echo"));
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message(), HasSubstr("needs an https:// URL"));
}

TEST_F(HttpcTest, PeerFingerprintReadsTheLeafWithoutTrustingIt) {
  auto fp = PeerFingerprint(tlsUrl("/"), milliseconds(5000));
  ASSERT_TRUE(fp) << fp.error().message();
  EXPECT_EQ(*fp, server->fingerprint);

  EXPECT_FALSE(PeerFingerprint(plainUrl("/"), milliseconds(5000)));
  EXPECT_FALSE(PeerFingerprint(plainUrl("/").replace(0, 4, "https"), milliseconds(5000)));
}

TEST_F(HttpcTest, SendsMethodHeadersAndBody) {
  struct Case {
    const char* name;
    Request req;
    std::string sentBody;     // as the server received it
    std::string contentType;  // as the server saw it
  };
  auto streamed = [](std::string text, std::optional<std::int64_t> size) {
    // Copies of the reader share this text and use it up, so a streamed request can be sent only
    // once.
    auto rest = std::make_shared<std::string>(std::move(text));
    Request r{.method = "PUT", .url = plainUrl("/echo"), .bodySize = size};
    r.bodyReader = [rest](std::span<char> buf) -> base::Result<std::size_t> {
      // Hands out as much as fits and then removes it. Once the text is used up n is 0, which a
      // BodyReader returns to mark the end.
      const std::size_t n = std::min(buf.size(), rest->size());
      std::copy_n(rest->data(), n, buf.data());
      rest->erase(0, n);
      return n;
    };
    return r;
  };
  // The streamed cases cover both ways to frame a body: no size means chunked, and 10 is the
  // length of "sized body", sent as Content-Length. An empty expected type means that the client
  // must not add a Content-Type of its own.
  const Case cases[] = {
      {"GET with a header",
       {.url = plainUrl("/echo?q=1"), .headers = {{"X-Token", "abc"}}},
       "",
       ""},
      {"POST with a type",
       {.method = "POST",
        .url = plainUrl("/echo"),
        .headers = {{"Content-Type", "application/json"}},
        .body = "{\"a\":1}"},
       "{\"a\":1}",
       "application/json"},
      {"POST without a type",
       {.method = "POST", .url = plainUrl("/echo"), .body = "raw"},
       "raw",
       ""},
      {"PUT streamed, chunked", streamed("streamed body", std::nullopt), "streamed body", ""},
      {"PUT streamed, sized", streamed("sized body", 10), "sized body", ""},
      {"DELETE", {.method = "DELETE", .url = plainUrl("/echo")}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = Client({.userAgent = "panel-test"}).Do(c.req);
    ASSERT_TRUE(resp) << resp.error().message();
    ASSERT_EQ(resp->status, 200);
    const auto echo = base::ParseJSONText(resp->body);
    EXPECT_EQ(echo["method"], c.req.method);
    EXPECT_EQ(echo["path"], c.req.url.substr(c.req.url.find("/echo")));
    EXPECT_EQ(echo["body"], c.sentBody);
    EXPECT_EQ(echo["headers"].value("content-type", ""), c.contentType);
    EXPECT_EQ(echo["headers"].value("user-agent", ""), "panel-test");
    // An Expect header would ask the server for a go-ahead before the body is sent.
    EXPECT_FALSE(echo["headers"].contains("expect"));
    for (const auto& [name, value] : c.req.headers.Fields()) {
      EXPECT_EQ(echo["headers"].value(lower(name), ""), value);
    }
  }
}

TEST_F(HttpcTest, RefusesHeadersThatCouldSmuggleLines) {
  Client client;
  // A line break inside a value would end the field and start a second header, so the client must
  // refuse it before sending.
  auto resp = client.Do({.url = plainUrl("/echo"), .headers = {{"X-A", "1\r\nX-Injected: 2"}}});
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message(), HasSubstr("invalid value for header X-A"));
  EXPECT_FALSE(client.Do({.url = plainUrl("/echo"), .headers = {{"Bad Name", "1"}}}));
  // A method with a space would change the meaning of the request line, so it is refused like a
  // bad header name.
  EXPECT_FALSE(client.Do({.method = "GET /x", .url = plainUrl("/echo")}));
}

TEST_F(HttpcTest, ResponseCarriesStatusReasonAndMultiValuedHeaders) {
  Client client;
  auto missing = client.Get(plainUrl("/status/404"));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->reason, "Not Found");
  EXPECT_EQ(missing->body, "status body");
  EXPECT_EQ(missing->peerFingerprint, "");

  auto cookies = client.Get(plainUrl("/cookies"));
  ASSERT_TRUE(cookies) << cookies.error().message();
  // Both values come back in the order the server sent them, and lookup ignores case in either
  // direction.
  EXPECT_EQ(cookies->headers.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(cookies->headers.Get("X-MIXED-CASE"), "yes");
  EXPECT_FALSE(cookies->headers.Has("X-Absent"));
}

TEST_F(HttpcTest, RedirectsAreFollowedOnlyWhenAskedFor) {
  auto stay = Client().Get(plainUrl("/redirect"));
  ASSERT_TRUE(stay) << stay.error().message();
  EXPECT_EQ(stay->status, 302);
  EXPECT_EQ(stay->headers.Get("Location"), "/echo");

  auto follow = Client({.followRedirects = true}).Get(plainUrl("/redirect"));
  ASSERT_TRUE(follow) << follow.error().message();
  EXPECT_EQ(follow->status, 200);
  // The Location is a bare path, so a 200 from /echo shows that it was resolved against the first
  // URL.
  EXPECT_EQ(base::ParseJSONText(follow->body)["path"], "/echo");
}

// Counts the body's bytes without keeping them and, given a limit, plays a disk that fills up.
class CountingWriter : public base::Writer {
 public:
  explicit CountingWriter(std::size_t failAfter = 0) : limit(failAfter) {}
  base::Result<void> Write(std::string_view data) override {
    total += data.size();
    // A limit of 0 means no limit. With 1000, a total of exactly 1000 still passes and the write
    // that takes it to 1001 or more fails; the refused bytes are already counted in total.
    if (limit && total > limit) return base::Err("disk full");
    return {};
  }
  std::size_t total = 0;

 private:
  std::size_t limit;
};

TEST_F(HttpcTest, StreamsTheBodyToTheWriterTheCallerChooses) {
  CountingWriter out;
  Request req{.url = tlsUrl("/bytes/3000000")};
  // The sink hands out a plain pointer, so the writer must outlive the Do call. Returning nullptr
  // for other statuses keeps their bodies in Response::body.
  req.sink = [&](const Response& head) { return head.status == 200 ? &out : nullptr; };
  auto resp = pinned().Do(req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(out.total, 3000000u);
  EXPECT_EQ(resp->body, "");

  // An error reply stays in memory for the caller to read.
  req.url = tlsUrl("/status/500");
  auto failed = pinned().Do(req);
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(failed->body, "status body");

  CountingWriter full(1000);
  req.url = tlsUrl("/bytes/3000000");
  req.sink = [&](const Response&) { return &full; };
  // A writer's error ends the whole request, even though the status and headers had already
  // arrived.
  auto broken = pinned().Do(req);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), HasSubstr("write response body: disk full"));
}

TEST_F(HttpcTest, ReachesAServerOnAUnixSocket) {
  auto resp = Client({.unixSocket = *dir / "http.sock"}).Get("http://localhost/echo");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  // The URL still supplies the Host header though no host is looked up; it names no port, so none
  // appears.
  EXPECT_EQ(base::ParseJSONText(resp->body)["headers"]["host"], "localhost");
}

TEST_F(HttpcTest, ReusesConnectionsAndServesConcurrentRequests) {
  const Client client = pinned();
  auto first = client.Get(tlsUrl("/echo"));
  auto second = client.Get(tlsUrl("/echo"));
  ASSERT_TRUE(first && second);
  // The peer is the client's address and port as the server sees them. A second connection open at
  // the same time would have another port, so equal values show reuse.
  EXPECT_EQ(base::ParseJSONText(first->body)["peer"], base::ParseJSONText(second->body)["peer"]);
  // A reused connection still reports whom it is talking to.
  EXPECT_EQ(second->peerFingerprint, server->fingerprint);

  std::atomic<int> ok = 0;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto resp = client.Get(tlsUrl("/echo"));
        if (resp && resp->status == 200) ++ok;
      }
    });
  }
  // Destroying a jthread joins it, so all requests have ended before the count is read: 8 threads
  // with 5 requests each give 40.
  threads.clear();
  EXPECT_EQ(ok, 40);
}

TEST_F(HttpcTest, TimeoutsEndAServerThatGoesQuiet) {
  const milliseconds limit(300);
  struct Case {
    const char* name;
    std::string path;
    Timeouts timeouts;
    bool contextDeadline;
    std::string error;
  };
  // /hang never sends headers, while /stall sends them with 3 of 100 promised bytes, so the cases
  // cover silence both before and within the body.
  const Case cases[] = {
      {"header wait",
       "/hang",
       {.header = limit},
       false,
       "timeout awaiting response headers (300ms)"},
      {"total", "/stall", {.total = limit}, false, "request timed out after 300ms"},
      {"stall before headers",
       "/hang",
       {.stall = limit},
       false,
       "transfer stalled (no data for 300ms)"},
      {"stall in the body",
       "/stall",
       {.stall = limit},
       false,
       "transfer stalled (no data for 300ms)"},
      {"context deadline", "/hang", {}, true, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases that test the client's own limits still get a context deadline of 5000 ms as a
    // backstop. It lies above the 3000 ms bound below, so a request ended by it fails the test.
    auto [ctx, cancel] =
        base::Context().WithTimeout(c.contextDeadline ? limit : milliseconds(5000));
    const auto start = std::chrono::steady_clock::now();
    auto resp = Client().Do({.url = plainUrl(c.path), .timeouts = c.timeouts, .ctx = ctx});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), fmt::format("GET {}: {}", plainUrl(c.path), c.error));
    // Proves each case's time-out (300 ms); the server would hold the request 60 s.
    EXPECT_GE(took, limit);
    // Ten times the limit leaves room for a slow machine.
    EXPECT_LT(took, milliseconds(3000));
    cancel();
  }
}

TEST_F(HttpcTest, CancellingTheContextEndsTheRequestAtOnce) {
  auto [ctx, cancel] = base::Context().WithCancel();
  std::jthread canceller([&, cancel = cancel] {
    // Leaves the request time to reach its wait for headers. No time-out is set, so only the
    // cancellation can end it before the server's 60 seconds are up.
    std::this_thread::sleep_for(milliseconds(200));
    cancel();
  });
  auto resp = Client().Do({.url = plainUrl("/hang"), .ctx = ctx});
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message(), HasSubstr("context canceled"));
}

TEST_F(HttpcTest, ConnectTimeoutCoversAHandshakeThatNeverEnds) {
  // A listener whose backlog takes the connection but which never speaks TLS.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port stays 0, so the kernel picks a free one and getsockname reads it back for the URL.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes TCP connections for a listening socket even if accept is never called, so
  // the client gets as far as its TLS greeting and then waits for an answer.
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = fmt::format("https://127.0.0.1:{}/", ntohs(addr.sin_port));

  const auto start = std::chrono::steady_clock::now();
  auto resp = pinned().Do({.url = url, .timeouts = Timeouts{.connect = milliseconds(300)}});
  // Proves the connect time-out (300 ms here) covers the handshake that never ends.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3000));
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message(), StartsWith("GET " + url + ": "));
  // Only the prefix and this word are checked, which leaves the rest of the wording free.
  EXPECT_THAT(resp.error().message(), HasSubstr("timeout"));
  close(fd);
}

}  // namespace
}  // namespace panel::httpc
