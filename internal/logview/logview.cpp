/*
 * Reads, lists and searches the host's logs, kept either as files or in the systemd journal. A
 * fixed catalogue describes the sources, and a source's Kind decides whether each request goes to
 * file code or to a journalctl command. File reads pass through openLogFile and return a bounded
 * tail, from plain text or from a gzip rotation. Searches hand the query to grep, zgrep or
 * journalctl, and both the lines and the bytes taken from a command are capped. Functions that
 * pick sources return pointers into the Catalog, which must outlive them.
 */
#include "internal/logview/logview.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <deque>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/health/services.h"
#include "internal/sysinfo/filesize.h"
#include "internal/system/system.h"

namespace panel::logview {
namespace {

// Size of one backward read, and also the smallest budget of a tail, so a request for a few lines
// still reads up to 128 KiB.
constexpr size_t kLogTailWindow = 131072;
// A tail of n lines reads back at most n times this (a long access-log line), within
// kLogTailWindow and kLogTailBudget.
constexpr size_t kTailBytesPerLine = 1024;
// Ceiling on what a tail holds in memory, whatever line count is asked for.
constexpr size_t kLogTailBudget = size_t{16} << 20;
// Longest single line gunzipTail accepts; a stream without line feeds would otherwise grow its
// line buffer until the total limit.
constexpr size_t kLogLineLimit = 1048576;
// What a search keeps of one command's output: -m bounds the lines, this their length.
constexpr size_t kSearchOutputLimit = size_t{4} << 20;

// Groups appear in this order, and logSourceGroups walks only this list: a catalogue entry whose
// group is not named here would not be listed.
const char* const kGroupOrder[] = {"Panel", "Web",      "DNS",    "Mail",
                                   "FTP",   "Database", "System", "Security"};

std::vector<logSourceDef> catalogueEntries() {
  // The two helpers keep Path and Unit exclusive: a file source has an empty Unit, a journal
  // source an empty Path. Catalog relies on the empty Path when it applies a root.
  auto file = [](const char* id, const char* group, const char* label, const char* desc,
                 const char* path) {
    return logSourceDef{id, group, label, desc, "file", path, ""};
  };
  auto journal = [](const char* id, const char* group, const char* label, const char* desc,
                    const char* unit) {
    return logSourceDef{id, group, label, desc, "journal", "", unit};
  };
  // Within a group, sources are listed in the order they have here. IDs must stay unique, since
  // Catalog::find returns the first match.
  return {
      journal("panel", "Panel", "Control panel", "The panel's own service log", "panel"),
      journal("fernwick", "Panel", "Webmail", "The webmail service", "fernwick"),
      file("nginx-access", "Web", "Nginx access", "", "/var/log/nginx/access.log"),
      file("nginx-error", "Web", "Nginx error", "", "/var/log/nginx/error.log"),
      file("apache-access", "Web", "Apache access", "", "/var/log/apache2/access.log"),
      file("apache-error", "Web", "Apache error", "", "/var/log/apache2/error.log"),
      file("apache-vhosts", "Web", "Apache vhost access", "",
           "/var/log/apache2/other_vhosts_access.log"),
      file("apache-modsec", "Web", "ModSecurity audit", "WAF blocked requests",
           "/var/log/apache2/modsec_audit.log"),
      journal("traefik", "Web", "Traefik", "Reverse-proxy front (access + errors)", "traefik"),
      journal("haproxy", "Web", "HAProxy", "Load-balancer front", "haproxy"),
      journal("pdns", "DNS", "PowerDNS", "", "pdns"),
      journal("named", "DNS", "BIND", "", "named"),
      file("mail", "Mail", "Mail (Postfix + Dovecot)", "Combined mail log", "/var/log/mail.log"),
      file("mail-err", "Mail", "Mail errors", "", "/var/log/mail.err"),
      file("rspamd", "Mail", "Rspamd", "Spam/DKIM filtering", "/var/log/rspamd/rspamd.log"),
      journal("dovecot", "Mail", "Dovecot (journal)", "", "dovecot"),
      journal("clamav", "Mail", "ClamAV", "", "clamav-daemon"),
      file("proftpd", "FTP", "ProFTPD", "", "/var/log/proftpd/proftpd.log"),
      file("mysql-error", "Database", "MySQL / MariaDB error", "", "/var/log/mysql/error.log"),
      file("syslog", "System", "System log (syslog)", "", "/var/log/syslog"),
      file("auth", "System", "Authentication", "Logins, sudo, SSH", "/var/log/auth.log"),
      file("kern", "System", "Kernel", "", "/var/log/kern.log"),
      journal("journal", "System", "System journal (everything)", "The full systemd journal", ""),
      file("fail2ban", "Security", "fail2ban", "", "/var/log/fail2ban.log"),
  };
}

// A whole decimal number of digits only.
bool parseWhole(std::string_view s, long long& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Both checks are needed: "12x" converts without an error but stops at the x, while a number too
  // large for long long reports one. After a false return, out may still have been written (12 for
  // "12x").
  return ec == std::errc() && p == s.data() + s.size();
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// A numbered rotation of a file source: path.N or path.N.gz.
struct rotationFile {
  long long n = 0;
  std::string path;
  bool gz = false;
};

// The rotations next to path (names path + "." + N, optionally ".gz"), by N ascending; names
// with a date or any other suffix are skipped.
std::vector<rotationFile> numberedRotations(const std::string& path) {
  std::vector<rotationFile> out;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return out;
  // For a path directly under the root the slash is at 0, and the directory must then be "/"
  // instead of an empty string.
  const std::string dir = path.substr(0, slash ? slash : 1);
  const std::string prefix = path.substr(slash + 1) + ".";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = name.substr(prefix.size());
    // More than three characters are required so that something is left to parse before the
    // suffix: "syslog.2.gz" leaves "2".
    bool gz = rest.size() > 3 && rest.substr(rest.size() - 3) == ".gz";
    if (gz) rest.remove_suffix(3);
    long long n = 0;
    // from_chars accepts a leading minus, so "syslog.-1" parses and has to be refused here.
    if (!parseWhole(rest, n) || n < 0) continue;
    out.push_back({n, dir + "/" + std::string(name), gz});
  }
  ::closedir(d);
  // Numeric order puts 2 before 10, which readdir does not promise and a name sort would reverse;
  // for equal numbers the plain file precedes the gzip one.
  std::sort(out.begin(), out.end(), [](const rotationFile& a, const rotationFile& b) {
    return a.n != b.n ? a.n < b.n : a.gz < b.gz;
  });
  return out;
}

// A writer that keeps the first limit bytes and quietly drops the rest.
class cappedWriter : public base::Writer {
 public:
  explicit cappedWriter(size_t limit) : limit(limit) {}
  base::Result<void> Write(std::string_view data) override {
    // The size test comes first because limit - text.size() is unsigned. A cut can fall in the
    // middle of a line, so the last line kept may be incomplete.
    if (text.size() < limit) text.append(data.substr(0, limit - text.size()));
    // Success is reported even when bytes were dropped, so reaching the limit does not look like a
    // failed write.
    return {};
  }
  std::string text;

