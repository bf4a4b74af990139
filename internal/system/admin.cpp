/*
 * Manages the accounts and host-wide settings of a Linux server: users, passwords, home and config
 * directories, disk quotas, time zone, host name and /etc/hosts. Changes to users, quotas and time
 * go through the system's own tools by way of run or chpasswd, while directories and files are
 * handled with direct system calls. Arguments are checked before a tool or path sees them, with
 * ValidUsername and validHostname as the common gates. User lookups go through getpw, which
 * prefers the parsed passwd file and falls back to the name service. Quota calls turn a path into
 * its mount with MountHolding and act on that mount's options. EnsureAccountDirs builds the
 * root-owned tree whose paths the Account*Dir functions spell out.
 */
#include "internal/system/admin.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/system/home.h"
#include "internal/system/passwd.h"
#include "internal/system/process.h"
#include "internal/system/system.h"

namespace panel::system {

namespace {

// The blanks that trim and fields both cut at. The newline is among them, so the output of a
// command loses its line end when trimmed.
constexpr std::string_view kSpace = " \t\r\n\v\f";

// Entries must be in lower case: ReservedUsername lowers the name it is given and then compares
// exactly, so an entry with a capital could not match.
const std::vector<std::string> kReservedUsers = {
    "postgres",      "mysql",    "mariadb", "redis",   "memcached", "traefik",  "nginx",
    "haproxy",       "www-data", "apache",  "bind",    "named",     "pdns",     "powerdns",
    "pdns-recursor", "dovecot",  "exim",    "exim4",   "postfix",   "rspamd",   "clamav",
    "opendkim",      "fail2ban", "acme",    "acmesh",  "panel",     "fernwick", "webmail",
    "sshd",          "ssh",      "ftp",     "proftpd", "vsftpd",    "node",     "nodejs"};

// Compared with the first path component of a zone name in ListTimezones, so
// "America/Argentina/Buenos_Aires" is let in by "America".
const char* const kZoneRegions[] = {"Africa", "America",  "Antarctica", "Arctic",
                                    "Asia",   "Atlantic", "Australia",  "Europe",
                                    "Indian", "Pacific",  "Etc"};

// The result is a view into s and lives no longer than the text behind it. Text of blanks alone
// gives an empty view.
std::string_view trim(std::string_view s) {
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Changes ASCII letters only, whatever the locale is; other bytes pass through.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Keeps empty parts, so n separators give n + 1 parts: "a\n" becomes "a" and "". Joining the parts
// with the separator gives the text back, which the rewriting of /etc/hosts relies on for its
// final line break. The parts are views into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Unlike split, runs of blanks count as one separator and no empty part comes out, so a blank line
// gives an empty vector. The parts are views into s.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto start = s.find_first_not_of(kSpace);
    if (start == std::string_view::npos) return out;
    s = s.substr(start);
    auto end = s.find_first_of(kSpace);
    out.push_back(s.substr(0, end));
    if (end == std::string_view::npos) return out;
    s = s.substr(end);
  }
}

// The passwd entry of name through the name service; nullopt when unknown. A name the password
// file holds is answered from its parsed copy when the name service reads that file first.
base::Result<std::optional<UserIDs>> getpw(std::string_view name) {
  // Only a hit ends the lookup here. A read error or a name absent from the file falls through to
  // the name service, which may know users from other sources.
  if (UsersFromFilesFirst()) {
    if (auto e = FindPasswdEntry(HostPasswd(), name); e && *e)
      return std::optional<UserIDs>(UserIDs{(*e)->UID, (*e)->GID, (*e)->Home});
  }
  std::string n(name);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  // ERANGE means the entry did not fit the buffer, so the call is repeated with twice the room:
  // 16384, 32768 and so on.
  while ((rc = ::getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE)
    buf.resize(buf.size() * 2);
  if (rc != 0) return base::Err(base::ErrnoError("user: lookup username " + n, rc));
  // A return code of 0 with no entry is how getpwnam_r reports an unknown name, which is not an
  // error here.
  if (!found) return std::optional<UserIDs>();
  return std::optional<UserIDs>(UserIDs{pw.pw_uid, pw.pw_gid, pw.pw_dir ? pw.pw_dir : ""});
}

// A mountinfo field with its octal escapes (\040 for a blank, \134 for a backslash) read back.
std::string unescapeMountField(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // A backslash without three octal digits after it is copied as it stands. For "\040" the sum
    // below is 0*64 + 4*8 + 0 = 32, a blank.
    if (s[i] == '\\' && i + 3 < s.size() &&
        s.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

// path made absolute and real as far as it exists: the longest existing ancestor resolved,
// the rest appended as written.
std::string realAsFarAsItExists(std::string_view path) {
  // An empty path stands for /home.
  std::filesystem::path p(path.empty() ? std::string("/home") : std::string(path));
  std::error_code ec;
  std::filesystem::path rest;
  // Climbs until canonical succeeds, collecting the missing tail in rest. With /home a link to
  // /data/home and nothing below it, "/home/bob/www" fails twice, rest grows to "bob/www/", and
  // the result is "/data/home/bob/www/". Joining with an empty path is what leaves the slash at
  // the end, also when the whole path exists.
  while (!p.empty() && p != p.root_path()) {
    auto real = std::filesystem::canonical(p, ec);
    if (!ec) return (real / rest).lexically_normal().string();
    rest = p.filename() / rest;
    p = p.parent_path();
  }
  return ("/" / rest).lexically_normal().string();
}

// The length 3 is given by hand because a view built from the literal alone would end at its NUL
// and miss that character.
bool hasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Feeds one "name:secret" line to chpasswd with the given arguments.
base::Result<void> chpasswd(const std::vector<std::string>& args, std::string line,
                            std::string_view label) {
  // The secret travels on standard input and not in the arguments, which other users could read in
  // the process list. Output and errors share one writer, so a failure message carries whatever
  // the tool said, in English through LC_ALL=C.
  std::string path = TRY(findCmd("chpasswd"));
  StringReader in(std::move(line));
  base::StringWriter out;
  auto r = RunCmd(Cmd{.Path = path,
                      .Args = args,
                      .Env = mergeEnv(inheritedEnv(), {"LC_ALL=C"}),
                      .Stdin = &in,
                      .Stdout = &out,
                      .Stderr = &out});
  if (!r) return base::Err("{}: {}: {}", label, r.error().message(), trim(out.str()));
  return {};
}

// Makes name inside the directory parent (a descriptor) a directory owned by uid:gid with mode
// 0750, never following a symbolic link; returns its descriptor. path is for messages.
base::Result<int> mkOwnedDir(int parent, const char* name, const std::string& path, int64_t uid,
                             int64_t gid) {
  // An existing entry is accepted, so the layout can be applied again to a home that has it.
  // Whether that entry is a directory is settled by the open that follows.
  if (::mkdirat(parent, name, 0750) != 0 && errno != EEXIST)
    return base::Err(base::ErrnoError("mkdir " + path));
  // From here on owner and mode are changed through this descriptor, so they land on the directory
  // that was opened even if the name is pointed elsewhere in the meantime.
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ELOOP && errno != ENOTDIR) return base::Err(base::ErrnoError("open " + path));
    struct stat st;
    // The open fails in the same way for a link and for a plain file; this second look serves only
    // to choose the message.
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return base::Err("home layout: {} is a symbolic link", path);
    return base::Err("home layout: {} is not a directory", path);
  }
  int rc;
  while ((rc = ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid))) != 0 &&
         errno == EINTR) {
  }
  if (rc != 0) {
    auto e = base::ErrnoError("chown " + path);
    ::close(fd);
    return base::Err(e);
  }
  // mkdirat's mode is cut by the umask and does not touch a directory that was already there, so
  // the mode is set outright. It comes after the change of owner, so the group bits are set for
  // the new group.
  if (::fchmod(fd, 0750) != 0) {
    auto e = base::ErrnoError("chmod " + path);
    ::close(fd);
    return base::Err(e);
  }
  // The caller owns the descriptor and must close it.
  return fd;
}

