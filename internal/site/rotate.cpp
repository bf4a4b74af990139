/*
 * Moves a site's log contents into timestamped gzip archives, on request or from a background
 * loop, and lists and opens those archives. RotateNow and RotateDue both go through rotateOne,
 * which opens the log, has archive compress and empty it, then deletes the oldest archives. The
 * file name is the only index: stamp writes the time into it, and listing and pruning rely on its
 * text order. The one state kept elsewhere is LastRotate in the site record, which RotateDue reads
 * to decide whether a site is due.
 */
#include "internal/site/rotate.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "internal/site/logtail.h"

namespace panel::site {
namespace {

namespace fs = std::filesystem;

// Zero padding gives every stamp the same width, which lets archivesIn sort names as text and
// still get time order.
std::string stamp(base::Time t) {
  auto c = t.ToCivil();
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

// "20261215-201500" as "2026-12-15 20:15".
std::string shown(std::string_view st) {
  // A full stamp is 8 digits, a dash and 6 digits, 15 in all; text of another length is returned
  // unchanged.
  if (st.size() != 15) return std::string(st);
  return fmt::format("{}-{}-{} {}:{}", st.substr(0, 4), st.substr(4, 2), st.substr(6, 2),
                     st.substr(9, 2), st.substr(11, 2));
}

std::string prefixOf(const model::Site& s, std::string_view which) {
  return s.Domain + "-" + std::string(which) + "-";
}

// The archive names of one log in dir, oldest first (the stamp sorts as text).
std::vector<std::string> archivesIn(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.starts_with(prefix) && n.ends_with(".log.gz") && it->is_regular_file(ec)) {
      out.push_back(n);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Compresses the open log into a new archive of the same directory with the log's owner and
// mode, then empties the log.
base::Result<void> archive(int src, const std::string& path, const std::string& target) {
  struct stat st {};
  if (::fstat(src, &st) != 0) return base::Err(base::ErrnoError("stat " + path));
  // O_EXCL makes a second rotation within the same second fail here instead of overwriting the
  // first archive.
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (out < 0) return base::Err(base::ErrnoError("create " + target));
  (void)::fchown(out, st.st_uid, st.st_gid);
  // On success gz owns out and gzclose closes it, so only the null branch closes the descriptor by
  // hand.
  gzFile gz = ::gzdopen(out, "wb");
  if (!gz) {
    ::close(out);
    ::unlink(target.c_str());
    return base::Err("compress {}: out of memory", target);
  }
  char buf[65536];
  ssize_t n;
  bool ok = true;
  while ((n = ::read(src, buf, sizeof buf)) > 0) {
    if (::gzwrite(gz, buf, static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  // gzclose stands first in the condition so that it runs even after a failed write. It also
  // flushes the remaining data, so its result counts. n is 0 only at end of file; a read error
  // leaves it at -1.
  ok = ::gzclose(gz) == Z_OK && ok && n == 0;
  if (!ok) {
    ::unlink(target.c_str());
    return base::Err("compress {} into {} failed", path, target);
  }
  // The directory is root's, so the name still means the file just read.
  int w = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (w < 0 || ::ftruncate(w, 0) != 0) {
    auto e = base::ErrnoError("empty " + path);
    if (w >= 0) ::close(w);
    return base::Err(e);
  }
  ::close(w);
  return {};
}

base::Result<void> rotateOne(const model::Site& s, std::string_view which, const std::string& path,
                             const std::string& when, base::Writer& log) {
  auto fd = path.empty() ? base::Result<int>(base::Err("no log yet")) : OpenSiteLog(path, s.Owner);
  struct stat st {};
  // An unset path, a log that cannot be opened and an empty log all end here as success, without
  // creating an archive.
  if (!fd || ::fstat(*fd, &st) != 0 || st.st_size == 0) {
    if (fd) ::close(*fd);
    base::Ignore(log.Write(fmt::format("==> {} log is empty — nothing to archive\n", which)));
    return {};
  }
  std::string dir = fs::path(path).parent_path().string();
  std::string target = dir + "/" + prefixOf(s, which) + when + ".log.gz";
  auto done = archive(*fd, path, target);
  ::close(*fd);
  // Checked only after the descriptor is closed; a failure also leaves the older archives
  // unpruned.
  TRY(done);
  base::Ignore(log.Write(
      fmt::format("==> {} log archived as {}\n", which, fs::path(target).filename().string())));
  int64_t keep = s.Logs.RotateKeep >= 1 ? s.Logs.RotateKeep : 5;
  std::vector<std::string> all = archivesIn(dir, prefixOf(s, which));
  // The new archive counts towards keep: with 7 archives and keep 5, indexes 0 and 1 go. Adding
  // keep to i, not subtracting it from the size, avoids unsigned wraparound when there are fewer
  // than keep.
  for (size_t i = 0; i + static_cast<size_t>(keep) < all.size(); ++i) {
    std::error_code ec;
    fs::remove(fs::path(dir) / all[i], ec);
  }
  return {};
}

}  // namespace

base::Result<void> RotateNow(Manager& sites, const model::Site& s, base::Writer& log,
                             base::Time now) {
  std::string when = stamp(now);
  auto access = rotateOne(s, "access", s.Logs.Access, when, log);
  auto error = rotateOne(s, "error", s.Logs.Error, when, log);
  auto saved = sites.Update(s.ID, [now](model::Site& rec) -> base::Result<void> {
    rec.Logs.LastRotate = now;
    return {};
  });
  // Errors surface only now, so a failed access log stops neither the error log's rotation nor the
  // storing of the time.
  TRY(access);
  TRY(error);
  return saved;
}

int RotateDue(Manager& sites, base::Time now) {
  auto list = sites.List();
  if (!list) return 0;
  int rotated = 0;
  for (const model::Site& s : *list) {
    if (!s.Logs.Enabled) continue;
    bool due = !s.Logs.LastRotate.IsZero() && now.Sub(s.Logs.LastRotate) >= s.Logs.RotateEvery();
    // Past this line a site is either due or has no rotation time yet; the latter skips the
    // rotation and only gets its time stored.
    if (!s.Logs.LastRotate.IsZero() && !due) continue;
    if (due) {
      base::NullWriter quiet;
      std::string when = stamp(now);
      base::Ignore(rotateOne(s, "access", s.Logs.Access, when, quiet));
      base::Ignore(rotateOne(s, "error", s.Logs.Error, when, quiet));
      ++rotated;
    }
    base::Ignore(sites.Update(s.ID, [now](model::Site& rec) -> base::Result<void> {
      rec.Logs.LastRotate = now;
      return {};
    }));
  }
  return rotated;
}

void RotateLoop(Manager& sites, std::stop_token stop, std::chrono::milliseconds first,
                std::chrono::milliseconds period) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto wait = [&](std::chrono::milliseconds d) {
    // The predicate is never true, so only the timeout or a stop request ends the wait, and
    // spurious wakeups do not shorten it. The result is true when the full time passed without a
    // stop.
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  };
  if (!wait(first)) return;
  do {
    RotateDue(sites, base::Time::Now());
  } while (wait(period));
}

std::vector<LogArchive> ListArchives(const model::Site& s) {
  std::vector<LogArchive> out;
  for (const auto& [which, path] :
       {std::pair<std::string, std::string>{"access", s.Logs.Access}, {"error", s.Logs.Error}}) {
    if (path.empty()) continue;
    std::string prefix = prefixOf(s, which);
    std::string from;
    for (const std::string& name : archivesIn(fs::path(path).parent_path().string(), prefix)) {
      // The 7 is the length of ".log.gz". For "shop.example.test-access-20261215-201500.log.gz"
      // that is 47 - 25 - 7 = 15 characters, the stamp.
      std::string st = name.substr(prefix.size(), name.size() - prefix.size() - 7);
      out.push_back({which, from, shown(st), name});
      // Each archive begins where the previous one ended, which depends on the oldest-first order.
      from = shown(st);
    }
  }
  return out;
}

bool IsArchiveName(const model::Site& s, std::string_view name) {
  return name.starts_with(s.Domain + "-") && name.ends_with(".log.gz") &&
         name.find('/') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

base::Result<int> OpenArchive(const model::Site& s, std::string_view name) {
  // With an empty access path the parent directory would be empty too, and the name would be
  // looked up in the file system root.
  if (!IsArchiveName(s, name) || s.Logs.Access.empty()) return base::Err("no such archive");
  return OpenSiteLog(fs::path(s.Logs.Access).parent_path().string() + "/" + std::string(name),
                     s.Owner);
}

}  // namespace panel::site
