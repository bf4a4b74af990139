// A page served by the panel over HTTPS beside nginx serving the same bytes (see
// page_bench_testing.h): what the whole path costs the server per request, TLS and HTTP/2
// included, measured against a static file server's cost for the same answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "internal/base/file.h"
#include "internal/httpd/server.h"
#include "internal/server/page_bench_testing.h"
#include "internal/tlsutil/tlsutil.h"

namespace panel::server::benchtest {
namespace {

// A writer that keeps the answer's body.
class KeepingWriter : public CountingWriter {
 public:
  base::Result<void> Write(std::string_view data) override {
    body.append(data);
    return CountingWriter::Write(data);
  }
  std::string body;
};

double selfCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);  // h2load and nginx are children: their time is not in here
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

int64_t threadCPUNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

// utime + stime of a process, from /proc/<pid>/stat.
double procCPUSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));  // from field 3, the state
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A loopback port nobody listens on now.
int freePort() {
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

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The cores this process may use: the last goes to the client, the others to the servers.
struct Cores {
  cpu_set_t servers;
  int client = -1;
};
Cores splitCores(const cpu_set_t& all) {
  Cores c;
  c.servers = all;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &all)) c.client = i;
  if (CPU_COUNT(&all) > 1) CPU_CLR(c.client, &c.servers);
  return c;
}

