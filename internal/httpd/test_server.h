#pragma once
// Test fixture of the httpd tests: a temporary directory, self-signed certificates made with
// the openssl command, a server on an ephemeral loopback port whose certificate callback
// reloads the pair when the certificate file's modification time changes, and a helper that
// runs a real client (curl, nghttp, openssl, python3) and captures what it prints.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/httpd/server.h"
#include "internal/httpd/sniff.h"

namespace panel::httpd::httptest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "httpd-test-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string operator/(std::string_view name) const { return (path / name).string(); }
  std::filesystem::path path;
};

struct Output {
  int status = -1;
  std::string out;
};

// A loopback port that was free a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Runs a shell command line and returns its exit status and standard output.
inline Output RunCommand(const std::string& cmd) {
  Output o;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return o;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
  int st = pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

// A shell command line run in the background whose standard output is gathered as it comes,
// for a client that streams (curl -N): the test waits for what it expects to read, then ends it.
class Follow {
 public:
  explicit Follow(const std::string& cmd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    reader = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        std::scoped_lock lock(mu);
        out.append(buf, static_cast<size_t>(n));
        cv.notify_all();
      }
      ::close(fd);
      std::scoped_lock lock(mu);
      ended = true;
      cv.notify_all();
    });
  }
  Follow(const Follow&) = delete;
  Follow& operator=(const Follow&) = delete;
  ~Follow() { Stop(); }

  // Whether text arrived within 30 s; false at once when the command ended without it.
  bool WaitFor(std::string_view text) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] {
      return out.find(text) != std::string::npos || ended;
    }) && out.find(text) != std::string::npos;
  }
  // What the command printed so far.
  std::string Text() {
    std::scoped_lock lock(mu);
    return out;
  }
  // Ends the command (and what it started) and returns all it printed.
  std::string Stop() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (reader.joinable()) reader.join();
    return Text();
  }

 private:
  pid_t pid = -1;
  std::thread reader;
  std::mutex mu;  // guards out and ended
  std::condition_variable cv;
  std::string out;
  bool ended = false;
};

// A self-signed pair for "localhost" and 127.0.0.1 with the given common name.
inline void MakeCert(const std::string& certFile, const std::string& keyFile,
                     const std::string& cn) {
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" +
      cn + " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + keyFile + " -out " +
      certFile + " 2>/dev/null";
  ASSERT_EQ(RunCommand(cmd).status, 0) << cmd;
}

// The certificate callback the panel uses, in small: reload when the file's mtime changes.
class ReloadingPair {
 public:
  ReloadingPair(std::string cert, std::string key)
      : certFile(std::move(cert)), keyFile(std::move(key)) {}
  Result<std::shared_ptr<const Certificate>> Get() {
    struct stat st {};
    if (stat(certFile.c_str(), &st) != 0) return base::Err(base::ErrnoError("stat " + certFile));
    std::scoped_lock lock(mu);
    auto mtime =
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    if (!cached || mtime != loadedAt) {
      cached = TRY(Certificate::LoadFiles(certFile, keyFile));
      loadedAt = mtime;
    }
    return cached;
  }

 private:
  std::string certFile, keyFile;
  std::mutex mu;  // guards cached and loadedAt
  std::shared_ptr<const Certificate> cached;
  std::chrono::nanoseconds loadedAt{};
};

// A started server (on 127.0.0.1 by default) with a fresh certificate; serving runs on its own
// thread.
class TestServer {
 public:
  // addr: where it listens, a free loopback port unless a test gives a host of its own.
  explicit TestServer(Handler h, ServerOptions opts = {}, std::string addr = "127.0.0.1:0") {
    MakeCert(dir / "cert.pem", dir / "key.pem", "one");
    pair = std::make_unique<ReloadingPair>(dir / "cert.pem", dir / "key.pem");
    opts.Addr = std::move(addr);
    opts.Handler = std::move(h);
    opts.GetCertificate = [p = pair.get()](std::string_view) { return p->Get(); };
    server = std::make_unique<Server>(std::move(opts));
    auto listened = server->Listen();
    EXPECT_TRUE(listened) << (listened ? "" : listened.error().message());
    serving = std::thread([this] { served = server->Serve(); });
  }
  ~TestServer() {
    server->Close();
    if (serving.joinable()) serving.join();
  }
  // Waits for Serve to return (after Shutdown or Close) and gives its result.
  Result<void> StopServing() {
    serving.join();
    return served;
  }
  std::string URL(std::string_view path) const {
    return "https://" + server->Addr() + std::string(path);
  }
  std::string Port() const {
    std::string a = server->Addr();
    return a.substr(a.rfind(':') + 1);
  }

  TempDir dir;
  std::unique_ptr<ReloadingPair> pair;
  std::unique_ptr<Server> server;
  std::thread serving;
  Result<void> served;
};

// The stream a Recorder hands out on Detach: it records what is written, from any thread.
class RecordedStream : public StreamEnd {
 public:
  Result<void> Write(std::string_view data) override {
    if (Done()) return base::Err("http: stream has ended");
    std::scoped_lock lock(mu);
    body.append(data);
    return {};
  }
  void End() override { markEnded(); }
  // Ends the stream as a client that leaves does.
  void Gone() { markEnded(); }
  // What was written so far.
  std::string Body() const {
    std::scoped_lock lock(mu);
    return body;
  }

 private:
  mutable std::mutex mu;  // guards body
  std::string body;
};

// A response writer that records the answer, as Go's httptest.ResponseRecorder.
class Recorder : public ResponseWriter {
 public:
  httpd::Header& Header() override { return header; }
  void WriteHeader(int code) override {
    if (wroteHeader) return;
    wroteHeader = true;
    Code = code;
    Sent = header;
  }
  Result<void> Write(std::string_view data) override {
    if (!wroteHeader) {
      if (!header.Has("Content-Type")) header.Set("Content-Type", DetectContentType(data));
      WriteHeader(200);
    }
    Body.append(data);
    return {};
  }
  Result<void> Flush() override {
    if (!wroteHeader) WriteHeader(200);
    return {};
  }
  // What is written to the stream goes to Detached, not Body.
  Result<std::shared_ptr<Stream>> Detach() override {
    if (Detached) return base::Err("http: response has been detached");
    if (!wroteHeader) WriteHeader(200);
    Detached = std::make_shared<RecordedStream>();
    return std::shared_ptr<Stream>(Detached);
  }

  int Code = 200;
  std::shared_ptr<RecordedStream> Detached;
  httpd::Header Sent;  // the headers as they were when the status was written
  std::string Body;

 private:
  httpd::Header header;
  bool wroteHeader = false;
};

// A request for target ("/a?b=c") with header lines "Key: value".
inline std::unique_ptr<Request> NewRequest(std::string method, std::string_view target,
                                           std::initializer_list<std::string_view> headers = {}) {
  auto r = std::make_unique<Request>();
  r->Method = std::move(method);
  r->RequestURI = std::string(target);
  auto url = ParseRequestURI(target);
  EXPECT_TRUE(url) << target;
  if (url) r->URL = *url;
  r->Host = "panel.test";
  for (std::string_view h : headers) {
    size_t colon = h.find(':');
    r->Header.Add(h.substr(0, colon), h.substr(colon + 2));
  }
  return r;
}

}  // namespace panel::httpd::httptest
