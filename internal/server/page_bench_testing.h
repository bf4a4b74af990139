#pragma once
// What the page benchmarks share: a panel built by New on a temporary root, a response writer
// that counts the answer's bytes and keeps nothing, the request a browser sends for a page, and
// a page served over HTTPS beside nginx serving the same bytes, for what the whole path costs
// the server per request (TLS and HTTP/2 included) against a static file server's cost for the
// same answer. The benchmarks see the system users a host of 2,000 hosting accounts has (below),
// not the few of the machine they run on.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/config/config.h"
#include "internal/db/manager.h"
#include "internal/db/server_testing.h"
#include "internal/httpd/http.h"
#include "internal/httpd/test_server.h"
#include "internal/mail/manager.h"
#include "internal/model/mail.h"
#include "internal/model/site.h"
#include "internal/pg/cluster_testing.h"
#include "internal/pg/manager.h"
#include "internal/server/server.h"
#include "internal/server/server_test_fixture.h"
#include "internal/state/state.h"

namespace panel::server::benchtest {

class CountingWriter : public httpd::ResponseWriter {
 public:
  httpd::Header& Header() override { return header; }
  void WriteHeader(int c) override {
    if (code == 0) code = c;
  }
  base::Result<void> Write(std::string_view data) override {
    if (code == 0) code = 200;
    bytes += data.size();
    return {};
  }
  base::Result<void> Flush() override { return {}; }
  base::Result<std::shared_ptr<httpd::Stream>> Detach() override {
    return base::Err("not supported");
  }
  httpd::Header header;
  int code = 0;
  size_t bytes = 0;
};

// The system users of the host the benchmarks measure: "user10000" to "user11999" (ids 10000
// to 11999, each with its group), as the page benchmarks' accounts are named.
inline constexpr int kSystemUsers = 2000;

namespace detail {

// The text of path with count users and their groups appended, made by line.
inline std::string withUsers(const char* path, int count, std::string (*line)(int)) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.empty() && text.back() != '\n') text += '\n';
  for (int i = 0; i < count; ++i) text += line(i);
  return text;
}

// Lays a copy of "/etc/passwd" and "/etc/group" with kSystemUsers more users over the host's,
// in a mount namespace of this process's own, which every thread and program started later
// shares; the host's files are never written. It runs before main, while the process has one
// thread: unsharing the namespace moves the calling thread alone. Without the rights for that,
// the benchmarks go on with the host's users, and say so.
inline bool layBenchSystemUsers() {
  auto fail = [](const char* what) {
    std::fprintf(stderr, "page benchmarks: the host's own users (%s failed)\n", what);
    return false;
  };
  if (::unshare(CLONE_NEWNS) != 0) return fail("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("mount");
  char dirTemplate[] = "/tmp/page-bench-users-XXXXXX";
  const char* dir = ::mkdtemp(dirTemplate);
  if (dir == nullptr) return fail("mkdtemp");
  struct File {
    const char* host;
    std::string (*line)(int);
  };
  const File files[] = {
      {"/etc/passwd",
       [](int i) {
         std::string n = std::to_string(10000 + i);
         return "user" + n + ":x:" + n + ":" + n + "::/home/user" + n + ":/bin/bash\n";
       }},
      {"/etc/group",
       [](int i) {
         std::string n = std::to_string(10000 + i);
         return "user" + n + ":x:" + n + ":\n";
       }},
  };
  bool laid = true;
  for (const File& f : files) {
    std::string copy = std::string(dir) + "/" + std::filesystem::path(f.host).filename().string();
    std::ofstream(copy) << withUsers(f.host, kSystemUsers, f.line);
    if (::mount(copy.c_str(), f.host, nullptr, MS_BIND, nullptr) != 0) laid = fail("bind");
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return laid;
}

}  // namespace detail

// Whether the benchmarks run with kSystemUsers system users (set before main). The files are
// new: BenchPanel::Settle lets a second pass, as on a running host, before anything is measured.
inline const bool kBenchSystemUsers = detail::layBenchSystemUsers();

// Ends the benchmark with a line on stderr unless ok.
inline void benchMust(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s failed\n", what);
  std::abort();
}

// Lays count records of kind into store, whose directory is stateDir, as state::Save lays them
// out; make(i) gives the i-th record's name and value. A host of tens of thousands of records
// would take minutes to save one by one, each synced twice, so each file is renamed into place
// unsynced (no reader sees it half written); the last is saved through the store, whose write
// count makes every reader of the kind look again.
template <class Make>
void SeedRecords(state::Store& store, const std::string& stateDir, std::string_view kind, int count,
                 Make make) {
  const std::string dir = stateDir + "/" + std::string(kind);
  benchMust(bool(base::MkdirAll(dir, 0750)), "the records' directory");
  const std::string staged = dir + "/.seeding";
  for (int i = 0; i < count; ++i) {
    auto [name, rec] = make(i);
    std::string text = codec::EncodeTOML(rec);
    if (i == count - 1) {
      benchMust(bool(store.SaveText(kind, name, text)), "a record");
      break;
    }
    std::ofstream(staged, std::ios::trunc) << text;
    benchMust(::rename(staged.c_str(), (dir + "/" + name + ".toml").c_str()) == 0, "a record");
  }
}

struct BenchPanel;

namespace detail {

// The ids of this process's threads now.
inline std::vector<pid_t> threadsNow() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec))
    out.push_back(static_cast<pid_t>(std::atoi(e.path().filename().c_str())));
  std::sort(out.begin(), out.end());
  return out;
}

