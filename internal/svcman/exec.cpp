/*
 * Turns a unit's [Service] settings into an ExecContext and starts commands with it.
 * BuildExecContext resolves users, groups, environment files and limits up front, so those errors
 * appear before anything is started. Spawn then merges in the command's extra environment, forks,
 * and lets the child set itself up and exec. The order in the child matters: joining control
 * groups and raising limits need root and so come before takeIdentity, while the working directory
 * is entered after it. A close-on-exec pipe brings the child's error back, so Spawn can tell a
 * failed start from a running program.
 */
#include "internal/svcman/exec.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "internal/svcman/runtime.h"

namespace panel::svcman {

namespace {

// Both the PATH a unit's commands start with and the search path when the environment has none.
constexpr std::string_view kServicePath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Capability names by number, as capabilities(7) lists them.
constexpr std::string_view kCapabilityNames[] = {"chown",
                                                 "dac_override",
                                                 "dac_read_search",
                                                 "fowner",
                                                 "fsetid",
                                                 "kill",
                                                 "setgid",
                                                 "setuid",
                                                 "setpcap",
                                                 "linux_immutable",
                                                 "net_bind_service",
                                                 "net_broadcast",
                                                 "net_admin",
                                                 "net_raw",
                                                 "ipc_lock",
                                                 "ipc_owner",
                                                 "sys_module",
                                                 "sys_rawio",
                                                 "sys_chroot",
                                                 "sys_ptrace",
                                                 "sys_pacct",
                                                 "sys_admin",
                                                 "sys_boot",
                                                 "sys_nice",
                                                 "sys_resource",
                                                 "sys_time",
                                                 "sys_tty_config",
                                                 "mknod",
                                                 "lease",
                                                 "audit_write",
                                                 "audit_control",
                                                 "setfcap",
                                                 "mac_override",
                                                 "mac_admin",
                                                 "syslog",
                                                 "wake_alarm",
                                                 "block_suspend",
                                                 "audit_read",
                                                 "perfmon",
                                                 "bpf",
                                                 "checkpoint_restore"};

// The highest capability number this kernel knows.
int lastCapability() {
  // Read once per process. The clamp keeps the number inside kCapabilityNames, so on a kernel with
  // more capabilities the last named one, 40, is the highest used here.
  static const int last = [] {
    auto text = ReadFile("/proc/sys/kernel/cap_last_cap");
    int n = text ? std::atoi(text->c_str()) : CAP_LAST_CAP;
    return std::clamp(n, 0, static_cast<int>(std::size(kCapabilityNames)) - 1);
  }();
  return last;
}

CapabilityMask allCapabilities() {
  int last = lastCapability();
  // With 40 as the highest number this is (1 << 41) - 1, bits 0 to 40. Shifting a 64-bit value by
  // 64 is undefined, hence the separate case for 63.
  return last >= 63 ? ~CapabilityMask{0} : (CapabilityMask{1} << (last + 1)) - 1;
}

// Case and the "cap_" prefix do not matter: "CAP_NET_BIND_SERVICE" and "net_bind_service" both
// give 10.
std::optional<int> capabilityNumber(std::string_view name) {
  std::string n(name);
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
  if (n.rfind("cap_", 0) == 0) n = n.substr(4);
  for (size_t i = 0; i < std::size(kCapabilityNames); i++) {
    if (n == kCapabilityNames[i]) return static_cast<int>(i);
  }
  return std::nullopt;
}

base::Result<std::pair<uid_t, gid_t>> lookupUser(const std::string& name, std::string* home,
                                                 std::string* shell) {
  struct passwd pw, *res = nullptr;
  // Holds the strings pw points to, so home and shell are copied out before it goes away.
  std::vector<char> buf(16384);
  bool numeric = !name.empty() && std::all_of(name.begin(), name.end(), ::isdigit);
  if (numeric) {
    getpwuid_r(std::atoi(name.c_str()), &pw, buf.data(), buf.size(), &res);
    // A number without a passwd entry is still accepted and serves as both uid and gid; home and
    // shell keep what the caller put there.
    if (!res) return std::pair<uid_t, gid_t>(std::atoi(name.c_str()), std::atoi(name.c_str()));
  } else {
    getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
  }
  if (!res) return base::Err("Failed to determine user credentials: no user \"{}\"", name);
  if (home) *home = pw.pw_dir;
  if (shell) *shell = pw.pw_shell;
  return std::pair<uid_t, gid_t>(pw.pw_uid, pw.pw_gid);
}

// A number is taken as the gid without asking the group database; a name has to exist there.
base::Result<gid_t> lookupGroup(const std::string& name) {
  if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) {
    return static_cast<gid_t>(std::atoi(name.c_str()));
  }
  struct group gr, *res = nullptr;
  std::vector<char> buf(16384);
  getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res);
  if (!res) return base::Err("Failed to determine group credentials: no group \"{}\"", name);
  return gr.gr_gid;
}