 private:
  size_t limit;
};

// The standard output of a command bound to ctx, whatever its exit status.
std::string runCtx(const std::string& name, std::vector<std::string> args,
                   const base::Context& ctx) {
  cappedWriter out(kSearchOutputLimit);
  system::Cmd cmd{.Path = name, .Args = std::move(args), .Stdout = &out, .Ctx = ctx};
  base::Ignore(system::RunCmd(cmd));  // grep says 1 when nothing matches
  return std::move(out.text);
}

}  // namespace

Catalog::Catalog(Options opt) : entries(catalogueEntries()), unitFound(std::move(opt.unitFound)) {
  // Root "/srv/t/" loses its trailing slash and turns "/var/log/syslog" into
  // "/srv/t/var/log/syslog". Journal sources have no path and are left alone.
  if (!opt.root.empty()) {
    while (opt.root.size() > 1 && opt.root.back() == '/') opt.root.pop_back();
    for (logSourceDef& d : entries)
      if (!d.Path.empty()) d.Path = opt.root + d.Path;
  }
  // A lookup given in the options wins; the host's services are asked only when there is none.
  if (!unitFound) unitFound = [](std::string_view unit) { return health::queryUnit(unit).Found; };
}

// The result points into entries, so it is valid only as long as this catalogue; an unknown id
// gives null.
const logSourceDef* Catalog::find(std::string_view id) const {
  for (const logSourceDef& d : entries)
    if (d.ID == id) return &d;
  return nullptr;
}

// For a file this says only that the path resolves, not that it can be read; that is settled when
// it is opened. A journal source without a unit stands for the whole journal and counts as
// present.
bool Catalog::exists(const logSourceDef& d) const {
  if (d.Kind == "file") {
    struct stat st {};
    return ::stat(d.Path.c_str(), &st) == 0;
  }
  return d.Unit.empty() || unitFound(d.Unit);
}

std::vector<LogGroup> logSourceGroups(const Catalog& cat) {
  std::vector<LogGroup> out;
  for (const char* group : kGroupOrder) {
    LogGroup g{group, {}};
    for (const logSourceDef& d : cat.defs())
      if (d.Group == group && cat.exists(d)) g.Sources.push_back({d.ID, d.Label, d.Kind, d.Desc});
    // A group with no source on this host is left out, so callers never get an empty heading.
    if (!g.Sources.empty()) out.push_back(std::move(g));
  }
  return out;
}

base::Result<int> openLogFile(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open from
  // hanging on a FIFO without a writer, which would happen before the type check below could
  // reject it. On success the caller owns the descriptor and must close it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Err(base::ErrnoError("open " + path));
  struct stat st {};
  // The type is checked on the open descriptor, not the path, so the file checked is the very one
  // that will be read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Err("open {}: not a regular file", path);
  }
  return fd;
}

