#pragma once
// A writer that computes the SHA-256 of a stream as it passes through: archive members, dump
// bodies and snapshot bodies are hashed while they are written, never held whole.
//
//   base::SHA256Writer digest(&file);  // passes every byte on to file
//   TRY(produce(digest));
//   std::string hex = digest.Hex();

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace panel::base {

// A writer that hashes what passes through it and hands it on to next (none: hash only).
class SHA256Writer : public Writer {
 public:
  explicit SHA256Writer(Writer* next = nullptr);
  ~SHA256Writer() override;
  SHA256Writer(const SHA256Writer&) = delete;
  SHA256Writer& operator=(const SHA256Writer&) = delete;

  Result<void> Write(std::string_view data) override;
  // The lower-case hexadecimal digest of everything written; ends the hashing.
  std::string Hex();

 private:
  struct State;
  std::unique_ptr<State> st;
  Writer* next;
};

}  // namespace panel::base