// nginx serving dir/www as static files, in one process of its own.
class Nginx {
 public:
  Nginx(const std::string& dir, const std::string& cert, const std::string& key,
        const cpu_set_t& cores)
      : port(freePort()) {
    std::string conf = dir + "/nginx.conf";
    std::ofstream(conf) << "master_process off;\ndaemon off;\npid " << dir << "/nginx.pid;\n"
                        << "error_log " << dir << "/nginx-error.log;\n"
                        << "events { worker_connections 1024; }\n"
                        << "http {\n  access_log off;\n  keepalive_requests 100000000;\n"
                        << "  client_body_temp_path " << dir << "/body;\n"
                        << "  proxy_temp_path " << dir << "/proxy;\n"
                        << "  fastcgi_temp_path " << dir << "/fastcgi;\n"
                        << "  uwsgi_temp_path " << dir << "/uwsgi;\n"
                        << "  scgi_temp_path " << dir << "/scgi;\n"
                        << "  types { }\n  default_type \"text/html; charset=utf-8\";\n"
                        << "  server {\n    listen 127.0.0.1:" << port << " ssl http2;\n"
                        << "    ssl_certificate " << cert << ";\n"
                        << "    ssl_certificate_key " << key << ";\n"
                        << "    root " << dir << "/www;\n  }\n}\n";
    pid = ::fork();
    if (pid == 0) {
      sched_setaffinity(0, sizeof cores, &cores);
      ::execlp("nginx", "nginx", "-p", dir.c_str(), "-c", conf.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 100 && !accepts(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~Nginx() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  const int port;
  pid_t pid = -1;
};

// One h2load run of n requests over 10 connections; empty when all succeeded with a 200, else
// what h2load said.
std::string h2load(int clientCore, int n, const std::string& url, const Headers& headers) {
  std::string cmd = "taskset -c " + std::to_string(clientCore) + " h2load -n " +
                    std::to_string(n) + " -c 10 -m 4 -t 1";
  for (const auto& [name, value] : headers) cmd += " -H '" + name + ": " + value + "'";
  cmd += " '" + url + "' 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  for (size_t got; p != nullptr && (got = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, got);
  bool ok = p != nullptr && pclose(p) == 0 &&
            out.find(std::to_string(n) + " succeeded") != std::string::npos &&
            out.find("status codes: " + std::to_string(n) + " 2xx") != std::string::npos;
  return ok ? "" : "h2load: " + out;
}

// A handler served by httpd over HTTPS on a loopback port of its own, until it goes.
class Served {
 public:
  Served(const httpd::Handler& h, const std::string& cert, const std::string& key)
      : https({.Addr = "127.0.0.1:0",
               .Handler = h,
               .GetCertificate = tlsutil::ReloadingCert(cert, key)}) {
    if (auto l = https.Listen(); !l) {
      err = l.error().message();
      return;
    }
    serving = std::thread([this] { base::Ignore(https.Serve()); });
  }
  ~Served() {
    if (!serving.joinable()) return;
    auto [ctx, cancel] = base::Context().WithTimeout(std::chrono::seconds(10));
    base::Ignore(https.Shutdown(ctx));
    serving.join();
  }
  std::string URL(std::string_view target) const {
    return "https://" + https.Addr() + std::string(target);
  }
  std::string err;

 private:
  httpd::Server https;
  std::thread serving;
};

}  // namespace

void ServedBesideNginx(benchmark::State& state, const httpd::Handler& h, std::string_view target,
                       const Headers& headers) {
  constexpr int kRequests = 20'000;
  base::TempDir dir("served-bench");
  std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
  if (auto made = tlsutil::EnsureSelfSigned(cert, key, "panel.test", {"127.0.0.1"}); !made)
    return state.SkipWithError(made.error().message().c_str());

  // The page's bytes, as the handler answers now, become nginx's file.
  httpd::Request r;
  r.Method = "GET";
  r.RequestURI = std::string(target);
  r.URL = *httpd::ParseRequestURI(r.RequestURI);
  r.Host = "panel.test";
  for (const auto& [name, value] : headers) r.Header.Add(name, value);
  KeepingWriter page;
  h(page, r);
  if (page.code != 200) return state.SkipWithError(("status " + std::to_string(page.code)).c_str());
  if (auto made = base::MkdirAll(dir.path() + "/www", 0755); !made)
    return state.SkipWithError(made.error().message().c_str());
  if (auto saved = base::WriteFileAtomic(dir.path() + "/www/page.html", page.body, 0644); !saved)
    return state.SkipWithError(saved.error().message().c_str());

  cpu_set_t mine;
  sched_getaffinity(0, sizeof mine, &mine);
  Cores cores = splitCores(mine);
  // The servers' threads are started from here on and inherit the servers' cores.
  sched_setaffinity(0, sizeof cores.servers, &cores.servers);
  // What httpd alone costs for the answer: the same bytes written from memory.
  std::string contentType = page.header.Get("Content-Type");
  httpd::Handler bytes = [&](httpd::ResponseWriter& w, httpd::Request&) {
    w.Header().Set("Content-Type", contentType);
    base::Ignore(w.Write(page.body));
  };
  // The handler's own part of the server's time, on whichever thread runs it.
  std::atomic<int64_t> handlerNs = 0;
  httpd::Handler timed = [&](httpd::ResponseWriter& w, httpd::Request& req) {
    int64_t before = threadCPUNs();
    h(w, req);
    handlerNs += threadCPUNs() - before;
  };
  Served ours(timed, cert, key), sameBytes(bytes, cert, key);
  Nginx nginx(dir.path(), cert, key, cores.servers);
  if (!ours.err.empty() || !sameBytes.err.empty()) {
    state.SkipWithError((ours.err + sameBytes.err).c_str());
  } else {
    std::string theirs = "https://127.0.0.1:" + std::to_string(nginx.port) + "/page.html";
    handlerNs = 0;
    double ourCPU = 0, sameBytesCPU = 0, theirCPU = 0;
    auto measure = [&](double& total, const std::string& url, const Headers& sent, auto cpu) {
      double before = cpu();
      std::string err = h2load(cores.client, kRequests, url, sent);
      total += cpu() - before;
      if (!err.empty()) state.SkipWithError(err.c_str());
      return err.empty();
    };
    auto nginxCPU = [&] { return procCPUSeconds(nginx.pid); };
    for (auto _ : state) {
      if (!measure(ourCPU, ours.URL(target), headers, selfCPUSeconds) ||
          !measure(sameBytesCPU, sameBytes.URL(target), headers, selfCPUSeconds) ||
          !measure(theirCPU, theirs, {}, nginxCPU))
        break;
    }
    double requests = static_cast<double>(state.iterations()) * kRequests;
    state.counters["page_bytes"] = static_cast<double>(page.bytes);
    state.counters["server_us"] = ourCPU * 1e6 / requests;
    state.counters["handler_us"] = static_cast<double>(handlerNs) / 1e3 / requests;
    state.counters["httpd_same_bytes_us"] = sameBytesCPU * 1e6 / requests;
    state.counters["nginx_us"] = theirCPU * 1e6 / requests;
    state.counters["x_nginx"] = theirCPU > 0 ? ourCPU / theirCPU : 0;
  }
  sched_setaffinity(0, sizeof mine, &mine);
}

}  // namespace panel::server::benchtest