namespace {

// The last n pieces of data split at line feeds; the first is dropped when data starts inside
// a line (cut).
std::vector<std::string> splitTail(std::string_view data, bool cut, size_t n) {
  std::vector<std::string> pieces;
  size_t start = 0;
  if (cut) {
    size_t nl = data.find('\n');
    // When a cut window holds no line feed at all, everything in it belongs to the partial line
    // and one empty piece remains.
    start = nl == std::string_view::npos ? data.size() : nl + 1;
  }
  while (true) {
    size_t nl = data.find('\n', start);
    if (nl == std::string_view::npos) {
      // Text ending in a line feed yields an empty last piece, which counts towards n: "a\nb\n"
      // with n = 2 gives "b" and "". Joining the pieces with line feeds restores the ending.
      pieces.emplace_back(data.substr(start));
      break;
    }
    pieces.emplace_back(data.substr(start, nl - start));
    start = nl + 1;
  }
  if (pieces.size() > n) pieces.erase(pieces.begin(), pieces.end() - static_cast<ptrdiff_t>(n));
  return pieces;
}

}  // namespace

std::vector<std::string> tailLines(const std::string& path, size_t n) {
  auto fd = openLogFile(path);
  // The reason for a failed open is dropped here; the caller sees an empty vector.
  if (!fd) return {};
  std::vector<std::string> out = tailLinesFD(*fd, n);
  ::close(*fd);
  return out;
}

std::vector<std::string> tailLinesFD(int fd, size_t n) {
  struct stat st {};
  // Reading backwards needs a size and offsets, which a pipe lacks, so other descriptors go
  // through readTailFD.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return splitTail(sysinfo::readTailFD(fd, kLogTailWindow, "log").value_or(""), false, n);
  }
  // Windows are read backwards from the end until n line breaks are in hand, within a budget
  // that fits n lines of a usual log; the windows are joined once, in file order.
  const off_t budget =
      static_cast<off_t>(std::clamp(n * kTailBytesPerLine, kLogTailWindow, kLogTailBudget));
  // from is the file offset where the data gathered so far begins. The size is taken once, so
  // lines appended during the read are not included.
  off_t from = st.st_size;
  size_t breaks = 0;
  std::vector<std::string> windows;
  // n breaks are enough: if the data starts inside a line, the first break ends that partial line
  // and the other n - 1 separate n pieces.
  while (from > 0 && breaks < n && st.st_size - from < budget) {
    // The last window shrinks to what the file or the budget leaves. For n = 1000 the budget is
    // 1024000 bytes: seven full windows, then one of 106496.
    off_t len = std::min({static_cast<off_t>(kLogTailWindow), from, budget - (st.st_size - from)});
    std::string window(static_cast<size_t>(len), '\0');
    // A short read, as when the file was truncated meanwhile, ends the loop before from moves, so
    // the windows already read still join without a gap.
    if (::pread(fd, window.data(), window.size(), from - len) != len) break;
    from -= len;
    breaks += static_cast<size_t>(std::count(window.begin(), window.end(), '\n'));
    windows.push_back(std::move(window));
  }
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size - from));
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) data += *it;
  return splitTail(data, from > 0, n);
}