// A thread of this process: its id, and when it started (in clock ticks since boot), as an id
// is given again once the ids run out.
struct Thread {
  pid_t tid = 0;
  uint64_t started = 0;
};

// Fields n and on (from 1, as proc(5) counts them) of the stat file at path, a process's or a
// thread's, count of them; zeros when there is none.
inline std::vector<uint64_t> statFields(const std::string& path, int n, int count = 1) {
  std::vector<uint64_t> out(static_cast<size_t>(count));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');  // the end of field 2, the command name
  if (close == std::string::npos) return out;
  std::istringstream fields(text.substr(close + 2));  // from field 3, the state
  std::string skip;
  for (int i = 3; i < n; ++i) fields >> skip;
  for (uint64_t& v : out) fields >> v;
  return out;
}

// When thread tid of this process started; 0 when there is none.
inline uint64_t threadStart(pid_t tid) {
  return statFields("/proc/self/task/" + std::to_string(tid) + "/stat", 22)[0];
}

// The threads among tids that run now.
inline std::vector<Thread> threadsOf(const std::vector<pid_t>& tids) {
  std::vector<Thread> out;
  for (pid_t tid : tids)
    if (uint64_t started = threadStart(tid)) out.push_back({tid, started});
  return out;
}

// The CPU time thread t has run, in seconds; 0 once it has ended.
inline double threadCPUSeconds(const Thread& t) {
  if (threadStart(t.tid) != t.started) return 0;
  std::ifstream in("/proc/self/task/" + std::to_string(t.tid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns / 1e9;
}

// Whether a thread of this process has a child process running other than those of known.
inline bool hasChildrenBut(const std::vector<pid_t>& known) {
  for (pid_t tid : threadsNow()) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/children");
    for (pid_t child; in >> child;)
      if (std::find(known.begin(), known.end(), child) == known.end()) return true;
  }
  return false;
}

// Waits up to two minutes until hasChildrenBut(known) is false; false if it never was.
inline bool waitForNoChildrenBut(const std::vector<pid_t>& known) {
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (hasChildrenBut(known)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The panels made on a thread and still running when it ends. The benchmarks keep their hosts
// in statics, some never destroyed, and a panel's loops go on reading the program's static
// tables: at exit they must end before the first of those goes. The thread_local objects of the
// thread that returns from main are destroyed before any static one, so the main thread's
// panels stop here, while everything they read still stands.
class LivePanels {
 public:
  static LivePanels& OfThisThread() {
    thread_local LivePanels live;
    return live;
  }
  void Add(BenchPanel* p) { panels.push_back(p); }
  void Remove(BenchPanel* p) { std::erase(panels, p); }
  inline std::vector<Thread> ThreadsBut(const BenchPanel* p) const;
  inline ~LivePanels();

 private:
  std::vector<BenchPanel*> panels;
};

}  // namespace detail

// A set-up panel on its own temporary root. It stops when destroyed, or when the thread that
// made it ends (for the main thread: as the program exits), whichever comes first.
struct BenchPanel {
  base::TempDir root;
  std::unique_ptr<Server> srv;

  explicit BenchPanel(const char* name) : root(name) {
    auto cfg = config::Load(root.path());
    cfg->Setup.Complete = true;
    cfg->Panel.IPs = {"192.0.2.10"};
    std::vector<pid_t> before = detail::threadsNow();
    srv = std::move(*New(std::move(*cfg)));
    std::vector<pid_t> after = detail::threadsNow();
    std::vector<pid_t> started;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(started));
    threads = detail::threadsOf(started);
    live->Add(this);
  }
  ~BenchPanel() { Stop(); }
  BenchPanel(const BenchPanel&) = delete;
  BenchPanel& operator=(const BenchPanel&) = delete;
  // Ends the panel's loops and jobs; srv is null afterwards.
  void Stop() {
    if (live != nullptr) live->Remove(this);
    live = nullptr;
    srv.reset();
  }
  // SeedRecords into this panel's store.
  template <class Make>
  void Seed(std::string_view kind, int count, Make make) {
    SeedRecords(*srv->store, srv->cfg.Root() + "/state", kind, count, make);
  }
  // Waits until records saved now have settled: state::DecodedRecords reads a record changed
  // within the last second again on every request, while a running host's records are older.
  static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1200)); }
  // The Cookie header value of a fresh session of user.
  std::string Cookie(std::string_view user, std::string_view role) {
    CountingWriter w;
    srv->sessions->Create(w, user, role);
    std::string set = w.header.Get("Set-Cookie");
    return set.substr(0, set.find(';'));
  }
  // The token a form or a script of the session of cookie sends with a POST.
  std::string CSRF(const std::string& cookie) {
    return srv->sessions->CSRFToken(
        *httpd::httptest::NewRequest("GET", "/", {"Cookie: " + cookie}));
  }

  // The threads New started for this panel (its loops and pools), which go on beside whatever
  // is measured later in the process: the panels of earlier benchmarks are kept for later ones.
  std::vector<detail::Thread> threads;
  // The threads of this thread's other live panels.
  std::vector<detail::Thread> OthersThreads() const { return live->ThreadsBut(this); }

 private:
  detail::LivePanels* live = &detail::LivePanels::OfThisThread();
};

