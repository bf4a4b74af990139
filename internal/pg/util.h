#pragma once
// Small text helpers shared by the package's files.

#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd_writer.h"
#include "internal/base/io.h"
#include "internal/system/process.h"

namespace panel::pg {

// s cut at every sep; at most limit parts when limit is above 0 (the last keeps the rest).
inline std::vector<std::string> split(std::string_view s, char sep, size_t limit = 0) {
  std::vector<std::string> out;
  while (true) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos || (limit > 0 && out.size() + 1 == limit)) {
      out.emplace_back(s);
      return out;
    }
    out.emplace_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
}

inline std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// A writer that passes everything to two others.
class TeeWriter : public base::Writer {
 public:
  TeeWriter(base::Writer* a, base::Writer* b) : a(a), b(b) {}
  base::Result<void> Write(std::string_view data) override {
    TRY(a->Write(data));
    return b->Write(data);
  }

 private:
  base::Writer *a, *b;
};

using base::FdWriter;

// A file descriptor (not owned) as a reader.
class FdReader : public system::Reader {
 public:
  explicit FdReader(int fd) : fd(fd) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    while (true) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Err(base::ErrnoError("read"));
    }
  }

 private:
  int fd;
};

inline void logLine(base::Writer& log, std::string_view line) {
  base::Ignore(log.Write(std::string(line) + "\n"));
}

}  // namespace panel::pg
