#include "internal/webshell/webshell.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <thread>

#include "internal/system/host_sandbox_test.h"
#include "internal/system/process.h"

namespace panel::webshell {
namespace {

using namespace std::chrono_literals;

// A browser connection: messages queued by the test, everything sent kept.
class FakeClient : public Client {
 public:
  base::Result<std::string> Read() override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return closed || !in.empty(); });
    if (in.empty()) return base::Err("closed");
    std::string m = std::move(in.front());
    in.pop_front();
    return m;
  }
  base::Result<void> Send(std::string_view data) override {
    std::unique_lock lock(mu);
    if (closed) return base::Err("closed");
    if (stall.count() > 0) {  // a browser that stopped reading: the send runs out its deadline
      ++sends;
      lock.unlock();
      std::this_thread::sleep_for(stall);
      return base::Err("not done within the deadline");
    }
    if (sends++ == 0) first = data;
    out.append(data);
    cv.notify_all();
    return {};
  }
  void Close() override {
    std::scoped_lock lock(mu);
    closed = true;
    cv.notify_all();
  }
  // From now on every send waits for d and fails, as a deadline-bound send to a browser that
  // reads nothing does.
  void Stall(std::chrono::milliseconds d) {
    std::scoped_lock lock(mu);
    stall = d;
  }
  void Type(std::string msg) {
    std::scoped_lock lock(mu);
    in.push_back(std::move(msg));
    cv.notify_all();
  }
  // Waits until the output holds text; false after the time limit.
  bool Saw(std::string_view text, std::chrono::milliseconds limit = 30s, size_t from = 0) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] {
      return out.size() > from && out.find(text, from) != std::string::npos;
    });
  }
  bool WaitClosed(std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return closed; });
  }
  std::string Output() {
    std::scoped_lock lock(mu);
    return out;
  }
  int Sends() {
    std::scoped_lock lock(mu);
    return sends;
  }
  std::string First() {
    std::scoped_lock lock(mu);
    return first;
  }
  size_t OutSize() {
    std::scoped_lock lock(mu);
    return out.size();
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> in;
  std::string out, first;  // everything sent, and the first message
  int sends = 0;
  bool closed = false;
  std::chrono::milliseconds stall{0};
};

// A connection attached on its own thread, as a request handler runs it.
struct Attached {
  std::shared_ptr<FakeClient> conn = std::make_shared<FakeClient>();
  FakeClient& client = *conn;
  std::thread t;
  Attached(std::shared_ptr<shellSession> s, Allowed allowed = nullptr)
      : t([this, s, allowed] { s->attach(conn, allowed); }) {}
  ~Attached() {
    client.Close();
    t.join();
  }
};

CommandBuilder bash() {
  return [] {
    return base::Result<Command>(
        Command{.path = "bash",
                .args = {"--noprofile", "--norc", "-i"},
                .env = system::mergeEnv(system::inheritedEnv(), {"TERM=xterm-256color", "PS1=$ "}),
                .dir = "/"});
  };
}

TEST(WebShell, SharedSessionReplaysAndEndsWithTheShell) {
  shellManager shells;
  auto s = shells.getOrCreate("admin", 0ms, bash(), nullptr);
  ASSERT_TRUE(s) << s.error().message();
  auto first = std::make_unique<Attached>(*s);
  first->client.Type("iecho hi-$((6*7))\r");
  ASSERT_TRUE(first->client.Saw("hi-42"));

  // A second connection of the same user gets the same shell, the output so far first.
  auto again = shells.getOrCreate("admin", 0ms, bash(), nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), s->get());
  Attached second(*again);
  EXPECT_TRUE(second.client.Saw("hi-42"));
  second.client.Type("iecho both-$((1+1))\r");
  EXPECT_TRUE(first->client.Saw("both-2"));
  EXPECT_TRUE(second.client.Saw("both-2"));

  // Closing a tab leaves the shell running.
  first.reset();
  EXPECT_FALSE((*s)->closed());

  // Resizes: a valid one reaches the terminal; zero or non-JSON ones change nothing.
  second.client.Type("r{\"Cols\":101,\"Rows\":37}");
  second.client.Type("r{\"Cols\":0,\"Rows\":5}");
  second.client.Type("rnot json");
  second.client.Type("x ignored");
  second.client.Type("");
  second.client.Type("istty size\r");
  EXPECT_TRUE(second.client.Saw("37 101"));

  second.client.Type("iexit\r");
  EXPECT_TRUE(second.client.WaitClosed());
  EXPECT_TRUE((*s)->closed());
  EXPECT_EQ(shells.find("admin"), nullptr);
  auto fresh = shells.getOrCreate("admin", 0ms, bash(), nullptr);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), s->get());
  EXPECT_NE((*fresh)->pid(), (*s)->pid());
}

