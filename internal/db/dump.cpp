/*
 * Streams SQL dumps out of the database server and SQL text into it by running the server's
 * command-line tools as child processes. A compressed dump flows from the tool's output through
 * GzipWriter into the caller's writer, and Finish has to come last, after the tool has succeeded,
 * because it writes the trailer. An import flows the other way: MaybeGunzipReader unpacks or
 * passes on the input, and its status is consulted before the tool's own result. With credentials
 * other than root's, the tool runs through runuser as the owner of the credentials file and reads
 * a private copy, which lives as long as its AccountCreds.
 */
#include "internal/db/dump.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/strings.h"
#include "internal/db/manager.h"
#include "internal/system/watchdog.h"

namespace panel::db {

using namespace std::chrono_literals;

GzipWriter::GzipWriter(base::Writer* w) : w(w) {
  // Window bits of 15 give the largest window, and adding 16 makes zlib write a gzip header and
  // trailer instead of its own format.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
}
// Frees the zlib state and writes nothing: a stream dropped without Finish has no trailer, so
// MaybeGunzipReader reports it as cut off.
GzipWriter::~GzipWriter() { deflateEnd(&zs); }

// Calls deflate with a fresh output buffer until it leaves room unused, which means that the
// pending input has been taken. With Z_FINISH it goes on until Z_STREAM_END, since the trailer may
// need another round.
base::Result<void> GzipWriter::pump(int flush) {
  std::array<char, 64 * 1024> out;
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = out.size();
    rc = deflate(&zs, flush);
    // Z_BUF_ERROR is let through: if the last round filled the buffer exactly, the next may have
    // nothing to do, and with n at 0 the loop then ends.
    if (rc == Z_STREAM_ERROR) return base::Err("gzip: {}", zs.msg ? zs.msg : "stream error");
    size_t n = out.size() - zs.avail_out;
    if (n) TRY(w->Write(std::string_view(out.data(), n)));
  } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  return {};
}

base::Result<void> GzipWriter::Write(std::string_view data) {
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  return pump(Z_NO_FLUSH);
}

base::Result<void> GzipWriter::SetLevel(int next) {
  if (next == level) return {};
  // Closes the current block, so that input taken so far is emitted before the level changes.
  TRY(pump(Z_BLOCK));
  // deflateParams may still emit the end of the block it closes; it reports Z_BUF_ERROR until
  // it has had room for all of it.
  std::array<char, 4096> out;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = out.size();
    int rc = deflateParams(&zs, next, Z_DEFAULT_STRATEGY);
    size_t n = out.size() - zs.avail_out;
    if (n) TRY(w->Write(std::string_view(out.data(), n)));
    if (rc == Z_OK) break;
    // Z_BUF_ERROR with some output means another round is needed; without output there is no
    // progress, and the loop would never end.
    if (rc != Z_BUF_ERROR || n == 0) return base::Err("gzip: cannot change the compression level");
  }
  level = next;
  return {};
}

base::Result<void> GzipWriter::Finish() {
  // Makes a second call harmless: the trailer must not be written twice.
  if (finished) return {};
  finished = true;
  zs.next_in = nullptr;
  zs.avail_in = 0;
  return pump(Z_FINISH);
}

MaybeGunzipReader::~MaybeGunzipReader() {
  // The zlib state exists only once a gzip header was recognised; plain input never sets it up.
  if (inited) inflateEnd(&zs);
}

// Reads from the source only when the buffer is used up, because a read overwrites it from the
// start. A result of 0 means the end of the input.
base::Result<size_t> MaybeGunzipReader::fill() {
  if (inPos < inLen || eof) return inLen - inPos;
  size_t n = TRY(r->Read(in));
  inPos = 0;
  inLen = n;
  if (n == 0) eof = true;
  return n;
}