std::vector<detail::Thread> detail::LivePanels::ThreadsBut(const BenchPanel* p) const {
  std::vector<Thread> out;
  for (const BenchPanel* other : panels)
    if (other != p) out.insert(out.end(), other->threads.begin(), other->threads.end());
  return out;
}

detail::LivePanels::~LivePanels() {
  // Stop removes the panel from the list.
  while (!panels.empty()) panels.back()->Stop();
}

// One request's header lines beyond the method, path and host.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The CPU time (user and system) of this process so far, in seconds: programs it starts are
// not in it.
inline double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// A GET of target for the panel's host name, with headers; a POST of body when it has one.
inline std::unique_ptr<httpd::Request> PageRequest(std::string_view target,
                                                   const Headers& headers = {},
                                                   const std::string& body = {}) {
  auto r = httpd::httptest::NewRequest(body.empty() ? "GET" : "POST", target);
  for (const auto& [name, value] : headers) r->Header.Add(name, value);
  if (!body.empty()) {
    r->ContentLength = static_cast<int64_t>(body.size());
    r->Body = std::make_unique<servertest::StringBody>(body);
  }
  return r;
}

// The i-th enabled PHP-FPM 8.2 site of the benchmarks' hosts, "site<i>.example.test", owned by
// one of accounts accounts "user10000" on.
inline model::Site BenchSite(int i, int accounts) {
  model::Site s;
  s.ID = s.Domain = "site" + std::to_string(i) + ".example.test";
  s.Owner = "user" + std::to_string(10000 + i % accounts);
  s.Enabled = true;
  s.Root = "/home/" + s.Owner + "/www/" + s.Domain;
  s.Backend.Type = "php-fpm";
  s.Backend.PHPVersion = "8.2";
  return s;
}

