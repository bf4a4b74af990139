#include "internal/cron/cron.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/cron/schedule.h"
#include "internal/cron/wrapper.h"
#include "internal/reconcile/reconcile.h"
#include "internal/system/admin.h"
#include "internal/system/process.h"
#include "internal/system/system.h"

namespace panel::cron {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCronPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr size_t kRunLogTail = 256 * 1024;

bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = s.front() == '-';
  if (neg) s.remove_prefix(1);
  if (!isNum(s) || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  out = neg ? -v : v;
  return true;
}

// A writer over a file descriptor it owns.
class FdWriter : public base::Writer {
 public:
  explicit FdWriter(int fd) : fd(fd) {}
  ~FdWriter() override {
    if (fd >= 0) ::close(fd);
  }
  base::Result<void> Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Err(base::ErrnoError("write run log"));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd;
};

// The run's output into the job log and the run log (when there is one), up to cap bytes; the
// rest is read and dropped, so the command never blocks on a full pipe, and one line says so.
class CappedTee : public base::Writer {
 public:
  CappedTee(base::Writer& a, base::Writer* b, size_t cap) : a(a), b(b), left(cap) {}
  base::Result<void> Write(std::string_view data) override {
    if (left == 0) {
      if (!data.empty() && !noted) {
        noted = true;
        both("\n... output truncated at 1 MiB ...\n");
      }
      return {};
    }
    std::string_view part = data.substr(0, std::min(left, data.size()));
    left -= part.size();
    both(part);
    if (part.size() < data.size()) return Write(data.substr(part.size()));
    return {};
  }
  void both(std::string_view s) {
    base::Ignore(a.Write(s));
    if (b) base::Ignore(b->Write(s));
  }

 private:
  base::Writer& a;
  base::Writer* b;
  size_t left;
  bool noted = false;
};

// "exit status N" of the process layer as N; a signal as -1; anything else (the program did
// not start) as 1.
int64_t exitCodeOf(const base::Error& e) {
  constexpr std::string_view kStatus = "exit status ";
  const std::string& m = e.message();
  if (size_t at = m.rfind(kStatus); at != std::string::npos) {
    int64_t code = 0;
    if (parseInt(base::TrimSpace(std::string_view(m).substr(at + kStatus.size())), code))
      return code;
  }
  if (m.find("signal: ") != std::string::npos) return -1;
  return 1;
}

bool sliceScopeUsable() {
  return system::SystemdRuns() || !system::ServiceManagerStandIn().empty();
}

}  // namespace