base::Result<size_t> MaybeGunzipReader::Read(std::span<char> buf) {
  // A failure is final: later calls return the same error instead of feeding a broken zlib state.
  if (!err) return base::Err(err.error());
  if (!sniffed) {
    // One read may deliver a single byte, but the magic needs two. Input shorter than that counts
    // as plain.
    while (inLen < 2 && !eof) {
      size_t n = TRY(r->Read(std::span<char>(in).subspan(inLen)));
      if (n == 0) eof = true;
      inLen += n;
    }
    sniffed = true;
    gzip = inLen >= 2 && static_cast<unsigned char>(in[0]) == 0x1f &&
           static_cast<unsigned char>(in[1]) == 0x8b;
    // Cleared so that fill asks the source again once the sniffed bytes are used up.
    eof = false;
    if (gzip) {
      inflateInit2(&zs, 15 + 16);
      inited = true;
    }
  }
  if (!gzip) {
    if (inPos == inLen) {
      size_t n = TRY(fill());
      if (n == 0) return 0;
    }
    // Hands out at most what is buffered: with 4096 bytes held and a buf of 1000, the reads return
    // 1000 four times and then 96.
    size_t n = std::min(buf.size(), inLen - inPos);
    std::memcpy(buf.data(), in.data() + inPos, n);
    inPos += n;
    return n;
  }
  while (!ended) {
    if (inPos == inLen) {
      size_t n = TRY(fill());
      // The source ended before zlib saw the end of the stream. The error is also kept in err,
      // where ImportSQL finds it through status() after the client has exited.
      if (n == 0) {
        err = base::Err("gzip: unexpected end of the compressed stream");
        return base::Err(err.error());
      }
    }
    zs.next_in = reinterpret_cast<Bytef*>(in.data() + inPos);
    zs.avail_in = static_cast<uInt>(inLen - inPos);
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    // Input that inflate left over, usually because buf was full, stays in the buffer for the next
    // round.
    inPos = inLen - zs.avail_in;
    size_t got = buf.size() - zs.avail_out;
    if (rc == Z_STREAM_END) {
      ended = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err = base::Err("gzip: {}", zs.msg ? zs.msg : "invalid data");
      return base::Err(err.error());
    }
    // Returns just when there is data, since 0 would tell the caller that the input has ended; a
    // round that merely consumed header bytes goes on looping. Bytes that arrive together with
    // Z_STREAM_END are still delivered, and the next call returns 0.
    if (got) return got;
  }
  return 0;
}

// Remembers the latest non-empty piece while walking the lines: "a\nb\n\n" gives "a", "b" and two
// empty pieces, so the result is "b".
std::string lastLine(std::string_view text) {
  std::string_view last;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view piece =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!piece.empty()) last = piece;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (last.empty()) last = text;
  return std::string(last.substr(0, 300));
}

