/*
 * Dumps the SQL server's databases into gzip files, keeps a state record for each dump and loads
 * snapshots back into the running server. CreateSnapshot and PrepareSlave share one path:
 * dumpToFile streams the tool's output through a compressor, and the record is saved only after
 * the dump has succeeded. RestoreSnapshot goes the other way, checking the record before
 * restoreDumpFile streams the file through a chain of readers into the client. Byte counters in
 * both streams tell a watchdog whether the tool still makes progress. Download and deletion start
 * from a record's identifier, which must pass validSnapID before the store is asked.
 */
#include "internal/db/snapshot.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "internal/base/strings.h"
#include "internal/db/dbadmin.h"
#include "internal/db/dump.h"
#include "internal/db/manager.h"
#include "internal/state/state.h"
#include "internal/system/watchdog.h"

namespace panel::db {

using namespace std::chrono_literals;

namespace {

// Records are looked up under these names, so changing one hides the dumps already recorded.
constexpr std::string_view kSnapKind = "db-snapshots";
constexpr std::string_view kSlaveKind = "db-slavedumps";

// Progress text is best effort: a log that cannot be written does not stop a dump or restore.
void say(base::Writer& log, std::string_view line) { base::Ignore(log.Write(line)); }

// The clock's nanoseconds in base 36, most significant digit first: 35 gives "z" and 36 gives
// "10". The do-while makes 0 come out as "0". A 64-bit value needs at most 13 digits, well within
// the limit of validSnapID. Should two calls get the same identifier, O_EXCL in dumpToFile fails
// the second dump and keeps the first file.
std::string newID() {
  uint64_t n = static_cast<uint64_t>(base::Time::Now().UnixNano());
  std::string out;
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  } while (n != 0);
  return out;
}

std::string dumpBin(std::string_view family) {
  return family == "mariadb" ? "mariadb-dump" : "mysqldump";
}

// A file opened for writing, closed with the object.
class FileWriter : public base::Writer {
 public:
  explicit FileWriter(int fd) : fd(fd) {}
  ~FileWriter() override {
    if (fd >= 0) ::close(fd);
  }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  // The kernel may take only part of the data, so the loop goes on with the remainder; a call
  // interrupted by a signal is repeated.
  base::Result<void> Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Err("write: {}", std::strerror(errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  // Reports what the destructor would swallow, and syncs first so that a dump counts as written
  // only once its data is on disk. The member is set to -1 beforehand to keep the destructor from
  // closing the descriptor again.
  base::Result<void> Close() {
    int f = fd;
    fd = -1;
    if (::fsync(f) != 0 || ::close(f) != 0) return base::Err("write: {}", std::strerror(errno));
    return {};
  }

 private:
  int fd;
};

// Owns its descriptor; a read of 0 bytes is the end of the file.
class FileReader : public system::Reader {
 public:
  explicit FileReader(int fd) : fd(fd) {}
  ~FileReader() override { ::close(fd); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  base::Result<size_t> Read(std::span<char> buf) override {
    ssize_t n;
    do n = ::read(fd, buf.data(), buf.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return base::Err("read: {}", std::strerror(errno));
    return static_cast<size_t>(n);
  }

 private:
  int fd;
};

// One reader after the other.
class ChainReader : public system::Reader {
 public:
  // Both readers are borrowed and must outlive this object.
  ChainReader(system::Reader* a, system::Reader* b) : a(a), b(b) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (!aDone) {
      size_t n = TRY(a->Read(buf));
      if (n > 0) return n;
      // The end of the first reader is not passed on, since the caller would take 0 bytes for the
      // end of all input. The same call goes on to the second reader, and the flag keeps the first
      // from being read again.
      aDone = true;
    }
    return b->Read(buf);
  }

 private:
  system::Reader* a;
  system::Reader* b;
  bool aDone = false;
};

}  // namespace

base::Result<int64_t> dumpToFile(std::string_view family, std::vector<std::string> args,
                                 const std::string& path) {
  // O_EXCL refuses an existing file and O_NOFOLLOW a symbolic link at the path. Mode 0600 matters
  // because a full dump includes the server's account tables.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Err("{}: {}", path, std::strerror(errno));
  // The lambda gathers each failure after the open in one place, where the partial file is
  // removed. Its writers are destroyed, and the descriptor closed, by then.
  auto result = [&]() -> base::Result<void> {
    FileWriter file(fd);
    GzipWriter gz(&file);
    system::CountingWriter counted(&gz);
    base::StringWriter errs;
    system::Cmd cmd{.Path = dumpBin(family), .Args = args, .Stdout = &counted, .Stderr = &errs};
    // The count is taken ahead of the compressor, so output from the tool shows as progress even
    // while gzip still holds it back.
    if (auto ran = system::RunWithStallWatchdog(
            cmd, [&] { return counted.N(); }, 20s, 600s);
        !ran) {
      std::string why = lastLine(errs.str());
      return base::Err("{}{}", ran.error().message(), why.empty() ? "" : ": " + why);
    }
    // Finish writes the end of the gzip stream into the file, so it has to come before Close.
    TRY(gz.Finish());
    return file.Close();
  }();
  if (!result) {
    ::unlink(path.c_str());
    return base::Err(result.error());
  }
  struct stat st {};
  // A size of 0 is the callers' sign of an unusable dump: they remove the file and report it as
  // empty.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

namespace {

// The family of an engine key: its catalog row's, else the key's first word.
std::string familyOfKey(const osrel::Info& os, std::string_view key) {
  for (const Engine& e : CatalogFor(os))
    if (e.Key == key) return e.Family;
  // For a key without a catalog row, "mysql-8.4" gives "mysql"; "mariadb" has no dash and is
  // returned whole.
  return std::string(key.substr(0, key.find('-')));
}

// Records that fail to load are left out, and a store that cannot list gives an empty result. The
// comparison has its sides swapped, which puts the newest first.
template <class T>
std::vector<T> listRecords(const state::Store& store, std::string_view kind) {
  std::vector<T> out;
  auto names = store.List(kind);
  if (!names) return out;
  for (const std::string& n : *names)
    if (auto rec = state::Load<T>(store, kind, n)) out.push_back(std::move(*rec));
  std::sort(out.begin(), out.end(), [](const T& a, const T& b) { return b.Created < a.Created; });
  return out;
}

// The file's path is known only from the record, so the record is loaded and the file unlinked
// before the record goes. The unlink's result is not looked at: a file already gone does not keep
// its record alive.
template <class T>
base::Result<void> deleteRecord(state::Store& store, std::string_view kind, std::string_view id) {
  if (!validSnapID(id)) return base::Err("invalid identifier");
  if (auto rec = state::Load<T>(store, kind, id)) ::unlink(rec->File.c_str());
  return store.Delete(kind, id);
}

}  // namespace

// The input runs from the file through decompression and the rewriter, then the trailer, then the
// counter, into the client. The trailer joins after the rewriter, so its statements reach the
// client unchanged.
base::Result<void> restoreDumpFile(std::string_view family, const std::string& path,
                                   std::string_view trailer) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Err("{}: {}", path, std::strerror(errno));
  FileReader file(fd);
  MaybeGunzipReader plain(&file);
  // Each database the dump creates is dropped first: what was made after the dump goes.
  LineRewriter exact(&plain, dropBeforeCreate());
  system::StringReader tail{std::string(trailer)};
  ChainReader input(&exact, &tail);
  system::CountingReader counted(&input);
  base::StringWriter out;
  // The dump is a script the client executes, so local file loading and the client's system
  // commands are switched off, by an option that differs per family. The client accepts
  // --defaults-file only as its first argument. Both output streams share one buffer, from which
  // the last line becomes the error text.
  system::Cmd cmd{.Path = clientFor(family),
                  .Args = {"--defaults-file=" + std::string(kRootMyCnf), "--local-infile=0",
                           family == "mariadb" ? "--sandbox" : "--system-command=OFF"},
                  .Stdin = &counted,
                  .Stdout = &out,
                  .Stderr = &out};
  auto ran = system::RunWithStallWatchdog(
      cmd, [&] { return counted.N(); }, 20s, 600s);
  // The decompressor is asked first: to the client a broken file may look like an ordinary end of
  // input, and its exit status would not tell. An error here does not undo statements that have
  // already run.
  if (!plain.status()) return base::Err(plain.status().error());
  if (!ran) return base::Err("{}", lastLine(out.str()));
  return {};
}

// The empty test is needed because all_of holds for an empty range. Slashes and dots are outside
// the set, so "../x" is refused.
bool validSnapID(std::string_view id) {
  return !id.empty() && id.size() <= 32 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
  });
}

std::string dbScope(std::string_view text) {
  std::string out, piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += ' ';
    out += piece;
    piece.clear();
  };
  for (char c : text) {
    if (c == ' ' || c == ',' || c == '\t' || c == '\n') {
      flush();
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '$') {
      // Any other character is dropped without ending the piece: "blog;drop" becomes "blogdrop",
      // one name and not two.
      piece += c;
    }
  }
  // The last piece has no separator behind it to flush it.
  flush();
  return out;
}