std::string gunzipTail(const std::string& path, size_t n, size_t limit) {
  auto fd = openLogFile(path);
  if (!fd) return "";
  unsigned char magic[2] = {0, 0};
  // gzread passes data without a gzip header through unchanged, so the two header bytes are
  // checked first. pread leaves the file offset at 0, where gzdopen then starts.
  if (::pread(*fd, magic, 2, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
    ::close(*fd);
    return "";
  }
  // From here the descriptor belongs to gz and gzclose closes it; only a failed gzdopen leaves it
  // to be closed by hand.
  gzFile gz = ::gzdopen(*fd, "rb");
  if (!gz) {
    ::close(*fd);
    return "";
  }
  // A gzip stream cannot be read from its end, so it is unpacked forwards while only the newest n
  // lines are held.
  std::deque<std::string> kept;
  std::string cur;
  size_t total = 0;
  bool cut = false;  // a line past the limit, a damaged stream or too much content
  char buf[65536];
  while (!cut) {
    int k = ::gzread(gz, buf, sizeof buf);
    if (k <= 0) {
      cut = k < 0;
      break;
    }
    total += static_cast<size_t>(k);
    std::string_view chunk(buf, static_cast<size_t>(k));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      // Without a line feed nl is npos and the whole chunk is appended, so a line spanning several
      // reads collects in cur.
      cur.append(chunk.substr(0, nl));
      if (cur.size() > kLogLineLimit) {
        cut = true;
        break;
      }
      if (nl == std::string_view::npos) break;
      kept.push_back(std::move(cur));
      // A moved-from string has no specified content, so it is cleared before the next line is
      // collected.
      cur.clear();
      if (kept.size() > n) kept.pop_front();
      chunk.remove_prefix(nl + 1);
    }
    // limit counts unpacked bytes, bounding the work for a small file that expands greatly. The
    // result is then the last n full lines before that point.
    if (total >= limit) cut = true;
  }
  ::gzclose(gz);
  // A final line without a line feed is kept only if the stream ended normally; after a cut, cur
  // holds a fragment.
  if (!cut && !cur.empty()) {
    kept.push_back(std::move(cur));
    if (kept.size() > n) kept.pop_front();
  }
  return joinLines(std::vector<std::string>(kept.begin(), kept.end()));
}