namespace {

std::string dumpTool(std::string_view family) {
  return family == "mariadb" ? "mariadb-dump" : "mysqldump";
}

// Refuses system databases and empty names, and returns the server family, from which the callers
// pick their tool.
base::Result<std::string> checkTarget(const Manager& m, std::string_view database) {
  auto [rec, ok] = m.Installed();
  if (!ok) return base::Err("no SQL server installed");
  if (database.empty() || isSystemDB(database)) return base::Err("invalid database");
  return rec.Family;
}

// A credentials file of an account: the file itself, not a link, with one name only; the tool
// then reads a private copy of it as the file's owner.
struct AccountCreds {
  // Empty when root's credentials are used; the callers then start the tool directly, without
  // runuser.
  std::string user;
  std::string copy;
  // Removes the private copy, so the object has to outlive the tool that reads it.
  ~AccountCreds() {
    if (!copy.empty()) ::unlink(copy.c_str());
  }
};

base::Result<void> prepareCreds(const std::string& path, AccountCreds& out) {
  // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps the open from
  // hanging on a FIFO. The checks that follow use the descriptor, so they hold for the very file
  // that is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Err("credentials file {}: {}", path, std::strerror(errno));
  struct stat st {};
  std::string text;
  bool ok =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size < 64 * 1024;
  if (ok) {
    text.resize(static_cast<size_t>(st.st_size));
    ok = ::read(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  ::close(fd);
  if (!ok) return base::Err("credentials file {}: not a regular file with one link", path);
  struct passwd pw {
  }, *res = nullptr;
  char buf[4096];
  // The account is taken from the file's owner, not from its path; runuser needs a name, so an
  // owner without one is an error.
  if (::getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &res) != 0 || !res) {
    return base::Err("credentials file {}: owner {} has no user name", path, st.st_uid);
  }
  out.user = res->pw_name;
  const char* tmpdir = std::getenv("TMPDIR");
  std::string copy = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/panel-cred-" +
                     base::HexEncode(base::RandomBytes(8)) + ".cnf";
  // O_EXCL insists on a new file, and mode 0600 keeps the password from other users from the
  // moment the file exists.
  int cfd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (cfd < 0) return base::Err("credentials copy: {}", std::strerror(errno));
  // Recorded before the write, so that the destructor removes the copy even when a later step
  // fails.
  out.copy = copy;
  // The copy is handed to the owner because the tool, running as that user, could not otherwise
  // open a 0600 file.
  ok = ::write(cfd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
       ::fchown(cfd, st.st_uid, st.st_gid) == 0;
  ::close(cfd);
  if (!ok) return base::Err("credentials copy: {}", std::strerror(errno));
  return {};
}

}  // namespace

base::Result<void> Manager::dump(std::string_view database, base::Writer& w, bool withName) const {
  std::string family = TRY(checkTarget(*this, database));
  GzipWriter gz(&w);
  // Counts ahead of the compressor, so the watchdog sees what the tool writes even while deflate
  // holds output back.
  system::CountingWriter counted(&gz);
  // The client tools accept --defaults-file only as their first option, so it must stay at the
  // front.
  std::vector<std::string> args{"--defaults-file=" + std::string(kRootMyCnf),
                                "--single-transaction", "--routines", "--triggers", "--events"};
  // With --databases the dump carries its own CREATE DATABASE and USE; without it the tables go
  // into whichever database the importer selects.
  if (withName) args.push_back("--databases");
  args.push_back("--");
  args.emplace_back(database);
  system::Cmd cmd{.Path = dumpTool(family), .Args = args, .Stdout = &counted};
  // A failed tool returns here, before Finish, so a partial dump is left without a trailer.
  TRY(system::RunWithStallWatchdog(
      cmd, [&] { return counted.N(); }, 20s, 600s));
  return gz.Finish();
}

base::Result<void> Manager::DumpDatabase(std::string_view database, base::Writer& w) const {
  return dump(database, w, true);
}

base::Result<void> Manager::DumpForBackup(std::string_view database, base::Writer& w) const {
  return dump(database, w, false);
}

base::Result<void> Manager::ImportSQL(std::string_view database, const std::string& credentials,
                                      system::Reader& input) const {
  std::string family = TRY(checkTarget(*this, database));
  AccountCreds creds;
  std::string defaults = credentials;
  if (credentials != kRootMyCnf) {
    TRY(prepareCreds(credentials, creds));
    defaults = creds.copy;
  }
  MaybeGunzipReader plain(&input);
  system::CountingReader counted(&plain);
  // No client command of the dump may reach the host: "\!" would run a shell as the tool's
  // user, root for the administrator's imports.
  std::vector<std::string> args{"--defaults-file=" + defaults, "--local-infile=0",
                                family == "mariadb" ? "--sandbox" : "--system-command=OFF", "--",
                                std::string(database)};
  std::string prog = clientFor(family);
  if (!creds.user.empty()) {
    // Puts runuser's arguments ahead of the tool's, giving for example "runuser -u bob -- mariadb
    // --defaults-file=...", in which --defaults-file still comes first for the client. The old
    // value of prog has to be inserted before it is replaced.
    args.insert(args.begin(), {"-u", creds.user, "--", prog});
    prog = "runuser";
  }
  base::StringWriter out;
  system::Cmd cmd{.Path = prog, .Args = args, .Stdin = &counted, .Stdout = &out, .Stderr = &out};
  auto r = system::RunWithStallWatchdog(
      cmd, [&] { return counted.N(); }, 20s, 600s);
  // Checked first because the client sees a broken stream merely as the end of its input and may
  // succeed on the part it got.
  if (!plain.status()) return base::Err("import failed: {}", plain.status().error().message());
  if (!r) return base::Err("import failed: {}", lastLine(out.str()));
  return {};
}

}  // namespace panel::db

namespace panel::db {

std::vector<std::string> mysqldumpArgs(const std::string& defaults, std::string_view database,
                                       std::string_view table, const ExportOptions& o) {
  std::vector<std::string> args{"--defaults-file=" + defaults, "--single-transaction", "--routines",
                                "--triggers"};
  if (!o.Structure) args.emplace_back("--no-create-info");
  if (!o.Data) args.emplace_back("--no-data");
  // The tool writes DROP TABLE by default, so the choice is expressed by switching it off.
  if (!o.Drop) args.emplace_back("--skip-add-drop-table");
  if (!o.Charset.empty()) args.push_back("--default-character-set=" + o.Charset);
  // An export of one table names the database and then the table; --databases would read both as
  // databases, so CreateDB has no effect here.
  if (!table.empty()) {
    args.insert(args.end(), {"--", std::string(database), std::string(table)});
    return args;
  }
  args.emplace_back("--events");
  if (o.CreateDB) {
    // Takes effect only together with --databases. For "shop" with Drop and CreateDB set, the list
    // ends in "--events --add-drop-database --databases -- shop".
    if (o.Drop) args.emplace_back("--add-drop-database");
    args.emplace_back("--databases");
  }
  args.insert(args.end(), {"--", std::string(database)});
  return args;
}

base::Result<void> Manager::UIExport(const std::string& credentials, std::string_view database,
                                     std::string_view table, base::Writer& w,
                                     const ExportOptions& o) const {
  std::string family = TRY(checkTarget(*this, database));
  // The character set becomes an option of the tool: only a plain name can.
  for (char c : o.Charset)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
      return base::Err("invalid character set");
  AccountCreds creds;
  std::string defaults = credentials;
  if (credentials != kRootMyCnf) {
    TRY(prepareCreds(credentials, creds));
    defaults = creds.copy;
  }
  std::vector<std::string> args = mysqldumpArgs(defaults, database, table, o);
  std::string prog = dumpTool(family);
  if (!creds.user.empty()) {
    args.insert(args.begin(), {"-u", creds.user, "--", prog});
    prog = "runuser";
  }
  // The tool's own words say why a dump failed.
  base::StringWriter errs;
  // Prefers the last line of the tool's error output and falls back to the run's own error when
  // the tool said nothing.
  auto failed = [&](const base::Error& e) -> base::Result<void> {
    std::string_view said = base::TrimSpace(errs.str());
    return base::Err("{}", said.empty() ? e.message() : lastLine(said));
  };
  if (!o.Gzip) {
    // Error output goes to its own writer, so that messages never mix with the SQL.
    system::Cmd cmd{.Path = prog, .Args = args, .Stdout = &w, .Stderr = &errs};
    if (auto r = system::RunCmd(cmd); !r) return failed(r.error());
    return {};
  }
  GzipWriter gz(&w);
  system::Cmd cmd{.Path = prog, .Args = args, .Stdout = &gz, .Stderr = &errs};
  if (auto r = system::RunCmd(cmd); !r) return failed(r.error());
  return gz.Finish();
}

}  // namespace panel::db
