#include "internal/base/log.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace panel::base {
namespace {

std::mutex logMu;  // guards logSink and the writes to standard error
std::function<void(std::string_view)> logSink;

std::string timestamp() {
  time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  char buf[32];
  ::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

}  // namespace

void LogLine(std::string_view text) {
  std::string line = timestamp();
  line += text;
  if (line.back() != '\n') line += '\n';
  std::scoped_lock lock(logMu);
  if (logSink) {
    logSink(line);
    return;
  }
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void FatalLine(std::string_view text) {
  LogLine(text);
  // At once, without exit's handlers and static destructors: other threads still run, and one
  // that is setting up a library (libcurl, OpenSSL) while those handlers tear it down crashes
  // the process instead of letting it end with the status its failure calls for.
  std::fflush(nullptr);
  std::_Exit(1);
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  std::scoped_lock lock(logMu);
  logSink = std::move(sink);
}

}  // namespace panel::base