// At most 253 characters in labels of 1 to 63, each of letters, digits and inner dashes. An empty
// label is refused, so "a..b" and a trailing dot fail. No accepted name starts with a dash, which
// keeps it from being read as an option.
bool validHostname(std::string_view name) {
  if (name.empty() || name.size() >= 254) return false;
  for (auto label : split(name, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

bool validIP(std::string_view ip) {
  std::string s(ip);
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Whether any field after the address names the host.
bool hostsLineNames(const std::vector<std::string_view>& f, std::string_view host,
                    std::string_view shortName) {
  // f must hold at least the address field, since the search starts one past its beginning;
  // rewriteHostsLines handles blank lines before it asks.
  return std::any_of(f.begin() + 1, f.end(),
                     [&](std::string_view n) { return n == host || n == shortName; });
}

// The kept lines of an /etc/hosts content and the index after the last "127.0.0.1" line.
std::pair<std::vector<std::string>, std::optional<size_t>> rewriteHostsLines(
    std::string_view content, std::string_view host, std::string_view shortName) {
  std::vector<std::string> out;
  std::optional<size_t> point;
  for (auto line : split(content, '\n')) {
    auto f = fields(line);
    if (f.empty()) {
      out.emplace_back(line);
    } else if (f[0] == "127.0.0.1") {
      // The line's other aliases (local names that services and sites rely on) stay; only the
      // host's own names move to the Main IP's line.
      std::string entry = "127.0.0.1\tlocalhost localhost.localdomain";
      // The two localhost names are already in the new entry, so skipping them avoids doubles.
      // Fields from the first one starting with "#" are a remark and end the aliases.
      for (size_t i = 1; i < f.size(); ++i) {
        if (f[i] == "localhost" || f[i] == "localhost.localdomain" || f[i] == host ||
            f[i] == shortName)
          continue;
        if (f[i].starts_with("#")) break;
        entry += " " + std::string(f[i]);
      }
      out.push_back(std::move(entry));
      point = out.size();
    } else if (f[0] == "127.0.1.1" || hostsLineNames(f, host, shortName)) {
      continue;
    } else {
      out.emplace_back(line);
    }
  }
  return {std::move(out), point};
}

// Keeps the existing inode, so the file's owner, mode and a mount bound onto the path stay as they
// are, which a rename over it would not allow. The mode 0644 counts only when the file is created,
// and is then cut by the umask.
base::Result<void> writeInPlace(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Err(base::ErrnoError("open " + path));
  // write may take only part of the data, so what was taken is cut off the front until nothing is
  // left.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = base::ErrnoError("write " + path);
      ::close(fd);
      return base::Err(e);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return base::Err(base::ErrnoError("close " + path));
  return {};
}

}  // namespace

// The allowed characters leave out "/", ".", ":" and blanks, so an accepted name is one path
// component and one passwd field. "web-1" passes; "1web", "-web", "Web" and the empty name do not.
base::Result<void> ValidUsername(std::string_view name) {
  auto ok = [](char c, bool first) {
    return (c >= 'a' && c <= 'z') || c == '_' || (!first && ((c >= '0' && c <= '9') || c == '-'));
  };
  bool valid = !name.empty() && name.size() <= 32;
  for (size_t i = 0; valid && i < name.size(); ++i) valid = ok(name[i], i == 0);
  if (!valid)
    return base::Err(
        "invalid username {} (lowercase letter/underscore start, then a-z0-9_-, max 32)",
        base::Quote(name));
  return {};
}

// Case does not matter on either side, and entries of extra may have blanks around them. The name
// itself is not trimmed.
bool ReservedUsername(std::string_view name, const std::vector<std::string>& extra) {
  std::string n = lower(name);
  if (std::find(kReservedUsers.begin(), kReservedUsers.end(), n) != kReservedUsers.end())
    return true;
  return std::any_of(extra.begin(), extra.end(),
                     [&](const std::string& e) { return lower(trim(e)) == n; });
}

std::vector<std::string> ReservedServiceUsers() {
  std::vector<std::string> out = kReservedUsers;
  std::sort(out.begin(), out.end());
  return out;
}

// An unknown name and a failed lookup both give false; Lookup reports each with its own error.
bool Exists(std::string_view name) {
  auto r = getpw(name);
  return r && r->has_value();
}

// A home of the form "/srv/jail/./home/bob" marks with "/./" where a chroot starts. The marker is
// found at 9, and the text from 11 on, "/home/bob", is returned. Without a marker the path comes
// back unchanged.
std::string HostHome(std::string_view passwdHome) {
  size_t cage = passwdHome.find("/./");
  if (cage == std::string_view::npos) return std::string(passwdHome);
  return std::string(passwdHome.substr(cage + 2));
}

// An unknown user is an error here, not an empty result, and the home is passed through HostHome
// before it is returned.
base::Result<UserIDs> Lookup(std::string_view name) {
  auto found = TRY(getpw(name));
  if (!found) return base::Err("user: unknown user {}", name);
  found->Home = HostHome(found->Home);
  return *found;
}

std::vector<SysUser> SystemUsers(const PasswdEntries& entries, int64_t lowest) {
  std::vector<SysUser> out;
  for (const PasswdEntry& e : entries.all) {
    // The range is half open: lowest itself is included, and 65000 and above is left out, which
    // also drops the usual nobody at 65534.
    if (e.UID < lowest || e.UID >= 65000) continue;
    out.push_back(SysUser{e.Name, e.UID, e.Home, e.Shell});
  }
  return out;
}

base::Result<std::vector<SysUser>> SystemUsers(int64_t lowest) {
  std::shared_ptr<const PasswdEntries> entries = TRY(HostPasswd().Get());
  return SystemUsers(*entries, lowest);
}

// An empty string stands for an unknown user, an unreadable password file and an entry without a
// shell alike.
std::string CurrentShell(std::string_view name) {
  auto e = FindPasswdEntry(HostPasswd(), name);
  return e && *e ? (*e)->Shell : "";
}

// The user-name wrappers check the name and end the options before it, so that no name can be
// read as an option of the tool ("-r", "--help").
base::Result<void> CreateUser(std::string_view name, std::string_view shell,
                              std::string_view home) {
  TRY(ValidUsername(name));
  return run("useradd", {"--create-home", "--user-group", "--home-dir", std::string(home),
                         "--shell", std::string(shell), "--", std::string(name)});
}

base::Result<void> DeleteUser(std::string_view name) {
  TRY(ValidUsername(name));
  // Without -r the tool leaves the home directory in place.
  return run("userdel", {"--", std::string(name)});
}

base::Result<void> SetShell(std::string_view name, std::string_view shell) {
  TRY(ValidUsername(name));
  return run("usermod", {"-s", std::string(shell), "--", std::string(name)});
}

base::Result<void> SetLogin(std::string_view name, bool enabled) {
  TRY(ValidUsername(name));
  std::string n(name);
  // usermod fails on a password that is already (un)locked; the expiry still has to be set.
  base::Ignore(run("usermod", {enabled ? "-U" : "-L", "--", n}));
  // An expiry of day 1 after 1 January 1970 lies in the past and closes the account itself, while
  // the password lock above leaves other ways in, such as SSH keys, untouched. The value -1
  // removes the expiry. Only this step's result is returned.
  return run("chage", {"-E", enabled ? "-1" : "1", "--", n});
}

base::Result<void> HomeLayout(const std::string& home, int64_t uid, int64_t gid) {
  std::filesystem::path h(home);
  std::string parent = h.parent_path().string();
  std::string leaf = h.filename().string();
  // A home ending in a slash has no last component, so "/home/bob/" and "/" are refused before
  // anything is made.
  if (leaf.empty()) return base::Err("home layout: invalid home {}", base::Quote(home));
  if (!parent.empty()) TRY(base::MkdirAll(parent, 0750));
  int parentFd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) return base::Err(base::ErrnoError("open " + parent));
  // The home is made relative to its opened parent, and the folders below relative to the opened
  // home, so no path is walked again between the steps.
  auto homeFd = mkOwnedDir(parentFd, leaf.c_str(), home, uid, gid);
  ::close(parentFd);
  if (!homeFd) return base::Err(homeFd.error());

  struct Entry {
    const char* name;
    bool ownedByAccount;
  };
  // Folders not owned by the account belong to root with the account's group; mode 0750 then lets
  // the account read them but not create or delete entries in them.
  static constexpr Entry kLayout[] = {{"www", true},      {"tmp", true},   {"logs", false},
                                      {"configs", false}, {"mail", false}, {"backups", false}};
  base::Result<void> result;
  for (const auto& e : kLayout) {
    auto fd = mkOwnedDir(*homeFd, e.name, home + "/" + e.name, e.ownedByAccount ? uid : 0, gid);
    if (!fd) {
      // The first failure ends the loop, and folders made so far stay. Leaving by break instead of
      // returning lets the home's descriptor be closed below.
      result = base::Err(fd.error());
      break;
    }
    ::close(*fd);
  }
  ::close(*homeFd);
  return result;
}

// Returns -1 when no group is found, which ShareHomeWithWebServer takes as leaving the group
// alone.
int64_t WebServerGID() {
  // Asked for every site a provisioning pass goes over: from the parsed group file where the
  // name service reads it first.
  if (GroupsFromFilesFirst()) {
    if (auto gid = FindGroupID(HostGroup(), "www-data"); gid && *gid) return **gid;
  }
  std::vector<char> buf(16384);
  struct group g {};
  struct group* found = nullptr;
  if (::getgrnam_r("www-data", &g, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return -1;
  }
  return found->gr_gid;
}

base::Result<void> ShareHomeWithWebServer(int fd, int64_t uid) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Err(base::ErrnoError("stat home"));
  if (!S_ISDIR(st.st_mode)) return base::Err("home is not a directory");
  int64_t web = WebServerGID();
  // For fchown an id of -1 means leave unchanged, so a negative uid keeps the owner and a missing
  // web group keeps the group. With both missing the call is skipped.
  uid_t owner = uid >= 0 ? static_cast<uid_t>(uid) : static_cast<uid_t>(-1);
  gid_t group = web >= 0 ? static_cast<gid_t>(web) : static_cast<gid_t>(-1);
  if ((owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) &&
      ::fchown(fd, owner, group) != 0) {
    return base::Err(base::ErrnoError("chown home"));
  }
  // Keeps the owner's bits, gives the group search only and others nothing: 0755 becomes 0710. The
  // web server can then reach files whose path it knows but cannot list the home. The group is
  // changed first, so the search bit is set for the new group and not the former one.
  if (::fchmod(fd, (st.st_mode & 0700) | 0010) != 0) {
    return base::Err(base::ErrnoError("chmod home"));
  }
  return {};
}

base::Result<void> ShareHomeWithWebServer(const std::string& home, int64_t uid) {
  // O_NOFOLLOW refuses a home whose last component is a symbolic link, so owner and mode are not
  // changed on the link's target.
  int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Err(base::ErrnoError("open " + home));
  auto r = ShareHomeWithWebServer(fd, uid);
  ::close(fd);
  return r;
}

// The added commas make the first and last options match like the inner ones, and only the whole
// word counts: "usrquota=x" or "usrjquota" does not.
bool HasUserQuota(const Mount& m) {
  return ("," + m.Options + ",").find(",usrquota,") != std::string::npos;
}

std::vector<Mount> ParseMountinfo(std::string_view text) {
  std::vector<Mount> out;
  for (std::string_view line : split(text, '\n')) {
    // id parent major:minor root mount-point options [optional fields] - type source super-options
    std::vector<std::string_view> f = fields(line);
    // The number of optional fields varies, so the type, source and super-options are counted from
    // the lone dash. "36 35 8:1 / /home rw shared:1 - ext4 /dev/sda1 rw,usrquota" gives the target
    // "/home" and the options "rw,rw,usrquota". Lines too short for this are skipped.
    auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 6 || dash == f.end() || f.end() - dash < 4) continue;
    out.push_back({unescapeMountField(f[4]), std::string(f[5]) + "," + std::string(dash[3])});
  }
  return out;
}

// An unreadable table gives an empty list, for which QuotaActive answers false and SetDiskQuota
// does nothing.
std::vector<Mount> ReadMounts() {
  auto text = base::ReadFile("/proc/self/mountinfo");
  return text ? ParseMountinfo(*text) : std::vector<Mount>{};
}

// The result points into mounts and is valid only as long as that vector is left alone; it is null
// when no mount fits.
const Mount* MountHolding(const std::vector<Mount>& mounts, std::string_view path) {
  const std::string real = realAsFarAsItExists(path);
  const Mount* best = nullptr;
  for (const Mount& m : mounts) {
    // The slash check keeps "/home2/bob" from counting as under "/home". Reading the character at
    // Target.size() stays in range, because equal strings were matched just before and real is
    // longer here. Among the matches the longest target wins, so "/home" beats "/".
    bool under = m.Target == "/" || real == m.Target ||
                 (real.starts_with(m.Target) && real[m.Target.size()] == '/');
    // A later mount over the same point hides the earlier one, as mountinfo lists them in order.
    if (under && (best == nullptr || m.Target.size() >= best->Target.size())) best = &m;
  }
  return best;
}

base::Result<void> SetDiskQuota(std::string_view name, std::string_view path, int64_t limitMB,
                                const std::vector<Mount>& mounts) {
  TRY(ValidUsername(name));
  const Mount* m = MountHolding(mounts, path);
  // A file system without user quotas is not an error: the call succeeds without setting anything.
  // A caller that needs to know asks QuotaActive.
  if (m == nullptr || !HasUserQuota(*m)) return {};
  // setquota counts blocks of 1024 bytes, so 500 MB becomes 512000. The same number is the soft
  // and the hard limit, which leaves no grace range, and the two zeros after it set no limit on
  // the number of files. A limit of 0 means unlimited.
  std::string limit = std::to_string(limitMB * 1024);
  return run("setquota", {"-u", "--", std::string(name), limit, limit, "0", "0", m->Target});
}

base::Result<void> SetDiskQuota(std::string_view name, std::string_view path, int64_t limitMB) {
  return SetDiskQuota(name, path, limitMB, ReadMounts());
}

bool QuotaActive(const std::vector<Mount>& mounts, std::string_view path) {
  const Mount* m = MountHolding(mounts, path);
  return m != nullptr && HasUserQuota(*m);
}

bool QuotaActive(std::string_view path) { return QuotaActive(ReadMounts(), path); }

base::Result<void> SetPassword(std::string_view name, std::string_view password) {
  // chpasswd reads "name:password" lines: a line break, NUL or colon in the name, or a line
  // break or NUL in the password, could set another user's password.
  if (hasLineBreakOrNul(name) || name.find(':') != std::string_view::npos)
    return base::Err("refusing a user name with a line break, NUL or colon");
  if (hasLineBreakOrNul(password)) return base::Err("refusing a password with a line break or NUL");
  return chpasswd({}, fmt::format("{}:{}\n", name, password), "chpasswd");
}

base::Result<void> SetPasswordHash(std::string_view name, std::string_view hash) {
  // Trimmed first, so a line end read along with the hash does not trip the check for line breaks
  // below. A bare "!" or "*" is a shadow field that matches no password, so restoring it would
  // lock the account out.
  hash = trim(hash);
  if (hash.empty() || hash == "!" || hash == "*")
    return base::Err("no usable password hash to restore");
  if (hasLineBreakOrNul(name) || name.find(':') != std::string_view::npos)
    return base::Err("refusing a user name with a line break, NUL or colon");
  // "chpasswd -e" stores the text as the shadow file's hash field, so a colon would add fields.
  if (hasLineBreakOrNul(hash) || hash.find(':') != std::string_view::npos)
    return base::Err("refusing a password hash with a line break, NUL or colon");
  return chpasswd({"-e"}, fmt::format("{}:{}\n", name, hash), "chpasswd -e");
}

// The flag in the result is true only when a line for the name was found. It tells a user with an
// empty hash field from an unknown user, but an unreadable file looks the same as an unknown one.
ShadowEntry ShadowHash(std::string_view name) {
  auto text = base::ReadFile("/etc/shadow");
  if (!text) return {};
  for (auto line : split(*text, '\n')) {
    auto f = split(line, ':');
    if (f.size() >= 2 && f[0] == name) return ShadowEntry{std::string(f[1]), true};
  }
  return {};
}

std::string AccountLogDir(std::string_view name) {
  return "/var/log/panel/accounts/" + std::string(name);
}

// Web, SSL and PHP directories hang below this one, so RemoveAccountDirs takes them along when it
// removes it. The path functions only join text; the name is checked by the functions that create
// and remove the directories.
std::string AccountConfigDir(std::string_view name) {
  return "/etc/panel/accounts/" + std::string(name);
}

std::string AccountWebDir(std::string_view name, std::string_view domain) {
  return AccountConfigDir(name) + "/web/" + std::string(domain);
}

std::string AccountSSLDir(std::string_view name, std::string_view domain) {
  return AccountConfigDir(name) + "/ssl/" + std::string(domain);
}

std::string AccountPHPDir(std::string_view name, std::string_view series) {
  return AccountConfigDir(name) + "/php/" + std::string(series);
}

namespace {

// A directory of root's with the mode given, made when missing; a link or a file in its place,
// or one of another owner, is refused.
base::Result<void> rootDir(const std::string& dir, mode_t mode, gid_t gid) {
  TRY(base::MkdirAll(dir, mode));
  // Owner check and changes share this descriptor, so they concern the same directory. O_NOFOLLOW
  // covers the last component of the path.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Err(base::ErrnoError("open " + dir));
  struct stat st {};
  base::Result<void> out;
  if (::fstat(fd, &st) != 0)
    out = base::Err(base::ErrnoError("stat " + dir));
  else if (st.st_uid != 0)
    out = base::Err("{} is not root's (owner {})", dir, st.st_uid);
  else if (::fchown(fd, 0, gid) != 0)
    out = base::Err(base::ErrnoError("chown " + dir));
  else if (::fchmod(fd, mode) != 0)
    out = base::Err(base::ErrnoError("chmod " + dir));
  ::close(fd);
  return out;
}

// Adds search permission for everyone to a directory above the accounts' own, keeping the
// rest of its mode.
base::Result<void> passable(const std::string& dir) {
  TRY(base::MkdirAll(dir, 0711));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::Err(base::ErrnoError("stat " + dir));
  if (!S_ISDIR(st.st_mode)) return base::Err("{} is not a directory", dir);
  // Only the search bits are added: 0750 becomes 0751 and 0700 becomes 0711. When they are already
  // there, chmod is not called.
  mode_t mode = (st.st_mode & 07777) | 0111;
  if (mode != (st.st_mode & 07777) && ::chmod(dir.c_str(), mode) != 0)
    return base::Err(base::ErrnoError("chmod " + dir));
  return {};
}

}  // namespace

base::Result<void> EnsureAccountDirs(std::string_view name, int64_t gid) {
  TRY(ValidUsername(name));
  // Group 0 is root's, and handing it on would leave the account unable to read its own
  // directories.
  if (gid <= 0) return base::Err("account {} has no group of its own", name);
  // Works from the top down, since each directory needs its parents in place. The 0711 on the two
  // accounts directories lets an account pass through to its own folder without listing the
  // others; the folder itself is root's with the account's group, readable but not writable by the
  // account.
  for (const char* dir : {"/etc/panel", "/var/log/panel"}) TRY(passable(dir));
  TRY(rootDir("/etc/panel/accounts", 0711, 0));
  TRY(rootDir("/var/log/panel/accounts", 0711, 0));
  TRY(rootDir(AccountConfigDir(name), 0750, static_cast<gid_t>(gid)));
  TRY(rootDir(AccountLogDir(name), 0750, static_cast<gid_t>(gid)));
  return {};
}

base::Result<std::vector<std::string>> RemoveAccountDirs(std::string_view name) {
  // Matters before a recursive removal: an empty name would make the path the directory of all
  // accounts.
  TRY(ValidUsername(name));
  std::vector<std::string> removed;
  for (const std::string& dir : {AccountConfigDir(name), AccountLogDir(name)}) {
    std::error_code ec;
    auto n = std::filesystem::remove_all(dir, ec);
    if (ec) return base::Err("remove {}: {}", dir, ec.message());
    // remove_all returns the number of entries deleted and 0 for a missing path, so the list names
    // only directories that were there. An error on the second directory ends the call with the
    // first already gone.
    if (n > 0) removed.push_back(dir);
  }
  return removed;
}

TimeInfo TimeStatus() {
  TimeInfo info;
  std::error_code ec;
  std::string target = std::filesystem::read_symlink("/etc/localtime", ec).string();
  // A link to "/usr/share/zoneinfo/Europe/Berlin" gives "Europe/Berlin": the 9 is the length of
  // "zoneinfo/". When the link cannot be read or points elsewhere, /etc/timezone is tried.
  if (auto at = target.find("zoneinfo/"); !ec && at != std::string::npos)
    info.Zone = target.substr(at + 9);
  if (info.Zone.empty())
    if (auto tz = base::ReadFile("/etc/timezone")) info.Zone = std::string(trim(*tz));
  auto out = RunOutput("systemctl", {"is-active", "systemd-timesyncd"});
  // Only systemd-timesyncd is asked, so a host kept in time by another service shows false.
  info.NTP = out && trim(*out) == "active";
  return info;
}

std::vector<std::string> ListTimezones() {
  namespace fs = std::filesystem;
  const fs::path root = "/usr/share/zoneinfo";
  std::vector<std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Directories are not listed themselves, but the iterator still goes down into them. The error
    // is cleared so that one unreadable entry does not end the loop, whose condition tests the
    // same variable.
    if (it->symlink_status(ec).type() == fs::file_type::directory || ec) {
      ec.clear();
      continue;
    }
    std::string rel = it->path().lexically_relative(root).string();
    // The dot drops data files such as "zone.tab" and "tzdata.zi", and the two prefixes drop
    // second copies of the whole zone tree.
    if (rel.empty() || rel.starts_with("posix/") || rel.starts_with("right/") ||
        rel.find('.') != std::string::npos)
      continue;
    std::string first = rel.substr(0, rel.find('/'));
    bool region = std::any_of(std::begin(kZoneRegions), std::end(kZoneRegions),
                              [&](const char* r) { return first == r; });
    // Lets in zones without a region, such as "UTC", by their capital first letter, while
    // lower-case files such as "posixrules" stay out. "US/Eastern" fails both tests, as "US" is
    // not among the regions.
    bool topLevel = rel.find('/') == std::string::npos && rel[0] >= 'A' && rel[0] <= 'Z';
    if (region || topLevel) out.push_back(std::move(rel));
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<void> SetTimezone(std::string_view zone) {
  bool valid = !zone.empty() && std::all_of(zone.begin(), zone.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("._/+-", c) != nullptr;
  });
  if (!valid) return base::Err("invalid timezone");
  return run("timedatectl", {"set-timezone", std::string(zone)});
}

base::Result<void> SetNTP(bool on) {
  return run("timedatectl", {"set-ntp", on ? "true" : "false"});
}

base::Result<void> SetHostname(std::string_view name) {
  if (!validHostname(name)) return base::Err("invalid hostname");
  auto r = run("hostnamectl", {"set-hostname", std::string(name)});
  // Under systemd a failure of hostnamectl is final and is returned; the fallback below serves
  // only hosts where systemd does not run.
  if (r || SystemdRuns()) return r;
  // hostnamectl asks systemd-hostnamed, which only runs under systemd: elsewhere (a container,
  // the service-manager stand-in) the name is set as hostnamed sets it, in /etc/hostname and in
  // the kernel.
  TRY(base::WriteFileAtomic("/etc/hostname", std::string(name) + "\n", 0644));
  // The file is written first, so if the kernel refuses the name here, it is already stored for
  // the next start.
  if (::sethostname(name.data(), name.size()) != 0) {
    return base::Err(base::ErrnoError("sethostname " + std::string(name)));
  }
  return {};
}

base::Result<void> SetHostIdentity(std::string_view mainIP, std::string_view hostname) {
  const std::string kHosts = "/etc/hosts";
  std::string_view host = trim(hostname);
  if (host.empty()) return base::Err("hostname is required");
  // The name goes into a file that every resolver on the host reads; only a host name may.
  if (!validHostname(host)) return base::Err("invalid hostname");
  if (!mainIP.empty() && !validIP(mainIP))
    return base::Err("invalid main IP {}", base::Quote(mainIP));

  // For "srv.example.com" the short name is "srv" and both go on the line; a name without a dot is
  // written once.
  std::string_view shortName = host;
  if (auto dot = host.find('.'); dot != std::string_view::npos && dot > 0)
    shortName = host.substr(0, dot);
  std::string names(host);
  if (shortName != host) names += " " + std::string(shortName);

  std::string content = TRY(base::ReadFile(kHosts));
  // Lines that already carry the name are dropped here, so a repeated call replaces the entry
  // instead of adding a second one.
  auto [lines, point] = rewriteHostsLines(content, host, shortName);
  std::string entry =
      (mainIP.empty() ? std::string("127.0.1.1") : std::string(mainIP)) + "\t" + names;
  if (point)
    lines.insert(lines.begin() + static_cast<ptrdiff_t>(*point), entry);
  else
    lines.push_back(entry);

  std::string out;
  // Joined with breaks between the lines only. Content that ended in a line break left an empty
  // last part, which brings that break back; otherwise one is added below.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  if (out.empty() || out.back() != '\n') out += '\n';
  return writeInPlace(kHosts, out);
}

base::Result<std::string> CryptSHA512(std::string_view password) {
  if (password.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return base::Err("hash password: the password holds a line break or NUL");
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random source makes libcrypt draw the salt from the kernel.
  if (crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt) == nullptr) {
    return base::Err(base::ErrnoError("hash password: salt"));
  }
  crypt_data data;
  std::memset(&data, 0, sizeof data);
  std::string pw(password);
  errno = 0;
  const char* hash = crypt_r(pw.c_str(), salt, &data);
  std::fill(pw.begin(), pw.end(), '\0');
  // libcrypt can report failure with a string starting with "*" instead of null, so both are
  // tested. Such a string must not be stored as a hash.
  if (hash == nullptr || hash[0] == '*') {
    // Saved before anything else can change errno; EINVAL stands in when the library set none.
    int err = errno ? errno : EINVAL;
    std::memset(&data, 0, sizeof data);
    return base::Err(base::ErrnoError("hash password", err));
  }
  // hash points into data, so it has to be copied before data is cleared.
  std::string out = hash;
  std::memset(&data, 0, sizeof data);
  return out;
}

}  // namespace panel::system