std::pair<std::string, int64_t> parseMasterData(const std::string& path) {
  // Accepts the MASTER and the SOURCE spelling. Both values must stand on one line, as in
  // MASTER_LOG_FILE='mysql-bin.000003', MASTER_LOG_POS=1234, which gives "mysql-bin.000003" and
  // 1234.
  static const RE2 re("(?:MASTER|SOURCE)_LOG_FILE='([^']+)'.*?(?:MASTER|SOURCE)_LOG_POS=(\\d+)");
  gzFile gz = gzopen(path.c_str(), "rb");
  if (!gz) return {"", 0};
  std::pair<std::string, int64_t> found{"", 0};
  // A line longer than this buffer arrives in several pieces, each counting towards the 200.
  std::vector<char> line(1 << 20);
  // zlib also opens uncompressed files and passes them through; gzdirect tells them apart, and
  // they count as having no coordinates.
  if (gzdirect(gz) == 0) {
    for (int i = 0; i < 200 && gzgets(gz, line.data(), static_cast<int>(line.size())); ++i) {
      std::string file;
      int64_t pos = 0;
      if (RE2::PartialMatch(line.data(), re, &file, &pos)) {
        found = {file, pos};
        break;
      }
    }
  }
  gzclose(gz);
  return found;
}

std::vector<Snapshot> Manager::Snapshots() const { return listRecords<Snapshot>(store, kSnapKind); }

