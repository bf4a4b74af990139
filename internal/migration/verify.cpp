/*
 * Finds out whether a source's databases would import here, by trying it. For each database the
 * dump is downloaded to a private file under a size cap and read through once. Then one thread
 * imports it unchanged while the calling thread converts it, and the converted copy is imported
 * after the first import has ended. Both paths write into one result, whose verdict prefers the
 * unchanged dump. A failure on the way becomes text in that result, so one bad database does not
 * stop the next.
 */
#include "internal/migration/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "internal/backup/fdstream.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/strings.h"
#include "internal/db/dump.h"
#include "internal/db/manager.h"
#include "internal/i18n/i18n.h"
#include "internal/system/dirfd.h"

namespace panel::migration {
namespace {

// Passes the download on to the file until it grows past the cap, then fails it, which ends
// the request.
class cappedWriter : public base::Writer {
 public:
  cappedWriter(base::Writer& out, int64_t cap) : out(out), cap(cap) {}
  // Counts before writing, so the piece that crosses the cap never reaches the file. Exactly cap
  // bytes still pass; a cap of 4 GiB reads as 4096 MB in the message.
  base::Result<void> Write(std::string_view data) override {
    n += static_cast<int64_t>(data.size());
    if (n > cap) return base::Err("the dump is larger than {} MB", cap >> 20);
    return out.Write(data);
  }

