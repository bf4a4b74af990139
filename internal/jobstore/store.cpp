/*
 * Keeps job logs on disk as gzip-compressed, AES-GCM-sealed files under year/month/day
 * directories, with their metadata in a JSON-lines index mirrored in memory. Opening derives the
 * key, clears leftovers, loads the index and rewrites it compactly. Saving writes the body first,
 * then updates the in-memory vector and ID map and appends a line, or rewrites the file when it
 * has grown too long or its state is in doubt. Reading looks up the body's relative path under the
 * mutex and opens the file outside it. The vector, the map and the index file's bookkeeping share
 * that mutex, which callers of the Locked methods already hold.
 */
#include "internal/jobstore/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <set>
#include <system_error>

#include "internal/base/crypto.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/codec/codec.h"

namespace panel::jobstore {

namespace fs = std::filesystem;

namespace {

// Belongs to this store's key derivation; changing it makes every stored body unreadable.
constexpr std::string_view kKeyLabel = "brelvane-jobstore-v1";
// Stops the build when an edit changes the label's length, since the label is part of the key
// material.
static_assert(kKeyLabel.size() == 20);

// The owner may write, the group may only read, and others get no access; the process umask can
// narrow this further.
constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;
// Superseded index lines allowed beyond the live entries before a save compacts the file.
constexpr size_t kIndexSlack = 64;

// A temporary file of an atomic write (base::WriteFileAtomic's ".<name>.tmp-<hex>" or the
// index's "index.jsonl.tmp") that a crash left behind.
bool isTemporary(std::string_view name) {
  return name == "index.jsonl.tmp" ||
         (name.starts_with('.') && name.find(".tmp-") != std::string_view::npos);
}

// Appends line and returns success only once the data has been flushed to disk. On failure part of
// the line may already be in the file, which is why recordLocked stops appending after an error.
base::Result<void> appendSynced(const std::string& path, std::string_view line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return base::Err(base::ErrnoError("open " + path));
  base::Result<void> result;
  for (std::string_view rest = line; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = base::Err(base::ErrnoError("write " + path));
      break;
    }
    // write may accept fewer bytes than asked, so the loop goes on with the remainder.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The sync is skipped after a failed write, and the descriptor is closed either way; the first
  // error is the one reported.
  if (result && ::fdatasync(fd) != 0) result = base::Err(base::ErrnoError("sync " + path));
  if (::close(fd) != 0 && result) result = base::Err(base::ErrnoError("close " + path));
  return result;
}

// The same secret gives the same 32-byte key on each opening, so bodies stay readable across
// restarts only while the secret is unchanged.
std::string deriveKey(std::string_view secret) {
  std::string material(secret);
  material += kKeyLabel;
  return base::SHA256(material);
}

// One gzip stream at the default level; zlib writes no name, comment or time into the header.
base::Result<std::string> gzipCompress(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window size in bits; adding 16 makes zlib write a gzip header and trailer
  // instead of its own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return base::Err("gzip: init failed");
  // deflateBound is the worst-case output size, so the single Z_FINISH call below can complete
  // without a loop to grow the buffer.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // total_out is read before deflateEnd releases the stream, and trims the buffer to the bytes
  // really produced.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Err("gzip: compress failed");
  return out;
}

// The whole output of one or more concatenated gzip members.
base::Result<std::string> gzipDecompress(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return base::Err("gzip: init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[1 << 14];
  int rc = Z_OK;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) {
      // Input left after a member's end is taken as the start of another member; the reset keeps
      // the input position, and the output goes on growing in out.
      if (zs.avail_in == 0) break;
      inflateReset(&zs);
      continue;
    }
    if (rc != Z_OK) break;
    // With room left in the buffer and no input remaining, inflate can make no further progress,
    // so truncated data is reported as an error rather than returned as a short text.
    if (zs.avail_in == 0 && zs.avail_out != 0) {
      rc = Z_DATA_ERROR;  // the stream ended before its trailer
      break;
    }
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Err("gzip: invalid data");
  return out;
}

// now moved back by days calendar days in local time, as the retention counts them.
base::Time daysAgo(int days) {
  base::Time now = base::Time::Now();
  time_t t = now.Unix();
  struct tm local {};
  ::localtime_r(&t, &local);
  // mktime normalizes a day below 1 into earlier months: 3 March less 5 days is day -2, which
  // becomes 26 February in a common year.
  local.tm_mday -= days;
  // Lets mktime decide whether daylight saving applies on the resulting date, so the local clock
  // time is kept across a change.
  local.tm_isdst = -1;
  return base::Time::FromUnix(::mktime(&local), now.Nanosecond()).Local();
}

// False for an empty string, so an ID of "j" alone does not count as numbered in MaxSeq.
bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The modification time of path, or now when it cannot be had.
base::Time modTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Time::Now();
  return base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Local();
}

// Takes the first line that begins with "==> " and trims the rest of it: "==>  Build web " gives
// "Build web". Without such a line a fixed placeholder is returned.
std::string legacyTitle(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.starts_with("==> ")) {
      line.remove_prefix(4);
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())))
        line.remove_prefix(1);
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.remove_suffix(1);
      return std::string(line);
    }
    pos = end + 1;
  }
  return "(legacy job)";
}

