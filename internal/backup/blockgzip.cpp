/*
 * Compresses a stream into a single gzip member on several threads. Write fills 128 KiB blocks,
 * submit queues each with the data before it as dictionary, workers deflate them in whatever order
 * they finish, and writeOldest writes them out in input order. The mutex guards the queue, the
 * stop flag and each block's results; the rest is unlocked, so calls must come from one thread at
 * a time. Finish must be called, since the destructor writes nothing. With fewer than two workers,
 * a db::GzipWriter does all the work.
 */
#include "internal/backup/blockgzip.h"

#include <algorithm>
#include <array>

namespace panel::backup {

namespace {

constexpr size_t kBlockBytes = 128 * 1024;
// Deflate looks back at most 32 KiB, so a longer dictionary would gain nothing.
constexpr size_t kDictBytes = 32 * 1024;

void putLE32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

struct BlockGzipWriter::Block {
  std::string in;
  std::string dict;
  int level = Z_DEFAULT_COMPRESSION;
  bool last = false;
  // Set by the worker under the writer's mutex.
  std::string out;
  uLong crc = 0;
  bool done = false;
  std::string err;
};

BlockGzipWriter::BlockGzipWriter(base::Writer* out, int workers) : out(out) {
  if (workers < 2) {
    serial = std::make_unique<db::GzipWriter>(out);
    return;
  }
  // Bounds memory: 4 workers allow 8 waiting blocks, about 1 MiB of input.
  maxInFlight = 2 * static_cast<size_t>(workers);
  cur.reserve(kBlockBytes);
  for (int i = 0; i < workers; ++i) threads.emplace_back([this] { work(); });
}

BlockGzipWriter::~BlockGzipWriter() {
  {
    std::scoped_lock lock(mu);
    stop = true;
  }
  workCv.notify_all();
  for (std::thread& t : threads) t.join();
}

void BlockGzipWriter::work() {
  z_stream zs{};
  int zlevel = Z_DEFAULT_COMPRESSION;
  // Negative window bits give raw deflate, as emit and Finish write the gzip header and trailer
  // themselves.
  bool ready = deflateInit2(&zs, zlevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  for (;;) {
    Block* b = nullptr;
    {
      std::unique_lock lock(mu);
      workCv.wait(lock, [&] { return stop || !todo.empty(); });
      // Tested instead of stop, so blocks already queued are still compressed after a stop.
      if (todo.empty()) break;
      b = todo.front();
      todo.pop_front();
    }
    std::string result;
    std::string err;
    if (!ready) err = "gzip: cannot start the compressor";
    if (err.empty() && deflateReset(&zs) != Z_OK) err = "gzip: cannot reset the compressor";
    // Done between the reset and the first input, when no data is pending at the old level.
    if (err.empty() && b->level != zlevel) {
      if (deflateParams(&zs, b->level, Z_DEFAULT_STRATEGY) != Z_OK)
        err = "gzip: cannot change the compression level";
      zlevel = b->level;
    }
    if (err.empty() && !b->dict.empty() && zlevel != Z_NO_COMPRESSION &&
        deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(b->dict.data()),
                             static_cast<uInt>(b->dict.size())) != Z_OK)
      err = "gzip: cannot prime the compressor";
    if (err.empty()) {
      // A block ends on a byte boundary (a sync flush) so the next one follows it directly;
      // the last one ends the deflate stream.
      result.resize(deflateBound(&zs, b->in.size()) + 16);
      zs.next_in = reinterpret_cast<Bytef*>(b->in.data());
      zs.avail_in = static_cast<uInt>(b->in.size());
      size_t used = 0;
      for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(result.data() + used);
        zs.avail_out = static_cast<uInt>(result.size() - used);
        int rc = deflate(&zs, b->last ? Z_FINISH : Z_SYNC_FLUSH);
        used = result.size() - zs.avail_out;
        if (rc == Z_STREAM_ERROR) {
          err = "gzip: stream error";
          break;
        }
        // A sync flush is complete once output room is left over; a full buffer may hide more, so
        // it is doubled and deflate called again.
        bool complete = b->last ? rc == Z_STREAM_END : zs.avail_out > 0;
        if (complete) break;
        result.resize(result.size() * 2);
      }
      result.resize(used);
    }
    uLong sum =
        crc32(0L, reinterpret_cast<const Bytef*>(b->in.data()), static_cast<uInt>(b->in.size()));
    {
      std::scoped_lock lock(mu);
      b->out = std::move(result);
      b->crc = sum;
      b->err = std::move(err);
      // Once the lock is released the writer may free the block, so b must not be used after this.
      b->done = true;
    }
    doneCv.notify_all();
  }
  if (ready) deflateEnd(&zs);
}

base::Result<void> BlockGzipWriter::emit(std::string_view bytes) {
  if (!headerDone) {
    headerDone = true;
    // Magic, deflate, no flags, no time, no extra flags, Unix.
    static constexpr std::array<char, 10> kHeader = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
    TRY(out->Write(std::string_view(kHeader.data(), kHeader.size())));
  }
  return out->Write(bytes);
}

base::Result<void> BlockGzipWriter::writeOldest() {
  // Waits for the front block even when later ones are done, which keeps the output in order.
  std::unique_ptr<Block> b = std::move(inFlight.front());
  inFlight.pop_front();
  {
    std::unique_lock lock(mu);
    doneCv.wait(lock, [&] { return b->done; });
  }
  if (!b->err.empty()) return base::Err("{}", b->err);
  // Joins the checksums as if computed in one pass, which needs the uncompressed length of the
  // later part.
  crc = crc32_combine(crc, b->crc, static_cast<z_off_t>(b->in.size()));
  total += b->in.size();
  return emit(b->out);
}

base::Result<void> BlockGzipWriter::submit(bool last) {
  auto b = std::make_unique<Block>();
  b->in = std::move(cur);
  b->dict = tail;
  b->level = level;
  b->last = last;
  const std::string& in = b->in;
  if (in.size() >= kDictBytes) {
    tail.assign(in, in.size() - kDictBytes, kDictBytes);
  } else {
    tail += in;
    // With a full 32 KiB tail and a 10 KiB block, the oldest 10 KiB go.
    if (tail.size() > kDictBytes) tail.erase(0, tail.size() - kDictBytes);
  }
  cur = std::string();
  cur.reserve(kBlockBytes);
  {
    std::scoped_lock lock(mu);
    todo.push_back(b.get());
  }
  workCv.notify_one();
  inFlight.push_back(std::move(b));
  while (inFlight.size() > maxInFlight) TRY(writeOldest());
  return {};
}

base::Result<void> BlockGzipWriter::Write(std::string_view data) {
  if (serial) return serial->Write(data);
  while (!data.empty()) {
    size_t n = std::min(data.size(), kBlockBytes - cur.size());
    cur.append(data.substr(0, n));
    data.remove_prefix(n);
    if (cur.size() == kBlockBytes) TRY(submit(false));
  }
  return {};
}

base::Result<void> BlockGzipWriter::SetLevel(int next) {
  if (serial) return serial->SetLevel(next);
  if (next == level) return {};
  // Data already gathered keeps the old level, at the cost of a short block.
  if (!cur.empty()) TRY(submit(false));
  level = next;
  return {};
}

base::Result<void> BlockGzipWriter::Finish() {
  if (serial) return serial->Finish();
  if (finished) return {};
  finished = true;
  // Submitted even when cur is empty, because the last block ends the deflate stream.
  TRY(submit(true));
  while (!inFlight.empty()) TRY(writeOldest());
  std::string trailer;
  putLE32(trailer, static_cast<uint32_t>(crc));
  // The trailer holds the length modulo 2^32, so 5 GiB is stored as 1 GiB.
  putLE32(trailer, static_cast<uint32_t>(total & 0xffffffffULL));
  return out->Write(trailer);
}

}  // namespace panel::backup