bool validJobID(std::string_view id) {
  return id.size() == 12 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The longest run time a job may have, whatever its plan says: a day.
constexpr int64_t kServerMaxMin = 1440;

int64_t timeoutOf(const model::CronJob& job) { return job.TimeoutSec > 0 ? job.TimeoutSec : 3600; }

Manager::Manager(state::Store& store, const account::Manager& accounts, Options opts)
    : store(store), accounts(accounts), opts(std::move(opts)) {}

std::string Manager::cronWrapperPath() const { return opts.Root + "/libexec/panel-cron"; }
std::string Manager::cronDPath(std::string_view user) const {
  return fmt::format("{}/panel-{}", opts.CronDir, user);
}
std::string Manager::cronVarDir(std::string_view user) const {
  return fmt::format("{}/var/cron/{}", opts.Root, user);
}
std::string Manager::cronRunsDir(std::string_view user, std::string_view id) const {
  return fmt::format("{}/runs/{}", cronVarDir(user), id);
}
std::string Manager::cageRoot(std::string_view user) const {
  return fmt::format("{}/{}", opts.JailsDir, user);
}

int64_t Manager::cronMaxMin(std::string_view user) const {
  model::Plan plan = account::BuiltinPlan();
  if (auto acct = accounts.Get(user)) plan = accounts.EffectivePlan(*acct);
  int64_t m = plan.CronMaxTimeoutMin;
  if (m <= 0) m = 10;
  return std::min<int64_t>(m, kServerMaxMin);
}

std::vector<model::CronJob> Manager::listCronJobs(std::string_view owner) const {
  std::vector<model::CronJob> out;
  auto names = store.List(kKind);
  if (!names) return out;
  for (const std::string& name : *names) {
    auto rec = state::Load<model::CronJob>(store, kKind, name);
    if (rec && rec->Owner == owner) out.push_back(std::move(*rec));
  }
  std::stable_sort(out.begin(), out.end(), [](const model::CronJob& a, const model::CronJob& b) {
    return a.Created < b.Created;
  });
  return out;
}

base::Result<model::CronJob> Manager::getCronJob(std::string_view owner,
                                                 std::string_view id) const {
  if (!validJobID(id)) return base::Err("no such cron job");
  auto rec = state::Load<model::CronJob>(store, kKind, id);
  if (!rec || rec->Owner != owner || owner.empty()) return base::Err("no such cron job");
  return *rec;
}

base::Result<void> Manager::saveCronJob(model::CronJob& rec, TakenID taken, Limit limit) {
  auto fresh = [&rec] {
    rec.ID = base::HexEncode(base::RandomBytes(16)).substr(0, 12);
    rec.Created = base::Time::Now().UTC();
  };
  if (rec.ID.empty()) fresh();
  if (!validJobID(rec.ID)) return base::Err("invalid cron job ID {}", rec.ID);
  // The schedule becomes the head of a root crontab line: only the grammar's fields may reach
  // it, whoever made the record (a form, a restored archive, a migration).
  rec.Schedule = TRY(validateCronSchedule(rec.Schedule));
  rec.Command = TRY(validateCronCommand(rec.Command));
  // The wrapper kills a run at this time: a record past it would run as long as it liked.
  if (limit == Limit::plan) {
    int64_t cap = cronMaxMin(rec.Owner) * 60;
    if (rec.TimeoutSec <= 0 || rec.TimeoutSec > cap) rec.TimeoutSec = cap;
  } else {
    rec.TimeoutSec = std::min<int64_t>(rec.TimeoutSec, kServerMaxMin * 60);
  }
  if (auto held = state::Load<model::CronJob>(store, kKind, rec.ID);
      held && held->Owner != rec.Owner) {
    if (taken == TakenID::refuse)
      return base::Err("cron job ID {} belongs to another account", rec.ID);
    fresh();
  }
  return state::Save(store, kKind, rec.ID, rec);
}

base::Result<void> Manager::deleteCronJob(std::string_view owner, std::string_view id) {
  TRY(getCronJob(owner, id));
  return store.Delete(kKind, id);
}

base::Result<void> Manager::deleteAccountCron(std::string_view owner) {
  TRY(system::ValidUsername(owner));
  auto names = TRY_WRAP(store.List(kKind), "list cron jobs");
  for (const std::string& name : names) {
    auto rec = state::Load<model::CronJob>(store, kKind, name);
    if (rec && rec->Owner == owner) TRY_WRAP(store.Delete(kKind, name), "delete cron job {}", name);
  }
  removeAccountCron(owner);
  return {};
}

bool Manager::jailedAcct(const model::Account& acct) const { return accounts.Caged(acct); }

bool Manager::cageReady(std::string_view user) const {
  return opts.CageReady && opts.CageReady(user);
}

std::string Manager::cronFileText(const model::Account& acct,
                                  const std::vector<model::CronJob>& active) const {
  std::string out = fmt::format(
      "# Managed by Brelvane Panel \u2014 cron jobs for {}. DO NOT EDIT (edit in the panel).\n"
      "MAILTO=\"\"\nPATH={}\n",
      acct.Username, kCronPath);
  for (const model::CronJob& j : active) {
    // A record stored before its schedule was checked on saving may hold anything.
    auto schedule = validateCronSchedule(j.Schedule);
    if (!schedule) continue;
    out += fmt::format("{} root {} {} {} {}\n", *schedule, cronWrapperPath(), acct.Username, j.ID,
                       cronVarDir(acct.Username));
  }
  return out;
}

std::string Manager::metaText(const model::Account& acct, const model::CronJob& job) const {
  std::string out;
  if (jailedAcct(acct))
    out = fmt::format("jailed=1\nuid={}\ngid={}\njaildir={}\n", acct.UID, acct.GID,
                      shellQuote(cageRoot(acct.Username)));
  else
    out = "jailed=0\n";
  out += fmt::format("timeout_s={}\nslice={}\n", timeoutOf(job),
                     shellQuote("hosting-" + acct.Username + ".slice"));
  return out;
}

base::Result<void> Manager::installCronWrapper() {
  reconcile::Artifact wrapper{cronWrapperPath(), 0755,
                              wrapperScript(system::ServiceManagerStandIn())};
  TRY(wrapper.Apply());
  return {};
}

base::Result<void> Manager::writeCronJobFiles(std::string_view user,
                                              const std::vector<model::CronJob>& jobs) {
  auto acct = accounts.Get(user);
  if (!acct)
    return base::Err(acct.error().Wrap(fmt::format(
        "cron: cannot load account {} (refusing to write cron that might run unconfined)",
        base::Quote(user))));
  std::string dir = cronVarDir(user);
  TRY(base::MkdirAll(dir, 0700));
  TRY(base::Chmod(dir, 0700));
  std::vector<std::string> ids;
  for (const model::CronJob& j : jobs) {
    if (!validJobID(j.ID)) continue;
    TRY(base::WriteFileAtomic(dir + "/" + j.ID + ".cmd", j.Command, 0600));
    TRY(base::WriteFileAtomic(dir + "/" + j.ID + ".meta", metaText(*acct, j), 0600));
    ids.push_back(j.ID);
  }
  auto current = [&](std::string_view stem) {
    return std::find(ids.begin(), ids.end(), stem) != ids.end();
  };
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename();
    for (std::string_view ext : {".cmd", ".meta", ".log", ".status", ".lock"}) {
      if (name.size() > ext.size() && name.ends_with(ext) &&
          !current(std::string_view(name).substr(0, name.size() - ext.size())) &&
          !e.is_directory(ec))
        fs::remove(e.path(), ec);
    }
  }
  for (const auto& e : fs::directory_iterator(dir + "/runs", ec)) {
    if (!current(e.path().filename().string())) fs::remove_all(e.path(), ec);
  }
  return {};
}