// The i-th hosting account of the benchmarks' hosts, "user<10000 + i>" (of the system users
// above while i < kSystemUsers), on the default plan.
inline model::Account BenchAccount(int i) {
  model::Account a;
  a.Username = "user" + std::to_string(10000 + i);
  a.UID = a.GID = 10000 + i;
  a.Home = "/home/" + a.Username;
  a.Plan = "Default";
  return a;
}

// Seeds count mailboxes, make(i) giving the i-th, and the mail domain records (mail served
// here) that make each mailbox's domain its owner's: without those the mail manager refuses the
// mailbox, and its pages show nothing.
template <class Make>
void SeedMailboxes(BenchPanel& panel, int count, Make make) {
  std::map<std::string, std::string> domains;  // of the mailboxes: domain → owner
  panel.Seed(mail::kMailboxKind, count, [&](int i) {
    model::Mailbox box = make(i);
    domains.emplace(box.Domain, box.Owner);
    return std::pair{mail::RecordName(box.Address), box};
  });
  auto next = domains.begin();
  panel.Seed(mail::kDomainKind, static_cast<int>(domains.size()), [&](int) {
    model::MailDomain d;
    d.Domain = next->first;
    d.Owner = next->second;
    d.Mode = "server";
    ++next;
    return std::pair{d.Domain, d};
  });
}

// Answers target from h once per iteration; an answer other than 200 fails the benchmark.
// The counter page_bytes is the answer's size.
inline void RenderEach(benchmark::State& state, const httpd::Handler& h, std::string_view target,
                       const Headers& headers) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = PageRequest(target, headers);
    CountingWriter w;
    h(w, *r);
    if (w.code != 200) state.SkipWithError(("status " + std::to_string(w.code)).c_str());
    bytes = w.bytes;
    benchmark::DoNotOptimize(w.bytes);
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

