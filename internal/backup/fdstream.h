#pragma once
// Byte streams over file descriptors, so archives on disk and pipes feed the container and
// cipher steps that speak system::Reader and base::Writer. The descriptor stays the caller's.

#include <cstddef>
#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fd_writer.h"
#include "internal/base/io.h"
#include "internal/system/process.h"

namespace panel::backup {

// Reads from a descriptor, retrying interrupted reads.
class FdReader : public system::Reader {
 public:
  explicit FdReader(int fd) : fd(fd) {}
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  int fd;
};

using base::FdWriter;

}  // namespace panel::backup
