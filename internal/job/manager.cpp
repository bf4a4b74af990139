#include "internal/job/manager.h"

#include <cxxabi.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <map>
#include <typeinfo>

#include "internal/base/log.h"

namespace panel::job {

namespace {

constexpr auto kRetentionAge = std::chrono::hours(1);
constexpr auto kRetentionPeriod = std::chrono::minutes(30);
// Retention passes between two prunes of the store: 12 hours.
constexpr int kPrunePasses = 24;

// The demangled name of the exception being handled.
std::string currentExceptionType() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) return "unknown";
  int status = 0;
  char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type->name();
  std::free(name);
  return out;
}

// The message of the exception being handled, as a crash value is printed.
std::string currentExceptionMessage() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "exception of type " + currentExceptionType();
  }
}

// Runs the work; an escaping exception becomes the job's crash, logged with the exception's type
// where a stack trace cannot be had.
base::Result<void> runJob(Job& j, const Work& work) {
  try {
    return work(j);
  } catch (...) {
    std::string what = currentExceptionMessage();
    Stepf(j, "PANIC: {}\nexception type: {}", what, currentExceptionType());
    return base::Err("job panicked: {}", what);
  }
}

// Runs each request a job carries in turn, every one of them whatever an earlier one did: the
// job fails with the errors of those that failed, in order.
base::Result<void> runWorks(Job& j, const std::vector<Work>& works) {
  if (works.size() == 1) return runJob(j, works.front());
  std::string errors;
  for (size_t i = 0; i < works.size(); ++i) {
    if (i > 0) Stepf(j, "{} — the next request", j.Title);
    if (auto done = runJob(j, works[i]); !done) {
      if (!errors.empty()) errors += "; ";
      errors += done.error().message();
    }
  }
  if (errors.empty()) return {};
  return base::Err(base::Error(errors));
}

void newestFirst(std::vector<job::Info>& infos) {
  std::sort(infos.begin(), infos.end(),
            [](const job::Info& a, const job::Info& b) { return a.Started > b.Started; });
}

}  // namespace

Manager::Manager(jobstore::Store* store) : store(store), seq(store ? store->MaxSeq() : 0) {
  if (store) recordInterrupted();
}

void Manager::recordInterrupted() {
  for (jobstore::Meta m : store->List()) {
    if (m.Result != kRunning && m.Result != kQueued) continue;
    std::string body = store->Read(m.ID).value_or("");
    body += fmt::format("!! {}\n", kInterrupted);
    m.Result = "error";
    m.Err = std::string(kInterrupted);
    m.Finished = base::Time::Now();
    m.Lines = std::count(body.begin(), body.end(), '\n');
    if (auto saved = store->Save(body, std::move(m)); !saved)
      base::Logf("job: store interrupted job: {}", saved.error().message());
  }
}

Manager::Manager(int64_t lastSeq) : store(nullptr), seq(lastSeq) {}

Manager::~Manager() {
  if (retention.joinable()) {
    retention.request_stop();
    retention.join();
  }
  // A job may start another job, so keep joining until no task is left.
  for (;;) {
    std::vector<std::unique_ptr<Task>> running;
    {
      std::scoped_lock lock(mu);
      if (tasks.empty()) break;
      running = std::move(tasks);
      tasks.clear();
    }
    running.clear();
  }
}

std::shared_ptr<Job> Manager::Start(std::string_view title, Work work) {
  return startRefOwned(title, "", "", std::move(work));
}

std::shared_ptr<Job> Manager::StartRef(std::string_view title, std::string_view ref, Work work) {
  return startRefOwned(title, ref, "", std::move(work));
}

std::shared_ptr<Job> Manager::StartOwned(std::string_view title, std::string_view owner,
                                         Work work) {
  return startRefOwned(title, "", owner, std::move(work));
}

std::shared_ptr<Job> Manager::StartOwnedRef(std::string_view title, std::string_view ref,
                                            std::string_view owner, Work work) {
  return startRefOwned(title, ref, owner, std::move(work));
}

std::shared_ptr<Job> Manager::StartRefOnce(std::string_view title, std::string_view ref,
                                           Work work) {
  return startRefOwned(title, ref, "", std::move(work), /*once=*/true);
}