// LimitNOFILE= as "soft:hard" or one value for both; the soft limit is what the service gets.
std::optional<rlim_t> parseOpenFiles(std::string_view value) {
  std::string soft(value.substr(0, value.find(':')));
  if (soft.empty()) return std::nullopt;
  if (soft == "infinity") return RLIM_INFINITY;
  char* end = nullptr;
  unsigned long long n = std::strtoull(soft.c_str(), &end, 10);
  // Text after the digits makes the whole value invalid, so "12x" sets no limit rather than 12.
  if (end == soft.c_str() || *end != 0) return std::nullopt;
  return static_cast<rlim_t>(n);
}

// A name with a slash is used as it stands. Otherwise the PATH of the command's own environment is
// searched, so one set by the unit counts; a name found nowhere comes back unchanged and is left
// to execve.
std::string resolveProgram(const std::string& name, const Env& env) {
  if (name.find('/') != std::string::npos) return name;
  auto it = env.find("PATH");
  std::istringstream dirs(it == env.end() ? std::string(kServicePath) : it->second);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string p = dir + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

// Takes the context's identity and capabilities in a child before exec: the bounding set is
// cut while we are still root; with ambient capabilities the permitted set survives setuid
// (PR_SET_KEEPCAPS) and is narrowed to them, which exec then hands to the program.
int takeIdentity(const ExecContext& ctx) {
  if (ctx.boundingSet) {
    for (int cap = 0; cap <= lastCapability(); cap++) {
      if (!(*ctx.boundingSet & (CapabilityMask{1} << cap)) &&
          prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
        return errno;
      }
    }
  }
  // capset refuses to add an inheritable capability that is missing from the bounding set, so the
  // ambient ones are limited to that set first.
  CapabilityMask ambient = ctx.ambient & ctx.boundingSet.value_or(allCapabilities());
  // Without User= or Group= the identity stays, and only the cut of the bounding set has taken
  // effect.
  if (!ctx.setUser) return 0;
  if (ambient && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return errno;
  // Groups come first and the uid last: once setuid has left root, the process may no longer
  // change its groups.
  if (setgroups(ctx.groups.size(), ctx.groups.data()) != 0 || setgid(ctx.gid) != 0 ||
      setuid(ctx.uid) != 0) {
    return errno;
  }
  if (!ambient) return 0;
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  for (int i = 0; i < 2; i++) {
    // The kernel takes the 64-bit mask as two 32-bit words: capability 10 is bit 10 of the first,
    // capability 38 is bit 6 of the second.
    auto word = static_cast<uint32_t>(ambient >> (32 * i));
    // An ambient capability can be raised only when it is both permitted and inheritable, so
    // capset has to come before the loop below.
    data[i].effective = data[i].permitted = data[i].inheritable = word;
  }
  if (syscall(SYS_capset, &header, data) != 0) return errno;
  for (int cap = 0; cap <= lastCapability(); cap++) {
    if ((ambient & (CapabilityMask{1} << cap)) &&
        prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

std::optional<CapabilityMask> ParseCapabilities(const Unit& unit, std::string_view key) {
  std::optional<CapabilityMask> set;
  for (const auto& a : unit.assignments) {
    if (a.section != "Service" || a.key != key) continue;
    if (a.value.empty()) {
      // An engaged empty set differs from an unset one: as a bounding set it drops every known
      // capability, while unset leaves the set alone.
      set = 0;
      continue;
    }
    std::string_view list = a.value;
    bool invert = list.front() == '~';
    if (invert) list.remove_prefix(1);
    CapabilityMask sum = 0;
    std::istringstream names{std::string(list)};
    for (std::string n; names >> n;) {
      if (auto cap = capabilityNumber(n); cap && *cap <= lastCapability()) {
        sum |= CapabilityMask{1} << *cap;
      }
    }
    // With 40 as the highest number, "~CAP_SYS_ADMIN" gives bits 0 to 40 without bit 21.
    if (invert) sum = allCapabilities() & ~sum;
    set = set ? *set | sum : sum;
  }
  return set;
}

// Later settings overwrite earlier ones in the environment: first the defaults and the variables
// kept from this process, then the user's, then Environment=, and last the environment files in
// their order. The control groups are not filled in here; cgroupProcs stays empty for the caller
// to set.
base::Result<ExecContext> BuildExecContext(const Unit& unit) {
  ExecContext ctx;
  const std::string& dir = CommandDir();
  ctx.env["PATH"] = dir.empty() ? std::string(kServicePath) : dir + ":" + std::string(kServicePath);
  for (const char* keep : {"LANG", "SVCMAN_STATE", "SVCMAN_ROOT"}) {
    if (const char* v = std::getenv(keep)) ctx.env[keep] = v;
  }
  std::string user = unit.Get("Service", "User");
  std::string group = unit.Get("Service", "Group");
  if (!user.empty()) {
    std::string shell;
    auto [uid, gid] = TRY(lookupUser(user, &ctx.home, &shell));
    ctx.setUser = true;
    ctx.uid = uid;
    ctx.gid = gid;
    ctx.env["HOME"] = ctx.home;
    ctx.env["USER"] = user;
    ctx.env["LOGNAME"] = user;
    if (!shell.empty()) ctx.env["SHELL"] = shell;
    int n = 64;
    ctx.groups.resize(n);
    // A negative result means 64 entries were too few; n then holds the number needed, and the
    // second call has room for them. The final resize cuts the list to the entries really filled
    // in.
    if (getgrouplist(user.c_str(), gid, ctx.groups.data(), &n) < 0) {
      ctx.groups.resize(n);
      getgrouplist(user.c_str(), gid, ctx.groups.data(), &n);
    }
    ctx.groups.resize(std::max(n, 0));
  }
  if (!group.empty()) {
    // Group= replaces the user's primary group but keeps the user's other groups. Without User=
    // the uid stays 0 and this group becomes the whole list.
    ctx.gid = TRY(lookupGroup(group));
    ctx.setUser = true;
    if (user.empty()) ctx.groups = {ctx.gid};
  }
  for (const auto& g : unit.GetAll("Service", "SupplementaryGroups")) {
    std::istringstream names(g);
    for (std::string n; names >> n;) ctx.groups.push_back(TRY(lookupGroup(n)));
  }
  for (const auto& line : unit.GetAll("Service", "Environment")) {
    for (auto& [k, v] : ParseEnvironment(line)) ctx.env[k] = v;
  }
  for (auto file : unit.GetAll("Service", "EnvironmentFile")) {
    // A leading "-" allows the file to fail to load; it is not part of the path.
    bool optional = !file.empty() && file[0] == '-';
    if (optional) file = file.substr(1);
    auto vars = ReadEnvironmentFile(file);
    if (!vars) {
      if (optional) continue;
      return base::Err("Failed to load environment files: {}", vars.error().message());
    }
    for (auto& [k, v] : *vars) ctx.env[k] = v;
  }
  std::string wd = unit.Get("Service", "WorkingDirectory");
  if (!wd.empty() && wd[0] == '-') {
    ctx.workdirOptional = true;
    wd = wd.substr(1);
  }
  // Checked after the "-" is taken off, so "-~" works as well. Without User= the home is "/".
  if (wd == "~") wd = ctx.home;
  if (!wd.empty()) ctx.workdir = wd;
  ctx.boundingSet = ParseCapabilities(unit, "CapabilityBoundingSet");
  ctx.ambient = ParseCapabilities(unit, "AmbientCapabilities").value_or(0);
  if (std::string mask = unit.Get("Service", "UMask"); !mask.empty()) {
    // The value is octal, so "027" takes write from the group and everything from others; bits
    // above the nine permission bits are cut off.
    ctx.umask = static_cast<mode_t>(std::strtoul(mask.c_str(), nullptr, 8) & 0777);
  }
  ctx.openFiles = parseOpenFiles(unit.Get("Service", "LimitNOFILE"));
  return ctx;
}

base::Result<pid_t> Spawn(const ExecContext& ctx, const ExecCommand& cmd, int outFd,
                          const Env& extraEnv) {
  Env env = ctx.env;
  // The command's own variables, such as MAINPID, win over the unit's.
  for (const auto& [k, v] : extraEnv) env[k] = v;
  std::string program = resolveProgram(cmd.path, env);
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  // These pointers lead into envStrings, and those in argv into args, so neither vector may change
  // between here and execve.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = cmd.argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::optional<rlimit> limit;
  if (ctx.openFiles) {
    // Not above what the kernel allows a process at all.
    rlim_t most = RLIM_INFINITY;
    // The kernel refuses a hard limit above this number even to root, so "infinity" becomes this
    // number here.
    if (auto text = ReadFile("/proc/sys/fs/nr_open")) most = std::strtoull(text->c_str(), 0, 10);
    rlim_t n = std::min(*ctx.openFiles, most);
    limit = rlimit{n, n};
  }

  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) return base::Err(base::ErrnoError("pipe"));
  pid_t pid = fork();
  if (pid < 0) {
    close(errPipe[0]);
    close(errPipe[1]);
    return base::Err(base::ErrnoError("fork"));
  }
  if (pid == 0) {
    // A blocked or ignored signal stays so across exec, so the mask and the handlers of the
    // supervisor are reset for the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; s++) signal(s, SIG_DFL);
    setsid();
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(outFd, 1);
    dup2(outFd, 2);
    // Marks the descriptors instead of closing them, because the error pipe is needed until exec
    // succeeds.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    int err = 0;
    // While still root: the groups' files are root's. A group that cannot be joined leaves the
    // command where the supervisor is, and the unit's figures without it.
    for (const std::string& procs : ctx.cgroupProcs) {
      int fd = open(procs.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) continue;
      // "0" in cgroup.procs stands for the process that writes it, so the child needs no pid of
      // its own.
      ssize_t ignored = write(fd, "0", 1);
      (void)ignored;
      close(fd);
    }
    if (limit && setrlimit(RLIMIT_NOFILE, &*limit) != 0) {
      // Raising the hard limit takes CAP_SYS_RESOURCE, which a container may lack: then as
      // many as the hard limit allows.
      rlimit now;
      if (errno == EPERM && getrlimit(RLIMIT_NOFILE, &now) == 0) {
        limit->rlim_cur = limit->rlim_max = std::min(limit->rlim_cur, now.rlim_max);
      }
      if (setrlimit(RLIMIT_NOFILE, &*limit) != 0) err = errno;
    }
    // A privileged command skips the cut of the bounding set along with the change of user.
    if (!err && !cmd.privileged) err = takeIdentity(ctx);
    // Entered with the service's identity, so a directory its user may not enter fails here. When
    // the directory is optional, the command runs in the one inherited from the supervisor.
    if (!err && chdir(ctx.workdir.c_str()) != 0 && !ctx.workdirOptional) err = errno;
    if (!err) {
      umask(ctx.umask);
      execve(program.c_str(), argv.data(), envp.data());
      // execve returns only when it has failed.
      err = errno;
    }
    ssize_t ignored = write(errPipe[1], &err, sizeof(err));
    (void)ignored;
    // _exit leaves out the exit handlers and output buffers copied from the parent, which would
    // otherwise run or be written twice.
    _exit(127);
  }
  // While the parent held this end open, the read below would not see the end of the pipe after a
  // successful exec.
  close(errPipe[1]);
  int childErr = 0;
  ssize_t n = read(errPipe[0], &childErr, sizeof(childErr));
  close(errPipe[0]);
  // A whole int means the child failed before or at exec. After a successful exec the pipe closes
  // with nothing in it, and read returns 0.
  if (n == sizeof(childErr)) {
    // The failed child is collected here, since the caller gets no pid to wait for.
    waitpid(pid, nullptr, 0);
    return base::Err("Failed to execute {}: {}", program, std::strerror(childErr));
  }
  return pid;
}

}  // namespace panel::svcman
