#pragma once
// A writer into a file descriptor the caller keeps (standard output, a pipe, a file).

#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace panel::base {

// Writes all of each piece to the descriptor, retrying short and interrupted writes.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd(fd) {}
  Result<void> Write(std::string_view data) override;

 private:
  int fd;
};

}  // namespace panel::base
