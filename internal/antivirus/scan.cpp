// The scan engine: the scan table and its records, the walk that lists a scan's files, the
// scanner runs batch by batch and the parsing of their output.

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <linux/limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include "internal/antivirus/antivirus.h"
#include "internal/antivirus/fsids.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/sysinfo/walk.h"
#include "internal/system/system.h"

namespace panel::antivirus {
namespace {

// Paths never scanned: kernel views, devices, run-time files, logs and ClamAV's own database.
constexpr std::string_view kSkipped[] = {"/proc", "/sys",     "/dev",
                                         "/run",  "/var/log", "/var/lib/clamav"};

bool atOrBelow(std::string_view path, std::string_view base) {
  return path == base ||
         (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/');
}

std::string newID() { return base::HexEncode(base::RandomBytes(8)); }

std::vector<std::string> splitPatterns(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return base::Fields(text);
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The process error of a command error ("clamscan [...]: exit status 2" -> "exit status 2").
std::string processError(const std::string& msg) {
  size_t at = msg.rfind("]: ");
  return at == std::string::npos ? msg : msg.substr(at + 3);
}

Host withDefaults(Host h) {
  if (!h.runStream) {
    h.runStream = [](base::Writer& w, std::string_view name, const std::vector<std::string>& a) {
      return system::RunStream(w, name, a);
    };
  }
  if (!h.runOutput) {
    h.runOutput = [](std::string_view name, const std::vector<std::string>& a,
                     const base::Context& ctx) {
      system::Output out = system::RunOutputFull(name, a, ctx);
      return std::make_pair(std::move(out.text), std::move(out.err));
    };
  }
  if (!h.onPath) h.onPath = [](std::string_view name) { return bool(system::lookPath(name)); };
  return h;
}

}  // namespace

// Whether a shell pattern is well formed: every "[" closed, no "\\" at the end.
static bool wellFormed(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i == p.size()) return false;
    } else if (p[i] == '[') {
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') ++j;
      if (j == p.size()) return false;
      i = j;
    }
  }
  return true;
}

bool globMatch(std::string_view pattern, std::string_view path) {
  std::string p = trimmed(pattern);
  if (p.empty()) return false;
  std::string full(path);
  if (wellFormed(p)) {
    if (::fnmatch(p.c_str(), full.c_str(), FNM_PATHNAME) == 0) return true;
    size_t slash = full.rfind('/');
    std::string baseName = slash == std::string::npos ? full : full.substr(slash + 1);
    if (::fnmatch(p.c_str(), baseName.c_str(), FNM_PATHNAME) == 0) return true;
  }
  std::string_view core(p);
  while (!core.empty() && core.front() == '*') core.remove_prefix(1);
  while (!core.empty() && core.back() == '*') core.remove_suffix(1);
  return core.size() != p.size() && !core.empty() && path.find(core) != std::string_view::npos;
}

int64_t batchSize(int64_t total) { return std::clamp<int64_t>((total + 24) / 25, 20, 500); }

BatchOutput scanBatch(std::string_view output, std::span<const std::string> batch) {
  // A name without a line break ends at one of its line's ": "; the few with one are tried
  // where each line starts, and are longer than anything the line alone holds.
  std::unordered_set<std::string_view> plain;
  std::vector<std::string_view> broken;
  for (const std::string& f : batch) {
    if (f.find('\n') == std::string::npos) {
      plain.insert(f);
    } else {
      broken.push_back(f);
    }
  }
  BatchOutput out;
  std::unordered_set<std::string_view> reported;
  size_t pos = 0;
  while (pos < output.size()) {
    std::string_view rest = output.substr(pos);
    std::string_view line = rest.substr(0, rest.find('\n'));
    size_t nameLen = 0;
    for (std::string_view f : broken) {
      if (f.size() > nameLen && rest.starts_with(f) && rest.substr(f.size()).starts_with(": "))
        nameLen = f.size();
    }
    if (nameLen == 0) {
      for (size_t sep = line.find(": "); sep != std::string_view::npos;
           sep = line.find(": ", sep + 1)) {
        if (sep > 0 && plain.contains(line.substr(0, sep))) nameLen = sep;
      }
    }
    if (nameLen == 0) {
      pos += line.size() + 1;
      continue;
    }
    std::string_view name = rest.substr(0, nameLen);
    std::string_view verdict = rest.substr(nameLen + 2);
    verdict = verdict.substr(0, verdict.find('\n'));
    pos += nameLen + 2 + verdict.size() + 1;
    if (verdict.ends_with('\r')) verdict.remove_suffix(1);
    if (reported.insert(name).second) ++out.named;
    bool found = verdict.ends_with(" FOUND");
    if (!found && !verdict.ends_with(" ERROR")) continue;
    verdict.remove_suffix(5);  // "FOUND" or "ERROR"
    (found ? out.found : out.errors)[std::string(name)] = trimmed(verdict);
  }
  return out;
}

