// The server that bench.sh drives: a small handler at /hello, the files of a directory under
// /static/, the same files' bytes written from memory by a handler under /memory/ (what a page
// costs the server once rendered) and an event stream at /events (one event a second to every open
// stream, from one thread, as the event bus does), over HTTPS with the given pair. Runs until
// SIGINT or SIGTERM.
//
//   httpd_benchserver 127.0.0.1:18443 cert.pem key.pem /tmp/www
//
// IO_THREADS in the environment overrides the number of I/O threads, MAX_PER_CLIENT the cap on
// one client address's connections (-1: none).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/allocator/allocator.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/httpd/fileserver.h"
#include "internal/httpd/mux.h"
#include "internal/httpd/server.h"
#include "internal/sse/sse.h"

using namespace panel;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s ADDR CERT KEY STATIC_DIR\n", argv[0]);
    return 2;
  }
  auto cert = httpd::Certificate::LoadFiles(argv[2], argv[3]);
  if (!cert) base::Fatalf("load certificate: {}", cert.error().message());
  httpd::ServeMux mux;
  mux.Handle("/hello", [](httpd::ResponseWriter& w, httpd::Request&) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    base::Ignore(w.Write("hello, world\n"));
  });
  std::mutex streamsMu;
  std::vector<std::shared_ptr<sse::Stream>> streams;
  mux.Handle("/events", [&](httpd::ResponseWriter& w, httpd::Request&) {
    auto st = sse::Detach(w);
    if (!st) return httpd::Error(w, "streaming unsupported", 500);
    std::scoped_lock lock(streamsMu);
    streams.push_back(*st);
  });
  std::jthread publisher([&](std::stop_token stop) {
    for (uint64_t id = 1; !stop.stop_requested(); ++id) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::scoped_lock lock(streamsMu);
      std::erase_if(streams, [](const auto& st) { return st->Done(); });
      for (auto& st : streams) base::Ignore(st->Raw("tick", id, "tick"));
    }
  });
  std::map<std::string, std::string, std::less<>> pages;
  for (const auto& entry : std::filesystem::directory_iterator(argv[4])) {
    if (!entry.is_regular_file()) continue;
    auto body = base::ReadFile(entry.path().string());
    if (!body) base::Fatalf("read {}: {}", entry.path().string(), body.error().message());
    pages.emplace(entry.path().filename().string(), std::move(*body));
  }
  mux.Handle("/memory/", [&pages](httpd::ResponseWriter& w, httpd::Request& r) {
    auto page = pages.find(std::string_view(r.URL.Path).substr(std::strlen("/memory/")));
    if (page == pages.end()) return httpd::NotFound(w, r);
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    base::Ignore(w.Write(page->second));
  });
  mux.Handle(
      "/static/",
      httpd::StripPrefix("/static", httpd::FileServer(std::make_shared<httpd::DirFS>(argv[4]))));
  httpd::ServerOptions opts;
  opts.Addr = argv[1];
  opts.Handler = mux.AsHandler();
  if (const char* n = std::getenv("IO_THREADS")) opts.IOThreads = std::atoi(n);
  if (const char* n = std::getenv("MAX_PER_CLIENT")) opts.MaxConnectionsPerClient = std::atoi(n);
  opts.GetCertificate =
      [c = *cert](std::string_view) -> base::Result<std::shared_ptr<const httpd::Certificate>> {
    return c;
  };
  httpd::Server srv(std::move(opts));
  if (auto r = srv.Listen(); !r) base::Fatalf("serve: {}", r.error().message());

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread serving([&] {
    auto r = srv.Serve();
    if (!r && !httpd::IsServerClosed(r.error())) base::Fatalf("serve: {}", r.error().message());
  });
  allocator::WaitForSignal(signals);
  auto [ctx, cancel] = base::Context().WithTimeout(std::chrono::seconds(10));
  base::Ignore(srv.Shutdown(ctx));
  serving.join();
  return 0;
}