// The error marker is matched case-sensitively and tested first, so a text holding both "ERROR:"
// and "warning" is an error. The warning words are matched in any letter case.
std::string legacyResult(std::string_view text) {
  if (text.find("ERROR:") != std::string_view::npos) return "error";
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  for (std::string_view word : {"warning", "[warn]", "warn:"})
    if (lower.find(word) != std::string::npos) return "warning";
  return "success";
}

bool isEmptyDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec) && fs::is_empty(p, ec) && !ec;
}

// Works from the bottom up: empty days go first, so that a month holding nothing else is itself
// empty when tested.
void pruneMonths(const fs::path& year) {
  std::error_code ec;
  for (const auto& month : fs::directory_iterator(year, ec)) {
    if (!month.is_directory(ec)) continue;
    std::error_code dayEc;
    for (const auto& day : fs::directory_iterator(month.path(), dayEc))
      if (isEmptyDir(day.path())) fs::remove(day.path(), dayEc);
    if (isEmptyDir(month.path())) fs::remove(month.path(), ec);
  }
}

}  // namespace

// Turns a name into a single path component: each run of other characters becomes one underscore,
// so "a//b c" gives "a_b_c". A slash never survives, and an ID therefore cannot add directory
// levels.
std::string sanitize(std::string_view name) {
  std::string out;
  bool inRun = false;
  for (char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-';
    if (keep) {
      out += c;
      inRun = false;
    } else if (!inRun) {
      out += '_';
      inRun = true;
    }
  }
  return out;
}

Store::Store(std::string dir, std::string key, int retentionDays)
    : dir(std::move(dir)), key(std::move(key)), retentionDays(retentionDays) {}

// Temporaries are cleared before the first write here could create one. A failed index rewrite
// does not fail the opening: it sets appendFailed, so the next save tries the full rewrite again.
base::Result<std::unique_ptr<Store>> Store::New(const std::string& dir, std::string_view secret,
                                                int retentionDays) {
  TRY(base::MkdirAll(dir, kDirMode));
  std::unique_ptr<Store> s(new Store(dir, deriveKey(secret), retentionDays));
  s->removeStaleTemporaries();
  s->loadIndex();
  std::scoped_lock lock(s->mu);
  base::Ignore(s->saveIndexLocked());
  return s;
}

std::string Store::indexPath() const { return dir + "/index.jsonl"; }

std::string Store::refPath(std::string_view ref) const {
  return dir + "/ref/" + sanitize(ref) + ".jlog";
}