// A connection whose send runs out its deadline holds the session for that one send: it is
// closed and dropped, and the other connection goes on receiving without waiting for it again.
TEST(WebShell, AConnectionThatStopsReadingIsDropped) {
  shellManager shells;
  auto s = shells.getOrCreate("admin", 0ms, bash(), nullptr);
  ASSERT_TRUE(s);
  Attached live(*s), stalled(*s);
  live.client.Type("iecho up-$((2+5))\r");
  ASSERT_TRUE(live.client.Saw("up-7"));
  ASSERT_TRUE(stalled.client.Saw("up-7"));
  stalled.client.Stall(300ms);
  live.client.Type("iecho after-$((3*3))\r");
  EXPECT_TRUE(live.client.Saw("after-9"));
  EXPECT_TRUE(stalled.client.WaitClosed());
  int tried = stalled.client.Sends();
  live.client.Type("iecho again-$((4*4))\r");
  EXPECT_TRUE(live.client.Saw("again-16"));
  EXPECT_EQ(stalled.client.Sends(), tried) << "a dropped connection gets no more sends";
  EXPECT_FALSE((*s)->closed());
}

TEST(WebShell, ScrollbackKeepsTheLastBytes) {
  shellManager shells;
  auto s = shells.getOrCreate("admin", 0ms, bash(), nullptr);
  ASSERT_TRUE(s);
  {
    Attached a(*s);
    a.client.Type("istty -onlcr; head -c 300000 /dev/zero | tr '\\0' x; echo; echo END-$((2*3))\r");
    ASSERT_TRUE(a.client.Saw("END-6"));
  }
  Attached b(*s);
  ASSERT_TRUE(b.client.Saw("END-6"));
  // The replay is the first message alone; the shell's prompt may still follow it.
  std::string replay = b.client.First();
  EXPECT_NE(replay.find("END-6"), std::string::npos) << "the replay is one message";
  EXPECT_LE(replay.size(), kScrollback);
  EXPECT_GT(replay.size(), kScrollback - 100);
  EXPECT_EQ(replay.find("echo hi"), std::string::npos);
}

TEST(WebShell, IdleLimitAndLostRightsEndTheSession) {
  shellManager shells(50ms);
  auto idle = shells.getOrCreate("ann", 300ms, bash(), nullptr);
  ASSERT_TRUE(idle);
  Attached a(*idle);
  EXPECT_TRUE(a.client.WaitClosed());
  EXPECT_NE(a.client.Output().find(idleNotice(300ms)), std::string::npos);
  EXPECT_EQ(idleNotice(30min),
            "\r\n\x1b[33m*** WebShell closed after 30 min of inactivity ***\x1b[0m\r\n");
  EXPECT_TRUE((*idle)->closed());

  // Output counts as activity: a printing program keeps the session well past the idle limit
  // (long enough that a busy machine's pauses between two lines stay below it).
  auto busy = shells.getOrCreate("bob", 2s, bash(), nullptr);
  ASSERT_TRUE(busy);
  Attached b(*busy);
  b.client.Type("iwhile :; do echo tick; sleep 0.05; done\r");
  ASSERT_TRUE(b.client.Saw("tick"));
  std::this_thread::sleep_for(5s);
  EXPECT_FALSE((*busy)->closed());

  // Without an idle limit the rights are still checked.
  std::atomic<bool> allowed = true;
  auto held = shells.getOrCreate("cid", 0ms, bash(), [&] { return allowed.load(); });
  ASSERT_TRUE(held);
  Attached c(*held, [&] { return allowed.load(); });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE((*held)->closed());
  allowed = false;
  EXPECT_TRUE(c.client.WaitClosed());
  EXPECT_TRUE((*held)->closed());
  // A connection of a user who has no right any more is not attached at all.
  auto other = shells.getOrCreate("dee", 0ms, bash(), nullptr);
  ASSERT_TRUE(other);
  auto refused = std::make_shared<FakeClient>();
  (*other)->attach(refused, [] { return false; });
  EXPECT_EQ(refused->Sends(), 0);
}