base::Result<void> Manager::applyAccountCron(std::string_view user) {
  model::Account acct = TRY(accounts.Get(user));
  TRY(installCronWrapper());
  std::vector<model::CronJob> jobs = listCronJobs(user);
  TRY(writeCronJobFiles(user, jobs));
  std::vector<model::CronJob> active;
  if (!acct.Suspended && !acct.TrafficSuspended)
    for (const model::CronJob& j : jobs)
      if (j.Enabled && validJobID(j.ID)) active.push_back(j);
  if (active.empty()) {
    if (::unlink(cronDPath(user).c_str()) != 0 && errno != ENOENT)
      return base::Err(base::ErrnoError("remove " + cronDPath(user)));
    return {};
  }
  TRY(ensureCron());
  reconcile::Artifact file{cronDPath(user), 0600, cronFileText(acct, active)};
  TRY(file.Apply());
  return {};
}

void Manager::removeAccountCron(std::string_view user) {
  if (!system::ValidUsername(user)) return;
  ::unlink(cronDPath(user).c_str());
  std::error_code ec;
  fs::remove_all(cronVarDir(user), ec);
}

void Manager::reconcileCron() {
  auto names = store.List(kKind);
  if (!names) return;
  std::vector<std::string> done;
  for (const std::string& name : *names) {
    auto rec = state::Load<model::CronJob>(store, kKind, name);
    if (!rec || std::find(done.begin(), done.end(), rec->Owner) != done.end()) continue;
    done.push_back(rec->Owner);
    if (system::ValidUsername(rec->Owner) && !store.Exists(account::kKind, rec->Owner)) {
      if (auto r = deleteAccountCron(rec->Owner); !r)
        base::Logf("cron: reconcile {}: {}", rec->Owner, r.error().message());
      else
        base::Logf("cron: deleted the cron jobs of {}, which has no account", rec->Owner);
      continue;
    }
    if (auto r = applyAccountCron(rec->Owner); !r)
      base::Logf("cron: reconcile {}: {}", rec->Owner, r.error().message());
  }
}

base::Result<void> Manager::ensureCron() {
  if (base::Exists("/usr/sbin/cron") || system::lookPath("cron")) return {};
  base::StringWriter out;
  system::Cmd cmd{
      .Path = "apt-get",
      .Args = {"install", "-y", "cron"},
      .Env = system::mergeEnv(system::inheritedEnv(), {"DEBIAN_FRONTEND=noninteractive"}),
      .Stdout = &out,
      .Stderr = &out};
  if (auto r = system::RunCmd(cmd); !r) {
    std::string last;
    std::string_view text = out.str();
    while (!text.empty()) {
      size_t nl = text.rfind('\n', text.size() - 1);
      std::string_view line =
          base::TrimSpace(nl == std::string_view::npos ? text : text.substr(nl + 1));
      if (!line.empty()) {
        last = std::string(line.substr(0, 200));
        break;
      }
      if (nl == std::string_view::npos) break;
      text = text.substr(0, nl);
    }
    return base::Err("cron is not installed and the automatic install failed: {}", last);
  }
  base::Ignore(system::Systemctl({"enable", "--now", "cron"}));
  return {};
}