std::vector<SlaveDump> Manager::SlaveDumps() const {
  return listRecords<SlaveDump>(store, kSlaveKind);
}

base::Result<Snapshot> Manager::CreateSnapshot(std::string_view note, base::Writer& log) {
  auto [rec, ok] = Installed();
  if (!ok) return base::Err("no SQL server installed");
  std::error_code ec;
  std::filesystem::create_directories(backupDir, ec);
  if (ec) return base::Err("{}: {}", backupDir, ec.message());
  ::chmod(backupDir.c_str(), 0750);
  Snapshot s;
  s.ID = newID();
  s.File = backupDir + "/" + s.ID + ".sql.gz";
  say(log, fmt::format("==> creating snapshot {}\n", s.ID));
  // The single transaction gives InnoDB tables one consistent view without locking them. Routines
  // and events are left out of a dump unless asked for.
  auto size = dumpToFile(rec.Family,
                         {"--defaults-file=" + std::string(kRootMyCnf), "--all-databases",
                          "--single-transaction", "--routines", "--triggers", "--events"},
                         s.File);
  if (!size) return base::Err("dump failed: {}", size.error().message());
  if (*size == 0) {
    ::unlink(s.File.c_str());
    return base::Err("snapshot is empty");
  }
  s.Size = *size;
  // The engine's key is stored, not its family; RestoreSnapshot derives the family from it.
  s.Engine = rec.Key;
  s.Version = rec.Version;
  s.Note = std::string(note);
  s.Created = base::Time::Now();
  TRY(state::Save(store, kSnapKind, s.ID, s));
  say(log, fmt::format("==> snapshot {} saved ({} bytes)\n", s.ID, s.Size));
  return s;
}

// All checks come before the first byte is sent, so a refused restore leaves the server as it was.
base::Result<void> Manager::RestoreSnapshot(std::string_view id, base::Writer& log) {
  auto [rec, ok] = Installed();
  if (!ok) return base::Err("no SQL server installed");
  if (!validSnapID(id)) return base::Err("snapshot not found");
  auto snap = state::Load<Snapshot>(store, kSnapKind, id);
  if (!snap) return base::Err("snapshot not found");
  // Another family's user tables and system schema do not load into this server.
  std::string family = familyOfKey(os, snap->Engine);
  if (family != rec.Family)
    return base::Err("snapshot of {} ({}) does not restore into {} ({})", snap->Engine, family,
                     rec.Key, rec.Family);
  if (::access(snap->File.c_str(), F_OK) != 0) return base::Err("snapshot file missing");
  // The trailer needs this password. Without it root could end up with the snapshot's password
  // while the credentials file names another, so the restore is refused beforehand.
  std::string pw = RootPassword();
  if (pw.empty()) return base::Err("root password unavailable");
  say(log, fmt::format("==> restoring snapshot {}\n", snap->ID));
  // The snapshot's user tables may carry an older root password: root is set back to the one
  // of /root/.my.cnf in the same run, before the privileges are reloaded.
  if (auto r = restoreDumpFile(
          rec.Family, snap->File,
          "\nALTER USER 'root'@'localhost' IDENTIFIED BY " + quote(pw) + ";\nFLUSH PRIVILEGES;\n");
      !r)
    return base::Err("restore failed: {}", r.error().message());
  // The trailer has already reloaded the privileges in the restore's own session, so a failure
  // here is ignored.
  base::Ignore(runSQLRoot(rec.Family, "FLUSH PRIVILEGES;"));
  say(log, "==> restore complete\n");
  return {};
}