// Reads the index line by line. A line that does not parse is skipped rather than ending the
// read, and because opening rewrites the index from what was loaded, the file as it was is
// first copied aside, so that the skipped lines are not lost for good.
void Store::loadIndex() {
  auto text = base::ReadFile(indexPath());
  if (!text) return;
  std::string_view rest = *text;
  int lineNo = 0;
  bool skipped = false;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    ++lineNo;
    // Blank lines are passed over without being counted as damage.
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    Meta m;
    auto decoded = codec::DecodeJSON(line, m);
    if (!decoded || m.ID.empty()) {
      base::Logf("jobstore: index line {} skipped: {}", lineNo,
                 decoded ? "no job identifier" : decoded.error().message());
      skipped = true;
      continue;
    }
    // A later line for the same ID replaces the earlier one but keeps its position; this is how
    // appended updates take effect. The map is filled before m is moved from.
    auto [it, inserted] = byID.emplace(m.ID, index.size());
    if (inserted)
      index.push_back(std::move(m));
    else
      index[it->second] = std::move(m);
  }
  if (!skipped) return;
  base::Time now = base::Time::Now();
  base::Time::Civil c = now.ToCivil();
  std::string copy = fmt::format("{}.damaged-{:04}{:02}{:02}T{:02}{:02}{:02}", indexPath(), c.year,
                                 c.month, c.day, c.hour, c.minute, c.second);
  if (auto saved = base::WriteFileAtomic(copy, *text, kFileMode); !saved)
    base::Logf("jobstore: keep copy of damaged index: {}", saved.error().message());
  else
    base::Logf("jobstore: damaged index kept as {}", copy);
}

// The store is opened once, before anything writes to it, so every temporary file found then is
// left from a write that a crash interrupted.
void Store::removeStaleTemporaries() const {
  std::error_code ec;
  // Paths are collected first and removed afterwards, so the directory walk is not disturbed by
  // its own deletions.
  std::vector<fs::path> stale;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::error_code typeEc;
    if (it->is_regular_file(typeEc) && isTemporary(it->path().filename().string()))
      stale.push_back(it->path());
  }
  for (const auto& path : stale) {
    std::error_code removeEc;
    if (fs::remove(path, removeEc)) base::Logf("jobstore: removed stale {}", path.string());
  }
}

// Replaces the whole file with one line per live entry. The caller holds mu. Success resets
// fileLines and clears appendFailed, which lets appending resume.
base::Result<void> Store::saveIndexLocked() {
  std::string buf;
  for (const Meta& m : index) {
    buf += codec::EncodeJSON(m);
    buf += '\n';
  }
  auto written = base::WriteFileAtomic(indexPath(), buf, kFileMode);
  if (!written) {
    appendFailed = true;  // what the file holds now is unknown
    return written;
  }
  fileLines = index.size();
  appendFailed = false;
  return {};
}

// Expects entry to be in index already, because a rewrite takes its lines from there. With 10 live
// entries the file is rewritten once it holds 2 * 10 + 64 = 84 lines, and shrinks to 10. After a
// failed append it is also rewritten, since a new line could otherwise join onto a partial one.
base::Result<void> Store::recordLocked(const Meta& entry) {
  if (appendFailed || fileLines >= 2 * index.size() + kIndexSlack) return saveIndexLocked();
  auto appended = appendSynced(indexPath(), codec::EncodeJSON(entry) + "\n");
  if (!appended) {
    appendFailed = true;
    return appended;
  }
  fileLines++;
  return {};
}

// Compresses before encrypting, as ciphertext hardly compresses. The random nonce is drawn anew
// for each call, since GCM must not reuse one under the same key, and is stored in front of the
// sealed bytes for open to split off.
base::Result<std::string> Store::seal(std::string_view text) const {
  std::string compressed = TRY(gzipCompress(text));
  std::string nonce = base::RandomBytes(base::kAESGCMNonceSize);
  std::string sealed = TRY(base::SealAESGCM(key, nonce, compressed));
  return nonce + sealed;
}

// Reverses seal. GCM authenticates the data, so a different key or altered bytes give an error
// instead of garbled text.
base::Result<std::string> Store::open(std::string_view sealed) const {
  if (sealed.size() < base::kAESGCMNonceSize) return base::Err("jobstore: blob too short");
  std::string compressed = TRY(base::OpenAESGCM(key, sealed.substr(0, base::kAESGCMNonceSize),
                                                sealed.substr(base::kAESGCMNonceSize)));
  return gzipDecompress(compressed);
}

