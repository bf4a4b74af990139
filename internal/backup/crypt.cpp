/*
 * Seals and opens backup archives by running openssl as a child process, and readies archives for
 * restore. The cipher runs here all go through opensslEnc, which checks the passphrase and streams
 * data from a reader to a writer. A freshly produced archive reaches it through an in-memory pipe
 * fed by a second thread, while existing files are read by descriptor. Decrypted copies land in
 * the upload area under a random token, which also names their owner record, and are pruned by
 * age.
 */
#include "internal/backup/crypt.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/backup/fdstream.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace panel::backup {

namespace {

constexpr std::string_view kSalted = "Salted__";
// What openssl's "-pass fd:N" reads: one line of at most this many bytes.
constexpr size_t kMaxPassphrase = 1023;

// A passphrase of whitespace alone counts as none, but one with other characters is used
// untrimmed, so " pw " and "pw" are different passphrases.
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The set is given its length, 3, because a plain literal would end at the NUL and let that
// character through.
bool passphraseFits(std::string_view p) {
  return p.size() <= kMaxPassphrase &&
         p.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// An in-memory pipe between the archive producer and the cipher, with back-pressure both ways.
// Closing the write side with an error hands that error to the reader; closing the read side
// makes further writes fail, so a producer still writing is released.
class MemPipe {
 public:
  // Returns once all of data is buffered, not once it is read. A 1 MiB write fills the 256 KiB
  // first, then goes on as the reader drains it.
  base::Result<void> write(std::string_view data) {
    std::unique_lock lock(mu);
    while (!data.empty()) {
      // The wait also ends on readClosed, or a producer facing a full buffer would sleep for good
      // once the cipher has stopped reading.
      cv.wait(lock, [&] { return readClosed || buf.size() < kCapacity; });
      if (readClosed) return base::Err("write to closed pipe");
      size_t n = std::min(data.size(), kCapacity - buf.size());
      buf.insert(buf.end(), data.begin(), data.begin() + n);
      data.remove_prefix(n);
      cv.notify_all();
    }
    return {};
  }
  // Hands out what is buffered, up to out's size, without waiting to fill it. The end or the
  // writer's error shows only once the buffer is empty, so bytes written before a failure still
  // arrive first.
  base::Result<size_t> read(std::span<char> out) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !buf.empty() || writeClosed; });
    if (buf.empty()) {
      if (writeErr) return base::Err(*writeErr);
      return 0;
    }
    size_t n = std::min(out.size(), buf.size());
    std::copy_n(buf.begin(), n, out.begin());
    buf.erase(buf.begin(), buf.begin() + n);
    cv.notify_all();
    return n;
  }
  // Needed after success as well, with no error: a reader waiting on an empty buffer wakes only
  // for data or for this.
  void closeWrite(std::optional<base::Error> err) {
    std::scoped_lock lock(mu);
    writeClosed = true;
    writeErr = std::move(err);
    cv.notify_all();
  }
  void closeRead() {
    std::scoped_lock lock(mu);
    readClosed = true;
    cv.notify_all();
  }

 private:
  static constexpr size_t kCapacity = 256 * 1024;
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::deque<char> buf;
  bool writeClosed = false, readClosed = false;
  std::optional<base::Error> writeErr;
};

struct PipeWriter : base::Writer {
  MemPipe& p;
  explicit PipeWriter(MemPipe& p) : p(p) {}
  base::Result<void> Write(std::string_view d) override { return p.write(d); }
};
struct PipeReader : system::Reader {
  MemPipe& p;
  explicit PipeReader(MemPipe& p) : p(p) {}
  base::Result<size_t> Read(std::span<char> b) override { return p.read(b); }
};

}  // namespace

