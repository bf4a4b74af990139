/*
 * Serves files over HTTP with conditional requests, byte ranges, directory listings and a small
 * in-memory cache. A handler from FileServer turns the URL path into a name, opens it through the
 * FileSystem and hands the File to serveContent, which settles preconditions, then content type,
 * then ranges, and only then sends status and body. DirFS::Open answers with a MemFile from the
 * cache it shares between threads, or with a DiskFile reading the descriptor. An Etag is compared
 * but not produced here, so a caller wanting one must set it on the response before serveContent
 * runs.
 */
#include "internal/httpd/fileserver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <unordered_map>

#include "internal/base/log.h"
#include "internal/httpd/mux.h"
#include "internal/httpd/sniff.h"

namespace panel::httpd {

namespace {

using Clock = std::chrono::system_clock;

FileInfo infoOf(std::string name, const struct stat& st) {
  FileInfo fi;
  fi.Name = std::move(name);
  fi.Size = st.st_size;
  fi.IsDir = S_ISDIR(st.st_mode);
  // Seconds and nanoseconds are joined before the cast, so the fraction survives as far as the
  // system clock's own resolution; comparisons with HTTP dates must therefore go through
  // truncateSeconds.
  fi.ModTime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return fi;
}

std::string baseName(std::string_view name) {
  if (name == ".") return ".";
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Owns its descriptor: the destructor closes it, so whoever passes one in must not close it as
// well. The name serves error texts and, cut to its last segment, the FileInfo.
class DiskFile : public File {
 public:
  DiskFile(int fd, std::string name) : fd(fd), name(std::move(name)) {}
  ~DiskFile() override { ::close(fd); }
  Result<FileInfo> Stat() override {
    struct stat st {};
    if (fstat(fd, &st) != 0) return base::Err(base::ErrnoError("stat " + name));
    return infoOf(baseName(name), st);
  }
  // Uses pread, which leaves the descriptor's own offset alone, so reads at different places don't
  // disturb one another. It may return fewer than n bytes, and 0 means the end of the file;
  // callers have to loop. A read interrupted by a signal is repeated.
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    for (;;) {
      ssize_t got = pread(fd, buf, n, off);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::Err(base::ErrnoError("read " + name));
    }
  }

 private:
  int fd;
  std::string name;
};

// Small files are served from memory. A kept copy is checked against the disk at most every
// kRecheck, with a stat of its path: one per request cost 0.8 µs of a 24 µs answer (3 %; four
// threads on one file contend on its dentry), while open, fstat, pread and close, which it
// replaces, took 9 µs a request in the same test. So a change shows within kRecheck. The copy
// stays in use while device, inode, size, mtime and ctime are those it was read with. Every
// write, rename, chmod or replacement sets the ctime to the present, and nothing sets it back;
// but timestamps are only as fine as the kernel's clock tick (whole seconds on some file
// systems), so two writes within one tick could leave the same stamp. A file is therefore
// kept only once its ctime is kSettle in the past when it is read: a write after that reading
// moves the stamp.
constexpr int64_t kMaxCachedFile = 64 << 10;
constexpr int64_t kMaxCachedBytes = 8 << 20;  // past it, files not yet kept are read each time
constexpr auto kSettle = std::chrono::seconds(2);
constexpr auto kRecheck = std::chrono::milliseconds(100);

// A clock of the kernel's tick: cheaper than the precise one, and fine enough for kRecheck.
int64_t coarseNowNs() {
  // The monotonic clock doesn't jump when the wall clock is set, so the age of a check can't be
  // falsified by that. Its values mean nothing next to file timestamps.
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Identifies one state of one file. Device and inode catch a replacement by rename even where size
// and mtime agree; ctime catches a rewrite whose mtime was put back.
struct Stamp {
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtim;
  timespec ctim;

  static Stamp Of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtim.tv_sec == o.mtim.tv_sec &&
           mtim.tv_nsec == o.mtim.tv_nsec && ctim.tv_sec == o.ctim.tv_sec &&
           ctim.tv_nsec == o.ctim.tv_nsec;
  }
};

// Filled by readWhole and shared as const afterwards, so readers on many threads need no lock for
// the stamp, info and bytes. Only checkedNs changes later, which is why it is both mutable and
// atomic.
struct CachedFile {
  Stamp stamp;
  FileInfo info;
  std::string bytes;
  mutable std::atomic<int64_t> checkedNs{0};  // when the disk last had this stamp (coarseNowNs)
};

// Holds a share of the cached copy, so an answer under way keeps its bytes even when the cache
// drops or replaces the entry. Size and content come from the same reading and so agree.
class MemFile : public File {
 public:
  explicit MemFile(std::shared_ptr<const CachedFile> f) : f(std::move(f)) {}
  Result<FileInfo> Stat() override { return f->info; }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    // The end check has to come first, because string::copy throws when the position lies past the
    // end.
    if (off >= static_cast<int64_t>(f->bytes.size())) return 0;
    return f->bytes.copy(buf, n, static_cast<size_t>(off));
  }
  // The view points into the shared copy and is good only while something still holds that copy,
  // as this object does.
  std::optional<std::string_view> Contents() override { return f->bytes; }