std::vector<std::string> capLines(std::string_view text, size_t n) {
  std::vector<std::string> out;
  while (out.size() < n && !text.empty()) {
    size_t nl = text.find('\n');
    std::string_view piece = text.substr(0, nl);
    // Blank lines are skipped without counting towards n, and other lines keep their own spacing
    // since trimming is only for the test.
    if (!base::TrimSpace(piece).empty()) out.emplace_back(piece);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<LogRotation> logRotations(const logSourceDef& d) {
  // These ids are the values readLogStatic compares rot with, so both lists must change together.
  if (d.Kind == "journal")
    return {{"live", "Live", true},
            {"boot", "This boot", false},
            {"1h", "Last hour", false},
            {"24h", "Last 24 hours", false},
            {"prev", "Previous boot", false}};
  std::vector<LogRotation> out{{"live", "Live (current)", true}};
  for (const rotationFile& f : numberedRotations(d.Path)) {
    LogRotation r{std::to_string(f.n), "#" + std::to_string(f.n), false};
    struct stat st {};
    // A rotation that vanishes after the directory was read keeps its entry, labelled with the
    // number alone.
    if (::stat(f.path.c_str(), &st) == 0) {
      r.Label += "  ·  " + base::Time::FromUnix(st.st_mtime).Local().Date() + "  ·  " +
                 base::humanBytes(st.st_size);
      if (f.gz) r.Label += "  (gz)";
    }
    out.push_back(std::move(r));
  }
  return out;
}

int logLineCount(std::string_view raw) {
  long long n = 0;
  // A count outside 1 to 5000 falls back to 1000 and is not clamped: "5000" gives 5000, "5001"
  // gives 1000.
  if (!parseWhole(raw, n) || n < 1 || n > 5000) return 1000;
  return static_cast<int>(n);
}

std::string readLogStatic(const logSourceDef& d, std::string_view rot, int lines) {
  const size_t n = static_cast<size_t>(std::max(lines, 1));
  if (d.Kind == "journal") {
    std::vector<std::string> args{"--no-pager", "-o", "short-iso", "-n", std::to_string(n)};
    if (!d.Unit.empty()) args.insert(args.end(), {"-u", d.Unit});
    // A rot that matches none of these tests adds no filter, so "live" and unknown values both
    // show the newest n entries.
    if (rot == "1h") args.insert(args.end(), {"--since", "1 hour ago"});
    if (rot == "24h") args.insert(args.end(), {"--since", "24 hours ago"});
    if (rot == "boot") args.push_back("-b");
    if (rot == "prev") args.insert(args.end(), {"-b", "-1"});
    return system::RunOutputFull("journalctl", args).text;
  }
  if (rot.empty() || rot == "live") return joinLines(tailLines(d.Path, n));
  long long num = 0;
  if (!parseWhole(rot, num) || num < 0) return "(bad rotation)";
  // The path is built from the parsed number, never from the text of rot, so a request cannot name
  // another file.
  const std::string base = d.Path + "." + std::to_string(num);
  struct stat st {};
  // The gzip form is tried first; without one the plain file is read, and a missing file gives an
  // empty text.
  if (::stat((base + ".gz").c_str(), &st) == 0) return gunzipTail(base + ".gz", n);
  return joinLines(tailLines(base, n));
}

// Only builds the command. With -f journalctl prints the last 300 entries and then keeps running,
// so whoever starts it must also end it.
system::Cmd journalFollowCmd(const logSourceDef& d) {
  system::Cmd cmd{.Path = "journalctl"};
  if (!d.Unit.empty()) cmd.Args = {"-u", d.Unit};
  cmd.Args.insert(cmd.Args.end(), {"-n", "300", "-f", "-o", "short-iso", "--no-pager"});
  return cmd;
}

std::string escapeRegexp(std::string_view q) {
  std::string out;
  for (char c : q) {
    // journalctl -g takes a regular expression, so these characters are escaped to match
    // literally, as grep -F does for files: "a.b[1]" becomes "a\.b\[1\]".
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> searchOneSource(const logSourceDef& d, std::string_view q, size_t cap,
                                         const base::Context& ctx) {
  const std::string query(q);
  if (d.Kind == "journal") {
    std::vector<std::string> args{"--no-pager",        "-o", "short-iso",        "-g",
                                  escapeRegexp(query), "-n", std::to_string(cap)};
    if (!d.Unit.empty()) args.insert(args.end(), {"-u", d.Unit});
    return capLines(runCtx("journalctl", args, ctx), cap);
  }
  std::vector<rotationFile> rots = numberedRotations(d.Path);
  std::sort(rots.begin(), rots.end(),
            [](const rotationFile& a, const rotationFile& b) { return a.path < b.path; });
  // -h drops the file name grep adds when given several files, and "--" keeps a query beginning
  // with a dash from being read as an option. -m counts per file, so three files with cap 200 can
  // print 600 lines; capLines brings them back to 200.
  std::vector<std::string> args{"-F", "-h", "-m", std::to_string(cap), "--", query, d.Path};
  std::vector<std::string> gz;
  // Plain rotations join the single grep run after the live file, in path order, so "syslog.10"
  // comes before "syslog.2".
  for (const rotationFile& f : rots) (f.gz ? gz : args).push_back(f.path);
  std::vector<std::string> out = capLines(runCtx("grep", args, ctx), cap);
  for (const std::string& file : gz) {
    // Compressed files are searched one by one, each asked only for the lines still missing, so
    // later ones are not unpacked once cap is reached or ctx has ended.
    if (out.size() >= cap || ctx.Done()) break;
    const size_t missing = cap - out.size();
    std::vector<std::string> more = capLines(
        runCtx("zgrep", {"-F", "-h", "-m", std::to_string(missing), "--", query, file}, ctx),
        missing);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

std::vector<const logSourceDef*> searchLogDefs(const Catalog& cat, std::string_view src) {
  std::vector<const logSourceDef*> out;
  if (!src.empty()) {
    // A named source is taken without asking whether it exists; an unknown id gives an empty list,
    // not a search of everything.
    if (const logSourceDef* d = cat.find(src)) out.push_back(d);
    return out;
  }
  for (const logSourceDef& d : cat.defs())
    if (cat.exists(d)) out.push_back(&d);
  return out;
}

SearchResult searchLogSources(const std::vector<const logSourceDef*>& defs, std::string_view q,
                              const base::Context& ctx, size_t perSource, size_t total) {
  SearchResult res;
  for (const logSourceDef* d : defs) {
    // ctx is checked before each source, so hits already found are returned when it ends.
    if (ctx.Done()) {
      res.truncated = true;
      break;
    }
    for (std::string& line : searchOneSource(*d, q, perSource, ctx)) {
      res.hits.push_back({d->ID, d->Label, std::move(line)});
      if (res.hits.size() >= total) {
        // Set as soon as total is reached, so truncated means the search stopped there, not that
        // more hits are known to exist.
        res.truncated = true;
        return res;
      }
    }
  }
  return res;
}

}  // namespace panel::logview