TEST(WebShell, StartFailureIsReported) {
  shellManager shells;
  auto s = shells.getOrCreate(
      "x", 0ms,
      [] {
        return base::Result<Command>(
            Command{.path = "/nonexistent/shell", .args = {}, .env = {}, .dir = "/"});
      },
      nullptr);
  EXPECT_FALSE(s);
  EXPECT_EQ(shells.find("x"), nullptr);
}

// The two real commands of the shell page: a root login shell, and su to an account user's own
// login shell (a user made in a private copy of /etc).
TEST(WebShell, LoginShellsAsRootAndAsTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  system::testing::InSandbox([] {
    system::testing::MountTmpfs("/root");  // the root shell's history stays in the sandbox
    ASSERT_EQ(std::system("useradd -m -s /bin/bash shellbob >/dev/null 2>&1"), 0);
    shellManager shells;
    auto root = shells.getOrCreate(
        "admin", 0ms,
        [] {
          return base::Result<Command>(Command{
              .path = "bash",
              .args = {"-l"},
              .env = system::mergeEnv(system::inheritedEnv(), {"TERM=xterm-256color", "HOME=/root",
                                                               "USER=root", "LOGNAME=root"}),
              .dir = "/root"});
        },
        nullptr);
    ASSERT_TRUE(root) << root.error().message();
    Attached a(*root);
    a.client.Type("iecho \"me=$(id -un) at $PWD\"\r");
    EXPECT_TRUE(a.client.Saw("me=root at /root")) << a.client.Output();

    auto bob = shells.getOrCreate(
        "shellbob", 0ms,
        [] {
          return base::Result<Command>(
              Command{.path = "su",
                      .args = {"--pty", "-", "shellbob"},
                      .env = system::mergeEnv(system::inheritedEnv(), {"TERM=xterm-256color"}),
                      .dir = ""});
        },
        nullptr);
    ASSERT_TRUE(bob) << bob.error().message();
    Attached b(*bob);
    b.client.Type("iecho \"me=$(id -un) at $PWD\"\r");
    EXPECT_TRUE(b.client.Saw("me=shellbob at /home/shellbob")) << b.client.Output();
    b.client.Type("iexit\r");
    EXPECT_TRUE(b.client.WaitClosed());
  });
}

// Keystrokes at the prompt come back as the line editor's echo, and a large output (100 MiB)
// arrives whole.
TEST(WebShell, KeystrokesEchoAndALargeOutputArrivesWhole) {
  system::testing::TempDir dir("webshell");
  std::string big = dir / "big";
  {
    std::string line(1023, 'x');
    line += '\n';
    std::string block;
    for (int i = 0; i < 1024; ++i) block += line;
    FILE* f = std::fopen(big.c_str(), "w");
    for (int i = 0; i < 100; ++i) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  shellManager shells;
  auto s = shells.getOrCreate("admin", 0ms, bash(), nullptr);
  ASSERT_TRUE(s);
  Attached a(*s);
  a.client.Type("iecho ready-$((3*3))\r");
  ASSERT_TRUE(a.client.Saw("ready-9"));
  // At the prompt the shell's line editor echoes every key itself: a keystroke goes to the
  // shell and its echo comes back.
  for (int i = 0; i < 50; ++i) {
    std::string key(1, static_cast<char>('a' + i % 26));
    size_t from = a.client.OutSize();
    a.client.Type("i" + key);
    ASSERT_TRUE(a.client.Saw(key, 30s, from));
  }
  a.client.Type("i\x15");  // ^U clears the typed line
  a.client.Type("iecho back-$((4*4))\r");
  ASSERT_TRUE(a.client.Saw("back-16"));

  size_t start = a.client.OutSize();
  a.client.Type("icat " + big + "; echo DONE-$((5*5))\r");
  ASSERT_TRUE(a.client.Saw("DONE-25", 120s, start + (100u << 20)));
  EXPECT_GE(a.client.OutSize() - start, 100u << 20);
}

}  // namespace
}  // namespace panel::webshell