base::Result<void> Manager::DeleteSnapshot(std::string_view id) {
  return deleteRecord<Snapshot>(store, kSnapKind, id);
}

Manager::DumpFile Manager::SnapshotFile(std::string_view id) const {
  if (!validSnapID(id)) return {};
  auto s = state::Load<Snapshot>(store, kSnapKind, id);
  if (!s) return {};
  return {s->File, s->Engine + "-" + s->ID + ".sql.gz", true};
}

base::Result<SlaveDump> Manager::PrepareSlave(std::string_view tables, base::Writer& log) {
  auto [rec, ok] = Installed();
  if (!ok) return base::Err("no SQL server installed");
  auto on = runSQLRoot(rec.Family, "SELECT @@log_bin;");
  // A query that fails is treated like a binary log that is off.
  if (!on || base::TrimSpace(*on) != "1")
    return base::Err("binary logging is off — set a server-id in Replication first");
  std::error_code ec;
  std::filesystem::create_directories(backupDir, ec);
  if (ec) return base::Err("{}: {}", backupDir, ec.message());
  ::chmod(backupDir.c_str(), 0750);
  SlaveDump d;
  d.ID = newID();
  d.File = backupDir + "/slave-" + d.ID + ".sql.gz";
  std::string list = dbScope(tables);
  // The value 2 writes the coordinates as a comment, so loading the dump does not itself change
  // the replica's settings. Together with the single transaction they match the moment of the
  // dumped data.
  std::vector<std::string> args{"--defaults-file=" + std::string(kRootMyCnf),
                                "--single-transaction",
                                "--master-data=2",
                                "--routines",
                                "--triggers",
                                "--events"};
  // Text that dbScope reduces to nothing, such as " ,, ", also selects the whole server.
  if (list.empty()) {
    args.push_back("--all-databases");
  } else {
    args.push_back("--databases");
    args.push_back("--");
    // For "shop blog" the first round adds "shop" and leaves "blog"; the second finds no blank,
    // adds the rest and ends the loop.
    for (std::string_view rest = list; !rest.empty();) {
      size_t sp = rest.find(' ');
      args.emplace_back(rest.substr(0, sp));
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
  }
  std::string scope = list.empty() ? "--all-databases" : "--databases " + list;
  say(log, fmt::format("==> preparing slave dump {} ({})\n", d.ID, scope));
  auto size = dumpToFile(rec.Family, args, d.File);
  if (!size) return base::Err("dump failed: {}", size.error().message());
  if (*size == 0) {
    ::unlink(d.File.c_str());
    return base::Err("dump is empty");
  }
  // Missing coordinates only cause a warning: the dump is kept, with an empty file name and
  // position 0 in its record.
  auto [file, pos] = parseMasterData(d.File);
  if (!file.empty()) {
    say(log, fmt::format("==> binlog position: {} : {}\n", file, pos));
  } else {
    say(log, "!! warning: could not read binlog coordinates from the dump\n");
  }
  d.Size = *size;
  d.Engine = rec.Key;
  d.Version = rec.Version;
  d.BinlogFile = file;
  d.BinlogPos = pos;
  // Keeps the caller's text as given, not the filtered list that the dump used.
  d.Tables = std::string(tables);
  d.Created = base::Time::Now();
  TRY(state::Save(store, kSlaveKind, d.ID, d));
  return d;
}

base::Result<void> Manager::DeleteSlaveDump(std::string_view id) {
  return deleteRecord<SlaveDump>(store, kSlaveKind, id);
}

Manager::DumpFile Manager::SlaveDumpFile(std::string_view id) const {
  if (!validSnapID(id)) return {};
  auto s = state::Load<SlaveDump>(store, kSlaveKind, id);
  if (!s) return {};
  return {s->File, "slave-" + s->Engine + "-" + s->ID + ".sql.gz", true};
}

}  // namespace panel::db
