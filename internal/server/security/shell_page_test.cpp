#include "internal/server/security/shell_page.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "internal/base/encoding.h"
#include "internal/server/server_test_fixture.h"
#include "internal/webshell/webshell.h"

namespace panel::server {
namespace {

using servertest::has;
using servertest::Panel;
using system::testing::ReadText;

std::string keyText(std::string_view seed) {
  static constexpr char kHead[] = "\0\0\0\x0bssh-ed25519\0\0\0\x20";
  std::string blob = std::string(kHead, sizeof kHead - 1) + std::string(seed);
  blob.resize(51, 'k');
  return "ssh-ed25519 " + base::Base64Encode(blob);
}

// A WebSocket client of the terminal (python3's standard library over TLS): it sends the
// messages given after the origin, then reads binary output until the last argument appears
// in it, and prints the status line and what it read. With STALL set in its environment it
// reads nothing until the file STALL names exists (120 s at most), then drains the connection
// and prints "closed" once it has ended.
constexpr std::string_view kTerm = R"(
import base64, os, socket, ssl, sys, time
port, cookie, origin, want = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[-1]
msgs = sys.argv[4:-1]
c = ssl.create_default_context()
c.check_hostname = False
c.verify_mode = ssl.CERT_NONE
c.set_alpn_protocols(['http/1.1'])
s = c.wrap_socket(socket.create_connection(('127.0.0.1', port)))
key = base64.b64encode(os.urandom(16)).decode()
head = 'GET /app/shell/ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\n' % (port, cookie)
if origin != '-':
    head += 'Origin: %s\r\n' % origin
head += 'Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n' % key
s.sendall(head.encode())
resp = b''
while b'\r\n\r\n' not in resp:
    b = s.recv(1)
    if not b:
        break
    resp += b
print(resp.split(b'\r\n')[0].decode())
if b' 101 ' not in resp:
    print(s.recv(4096).decode(errors='replace'))
    sys.exit(0)
def recvn(n):
    d = bytearray()
    while len(d) < n:
        b = s.recv(n - len(d))
        if not b:
            raise EOFError
        d += b
    return bytes(d)
def send(data):
    data = data.encode()
    m = os.urandom(4)
    n = len(data)
    hdr = bytes([0x81, 0x80 | n]) if n < 126 else bytes([0x81, 0xfe]) + n.to_bytes(2, 'big')
    s.sendall(hdr + m + bytes(b ^ m[i % 4] for i, b in enumerate(data)))
for m in msgs:
    send(m)
if os.environ.get('STALL'):
    for _ in range(2400):
        if os.path.exists(os.environ['STALL']):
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
    sys.exit(0)
got, w = bytearray(), want.encode()
s.settimeout(30)  # a stalled tab holds the output for up to kSendDeadline
try:
    while True:
        h = recvn(2)
        n = h[1] & 0x7f
        if n >= 126:
            n = int.from_bytes(recvn(2 if n == 126 else 8), 'big')
        data = recvn(n)
        if h[0] & 0x0f == 8:
            break
        got += data
        if w in got[-(len(data) + len(w)):]:
            break
except (EOFError, socket.timeout):
    pass
sys.stdout.write(got.decode(errors='replace'))
)";

struct Term {
  Panel& panel;
  std::string script;
  explicit Term(Panel& p) : panel(p), script(p.tmp / "term.py") {
    system::testing::WriteFile(script, kTerm);
  }
  std::string Run(const std::string& cookie, const std::string& origin,
                  std::vector<std::string> msgs, const std::string& want,
                  const std::string& env = "") {
    // The bound is for a client that hangs: 30 MB through the shell takes a few seconds on a
    // quiet machine and up to forty at five times its processors in load.
    std::string cmd = env + "timeout 120 python3 " + script + " " + panel.https->Port() + " " +
                      servertest::shellQuote(cookie) + " " + servertest::shellQuote(origin);
    for (const std::string& m : msgs) cmd += " " + servertest::shellQuote(m);
    cmd += " " + servertest::shellQuote(want);
    return httpd::httptest::RunCommand(cmd).out;
  }
};

// The administrator's terminal: a panel, a signed-in root and the page's own origin.
struct RootTerm {
  Panel panel;
  std::string admin = panel.Cookie("root", "admin");
  Term term{panel};
  std::string self = "https://127.0.0.1:" + panel.https->Port();
};

TEST(ShellPage, AccessAndOriginRules) {
  Panel panel;
  panel.AddAccount("nosh", false, "/usr/sbin/nologin");
  std::string admin = panel.Cookie("root", "admin");
  std::string nosh = panel.Cookie("nosh", "user");
  EXPECT_EQ(panel.Do("GET", "/app/shell", {"-H", "Cookie: " + nosh}).status, 403);
  EXPECT_EQ(panel.Do("GET", "/app/shell/other", {"-H", "Cookie: " + admin}).status, 404);
  auto page = panel.Do("GET", "/app/shell", {"-H", "Cookie: " + admin});
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(has(page, "Connected as")) << page.body;
  EXPECT_TRUE(has(page, "There is no hosting account")) << "no account: the note";

  Term term(panel);
  std::string self = "https://127.0.0.1:" + panel.https->Port();
  for (const char* origin : {"https://evil.example", "-", "null", "https://127.0.0.1:1"}) {
    SCOPED_TRACE(origin);
    std::string out = term.Run(admin, origin, {}, "x");
    EXPECT_NE(out.find(" 403 "), std::string::npos) << out;
    EXPECT_NE(out.find("forbidden origin"), std::string::npos) << out;
  }
  std::string out = term.Run(nosh, self, {}, "x");
  EXPECT_NE(out.find(" 403 "), std::string::npos) << out;
}

// The administrator's root shell over the real socket: output comes back, and a new connection
// gets it replayed first.
TEST(ShellPage, RootShellOverTheSocketReplaysAfterAReload) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  system::testing::InSandbox([] {
    system::testing::MountTmpfs("/root");
    RootTerm t;
    auto& [panel, admin, term, self] = t;
    std::string out =
        term.Run(admin, self, {"r{\"Cols\":90,\"Rows\":30}", "iecho \"hi-$((6*7)) $(id -un)\"\r"},
                 "hi-42 root");
    EXPECT_NE(out.find(" 101 "), std::string::npos) << out;
    EXPECT_NE(out.find("hi-42 root"), std::string::npos) << out;
    std::string again = term.Run(admin, self, {"istty size\r"}, "30 90");
    EXPECT_NE(again.find("hi-42 root"), std::string::npos) << "replayed: " << again;
    EXPECT_NE(again.find("30 90"), std::string::npos) << again;
    EXPECT_NE(panel.srv->shells->find("root"), nullptr);

    // Signing out ends the shell within one check of the rights.
    ASSERT_TRUE(panel.srv->sessionGenerations->Advance("root"));
    EXPECT_EQ(term.Run(admin, self, {}, "x").find(" 101 "), std::string::npos)
        << "a revoked session gets no socket";
  });
}

