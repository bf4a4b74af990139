// Dependencies, environment files and deploy commands of an application, run as its owner.

#include "internal/appsvc/env.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/system/admin.h"
#include "internal/system/system.h"
#include "internal/system/watchdog.h"

namespace panel::appsvc {

namespace {

constexpr std::string_view kStdPath = "/usr/local/bin:/usr/bin:/bin";
// How many of a failed command's last output lines are repeated as problem lines.
constexpr size_t kShownOutputLines = 8;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd(fd) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int get() const { return fd; }
  bool ok() const { return fd >= 0; }

 private:
  int fd;
};

// The text in single quotes for sh.
std::string shQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The parts of a path between its slashes.
std::vector<std::string> components(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The directory at path, opened from "/" one component at a time without following a link.
base::Result<Fd> openDirNoFollow(const std::string& path) {
  Fd cur(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur.ok()) return base::Err(base::ErrnoError("open /"));
  for (const auto& name : components(path)) {
    if (name == "..") return base::Err("{}: path leaves its base", path);
    if (name == ".") continue;
    int fd = ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) {
        return base::Err("{}: {} is a symbolic link or not a directory", path, name);
      }
      return base::Err(base::ErrnoError("open " + path));
    }
    cur = Fd(fd);
  }
  return cur;
}

// The site root's directory handle; the root must lie inside home.
base::Result<Fd> openSiteRoot(const std::string& home, const std::string& root) {
  std::string h = base::CleanPath(home), r = base::CleanPath(root);
  if (h.empty() || h == "/" || !(r == h || r.starts_with(h + "/"))) {
    return base::Err("site root {} is outside the home {}", root, home);
  }
  return openDirNoFollow(r);
}

base::Result<void> writeAll(int fd, std::string_view data, std::string_view what) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err(base::ErrnoError(fmt::format("write {}", what)));
    done += size_t(n);
  }
  return {};
}

void fchownRetry(int fd, int64_t uid, int64_t gid) {
  while (::fchown(fd, uid_t(uid), gid_t(gid)) != 0 && errno == EINTR) {
  }
}

// A value as a double-quoted environment-file value: systemd unescapes \" \\ \` \$ there.
std::string envQuote(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\' || c == '`' || c == '$') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// Passes a command's output on to the log and keeps its last lines: when the command fails,
// they go into the log again as problem lines, so that an owner, whose view of a job log holds
// only its steps and problems, sees why (npm's or pip's own message) and not a bare exit status.
class OutputTail : public base::Writer {
 public:
  explicit OutputTail(base::Writer& log) : log(log) {}
  base::Result<void> Write(std::string_view data) override {
    {
      std::scoped_lock lock(mu);
      tail.append(data);
      if (tail.size() > kKeep) tail.erase(0, tail.size() - kKeep);
    }
    return log.Write(data);
  }
  // The last n lines that hold more than blanks, each as "!! " and the line.
  std::string problemLines(size_t n) {
    std::scoped_lock lock(mu);
    std::vector<std::string_view> lines;
    std::string_view rest = tail;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = base::TrimSpace(rest.substr(0, nl));
      if (!line.empty()) lines.push_back(line);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<long>(n));
    std::string out;
    for (std::string_view line : lines) out += "!! " + std::string(line) + "\n";
    return out;
  }

 private:
  static constexpr size_t kKeep = 8192;
  base::Writer& log;
  std::mutex mu;  // guards tail (stdout and stderr are copied by two threads)
  std::string tail;
};

}  // namespace

bool validEnvKey(std::string_view key) {
  if (key.empty()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string unquoteEnvValue(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.front() == v.back()) {
    return std::string(v.substr(1, v.size() - 2));
  }
  return std::string(v);
}

std::vector<std::string> DeployEnv(const std::vector<model::AppEnvVar>& vars) {
  std::vector<std::string> out;
  for (const auto& e : vars) {
    std::string key(base::TrimSpace(e.Key));
    if (key.empty()) continue;
    out.push_back(key + "=" + unquoteEnvValue(e.Value));
  }
  return out;
}

std::string AppEnvFile(std::string_view user, std::string_view id) {
  return fmt::format("{}/app/{}.env", system::AccountConfigDir(user), id);
}

base::Result<std::string> EnvFileText(const std::vector<model::AppEnvVar>& vars) {
  std::string t = "# Generated by Brelvane Panel — application environment. DO NOT EDIT here.\n";
  for (const auto& e : vars) {
    std::string key(base::TrimSpace(e.Key));
    if (key.empty()) continue;
    if (!validEnvKey(key)) {
      return base::Err("invalid variable name {}: use letters, digits and _ only",
                       base::Quote(key));
    }
    std::string v = e.Value;
    for (char& c : v) {
      auto u = static_cast<unsigned char>(c);
      if ((u < 32 && c != '\t') || u == 127) c = ' ';
    }
    // What the service should receive, and whether systemd's reading of v gives just that.
    std::string want = unquoteEnvValue(v);
    bool asIs;
    if (want.size() + 2 == v.size() && v.front() == '\'') {
      asIs = want.find('\'') == std::string::npos;
    } else if (want.size() + 2 == v.size() && v.front() == '"') {
      asIs = want.find_first_of("\"\\`$") == std::string::npos;
    } else {
      asIs = v.find('\\') == std::string::npos &&
             (v.empty() ||
              (v.front() != '"' && v.front() != '\'' && !isSpace(v.front()) && !isSpace(v.back())));
    }
    t += key + "=" + (asIs ? v : envQuote(want)) + "\n";
  }
  return t;
}