 private:
  base::Writer& out;
  int64_t cap;
  int64_t n = 0;
};

// Reads the downloaded dump through to its end as the imports will read it: a damaged gzip
// stream, a dump that says nothing, or one that inflates past the cap (which would fill the
// disks with its converted copy and its scratch database) is refused before any import.
base::Result<void> checkDumpContent(int fd, int64_t cap) {
  backup::FdReader raw(fd);
  db::MaybeGunzipReader plain(&raw);
  std::vector<char> buf(256 << 10);
  int64_t total = 0;
  bool said = false;
  for (;;) {
    size_t n = TRY(plain.Read(std::span<char>(buf)));
    if (n == 0) break;
    total += static_cast<int64_t>(n);
    if (total > cap) return base::Err("the dump is larger than {} MB uncompressed", cap >> 20);
    // One piece with anything but white space is enough, and after that the pieces are no longer
    // looked at.
    if (!said) said = !base::TrimSpace(std::string_view(buf.data(), n)).empty();
  }
  // Asked before the emptiness check, so that a stream the reader gave up on is reported as such
  // and not as an empty dump.
  TRY(plain.status());
  if (!said) return base::Err("the dump is empty");
  return {};
}

// The database names whose conversion the decisions ask about, else every one of the
// manifest.
std::vector<std::string> databasesToCheck(const backup::Manifest& m,
                                          const std::vector<MigrateResolution>& rows) {
  std::vector<std::string> names;
  // A key "db.shop" gives "shop": the 3 is the length of "db.".
  for (const MigrateResolution& r : rows)
    if (r.Category == "db" && r.Key.starts_with("db.")) names.push_back(r.Key.substr(3));
  if (names.empty()) names = m.Databases;
  return names;
}

// The caller owns the descriptor. Each call opens the file anew, so two readers of one dump have
// separate positions. A symbolic link as the last part of the path is refused.
base::Result<int> openDump(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Err(base::ErrnoError("open " + path));
  return fd;
}

}  // namespace

std::vector<MigrateVerifyResult> Verifier::migVerifyFor(std::string_view user,
                                                        std::string_view connID,
                                                        std::string_view account,
                                                        bool admin) const {
  auto cc = d.conns.migClientFor(user, base::TrimSpace(connID), d.times);
  if (!cc || !d.analyze) return {};
  // c refers to the client held through cc, which therefore has to stay in scope until the checks
  // are done.
  const migClient& c = *cc->first;
  std::string name(base::TrimSpace(account));
  auto m = c.manifest(name);
  if (!m) return {};
  auto report = d.analyze(*m, admin ? name : std::string(user));
  if (!report) return {};
  // databasesToCheck reads only the category and key of these rows. Without a localFacts function
  // the comparison runs on default facts.
  std::vector<MigrateResolution> rows = migrateResolutions(
      *m, *report, admin, d.localFacts ? d.localFacts() : LocalFacts{}, *i18n::For(""));
  return migrateVerifyDBs(c, name, databasesToCheck(*m, rows));
}

std::vector<MigrateVerifyResult> Verifier::migrateVerifyDBs(
    const migClient& c, std::string_view account, const std::vector<std::string>& names) const {
  // Asked once for the whole list. Without a server, each database is answered as "blocked" with
  // no download.
  bool installed = d.mysql.Installed().second;
  std::vector<MigrateVerifyResult> out;
  for (const std::string& name : names) out.push_back(verifyOneDB(c, account, name, installed));
  return out;
}

MigrateVerifyResult Verifier::verifyOneDB(const migClient& c, std::string_view account,
                                          std::string_view name, bool installed) const {
  MigrateVerifyResult r{.Name = std::string(name)};
  if (!installed) {
    r.AsIsErr = r.ConvertErr = "not installed";
    r.Verdict = "blocked";
    return r;
  }
  auto dump = fetchVerifyDump(c, account, name);
  if (!dump) {
    r.AsIsErr = r.ConvertErr = "fetch dump: " + dump.error().message();
    r.Verdict = "blocked";
    return r;
  }
  // The conversion reads the dump while the database server imports it as it is; its own
  // import waits for that one, so that the check holds one scratch database at a time.
  std::jthread asIs([&] { verifyAsIs(*dump, r); });
  // The two threads share r without a lock because they set different fields: the AsIs ones there,
  // the rest here. The join in the callback ends the first import before the second starts, and it
  // also means that the verdict below reads finished fields and that nobody is still reading the
  // dump when it is removed.
  verifyConverted(*dump, r, [&] { asIs.join(); });
  // When both imports work the answer is "asis"; the converted dump counts only if the unchanged
  // one failed. The Blocked field plays no part in it.
  r.Verdict = r.AsIsOK ? "asis" : r.ConvertOK ? "convert" : "blocked";
  ::unlink(dump->c_str());
  return r;
}

void Verifier::verifyAsIs(const std::string& dumpPath, MigrateVerifyResult& r) const {
  auto fd = openDump(dumpPath);
  if (!fd) {
    r.AsIsErr = fd.error().message();
    return;
  }
  system::Fd keep(*fd);
  backup::FdReader in(keep.get());
  auto imported = d.mysql.DryRunAsIs(in);
  r.AsIsOK = imported.has_value();
  if (!imported) r.AsIsErr = imported.error().message();
}

void Verifier::verifyConverted(const std::string& dumpPath, MigrateVerifyResult& r,
                               const std::function<void()>& beforeImport) const {
  auto conv = d.convertDump
                  ? d.convertDump(dumpPath)
                  : base::Result<restore::Engine::ConvertedDump>(base::Err("no conversion here"));
  // Runs before conv is looked at, so the other import is also waited for when the conversion
  // failed.
  if (beforeImport) beforeImport();
  if (!conv) {
    r.ConvertErr = "normalize: " + conv.error().message();
    return;
  }
  // Set before the import, so the changes and the sequence flag are reported even if that import
  // fails.
  r.Changes = conv->Changes;
  r.Blocked = conv->Sequence;
  if (auto fd = openDump(conv->Path); !fd) {
    r.ConvertErr = fd.error().message();
  } else {
    system::Fd keep(*fd);
    backup::FdReader in(keep.get());
    auto imported = d.mysql.DryRunImport(in);
    r.ConvertOK = imported.has_value();
    if (!imported) r.ConvertErr = imported.error().message();
  }
  ::unlink(conv->Path.c_str());
}

base::Result<std::string> Verifier::fetchVerifyDump(const migClient& c, std::string_view account,
                                                    std::string_view name) const {
  if (::mkdir(d.varDir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Err(base::ErrnoError("create " + d.varDir));
  // The file is created, and on failure removed, relative to this descriptor, so both act on the
  // same directory even if its path is renamed meanwhile.
  system::Fd dir(::open(d.varDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return base::Err(base::ErrnoError("open " + d.varDir));
  std::string leaf;
  system::Fd file;
  // Only a name already taken leads to another try, 16 at most; any other error ends the download
  // at once. O_EXCL ensures that an existing file is never reused.
  for (int i = 0; i < 16 && !file.ok(); ++i) {
    leaf = "verify-" + base::HexEncode(base::RandomBytes(8)) + ".sql.gz";
    file = system::Fd(::openat(dir.get(), leaf.c_str(),
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.ok() && errno != EEXIST) return base::Err(base::ErrnoError("create " + leaf));
  }
  if (!file.ok()) return base::Err(base::ErrnoError("create " + leaf));
  base::FdWriter w(file.get());
  cappedWriter capped(w, d.maxDumpBytes);
  base::Result<void> got = c.dbDump(account, name, capped);
  // The download leaves the position at the end of the file. Without going back, the content check
  // would read nothing and call a good dump empty.
  if (got && ::lseek(file.get(), 0, SEEK_SET) != 0) got = base::Err(base::ErrnoError("rewind"));
  if (got) got = checkDumpContent(file.get(), d.maxPlainBytes);
  // A failed download, rewind or content check all arrive here, so the partial file is removed in
  // one place.
  if (!got) {
    ::unlinkat(dir.get(), leaf.c_str(), 0);
    return base::Err(got.error());
  }
  return d.varDir + "/" + leaf;
}

}  // namespace panel::migration