// A browser that stops reading holds the shell for one send deadline only: its connection is
// closed, and the other tab gets the rest of a large output.
TEST(ShellPage, AConnectionThatStopsReadingIsClosedAfterTheDeadline) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  system::testing::InSandbox([] {
    system::testing::MountTmpfs("/root");
    RootTerm t;
    auto& [panel, admin, term, self] = t;
    std::string go = panel.tmp / "go";  // the stalled tab reads once it exists
    auto stalled = std::async(std::launch::async, [&] {
      return term.Run(admin, self, {"iecho stalled-$((2*4))\r"}, "-", "STALL=" + go + " ");
    });
    // The stalled tab is attached once its command has run.
    std::string seen = term.Run(admin, self, {}, "stalled-8");
    ASSERT_NE(seen.find("stalled-8"), std::string::npos) << seen;
    // More output than the socket buffers of the stalled tab hold.
    auto start = std::chrono::steady_clock::now();
    std::string out = term.Run(
        admin, self, {"ihead -c 30000000 /dev/zero | tr '\\0' x; echo END-$((6*7))\r"}, "END-42");
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("the other tab got 30 MB past a stalled one in %.1f s (deadline %lld s)\n", secs,
                static_cast<long long>(webshell::kSendDeadline.count()));
    EXPECT_NE(out.find("END-42"), std::string::npos) << out.substr(0, 200);
    system::testing::WriteFile(go, "");
    EXPECT_EQ(stalled.get(), "HTTP/1.1 101 Switching Protocols\nclosed\n");
  });
}

// Keys on the shell page: an administrator picks any account; an account user always acts on
// their own file, whatever the form names, and the files end up theirs.
TEST(ShellPage, KeysPerAccount) {
  servertest::InUserSandbox(28000, [] {
    for (const char* u : {"shbob", "shann"})
      ASSERT_EQ(
          std::system((std::string("useradd -m -s /bin/bash ") + u + " >/dev/null 2>&1").c_str()),
          0);
    Panel panel;
    panel.AddAccount("shbob", false, "/bin/bash");
    panel.AddAccount("shann", false, "/bin/bash");
    std::string admin = panel.Cookie("root", "admin");
    std::string bob = panel.Cookie("shbob", "user");
    auto post = [&](const std::string& cookie, std::vector<std::string> fields) {
      std::vector<std::string> args = {"-H", "Cookie: " + cookie, "-H",
                                       "X-CSRF-Token: " + panel.CSRF(cookie)};
      for (std::string& f : fields) {
        args.push_back("--data-urlencode");
        args.push_back(std::move(f));
      }
      return panel.Do("POST", "/app/shell", args);
    };
    auto added = post(admin, {"form=ssh-add", "user=shann", "pubkey=" + keyText("a") + " ann@pc"});
    EXPECT_EQ(added.status, 200);
    EXPECT_TRUE(has(added, "SSH key added.")) << added.body;
    EXPECT_NE(ReadText("/home/shann/.ssh/authorized_keys").find("ann@pc"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat("/home/shann/.ssh/authorized_keys", &st), 0);
    struct passwd* pw = ::getpwnam("shann");
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(st.st_uid, pw->pw_uid);

    auto own = post(bob, {"form=ssh-add", "user=shann", "pubkey=" + keyText("b") + " bob@pc"});
    EXPECT_TRUE(has(own, "SSH key added.")) << own.body;
    EXPECT_NE(ReadText("/home/shbob/.ssh/authorized_keys").find("bob@pc"), std::string::npos);
    EXPECT_EQ(ReadText("/home/shann/.ssh/authorized_keys").find("bob@pc"), std::string::npos);

    auto refused = post(bob, {"form=ssh-add", "pubkey=not a key"});
    EXPECT_EQ(refused.status, 422);
    EXPECT_TRUE(has(refused, "that doesn&#39;t look like an SSH public key")) << refused.body;
    EXPECT_TRUE(has(refused, "not a key")) << "the pasted text is kept";

    auto list = panel.Do("GET", "/app/shell?user=shann", {"-H", "Cookie: " + admin});
    EXPECT_TRUE(has(list, "ann@pc"));
    EXPECT_TRUE(has(list, "ssh shann@"));
  });
}

}  // namespace
}  // namespace panel::server
