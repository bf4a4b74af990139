#pragma once
// A gzip compressor that keeps several processors busy, for the archives: the input is cut into
// blocks of 128 KiB, each deflated on a worker thread on its own (primed with the 32 KiB before
// it, so the ratio stays that of one stream), and the blocks are joined in order into one gzip
// member with the combined CRC-32 and size in its trailer, as pigz does. Any gzip reader, GNU
// tar included, reads the output as one ordinary stream.
//
// Memory stays bounded: at most two blocks per worker are in flight, the caller writing out
// the oldest one (and waiting for it) before it hands over another.
//
//   BlockGzipWriter gz(&file, base::UsableCPUs());
//   TRY(gz.Write(data));
//   TRY(gz.Finish());

#include <zlib.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/db/dump.h"

namespace panel::backup {

class BlockGzipWriter : public base::Writer {
 public:
  // workers below 2 compress on the caller's thread, as one deflate stream.
  BlockGzipWriter(base::Writer* out, int workers);
  ~BlockGzipWriter() override;
  BlockGzipWriter(const BlockGzipWriter&) = delete;
  BlockGzipWriter& operator=(const BlockGzipWriter&) = delete;

  base::Result<void> Write(std::string_view data) override;
  // Compresses what follows at level (0 stores it); what came before keeps its own level.
  base::Result<void> SetLevel(int level);
  // Writes the last block and the trailer.
  base::Result<void> Finish();

  struct Block;  // implementation detail

 private:
  base::Result<void> submit(bool last);
  base::Result<void> writeOldest();
  base::Result<void> emit(std::string_view bytes);
  void work();

  base::Writer* out;
  int level = Z_DEFAULT_COMPRESSION;
  bool finished = false;
  bool headerDone = false;
  uLong crc = 0;
  uint64_t total = 0;
  std::string cur;   // the block being filled
  std::string tail;  // the last 32 KiB of the previous block, its dictionary
  // Set when workers < 2: one stream on the caller's thread.
  std::unique_ptr<db::GzipWriter> serial;

  std::mutex mu;  // guards todo and stop, and each queued block's result fields
  std::condition_variable workCv, doneCv;
  std::deque<Block*> todo;
  bool stop = false;
  std::deque<std::unique_ptr<Block>> inFlight;  // in output order; the caller's alone
  size_t maxInFlight = 0;
  std::vector<std::thread> threads;
};

}  // namespace panel::backup