CronStatus Manager::cronJobStatus(std::string_view user, std::string_view id) const {
  CronStatus st;
  if (!validJobID(id) || !system::ValidUsername(user)) return st;
  auto text = base::ReadFile(cronVarDir(user) + "/" + std::string(id) + ".status");
  if (!text) return st;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    size_t end = rest.find_first_of(" \t\r\n", start);
    std::string_view tok = rest.substr(start, end == std::string_view::npos ? end : end - start);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    int64_t v = 0;
    if (tok.starts_with("last=") && parseInt(tok.substr(5), v)) {
      st.Known = true;
      st.Epoch = v;
      st.Time = base::Time::FromUnix(v);
    } else if (tok.starts_with("rc=") && parseInt(tok.substr(3), v)) {
      st.ExitCode = v;
    }
  }
  return st;
}

std::vector<CronRunRow> Manager::cronRuns(std::string_view user, std::string_view id) const {
  std::vector<CronRunRow> rows;
  if (!validJobID(id) || !system::ValidUsername(user)) return rows;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(cronRunsDir(user, id), ec)) {
    std::string name = e.path().filename();
    if (!name.ends_with(".log")) continue;
    std::string_view stem = std::string_view(name).substr(0, name.size() - 4);
    size_t dot = stem.find('.');
    CronRunRow row;
    if (!parseInt(stem.substr(0, dot), row.Epoch)) continue;
    if (dot != std::string_view::npos) {
      int64_t code = 0;
      row.ExitCode = parseInt(stem.substr(dot + 1), code) ? code : 0;
    }
    row.When = base::Time::FromUnix(row.Epoch).Local().Wall(base::Clock::Seconds);
    auto size = e.file_size(ec);
    row.Size = base::humanBytes(ec ? 0 : static_cast<int64_t>(size));
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const CronRunRow& a, const CronRunRow& b) { return a.Epoch > b.Epoch; });
  return rows;
}

std::optional<std::string> Manager::cronRunLog(std::string_view user, std::string_view id,
                                               int64_t epoch) const {
  if (!validJobID(id) || !system::ValidUsername(user)) return std::nullopt;
  std::string prefix = std::to_string(epoch) + ".";
  std::vector<std::string> names;
  std::error_code ec;
  std::string dir = cronRunsDir(user, id);
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename();
    if (name.starts_with(prefix) && name.ends_with(".log")) names.push_back(name);
  }
  if (names.empty()) return std::nullopt;
  std::sort(names.begin(), names.end());
  int fd = ::open((dir + "/" + names.front()).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t from = 0;
    if (static_cast<size_t>(st.st_size) > kRunLogTail) {
      from = st.st_size - static_cast<off_t>(kRunLogTail);
      out = "\u2026 (truncated) \u2026\n";
    }
    std::string buf(kRunLogTail, '\0');
    ssize_t n = ::pread(fd, buf.data(), buf.size(), from);
    if (n > 0) out.append(buf.data(), static_cast<size_t>(n));
  } else {
    ::close(fd);
    return std::nullopt;
  }
  ::close(fd);
  return out;
}

base::Result<void> AccountHook::RemoveCron(base::Writer& log, const std::string& user) {
  Manager* m = crons.load();
  if (!m)
    return log.Write("-- cron jobs are not managed yet: no cron file of " + user + " removed\n");
  m->removeAccountCron(user);
  return log.Write("cron file and job files of " + user + " removed\n");
}

base::Result<void> AccountHook::ApplyCron(base::Writer& log, const std::string& user) {
  Manager* m = crons.load();
  if (!m)
    return log.Write("-- cron jobs are not managed yet: no cron file of " + user + " changed\n");
  TRY(m->applyAccountCron(user));
  return log.Write("cron file of " + user + " brought in line with the account\n");
}

void pruneCronRuns(const std::string& dir, int keep) {
  std::vector<std::pair<fs::file_time_type, fs::path>> logs;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.path().filename().string().ends_with(".log")) continue;
    logs.emplace_back(e.last_write_time(ec), e.path());
  }
  std::sort(logs.begin(), logs.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = static_cast<size_t>(std::max(keep, 0)); i < logs.size(); ++i)
    fs::remove(logs[i].second, ec);
}

bool Manager::takeManualSlot(const std::string& user) {
  std::scoped_lock lock(mu);
  int& n = manualRuns[user];
  if (n >= kMaxManualRuns) return false;
  ++n;
  return true;
}

void Manager::releaseManualSlot(const std::string& user) {
  std::scoped_lock lock(mu);
  if (--manualRuns[user] <= 0) manualRuns.erase(user);
}

