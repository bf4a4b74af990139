#pragma once
// The writer interface through which streamed output travels: host commands write their output
// into one (as a rule a job's log), and anything that collects text can be one.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace panel::base {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Result<void> Write(std::string_view data) = 0;
  // As Write, for a producer done with data: a writer that would copy it into a buffer of its
  // own may take the string instead (a page rendered whole becomes the response's buffer),
  // leaving data holding anything, for the producer to clear before it reuses it.
  virtual Result<void> WriteTaking(std::string& data) { return Write(data); }
};

// A writer that keeps nothing, for steps whose output nobody reads.
class NullWriter : public Writer {
 public:
  Result<void> Write(std::string_view) override { return {}; }
};

// A writer that appends to a string; handy for capturing output.
class StringWriter : public Writer {
 public:
  Result<void> Write(std::string_view data) override {
    text.append(data);
    return {};
  }
  const std::string& str() const { return text; }

 private:
  std::string text;
};

}  // namespace panel::base
