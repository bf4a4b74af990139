// The collector's files: the day files (gzip-compressed JSON, replaced by a rename) and the
// offsets it reached in each log.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/gzip.h"
#include "internal/base/json_parse.h"
#include "internal/mailstats/collector.h"

namespace panel::mailstats {
namespace {

using json = nlohmann::ordered_json;

// Applied only when a day is saved; a Day in memory may hold more boxes.
constexpr size_t kMaxBoxes = 500;

// A missing member or one that is not an integer reads as 0, so an incomplete object still loads
// with the rest of its values.
int64_t getInt(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

// Fills only the positions present as integers and leaves the others as the caller set them. A
// shorter array fills the front, and surplus elements are ignored.
template <size_t N>
void getArray(const json& obj, const char* key, std::array<int64_t, N>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return;
  for (size_t i = 0; i < N && i < it->size(); ++i) {
    if ((*it)[i].is_number_integer()) out[i] = (*it)[i].get<int64_t>();
  }
}

// Writes a sibling file and renames it over path, so a reader finds either the old content or the
// complete new one. The sibling shares the directory because rename cannot cross file systems. Its
// name is fixed, so two writers of the same path must not run at once.
base::Result<void> writeReplace(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp";
  // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, rather than writing
  // to its target. The mode applies only when the file is created, and the umask reduces it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return base::Err(base::ErrnoError("create " + tmp));
  size_t done = 0;
  while (done < data.size()) {
    // A write may take only part of the data, so the next one continues at done.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return base::Err(base::ErrnoError("write " + tmp));
    }
    done += static_cast<size_t>(n);
  }
  // close can still report a write error, so the rename waits until it has succeeded and the old
  // file stays in place otherwise.
  if (::close(fd) != 0) return base::Err(base::ErrnoError("write " + tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::Err(base::ErrnoError("rename " + tmp));
  return {};
}

}  // namespace

// Any failure of stat counts as no file. A replacement is created while the old file still exists,
// so its inode differs from the old one even when size and modification time agree.
std::optional<FileStamp> fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{.Ino = static_cast<uint64_t>(st.st_ino),
                   .Size = static_cast<int64_t>(st.st_size),
                   .MTimeNs = ns(st.st_mtim),
                   .CTimeNs = ns(st.st_ctim)};
}

// Indexed by the result of sizeBucket, so the order here must follow its bounds.
const std::array<std::string, kSizeBuckets> kSizeLabels = {
    "<1 KB", "1–10 KB", "10–100 KB", "100 KB–1 MB", "1–10 MB", "10–50 MB", ">50 MB"};

// The bounds are exclusive: 1023 gives 0, 1024 gives 1, and 52428800 or more gives 6.
size_t sizeBucket(int64_t size) {
  static constexpr int64_t kUpper[] = {1024, 10240, 102400, 1048576, 10485760, 52428800};
  for (size_t i = 0; i < 6; ++i) {
    if (size < kUpper[i]) return i;
  }
  return 6;
}

// A message with an hour outside 0 to 23 or an empty address still counts in the day's totals and
// sizes; it is only left out of Hourly or Boxes.
void Day::addRecv(const std::string& addr, int64_t size, int hour) {
  ++RecvCount;
  RecvBytes += size;
  ++Sizes[sizeBucket(size)];
  if (hour >= 0 && hour < 24) ++Hourly[hour];
  if (!addr.empty()) {
    MBox& b = Boxes[addr];
    ++b.Recv;
    b.Bytes += size;
  }
}

// Sizes, Hourly and a box's Bytes are shared with addRecv, so they cover both directions together;
// only the counts and the day's byte totals are separate.
void Day::addSent(const std::string& addr, int64_t size, int hour) {
  ++SentCount;
  SentBytes += size;
  ++Sizes[sizeBucket(size)];
  if (hour >= 0 && hour < 24) ++Hourly[hour];
  if (!addr.empty()) {
    MBox& b = Boxes[addr];
    ++b.Sent;
    b.Bytes += size;
  }
}

// Adds o to this day without limiting Boxes. A box not seen before starts from a new entry and
// then receives the sums.
void Day::merge(const Day& o) {
  RecvCount += o.RecvCount;
  RecvBytes += o.RecvBytes;
  SentCount += o.SentCount;
  SentBytes += o.SentBytes;
  Delivered += o.Delivered;
  Deferred += o.Deferred;
  Bounced += o.Bounced;
  Rejected += o.Rejected;
  Spam += o.Spam;
  for (size_t i = 0; i < kSizeBuckets; ++i) Sizes[i] += o.Sizes[i];
  for (size_t i = 0; i < 24; ++i) Hourly[i] += o.Hourly[i];
  for (const auto& [addr, b] : o.Boxes) {
    MBox& m = Boxes[addr];
    m.Sent += b.Sent;
    m.Recv += b.Recv;
    m.Bytes += b.Bytes;
  }
}

std::map<std::string, MBox> topBoxes(const std::map<std::string, MBox>& boxes, size_t n) {
  if (boxes.size() <= n) return boxes;
  std::vector<std::pair<std::string, MBox>> all(boxes.begin(), boxes.end());
  // nth_element only moves the n busiest to the front, which is cheaper than a full sort. Which of
  // several equally busy boxes at the cut survives is not defined, and the returned map is in
  // address order again.
  std::nth_element(all.begin(), all.begin() + static_cast<ptrdiff_t>(n), all.end(),
                   [](const auto& a, const auto& b) {
                     return a.second.Sent + a.second.Recv > b.second.Sent + b.second.Recv;
                   });
  return {all.begin(), all.begin() + static_cast<ptrdiff_t>(n)};
}

// The short keys are the ones loadDay looks up, so both must change together. "mb" is left out
// when there are no boxes, which loadDay reads as none.
std::string dayJSON(const Day& d) {
  json j;
  j["rc"] = d.RecvCount;
  j["rb"] = d.RecvBytes;
  j["sc"] = d.SentCount;
  j["sb"] = d.SentBytes;
  j["dl"] = d.Delivered;
  j["df"] = d.Deferred;
  j["bo"] = d.Bounced;
  j["rj"] = d.Rejected;
  j["sp"] = d.Spam;
  if (!d.Boxes.empty()) {
    json boxes = json::object();
    for (const auto& [addr, b] : d.Boxes)
      boxes[addr] = {{"s", b.Sent}, {"r", b.Recv}, {"b", b.Bytes}};
    j["mb"] = std::move(boxes);
  }
  j["sz"] = d.Sizes;
  j["hr"] = d.Hourly;
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// A file that is missing, does not unpack or is not a JSON object gives an empty Day, so callers
// cannot tell these cases from a day without mail.
Day loadDay(const std::string& path) {
  Day d;
  auto raw = base::ReadFile(path);
  if (!raw) return d;
  auto text = base::GunzipBytes(*raw);
  if (!text) return d;
  json j = base::ParseOrderedJSONText(*text, false);
  if (j.is_discarded() || !j.is_object()) return d;
  d.RecvCount = getInt(j, "rc");
  d.RecvBytes = getInt(j, "rb");
  d.SentCount = getInt(j, "sc");
  d.SentBytes = getInt(j, "sb");
  d.Delivered = getInt(j, "dl");
  d.Deferred = getInt(j, "df");
  d.Bounced = getInt(j, "bo");
  d.Rejected = getInt(j, "rj");
  d.Spam = getInt(j, "sp");
  if (auto it = j.find("mb"); it != j.end() && it->is_object()) {
    for (auto b = it->begin(); b != it->end(); ++b) {
      if (!b->is_object()) continue;
      d.Boxes[b.key()] = {getInt(*b, "s"), getInt(*b, "r"), getInt(*b, "b")};
    }
  }
  getArray(j, "sz", d.Sizes);
  getArray(j, "hr", d.Hourly);
  return d;
}

// Works on a copy, so the caller's Day keeps all its boxes. Trimming leaves the day's counts
// alone, and they can therefore exceed the sum over the saved boxes.
base::Result<void> saveDay(const std::string& path, const Day& day) {
  Day kept = day;
  if (kept.Boxes.size() > kMaxBoxes) kept.Boxes = topBoxes(kept.Boxes, kMaxBoxes);
  // The path must contain a "/": without one, rfind gives npos and the whole path would be created
  // as a directory.
  TRY(base::MkdirAll(path.substr(0, path.rfind('/')), 0750));
  return writeReplace(path, base::GzipBytes(dayJSON(kept)), 0666);
}

// Replaces the offsets in memory; if the file cannot be read or parsed they end up empty. An entry
// that is not an object keeps its key with a default state.
void Collector::loadOffsets() {
  offsets.clear();
  auto raw = base::ReadFile(offsetsPath());
  if (!raw) return;
  json j = base::ParseOrderedJSONText(*raw, false);
  if (j.is_discarded() || !j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it) {
    logState s;
    if (it->is_object()) {
      // Device and inode are unsigned 64-bit values, so they are read as such instead of through
      // the signed getInt; a negative or missing value gives 0.
      auto u = [&](const char* k) -> uint64_t {
        auto f = it->find(k);
        return f != it->end() && f->is_number_unsigned() ? f->get<uint64_t>() : 0;
      };
      s.Dev = u("dev");
      s.Ino = u("ino");
      s.Off = getInt(*it, "off");
      if (s.Off < 0) s.Off = 0;
    }
    offsets[it.key()] = s;
  }
}

// Nothing is reported on failure; a failed write leaves the previous offsets file in place.
void Collector::saveOffsets() const {
  json j = json::object();
  for (const auto& [path, s] : offsets) j[path] = {{"dev", s.Dev}, {"ino", s.Ino}, {"off", s.Off}};
  if (!base::MkdirAll(dir, 0750)) return;
  (void)writeReplace(offsetsPath(), j.dump(1) + "\n", 0600);
}

}  // namespace panel::mailstats