bool quarantinable(std::string_view path, std::string_view quarantineDir) {
  static constexpr std::string_view kProtected[] = {
      "/proc", "/sys", "/dev",   "/run",   "/boot",    "/etc",     "/usr",       "/bin",
      "/sbin", "/lib", "/lib32", "/lib64", "/var/log", "/var/lib", "/var/cache", "/var/spool"};
  if (!quarantineDir.empty() && path.starts_with(quarantineDir)) return false;
  constexpr std::string_view kJails = "/var/lib/panel/jails/";
  if (path.starts_with(kJails)) {
    std::string_view inCage = path.substr(kJails.size());
    size_t slash = inCage.find('/');
    if (slash == std::string_view::npos || slash == 0) return false;
    path = inCage.substr(slash);
  }
  for (std::string_view p : kProtected) {
    if (atOrBelow(path, p)) return false;
  }
  return true;
}

Manager::Manager(config::Store& cfg, state::Store& store, Options o)
    : cfg(cfg), store(store), opts(std::move(o)) {
  opts.host = withDefaults(std::move(opts.host));
}

Manager::~Manager() {
  std::vector<std::function<void()>> stops;
  {
    std::unique_lock lock(scanMu);
    closing = true;
    for (auto& [id, cancel] : cancels) stops.push_back(cancel);
  }
  for (auto& stop : stops) stop();
  waitIdle();
}

void Manager::waitIdle() {
  std::unique_lock lock(scanMu);
  idle.wait(lock, [this] { return tasks == 0; });
}

std::string Manager::QuarantineDir() const {
  std::string dir = trimmed(cfg.Get()->Antivirus.QuarantineDir);
  return dir.empty() ? cfg.Path("var/quarantine") : dir;
}

bool Manager::Quarantinable(std::string_view path) const {
  return quarantinable(path, QuarantineDir());
}

bool Manager::EngineInstalled() const { return base::Exists(opts.host.clamd); }

void Manager::loadLocked() {
  if (loaded) return;
  loaded = true;
  auto names = store.List(kScanKind);
  if (!names) return;
  for (const std::string& name : *names) {
    auto rec = state::Load<ScanResult>(store, kScanKind, name);
    if (rec && !rec->ID.empty()) scans.emplace(rec->ID, std::move(*rec));
  }
}

base::Result<std::optional<OwnerRoot>> Manager::rootFor(std::string_view owner) const {
  if (owner.empty()) return std::optional<OwnerRoot>();
  if (!opts.ownerRoot) return base::Err("no file root for {}", owner);
  OwnerRoot r = TRY(opts.ownerRoot(owner));
  if (r.Dir.empty() || r.Dir.front() != '/' || r.UID < 0 || r.GID < 0)
    return base::Err("no file root for {}", owner);
  r.Dir = base::CleanPath(r.Dir);
  return std::optional<OwnerRoot>(std::move(r));
}

base::Result<ScanResult> Manager::StartScan(std::string_view path, std::string_view label,
                                            std::string_view owner) {
  std::string p = trimmed(path);
  auto root = TRY(rootFor(owner));
  if (root) {
    TRY(beneath(*root, p).transform([](Fd) {}));
  } else {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return base::Err(base::ErrnoError("stat " + p));
  }
  return StartScanMulti({p}, label, owner);
}