 private:
  std::shared_ptr<const CachedFile> f;
};

// The content of a small open file, when it stood still while it was read; else nothing.
std::shared_ptr<const CachedFile> readWhole(int fd, std::string name) {
  struct stat before {};
  // Only regular files within the limit are read: the size of a pipe or device says nothing about
  // its content.
  if (fstat(fd, &before) != 0 || !S_ISREG(before.st_mode) || before.st_size > kMaxCachedFile) {
    return nullptr;
  }
  auto f = std::make_shared<CachedFile>();
  // With a size of 100 the buffer takes 101 bytes. A file that grew fills the extra one, got
  // becomes 101, and the comparison below turns the copy down.
  f->bytes.resize(static_cast<size_t>(before.st_size) + 1);  // one more: a file that grew
  size_t got = 0;
  while (got < f->bytes.size()) {
    ssize_t n = pread(fd, f->bytes.data() + got, f->bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file and a negative count a real error. Both just stop the loop,
    // since a count that falls short is refused below.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // The second fstat catches a change that left the length alone, such as an overwrite in place
  // during the reading. The caller then falls back to the open descriptor.
  struct stat after {};
  if (got != static_cast<size_t>(before.st_size) || fstat(fd, &after) != 0 ||
      !(Stamp::Of(after) == Stamp::Of(before))) {
    return nullptr;
  }
  f->bytes.resize(got);
  f->stamp = Stamp::Of(before);
  f->info = infoOf(std::move(name), before);
  f->checkedNs = coarseNowNs();
  return f;
}

}  // namespace

// Maps names as given to Open to their last good copy. Nothing is evicted to make room: an entry
// goes only when keep or forget is called for its own name.
struct DirFS::Cache {
  struct Hash {
    using is_transparent = void;
    // Together with is_transparent and equal_to<> this lets find take a string_view directly, so a
    // lookup builds no std::string.
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  // Returns a share of its own, taken under the lock, so the copy stays alive if another thread
  // erases the entry right afterwards.
  std::shared_ptr<const CachedFile> find(std::string_view name) {
    std::shared_lock lock(mu);
    auto it = files.find(name);
    return it == files.end() ? nullptr : it->second;
  }
  // Keeps f (read just now) for name, replacing the copy before, unless f is too new to tell
  // from a later change or the cache is full.
  void keep(std::string_view name, const std::shared_ptr<const CachedFile>& f) {
    // The wall clock is needed here because ctime is wall-clock time; coarseNowNs can't be
    // compared with it.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Whole seconds decide first and nanoseconds break the tie. With a ctime of 10.9 s, 12.5 s is
    // two seconds on by the whole seconds but only 1.6 s in truth, so it isn't settled; 12.9 s is.
    bool settled = now.tv_sec - f->stamp.ctim.tv_sec > kSettle.count() ||
                   (now.tv_sec - f->stamp.ctim.tv_sec == kSettle.count() &&
                    now.tv_nsec >= f->stamp.ctim.tv_nsec);
    std::scoped_lock lock(mu);
    auto it = files.find(name);
    // The old copy goes before the checks below, so even when f is refused no outdated entry
    // remains. Its size must leave the total at the same time, or the count would drift from what
    // the map holds.
    if (it != files.end()) {
      bytes -= static_cast<int64_t>(it->second->bytes.size());
      files.erase(it);
    }
    if (!settled || bytes + static_cast<int64_t>(f->bytes.size()) > kMaxCachedBytes) return;
    bytes += static_cast<int64_t>(f->bytes.size());
    files.emplace(std::string(name), f);
  }
  void forget(std::string_view name) {
    std::scoped_lock lock(mu);
    auto it = files.find(name);
    if (it == files.end()) return;
    bytes -= static_cast<int64_t>(it->second->bytes.size());
    files.erase(it);
  }

  // Guards the two below. Every request looks up, with many threads at once on the same few
  // files, and a plain mutex left a request in twenty waiting in the kernel for it.
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const CachedFile>, Hash, std::equal_to<>> files;
  // The sum of the content sizes in files, names and bookkeeping not counted. Each insert and
  // erase must adjust it under the same exclusive lock.
  int64_t bytes = 0;
};

namespace {

// A time at or before the epoch counts as unknown: no Last-Modified is sent for it, and the date
// conditions have nothing to compare.
bool isZeroTime(Clock::time_point t) { return t.time_since_epoch().count() <= 0; }

// The Last-Modified value of a file: a thread's requests mostly ask for the same few files, so
// the last few formatted dates are kept rather than formatted again for every answer.
const std::string& lastModified(Clock::time_point mod) {
  struct Slot {
    std::time_t second = -1;
    std::string text;
  };
  // One set per thread, so no lock is needed. The returned reference stays good only until the
  // same thread formats another date that falls into the same slot, so callers should use it at
  // once.
  thread_local std::array<Slot, 8> cache;
  std::time_t second = Clock::to_time_t(mod);
  // Slots go by the second modulo 8: 1000 and 1008 both land in slot 0 and displace each other,
  // while 1001 goes to slot 1. The stored second tells a hit from such a clash.
  Slot& slot = cache[static_cast<size_t>(second) % cache.size()];
  if (slot.second != second) {
    slot.second = second;
    slot.text = FormatHTTPDate(mod);
  }
  return slot.text;
}

// HTTP dates carry whole seconds. A file changed at 10.7 s is announced as 10 s; when the client
// sends that back, 10.7 <= 10 would fail and the file would look changed for ever.
Clock::time_point truncateSeconds(Clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::seconds>(t);
}

// None means the header is absent or can't be used, so the next rule may decide; False means the
// condition was stated and failed. Mixing the two up would change the status sent.
enum class Cond { None, True, False };

struct ETag {
  bool weak = false;
  // A view into the header text being scanned, so that string must outlive the tag.
  std::string_view opaque;  // with its quotes
};

// Reads one entity tag from the front of s; returns it and the rest, or nothing.
std::optional<std::pair<ETag, std::string_view>> scanETag(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  ETag tag;
  if (s.starts_with("W/")) {
    tag.weak = true;
    s.remove_prefix(2);
  }
  if (s.size() < 2 || s.front() != '"') return std::nullopt;
  // Given W/"a", "b" this yields a weak tag with opaque "a" in its quotes, and the rest starting
  // at the comma. Blanks and control characters inside the quotes make the tag invalid, as does a
  // missing closing quote.
  for (size_t i = 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      tag.opaque = s.substr(0, i + 1);
      return std::make_pair(tag, s.substr(i + 1));
    }
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return std::nullopt;
  }
  return std::nullopt;
}

// The test for a leading quote rules out weak tags, which start with W/, and an empty Etag. Two
// identical weak tags therefore don't match here, though they do in etagWeakMatch.
bool etagStrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

bool etagWeakMatch(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) { return s.starts_with("W/") ? s.substr(2) : s; };
  return strip(a) == strip(b);
}

// Walks a comma-separated list of entity tags; match decides per tag, "*" is any.
Cond matchList(std::string_view list, std::string_view current, bool weak) {
  for (;;) {
    while (!list.empty() && (list.front() == ' ' || list.front() == '\t' || list.front() == ','))
      list.remove_prefix(1);
    if (list.empty()) return Cond::False;
    if (list.front() == '*') return Cond::True;
    auto tag = scanETag(list);
    // A malformed tag ends the walk as no match, and tags after it aren't looked at. For If-Match
    // this leads to 412, for If-None-Match to a normal answer.
    if (!tag) return Cond::False;
    // What scanETag consumed is the list without the rest it returned. This keeps the W/ prefix,
    // which the tag's opaque part lacks; leading blanks are cut off next.
    std::string_view text = list.substr(0, list.size() - tag->second.size());
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    if (weak ? etagWeakMatch(text, current)
             : (!tag->first.weak && etagStrongMatch(tag->first.opaque, current)))
      return Cond::True;
    list = tag->second;
  }
}

Cond checkIfMatch(ResponseWriter& w, Request& r) {
  std::string im = r.Header.Get("If-Match");
  if (im.empty()) return Cond::None;
  return matchList(im, w.Header().Get("Etag"), false);
}

Cond checkIfUnmodifiedSince(Request& r, Clock::time_point mod) {
  std::string ius = r.Header.Get("If-Unmodified-Since");
  if (ius.empty() || isZeroTime(mod)) return Cond::None;
  auto t = ParseHTTPDate(ius);
  if (!t) return Cond::None;
  // A file changed within the second the client names still counts as unmodified, hence <= on the
  // truncated time. A date that can't be parsed leaves the condition out of play.
  return truncateSeconds(mod) <= *t ? Cond::True : Cond::False;
}

Cond checkIfNoneMatch(ResponseWriter& w, Request& r) {
  std::string inm = r.Header.Get("If-None-Match");
  if (inm.empty()) return Cond::None;
  // Any match (weak comparison) makes the condition false.
  return matchList(inm, w.Header().Get("Etag"), true) == Cond::True ? Cond::False : Cond::True;
}

Cond checkIfModifiedSince(Request& r, Clock::time_point mod) {
  if (r.Method != "GET" && r.Method != "HEAD") return Cond::None;
  std::string ims = r.Header.Get("If-Modified-Since");
  if (ims.empty() || isZeroTime(mod)) return Cond::None;
  auto t = ParseHTTPDate(ims);
  if (!t) return Cond::None;
  return truncateSeconds(mod) <= *t ? Cond::False : Cond::True;
}

// Decides whether the client's partial copy still belongs to this file. Anything doubtful gives
// False, which sends the whole file, since joining pieces of two versions would corrupt the
// client's copy.
Cond checkIfRange(ResponseWriter& w, Request& r, Clock::time_point mod) {
  if (r.Method != "GET" && r.Method != "HEAD") return Cond::None;
  std::string ir = r.Header.Get("If-Range");
  if (ir.empty()) return Cond::None;
  // A date doesn't scan as a tag, not even "Wed, ...", because the weak prefix needs the slash
  // after the W. Text left over after a tag makes the condition false.
  if (auto tag = scanETag(ir)) {
    return etagStrongMatch(tag->first.opaque, w.Header().Get("Etag")) && !tag->first.weak &&
                   tag->second.empty()
               ? Cond::True
               : Cond::False;
  }
  if (isZeroTime(mod)) return Cond::False;
  auto t = ParseHTTPDate(ir);
  if (!t) return Cond::False;
  // Equality rather than <=, unlike the other date conditions: the value has to name exactly this
  // version of the file.
  return truncateSeconds(mod) == *t ? Cond::True : Cond::False;
}

void writeNotModified(ResponseWriter& w) {
  // The headers describing a body go, as none follows. Last-Modified is dropped only when an Etag
  // remains for the client to validate with.
  Header& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Answers the request when a precondition decides it; else returns the Range header to use.
std::optional<std::string> checkPreconditions(ResponseWriter& w, Request& r,
                                              Clock::time_point mod) {
  // The order matters: a date condition is asked only when its tag counterpart is absent, because
  // tags are the more exact test. So If-None-Match with no match leads to a full answer even if
  // If-Modified-Since alone would give 304.
  Cond ch = checkIfMatch(w, r);
  if (ch == Cond::None) ch = checkIfUnmodifiedSince(r, mod);
  if (ch == Cond::False) {
    w.WriteHeader(412);
    return std::nullopt;
  }
  switch (checkIfNoneMatch(w, r)) {
    case Cond::False:
      if (r.Method == "GET" || r.Method == "HEAD") {
        writeNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return std::nullopt;
    case Cond::None:
      if (checkIfModifiedSince(r, mod) == Cond::False) {
        writeNotModified(w);
        return std::nullopt;
      }
      break;
    case Cond::True:
      break;
  }
  std::string range = r.Header.Get("Range");
  // An empty string, unlike nullopt, means that the request is still to be answered, and with the
  // whole content.
  if (!range.empty() && checkIfRange(w, r, mod) == Cond::False) range.clear();
  return range;
}

struct Range {
  int64_t start = 0;
  int64_t length = 0;
  std::string contentRange(int64_t size) const {
    // Both ends are inclusive: start 0 and length 500 of 1000 bytes gives "bytes 0-499/1000".
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "12x" stops early and fails, as do an empty text, a value
  // beyond int64_t and a negative one.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Go's parseRange: the error texts are what the 416 answer carries.
Result<std::vector<Range>> parseRange(std::string_view s, int64_t size) {
  // An empty result is not an error: it stands for the whole content, as with no header or one
  // whose list has only blanks and commas. Ranges keep the order asked for and aren't merged.
  std::vector<Range> ranges;
  if (s.empty()) return ranges;
  if (!s.starts_with("bytes=")) return base::Err("invalid range");
  s.remove_prefix(6);
  bool noOverlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = trimBlanks(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return base::Err("invalid range");
      std::string_view start = trimBlanks(ra.substr(0, dash));
      std::string_view end = trimBlanks(ra.substr(dash + 1));
      Range r;
      bool beyond = false;  // starts past the end: overlaps nothing
      if (start.empty()) {
        // "-N": the last N bytes.
        if (end.empty() || end.front() == '-') return base::Err("invalid range");
        auto i = parseInt(end);
        if (!i) return base::Err("invalid range");
        // Asking for more than there is gives everything: with size 1000, "-200" is start 800 and
        // length 200, while "-5000" is cut to start 0 and length 1000.
        if (*i > size) i = size;
        r.start = size - *i;
        r.length = size - r.start;
      } else {
        auto i = parseInt(start);
        if (!i) return base::Err("invalid range");
        if (*i >= size) {
          noOverlap = true;
          beyond = true;
        } else {
          r.start = *i;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            auto j = parseInt(end);
            if (!j || r.start > *j) return base::Err("invalid range");
            // The last position is inclusive, so the largest valid one is size - 1. With size
            // 1000, "900-2000" becomes 900 to 999, and the length below comes to 100.
            if (*j >= size) j = size - 1;
            r.length = *j - r.start + 1;
          }
        }
      }
      if (!beyond) ranges.push_back(r);
    }
    if (comma == std::string_view::npos) break;
  }
  // Ranges past the end are dropped quietly while at least one other is usable: of "0-9,5000-" on
  // 1000 bytes just the first is served. Only when none is left does the request fail, and
  // serveContent recognises this very text.
  if (noOverlap && ranges.empty()) return base::Err("invalid range: failed to overlap");
  return ranges;
}

Result<void> copyRange(ResponseWriter& w, File& f, int64_t start, int64_t length) {
  // Content held in memory goes out in one write without a copy; a file without it is read in
  // pieces of at most 64 KiB.
  if (auto all = f.Contents()) {
    if (start + length > static_cast<int64_t>(all->size())) return base::Err("unexpected EOF");
    return w.Write(all->substr(static_cast<size_t>(start), static_cast<size_t>(length)));
  }
  std::string buf(std::min<int64_t>(length, 64 << 10), '\0');
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
    size_t n = TRY(f.ReadAt(buf.data(), want, start));
    // The size came from an earlier Stat, so a file that shrank since then ends here too soon.
    // Going on would loop for ever, as each further read gives 0.
    if (n == 0) return base::Err("unexpected EOF");
    TRY(w.Write(std::string_view(buf.data(), n)));
    start += static_cast<int64_t>(n);
    length -= static_cast<int64_t>(n);
  }
  return {};
}

std::string randomBoundary() {
  std::random_device rd;
  std::string out;
  // Thirty hex digits make 120 bits. The content isn't searched for the boundary, so it is the
  // length that makes a clash practically impossible.
  for (int i = 0; i < 30; ++i) out += fmt::format("{:x}", rd() % 16);
  return out;
}

void serveContent(ResponseWriter& w, Request& r, const FileInfo& info, File& f) {
  // Set before the preconditions are checked, so a 304 without an Etag still carries the date.
  if (!isZeroTime(info.ModTime)) w.Header().Set("Last-Modified", lastModified(info.ModTime));
  auto rangeHeader = checkPreconditions(w, r, info.ModTime);
  if (!rangeHeader) return;

  // A type set by the caller wins. Otherwise the last extension decides, and an unknown one leaves
  // it to the first kSniffLen bytes: "a.tar.gz" looks up ".gz", which isn't in the table, and is
  // sniffed.
  if (!w.Header().Has("Content-Type")) {
    size_t dot = info.Name.rfind('.');
    std::string_view ctype =
        dot == std::string::npos ? "" : TypeByExtension(std::string_view(info.Name).substr(dot));
    // Declared outside the block below because ctype may point into it until the header is set.
    std::string sniffed;
    if (ctype.empty()) {
      std::string head(kSniffLen, '\0');
      auto n = f.ReadAt(head.data(), head.size(), 0);
      if (!n) {
        Error(w, "seeker can't seek", 500);
        return;
      }
      sniffed = DetectContentType(std::string_view(head.data(), *n));
      ctype = sniffed;
    }
    w.Header().Set("Content-Type", ctype);
  }

  int64_t size = info.Size;
  int code = 200;
  auto ranges = parseRange(*rangeHeader, size);
  if (!ranges) {
    // This text must stay the same as the one in parseRange. It marks a well-formed request that
    // missed the content, and for it the real size is sent along, so that the client can ask
    // again.
    if (ranges.error().message() == "invalid range: failed to overlap") {
      w.Header().Set("Content-Range", fmt::format("bytes */{}", size));
    }
    Error(w, ranges.error().message(), 416);
    return;
  }
  int64_t total = 0;
  for (const Range& ra : *ranges) total += ra.length;
  // A client asking for more than the whole in pieces gets the whole.
  if (total > size) ranges->clear();

  int64_t sendStart = 0;
  int64_t sendSize = size;
  std::string boundary;
  std::string partType;  // of each part of a multipart answer
  if (ranges->size() == 1) {
    const Range& ra = ranges->front();
    sendStart = ra.start;
    sendSize = ra.length;
    code = 206;
    w.Header().Set("Content-Range", ra.contentRange(size));
  } else if (ranges->size() > 1) {
    // Saved now because the header is about to be replaced by the multipart type, and each part
    // needs the original one.
    partType = w.Header().Get("Content-Type");
    code = 206;
    boundary = randomBoundary();
    sendSize = 0;
    for (const Range& ra : *ranges) {
      // The length has to be known before the body, so each part's header is formatted here just
      // to be measured. The format strings must stay identical to those in the sending loop, or
      // Content-Length won't fit the body.
      sendSize += static_cast<int64_t>(
          fmt::format("\r\n--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", boundary,
                      ra.contentRange(size), partType)
              .size());
      sendSize += ra.length;
    }
    sendSize += static_cast<int64_t>(fmt::format("\r\n--{}--\r\n", boundary).size());
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.Header().Set("Accept-Ranges", "bytes");
  // With a Content-Encoding set by the caller, no length is announced here.
  if (w.Header().Get("Content-Encoding").empty()) {
    w.Header().Set("Content-Length", std::to_string(sendSize));
  }
  w.WriteHeader(code);
  if (r.Method == "HEAD") return;
  Result<void> sent;
  if (boundary.empty()) {
    sent = copyRange(w, f, sendStart, sendSize);
  } else {
    for (const Range& ra : *ranges) {
      sent = w.Write(fmt::format("\r\n--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                                 boundary, ra.contentRange(size), partType));
      if (sent) sent = copyRange(w, f, ra.start, ra.length);
      if (!sent) break;
    }
    if (sent) sent = w.Write(fmt::format("\r\n--{}--\r\n", boundary));
  }
  (void)sent;  // the client has gone; nothing more can be said to it
}

void localRedirect(ResponseWriter& w, Request& r, std::string target) {
  // The targets passed in are relative, so they still work behind StripPrefix, where this code
  // doesn't see the full path. The query is carried over, as a redirect would lose it otherwise.
  if (!r.URL.RawQuery.empty()) target += "?" + r.URL.RawQuery;
  w.Header().Set("Location", target);
  w.WriteHeader(301);
}

void httpError(ResponseWriter& w, const base::Error& e) {
  // The client gets a fixed text for each case; the message in e, which can name files, isn't
  // sent.
  if (base::IsNotExist(e)) {
    Error(w, "404 page not found", 404);
  } else if (e.code() == std::errc::permission_denied) {
    Error(w, "403 Forbidden", 403);
  } else {
    Error(w, "500 Internal Server Error", 500);
  }
}

void dirList(ResponseWriter& w, const FileSystem& fs, const std::string& name) {
  auto entries = fs.ReadDir(name);
  if (!entries) {
    base::Logf("http: error reading directory: {}", entries.error().message());
    Error(w, "Error reading directory", 500);
    return;
  }
  // Sorted here as well, so that the listing's order doesn't depend on which FileSystem was passed
  // in.
  std::sort(entries->begin(), entries->end(),
            [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; });
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string out =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const FileInfo& e : *entries) {
    std::string n = e.Name + (e.IsDir ? "/" : "");
    std::string href = PathEscape(n);
    // A colon in the first segment would read as a scheme.
    size_t colon = href.find(':');
    // A file "a:b" with its colon unescaped would be taken for scheme "a", so its link becomes
    // "./a:b". If there is no slash, find returns npos and the comparison still holds.
    if (colon != std::string::npos && colon < href.find('/')) href = "./" + href;
    out += "<a href=\"" + href + "\">" + HTMLEscape(n) + "</a>\n";
  }
  out += "</pre>\n";
  base::Ignore(w.Write(out));
}

void serveFile(ResponseWriter& w, Request& r, const FileSystem& fs) {
  std::string upath = r.URL.Path;
  if (upath.empty() || upath.front() != '/') upath = "/" + upath;
  std::string clean = CleanPath(upath);
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  // Decided from the path alone, before anything is opened, so that a directory and its index have
  // one address: /docs/index.html goes to /docs/.
  if (upath.ends_with("/index.html")) {
    localRedirect(w, r, "./");
    return;
  }
  // Names given to a FileSystem have no leading slash, and the root itself is ".".
  std::string name = clean == "/" ? "." : clean.substr(1);
  auto f = fs.Open(name);
  if (!f) {
    httpError(w, f.error());
    return;
  }
  auto info = (*f)->Stat();
  if (!info) {
    httpError(w, info.error());
    return;
  }
  // The trailing slash is looked at in the original path, since the cleaned one has lost it.
  // Relative links depend on it: /a/docs goes to "docs/" for a directory, and /a/b.txt/ to
  // "../b.txt" for a file.
  const std::string& url = r.URL.Path;
  if (info->IsDir) {
    if (!url.ends_with("/")) {
      localRedirect(w, r, baseName(url) + "/");
      return;
    }
  } else if (url.ends_with("/")) {
    std::string trimmed = url.substr(0, url.size() - 1);
    localRedirect(w, r, "../" + baseName(trimmed));
    return;
  }
  if (info->IsDir) {
    std::string index = name == "." ? "index.html" : name + "/index.html";
    // A missing or unreadable index, or a directory of that name, isn't an error: control falls
    // through to the listing.
    if (auto ff = fs.Open(index)) {
      if (auto fi = (*ff)->Stat(); fi && !fi->IsDir) {
        serveContent(w, r, *fi, **ff);
        return;
      }
    }
    // The listing checks only the date condition, against the directory's own time, and takes no
    // part in tags or ranges.
    if (checkIfModifiedSince(r, info->ModTime) == Cond::False) {
      writeNotModified(w);
      return;
    }
    if (!isZeroTime(info->ModTime)) w.Header().Set("Last-Modified", lastModified(info->ModTime));
    dirList(w, fs, name);
    return;
  }
  serveContent(w, r, *info, **f);
}

}  // namespace

bool ValidPath(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  for (;;) {
    size_t slash = name.find('/');
    std::string_view seg = name.substr(0, slash);
    // An empty segment also covers a leading slash, a trailing one and a doubled one. Without
    // "..", the name can't climb out of the root it is appended to.
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

DirFS::DirFS(std::string root) : root(std::move(root)), cache(std::make_unique<Cache>()) {}
DirFS::~DirFS() = default;

Result<std::unique_ptr<File>> DirFS::Open(std::string_view name) const {
  if (!ValidPath(name)) {
    return base::Err(base::Error(fmt::format("open {}: invalid argument", name),
                                 std::make_error_code(std::errc::invalid_argument)));
  }
  auto kept = cache->find(name);
  // Read before the stat, so the time stored in checkedNs is never later than the check it stands
  // for.
  int64_t now = coarseNowNs();
  if (kept && now - kept->checkedNs.load(std::memory_order_relaxed) <
                  std::chrono::nanoseconds(kRecheck).count()) {
    return std::unique_ptr<File>(std::make_unique<MemFile>(std::move(kept)));
  }
  std::string path = root + "/" + std::string(name);
  auto failed = [&] {
    // Saved first, because dropping the cache entry could change errno before the message is
    // built.
    int err = errno;
    cache->forget(name);
    return base::Err(base::ErrnoError("open " + std::string(name), err));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failed();
  bool small = S_ISREG(st.st_mode) && st.st_size <= kMaxCachedFile;
  if (small) {
    // Unchanged on disk: restarting the period spares the following requests the stat. Otherwise
    // the file is read afresh, and keep replaces the old copy.
    if (kept && kept->stamp == Stamp::Of(st)) {
      kept->checkedNs.store(now, std::memory_order_relaxed);
      return std::unique_ptr<File>(std::make_unique<MemFile>(std::move(kept)));
    }
  } else {
    // A file that grew past the limit, or a directory now under this name, must not leave its old
    // copy behind.
    cache->forget(name);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed();
  auto disk = std::make_unique<DiskFile>(fd, std::string(name));
  if (small) {
    // A fresh copy answers this request even when keep declines to store it. If the file changed
    // during the reading, the descriptor is used instead, still at any offset because all reads
    // are positioned.
    if (auto e = readWhole(fd, baseName(name))) {
      cache->keep(name, e);
      return std::unique_ptr<File>(std::make_unique<MemFile>(std::move(e)));
    }
  }
  return std::unique_ptr<File>(std::move(disk));
}

Result<std::vector<FileInfo>> DirFS::ReadDir(std::string_view name) const {
  if (!ValidPath(name)) {
    return base::Err(base::Error(fmt::format("readdir {}: invalid argument", name),
                                 std::make_error_code(std::errc::invalid_argument)));
  }
  std::string path = root + "/" + std::string(name);
  int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return base::Err(base::ErrnoError("readdir " + std::string(name)));
  // From here on the stream owns the descriptor and closedir closes it; only when fdopendir fails
  // is it still ours to close.
  DIR* d = fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return base::Err(base::ErrnoError("readdir " + std::string(name)));
  }
  std::vector<FileInfo> out;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    // Flag 0 follows symbolic links, so a link to a directory is listed as a directory, and one
    // whose target is gone is left out.
    if (fstatat(dirfd(d), e->d_name, &st, 0) != 0) continue;  // vanished meanwhile
    out.push_back(infoOf(n, st));
  }
  closedir(d);
  std::sort(out.begin(), out.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; });
  return out;
}

void ServeFD(ResponseWriter& w, Request& r, int fd, std::string name) {
  // Takes over fd at once, so it is closed on each way out, the failing Stat included; the caller
  // must not use it afterwards. The name matters for the extension that picks the content type.
  // The cache isn't involved.
  DiskFile f(fd, std::move(name));
  auto info = f.Stat();
  if (!info) return httpError(w, info.error());
  serveContent(w, r, *info, f);
}

Handler FileServer(std::shared_ptr<const FileSystem> fs) {
  // The handler holds a share of the file system, so that lives at least as long as the handler
  // and its copies.
  return [fs = std::move(fs)](ResponseWriter& w, Request& r) { serveFile(w, r, *fs); };
}

Handler StripPrefix(std::string prefix, Handler h) {
  return [prefix = std::move(prefix), h = std::move(h)](ResponseWriter& w, Request& r) {
    // Plain text comparison: with prefix "/static", "/static/x.css" reaches the inner handler as
    // "/x.css".
    if (!r.URL.Path.starts_with(prefix)) {
      NotFound(w, r);
      return;
    }
    std::string rawPath = r.URL.RawPath;
    // An empty raw path means that none was given, and it stays empty. One that is present must
    // start with the same prefix in its encoded form, or the two paths would be cut at different
    // places.
    if (!rawPath.empty()) {
      if (!rawPath.starts_with(prefix)) {
        NotFound(w, r);
        return;
      }
      rawPath = rawPath.substr(prefix.size());
    }
    // The inner handler sees the shortened path; the request gets its own back afterwards.
    std::string savedPath = std::move(r.URL.Path);
    std::string savedRaw = std::move(r.URL.RawPath);
    r.URL.Path = savedPath.substr(prefix.size());
    r.URL.RawPath = std::move(rawPath);
    h(w, r);
    r.URL.Path = std::move(savedPath);
    r.URL.RawPath = std::move(savedRaw);
  };
}

std::string_view TypeByExtension(std::string_view ext) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  // The returned views point at string literals, so they stay good for the life of the program. An
  // unknown extension gives an empty view, which makes serveContent sniff the content.
  static constexpr Entry kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  auto find = [&](std::string_view e) -> std::string_view {
    for (const Entry& t : kTypes) {
      if (t.ext == e) return t.type;
    }
    return "";
  };
  // Tried as given first, so the usual lower-case extension needs no copy; ".PNG" is found on the
  // second try.
  std::string_view exact = find(ext);
  if (!exact.empty()) return exact;
  std::string lower(ext);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can have for bytes above 0x7F.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return find(lower);
}

}  // namespace panel::httpd