std::shared_ptr<Job> Manager::startRefOwned(std::string_view title, std::string_view ref,
                                            std::string_view owner, Work work, bool once) {
  std::shared_ptr<Job> j, joined;
  std::shared_ptr<Signal> prev, release;
  {
    std::scoped_lock lock(mu);
    if (once && !ref.empty())
      for (const auto& [id, other] : jobs)
        if (other->Ref == ref && other->Title == title && !other->Done()) return other;
    if (!ref.empty()) joined = joinWaitingLocked(title, ref, owner, work);
    if (!joined) {
      j = std::make_shared<Job>(fmt::format("j{}", ++seq), std::string(title), std::string(ref),
                                std::string(owner));
      jobs.emplace(j->ID, j);
    }
    if (j && !ref.empty()) {
      release = std::make_shared<Signal>();
      LaneTail& tail = tails[j->Ref];
      prev = std::exchange(tail.release, release);
      tail.last = j;
      if (prev) {
        j->markQueued();
        waiting[j->ID].push_back(std::exchange(work, {}));
      }
    }
  }
  if (joined) return joined;

  if (prev)
    Stepf(*j, "Queued — waiting for an earlier {} to finish…", ref);
  else
    Stepf(*j, "{}", title);

  std::scoped_lock lock(mu);
  std::erase_if(tasks, [](const auto& t) { return t->finished.load(); });
  auto task = std::make_unique<Task>();
  Task* t = task.get();
  task->thread = std::jthread([this, j, t, work = std::move(work), prev, release]() mutable {
    worker(j, std::move(work), std::move(prev), std::move(release));
    t->finished = true;
  });
  tasks.push_back(std::move(task));
  return j;
}

// Only the lane's last job may take the newer work: one that waits before a job of another kind
// would run the newer request ahead of that job, out of start order. Only the same owner's: the
// job's log and its answer go to its owner. The newer work runs after the waiting one rather
// than in its place: a request may carry one change among others (a rule added), which the
// newer one does not repeat.
std::shared_ptr<Job> Manager::joinWaitingLocked(std::string_view title, std::string_view ref,
                                                std::string_view owner, Work& work) {
  auto tail = tails.find(ref);
  if (tail == tails.end() || !tail->second.last) return nullptr;
  const std::shared_ptr<Job>& last = tail->second.last;
  if (last->Title != title || last->Owner != owner) return nullptr;
  auto it = waiting.find(last->ID);
  if (it == waiting.end()) return nullptr;
  it->second.push_back(std::move(work));
  // Written before the job can begin, so that its log tells of the join in its place.
  Stepf(*last, "A newer request joins this job and runs after the earlier one");
  return last;
}

void Manager::worker(const std::shared_ptr<Job>& j, Work work, std::shared_ptr<Signal> prev,
                     std::shared_ptr<Signal> release) {
  // Recorded as it starts, so that a job the panel's end cuts short is still in the history
  // after the restart, as interrupted.
  persist(*j, false);
  std::vector<Work> works;
  if (prev) {
    prev->Wait();
    {
      std::scoped_lock lock(mu);
      auto it = waiting.find(j->ID);
      works = std::move(it->second);
      waiting.erase(it);
    }
    j->begin();
  } else {
    works.push_back(std::move(work));
  }
  j->finish(runWorks(*j, works));
  persist(*j, true);
  j->recorded.Close();

  FinishHook hook;
  {
    std::scoped_lock lock(mu);
    hook = onFinish;
  }
  if (hook) hook(*j);

  if (release) {
    release->Close();
    std::scoped_lock lock(mu);
    auto it = tails.find(j->Ref);
    if (it != tails.end() && it->second.release == release) tails.erase(it);
  }
}

// A store that cannot take the job loses only what it did not record: the job stays readable in
// memory until it is reaped.
void Manager::persist(const Job& j, bool finished) {
  if (!store) return;
  std::string body = j.Log();
  job::Info info = j.Info();
  jobstore::Meta m;
  m.ID = info.ID;
  m.Title = info.Title;
  m.Owner = info.Owner;
  m.Ref = info.Ref;
  m.Result = info.Result;
  m.Err = info.Err;
  m.Started = info.Started;
  m.Finished = info.Finished;
  m.Lines = static_cast<int64_t>(j.LineCount());
  if (auto saved = store->Save(body, std::move(m)); !saved)
    base::Logf("job: store {}: {}", info.ID, saved.error().message());
  if (finished && !info.Ref.empty())
    if (auto saved = store->SaveRef(info.Ref, body); !saved)
      base::Logf("job: store lane log {}: {}", info.Ref, saved.error().message());
}