base::Result<void> Manager::runCronNow(std::string_view userName, const model::CronJob& rec,
                                       base::Writer& w, const base::Context& ctx) {
  std::string user(userName);
  model::Account acct = TRY(accounts.Get(user));
  if (!validJobID(rec.ID) || rec.Owner != user) return base::Err("no such cron job");
  int64_t limit = timeoutOf(rec);
  if (!takeManualSlot(user))
    return base::Err(
        "{} runs of {}'s cron jobs are already under way; try again when one has "
        "finished",
        kMaxManualRuns, user);
  struct Slot {
    Manager& m;
    std::string user;
    ~Slot() { m.releaseManualSlot(user); }
  } slot{*this, user};

  bool jailed = jailedAcct(acct);
  std::string runs = cronRunsDir(user, rec.ID);
  base::Ignore(base::MkdirAll(runs, 0700));
  base::Ignore(base::Chmod(runs, 0700));
  // Runs started in the same second would share a log file: a later one takes the next free
  // second as its name.
  int64_t epoch = base::Time::Now().Unix();
  std::string logPath;
  std::unique_ptr<FdWriter> file;
  for (int tries = 0; tries < 2 * kMaxManualRuns && !file; ++tries, ++epoch) {
    logPath = fmt::format("{}/{}.log", runs, epoch);
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      file = std::make_unique<FdWriter>(fd);
      break;
    }
    if (errno != EEXIST) break;
  }
  auto both = [&](std::string_view s) {
    base::Ignore(w.Write(s));
    if (file) base::Ignore(file->Write(s));
  };
  both(fmt::format("===== {} manual run as {}{} (timeout {}s) =====\n",
                   base::Time::Now().Wall(base::Clock::Seconds), user, jailed ? " (in jail)" : "",
                   limit));

  base::Result<void> outcome;
  int64_t code = 0;
  if (jailed && (!cageReady(user) || acct.UID <= 0 || acct.GID <= 0)) {
    code = kRefusedCode;
    outcome = base::Err("the account's cage {} is missing or incomplete; the job was not run",
                        cageRoot(user));
    both("refused: " + outcome.error().message() + "\n");
  } else {
    std::vector<std::string> argv;
    std::vector<std::string> env = {std::string("PATH=") + std::string(kCronPath), "LANG=C.UTF-8"};
    if (sliceScopeUsable())
      argv = {"systemd-run", "--quiet", "--collect", "--scope",
              "--slice=hosting-" + user + ".slice"};
    if (jailed) {
      for (std::string e :
           {"HOME=/home/" + user, "USER=" + user, "LOGNAME=" + user, std::string("SHELL=/bin/sh")})
        env.push_back(e);
      for (std::string a :
           {std::string("chroot"), fmt::format("--userspec={}:{}", acct.UID, acct.GID),
            cageRoot(user), std::string("/bin/sh"), std::string("-c"), rec.Command})
        argv.push_back(a);
    } else {
      for (std::string a : {std::string("runuser"), std::string("-u"), user, std::string("--"),
                            std::string("/bin/sh"), std::string("-c"), rec.Command})
        argv.push_back(a);
    }
    auto [runCtx, cancel] = ctx.WithTimeout(std::chrono::seconds(limit));
    CappedTee out(w, file.get(), kOutputCap);
    system::Cmd cmd{.Path = argv.front(),
                    .Args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                    .Env = env,
                    .Stdout = &out,
                    .Stderr = &out,
                    .Setpgid = true,
                    .Ctx = runCtx};
    base::Result<void> ran = system::RunCmd(cmd);
    bool timedOut = !ran && runCtx.Done() && !ctx.Done();
    cancel();
    if (timedOut) {
      code = 124;
      both(fmt::format("\n==> timed out after {}s\n", limit));
      outcome = base::Err("timed out after {}s", limit);
    } else if (!ran) {
      code = exitCodeOf(ran.error());
      both(fmt::format("\n==> exited (code {})\n", code));
      outcome = ran;
    } else {
      both("\n==> done (exit 0)\n");
    }
  }
  both(fmt::format("===== {} end (exit {}) =====\n", base::Time::Now().Wall(base::Clock::Seconds),
                   code));
  file.reset();
  std::error_code ec;
  fs::rename(logPath, fmt::format("{}/{}.{}.log", runs, epoch, code), ec);
  base::Ignore(base::WriteFileAtomic(cronVarDir(user) + "/" + rec.ID + ".status",
                                     fmt::format("last={} rc={}\n", epoch, code), 0600));
  pruneCronRuns(runs, kKeptRuns);
  return outcome;
}

}  // namespace panel::cron