base::Result<void> opensslEnc(system::Reader& source, base::Writer& sink,
                              std::string_view passphrase, bool decrypt) {
  std::vector<std::string> args = {"enc"};
  if (decrypt) args.push_back("-d");
  for (const char* a : {"-aes-256-cbc", "-pbkdf2", "-iter", "200000", "-salt", "-pass", "fd:3"})
    args.push_back(a);
  // openssl would read a shortened passphrase and seal or open with it.
  if (!passphraseFits(passphrase))
    return base::Err("openssl {}: the passphrase is not one line of at most {} bytes",
                     decrypt ? "decrypt" : "encrypt", kMaxPassphrase);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Err(base::ErrnoError("pipe"));
  // The passphrase is written whole before openssl starts: it fits the pipe's buffer, so the
  // write neither blocks nor meets a reader that has gone.
  auto w = FdWriter(fds[1]).Write(passphrase);
  ::close(fds[1]);
  if (!w) {
    ::close(fds[0]);
    return base::Err(w.error());
  }
  base::StringWriter errOut;
  // The passphrase pipe is the only extra file, which is what makes it descriptor 3, the number
  // named by "-pass fd:3"; another entry before it would shift it.
  system::Cmd cmd{.Path = "openssl",
                  .Args = std::move(args),
                  .Stdin = &source,
                  .Stdout = &sink,
                  .Stderr = &errOut,
                  .ExtraFiles = {fds[0]}};
  auto proc = system::Process::Start(cmd);
  ::close(fds[0]);
  if (!proc) return base::Err(proc.error());
  auto r = (*proc)->Wait();
  if (r) return {};
  return base::Err("openssl {}: {}: {}", decrypt ? "decrypt" : "encrypt", r.error().message(),
                   base::TrimSpace(errOut.str()));
}

bool IsEncryptedFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[8];
  size_t got = 0;
  // A read may return fewer bytes than asked, so the header is gathered piece by piece; a file of
  // seven bytes leaves got at 7 and counts as plain.
  while (got < sizeof head) {
    ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got == sizeof head && std::string_view(head, sizeof head) == kSalted;
}

// An empty Passphrase means encryption is off only when Message is empty too, so callers must
// check Message first.
PassphraseChoice backupPassphrase(std::string_view encrypt, std::string_view passphrase) {
  if (encrypt.empty()) return {};
  if (blank(passphrase))
    return {.Message = "Enter a passphrase to encrypt the backup (or turn encryption off).",
            .Key = "bk.pass_required"};
  if (!passphraseFits(passphrase))
    return {.Message =
                "The passphrase must be one line of at most 1023 bytes, without a NUL character.",
            .Key = "bk.pass_one_line"};
  return {.Passphrase = std::string(passphrase)};
}

bool isBackupArchive(std::string_view name) {
  std::string n = base::ToLower(base::TrimSpace(name));
  return n.ends_with(".tar.gz") || n.ends_with(".tar.gz.enc");
}

// With a passphrase, the producer runs on its own thread while the cipher runs on the caller's, so
// the producer must not depend on being on the caller's thread.
base::Result<void> writeArchive(base::Writer& sink, std::string_view passphrase,
                                const ArchiveProducer& producer) {
  if (blank(passphrase)) return producer(sink);
  MemPipe pipe;
  std::optional<base::Error> producerErr;
  std::thread worker([&] {
    PipeWriter w(pipe);
    auto r = producer(w);
    if (!r) producerErr = r.error();
    // Runs on success too, to give the cipher its end of input; after a failure the cipher's input
    // ends in that error instead of looking complete.
    pipe.closeWrite(producerErr);
  });
  PipeReader r(pipe);
  auto enc = opensslEnc(r, sink, passphrase, false);
  // This must come before the join: if openssl stopped early, the producer may be waiting for room
  // that nobody will make. producerErr is read only after the join, when the worker can no longer
  // write it.
  pipe.closeRead();
  worker.join();
  if (producerErr) return base::Err(*producerErr);
  return enc;
}