base::Result<ScanResult> Manager::StartScanMulti(const std::vector<std::string>& paths,
                                                 std::string_view label, std::string_view owner) {
  auto root = TRY(rootFor(owner));
  std::vector<std::string> kept;
  for (const std::string& raw : paths) {
    std::string p = trimmed(raw);
    if (p.empty()) continue;
    if (root) {
      if (!beneath(*root, p)) continue;
    } else {
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) continue;
    }
    kept.push_back(std::move(p));
  }
  if (kept.empty()) return base::Err("no scannable paths");
  ScanResult rec;
  rec.ID = newID();
  rec.Path = kept.size() == 1 ? kept[0] : fmt::format("{} (+{} more)", kept[0], kept.size() - 1);
  rec.Paths = kept;
  rec.Label = std::string(label);
  rec.Owner = std::string(owner);
  rec.Started = base::Time::Now();
  rec.Status = "running";
  auto [ctx, cancel] = base::Context().WithCancel();
  {
    std::scoped_lock lock(scanMu);
    if (closing) return base::Err("shutting down");
    loadLocked();
    // Each scan is a task and a scanner process: an account runs one at a time.
    for (const auto& [live, stop] : cancels) {
      auto it = scans.find(live);
      if (!rec.Owner.empty() && it != scans.end() && it->second.Owner == rec.Owner)
        return base::Err("a scan of {}'s files is running already", rec.Owner);
    }
    scans[rec.ID] = rec;
    cancels[rec.ID] = cancel;
    ++tasks;
  }
  std::thread([this, id = rec.ID, ctx = ctx, root] { runScan(id, ctx, root); }).detach();
  return rec;
}

bool Manager::excluded(const std::string& path, const std::vector<std::string>& patterns,
                       const std::string& qdir) const {
  for (std::string_view s : kSkipped) {
    if (atOrBelow(path, s)) return true;
  }
  if (!qdir.empty() && path.starts_with(qdir)) return true;
  for (const std::string& p : patterns) {
    if (globMatch(p, path)) return true;
  }
  return false;
}

