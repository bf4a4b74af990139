#include "internal/sse/sse.h"

#include <fmt/format.h>

#include <algorithm>

namespace panel::sse {

std::unique_ptr<Writer> Start(httpd::ResponseWriter& w) {
  if (!w.CanFlush()) return nullptr;
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  // The client should see the stream open before the first event.
  (void)w.Flush();
  return std::make_unique<Writer>(w);
}

base::Result<void> Writer::head(std::string_view name, uint64_t id) {
  if (id != 0) TRY(w.Write(fmt::format("id: {}\n", id)));
  if (!name.empty()) TRY(w.Write(fmt::format("event: {}\n", name)));
  return {};
}

void Writer::flushUnlessHeld() {
  // A failed flush shows at the next write, which reports it.
  if (!hold) (void)w.Flush();
}

base::Result<void> Writer::eventJSON(std::string_view name, uint64_t id, const std::string& json) {
  std::scoped_lock lock(mu);
  TRY(head(name, id));
  TRY(w.Write(fmt::format("data: {}\n\n", json)));
  flushUnlessHeld();
  return {};
}

base::Result<void> Writer::Raw(std::string_view name, uint64_t id, std::string_view text) {
  std::scoped_lock lock(mu);
  TRY(head(name, id));
  // Every line feed starts a new data line; a trailing one leaves an empty last line.
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view piece = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    TRY(w.Write(fmt::format("data: {}\n", piece)));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  TRY(w.Write("\n"));
  flushUnlessHeld();
  return {};
}

base::Result<void> Writer::Comment(std::string_view text) {
  std::string line(text);
  std::replace(line.begin(), line.end(), '\n', ' ');
  std::scoped_lock lock(mu);
  TRY(w.Write(fmt::format(": {}\n\n", line)));
  flushUnlessHeld();
  return {};
}

void Writer::Hold() {
  std::scoped_lock lock(mu);
  hold = true;
}

void Writer::Flush() {
  std::scoped_lock lock(mu);
  (void)w.Flush();
}

void Writer::heartbeat(const base::Context& ctx, std::chrono::steady_clock::duration period) {
  // WaitFor measures each period from the end of the previous keepalive, which keeps the
  // connection busy often enough without a ticker of its own.
  while (!ctx.WaitFor(period)) {
    if (!Comment("keepalive")) return;
  }
}

}  // namespace panel::sse