namespace detail {

// A writer that keeps the answer's body.
class KeepingWriter : public CountingWriter {
 public:
  base::Result<void> Write(std::string_view data) override {
    body.append(data);
    return CountingWriter::Write(data);
  }
  std::string body;
};

inline int64_t threadCPUNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

// utime + stime of a process, from /proc/<pid>/stat.
inline double procCPUSeconds(pid_t pid) {
  std::vector<uint64_t> times = statFields("/proc/" + std::to_string(pid) + "/stat", 14, 2);
  return static_cast<double>(times[0] + times[1]) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline bool accepts(int port) {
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
inline Cores splitCores(const cpu_set_t& all) {
  Cores c;
  c.servers = all;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &all)) c.client = i;
  if (CPU_COUNT(&all) > 1) CPU_CLR(c.client, &c.servers);
  return c;
}

// A server program in a process of its own on cores, listening on port, which its arguments
// name; waited for until it accepts connections. Its CPU time is that of every thread it runs,
// apart from whatever else this process runs meanwhile.
class ChildServer {
 public:
  ChildServer(int port, const std::vector<std::string>& args, const cpu_set_t& cores) : port(port) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      sched_setaffinity(0, sizeof cores, &cores);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 100 && !accepts(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~ChildServer() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;
  const int port;
  pid_t pid = -1;
};

// nginx serving dir/www as static files, in one process.
inline std::unique_ptr<ChildServer> StartNginx(const std::string& dir, const std::string& cert,
                                               const std::string& key, const cpu_set_t& cores) {
  int port = httpd::httptest::FreePort();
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
                      << "    ssl_certificate_key " << key
                      << ";\n"
                      // 1.22's default stops at TLS 1.2, where httpd shakes hands with 1.3.
                      << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
                      << "    root " << dir << "/www;\n  }\n}\n";
  return std::make_unique<ChildServer>(
      port, std::vector<std::string>{"nginx", "-p", dir, "-c", conf}, cores);
}

// httpd's bench server answering the files of dir/www from memory under /memory/, with the
// content type nginx gives them: what httpd alone costs for a page's bytes once rendered.
inline std::unique_ptr<ChildServer> StartSameBytes(const std::string& dir, const std::string& cert,
                                                   const std::string& key, const cpu_set_t& cores) {
  int port = httpd::httptest::FreePort();
  return std::make_unique<ChildServer>(
      port,
      std::vector<std::string>{PANEL_HTTPD_BENCHSERVER, "127.0.0.1:" + std::to_string(port), cert,
                               key, dir + "/www"},
      cores);
}

// Whether the server on port shakes hands with TLS 1.3, as h2load will: the two servers' costs
// compare only over the same protocol.
inline bool answersTLS13(const std::string& port) {
  httpd::httptest::Output out = httpd::httptest::RunCommand(
      "openssl s_client -connect 127.0.0.1:" + port + " </dev/null 2>/dev/null");
  return out.out.find("\nNew, TLSv1.3") != std::string::npos;
}

// One h2load run of n requests over 10 connections, POSTs of the file bodyFile when one is
// named; empty when all succeeded with a 200, else what h2load said.
inline std::string h2load(int clientCore, int n, const std::string& url, const Headers& headers,
                          const std::string& bodyFile = {}) {
  std::string cmd = "taskset -c " + std::to_string(clientCore) + " h2load -n " + std::to_string(n) +
                    " -c 10 -m 4 -t 1";
  for (const auto& [name, value] : headers) cmd += " -H '" + name + ": " + value + "'";
  if (!bodyFile.empty()) cmd += " -d '" + bodyFile + "'";
  httpd::httptest::Output out = httpd::httptest::RunCommand(cmd + " '" + url + "' 2>&1");
  bool ok = out.status == 0 &&
            out.out.find(std::to_string(n) + " succeeded") != std::string::npos &&
            out.out.find("status codes: " + std::to_string(n) + " 2xx") != std::string::npos;
  return ok ? "" : "h2load: " + out.out;
}
}  // namespace detail

// Serves target from h over HTTPS (TLS, HTTP/2) in httpd's server, the same answer's bytes from
// memory by httpd's bench server and as a static file from nginx (each in a process of its own,
// the same certificate and protocol), to the same h2load client pinned to a core of its own;
// each Round is one run against each, in turn, and PerRequest is each server's CPU time (user
// and system) per request over the rounds so far. The panel's is this process's, its loops
// included; the other two count only their own processes, so that what the loops do meanwhile
// is not taken for httpd's cost of the bytes. A request with a body is a POST to both of
// httpd's servers; nginx serves its file to a GET. Needs nginx and h2load installed and the
// bench server built. The servers' threads run on every core of this process's but the
// client's while it lives.
class Served {
 public:
  struct Figures {
    size_t pageBytes = 0;
    double serverUs = 0, handlerUs = 0, sameBytesUs = 0, nginxUs = 0;
    // The other panels' threads meanwhile, left out of serverUs (Served's host given).
    double othersUs = 0;
    double ratio() const { return nginxUs > 0 ? serverUs / nginxUs : 0; }
    // The benchmark's counters of these figures.
    std::vector<std::pair<std::string, double>> Counters() const {
      return {{"page_bytes", static_cast<double>(pageBytes)},
              {"server_us", serverUs},
              {"handler_us", handlerUs},
              {"httpd_same_bytes_us", sameBytesUs},
              {"nginx_us", nginxUs},
              {"others_us", othersUs},
              {"x_nginx", ratio()}};
    }
  };