std::optional<std::string> Manager::RunningRef(std::string_view ref) const {
  if (ref.empty()) return std::nullopt;
  std::scoped_lock lock(mu);
  for (const auto& [id, j] : jobs)
    if (j->Ref == ref && !j->Done()) return id;
  return std::nullopt;
}

std::shared_ptr<Job> Manager::Get(std::string_view id) const {
  std::scoped_lock lock(mu);
  auto it = jobs.find(id);
  return it == jobs.end() ? nullptr : it->second;
}

std::optional<std::string> Manager::Log(std::string_view id) const {
  if (auto j = Get(id)) return j->Log();
  if (store) return store->Read(id);
  return std::nullopt;
}

std::optional<std::string> Manager::RefLog(std::string_view ref) const {
  if (store) return store->ReadRef(ref);
  return std::nullopt;
}

bool Manager::HasRefLog(std::string_view ref) const { return store && store->HasRef(ref); }

std::string Manager::JobResult(std::string_view id) const {
  if (auto j = Get(id)) return j->Info().Result;
  if (store)
    if (auto m = store->Get(id)) return m->Result;
  return "";
}

std::optional<job::Info> Manager::JobInfo(std::string_view id) const {
  if (auto j = Get(id)) return j->Info();
  if (store)
    if (auto m = store->Get(id)) return metaInfo(*m);
  return std::nullopt;
}

std::vector<job::Info> Manager::AllJobs() const {
  std::vector<std::shared_ptr<Job>> held;
  {
    std::scoped_lock lock(mu);
    for (const auto& [id, j] : jobs) held.push_back(j);
  }
  std::map<std::string, job::Info, std::less<>> byID;
  if (store)
    for (const auto& m : store->List()) byID[m.ID] = metaInfo(m);
  for (const auto& j : held) byID[j->ID] = j->Info();
  std::vector<job::Info> out;
  for (auto& [id, info] : byID) out.push_back(std::move(info));
  newestFirst(out);
  return out;
}

std::vector<job::Info> Manager::History() const {
  std::vector<job::Info> out;
  if (store)
    for (const auto& m : store->List()) out.push_back(metaInfo(m));
  return out;
}

void Manager::Delete(const std::vector<std::string>& ids) {
  {
    std::scoped_lock lock(mu);
    for (const auto& id : ids) jobs.erase(id);
  }
  if (store) store->Delete(ids);
}

base::Result<void> Manager::Wait(std::string_view id) const {
  auto j = Get(id);
  if (!j) return {};
  for (;;) {
    Job::LogSlice s = j->Snapshot(SIZE_MAX);
    if (!Active(s.State)) {
      j->recorded.Wait();
      if (s.State == kFailed) return base::Err(base::Error(s.Err));
      return {};
    }
    s.Wake->Wait();
  }
}

void Manager::SetOnFinish(FinishHook hook) {
  std::scoped_lock lock(mu);
  onFinish = std::move(hook);
}

bool Manager::StartRetention() {
  std::scoped_lock lock(mu);
  if (!store) return false;
  if (retention.joinable()) return true;
  retention = std::jthread([this](std::stop_token stop) {
    std::mutex m;  // pairs with cv for the sleeps between passes; guards nothing
    std::condition_variable_any cv;
    for (int pass = 0; !stop.stop_requested(); ++pass) {
      reapFinished(kRetentionAge);
      if (pass % kPrunePasses == 0) store->Prune();
      std::unique_lock sleep(m);
      cv.wait_for(sleep, stop, kRetentionPeriod, [] { return false; });
    }
  });
  return true;
}

void Manager::reapFinished(std::chrono::nanoseconds age) {
  base::Time now = base::Time::Now();
  std::scoped_lock lock(mu);
  std::erase_if(jobs, [&](const auto& entry) {
    job::Info info = entry.second->Info();
    return !Active(info.State) && !info.Finished.IsZero() && now.Sub(info.Finished) > age;
  });
}

job::Info metaInfo(const jobstore::Meta& m) {
  job::Info info;
  info.ID = m.ID;
  info.Title = m.Title;
  info.Owner = m.Owner;
  info.Ref = m.Ref;
  info.Result = m.Result;
  info.Err = m.Err;
  info.Started = m.Started;
  info.Finished = m.Finished;
  info.State = m.Result == "error"     ? std::string(kFailed)
               : m.Result == "running" ? std::string(kRunning)
                                       : std::string(kSuccess);
  return info;
}

}  // namespace panel::job