base::Result<void> WriteAppEnv(const std::string& path, const std::vector<model::AppEnvVar>& vars) {
  std::string text = TRY(EnvFileText(vars));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return base::Err("bad path {}", path);
  std::string dir = path.substr(0, slash), name = path.substr(slash + 1);
  std::string parent = dir.substr(0, dir.rfind('/')), leaf = dir.substr(dir.rfind('/') + 1);
  TRY(base::MkdirAll(parent, 0750));
  Fd p = TRY(openDirNoFollow(parent));
  if (::mkdirat(p.get(), leaf.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Err(base::ErrnoError("mkdir " + dir));
  }
  Fd d(::openat(p.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d.ok()) return base::Err("{}: {}", dir, "is a symbolic link or not a directory");
  (void)::fchmod(d.get(), 0700);
  std::string tmp = ".panel-" + name + ".tmp";
  (void)::unlinkat(d.get(), tmp.c_str(), 0);
  Fd f(::openat(d.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f.ok()) return base::Err(base::ErrnoError("create " + path));
  auto wrote = writeAll(f.get(), text, path);
  if (!wrote || ::fsync(f.get()) != 0) {
    (void)::unlinkat(d.get(), tmp.c_str(), 0);
    return wrote ? base::Err(base::ErrnoError("sync " + path)) : wrote;
  }
  struct stat st {};
  if (::fstatat(d.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    (void)::unlinkat(d.get(), tmp.c_str(), 0);
    return base::Err("{} is a symbolic link", path);
  }
  if (::renameat(d.get(), tmp.c_str(), d.get(), name.c_str()) != 0) {
    (void)::unlinkat(d.get(), tmp.c_str(), 0);
    return base::Err(base::ErrnoError("rename " + path));
  }
  return {};
}

base::Result<void> WriteAppRequirements(const std::string& home, const std::string& root,
                                        std::string_view text, int64_t uid, int64_t gid) {
  Fd dir = TRY(openSiteRoot(home, root));
  const char* name = "requirements.txt";
  std::string shown = root + "/" + name;
  if (base::TrimSpace(text).empty()) {
    if (::unlinkat(dir.get(), name, 0) != 0 && errno != ENOENT) {
      return base::Err(base::ErrnoError("remove " + shown));
    }
    return {};
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string body = std::string(text) + "\n";
  Fd f(::openat(dir.get(), name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!f.ok()) {
    if (errno == ELOOP) return base::Err("{} is a symbolic link", shown);
    return base::Err(base::ErrnoError("open " + shown));
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return base::Err(base::ErrnoError("stat " + shown));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return base::Err("{} is not a plain file of the site", shown);
  }
  if (::ftruncate(f.get(), 0) != 0) return base::Err(base::ErrnoError("truncate " + shown));
  TRY(writeAll(f.get(), body, shown));
  (void)::fchmod(f.get(), 0644);
  fchownRetry(f.get(), uid, gid);
  return {};
}

base::Result<std::string> ReadSiteFile(const std::string& home, const std::string& root,
                                       std::string_view name) {
  Fd dir = TRY(openSiteRoot(home, root));
  std::string n(name);
  Fd f(::openat(dir.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.ok()) {
    if (errno == ENOENT) return std::string();
    return base::Err(base::ErrnoError("open " + root + "/" + n));
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string();
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t k = ::read(f.get(), buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return base::Err(base::ErrnoError("read " + root + "/" + n));
    if (k == 0) break;
    out.append(buf, size_t(k));
  }
  return out;
}

std::string ManifestName(std::string_view runtime) {
  return runtime == "node" ? "package.json" : "requirements.txt";
}

std::string EnvSig(const model::AppConfig& app, std::string_view manifest) {
  std::string data;
  for (const std::string* s : {&app.Runtime, &app.Series, &app.Kind}) {
    data += *s;
    data += '\0';
  }
  for (size_t i = 0; i < app.Deps.size(); ++i) {
    if (i) data += '\n';
    data += app.Deps[i];
  }
  data += '\0';
  data.append(manifest);
  return base::HexEncode(base::SHA256(data));
}

base::Result<void> runUser(const Spec& spec, std::string_view extraPath, base::Writer& log,
                           const std::vector<std::string>& args,
                           const std::vector<std::string>& vars) {
  if (args.empty()) return base::Err("no command to run");
  auto ids = system::Lookup(spec.User);
  if (!ids) return base::Err("system user {}: {}", base::Quote(spec.User), ids.error().message());
  if (ids->UID <= 0 || ids->GID <= 0) {
    return base::Err("refusing to run a command of {} as root", spec.User);
  }
  std::string path =
      extraPath.empty() ? std::string(kStdPath) : fmt::format("{}:{}", extraPath, kStdPath);
  // The root side sees these alone; the user's variables come through standard input into the
  // shell that already runs as the owner.
  std::vector<std::string> env = {"HOME=" + spec.Home, "PATH=" + path, "USER=" + spec.User,
                                  "LOGNAME=" + spec.User, "LANG=C.UTF-8"};
  // The shell sets the panel's variables again (the command layer may have put its own
  // directory first on PATH), then the user's.
  std::string script;
  for (const auto& kv : env) {
    size_t eq = kv.find('=');
    script += "export " + kv.substr(0, eq) + "=" + shQuote(kv.substr(eq + 1)) + "\n";
  }
  for (const auto& kv : vars) {
    size_t eq = kv.find('=');
    std::string key = kv.substr(0, eq);
    if (eq == std::string::npos || !validEnvKey(key)) {
      return base::Err("invalid variable name {}", base::Quote(key));
    }
    script += "export " + key + "=" + shQuote(kv.substr(eq + 1)) + "\n";
  }
  std::vector<std::string> argv;
  bool caged = spec.Jail && !spec.JailRoot.empty();
  if (caged) {
    if (system::SystemdRuns() || !system::ServiceManagerStandIn().empty()) {
      argv = {"systemd-run",
              "--quiet",
              "--collect",
              "--scope",
              "--slice=hosting-" + spec.User + ".slice",
              "--"};
    }
    for (std::string a : {std::string("/usr/sbin/chroot"),
                          fmt::format("--userspec={}:{}", ids->UID, ids->GID), spec.JailRoot}) {
      argv.push_back(a);
    }
  } else {
    for (std::string a :
         {std::string("/usr/bin/setpriv"), "--reuid=" + std::to_string(ids->UID),
          "--regid=" + std::to_string(ids->GID), std::string("--init-groups"), std::string("--")}) {
      argv.push_back(a);
    }
  }
  for (std::string a : {std::string("/bin/sh"), std::string("-c"),
                        std::string("cd \"$HOME\" 2>/dev/null; eval \"$(cat)\" || exit 1; "
                                    "exec \"$@\""),
                        std::string("sh")}) {
    argv.push_back(a);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  system::StringReader input(script);
  OutputTail tail(log);
  system::CountingWriter counted(&tail);
  system::Cmd cmd{.Path = argv.front(),
                  .Args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                  .Env = env,
                  .Stdin = &input,
                  .Stdout = &counted,
                  .Stderr = &counted};
  auto ran = system::RunWithStallWatchdog(cmd, [&] { return counted.N(); }, {}, {});
  if (!ran) {
    std::string said = tail.problemLines(kShownOutputLines);
    if (!said.empty()) {
      std::string program = args.front().substr(args.front().rfind('/') + 1);
      base::Ignore(log.Write(fmt::format("!! {} failed ({}); its last output:\n{}", program,
                                         ran.error().message(), said)));
    }
  }
  return ran;
}

base::Result<void> PrepareEnv(std::string_view runtimeBin, const std::vector<std::string>& deps,
                              base::Writer& log, const Spec& spec) {
  std::string rt(runtimeBin);
  auto logf = [&](const std::string& s) { base::Ignore(log.Write("==> " + s + "\n")); };
  if (spec.Runtime == "node") {
    logf(
        fmt::format("npm install {} in {}", fmt::format("{}", fmt::join(deps, " ")), spec.WorkDir));
    std::vector<std::string> args = {rt + "/npm", "--prefix",   spec.WorkDir,
                                     "install",   "--no-audit", "--no-fund"};
    args.insert(args.end(), deps.begin(), deps.end());
    return runUser(spec, rt, log, args);
  }
  std::string venv = spec.BinDir;
  while (!venv.empty() && venv.back() == '/') venv.pop_back();
  venv = venv.substr(0, venv.rfind('/'));
  logf("creating virtualenv " + venv);
  TRY_WRAP(runUser(spec, rt, log, {rt + "/python3", "-m", "venv", venv}), "venv");
  std::string server = spec.Kind == "asgi" ? "uvicorn" : "gunicorn";
  std::vector<std::string> pkgs = {server};
  pkgs.insert(pkgs.end(), deps.begin(), deps.end());
  logf("pip install " + fmt::format("{}", fmt::join(pkgs, " ")));
  std::string pip = spec.BinDir + "/pip";
  std::vector<std::string> args = {pip, "install", "--disable-pip-version-check", "--no-input"};
  args.insert(args.end(), pkgs.begin(), pkgs.end());
  TRY_WRAP(runUser(spec, spec.BinDir, log, args), "pip");
  std::string req = spec.WorkDir + "/requirements.txt";
  if (base::Exists(req)) {
    logf("pip install -r requirements.txt");
    TRY_WRAP(runUser(spec, spec.BinDir, log,
                     {pip, "install", "--disable-pip-version-check", "--no-input", "-r", req}),
             "pip -r requirements.txt");
  }
  return {};
}

base::Result<void> RunDeploy(const std::vector<std::string>& cmds,
                             const std::vector<std::string>& env, base::Writer& log,
                             const Spec& spec) {
  for (const auto& c : cmds) {
    base::Ignore(log.Write("==> " + c + "\n"));
    auto ran = runUser(spec, spec.BinDir, log,
                       {"/bin/sh", "-c", "cd " + shQuote(spec.WorkDir) + " && " + c}, env);
    if (!ran) return base::Err(ran.error().Wrap(fmt::format("deploy command failed ({})", c)));
  }
  return {};
}

}  // namespace panel::appsvc