  // requests: of each run, 0 for as many as move some 128 MB (100 to 2,500), so that a large
  // page takes no longer than a small one, and three rounds still give nginx a hundred clock
  // ticks or more of work; body: of each request, none for a GET; h must outlive the object.
  // host, when given, is the panel h belongs to. Its figure then leaves out what the threads
  // of the process's other panels (kept for later benchmarks, their timed passes still due)
  // run meanwhile, and each run against it waits until no program the process started is
  // running: a panel's first passes run some, a package check for seconds.
  Served(const httpd::Handler& h, std::string_view target, Headers headers, int requests = 0,
         std::string body = {}, const BenchPanel* host = nullptr)
      : requests(requests), target(target), headers(std::move(headers)), body(std::move(body)) {
    if (host != nullptr) {
      alone = true;
      others = host->OthersThreads();
    }
    h(page, *PageRequest(target, this->headers, this->body));
    if (page.code != 200) {
      err = "status " + std::to_string(page.code);
      return;
    }
    if (this->requests <= 0) {
      this->requests = static_cast<int>(
          std::clamp<size_t>((size_t{1} << 27) / std::max<size_t>(page.bytes, 1), 100, 2'500));
    }
    if (auto made = base::MkdirAll(dir.path() + "/www", 0755); !made) {
      err = made.error().message();
      return;
    }
    if (auto saved = base::WriteFileAtomic(dir.path() + "/www/page.html", page.body, 0644);
        !saved) {
      err = saved.error().message();
      return;
    }
    if (!this->body.empty()) {
      bodyFile = dir.path() + "/request-body";
      if (auto saved = base::WriteFileAtomic(bodyFile, this->body, 0644); !saved) {
        err = saved.error().message();
        return;
      }
    }
    sched_getaffinity(0, sizeof mine, &mine);
    cores = detail::splitCores(mine);
    // The servers' threads are started from here on and inherit the servers' cores.
    sched_setaffinity(0, sizeof cores.servers, &cores.servers);
    // The handler's own part of the server's time, on whichever thread runs it.
    timed = [this, &h](httpd::ResponseWriter& w, httpd::Request& req) {
      int64_t before = detail::threadCPUNs();
      h(w, req);
      handlerNs += detail::threadCPUNs() - before;
    };
    ours = std::make_unique<httpd::httptest::TestServer>(timed);
    sameBytes = detail::StartSameBytes(dir.path(), ours->dir / "cert.pem", ours->dir / "key.pem",
                                       cores.servers);
    nginx = detail::StartNginx(dir.path(), ours->dir / "cert.pem", ours->dir / "key.pem",
                               cores.servers);
    for (const std::string& port :
         {ours->Port(), std::to_string(sameBytes->port), std::to_string(nginx->port)}) {
      if (!detail::answersTLS13(port)) {
        err = "127.0.0.1:" + port + " does not answer with TLS 1.3";
        return;
      }
    }
  }
  ~Served() {
    nginx.reset();
    sameBytes.reset();
    ours.reset();
    sched_setaffinity(0, sizeof mine, &mine);
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  // One run against each server; false (Error says why) when one failed.
  bool Round() {
    if (!err.empty()) return false;
    std::string theirs = "https://127.0.0.1:" + std::to_string(nginx->port) + "/page.html";
    auto measure = [&](double& total, const std::string& url, const Headers& sent,
                       const std::string& sentBody, auto cpu) {
      double before = cpu();
      err = detail::h2load(cores.client, requests, url, sent, sentBody);
      total += cpu() - before;
      return err.empty();
    };
    std::string sameURL =
        "https://127.0.0.1:" + std::to_string(sameBytes->port) + "/memory/page.html";
    auto sameBytesNow = [&] { return detail::procCPUSeconds(sameBytes->pid); };
    auto nginxNow = [&] { return detail::procCPUSeconds(nginx->pid); };
    // This process's time but that of the other panels' threads, which othersCPU sums.
    auto othersNow = [&] {
      double t = 0;
      for (const detail::Thread& th : others) t += detail::threadCPUSeconds(th);
      return t;
    };
    double othersBefore = 0, othersAfter = 0;
    bool started = false;
    // Called as a run starts and as it ends; the threads are read outside the run's time.
    auto oursNow = [&] {
      if (!started) {
        started = true;
        othersBefore = othersNow();
        return CPUSeconds() - othersBefore;
      }
      double now = CPUSeconds();
      othersAfter = othersNow();
      return now - othersAfter;
    };
    // Alone, a run during which a program of the process began (another panel's package check,
    // a start's service queries) is run again once it has ended, up to three times: the
    // program would take the servers' cores. run measures into its argument; keep takes it.
    const std::vector<pid_t> servers = {sameBytes->pid, nginx->pid};
    auto apart = [&](auto run, auto keep) {
      for (int tries = 1;; ++tries) {
        if (alone && !detail::waitForNoChildrenBut(servers))
          std::fprintf(stderr, "page benchmarks: served beside programs still running\n");
        double cpu = 0;
        int64_t handlerBefore = handlerNs;
        if (!run(cpu)) return false;
        if (alone && tries < 3 && detail::hasChildrenBut(servers)) {
          handlerNs = handlerBefore;
          continue;
        }
        keep(cpu);
        return true;
      }
    };
    auto oursRun = [&](double& cpu) {
      started = false;
      return measure(cpu, ours->URL(target), headers, bodyFile, oursNow);
    };
    auto oursKeep = [&](double cpu) {
      ourCPU += cpu;
      othersCPU += othersAfter - othersBefore;
    };
    auto into = [](double& total) { return [&total](double cpu) { total += cpu; }; };
    if (!apart(oursRun, oursKeep) ||
        !apart([&](double& cpu) { return measure(cpu, sameURL, headers, bodyFile, sameBytesNow); },
               into(sameBytesCPU)) ||
        !apart([&](double& cpu) { return measure(cpu, theirs, {}, {}, nginxNow); }, into(theirCPU)))
      return false;
    ++rounds;
    return true;
  }
  const std::string& Error() const { return err; }
  Figures PerRequest() const {
    double n = static_cast<double>(rounds) * requests;
    if (rounds == 0) return {.pageBytes = page.bytes};
    return {.pageBytes = page.bytes,
            .serverUs = ourCPU * 1e6 / n,
            .handlerUs = static_cast<double>(handlerNs) / 1e3 / n,
            .sameBytesUs = sameBytesCPU * 1e6 / n,
            .nginxUs = theirCPU * 1e6 / n,
            .othersUs = othersCPU * 1e6 / n};
  }

 private:
  int requests;
  std::string target;
  Headers headers;
  std::string body;
  base::TempDir dir{"served-bench"};
  std::string bodyFile;        // body, for h2load
  detail::KeepingWriter page;  // the page's bytes, as the handler answers now: nginx's file
  std::string err;
  cpu_set_t mine{};
  detail::Cores cores;
  httpd::Handler timed;
  std::atomic<int64_t> handlerNs = 0;
  std::unique_ptr<httpd::httptest::TestServer> ours;
  std::unique_ptr<detail::ChildServer> sameBytes, nginx;
  bool alone = false;                  // a host was given
  std::vector<detail::Thread> others;  // the threads of the process's other panels
  double ourCPU = 0, sameBytesCPU = 0, theirCPU = 0, othersCPU = 0;
  int rounds = 0;
};

// Served as a benchmark: one round per iteration. The counters are each server's CPU time per
// request and their ratio.
inline void ServedBesideNginx(benchmark::State& state, const httpd::Handler& h,
                              std::string_view target, const Headers& headers,
                              const BenchPanel* host = nullptr) {
  Served served(h, target, headers, 0, {}, host);
  for (auto _ : state) {
    if (!served.Round()) break;
  }
  if (!served.Error().empty()) state.SkipWithError(served.Error().c_str());
  for (const auto& [name, value] : served.PerRequest().Counters()) state.counters[name] = value;
}

// ServedBesideNginx of host's page at target: the panel's figure is host's alone.
inline void ServedBesideNginx(benchmark::State& state, BenchPanel& host, std::string_view target,
                              const Headers& headers) {
  httpd::Handler h = host.srv->Handler();
  ServedBesideNginx(state, h, target, headers, &host);
}

// Benchmark support: a set-up panel over a real MariaDB and a real PostgreSQL 15 cluster, inside
// a private mount and network namespace like the tests, holding many databases of many
// accounts on both engines. The cluster's data directory is on disk (a temporary directory), as
// a thousand databases of about 7.5 MB each do not fit a tmpfs here; fsync is off while the
// databases are made.
//
//   benchtest::WithBenchEngines("my-bench", 100, 10, [](benchtest::EngineHost& h) { ... });

// The i-th account of WithBenchEngines: user100, user101, …
inline std::string benchAccount(int i) { return "user" + std::to_string(100 + i); }

// Starts a real MariaDB inside the caller's sandbox, with a root password kept as the panel keeps
// it on a host.
inline void startBenchMariaDB() {
  benchMust(db::testing::StartMariaDBWithRootPassword(), "mariadbd with its root password");
}

// The process id of the server startBenchMariaDB started, for its CPU time.
inline pid_t benchMariaDBPid() {
  return static_cast<pid_t>(std::atoi(system::testing::ReadText("/run/mysqld/mysqld.pid").c_str()));
}

// The MariaDB server record of a panel whose databases are those of startBenchMariaDB.
inline void recordBenchMariaDB(Server& srv) {
  db::Record rec{"mariadb", "mariadb", "", "mariadb", base::Time::Now()};
  benchMust(bool(state::Save(*srv.store, "db", "server", rec)), "db record");
}

struct EngineHost {
  BenchPanel& panel;
  system::testing::FakeTools& tools;  // tools of the namespace's PATH
  std::vector<std::string> accounts;
};

// Runs body with accounts benchAccount(0) … benchAccount(accounts − 1), each owning the
// databases <account>_db0 … <account>_db<perAccount − 1> on MariaDB (a table of one row each)
// and on PostgreSQL; prints how long making them took.
inline void WithBenchEngines(const char* name, int accounts, int perAccount,
                             const std::function<void(EngineHost&)>& body) {
  base::TempDir pgData((std::string(name) + "-pg").c_str());
  base::TempDir svc(name);
  pg::testing::InClusterSandbox(svc.path(), [&](system::testing::FakeTools& tools) {
    benchMust(::mount(pgData.path().c_str(), "/var/lib/postgresql", nullptr, MS_BIND, nullptr) == 0,
              "bind the cluster's directory");
    benchMust(std::system("chown postgres:postgres /var/lib/postgresql") == 0, "chown");
    startBenchMariaDB();
    BenchPanel panel(name);
    Server& srv = *panel.srv;
    recordBenchMariaDB(srv);
    pg::Repo none{"", "", ""};
    benchMust(bool(state::Save(*srv.store, "pg", "repo", none)), "pg repo");
    EngineHost host{panel, tools, {}};
    for (int i = 0; i < accounts; ++i) {
      model::Account a;
      a.Username = benchAccount(i);
      a.UID = a.GID = 20000 + i;
      a.Home = "/home/" + a.Username;
      a.Plan = "Default";
      benchMust(bool(state::Save(*srv.store, "accounts", a.Username, a)), "account");
      host.accounts.push_back(a.Username);
    }
    pg::Manager& m = *srv.pgMgr;
    m.os.ID = "debian";
    m.os.Codename = "bookworm";
    base::StringWriter log;
    benchMust(bool(m.Install("postgres-15", log)), "install PostgreSQL");

    std::string my, pgScript = "ALTER SYSTEM SET fsync = off;\nSELECT pg_reload_conf();\n";
    for (const std::string& a : host.accounts)
      for (int d = 0; d < perAccount; ++d) {
        std::string db = a + "_db" + std::to_string(d);
        my += "CREATE DATABASE " + db + "; CREATE TABLE " + db + ".t (id INT PRIMARY KEY); " +
              "INSERT INTO " + db + ".t VALUES (" + std::to_string(d) + ");\n";
        pgScript += "CREATE DATABASE " + db + " STRATEGY = FILE_COPY;\n";
      }
    pgScript += "ALTER SYSTEM RESET fsync;\nSELECT pg_reload_conf();\nCHECKPOINT;\n";
    auto made = std::chrono::steady_clock::now();
    benchMust(bool(db::Manager::runSQLRoot("mariadb", my)), "MySQL databases");
    benchMust(bool(pg::Manager::psqlSuper(log, pgScript)), "PostgreSQL databases");
    std::printf("%d databases made in %.0f s\n", 2 * accounts * perAccount,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count());
    body(host);
  });
}

// What a benchmark run in a sandbox hands back as its counters.
using Counters = std::vector<std::pair<std::string, double>>;

// Runs body in a sandbox of its own (a child process, as the tests run MariaDB) with a real
// MariaDB (startBenchMariaDB) and a set-up panel that has it on record; the counters body gives
// become the benchmark's.
inline void WithBenchMariaDB(benchmark::State& state, const char* name,
                             const std::function<Counters(BenchPanel&)>& body) {
  base::TempDir out(name);
  const std::string countersFile = out.path() + "/counters";
  system::testing::InSandbox(
      [&] {
        startBenchMariaDB();
        BenchPanel panel(name);
        recordBenchMariaDB(*panel.srv);
        std::ofstream file(countersFile);
        for (const auto& [counter, value] : body(panel)) file << counter << ' ' << value << '\n';
      },
      true);
  std::ifstream in(countersFile);
  std::string counter;
  for (double value; in >> counter >> value;) state.counters[counter] = value;
  if (state.counters.empty()) state.SkipWithError("the sandbox gave no figures");
}

}  // namespace panel::server::benchtest