base::Result<void> encryptFileInPlace(const std::string& path, std::string_view passphrase) {
  if (blank(passphrase)) return {};
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Err(base::ErrnoError("open " + path));
  // The same directory keeps the rename on one file system: a.tar.gz is sealed as a.tar.gz.enc,
  // which then takes the name a.tar.gz in one step.
  std::string tmp = path + ".enc";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) {
    auto e = base::ErrnoError("open " + tmp);
    ::close(in);
    return base::Err(e);
  }
  FdReader src(in);
  FdWriter dst(out);
  auto r = opensslEnc(src, dst, passphrase, false);
  ::close(in);
  if (::close(out) != 0 && r) r = base::Err(base::ErrnoError("close " + tmp));
  if (r && ::rename(tmp.c_str(), path.c_str()) != 0)
    r = base::Err(base::ErrnoError("rename " + tmp));
  if (!r) ::unlink(tmp.c_str());
  return r;
}

}  // namespace panel::backup

namespace panel::backup {

base::Result<void> recordUploadOwner(const std::string& uploadDir, std::string_view token,
                                     std::string_view owner) {
  std::string path = uploadDir + "/" + std::string(token) + ".owner";
  // O_EXCL makes an existing record an error, so a token's owner is not replaced.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Err(base::ErrnoError("open " + path));
  FdWriter out(fd);
  auto written = out.Write(owner);
  if (::close(fd) != 0 && written) written = base::Err(base::ErrnoError("close " + path));
  if (!written) ::unlink(path.c_str());
  return written;
}

std::string uploadOwner(const std::string& uploadDir, std::string_view token) {
  std::string path = uploadDir + "/" + std::string(token) + ".owner";
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

PreparedArchive prepArchiveForRestore(const std::string& path, const std::string& ref,
                                      std::string_view passphrase, const std::string& uploadDir,
                                      std::string_view owner) {
  if (!IsEncryptedFile(path)) return {.Path = path, .Ref = ref};
  if (blank(passphrase))
    return {.Message = "This backup is encrypted. Enter its passphrase to continue.",
            .Retry = true};
  if (auto r = base::MkdirAll(uploadDir, 0700); !r) return {.Message = r.error().message()};
  pruneUploads(uploadDir);
  // Sixteen random bytes give 32 hex digits, and the same token names the file, the reference and
  // the owner record.
  std::string token = base::HexEncode(base::RandomBytes(16));
  std::string target = uploadDir + "/" + token + ".tar.gz";
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return {.Message = base::ErrnoError("open " + path).message()};
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) {
    auto e = base::ErrnoError("open " + target);
    ::close(in);
    return {.Message = e.message()};
  }
  FdReader src(in);
  FdWriter dst(out);
  auto r = opensslEnc(src, dst, passphrase, true);
  ::close(in);
  if (::close(out) != 0) r = base::Err(base::ErrnoError("close " + target));
  if (!r) {
    ::unlink(target.c_str());
    return {.Message = "Wrong passphrase, or the archive is corrupt.", .Retry = true};
  }
  // Without its record the copy would look like one that has no owner, so failing to write the
  // record discards the copy.
  if (!owner.empty()) {
    if (auto rec = recordUploadOwner(uploadDir, token, owner); !rec) {
      ::unlink(target.c_str());
      return {.Message = rec.error().message()};
    }
  }
  return {.Path = target, .Ref = "upload:" + token};
}

void pruneUploads(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  int fd = ::dirfd(d);
  time_t cutoff = ::time(nullptr) - 2 * 3600;
  while (dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    // A symbolic link is judged by its own age and removed itself, leaving its target alone.
    struct stat st {};
    if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // An entry exactly 7200 seconds old is kept; only older ones go.
    if (st.st_mtime >= cutoff) continue;
    // The area holds files only; a directory someone left there goes with its content.
    if (S_ISDIR(st.st_mode)) {
      std::error_code ec;
      std::filesystem::remove_all(dir + "/" + std::string(n), ec);
    } else {
      (void)::unlinkat(fd, de->d_name, 0);
    }
  }
  ::closedir(d);
}

}  // namespace panel::backup