// The body is on disk before the index mentions it, so a crash in between leaves an unlisted file
// and not an entry without a body. The day directory follows the finish time, or the current time
// when that is zero.
base::Result<void> Store::Save(std::string_view body, Meta entry) {
  base::Time when = entry.Finished.IsZero() ? base::Time::Now() : entry.Finished;
  base::Time::Civil c = when.ToCivil();
  std::string dayDir = fmt::format("{:04}/{:02}/{:02}", c.year, c.month, c.day);
  std::string rel = dayDir + "/" + sanitize(entry.ID) + ".jlog";
  TRY(base::MkdirAll(dir + "/" + dayDir, kDirMode));
  std::string sealed = TRY(seal(body));
  TRY(base::WriteFileAtomic(dir + "/" + rel, sealed, kFileMode));

  entry.Rel = rel;
  std::scoped_lock lock(mu);
  auto [it, inserted] = byID.emplace(entry.ID, index.size());
  if (inserted)
    index.push_back(std::move(entry));
  else
    index[it->second] = std::move(entry);
  // On an error here the entry is nevertheless in memory, and the next successful rewrite includes
  // it.
  return recordLocked(index[it->second]);
}

std::optional<std::string> Store::Read(std::string_view id) const {
  std::string rel;
  {
    std::scoped_lock lock(mu);
    auto it = byID.find(id);
    if (it == byID.end()) return std::nullopt;
    rel = index[it->second].Rel;
  }
  // Prune clears Rel when a body expires, so the job is still listed but has no text.
  if (rel.empty()) return std::nullopt;
  // File reading and decryption run without the lock; a body deleted in the meantime simply yields
  // nullopt.
  auto sealed = base::ReadFile(dir + "/" + rel);
  if (!sealed) return std::nullopt;
  auto text = open(*sealed);
  if (!text) return std::nullopt;
  return *text;
}

// Newest start first. The copy is made under the lock and sorted outside it, so index keeps its
// own order and the positions in byID stay valid.
std::vector<Meta> Store::List() const {
  std::vector<Meta> out;
  {
    std::scoped_lock lock(mu);
    out = index;
  }
  std::sort(out.begin(), out.end(),
            [](const Meta& a, const Meta& b) { return a.Started > b.Started; });
  return out;
}

std::optional<Meta> Store::Get(std::string_view id) const {
  std::scoped_lock lock(mu);
  auto it = byID.find(id);
  if (it == byID.end()) return std::nullopt;
  return index[it->second];
}

void Store::Delete(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::set<std::string, std::less<>> drop(ids.begin(), ids.end());
  {
    std::scoped_lock lock(mu);
    // Removal shifts positions, so the map is rebuilt with the vector: dropping the first of a, b,
    // c moves b to 0 and c to 1. IDs that are not in the index have no effect.
    std::vector<Meta> kept;
    std::map<std::string, size_t, std::less<>> keptByID;
    for (Meta& m : index) {
      if (drop.contains(m.ID)) {
        if (!m.Rel.empty()) {
          std::error_code ec;
          fs::remove(dir + "/" + m.Rel, ec);
        }
        continue;
      }
      // The ID is copied into the map before the next line moves m away.
      keptByID.emplace(m.ID, kept.size());
      kept.push_back(std::move(m));
    }
    index = std::move(kept);
    byID = std::move(keptByID);
    base::Ignore(saveIndexLocked());
  }
  pruneEmptyDirs();
}

// Highest number among IDs of the form j plus digits, or 0 if there are none: "j7", "j12" and
// "x99" give 12. A number too large for int64_t fails to parse and is passed over. Pruned jobs
// still count, because their entries remain.
int64_t Store::MaxSeq() const {
  std::scoped_lock lock(mu);
  int64_t best = 0;
  for (const Meta& m : index) {
    std::string_view id = m.ID;
    if (!id.starts_with('j') || !isDigits(id.substr(1))) continue;
    int64_t n = 0;
    auto [p, ec] = std::from_chars(id.data() + 1, id.data() + id.size(), n);
    if (ec == std::errc() && n > best) best = n;
  }
  return best;
}