Manager::walked Manager::walk(const std::vector<std::string>& paths,
                              const std::optional<OwnerRoot>& root, const base::Context& ctx,
                              size_t batch,
                              const std::function<bool(std::vector<std::string>)>& take) const {
  walked out;
  std::vector<std::string> patterns = splitPatterns(cfg.Get()->Antivirus.Excludes);
  std::string qdir = QuarantineDir();
  std::vector<std::string> run;
  bool ended = false;
  auto add = [&](std::string file) {
    ++out.files;
    if (!take) return;
    run.push_back(std::move(file));
    if (run.size() >= batch) ended = !take(std::exchange(run, {}));
  };
  // An account's scan lists its files with the account's ids, beneath its root only.
  AsOwner as(root ? root->UID : -1, root ? root->GID : -1);
  for (const std::string& raw : paths) {
    if (ended || ctx.Done()) break;
    std::string p = base::CleanPath(raw);
    if (excluded(p, patterns, qdir)) continue;
    auto fd = root ? beneath(*root, p) : openNoLinks(p);
    if (!fd) continue;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      add(p);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    Fd dir(::openat(fd->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) continue;
    std::string prefix = p == "/" ? "/" : p + "/";
    // Depth first, entries in name order, never through a link, with a few descriptors however
    // deep the tree goes. A name longer than a path may be is one the scanner cannot open: the
    // folder is not walked (the account could make the list of names use up the memory), and
    // the scan says how many there were.
    sysinfo::WalkTree(dir.get(), {}, [&](const sysinfo::WalkEntry& e) {
      if (ended || ctx.Done()) return sysinfo::Visit::Stop;
      std::string full = prefix + std::string(e.Rel);
      if (full.size() >= PATH_MAX) {
        ++out.tooLong;
        return sysinfo::Visit::Skip;
      }
      if (excluded(full, patterns, qdir)) return sysinfo::Visit::Skip;
      // Regular files only: the scanner reads what a link given to it names, anywhere on the
      // host, and fails a run given a pipe or a socket, which an account could leave to end
      // the scan early.
      if (S_ISREG(e.St.st_mode)) add(std::move(full));
      return sysinfo::Visit::Next;
    });
  }
  if (take && !ended && !run.empty()) take(std::move(run));
  return out;
}

namespace {

// The batches of a scan between its lister and its scanner: one waits here while the other
// works, so that the lister runs at most a batch ahead.
class batchQueue {
 public:
  // Waits until the batch before has been taken; false once the scanner has ended.
  bool put(std::vector<std::string> batch) {
    std::unique_lock lock(mu);
    moved.wait(lock, [&] { return !held || ended; });
    if (ended) return false;
    held = std::move(batch);
    moved.notify_all();
    return true;
  }
  // The next batch; none once the lister has ended and all were taken.
  std::optional<std::vector<std::string>> take() {
    std::unique_lock lock(mu);
    moved.wait(lock, [&] { return held || listed; });
    std::optional<std::vector<std::string>> out = std::exchange(held, std::nullopt);
    moved.notify_all();
    return out;
  }
  void listerDone() { end(listed); }
  void scannerDone() { end(ended); }

 private:
  void end(bool& flag) {
    std::scoped_lock lock(mu);
    flag = true;
    moved.notify_all();
  }
  std::mutex mu;
  std::condition_variable moved;
  std::optional<std::vector<std::string>> held;
  bool listed = false, ended = false;
};

}  // namespace

std::vector<std::string> Manager::pickScanner() const {
  std::vector<std::string> cmd;
  if (opts.host.onPath("systemd-run")) cmd = {"systemd-run", "--pipe", "--quiet", "--collect"};
  if (opts.host.onPath("clamdscan")) {
    cmd.insert(cmd.end(), {"clamdscan", "--fdpass", "--no-summary"});
  } else {
    cmd.insert(cmd.end(), {"clamscan", "--no-summary"});
  }
  return cmd;
}

void Manager::addLog(ScanResult& s, std::string line) {
  if (s.Log.size() < kLogCap) {
    s.Log.push_back(std::move(line));
  } else {
    s.LogTruncated = true;
  }
}

void Manager::runScan(std::string id, base::Context ctx, std::optional<OwnerRoot> root) {
  std::vector<std::string> paths;
  std::string shown;
  {
    std::scoped_lock lock(scanMu);
    auto it = scans.find(id);
    if (it != scans.end()) {
      paths =
          it->second.Paths.empty() ? std::vector<std::string>{it->second.Path} : it->second.Paths;
      shown = it->second.Path;
    }
  }
  // Counted first, then walked again beside the scanner, which takes the files a batch at a
  // time: an account's tree of millions of long names is never held whole.
  walked listed = walk(paths, root, ctx);
  std::vector<std::string> scanner = pickScanner();
  // An account's scanner runs as the account: it opens the files with the account's rights
  // (clamdscan passes the open descriptors to the daemon).
  if (root) {
    auto pos = scanner.begin() + (scanner[0] == "systemd-run" ? 4 : 0);
    scanner.insert(pos, {"setpriv", fmt::format("--reuid={}", root->UID),
                         fmt::format("--regid={}", root->GID), "--clear-groups", "--"});
  }
  std::string name = scanner[0];
  std::vector<std::string> fixed(scanner.begin() + 1, scanner.end());
  {
    std::scoped_lock lock(scanMu);
    auto it = scans.find(id);
    if (it != scans.end()) {
      it->second.Total = listed.files;
      addLog(it->second,
             fmt::format("{}  ·  {} files under {}", fmt::join(scanner, " "), listed.files, shown));
      if (listed.tooLong > 0) {
        addLog(it->second, fmt::format("WARNING: {} entries not scanned: their paths are longer "
                                       "than the scanner can open",
                                       listed.tooLong));
      }
    }
  }
  size_t size = static_cast<size_t>(batchSize(listed.files));
  batchQueue batches;
  std::thread lister([&] {
    walk(paths, root, ctx, size,
         [&](std::vector<std::string> b) { return batches.put(std::move(b)); });
    batches.listerDone();
  });
  bool stopped = false;
  std::string err;
  int64_t scanned = 0;
  while (std::optional<std::vector<std::string>> batch = batches.take()) {
    if (ctx.Done()) {
      stopped = true;
      break;
    }
    const std::vector<std::string>& files = *batch;
    std::vector<std::string> args = fixed;
    args.insert(args.end(), files.begin(), files.end());
    auto [output, ran] = opts.host.runOutput(name, args, ctx);
    if (ctx.Done()) {
      stopped = true;
      break;
    }
    BatchOutput parsed = scanBatch(output, files);
    // A run that failed as a whole (the scanner did not start, its daemon is unreachable)
    // exits other than 0 (clean) or 1 (found) and does not report the batch's files; per-file
    // errors are reported file by file and do not stop the scan.
    std::string exit = ran ? "" : processError(ran.error().message());
    bool exitBad = !ran && exit != "exit status 1";
    bool failed = parsed.named == 0 || (exitBad && parsed.named < files.size());
    std::scoped_lock lock(scanMu);
    auto it = scans.find(id);
    if (it == scans.end()) break;
    ScanResult& s = it->second;
    if (failed) {
      std::string tail = trimmed(output);
      if (tail.size() > 300) tail = tail.substr(tail.size() - 300);
      err = fmt::format("scanner run failed ({}){}{}", ran ? "no file reported" : exit,
                        tail.empty() ? "" : ": ", tail);
      addLog(s, "ERROR: " + err);
      break;
    }
    for (const std::string& f : files) {
      if (auto hit = parsed.found.find(f); hit != parsed.found.end()) {
        Finding found;
        found.File = f;
        found.Threat = hit->second;
        s.Findings.push_back(std::move(found));
        ++s.Infected;
        addLog(s, f + ": " + hit->second + " FOUND");
      } else if (auto bad = parsed.errors.find(f); bad != parsed.errors.end()) {
        addLog(s, f + ": " + bad->second + " ERROR");
      } else {
        addLog(s, f + ": OK");
      }
    }
    scanned += static_cast<int64_t>(files.size());
    s.Scanned = scanned;
  }
  batches.scannerDone();
  lister.join();
  // A stop while the lister walked on without a batch ends the walk and the scan alike.
  stopped = stopped || (err.empty() && ctx.Done());
  finish(id, stopped, err);
}

void Manager::finish(const std::string& id, bool stopped, std::string err) {
  std::optional<ScanResult> done;
  {
    std::scoped_lock lock(scanMu);
    cancels.erase(id);
    auto it = scans.find(id);
    if (it != scans.end()) {
      ScanResult& s = it->second;
      addLog(s, stopped ? "----------- SCAN STOPPED -----------"
                        : "----------- SCAN SUMMARY -----------");
      addLog(s, fmt::format("Scanned files: {}", s.Scanned));
      addLog(s, fmt::format("Infected files: {}", s.Infected));
      s.Finished = base::Time::Now();
      if (stopped) {
        s.Status = "stopped";
      } else if (!err.empty()) {
        s.Status = "error";
        s.Err = std::move(err);
      } else {
        s.Status = "done";
        s.Scanned = std::max(s.Scanned, s.Total);
      }
      if (!stopped && OnComplete) done = s;
    }
  }
  persist(id);
  std::scoped_lock lock(scanMu);
  if (done) {
    ++tasks;
    std::thread([this, rec = std::move(*done)]() mutable {
      OnComplete(std::move(rec));
      std::scoped_lock l(scanMu);
      if (--tasks == 0) idle.notify_all();
    }).detach();
  }
  if (--tasks == 0) idle.notify_all();
}

void Manager::persist(const std::string& id) {
  std::optional<ScanResult> copy;
  {
    std::scoped_lock lock(scanMu);
    auto it = scans.find(id);
    if (it != scans.end()) copy = it->second;
  }
  if (copy) base::Ignore(state::Save(store, kScanKind, id, *copy));
}

void Manager::StopScan(std::string_view id) {
  std::function<void()> cancel;
  {
    std::scoped_lock lock(scanMu);
    auto it = cancels.find(id);
    if (it != cancels.end()) cancel = it->second;
  }
  if (cancel) cancel();
}

void Manager::ArchiveScan(std::string_view id) {
  {
    std::scoped_lock lock(scanMu);
    loadLocked();
    auto it = scans.find(id);
    if (it == scans.end()) return;
    it->second.Archived = true;
  }
  persist(std::string(id));
}

void Manager::DeleteScan(std::string_view id) {
  StopScan(id);
  {
    std::scoped_lock lock(scanMu);
    loadLocked();
    auto it = scans.find(id);
    if (it != scans.end()) scans.erase(it);
    cancels.erase(std::string(id));
  }
  if (!id.empty() && id.find('/') == std::string_view::npos && id != "." && id != "..") {
    base::Ignore(store.Delete(kScanKind, id));
    std::error_code ec;
    std::filesystem::remove_all(QuarantineDir() + "/" + std::string(id), ec);
  }
}

void Manager::ClearArchived(std::string_view owner) {
  for (const ScanResult& s : listScans(true, owner)) DeleteScan(s.ID);
}

std::optional<ScanResult> Manager::ScanState(std::string_view id) {
  std::optional<ScanResult> out;
  {
    std::scoped_lock lock(scanMu);
    loadLocked();
    auto it = scans.find(id);
    if (it == scans.end()) return std::nullopt;
    out = it->second;
  }
  for (Finding& f : out->Findings) f.Quarantinable = Quarantinable(f.File);
  return out;
}

std::vector<ScanResult> Manager::listScans(bool archived, std::string_view owner) {
  std::vector<ScanResult> out;
  {
    std::scoped_lock lock(scanMu);
    loadLocked();
    for (const auto& [id, s] : scans) {
      if (s.Archived == archived && (owner.empty() || s.Owner == owner)) out.push_back(s);
    }
  }
  for (ScanResult& s : out) {
    for (Finding& f : s.Findings) f.Quarantinable = Quarantinable(f.File);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ScanResult& a, const ScanResult& b) { return b.Started < a.Started; });
  return out;
}

}  // namespace panel::antivirus