// An empty ref is accepted as success and writes nothing. Refs have no index entry; their file is
// found by name alone, so saving the same ref again replaces its text.
base::Result<void> Store::SaveRef(std::string_view ref, std::string_view text) {
  if (ref.empty()) return {};
  TRY(base::MkdirAll(dir + "/ref", kDirMode));
  std::string sealed = TRY(seal(text));
  return base::WriteFileAtomic(refPath(ref), sealed, kFileMode);
}

std::optional<std::string> Store::ReadRef(std::string_view ref) const {
  if (ref.empty()) return std::nullopt;
  auto sealed = base::ReadFile(refPath(ref));
  if (!sealed) return std::nullopt;
  auto text = open(*sealed);
  if (!text) return std::nullopt;
  return *text;
}

// Checks only that the file exists; ReadRef can still return nullopt if it does not open.
bool Store::HasRef(std::string_view ref) const {
  return !ref.empty() && base::Exists(refPath(ref));
}

// Drops the bodies of jobs that finished before the cutoff but keeps their metadata. Zero or
// negative retention keeps everything, and jobs without a finish time are left alone.
void Store::Prune() {
  if (retentionDays <= 0) return;
  base::Time cutoff = daysAgo(retentionDays);
  std::vector<std::string> bodies;
  {
    std::scoped_lock lock(mu);
    for (Meta& m : index) {
      if (m.Rel.empty() || m.Finished.IsZero() || !(m.Finished < cutoff)) continue;
      bodies.push_back(dir + "/" + m.Rel);
      m.Rel.clear();
    }
    // The cleared paths are saved before the files go, so an interruption after that leaves an
    // unreferenced file and not an entry pointing at a missing one.
    if (!bodies.empty()) base::Ignore(saveIndexLocked());
  }
  for (const auto& path : bodies) {
    std::error_code ec;
    fs::remove(path, ec);
  }
  pruneEmptyDirs();
}

void Store::pruneEmptyDirs() const {
  std::error_code ec;
  for (const auto& year : fs::directory_iterator(dir, ec)) {
    // Only four-character names are taken as year directories, which leaves "ref" untouched even
    // when it is empty.
    if (year.path().filename().string().size() != 4 || !year.is_directory(ec)) continue;
    pruneMonths(year.path());
    if (isEmptyDir(year.path())) fs::remove(year.path(), ec);
  }
}

// Imports the .log files directly inside from, without descending. Names are gathered first
// because migrateEntry deletes files from the same directory.
void Store::Migrate(const std::string& from) {
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(from, ec)) {
    std::error_code typeEc;
    if (e.is_directory(typeEc)) continue;
    std::string name = e.path().filename().string();
    if (name.ends_with(".log")) names.push_back(std::move(name));
  }
  for (const auto& name : names) migrateEntry(from, name);
}

// Deletes the old file only after the stored copy has been read back; a failure returns early and
// leaves it for a later run. "ref-abc.log" becomes ref "abc", other names become job IDs. An ID
// already in the index is not saved again, and its old file is removed.
void Store::migrateEntry(const std::string& from, const std::string& name) {
  std::string path = from + "/" + name;
  auto text = base::ReadFile(path);
  if (!text) return;
  base::Time when = modTime(path);
  std::string stem = name.substr(0, name.size() - 4);

  if (stem.starts_with("ref-")) {
    std::string ref = stem.substr(4);
    if (!SaveRef(ref, *text) || !ReadRef(ref)) return;
  } else if (!Get(stem)) {
    Meta m;
    m.ID = stem;
    m.Title = legacyTitle(*text);
    m.Result = legacyResult(*text);
    // The file's modification time stands for both start and finish, so it also decides the day
    // directory and when Prune drops the body.
    m.Started = when;
    m.Finished = when;
    m.Lines = std::count(text->begin(), text->end(), '\n');
    if (!Save(*text, m) || !Read(stem)) return;
  }
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace panel::jobstore
